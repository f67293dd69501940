/*
 * Turns allow-list text into address-and-mask entries and tests peer addresses against them; it
 * also brings an address to the one text form used as a key. Entries and peers both go through
 * to_bytes, so they are compared as raw bytes and not as text. Loading splits the value at commas
 * and appends to the list's vector, and a lookup scans that vector until an entry fits. The list
 * carries no lock, so loading has to finish before other threads look addresses up.
 */
#include "core/denylist_allow.h"

#include "core/denylist_internal.h"
#include "core/logging.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// in_entry compares just the first len bytes of addr and mask, so an IPv4 entry uses the front 4
// of each array.
struct AllowEntry {
    std::array<uint8_t, 16> addr{};
    std::array<uint8_t, 16> mask{};
    size_t len = 0; /* 4 or 16 */
};

struct Bytes {
    std::array<uint8_t, 16> b{};
    size_t len = 0;
};

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

/* 4 bytes for IPv4 text, 16 for IPv6 text; len 0 when it is neither. */
Bytes to_bytes(std::string_view text) {
    Bytes out;
    /* Longer text is no address of either kind. */
    char s[64];
    // The size limit keeps one byte of s for the terminator, so 63 characters still fit. A NUL
    // inside the text is refused because inet_pton would stop there and judge the front part
    // alone.
    if (text.size() >= sizeof s || text.find('\0') != std::string_view::npos)
        return out;
    std::memcpy(s, text.data(), text.size());
    s[text.size()] = '\0';
    if (inet_pton(AF_INET, s, out.b.data()) == 1) {
        out.len = 4;
    } else if (inet_pton(AF_INET6, s, out.b.data()) == 1) {
        out.len = 16;
    }
    return out;
}

bool v4_mapped(const Bytes &a) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return a.len == 16 && std::memcmp(a.b.data(), prefix, sizeof prefix) == 0;
}

/* The IPv4 address inside an IPv4-mapped IPv6 one; len 0 for any other. */
Bytes unmapped(const Bytes &a) {
    Bytes v4;
    if (v4_mapped(a)) {
        v4.len = 4;
        std::memcpy(v4.b.data(), a.b.data() + 12, 4);
    }
    return v4;
}

bool in_entry(const AllowEntry &e, const Bytes &a) {
    if (e.len != a.len)
        return false;
    for (size_t i = 0; i < e.len; i++) {
        if (((a.b[i] ^ e.addr[i]) & e.mask[i]) != 0)
            return false;
    }
    return true;
}

bool all_digits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

/* The piece as shown in messages. */
std::string shown(std::string_view piece) {
    return std::string(piece.substr(0, 255));
}

} // namespace

struct o_whitelist {
    std::vector<AllowEntry> entries;
};

o_whitelist_t *o_whitelist_create(void) {
    try {
        return new o_whitelist();
    } catch (...) {
        return nullptr;
    }
}

void o_whitelist_destroy(o_whitelist_t *list) {
    delete list;
}

size_t o_whitelist_count(const o_whitelist_t *list) {
    return list ? list->entries.size() : 0;
}

bool o_load_whitelist(o_whitelist_t *list, const char *setting_name) {
    if (!list || !setting_name)
        return false;
    auto value = ordanel::bl::setting(setting_name);
    // The local value owns the text for the whole call, so the views the parser takes into it stay
    // valid.
    return o_load_whitelist_value(list, setting_name, value ? value->c_str() : nullptr);
}

// Appends to what the list already holds. A bad piece turns the result false but does not stop the
// pieces after it, and entries added before an exception stay in the list.
bool o_load_whitelist_value(o_whitelist_t *list, const char *setting_name, const char *value) {
    using ordanel::bl::log;
    if (!list)
        return false;
    const char *name = setting_name ? setting_name : "";
    std::string_view rest = value ? value : O_WHITELIST_DEFAULT;
    // Without this check a blank value would reach the loop as one empty piece and cause a
    // warning.
    if (trim_blanks(rest).empty())
        return true;
    bool clean = true;
    try {
        while (true) {
            size_t comma = rest.find(',');
            std::string_view piece = trim_blanks(rest.substr(0, comma));
            if (piece.empty()) {
                log(O_LOG_WARN, O_LOGID_NONE, nullptr, "Failed to read whitelist (%s) entry", name);
                clean = false;
            } else {
                std::string msg = shown(piece);
                size_t slash = piece.find('/');
                Bytes addr = to_bytes(trim_blanks(piece.substr(0, slash)));
                if (addr.len == 0) {
                    log(O_LOG_WARN, O_LOGID_NONE, nullptr,
                        "Failed to read whitelist (%s) entry '%s': Failed to bin convert", name, msg.c_str());
                    clean = false;
                } else {
                    AllowEntry e;
                    e.len = addr.len;
                    e.addr = addr.b;
                    // Starts as an exact match, before the mask text is read, so each mask fault
                    // below falls back to it.
                    std::memset(e.mask.data(), 0xff, e.len);
                    const char *fault = nullptr;
                    if (slash != std::string_view::npos) {
                        std::string_view m = trim_blanks(piece.substr(slash + 1));
                        if (all_digits(m)) {
                            unsigned long long bits = 0;
                            // Nineteen digits always fit in 64 bits; a longer number may wrap in
                            // the loop below, but its value is then not used.
                            bool readable = m.size() <= 19;
                            for (char c : m)
                                bits = bits * 10 + static_cast<unsigned>(c - '0');
                            if (!readable) {
                                fault = "Failed to read numeric mask";
                            } else if (bits > e.len * 8) {
                                fault = "Numeric mask is invalid";
                            } else {
                                // Sets the leading bits from the high end of each byte: /12 gives
                                // ff f0 and zeros. /0 leaves the mask all zero, so the entry fits
                                // every address of its own length.
                                e.mask.fill(0);
                                for (size_t i = 0; i < bits; i++)
                                    e.mask[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
                            }
                        } else {
                            Bytes mask = to_bytes(m);
                            // A mask of the other address family has a different length, and
                            // unreadable or empty text has length 0, so one comparison catches
                            // them all.
                            if (mask.len != e.len)
                                fault = "Failed to read mask";
                            else
                                e.mask = mask.b;
                        }
                    }
                    list->entries.push_back(e);
                    if (fault) {
                        log(O_LOG_WARN, O_LOGID_NONE, nullptr, "Failed to read whitelist (%s) entry '%s': %s",
                            name, msg.c_str(), fault);
                        clean = false;
                    } else {
                        log(O_LOG_INFO, O_LOGID_NONE, nullptr, "Loaded allow list (%s) entry '%s'", name,
                            msg.c_str());
                    }
                }
            }
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    } catch (...) {
        return false;
    }
    return clean;
}

bool o_is_ipaddr_whitelisted(const o_whitelist_t *list, const char *addr) {
    if (!list || !addr)
        return false;
    std::string_view text = trim_blanks(addr);
    if (size_t zone = text.find('%'); zone != std::string_view::npos)
        text = text.substr(0, zone);
    Bytes a = to_bytes(text);
    if (a.len == 0)
        return false;
    Bytes v4 = unmapped(a);
    for (const AllowEntry &e : list->entries) {
        if (in_entry(e, a) || (v4.len && in_entry(e, v4)))
            return true;
    }
    return false;
}

std::string ordanel::bl::addr_key(const char *addr) {
    if (!addr)
        return {};
    std::string_view text = addr;
    std::string_view zone;
    if (size_t at = text.find('%'); at != std::string_view::npos) {
        zone = text.substr(at);
        text = text.substr(0, at);
    }
    Bytes a = to_bytes(text);
    if (a.len == 0)
        return addr;
    if (Bytes v4 = unmapped(a); v4.len != 0)
        a = v4;
    char out[INET6_ADDRSTRLEN];
    if (!inet_ntop(a.len == 4 ? AF_INET : AF_INET6, a.b.data(), out, sizeof out))
        return addr;
    return std::string(out) + std::string(zone);
}
