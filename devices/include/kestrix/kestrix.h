/* libkestrix: one asynchronous interface to terminals, readers, printers and
 * scanners.
 *
 * A device handle (QD_t) is created for a device type and a connection, opened,
 * used through one call per operation and destroyed.  Every operation call
 * checks and stores its arguments and returns at once; the result arrives on
 * the handle's event loop through the caller's callback.  Drivers fill the
 * handle's table of driver slots; an operation whose slot is empty completes
 * with QD_RESULT_FUNCNOTSUPPORTED.
 *
 * This header is the library's whole API.  No exception leaves the library.
 */
#ifndef KESTRIX_KESTRIX_H
#define KESTRIX_KESTRIX_H

#include <stddef.h>
#include <stdint.h>

#if defined(KESTRIX_BUILDING)
#define QD_API __attribute__((visibility("default")))
#else
#define QD_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Handles, driver slots, connections, names and device logs ==== */

/* ==== end of handles section ==== */

/* ==== Image codecs, signature capture, ZIP writer, tar reader, persistent layer ==== */

/* ==== end of images section ==== */

#ifdef __cplusplus
}
#endif

#endif
