// The largest input and output report a USB HID report descriptor declares.
#ifndef CORLANE_HID_DESCRIPTOR_H
#define CORLANE_HID_DESCRIPTOR_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace corlane::io {

// Largest report the kernel's HID layer passes, with the report number.
constexpr size_t kMaxHidReport = 16385;

struct HidReportSizes {
    size_t in = 0; // bytes with the report number byte, 0 when none declared
    size_t out = 0;
};

// Walks the descriptor's items, adding up report size x report count of
// every Input and Output main item per report id.  Sizes count the report
// number byte as well, which hidapi writes in front of every report (0 for
// a device without numbered reports).  A descriptor that ends inside an
// item keeps what was counted before it; a size beyond what a HID report
// can carry (kMaxHidReport) is not believed and answers 0.
inline HidReportSizes hid_descriptor_report_sizes(const uint8_t *d, size_t len) {
    struct Globals {
        uint64_t size = 0;  // bits per field
        uint64_t count = 0; // fields
        uint32_t id = 0;
    };
    Globals g;
    std::vector<Globals> stack;
    std::map<uint32_t, uint64_t> in_bits, out_bits;
    // Saturates well above any believable report, so a hostile descriptor
    // cannot wrap the sum around to a small size.
    constexpr uint64_t kCap = uint64_t{1} << 40;
    auto add = [&](uint64_t &bits, const Globals &f) {
        uint64_t more = f.size * f.count; // both below 2^32: no overflow
        bits = more >= kCap - bits ? kCap : bits + more;
    };
    size_t i = 0;
    while (i < len) {
        uint8_t prefix = d[i];
        if (prefix == 0xFE) {
            // Long item: data size and tag follow; none of them counts here.
            if (i + 2 >= len) {
                break;
            }
            i += 3 + static_cast<size_t>(d[i + 1]);
            continue;
        }
        size_t n = prefix & 3;
        if (n == 3) {
            n = 4;
        }
        if (i + 1 + n > len) {
            break;
        }
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
            v |= static_cast<uint32_t>(d[i + 1 + k]) << (8 * k);
        }
        switch (prefix & 0xFC) {
        case 0x74: // Report Size
            g.size = v;
            break;
        case 0x94: // Report Count
            g.count = v;
            break;
        case 0x84: // Report ID
            g.id = v;
            break;
        case 0xA4: // Push
            stack.push_back(g);
            break;
        case 0xB4: // Pop
            if (!stack.empty()) {
                g = stack.back();
                stack.pop_back();
            }
            break;
        case 0x80: // Input
            add(in_bits[g.id], g);
            break;
        case 0x90: // Output
            add(out_bits[g.id], g);
            break;
        default:
            break;
        }
        i += 1 + n;
    }
    auto largest = [](const std::map<uint32_t, uint64_t> &bits) -> size_t {
        uint64_t most = 0;
        for (const auto &[id, b] : bits) {
            most = b > most ? b : most;
        }
        uint64_t bytes = (most + 7) / 8 + 1;
        return most == 0 || bytes > kMaxHidReport ? 0 : static_cast<size_t>(bytes);
    };
    return HidReportSizes{largest(in_bits), largest(out_bits)};
}

} // namespace corlane::io

#endif
