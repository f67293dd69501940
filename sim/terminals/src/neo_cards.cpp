// The simulated NEO reader's device load (the commands that clear and
// write its configuration, keys and AIDs; what they write is stored, and
// the contact terminal data's 9F4E becomes the load id the reader reports)
// and its card payments: each start reads the next card of the profile's
// queue (a contact chip, a tap, a tap the card refuses, a contactless
// magnetic-stripe tap, a swipe), and the chip's continue and complete.
#include "neo.h"

#include <algorithm>
#include <cstdio>

namespace termsim::neo {

namespace {

// One BER-TLV item: tag as hex, value as bytes.
std::string tlv(const std::string &tag, const std::string &value) {
    std::string out = bytes_of(tag);
    size_t n = value.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else if (n < 0x100) {
        out += '\x81';
        out += static_cast<char>(n);
    } else {
        out += '\x82';
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    }
    return out + value;
}

std::string tlvh(const std::string &tag, const std::string &hex) {
    return tlv(tag, bytes_of(hex));
}

std::string masked_pan(const std::string &pan) {
    // The first six digits (the card's range) and the last four stay clear.
    if (pan.size() < 10) {
        return pan;
    }
    return pan.substr(0, 6) + std::string(pan.size() - 10, '*') + pan.substr(pan.size() - 4);
}

// Stand-in cipher text: the reader's own encryption is not simulated, only
// the lengths and the framing.
std::string cipher(size_t clear_len, char seed) {
    size_t n = (clear_len + 7) / 8 * 8;
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<char>(seed + i * 7);
    }
    return out;
}

// The chip data of a card read (the tags a host needs to go online).  As
// the reader sends it, the track 2 equivalent comes encrypted (DFEF4D, with
// its KSN in DFEE12) and then masked (57 whose length byte carries the
// masked flag 0x20; masked digits are the nibble C).
std::string chip_tags(const Card &c) {
    std::string track2 = c.pan + "D" + c.exp + "201" + std::string(14, '0');
    if (track2.size() % 2 != 0) {
        track2 += '0';
    }
    std::string masked = track2;
    for (size_t i = 6; i + 4 < c.pan.size(); ++i) {
        masked[i] = 'C';
    }
    std::string m = bytes_of(masked);
    std::string t57 = bytes_of("57") + '\xA1' + static_cast<char>(m.size()) + m;
    return tlv("DFEF4D", cipher(track2.size() / 2, 'T')) + tlvh("DFEE12", "FFFF9876543210E00001") + t57 +
           tlvh("9F06", c.aid) + tlvh("4F", c.aid) + tlvh("5F24", c.exp + "31") + tlvh("82", "1980") +
           tlvh("95", "0000008000") + tlvh("9F36", "0001") + tlvh("9F26", "1122334455667788") +
           tlvh("9F27", "80") + tlvh("9F10", "06010A03A00000") + tlvh("9F37", "A1B2C3D4");
}

// Whether a completion's host data says approved (8A "00").
bool host_approved(const std::string &data) {
    if (data.empty() || data[0] == '\0') {
        return true; // offline completion
    }
    size_t at = data.find(std::string("\x8A\x02", 2));
    return at == std::string::npos || data.compare(at + 2, 2, "00") == 0;
}

} // namespace

std::string Reader::swipe_record(const Card &c) {
    std::string svc = c.from_chip ? "201" : "101";
    std::string t1 = "%B" + masked_pan(c.pan) + "^CARDHOLDER/TEST^" + c.exp + svc + "0000000000?";
    std::string t2 = ";" + masked_pan(c.pan) + "=" + c.exp + svc + "0000000000?";
    std::string d;
    d += '\x80';
    d += static_cast<char>(c.optional ? 0x40 : 0x00);
    d += static_cast<char>(t1.size());
    d += static_cast<char>(t2.size());
    d += '\0';
    d += static_cast<char>(0x03 | 0x80 | (c.from_chip ? 0x20 : 0x00));
    d += static_cast<char>(c.encrypted ? 0x83 : 0x00);
    if (c.optional) {
        d += '\x02'; // count: flags and one further byte
        d += '\x00';
        d += '\x00';
    }
    d += t1 + t2;
    if (c.encrypted) {
        d += cipher(t1.size(), 'A') + cipher(t2.size(), 'a');
    }
    d += "5300000001";
    if (c.encrypted) {
        d += bytes_of("FFFF9876543210E00001");
    }
    uint8_t lrc = 0, sum = 0;
    for (char ch : d) {
        lrc ^= static_cast<uint8_t>(ch);
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(ch));
    }
    std::string r(1, '\x02');
    r += static_cast<char>(d.size() & 0xFF);
    r += static_cast<char>(d.size() >> 8);
    r += d;
    r += static_cast<char>(lrc);
    r += static_cast<char>(sum);
    r += '\x03';
    return r;
}

bool Reader::load_answer(uint16_t cmd, const std::string &data, uint8_t &, std::string &out) {
    auto drop = [this](std::initializer_list<const char *> keys) {
        for (const char *k : keys) {
            p_.stored.erase(k);
        }
    };
    out.clear();
    switch (cmd) {
    case 0x0101:
    case 0x0404:
        return true;
    case 0x0409:
        drop({"0400", "0403", "0402"});
        return true;
    case 0x6005:
        drop({"6006", "6016"});
        p_.load_id.clear();
        return true;
    case 0xD005:
        drop({"D003"});
        return true;
    case 0x6009:
        drop({"600A"});
        return true;
    case 0x6002:
        drop({"6003"});
        return true;
    case 0x0305: {
        for (const std::string &a : p_.aids) {
            out += tlvh("9F06", a);
        }
        if (out.empty()) {
            out = tlvh("DFEE2D", "E0"); // the default group and no AID
        }
        return true;
    }
    case 0x0400:
    case 0x6006:
    case 0x6016:
    case 0x600A:
    case 0xD003:
    case 0x6003:
    case 0x0403:
    case 0x0402: {
        char key[8];
        std::snprintf(key, sizeof key, "%04X", cmd);
        p_.stored[key].push_back(plain_hex(data));
        if (cmd == 0x6006) {
            size_t at = data.find(std::string("\x9F\x4E", 2));
            if (at != std::string::npos && at + 2 < data.size()) {
                size_t n = static_cast<uint8_t>(data[at + 2]);
                p_.load_id = data.substr(at + 3, n);
            }
        }
        return true;
    }
    default:
        return false;
    }
}

bool Reader::card_answer(uint16_t cmd, const std::string &data, uint8_t &status, std::string &out) {
    out.clear();
    switch (cmd) {
    case 0x0240:
    case 0x6010: {
        if (!(inserted_ && cmd == 0x6010)) {
            if (p_.cards.empty()) {
                card_ = Card{};
            } else {
                card_ = p_.cards.front();
                p_.cards.erase(p_.cards.begin());
            }
            inserted_ = false;
        }
        const Card &c = card_;
        if (c.insert && !inserted_ && cmd == 0x0240) {
            inserted_ = true; // the card goes into the slot: start again on contact
            status = 0xA3;
            return true;
        }
        if (c.kind == "none") {
            held_ = true; // waits for a card until the host cancels
        } else if (c.kind == "swipe") {
            out = std::string(1, '\x08') + tlvh("DFEE25", "0011") + tlv("DFEE23", swipe_record(c));
        } else if (c.kind == "tap" || c.kind == "tap_msd") {
            out = std::string(1, c.kind == "tap" ? '\x01' : '\x11') + chip_tags(c);
            if (!c.dfee02.empty()) {
                out += tlvh("DFEE02", c.dfee02);
            } else {
                status = 0x23; // online authorisation asked
            }
        } else {
            out = std::string(1, '\0') + chip_tags(c) + tlvh("DFEE25", "0010");
        }
        return true;
    }
    case 0x6011:
        out = std::string(1, '\0') + tlvh("9F27", "80") +
              tlvh("DFEE25", card_.result == "offline" ? "0000" : "0004");
        return true;
    case 0x6012: {
        bool ok = card_.result != "decline" && host_approved(data);
        out = std::string(1, '\0') + tlvh("9F27", ok ? "40" : "00") + tlvh("DFEE25", ok ? "0002" : "0003");
        return true;
    }
    default:
        return false;
    }
}

} // namespace termsim::neo
