// Writing answers: a result, a report, an error or a transaction's whole
// result, in the request's own format, onto its connection (or to an
// in-process caller).
//
// Choices made here:
//   - An STD answer value holding ETX (text from a card, a terminal or an
//     entry) loses those bytes, with a warning that names the key but never
//     shows the value: the answer goes out with its real result.
//   - An answer of kind 1 that still cannot be framed (see comm_format_kvs:
//     a key holding ETX, '=', CR or LF, or a report holding ETX) is replaced
//     by INTERNAL_ERROR / DENY with the verbiage "Response could not be
//     framed".
//   - An in-process request's caller is signalled only after its state has
//     been detached from the transaction, so the caller may free it at once.
#include "comm/comm.h"
#include "comm/comm_module.h"
#include "comm/comm_seam.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

using comm_module::ops;
using comm_module::peer_addr;
using comm_module::queue_write;
using comm_module::quiet_action;

// The answer written instead of a result or report the request's format
// cannot carry.
static bool format_unframeable(comm_state_t *state, Q_buf_t *out) {
    std::unique_ptr<Q_hash_dict_t, void (*)(Q_hash_dict_t *)> e(Q_hash_dict_create(8, 75, 29),
                                                                Q_hash_dict_destroy);
    Q_hash_dict_insert(e.get(), "o_errorcode", comm_env().errcode_word(O_ERR_INTERNAL_ERROR));
    Q_hash_dict_insert(e.get(), "code", "DENY");
    Q_hash_dict_insert(e.get(), "verbiage", "Response could not be framed");
    Q_buf_clear(out);
    return comm_format_kvs(state, e.get(), out);
}

// An STD frame ends at the first ETX, so no value can carry one.  A copy of
// d without them, or nullptr when no value holds one.  The warning names the
// key only: the value may be card data.
static Q_hash_dict_t *std_values_without_etx(const Q_hash_dict_t *d, uint64_t log_id) {
    const char etx = 0x03;
    Q_hash_dict_t *clean = nullptr;
    size_t n = Q_hash_dict_count(d);
    for (size_t i = 0; i < n; i++) {
        const char *k = Q_hash_dict_key_at(d, i);
        const char *v = Q_hash_dict_value_at(d, i);
        size_t len = Q_hash_dict_get_len(d, k);
        if (memchr(v, etx, len) == nullptr) {
            continue;
        }
        if (clean == nullptr) {
            clean = Q_hash_dict_create(16, 75, 29);
            Q_hash_dict_copy_into(clean, d);
        }
        std::string kept(v, len);
        kept.erase(std::remove(kept.begin(), kept.end(), etx), kept.end());
        Q_hash_dict_insert_len(clean, k, kept.data(), kept.size());
        comm_log(O_LOG_WARN, log_id, O_LOGID_TRAN,
                 "Answer value of key '%s' held the frame end byte (ETX): removed from the value", k);
    }
    return clean;
}

void comm_write_io_kvs(comm_state_t *state, const Q_hash_dict_t *d, bool log, uint64_t log_id) {
    if (state == nullptr || d == nullptr) {
        return;
    }
    // The answer is made from a copy without regard to case (keys that
    // differ only in case become one).  A dictionary that already ignores
    // case would come out of that copy unchanged, so it is read as it is,
    // except by an in-process caller, which keeps a copy of its own.
    std::unique_ptr<Q_hash_dict_t, void (*)(Q_hash_dict_t *)> copy(nullptr, Q_hash_dict_destroy);
    if (state->kind == COMM_KIND_FUNC || (Q_hash_dict_flags(d) & Q_DICT_NOCASE) == 0) {
        copy.reset(Q_hash_dict_create(16, 75, 29));
        Q_hash_dict_copy_into(copy.get(), d);
        d = copy.get();
    }
    if (state->kind == COMM_KIND_STD) {
        if (Q_hash_dict_t *clean = std_values_without_etx(d, log_id)) {
            copy.reset(clean);
            d = clean;
        }
    }
    if (log) {
        comm_env().log_kvs(O_LOG_TRAN_DETAIL, log_id, O_LOGID_TRAN, d, O_LOG_KVS_RESP);
    }
    if (state->kind == COMM_KIND_FUNC) {
        std::lock_guard<std::mutex> lk(state->done_mutex);
        Q_hash_dict_destroy(state->func_result);
        state->func_result = copy.release();
        return;
    }
    std::unique_ptr<Q_buf_t, void (*)(Q_buf_t *)> out(Q_buf_create(256), Q_buf_destroy);
    bool ok = false;
    if (state->kind == COMM_KIND_REST) {
        ok = comm_env().rest_write(state, d, nullptr, out.get());
    } else if (state->kind >= COMM_KIND_STD && state->kind <= COMM_KIND_JSON) {
        ok = comm_format_kvs(state, d, out.get()) || format_unframeable(state, out.get());
    }
    if (ok) {
        queue_write(state, Q_buf_data(out.get()), Q_buf_len(out.get()));
    }
}

void comm_write_io_csv(comm_state_t *state, const char *csv) {
    if (state == nullptr) {
        return;
    }
    if (state->kind == COMM_KIND_FUNC) {
        Q_hash_dict_t *d = Q_hash_dict_create(8, 75, 29);
        Q_hash_dict_insert(d, "o_errorcode", "SUCCESS");
        Q_hash_dict_insert(d, "code", "SUCCESS");
        Q_hash_dict_insert(d, "DataBlock", csv ? csv : "");
        std::lock_guard<std::mutex> lk(state->done_mutex);
        Q_hash_dict_destroy(state->func_result);
        state->func_result = d;
        return;
    }
    std::unique_ptr<Q_buf_t, void (*)(Q_buf_t *)> out(Q_buf_create(256), Q_buf_destroy);
    // A report that cannot be framed (an ETX inside) gets the same error
    // answer as a result that cannot: the client is never left waiting.
    bool ok = state->kind == COMM_KIND_REST
                  ? comm_env().rest_write(state, nullptr, csv ? csv : "", out.get())
                  : comm_format_csv(state, csv, out.get()) || format_unframeable(state, out.get());
    if (ok) {
        queue_write(state, Q_buf_data(out.get()), Q_buf_len(out.get()));
    }
}

void comm_write_io_errcode(comm_state_t *state, int error, const char *fmt, ...) {
    if (state == nullptr || state->kind == COMM_KIND_NONE) {
        return;
    }
    char msg[COMM_ERR_SIZE] = {0};
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    std::unique_ptr<Q_hash_dict_t, void (*)(Q_hash_dict_t *)> d(Q_hash_dict_create(8, 75, 29),
                                                                Q_hash_dict_destroy);
    const char *word = comm_env().errcode_word(error);
    Q_hash_dict_insert(d.get(), "o_errorcode", word ? word : "");
    Q_hash_dict_insert(d.get(), "code", "DENY");
    if (msg[0] != '\0') {
        Q_hash_dict_insert(d.get(), "verbiage", msg);
    }
    comm_write_io_kvs(state, d.get(), false, 0);
}

void comm_write_io_result(o_txn_t *txn) {
    const comm_txn_ops_t &o = ops();
    comm_env_t &env = comm_env();
    comm_state_t *state = o.state(txn);
    if (state == nullptr || o.internal_standalone(txn)) {
        return;
    }
    uint64_t id = o.id(txn);
    const char *csv = o.result_csv(txn);
    if (csv == nullptr) {
        Q_hash_dict_t *res = o.result(txn, true);
        int code = o.result_code(txn);
        const char *word = env.errcode_word(code);
        if (word != nullptr) {
            Q_hash_dict_insert(res, "o_errorcode", word);
        }
        if (!Q_hash_dict_has(res, "code")) {
            const char *cw = "DENY";
            if (code == O_ERR_SUCCESS || code == O_ERR_NONFINANCIAL) {
                cw = "AUTH";
            } else if (code == O_ERR_CANCELED) {
                cw = "CANCEL";
            } else if (code == O_ERR_TIMEOUT) {
                cw = "TIMEOUT";
            }
            o.default_code(txn, cw);
        }
        // A device that never opened counts as an open failure (per device),
        // else as a device failure.  A ban closes the connection once the
        // answer has gone.
        const bool banned =
            code == O_ERR_DEVICE_ERROR &&
            env.bl_record_event_device(peer_addr(state->conn), o.device_id(txn), !o.device_opened(txn));
        const char *ff = env.flowflags_word(o.flow_flags(txn));
        if (ff != nullptr) {
            Q_hash_dict_insert(res, "o_flowflags", ff);
        }
        o.add_receipts(txn);
        // A lane whose credentials passed keeps a place on the port.
        if (o.auth_passed != nullptr && o.auth_passed(txn)) {
            comm_conn_note_authenticated(state->conn);
        }
        // Nothing is added to the answer after this: it leaves as the
        // transaction has it.
        comm_write_io_kvs(state, o.leave != nullptr ? o.leave(txn) : o.result(txn, true), !quiet_action(txn),
                          id);
        if (banned) {
            comm_conn_disconnect(state->conn);
        }
    } else {
        comm_write_io_csv(state, csv);
        comm_log(O_LOG_TRAN_DETAIL, id, O_LOGID_TRAN, "CSV: <%zu bytes>", strlen(csv));
    }
    if (state->kind == COMM_KIND_FUNC) {
        // Detach first: once signalled, the caller frees the state.
        o.set_state(txn, nullptr);
        std::lock_guard<std::mutex> lk(state->done_mutex);
        state->done = true;
        state->done_cond.notify_all();
    }
}
