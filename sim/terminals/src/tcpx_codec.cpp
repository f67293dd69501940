// The TCPX codec of the simulated terminal: STX data ETX LRC frames with
// ACK and NAK between them; inside, a two-character id, '.', and a
// payload, the "F0" and "F1" payloads 6-bit packed; inside "F1", VEGA
// frames with big-endian lengths (the command data length little-endian).
#include "tcpx.h"

namespace termsim::tcpx {

namespace {

const char TERMINAL[] = "VEGA";
const char HOST[] = "ORDANEL";

// Names travel as fixed 12-byte fields filled up with NULs: "VEGA" becomes its four letters and
// eight NULs. Two of them make the 24 bytes that Vega::parse steps over.
std::string name12(const char *n) {
    std::string s(n);
    s.resize(12, '\0');
    return s;
}

// High byte first, and only the low 16 bits are kept: 300 gives 01 2C.
std::string be16(size_t v) {
    return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

// The framing is the plain STX one under another name, so that a script
// or a record says which terminal it was.
class TcpxCodec : public Codec {
  public:
    const char *name() const override { return "tcpx"; }
    void feed(const std::string &bytes) override { stx_->feed(bytes); }
    bool next(Msg &out) override { return stx_->next(out); }
    std::string encode(const std::string &payload) const override { return stx_->encode(payload); }
    bool acknowledges() const override { return true; }
    std::string ack(bool positive) const override { return stx_->ack(positive); }
    std::string garble(const std::string &wire, bool check) const override {
        return stx_->garble(wire, check);
    }

  private:
    std::unique_ptr<Codec> stx_ = stx_codec();
};

bool packed(const std::string &id) {
    return id == "F0" || id == "F1" || id == "f0" || id == "f1";
}

} // namespace

std::unique_ptr<Codec> codec() {
    return std::make_unique<TcpxCodec>();
}

// Works on 24-bit groups, with a short last group filled up with zero bits. The single byte 0x41
// becomes the group 0x410000, whose first two six-bit values are both 0x10, so the result is "PP".
std::string pack(const std::string &bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = 0;
        size_t n = std::min<size_t>(3, bytes.size() - i);
        for (size_t k = 0; k < 3; ++k) {
            group = group << 8 | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0u);
        }
        // Four six-bit characters from the 24 bits; n bytes need n + 1.
        for (size_t k = 0; k < (n == 3 ? 4 : n + 1); ++k) {
            out += static_cast<char>(0x40 | ((group >> (18 - 6 * k)) & 0x3F));
        }
    }
    // Three bytes therefore give five characters. unpack drops the extra one, as a single
    // character holds no whole byte.
    if (!bytes.empty() && bytes.size() % 3 == 0) {
        out += '@';
    }
    return out;
}

// The inverse of pack. Only the low six bits of a character count, so the upper two are never
// checked.
std::string unpack(const std::string &chars) {
    std::string out;
    for (size_t i = 0; i < chars.size(); i += 4) {
        size_t n = std::min<size_t>(4, chars.size() - i);
        if (n < 2) {
            break; // a lone last character carries no whole byte
        }
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            group = group << 6 | (k < n ? (static_cast<uint8_t>(chars[i + k]) & 0x3Fu) : 0u);
        }
        // n characters carry n - 1 whole bytes: two hold 12 bits, which give one byte, and the
        // four bits left over are dropped.
        for (size_t k = 0; k < n - 1; ++k) {
            out += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
        }
    }
    return out;
}

bool Message::parse(const std::string &text, Message &out) {
    out = Message{};
    if (text.size() < 2) {
        return false;
    }
    out.id = text.substr(0, 2);
    // The character after the id is skipped without being compared with '.'. With exactly three
    // characters substr(3) starts at the end, which is allowed and gives an empty body.
    std::string rest = text.size() > 2 ? text.substr(3) : "";
    out.body = packed(out.id) ? unpack(rest) : rest;
    return true;
}

std::string Message::encode() const {
    return id + "." + (packed(id) ? pack(body) : body);
}

bool Vega::parse(const std::string &b, Vega &out) {
    out = Vega{};
    if (b.size() < 4) {
        return false;
    }
    size_t len = static_cast<uint8_t>(b[0]) << 8 | static_cast<uint8_t>(b[1]);
    // The length leaves out its own two bytes and must match exactly: an acknowledgement of four
    // bytes says 2. Both truncated frames and trailing bytes are refused.
    if (len != b.size() - 2) {
        return false;
    }
    out.type = static_cast<uint8_t>(b[2]);
    out.seq = static_cast<uint8_t>(b[3]);
    // Type 5 ends after the sequence id, so there are no names or status to read.
    if (out.type == 5) {
        return true;
    }
    // The fixed part is 30 bytes: length, type, sequence id, status and one more byte, then the
    // two names. Types 4 and 6 need all of it; another type may be shorter, and then only type and
    // seq are set.
    if (b.size() < 6 + 24) {
        return out.type != 4 && out.type != 6;
    }
    out.status = static_cast<uint8_t>(b[4]);
    size_t at = 6 + 24;
    if (out.type != 4) {
        out.data = b.substr(at);
        return true;
    }
    if (b.size() < at + 4) {
        return false;
    }
    out.scode = static_cast<uint8_t>(b[at]);
    out.rcode = static_cast<uint8_t>(b[at + 1]);
    // Low byte first, unlike the frame length: 05 01 means 261.
    size_t dlen = static_cast<uint8_t>(b[at + 2]) | static_cast<uint8_t>(b[at + 3]) << 8;
    if (dlen != b.size() - at - 4) {
        return false;
    }
    out.data = b.substr(at + 4);
    return true;
}

std::string Vega::command(uint8_t seq, uint8_t scode, uint8_t rcode, const std::string &data) {
    // The braces build the string from a list of characters, so the 4 is the type byte and not a
    // repeat count, and the zero byte is kept. Three bytes of data make a tail of 35, sent with
    // the length 00 23.
    std::string tail = std::string{4, static_cast<char>(seq), 0, 1} + name12(TERMINAL) + name12(HOST);
    tail += static_cast<char>(scode);
    tail += static_cast<char>(rcode);
    tail += static_cast<char>(data.size() & 0xFF);
    tail += static_cast<char>(data.size() >> 8);
    tail += data;
    return be16(tail.size()) + tail;
}

std::string Vega::closing(uint8_t seq, const std::string &tlvs) {
    std::string tail = std::string{4, static_cast<char>(seq), 4, 1} + name12(TERMINAL) + name12(HOST) + tlvs;
    return be16(tail.size()) + tail;
}

std::string Vega::ack(uint8_t seq) {
    return be16(2) + std::string{5, static_cast<char>(seq)};
}

// The code sits where a command has its frame status, which is why parse returns it in status.
std::string Vega::ack_error(uint8_t seq, uint8_t code) {
    std::string tail =
        std::string{6, static_cast<char>(seq), static_cast<char>(code), 1} + name12(TERMINAL) + name12(HOST);
    return be16(tail.size()) + tail;
}

std::string Vega::sync_answer(uint8_t type, uint8_t result) {
    std::string tail = std::string{static_cast<char>(type), 0, static_cast<char>(result), 1} +
                       name12(TERMINAL) + name12(HOST);
    return be16(tail.size()) + tail;
}

// The length counts function and status too, so a reply without data says 2.
std::string card_reply(uint8_t function, uint8_t status, const std::string &data) {
    return be16(data.size() + 2) + std::string{static_cast<char>(function), static_cast<char>(status)} + data;
}

} // namespace termsim::tcpx
