// The connection and transaction records.  Fields marked "loop" are touched
// only on the connection's loop thread; everything else is guarded by mu.
#ifndef QUORVAN_CONN_HPP
#define QUORVAN_CONN_HPP

#include <quorvan/quorvan.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct LQ_trans {
    enum State { NEW, QUEUED, INFLIGHT, DONE };
    LQ_conn_t *conn = nullptr;
    void *userdata = nullptr;
    // Request pairs in the order set; a key set again keeps its place.
    std::vector<std::pair<std::string, std::string>> params;
    uint64_t timeout_s = 0;
    int64_t deadline = 0;
    std::string id;
    State state = NEW;
    int resp_type = LQ_RESP_NONE;
    Q_hash_dict_t *resp = nullptr;
    std::string raw;
};

namespace quorvan {

struct Event {
    int type;
    LQ_trans_t *trans;
};

// Wipes a string's bytes (it may carry credentials or card data).
void wipe(std::string &s);

// Adds a pair without replacing an earlier one of the same key (the older
// interface allows a key twice).
bool trans_add_param(LQ_trans_t *t, const char *key, const char *value, bool replace);

} // namespace quorvan

struct LQ_conn {
    std::mutex mu;
    Q_event_t *loop = nullptr; // the member loop every object of ours lives on
    LQ_conn_cb cb = nullptr;
    void *userdata = nullptr;
    std::string host;
    uint16_t port = 0;
    Q_tls_clientctx_t *tls = nullptr;
    std::string trust_note; // added to the error of an attempt that refused the server's certificate
    std::string name_note;  // instead of trust_note when only the certificate's name was wrong
    LQ_iocreate_cb iocb = nullptr;
    void *ioarg = nullptr;
    uint64_t idle_s = 0;
    uint64_t conn_s = LQ_DEFAULT_CONN_TIMEOUT;

    // The latest error texts: LQ_conn_error's pointer stays valid until 16
    // more errors were set (a deque keeps its elements in place).
    std::deque<std::string> errors;
    const char *error = "";

    int state = LQ_CONN_DOWN;
    bool closing = false; // a close we asked for is under way
    bool want_connect = false;
    bool want_disconnect = false;
    bool destroyed = false; // the caller let go of its handle
    bool torn_down = false; // loop objects are gone
    bool task_pending = false;
    size_t refs = 1; // the caller's handle, each transaction, each queued task or running entry

    std::deque<LQ_trans_t *> queue;               // sent by the caller, not yet written
    std::map<std::string, LQ_trans_t *> inflight; // written, waiting for the answer
    std::deque<quorvan::Event> outbox;            // events to deliver
    LQ_trans_t *delivering = nullptr;             // whose callback runs right now
    std::thread::id delivering_thread;
    std::condition_variable delivered;
    uint64_t next_id = 1;
    int64_t connect_deadline = 0;
    int64_t idle_since = 0;

    // loop
    Q_io_t *io = nullptr;
    std::vector<Q_io_t *> graveyard; // retired I/O objects, freed outside their own callbacks
    Q_event_timer_t *timer = nullptr;
    std::string rx;
    std::string tx;
    bool running = false;
    bool rerun = false;
};

#endif
