// One connection of a simulated terminal: reads and decodes the host's
// bytes, acknowledges frames, resends on the host's NAK, writes replies
// when their faults let them, and records every message.
#include "termsim.h"

#include <corlane/clock.h>
#include <corlane/json.h>

#include <algorithm>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace termsim {

int64_t now_ms() {
    return Q_time_mono_ms();
}

std::string to_hex(const std::string &bytes) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) {
            out += ' ';
        }
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

bool from_hex(const std::string &hex, std::string &out) {
    out.clear();
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c == ' ') {
            continue;
        } else {
            return false;
        }
        if (hi < 0) {
            hi = v;
        } else {
            out += static_cast<char>(hi << 4 | v);
            hi = -1;
        }
    }
    return hi < 0;
}

// No overlong form, surrogate or code point past U+10FFFF.
bool utf8_exact(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80             ? 1
                     : (c & 0xE0) == 0xC0 ? 2
                     : (c & 0xF0) == 0xE0 ? 3
                     : (c & 0xF8) == 0xF0 ? 4
                                          : 0;
        if (len == 0 || s.size() - i < len) {
            return false;
        }
        uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (d & 0x3F);
        }
        static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

Recorder::Recorder(FILE *out) : out_(out), start_(now_ms()) {}

Q_json_t *Recorder::start(const char *dir) {
    Q_json_t *o = Q_json_node_create(Q_JSON_OBJECT);
    Q_json_set(o, "t", Q_json_create_int(now_ms() - start_));
    Q_json_set_str(o, "dir", dir);
    return o;
}

void Recorder::write(Q_json_t *o) {
    char *text = Q_json_write(o, 0);
    std::fprintf(out_, "%s\n", text);
    std::fflush(out_);
    Q_free(text);
    Q_json_destroy(o);
}

void Recorder::record(const char *dir, const Msg &m, const Codec &codec) {
    if (m.kind == Msg::DATA) {
        Q_json_t *o = start(dir);
        if (codec.describe(m.payload, o)) {
            write(o);
            return;
        }
        Q_json_destroy(o);
    }
    record(dir, m, codec.binary());
}

void Recorder::record(const char *dir, const Msg &m, bool binary) {
    const char *kind = m.kind == Msg::ACK   ? "ack"
                       : m.kind == Msg::NAK ? "nak"
                       : m.kind == Msg::BAD ? "bad"
                                            : nullptr;
    Q_json_t *o = start(dir);
    // A text message is its text (control bytes such as FS come out as
    // JSON escapes); a binary codec's message, and a text codec's message
    // that is not UTF-8 (a file's bytes in an upload), is its bytes in hex,
    // as a text would lose those that are not UTF-8.  The link's ACK, NAK
    // and unreadable bytes say what they were and carry the bytes in hex.
    if (kind != nullptr) {
        Q_json_set(o, "data", Q_json_create_str_len(m.payload.data(), m.payload.size()));
        Q_json_set_str(o, "hex", to_hex(m.wire).c_str());
        Q_json_set_str(o, "kind", kind);
    } else if (binary || !utf8_exact(m.payload)) {
        Q_json_set_str(o, "hex", to_hex(m.payload).c_str());
    } else {
        Q_json_set(o, "data", Q_json_create_str_len(m.payload.data(), m.payload.size()));
    }
    write(o);
}

void Recorder::note(const char *dir, const std::string &text) {
    Msg m{Msg::DATA, text, text};
    record(dir, m);
}

namespace {

void clock_moved(void *arg) {
    uint64_t one = 1;
    ssize_t n = write(*static_cast<int *>(arg), &one, sizeof one);
    (void)n;
}

} // namespace

Session::Session(Transport &t, Codec &c, Handler &h, Recorder *rec) : t_(t), codec_(c), h_(h), rec_(rec) {
    clock_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (clock_fd_ >= 0) {
        clock_watch_ = Q_clock_watch(clock_moved, &clock_fd_);
    }
}

Session::~Session() {
    if (clock_watch_ >= 0) {
        Q_clock_unwatch(clock_watch_);
    }
    if (clock_fd_ >= 0) {
        close(clock_fd_);
    }
}

void Session::queue(int64_t delay, std::string bytes, bool hang, bool starts) {
    // Replies leave in order: a later one never overtakes a held one.
    int64_t due = std::max(now_ms() + delay, last_due_);
    last_due_ = due;
    out_.push_back(Out{due, std::move(bytes), hang, starts, t_.answer_label()});
}

void Session::send_raw(const std::string &bytes, const Faults &f, const char *what) {
    if (silent_ || f.drop) {
        return;
    }
    std::string wire = bytes;
    if (f.garble != 0) {
        wire = codec_.garble(wire, f.garble == 2);
    }
    wire = f.prefix + wire;
    int copies = f.duplicate ? 2 : 1;
    // A link-level acknowledgement goes out at once, ahead of replies held
    // back for earlier messages, as a terminal's link layer answers each
    // message as it arrives.
    const bool link = what != nullptr && (std::strcmp(what, "ack") == 0 || std::strcmp(what, "nak") == 0);
    if (link && f.delay_ms == 0 && f.split == 0) {
        int64_t now = now_ms();
        auto at =
            std::find_if(out_.begin(), out_.end(), [now](const Out &o) { return o.due > now && o.starts; });
        out_.insert(at, copies, Out{now, wire, false, true, t_.answer_label()});
        return;
    }
    for (int c = 0; c < copies; ++c) {
        if (f.split > 0 && wire.size() > f.split) {
            for (size_t off = 0; off < wire.size(); off += f.split) {
                queue(off == 0 ? f.delay_ms : f.split_pause_ms, wire.substr(off, f.split), false, off == 0);
            }
        } else {
            queue(c == 0 ? f.delay_ms : 0, wire, false);
        }
    }
}

void Session::send(const std::string &payload, const Faults &f) {
    std::string frame = codec_.encode(payload);
    if (rec_ != nullptr && !silent_ && !f.drop) {
        rec_->record("tx", Msg{Msg::DATA, payload, frame}, codec_);
    }
    last_frame_ = frame;
    send_raw(frame, f, "message");
}

void Session::after(int64_t ms) {
    timer_due_ = now_ms() + ms;
}

void Session::hang_up(int64_t delay_ms) {
    queue(delay_ms, "", true);
}

int64_t Session::next_due() const {
    int64_t due = out_.empty() ? -1 : out_.front().due;
    if (timer_due_ >= 0 && (due < 0 || timer_due_ < due)) {
        due = timer_due_;
    }
    return due;
}

void Session::flush() {
    int64_t now = now_ms();
    while (!out_.empty() && out_.front().due <= now && !closed_) {
        Out o = std::move(out_.front());
        out_.pop_front();
        if (o.hang_up) {
            t_.close();
            closed_ = true;
            return;
        }
        if (!t_.write_labelled(o.bytes, o.label)) {
            closed_ = true;
        }
    }
    if (timer_due_ >= 0 && timer_due_ <= now) {
        timer_due_ = -1;
        h_.on_timer(*this);
    }
}

void Session::take(const std::string &bytes) {
    codec_.feed(bytes);
    Msg m;
    while (!closed_ && codec_.next(m)) {
        if (rec_ != nullptr) {
            rec_->record("rx", m, codec_);
        }
        switch (m.kind) {
        case Msg::ACK:
            h_.on_ack(*this);
            break;
        case Msg::NAK:
            // The host did not take our last frame: a terminal sends it again.
            if (!last_frame_.empty()) {
                send_raw(last_frame_, Faults{}, "resend");
            }
            break;
        case Msg::BAD:
            send_raw(codec_.ack(false), Faults{}, "nak");
            break;
        case Msg::DATA: {
            if (silent_) {
                break; // a terminal that went quiet hears nothing either
            }
            const Faults *f = h_.on_message(*this, m);
            if (codec_.acknowledges()) {
                send_raw(codec_.ack(true), f != nullptr ? *f : Faults{}, "ack");
            }
            // A terminal that hangs up on a message does so after its ACK.
            if (f != nullptr && f->disconnect) {
                hang_up(f->delay_ms);
            }
            break;
        }
        }
    }
}

bool Session::pump(int wait_ms) {
    if (closed_) {
        return false;
    }
    int64_t due = next_due();
    int timeout = wait_ms;
    if (due >= 0) {
        timeout = static_cast<int>(std::clamp<int64_t>(due - now_ms(), 0, wait_ms));
    }
    if (t_.pending()) {
        timeout = 0;
    }
    if (t_.fd() >= 0) {
        // Input, a move of a manual clock (due times are on that clock) or
        // the runner's stop ends the wait early.
        pollfd pf[3] = {{t_.fd(), POLLIN, 0}, {clock_fd_, POLLIN, 0}, {Runner::stop_fd(), POLLIN, 0}};
        if (poll(pf, 3, timeout) > 0 && pf[1].revents != 0) {
            uint64_t count = 0;
            ssize_t n = read(clock_fd_, &count, sizeof count);
            (void)n;
        }
    } else if (timeout > 0) {
        // A transport with nothing to wait on: look again soon.
        poll(nullptr, 0, std::min(timeout, 1));
    }
    std::string in;
    bool open = t_.read(in);
    if (!in.empty()) {
        take(in);
    }
    flush();
    if (!open) {
        closed_ = true;
    }
    return !closed_;
}

void Session::run(const std::function<bool()> &stop) {
    h_.start(*this);
    flush();
    while (!closed_ && !(stop && stop()) && !h_.failed()) {
        pump(100);
    }
    // Whatever is already due still goes out.
    flush();
}

} // namespace termsim
