// The bench of the TCPX driver's tests against termsim's TCPX terminal:
// a handle over the in-memory pair, a pseudo-terminal or loopback TCP, on
// the manual clock, and the calls that run its operations.
#ifndef KESTRIX_TESTS_TCPX_FIXTURE_H
#define KESTRIX_TESTS_TCPX_FIXTURE_H

#include "messaging.h"
#include "support/kestrix_fixture.h"
#include "support/rba_test_util.h"
#include "tcpx.h"
#include "tcpx/tcpx_int.h"

#include <corlane/clock.h>
#include <corlane/time.h>

#include <csignal>
#include <q_test_clock.h>
#include <unistd.h>

namespace tcpxt {

using kt::Calls;
namespace tsx = termsim::tcpx;

enum class Kind { PAIR, PTY, TCP };
inline const char *kind_name(Kind k) {
    return k == Kind::PAIR ? "pair" : k == Kind::PTY ? "pty" : "tcp";
}

inline std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) {
        s += static_cast<char>(c);
    }
    return s;
}

inline bool until(const std::function<bool()> &pred) {
    return rbat::until(pred, std::chrono::seconds(10));
}

inline std::string value_of(const Calls::Call &c, const std::string &key) {
    std::string k = key + "=";
    size_t at = c.dict.find(k);
    while (at != std::string::npos && at > 0 && c.dict[at - 1] != ';') {
        at = c.dict.find(k, at + 1);
    }
    if (at == std::string::npos) {
        return "";
    }
    size_t end = c.dict.find(';', at);
    return c.dict.substr(at + k.size(), end - at - k.size());
}

class TcpxSim : public kt::LoopTest {
  protected:
    kt::Backend backend;
    std::unique_ptr<tsx::Terminal> term;
    std::unique_ptr<termsim::Runner> runner;
    std::unique_ptr<termsim::Listener> listener;
    termsim::Pty pty;
    QD_t *h = nullptr;
    QD_load_t *load = nullptr;
    size_t pairs_used = 0;

    void SetUp() override {
        kt::LoopTest::SetUp();
        // The terminal may still be writing when a reboot or close drops
        // the link: that write fails instead of ending the program.
        std::signal(SIGPIPE, SIG_IGN);
        Q_clock_set_manual(1700000000000);
        QD_test_set_driver(QD_DEV_TYPE_INGENICO_TCPX, nullptr, 0);
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", kt::Backend::cb, &backend);
        term = std::make_unique<tsx::Terminal>();
        load = QD_load_create();
    }
    void TearDown() override {
        if (h != nullptr) {
            // The close flow needs answers and no card in the reader.
            term->clear_faults();
            term->edit([](tsx::Profile &p) { p.card_in = false; });
            // Its session close pauses on the clock.
            Calls d;
            if (QD_destroy(h, Calls::cb, &d)) {
                settle(d);
            }
            h = nullptr;
        }
        if (runner) {
            runner->stop();
            runner.reset();
        }
        rbat::handles_freed(loop);
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", nullptr, nullptr);
        if (pty.keep >= 0) {
            close(pty.keep);
            pty.keep = -1;
        }
        QD_load_destroy(load);
        load = nullptr;
        kt::LoopTest::TearDown();
    }
    // Starts the next case afresh: a new terminal with edit applied.
    void restart(const std::function<void(tsx::Profile &)> &edit) {
        TearDown();
        SetUp();
        term->edit(edit);
    }

    // The terminal's side over kind and a handle to it, not yet open.
    void serve(Kind kind = Kind::TCP) {
        std::string location = "term:1", err;
        QD_conn_t conn = QD_CONN_IP;
        termsim::Runner::Source source;
        if (kind == Kind::TCP) {
            listener = termsim::tcp_listen("127.0.0.1", 0, err);
            ASSERT_TRUE(listener) << err;
            location = "127.0.0.1:" + std::to_string(listener->port);
            source = termsim::accept_links(*listener);
        } else if (kind == Kind::PTY) {
            ASSERT_TRUE(termsim::open_pty(pty, err)) << err;
            location = pty.path;
            conn = QD_CONN_SERIAL;
            source = termsim::pty_links(pty);
        } else {
            source = [this](const std::atomic<bool> &stop) -> std::unique_ptr<termsim::Transport> {
                while (!stop && backend.made() <= pairs_used) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                return stop ? nullptr : termsim::pair_transport(backend.peer(pairs_used++));
            };
        }
        runner = std::make_unique<termsim::Runner>(*term, source);
        h = QD_create(conn, QD_DEV_TYPE_INGENICO_TCPX, location.c_str(), load, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
    }
    // Waits for the first call of c, moving the clock by step ms whenever
    // nothing came for a moment (delays and time-outs run on that clock).
    Calls::Call settle(Calls &c, int64_t max_ms = 30000, int64_t step = 100) {
        for (int64_t moved = 0; c.count() == 0 && moved <= max_ms;) {
            if (c.wait_for(1, std::chrono::milliseconds(20))) {
                break;
            }
            q_clock_advance_settled(step);
            moved += step;
        }
        EXPECT_TRUE(c.wait(1));
        return c.count() > 0 ? c.at(0) : Calls::Call{QD_RESULT_NONE, "no answer", ""};
    }
    Calls::Call open() {
        Calls o;
        char err[128] = "";
        EXPECT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
        return settle(o);
    }
    Calls::Call close_handle() {
        Calls c;
        EXPECT_TRUE(QD_close(h, Calls::cb, &c));
        return settle(c);
    }
    // Runs a flow of the driver as one operation (for the flows no slot
    // starts by itself yet, and for arguments the public calls never pass).
    Calls::Call run_flow(const std::function<Q_state_machine_t *()> &make,
                         const std::function<void()> &before = nullptr) {
        Calls c;
        on_loop(h, [&] {
            ASSERT_EQ(QD_op_start(h, true, "flow", nullptr), QD_RESULT_SUCCESS);
            QD_tcpx_clear_state(h, false);
            if (before) {
                before();
            }
            h->sm = make();
            QD_op_run(h, Calls::cb, &c);
        });
        return settle(c);
    }
    std::string info(const char *key) {
        std::string v;
        on_loop(h, [&] {
            const char *t = h->info != nullptr ? Q_hash_dict_get(h->info, key) : nullptr;
            v = t != nullptr ? t : "";
        });
        return v;
    }
    // The handle's log so far (for a failing test's message).
    std::string log_text() {
        char *t = QD_dev_logging_get_buffer(h);
        std::string out = t != nullptr ? t : "";
        Q_free(t);
        return out;
    }
    bool force_delay_running() {
        bool r = false;
        on_loop(h, [&] {
            r = QD_tcpx_data(h)->force_delay_timer != nullptr &&
                Q_event_timer_get_status(QD_tcpx_data(h)->force_delay_timer);
        });
        return r;
    }
};

} // namespace tcpxt

#endif
