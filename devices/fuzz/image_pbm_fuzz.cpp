// Feeds arbitrary bytes to the PBM reader (and the format detector); an
// image that reads is written as PBM and must read back the same.
#include <kestrix/kestrix.h>

#include <corlane/common.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)Q_bilevel_autodetect_mem(data, size);
    char err[256] = "";
    uint32_t w = 0;
    uint32_t h = 0;
    size_t n = 0;
    uint8_t *bits =
        Q_bilevel_from_file(data, size, Q_BILEVEL_FORMAT_PBM, &w, &h, &n, nullptr, nullptr, err, sizeof err);
    if (bits == nullptr) {
        if (err[0] == '\0') {
            abort();
        }
        return 0;
    }
    size_t flen = 0;
    uint8_t *f = Q_bilevel_to_file(Q_BILEVEL_FORMAT_PBM, bits, n, w, h, nullptr, 0, &flen);
    if (f == nullptr) {
        abort();
    }
    uint32_t w2 = 0;
    uint32_t h2 = 0;
    size_t n2 = 0;
    uint8_t *bits2 = Q_bilevel_from_file(f, flen, 0, &w2, &h2, &n2, nullptr, nullptr, err, sizeof err);
    if (bits2 == nullptr || w2 != w || h2 != h || n2 != n || std::memcmp(bits, bits2, n) != 0) {
        abort();
    }
    Q_free(bits2);
    Q_free(f);
    Q_free(bits);
    return 0;
}
