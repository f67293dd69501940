// The upp device type: Ingenico terminals that run the UPP application.
// They speak the RBA message set with a short list of differences, so the
// RBA driver's core runs them under its UPP dialect (rba/rba_int.h); the
// names below are the UPP face of that one core; the card and prompt flows
// read the dialect's differences themselves, and the approval shown after
// a sale is the UPP terminals' own (upp_approval.cpp).
#include "upp/upp.h"

#include "qd_drivers.h"

extern "C" {

QD_DRIVER_DESCRIPTOR(upp, 3, 0x1e6u, "Ingenico Lane/Move/Link (UPP)", "Ingenico", 0x1fffff7u)

QD_API const char *const *QD_dev_bluetooth_uuids_upp(void) {
    static const char *const list[] = {"00001101-0000-1000-8000-00805F9B34FB", nullptr};
    return list;
}

QD_API const char *const *QD_dev_mfi_protocols_upp(void) {
    static const char *const list[] = {"com.ingenico.upp-terminal", nullptr};
    return list;
}

QD_API bool QD_dev_create_upp(QD_t *h) {
    if (!QD_dev_create_rba_dialect(h, &QD_upp_dialect)) {
        return false;
    }
    // No USB HID link: setting up the I/O has nothing to do.
    h->slots.setup_io = QD_dev_upp_setup_io;
    return true;
}

QD_API QD_result_t QD_dev_upp_setup_io(QD_t *h, Q_io_t *) {
    return h != nullptr ? QD_RESULT_SUCCESS : QD_RESULT_INVALIDUSE;
}

// ---- tables ----

QD_API bool QD_dev_upp_can_video(QD_t *h) {
    QD_rba_t *d = QD_dev_rba_data(h);
    return d != nullptr && QD_rba_model_can_video(d->model);
}

QD_API bool QD_dev_upp_can_emv_cless(QD_t *h) {
    return QD_dev_rba_can_emv_cless(h);
}

QD_API QD_result_t QD_dev_upp_loas(QD_t *h) {
    return QD_dev_rba_loas(h);
}

// ---- slots ----

QD_API QD_result_t QD_dev_upp_open(QD_t *h) {
    return QD_dev_rba_open(h);
}

QD_API QD_result_t QD_dev_upp_close(QD_t *h) {
    return QD_dev_rba_close(h);
}

QD_API QD_result_t QD_dev_upp_upload_file(QD_t *h, const uint8_t *data, size_t len, const char *name) {
    return QD_dev_rba_upload_file(h, data, len, name);
}

QD_API QD_result_t QD_dev_upp_print(QD_t *h, const uint8_t *data, size_t len) {
    return QD_dev_rba_print(h, data, len);
}

QD_API QD_result_t QD_dev_upp_load(QD_t *h, bool full) {
    return QD_dev_rba_load(h, full);
}

QD_API QD_result_t QD_dev_upp_get_credentials(QD_t *h) {
    return QD_dev_rba_get_credentials(h);
}

QD_API QD_result_t QD_dev_upp_e2e_load(QD_t *h, const char *package, bool reload) {
    return QD_dev_rba_e2e_load(h, package, reload);
}

QD_API QD_result_t QD_dev_upp_mac_generate(QD_t *h, const char *key, const char *data, bool enhanced) {
    return QD_dev_rba_mac_generate(h, key, data, enhanced);
}

QD_API QD_result_t QD_dev_upp_mac_verify(QD_t *h, const char *key, const char *data, const char *mac) {
    return QD_dev_rba_mac_verify(h, key, data, mac);
}

// ---- builders and flows ----

QD_API bool QD_dev_upp_prepare_file_upload_data(QD_t *h, const uint8_t *data, size_t len, const char *name) {
    return QD_dev_rba_prepare_file_upload_data(h, data, len, name);
}

QD_API bool QD_dev_upp_add_file_upload_message(QD_t *h) {
    return QD_dev_rba_add_file_upload_message(h);
}

QD_API Q_state_machine_t *QD_dev_upp_flow_reset_open(void) {
    return QD_dev_rba_flow_reset_open();
}

QD_API Q_state_machine_t *QD_dev_upp_cleanup_reset_check(void) {
    return QD_dev_rba_cleanup_reset_check();
}

QD_API Q_state_machine_t *QD_dev_upp_flow_upload(void) {
    return QD_dev_rba_flow_upload();
}

QD_API Q_state_machine_t *QD_dev_upp_flow_upload_file(void) {
    return QD_dev_rba_flow_upload_file();
}

QD_API Q_state_machine_t *QD_dev_upp_flow_print(void) {
    return QD_dev_rba_flow_print();
}

QD_API Q_state_machine_t *QD_dev_upp_flow_upload_forms(void) {
    return QD_dev_rba_flow_upload_forms();
}

QD_API Q_state_machine_t *QD_dev_upp_flow_e2e_load(void) {
    return QD_dev_rba_flow_e2e_load();
}

QD_API Q_state_machine_t *QD_dev_upp_flow_e2e_load_ingenico_rsa(void) {
    return QD_dev_rba_flow_e2e_load_ingenico_rsa();
}

QD_API Q_state_machine_t *QD_dev_upp_flow_mac_generate(void) {
    return QD_dev_rba_flow_mac_generate();
}

QD_API Q_state_machine_t *QD_dev_upp_flow_mac_verify(void) {
    return QD_dev_rba_flow_mac_verify();
}

QD_API Q_state_machine_t *QD_dev_upp_flow_get_credentials(void) {
    return QD_dev_rba_flow_get_credentials();
}

QD_API Q_state_machine_t *QD_dev_upp_flow_get_loadid(void) {
    return QD_dev_rba_flow_get_loadid();
}

QD_API Q_state_machine_t *QD_dev_upp_flow_set_loadid(void) {
    return QD_dev_rba_flow_set_loadid();
}

QD_API Q_state_machine_t *QD_dev_upp_flow_configure_cless(void) {
    return QD_dev_rba_flow_configure_cless();
}

QD_API Q_state_machine_t *QD_dev_upp_flow_configure_emv_aid_processing(void) {
    return QD_dev_rba_flow_configure_emv_aid_processing();
}

QD_API Q_state_machine_t *QD_dev_upp_flow_upload_emv_contact(void) {
    return QD_dev_rba_flow_upload_emv_contact();
}

QD_API Q_state_machine_t *QD_dev_upp_flow_upload_emv_cless(void) {
    return QD_dev_rba_flow_upload_emv_cless();
}

QD_API Q_xml_node_t *QD_dev_upp_add_xml_node(Q_xml_node_t *parent, const char *value, const char *def,
                                             size_t width, uint64_t tag, bool amount) {
    return QD_dev_rba_add_xml_node(parent, value, def, width, tag, amount);
}

QD_API Q_xml_node_t *QD_dev_upp_add_xml_node_field(QD_t *h, Q_xml_node_t *parent, uint64_t field,
                                                   const char *aid, bool cless, const char *def, size_t width,
                                                   uint64_t tag, bool amount) {
    return QD_dev_rba_add_xml_node_field(h, parent, field, aid, cless, def, width, tag, amount);
}

} // extern "C"
