// Feeds arbitrary terminal bytes to the PAX driver's readers of what the
// terminal answers: the card read answer and the online step's answer
// (each from the first field after the response code), and the signature
// text.  The first byte picks the reader and the state a read starts in
// (contactless, a load with a terminal type); the rest is the answer.
// Whatever the bytes, a reader ends in a known status, and one that fails
// leaves a result code that says so.
#include "pax/pax_int.h"

#include <corlane/event.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

QD_t *handle() {
    static QD_t *h = [] {
        static Q_event_t *el = Q_event_create(0);
        if (!QD_init(el, "pax answer fuzz 1.0")) {
            abort();
        }
        QD_t *made = QD_create(QD_CONN_IP, QD_DEV_TYPE_PAX, "fuzz:1", nullptr, 0);
        if (made == nullptr || QD_dev_pax_data(made) == nullptr) {
            abort();
        }
        return made;
    }();
    return h;
}

void fresh(QD_t *h, uint8_t sel) {
    Q_hash_dict_destroy(h->result_dict);
    h->result_dict = Q_hash_dict_create(16, 75, 0);
    h->result = QD_RESULT_SUCCESS;
    QD_dev_pax_clear_state(h, true);
    Q_hash_multi_u64_insert_bool(h->driver_state, PAX_CLESS, (sel & 0x10) != 0);
    QD_load_destroy(h->load);
    h->load = nullptr;
    if ((sel & 0x20) != 0) {
        h->load = QD_load_create();
        QD_load_set_emvfield(h->load, "", 8, "22", false);
    }
}

// A reader's end: done or next, or an error with a failing code.
void check(QD_t *h, int status) {
    if (status == Q_SM_ERROR) {
        if (h->result == QD_RESULT_SUCCESS) {
            abort();
        }
    } else if (status != Q_SM_NEXT && status != Q_SM_DONE) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    QD_t *h = handle();
    uint8_t sel = data[0];
    fresh(h, sel);
    const char *body = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;
    switch (sel & 3) {
    case 0: {
        Q_parser_t *p = Q_parser_create_data(body, len);
        uint64_t next = 0;
        int status = QD_dev_pax_parse_card_read(h, p, &next);
        check(h, status);
        if (status == Q_SM_NEXT && next != 6 && next != 7) {
            abort();
        }
        Q_parser_destroy(p);
        break;
    }
    case 1: {
        Q_parser_t *p = Q_parser_create_data(body, len);
        check(h, QD_dev_pax_parse_continue(h, p));
        Q_parser_destroy(p);
        break;
    }
    default: {
        std::string text(body, len);
        QD_pax_sigcap_t *sig = QD_pax_sigcap_create(text.c_str());
        if (sig != nullptr) {
            if (!(QD_pax_sigcap_aspect(sig) > 0) || !(QD_pax_sigcap_stroke(sig) > 0)) {
                abort(); // a signature made must have an extent to scale by
            }
            QD_pax_sigcap_destroy(sig);
        }
        break;
    }
    }
    return 0;
}
