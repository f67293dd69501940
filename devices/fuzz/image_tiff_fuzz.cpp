// Feeds arbitrary bytes to the TIFF reader and the bilevel TIFF decoder.
// Whatever reads must write again and read back with as many images.
#include <kestrix/kestrix.h>

#include <corlane/buf.h>
#include <corlane/common.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char err[256] = "";
    Q_tiff_t *t = Q_tiff_create();
    if (Q_tiff_read(t, data, size, err, sizeof err)) {
        for (size_t i = 0; i < Q_tiff_num_images(t); ++i) {
            size_t n = 0;
            (void)Q_tiff_get_image(t, i, &n);
            (void)Q_tiff_tag_get_str(Q_tiff_find_tag(t, i, 270));
        }
        Q_buf_t *b = Q_buf_create(0);
        if (Q_tiff_write_buf(t, b, err, sizeof err)) {
            Q_tiff_t *again = Q_tiff_create();
            if (!Q_tiff_read(again, Q_buf_data(b), Q_buf_len(b), err, sizeof err) ||
                Q_tiff_num_images(again) != Q_tiff_num_images(t)) {
                abort();
            }
            Q_tiff_destroy(again);
        }
        Q_buf_destroy(b);
    } else if (err[0] == '\0') {
        abort(); // every failure names itself
    }
    Q_tiff_destroy(t);

    uint32_t w = 0;
    uint32_t h = 0;
    size_t n = 0;
    uint8_t *bits =
        Q_bilevel_from_file(data, size, Q_BILEVEL_FORMAT_TIFF, &w, &h, &n, nullptr, nullptr, err, sizeof err);
    if (bits != nullptr && n != (uint64_t{w} * h + 7) / 8) {
        abort();
    }
    Q_free(bits);
    return 0;
}
