// "Payment Server": sends the transaction's payment-server request over the
// service's one shared connection and parks the transaction until the answer,
// an error or a time-out comes back through trans_callback.
//
// The request carries the caller's credentials first (always, even empty),
// then "mfa_code" and "profile_id" when set, then the including flow's keys,
// the terminal information and the common keys; a later key replaces an
// earlier one in its place.  Secrets are copied into the library's
// transaction and wiped here; the request line in the log shows only their
// lengths.
//
// Lifetime: the library transaction belongs to the flow from a good send
// until trans_callback has handled its one event and deleted it.  The
// clean-up machine, armed by the send state, waits for that event, so a
// cancel or a disconnect never releases a transaction the library still
// points at.
#include "flows/flow_util.h"
#include "flows/flows.h"

#include "comm/comm_quorvan.h"
#include "core/auth_brake.h"
#include "core/logging.h"
#include "core/settings.h"
#include "flows/admin/auth_gate.h"

#include <corlane/clock.h>
#include <corlane/text.h>
#include <openssl/crypto.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using ordanel::flow::add;
using ordanel::flow::add_cleanup;
using ordanel::flow::machine;
using ordanel::flow::tlog;
using ordanel::flow::X;

// The states of "Payment Server".  Two states share id 3: the wait for the
// answer (AwaitResponse) and, inserted right after it, the read of the
// answer, which the wait reaches as the next inserted state (the engine
// keeps both, in insertion order).  The engine names a state by its id
// alone, so the read can have no name of its own without an id of its own,
// and the ids stay what the log has always shown.  The machine's namer
// (quorvan_state_name) leaves id 3 unnamed instead: the trace then shows
// both by their descriptions ("Waiting for response ..." => "Reading for
// response ..."), which tell them apart.
#define QUORVAN_STATES(S)                                                                                    \
    S(Start, 1)                                                                                              \
    S(Send, 2)                                                                                               \
    S(AwaitResponse, 3)
Q_SM_STATES(Quorvan, QUORVAN_STATES)
#undef QUORVAN_STATES

// "Clean up Payment Server request": one state.
#define QUORVAN_CLEANUP_STATES(S) S(AwaitAnswer, 1)
Q_SM_STATES(QuorvanCleanup, QUORVAN_CLEANUP_STATES)
#undef QUORVAN_CLEANUP_STATES

const char *quorvan_state_name(uint64_t id) {
    return id == Quorvan::AwaitResponse ? nullptr : Quorvan::name(id);
}

std::string setting(const char *name) {
    std::string v;
    txn_setting_str(name, &v);
    return v;
}

// The parameters of one request, in the order they are sent.  Values are
// wiped when it goes: it holds the caller's password.
class Params {
  public:
    ~Params() {
        for (auto &kv : v_) {
            if (!kv.second.empty()) {
                OPENSSL_cleanse(kv.second.data(), kv.second.size());
            }
        }
    }
    void set(const char *key, const char *value) {
        if (key == nullptr || *key == '\0') {
            return;
        }
        for (auto &kv : v_) {
            if (Q_str_caseeq(kv.first.c_str(), key)) {
                if (!kv.second.empty()) {
                    OPENSSL_cleanse(kv.second.data(), kv.second.size());
                }
                kv.second = value != nullptr ? value : "";
                return;
            }
        }
        v_.emplace_back(key, value != nullptr ? value : "");
    }
    void set_all(const Q_hash_dict_t *d) {
        size_t n = Q_hash_dict_count(d);
        for (size_t i = 0; i < n; i++) {
            set(Q_hash_dict_key_at(d, i), Q_hash_dict_value_at(d, i));
        }
    }
    const std::string *get(const char *key) const {
        for (const auto &kv : v_) {
            if (Q_str_caseeq(kv.first.c_str(), key)) {
                return &kv.second;
            }
        }
        return nullptr;
    }
    const std::vector<std::pair<std::string, std::string>> &all() const { return v_; }

  private:
    std::vector<std::pair<std::string, std::string>> v_;
};

// A credential into the parameters; inserted even when empty.
void set_credential(Params &p, o_txn_t *txn, const char *name, bool always) {
    char *value = o_enc_dict_get_direct(txn->credentials, name);
    if (always || !Q_str_isempty(value)) {
        p.set(name, value != nullptr ? value : "");
    }
    if (value != nullptr) {
        txn_secret_free(value);
    }
}

// The request as the log shows it: keys the logger does not show in clear
// carry a filler of the value's length, so no secret reaches the line.
void log_request(o_txn_t *txn, const Params &p) {
    if ((o_logging_level() & O_LOG_QRV_IO) == 0) {
        return;
    }
    Q_hash_dict_t *d = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    for (const auto &kv : p.all()) {
        if (o_logging_key_is_clear(kv.first.c_str())) {
            Q_hash_dict_insert(d, kv.first.c_str(), kv.second.c_str());
        } else {
            Q_hash_dict_insert(d, kv.first.c_str(), std::string(kv.second.size(), '*').c_str());
        }
    }
    o_logging_log_kvs(O_LOG_QRV_IO, txn->tranid, O_LOGID_TRAN, d, O_LOG_KVS_REQ);
    Q_hash_dict_destroy(d);
}

bool short_answer_action(const char *action) {
    for (const char *a : {"chkpwd", "cardtype", "admin", "emvcomplete"}) {
        if (action != nullptr && Q_str_caseeq(action, a)) {
            return true;
        }
    }
    return false;
}

// Seconds of the "timeout" parameter; 30 (and the parameter) when absent.
uint64_t request_timeout(Params &p) {
    const std::string *t = p.get("timeout");
    if (t == nullptr) {
        p.set("timeout", "30");
        return 30;
    }
    return std::strtoull(t->c_str(), nullptr, 10);
}

// The payment's own request: not one of the service's own steps, nor the
// reversal or void of an approval (the undo, which the record notes as
// such), nor an administrative request such as the card deny-list check,
// which charges nothing.  The request's keys are still there: the wait
// state drops them after this.
bool payment_request(const o_txn_t *txn) {
    const char *action =
        txn->quorvan_request != nullptr ? Q_hash_dict_get(txn->quorvan_request, "action") : nullptr;
    return !txn->quorvan_aside && txn->reversing_ttid.empty() &&
           (action == nullptr || !Q_str_caseeq(action, "admin"));
}

// The undo of an approval: the reversal's "reversal" or "void".
bool undo_request(const o_txn_t *txn) {
    return !txn->quorvan_aside && !txn->reversing_ttid.empty();
}

// The field edit of a transaction the server holds (the update of an
// uploaded standin): what it changed is unknown when no answer comes.
bool update_request(const o_txn_t *txn) {
    const Q_hash_dict_t *q = txn->quorvan_request;
    return !txn->quorvan_aside && q != nullptr && Q_str_caseeq(Q_hash_dict_get(q, "action"), "admin") &&
           Q_str_caseeq(Q_hash_dict_get(q, "admin"), "fieldedit");
}

// A card transaction (or a tab): one with the canceled-transaction flow,
// whose answer must be key/value pairs.  A passthrough hands back what the
// server answered.
bool card_transaction(const o_txn_t *txn) {
    return txn->action == O_ACTION_NONE || (txn->action & (O_ACTION_TXN_ANY | O_ACTION_TAB)) != 0;
}

// What the record counts went out.
void note_send(o_txn_t *txn) {
    if (payment_request(txn)) {
        // A cancel does not take back a void the server may take, nor a
        // request without a canceled-transaction flow (a passthrough).
        const char *action = Q_hash_dict_get(txn->quorvan_request, "action");
        if (!card_transaction(txn) || Q_str_caseeq(action, "void")) {
            o_money_no_undo(txn);
        }
        o_money_note(txn, O_MONEY_EV_SENT);
    } else if (undo_request(txn)) {
        o_money_note(txn, O_MONEY_EV_UNDO_SENT);
    }
}

// The request carries the caller's credentials: it waits for the brake on
// password guessing first.
int st_start(void *data, uint64_t *) {
    X(data)->quorvan_aside = false;
    return o_auth_gate(X(data));
}

int st_start_aside(void *data, uint64_t *) {
    X(data)->quorvan_aside = true;
    return o_auth_gate(X(data));
}

int st_send(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // A passthrough's own request is sent with the library's time-out; the
    // requests of the steps before it (the password check among them) get
    // theirs.  The mark serves one send whatever becomes of it.
    bool default_timeout = txn->quorvan_default_timeout;
    txn->quorvan_default_timeout = false;
    if (txn->quorvan_connfail) {
        txn->quorvan_status = O_QUORVAN_STATUS_CONNFAIL;
        o_auth_gate_done(txn, O_AUTH_NOT_MADE);
        return Q_SM_DONE;
    }
    std::lock_guard<std::mutex> lk(quorvan_conn_mutex);
    if (quorvan_conn == nullptr) {
        // The whole set-up message is kept: a cut one hides the cause.
        char err[512] = "";
        quorvan_conn = comm_quorvan_setup_conn(trans_callback, false, err, sizeof err);
        if (quorvan_conn == nullptr) {
            std::string host = setting("payment_server/host");
            std::string port = setting("payment_server/port");
            tlog(O_LOG_ERROR, txn, "Failed to create Payment Server connection (%s:%s): %s", host.c_str(),
                 port.c_str(), err);
            txn->quorvan_status = O_QUORVAN_STATUS_CONNFAIL;
            o_auth_gate_done(txn, O_AUTH_NOT_MADE);
            o_money_not_sent_answer(
                txn, "Failed to create Payment Server connection to (%s:%s): Possible misconfiguration",
                host.c_str(), port.c_str());
            return Q_SM_ERROR;
        }
    }
    Q_hash_dict_destroy(txn->quorvan_response);
    txn->quorvan_response = nullptr;
    txn->quorvan_raw.clear();
    txn->quorvan_trans = nullptr;
    txn->quorvan_status = O_QUORVAN_STATUS_NONE;

    Params p;
    if (txn->apikey_auth) {
        set_credential(p, txn, "auth_apikey_id", true);
        set_credential(p, txn, "auth_apikey_secret", true);
    } else {
        set_credential(p, txn, "username", true);
        set_credential(p, txn, "password", true);
    }
    set_credential(p, txn, "mfa_code", false);
    set_credential(p, txn, "profile_id", false);
    p.set_all(txn->quorvan_request);
    p.set_all(txn->terminfo);
    p.set_all(txn->common_keys);
    uint64_t timeout = request_timeout(p);

    LQ_trans_t *lq = LQ_trans_new(quorvan_conn);
    if (lq == nullptr) {
        tlog(O_LOG_ERROR, txn, "Payment Server trans error: %s",
             "Failed to create the Payment Server transaction");
        txn->quorvan_status = O_QUORVAN_STATUS_FAILURE;
        o_auth_gate_done(txn, O_AUTH_NOT_MADE);
        o_money_not_sent_answer(txn, "Failed to create the Payment Server transaction");
        return Q_SM_ERROR;
    }
    LQ_trans_set_userdata(lq, txn);
    for (const auto &kv : p.all()) {
        if (!LQ_trans_set_param(lq, kv.first.c_str(), kv.second.c_str())) {
            tlog(O_LOG_WARN, txn, "Payment Server request key '%s' cannot be sent; left out",
                 kv.first.c_str());
        }
    }
    log_request(txn, p);

    uint64_t answer_s = LQ_DEFAULT_TRANS_TIMEOUT;
    if (!default_timeout) {
        const std::string *action = p.get("action");
        bool connected = LQ_conn_status(quorvan_conn) == LQ_CONN_UP;
        if (short_answer_action(action != nullptr ? action->c_str() : nullptr)) {
            // The password check, the card type and the EMV completion are
            // waited for briefly: with standin on the flow falls back to
            // local work rather than keep the customer waiting.
            bool standin = txn_setting_bool("standin/enabled", false);
            answer_s = standin ? (connected ? 2 : 5) : (connected ? 5 : 10);
            LQ_trans_set_timeout(lq, answer_s);
        } else if (timeout != 0) {
            answer_s = timeout + (connected ? 45 : 65);
            LQ_trans_set_timeout(lq, answer_s);
        }
    }

    txn->quorvan_trans = lq;
    tlog(O_LOG_QRV_DETAIL, txn, "Sending lqtrans 0x%llX for tran: 0x%llX",
         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(lq)),
         static_cast<unsigned long long>(txn->tranid));
    if (LQ_trans_send(lq)) {
        if (!txn->quorvan_aside) {
            txn->payment_answer_due_ms = Q_time_mono_ms() + static_cast<int64_t>(answer_s * 1000);
        }
        note_send(txn);
        return Q_SM_NEXT;
    }
    tlog(O_LOG_ERROR, txn, "Payment Server trans error: %s",
         "Failed to send transaction to the Payment Server");
    txn->quorvan_trans = nullptr;
    txn->quorvan_status = O_QUORVAN_STATUS_FAILURE;
    o_auth_gate_done(txn, O_AUTH_NOT_MADE);
    o_money_not_sent_answer(txn, "Failed to send transaction to the Payment Server");
    LQ_trans_delete(lq);
    return Q_SM_ERROR;
}

int st_wait(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->quorvan_status == O_QUORVAN_STATUS_NONE) {
        return Q_SM_WAIT;
    }
    Q_hash_dict_destroy(txn->quorvan_request);
    txn->quorvan_request = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    return Q_SM_NEXT;
}

int st_read(void *data, uint64_t *) {
    X(data)->quorvan_keep_result = false;
    return Q_SM_NEXT;
}

int cleanup_wait(void *data, int, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->quorvan_status == O_QUORVAN_STATUS_NONE && txn->quorvan_trans != nullptr) {
        return Q_SM_WAIT;
    }
    // No answer came (one that came told the brake already): the check
    // stays charged until another check of the transaction settles it.
    o_auth_gate_done(txn, O_AUTH_UNDECIDED);
    const char *ttid =
        txn->quorvan_response != nullptr ? Q_hash_dict_get(txn->quorvan_response, "ttid") : nullptr;
    if (!Q_str_isempty(ttid)) {
        txn->ttid = ttid;
        txn->ttid_from_request = false;
    }
    if (!txn->quorvan_aside) {
        txn->outcome = o_quorvan_get_o_code(txn);
    }
    if (Q_hash_dict_count(txn->quorvan_request) != 0) {
        Q_hash_dict_destroy(txn->quorvan_request);
        txn->quorvan_request = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    }
    txn->quorvan_keep_result = false;
    return Q_SM_NEXT;
}

const char *str_or_empty(const char *s) {
    return s != nullptr ? s : "";
}

} // namespace

std::string quorvan_connected_line(Q_io_t *io, const char *which) {
    const char *addr = io != nullptr ? str_or_empty(Q_io_peer_addr(io)) : "";
    bool v6 = io != nullptr && Q_io_peer_family(io) == 6;
    unsigned port = io != nullptr ? Q_io_peer_port(io) : 0;
    int64_t ms = 0;
    char proto[64] = "";
    char cipher[128] = "";
    bool reused = false;
    if (io != nullptr) {
        Q_io_tls_info(io, &ms, proto, sizeof proto, cipher, sizeof cipher, &reused);
    }
    std::string host = setting("payment_server/host");
    char line[512];
    snprintf(line, sizeof line,
             "Payment Server%s connected %s%s%s:%u (%s) (%llums) - (%s: %s - session%sreused)", which,
             v6 ? "[" : "", addr, v6 ? "]" : "", port, host.c_str(), static_cast<unsigned long long>(ms),
             proto, cipher, reused ? " " : " not ");
    return line;
}

namespace {

// Connection events (also events 17 and 18 without a transaction object).
void conn_event(LQ_conn_t *conn, int event) {
    const char *err = str_or_empty(LQ_conn_error(conn));
    switch (event) {
    case LQ_EVENT_CONNECTED:
        tlog(O_LOG_CONN, nullptr, "%s", quorvan_connected_line(quorvan_conn_io.load(), "").c_str());
        break;
    case LQ_EVENT_DISCONNECTED:
        tlog(O_LOG_CONN, nullptr, "Payment Server disconnect: %s", err);
        break;
    case LQ_EVENT_CONN_ERROR:
        tlog(O_LOG_CONN, nullptr, "Payment Server error: %s", err);
        break;
    case LQ_EVENT_TRANS_ERROR:
    case LQ_EVENT_CONNECT_FAILED:
        tlog(O_LOG_CONN, nullptr, "Payment Server CONN %s error: %s",
             event == LQ_EVENT_CONNECT_FAILED ? "(connect)" : "", err);
        break;
    default:
        break;
    }
}

// The card's processor, for the reading of a not-taken answer.
const char *processor(o_txn_t *txn) {
    return o_txn_get_merch_proc(txn, QC_cardtype_to_str(txn->card_type));
}

// The one reading of the answer to a request that moves money (a card
// transaction's payment or its undo); other requests (a load's table, a
// passthrough's report) are read by their flows.
bool money_request(const o_txn_t *txn) {
    return card_transaction(txn) && (payment_request(txn) || undo_request(txn));
}

void handle_answer(o_txn_t *txn, LQ_trans_t *lq) {
    int type = LQ_trans_response_type(lq);
    bool table = type == LQ_RESP_RAW || type == LQ_RESP_CSV;
    const char *code = LQ_trans_response_param(lq, "code");
    const char *phard = LQ_trans_response_param(lq, "phard_code");
    // A table or a code-less answer to a payment or its undo is no approval
    // of it, whatever it holds.
    bool approved =
        money_request(txn)
            ? o_money_read_answer(table ? nullptr : LQ_trans_response_dict(lq), table, processor(txn)) ==
                  O_MONEY_EV_APPROVED
            : table || (code != nullptr && (Q_str_caseeq(code, "success") || Q_str_caseeq(code, "auth")));
    if (approved) {
        txn->quorvan_status = O_QUORVAN_STATUS_SUCCESS;
    } else if (quorvan_is_auth_error(lq)) {
        txn->quorvan_status = O_QUORVAN_STATUS_AUTH;
        tlog(O_LOG_WARN, txn, "AUTHENTICATION FAILURE");
    } else if (!Q_str_isempty(phard) && !Q_str_caseeq(phard, "UNKNOWN") && !Q_str_caseeq(phard, "SUCCESS")) {
        txn->quorvan_status = O_QUORVAN_STATUS_PROC;
    } else {
        txn->quorvan_status = O_QUORVAN_STATUS_FAILURE;
    }
    // The server looked at the credentials: refused, or taken whatever it
    // said of the request.
    o_auth_gate_done(txn, txn->quorvan_status == O_QUORVAN_STATUS_AUTH ? O_AUTH_FAILED : O_AUTH_PASSED);
    if (table) {
        txn->quorvan_raw = str_or_empty(LQ_trans_response_raw(lq));
    } else {
        const Q_hash_dict_t *d = LQ_trans_response_dict(lq);
        if (Q_hash_dict_count(d) != 0) {
            // Only what a server sends is read from it: the service's own
            // keys (o_standin, o_flowflags, ...) in an answer are dropped
            // here, once, for every reader of it.
            Q_hash_dict_destroy(txn->quorvan_response);
            txn->quorvan_response = o_money_server_answer(d);
        }
    }
}

void set_verbiage_response(o_txn_t *txn, const char *verbiage) {
    Q_hash_dict_destroy(txn->quorvan_response);
    txn->quorvan_response = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    if (verbiage != nullptr) {
        Q_hash_dict_insert(txn->quorvan_response, "verbiage", verbiage);
    }
}

// What the server said of a payment's request or of its undo, read once
// (o_money_read_answer) and told to the record.  A passthrough's table is
// its answer, handed back as it is; a table answering a report or a load
// says nothing of money, and the record is not told of it, but one
// answering a passthrough that moves money (a sale, a void, ...) leaves
// the card unknown, as it does a sale's on the terminal.
void note_answer(o_txn_t *txn) {
    if (!payment_request(txn) && !undo_request(txn)) {
        return;
    }
    bool table = !txn->quorvan_raw.empty();
    if (table && !card_transaction(txn) &&
        !o_money_action_moves_money(Q_hash_dict_get(txn->quorvan_request, "action"))) {
        return;
    }
    o_money_event_t ev = o_money_read_answer(table ? nullptr : txn->quorvan_response, table, processor(txn));
    if (ev == O_MONEY_EV_UNREADABLE) {
        o_money_note(txn, ev, table ? "a table, not key/value pairs" : "no key/value pairs with a code");
        return;
    }
    if (payment_request(txn)) {
        o_money_keep_answer(txn, o_quorvan_get_quorvan_error_type(txn));
    }
    o_money_note(txn, ev, Q_hash_dict_get(txn->quorvan_response, "verbiage"));
}

// A payment or undo that went out and got no answer: the record answers it
// (the unknown word).  One the record could not count as such (a send it
// did not see go out) is answered by the exchange's failure.
void answer_unknown(o_txn_t *txn, int code, const char *text) {
    if (o_money_unknown(txn)) {
        o_money_answer(txn);
    } else {
        o_txn_set_result(txn, code, "%s", text);
    }
}

void handle_txn_event(LQ_conn_t *conn, o_txn_t *txn, int event, LQ_trans_t *lq) {
    std::lock_guard<std::mutex> lk(txn->runner_mutex);
    tlog(O_LOG_QRV_DETAIL, txn, "lqtrans 0x%llX is for tran 0x%llX",
         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(lq)),
         static_cast<unsigned long long>(txn->tranid));
    const char *err = str_or_empty(LQ_conn_error(conn));
    switch (event) {
    case LQ_EVENT_ANSWER:
        handle_answer(txn, lq);
        note_answer(txn);
        break;
    case LQ_EVENT_TRANS_ERROR:
    case LQ_EVENT_CONNECT_FAILED: {
        tlog(O_LOG_ERROR, txn, "Payment Server trans %s error: %s",
             event == LQ_EVENT_CONNECT_FAILED ? "(connect)" : "", err);
        txn->quorvan_status = O_QUORVAN_STATUS_CONNFAIL;
        // A failed connect means the request was never written: its text
        // begins "Failed to", as every failure before the send does, so a
        // point of sale can tell it from a link lost after the send (the
        // connection's text alone), which may have been charged.
        std::string text = event == LQ_EVENT_CONNECT_FAILED
                               ? std::string("Failed to connect to the Payment Server: ") + err
                               : std::string(err);
        set_verbiage_response(txn, text.c_str());
        // The clerk sees why the server was not reached, as with the other
        // failures of the exchange.  A payment or an undo lost after its
        // send is the money record's to answer.
        bool sent = event != LQ_EVENT_CONNECT_FAILED;
        if (!sent || !(payment_request(txn) || undo_request(txn))) {
            o_txn_set_result(txn, O_ERR_QUORVAN_CONNFAIL, "%s", text.c_str());
        }
        if (event == LQ_EVENT_CONNECT_FAILED) {
            txn->quorvan_connfail = true;
            if (payment_request(txn)) {
                o_money_note(txn, O_MONEY_EV_CONNECT_FAILED, err);
            }
        } else if (payment_request(txn)) {
            // The link broke with the request sent: the server may have
            // taken it.  A failed connect never sent it.
            o_money_note(txn, O_MONEY_EV_LINK_LOST, err);
            answer_unknown(txn, O_ERR_QUORVAN_CONNFAIL, text.c_str());
        } else if (undo_request(txn)) {
            o_money_note(txn, O_MONEY_EV_UNDO_UNANSWERED, err);
            answer_unknown(txn, O_ERR_QUORVAN_CONNFAIL, text.c_str());
        } else if (update_request(txn)) {
            o_money_note(txn, O_MONEY_EV_UPDATE_UNANSWERED, err);
        }
        break;
    }
    case LQ_EVENT_TIMEOUT:
        tlog(O_LOG_ERROR, txn, "Payment Server transaction timeout");
        txn->quorvan_status = O_QUORVAN_STATUS_CONNFAIL;
        set_verbiage_response(txn, nullptr);
        if (!txn->quorvan_keep_result) {
            Q_hash_dict_insert(txn->quorvan_response, "verbiage", "Transaction timeout");
            Q_hash_dict_insert(txn->quorvan_response, "code", "timeout");
            if (!txn->quorvan_aside) {
                txn->outcome = O_OUTCOME_TIMEOUT;
            }
            if (payment_request(txn)) {
                o_money_note(txn, O_MONEY_EV_TIMED_OUT, "Transaction timeout");
                answer_unknown(txn, O_ERR_QUORVAN_TIMEOUT, "Transaction timeout");
            } else if (undo_request(txn)) {
                o_money_note(txn, O_MONEY_EV_UNDO_UNANSWERED, "Transaction timeout");
                answer_unknown(txn, O_ERR_QUORVAN_TIMEOUT, "Transaction timeout");
            } else {
                // Not a payment: the time-out is its answer.
                // money-word: not a payment
                o_txn_set_result(txn, O_ERR_QUORVAN_TIMEOUT, "Transaction timeout");
                if (update_request(txn)) {
                    o_money_note(txn, O_MONEY_EV_UPDATE_UNANSWERED, "Transaction timeout");
                }
            }
        }
        txn->quorvan_connfail = true;
        txn->quorvan_keep_result = false;
        break;
    default:
        break;
    }
    if (!txn->quorvan_raw.empty()) {
        tlog(O_LOG_QRV_IO, txn, "RESP: <%zu bytes>", txn->quorvan_raw.size());
    } else if (txn->quorvan_response != nullptr) {
        o_logging_log_kvs(O_LOG_QRV_IO, txn->tranid, O_LOGID_TRAN, txn->quorvan_response, O_LOG_KVS_RESP);
    }
    LQ_trans_delete(lq);
    txn->quorvan_trans = nullptr;
    tlog(O_LOG_SM_RUNNER, txn, "%s enque sm", "trans_callback");
    o_txn_queue_sm_runner(txn);
}

} // namespace

bool quorvan_is_auth_error(LQ_trans_t *trans) {
    int type = LQ_trans_response_type(trans);
    if (type == LQ_RESP_RAW || type == LQ_RESP_CSV) {
        return false;
    }
    const char *msoft = LQ_trans_response_param(trans, "msoft_code");
    return msoft != nullptr &&
           (Q_str_caseeq(msoft, "acct_authfailed") || Q_str_caseeq(msoft, "acct_passexpired"));
}

void trans_callback(LQ_conn_t *conn, void *, int event, LQ_trans_t *trans) {
    if (trans != nullptr) {
        tlog(O_LOG_QRV_DETAIL, nullptr, "Received lqtrans 0x%llX",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(trans)));
        auto *txn = static_cast<o_txn_t *>(LQ_trans_get_userdata(trans));
        if (txn != nullptr) {
            handle_txn_event(conn, txn, event, trans);
            return;
        }
        tlog(O_LOG_QRV_DETAIL, nullptr, "lqtrans 0x%llX has no tran object",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(trans)));
        LQ_trans_delete(trans);
    }
    conn_event(conn, event);
}

Q_state_machine_t *o_create_state_machine_cleanup_quorvan(void) {
    Q_state_machine_t *cm =
        machine("Clean up Payment Server request", QuorvanCleanup::name, O_SM_NO_FLAGS, O_STAGE_QUORVAN);
    add_cleanup(cm, QuorvanCleanup::AwaitAnswer, O_STAGE_QUORVAN,
                "Waiting for response from the Payment Server", cleanup_wait);
    return cm;
}

namespace {

Q_state_machine_t *quorvan_machine(Q_state_machine_cb start) {
    // The clean-up also runs after a normal end: it is where the answer's
    // ttid and result status are taken over.
    Q_state_machine_t *sm = machine("Payment Server", quorvan_state_name,
                                    Q_SM_FLAG_FLOW | Q_SM_FLAG_CLEANUP_ON_DONE, O_STAGE_QUORVAN);
    Q_state_machine_t *cm = o_create_state_machine_cleanup_quorvan();
    add(sm, Quorvan::Start, O_STAGE_QUORVAN, "Sending data to the Payment Server", start);
    add(sm, Quorvan::Send, O_STAGE_QUORVAN, "Sending data to the Payment Server", st_send, cm);
    add(sm, Quorvan::AwaitResponse, O_STAGE_QUORVAN, "Waiting for response from the Payment Server", st_wait);
    // The read shares the wait's id (see QUORVAN_STATES): the wait goes on
    // to it as the next inserted state.
    add(sm, Quorvan::AwaitResponse, O_STAGE_QUORVAN, "Reading for response from the Payment Server", st_read);
    Q_state_machine_destroy(cm);
    return sm;
}

} // namespace

Q_state_machine_t *o_create_state_machine_quorvan(void) {
    return quorvan_machine(st_start);
}

Q_state_machine_t *o_create_state_machine_quorvan_aside(void) {
    return quorvan_machine(st_start_aside);
}
