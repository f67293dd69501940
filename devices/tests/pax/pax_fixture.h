// A PAX handle over corlane's test pair (serial or IP, so the frame layer
// runs with its network flag off or on), on the manual clock, and one
// request/answer exchange as the driver's flows make it.  Shared by the
// PAX test programs.
#ifndef KESTRIX_PAX_FIXTURE_H
#define KESTRIX_PAX_FIXTURE_H

#include "messaging.h"
#include "pax/pax_int.h"
#include "support/kestrix_fixture.h"
#include "support/rba_test_util.h"

#include <corlane/clock.h>
#include <corlane/codec.h>

#include <string>
#include <vector>

namespace paxt {

using kt::Calls;

const std::string FS(1, '\x1c');
// The body of a command's success answer: result code and message.
const std::string OK = "000000" + FS + "OK" + FS;
const std::string STX(1, '\x02'), ETX(1, '\x03'), EOT(1, '\x04'), ACK(1, '\x06'), NAK(1, '\x15');

inline std::string frame(const std::string &body) {
    std::string f = STX + body + ETX;
    f += static_cast<char>(Q_mem_calc_lrc(f.data() + 1, f.size() - 1));
    return f;
}

// A terminal's answer packet: status FS cmd FS version FS rest.
inline std::string packet(const std::string &cmd, const std::string &rest, char status = '0') {
    return frame(std::string(1, status) + FS + cmd + FS + "1.44" + FS + rest);
}

// Real-time guard for what happens on the loop's thread; never a timing.
inline bool until(const std::function<bool()> &pred) {
    return rbat::until(pred, std::chrono::seconds(10));
}

// One request and the answers awaited in turn; each answer's text goes to
// result "reply<n>".  wrapped: the flow runs in the driver's "Pax" machine
// (its cancel clean-up armed).
struct Exchange {
    std::string cmd = "A00";
    std::string data;
    std::vector<std::string> expect = {"A01"};
    uint64_t timeout_ms = PAX_TIMEOUT_DEFAULT;
    bool wrapped = false;
    size_t got = 0; // answers taken so far
};
inline Exchange &ex() {
    static Exchange e;
    return e;
}

inline int send_state(void *d, uint64_t *) {
    auto *h = static_cast<QD_t *>(d);
    QD_dev_pax_send(h, ex().cmd.c_str(), ex().data.data(), ex().data.size(), ex().timeout_ms);
    return Q_SM_NEXT;
}

inline int reply_state(void *d, uint64_t *) {
    auto *h = static_cast<QD_t *>(d);
    size_t n = ex().got;
    if (n >= ex().expect.size()) {
        return Q_SM_DONE;
    }
    Q_parser_t *p = QD_dev_pax_get_response(h, ex().expect[n].c_str());
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    Q_event_timer_stop(h->op_timer);
    std::string body(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
    Q_parser_destroy(p);
    if (h->result_dict == nullptr) {
        h->result_dict = Q_hash_dict_create(16, 75, 0);
    }
    Q_hash_dict_insert_len(h->result_dict, ("reply" + std::to_string(n)).c_str(), body.data(), body.size());
    ex().got = n + 1;
    return ex().got >= ex().expect.size() ? Q_SM_DONE : Q_SM_WAIT;
}

inline Q_state_machine_t *exchange_flow() {
    Q_state_machine_t *m = Q_state_machine_create(0, "exchange", 0);
    Q_state_machine_insert_state(m, 1, "send", send_state);
    Q_state_machine_insert_state(m, 2, "reply", reply_state);
    return m;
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

// Whether the result holds key with value, also a value with ';' in it
// (track data); an empty value: the key is absent or empty.
inline bool holds(const Calls::Call &c, const std::string &key, const std::string &value) {
    if (value.empty()) {
        return value_of(c, key).empty();
    }
    const std::string want = key + "=" + value + ";";
    for (size_t at = c.dict.find(want); at != std::string::npos; at = c.dict.find(want, at + 1)) {
        if (at == 0 || c.dict[at - 1] == ';') {
            return true;
        }
    }
    return false;
}

class PaxTest : public kt::LoopTest {
  protected:
    kt::Backend backend;
    QD_t *h = nullptr;

    void SetUp() override {
        kt::LoopTest::SetUp();
        Q_clock_set_manual(1700000000000);
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", kt::Backend::cb, &backend);
        Q_io_test_backend_set(Q_IO_KIND_SERIAL, "ser:1", kt::Backend::cb, &backend);
        ex() = Exchange{};
    }
    void TearDown() override {
        drop_handle();
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", nullptr, nullptr);
        Q_io_test_backend_set(Q_IO_KIND_SERIAL, "ser:1", nullptr, nullptr);
        kt::LoopTest::TearDown();
    }
    void drop_handle() {
        if (h != nullptr) {
            QD_destroy(h, nullptr, nullptr);
            h = nullptr;
            rbat::handles_freed(loop);
        }
    }
    // A handle over a test pair, open without the driver's open flow.
    void connect(bool network) {
        network_ = network;
        h = QD_create(network ? QD_CONN_IP : QD_CONN_SERIAL, QD_DEV_TYPE_PAX, network ? "term:1" : "ser:1",
                      nullptr, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
        log_.clear();
        h->slots.open = nullptr;
        Calls o;
        char err[128] = "";
        ASSERT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
        ASSERT_TRUE(o.wait(1));
        ASSERT_EQ(o.at(0).code, QD_RESULT_SUCCESS) << o.at(0).error;
    }
    Q_io_pair_t *peer() { return backend.peer(backend.made() - 1); }
    // Starts the exchange ex(); the caller waits on calls.
    void start(Calls *calls) {
        on_loop(h, [&] {
            ASSERT_EQ(QD_op_start(h, true, "exchange", nullptr), QD_RESULT_SUCCESS);
            h->sm = ex().wrapped ? QD_dev_pax_flow_sm(exchange_flow) : exchange_flow();
            QD_op_run(h, Calls::cb, calls);
        });
    }
    // Everything the handle wrote since the last call.
    std::string written() {
        rbat::after_queued(h->loop);
        size_t len = 0;
        char *w = Q_io_pair_take_written(peer(), &len, nullptr);
        std::string s(w != nullptr ? w : "", len);
        Q_free(w);
        return s;
    }
    // Waits until the handle wrote want (all of it, maybe over several
    // writes); answers what it wrote.
    std::string wait_written(const std::string &want) {
        std::string got;
        until([&] {
            got += written();
            return got.size() >= want.size();
        });
        // The callback that wrote it has ended (its timers are armed).
        rbat::after_queued(h->loop);
        return got;
    }
    bool waiting() {
        bool w = false;
        on_loop(h, [&] { w = QD_pax_layer_waiting_for_response(h->io); });
        return w;
    }
    void feed(const std::string &bytes) { Q_io_pair_feed(peer(), bytes.data(), bytes.size(), nullptr); }
    // Answers the request written and waits for the exchange to end.
    Calls::Call answered(Calls &c, const std::string &bytes) {
        feed(bytes);
        EXPECT_TRUE(c.wait(1));
        return c.count() > 0 ? c.at(0) : Calls::Call{QD_RESULT_NONE, "no answer", ""};
    }
    // Answers the request written with bytes (after its ACK) and lets the
    // next request out: a serial terminal frees the line with EOT, a
    // network one closes the link.
    void answer(const std::string &bytes) {
        feed(ACK + bytes);
        EXPECT_EQ(wait_written(ACK), ACK);
        if (network_) {
            Q_io_pair_inject(peer(), Q_EVENT_DISCONNECTED, nullptr);
        } else {
            feed(EOT);
        }
    }
    // Moves the manual clock by ms and lets the loop run what fell due.
    void advance(int64_t ms) {
        Q_clock_advance_ms(ms);
        rbat::after_queued(h->loop);
    }
    // The device log so far.  Taking the buffer ends it and it starts
    // again, so a line written in between is lost: read it once the lines
    // looked for were written.
    std::string log() {
        char *t = QD_dev_logging_get_buffer(h);
        log_ += t != nullptr ? t : "";
        Q_free(t);
        QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0);
        return log_;
    }
    std::string log_;
    bool network_ = false;
};

} // namespace paxt

#endif
