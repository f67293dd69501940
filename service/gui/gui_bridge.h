/* The bridge between the service and the operator dialog.
 *
 * The Qt application and the dialog live on the main thread; every function
 * here may be called from any thread.  Calls that touch the dialog are
 * posted to the main thread's event loop (run at once when the caller is the
 * main thread itself, so they also work while that loop is not running).
 *
 * Headless machines: when no display is set (neither DISPLAY nor
 * WAYLAND_DISPLAY) and QT_QPA_PLATFORM is not chosen, the application runs
 * on the "offscreen" platform.  There nobody can dismiss a message box, so
 * o_gui_is_interactive() is false and errors are printed instead of shown.
 *
 * Stopping: o_gui_stop ends the dialog's loop; so do closing the dialog and,
 * once o_gui_stop_on_signals was called without a handler, SIGTERM and
 * SIGINT.
 *
 * Runtime folder: Qt wants XDG_RUNTIME_DIR; a daemon started without a
 * session has none, so o_gui_init sets it to a private folder of its own
 * (mode 0700, owned by the process's user) instead of letting Qt complain.
 */
#ifndef ORDANEL_GUI_GUI_BRIDGE_H
#define ORDANEL_GUI_GUI_BRIDGE_H

#include <corlane/common.h>
#include <corlane/dict.h>

Q_BEGIN_DECLS

/* GUI mode bits (ordanel/guimode). */
#define O_GUI_MODE_NORMAL 0x0u
#define O_GUI_MODE_TOUCHSCREEN 0x1u
#define O_GUI_MODE_FULLSCREEN 0x2u

/* The dialog's feature bits while it exists. */
#define O_GUI_FEATURES 11u

typedef enum { O_GUI_CANCEL_OPERATOR = 0, O_GUI_CANCEL_TIMEOUT = 1 } o_gui_cancel_reason_t;
typedef void (*o_gui_cancel_cb)(o_gui_cancel_reason_t reason, void *arg);

/* Entry pages: what o_gui_entry_type answers once the operator finished one. */
#define O_GUI_ENTRY_SWIPE 1
#define O_GUI_ENTRY_KEYED 2
#define O_GUI_ENTRY_PHONE 3

/* Fields of the keyed page besides the account number. */
#define O_GUI_KEYED_EXPIRY 0x1u
#define O_GUI_KEYED_ZIP 0x2u
#define O_GUI_KEYED_CVV 0x4u
#define O_GUI_KEYED_GIFTPIN 0x8u

struct o_txn;
/* Called from the dialog's side when the operator finished an entry page. */
typedef void (*o_gui_done_cb)(struct o_txn *txn);

/* Creates the application (style "Fusion") and the dialog in the given mode
 * on the calling thread, which becomes the GUI thread.  *argc and argv must
 * outlive the application.  True when both exist (also when they existed
 * already). */
bool o_gui_init(int *argc, char **argv, unsigned mode);
/* O_GUI_FEATURES while the dialog exists, else 0. */
unsigned o_gui_features(void);
/* Runs the dialog's loop on the GUI thread until o_gui_stop (or a close or
 * a stop signal); answers the loop's exit code. */
int o_gui_run(void);
/* Ends the dialog's loop (posted: a stop asked for before o_gui_run ends
 * the loop as soon as it runs). */
void o_gui_stop(void);
void o_gui_hide(void);
/* Destroys the dialog and the application; GUI thread only. */
void o_gui_destroy(void);
/* False when the application runs without a screen a person can see. */
bool o_gui_is_interactive(void);
/* A modal error box (GUI thread; nothing when not interactive). */
void o_gui_display_error(const char *text);

void o_gui_show(void);
void o_gui_show_status(void);
/* Entry pages.  done is called with txn once the operator finished the page;
 * a cancel or a time-out goes to the cancel callback instead.  Leaving the
 * page (o_gui_show_status, o_gui_reset, another page) drops an answer not
 * given yet, so done is never called for a transaction that moved on. */
void o_gui_show_swipe(o_gui_done_cb done, struct o_txn *txn);
void o_gui_show_phone(o_gui_done_cb done, struct o_txn *txn);
/* fields: O_GUI_KEYED_* bits; account, expdate and zip pre-fill the page
 * (NULL for none). */
void o_gui_show_keyed(unsigned fields, o_gui_done_cb done, struct o_txn *txn, const char *account,
                      const char *expdate, const char *zip);
/* O_GUI_ENTRY_* of the finished page, 0 while nothing is entered (and
 * without dialog). */
int o_gui_entry_type(void);
/* A copy of the entered data ("input", "account", "expdate", "zip", "cv",
 * "pin", the swipe keys), the caller's to destroy; empty while nothing is
 * entered. */
Q_hash_dict_t *o_gui_entry_data(void);
/* Drops the entry (type 0, empty data), the page's data callback and the
 * idle time-out, and allows Cancel again.  Runs on the GUI thread after the
 * calls posted before it; returns once it ran. */
void o_gui_reset(void);
void o_gui_set_can_cancel(bool can_cancel);
/* The dialog calls cb on the GUI thread with O_GUI_CANCEL_OPERATOR when the
 * operator cancels and O_GUI_CANCEL_TIMEOUT when an entry times out.  NULL
 * clears it.  Nothing happens while no dialog exists. */
void o_gui_set_cancel_cb(o_gui_cancel_cb cb, void *arg);
void o_gui_set_status(const char *text);

/* True from the moment an entry page (swipe, keyed card, phone) is shown
 * until the flow moves on from it (the status page, another page, a reset or
 * a hide): a transaction then waits for the operator. */
bool o_gui_entry_waiting(void);

/* SIGTERM and SIGINT: with on_signal NULL they end the dialog's loop like
 * closing the dialog; otherwise each one calls on_signal on the GUI thread
 * and the loop goes on.  Call early, before other threads start; false when
 * the handlers could not be installed. */
bool o_gui_stop_on_signals(void (*on_signal)(void));

/* Test bed: when the environment variable ORDANEL_FAKE_GUI names a JSON
 * script at o_gui_init, a headless stand-in serves every call above instead
 * of the dialog (see gui_fake.cpp).  Its script path while active, else
 * NULL; start-up logs a warning when it is set. */
const char *o_gui_fake_script(void);

/* Test bed: when ORDANEL_GUI_AUTOPILOT names a JSON script at o_gui_init,
 * the real dialog runs and a script plays key presses and clicks on its
 * pages (see gui_autopilot.cpp); o_gui_init fails when the script cannot be
 * used.  Its script path while active, else NULL; start-up logs a warning
 * when it is set and refuses to start when ORDANEL_FAKE_GUI is set too. */
const char *o_gui_autopilot_script(void);

Q_END_DECLS

#endif
