/* Start-up's one fill of the service's seams.
 *
 * A lower layer reaches a higher one only through a seam: a table or a
 * callback the lower layer declares with a working default, and that a
 * higher layer fills.  This file sits above every layer, so it is the one
 * place where start-up fills them all for production:
 *
 *   seam (header)                          filled with
 *   o_setting_source_set (core/shared.h)   the settings file's values
 *   intake_seam() (core/intake_seam.h)     intake's validator and internal
 *                                          transactions (comm_connect_core)
 *   comm_env().txn (comm/comm_seam.h)      the transaction as dispatch runs
 *                                          it (comm_dispatch_init)
 *   txn_seam() (core/txn_seam.h)           intake's state destruction and
 *                                          running-count signal
 *                                          (comm_dispatch_init), the device
 *                                          registry and operator dialog
 *                                          (o_devices_connect_seam), the
 *                                          payment class of an action
 *   comm_env().db_cleanup, db_stall_check  the database's upkeep
 *   db_set_pending_check (core/db.h)       intake's configuration-change mark
 *   comm_dispatch_env().device_list        the device registry's lists
 *     (comm/comm_dispatch.h)
 *
 * Every other entry of those tables keeps the default its own module gives
 * it.  The test hooks (db_set_log_hook, db_set_step_hook,
 * comm_quorvan_set_log_hook, o_upload_set_log_hook) stay empty in
 * production, and main fills the shutdown hook with its own up check.
 *
 * Tests do not call this: each replaces only the entries it is about, after
 * the seam's reset, and resets the seam again when it ends.
 */
#ifndef ORDANEL_SEAMS_H
#define ORDANEL_SEAMS_H

/* Fills every seam above.  Called once by main, before the settings file is
 * read and before any module starts (every fill only stores functions). */
void o_seams_install(void);

#endif
