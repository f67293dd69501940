// The first half of a card sale on an RBA terminal: the transaction type,
// the contactless configuration and the amount told to the terminal, the
// card prompt, the card reply (swipe, tap, chip, quick chip), and for a
// chip card the terminal's EMV kernel driven through the "33." messages
// until the card's first data set is there for the host.  The EMV keys of
// the per-operation state outlive a finished start (continue and complete
// need them); an error or a cancel clears them.
#include "rba/rba_card.h"
#include "rba/rba_flows.h"
#include "rba/rba_prompt.h"

#include "messaging.h"

#include <corlane/text.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace rbaf;

namespace {

// The states of the EMV-start machine (the RBA one adds the two removal waits).
#define RBA_EMV_START_STATES(S)                                                                              \
    S(START, 1)                                                                                              \
    S(CARD_REQUEST, 2)                                                                                       \
    S(CARD_REPLY, 3)                                                                                         \
    S(STATUS_REQUEST, 4)                                                                                     \
    S(INIT, 5)                                                                                               \
    S(EMV, 6)                                                                                                \
    S(AMOUNT, 7)                                                                                             \
    S(RESUME, 8)                                                                                             \
    S(REMOVE_CARD, 9)                                                                                        \
    S(REMOVE_CARD_CHECK, 10)
// card_entry picks its next state by these bare numbers (4, 5 and 6 for the EMV steps, 9 and 10
// for the removal waits), so a state renumbered here has to be renumbered there as well.
Q_SM_STATES(rba_emv_start, RBA_EMV_START_STATES)
#undef RBA_EMV_START_STATES

constexpr uint32_t FLAGS_EMV = Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK;
// Every card interface a card request can name.
constexpr uint64_t ALL_INTERFACES = QD_INTERFACE_MSR | QD_INTERFACE_CONTACT | QD_INTERFACE_CONTACTLESS;
// The card-entry wait: the last payment start's, or the card wait of a
// start that gave none.  Never "no limit": a begin on a fresh handle would
// otherwise wait for the card for ever.
uint64_t card_wait(QD_t *h) {
    // Only a missing key falls back to RBA_TIMEOUT_CARD. A stored 0 comes back as 0, and both
    // users of this value then start no timer at all.
    uint64_t v = 0;
    return Q_hash_multi_u64_get_uint(st(h), RBA_CARD_WAIT_MS, &v) ? v : RBA_TIMEOUT_CARD;
}

void yes(QD_t *h, const char *key) {
    Q_hash_dict_insert(qd::result_dict(h), key, "yes");
}

// Works on the per-operation state only; what has already been put into the result dictionary for
// the caller stays there.
void remove_keys(QD_t *h, std::initializer_list<uint64_t> keys) {
    for (uint64_t k : keys) {
        Q_hash_multi_u64_remove(st(h), k);
    }
}

// ---- set transaction type ----

int tt_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    uint64_t type = trantype(h);
    std::string msg = "14.";
    // The type is checked before a code is picked, so an operation without one ends here and
    // nothing is sent to the terminal.
    if (type == QD_TRANTYPE_NONE) {
        QD_dev_rba_set_result(h, QD_RESULT_INVALIDUSE, "Failed to determine transaction type");
        return Q_SM_ERROR;
    }
    if (type == QD_TRANTYPE_PURCHASE || type == QD_TRANTYPE_ACTIVATION || type == QD_TRANTYPE_OPEN_TAB) {
        msg += "01";
    } else if (runs_as_refund(type)) {
        msg += "03";
    } else if (type == QD_TRANTYPE_VERIFICATION || type == QD_TRANTYPE_BALANCE) {
        // The separate code needs firmware 170000 or later. A balance inquiry goes out as "14.05"
        // on 170000 and as "14.01", the code of a sale, on 169999.
        msg += QD_dev_rba_card_fw(h) > 169999 ? "05" : "01";
    }
    send(h, msg, RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

// ---- contactless configuration ----

int cless_config_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // Q_SM_DONE ends this small machine before its reply state: no request went out, so there
    // would be no answer to wait for. The limit means that firmware 210000 is the first to get a
    // configuration.
    if (QD_dev_rba_card_fw(h) <= 209999 || !QD_dev_rba_can_emv_cless(h)) {
        return Q_SM_DONE;
    }
    uint64_t type = trantype(h);
    if (type == QD_TRANTYPE_NONE) {
        QD_dev_rba_set_result(h, QD_RESULT_INVALIDUSE, "Failed to determine transaction type");
        return Q_SM_ERROR;
    }
    // The configuration file follows the transaction type, so it has to be sent for each start: a
    // sale after a refund needs EMVCLESS.XML back in place of EMVCLPR.XML.
    bool pan_only = runs_as_refund(type);
    send(h, std::string("33.08.0000") + FS + "C" + FS + "H:" + (pan_only ? "EMVCLPR.XML" : "EMVCLESS.XML"),
         RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int cless_config_reply(void *d, uint64_t *) {
    std::string body;
    // The arrival of a message 33 is what moves the machine on; its body is not looked at here.
    return reply(dev(d), 33, body) ? Q_SM_NEXT : Q_SM_WAIT;
}

// ---- amount ----

std::string amount_message(QD_t *h, bool &ok) {
    // The bytes are copied into the string by length before the buffer is destroyed. The string
    // may be sent only when ok is true, which both callers check first.
    Q_buf_t *b = Q_buf_create(16);
    ok = QD_dev_rba_format_amount_message(h, b);
    std::string s(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b));
    Q_buf_destroy(b);
    return s;
}

int am_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    bool ok = false;
    std::string msg = amount_message(h, ok);
    if (!ok) {
        return Q_SM_ERROR;
    }
    send(h, msg, RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

// ---- starting payment: the gates ----

bool start_type_a_pre(void *d, int *, uint64_t *) {
    QD_t *h = dev(d);
    // Firmware 160000 to 189999 gets this early type message for every transaction; from 190000
    // on, a purchase or an activation skips it. A refund on 210000 therefore passes and a purchase
    // on 210000 does not. Below 160000 the gate is closed. The later TRANTYPE state has no gate,
    // so the type is sent in any case.
    uint32_t fw = QD_dev_rba_card_fw(h);
    uint64_t type = trantype(h);
    return (fw >= 160000 && fw <= 189999) ||
           (fw >= 190000 && type != QD_TRANTYPE_PURCHASE && type != QD_TRANTYPE_ACTIVATION);
}

bool start_amount_pre(void *d, int *, uint64_t *) {
    // Older firmware is not told the amount before the card prompt. It gets the same message in
    // es_amount, when the EMV kernel stops for it.
    return QD_dev_rba_card_fw(dev(d)) > 159999;
}

// A begin carries a contact chip card on through the EMV continue in the
// same operation: the start asks for it with "needcontinue", which the
// continue answers (its own keys: needcomplete and goonline), so the key
// goes.  Any other card ends the begin as the start ended it.
bool begin_continue_pre(void *d, int *, uint64_t *) {
    QD_t *h = dev(d);
    if (!result_true(h, "needcontinue")) {
        return false;
    }
    // The key is taken out before the continue runs, so the caller of a begin does not see a
    // request that the begin is already serving.
    Q_hash_dict_remove(h->result_dict, "needcontinue");
    return true;
}

// ---- EMV start ----

int cleanup_emv(void *d, int, uint64_t *) {
    // The type, the amount and the interfaces go too, so after an error the next start has to be
    // given them again. The copy of the chip data is not in this list; es_start drops it.
    remove_keys(dev(d), {RBA_CLESS_EMV, RBA_IN_EMV, RBA_TRANTYPE, RBA_AMOUNT, RBA_INTERFACES});
    return Q_SM_NEXT;
}

int es_start(void *d, uint64_t *) {
    // Only the marks of an earlier card are dropped. The type, the amount and the interfaces
    // belong to the start now running and are read by the later states.
    remove_keys(dev(d), {RBA_CLESS_EMV, RBA_IN_EMV, RBA_ICC_COPY});
    return Q_SM_NEXT_INSERTED;
}

// Turns an amount in hundredths into text without floating point: 1205 gives "12.05", and 5 gives
// "0.05" because the remainder is padded to two digits.
std::string money(uint64_t amount) {
    char b[32];
    std::snprintf(b, sizeof b, "%llu.%02llu", static_cast<unsigned long long>(amount / 100),
                  static_cast<unsigned long long>(amount % 100));
    return b;
}

int es_card_request(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    // No interface at all, or a bit outside the three known ones, leaves the text null and ends
    // the start. The mask is tested on the full 64 bits, before the cast to 32 bits could cut a
    // stray bit off.
    uint64_t ifaces = key_uint(h, RBA_INTERFACES);
    const char *itext = ifaces != 0 && (ifaces & ~ALL_INTERFACES) == 0
                            ? QD_interface_to_display_string(h, static_cast<uint32_t>(ifaces))
                            : nullptr;
    if (itext == nullptr) {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "No interfaces selected");
        return Q_SM_ERROR;
    }
    std::string prompt;
    // With a pole display the prompt holds the card instruction alone. Otherwise it also has to
    // show the type and the amount, for example the type name followed by " $12.50" for 1250; an
    // amount of 0 is left out.
    if (QD_dev_rba_can_pole(h)) {
        prompt = itext;
    } else {
        const char *tt = QD_trantype_to_str(lang_of(h), static_cast<int>(trantype(h)));
        std::string type_text = tt != nullptr ? tt : "";
        uint64_t amount = key_uint(h, RBA_AMOUNT);
        std::string amt = amount > 0 ? " $" + money(amount) : "";
        uint32_t model = data(h)->model;
        std::string sep = model == RBA_MODEL_IMP350 || model == RBA_MODEL_IMP352 || model == RBA_MODEL_ICM122
                              ? "\n\n\n\n"
                              : "\n";
        prompt = type_text + amt + sep + itext;
        // A prompt over 64 characters loses the name of the transaction type, while the amount and
        // the card instruction stay. The shortened text is not measured again.
        if (prompt.size() > 64) {
            prompt = amt + sep + itext;
        }
    }
    std::string msg = data(h)->encryption == 4 && QD_dev_rba_dialect(h)->card_request_87 ? "87." : "23.";
    msg += prompt + FS + "VQCCOD.K3Z" + FS + "1" + FS;
    // The letters switch on the swipe, tap and insert readers. The same three letters come back as
    // the entry mode that card_entry reads, so the two places must agree.
    if (ifaces & QD_INTERFACE_MSR) {
        msg += 'M';
    }
    if (ifaces & QD_INTERFACE_CONTACTLESS) {
        msg += 'C';
    }
    if (ifaces & QD_INTERFACE_CONTACT) {
        msg += 'S';
    }
    // The wait runs from the request on: started first, it cannot miss an
    // answer that comes at once.
    uint64_t wait = card_wait(h);
    // A wait of 0 starts no timer. The status request further down is then sent even on firmware
    // that needs no polling.
    if (wait != 0) {
        start_timer(h, wait);
    }
    // Marks the prompt as open until card_entry clears it on the terminal's card answer.
    Q_hash_multi_u64_insert_bool(st(h), RBA_CARD_REQUEST, true);
    // The request carries a timeout of 0 because the card wait has been started above.
    send(h, msg, 0);
    if (QD_dev_rba_need_cless_poll(h) || wait == 0) {
        // One request is enough to start the polling: es_card_reply sends the next "11." each time
        // an answer to the last one comes in.
        send(h, "11.", 0);
    }
    *next = rba_emv_start::CARD_REPLY;
    return Q_SM_NEXT;
}

// Reads the status of a "11." answer; false (error set) when it ends the
// operation.
bool status_fine(QD_t *h, const std::string &body) {
    // A status that cannot be read as two digits is an error, and 13 is a failed chip. Every other
    // value counts as fine, and the caller goes on polling.
    int s = two_digits(body, 0);
    if (s < 0) {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not determine transaction status");
        return false;
    }
    if (s == 13) {
        QD_dev_rba_set_result(h, QD_RESULT_FAILURE_ICC, "ICC Failure");
        return false;
    }
    return true;
}

// Takes the card data behind the status and entry letters and stores it in one of three ways:
// plain tracks are framed here, encryption 4 hands the whole text to its own parser, and the other
// supported encryptions need three fields. False means that the error has already been set.
bool read_card_data(QD_t *h, const std::string &rest) {
    uint32_t enc = data(h)->encryption;
    std::vector<std::string> f = split(rest, FS);
    bool sde = enc == 6 && QD_dev_rba_dialect(h)->sde_encryption;
    // Text without a ':' is handled as plain tracks under every encryption setting but 4, so the
    // setting alone does not decide the path.
    if (enc == 1 || (enc != 4 && rest.find(':') == std::string::npos)) {
        if (rest.empty()) {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Track splitting failure");
            return false;
        }
        Wiped t1{f[0]}, t2{f.size() > 1 ? f[1] : ""};
        // Puts back the start and end marks of each track that is present: fields "A" and "B"
        // become "%A?;B?", and an empty first field leaves ";B?". If both are empty, nothing is
        // stored and the entry fails below.
        Wiped td{(t1.s.empty() ? "" : "%" + t1.s + "?") + (t2.s.empty() ? "" : ";" + t2.s + "?")};
        // The split fields are separate copies of the card data, and a plain std::string does not
        // clear its memory when it is freed, so they are overwritten here.
        for (std::string &s : f) {
            OPENSSL_cleanse(s.data(), s.size());
        }
        if (td.s.empty()) {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Trackdata is empty");
            return false;
        }
        Q_hash_dict_insert(qd::result_dict(h), "trackdata", td.s.c_str());
        return true;
    }
    char err[256] = "";
    bool ok = false;
    if (enc == 4) {
        Q_parser_t *p = Q_parser_create_data(rest.data(), rest.size());
        ok = QD_dev_rba_parse_enc_onguard(h, p, true, err, sizeof err);
        Q_parser_destroy(p);
    } else if (enc == 2 || enc == 3 || enc == 5 || sde) {
        // The third field is the encrypted track and the first two go to the parser with it. Any
        // other number of fields is refused, since f[0] to f[2] are read without further checks.
        if (f.size() != 3) {
            std::snprintf(err, sizeof err, "Track splitting failure");
        } else if (f[2].empty()) {
            std::snprintf(err, sizeof err, "Encrypted track empty");
        } else {
            Q_parser_t *p = Q_parser_create_data(f[2].data(), f[2].size());
            ok = QD_dev_rba_parse_enc(h, p, f[0].c_str(), f[1].c_str(), err, sizeof err);
            Q_parser_destroy(p);
        }
    } else {
        // Reached by a setting with no parser here, such as 6 on a dialect without sde_encryption,
        // which gives "track encryption failure (6)".
        std::snprintf(err, sizeof err, "track encryption failure (%d)", static_cast<int>(enc));
    }
    // Wiped before ok is looked at, so the copies are cleared after a failed parse as well.
    for (std::string &s : f) {
        OPENSSL_cleanse(s.data(), s.size());
    }
    if (!ok) {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "%s", err);
    }
    return ok;
}

// Decides in two steps. The entry letter, body[1], sets the result marks and a first choice of
// next state; the status, body[0], then accepts, replaces or refuses it. "0M" reads the tracks and
// ends the start, "0S" goes to INIT, and "0E" skips INIT and goes to the EMV answers. Each refusal
// sets a result before it returns.
int card_entry(QD_t *h, const std::string &body, uint64_t *next) {
    Q_hash_multi_u64_insert_bool(st(h), RBA_CARD_REQUEST, false);
    stop_timer(h);
    if (body.empty()) {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not parse card entry response");
        return Q_SM_ERROR;
    }
    char status = body[0];
    char letter = body.size() > 1 ? body[1] : '\0';
    uint64_t nxt = 0;
    // finish means that the start is over once the card is read, as for a swipe or a plain tap.
    // carries means that card data follows the two leading characters.
    bool finish = false, carries = false;
    auto chip = [&] {
        yes(h, "icc");
        // From here on a card removal is an error to es_emv, until the final data set clears this
        // mark.
        Q_hash_multi_u64_insert_bool(st(h), RBA_IN_EMV, true);
        nxt = 5;
    };
    switch (letter) {
    case 'M':
        finish = carries = true;
        break;
    case 'C':
        yes(h, "rfid");
        finish = carries = true;
        break;
    case 'E':
    case 'q':
        yes(h, "rfid");
        // Tells the later EMV steps that this chip is read by tap. terminal_caps uses it to pick
        // the contactless value.
        Q_hash_multi_u64_insert_bool(st(h), RBA_CLESS_EMV, true);
        chip();
        carries = data(h)->encryption != 1;
        break;
    case 'S':
    case 'Z':
    case 'Q':
        chip();
        break;
    case '\0':
        // A missing letter is an error only when the status reports success. With a failure status
        // the letter is not needed, and the switch on the status below gives the precise reason.
        if (status == '0') {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not parse card entry mode");
            return Q_SM_ERROR;
        }
        break;
    default:
        if (status == '0') {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Unsupported entry mode (%c) returned", letter);
            return Q_SM_ERROR;
        }
        break;
    }
    // A quick chip goes straight to the EMV answers with no initialization from here. The mark is
    // read again when the final data set comes in.
    if (letter == 'Q' || letter == 'q') {
        Q_hash_multi_u64_insert_bool(st(h), RBA_ENTRY_Q, true);
        nxt = 6;
    }
    bool icc = result_true(h, "icc"), rfid = result_true(h, "rfid");
    switch (status) {
    case '0':
        // carries is set only for a known letter, so the body has at least two characters here and
        // substr(2) cannot throw; at worst it is empty.
        if (carries && !read_card_data(h, body.substr(2))) {
            return Q_SM_ERROR;
        }
        if (finish) {
            return Q_SM_DONE;
        }
        // A tapped chip card overrides the choice made from the letter, so INIT is not sent.
        // Firmware that needs polling goes through STATUS_REQUEST first.
        if (icc && rfid) {
            nxt = QD_dev_rba_need_cless_poll(h) ? 4 : 6;
        }
        break;
    case 'I':
    case '1':
        // Status 'I' itself says that a chip was involved, whatever the letter was. Status '1'
        // depends on the letter: with 'E' it is a failed tap, with 'S' a failed chip, with 'M' a
        // bad read.
        if (status == 'I') {
            yes(h, "icc");
            icc = true;
        }
        if (icc && rfid) {
            QD_dev_rba_set_result(h, QD_RESULT_FAILURE_CLESS, "Tap Failed");
            return Q_SM_ERROR;
        }
        if (!icc) {
            QD_dev_rba_set_result(h, QD_RESULT_BADREAD, "Bad read");
            return Q_SM_ERROR;
        }
        // The chip could not be read: the customer is told to take the card
        // out, and the failure goes to the caller, who offers the fallback.
        QD_emvstatus_update(h, 2);
        QD_dev_rba_set_result(h, QD_RESULT_FAILURE_ICC, "ICC Failure");
        // Without the removal wait the entry letter decides where the
        // start goes on.
        if (QD_dev_rba_dialect(h)->chip_failure_removal &&
            (data(h)->model == RBA_MODEL_IMP657 || QD_dev_rba_card_fw(h) >= 210000)) {
            // With the EMV mark gone, this card counts as outside EMV while its removal is
            // awaited. Firmware 210000 and later takes the checking wait (10); model
            // RBA_MODEL_IMP657 on older firmware takes the plain one (9).
            remove_keys(h, {RBA_CLESS_EMV, RBA_IN_EMV});
            nxt = QD_dev_rba_card_fw(h) >= 210000 ? 10 : 9;
        }
        break;
    case '2':
        QD_dev_rba_set_result(h, QD_RESULT_CANCEL, "Canceled");
        return Q_SM_ERROR;
    case '4':
    case '5':
        QD_dev_rba_set_result(h, QD_RESULT_CLESS_OVERLIMIT, "Over Contactless Limit");
        Q_hash_dict_insert(qd::result_dict(h), "interface_disabled", "4");
        return Q_SM_ERROR;
    case '7':
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Device encryption failed");
        return Q_SM_ERROR;
    case '9':
        QD_dev_rba_set_result(h, QD_RESULT_BADREAD, "Bad read");
        return Q_SM_ERROR;
    case 'B':
        QD_dev_rba_set_result(h, QD_RESULT_CARDAPPBLOCKED, "Card application blocked");
        return Q_SM_ERROR;
    case 'N':
        QD_dev_rba_set_result(h, QD_RESULT_UNSUPPORTEDCARD, "No AID match");
        return Q_SM_ERROR;
    case 'R':
        QD_dev_rba_set_result(h, QD_RESULT_DEVICENOTLOADED, "Card reader is disabled");
        return Q_SM_ERROR;
    case 'X':
        QD_dev_rba_set_result(h, QD_RESULT_CARDAPPBLOCKED, "Card blocked");
        return Q_SM_ERROR;
    case 'C':
        // Only some dialects use 'C' for two cards in the field; for the others it is reported
        // like any unknown status.
        if (QD_dev_rba_dialect(h)->status_two_cards) {
            QD_dev_rba_set_result(h, QD_RESULT_FAILURE_CLESS_2PCARD, "Too many cards present");
            return Q_SM_ERROR;
        }
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Unsupported response (%c) returned", status);
        return Q_SM_ERROR;
    default:
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Unsupported response (%c) returned", status);
        return Q_SM_ERROR;
    }
    // The card timer was stopped on entry, so each path that goes on needs a new limit for the
    // next answer.
    start_timer(h, RBA_TIMEOUT_CARD);
    *next = nxt;
    return Q_SM_NEXT;
}

// Works through all messages that have arrived and waits again when none is left. Status answers
// and unrelated messages keep it in the loop; a card answer, 23 or 87 depending on which request
// was sent, is handed to card_entry.
int es_card_reply(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    while (QD_messaging_has_read_messages(h)) {
        int64_t id = -1;
        Q_parser_t *p = QD_dev_rba_get_message(h, &id, nullptr);
        if (p == nullptr) {
            continue;
        }
        // The message is copied into a wiping string before its parser is destroyed, since it may
        // hold card data.
        Wiped body{std::string(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p))};
        Q_parser_destroy(p);
        if (id == 11) {
            if (!status_fine(h, body.s)) {
                return Q_SM_ERROR;
            }
            send(h, "11.", 0);
            continue;
        }
        if (id == 9) {
            // An 'R' as the seventh character of a message 9 sends the whole card request again.
            // Any other message 9 only gives the customer the full card wait anew.
            if (body.s.size() > 6 && body.s[6] == 'R') {
                *next = rba_emv_start::CARD_REQUEST;
                return Q_SM_NEXT;
            }
            uint64_t wait = card_wait(h);
            if (wait != 0) {
                start_timer(h, wait);
            }
            continue;
        }
        if (id != 23 && id != 87) {
            // Only the type and the length are logged, never the body, which could contain card
            // data.
            QD_dev_log(h, QD_LOG_INFO, "Received unexpected response %stype '%lld' (%zu bytes)", "",
                       static_cast<long long>(id), body.s.size());
            continue;
        }
        return card_entry(h, body.s, next);
    }
    return Q_SM_WAIT;
}

int es_status_request(void *d, uint64_t *next) {
    // The answer is read by es_emv, which comes back here for each "11." it sees. The two states
    // thus poll in turn until a message 33 or a failure arrives.
    send(dev(d), "11.", RBA_TIMEOUT_CARD);
    *next = rba_emv_start::EMV;
    return Q_SM_NEXT;
}

int es_init(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    uint32_t fw = QD_dev_rba_card_fw(h);
    std::string msg = "33.00.0000";
    // The layout changes with the firmware: before 160000 the step letter stands in the first
    // field, later the list stands in the second. 165000 sends "FH", 180000 "FHU" and 210000
    // "FHNOPU". Each has the 'F' at which es_emv expects the kernel to stop for the amount.
    if (fw < 160000) {
        msg += std::string(1, FS) + "F" + FS + FS + "36000" + FS + FS;
    } else {
        const char *steps = fw < 170000 ? "FH" : fw < 210000 ? "FHU" : "FHNOPU";
        msg += std::string(1, FS) + FS + steps + FS + "36000" + FS + FS;
    }
    send(h, msg, RBA_TIMEOUT_CARD);
    *next = rba_emv_start::EMV;
    return Q_SM_NEXT;
}

int es_amount(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    std::string msg;
    if (QD_dev_rba_card_fw(h) < 160000) {
        bool ok = false;
        msg = amount_message(h, ok);
        if (!ok) {
            return Q_SM_ERROR;
        }
    } else {
        char amt[32];
        // Tag 9F02 is the authorized amount, six bytes written as twelve digits, so 1250 goes out
        // as 000000001250. The padding is needed to match the stated length of 06.
        std::snprintf(amt, sizeof amt, "%012llu", static_cast<unsigned long long>(key_uint(h, RBA_AMOUNT)));
        msg = std::string("33.09.0000") + FS + "R" + FS + "T9F02:06:h" + amt + FS;
    }
    send(h, msg, RBA_TIMEOUT_DEFAULT);
    *next = rba_emv_start::EMV;
    return Q_SM_NEXT;
}

int es_resume(void *d, uint64_t *next) {
    // The same resume message as in es_amount but with no tag in it, for a kernel that stopped at
    // a step where nothing has to be set.
    send(dev(d), std::string("33.09.0000") + FS + "R" + FS + FS, RBA_TIMEOUT_DEFAULT);
    *next = rba_emv_start::EMV;
    return Q_SM_NEXT;
}

// Converts a data set and merges it into "icc" (and its copy kept between
// the EMV steps).
QD_result_t take_data_set(QD_t *h, const std::string &tags, bool complete, uint32_t *cvm, bool always_merge,
                          std::string &text) {
    Q_parser_t *p = Q_parser_create_data(tags.data(), tags.size());
    char *tlv = nullptr;
    char err[128] = "";
    QD_result_t r = QD_dev_rba_tags_to_tlv(h, p, &tlv, cvm, complete, err, sizeof err);
    Q_parser_destroy(p);
    text = err;
    // A failed conversion normally leaves "icc" untouched. With always_merge its data is kept too,
    // which the final data set needs because its result can be a refusal that still has tags to
    // report.
    if (tlv != nullptr && (r == QD_RESULT_SUCCESS || always_merge)) {
        QD_icc_set(h, tlv, true);
        const char *icc = Q_hash_dict_get(qd::result_dict(h), "icc");
        // The copy is taken from the merged "icc" entry and not from tlv, so it also holds the
        // data sets that came before.
        Q_hash_multi_u64_insert_str(st(h), RBA_ICC_COPY, icc != nullptr ? icc : "");
    }
    if (tlv != nullptr) {
        Q_free_secret(tlv, static_cast<size_t>(-1));
    }
    return r;
}

// Finds the value for tag 9F33, the terminal capabilities. For a purchase it depends on the card's
// application and the amount: with a no-CVM amount of 2500, a sale of 2499 gets the fixed value
// and one of 2500 gets the configured field. The fixed value also stands in when no application or
// no configured field is found.
std::string terminal_caps(QD_t *h, const std::string &body) {
    bool cless = key_bool(h, RBA_CLESS_EMV);
    const char *v = nullptr;
    if (trantype(h) == QD_TRANTYPE_PURCHASE) {
        size_t at = body.find("T0084:");
        size_t skip = 6;
        if (at == std::string::npos) {
            at = body.find("T84:");
            skip = 4;
        }
        std::string aid;
        // The search starts behind the tag name and takes the hex text between ":h" and the next
        // separator, or to the end of the body. "T0084:07:hA0000000031010" gives "A0000000031010".
        size_t hx = at == std::string::npos ? at : body.find(":h", at + skip);
        if (hx != std::string::npos) {
            size_t end = body.find(FS, hx + 2);
            aid = body.substr(hx + 2, end == std::string::npos ? std::string::npos : end - hx - 2);
            if (aid.size() > 64) {
                aid.resize(64);
            }
        }
        if (aid.empty()) {
            return "E008C8";
        }
        int64_t nocvm = QD_load_get_nocvm_amount(h->load, aid.c_str(), true);
        // The test for a positive limit comes first: a negative one would turn into a huge
        // unsigned number in the cast, and every amount would fall below it.
        if (nocvm > 0 && key_uint(h, RBA_AMOUNT) < static_cast<uint64_t>(nocvm)) {
            return "E008C8";
        }
        v = QD_load_get_emvfield(h->load, aid.c_str(), 9, cless);
    } else {
        v = QD_load_get_emvfield(h->load, "", 9, cless);
    }
    return v != nullptr && *v != '\0' ? v : "E008C8";
}

// Handles the kernel's answers and requests. A state change returns Q_SM_NEXT with the target in
// next, while notices are dealt with inside the loop. For a contact chip the usual path is sub
// type 0, then 1 (amount), then 2, which ends the start.
int es_emv(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    while (QD_messaging_has_read_messages(h)) {
        int64_t id = -1;
        Q_parser_t *p = QD_dev_rba_get_message(h, &id, nullptr);
        if (p == nullptr) {
            continue;
        }
        Wiped body{std::string(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p))};
        Q_parser_destroy(p);
        // Any message stops the timer, so each branch that goes on waiting has to start one again,
        // directly or through send. A new case without that would wait with no limit.
        stop_timer(h);
        *next = rba_emv_start::EMV;
        if (id == 11) {
            if (!status_fine(h, body.s)) {
                return Q_SM_ERROR;
            }
            start_timer(h, RBA_TIMEOUT_DEFAULT);
            *next = rba_emv_start::STATUS_REQUEST;
            return Q_SM_NEXT;
        }
        if (id == 9) {
            // Taking the card out is the expected end once the final data set has cleared this
            // mark; before that it breaks the transaction off.
            if (!key_bool(h, RBA_IN_EMV)) {
                return Q_SM_DONE;
            }
            // An earlier failure, such as the chip error set in card_entry, is the real cause and
            // is not replaced by the removal.
            if (h->result <= QD_RESULT_SUCCESS) {
                QD_dev_rba_set_result(h, QD_RESULT_CARDREMOVED, "Card removed");
            }
            return Q_SM_ERROR;
        }
        if (id != 33) {
            QD_dev_log(h, QD_LOG_INFO, "Received unexpected response %stype '%lld' (%zu bytes)", "",
                       static_cast<long long>(id), body.s.size());
            start_timer(h, RBA_TIMEOUT_DEFAULT);
            continue;
        }
        const std::string &b = body.s;
        int sub = two_digits(b, 0);
        // Messages too short to hold a sub type are skipped, with the timer running again. The
        // length check also keeps the read of the status at position 3 within reach of the text.
        if (sub < 0 || b.size() < 3) {
            start_timer(h, RBA_TIMEOUT_DEFAULT);
            continue;
        }
        // Negative when the digits are missing, so the cases that ask for status 0 treat a cut-off
        // message as a failure too.
        int status = two_digits(b, 3);
        std::string text;
        switch (sub) {
        case 0:
            if (status != 0) {
                QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not initialize EMV transaction");
                return Q_SM_ERROR;
            }
            start_timer(h, RBA_TIMEOUT_CARD);
            return Q_SM_NEXT;
        case 1: {
            if (status != 0) {
                QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not get EMV transaction status");
                return Q_SM_ERROR;
            }
            // The step letter is the 38th character. A shorter message gives '\0', which is not
            // 'F' and so leads to a plain resume.
            char step = b.size() > 37 ? b[37] : '\0';
            if (step == 'F') {
                *next = rba_emv_start::AMOUNT;
            } else {
                QD_dev_log(h, QD_LOG_WARN, "EMV transaction stopped on incorrect step (%c)... resuming",
                           step);
                *next = rba_emv_start::RESUME;
            }
            start_timer(h, RBA_TIMEOUT_DEFAULT);
            return Q_SM_NEXT;
        }
        case 2: {
            if (status != 0) {
                QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR,
                                      "Could not get EMV transaction track2 equivalent data");
                return Q_SM_ERROR;
            }
            uint32_t cvm = 0;
            QD_result_t r = take_data_set(h, b.size() > 8 ? b.substr(8) : "", false, &cvm, false, text);
            if (r != QD_RESULT_SUCCESS) {
                QD_dev_rba_set_result(h, r, "%s", text.c_str());
                return Q_SM_ERROR;
            }
            // A contact card stops here with its first data set, and "needcontinue" asks for the
            // second half, which a begin runs by itself. A tapped card cannot be continued that
            // way and stays in this state for its next data set.
            if (!result_true(h, "rfid")) {
                yes(h, "needcontinue");
                return Q_SM_DONE;
            }
            start_timer(h, (cvm & 1) != 0 ? RBA_TIMEOUT_CARD : RBA_TIMEOUT_DEFAULT);
            return Q_SM_NEXT;
        }
        case 3: {
            if (status != 0) {
                QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not get EMV transaction data");
                return Q_SM_ERROR;
            }
            QD_result_t r = take_data_set(h, b.size() > 8 ? b.substr(8) : "", true, nullptr, false, text);
            if (r != QD_RESULT_SUCCESS) {
                QD_dev_rba_set_result(h, r, "%s", text.c_str());
                return Q_SM_ERROR;
            }
            // The card wants the host's decision: both marks tell the caller to go online and then
            // complete the transaction.
            yes(h, "needcomplete");
            yes(h, "goonline");
            return Q_SM_DONE;
        }
        case 5: {
            // Both keys together come from entry letter 'q'. They have to be read before
            // remove_keys clears them two lines down.
            bool complete = key_bool(h, RBA_ENTRY_Q) && key_bool(h, RBA_CLESS_EMV);
            QD_result_t r = take_data_set(h, b.size() > 8 ? b.substr(8) : "", complete, nullptr, true, text);
            remove_keys(h, {RBA_CLESS_EMV, RBA_IN_EMV, RBA_ENTRY_Q});
            // The conversion's result becomes the result of the whole operation, even when it is
            // not a success, and the machine still goes on normally. The text is added only if
            // there is one.
            h->result = r;
            if (!text.empty()) {
                QD_dev_rba_set_result(h, r, "%s", text.c_str());
            }
            if (result_true(h, "rfid")) {
                return Q_SM_DONE;
            }
            // An offline outcome of a contact card: the flow ends when the
            // card is taken out.
            start_timer(h, RBA_TIMEOUT_CARD);
            return Q_SM_NEXT;
        }
        case 7:
            // The kernel asks for the terminal capabilities in the middle of its run. The answer
            // goes out from within the loop, and the kernel's next message is handled in this same
            // state.
            send(h, std::string("33.07.0000") + FS + "T9F33:0003:h" + terminal_caps(h, b),
                 RBA_TIMEOUT_DEFAULT);
            continue;
        // Answers the "33.09" sent by es_amount or es_resume. Nothing is taken from it; the
        // kernel's next message is what counts.
        case 9:
            start_timer(h, RBA_TIMEOUT_DEFAULT);
            continue;
        default:
            QD_dev_log(h, QD_LOG_TRACE, "Unexpected 33 sub type %lld", static_cast<long long>(sub));
            start_timer(h, RBA_TIMEOUT_DEFAULT);
            continue;
        }
    }
    return Q_SM_WAIT;
}

int removal_pass_post(void *, int status, uint64_t *) {
    return status == Q_SM_DONE ? Q_SM_DONE : status;
}

// The states both dialects share; the RBA terminals add the removal
// waits of a failed chip read.
Q_state_machine_t *emv_start() {
    Q_state_machine_t *m = machine("EMV start", rba_emv_start::name, FLAGS_EMV);
    Q_state_machine_t *cm = QD_dev_rba_cleanup_emv_state();
    // The clean-up is attached to the first state. The local machine is released right after add,
    // whereas the machines handed to add_sub elsewhere are not released by their builders.
    add(m, rba_emv_start::START, "Starting EMV", es_start, cm);
    Q_state_machine_destroy(cm);
    add(m, rba_emv_start::CARD_REQUEST, "Sending card request", es_card_request);
    add(m, rba_emv_start::CARD_REPLY, "Processing card response", es_card_reply);
    add(m, rba_emv_start::STATUS_REQUEST, "Requesting EMV status", es_status_request);
    add(m, rba_emv_start::INIT, "Sending EMV initialization request", es_init);
    add(m, rba_emv_start::EMV, "Processing EMV response", es_emv);
    add(m, rba_emv_start::AMOUNT, "Setting amount", es_amount);
    add(m, rba_emv_start::RESUME, "Resuming processing", es_resume);
    return m;
}

// The state of the EMV-state clean-up.
#define RBA_EMV_STATE_CLEANUP_STATES(S) S(CLEANUP, 1)
Q_SM_STATES(rba_emv_state_cleanup, RBA_EMV_STATE_CLEANUP_STATES)
#undef RBA_EMV_STATE_CLEANUP_STATES

// The states of the payment start (the UPP terminals have no first
// transaction type).
#define RBA_PAYMENT_START_STATES(S)                                                                          \
    S(TRANTYPE_A, 1)                                                                                         \
    S(CLESS_CONFIG, 2)                                                                                       \
    S(AMOUNT, 3)                                                                                             \
    S(TRANTYPE, 4)                                                                                           \
    S(POLE, 5)                                                                                               \
    S(CARD, 6)
Q_SM_STATES(rba_payment_start, RBA_PAYMENT_START_STATES)
#undef RBA_PAYMENT_START_STATES

// The states of the payment begin.
#define RBA_PAYMENT_BEGIN_STATES(S)                                                                          \
    S(START, 1)                                                                                              \
    S(CONTINUE, 2)
Q_SM_STATES(rba_payment_begin, RBA_PAYMENT_BEGIN_STATES)
#undef RBA_PAYMENT_BEGIN_STATES

} // namespace

extern "C" {

bool QD_dev_rba_need_cless_poll(QD_t *h) {
    QD_rba_t *d = data(h);
    uint32_t fw = QD_dev_rba_card_fw(h);
    // Both limits are included: 180003 still polls and 180004 does not. The answer affects the
    // card request, which then also sends "11.", and the path of a tapped chip card after its
    // reply.
    return d != nullptr && fw >= 150000 && fw <= 180003 && QD_dev_rba_can_emv_cless(h);
}

Q_state_machine_t *QD_dev_rba_cleanup_emv_state(void) {
    Q_state_machine_t *cm = machine("EMV state", rba_emv_state_cleanup::name, FLAGS);
    add_cleanup(cm, rba_emv_state_cleanup::CLEANUP, "Cleanup", cleanup_emv);
    return cm;
}

Q_state_machine_t *QD_dev_rba_flow_set_trantype(void) {
    Q_state_machine_t *m = machine("Set transaction type", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Sending request", tt_send);
    add(m, rba_request::REPLY, "Processing response", ack_state);
    return m;
}

// Needs its own reply state because the terminal answers this request with a message 33; the type
// and amount requests share ack_state.
Q_state_machine_t *QD_dev_rba_flow_set_emv_cless_config(void) {
    Q_state_machine_t *m = machine("Set EMV contactless configuration", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Sending request", cless_config_send);
    add(m, rba_request::REPLY, "Processing response", cless_config_reply);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_set_amount(void) {
    Q_state_machine_t *m = machine("Set amount", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Sending request", am_send);
    add(m, rba_request::REPLY, "Processing response", ack_state);
    return m;
}

// Adds states 9 and 10, which no other state leads to by itself: card_entry selects them after a
// failed chip read.
Q_state_machine_t *QD_dev_rba_flow_emv_start(void) {
    Q_state_machine_t *m = emv_start();
    add_sub(m, rba_emv_start::REMOVE_CARD, "Waiting for card removal", QD_dev_rba_flow_remove_card(), nullptr,
            removal_pass_post);
    add_sub(m, rba_emv_start::REMOVE_CARD_CHECK, "Waiting for card removal",
            QD_dev_rba_flow_remove_card_check(), nullptr, removal_pass_post);
    return m;
}

// A UPP terminal's failed chip read does not wait for the card to leave:
// no removal states.
Q_state_machine_t *QD_dev_upp_flow_emv_start(void) {
    // States 9 and 10 do not exist in this machine, so a dialect that uses it must have
    // chip_failure_removal off, or card_entry would choose a state that is not there.
    return emv_start();
}

// The amount has no firmware gate here, unlike in the RBA start. The card request comes last, so
// that the configuration, the amount and the type are with the terminal before the customer can
// present a card.
Q_state_machine_t *QD_dev_upp_flow_payment_start(void) {
    Q_state_machine_t *m = machine("Starting payment", rba_payment_start::name, FLAGS);
    add_sub(m, rba_payment_start::CLESS_CONFIG, "Setting contactless configuration",
            QD_dev_upp_flow_set_emv_cless_config(), nullptr, nullptr);
    add_sub(m, rba_payment_start::AMOUNT, "Setting amount", QD_dev_upp_flow_set_amount(), nullptr, nullptr);
    add_sub(m, rba_payment_start::TRANTYPE, "Setting transaction type", QD_dev_upp_flow_set_trantype(),
            nullptr, nullptr);
    add_sub(m, rba_payment_start::POLE, "Setting pole display message", QD_dev_rba_flow_set_pole_line(),
            QD_dev_rba_pole_once_pre, nullptr);
    add_sub(m, rba_payment_start::CARD, "Requesting card", QD_dev_upp_flow_emv_start(), nullptr, nullptr);
    return m;
}

Q_state_machine_t *QD_dev_upp_flow_payment_begin(void) {
    Q_state_machine_t *m = machine("Begin payment", rba_payment_begin::name, FLAGS);
    add_sub(m, rba_payment_begin::START, "Starting payment", QD_dev_upp_flow_payment_start(), nullptr,
            nullptr);
    // Runs only when the start left "needcontinue", that is for a contact chip card; a swipe or a
    // tap ends the begin after its first state.
    add_sub(m, rba_payment_begin::CONTINUE, "Continuing payment", QD_dev_upp_flow_payment_continue(),
            begin_continue_pre, nullptr);
    return m;
}

Q_state_machine_t *QD_dev_upp_flow_set_trantype(void) {
    // The same machine serves both dialects, so the firmware limits inside tt_send apply to UPP
    // terminals as well.
    return QD_dev_rba_flow_set_trantype();
}

Q_state_machine_t *QD_dev_upp_flow_set_emv_cless_config(void) {
    return QD_dev_rba_flow_set_emv_cless_config();
}

Q_state_machine_t *QD_dev_upp_flow_set_amount(void) {
    return QD_dev_rba_flow_set_amount();
}

Q_state_machine_t *QD_dev_upp_cleanup_emv_state(void) {
    return QD_dev_rba_cleanup_emv_state();
}

// Which steps run depends on the firmware and the type. A refund on 210000 sends type,
// configuration, amount and type again, then the card request. A purchase on 210000 leaves out the
// first type. On 150000 only the second type message and the card request remain, with the pole
// line deciding for itself.
Q_state_machine_t *QD_dev_rba_flow_payment_start(void) {
    Q_state_machine_t *m = machine("Starting payment", rba_payment_start::name, FLAGS);
    add_sub(m, rba_payment_start::TRANTYPE_A, "Setting transaction type - a", QD_dev_rba_flow_set_trantype(),
            start_type_a_pre, nullptr);
    add_sub(m, rba_payment_start::CLESS_CONFIG, "Setting contactless configuration",
            QD_dev_rba_flow_set_emv_cless_config(), nullptr, nullptr);
    add_sub(m, rba_payment_start::AMOUNT, "Setting amount", QD_dev_rba_flow_set_amount(), start_amount_pre,
            nullptr);
    // Has no gate, so this is the one type message that goes out on every firmware. It follows the
    // amount even when the type was already sent before it.
    add_sub(m, rba_payment_start::TRANTYPE, "Setting transaction type - u", QD_dev_rba_flow_set_trantype(),
            nullptr, nullptr);
    add_sub(m, rba_payment_start::POLE, "Setting pole display message", QD_dev_rba_flow_set_pole_line(),
            QD_dev_rba_pole_once_pre, nullptr);
    add_sub(m, rba_payment_start::CARD, "Requesting card", QD_dev_rba_flow_emv_start(), nullptr, nullptr);
    return m;
}

// Differs from the UPP begin only in the machines it joins; both share the states and the gate, so
// a change to begin_continue_pre affects the two dialects alike.
Q_state_machine_t *QD_dev_rba_flow_payment_begin(void) {
    Q_state_machine_t *m = machine("Begin payment", rba_payment_begin::name, FLAGS);
    add_sub(m, rba_payment_begin::START, "Starting payment", QD_dev_rba_flow_payment_start(), nullptr,
            nullptr);
    add_sub(m, rba_payment_begin::CONTINUE, "Continuing payment", QD_dev_rba_flow_payment_continue(),
            begin_continue_pre, nullptr);
    return m;
}

} // extern "C"
