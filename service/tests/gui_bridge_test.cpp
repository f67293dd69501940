/* The bridge with the real dialog (offscreen): calls from other threads run
 * in call order on the GUI thread, the entry is handed out as a copy, a
 * reset from another thread stops the entry's idle timer, and an entry
 * finished while a transaction waits for the dialog under its own lock
 * reaches the transaction through the service loop. */
#include "core/devices.h"
#include "gui/gui_bridge.h"
#include "gui/operator_dialog.h"
#include "tests/txn_fixture.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class Dialog : public ::testing::Environment {
  public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "ordanel_gui_bridge_test";
        static char *argv[] = {name, nullptr};
        ASSERT_TRUE(o_gui_init(&argc, argv, O_GUI_MODE_NORMAL));
        shown_after_init = gui_bridge_dialog()->isVisible();
    }
    static inline bool shown_after_init = true;
    void TearDown() override { o_gui_destroy(); }
};

const auto *const dialog_env = ::testing::AddGlobalTestEnvironment(new Dialog);

std::mutex warnings_mu;
std::vector<std::string> warnings;

void collect(QtMsgType type, const QMessageLogContext &, const QString &text) {
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    std::lock_guard lock(warnings_mu);
    warnings.push_back(text.toStdString());
}

std::vector<struct o_txn *> done_calls;
void on_done(struct o_txn *txn) {
    done_calls.push_back(txn);
}

std::vector<o_gui_cancel_reason_t> cancels;
void on_cancel(o_gui_cancel_reason_t reason, void *) {
    cancels.push_back(reason);
}

class Bridge : public ::testing::Test {
  protected:
    void SetUp() override {
        d = gui_bridge_dialog();
        ASSERT_NE(d, nullptr);
        o_gui_reset();
        o_gui_show_status();
        done_calls.clear();
        cancels.clear();
        warnings.clear();
        previous = qInstallMessageHandler(collect);
    }
    void TearDown() override {
        qInstallMessageHandler(previous);
        o_gui_set_cancel_cb(nullptr, nullptr);
        if (worker.joinable())
            worker.join();
    }

    /* Runs body on a thread of its own while the dialog's loop runs; the
     * loop ends when body returns. */
    void from_thread(std::function<void()> body) {
        QTimer::singleShot(0, [this, body] {
            worker = std::thread([body] {
                body();
                o_gui_stop();
            });
        });
        EXPECT_EQ(o_gui_run(), 0);
        worker.join();
    }

    template <class T> T *child(const char *name) { return d->findChild<T *>(QString::fromLatin1(name)); }

    QTimer *idle_timer() { return child<QTimer>("idleTimer"); }

    void key_in(const char *account) {
        child<QLineEdit>("cardNumEdit")->setText(QString::fromLatin1(account));
        child<QDialogButtonBox>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    }

    OperatorDialog *d = nullptr;
    std::thread worker;
    QtMessageHandler previous = nullptr;
};

/* An idle service leaves the operator's desktop alone: the dialog exists
 * from start-up but comes up only when a transaction shows it. */
TEST_F(Bridge, TheDialogWaitsHiddenUntilShown) {
    EXPECT_FALSE(Dialog::shown_after_init);
    EXPECT_TRUE(o_gui_features() != 0);
}

TEST_F(Bridge, StopBeforeRunEndsTheLoopAtOnce) {
    o_gui_stop();
    EXPECT_EQ(o_gui_run(), 0);
}

TEST_F(Bridge, CallsFromAnotherThreadRunInCallOrder) {
    from_thread([] {
        o_gui_show_keyed(0, on_done, nullptr, "4111", nullptr, nullptr);
        o_gui_reset();
        o_gui_show();
        o_gui_show_status();
        o_gui_set_status("Processing");
    });
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(child<QStackedWidget>("stackedWidget")->currentIndex(), 0);
    EXPECT_EQ(child<QLineEdit>("cardNumEdit")->text(), QString());
}

// A point-of-sale cancel resets the dialog right after the flow showed a
// page: the reset must not overtake the posted page (which would keep its
// idle time-out and data callback), nor stop a timer from the wrong
// thread.
TEST_F(Bridge, ResetFromAnotherThreadEndsTheKeyedPagesWait) {
    o_gui_set_cancel_cb(on_cancel, nullptr);
    // The GUI thread is held up until the reset returned, or a little while
    // (a reset that waits for the GUI thread cannot return before): a reset
    // run on the caller's thread would come before the page.
    struct {
        std::mutex m;
        std::condition_variable cv;
        bool returned = false;
    } gate;
    from_thread([this, &gate] {
        QMetaObject::invokeMethod(
            d,
            [&gate] {
                std::unique_lock lock(gate.m);
                gate.cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return gate.returned; });
            },
            Qt::QueuedConnection);
        o_gui_show_keyed(0, on_done, nullptr, nullptr, nullptr, nullptr);
        o_gui_reset();
        {
            std::lock_guard lock(gate.m);
            gate.returned = true;
        }
        gate.cv.notify_all();
        EXPECT_EQ(o_gui_entry_type(), 0);
    });
    EXPECT_FALSE(idle_timer()->isActive()) << "a time-out would still come";
    EXPECT_TRUE(cancels.empty());
    // The reset dropped the page's data callback: an OK now answers nobody.
    key_in("4111111111111111");
    EXPECT_TRUE(done_calls.empty());
    std::lock_guard lock(warnings_mu);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    o_gui_show();
}

TEST_F(Bridge, EntryDataIsTheCallersCopy) {
    EXPECT_EQ(o_gui_entry_type(), 0);
    o_gui_show_keyed(0, on_done, nullptr, nullptr, nullptr, nullptr); // GUI thread: at once
    key_in("4111111111111111");
    ASSERT_EQ(done_calls.size(), 1u);
    EXPECT_EQ(o_gui_entry_type(), O_GUI_ENTRY_KEYED);
    Q_hash_dict_t *first = o_gui_entry_data();
    Q_hash_dict_insert(first, "account", "changed");
    Q_hash_dict_t *second = o_gui_entry_data();
    EXPECT_STREQ(Q_hash_dict_get(second, "account"), "4111111111111111");
    Q_hash_dict_destroy(first);
    Q_hash_dict_destroy(second);
    // The status page that follows keeps the entry until the flow read it.
    o_gui_show_status();
    EXPECT_EQ(o_gui_entry_type(), O_GUI_ENTRY_KEYED);
    second = o_gui_entry_data();
    EXPECT_STREQ(Q_hash_dict_get(second, "account"), "4111111111111111");
    Q_hash_dict_destroy(second);
    o_gui_reset();
    EXPECT_EQ(o_gui_entry_type(), 0);
    Q_hash_dict_t *empty = o_gui_entry_data();
    EXPECT_EQ(Q_hash_dict_get(empty, "account"), nullptr);
    Q_hash_dict_destroy(empty);
}

/* ---- with the service loop and a transaction holding the dialog ---- */

struct Loop {
    Q_event_t *el = Q_event_create(0);
    std::thread th{[this] { Q_event_loop(el, Q_EVENT_NO_LIMIT); }};
    ~Loop() {
        Q_event_done(el);
        th.join();
        Q_event_destroy(el);
    }
    /* Waits until what was queued before has run. */
    void drain() {
        struct Arg {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
        } arg;
        Q_event_queue_task(
            el,
            [](Q_event_t *, Q_event_type_t, Q_io_t *, void *p) {
                auto *a = static_cast<Arg *>(p);
                std::lock_guard lk(a->m);
                a->done = true;
                a->cv.notify_all();
            },
            &arg);
        std::unique_lock lk(arg.m);
        arg.cv.wait(lk, [&] { return arg.done; });
    }
};

class BridgeTxn : public txntest::TxnTest {
  protected:
    void SetUp() override {
        TxnTest::SetUp();
        o_devices_init(loop.el);
        o_devices_connect_seam();
    }
    void TearDown() override {
        o_devices_deinit();
        TxnTest::TearDown();
    }
    Loop loop;
};

// OK pressed while the transaction, under its own lock, waits for a reset
// of the dialog: the entry must not wait for that lock on the GUI thread.
TEST_F(BridgeTxn, EntryWhileTheTransactionWaitsUnderItsLock) {
    OperatorDialog *d = gui_bridge_dialog();
    o_txn_t *txn = txntest::make({{"o_action", "txnrequest"}}, loop.el);
    txn->runner = [](Q_event_t *, Q_event_type_t, Q_io_t *, void *) {};
    ASSERT_TRUE(o_txn_uid_add("G", txn));
    ASSERT_TRUE(o_devices_inuse_mark_gui(txn));
    txn->gui_claimed = true;
    o_gui_show_keyed(0, o_devices_wait_for_gui, txn, "4111111111111111", nullptr, nullptr);

    std::thread holder;
    QTimer::singleShot(0, [d, txn, &holder] {
        holder = std::thread([d, txn] {
            {
                std::lock_guard lock(txn->runner_mutex);
                QMetaObject::invokeMethod(
                    d,
                    [d] {
                        d->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))
                            ->button(QDialogButtonBox::Ok)
                            ->click();
                    },
                    Qt::QueuedConnection);
                o_gui_reset();
            }
            o_gui_stop();
        });
    });
    EXPECT_EQ(o_gui_run(), 0);
    holder.join();
    loop.drain();
    {
        std::lock_guard lock(txn->runner_mutex);
        EXPECT_TRUE(txn->gui_answered);
    }
    o_txn_destroy(txn);
    EXPECT_EQ(o_devices_count(), 0u); // the GUI was let go

    // A late answer for the transaction that ended reaches nothing.
    o_devices_wait_for_gui(txn);
    loop.drain();
    QCoreApplication::processEvents(); // what the loop posted to the dialog
}

} // namespace
