// The MAC of the simulated terminals: what termsim's RBA and UPP terminals
// answer to a MAC generate or verify message, and what the simulated payment
// server puts in an answer for the terminal to verify.  Not a real MAC, but
// one that changes with every byte of the key field and the data, which is
// all either side can see.
//
// The MAC covers the rest of the terminal's MAC message after its status
// digit: the key field ('1' and the MAC key, or '2' and zeros when the host
// holds no key) followed by the MAC data as the message carries it (Base64
// of the host's data).
#ifndef SIM_COMMON_TERMINAL_MAC_H
#define SIM_COMMON_TERMINAL_MAC_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace simmac {

inline uint32_t digest(const std::string &s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h = (h ^ c) * 1099511628211ull;
    }
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// Eight upper-case hexadecimal digits.
inline std::string terminal_mac(const std::string &key_field_and_data) {
    char mac[16];
    std::snprintf(mac, sizeof mac, "%08X", digest(key_field_and_data));
    return mac;
}

} // namespace simmac

#endif
