// Card typing: what the card is (its card type bits) and, where that
// settles it, the class it is used as; cards the merchant does not accept
// are refused here.  The payment server types the card when the
// transaction wants card metadata or a token; otherwise, or when the server
// cannot be reached and standin may answer, the merchant's BIN ranges do.
#include "flows/card/flow_card.h"

#include "comm/comm_quorvan.h"
#include "core/devices.h"
#include "core/stored_trans.h"
#include "core/txn_money.h"
#include "flows/flow_util.h"
#include "flows/flows.h"
#include "flows/prompt/prompt_util.h"

#include <corlane/text.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <strings.h>

namespace {

// Builds three state machines that fill in a transaction's card_type and card_class. The parent
// machine picks the online or the offline child, and the online child can hand over to the offline
// one. Both children first let an EBT request settle itself, then load BIN ranges and end in a
// verdict function. Each verdict sets card_type, has o_cardtype_process_cardclass turn it into a
// class, applies the MAC and device checks when a class step succeeded, and rebuilds the receipt
// data. The transaction carries all the state between steps, and refusals meet in
// o_cardtype_set_result, which keeps the first one.
#define CARD_TYPE_STATES(S)                                                                                  \
    S(RequestingCardType, 1)                                                                                 \
    S(CheckOnline, 2)                                                                                        \
    S(CheckOffline, 3)
// Gives the states as CardType::CheckOnline and so on, plus the CardType::name function that is
// handed to machine() when the machine is built.
Q_SM_STATES(CardType, CARD_TYPE_STATES)
#undef CARD_TYPE_STATES

#define CARD_TYPE_ONLINE_STATES(S)                                                                           \
    S(RequestingCardType, 1)                                                                                 \
    S(LoadingMerchantBinranges, 2)                                                                           \
    S(SendingData, 3)                                                                                        \
    S(DeterminingCardType, 4)
Q_SM_STATES(CardTypeOnline, CARD_TYPE_ONLINE_STATES)
#undef CARD_TYPE_ONLINE_STATES

#define CARD_TYPE_OFFLINE_STATES(S)                                                                          \
    S(RequestingCardType, 1)                                                                                 \
    S(LoadingMerchantBinranges, 2)                                                                           \
    S(DeterminingCardType, 3)
Q_SM_STATES(CardTypeOffline, CARD_TYPE_OFFLINE_STATES)
#undef CARD_TYPE_OFFLINE_STATES

using ordanel::flow::add;
using ordanel::flow::add_sub;
using ordanel::flow::card_has;
using ordanel::flow::machine;
using ordanel::flow::merch;
using ordanel::flow::req_set;
using ordanel::flow::resp;
using ordanel::flow::X;
using ordanel::flow::prompt::req;

// A plain copy of the card data for the card library; its values are wiped
// when it is freed.
struct PlainCard {
    Q_hash_dict_t *d;
    // A null conversion result is replaced by an empty dictionary, so the card library is handed a
    // dictionary even when the transaction has no card data.
    explicit PlainCard(o_txn_t *txn) : d(o_enc_dict_to_unenc(txn->card_data)) {
        if (d == nullptr) {
            d = Q_hash_dict_create(4, 75, Q_DICT_NOCASE | Q_DICT_SECRET);
        }
    }
    ~PlainCard() { Q_hash_dict_destroy(d); }
    // The destructor frees d, so a copied holder would free the same dictionary twice.
    PlainCard(const PlainCard &) = delete;
    PlainCard &operator=(const PlainCard &) = delete;
};

// Master/session wins when both are asked for: a type found in both mac_types and dukpt_types gets
// the MS flag alone. Nothing is cleared here, so with both arguments false earlier marks stay.
// o_cardclass_caps_features_checks reads the two required fields, so this must run before it.
void mark_mac(o_txn_t *txn, bool ms, bool dukpt) {
    if (ms) {
        txn->entry_flags |= O_ENTRY_MAC_MS;
        txn->mac_ms_required = true;
    } else if (dukpt) {
        txn->entry_flags |= O_ENTRY_MAC_DUKPT;
        txn->mac_dukpt_required = true;
    }
}

void rcpt_put(o_txn_t *txn, const char *key, const char *value) {
    if (txn->rcpt_data == nullptr) {
        txn->rcpt_data = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    }
    Q_hash_dict_insert(txn->rcpt_data, key, value);
}

// The receipt data start over from the card's receipt fields.
void rcpt_from_card(o_txn_t *txn) {
    // Whatever was put in before is dropped, so callers add server fields, holder name and pclevel
    // after this call. The new dictionary stays empty when the card has no receipt fields.
    Q_hash_dict_destroy(txn->rcpt_data);
    txn->rcpt_data = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    const Q_hash_dict_t *r = QC_card_rcpt(txn->card);
    if (r != nullptr) {
        Q_hash_dict_copy_into(txn->rcpt_data, r);
    }
}

/* ---- "Card type" ---- */

int type_choose(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    bool start = (txn->action & O_ACTION_TXNSTART) != 0;
    bool online;
    // Without card metadata the server is asked just at transaction start, and then if a token is
    // wanted. With it, a start goes online, and so does a request or quick action as long as no
    // O_ENTRY_READ_KIND bit is set; for example, a quick action with such a bit goes offline.
    if ((txn->flags & O_FLAG_CARDMETA) == 0) {
        online = start && Q_str_istrue(req(txn, "tokenize"));
    } else {
        online = start || ((txn->action & (O_ACTION_TXNREQUEST | O_ACTION_TXNQUICK)) != 0 &&
                           (txn->entry_flags & O_ENTRY_READ_KIND) == 0);
    }
    *next = online ? CardType::CheckOnline : CardType::CheckOffline;
    return Q_SM_NEXT;
}

// Runs when the online child has ended. On a connection failure the online verdict returns before
// it touches card_type, the card or the receipt data, so the offline child starts from the same
// card data. Other outcomes pass through unchanged.
int type_online_post(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (o_quorvan_allow_connfail(txn)) {
        // Typed from the BIN ranges instead.  The connection failure stays
        // the first failure: a card the ranges refuse still answers
        // QUORVAN_CONNFAIL, since the server might have taken it.
        *next = CardType::CheckOffline;
        return Q_SM_NEXT;
    }
    return status;
}

/* ---- "Card type - online" / "- offline" ---- */

int online_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (o_cardtype_check_ebt_action(txn)) {
        return Q_SM_DONE;
    }
    req_set(txn, "action", "cardtype");
    o_txn_load_card_data_into_quorvan_req(txn);
    // Set again after the card data are loaded, so the request says "cardtype" whatever that call
    // put under "action".
    req_set(txn, "action", "cardtype");
    // Any spelling that counts as true goes to the server as plain "yes"; otherwise the key is not
    // set here. The same holds for matching_token.
    if (Q_str_istrue(req(txn, "tokenize"))) {
        req_set(txn, "tokenize", "yes");
    }
    if (Q_str_istrue(req(txn, "matching_token"))) {
        req_set(txn, "matching_token", "yes");
    }
    return Q_SM_NEXT;
}

// A request that names EBT fixes type and class by itself, so the machine is done without BIN
// ranges or a verdict.
int offline_request(void *data, uint64_t *) {
    return o_cardtype_check_ebt_action(X(data)) ? Q_SM_DONE : Q_SM_NEXT;
}

// The query machine is shared, and db_check_cb tells it which work to do, so the callback has to
// be in place before that machine starts.
bool pre_load_bins(void *data, int *, uint64_t *) {
    X(data)->db_check_cb = load_bins;
    return true;
}

// The verdict reads quorvan_status itself: a connection failure reaches it.
int post_send(void *data, int status, uint64_t *) {
    o_txn_t *txn = X(data);
    // Failures other than a lost connection leave with their own status and skip the verdict.
    return status == Q_SM_DONE || txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL ? Q_SM_NEXT : status;
}

int online_verdict_state(void *data, uint64_t *) {
    int r = o_cardtype_online_verdict(X(data));
    return r == 1 ? Q_SM_NEXT : r;
}

int offline_verdict_state(void *data, uint64_t *) {
    int r = o_cardtype_offline_verdict(X(data));
    return r == 1 ? Q_SM_NEXT : r;
}

// Picks the debit type of the same brand: a Visa type gives VISADEBIT, and a type with neither
// brand bit gives OTHERDEBIT. Mastercard is tested first, so it wins if both bits are set.
uint32_t debit_of(uint32_t type) {
    if ((type & QC_CARDTYPE_MC) != 0) {
        return QC_CARDTYPE_MCDEBIT;
    }
    if ((type & QC_CARDTYPE_VISA) != 0) {
        return QC_CARDTYPE_VISADEBIT;
    }
    return QC_CARDTYPE_OTHERDEBIT;
}

// Steps 7 and 8 of class processing: the candidate against what the
// merchant accepts.
int settle(o_txn_t *txn, uint32_t a) {
    const o_merchinfo &mi = merch(txn);
    // Class bits are tested directly against the merchant's kind bits, so the two sets of
    // constants must keep matching values. One shared bit is enough: DEBIT with OTHERDEBIT passes
    // for a merchant who takes either.
    if ((mi.card_kinds & a) == 0) {
        o_cardtype_set_result(txn, O_ERR_CARD_NOT_SUPPORTED, nullptr,
                              "Merchant account not configured for this card");
        return Q_SM_ERROR;
    }
    txn->card_class = a;
    // A card used as debit must carry a debit type. The assignment replaces all the type bits, so
    // a plain VISA becomes just VISADEBIT; a type that already has a Visa or Mastercard debit bit
    // is left alone.
    if ((a & O_CLASS_DEBIT) != 0 && (txn->card_type & (QC_CARDTYPE_VISADEBIT | QC_CARDTYPE_MCDEBIT)) == 0) {
        txn->card_type = debit_of(txn->card_type);
    }
    return Q_SM_NEXT;
}

int not_accepted(o_txn_t *txn, const char *code) {
    // A Visa or Mastercard whose type the merchant does not list can still be run as debit if the
    // merchant takes debit. Settling then turns a plain VISA into VISADEBIT. Other brands are
    // refused.
    if ((txn->card_type & (QC_CARDTYPE_VISA | QC_CARDTYPE_MC)) != 0 &&
        (merch(txn).card_kinds & O_CLASS_DEBIT) != 0) {
        return settle(txn, O_CLASS_DEBIT);
    }
    o_cardtype_set_result(txn, O_ERR_CARD_NOT_SUPPORTED, code, "Merchant does not accept this card type");
    return Q_SM_ERROR;
}

} // namespace

// Records a refusal once per transaction: cardtype_failed makes later calls return without effect,
// so an earlier result is not overwritten. A null text becomes an empty one, and server_code may
// be null when the server gave none.
void o_cardtype_set_result(o_txn_t *txn, int code, const char *server_code, const char *text) {
    if (txn->cardtype_failed) {
        return;
    }
    txn->cardtype_failed = true;
    // The text can be the server's own verbiage, so it is passed as an argument; used as the
    // format, a percent sign in it would be interpreted.
    o_txn_set_result(txn, code, "%s", text != nullptr ? text : "");
    o_money_card_refused(txn, server_code);
    o_txn_update_rcpt_data(txn);
}

// Returns true when the request itself makes this an EBT transaction, with class and type set.
// Callers then end their machine, so neither the server nor class processing sees the card.
bool o_cardtype_check_ebt_action(o_txn_t *txn) {
    const char *action = req(txn, "action");
    // The longer prefix has to be tested first, because "ebtfs" also begins with "ebt" and would
    // otherwise be classed as EBT cash.
    if (action != nullptr && strncasecmp(action, "ebtfs", 5) == 0) {
        txn->card_class = O_CLASS_EBT_FOOD;
        txn->card_type = QC_CARDTYPE_EBT;
        return true;
    }
    if (action != nullptr && strncasecmp(action, "ebt", 3) == 0) {
        txn->card_class = O_CLASS_EBT_CASH;
        txn->card_type = QC_CARDTYPE_EBT;
        txn->card_tab_result = 0;
        return true;
    }
    // A keyed transaction with a food amount counts as EBT food even when its action does not say
    // so.
    if ((txn->flags & O_FLAG_KEY) != 0 && !Q_str_isempty(req(txn, "o_foodamount"))) {
        txn->card_class = O_CLASS_EBT_FOOD;
        txn->card_type = QC_CARDTYPE_EBT;
        return true;
    }
    return false;
}

// Turns card_type into card_class. The code is the server's, or null when it sent none or the card
// was typed offline. Q_SM_NEXT means a class was settled or left open as 0, Q_SM_DONE that the
// card stays untyped, and Q_SM_ERROR that it was refused with the result already set.
int o_cardtype_process_cardclass(o_txn_t *txn, const char *code) {
    const o_merchinfo &mi = merch(txn);
    bool chip = (txn->entry_flags & O_ENTRY_CHIP_READ) != 0;
    bool cnp = o_txn_iscnp(txn);
    uint32_t type = txn->card_type;
    // A chip read must have a type, so it is refused here instead of going on as untyped.
    // SETUP_CARDTYPE refuses it even when a type is known; any other code with no type is reported
    // as a server error.
    if (chip && (type == 0 || Q_str_caseeq(code, "SETUP_CARDTYPE"))) {
        const char *verbiage = resp(txn, "verbiage");
        if (code == nullptr) {
            o_cardtype_set_result(txn, O_ERR_CARD_NOT_SUPPORTED, nullptr, "Card not supported");
        } else if (Q_str_caseeq(code, "SETUP_CARDTYPE")) {
            o_cardtype_set_result(txn, O_ERR_CARD_NOT_SUPPORTED, code, verbiage);
        } else {
            o_cardtype_set_result(txn, O_ERR_QUORVAN_ERROR, code, verbiage);
        }
        return Q_SM_ERROR;
    }
    // A card that is present but has no type is let through as untyped. A keyed one goes on, and
    // since type 0 shares no bit with card_types it ends up refused in not_accepted.
    if (!cnp && type == 0) {
        txn->card_class = O_CLASS_UNTYPED;
        return Q_SM_DONE;
    }
    // The candidate class; 0 means the type alone does not decide. The order matters: Interac and
    // gift come before the keyed test so that they keep their own class, while the other keyed
    // cards become credit, even those with a debit type.
    uint32_t a = 0;
    if ((type & QC_CARDTYPE_INTERAC) != 0) {
        a = O_CLASS_INTERAC;
    } else if ((type & QC_CARDTYPE_GIFT) != 0) {
        a = O_CLASS_GIFT;
    } else if (cnp) {
        a = O_CLASS_CREDIT;
        if ((type & QC_CARDTYPE_OTHERDEBIT) != 0) {
            o_enc_dict_insert(txn->card_data, "pin", "pinless");
        }
    } else if ((type & QC_CARDTYPE_AMEX) != 0) {
        a = O_CLASS_CREDIT;
    } else if ((type & (QC_CARDTYPE_VISADEBIT | QC_CARDTYPE_MCDEBIT)) != 0) {
        a = O_CLASS_DEBIT;
    } else if ((type & QC_CARDTYPE_OTHERDEBIT) != 0) {
        a = O_CLASS_DEBIT | O_CLASS_OTHERDEBIT;
    } else if ((type & QC_CARDTYPE_EBT) != 0) {
        // EBT leaves the candidate at 0 and records the possible classes instead: cash, plus food
        // when the request has a food amount.
        txn->allowed_classes = O_CLASS_EBT_CASH;
        if (!Q_str_isempty(req(txn, "o_foodamount"))) {
            txn->allowed_classes |= O_CLASS_EBT_FOOD;
        }
    }
    // Funding is looked at only if the server sent a code. FSA or credit funding overrides the
    // candidate, so a VISADEBIT card with card_fsa set is settled as credit. Debit funding just
    // narrows allowed_classes, leaving credit open for types in ALLCREDIT, and the candidate still
    // stands.
    if (code != nullptr) {
        const char *funding = resp(txn, "card_funding_source");
        if (Q_str_istrue(resp(txn, "card_fsa")) || Q_str_caseeq(funding, "credit")) {
            return (type & mi.card_types) != 0 ? settle(txn, O_CLASS_CREDIT) : not_accepted(txn, code);
        }
        if (Q_str_caseeq(funding, "debit")) {
            txn->allowed_classes =
                (type & QC_CARDTYPE_ALLCREDIT) != 0 ? (O_CLASS_CREDIT | O_CLASS_DEBIT) : O_CLASS_DEBIT;
        }
    }
    if ((type & mi.card_types) == 0) {
        return not_accepted(txn, code);
    }
    if (a == 0) {
        if (chip) {
            a = O_CLASS_CREDIT;
        } else {
            a = mi.card_kinds & (O_MERCH_KIND_CREDIT | O_MERCH_KIND_DEBIT | O_MERCH_KIND_OTHERDEBIT |
                                 O_MERCH_KIND_EBT_FOOD | O_MERCH_KIND_EBT_CASH);
            // With the type undecided, the merchant's kinds decide if they leave one choice.
            // Credit alone gives credit and debit alone gives debit; gift is not counted. Credit
            // with debit gives card_class 0, which means still open, and so does a merchant with
            // none of these kinds.
            if (a != O_CLASS_CREDIT) {
                if ((mi.card_kinds & (O_MERCH_KIND_CREDIT | O_MERCH_KIND_OTHERDEBIT | O_MERCH_KIND_EBT_FOOD |
                                      O_MERCH_KIND_EBT_CASH)) != 0 ||
                    (mi.card_kinds & (O_MERCH_KIND_DEBIT | O_MERCH_KIND_OTHERDEBIT)) == 0) {
                    txn->card_class = 0;
                    return Q_SM_NEXT;
                }
                a = O_CLASS_DEBIT;
            }
        }
    }
    return settle(txn, a);
}

// Needs card_class settled, the MAC marks made and txn->card still in place, because it reads all
// three. A false return means the result is already set.
bool o_cardclass_caps_features_checks(o_txn_t *txn) {
    if ((txn->mac_ms_required && (txn->device_caps & QD_CAP_MAC) == 0) ||
        (txn->mac_dukpt_required && (txn->device_caps & QD_CAP_MACDUKPT) == 0)) {
        o_cardtype_set_result(txn, O_ERR_FAILURE, nullptr,
                              "Error card class requires MACing: Device does not support MACing");
        return false;
    }
    // Keyed cards can arrive here as debit: a keyed Visa whose type is not listed, at a merchant
    // who takes debit, is settled as debit by not_accepted and then refused here. Keyed Interac is
    // refused as well.
    if (o_txn_iscnp(txn) && txn->card_class != O_CLASS_CREDIT && txn->card_class != O_CLASS_GIFT) {
        o_cardtype_set_result(txn, O_ERR_FAILURE, nullptr, "Card not valid for keyed entry");
        return false;
    }
    uint32_t f = QC_card_features(txn->card);
    if ((f & QC_FEATURE_CHIP) != 0) {
        txn->entry_flags |= O_ENTRY_EMV_CAPABLE;
        // Fallback applies to a chip card that was read by track without ICC data, and then just
        // if the card's features allow it.
        if ((f & QC_FEATURE_ICC) == 0 && (f & (QC_FEATURE_TRACK1 | QC_FEATURE_TRACK2)) != 0 &&
            (f & QC_FEATURE_FALLBACK_ALLOWED) != 0) {
            txn->entry_flags |= O_ENTRY_FALLBACK_ALLOWED;
        }
    }
    o_validate_standin_tab(txn);
    return true;
}

int o_cardtype_online_verdict(o_txn_t *txn) {
    // Leaves card_type, the card and the receipt data untouched, so that typing from the BIN
    // ranges can follow.
    if (txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL) {
        o_cardtype_set_result(txn, O_ERR_QUORVAN_CONNFAIL, nullptr, resp(txn, "verbiage"));
        return Q_SM_ERROR;
    }
    txn->card_type = QC_cardtype_from_str(resp(txn, "cardtype"));
    const char *token = resp(txn, "token");
    // The token is kept in the result before the verdict is known, so a card refused below still
    // returns it.
    if (!Q_str_isempty(token)) {
        Q_hash_dict_insert(txn->result, "token", token);
    }
    const char *code = resp(txn, "msoft_code");
    int r;
    if (Q_str_caseeq(code, "DATA_BADTRANS") || Q_str_caseeq(code, "DATA_TRACKDATA")) {
        o_cardtype_set_result(txn, O_ERR_QUORVAN_ERROR, code, resp(txn, "verbiage"));
        o_txn_update_rcpt_data(txn);
        r = Q_SM_ERROR;
    } else {
        // An answer without a code is typed as one without a server code.
        r = o_cardtype_process_cardclass(txn, Q_str_isempty(code) ? nullptr : code);
        if (r == Q_SM_NEXT) {
            const char *mac = resp(txn, "mac_required");
            mark_mac(txn, Q_str_istrue(mac), Q_str_caseeq(mac, "dukpt"));
            if (!o_cardclass_caps_features_checks(txn)) {
                r = Q_SM_ERROR;
            }
        }
    }
    // The server's word replaces the chip flags that o_cardclass_caps_features_checks may just
    // have set from the card's features. If the card has the chip feature but the answer lacks
    // emv_capable, the flag ends up clear. Clearing earlier would let the feature-based flags
    // survive.
    txn->entry_flags &= ~(O_ENTRY_EMV_CAPABLE | O_ENTRY_FALLBACK_ALLOWED);
    if (Q_str_istrue(resp(txn, "emv_capable"))) {
        txn->entry_flags |= O_ENTRY_EMV_CAPABLE;
    }
    if (Q_str_istrue(resp(txn, "emv_fallback_allowed"))) {
        txn->entry_flags |= O_ENTRY_FALLBACK_ALLOWED;
    }
    const char *lang = resp(txn, "language");
    // A language already in the card data wins. The server's is added before the card is rebuilt,
    // so the plain copy made below includes it.
    if (!card_has(txn, "language") && !Q_str_isempty(lang)) {
        o_enc_dict_insert(txn->card_data, "language", lang);
    }
    // The card is rebuilt from the current card data without BIN ranges, since the server has
    // already given the type. This runs for refused cards too, so their receipt data are filled
    // before r is returned.
    QC_card_destroy(txn->card);
    txn->card = nullptr;
    {
        PlainCard plain(txn);
        char err[256] = {0};
        QC_card_create(&txn->card, nullptr, plain.d, nullptr, err, sizeof err);
    }
    QC_card_clear_sensitive(txn->card);
    rcpt_from_card(txn);
    for (size_t i = 0; i < Q_hash_dict_count(txn->quorvan_response); ++i) {
        const char *key = Q_hash_dict_key_at(txn->quorvan_response, i);
        // Keys keep their full names, so card_funding_source, for instance, is carried over along
        // with the rcpt_ fields. The prefixes match in any case.
        if (key != nullptr && (strncasecmp(key, "rcpt_", 5) == 0 || strncasecmp(key, "card_", 5) == 0)) {
            rcpt_put(txn, key, Q_hash_dict_value_at(txn->quorvan_response, i));
        }
    }
    const char *holder = resp(txn, "cardholdername");
    if (!Q_str_isempty(holder)) {
        rcpt_put(txn, "cardholdername", holder);
    }
    const char *pclevel = resp(txn, "pclevel");
    rcpt_put(txn, "pclevel", Q_str_isempty(pclevel) ? "0" : pclevel);
    return r;
}

// Types the card from the merchant's ranges, with the global ranges as their parent if there are
// any. Expects the BIN loading state to have run before it.
int o_cardtype_offline_verdict(o_txn_t *txn) {
    QC_binranges_t *ranges = nullptr;
    char err[256] = {0};
    if (!o_txn_get_merchant_bins(txn, &ranges, err, sizeof err)) {
        o_cardtype_set_result(txn, O_ERR_FAILURE, nullptr, err);
        return Q_SM_ERROR;
    }
    QC_card_destroy(txn->card);
    txn->card = nullptr;
    bool track = card_has(txn, "trackdata");
    int rc;
    {
        PlainCard plain(txn);
        // The merchant's ranges point to the global ones once attached, so the lock is held from
        // the null test until the card is created and the merchant's ranges are destroyed.
        // Releasing it sooner could let the global set change while in use.
        std::shared_lock lock(global_binrange_lock);
        if (global_binrange != nullptr) {
            QC_binranges_attach_parent(ranges, global_binrange);
        }
        rc = QC_card_create(&txn->card, ranges, plain.d, nullptr, err, sizeof err);
        QC_binranges_destroy(ranges);
    }
    if (rc != 0 || txn->card == nullptr) {
        // For a card request, a track the library cannot type is not a failure: the type is set to
        // 0 and the read is done. Keyed data, or another action, are refused with the library's
        // error text.
        if ((txn->action & O_ACTION_CARDREQUEST) != 0 && track) {
            txn->card_type = 0;
            return Q_SM_DONE;
        }
        o_cardtype_set_result(txn, O_ERR_CARD_NOT_SUPPORTED, nullptr, err);
        return Q_SM_ERROR;
    }
    txn->card_type = QC_card_cardtype(txn->card);
    int r = o_cardtype_process_cardclass(txn, nullptr);
    if (r == Q_SM_ERROR) {
        return r;
    }
    if (r == Q_SM_NEXT) {
        const o_merchinfo &mi = merch(txn);
        // Offline, the need for a MAC comes from the merchant's type masks. They are tested after
        // class processing because settling as debit may have changed card_type, for example from
        // VISA to VISADEBIT.
        mark_mac(txn, (txn->card_type & mi.mac_types) != 0, (txn->card_type & mi.dukpt_types) != 0);
        if (!o_cardclass_caps_features_checks(txn)) {
            return Q_SM_ERROR;
        }
    }
    rcpt_from_card(txn);
    const char *holder = QC_card_cardholdername(txn->card);
    if (!Q_str_isempty(holder)) {
        rcpt_put(txn, "cardholdername", holder);
    }
    const char *pclevel = QC_pclevel_to_str(QC_card_pclevel(txn->card));
    rcpt_put(txn, "pclevel", pclevel != nullptr ? pclevel : "0");
    const char *lang = QC_card_language(txn->card);
    if (!card_has(txn, "language") && !Q_str_isempty(lang)) {
        o_enc_dict_insert(txn->card_data, "language", lang);
    }
    // Comes last, so the receipt fields, holder name, pclevel and language are all read before the
    // card is cleared.
    QC_card_clear_sensitive(txn->card);
    // An untyped card, for which class processing returned Q_SM_DONE, also ends here with
    // Q_SM_NEXT; it gets receipt data but skips the MAC and device checks.
    return Q_SM_NEXT;
}

// type_choose names the state to run, so the offline child is entered either directly or through
// type_online_post. It has no hooks of its own.
Q_state_machine_t *o_create_state_machine_cardtype(void) {
    Q_state_machine_t *sm = machine("Card type", CardType::name, Q_SM_FLAG_FLOW);
    add(sm, CardType::RequestingCardType, "Requesting card type", type_choose);
    add_sub(sm, CardType::CheckOnline, "Checking card type", o_create_state_machine_cardtype_online(),
            nullptr, type_online_post);
    add_sub(sm, CardType::CheckOffline, "Checking card type", o_create_state_machine_cardtype_offline());
    return sm;
}

Q_state_machine_t *o_create_state_machine_cardtype_online(void) {
    Q_state_machine_t *sm =
        machine("Card type - online", CardTypeOnline::name, Q_SM_FLAG_FLOW, O_STAGE_QUORVAN);
    add(sm, CardTypeOnline::RequestingCardType, "Requesting card type", online_request);
    add_sub(sm, CardTypeOnline::LoadingMerchantBinranges, "Loading merchant binranges",
            o_create_state_machine_db_query(), pre_load_bins);
    // post_send turns a connection failure into a normal step, so that the verdict state can
    // record it as the result.
    add_sub(sm, CardTypeOnline::SendingData, O_STAGE_QUORVAN, "Sending data",
            o_create_state_machine_quorvan_aside(), nullptr, post_send);
    add(sm, CardTypeOnline::DeterminingCardType, "Determining card type", online_verdict_state);
    return sm;
}

// Same steps as the online machine without the send, sharing its query machine and BIN callback.
Q_state_machine_t *o_create_state_machine_cardtype_offline(void) {
    Q_state_machine_t *sm =
        machine("Card type - offline", CardTypeOffline::name, Q_SM_FLAG_FLOW, O_STAGE_QUORVAN);
    add(sm, CardTypeOffline::RequestingCardType, "Requesting card type", offline_request);
    add_sub(sm, CardTypeOffline::LoadingMerchantBinranges, "Loading merchant binranges",
            o_create_state_machine_db_query(), pre_load_bins);
    add(sm, CardTypeOffline::DeterminingCardType, "Determining card type", offline_verdict_state);
    return sm;
}
