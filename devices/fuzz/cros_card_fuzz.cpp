// Feeds arbitrary bytes to the CROS card data reader twice: as the tags of
// a check-card result, and as a swipe record (DF41) with a valid CRC-8, so
// that the record's fields are reached.  No read goes past the bytes
// present (the sanitizer sees to that); the result is wiped between inputs.
#include "cros/cros_int.h"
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
        if (el == nullptr || !QD_init(el, "cros card fuzz 1.0")) {
            abort();
        }
        QD_t *made = QD_create(QD_CONN_BLUETOOTH, QD_DEV_TYPE_BBPOS_CROS, "fuzz", nullptr, 0);
        if (made == nullptr) {
            abort();
        }
        return made;
    }();
    return h;
}

void read_card(QD_t *h, const std::string &data) {
    Q_hash_dict_destroy(h->result_dict);
    h->result_dict = nullptr;
    QD_cros_card_data(h, reinterpret_cast<const uint8_t *>(data.data()), data.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    QD_t *h = handle();
    read_card(h, std::string(reinterpret_cast<const char *>(data), size));
    if (size > 0xFFFE) {
        return 0;
    }
    std::string rec(reinterpret_cast<const char *>(data), size);
    rec += static_cast<char>(Q_mem_calc_crc8_ccitt(data, size));
    std::string tlv = "\xDF\x41";
    tlv += '\x82';
    tlv += static_cast<char>(rec.size() >> 8);
    tlv += static_cast<char>(rec.size() & 0xFF);
    read_card(h, tlv + rec);
    Q_hash_multi_u64_remove(h->driver_state, CROS_CARD_IN);
    return 0;
}
