// The bench of the XPI driver's tests against termsim's XPI terminal: a
// real handle over the in-memory pair, a pseudo-terminal or loopback TCP,
// on the manual clock, and the calls that run its operations.
#ifndef KESTRIX_TESTS_XPI_FIXTURE_H
#define KESTRIX_TESTS_XPI_FIXTURE_H

#include "messaging.h"
#include "support/kestrix_fixture.h"
#include "support/rba_test_util.h"
#include "xpi.h"
#include "xpi/xpi_int.h"
#include "xpi_test_util.h"

#include <corlane/clock.h>
#include <q_test_paths.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <q_test_clock.h>
#include <unistd.h>

namespace xpit {

using kt::Calls;
namespace tsx = termsim::xpi;

enum class Kind { PAIR, PTY, TCP };
inline const char *kind_name(Kind k) {
    return k == Kind::PAIR ? "pair" : k == Kind::PTY ? "pty" : "tcp";
}

inline std::string fs() {
    return std::string(1, XPI_FS);
}

// The value of key in a call's "key=value;" list.  A value may hold ';'
// (track data): it ends at the ';' before the next "key=" or at the end.
inline std::string value_of(const Calls::Call &c, const std::string &key) {
    const std::string &d = c.dict;
    auto key_at = [&](size_t i) {
        size_t j = i;
        while (j < d.size() && ((d[j] >= 'a' && d[j] <= 'z') || d[j] == '_')) {
            ++j;
        }
        return j > i && j < d.size() && d[j] == '=' ? j : std::string::npos;
    };
    for (size_t i = 0; i < d.size();) {
        size_t eq = key_at(i);
        if (eq == std::string::npos) {
            return "";
        }
        size_t end = eq + 1;
        while (end < d.size() &&
               !(d[end] == ';' && (end + 1 == d.size() || key_at(end + 1) != std::string::npos))) {
            ++end;
        }
        if (d.compare(i, eq - i, key) == 0 && eq - i == key.size()) {
            return d.substr(eq + 1, end - eq - 1);
        }
        i = end + 1;
    }
    return "";
}

class XpiSim : public kt::LoopTest {
  protected:
    kt::Backend backend;
    std::unique_ptr<tsx::Terminal> term;
    std::unique_ptr<termsim::Runner> runner;
    std::unique_ptr<termsim::Listener> listener;
    termsim::Pty pty;
    QD_t *h = nullptr;
    // The handle's IO lines, for answer_read().
    std::string wire_log = q_binary_dir() + "/xpi_wire_" + std::to_string(getpid()) + ".log";
    size_t pairs_used = 0;
    // Set before serve() to record every message as termsim --record does.
    termsim::Recorder *rec = nullptr;
    // Set before serve(): the handle gets contact EMV configuration, so a
    // card request asks for the chip.
    bool contact_load = false;
    // Set before serve(): the handle's load (the test keeps it); it takes
    // the place of the contact configuration above.
    QD_load_t *serve_load = nullptr;

    void SetUp() override {
        kt::LoopTest::SetUp();
        // The terminal may still be writing when a close drops the link.
        std::signal(SIGPIPE, SIG_IGN);
        Q_clock_set_manual(1700000000000);
        QD_test_set_driver(QD_DEV_TYPE_XPI, nullptr, 0);
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", kt::Backend::cb, &backend);
        term = std::make_unique<tsx::Terminal>();
    }
    void TearDown() override {
        if (h != nullptr) {
            // The close needs answers.
            term->clear_faults();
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
        std::remove(wire_log.c_str());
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
        termsim::Runner::Options o;
        o.terminal = term.get();
        o.rec = rec;
        runner = std::make_unique<termsim::Runner>(source, std::move(o));
        QD_load_t *load = serve_load != nullptr ? QD_load_duplicate(serve_load) : nullptr;
        if (contact_load && load == nullptr) {
            load = QD_load_create();
            QD_load_set_emvfield(load, "A0000000031010", 9, "E0F8C8", false);
        }
        h = QD_create(conn, QD_DEV_TYPE_XPI, location.c_str(), load, 0);
        QD_load_destroy(load);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
        std::remove(wire_log.c_str());
        ASSERT_TRUE(QD_dev_logging_enable_file(h, wire_log.c_str(), QD_LOG_IO));
    }
    // Waits until the driver has read what the terminal answered to the
    // last command it wrote (its ACK at least): the clock may then move
    // past a deadline without running out the link's resend wait.  Read
    // from a file log, which loses no line (log() takes the buffer).
    bool answer_read(const std::string &command) {
        return rbat::until(
            [&] {
                std::ifstream in(wire_log);
                const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
                const size_t at = all.rfind(command);
                return at != std::string::npos && all.find("READ:", at) != std::string::npos;
            },
            std::chrono::seconds(10));
    }
    // Waits for the first call of c, moving the clock by 100 ms whenever
    // nothing came for a moment (delays and time-outs run on that clock).
    Calls::Call settle(Calls &c, int64_t max_ms = 60000) {
        for (int64_t moved = 0; c.count() == 0 && moved <= max_ms;) {
            if (c.wait_for(1, std::chrono::milliseconds(20))) {
                break;
            }
            q_clock_advance_settled(100);
            moved += 100;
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
    Calls::Call display(const char *text) {
        Calls c;
        EXPECT_EQ(QD_dev_display_string(h, text, Calls::cb, &c), QD_RESULT_SUCCESS);
        return settle(c);
    }
    // Runs a machine as one operation of the handle.
    Calls::Call run_flow(const std::function<Q_state_machine_t *()> &make) {
        Calls c;
        on_loop(h, [&] {
            ASSERT_EQ(QD_op_start(h, true, "flow", nullptr), QD_RESULT_SUCCESS);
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
    // The caps slot (the public call answers only on an open handle).
    uint32_t caps() {
        uint32_t v = 0;
        on_loop(h, [&] { v = QD_dev_xpi_caps(h); });
        return v;
    }
    // Runs a driver slot as one operation of the handle (a slot whose
    // public call takes its arguments from elsewhere).
    Calls::Call run_slot(const std::function<QD_result_t()> &slot, int64_t max_ms = 60000) {
        Calls c;
        on_loop(h, [&] {
            ASSERT_EQ(QD_op_start(h, true, "slot", nullptr), QD_RESULT_SUCCESS);
            ASSERT_EQ(slot(), QD_RESULT_SUCCESS);
            QD_op_run(h, Calls::cb, &c);
        });
        return settle(c, max_ms);
    }
    // Waits for an operation started by a public call.
    Calls::Call run(const std::function<QD_result_t(Calls &)> &start, int64_t max_ms = 60000) {
        Calls c;
        QD_result_t r = start(c);
        EXPECT_EQ(r, QD_RESULT_SUCCESS);
        if (r != QD_RESULT_SUCCESS) {
            return Calls::Call{r, "not started", ""};
        }
        return settle(c, max_ms);
    }
    // Serves over kind and opens the handle with cards (the terminal's
    // queue) and edit applied to its profile.
    void open_with(Kind kind, const std::function<void(tsx::Profile &)> &edit = nullptr) {
        if (edit) {
            term->edit(edit);
        }
        serve(kind);
        Calls::Call o = open();
        ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error << log();
    }
    std::string log() { return take_log(h); }
    // The commands the terminal received from i on, each with its data
    // ("S00200", "Z8WELCOME / BONJOU", ...).
    std::vector<std::string> received_from(size_t i) {
        std::vector<std::string> all = term->received();
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(i, all.size())), all.end());
    }
};

} // namespace xpit

#endif
