// The scripted terminal used by tests and by the service's test mode.
// Internal to the library: exported for tests and ordanel, not in the
// public header.
#ifndef KESTRIX_FAKE_H
#define KESTRIX_FAKE_H

#include <kestrix/kestrix.h>

extern "C" {
// Turns the scripted terminal on with the folder of its scripts (NULL or
// "" turns it off).  Scripts are <dir>/<name>.json, calls are appended to
// <dir>/<name>.calls.jsonl, <name> being the location less "HID:".
QD_API void QD_fake_enable(const char *dir);
QD_API bool QD_fake_enabled(void);
// The driver's create: false while the terminal is not enabled.
QD_API bool QD_fake_create(QD_t *h);
}

#endif
