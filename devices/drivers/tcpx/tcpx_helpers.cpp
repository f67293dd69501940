// What the TCPX flows compute without the link: the 6-bit packing, VEGA
// and standard TLV conversions, amount and load-field encodings, version
// comparison, the 4-line display layout, serial numbers, the terminal
// configurations and the name tables.
#include "tcpx/tcpx_int.h"

#include <corlane/codec.h>
#include <corlane/list.h>
#include <corlane/text.h>
#include <telvar/tlv.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

const char HEX[] = "0123456789ABCDEF";

void hex_byte(std::string &out, uint8_t b) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
}

// A BER length: up to 127 one byte, above it 0x80 | n and n bytes, most
// significant first, with n = len / 255 + 1 (so 255 takes two bytes,
// 00 FF, as the terminal's kernel writes it).
std::string ber_length(size_t len) {
    std::string out;
    if (len <= 127) {
        out += static_cast<char>(len);
        return out;
    }
    // A length of 300 gives n = 2 and the bytes 82 01 2C; 510 gives n = 3 and 83 00 01 FE, with a
    // leading zero byte.
    size_t n = len / 255 + 1;
    if (n > 127) {
        return out; // no such length: the caller fails
    }
    out += static_cast<char>(0x80 | n);
    for (size_t i = n; i > 0; --i) {
        out += static_cast<char>((len >> (8 * (i - 1))) & 0xFF);
    }
    return out;
}

// An odd number of digits gets a leading zero, so "5" becomes the byte 05. Empty input succeeds
// with no bytes. On a bad digit it returns false, and out may hold the bytes decoded so far.
bool decode_hex(const std::string &hex, std::string &out) {
    std::string h = hex.size() % 2 != 0 ? "0" + hex : hex;
    out.clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        // The digit test comes first because std::stoi throws on a character it cannot convert.
        int hi =
            std::isxdigit(static_cast<unsigned char>(h[i])) ? std::stoi(h.substr(i, 1), nullptr, 16) : -1;
        int lo = std::isxdigit(static_cast<unsigned char>(h[i + 1]))
                     ? std::stoi(h.substr(i + 1, 1), nullptr, 16)
                     : -1;
        if (hi < 0 || lo < 0) {
            return false;
        }
        out += static_cast<char>(hi << 4 | lo);
    }
    return true;
}

// Returns exactly 16 characters, cutting a longer line. An 11-character line has 5 to fill: 2
// spaces on the left, 3 on the right.
std::string centre(const std::string &line) {
    const size_t w = 16;
    if (line.size() >= w) {
        return line.substr(0, w);
    }
    // An odd padding leaves the extra space on the right.
    size_t left = (w - line.size()) / 2;
    return std::string(left, ' ') + line + std::string(w - line.size() - left, ' ');
}

// Splits into lines of 16, the width centre() fills. display_layout passes 0 as max_lines when it
// wants to count the lines itself.
std::vector<std::string> wrap(const std::string &text, size_t max_lines) {
    std::vector<std::string> out;
    Q_list_str_t *l = Q_str_explode_lines(text.c_str(), 16, max_lines);
    if (l != nullptr) {
        for (size_t i = 0; i < Q_list_str_count(l); ++i) {
            out.emplace_back(Q_list_str_get(l, i));
        }
        Q_list_str_destroy(l);
    }
    return out;
}

// Two-digit years are read as 20yy, so month 2 of year 24 gives 29 and of year 23 gives 28.
int last_day(int yy, int mm) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mm < 1 || mm > 12) {
        return 31; // not a month: read as the end of the year
    }
    int y = 2000 + yy;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return mm == 2 && leap ? 29 : days[mm - 1];
}

// A version part: its leading number and the rest.
void split_part(const std::string &part, long &num, std::string &suffix) {
    // "10b" gives 10 and "b"; "rc1" has no leading digits and gives 0 and "rc1".
    size_t i = 0;
    while (i < part.size() && std::isdigit(static_cast<unsigned char>(part[i]))) {
        ++i;
    }
    num = i > 0 ? std::strtol(part.substr(0, i).c_str(), nullptr, 10) : 0;
    suffix = part.substr(i);
}

} // namespace

namespace tcpx {

// Bad hex and empty input both give "", so a caller that must tell them apart cannot use this.
std::string from_hex(const std::string &hex) {
    std::string out;
    return decode_hex(hex, out) ? out : "";
}

std::string to_hex(const std::string &bytes) {
    return qd::kit::hex(bytes);
}

// Every 3 bytes become 4 characters of 6 bits each, with 0x40 set so that they lie between 0x40
// and 0x7F. The bytes 01 02 03 give "@PHC". A last group of 1 or 2 bytes gives 2 or 3 characters.
std::string pack(const std::string &bytes) {
    std::string out;
    size_t n = bytes.size();
    for (size_t i = 0; i < n; i += 3) {
        auto b0 = static_cast<uint8_t>(bytes[i]);
        uint8_t b1 = i + 1 < n ? static_cast<uint8_t>(bytes[i + 1]) : 0;
        uint8_t b2 = i + 2 < n ? static_cast<uint8_t>(bytes[i + 2]) : 0;
        char c[4] = {static_cast<char>((b0 >> 2) | 0x40),
                     static_cast<char>((((b0 << 4) & 0x30) | (b1 >> 4)) | 0x40),
                     static_cast<char>((((b1 << 2) & 0x3C) | (b2 >> 6)) | 0x40),
                     static_cast<char>((b2 & 0x3F) | 0x40)};
        size_t left = n - i;
        out.append(c, left >= 3 ? 4 : left + 1);
    }
    // Input that fills its last group gets one more '@': 3 bytes make 5 characters. unpack ignores
    // a single character left over, so the mark does not add a byte.
    if (n > 0 && n % 3 == 0) {
        out += '@';
    }
    return out;
}

// Reverses pack: 4 characters give 3 bytes, a last group of 3 gives 2 and of 2 gives 1. The masks
// and the cut to 8 bits drop the 0x40 marks.
std::string unpack(const std::string &chars) {
    std::string out;
    size_t n = chars.size();
    // The test on i + 1 is what passes over a lone last character, so "@PHC@" gives 01 02 03
    // again.
    for (size_t i = 0; i + 1 < n; i += 4) {
        auto c0 = static_cast<uint8_t>(chars[i]);
        auto c1 = static_cast<uint8_t>(chars[i + 1]);
        uint8_t c2 = i + 2 < n ? static_cast<uint8_t>(chars[i + 2]) : 0;
        uint8_t c3 = i + 3 < n ? static_cast<uint8_t>(chars[i + 3]) : 0;
        size_t left = n - i;
        out += static_cast<char>(((c0 << 2) | ((c1 >> 4) & 3)) & 0xFF);
        if (left >= 3) {
            out += static_cast<char>(((c1 << 4) | ((c2 >> 2) & 0x0F)) & 0xFF);
        }
        if (left >= 4) {
            out += static_cast<char>(((c2 << 6) | (c3 & 0x3F)) & 0xFF);
        }
    }
    return out;
}

// Reads one VEGA tag (two bytes of tag, two of length, high byte first, then the value) and
// appends it to out as standard TLV in hex. 00 9A 00 03 24 01 31 becomes 9A03240131. value_offset,
// if given, receives where the value starts in out, counted in hex characters.
bool vega_tlv_to_std(Q_parser_t *p, std::string &out, size_t *value_offset, size_t *value_hexlen) {
    if (p == nullptr || Q_parser_len(p) < 4) {
        return false;
    }
    const uint8_t *b = Q_parser_data(p);
    unsigned tag = static_cast<unsigned>(b[0]) << 8 | b[1];
    size_t len = static_cast<size_t>(b[2]) << 8 | b[3];
    // Four bytes are known to be there, so the subtraction cannot wrap. A value cut short returns
    // false with the parser not moved.
    if (Q_parser_len(p) - 4 < len) {
        return false;
    }
    const uint8_t *v = b + 4;
    // Tags below 0x100 are one byte in the standard form, so the leading zero byte is dropped.
    if (tag < 0x100) {
        hex_byte(out, static_cast<uint8_t>(tag));
    } else {
        hex_byte(out, static_cast<uint8_t>(tag >> 8));
        hex_byte(out, static_cast<uint8_t>(tag & 0xFF));
    }
    // Only a two-byte value is widened: 5F24 with 24 02 becomes 5F2403240229. Another length is
    // copied as it stands.
    if (tag == 0x5F24 && len == 2) {
        // The expiry comes as YYMM: widened to YYMMDD with the month's last
        // day, as the standard tag holds it.
        int yy = (v[0] >> 4) * 10 + (v[0] & 15);
        int mm = (v[1] >> 4) * 10 + (v[1] & 15);
        out += "03";
        if (value_offset != nullptr) {
            *value_offset = out.size();
        }
        hex_byte(out, v[0]);
        hex_byte(out, v[1]);
        int dd = last_day(yy, mm);
        out += static_cast<char>('0' + dd / 10);
        out += static_cast<char>('0' + dd % 10);
    } else {
        std::string length = ber_length(len);
        if (length.empty()) {
            // Here the tag is passed over even though the call fails, unlike the two checks above.
            Q_parser_consume(p, 4 + len);
            return false;
        }
        for (char c : length) {
            hex_byte(out, static_cast<uint8_t>(c));
        }
        if (value_offset != nullptr) {
            *value_offset = out.size();
        }
        for (size_t i = 0; i < len; ++i) {
            hex_byte(out, v[i]);
        }
    }
    if (value_hexlen != nullptr) {
        *value_hexlen = 2 * len;
    }
    // Comes last, since v points into the parser's data.
    Q_parser_consume(p, 4 + len);
    return true;
}

// Stops at the first tag that cannot be converted; those before it stay in out. A null or empty
// parser counts as success.
bool vega_tlvs_to_std(Q_parser_t *p, std::string &out) {
    while (p != nullptr && !Q_parser_is_empty(p)) {
        if (!vega_tlv_to_std(p, out, nullptr, nullptr)) {
            return false;
        }
    }
    return true;
}

// Appends one standard TLV in binary, with the tag given as hex. Width 0 keeps the value's own
// length; a larger width pads it with zero bytes in front. Tag 9F02 with 01 00 and width 6 gives
// 9F 02 06 00 00 00 00 01 00. All checks come before the first write, so out is unchanged on
// failure.
bool write_std_tlv(std::string &out, const char *tag_hex, const uint8_t *bytes, size_t len, size_t width) {
    std::string tag;
    if (tag_hex == nullptr || !decode_hex(tag_hex, tag) || tag.empty() || (width != 0 && width < len)) {
        return false;
    }
    size_t l = width != 0 ? width : len;
    std::string length = ber_length(l);
    if (length.empty()) {
        return false;
    }
    out += tag;
    out += length;
    out.append(l - len, '\0');
    // Lets bytes be null when len is 0.
    if (len > 0) {
        out.append(reinterpret_cast<const char *>(bytes), len);
    }
    return true;
}

// The VEGA counterpart of write_std_tlv: the tag always takes two bytes, so 9A is written as 00
// 9A, and so does the length. Padding again goes in front of the value.
bool write_vega_tlv(std::string &out, uint16_t tag, const uint8_t *bytes, size_t len, size_t width) {
    if (tag == 0 || len > 65535 || (width != 0 && width < len)) {
        return false;
    }
    size_t l = width != 0 ? width : len;
    out += static_cast<char>(tag >> 8);
    out += static_cast<char>(tag & 0xFF);
    out += static_cast<char>(l >> 8);
    out += static_cast<char>(l & 0xFF);
    out.append(l - len, '\0');
    if (len > 0) {
        out.append(reinterpret_cast<const char *>(bytes), len);
    }
    return true;
}

// Turns a hex string of standard tags into VEGA tags appended to out. No input is success with
// nothing written.
bool vega_from_std(QD_t *h, std::string &out, const char *std_hex, const char *prefix) {
    if (std_hex == nullptr || *std_hex == '\0') {
        return true;
    }
    char err[128] = "";
    Q_hash_dict_t *set = Q_tlv_parse_tlv(std_hex, err, sizeof err, 0);
    if (set == nullptr) {
        return false;
    }
    bool ok = true;
    for (size_t i = 0; i < Q_hash_dict_count(set) && ok; ++i) {
        std::string tag = Q_hash_dict_key_at(set, i);
        std::string value = Q_hash_dict_value_at(set, i);
        // The VEGA form has two bytes for the tag and two for the length. A three-byte tag such as
        // DF8125 does not fit and is skipped with a warning, while the rest are still converted.
        if ((tag.size() != 2 && tag.size() != 4) || value.size() >= 0x20000) {
            QD_dev_log(h, QD_LOG_WARN, "ignoring host tag, can't convert to VEGA format: %s%s", tag.c_str(),
                       value.c_str());
            continue;
        }
        std::string t, v;
        // Bad hex ends the conversion with false; tags already written stay in out.
        if (!decode_hex(tag, t) || !decode_hex(value, v)) {
            ok = false;
            break;
        }
        uint16_t tv =
            t.size() == 1
                ? static_cast<uint8_t>(t[0])
                : static_cast<uint16_t>(static_cast<uint8_t>(t[0]) << 8 | static_cast<uint8_t>(t[1]));
        if (h != nullptr && prefix != nullptr) {
            QD_dev_log(h, QD_LOG_DEBUG, "%s - tag: %s%s%s", prefix, tag.c_str(),
                       format("%04zX", v.size()).c_str(), value.c_str());
        }
        out += static_cast<char>(tv >> 8);
        out += static_cast<char>(tv & 0xFF);
        out += static_cast<char>(v.size() >> 8);
        out += static_cast<char>(v.size() & 0xFF);
        out += v;
    }
    Q_hash_dict_destroy(set);
    return ok;
}

// Scales a decimal amount to whole minor units, adds adj in those units, and writes it as 6 BCD
// bytes or 4 binary bytes, high byte first. A scaled 2500 gives 00 00 00 00 25 00 or 00 00 09 C4.
// An empty amount gives no bytes, which is not the same as zero.
std::string amount_bytes(const char *amount, int exponent, int adj, bool bcd) {
    if (amount == nullptr || *amount == '\0') {
        return "";
    }
    int64_t v = Q_atofi_prec(amount, exponent <= 0 ? 2 : exponent) + adj;
    // Keeps an adj of -1 on a zero amount from going negative, and the result within the four
    // bytes of the binary form. The largest value has 10 digits, so it also fits the 12 of the BCD
    // form.
    v = v < 0 ? 0 : v > 0xFFFFFFFFLL ? 0xFFFFFFFFLL : v;
    std::string out;
    if (bcd) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%012lld", static_cast<long long>(v));
        for (int i = 0; i < 12; i += 2) {
            out += static_cast<char>((digits[i] - '0') << 4 | (digits[i + 1] - '0'));
        }
    } else {
        for (int i = 3; i >= 0; --i) {
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
        }
    }
    return out;
}

// Lays a text out in centred lines of 16 characters, with 0x1C as line break. It first keeps the
// given breaks; if that takes too many lines, it starts over with the breaks turned into spaces. A
// line count outside 1 to 4 is taken as 4.
std::string display_layout(const std::string &text, int lines) {
    size_t n = lines >= 1 && lines <= 4 ? static_cast<size_t>(lines) : 4;
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find('\x1c', start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) {
            break;
        }
        start = at + 1;
    }
    std::string out;
    size_t used = 0;
    bool fits = parts.size() <= n;
    for (size_t i = 0; fits && i < parts.size(); ++i) {
        // Two breaks in a row give a blank line.
        if (parts[i].empty()) {
            out += std::string(16, ' ');
            ++used;
            continue;
        }
        std::vector<std::string> w = wrap(parts[i], 0);
        // For example, with 3 lines allowed, parts of 20 and 30 characters need at least 2 lines
        // each, so the text is wrapped again as one.
        if (used + w.size() > n) {
            fits = false;
            break;
        }
        for (const std::string &l : w) {
            out += centre(l);
            ++used;
        }
    }
    if (!fits) {
        std::string flat = text;
        for (char &c : flat) {
            if (c == '\x1c') {
                c = ' ';
            }
        }
        // Drops the lines the first attempt had already laid out.
        out.clear();
        used = 0;
        for (const std::string &l : wrap(flat, n)) {
            out += centre(l);
            ++used;
        }
    }
    // Blank lines fill up the rest, so a short text overwrites the whole area.
    for (; used < n; ++used) {
        out += std::string(16, ' ');
    }
    return out;
}

// Strips outer spaces and brings the long form of a serial number to the short one. On failure err
// is set and serial is left alone; a blank input succeeds with an empty serial.
bool normalize_serial(const std::string &raw, std::string &serial, std::string &err, bool *long_form) {
    size_t b = raw.find_first_not_of(' ');
    size_t e = raw.find_last_not_of(' ');
    std::string s = b == std::string::npos ? "" : raw.substr(b, e - b + 1);
    if (s.find(' ') != std::string::npos) {
        // The long form is 6 characters, a space, six zeros and 2 characters: "ABCDEF 00000012"
        // becomes "12ABCDEF", the last two moved to the front.
        if (s.size() != 15 || s.compare(6, 7, " 000000") != 0) {
            err = format("invalid serial number format (given: '%s')", s.c_str());
            return false;
        }
        s = s.substr(13, 2) + s.substr(0, 6);
        // Only ever set to true, so the caller must start it at false.
        if (long_form != nullptr) {
            *long_form = true;
        }
    } else if (strcasecmp(s.c_str(), "Ingenico00000000") == 0) {
        err = "Device reports disconnected component(s)";
        return false;
    }
    serial = s;
    return true;
}

// Builds a CSV table of a header and six rows, whose ids and capabilities depend on the kernel
// version.
std::string loas_csv(const std::string &kernel_version) {
    static const char *const older[] = {"8C,22,E028C8,F000F0A001,no",  "4C,22,E0B8C8,F000F0A001,yes",
                                        "1C,22,E0F8C8,F000F0A001,yes", "13C,25,6008C8,6000F05001,no",
                                        "12C,25,6090C8,6000F05001,no", "14C,25,60D8C8,6000F05001,no"};
    static const char *const newer[] = {"10C,22,E028C8,F000F0A001,no", "7C,22,E0B8C8,F000F0A001,yes",
                                        "1C,22,E0F8C8,F000F0A001,yes", "3C,25,6008C8,6000F05001,no",
                                        "5C,25,6098C8,6000F05001,no",  "15C,25,60D8C8,6000F05001,no"};
    // The parts are compared as numbers, so 5.3 comes before 5.26 and gets the older rows.
    const char *const *rows = QD_tcpx_version_less(kernel_version.c_str(), "5.26") ? older : newer;
    std::string out = "id,termtype,termcaps,addltermcaps,pinbypass\n";
    // Both tables must keep six rows for this loop.
    for (size_t i = 0; i < 6; ++i) {
        out += rows[i];
        out += '\n';
    }
    return out;
}

// Writes one configured EMV field in binary. The load's value wins, then def, then empty; the
// field number decides the encoding. With a width the bytes are padded with zeros in front, and a
// value that is too long returns false with out unchanged.
bool write_field_ex(std::string &out, QD_t *h, const char *aid, uint64_t field, const char *def, size_t width,
                    bool cless, bool bcd) {
    const char *v =
        h != nullptr ? QD_load_get_emvfield(h->load, aid != nullptr ? aid : "", field, cless) : nullptr;
    std::string value = v != nullptr && *v != '\0' ? v : def != nullptr ? def : "";
    int exp = QD_tcpx_currency_exp(h, aid);
    bool hybrid = QD_tcpx_is_hybrid(h);
    uint32_t brand = aid != nullptr ? QD_icc_brand(aid) : 0;
    std::string bytes;
    switch (field) {
    case 5:  // offline floor limit
    case 14: // threshold value for biased selection
        bytes = amount_bytes(value.c_str(), exp, 0, bcd);
        break;
    case 6: // contactless floor limit
        // In binary the limit always goes up by one minor unit, so 5000 is written as 5001; in BCD
        // only for brand 4 on a hybrid device.
        bytes = bcd ? amount_bytes(value.c_str(), exp, brand == 4 && hybrid ? 1 : 0, true)
                    : amount_bytes(value.c_str(), exp, 1, false);
        break;
    case 7: // contactless no-CVM limit
        // Here BCD goes down by one for brand 4 on a device that is not hybrid, and binary goes up
        // by one for brand 16 on a hybrid one.
        bytes = bcd ? amount_bytes(value.c_str(), exp, brand == 4 && !hybrid ? -1 : 0, true)
                    : amount_bytes(value.c_str(), exp, brand == 16 && hybrid ? 1 : 0, false);
        break;
    case 23: // contactless receipt-required limit
        // Always BCD, whatever the bcd argument says.
        bytes = amount_bytes(value.c_str(), exp, 0, true);
        break;
    case 19: // partial AID matching
        bytes = std::string(1, Q_str_istrue(value.c_str()) ? 1 : 0);
        break;
    default:
        // Fields without a case of their own are hex already; an empty value gives no bytes.
        if (!decode_hex(value, bytes)) {
            return false;
        }
        break;
    }
    if (width != 0) {
        if (bytes.size() > width) {
            return false;
        }
        out.append(width - bytes.size(), '\0');
    }
    out += bytes;
    return true;
}

bool write_mc_dcvmlimit(QD_t *h, std::string &out, const char *aid) {
    // With two decimals, 9999.99 is 999999 minor units: a hybrid device gets 1000000, written 00
    // 00 01 00 00 00, others 999998, written 00 00 00 99 99 98.
    std::string v =
        amount_bytes("9999.99", QD_tcpx_currency_exp(h, aid), QD_tcpx_is_hybrid(h) ? 1 : -1, true);
    return write_std_tlv(out, "DF8125", reinterpret_cast<const uint8_t *>(v.data()), v.size(), 6);
}

// Joins the contactless magnetic-stripe AIDs with those of every RID in the load. The first
// spelling of an AID is kept and the order is that of finding. Without a device only the first
// group is returned.
std::vector<std::string> all_aids(QD_t *h) {
    std::vector<std::string> out;
    auto take = [&](Q_list_str_t *l) {
        for (size_t i = 0; l != nullptr && i < Q_list_str_count(l); ++i) {
            std::string a = Q_list_str_get(l, i);
            bool seen = false;
            for (const std::string &o : out) {
                // Ignores case, since the same hex AID may be written either way.
                seen = seen || strcasecmp(o.c_str(), a.c_str()) == 0;
            }
            if (!seen) {
                out.push_back(a);
            }
        }
        // take owns the list it is given, so the calls below can pass theirs directly.
        Q_list_str_destroy(l);
    };
    take(QD_icc_all_msd_cless_aids());
    Q_list_str_t *rids = h != nullptr ? QD_load_get_rids(h->load) : nullptr;
    for (size_t i = 0; rids != nullptr && i < Q_list_str_count(rids); ++i) {
        take(QD_load_get_aids(h->load, Q_list_str_get(rids, i), 1 | 2));
    }
    Q_list_str_destroy(rids);
    return out;
}

} // namespace tcpx

extern "C" {

// Goes by the AID in the driver state, so it is false until one has been stored there.
bool QD_vega_is_interac(QD_t *h) {
    const char *aid = h != nullptr ? Q_hash_multi_u64_get_str_direct(h->driver_state, TCPX_AID) : nullptr;
    return aid != nullptr && QD_icc_brand(aid) == 256;
}

// False as well when no card interface has been recorded yet.
bool QD_vega_is_cless(QD_t *h) {
    uint64_t iface = 0;
    return h != nullptr && Q_hash_multi_u64_get_uint(h->driver_state, TCPX_CARD_IFACE, &iface) &&
           iface == QD_INTERFACE_CONTACTLESS;
}

// Bypass has to be switched on in the load: no AID, no value or a value that is not true all mean
// no. The contactless setting is read for a contactless card.
bool QD_vega_pin_bypass_allowed(QD_t *h) {
    const char *aid = h != nullptr ? Q_hash_multi_u64_get_str_direct(h->driver_state, TCPX_AID) : nullptr;
    if (aid == nullptr || *aid == '\0') {
        return false;
    }
    const char *v = QD_load_get_emvfield(h->load, aid, 29, QD_vega_is_cless(h));
    return v != nullptr && Q_str_istrue(v);
}

int QD_tcpx_currency_exp(QD_t *h, const char *aid) {
    const char *v =
        h != nullptr ? QD_load_get_emvfield(h->load, aid != nullptr ? aid : "", 4, false) : nullptr;
    std::string bytes;
    // The field must be exactly one byte of hex, so "02" gives 2; a missing, bad or longer value
    // falls back to 2.
    if (v == nullptr || *v == '\0' || !decode_hex(v, bytes) || bytes.size() != 1) {
        return 2;
    }
    return static_cast<uint8_t>(bytes[0]);
}

// Compares dotted versions part by part, number first and then suffix; the first difference
// decides. A missing part counts as 0 without suffix, so 5.2 and 5.2.0 are equal and neither is
// less.
bool QD_tcpx_version_less(const char *a, const char *b) {
    std::vector<std::string> pa = qd::split(a != nullptr ? a : "", '.');
    std::vector<std::string> pb = qd::split(b != nullptr ? b : "", '.');
    static const char skip[] = "-_,/\\|";
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        long na = 0, nb = 0;
        std::string sa, sb;
        if (i < pa.size()) {
            split_part(pa[i], na, sa);
        }
        if (i < pb.size()) {
            split_part(pb[i], nb, sb);
        }
        if (na != nb) {
            return na < nb;
        }
        // Leading separators do not count, so "2-b" and "2b" are the same part.
        sa.erase(0, sa.find_first_not_of(skip) == std::string::npos ? sa.size() : sa.find_first_not_of(skip));
        sb.erase(0, sb.find_first_not_of(skip) == std::string::npos ? sb.size() : sb.find_first_not_of(skip));
        if (strcasecmp(sa.c_str(), sb.c_str()) == 0) {
            continue;
        }
        // With equal numbers, the part without a suffix is the later one: 1.0rc1 is less than 1.0,
        // and 1.0 is not less than 1.0rc1.
        if (sa.empty()) {
            return false;
        }
        if (sb.empty()) {
            return true;
        }
        return strcasecmp(sa.c_str(), sb.c_str()) < 0;
    }
    return false;
}

// For log and error texts: an unlisted code gives a fixed text, not null, so the result can go
// straight to "%s".
const char *QD_vega_scode_to_str(unsigned code) {
    switch (code) {
    case 0:
        return "EMV_INIT";
    case 1:
        return "EMV_INQUIRE_EMV";
    case 2:
        return "EMV_START";
    case 3:
        return "EMV_SELECT_APPLICATION";
    case 5:
        return "EMV_SELECT_LANGUAGE";
    case 6:
        return "EMV_GET_AMOUNT";
    case 7:
        return "EMV_CONFIRM";
    case 8:
        return "EMV_GET_ONLINE_PIN";
    case 9:
        return "EMV_RELEASE_SSA";
    case 10:
        return "EMV_GET_PREVIOUS_AMOUNT";
    case 14:
        return "EMV_GO_ONLINE";
    case 15:
        return "EMV_AS_REQUESTED";
    case 17:
        return "EMV_STOP_TRANSACTION";
    case 18:
        return "EMV_CALL_BACK";
    case 19:
        return "EMV_GET_VERSIONS";
    case 20:
        return "EMV_PASS_ICC_CVM_LIST";
    case 21:
        return "EMV_UPDATE_DATA_ITEM";
    case 23:
        return "EMV_DO_PROPRIETARY_CVM";
    case 24:
        return "EMV_PREPARE_CONTACTLESS";
    case 25:
        return "EMV_START_CONTACTLESS";
    case 27:
        return "EMV_GET_INITDATA_SHA1";
    case 29:
        return "EMV_CLESS_PROCESS_SCRIPTS";
    case 30:
        return "EMV_INIT_PAYWAVE_DRL";
    case 31:
        return "EMV_CLESS_DATA_EXCHANGE";
    case 32:
        return "EMV_MOBILE_PHONE_MESSAGE";
    case 33:
        return "EMV_LOG_FILE";
    case 34:
        return "EMV_INIT_PAYPASS3_PARAM";
    case 35:
        return "EMV_INIT_EXPRESSPAY_DRL";
    case 255:
        return "EMV_SERVICE_NONE";
    default:
        return "<unknown scode>";
    }
}

const char *QD_vega_rcode_to_str(unsigned code) {
    static const struct {
        unsigned code;
        const char *name;
    } names[] = {{0, "USER_CANCELLED"},
                 {1, "OK"},
                 {2, "APPROVED"},
                 {3, "DECLINED"},
                 {4, "END_OF_EMV"},
                 {7, "END_OF_DIAG"},
                 {8, "FROM_FILE"},
                 {9, "OK_NO_MAC"},
                 {10, "ACK"},
                 {11, "OK_ACTION"},
                 {12, "OFFLINE_PIN_OK"},
                 {13, "CV_BYPASSED"},
                 {14, "CLESS_PERMITTED"},
                 {15, "CLESS_NOT_PERMITTED"},
                 {16, "CLESS_REVERT"},
                 {17, "CONTACT_OK_CLESS_FAIL"},
                 {18, "CONTACT_OK_CLESS_FAIL_NO_MAC"},
                 {19, "MOBILE_PHONE_TAPPED"},
                 {20, "REPRESENT_CLESS_CARD"},
                 {21, "ISP_OK"},
                 {22, "OK_INFORM_ZEROLEN"},
                 {23, "PIN_ZEROLEN"},
                 {156, "BAD_CHIP"},
                 {157, "NO_AID_MATCH"},
                 {159, "CARD_REMOVED"},
                 {160, "PIN_TIME_OUT"},
                 {161, "FAIL"},
                 {162, "HOST_NOT_AVAILABLE"},
                 {163, "CARD_BLOCKED"},
                 {164, "NOT_INITIALIZED"},
                 {165, "PIN_INPUT_TOO_SHORT"},
                 {166, "INVALID_PIN"},
                 {167, "LAST_PIN_TRY"},
                 {168, "PIN_INPUT_EMPTY"},
                 {169, "CARD_PROCESS_ERROR"},
                 {170, "FATAL_ERROR"},
                 {171, "SERVICE_NOT_SUPPORTED"},
                 {172, "INVALID_KEY"},
                 {173, "AID_BLOCKED"},
                 {174, "MAC_FAIL"},
                 {175, "NO_SSA_HANDLE"},
                 {176, "NAK"},
                 {177, "AUTH_INVALID_DATA"},
                 {178, "AUTH_TAG_NOT_SUPPORTED"},
                 {179, "MANDATORY_TAG_MISSING"},
                 {180, "INVALID_PARAMETER"},
                 {181, "CLESS_MULTIPLE_CARDS"},
                 {183, "CLESS_INVALID_AMOUNT"},
                 {188, "E2EE_ERROR"},
                 {189, "ISP_FAIL"},
                 {190, "CLESS_FF_UNSUPPORTED"},
                 {191, "CLESS_TOO_MANY_TAPS"},
                 {255, "NONE"}};
    // A plain search is enough for a short table used for logging; the table need not be sorted.
    for (const auto &n : names) {
        if (n.code == code) {
            return n.name;
        }
    }
    return "<unknown rcode>";
}

const char *QD_vega_ack_error_to_str(unsigned code) {
    switch (code) {
    case 0:
        // Code 0 is no error and gives an empty text, not null.
        return "";
    case 1:
        return "communications with EMV app failed";
    case 2:
        return "EMV app not found";
    case 3:
        return "no open session found (session table failure)";
    case 4:
        return "unknown message version";
    case 5:
        return "ACK error, packet out of sequence or ACK packet received with wrong seq ID";
    case 6:
        return "incoming packet out of sequence";
    default:
        return "unknown error";
    }
}

const char *QD_tcpx_kind_to_str(int kind) {
    switch (kind) {
    case TCPX_KIND_GENERIC:
        return "generic";
    case TCPX_KIND_CARD:
        return "card";
    case TCPX_KIND_VEGA_SYNC:
        return "vega_sync";
    case TCPX_KIND_VEGA_ASYNC:
        return "vega_async";
    case TCPX_KIND_VEGA_ACK:
        return "vega_ack";
    default:
        // Every kind not listed above is named as a plain VEGA message.
        return "vega";
    }
}

} // extern "C"
