// The scripted terminal used by tests and by the service's test mode.  The
// public header declares what the service calls (QD_fake_enable,
// QD_fake_rewind); the rest is internal to the library.
#ifndef KESTRIX_FAKE_H
#define KESTRIX_FAKE_H

#include <kestrix/kestrix.h>

#include <corlane/io.h>

extern "C" {
// Whether QD_fake_enable turned the terminal on.
bool QD_fake_enabled(void);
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
