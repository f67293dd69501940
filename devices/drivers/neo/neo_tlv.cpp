// TLV data of NEO replies and commands.  Reading knows the reader's own
// length marks (masked and encrypted values), sorts tags into a standard
// and a proprietary dictionary, and turns a few tags straight into result
// keys; writing makes TLV bytes or hex text of dictionaries and of single
// values (bytes, hex text, packed BCD numbers and amounts).
#include "neo/neo_int.h"

#include <corlane/codec.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using qd::neo::Dict;
using qd::neo::put_err;

// Q_DICT_NOCASE makes lookups ignore the case of a tag, so "9F02" and "9f02" name the same entry.
// The returned Dict owns the dictionary and destroys it unless release() is called, which is how a
// failed read drops its half-filled dictionaries.
Dict new_dict() {
    return Dict(Q_hash_dict_create(16, 75, Q_DICT_NOCASE), Q_hash_dict_destroy);
}

// Constructed tags inside constructed tags: a bound keeps a hostile reply
// from running the stack down.
constexpr int max_depth = 16;

// An empty string counts as hex, and an odd number of digits does too. Callers that need whole
// bytes or a non-empty value test for that themselves.
bool is_hex(const std::string &s) {
    for (char c : s) {
        // isxdigit is undefined for negative arguments, and a plain char above 0x7F may be
        // negative, hence the cast.
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Values that hold card data are shown by their size only.
bool secret_tag(const std::string &tag) {
    // The comparison is exact and the table is in lower case, so the tag has to go through
    // neo_lower first, as walk does. A new tag with card data belongs here, or walk writes its
    // value to the debug log.
    static const char *const secret[] = {"57",   "5a",     "56",     "5f20",  "9f1f",
                                         "9f6b", "dfee23", "dfef4d", "dfef18"};
    for (const char *s : secret) {
        if (tag == s) {
            return true;
        }
    }
    return false;
}

// Appends to result key "e_trackdata" after a '|' (or sets it when empty).
void append_e_track(QD_t *h, const std::string &value, bool lead_bar_when_empty) {
    Q_hash_dict_t *r = qd::result_dict(h);
    const char *old = Q_hash_dict_get(r, "e_trackdata");
    // With "A" stored, value "B" gives "A|B". With nothing stored it gives "|B" when
    // lead_bar_when_empty is set and "B" otherwise; the leading bar keeps the part before it free
    // for the masked track. The text is built in its own string before the insert replaces the
    // entry that old points to.
    std::string now = old != nullptr && *old != '\0' ? std::string(old) + "|" + value
                      : lead_bar_when_empty          ? "|" + value
                                                     : value;
    Q_hash_dict_insert(r, "e_trackdata", now.c_str());
}

// State of one read: the handle that receives result keys, the protocol and model that change how
// tags are parsed, and the error text. walk cuts the bytes into tags and calls itself for
// constructed ones; a value that is neither encrypted nor masked ends in plain, which picks a
// result key or a dictionary. error means something only after walk has returned false.
struct TlvReader {
    QD_t *h;
    uint32_t protocol;
    uint32_t model;
    std::string error;

    // Under NEO_PROTO_NEO1 some tags that begin with FF end at their second byte although its top
    // bit is set, which would normally announce another byte. FF E4 is therefore complete as
    // "ffe4", while EE is not in the set, so FF EE 12 is still read as the three-byte tag
    // "ffee12".
    bool neo1_short_tag(uint8_t b0, uint8_t b1) const {
        if (protocol != NEO_PROTO_NEO1 || b0 != 0xFF) {
            return false;
        }
        uint8_t hi = b1 & 0xF0, x = b1 & 0x0F;
        if (hi == 0xE0) {
            return x <= 6 || x == 8 || x == 9 || x == 0xA;
        }
        if (hi == 0xF0) {
            return x <= 5 || x == 7 || x == 8 || x == 9 || x == 0xA || x == 0xB || x >= 0xD;
        }
        return false;
    }

    // Takes values that are neither encrypted nor masked, as upper- or lower-case hex text. Most
    // special tags return before the last line and so never show up in the dictionaries; 5f2d is
    // the exception, since it is stored and also acted on.
    void plain(const std::string &tag, const std::string &value, Q_hash_dict_t *dict) {
        if (tag == "57") {
            Q_hash_dict_insert(qd::result_dict(h), "trackdata", value.c_str());
            return;
        }
        if (tag == "5f2d") {
            Q_hash_dict_insert(dict, tag.c_str(), value.c_str());
            std::string text;
            // Only a single two-letter code is accepted, which is four hex digits: "656E" becomes
            // "en". A longer list of languages leaves text empty and the current language
            // unchanged.
            if (value.size() == 4) {
                Q_buf_t *b = Q_buf_create(2);
                if (Q_buf_add_hex(b, value.c_str())) {
                    text.assign(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b));
                }
                Q_buf_destroy(b);
            }
            if (text.size() != 2) {
                QD_dev_log(h, QD_LOG_INFO, "Failed to determine language preference from 5F2D");
                return;
            }
            text = neo_lower(text);
            // The "language" result key is written only on a real change, so its absence tells the
            // caller that the current language still holds.
            if (text == QD_lang_to_string_lower(QD_dev_get_current_language(h))) {
                QD_dev_log(h, QD_LOG_DEBUG, "Keeping language (%s)", text.c_str());
            } else {
                QD_dev_log(h, QD_LOG_DEBUG, "Changing preferred language to %s", text.c_str());
                Q_hash_dict_insert(qd::result_dict(h), "language", text.c_str());
                QD_dev_set_current_language(h, QD_lang_from_string(text.c_str()));
            }
            return;
        }
        if (tag == "9f4e") {
            size_t n = 0;
            char *text =
                static_cast<char *>(Q_bincodec_decode_alloc(Q_BINCODEC_HEX, value.data(), value.size(), &n));
            if (text != nullptr && n > 0 && h->info != nullptr) {
                // The shorter of the two lengths drops zero bytes that pad the text: "AB" followed
                // by two zero bytes is stored with length 2. The value goes to h->info rather than
                // the result, so it outlasts this operation's result keys.
                Q_hash_dict_insert_len(h->info, "loadid", text,
                                       std::strlen(text) < n ? std::strlen(text) : n);
            }
            Q_free(text);
            return;
        }
        if (tag == "dfee12" || tag == "ffee12") {
            Q_hash_dict_insert(qd::result_dict(h), "e_id", value.c_str());
            return;
        }
        if (tag == "dfef4d" || tag == "dfef18") {
            uint64_t iface = 0;
            // The track is left out only when the read interface is known to be the stripe reader.
            // When NEO_KEY_READ_IFACE is not set the lookup fails and the value is appended.
            if (!(Q_hash_multi_u64_get_uint(h->driver_state, NEO_KEY_READ_IFACE, &iface) &&
                  iface == QD_INTERFACE_MSR)) {
                append_e_track(h, value, false);
            }
            return;
        }
        Q_hash_dict_insert(dict, tag.c_str(), value.c_str());
    }

    // These tags may arrive encrypted or masked without being used; they are merely kept out of
    // the "no case" log lines.
    static bool quiet_tag(const std::string &tag) {
        return tag == "5a" || tag == "dfef17" || tag == "dfef18";
    }

    // Reads tags until p is empty and returns false at the first malformed one, with error set.
    // Result keys written before the failure stay in place; only the dictionaries are dropped by
    // the caller. depth is 0 for the outermost data and grows by one for each constructed tag
    // entered.
    bool walk(Q_parser_t *p, Q_hash_dict_t *std_d, Q_hash_dict_t *prop_d, int depth) {
        while (!Q_parser_is_empty(p)) {
            uint8_t b = 0;
            Q_buf_t *tb = Q_buf_create(4);
            std::unique_ptr<Q_buf_t, void (*)(Q_buf_t *)> tag_bytes(tb, Q_buf_destroy);
            Q_parser_read_byte(p, &b);
            Q_buf_add_byte(tb, b);
            // Five set low bits in the first byte mean that the tag name continues; each further
            // byte with its top bit set announces one more. 9F 02 stops at 02, whereas DF EE 23
            // needs all three bytes.
            if ((b & 0x1F) == 0x1F) {
                uint8_t first = b;
                for (;;) {
                    if (!Q_parser_read_byte(p, &b)) {
                        error = "Error reading tag name";
                        return false;
                    }
                    Q_buf_add_byte(tb, b);
                    // This test has to come before the one for the top bit, because the short tags
                    // have that bit set and would otherwise swallow their own length byte.
                    if (Q_buf_len(tb) == 2 && neo1_short_tag(first, b)) {
                        break;
                    }
                    if ((b & 0x80) == 0) {
                        break;
                    }
                    // Stops a run of continuation bytes from growing the name without end: a ninth
                    // byte that still asks for another is an error.
                    if (Q_buf_len(tb) > 8) {
                        error = "Error reading tag name";
                        return false;
                    }
                }
            }
            char *tag_hex = Q_bincodec_encode_alloc(Q_BINCODEC_HEX, Q_buf_data(tb), Q_buf_len(tb), 0);
            std::string tag = neo_lower(tag_hex != nullptr ? tag_hex : "");
            Q_free(tag_hex);

            bool constructed = false, proprietary = false;
            // Only three-byte tags are classified; shorter and longer ones go to the standard
            // dictionary. The order of the tests matters: ff8105 and ff8106 are constructed but
            // not proprietary, and under NEO_PROTO_NEO1 ffee12 and ffee1f are plain values, so
            // both pairs must be caught before the general "ff" case.
            if (tag.size() == 6) {
                if (tag == "ff8105" || tag == "ff8106") {
                    constructed = true;
                } else if (protocol == NEO_PROTO_NEO1 && (tag == "ffee12" || tag == "ffee1f")) {
                    proprietary = true;
                } else if (tag.compare(0, 2, "ff") == 0) {
                    constructed = proprietary = true;
                } else if (tag.compare(0, 2, "df") == 0) {
                    proprietary = true;
                }
            }

            uint8_t lb = 0;
            uint64_t len = 0;
            bool encrypted = false, masked = false;
            if (!Q_parser_read_byte(p, &lb)) {
                error = "Error reading length of tag " + tag;
                return false;
            }
            // Below 0x80 the byte is the length itself. Otherwise the low four bits count the
            // length bytes that follow, 0x40 marks the value as encrypted and 0x20 as masked. A1
            // 13 is thus a masked value of 19 bytes, C1 20 an encrypted one of 32, and 81 90 an
            // unmarked one of 144.
            if (lb < 0x80) {
                len = lb;
            } else {
                unsigned count = lb & 0x0F;
                encrypted = (lb & 0x40) != 0;
                masked = (lb & 0x20) != 0;
                // A count of zero, BER's indefinite length, is refused, and more than eight bytes
                // would not fit into len.
                if (count == 0 || count > 8 || !Q_parser_read_uint(p, 1, count, &len)) {
                    error = "Error reading length of tag " + tag;
                    return false;
                }
            }
            // The claimed length is checked against what is left before anything is read, so the
            // cast to size_t below cannot cut off a large value.
            if (len > Q_parser_len(p)) {
                error = "Error reading value of tag " + tag;
                return false;
            }
            std::string value;
            if (len > 0) {
                char *v = Q_parser_read_hex(p, static_cast<size_t>(len));
                if (v == nullptr) {
                    error = "Error reading value of tag " + tag;
                    return false;
                }
                value = v;
                Q_free(v);
            }
            // In a masked track the hex digit C stands for a hidden digit and D for the separator:
            // "4761CCCC1119D2512" becomes "4761****1119=2512". Only upper-case letters are
            // replaced. After this the value is no longer hex text.
            if (masked) {
                for (char &c : value) {
                    c = c == 'C' ? '*' : c == 'D' ? '=' : c;
                }
            }
            if (secret_tag(tag)) {
                QD_dev_log(h, QD_LOG_DEBUG, "  %s: <%zu bytes>", tag.c_str(), static_cast<size_t>(len));
            } else {
                QD_dev_log(h, QD_LOG_DEBUG, "  %s: %s", tag.c_str(), value.c_str());
            }
            // A tag without a value is logged but stored nowhere, and an empty constructed tag is
            // never entered.
            if (value.empty()) {
                continue;
            }
            if (constructed) {
                if (depth >= max_depth) {
                    error = "Error reading constructed tag " + tag + ": too deeply nested";
                    return false;
                }
                QD_dev_log(h, QD_LOG_DEBUG, "/ Reading constructed tag %s", tag.c_str());
                // The nested tags are collected in dictionaries of their own and merged only after
                // the whole inner read has worked. They end up flat beside the outer tags, sorted
                // by their own names; the constructed tag itself is not stored.
                Dict s2 = new_dict(), p2 = new_dict();
                Q_buf_t *vb = Q_buf_create(value.size() / 2);
                Q_buf_add_hex(vb, value.c_str());
                Q_parser_t *sub = Q_parser_create_data(Q_buf_data(vb), Q_buf_len(vb));
                Q_buf_destroy(vb);
                bool ok = walk(sub, s2.get(), p2.get(), depth + 1);
                Q_parser_destroy(sub);
                if (!ok) {
                    // Each level puts its own tag in front, so the final message shows the path,
                    // such as "Error reading constructed tag ff8105: Error reading value of tag
                    // 9f02".
                    error = "Error reading constructed tag " + tag + ": " + error;
                    return false;
                }
                Q_hash_dict_copy_into(std_d, s2.get());
                Q_hash_dict_copy_into(prop_d, p2.get());
                QD_dev_log(h, QD_LOG_DEBUG, "\\ Finished reading constructed tag %s", tag.c_str());
                continue;
            }
            // Encrypted values never reach the dictionaries. Of these only tag 57 is used, and
            // only for NEO_MODEL_VP3350BT, where it becomes the part of "e_trackdata" after the
            // bar.
            if (encrypted) {
                if (tag == "57") {
                    if (model == NEO_MODEL_VP3350BT) {
                        append_e_track(h, value, true);
                    }
                } else if (!quiet_tag(tag)) {
                    QD_dev_log(h, QD_LOG_DEBUG, "no case for encrypted tag %s", tag.c_str());
                }
                continue;
            }
            if (masked) {
                if (tag == "57") {
                    Q_hash_dict_t *r = qd::result_dict(h);
                    const char *old = Q_hash_dict_get(r, "e_trackdata");
                    // The masked track goes in front of what is already there, the reverse of
                    // append_e_track. When it comes first it is stored alone, and the encrypted
                    // track that follows makes it "masked|encrypted".
                    std::string now = old != nullptr && *old != '\0' ? value + "|" + old : value;
                    Q_hash_dict_insert(r, "e_trackdata", now.c_str());
                } else if (!quiet_tag(tag)) {
                    QD_dev_log(h, QD_LOG_DEBUG, "no case for masked tag %s", tag.c_str());
                }
                continue;
            }
            plain(tag, value, proprietary ? prop_d : std_d);
        }
        return true;
    }
};

// The length of n value bytes in BER form.
void add_length(Q_buf_t *b, size_t n) {
    // 127 is written as the single byte 7F, 128 as 81 80, and 300 as 82 followed by two bytes. The
    // reader's own encrypted and masked marks are never written.
    if (n < 128) {
        Q_buf_add_byte(b, static_cast<uint8_t>(n));
        return;
    }
    unsigned count = 0;
    // Counts the bytes needed to hold n: 300 shifts to 1 and then to 0, so two.
    for (size_t v = n; v != 0; v >>= 8) {
        ++count;
    }
    Q_buf_add_byte(b, static_cast<uint8_t>(0x80 + count));
    Q_buf_add_uintbin(b, n, count, 0);
}

// Ends the buffer and hands its bytes to the caller, who releases them with Q_free. b must not be
// used afterwards. outlen may be null when the content is text.
uint8_t *detach(Q_buf_t *b, size_t *outlen) {
    size_t n = 0;
    char *out = Q_buf_detach(b, &n);
    Q_buf_destroy(b);
    if (outlen != nullptr) {
        *outlen = n;
    }
    return reinterpret_cast<uint8_t *>(out);
}

} // namespace

extern "C" {

// Both outputs are set to null first, so a failed call never leaves an old pointer behind. On
// success the caller owns each dictionary it asked for; one it did not ask for is destroyed here.
// Result keys, the load id and the language are changed through h during the read, even when a
// later tag makes the call fail.
bool neo_tlv_read_tlvs(QD_t *h, const uint8_t *data, size_t len, Q_hash_dict_t **std_out,
                       Q_hash_dict_t **prop_out, char *err, size_t errlen) {
    if (std_out != nullptr) {
        *std_out = nullptr;
    }
    if (prop_out != nullptr) {
        *prop_out = nullptr;
    }
    if (h == nullptr || (data == nullptr && len > 0)) {
        put_err(err, errlen, "Missing parameters");
        return false;
    }
    neo_data_t *d = neo_data(h);
    TlvReader r{h, d != nullptr ? d->protocol : 0u, d != nullptr ? d->model : 0u, ""};
    Dict s = new_dict(), p = new_dict();
    QD_dev_log(h, QD_LOG_DEBUG, "Tags read:");
    Q_parser_t *parser = Q_parser_create_data(data, len);
    bool ok = r.walk(parser, s.get(), p.get(), 0);
    Q_parser_destroy(parser);
    if (!ok) {
        put_err(err, errlen, r.error);
        return false;
    }
    if (std_out != nullptr) {
        *std_out = s.release();
    }
    if (prop_out != nullptr) {
        *prop_out = p.release();
    }
    return true;
}

bool neo_tlv_read_tlvs_hex(QD_t *h, const char *hex, size_t hexlen, Q_hash_dict_t **std_out,
                           Q_hash_dict_t **prop_out, char *err, size_t errlen) {
    if (std_out != nullptr) {
        *std_out = nullptr;
    }
    if (prop_out != nullptr) {
        *prop_out = nullptr;
    }
    // The strlen test must come before the copy, since std::string(hex, hexlen) would otherwise
    // read past the end of a shorter text. A longer text is allowed; only its first hexlen
    // characters are used.
    if (hex == nullptr || std::strlen(hex) < hexlen || !is_hex(std::string(hex, hexlen))) {
        put_err(err, errlen, "Invalid parameters");
        return false;
    }
    size_t n = 0;
    void *bytes = Q_bincodec_decode_alloc(Q_BINCODEC_HEX, hex, hexlen, &n);
    if (bytes == nullptr) {
        put_err(err, errlen, "Failed to decode hex data");
        return false;
    }
    bool ok = neo_tlv_read_tlvs(h, static_cast<const uint8_t *>(bytes), n, std_out, prop_out, err, errlen);
    Q_free(bytes);
    return ok;
}

// Writes each entry as tag, length and value in hex text: "9f02" with "000000001000" gives
// "9f0206000000001000". tags is a list separated by '|' that limits the output; null or empty
// keeps everything. The list only filters: the order is the dictionary's, and listed tags that are
// not present are skipped silently. The caller releases the text with Q_free.
char *neo_tlv_write_tlvs_hex(const Q_hash_dict_t *d, const char *tags, char *err, size_t errlen) {
    if (d == nullptr || Q_hash_dict_count(d) == 0) {
        put_err(err, errlen, "Missing data");
        return nullptr;
    }
    std::vector<std::string> keep;
    if (tags != nullptr && *tags != '\0') {
        for (const std::string &t : qd::split(tags, '|')) {
            // One empty item fails the whole call instead of being skipped.
            if (t.empty()) {
                put_err(err, errlen, "Error parsing tag list");
                return nullptr;
            }
            keep.push_back(neo_lower(t));
        }
    }
    Q_buf_t *b = Q_buf_create(64);
    for (size_t i = 0; i < Q_hash_dict_count(d); ++i) {
        std::string tag = Q_hash_dict_key_at(d, i);
        if (!keep.empty() && std::find(keep.begin(), keep.end(), neo_lower(tag)) == keep.end()) {
            continue;
        }
        const char *value = Q_hash_dict_value_at(d, i);
        Q_buf_t *lb = Q_buf_create(8);
        // Values are hex text, two characters a byte, so half the text length is the length to
        // write. It is built as bytes in lb and then added to the output as hex.
        add_length(lb, std::strlen(value) / 2);
        Q_buf_add_str(b, tag.c_str());
        if (!Q_buf_add_as_hex(b, Q_buf_data(lb), Q_buf_len(lb))) {
            Q_buf_destroy(lb);
            Q_buf_destroy(b);
            put_err(err, errlen, "Failed to append hex length bytes");
            return nullptr;
        }
        Q_buf_destroy(lb);
        Q_buf_add_str(b, value);
    }
    return reinterpret_cast<char *>(detach(b, nullptr));
}

// Builds the hex text first and decodes it, so filter and order are those of
// neo_tlv_write_tlvs_hex. That step does not check that the values are hex; the decoding is where
// they can still be refused.
uint8_t *neo_tlv_write_tlvs_bin(const Q_hash_dict_t *d, const char *tags, size_t *outlen, char *err,
                                size_t errlen) {
    char *hex = neo_tlv_write_tlvs_hex(d, tags, err, errlen);
    if (hex == nullptr) {
        return nullptr;
    }
    void *bytes = Q_bincodec_decode_alloc(Q_BINCODEC_HEX, hex, std::strlen(hex), outlen);
    Q_free(hex);
    if (bytes == nullptr) {
        put_err(err, errlen, "Failed to decode hex data");
    }
    return static_cast<uint8_t *>(bytes);
}

// Tag "9F02" with six value bytes gives 9F 02 06 and then the six bytes. The tag must be whole
// bytes of hex, but its structure is not checked. An empty value is refused, although reading
// accepts one. The other build functions all end here, so these rules hold for them too.
uint8_t *neo_tlv_build_tlv_bin(const char *tag, const uint8_t *value, size_t vlen, size_t *outlen, char *err,
                               size_t errlen) {
    if (tag == nullptr || *tag == '\0') {
        put_err(err, errlen, "Missing tag");
        return nullptr;
    }
    if (std::strlen(tag) % 2 != 0 || !is_hex(tag)) {
        put_err(err, errlen, "Invalid tag");
        return nullptr;
    }
    if (value == nullptr) {
        put_err(err, errlen, "Missing value");
        return nullptr;
    }
    if (vlen == 0) {
        put_err(err, errlen, "Missing length");
        return nullptr;
    }
    Q_buf_t *b = Q_buf_create(vlen + 8);
    if (!Q_buf_add_hex(b, tag)) {
        Q_buf_destroy(b);
        put_err(err, errlen, "Failed to decode tag");
        return nullptr;
    }
    add_length(b, vlen);
    Q_buf_add(b, value, vlen);
    return detach(b, outlen);
}

uint8_t *neo_tlv_build_tlv_hex(const char *tag, const char *value, size_t *outlen, char *err, size_t errlen) {
    if (value == nullptr) {
        put_err(err, errlen, "Missing value");
        return nullptr;
    }
    // An empty text passes this test and is refused further on, either by the decoder or as a
    // missing length.
    if (std::strlen(value) % 2 != 0 || !is_hex(value)) {
        put_err(err, errlen, "Invalid value");
        return nullptr;
    }
    size_t n = 0;
    void *bytes = Q_bincodec_decode_alloc(Q_BINCODEC_HEX, value, std::strlen(value), &n);
    if (bytes == nullptr) {
        put_err(err, errlen, "Failed to decode value");
        return nullptr;
    }
    uint8_t *out = neo_tlv_build_tlv_bin(tag, static_cast<const uint8_t *>(bytes), n, outlen, err, errlen);
    Q_free(bytes);
    return out;
}

uint8_t *neo_tlv_build_tlv_num(const char *tag, uint64_t number, size_t width, size_t *outlen, char *err,
                               size_t errlen) {
    Q_buf_t *v = Q_buf_create(width);
    // width is the size in bytes at two digits each, so the limit of 10 gives 20 digits, as many
    // as the largest uint64_t has. The number 1000 in width 6 becomes 00 00 00 00 10 00. The width
    // is tested before the packing is tried, and a number with too many digits fails rather than
    // being cut.
    if (width == 0 || width > 10 || !Q_buf_add_uintbcd(v, number, static_cast<unsigned>(width))) {
        Q_buf_destroy(v);
        put_err(err, errlen, "Number cannot be packed into width specified");
        return nullptr;
    }
    uint8_t *out = neo_tlv_build_tlv_bin(tag, Q_buf_data(v), Q_buf_len(v), outlen, err, errlen);
    Q_buf_destroy(v);
    return out;
}

uint8_t *neo_tlv_build_tlv_money(const char *tag, const char *amount, size_t width, size_t *outlen, char *err,
                                 size_t errlen) {
    if (amount == nullptr) {
        put_err(err, errlen, "Missing value");
        return nullptr;
    }
    char *end = nullptr;
    double v = std::strtod(amount, &end);
    // strtod also accepts "inf" and "nan". A nan would slip through both range tests below,
    // because every comparison with it is false.
    if (end == amount || !std::isfinite(v)) {
        put_err(err, errlen, "Invalid value");
        return nullptr;
    }
    if (v < 0) {
        put_err(err, errlen, "Monetary amounts must be >= $0.00");
        return nullptr;
    }
    if (v > 1e17) {
        put_err(err, errlen, "Number cannot be packed into width specified");
        return nullptr;
    }
    // The amount is turned into cents and must be rounded, not cut: 19.99 * 100 is slightly below
    // 1999 in binary floating point and a plain cast would give 1998. "12.34" in width 6 is packed
    // as 00 00 00 00 12 34.
    return neo_tlv_build_tlv_num(tag, static_cast<uint64_t>(std::llround(v * 100)), width, outlen, err,
                                 errlen);
}

} // extern "C"
