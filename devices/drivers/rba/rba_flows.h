// The flows of the RBA driver (state machines the slots install) and the
// small helpers their states share.  Internal to the library.
#ifndef KESTRIX_RBA_FLOWS_H
#define KESTRIX_RBA_FLOWS_H

#include "driver_kit.h"
#include "rba/rba_int.h"

#include <corlane/sm.h>
#include <corlane/text.h>
#include <corlane/xml.h>

#include <mutex>
#include <string>
#include <vector>

namespace rbaf {

using qd::kit::dev;
Q_hash_multi_u64_t *st(QD_t *h);
bool key_bool(QD_t *h, uint64_t key);
uint64_t key_uint(QD_t *h, uint64_t key);
void send(QD_t *h, const std::string &msg, uint64_t timeout_ms);
void stop_timer(QD_t *h);
// Drops every received message and ACK not yet read.
void drop_received(QD_t *h);
// The body of the next reply of id (other ids are dropped); stops the op
// timer when one came.
bool reply(QD_t *h, int64_t id, std::string &body);
// Waits for an ACK, then stops the op timer and goes on.
int ack_state(void *d, uint64_t *next);

// An op delay that a received message ends.
enum class Delay { WAITING, GOT, EXPIRED };
Delay delay_state(QD_t *h, uint64_t ms);

std::string info_get(QD_t *h, const char *key);
void info_set(QD_t *h, const char *key, const std::string &value);
// The parser's bytes as text; the parser is destroyed.
std::string text_of(Q_parser_t *p);
// s left-padded with '0' to eight characters (the stored serial's width).
std::string right8(const std::string &s);
// s without leading and trailing blanks.
std::string trimmed(const std::string &s);
// The status digit that leads a "60." or "61." answer, 0 when there is none.
unsigned long long status_digit(const std::string &body);
// Waits for the answer to a "60." write: `ok` when the terminal took it,
// otherwise a device error naming what was written.
int write_reply(QD_t *h, int ok, const char *what);

// The shared driver toolkit.
using qd::split;
using qd::kit::add;
using qd::kit::add_cleanup;
using qd::kit::add_cleanup_sub;
using qd::kit::add_sub;
using qd::kit::machine;

// The flags of the driver's machines.
inline constexpr uint32_t FLAGS = Q_SM_FLAG_FLOW;

// The states of the machines that send one request and take its answer.
#define RBA_REQUEST_STATES(S) S(SEND, 1) S(REPLY, 2)
Q_SM_STATES(rba_request, RBA_REQUEST_STATES)
#undef RBA_REQUEST_STATES

// The field separator, as a character and as a text.
inline constexpr char FS = RBA_FS;
inline const std::string FS_STR(1, RBA_FS);

inline QD_rba_t *data(QD_t *h) {
    return QD_dev_rba_data(h);
}

inline uint64_t trantype(QD_t *h) {
    return key_uint(h, RBA_TRANTYPE);
}

// The types the terminal runs as a refund: money goes to the card.
inline bool runs_as_refund(uint64_t type) {
    switch (type) {
    case QD_TRANTYPE_REFUND:
    case QD_TRANTYPE_RELOAD:
    case QD_TRANTYPE_CASHOUT:
    case QD_TRANTYPE_ADMINISTRATIVE:
    case QD_TRANTYPE_NONFINANCIAL:
        return true;
    default:
        return false;
    }
}

inline QD_lang_t lang_of(QD_t *h) {
    std::lock_guard<std::mutex> lk(h->lang_mutex);
    return h->current_lang;
}

// Starts the op timer.
inline void start_timer(QD_t *h, uint64_t ms) {
    if (h->op_timer != nullptr) {
        Q_event_timer_start(h->op_timer, ms);
    }
}

// Whether a result key holds a true value.
inline bool result_true(QD_t *h, const char *key) {
    const char *v = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, key) : nullptr;
    return v != nullptr && Q_str_istrue(v);
}

// Two decimal digits at `at`; -1 when they are not there.
inline int two_digits(const std::string &s, size_t at) {
    if (s.size() < at + 2 || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') {
        return -1;
    }
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

inline std::string str(const char *s) {
    return s != nullptr ? s : "";
}

// A free callback of the per-operation state for a parser.
inline void parser_free(void *p) {
    Q_parser_destroy(static_cast<Q_parser_t *>(p));
}

} // namespace rbaf

extern "C" {

// Seeds the source of the daily reboot time (0: the process-wide one).
void QD_rba_seed_random(uint64_t seed);

// Each answers a new machine (the caller destroys it).
Q_state_machine_t *QD_dev_rba_flow_open(void);
Q_state_machine_t *QD_dev_upp_flow_open(void);
Q_state_machine_t *QD_dev_rba_flow_open_ipclient(void);
Q_state_machine_t *QD_dev_rba_flow_open_reboot(void);
Q_state_machine_t *QD_dev_rba_flow_reset_open(void);
Q_state_machine_t *QD_dev_rba_flow_reset(void);
Q_state_machine_t *QD_dev_rba_flow_reset_check(void);
Q_state_machine_t *QD_dev_rba_flow_reset_force(void);
Q_state_machine_t *QD_dev_rba_cleanup_reset(void);
Q_state_machine_t *QD_dev_rba_cleanup_reset_check(void);
Q_state_machine_t *QD_dev_rba_cleanup_reset_force(void);
Q_state_machine_t *QD_dev_rba_cleanup_reset_always(void);
Q_state_machine_t *QD_dev_rba_flow_deviceinfo(void);
Q_state_machine_t *QD_dev_rba_flow_check_swapped(void);
Q_state_machine_t *QD_dev_rba_flow_set_lang(void);
Q_state_machine_t *QD_dev_rba_flow_configure_settings(void);
Q_state_machine_t *QD_dev_rba_flow_clear_pole(void);
Q_state_machine_t *QD_dev_rba_flow_set_pole_line(void);
Q_state_machine_t *QD_dev_rba_flow_clear_screen(void);
Q_state_machine_t *QD_dev_rba_flow_close(void);
Q_state_machine_t *QD_dev_rba_flow_heartbeat(void);
Q_state_machine_t *QD_dev_rba_flow_reboot(void);
Q_state_machine_t *QD_dev_rba_flow_remove_card(void);
Q_state_machine_t *QD_dev_rba_flow_remove_card_check(void);
Q_state_machine_t *QD_dev_rba_flow_set_datetime(void);
Q_state_machine_t *QD_dev_rba_flow_display_string(void);
Q_state_machine_t *QD_dev_rba_flow_upload(void);
Q_state_machine_t *QD_dev_rba_flow_upload_file(void);
Q_state_machine_t *QD_dev_rba_flow_print(void);
Q_state_machine_t *QD_dev_rba_flow_upload_forms(void);

// Device load, E2E keys, MAC, credentials and the load identifier.
Q_state_machine_t *QD_dev_rba_flow_load(void);
Q_state_machine_t *QD_dev_upp_flow_load(void);
Q_state_machine_t *QD_dev_rba_flow_e2e_load(void);
Q_state_machine_t *QD_dev_rba_flow_e2e_load_ingenico_rsa(void);
Q_state_machine_t *QD_dev_rba_flow_mac_generate(void);
Q_state_machine_t *QD_dev_rba_flow_mac_verify(void);
Q_state_machine_t *QD_dev_rba_flow_get_credentials(void);
Q_state_machine_t *QD_dev_rba_flow_get_loadid(void);
Q_state_machine_t *QD_dev_rba_flow_set_loadid(void);
Q_state_machine_t *QD_dev_rba_flow_configure_cless(void);
Q_state_machine_t *QD_dev_rba_flow_configure_emv_aid_processing(void);
Q_state_machine_t *QD_dev_rba_flow_upload_emv_contact(void);
Q_state_machine_t *QD_dev_rba_flow_upload_emv_cless(void);

// EMV configuration files.  A node of the XML tree from a value (or the
// default when it is empty): an amount becomes hundredths, a width pads
// with '0' on the left or keeps the trailing characters; NULL when the
// node is left out.
Q_xml_node_t *QD_dev_rba_add_xml_node(Q_xml_node_t *parent, const char *value, const char *def, size_t width,
                                      uint64_t tag, bool amount);
// The same with the value of a load-data field (aid NULL or "": terminal).
Q_xml_node_t *QD_dev_rba_add_xml_node_field(QD_t *h, Q_xml_node_t *parent, uint64_t field, const char *aid,
                                            bool cless, const char *def, size_t width, uint64_t tag,
                                            bool amount);
// The files' texts as the upload flows write them (Q_free).
char *QD_dev_rba_emv_contact_xml(QD_t *h);
char *QD_dev_rba_emv_cless_xml(QD_t *h, bool pan_retrieval);

// The form the driver carries for a form type (1..7, a UPP model 1..12) and model, or NULL
// when the model has none of that type.
const uint8_t *QD_rba_form_data(uint32_t type, uint32_t model, size_t *len);
const char *QD_rba_form_upload_name(uint32_t type);
// The upload name of a UPP form type (1..12).
const char *QD_upp_form_upload_name(uint32_t type);
}

#endif
