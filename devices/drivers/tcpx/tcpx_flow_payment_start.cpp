// A card payment up to the card: the hybrid reader's remove-card prompt,
// VEGA listening for a tap, the card wait (swipe, insert and tap requests
// with the customer's prompt, the first card event winning and the other
// requests taken back), then by the interface the card came on the chip's
// EMV start, the tapped card's EMV continue, or the swiped card's tracks.
// The payment begin goes on into the EMV continue by itself.
#include "tcpx/tcpx_int.h"

#include <corlane/text.h>

#include <algorithm>
#include <cstring>

using namespace tcpxf;

namespace {

// The states of the card wait's clean-up.
#define TCPX_CARD_WAIT_CLEANUP_STATES(S)                                                                     \
    S(CANCEL_INPUT, 20)                                                                                      \
    S(CANCEL_INSERT, 21)                                                                                     \
    S(CANCEL_HYBRID, 22)                                                                                     \
    S(CANCEL_TAP, 23)
// The numbers 20 to 23 carry on after the card wait's own 8 to 19, so a state number tells whether
// the wait itself or its clean-up was running.
Q_SM_STATES(tcpx_card_wait_cleanup, TCPX_CARD_WAIT_CLEANUP_STATES)
#undef TCPX_CARD_WAIT_CLEANUP_STATES

// The states of the remove-card-prompt machine.
#define TCPX_REMOVE_PROMPT_STATES(S)                                                                         \
    S(PROMPT_SEND, 1)                                                                                        \
    S(PROMPT_ANSWER, 2)
Q_SM_STATES(tcpx_remove_prompt, TCPX_REMOVE_PROMPT_STATES)
#undef TCPX_REMOVE_PROMPT_STATES

// The states of the begin-EMV-transaction machine.
#define TCPX_PAYMENT_BEGIN_STATES(S)                                                                         \
    S(START, 1)                                                                                              \
    S(CONTINUE, 2)
Q_SM_STATES(tcpx_payment_begin, TCPX_PAYMENT_BEGIN_STATES)
#undef TCPX_PAYMENT_BEGIN_STATES

// The states of the card-wait (and swipe-after-insert) machine.
#define TCPX_CARD_WAIT_STATES(S)                                                                             \
    S(FLUSH, 8)                                                                                              \
    S(ENTRY_TIMER, 9)                                                                                        \
    S(REQUEST_SWIPE, 10)                                                                                     \
    S(REQUEST_INSERT, 11)                                                                                    \
    S(REQUEST_HYBRID, 12)                                                                                    \
    S(SHOW_PROMPT, 13)                                                                                       \
    S(PAYMENT_ACTION, 14)                                                                                    \
    S(TAP_SETTLE, 15)                                                                                        \
    S(CANCEL_INPUT, 16)                                                                                      \
    S(CANCEL_HYBRID, 17)                                                                                     \
    S(CANCEL_INSERT, 18)                                                                                     \
    S(CANCEL_TAP, 19)
Q_SM_STATES(tcpx_card_wait, TCPX_CARD_WAIT_STATES)
#undef TCPX_CARD_WAIT_STATES

// The states of the payment-start machine.
#define TCPX_PAYMENT_START_STATES(S)                                                                         \
    S(REMOVE_PROMPT, 1)                                                                                      \
    S(CLESS_START, 3)                                                                                        \
    S(CARD_WAIT, 4)                                                                                          \
    S(BRANCH, 5)                                                                                             \
    S(CONTACT, 6)                                                                                            \
    S(CLESS_CONTINUE, 7)                                                                                     \
    S(FLUSH, 8)
Q_SM_STATES(tcpx_payment_start, TCPX_PAYMENT_START_STATES)
#undef TCPX_PAYMENT_START_STATES

constexpr uint64_t CARD_WAIT_MS = 150000;
constexpr uint64_t REMOVE_PROMPT_MS = 10000;
// The same function number serves in both directions: card_send puts it in the request and
// card_event finds it again in hdr.code of the event.
constexpr uint8_t CARD_SWIPE = 4;
// SUB_WAIT goes with CARD_SWIPE and CARD_HYBRID, SUB_INSERT with CARD_CHIP, and SUB_REMOVE_PROMPT
// with CARD_HYBRID again, so the subfunction is what separates the hybrid reader's wait from its
// remove-card text.
constexpr uint8_t SUB_WAIT = 3, SUB_INSERT = 7, SUB_REMOVE_PROMPT = 16;

// A bit mask of the interfaces enabled for this payment; several bits may be set at once.
uint64_t ifaces(QD_t *h) {
    return key_uint(h, TCPX_INTERFACES);
}
// The interface the card came on. The card events store a single QD_INTERFACE bit here, which is
// why branch can switch on the value while the cancel conditions mask it.
uint64_t iface_used(QD_t *h) {
    return key_uint(h, TCPX_CARD_IFACE);
}
bool swipe_on(QD_t *h) {
    return (ifaces(h) & QD_INTERFACE_MSR) != 0;
}
bool insert_on(QD_t *h) {
    return (ifaces(h) & QD_INTERFACE_CONTACT) != 0;
}
bool tap_on(QD_t *h) {
    return (ifaces(h) & QD_INTERFACE_CONTACTLESS) != 0;
}

// ---- the acknowledgement wait of the card wait ----

// Q_SM_NEXT once the link acknowledged the last request (async tells
// whether a VEGA message came first), Q_SM_WAIT before, Q_SM_ERROR when the
// wait failed.
int card_wait_ack(QD_t *h, bool *async) {
    // With no acknowledgement outstanding this block is skipped, so a state may call the wait even
    // when nothing was sent before it.
    if (key_bool(h, TCPX_AWAIT_ACK)) {
        int ok = 1;
        bool got = false;
        bool seen = QD_tcpx_get_ack_or_async(h, &ok, &got);
        if (ok == 0) {
            return Q_SM_ERROR;
        }
        if (seen) {
            // Both facts are kept in the device state, not in locals, because the function returns
            // Q_SM_WAIT during the delay below and is entered afresh. By then the acknowledgement
            // is consumed and only TCPX_ASYNC_DURING_ACK still tells that a message came.
            Q_hash_multi_u64_remove(st(h), TCPX_AWAIT_ACK);
            if (got) {
                Q_hash_multi_u64_insert_bool(st(h), TCPX_ASYNC_DURING_ACK, true);
            }
        }
    }
    bool got_async = key_bool(h, TCPX_ASYNC_DURING_ACK);
    if (got_async) {
        // The tap's message waits in the queue: a moment for the link to
        // settle before the next request.
        if (QD_op_delay(h, 20)) {
            return Q_SM_WAIT;
        }
        // Flag and delay are cleared together once the delay has run out, so the next request
        // starts without them. The caller therefore hears of the message through async on this one
        // call and has to act on it at once.
        Q_hash_multi_u64_remove(st(h), TCPX_ASYNC_DURING_ACK);
        QD_op_delay_reset(h);
    }
    if (key_bool(h, TCPX_AWAIT_ACK)) {
        return Q_SM_WAIT;
    }
    if (async != nullptr) {
        *async = got_async;
    }
    return Q_SM_NEXT;
}

// Each request sent here leaves TCPX_AWAIT_ACK set, and the next sending state or payment_action
// has to clear it through card_wait_ack. The remove-card prompt does not go through here, as
// card_reply reads its answer.
void card_send(QD_t *h, uint8_t function, uint8_t subfunction) {
    QD_tcpx_add_card_message(h, function, subfunction, nullptr, 0);
    Q_hash_multi_u64_insert_bool(st(h), TCPX_AWAIT_ACK, true);
}

// ---- the prompt ----

std::string prompt_text(QD_t *h) {
    // The text is a heading of transaction type and amount, then one or two FS separators, then
    // the instruction for the customer. A missing type or a zero amount just leaves its part out.
    QD_lang_t lang = QD_tcpx_get_current_language(h);
    std::string t;
    if (uint64_t type = key_uint(h, TCPX_TRANTYPE); type != QD_TRANTYPE_NONE) {
        const char *name = QD_trantype_to_str(lang, static_cast<int>(type));
        t += std::string(name != nullptr ? name : "") + " ";
    }
    // An amount whose text comes to 14 characters or more is left off the prompt; the payment
    // itself goes on.
    if (uint64_t amount = key_uint(h, TCPX_AMOUNT); amount != 0) {
        char *money = Q_str_cents_to_money(static_cast<int64_t>(amount));
        // The money field holds 14 characters.
        if (money != nullptr && std::strlen(money) < 14) {
            t += "$" + std::string(money);
        }
        Q_free(money);
    }
    // A heading of up to 16 characters gets two separators, a longer one gets one. A four-letter
    // type with a five-character amount makes 4 + 1 + 1 + 5 = 11, so two follow; an empty heading
    // gets two as well.
    if (t.size() <= 16) {
        t += FS;
    }
    t += FS;
    uint64_t i = ifaces(h);
    // A hybrid reader takes swipe and insert in one slot, so swipe counts as insert when the text
    // is chosen. Swipe only, insert only and both then lead to the same prompt.
    if (QD_tcpx_is_hybrid(h) && (i & QD_INTERFACE_MSR) != 0) {
        i = (i & ~uint64_t{QD_INTERFACE_MSR}) | QD_INTERFACE_CONTACT;
    }
    // This text stands for every mask outside 1 to 6, so it also serves when nothing in the switch
    // matches.
    int id = 109;
    switch (i) {
    case 1:
        id = 114;
        break;
    case 2:
        id = 113;
        break;
    case 3:
        id = 111;
        break;
    case 4:
        id = 115;
        break;
    case 5:
        id = 112;
        break;
    case 6:
        id = 110;
        break;
    default:
        break;
    }
    const char *prompt = QD_msg_to_string_dev(h, id);
    return t + (prompt != nullptr ? prompt : "");
}

// ---- the card data ----

struct StatusText {
    // A row of the status tables of swipe_tracks and insert_status. The status is an int, so
    // character codes and raw byte values can stand in the same table and compare with a uint8_t
    // without sign trouble.
    int status;
    QD_result_t code;
    const char *text;
};

} // namespace

namespace tcpx {

// Turns a swipe answer into the "trackdata" result. The data is laid out as track 2 length, track
// 2, track 1 status, track 1 length, track 1. With the bytes 03 a b c 00 02 d e, n2 is 3, at
// becomes 4, the track 1 status is 0 and n1 is 2, which uses up the 8 bytes exactly. A nonzero
// status fails before the data is looked at.
bool swipe_tracks(QD_t *h, uint8_t status, const std::string &data) {
    if (status != 0) {
        static const StatusText rows[] = {{1, QD_RESULT_BADREAD, "parity error"},
                                          {2, QD_RESULT_BADREAD, "LRC error"},
                                          {3, QD_RESULT_BADREAD, "unknown first character"},
                                          {4, QD_RESULT_BADREAD, "end of track not found"},
                                          {0xFA, QD_RESULT_BADREAD, "no MSR reader on device"}};
        for (const StatusText &r : rows) {
            if (r.status == status) {
                QD_tcpx_log_error(h, r.code, "swipe failed: %s", r.text);
                return false;
            }
        }
        QD_tcpx_log_error(h, QD_RESULT_BADREAD, "swipe failed with unrecognized status code (0x%02X)",
                          status);
        return false;
    }
    if (data.size() <= 3) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "payment start failed: invalid swipe response");
        return false;
    }
    // The cast to uint8_t matters where char is signed: a length byte of 0x80 or more would
    // otherwise become negative and then a huge size_t.
    size_t n2 = static_cast<uint8_t>(data[0]);
    if (data.size() < 1 + n2) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                          "payment start failed: track2 data truncated in swipe response");
        return false;
    }
    std::string t2 = data.substr(1, n2), t1;
    size_t at = 1 + n2;
    // Starting at 1 marks track 1 as not read. When fewer than two bytes follow track 2 there is
    // no track 1 header, and the swipe goes on with track 2 alone instead of failing.
    uint8_t t1_status = 1;
    if (data.size() - at >= 2) {
        t1_status = static_cast<uint8_t>(data[at]);
        size_t n1 = static_cast<uint8_t>(data[at + 1]);
        // The subtraction cannot wrap, because the enclosing condition already made sure that two
        // bytes are left after at.
        if (data.size() - at - 2 < n1) {
            QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                              "payment start failed: track1 data truncated in swipe response");
            return false;
        }
        t1 = data.substr(at + 2, n1);
    }
    std::string track;
    // The device sends the characters as offsets without sentinels, so both are put back here.
    // Track 1 adds 0x20: 0x21 becomes 'A' (0x41) and 0x3E becomes '^' (0x5E).
    if (!t1.empty() && t1_status == 0) {
        track += "%";
        for (char c : t1) {
            track += static_cast<char>(c + 0x20);
        }
        track += "?";
    }
    // Track 2 adds 0x30 instead, so 0x05 becomes '5' and 0x0D becomes '=' (0x3D), the separator
    // that service_code_digit searches for.
    if (!t2.empty()) {
        track += ";";
        for (char c : t2) {
            track += static_cast<char>(c + 0x30);
        }
        track += "?";
    }
    result_set(h, "trackdata", track);
    std::fill(t1.begin(), t1.end(), '\0');
    std::fill(t2.begin(), t2.end(), '\0');
    return true;
}

} // namespace tcpx

namespace {

// The service code's first digit in track data ('\0' when not found).
char service_code_digit(const std::string &track) {
    // In track 2 the '=' is followed by four expiry digits and the three-digit service code. In
    // "=2512201" the digit at eq + 5 is the '2' of 201, and the 8 characters asked for are the
    // separator, the expiry and the whole service code.
    size_t eq = track.find('=');
    if (eq != std::string::npos && track.size() - eq >= 8) {
        return track[eq + 5];
    }
    // Track 1 has the same order of fields after its second '^', the one that ends the name, so
    // the same offsets apply. It is used only when track 2 gave no answer.
    size_t c1 = track.find('^');
    size_t c2 = c1 == std::string::npos ? c1 : track.find('^', c1 + 1);
    if (c2 != std::string::npos && track.size() - c2 >= 8) {
        return track[c2 + 5];
    }
    return '\0';
}

// After a good swipe on a hybrid reader: why the chip was not used.
void fallback_marker(QD_t *h) {
    if (!QD_tcpx_is_hybrid(h)) {
        return;
    }
    // A chip without a matching application is the more exact reason, so it wins over the service
    // code and is reported whatever the card's track says.
    if (key_bool(h, TCPX_NO_AID_MATCH)) {
        result_set(h, "emv_fallback", "noaidmatch");
        return;
    }
    // A first service code digit of 2 or 6 marks a card that carries a chip. With insert enabled,
    // swiping such a card counts as a chip malfunction; with insert off, the customer had no chip
    // entry to use and nothing is marked.
    if (insert_on(h)) {
        char d = service_code_digit(result_get(h, "trackdata"));
        if (d == '2' || d == '6') {
            result_set(h, "emv_fallback", "chipmalfunction");
        }
    }
}

// The interface is stored before the tracks are decoded, so it is known even when the read fails.
// Removing "icc" and "rfid" keeps the result to one kind of card entry; inserted and the tap
// branch of payment_action do the same for theirs.
bool swiped(QD_t *h, const char *how, uint8_t status, const std::string &data) {
    Q_hash_multi_u64_insert_uint(st(h), TCPX_CARD_IFACE, QD_INTERFACE_MSR);
    QD_dev_log(h, QD_LOG_INFO, "Magswipe (%s) received!", how);
    result_remove(h, "icc");
    result_remove(h, "rfid");
    if (!tcpx::swipe_tracks(h, status, data)) {
        return false;
    }
    fallback_marker(h);
    return true;
}

// Runs before the chip's status is judged, so a card that then fails in insert_status is still
// recorded as a contact card.
void inserted(QD_t *h, const char *how) {
    Q_hash_multi_u64_insert_uint(st(h), TCPX_CARD_IFACE, QD_INTERFACE_CONTACT);
    QD_dev_log(h, QD_LOG_INFO, "Insert (%s) received!", how);
    QD_icc_set(h, "yes", true);
    result_remove(h, "rfid");
}

// Apart from 0x04 the codes compared here are characters: '4' is 0x34 and a different error from
// the raw byte 0x04. A code in neither the good list nor the table is reported as a general chip
// failure.
bool insert_status(QD_t *h, uint8_t status) {
    if (status == '0' || status == '5' || status == '7') {
        return true;
    }
    static const StatusText rows[] = {{0x04, QD_RESULT_CHIPINACCESSIBLE, "couldn't access chip"},
                                      {'1', QD_RESULT_CARDREMOVED, "smart card removed"},
                                      {'2', QD_RESULT_FAILURE_ICC, "write or comparison error"},
                                      {'3', QD_RESULT_FAILURE_ICC, "electrical problem"},
                                      {'4', QD_RESULT_FAILURE_ICC, "communications error"},
                                      {'6', QD_RESULT_FAILURE_ICC, "unknown character format"},
                                      {'8', QD_RESULT_FAILURE_ICC, "mute chip (no communication from card)"},
                                      {'G', QD_RESULT_FAILURE_ICC, "problem during power on"},
                                      {'H', QD_RESULT_FAILURE_ICC, "physical problem with ICC interface"}};
    for (const StatusText &r : rows) {
        if (r.status == status) {
            QD_tcpx_log_error(h, r.code, "card insert failed: %s", r.text);
            return false;
        }
    }
    QD_tcpx_log_error(h, QD_RESULT_FAILURE_ICC, "card insert failed with unknown error code (0x%02X)",
                      status);
    return false;
}

// One card-reader event: false with the error recorded.
bool card_event(QD_t *h, const QD_tcpx_msg_hdr_t &hdr, const std::string &data) {
    switch (hdr.code) {
    case CARD_SWIPE:
        return swiped(h, "04", hdr.status, data);
    case CARD_HYBRID:
        // A hybrid event reports an insert through the header status. Anything else is handled as
        // a swipe whose own status is the first data byte, with the track layout behind it: for 00
        // 03 a b c the status is 0 and swipe_tracks gets 03 a b c.
        if (hdr.status == 0x01 && insert_on(h)) {
            inserted(h, "05");
            return true;
        }
        // Empty data is given status 0xFF, which no row of the swipe table has, so it ends as an
        // unrecognized status rather than as an out-of-range read.
        return swiped(h, "05", data.empty() ? 0xFF : static_cast<uint8_t>(data[0]),
                      data.empty() ? "" : data.substr(1));
    case CARD_CHIP: {
        inserted(h, "07");
        uint8_t status = hdr.status;
        // A header status of 0 only says that the event arrived, and the chip's status is then the
        // second data byte. Any other header status is judged as it is. Data too short for that
        // byte becomes 0xFF and so fails.
        if (status == 0x00) {
            status = data.size() >= 2 ? static_cast<uint8_t>(data[1]) : 0xFF;
        }
        return insert_status(h, status);
    }
    default:
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                          "receive payment action failed: invalid card response message type");
        return false;
    }
}

// ---- the card wait's states ----

int entry_timer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    int64_t ms = static_cast<int64_t>(CARD_WAIT_MS);
    int64_t given = 0;
    // A stored time of 0 or more replaces the 150 seconds of CARD_WAIT_MS, and a negative one is
    // ignored. Zero starts no entry timer at all.
    if (Q_hash_multi_u64_get_int(st(h), TCPX_CARD_WAIT_MS, &given) && given >= 0) {
        ms = given;
    }
    if (ms != 0) {
        start_timer(h, static_cast<uint64_t>(ms));
    }
    return Q_SM_NEXT;
}

int request_swipe(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // On a hybrid reader a plain swipe request is sent only when insert is off, since the hybrid
    // request covers both. This is the first request of the wait, so it goes out without waiting
    // for an acknowledgement.
    bool wanted = QD_tcpx_is_hybrid(h) ? swipe_on(h) && !insert_on(h) : swipe_on(h);
    if (wanted) {
        card_send(h, CARD_SWIPE, SUB_WAIT);
    }
    return Q_SM_NEXT;
}

// A request sent once the last one was acknowledged; a tap seen meanwhile
// goes straight to the payment action.
int request_after_ack(QD_t *h, uint64_t *next, bool wanted, uint8_t function, uint8_t subfunction) {
    // An unwanted request returns without touching the acknowledgement, which stays due for a
    // later state. With swipe alone enabled, both insert states pass through here and show_prompt
    // waits for the swipe request's acknowledgement.
    if (!wanted) {
        return Q_SM_NEXT;
    }
    bool async = false;
    int r = card_wait_ack(h, &async);
    if (r != Q_SM_NEXT) {
        return r;
    }
    // The request goes out even when a tap was seen, and payment_action then waits for its
    // acknowledgement too. That fits the cancel states, which go by the enabled interfaces and not
    // by what was sent.
    card_send(h, function, subfunction);
    if (async) {
        *next = tcpx_card_wait::PAYMENT_ACTION;
    }
    return Q_SM_NEXT;
}

// This condition and the one in request_hybrid exclude each other, so a reader gets either the
// chip request or the hybrid one.
int request_insert(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    return request_after_ack(h, next, insert_on(h) && !QD_tcpx_is_hybrid(h), CARD_CHIP, SUB_INSERT);
}

int request_hybrid(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    return request_after_ack(h, next, insert_on(h) && QD_tcpx_is_hybrid(h), CARD_HYBRID, SUB_WAIT);
}

// Waits for the first event after the requests and turns it into a recorded interface plus success
// or failure. It is entered again on every Q_SM_WAIT. The parser p is destroyed in each branch
// except the tap's, where it is handed on to the queue.
int payment_action(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    int r = card_wait_ack(h, nullptr);
    if (r != Q_SM_NEXT) {
        return r;
    }
    Q_hash_multi_u64_remove(st(h), TCPX_AWAIT_ACK);
    QD_tcpx_msg_hdr_t hdr{};
    int ok = 1;
    Q_parser_t *p = QD_tcpx_get_any_message(h, &hdr, &ok, "receive payment action", false, nullptr);
    if (ok == 0) {
        return Q_SM_ERROR;
    }
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    bool good = true;
    if (hdr.kind == TCPX_KIND_GENERIC) {
        std::string rest(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
        Q_parser_destroy(p);
        // "58" is the id show_prompt sends with, so a basic message here has to be the answer to
        // the prompt: a key press, or a status saying the display failed.
        if (std::string(hdr.id) != "58") {
            QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                              "receive payment action failed: invalid basic response message type");
            good = false;
        } else if (hdr.status != '0' || rest.empty()) {
            QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "prompt display failed");
            good = false;
        } else if (rest[0] == 'D' || rest[0] == 'E') {
            QD_tcpx_log_error(h, QD_RESULT_CANCEL, "Canceled");
            good = false;
        } else {
            // Any other key: the prompt again, the entry timer running on.
            *next = tcpx_card_wait::SHOW_PROMPT;
            // Returning here skips stop_timer below. Going back to SHOW_PROMPT, not to the request
            // states, leaves the swipe and insert requests standing without sending them twice.
            return Q_SM_NEXT;
        }
    } else if (hdr.kind == TCPX_KIND_CARD) {
        std::string data(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
        Q_parser_destroy(p);
        good = card_event(h, hdr, data);
        std::fill(data.begin(), data.end(), '\0');
    } else if (hdr.kind == TCPX_KIND_VEGA_ASYNC) {
        // Only the interface is settled here. The message must stay readable, so it goes back to
        // the queue, and the payment fails if that does not work.
        Q_hash_multi_u64_insert_uint(st(h), TCPX_CARD_IFACE, QD_INTERFACE_CONTACTLESS);
        QD_dev_log(h, QD_LOG_INFO, "Tap received!");
        result_remove(h, "icc");
        result_set(h, "rfid", "yes");
        // The EMV continue reads it.
        good = QD_tcpx_return_to_async_queue(h, &hdr, p);
    } else {
        Q_parser_destroy(p);
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                          "receive payment action failed: invalid response message type");
        good = false;
    }
    // The wait is decided here, for better or worse, so the entry timer must not fire during the
    // cancels that follow.
    stop_timer(h);
    return good ? Q_SM_NEXT : Q_SM_ERROR;
}

int tap_settle(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // A swipe or an insert has no such delay and goes straight on to the cancel states.
    if ((iface_used(h) & QD_INTERFACE_CONTACTLESS) == 0) {
        return Q_SM_NEXT;
    }
    if (QD_op_delay(h, 20)) {
        return Q_SM_WAIT;
    }
    return wait_flush(h);
}

// Used as the last state of a machine: a completed flush becomes Q_SM_DONE, while waiting and
// errors pass through unchanged.
int flush_writes(void *d, uint64_t *) {
    int r = wait_flush(dev(d));
    return r == Q_SM_NEXT ? Q_SM_DONE : r;
}

// Which of the requests that did not fire are taken back.
bool insert_cancel_wanted(QD_t *h) {
    return insert_on(h) && !QD_tcpx_is_hybrid(h);
}
bool hybrid_cancel_wanted(QD_t *h) {
    return insert_on(h) && QD_tcpx_is_hybrid(h);
}
// The same condition as pre_cless, which decides whether listening for a tap is started. The two
// have to stay alike, or a started tap would not be taken back.
bool tap_cancel_wanted(QD_t *h) {
    return tap_on(h) && QD_tcpx_has_cless(h);
}

// After a successful wait, a request is cancelled only if it was enabled and its card did not
// come. When a tap wins on a non-hybrid reader with everything enabled, the insert is cancelled
// while the hybrid and tap cancels are skipped.
bool pre_cancel_insert(void *d, int *, uint64_t *) {
    QD_t *h = dev(d);
    return (iface_used(h) & QD_INTERFACE_CONTACT) == 0 && insert_cancel_wanted(h);
}
bool pre_cancel_hybrid(void *d, int *, uint64_t *) {
    QD_t *h = dev(d);
    // One hybrid request stands for both swipe and insert, so either of them has used it up.
    return (iface_used(h) & (QD_INTERFACE_MSR | QD_INTERFACE_CONTACT)) == 0 && hybrid_cancel_wanted(h);
}
bool pre_cancel_tap(void *d, int *, uint64_t *) {
    QD_t *h = dev(d);
    return (iface_used(h) & QD_INTERFACE_CONTACTLESS) == 0 && tap_cancel_wanted(h);
}
// The clean-up conditions leave out iface_used, unlike the pre_cancel ones: after a failure each
// enabled request is taken back, even the one whose card came.
bool cleanup_insert(void *d, int *, uint64_t *) {
    return insert_cancel_wanted(dev(d));
}
bool cleanup_hybrid(void *d, int *, uint64_t *) {
    return hybrid_cancel_wanted(dev(d));
}
bool cleanup_tap(void *d, int *, uint64_t *) {
    return tap_cancel_wanted(dev(d));
}

// The clean-up of the card wait: the prompt and every enabled request
// taken back.
Q_state_machine_t *card_wait_cleanup() {
    // The callers attach this machine with add() and then destroy their own handle. The
    // sub-machines built here are passed straight on and not destroyed.
    Q_state_machine_t *cm = machine("cleanup", tcpx_card_wait_cleanup::name, FLAGS);
    add_cleanup_sub(cm, tcpx_card_wait_cleanup::CANCEL_INPUT, "cancel prompt/swipe",
                    QD_tcpx_flow_cancel_input());
    add_cleanup_sub(cm, tcpx_card_wait_cleanup::CANCEL_INSERT, "cancel insert", QD_tcpx_flow_cancel_insert(),
                    cleanup_insert);
    add_cleanup_sub(cm, tcpx_card_wait_cleanup::CANCEL_HYBRID, "cancel hybrid swipe/insert",
                    QD_tcpx_flow_cancel_swipe_insert(), cleanup_hybrid);
    add_cleanup_sub(cm, tcpx_card_wait_cleanup::CANCEL_TAP, "cancel tap", QD_tcpx_flow_emv_cancel(false),
                    cleanup_tap);
    return cm;
}

// ---- payment start ----

int remove_prompt_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    const char *text = QD_msg_to_string_dev(h, TEXT_REMOVE_CARD);
    std::string layout = tcpx::display_layout(text != nullptr ? text : "", 4);
    QD_tcpx_add_card_message(h, CARD_HYBRID, SUB_REMOVE_PROMPT, layout.data(), layout.size());
    // A terminal that never answers must not hold the payment.
    start_timer(h, REMOVE_PROMPT_MS);
    return Q_SM_NEXT;
}

int remove_prompt_answer(void *d, uint64_t *) {
    return card_reply(dev(d), CARD_HYBRID, "set remove card message for hybrid swipe/insert",
                      "set remove card message for hybrid swipe/insert failed");
}

bool pre_cless(void *d, int *, uint64_t *) {
    QD_t *h = dev(d);
    return tap_on(h) && QD_tcpx_has_cless(h);
}

int branch(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    switch (iface_used(h)) {
    case QD_INTERFACE_CONTACT:
        QD_dev_log(h, QD_LOG_INFO, "Starting EMV contact transaction");
        *next = tcpx_payment_start::CONTACT;
        break;
    // A tapped card's message is already in the queue, so the payment is marked as being in EMV
    // and goes directly to the continue step.
    case QD_INTERFACE_CONTACTLESS:
        Q_hash_multi_u64_insert_bool(st(h), TCPX_IN_EMV, true);
        *next = tcpx_payment_start::CLESS_CONTINUE;
        break;
    // A swipe ends here: its tracks are already in the result, so only the outgoing writes remain.
    default:
        *next = tcpx_payment_start::FLUSH;
        break;
    }
    return Q_SM_NEXT;
}

// Hands the sub-machine's status on unchanged, Q_SM_DONE included. It is attached to the two EMV
// states, after which the payment start has nothing left to do, and not to states such as
// CARD_WAIT that lead on to another one.
int post_finish(void *, int status, uint64_t *) {
    return status == Q_SM_DONE ? Q_SM_DONE : status;
}

bool pre_continue(void *d, int *status, uint64_t *) {
    QD_t *h = dev(d);
    std::string v = result_get(h, "needcontinue");
    // Without a true "needcontinue" the whole begin is finished after the start, and setting the
    // status to Q_SM_DONE reports that as success. The key is removed before continuing, so one
    // found afterwards comes from the continue step itself.
    if (!Q_str_istrue(v.c_str())) {
        *status = Q_SM_DONE;
        return false;
    }
    result_remove(h, "needcontinue");
    return true;
}

int show_prompt(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    bool async = false;
    // The prompt follows the requests, so the customer is asked for a card only after the last
    // request was acknowledged. The prompt then needs an acknowledgement of its own, which
    // payment_action waits for.
    int r = card_wait_ack(h, &async);
    if (r != Q_SM_NEXT) {
        return r;
    }
    QD_tcpx_add_message_str(h, "58", ("A040" + tcpx::display_layout(prompt_text(h), 4)).c_str());
    Q_hash_multi_u64_insert_bool(st(h), TCPX_AWAIT_ACK, true);
    if (async) {
        *next = tcpx_card_wait::PAYMENT_ACTION;
    }
    return Q_SM_NEXT;
}

bool pre_remove_prompt(void *d, int *, uint64_t *next) {
    QD_t *h = dev(d);
    // The prompt matters only where a card can sit in the hybrid slot. Other readers, and payments
    // by tap alone, go on directly to CLESS_START.
    if (!QD_tcpx_is_hybrid(h) || (ifaces(h) & (QD_INTERFACE_MSR | QD_INTERFACE_CONTACT)) == 0) {
        *next = tcpx_payment_start::CLESS_START;
        return false;
    }
    return true;
}

// The hybrid reader's remove-card prompt, with the card wait's clean-up
// when it fails or times out.
Q_state_machine_t *remove_prompt() {
    Q_state_machine_t *cm = card_wait_cleanup();
    Q_state_machine_t *m = machine("set remove card prompt", tcpx_remove_prompt::name, FLAGS);
    add(m, tcpx_remove_prompt::PROMPT_SEND, "set remove card prompt", remove_prompt_send, cm);
    add(m, tcpx_remove_prompt::PROMPT_ANSWER, "receive remove card prompt ack", remove_prompt_answer);
    Q_state_machine_destroy(cm);
    return m;
}

} // namespace

extern "C" {

// The card wait: states 9 to 19, its clean-up armed once the swipe request
// state ran.
Q_state_machine_t *QD_tcpx_flow_card_wait(void) {
    Q_state_machine_t *cm = card_wait_cleanup();
    Q_state_machine_t *m = machine("wait for card present", tcpx_card_wait::name, FLAGS);
    add(m, tcpx_card_wait::ENTRY_TIMER, "starting entry timer", entry_timer);
    // The clean-up hangs on this state because it is the first that can send a request; before it
    // only the timer was started.
    add(m, tcpx_card_wait::REQUEST_SWIPE, "requesting wait for mag swipe", request_swipe, cm);
    add(m, tcpx_card_wait::REQUEST_INSERT, "requesting wait for insert", request_insert);
    add(m, tcpx_card_wait::REQUEST_HYBRID, "requesting wait for hybrid swipe/insert", request_hybrid);
    add(m, tcpx_card_wait::SHOW_PROMPT, "displaying prompt", show_prompt);
    add(m, tcpx_card_wait::PAYMENT_ACTION, "receiving payment action", payment_action);
    add(m, tcpx_card_wait::TAP_SETTLE, "async receive delay", tap_settle);
    // This cancel has no condition, as the prompt may be showing whichever card came. The three
    // below are skipped when their request was used up or not enabled.
    add_sub(m, tcpx_card_wait::CANCEL_INPUT, "cancel prompt/swipe", QD_tcpx_flow_cancel_input());
    add_sub(m, tcpx_card_wait::CANCEL_INSERT, "cancel insert", QD_tcpx_flow_cancel_insert(),
            pre_cancel_insert);
    add_sub(m, tcpx_card_wait::CANCEL_HYBRID, "cancel hybrid swipe/insert",
            QD_tcpx_flow_cancel_swipe_insert(), pre_cancel_hybrid);
    add_sub(m, tcpx_card_wait::CANCEL_TAP, "cancel tap", QD_tcpx_flow_emv_cancel(false), pre_cancel_tap);
    Q_state_machine_destroy(cm);
    return m;
}

// A shorter wait that asks for a swipe alone, so its clean-up holds only the input cancel. It
// reuses the state functions of the full wait: payment_action takes the swipe request's
// acknowledgement, and the flush at the end sends out what is still queued.
Q_state_machine_t *QD_tcpx_flow_payment_start_swipe_inserted(void) {
    Q_state_machine_t *cm = machine("cleanup", tcpx_card_wait_cleanup::name, FLAGS);
    add_cleanup_sub(cm, tcpx_card_wait_cleanup::CANCEL_INPUT, "cancel prompt/swipe",
                    QD_tcpx_flow_cancel_input());
    Q_state_machine_t *m = machine("wait for card present", tcpx_card_wait::name, FLAGS);
    add(m, tcpx_card_wait::ENTRY_TIMER, "starting entry timer", entry_timer);
    add(m, tcpx_card_wait::REQUEST_SWIPE, "requesting wait for mag swipe (remove card)", request_swipe, cm);
    add(m, tcpx_card_wait::PAYMENT_ACTION, "receiving payment action", payment_action);
    add(m, tcpx_card_wait::FLUSH, "flush any remaining writes", flush_writes);
    Q_state_machine_destroy(cm);
    return m;
}

// Listening for a tap starts before the card wait, so a tap can arrive while the other requests
// are still being acknowledged; card_wait_ack deals with that. After the wait, branch picks one of
// the last three states. A swipe runs through CARD_WAIT, BRANCH and FLUSH.
Q_state_machine_t *QD_tcpx_flow_payment_start(void) {
    Q_state_machine_t *m = machine("payment start", tcpx_payment_start::name, FLAGS);
    add_sub(m, tcpx_payment_start::REMOVE_PROMPT, "set remove card prompt", remove_prompt(),
            pre_remove_prompt);
    add_sub(m, tcpx_payment_start::CLESS_START, "start waiting for tap", QD_tcpx_flow_emv_cless_start(),
            pre_cless);
    add_sub(m, tcpx_payment_start::CARD_WAIT, "wait for card presentation", QD_tcpx_flow_card_wait());
    add(m, tcpx_payment_start::BRANCH, "branch by action", branch);
    add_sub(m, tcpx_payment_start::CONTACT, "start contact EMV", QD_tcpx_flow_emv_contact_start(), nullptr,
            post_finish);
    add_sub(m, tcpx_payment_start::CLESS_CONTINUE, "continue contactless EMV", QD_tcpx_flow_emv_continue(),
            nullptr, post_finish);
    add(m, tcpx_payment_start::FLUSH, "flush any remaining writes", flush_writes);
    return m;
}

Q_state_machine_t *QD_tcpx_flow_payment_begin(void) {
    Q_state_machine_t *m = machine("begin emv transaction", tcpx_payment_begin::name, FLAGS);
    add_sub(m, tcpx_payment_begin::START, "starting payment", QD_tcpx_flow_payment_start());
    // pre_continue decides after the start whether this state runs, so a payment that needs no
    // continue ends with the start's result.
    add_sub(m, tcpx_payment_begin::CONTINUE, "continuing payment", QD_tcpx_flow_emv_continue(), pre_continue);
    return m;
}

} // extern "C"
