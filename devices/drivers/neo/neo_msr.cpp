// The card-data record a NEO reader returns for a swipe (tag DFEE23): its
// framing, check bytes, track lengths, masked and encrypted tracks, serial
// number and key serial number, turned into the one track text the
// framework wants.  The record's fields are read in a fixed order, one
// reader per field; the first that fails stops the parse.
#include "neo/neo_int.h"

#include <corlane/codec.h>

#include <openssl/crypto.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Decodes a hex card record into bytes, walks it once from front to back, and builds one text from
// tracks 1 and 2. The steps share a single parse state: a read position, an end mark, and the
// flags and lengths that early fields set and later fields need to know whether they are present
// and how long they are. Each step consumes its own bytes, even for data that is not used, because
// the next step starts where it stopped. A failing step leaves its message in the caller's buffer
// and returns false, which ends the walk. The state wipes its card data when it goes out of scope.
struct Track {
    bool masked = false;
    bool encrypted = false;
    bool hashed = false;
    size_t len = 0;
    std::string text; // masked text, whole whatever its length
    std::string enc;  // encrypted data as hex text, whole
};

// The parse state of one record.
struct Msr {
    std::vector<uint8_t> rec;
    size_t pos = 0;
    size_t end = 0; // first byte after the data (the check bytes once validated)
    bool chip = false;
    bool optional = false;
    bool serial = false;
    bool ksn = false;
    bool mac = false;
    // These sizes hold unless the optional bytes change them: f10 can raise hash_len to 32 and
    // ksn_len to 11, so it has to run before the readers that use them.
    size_t hash_len = 20;
    size_t ksn_len = 10;
    size_t block = 8;
    Track t[3];

    // Msr is a local of neo_msr_read, so this runs on its early error returns as well as on
    // success.
    ~Msr() {
        OPENSSL_cleanse(rec.data(), rec.size());
        for (Track &k : t) {
            OPENSSL_cleanse(k.text.data(), k.text.size());
            OPENSSL_cleanse(k.enc.data(), k.enc.size());
        }
    }
    // The subtraction cannot wrap: pos moves only after a check that enough bytes remain, and
    // validation lowers end only after f2 has proved that three bytes are there.
    size_t left() const { return end - pos; }
};

// Writes a message to the caller's buffer and returns false, so a reader can report and fail in
// one statement. A null or zero-length buffer drops the message but still gives false. A later
// message overwrites an earlier one.
class Err {
  public:
    Err(char *buf, size_t len) : buf_(buf), len_(len) {}
    // The attribute counts the hidden object argument as 1, which makes the format string argument
    // 2 and the values start at 3.
    bool operator()(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        if (buf_ != nullptr && len_ > 0) {
            va_list ap;
            va_start(ap, format);
            std::vsnprintf(buf_, len_, format, ap);
            va_end(ap);
        }
        return false;
    }

  private:
    char *buf_;
    size_t len_;
};

// Hands out a pointer into rec, not a copy, and steps past the n bytes. On short data pos stays
// put. The pointer holds only while rec is not resized, and no field reader resizes it.
bool take(Msr &m, size_t n, const uint8_t **out, Err &err) {
    if (m.left() < n) {
        return err("Short data (need %zu, have %zu)", n, m.left());
    }
    *out = m.rec.data() + m.pos;
    m.pos += n;
    return true;
}

bool byte(Msr &m, uint8_t *v, Err &err) {
    const uint8_t *p = nullptr;
    if (!take(m, 1, &p, err)) {
        return false;
    }
    *v = *p;
    return true;
}

// As neo_hex, wiping its temporary copy: the bytes may be card data.
std::string to_hex(const uint8_t *p, size_t n) {
    if (n == 0) {
        return "";
    }
    char *t = Q_bincodec_encode_alloc(Q_BINCODEC_HEX, p, n, 0);
    // A failed encoding comes back as an empty string, so callers that passed bytes treat an empty
    // result as an error.
    std::string s = t != nullptr ? t : "";
    if (t != nullptr) {
        OPENSSL_cleanse(t, std::strlen(t));
    }
    Q_free(t);
    return s;
}

void log_num(QD_t *h, const char *title, unsigned v) {
    QD_dev_log(h, QD_LOG_DEBUG, "  %s: %u", title, v);
}

void log_text(QD_t *h, const char *title, const char *text) {
    QD_dev_log(h, QD_LOG_DEBUG, "  %s: %s", title, text);
}

using FieldReader = bool (*)(QD_t *, Msr &, const char *, Err &);

bool f1(QD_t *h, Msr &m, const char *title, Err &err) {
    uint8_t stx = 0;
    if (!byte(m, &stx, err)) {
        return false;
    }
    if (stx != 0x02) {
        return err("Bad STX (expected 0x02, received 0x%02X)", stx);
    }
    log_num(h, title, stx);
    return true;
}

bool f2(QD_t *h, Msr &m, const char *title, Err &err) {
    if (m.left() < 2) {
        return err("Error reading length");
    }
    // The length is little-endian: bytes 2C 01 mean 0x012C, or 300.
    size_t n = m.rec[m.pos] | static_cast<size_t>(m.rec[m.pos + 1]) << 8;
    m.pos += 2;
    // After the length there must be exactly n data bytes plus three closing bytes. With n = 5,
    // eight bytes must remain. Testing for three first keeps the subtraction from wrapping.
    if (m.left() < 3 || m.left() - 3 != n) {
        return err("Bad length (expected %llu, received %zu)", static_cast<unsigned long long>(n),
                   m.left() < 3 ? static_cast<size_t>(0) : m.left() - 3);
    }
    log_num(h, title, static_cast<unsigned>(n));
    return true;
}

// Relies on f2 having run just before, which guarantees the three closing bytes: XOR, sum, then
// 0x03. Both checks cover the data only, not the STX or length. For data F0 20 the XOR is D0 and
// the sum, cut to one byte, is 10.
bool validation(QD_t *h, Msr &m, const char *title, Err &err) {
    size_t n = m.left() - 3;
    const uint8_t *d = m.rec.data() + m.pos;
    if (d[n + 2] != 0x03) {
        return err("Invalid ETX (expected 0x03, received 0x%02X)", d[n + 2]);
    }
    uint8_t lrc = 0, sum = 0;
    for (size_t i = 0; i < n; ++i) {
        lrc ^= d[i];
        sum = static_cast<uint8_t>(sum + d[i]);
    }
    if (lrc != d[n]) {
        return err("Invalid LRC");
    }
    if (sum != d[n + 1]) {
        return err("Invalid Checksum");
    }
    // Moves the end in front of the closing bytes so that no later field can read them as data.
    m.end -= 3;
    log_text(h, title, "OK");
    return true;
}

bool f3(QD_t *h, Msr &m, const char *title, Err &err) {
    uint8_t v = 0;
    if (!byte(m, &v, err)) {
        return false;
    }
    log_num(h, title, v);
    return true;
}

bool f4(QD_t *h, Msr &m, const char *title, Err &err) {
    uint8_t v = 0;
    if (!byte(m, &v, err)) {
        return false;
    }
    m.optional = (v & 0x40) != 0;
    log_num(h, title, v);
    return true;
}

// One byte, so 0 to 255. The same length later sizes both the masked and the encrypted form of the
// track.
template <int I> bool track_len(QD_t *h, Msr &m, const char *title, Err &err) {
    uint8_t v = 0;
    if (!byte(m, &v, err)) {
        return false;
    }
    m.t[I].len = v;
    log_num(h, title, v);
    return true;
}

// Bits 0 to 2 say which tracks have masked text, 0x20 marks a chip card and 0x80 a serial number.
// 0xA3 therefore means masked tracks 1 and 2, chip card, serial number present. The AES bit only
// logs a warning.
bool f8(QD_t *h, Msr &m, const char *title, Err &err) {
    uint8_t v = 0;
    if (!byte(m, &v, err)) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        m.t[i].masked = (v & (1u << i)) != 0;
    }
    m.chip = (v & 0x20) != 0;
    m.serial = (v & 0x80) != 0;
    log_num(h, title, v);
    if (m.chip) {
        QD_dev_log(h, QD_LOG_DETAIL, "Swipe from Chip Card");
    }
    if ((v & 0x10) != 0) {
        QD_dev_log(h, QD_LOG_WARN, "Unsupported encryption type (AES)");
    }
    return true;
}

// Bits 0 to 2 announce encrypted tracks, bits 3 to 5 their hashes and 0x80 the KSN. 0x9B gives
// tracks 1 and 2 both encrypted and hashed, with a KSN.
bool f9(QD_t *h, Msr &m, const char *title, Err &err) {
    uint8_t v = 0;
    if (!byte(m, &v, err)) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        m.t[i].encrypted = (v & (1u << i)) != 0;
        m.t[i].hashed = (v & (0x08u << i)) != 0;
    }
    m.ksn = (v & 0x80) != 0;
    log_num(h, title, v);
    return true;
}

bool f10(QD_t *h, Msr &m, const char *title, Err &err) {
    if (!m.optional) {
        log_text(h, title, "(none)");
        return true;
    }
    uint8_t count = 0;
    if (!byte(m, &count, err)) {
        return false;
    }
    log_num(h, title, count);
    if (count == 0) {
        return true;
    }
    uint8_t flags = 0;
    const uint8_t *rest = nullptr;
    // The count includes the flags byte, so count - 1 bytes follow it. They are skipped unread,
    // which keeps the position right for longer blocks; the zero case has already returned.
    if (!byte(m, &flags, err) || !take(m, count - 1u, &rest, err)) {
        return false;
    }
    if ((flags & 0x01) != 0) {
        m.hash_len = 32;
    }
    if ((flags & 0x02) != 0) {
        switch (flags & 0x1C) {
        case 0x00:
            m.ksn_len = 11;
            QD_dev_log(h, QD_LOG_WARN, "Unsupported encryption type (TransArmor)");
            break;
        case 0x04:
            QD_dev_log(h, QD_LOG_WARN, "Unsupported encryption type (Voltage)");
            break;
        case 0x08:
            QD_dev_log(h, QD_LOG_WARN, "Unsupported encryption type (Visa FPE)");
            break;
        case 0x0C:
            QD_dev_log(h, QD_LOG_WARN, "Unsupported encryption type (Verifon FPE)");
            break;
        case 0x10:
            m.ksn_len = 11;
            QD_dev_log(h, QD_LOG_WARN, "Unsupported encryption type (TransArmor TDES)");
            break;
        default:
            break;
        }
    }
    m.mac = (flags & 0x20) != 0;
    return true;
}

// Track 3 is stepped over but not kept, because the encrypted fields begin after it.
template <int I> bool masked(QD_t *h, Msr &m, const char *title, Err &err) {
    Track &t = m.t[I];
    if (!t.masked) {
        return true;
    }
    const uint8_t *p = nullptr;
    if (!take(m, t.len, &p, err)) {
        return false;
    }
    if (I == 2) {
        log_text(h, title, "not using");
        return true;
    }
    t.text.assign(reinterpret_cast<const char *>(p), t.len);
    // A track 1 that starts with "%*" has its format letter masked; putting the B back makes it
    // "%B".
    if (I == 0 && t.text.size() >= 2 && t.text[0] == '%' && t.text[1] == '*') {
        t.text[1] = 'B';
    }
    // The masked text still carries the card's name and dates: only its
    // length reaches the log.
    QD_dev_log(h, QD_LOG_DEBUG, "  %s: %zu characters", title, t.text.size());
    return true;
}

template <int I> bool encrypted(QD_t *h, Msr &m, const char *title, Err &err) {
    Track &t = m.t[I];
    if (!t.encrypted) {
        return true;
    }
    // Encrypted data fills whole blocks, so the length is rounded up: 37 gives (37 + 7) / 8 * 8 =
    // 40, while 40 stays 40 and 0 stays 0.
    size_t n = (t.len + m.block - 1) / m.block * m.block;
    const uint8_t *p = nullptr;
    if (!take(m, n, &p, err)) {
        if (I == 2) {
            return false;
        }
        // Replaces the short-data text that take has just written; for track 3 that text stands.
        return err("Error parsing Track %d encrypted data", I + 1);
    }
    if (I == 2) {
        log_text(h, title, "not using");
        return true;
    }
    t.enc = to_hex(p, n);
    if (n > 0 && t.enc.empty()) {
        return err("Error parsing Track %d encrypted data", I + 1);
    }
    QD_dev_log(h, QD_LOG_DEBUG, "  %s: %zu bytes", title, n);
    return true;
}

template <int I> bool hashed(QD_t *h, Msr &m, const char *title, Err &err) {
    if (!m.t[I].hashed) {
        return true;
    }
    const uint8_t *p = nullptr;
    if (!take(m, m.hash_len, &p, err)) {
        return false;
    }
    log_text(h, title, "(skip)");
    return true;
}

// When the result dictionary already holds a serial number, its first ten characters must match
// the record's, ignoring case. With none there, the check passes.
bool f22(QD_t *h, Msr &m, const char *title, Err &err) {
    if (!m.serial) {
        return true;
    }
    const uint8_t *p = nullptr;
    if (!take(m, 10, &p, err)) {
        return false;
    }
    std::string sn(reinterpret_cast<const char *>(p), 10);
    log_text(h, title, sn.c_str());
    const char *have = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, "serialnum") : nullptr;
    if (have != nullptr && neo_lower(std::string(have).substr(0, 10)) != neo_lower(sn)) {
        return err("Mismatched serial numbers");
    }
    return true;
}

bool f23(QD_t *h, Msr &m, const char *title, Err &err) {
    if (!m.ksn) {
        return true;
    }
    const uint8_t *p = nullptr;
    if (!take(m, m.ksn_len, &p, err)) {
        return false;
    }
    std::string id = to_hex(p, m.ksn_len);
    if (id.empty() && m.ksn_len > 0) {
        return err("Failed to hex-encode KSN");
    }
    log_text(h, title, id.c_str());
    Q_hash_dict_insert(qd::result_dict(h), "e_id", id.c_str());
    return true;
}

bool f24(QD_t *h, Msr &m, const char *title, Err &err) {
    if (!m.mac) {
        return true;
    }
    if (m.left() < 2) {
        return err("Error reading MAC length");
    }
    size_t n = m.rec[m.pos] | static_cast<size_t>(m.rec[m.pos + 1]) << 8;
    m.pos += 2;
    const uint8_t *p = nullptr;
    if (!take(m, n, &p, err)) {
        return false;
    }
    log_text(h, title, "(skip)");
    return true;
}

bool f26(QD_t *h, Msr &m, const char *title, Err &err) {
    if (!m.mac) {
        return true;
    }
    // Fixed at ten bytes, whatever ksn_len has become.
    const uint8_t *p = nullptr;
    if (!take(m, 10, &p, err)) {
        return false;
    }
    log_text(h, title, "(skip)");
    return true;
}

struct Field {
    const char *title;
    FieldReader read;
};

// The order is the record's layout and also a dependency order: length before validation, track
// lengths and flags before track data, optional bytes before hashes and KSN. Moving an entry makes
// the later ones read the wrong bytes.
const Field fields[] = {
    {"Field 1: STX", f1},
    {"Field 2: Data Length", f2},
    {"Data Validation", validation},
    {"Field 3: Card Encode Type", f3},
    {"Field 4: Track Status", f4},
    {"Field 5: Track1 data length", track_len<0>},
    {"Field 6: Track2 data length", track_len<1>},
    {"Field 7: Track3 data length", track_len<2>},
    {"Field 8: Clear/masked data sent status", f8},
    {"Field 9: Encrypted/Hash data sent status", f9},
    {"Field 10/11: Optional bytes", f10},
    {"Field 12: Track1 clear/masked data", masked<0>},
    {"Field 13: Track2 clear/masked data", masked<1>},
    {"Field 14: Track3 clear/masked data", masked<2>},
    {"Field 15: Track1 encrypted data", encrypted<0>},
    {"Field 16: Track2 encrypted data", encrypted<1>},
    {"Field 17: Track3 encrypted data", encrypted<2>},
    {"Field 19: Track1 hashed", hashed<0>},
    {"Field 20: Track2 hashed", hashed<1>},
    {"Field 21: Track3 hashed", hashed<2>},
    {"Field 22: Reader Serial Number", f22},
    {"Field 23: KSN or Key ID", f23},
    {"Field 24/25: MAC Value", f24},
    {"Field 26: KSN for MAC DUKPT", f26},
};

bool all_digits(const std::string &s, size_t from, size_t n) {
    if (from + n > s.size()) {
        return false;
    }
    for (size_t i = from; i < from + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

// A chip card's swipe must not be taken as a plain stripe card: the first
// service-code digit (after the expiry that follows the separator) becomes 2.
void chip_service_code(QD_t *h, std::string &t, size_t sep, int track) {
    // Needs four expiry digits and one more character after the separator. In "12=2512101" the
    // separator is at 2, the expiry at 3 to 6, and index 7 changes from 1 to 2. A masked expiry
    // leaves the text alone.
    if (sep == std::string::npos || t.size() - sep < 6 || !all_digits(t, sep + 1, 4)) {
        return;
    }
    t[sep + 5] = '2';
    QD_dev_log(h, QD_LOG_DETAIL, "Overwriting masked service code for track %d", track);
}

} // namespace

extern "C" char *neo_msr_read(QD_t *h, const char *hex, char *errbuf, size_t errlen) {
    Err err(errbuf, errlen);
    size_t hexlen = hex != nullptr ? std::strlen(hex) : 0;
    if (hexlen <= 5) {
        QD_dev_log(h, QD_LOG_DETAIL, "MSR data (DFEE23): Missing data (length is %zu)", hexlen);
        err("Missing MSR data");
        return nullptr;
    }
    Msr m;
    m.rec.resize(hexlen / 2 + 1);
    size_t n = 0;
    if (!Q_bincodec_decode(Q_BINCODEC_HEX, hex, hexlen, m.rec.data(), m.rec.size(), &n)) {
        err("Invalid MSR data");
        return nullptr;
    }
    m.rec.resize(n);
    m.end = n;
    QD_dev_log(h, QD_LOG_DEBUG, "Reading MSR data");
    // Forty columns plus the terminator; the longest title in the table is exactly 40 characters.
    std::vector<char> title(41);
    for (const Field &f : fields) {
        std::snprintf(title.data(), title.size(), "%-40s", f.title);
        if (!f.read(h, m, title.data(), err)) {
            QD_dev_log(h, QD_LOG_DETAIL, "MSR data (DFEE23): %s: %s", title.data(),
                       errbuf != nullptr ? errbuf : "");
            return nullptr;
        }
    }
    if (m.left() > 0) {
        QD_dev_log(h, QD_LOG_DETAIL, "MSR data (DFEE23): %zu bytes remaining", m.left());
    }
    Track &t1 = m.t[0];
    Track &t2 = m.t[1];
    if (m.chip) {
        if (t1.masked) {
            // The last '^' is used because track 1 has one on each side of the name and the expiry
            // follows the second. Track 2 has a single '='.
            chip_service_code(h, t1.text, t1.text.rfind('^'), 1);
        }
        if (t2.masked) {
            chip_service_code(h, t2.text, t2.text.find('='), 2);
        }
    }
    std::string out;
    for (const Track *t : {&t1, &t2}) {
        if (t->masked && !t->text.empty()) {
            // The last character of each masked track is left out, so 79 characters add 78. The
            // test for empty text keeps size() - 1 from wrapping.
            out.append(t->text, 0, t->text.size() - 1);
        }
    }
    // Encrypted data follows both masked texts, each track led by a bar: masked 1, masked 2, |hex
    // 1, |hex 2.
    for (const Track *t : {&t1, &t2}) {
        if (t->encrypted) {
            out += '|';
            out += t->enc;
        }
    }
    // Allocated with malloc because the result goes to C callers, who then own it.
    char *r = static_cast<char *>(std::malloc(out.size() + 1));
    if (r != nullptr) {
        std::memcpy(r, out.c_str(), out.size() + 1);
    }
    OPENSSL_cleanse(out.data(), out.size());
    return r;
}
