// Feeds arbitrary bytes to the answer-frame reader the client runs on every
// read: frames are found, typed and parsed without reading past the data,
// and any key/value body that parses writes out and reads back the same.
#include <quorvan/quorvan.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Writes the pairs as one frame, reads that frame back and compares the pairs by position, so a
// change in order counts as a difference too. Each mismatch ends in abort, which the fuzzer
// records as a crash.
void check_round_trip(const Q_hash_dict_t *d) {
    Q_buf_t *b = Q_buf_create(0);
    // When the writer refuses the pairs there is nothing to compare, and the check ends quietly.
    if (LQ_frame_add_pairs(b, "1", 1, d)) {
        const char *data = reinterpret_cast<const char *>(Q_buf_data(b));
        size_t used = 0;
        LQ_frame_t f;
        // The buffer holds exactly one frame, so the reader must accept it and use up every byte.
        if (LQ_frame_find(data, Q_buf_len(b), &used, &f) != LQ_FRAME_OK || used != Q_buf_len(b)) {
            std::fprintf(stderr, "a written frame is not found whole\n");
            std::abort();
        }
        Q_hash_dict_t *again = LQ_frame_parse_pairs(f.body, f.body_len, 0, nullptr, 0);
        if (again == nullptr || Q_hash_dict_count(again) != Q_hash_dict_count(d)) {
            std::fprintf(stderr, "a written body does not read back\n");
            std::abort();
        }
        for (size_t i = 0; i < Q_hash_dict_count(d); ++i) {
            std::string k = Q_hash_dict_key_at(d, i);
            // Built with an explicit length so that a zero byte inside a value does not cut the
            // comparison short.
            std::string v(Q_hash_dict_value_at(d, i), Q_hash_dict_get_len(d, k.c_str()));
            std::string k2 = Q_hash_dict_key_at(again, i);
            std::string v2(Q_hash_dict_value_at(again, i), Q_hash_dict_get_len(again, k2.c_str()));
            if (k != k2 || v != v2) {
                std::fprintf(stderr, "round trip changed a pair\n");
                std::abort();
            }
        }
        Q_hash_dict_destroy(again);
    }
    Q_buf_destroy(b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *p = reinterpret_cast<const char *>(data);
    size_t off = 0;
    // Walks the input frame by frame, with off staying at or below size.
    while (off < size) {
        size_t used = 0;
        LQ_frame_t f;
        int r = LQ_frame_find(p + off, size - off, &used, &f);
        // More bytes would be needed to go on, and none will come, so this input is finished.
        if (r == LQ_FRAME_INCOMPLETE) {
            break;
        }
        // At least one byte must be used or the loop would never end, and no more than remain:
        // with 10 bytes and off at 6, used may be 1 to 4.
        if (used == 0 || used > size - off) {
            std::fprintf(stderr, "the reader made no progress or ran past the data\n");
            std::abort();
        }
        if (r == LQ_FRAME_OK) {
            // The result is not needed; the call is made so that it meets arbitrary bytes.
            LQ_frame_body_type(f.body, f.body_len);
            Q_hash_dict_t *d = LQ_frame_parse_pairs(f.body, f.body_len, 0, nullptr, 0);
            if (d != nullptr) {
                check_round_trip(d);
                Q_hash_dict_destroy(d);
            }
        }
        // Also steps over input the reader rejected, so frames after a bad one are still reached.
        off += used;
    }
    return 0;
}
