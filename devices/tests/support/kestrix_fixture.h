// Shared test scaffolding for the device library: an event loop on its own
// thread, a scripted fake driver, callback recorders, and the test-pair
// backend that stands in for terminals.
#ifndef KESTRIX_TESTS_FIXTURE_H
#define KESTRIX_TESTS_FIXTURE_H

#include "messaging.h"
#include "qd_handle.h"

#include <corlane/clock.h>
#include <corlane/codec.h>
#include <corlane/common.h>
#include <corlane/event.h>
#include <corlane/io.h>
#include <corlane/sm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Hex texts of the drivers' frames: the bytes of a text of digit pairs (a
// test fails on any other text) and the upper-case text of bytes.  The
// drivers' test helpers name these (neot, ngat), so their tests share one
// program without two helpers of one name.
namespace kthex {

inline std::string bytes(const std::string &hex) {
    std::string out(hex.size() / 2, '\0');
    size_t n = 0;
    EXPECT_TRUE(Q_bincodec_decode(Q_BINCODEC_HEX, hex.data(), hex.size(), out.data(), out.size(), &n)) << hex;
    out.resize(n);
    return out;
}

inline std::string hex(const std::string &b) {
    char *t = Q_bincodec_encode_alloc(Q_BINCODEC_HEX, b.data(), b.size(), 0);
    std::string s = t;
    Q_free(t);
    return s;
}

} // namespace kthex

namespace kt {

// The bytes of a hex text (pairs of digits).
inline std::string unhex(const std::string &h) {
    return kthex::bytes(h);
}

// Whether text holds part.
inline bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Done callbacks seen, with their code and "error".
struct Calls {
    struct Call {
        QD_result_t code;
        std::string error;
        std::string dict;
    };
    std::mutex m;
    std::condition_variable cv;
    std::vector<Call> calls;

    static void cb(QD_result_t code, Q_hash_dict_t *d, void *thunk) {
        auto *c = static_cast<Calls *>(thunk);
        Call call{code, "", ""};
        if (d != nullptr) {
            call.error = Q_hash_dict_get_def(d, "error", "");
            for (size_t i = 0; i < Q_hash_dict_count(d); ++i) {
                call.dict += std::string(Q_hash_dict_key_at(d, i)) + "=" + Q_hash_dict_value_at(d, i) + ";";
            }
        }
        std::lock_guard<std::mutex> lk(c->m);
        c->calls.push_back(call);
        c->cv.notify_all();
    }
    // Waits until n calls came (a guard against hanging, not a timing).
    bool wait(size_t n) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return calls.size() >= n; });
    }
    // Whether n calls came within d (a settling step, not a guard).
    bool wait_for(size_t n, std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, d, [&] { return calls.size() >= n; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(m);
        return calls.size();
    }
    Call at(size_t i) {
        std::lock_guard<std::mutex> lk(m);
        return calls.at(i);
    }
};

// The fake driver's script, read by its slots.
struct Fake {
    QD_result_t open_result = QD_RESULT_SUCCESS;
    bool open_waits = false; // the open slot leaves a machine that waits
    uint64_t reconnect_interval_ms = 1000;
    uint64_t reconnect_attempts = 3;
    uint64_t first_reconnect_delay_ms = 0;
    bool reconnect_after_reboot = true;
    std::vector<int> op_done_reasons;
    int cleanup_reason = -1;
    int opens = 0, reboot_opens = 0, resumes = 0;
    bool close_machine = false; // the close slot runs a machine
    int close_states = 0;
};
inline Fake &fake() {
    static Fake f;
    return f;
}

// Times a waiting machine's state was entered.
inline std::atomic<int> &waits_entered() {
    static std::atomic<int> n{0};
    return n;
}
inline int wait_state(void *, uint64_t *) {
    waits_entered()++;
    return Q_SM_WAIT;
}
inline int cleanup_state(void *, int reason, uint64_t *) {
    fake().cleanup_reason = reason;
    return Q_SM_DONE;
}
// A machine whose one state waits for ever, with a clean-up that records
// the reason it ran with.
inline Q_state_machine_t *waiting_machine() {
    Q_state_machine_t *cm = Q_state_machine_cleanup_create(9, "record reason", 0);
    Q_state_machine_cleanup_insert_state(cm, 1, "record", cleanup_state);
    Q_state_machine_t *sm = Q_state_machine_create(1, "waiting op", 0);
    Q_state_machine_insert_state(sm, 1, "wait", wait_state, cm);
    Q_state_machine_destroy(cm);
    return sm;
}

inline QD_result_t fake_open(QD_t *h) {
    fake().opens++;
    if (fake().open_waits) {
        h->sm = waiting_machine();
    }
    return fake().open_result;
}
inline QD_result_t fake_open_reboot(QD_t *) {
    fake().reboot_opens++;
    return QD_RESULT_SUCCESS;
}
inline QD_result_t fake_reboot(QD_t *) {
    return QD_RESULT_SUCCESS;
}
inline int close_state(void *, uint64_t *) {
    fake().close_states++;
    return Q_SM_DONE;
}
inline QD_result_t fake_close(QD_t *h) {
    if (!fake().close_machine) {
        return QD_RESULT_FUNCNOTSUPPORTED;
    }
    h->sm = Q_state_machine_create(5, "close", 0);
    Q_state_machine_insert_state(h->sm, 1, "say goodbye", close_state);
    return QD_RESULT_SUCCESS;
}
inline void fake_op_done(QD_t *, int reason) {
    fake().op_done_reasons.push_back(reason);
}

// Handles freed (the destroy slot is the last driver call of a handle).
inline Calls &freed() {
    static Calls c;
    return c;
}
inline void fake_destroy(QD_t *) {
    Calls::cb(QD_RESULT_SUCCESS, nullptr, &freed());
}

inline bool fake_create(QD_t *h) {
    h->slots = QD_slots_t{};
    h->slots.destroy = fake_destroy;
    h->slots.open = fake_open;
    h->slots.open_ipclient = fake_open;
    h->slots.open_reboot = fake_open_reboot;
    h->slots.reboot = fake_reboot;
    h->slots.close = fake_close;
    h->slots.op_done = fake_op_done;
    h->baud = 9600;
    h->reconnect_interval_ms = fake().reconnect_interval_ms;
    h->reconnect_attempts = fake().reconnect_attempts;
    h->first_reconnect_delay_ms = fake().first_reconnect_delay_ms;
    h->reconnect_after_reboot = fake().reconnect_after_reboot;
    return true;
}

// A fake handle whose messages go through a fan (every reader gets each).
inline bool fan_create(QD_t *h) {
    fake_create(h);
    h->messaging_type = QD_MESSAGING_FAN;
    QD_messaging_create(h);
    return true;
}

// Test-pair backend: every connection made to its location is a pair whose
// far end is kept here.  fail_from/fail_to: the connections with those
// ordinals (1-based, inclusive) fail to open.
struct Backend {
    std::mutex m;
    std::vector<Q_io_pair_t *> peers;
    int fail_from = 0, fail_to = -1;
    // The report sizes a HID link made here answers (0: none known).
    size_t report_in = 0, report_out = 0;

    static void cb(Q_io_t *, Q_io_pair_t *peer, void *arg) {
        auto *b = static_cast<Backend *>(arg);
        std::lock_guard<std::mutex> lk(b->m);
        b->peers.push_back(peer);
        if (b->report_in != 0 || b->report_out != 0) {
            Q_io_pair_set_report_sizes(peer, b->report_in, b->report_out);
        }
        int n = static_cast<int>(b->peers.size());
        if (n >= b->fail_from && n <= b->fail_to) {
            Q_io_pair_fail_opens(peer, 1);
        }
    }
    Q_io_pair_t *peer(size_t i) {
        std::lock_guard<std::mutex> lk(m);
        return i < peers.size() ? peers[i] : nullptr;
    }
    size_t made() {
        std::lock_guard<std::mutex> lk(m);
        return peers.size();
    }
    ~Backend() {
        for (Q_io_pair_t *p : peers) {
            Q_io_pair_destroy(p);
        }
    }
};

// An event loop on its own thread with the library started on it; the
// test body plays the host calling from another thread.
class LoopTest : public ::testing::Test {
  protected:
    Q_event_t *loop = nullptr;
    std::thread runner;

    void SetUp() override {
        fake() = Fake{};
        waits_entered() = 0;
        loop = Q_event_create(0);
        ASSERT_TRUE(QD_init(loop, "kestrix tests 1.0"));
        QD_test_set_driver(QD_DEV_TYPE_INGENICO_RBA, fake_create, 0x3ff);
        runner = std::thread([this] { Q_event_loop(loop, Q_EVENT_NO_LIMIT); });
    }
    void TearDown() override {
        Q_event_done(loop);
        runner.join();
        QD_test_set_driver(QD_DEV_TYPE_INGENICO_RBA, nullptr, 0);
        QD_deinit();
        Q_event_destroy(loop);
        if (Q_clock_is_manual()) {
            Q_clock_set_real();
        }
    }

    // Runs fn on the handle's loop (its thread) and waits for it.
    void on_loop(QD_t *h, std::function<void()> fn) {
        struct Job {
            std::function<void()> fn;
            std::promise<void> done;
        } job{std::move(fn), {}};
        Q_event_queue_task(
            h->loop,
            [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
                auto *j = static_cast<Job *>(a);
                j->fn();
                j->done.set_value();
            },
            &job);
        job.done.get_future().wait();
    }

    // Creates a handle on the test backend's "term:1" and opens it.
    void open_ip(QD_t *&h, const QD_load_t *load = nullptr) {
        h = QD_create(QD_CONN_IP, QD_DEV_TYPE_INGENICO_RBA, "term:1", load, 0);
        ASSERT_NE(h, nullptr);
        Calls o;
        char err[128] = "";
        ASSERT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
        ASSERT_TRUE(o.wait(1));
        ASSERT_EQ(o.at(0).code, QD_RESULT_SUCCESS);
    }

    // Starts an operation whose machine waits until something ends it.
    void start_waiting_op(QD_t *h, Calls *calls) {
        on_loop(h, [&] {
            ASSERT_EQ(QD_op_start(h, true, "test op", nullptr), QD_RESULT_SUCCESS);
            h->sm = waiting_machine();
            QD_op_run(h, Calls::cb, calls);
        });
    }

    // Destroys the handle and waits until it is freed.
    void destroy(QD_t *h) {
        size_t before = freed().count();
        Calls d;
        if (QD_destroy(h, Calls::cb, &d)) {
            ASSERT_TRUE(d.wait(1));
        }
        ASSERT_TRUE(freed().wait(before + 1));
    }
};

} // namespace kt

#endif
