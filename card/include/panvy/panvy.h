/* The whole card library API. */
#ifndef PANVY_PANVY_H
#define PANVY_PANVY_H

#include <panvy/binranges.h>
#include <panvy/card.h>
#include <panvy/common.h>

#endif
