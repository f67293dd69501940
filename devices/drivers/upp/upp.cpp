// The upp device type: Ingenico terminals that run the UPP application.
// They speak the RBA message set with a short list of differences, so the
// RBA driver's core runs them under its UPP dialect (rba/rba_int.h); the
// names below are the UPP face of that one core; the card and prompt flows
// read the dialect's differences themselves, and the approval shown after
// a sale is the UPP terminals' own (upp_approval.cpp).
#include "upp/upp.h"

#include "qd_drivers.h"

extern "C" {

// Presents the shared RBA core to the library as a device type of its own: a descriptor, the
// identifiers to connect by, a create function, and a layer of functions that pass their arguments
// straight on. Creation comes first: it hands the handle to the core together with QD_upp_dialect,
// then replaces two slots. Later calls through the forwarding names reach the core with the same
// handle, and its result comes back unchanged. These functions keep no state between calls; what
// lasts lives in the handle and its RBA data.
QD_DRIVER_DESCRIPTOR(upp, 3, 0x1e6u, "Ingenico Lane/Move/Link (UPP)", "Ingenico", 0x1fffff7u)

const char *const *QD_dev_bluetooth_uuids_upp(void) {
    // This is the standard Bluetooth Serial Port Profile UUID, so the terminal is reached as a
    // serial stream. No count is returned, so nullptr marks the end and a new entry must go before
    // it.
    static const char *const list[] = {"00001101-0000-1000-8000-00805F9B34FB", nullptr};
    // The array is static, so the pointer stays valid after the return and the caller must not
    // free it.
    return list;
}

const char *const *QD_dev_mfi_protocols_upp(void) {
    // iOS matches an accessory by this exact protocol string, and an app has to declare the same
    // string in its Info.plist before it can open a session. The list ends with nullptr, like the
    // UUIDs above.
    static const char *const list[] = {"com.ingenico.upp-terminal", nullptr};
    return list;
}

// Sets the handle up in two steps, the core's create and then the slots where UPP differs, and
// returns true only if the core succeeded.
bool QD_dev_create_upp(QD_t *h) {
    // The core has to run first, so that the two assignments below win over whatever it put in the
    // same slots. If it fails, neither slot is written here.
    if (!QD_dev_create_rba_dialect(h, &QD_upp_dialect)) {
        return false;
    }
    // No USB HID link: setting up the I/O has nothing to do.
    h->slots.setup_io = QD_dev_upp_setup_io;
    // Only UPP terminals show an approval after a sale.
    h->slots.display_approval = QD_dev_upp_display_approval;
    return true;
}

// The I/O object is left unnamed because it is not read. A null handle still gives INVALIDUSE, so
// a misuse does not pass as a finished setup.
QD_result_t QD_dev_upp_setup_io(QD_t *h, Q_io_t *) {
    return h != nullptr ? QD_RESULT_SUCCESS : QD_RESULT_INVALIDUSE;
}

// ---- tables ----

bool QD_dev_upp_can_video(QD_t *h) {
    // A handle without RBA data gives null here, and the answer is then false. approval_choose in
    // upp_approval.cpp depends on that: it makes this call first in an && chain and reads the
    // firmware from the same data only after a true result.
    QD_rba_t *d = QD_dev_rba_data(h);
    // Only the model is looked at. Whether the firmware can play a clip is a separate question,
    // answered by QD_upp_fw_plays_video, and the approval needs both.
    return d != nullptr && QD_rba_model_can_video(d->model);
}

// The handle is not checked at this level, here or in the plain forwards below; a null one goes on
// to the core as it came.
bool QD_dev_upp_can_emv_cless(QD_t *h) {
    return QD_dev_rba_can_emv_cless(h);
}

QD_result_t QD_dev_upp_loas(QD_t *h) {
    return QD_dev_rba_loas(h);
}

// ---- slots ----

QD_result_t QD_dev_upp_open(QD_t *h) {
    return QD_dev_rba_open(h);
}

QD_result_t QD_dev_upp_close(QD_t *h) {
    return QD_dev_rba_close(h);
}

// No copy is made at this level: the core receives the caller's own pointer, length and name.
QD_result_t QD_dev_upp_upload_file(QD_t *h, const uint8_t *data, size_t len, const char *name) {
    return QD_dev_rba_upload_file(h, data, len, name);
}

QD_result_t QD_dev_upp_print(QD_t *h, const uint8_t *data, size_t len) {
    return QD_dev_rba_print(h, data, len);
}

QD_result_t QD_dev_upp_load(QD_t *h, bool full) {
    return QD_dev_rba_load(h, full);
}

QD_result_t QD_dev_upp_get_credentials(QD_t *h) {
    return QD_dev_rba_get_credentials(h);
}

QD_result_t QD_dev_upp_e2e_load(QD_t *h, const char *package, bool reload) {
    return QD_dev_rba_e2e_load(h, package, reload);
}

QD_result_t QD_dev_upp_mac_generate(QD_t *h, const char *key, const char *data, bool enhanced) {
    return QD_dev_rba_mac_generate(h, key, data, enhanced);
}

QD_result_t QD_dev_upp_mac_verify(QD_t *h, const char *key, const char *data, const char *mac) {
    return QD_dev_rba_mac_verify(h, key, data, mac);
}

// ---- builders and flows ----

bool QD_dev_upp_prepare_file_upload_data(QD_t *h, const uint8_t *data, size_t len, const char *name) {
    return QD_dev_rba_prepare_file_upload_data(h, data, len, name);
}

// Takes nothing but the handle, so the file's data and name cannot be given here; they are handed
// over by the separate prepare call above.
bool QD_dev_upp_add_file_upload_message(QD_t *h) {
    return QD_dev_rba_add_file_upload_message(h);
}

// Like the other flow builders, this one gets no handle and so cannot ask which dialect is in use
// while it builds. Differences between terminals have to be settled when the states run and have
// the handle.
Q_state_machine_t *QD_dev_upp_flow_reset_open(void) {
    return QD_dev_rba_flow_reset_open();
}

Q_state_machine_t *QD_dev_upp_cleanup_reset_check(void) {
    return QD_dev_rba_cleanup_reset_check();
}

Q_state_machine_t *QD_dev_upp_flow_upload(void) {
    return QD_dev_rba_flow_upload();
}

Q_state_machine_t *QD_dev_upp_flow_upload_file(void) {
    return QD_dev_rba_flow_upload_file();
}

Q_state_machine_t *QD_dev_upp_flow_print(void) {
    return QD_dev_rba_flow_print();
}

Q_state_machine_t *QD_dev_upp_flow_upload_forms(void) {
    return QD_dev_rba_flow_upload_forms();
}

Q_state_machine_t *QD_dev_upp_flow_e2e_load(void) {
    return QD_dev_rba_flow_e2e_load();
}

Q_state_machine_t *QD_dev_upp_flow_e2e_load_ingenico_rsa(void) {
    return QD_dev_rba_flow_e2e_load_ingenico_rsa();
}

Q_state_machine_t *QD_dev_upp_flow_mac_generate(void) {
    return QD_dev_rba_flow_mac_generate();
}

Q_state_machine_t *QD_dev_upp_flow_mac_verify(void) {
    return QD_dev_rba_flow_mac_verify();
}

Q_state_machine_t *QD_dev_upp_flow_get_credentials(void) {
    return QD_dev_rba_flow_get_credentials();
}

Q_state_machine_t *QD_dev_upp_flow_get_loadid(void) {
    return QD_dev_rba_flow_get_loadid();
}

Q_state_machine_t *QD_dev_upp_flow_set_loadid(void) {
    return QD_dev_rba_flow_set_loadid();
}

Q_state_machine_t *QD_dev_upp_flow_configure_cless(void) {
    return QD_dev_rba_flow_configure_cless();
}

Q_state_machine_t *QD_dev_upp_flow_configure_emv_aid_processing(void) {
    return QD_dev_rba_flow_configure_emv_aid_processing();
}

Q_state_machine_t *QD_dev_upp_flow_upload_emv_contact(void) {
    return QD_dev_rba_flow_upload_emv_contact();
}

Q_state_machine_t *QD_dev_upp_flow_upload_emv_cless(void) {
    return QD_dev_rba_flow_upload_emv_cless();
}

// There is no handle among the arguments, so the node depends on the value and default given, not
// on the terminal. The next function is the one to use when the value is named by a field number.
Q_xml_node_t *QD_dev_upp_add_xml_node(Q_xml_node_t *parent, const char *value, const char *def, size_t width,
                                      uint64_t tag, bool amount) {
    return QD_dev_rba_add_xml_node(parent, value, def, width, tag, amount);
}

Q_xml_node_t *QD_dev_upp_add_xml_node_field(QD_t *h, Q_xml_node_t *parent, uint64_t field, const char *aid,
                                            bool cless, const char *def, size_t width, uint64_t tag,
                                            bool amount) {
    return QD_dev_rba_add_xml_node_field(h, parent, field, aid, cless, def, width, tag, amount);
}

// ---- card data, tags, prompts, keyed entry, signature, completion ----

char *QD_dev_upp_join_masked(const char *track1, const char *track2, const char *data) {
    return QD_dev_rba_join_masked(track1, track2, data);
}

void QD_dev_upp_extract_cardholdername(QD_t *h, const char *track1) {
    QD_dev_rba_extract_cardholdername(h, track1);
}

bool QD_dev_upp_parse_enc(QD_t *h, Q_parser_t *p, const char *track1, const char *track2, char *err,
                          size_t errlen) {
    return QD_dev_rba_parse_enc(h, p, track1, track2, err, errlen);
}

bool QD_dev_upp_parse_enc_onguard(QD_t *h, Q_parser_t *p, bool swipe, char *err, size_t errlen) {
    return QD_dev_rba_parse_enc_onguard(h, p, swipe, err, errlen);
}

char *QD_dev_upp_gen_type_amount_message(QD_t *h) {
    return QD_dev_rba_gen_type_amount_message(h);
}

bool QD_dev_upp_gen_pole_message(QD_t *h) {
    return QD_dev_rba_gen_pole_message(h);
}

bool QD_dev_upp_format_amount_message(QD_t *h, Q_buf_t *buf) {
    return QD_dev_rba_format_amount_message(h, buf);
}

// The result, the cvm_flags and the error text are all written through the caller's pointers,
// which pass through untouched.
QD_result_t QD_dev_upp_tags_to_tlv(QD_t *h, Q_parser_t *p, char **out, uint32_t *cvm_flags,
                                   bool complete_cless, char *err, size_t errlen) {
    return QD_dev_rba_tags_to_tlv(h, p, out, cvm_flags, complete_cless, err, errlen);
}

QD_result_t QD_dev_upp_tags_parse_enc(QD_t *h, Q_parser_t *p, char *err, size_t errlen) {
    return QD_dev_rba_tags_parse_enc(h, p, err, errlen);
}

// The one forward whose own name differs in two places: "upp_tags" here is "rba_tags" in the core,
// so a search by the usual prefix swap will not find it.
char *QD_dev_upp_tlv_to_upp_tags(const char *tlv, const char *tags, size_t *len, char *err, size_t errlen) {
    return QD_dev_rba_tlv_to_rba_tags(tlv, tags, len, err, errlen);
}

Q_state_machine_t *QD_dev_upp_flow_pin(void) {
    return QD_dev_rba_flow_pin();
}

Q_state_machine_t *QD_dev_upp_flow_pin_enc(void) {
    return QD_dev_rba_flow_pin_enc();
}

Q_state_machine_t *QD_dev_upp_flow_pin_unenc(void) {
    return QD_dev_rba_flow_pin_unenc();
}

Q_state_machine_t *QD_dev_upp_flow_input(void) {
    return QD_dev_rba_flow_input();
}

Q_state_machine_t *QD_dev_upp_flow_confirm(void) {
    return QD_dev_rba_flow_confirm();
}

Q_state_machine_t *QD_dev_upp_flow_select_list(void) {
    return QD_dev_rba_flow_select_list();
}

Q_state_machine_t *QD_dev_upp_flow_display_string(void) {
    return QD_dev_rba_flow_display_string();
}

Q_state_machine_t *QD_dev_upp_flow_cardclass(void) {
    return QD_dev_rba_flow_cardclass();
}

Q_state_machine_t *QD_dev_upp_flow_select_amount(void) {
    return QD_dev_rba_flow_select_amount();
}

Q_state_machine_t *QD_dev_upp_flow_signature(void) {
    return QD_dev_rba_flow_signature();
}

Q_state_machine_t *QD_dev_upp_flow_payment_keyed(void) {
    return QD_dev_rba_flow_payment_keyed();
}

Q_state_machine_t *QD_dev_upp_flow_keyed_account(void) {
    return QD_dev_rba_flow_keyed_account();
}

Q_state_machine_t *QD_dev_upp_flow_keyed_cvv(void) {
    return QD_dev_rba_flow_keyed_cvv();
}

Q_state_machine_t *QD_dev_upp_flow_keyed_zip(void) {
    return QD_dev_rba_flow_keyed_zip();
}

Q_state_machine_t *QD_dev_upp_flow_payment_complete(void) {
    return QD_dev_rba_flow_payment_complete();
}

Q_state_machine_t *QD_dev_upp_flow_emv_complete(void) {
    return QD_dev_rba_flow_emv_complete();
}

Q_state_machine_t *QD_dev_upp_flow_emv_start_cancel(void) {
    return QD_dev_rba_flow_emv_start_cancel();
}

// The object is the core's QD_rba_sig_t, not a UPP type, so either set of names can work on it.
// Release it with QD_upp_sig_destroy.
QD_rba_sig_t *QD_upp_sig_create(Q_parser_t *p) {
    return QD_rba_sig_create(p);
}

void QD_upp_sig_destroy(QD_rba_sig_t *s) {
    QD_rba_sig_destroy(s);
}

float QD_upp_sig_aspect(const QD_rba_sig_t *s) {
    return QD_rba_sig_aspect(s);
}

// Needs no signature object, unlike the aspect, so it can be asked before a signature has been
// parsed.
float QD_upp_sig_norm_pen(void) {
    return QD_rba_sig_norm_pen();
}

} // extern "C"
