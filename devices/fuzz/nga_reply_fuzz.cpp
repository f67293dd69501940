// Feeds arbitrary reader bytes to the NGA drivers' readers: the frame
// reader, the ACK/NAK and swipe judges, TLV text, digit strings and
// length fields, LCD output messages, the MSR card-data record, the load
// id of the terminal TLVs, and the start, continue and complete replies of
// an EMV transaction on a Spectrum Pro, an Augusta and a MiniSmart II.
// The first byte picks the reader and the handle; whatever the bytes,
// nothing is read past them, and every failure carries a text.
#include "idtech_nga/augusta.h"
#include "idtech_nga/idtech_nga.h"
#include "qd_handle.h"

#include <corlane/common.h>
#include <corlane/dict.h>
#include <corlane/event.h>
#include <corlane/hash.h>
#include <corlane/list.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace {

QD_t *make(QD_conn_t conn, QD_dev_type_t type) {
    QD_t *h = QD_create(conn, type, "fuzz", nullptr, 0);
    if (h == nullptr || h->driver_data == nullptr) {
        abort();
    }
    return h;
}

// The three handles, made once: a Spectrum Pro, an Augusta and an Augusta
// that says it is a MiniSmart II (its bad reads are the chip's).
QD_t *handle(unsigned which) {
    static const std::array<QD_t *, 3> handles = [] {
        static Q_event_t *el = Q_event_create(0);
        if (el == nullptr || !QD_init(el, "nga reply fuzz 1.0")) {
            abort();
        }
        QD_t *mini = make(QD_CONN_HID, QD_DEV_TYPE_IDTECH_AUGUSTA);
        QD_augusta_data(mini)->model = AUG_MODEL_MINISMART;
        return std::array<QD_t *, 3>{make(QD_CONN_SERIAL, QD_DEV_TYPE_IDTECH_SPECTRUM_PRO),
                                     make(QD_CONN_HID, QD_DEV_TYPE_IDTECH_AUGUSTA), mini};
    }();
    return handles[which % 3];
}

void fresh(QD_t *h) {
    Q_hash_dict_destroy(h->result_dict);
    h->result_dict = nullptr;
    h->result = QD_RESULT_SUCCESS;
    Q_hash_multi_u64_clear(h->driver_state);
}

// A reader that failed says why.
void must_have_error(QD_t *h) {
    if (h->result == QD_RESULT_SUCCESS || h->result_dict == nullptr ||
        Q_hash_dict_get(h->result_dict, "error") == nullptr) {
        abort();
    }
}

struct Parser {
    Q_parser_t *p;
    Parser(const uint8_t *d, size_t n) : p(Q_parser_create_data(d, n)) {}
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;
    ~Parser() { Q_parser_destroy(p); }
};

// Every TLV of p in turn, as the drivers walk a reply.
void walk_tlvs(Q_parser_t *p) {
    for (int i = 0; i < 64 && !Q_parser_is_empty(p); ++i) {
        char *value = nullptr;
        bool masked = false, encrypted = false;
        char *text = QD_idtech_read_next_tlv_strdup(p, &value, &masked, &encrypted);
        Q_free(value);
        if (text == nullptr) {
            break;
        }
        Q_free(text);
    }
}

constexpr uint64_t SCHEME = 14, FALLBACK = 15, ICC = 3, PENDING = 2;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t pick = data[0];
    const uint8_t *rest = data + 1;
    const size_t len = size - 1;
    QD_t *h = handle(pick >> 4);
    fresh(h);
    switch (pick % 9) {
    case 0: {
        // Frames off the wire, as many as the bytes hold.
        Parser in(rest, len);
        for (int i = 0; i < 16 && !Q_parser_is_empty(in.p); ++i) {
            Parser out(nullptr, 0);
            if (QD_nga_parser_read_message(in.p, out.p) != NGA_READ_OK) {
                break;
            }
        }
        break;
    }
    case 1: {
        // The ACK/NAK judges, with and without lists of codes.
        static const uint16_t ok[] = {0x9061, 0xF209}, bad[] = {0xF204};
        Parser a(rest, len), b(rest, len), c(rest, len), d(rest, len), e(rest, len);
        uint16_t code = 0;
        uint32_t counter = pick & 3;
        int r[] = {QD_nga_handle_acknak_byte_ext(a.p, h, "fuzz", nullptr, ok, 2, bad, 1, &code),
                   QD_nga_handle_swipe_response(b.p, h, "fuzz", nullptr),
                   QD_nga_ignore_swipe_response(c.p, h, "fuzz", nullptr),
                   QD_nga_handle_acknak_byte_swipe(d.p, h, "fuzz", nullptr, &counter, 3)};
        for (int x : r) {
            if (x == Q_SM_ERROR) {
                must_have_error(h);
            }
        }
        QD_nga_nak_to_string(e.p, h->type);
        break;
    }
    case 2: {
        // TLV text, then digit strings and length fields of each width.
        Parser t(rest, len), n(rest, len), l(rest, len), code(rest, len);
        walk_tlvs(t.p);
        Q_free(QD_nga_parser_read_numeric(n.p));
        uint64_t v = 0;
        for (unsigned w = 0; w <= 9 && QD_nga_read_len_ex(l.p, &v, w); ++w) {
        }
        uint16_t rc = 0;
        bool f0 = false, f1 = false;
        if (QD_nga_read_response_code(code.p, (pick & 0x10) != 0, &rc, &f0, &f1)) {
            QD_nga_response_code_to_string(rc);
        }
        break;
    }
    case 3: {
        // An LCD output message after its header.
        Parser p(rest, len);
        Q_list_u64_t *tags = Q_list_u64_create();
        Q_list_str_t *texts = Q_list_str_create(0);
        if (!QD_nga_parse_output_message(p.p, h, "fuzz", tags, texts)) {
            must_have_error(h);
        }
        Q_list_u64_destroy(tags);
        Q_list_str_destroy(texts);
        break;
    }
    case 4: {
        // An MSR card-data record after its type byte.
        Parser p(rest, len);
        const char *err = nullptr;
        QD_idtech_msr_t rec{};
        if (QD_idtech_read_msr(h, p.p, &err, &rec) != QD_RESULT_SUCCESS && err == nullptr) {
            abort();
        }
        break;
    }
    case 5: {
        // The terminal TLVs a reader holds, and the load id among them.
        Parser p(rest, len);
        char *id = nullptr;
        if (QD_idtech_get_loadid_from_terminal_tags(h, p.p, &id)) {
            Q_free(id);
        } else {
            must_have_error(h);
        }
        break;
    }
    case 6: {
        Parser p(rest, len);
        if (QD_idtech_process_start_payment_result(h, p.p, SCHEME, FALLBACK, ICC, pick & 1) == 0) {
            must_have_error(h);
        }
        break;
    }
    case 7: {
        // A continue after a start whose tags it adds to.
        Q_hash_multi_u64_insert_str(h->driver_state, ICC, "9F02060000000001005A0841111111");
        Parser p(rest, len);
        if (!QD_idtech_process_continue_payment_result(h, p.p, ICC, PENDING)) {
            must_have_error(h);
        }
        break;
    }
    default: {
        Parser p(rest, len);
        if (!QD_idtech_process_complete_payment_result(h, p.p, PENDING)) {
            must_have_error(h);
        }
        break;
    }
    }
    fresh(h);
    return 0;
}
