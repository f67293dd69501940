// The EPE backend against termsim's simulated EPE terminal over loopback
// TCP, TLS and EPEMUX: requests and replies on one kept-alive connection, a
// closing reply and the reconnect on the next request, the replies the
// backend refuses, and the EPEMUX faults; the EPE_BLE layer bridged to the
// terminal; and the termsim program itself, listening and connecting in.
#include "epe.h"
#include "epe_fixture.h"
#include "support/image_test_util.h"
#include <q_test_paths.h>

#include <corlane/tls.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>

using kt::Calls;

namespace {

// The requests of one operation, each read in turn (or left unread).
struct Req {
    Req(const char *p, std::string b = "", bool r = true) : path(p), body(std::move(b)), read(r) {}
    std::string path;
    std::string body; // a file put of these bytes to path when not empty
    bool read;
};
struct Plan {
    std::vector<Req> reqs;
    size_t at = 0;
    bool sent = false;
};
Plan &plan() {
    static Plan p;
    return p;
}

int step_state(void *d, uint64_t *next) {
    auto *h = static_cast<QD_t *>(d);
    Plan &p = plan();
    while (p.at < p.reqs.size()) {
        const Req &r = p.reqs[p.at];
        if (!p.sent) {
            int s = EPE_SENT;
            if (r.body.empty()) {
                s = QD_epe_send_get(h, next, r.path.c_str(), nullptr, 5000, r.path.c_str());
            } else {
                Q_buf_t *b = Q_buf_create(r.body.size());
                Q_buf_add(b, r.body.data(), r.body.size());
                s = QD_epe_send_file_put(h, next, r.path.c_str(), b, 5000, r.path.c_str());
            }
            if (s != EPE_SENT) {
                return s == EPE_WAIT ? Q_SM_WAIT : Q_SM_ERROR;
            }
            p.sent = true;
            if (!r.read) {
                p.at++;
                p.sent = false;
                continue;
            }
        }
        QD_epe_response_t resp = QD_epe_receive(h, next, true, r.path.c_str());
        if (resp.result == EPE_WAIT) {
            return Q_SM_WAIT;
        }
        if (resp.result != EPE_SENT) {
            QD_epe_response_clean(&resp);
            return Q_SM_ERROR;
        }
        if (h->result_dict == nullptr) {
            h->result_dict = Q_hash_dict_create(16, 75, 0);
        }
        Q_hash_dict_t *out = h->result_dict;
        std::string prefix = std::to_string(p.at) + ".";
        Q_hash_dict_insert_fmt(out, (prefix + "status").c_str(), "%d", resp.status);
        for (size_t i = 0; resp.values != nullptr && i < Q_hash_dict_count(resp.values); ++i) {
            Q_hash_dict_insert(out, (prefix + Q_hash_dict_key_at(resp.values, i)).c_str(),
                               Q_hash_dict_value_at(resp.values, i));
        }
        QD_epe_response_clean(&resp);
        p.at++;
        p.sent = false;
    }
    h->result = QD_RESULT_SUCCESS;
    return Q_SM_DONE;
}

// The driver's side of a terminal that connected in: the request headers,
// then the EPEMUX layer on the connection.
QD_result_t mux_setup(QD_t *h, Q_io_t *io) {
    QD_result_t r = QD_dev_epe_setup_io(h, nullptr);
    return r != QD_RESULT_SUCCESS ? r : QD_dev_epe_setup_io_ipclient(h, io);
}

std::string value_of(const Calls::Call &c, const std::string &key) {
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

enum class Kind { TCP, TLS, MUX };
struct Link {
    const char *name;
    Kind kind;
};

class EpeSim : public kt::LoopTest, public ::testing::WithParamInterface<Link> {
  protected:
    static std::unique_ptr<testutil::TempDir> certs;
    std::unique_ptr<termsim::epe::Terminal> term;
    std::unique_ptr<termsim::Listener> listener;
    std::unique_ptr<termsim::Runner> runner;
    QD_t *h = nullptr;

    static void SetUpTestSuite() {
        certs = std::make_unique<testutil::TempDir>();
        char err[256] = "";
        char *cert = nullptr, *key = nullptr;
        ASSERT_TRUE(Q_tls_gen_selfsigned("localhost", "test", nullptr, 0, nullptr, 0, 3600, 2048, &cert, &key,
                                         err, sizeof err))
            << err;
        testutil::write_file(*certs / "cert.pem", cert, std::strlen(cert));
        testutil::write_file(*certs / "key.pem", key, std::strlen(key));
        Q_free(cert);
        Q_free_secret(key, static_cast<size_t>(-1));
    }
    static void TearDownTestSuite() { certs.reset(); }

    void SetUp() override {
        kt::LoopTest::SetUp();
        // Operation timers move only when a test says.
        Q_clock_set_manual(1700000000000);
        term = std::make_unique<termsim::epe::Terminal>();
        std::string err;
        listener = termsim::tcp_listen("127.0.0.1", 0, err);
        ASSERT_NE(listener, nullptr) << err;
        termsim::Wrap wrap;
        if (GetParam().kind == Kind::TLS) {
            wrap = [](int fd) {
                std::string why;
                return termsim::tls_transport(fd, true, *certs / "cert.pem", *certs / "key.pem", why);
            };
        } else if (GetParam().kind == Kind::MUX) {
            // The terminal's end of a link it would have made to a device
            // server.
            wrap = [this](int fd) { return term->dial_link(termsim::fd_transport(fd)); };
        }
        runner = std::make_unique<termsim::Runner>(*term, termsim::accept_links(*listener, wrap));
        ASSERT_NO_FATAL_FAILURE(open_handle(h));
    }
    void TearDown() override {
        if (h != nullptr) {
            rbat::destroy_handle(h);
            rbat::handles_freed(loop);
        }
        runner.reset();
        kt::LoopTest::TearDown();
    }
    // A handle on the terminal; the open's own exchanges are not under test.
    void open_handle(QD_t *&out, QD_result_t want = QD_RESULT_SUCCESS, std::string *error = nullptr) {
        std::string loc = "127.0.0.1:" + std::to_string(listener->port);
        out = QD_create(GetParam().kind == Kind::TLS ? QD_CONN_TLS : QD_CONN_IP, QD_DEV_TYPE_EQUINOX_EPE,
                        loc.c_str(), nullptr, 0);
        ASSERT_NE(out, nullptr);
        ASSERT_TRUE(QD_dev_logging_enable_buffer(out, QD_LOG_ALL, 0, 0));
        out->slots.open = nullptr;
        if (GetParam().kind == Kind::MUX) {
            out->slots.setup_io = mux_setup;
        }
        Calls o;
        char e[128] = "";
        QD_result_t r = QD_open(out, Calls::cb, &o, e, sizeof e);
        if (r == QD_RESULT_SUCCESS) {
            ASSERT_TRUE(o.wait(1));
            r = o.at(0).code;
            if (error != nullptr) {
                *error = o.at(0).error;
            }
        }
        ASSERT_EQ(r, want) << (o.count() > 0 ? o.at(0).error : e);
    }
    void start(std::vector<Req> reqs, Calls &c) {
        plan() = Plan();
        plan().reqs = std::move(reqs);
        on_loop(h, [&] {
            ASSERT_EQ(QD_op_start(h, true, "exchange", nullptr), QD_RESULT_SUCCESS);
            Q_state_machine_t *m = Q_state_machine_create(0, "exchange", 0);
            Q_state_machine_insert_state(m, 1, "steps", step_state);
            h->sm = m;
            QD_op_run(h, Calls::cb, &c);
        });
    }
    Calls::Call run(std::vector<Req> reqs) {
        Calls c;
        start(std::move(reqs), c);
        EXPECT_TRUE(c.wait(1));
        return c.count() > 0 ? c.at(0) : Calls::Call{QD_RESULT_NONE, "no answer", ""};
    }
    std::string log() {
        char *t = QD_dev_logging_get_buffer(h);
        std::string s = t != nullptr ? t : "";
        Q_free(t);
        return s;
    }
};
std::unique_ptr<testutil::TempDir> EpeSim::certs;

TEST_P(EpeSim, ExchangesOnOneKeptAliveConnection) {
    Calls::Call r = run({{"platform/sysinfo"},
                         {"pinpad/files/a b.txt", "first line"},
                         {"file/get?path=pinpad%2Ffiles%2Fa%20b.txt"},
                         {"file/get?path=none"},
                         {"platform/date/get"}});
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(value_of(r, "0.platform.terminalSn"), "EPE00001");
    EXPECT_EQ(value_of(r, "0.apps.pinpad"), "1.20.0");
    EXPECT_EQ(value_of(r, "1.response"), "0");
    EXPECT_EQ(value_of(r, "2.response"), "first line");
    EXPECT_EQ(value_of(r, "3.status"), "404");
    EXPECT_EQ(value_of(r, "4.response").size(), 19u) << r.dict; // the terminal's clock
    EXPECT_EQ(runner->links(), 1);
}

TEST_P(EpeSim, ChunkedRepliesAreReadAndBrokenOnesRefused) {
    termsim::epe::Fault chunked, no_length, error;
    chunked.chunked = true;
    no_length.no_length = true;
    error.status = 500;
    term->fault("platform/sysinfo", chunked);
    Calls::Call r = run({{"platform/sysinfo"}});
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(value_of(r, "0.platform.terminalSn"), "EPE00001");

    term->fault("platform/sysinfo", no_length);
    r = run({{"platform/sysinfo"}});
    EXPECT_EQ(r.code, QD_RESULT_GENERICFAIL);
    EXPECT_EQ(r.error.rfind("Failed to receive platform/sysinfo: http error: ", 0), 0u) << r.error;

    term->fault("platform/date/get", error);
    r = run({{"platform/date/get"}});
    EXPECT_EQ(r.code, QD_RESULT_GENERICFAIL);
    EXPECT_EQ(r.error, "Failed to receive platform/date/get: http error: (500) Internal Server Error");
}

TEST_P(EpeSim, AnUnreadReplyIsDroppedBeforeTheNextRequest) {
    Calls::Call r = run({{"page/show?path=pole", "", false}, {"platform/date/get"}});
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(value_of(r, "1.response").size(), 19u) << r.dict;
    EXPECT_NE(log().find("Discarded hanging response from previous write"), std::string::npos);
}

// A reply whose wait ran out is given up: the next request goes out at
// once and is answered by its own reply, never by the late one: a
// connection we made is made again.
TEST_P(EpeSim, AReplyWhoseWaitRanOutIsGivenUp) {
    struct Case {
        const char *name;
        termsim::epe::Fault fault;
    };
    termsim::epe::Fault silent, late;
    silent.silent = true;
    late.delay_ms = 7000; // after the 5 s wait, before the next answer
    std::vector<Case> cases = {{"never answered", silent}, {"answered late", late}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        term->fault("platform/sysinfo", k.fault);
        int asked = term->requests("platform/sysinfo");
        Calls lost;
        start({{"platform/sysinfo"}}, lost);
        ASSERT_TRUE(rbat::until([&] { return term->requests("platform/sysinfo") > asked; },
                                std::chrono::seconds(10)));
        int links = runner->links();
        on_loop(h, [] {}); // the send has set its wait
        Q_clock_advance_ms(5000);
        ASSERT_TRUE(lost.wait(1));
        EXPECT_EQ(lost.at(0).code, QD_RESULT_TIMEOUT);
        term->fault("platform/sysinfo", termsim::epe::Fault{});

        int dated = term->requests("platform/date/get");
        Calls next;
        start({{"platform/date/get"}}, next);
        ASSERT_TRUE(rbat::until([&] { return term->requests("platform/date/get") > dated; },
                                std::chrono::seconds(10)))
            << "the request waited for the lost reply\n"
            << log();
        on_loop(h, [] {});
        // The late reply falls due.
        Q_clock_advance_ms(2000);
        ASSERT_TRUE(next.wait(1));
        ASSERT_EQ(next.at(0).code, QD_RESULT_SUCCESS) << next.at(0).error;
        EXPECT_EQ(value_of(next.at(0), "0.response").size(), 19u) << next.at(0).dict;
        EXPECT_EQ(value_of(next.at(0), "0.platform.terminalSn"), "") << next.at(0).dict;
        // Nothing of the late reply is left for a later request either.
        Calls::Call r = run({{"platform/date/get"}});
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        EXPECT_EQ(value_of(r, "0.response").size(), 19u) << r.dict;
        EXPECT_EQ(runner->links(), links + (GetParam().kind == Kind::MUX ? 0 : 1));
    }
    EXPECT_NE(log().find("Response to previous write never came: giving it up before platform/date/get"),
              std::string::npos);
}

// A pole update, which no state reads, whose reply never comes: the
// operation that sends next waits for that reply only until the update's
// own wait runs out, then gives it up and goes on, its own timer untouched.
TEST_P(EpeSim, ALostPoleReplyIsGivenUpWhenItsOwnWaitRunsOut) {
    termsim::epe::Fault silent;
    silent.silent = true;
    term->fault("variable/set", silent);
    int sets = term->requests("variable/set");
    on_loop(h, [&] {
        Q_hash_multi_u64_insert_bool(h->driver_state, EPE_PAYMENT_STEP_SEEN, true);
        ASSERT_EQ(QD_dev_epe_update_pole(h, "TOTAL 12.34"), QD_RESULT_SUCCESS);
    });
    // (An update that finds an earlier reply still on its way is tried
    // again 10 ms later, on the clock.)
    for (int i = 0; i < 200 && !rbat::until([&] { return term->requests("variable/set") > sets; },
                                            std::chrono::milliseconds(20));
         ++i) {
        q_clock_advance_settled(10);
    }
    ASSERT_GT(term->requests("variable/set"), sets) << log();
    term->fault("variable/set", termsim::epe::Fault{});
    // The update waits 60 s for its reply; 3 s before that runs out, an
    // operation with a 5 s wait of its own sends.
    int64_t due = 0;
    on_loop(h, [&] { due = QD_epe_data(h)->awaited_until_ms; });
    ASSERT_GT(due, Q_time_mono_ms() + 50000);
    Q_clock_advance_ms(due - 3000 - Q_time_mono_ms());
    int dated = term->requests("platform/date/get");
    Calls next;
    start({{"platform/date/get"}}, next);
    on_loop(h, [] {}); // the send waits for the update's reply
    EXPECT_EQ(term->requests("platform/date/get"), dated);
    // Its wait runs out: the request goes out (over a connection made
    // again, or on the same EPEMUX link) and is answered.
    Q_clock_advance_ms(3000);
    ASSERT_TRUE(
        rbat::until([&] { return term->requests("platform/date/get") > dated; }, std::chrono::seconds(20)))
        << log();
    ASSERT_TRUE(next.wait(1));
    EXPECT_EQ(next.at(0).code, QD_RESULT_SUCCESS) << next.at(0).error << "\n" << log();
    EXPECT_EQ(value_of(next.at(0), "0.response").size(), 19u) << next.at(0).dict;
    EXPECT_NE(log().find("Response to previous write never came: giving it up before platform/date/get"),
              std::string::npos);
    on_loop(h, [&] { Q_hash_multi_u64_remove(h->driver_state, EPE_PAYMENT_STEP_SEEN); });
}

INSTANTIATE_TEST_SUITE_P(Links, EpeSim,
                         ::testing::Values(Link{"tcp", Kind::TCP}, Link{"tls", Kind::TLS},
                                           Link{"epemux", Kind::MUX}),
                         [](const auto &i) { return std::string(i.param.name); });

// A terminal reached over the network closes its connection: the next
// request opens a new one.  (One that connected in reconnects by itself.)
class EpeSimDirect : public EpeSim {};

TEST_P(EpeSimDirect, ClosingReplyReconnectsOnTheNextRequest) {
    termsim::epe::Fault close;
    close.close = true;
    term->fault("platform/sysinfo", close);
    Calls::Call r = run({{"platform/sysinfo"}, {"platform/date/get"}});
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(value_of(r, "0.platform.terminalFamilyName"), "LUXE6000");
    EXPECT_EQ(value_of(r, "1.response").size(), 19u) << r.dict;
    EXPECT_EQ(runner->links(), 2);
}

INSTANTIATE_TEST_SUITE_P(Links, EpeSimDirect,
                         ::testing::Values(Link{"tcp", Kind::TCP}, Link{"tls", Kind::TLS}),
                         [](const auto &i) { return std::string(i.param.name); });

// The driver's own timers on the manual clock, against the terminal.
class EpeSimTimers : public EpeSim {};

TEST_P(EpeSimTimers, PoleTextReachesTheTerminalAndItsScreenIsShown) {
    on_loop(h, [&] {
        QD_epe_data(h)->app_major = 1;
        QD_epe_data(h)->app_minor = 20;
        Q_hash_multi_u64_insert_bool(h->driver_state, EPE_PAYMENT_STEP_SEEN, true);
        ASSERT_EQ(QD_dev_epe_update_pole(h, "coffee 1.50"), QD_RESULT_SUCCESS);
    });
    ASSERT_TRUE(rbat::until([&] { return term->variable("Message") == "\"Coffee 1.50\""; },
                            std::chrono::seconds(10)));
    EXPECT_EQ(term->variable("DisplayTrans"), "0");
    // The screen goes up once the update's reply is in (the show timer
    // asks every 10 ms until then).
    ASSERT_TRUE(rbat::until(
        [&] {
            Q_clock_advance_ms(10);
            bool shown = false;
            on_loop(h, [&] { shown = QD_epe_flag(h, EPE_POLE_SHOWN); });
            return shown;
        },
        std::chrono::seconds(10)));
    // A second line joins the first.
    on_loop(h, [&] { ASSERT_EQ(QD_dev_epe_update_pole(h, "tea 2.00"), QD_RESULT_SUCCESS); });
    // (It waits for the screen's reply when that is not in yet.)
    ASSERT_TRUE(rbat::until(
        [&] {
            Q_clock_advance_ms(10);
            return term->variable("Message") == "\"Coffee 1.50\nTea 2.00\"";
        },
        std::chrono::seconds(10)));
}

TEST_P(EpeSimTimers, OverallTimerEndsAWaitingOperation) {
    Calls c;
    start_waiting_op(h, &c);
    on_loop(h, [&] { QD_epe_overall_start(h, 600000); });
    Q_clock_advance_ms(599999);
    on_loop(h, [] {});
    EXPECT_EQ(c.count(), 0u);
    Q_clock_advance_ms(1);
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_TIMEOUT);
    EXPECT_EQ(c.at(0).error, "timeout");
    EXPECT_NE(log().find("TIME OUT!"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Links, EpeSimTimers, ::testing::Values(Link{"tcp", Kind::TCP}),
                         [](const auto &i) { return std::string(i.param.name); });

class EpeSimMux : public EpeSim {};

TEST_P(EpeSimMux, WithheldAcknowledgementHoldsTheNextRequest) {
    termsim::epe::Fault no_ack;
    no_ack.no_ack = true;
    term->fault("platform/sysinfo", no_ack);
    // The answer comes, but the request was never acknowledged ...
    Calls::Call r = run({{"platform/sysinfo"}});
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    // ... so the link takes no further request, and it times out.
    Calls c;
    start({{"platform/date/get"}}, c);
    ASSERT_TRUE(rbat::until(
        [&] {
            bool sent = false;
            on_loop(h, [&] { sent = QD_epe_data(h)->response_awaited; });
            return sent;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(c.count(), 0u);
    Q_clock_advance_ms(5000);
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_TIMEOUT);
    // The close's reset cannot reach the terminal either: its requests time
    // out in turn.
    Calls d;
    ASSERT_TRUE(QD_destroy(h, Calls::cb, &d));
    h = nullptr;
    EXPECT_TRUE(rbat::until(
        [&] {
            Q_clock_advance_ms(60000);
            return d.count() > 0;
        },
        std::chrono::seconds(10)));
    rbat::handles_freed(loop);
}

TEST_P(EpeSimMux, TerminalCloseEndsTheOperation) {
    termsim::epe::Fault close;
    close.mux_close = 2;
    term->fault("platform/sysinfo", close);
    Calls::Call r = run({{"platform/sysinfo"}});
    EXPECT_EQ(r.code, QD_RESULT_GENERICFAIL);
    EXPECT_EQ(r.error, "MUX: Connection closed due to write error");
}

TEST_P(EpeSimMux, BadHelloFailsTheOpen) {
    // The fixture's link goes, so the terminal takes the next one.
    rbat::destroy_handle(h);
    rbat::handles_freed(loop);
    h = nullptr;
    std::string err;
    ASSERT_TRUE(termsim::apply_profile(R"({"mux": {"hello": "bad_version"}})", *term, err)) << err;
    std::string error;
    ASSERT_NO_FATAL_FAILURE(open_handle(h, QD_RESULT_GENERICFAIL, &error));
    EXPECT_EQ(error, "MUX: OP_HELLO unsupported protocol version (0x 2)");
}

INSTANTIATE_TEST_SUITE_P(Links, EpeSimMux, ::testing::Values(Link{"epemux", Kind::MUX}),
                         [](const auto &i) { return std::string(i.param.name); });

// The EPE_BLE layer on the BLE test pair, its data carried to the simulated
// terminal over loopback TCP: the pairing request, the notifications, then a
// sysinfo exchange through the layer.
class EpeBleBridge : public kt::LoopTest {
  protected:
    std::mutex mu;
    bool connected = false;
    std::string got;

    static void cb(Q_event_t *, Q_event_type_t type, Q_io_t *io, void *arg) {
        auto *t = static_cast<EpeBleBridge *>(arg);
        std::lock_guard<std::mutex> lk(t->mu);
        if (type == Q_EVENT_CONNECTED) {
            t->connected = true;
        }
        if (type == Q_EVENT_READ) {
            char buf[512];
            size_t n = 0;
            while (Q_io_read(io, buf, sizeof buf, &n) == Q_IO_SUCCESS && n > 0) {
                t->got.append(buf, n);
            }
        }
    }
};

TEST_F(EpeBleBridge, SysinfoCrossesTheLayer) {
    termsim::epe::Terminal term;
    std::string err;
    auto listener = termsim::tcp_listen("127.0.0.1", 0, err);
    ASSERT_NE(listener, nullptr) << err;
    termsim::Runner runner(term, termsim::accept_links(*listener));
    int fd = termsim::tcp_connect("127.0.0.1", listener->port, err);
    ASSERT_GE(fd, 0) << err;

    Q_io_pair_t *peer = nullptr;
    Q_io_t *io = Q_io_pair_create(Q_IO_KIND_BLE, "epe-1", &peer);
    ASSERT_NE(io, nullptr);
    ASSERT_NE(QD_epe_add_ble_layer(io), nullptr);
    rbat::after_queued(loop, [&] { ASSERT_TRUE(Q_io_event_add(loop, io, cb, this)); });

    // Carries what the layer writes to the terminal, answers its request
    // for notifications, and feeds the terminal's bytes back, until the
    // sysinfo answer is in.
    bool asked = false, subscribed = false;
    auto pump = [&] {
        size_t n = 0;
        Q_io_meta_t meta{};
        while (char *w = Q_io_pair_take_write(peer, &n, &meta)) {
            if (meta.meta_only && meta.notify) {
                Q_io_meta_t state{};
                state.meta_only = true;
                state.read_type = Q_IO_BLE_READ_NOTIFY_STATE;
                Q_io_pair_feed(peer, nullptr, 0, &state);
                subscribed = true;
            } else if (n > 0) {
                EXPECT_EQ(send(fd, w, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
                if (!subscribed) {
                    // The pairing request went out: the link may write.
                    Q_io_pair_inject(peer, Q_EVENT_WRITE, nullptr);
                }
            }
            Q_free(w);
        }
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 1) > 0) {
            char buf[4096];
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r > 0) {
                Q_io_meta_t data{};
                Q_io_pair_feed(peer, buf, static_cast<size_t>(r), &data);
            }
        }
        std::lock_guard<std::mutex> lk(mu);
        if (connected && !asked) {
            asked = true;
            Q_event_queue_task(
                loop,
                [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
                    static const std::string req =
                        "GET /cgi-bin/platform/sysinfo HTTP/1.1\r\nHost: t\r\n\r\n";
                    Q_io_write(static_cast<Q_io_t *>(a), req.data(), req.size());
                },
                io);
        }
        return got.find("\"terminalSn\":\"EPE00001\"") != std::string::npos;
    };
    EXPECT_TRUE(rbat::until(pump, std::chrono::seconds(20)));
    {
        std::lock_guard<std::mutex> lk(mu);
        // The pairing request's answer, then the sysinfo one.
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
        EXPECT_NE(got.find("response=0\n"), std::string::npos) << got;
    }
    rbat::after_queued(loop, [&] { Q_io_destroy(io); });
    Q_io_pair_destroy(peer);
    close(fd);
}

} // namespace

// The termsim program itself, driven by one Python client.  Listening:
// the port alone on its first line, then sysinfo, a file round trip and a
// 404 on one kept-alive connection; a profile member it does not know ends
// it with 2.  Connecting in, it speaks EPEMUX: its HELLO first (buffer
// 8192), each request acknowledged and answered in a DATA message of its
// id; the record takes each HTTP message apart, a binary body in hex.
TEST(EpeProgram, ListensAndConnectsIn) {
    REQUIRE_TOOL("python3");
    testutil::TempDir tmp;
    const std::string script = R"PY(
import json, socket, struct, subprocess, sys
bin, tmp = sys.argv[1], sys.argv[2]
p = subprocess.Popen([bin, '--type', 'epe', '--listen', '127.0.0.1:0'], stdout=subprocess.PIPE, text=True)
try:
    line = p.stdout.readline()
    assert line.strip().isdigit() and line == line.strip() + '\n', repr(line)
    s = socket.create_connection(('127.0.0.1', int(line)), timeout=10)
    buf = b''
    def ask(req):
        global buf
        s.sendall(req)
        while b'\r\n\r\n' not in buf:
            buf += s.recv(4096)
        head, _, rest = buf.partition(b'\r\n\r\n')
        lines = head.decode().split('\r\n')
        n = int([l for l in lines if l.lower().startswith('content-length:')][0].split(':')[1])
        while len(rest) < n:
            rest += s.recv(4096)
        buf = rest[n:]
        return lines[0], rest[:n]
    status, body = ask(b'GET /cgi-bin/platform/sysinfo HTTP/1.1\r\nHost: t\r\n\r\n')
    info = json.loads(body)
    assert status == 'HTTP/1.1 200 OK' and info['platform']['terminalSn'] == 'EPE00001', body
    data = bytes(range(256))
    status, body = ask(b'POST /cgi-bin/file/put?path=pinpad%2Ffiles%2Fb.bin HTTP/1.1\r\nContent-Length: 256\r\n\r\n' + data)
    assert status == 'HTTP/1.1 200 OK' and body == b'response=0\n', body
    status, body = ask(b'GET /cgi-bin/file/get?path=pinpad%2Ffiles%2Fb.bin HTTP/1.1\r\n\r\n')
    assert body == data, body
    status, body = ask(b'GET /cgi-bin/file/get?path=nothing HTTP/1.1\r\n\r\n')
    assert status == 'HTTP/1.1 404 Not Found', status
finally:
    p.terminate()
    p.wait()
for bad, word in (('{"model": "LUXE6000", "colour": "red"}', 'colour'), ('{"background": "blue"}', 'blue'),
                  ('{"files_hex": {"a": "XY"}}', 'files_hex.a')):
    open(tmp + '/bad.json', 'w').write(bad)
    r = subprocess.run([bin, '--type', 'epe', '--listen', '127.0.0.1:0', '--profile', tmp + '/bad.json'],
                       capture_output=True, text=True, timeout=20)
    assert r.returncode == 2 and word in r.stderr, (r.returncode, r.stderr)

# What one terminal's --state holds starts the next one through its profile.
st = tmp + '/state.json'
p = subprocess.Popen([bin, '--type', 'epe', '--listen', '127.0.0.1:0', '--state', st], stdout=subprocess.PIPE,
                     text=True)
try:
    s = socket.create_connection(('127.0.0.1', int(p.stdout.readline())), timeout=10)
    buf = b''
    ask(b'POST /cgi-bin/file/put?path=pinpad%2Ffiles%2Fk.bin HTTP/1.1\r\nContent-Length: 256\r\n\r\n' + data)
    v = b'<variable><set id="Message">hi</set></variable>'
    ask(b'POST /cgi-bin/variable/set HTTP/1.1\r\nContent-Length: %d\r\n\r\n' % len(v) + v)
finally:
    p.terminate()
    p.wait()
state = json.load(open(st))
assert state['variables'] == {'Message': 'hi'}, state['variables']
open(tmp + '/seed.json', 'w').write(json.dumps({'files_hex': state['files'], 'variables': state['variables']}))
p = subprocess.Popen([bin, '--type', 'epe', '--listen', '127.0.0.1:0', '--profile', tmp + '/seed.json', '--state', st],
                     stdout=subprocess.PIPE, text=True)
try:
    s = socket.create_connection(('127.0.0.1', int(p.stdout.readline())), timeout=10)
    buf = b''
    status, body = ask(b'GET /cgi-bin/file/get?path=pinpad%2Ffiles%2Fk.bin HTTP/1.1\r\n\r\n')
    assert body == data, body
finally:
    p.terminate()
    p.wait()
assert json.load(open(st))['variables'] == {'Message': 'hi'}

srv = socket.socket()
srv.bind(('127.0.0.1', 0))
srv.listen(1)
srv.settimeout(20)
rec = tmp + '/rec.jsonl'
port = srv.getsockname()[1]
p = subprocess.Popen([bin, '--type', 'epe', '--connect', '127.0.0.1:%d' % port, '--record', rec],
                     stdout=subprocess.PIPE, text=True)
data = bytes(range(256))
try:
    c, _ = srv.accept()
    c.settimeout(20)
    assert p.stdout.readline() == '%d\n' % port
    buf = b''
    def need(n):
        global buf
        while len(buf) < n:
            d = c.recv(65536)
            assert d, 'closed'
            buf += d
        out, buf = buf[:n], buf[n:]
        return out
    hello = need(6)
    assert hello == bytes([0, 1, 0, 0, 0x20, 0]), hello
    c.sendall(bytes([0, 1, 0xff, 0xff, 0xff, 0xff]))
    def ask(rid, req):
        c.sendall(bytes([1, rid]) + struct.pack('>I', len(req)) + req)
        ack = need(2)
        assert ack == bytes([4, rid]), ack
        head = need(6)
        assert head[0] == 2 and head[1] == rid, head
        resp = need(struct.unpack('>I', head[2:])[0])
        c.sendall(bytes([4, rid]))
        return resp
    r = ask(1, b'GET /cgi-bin/platform/sysinfo HTTP/1.1\r\nHost: t\r\n\r\n')
    head, _, body = r.partition(b'\r\n\r\n')
    assert head.startswith(b'HTTP/1.1 200 OK\r\n') and json.loads(body)['platform']['terminalSn'] == 'EPE00001', r
    r = ask(2, b'POST /cgi-bin/file/put?path=b.bin HTTP/1.1\r\nContent-Length: 256\r\n\r\n' + data)
    assert r.endswith(b'\r\n\r\nresponse=0\n'), r
finally:
    p.terminate()
    p.wait()
recs = [json.loads(l) for l in open(rec)]
assert [(x['dir'], x['data']) for x in recs] == [
    ('rx', 'GET /cgi-bin/platform/sysinfo HTTP/1.1'), ('tx', 'HTTP/1.1 200 OK'),
    ('rx', 'POST /cgi-bin/file/put?path=b.bin HTTP/1.1'), ('tx', 'HTTP/1.1 200 OK')], recs
assert recs[0]['headers'] == {'Host': 't'} and recs[0]['body'] == '', recs[0]
assert recs[1]['headers']['Content-Type'] == 'application/json', recs[1]
assert json.loads(recs[1]['body'])['platform']['terminalSn'] == 'EPE00001', recs[1]
assert 'body' not in recs[2] and recs[2]['body_hex'] == ' '.join('%02X' % b for b in data), recs[2]
assert recs[3]['body'] == 'response=0\n' and all(isinstance(x['t'], int) for x in recs), recs[3]
print('ok')
)PY";
    testutil::write_file(tmp / "t.py", script.data(), script.size());
    std::string out;
    EXPECT_EQ(testutil::run("python3 " + testutil::q(tmp / "t.py") + " " +
                                testutil::q(q_binary_dir() + "/bin/termsim") + " " + testutil::q(tmp.path()),
                            &out),
              0)
        << out;
}
