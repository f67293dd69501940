// What a NEO reader reports once it has read a card: the attribution byte
// (which interface read it) and the result tags, DFEE25 for swipe and chip,
// DFEE02 or FFEE1F for a tap, turned into the operation's result code,
// "error" text and EMV status reports.  Also the contactless limit of an
// AID.
#include "neo/neo_int.h"

#include <corlane/codec.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

// The value of a tag as bytes; false when it is missing (found stays
// false) or not exactly want bytes of hex.
bool tag_bytes(const Q_hash_dict_t *tags, const char *tag, uint8_t *out, size_t want, bool *found,
               std::string *text) {
    const char *v = tags != nullptr ? Q_hash_dict_get(tags, tag) : nullptr;
    *found = v != nullptr;
    if (v == nullptr) {
        return false;
    }
    *text = v;
    size_t n = 0;
    // The length is compared before decoding, so four wanted bytes means exactly eight hex digits;
    // longer or shorter text is refused rather than cut or padded.
    return std::strlen(v) == want * 2 && Q_bincodec_decode(Q_BINCODEC_HEX, v, want * 2, out, want, &n) &&
           n == want;
}

// Returns true only when neither tag is present. A well-formed tag means the tap failed, whatever
// its code, and a malformed one is a generic failure. DFEE02 is preferred over FFEE1F when both
// exist.
bool cless_check(QD_t *h, const Q_hash_dict_t *tags) {
    const char *tag = tags != nullptr && Q_hash_dict_has(tags, "DFEE02") ? "DFEE02" : "FFEE1F";
    uint8_t b[4] = {};
    bool found = false;
    std::string text;
    if (!tag_bytes(tags, tag, b, sizeof b, &found, &text)) {
        if (!found) {
            return true;
        }
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Transaction failed: Invalid error code data, unknown error");
        return false;
    }
    uint8_t code = b[0], sw1 = b[1], sw2 = b[2], rf = b[3];
    if (code != 0x00 && code != 0x23 && code != 0x43) {
        // The finder falls back to a catch-all row, so row is never null, even for a code the
        // table does not list.
        const neo_cless_code_t *row = neo_cless_code_find(code);
        h->result = row->result;
        QD_dev_log(h, QD_LOG_INFO, "DFEE02 error code %02X: %s", code, row->text);
        if (row->emv_status != 0) {
            QD_emvstatus_update(h, row->emv_status);
        }
    } else {
        // These codes carry no result of their own, yet the tap failed: the
        // operation must not end as a success.
        h->result = QD_RESULT_FAILURE_CLESS;
    }
    const char *card_text = nullptr;
    if (code == 0x20) {
        // For code 0x20 the card's own status bytes can explain the failure, but not when they
        // report success. 90 00 and 92 05 keep the general text, while 6A 82 is looked up and
        // gives "File not found".
        bool ok_sw = sw1 == 0x00 || sw1 == 0x61 || sw1 == 0x9F ||
                     ((sw1 == 0x90 || sw1 == 0x91) && sw2 == 0x00) || (sw1 == 0x92 && sw2 <= 0x09);
        if (!ok_sw) {
            card_text = neo_card_status_text(sw1, sw2);
        }
    }
    const char *rf_name = nullptr, *rf_desc = nullptr;
    neo_rf_state(rf, &rf_name, &rf_desc);
    QD_dev_log(h, QD_LOG_INFO, "RF State Code: %02X", rf);
    QD_dev_log(h, QD_LOG_INFO, "RF State: %s", rf_name);
    QD_dev_log(h, QD_LOG_INFO, "RF State Desc: %s", rf_desc);
    const char *failure = card_text != nullptr ? card_text : "Tap failure";
    QD_dev_log(h, QD_LOG_INFO, "Device returned error code %02X (%s)", code, failure);
    neo_log_error(h, QD_RESULT_NONE, "Transaction failed: %s", failure);
    return false;
}

// Unlike a tap, a missing tag is an error here, because swipe and chip reads are expected to carry
// a result code.
bool emv_check(QD_t *h, const Q_hash_dict_t *tags, uint16_t *code_out) {
    const char *v = tags != nullptr ? Q_hash_dict_get(tags, "DFEE25") : nullptr;
    if (v == nullptr) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Transaction failed: Missing EMV result code");
        return false;
    }
    if (std::strlen(v) != 4) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Transaction failed: Invalid EMV result code (%s)", v);
        return false;
    }
    uint8_t b[2] = {};
    size_t n = 0;
    if (!Q_bincodec_decode(Q_BINCODEC_HEX, v, 4, b, sizeof b, &n) || n != 2) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Transaction failed: Error decoding EMV result code");
        return false;
    }
    // The two low bits of the first byte are dropped before the lookup, so bytes 32 02 and 30 02
    // both become 0x3002.
    auto code = static_cast<uint16_t>((b[0] & 0xFC) << 8 | b[1]);
    if (code_out != nullptr) {
        *code_out = code;
    }
    const neo_emv_code_t *row = neo_emv_code_find(code);
    // The table gives this code a successful result, so the result dictionary entry is what tells
    // a fallback swipe from an ordinary one.
    if (code == 0x0007) {
        Q_hash_dict_insert(qd::result_dict(h), "emv_fallback", "chipmalfunction");
    }
    QD_dev_log(h, QD_LOG_DETAIL, "Received DFEE25 response code %04X: %s", code, row->text);
    if (row->emv_status != 0) {
        QD_emvstatus_update(h, row->emv_status);
    }
    // Rows with result 1 have a null error text, so they have to return here before that text is
    // formatted.
    if (row->result < QD_RESULT_FUNCNOTSUPPORTED) {
        return true;
    }
    neo_log_error(h, row->result, "%s", row->error);
    return false;
}

} // namespace

extern "C" {

// The swipe bit is tested first and wins over the contactless bit. 0x11 is a contactless MSD read,
// 0x01 contactless EMV, 0x08 a swipe and 0x00 a contact chip. 0x10 counts only together with 0x01.
uint32_t neo_read_attribution(QD_t *h, uint8_t attribution, bool *msd) {
    bool is_msd = false;
    uint32_t iface;
    const char *text;
    if ((attribution & 0x02) != 0) {
        QD_dev_log(h, QD_LOG_INFO, "Only TDES encryption mode is supported");
    }
    if ((attribution & 0x08) != 0) {
        text = "Swipe MSR Transaction";
        iface = QD_INTERFACE_MSR;
    } else if ((attribution & 0x01) != 0) {
        iface = QD_INTERFACE_CONTACTLESS;
        is_msd = (attribution & 0x10) != 0;
        text = is_msd ? "Contactless MSD Transaction" : "Contactless EMV Transaction";
    } else {
        text = "Contact Chip Transaction";
        iface = QD_INTERFACE_CONTACT;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "%s", text);
    if (h != nullptr) {
        // Keeps the interface in the driver state, so it can be looked up after this call has
        // returned.
        Q_hash_multi_u64_insert_uint(h->driver_state, NEO_KEY_READ_IFACE, iface);
    }
    if (msd != nullptr) {
        *msd = is_msd;
    }
    return iface;
}

// The code is cleared first and filled only on the non-contactless path, once the tag has decoded.
// Zero is also a real approval code, so callers must go by the return value.
bool neo_check_result(QD_t *h, uint32_t iface, const Q_hash_dict_t *tags, uint16_t *code) {
    if (code != nullptr) {
        *code = 0;
    }
    return iface == QD_INTERFACE_CONTACTLESS ? cless_check(h, tags) : emv_check(h, tags, code);
}

// A missing handle, missing load, or null or empty field gives "9999.99". A null aid is looked up
// as an empty string.
char *neo_get_cless_limit(QD_t *h, const char *aid) {
    const char *v = h != nullptr && h->load != nullptr
                        ? QD_load_get_emvfield(h->load, aid != nullptr ? aid : "", 6, true)
                        : nullptr;
    std::string text = v != nullptr && *v != '\0' ? v : "9999.99";
    Q_buf_t *b = Q_buf_create(text.size() + 1);
    Q_buf_add_str(b, text.c_str());
    size_t n = 0;
    // The text is detached before the buffer is destroyed, so that it outlives the buffer and can
    // be returned.
    char *out = Q_buf_detach(b, &n);
    Q_buf_destroy(b);
    return out;
}

} // extern "C"
