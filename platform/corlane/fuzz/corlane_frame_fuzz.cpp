// Feeds arbitrary bytes, in arbitrary chunks, to the STX/ETX frame reader the
// way a link layer does, and checks that every frame it hands out is sound.
#include <corlane/buf.h>
#include <corlane/codec.h>
#include <corlane/parser.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the LRC flags and the chunk size.
    unsigned flags = data[0] & 0x3u;
    size_t chunk = 1 + ((data[0] >> 2) & 0x3Fu);
    ++data;
    --size;

    Q_parser_t *p = Q_parser_create();
    const uint8_t starts[] = {0x02};
    for (size_t off = 0; off < size; off += chunk) {
        size_t n = size - off < chunk ? size - off : chunk;
        Q_parser_append(p, data + off, n);
        for (;;) {
            Q_parser_skip_until_any(p, starts, sizeof starts);
            size_t before = Q_parser_len(p);
            Q_parser_t *msg = nullptr;
            int code = Q_parser_read_frame_lrc(p, &msg, flags);
            if (code == Q_PARSER_FRAME_OK) {
                // A frame read back must frame again to the very bytes consumed.
                size_t len = Q_parser_len(msg);
                if (std::memchr(Q_parser_data(msg), 0x03, len) != nullptr) {
                    std::abort();
                }
                Q_buf_t *again = Q_buf_create(0);
                Q_buf_add_frame_lrc(again, Q_parser_data(msg), len, flags);
                if (Q_buf_len(again) != before - Q_parser_len(p)) {
                    std::abort();
                }
                Q_buf_destroy(again);
                Q_parser_destroy(msg);
                continue;
            }
            if (msg != nullptr) {
                std::abort();
            }
            if (code == Q_PARSER_FRAME_BAD_LRC) {
                continue; // the bad frame was consumed
            }
            if (code != Q_PARSER_FRAME_INCOMPLETE || Q_parser_len(p) != before) {
                std::abort(); // garbage was skipped above, so only waiting is left
            }
            break;
        }
    }
    // Reads of every kind on what is left must stay inside the bytes.
    uint64_t v = 0;
    Q_parser_mark(p);
    Q_parser_read_uint(p, 0, 4, &v);
    Q_parser_read_uint(p, 1, 8, &v);
    Q_parser_read_bcd(p, 3, &v);
    Q_free(Q_parser_read_str_until(p, 0x1c, true));
    Q_parser_rewind(p);
    Q_list_str_t *fields = Q_parser_split_str(p, 0x1c, 0);
    Q_list_str_destroy(fields);
    Q_parser_destroy(p);
    return 0;
}
