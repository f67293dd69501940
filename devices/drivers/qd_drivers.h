// Per-type functions of every driver that the framework calls: the create
// function and the descriptors (model, maker, connection kinds, capabilities,
// id tables).  Internal to the library.
#ifndef KESTRIX_QD_DRIVERS_H
#define KESTRIX_QD_DRIVERS_H

#include "qd_handle.h"

extern "C" {
// Implemented in rba/rba.cpp, which hands the handle and QD_rba_dialect to
// QD_dev_create_rba_dialect. False means a null handle; on success the handle carries a QD_rba_t
// that its destroy slot deletes.
bool QD_dev_create_rba(QD_t *h);
// This function and the next four to the capabilities come from one QD_DRIVER_DESCRIPTOR line in
// the driver's own file. The macro pastes its first argument into each name, so the type has to be
// spelled there exactly as here, or the declared function has no definition to link with.
int QD_dev_messaging_type_rba(void);
uint32_t QD_dev_conns_rba(void);
const char *QD_dev_model_rba(void);
const char *QD_dev_manuf_rba(void);
uint32_t QD_dev_generic_capabilities_rba(void);
// Each entry gives a vendor id, a pointer to its product ids and their count, and an entry with a
// null pointer ends the table. The product arrays carry no end mark, so the count must match the
// array. The table is static in the driver: the caller must not free it.
const qd::hid_ids_t *QD_dev_hid_ids_rba(void);
// A list of text pointers closed by nullptr, so a new entry goes before that last one. The lists
// for Bluetooth, Bluetooth LE and MFi share this form and are static data too.
const char *const *QD_dev_bluetooth_uuids_rba(void);
const char *const *QD_dev_mfi_protocols_rba(void);
// The upp type shares the core in rba/rba.cpp under another dialect. It declares no HID id table,
// in step with QD_dev_rba_setup_io, which passes over HID setup for this dialect.
bool QD_dev_create_upp(QD_t *h);
int QD_dev_messaging_type_upp(void);
uint32_t QD_dev_conns_upp(void);
const char *QD_dev_model_upp(void);
const char *QD_dev_manuf_upp(void);
uint32_t QD_dev_generic_capabilities_upp(void);
const char *const *QD_dev_bluetooth_uuids_upp(void);
const char *const *QD_dev_mfi_protocols_upp(void);
bool QD_dev_create_tcpx(QD_t *h);
int QD_dev_messaging_type_tcpx(void);
uint32_t QD_dev_conns_tcpx(void);
const char *QD_dev_model_tcpx(void);
const char *QD_dev_manuf_tcpx(void);
uint32_t QD_dev_generic_capabilities_tcpx(void);
const qd::hid_ids_t *QD_dev_hid_ids_tcpx(void);
bool QD_dev_create_spectrum_pro(QD_t *h);
int QD_dev_messaging_type_spectrum_pro(void);
uint32_t QD_dev_conns_spectrum_pro(void);
const char *QD_dev_model_spectrum_pro(void);
const char *QD_dev_manuf_spectrum_pro(void);
uint32_t QD_dev_generic_capabilities_spectrum_pro(void);
const qd::hid_ids_t *QD_dev_hid_ids_spectrum_pro(void);
bool QD_dev_create_augusta(QD_t *h);
int QD_dev_messaging_type_augusta(void);
uint32_t QD_dev_conns_augusta(void);
const char *QD_dev_model_augusta(void);
const char *QD_dev_manuf_augusta(void);
uint32_t QD_dev_generic_capabilities_augusta(void);
const qd::hid_ids_t *QD_dev_hid_ids_augusta(void);
bool QD_dev_create_neo(QD_t *h);
int QD_dev_messaging_type_neo(void);
uint32_t QD_dev_conns_neo(void);
const char *QD_dev_model_neo(void);
const char *QD_dev_manuf_neo(void);
uint32_t QD_dev_generic_capabilities_neo(void);
const qd::hid_ids_t *QD_dev_hid_ids_neo(void);
const char *const *QD_dev_ble_uuids_neo(void);
bool QD_dev_create_cros(QD_t *h);
int QD_dev_messaging_type_cros(void);
uint32_t QD_dev_conns_cros(void);
const char *QD_dev_model_cros(void);
const char *QD_dev_manuf_cros(void);
uint32_t QD_dev_generic_capabilities_cros(void);
// This type declares every kind of id table found here: HID, Bluetooth, Bluetooth LE and MFi.
// Classic Bluetooth and LE have separate lists, so an id added to one is not seen through the
// other.
const qd::hid_ids_t *QD_dev_hid_ids_cros(void);
const char *const *QD_dev_bluetooth_uuids_cros(void);
const char *const *QD_dev_ble_uuids_cros(void);
const char *const *QD_dev_mfi_protocols_cros(void);
bool QD_dev_create_epe(QD_t *h);
int QD_dev_messaging_type_epe(void);
uint32_t QD_dev_conns_epe(void);
const char *QD_dev_model_epe(void);
const char *QD_dev_manuf_epe(void);
uint32_t QD_dev_generic_capabilities_epe(void);
const char *const *QD_dev_ble_uuids_epe(void);
// With no id table declared, this type offers just its create function and the five plain
// descriptors, as xpi below does.
bool QD_dev_create_pax(QD_t *h);
int QD_dev_messaging_type_pax(void);
uint32_t QD_dev_conns_pax(void);
const char *QD_dev_model_pax(void);
const char *QD_dev_manuf_pax(void);
uint32_t QD_dev_generic_capabilities_pax(void);
bool QD_dev_create_xpi(QD_t *h);
int QD_dev_messaging_type_xpi(void);
uint32_t QD_dev_conns_xpi(void);
const char *QD_dev_model_xpi(void);
const char *QD_dev_manuf_xpi(void);
uint32_t QD_dev_generic_capabilities_xpi(void);
bool QD_dev_create_epson_esc(QD_t *h);
int QD_dev_messaging_type_epson_esc(void);
uint32_t QD_dev_conns_epson_esc(void);
const char *QD_dev_model_epson_esc(void);
const char *QD_dev_manuf_epson_esc(void);
uint32_t QD_dev_generic_capabilities_epson_esc(void);
const char *const *QD_dev_mfi_protocols_epson_esc(void);
// Star and Seiko printers are both created by esc_create; the family constant passed to it is what
// tells them apart, and its result is returned unchanged.
bool QD_dev_create_star_line(QD_t *h);
int QD_dev_messaging_type_star_line(void);
uint32_t QD_dev_conns_star_line(void);
const char *QD_dev_model_star_line(void);
const char *QD_dev_manuf_star_line(void);
uint32_t QD_dev_generic_capabilities_star_line(void);
const char *const *QD_dev_mfi_protocols_star_line(void);
bool QD_dev_create_seiko(QD_t *h);
int QD_dev_messaging_type_seiko(void);
uint32_t QD_dev_conns_seiko(void);
const char *QD_dev_model_seiko(void);
const char *QD_dev_manuf_seiko(void);
uint32_t QD_dev_generic_capabilities_seiko(void);
const char *const *QD_dev_mfi_protocols_seiko(void);
bool QD_dev_create_generic_barcode(QD_t *h);
int QD_dev_messaging_type_generic_barcode(void);
uint32_t QD_dev_conns_generic_barcode(void);
const char *QD_dev_model_generic_barcode(void);
const char *QD_dev_manuf_generic_barcode(void);
uint32_t QD_dev_generic_capabilities_generic_barcode(void);
// The pairs 0x0581/0x020C and 0x0483/0x5750 stand in the inateck table as well, so a match on
// either does not settle which of the two types a scanner is.
const qd::hid_ids_t *QD_dev_hid_ids_generic_barcode(void);
// Runs barcode_create first and returns false at once if that fails, because the kind, service and
// characteristic are then written into the data that barcode_data hands out.
bool QD_dev_create_inateck(QD_t *h);
int QD_dev_messaging_type_inateck(void);
uint32_t QD_dev_conns_inateck(void);
const char *QD_dev_model_inateck(void);
const char *QD_dev_manuf_inateck(void);
uint32_t QD_dev_generic_capabilities_inateck(void);
const qd::hid_ids_t *QD_dev_hid_ids_inateck(void);
const char *const *QD_dev_ble_uuids_inateck(void);
// This function and the next belong to pax alone and lie outside the naming pattern of the
// descriptors, so QD_DRIVER_DESCRIPTOR does not supply them.
bool QD_dev_pax_can_sdk(void);
int QD_dev_pax_sdk_create(Q_io_t **io);
}

// Defines the five plain descriptors of a device type: the messaging type,
// the connection kinds, the model and maker texts and the generic
// capabilities.  Used inside a driver's extern "C" block; the names are
// QD_dev_<kind>_<type>, as declared above.
#define QD_DRIVER_DESCRIPTOR(type, messaging, conns, model, manuf, caps)                                     \
    int QD_dev_messaging_type_##type(void) {                                                                 \
        return messaging;                                                                                    \
    }                                                                                                        \
    uint32_t QD_dev_conns_##type(void) {                                                                     \
        return conns;                                                                                        \
    }                                                                                                        \
    const char *QD_dev_model_##type(void) {                                                                  \
        return model;                                                                                        \
    }                                                                                                        \
    const char *QD_dev_manuf_##type(void) {                                                                  \
        return manuf;                                                                                        \
    }                                                                                                        \
    uint32_t QD_dev_generic_capabilities_##type(void) {                                                      \
        return caps;                                                                                         \
    }

#endif
