// Text form of string dictionaries: key<kv>value<pair>... with quoting and
// escaping, read back exactly by the deserialiser.
#include <corlane/dict.h>
#include <openssl/crypto.h>

#include "util.h"

#include <cstdio>
#include <string>
#include <string_view>

using corlane::guarded;

namespace {

// Shared by writer and reader, which must agree on what gets trimmed. Line breaks are not blanks
// and so are kept without quoting.
bool blank(char c) {
    return c == ' ' || c == '\t';
}

struct Syntax {
    char pair, kv, quote, escape;

    // pair and kv are required and must differ. quote and escape may each be 0, meaning not in
    // use, and may be the same character, in which case a quote is written doubled.
    bool valid() const {
        if (pair == 0 || kv == 0 || pair == kv) {
            return false;
        }
        for (char c : {quote, escape}) {
            if (c != 0 && (c == pair || c == kv)) {
                return false;
            }
        }
        return true;
    }

    bool special(char c) const {
        return c == pair || c == kv || (quote != 0 && c == quote) || (escape != 0 && c == escape);
    }
};

// Appends one key or value; false when it cannot be written so that it
// reads back the same.
bool write_token(const Syntax &sx, std::string_view s, std::string &out) {
    // The text is handed over as a C string, so a NUL inside a value would cut it short.
    if (s.find('\0') != std::string_view::npos) {
        return false;
    }
    bool needs = s.empty() || blank(s.front()) || blank(s.back());
    for (char c : s) {
        needs = needs || sx.special(c);
    }
    if (!needs) {
        out.append(s);
        return true;
    }
    // Inside quotes, separators and blanks stand for themselves, and only quote and escape
    // characters get a prefix. With a double quote and a backslash, a"b is written as "a\"b"; with
    // the double quote in both roles, as "a""b".
    if (sx.quote != 0) {
        out += sx.quote;
        for (char c : s) {
            if (c == sx.quote || (sx.escape != 0 && c == sx.escape)) {
                if (sx.escape == 0) {
                    // out already holds part of the token here, so a caller has to discard it on
                    // false.
                    return false;
                }
                out += sx.escape;
            }
            out += c;
        }
        out += sx.quote;
        return true;
    }
    if (s.empty()) {
        return true; // nothing between the separators reads back as ""
    }
    if (sx.escape == 0) {
        return false;
    }
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Only the outermost blanks need protecting from the trim.
        if (sx.special(c) || (blank(c) && (i == 0 || i + 1 == s.size()))) {
            out += sx.escape;
        }
        out += c;
    }
    return true;
}

void set_err(char *err, size_t errlen, const char *msg, size_t at) {
    if (err != nullptr && errlen != 0) {
        std::snprintf(err, errlen, "%s at offset %zu", msg, at);
    }
}

// One key or value as it is read: blanks before the first character and
// after the last protected (quoted or escaped) one are not part of it.
struct Token {
    std::string text;
    size_t keep = 0;   // length that trailing-blank trimming must not cut into
    bool seen = false; // anything but blanks was met (an empty quote counts)

    // Unprotected blanks are dropped until something else is met; later ones are kept for now,
    // since only finish can tell whether they trail. For "a " in quotes followed by two spaces,
    // keep is 2, so the quoted space survives and the other two go.
    void add(char c, bool protect) {
        if (!protect && !seen && blank(c)) {
            return;
        }
        text += c;
        seen = true;
        if (protect) {
            keep = text.size();
        }
    }
    // Called at an opening quote, so that "" counts as a token and blanks between earlier text and
    // the quote are not trimmed.
    void protect_here() {
        seen = true;
        keep = text.size();
    }
    std::string finish() {
        size_t end = text.size();
        while (end > keep && blank(text[end - 1])) {
            --end;
        }
        std::string out = text.substr(0, end);
        *this = Token{};
        return out;
    }
};

} // namespace

extern "C" {

Q_API char *Q_hash_dict_serialize(const Q_hash_dict_t *d, char pair, char kv, char quote, char escape) {
    Syntax sx{pair, kv, quote, escape};
    if (d == nullptr || !sx.valid()) {
        return nullptr;
    }
    return guarded<char *>(nullptr, [&]() -> char * {
        std::string out;
        size_t n = Q_hash_dict_count(d);
        for (size_t i = 0; i < n; ++i) {
            const char *key = Q_hash_dict_key_at(d, i);
            const char *value = Q_hash_dict_value_at(d, i);
            // The value pointer carries no length. Without this look-up, a value with a NUL inside
            // would be written cut short instead of being refused by write_token.
            size_t vlen = Q_hash_dict_get_len(d, key);
            if (i != 0) {
                out += pair;
            }
            if (!write_token(sx, key, out)) {
                return nullptr;
            }
            out += kv;
            if (!write_token(sx, std::string_view(value, vlen), out)) {
                return nullptr;
            }
        }
        char *copy = corlane::dup_str(out);
        if ((Q_hash_dict_flags(d) & Q_DICT_SECRET) != 0 && !out.empty()) {
            OPENSSL_cleanse(out.data(), out.size()); // the text holds the secret values
        }
        return copy;
    });
}

Q_API Q_hash_dict_t *Q_hash_dict_deserialize(const char *text, char pair, char kv, char quote, char escape,
                                             unsigned flags, char *err, size_t errlen) {
    Syntax sx{pair, kv, quote, escape};
    if (err != nullptr && errlen != 0) {
        // Emptied first, because the failure path below takes an empty err to mean that the parser
        // left no message of its own.
        err[0] = '\0';
    }
    if (text == nullptr || !sx.valid()) {
        set_err(err, errlen, "invalid arguments", 0);
        return nullptr;
    }
    Q_hash_dict_t *d = Q_hash_dict_create(16, 75, flags);
    if (d == nullptr) {
        set_err(err, errlen, "out of memory", 0);
        return nullptr;
    }
    bool ok = guarded(false, [&] {
        std::string_view s(text);
        Token tok;
        std::string key;
        bool in_value = false;
        bool in_quote = false;
        size_t quote_at = 0;
        // Stores what has been read since the last pair separator. With ; and = as separators,
        // "a=1;;b" gives a="1", skips the empty middle and gives b="". A repeated key overwrites
        // the earlier value.
        auto end_pair = [&] {
            if (in_value) {
                std::string value = tok.finish();
                Q_hash_dict_insert_len(d, key.c_str(), value.data(), value.size());
            } else if (tok.seen) {
                std::string k = tok.finish();
                Q_hash_dict_insert(d, k.c_str(), "");
            } else {
                tok.finish(); // an empty pair
            }
            in_value = false;
        };
        for (size_t i = 0; i < s.size(); ++i) {
            char c = s[i];
            if (in_quote) {
                // When one character serves as quote and escape, this test must come before the
                // general escape branch, which would take the closing quote as an escape and
                // swallow the character after it. A doubled quote adds one and skips the second.
                if (c == sx.quote && sx.quote == sx.escape) {
                    if (i + 1 < s.size() && s[i + 1] == sx.quote) {
                        tok.add(c, true);
                        ++i;
                    } else {
                        in_quote = false;
                    }
                } else if (sx.escape != 0 && c == sx.escape) {
                    if (i + 1 == s.size()) {
                        set_err(err, errlen, "escape character at the end", i);
                        return false;
                    }
                    // The escaped character is taken as it is, whatever it is, and the index moves
                    // past it so that it is not examined again.
                    tok.add(s[++i], true);
                } else if (c == sx.quote) {
                    in_quote = false;
                } else {
                    tok.add(c, true);
                }
                continue;
            }
            // Tested before escape, so a shared character opens a quote here. A quote may also
            // start in the middle of a token: ab"c d"e reads as abc de.
            if (sx.quote != 0 && c == sx.quote) {
                in_quote = true;
                quote_at = i;
                tok.protect_here();
            } else if (sx.escape != 0 && c == sx.escape) {
                if (i + 1 == s.size()) {
                    set_err(err, errlen, "escape character at the end", i);
                    return false;
                }
                tok.add(s[++i], true);
            } else if (c == sx.pair) {
                end_pair();
            } else if (c == sx.kv && !in_value) {
                // Only the first kv character of a pair splits it; in "a=b=c" the key is a and the
                // value is b=c.
                key = tok.finish();
                in_value = true;
            } else {
                tok.add(c, false);
            }
        }
        if (in_quote) {
            // Reports where the open quote began, as the end of the text would say little about
            // the cause.
            set_err(err, errlen, "quote never closed", quote_at);
            return false;
        }
        // The last pair has no separator after it. When the text does end with one, this call
        // finds an empty pair and adds nothing.
        end_pair();
        return true;
    });
    if (!ok) {
        if (err != nullptr && errlen != 0 && err[0] == '\0') {
            set_err(err, errlen, "out of memory", 0);
        }
        // Pairs read before the failure are dropped too, so a caller gets the whole dictionary or
        // null.
        Q_hash_dict_destroy(d);
        return nullptr;
    }
    return d;
}

} // extern "C"
