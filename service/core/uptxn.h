/* The upload transaction: sends stored standin transactions to the payment
 * server one at a time.  It counts as running, so a configuration change or
 * a shutdown waits for it, and takes an id like a transaction.
 *
 * It lives on one event loop; its runner and the flow's states run there
 * and serialise every access, so it carries no lock of its own. */
#ifndef ORDANEL_CORE_UPTXN_H
#define ORDANEL_CORE_UPTXN_H

#include <corlane/dict.h>
#include <corlane/event.h>
#include <corlane/sm.h>
#include <corlane/sql.h>

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct LQ_trans;

struct o_uptxn_t {
    /* the stored transaction being sent and its state words */
    int64_t stored_id = 0;
    uint32_t state = 0;
    uint32_t sub_state = 0;
    Q_event_t *el = nullptr;
    Q_event_cb runner = nullptr;
    Q_state_machine_t *sm = nullptr;
    uint64_t tranid = 0;
    /* stored id -> text (the answer recorded for it) */
    std::map<int64_t, std::string> stored_texts;
    std::list<int64_t> pending_ids;
    std::list<int64_t> done_ids;
    Q_hash_dict_t *work = nullptr;
    Q_hash_dict_t *response = nullptr;
    Q_event_timer_t *runner_timer = nullptr;

    /* What the upload flow keeps between its states.  The runner holds
     * mutex while the machine runs; the database task and the payment
     * server's callback, which may run on other threads, take it to hand
     * their outcome over and queue the runner. */
    std::mutex mutex;
    int32_t userid = 0;    /* owner of stored_id */
    int64_t stored_ts = 0; /* when stored_id was stored */
    int store_type = 0;    /* its "type" */
    std::string processor; /* its "o_proc" */
    std::string o_id;      /* the o_id of the request that stored it (its money lines name it) */
    int send_status = 0;   /* 0 waiting, 1 reply, 2 table reply, 5 failure */
    /* The row's mark "went out and got no answer", as the pick found it, and
     * what this exchange adds: nothing sent (0), sent and unanswered or
     * answered unreadably (1), answered (2). */
    bool was_unanswered = false;
    int exchange = 0;
    /* Nothing went out (the user is busy, the send failed): the row keeps
     * the pick's lock for its length, so the administration flows stay away
     * from it, and loses the pick's unanswered mark (unless an earlier
     * exchange left it), which tells a standin's undo that nothing is out. */
    bool hold_lock = false;
    /* An approval that asks a person to look at it: what it is held for
     * (the answer's msoft_code, or "none"), kept with its stored response. */
    std::string held_for;
    LQ_trans *trans = nullptr;
    bool db_pending = false;
    bool db_failed = false;
    bool db_inflight = false; /* a database task still owns the transaction */
    Q_sql_trans_cb db_cb = nullptr;
    std::map<uint64_t, std::string> user_names; /* eligible user id -> name or API key id */
    std::vector<uint64_t> eligible;
    std::vector<int64_t> tried; /* o_ttids picked in this run and still stored */
};

/* Never fails. */
o_uptxn_t *o_uptxn_create(Q_event_t *el);
/* NULL is accepted; removes the timer, frees the machine and gives the
 * running count back. */
void o_uptxn_destroy(o_uptxn_t *up);
/* Ready for the next stored transaction: the current ids, the status, the
 * processor and the response cleared, the request (work) made anew. */
void o_uptxn_reset(o_uptxn_t *up);
/* One-shot runner timer with delay 0; false without runner or loop. */
bool o_uptxn_queue_sm_runner(o_uptxn_t *up);

#endif
