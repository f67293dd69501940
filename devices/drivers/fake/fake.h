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
void QD_fake_enable(const char *dir);
bool QD_fake_enabled(void);
// A new transaction takes the terminal <name>: its handles read the script
// again before their next call, so each transaction plays the script from
// its first step.
void QD_fake_rewind(const char *name);
// Forgets what every terminal kept across handles (load id, keys, clock,
// serial number after a swap).
void QD_fake_reset(void);
// The driver's create: false while the terminal is not enabled.
bool QD_fake_create(QD_t *h);
// The handle's connection: an in-memory pair whose far end the driver holds.
Q_io_t *QD_fake_connect(QD_t *h);

// The type table's descriptors (QD_DRIVER_DESCRIPTOR).
bool QD_dev_create_fake(QD_t *h);
int QD_dev_messaging_type_fake(void);
uint32_t QD_dev_conns_fake(void);
const char *QD_dev_model_fake(void);
const char *QD_dev_manuf_fake(void);
uint32_t QD_dev_generic_capabilities_fake(void);
}

#endif
