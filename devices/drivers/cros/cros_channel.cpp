// The "CROS_CHANNEL" I/O layer: the link handshake that tells the host the
// reader's largest block, then every CROS message as 1-16 CRC-8 packets,
// acknowledged block by block when there are several, resent on NAK or
// silence, and put together again on the way in.  Runs on the link's loop
// only.
#include "cros/cros_int.h"

#include <corlane/codec.h>

#include <kestrix/kestrix.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

namespace {

constexpr const char *LAYER_NAME = "CROS_CHANNEL";
constexpr size_t READ_CHUNK = 128;
constexpr size_t HID_DEFAULT_REPORT = 128;
// Shared limit for resent blocks and for NAKs sent in a row, both counted in resends.
constexpr int MAX_RESENDS = 5;

// Packet types of the packet buffer and of the write queue's entries.
enum : uint8_t { PKT_DATA = 0, PKT_RESEND = 1, PKT_ACK = 2, PKT_NAK = 3 };

const char *INIT_HID = "00000006D0000000006DCC";
const char *INIT_SERIAL = "00000008D0000000020100DFC1";
const char *INIT_BT = "5507003F000003E801CE";
const char *INIT_BT_FINAL = "AA508000031003E84BBB";
const uint8_t BT_PREAMBLE[10] = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10, 0x00, 0x00, 0x00, 0x00};
const uint8_t BT_ANSWER[10] = {0x66, 0x07, 0x00, 0x3F, 0x00, 0x00, 0x03, 0xE8, 0x01, 0xBD};
constexpr size_t BT_LONG_BLOCK = 78;

// State of one channel. Inbound bytes move from raw through assembly to messages; outbound ones
// from outgoing to packet, with a copy in saved until the block is acknowledged. The queue holds
// packets that arose while another was being written.
struct cros_channel_t {
    Q_io_layer_t *layer = nullptr;
    uint32_t kind = 0;
    size_t max_block = 0;
    // Set when the current handshake state owes the link an init write, so that a write event on
    // its own does not send one too early.
    bool step = false;
    int state = CROS_CH_START;
    std::string error;
    Q_event_timer_t *timer = nullptr;
    int resends = 0;
    size_t hid_out = 0, hid_in = 0;
    Q_io_meta_t read_meta{}, write_meta{};
    // packet holds the one write in progress, including one that would block; outgoing holds the
    // part of the current message not yet sent.
    std::string raw, assembly, messages, packet, outgoing, saved;
    // Block index the next incoming packet must carry; it goes back to 0 after each whole message.
    uint8_t expected = 0;
    uint8_t packet_type = PKT_DATA;
    int sent = 0, total = 0;
    std::deque<std::string> queue;

    bool hid() const { return (kind & QD_CONN_HID) != 0; }
    bool ble() const { return (kind & (QD_CONN_BLE | QD_CONN_BLESRV)) != 0; }
    const Q_io_meta_t *wmeta() const { return ble() ? &write_meta : nullptr; }
    // While this holds, new packets have to go to the queue, since filling the packet buffer would
    // overwrite a write that is not finished.
    bool busy() const { return !packet.empty() || !queue.empty(); }
};

cros_channel_t *chan(Q_io_layer_t *l) {
    return static_cast<cros_channel_t *>(Q_io_layer_handle(l));
}

const char *kind_name(const cros_channel_t *c) {
    return QD_conn_to_string(c->kind);
}

// Formats into the error text (never cut short: the text is a std::string).
__attribute__((format(printf, 2, 3))) void set_error(cros_channel_t *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    c->error = qd::cros::vformat(fmt, ap);
    va_end(ap);
}

// Prefers the link's own error text and falls back to the name of the result code when there is
// none.
const char *io_text(cros_channel_t *c, int r) {
    const char *t = Q_io_error(Q_io_layer_io(c->layer));
    return t != nullptr && *t != '\0' ? t : Q_io_result_to_str(r);
}

void stop_timer(cros_channel_t *c) {
    if (c->timer != nullptr) {
        Q_event_timer_stop(c->timer);
    }
}

void start_timer(cros_channel_t *c, uint64_t ms) {
    if (c->timer != nullptr) {
        Q_event_timer_start(c->timer, ms);
    }
}

// The channel gives up: the event in hand becomes an ERROR for the layers
// above, which read the text through the error callback.
int fail(cros_channel_t *c, Q_event_type_t *type) {
    stop_timer(c);
    c->state = CROS_CH_FAILED;
    Q_io_layer_set_error(c->layer, c->error.c_str());
    *type = Q_EVENT_ERROR;
    return Q_IO_LAYER_PASS;
}

// ---- packets ----

// On HID every write is one output report: 0x01, the bytes, zeros.
void hid_frame(const cros_channel_t *c, std::string &b) {
    if (c->hid()) {
        b.insert(b.begin(), '\x01');
        // Short packets are filled up to the report size: 14 packet bytes with a 64-byte report
        // become 15 with the leading byte, then 49 zeros.
        if (b.size() < c->hid_out) {
            b.append(c->hid_out - b.size(), '\0');
        }
    }
}

// The CRC is computed before the HID framing, so neither the leading 0x01 nor the zeros count
// towards it.
std::string wrap(cros_channel_t *c, const cros_channel_header_t &h, const void *payload, size_t n) {
    std::string pkt;
    wrap_channel_packet(&pkt, &h, payload, n);
    hid_frame(c, pkt);
    return pkt;
}

// Reads what the link below holds into the raw buffer, up to 128 bytes a
// read, until it would block or fails; on BLE only data reads count.
// Success when anything came, else why nothing did.
int read_more(cros_channel_t *c) {
    uint8_t buf[READ_CHUNK];
    const size_t before = c->raw.size();
    for (;;) {
        size_t got = 0;
        Q_io_meta_t meta{};
        int r = Q_io_layer_read(c->layer, buf, sizeof buf, &got, c->ble() ? &meta : nullptr);
        if (r != Q_IO_SUCCESS) {
            // A would-block after some bytes arrived counts as success. Any other failure is
            // returned even then, while the bytes read before it stay in the raw buffer.
            return c->raw.size() > before && r == Q_IO_WOULDBLOCK ? Q_IO_SUCCESS : r;
        }
        // Notify states and other non-data events carry no packet bytes and must not get into the
        // raw buffer.
        if (c->ble() && (meta.read_type != Q_IO_BLE_READ_DATA || meta.meta_only)) {
            continue;
        }
        if (got == 0) {
            return c->raw.size() > before ? Q_IO_SUCCESS : Q_IO_WOULDBLOCK;
        }
        c->raw.append(reinterpret_cast<const char *>(buf), got);
    }
}

// One whole packet out of the raw buffer (HID: its whole report).
int read_channel_packet(cros_channel_t *c, std::string &out) {
    // On HID the leading report byte moves every header offset by one.
    const size_t lead = c->hid() ? 1 : 0;
    for (;;) {
        bool need = false;
        size_t total = 0;
        // On HID nothing is looked at until a full report is there; otherwise the padding of a
        // report still arriving would later be taken for the next packet.
        if (c->hid() && c->raw.size() < c->hid_in) {
            need = true;
        } else if (c->raw.size() < lead + 4) {
            need = true;
        } else {
            // The length field counts the payload only; four header bytes and the CRC add 5. A
            // 10-byte payload on HID thus makes a total of 16.
            size_t n = static_cast<uint8_t>(c->raw[lead + 2]) << 8 | static_cast<uint8_t>(c->raw[lead + 3]);
            total = lead + n + 5;
            need = c->raw.size() < total;
        }
        if (!need) {
            out = c->raw.substr(0, total);
            // On HID the padding goes with the packet: with 64-byte reports a 16-byte packet
            // removes 64 bytes, but only the 16 are handed out.
            c->raw.erase(0, c->hid() ? std::max(total, c->hid_in) : total);
            return Q_IO_SUCCESS;
        }
        int r = read_more(c);
        if (r != Q_IO_SUCCESS) {
            return r;
        }
    }
}

// Writes the packet buffer below until it is empty or the link stops it.
int write_from_packet_buf(cros_channel_t *c, uint8_t type) {
    // Recording the type lets on_write_running hand a blocked packet back to the function that has
    // to finish its bookkeeping.
    c->packet_type = type;
    if (c->packet.empty()) {
        return Q_IO_SUCCESS;
    }
    int r = Q_io_layer_write(c->layer, c->packet.data(), c->packet.size(), c->wmeta());
    // The packet is dropped only after a full success. On would-block it stays, and the next call
    // offers the same bytes again.
    if (r == Q_IO_SUCCESS) {
        c->packet.clear();
    }
    return r;
}

bool enqueue(cros_channel_t *c, std::string pkt, uint8_t type) {
    // A full queue refuses the packet, and each caller turns that into an error.
    if (c->queue.size() >= CROS_WRITE_QUEUE_MAX) {
        return false;
    }
    pkt.push_back(static_cast<char>(type));
    c->queue.push_back(std::move(pkt));
    return true;
}

cros_channel_header_t block_header(cros_channel_t *c, bool resend) {
    cros_channel_header_t h;
    h.resend = resend;
    h.count = c->total;
    h.index = static_cast<uint8_t>(c->sent);
    return h;
}

// Sends the next block of the outgoing message. With resume set, it finishes a block that already
// sits in the packet buffer and then does the bookkeeping that was put off. It starts a new resend
// count for the block.
int write_next_packet(cros_channel_t *c, bool resume) {
    stop_timer(c);
    c->resends = 0;
    if (c->sent >= c->total) {
        set_error(c, "Error writing channel packet: invalid params in function call");
        return Q_IO_INVALID;
    }
    // outgoing is shortened only after the write succeeds, so a resumed call computes the same
    // block size as the call that built the packet.
    size_t n = std::min(c->max_block, c->outgoing.size());
    cros_channel_header_t h = block_header(c, false);
    if (resume) {
        if (c->packet.empty()) {
            return Q_IO_SUCCESS;
        }
    } else if (c->busy()) {
        // Would-block is returned for a queued block too: on_write_running picks it up later and
        // comes back here with resume set.
        if (!enqueue(c, wrap(c, h, c->outgoing.data(), n), PKT_DATA)) {
            set_error(c, "Error writing channel packet: write queue full");
            return Q_IO_NORESOURCES;
        }
        return Q_IO_WOULDBLOCK;
    } else {
        c->packet = wrap(c, h, c->outgoing.data(), n);
    }
    int r = write_from_packet_buf(c, PKT_DATA);
    if (r == Q_IO_WOULDBLOCK) {
        return r;
    }
    if (r != Q_IO_SUCCESS) {
        set_error(c, "Error writing channel packet: %s", io_text(c, r));
        return r;
    }
    // Only messages of several blocks are acknowledged block by block, so a single block needs
    // neither the timer nor a saved copy. The copy carries the resend flag and must be made before
    // the index advances and the bytes are erased.
    if (c->total > 1) {
        start_timer(c, CROS_RESEND_MS);
        c->saved = wrap(c, block_header(c, true), c->outgoing.data(), n);
    }
    // With blocks of 64, a 150-byte message goes out as 64, 64 and 22 bytes, and sent ends at 3,
    // equal to total.
    c->outgoing.erase(0, n);
    c->sent += 1;
    return Q_IO_SUCCESS;
}

// An ACK or NAK with the given header; without one, finishes the one the
// packet buffer holds.
int write_acknak_packet(cros_channel_t *c, const cros_channel_header_t *h) {
    if (h == nullptr) {
        bool nak = c->packet_type == PKT_NAK;
        // The sixth NAK in a row is refused. The reason code of a blocked NAK is not kept, so the
        // text shows -1 here.
        if (nak && c->resends > MAX_RESENDS - 1) {
            set_error(c, "Error reading channel packet: bad packet (code %d), reached max resend attempts",
                      -1);
            return Q_IO_ERROR;
        }
        int r = write_from_packet_buf(c, c->packet_type);
        if (r == Q_IO_SUCCESS && nak) {
            c->resends += 1;
        } else if (r != Q_IO_SUCCESS && r != Q_IO_WOULDBLOCK) {
            set_error(c, "Error writing channel %s packet: %s", nak ? "NAK" : "ACK", io_text(c, r));
        }
        return r;
    }
    const bool nak = h->code != 0;
    const char *what = nak ? "NAK" : "ACK";
    // The limit applies to NAKs alone; an ACK may always go out. The count falls back to 0 when a
    // good block arrives or a new block is sent.
    if (nak && c->resends > MAX_RESENDS - 1) {
        set_error(c, "Error reading channel packet: bad packet (code %d), reached max resend attempts",
                  h->code);
        return Q_IO_ERROR;
    }
    std::string pkt = wrap(c, *h, nullptr, 0);
    // Another packet is still being written, so this one waits its turn. Queueing counts as
    // success, because on_write_running sends it later.
    if (c->busy()) {
        if (!enqueue(c, std::move(pkt), nak ? PKT_NAK : PKT_ACK)) {
            set_error(c, "Error writing %s packet: write queue full", what);
            return Q_IO_ERROR;
        }
        return Q_IO_SUCCESS;
    }
    c->packet = std::move(pkt);
    int r = write_from_packet_buf(c, nak ? PKT_NAK : PKT_ACK);
    // A NAK counts as an attempt only once it has really been written, not when it blocks or is
    // queued.
    if (r == Q_IO_SUCCESS && nak) {
        c->resends += 1;
    } else if (r != Q_IO_SUCCESS && r != Q_IO_WOULDBLOCK) {
        set_error(c, "Error writing channel %s packet: %s", what, io_text(c, r));
    }
    return r;
}

int write_retry_packet(cros_channel_t *c) {
    stop_timer(c);
    if (c->saved.empty()) {
        set_error(c, "Error writing channel packet: resend #%d failed, %s", c->resends + 1,
                  "no saved message available to resend");
        return Q_IO_INVALID;
    }
    // Five resends are allowed; the sixth call fails. The text names the attempt that could not be
    // made, hence the + 1.
    if (c->resends >= MAX_RESENDS) {
        set_error(c, "Error writing channel packet: resend #%d failed, %s", c->resends + 1,
                  "max resend attempts reached");
        return Q_IO_ERROR;
    }
    if (c->packet.empty()) {
        c->packet = c->saved;
    }
    int r = write_from_packet_buf(c, PKT_RESEND);
    // The timer starts again only when the copy is out; a blocked resend is finished from
    // on_write_running with the same count.
    if (r == Q_IO_SUCCESS) {
        start_timer(c, CROS_RESEND_MS);
        c->resends += 1;
    } else if (r != Q_IO_WOULDBLOCK) {
        set_error(c, "Error writing channel packet: resend #%d failed, %s", c->resends + 1, io_text(c, r));
    }
    return r;
}

// Would-block is no failure: the packet stays buffered and a later write event finishes it.
bool hard(int r) {
    return r != Q_IO_SUCCESS && r != Q_IO_WOULDBLOCK;
}

// ---- running ----

int on_read_running(cros_channel_t *c, Q_event_type_t *type) {
    bool raise_write = false;
    for (;;) {
        std::string pkt;
        int r = read_channel_packet(c, pkt);
        if (r == Q_IO_WOULDBLOCK) {
            break;
        }
        if (r != Q_IO_SUCCESS) {
            set_error(c, "Error reading channel packet: %s", io_text(c, r));
            return fail(c, type);
        }
        cros_channel_header_t h;
        int reason = unwrap_channel_packet(&pkt, c->hid(), &h);
        if (reason != 0) {
            // A damaged packet has no header to rely on, so the NAK carries only the reason and no
            // block count. What was assembled so far is kept for the repeated block.
            cros_channel_header_t nak;
            nak.code = static_cast<uint8_t>(reason);
            nak.count = 0;
            r = write_acknak_packet(c, &nak);
        } else if (pkt.empty()) {
            // The reader's ACK or NAK of our last block.
            stop_timer(c);
            // A NAK without a saved block has nothing to repeat and is ignored.
            if (h.code != 0) {
                r = !c->saved.empty() ? write_retry_packet(c) : Q_IO_SUCCESS;
            } else {
                // The acknowledged copy must go before the next block is written, as write_cb also
                // takes a non-empty saved to mean that a message is still under way.
                c->saved.clear();
                if (!c->outgoing.empty()) {
                    r = write_next_packet(c, false);
                } else {
                    raise_write = true;
                }
            }
        } else if (h.index != c->expected) {
            stop_timer(c);
            cros_channel_header_t nak;
            nak.code = 6;
            nak.count = h.count;
            nak.index = c->expected;
            r = write_acknak_packet(c, &nak);
        } else {
            c->resends = 0;
            stop_timer(c);
            c->assembly += pkt;
            // Indexes run from 0 to count - 1, so with a count of 3 the message is complete after
            // index 2. Only then do its bytes become readable above, which means upper layers
            // never see part of an inbound message from here.
            if (h.index < h.count - 1) {
                c->expected += 1;
            } else {
                c->messages += c->assembly;
                c->assembly.clear();
                c->expected = 0;
            }
            // A message of a single block gets no ACK, matching the sending side.
            if (h.count >= 2) {
                cros_channel_header_t ack;
                ack.count = h.count;
                ack.index = h.index;
                r = write_acknak_packet(c, &ack);
            }
        }
        if (hard(r)) {
            return fail(c, type);
        }
    }
    // Checked after the loop, because a later packet in the same run may have changed what is
    // outstanding.
    if (raise_write && c->outgoing.empty() && c->saved.empty()) {
        // The last block of a message was taken: a writer that was told to
        // wait may send its next one.
        Q_io_layer_raise(c->layer, Q_EVENT_WRITE);
    }
    // The read event goes up only when read_cb has something to give; ACKs, NAKs and partial
    // messages end here.
    return c->messages.empty() ? Q_IO_LAYER_CONSUME : Q_IO_LAYER_PASS;
}

int on_write_running(cros_channel_t *c, Q_event_type_t *type) {
    while (c->busy()) {
        // The packet buffer is refilled only when empty, so packets leave in the order they were
        // queued.
        if (c->packet.empty()) {
            std::string e = std::move(c->queue.front());
            c->queue.pop_front();
            // An entry of one byte holds nothing but its type, so there is nothing to send.
            if (e.size() < 2) {
                continue;
            }
            // The type byte is read before it is removed. PKT_RESEND is not accepted, as resends
            // are never queued but written from the saved copy.
            auto t = static_cast<uint8_t>(e.back());
            if (t != PKT_DATA && t != PKT_ACK && t != PKT_NAK) {
                set_error(c, "invalid message type in queue: %d", t);
                return fail(c, type);
            }
            e.pop_back();
            c->packet = std::move(e);
            c->packet_type = t;
        }
        int r;
        switch (c->packet_type) {
        case PKT_DATA:
            // Each type goes back to the function that made the packet, so that its counters,
            // timer and saved copy are updated when the write completes.
            r = write_next_packet(c, true);
            break;
        case PKT_RESEND:
            r = write_retry_packet(c);
            break;
        default:
            r = write_acknak_packet(c, nullptr);
            break;
        }
        if (r == Q_IO_WOULDBLOCK) {
            break;
        }
        if (r != Q_IO_SUCCESS) {
            return fail(c, type);
        }
    }
    // Layers above may write only when no block is left to send or to be acknowledged; until then
    // write_cb would turn them away, so the event stops here.
    return !c->outgoing.empty() || !c->saved.empty() ? Q_IO_LAYER_CONSUME : Q_IO_LAYER_PASS;
}

// ---- handshake ----

// Writes a fixed init message (hex), after dropping what the link holds.
int write_init_packet(cros_channel_t *c, const char *hex_text) {
    {
        uint8_t buf[READ_CHUNK];
        size_t got = 0;
        Q_io_meta_t meta{};
        // Old input must go, or it would be taken for the answer to this message. On BLE a read
        // may succeed with no bytes, so there the loop runs on until the read itself stops
        // succeeding.
        while (Q_io_layer_read(c->layer, buf, sizeof buf, &got, c->ble() ? &meta : nullptr) == Q_IO_SUCCESS &&
               (got > 0 || c->ble())) {
        }
        c->raw.clear();
    }
    std::string bytes;
    if (!qd::cros::unhex(hex_text, bytes)) {
        set_error(c, "Error writing init message: could not convert hex to binary");
        return Q_IO_INVALID;
    }
    hid_frame(c, bytes);
    c->packet = std::move(bytes);
    int r = write_from_packet_buf(c, PKT_DATA);
    // A blocked init write is not an error: the bytes stay in the packet buffer and the state's
    // next write event finishes them.
    if (hard(r)) {
        set_error(c, "Error writing init message: %s", io_text(c, r));
    }
    return r;
}

void timeout_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *c = static_cast<cros_channel_t *>(arg);
    stop_timer(c);
    if (c->state == CROS_CH_FAILED) {
        return;
    }
    // Before the channel runs, the timer guards the whole handshake; afterwards the same timer
    // means that a block was not acknowledged.
    if (c->state < CROS_CH_RUNNING) {
        set_error(c, "Channel: timeout while initializing %s connection", kind_name(c));
    } else if (c->resends > MAX_RESENDS - 1) {
        set_error(c, "Error during channel packet send: retry (timeout) failed, hit resend limit");
    } else {
        int r = write_retry_packet(c);
        if (!hard(r)) {
            return;
        }
        // write_retry_packet has already set a text with this prefix, which is cut off so that the
        // new sentence does not contain two introductions.
        std::string why = c->error;
        const std::string prefix = "Error writing channel packet: ";
        if (why.compare(0, prefix.size(), prefix) == 0) {
            why.erase(0, prefix.size());
        }
        set_error(c, "Error during channel packet send: retry (timeout) failed, %s", why.c_str());
    }
    c->state = CROS_CH_FAILED;
    Q_io_layer_set_error(c->layer, c->error.c_str());
    // No event is in hand in a timer callback, so the error has to be raised as a new one, where
    // fail() can change the current event.
    Q_io_layer_raise(c->layer, Q_EVENT_ERROR);
}

// The init write of state 0 by link kind; answers the io result.
int start_init(cros_channel_t *c) {
    if (c->hid()) {
        return write_init_packet(c, INIT_HID);
    }
    if ((c->kind & QD_CONN_SERIAL) != 0) {
        return write_init_packet(c, INIT_SERIAL);
    }
    if ((c->kind & (QD_CONN_BLUETOOTH | QD_CONN_MFI)) != 0) {
        return write_init_packet(c, INIT_BT);
    }
    if (c->ble()) {
        // BLE starts by subscribing to notifications with a write that carries no bytes, only
        // metadata. on_ble_notify waits for its confirmation before the first init message is
        // sent.
        std::strcpy(c->write_meta.service_uuid, "FFA0");
        std::strcpy(c->write_meta.characteristic_uuid, "FFA1");
        c->write_meta.notify = true;
        c->write_meta.write_type = Q_IO_BLE_WRITE_SET_NOTIFY;
        c->write_meta.meta_only = true;
        int r = Q_io_layer_write(c->layer, "", 0, &c->write_meta);
        if (hard(r)) {
            set_error(c, "Error writing meta-only message: %s", io_text(c, r));
        }
        return r;
    }
    // The text is emptied so that an error from an earlier attempt is not reported for this link
    // kind.
    c->error.clear();
    return Q_IO_INVALID;
}

// HID and serial links need a single exchange and go straight to the final reply; Bluetooth and
// accessory sessions first wait for an answer, and BLE waits for the notify state before that.
int next_after_start(const cros_channel_t *c) {
    if ((c->kind & (QD_CONN_HID | QD_CONN_SERIAL)) != 0) {
        return CROS_CH_FINAL;
    }
    if ((c->kind & (QD_CONN_BLUETOOTH | QD_CONN_MFI)) != 0) {
        return CROS_CH_HANDSHAKE;
    }
    return CROS_CH_BLE_NOTIFY;
}

// An init write of the current state started: the handshake's one timer
// runs from the first; when the write completed the state moves on.
int init_written(cros_channel_t *c, int r, int next, Q_event_type_t *type) {
    if (hard(r)) {
        return fail(c, type);
    }
    // Started only when idle, so all handshake steps share one CROS_INIT_MS budget; restarting it
    // at each step would stretch the limit.
    if (c->timer != nullptr && !Q_event_timer_get_status(c->timer)) {
        start_timer(c, CROS_INIT_MS);
    }
    // When the write would block, state and step stay as they are, and the next write event comes
    // back to the same place to finish it.
    if (r == Q_IO_SUCCESS) {
        c->packet.clear();
        c->step = false;
        c->state = next;
    }
    return Q_IO_LAYER_CONSUME;
}

int on_start(cros_channel_t *c, Q_event_type_t *type) {
    // The timer is made once and survives reset_cb, so a reconnect reuses it.
    if (c->timer == nullptr) {
        Q_event_t *loop = Q_io_get_loop(Q_io_layer_io(c->layer));
        c->timer = Q_event_timer_add(loop, timeout_cb, c);
        Q_event_timer_set_firecount(c->timer, 1);
    }
    if (!c->packet.empty()) {
        // The init write that would block, finished.
        return init_written(c, write_from_packet_buf(c, PKT_DATA), next_after_start(c), type);
    }
    if (c->hid()) {
        // The report sizes must be known before start_init, because hid_frame pads the first
        // message to hid_out and replies are cut by hid_in.
        QD_hid_report_sizes(Q_io_layer_io(c->layer), HID_DEFAULT_REPORT, &c->hid_in, &c->hid_out);
    }
    // A link kind without a handshake fails with an empty text.
    return init_written(c, start_init(c), next_after_start(c), type);
}

int on_ble_notify(cros_channel_t *c, Q_event_type_t *type) {
    if (*type == Q_EVENT_WRITE) {
        // A write event before the notify state was confirmed must not send anything: the link has
        // not accepted the subscription yet.
        if (!c->step && c->packet.empty()) {
            return Q_IO_LAYER_CONSUME;
        }
        int r = c->packet.empty() ? write_init_packet(c, INIT_BT) : write_from_packet_buf(c, PKT_DATA);
        return init_written(c, r, CROS_CH_HANDSHAKE, type);
    }
    uint8_t buf[READ_CHUNK];
    size_t got = 0;
    Q_io_meta_t meta{};
    int r = Q_io_layer_read(c->layer, buf, sizeof buf, &got, &meta);
    if (r == Q_IO_WOULDBLOCK) {
        return Q_IO_LAYER_CONSUME;
    }
    if (r != Q_IO_SUCCESS) {
        set_error(c, "Error reading response to set_notify: %s", io_text(c, r));
        return fail(c, type);
    }
    if (meta.read_type != Q_IO_BLE_READ_NOTIFY_STATE) {
        set_error(c, "Received wrong response to first BT BLE init message");
        return fail(c, type);
    }
    // From here on writes go to a different characteristic as ordinary data. wmeta() hands the
    // same structure to each later write, so these values also hold once the channel is running.
    std::strcpy(c->write_meta.characteristic_uuid, "FFA3");
    c->write_meta.write_type = Q_IO_BLE_WRITE_WITH_RESPONSE;
    c->write_meta.meta_only = false;
    c->write_meta.notify = false;
    c->step = true;
    // Nothing else will ask for the next write: it goes out at once.
    return init_written(c, write_init_packet(c, INIT_BT), CROS_CH_HANDSHAKE, type);
}

bool starts_with(const std::string &s, const uint8_t *p, size_t n) {
    return s.size() >= n && std::memcmp(s.data(), p, n) == 0;
}

int on_handshake(cros_channel_t *c, Q_event_type_t *type) {
    if (*type == Q_EVENT_WRITE) {
        // The final message may go out only after the reader's answer has set step, or to finish
        // one that blocked.
        if (!c->step && c->packet.empty()) {
            return Q_IO_LAYER_CONSUME;
        }
        int r = c->packet.empty() ? write_init_packet(c, INIT_BT_FINAL) : write_from_packet_buf(c, PKT_DATA);
        return init_written(c, r, CROS_CH_FINAL, type);
    }
    // Would-block is let through, since bytes kept from an earlier read may already be enough.
    int r = read_more(c);
    if (hard(r)) {
        set_error(c, "Error reading first BT init response: %s", io_text(c, r));
        return fail(c, type);
    }
    static const uint8_t zeros[10] = {};
    // Strips known leading blocks until the answer stands at the front. With 98 bytes held, a
    // 10-byte preamble and a 78-byte block that begins with zeros are removed, and the last 10 are
    // compared with the answer.
    for (;;) {
        if (c->raw.size() < 10) {
            return Q_IO_LAYER_CONSUME;
        }
        if (starts_with(c->raw, BT_PREAMBLE, 10)) {
            c->raw.erase(0, 10);
            continue;
        }
        if (starts_with(c->raw, zeros, 10)) {
            // The long block is recognised by its first 10 bytes but removed only when all 78 are
            // there; otherwise its tail would later be taken for the answer.
            if (c->raw.size() < BT_LONG_BLOCK) {
                return Q_IO_LAYER_CONSUME;
            }
            c->raw.erase(0, BT_LONG_BLOCK);
            continue;
        }
        if (starts_with(c->raw, BT_ANSWER, 10)) {
            c->raw.erase(0, 10);
            c->step = true;
            // write_init_packet empties the raw buffer, so the bytes after the answer are set
            // aside and put back afterwards.
            std::string rest = std::move(c->raw);
            int w = write_init_packet(c, INIT_BT_FINAL);
            c->raw = std::move(rest); // the final reply may already be here
            return init_written(c, w, CROS_CH_FINAL, type);
        }
        // Ten bytes that match no known block are dropped with everything behind them, and the
        // state waits for more until the handshake timer ends it.
        c->raw.clear();
        return Q_IO_LAYER_CONSUME;
    }
}

int on_final(cros_channel_t *c, Q_event_type_t *type) {
    if (*type == Q_EVENT_WRITE) {
        // A write event can only finish an init message that blocked; the step itself ends with
        // the reader's reply.
        if (!c->packet.empty()) {
            int r = write_from_packet_buf(c, PKT_DATA);
            if (hard(r)) {
                return fail(c, type);
            }
        }
        return Q_IO_LAYER_CONSUME;
    }
    std::string pkt;
    int r = read_channel_packet(c, pkt);
    if (r == Q_IO_WOULDBLOCK) {
        return Q_IO_LAYER_CONSUME;
    }
    if (r != Q_IO_SUCCESS) {
        set_error(c, "Error reading final %s channel init response: %s", kind_name(c), io_text(c, r));
        return fail(c, type);
    }
    cros_channel_header_t h;
    int reason = unwrap_channel_packet(&pkt, c->hid(), &h);
    if (reason != 0) {
        set_error(c, "Error reading final %s channel init response: %s", kind_name(c),
                  QD_cros_nak_to_string(reason));
        return fail(c, type);
    }
    if (pkt.size() < 2 || static_cast<uint8_t>(pkt[0]) != 0x50 || static_cast<uint8_t>(pkt[1]) != 0x01) {
        set_error(c, "Final %s channel init response didn't match (wrong device?)", kind_name(c));
        return fail(c, type);
    }
    size_t at = pkt.find(std::string("\xDF\x3A\x02", 3));
    // Three bytes mark the field and two hold its value, so all five must lie within the packet
    // before the value is read.
    if (at == std::string::npos || at + 5 > pkt.size()) {
        set_error(c,
                  "Error reading final %s channel init response: couldn't find max receive block size "
                  "(wrong device?)",
                  kind_name(c));
        return fail(c, type);
    }
    auto b0 = static_cast<uint8_t>(pkt[at + 3]), b1 = static_cast<uint8_t>(pkt[at + 4]);
    const unsigned digits[4] = {static_cast<unsigned>(b0 >> 4), static_cast<unsigned>(b0 & 15),
                                static_cast<unsigned>(b1 >> 4), static_cast<unsigned>(b1 & 15)};
    unsigned size = 0;
    bool bcd = true;
    // Each half-byte is one decimal digit: bytes 02 56 give 0, 2, 5, 6 and a size of 256. A digit
    // above 9 clears bcd, and the error then shows the two bytes as a plain number.
    for (unsigned d : digits) {
        bcd = bcd && d <= 9;
        size = size * 10 + d;
    }
    // A block size of 0 would make every message need endless blocks, and
    // a field that is no BCD says nothing: either fails the handshake here.
    if (!bcd || size == 0) {
        set_error(c, "Error reading final %s channel init response: invalid max receive block size (%u)",
                  kind_name(c), bcd ? size : static_cast<unsigned>(b0 << 8 | b1));
        return fail(c, type);
    }
    // Stored before the state changes, because write_cb divides by it as soon as the channel runs.
    c->max_block = size;
    stop_timer(c);
    // Anything left here would make busy() true and be treated as a data block once the channel
    // runs.
    c->packet.clear();
    // The link's own connected event was consumed in the start state, so layers above first hear
    // of the connection here, when they can really write.
    c->state = CROS_CH_RUNNING;
    *type = Q_EVENT_CONNECTED;
    return Q_IO_LAYER_PASS;
}

// ---- layer callbacks ----

bool init_cb(Q_io_layer_t *) {
    return true;
}

int process_cb(Q_io_layer_t *l, Q_event_type_t *type) {
    cros_channel_t *c = chan(l);
    // Each state handles only the events it needs and passes on the rest. The start state also
    // takes write events, as an init write that blocked is finished there; a failed channel
    // handles none.
    switch (c->state) {
    case CROS_CH_START:
        if (*type == Q_EVENT_CONNECTED || *type == Q_EVENT_WRITE) {
            return on_start(c, type);
        }
        break;
    case CROS_CH_BLE_NOTIFY:
        if (*type == Q_EVENT_READ || *type == Q_EVENT_WRITE) {
            return on_ble_notify(c, type);
        }
        break;
    case CROS_CH_HANDSHAKE:
        if (*type == Q_EVENT_READ || *type == Q_EVENT_WRITE) {
            return on_handshake(c, type);
        }
        break;
    case CROS_CH_FINAL:
        if (*type == Q_EVENT_READ || *type == Q_EVENT_WRITE) {
            return on_final(c, type);
        }
        break;
    case CROS_CH_RUNNING:
        if (*type == Q_EVENT_READ) {
            return on_read_running(c, type);
        }
        if (*type == Q_EVENT_WRITE) {
            return on_write_running(c, type);
        }
        break;
    default:
        break;
    }
    return Q_IO_LAYER_PASS;
}

int read_cb(Q_io_layer_t *l, void *buf, size_t len, size_t *got, Q_io_meta_t *) {
    cros_channel_t *c = chan(l);
    *got = 0;
    if (buf == nullptr || len == 0) {
        return Q_IO_INVALID;
    }
    if (c->messages.empty()) {
        return Q_IO_WOULDBLOCK;
    }
    // A short buffer takes what fits, and the rest stays for the next read. Messages follow each
    // other without a mark, so the reader above must find their ends itself.
    size_t n = std::min(len, c->messages.size());
    std::memcpy(buf, c->messages.data(), n);
    c->messages.erase(0, n);
    *got = n;
    return Q_IO_SUCCESS;
}

int write_cb(Q_io_layer_t *l, const void *data, size_t len, const Q_io_meta_t *) {
    cros_channel_t *c = chan(l);
    if (c->state == CROS_CH_FAILED) {
        return Q_IO_ERROR;
    }
    // One message at a time: the next is refused until all blocks of the current one are sent and,
    // where there are several, the last is acknowledged.
    if (c->state != CROS_CH_RUNNING || !c->outgoing.empty() || !c->saved.empty()) {
        return Q_IO_WOULDBLOCK;
    }
    if (data == nullptr || len == 0) {
        return Q_IO_INVALID;
    }
    // Rounded up, so 150 bytes with a block size of 64 make 3 blocks. The handshake refuses a size
    // of 0, so the division is defined here.
    size_t blocks = (len + c->max_block - 1) / c->max_block;
    if (blocks > CROS_MAX_BLOCKS) {
        return Q_IO_INVALID;
    }
    c->outgoing.assign(static_cast<const char *>(data), len);
    c->total = static_cast<int>(blocks);
    c->sent = 0;
    int r = write_next_packet(c, false);
    if (hard(r)) {
        // A message that failed outright is dropped, or it would keep later writes waiting.
        c->outgoing.clear();
    }
    // Would-block means that the channel has taken the message and will finish it itself; passing
    // it on would make the caller send it twice.
    return r == Q_IO_WOULDBLOCK ? Q_IO_SUCCESS : r;
}

// Drops all data in transit but keeps state, block size and the timer object, so a running channel
// needs no new handshake.
void reset_buffers(cros_channel_t *c) {
    c->error.clear();
    stop_timer(c);
    c->resends = 0;
    c->expected = 0;
    c->sent = 0;
    c->total = 0;
    c->raw.clear();
    c->assembly.clear();
    c->messages.clear();
    c->packet.clear();
    c->outgoing.clear();
    c->saved.clear();
    c->queue.clear();
}

// A reconnect starts the handshake again.
void reset_cb(Q_io_layer_t *l) {
    cros_channel_t *c = chan(l);
    reset_buffers(c);
    c->state = CROS_CH_START;
    c->step = false;
    // The next handshake has to supply the block size again.
    c->max_block = 0;
}

void unregister_cb(Q_io_layer_t *) {}

void destroy_cb(void *handle) {
    auto *c = static_cast<cros_channel_t *>(handle);
    // The timer's callback argument is this object, so the timer has to go first.
    if (c->timer != nullptr) {
        Q_event_timer_remove(c->timer);
    }
    delete c;
}

int state_cb(Q_io_layer_t *l) {
    int s = chan(l)->state;
    // Relies on the numeric order of the states: those between start and running are handshake
    // steps, and the failed state must stay above running.
    return s == CROS_CH_START     ? Q_IO_LAYER_INIT
           : s < CROS_CH_RUNNING  ? Q_IO_LAYER_NEGOTIATING
           : s == CROS_CH_RUNNING ? Q_IO_LAYER_OPEN
                                  : Q_IO_LAYER_ERROR;
}

const char *error_cb(Q_io_layer_t *l) {
    cros_channel_t *c = chan(l);
    // The pointer refers to the channel's own string, so it is good only until the text changes or
    // the channel is destroyed.
    return c->state == CROS_CH_FAILED && !c->error.empty() ? c->error.c_str() : nullptr;
}

cros_channel_t *find(Q_io_t *io, size_t i) {
    Q_io_layer_t *l = io != nullptr ? Q_io_layer_find(io, LAYER_NAME, i) : nullptr;
    return l != nullptr ? chan(l) : nullptr;
}

} // namespace

extern "C" {

void wrap_channel_packet(std::string *out, const cros_channel_header_t *h, const void *payload, size_t n) {
    out->clear();
    out->push_back(static_cast<char>((h->resend ? 0x40 : 0) | (h->code & 7)));
    int count = h->count <= 0 ? 0 : h->count - 1;
    // The count is stored less one so that 16 blocks fit into four bits: count 3 with index 1
    // gives 0x21. A count of 0 and a count of 1 both give 0.
    out->push_back(static_cast<char>((count & 15) << 4 | (h->index & 15)));
    out->push_back(static_cast<char>(n >> 8 & 0xFF));
    out->push_back(static_cast<char>(n & 0xFF));
    if (n > 0) {
        out->append(static_cast<const char *>(payload), n);
    }
    // The CRC covers header and payload, so it must be appended last.
    out->push_back(static_cast<char>(Q_mem_calc_crc8_ccitt(out->data(), out->size())));
}

// Checks one packet and leaves only its payload in buf. On a non-zero reason, which doubles as the
// NAK code, the header fields are not filled in.
int unwrap_channel_packet(std::string *buf, bool hid, cros_channel_header_t *h) {
    if (hid && !buf->empty()) {
        buf->erase(0, 1);
    }
    if (buf->size() <= 4) {
        return 2;
    }
    const auto *d = reinterpret_cast<const uint8_t *>(buf->data());
    size_t n = static_cast<size_t>(d[2]) << 8 | d[3];
    // The size must match exactly. This also keeps the CRC access within the buffer, so it has to
    // come before the checksum test.
    if (buf->size() != n + 5) {
        return 2;
    }
    if (Q_mem_calc_crc8_ccitt(d, n + 4) != d[n + 4]) {
        return 1;
    }
    int count = (d[1] >> 4) + 1;
    uint8_t index = d[1] & 15;
    // The CRC may be right and the numbering still impossible, for example index 3 of 3 blocks.
    if (index >= count) {
        return 6;
    }
    h->resend = (d[0] & 0x40) != 0;
    h->code = d[0] & 7;
    h->count = count;
    h->index = index;
    // The CRC goes first, then the four header bytes; an empty rest is how on_read_running
    // recognises an ACK or NAK.
    buf->erase(buf->size() - 1);
    buf->erase(0, 4);
    return 0;
}

const char *QD_cros_nak_to_string(int code) {
    switch (code) {
    case 1:
        return "bad checksum";
    case 2:
        return "inconsistent packet length";
    case 3:
        return "bad decrypt";
    case 4:
        return "timeout";
    case 5:
        return "buffer full";
    case 6:
        return "bad block index";
    case 255:
        return "invalid use (dev error)";
    default:
        return "unknown";
    }
}

Q_io_layer_t *QD_cros_add_channel_layer(Q_io_t *io, uint32_t link_kind) {
    if (io == nullptr) {
        return nullptr;
    }
    auto *c = new cros_channel_t;
    c->kind = link_kind;
    Q_io_layer_cbs_t cbs{};
    cbs.init = init_cb;
    cbs.read = read_cb;
    cbs.write = write_cb;
    cbs.process_event = process_cb;
    cbs.unregister = unregister_cb;
    cbs.reset = reset_cb;
    cbs.destroy = destroy_cb;
    cbs.state = state_cb;
    cbs.error_message = error_cb;
    Q_io_layer_t *l = Q_io_layer_add(io, LAYER_NAME, c, &cbs);
    if (l != nullptr) {
        // The callbacks reach the link through this pointer, so it must be set before the first
        // event is processed.
        c->layer = l;
    }
    return l;
}

void QD_cros_channel_layer_reset(Q_io_t *io) {
    // An io may hold several channel layers; the walk ends at the first index that finds none. A
    // null io resets nothing.
    for (size_t i = 0;; ++i) {
        cros_channel_t *c = find(io, i);
        if (c == nullptr) {
            return;
        }
        reset_buffers(c);
    }
}

int QD_cros_channel_state(Q_io_t *io) {
    cros_channel_t *c = find(io, 0);
    // Without a channel layer the answer is -1, which callers must tell apart from the states of
    // an existing one.
    return c != nullptr ? c->state : -1;
}

size_t QD_cros_channel_block_size(Q_io_t *io) {
    cros_channel_t *c = find(io, 0);
    // 0 means that there is no channel, or that its handshake has not yet delivered a size.
    return c != nullptr ? c->max_block : 0;
}

} // extern "C"
