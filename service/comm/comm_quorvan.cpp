/*
 * Holds the process's live and stored connections to the payment server, the trust settings they
 * are built from, and the helpers that class a transaction and read the server's answer. The init
 * step checks those settings, keeps them in State under its mutex and settles db_quorvanid; the
 * setup step later copies them to build a TLS context for the new connection. A reload replaces
 * the kept settings but leaves open connections as they are. Closing bars new connections before
 * destroying the present ones, and another init lifts that bar. The classification and report
 * functions touch none of this state and work on the transaction they are given.
 */
#include "comm/comm_quorvan.h"

#include "core/db.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/shared.h"
#include "core/sql_util.h"
#include "core/startup.h"
#include "core/txn.h"
#include "core/txn_maps.h"
#include "core/txn_seam.h"

#include <corlane/fs.h>
#include <corlane/text.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// The connection pointers are destroyed and cleared under their own mutexes, so whoever uses one
// must hold its mutex meanwhile. The I/O references are atomic because conn_iocreate_cb writes
// them without taking a lock.
LQ_conn_t *quorvan_conn = nullptr;
std::atomic<Q_io_t *> quorvan_conn_io{nullptr};
std::mutex quorvan_conn_mutex;
LQ_conn_t *quorvan_stored_conn = nullptr;
std::atomic<Q_io_t *> quorvan_stored_conn_io{nullptr};
std::mutex quorvan_stored_conn_mutex;
// Freed by comm_quorvan_deinit under the exclusive lock; a reader must keep the shared lock for as
// long as it uses the ranges, not just while it fetches the pointer.
QC_binranges_t *global_binrange = nullptr;
std::shared_mutex global_binrange_lock;

namespace {

/* Trust settings: written by init and deinit only, while no flow runs. */
struct State {
    // Guards the fields below. It is not recursive, and qlog takes it, so nothing may be logged
    // through qlog while it is held.
    std::mutex mu;
    int cert_validate = 0;
    std::string cadir;         // empty: OS roots only
    std::string cadir_setting; // payment_server/ssl_cadir as written, for messages
    std::function<void(uint32_t, const std::string &)> log_hook;
};

// Built at the first call, so a log hook can be set before comm_quorvan_init has run.
State &st() {
    static State s;
    return s;
}

// The flags conn_iocreate_cb is handed: which of the two I/O references to fill.
bool flag_stored = true;
// The callback gets the address of one of these two flags, not its value, so they must outlive
// every connection; locals of comm_quorvan_setup_conn would not do.
bool flag_live = false;

// Connect time-outs (seconds): the upload may wait longer than a sale.
constexpr uint64_t idle_timeout_s = 30;
constexpr uint64_t stored_conn_timeout_s = 8;
constexpr uint64_t standin_conn_timeout_s = 3;
constexpr uint64_t live_conn_timeout_s = 5;

void qlog(uint32_t tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Lines longer than 1023 characters are cut to fit buf. The finished text is passed on through
// "%s", so a percent sign in a path or a server's message is not read as a format a second time.
void qlog(uint32_t tag, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    o_logging_log(tag, 0, O_LOGID_SYS, "%s", buf);
    std::function<void(uint32_t, const std::string &)> hook;
    {
        // The hook is copied under the mutex and called after it is released: a hook that asks for
        // the trust settings, or logs through qlog itself, would otherwise deadlock.
        std::lock_guard lock(st().mu);
        hook = st().log_hook;
    }
    if (hook)
        hook(tag, buf);
}

// A NULL from the settings becomes "", so callers cannot tell a setting that is absent from one
// that is empty and treat both as not set.
std::string setting(const char *name) {
    char *v = o_setting_get(name);
    std::string out = v ? v : "";
    Q_free(v);
    return out;
}

using ordanel::sql::seterr;
using stmt_ptr = ordanel::sql::Stmt;

struct CtxFree {
    void operator()(Q_tls_clientctx_t *c) const { Q_tls_clientctx_destroy(c); }
};
using ctx_ptr = std::unique_ptr<Q_tls_clientctx_t, CtxFree>;

// Lets comm_quorvan_setup_conn return from any step after creation without leaking the
// half-prepared connection.
struct ConnFree {
    void operator()(LQ_conn_t *c) const { LQ_conn_destroy(c); }
};
using conn_ptr = std::unique_ptr<LQ_conn_t, ConnFree>;

// The direction becomes the number the trace log takes: 'R' gives 1, 'W' gives 2, any other event
// 3. The argument is the connection's pointer, used merely as a number that tells the traffic of
// one connection from another's; it is not dereferenced.
void trace_quorvan(Q_io_t *io, char dir, Q_event_type_t, const uint8_t *data, size_t len, void *arg) {
    int kind = dir == 'R' ? 1 : dir == 'W' ? 2 : 3;
    o_logging_io_trace_quorvan(io, kind, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg)), data, len);
}

// NULL without a transaction or request, which the classification below turns into the type OTHER.
const char *req_action(o_txn_t *txn) {
    if (txn == nullptr || txn->request == nullptr)
        return nullptr;
    return Q_hash_dict_get(txn->request, "action");
}

const char *resp_value(o_txn_t *txn, const char *key) {
    if (txn == nullptr || txn->quorvan_response == nullptr)
        return nullptr;
    return Q_hash_dict_get(txn->quorvan_response, key);
}

// The lookup walks names until it meets nullptr, so a row holds 11 names at most. The sale row is
// full: 11 names and the end mark fill its 12 places, and one more name needs a larger array.
struct ClassRow {
    o_quorvan_trantype_t type;
    const char *names[12];
};

// Rows are searched from the top and the first match counts, so a name should stand in one row.
// There is no gift row, because that type depends on the card as well as the action;
// o_quorvan_action_get_type derives it.
const ClassRow class_table[] = {
    {O_QUORVAN_TRANTYPE_SALE,
     {"sale", "redemption", "purchase", "force", "tip", "ebtcbcash", "ebtcbsale", "ebtfssale", "ebtfsvoucher",
      "incremental", "preauth", nullptr}},
    {O_QUORVAN_TRANTYPE_RETURN,
     {"return", "merchreturn", "refund", "reload", "credit", "ebtfsreturn", "void", nullptr}},
    {O_QUORVAN_TRANTYPE_BALANCE, {"balanceinq", "ebtcbbalance", "ebtfsbalance", nullptr}},
    {O_QUORVAN_TRANTYPE_AVSONLY, {"avsonly", nullptr}},
    {O_QUORVAN_TRANTYPE_ACTIVATE, {"activate", "issue", nullptr}},
    {O_QUORVAN_TRANTYPE_ADMIN, {"admin", "cardtype", nullptr}},
    {O_QUORVAN_TRANTYPE_CASHOUT, {"cashout", nullptr}},
};

} // namespace

/* ---- trust settings ---- */

int comm_quorvan_verify_from_str(const char *text) {
    // NULL, an empty text and a word that is not listed all end at Q_TLS_VERIFY_NONE, so a
    // misspelt "ful" reads as no verification. comm_quorvan_unchecked_notice quotes the value for
    // that reason.
    if (text == nullptr)
        return Q_TLS_VERIFY_NONE;
    if (Q_str_casecmp(text, "fuzzy") == 0)
        return Q_TLS_VERIFY_FUZZY;
    if (Q_str_casecmp(text, "full") == 0)
        return Q_TLS_VERIFY_FULL;
    if (Q_str_casecmp(text, "validate") == 0 || Q_str_casecmp(text, "cert") == 0)
        return Q_TLS_VERIFY_VALIDATE;
    return Q_TLS_VERIFY_NONE;
}

// Not an exact inverse of the parser: "cert" and "validate" share one level, and both come back as
// "validate".
const char *comm_quorvan_verify_to_str(int level) {
    switch (level) {
    case Q_TLS_VERIFY_VALIDATE:
        return "validate";
    case Q_TLS_VERIFY_FUZZY:
        return "fuzzy";
    case Q_TLS_VERIFY_FULL:
        return "full";
    default:
        return "none";
    }
}

int comm_quorvan_cert_validate(void) {
    std::lock_guard lock(st().mu);
    return st().cert_validate;
}

// Returns a copy, since a reload may replace the kept string as soon as the mutex is free.
std::string comm_quorvan_cert_cadir(void) {
    std::lock_guard lock(st().mu);
    return st().cadir;
}

// A qlog call that copied the earlier hook just before this may still run it after this returns,
// so what the old hook refers to must not be freed at once.
void comm_quorvan_set_log_hook(std::function<void(uint32_t tag, const std::string &line)> hook) {
    std::lock_guard lock(st().mu);
    st().log_hook = std::move(hook);
}

std::string comm_quorvan_trust_note(int level, const std::string &cadir_setting, const std::string &cadir) {
    // The folder really read and the setting as written are separate arguments because they can
    // differ. With cadir empty and the setting "/x", the note says the system's roots only, as
    // '/x' cannot be read; with both empty it blames the missing caroots folder instead.
    std::string note = std::string("the payment server's certificate is checked as ") +
                       "payment_server/ssl_cert_validate (" + comm_quorvan_verify_to_str(level) + ") says, ";
    if (!cadir.empty())
        return note + "against the system's roots and those in payment_server/ssl_cadir ('" + cadir +
               "'): put the CA of the server's certificate in that folder (openssl rehash), then restart the "
               "service "
               "or send modifyconfig: the folder is read when the service starts and when its settings "
               "change";
    note += "against the system's roots only (";
    note += cadir_setting.empty()
                ? "payment_server/ssl_cadir is empty and no caroots folder beside the program "
                  "can be read"
                : "payment_server/ssl_cadir '" + cadir_setting + "' cannot be read";
    return note +
           "): set payment_server/ssl_cadir to a folder holding the CA of the server's certificate "
           "(openssl rehash), then restart the service or send modifyconfig: the folder is read when the "
           "service starts and when its settings change";
}

std::string comm_quorvan_name_note(int level, const std::string &host, const std::string &ini_path) {
    return std::string("the payment server's certificate comes from a CA trusted here but is not for '") +
           host + "', the name payment_server/host in '" + ini_path + "' gives (checked as " +
           "payment_server/ssl_cert_validate (" + comm_quorvan_verify_to_str(level) +
           ") says): set payment_server/host to a name the server's certificate holds, or give the server a "
           "certificate for '" +
           host + "'";
}

std::string comm_quorvan_unchecked_notice(const char *validate_value, const char *ini_path, const char *host,
                                          unsigned port) {
    // Any level that checks something gives "", meaning there is nothing to warn of. Otherwise the
    // setting is quoted: "off" yields "is 'off', which checks nothing", while NULL and "" yield
    // "is empty".
    if (comm_quorvan_verify_from_str(validate_value) != Q_TLS_VERIFY_NONE)
        return "";
    std::string value = validate_value != nullptr ? validate_value : "";
    std::string said = value.empty() ? std::string("is empty") : "is '" + value + "', which checks nothing";
    return std::string(O_APP_NAME) + ": WARNING: the payment server's certificate is not checked: " +
           "payment_server/ssl_cert_validate " + said + " in '" + (ini_path != nullptr ? ini_path : "") +
           "', so card data goes to whatever answers at " + (host != nullptr ? host : "") + ":" +
           std::to_string(port) +
           ". Set it to full, and payment_server/ssl_cadir to the folder of the server's CA.";
}

/* ---- life ---- */

namespace {
// Set by comm_quorvan_close: from then on no connection is made, so none is
// left behind once the loop that would close it has stopped.
std::atomic<bool> quorvan_closed{false};
} // namespace

namespace {

// Why a folder of roots named in the settings cannot serve ("" when it can).
std::string cadir_unusable(const std::string &dir) {
    // The texts returned complete the sentence trust_from_settings writes after the folder and the
    // settings file, so they start with a verb. stat follows links, so a link to a folder passes
    // as a folder. errno is saved at once, before another call can change it.
    struct stat sb {};
    if (stat(dir.c_str(), &sb) != 0) {
        int e = errno;
        return e == ENOENT ? "does not exist" : std::string("cannot be reached (") + strerror(e) + ")";
    }
    if (!S_ISDIR(sb.st_mode))
        return "is not a folder";
    // Reading lists the folder's entries, but opening a certificate inside it also needs the
    // execute (search) permission.
    if (!Q_fs_perms_can_access(dir.c_str(), Q_FS_PERM_READ | Q_FS_PERM_EXEC))
        return "cannot be read by this account (uid " + std::to_string(geteuid()) + ")";
    return "";
}

// The trust settings: the verification level and the folder of local roots
// ("" when none is read).  False, with the reason in err, for a folder of
// roots that someone else may change: its owner would decide which server
// is taken for the payment server.
bool trust_from_settings(int *level, std::string *cadir, std::string *cadir_setting, char *err,
                         size_t errlen) {
    *level = comm_quorvan_verify_from_str(setting("payment_server/ssl_cert_validate").c_str());
    // Stays empty when verification is off, which also skips the folder checks below; the client
    // key is still checked, as it is used whatever the level.
    cadir->clear();
    *cadir_setting = setting("payment_server/ssl_cadir");
    // Without verification no root is ever consulted, so the folder is not read.
    if (*level != Q_TLS_VERIFY_NONE) {
        *cadir = *cadir_setting;
        if (cadir->empty()) {
            // With the program in "/opt/pay" this gives "/opt/pay/caroots". When the program's
            // folder is unknown the path is relative, and so depends on the working directory.
            const char *dir = o_abs_argv0_dir();
            *cadir = Q_str_isempty(dir) ? std::string("caroots") : std::string(dir) + "/caroots";
        }
    }
    // A folder named in the settings must be there to be read: left out, the
    // first sale would find its server refused, far from the setting's cause.
    if (!cadir_setting->empty() && *level != Q_TLS_VERIFY_NONE) {
        std::string wrong = cadir_unusable(*cadir_setting);
        if (!wrong.empty()) {
            seterr(err, errlen,
                   "payment_server/ssl_cadir '%s' in '%s' %s: set it to the folder holding the CA of the "
                   "payment server's certificate (openssl rehash), or leave it empty for the caroots folder "
                   "beside the program",
                   cadir_setting->c_str(), o_ini_path(), wrong.c_str());
            return false;
        }
    }
    // A folder named in the settings has passed the stricter test above, so this mostly concerns
    // the default caroots folder: it is optional, and when it cannot be read the system's roots
    // serve alone without an error.
    if (!cadir->empty() && !Q_fs_perms_can_access(cadir->c_str(), Q_FS_PERM_READ))
        cadir->clear();
    std::string why = cadir->empty() ? "" : o_trusted_dir_refusal(cadir->c_str());
    if (!why.empty()) {
        seterr(err, errlen,
               "Refusing the folder of the payment server's roots (payment_server/ssl_cadir '%s'%s): %s",
               cadir->c_str(), cadir_setting->empty() ? ", empty: caroots beside the program" : "",
               why.c_str());
        return false;
    }
    // The client key proves the service to the payment server: whoever may
    // read or change it may pass for this merchant.  A key that is not there
    // is left to the connection, which names it.
    std::string key = setting("payment_server/ssl_auth_key");
    // This variable hides the function st() until the end of the block, so the kept settings
    // cannot be reached here. lstat looks at the link itself: a link whose target is missing still
    // counts as present and is judged.
    struct stat st {};
    if (!key.empty() && lstat(key.c_str(), &st) == 0) {
        why = o_trusted_key_refusal(key.c_str());
        if (!why.empty()) {
            seterr(err, errlen,
                   "Refusing the payment server's client key (payment_server/ssl_auth_key '%s'): %s",
                   key.c_str(), why.c_str());
            return false;
        }
    }
    return true;
}

// Logs through qlog, so it must run without st().mu held; init and reload both call it before they
// lock.
void log_trust(int level, const std::string &cadir) {
    if (cadir.empty()) {
        qlog(O_LOG_INFO, "TLS root certificates: OS roots");
    } else {
        qlog(O_LOG_INFO, "TLS root certificates: Local and OS roots");
        qlog(O_LOG_DEBUG, "Local TLS root certificates location: %s", cadir.c_str());
    }
    qlog(O_LOG_INFO, "Payment Sever certificate verification: %s", comm_quorvan_verify_to_str(level));
    if (level == Q_TLS_VERIFY_NONE) {
        qlog(O_LOG_WARN,
             "Payment Server certificate verification is off: set payment_server/ssl_cert_validate "
             "to validate, fuzzy or full");
        // Said where whoever started the service looks, not only in its log.
        std::string notice =
            comm_quorvan_unchecked_notice(setting("payment_server/ssl_cert_validate").c_str(), o_ini_path(),
                                          setting("payment_server/host").c_str(), o_settings_payment_port());
        fprintf(stderr, "%s\n", notice.c_str());
        fflush(stderr);
    }
}

// The TLS client context of a payment-server connection: the roots, the
// verification level, the protocols and the client certificate of the
// settings.  Empty with the reason in err.
ctx_ptr make_client_ctx(int level, const std::string &cadir, char *err, size_t errlen) {
    // On failure the result is empty and err holds the reason, so callers test just the pointer.
    // The folder's roots are added to the system's, not put in their place.
    ctx_ptr ctx(Q_tls_clientctx_create());
    if (!ctx) {
        seterr(err, errlen, "Failed to create client ctx");
        return ctx;
    }
    Q_tls_clientctx_set_default_trust(ctx.get());
    if (!cadir.empty() && !Q_tls_clientctx_set_trust_ca_dir(ctx.get(), cadir.c_str())) {
        seterr(err, errlen, "Failed to load CA Root trust list from directory: %s", cadir.c_str());
        ctx.reset();
        return ctx;
    }
    Q_tls_clientctx_set_verify(ctx.get(), level);
    Q_tls_clientctx_set_protocols(ctx.get(), Q_TLS_PROTO_TLS12 | Q_TLS_PROTO_TLS13);

    std::string cert = setting("payment_server/ssl_auth_cert");
    std::string key = setting("payment_server/ssl_auth_key");
    // True when exactly one of the two is set. With both empty no client certificate is loaded,
    // which is allowed; with both set they are loaded below.
    if (cert.empty() != key.empty()) {
        seterr(err, errlen,
               "Payment Server connection failure to: %s:%d: Payment Server auth cert and key must BOTH be "
               "set to "
               "use SSL cert authentication",
               setting("payment_server/host").c_str(), static_cast<int>(o_settings_payment_port()));
        ctx.reset();
        return ctx;
    }
    // The key file goes before the certificate file in this call, the reverse of the order in the
    // error message.
    if (!cert.empty() && !Q_tls_clientctx_set_cert_files(ctx.get(), key.c_str(), cert.c_str(), nullptr)) {
        seterr(err, errlen, "Failed to load client certificates and key: %s, %s", cert.c_str(), key.c_str());
        ctx.reset();
    }
    return ctx;
}

} // namespace

// False, with the reason in err, when the trust settings are refused or no id can be had. A
// settings file in error is not a failure at this step: level 0 and empty folders are kept, and
// the id is still looked up.
bool comm_quorvan_init(char *err, size_t errlen) {
    int level = 0;
    std::string cadir;
    std::string cadir_setting;
    if (o_ini_status() != 0) {
        // No setting was read: nothing can be said of the trust, and no
        // request goes to the payment server.
        qlog(O_LOG_INFO,
             "Payment Server trust not read: the settings file is in error; nothing is sent to the "
             "Payment Server");
    } else {
        if (!trust_from_settings(&level, &cadir, &cadir_setting, err, errlen))
            return false;
        log_trust(level, cadir);
    }
    {
        std::lock_guard lock(st().mu);
        st().cert_validate = level;
        st().cadir = cadir;
        st().cadir_setting = cadir_setting;
    }

    // Opened again once the new trust settings are kept, so a connection made after an earlier
    // close is built from these and not from what that run left.
    quorvan_closed = false;
    // Reset first, so that a non-zero value below proves this run found an id. The outcome is
    // judged by db_quorvanid and not by the transaction's result; it stays 0 as well when there is
    // no database connection.
    db_quorvanid = 0;
    if (db_conn != nullptr)
        Q_sql_trans_process(db_conn, Q_SQL_ISOLATION_SERIALIZABLE, comm_quorvan_update_id, nullptr, nullptr,
                            0);
    if (db_quorvanid.load() == 0) {
        seterr(err, errlen, "Failed to pull Payment Server identifier");
        return false;
    }
    qlog(O_LOG_INFO, "Payment Server id: %d", static_cast<int>(db_quorvanid.load()));
    return true;
}

// The new settings must pass the checks and yield a working TLS context before anything is kept,
// so a failed reload leaves the former trust in force. The context made here is a trial and is
// dropped at once; connections build their own.
bool comm_quorvan_reload_trust(char *err, size_t errlen) {
    int level = 0;
    std::string cadir;
    std::string cadir_setting;
    if (!trust_from_settings(&level, &cadir, &cadir_setting, err, errlen) ||
        !make_client_ctx(level, cadir, err, errlen))
        return false;
    log_trust(level, cadir);
    std::lock_guard lock(st().mu);
    st().cert_validate = level;
    st().cadir = cadir;
    st().cadir_setting = cadir_setting;
    return true;
}

void comm_quorvan_close(void) {
    // Set before the connections are taken: a flow creating one under the
    // connection mutex either finishes first (and its connection is
    // destroyed below) or sees the flag.
    quorvan_closed = true;
    comm_quorvan_disconnect();
}

// Does not bar new connections by itself, unlike comm_quorvan_close. The two mutexes are taken one
// after the other and never together, so this adds no lock order for other code to respect.
void comm_quorvan_disconnect(void) {
    {
        // Destroyed under the lock so no flow sends on it half-way.
        std::lock_guard lock(quorvan_conn_mutex);
        LQ_conn_destroy(quorvan_conn);
        // Cleared within the same lock, so the next flow to take the mutex finds NULL and not a
        // destroyed connection; the same holds when deinit disconnects again after a close.
        quorvan_conn = nullptr;
        quorvan_conn_io = nullptr;
    }
    {
        std::lock_guard lock(quorvan_stored_conn_mutex);
        LQ_conn_destroy(quorvan_stored_conn);
        quorvan_stored_conn = nullptr;
        quorvan_stored_conn_io = nullptr;
    }
}

void comm_quorvan_deinit(void) {
    // Both connections are destroyed: a stored connection that were only
    // disconnected would stay allocated with its loop gone.
    comm_quorvan_disconnect();
    {
        // The exclusive lock waits until readers holding the shared lock are done with the ranges.
        std::unique_lock lock(global_binrange_lock);
        QC_binranges_destroy(global_binrange);
        global_binrange = nullptr;
    }
    // The log hook is left in place, so lines logged after this still reach it.
    std::lock_guard lock(st().mu);
    st().cert_validate = 0;
    st().cadir.clear();
    st().cadir_setting.clear();
}

/* ---- the payment server's id ---- */

Q_sql_error_t comm_quorvan_update_id(Q_sql_trans_t *trans, void *user, char *err, size_t errlen) {
    // NULL when init calls; failures then show in err and db_quorvanid alone. With a transaction
    // they are also written as its result. The host setting is the key of the table: another host
    // name gets another id.
    auto *txn = static_cast<o_txn_t *>(user);
    std::string host = setting("payment_server/host");
    int16_t id = 0;
    bool found = false;
    {
        stmt_ptr sel(Q_sql_stmt_create("SELECT \"id\" FROM \"quorvan\" where \"host\" = ?"));
        Q_sql_stmt_bind_text(sel.get(), host.c_str());
        Q_sql_error_t r = Q_sql_trans_execute(trans, sel.get());
        if (!Q_sql_error_is_error(r) && Q_sql_stmt_fetch(sel.get())) {
            // A row whose id is no 16-bit number leaves 0: reported below as undetermined.
            if (!Q_sql_stmt_result_get_int16(sel.get(), 0, &id))
                id = 0;
            found = true;
        }
    }
    if (!found) {
        Q_sql_error_t r = Q_SQL_ERROR_NONE;
        // Ids of four digits at most, never 0; a taken id is drawn again,
        // but only so often: a table full of other hosts must not spin.
        for (int attempt = 0; attempt < O_QUORVAN_ID_ATTEMPTS; ++attempt) {
            // The fallback also lands in 1 to 9999: a random 12345 leaves 2346 after the modulo,
            // and adding 1 gives 2347. Both ways the value fits the 16-bit column, so the casts
            // below lose nothing.
            int64_t draw = Q_sql_gen_timerand_id(Q_sql_trans_pool(trans), 4);
            if (draw < 1 || draw > 9999)
                draw = 1 + static_cast<int64_t>(o_gen_rand_uint() % 9999);
            stmt_ptr ins(Q_sql_stmt_create("INSERT INTO \"quorvan\" (\"id\", \"host\") VALUES (?, ?)"));
            Q_sql_stmt_bind_int16(ins.get(), static_cast<int16_t>(draw));
            Q_sql_stmt_bind_text(ins.get(), host.c_str());
            r = Q_sql_trans_execute(trans, ins.get());
            if (!Q_sql_error_is_error(r)) {
                id = static_cast<int16_t>(draw);
                break;
            }
            // A constraint violation is taken to mean that the id is in use, which another draw
            // can cure. Other errors would come back on each attempt, so they end the loop with id
            // still 0.
            if (r != Q_SQL_ERROR_CONSTRAINT_VIOLATION)
                break;
        }
        if (id == 0) {
            if (txn != nullptr)
                o_txn_set_result(txn, O_ERR_DBFAILURE, "Failed to insert quorvanid");
            // A message already in err is closer to the cause, so it is kept and this general one
            // fills in just when there is none.
            if (err != nullptr && errlen > 0 && err[0] == '\0')
                seterr(err, errlen, "Failed to update Payment Server id");
            qlog(O_LOG_ERROR, "Failed to update Payment Server id for host '%s'", host.c_str());
            return Q_sql_error_is_error(r) ? r : Q_SQL_ERROR_USER_FAILURE;
        }
    }
    // Reached with 0 when the stored row holds no usable id. The function still returns
    // Q_SQL_ERROR_NONE, so callers must look at db_failed or at db_quorvanid to notice.
    if (id == 0 && txn != nullptr) {
        o_txn_set_result(txn, O_ERR_DBFAILURE, "Could not determine Payment Server ID");
        txn->db_failed = true;
    }
    db_quorvanid = id;
    return Q_SQL_ERROR_NONE;
}

/* ---- connections ---- */

bool conn_iocreate_cb(LQ_conn_t *conn, Q_io_t *io, void *arg) {
    // A NULL argument counts as the live connection. The connection is passed on as the trace's
    // argument, which trace_quorvan logs as its number.
    bool stored = arg != nullptr && *static_cast<const bool *>(arg);
    if (stored)
        quorvan_stored_conn_io = io;
    else
        quorvan_conn_io = io;
    return Q_io_add_trace(io, trace_quorvan, conn);
}

// Returns a connection the caller owns, or NULL with the reason in err. It does not store the
// pointer in quorvan_conn or quorvan_stored_conn: the caller does that, under the mutex it should
// already hold so that comm_quorvan_close cannot miss the connection.
LQ_conn_t *comm_quorvan_setup_conn(LQ_conn_cb cb, bool stored, char *err, size_t errlen) {
    char scratch[256];
    // Callers may pass no buffer; the steps below write to err without testing it, so they get a
    // local one.
    if (err == nullptr || errlen == 0) {
        err = scratch;
        errlen = sizeof scratch;
    }
    err[0] = '\0';
    if (quorvan_closed) {
        seterr(err, errlen, "Payment Server connections are closed: the service is stopping");
        return nullptr;
    }
    std::string host = setting("payment_server/host");
    uint16_t port = o_settings_payment_port();
    conn_ptr conn(LQ_conn_init(o_el(), cb, host.c_str(), port));
    if (!conn) {
        seterr(err, errlen, "Failed to create Payment Server connection object");
        return nullptr;
    }
    // Must be set before LQ_conn_connect, so that I/O created by connecting is recorded and traced
    // from its start.
    LQ_conn_set_iocreate_callback(conn.get(), conn_iocreate_cb, stored ? &flag_stored : &flag_live);

    int level = 0;
    std::string cadir;
    std::string cadir_setting;
    {
        // Level and folder are copied in one go, so they come from the same load of the settings,
        // and the mutex is free again before make_client_ctx reads certificate files from disk.
        std::lock_guard lock(st().mu);
        level = st().cert_validate;
        cadir = st().cadir;
        cadir_setting = st().cadir_setting;
    }
    ctx_ptr ctx = make_client_ctx(level, cadir, err, errlen);
    if (!ctx)
        return nullptr;
    // A refused server certificate then says which settings decide that trust.
    LQ_conn_set_tls_trust_note(conn.get(), comm_quorvan_trust_note(level, cadir_setting, cadir).c_str());
    // One whose chain was trusted but whose name was not the host's, which
    // names the host instead.
    LQ_conn_set_tls_name_note(conn.get(), comm_quorvan_name_note(level, host, o_ini_path()).c_str());
    // The connection takes its own reference; ours goes with ctx.
    if (!LQ_conn_set_tls_clientctx(conn.get(), ctx.get())) {
        seterr(err, errlen, "Failed to set custom client ctx for connection");
        return nullptr;
    }
    ctx.reset();

    if (!txn_setting_bool("payment_server/persist_conn", false))
        LQ_conn_set_idle_timeout(conn.get(), idle_timeout_s);
    uint64_t conn_timeout = stored                                       ? stored_conn_timeout_s
                            : txn_setting_bool("standin/enabled", false) ? standin_conn_timeout_s
                                                                         : live_conn_timeout_s;
    LQ_conn_set_conn_timeout(conn.get(), conn_timeout);

    if (!LQ_conn_connect(conn.get())) {
        // The text comes from the connection, so it is copied into err before the return destroys
        // that connection.
        seterr(err, errlen, "Payment Server connection failure: %s", LQ_conn_error(conn.get()));
        return nullptr;
    }
    qlog(O_LOG_DEBUG, "Payment Server connection initialized (%s:%u)", host.c_str(),
         static_cast<unsigned>(port));
    return conn.release();
}

/* ---- classification ---- */

o_quorvan_trantype_t o_quorvan_action_get_type_from_str(const char *action) {
    // Case is ignored: "Refund" gives RETURN. An empty, NULL or unlisted action gives OTHER.
    if (Q_str_isempty(action))
        return O_QUORVAN_TRANTYPE_OTHER;
    for (const ClassRow &row : class_table)
        for (const char *const *n = row.names; *n != nullptr; ++n)
            if (Q_str_casecmp(action, *n) == 0)
                return row.type;
    return O_QUORVAN_TRANTYPE_OTHER;
}

o_quorvan_trantype_t o_quorvan_action_get_type(o_txn_t *txn) {
    if (txn == nullptr)
        return O_QUORVAN_TRANTYPE_OTHER;
    // The tab flag decides before the action's name is looked at, so a tab is a sale whatever its
    // request says.
    if (txn->action & O_ACTION_TAB)
        return O_QUORVAN_TRANTYPE_SALE;
    o_quorvan_trantype_t t = o_quorvan_action_get_type_from_str(req_action(txn));
    // A "refund" on a gift card becomes GIFT, while a "sale" on the same card stays SALE, as do
    // activation and cash-out under their own types.
    if ((t == O_QUORVAN_TRANTYPE_RETURN || t == O_QUORVAN_TRANTYPE_BALANCE ||
         t == O_QUORVAN_TRANTYPE_ADMIN) &&
        (txn->card_class & O_CLASS_GIFT))
        return O_QUORVAN_TRANTYPE_GIFT;
    return t;
}

const char *o_quorvan_ebt_mapped_type(o_txn_t *txn) {
    // A NULL transaction yields a NULL action and returns on the next line, before card_class is
    // read. An action that already starts with "ebt" is passed on unchanged.
    const char *action = req_action(txn);
    if (action == nullptr || strncasecmp(action, "ebt", 3) == 0)
        return action;
    static const char *const fs[] = {"ebtfssale", "ebtfsreturn", "ebtfsbalance"};
    static const char *const cb[] = {"ebtcbsale", "ebtcbreturn", "ebtcbbalance"};
    int t = o_quorvan_action_get_type(txn);
    // The tables are indexed by type minus one, which relies on SALE, RETURN and BALANCE being
    // numbered 1, 2 and 3 in that order. A "refund" on a food card is RETURN, index 1, and becomes
    // "ebtfsreturn". Renumbering the enum would break this.
    if (t < O_QUORVAN_TRANTYPE_SALE || t > O_QUORVAN_TRANTYPE_BALANCE)
        return action;
    // Compared as a whole and not as a bit: a card class with further bits set keeps its original
    // action.
    if (txn->card_class == O_CLASS_EBT_FOOD)
        return fs[t - 1];
    if (txn->card_class == O_CLASS_EBT_CASH)
        return cb[t - 1];
    return action;
}

bool o_quorvan_emvcomplete_trantype(o_txn_t *txn) {
    // Works by exclusion, so OTHER, and with it a NULL transaction, gives true. A balance inquiry
    // on a gift card also passes, as its type is GIFT by then.
    int t = o_quorvan_action_get_type(txn);
    return t != O_QUORVAN_TRANTYPE_BALANCE && t != O_QUORVAN_TRANTYPE_AVSONLY &&
           t != O_QUORVAN_TRANTYPE_ADMIN;
}

bool o_quorvan_could_mac_trantype(o_txn_t *txn) {
    // Works by listing, the opposite of o_quorvan_emvcomplete_trantype: ACTIVATE, ADMIN and OTHER
    // give false, and a type added to the enum stays false until it is named here.
    switch (o_quorvan_action_get_type(txn)) {
    case O_QUORVAN_TRANTYPE_SALE:
    case O_QUORVAN_TRANTYPE_RETURN:
    case O_QUORVAN_TRANTYPE_BALANCE:
    case O_QUORVAN_TRANTYPE_AVSONLY:
    case O_QUORVAN_TRANTYPE_GIFT:
    case O_QUORVAN_TRANTYPE_CASHOUT:
        return true;
    default:
        return false;
    }
}

int o_quorvan_get_o_code(o_txn_t *txn) {
    // Approval needs the code "auth" (case ignored). A missing answer or code counts as declined,
    // not as a time-out.
    const char *code = resp_value(txn, "code");
    if (code != nullptr && Q_str_casecmp(code, "auth") == 0)
        return O_OUTCOME_APPROVED;
    if (code != nullptr && Q_str_casecmp(code, "timeout") == 0)
        return O_OUTCOME_TIMEOUT;
    return O_OUTCOME_DECLINED;
}

int o_quorvan_get_quorvan_error_type(o_txn_t *txn) {
    // A NULL transaction is treated as status NONE, which has no case of its own and ends as the
    // general O_ERR_QUORVAN_ERROR.
    switch (txn == nullptr ? O_QUORVAN_STATUS_NONE : txn->quorvan_status) {
    case O_QUORVAN_STATUS_SUCCESS:
        return O_ERR_SUCCESS;
    case O_QUORVAN_STATUS_AUTH:
        return O_ERR_QUORVAN_AUTH_ERROR;
    case O_QUORVAN_STATUS_PROC:
        return O_ERR_QUORVAN_PROC_ERROR;
    case O_QUORVAN_STATUS_CONNFAIL:
        return O_ERR_QUORVAN_CONNFAIL;
    default:
        return O_ERR_QUORVAN_ERROR;
    }
}

bool o_quorvan_allow_connfail(o_txn_t *txn) {
    if (txn == nullptr || txn->quorvan_status != O_QUORVAN_STATUS_CONNFAIL)
        return false;
    return txn_setting_bool("standin/enabled", false) || (txn->action & O_ACTION_CARDREQUEST) != 0;
}

/* ---- report answers ---- */

void o_quorvan_command_write_error(o_txn_t *txn, const char *name) {
    if (txn == nullptr)
        return;
    // Without an answer from the server there is no verbiage, so the message falls back to
    // "Connection error".
    const char *verbiage = resp_value(txn, "verbiage");
    o_txn_set_result(txn, o_quorvan_get_quorvan_error_type(txn), "%s failed: %s", name ? name : "",
                     verbiage ? verbiage : "Connection error");
}

namespace {

// Created at first use and shared afterwards, so several reports can gather in one transaction
// under different names. Names that differ in case alone are the same key.
Q_hash_dict_t *params_of(o_txn_t *txn) {
    if (txn->db_params == nullptr)
        txn->db_params = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    return txn->db_params;
}

} // namespace

int o_quorvan_command_prepare_db_req_kvs(o_txn_t *txn, const char *name) {
    // Both prepare functions return 1 when the parameter is stored and 4 when not. A NULL argument
    // gives 4 without a result being set; the other failures leave their reason in the
    // transaction.
    if (txn == nullptr || name == nullptr)
        return 4;
    if (txn->quorvan_status != O_QUORVAN_STATUS_SUCCESS) {
        o_quorvan_command_write_error(txn, name);
        return 4;
    }
    char *text = o_dict_serialize(txn->quorvan_response);
    if (text == nullptr) {
        o_txn_set_result(txn, O_ERR_QUORVAN_DATA_MISMATCH, "%s failure: did not return key value data", name);
        return 4;
    }
    Q_hash_dict_insert(params_of(txn), name, text);
    Q_free(text);
    return 1;
}

int o_quorvan_command_prepare_db_req_csv(o_txn_t *txn, const char *name) {
    if (txn == nullptr || name == nullptr)
        return 4;
    if (txn->quorvan_status != O_QUORVAN_STATUS_SUCCESS) {
        o_quorvan_command_write_error(txn, name);
        return 4;
    }
    // The answer's raw text is stored as it came, without parsing. A successful status with no raw
    // text counts as a data mismatch, explained by the server's verbiage when it sent one.
    if (!txn->quorvan_raw.empty()) {
        Q_hash_dict_insert(params_of(txn), name, txn->quorvan_raw.c_str());
        return 1;
    }
    const char *verbiage = resp_value(txn, "verbiage");
    if (verbiage != nullptr)
        o_txn_set_result(txn, O_ERR_QUORVAN_DATA_MISMATCH, "%s failure: %s", name, verbiage);
    else
        o_txn_set_result(txn, O_ERR_QUORVAN_DATA_MISMATCH, "%s failure: did not return CSV data", name);
    return 4;
}
