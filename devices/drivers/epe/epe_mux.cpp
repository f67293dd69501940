// The EPEMUX link: how a terminal that connected in to the device server
// carries HTTP.  After a HELLO each way, requests go out as numbered DATA
// messages of at most the terminal's buffer size, each acknowledged before
// the next; replies come back as DATA messages the layer acknowledges once
// their last byte is in, each with the id of the request it answers (a
// reply the host gave up on is acknowledged and dropped).
#include "epe/epe_int.h"

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

namespace {

enum : uint8_t { OP_HELLO = 0, OP_DATA_REQ = 1, OP_DATA_RESP = 2, OP_CLOSE = 3, OP_ACK = 4 };
enum : int { ST_CONNECTING = 2, ST_CONNECTED = 3, ST_DISCONNECTED = 5, ST_ERROR = 6 };

// The HELLO exchange, in its order.
enum Hello { H_RECEIVE, H_SEND, H_DONE };

struct Mux {
    Q_io_layer_t *layer = nullptr;
    Hello hello = H_RECEIVE;
    Q_event_timer_t *hello_timer = nullptr;
    std::string in;      // bytes read from below, not yet taken apart
    std::string rx;      // payload for the layer above
    std::string ack_out; // ACK bytes not yet written
    uint32_t rx_remaining = 0;
    uint8_t rx_id = 0;
    // The payload coming in answers a request whose reply the host gave up:
    // it is acknowledged but not handed up.
    bool rx_dropped = false;
    // Ids of requests whose replies the host gave up, until the id is used
    // again.
    std::bitset<256> forgotten;
    uint32_t peer_max = 0;
    bool initialized = false;
    int state = ST_CONNECTING;
    std::string error;
    uint8_t tx_id = 0;
    std::deque<std::string> tx_chunks;
    // The front chunk is being written (the link took only part of it, or
    // none yet); the chunks behind it wait for acknowledgements.
    bool front_started = false;
    bool can_write = false;
};

Mux *mux(Q_io_layer_t *l) {
    return static_cast<Mux *>(Q_io_layer_handle(l));
}

void mux_set_error(Mux *m, const std::string &text) {
    m->error = text.substr(0, epe::LAYER_ERROR_MAX - 1);
    m->state = ST_ERROR;
    Q_io_layer_set_error(m->layer, m->error.c_str());
}

std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%2x", v);
    return b;
}

uint32_t be32(const std::string &s, size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}

// Writes the front of buf below and drops what was taken.  False on a
// critical error.
bool mux_flush(Mux *m, std::string &buf) {
    if (buf.empty()) {
        return true;
    }
    int r = Q_io_layer_write(m->layer, buf.data(), buf.size(), nullptr);
    if (r == Q_IO_SUCCESS) {
        buf.clear();
        return true;
    }
    return r == Q_IO_WOULDBLOCK;
}

// Writes (the rest of) the front chunk; false on a critical error.
bool send_front(Mux *m) {
    if (m->tx_chunks.empty()) {
        m->front_started = false;
        return true;
    }
    m->front_started = true;
    if (!mux_flush(m, m->tx_chunks.front())) {
        return false;
    }
    if (m->tx_chunks.front().empty()) {
        m->tx_chunks.pop_front();
        m->front_started = false;
    }
    return true;
}

void send_ack(Mux *m) {
    m->ack_out.push_back(static_cast<char>(OP_ACK));
    m->ack_out.push_back(static_cast<char>(m->rx_id));
    mux_flush(m, m->ack_out);
}

void stop_hello_timer(Mux *m) {
    if (m->hello_timer != nullptr) {
        Q_event_timer_stop(m->hello_timer);
    }
}

void hello_timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *m = static_cast<Mux *>(arg);
    if (m->state != ST_CONNECTING) {
        return;
    }
    mux_set_error(m, "Timeout during OP_HELLO initialization");
    Q_io_layer_raise(m->layer, Q_EVENT_ERROR);
}

// Runs the HELLO exchange as far as it goes: 1 done, 5 wait, 4 error.
int run_hello(Mux *m) {
    if (m->hello == H_RECEIVE) {
        char buf[16];
        for (;;) {
            size_t got = 0;
            int r = Q_io_layer_read(m->layer, buf, sizeof buf, &got, nullptr);
            if (r == Q_IO_SUCCESS && got > 0) {
                m->in.append(buf, got);
                continue;
            }
            if (r != Q_IO_WOULDBLOCK && r != Q_IO_SUCCESS) {
                mux_set_error(m, "MUX: OP_HELLO read failed");
                return 4;
            }
            break;
        }
        if (m->in.size() < 6) {
            return 5;
        }
        if (m->in.size() > 6) {
            mux_set_error(m, "MUX: OP_HELLO extraneous data");
            return 4;
        }
        auto op = static_cast<uint8_t>(m->in[0]), version = static_cast<uint8_t>(m->in[1]);
        uint32_t len = be32(m->in, 2);
        if (op != OP_HELLO) {
            mux_set_error(m, "MUX: OP_HELLO unexpected OP_CODE (" + hex2(op) + ")");
            return 4;
        }
        if (version != 1) {
            mux_set_error(m, "MUX: OP_HELLO unsupported protocol version (" + hex2(version) + ")");
            return 4;
        }
        if (len == 0) {
            mux_set_error(m, "MUX: OP_HELLO message buffer length is 0");
            return 4;
        }
        m->peer_max = len;
        m->in.assign("\x00\x01\xff\xff\xff\xff", 6);
        m->hello = H_SEND;
    }
    if (m->hello == H_SEND) {
        if (!mux_flush(m, m->in)) {
            mux_set_error(m, "MUX: OP_HELLO write failed");
            return 4;
        }
        if (!m->in.empty()) {
            return 5;
        }
        m->hello = H_DONE;
        m->initialized = true;
        m->can_write = true;
    }
    return 1;
}

// Takes what is buffered of a DATA payload of which len bytes are still
// due, acknowledging it once the last byte is in.  True when bytes went to
// the layer above.
bool take_payload(Mux *m, uint32_t len) {
    size_t n = std::min<size_t>(len, m->in.size());
    if (!m->rx_dropped) {
        m->rx.append(m->in, 0, n);
    }
    m->in.erase(0, n);
    m->rx_remaining = len - static_cast<uint32_t>(n);
    if (m->rx_remaining == 0) {
        send_ack(m);
        if (m->rx_dropped) {
            m->forgotten.reset(m->rx_id);
            m->rx_dropped = false;
            return false;
        }
    }
    return !m->rx_dropped;
}

// Takes apart what was read after the HELLO; false on an error.
bool read_messages(Mux *m) {
    char buf[8192];
    for (;;) {
        size_t got = 0;
        int r = Q_io_layer_read(m->layer, buf, sizeof buf, &got, nullptr);
        if (r != Q_IO_SUCCESS || got == 0) {
            break;
        }
        m->in.append(buf, got);
    }
    bool to_above = false;
    if (m->rx_remaining > 0 && !m->in.empty()) {
        to_above = take_payload(m, m->rx_remaining) || to_above;
    }
    while (m->rx_remaining == 0 && !m->in.empty()) {
        auto op = static_cast<uint8_t>(m->in[0]);
        if (op == OP_CLOSE) {
            if (m->in.size() < 3) {
                break;
            }
            auto reason = static_cast<uint8_t>(m->in[2]);
            m->in.erase(0, 3);
            if (reason == 2) {
                mux_set_error(m, "MUX: Connection closed due to write error");
                return false;
            }
            if (reason == 3) {
                mux_set_error(m, "MUX: HTTP request forcibly aborted due to MUX protocol violation error");
                return false;
            }
        } else if (op == OP_ACK) {
            if (m->in.size() < 2) {
                break;
            }
            auto id = static_cast<uint8_t>(m->in[1]);
            m->in.erase(0, 2);
            if (id != m->tx_id) {
                continue; // an old acknowledgement
            }
            if (!m->tx_chunks.empty()) {
                if (!send_front(m)) {
                    mux_set_error(m, "MUX: Write failed");
                    return false;
                }
            } else {
                m->can_write = true;
                Q_io_layer_raise(m->layer, Q_EVENT_WRITE);
            }
        } else if (op == OP_DATA_RESP || op == OP_DATA_REQ) {
            if (m->in.size() < 6) {
                break;
            }
            m->rx_id = static_cast<uint8_t>(m->in[1]);
            uint32_t len = be32(m->in, 2);
            m->in.erase(0, 6);
            m->rx_dropped = op == OP_DATA_RESP && m->forgotten.test(m->rx_id);
            if (len == 0) {
                send_ack(m);
                continue;
            }
            to_above = take_payload(m, len) || to_above;
        } else {
            mux_set_error(m, "MUX: Unknown OP code (" + hex2(op) + ")");
            return false;
        }
    }
    if (to_above) {
        Q_io_layer_raise(m->layer, Q_EVENT_READ);
    }
    return true;
}

bool mux_init(Q_io_layer_t *l) {
    mux(l)->layer = l;
    return true;
}

int mux_event(Q_io_layer_t *l, Q_event_type_t *type) {
    Mux *m = mux(l);
    switch (*type) {
    case Q_EVENT_CONNECTED:
        if (m->initialized) {
            Q_io_layer_raise(l, Q_EVENT_WRITE);
            return Q_IO_LAYER_PASS;
        }
        m->state = ST_CONNECTING;
        if (m->hello_timer == nullptr) {
            m->hello_timer = Q_event_timer_add(Q_io_get_loop(Q_io_layer_io(l)), hello_timer_cb, m);
            Q_event_timer_set_firecount(m->hello_timer, 1);
        }
        Q_event_timer_start(m->hello_timer, EPE_MUX_HELLO_MS);
        return Q_IO_LAYER_CONSUME;
    case Q_EVENT_READ:
    case Q_EVENT_WRITE:
        if (!m->initialized) {
            int r = run_hello(m);
            if (r == 1) {
                stop_hello_timer(m);
                m->state = ST_CONNECTED;
                Q_io_layer_raise(l, Q_EVENT_CONNECTED);
                Q_io_layer_raise(l, Q_EVENT_WRITE);
            } else if (r == 4) {
                stop_hello_timer(m);
                *type = Q_EVENT_ERROR;
                return Q_IO_LAYER_PASS;
            }
            return Q_IO_LAYER_CONSUME;
        }
        if (*type == Q_EVENT_WRITE) {
            // What the link could not take before goes out first.
            mux_flush(m, m->ack_out);
            if (m->front_started && !send_front(m)) {
                mux_set_error(m, "MUX: Write failed");
                *type = Q_EVENT_ERROR;
            }
            return Q_IO_LAYER_PASS;
        }
        if (!read_messages(m)) {
            if (m->error.empty()) {
                mux_set_error(m, "MUX: Read failed for unknown reason");
            }
            m->state = ST_ERROR;
            *type = Q_EVENT_ERROR;
            return Q_IO_LAYER_PASS;
        }
        return Q_IO_LAYER_CONSUME;
    case Q_EVENT_DISCONNECTED:
        m->state = ST_DISCONNECTED;
        return Q_IO_LAYER_PASS;
    case Q_EVENT_ERROR:
        m->state = ST_ERROR;
        return Q_IO_LAYER_PASS;
    default:
        return Q_IO_LAYER_PASS;
    }
}

int mux_read(Q_io_layer_t *l, void *buf, size_t len, size_t *got, Q_io_meta_t *) {
    Mux *m = mux(l);
    *got = 0;
    if (buf == nullptr || len == 0) {
        return Q_IO_INVALID;
    }
    if (!m->initialized || m->rx.empty()) {
        return Q_IO_WOULDBLOCK;
    }
    size_t n = std::min(len, m->rx.size());
    std::memcpy(buf, m->rx.data(), n);
    m->rx.erase(0, n);
    *got = n;
    if (!m->rx.empty()) {
        Q_io_layer_raise(l, Q_EVENT_READ);
    }
    return Q_IO_SUCCESS;
}

int mux_write(Q_io_layer_t *l, const void *data, size_t len, const Q_io_meta_t *) {
    Mux *m = mux(l);
    if (!m->initialized || len == 0 || data == nullptr || !m->can_write) {
        return Q_IO_WOULDBLOCK;
    }
    m->tx_id = static_cast<uint8_t>(m->tx_id + 1);
    m->forgotten.reset(m->tx_id);
    const auto *p = static_cast<const char *>(data);
    for (size_t at = 0; at < len;) {
        size_t n = std::min<size_t>(m->peer_max, len - at);
        std::string chunk(6, '\0');
        chunk[0] = static_cast<char>(OP_DATA_REQ);
        chunk[1] = static_cast<char>(m->tx_id);
        for (int k = 0; k < 4; ++k) {
            chunk[2 + k] = static_cast<char>((n >> (8 * (3 - k))) & 0xff);
        }
        chunk.append(p + at, n);
        m->tx_chunks.push_back(std::move(chunk));
        at += n;
    }
    m->can_write = false;
    if (!mux_flush(m, m->ack_out) || !send_front(m)) {
        return Q_IO_ERROR;
    }
    // A first chunk the link cannot take yet stays queued and goes out on
    // later WRITE events and acknowledgements: the request counts as taken
    // whole, so the layer above never sends it twice.
    return Q_IO_SUCCESS;
}

int mux_state(Q_io_layer_t *l) {
    return mux(l)->state;
}

const char *mux_error(Q_io_layer_t *l) {
    Mux *m = mux(l);
    return m->error.empty() ? nullptr : m->error.c_str();
}

// The timer lives on the connection's loop: it goes when the object leaves
// it.
void drop_timer(Mux *m) {
    if (m->hello_timer != nullptr) {
        Q_event_timer_remove(m->hello_timer);
        m->hello_timer = nullptr;
    }
}

void mux_unregister(Q_io_layer_t *l) {
    drop_timer(mux(l));
}

void mux_destroy(void *handle) {
    auto *m = static_cast<Mux *>(handle);
    drop_timer(m);
    delete m;
}

} // namespace

extern "C" {

void QD_epe_mux_forget_reply(Q_io_t *io) {
    Q_io_layer_t *l = io != nullptr ? Q_io_layer_find(io, "EPEMUX", 0) : nullptr;
    if (l == nullptr) {
        return;
    }
    Mux *m = mux(l);
    m->forgotten.set(m->tx_id);
    if (m->rx_remaining > 0 && m->rx_id == m->tx_id) {
        m->rx_dropped = true; // the rest of the reply coming in
    }
}

Q_io_layer_t *QD_dev_epe_setup_io_mux(Q_io_t *io) {
    if (io == nullptr) {
        return nullptr;
    }
    auto *m = new Mux;
    Q_io_layer_cbs_t cbs{};
    cbs.init = mux_init;
    cbs.read = mux_read;
    cbs.write = mux_write;
    cbs.process_event = mux_event;
    cbs.unregister = mux_unregister;
    cbs.destroy = mux_destroy;
    cbs.state = mux_state;
    cbs.error_message = mux_error;
    // A refused layer has been freed by its destroy callback.
    return Q_io_layer_add(io, "EPEMUX", m, &cbs);
}

} // extern "C"
