// Merchant information: the user's permissions, the card types the
// merchant accepts and the terminal parameters, kept per user in table
// "command" and pulled again from the payment server every two to three
// hours.  "Merchant info" runs early in every request: it pulls when the
// copy is due (always for deviceload), then rebuilds the transaction's
// o_merchinfo from the stored copy.  A server that cannot be reached leaves
// the stored copy in use (with standin on); a copy that does not load fails
// the request and makes the next request pull again.
//
// "Expire merchant information" (expirecached) marks the copies of the
// caller's user and of the user's other logins ("name:..." of the same
// name) as due and forgets their load ids.
#include "flows/flows.h"

#include "comm/comm_quorvan.h"
#include "core/db.h"
#include "core/shared.h"
#include "core/sql_util.h"
#include "core/txn_seam.h"
#include "core/util.h"
#include "flows/flow_util.h"

#include <corlane/clock.h>
#include <corlane/csv.h>
#include <corlane/text.h>
#include <kestrix/kestrix.h>
#include <panvy/card.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// The pull runs three rounds of build, send and read, one for each of the tables kept in
// "command", and then saves once. The database is touched only in the last state, after all three
// answers have been read, so the permissions, card parameters and terminal parameters are stored
// together with the time of the next pull.
#define MERCH_PULL_STATES(S)                                                                                 \
    S(BuildPermsRequest, 1)                                                                                  \
    S(SendPermsRequest, 2)                                                                                   \
    S(ReadPerms, 3)                                                                                          \
    S(BuildCardParamsRequest, 4)                                                                             \
    S(SendCardParamsRequest, 5)                                                                              \
    S(ReadCardParams, 6)                                                                                     \
    S(BuildTermParamsRequest, 7)                                                                             \
    S(SendTermParamsRequest, 8)                                                                              \
    S(ReadTermParams, 9)                                                                                     \
    S(SaveMerchInfo, 10)
Q_SM_STATES(MerchPull, MERCH_PULL_STATES)
#undef MERCH_PULL_STATES

#define MERCH_LOAD_STATES(S) S(LoadMerchInfo, 1)
Q_SM_STATES(MerchLoad, MERCH_LOAD_STATES)
#undef MERCH_LOAD_STATES

#define MERCH_INFO_STATES(S)                                                                                 \
    S(Start, 1)                                                                                              \
    S(CheckExpiry, 2)                                                                                        \
    S(PullFromServer, 3)                                                                                     \
    S(LoadMerchInfo, 4)
Q_SM_STATES(MerchInfo, MERCH_INFO_STATES)
#undef MERCH_INFO_STATES

#define EXPIRE_MERCH_STATES(S)                                                                               \
    S(CheckPassword, 1)                                                                                      \
    S(ExpireData, 2)                                                                                         \
    S(Expired, 3)
Q_SM_STATES(ExpireMerch, EXPIRE_MERCH_STATES)
#undef EXPIRE_MERCH_STATES

} // namespace

using namespace ordanel::flow;
using ordanel::sql::seterr;
using ordanel::sql::stmt;

namespace {

// Lets a Csv free its table on each way out of a loader, including the early returns for refused
// data.
struct CsvFree {
    void operator()(Q_csv_t *c) const { Q_csv_destroy(c); }
};
using Csv = std::unique_ptr<Q_csv_t, CsvFree>;

// Missing text gives an empty Csv, so a loader's single null test covers both absent and
// unparsable data.
Csv parse_csv(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    return Csv(Q_csv_parse(text, static_cast<size_t>(-1), ',', '"', 0, nullptr, 0));
}

// A column the server did not send reads as "", the same as a blank cell, so the loaders test only
// the first character. The pointer is used while the Csv is alive; what must outlast it is copied
// into a string or a dict first.
const char *cell(const Csv &csv, size_t row, const char *name) {
    const char *v = Q_csv_cell_by_name(csv.get(), row, name);
    return v != nullptr ? v : "";
}

// A flag of the server's tables is set unless it is blank or one of the
// words that say it is not ("0", "false", "no", "off", any case).
bool flag_set(const char *text) {
    // NULL is treated as blank. Only spaces and tabs are trimmed before the comparison, so " No "
    // is compared as "No" and reads as not set, while "2" or "x" matches none of the words and
    // reads as set.
    std::string v = text != nullptr ? text : "";
    size_t b = v.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return false;
    }
    v = v.substr(b, v.find_last_not_of(" \t") - b + 1);
    for (const char *no : {"0", "false", "f", "no", "n", "off"}) {
        if (Q_str_caseeq(v.c_str(), no)) {
            return false;
        }
    }
    return true;
}

// Takes ownership of fresh and destroys the dict it replaces. The two must not be the same dict,
// or the slot would be left pointing at freed memory.
void set_dict(Q_hash_dict_t **slot, Q_hash_dict_t *fresh) {
    Q_hash_dict_destroy(*slot);
    *slot = fresh;
}

// Permission groups whose members the server names differently but that
// allow the same thing: one present brings the others.
const std::vector<std::vector<const char *>> kImpliedPerms = {
    {"return", "reload", "credit", "refund", "merchreturn"},
    {"sale", "redemption", "purchase"},
    {"activate", "issue"},
};

// Money text made only of digits and points.
bool is_limit_text(const std::string &s) {
    // Keeps signs, blanks and letters away from the money conversion: "25.00" passes, while "-5",
    // "5 USD" and "" do not.
    return !s.empty() && s.find_first_not_of("01234567890.") == std::string::npos;
}

using ordanel::util::split;

// The fields older readers of the record use, filled from the loaded data.
void fill_compat(o_merchinfo *mi) {
    // Runs only after all three loaders have succeeded, because it copies from the fields they
    // fill. A field added to a loader reaches the older readers only if it is copied here as well.
    mi->loaded = true;
    mi->country_code = static_cast<int32_t>(mi->country);
    mi->currency_code = static_cast<int32_t>(mi->currency);
    mi->language = mi->lang;
    // Each target dict is emptied before the copy, so it ends up with exactly the entries of its
    // source and no leftover keys.
    Q_hash_dict_clear(mi->merch_ids);
    Q_hash_dict_copy_into(mi->merch_ids, mi->auth_merchids);
    mi->default_merch_id = mi->auth_merchid;
    Q_hash_dict_clear(mi->procs);
    Q_hash_dict_copy_into(mi->procs, mi->auth_procs);
    mi->default_proc = mi->auth_proc;
    // Every receipt of the transaction takes the merchant's lines from the
    // receipt keys; absent ones print the receipt's own "unknown" texts.
    Q_hash_dict_clear(mi->rcpt);
    Q_hash_dict_copy_into(mi->rcpt, mi->merchant);
    mi->standin_cardtypes = mi->standin_types;
    mi->cardtype_support = mi->card_kinds;
    // The older readers want a yes or no for the merchant as a whole: one card type with contact
    // EMV is enough to make this true. Which types they are stays in emv_contact_types.
    mi->emv_contact_allowed = mi->emv_contact_types != 0;
    mi->emv_contactless_allowed = mi->emv_cless_types != 0;
}

/* ---- the database callbacks ---- */

const char *const kCommands[] = {"getperms", "cardparams", "termparams"};

// Runs parallel to kCommands: the loader at an index parses the row stored under the command at
// the same index. Reordering one without the other would hand a CSV table to the key-value parser
// or the reverse.
bool (*const kLoaders[])(o_txn_t *, const char *) = {o_merchinfo_user_load, o_merchinfo_cardparam_load,
                                                     o_merchinfo_termparams_load};

// The one place that moves a user's pull time. store_merchinfo passes a time hours ahead, while
// load_merchinfo and expire pass 1, a moment long past, so that the copy counts as due at the next
// check. It runs in the caller's transaction and commits or rolls back with it.
Q_sql_error_t set_next_pull(Q_sql_trans_t *sqltrans, int32_t userid, int64_t when) {
    auto s = stmt("UPDATE \"user\" SET \"next_pull_ts\" = ? WHERE \"id\" = ?");
    Q_sql_stmt_bind_int64(s.get(), when);
    Q_sql_stmt_bind_int32(s.get(), userid);
    return Q_sql_trans_execute(sqltrans, s.get());
}

// Errors the SQL layer answers by rolling back and running the callback
// again: they are not this copy's fault.
bool is_retry(Q_sql_error_t rc) {
    return rc == Q_SQL_ERROR_BUSY || rc == Q_SQL_ERROR_TRANSACTION;
}

/* ---- "Merchant info - Pull" ---- */

int st_req_getperms(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    req_set(txn, "action", "admin");
    req_set(txn, "admin", "getperms");
    return Q_SM_NEXT;
}

// The name given here must stay equal to the entry in kCommands, since load_merchinfo looks the
// stored row up by that name.
int st_proc_getperms(void *data, uint64_t *) {
    return o_quorvan_command_prepare_db_req_csv(X(data), "getperms");
}

// Card and terminal parameters are both asked for with admin "merchinfo"; the "merchinfo" field
// tells which of the two is wanted. Permissions have an admin command of their own.
int st_req_cardparams(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    req_set(txn, "action", "admin");
    req_set(txn, "admin", "merchinfo");
    req_set(txn, "merchinfo", "cardparams");
    return Q_SM_NEXT;
}

int st_proc_cardparams(void *data, uint64_t *) {
    return o_quorvan_command_prepare_db_req_csv(X(data), "cardparams");
}

int st_req_termparams(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    req_set(txn, "action", "admin");
    req_set(txn, "admin", "merchinfo");
    req_set(txn, "merchinfo", "termparams");
    return Q_SM_NEXT;
}

// Terminal parameters are key-value data, unlike the two CSV tables before them. The choice has to
// agree with the loader, which reads this row with o_dict_deserialize instead of the CSV parser.
int st_proc_termparams(void *data, uint64_t *) {
    return o_quorvan_command_prepare_db_req_kvs(X(data), "termparams");
}

// The database sub-machine is generic and runs whatever callback the transaction carries, so the
// callback has to be set in the pre step, just before the sub-machine starts.
bool pre_store(void *data, int *, uint64_t *) {
    X(data)->db_trans_cb = store_merchinfo;
    return true;
}

// Only a finished query moves the flow on. Any other status goes back unchanged, so that the
// including flow's post_pull can see it and decide whether the stored copy may be used.
int post_store(void *data, int sub_status, uint64_t *) {
    if (sub_status == Q_SM_DONE) {
        tlog(O_LOG_CONN, X(data), "Updated user's cached merchant information data");
        return Q_SM_NEXT;
    }
    return sub_status;
}

/* ---- "Merchant info - Load" ---- */

bool pre_load(void *data, int *, uint64_t *) {
    X(data)->db_trans_cb = load_merchinfo;
    return true;
}

/* ---- "Merchant info" ---- */

int st_requesting(void *data, uint64_t *next) {
    // A device load jumps over CheckExpiry straight to the pull, whatever the stored pull time
    // says. For other actions next is left alone and the flow goes on to CheckExpiry.
    if (X(data)->action == O_ACTION_DEVICELOAD) {
        *next = MerchInfo::PullFromServer;
    }
    return Q_SM_NEXT;
}

bool pre_check_expire(void *data, int *, uint64_t *) {
    X(data)->db_check_cb = merchinfo_check_expire;
    return true;
}

// Reads the "expired" answer the check left in the transaction's output. If the copy is not due,
// the flow skips the pull and goes to the load; if it is due, the plain next state is
// PullFromServer.
int post_check_expire(void *data, int sub_status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (sub_status != Q_SM_DONE) {
        return sub_status;
    }
    if (!Q_str_istrue(Q_hash_dict_get(out(txn), "expired"))) {
        *next = MerchInfo::LoadMerchInfo;
    }
    return Q_SM_NEXT;
}

int post_pull(void *data, int sub_status, uint64_t *next) {
    o_txn_t *txn = X(data);
    // Asked before the status is looked at, because a pull that lost its connection arrives here
    // as a failed sub-machine. Testing sub_status first would end the request even where the
    // stored copy may be used.
    if (o_quorvan_allow_connfail(txn)) {
        *next = MerchInfo::LoadMerchInfo;
        return Q_SM_NEXT;
    }
    if (sub_status != Q_SM_DONE) {
        // A failure that the stored copy may not cover, such as a refusal by the server, is
        // recorded on the transaction before the status is handed back. post_load does the same
        // for a copy that does not load.
        o_txn_set_standin_initalize_failure(txn);
        return sub_status;
    }
    return Q_SM_NEXT;
}

int post_load(void *data, int sub_status, uint64_t *) {
    if (sub_status != Q_SM_DONE) {
        o_txn_set_standin_initalize_failure(X(data));
    }
    return sub_status;
}

/* ---- "Expire merchant information" ---- */

bool pre_expire(void *data, int *, uint64_t *) {
    X(data)->db_trans_cb = expire;
    return true;
}

int st_expired(void *data, uint64_t *) {
    o_txn_set_result(X(data), O_ERR_SUCCESS, "Cached data expired");
    return Q_SM_DONE;
}

// A LIKE pattern that matches text literally, with '\' as the escape.
std::string like_literal(const std::string &text) {
    // The backslash is escaped too, since the query names it as the ESCAPE character. For example,
    // a_b% becomes a\_b\%, which matches only that exact text.
    std::string s;
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') {
            s.push_back('\\');
        }
        s.push_back(c);
    }
    return s;
}

} // namespace

/* ---- loaders ---- */

bool o_merchinfo_user_load(o_txn_t *txn, const char *text) {
    // Only the first row is read, as the table describes one user. The refusals come before either
    // permission dict is replaced, and a missing "obscure" column counts as not set and is
    // refused.
    o_merchinfo *mi = txn->merchinfo;
    Csv csv = parse_csv(text);
    if (csv == nullptr || Q_csv_num_rows(csv.get()) == 0) {
        o_txn_set_result(txn, O_ERR_FAILURE2, "Invalid getperms data");
        return false;
    }
    if (!flag_set(cell(csv, 0, "obscure"))) {
        // The code of the last send would say nothing here (a pull that
        // just succeeded reads SUCCESS): the refusal is the server's data.
        o_txn_set_result(txn, O_ERR_QUORVAN_ERROR,
                         "Only users with the obscure sensitive data flag set are allowed");
        return false;
    }
    set_dict(&mi->perms, o_merchinfo_explode_perms(cell(csv, 0, "trantypes")));
    // Each group is widened as a whole: if the server lists only "sale", the user also gets
    // "redemption" and "purchase". Later lookups, such as those in o_merchinfo_verifyperms, can
    // then test a single name. Groups share no names, so their order does not matter.
    for (const auto &group : kImpliedPerms) {
        bool any = false;
        for (const char *p : group) {
            any = any || Q_hash_dict_has(mi->perms, p);
        }
        if (any) {
            for (const char *p : group) {
                Q_hash_dict_insert(mi->perms, p, "1");
            }
        }
    }
    // The implied groups are applied to the transaction permissions only; the admin permissions
    // stay exactly as the server lists them.
    set_dict(&mi->admin_perms, o_merchinfo_explode_perms(cell(csv, 0, "admintypes")));
    return true;
}

bool o_merchinfo_cardparam_load(o_txn_t *txn, const char *text) {
    o_merchinfo *mi = txn->merchinfo;
    Csv csv = parse_csv(text);
    if (csv == nullptr || Q_csv_num_rows(csv.get()) == 0) {
        o_txn_set_result(txn, O_ERR_FAILURE2, "Invalid cardparams data");
        return false;
    }
    // Each row adds to masks and dicts shared by all rows, so the result is the union over the
    // card types. This relies on load_merchinfo supplying a fresh record, because nothing here is
    // cleared first. Rows without a card type are skipped.
    for (size_t r = 0; r < Q_csv_num_rows(csv.get()); r++) {
        const char *type = cell(csv, r, "cardtype");
        if (*type == '\0') {
            continue;
        }
        uint32_t t = QC_cardtype_from_str(type);
        mi->card_types |= t;
        const char *mac = cell(csv, r, "mac_required");
        // The column has three outcomes: a true word puts the type in mac_types, "dukpt" puts it
        // in dukpt_types, and anything else, blank included, in neither. One row never sets both.
        if (Q_str_istrue(mac)) {
            mi->mac_types |= t;
        } else if (Q_str_caseeq(mac, "dukpt")) {
            mi->dukpt_types |= t;
        }
        if (Q_str_istrue(cell(csv, r, "can_standin"))) {
            mi->standin_types |= t;
        }
        std::string merchid = cell(csv, r, "auth_merchid");
        if (!merchid.empty()) {
            // Only the last four characters of the merchant id are kept: "123456789" is stored as
            // "6789", while an id of four characters or fewer is stored whole.
            std::string last4 = merchid.size() > 4 ? merchid.substr(merchid.size() - 4) : merchid;
            Q_hash_dict_insert(mi->auth_merchids, type, last4.c_str());
            // The first row that has an id also supplies the default, and later rows leave it
            // alone, so the order of the server's rows decides it. auth_proc below is chosen the
            // same way.
            if (mi->auth_merchid.empty()) {
                mi->auth_merchid = last4;
            }
        }
        const char *proc = cell(csv, r, "auth_proc");
        if (*proc != '\0') {
            Q_hash_dict_insert(mi->auth_procs, type, proc);
            if (mi->auth_proc.empty()) {
                mi->auth_proc = proc;
            }
        }
        if (Q_str_caseeq(type, "ebt")) {
            mi->card_kinds |= O_MERCH_KIND_EBT_FOOD | O_MERCH_KIND_EBT_CASH;
        } else if (Q_str_caseeq(type, "gift")) {
            mi->card_kinds |= O_MERCH_KIND_GIFT;
        } else if (Q_str_caseeq(type, "visadebit") || Q_str_caseeq(type, "mcdebit")) {
            mi->card_kinds |= O_MERCH_KIND_DEBIT;
        } else if (Q_str_caseeq(type, "otherdebit")) {
            mi->card_kinds |= O_MERCH_KIND_DEBIT | O_MERCH_KIND_OTHERDEBIT;
        } else if (Q_str_caseeq(type, "interac")) {
            mi->card_kinds |= O_MERCH_KIND_INTERAC;
            if (mi->mac_types != 0) {
                mi->features |= O_MERCH_FEATURE_INTERAC_MAC;
            }
            if (mi->dukpt_types != 0) {
                mi->features |= O_MERCH_FEATURE_INTERAC_DUKPT;
            }
        } else {
            mi->card_kinds |= O_MERCH_KIND_CREDIT;
        }
        const char *ind = cell(csv, r, "indcode");
        // The first row whose code gives a nonzero industry decides it for the merchant; codes in
        // later rows are not looked at.
        if (mi->industry == 0 && *ind != '\0') {
            mi->industry = o_merchinfo_industry_from_code(ind);
        }
        const char *emv = cell(csv, r, "emv");
        if (*emv != '\0') {
            // Whole words are compared, so "CONTACTLESS" does not count as "CONTACT" as well. A
            // cell of "CONTACT|CONTACTLESS" puts the type in both masks, and unknown words are
            // ignored.
            for (const std::string &w : split(emv, '|')) {
                if (Q_str_caseeq(w.c_str(), "CONTACT")) {
                    mi->emv_contact_types |= t;
                } else if (Q_str_caseeq(w.c_str(), "CONTACTLESS")) {
                    mi->emv_cless_types |= t;
                }
            }
            if (mi->emv_contact_types != 0 || mi->emv_cless_types != 0) {
                mi->features |= O_MERCH_FEATURE_EMV;
            }
        }
    }
    if (mi->emv_cless_types != 0) {
        mi->features |= O_MERCH_FEATURE_EMV_CLESS;
    }
    // When no row named a card type, the merchant is treated as taking credit, so later code does
    // not meet a merchant with no kind of card at all.
    if (mi->card_kinds == 0) {
        mi->card_kinds = O_MERCH_KIND_CREDIT;
    }
    return true;
}

bool o_merchinfo_termparams_load(o_txn_t *txn, const char *text) {
    o_merchinfo *mi = txn->merchinfo;
    // The loader owns this dict and frees it at the end. Pointers returned by get point into it,
    // so what is kept must be copied before then. The early return happens only when there is no
    // dict to free.
    Q_hash_dict_t *d = text != nullptr ? o_dict_deserialize(text) : nullptr;
    if (d == nullptr) {
        o_txn_set_result(txn, O_ERR_FAILURE2, "Invalid termparams data");
        return false;
    }
    auto get = [d](const char *k) {
        const char *v = Q_hash_dict_get(d, k);
        return v != nullptr ? v : "";
    };
    // Blank values are not inserted at all. fill_compat copies the merchant dict to the receipt
    // keys, where an absent key brings the receipt's own text; a blank entry would hide that.
    auto put = [&](Q_hash_dict_t *dst, const char *to, const char *from) {
        if (*get(from) != '\0') {
            Q_hash_dict_insert(dst, to, get(from));
        }
    };
    put(mi->merchant, "merch_name", "merch_name");
    // The second and third address lines count only when the first is present, so a receipt does
    // not start in the middle of an address.
    if (*get("merch_addr1") != '\0') {
        put(mi->merchant, "merch_addr1", "merch_addr1");
        put(mi->merchant, "merch_addr2", "merch_addr2");
        put(mi->merchant, "merch_addr3", "merch_addr3");
    }
    put(mi->merchant, "merch_phone", "merch_phone");
    put(mi->merchant, "merch_email", "merch_email");
    put(mi->merchant, "merch_url", "merch_url");
    put(mi->settings, "cashback", "merch_cashback");
    put(mi->settings, "cashbackmax", "merch_cashbackmax");
    put(mi->settings, "cashback_purchmin", "merch_cashback_purchmin");
    put(mi->settings, "tippercent", "merch_tippercent");
    set_dict(&mi->merch_flags, o_merchinfo_explode_perms(get("merch_flags")));
    mi->e2e = Q_str_istrue(get("e2ekeys"));
    // The EMV setting that waives the signature of chip cards, kept as a
    // number (a true word is 1): 0 or absent, the card's CVM decides.
    const char *suppress = get("emvsuppresssig");
    if (*suppress != '\0') {
        int64_t n = 0;
        // A number is kept as it is, so "2" stays "2". Text that is no number becomes "1" if it is
        // a true word and otherwise "0"; a blank value inserts nothing.
        if (!Q_str_to_int64(suppress, &n)) {
            n = Q_str_istrue(suppress) ? 1 : 0;
        }
        Q_hash_dict_insert(mi->params, "emvsuppresssig", std::to_string(n).c_str());
    }
    // Blank or non-numeric text converts to 0, and zero or negative values fall back to 840. So
    // "124" is kept, while "" and "-1" both give 840.
    long long currency = strtoll(get("currencycode"), nullptr, 10);
    long long country = strtoll(get("countrycode"), nullptr, 10);
    mi->currency = currency > 0 ? static_cast<uint32_t>(currency) : 840;
    mi->country = country > 0 ? static_cast<uint32_t>(country) : 840;
    std::string lang = get("merch_lang");
    // At most three characters of the language are kept: "french" becomes "fre", and a blank value
    // gives "en".
    mi->lang = lang.empty() ? "en" : lang.substr(0, 3);
    std::string limits = get("merch_msr_nosig_limit");
    if (!limits.empty()) {
        // Parts are separated by '|'. With "25.00|visa:50.00", the bare amount becomes the general
        // limit and the named one the limit for that card type. Parts with an unusable amount, an
        // unknown card type or more than one ':' are skipped without failing the load, and a later
        // part for the same target replaces an earlier one.
        for (const std::string &part : split(limits, '|')) {
            std::vector<std::string> f = split(part, ':');
            if (f.size() == 1 && is_limit_text(f[0])) {
                mi->nosig_limit = Q_atofi100(f[0].c_str());
            } else if (f.size() == 2 && is_limit_text(f[1])) {
                uint32_t t = QC_cardtype_from_str(f[0].c_str());
                if (t != 0) {
                    mi->nosig_limits[t] = Q_atofi100(f[1].c_str());
                }
            }
        }
    }
    Q_hash_dict_destroy(d);
    return true;
}

// Checks the permissions the current action needs and stops at the first missing one, naming it in
// buf. Without merchant information the features read as none, so the EMV and MAC rows drop out,
// but any unconditional row that applies to the action still fails.
bool o_merchinfo_verifyperms(o_txn_t *txn, char *buf, size_t size) {
    const o_merchinfo *mi = txn->merchinfo;
    uint32_t features = mi != nullptr ? mi->features : 0;
    // EMV counts only when both sides have it: the merchant for some card type and the device in
    // its capabilities. The MAC test below works the same way, so a permission is not demanded for
    // something the terminal cannot do.
    bool emv = (features & O_MERCH_FEATURE_EMV) != 0 && (txn->device_caps & QD_CAP_EMV) != 0;
    bool mac = (features & (O_MERCH_FEATURE_INTERAC_MAC | O_MERCH_FEATURE_INTERAC_DUKPT)) != 0 &&
               (txn->device_caps & (QD_CAP_MAC | QD_CAP_MACDUKPT)) != 0;
    struct Row {
        const char *perm;
        uint64_t actions;
        int cond; // 0 always, 1 EMV, 2 MAC
    };
    // "termload" is listed twice because either EMV or MAC alone is enough to require it; one row
    // can carry only one condition.
    static const Row rows[] = {{"termload", 0x227, 1}, {"termload", 0x227, 2},   {"admin", 0x27, 0},
                               {"cardtype", 0x27, 0},  {"emvcomplete", 0x27, 1}, {"interacmac", 0x27, 2},
                               {"reversal", 0xb, 0},   {"void", 0xb, 0}};
    for (const Row &r : rows) {
        if ((txn->action & r.actions) == 0 || (r.cond == 1 && !emv) || (r.cond == 2 && !mac)) {
            continue;
        }
        if (mi == nullptr || !Q_hash_dict_has(mi->perms, r.perm)) {
            seterr(buf, size, "Missing %s permission", r.perm);
            return false;
        }
    }
    return true;
}

const char *o_merchinfo_to_code(o_txn_t *txn) {
    return txn->merchinfo != nullptr ? o_merchinfo_industry_to_code(txn->merchinfo->industry) : nullptr;
}

/* ---- database callbacks ---- */

bool merchinfo_check_expire(o_txn_t *txn) {
    // Reads the time that set_next_pull writes. check_due runs the statement, and
    // post_check_expire then picks up the answer.
    auto s = stmt("SELECT \"next_pull_ts\" FROM \"user\" WHERE \"id\" = ?");
    Q_sql_stmt_bind_int32(s.get(), txn->userid);
    return check_due(txn, s.get());
}

Q_sql_error_t store_merchinfo(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    Q_hash_dict_t *p = params(txn);
    // The parameters hold one entry for each table read during the pull, with the command as key
    // and the table's text as value. Each is written to its own row for the user.
    for (size_t i = 0; i < Q_hash_dict_count(p); i++) {
        const char *command = Q_hash_dict_key_at(p, i);
        const char *data = Q_hash_dict_value_at(p, i);
        auto sel = stmt("SELECT \"userid\" FROM \"command\" WHERE \"userid\" = ? AND \"command\" = ?");
        Q_sql_stmt_bind_int32(sel.get(), txn->userid);
        Q_sql_stmt_bind_text(sel.get(), command);
        Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, sel.get());
        if (!Q_sql_error_is_error(rc)) {
            bool found = Q_sql_stmt_fetch(sel.get());
            // The row is updated if it exists and inserted if not. Both statements take data, user
            // and command in the same order, so one set of binds serves either; a change to one
            // column list has to be made in both.
            auto w =
                stmt(found ? "UPDATE \"command\" SET \"data\" = ? WHERE \"userid\" = ? AND \"command\" = ?"
                           : "INSERT INTO \"command\" (\"data\", \"userid\", \"command\") VALUES (?, ?, ?)");
            Q_sql_stmt_bind_text(w.get(), data);
            Q_sql_stmt_bind_int32(w.get(), txn->userid);
            Q_sql_stmt_bind_text(w.get(), command);
            rc = Q_sql_trans_execute(sqltrans, w.get());
        }
        if (Q_sql_error_is_error(rc)) {
            seterr(err, errlen, "Failed to store merchant information");
            return rc;
        }
    }
    // The next pull is set after the rows and in the same transaction, so the copy does not count
    // as fresh unless its data was written. The random point between 7200 and 10800 seconds keeps
    // users who pulled together from all coming due together.
    Q_sql_error_t rc = set_next_pull(sqltrans, txn->userid, o_gen_rand_time(7200, 10800));
    if (Q_sql_error_is_error(rc)) {
        seterr(err, errlen, "Failed to store merchant information");
    }
    return rc;
}

Q_sql_error_t load_merchinfo(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    // Every run starts from an empty record. The callback may run again after a rollback, and the
    // loaders add to masks and keep the first default they find, so a reused record would mix the
    // two runs.
    o_merchinfo_destroy(txn->merchinfo);
    txn->merchinfo = o_merchinfo_create();
    Q_sql_error_t rc = Q_SQL_ERROR_NONE;
    for (size_t i = 0; i < 3 && rc == Q_SQL_ERROR_NONE; i++) {
        const char *command = kCommands[i];
        auto s = stmt("SELECT \"data\" FROM \"command\" WHERE \"userid\" = ? AND \"command\" = ?");
        Q_sql_stmt_bind_int32(s.get(), txn->userid);
        Q_sql_stmt_bind_text(s.get(), command);
        rc = Q_sql_trans_execute(sqltrans, s.get());
        if (Q_sql_error_is_error(rc)) {
            if (is_retry(rc)) {
                // A busy or rolled-back transaction is returned as it is, with no result set and
                // no new pull forced: the stored copy may be perfectly good, and the callback will
                // be run again.
                return rc;
            }
            o_txn_set_result(txn, O_ERR_DBFAILURE, "Failed to get data for %s", command);
        } else if (!Q_sql_stmt_fetch(s.get())) {
            // A user without a stored row gets "try again" rather than a hard failure, because the
            // code after the loop makes the copy due and the next request can pull it.
            o_txn_set_result(txn, O_ERR_TRY_AGAIN, "Failed to read data for %s", command);
            rc = Q_SQL_ERROR_USER_FAILURE;
        } else {
            const char *text = Q_sql_stmt_result_get_text(s.get(), 0);
            if (Q_str_isempty(text)) {
                o_txn_set_result(txn, O_ERR_TRY_AGAIN, "Invalid %s data: empty", command);
                rc = Q_SQL_ERROR_USER_FAILURE;
            } else if (!kLoaders[i](txn, text)) {
                rc = Q_SQL_ERROR_USER_FAILURE;
            }
            // Skips the general message below. After a loader has failed, the changed rc ends the
            // loop at its condition, and the check after the loop fills in the message if it is
            // still empty.
            continue;
        }
        if (err != nullptr && errlen != 0 && err[0] == '\0') {
            seterr(err, errlen, "Failed to read merchant information");
        }
    }
    if (rc == Q_SQL_ERROR_NONE) {
        fill_compat(txn->merchinfo);
        return rc;
    }
    if (err != nullptr && errlen != 0 && err[0] == '\0') {
        seterr(err, errlen, "Failed to read merchant information");
    }
    // The copy is unusable: the next request pulls a new one.  What is
    // written here must commit, so the callback answers the write's result.
    txn->db_failed = true;
    return set_next_pull(sqltrans, txn->userid, 1);
}

Q_sql_error_t expire(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    // Copies a credential into a string and releases the decrypted buffer at once; a credential
    // that is not there reads as "".
    auto secret = [txn](const char *name) {
        std::string v;
        char *s = o_enc_dict_get_direct(txn->credentials, name);
        if (s != nullptr) {
            v = s;
            txn_secret_free(s);
        }
        return v;
    };
    std::string profile = secret("profile_id");
    // Only one of the two names is ever filled, depending on how the caller logged in. The choice
    // of SQL and of binds below both rest on that, so the number of placeholders and binds stays
    // equal.
    std::string apikey = txn->apikey_auth ? secret("auth_apikey_id") : std::string();
    std::string user = txn->apikey_auth ? std::string() : secret("username");
    std::string sql = "SELECT \"id\" FROM \"user\" WHERE \"quorvanid\" = ? AND \"profile_id\" = ? AND ";
    if (!apikey.empty()) {
        sql += " \"auth_type\" = ? AND \"username\" = ? ";
    } else if (!user.empty()) {
        // The user's other logins share the name before the ':'; a '%' or
        // '_' in the name is a character of it, not a wildcard.
        sql += " \"auth_type\" = ? AND (\"username\" LIKE ? ESCAPE '\\' OR \"username\" = ?) ";
    } else {
        // Without a name to match, the query would be left with a dangling AND, so the callback
        // stops here and marks nothing as due.
        return Q_SQL_ERROR_USER_FAILURE;
    }
    auto s = stmt(sql.c_str());
    Q_sql_stmt_bind_int16(s.get(), db_quorvanid.load());
    Q_sql_stmt_bind_text(s.get(), profile.c_str());
    if (!apikey.empty()) {
        Q_sql_stmt_bind_int32(s.get(), 1);
        Q_sql_stmt_bind_text(s.get(), apikey.c_str());
    } else {
        Q_sql_stmt_bind_int32(s.get(), 0);
        // For the login "bob:desk" the base is "bob", so the pattern "bob:%" finds the other
        // logins and the exact comparison finds the login itself. Without a ':' the whole name is
        // the base, and the exact comparison is what matches the plain name.
        std::string base = user.substr(0, user.find(':'));
        Q_sql_stmt_bind_text(s.get(), (like_literal(base) + ":%").c_str());
        Q_sql_stmt_bind_text(s.get(), user.c_str());
    }
    // The caller's own id goes in first, so it is expired even if the query returns no row. The
    // fetch loop then skips that id, so it is not handled twice.
    std::vector<int32_t> ids{txn->userid};
    Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, s.get());
    if (!Q_sql_error_is_error(rc)) {
        while (Q_sql_stmt_fetch(s.get())) {
            int32_t id = 0;
            if (Q_sql_stmt_result_get_int32(s.get(), 0, &id) && id != txn->userid) {
                ids.push_back(id);
            }
        }
        for (int32_t id : ids) {
            rc = set_next_pull(sqltrans, id, 1);
            if (Q_sql_error_is_error(rc)) {
                break;
            }
        }
    }
    // Load ids are deleted only once every user has been marked as due; the first failure in
    // either loop stops the rest and is what the callback returns.
    if (!Q_sql_error_is_error(rc)) {
        for (int32_t id : ids) {
            auto d = stmt("DELETE FROM \"loadid_info\" WHERE \"userid\" = ?");
            Q_sql_stmt_bind_int32(d.get(), id);
            rc = Q_sql_trans_execute(sqltrans, d.get());
            if (Q_sql_error_is_error(rc)) {
                break;
            }
        }
    }
    // The general message is used only when the buffer is still empty, so a more exact text
    // already there is kept.
    if (Q_sql_error_is_error(rc) && err != nullptr && errlen != 0 && err[0] == '\0') {
        seterr(err, errlen, "Failed expire cached user data");
    }
    return rc;
}

/* ---- builders ---- */

Q_state_machine_t *o_create_state_machine_merchinfo_pull(void) {
    Q_state_machine_t *sm = machine("Merchant info - Pull", MerchPull::name, Q_SM_FLAG_FLOW);
    add(sm, MerchPull::BuildPermsRequest, "Requesting user permissions", st_req_getperms);
    add_sub(sm, MerchPull::SendPermsRequest, "Sending request to the Payment Server",
            o_create_state_machine_quorvan_aside());
    add(sm, MerchPull::ReadPerms, "Processing user permissions", st_proc_getperms);
    add(sm, MerchPull::BuildCardParamsRequest, "Requesting card parameters", st_req_cardparams);
    add_sub(sm, MerchPull::SendCardParamsRequest, "Sending request to the Payment Server",
            o_create_state_machine_quorvan_aside());
    add(sm, MerchPull::ReadCardParams, "Processing card parameters", st_proc_cardparams);
    add(sm, MerchPull::BuildTermParamsRequest, "Requesting terminal parameters", st_req_termparams);
    add_sub(sm, MerchPull::SendTermParamsRequest, "Sending request to the Payment Server",
            o_create_state_machine_quorvan_aside());
    add(sm, MerchPull::ReadTermParams, "Processing terminal parameters", st_proc_termparams);
    add_sub(sm, MerchPull::SaveMerchInfo, "Saving merchant information", o_create_state_machine_db_query(),
            pre_store, post_store);
    return sm;
}

Q_state_machine_t *o_create_state_machine_merchinfo_load(void) {
    Q_state_machine_t *sm = machine("Merchant info - Load", MerchLoad::name, Q_SM_FLAG_FLOW);
    add_sub(sm, MerchLoad::LoadMerchInfo, "Loading merchant information", o_create_state_machine_db_query(),
            pre_load);
    return sm;
}

// The check, the pull and the load are tied together by their post steps: post_check_expire may
// jump over the pull, and post_pull may send a failed pull on to the load. Each of these paths
// ends in the load, so a request works from the stored rows even right after a pull.
Q_state_machine_t *o_create_state_machine_merchinfo(void) {
    Q_state_machine_t *sm = machine("Merchant info", MerchInfo::name, Q_SM_FLAG_FLOW);
    add(sm, MerchInfo::Start, "Requesting merchant information", st_requesting);
    add_sub(sm, MerchInfo::CheckExpiry, "Checking merchant information status",
            o_create_state_machine_db_query(), pre_check_expire, post_check_expire);
    add_sub(sm, MerchInfo::PullFromServer, "Requesting merchant information from the Payment Server",
            o_create_state_machine_merchinfo_pull(), nullptr, post_pull);
    add_sub(sm, MerchInfo::LoadMerchInfo, "Loading merchant information",
            o_create_state_machine_merchinfo_load(), nullptr, post_load);
    return sm;
}

Q_state_machine_t *o_create_state_machine_expire_merch_info(void) {
    Q_state_machine_t *sm = machine("Expire merchant information", ExpireMerch::name, Q_SM_FLAG_FLOW);
    // The password check has to stay first: expiring forces new pulls and drops load ids for other
    // logins of the same name, so the caller must be verified before anything is written.
    add_sub(sm, ExpireMerch::CheckPassword, "Checking password", o_create_state_machine_chkpwd_online());
    add_sub(sm, ExpireMerch::ExpireData, "Expiring data", o_create_state_machine_db_query(), pre_expire);
    add(sm, ExpireMerch::Expired, "Expiring data", st_expired);
    return sm;
}
