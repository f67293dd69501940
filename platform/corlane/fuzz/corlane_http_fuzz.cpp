// Reads arbitrary bytes as a stream of HTTP messages, and checks that
// reading them whole or split in two gives the same messages.
#include <corlane/http.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Returns a transcript of the messages read, so two ways of feeding the same bytes can be compared
// as strings; cut must not exceed size.
std::string read_all(const char *data, size_t size, size_t cut, unsigned flags) {
    std::string out;
    std::string buf;
    const std::string halves[2] = {std::string(data, cut), std::string(data + cut, size - cut)};
    for (const auto &p : halves) {
        buf += p;
        // One half may complete several messages, so reading goes on until the rest is incomplete;
        // that rest stays in buf for the next half.
        for (;;) {
            Q_http_msg_t *m = nullptr;
            size_t used = 0;
            char err[128];
            Q_http_limits_t lim{256, 16, 4096};
            Q_http_result_t r = Q_http_read(buf.data(), buf.size(), flags, &lim, &m, &used, err, sizeof err);
            if (r == Q_HTTP_INCOMPLETE) {
                break;
            }
            if (r == Q_HTTP_ERROR) {
                return out + "E";
            }
            // A message that consumed nothing would be read again forever.
            if (used == 0 || used > buf.size()) {
                std::abort();
            }
            out += std::to_string(used) + ":" + std::string(Q_http_msg_body(m), Q_http_msg_body_len(m)) + "|";
            const Q_hash_dict_t *h = Q_http_msg_headers(m);
            for (size_t i = 0; i < Q_hash_dict_count(h); ++i) {
                out += Q_hash_dict_value_at(h, i);
            }
            Q_http_msg_destroy(m);
            buf.erase(0, used);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    unsigned flags = data[0] & 0x1F;
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t n = size - 1;
    // A cut at n leaves the second half empty. Q_HTTP_READ_EOF is masked out because read_all
    // passes the same flags while bytes are still to come.
    std::string whole = read_all(text, n, n, flags & ~Q_HTTP_READ_EOF);
    // With n = 5 the halves are 2 and 3 bytes.
    std::string split = read_all(text, n, n / 2, flags & ~Q_HTTP_READ_EOF);
    if (whole != split) {
        std::abort();
    }
    return 0;
}
