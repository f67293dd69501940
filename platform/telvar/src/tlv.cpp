// Tag sets: hex TLV text to a flat dictionary of tag to value and back.
#include "ber.hpp"
#include "common.hpp"
#include "tags.hpp"

#include <telvar/tlv.h>

#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

using namespace telvar;

namespace {

// Lets every early return free the dictionary, including a set that was only partly filled when
// parsing failed.
struct DictDeleter {
    void operator()(Q_hash_dict_t *d) const { Q_hash_dict_destroy(d); }
};
using DictPtr = std::unique_ptr<Q_hash_dict_t, DictDeleter>;

// Reads the data objects of data[0..size) into the set; templates are opened
// unless keep_templates.
bool read_list(const uint8_t *data, size_t size, size_t base, int depth, bool keep_templates,
               Q_hash_dict_t *set, std::string &err) {
    // Each call walks its own range from zero, and base says where that range begins in the whole
    // input. Data objects that were stored before an error stay in the set, so the caller has to
    // discard it.
    size_t pos = 0;
    for (;;) {
        Tlv t;
        switch (read_tlv(data, size, pos, t, err)) {
        case ReadResult::End:
            // An input that is empty or holds only padding also ends here, which is a success with
            // nothing stored.
            return true;
        case ReadResult::Error:
            return false;
        case ReadResult::Ok:
            break;
        }
        std::string tag = hex_encode(data + t.tag_off, t.tag_len);
        const TagInfo *info = find_tag(tag);
        // An unknown tag has no row and is stored whole, even with the constructed bit set. With
        // 70 04 5A 02 12 34 the set receives 5A = 1234 and no entry for 70 itself.
        if (!keep_templates && info != nullptr && (info->flags & kTemplate) != 0) {
            // Bounds the recursion on hostile or broken nesting: depth starts at 0, so eight
            // templates can lie inside each other and a ninth is refused.
            if (depth >= kMaxDepth) {
                err = fmt("Template %s at offset %zu is nested deeper than %d levels", tag.c_str(),
                          base + t.tag_off, kMaxDepth);
                return false;
            }
            // The inner message gets its own string so that each level can put its template in
            // front, as in "In template 6F: In template A5: ...".
            std::string inner;
            if (!read_list(data + t.value_off, t.value_len, base + t.value_off, depth + 1, keep_templates,
                           set, inner)) {
                err = fmt("In template %s: %s", tag.c_str(), inner.c_str());
                return false;
            }
            continue;
        }
        std::string value = hex_encode(data + t.value_off, t.value_len);
        bool ok = Q_hash_dict_insert_len(set, tag.c_str(), value.data(), value.size());
        // Done before ok is looked at, so the hex copy is cleared on failure too.
        wipe(value);
        if (!ok) {
            err = "Out of memory";
            return false;
        }
    }
}

// Returns a set the caller owns, or nullptr with err filled in. The decoded bytes are a second
// copy of the card data, so each path after a successful decode wipes them.
DictPtr parse(const char *hex, unsigned flags, std::string &err) {
    if (hex == nullptr) {
        err = "Missing TLV data";
        return nullptr;
    }
    Bytes bytes;
    if (!hex_decode(hex, bytes, err)) {
        return nullptr;
    }
    // The secret flag stays with the dictionary; Q_tlv_output_tlv_pattern reads it back later to
    // decide whether to wipe its working string.
    unsigned dict_flags = Q_DICT_NOCASE | ((flags & Q_TLV_PARSE_SECRET) != 0 ? Q_DICT_SECRET : 0u);
    DictPtr set(Q_hash_dict_create(16, 75, dict_flags));
    if (!set) {
        err = "Out of memory";
        wipe(bytes);
        return nullptr;
    }
    bool ok = read_list(bytes.data(), bytes.size(), 0, 0, (flags & Q_TLV_PARSE_KEEP_TEMPLATES) != 0,
                        set.get(), err);
    wipe(bytes);
    if (!ok) {
        return nullptr;
    }
    return set;
}

// Appends one data object to out; false with a message when the tag or value
// cannot be written.
bool append_tlv(std::string &out, const std::string &tag, const char *value, std::string &err) {
    // The set is a plain dictionary that its owner can also fill directly, so keys and values are
    // checked again before they are written.
    if (!tag_text_valid(tag)) {
        err = fmt("Invalid tag name '%s'", tag.c_str());
        return false;
    }
    size_t n = std::strlen(value);
    // This also guarantees an even number of digits, which makes n / 2 below the exact byte count.
    // An empty value passes and is written with length 00.
    if (!is_hex(std::string_view(value, n))) {
        err = fmt("Tag %s: value is not hex text of whole bytes", tag.c_str());
        return false;
    }
    // The length counts bytes, not digits: 4 digits give "02" and 256 digits give "8180".
    std::string len = encode_length_hex(n / 2);
    if (len.empty()) {
        err = fmt("Tag %s: value too long", tag.c_str());
        return false;
    }
    out += to_upper(tag);
    out += len;
    size_t at = out.size();
    out.append(value, n);
    // Starts at the value just appended and works inside out, so no temporary copy of the value is
    // made.
    for (size_t i = at; i < out.size(); ++i) {
        if (out[i] >= 'a' && out[i] <= 'f') {
            out[i] = static_cast<char>(out[i] - 'a' + 'A');
        }
    }
    return true;
}

// Reserves room for the whole set at once: a string that grows would leave
// copies of card data behind in freed memory.
void reserve_for(const Q_hash_dict_t *set, std::string &out) {
    size_t count = Q_hash_dict_count(set);
    size_t need = 0;
    for (size_t i = 0; i < count; ++i) {
        // The 10 is the longest length field in hex: one leading byte and kMaxLengthBytes more,
        // two digits each.
        need += std::strlen(Q_hash_dict_key_at(set, i)) + 10 +
                Q_hash_dict_get_len(set, Q_hash_dict_key_at(set, i));
    }
    out.reserve(out.size() + need);
}

// On failure out keeps the objects written so far; callers must not hand it on.
bool output_all(const Q_hash_dict_t *set, std::string &out, std::string &err) {
    reserve_for(set, out);
    size_t count = Q_hash_dict_count(set);
    for (size_t i = 0; i < count; ++i) {
        if (!append_tlv(out, Q_hash_dict_key_at(set, i), Q_hash_dict_value_at(set, i), err)) {
            return false;
        }
    }
    return true;
}

// The tag is in upper case. required is false only if every mention of the tag in the pattern was
// optional.
struct PatternItem {
    std::string tag;
    bool required;
};

// Items are separated by '|': "5A" and "*5A" are required, "5A!" is optional. "9F02|5A!|*5a" gives
// 9F02 and then 5A, both required, because the last item upgrades the second. Output follows the
// order of first mention. The pattern must not be nullptr; the caller handles that case.
bool parse_pattern(const char *pattern, std::vector<PatternItem> &items, std::string &err) {
    std::string_view p(pattern);
    if (p.empty()) {
        err = "Empty tag pattern";
        return false;
    }
    std::unordered_set<std::string> seen;
    size_t start = 0;
    for (;;) {
        size_t bar = p.find('|', start);
        // With a trailing '|' start equals the size of the pattern, which substr allows; the empty
        // item then fails the tag check below.
        std::string_view item =
            p.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        bool required = true;
        bool star = !item.empty() && item.front() == '*';
        if (star) {
            item.remove_prefix(1);
        }
        if (!item.empty() && item.back() == '!') {
            if (star) {
                err = fmt("Tag pattern item '*%.*s' is both required and optional",
                          static_cast<int>(item.size()), item.data());
                return false;
            }
            item.remove_suffix(1);
            required = false;
        }
        std::string tag;
        if (!tag_text_valid(item, &tag)) {
            err = fmt("Invalid tag '%.*s' in tag pattern", static_cast<int>(item.size()), item.data());
            return false;
        }
        // A repeated tag is kept once, so it is not written twice and the output stays within what
        // reserve_for set aside.
        if (seen.insert(tag).second) {
            items.push_back({tag, required});
        } else if (required) {
            for (auto &it : items) {
                if (it.tag == tag) {
                    it.required = true;
                }
            }
        }
        if (bar == std::string_view::npos) {
            return true;
        }
        start = bar + 1;
    }
}

// Checks a tag argument and gives its upper-case form.
bool check_tag(const char *tag, std::string &norm, std::string &err) {
    // nullptr is ruled out first because a string_view cannot be built from it; the message
    // likewise must not pass it to %s.
    if (tag == nullptr || !tag_text_valid(tag, &norm)) {
        err = fmt("Invalid tag name '%s'", tag == nullptr ? "(null)" : tag);
        return false;
    }
    return true;
}

// Checks only the set and the tag. The value must already be upper-case hex of whole bytes, and
// wiping it afterwards is left to the caller.
bool insert_hex(Q_hash_dict_t *set, const char *tag, std::string &value, std::string &err) {
    std::string norm;
    if (set == nullptr) {
        err = "Missing tag set";
        return false;
    }
    if (!check_tag(tag, norm, err)) {
        return false;
    }
    if (!Q_hash_dict_insert_len(set, norm.c_str(), value.data(), value.size())) {
        err = "Out of memory";
        return false;
    }
    return true;
}

} // namespace

extern "C" {

Q_TLV_API bool Q_tlv_tag_is_valid(const char *tag) {
    return guarded(false, [&] { return tag != nullptr && tag_text_valid(tag); });
}

// Decided by bit 0x20 of the first tag byte, not by the table, so 71 gives true although the
// parser stores it whole.
Q_TLV_API bool Q_tlv_tag_is_constructed(const char *tag) {
    return guarded(false, [&] {
        std::string norm;
        if (tag == nullptr || !tag_text_valid(tag, &norm)) {
            return false;
        }
        // A valid name has at least one byte, so b[0] exists once the decode succeeds.
        Bytes b;
        std::string err;
        return hex_decode(norm, b, err) && tag_is_constructed(b[0]);
    });
}

Q_TLV_API int Q_tlv_tag_format(const char *tag) {
    return guarded(Q_TLV_FMT_UNKNOWN, [&] {
        if (tag == nullptr) {
            return Q_TLV_FMT_UNKNOWN;
        }
        // The name is not validated; a malformed one is simply not in the table and gives the
        // unknown format.
        const TagInfo *info = find_tag(to_upper(tag));
        return info != nullptr ? info->format : Q_TLV_FMT_UNKNOWN;
    });
}

// The name points into the constant table and must not be freed by the caller.
Q_TLV_API const char *Q_tlv_tag_name(const char *tag) {
    return guarded(static_cast<const char *>(nullptr), [&]() -> const char * {
        if (tag == nullptr) {
            return nullptr;
        }
        const TagInfo *info = find_tag(to_upper(tag));
        return info != nullptr ? info->name : nullptr;
    });
}

// False also covers nullptr and tags the table does not list, so it does not prove that a value is
// harmless.
Q_TLV_API bool Q_tlv_tag_is_sensitive(const char *tag) {
    return guarded(false, [&] {
        if (tag == nullptr) {
            return false;
        }
        const TagInfo *info = find_tag(to_upper(tag));
        return info != nullptr && (info->flags & kSensitive) != 0;
    });
}

Q_TLV_API Q_hash_dict_t *Q_tlv_parse_tlv(const char *hex, char *err, size_t errlen, unsigned flags) {
    std::string msg;
    // release() passes ownership to the caller. After a failed parse it yields nullptr, which
    // equals the fail value and makes guarded_err copy msg into the buffer.
    return guarded_err(static_cast<Q_hash_dict_t *>(nullptr), msg, err, errlen,
                       [&] { return parse(hex, flags, msg).release(); });
}

Q_TLV_API char *Q_tlv_output_tlv(unsigned, const Q_hash_dict_t *set, char *err, size_t errlen) {
    return Q_tlv_output_tlv_pattern(nullptr, set, err, errlen);
}

Q_TLV_API char *Q_tlv_output_tlv_pattern(const char *pattern, const Q_hash_dict_t *set, char *err,
                                         size_t errlen) {
    std::string msg;
    return guarded_err(static_cast<char *>(nullptr), msg, err, errlen, [&]() -> char * {
        if (set == nullptr) {
            msg = "Missing tag set";
            return nullptr;
        }
        std::string out;
        bool ok;
        // nullptr asks for the whole set, while an empty pattern is an error from parse_pattern.
        if (pattern == nullptr) {
            ok = output_all(set, out, msg);
        } else {
            std::vector<PatternItem> items;
            ok = parse_pattern(pattern, items, msg);
            // Must come before the first append, so that out does not grow while it holds values.
            reserve_for(set, out);
            for (size_t i = 0; ok && i < items.size(); ++i) {
                const char *value = Q_hash_dict_get(set, items[i].tag.c_str());
                if (value == nullptr) {
                    if (items[i].required) {
                        msg = fmt("required tag (%s) not found", items[i].tag.c_str());
                        ok = false;
                    }
                    continue;
                }
                ok = append_tlv(out, items[i].tag, value, msg);
            }
        }
        char *r = ok ? copy_out(out) : nullptr;
        if (ok && r == nullptr) {
            msg = "Out of memory";
        }
        // Reached on failure too, when out may hold part of the data. It has to follow copy_out,
        // and the copy handed out is the caller's to wipe.
        if ((Q_hash_dict_flags(set) & Q_DICT_SECRET) != 0) {
            wipe(out);
        }
        return r;
    });
}

Q_TLV_API char *Q_tlv_merge_tlv(const char *first, const char *second, char *err, size_t errlen) {
    std::string msg;
    return guarded_err(static_cast<char *>(nullptr), msg, err, errlen, [&]() -> char * {
        std::string e;
        // The caller gives no flags here, so both sets are treated as secret. Templates are
        // opened, so the merged text is flat: 70045A021234 contributes 5A021234.
        DictPtr a = parse(first, Q_TLV_PARSE_SECRET, e);
        if (!a) {
            msg = "first: " + e;
            return nullptr;
        }
        DictPtr b = parse(second, Q_TLV_PARSE_SECRET, e);
        if (!b) {
            msg = "second: " + e;
            return nullptr;
        }
        Q_hash_dict_copy_into(a.get(), b.get());
        std::string out;
        char *r = nullptr;
        if (output_all(a.get(), out, msg)) {
            r = copy_out(out);
            if (r == nullptr) {
                msg = "Out of memory";
            }
        }
        // Covers the failed case as well, where out can hold the objects written before the error.
        wipe(out);
        return r;
    });
}

Q_TLV_API bool Q_tlv_tag_get_data(const Q_hash_dict_t *set, const char *tag, char *buf, size_t size) {
    return guarded(false, [&] {
        const char *value = Q_tlv_tag_get_data_raw(set, tag);
        if (buf == nullptr || size == 0) {
            return false;
        }
        // From here on a failure leaves an empty string in the buffer and not old contents.
        buf[0] = '\0';
        if (value == nullptr) {
            return false;
        }
        size_t n = std::strlen(value);
        // The value is never cut short: "1234" needs a buffer of 5, and a smaller one gives false.
        if (n + 1 > size) {
            return false;
        }
        std::memcpy(buf, value, n + 1);
        return true;
    });
}

// No copy is made here, so the pointer is not the caller's to free.
Q_TLV_API const char *Q_tlv_tag_get_data_raw(const Q_hash_dict_t *set, const char *tag) {
    if (set == nullptr || tag == nullptr) {
        return nullptr;
    }
    return guarded(static_cast<const char *>(nullptr),
                   [&] { return Q_hash_dict_get(set, to_upper(tag).c_str()); });
}

// Gives the BER length field as hex text, not a decimal count: a value of "1234" yields "02". The
// caller owns the string; a missing tag or a value that is not hex gives nullptr.
Q_TLV_API char *Q_tlv_tag_get_data_length(const Q_hash_dict_t *set, const char *tag) {
    return guarded(static_cast<char *>(nullptr), [&]() -> char * {
        const char *value = Q_tlv_tag_get_data_raw(set, tag);
        if (value == nullptr || !is_hex(value)) {
            return nullptr;
        }
        std::string len = encode_length_hex(std::strlen(value) / 2);
        return len.empty() ? nullptr : copy_out(len);
    });
}

Q_TLV_API bool Q_tlv_tag_insert_binary(Q_hash_dict_t *set, const char *tag, const char *hex, char *err,
                                       size_t errlen) {
    std::string msg;
    return guarded_err(false, msg, err, errlen, [&] {
        if (hex == nullptr) {
            msg = "Missing value";
            return false;
        }
        std::string value(hex);
        if (!is_hex(value)) {
            // is_hex only says no, so the decode is run for its message, which names the bad
            // character and its position.
            Bytes b;
            if (hex_decode(value, b, msg)) {
                msg = "Invalid hex value";
            }
            wipe(value);
            return false;
        }
        upper_in_place(value);
        bool r = insert_hex(set, tag, value, msg);
        wipe(value);
        return r;
    });
}

Q_TLV_API bool Q_tlv_tag_insert_ascii(Q_hash_dict_t *set, const char *tag, const char *text, char *err,
                                      size_t errlen) {
    std::string msg;
    return guarded_err(false, msg, err, errlen, [&] {
        if (text == nullptr) {
            msg = "Missing value";
            return false;
        }
        // Each byte becomes two hex digits, so "AB" is stored as 4142. An empty text stores an
        // empty value.
        std::string value = hex_encode(reinterpret_cast<const uint8_t *>(text), std::strlen(text));
        bool r = insert_hex(set, tag, value, msg);
        wipe(value);
        return r;
    });
}

Q_TLV_API bool Q_tlv_tag_insert_cn(Q_hash_dict_t *set, const char *tag, const char *digits, char *err,
                                   size_t errlen) {
    std::string msg;
    return guarded_err(false, msg, err, errlen, [&] {
        if (digits == nullptr) {
            msg = "Missing value";
            return false;
        }
        std::string value(digits);
        // Digits first, then only F pad digits.
        size_t i = 0;
        while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
            ++i;
        }
        // i is the first character that is not a digit. In "12F3" i is 2, the F passes and the 3
        // after it is refused at position 3.
        for (size_t j = i; j < value.size(); ++j) {
            if (value[j] != 'F' && value[j] != 'f') {
                msg = fmt("Invalid compressed numeric character at position %zu", j);
                wipe(value);
                return false;
            }
        }
        // Padding is added only to complete the last byte: "12345" becomes "12345F", while "123F"
        // stays as it is.
        if (value.size() % 2 != 0) {
            value += 'F';
        }
        upper_in_place(value);
        bool r = insert_hex(set, tag, value, msg);
        wipe(value);
        return r;
    });
}

// The name is only put in upper case, not validated, and the result is the dictionary's own
// answer.
Q_TLV_API bool Q_tlv_tag_remove(Q_hash_dict_t *set, const char *tag) {
    if (set == nullptr || tag == nullptr) {
        return false;
    }
    return guarded(false, [&] { return Q_hash_dict_remove(set, to_upper(tag).c_str()); });
}

} // extern "C"
