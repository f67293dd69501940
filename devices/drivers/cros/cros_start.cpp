// What the host sends a CROS reader to start a card payment: the Start EMV
// data (transaction type, the card entries allowed, the reader's own
// time-outs), the date and time, and the amount.
#include "cros/cros_int.h"

#include <corlane/buf.h>
#include <corlane/clock.h>
#include <corlane/sm.h>
#include <telvar/tlv.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using qd::cros::bcd;
using qd::cros::st;
using qd::cros::text_of;
using qd::cros::tlv;

// The time for presenting a card when CROS_TIMEOUT is absent or negative.
constexpr int64_t ENTRY_TIMEOUT_MS = 150000;
// The overall timer gives the reader this much beyond its own time-out.
constexpr uint64_t OVERALL_GRACE_MS = 3000;
// The reader refuses an amount of zero; 1.23 stands in for it.
constexpr uint64_t ZERO_AMOUNT_SENT = 123;

// Keeps the low eight bits as a string of length one, so a zero still makes a one-byte value.
std::string byte(int v) {
    return std::string(1, static_cast<char>(v));
}

// A load field of the terminal table as hex bytes, or the default.
std::string load_hex(QD_t *h, uint64_t field, const char *def) {
    // A missing table, a missing field and an empty field all lead to the default.
    const char *v = h->load != nullptr ? QD_load_get_emvfield(h->load, "", field, false) : nullptr;
    std::string t = v != nullptr && *v != '\0' ? v : def;
    // Hex needs whole bytes, so an odd count of digits gets a leading zero: "840" becomes "0840"
    // and then the bytes 08 40.
    if (t.size() % 2 != 0) {
        t = "0" + t;
    }
    std::string out;
    // A field that is not hex gives way to the default. That second result is not checked, so def
    // must itself be valid hex.
    if (!qd::cros::unhex(t.c_str(), out)) {
        qd::cros::unhex(def, out);
    }
    return out;
}

// How long the host has to pick an application once the list has been offered to it.
constexpr uint64_t HOST_SELECT_MS = 150000;
// Tag 8A, the authorisation response code, with length 2 and the characters "00", which mean
// approved.
constexpr const char *MSD_COMPLETION = "8A023030";

// Every card interface the reader has.
constexpr uint64_t ALL_INTERFACES = QD_INTERFACE_MSR | QD_INTERFACE_CONTACT | QD_INTERFACE_CONTACTLESS;

// The EMV statuses of the card entry, each asking for what it may take.
enum : int {
    ASK_INSERT_SWIPE_TAP = 13,
    ASK_INSERT_TAP = 14,
    ASK_INSERT_SWIPE = 15,
    ASK_SWIPE_TAP = 16,
    ASK_INSERT = 17,
    ASK_SWIPE = 18,
    ASK_TAP = 19,
};

// The EMV status the card entry shows for its interfaces; 0 (none) for
// none or for bits the reader does not know.
int card_entry_status(uint64_t ifaces) {
    // The match is on the whole value, so one extra bit beside known interfaces is enough to give
    // 0.
    switch (ifaces) {
    case QD_INTERFACE_MSR:
        return ASK_SWIPE;
    case QD_INTERFACE_CONTACT:
        return ASK_INSERT;
    case QD_INTERFACE_CONTACTLESS:
        return ASK_TAP;
    case QD_INTERFACE_MSR | QD_INTERFACE_CONTACT:
        return ASK_INSERT_SWIPE;
    case QD_INTERFACE_MSR | QD_INTERFACE_CONTACTLESS:
        return ASK_SWIPE_TAP;
    case QD_INTERFACE_CONTACT | QD_INTERFACE_CONTACTLESS:
        return ASK_INSERT_TAP;
    case ALL_INTERFACES:
        return ASK_INSERT_SWIPE_TAP;
    default:
        return 0;
    }
}

// aid and iin are hex text as the tag set returns them. confirm says that the card wants the
// customer to agree before this application is used.
struct Candidate {
    int number;
    std::string aid, iin, name;
    bool confirm;
};

// Text of nothing but white space gives an empty string. For " DEBIT " the first kept index is 1
// and the last is 5, so 5 - 1 + 1 = 5 characters remain.
std::string trimmed(const std::string &t) {
    size_t a = t.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) {
        return "";
    }
    return t.substr(a, t.find_last_not_of(" \t\r\n") - a + 1);
}

} // namespace

extern "C" {

// Collects the candidates, drops those a US common debit application stands for, then settles on
// one or offers the list to the host. The choice travels in CROS_APP to the RETURN_APP state.
int QD_cros_select_app(QD_t *h, const uint8_t *data, size_t len, uint64_t *next) {
    std::vector<Candidate> cands;
    int number = 0;
    for (auto &[tag, list] : qd::cros::tlv_items(data, len)) {
        if (tag != "BF0C") {
            continue;
        }
        for (auto &[etag, entry] : qd::cros::tlv_items(list)) {
            if (etag != "61") {
                continue;
            }
            // Counts each 61 entry, even one skipped below for lack of an AID, so a number stays
            // the entry's position in the list. If the second of three has no AID, the candidates
            // are 0 and 2.
            int n = number++;
            char err[128] = "";
            Q_hash_dict_t *t = Q_tlv_parse_tlv(qd::cros::hex(entry).c_str(), err, sizeof err, 0);
            // One unreadable entry ends the whole selection; the others are not offered without
            // it.
            if (t == nullptr) {
                QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR, "Couldn't parse app tags during selection: %s",
                                  err);
                return Q_SM_ERROR;
            }
            // The AID is taken from 4F, or from 84 when 4F is absent. An entry with neither is
            // left out.
            const char *aid = Q_tlv_tag_get_data_raw(t, "4F");
            if (aid == nullptr) {
                aid = Q_tlv_tag_get_data_raw(t, "84");
            }
            if (aid != nullptr && *aid != '\0') {
                Candidate c{n, aid, "", "", false};
                const char *iin = Q_tlv_tag_get_data_raw(t, "42");
                c.iin = iin != nullptr ? iin : "";
                const char *prio = Q_tlv_tag_get_data_raw(t, "87");
                std::string b;
                // The top bit of the priority byte asks for confirmation: 0x81 sets confirm, 0x01
                // does not. A missing tag or one not exactly a byte long leaves it false and is
                // logged.
                if (prio != nullptr && qd::cros::unhex(prio, b) && b.size() == 1) {
                    c.confirm = (static_cast<uint8_t>(b[0]) & 0x80) != 0;
                } else {
                    QD_dev_log(h, QD_LOG_INFO, "Could not interpret tag 87: %s", prio != nullptr ? prio : "");
                }
                const char *name = Q_tlv_tag_get_data_raw(t, "9F12");
                c.name = trimmed(text_of(name != nullptr ? name : Q_tlv_tag_get_data_raw(t, "50")));
                QD_dev_log(h, QD_LOG_INFO, "App candidate #%d: %s, IIN %s, confirmation %s, %s", c.number,
                           c.aid.c_str(), c.iin.c_str(), c.confirm ? "yes" : "no", c.name.c_str());
                cands.push_back(c);
            }
            // The candidate holds its own copies of the strings, so the set can go now.
            Q_hash_dict_destroy(t);
        }
        // Only the first BF0C template is read.
        break;
    }
    // Also reached when there was no BF0C, no 61 entry, or no entry with an AID.
    if (cands.empty()) {
        QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR, "app list in selection message is empty");
        return Q_SM_ERROR;
    }
    if (cands.size() > 1) {
        // A US common debit application stands for its card: the other
        // applications with the same IIN go.
        std::vector<Candidate> kept;
        for (const Candidate &c : cands) {
            bool shadowed = false;
            for (const Candidate &d : cands) {
                // Needs a debit AID on the other side and a matching IIN that is not empty, so an
                // application without an IIN is kept. A debit application is not dropped itself,
                // which means the filter cannot empty the list.
                shadowed = shadowed || (!QD_icc_is_us_common_debit_aid(c.aid.c_str()) && !c.iin.empty() &&
                                        QD_icc_is_us_common_debit_aid(d.aid.c_str()) && d.iin == c.iin);
            }
            if (!shadowed) {
                kept.push_back(c);
            }
        }
        cands = kept;
    }
    // Tested after the filter, so a pair cut down to one needs no question to the host.
    if (cands.size() == 1) {
        Q_hash_multi_u64_insert_uint(st(h), CROS_APP, static_cast<uint64_t>(cands[0].number));
        *next = cros_payment_start::RETURN_APP;
        return Q_SM_NEXT;
    }
    if (h->extselect_cb != nullptr) {
        // Maps each candidate's number, as text, to its name. The numbers are the list positions,
        // so they can have gaps.
        Q_hash_dict_t *offer = Q_hash_dict_create(8, 75, 0);
        for (const Candidate &c : cands) {
            Q_hash_dict_insert(offer, std::to_string(c.number).c_str(), c.name.c_str());
        }
        QD_extselect_update(h, 1, offer);
        Q_hash_dict_destroy(offer);
        // Limits the wait in HOST_CHOICE to 150 s when there is an operation timer.
        if (h->op_timer != nullptr) {
            Q_event_timer_start(h->op_timer, HOST_SELECT_MS);
        }
        *next = cros_payment_start::HOST_CHOICE;
        return Q_SM_NEXT;
    }
    // With no callback to ask, the first candidate that needs no confirmation wins, in the
    // reader's order. If all need it, number 0 is returned.
    uint64_t chosen = 0;
    for (const Candidate &c : cands) {
        if (!c.confirm) {
            chosen = static_cast<uint64_t>(c.number);
            break;
        }
    }
    Q_hash_multi_u64_insert_uint(st(h), CROS_APP, chosen);
    *next = cros_payment_start::RETURN_APP;
    return Q_SM_NEXT;
}

// Starts from an empty string, then appends the tags in order. It also restarts the overall timer
// and may report a card entry status, so it does more than build data.
void QD_cros_start_emv_data(QD_t *h, std::string *out) {
    out->clear();
    int64_t type = 0;
    Q_hash_multi_u64_get_int(st(h), CROS_TRANTYPE, &type);
    switch (type) {
    case QD_TRANTYPE_NONE:
    case QD_TRANTYPE_PURCHASE:
    case QD_TRANTYPE_VERIFICATION:
    case QD_TRANTYPE_ACTIVATION:
    case QD_TRANTYPE_OPEN_TAB:
        *out += tlv("9C", byte(0x04));
        break;
    case QD_TRANTYPE_REFUND:
    case QD_TRANTYPE_RELOAD:
    case QD_TRANTYPE_CASHOUT:
    case QD_TRANTYPE_ADMINISTRATIVE:
    case QD_TRANTYPE_NONFINANCIAL:
        *out += tlv("9C", byte(0x14));
        break;
    case QD_TRANTYPE_BALANCE:
        *out += tlv("9C", byte(0x06));
        break;
    // Other types send no 9C at all.
    default:
        break;
    }
    // Forgets a mark left from an earlier start.
    Q_hash_multi_u64_remove(st(h), CROS_CARD_ASKED);
    // A keyed card sends 9 in DF0E and reports no card entry status.
    if (Q_hash_multi_u64_has(st(h), CROS_KEYED)) {
        *out += tlv("DF0E", byte(9));
    } else {
        uint64_t ifaces = 0;
        Q_hash_multi_u64_get_uint(st(h), CROS_INTERFACES, &ifaces);
        int status = card_entry_status(ifaces);
        // An unknown bit in ifaces suppresses the status only; the mask below still sends the
        // interfaces that are known.
        if (status != 0) {
            QD_emvstatus_update(h, status);
        }
        // The reader takes the interfaces in the library's own bits.
        *out += tlv("DF0E", byte(static_cast<int>(ifaces & ALL_INTERFACES)));
    }
    int64_t ms = ENTRY_TIMEOUT_MS, given = 0;
    // A given time of 0 is accepted as it is; only an absent or negative one keeps the default.
    if (Q_hash_multi_u64_get_int(st(h), CROS_TIMEOUT, &given) && given >= 0) {
        ms = given;
    }
    QD_cros_t *d = QD_dev_cros_data(h);
    if (d != nullptr && d->overall_timer != nullptr) {
        // Uses the time before it is rounded or capped: the default 150000 gives 153000 ms.
        Q_event_timer_start(d->overall_timer, static_cast<uint64_t>(ms) + OVERALL_GRACE_MS);
    }
    // Rounds up, so 1500 ms becomes (1500 + 999) / 1000 = 2 s and a short time does not turn into
    // 0. The cap is 9999 because two BCD bytes hold four digits.
    uint64_t secs = ms > 9999000 ? 9999 : (static_cast<uint64_t>(ms) + 999) / 1000;
    *out += tlv("DF60", bcd(secs, 2));
    // 99 99 is the largest value two BCD bytes can hold.
    for (const char *t : {"DF61", "DF64", "DF65", "DF67", "DF68"}) {
        *out += tlv(t, "\x99\x99");
    }
    QD_cros_datetime_data(h, out);
}

// Appends to out without clearing it, so QD_cros_start_emv_data can add it to tags already there.
void QD_cros_datetime_data(QD_t *, std::string *out) {
    time_t now = static_cast<time_t>(Q_time_ms() / 1000);
    struct tm t {};
    localtime_r(&now, &t);
    // Plain binary bytes in local time, not BCD. tm_year counts from 1900 and tm_mon from 0, so
    // 125 and 11 become 25 and 12 and go out as 0x19 and 0x0C.
    std::string v = byte(t.tm_year % 100) + byte(t.tm_mon + 1) + byte(t.tm_mday) + byte(t.tm_hour) +
                    byte(t.tm_min) + byte(t.tm_sec);
    *out += tlv("DF04", v);
}

void QD_cros_set_amount_data(QD_t *h, std::string *out) {
    out->clear();
    // Marks a keyed payment in the state as the amount is prepared.
    if (Q_hash_multi_u64_has(st(h), CROS_KEYED)) {
        Q_hash_multi_u64_insert_bool(st(h), CROS_KEYED_NO_TIMER, true);
    }
    uint64_t amount = 0;
    // An absent amount stays 0, so it too is sent as 00 00 00 00 01 23. The state keeps its own
    // value; only the data sent differs.
    Q_hash_multi_u64_get_uint(st(h), CROS_AMOUNT, &amount);
    *out += tlv("9F02", bcd(amount == 0 ? ZERO_AMOUNT_SENT : amount, 6));
    *out += tlv("9F03", std::string(6, '\0'));
    *out += tlv("5F2A", load_hex(h, 3, "0840"));
    *out += tlv("5F36", load_hex(h, 4, "02"));
}

// Turns the reader's data for the server into result entries, then picks the way on: back to
// DISPATCH for batch or reversal data, finished for a chip card, or FAKE_COMPLETE for a
// magnetic-stripe tap.
int QD_cros_go_online(QD_t *h, const uint8_t *data, size_t len, uint64_t *next) {
    QD_cros_t *d = QD_dev_cros_data(h);
    if (d == nullptr) {
        return Q_SM_ERROR;
    }
    // The reader has answered, so its time limit must not run on while the host is busy.
    if (d->overall_timer != nullptr) {
        Q_event_timer_stop(d->overall_timer);
    }
    std::string raw;
    // kind is the tag that was found and raw its contents, themselves a list of tags that is
    // parsed below.
    std::string kind = qd::cros::first_of(data, len, {"DF3B", "DF3C", "DF3D"}, &raw);
    std::string value = qd::cros::hex(raw);
    if (kind.empty()) {
        QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR, "Device request to send data to server was empty");
        return Q_SM_ERROR;
    }
    QD_dev_log(h, QD_LOG_INFO, "%s",
               kind == "DF3B"   ? "Send to server: Online Process Data (GO ONLINE)"
               : kind == "DF3C" ? "Send to server: Batch Data"
                                : "Send to server: Reversal Data");
    char err[128] = "";
    Q_hash_dict_t *set = Q_tlv_parse_tlv(value.c_str(), err, sizeof err, Q_TLV_PARSE_SECRET);
    if (set == nullptr) {
        QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR, "Couldn't parse EMV auth message data: %s", err);
        return Q_SM_ERROR;
    }
    const char *aid = Q_tlv_tag_get_data_raw(set, "9F06");
    // 9F06 comes first, then 4F, then 84; a value already found is kept.
    for (const char *alt : {"4F", "84"}) {
        aid = aid != nullptr ? aid : Q_tlv_tag_get_data_raw(set, alt);
    }
    // Fills in 9F53 for this brand only when the reader sent none, so a value from the reader is
    // not overwritten.
    if (aid != nullptr && QD_icc_brand(aid) == 4 && Q_tlv_tag_get_data_raw(set, "9F53") == nullptr) {
        char code[8] = "";
        QD_icc_gen_9F53(h, code, sizeof code);
        Q_tlv_tag_insert_binary(set, "9F53", code, nullptr, 0);
    }
    int64_t type = 0;
    // A balance inquiry carries no amount, but the reader may have been started with 1.23 in place
    // of zero, so both amounts are set to zero for the host.
    if (Q_hash_multi_u64_get_int(st(h), CROS_TRANTYPE, &type) && type == QD_TRANTYPE_BALANCE) {
        Q_tlv_tag_insert_binary(set, "9F02", "000000000000", nullptr, 0);
        Q_tlv_tag_insert_binary(set, "9F03", "000000000000", nullptr, 0);
    }
    Q_hash_dict_t *res = qd::result_dict(h);
    bool msd = false;
    const char *mode = Q_tlv_tag_get_data_raw(set, "9F39");
    // The value is hex text read as decimal, so the byte 0x91 compares as 91 and 0x07 as 7. A
    // missing tag gives -1, which matches no case.
    int entry = mode != nullptr ? std::atoi(mode) : -1;
    if (entry == 91 || entry == 7) {
        msd = entry == 91;
        Q_hash_dict_insert(res, "rfid", "yes");
        d->contactless = true;
    } else if (entry == 5 || entry == 95) {
        Q_hash_multi_u64_insert_bool(st(h), CROS_CARD_IN, true);
    }
    // C7, C4 and C8 have to be read before the loop further down removes them from the set.
    const char *ksn = Q_tlv_tag_get_data_raw(set, "C7");
    if (ksn != nullptr && *ksn != '\0') {
        std::string id = std::string("Ferrolatch|") + ksn;
        Q_hash_dict_insert(res, "e_id", id.c_str());
        QD_dev_log(h, QD_LOG_INFO, "e_id: %s", id.c_str());
    }
    const char *masked = Q_tlv_tag_get_data_raw(set, "C4");
    const char *enc = Q_tlv_tag_get_data_raw(set, "C8");
    // Track data needs both the masked and the encrypted part; with one of them missing, no entry
    // is made.
    if (masked != nullptr && *masked != '\0' && enc != nullptr && *enc != '\0') {
        std::string m = masked;
        // Each F becomes a star and the stars at the end are cut off: "1234FFFF5678FF" turns into
        // "1234****5678".
        for (char &c : m) {
            c = c == 'F' ? '*' : c;
        }
        while (!m.empty() && m.back() == '*') {
            m.pop_back();
        }
        const char *exp = Q_tlv_tag_get_data_raw(set, "5F24");
        // Adds the first four digits of 5F24, the year and month of expiry, so the text ends like
        // "=2912|". Without a usable date it ends in "=|".
        m += "=" + (exp != nullptr && std::strlen(exp) > 3 ? std::string(exp, 4) : std::string()) + "|";
        Q_hash_dict_insert(res, "e_trackdata", (m + enc).c_str());
        // Logs the masked part and only the length of the encrypted one.
        QD_dev_log(h, QD_LOG_INFO, "e_trackdata: %s (%zu encrypted characters)", m.c_str(), std::strlen(enc));
    }
    // Removed before both the log dump and the output below, so these tags appear in neither.
    for (const char *t : {"C0", "C2", "C4", "C7", "C8"}) {
        Q_tlv_tag_remove(set, t);
    }
    if (msd) {
        Q_tlv_tag_remove(set, "9F33");
    }
    Q_buf_t *dump = Q_buf_create(256);
    if (Q_tlv_dump_tags_log(set, dump)) {
        QD_dev_log(h, QD_LOG_DEBUG, "Tags:\n%s", Q_buf_str(dump));
    }
    Q_buf_destroy(dump);
    char *icc = Q_tlv_output_tlv(0, set, err, sizeof err);
    // The tag pointers taken above, such as aid and masked, come from this set and must not be
    // used after this line.
    Q_hash_dict_destroy(set);
    // When the output failed, an empty string is stored.
    QD_icc_set(h, icc != nullptr ? icc : "", true);
    Q_free(icc);
    if (msd) {
        const char *v = Q_hash_dict_get(res, "icc");
        // Copied first, because removing the entry can free the text v points to.
        std::string moved = v != nullptr ? v : "";
        Q_hash_dict_remove(res, "icc");
        Q_hash_dict_insert(res, "icc_nonemv", moved.c_str());
        Q_hash_multi_u64_insert_bool(st(h), CROS_MSD, true);
    }
    // Batch and reversal data are stored in the result, but the host is not asked for a decision,
    // so none of the go-online entries below are made.
    if (kind != "DF3B") {
        *next = cros_payment_start::DISPATCH;
        return Q_SM_NEXT;
    }
    Q_hash_dict_insert(res, "goonline", "yes");
    Q_hash_multi_u64_insert_bool(st(h), CROS_IN_EMV, true);
    Q_hash_multi_u64_insert_bool(st(h), CROS_SEND_DATA, true);
    QD_dev_log(h, QD_LOG_INFO, "GO ONLINE");
    // A chip card still needs the host's answer, so the machine ends here and "needcomplete" tells
    // the caller that a completion must follow.
    if (!msd) {
        Q_hash_dict_insert(res, "needcomplete", "yes");
        return Q_SM_DONE;
    }
    // The reader completes a magnetic-stripe tap itself: the host's answer
    // is an approval of its own.
    Q_hash_multi_u64_insert_str(st(h), CROS_ONLINE_DATA, MSD_COMPLETION);
    // The payment goes to the host, so it is marked as not offline before the prepared approval is
    // passed on.
    Q_hash_multi_u64_insert_bool(st(h), CROS_OFFLINE, false);
    *next = cros_payment_start::FAKE_COMPLETE;
    return Q_SM_NEXT;
}

} // extern "C"
