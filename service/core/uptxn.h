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

#include <cstdint>
#include <list>
#include <map>
#include <string>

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
};

/* Never fails. */
o_uptxn_t *o_uptxn_create(Q_event_t *el);
/* NULL is accepted; removes the timer, frees the machine and gives the
 * running count back. */
void o_uptxn_destroy(o_uptxn_t *up);
/* Ready for the next stored transaction. */
void o_uptxn_reset(o_uptxn_t *up);
/* One-shot runner timer with delay 0; false without runner or loop. */
bool o_uptxn_queue_sm_runner(o_uptxn_t *up);

#endif
