// The XPI driver's prompts and small device flows: display string,
// confirm, input request, select list, select amount, signature, reboot,
// remove card, set date/time and clear screen, with the slots that start
// them.  Input request, display string and clear screen also serve the
// card flows.
#include "xpi/xpi_sm.h"

#include "messaging.h"
#include "qd_drivers.h"

#include <corlane/codec.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

// The states of the select-list machine.
#define XPI_SELECT_LIST_STATES(S)                                                                            \
    S(SEND, 1)                                                                                               \
    S(REPLY, 2)
// The list expands into the names used further down: the builders pass the states and the name
// function of this scope to add and machine, and list_reply jumps by them.
Q_SM_STATES(xpi_select_list, XPI_SELECT_LIST_STATES)
#undef XPI_SELECT_LIST_STATES

// The states of the select-amount machine.
#define XPI_SELECT_AMOUNT_STATES(S)                                                                          \
    S(SETUP, 1)                                                                                              \
    S(SELECTION, 2)                                                                                          \
    S(OTHER_AMOUNT, 3)
Q_SM_STATES(xpi_select_amount, XPI_SELECT_AMOUNT_STATES)
#undef XPI_SELECT_AMOUNT_STATES

// The states of the signature machine.
#define XPI_SIGNATURE_STATES(S)                                                                              \
    S(SETUP, 1)                                                                                              \
    S(REQUEST, 2)                                                                                            \
    S(REPLY, 3)                                                                                              \
    S(FINISH, 4)
Q_SM_STATES(xpi_signature, XPI_SIGNATURE_STATES)
#undef XPI_SIGNATURE_STATES

// The states of a command the terminal only acknowledges (display string, clear screen).
#define XPI_COMMAND_STATES(S)                                                                                \
    S(SEND, 1)                                                                                               \
    S(ACK, 2)
Q_SM_STATES(xpi_command, XPI_COMMAND_STATES)
#undef XPI_COMMAND_STATES

// The states of a request and its answer (remove card, set date/time).
#define XPI_REQUEST_STATES(S)                                                                                \
    S(SEND, 1)                                                                                               \
    S(REPLY, 2)
Q_SM_STATES(xpi_request, XPI_REQUEST_STATES)
#undef XPI_REQUEST_STATES

// The states of the confirm machine.
#define XPI_CONFIRM_STATES(S)                                                                                \
    S(SEND, 2)                                                                                               \
    S(REPLY, 3)
Q_SM_STATES(xpi_confirm, XPI_CONFIRM_STATES)
#undef XPI_CONFIRM_STATES

// The states of the input machine.
#define XPI_INPUT_STATES(S)                                                                                  \
    S(DISPLAY, 1)                                                                                            \
    S(SEND, 2)                                                                                               \
    S(REPLY, 3)
Q_SM_STATES(xpi_input, XPI_INPUT_STATES)
#undef XPI_INPUT_STATES

// The states of the reboot machine.
#define XPI_REBOOT_STATES(S)                                                                                 \
    S(DISPLAY, 1)                                                                                            \
    S(DELAY, 2)                                                                                              \
    S(SEND, 3)                                                                                               \
    S(ACK, 4)
Q_SM_STATES(xpi_reboot, XPI_REBOOT_STATES)
#undef XPI_REBOOT_STATES

using namespace xpi;

using Items = std::vector<std::pair<std::string, std::string>>;
using Amounts = std::vector<uint64_t>;

// Stored next to the pointer under XPI_LIST_ITEMS, so the state map can free the vector itself.
// The cast must name the very type that was allocated with new.
void destroy_items(void *p) {
    delete static_cast<Items *>(p);
}
void destroy_amounts(void *p) {
    delete static_cast<Amounts *>(p);
}
// Lets the state map own the signature buffer; a Q_buf_t has to go through Q_buf_destroy rather
// than delete.
void destroy_buf(void *p) {
    Q_buf_destroy(static_cast<Q_buf_t *>(p));
}

// Null when the operation stored no list. The pointer is borrowed: the driver state keeps
// ownership, so callers must neither free it nor hold it past a clearing of the state.
Items *items_of(QD_t *h) {
    return static_cast<Items *>(Q_hash_multi_u64_get_ptr_direct(st(h), XPI_LIST_ITEMS));
}

// Lays text out for a display of the given lines and width by way of a scratch buffer. The bytes
// are copied into the string before the buffer is destroyed, since Q_buf_data points into it.
std::string display_lines(const std::string &text, size_t lines, size_t width) {
    Q_buf_t *b = Q_buf_create(64);
    QD_dev_xpi_append_display_message(b, text.c_str(), lines, width, false);
    std::string out(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b));
    Q_buf_destroy(b);
    return out;
}

// What the prompts' reply codes end an operation with.
const QD_xpi_code_row_t CONFIRM_ROWS[] = {
    {0, QD_RESULT_SUCCESS, nullptr}, // yes
    {2, QD_RESULT_SUCCESS, nullptr}, // no
    {1, QD_RESULT_CORRECTION, "Correction"},
    {4, QD_RESULT_TIMEOUT, "Timeout"},
    {XPI_ANY_CODE, QD_RESULT_DEVICE_ERROR, "Unsupported selection %lld"},
};
// A row with no message is the successful one. The XPI_ANY_CODE row catches whatever the rows
// above it do not name, and its text takes the code as a long long.
const QD_xpi_code_row_t INPUT_ROWS[] = {
    {0, QD_RESULT_SUCCESS, nullptr},
    {1, QD_RESULT_DEVICE_ERROR, "Failed"},
    {2, QD_RESULT_TIMEOUT, "Timeout"},
    {3, QD_RESULT_CANCEL, "Canceled"},
    {XPI_ANY_CODE, QD_RESULT_DEVICE_ERROR, "Unknown response code (%lld)"},
};
// The failures of a list; 0 (show it again) and 10 to 13 (a label) are
// read before.
const QD_xpi_code_row_t LIST_ROWS[] = {
    {1, QD_RESULT_DEVICE_ERROR, "Could not determine selection"},
    {2, QD_RESULT_TIMEOUT, "Timeout"},
    {3, QD_RESULT_CANCEL, "Canceled"},
    {4, QD_RESULT_CORRECTION, "corection selected"},
    {-1, QD_RESULT_DEVICE_ERROR, "Missing response code"},
    {XPI_ANY_CODE, QD_RESULT_DEVICE_ERROR, "Unknown return code"},
};
// Both 0 and 4 count as success so that sig_reply can append the data in one branch; it then looks
// at the code itself to tell the last part from an earlier one.
const QD_xpi_code_row_t SIGNATURE_ROWS[] = {
    {0, QD_RESULT_SUCCESS, nullptr}, // the last part
    {4, QD_RESULT_SUCCESS, nullptr}, // a part, more to come
    {1, QD_RESULT_DEVICE_ERROR, "Device does not support signature capture"},
    {2, QD_RESULT_TIMEOUT, "Timeout"},
    {3, QD_RESULT_CANCEL, "Cancel"},
    {XPI_ANY_CODE, QD_RESULT_DEVICE_ERROR, "Unknown response code (%lld)"},
};
// An unknown code sets the clock all the same (logged).
const QD_xpi_code_row_t DATETIME_ROWS[] = {
    {0, QD_RESULT_SUCCESS, nullptr},
    {1, QD_RESULT_DEVICE_ERROR, "Error in command"},
    {2, QD_RESULT_DEVICE_ERROR, "Invalid Date"},
    {3, QD_RESULT_DEVICE_ERROR, "Invalid Time"},
    {XPI_ANY_CODE, QD_RESULT_SUCCESS, nullptr},
};

// ---- display string ----

int display_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string data = display_lines(get_str(h, XPI_TEXT), 4, 16) + "99999";
    // The text is used up here, so each further display in the same operation must store its own
    // first, as reboot_text and other_prompt do.
    Q_hash_multi_u64_remove(st(h), XPI_TEXT);
    send(h, "S14", data, 150000);
    return Q_SM_NEXT;
}

// ---- confirm ----

int confirm_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // The customer has 600000 ms, ten minutes, to answer, against the 150000 ms of the other
    // prompts. The text stays in the state, unlike in display_send.
    send(h, "S11", display_lines(get_str(h, XPI_TEXT), 4, 16), 600000);
    return Q_SM_NEXT;
}

// Accepts whichever response comes and reads it as three status characters and a two-digit
// selection: "00002" passes the status, gives 2 and ends with confirmed set to "no".
int confirm_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Q_parser_t *p = QD_dev_xpi_get_response_any(h);
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    stop_timer(h);
    std::string rest = rest_of(p);
    Q_parser_destroy(p);
    // A reply shorter than three characters also compares unequal, so an empty or cut answer ends
    // here as an error.
    if (rest.compare(0, 3, "000") != 0) {
        QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Unknown return code");
        return Q_SM_ERROR;
    }
    // Stays -1 when the two digits are missing or are not digits. No confirm row names -1, so such
    // a reply falls to the catch-all row and fails.
    long long sel = -1;
    if (rest.size() >= 5 && std::isdigit(static_cast<unsigned char>(rest[3])) != 0 &&
        std::isdigit(static_cast<unsigned char>(rest[4])) != 0) {
        sel = (rest[3] - '0') * 10 + (rest[4] - '0');
    }
    // Correction and timeout leave here as well: the row supplies the operation's result, and the
    // machine only needs to know that it failed.
    if (!QD_dev_xpi_apply_code(h, CONFIRM_ROWS, sel)) {
        return Q_SM_ERROR;
    }
    // Only 0 and 2 are successes in CONFIRM_ROWS, so anything but 0 at this point is a plain "no".
    result_set(h, "confirmed", sel == 0 ? "yes" : "no");
    return Q_SM_DONE;
}

// ---- input request ----

int input_send(void *d, uint64_t *) {
    std::string data;
    // The data opens with a separator, so nothing stands in front of the first value.
    data += XPI_FS;
    data += "125515";
    data += XPI_FS;
    data += "1";
    send(dev(d), "Z52", data, 150000);
    return Q_SM_NEXT;
}

// Polled until the Z52 answer is there. The parser is then read strictly in order: three
// characters skipped, the code, and what is left as the customer's entry. Each way out after that
// point must have destroyed the parser.
int input_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Q_parser_t *p = QD_dev_xpi_get_response(h, "Z52");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    stop_timer(h);
    // Has to come before the code is read: an answer with no data at all counts as a cancel, not
    // as an unknown code.
    if (Q_parser_is_empty(p)) {
        Q_parser_destroy(p);
        QD_dev_xpi_set_result(h, QD_RESULT_CANCEL, "Canceled");
        return Q_SM_ERROR;
    }
    Q_parser_consume(p, 3);
    long long code = QD_dev_xpi_reply_code(p);
    // Whatever follows the code is the entry, cut to 63 bytes. It is copied out before the parser
    // goes, because the code row is applied only afterwards.
    std::string rest = rest_of(p).substr(0, 63);
    Q_parser_destroy(p);
    if (!QD_dev_xpi_apply_code(h, INPUT_ROWS, code)) {
        return Q_SM_ERROR;
    }
    // The operation chooses the name its entry is filed under; select amount asks for "amount".
    // Without a stored name it goes under "input".
    std::string key = get_str(h, XPI_RESULT_KEY);
    result_set(h, key.empty() ? "input" : key.c_str(), rest);
    return Q_SM_NEXT;
}

// ---- select list ----

int list_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Items *items = items_of(h);
    // An empty list is possible, not just a missing one: QD_dev_xpi_cardclass with classes 0, or
    // with bits it does not list, stores a vector without items.
    if (items == nullptr || items->empty()) {
        QD_dev_xpi_set_result(h, QD_RESULT_INVALIDUSE, "No items to show in list");
        return Q_SM_ERROR;
    }
    // The title gets two lines of 9, and each label is cut to 9 bytes as well.
    std::string data = display_lines(get_str(h, XPI_TEXT), 2, 9);
    size_t shown = 0;
    // At most four labels go out, each closed by a separator. Items past the fourth stay in the
    // state but cannot be chosen.
    for (; shown < items->size() && shown < 4; ++shown) {
        data += (*items)[shown].first.substr(0, 9);
        data += XPI_FS;
    }
    // Fills up to at least three separators, so that missing labels are sent as empty fields. Two
    // items give two separators from the loop above and one here; with three or four items nothing
    // is added.
    for (; shown < 3; ++shown) {
        data += XPI_FS;
    }
    send(h, "S13", data, 150000);
    return Q_SM_NEXT;
}

// Turns the reply code into the value of the chosen item, a repeat of the list, or a failure. The
// item's label is never stored as the result, only its second half.
int list_reply(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    Q_parser_t *p = QD_dev_xpi_get_response_any(h);
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    stop_timer(h);
    long long code = QD_dev_xpi_reply_code(p);
    Q_parser_destroy(p);
    Items *items = items_of(h);
    // Going back to SEND works because list_send leaves the title and the items in the state; it
    // also arms the timer anew.
    if (code == 0) {
        *next = xpi_select_list::SEND; // the customer asked to see the list again
        return Q_SM_NEXT;
    }
    if (code >= 10 && code <= 13) {
        // Codes 10 to 13 stand for the labels in the order sent, so 12 is index 2, the third item.
        size_t i = static_cast<size_t>(code - 10);
        // A code for a label that was not sent, such as 13 with three items, must not index the
        // vector and is answered as an unknown code.
        if (items != nullptr && i < items->size() && i < 4) {
            std::string key = get_str(h, XPI_RESULT_KEY);
            result_set(h, key.empty() ? "sel" : key.c_str(), (*items)[i].second);
            return Q_SM_DONE;
        }
        QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Unknown return code");
        return Q_SM_ERROR;
    }
    // The return value is not needed: every row of LIST_ROWS is a failure, and the call is made
    // for the result it sets.
    QD_dev_xpi_apply_code(h, LIST_ROWS, code);
    return Q_SM_ERROR;
}

// ---- select amount ----

bool tip(QD_t *h) {
    // Type 1 is a tip and anything else is cashback, including a type that was never stored, which
    // reads as 0.
    return get_uint(h, XPI_SELECT_TYPE) == 1;
}

// Turns the offered amounts into the keys the select-list sub-flow reads, or skips the list when
// there is nothing to offer but a typed amount is allowed.
int amount_setup(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    Amounts kept;
    if (auto *all = static_cast<Amounts *>(Q_hash_multi_u64_get_ptr_direct(st(h), XPI_AMOUNT_LIST))) {
        for (uint64_t a : *all) {
            // Zeros are dropped and three amounts kept, which leaves the fourth label for "other":
            // 0, 15, 18, 20, 25 becomes 15, 18, 20.
            if (a != 0 && kept.size() < 3) {
                kept.push_back(a);
            }
        }
    }
    const bool other = get_bool(h, XPI_ALLOW_OTHER);
    // With no amount left there is no list to show. The jump past SELECTION stores neither text
    // nor result key, which is why other_prompt sets both.
    if (kept.empty()) {
        if (!other) {
            QD_dev_xpi_set_result(h, QD_RESULT_INVALIDUSE, "No amounts specified");
            return Q_SM_ERROR;
        }
        *next = xpi_select_amount::OTHER_AMOUNT;
        return Q_SM_NEXT;
    }
    Q_hash_multi_u64_insert_str(st(h), XPI_TEXT,
                                msg(h, tip(h) ? MSG_TIP_PERCENT : MSG_CASHBACK_AMOUNT).c_str());
    // A tip from the list is a percentage and cashback is an amount, so they are filed under
    // different names; amount_chosen has to read the same one.
    Q_hash_multi_u64_insert_str(st(h), XPI_RESULT_KEY, tip(h) ? "percent" : "amount");
    auto *items = new Items;
    for (uint64_t a : kept) {
        items->emplace_back(std::to_string(a), std::to_string(a));
    }
    if (other) {
        // The label depends on the message table, but the value is the fixed word "Other", so
        // amount_chosen can recognize it whatever the display says.
        items->emplace_back(msg(h, MSG_OTHER), "Other");
    }
    // The state owns the vector from here on and frees it through destroy_items.
    Q_hash_multi_u64_insert_ptr(st(h), XPI_LIST_ITEMS, items, destroy_items);
    return Q_SM_NEXT;
}

// Runs after the select-list sub-flow. When that failed, its own result already says why, so the
// error is only passed on.
int amount_chosen(void *d, int status, uint64_t *next) {
    QD_t *h = dev(d);
    if (status != Q_SM_DONE) {
        return Q_SM_ERROR;
    }
    const std::string key = tip(h) ? "percent" : "amount";
    const std::string v = result_get(h, key.c_str());
    // The other values are written by std::to_string and start with a digit, so a leading "o" can
    // only be the "Other" entry.
    if (!v.empty() && std::tolower(static_cast<unsigned char>(v[0])) == 'o') {
        // The placeholder must leave the results. For a tip it sits under "percent", which the
        // typed amount, stored under "amount", would not overwrite.
        Q_hash_dict_remove(qd::result_dict(h), key.c_str());
        *next = xpi_select_amount::OTHER_AMOUNT;
        return Q_SM_NEXT;
    }
    // The list offers cashback in whole units while the result is in hundredths: "40" becomes
    // "4000". A tip stays a percentage, so "18" is left as it is.
    if (!tip(h)) {
        result_set(h, "amount", std::to_string(std::strtoull(v.c_str(), nullptr, 10) * 100));
    }
    // Ends the whole machine. Q_SM_NEXT would carry on into OTHER_AMOUNT and ask again.
    return Q_SM_DONE;
}

// Prepares the input sub-flow, whose display step reads the text and whose reply step reads the
// key. The key is "amount" for a tip too, replacing the "percent" that amount_setup may have left.
bool other_prompt(void *d, int *, uint64_t *) {
    QD_t *h = dev(d);
    Q_hash_multi_u64_insert_str(st(h), XPI_TEXT,
                                msg(h, tip(h) ? MSG_TIP_AMOUNT : MSG_CASHBACK_AMOUNT).c_str());
    Q_hash_multi_u64_insert_str(st(h), XPI_RESULT_KEY, "amount");
    return true;
}

// Replaces the typed text by its value in cents under the same key: "12.5" becomes "1250".
int other_entered(void *d, int status, uint64_t *) {
    QD_t *h = dev(d);
    if (status != Q_SM_DONE) {
        return Q_SM_ERROR;
    }
    uint64_t cents = 0;
    if (!QD_dev_xpi_money_to_cents(result_get(h, "amount").c_str(), &cents)) {
        // Unreadable text is taken out, so that a failed operation does not carry it as an amount.
        Q_hash_dict_remove(qd::result_dict(h), "amount");
        QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not read data");
        return Q_SM_ERROR;
    }
    result_set(h, "amount", std::to_string(cents));
    return Q_SM_DONE;
}

// ---- signature ----

Q_buf_t *sig_image(QD_t *h) {
    // Borrowed from the state like the list items; null before sig_setup has stored the buffer.
    return static_cast<Q_buf_t *>(Q_hash_multi_u64_get_ptr_direct(st(h), XPI_SIG_IMAGE));
}

// Runs once per signature. The loop for further parts goes back to REQUEST and not to here, since
// a fresh buffer would lose the parts already gathered.
int sig_setup(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Q_hash_multi_u64_insert_uint(st(h), XPI_SIG_BYTES, 0);
    Q_hash_multi_u64_insert_ptr(st(h), XPI_SIG_IMAGE, Q_buf_create(4096), destroy_buf);
    return Q_SM_NEXT;
}

int sig_request(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string data;
    data += XPI_FS;
    // The first request carries "0" and those made after data has arrived carry "1", going by the
    // byte count sig_reply keeps.
    data += get_uint(h, XPI_SIG_BYTES) > 0 ? "1" : "0";
    data += XPI_FS;
    data += "0";
    send(h, "S22", data, XPI_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

// Collects the image part by part: each success is appended to the buffer, and the code decides
// between another request and the final check.
int sig_reply(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    Q_parser_t *p = QD_dev_xpi_get_response(h, "S22");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    stop_timer(h);
    // One character stands before the code here, where the Z52 answer has three.
    Q_parser_consume(p, 1);
    long long code = QD_dev_xpi_reply_code(p);
    if (QD_dev_xpi_apply_code(h, SIGNATURE_ROWS, code)) {
        Q_buf_t *img = sig_image(h);
        // The code has been consumed already, so the rest of the parser is image data only.
        Q_buf_add(img, Q_parser_data(p), Q_parser_len(p));
        // Holds the length gathered so far, not that of this part: 900 bytes followed by 600 gives
        // 1500.
        Q_hash_multi_u64_insert_uint(st(h), XPI_SIG_BYTES, Q_buf_len(img));
        Q_parser_destroy(p);
        // Code 0 takes the normal step to FINISH.
        if (code == 4) {
            *next = xpi_signature::REQUEST; // the next part
        }
        return Q_SM_NEXT;
    }
    Q_parser_destroy(p);
    return Q_SM_ERROR;
}

// The terminal's TIFF must read as a bilevel image and write back as one
// before it is handed on.
int sig_finish(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Q_buf_t *img = sig_image(h);
    bool ok = false;
    if (img != nullptr && Q_buf_len(img) > 0) {
        uint32_t w = 0, ht = 0;
        size_t bits = 0;
        // The conversion there and back is only a test. Both its products are freed on either
        // outcome, and neither is used for the result.
        uint8_t *bs = QD_helper_tiffimage_to_bitstring(Q_buf_data(img), Q_buf_len(img), &w, &ht, &bits);
        uint8_t *back = nullptr;
        size_t back_len = 0;
        ok = bs != nullptr && QD_helper_bitstring_to_tiffimage(bs, bits, w, ht, nullptr, &back, &back_len);
        Q_free(bs);
        Q_free(back);
        if (ok) {
            // Encodes the bytes the terminal sent, not the rewritten TIFF.
            char *b64 = Q_bincodec_encode_alloc(Q_BINCODEC_BASE64, Q_buf_data(img), Q_buf_len(img), 0);
            ok = b64 != nullptr;
            if (ok) {
                result_set(h, "image", b64);
            }
            Q_free(b64);
        }
    }
    // Emptied on success and on failure alike, but not destroyed, because the state still owns the
    // buffer.
    if (img != nullptr) {
        Q_buf_clear(img);
    }
    if (!ok) {
        QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR,
                              "Signature capture failed: error during TIFF conversion");
        return Q_SM_ERROR;
    }
    return Q_SM_DONE;
}

// ---- reboot ----

bool reboot_text(void *d, int *, uint64_t *) {
    // Runs ahead of the display sub-flow, which takes its text from the state.
    QD_t *h = dev(d);
    Q_hash_multi_u64_insert_str(st(h), XPI_TEXT, msg(h, MSG_REBOOTING).c_str());
    return true;
}

int reboot_delay(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // Asked again on each poll until the delay has run, so the message stays up for a while before
    // the reboot goes out. The reset comes only after that, not on every pass.
    if (QD_op_delay(h, 2000)) {
        return Q_SM_WAIT;
    }
    QD_op_delay_reset(h);
    return Q_SM_NEXT;
}

int reboot_send(void *d, uint64_t *) {
    send(dev(d), "M42", "1", XPI_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

// ---- remove card ----

int remove_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // Has to precede the send: cleared afterwards, the answer to this very request could be lost.
    QD_messaging_clear_pending_messages(h);
    send(h, "I02", "", 150000);
    return Q_SM_NEXT;
}

// The arrival of an I02 answer is enough to finish; its data is not looked at.
int remove_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Q_parser_t *p = QD_dev_xpi_get_response(h, "I02");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    stop_timer(h);
    Q_parser_destroy(p);
    return Q_SM_DONE;
}

// ---- set date/time ----

int datetime_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    int64_t secs = 0;
    // A missing timestamp and one of 0 are both refused before anything is sent.
    if (!Q_hash_multi_u64_get_int(st(h), XPI_DATETIME, &secs) || secs == 0) {
        QD_dev_xpi_set_result(h, QD_RESULT_INVALIDUSE, "Timestamp is invalid");
        return Q_SM_ERROR;
    }
    time_t t = static_cast<time_t>(secs);
    struct tm tm {};
    // The clock is set to the host's local time, so the text follows the host's time zone.
    // localtime_r fills the caller's struct and shares no static buffer with other threads.
    localtime_r(&t, &tm);
    char text[32];
    // Year, month, day, hour, minute and second without separators: 14 characters for a four-digit
    // year, well within the 32.
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
    send(h, "M43", text, XPI_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int datetime_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Q_parser_t *p = QD_dev_xpi_get_response(h, "M43");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    stop_timer(h);
    long long code = QD_dev_xpi_reply_code(p);
    Q_parser_destroy(p);
    // The row is looked up separately because applying it would not show the difference: the
    // catch-all row succeeds just like code 0.
    if (QD_xpi_code_row(DATETIME_ROWS, code).code == XPI_ANY_CODE) {
        QD_dev_log(h, QD_LOG_WARN, "Unknown response code: %lld", code);
    }
    return QD_dev_xpi_apply_code(h, DATETIME_ROWS, code) ? Q_SM_DONE : Q_SM_ERROR;
}

// ---- clear screen ----

int clear_send(void *d, uint64_t *) {
    send(dev(d), "S00", "2", XPI_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

} // namespace

extern "C" {

// Reads a plain decimal amount without sign, spaces or grouping: "7" and "7." give 700, "12.5"
// gives 1250 and ".75" gives 75. It refuses "", ".", "-5" and "1.234", and leaves *cents untouched
// when it returns false.
bool QD_dev_xpi_money_to_cents(const char *text, uint64_t *cents) {
    if (text == nullptr || cents == nullptr) {
        return false;
    }
    const std::string s = text;
    size_t dot = s.find('.');
    // Without a dot the first substr runs to the end and the fraction is empty. A second dot ends
    // up in the fraction and fails the digit test.
    std::string whole = s.substr(0, dot), frac = dot == std::string::npos ? "" : s.substr(dot + 1);
    auto digits = [](const std::string &x) { return x.find_first_not_of("0123456789") == std::string::npos; };
    // The digit test holds for an empty string, so the case of both halves empty needs its own
    // check. Fifteen whole digits come to at most 99999999999999999 cents, which fits 64 bits
    // without overflow.
    if ((whole.empty() && frac.empty()) || !digits(whole) || !digits(frac) || frac.size() > 2 ||
        whole.size() > 15) {
        return false;
    }
    // Pads on the right, so "5" counts as 50 and an empty fraction as 00; without it "12.5" would
    // come out as 1205.
    frac.resize(2, '0');
    *cents = std::strtoull(whole.empty() ? "0" : whole.c_str(), nullptr, 10) * 100 +
             std::strtoull(frac.c_str(), nullptr, 10);
    return true;
}

// Builds a new machine on each call, as the other builders do, because add_sub consumes the one it
// is given. Input and reboot embed it this way.
Q_state_machine_t *QD_dev_xpi_flow_display_string(void) {
    Q_state_machine_t *m = machine("Display string", xpi_command::name, SM_FLAGS);
    add(m, xpi_command::SEND, "Sending request", display_send);
    add(m, xpi_command::ACK, "Waiting for ACK", ack_state);
    return m;
}

Q_state_machine_t *QD_dev_xpi_flow_confirm(void) {
    Q_state_machine_t *m = machine("Confirm", xpi_confirm::name, SM_FLAGS);
    add(m, xpi_confirm::SEND, "Sending request", confirm_send);
    add(m, xpi_confirm::REPLY, "Processing response", confirm_reply);
    return m;
}

// The display step has no preparation of its own here, so XPI_TEXT must be in the state before the
// flow starts; select amount supplies it through other_prompt.
Q_state_machine_t *QD_dev_xpi_flow_input(void) {
    Q_state_machine_t *m = machine("Input request", xpi_input::name, SM_FLAGS);
    add_sub(m, xpi_input::DISPLAY, "Display message", QD_dev_xpi_flow_display_string());
    add(m, xpi_input::SEND, "Sending request", input_send);
    add(m, xpi_input::REPLY, "Processing response", input_reply);
    return m;
}

// The two states may alternate several times, since a reply of 0 leads back to SEND. Title, items
// and result key are expected in the state.
Q_state_machine_t *QD_dev_xpi_flow_select_list(void) {
    Q_state_machine_t *m = machine("Select list", xpi_select_list::name, SM_FLAGS);
    add(m, xpi_select_list::SEND, "Sending request", list_send);
    add(m, xpi_select_list::REPLY, "Processing response", list_reply);
    return m;
}

// SETUP normally leads to the list but may jump straight to OTHER_AMOUNT; the list leads there
// only when "Other" was picked, and ends the machine otherwise.
Q_state_machine_t *QD_dev_xpi_flow_select_amount(void) {
    Q_state_machine_t *m = machine("Select amount", xpi_select_amount::name, SM_FLAGS);
    add(m, xpi_select_amount::SETUP, "Setting up request", amount_setup);
    // Needs no preparing hook because amount_setup has stored everything the list reads.
    add_sub(m, xpi_select_amount::SELECTION, "Requesting selection", QD_dev_xpi_flow_select_list(), nullptr,
            amount_chosen);
    add_sub(m, xpi_select_amount::OTHER_AMOUNT, "Requesting other amount", QD_dev_xpi_flow_input(),
            other_prompt, other_entered);
    return m;
}

// REQUEST and REPLY repeat until the terminal reports the last part; only then does FINISH see the
// complete image.
Q_state_machine_t *QD_dev_xpi_flow_signature(void) {
    Q_state_machine_t *m = machine("Signature", xpi_signature::name, SM_FLAGS);
    add(m, xpi_signature::SETUP, "Signature capture setup", sig_setup);
    add(m, xpi_signature::REQUEST, "Requesting signature from customer", sig_request);
    add(m, xpi_signature::REPLY, "Getting signature image", sig_reply);
    add(m, xpi_signature::FINISH, "Finalizing signature image", sig_finish);
    return m;
}

// The message goes out and is acknowledged before the delay starts, and the reboot command follows
// last.
Q_state_machine_t *QD_dev_xpi_flow_reboot(void) {
    Q_state_machine_t *m = machine("Reboot", xpi_reboot::name, SM_FLAGS);
    add_sub(m, xpi_reboot::DISPLAY, "Display message", QD_dev_xpi_flow_display_string(), reboot_text);
    add(m, xpi_reboot::DELAY, "Delay", reboot_delay);
    add(m, xpi_reboot::SEND, "Sending reboot", reboot_send);
    add(m, xpi_reboot::ACK, "Waiting for ACK", ack_state);
    return m;
}

// Uses the same SEND and REPLY states as set date/time; the machines differ in their handlers and
// texts.
Q_state_machine_t *QD_dev_xpi_flow_remove_card(void) {
    Q_state_machine_t *m = machine("Remove card", xpi_request::name, SM_FLAGS);
    add(m, xpi_request::SEND, "Sending remove card request", remove_send);
    add(m, xpi_request::REPLY, "Processing remove card response", remove_reply);
    return m;
}

Q_state_machine_t *QD_dev_xpi_flow_set_datetime(void) {
    Q_state_machine_t *m = machine("Set date/time", xpi_request::name, SM_FLAGS);
    add(m, xpi_request::SEND, "Sending request", datetime_send);
    add(m, xpi_request::REPLY, "Processing response", datetime_reply);
    return m;
}

Q_state_machine_t *QD_dev_xpi_flow_clear_screen(void) {
    Q_state_machine_t *m = machine("Clear screen", xpi_command::name, SM_FLAGS);
    add(m, xpi_command::SEND, "Clearing screen", clear_send);
    add(m, xpi_command::ACK, "Waiting for ACK", ack_state);
    return m;
}

// Clears the state only in part, where the other operations of this group clear it in full.
QD_result_t QD_dev_xpi_display_string(QD_t *h, const char *text) {
    if (!ready(h, Clear::PARTIAL)) {
        return QD_RESULT_INVALIDUSE;
    }
    // No text puts the terminal back to its idle screen.
    if (text == nullptr || *text == '\0') {
        return install(h, QD_dev_xpi_flow_sm(QD_dev_xpi_flow_reset()));
    }
    // The text is cut to 127 bytes before it is stored; the layout for the screen happens later,
    // in display_send.
    Q_hash_multi_u64_insert_str(st(h), XPI_TEXT, std::string(text).substr(0, 127).c_str());
    return install(h, QD_dev_xpi_flow_sm(QD_dev_xpi_flow_display_string()));
}

// Only the text is used. A null one is stored as an empty string, so the prompt is still sent.
QD_result_t QD_dev_xpi_confirm(QD_t *h, const char *text, const char *, int, uint64_t) {
    if (!ready(h, Clear::FULL)) {
        return QD_RESULT_INVALIDUSE;
    }
    Q_hash_multi_u64_insert_str(st(h), XPI_TEXT, text != nullptr ? text : "");
    return install(h, QD_dev_xpi_flow_sm(QD_dev_xpi_flow_confirm()));
}

QD_result_t QD_dev_xpi_input(QD_t *h, int input_type) {
    static const int prompts[] = {MSG_ENTER_PHONE, MSG_ENTER_INVOICE, MSG_ENTER_ZIP};
    // The type is tested first, so a wrong one returns before ready has cleared any state.
    if (input_type < 1 || input_type > 3 || !ready(h, Clear::FULL)) {
        return QD_RESULT_INVALIDUSE;
    }
    // Types count from 1 and the table from 0: type 2 picks the second entry, MSG_ENTER_INVOICE.
    Q_hash_multi_u64_insert_str(st(h), XPI_TEXT, msg(h, prompts[input_type - 1]).c_str());
    Q_hash_multi_u64_insert_str(st(h), XPI_RESULT_KEY, "input");
    return install(h, QD_dev_xpi_flow_sm(QD_dev_xpi_flow_input()));
}

// Offers one entry per class bit that is set and reports the chosen bit as a decimal string:
// classes 5 lists credit with the value "1" and EBTCB with "4".
QD_result_t QD_dev_xpi_cardclass(QD_t *h, uint32_t classes) {
    static const std::pair<uint32_t, int> names[] = {
        {1, MSG_CREDIT}, {2, MSG_DEBIT}, {4, MSG_EBTCB}, {8, MSG_EBTFS}, {16, MSG_GIFT}};
    // Comes before any key is stored, because clearing afterwards would wipe the arguments of this
    // operation.
    if (!ready(h, Clear::FULL)) {
        return QD_RESULT_INVALIDUSE;
    }
    auto *items = new Items;
    for (const auto &[bit, id] : names) {
        if ((classes & bit) != 0) {
            items->emplace_back(msg(h, id), std::to_string(bit));
        }
    }
    Q_hash_multi_u64_insert_ptr(st(h), XPI_LIST_ITEMS, items, destroy_items);
    Q_hash_multi_u64_insert_str(st(h), XPI_TEXT, msg(h, MSG_SELECT_PAYMENT_TYPE).c_str());
    Q_hash_multi_u64_insert_str(st(h), XPI_RESULT_KEY, "cardclass");
    return install(h, QD_dev_xpi_flow_sm(QD_dev_xpi_flow_select_list()));
}

QD_result_t QD_dev_xpi_select_amount(QD_t *h, int list_type, int, uint64_t, const Q_list_u64_t *amounts,
                                     bool allow_other) {
    if (!ready(h, Clear::FULL)) {
        return QD_RESULT_INVALIDUSE;
    }
    auto *list = new Amounts;
    // The amounts are copied, so the flow does not depend on the caller's list later. A null list
    // becomes an empty one, which amount_setup accepts only when another amount is allowed.
    for (size_t i = 0; amounts != nullptr && i < Q_list_u64_count(amounts); ++i) {
        uint64_t v = 0;
        Q_list_u64_get(amounts, i, &v);
        list->push_back(v);
    }
    Q_hash_multi_u64_insert_uint(st(h), XPI_SELECT_TYPE, static_cast<uint64_t>(list_type));
    Q_hash_multi_u64_insert_ptr(st(h), XPI_AMOUNT_LIST, list, destroy_amounts);
    Q_hash_multi_u64_insert_bool(st(h), XPI_ALLOW_OTHER, allow_other);
    return install(h, QD_dev_xpi_flow_sm(QD_dev_xpi_flow_select_amount()));
}

// Takes no arguments: the byte count and the image buffer are created by the flow's first state.
QD_result_t QD_dev_xpi_signature(QD_t *h) {
    if (!ready(h, Clear::FULL)) {
        return QD_RESULT_INVALIDUSE;
    }
    return install(h, QD_dev_xpi_flow_sm(QD_dev_xpi_flow_signature()));
}

QD_result_t QD_dev_xpi_reboot(QD_t *h) {
    if (!ready(h, Clear::FULL)) {
        return QD_RESULT_INVALIDUSE;
    }
    return install(h, QD_dev_xpi_flow_reboot());
}

QD_result_t QD_dev_xpi_remove_card(QD_t *h) {
    if (!ready(h, Clear::FULL)) {
        return QD_RESULT_INVALIDUSE;
    }
    return install(h, QD_dev_xpi_flow_sm(QD_dev_xpi_flow_remove_card()));
}

// The value is stored unchecked. A timestamp of 0 is turned down only when datetime_send runs, so
// it shows up as the operation's result and not as this function's QD_RESULT_INVALIDUSE.
QD_result_t QD_dev_xpi_set_datetime(QD_t *h, int64_t seconds) {
    if (!ready(h, Clear::FULL)) {
        return QD_RESULT_INVALIDUSE;
    }
    Q_hash_multi_u64_insert_int(st(h), XPI_DATETIME, seconds);
    return install(h, QD_dev_xpi_flow_set_datetime());
}

} // extern "C"
