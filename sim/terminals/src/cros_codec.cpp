// The reader's side of the CROS channel: packets of flags, blocks,
// length, payload and CRC-8 (HID: in reports of the link's size, after a
// report byte 0x01); the host's messages of several blocks are put
// together and each block acknowledged; on Bluetooth and accessory links
// the two handshake writes of the host come first.
#include "cros.h"

#include <corlane/codec.h>

namespace termsim::cros {

// The same checksum closes both layers: message() and packet() append it over the bytes before it,
// header included.
uint8_t crc8(const std::string &bytes) {
    return Q_mem_calc_crc8_ccitt(bytes.data(), bytes.size());
}

// Command, status and length come high byte first, then data and CRC: command 0x8010 without data
// is 80 10 00 00 00 and its checksum. Reader::on_message takes this layout apart again.
std::string message(uint16_t cmd, const std::string &data, uint8_t status) {
    std::string m;
    m += static_cast<char>(cmd >> 8);
    m += static_cast<char>(cmd & 0xFF);
    m += static_cast<char>(status);
    m += static_cast<char>(data.size() >> 8 & 0xFF);
    m += static_cast<char>(data.size() & 0xFF);
    m += data;
    m += static_cast<char>(crc8(m));
    return m;
}

std::string tlv(const char *tag_hex, const std::string &value) {
    std::string out;
    from_hex(tag_hex, out);
    size_t n = value.size();
    // Lengths follow BER: 200 becomes 81 C8, 300 becomes 82 01 2C, and a length below 128 is a
    // single byte.
    if (n >= 0x100) {
        out += '\x82';
        out += static_cast<char>(n >> 8 & 0xFF);
    } else if (n >= 0x80) {
        out += '\x81';
    }
    out += static_cast<char>(n & 0xFF);
    return out + value;
}

std::string packet(uint8_t flags, int count, int index, const std::string &payload) {
    std::string p;
    p += static_cast<char>(flags);
    // The high half holds the count less one, the low half the index from 0: the last of three
    // blocks gives 0x22. A count of 0 is sent like 1.
    p += static_cast<char>(((count <= 0 ? 0 : count - 1) & 15) << 4 | (index & 15));
    p += static_cast<char>(payload.size() >> 8 & 0xFF);
    p += static_cast<char>(payload.size() & 0xFF);
    p += payload;
    p += static_cast<char>(crc8(p));
    return p;
}

std::string Codec::frame(const std::string &pkt) const {
    if (link_.kind != Link::HID) {
        return pkt;
    }
    std::string r = "\x01" + pkt;
    if (r.size() < link_.report_size) {
        r.append(link_.report_size - r.size(), '\0');
    }
    return r;
}

// Takes one message from buf_; false means more bytes are needed, and the incomplete packet stays
// buffered. Blocks that finish no message keep the loop running.
bool Codec::next(Msg &out) {
    last_handshake_ = false;
    for (;;) {
        if (handshake_left_ > 0) {
            // Each handshake write of the host is ten bytes.
            if (buf_.size() < 10) {
                return false;
            }
            out = Msg{Msg::DATA, buf_.substr(0, 10), buf_.substr(0, 10)};
            buf_.erase(0, 10);
            --handshake_left_;
            last_handshake_ = true;
            return true;
        }
        const size_t lead = link_.kind == Link::HID ? 1 : 0;
        // On HID the whole report must be there, so that its padding leaves the buffer with the
        // packet instead of being read as the next header.
        if (buf_.size() < lead + 4 || (lead == 1 && buf_.size() < link_.report_size)) {
            return false;
        }
        size_t n = static_cast<uint8_t>(buf_[lead + 2]) << 8 | static_cast<uint8_t>(buf_[lead + 3]);
        size_t total = lead + n + 5;
        if (buf_.size() < total) {
            return false;
        }
        std::string wire = buf_.substr(0, lead == 1 ? std::max(total, link_.report_size) : total);
        std::string pkt = buf_.substr(lead, n + 5);
        buf_.erase(0, wire.size());
        if (crc8(pkt.substr(0, n + 4)) != static_cast<uint8_t>(pkt[n + 4])) {
            out = Msg{Msg::BAD, "", wire};
            return true;
        }
        auto flags = static_cast<uint8_t>(pkt[0]);
        int count = (static_cast<uint8_t>(pkt[1]) >> 4) + 1;
        int index = pkt[1] & 15;
        std::string payload = pkt.substr(4, n);
        if (payload.empty()) {
            out = Msg{(flags & 7) == 0 ? Msg::ACK : Msg::NAK, "", wire};
            return true;
        }
        // expected_ does not move for a block refused here, so the host's repeat of it can still
        // be accepted.
        if (count > 1 && nak_blocks > 0) {
            --nak_blocks;
            if (link_out) {
                link_out(frame(packet(4, count, index, "")));
            }
            continue;
        }
        // A block out of turn is dropped and the host is told the index still wanted; what was
        // assembled so far stays.
        if (index != expected_) {
            if (link_out) {
                link_out(frame(packet(6, count, expected_, "")));
            }
            continue;
        }
        assembly_ += payload;
        if (count > 1 && link_out) {
            link_out(frame(packet(0, count, index, "")));
        }
        if (index < count - 1) {
            ++expected_;
            continue;
        }
        expected_ = 0;
        // The wire bytes are those of the last block, while assembly_ has the payloads of all
        // blocks joined.
        out = Msg{Msg::DATA, assembly_, wire};
        assembly_.clear();
        return true;
    }
}

// The reader writes every block of a message at once; the host takes them
// in order and acknowledges each.
std::string Codec::encode(const std::string &payload) const {
    // Rounds up: 2500 bytes in blocks of 1024 make 3 packets. An empty payload still takes one.
    size_t blocks = payload.empty() ? 1 : (payload.size() + block_ - 1) / block_;
    std::string out;
    for (size_t i = 0; i < blocks; ++i) {
        out += frame(
            packet(0, static_cast<int>(blocks), static_cast<int>(i), payload.substr(i * block_, block_)));
    }
    return out;
}

std::string Codec::ack(bool positive) const {
    return frame(packet(positive ? 0 : 1, 0, 0, ""));
}

// Spoils the first packet in wire: either its CRC is inverted, or one bit of its first payload
// byte flips while the CRC stays. Both make the CRC test fail at the receiver.
std::string Codec::garble(const std::string &wire, bool check) const {
    std::string w = wire;
    const size_t lead = link_.kind == Link::HID ? 1 : 0;
    if (w.size() <= lead + 5) {
        return w;
    }
    if (check) {
        size_t n = static_cast<uint8_t>(w[lead + 2]) << 8 | static_cast<uint8_t>(w[lead + 3]);
        w[lead + n + 4] = static_cast<char>(w[lead + n + 4] ^ 0xFF);
    } else {
        w[lead + 4] = static_cast<char>(w[lead + 4] ^ 0x01);
    }
    return w;
}

} // namespace termsim::cros
