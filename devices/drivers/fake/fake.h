// The scripted terminal used by tests and by the service's test mode.
// Internal to the library: exported for tests and ordanel, not in the
// public header.
#ifndef KESTRIX_FAKE_H
#define KESTRIX_FAKE_H

#include <kestrix/kestrix.h>

#include <corlane/io.h>

extern "C" {
// Turns the scripted terminal on with the folder of its scripts (NULL or
// "" turns it off).  Scripts are <dir>/<name>.json, calls are appended to
// <dir>/<name>.calls.jsonl, <name> being the location less "HID:".
QD_API void QD_fake_enable(const char *dir);
QD_API bool QD_fake_enabled(void);
// A new transaction takes the terminal <name>: its handles read the script
// again before their next call, so each transaction plays the script from
// its first step.
QD_API void QD_fake_rewind(const char *name);
// Forgets what every terminal kept across handles (load id, keys, clock,
// serial number after a swap).
QD_API void QD_fake_reset(void);
// The driver's create: false while the terminal is not enabled.
QD_API bool QD_fake_create(QD_t *h);
// The handle's connection: an in-memory pair whose far end the driver holds.
QD_API Q_io_t *QD_fake_connect(QD_t *h);

// The type table's descriptors (QD_DRIVER_DESCRIPTOR).
QD_API bool QD_dev_create_fake(QD_t *h);
QD_API int QD_dev_messaging_type_fake(void);
QD_API uint32_t QD_dev_conns_fake(void);
QD_API const char *QD_dev_model_fake(void);
QD_API const char *QD_dev_manuf_fake(void);
QD_API uint32_t QD_dev_generic_capabilities_fake(void);
}

#endif
