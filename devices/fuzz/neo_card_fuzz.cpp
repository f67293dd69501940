// Feeds arbitrary reader bytes to what the NEO driver makes of a card read:
// the swipe's card-data record (DFEE23, as the hex text the TLV reader
// gives it) and a start reply's payload (attribution byte, tags, the E1
// wrapper, the result check).  The first byte picks the parser and the
// model; whatever the bytes, nothing is read past them and every failure
// carries a text.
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
        if (!QD_init(el, "neo card fuzz 1.0")) {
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
    Q_hash_dict_remove(h->info, "icc");
    neo_data(h)->model = model;
    neo_data(h)->protocol = neo_model_to_protocol(model);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    QD_t *h = handle();
    uint8_t pick = data[0];
    fresh(h, (pick & 0x80) != 0 ? NEO_MODEL_VP5300 : NEO_MODEL_VP3300BT);
    const uint8_t *rest = data + 1;
    size_t len = size - 1;
    if ((pick & 1) == 0) {
        std::string hex = neo_hex(rest, len);
        char err[256] = "";
        char *text = neo_msr_read(h, hex.c_str(), err, sizeof err);
        if (text == nullptr && err[0] == '\0') {
            abort();
        }
        Q_free(text);
    } else if (!neo_start_read_tags(h, rest, len) &&
               (h->result == QD_RESULT_SUCCESS || Q_hash_dict_get(h->result_dict, "error") == nullptr)) {
        abort();
    }
    return 0;
}
