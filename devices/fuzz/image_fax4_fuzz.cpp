// Feeds arbitrary group 4 streams to the decoder.  The first three bytes
// choose the width (1..2048) and height (1..64).  A stream that decodes is
// encoded again, and that must decode to the same bits.
#include <kestrix/kestrix.h>

#include <corlane/common.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) {
        return 0;
    }
    uint32_t w = (uint32_t{data[0]} << 8 | data[1]) % 2048 + 1;
    uint32_t h = data[2] % 64 + 1;
    uint8_t *bits = Q_fax4_uncompress(data + 3, size - 3, w, h);
    if (bits == nullptr) {
        return 0;
    }
    size_t n = (size_t{w} * h + 7) / 8;
    size_t glen = 0;
    uint8_t *g4 = Q_fax4_compress(bits, w, w, h, &glen);
    if (g4 == nullptr) {
        abort();
    }
    uint8_t *again = Q_fax4_uncompress(g4, glen, w, h);
    if (again == nullptr || std::memcmp(bits, again, n) != 0) {
        abort();
    }
    Q_free(again);
    Q_free(g4);
    Q_free(bits);
    return 0;
}
