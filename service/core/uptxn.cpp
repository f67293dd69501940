/*
 * Makes, recycles, schedules and frees the object that carries an upload run. Creation raises the
 * running count and destruction lowers it, so each create needs exactly one destroy. In between, a
 * reset readies the object for another stored row, and queueing has the event loop call its
 * runner.
 */
#include "core/uptxn.h"

#include "core/txn.h"
#include "core/txn_module.h"

#include <corlane/thread.h>

#include <memory>

o_uptxn_t *o_uptxn_create(Q_event_t *el) {
    o_txn_running_add();
    auto up = std::make_unique<o_uptxn_t>();
    up->el = el;
    up->tranid = txn_next_id();
    up->work = Q_hash_dict_create(16, 75, Q_DICT_NOCASE | Q_DICT_SECRET);
    up->response = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    return up.release();
}

void o_uptxn_destroy(o_uptxn_t *up) {
    if (up == nullptr)
        return;
    std::unique_ptr<o_uptxn_t> owned(up);
    Q_event_timer_remove(up->runner_timer);
    Q_state_machine_destroy(up->sm);
    Q_hash_dict_destroy(up->work);
    Q_hash_dict_destroy(up->response);
    owned.reset();
    // Given back last, once the memory is gone, so the run does not count as ended while its
    // object still exists.
    o_txn_running_dec();
}

void o_uptxn_reset(o_uptxn_t *up) {
    if (up == nullptr)
        return;
    up->stored_id = 0;
    up->state = 0;
    up->sub_state = 0;
    up->userid = 0;
    up->stored_ts = 0;
    up->store_type = 0;
    up->processor.clear();
    up->o_id.clear();
    up->send_status = 0;
    up->was_unanswered = false;
    up->exchange = 0;
    up->hold_lock = false;
    up->held_for.clear();
    // Remade with the flags used at creation. The run's own fields, such as tranid, the timer and
    // tried, stay.
    Q_hash_dict_destroy(up->work);
    up->work = Q_hash_dict_create(16, 75, Q_DICT_NOCASE | Q_DICT_SECRET);
    Q_hash_dict_destroy(up->response);
    up->response = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
}

bool o_uptxn_queue_sm_runner(o_uptxn_t *up) {
    if (up == nullptr || up->runner == nullptr || up->el == nullptr)
        return false;
    // Made once, then reused: passing runner again lets a changed runner take effect.
    if (up->runner_timer == nullptr) {
        up->runner_timer = Q_event_timer_add(up->el, up->runner, up);
        if (up->runner_timer == nullptr)
            return false;
        Q_event_timer_set_firecount(up->runner_timer, 1);
    } else {
        Q_event_timer_edit_cb(up->runner_timer, up->runner, up);
    }
    return Q_event_timer_start(up->runner_timer, 0);
}
