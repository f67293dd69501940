// A PAX handle against the simulated PAX terminal of termsim, served in
// this process over a pseudo-terminal (the parameter true: serial, EOT
// frees the line) or loopback TCP (the terminal closes after each answer),
// on the manual clock.  Shared by the PAX test programs that run the
// driver's flows against the terminal.
#ifndef KESTRIX_PAX_SIM_FIXTURE_H
#define KESTRIX_PAX_SIM_FIXTURE_H

#include "pax.h"
#include "pax_fixture.h"

#include <csignal>
#include <functional>
#include <memory>
#include <q_test_clock.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace paxt {

namespace tpax = termsim::pax;

class PaxSimTest : public kt::LoopTest, public ::testing::WithParamInterface<bool> {
  protected:
    std::unique_ptr<tpax::Terminal> term;
    std::unique_ptr<termsim::Runner> runner;
    std::unique_ptr<termsim::Listener> listener;
    termsim::Pty pty;
    QD_t *h = nullptr;

    void SetUp() override {
        kt::LoopTest::SetUp();
        // The terminal may still be writing when the host drops the link.
        std::signal(SIGPIPE, SIG_IGN);
        Q_clock_set_manual(1700000000000);
        ex() = Exchange{};
        term = std::make_unique<tpax::Terminal>();
    }
    void TearDown() override {
        stop();
        kt::LoopTest::TearDown();
    }
    void stop() {
        if (h != nullptr) {
            QD_destroy(h, nullptr, nullptr);
            h = nullptr;
            rbat::handles_freed(loop);
        }
        runner.reset();
        listener.reset();
        if (pty.keep >= 0) {
            close(pty.keep);
            pty.keep = -1;
        }
        if (pty.master >= 0) {
            close(pty.master);
            pty.master = -1;
        }
    }
    // The terminal on a pseudo-terminal or a loopback port, and a handle to
    // it, not yet open.
    void serve(bool over_pty) {
        std::string err, location;
        termsim::Runner::Source source;
        QD_conn_t conn = QD_CONN_IP;
        term->set_serial_line(over_pty);
        if (over_pty) {
            ASSERT_TRUE(termsim::open_pty(pty, err)) << err;
            location = pty.path;
            conn = QD_CONN_SERIAL;
            // Each link a copy of the master: a reboot drops one and the
            // terminal comes back on the same line.
            source = termsim::pty_links(pty);
        } else {
            listener = termsim::tcp_listen("127.0.0.1", 0, err);
            ASSERT_TRUE(listener) << err;
            location = "127.0.0.1:" + std::to_string(listener->port);
            source = termsim::accept_links(*listener);
        }
        runner = std::make_unique<termsim::Runner>(*term, source);
        h = QD_create(conn, QD_DEV_TYPE_PAX, location.c_str(), nullptr, 0);
        ASSERT_NE(h, nullptr);
    }
    // A fresh terminal, edited, served on the test's link.
    void restart(const std::function<void(tpax::Profile &)> &edit = nullptr) {
        stop();
        term = std::make_unique<tpax::Terminal>();
        if (edit) {
            term->edit(edit);
        }
        serve(GetParam());
    }
    // Waits for the first call of c, moving the clock by 100 ms while it
    // has not come (time-outs run on the manual clock).
    Calls::Call settle(Calls &c) {
        for (int64_t moved = 0; c.count() == 0 && moved <= 30000; moved += 100) {
            if (c.wait_for(1, std::chrono::milliseconds(20))) {
                break;
            }
            q_clock_advance_settled(100);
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
    Calls::Call info() {
        Calls c;
        EXPECT_EQ(QD_dev_info(h, Calls::cb, &c), QD_RESULT_SUCCESS);
        return settle(c);
    }
    // The commands the terminal received from i on.
    std::vector<std::string> commands_from(size_t i) {
        std::vector<std::string> out;
        std::vector<std::string> all = term->received();
        for (size_t k = i; k < all.size(); ++k) {
            out.push_back(all[k].substr(0, 3));
        }
        return out;
    }
    Calls::Call display(const char *text) {
        Calls c;
        EXPECT_EQ(QD_dev_display_string(h, text, Calls::cb, &c), QD_RESULT_SUCCESS);
        return settle(c);
    }
};

} // namespace paxt

#endif
