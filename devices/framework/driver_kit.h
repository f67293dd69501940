// The small tools every driver uses: building a flow's state machine, the
// hex text of bytes, and the fields of a text between separators.  One copy
// here, so a fix to one of them reaches every driver.
#ifndef KESTRIX_DRIVER_KIT_H
#define KESTRIX_DRIVER_KIT_H

#include <corlane/sm.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qd {

// The fields of s between each sep (one field for a text without sep).
inline std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) {
            return out;
        }
        start = p + 1;
    }
}

namespace kit {

// A new machine without states.
inline Q_state_machine_t *machine(const char *name, uint32_t flags = 0) {
    return Q_state_machine_create(0, name, flags);
}

// A new machine whose states are named in traces by names (the name function
// of its Q_SM_STATES list: machine("Reset", Reset::name, flags)).
inline Q_state_machine_t *machine(const char *name, Q_state_machine_namer names, uint32_t flags = 0) {
    Q_state_machine_t *m = Q_state_machine_create(0, name, flags);
    if (m != nullptr) {
        Q_state_machine_set_state_names(m, names);
    }
    return m;
}

// A state, and a sub-machine state (sub is copied into m, then destroyed
// here, so a builder can pass a fresh machine inline); false when the step
// could not be added.  The state's stage code in the trace is 0.
inline bool add(Q_state_machine_t *m, uint64_t id, const char *descr, Q_state_machine_cb cb,
                const Q_state_machine_t *cleanup = nullptr) {
    return Q_state_machine_insert_state(m, id, descr, cb, cleanup);
}

inline bool add_sub(Q_state_machine_t *m, uint64_t id, const char *descr, Q_state_machine_t *sub,
                    Q_state_machine_pre_cb pre = nullptr, Q_state_machine_post_cb post = nullptr,
                    const Q_state_machine_t *cleanup = nullptr) {
    bool ok = Q_state_machine_insert_sub_state_machine(m, id, descr, sub, pre, post, cleanup);
    Q_state_machine_destroy(sub);
    return ok;
}

// The same for a clean-up machine.
inline bool add_cleanup_sub(Q_state_machine_t *cm, uint64_t id, const char *descr, Q_state_machine_t *sub,
                            Q_state_machine_pre_cb pre = nullptr, Q_state_machine_post_cb post = nullptr) {
    bool ok = Q_state_machine_cleanup_insert_sub_state_machine(cm, id, descr, sub, pre, post);
    Q_state_machine_destroy(sub);
    return ok;
}

// As add and add_sub, for the drivers whose trace shows each state's id as
// its stage code.
inline bool add_coded(Q_state_machine_t *m, uint64_t id, const char *descr, Q_state_machine_cb cb,
                      const Q_state_machine_t *cleanup = nullptr) {
    return Q_state_machine_insert_state(m, id, id, descr, cb, cleanup, nullptr);
}

inline bool add_sub_coded(Q_state_machine_t *m, uint64_t id, const char *descr, Q_state_machine_t *sub,
                          Q_state_machine_pre_cb pre = nullptr, Q_state_machine_post_cb post = nullptr,
                          const Q_state_machine_t *cleanup = nullptr) {
    bool ok = Q_state_machine_insert_sub_state_machine(m, id, id, descr, sub, pre, post, cleanup, nullptr);
    Q_state_machine_destroy(sub);
    return ok;
}

// Bytes as upper-case hex.
inline std::string hex(const void *data, size_t len) {
    static const char digits[] = "0123456789ABCDEF";
    const auto *p = static_cast<const unsigned char *>(data);
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

inline std::string hex(const std::string &bytes) {
    return hex(bytes.data(), bytes.size());
}

// Hex text (either case) back to bytes; false, with out empty, for a null
// text, an odd length or a character that is not a hex digit.
inline bool unhex(const char *text, std::string &out) {
    out.clear();
    if (text == nullptr) {
        return false;
    }
    size_t n = std::strlen(text);
    if (n % 2 != 0) {
        return false;
    }
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    for (size_t i = 0; i < n; i += 2) {
        int hi = nib(text[i]);
        int lo = nib(text[i + 1]);
        if (hi < 0 || lo < 0) {
            out.clear();
            return false;
        }
        out += static_cast<char>(hi << 4 | lo);
    }
    return true;
}

} // namespace kit
} // namespace qd

#endif
