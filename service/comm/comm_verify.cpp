// The machine "Verify requested action": checks a request step by step
// before its flow runs, and ends by choosing the flow (state 21).  A state
// that sets an error result ends the machine in error; the runner then
// answers it.
//
// States and ids: 1 Starting, 2 Checking action, 3 Checking mfa, 4 Checking
// password, 6 Getting merchant information, 7 Checking merchant offline
// keys information, 8 Verifying bin ranges, 9 Dispatching non-transaction
// requests, 10 Checking offline storage, 11 Requesting TTID information,
// 12 Checking passthrough, 14 Verifying action, 15 Verifying amount,
// 16 Verifying food amount, 17 Verifying tip eligible amount, 18 Verifying
// flags, 19 Verifying device, 20 Verifying GUI, 21 Transitioning to
// processing request.  Each goes on to the next unless it jumps.
#include "comm/comm_dispatch.h"

#include "comm/comm_quorvan.h"

#include "core/denylist.h"
#include "core/shared.h"
#include "core/stored_trans.h"
#include "core/txn.h"

#include <corlane/text.h>
#include <panvy/card.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <strings.h>

namespace {

// Each entry gives a state's name and the number used for jumps through *next. A new state needs
// an entry here and a matching add or add_sub_by_creator call in o_run_complex_action. The numbers
// have gaps at 5 and 13, so a state's position in the list is not its id.
#define VERIFY_ACTION_STATES(S)                                                                              \
    S(Start, 1)                                                                                              \
    S(CheckAction, 2)                                                                                        \
    S(CheckMfa, 3)                                                                                           \
    S(CheckPassword, 4)                                                                                      \
    S(GetMerchInfo, 6)                                                                                       \
    S(CheckOfflineKeys, 7)                                                                                   \
    S(VerifyBinRanges, 8)                                                                                    \
    S(DispatchNonTxn, 9)                                                                                     \
    S(CheckOfflineStorage, 10)                                                                               \
    S(MapTtid, 11)                                                                                           \
    S(CheckPassthrough, 12)                                                                                  \
    S(VerifyAction, 14)                                                                                      \
    S(VerifyAmount, 15)                                                                                      \
    S(VerifyFoodAmount, 16)                                                                                  \
    S(VerifyTipEligible, 17)                                                                                 \
    S(VerifyFlags, 18)                                                                                       \
    S(VerifyDevice, 19)                                                                                      \
    S(VerifyGui, 20)                                                                                         \
    S(SetNext, 21)
Q_SM_STATES(VerifyAction, VERIFY_ACTION_STATES)
#undef VERIFY_ACTION_STATES

o_txn_t *X(void *data) {
    return static_cast<o_txn_t *>(data);
}

using ordanel::comm::req;
using q_sm::add;
using q_sm::machine;

// Common exit of the checks that refuse a request: it stores code and text as the transaction's
// result, then ends the machine, so a state can write "return fail(...)" in one step.
int fail(o_txn_t *txn, int code, const std::string &verbiage) {
    // The text goes in as an argument, not as the format, because it may hold caller input. An
    // action sent as "50%s" ends up in the message of state 14 and must not be read as a
    // conversion.
    o_txn_set_result(txn, code, "%s", verbiage.c_str());
    return Q_SM_ERROR;
}

// Actions are bits, so a mask stands for a set of them and one call tests membership. Code that
// needs exactly one action compares txn->action with == instead.
bool is(o_txn_t *txn, uint64_t actions) {
    return (txn->action & actions) != 0;
}

// NULL means either that the merchant has no such parameter or that no merchant information is
// loaded; callers cannot tell the two apart.
const char *param(o_txn_t *txn, const char *key) {
    return txn->merchinfo != nullptr ? Q_hash_dict_get(txn->merchinfo->params, key) : nullptr;
}

// The default covers an absent parameter, an empty one and missing merchant information. With def
// true, as for "void_allowed", a merchant without the entry may void, and one whose entry is
// present but not a true value may not.
bool param_bool(o_txn_t *txn, const char *key, bool def) {
    const char *v = param(txn, key);
    return Q_str_isempty(v) ? def : Q_str_istrue(v);
}

// 1
int st_starting(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    const char *o_id = req(txn, "o_id");
    if (!Q_str_isempty(o_id)) {
        // Adding the id is both the duplicate test and the reservation: a second request with the
        // same o_id fails here while the first still holds it.
        if (!o_txn_uid_add(o_id, txn)) {
            return fail(txn, O_ERR_PENDING_TRAN, "Transaction id already exists");
        }
        return Q_SM_NEXT;
    }
    // A start without an id is refused rather than given a generated one; the other actions fall
    // through to the generated id below.
    if (txn->action == O_ACTION_TXNSTART) {
        return fail(txn, O_ERR_INVALID_USE, "Transaction id required for txnstart");
    }
    // Draws again until an id is accepted, so a collision with an id already held costs one more
    // round and is not reported to the caller.
    for (;;) {
        // Its digits are never a card number: the logs mask those, and the
        // money log must name the request whole.
        char digits[24];
        o_gen_id_digits(digits, sizeof digits);
        char id[48];
        // The longest result is the 9-character prefix plus 23 digits and the terminator, 33
        // bytes, which fits the 48-byte buffer without being cut. A cut id could collide with
        // another.
        snprintf(id, sizeof id, "o_int_id:%s", digits);
        if (o_txn_uid_add(id, txn)) {
            return Q_SM_NEXT;
        }
    }
}

// 2
int st_checking_action(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // An "action" given by the caller wins: action_trans is moved over just when "action" is
    // empty. State 14 and the later checks read "action", so the move has to come before them.
    if (is(txn, O_ACTION_TXN_ANY) && Q_str_isempty(req(txn, "action")) &&
        !Q_str_isempty(req(txn, "action_trans"))) {
        // The value is copied first, because the pointer from req belongs to the request
        // dictionary, which the next two calls change.
        std::string v = req(txn, "action_trans");
        Q_hash_dict_insert(txn->request, "action", v.c_str());
        Q_hash_dict_remove(txn->request, "action_trans");
    }
    return Q_SM_NEXT;
}

// 3
int st_checking_mfa(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // Just the presence of the code is tested; its value is not fetched. Passthrough requests are
    // let by with the code still in their credentials.
    if (txn->action != O_ACTION_PASSTHROUGH && o_enc_dict_get(txn->credentials, "mfa_code", nullptr)) {
        return fail(txn, O_ERR_INVALID_USE,
                    "MFA cannot be used with transaction processing. Generate and use an API key.");
    }
    return Q_SM_NEXT;
}

// Pre-check of the merchant-information states 4, 6, 7 and 8.
bool merchant_precheck(void *data, int *status, uint64_t *) {
    o_txn_t *txn = X(data);
    *status = Q_SM_NEXT;
    // The four steps run for every action but a passthrough that names no terminal by ttid or
    // o_ttid. A passthrough that gives either one goes through them like any other request.
    if (txn->action != O_ACTION_PASSTHROUGH || !Q_str_isempty(req(txn, "ttid")) ||
        !Q_str_isempty(req(txn, "o_ttid"))) {
        return true;
    }
    // A passthrough without a terminal id still needs the merchant steps when standin is enabled
    // and the action can be stored. Otherwise false skips the step, and the status set above moves
    // the machine on.
    return txn_setting_bool("standin/enabled", false) && o_txn_store_eligible_action(txn);
}

// State 9 sends these actions straight to the flag check, past the TTID, action and amount states.
// They have already been through states 4 to 8 by then, so merchant parameters can be read for
// them. An action added here loses the checks of states 10 to 17.
const uint64_t device_and_prompt_actions =
    O_ACTION_DEVICELOAD | O_ACTION_DEVICEINFO | O_ACTION_DEVICECONDITION | O_ACTION_DEVICEUPLOAD |
    O_ACTION_DEVICEPRINT | O_ACTION_DEVICEREBOOT | O_ACTION_DEVICEUNPERSIST | O_ACTION_REQSIGNATURE |
    O_ACTION_REQCONFIRM | O_ACTION_REQINPUT | O_ACTION_READBARCODE | O_ACTION_OPENCASHDRAWER;

// 9
int st_dispatching(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    // One row per required parameter, so an action with two of them has two rows. The first
    // missing one is reported: an upload with neither value names o_b64data, and o_filename is
    // named once o_b64data is there.
    struct Need {
        uint64_t action;
        const char *key;
    } needs[] = {{O_ACTION_DEVICEPRINT, "o_text"},
                 {O_ACTION_REQCONFIRM, "o_message"},
                 {O_ACTION_DEVICEUPLOAD, "o_b64data"},
                 {O_ACTION_DEVICEUPLOAD, "o_filename"}};
    for (const Need &n : needs) {
        if (txn->action == n.action && Q_str_isempty(req(txn, n.key))) {
            return fail(txn, O_ERR_MISSING_PARAM, std::string("Missing parameter: ") + n.key);
        }
    }
    // A tab close jumps to state 11, which skips the offline key check of state 10 but keeps the
    // TTID lookup and what follows. Anything else goes on to state 10.
    if (is(txn, device_and_prompt_actions)) {
        *next = VerifyAction::VerifyFlags;
    } else if (txn->action == O_ACTION_TAB && txn->tab_action == O_TAB_CLOSE) {
        *next = VerifyAction::MapTtid;
    }
    return Q_SM_NEXT;
}

// The merchant's standin key into db_out.  No key on file is no database
// failure: the check after the step answers it with its own text.
Q_sql_error_t offline_key_load(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    char kerr[256] = "";
    // The message is collected in a local buffer so that the user failure turned into success
    // below leaves no text in the caller's err.
    Q_sql_error_t rc = stored_key_load(sqltrans, txn, kerr, sizeof kerr);
    if (rc == Q_SQL_ERROR_USER_FAILURE) {
        return Q_SQL_ERROR_NONE;
    }
    // A text already in err is kept; the key loader's own text fills in when err is still empty.
    if (Q_sql_error_is_error(rc) && err != nullptr && errlen != 0 && err[0] == '\0') {
        snprintf(err, errlen, "%s", kerr);
    }
    return rc;
}

// 10: runs only for tab open and for the deny-list queue.
bool offline_pre(void *data, int *status, uint64_t *) {
    o_txn_t *txn = X(data);
    *status = Q_SM_NEXT;
    // Opening is tested as a bit, while a close elsewhere is tested by equality, so a tab action
    // that carries the open bit beside others still needs the key.
    bool tab_open = txn->action == O_ACTION_TAB && (txn->tab_action & O_TAB_OPEN) != 0;
    if (!tab_open && (txn->flags & O_FLAG_DENYLISTQUEUE) == 0) {
        return false;
    }
    // The sub-flow of this state is the general database query; the callback set here is what
    // makes it load the key, so it has to be set before the sub-flow starts.
    txn->db_trans_cb = offline_key_load;
    return true;
}

// Judges the query by what it left in db_out. All three key fields must be there and not empty: a
// key without its id or type counts as no key, and so does a missing db_out.
int offline_post(void *data, int sub_status, uint64_t *) {
    o_txn_t *txn = X(data);
    bool missing = false;
    for (const char *k : {"pubkey", "pubkeyid", "pubkey_type"}) {
        if (txn->db_out == nullptr || Q_str_isempty(Q_hash_dict_get(txn->db_out, k))) {
            missing = true;
        }
    }
    int answer = Q_SM_NEXT;
    // A failed query ends the machine without setting a result here; the "not available" text is
    // kept for a query that worked but found no complete key.
    if (sub_status != Q_SM_DONE) {
        answer = Q_SM_ERROR;
    } else if (missing) {
        o_txn_set_result(txn, O_ERR_FAILURE,
                         "Cannot process transaction: Offline transaction key not available");
        answer = Q_SM_ERROR;
    }
    // The step is a test of availability, so the key fields are taken out of db_out again whatever
    // the answer, and later users of db_out do not find them there.
    if (txn->db_out != nullptr) {
        for (const char *k : {"pubkey", "pubkeyid", "pubkey_type"}) {
            Q_hash_dict_remove(txn->db_out, k);
        }
    }
    return answer;
}

// 12
int st_passthrough(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    // Both passthrough kinds replace the flags and leave the usual order. The first goes to the
    // device check at 19, past the action, amount and flag states; the second goes to 21 and so
    // skips the device and GUI checks as well.
    if (txn->action == O_ACTION_PASSTHROUGHMAC) {
        txn->flags = O_FLAG_DEVICEONLY;
        *next = VerifyAction::VerifyDevice;
    } else if (txn->action == O_ACTION_PASSTHROUGH) {
        txn->flags = O_FLAG_NONE_GIVEN;
        *next = VerifyAction::SetNext;
    }
    return Q_SM_NEXT;
}

// The user may perform the action (its permission set of the merchant
// information).
bool permitted(o_txn_t *txn, const char *action) {
    // Without merchant information or a permission set the answer is no, so a request that reaches
    // state 14 without them is refused rather than let through.
    return txn->merchinfo != nullptr && txn->merchinfo->perms != nullptr &&
           Q_hash_dict_has(txn->merchinfo->perms, action);
}

// 14
int st_verifying_action(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // Tabs, card requests and other actions outside this set carry no payment action to check and
    // pass on unchanged.
    if (!is(txn, O_ACTION_TXNREQUEST | O_ACTION_TXNQUICK | O_ACTION_TXNSTART)) {
        return Q_SM_NEXT;
    }
    const char *action = req(txn, "action");
    if (Q_str_isempty(action)) {
        return fail(txn, O_ERR_MISSING_PARAM, "Missing parameter: action");
    }
    // Two refusals share one text: an action of unknown type, and a void at a merchant whose
    // void_allowed is set to something not true.
    if (txn_seam().quorvan_action_type(txn) == 0 ||
        (Q_str_caseeq(action, "void") && !param_bool(txn, "void_allowed", true))) {
        return fail(txn, O_ERR_INVALID_PARAM,
                    std::string("action '") + action + "' is not valid for a txnrequest");
    }
    // For EBT the permission is looked up under the mapped name, and the refusal names that one
    // too. Where there is no mapping, the caller's own action is used.
    const char *mapped = o_quorvan_ebt_mapped_type(txn);
    if (Q_str_isempty(mapped)) {
        mapped = action;
    }
    if (!permitted(txn, mapped)) {
        return fail(txn, O_ERR_INVALID_PARAM,
                    std::string("User does not have permission for action '") + mapped + "'");
    }
    return Q_SM_NEXT;
}

// Money text rewritten with a dot and two decimals; false when it is not
// money.  *form tells a text that is not money from one that cannot be
// rewritten.
bool money(const char *text, std::string *out, bool *is_money) {
    // The parsed number is not used; the call serves to test the format. On false *out is left as
    // it was, so callers must look at the return value first.
    int64_t v = 0;
    *is_money = Q_atofi_prec_ex(text, 2, &v);
    if (!*is_money) {
        return false;
    }
    char *m = Q_str_dot_money_out(text);
    if (m == nullptr) {
        return false;
    }
    *out = m;
    // The rewritten text is allocated by the library, so it is copied into *out and then released
    // with Q_free.
    Q_free(m);
    return true;
}

// 15
int st_verifying_amount(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // A txnstart is not in the set, so its amount is not checked or rewritten in this state.
    if (!is(txn, O_ACTION_TXNREQUEST | O_ACTION_TXNQUICK | O_ACTION_TXNFINISH)) {
        return Q_SM_NEXT;
    }
    const char *amount = req(txn, "amount");
    // Where an amount is allowed, it may be left out unless it is also required. Where it is not
    // allowed, the code after this block decides between dropping and refusing it.
    if (o_txn_amount_allowed(txn)) {
        if (Q_str_isempty(amount)) {
            if (o_txn_amount_required(txn)) {
                return fail(txn, O_ERR_MISSING_PARAM, "Missing parameter: amount is required");
            }
            return Q_SM_NEXT;
        }
        std::string out;
        bool is_money = false;
        if (!money(amount, &out, &is_money)) {
            return fail(txn, O_ERR_INVALID_PARAM,
                        is_money ? "Invalid parameter: amount could not be determined"
                                 : "Invalid parameter: amount is not in a monetary format");
        }
        // Comparing text is enough, since money has already brought the value to two decimals.
        if (out == "0.00") {
            return fail(txn, O_ERR_INVALID_PARAM, "Invalid parameter: amount cannot be 0.00");
        }
        // The request keeps the rewritten form, so later states and the flow read one format
        // whatever the caller typed.
        Q_hash_dict_insert(txn->request, "amount", out.c_str());
        return Q_SM_NEXT;
    }
    if (amount != nullptr) {
        // A caller that sends a zero amount with an action that takes none is tolerated: "0.00"
        // gives 0 and is removed. "5.00" gives 500 hundredths and is refused.
        if (Q_atofi100(amount) <= 0) {
            Q_hash_dict_remove(txn->request, "amount");
        } else {
            return fail(txn, O_ERR_INVALID_PARAM, "Invalid parameter: amount cannot be specified");
        }
    }
    return Q_SM_NEXT;
}

// 16
int st_food_amount(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    char err[1024] = {0};
    // The second argument tells the check whether this is a txnstart. On failure the text it
    // writes to err becomes the caller's message as it stands.
    if (!o_txn_verify_food_amount(txn->request, txn->action == O_ACTION_TXNSTART, err, sizeof err)) {
        return fail(txn, O_ERR_INVALID_PARAM, err);
    }
    return Q_SM_NEXT;
}

// 17
int st_tip_eligible(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    const char *tip = req(txn, "o_tipeligibleamount");
    // Just an absent value is skipped. One that is present but empty goes on to the checks below.
    if (tip == nullptr) {
        return Q_SM_NEXT;
    }
    // This relies on state 15 having run. An amount of "0.00" it removed counts as not given, so a
    // tip eligible amount beside it is refused here.
    if (Q_str_isempty(req(txn, "amount"))) {
        return fail(txn, O_ERR_INVALID_PARAM,
                    "Invalid parameter: o_tipeligibleamount can only be specified with amount");
    }
    std::string out;
    bool is_money = false;
    if (!money(tip, &out, &is_money)) {
        return fail(txn, O_ERR_INVALID_PARAM,
                    is_money ? "Invalid parameter: o_tipeligibleamount could not be determined"
                             : "Invalid parameter: o_tipeligibleamount is not in a monetary format");
    }
    // Nothing eligible for a tip is turned into the notip flag and the parameter is dropped, so
    // the flow has one sign to look at. State 18 keeps this flag when it takes over the caller's
    // o_flags.
    if (out == "0.00") {
        Q_hash_dict_remove(txn->request, "o_tipeligibleamount");
        if (txn->flags == O_FLAG_NONE_GIVEN || txn->flags == 0) {
            txn->flags = 0;
        }
        txn->flags |= O_FLAG_NOTIP;
    } else {
        Q_hash_dict_insert(txn->request, "o_tipeligibleamount", out.c_str());
    }
    return Q_SM_NEXT;
}

// 18
int st_verifying_flags(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->action == O_ACTION_PASSTHROUGHMAC) {
        txn->flags = O_FLAG_DEVICEONLY;
        return Q_SM_NEXT;
    }
    const char *text = req(txn, "o_flags");
    // Without o_flags the transaction's flags stay as they are, including a notip set in state 17.
    if (Q_str_isempty(text)) {
        return Q_SM_NEXT;
    }
    char err[256] = {0};
    uint32_t flags = o_parse_flags(text, err, sizeof err);
    // Zero is the parser's sign of failure, so it cannot stand for a valid empty set; empty text
    // was let through above for that reason.
    if (flags == 0) {
        return fail(txn, O_ERR_INVALID_PARAM, std::string("Invalid parameter: ") + err);
    }
    // Flags set by earlier states (notip) stay.
    txn->flags = (txn->flags & O_FLAG_NOTIP) | flags;
    uint32_t f = txn->flags;
    // The first rule that matches gives the message. Flags cvv and deviceonly without key or
    // o_device report the cvv rule, and the missing device shows up after that one is put right.
    const char *msg = nullptr;
    // This may be NULL, since device and prompt requests jump here past the check that "action" is
    // given; hence the NULL test before the prefix comparison.
    const char *action = req(txn, "action");
    if ((f & O_FLAG_DEVICEONLY) && (f & O_FLAG_GUIONLY)) {
        msg = "deviceonly and guionly flags cannot be specified together";
    } else if ((f & O_FLAG_KEY) && !param_bool(txn, "keyed_entry_allowed", true)) {
        msg = "keyed entry cannot be used for this industry";
    } else if ((f & O_FLAG_KEY) && action != nullptr && strncasecmp(action, "ebtcb", 5) == 0) {
        msg = "EBT CB cannot be keyed";
    } else if ((f & O_FLAG_CVV) && !(f & O_FLAG_KEY)) {
        msg = "cvv flags can only be specified with key flag";
    } else if ((f & O_FLAG_NOEXPDATE) && !(f & O_FLAG_KEY)) {
        msg = "noexp flags can only be specified with key flag";
    } else if ((f & O_FLAG_DEVICEONLY) && Q_str_isempty(req(txn, "o_device"))) {
        msg = "DEVICEONLY requires a devices";
    }
    if (msg != nullptr) {
        return fail(txn, O_ERR_INVALID_USE, msg);
    }
    return Q_SM_NEXT;
}

// Chooses between the dialog and terminal forms of a flow. It reads txn->device, so its answer
// counts after the device check of state 19 has had its turn.
bool gui_only(o_txn_t *txn) {
    return txn->device == nullptr || (txn->flags & O_FLAG_GUIONLY) != 0;
}

// 21
int st_set_next(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // Stays NULL for an action with no flow, and for a standin request that is neither update nor
    // void; both end in the "Cannot process" answer below.
    const char *flow = nullptr;
    switch (txn->action) {
    case O_ACTION_TXNREQUEST:
    case O_ACTION_TXNQUICK:
        flow = gui_only(txn) ? "o_create_state_machine_txn_gui" : "o_create_state_machine_txn";
        break;
    case O_ACTION_TXNSTART:
        flow = gui_only(txn) ? "o_create_state_machine_txn_gui" : "o_create_state_machine_txn";
        txn->early_answer = O_EARLY_REQUESTED;
        // Dispatched: updates of a start (the pole display) may come while
        // its card is read.
        txn->start_state = 1;
        break;
    case O_ACTION_CARDREQUEST:
        flow = "o_create_state_machine_cardrequest";
        break;
    case O_ACTION_TAB:
        if (txn->tab_action == O_TAB_CLOSE) {
            flow = gui_only(txn) ? "o_create_state_machine_store_tab_close_force"
                                 : "o_create_state_machine_txn_tab_close";
        } else {
            flow = gui_only(txn) ? "o_create_state_machine_txn_gui" : "o_create_state_machine_txn";
        }
        break;
    case O_ACTION_PASSTHROUGH:
        flow = "o_create_state_machine_passthrough";
        break;
    case O_ACTION_PASSTHROUGHMAC:
        flow = "o_create_state_machine_passthroughmac";
        break;
    case O_ACTION_DEVICELOAD:
        flow = "o_create_state_machine_device_load";
        break;
    case O_ACTION_DEVICEINFO:
        flow = "o_create_state_machine_device_info";
        break;
    case O_ACTION_DEVICECONDITION:
        flow = "o_create_state_machine_device_condition";
        break;
    case O_ACTION_DEVICEUPLOAD:
        flow = "o_create_state_machine_device_upload";
        break;
    case O_ACTION_DEVICEPRINT:
        flow = "o_create_state_machine_device_print";
        break;
    case O_ACTION_DEVICEREBOOT:
        flow = "o_create_state_machine_device_reboot";
        break;
    case O_ACTION_REQSIGNATURE:
        flow = "o_create_state_machine_reqsignature";
        break;
    case O_ACTION_REQCONFIRM:
        flow = "o_create_state_machine_reqconfirm";
        break;
    case O_ACTION_REQINPUT:
        flow = "o_create_state_machine_reqinput";
        break;
    case O_ACTION_READBARCODE:
        flow = "o_create_state_machine_barcode_read";
        break;
    case O_ACTION_OPENCASHDRAWER:
        flow = "o_create_state_machine_cashdrawer_open";
        break;
    case O_ACTION_DEVICEUNPERSIST:
        // The none-given value is a marker, not a set of flags, so no bit is cleared from it.
        if (txn->flags != O_FLAG_NONE_GIVEN) {
            txn->flags &= ~O_FLAG_PERSISTDEVICE;
        }
        flow = "o_create_state_machine_device_done";
        // The success answer is set before the closing flow is started; that flow is left to
        // finish with the device.
        o_txn_set_result(txn, O_ERR_SUCCESS, "Unpersisted");
        break;
    case O_ACTION_STANDIN:
        if (txn->stored_action == O_STORED_UPDATE) {
            flow = "o_create_state_machine_store_tran_update";
        } else if (txn->stored_action == O_STORED_VOID) {
            flow = "o_create_state_machine_store_tran_void";
        }
        break;
    default:
        break;
    }
    Q_state_machine_t *next = flow != nullptr ? comm_flow_create(flow) : nullptr;
    // A name that yields no machine is handled like an action without a flow: the request fails
    // and a validation failure is recorded against the peer's address.
    if (next == nullptr) {
        o_txn_set_result(txn, O_ERR_INTERNAL_ERROR, "Cannot process");
        comm_txn_record_event(txn, comm_txn_peer_addr(txn), O_BL_EVENT_VALIDATION_FAILURE);
        return Q_SM_ERROR;
    }
    // The new machine exists before the old one is destroyed, so a failed creation leaves next_sm
    // untouched. From here the transaction holds the new one.
    Q_state_machine_destroy(txn->next_sm);
    txn->next_sm = next;
    // The merchant's setting applies to payments and tabs on a terminal, and the request can
    // overrule it: with skip_card_removal on and o_cardremoval true, the card removal step is
    // kept.
    if (txn->device != nullptr && is(txn, O_ACTION_TXN_ANY | O_ACTION_TAB) &&
        param_bool(txn, "skip_card_removal", false) && !Q_str_istrue(req(txn, "o_cardremoval"))) {
        txn->skip_card_removal = true;
    }
    return Q_SM_NEXT;
}

// The dialog's check follows the terminal's: the terminal's claims the
// dialog too, before it opens the terminal.
bool gui_follows(void *data, int *, uint64_t *) {
    X(data)->gui_with_device = true;
    return true;
}

// add_sub with the sub-flow named by its creator: the verify machine sits
// below the flows, so it reaches them through the action table and never
// by their builders.
void add_sub_by_creator(Q_state_machine_t *sm, uint64_t id, const char *descr, const char *creator,
                        Q_state_machine_pre_cb pre, Q_state_machine_post_cb post) {
    q_sm::add_sub(sm, id, descr, comm_flow_create(creator), pre, post);
}

} // namespace

// Builds a new machine on each call. Plain checks are functions run in place; states needing a
// password check, database or device run a nested flow. The order matters: merchant information
// (6) must come before the states that read parameters and permissions (14 and 18), and the flags
// (18) and device (19) before the flow is chosen (21).
Q_state_machine_t *o_run_complex_action(void) {
    Q_state_machine_t *sm = machine("Verify requested action", VerifyAction::name, Q_SM_FLAG_FLOW);
    add(sm, VerifyAction::Start, "Starting", st_starting);
    add(sm, VerifyAction::CheckAction, "Checking action", st_checking_action);
    add(sm, VerifyAction::CheckMfa, "Checking mfa", st_checking_mfa);
    add_sub_by_creator(sm, VerifyAction::CheckPassword, "Checking password", "o_create_state_machine_chkpwd",
                       merchant_precheck, nullptr);
    add_sub_by_creator(sm, VerifyAction::GetMerchInfo, "Getting merchant information",
                       "o_create_state_machine_merchinfo", merchant_precheck, nullptr);
    add_sub_by_creator(sm, VerifyAction::CheckOfflineKeys, "Checking merchant offline keys information",
                       "o_create_state_machine_stored_keys_pull", merchant_precheck, nullptr);
    add_sub_by_creator(sm, VerifyAction::VerifyBinRanges, "Verifying bin ranges",
                       "o_create_state_machine_binranges", merchant_precheck, nullptr);
    add(sm, VerifyAction::DispatchNonTxn, "Dispatching non-transaction requests", st_dispatching);
    add_sub_by_creator(sm, VerifyAction::CheckOfflineStorage, "Checking offline storage",
                       "o_create_state_machine_db_query", offline_pre, offline_post);
    add_sub_by_creator(sm, VerifyAction::MapTtid, "Requesting TTID information",
                       "o_create_state_machine_map_ttid", nullptr, nullptr);
    add(sm, VerifyAction::CheckPassthrough, "Checking passthrough", st_passthrough);
    add(sm, VerifyAction::VerifyAction, "Verifying action", st_verifying_action);
    add(sm, VerifyAction::VerifyAmount, "Verifying amount", st_verifying_amount);
    add(sm, VerifyAction::VerifyFoodAmount, "Verifying food amount", st_food_amount);
    add(sm, VerifyAction::VerifyTipEligible, "Verifying tip eligible amount", st_tip_eligible);
    add(sm, VerifyAction::VerifyFlags, "Verifying flags", st_verifying_flags);
    add_sub_by_creator(sm, VerifyAction::VerifyDevice, "Verifying device",
                       "o_create_state_machine_verify_device", gui_follows, nullptr);
    add_sub_by_creator(sm, VerifyAction::VerifyGui, "Verifying GUI", "o_create_state_machine_verify_gui",
                       nullptr, nullptr);
    add(sm, VerifyAction::SetNext, "Transitioning to processing request", st_set_next);
    return sm;
}
