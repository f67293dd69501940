// Request reader on arbitrary bytes: every kind (STD frames, XML and JSON
// posts, REST routes, broken HTTP), split in two deliveries.  An STD request that reads
// must also read back unchanged from the answer written for it.
#include "comm/comm.h"
#include "comm/rest.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

namespace {

std::map<std::string, std::string> pairs(const Q_hash_dict_t *d) {
    std::map<std::string, std::string> m;
    for (size_t i = 0; i < Q_hash_dict_count(d); i++) {
        const char *k = Q_hash_dict_key_at(d, i);
        m[k] = std::string(Q_hash_dict_value_at(d, i), Q_hash_dict_get_len(d, k));
    }
    return m;
}

// Writes the request back as an STD answer and reads that again.
void std_round_trip(const comm_state_t *st, const Q_hash_dict_t *req) {
    Q_buf_t *out = Q_buf_create(0);
    if (comm_format_kvs(st, req, out)) {
        Q_parser_t *p = Q_parser_create_data(Q_buf_data(out), Q_buf_len(out));
        Q_hash_dict_t *again = Q_hash_dict_create(16, 75, 25);
        comm_state_t *st2 = comm_state_create();
        char err[COMM_ERR_SIZE];
        // The frame is read directly: the framer waits for seven bytes.
        int r = comm_parse_std(p, again, st2, err, sizeof err);
        if (r != COMM_PARSE_OK || st2->identifier != st->identifier || pairs(again) != pairs(req)) {
            abort();
        }
        comm_state_destroy(st2);
        Q_hash_dict_destroy(again);
        Q_parser_destroy(p);
    }
    Q_buf_destroy(out);
}

void drain(Q_parser_t *p) {
    for (;;) {
        size_t before = Q_parser_len(p);
        Q_hash_dict_t *req = Q_hash_dict_create(16, 75, 25);
        comm_state_t *st = comm_state_create();
        char err[COMM_ERR_SIZE];
        comm_frame_result_t r = comm_frame_request(p, req, st, 1 << 20, err, sizeof err);
        if (r.rest_msg != nullptr) {
            // A REST request reads into keys or a refusal, and either answer
            // can be written.
            r.result = comm_parse_rest(r.rest_msg, req, st, err, sizeof err);
            Q_buf_t *out = Q_buf_create(0);
            if (!comm_write_io_rest(out, st, req, nullptr) ||
                !comm_write_io_rest(out, st, nullptr, "a,b\n1,2")) {
                abort();
            }
            Q_buf_destroy(out);
        }
        Q_http_msg_destroy(r.rest_msg);
        if (r.result == COMM_PARSE_OK && st->kind == COMM_KIND_STD) {
            std_round_trip(st, req);
        }
        if (r.result != COMM_PARSE_INCOMPLETE) {
            // Every answer kind can be written for what was read.
            Q_buf_t *out = Q_buf_create(0);
            comm_format_kvs(st, req, out);
            comm_format_csv(st, "a,b", out);
            Q_buf_destroy(out);
        }
        comm_state_destroy(st);
        Q_hash_dict_destroy(req);
        if (r.result == COMM_PARSE_INCOMPLETE || r.http_broken || Q_parser_len(p) == before) {
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool routes = (rg_rest_init(), true);
    (void)routes;
    size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    Q_parser_t *p = Q_parser_create();
    Q_parser_append(p, data, cut);
    drain(p);
    Q_parser_append(p, data + cut, size - cut);
    drain(p);
    Q_parser_destroy(p);
    return 0;
}
