// A handle on termsim's simulated EPE terminal over loopback TCP, for the
// EPE programs that drive whole flows against it.
#ifndef KESTRIX_EPE_SIM_FIXTURE_H
#define KESTRIX_EPE_SIM_FIXTURE_H

#include "epe.h"
#include "epe_fixture.h"

#include <functional>
#include <memory>
#include <q_test_clock.h>
#include <string>

namespace epet {

using kt::Calls;

// A handle on termsim's EPE terminal over loopback TCP; the load, when
// given, is the handle's.
class EpeSim : public kt::LoopTest {
  protected:
    std::unique_ptr<termsim::epe::Terminal> term;
    std::unique_ptr<termsim::Listener> listener;
    std::unique_ptr<termsim::Runner> runner;
    QD_t *h = nullptr;

    void SetUp() override {
        kt::LoopTest::SetUp();
        term = std::make_unique<termsim::epe::Terminal>();
        std::string err;
        listener = termsim::tcp_listen("127.0.0.1", 0, err);
        ASSERT_NE(listener, nullptr) << err;
        termsim::Wrap wrap;
        if (over_mux()) {
            // The terminal's end of a link it would have made to a device
            // server.
            wrap = [this](int fd) { return term->dial_link(termsim::fd_transport(fd)); };
        }
        runner = std::make_unique<termsim::Runner>(*term, termsim::accept_links(*listener, wrap));
        std::string loc = "127.0.0.1:" + std::to_string(listener->port);
        h = QD_create(QD_CONN_IP, QD_DEV_TYPE_EQUINOX_EPE, loc.c_str(), load(), 0);
        ASSERT_NE(h, nullptr);
        if (over_mux()) {
            h->slots.setup_io = mux_setup;
        }
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
    }
    void TearDown() override {
        if (h != nullptr) {
            rbat::destroy_handle(h);
            rbat::handles_freed(loop);
        }
        runner.reset();
        kt::LoopTest::TearDown();
    }
    // The link speaks EPEMUX, as one the terminal made to a device server.
    virtual bool over_mux() { return false; }
    static QD_result_t mux_setup(QD_t *h, Q_io_t *io) {
        QD_result_t r = QD_dev_epe_setup_io(h, nullptr);
        return r != QD_RESULT_SUCCESS ? r : QD_dev_epe_setup_io_ipclient(h, io);
    }
    // The load the handle is made with (none by default).
    virtual const QD_load_t *load() { return nullptr; }
    void profile(const std::string &json) {
        std::string err;
        ASSERT_TRUE(termsim::apply_profile(json, *term, err)) << err;
    }
    Calls::Call open() {
        Calls o;
        char e[128] = "";
        QD_result_t r = QD_open(h, Calls::cb, &o, e, sizeof e);
        if (r != QD_RESULT_SUCCESS) {
            return Calls::Call{r, e, ""};
        }
        EXPECT_TRUE(o.wait(1));
        return o.count() > 0 ? o.at(0) : Calls::Call{QD_RESULT_NONE, "no answer", ""};
    }
    void close() {
        Calls c;
        if (QD_close(h, Calls::cb, &c)) {
            c.wait(1);
        }
    }
    std::string info(const char *key) {
        std::string v;
        on_loop(h, [&] {
            const char *t = Q_hash_dict_get(h->info, key);
            v = t != nullptr ? t : "<none>";
        });
        return v;
    }
    QD_epe_data_t data() {
        QD_epe_data_t d{};
        on_loop(h, [&] { d = *QD_epe_data(h); });
        return d;
    }
    // Moves the clock on until pred holds (the reboot's drop, the time the
    // terminal is away, the first reconnect wait).
    bool advance_until(const std::function<bool()> &pred) {
        for (int i = 0; i < 400; ++i) {
            if (rbat::until(pred, std::chrono::milliseconds(20))) {
                return true;
            }
            q_clock_advance_settled(500);
        }
        return pred();
    }
    // The operation's answer; the clock moves on meanwhile for the pauses
    // and reboots it brings.
    Calls::Call settle(Calls &c) {
        EXPECT_TRUE(advance_until([&] { return c.count() > 0; }));
        return c.count() > 0 ? c.at(0) : Calls::Call{QD_RESULT_NONE, "no answer", ""};
    }
    // A value of a call's result ("<none>" when absent); a value may hold
    // ';' (a track), so it runs to the next "key=" or the end.
    static std::string value(const Calls::Call &c, const std::string &key) {
        std::string d = ";" + c.dict;
        size_t at = d.find(";" + key + "=");
        if (at == std::string::npos) {
            return "<none>";
        }
        at += key.size() + 2;
        size_t end = at;
        for (; end + 1 < d.size(); ++end) {
            size_t name = d.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", end + 1);
            if (d[end] == ';' && name != end + 1 && name != std::string::npos && d[name] == '=') {
                break;
            }
        }
        return d.substr(at, (end + 1 < d.size() ? end : d.size() - 1) - at);
    }
    // The operation's answer, which needs no move of the clock.
    Calls::Call wait(Calls &c) {
        EXPECT_TRUE(c.wait(1));
        return c.count() > 0 ? c.at(0) : Calls::Call{QD_RESULT_NONE, "no answer", ""};
    }
    // Everything the handle logged so far.
    std::string log() {
        char *t = QD_dev_logging_get_buffer(h);
        log_ += t != nullptr ? t : "";
        Q_free(t);
        QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0);
        return log_;
    }
    std::string log_;
};

} // namespace epet

#endif
