// A CROS handle over a Bluetooth (or USB HID) link that corlane's test
// backend gives as an in-memory pair, served by the simulated reader on the shared runner,
// on the manual clock.  Shared by the CROS test programs.
#ifndef KESTRIX_CROS_FIXTURE_H
#define KESTRIX_CROS_FIXTURE_H

#include "cros.h"
#include "cros/cros_int.h"
#include "support/kestrix_fixture.h"
#include "support/rba_test_util.h"

#include <corlane/clock.h>

#include <csignal>
#include <q_test_clock.h>

namespace crost {

using kt::Calls;
namespace sim = termsim::cros;

// The bytes of a hex text (a failed test when it is not hex).
inline std::string bytes(const std::string &hex) {
    std::string out;
    EXPECT_TRUE(termsim::from_hex(hex, out)) << hex;
    return out;
}

class CrosTerm : public kt::LoopTest {
  protected:
    std::unique_ptr<sim::Reader> reader;
    std::unique_ptr<termsim::Runner> runner;
    kt::Backend backend;
    QD_t *h = nullptr;

    void SetUp() override {
        kt::LoopTest::SetUp();
        std::signal(SIGPIPE, SIG_IGN);
        Q_clock_set_manual(1700000000000);
        reader = std::make_unique<sim::Reader>();
        logged.clear();
        termsim::Link l;
        l.kind = termsim::Link::BT;
        reader->set_link(l);
        Q_io_test_backend_set(Q_IO_KIND_BT, nullptr, kt::Backend::cb, &backend);
    }
    void TearDown() override {
        if (h != nullptr) {
            // The close flow's read flush runs on the manual clock.
            Calls c;
            if (QD_close(h, Calls::cb, &c)) {
                settle(c);
            }
            EXPECT_TRUE(rbat::destroy_handle(h));
            h = nullptr;
        }
        if (runner) {
            runner->stop();
            runner.reset();
        }
        rbat::handles_freed(loop);
        Q_io_test_backend_set(Q_IO_KIND_BT, nullptr, nullptr, nullptr);
        Q_io_test_backend_set(Q_IO_KIND_HID, nullptr, nullptr, nullptr);
        kt::LoopTest::TearDown();
    }

    // The handle and the reader serving its link (once the handle opens it):
    // Bluetooth, or USB HID in reports of 128 bytes (the size the driver
    // takes when the link names none).
    void serve(QD_conn_t conn = QD_CONN_BLUETOOTH) {
        if (conn == QD_CONN_HID) {
            Q_io_test_backend_set(Q_IO_KIND_HID, nullptr, kt::Backend::cb, &backend);
            termsim::Link l;
            l.kind = termsim::Link::HID;
            l.report_size = 128;
            reader->set_link(l);
        }
        auto *b = &backend;
        // The pairs of earlier cases stay with the backend until its end.
        size_t first = b->made();
        termsim::Runner::Source src =
            [b, first,
             given = false](const std::atomic<bool> &stop) mutable -> std::unique_ptr<termsim::Transport> {
            while (!stop) {
                if (!given && b->made() > first) {
                    given = true;
                    return termsim::pair_transport(b->peer(first));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return nullptr;
        };
        runner = std::make_unique<termsim::Runner>(*reader, src);
        h = QD_create(conn, QD_DEV_TYPE_BBPOS_CROS, conn == QD_CONN_HID ? "" : "00:11:22:33:44:55", nullptr,
                      0);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
    }
    // A new reader with its profile edited, and a handle to it, not open.
    void restart(const std::function<void(sim::Profile &)> &edit = nullptr) {
        TearDown();
        SetUp();
        if (edit) {
            reader->edit(edit);
        }
        serve();
    }
    // Opens the handle.  With answered, the clock stands until it holds:
    // a move while the reader's own message is on its way would end the
    // wait that is to take it.
    Calls::Call open(const std::function<bool()> &answered = nullptr) {
        Calls o;
        char err[128] = "";
        EXPECT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
        if (answered) {
            EXPECT_TRUE(rbat::until(answered, std::chrono::seconds(30))) << log();
        }
        return settle(o);
    }
    // Waits for the first call of c, moving the manual clock by step_ms
    // while it has not come.
    Calls::Call settle(Calls &c, int64_t max_ms = 200000, int64_t step_ms = 100) {
        for (int64_t moved = 0; c.count() == 0 && moved <= max_ms;) {
            if (c.wait_for(1, std::chrono::milliseconds(20))) {
                break;
            }
            q_clock_advance_settled(step_ms);
            moved += step_ms;
        }
        EXPECT_TRUE(c.wait(1));
        return c.count() > 0 ? c.at(0) : Calls::Call{QD_RESULT_NONE, "no answer", ""};
    }
    // Waits for pred, moving the manual clock by step_ms while it is false.
    bool until_moving(const std::function<bool()> &pred, int64_t max_ms = 200000, int64_t step_ms = 100) {
        for (int64_t moved = 0; moved <= max_ms; moved += step_ms) {
            if (rbat::until(pred, std::chrono::milliseconds(20))) {
                return true;
            }
            q_clock_advance_settled(step_ms);
        }
        return false;
    }
    Calls::Call close_handle() {
        Calls c;
        EXPECT_TRUE(QD_close(h, Calls::cb, &c));
        return settle(c);
    }
    // Runs a flow of the driver as an operation of its own.
    Calls::Call run_flow(Q_state_machine_t *m, const std::function<void()> &prepare = nullptr,
                         int64_t step_ms = 100) {
        Calls c;
        on_loop(h, [&] {
            ASSERT_EQ(QD_op_start(h, true, "test flow", nullptr), QD_RESULT_SUCCESS);
            if (prepare) {
                prepare();
            }
            Q_state_machine_destroy(h->sm);
            h->sm = m;
            QD_op_run(h, Calls::cb, &c);
        });
        return settle(c, 200000, step_ms);
    }
    // The device log so far (taking the buffer ends it: it starts again).
    std::string log() {
        char *t = QD_dev_logging_get_buffer(h);
        logged += t != nullptr ? t : "";
        Q_free(t);
        QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0);
        return logged;
    }
    // What was logged since the last call of log().
    std::string log_since() {
        size_t before = logged.size();
        return log().substr(before);
    }
    std::string logged;
    static std::string to_hex(const std::string &b) {
        std::string out;
        for (unsigned char c : b) {
            out += "0123456789ABCDEF"[c >> 4];
            out += "0123456789ABCDEF"[c & 15];
        }
        return out;
    }
    // The data (hex) of every cmd the reader received, in order.
    std::vector<std::string> sent_all(uint16_t cmd) {
        std::vector<uint16_t> cmds = reader->received();
        std::vector<std::string> data = reader->received_data();
        std::vector<std::string> out;
        for (size_t i = 0; i < cmds.size() && i < data.size(); ++i) {
            if (cmds[i] == cmd) {
                out.push_back(to_hex(data[i]));
            }
        }
        return out;
    }
    // The data (hex) of the last cmd the reader received.
    std::string sent_last(uint16_t cmd) {
        std::vector<std::string> all = sent_all(cmd);
        return all.empty() ? "" : all.back();
    }
    std::string info(const char *key) {
        std::string v;
        on_loop(h, [&] { v = Q_hash_dict_get_def(h->info, key, ""); });
        return v;
    }
    uint32_t caps() {
        uint32_t c = 0;
        on_loop(h, [&] { c = h->slots.caps(h); });
        return c;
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
};

} // namespace crost

#endif
