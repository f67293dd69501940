// Feeds arbitrary bytes to the PNG reader.  A file that reads gives an image
// of exactly its stated size, and writing it again gives a file that reads
// back to the same samples.
#include <kestrix/kestrix.h>

#include <corlane/buf.h>
#include <corlane/common.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Takes the input through a full round trip, then hands the same bytes to the bilevel decoder as a
// separate run. A broken promise ends in abort, which the fuzzer reports as a crash. A file that
// reads but yields no image skips the round trip.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char err[256] = "";
    Q_png_t *png = Q_png_create();
    if (Q_png_read(png, data, size, err, sizeof err)) {
        int ct = 0;
        int depth = 0;
        uint32_t w = 0;
        uint32_t h = 0;
        size_t n = 0;
        uint8_t *img = Q_png_get_image(png, &ct, &depth, &w, &h, &n, err, sizeof err);
        if (img != nullptr) {
            // Rows are packed with no padding between them: 3 x 3 pixels of one 1-bit sample make
            // 9 bits, so 2 bytes, not 3. Starting from uint64_t keeps the product from wrapping at
            // 32 bits.
            uint64_t bits = uint64_t{w} * Q_png_num_samples(ct) * static_cast<unsigned>(depth) * h;
            if (n != (bits + 7) / 8) {
                abort();
            }
            Q_png_t *copy = Q_png_create();
            if (!Q_png_set_image(copy, ct, depth, w, h, img, n)) {
                abort();
            }
            Q_buf_t *b = Q_buf_create(0);
            if (!Q_png_write_buf(copy, b, 1)) {
                abort();
            }
            Q_png_t *back = Q_png_create();
            size_t n2 = 0;
            uint8_t *img2 = nullptr;
            // The order matters: memcmp runs only once img2 is non-null and as long as img.
            if (!Q_png_read(back, Q_buf_data(b), Q_buf_len(b), err, sizeof err) ||
                (img2 = Q_png_get_image(back, nullptr, nullptr, nullptr, nullptr, &n2, err, sizeof err)) ==
                    nullptr ||
                n2 != n || std::memcmp(img, img2, n) != 0) {
                abort();
            }
            Q_free(img2);
            Q_png_destroy(back);
            Q_buf_destroy(b);
            Q_png_destroy(copy);
            Q_free(img);
        }
    } else if (err[0] == '\0') {
        abort();
    }
    Q_png_destroy(png);
    uint32_t w = 0;
    uint32_t h = 0;
    size_t n = 0;
    // The outcome goes unchecked here; err may still hold text from the first read.
    Q_free(
        Q_bilevel_from_file(data, size, Q_BILEVEL_FORMAT_PNG, &w, &h, &n, nullptr, nullptr, err, sizeof err));
    return 0;
}
