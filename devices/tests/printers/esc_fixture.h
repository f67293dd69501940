// A printer handle against termsim's simulated printer of its family, over
// corlane's test pair, a pseudo-terminal or loopback TCP, on the manual
// clock: the clock moves only when a test moves it, so every time-out and
// pause is reached on purpose.  Shared by the printer driver's tests.
#ifndef KESTRIX_ESC_FIXTURE_H
#define KESTRIX_ESC_FIXTURE_H

#include "esc.h"
#include "printers/esc_int.h"
#include "support/kestrix_fixture.h"
#include "support/rba_test_util.h"

#include <corlane/clock.h>
#include <corlane/dict.h>
#include <corlane/parser.h>

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

namespace esct {

using kt::Calls;
namespace tesc = termsim::esc;

enum class Link { PAIR, PTY, TCP };

// The result dictionary of a call, by key.
inline std::map<std::string, std::string> dict_of(const Calls::Call &c) {
    std::map<std::string, std::string> out;
    for (const std::string &kv : qd::split(c.dict, ';')) {
        size_t eq = kv.find('=');
        if (eq != std::string::npos) {
            out[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    return out;
}

inline QD_dev_type_t type_of(tesc::Family f) {
    return f == tesc::Family::EPSON  ? QD_DEV_TYPE_EPSON_ESC
           : f == tesc::Family::STAR ? QD_DEV_TYPE_STAR_LINE
                                     : QD_DEV_TYPE_SEIKO;
}

class EscTest : public kt::LoopTest {
  protected:
    kt::Backend backend;
    std::unique_ptr<tesc::Printer> printer;
    std::unique_ptr<termsim::Runner> runner;
    std::unique_ptr<termsim::Listener> listener;
    termsim::Pty pty;
    QD_t *h = nullptr;

    void SetUp() override {
        kt::LoopTest::SetUp();
        // The printer may still be writing when the host drops the link.
        std::signal(SIGPIPE, SIG_IGN);
        Q_clock_set_manual(1700000000000);
        Q_io_test_backend_set(Q_IO_KIND_TCP, "prn:1", kt::Backend::cb, &backend);
    }
    void TearDown() override {
        drop();
        Q_io_test_backend_set(Q_IO_KIND_TCP, "prn:1", nullptr, nullptr);
        kt::LoopTest::TearDown();
    }
    void drop() {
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
        printer.reset();
    }

    // The printer of profile p on link, and a handle of its family to it,
    // not yet open.
    void serve(const tesc::Profile &p, Link link = Link::PAIR) {
        drop();
        printer = std::make_unique<tesc::Printer>(p);
        printer->set_serial_line(link == Link::PTY);
        std::string location = "prn:1", err;
        QD_conn_t conn = QD_CONN_IP;
        termsim::Runner::Source source;
        if (link == Link::TCP) {
            listener = termsim::tcp_listen("127.0.0.1", 0, err);
            ASSERT_TRUE(listener) << err;
            location = "127.0.0.1:" + std::to_string(listener->port);
            source = termsim::accept_links(*listener);
        } else if (link == Link::PTY) {
            ASSERT_TRUE(termsim::open_pty(pty, err)) << err;
            location = pty.path;
            conn = QD_CONN_SERIAL;
            source = termsim::pty_links(pty);
        } else {
            size_t used = backend.made();
            source = [this,
                      used](const std::atomic<bool> &stop) mutable -> std::unique_ptr<termsim::Transport> {
                while (!stop && backend.made() <= used) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                return stop ? nullptr : termsim::pair_transport(backend.peer(used++));
            };
        }
        runner = std::make_unique<termsim::Runner>(*printer, source);
        conn_ = conn;
        type_ = type_of(p.family);
        location_ = location;
        handle();
    }
    // A new handle to the printer served (the old one, if any, is gone).
    void handle() {
        if (h != nullptr) {
            QD_destroy(h, nullptr, nullptr);
            h = nullptr;
            rbat::handles_freed(loop);
        }
        h = QD_create(conn_, type_, location_.c_str(), nullptr, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
        log_.clear();
    }

    // Waits for the first call of c (a guard against hanging, not a timing).
    static Calls::Call first(Calls &c) {
        EXPECT_TRUE(c.wait(1));
        return c.count() > 0 ? c.at(0) : Calls::Call{QD_RESULT_NONE, "no answer", ""};
    }
    Calls::Call open() {
        Calls o;
        char err[128] = "";
        EXPECT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
        return first(o);
    }
    // Serves p and opens the handle through the driver's open flow.
    void opened(const tesc::Profile &p, Link link = Link::PAIR) {
        serve(p, link);
        Calls::Call o = open();
        ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
        // The open's last command goes unanswered: the open may end before
        // the printer has read it.
        open_commands_ = p.family == tesc::Family::EPSON ? 8 : p.family == tesc::Family::SEIKO ? 5 : 2;
        if (p.family == tesc::Family::STAR && p.auto_status) {
            ++open_commands_;
        }
        ASSERT_TRUE(commands_reach(open_commands_));
    }
    // Waits until the printer has read n commands in all.
    bool commands_reach(size_t n) {
        return rbat::until([&] { return printer->commands().size() >= n; }, std::chrono::seconds(10));
    }
    // The commands the printer read after the open, once it read at least
    // n of them (an operation may end before its last command was read).
    std::vector<std::string> since_open(size_t n) {
        EXPECT_TRUE(commands_reach(open_commands_ + n));
        std::vector<std::string> all = printer->commands();
        return std::vector<std::string>(all.begin() + static_cast<long>(open_commands_), all.end());
    }
    // The bytes the handle holds unread.
    size_t buffered() {
        size_t n = 0;
        on_loop(h, [&] { n = Q_parser_len(h->read_parser); });
        return n;
    }
    // Lets an answer written in pieces of piece bytes through: the first
    // piece goes out at once, the others once the clock moves by pause, and
    // the clock moves only when the handle holds the first piece, so the
    // answer comes in more than one read.
    Calls::Call through_pieces(Calls &c, size_t piece, int64_t pause) {
        EXPECT_TRUE(rbat::until([&] { return buffered() >= piece; }, std::chrono::seconds(10)));
        EXPECT_EQ(c.count(), 0u);
        advance(pause);
        return first(c);
    }

    // The operations, started on c (the test waits) or run to their end.
    void start_condition(Calls *c) { ASSERT_EQ(QD_dev_condition(h, Calls::cb, c), QD_RESULT_SUCCESS); }
    void start_print(Calls *c, const std::string &text) {
        ASSERT_EQ(QD_dev_print(h, text.data(), text.size(), Calls::cb, c), QD_RESULT_SUCCESS);
    }
    void start_drawer(Calls *c) { ASSERT_EQ(QD_dev_cashdrawer_open(h, Calls::cb, c), QD_RESULT_SUCCESS); }
    void start_barcode(Calls *c) { ASSERT_EQ(QD_dev_read_barcode(h, Calls::cb, c), QD_RESULT_SUCCESS); }
    Calls::Call condition() {
        Calls c;
        start_condition(&c);
        return first(c);
    }
    Calls::Call print(const std::string &text) {
        Calls c;
        start_print(&c, text);
        return first(c);
    }
    Calls::Call drawer() {
        Calls c;
        start_drawer(&c);
        return first(c);
    }
    Calls::Call barcode() {
        Calls c;
        start_barcode(&c);
        return first(c);
    }

    // Moves the manual clock by ms and lets the loop run what fell due.
    void advance(int64_t ms) {
        Q_clock_advance_ms(ms);
        rbat::after_queued(h->loop);
    }
    // The name of the state the running operation waits in ("" when none).
    std::string waiting_in() {
        std::string s;
        on_loop(h, [&] { s = h->sm != nullptr ? Q_state_machine_active_state_descr(h->sm) : ""; });
        return s;
    }
    std::string info(const char *key) {
        std::string v;
        on_loop(h, [&] {
            const char *t = Q_hash_dict_get(h->info, key);
            v = t != nullptr ? t : "";
        });
        return v;
    }
    int model() {
        int m = 0;
        on_loop(h, [&] { m = esc_data(h)->model; });
        return m;
    }
    // The device log so far (taking the buffer ends it; it starts again).
    std::string log() {
        char *t = QD_dev_logging_get_buffer(h);
        log_ += t != nullptr ? t : "";
        Q_free(t);
        QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0);
        return log_;
    }
    std::string log_;
    size_t open_commands_ = 0;
    QD_conn_t conn_ = QD_CONN_IP;
    QD_dev_type_t type_ = QD_DEV_TYPE_EPSON_ESC;
    std::string location_;
};

} // namespace esct

#endif
