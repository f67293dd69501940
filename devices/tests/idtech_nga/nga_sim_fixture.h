// The NGA reader tests that run the drivers against simulated readers
// share this fixture: a reader served by the shared runner over one of
// the real byte-stream links, a handle of its type, and an answer wait
// that moves the manual clock only while no command is out unanswered.
#ifndef KESTRIX_NGA_SIM_FIXTURE_H
#define KESTRIX_NGA_SIM_FIXTURE_H

#include "nga.h"
#include "nga_test_util.h"

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace ngat {

using kt::Calls;
namespace sim = termsim::nga;

enum class Link { SERIAL_PAIR, PTY, HID_PAIR, HID_TCP, HID_PTY };

inline const char *link_name(Link l) {
    switch (l) {
    case Link::SERIAL_PAIR:
        return "serial_pair";
    case Link::PTY:
        return "pty";
    case Link::HID_PAIR:
        return "hid_pair";
    case Link::HID_TCP:
        return "hid_tcp";
    case Link::HID_PTY:
        return "hid_pty";
    }
    return "";
}

constexpr size_t REPORT = 65;

class NgaSim : public kt::LoopTest {
  protected:
    std::unique_ptr<sim::Reader> reader;
    std::unique_ptr<termsim::Runner> runner;
    std::unique_ptr<termsim::Listener> listener;
    termsim::Pty pty;
    std::string links_file;
    QD_t *h = nullptr;
    std::mutex m;
    std::vector<Q_io_pair_t *> peers;
    size_t used = 0;
    QD_load_t *load_data = nullptr; // the EMV load data of the handles made, the test's
    // Called on the loop: whether the flow waits for a reply the messenger
    // does not time (a poll sent without resends).
    std::function<bool()> awaiting_reply;

    static void backend_cb(Q_io_t *, Q_io_pair_t *p, void *arg) {
        auto *self = static_cast<NgaSim *>(arg);
        Q_io_pair_set_report_sizes(p, REPORT, REPORT);
        std::lock_guard<std::mutex> lk(self->m);
        self->peers.push_back(p);
    }

    void SetUp() override {
        kt::LoopTest::SetUp();
        Q_clock_set_manual(1700000000000);
    }
    void TearDown() override {
        end_round();
        Q_io_test_backend_set(Q_IO_KIND_HID, nullptr, nullptr, nullptr);
        Q_io_test_backend_set(Q_IO_KIND_SERIAL, nullptr, nullptr, nullptr);
        if (!links_file.empty()) {
            unsetenv("ORDANEL_TEST_LINKS");
            std::remove(links_file.c_str());
        }
        if (pty.keep >= 0) {
            close(pty.keep);
        }
        kt::LoopTest::TearDown();
    }

    // Ends one reader and its handle, so a table can serve the next.
    void end_round() {
        if (h != nullptr) {
            // The close waits for the card and gives the PIN pad back: it
            // runs on the test's clock.
            Calls c;
            if (QD_close(h, Calls::cb, &c)) {
                answer(c);
            }
            EXPECT_TRUE(rbat::destroy_handle(h));
            h = nullptr;
        }
        if (runner) {
            runner->stop();
            runner.reset();
        }
        rbat::handles_freed(loop);
        std::lock_guard<std::mutex> lk(m);
        for (Q_io_pair_t *p : peers) {
            Q_io_pair_destroy(p);
        }
        peers.clear();
        used = 0;
    }

    // Serves reader over link and creates (not opens) a handle of type.
    void serve(sim::Profile p, Link link) {
        reader = std::make_unique<sim::Reader>(std::move(p));
        QD_dev_type_t type = reader->profile().kind == sim::Kind::AUGUSTA ? QD_DEV_TYPE_IDTECH_AUGUSTA
                                                                          : QD_DEV_TYPE_IDTECH_SPECTRUM_PRO;
        termsim::Runner::Source source;
        QD_conn_t conn = QD_CONN_SERIAL;
        std::string location = "/dev/ttyNGA", err;
        if (link == Link::HID_PAIR || link == Link::HID_TCP || link == Link::HID_PTY) {
            conn = QD_CONN_HID;
            location = "";
            termsim::Link l;
            l.kind = termsim::Link::HID;
            l.report_size = REPORT;
            reader->set_link(l);
        }
        if (link == Link::PTY || link == Link::HID_PTY) {
            ASSERT_TRUE(termsim::open_pty(pty, err)) << err;
            location = link == Link::PTY ? pty.path : "";
            source = termsim::pty_links(pty);
        } else if (link == Link::HID_TCP) {
            listener = termsim::tcp_listen("127.0.0.1", 0, err);
            ASSERT_TRUE(listener) << err;
            source = termsim::accept_links(*listener);
        }
        if (link == Link::HID_TCP || link == Link::HID_PTY) {
            // The handle opens USB HID; the test link carries its reports.
            char path[] = "/tmp/nga_links_XXXXXX";
            int fd = mkstemp(path);
            ASSERT_GE(fd, 0);
            close(fd);
            links_file = path;
            std::string target = link == Link::HID_TCP
                                     ? R"("tcp": "127.0.0.1:)" + std::to_string(listener->port) + "\""
                                     : R"("pty": ")" + pty.path + "\"";
            std::ofstream(links_file)
                << R"({"HID:": {)" << target << R"(, "report_size": )" << REPORT << "}}";
            setenv("ORDANEL_TEST_LINKS", links_file.c_str(), 1);
        } else if (link == Link::SERIAL_PAIR || link == Link::HID_PAIR) {
            Q_io_test_backend_set(link == Link::HID_PAIR ? Q_IO_KIND_HID : Q_IO_KIND_SERIAL, nullptr,
                                  backend_cb, this);
            source = [this](const std::atomic<bool> &stop) -> std::unique_ptr<termsim::Transport> {
                for (;;) {
                    {
                        std::lock_guard<std::mutex> lk(m);
                        if (peers.size() > used) {
                            return termsim::pair_transport(peers[used++]);
                        }
                    }
                    if (stop) {
                        return nullptr;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            };
        }
        runner = std::make_unique<termsim::Runner>(*reader, source);
        h = QD_create(conn, type, location.c_str(), load_data, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
    }

    QD_messaging_idtech_t *messenger() {
        return h->type == QD_DEV_TYPE_IDTECH_AUGUSTA ? QD_augusta_data(h)->messenger
                                                     : QD_spectrum_pro_data(h)->messenger;
    }

    // Waits for the operation's answer, moving the manual clock on whenever
    // the driver is not waiting for the reader: its pauses (passthrough
    // settling, PIN pad delays, the cancel's wait) pass in small steps,
    // never while a command is out unanswered, so no resend or time-out
    // fires on a reader that is only slow.
    Calls::Call answer(Calls &c) {
        return answer_until(c, [] { return false; });
    }

    // As answer(), but also stops once until() holds (then the answer is
    // NONE "no answer" unless one came).
    Calls::Call answer_until(Calls &c, const std::function<bool()> &until) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (c.count() == 0 && !until() && std::chrono::steady_clock::now() < deadline) {
            bool waiting = false;
            on_loop(h, [&] {
                waiting =
                    h->io != nullptr && Q_parser_is_empty(h->read_parser) &&
                    (Q_event_timer_get_status(messenger()->timer) || (awaiting_reply && awaiting_reply()));
            });
            if (!waiting) {
                Q_clock_advance_ms(10);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return c.count() > 0 ? c.at(0) : Calls::Call{QD_RESULT_NONE, "no answer", ""};
    }

    Calls::Call open() {
        Calls o;
        char err[128] = "";
        EXPECT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
        return answer(o);
    }

    // Runs one of the driver's flows as an operation.
    Calls::Call run(const std::function<Q_state_machine_t *()> &make) {
        Calls c;
        on_loop(h, [&] {
            ASSERT_EQ(QD_op_start(h, true, "flow", nullptr), QD_RESULT_SUCCESS);
            h->sm = make();
            QD_op_run(h, Calls::cb, &c);
        });
        return answer(c);
    }

    std::string info(const char *key) {
        std::string v;
        on_loop(h, [&] { v = Q_hash_dict_get_def(h->info, key, "<absent>"); });
        return v;
    }
    uint32_t caps() {
        uint32_t c = 0;
        on_loop(h, [&] { c = h->slots.caps(h); });
        return c;
    }
    std::string log() {
        char *t = QD_dev_logging_get_buffer(h);
        std::string s = t != nullptr ? t : "";
        Q_free(t);
        return s;
    }
};

} // namespace ngat

#endif
