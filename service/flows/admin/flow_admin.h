/* Administration of the running service: a settings change and the
 * shutdown, both waiting for running transactions. */
#ifndef ORDANEL_FLOWS_ADMIN_FLOW_ADMIN_H
#define ORDANEL_FLOWS_ADMIN_FLOW_ADMIN_H

#include <corlane/sm.h>

/* "Modify configuration" */
Q_state_machine_t *o_create_state_machine_modify_config(void);
/* "Shutdown" */
Q_state_machine_t *o_create_state_machine_shutdown(void);

/* A shutdown was accepted (for good: the service stops). */
bool o_shutdown_pending(void);
/* Forgets an accepted shutdown (tests that run several in one process). */
void o_shutdown_pending_reset(void);

#endif
