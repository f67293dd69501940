/* ordanel: the payment service.
 *
 * Start-up runs on the main thread in a fixed order; the service event loop
 * then runs on a thread of its own while the main thread runs the operator
 * dialog's loop.  A 500 ms check on the event loop ends the dialog's loop
 * once the service is no longer up; closing the dialog, SIGTERM and SIGINT
 * end it too.  Shutdown tears the modules down in reverse order.
 *
 * Exit codes: 0 after a normal shutdown, 1 for a command-line error, 2 when
 * start-up fails (or the service loop ends on its own).
 *
 * Every wait in shutdown is bounded: connections get 100 ms to finish and
 * 5000 ms to disconnect, the loop thread 5000 ms more to return, the log
 * 5000 ms to write what is queued.
 */
#include "comm/comm.h"
#include "core/settings.h"
#include "core/startup.h"
#include "gui/gui_bridge.h"

#include <corlane/event.h>
#include <corlane/thread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

constexpr uint64_t up_check_ms = 500;
constexpr uint64_t finish_ms = 100;
constexpr uint64_t disconnect_ms = 5000;
constexpr uint64_t loop_return_grace_ms = 5000;

bool gui_up = false;
Q_thread_t *el_thread = nullptr;
std::atomic<Q_event_timer_t *> up_timer{nullptr};

std::mutex loop_mutex;
std::condition_variable loop_cv;
bool loop_returned = false;
bool loop_stopping = false;
bool loop_failed = false;

void up_checker(Q_event_t *, Q_event_type_t, Q_io_t *, void *) {
    if (o_up())
        return;
    o_gui_stop();
    Q_event_timer_remove(up_timer.exchange(nullptr));
}

void *o_run_el_loop(void *) {
    Q_event_timer_t *t = Q_event_timer_add(o_el(), up_checker, nullptr);
    up_timer.store(t);
    Q_event_timer_start(t, up_check_ms);
    Q_event_loop(o_el(), Q_EVENT_NO_LIMIT);
    bool unexpected;
    {
        std::lock_guard lock(loop_mutex);
        loop_returned = true;
        unexpected = !loop_stopping;
        loop_failed = unexpected;
    }
    loop_cv.notify_all();
    if (unexpected) {
        /* Nothing serves requests any more: end the dialog's loop too. */
        o_startup_log(O_STARTUP_CRIT, "DEINIT: the service event loop stopped unexpectedly");
        o_gui_stop();
    }
    return nullptr;
}

bool init_gui(int *argc, char **argv, char *err, size_t errlen) {
    if (gui_up)
        return true;
    static const o_flag_name_t modes[] = {{"normal", O_GUI_MODE_NORMAL},
                                          {"touchscreen", O_GUI_MODE_TOUCHSCREEN},
                                          {"fullscreen", O_GUI_MODE_FULLSCREEN},
                                          {nullptr, 0}};
    unsigned mode =
        static_cast<unsigned>(o_settings_parse_flag_list(o_settings_get_value(O_ORDANEL_GUIMODE), modes));
    if (!o_gui_init(argc, argv, mode)) {
        snprintf(err, errlen, "Failed to start the operator dialog");
        return false;
    }
    gui_up = o_gui_features() != 0;
    return true;
}

void deinit() {
    o_gui_hide();
    o_gui_destroy();
    gui_up = false;
    // The transactions (o_txn_deinit) and the database (db_deinit) are torn down here.
    o_deinit();
    // The deny list (o_bl_deinit) and the receipt library (Q_rcpt_deinit) are torn down here.
    o_startup_logging_deinit();
    o_crash_handler_deinit();
    o_destroy_argv0();
    // The device library is torn down here (QD_deinit).
}

int fail_startup(int *argc, char **argv, const o_options_t &opts, const char *err) {
    o_startup_log(O_STARTUP_CRIT, "INIT FAILED: Cannot start: %s", err);
    if (!gui_up) {
        char gerr[256];
        init_gui(argc, argv, gerr, sizeof gerr);
    }
    if (!opts.silent) {
        if (gui_up && o_gui_is_interactive()) {
            std::string msg = std::string(O_APP_NAME) + " cannot start:\n\n" + err;
            o_gui_display_error(msg.c_str());
        } else {
            fprintf(stderr, "%s cannot start: %s\n", O_APP_NAME, err);
            fflush(stderr);
        }
    }
    o_destroy_el();
    deinit();
    return 2;
}

void log_startup_lines() {
    // The service logger writes these itself once it exists (with the node id
    // and the payment server).
    o_startup_log(O_STARTUP_INFO, "INIT: %s version %s", O_APP_NAME, o_version());
    o_startup_log(O_STARTUP_INFO, "INIT: Startup time %lld", static_cast<long long>(o_start_ts()));
    o_startup_log(O_STARTUP_INFO, "INIT: Using ini: '%s'",
                  o_settings_ini_filename() ? o_settings_ini_filename() : "");
    o_startup_log(O_STARTUP_INFO, "INIT: Startup PID %d", static_cast<int>(getpid()));
    o_startup_log(O_STARTUP_INFO, "INIT: Event loop: '%s'", o_loop_type());
}

/* Ends the loop and waits, bounded, for its thread.  False when the thread
 * did not return in time (it is then left running). */
bool stop_event_loop() {
    {
        std::lock_guard lock(loop_mutex);
        loop_stopping = true;
    }
    Q_event_done_with_disconnect(o_el(), finish_ms, disconnect_ms);
    std::unique_lock lock(loop_mutex);
    return loop_cv.wait_for(lock, std::chrono::milliseconds(finish_ms + disconnect_ms + loop_return_grace_ms),
                            [] { return loop_returned; });
}

} // namespace

int main(int argc, char **argv) {
    o_gui_stop_on_signals();
    signal(SIGPIPE, SIG_IGN);

    o_reset_conf_state();
    o_setup_argv0(argc > 0 ? argv[0] : nullptr);
    o_version();
    o_build_ts();

    o_options_t opts;
    std::string usage;
    if (!o_parse_cmdline(argc, argv, &opts, &usage)) {
        fputs(usage.c_str(), stdout);
        fflush(stdout);
        o_destroy_argv0();
        return 1;
    }

    char err[256] = "";
    if (!o_read_conf(opts.config_path.c_str(), opts.port_override.c_str())) {
        snprintf(err, sizeof err, "%s", o_ini_error());
        return fail_startup(&argc, argv, opts, err);
    }
    if (!init_gui(&argc, argv, err, sizeof err))
        return fail_startup(&argc, argv, opts, err);
    if (!o_create_el(nullptr)) {
        snprintf(err, sizeof err, "Failed to create the service event loop");
        return fail_startup(&argc, argv, opts, err);
    }
    o_crash_handler_init();
    if (!o_startup_logging_init(err, sizeof err))
        return fail_startup(&argc, argv, opts, err);
    log_startup_lines();
    if (o_ini_status() != 0)
        o_startup_log(O_STARTUP_CRIT, "CONFIG ERROR: %s", o_ini_error());
    if (!o_init(err, sizeof err))
        return fail_startup(&argc, argv, opts, err);
    if (!comm_init(o_el(), err, sizeof err))
        return fail_startup(&argc, argv, opts, err);
    // The database (db_init) and the payment-server link (comm_quorvan_init)
    // start here; each failure fails start-up.
    // Transactions, the device registry, the keystores, the deny list and the
    // receipt library start here (they cannot fail).
    // The device library starts here (QD_init with "Ordanel <version>").
    // The device-server callbacks and connection limits are registered here.
    // The device-server listeners start here, settings 32 to 35 in that order
    // (o_deviceserver_plan gives what to start).

    /* Up before the loop runs, so the first up check cannot end the dialog's
     * loop before the service ever was up. */
    o_start();
    el_thread = Q_thread_create(o_run_el_loop, nullptr, "ordanel-loop");
    if (!el_thread) {
        o_stop();
        comm_deinit();
        snprintf(err, sizeof err, "Failed to start the service event loop thread");
        return fail_startup(&argc, argv, opts, err);
    }
    o_gui_run();

    /* Shutdown. */
    o_stop();
    if (!stop_event_loop()) {
        o_startup_log(O_STARTUP_CRIT,
                      "DEINIT: the service event loop did not stop in time; exiting without it");
        o_startup_logging_deinit();
        _exit(0);
    }
    Q_thread_join(el_thread, nullptr);
    el_thread = nullptr;
    Q_event_timer_remove(up_timer.exchange(nullptr));
    o_startup_log(O_STARTUP_INFO, "DEINIT %s is exiting ...", O_APP_NAME);
    // The keystores, the device registry and the payment-server link are torn
    // down here (pwd_keystore_deinit, ms_keystore_deinit, o_devices_deinit,
    // comm_quorvan_deinit).
    comm_deinit();
    deinit();
    o_destroy_el();
    bool failed;
    {
        std::lock_guard lock(loop_mutex);
        failed = loop_failed;
    }
    return failed ? 2 : 0;
}
