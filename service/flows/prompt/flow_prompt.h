/* The flows that put one question or message on the payment terminal or the
 * operator dialog and fold the answer into the transaction: PIN, security
 * code, card removal, the confirmations, ZIP, screen clearing, the fallback
 * message, the fixed delays, tip and cash back, keyed and swiped entry, and
 * the stand-alone requests (reqconfirm, reqinput, reqsignature).
 *
 * Every builder answers a new machine that its caller owns; a flow that
 * includes one inserts it and destroys its own copy at once.  The machines
 * run with the transaction as their data, on the service loop under the
 * transaction's runner_mutex; the device completion (o_devices_event_done)
 * and the operator dialog's completion (o_devices_wait_for_gui) wake them.
 */
#ifndef ORDANEL_FLOWS_PROMPT_FLOW_PROMPT_H
#define ORDANEL_FLOWS_PROMPT_FLOW_PROMPT_H

#include "flows/stages.h"

#include <corlane/sm.h>

#include <cstdint>

/* ---- single prompts (flows/prompt/flow_prompts.cpp) ---- */

Q_state_machine_t *o_create_state_machine_pin(void);
Q_state_machine_t *o_create_state_machine_seccode(void);
Q_state_machine_t *o_create_state_machine_removecard(void);
Q_state_machine_t *o_create_state_machine_confirmamount(void);
Q_state_machine_t *o_create_state_machine_confirmfood(void);
Q_state_machine_t *o_create_state_machine_confirmretry(void);
Q_state_machine_t *o_create_state_machine_device_reqzip(void);
Q_state_machine_t *o_create_state_machine_clearscreen(void);
Q_state_machine_t *o_create_state_machine_fallbackmessage(void);
Q_state_machine_t *o_create_state_machine_delay_2s(void);
Q_state_machine_t *o_create_state_machine_delay_6s(void);
Q_state_machine_t *o_create_state_machine_delay_30s(void);
Q_state_machine_t *o_create_state_machine_delay_2m(void);

/* ---- tip and cash back (flows/prompt/flow_tip.cpp) ---- */

Q_state_machine_t *o_create_state_machine_tip(void);
Q_state_machine_t *o_create_state_machine_tip_standalone(void);
Q_state_machine_t *o_create_state_machine_cashback(void);

/* ---- keyed and swiped entry (flows/prompt/flow_key_swipe.cpp) ---- */

Q_state_machine_t *o_create_state_machine_key(void);
Q_state_machine_t *o_create_state_machine_key_device(void);
Q_state_machine_t *o_create_state_machine_key_gui(void);
Q_state_machine_t *o_create_state_machine_swipe(void);
Q_state_machine_t *o_create_state_machine_swipe_device(void);
Q_state_machine_t *o_create_state_machine_swipe_gui(void);
/* "Clean up GUI": the clean-up machine of the operator-dialog entry flows;
 * it puts the dialog back on its status page. */
Q_state_machine_t *o_create_state_machine_cleanup_gui(void);

/* ---- stand-alone requests (flows/prompt/flow_requests.cpp) ---- */

Q_state_machine_t *o_create_state_machine_reqconfirm(void);
Q_state_machine_t *o_create_state_machine_reqinput(void);
Q_state_machine_t *o_create_state_machine_reqinput_device(void);
Q_state_machine_t *o_create_state_machine_reqinput_list_device(void);
Q_state_machine_t *o_create_state_machine_reqphonenum_gui(void);
Q_state_machine_t *o_create_state_machine_reqsignature(void);

#endif
