// PROXY protocol header parser.  Strict: anything that is not exactly a
// header is an error, so a client cannot talk past a misconfigured balancer.
#include <corlane/proxy.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Recognises a version 1 text or version 2 binary header at the start of a connection's bytes and
// fills in the original ends. Q_proxy_parse picks the version from the first bytes and hands the
// same buffer to parse_v1 or parse_v2. A positive result is the header's length, which the caller
// skips; 0 asks for a longer buffer starting at the same first byte; -1 is an error with its text
// in err. Nothing is kept between calls, and info is meaningful only with a positive result.
const uint8_t kV2Sig[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

long fail(char *err, size_t errlen, const char *msg) {
    if (err != nullptr && errlen > 0) {
        std::snprintf(err, errlen, "%s", msg);
    }
    return -1;
}

bool parse_port(const std::string &s, uint16_t *out) {
    // Five digits at most keep v below 100000, so it cannot overflow before the range check. "0"
    // passes, "080" is refused for its leading zero.
    if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) {
        return false;
    }
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) {
        return false;
    }
    *out = static_cast<uint16_t>(v);
    return true;
}

bool parse_addr(int family, const std::string &s, char *out, size_t outlen) {
    unsigned char buf[16];
    // Going through the binary form rejects bad text and stores one spelling of an address:
    // "2001:DB8:0::1" comes out as "2001:db8::1".
    if (inet_pton(family == 4 ? AF_INET : AF_INET6, s.c_str(), buf) != 1) {
        return false;
    }
    return inet_ntop(family == 4 ? AF_INET : AF_INET6, buf, out, static_cast<socklen_t>(outlen)) != nullptr;
}

long parse_v1(const uint8_t *data, size_t len, Q_proxy_info_t *info, char *err, size_t errlen) {
    size_t limit = len < Q_PROXY_V1_MAX ? len : Q_PROXY_V1_MAX;
    size_t eol = 0;
    for (size_t i = 0; i + 1 < limit; ++i) {
        if (data[i] == '\r' && data[i + 1] == '\n') {
            eol = i;
            break;
        }
    }
    // Zero can only mean that no line end was found, because the caller has already matched "PROXY
    // " at the start. Below the limit more bytes may bring it; at the limit they cannot.
    if (eol == 0) {
        return len >= Q_PROXY_V1_MAX ? fail(err, errlen, "PROXY v1 header too long") : 0;
    }
    // The header is printable ASCII text; a NUL or control byte inside would
    // be cut off by the C-string address parsers and let a forged or
    // truncated field pass as valid.
    for (size_t i = 0; i < eol; ++i) {
        if (data[i] < 0x20 || data[i] > 0x7e) {
            return fail(err, errlen, "PROXY v1 header has a byte outside printable ASCII");
        }
    }
    std::string line(reinterpret_cast<const char *>(data), eol);
    std::vector<std::string> f;
    size_t start = 0;
    while (true) {
        size_t sp = line.find(' ', start);
        // Two spaces in a row yield an empty field, so the exact count of six below also refuses
        // extra or doubled separators.
        f.push_back(line.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
        if (sp == std::string::npos) {
            break;
        }
        start = sp + 1;
    }
    info->version = 1;
    // Further fields after UNKNOWN are ignored, and the addresses stay zeroed.
    if (f.size() >= 2 && f[0] == "PROXY" && f[1] == "UNKNOWN") {
        info->relayed = false;
        return static_cast<long>(eol + 2);
    }
    if (f.size() != 6 || f[0] != "PROXY" || (f[1] != "TCP4" && f[1] != "TCP6")) {
        return fail(err, errlen, "PROXY v1 header malformed");
    }
    info->family = f[1] == "TCP4" ? 4 : 6;
    if (!parse_addr(info->family, f[2], info->src_addr, sizeof info->src_addr) ||
        !parse_addr(info->family, f[3], info->dst_addr, sizeof info->dst_addr)) {
        return fail(err, errlen, "PROXY v1 header has an invalid address");
    }
    if (!parse_port(f[4], &info->src_port) || !parse_port(f[5], &info->dst_port)) {
        return fail(err, errlen, "PROXY v1 header has an invalid port");
    }
    info->relayed = true;
    return static_cast<long>(eol + 2);
}

long parse_v2(const uint8_t *data, size_t len, Q_proxy_info_t *info, char *err, size_t errlen) {
    // The fixed part is 16 bytes: 12 of signature, then version and command, family, and a
    // two-byte length.
    if (len < 16) {
        return 0;
    }
    if ((data[12] & 0xF0) != 0x20) {
        return fail(err, errlen, "PROXY v2 header has an unknown version");
    }
    int cmd = data[12] & 0x0F;
    if (cmd > 1) {
        return fail(err, errlen, "PROXY v2 header has an unknown command");
    }
    // The length is big-endian: bytes 0x01 0x04 give 260. It is checked before waiting for the
    // body, so an oversized claim fails at once.
    size_t body = (static_cast<size_t>(data[14]) << 8) | data[15];
    if (body > 4096) {
        return fail(err, errlen, "PROXY v2 header too long");
    }
    if (len < 16 + body) {
        return 0;
    }
    info->version = 2;
    long total = static_cast<long>(16 + body);
    // Command 0 carries no relayed client, yet its body still counts in the total and must be
    // skipped.
    if (cmd == 0) {
        info->relayed = false;
        return total;
    }
    const uint8_t *p = data + 16;
    uint8_t fam = data[13];
    if (fam == 0x11 || fam == 0x12) {
        // Two 4-byte addresses and two 2-byte ports make 12. A longer body is accepted, and the
        // excess is skipped through total.
        if (body < 12) {
            return fail(err, errlen, "PROXY v2 header too short for IPv4");
        }
        info->family = 4;
        inet_ntop(AF_INET, p, info->src_addr, sizeof info->src_addr);
        inet_ntop(AF_INET, p + 4, info->dst_addr, sizeof info->dst_addr);
        info->src_port = static_cast<uint16_t>((p[8] << 8) | p[9]);
        info->dst_port = static_cast<uint16_t>((p[10] << 8) | p[11]);
    } else if (fam == 0x21 || fam == 0x22) {
        // Two 16-byte addresses and two ports make 36, with the ports starting at offset 32.
        if (body < 36) {
            return fail(err, errlen, "PROXY v2 header too short for IPv6");
        }
        info->family = 6;
        inet_ntop(AF_INET6, p, info->src_addr, sizeof info->src_addr);
        inet_ntop(AF_INET6, p + 16, info->dst_addr, sizeof info->dst_addr);
        info->src_port = static_cast<uint16_t>((p[32] << 8) | p[33]);
        info->dst_port = static_cast<uint16_t>((p[34] << 8) | p[35]);
    } else if (fam == 0x00) {
        info->relayed = false;
        return total;
    } else {
        return fail(err, errlen, "PROXY v2 header has an unsupported address family");
    }
    info->relayed = true;
    return total;
}

} // namespace

extern "C" Q_API long Q_proxy_parse(const uint8_t *data, size_t len, Q_proxy_info_t *info, char *err,
                                    size_t errlen) {
    if (info == nullptr || (data == nullptr && len > 0)) {
        return fail(err, errlen, "invalid arguments");
    }
    std::memset(info, 0, sizeof *info);
    if (len == 0) {
        return 0;
    }
    // Decide the version from the bytes seen so far; a prefix of either
    // signature needs more bytes.
    size_t n = len < sizeof kV2Sig ? len : sizeof kV2Sig;
    // Comparing only the bytes present lets a short prefix match. The signatures differ in their
    // first byte, so one byte already settles the version; "PROX" then returns 0.
    if (std::memcmp(data, kV2Sig, n) == 0) {
        return n < sizeof kV2Sig ? 0 : parse_v2(data, len, info, err, errlen);
    }
    static const char v1[] = "PROXY ";
    size_t m = len < 6 ? len : 6;
    if (std::memcmp(data, v1, m) == 0) {
        return m < 6 ? 0 : parse_v1(data, len, info, err, errlen);
    }
    return fail(err, errlen, "no PROXY protocol header");
}
