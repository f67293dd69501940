// The print flow and the Star reader's barcode flow.  A print checks the
// printer, selects the print mode where the model has one, writes the text
// and its feed-and-cut trailer in one write, and checks the printer again:
// that last pass tells whether the paper ran out or jammed.
#include "printers/esc_int.h"

#include <corlane/dict.h>
#include <corlane/parser.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using qd::kit::add;
using qd::kit::add_sub;
using qd::kit::machine;

using escd::D;
using escd::dev;
using escd::discard;

// ---- print ----

int after_first_check(void *, int sub_status, uint64_t *) {
    // Any outcome but Q_SM_DONE ends the print here, before a byte of the text is sent.
    return sub_status == Q_SM_DONE ? Q_SM_NEXT : Q_SM_ERROR;
}

// The two commands differ in length, so the bytes and the size must be chosen by the same test. Of
// the Star rows in the model table, only ids 4 and 8 reach this step.
int mode_request(void *d, uint64_t *) {
    static const uint8_t standard[] = {0x1B, 0x53};
    static const uint8_t star[] = {0x1B, 0x1D, 0x50, 0x31};
    bool is_star = D(d)->family == ESC_FAMILY_STAR;
    return esc_send_cmd(dev(d), is_star ? star : standard, is_star ? sizeof star : sizeof standard,
                        "Select mode");
}

// Feed and cut; handheld printers have no cutter.
std::string trailer(const QD_esc_data_t *d) {
    // The counts given to std::string must match the literals. The longest trailer is 6 bytes,
    // which print_request relies on when it sizes its buffer.
    bool handheld = esc_is_handheld(d->model);
    if (d->family == ESC_FAMILY_STAR) {
        return handheld ? std::string("\x1B\x4A\x65\x1B\x64\x03", 6)
                        : std::string("\x1B\x61\x03\x1B\x64\x03", 6);
    }
    // Both strings feed with ESC d 5; the longer one adds the three-byte GS V cut.
    return handheld ? std::string("\x1B\x64\x05", 3) : std::string("\x1B\x64\x05\x1D\x56\x01", 6);
}

int print_request(void *d, uint64_t *) {
    QD_esc_data_t *dd = D(d);
    // The 8 spare bytes hold any trailer: a text of 100 bytes reserves 108 and uses at most 106.
    Q_buf_t *buf = Q_buf_create(dd->print_text.size() + 8);
    Q_buf_add(buf, dd->print_text.data(), dd->print_text.size());
    std::string tail = trailer(dd);
    Q_buf_add(buf, tail.data(), tail.size());
    return esc_send_buf(dev(d), buf, "Print");
}

int after_last_check(void *d, int sub_status, uint64_t *) {
    QD_t *h = dev(d);
    if (sub_status != Q_SM_DONE) {
        return Q_SM_ERROR;
    }
    // Reads the "printer" entry of the result dictionary once the second status check is done.
    // Paper trouble changes h->result but still returns Q_SM_NEXT, so the flow finishes normally
    // and the result code carries the news. Other values leave h->result alone.
    std::string printer = escd::result(h, "printer");
    if (printer == "paper_out") {
        h->result = QD_RESULT_NOPAPER;
    } else if (printer == "paper_jam") {
        h->result = QD_RESULT_PAPERJAM;
    }
    return Q_SM_NEXT;
}

// ---- Star barcode reader ----

const uint8_t reader_status_cmd[] = {0x1B, 0x1D, 0x42, 0x31};
// The three reader commands differ only in their last byte. The status and get replies begin with
// the same four bytes as their request, so those arrays also serve as the headers to look for.
const uint8_t reader_clear_cmd[] = {0x1B, 0x1D, 0x42, 0x33};
const uint8_t reader_get_cmd[] = {0x1B, 0x1D, 0x42, 0x32};

// States 2 and 3 are left out of the machine for models that take no mode, but their names stay in
// the list.
#define PRINT_STATES(S)                                                                                      \
    S(STATUS_CHECK, 1)                                                                                       \
    S(MODE_REQUEST, 2)                                                                                       \
    S(MODE_REPLY, 3)                                                                                         \
    S(PRINT_REQUEST, 4)                                                                                      \
    S(PRINT_REPLY, 5)                                                                                        \
    S(PAPER_CHECK, 6)
Q_SM_STATES(Print, PRINT_STATES)
#undef PRINT_STATES

#define READER_STATES(S)                                                                                     \
    S(R_QUERY, 1)                                                                                            \
    S(R_QUERY_REPLY, 2)                                                                                      \
    S(R_CLEAR, 3)                                                                                            \
    S(R_CLEAR_REPLY, 4)                                                                                      \
    S(R_GET, 5)                                                                                              \
    S(R_GET_REPLY, 6)                                                                                        \
    S(R_END, 7)                                                                                              \
    S(R_END_REPLY, 8)                                                                                        \
    S(R_PAUSE, 9)
Q_SM_STATES(Reader, READER_STATES)
#undef READER_STATES

int reader_query(void *d, uint64_t *) {
    return esc_send_cmd(dev(d), reader_status_cmd, sizeof reader_status_cmd, "Query reader status");
}

int reader_query_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    char out[8] = "";
    // After the echoed command comes exactly one status byte, so a length of 1 is given and no
    // trailer.
    int r = esc_read_msg(h, out, sizeof out, 1, reader_status_cmd, sizeof reader_status_cmd, nullptr, 0);
    if (r != Q_SM_NEXT) {
        return r;
    }
    // Bit 0x02 tells that a reader is attached: 0x03 goes on, 0x01 ends the flow with an error.
    if ((static_cast<uint8_t>(out[0]) & 0x02) == 0) {
        esc_error(h, QD_RESULT_INVALIDUSE, "Barcode reader not connected");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// Serves two states: R_CLEAR, before the first request, so that an older code is not taken for the
// new one, and R_END, after a barcode was read.
int reader_clear_request(void *d, uint64_t *) {
    return esc_send_cmd(dev(d), reader_clear_cmd, sizeof reader_clear_cmd, "Clear buffer");
}

int reader_get(void *d, uint64_t *) {
    return esc_send_cmd(dev(d), reader_get_cmd, sizeof reader_get_cmd, "Get barcode");
}

// The reply: the request's four bytes, a two-byte little-endian length,
// then that many bytes of barcode.
int reader_get_reply(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    Q_parser_t *p = h->read_parser;
    const uint8_t *data = Q_parser_data(p);
    size_t len = Q_parser_len(p);
    const uint8_t *at = nullptr;
    // Finds the first echo of the request, passing over bytes ahead of it. Nothing is consumed
    // while waiting, so each new read searches again from the start of the buffer.
    for (size_t i = 0; i + sizeof reader_get_cmd <= len && at == nullptr; ++i) {
        if (std::memcmp(data + i, reader_get_cmd, sizeof reader_get_cmd) == 0) {
            at = data + i;
        }
    }
    if (at == nullptr) {
        return Q_SM_WAIT;
    }
    size_t head = static_cast<size_t>(at - data) + sizeof reader_get_cmd;
    if (len < head + 2) {
        return Q_SM_WAIT;
    }
    // The low byte comes first: 0D 00 is 13 bytes and 00 01 is 256.
    size_t n = static_cast<size_t>(data[head]) | (static_cast<size_t>(data[head + 1]) << 8);
    if (n == 0) {
        // No barcode yet: ask again after a pause rather than at once, which
        // would keep the link busy for as long as no code is scanned.
        Q_event_timer_stop(h->op_timer);
        // The empty reply must go, or the next search would find its header again and read a
        // length of zero once more.
        Q_parser_clear(p);
        *next = Reader::R_PAUSE;
        return Q_SM_NEXT;
    }
    // Waits for the whole barcode: with the header at offset 0 and n = 13, that is 4 + 2 + 13 = 19
    // bytes.
    if (len < head + 2 + n) {
        return Q_SM_WAIT;
    }
    const char *text = reinterpret_cast<const char *>(data + head + 2);
    // At most 255 bytes are kept. For n = 300 the flow still waits for all 300 and then drops the
    // rest.
    size_t take = std::min<size_t>(n, 255);
    size_t cut = 0;
    // Stops at the first line end, so "1234" followed by CR and LF has n = 6 but is stored as 4
    // characters.
    while (cut < take && text[cut] != '\r' && text[cut] != '\n') {
        ++cut;
    }
    // The text points into the parser's buffer, so it has to be stored before Q_parser_clear.
    Q_hash_dict_insert_len(qd::result_dict(h), "barcode", text, cut);
    Q_event_timer_stop(h->op_timer);
    Q_parser_clear(p);
    *next = Reader::R_END;
    return Q_SM_NEXT;
}

int reader_pause(void *d, uint64_t *next) {
    // While QD_op_delay returns true the state stays here; once it returns false the flow goes
    // back to R_GET. This state is reached only by the jump from reader_get_reply.
    if (QD_op_delay(dev(d), ESC_BARCODE_POLL_MS)) {
        return Q_SM_WAIT;
    }
    *next = Reader::R_GET;
    return Q_SM_NEXT;
}

// Returns Q_SM_DONE itself instead of using the shared discard step, because R_PAUSE is registered
// after it and going on would start polling again.
int reader_end_reply(void *d, uint64_t *) {
    esc_read_discard(dev(d));
    return Q_SM_DONE;
}

} // namespace

extern "C" {

Q_state_machine_t *esc_flow_print(QD_t *h) {
    QD_esc_data_t *d = esc_data(h);
    if (d == nullptr) {
        return nullptr;
    }
    Q_state_machine_t *m = machine("Print", Print::name);
    // Each check gets its own status machine from a separate esc_flow_status call, and its
    // callback decides how the print goes on.
    add_sub(m, Print::STATUS_CHECK, "Check printer status", esc_flow_status(h), nullptr, after_first_check);
    // The SP700, the TSP650II and the handheld printers take no mode.
    if (d->model != 5 && d->model != 9 && !esc_is_handheld(d->model)) {
        // When these two states are not added, the print request follows the status check
        // directly.
        add(m, Print::MODE_REQUEST, "Request mode", mode_request);
        add(m, Print::MODE_REPLY, "Receive mode", discard);
    }
    add(m, Print::PRINT_REQUEST, "Request print", print_request);
    add(m, Print::PRINT_REPLY, "Receive print", discard);
    add_sub(m, Print::PAPER_CHECK, "Check paper status", esc_flow_status(h), nullptr, after_last_check);
    return m;
}

// The states form a loop, R_GET, R_GET_REPLY, R_PAUSE and back, which ends when a barcode with a
// length above zero arrives or a step fails.
Q_state_machine_t *esc_flow_read_barcode(QD_t *h) {
    QD_esc_data_t *d = esc_data(h);
    if (d == nullptr) {
        return nullptr;
    }
    Q_state_machine_t *m = machine("Read barcode", Reader::name);
    if (d->family != ESC_FAMILY_STAR) {
        return m;
    }
    add(m, Reader::R_QUERY, "Query reader status", reader_query);
    add(m, Reader::R_QUERY_REPLY, "Receive reader status", reader_query_reply);
    add(m, Reader::R_CLEAR, "Clear buffer", reader_clear_request);
    add(m, Reader::R_CLEAR_REPLY, "Receive clear buffer", discard);
    add(m, Reader::R_GET, "Get barcode", reader_get);
    add(m, Reader::R_GET_REPLY, "Receive barcode", reader_get_reply);
    add(m, Reader::R_END, "Clear buffer", reader_clear_request);
    add(m, Reader::R_END_REPLY, "Receive clear buffer", reader_end_reply);
    add(m, Reader::R_PAUSE, "Wait for barcode", reader_pause);
    return m;
}

} // extern "C"
