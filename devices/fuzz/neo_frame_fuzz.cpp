// Feeds arbitrary reader bytes to the NEO driver's parsers: the I/O layer's
// frame splitter (byte stream and HID reports of a size the input picks),
// the reply reader with its display messages (a frame is built around the
// bytes so that its checksum passes), and the TLV reader on NEO1 and NEO2.
// The first byte picks the parser; whatever the bytes, nothing is read
// past them and every failure carries a text.
#include "neo/neo_int.h"
#include "qd_handle.h"

#include <corlane/codec.h>
#include <corlane/event.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

QD_t *handle() {
    static QD_t *h = [] {
        static Q_event_t *el = Q_event_create(0);
        if (!QD_init(el, "neo frame fuzz 1.0")) {
            abort();
        }
        QD_t *made = QD_create(QD_CONN_HID, QD_DEV_TYPE_IDTECH_NEO, "fuzz", nullptr, 0);
        if (made == nullptr || neo_data(made) == nullptr) {
            abort();
        }
        return made;
    }();
    return h;
}

void fresh(QD_t *h, uint32_t model) {
    Q_hash_dict_destroy(h->result_dict);
    h->result_dict = Q_hash_dict_create(16, 75, 0);
    h->result = QD_RESULT_SUCCESS;
    Q_parser_clear(h->read_parser);
    Q_buf_clear(h->write_buf);
    neo_data(h)->model = model;
    neo_data(h)->protocol = neo_model_to_protocol(model);
}

void must_have_error(QD_t *h) {
    if (h->result == QD_RESULT_SUCCESS || Q_hash_dict_get(h->result_dict, "error") == nullptr) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    QD_t *h = handle();
    uint8_t pick = data[0];
    const uint8_t *rest = data + 1;
    size_t len = size - 1;
    switch (pick % 5) {
    case 0:
    case 1: {
        Q_buf_t *frames = Q_buf_create(64);
        size_t report = pick % 5 == 1 ? 2 + pick / 5 : 0;
        neo_io_parse(pick % 5 == 1 ? QD_CONN_HID : QD_CONN_IP, report, rest, len, frames);
        Q_buf_destroy(frames);
        break;
    }
    case 2: {
        fresh(h, (pick & 0x80) != 0 ? NEO_MODEL_VP5300 : NEO_MODEL_VP3300BT);
        Q_parser_append(h->read_parser, rest, len);
        for (int i = 0; i < 4 && !Q_parser_is_empty(h->read_parser); ++i) {
            Q_parser_t *p = nullptr;
            int r = neo_receive(h, 0, nullptr, nullptr, &p, "fuzz");
            Q_parser_destroy(p);
            if (r == Q_SM_ERROR) {
                must_have_error(h);
                break;
            }
        }
        break;
    }
    case 3: {
        // A display message whose frame is whole: its own lengths are the
        // reader's to get wrong.
        fresh(h, NEO_MODEL_VP5300);
        Q_buf_t *f = Q_buf_create(len + 16);
        if (neo_frame_build(0x6101, rest, len, 4096, f)) {
            Q_parser_append(h->read_parser, Q_buf_data(f), Q_buf_len(f));
            if (neo_receive(h, 0x18, nullptr, nullptr, nullptr, "fuzz") == Q_SM_ERROR) {
                must_have_error(h);
            }
        }
        Q_buf_destroy(f);
        break;
    }
    default: {
        fresh(h, (pick & 0x80) != 0 ? NEO_MODEL_VP3350BT : NEO_MODEL_VP3300BT);
        Q_hash_dict_t *sd = nullptr, *pd = nullptr;
        char err[256] = "";
        if (!neo_tlv_read_tlvs(h, rest, len, &sd, &pd, err, sizeof err) && err[0] == '\0') {
            abort();
        }
        Q_hash_dict_destroy(sd);
        Q_hash_dict_destroy(pd);
        break;
    }
    }
    return 0;
}
