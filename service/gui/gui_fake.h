/* The headless stand-in for the operator dialog (gui_fake.cpp).  Only the
 * bridge calls these: while the stand-in is active every o_gui_* call is
 * handed to it, so callers cannot tell it from the dialog. */
#ifndef ORDANEL_GUI_GUI_FAKE_H
#define ORDANEL_GUI_GUI_FAKE_H

#include "gui/gui_bridge.h"

/* Read end of the stop-signal pipe, or -1 (defined by the bridge). */
int gui_signal_fd();
/* A stop signal came: runs the handler given to o_gui_stop_on_signals and
 * answers true, or answers false when the loop is to end (no handler). */
bool gui_stop_signal_handled();

bool gui_fake_active();
/* Starts the stand-in with the script; false (reason printed to stderr) when
 * the script cannot be read or is not valid. */
bool gui_fake_init(const char *script);
const char *gui_fake_script();
unsigned gui_fake_features();
int gui_fake_run();
void gui_fake_stop();
void gui_fake_destroy();
/* Records a call that has no effect on the stand-in; text may be NULL. */
void gui_fake_note(const char *op, const char *text);
void gui_fake_show_status();
void gui_fake_reset();
void gui_fake_set_can_cancel(bool can_cancel);
void gui_fake_set_cancel_cb(o_gui_cancel_cb cb, void *arg);
void gui_fake_show_page(int type, unsigned fields, o_gui_done_cb done, struct o_txn *txn, const char *account,
                        const char *expdate, const char *zip);
int gui_fake_entry_type();
Q_hash_dict_t *gui_fake_entry_data();

#endif
