// Feeds arbitrary terminal bytes to the RBA card-data decoders: the
// encrypted swipe fields of every encryption type, On-Guard data (swipe and
// keyed), the "33." tag items converted to TLV, and the vector signature
// decoder.  The first byte picks the decoder, the encryption type and the
// flags; the rest is the field.  Whatever the bytes, the decoders answer
// without reading past the field, and a failure always carries a text.
#include "qd_handle.h"
#include "rba/rba_card.h"
#include "rba/rba_prompt.h"

#include <corlane/event.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

QD_t *handle() {
    static QD_t *h = [] {
        static Q_event_t *el = Q_event_create(0);
        if (!QD_init(el, "rba card fuzz 1.0")) {
            abort();
        }
        QD_t *made = QD_create(QD_CONN_IP, QD_DEV_TYPE_INGENICO_RBA, "fuzz:1", nullptr, 0);
        if (made == nullptr || QD_dev_rba_data(made) == nullptr) {
            abort();
        }
        return made;
    }();
    return h;
}

void fresh_result(QD_t *h) {
    Q_hash_dict_destroy(h->result_dict);
    h->result_dict = Q_hash_dict_create(16, 75, 0);
    h->result = QD_RESULT_SUCCESS;
}

// A failed decode must say why.
void check_err(bool ok, const char *err) {
    if (!ok && err[0] == '\0') {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    QD_t *h = handle();
    fresh_result(h);
    uint8_t sel = data[0];
    const char *field = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;
    QD_dev_rba_data(h)->encryption = (sel >> 2) & 7;
    Q_hash_multi_u64_insert_uint(h->driver_state, RBA_KEYED_VERIFY, (sel >> 5) & 7);
    Q_parser_t *p = Q_parser_create_data(field, len);
    char err[256] = "";
    switch (sel & 3) {
    case 0: {
        // The two masked tracks come first, each up to a NUL.
        std::string all(field, len);
        size_t a = all.find('\0');
        std::string t1 = all.substr(0, a);
        std::string rest = a == std::string::npos ? "" : all.substr(a + 1);
        size_t b = rest.find('\0');
        std::string t2 = rest.substr(0, b);
        std::string enc = b == std::string::npos ? "" : rest.substr(b + 1);
        Q_parser_t *ep = Q_parser_create_data(enc.data(), enc.size());
        check_err(QD_dev_rba_parse_enc(h, ep, t1.c_str(), t2.c_str(), err, sizeof err), err);
        Q_parser_destroy(ep);
        break;
    }
    case 1:
        check_err(QD_dev_rba_parse_enc_onguard(h, p, (sel & 0x80) != 0, err, sizeof err), err);
        break;
    case 2: {
        char *tlv = nullptr;
        uint32_t cvm = 0;
        Q_hash_multi_u64_insert_bool(h->driver_state, RBA_CLESS_EMV, (sel & 0x40) != 0);
        Q_hash_multi_u64_insert_bool(h->driver_state, RBA_ENTRY_Q, (sel & 0x20) != 0);
        QD_result_t r = QD_dev_rba_tags_to_tlv(h, p, &tlv, &cvm, (sel & 0x80) != 0, err, 128);
        if (r == QD_RESULT_SUCCESS && tlv == nullptr) {
            abort();
        }
        Q_free(tlv);
        break;
    }
    default: {
        QD_rba_sig_t *s = QD_rba_sig_create(p);
        if (s != nullptr) {
            float x1, y1, x2, y2;
            for (size_t n = 0; QD_rba_sig_decoder_seg_cb(&x1, &y1, &x2, &y2, s); ++n) {
                if (n > len) {
                    abort(); // more segments than bytes: the decoder is not moving on
                }
            }
            QD_rba_sig_destroy(s);
        }
        break;
    }
    }
    Q_parser_destroy(p);
    return 0;
}
