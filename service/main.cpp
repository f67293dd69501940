/* ordanel: the payment service.
 *
 * Start-up runs on the main thread in a fixed order; the service event loop
 * then runs on a thread of its own while the main thread runs the operator
 * dialog's loop.  Once the service is told to stop (the shutdown action,
 * SIGTERM or SIGINT) it takes no new work, and a 500 ms check on the event
 * loop ends the dialog's loop when nothing runs any more; an idle service
 * runs no such check.  Shutdown tears the modules down in reverse order.
 *
 * A stop signal is a graceful stop: what was taken completes (a terminal
 * sale in flight gets its answer, receipt and card removal) within
 * stop_grace_ms; only a transaction waiting for the operator on an entry
 * page of the dialog is cancelled at once, since nobody is expected to
 * finish an entry while the service stops.  What still runs when the grace
 * runs out is cancelled (an approval that cannot complete is reversed),
 * except a transaction whose payment request went out: it keeps its answer
 * time-out and the grace again after it (grace_over).  A second signal ends
 * the grace at once, with the same exception.
 *
 * Exit codes: 0 after a normal shutdown, 1 for a command-line error, 2 when
 * start-up fails (or the service loop ends on its own).
 *
 * Every wait in shutdown is bounded: connections get 100 ms to finish and
 * 5000 ms to disconnect, transactions still running after their answers
 * 5000 ms to end, the loop thread 5000 ms more to return, the log 5000 ms to
 * write what is queued.
 */
#include "comm/comm.h"
#include "comm/comm_dispatch.h"
#include "comm/comm_quorvan.h"
#include "core/db.h"
#include "core/denylist.h"
#include "core/devices.h"
#include "core/deviceserver.h"
#include "core/keystore.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/shared.h"
#include "core/startup.h"
#include "core/txn.h"
#include "gui/gui_bridge.h"
#include "seams.h"

#include <corlane/clock.h>
#include <corlane/event.h>
#include <corlane/thread.h>
#include <kestrix/kestrix.h>
#include <slipwell/rcpt.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t up_check_ms = 500;
constexpr uint64_t finish_ms = 100;
constexpr uint64_t disconnect_ms = 5000;
constexpr uint64_t loop_return_grace_ms = 5000;
constexpr uint64_t running_end_ms = 5000;
constexpr uint64_t stop_grace_ms = 15000;

bool gui_up = false;
// Request intake is up: every way out of start-up must take it down again.
bool comm_up = false;

void stop_comm() {
    if (comm_up) {
        comm_deinit();
        comm_dispatch_deinit();
        comm_up = false;
    }
}
Q_thread_t *el_thread = nullptr;
std::atomic<Q_event_timer_t *> up_timer{nullptr};
Q_event_timer_t *grace_timer = nullptr; // made before the loop thread starts
std::atomic<int> stop_signals{0};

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

/* The service stopped taking work: from now on the up check watches for
 * the end of what still runs. */
void arm_up_check() {
    Q_event_timer_start(up_timer.load(), up_check_ms);
}

/* One line on standard error, written whole by one write: the stop's
 * lines come from the dialog's thread (a signal) and the loop's (the end of
 * the grace), a log written to the console goes there too, and a line must
 * not land inside another. */
void say_line(std::string line) {
    line += '\n';
    fflush(stderr);
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

/* A line on standard error for whoever stopped the service: the log is not
 * where a person who sent the signal looks while waiting for the exit. */
void say_stopping(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say_stopping(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    say_line(buf);
}

/* What the stop waits for and how long at most, as the signal is taken. */
void say_what_the_stop_waits_for(bool second_signal) {
    const uint64_t running = o_txn_running_held_cnt();
    if (running == 0) {
        say_stopping("%s: stopping: nothing runs; exiting", O_APP_NAME);
        return;
    }
    int64_t due = 0;
    const size_t at_server = o_txn_payment_answers_due(&due);
    const long long grace_s = static_cast<long long>(stop_grace_ms / 1000);
    const long long server_s = at_server == 0 ? 0 : std::max<int64_t>(due - Q_time_mono_ms(), 0) / 1000 + 1;
    if (second_signal) {
        say_stopping("%s: second stop signal: cancelling what runs now%s", O_APP_NAME,
                     at_server == 0 ? "" : ", but a sale whose request went to the payment server");
    } else {
        say_stopping("%s: stopping: nothing new is taken; waiting up to %lld s for %llu running "
                     "transaction(s) to end, then cancelling them (a second signal cancels them at once)",
                     O_APP_NAME, grace_s, static_cast<unsigned long long>(running));
    }
    if (at_server != 0)
        say_stopping("%s: %zu of them sent a request to the payment server: not cancelled before its answer "
                     "time-out and %lld s after it, at most %lld s from now",
                     O_APP_NAME, at_server, grace_s, server_s + grace_s);
}

/* The stop's grace ran out with work still running: it is cancelled, and
 * the dialog's loop ends without waiting for the cancels to wind down
 * (shutdown bounds that wait itself).  A transaction whose payment request
 * went out is spared until its answer time-out and a grace more for what
 * follows the answer (receipt, card removal): cancelled while the server
 * may approve, it would answer the caller without the server's answer, and
 * no reversal could be sent for an approval not yet known.  The check runs
 * again when the last of those is due. */
void grace_over(Q_event_t *, Q_event_type_t, Q_io_t *, void *) {
    const uint64_t running = o_txn_running_held_cnt();
    if (running == 0)
        return;
    int64_t spared_until = 0;
    const size_t asked = o_txn_cancel_all(O_CANCEL_REQUEST, stop_grace_ms, &spared_until);
    if (asked != 0)
        o_logging_log(
            O_LOG_WARN, 0, O_LOGID_SYS,
            "DEINIT: %zu transaction(s) still running after the stop's %llu s grace: cancelling them", asked,
            static_cast<unsigned long long>(stop_grace_ms / 1000));
    if (spared_until != 0) {
        const int64_t wait_ms = std::max<int64_t>(spared_until - Q_time_mono_ms(), 1);
        o_logging_log(O_LOG_WARN, 0, O_LOGID_SYS,
                      "DEINIT: waiting up to %lld s for the payment server to answer what was sent to it",
                      static_cast<long long>((wait_ms + 999) / 1000));
        say_stopping("%s: still stopping: waiting up to %lld s more for the payment server to answer what "
                     "was sent to it, and for what follows the answer",
                     O_APP_NAME, static_cast<long long>((wait_ms + 999) / 1000));
        Q_event_timer_start(grace_timer, static_cast<uint64_t>(wait_ms));
        return;
    }
    o_gui_stop();
}

/* SIGTERM or SIGINT, on the dialog's thread. */
void on_stop_signal() {
    if (stop_signals.fetch_add(1) != 0) {
        o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, "DEINIT: second stop signal: not waiting any longer");
        say_what_the_stop_waits_for(true);
        Q_event_timer_start(grace_timer, 0);
        return;
    }
    o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS,
                  "DEINIT: stop signal: what runs may end within %llu s, nothing new is taken",
                  static_cast<unsigned long long>(stop_grace_ms / 1000));
    // The up check is armed by the shutdown hook (or was, by a shutdown
    // action before the signal).
    o_shutdown();
    say_what_the_stop_waits_for(false);
    if (o_gui_entry_waiting())
        o_devices_gui_canceled(O_GUI_CANCEL_OPERATOR, nullptr);
    Q_event_timer_start(grace_timer, stop_grace_ms);
    if (!o_up())
        o_gui_stop(); // nothing runs: no need to wait for the up check
}

void *o_run_el_loop(void *) {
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
        o_logging_log(O_LOG_CRIT, 0, O_LOGID_SYS, "DEINIT: the service event loop stopped unexpectedly");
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
    // Terminals and listeners of the device server go while logging and the
    // deny list still take their last lines.
    o_deviceserver_stop_all();
    o_gui_hide();
    o_gui_destroy();
    gui_up = false;
    o_txn_deinit();
    db_deinit();
    o_deinit();
    o_bl_deinit();
    Q_rcpt_deinit();
    o_logging_deinit();
    o_crash_handler_deinit();
    o_destroy_argv0();
    QD_deinit();
    o_setting_source_set(nullptr, nullptr);
}

int fail_startup(int *argc, char **argv, const o_options_t &opts, const char *err) {
    o_logging_log(O_LOG_CRIT, 0, O_LOGID_SYS, "INIT FAILED: Cannot start: %s", err);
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
    comm_quorvan_deinit();
    stop_comm();
    // Listeners already started live on the loop: they go before it does.
    o_deviceserver_stop_all();
    o_destroy_el();
    deinit();
    return 2;
}

bool init_logging(char *err, size_t errlen) {
    o_logging_startinfo_t info{};
    info.version = o_version();
    info.start_ts = o_start_ts();
    info.ini_path = o_ini_path();
    info.ini_directory = o_ini_directory();
    info.loop_type = o_loop_type();
    return o_logging_init(o_el(), &info, err, errlen);
}

/* Starts the device-server listeners of the settings 32 to 35, in this
 * order; the first failure fails start-up. */
bool start_device_servers(char *err, size_t errlen) {
    for (o_setting_t id : {O_DEVICE_SERVER_IPSERVER, O_DEVICE_SERVER_IPSERVER_STANDALONE,
                           O_DEVICE_SERVER_SSLSERVER, O_DEVICE_SERVER_SSLSERVER_STANDALONE}) {
        if (!o_deviceserver_start_int(id, err, errlen))
            return false;
    }
    return true;
}

/* Waits, bounded, for the transactions still running once every answer is
 * out: a request answered before its clean-up (a terminal closed after a
 * device-only request's answer) still runs on the loop, and a loop stopped
 * under it would leave it neither ended nor freed. */
void wait_for_running_transactions() {
    const uint64_t running = o_txn_running_cnt();
    if (running == 0)
        return;
    o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, "DEINIT: waiting for %llu running transaction(s) to end",
                  static_cast<unsigned long long>(running));
    if (!o_txn_wait_none_running(running_end_ms))
        o_logging_log(O_LOG_CRIT, 0, O_LOGID_SYS, "DEINIT: %llu transaction(s) did not end in time",
                      static_cast<unsigned long long>(o_txn_running_cnt()));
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

// Every connection holds a descriptor: the soft limit on open files (often
// 1024) is raised to the hard one, so that the connection limits bind
// before the descriptors run out.
static void raise_open_file_limit() {
    struct rlimit rl {};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) {
        return;
    }
    const rlim_t was = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) == 0) {
        o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, "Open files: the soft limit is raised from %llu to %llu",
                      static_cast<unsigned long long>(was), static_cast<unsigned long long>(rl.rlim_max));
    }
}

int main(int argc, char **argv) {
    /* Installed before any thread starts; the graceful stop is given once
     * the service runs (a signal during start-up is taken then, when the
     * dialog's loop reads it). */
    o_gui_stop_on_signals(nullptr);
    signal(SIGPIPE, SIG_IGN);

    o_reset_conf_state();
    o_setup_argv0(argc > 0 ? argv[0] : nullptr);
    o_version();
    o_build_ts();

    o_options_t opts;
    std::string usage;
    std::string why;
    if (!o_parse_cmdline(argc, argv, &opts, &usage, &why)) {
        // What was refused goes first, on its own stream: the usage alone
        // leaves the user to guess which argument was wrong.
        fprintf(stderr, "ordanel: %s\n", why.c_str());
        fflush(stderr);
        fputs(usage.c_str(), stdout);
        fflush(stdout);
        o_destroy_argv0();
        return 1;
    }
    /* The two test beds replace each other's dialog: one at a time. */
    if (!Q_str_isempty(getenv("ORDANEL_FAKE_GUI")) && !Q_str_isempty(getenv("ORDANEL_GUI_AUTOPILOT"))) {
        fprintf(stderr, "%s cannot start: ORDANEL_FAKE_GUI and ORDANEL_GUI_AUTOPILOT exclude each other\n",
                O_APP_NAME);
        o_destroy_argv0();
        return 2;
    }
    /* Every seam a lower layer leaves to a higher one is filled here, once,
     * before any module starts (seams.h). */
    o_seams_install();

    // Room for a refusal that names its setting, its file and the value.
    char err[1024] = "";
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
    if (!init_logging(err, sizeof err))
        return fail_startup(&argc, argv, opts, err);
    raise_open_file_limit();
    if (const char *script = o_gui_fake_script())
        o_logging_log(O_LOG_WARN, 0, O_LOGID_SYS,
                      "TEST BED: the operator dialog is a headless stand-in playing %s", script);
    if (const char *script = o_gui_autopilot_script())
        o_logging_log(O_LOG_WARN, 0, O_LOGID_SYS,
                      "TEST BED: the operator dialog is driven by the autopilot script %s", script);
    if (o_ini_status() != 0) {
        o_logging_log(O_LOG_CRIT, 0, O_LOGID_SYS, "CONFIG ERROR: %s", o_ini_error());
        // Said where whoever started the service looks: it starts, and
        // takes no work until the file is corrected.
        say_line(o_settings_error_notice());
    }
    if (!o_init(err, sizeof err))
        return fail_startup(&argc, argv, opts, err);
    if (!comm_init(o_el(), err, sizeof err))
        return fail_startup(&argc, argv, opts, err);
    comm_up = true;
    if (!db_init(err, sizeof err))
        return fail_startup(&argc, argv, opts, err);
    if (!comm_quorvan_init(err, sizeof err))
        return fail_startup(&argc, argv, opts, err);
    o_txn_init();
    o_devices_init(o_el());
    if (const char *dir = getenv("ORDANEL_FAKE_TERMINALS"); dir != nullptr && *dir != '\0') {
        o_logging_log(O_LOG_WARN, 0, O_LOGID_SYS,
                      "TEST BED: device type fake plays the scripted terminals in %s", dir);
        o_devices_enable_fake(dir);
    }
    if (const char *links = getenv("ORDANEL_TEST_LINKS"); links != nullptr && *links != '\0') {
        o_logging_log(O_LOG_WARN, 0, O_LOGID_SYS,
                      "TEST BED: HID, Bluetooth and accessory devices reach the test links in %s", links);
        std::string why;
        if (!o_devices_enable_test_links(links, why))
            return fail_startup(&argc, argv, opts, why.c_str());
    }
    if (const char *file = getenv("ORDANEL_TEST_DEVICE_LISTS"); file != nullptr && *file != '\0') {
        o_logging_log(O_LOG_WARN, 0, O_LOGID_SYS, "TEST BED: device lists from %s", file);
        std::string why;
        if (!o_devices_enable_test_lists(file, why))
            return fail_startup(&argc, argv, opts, why.c_str());
    }
    ms_keystore_init();
    pwd_keystore_init();
    o_bl_init();
    Q_rcpt_init();
    {
        const std::string product = std::string(O_APP_NAME) + " " + o_version();
        if (!QD_init(o_el(), product.c_str())) {
            snprintf(err, sizeof err, "Failed to start the device library");
            return fail_startup(&argc, argv, opts, err);
        }
    }
    o_deviceserver_register();
    if (!start_device_servers(err, sizeof err))
        return fail_startup(&argc, argv, opts, err);

    /* Up before the loop runs, so the first up check cannot end the dialog's
     * loop before the service ever was up.  The check and the stop's grace
     * exist before a signal or a shutdown may arm them. */
    up_timer.store(Q_event_timer_add(o_el(), up_checker, nullptr));
    grace_timer = Q_event_timer_add(o_el(), grace_over, nullptr);
    Q_event_timer_set_firecount(grace_timer, 1);
    o_set_shutdown_hook(arm_up_check);
    o_start();
    o_gui_stop_on_signals(on_stop_signal);
    el_thread = Q_thread_create(o_run_el_loop, nullptr, "ordanel-loop");
    if (!el_thread) {
        o_set_shutdown_hook(nullptr);
        Q_event_timer_remove(up_timer.exchange(nullptr));
        Q_event_timer_remove(grace_timer);
        grace_timer = nullptr;
        o_stop();
        stop_comm();
        snprintf(err, sizeof err, "Failed to start the service event loop thread");
        return fail_startup(&argc, argv, opts, err);
    }
    o_gui_run();
    /* The dialog's loop is over: a transaction waiting for the operator on
     * an entry page would wait for ever, so it is cancelled as by the
     * dialog's Cancel.  One that merely holds the dialog (a terminal's) goes
     * on. */
    if (o_gui_entry_waiting())
        o_devices_gui_canceled(O_GUI_CANCEL_OPERATOR, nullptr);

    /* Shutdown: answers owed to connections are delivered before the loop ends. */
    o_stop();
    /* The stand-alone loops o_stop cancelled give their terminals back (and
     * free themselves) on the loop: let them, for a while. */
    for (int i = 0; i < 500 && o_txn_uid_count_prefix("o_int_standalone") > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    comm_quiesce(disconnect_ms);
    wait_for_running_transactions();
    /* The payment-server connections close on the loop: let go of them
     * while it still runs, or their sockets and TLS state are never freed;
     * a flow still running makes no new one. */
    comm_quorvan_close();
    if (!stop_event_loop()) {
        o_logging_log(O_LOG_CRIT, 0, O_LOGID_SYS,
                      "DEINIT: the service event loop did not stop in time; exiting without it");
        o_logging_deinit();
        _exit(2); // not a clean stop: say so to whoever started us
    }
    Q_thread_join(el_thread, nullptr);
    el_thread = nullptr;
    o_set_shutdown_hook(nullptr);
    Q_event_timer_remove(up_timer.exchange(nullptr));
    Q_event_timer_remove(grace_timer);
    grace_timer = nullptr;
    o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, "DEINIT %s is exiting ...", O_APP_NAME);
    pwd_keystore_deinit();
    ms_keystore_deinit();
    o_devices_deinit();
    comm_quorvan_deinit();
    stop_comm();
    deinit();
    o_destroy_el();
    bool failed;
    {
        std::lock_guard lock(loop_mutex);
        failed = loop_failed;
    }
    return failed ? 2 : 0;
}
