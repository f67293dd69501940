// The signature check of administrative actions: allow lists, the shared
// secret, the signed text, the time window and the HMAC-SHA256 value.
//
// The signed text is the values of o_action, o_id, o_req_sequence and
// o_req_timestamp joined without separators.  The timestamp is whole
// seconds since the epoch and must lie within 60 seconds of now, both ends
// included.  The signature is the HMAC-SHA256 of the signed text keyed with
// the secret, as hexadecimal text in either letter case; it is compared in
// constant time.
//
// Without a secret, local-only lets requests go unsigned from this machine.
// For the master commands (ipclientlist, sysinfo, modifyconfig: they change
// the settings or show who uses the service) and for shutdown (it stops
// every sale) that is narrowed to the programs of the service's own account
// and root, named by the kernel as the owner of the peer's socket; anyone
// else must sign.
#include "comm/comm_dispatch.h"

#include "core/crypto.h"
#include "core/denylist.h"
#include "core/denylist_allow.h"
#include "core/shared.h"
#include "core/txn.h"

#include <corlane/common.h>
#include <corlane/text.h>

#include <openssl/crypto.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace {

constexpr int64_t window_seconds = 60;

// Actions whose signature is checked.
constexpr uint64_t signed_actions =
    O_ACTION_STANDALONE | O_ACTION_VERSION | O_ACTION_DOCS | O_ACTION_SYSINFO | O_ACTION_MODIFYCONFIG |
    O_ACTION_SHUTDOWN | O_ACTION_HIDLIST | O_ACTION_USBLIST | O_ACTION_SERIALLIST | O_ACTION_BLUETOOTHLIST |
    O_ACTION_BLELIST | O_ACTION_MFILIST | O_ACTION_IPCLIENTLIST | O_ACTION_DEVICETYPES;

// Actions of the master-command allow list and secret.
constexpr uint64_t master_actions = O_ACTION_IPCLIENTLIST | O_ACTION_SYSINFO | O_ACTION_MODIFYCONFIG;

// Actions taken unsigned over a connection only from the operator's
// account: every account of the machine reaches loopback, and a payment
// server account (which shutdown asks for) is no proof of being the
// operator.  Shutdown keeps the general secret; only who may send it
// unsigned is narrowed.
constexpr uint64_t operator_actions = master_actions | O_ACTION_SHUTDOWN;

bool needs_signature(const o_txn_t *txn) {
    if ((txn->action & signed_actions) == 0) {
        return false;
    }
    if (txn->action == O_ACTION_STANDALONE && txn->internal) {
        return false;
    }
    if (txn->action == O_ACTION_SYSINFO && (txn->sysinfo_action & O_SYSINFO_VERSION) != 0) {
        return false;
    }
    return true;
}

std::string txn_setting(const char *name) {
    std::string v;
    txn_setting_str(name, &v);
    return v;
}

// A refusal of the check: result set, deny-list event 7 once or twice.
bool refuse_auth(o_txn_t *txn, const std::string &addr, int times, int code, const char *verbiage) {
    o_txn_set_result(txn, code, "%s", verbiage);
    for (int i = 0; i < times; i++) {
        comm_txn_record_event(txn, addr, O_BL_EVENT_RESTRICTED_FAILURE);
    }
    return false;
}

bool is_loopback(const std::string &addr) {
    return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

// The program that sent the request runs as the service's own account or
// as root: only those may use the master commands unsigned.  Every account
// of the machine reaches loopback, so the address alone says nothing.
bool sent_by_operator(o_txn_t *txn) {
    uint32_t uid = 0;
    if (!comm_dispatch_env().peer_uid(txn, &uid)) {
        return false;
    }
    return uid == 0 || uid == static_cast<uint32_t>(geteuid());
}

// The signatures taken, each until its timestamp leaves the window: a
// signature covers only the action, the id, the sequence and the
// timestamp, so the same four values with another body must not be taken
// again.
struct signatures_t {
    std::mutex mutex;
    // Signature (lower-case hexadecimal) to its timestamp, and the same
    // pairs in timestamp order for forgetting.
    std::map<std::string, int64_t> taken;
    std::set<std::pair<int64_t, std::string>> by_time;
};

signatures_t &signatures() {
    static signatures_t s;
    return s;
}

enum class take_t { taken, used, full };

// Takes the signature once.  Those whose timestamps are past the window
// cannot pass the timestamp check again and are forgotten first.
take_t take_signature(const char *given, int64_t ts, int64_t now) {
    std::string key = given;
    for (char &c : key) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    signatures_t &s = signatures();
    std::lock_guard<std::mutex> lk(s.mutex);
    while (!s.by_time.empty() && s.by_time.begin()->first < now - window_seconds) {
        s.taken.erase(s.by_time.begin()->second);
        s.by_time.erase(s.by_time.begin());
    }
    if (s.taken.count(key) != 0) {
        return take_t::used;
    }
    if (s.taken.size() >= COMM_SIGNATURES_KEPT) {
        return take_t::full;
    }
    s.taken.emplace(key, ts);
    s.by_time.emplace(ts, key);
    return take_t::taken;
}

} // namespace

void comm_signatures_forget() {
    signatures_t &s = signatures();
    std::lock_guard<std::mutex> lk(s.mutex);
    s.taken.clear();
    s.by_time.clear();
}

bool comm_check_signature(o_txn_t *txn) {
    if (!needs_signature(txn)) {
        return true;
    }
    comm_dispatch_env_t &env = comm_dispatch_env();
    bool master = (txn->action & master_actions) != 0;
    bool on_connection = !txn->inprocess && txn->comm != nullptr;
    std::string addr = comm_txn_peer_addr(txn);

    if (on_connection && !addr.empty()) {
        const o_whitelist_t *list = master ? env.master_command_allowlist() : env.unauthenticated_allowlist();
        if (!o_is_ipaddr_whitelisted(list, addr.c_str())) {
            return refuse_auth(txn, addr, 1, O_ERR_FAILURE, "Operation not allowed");
        }
    }

    std::string secret = txn_setting(master ? "ordanel/sharedsecret_mc" : "ordanel/sharedsecret");
    // Local-only lets a request go unsigned only when it really comes from
    // this machine: a client relayed through a PROXY port counts by its own
    // address, not by the relay's loopback connection.  A master command
    // without its own secret is taken unsigned over loopback whatever the
    // listeners, from the operator's account alone (the kernel names it; a
    // relayed client has none).
    bool local = (env.localonly() || (master && secret.empty())) && (addr.empty() || is_loopback(addr));
    if (on_connection && !local && secret.empty()) {
        return refuse_auth(txn, addr, 1, O_ERR_FAILURE, "Configuration error: Shared secret not set");
    }
    const char *given = Q_hash_dict_get(txn->request, "o_req_hmacsha256");
    bool have_given = !Q_str_isempty(given);
    if (secret.empty()) {
        if (have_given) {
            return refuse_auth(txn, addr, 2, O_ERR_INVALID_PARAM, "HMAC auth not in use");
        }
        if (on_connection && (txn->action & operator_actions) != 0 && !sent_by_operator(txn)) {
            return refuse_auth(txn, addr, 1, O_ERR_FAILURE, "Operation not allowed");
        }
        return true;
    }
    if (!have_given) {
        return refuse_auth(txn, addr, 2, O_ERR_MISSING_PARAM, "Missing parameter: o_req_hmacsha256");
    }

    std::string text;
    for (const char *key : {"o_action", "o_id", "o_req_sequence", "o_req_timestamp"}) {
        const char *v = Q_hash_dict_get(txn->request, key);
        if (Q_str_isempty(v)) {
            std::string msg = std::string("Missing parameter: ") + key;
            return refuse_auth(txn, addr, 1, O_ERR_MISSING_PARAM, msg.c_str());
        }
        text += v;
    }

    int64_t ts = 0;
    int64_t now = env.now();
    if (!Q_str_to_int64(Q_hash_dict_get(txn->request, "o_req_timestamp"), &ts) || ts < now - window_seconds ||
        ts > now + window_seconds) { // never overflows: now is a clock reading
        return refuse_auth(txn, addr, 1, O_ERR_INVALID_PARAM, "Timestamp out of range");
    }

    char *expected = o_hmac_sha256(secret.c_str(), text.c_str());
    bool ok = expected != nullptr && o_crypto_text_equal(expected, given, true);
    Q_free_secret(expected, static_cast<size_t>(-1));
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!ok) {
        return refuse_auth(txn, addr, 2, O_ERR_FAILURE, "HMAC AUTHENTICATION FAILED");
    }
    switch (take_signature(given, ts, now)) {
    case take_t::used:
        return refuse_auth(txn, addr, 1, O_ERR_FAILURE, "Signature already used");
    case take_t::full:
        return refuse_auth(txn, addr, 0, O_ERR_FAILURE, "Too many signed requests");
    case take_t::taken:
        break;
    }
    // Whoever holds the secret may have the service open any file.
    txn->open_for_any = true;
    txn->open_for_uid = 0;
    return true;
}
