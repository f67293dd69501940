// Data objects as bytes: reading them one by one from a parser, appending
// them to a buffer, and the log dump of a tag set.
#include "ber.hpp"
#include "common.hpp"
#include "tags.hpp"

#include <telvar/tlv.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

using namespace telvar;

namespace {

// Appends tag, length and value; on failure the buffer is cut back to what it
// held before.
bool add_tlv(Q_buf_t *b, const char *tag, const void *data, size_t len) {
    if (b == nullptr || tag == nullptr || (data == nullptr && len != 0)) {
        return false;
    }
    Bytes tag_bytes;
    std::string err;
    std::string norm;
    if (!tag_text_valid(tag, &norm) || !hex_decode(norm, tag_bytes, err)) {
        return false;
    }
    Bytes length = encode_length(len);
    if (length.empty()) {
        return false;
    }
    size_t before = Q_buf_len(b);
    if (Q_buf_add(b, tag_bytes.data(), tag_bytes.size()) && Q_buf_add(b, length.data(), length.size()) &&
        Q_buf_add(b, data, len)) {
        return true;
    }
    Q_buf_truncate(b, before);
    return false;
}

// Masks the hex text v[from, to) of one sensitive value: all of it, but the
// first six and last four digits of an account number long enough to keep
// them.
void mask_sensitive(const TagInfo *info, std::string &v, size_t from, size_t to) {
    size_t keep_front = 0;
    size_t keep_back = 0;
    if (std::strcmp(info->tag, "5A") == 0 && to - from >= 14) {
        keep_front = 6;
        keep_back = 4;
    }
    for (size_t i = from + keep_front; i + keep_back < to; ++i) {
        v[i] = '*';
    }
}

// Masks the sensitive data objects among data[0..size), whose hex text starts
// at offset 2 * base of v, and inside constructed ones in turn.  The walk
// stops where the bytes no longer read as data objects: many readers' own
// tags have the constructed bit and hold plain data, shown as it stands.
// Nesting deeper than a tag set may hold is masked whole.
void mask_objects(const uint8_t *data, size_t size, size_t base, int depth, std::string &v) {
    if (depth >= kMaxDepth) {
        std::fill(v.begin() + static_cast<std::ptrdiff_t>(2 * base),
                  v.begin() + static_cast<std::ptrdiff_t>(2 * (base + size)), '*');
        return;
    }
    size_t pos = 0;
    for (;;) {
        Tlv t;
        std::string err;
        if (read_tlv(data, size, pos, t, err) != ReadResult::Ok) {
            return;
        }
        const TagInfo *info = find_tag(hex_encode(data + t.tag_off, t.tag_len));
        if (info != nullptr && (info->flags & kSensitive) != 0) {
            mask_sensitive(info, v, 2 * (base + t.value_off), 2 * (base + t.end()));
        } else if (tag_is_constructed(data[t.tag_off])) {
            mask_objects(data + t.value_off, t.value_len, base + t.value_off, depth + 1, v);
        }
    }
}

std::string masked(const std::string &tag, const TagInfo *info, const char *value) {
    std::string v(value);
    if (info != nullptr && (info->flags & kSensitive) != 0) {
        mask_sensitive(info, v, 0, v.size());
        return v;
    }
    // A constructed object (a template kept whole, or a reader's own
    // container) carries its card data inside.
    Bytes tag_bytes;
    Bytes bytes;
    std::string err;
    if (hex_decode(tag, tag_bytes, err) && !tag_bytes.empty() && tag_is_constructed(tag_bytes[0])) {
        if (hex_decode(v, bytes, err)) {
            mask_objects(bytes.data(), bytes.size(), 0, 0, v);
            wipe(bytes);
        }
    }
    return v;
}

} // namespace

extern "C" {

Q_TLV_API Q_parser_t *Q_tlv_parser_read_tag(Q_parser_t *p, char *tag, size_t tagsize) {
    return guarded(static_cast<Q_parser_t *>(nullptr), [&]() -> Q_parser_t * {
        if (tag != nullptr && tagsize > 0) {
            tag[0] = '\0';
        }
        if (p == nullptr) {
            return nullptr;
        }
        size_t size = Q_parser_len(p);
        const uint8_t *data = Q_parser_data(p);
        size_t pos = 0;
        Tlv t;
        std::string err;
        switch (read_tlv(data, size, pos, t, err)) {
        case ReadResult::End:
            Q_parser_consume(p, size);
            return nullptr;
        case ReadResult::Error:
            return nullptr;
        case ReadResult::Ok:
            break;
        }
        if (tag == nullptr || tagsize < 2 * t.tag_len + 1) {
            return nullptr;
        }
        std::string name = hex_encode(data + t.tag_off, t.tag_len);
        Q_parser_t *value =
            t.value_len == 0 ? Q_parser_create() : Q_parser_create_data(data + t.value_off, t.value_len);
        if (value == nullptr) {
            return nullptr; // only when memory runs out
        }
        if (!Q_parser_consume(p, t.end())) {
            Q_parser_destroy(value);
            return nullptr;
        }
        std::memcpy(tag, name.c_str(), name.size() + 1);
        return value;
    });
}

Q_TLV_API bool Q_tlv_add(Q_buf_t *b, const char *tag, const void *data, size_t len) {
    return guarded(false, [&] { return add_tlv(b, tag, data, len); });
}

Q_TLV_API bool Q_tlv_add_byte(Q_buf_t *b, const char *tag, uint8_t byte) {
    return guarded(false, [&] { return add_tlv(b, tag, &byte, 1); });
}

Q_TLV_API bool Q_tlv_add_hex(Q_buf_t *b, const char *tag, const char *hex) {
    return guarded(false, [&] {
        if (hex == nullptr) {
            return false;
        }
        Bytes value;
        std::string err;
        if (!hex_decode(hex, value, err)) {
            return false;
        }
        bool ok = add_tlv(b, tag, value.data(), value.size());
        wipe(value);
        return ok;
    });
}

Q_TLV_API bool Q_tlv_wrap_buf(Q_buf_t *b, const char *tag) {
    return guarded(false, [&] {
        if (b == nullptr) {
            return false;
        }
        Q_buf_t *whole = Q_buf_create(Q_buf_len(b) + 16);
        if (whole == nullptr) {
            return false;
        }
        bool ok = add_tlv(whole, tag, Q_buf_data(b), Q_buf_len(b));
        if (ok) {
            Q_buf_clear(b);
            ok = Q_buf_add_buf(b, whole);
        }
        Q_buf_destroy(whole);
        return ok;
    });
}

Q_TLV_API bool Q_tlv_add_buf_merge(Q_buf_t *b, const char *tag, Q_buf_t *value) {
    bool ok = guarded(false, [&] {
        return value == nullptr ? add_tlv(b, tag, nullptr, 0)
                                : add_tlv(b, tag, Q_buf_data(value), Q_buf_len(value));
    });
    Q_buf_destroy(value);
    return ok;
}

Q_TLV_API bool Q_tlv_dump_tags_hex(const Q_hash_dict_t *set, Q_buf_t *out) {
    if (set == nullptr || out == nullptr) {
        return false;
    }
    char *hex = Q_tlv_output_tlv(0, set, nullptr, 0);
    if (hex == nullptr) {
        return false;
    }
    bool ok = Q_buf_add_str(out, hex);
    Q_free_secret(hex, static_cast<size_t>(-1)); // chip data may carry the card number
    return ok;
}

Q_TLV_API bool Q_tlv_dump_tags_log(const Q_hash_dict_t *set, Q_buf_t *out) {
    return guarded(false, [&] {
        if (set == nullptr || out == nullptr) {
            return false;
        }
        size_t count = Q_hash_dict_count(set);
        for (size_t i = 0; i < count; ++i) {
            const char *key = Q_hash_dict_key_at(set, i);
            const char *value = Q_hash_dict_value_at(set, i);
            size_t n = std::strlen(value);
            std::string len = encode_length_hex(n / 2);
            if (n % 2 != 0) {
                len = "??"; // not whole bytes: written as it stands, for the log to show
            }
            std::string tag = to_upper(key);
            std::string shown = masked(tag, find_tag(tag), value);
            if (!Q_buf_add_fmt(out, "%s %s %s\n", key, len.c_str(), shown.c_str())) {
                return false;
            }
        }
        return true;
    });
}

} // extern "C"
