// VEGA told to listen for a tap: the session opened, the contactless start
// with the amount and each scheme's start TLVs, the parameters reloaded
// from the terminal's file when VEGA has none; a reader that refuses takes
// tap out of the payment.  And the restart after "see phone": the customer
// looks at the phone, then taps again.
#include "tcpx/tcpx_int.h"

using namespace tcpxf;

namespace {

// The state of the contactless-start clean-up.
#define TCPX_CLESS_CLEANUP_STATES(S) S(CLOSE_SESSION, 8)
// Starts VEGA listening for a contactless card and handles its refusals. The start opens a
// session, sends the request, takes the ACK and then the confirmation, which either ends in a
// short wait for the logo, loads the parameters and asks again, or removes contactless from
// TCPX_INTERFACES and closes the session. The restart cancels the running transaction, shows two
// prompts with a pause between them and runs the same start. It sets TCPX_SEE_PHONE first, and
// that flag changes both the data sent and how a refusal is treated.
Q_SM_STATES(tcpx_cless_cleanup, TCPX_CLESS_CLEANUP_STATES)
#undef TCPX_CLESS_CLEANUP_STATES

// The states of the contactless-restart machine.
#define TCPX_CLESS_RESTART_STATES(S)                                                                         \
    S(CANCEL, 1)                                                                                             \
    S(SEE_PHONE, 2)                                                                                          \
    S(SEE_PHONE_WAIT, 3)                                                                                     \
    S(TAP_CARD, 4)                                                                                           \
    S(RESTART, 5)
Q_SM_STATES(tcpx_cless_restart, TCPX_CLESS_RESTART_STATES)
#undef TCPX_CLESS_RESTART_STATES

// The states of the contactless-start machine.
#define TCPX_CLESS_START_STATES(S)                                                                           \
    S(SESSION_OPEN, 1)                                                                                       \
    S(REQUEST_TAP, 2)                                                                                        \
    S(TAP_ACK, 3)                                                                                            \
    S(TAP_CONFIRM, 4)                                                                                        \
    S(LOGO_WAIT, 5)                                                                                          \
    S(INIT, 6)                                                                                               \
    S(SESSION_CLOSE, 7)
Q_SM_STATES(tcpx_cless_start, TCPX_CLESS_START_STATES)
#undef TCPX_CLESS_START_STATES

constexpr uint64_t TAP_ACK_MS = 10000;
constexpr uint64_t LOGO_MS = 650;
constexpr uint64_t SEE_PHONE_MS = 3000;
constexpr int TEXT_SEE_PHONE = 119, TEXT_TAP_CARD = 115;

// Packs an amount as twelve decimal digits, two to a byte, filling from the last byte backwards.
// For 1234 the first pass writes 0x34 into byte 5, the second 0x12 into byte 4, and the rest
// become 0, giving 00 00 00 00 12 34. Digits above the twelfth are not sent.
std::string bcd6(uint64_t v) {
    std::string out(6, '\0');
    for (int i = 5; i >= 0; --i) {
        uint8_t lo = static_cast<uint8_t>(v % 10);
        v /= 10;
        uint8_t hi = static_cast<uint8_t>(v % 10);
        v /= 10;
        out[static_cast<size_t>(i)] = static_cast<char>(hi << 4 | lo);
    }
    return out;
}

void tlv(std::string &out, uint16_t tag, const std::string &value) {
    tcpx::write_vega_tlv(out, tag, reinterpret_cast<const uint8_t *>(value.data()), value.size(), 0);
}

// The VEGA data of a contactless start; false with the error recorded.
bool start_data(QD_t *h, std::string &out) {
    // Only a refund sends FF21, and its FF04 is 3 where any other transaction type sends 0.
    if (key_uint(h, TCPX_TRANTYPE) == QD_TRANTYPE_REFUND) {
        tlv(out, 0xFF21, tcpx::from_hex("012002200320042005200620"));
        tlv(out, 0xFF04, std::string(1, '\x03'));
    } else {
        tlv(out, 0xFF04, std::string(1, '\0'));
    }
    uint64_t amount = key_uint(h, TCPX_AMOUNT);
    // An amount of zero is not sent as such: TCPX_ZERO_AMOUNT_SENT takes its place. 9F02 is the
    // EMV tag for the authorised amount and 9F03 the one for the other amount, which is zero here.
    tlv(out, 0x9F02, bcd6(amount != 0 ? amount : TCPX_ZERO_AMOUNT_SENT));
    tlv(out, 0x9F03, std::string(6, '\0'));
    // On a re-tap the card's application is looked up in the tags held in TCPX_VEGA_DATA, and FF28
    // is added for two brands only. If no AID is found, or the brand is another one, the start
    // goes out without FF28 and this is not an error.
    if (key_bool(h, TCPX_SEE_PHONE)) {
        std::string tags;
        std::string data = key_bytes(h, TCPX_VEGA_DATA);
        Q_parser_t *p = Q_parser_create_data(data.data(), data.size());
        tcpx::vega_tlvs_to_std(p, tags);
        Q_parser_destroy(p);
        char aid[33] = "";
        if (QD_icc_get_aid(tags.c_str(), aid, sizeof aid)) {
            uint32_t brand = QD_icc_brand(aid);
            if (brand == tcpx::BRAND_AMEX) {
                tlv(out, 0xFF28, tcpx::from_hex("01000000"));
            } else if (brand == tcpx::BRAND_INTERAC) {
                tlv(out, 0xFF28, tcpx::from_hex("02000000"));
            }
        }
    }
    // The per-application start tags go last, and their failure fails the whole start, so
    // request_tap sends nothing.
    return QD_tcpx_cless_write_aid_start_tags(&out, h);
}

int request_tap(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // The delay is tested first, so the flush is not tried until the 20 ms are over. The state is
    // polled until both are finished, and only then is the start data built.
    if (QD_op_delay(h, 20) || wait_flush(h) != Q_SM_NEXT) {
        return Q_SM_WAIT;
    }
    std::string data;
    if (!start_data(h, data)) {
        return Q_SM_ERROR;
    }
    return QD_vega_send_emv(h, VEGA_SC_START_CONTACTLESS, VEGA_SC_NONE, data.data(), data.size(), 0);
}

int tap_ack(void *d, uint64_t *) {
    return vega_ack(dev(d), "start listening for tap", TAP_ACK_MS);
}

// Sorts VEGA's answer to the start. A stop with RC_NOT_INITIALIZED leads to INIT and back to
// REQUEST_TAP; any other stop means that the reader refused; START_CONTACTLESS means that it is
// listening; anything else is an error.
int tap_confirm(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    uint8_t scode = 0, rcode = 0;
    int r = vega_message(h, "start listening for tap", scode, rcode);
    if (r != Q_SM_NEXT) {
        return r;
    }
    stop_timer(h);
    // Must be tested before the general stop below, which would otherwise disable contactless on a
    // terminal that only needs its parameters loaded.
    if (scode == VEGA_SC_STOP_TRANSACTION && rcode == RC_NOT_INITIALIZED) {
        *next = tcpx_cless_start::INIT;
        return Q_SM_NEXT;
    }
    if (scode == VEGA_SC_STOP_TRANSACTION) {
        // Clears just the contactless bit and keeps the other interfaces, so the payment can go on
        // with them. The mask is widened to 64 bits before it is inverted, to match the stored
        // value.
        uint64_t left = key_uint(h, TCPX_INTERFACES) & ~uint64_t{QD_INTERFACE_CONTACTLESS};
        Q_hash_multi_u64_insert_uint(st(h), TCPX_INTERFACES, left);
        result_set(h, "interface_disabled", "4");
        // A re-tap cannot fall back to another interface, so here a refusal is an error even when
        // other interfaces are left.
        if (key_bool(h, TCPX_SEE_PHONE)) {
            QD_tcpx_log_error(h, QD_RESULT_FAILURE_CLESS,
                              "failed to reinitialize device for mobile re-tap (rcode = 0x%02X)", rcode);
            return Q_SM_ERROR;
        }
        // With another interface left the refusal is only a warning and the machine goes on to
        // close the session. With none left there is no way to take the card, and the payment
        // fails.
        if (left != 0) {
            QD_dev_log(h, QD_LOG_WARN,
                       "device claims to support contactless, but activation of contactless reader failed "
                       "(rcode = 0x%02X)",
                       rcode);
            *next = tcpx_cless_start::SESSION_CLOSE;
            return Q_SM_NEXT;
        }
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                          "device claims to support contactless, but activation of contactless reader failed "
                          "(rcode = 0x%02X)",
                          rcode);
        return Q_SM_ERROR;
    }
    if (scode == VEGA_SC_START_CONTACTLESS) {
        // From here on a cancel has a transaction to stop: emv_stop_send sends its stop only while
        // this flag is set.
        Q_hash_multi_u64_insert_bool(st(h), TCPX_IN_EMV, true);
        // On a reader that is not hybrid, this starts the 650 ms that logo_wait sits out, so that
        // text sent later is not covered by the contactless logo.
        if (!QD_tcpx_is_hybrid(h)) {
            force_delay(h, LOGO_MS);
        }
        return Q_SM_NEXT;
    }
    QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "unexpected response to START_CONTACTLESS: %s (0x%02X)",
                      QD_vega_scode_to_str(scode), scode);
    return Q_SM_ERROR;
}

int logo_wait(void *d, uint64_t *) {
    QD_t *h = dev(d);
    if (force_delay_running(h)) {
        return Q_SM_WAIT;
    }
    int r = wait_flush(h);
    // DONE ends the machine here. NEXT would run on into INIT, which is added after this state and
    // is meant to be reached only by a jump.
    return r == Q_SM_NEXT ? Q_SM_DONE : r;
}

// Once the parameters are loaded the start is requested again from the beginning, with its data
// built anew.
int after_init(void *, int status, uint64_t *next) {
    return done_to(status, next, tcpx_cless_start::REQUEST_TAP);
}

// Reached only after contactless was dropped. A clean close ends the start as a success, so the
// caller has to learn from TCPX_INTERFACES or the "interface_disabled" result that no tap is
// awaited.
int after_close(void *, int status, uint64_t *) {
    return status == Q_SM_DONE ? Q_SM_DONE : status;
}

// ---- restart after "see phone" ----

bool see_phone_pre(void *d, int *, uint64_t *) {
    // The flag is set before the start runs again because start_data and tap_confirm both read it.
    QD_t *h = dev(d);
    Q_hash_multi_u64_insert_bool(st(h), TCPX_SEE_PHONE, true);
    Q_hash_multi_u64_insert_str(st(h), TCPX_TEXT, QD_msg_to_string_dev(h, TEXT_SEE_PHONE));
    return true;
}

int see_phone_wait(void *d, uint64_t *) {
    return pausing(dev(d), SEE_PHONE_MS) ? Q_SM_WAIT : Q_SM_NEXT;
}

bool tap_card_pre(void *d, int *, uint64_t *) {
    QD_t *h = dev(d);
    Q_hash_multi_u64_insert_str(st(h), TCPX_TEXT, QD_msg_to_string_dev(h, TEXT_TAP_CARD));
    return true;
}

} // namespace

extern "C" {

Q_state_machine_t *QD_tcpx_flow_emv_cless_start(void) {
    Q_state_machine_t *cm = machine("cleanup", tcpx_cless_cleanup::name, FLAGS);
    add_cleanup_sub(cm, tcpx_cless_cleanup::CLOSE_SESSION, "close emv session", QD_tcpx_flow_session_close());
    Q_state_machine_t *m = machine("wait for tap", tcpx_cless_start::name, FLAGS);
    add_sub(m, tcpx_cless_start::SESSION_OPEN, "open emv session", QD_tcpx_flow_session_open());
    // The clean-up is attached here and not to SESSION_OPEN, as only from this state on is there
    // an open session to close.
    add(m, tcpx_cless_start::REQUEST_TAP, "requesting wait for tap", request_tap, cm);
    add(m, tcpx_cless_start::TAP_ACK, "waiting for ack", tap_ack);
    add(m, tcpx_cless_start::TAP_CONFIRM, "receiving wait for tap confirmation", tap_confirm);
    add(m, tcpx_cless_start::LOGO_WAIT, "waiting for contactless logo to display, so we can overwrite it",
        logo_wait);
    add_sub(m, tcpx_cless_start::INIT, "init emv params", QD_tcpx_flow_emv_init(), nullptr, after_init);
    add_sub(m, tcpx_cless_start::SESSION_CLOSE, "close emv session", QD_tcpx_flow_session_close(), nullptr,
            after_close);
    Q_state_machine_destroy(cm);
    return m;
}

Q_state_machine_t *QD_tcpx_flow_emv_cless_restart(void) {
    Q_state_machine_t *m = machine("emv contacltess restart", tcpx_cless_restart::name, FLAGS);
    // Passes false because the customer is about to tap again, so there is no card removal to wait
    // for.
    add_sub(m, tcpx_cless_restart::CANCEL, "cancel EMV txn", QD_tcpx_flow_emv_cancel(false));
    add_sub(m, tcpx_cless_restart::SEE_PHONE, "displaying see phone message", QD_tcpx_flow_display_message(),
            see_phone_pre);
    add(m, tcpx_cless_restart::SEE_PHONE_WAIT, "displaying see phone message", see_phone_wait);
    add_sub(m, tcpx_cless_restart::TAP_CARD, "displaying see phone message", QD_tcpx_flow_display_message(),
            tap_card_pre);
    add_sub(m, tcpx_cless_restart::RESTART, "restart EMV txn", QD_tcpx_flow_emv_cless_start());
    return m;
}

} // extern "C"
