/* Keyboard card-reader text.  The hex record carries its own lengths: every
 * read goes through HexRecord, which refuses to step past the end of the
 * text, so a short or lying record fails the hex format as a whole and the
 * next format (finally plain "trackdata") applies. */
#include "gui/card_reader_text.h"

#include <QRegularExpression>
#include <QString>

#include <openssl/crypto.h>

#include <optional>

namespace ordanel_gui {
namespace {

// Turns the text of a keyboard card reader into named card-data values by trying known layouts in
// turn. Two layouts are matched by regular expressions whose captured groups become the values.
// The third is a hex record walked by a bounded cursor, where header bytes give the track lengths
// and, for some card types, flags telling which fields follow. Its fields must be read or skipped
// in record order, since each one starts where the last ended. A layout that does not fit reports
// false before touching the caller's map, so the next can be tried on the same map.
std::string latin1(const QString &s) {
    return s.toLatin1().toStdString();
}

/* Drops one '|' at the end, then one at the start. */
std::string trimPipe(std::string s) {
    if (!s.empty() && s.back() == '|')
        s.pop_back();
    // The end was trimmed first, so a lone "|" is already empty here, and the test for empty keeps
    // front() off an empty string.
    if (!s.empty() && s.front() == '|')
        s.erase(0, 1);
    return s;
}

// The separator survives only between two present tracks: "A" and "B" give "A|B", "A" and an empty
// track give "A", and two empty tracks give an empty string.
std::string joinTracks(const std::string &a, const std::string &b) {
    return trimPipe(a + "|" + b);
}

/* Searched anywhere in the text, case-sensitively. */
std::optional<QRegularExpressionMatch> search(const QRegularExpression &re, std::string_view text) {
    // Latin-1 maps each byte to one character, so captured text converts back to the same bytes in
    // latin1().
    QRegularExpressionMatch m =
        re.match(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    if (!m.hasMatch())
        return std::nullopt;
    return m;
}

} // namespace

bool parseKBDIDTechPipe(std::string_view text, CardKeys &out) {
    // Groups 2 and 3 are the optional encrypted tracks and group 4 is the id. Group 1, the
    // readable track text, is matched only to recognise the format. Being static, the pattern is
    // built once.
    static const QRegularExpression re(
        QStringLiteral(R"(((?:%B|;)[^|]+)\|[A-F0-9]{4}\|([A-F0-9]+)?\|([A-F0-9]+)?\|{4}0{7}\|{2}([A-F0-9]+))"
                       R"(\|[A-F0-9]{4}\|{2}[A-F0-9]{4})"));
    auto m = search(re, text);
    if (!m)
        return false;
    // A group that took no part in the match is captured as an empty string, so a missing track
    // needs no case of its own.
    out["e_trackdata"] = joinTracks(latin1(m->captured(2)), latin1(m->captured(3)));
    out["e_id"] = "Ferrolatch|" + latin1(m->captured(4));
    return true;
}

bool parseKBDHeartland(std::string_view text, CardKeys &out) {
    // Groups 2 and 4 are the Base64 blocks of the two tracks and group 5 is the id. Groups 1 and 3
    // hold the readable tracks and are not used; the Base64 fields in non-capturing groups are
    // passed over.
    static const QRegularExpression re(
        QStringLiteral(R"(<E\d{7}((?:%B)[^|]+)?\|([a-zA-Z0-9+/=]+)?\|(?:[a-zA-Z0-9+/=]+)?\|[^;]*(;[^?]+\?)?)"
                       R"(\|([a-zA-Z0-9+/=]+)?\|(?:[a-zA-Z0-9+/=]+)?\|\d{2}\|{3}([a-zA-Z0-9+/=]+)\|>)"));
    auto m = search(re, text);
    if (!m)
        return false;
    out["e_trackdata"] = joinTracks(latin1(m->captured(2)), latin1(m->captured(4)));
    out["e_id"] = "Voltage|" + latin1(m->captured(5));
    return true;
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* A reader's hex record: bytes as two hex characters each, the masked
 * tracks in clear.  Every read is bounded by the text. */
class HexRecord {
  public:
    explicit HexRecord(std::string_view text) : text_(text) {}

    // Peeks at an absolute character offset without moving the cursor; v is written only when both
    // hex digits are valid.
    bool byteAt(size_t pos, unsigned *v) const {
        // The position is compared first because size() - pos is unsigned and would wrap to a huge
        // number past the end.
        if (pos > text_.size() || text_.size() - pos < 2)
            return false;
        int hi = hexDigit(text_[pos]);
        int lo = hexDigit(text_[pos + 1]);
        if (hi < 0 || lo < 0)
            return false;
        *v = static_cast<unsigned>(hi * 16 + lo);
        return true;
    }
    bool byte(unsigned *v) {
        if (!byteAt(pos_, v))
            return false;
        pos_ += 2;
        return true;
    }
    // Counts characters, not bytes: callers double the length for hex-coded fields but not for
    // masked tracks, which stand in clear.
    bool take(size_t n, std::string *out) {
        if (pos_ > text_.size() || text_.size() - pos_ < n)
            return false;
        out->assign(text_.substr(pos_, n));
        pos_ += n;
        return true;
    }
    bool skip(size_t n) {
        if (pos_ > text_.size() || text_.size() - pos_ < n)
            return false;
        pos_ += n;
        return true;
    }
    /* n bytes, each the code of one character. */
    bool chars(size_t n, std::string *out) {
        // On failure out keeps the characters read so far and the cursor stays after them, so a
        // caller must give up the record.
        out->clear();
        for (size_t i = 0; i < n; i++) {
            unsigned v;
            if (!byte(&v))
                return false;
            out->push_back(static_cast<char>(v));
        }
        return true;
    }
    // Not checked here; a position past the end makes the next read fail.
    void seek(size_t pos) { pos_ = pos; }

  private:
    std::string_view text_;
    size_t pos_ = 0;
};

} // namespace

bool parseKBDIDTechHexEncSwipe(std::string_view text, unsigned cardType, CardKeys &out) {
    HexRecord r(text);
    const bool typed80 = cardType == 0x80;
    unsigned t[3];
    // These three bytes are the track lengths, used below for both the masked and the encrypted
    // fields.
    if (!r.byteAt(10, &t[0]) || !r.byteAt(12, &t[1]) || !r.byteAt(14, &t[2]))
        return false;
    bool masked[3], enc[3], hash[3], serial = false, ksn = true;
    if (typed80) {
        unsigned s, e;
        if (!r.byteAt(16, &s) || !r.byteAt(18, &e))
            return false;
        // Bit i of s marks a masked track, bit i of e an encrypted one and bit i + 3 of e a
        // 40-character field to skip. With e = 0x9B, tracks 0 and 1 are encrypted, both have that
        // field, and bit 7 says an id follows.
        for (int i = 0; i < 3; i++) {
            masked[i] = s & (1u << i);
            enc[i] = e & (1u << i);
            hash[i] = e & (8u << i);
        }
        serial = s & 0x80u;
        ksn = e & 0x80u;
        r.seek(20);
    } else {
        // This layout has no flag bytes: a track with a length above zero has all its fields, and
        // the id is required because ksn stays true.
        for (int i = 0; i < 3; i++)
            masked[i] = enc[i] = hash[i] = t[i] > 0;
        r.seek(16);
    }
    std::string m[3];
    for (int i = 0; i < 3; i++)
        if (masked[i] && !r.take(t[i], &m[i]))
            return false;
    CardKeys keys;
    if (enc[0] || enc[1] || enc[2]) {
        if (typed80) {
            std::string e1, e2;
            // Each track is padded on its own here: lengths 79, 40 and 0 take 160, then 80, then 0
            // characters. The third is skipped, since only two tracks are handed on.
            if (!r.take(padLength8(t[0]) * 2, &e1) || !r.take(padLength8(t[1]) * 2, &e2) ||
                !r.skip(padLength8(t[2]) * 2))
                return false;
            keys["e_trackdata"] = joinTracks(e1, e2);
            OPENSSL_cleanse(e1.data(), e1.size());
            OPENSSL_cleanse(e2.data(), e2.size());
        } else {
            // Here the tracks form one block padded as a whole: lengths 79, 40 and 0 add up to
            // 119, padded to 120 bytes, or 240 characters.
            std::string block;
            if (!r.take(padLength8(t[0] + t[1] + t[2]) * 2, &block))
                return false;
            keys["e_trackdata"] = trimPipe(block);
        }
    }
    for (bool h : hash)
        if (h && !r.skip(40))
            return false;
    if (serial && !r.skip(20))
        return false;
    if (ksn) {
        std::string id;
        if (!r.take(20, &id))
            return false;
        keys["e_id"] = "Ferrolatch|" + id;
    }
    if (!keys.count("e_trackdata"))
        keys["trackdata"] = m[0] + m[1];
    for (std::string &s : m)
        OPENSSL_cleanse(s.data(), s.size());
    // Keys are gathered locally until the whole record has been read, so a failure leaves out
    // unchanged. merge does not replace a key that out already holds.
    out.merge(keys);
    return true;
}

bool parseKBDIDTechHexEncKeyed(std::string_view text, CardKeys &out) {
    HexRecord r(text);
    unsigned f, n;
    if (!r.byteAt(16, &f) || !r.byteAt(18, &n))
        return false;
    // The block's byte count n is rounded up to 8 before doubling: n = 21 means 24 bytes, or 48
    // characters.
    r.seek(20);
    std::string block, expdate, street, zip, id;
    if (!r.take(padLength8(n) * 2, &block) || !r.skip(40))
        return false;
    unsigned len;
    if (f & 4u) {
        if (!r.byte(&len))
            return false;
        // Four stored characters take eight hex digits: "32373132" reads as "2712" and is handed
        // on as "1227".
        if (len == 4) {
            std::string yymm;
            if (!r.chars(4, &yymm))
                return false;
            expdate = yymm.substr(2, 2) + yymm.substr(0, 2); /* YYMM stored, MMYY wanted */
        } else if (!r.skip(size_t{len} * 2)) {
            /* An expiry of another length is not read; street and zip
             * follow its bytes. */
            return false;
        }
    }
    // When the flag bit is clear, not even the length byte is read, so the cursor stays right for
    // the next field.
    if ((f & 2u) && (!r.byte(&len) || !r.chars(len, &street)))
        return false;
    if ((f & 1u) && (!r.byte(&len) || !r.chars(len, &zip)))
        return false;
    if (!r.take(20, &id))
        return false;
    // All reads have succeeded by now; out must not be written earlier, or a failed record would
    // leave keys behind for the next format.
    out["e_datafield"] = block;
    out["e_datafieldfmt"] = "account=null=cv";
    out["e_id"] = id;
    if (!expdate.empty())
        out["expdate"] = expdate;
    if (!street.empty())
        out["street"] = street;
    if (!zip.empty())
        out["zip"] = zip;
    return true;
}

bool parseKBDIDTechHexEnc(std::string_view text, CardKeys &out) {
    static const QRegularExpression header(QStringLiteral("02[A-F0-9]{14}.*"));
    if (!search(header, text))
        return false;
    HexRecord r(text);
    unsigned lo, hi, type;
    // The length is stored low byte first and compared in characters: lo = 0x10 and hi = 0x01 need
    // a text of 16 + 256 + 12 = 284.
    if (!r.byteAt(2, &lo) || !r.byteAt(4, &hi) || lo + 256 * hi + 12 != text.size())
        return false;
    if (!r.byteAt(6, &type))
        return false;
    if (type == 0x80 || type == 0x00)
        return parseKBDIDTechHexEncSwipe(text, type, out);
    if (type == 0x85)
        return parseKBDIDTechHexEncKeyed(text, out);
    // Another card type is refused here, which lets parseKeyboardData go on to the next format.
    return false;
}

// Integer division drops the remainder after 7 is added: 1 gives 8, 8 stays 8 and 9 gives 16.
size_t padLength8(size_t n) {
    return (n + 7) / 8 * 8;
}

CardKeys parseKeyboardData(std::string_view text) {
    CardKeys keys;
    // The || chain stops at the first format that accepts the text, so the order decides if more
    // than one would match.
    if (parseKBDIDTechPipe(text, keys) || parseKBDIDTechHexEnc(text, keys) || parseKBDHeartland(text, keys))
        return keys;
    keys["trackdata"] = std::string(text);
    return keys;
}

void wipeCardKeys(CardKeys &keys) {
    // Values are overwritten before clear(), which frees their memory without erasing it.
    for (auto &[k, v] : keys)
        OPENSSL_cleanse(v.data(), v.size());
    keys.clear();
}

} // namespace ordanel_gui
