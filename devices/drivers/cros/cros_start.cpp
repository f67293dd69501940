// What the host sends a CROS reader to start a card payment: the Start EMV
// data (transaction type, the card entries allowed, the reader's own
// time-outs), the date and time, and the amount.
#include "cros/cros_int.h"

#include <corlane/clock.h>

#include <ctime>
#include <string>

namespace {

using qd::cros::bcd;
using qd::cros::tlv;

constexpr int64_t ENTRY_TIMEOUT_MS = 150000;
// The overall timer gives the reader this much beyond its own time-out.
constexpr uint64_t OVERALL_GRACE_MS = 3000;
// The reader refuses an amount of zero; 1.23 stands in for it.
constexpr uint64_t ZERO_AMOUNT_SENT = 123;

Q_hash_multi_u64_t *st(QD_t *h) {
    return h->driver_state;
}

bool flag(QD_t *h, uint64_t key) {
    bool v = false;
    return Q_hash_multi_u64_get_bool(st(h), key, &v) && v;
}

std::string byte(int v) {
    return std::string(1, static_cast<char>(v));
}

// A load field of the terminal table as hex bytes, or the default.
std::string load_hex(QD_t *h, uint64_t field, const char *def) {
    const char *v = h->load != nullptr ? QD_load_get_emvfield(h->load, "", field, false) : nullptr;
    std::string t = v != nullptr && *v != '\0' ? v : def;
    if (t.size() % 2 != 0) {
        t = "0" + t;
    }
    std::string out;
    if (!qd::cros::unhex(t.c_str(), out)) {
        qd::cros::unhex(def, out);
    }
    return out;
}

} // namespace

extern "C" {

QD_API void QD_cros_start_emv_data(QD_t *h, std::string *out) {
    out->clear();
    int64_t type = 0;
    Q_hash_multi_u64_get_int(st(h), CROS_TRANTYPE, &type);
    switch (type) {
    case 0:
    case 1:
    case 3:
    case 5:
    case 10:
        *out += tlv("9C", byte(0x04));
        break;
    case 2:
    case 6:
    case 7:
    case 8:
    case 9:
        *out += tlv("9C", byte(0x14));
        break;
    case 4:
        *out += tlv("9C", byte(0x06));
        break;
    default:
        break;
    }
    Q_hash_multi_u64_remove(st(h), CROS_CARD_ASKED);
    if (flag(h, CROS_KEYED)) {
        *out += tlv("DF0E", byte(9));
    } else {
        uint64_t ifaces = 0;
        Q_hash_multi_u64_get_uint(st(h), CROS_INTERFACES, &ifaces);
        // The EMV status each combination of swipe (1), insert (2) and tap (4) shows.
        static const int STATUS[8] = {0, 18, 17, 15, 19, 16, 14, 13};
        int entry = static_cast<int>(ifaces & 7);
        if (ifaces == static_cast<uint64_t>(entry) && STATUS[entry] != 0) {
            QD_emvstatus_update(h, STATUS[entry]);
        }
        *out += tlv("DF0E", byte(entry));
    }
    int64_t ms = ENTRY_TIMEOUT_MS, given = 0;
    if (Q_hash_multi_u64_get_int(st(h), CROS_TIMEOUT, &given) && given >= 0) {
        ms = given;
    }
    QD_cros_t *d = QD_dev_cros_data(h);
    if (d != nullptr && d->overall_timer != nullptr) {
        Q_event_timer_start(d->overall_timer, static_cast<uint64_t>(ms) + OVERALL_GRACE_MS);
    }
    uint64_t secs = ms > 9999000 ? 9999 : (static_cast<uint64_t>(ms) + 999) / 1000;
    *out += tlv("DF60", bcd(secs, 2));
    for (const char *t : {"DF61", "DF64", "DF65", "DF67", "DF68"}) {
        *out += tlv(t, "\x99\x99");
    }
    QD_cros_datetime_data(h, out);
}

QD_API void QD_cros_datetime_data(QD_t *, std::string *out) {
    time_t now = static_cast<time_t>(Q_time_ms() / 1000);
    struct tm t {};
    localtime_r(&now, &t);
    std::string v = byte(t.tm_year % 100) + byte(t.tm_mon + 1) + byte(t.tm_mday) + byte(t.tm_hour) +
                    byte(t.tm_min) + byte(t.tm_sec);
    *out += tlv("DF04", v);
}

QD_API void QD_cros_set_amount_data(QD_t *h, std::string *out) {
    out->clear();
    if (flag(h, CROS_KEYED)) {
        Q_hash_multi_u64_insert_bool(st(h), CROS_KEYED_NO_TIMER, true);
    }
    uint64_t amount = 0;
    Q_hash_multi_u64_get_uint(st(h), CROS_AMOUNT, &amount);
    *out += tlv("9F02", bcd(amount == 0 ? ZERO_AMOUNT_SENT : amount, 6));
    *out += tlv("9F03", std::string(6, '\0'));
    *out += tlv("5F2A", load_hex(h, 3, "0840"));
    *out += tlv("5F36", load_hex(h, 4, "02"));
}

} // extern "C"
