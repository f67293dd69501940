// Feeds arbitrary bytes to the XPI driver's card and prompt flows as the
// terminal's replies: the first byte says how many of the rest make the
// first reply, the others the second.  Each flow runs on a handle with no
// link, its replies put in the read parser before each run, through the
// second pass ("C33", "C36"), the completion ("C25", "C34" with the host
// data made of the input), the card request ("C31", "E07"), the stripe and
// keyed requests ("S20", "S16", "E07", "Z52"), the PIN, the signature and
// the prompts.  No read goes past the bytes present (the sanitizer sees to
// that).
#include "qd_handle.h"
#include "xpi/xpi_int.h"

#include <corlane/event.h>
#include <corlane/sm.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

QD_t *handle() {
    static QD_t *h = [] {
        static Q_event_t *el = Q_event_create(0);
        if (el == nullptr || !QD_init(el, "xpi reply fuzz 1.0")) {
            abort();
        }
        QD_load_t *load = QD_load_create();
        QD_load_set_emvfield(load, "A0000000031010", 9, "E0F8C8", false);
        QD_t *made = QD_create(QD_CONN_IP, QD_DEV_TYPE_XPI, "fuzz:1", load, 0);
        QD_load_destroy(load);
        if (made == nullptr) {
            abort();
        }
        if (made->read_parser == nullptr) {
            made->read_parser = Q_parser_create();
        }
        return made;
    }();
    return h;
}

std::string hex(const std::string &bytes) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Starts a flow through slot, then answers each wait with the next reply.
void drive(QD_t *h, const std::function<QD_result_t()> &slot, const std::vector<std::string> &replies) {
    Q_hash_dict_destroy(h->result_dict);
    h->result_dict = nullptr;
    if (slot() == QD_RESULT_SUCCESS && h->sm != nullptr) {
        for (const std::string &r : replies) {
            Q_parser_append(h->read_parser, r.data(), r.size());
            if (Q_state_machine_run(h->sm, h) != Q_SM_WAIT) {
                break;
            }
        }
    }
    Q_state_machine_destroy(h->sm);
    h->sm = nullptr;
    Q_parser_clear(h->read_parser);
    QD_dev_clear_write_data(h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    QD_t *h = handle();
    const std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
    const size_t n = std::min<size_t>(data[0], in.size());
    const std::string a = in.substr(0, n), b = in.substr(n);
    const std::string ack(1, XPI_ACK);
    QD_dev_xpi_data(h)->enc_type = XPI_ENC_TRA;

    Q_hash_multi_u64_insert_str(h->driver_state, XPI_CARD_ICC, "4F07A0000000031010");
    Q_hash_multi_u64_insert_uint(h->driver_state, XPI_TRANTYPE, 1);
    drive(h, [&] { return QD_dev_xpi_payment_continue(h, 1000, (data[0] & 1) != 0); },
          {"C33" + a, "C36" + b});
    const std::string icc = hex(a);
    drive(h, [&] { return QD_dev_xpi_payment_complete(h, icc.c_str(), false); },
          {"C2500", "C2500", "C34" + b});
    drive(h, [&] { return QD_dev_xpi_payment_start(h, 1, 1000, false, 7, -1); },
          {ack, ack, "D3000", "C31" + a, "E07" + b});
    drive(h, [&] { return QD_dev_xpi_payment_start(h, 1, 1000, false, 1, -1); }, {"S20" + a, "E07" + b});
    drive(h, [&] { return QD_dev_xpi_keyed(h, 1, 1000, 6); }, {"S16" + a, "E07" + b, ack, "Z52" + b});
    drive(h, [&] { return QD_dev_xpi_pin(h, "4761739001010010", 1); }, {a});
    drive(h, [&] { return QD_dev_xpi_signature(h); }, {"S22" + a, "S22" + b});
    drive(h, [&] { return QD_dev_xpi_confirm(h, "OK?", nullptr, 1, 0); }, {a});
    drive(h, [&] { return QD_dev_xpi_cardclass(h, 31); }, {a, b});
    drive(h, [&] { return QD_dev_xpi_input(h, 1); }, {ack, "Z52" + a});
    QD_dev_xpi_clear_state(h, true);
    return 0;
}
