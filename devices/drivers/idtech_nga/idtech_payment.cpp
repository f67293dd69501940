// The bodies of the NGA EMV transaction commands (start, authenticate and
// complete) from the operation's stored values and the handle's language.
#include "idtech_nga/idtech_nga.h"

#include <corlane/clock.h>
#include <corlane/common.h>
#include <corlane/dict.h>
#include <corlane/hash.h>
#include <telvar/tlv.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

namespace {

uint64_t stored_amount(QD_t *md, uint64_t key) {
    uint64_t u = 0;
    int64_t s = 0;
    if (Q_hash_multi_u64_get_uint(md->driver_state, key, &u)) {
        return u;
    }
    return Q_hash_multi_u64_get_int(md->driver_state, key, &s) && s > 0 ? static_cast<uint64_t>(s) : 0;
}

// 9F02: twelve digits; the kernel refuses an amount of 0.
std::string amount_digits(uint64_t cents) {
    if (cents == 0) {
        return NGA_ZERO_AMOUNT_DIGITS;
    }
    char d[32];
    std::snprintf(d, sizeof d, "%012llu", static_cast<unsigned long long>(cents));
    return d;
}

// The TLVs, with their byte length in front on every reader but the
// Augusta.
void add_tlvs(QD_t *md, Q_buf_t *body, Q_buf_t *tlvs) {
    if (md->type != QD_DEV_TYPE_IDTECH_AUGUSTA) {
        QD_nga_write_len(body, static_cast<uint32_t>(Q_buf_len(tlvs) / 2));
    }
    Q_buf_add_buf(body, tlvs);
}

using Buf = std::unique_ptr<Q_buf_t, void (*)(Q_buf_t *)>;
Buf new_buf() {
    return Buf(Q_buf_create(128), Q_buf_destroy);
}

} // namespace

extern "C" {

QD_API bool QD_idtech_write_start_payment(QD_t *md, Q_buf_t *body, bool first_byte, uint64_t interfaces_key,
                                          uint64_t amount_key, uint64_t trantype_key) {
    if (md == nullptr || body == nullptr) {
        return false;
    }
    uint64_t interfaces = 0, trantype = 0;
    Q_hash_multi_u64_get_uint(md->driver_state, interfaces_key, &interfaces);
    Q_hash_multi_u64_get_uint(md->driver_state, trantype_key, &trantype);
    if ((interfaces & 2) == 0) {
        QD_idtech_log_error(md, QD_RESULT_INVALIDUSE, "emv start called when emv support is disabled");
        return false;
    }
    time_t now = static_cast<time_t>(Q_time());
    struct tm tm {};
    localtime_r(&now, &tm);
    char date[16], clock[16];
    std::strftime(date, sizeof date, "%y%m%d", &tm);
    std::strftime(clock, sizeof clock, "%H%M%S", &tm);
    const char *type = trantype == 4                                         ? "30"
                       : (trantype == 2 || (trantype >= 6 && trantype <= 9)) ? "20"
                                                                             : "00";
    Buf tlvs = new_buf();
    QD_idtech_write_tlv_hex(tlvs.get(), "9F02", amount_digits(stored_amount(md, amount_key)).c_str());
    QD_idtech_write_tlv_hex(tlvs.get(), "9F03", "000000000000");
    QD_idtech_write_tlv_hex(tlvs.get(), "9A", date);
    QD_idtech_write_tlv_hex(tlvs.get(), "9F21", clock);
    QD_idtech_write_lang_tlv_buf(tlvs.get(), QD_dev_get_current_language(md));
    QD_idtech_write_tlv_hex(
        tlvs.get(), "DFEE1A",
        "4F50575A5F205F245F255F2D5F34849F20DFEE12DFEE23DFEF4D829A9C5F2A9F069F079F099F1A9F1E9F339F"
        "359F41");
    QD_idtech_write_tlv_hex(tlvs.get(), "9C", type);
    Q_buf_add_str(body, first_byte ? "01" : "00");
    Q_buf_add_str(body, "FFFFFFFF");
    add_tlvs(md, body, tlvs.get());
    return true;
}

QD_API void QD_idtech_write_continue_payment(QD_t *md, Q_buf_t *body, uint64_t amount_key) {
    if (md == nullptr || body == nullptr) {
        return;
    }
    Buf tlvs = new_buf();
    QD_idtech_write_tlv_hex(tlvs.get(), "9F02", amount_digits(stored_amount(md, amount_key)).c_str());
    QD_idtech_write_lang_tlv_buf(tlvs.get(), QD_dev_get_current_language(md));
    QD_idtech_write_tlv_hex(tlvs.get(), "DFEE1A", "959B9F029F039F109F139F269F279F349F369F379F4D9F4F5F2D99");
    Q_buf_add_str(body, "00");
    Q_buf_add_str(body, "FFFF");
    add_tlvs(md, body, tlvs.get());
}

QD_API void QD_idtech_write_complete_payment(QD_t *md, Q_buf_t *body, uint64_t icc_key,
                                             uint64_t offline_key) {
    if (md == nullptr || body == nullptr) {
        return;
    }
    bool offline = false;
    Q_hash_multi_u64_get_bool(md->driver_state, offline_key, &offline);
    const char *icc = Q_hash_multi_u64_get_str_direct(md->driver_state, icc_key);
    std::string host = icc != nullptr ? icc : "";
    Q_buf_add_str(body, offline ? "00" : "01");
    Q_buf_add_str(body, host.c_str());
    char err[128] = "";
    Q_hash_dict_t *tags = host.empty() ? nullptr : Q_tlv_parse_tlv(host.c_str(), err, sizeof err, 0);
    const char *arc = tags != nullptr ? Q_tlv_tag_get_data_raw(tags, "8A") : nullptr;
    std::string a = arc != nullptr ? arc : "";
    Q_hash_dict_destroy(tags);
    if (a.size() == 4) {
        std::string value;
        // The host's response code takes its place among the four codes
        // the kernel reads.
        if (a == "3030" || a == "3130" || a == "3131") {
            value = a + "303130350000";
        } else if (a == "3031" || a == "3032") {
            value = "3030" + a + "30350000";
        } else if (a == "5A33" || a == "7A33") {
            value = "303030315A330000";
        }
        if (!value.empty()) {
            QD_idtech_write_tlv_hex(body, "DFEE1B", value.c_str());
        }
    }
    QD_idtech_write_lang_tlv_buf(body, QD_dev_get_current_language(md));
}

} // extern "C"
