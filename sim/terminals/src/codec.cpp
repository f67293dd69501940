// Frame codecs of the simulated terminals.  A driver family adds its own
// codec in its own file and names it in make_codec.
#include "cros.h"
#include "epe.h"
#include "neo.h"
#include "tcpx.h"
#include "termsim.h"
#include "xpi.h"

#include <corlane/codec.h>

namespace termsim {

namespace {

// Turns the bytes of a terminal link into messages and payloads back into wire bytes. feed just
// stores what arrived; next hands out one message per call and returns false when nothing complete
// is left. The STX codec keeps one byte buffer, since a frame may arrive split or joined with
// others, while the raw codec queues each feed as a message of its own. make_codec picks one of
// them, or a driver family's own codec, by name.
constexpr char STX = 0x02, ETX = 0x03, ACK = 0x06, NAK = 0x15;

// STX data ETX LRC, the LRC the XOR of data and ETX; single ACK and NAK
// bytes between frames; anything else before an STX is noise.
class StxCodec : public Codec {
  public:
    const char *name() const override { return "stx"; }
    void feed(const std::string &bytes) override { buf_ += bytes; }
    bool next(Msg &out) override {
        for (;;) {
            if (buf_.empty()) {
                return false;
            }
            char c = buf_[0];
            if (c == ACK || c == NAK) {
                out = Msg{c == ACK ? Msg::ACK : Msg::NAK, "", std::string(1, c)};
                buf_.erase(0, 1);
                return true;
            }
            if (c != STX) {
                // Stops at ACK and NAK as well as STX, so that an acknowledgement behind noise is
                // not lost. The first byte is none of the three here, so at least one byte goes
                // and the loop advances.
                size_t s = buf_.find_first_of(std::string{STX, ACK, NAK});
                buf_.erase(0, s == std::string::npos ? buf_.size() : s);
                continue;
            }
            // Nothing is escaped: the first ETX ends the frame, so a payload must not contain
            // 0x03. Until the LRC byte behind it has arrived, the frame stays in the buffer.
            size_t e = buf_.find(ETX, 1);
            if (e == std::string::npos || e + 1 >= buf_.size()) {
                return false;
            }
            std::string payload = buf_.substr(1, e - 1);
            // Position e counts payload and ETX but not the STX. For 02 41 03 42, e is 2 and the
            // LRC is 41 xor 03 = 42.
            uint8_t lrc = Q_mem_calc_lrc(buf_.data() + 1, e);
            bool ok = lrc == static_cast<uint8_t>(buf_[e + 1]);
            out = Msg{ok ? Msg::DATA : Msg::BAD, payload, buf_.substr(0, e + 2)};
            // A BAD frame is consumed whole too, so the next call starts behind it.
            buf_.erase(0, e + 2);
            return true;
        }
    }
    std::string encode(const std::string &payload) const override {
        std::string f;
        f += STX;
        f += payload;
        f += ETX;
        f += static_cast<char>(Q_mem_calc_lrc(f.data() + 1, f.size() - 1));
        return f;
    }
    bool acknowledges() const override { return true; }
    std::string ack(bool positive) const override { return std::string(1, positive ? ACK : NAK); }
    std::string garble(const std::string &wire, bool check) const override {
        std::string g = wire;
        // Too short for a frame, such as a single ACK byte: left as it is.
        if (g.size() < 3) {
            return g;
        }
        if (check) {
            g.back() = static_cast<char>(g.back() ^ 0xff);
        } else {
            g[1] = static_cast<char>(g[1] ^ 0x01); // the first data byte (or the ETX of an empty frame)
        }
        return g;
    }

  private:
    std::string buf_;
};

class RawCodec : public Codec {
  public:
    const char *name() const override { return "raw"; }
    bool binary() const override { return true; }
    void feed(const std::string &bytes) override {
        // An empty feed would otherwise come out of next as an empty message.
        if (!bytes.empty()) {
            pending_.push_back(bytes);
        }
    }
    bool next(Msg &out) override {
        if (pending_.empty()) {
            return false;
        }
        out = Msg{Msg::DATA, pending_.front(), pending_.front()};
        pending_.pop_front();
        return true;
    }
    std::string encode(const std::string &payload) const override { return payload; }
    bool acknowledges() const override { return false; }
    std::string ack(bool) const override { return ""; }
    // Raw bytes carry no checksum, so both kinds of fault change the first byte.
    std::string garble(const std::string &wire, bool) const override {
        std::string g = wire;
        if (!g.empty()) {
            g[0] = static_cast<char>(g[0] ^ 0x01);
        }
        return g;
    }

  private:
    std::deque<std::string> pending_;
};

} // namespace

std::unique_ptr<Codec> stx_codec() {
    return std::make_unique<StxCodec>();
}
std::unique_ptr<Codec> raw_codec() {
    return std::make_unique<RawCodec>();
}
std::unique_ptr<Codec> make_codec(const std::string &name) {
    // RBA terminals frame their messages as STX data ETX LRC.
    if (name == "stx" || name == "rba") {
        return stx_codec();
    }
    if (name == "tcpx") {
        return tcpx::codec();
    }
    if (name == "raw") {
        return raw_codec();
    }
    if (name == "neo") {
        return neo::codec();
    }
    if (name == "nga") {
        return nga_codec();
    }
    if (name == "cros") {
        return std::make_unique<cros::Codec>();
    }
    if (name == "xpi") {
        return xpi::codec();
    }
    if (name == "epe") {
        return epe::codec();
    }
    // An unknown name gives null, which the caller has to check.
    return nullptr;
}

} // namespace termsim
