// The TCPX message layer: messages out through the ACK/NAK messenger (VEGA
// frames of types 4, 5 and 6 straight to the link), messages in with their
// headers parsed, VEGA sequence ids and acknowledgements, the queue of EMV
// requests the terminal sends on its own, the filter of duplicated replies,
// and the driver record with its timers.
#include "tcpx/tcpx_int.h"

#include "messaging.h"
#include "qd_format.h"

#include <corlane/codec.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Link frame delimiters. QD_tcpx_add_message puts them around VEGA frames it writes itself, and
// QD_tcpx_trace uses them to find where a frame begins and ends.
constexpr char STX = 0x02, ETX = 0x03;
const char SENDER[] = "ORDANEL";
const char RECEIVER[] = "VEGA";
// Width of each name slot in a VEGA header. The two slots make up 24 of the 32 bytes that
// vega_command adds to its data, so changing this means changing the literal 32 and 27 in the
// builders and the 32 in parse_vega.
constexpr size_t NAME_LEN = 12;

QD_tcpx_data_t *data(QD_t *h) {
    return h != nullptr ? static_cast<QD_tcpx_data_t *>(h->driver_data) : nullptr;
}

bool is_packed(const char *id) {
    return strcasecmp(id, "F0") == 0 || strcasecmp(id, "F1") == 0;
}

// The hex dump of the IO level: each byte after a space, an extra space
// before every eighth, a new line with the offset before every sixteenth.
void log_io(QD_t *h, const char *label, const std::string &bytes) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    // With 20 bytes the loop puts an extra space before byte 8, then starts a new line with offset
    // 0010 before byte 16. The multiple-of-16 test has to come first, because such an index is a
    // multiple of 8 too.
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 16 == 0) {
            char off[32];
            std::snprintf(off, sizeof off, "\n    %04zX ", i);
            out += off;
        } else if (i > 0 && i % 8 == 0) {
            out += ' ';
        }
        // Where char is signed, a byte such as 0xF1 would be negative and c >> 4 would index
        // before the digit table, hence the cast.
        auto c = static_cast<unsigned char>(bytes[i]);
        out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    QD_dev_log(h, QD_LOG_IO, "%s (CONVERTED FROM P1.6):%s", label, out.c_str());
}

// Messages whose payload is a secret: key loads, MAC data, the PIN
// request (part of the account) and its PIN block, and keyed card data.
bool secret_id(const char *id) {
    return strcasecmp(id, "40") == 0 || strcasecmp(id, "6E") == 0 || strcasecmp(id, "6G") == 0 ||
           strcasecmp(id, "69") == 0 || strcasecmp(id, "6K") == 0;
}

// What the log may show of a payload: a key load keeps its slot, MAC data
// its block header; the rest becomes '*'.
std::string shown(const char *id, const std::string &payload) {
    if (!secret_id(id)) {
        return payload;
    }
    std::string s = payload;
    // The first two characters stay readable and the length is kept: "12345" is logged as "12***".
    // QD_tcpx_trace leaves the same two bytes visible, so both rules should change together.
    for (size_t i = 2; i < s.size(); ++i) {
        s[i] = '*';
    }
    return s;
}

void name_field(std::string &out, const char *name) {
    // resize both pads and cuts: "VEGA" becomes four letters and eight zero bytes, and a name over
    // 12 characters would lose its tail. The fields after the names therefore stay at fixed
    // offsets.
    std::string n(name);
    n.resize(NAME_LEN, '\0');
    out += n;
}

Q_parser_t *parser_of(const std::string &s) {
    return Q_parser_create_data(s.data(), s.size());
}

// Copies what is left without consuming it, so the parser handed to the caller still stands at the
// same place after the duplicate filter has looked at the bytes.
std::string rest_of(Q_parser_t *p) {
    return std::string(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
}

// The queue entries hold plain parser pointers, so clearing the deque alone would leak them.
// Whoever takes an entry out to keep its parser must pop it first, as take_queued does.
void drop_all(std::deque<QD_tcpx_save_msg_t> &q) {
    for (QD_tcpx_save_msg_t &m : q) {
        Q_parser_destroy(m.parser);
    }
    q.clear();
}

// The requeued field is left out on purpose: it is set after a header has been stored for
// comparison, so including it would make a true repeat look like a new message.
bool same_hdr(const QD_tcpx_msg_hdr_t &a, const QD_tcpx_msg_hdr_t &b) {
    return a.kind == b.kind && a.code == b.code && a.seq_id == b.seq_id &&
           a.session_closed == b.session_closed && a.status == b.status && strcasecmp(a.id, b.id) == 0;
}

void timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *h = static_cast<QD_t *>(arg);
    if (h->freeing) {
        return;
    }
    // The current flow runs again; its waiting state sees the timer out.
    QD_run_sm(h);
}

// Replaces the timer instead of moving it, and with a null loop just removes the old one and
// leaves t null. That is why the code using these timers tests the pointer first. The fire count
// of 1 makes it a one-shot that must be started again for another round.
void add_timer(Q_event_timer_t *&t, Q_event_t *loop, QD_t *h) {
    if (t != nullptr) {
        Q_event_timer_remove(t);
        t = nullptr;
    }
    if (loop != nullptr) {
        t = Q_event_timer_add(loop, timer_cb, h);
        Q_event_timer_set_firecount(t, 1);
    }
}

// ---- parsing (one received message into its header) ----

enum Parsed { MSG, NONE, FAIL };

// Returns FAIL so that a caller can log and leave in one statement. It does not free the parser;
// parse does that for whatever result is not MSG.
Parsed parse_fail(QD_t *h, const char *opname, const char *cls, const char *what) {
    QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s failed (%s): %s", opname, cls, what);
    return FAIL;
}

const char *vega_kind_name(QD_tcpx_msg_hdr_t &hdr) {
    return QD_tcpx_kind_to_str(hdr.kind);
}

// A VEGA command or acknowledgement after parsing: queued or handed out.
Parsed queue_rule(QD_t *h, QD_tcpx_data_t *d, QD_tcpx_msg_hdr_t &hdr, Q_parser_t *&p, bool queue_vega);

// Takes the first usable queued entry (acknowledgements of the command
// before the current one are stale and dropped).
bool take_queued(QD_t *h, QD_tcpx_data_t *d, QD_tcpx_msg_hdr_t &hdr, Q_parser_t *&p) {
    while (!d->async_queue.empty()) {
        QD_tcpx_save_msg_t m = d->async_queue.front();
        d->async_queue.pop_front();
        // An acknowledgement carries the id of the command it answers, and in_seq_id is the id now
        // in use. With in_seq_id 5, a queued acknowledgement 4 is stale. The cast makes 255 count
        // as the id before 0.
        if (m.hdr.kind == TCPX_KIND_VEGA_ACK && static_cast<uint8_t>(m.hdr.seq_id + 1) == d->in_seq_id) {
            QD_dev_log(h, QD_LOG_DEBUG, "Ignoring queued DUPLICATE EMV ack (in_seq_id == %d)", d->in_seq_id);
            Q_parser_destroy(m.parser);
            continue;
        }
        hdr = m.hdr;
        // Ownership of the parser passes from the queue to the caller here; the entry was already
        // popped.
        p = m.parser;
        return true;
    }
    return false;
}

// Appends (or puts back first) a VEGA message.  The same sequence id of the
// same kind next to it is the terminal's repeat.  (A command and an
// acknowledgement may carry equal ids: they count apart.)
void enqueue(QD_t *h, QD_tcpx_data_t *d, const QD_tcpx_msg_hdr_t &hdr, Q_parser_t *p, bool front) {
    if (!d->async_queue.empty()) {
        // Only the neighbour on the side of insertion is compared: the last entry for a new
        // arrival, the first for one being put back.
        const QD_tcpx_save_msg_t &near = front ? d->async_queue.front() : d->async_queue.back();
        if (near.hdr.seq_id == hdr.seq_id && near.hdr.kind == hdr.kind) {
            QD_dev_log(h, QD_LOG_DEBUG, "Dropped DUPLICATE EMV message from queue (seq_id == %d)",
                       hdr.seq_id);
            // The parser belongs to this function from the call on. It is either stored or
            // destroyed, so callers must not touch it afterwards.
            Q_parser_destroy(p);
            return;
        }
    }
    bool cmd = hdr.kind == TCPX_KIND_VEGA_ASYNC;
    QD_dev_log(h, QD_LOG_DEBUG, "%s EMV %s (%s == %d)", front ? "Re-queueing" : "Queueing",
               cmd ? "request" : "ACK", cmd ? "out_seq_id" : "in_seq_id", hdr.seq_id);
    QD_tcpx_save_msg_t m{hdr, p};
    if (front) {
        d->async_queue.push_front(m);
    } else {
        d->async_queue.push_back(m);
    }
}

Parsed queue_rule(QD_t *h, QD_tcpx_data_t *d, QD_tcpx_msg_hdr_t &hdr, Q_parser_t *&p, bool queue_vega) {
    bool cmd = hdr.kind == TCPX_KIND_VEGA_ASYNC;
    // A message may go straight to the caller only when nothing older waits. Otherwise it joins
    // the end and the front entry is taken instead, which keeps the order of arrival; hdr and p
    // may then describe a different message from the one just parsed.
    if (!d->async_queue.empty() || queue_vega) {
        hdr.requeued = 0;
        enqueue(h, d, hdr, p, false);
        // The queue owns the parser now, or enqueue has destroyed it. Clearing the pointer keeps
        // parse from freeing it a second time when the result is NONE.
        p = nullptr;
        if (queue_vega) {
            return NONE;
        }
        return take_queued(h, d, hdr, p) ? MSG : NONE;
    }
    QD_dev_log(h, QD_LOG_DEBUG,
               cmd ? "Receiving EMV request directly (out_seq_id == %d)"
                   : "Receiving EMV ACK directly (in_seq_id == %d)",
               hdr.seq_id);
    return MSG;
}

Parsed parse_vega(QD_t *h, QD_tcpx_data_t *d, QD_tcpx_msg_hdr_t &hdr, Q_parser_t *&p, const char *opname,
                  bool queue_vega) {
    const char *cls = "vega";
    uint8_t type = 0, seq = 0;
    if (!Q_parser_read_byte(p, &type) || !Q_parser_read_byte(p, &seq)) {
        return parse_fail(h, opname, cls, "message missing required fields");
    }
    hdr.seq_id = seq;
    if (type == 4) {
        hdr.kind = TCPX_KIND_VEGA_ASYNC;
        // Type and sequence id have been read already, so 2 is added back to compare the whole
        // frame with the largest data size plus the 32 bytes of header that vega_command also
        // counts.
        if (Q_parser_len(p) + 2 > TCPX_VEGA_MAX_DATA + 32) {
            return parse_fail(
                h, opname, cls,
                "message from device contains more than 498 bytes, can't process (multi-messaging not "
                "supported yet)");
        }
    } else if (type == 5 || type == 6) {
        hdr.kind = TCPX_KIND_VEGA_ACK;
        hdr.code = type;
    } else {
        // Other types are session answers. They have no running sequence id to check and skip the
        // queue; the result byte is still unread and QD_tcpx_get_any_message picks it up.
        hdr.kind = TCPX_KIND_VEGA_SYNC;
        hdr.code = type;
        return MSG;
    }
    cls = vega_kind_name(hdr);
    if (hdr.kind == TCPX_KIND_VEGA_ASYNC) {
        // The terminal repeats a command whose acknowledgement it has not seen, so the repeat is
        // acknowledged again but not delivered twice.
        if (seq == d->out_seq_id) {
            QD_dev_log(h, QD_LOG_INFO, "Received DUPLICATE EMV (out_seq_id == %d), ACK'ing and ignoring",
                       seq);
            QD_vega_send_ack(h);
            return NONE;
        }
        // The id must be stored before the acknowledgement goes out, because QD_vega_send_ack
        // takes the number from out_seq_id. From here on the command counts as received, even if a
        // later check in this function rejects it.
        d->out_seq_id = seq;
        QD_vega_send_ack(h);
    } else {
        // Three cases, with in_seq_id at 8: acknowledgement 7 repeats one already accepted and is
        // ignored, 8 is the expected one, and anything else is an error. The counter itself moves
        // on later, in QD_vega_receive_ack.
        if (static_cast<uint8_t>(seq + 1) == d->in_seq_id) {
            QD_dev_log(h, QD_LOG_INFO, "Received DUPLICATE EMV ACK (in_seq_id == %d), ignoring",
                       d->in_seq_id);
            return NONE;
        }
        if (seq != d->in_seq_id) {
            std::string t =
                tcpx::format("received ACK out-of-order, expected %d but got %d", d->in_seq_id, seq);
            return parse_fail(h, opname, cls, t.c_str());
        }
    }
    // Type 5 is the short acknowledgement and ends after the sequence id. Types 4 and 6 go on with
    // status, version and the two names, at least 26 bytes.
    if (type == 4 || type == 6) {
        uint8_t status = 0, version = 0;
        if (Q_parser_len(p) < 2 + 2 * NAME_LEN || !Q_parser_read_byte(p, &status) ||
            !Q_parser_read_byte(p, &version)) {
            return parse_fail(h, opname, cls, "message missing required fields");
        }
        // For type 6 a non-zero status is not rejected here. It travels in the header to
        // QD_vega_receive_ack, which turns it into an error with a readable reason.
        hdr.status = status;
        if (version != 1) {
            return parse_fail(h, opname, cls, "unrecognized message version");
        }
        Q_parser_consume(p, 2 * NAME_LEN);
        if (type == 4) {
            // A closed session is delivered as an ordinary message with session_closed set, not as
            // a failure. No command header is read for it, so code and status are given fixed
            // values.
            if (status == 4) {
                QD_dev_log(h, QD_LOG_INFO, "VEGA has closed the EMV session");
                hdr.session_closed = 1;
                hdr.code = VEGA_SC_NONE;
                hdr.status = 255;
            } else if (status != 0) {
                std::string t = tcpx::format("non-zero status in EMV response message (%d)", status);
                return parse_fail(h, opname, cls, t.c_str());
            } else {
                uint64_t len = 0;
                if (Q_parser_len(p) < 4) {
                    return parse_fail(h, opname, cls, "emv command header missing");
                }
                // From here hdr.status holds the response code of the command and no longer the
                // frame status, which was 0 on this path. Callers of QD_vega_receive_emv get this
                // value as rcode.
                Q_parser_read_byte(p, &hdr.code);
                Q_parser_read_byte(p, &hdr.status);
                Q_parser_read_uint(p, 2, 2, &len);
                // The length must match the rest exactly, so surplus bytes are refused as well as
                // missing ones. The four bytes checked above are code, response code and this
                // two-byte length.
                if (len != Q_parser_len(p)) {
                    return parse_fail(h, opname, cls, "truncated EMV packet, or bad length field");
                }
                // These two endings of a transaction are turned into results of their own, so the
                // operation above reports a removed card or a cancel instead of a general device
                // error.
                if (hdr.code == VEGA_SC_STOP_TRANSACTION && hdr.status == 159) {
                    QD_tcpx_log_error(h, QD_RESULT_CARDREMOVED, "chip card removed prematurely");
                    return FAIL;
                }
                if (hdr.code == VEGA_SC_STOP_TRANSACTION && hdr.status == 0) {
                    QD_tcpx_log_error(h, QD_RESULT_CANCEL, "canceled");
                    return FAIL;
                }
            }
        }
    }
    return queue_rule(h, d, hdr, p, queue_vega);
}

// Reads the header of one received message (id already taken off, F0/F1
// payloads unpacked).  MSG leaves p at the rest; NONE and FAIL free it.
Parsed parse(QD_t *h, QD_tcpx_msg_hdr_t &hdr, Q_parser_t *&p, const char *opname, bool queue_vega) {
    QD_tcpx_data_t *d = data(h);
    if (d == nullptr || p == nullptr) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "%s failed: %s", opname,
                          "parse_message_int called with invalid params");
        return FAIL;
    }
    Parsed r = MSG;
    if (strcasecmp(hdr.id, "F0") == 0 || strcasecmp(hdr.id, "F1") == 0) {
        bool card = strcasecmp(hdr.id, "F0") == 0;
        const char *cls = card ? "card" : "vega";
        uint64_t len = 0;
        // The outer length counts everything after itself and must match exactly. The test for at
        // least two bytes that follows lets the card branch read code and status without checking
        // those reads.
        if (!Q_parser_read_uint(p, 1, 2, &len) || len != Q_parser_len(p)) {
            r = parse_fail(h, opname, cls, "invalid length or truncated message");
        } else if (len < 2) {
            r = parse_fail(h, opname, cls, "message missing required fields");
        } else if (card) {
            hdr.kind = TCPX_KIND_CARD;
            Q_parser_read_byte(p, &hdr.code);
            Q_parser_read_byte(p, &hdr.status);
        } else {
            r = parse_vega(h, d, hdr, p, opname, queue_vega);
        }
    } else {
        // Every id other than F0 and F1 has a plain layout: one status byte, then the data. An
        // empty payload is therefore an error, while a lone status byte is a complete message.
        hdr.kind = TCPX_KIND_GENERIC;
        if (!Q_parser_read_byte(p, &hdr.status)) {
            r = parse_fail(h, opname, "generic", "truncated message (no status byte)");
        }
    }
    // A parser still held here is freed for both NONE and FAIL, so callers go on or return without
    // cleaning up. After queueing, p is already null.
    if (r != MSG) {
        Q_parser_destroy(p);
        p = nullptr;
    }
    return r;
}

// The next message from the messenger with its id read and its payload
// unpacked; NULL when none is there.
Q_parser_t *receive(QD_t *h, QD_tcpx_msg_hdr_t &hdr, bool *ack_seen) {
    // Loops past messages too short to hold an id and past acknowledgements that stand before a
    // message. ack_seen is only ever raised here, not lowered, so the caller has to start it at
    // false.
    for (;;) {
        bool ack = false;
        Q_parser_t *p = QD_messaging_fan_get_message(h, &ack);
        if (ack && ack_seen != nullptr) {
            *ack_seen = true;
        }
        if (p == nullptr) {
            if (ack && QD_messaging_has_read_messages(h)) {
                continue; // an ACK stood before it: the message is next
            }
            return nullptr;
        }
        // Wipes what an earlier round or message left in the header; parse fills in only the
        // fields its kind of message has.
        hdr = QD_tcpx_msg_hdr_t{};
        if (Q_parser_len(p) < 2) {
            Q_parser_destroy(p);
            continue;
        }
        Q_parser_read(p, hdr.id, 2);
        hdr.id[2] = '\0';
        // Skips the dot between id and payload, the same one QD_tcpx_add_message writes.
        Q_parser_consume(p, 1);
        std::string rest = rest_of(p);
        if (is_packed(hdr.id)) {
            // rest is a copy, so the old parser can be destroyed before a new one is made over the
            // unpacked bytes.
            rest = tcpx::unpack(rest);
            Q_parser_destroy(p);
            p = parser_of(rest);
        }
        log_io(h, "READ", shown(hdr.id, rest));
        return p;
    }
}

} // namespace

namespace tcpx {

std::string vega_command(uint8_t seq, uint8_t scode, uint8_t rcode, const uint8_t *bytes, size_t len) {
    std::string f;
    // The outer length covers the 32 header bytes after it: type, sequence id, status, version, 24
    // for the names, two codes and the inner length. With 10 bytes of data it is 42, sent as 00
    // 2A, high byte first.
    size_t total = len + 32;
    f += static_cast<char>(total >> 8);
    f += static_cast<char>(total & 0xFF);
    f += static_cast<char>(4);
    f += static_cast<char>(seq);
    f += '\0'; // frame status
    f += static_cast<char>(1);
    name_field(f, SENDER);
    name_field(f, RECEIVER);
    f += static_cast<char>(scode);
    f += static_cast<char>(rcode);
    // The inner length has its low byte first, unlike the outer one: 10 bytes of data give 0A 00.
    f += static_cast<char>(len & 0xFF);
    f += static_cast<char>(len >> 8);
    if (len > 0) {
        f.append(reinterpret_cast<const char *>(bytes), len);
    }
    return f;
}

std::string vega_sync(uint8_t type) {
    std::string f;
    f += '\0';
    // 27 is type, a zero, version 1 and the two names of 12. A session request has no command
    // header and no data, so the length is fixed.
    f += static_cast<char>(27);
    f += static_cast<char>(type);
    f += '\0';
    f += static_cast<char>(1);
    name_field(f, SENDER);
    name_field(f, RECEIVER);
    return f;
}

} // namespace tcpx

extern "C" {

// ---- driver data ----

QD_tcpx_data_t *QD_tcpx_data_create(void) {
    return new QD_tcpx_data_t{};
}

// Frees the parser of the entry and not the entry itself. The pointer is cleared so that it no
// longer refers to a destroyed parser.
void QD_tcpx_save_msg_destroy(QD_tcpx_save_msg_t *m) {
    if (m != nullptr) {
        Q_parser_destroy(m->parser);
        m->parser = nullptr;
    }
}

void QD_tcpx_data_destroy(QD_tcpx_data_t *d) {
    if (d == nullptr) {
        return;
    }
    // Both queues own parsers that the deques would not free by themselves. The timers go as well,
    // since their callback would otherwise run the state machine on a handle whose driver record
    // is gone.
    drop_all(d->async_queue);
    drop_all(d->pending_msgs);
    if (d->force_delay_timer != nullptr) {
        Q_event_timer_remove(d->force_delay_timer);
    }
    if (d->resend_timer != nullptr) {
        Q_event_timer_remove(d->resend_timer);
    }
    delete d;
}

QD_tcpx_data_t *QD_tcpx_data(QD_t *h) {
    return data(h);
}

void QD_tcpx_reinit_timers(QD_t *h, Q_event_t *loop) {
    QD_tcpx_data_t *d = data(h);
    if (d == nullptr) {
        return;
    }
    // Called with a new loop, this drops timers bound to the old one and makes fresh ones. A
    // running resend wait is not carried over.
    add_timer(d->force_delay_timer, loop, h);
    add_timer(d->resend_timer, loop, h);
}

void QD_tcpx_clear_state(QD_t *h, bool all) {
    if (h == nullptr) {
        return;
    }
    if (h->driver_state != nullptr) {
        // With all false, keys 1 to 11 survive and the rest up to TCPX_REMOVE_SHOWN go. The split
        // depends on the numeric order of the state keys, so a new key must be placed on the right
        // side of 12.
        for (uint64_t k = all ? 1 : 12; k <= TCPX_REMOVE_SHOWN; ++k) {
            Q_hash_multi_u64_remove(h->driver_state, k);
        }
    }
    if (h->op_timer != nullptr) {
        Q_event_timer_stop(h->op_timer);
    }
    if (QD_tcpx_data_t *d = data(h)) {
        if (d->resend_timer != nullptr) {
            Q_event_timer_stop(d->resend_timer);
        }
        if (d->force_delay_timer != nullptr) {
            Q_event_timer_stop(d->force_delay_timer);
        }
    }
}

bool QD_tcpx_has_cless(QD_t *h) {
    QD_tcpx_data_t *d = data(h);
    return d != nullptr && d->has_cless;
}

bool QD_tcpx_is_hybrid(QD_t *h) {
    const char *m = h != nullptr && h->info != nullptr ? Q_hash_dict_get(h->info, "device_model") : nullptr;
    // Compares the first six characters without regard to case, so longer model names with this
    // prefix match too. No handle, no info table or no model entry counts as not hybrid.
    return m != nullptr && strncasecmp(m, "iUP250", 6) == 0;
}

QD_lang_t QD_tcpx_get_current_language(QD_t *h) {
    QD_lang_t l = QD_dev_get_current_language(h);
    // Two languages are supported; whatever the device layer reports other than French becomes
    // English.
    return l == QD_LANG_FR ? QD_LANG_FR : QD_LANG_EN;
}

void QD_tcpx_log_error(QD_t *h, QD_result_t code, const char *format, ...) {
    if (h == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    qd::set_result_v(h, code, QD_LOG_INFO, "TCPX", format, ap);
    va_end(ap);
}

// ---- sending ----

bool QD_tcpx_add_message(QD_t *h, const char *id, const void *bytes, size_t len) {
    QD_tcpx_data_t *d = data(h);
    if (d == nullptr || id == nullptr || std::strlen(id) != 2) {
        return false;
    }
    std::string payload(static_cast<const char *>(bytes), bytes != nullptr ? len : 0);
    // The stored form is id, dot, payload. The duplicate rules in QD_tcpx_get_any_message compare
    // these first three characters, for example "58.".
    std::string msg = std::string(id) + ".";
    msg += is_packed(id) ? tcpx::pack(payload) : payload;
    // payload[2] is the VEGA type, after the two length bytes. Session requests have other types
    // and take the normal path through the messenger. This path returns before last_tx is updated,
    // so VEGA frames do not disturb the duplicate filter.
    if (strcasecmp(id, "F1") == 0 && payload.size() > 2 &&
        (payload[2] == 4 || payload[2] == 5 || payload[2] == 6)) {
        // VEGA frames bypass the link acknowledgement: the terminal
        // acknowledges them in VEGA itself.
        log_io(h, "WRITE ASYNC", payload);
        std::string frame;
        frame += STX;
        frame += msg;
        frame += ETX;
        // The check byte covers id to ETX and leaves out STX, hence the start at offset 1. It has
        // to be computed after ETX is appended.
        frame += static_cast<char>(Q_mem_calc_lrc(frame.data() + 1, frame.size() - 1));
        QD_dev_add_write(h, frame.data(), frame.size(), 0);
        // Only commands are kept for resending. An acknowledgement sent while a command is still
        // waiting for its own must not replace the frame that QD_vega_receive_ack would write
        // again.
        if (payload[2] == 4) {
            d->last_frame = frame;
        }
        return true;
    }
    log_io(h, "WRITE", shown(id, payload));
    QD_messaging_add_message(h, msg.data(), msg.size());
    if (d->last_tx_id == id || strcasecmp(d->last_rx_hdr.id, id) == 0) {
        // A request of the kind last answered (a repeated command, or the
        // same question asked again after others, such as the card
        // reader's status after a beep) may well get the same answer: it is
        // a new one, never taken for a duplicate of the last.
        d->last_rx_hdr = QD_tcpx_msg_hdr_t{};
    }
    // Moves the history back by one step before storing the new message; in the other order both
    // slots would hold the same command and every reply would look like one to a repeat.
    d->prev_tx = std::move(d->last_tx);
    d->prev_tx_id = std::move(d->last_tx_id);
    d->last_tx = msg;
    d->last_tx_id = id;
    return true;
}

bool QD_tcpx_add_message_str(QD_t *h, const char *id, const char *text) {
    return QD_tcpx_add_message(h, id, text, text != nullptr ? std::strlen(text) : 0);
}

bool QD_tcpx_add_card_message(QD_t *h, uint8_t function, uint8_t subfunction, const void *bytes, size_t len) {
    std::string p;
    // The length counts the four bytes after it, function, two zeros and subfunction, plus the
    // data: 3 bytes of data give 00 07.
    size_t total = len + 4;
    p += static_cast<char>(total >> 8);
    p += static_cast<char>(total & 0xFF);
    p += static_cast<char>(function);
    p += '\0';
    p += '\0';
    p += static_cast<char>(subfunction);
    if (bytes != nullptr && len > 0) {
        p.append(static_cast<const char *>(bytes), len);
    }
    return QD_tcpx_add_message(h, "F0", p.data(), p.size());
}

int QD_vega_send_emv(QD_t *h, uint8_t scode, uint8_t rcode, const void *bytes, size_t len,
                     uint64_t resend_ms) {
    QD_tcpx_data_t *d = data(h);
    if (d == nullptr) {
        return Q_SM_ERROR;
    }
    if (len > TCPX_VEGA_MAX_DATA) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "too much data in send command (%llu bytes), max is 498",
                          static_cast<unsigned long long>(len));
        return Q_SM_ERROR;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "Send EMV command (in_seq_id == %d)", d->in_seq_id);
    // Whatever is still queued belongs to the exchange before this one. Left in place, it would be
    // taken first and read as the answer to the new command.
    if (!d->async_queue.empty()) {
        QD_dev_log(h, QD_LOG_WARN,
                   "Unexpected async messages remain in queue, flushed %d messages before send",
                   static_cast<int>(d->async_queue.size()));
        drop_all(d->async_queue);
    }
    // The sequence id is used but not advanced here. It moves on when the acknowledgement is
    // accepted, so resends carry the same id and the terminal can recognise them.
    std::string f = tcpx::vega_command(d->in_seq_id, scode, rcode, static_cast<const uint8_t *>(bytes), len);
    QD_tcpx_add_message(h, "F1", f.data(), f.size());
    // Each command starts with a full set of resends. A resend_ms of 0 selects the default
    // interval.
    d->resend_count = 0;
    d->resend_ms = resend_ms != 0 ? resend_ms : TCPX_VEGA_RESEND_MS;
    if (d->resend_timer != nullptr) {
        Q_event_timer_start(d->resend_timer, d->resend_ms);
    }
    return Q_SM_NEXT;
}

int QD_vega_send_sync_message(QD_t *h, uint8_t type) {
    std::string f = tcpx::vega_sync(type);
    QD_tcpx_add_message(h, "F1", f.data(), f.size());
    // Session requests are guarded by the operation timer, not the resend timer;
    // QD_vega_receive_sync_response stops it once an answer or an error is there.
    if (h != nullptr && h->op_timer != nullptr) {
        Q_event_timer_start(h->op_timer, TCPX_TIMEOUT_SESSION);
    }
    return Q_SM_NEXT;
}

void QD_vega_send_ack(QD_t *h) {
    QD_tcpx_data_t *d = data(h);
    if (d == nullptr) {
        return;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "Send EMV ACK (out_seq_id == %d)", d->out_seq_id);
    // A length of 2, type 5 and the id being acknowledged. The id comes from the driver record, so
    // out_seq_id must be set before the call.
    const char f[] = {0, 2, 5, static_cast<char>(d->out_seq_id)};
    QD_tcpx_add_message(h, "F1", f, sizeof f);
}

int QD_vega_send_amount(QD_t *h) {
    uint64_t rcode = 0, amount = 0;
    if (h == nullptr || h->driver_state == nullptr) {
        return Q_SM_ERROR;
    }
    Q_hash_multi_u64_get_uint(h->driver_state, TCPX_VEGA_RCODE, &rcode);
    if (rcode != 255) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "unexpected response code (0x%02X)",
                          static_cast<unsigned>(rcode));
        return Q_SM_ERROR;
    }
    Q_hash_multi_u64_get_uint(h->driver_state, TCPX_AMOUNT, &amount);
    // An amount of zero is replaced by a constant before it is turned into text, so the terminal
    // does not receive "0" as the amount.
    if (amount == 0) {
        amount = TCPX_ZERO_AMOUNT_SENT;
    }
    std::string text = std::to_string(amount);
    std::string dat;
    // The amount goes as decimal text after a two-byte length, low byte first: 1250 is sent as 04
    // 00 and then "1250". The three closing bytes are not counted in that length.
    dat += static_cast<char>(text.size() & 0xFF);
    dat += static_cast<char>(text.size() >> 8);
    dat += text;
    dat += static_cast<char>(1);
    dat += '\0';
    dat += '0';
    return QD_vega_send_emv(h, VEGA_SC_GET_AMOUNT, 1, dat.data(), dat.size(), 0);
}

// ---- receiving ----

Q_parser_t *QD_tcpx_get_any_message(QD_t *h, QD_tcpx_msg_hdr_t *hdr, int *ok, const char *opname,
                                    bool queue_vega, bool *ack_seen) {
    if (hdr != nullptr) {
        *hdr = QD_tcpx_msg_hdr_t{};
    }
    if (h == nullptr || ok == nullptr || hdr == nullptr || data(h) == nullptr) {
        if (ok != nullptr) {
            *ok = 0;
        }
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "%s failed: get_message given bad function params",
                          opname != nullptr ? opname : "");
        return nullptr;
    }
    QD_tcpx_data_t *d = data(h);
    *ok = 1;
    for (;;) {
        Q_parser_t *p = nullptr;
        // Messages set aside by await_ack came in before whatever is still on the link, so they go
        // first. They were parsed then and must not go through parse again.
        if (!d->pending_msgs.empty()) {
            *hdr = d->pending_msgs.front().hdr;
            p = d->pending_msgs.front().parser;
            d->pending_msgs.pop_front();
        } else {
            p = receive(h, *hdr, ack_seen);
            if (p == nullptr) {
                break;
            }
            Parsed r = parse(h, *hdr, p, opname, queue_vega);
            if (r == FAIL) {
                *ok = 0;
                return nullptr;
            }
            // The message was queued or ignored, so the loop looks for another. FAIL ends the call
            // instead, with ok at 0; a null return with ok at 1 means nothing has arrived yet.
            if (r == NONE) {
                continue;
            }
        }
        if (hdr->kind == TCPX_KIND_VEGA_SYNC) {
            // A session answer's result sits after its sequence id, where a
            // command carries its frame status: 0 done, 7 a session was
            // already open, 3 none was open.
            uint8_t result = 0;
            if (Q_parser_read_byte(p, &result)) {
                hdr->status = result;
            }
        }
        // VEGA commands and acknowledgements skip the filter below: their sequence ids have
        // already sorted out repeats, and two different commands may well carry equal data.
        if (hdr->kind == TCPX_KIND_VEGA_ASYNC || hdr->kind == TCPX_KIND_VEGA_ACK) {
            hdr->requeued = 1;
            return p;
        }
        std::string rest = rest_of(p);
        // A message counts as a repeat when both payload and header equal the last one delivered.
        // QD_tcpx_add_message blanks the stored header when the same kind of request is sent
        // again, which lets the first new answer through here.
        if (rest != d->last_rx_payload || !same_hdr(*hdr, d->last_rx_hdr)) {
            d->last_rx_payload = rest;
            d->last_rx_hdr = *hdr;
            QD_dev_log(h, QD_LOG_DEBUG, "Updating previously received message.");
            hdr->requeued = 1;
            return p;
        }
        // Decides whether two equal replies answer two commands. The last two sent must share an
        // id; for 40, 56, 60 and 58 that is enough even if their data differ, while for other ids
        // the two commands must be identical.
        bool repeated =
            !d->last_tx_id.empty() && d->prev_tx_id == d->last_tx_id &&
            (d->last_tx_id == "40" || d->last_tx_id == "56" || d->last_tx_id == "60" ||
             (d->prev_tx.compare(0, 3, "58.") == 0 && d->last_tx.compare(0, 3, d->prev_tx, 0, 3) == 0) ||
             d->prev_tx == d->last_tx);
        if (repeated) {
            // One extra reply per repeated command: the next one is a true
            // duplicate again.
            d->prev_tx.clear();
            d->prev_tx_id.clear();
            QD_dev_log(h, QD_LOG_DEBUG, "Keeping duplicate message, because duplicate command was sent.");
            hdr->requeued = 1;
            return p;
        }
        QD_dev_log(h, QD_LOG_DEBUG, "Ignoring duplicate message.");
        Q_parser_destroy(p);
    }
    // The link has nothing more, so a VEGA message queued during an earlier wait may be delivered
    // now. With queue_vega set the caller wants other kinds, and the queue stays as it is.
    if (!queue_vega && *ok == 1) {
        Q_parser_t *p = nullptr;
        if (take_queued(h, d, *hdr, p)) {
            hdr->requeued = 1;
            return p;
        }
    }
    return nullptr;
}

Q_parser_t *QD_tcpx_get_basic_message_ex(QD_t *h, char **id, uint8_t *status, int *ok, bool strict,
                                         const char *opname) {
    for (;;) {
        QD_tcpx_msg_hdr_t hdr{};
        // Without strict, VEGA commands and acknowledgements go to the queue, and a card or
        // session answer is an error. With strict they are handed out here and dropped like other
        // wrong kinds, and the wait goes on.
        Q_parser_t *p = QD_tcpx_get_any_message(h, &hdr, ok, opname, !strict, nullptr);
        if (p == nullptr) {
            return nullptr;
        }
        if (hdr.kind != TCPX_KIND_GENERIC) {
            Q_parser_destroy(p);
            if (strict) {
                QD_dev_log(h, QD_LOG_INFO, "%s: ignoring response with wrong message type", opname);
                continue;
            }
            QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s failed: invalid response message type", opname);
            *ok = 0;
            return nullptr;
        }
        if (id != nullptr) {
            *id = strdup(hdr.id);
        }
        if (status != nullptr) {
            *status = hdr.status;
        }
        return p;
    }
}

Q_parser_t *QD_tcpx_get_basic_message(QD_t *h, char **id, uint8_t *status, int *ok, const char *opname) {
    return QD_tcpx_get_basic_message_ex(h, id, status, ok, false, opname);
}

Q_parser_t *QD_tcpx_get_card_message(QD_t *h, uint8_t *function, uint8_t *status, int *ok,
                                     const char *opname) {
    if (function == nullptr || status == nullptr || ok == nullptr) {
        if (ok != nullptr) {
            *ok = 0;
        }
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "%s failed: get_card_message given bad function params",
                          opname);
        return nullptr;
    }
    QD_tcpx_msg_hdr_t hdr{};
    // VEGA traffic is put in the queue while a card answer is awaited, so a command the terminal
    // sends in between does not fail the card operation.
    Q_parser_t *p = QD_tcpx_get_any_message(h, &hdr, ok, opname, true, nullptr);
    if (p == nullptr) {
        return nullptr;
    }
    if (hdr.kind != TCPX_KIND_CARD) {
        Q_parser_destroy(p);
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s failed: invalid response message type", opname);
        *ok = 0;
        return nullptr;
    }
    *function = hdr.code;
    *status = hdr.status;
    return p;
}

namespace {

bool await_ack(QD_t *h, int *ok, bool *got_async) {
    QD_tcpx_data_t *d = data(h);
    *ok = 1;
    if (got_async != nullptr) {
        *got_async = false;
    }
    if (d == nullptr) {
        *ok = 0;
        return false;
    }
    bool seen = false;
    // An acknowledgement and a message can come from the same receive call. The flag is therefore
    // tested after the message has been stored, so the message is not lost when the wait ends.
    while (!seen) {
        QD_tcpx_msg_hdr_t hdr{};
        bool ack = false;
        Q_parser_t *p = receive(h, hdr, &ack);
        seen = seen || ack;
        if (p == nullptr) {
            // Nothing more to read. The result is false with ok still 1, which tells the caller to
            // come back later, while false with ok at 0 is a failure.
            break;
        }
        Parsed r = parse(h, hdr, p, "tcpx get ack", true);
        if (r == FAIL) {
            *ok = 0;
            return false;
        }
        if (r == NONE) {
            // With queue_vega set, a terminal request ends up in async_queue and parse gives NONE,
            // so its kind is read from the header. QD_tcpx_get_ack passes no got_async, and such a
            // request then leaves it waiting.
            if (got_async != nullptr && hdr.kind == TCPX_KIND_VEGA_ASYNC) {
                // A request of the terminal answers the wait as well.
                *got_async = true;
                return true;
            }
            continue;
        }
        QD_dev_log(h, QD_LOG_DEBUG, "Queueing non-EMV request while waiting for ack");
        // Card, generic and session messages are kept with their parsed headers for the next
        // QD_tcpx_get_any_message, which takes them before reading the link.
        d->pending_msgs.push_back(QD_tcpx_save_msg_t{hdr, p});
    }
    return seen;
}

} // namespace

bool QD_tcpx_get_ack(QD_t *h, int *ok) {
    int dummy = 0;
    return await_ack(h, ok != nullptr ? ok : &dummy, nullptr);
}

bool QD_tcpx_get_ack_or_async(QD_t *h, int *ok, bool *got_async) {
    int dummy = 0;
    bool g = false;
    // The local flag is passed even if the caller gave none, because its presence is what makes
    // await_ack stop at a terminal request.
    bool r = await_ack(h, ok != nullptr ? ok : &dummy, &g);
    if (got_async != nullptr) {
        *got_async = g;
    }
    return r;
}

int QD_vega_receive_sync_response(QD_t *h, uint8_t type, const char *opname, int *result) {
    if (result != nullptr) {
        *result = 1;
    }
    QD_tcpx_msg_hdr_t hdr{};
    int ok = 1;
    Q_parser_t *p = QD_tcpx_get_any_message(h, &hdr, &ok, opname, true, nullptr);
    // The operation timer keeps running while nothing has come; the stop below is reached only
    // with an answer or an error.
    if (p == nullptr && ok == 1) {
        return Q_SM_WAIT;
    }
    int r = Q_SM_NEXT;
    // The call that failed has already logged the reason, so nothing is added here. The two checks
    // after it report their own.
    if (ok == 0) {
        r = Q_SM_ERROR;
    } else if (hdr.kind != TCPX_KIND_VEGA_SYNC) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s failed: invalid response message type", opname);
        r = Q_SM_ERROR;
    } else if (hdr.code != type) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s failed: command ID mismatch", opname);
        r = Q_SM_ERROR;
    } else if (result != nullptr) {
        *result = hdr.status;
    }
    Q_parser_destroy(p);
    if (h->op_timer != nullptr) {
        Q_event_timer_stop(h->op_timer);
    }
    return r;
}

int QD_vega_receive_emv(QD_t *h, const char *opname, uint8_t *scode, uint8_t *rcode, Q_parser_t **out,
                        bool *closed) {
    QD_tcpx_msg_hdr_t hdr{};
    int ok = 1;
    Q_parser_t *p = QD_tcpx_get_any_message(h, &hdr, &ok, opname, false, nullptr);
    if (ok == 0) {
        return Q_SM_ERROR;
    }
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    if (hdr.kind != TCPX_KIND_VEGA_ASYNC) {
        Q_parser_destroy(p);
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s failed: invalid response message type", opname);
        return Q_SM_ERROR;
    }
    if (scode != nullptr) {
        *scode = hdr.code;
    }
    if (rcode != nullptr) {
        *rcode = hdr.status;
    }
    if (closed != nullptr) {
        *closed = hdr.session_closed != 0;
    }
    // The parser goes to the caller, who must destroy it, only if bytes are left. A command
    // without data gives a null out, so null together with Q_SM_NEXT is a normal result.
    if (out != nullptr && !Q_parser_is_empty(p)) {
        *out = p;
    } else {
        if (out != nullptr) {
            *out = nullptr;
        }
        Q_parser_destroy(p);
    }
    return Q_SM_NEXT;
}

int QD_vega_receive_ack(QD_t *h, const char *opname) {
    QD_tcpx_data_t *d = data(h);
    if (d == nullptr) {
        return Q_SM_ERROR;
    }
    QD_tcpx_msg_hdr_t hdr{};
    int ok = 1;
    Q_parser_t *p = QD_tcpx_get_any_message(h, &hdr, &ok, opname, false, nullptr);
    int r = Q_SM_NEXT;
    if (ok == 0) {
        r = Q_SM_ERROR;
    } else if (p == nullptr) {
        // While the timer runs this just waits. Once it has fired, its callback runs the state
        // machine again, which comes back here to resend.
        if (d->resend_timer != nullptr && Q_event_timer_get_status(d->resend_timer)) {
            return Q_SM_WAIT;
        }
        // The count starts at 0 and rises with each resend, so the stored frame is written again
        // at counts 0 to 4, five times, and the next expiry ends in a timeout error.
        if (d->resend_count > 4) {
            QD_tcpx_log_error(h, QD_RESULT_TIMEOUT,
                              "No EMV ACK RECEIVED -- RESEND MAX REACHED! (in_seq_id == %d)", d->in_seq_id);
            return Q_SM_ERROR;
        }
        QD_dev_log(h, QD_LOG_INFO, "No EMV ACK RECEIVED -- RESEND! (in_seq_id == %d)", d->in_seq_id);
        // Writes the stored bytes directly instead of building a new command, so the sequence id
        // and check byte stay the same, and the queue and resend count are not reset as
        // QD_vega_send_emv would do.
        QD_dev_add_write(h, d->last_frame.data(), d->last_frame.size(), 0);
        d->resend_count++;
        if (d->resend_timer != nullptr) {
            Q_event_timer_start(d->resend_timer, d->resend_ms);
        }
        return Q_SM_WAIT;
    } else if (hdr.kind != TCPX_KIND_VEGA_ACK) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s failed: invalid response message type", opname);
        r = Q_SM_ERROR;
    } else if (hdr.code == 6 && hdr.status != 0) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s ack failed (vega): %s (0x%02X)", opname,
                          QD_vega_ack_error_to_str(hdr.status), hdr.status);
        r = Q_SM_ERROR;
    } else {
        // The one place where the id advances, after an accepted acknowledgement. A repeat of that
        // acknowledgement is then one behind in_seq_id, which is how parse_vega and take_queued
        // recognise it.
        d->in_seq_id++;
    }
    Q_parser_destroy(p);
    if (d->resend_timer != nullptr) {
        Q_event_timer_stop(d->resend_timer);
    }
    return r;
}

// ---- queues ----

bool QD_tcpx_return_to_async_queue(QD_t *h, const QD_tcpx_msg_hdr_t *hdr, Q_parser_t *p) {
    QD_tcpx_data_t *d = data(h);
    if (d == nullptr || hdr == nullptr ||
        (hdr->kind != TCPX_KIND_VEGA_ASYNC && hdr->kind != TCPX_KIND_VEGA_ACK)) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "only VEGA async messages can be returned to the queue");
        // On false the parser still belongs to the caller. On true it has passed to the queue, or
        // was destroyed there as a repeat of the first entry.
        return false;
    }
    QD_tcpx_msg_hdr_t copy = *hdr;
    copy.requeued = 1;
    // Goes in at the front, so that a message taken out too early is the next one delivered and
    // stays ahead of those that came after it.
    enqueue(h, d, copy, p, true);
    return true;
}

void QD_tcpx_clear_async_queue(QD_t *h) {
    if (QD_tcpx_data_t *d = data(h)) {
        drop_all(d->async_queue);
    }
}

void QD_tcpx_trace(QD_t *h, int type, const uint8_t *bytes, size_t len) {
    QD_tcpx_data_t *d = data(h);
    if (d == nullptr || (type != 1 && type != 2) || bytes == nullptr) {
        QD_trace_io(h, type, bytes, len);
        return;
    }
    // Frames may arrive in pieces: where each direction stands is kept.
    QD_tcpx_data_t::TraceScan &sc = d->trace_scan[type - 1];
    // Masking works on a copy, since the caller's buffer holds the real bytes of the link.
    std::string b(reinterpret_cast<const char *>(bytes), len);
    for (char &c : b) {
        // Position counting starts at the byte after STX: 0 and 1 are the id, 2 is the dot, and
        // the payload begins at 3. ETX sets -1, and bytes outside a frame, such as the check byte,
        // pass unchanged.
        if (c == STX) {
            sc.pos = 0;
            sc.masking = false;
            continue;
        }
        if (c == ETX) {
            sc.pos = -1;
            sc.masking = false;
            continue;
        }
        if (sc.pos < 0) {
            continue;
        }
        if (sc.pos < 2) {
            sc.id[sc.pos] = c;
        } else if (sc.pos == 2) {
            // For a frame "40.12345", masking is switched on at the dot, positions 3 and 4 stay as
            // "12", and the rest up to ETX becomes stars. As pos, id and masking live in the
            // driver record, this also holds when the frame is split between calls.
            sc.masking = secret_id(std::string(sc.id, 2).c_str());
        } else if (sc.masking && sc.pos > 4) {
            c = '*';
        }
        ++sc.pos;
    }
    QD_trace_io(h, type, reinterpret_cast<const uint8_t *>(b.data()), b.size());
}

void QD_tcpx_flush_reads(QD_t *h) {
    QD_tcpx_data_t *d = data(h);
    if (d == nullptr) {
        return;
    }
    // Drops the messages set aside earlier and then those the messenger still holds,
    // acknowledgements included. The VEGA queue is not touched; QD_tcpx_clear_async_queue does
    // that.
    drop_all(d->pending_msgs);
    while (QD_messaging_has_read_messages(h)) {
        bool ack = false;
        Q_parser_destroy(QD_messaging_fan_get_message(h, &ack));
    }
}

} // extern "C"
