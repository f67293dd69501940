// The XPI codec: the "stx" framing (its LRC, the XOR of the data and ETX,
// is the one XPI terminals check), with payloads that may carry binary
// TLVs, so a record keeps each payload as hex, byte for byte.
#include "xpi.h"

#include <corlane/codec.h>

namespace termsim::xpi {

namespace {

constexpr char STX_BYTE = 0x02, ETX_BYTE = 0x03, ACK_BYTE = 0x06, NAK_BYTE = 0x15;

class XpiCodec : public Codec {
  public:
    XpiCodec() : stx_(stx_codec()) {}
    const char *name() const override { return "xpi"; }
    void feed(const std::string &bytes) override { buf_ += bytes; }
    // As the "stx" codec, but a binary payload may hold the ETX byte (a
    // TLV length of 3, a BCD date): when the first ETX's LRC does not
    // match, a later ETX whose LRC does ends the frame.
    bool next(Msg &out) override {
        for (;;) {
            if (buf_.empty()) {
                return false;
            }
            const char c = buf_[0];
            if (c == ACK_BYTE || c == NAK_BYTE) {
                out = Msg{c == ACK_BYTE ? Msg::ACK : Msg::NAK, "", std::string(1, c)};
                buf_.erase(0, 1);
                return true;
            }
            if (c != STX_BYTE) {
                size_t s = buf_.find_first_of(std::string{STX_BYTE, ACK_BYTE, NAK_BYTE});
                buf_.erase(0, s == std::string::npos ? buf_.size() : s);
                continue;
            }
            size_t end = sized_end(buf_);
            bool ok = false;
            if (end != std::string::npos) {
                // A request that carries its length ends where it says,
                // whatever ETX bytes its data holds.
                if (end + 1 >= buf_.size()) {
                    return false;
                }
                ok = buf_[end] == ETX_BYTE &&
                     Q_mem_calc_lrc(buf_.data() + 1, end) == static_cast<uint8_t>(buf_[end + 1]);
            } else {
                size_t e = buf_.find(ETX_BYTE, 1);
                if (e == std::string::npos || e + 1 >= buf_.size()) {
                    return false;
                }
                end = frame_end(buf_, e);
                ok = end != std::string::npos;
                if (!ok) {
                    end = e;
                }
            }
            out = Msg{ok ? Msg::DATA : Msg::BAD, buf_.substr(1, end - 1), buf_.substr(0, end + 2)};
            buf_.erase(0, end + 2);
            return true;
        }
    }
    std::string encode(const std::string &payload) const override { return stx_->encode(payload); }
    bool acknowledges() const override { return true; }
    std::string ack(bool positive) const override { return stx_->ack(positive); }
    std::string garble(const std::string &wire, bool check) const override {
        return stx_->garble(wire, check);
    }
    bool binary() const override { return true; }

  private:
    // The host's requests that carry their data's length after the
    // command: where the ETX of the frame at buf's head must be (npos for
    // any other frame, or before the length has come).
    static size_t sized_end(const std::string &buf) {
        static const char *const sized[] = {"C30", "C32", "C34", "C36", "D50"};
        if (buf.size() < 6) {
            return std::string::npos;
        }
        for (const char *cmd : sized) {
            if (buf.compare(1, 3, cmd) == 0) {
                return 6 + (static_cast<size_t>(static_cast<uint8_t>(buf[4])) << 8 |
                            static_cast<uint8_t>(buf[5]));
            }
        }
        return std::string::npos;
    }

    std::unique_ptr<Codec> stx_;
    std::string buf_;
};

} // namespace

size_t frame_end(const std::string &buf, size_t first_etx) {
    for (size_t e = first_etx; e != std::string::npos && e + 1 < buf.size(); e = buf.find(ETX_BYTE, e + 1)) {
        if (Q_mem_calc_lrc(buf.data() + 1, e) == static_cast<uint8_t>(buf[e + 1])) {
            return e;
        }
    }
    return std::string::npos;
}

std::unique_ptr<Codec> codec() {
    return std::make_unique<XpiCodec>();
}

std::string command_of(const std::string &payload) {
    if (payload.compare(0, 2, "Z8") == 0) {
        return "Z8";
    }
    return payload.substr(0, 3);
}

} // namespace termsim::xpi
