// The card data of a CROS reader's "Device Return Check Card Result": the
// expiry, the encrypted and masked account data of a keyed entry, the
// reader's result byte, and the swipe record (a CRC-8 checked record whose
// 16-bit field bitmap says which of masked PAN, expiry, name, service
// code, KSN and encrypted tracks follow).  No read goes past the bytes
// present; track data reach the result only, never the log.
#include "cros/cros_int.h"

#include <corlane/codec.h>
#include <corlane/sm.h>
#include <telvar/tlv.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

using qd::cros::hex;
using qd::cros::PERSIST_MS;

// Put before the KSN of a swipe to form e_id; a keyed entry's e_id comes from tag DF07 without it.
constexpr const char *KSN_PREFIX = "Ferrolatch|";

// A reader over the record's bytes that refuses to go past its end.
struct Cursor {
    // Only a reference is held, so the string must outlive the cursor. A failed skip or take
    // leaves the position where it was.
    const std::string &b;
    size_t at = 0;
    size_t left() const { return at < b.size() ? b.size() - at : 0; }
    bool skip(size_t n) {
        if (left() < n) {
            return false;
        }
        at += n;
        return true;
    }
    bool take(size_t n, std::string &out) {
        if (left() < n) {
            return false;
        }
        out = b.substr(at, n);
        at += n;
        return true;
    }
};

struct Swipe {
    std::string trackdata, ksn;
};

// Decodes a swipe record; the failure's text, or empty.
std::string decode_swipe(const std::string &rec, Swipe &out) {
    if (rec.empty()) {
        return "swipe data tag missing entirely";
    }
    const auto *d = reinterpret_cast<const uint8_t *>(rec.data());
    // The last byte is the CRC of all bytes before it. The empty record was refused above, so size
    // - 1 cannot wrap.
    if (Q_mem_calc_crc8_ccitt(d, rec.size() - 1) != d[rec.size() - 1]) {
        return "swipe data fails internal CRC check";
    }
    std::string body = rec.substr(0, rec.size() - 1);
    Cursor c{body};
    std::string f;
    // Five bytes come before the bitmap. From here on the fields have no tags and follow each
    // other in a fixed order, so each one present must be consumed, even if unused, or all later
    // fields are read from the wrong place.
    if (!c.skip(5) || !c.take(2, f)) {
        return "swipe data missing field bitmap";
    }
    unsigned bits = static_cast<unsigned>(static_cast<uint8_t>(f[0])) << 8 | static_cast<uint8_t>(f[1]);
    bool t1 = (bits & 0x200) != 0, t2 = (bits & 0x100) != 0;
    if (!t1 && !t2) {
        return "swipe data no track1 or track2";
    }
    std::string track1 = t1 ? "%B" : "", track2 = t2 ? ";" : "";
    if ((bits & 0x8000) != 0 && !c.skip(2)) {
        return "swipe data missing masked PAN";
    }
    std::string len, head, tail;
    // The masked PAN takes six bytes: its digit count, three bytes for the leading digits and two
    // for the last ones.
    if ((bits & 0x4000) == 0 || c.left() <= 5 || !c.take(1, len) || !c.take(3, head) || !c.take(2, tail)) {
        return "swipe data missing masked PAN";
    }
    size_t l = static_cast<uint8_t>(len[0]);
    // A count of 16 gives 6 digits, 6 stars and 4 digits. A count of 10 or less gets no stars, and
    // the 10 digits are then cut to the count, so 8 keeps the first 8.
    std::string pan = hex(head) + (l > 10 ? std::string(l - 10, '*') : "") + hex(tail);
    pan.resize(std::min(pan.size(), l));
    if (t1) {
        track1 += pan + "^";
    }
    if (t2) {
        track2 += pan + "=";
    }
    std::string exp;
    if ((bits & 0x2000) == 0 || !c.take(2, exp)) {
        return "swipe data missing expiration date";
    }
    if (t1) {
        std::string name;
        if ((bits & 0x1000) == 0 || !c.take(26, name)) {
            return "swipe data missing cardholder name";
        }
        track1 += name + "^";
    } else if ((bits & 0x1000) != 0 && !c.skip(26)) {
        return "swipe data missing cardholder name";
    }
    track1 += t1 ? hex(exp) : "";
    track2 += t2 ? hex(exp) : "";
    std::string svc;
    if ((bits & 0x800) == 0 || !c.take(2, svc)) {
        return "swipe data missing service code";
    }
    // Two bytes give four hex digits, of which the service code is the first three.
    std::string code = hex(svc).substr(0, 3);
    if (t1) {
        track1 += code + "?";
    }
    if (t2) {
        track2 += code + "?";
    }
    std::string n, ksn;
    // The count is in digits and two digits share a byte, so an odd count is rounded up: 15 digits
    // take 8 bytes, and the sixteenth digit is cut off below.
    if ((bits & 0x400) == 0 || !c.take(1, n) || !c.take((static_cast<uint8_t>(n[0]) + 1u) / 2, ksn)) {
        return "swipe data missing KSN";
    }
    out.ksn = hex(ksn).substr(0, static_cast<uint8_t>(n[0]));
    out.trackdata = track1 + track2;
    std::string enc;
    // Encrypted data follow the clear fields, track 1 before track 2, each after one skipped byte.
    // A failure here leaves ksn and trackdata already filled, so the caller must use them only
    // when the returned text is empty.
    if (t1) {
        if (!c.skip(1) || !c.take(80, enc)) {
            return "encrypted track 1 data missing or truncated";
        }
        out.trackdata += "|" + hex(enc);
    }
    if (t2) {
        if (!c.skip(1) || !c.take(40, enc)) {
            return "encrypted track 2 data missing or truncated";
        }
        out.trackdata += "|" + hex(enc);
    }
    return "";
}

void start_persistent(QD_t *h) {
    QD_cros_t *d = QD_dev_cros_data(h);
    if (d != nullptr && d->persistent_timer != nullptr) {
        Q_event_timer_start(d->persistent_timer, PERSIST_MS);
    }
}

} // namespace

extern "C" {

int QD_cros_card_data(QD_t *h, const uint8_t *data, size_t len) {
    QD_cros_t *d = QD_dev_cros_data(h);
    if (d == nullptr) {
        return Q_SM_ERROR;
    }
    // The reader has answered, so the operation's time-out must not fire while the data are
    // handled.
    if (d->overall_timer != nullptr) {
        Q_event_timer_stop(d->overall_timer);
    }
    Q_hash_dict_t *res = qd::result_dict(h);
    auto tags = qd::cros::tlv_items(data, len);
    std::string names;
    // Only the tag names are collected for the log, never the values.
    for (auto &[tag, v] : tags) {
        names += (names.empty() ? "" : " ") + tag;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "Card data tags: %s", names.c_str());
    bool keyed = false, have_swipe = false;
    std::string swipe;
    for (auto &[tag, v] : tags) {
        if (tag == "5F24" || tag == "DF8753") {
            // Both forms start with year and month, and the result wants the month first: bytes 27
            // 12 31 give "1227". A wrong length is logged and the field left out, without failing
            // the read.
            if (v.size() == (tag == "5F24" ? 3u : 2u)) {
                std::string mmyy = hex(v.substr(1, 1)) + hex(v.substr(0, 1));
                Q_hash_dict_insert(res, "expdate", mmyy.c_str());
            } else {
                QD_dev_log(h, QD_LOG_DEBUG, "Possible bad data for expiration date (length of %zu)",
                           v.size());
            }
        } else if (tag == "C4") {
            std::string m = hex(v);
            // An odd number of digits is padded with one F to fill the last byte; that F is no
            // part of the account number.
            if (!m.empty() && m.back() == 'F') {
                m.pop_back();
            }
            Q_hash_dict_insert(res, "e_datafieldmasked", m.c_str());
        } else if (tag == "C9") {
            Q_hash_dict_insert(res, "e_datafield", hex(v).c_str());
        } else if (tag == "DF07") {
            Q_hash_dict_insert(res, "e_id", hex(v).c_str());
        } else if (tag == "DF50" && !v.empty()) {
            // Error codes return at once, so fields from earlier tags are already in the result by
            // then. Codes not listed let the loop go on.
            switch (static_cast<uint8_t>(v[0])) {
            case 0x04:
                keyed = true;
                break;
            case 0xF9:
            case 0xFA:
                QD_cros_log_error(h, QD_RESULT_GENERICFAIL, "Keyed entry error");
                return Q_SM_ERROR;
            case 0xFC:
            case 0xFE:
                QD_cros_log_error(h, QD_RESULT_BADREAD, "Bad swipe");
                return Q_SM_ERROR;
            case 0xFF:
                QD_emvstatus_update(h, 2);
                if (d->model != CROS_MODEL_WPC2) {
                    Q_hash_multi_u64_insert_bool(h->driver_state, CROS_CARD_IN, true);
                }
                QD_cros_log_error(h, QD_RESULT_FAILURE_ICC, "Not ICC card inserted");
                return Q_SM_ERROR;
            default:
                // Only the first swipe record counts; later ones are ignored.
                break;
            }
        } else if (tag == "DF41" && !have_swipe) {
            have_swipe = true;
            swipe = v;
        } else if (tag == "DF822D" && !v.empty() && v[0] != '\0') {
            QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR, "Device error while waiting for card data");
            return Q_SM_ERROR;
        }
    }
    // A keyed entry needs no swipe record, so it ends before the decoding, which would fail
    // without one.
    if (keyed) {
        Q_hash_dict_insert(res, "e_datafieldfmt", "account");
        start_persistent(h);
        return Q_SM_DONE;
    }
    Swipe s;
    // When no DF41 came, swipe is still empty and the decoder reports the record as missing.
    std::string err = decode_swipe(swipe, s);
    if (!err.empty()) {
        QD_cros_log_error(h, QD_RESULT_BADREAD, "%s", err.c_str());
        return Q_SM_ERROR;
    }
    Q_hash_dict_insert(res, "e_id", (KSN_PREFIX + s.ksn).c_str());
    Q_hash_dict_insert(res, "e_trackdata", s.trackdata.c_str());
    start_persistent(h);
    return Q_SM_DONE;
}

} // extern "C"
