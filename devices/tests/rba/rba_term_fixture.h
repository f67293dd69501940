// A real RBA handle opened through the driver's own flows against the
// simulated terminal over loopback TCP or a pseudo-terminal, on the manual
// clock.  Shared by the management and file tests; a fixture that sets
// `dev_type` to the UPP type before SetUp runs the same against a UPP
// handle and the simulator's UPP profile.
#ifndef KESTRIX_RBA_TERM_FIXTURE_H
#define KESTRIX_RBA_TERM_FIXTURE_H

#include "messaging.h"
#include "rba.h"
#include "rba/rba_flows.h"
#include "rba/rba_int.h"
#include "support/kestrix_fixture.h"
#include "support/rba_test_util.h"

#include <corlane/clock.h>

#include <csignal>
#include <q_test_clock.h>
#include <unistd.h>

namespace rbat {

using kt::Calls;
namespace rba = termsim::rba;

inline std::string fs() {
    return std::string(1, rba::FS);
}
inline std::string gs() {
    return std::string(1, rba::GS);
}

class RbaTerm : public kt::LoopTest {
  protected:
    std::unique_ptr<rba::Terminal> term;
    std::unique_ptr<rba::Runner> runner;
    std::unique_ptr<termsim::Listener> listener;
    termsim::Pty pty;
    QD_t *h = nullptr;
    std::string location;
    QD_conn_t conn = QD_CONN_IP;
    QD_dev_type_t dev_type = QD_DEV_TYPE_INGENICO_RBA;

    bool upp() const { return dev_type == QD_DEV_TYPE_INGENICO_UPP; }

    void SetUp() override {
        kt::LoopTest::SetUp();
        // The terminal may still be writing when a reboot or close drops
        // the link: that write fails instead of ending the test program.
        std::signal(SIGPIPE, SIG_IGN);
        Q_clock_set_manual(1700000000000);
        QD_test_set_driver(dev_type, nullptr, 0);
        QD_rba_seed_random(7);
        term = std::make_unique<rba::Terminal>(upp() ? rba::Profile::upp() : rba::Profile{});
    }
    void TearDown() override {
        if (h != nullptr) {
            // The close flow needs answers: a terminal left in a fault state
            // is set back first.
            term->clear_faults();
            term->edit([](rba::Profile &p) {
                p.reset_answer = "00.0000";
                p.card_polls = 0;
            });
            EXPECT_TRUE(destroy_handle(h));
        }
        if (runner) {
            runner->stop();
        }
        rbat::handles_freed(loop);
        if (pty.keep >= 0) {
            close(pty.keep);
        }
        QD_rba_seed_random(0);
        kt::LoopTest::TearDown();
    }

    // The terminal's side over TCP (or a pseudo-terminal) and a handle to it,
    // not yet open.
    void serve(bool over_pty = false) {
        std::string err;
        rba::Runner::Source source;
        if (over_pty) {
            ASSERT_TRUE(termsim::open_pty(pty, err)) << err;
            location = pty.path;
            conn = QD_CONN_SERIAL;
            source = rba::one_link(termsim::fd_transport(pty.master));
        } else {
            listener = termsim::tcp_listen("127.0.0.1", 0, err);
            ASSERT_TRUE(listener) << err;
            location = "127.0.0.1:" + std::to_string(listener->port);
            source = rba::accept_links(*listener);
        }
        runner = std::make_unique<rba::Runner>(*term, source);
        h = QD_create(conn, dev_type, location.c_str(), nullptr, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
    }
    // Starts the next case of a table afresh: a new terminal, edited, and
    // a handle to it, not yet open.
    void restart(const std::function<void(rba::Profile &)> &edit = nullptr) {
        TearDown();
        SetUp();
        if (edit) {
            term->edit(edit);
        }
        serve();
    }
    // Opens (the driver's open flow runs) and answers its call.
    Calls::Call open() {
        Calls o;
        char err[128] = "";
        EXPECT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
        return settle(o);
    }
    // Waits for the first call of c, moving the clock by steps of step_ms
    // (100 by default) while it has not come (delays and time-outs run on
    // the manual clock).
    Calls::Call settle(Calls &c, int64_t max_ms = 30000, int64_t step_ms = 100) {
        for (int64_t moved = 0; c.count() == 0 && moved <= max_ms;) {
            if (until([&] { return c.count() > 0; }, 20)) {
                break;
            }
            q_clock_advance_settled(step_ms);
            moved += step_ms;
        }
        EXPECT_TRUE(c.wait(1));
        return c.count() > 0 ? c.at(0) : Calls::Call{QD_RESULT_NONE, "no answer", ""};
    }
    static bool until(const std::function<bool()> &pred, int ms) {
        return rbat::until(pred, std::chrono::milliseconds(ms));
    }
    Calls::Call close_handle() {
        Calls c;
        EXPECT_TRUE(QD_close(h, Calls::cb, &c));
        return settle(c);
    }
    // The ids of what the terminal received from i on ("07", "61.4", ...):
    // each message's id, with the first configuration item for "60."/"61.".
    std::vector<std::string> received_from(size_t i) {
        std::vector<std::string> all = term->received();
        std::vector<std::string> out;
        for (size_t k = i; k < all.size(); ++k) {
            out.push_back(all[k]);
        }
        return out;
    }
    std::string info(const char *key) {
        Calls c;
        QD_dev_info(h, Calls::cb, &c);
        EXPECT_TRUE(c.wait(1));
        if (c.count() == 0) {
            return "";
        }
        std::string d = c.at(0).dict;
        std::string k = std::string(key) + "=";
        size_t at = d.find(k);
        if (at == std::string::npos || (at > 0 && d[at - 1] != ';')) {
            return "";
        }
        size_t end = d.find(';', at);
        return d.substr(at + k.size(), end - at - k.size());
    }
    static std::string value_of(const Calls::Call &c, const std::string &key) {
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
    std::string log() {
        char *t = QD_dev_logging_get_buffer(h);
        std::string s = t != nullptr ? t : "";
        Q_free(t);
        return s;
    }
};

// Message prefixes in order: true when every one is found after the last.
inline bool in_order(const std::vector<std::string> &got, const std::vector<std::string> &want,
                     std::string *why) {
    size_t k = 0;
    for (const std::string &w : want) {
        while (k < got.size() && got[k].compare(0, w.size(), w) != 0) {
            ++k;
        }
        if (k == got.size()) {
            *why = "missing in order: " + w;
            return false;
        }
        ++k;
    }
    return true;
}

} // namespace rbat

#endif
