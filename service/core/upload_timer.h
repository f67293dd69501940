/* Timers that start the upload of stored (standin) transactions.
 *
 * The upload itself is started by request intake, which registers its
 * starter here (o_upload_set_starter).  The starter runs on the service
 * loop, as a task right away and then every upload interval from the
 * stored timer.  Without a registered starter the timers fire and do
 * nothing.
 */
#ifndef ORDANEL_CORE_UPLOAD_TIMER_H
#define ORDANEL_CORE_UPLOAD_TIMER_H

#include <corlane/event.h>

/* The starter called by the tasks and the stored timer (NULL clears it). */
void o_upload_set_starter(Q_event_cb cb, void *arg);

/* standin/upload_interval in minutes, 15 when missing, empty, 0 or not a
 * number, times 60000. */
uint64_t o_standin_upload_interval_ms(void);

/* Queues the starter at once, then (re)arms the stored timer with ms. */
void o_start_stored_upload_timer(Q_event_t *el, uint64_t ms);
/* Queues the starter at once; the first call only also arms the stored
 * timer with the upload interval when that lies in 1 to 120000 ms, else
 * with 120000 ms. */
void o_start_queued_upload_timer(Q_event_t *el);
/* With standin/enabled true and no stored timer yet, arms one with the
 * upload interval. */
void o_start_standin_timer(Q_event_t *el);
/* True while a stored timer exists. */
bool o_stored_timer_exists(void);

/* Removes the stored timer and forgets the first-call mark (shutdown, after
 * the loop stopped). */
void o_upload_timers_deinit(void);

#endif
