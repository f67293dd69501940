// The RBA driver against the simulated RBA terminal over real byte
// streams (the in-memory pair, a pseudo-terminal, loopback TCP, USB HID
// reports through the test backend), on the manual clock: request and
// reply exchanges with the terminal's faults, resends and the time-out, the
// pole display, a reboot that drops the link, and a terminal that connects
// in.
#include "messaging.h"
#include "rba.h"
#include "rba/rba_int.h"
#include "support/kestrix_fixture.h"
#include "support/rba_test_util.h"

#include <corlane/clock.h>

#include <poll.h>
#include <unistd.h>

using kt::Calls;
namespace rba = termsim::rba;

namespace {

// Real-time guard for things that happen on other threads; never a timing.
bool until(const std::function<bool()> &pred) {
    return rbat::until(pred, std::chrono::seconds(10));
}

// One request and its reply (or only its ACK), as the driver's flows do it.
struct Exchange {
    std::string request;
    int64_t id = -1; // -1: the ACK is the answer
    uint64_t timeout_ms = RBA_TIMEOUT_DEFAULT;
};
Exchange &ex() {
    static Exchange e;
    return e;
}

int send_state(void *arg, uint64_t *) {
    auto *h = static_cast<QD_t *>(arg);
    QD_dev_rba_send(h, ex().request.data(), ex().request.size(), ex().timeout_ms);
    return Q_SM_NEXT;
}

int reply_state(void *arg, uint64_t *) {
    auto *h = static_cast<QD_t *>(arg);
    if (ex().id < 0) {
        if (!QD_dev_rba_get_ack(h)) {
            return Q_SM_WAIT;
        }
        Q_event_timer_stop(h->op_timer);
        return Q_SM_DONE;
    }
    Q_parser_t *p = QD_dev_rba_get_response(h, ex().id, nullptr);
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    Q_event_timer_stop(h->op_timer);
    std::string body(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
    Q_parser_destroy(p);
    if (h->result_dict == nullptr) {
        h->result_dict = Q_hash_dict_create(16, 75, 0);
    }
    Q_hash_dict_insert_len(h->result_dict, "reply", body.data(), body.size());
    if (ex().id == 7) {
        std::vector<std::string> f = rba::split(body, rba::FS);
        if (f.size() < 15) {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Info parse failed: Not enough data.");
            return Q_SM_ERROR;
        }
        QD_dev_rba_set_model_fw(h, f[1].c_str(), f[8].c_str());
        Q_hash_dict_insert(h->info, "device_model", f[1].c_str());
        Q_hash_dict_insert(h->info, "serialnum", f[2].c_str());
        Q_hash_dict_insert(h->info, "device_kernver", f[14].c_str());
    }
    return Q_SM_DONE;
}

enum class Kind { PAIR, PTY, TCP };
const char *kind_name(Kind k) {
    return k == Kind::PAIR ? "pair" : k == Kind::PTY ? "pty" : "tcp";
}

class RbaSim : public kt::LoopTest {
  protected:
    kt::Backend backend;
    std::unique_ptr<rba::Terminal> term;
    std::unique_ptr<rba::Runner> runner;
    std::unique_ptr<termsim::Listener> listener;
    termsim::Pty pty;
    QD_t *h = nullptr;
    size_t pairs_used = 0;

    void SetUp() override {
        kt::LoopTest::SetUp();
        Q_clock_set_manual(1700000000000);
        QD_test_set_driver(QD_DEV_TYPE_INGENICO_RBA, nullptr, 0);
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", kt::Backend::cb, &backend);
        term = std::make_unique<rba::Terminal>();
    }
    void TearDown() override {
        if (h != nullptr) {
            EXPECT_TRUE(rbat::destroy_handle(h));
        }
        if (runner) {
            runner->stop();
        }
        rbat::handles_freed(loop);
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", nullptr, nullptr);
        if (pty.keep >= 0) {
            close(pty.keep);
        }
        kt::LoopTest::TearDown();
    }

    // The terminal's side over kind, and an open handle to it.
    void connect(Kind kind) {
        std::string location = "term:1", err;
        QD_conn_t conn = QD_CONN_IP;
        rba::Runner::Source source;
        if (kind == Kind::TCP) {
            listener = termsim::tcp_listen("127.0.0.1", 0, err);
            ASSERT_TRUE(listener) << err;
            location = "127.0.0.1:" + std::to_string(listener->port);
            source = rba::accept_links(*listener);
        } else if (kind == Kind::PTY) {
            ASSERT_TRUE(termsim::open_pty(pty, err)) << err;
            location = pty.path;
            conn = QD_CONN_SERIAL;
            source = rba::one_link(termsim::fd_transport(pty.master));
        } else {
            source = [this](const std::atomic<bool> &stop) -> std::unique_ptr<termsim::Transport> {
                while (!stop && backend.made() <= pairs_used) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                return stop ? nullptr : termsim::pair_transport(backend.peer(pairs_used++));
            };
        }
        runner = std::make_unique<rba::Runner>(*term, source);
        h = QD_create(conn, QD_DEV_TYPE_INGENICO_RBA, location.c_str(), nullptr, 0);
        ASSERT_NE(h, nullptr);
        // These tests drive single exchanges: the handle opens without the
        // driver's open flow (rba_mgmt_test runs that one).
        h->slots.open = nullptr;
        open();
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
    }
    void open() {
        Calls o;
        char err[128] = "";
        ASSERT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
        ASSERT_TRUE(o.wait(1));
        ASSERT_EQ(o.at(0).code, QD_RESULT_SUCCESS) << o.at(0).error;
    }
    // Starts one exchange; the caller waits on calls.
    void start(const std::string &request, int64_t id, Calls *calls,
               uint64_t timeout_ms = RBA_TIMEOUT_DEFAULT) {
        ex().request = request;
        ex().id = id;
        ex().timeout_ms = timeout_ms;
        on_loop(h, [&] {
            ASSERT_EQ(QD_op_start(h, true, "exchange", nullptr), QD_RESULT_SUCCESS);
            h->sm = Q_state_machine_create(1, "exchange", 0);
            Q_state_machine_insert_state(h->sm, 1, "send", send_state);
            Q_state_machine_insert_state(h->sm, 2, "reply", reply_state);
            QD_op_run(h, Calls::cb, calls);
        });
    }
    Calls::Call exchange(const std::string &request, int64_t id) {
        Calls c;
        start(request, id, &c);
        EXPECT_TRUE(c.wait(1));
        return c.count() > 0 ? c.at(0) : Calls::Call{QD_RESULT_NONE, "no answer", ""};
    }
    std::string log() {
        char *t = QD_dev_logging_get_buffer(h);
        std::string s = t != nullptr ? t : "";
        Q_free(t);
        QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0);
        return s;
    }
};

class RbaLinks : public RbaSim, public ::testing::WithParamInterface<Kind> {};

std::string reply_of(const Calls::Call &c) {
    size_t at = c.dict.find("reply=");
    if (at == std::string::npos) {
        return "";
    }
    return c.dict.substr(at + 6, c.dict.find(';', at) - at - 6);
}

TEST_P(RbaLinks, DeviceInformationExchange) {
    connect(GetParam());
    Calls::Call c = exchange("07.", 7);
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
    std::vector<std::string> f = rba::split(reply_of(c), rba::FS);
    ASSERT_EQ(f.size(), 15u);
    EXPECT_EQ(f[1], "iSC250");
    EXPECT_EQ(f[2], "12345678");
    EXPECT_EQ(f[8], "2300");
    EXPECT_EQ(f[13], "987654");
    EXPECT_EQ(f[14], "526");
    EXPECT_STREQ(Q_hash_dict_get(h->info, "device_appver"), "230000");
    EXPECT_EQ(QD_dev_rba_caps(h), 0x1EFF7CFu);
    EXPECT_EQ(term->received(), std::vector<std::string>{"07."});
    // The stored kernel version picks the configurations.
    Calls l;
    ASSERT_EQ(QD_dev_loas(h, Calls::cb, &l), QD_RESULT_SUCCESS);
    ASSERT_TRUE(l.wait(1));
    EXPECT_EQ(l.at(0).code, QD_RESULT_SUCCESS);
    EXPECT_NE(l.at(0).dict.find("loa=id,termtype"), std::string::npos);
}

// Each fault of the terminal, met by the same "07." exchange; the reply is
// whole every time, and the log shows what the driver dropped.
TEST_P(RbaLinks, FaultsOfTheTerminal) {
    connect(GetParam());
    struct Case {
        const char *name;
        rba::Fault fault;
        const char *logged; // a line the driver logs, or null
        size_t requests;    // "07." messages the terminal got
    };
    auto F = [](void (*set)(rba::Fault &)) {
        rba::Fault f;
        set(f);
        return f;
    };
    const std::vector<Case> cases = {
        {"another id first", F([](rba::Fault &f) { f.stray = "33.05.0000"; }),
         "Received unexpected response type '33'", 1},
        {"bad LRC", F([](rba::Fault &f) { f.bad_lrc = true; }), "Message LRC verification failed.", 1},
        {"NAK", F([](rba::Fault &f) { f.nak = true; }), "NAK RECEIVED: RESEND!", 2},
        {"bytes before STX", F([](rba::Fault &f) { f.noise = "xyz"; }),
         "Unexpected data was dropped (3 bytes).", 1},
        {"byte by byte", F([](rba::Fault &f) { f.byte_by_byte = true; }), nullptr, 1},
        {"ACK and reply in one write", F([](rba::Fault &f) { f.ack_with_reply = true; }), nullptr, 1},
        {"duplicate ACK", F([](rba::Fault &f) { f.duplicate_ack = true; }), nullptr, 1},
        {"reply held", F([](rba::Fault &f) { f.delay_ms = 40; }), nullptr, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = term->count_received("07.");
        log();
        term->fault("07", c.fault);
        Calls calls;
        start("07.", 7, &calls);
        if (c.fault.delay_ms > 0) {
            ASSERT_TRUE(until([&] { return term->count_received("07.") > before; }));
            Q_clock_advance_ms(c.fault.delay_ms);
        }
        ASSERT_TRUE(calls.wait(1));
        EXPECT_EQ(calls.at(0).code, QD_RESULT_SUCCESS) << calls.at(0).error;
        EXPECT_EQ(rba::split(reply_of(calls.at(0)), rba::FS).size(), 15u);
        EXPECT_EQ(term->count_received("07.") - before, c.requests);
        if (c.logged != nullptr) {
            std::string l = log();
            EXPECT_NE(l.find(c.logged), std::string::npos) << l;
        }
        // The next exchange is not disturbed by what the fault left behind.
        Calls::Call next = exchange("11.", 11);
        EXPECT_EQ(next.code, QD_RESULT_SUCCESS) << next.error;
        EXPECT_EQ(reply_of(next), "00");
    }
}

// A message the terminal sends after the exchange ended answers nothing
// asked: the next exchange drops it as it starts, with a line naming it,
// and never takes it for its answer.
TEST_P(RbaLinks, LateStrayMessageIsDropped) {
    connect(GetParam());
    rba::Fault f;
    f.late = "29.20000409X";
    f.late_ms = 500;
    term->fault("07", f);
    EXPECT_EQ(exchange("07.", 7).code, QD_RESULT_SUCCESS);
    Q_clock_advance_ms(500);
    ASSERT_TRUE(until([&] {
        bool any = false;
        on_loop(h, [&] { any = QD_messaging_has_read_messages(h); });
        return any;
    }));
    log();
    Calls::Call c = exchange("11.", 11);
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS);
    EXPECT_EQ(reply_of(c), "00");
    std::string l = log();
    EXPECT_NE(l.find("Dropped stale message \"29.\"... (12 bytes)"), std::string::npos) << l;
    EXPECT_EQ(l.find("Received unexpected response type '29'"), std::string::npos) << l;
}

// A terminal that never answers: the message and three resends, 3000 ms
// apart on the clock, then TIMEOUT; with the 5000 ms wait of a plain
// request the wait ends first, after one resend.
TEST_P(RbaLinks, ResendsThenTimeout) {
    connect(GetParam());
    rba::Fault f;
    f.silent = true;
    term->fault("07", f);
    struct Case {
        uint64_t op_ms;
        size_t sends;
    } cases[] = {{RBA_TIMEOUT_EMV, 4}, {RBA_TIMEOUT_DEFAULT, 2}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.op_ms);
        size_t before = term->count_received("07.");
        int64_t t0 = Q_time_mono_ms();
        Calls c;
        start("07.", 7, &c, k.op_ms);
        for (size_t n = 1; n < k.sends; ++n) {
            ASSERT_TRUE(until([&] { return term->count_received("07.") == before + n; })) << n;
            // The send and the start of its resend timer are one task of
            // the loop: let it finish before the clock moves.
            on_loop(h, [] {});
            Q_clock_advance_ms(3000);
        }
        ASSERT_TRUE(until([&] { return term->count_received("07.") == before + k.sends; }));
        EXPECT_EQ(c.count(), 0u);
        on_loop(h, [] {});
        // The end comes 1 ms after the last resend, or when the wait is up.
        Q_clock_advance_ms(k.sends == 4 ? 1 : static_cast<int64_t>(k.op_ms) - 3000);
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(c.at(0).code, QD_RESULT_TIMEOUT);
        EXPECT_EQ(c.at(0).error, "timeout");
        std::vector<int64_t> t;
        for (const rba::Record &r : term->records()) {
            if (r.dir == "rx" && r.data == "07." && r.t >= t0) {
                t.push_back(r.t - t0);
            }
        }
        std::vector<int64_t> want;
        for (size_t n = 0; n < k.sends; ++n) {
            want.push_back(static_cast<int64_t>(n) * 3000);
        }
        EXPECT_EQ(t, want);
        // Nothing more goes out once the operation ended.
        Q_clock_advance_ms(10000);
        EXPECT_EQ(term->count_received("07."), before + k.sends);
    }
}

// The pole display: a text goes out as variable 104, no text clears it.
TEST_P(RbaLinks, PoleDisplay) {
    connect(GetParam());
    ASSERT_EQ(exchange("07.", 7).code, QD_RESULT_SUCCESS); // an iSC250 has one
    Calls c;
    ASSERT_EQ(QD_dev_update_pole(h, "TOTAL 12.34", Calls::cb, &c), QD_RESULT_SUCCESS);
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS);
    ASSERT_TRUE(until([&] { return term->count_received("28.") == 1; }));
    EXPECT_EQ(term->received("28."), std::vector<std::string>{"28.90000104TOTAL 12.34"});
    EXPECT_EQ(term->variable("000104"), "TOTAL 12.34");
    Calls e;
    ASSERT_EQ(QD_dev_update_pole(h, "", Calls::cb, &e), QD_RESULT_SUCCESS);
    ASSERT_TRUE(until([&] { return term->count_received("15.8") == 1; }));
    // While a card is asked for, a pole update gives the customer the whole
    // wait again.
    on_loop(h, [&] {
        Q_hash_multi_u64_insert_bool(h->driver_state, RBA_CARD_REQUEST, true);
        Q_event_timer_start(h->op_timer, 1000);
    });
    Q_clock_advance_ms(600);
    Calls r;
    ASSERT_EQ(QD_dev_update_pole(h, "MORE", Calls::cb, &r), QD_RESULT_SUCCESS);
    ASSERT_TRUE(r.wait(1));
    Q_clock_advance_ms(600);
    on_loop(h, [&] {
        EXPECT_TRUE(Q_event_timer_get_status(h->op_timer));
        Q_event_timer_stop(h->op_timer);
        Q_hash_multi_u64_remove(h->driver_state, RBA_CARD_REQUEST);
    });
    // A terminal without a pole display is not asked.
    QD_dev_rba_data(h)->model = RBA_MODEL_IPP320;
    Calls n;
    QD_dev_update_pole(h, "X", Calls::cb, &n);
    ASSERT_TRUE(n.wait(1));
    EXPECT_EQ(n.at(0).code, QD_RESULT_FUNCNOTSUPPORTED);
}

// Configuration writes and reads, and the variables, as the terminal keeps
// them.
TEST_P(RbaLinks, ConfigurationAndVariables) {
    connect(GetParam());
    std::string write = "60.4";
    write += rba::GS;
    write += "10";
    write += rba::GS;
    write += "00012345";
    Calls::Call w = exchange(write, 60);
    EXPECT_EQ(reply_of(w), "2");
    EXPECT_EQ(term->config("4.10"), "00012345");
    std::string read = "61.91";
    read += rba::GS;
    read += "1";
    read += rba::FS;
    read += "4";
    read += rba::GS;
    read += "10";
    Calls::Call r = exchange(read, 61);
    std::string want = "291";
    want += rba::GS;
    want += "1";
    want += rba::GS;
    want += "0";
    want += rba::FS;
    want += "4";
    want += rba::GS;
    want += "10";
    want += rba::GS;
    want += "00012345";
    EXPECT_EQ(reply_of(r), want);
    EXPECT_EQ(exchange("28.90000409"
                       "2",
                       -1)
                  .code,
              QD_RESULT_SUCCESS);
    EXPECT_EQ(reply_of(exchange("29.00000409", 29)), "200004092");
    EXPECT_EQ(exchange("00.0000", 0).code, QD_RESULT_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Streams, RbaLinks, ::testing::Values(Kind::PAIR, Kind::PTY, Kind::TCP),
                         [](const auto &info) { return std::string(kind_name(info.param)); });

// "97.": the terminal acknowledges, drops the link and is away for its
// reboot time on the clock; then it answers a new connection.
// A card the customer leaves in after its final data set is in the reader
// to a status query until it comes out (a reset takes it back at once);
// the polls of removal_polls count only while no such card is held.
TEST_F(RbaSim, CardLeftInIsInToTheStatusQuery) {
    term->edit([](rba::Profile &p) { p.card.removal_ms = 60000; });
    connect(Kind::PAIR);
    const std::string query = "33.01.0000" + std::string(4, rba::FS);
    auto status = [&] {
        Calls::Call c = exchange(query, 33);
        EXPECT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
        std::string r = reply_of(c);
        return r.empty() ? '?' : r.back();
    };
    EXPECT_EQ(status(), 'R');
    // The host's answer to the card: its final data set, and the card stays.
    ASSERT_EQ(exchange("33.04.0000" + std::string(1, rba::FS) + "T8A:02:h3030", 33).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(status(), 'I');
    EXPECT_EQ(status(), 'I');
    ASSERT_EQ(exchange("00.00", 0).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(status(), 'R');
}

TEST_F(RbaSim, RebootDropsTheLinkUntilTheTerminalIsBack) {
    connect(Kind::TCP);
    EXPECT_EQ(exchange("97.", -1).code, QD_RESULT_SUCCESS);
    Q_clock_advance_ms(100);
    ASSERT_TRUE(until([&] { return !h->connected; }));
    EXPECT_EQ(runner->links(), 1);
    Calls o;
    char err[128] = "";
    ASSERT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
    ASSERT_TRUE(o.wait(1));
    // Connected, but nobody answers until the reboot time has passed.
    Calls c;
    start("07.", 7, &c);
    EXPECT_EQ(runner->links(), 1);
    Q_clock_advance_ms(1900);
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS) << c.at(0).error;
    EXPECT_EQ(runner->links(), 2);
}

// USB HID: the stream crosses as reports of the terminal's size, as the
// link gives it.  Each case: the size the link gives (0: none), the size
// the terminal frames with, and a length byte no such report may carry.
struct HidCase {
    size_t link;
    size_t size;
    size_t bad;
};
class RbaHid : public RbaSim, public ::testing::WithParamInterface<HidCase> {
  protected:
    Q_io_pair_t *peer = nullptr;
    void SetUp() override {
        RbaSim::SetUp();
        Q_io_test_backend_set(Q_IO_KIND_HID, nullptr, kt::Backend::cb, &backend);
        size_t size = GetParam().size;
        h = QD_create(QD_CONN_HID, QD_DEV_TYPE_INGENICO_RBA, "", nullptr, 0);
        if (h != nullptr) {
            h->slots.open = nullptr;
        }
        ASSERT_NE(h, nullptr);
        backend.report_in = backend.report_out = GetParam().link;
        runner = std::make_unique<rba::Runner>(
            *term, [this, size](const std::atomic<bool> &stop) -> std::unique_ptr<termsim::Transport> {
                while (!stop && backend.made() == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (stop || peer != nullptr) {
                    while (!stop) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    return nullptr;
                }
                peer = backend.peer(0);
                return rba::hid_transport(termsim::pair_transport(peer), size, size);
            });
        open();
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
    }
    void TearDown() override {
        Q_io_test_backend_set(Q_IO_KIND_HID, nullptr, nullptr, nullptr);
        RbaSim::TearDown();
    }
};

TEST_P(RbaHid, RoundTripInReports) {
    // The driver frames at the link's size, or at its own where the link
    // knows none.
    size_t in = 1, out = 1;
    EXPECT_TRUE(Q_io_hid_report_sizes(h->io, &in, &out));
    EXPECT_EQ(in, GetParam().link);
    EXPECT_EQ(out, GetParam().link);
    Calls::Call c = exchange("07.", 7);
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
    EXPECT_EQ(rba::split(reply_of(c), rba::FS).size(), 15u);
    // A request longer than one report arrives whole.
    std::string long_text(150, 'L');
    EXPECT_EQ(exchange("28.90000104" + long_text, -1).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(term->variable("000104"), long_text);
}

TEST_P(RbaHid, BadLengthByteIsAnIoError) {
    size_t size = GetParam().size, bad = GetParam().bad;
    {
        rba::Fault f;
        f.silent = true;
        term->fault("11", f);
        Calls c;
        start("11.", 11, &c);
        ASSERT_TRUE(until([&] { return term->count_received("11.") > 0; }));
        std::string report(size, '\0');
        report[0] = 0x02;
        report[1] = static_cast<char>(bad);
        Q_io_pair_feed(peer, report.data(), report.size(), nullptr);
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(c.at(0).code, QD_RESULT_GENERICFAIL);
        EXPECT_EQ(c.at(0).error, "HID report length " + std::to_string(bad) + " is invalid");
    }
}

// Length 0 at the driver's 32 of a link that gives no size (or one too
// small to frame with), one above the payload limit at the 64 and 65 a
// link gives.
INSTANTIATE_TEST_SUITE_P(ReportSizes, RbaHid,
                         ::testing::Values(HidCase{0, 32, 0}, HidCase{2, 32, 31}, HidCase{64, 64, 63},
                                           HidCase{65, 65, 64}),
                         [](const auto &info) { return "link" + std::to_string(info.param.link); });

// A terminal that connects in: the runner dials the host's port and
// answers there.
TEST(RbaConnectIn, AnswersOverTheConnectionItMade) {
    std::string err;
    auto l = termsim::tcp_listen("127.0.0.1", 0, err);
    ASSERT_TRUE(l) << err;
    rba::Terminal term;
    rba::Runner runner(term, rba::connect_links("127.0.0.1", l->port));
    int fd = termsim::tcp_accept(*l);
    ASSERT_GE(fd, 0);
    auto host = termsim::fd_transport(fd);
    auto codec = termsim::stx_codec();
    ASSERT_TRUE(host->write(codec->encode("11.")));
    std::string in;
    termsim::Msg m;
    std::vector<termsim::Msg> got;
    ASSERT_TRUE(until([&] {
        pollfd pf{fd, POLLIN, 0};
        poll(&pf, 1, 1);
        host->read(in);
        codec->feed(in);
        in.clear();
        while (codec->next(m)) {
            got.push_back(m);
        }
        return got.size() >= 2;
    }));
    EXPECT_EQ(got[0].kind, termsim::Msg::ACK);
    EXPECT_EQ(got[1].kind, termsim::Msg::DATA);
    EXPECT_EQ(got[1].payload, "11.00");
    runner.stop();
}

} // namespace
