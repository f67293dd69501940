/* The bridge between the service and the operator dialog.  Until the full
 * operator dialog exists, the dialog shows the program name, a status line
 * and a cancel button; its entry pages only say what to enter.
 *
 * With ORDANEL_FAKE_GUI set at o_gui_init, every call goes to the headless
 * stand-in of gui_fake.cpp instead. */
#include "gui/gui_bridge.h"
#include "gui/gui_fake.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QSocketNotifier>
#include <QString>
#include <QThread>
#include <QVBoxLayout>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace {

class OperatorDialog : public QDialog {
  public:
    explicit OperatorDialog(unsigned mode) {
        setWindowTitle(QStringLiteral("Ordanel"));
        auto *layout = new QVBoxLayout(this);
        auto *title = new QLabel(QStringLiteral("Ordanel"), this);
        status_ = new QLabel(QStringLiteral("Ready"), this);
        cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
        cancel_->setEnabled(false);
        layout->addWidget(title);
        layout->addWidget(status_);
        layout->addWidget(cancel_);
        if (mode & O_GUI_MODE_TOUCHSCREEN) {
            QFont f = font();
            f.setPointSize(f.pointSize() * 2);
            setFont(f);
        }
        QObject::connect(cancel_, &QPushButton::clicked, this, [this] { cancel(O_GUI_CANCEL_OPERATOR); });
    }

    void set_status(const QString &text) { status_->setText(text); }
    void show_status() { status_->setVisible(true); }
    void reset() { status_->setText(QStringLiteral("Ready")); }
    void set_can_cancel(bool on) {
        can_cancel_ = on;
        update_cancel();
    }
    void set_cancel_cb(o_gui_cancel_cb cb, void *arg) {
        cb_ = cb;
        cb_arg_ = arg;
        update_cancel();
    }

  private:
    void update_cancel() { cancel_->setEnabled(can_cancel_ && cb_); }
    void cancel(o_gui_cancel_reason_t reason) {
        if (can_cancel_ && cb_)
            cb_(reason, cb_arg_);
    }

    QLabel *status_;
    QPushButton *cancel_;
    bool can_cancel_ = true;
    o_gui_cancel_cb cb_ = nullptr;
    void *cb_arg_ = nullptr;
};

struct Bridge {
    std::mutex mu; /* guards the pointers against destroy while other threads post */
    std::unique_ptr<QApplication> app;
    std::unique_ptr<OperatorDialog> dialog;
    QSocketNotifier *signal_notifier = nullptr; /* owned by app */
};

Bridge &bridge() {
    static Bridge b;
    return b;
}

int signal_pipe[2] = {-1, -1};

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

void choose_platform() {
    const char *platform = getenv("QT_QPA_PLATFORM");
    const char *display = getenv("DISPLAY");
    const char *wayland = getenv("WAYLAND_DISPLAY");
    if ((!platform || !*platform) && (!display || !*display) && (!wayland || !*wayland))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

} // namespace

int gui_signal_fd() {
    return signal_pipe[0];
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
        b.app = std::make_unique<QApplication>(*argc, argv);
        QApplication::setStyle(QStringLiteral("Fusion"));
        if (signal_pipe[0] >= 0) {
            b.signal_notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, b.app.get());
            QObject::connect(b.signal_notifier, &QSocketNotifier::activated, b.app.get(), [] {
                char buf[64];
                while (read(signal_pipe[0], buf, sizeof buf) > 0) {
                }
                QCoreApplication::exit(0);
            });
        }
    }
    b.dialog = std::make_unique<OperatorDialog>(mode);
    if (mode & O_GUI_MODE_FULLSCREEN)
        b.dialog->showFullScreen();
    else
        b.dialog->show();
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
    QApplication *app;
    {
        Bridge &b = bridge();
        std::lock_guard lock(b.mu);
        app = b.app.get();
    }
    return app ? app->exec() : -1;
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
    dialog.reset();
    app.reset();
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
    QMessageBox::critical(nullptr, QStringLiteral("Ordanel"), QString::fromUtf8(text ? text : ""));
}

void o_gui_show_status(void) {
    if (gui_fake_active())
        return gui_fake_show_status();
    post_to_dialog([](OperatorDialog &d) { d.show_status(); });
}

void o_gui_reset(void) {
    if (gui_fake_active())
        return gui_fake_reset();
    post_to_dialog([](OperatorDialog &d) { d.reset(); });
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
    if (gui_fake_active())
        return gui_fake_note("o_gui_show", nullptr);
    post_to_dialog([](OperatorDialog &d) {
        d.show();
        d.show_status();
    });
}

/* The dialog has no entry pages yet: it says what to enter and leaves the
 * transaction waiting until a cancel. */
void o_gui_show_swipe(o_gui_done_cb done, struct o_txn *txn) {
    if (gui_fake_active())
        return gui_fake_show_page(O_GUI_ENTRY_SWIPE, 0, done, txn, nullptr, nullptr, nullptr);
    o_gui_set_status("Swipe card");
}

void o_gui_show_phone(o_gui_done_cb done, struct o_txn *txn) {
    if (gui_fake_active())
        return gui_fake_show_page(O_GUI_ENTRY_PHONE, 0, done, txn, nullptr, nullptr, nullptr);
    o_gui_set_status("Enter phone number");
}

void o_gui_show_keyed(unsigned fields, o_gui_done_cb done, struct o_txn *txn, const char *account,
                      const char *expdate, const char *zip) {
    if (gui_fake_active())
        return gui_fake_show_page(O_GUI_ENTRY_KEYED, fields, done, txn, account, expdate, zip);
    o_gui_set_status("Enter card");
}

int o_gui_entry_type(void) {
    return gui_fake_active() ? gui_fake_entry_type() : 0;
}

Q_hash_dict_t *o_gui_entry_data(void) {
    if (gui_fake_active())
        return gui_fake_entry_data();
    return Q_hash_dict_create(16, 75, Q_DICT_NOCASE | Q_DICT_SECRET);
}

const char *o_gui_fake_script(void) {
    return gui_fake_script();
}

bool o_gui_stop_on_signals(void) {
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
