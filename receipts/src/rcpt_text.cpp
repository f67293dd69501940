// Text helpers: input access, word comparisons, UTF-8 aware lengths and cuts,
// markup-safe values and the custom-field reader.
#include "rcpt_base.h"

#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace rcpt {

namespace {

// Folds ASCII letters only and ignores the locale. Bytes of multi-byte characters pass through
// unchanged, so "É" and "é" stay different in the comparisons below.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Decodes the character at s[i]; returns its length (0 when the bytes there
// are not a valid UTF-8 sequence) and stores the code point.
size_t decode(std::string_view s, size_t i, uint32_t *cp) {
    // Plain char may be signed, and the range checks below need byte values from 0 to 255.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t n;
    uint32_t v;
    uint32_t min;
    // The bytes C0 and C1 are left out because they could only start a two-byte form of a
    // character that fits in one byte.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, v = c & 0x1Fu, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, v = c & 0x0Fu, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, v = c & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid. This check must come before the loop,
    // which reads up to s[i + n - 1].
    if (i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        unsigned char cc = b(i + k);
        if ((cc & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits. For E2 82 AC, v goes from 2 to 2 * 64 + 2 = 130,
        // then to 130 * 64 + 44 = 8364, which is U+20AC, the euro sign.
        v = (v << 6) | (cc & 0x3Fu);
    }
    // Refuses overlong forms, values past the Unicode range and surrogates. E0 80 80, for example,
    // gives 0, below the 0x800 that three bytes are meant for.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        return 0;
    }
    *cp = v;
    return n;
}

} // namespace

// ---- input -------------------------------------------------------------------

const char *get(const Q_hash_dict_t *in, const char *key) {
    return Q_hash_dict_get(in, key);
}

// Absent and empty look the same here; use get where the difference matters. The view points at
// the text the dictionary returned, so it must not outlive that entry.
std::string_view val(const Q_hash_dict_t *in, const char *key) {
    const char *v = Q_hash_dict_get(in, key);
    return v ? std::string_view(v) : std::string_view();
}

// For "amount" this reads "orig_amount" first and falls back to "amount" when that is absent or
// empty.
std::string_view orig(const Q_hash_dict_t *in, const char *key) {
    std::string k = std::string("orig_") + key;
    std::string_view v = val(in, k.c_str());
    return v.empty() ? val(in, key) : v;
}

bool caseeq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool istarts(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && caseeq(s.substr(0, prefix.size()), prefix);
}

bool icontains(std::string_view hay, std::string_view needle) {
    if (needle.empty()) {
        return true;
    }
    // The sum on the left avoids hay.size() - needle.size(), which would wrap around to a huge
    // number when the needle is the longer one.
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        if (caseeq(hay.substr(i, needle.size()), needle)) {
            return true;
        }
    }
    return false;
}

// The whole text has to match, in any case: "YES" is true, while "2", "yes " and an empty text are
// false.
bool istrue(std::string_view s) {
    for (const char *w : {"1", "t", "true", "y", "yes", "on"}) {
        if (caseeq(s, w)) {
            return true;
        }
    }
    return false;
}

std::string_view action(const Q_hash_dict_t *in) {
    std::string_view a = val(in, "action_trans");
    return a.empty() ? val(in, "action") : a;
}

// A request without "o_action" counts as a transaction.
bool is_txn_action(const Q_hash_dict_t *in) {
    std::string_view a = val(in, "o_action");
    return a.empty() || caseeq(a, "txnrequest") || caseeq(a, "txnfinish") || caseeq(a, "txnquick");
}

bool sends_money(const Q_hash_dict_t *in) {
    std::string_view a = val(in, "o_action");
    return is_txn_action(in) || caseeq(a, "tab") || caseeq(a, "passthrough") || caseeq(a, "passthroughmac");
}

// ---- text ----------------------------------------------------------------------

size_t char_bytes(std::string_view s, size_t i) {
    uint32_t cp;
    size_t n = decode(s, i, &cp);
    // Never returns 0, so the loops that step by this length always move on, even over invalid
    // bytes.
    return n == 0 ? 1 : n;
}

// Not Q_utf8_cnt: here a byte that starts no valid sequence counts as one
// character (a stray continuation byte too), so cuts never split columns.
size_t char_len(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i += char_bytes(s, i)) {
        ++n;
    }
    return n;
}

// Turns a count of characters into a byte offset: for "é5" and n = 1 it gives 2. When n is more
// than the text holds, the result is s.size().
size_t char_offset(std::string_view s, size_t n) {
    size_t i = 0;
    while (n > 0 && i < s.size()) {
        i += char_bytes(s, i);
        --n;
    }
    return i;
}

std::string trim(std::string_view s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && is_blank(s[b])) {
        ++b;
    }
    // Stops at b, so a text of blanks only, where b has already reached e, gives an empty string.
    while (e > b && is_blank(s[e - 1])) {
        --e;
    }
    return std::string(s.substr(b, e - b));
}

std::string upper_ascii(std::string_view s) {
    std::string r(s);
    for (auto &c : r) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return r;
}

std::string flatten_controls(std::string_view s) {
    std::string r(s);
    for (auto &c : r) {
        // Compared as unsigned, since bytes from 0x80 up would otherwise be negative on some
        // platforms and taken for controls. One byte becomes one space, so the length stays the
        // same.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            c = ' ';
        }
    }
    return r;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string r;
    r.reserve(s.size());
    size_t i = 0;
    while (true) {
        size_t p = s.find(from, i);
        // An empty search text is found at every position and i would never advance, so the input
        // is returned as it is. Otherwise matches do not overlap and inserted text is not searched
        // again: "aaa" with "aa" to "b" gives "ba".
        if (p == std::string_view::npos || from.empty()) {
            r.append(s.substr(i));
            return r;
        }
        r.append(s.substr(i, p - i));
        r.append(to);
        i = p + from.size();
    }
}

// Different keys can end up with the same name: "Ref No" and "Ref-No" both become "Ref_No".
// Callers that need unique names have to see to that themselves.
std::string custom_id_name(std::string_view key) {
    static constexpr std::string_view replaced = " -`~!@#$%^&*()+=\n\t\r\b/\\?<>|,";
    std::string r(key);
    for (char &c : r) {
        if (replaced.find(c) != std::string_view::npos) {
            c = '_';
        }
    }
    return r;
}

std::string custom_element_name(std::string_view key) {
    // The id form may still hold characters an XML name cannot (quotes, ':',
    // ';', brackets, a leading digit): those would make the document
    // unreadable, so they become '_' as well.
    std::string id = custom_id_name(key);
    std::string r;
    // Steps by whole characters, so a multi-byte one becomes a single '_': "café" gives "caf_".
    for (size_t i = 0; i < id.size(); i += char_bytes(id, i)) {
        char c = id[i];
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.';
        r.push_back(keep ? c : '_');
    }
    // An XML name cannot be empty or start with a digit or a dot: "1st" becomes "_1st" and an
    // empty key becomes "_".
    if (r.empty() || (r[0] >= '0' && r[0] <= '9') || r[0] == '.') {
        r.insert(r.begin(), '_');
    }
    return r;
}

// The copy comes from malloc, so its owner must release it with free. The result is null when
// there is no memory.
char *dup(std::string_view s) {
    auto *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p != nullptr) {
        std::memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
    }
    return p;
}

// ---- custom fields -------------------------------------------------------------

Pairs custom_fields(const Q_hash_dict_t *in, bool nocase) {
    const char *text = get(in, "rcpt_custom");
    if (text == nullptr || *text == '\0') {
        return {};
    }
    // key:value pairs separated by ',', '"' quoting with doubled quotes.
    DictPtr d(Q_hash_dict_deserialize(text, ',', ':', '"', '"', 0, nullptr, 0));
    if (!d || Q_hash_dict_count(d.get()) == 0) {
        return {};
    }
    if (nocase) {
        // The receipt's custom-field list: keys that differ only in case are
        // one field (flags 25 = no case, insertion order).
        DictPtr folded(Q_hash_dict_create(Q_hash_dict_count(d.get()), 75, 25));
        if (!folded) {
            return {};
        }
        // release gives up d's ownership to the merge, and d then takes over the folded
        // dictionary. With "Ref No:42" and "ref no:dup" one field remains, holding "dup".
        Q_hash_dict_merge(folded.get(), d.release());
        d = std::move(folded);
    }
    Pairs out;
    out.reserve(Q_hash_dict_count(d.get()));
    for (size_t i = 0; i < Q_hash_dict_count(d.get()); ++i) {
        out.emplace_back(Q_hash_dict_key_at(d.get(), i), Q_hash_dict_value_at(d.get(), i));
    }
    return out;
}

std::string custom_field(const Q_hash_dict_t *in, const char *key) {
    // Parses the whole custom text again on each call and compares keys with their case. An absent
    // field and an empty one both give an empty string.
    for (const auto &[k, v] : custom_fields(in, false)) {
        if (k == key) {
            return v;
        }
    }
    return {};
}

std::string block_key(bool customer, const char *name) {
    // Keeps the two copies apart in one output dictionary: "signature" becomes "cust_signature" or
    // "merch_signature".
    return std::string(customer ? "cust_" : "merch_") + name;
}

Q_hash_dict_t *new_output() {
    return Q_hash_dict_create(16, 75, 8);
}

} // namespace rcpt
