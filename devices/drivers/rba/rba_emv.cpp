// The second half of a chip sale on an RBA terminal: the final amount and
// the debit choice given to the kernel up to its authorisation request
// (continue), the host's answer handed to the card and its final data set
// collected (complete), and the stop of a card request or EMV transaction
// still running (cancel).
#include "rba/rba_card.h"
#include "rba/rba_flows.h"
#include "rba/rba_prompt.h"

#include "messaging.h"

#include <corlane/text.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <string>

using namespace rbaf;

namespace {

// The states of the EMV-continue machine, as the dialect with the CVM-limit
// states numbers them (see ecid for the dialect without).
#define RBA_EMV_CONTINUE_STATES(S)                                                                           \
    S(START, 1)                                                                                              \
    S(WAIT, 2)                                                                                               \
    S(CVM_SET, 3)                                                                                            \
    S(CVM_PROCESS, 4)                                                                                        \
    S(RESUME, 5)                                                                                             \
    S(RESUME_REPLY, 6)                                                                                       \
    S(TAGS, 7)                                                                                               \
    S(TAGS_REPLY, 8)                                                                                         \
    S(PAYTYPE, 9)                                                                                            \
    S(PAYTYPE_REPLY, 10)                                                                                     \
    S(AMOUNT, 11)                                                                                            \
    S(RESUME_EMV, 12)                                                                                        \
    S(EMV, 13)                                                                                               \
    S(STOP, 14)                                                                                              \
    S(REMOVE_CARD, 15)
// The numbers matter beyond this list: ecid maps them to the shorter list below, and handlers such
// as ec_resume answer Q_SM_NEXT without writing next, so they depend on the state the machine
// takes by default.
Q_SM_STATES(rba_emv_continue, RBA_EMV_CONTINUE_STATES)
#undef RBA_EMV_CONTINUE_STATES

// The same states in the dialect without the CVM-limit states (nocvm_id).
#define UPP_EMV_CONTINUE_STATES(S)                                                                           \
    S(START, 1)                                                                                              \
    S(WAIT, 2)                                                                                               \
    S(RESUME, 3)                                                                                             \
    S(RESUME_REPLY, 4)                                                                                       \
    S(TAGS, 5)                                                                                               \
    S(TAGS_REPLY, 6)                                                                                         \
    S(PAYTYPE, 7)                                                                                            \
    S(PAYTYPE_REPLY, 8)                                                                                      \
    S(AMOUNT, 9)                                                                                             \
    S(RESUME_EMV, 10)                                                                                        \
    S(EMV, 11)                                                                                               \
    S(STOP, 12)                                                                                              \
    S(REMOVE_CARD, 13)
Q_SM_STATES(upp_emv_continue, UPP_EMV_CONTINUE_STATES)
#undef UPP_EMV_CONTINUE_STATES

// The states of the EMV-complete machine.
#define RBA_EMV_COMPLETE_STATES(S)                                                                           \
    S(CHECK, 1)                                                                                              \
    S(SEND, 2)                                                                                               \
    S(PROCESS, 3)                                                                                            \
    S(RESUME, 4)                                                                                             \
    S(QUICK_REMOVE, 5)
Q_SM_STATES(rba_emv_complete, RBA_EMV_COMPLETE_STATES)
#undef RBA_EMV_COMPLETE_STATES

// The states of the EMV-start-cancel machine.
#define RBA_EMV_START_CANCEL_STATES(S)                                                                       \
    S(SEND, 1)                                                                                               \
    S(WAIT, 2)                                                                                               \
    S(SET_LANG, 3)
Q_SM_STATES(rba_emv_start_cancel, RBA_EMV_START_CANCEL_STATES)
#undef RBA_EMV_START_CANCEL_STATES

// The state of the payment continue.
#define RBA_PAYMENT_CONTINUE_STATES(S) S(CONTINUE, 1)
Q_SM_STATES(rba_payment_continue, RBA_PAYMENT_CONTINUE_STATES)
#undef RBA_PAYMENT_CONTINUE_STATES

// The states of the payment complete.
#define RBA_PAYMENT_COMPLETE_STATES(S)                                                                       \
    S(COMPLETE, 1)                                                                                           \
    S(SET_LANG, 2)
Q_SM_STATES(rba_payment_complete, RBA_PAYMENT_COMPLETE_STATES)
#undef RBA_PAYMENT_COMPLETE_STATES

constexpr uint32_t FLAGS_CONTINUE = Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK;
// Adds cleanup at a normal end, which the continue goes without: after a continue that went
// online, the complete step still reads EMV keys such as RBA_CLESS_EMV.
constexpr uint32_t FLAGS_COMPLETE = FLAGS_CONTINUE | Q_SM_FLAG_CLEANUP_ON_DONE;
constexpr uint32_t FLAGS_CANCEL = FLAGS | Q_SM_FLAG_CLEANUP_ON_DONE;
// Pins the combined values, so a change to one of the flag constants breaks the build instead of
// quietly changing how these machines run.
static_assert(FLAGS_COMPLETE == 152 && FLAGS_CANCEL == 144);

// EMV statuses reported to the caller while the kernel runs.
constexpr int EMV_CLEARED = 0;
// Reported when the kernel stops at step 'N' or 'O' and cleared again at step 'P'; see
// continue_33.
constexpr int EMV_PIN = 1;
constexpr int EMV_REMOVE_CARD = 2;

// A message and its body, wiped when done with (it may carry card data).
struct Msg {
    // next_message puts this back to -1 before each read, so one Msg can serve a whole loop
    // without carrying over an old type.
    int64_t id = -1;
    std::string body;
    ~Msg() { OPENSSL_cleanse(body.data(), body.size()); }
};

// The next message received, ACKs passed over; false when none is left.
bool next_message(QD_t *h, Msg &m) {
    // Handlers call this in a loop until it answers false, since several messages may be queued by
    // the time a state runs.
    while (QD_messaging_has_read_messages(h)) {
        m.id = -1;
        Q_parser_t *p = QD_dev_rba_get_message(h, &m.id, nullptr);
        if (p == nullptr) {
            // A second ACK before any message stays at the head; it says
            // nothing to these flows.
            bool ack = false;
            Q_parser_destroy(QD_messaging_fan_get_message(h, &ack));
            continue;
        }
        // The body is copied out before the parser that holds it is destroyed.
        m.body.assign(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
        Q_parser_destroy(p);
        return true;
    }
    return false;
}

void unexpected(QD_t *h, const Msg &m) {
    // Logs the type and the size alone, because the body may carry card data.
    QD_dev_log(h, QD_LOG_INFO, "Received unexpected response %stype '%lld' (%zu bytes)", "",
               static_cast<long long>(m.id), m.body.size());
}

// Converts the tag items of a data set into "icc" (merged or replacing it)
// and its copy kept between the EMV steps.
QD_result_t take_tags(QD_t *h, const std::string &items, bool cless_complete, bool merge, std::string &text) {
    Q_parser_t *p = Q_parser_create_data(items.data(), items.size());
    char *tlv = nullptr;
    char err[256] = "";
    uint32_t cvm = 0;
    // A failed conversion can still deliver data, so r and the TLV text are handled separately:
    // whatever TLV came out is stored below, and r goes back to the caller.
    QD_result_t r = QD_dev_rba_tags_to_tlv(h, p, &tlv, &cvm, cless_complete, err, sizeof err);
    Q_parser_destroy(p);
    text = err;
    if (tlv != nullptr && *tlv != '\0') {
        QD_icc_set(h, tlv, merge);
        // Read back from the results instead of using tlv directly, so that after a merge the kept
        // copy holds the merged set and not just the newest tags.
        const char *icc = Q_hash_dict_get(qd::result_dict(h), "icc");
        Q_hash_multi_u64_insert_str(st(h), RBA_ICC_COPY, icc != nullptr ? icc : "");
    }
    if (tlv != nullptr) {
        Q_free_secret(tlv, static_cast<size_t>(-1));
    }
    return r;
}

// The outcome of a final data set; an approval carries no error text.
void set_conversion_result(QD_t *h, QD_result_t r, const std::string &text) {
    // The text is dropped on success, so a note left by the conversion does not show up as an
    // error.
    if (text.empty() || r == QD_RESULT_SUCCESS) {
        h->result = r;
    } else {
        QD_dev_rba_set_result(h, r, "%s", text.c_str());
    }
}

std::string resume(char what) {
    // Builds the "33.09" message that steers the kernel. The callers pass 'R' to resume, 'A' to
    // stop the transaction and 'J' for quick removal.
    return "33.09.0000" + FS_STR + what + FS_STR + FS_STR;
}

// The AID of the card in the kept "icc" copy and its contact no-CVM limit.
int64_t nocvm_limit(QD_t *h) {
    const char *icc = Q_hash_multi_u64_get_str_direct(st(h), RBA_ICC_COPY);
    char aid[65] = "";
    // Without a kept copy, an AID in it or loaded configuration the answer is 0, which below_nocvm
    // takes as no limit known.
    if (icc == nullptr || !QD_icc_get_aid(icc, aid, sizeof aid) || aid[0] == '\0' || h->load == nullptr) {
        return 0;
    }
    return QD_load_get_nocvm_amount(h->load, aid, true);
}

// A purchase below the card's no-CVM limit needs no cardholder
// verification: the terminal capabilities say so.
bool below_nocvm(QD_t *h, bool &known) {
    int64_t limit = nocvm_limit(h);
    // Two answers are needed because "not below" has two causes: a limit that is reached, or no
    // limit at all. The comparison is strict: with a limit of 2500 an amount of 2499 is below and
    // 2500 is not.
    known = limit > 0;
    return known && static_cast<int64_t>(key_uint(h, RBA_AMOUNT)) < limit;
}

// ---- continue ----

// The continue's state ids are those of the RBA terminals; a dialect
// without the CVM-limit states (3 and 4) numbers the rest two lower.
constexpr uint64_t nocvm_id(uint64_t id) {
    // RESUME goes from 5 to 3 and EMV from 13 to 11, while START and WAIT keep their numbers.
    // CVM_SET and CVM_PROCESS must not be passed in: 3 and 4 would come back unchanged and name
    // RESUME and RESUME_REPLY in the shorter list.
    return id < rba_emv_continue::RESUME ? id : id - 2;
}

// Ties the two lists together for every state they share, so that inserting or moving a state in
// one of them alone fails to compile.
static_assert(nocvm_id(rba_emv_continue::START) == upp_emv_continue::START &&
              nocvm_id(rba_emv_continue::WAIT) == upp_emv_continue::WAIT &&
              nocvm_id(rba_emv_continue::RESUME) == upp_emv_continue::RESUME &&
              nocvm_id(rba_emv_continue::RESUME_REPLY) == upp_emv_continue::RESUME_REPLY &&
              nocvm_id(rba_emv_continue::TAGS) == upp_emv_continue::TAGS &&
              nocvm_id(rba_emv_continue::TAGS_REPLY) == upp_emv_continue::TAGS_REPLY &&
              nocvm_id(rba_emv_continue::PAYTYPE) == upp_emv_continue::PAYTYPE &&
              nocvm_id(rba_emv_continue::PAYTYPE_REPLY) == upp_emv_continue::PAYTYPE_REPLY &&
              nocvm_id(rba_emv_continue::AMOUNT) == upp_emv_continue::AMOUNT &&
              nocvm_id(rba_emv_continue::RESUME_EMV) == upp_emv_continue::RESUME_EMV &&
              nocvm_id(rba_emv_continue::EMV) == upp_emv_continue::EMV &&
              nocvm_id(rba_emv_continue::STOP) == upp_emv_continue::STOP &&
              nocvm_id(rba_emv_continue::REMOVE_CARD) == upp_emv_continue::REMOVE_CARD);

uint64_t ecid(QD_t *h, uint64_t id) {
    // The ec_ handlers serve both machines, so they write next through this function. The
    // dialect's flag must therefore agree with the machine that was built: with the wrong one, the
    // ids would lead to other states.
    return QD_dev_rba_dialect(h)->emv_cvm_limits ? id : nocvm_id(id);
}

// The continue handling of a "33." message.
int continue_33(QD_t *h, const Msg &m, uint64_t *next) {
    // The body starts with the two-digit sub type, a dot and the status at byte 3; in a reply of
    // the form "03.0000", separator, items, the tag items begin at byte 8. A body too short for a
    // sub type is ignored and the wait goes on.
    const std::string &b = m.body;
    int sub = two_digits(b, 0);
    if (sub < 0 || b.size() < 3) {
        return Q_SM_WAIT;
    }
    int status = two_digits(b, 3);
    std::string text;
    switch (sub) {
    case 1: {
        if (status != 0) {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not get EMV transaction status");
            return Q_SM_ERROR;
        }
        // The kernel's step is the character at byte 37. A shorter body gives '\0', which counts
        // as an unknown step and leads to a resume.
        char step = b.size() > 37 ? b[37] : '\0';
        QD_dev_log(h, QD_LOG_DEBUG, "EMV transaction on step (%c)", step);
        *next = ecid(h, rba_emv_continue::RESUME_EMV);
        uint64_t type = trantype(h);
        // Steps 'P', 'N' and 'O' only change the status shown to the caller; the kernel is then
        // resumed through RESUME_EMV, chosen above as the default.
        if (step == 'P') {
            QD_emvstatus_update(h, EMV_CLEARED);
        } else if (step == 'N' || step == 'O') {
            QD_emvstatus_update(h, EMV_PIN);
        } else if (step == 'H') {
            // At step 'H' the transaction either stops or goes on. A refund that is not debit
            // stops in dialects with credit_stops_at_h, and the types from activation to
            // administrative stop in every dialect.
            bool credit_stops = QD_dev_rba_dialect(h)->credit_stops_at_h && type == QD_TRANTYPE_REFUND &&
                                !key_bool(h, RBA_IS_DEBIT);
            if (credit_stops || (type >= QD_TRANTYPE_ACTIVATION && type <= QD_TRANTYPE_ADMINISTRATIVE)) {
                QD_dev_log(h, QD_LOG_DEBUG, "EMV transaction step (%c) stopping transaction", step);
                *next = ecid(h, rba_emv_continue::STOP);
            } else {
                // Without CVM limits to set, the kernel is resumed.
                *next = ecid(h, QD_dev_rba_dialect(h)->emv_cvm_limits ? rba_emv_continue::CVM_SET
                                                                      : rba_emv_continue::RESUME);
            }
        } else {
            QD_dev_log(h, QD_LOG_WARN, "EMV transaction stopped on incorrect step (%c)... resuming", step);
        }
        return Q_SM_NEXT;
    }
    case 3: {
        if (status != 0) {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not get EMV transaction data");
            return Q_SM_ERROR;
        }
        // The data for the authorisation request: its tags are merged into those gathered earlier,
        // since the card's first data set is still needed.
        QD_result_t r = take_tags(h, b.size() > 8 ? b.substr(8) : "", true, true, text);
        if (r == QD_RESULT_SUCCESS) {
            // Tells the caller to go online with the data and to run the complete step afterwards.
            // The continue ends here with the card still in the transaction.
            result_set(h, "needcomplete", "yes");
            result_set(h, "goonline", "yes");
            return Q_SM_DONE;
        }
        set_conversion_result(h, r, text);
        return Q_SM_NEXT;
    }
    case 5: {
        // After a stop the data set is not converted, so the tags and the result gathered before
        // the stop remain as they are.
        if (key_bool(h, RBA_EMV_STOP)) {
            return Q_SM_NEXT;
        }
        // Read before the key is removed just below; the answer at the end still needs it.
        bool cless = key_bool(h, RBA_CLESS_EMV);
        QD_result_t r = take_tags(h, b.size() > 8 ? b.substr(8) : "", false, true, text);
        Q_hash_multi_u64_remove(st(h), RBA_CLESS_EMV);
        // Marks the kernel as finished. ec_emv looks at this key when the card leaves, and takes
        // the removal as the normal end instead of an error.
        Q_hash_multi_u64_remove(st(h), RBA_IN_EMV);
        set_conversion_result(h, r, text);
        // A contactless sale has no card to wait for and ends at once. A contact card is still in
        // the reader, so the machine goes on until it is removed.
        return r == QD_RESULT_SUCCESS && cless ? Q_SM_DONE : Q_SM_NEXT;
    }
    // The answer to a "33.09" message sent earlier. It chooses no state, so the one set by the
    // calling handler stands.
    case 9:
        return Q_SM_NEXT;
    default:
        QD_dev_log(h, QD_LOG_TRACE, "Unexpected 33 sub type %lld", static_cast<long long>(sub));
        return Q_SM_WAIT;
    }
}

int ec_start(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    const char *copy = Q_hash_multi_u64_get_str_direct(st(h), RBA_ICC_COPY);
    // The results start again from the copy kept by the earlier step, replacing whatever is there;
    // tags that arrive later are merged into it.
    QD_icc_set(h, copy != nullptr ? copy : "", false);
    // Selects the first state: quick entry goes straight to the payment type, firmware up to
    // 159999 to the tags, and newer firmware waits for the kernel to report. A message already
    // queued can override this choice in the loop below.
    bool quick = key_bool(h, RBA_ENTRY_Q);
    if (quick || key_bool(h, RBA_CLESS_EMV)) {
        result_set(h, "ignore_complete_rsp", "yes");
    }
    *next = ecid(h, quick                             ? rba_emv_continue::PAYTYPE
                    : QD_dev_rba_card_fw(h) <= 159999 ? rba_emv_continue::TAGS
                                                      : rba_emv_continue::WAIT);
    // The kernel's next word may never come: the wait for it runs under
    // the op timer like every other.
    start_timer(h, RBA_TIMEOUT_EMV);
    int answer = Q_SM_NEXT;
    Msg m;
    // Works off what arrived before this machine started. The last message that sets an answer
    // decides, except that an error or a finished transaction ends the loop at once. With an empty
    // queue the state chosen above is used.
    while (next_message(h, m)) {
        if (m.id == 11) {
            continue;
        }
        if (m.id == 33) {
            answer = continue_33(h, m, next);
        } else if (m.id == 9) {
            QD_dev_rba_set_result(h, QD_RESULT_CARDREMOVED, "Card removed");
            answer = Q_SM_ERROR;
        } else {
            unexpected(h, m);
            answer = Q_SM_WAIT;
        }
        if (answer == Q_SM_ERROR || answer == Q_SM_DONE) {
            break;
        }
    }
    return answer;
}

int ec_wait(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    Msg m;
    while (next_message(h, m)) {
        if (m.id != 33) {
            unexpected(h, m);
            continue;
        }
        // The timer is stopped while a "33." message is handled and started again only if the wait
        // goes on. Other messages leave it running, so stray traffic does not lengthen the wait.
        stop_timer(h);
        int r = continue_33(h, m, next);
        if (r != Q_SM_WAIT) {
            return r;
        }
        start_timer(h, RBA_TIMEOUT_EMV);
    }
    return Q_SM_WAIT;
}

int ec_cvm(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    bool known = false;
    // Capabilities are changed only for a contact purchase that is not debit and lies below the
    // card's limit. In all other cases the machine goes straight on to RESUME.
    if (!key_bool(h, RBA_IS_DEBIT) && !key_bool(h, RBA_CLESS_EMV) && trantype(h) == QD_TRANTYPE_PURCHASE &&
        below_nocvm(h, known)) {
        // Sets tag 9F33, the EMV terminal capabilities, written as tag, length and hex value. The
        // reply is awaited in CVM_PROCESS before the kernel is resumed.
        send(h, "33.09.0000" + FS_STR + "T" + FS_STR + "T9F33:03:h6008C8" + FS_STR, RBA_TIMEOUT_DEFAULT);
        *next = ecid(h, rba_emv_continue::CVM_PROCESS);
        return Q_SM_NEXT;
    }
    *next = ecid(h, rba_emv_continue::RESUME);
    return Q_SM_NEXT;
}

int any_33(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Msg m;
    while (next_message(h, m)) {
        // The arrival of a "33." message is what counts; its body is not examined. Other messages
        // are logged and do not touch the timer. This one handler serves the reply states for the
        // CVM limits, the resume and the tags.
        if (m.id == 33) {
            stop_timer(h);
            return Q_SM_NEXT;
        }
        unexpected(h, m);
    }
    return Q_SM_WAIT;
}

int ec_resume(void *d, uint64_t *) {
    send(dev(d), resume('R'), RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int ec_resume_13(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    // Unlike ec_resume this goes to EMV and not to a reply state: the "33.09" answer is taken
    // there by continue_33, along with the kernel's next report.
    send(h, resume('R'), RBA_TIMEOUT_DEFAULT);
    *next = ecid(h, rba_emv_continue::EMV);
    return Q_SM_NEXT;
}

int ec_tags(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    *next = ecid(h, rba_emv_continue::PAYTYPE);
    // Debit needs no tags changed, so it goes straight to the payment type.
    if (key_bool(h, RBA_IS_DEBIT)) {
        return Q_SM_NEXT;
    }
    uint64_t type = trantype(h);
    std::string msg = "33.09.0000" + FS_STR + "T" + FS_STR;
    // Stays false unless below_nocvm is actually called, which the short-circuit tests below allow
    // only for a contact purchase.
    bool known = false;
    bool below = type == QD_TRANTYPE_PURCHASE && !key_bool(h, RBA_CLESS_EMV) && below_nocvm(h, known);
    // A purchase with a known limit is settled here: below the limit the capabilities are sent, at
    // or above it nothing is. A purchase without a known limit goes on to the tests below.
    if (type == QD_TRANTYPE_PURCHASE && !key_bool(h, RBA_CLESS_EMV) && known) {
        if (!below) {
            return Q_SM_NEXT;
        }
        msg += "T9F33:03:h6008C8" + FS_STR;
    } else if (runs_as_refund(type)) {
        // Tag 9C is the EMV transaction type: 20 is sent for types that run as a refund and 30 for
        // a balance enquiry.
        msg += "T9C:01:h20" + FS_STR;
    } else if (type == QD_TRANTYPE_BALANCE) {
        msg += "T9C:01:h30" + FS_STR;
    } else {
        return Q_SM_NEXT;
    }
    // The reply state is entered only when something was sent; the early returns above leave
    // PAYTYPE as the next state, since no answer would come.
    send(h, msg, RBA_TIMEOUT_DEFAULT);
    *next = ecid(h, rba_emv_continue::TAGS_REPLY);
    return Q_SM_NEXT;
}

int ec_paytype(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // The IUC285 is given 'B' even for a debit sale.
    bool debit = key_bool(h, RBA_IS_DEBIT) && QD_dev_rba_data(h)->model != RBA_MODEL_IUC285;
    char amt[32];
    // The amount is padded to nine digits: a debit sale of 1234 is sent as "04.1A000001234".
    std::snprintf(amt, sizeof amt, "%09llu", static_cast<unsigned long long>(key_uint(h, RBA_AMOUNT)));
    send(h, std::string("04.1") + (debit ? 'A' : 'B') + amt, RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int ec_paytype_reply(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    Msg m;
    while (next_message(h, m)) {
        // Stopped for any message; the branch for unexpected ones starts it again, so the wait is
        // not left without a timer.
        stop_timer(h);
        if (m.id == 9) {
            QD_emvstatus_update(h, EMV_REMOVE_CARD);
            *next = ecid(h, rba_emv_continue::REMOVE_CARD);
            return Q_SM_NEXT;
        }
        // The final data set can arrive in place of the payment type answer when the kernel has
        // already finished. Contactless success ends the continue here; otherwise the card is
        // asked for and its removal awaited. A failed conversion has already set its result.
        if (m.id == 33 && two_digits(m.body, 0) == 5) {
            int r = continue_33(h, m, next);
            if (r != Q_SM_NEXT) {
                return r;
            }
            QD_emvstatus_update(h, EMV_REMOVE_CARD);
            *next = ecid(h, rba_emv_continue::REMOVE_CARD);
            return Q_SM_NEXT;
        }
        if (m.id == 4) {
            // The first character is the terminal's answer, with 0 for success. An empty body or a
            // character that is no digit becomes 10, which no real digit can give, and is reported
            // as a failure.
            unsigned long long digit =
                !m.body.empty() && m.body[0] >= '0' && m.body[0] <= '9' ? m.body[0] - '0' : 10;
            if (digit == 0) {
                return Q_SM_NEXT;
            }
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Setting payment type failure: %llu", digit);
            return Q_SM_ERROR;
        }
        unexpected(h, m);
        start_timer(h, RBA_TIMEOUT_EMV);
    }
    return Q_SM_WAIT;
}

int ec_amount_post(void *d, int status, uint64_t *next) {
    // The end of the amount flow is not the end of the continue, so DONE becomes a step to EMV
    // under the card timer. Other statuses pass through unchanged.
    if (status == Q_SM_DONE) {
        *next = ecid(dev(d), rba_emv_continue::EMV);
        start_timer(dev(d), RBA_TIMEOUT_CARD);
        return Q_SM_NEXT;
    }
    return status;
}

// The state in which the rest of the sale is followed: kernel reports come in, continue_33 picks
// the state that reacts to them, and the resume and stop states lead back here until the final
// data or the card's removal ends the flow.
int ec_emv(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    Msg m;
    while (next_message(h, m)) {
        // With the timer stopped, each branch that stays in the flow has to start it again. The
        // next state is preset to this one, so a message that chooses nothing keeps the machine
        // here.
        stop_timer(h);
        *next = ecid(h, rba_emv_continue::EMV);
        if (m.id == 11) {
            start_timer(h, RBA_TIMEOUT_EMV);
            return Q_SM_NEXT;
        }
        if (m.id == 33) {
            int r = continue_33(h, m, next);
            if (r == Q_SM_WAIT) {
                start_timer(h, RBA_TIMEOUT_CARD);
                continue;
            }
            // The timer also covers the case where the machine stays here, such as after a "33.09"
            // answer or a contact card's final data set.
            if (r == Q_SM_NEXT) {
                start_timer(h, RBA_TIMEOUT_EMV);
            }
            return r;
        }
        if (m.id == 9) {
            // After the final data set (the kernel decided offline) the
            // card's leaving ends the sale with the card's own outcome.
            if (!key_bool(h, RBA_IN_EMV)) {
                return Q_SM_DONE;
            }
            // The host stopped the kernel (a return takes no authorisation
            // from the card): the card has given all the return needs, its
            // first data set, and its leaving ends the continue with it and
            // the EMV transaction on the terminal.
            if (key_bool(h, RBA_EMV_STOP)) {
                Q_hash_multi_u64_remove(st(h), RBA_CLESS_EMV);
                Q_hash_multi_u64_remove(st(h), RBA_IN_EMV);
                return Q_SM_DONE;
            }
            // The card left before the kernel was done.
            if (h->result <= QD_RESULT_SUCCESS) {
                QD_dev_rba_set_result(h, QD_RESULT_CARDREMOVED, "Card removed");
            }
            return Q_SM_ERROR;
        }
        unexpected(h, m);
        start_timer(h, RBA_TIMEOUT_CARD);
    }
    return Q_SM_WAIT;
}

int ec_stop(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    // Set before the stop is sent, because it changes how the answers are read: continue_33 then
    // ignores the final data set, and ec_emv takes the card's removal as a normal end.
    Q_hash_multi_u64_insert_bool(st(h), RBA_EMV_STOP, true);
    send(h, resume('A'), RBA_TIMEOUT_DEFAULT);
    *next = ecid(h, rba_emv_continue::EMV);
    return Q_SM_NEXT;
}

int removal_end_post(void *, int status, uint64_t *) {
    // REMOVE_CARD is the last step, so both a finished check and one that asks for the next state
    // end the continue. Errors and waits pass through.
    return status == Q_SM_NEXT || status == Q_SM_DONE ? Q_SM_DONE : status;
}

// ---- complete ----

// Removal while completing: a card that already gave its final data may
// go, and so may a card the terminal was told to let go at once (quick
// removal: its final data set is never read).
int removal_check(QD_t *h) {
    if ((h->result_dict != nullptr && Q_hash_dict_get(h->result_dict, "icc") != nullptr) ||
        key_bool(h, RBA_QUICK_REMOVE)) {
        return Q_SM_DONE;
    }
    QD_dev_rba_set_result(h, QD_RESULT_CARDREMOVED, "Card removed");
    return Q_SM_ERROR;
}

// Reads the same body layout as continue_33, but for the time after the host has answered.
// Contactless transactions end at nearly every answer, because there is no card whose removal
// could be awaited.
int complete_33(QD_t *h, const Msg &m, uint64_t *next) {
    const std::string &b = m.body;
    int sub = two_digits(b, 0);
    if (sub < 0 || b.size() < 3) {
        return Q_SM_WAIT;
    }
    bool cless = key_bool(h, RBA_CLESS_EMV);
    int status = two_digits(b, 3);
    switch (sub) {
    case 5:
        if (!key_bool(h, RBA_QUICK_REMOVE)) {
            std::string text;
            // Replaces the tags instead of merging them, unlike the continue: the final data set
            // stands alone. Its presence in "icc" is also what removal_check and ep_process look
            // for.
            QD_result_t r = take_tags(h, b.size() > 8 ? b.substr(8) : "", false, false, text);
            if (r != QD_RESULT_SUCCESS) {
                set_conversion_result(h, r, text);
            }
        }
        // A failed conversion does not end the flow; its result is kept while the machine still
        // waits for a contact card to leave.
        return cless ? Q_SM_DONE : Q_SM_NEXT;
    case 9:
        if (status != 0) {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not get resume transaction");
            return Q_SM_ERROR;
        }
        *next = rba_emv_complete::PROCESS;
        return cless ? Q_SM_DONE : Q_SM_NEXT;
    case 1: {
        if (status != 0) {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not get EMV transaction status");
            return Q_SM_ERROR;
        }
        char step = b.size() > 37 ? b[37] : '\0';
        // Step 'U' is where the card may be released early. For a contact card the caller is told
        // to ask for its removal before the request goes out. Any other step is resumed.
        if (step == 'U') {
            *next = rba_emv_complete::QUICK_REMOVE;
            if (!cless) {
                QD_emvstatus_update(h, EMV_REMOVE_CARD);
            }
        } else {
            QD_dev_log(h, QD_LOG_WARN, "EMV transaction stopped on incorrect step (%c)... resuming", step);
            *next = rba_emv_complete::RESUME;
        }
        return cless ? Q_SM_DONE : Q_SM_NEXT;
    }
    default:
        QD_dev_log(h, QD_LOG_TRACE, "Unexpected 33 sub type %lld", static_cast<long long>(sub));
        return cless ? Q_SM_DONE : Q_SM_WAIT;
    }
}

int ep_check(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    // An empty queue leads directly to SEND. Messages that arrived before the host's answer are
    // worked off first, and one of them may already choose another state or end the flow.
    int answer = Q_SM_NEXT;
    *next = rba_emv_complete::SEND;
    Msg m;
    while (next_message(h, m)) {
        if (m.id == 11) {
            continue;
        }
        if (m.id == 33) {
            answer = complete_33(h, m, next);
        } else if (m.id == 9) {
            // With the card gone there may be nobody to give the host's answer to: this ends the
            // flow, as a success or as an error.
            answer = removal_check(h);
        } else {
            unexpected(h, m);
            answer = Q_SM_WAIT;
        }
        if (answer == Q_SM_ERROR || answer == Q_SM_DONE) {
            break;
        }
    }
    if (answer == Q_SM_WAIT) {
        // Early messages were handled; the host's answer still goes.
        *next = rba_emv_complete::SEND;
        return Q_SM_NEXT;
    }
    return answer;
}

int ep_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    const char *host = Q_hash_multi_u64_get_str_direct(st(h), RBA_HOST_ICC);
    std::string msg = "33.04.0000";
    // Without host data the message is still sent, as "33.04.0000" and one separator, so the
    // kernel can finish.
    if (host != nullptr && *host != '\0') {
        char err[256] = "";
        size_t len = 0;
        // Picks from the host's TLV the response code (8A), the issuer authentication data (91)
        // and the issuer scripts (71 and 72).
        char *tags = QD_dev_rba_tlv_to_rba_tags(host, "*8A|91|71|72", &len, err, sizeof err);
        // Data that cannot be converted ends the step before anything is sent to the terminal.
        if (tags == nullptr) {
            QD_dev_rba_set_result(h, QD_RESULT_GENERICFAIL, "%s", err);
            return Q_SM_ERROR;
        }
        // Copied by length, then the converted buffer is released at once; items and msg are wiped
        // separately further down.
        std::string items(tags, len);
        Q_free_secret(tags, len);
        // A "55" (wrong PIN) from the host is given to the card as "05": the
        // card takes it as a plain decline.
        const std::string arc55 = "T8A:02:h3535";
        // h3535 is "55" in ASCII and h3035 is "05". The test looks at the front of the items only,
        // so it relies on 8A being converted first. Both texts have the same length, so the items
        // behind it do not move.
        if (items.compare(0, arc55.size(), arc55) == 0) {
            items.replace(0, arc55.size(), "T8A:02:h3035");
        }
        if (!items.empty()) {
            msg += FS_STR + items;
        }
        OPENSSL_cleanse(items.data(), items.size());
    }
    msg += FS_STR;
    send(h, msg, RBA_TIMEOUT_DEFAULT);
    OPENSSL_cleanse(msg.data(), msg.size());
    return Q_SM_NEXT;
}

int ep_process(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    Msg m;
    while (next_message(h, m)) {
        // The next state is preset to this one, so the machine stays here until complete_33 picks
        // RESUME or QUICK_REMOVE, or the flow ends.
        stop_timer(h);
        *next = rba_emv_complete::PROCESS;
        int r;
        if (m.id == 9) {
            r = removal_check(h);
        } else if (m.id == 33) {
            r = complete_33(h, m, next);
        } else {
            unexpected(h, m);
            r = Q_SM_WAIT;
        }
        if (r != Q_SM_WAIT) {
            return r;
        }
        // Reached only when the message did not settle anything; the wait for the next one gets a
        // fresh timer.
        start_timer(h, RBA_TIMEOUT_EMV);
    }
    // Back here after a resume answer the timer was stopped: the card's
    // final data is still waited for under it, or a terminal that falls
    // silent would hold the operation for ever.  Once the final data is
    // in, only the card's leaving is awaited, for as long as it takes.
    bool final_data = h->result_dict != nullptr && Q_hash_dict_get(h->result_dict, "icc") != nullptr;
    // A timer that is still running is left alone, so being called again without news does not
    // extend the wait.
    if (!final_data && h->op_timer != nullptr && !Q_event_timer_get_status(h->op_timer)) {
        start_timer(h, RBA_TIMEOUT_EMV);
    }
    return Q_SM_WAIT;
}

int ep_resume(void *d, uint64_t *next) {
    // The answer is a "33.09" message, which complete_33 checks for its status before the machine
    // waits on in PROCESS.
    send(dev(d), resume('R'), RBA_TIMEOUT_DEFAULT);
    *next = rba_emv_complete::PROCESS;
    return Q_SM_NEXT;
}

int ep_quick_remove(void *d, uint64_t *next) {
    // Sent after step 'U'; the answers are read in PROCESS like those to a resume.
    send(dev(d), resume('J'), RBA_TIMEOUT_DEFAULT);
    *next = rba_emv_complete::PROCESS;
    return Q_SM_NEXT;
}

bool language_pre(void *d, int *status, uint64_t *) {
    QD_t *h = dev(d);
    // Without the mark the language sub-flow is skipped: false is returned with the status already
    // set to move on.
    if (!key_bool(h, RBA_CARD_LANGUAGE)) {
        *status = Q_SM_NEXT;
        return false;
    }
    // Removed before the sub-flow runs, so the language is set once for each time the mark was
    // made.
    Q_hash_multi_u64_remove(st(h), RBA_CARD_LANGUAGE);
    return true;
}

// ---- cancel ----

int cancel_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // With no EMV transaction under way nothing is sent, and the cancel is finished at once.
    if (!key_bool(h, RBA_IN_EMV)) {
        return Q_SM_DONE;
    }
    // The request depends on the firmware: from 210000 on it is "15.6", before that "00.00".
    send(h, QD_dev_rba_card_fw(h) >= 210000 ? "15.6" : "00.00", RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int cancel_wait(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    Msg m;
    while (next_message(h, m)) {
        stop_timer(h);
        *next = rba_emv_start_cancel::WAIT;
        // For a contact card the cancel is over when the card has left, not when the terminal
        // acknowledges the request.
        if (m.id == 9) {
            return Q_SM_DONE;
        }
        // A contactless transaction has no card to remove, so the terminal's "00." message ends
        // it.
        if (m.id == 0 && key_bool(h, RBA_CLESS_EMV)) {
            return Q_SM_DONE;
        }
        // Types 0, 15 and 33 are normal during a cancel and are passed over silently; others with
        // a body are logged. In both cases the wait goes on.
        if (m.id != 0 && m.id != 15 && m.id != 33 && !m.body.empty()) {
            unexpected(h, m);
        }
        start_timer(h, RBA_TIMEOUT_EMV);
    }
    // Started again on each call, including one that found no message.
    start_timer(h, RBA_TIMEOUT_EMV);
    return Q_SM_WAIT;
}

} // namespace

extern "C" {

Q_state_machine_t *QD_dev_rba_flow_emv_continue(void) {
    Q_state_machine_t *m = machine("EMV continue", rba_emv_continue::name, FLAGS_CONTINUE);
    // The cleanup machine hangs on the first state and is released here right after being
    // attached, so add() has to keep what it needs of it. The sub-flows given to add_sub are not
    // released here.
    Q_state_machine_t *cm = QD_dev_rba_cleanup_emv_state();
    add(m, rba_emv_continue::START, "Continuing payment", ec_start, cm);
    Q_state_machine_destroy(cm);
    add(m, rba_emv_continue::WAIT, "Waiting for EMV processing to continue", ec_wait);
    add(m, rba_emv_continue::CVM_SET, "Setting CVM limits", ec_cvm);
    add(m, rba_emv_continue::CVM_PROCESS, "Processing CMV limits", any_33);
    add(m, rba_emv_continue::RESUME, "Resuming EMV processing", ec_resume);
    add(m, rba_emv_continue::RESUME_REPLY, "Processing EMV resume response", any_33);
    add(m, rba_emv_continue::TAGS, "Setting required tags", ec_tags);
    add(m, rba_emv_continue::TAGS_REPLY, "Processing set tag response", any_33);
    add(m, rba_emv_continue::PAYTYPE, "Setting payment type", ec_paytype);
    add(m, rba_emv_continue::PAYTYPE_REPLY, "Processing payment type response", ec_paytype_reply);
    // The post callback is needed because the amount flow ends with DONE, which has to become a
    // step to EMV.
    add_sub(m, rba_emv_continue::AMOUNT, "Setting amount", QD_dev_rba_flow_set_amount(), nullptr,
            ec_amount_post);
    add(m, rba_emv_continue::RESUME_EMV, "Resuming EMV processing", ec_resume_13);
    add(m, rba_emv_continue::EMV, "Processing EMV response", ec_emv);
    add(m, rba_emv_continue::STOP, "Stopping EMV processing", ec_stop);
    add_sub(m, rba_emv_continue::REMOVE_CARD, "Waiting for card removal", QD_dev_rba_flow_remove_card_check(),
            nullptr, removal_end_post);
    return m;
}

Q_state_machine_t *QD_dev_upp_flow_emv_continue(void) {
    // Same handlers as the RBA machine, without the two CVM-limit states. They find their way
    // through ecid, so this machine must run under a dialect whose emv_cvm_limits is off.
    Q_state_machine_t *m = machine("EMV continue", upp_emv_continue::name, FLAGS_CONTINUE);
    Q_state_machine_t *cm = QD_dev_rba_cleanup_emv_state();
    add(m, upp_emv_continue::START, "Continuing payment", ec_start, cm);
    Q_state_machine_destroy(cm);
    add(m, upp_emv_continue::WAIT, "Waiting for EMV processing to continue", ec_wait);
    add(m, upp_emv_continue::RESUME, "Resuming EMV processing", ec_resume);
    add(m, upp_emv_continue::RESUME_REPLY, "Processing EMV resume response", any_33);
    add(m, upp_emv_continue::TAGS, "Setting required tags", ec_tags);
    add(m, upp_emv_continue::TAGS_REPLY, "Processing set tag response", any_33);
    add(m, upp_emv_continue::PAYTYPE, "Setting payment type", ec_paytype);
    add(m, upp_emv_continue::PAYTYPE_REPLY, "Processing payment type response", ec_paytype_reply);
    add_sub(m, upp_emv_continue::AMOUNT, "Setting amount", QD_dev_rba_flow_set_amount(), nullptr,
            ec_amount_post);
    add(m, upp_emv_continue::RESUME_EMV, "Resuming EMV processing", ec_resume_13);
    add(m, upp_emv_continue::EMV, "Processing EMV response", ec_emv);
    add(m, upp_emv_continue::STOP, "Stopping EMV processing", ec_stop);
    add_sub(m, upp_emv_continue::REMOVE_CARD, "Waiting for card removal", QD_dev_rba_flow_remove_card_check(),
            nullptr, removal_end_post);
    return m;
}

Q_state_machine_t *QD_dev_upp_flow_payment_continue(void) {
    // Differs from the RBA version in the sub-flow alone; both use the same state list.
    Q_state_machine_t *m = machine("Continue payment", rba_payment_continue::name, FLAGS);
    add_sub(m, rba_payment_continue::CONTINUE, "Updating card data", QD_dev_upp_flow_emv_continue(), nullptr,
            nullptr);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_payment_continue(void) {
    Q_state_machine_t *m = machine("Continue payment", rba_payment_continue::name, FLAGS);
    add_sub(m, rba_payment_continue::CONTINUE, "Updating card data", QD_dev_rba_flow_emv_continue(), nullptr,
            nullptr);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_emv_complete(void) {
    // These states have one numbering, so the ep_ handlers write next directly without ecid.
    Q_state_machine_t *m = machine("EMV complete", rba_emv_complete::name, FLAGS_COMPLETE);
    Q_state_machine_t *cm = QD_dev_rba_cleanup_emv_state();
    add(m, rba_emv_complete::CHECK, "Checking if authorization response needs to be sent", ep_check, cm);
    Q_state_machine_destroy(cm);
    add(m, rba_emv_complete::SEND, "Sending authorization response request", ep_send);
    add(m, rba_emv_complete::PROCESS, "Processing response", ep_process);
    add(m, rba_emv_complete::RESUME, "Resuming processing", ep_resume);
    add(m, rba_emv_complete::QUICK_REMOVE, "Sending quick remove request", ep_quick_remove);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_payment_complete(void) {
    Q_state_machine_t *m = machine("Complete payment", rba_payment_complete::name, FLAGS);
    add_sub(m, rba_payment_complete::COMPLETE, "Completing payment", QD_dev_rba_flow_emv_complete(), nullptr,
            nullptr);
    // Runs after the sale is completed, and language_pre skips it unless a card language was
    // marked.
    add_sub(m, rba_payment_complete::SET_LANG, "Setting language", QD_dev_rba_flow_set_lang(), language_pre,
            nullptr);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_emv_start_cancel(void) {
    // Cleans up after a normal end as well, since nothing of a cancelled transaction is needed by
    // a later step.
    Q_state_machine_t *m = machine("EMV start cancel", rba_emv_start_cancel::name, FLAGS_CANCEL);
    Q_state_machine_t *cm = QD_dev_rba_cleanup_emv_state();
    add(m, rba_emv_start_cancel::SEND, "Canceling EMV", cancel_send, cm);
    Q_state_machine_destroy(cm);
    add(m, rba_emv_start_cancel::WAIT, "Waiting response", cancel_wait);
    add_sub(m, rba_emv_start_cancel::SET_LANG, "Setting language", QD_dev_rba_flow_set_lang(), language_pre,
            nullptr);
    return m;
}

} // extern "C"
