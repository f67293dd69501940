// The STX/FS/ETX frame: finding frames in a byte stream, reading and writing
// key/value bodies, telling tables from key/value answers.
#include <quorvan/quorvan.h>

#include "frame.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace quorvan {

namespace {

// Turns a byte stream into frames and key/value bodies, and builds frames in the same format.
// Reading starts with LQ_frame_find, which also reports how many bytes to drop; body_type then
// tells what the body holds, and parse_pairs reads one of key/value kind. Writing goes through
// frame_open, append_pair and frame_close, with key_ok, value_ok and id_ok asked first, because
// the building steps check nothing themselves. No state is kept between calls.
constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kFs = 0x1C;

bool is_line_end(char c) {
    return c == '\r' || c == '\n';
}

void trim_spaces(std::string &s) {
    size_t b = 0;
    while (b < s.size() && s[b] == ' ') {
        ++b;
    }
    size_t e = s.size();
    while (e > b && s[e - 1] == ' ') {
        --e;
    }
    s = s.substr(b, e - b);
}

// Quotes are needed where parse_pairs would otherwise change the value: it trims outer spaces,
// stops at a line end and takes a leading quote as an opening one. The empty case comes first,
// since v[0] and v[len - 1] don't exist then.
bool needs_quotes(const char *v, size_t len) {
    if (len == 0) {
        return false;
    }
    if (v[0] == ' ' || v[len - 1] == ' ') {
        return true;
    }
    for (size_t i = 0; i < len; ++i) {
        if (v[i] == '"' || is_line_end(v[i])) {
            return true;
        }
    }
    return false;
}

void set_err(char *err, size_t errlen, const char *text) {
    if (err != nullptr && errlen > 0) {
        std::snprintf(err, errlen, "%s", text);
    }
}

} // namespace

// On false, out may already hold the pairs read before the bad one, so the caller has to discard
// it.
bool parse_pairs(const char *s, size_t n, Q_hash_dict_t *out, std::string *error) {
    size_t pos = 0;
    while (pos < n) {
        if (is_line_end(s[pos])) {
            ++pos;
            continue;
        }
        size_t eq = pos;
        while (eq < n && s[eq] != '=' && !is_line_end(s[eq])) {
            ++eq;
        }
        if (eq >= n || s[eq] != '=') {
            pos = eq; // a line without '=' is ignored
            continue;
        }
        std::string key(s + pos, eq - pos);
        trim_spaces(key);
        pos = eq + 1;
        size_t j = pos;
        // j looks past blanks only to see whether a quote opens the value. An unquoted value is
        // read from pos again and loses only outer spaces, so a leading tab stays part of it.
        while (j < n && (s[j] == ' ' || s[j] == '\t')) {
            ++j;
        }
        std::string value;
        if (j < n && s[j] == '"') {
            size_t k = j + 1;
            bool closed = false;
            while (k < n) {
                if (s[k] == '"') {
                    // A doubled quote stands for one quote character: "a""b" is read as a"b. Line
                    // ends inside the quotes are kept as data.
                    if (k + 1 < n && s[k + 1] == '"') {
                        value.push_back('"');
                        k += 2;
                        continue;
                    }
                    ++k;
                    closed = true;
                    break;
                }
                value.push_back(s[k++]);
            }
            if (!closed) {
                *error = "Unclosed quote in the value of '" + key + "'";
                return false;
            }
            while (k < n && !is_line_end(s[k])) {
                ++k; // whatever follows the closing quote is ignored
            }
            pos = k;
        } else {
            size_t k = pos;
            while (k < n && !is_line_end(s[k])) {
                ++k;
            }
            value.assign(s + pos, k - pos);
            trim_spaces(value);
            pos = k;
        }
        // Checked only after the value was consumed, so that a quoted value with line ends in it
        // isn't read as further lines.
        if (key.empty()) {
            continue;
        }
        if (!Q_hash_dict_insert_len(out, key.c_str(), value.data(), value.size())) {
            *error = "Out of memory";
            return false;
        }
    }
    return true;
}

// Decides by the first line that isn't blank, and there by whichever of '=' and ',' comes first:
// A=1,2 is key/value, Id,A=1 is a table.
int body_type(const char *s, size_t n) {
    size_t i = 0;
    while (i < n && is_line_end(s[i])) {
        ++i;
    }
    if (i == n) {
        return LQ_RESP_KV;
    }
    for (; i < n && !is_line_end(s[i]); ++i) {
        if (s[i] == '=') {
            return LQ_RESP_KV;
        }
        if (s[i] == ',') {
            return LQ_RESP_CSV;
        }
    }
    return LQ_RESP_RAW;
}

bool key_ok(const char *key) {
    if (key == nullptr || *key == '\0') {
        return false;
    }
    size_t len = std::strlen(key);
    if (key[0] == ' ' || key[len - 1] == ' ') {
        return false;
    }
    for (size_t i = 0; i < len; ++i) {
        char c = key[i];
        // A comma is refused because body_type would meet it before the '=' on a first line and
        // take the body for a table.
        if (c == '=' || c == ',' || is_line_end(c) || c == kStx || c == kEtx || c == kFs) {
            return false;
        }
    }
    return true;
}

// kFs may occur in a value, since LQ_frame_find splits at the first one, which ends the id. STX or
// ETX would cut the frame short.
bool value_ok(const char *v, size_t len) {
    if (v == nullptr) {
        return len == 0;
    }
    for (size_t i = 0; i < len; ++i) {
        if (v[i] == kStx || v[i] == kEtx) {
            return false;
        }
    }
    return true;
}

bool id_ok(const char *id, size_t len) {
    if (id == nullptr) {
        return len == 0;
    }
    for (size_t i = 0; i < len; ++i) {
        if (id[i] == kStx || id[i] == kEtx || id[i] == kFs) {
            return false;
        }
    }
    return true;
}

// Expects a key and a value that passed key_ok and value_ok. The value a"b is written as "a""b",
// which parse_pairs undoes.
void append_pair(std::string &out, const char *key, const char *v, size_t len) {
    out += key;
    out += '=';
    if (needs_quotes(v, len)) {
        out += '"';
        for (size_t i = 0; i < len; ++i) {
            if (v[i] == '"') {
                out += '"';
            }
            out += v[i];
        }
        out += '"';
    } else {
        out.append(v, len);
    }
    out += "\r\n";
}

void frame_open(std::string &out, const char *id, size_t id_len) {
    out += kStx;
    out.append(id != nullptr ? id : "", id != nullptr ? id_len : 0);
    out += kFs;
}

void frame_close(std::string &out) {
    out += kEtx;
}

} // namespace quorvan

using namespace quorvan;

extern "C" {

LQ_API int LQ_frame_find(const char *data, size_t len, size_t *used, LQ_frame_t *frame) {
    size_t dummy = 0;
    if (used == nullptr) {
        used = &dummy;
    }
    *used = 0;
    if (frame != nullptr) {
        *frame = LQ_frame_t{};
    }
    if (data == nullptr || len == 0) {
        return LQ_FRAME_INCOMPLETE;
    }
    // Every bad result reports at least one byte used, so a caller that drops them and tries again
    // moves on.
    auto bad = [&](size_t n, const char *why) {
        *used = n;
        if (frame != nullptr) {
            frame->error = why;
        }
        return LQ_FRAME_BAD;
    };
    if (data[0] != kStx) {
        const void *stx = std::memchr(data, kStx, len);
        return bad(stx ? static_cast<size_t>(static_cast<const char *>(stx) - data) : len, "Missing STX");
    }
    const void *etxp = std::memchr(data + 1, kEtx, len - 1);
    const void *stx2 = std::memchr(data + 1, kStx, len - 1);
    // An STX ahead of the ETX means the earlier frame was cut off, so reading can restart at the
    // second STX. With neither byte found, used stays 0 and the data has to be kept until more
    // arrives.
    if (etxp == nullptr || (stx2 != nullptr && stx2 < etxp)) {
        if (stx2 != nullptr) {
            return bad(static_cast<size_t>(static_cast<const char *>(stx2) - data), "Missing ETX");
        }
        return LQ_FRAME_INCOMPLETE;
    }
    size_t etx = static_cast<size_t>(static_cast<const char *>(etxp) - data);
    const void *fsp = std::memchr(data + 1, kFs, etx - 1);
    if (fsp == nullptr) {
        return bad(etx + 1, "Missing FS");
    }
    size_t fs = static_cast<size_t>(static_cast<const char *>(fsp) - data);
    *used = etx + 1;
    // The pointers lead into the caller's data and aren't terminated. For STX 7 FS A=1 ETX, fs is
    // 2 and etx is 6: the id has 1 byte, the body 3, and used is 7.
    if (frame != nullptr) {
        frame->id = data + 1;
        frame->id_len = fs - 1;
        frame->body = data + fs + 1;
        frame->body_len = etx - fs - 1;
    }
    return LQ_FRAME_OK;
}

LQ_API int LQ_frame_body_type(const char *body, size_t len) {
    return body == nullptr ? LQ_RESP_KV : body_type(body, len);
}

LQ_API Q_hash_dict_t *LQ_frame_parse_pairs(const char *body, size_t len, unsigned dict_flags, char *err,
                                           size_t errlen) {
    try {
        Q_hash_dict_t *d = Q_hash_dict_create(0, 0, dict_flags);
        if (d == nullptr) {
            set_err(err, errlen, "Out of memory");
            return nullptr;
        }
        std::string why;
        // A null body gives an empty dictionary, not a failure. The caller has to destroy the
        // dictionary it gets.
        if (body != nullptr && !parse_pairs(body, len, d, &why)) {
            Q_hash_dict_destroy(d);
            set_err(err, errlen, why.c_str());
            return nullptr;
        }
        return d;
    } catch (...) {
        set_err(err, errlen, "Out of memory");
        return nullptr;
    }
}

LQ_API bool LQ_frame_key_ok(const char *key) {
    return key_ok(key);
}

LQ_API bool LQ_frame_value_ok(const char *value, size_t len) {
    return value_ok(value, len);
}

LQ_API bool LQ_frame_id_ok(const char *id, size_t len) {
    return id_ok(id, len);
}

LQ_API bool LQ_frame_add_pairs(Q_buf_t *out, const char *id, size_t id_len, const Q_hash_dict_t *pairs) {
    if (out == nullptr || !id_ok(id, id_len)) {
        return false;
    }
    try {
        // The frame is built aside and added in one go, so a refused pair leaves out as it was.
        std::string f;
        frame_open(f, id, id_len);
        size_t n = Q_hash_dict_count(pairs);
        for (size_t i = 0; i < n; ++i) {
            const char *k = Q_hash_dict_key_at(pairs, i);
            const char *v = Q_hash_dict_value_at(pairs, i);
            size_t vlen = Q_hash_dict_get_len(pairs, k);
            if (!key_ok(k) || !value_ok(v, vlen)) {
                return false;
            }
            append_pair(f, k, v, vlen);
        }
        frame_close(f);
        return Q_buf_add(out, f.data(), f.size());
    } catch (...) {
        return false;
    }
}

// The body goes in as it is, without quoting. One that body_type calls key/value is refused, since
// a reader would take it for pairs.
LQ_API bool LQ_frame_add_raw(Q_buf_t *out, const char *id, size_t id_len, const char *body, size_t body_len) {
    if (out == nullptr || body == nullptr || body_len == 0 || !id_ok(id, id_len) ||
        !value_ok(body, body_len) || body_type(body, body_len) == LQ_RESP_KV) {
        return false;
    }
    try {
        std::string f;
        frame_open(f, id, id_len);
        f.append(body, body_len);
        frame_close(f);
        return Q_buf_add(out, f.data(), f.size());
    } catch (...) {
        return false;
    }
}

} // extern "C"
