/* Amounts, card presence, standin eligibility and stored-transaction ids. */
#include "core/txn.h"
#include "core/txn_money.h"

#include "core/util.h"

#include <corlane/common.h>
#include <corlane/text.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

using ordanel::util::seterr;

// Null stands for a missing request, so callers test the value alone. The transaction itself must
// not be null here.
const char *request_value(const o_txn_t *txn, const char *key) {
    return txn->request != nullptr ? Q_hash_dict_get(txn->request, key) : nullptr;
}

// The list must end in nullptr, as the loop has no other bound. A request without an action
// matches no list, so callers that negate the result treat it as not listed.
bool request_action_is(const o_txn_t *txn, const char *const *names) {
    const char *action = request_value(txn, "action");
    if (Q_str_isempty(action))
        return false;
    for (const char *const *n = names; *n != nullptr; ++n) {
        if (Q_str_caseeq(action, *n))
            return true;
    }
    return false;
}

/* Money as the request carries it: digits with at most one point and two
 * decimals, no sign. */
bool is_money(const char *text) {
    if (Q_str_isempty(text))
        return false;
    size_t digits = 0, decimals = 0;
    bool point = false;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '.') {
            if (point)
                return false;
            point = true;
        } else if (isdigit(static_cast<unsigned char>(*p))) {
            if (point)
                ++decimals;
            else
                ++digits;
        } else {
            return false;
        }
    }
    // "5", "5." and ".5" pass. A lone "." has no digit and fails, and "1.234" fails with three
    // decimals.
    return digits + decimals > 0 && decimals <= 2;
}

} // namespace

/* ---- amounts -------------------------------------------------------------------- */

bool o_txn_calc_amount_checked(o_txn_t *txn, int64_t *cents) {
    *cents = 0;
    if (txn == nullptr)
        return true;
    const char *amount = request_value(txn, "amount");
    // Without an amount the total is zero and succeeds, even when a tip or cashback is set,
    // because those are read only further down.
    if (Q_str_isempty(amount))
        return true;
    // The reader saturates text past the 64-bit range: a part at either end
    // is not a number of cents this sum can stand on.
    int64_t parts[3] = {Q_atofi100(amount), 0, 0};
    if (!txn->tip.empty())
        parts[1] = Q_atofi100(txn->tip.c_str());
    if (!txn->cashback.empty())
        parts[2] = Q_atofi100(txn->cashback.c_str());
    int64_t sum = 0;
    for (int64_t part : parts) {
        // An amount of 10.00 with a tip of 2.50 sums 1000 + 250 + 0 to 1250 cents. A sum can only
        // overflow in the direction of the part being added, so that part's sign picks which limit
        // is reported.
        if (part == INT64_MAX || part == INT64_MIN || __builtin_add_overflow(sum, part, &sum)) {
            *cents = part < 0 ? INT64_MIN : INT64_MAX;
            return false;
        }
    }
    *cents = sum;
    return true;
}

// Drops the success flag: a total out of range comes back as INT64_MAX or INT64_MIN, and a missing
// amount as 0. Callers that must tell these apart need the checked form.
int64_t o_txn_calc_amount_num(o_txn_t *txn) {
    int64_t cents = 0;
    o_txn_calc_amount_checked(txn, &cents);
    return cents;
}

bool o_txn_format_cents(int64_t cents, char *out, size_t outlen) {
    /* The sign is written apart: the remainder of a negative amount is
     * negative too, and "%lld.%02lld" would print -50 as "0.-50". */
    uint64_t mag = cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
    // For -50 the magnitude is 50, which prints as "-0.50"; 123456 prints as "1234.56". The
    // magnitude is negated as unsigned, so INT64_MIN has one too.
    int n = snprintf(out, outlen, "%s%" PRIu64 ".%02" PRIu64, cents < 0 ? "-" : "", mag / 100, mag % 100);
    // snprintf returns the length it needed, so a result that was cut short to fit the buffer
    // counts as failure.
    return n >= 0 && static_cast<size_t>(n) < outlen;
}

// When the sum is out of range nothing is written to out, so its content may be used only after
// true.
bool o_txn_calc_amount(o_txn_t *txn, char *out, size_t outlen) {
    int64_t cents = 0;
    return o_txn_calc_amount_checked(txn, &cents) && o_txn_format_cents(cents, out, outlen);
}

bool o_txn_amount_allowed(o_txn_t *txn) {
    if (txn == nullptr)
        return false;
    // Opening or voiding a tab refuses an amount whatever action the request names. The tab action
    // is tested as bits.
    if (txn->action == O_ACTION_TAB && (txn->tab_action & (O_TAB_OPEN | O_TAB_VOID)) != 0)
        return false;
    static const char *const no_amount[] = {"balanceinq", "ebtfsbalance", "ebtcbbalance", "avsonly",
                                            "cashout",    "cardtype",     nullptr};
    return !request_action_is(txn, no_amount);
}

// Answers a different question from o_txn_amount_allowed and uses another list, so one result
// cannot be derived from the other.
bool o_txn_amount_required(o_txn_t *txn) {
    if (txn == nullptr)
        return false;
    if (txn_seam().quorvan_action_type(txn) == 2)
        return false;
    static const char *const no_amount[] = {"activate", "issue", "admin", nullptr};
    return !request_action_is(txn, no_amount);
}

// Checks the food part against the whole amount and, on the way, rewrites o_foodamount in the
// request in converted form. A missing parameter is fine, but an empty one is not: it fails the
// money format test.
bool o_txn_verify_food_amount(Q_hash_dict_t *request, bool maybe_allowed, char *err, size_t errlen) {
    const char *food = request != nullptr ? Q_hash_dict_get(request, "o_foodamount") : nullptr;
    if (food == nullptr)
        return true;
    // Settled before the amount is looked at, so an allowed "maybe" passes even without an amount
    // and stays in the request as it is.
    if (Q_str_caseeq(food, "maybe")) {
        if (maybe_allowed)
            return true;
        seterr(err, errlen, "Invalid parameter: o_foodamount cannot be 'maybe' for this operation");
        return false;
    }
    const char *amount = Q_hash_dict_get(request, "amount");
    if (Q_str_isempty(amount)) {
        seterr(err, errlen, "Invalid parameter: o_foodamount can only be specified with amount");
        return false;
    }
    if (!is_money(food)) {
        seterr(err, errlen, "Invalid parameter: o_foodamount is not in a monetary format");
        return false;
    }
    char *food_money = Q_str_dot_money_out(food);
    if (food_money == nullptr) {
        seterr(err, errlen, "Invalid parameter: o_foodamount could not be determined");
        return false;
    }
    if (strcmp(food_money, "0.00") == 0) {
        Q_free(food_money);
        seterr(err, errlen, "Invalid parameter: o_foodamount cannot be 0.00");
        return false;
    }
    // The request is changed before the comparison below, so it holds the converted text even when
    // the food amount is then refused as too large.
    Q_hash_dict_insert(request, "o_foodamount", food_money);
    char *amount_money = Q_str_dot_money_out(amount);
    // Compared in cents, and equal is allowed: food 5.00 against amount 4.99 is 500 <= 499 and
    // fails.
    bool ok = amount_money != nullptr && Q_atofi100(food_money) <= Q_atofi100(amount_money);
    if (!ok)
        seterr(err, errlen, "Invalid parameter: food amount ($%s) cannot be greater than amount ($%s)",
               food_money, amount_money != nullptr ? amount_money : amount);
    // Freed only now because the error message above still prints both texts.
    Q_free(food_money);
    Q_free(amount_money);
    return ok;
}

bool o_txn_iscnp(o_txn_t *txn) {
    if (txn == nullptr)
        return false;
    if ((txn->flags & O_FLAG_KEY) != 0) {
        o_txn_log(O_LOG_DEBUG, txn->tranid, "Transaction is cnp: %s", "KEY flag");
        return true;
    }
    if (txn->merchinfo != nullptr &&
        (txn->merchinfo->industry & (O_MERCH_INDUSTRY_ECOMM | O_MERCH_INDUSTRY_MOTO)) != 0) {
        o_txn_log(O_LOG_DEBUG, txn->tranid, "Transaction is cnp: %s", "Ecomm or Moto industry");
        return true;
    }
    const char *present = request_value(txn, "cardpresent");
    // Only a value that is given and not true counts. A missing cardpresent leaves the transaction
    // as card present unless a check above decided otherwise.
    if (present != nullptr && !Q_str_istrue(present)) {
        o_txn_log(O_LOG_DEBUG, txn->tranid, "Transaction is cnp: cardpresent = %s", present);
        return true;
    }
    return false;
}

/* ---- standin ---------------------------------------------------------------------- */

bool o_txn_store_eligible_uaction(o_txn_t *txn) {
    if (txn == nullptr)
        return false;
    static const char *const storable[] = {"sale",  "purchase",        "preauth", "return", "refund",
                                           "force", "preauthcomplete", "adjust",  nullptr};
    if (request_action_is(txn, storable))
        return true;
    static const char *const admin[] = {"admin", nullptr};
    // Of the admin requests, just "fieldedit" can be stored.
    return request_action_is(txn, admin) && Q_str_caseeq(request_value(txn, "admin"), "fieldedit");
}

// Both views must agree: the action code has to carry the storable bit and the request's own
// action name has to be on the list.
bool o_txn_store_eligible_action(o_txn_t *txn) {
    return txn != nullptr && (txn->action & O_ACTION_STOREABLE) != 0 && o_txn_store_eligible_uaction(txn);
}

bool o_txn_server_did_not_take(o_txn_t *txn) {
    if (txn == nullptr)
        return false;
    // A failed connection settles it without any response to read.
    if (txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL)
        return true;
    const Q_hash_dict_t *resp = txn->quorvan_response;
    // With no response and no connection failure the outcome is open, so it is not reported as not
    // taken.
    if (resp == nullptr)
        return false;
    const char *cardtype = QC_cardtype_to_str(txn->card_type);
    return o_money_read_answer(resp, false, o_txn_get_merch_proc(txn, cardtype)) == O_MONEY_EV_NOT_TAKEN;
}

/* The merchant's standin data: its allow flags, or the card types its
 * card parameters let stand in (the merchant information fills only the
 * latter; a merchant with neither cannot stand in). */
static bool has_standin_data(const o_merchinfo *mi) {
    return Q_hash_dict_count(mi->standin) != 0 || mi->standin_cardtypes != 0;
}

// The merchant pointer and its loaded mark are tested before has_standin_data reads through it.
// The server's answer is examined last, once the settings, marks and action have all passed.
bool o_txn_store_eligible_txn(o_txn_t *txn) {
    if (txn == nullptr || txn->merchinfo == nullptr || !txn->merchinfo->loaded ||
        !has_standin_data(txn->merchinfo) || txn->userid == 0)
        return false;
    if (!txn_setting_bool("standin/enabled", false) || !txn->result_csv.empty() || txn->stored_flag ||
        (txn->flags & O_FLAG_NOSTANDIN) != 0 || txn->standin_declined)
        return false;
    return o_txn_store_eligible_action(txn) && o_txn_server_did_not_take(txn);
}

// The order decides when several apply: a tab that also has the denylist queue flag is still
// stored as a tab.
int o_txn_stored_tran_type(o_txn_t *txn) {
    if (txn == nullptr)
        return O_STORED_TYPE_TXN;
    if (txn->action == O_ACTION_TAB)
        return O_STORED_TYPE_TAB;
    if (txn->action == O_ACTION_PASSTHROUGH)
        return O_STORED_TYPE_PASSTHROUGH;
    if ((txn->flags & O_FLAG_DENYLISTQUEUE) != 0)
        return O_STORED_TYPE_QUEUED;
    return O_STORED_TYPE_TXN;
}

void o_txn_set_standin_initalize_failure(o_txn_t *txn) {
    if (txn == nullptr || txn->result == nullptr || !txn_setting_bool("standin/enabled", false))
        return;
    // Tests the action alone, not o_txn_store_eligible_txn, so neither the merchant's standin data
    // nor a server answer is needed here.
    if ((txn->flags & O_FLAG_NOSTANDIN) != 0 || !o_txn_store_eligible_action(txn))
        return;
    o_money_standin_unavailable(txn);
}

/* ---- stored-transaction ids -------------------------------------------------------- */

int64_t o_txn_local_id_digits(const char *digits) {
    // Eighteen nines stay below the int64_t limit of about 9.22e18, so the loop needs no overflow
    // check.
    enum { max_digits = 18 };
    /* Digits only, all of them read: a trailing character or a nineteenth
     * digit is refused, never cut off. */
    size_t n = digits != nullptr ? strlen(digits) : 0;
    if (n == 0 || n > max_digits)
        return 0;
    int64_t value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!isdigit(static_cast<unsigned char>(digits[i])))
            return 0;
        // "42" goes 0 * 10 + 4 = 4, then 4 * 10 + 2 = 42. A text of zeros gives 0, which callers
        // take as a refusal.
        value = value * 10 + (digits[i] - '0');
    }
    return value;
}

// Turns "O123" or "o123" into 123. The id is written only on success and may be null when just the
// check is wanted.
int o_txn_get_uttid(o_txn_t *txn, int64_t *id, char *err, size_t errlen) {
    const char *v = txn != nullptr ? request_value(txn, "o_ttid") : nullptr;
    if (Q_str_isempty(v)) {
        seterr(err, errlen, "Missing parameter: ttid/o_ttid");
        return O_ERR_MISSING_PARAM;
    }
    if (v[0] != 'O' && v[0] != 'o') {
        seterr(err, errlen, "Invalid parameter: ttid/o_ttid is not a %s ttid", "Ordanel");
        return O_ERR_INVALID_PARAM;
    }
    int64_t value = o_txn_local_id_digits(v + 1);
    if (value == 0) {
        seterr(err, errlen, "Invalid parameter: ttid/o_ttid could not be parsed");
        return O_ERR_INVALID_PARAM;
    }
    if (id != nullptr)
        *id = value;
    return O_ERR_SUCCESS;
}

// Zero is never a valid id, so the return value alone shows failure; code, which may be null, adds
// the reason.
int64_t o_txn_get_ottid(o_txn_t *txn, int *code, char *err, size_t errlen) {
    int64_t id = 0;
    int rc = o_txn_get_uttid(txn, &id, err, errlen);
    if (code != nullptr)
        *code = rc;
    return rc == O_ERR_SUCCESS ? id : 0;
}
