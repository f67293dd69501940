/* The bridge between the service and the operator dialog (operator_dialog.h).
 *
 * Calls that change the dialog are posted to the GUI thread in call order,
 * with copies of their arguments.  o_gui_reset runs there too, but the
 * caller waits for it: once it returns, the entry is gone and the idle timer
 * stopped, and it never overtakes a call posted before it.  It runs at once
 * on the GUI thread and while the dialog's loop is not running.
 *
 * With ORDANEL_FAKE_GUI set at o_gui_init, every call goes to the headless
 * stand-in of gui_fake.cpp instead. */
#include "gui/gui_bridge.h"
#include "gui/gui_autopilot.h"
#include "gui/gui_fake.h"
#include "gui/operator_dialog.h"

#include <QApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QString>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Bridge {
    std::mutex mu; /* guards the pointers against destroy while other threads post */
    std::unique_ptr<QApplication> app;
    std::unique_ptr<OperatorDialog> dialog;
    QSocketNotifier *signal_notifier = nullptr; /* owned by app */
    bool loop_running = false;                  /* o_gui_run is in the loop */
    std::condition_variable done_cv;            /* a waited-for call ran, or the loop ended */
};

Bridge &bridge() {
    static Bridge b;
    return b;
}

int signal_pipe[2] = {-1, -1};
/* What a stop signal does instead of ending the loop (o_gui_stop_on_signals). */
std::atomic<void (*)(void)> stop_handler{nullptr};
/* An entry page is up and the flow has not moved on from it. */
std::atomic<bool> entry_waiting{false};
std::string autopilot_script;  /* set once, at o_gui_init on the GUI thread */
std::string runtime_dir;       /* the folder o_gui_init made XDG_RUNTIME_DIR, if it chose one */
bool runtime_dir_made = false; /* ... and this service created it */
int runtime_dir_fd = -1;       /* open while used: its shared lock says so to other services */

extern "C" void on_stop_signal(int) {
    int saved = errno;
    char c = 1;
    ssize_t n = write(signal_pipe[1], &c, 1);
    (void)n;
    errno = saved;
}

/* Runs fn on the GUI thread: at once when called there, else posted. */
void post_to_dialog(std::function<void(OperatorDialog &)> fn) {
    Bridge &b = bridge();
    std::lock_guard lock(b.mu);
    if (!b.dialog)
        return;
    OperatorDialog *d = b.dialog.get();
    if (QThread::currentThread() == d->thread()) {
        fn(*d);
        return;
    }
    QMetaObject::invokeMethod(
        d, [d, fn] { fn(*d); }, Qt::QueuedConnection);
}

/* Runs fn on the GUI thread and returns once it ran: at once on the GUI
 * thread and while the loop does not run (a call that was posted but not
 * taken when the loop ends runs here instead). */
void run_on_dialog(const std::function<void(OperatorDialog &)> &fn) {
    Bridge &b = bridge();
    std::unique_lock lock(b.mu);
    if (!b.dialog)
        return;
    OperatorDialog *d = b.dialog.get();
    if (QThread::currentThread() == d->thread() || !b.loop_running) {
        fn(*d);
        return;
    }
    enum { Pending, Taken, Done };
    auto state = std::make_shared<int>(Pending);
    QMetaObject::invokeMethod(
        d,
        [d, fn, state] {
            Bridge &br = bridge();
            {
                std::lock_guard l(br.mu);
                if (*state != Pending)
                    return;
                *state = Taken;
            }
            fn(*d);
            {
                std::lock_guard l(br.mu);
                *state = Done;
            }
            br.done_cv.notify_all();
        },
        Qt::QueuedConnection);
    b.done_cv.wait(lock, [&] {
        return *state == Done || b.dialog.get() != d || (*state == Pending && !b.loop_running);
    });
    if (*state == Pending && b.dialog.get() == d) {
        *state = Taken;
        fn(*d);
    }
}

/* Runs a page change and tells the autopilot which page shows. */
void show_page(const char *page, std::function<void(OperatorDialog &)> fn) {
    post_to_dialog([page, fn](OperatorDialog &d) {
        fn(d);
        gui_autopilot_page(d, page);
    });
}

/* Qt keeps its per-user runtime files in XDG_RUNTIME_DIR.  A service started
 * outside a login session has none: it gets a folder of its own, private to
 * its user, beside the temporary files.  One already there is taken only
 * when it is a real folder of this user that nobody else may enter.
 *
 * Several services of one user share the folder of that user's name: each
 * holds a shared lock on it while it runs.  At the stop the service that
 * created it removes it, when Qt left nothing in it and no other service
 * holds it (its lock turns exclusive); a service that took one already there
 * leaves it.  A service that takes the folder while it is being removed
 * finds it gone once its lock is granted, and makes it anew. */
bool take_runtime_dir(const std::string &dir, bool *made) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        *made = mkdir(dir.c_str(), 0700) == 0;
        if (!*made && errno != EEXIST)
            return false;
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat st {
        }, now{};
        if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
            (st.st_mode & 0077) != 0 || flock(fd, LOCK_SH) != 0) {
            close(fd);
            return false;
        }
        if (lstat(dir.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            runtime_dir_fd = fd;
            return true;
        }
        close(fd); /* removed by the service that made it before the lock came */
    }
    return false;
}

void choose_runtime_dir() {
    const char *set = getenv("XDG_RUNTIME_DIR");
    if (set && *set)
        return;
    const char *tmp = getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    std::string dir = base + "/ordanel-runtime-" + std::to_string(geteuid());
    bool made = false;
    if (!take_runtime_dir(dir, &made)) {
        std::string templ = base + "/ordanel-runtime-XXXXXX";
        if (!mkdtemp(templ.data()))
            return;
        dir = templ;
        made = true;
    }
    runtime_dir = dir;
    runtime_dir_made = made;
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}

/* Removes the runtime folder when this service made it and no other uses it
 * (see take_runtime_dir). */
void leave_runtime_dir() {
    if (runtime_dir.empty())
        return;
    bool last = runtime_dir_fd < 0 || flock(runtime_dir_fd, LOCK_EX | LOCK_NB) == 0;
    if (runtime_dir_made && last)
        rmdir(runtime_dir.c_str()); /* only when Qt left nothing in it */
    if (runtime_dir_fd >= 0)
        close(runtime_dir_fd);
    runtime_dir_fd = -1;
    runtime_dir.clear();
    runtime_dir_made = false;
}

void choose_platform() {
    const char *platform = getenv("QT_QPA_PLATFORM");
    const char *display = getenv("DISPLAY");
    const char *wayland = getenv("WAYLAND_DISPLAY");
    if ((!platform || !*platform) && (!display || !*display) && (!wayland || !*wayland))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

} // namespace

OperatorDialog *gui_bridge_dialog() {
    Bridge &b = bridge();
    std::lock_guard lock(b.mu);
    return b.dialog.get();
}

int gui_signal_fd() {
    return signal_pipe[0];
}

bool gui_stop_signal_handled() {
    void (*fn)(void) = stop_handler.load();
    if (!fn)
        return false;
    fn();
    return true;
}

extern "C" {

bool o_gui_init(int *argc, char **argv, unsigned mode) {
    if (gui_fake_active())
        return true;
    if (const char *script = getenv("ORDANEL_FAKE_GUI"); script && *script)
        return gui_fake_init(script);
    Bridge &b = bridge();
    std::lock_guard lock(b.mu);
    if (b.app && b.dialog)
        return true;
    if (!argc)
        return false;
    if (!b.app) {
        choose_platform();
        choose_runtime_dir();
        b.app = std::make_unique<QApplication>(*argc, argv);
        QApplication::setStyle(QStringLiteral("Fusion"));
        if (signal_pipe[0] >= 0) {
            b.signal_notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, b.app.get());
            QObject::connect(b.signal_notifier, &QSocketNotifier::activated, b.app.get(), [] {
                char buf[64];
                while (read(signal_pipe[0], buf, sizeof buf) > 0) {
                }
                if (!gui_stop_signal_handled())
                    QCoreApplication::exit(0);
            });
        }
    }
    /* Created hidden: the dialog comes up only when a transaction shows it
     * (o_gui_show), and goes with o_gui_hide when that transaction ends.  An
     * idle service leaves the operator's desktop alone. */
    b.dialog = std::make_unique<OperatorDialog>(mode);
    if (const char *script = getenv("ORDANEL_GUI_AUTOPILOT"); script && *script) {
        if (!gui_autopilot_start(*b.dialog, script))
            return false;
        autopilot_script = script;
    }
    return true;
}

unsigned o_gui_features(void) {
    if (gui_fake_active())
        return gui_fake_features();
    Bridge &b = bridge();
    std::lock_guard lock(b.mu);
    return b.dialog ? O_GUI_FEATURES : 0;
}

int o_gui_run(void) {
    if (gui_fake_active())
        return gui_fake_run();
    Bridge &b = bridge();
    QApplication *app;
    {
        std::lock_guard lock(b.mu);
        app = b.app.get();
        b.loop_running = app != nullptr;
    }
    if (!app)
        return -1;
    const int rc = app->exec();
    {
        std::lock_guard lock(b.mu);
        b.loop_running = false;
    }
    b.done_cv.notify_all();
    return rc;
}

void o_gui_stop(void) {
    if (gui_fake_active())
        return gui_fake_stop();
    Bridge &b = bridge();
    std::lock_guard lock(b.mu);
    if (b.app)
        QMetaObject::invokeMethod(
            b.app.get(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void o_gui_hide(void) {
    entry_waiting = false;
    if (gui_fake_active())
        return gui_fake_note("o_gui_hide", nullptr);
    post_to_dialog([](OperatorDialog &d) { d.hide(); });
}

void o_gui_destroy(void) {
    if (gui_fake_active())
        return gui_fake_destroy();
    Bridge &b = bridge();
    std::unique_ptr<OperatorDialog> dialog;
    std::unique_ptr<QApplication> app;
    {
        std::lock_guard lock(b.mu);
        dialog = std::move(b.dialog);
        app = std::move(b.app);
        b.signal_notifier = nullptr;
    }
    b.done_cv.notify_all();
    gui_autopilot_stop();
    dialog.reset();
    app.reset();
    leave_runtime_dir();
}

bool o_gui_is_interactive(void) {
    if (gui_fake_active())
        return false;
    Bridge &b = bridge();
    std::lock_guard lock(b.mu);
    if (!b.app)
        return false;
    QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void o_gui_display_error(const char *text) {
    if (gui_fake_active())
        return gui_fake_note("o_gui_display_error", text);
    if (!o_gui_is_interactive())
        return;
    OperatorDialog *d;
    {
        Bridge &b = bridge();
        std::lock_guard lock(b.mu);
        d = b.dialog.get();
    }
    if (d)
        d->display_error(QString::fromUtf8(text ? text : ""));
}

void o_gui_show_status(void) {
    entry_waiting = false;
    if (gui_fake_active())
        return gui_fake_show_status();
    show_page("status", [](OperatorDialog &d) { d.show_status(); });
}

void o_gui_reset(void) {
    entry_waiting = false;
    if (gui_fake_active())
        return gui_fake_reset();
    run_on_dialog([](OperatorDialog &d) { d.reset_data(); });
}

void o_gui_set_can_cancel(bool can_cancel) {
    if (gui_fake_active())
        return gui_fake_set_can_cancel(can_cancel);
    post_to_dialog([can_cancel](OperatorDialog &d) { d.set_can_cancel(can_cancel); });
}

void o_gui_set_cancel_cb(o_gui_cancel_cb cb, void *arg) {
    if (gui_fake_active())
        return gui_fake_set_cancel_cb(cb, arg);
    post_to_dialog([cb, arg](OperatorDialog &d) { d.set_cancel_cb(cb, arg); });
}

void o_gui_set_status(const char *text) {
    if (gui_fake_active())
        return gui_fake_note("o_gui_set_status", text);
    QString t = QString::fromUtf8(text ? text : "");
    post_to_dialog([t](OperatorDialog &d) { d.set_status(t); });
}

void o_gui_show(void) {
    entry_waiting = false;
    if (gui_fake_active())
        return gui_fake_note("o_gui_show", nullptr);
    show_page("status", [](OperatorDialog &d) { d.show(); });
}

void o_gui_show_swipe(o_gui_done_cb done, struct o_txn *txn) {
    entry_waiting = true;
    if (gui_fake_active())
        return gui_fake_show_page(O_GUI_ENTRY_SWIPE, 0, done, txn, nullptr, nullptr, nullptr);
    show_page("swipe", [done, txn](OperatorDialog &d) { d.show_swipe(done, txn); });
}

void o_gui_show_phone(o_gui_done_cb done, struct o_txn *txn) {
    entry_waiting = true;
    if (gui_fake_active())
        return gui_fake_show_page(O_GUI_ENTRY_PHONE, 0, done, txn, nullptr, nullptr, nullptr);
    show_page("phone", [done, txn](OperatorDialog &d) { d.show_phone(done, txn); });
}

void o_gui_show_keyed(unsigned fields, o_gui_done_cb done, struct o_txn *txn, const char *account,
                      const char *expdate, const char *zip) {
    entry_waiting = true;
    if (gui_fake_active())
        return gui_fake_show_page(O_GUI_ENTRY_KEYED, fields, done, txn, account, expdate, zip);
    const QString a = QString::fromUtf8(account ? account : "");
    const QString e = QString::fromUtf8(expdate ? expdate : "");
    const QString z = QString::fromUtf8(zip ? zip : "");
    show_page("keyed",
              [fields, done, txn, a, e, z](OperatorDialog &d) { d.show_keyed(fields, done, txn, a, e, z); });
}

int o_gui_entry_type(void) {
    if (gui_fake_active())
        return gui_fake_entry_type();
    Bridge &b = bridge();
    std::lock_guard lock(b.mu);
    return b.dialog ? b.dialog->entry_type() : 0;
}

Q_hash_dict_t *o_gui_entry_data(void) {
    if (gui_fake_active())
        return gui_fake_entry_data();
    Bridge &b = bridge();
    std::lock_guard lock(b.mu);
    if (b.dialog)
        return b.dialog->entry_data();
    return Q_hash_dict_create(16, 75, Q_DICT_NOCASE | Q_DICT_SECRET);
}

const char *o_gui_fake_script(void) {
    return gui_fake_script();
}

const char *o_gui_autopilot_script(void) {
    return autopilot_script.empty() ? nullptr : autopilot_script.c_str();
}

bool o_gui_entry_waiting(void) {
    return entry_waiting.load();
}

bool o_gui_stop_on_signals(void (*on_signal)(void)) {
    stop_handler = on_signal;
    if (signal_pipe[0] < 0) {
        if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &sa, nullptr) == 0 && sigaction(SIGINT, &sa, nullptr) == 0;
}

} // extern "C"
