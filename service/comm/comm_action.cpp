// What happens to a request once it is a transaction: comm_process_action
// checks it in a fixed order, answers it inline or refuses it (the result
// is set and no machine is returned), or returns the machine that serves
// it.  Refusals of the request itself (missing or unknown action, tab and
// standin rules, raw card data, key validation) count as deny-list event 8;
// signature refusals are counted by the signature check (event 7).
//
// Until comm_dispatch_init has connected intake to the transaction object,
// intake's stand-in transaction is answered ACTION_NOT_SUPPORTED.
#include "comm/ac_validate.h"
#include "comm/comm_dispatch.h"
#include "comm/comm_seam.h"

// The transaction's vocabulary first: the records' report codes repeat
// some of its names as macros.
#include "core/txn.h"

#include "core/denylist.h"
#include "core/denylist_records.h"
#include "core/shared.h"
#include "core/startup.h"

#include <corlane/text.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

struct Joke {
    const char *names[4];
    const char *answer;
};

const Joke jokes[] = {
    {{"fortune"}, "I'm a payment app not a fortune teller"},
    {{"makecoffee", "make_coffee", "make coffee", "coffee"}, "Do I look like a coffee pot?"},
    {{"quote"}, "Sorry I don't know any quotes"},
    {{"hi", "hello"}, "bye"},
    {{"hola"}, "Guten Tag!"},
    {{"hal9000", "hal 9000"}, "I'd like to say something witty but copyright infringement... sorry"},
};

const char *joke_for(const char *action) {
    for (const Joke &j : jokes) {
        for (const char *n : j.names) {
            if (n != nullptr && Q_str_caseeq(n, action)) {
                return j.answer;
            }
        }
    }
    return nullptr;
}

using ordanel::comm::req;

// The code every request but version and shutdown is answered with while
// the settings file is in error; 0 when it loaded.
int ini_errcode() {
    comm_dispatch_env_t &env = comm_dispatch_env();
    int status = env.ini_status();
    // Without a file the service does not start; a message says it was
    // looked for and missed.
    if (status == 1 && env.ini_error().empty()) {
        return 0;
    }
    return o_ini_errcode(status);
}

/* The version answer: the version text, and whether the service takes work
 * ("up"), only finishes what it took ("stopping"), or takes none because its
 * settings file is in error ("settings_error", the reason then follows the
 * version text), since all answer SUCCESS and a script waiting for
 * readiness must tell them apart. */
void set_version_answer(o_txn_t *txn) {
    comm_dispatch_env_t &env = comm_dispatch_env();
    std::unique_ptr<Q_hash_dict_t, void (*)(Q_hash_dict_t *)> d(Q_hash_dict_create(2, 75, Q_DICT_NOCASE),
                                                                Q_hash_dict_destroy);
    const int ini_code = ini_errcode();
    std::string verbiage = env.version();
    if (ini_code != 0) {
        verbiage += std::string("; settings error, every request but version and shutdown is answered ") +
                    o_errcode_from_enum(ini_code) + ": " + env.ini_error();
    }
    Q_hash_dict_insert(d.get(), "verbiage", verbiage.c_str());
    Q_hash_dict_insert(d.get(), "o_state",
                       env.shutting_down() ? "stopping"
                       : ini_code != 0     ? "settings_error"
                                           : "up");
    o_txn_set_result_dict(txn, O_ERR_SUCCESS, d.get());
    o_txn_update_rcpt_data(txn);
}

bool has_value(o_txn_t *txn, const char *key) {
    return !Q_str_isempty(req(txn, key));
}

// A refusal of the request: result set, deny-list event 8.
Q_state_machine_t *refuse(o_txn_t *txn, int code, const std::string &verbiage) {
    o_txn_set_result(txn, code, "%s", verbiage.c_str());
    comm_txn_record_event(txn, comm_txn_peer_addr(txn), O_BL_EVENT_VALIDATION_FAILURE);
    return nullptr;
}

// Step 4: tab and standin rules.  True when the request passes.
bool tab_and_standin_rules(o_txn_t *txn) {
    bool is_tab = txn->action == O_ACTION_TAB;
    bool is_standin = txn->action == O_ACTION_STANDIN;
    if (is_tab) {
        if (!has_value(txn, "o_tab")) {
            refuse(txn, O_ERR_MISSING_PARAM, "Missing parameter: o_tab");
            return false;
        }
        if (txn->tab_action == 0) {
            refuse(txn, O_ERR_INVALID_PARAM, std::string("Unrecognized o_tab: ") + req(txn, "o_tab"));
            return false;
        }
    } else if (Q_hash_dict_has(txn->request, "o_tab")) {
        refuse(txn, O_ERR_INVALID_PARAM, "o_tab can only be specified with o_action=tab");
        return false;
    }
    if (is_standin) {
        if (!has_value(txn, "o_standin")) {
            refuse(txn, O_ERR_MISSING_PARAM, "Missing parameter: o_standin");
            return false;
        }
        if (txn->stored_action == 0) {
            refuse(txn, O_ERR_INVALID_PARAM, std::string("Unrecognized o_standin: ") + req(txn, "o_standin"));
            return false;
        }
        const uint32_t need_ttid = O_STORED_UPDATE | O_STORED_VOID | O_STORED_GETRESP | O_STORED_DELRESP;
        if ((txn->stored_action & need_ttid) != 0 && !has_value(txn, "ttid") && !has_value(txn, "o_ttid")) {
            refuse(txn, O_ERR_INVALID_PARAM, "o_standin request reuqires ttid/o_ttid");
            return false;
        }
    } else if (Q_hash_dict_has(txn->request, "o_standin")) {
        refuse(txn, O_ERR_INVALID_PARAM, "o_standin can only be specified with o_action=standin");
        return false;
    }
    bool tab_open = is_tab && (txn->tab_action & O_TAB_OPEN) != 0;
    if ((txn->action == O_ACTION_TXNSTART || tab_open) && Q_hash_dict_has(txn->request, "amount")) {
        refuse(txn, O_ERR_INVALID_PARAM, "Amount cannot be specified with this action");
        return false;
    }
    if (is_tab || is_standin) {
        const char *ttid = req(txn, "ttid");
        txn->ttid = ttid != nullptr ? ttid : "";
        txn->ttid_from_request = !txn->ttid.empty();
    }
    return true;
}

// Step 5: raw card data.
bool raw_card_rules(o_txn_t *txn) {
    for (const char *key :
         {"icc", "trackdata", "e_trackdata", "e_id", "e_account", "e_datafield", "e_datafieldfmt"}) {
        if (Q_hash_dict_has(txn->request, key)) {
            refuse(txn, O_ERR_INVALID_PARAM, std::string(key) + " cannot be provided");
            return false;
        }
    }
    const char *account = req(txn, "account");
    bool exempt =
        txn->inprocess && (txn->action == O_ACTION_PASSTHROUGH || txn->action == O_ACTION_PASSTHROUGHMAC);
    if (account != nullptr && strlen(account) > 4 && !exempt) {
        refuse(txn, O_ERR_INVALID_PARAM, "account cannot exceed 4 digits");
        return false;
    }
    return true;
}

// Step 8: the settings file failed to load.  True when it did.
bool ini_failed(o_txn_t *txn) {
    const int code = ini_errcode();
    if (code == 0) {
        return false;
    }
    o_txn_set_result(txn, code, "%s", comm_dispatch_env().ini_error().c_str());
    return true;
}

void set_csv(o_txn_t *txn, const std::string &csv) {
    o_txn_set_result(txn, O_ERR_SUCCESS, nullptr);
    o_txn_set_result_cvs(txn, 1, csv.c_str());
}

void set_csv_owned(o_txn_t *txn, char *csv) {
    set_csv(txn, csv != nullptr ? csv : "");
    Q_free(csv);
}

// A list action's answer: the CSV, or the error when the list cannot be
// made (nothing listed must not read as nothing there).
void set_list(o_txn_t *txn, uint64_t list) {
    std::string error;
    std::string csv = comm_dispatch_env().device_list(list, error);
    if (!error.empty()) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "%s", error.c_str());
        return;
    }
    set_csv(txn, csv);
}

// Step 9: inline answers.  True when the action was answered.
bool inline_answer(o_txn_t *txn) {
    uint64_t a = txn->action;
    if (a == O_ACTION_BLELIST) {
        if (Q_str_caseeq(req(txn, "o_blelist"), "scan")) {
            return false;
        }
        set_list(txn, a);
        return true;
    }
    if (a == O_ACTION_DEVICETYPES || a == O_ACTION_MFILIST || a == O_ACTION_SERIALLIST ||
        a == O_ACTION_BLUETOOTHLIST || a == O_ACTION_HIDLIST) {
        set_list(txn, a);
        return true;
    }
    if (a == O_ACTION_USBLIST) {
        set_list(txn, O_ACTION_HIDLIST);
        return true;
    }
    if (a != O_ACTION_SYSINFO) {
        return false;
    }
    switch (txn->sysinfo_action) {
    case O_SYSINFO_VERSION:
        set_version_answer(txn);
        break;
    case O_SYSINFO_STATS: {
        Q_hash_dict_t *d = o_sysinfo_stats();
        o_txn_set_result_dict(txn, O_ERR_SUCCESS, d);
        Q_hash_dict_destroy(d);
        break;
    }
    default:
        // The CSV reports (access, bans, ban history, connection failures,
        // terminal history) come from the records module; anything else is
        // not a report.
        if (char *csv = o_sysinfo_report_csv(static_cast<uint32_t>(txn->sysinfo_action))) {
            set_csv_owned(txn, csv);
        } else {
            o_txn_set_result(txn, O_ERR_INVALID_PARAM, "Unknown sysinfo action");
        }
        break;
    }
    return true;
}

// Step 12: flows chosen directly (NULL name: none).
const char *direct_flow(o_txn_t *txn) {
    switch (txn->action) {
    case O_ACTION_EXTERNALSELECT:
        return "o_create_state_machine_update_txn_external_select";
    case O_ACTION_EXPIRECACHED:
        return "o_create_state_machine_expire_merch_info";
    case O_ACTION_IPCLIENTLIST:
        return "o_create_state_machine_ipclientlist";
    case O_ACTION_MODIFYCONFIG:
        return "o_create_state_machine_modify_config";
    case O_ACTION_DEVICEPOLEMSG:
        return "o_create_state_machine_update_txn_pole";
    case O_ACTION_STATUS:
        return "o_create_state_machine_update_txn_status";
    case O_ACTION_CANCEL:
        return "o_create_state_machine_update_txn_cancel";
    case O_ACTION_TXNFINISH:
        return "o_create_state_machine_update_txn_transfer_state";
    default:
        break;
    }
    uint32_t sub = 0;
    if (txn->action == O_ACTION_STANDIN) {
        sub = txn->stored_action;
        switch (sub) {
        case O_STORED_SEND:
            return "o_create_state_machine_store_tran_send_maybe";
        case O_STORED_GETRESP:
            return "o_create_state_machine_store_tran_response_get";
        case O_STORED_LISTRESP:
            return "o_create_state_machine_store_tran_response_list";
        case O_STORED_DELRESP:
            return "o_create_state_machine_store_tran_response_del";
        case O_STORED_ACTIVITY:
            return "o_create_state_machine_store_tran_activity";
        default:
            break;
        }
    } else if (txn->action == O_ACTION_TAB) {
        // The tab codes share the stored ones' rows.
        switch (txn->tab_action) {
        case O_TAB_UPDATE:
            sub = O_STORED_UPDATE;
            break;
        case O_TAB_VOID:
            sub = O_STORED_VOID;
            break;
        case O_TAB_LIST:
            sub = O_STORED_LIST;
            break;
        case O_TAB_TOTALS:
            sub = O_STORED_TOTALS;
            break;
        default:
            return nullptr;
        }
    } else {
        return nullptr;
    }
    switch (sub) {
    case O_STORED_UPDATE:
        return "o_create_state_machine_store_tran_update";
    case O_STORED_VOID:
        return "o_create_state_machine_store_tran_void";
    case O_STORED_LIST:
        return "o_create_state_machine_store_tran_list";
    case O_STORED_TOTALS:
        return "o_create_state_machine_store_tran_totals";
    default:
        return nullptr;
    }
}

Q_state_machine_t *shutting_down(o_txn_t *txn) {
    o_txn_set_result(txn, O_ERR_INVALID_USE, "%s is shutting down", O_APP_NAME);
    return nullptr;
}

Q_state_machine_t *process(o_txn_t *txn) {
    comm_dispatch_env_t &env = comm_dispatch_env();
    // o_sysinfo may name several reports ("version|access"): the set decides
    // whether a signature is needed, and a set of several is refused below.
    const char *reports = req(txn, "o_sysinfo");
    if (txn->action == O_ACTION_SYSINFO && reports != nullptr && strchr(reports, '|') != nullptr) {
        txn->sysinfo_action = static_cast<uint32_t>(o_parse_generic_flags(reports, o_txn_sysinfo_action_map));
    }
    // Whose files may be opened for it, before a signature may widen that.
    comm_note_opener(txn);
    // Whom its credentials checks count for, while its connection is here.
    txn->auth_source = comm_txn_source(txn, &txn->auth_host);
    // 1. signature of administrative actions
    if (!comm_check_signature(txn)) {
        return nullptr;
    }
    // 2. action given
    const char *action = req(txn, "o_action");
    if (Q_str_isempty(action)) {
        return refuse(txn, O_ERR_MISSING_PARAM, "Missing parameter: o_action");
    }
    // 3. action known
    if (txn->action == 0) {
        const char *joke = joke_for(action);
        return refuse(txn, O_ERR_INVALID_PARAM,
                      joke != nullptr ? std::string(joke) : std::string("Unrecognized o_action: ") + action);
    }
    // 4, 5: tab, standin and raw card data
    if (!tab_and_standin_rules(txn) || !raw_card_rules(txn)) {
        return nullptr;
    }
    // 6. request keys
    char err[AC_VALIDATE_MSG_SIZE] = {0}; // holds every validation message whole
    if (!env.validate(txn, err, sizeof err)) {
        return refuse(txn, O_ERR_INVALID_USE, err);
    }
    // 7. version and docs
    if (txn->action == O_ACTION_VERSION) {
        set_version_answer(txn);
        return nullptr;
    }
    if (txn->action == O_ACTION_DOCS) {
        o_txn_set_result(txn, O_ERR_ACTION_NOT_SUPPORTED, "%s", O_DOCS_NOT_SUPPORTED);
        return nullptr;
    }
    // 8. settings file failed to load: only shutdown still runs
    if (txn->action != O_ACTION_SHUTDOWN && ini_failed(txn)) {
        return nullptr;
    }
    // 9. inline answers
    if (inline_answer(txn)) {
        return nullptr;
    }
    // 10. flows without credentials
    const char *flow = nullptr;
    if (txn->action == O_ACTION_PING) {
        flow = "o_create_state_machine_ping";
    } else if (txn->action == O_ACTION_BLELIST) {
        flow = "o_create_state_machine_ble_scan";
    } else if (txn->action == O_ACTION_STANDALONE) {
        flow = "o_create_state_machine_txn_standalone";
    }
    if (flow != nullptr) {
        Q_state_machine_t *sm = comm_flow_create(flow);
        if (sm != nullptr) {
            return sm;
        }
    } else {
        // 11. credentials
        if (txn->action != O_ACTION_IPCLIENTLIST && txn->action != O_ACTION_MODIFYCONFIG &&
            !comm_credentials_given(txn)) {
            return nullptr;
        }
        // 12. flows chosen directly
        flow = direct_flow(txn);
        if (flow != nullptr) {
            Q_state_machine_t *sm = comm_flow_create(flow);
            if (sm != nullptr) {
                return sm;
            }
        }
    }
    // 13. everything else.  A shutdown reaches its flow even while the
    // service stops, so that a second one is told a shutdown is under way.
    if (txn->action == O_ACTION_SHUTDOWN) {
        return comm_flow_create("o_create_state_machine_shutdown");
    }
    if (env.shutting_down()) {
        return shutting_down(txn);
    }
    if (txn->action == O_ACTION_TAB && txn->tab_action == O_TAB_FORCE_CLOSE) {
        return comm_flow_create("o_create_state_machine_store_tab_close_force");
    }
    return o_run_complex_action();
}

// Intake's stand-in transaction, before dispatch is connected.
Q_state_machine_t *not_connected(o_txn_t *txn) {
    comm_env().txn.set_result(txn, O_ERR_ACTION_NOT_SUPPORTED, "Action not supported");
    return nullptr;
}

} // namespace

Q_state_machine_t *comm_process_action(o_txn_t *txn) {
    if (txn == nullptr) {
        return nullptr;
    }
    if (!comm_dispatch_connected()) {
        return not_connected(txn);
    }
    try {
        return process(txn);
    } catch (const std::exception &e) {
        o_txn_set_result(txn, O_ERR_INTERNAL_ERROR, "Cannot process: %s", e.what());
        return nullptr;
    }
}

void comm_txn_runner(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg) {
    if (comm_dispatch_connected()) {
        sm_trans_runner(el, type, io, arg);
        return;
    }
    if (type != Q_EVENT_TIMER) {
        return;
    }
    auto *txn = static_cast<o_txn_t *>(arg);
    const comm_txn_ops_t &o = comm_env().txn;
    o.lock(txn);
    o_txn_uid_retire(txn);
    comm_write_io_result(txn);
    comm_disassociate_io_tran(txn);
    o.unlock(txn);
    comm_txn_destroy(txn);
}

// Step 11 of the dispatch: credentials.
bool comm_credentials_given(o_txn_t *txn) {
    auto has = [txn](const char *k) { return o_enc_dict_get(txn->credentials, k, nullptr); };
    bool user = has("username"), pass = has("password");
    bool key_id = has("auth_apikey_id"), key_secret = has("auth_apikey_secret");
    const char *msg = nullptr;
    if (user && !pass) {
        msg = "Missing parameter: password, required with username";
    } else if (pass && !user) {
        msg = "Missing parameter: username, required with password";
    } else if (key_id && !key_secret) {
        msg = "Missing parameter: auth_apikey_secret, required with auth_apikey_id";
    } else if (key_secret && !key_id) {
        msg = "Missing parameter: auth_apikey_id, required with auth_apikey_secret";
    } else if (!user && !pass && !key_id && !key_secret) {
        msg = "Missing parameter: authenication data missing";
    }
    if (msg != nullptr) {
        o_txn_set_result(txn, O_ERR_MISSING_PARAM, "%s", msg);
        return false;
    }
    return true;
}
