// The handle's life over real byte streams with a scripted fake driver:
// open and its refusals, close, destroy, a lost device, lent connections,
// the four reboot roads, and the device log routing.
#include "messaging.h"
#include "support/image_test_util.h"
#include "support/kestrix_fixture.h"

#include <corlane/tls.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

using kt::Calls;
using kt::fake;

namespace {

class Handle : public kt::LoopTest {
  protected:
    kt::Backend backend;

    void SetUp() override {
        kt::LoopTest::SetUp();
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", kt::Backend::cb, &backend);
    }
    void TearDown() override {
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", nullptr, nullptr);
        kt::LoopTest::TearDown();
    }

    QD_t *create(QD_conn_t conn = QD_CONN_IP, const char *location = "term:1") {
        QD_t *h = QD_create(conn, QD_DEV_TYPE_INGENICO_RBA, location, nullptr, 0);
        EXPECT_NE(h, nullptr);
        return h;
    }

    // Opens and waits for the open's callback; answers its code.
    QD_result_t open(QD_t *h, Calls &c) {
        char err[128] = "";
        EXPECT_EQ(QD_open(h, Calls::cb, &c, err, sizeof err), QD_RESULT_SUCCESS) << err;
        EXPECT_TRUE(c.wait(1));
        return c.at(0).code;
    }

    // Runs an "update" operation whose one state is `state` and waits for
    // its callback.
    void run_update(QD_t *h, Calls &op, int (*state)(void *, uint64_t *)) {
        on_loop(h, [&] {
            ASSERT_EQ(QD_op_start(h, true, "update", nullptr), QD_RESULT_SUCCESS);
            h->sm = Q_state_machine_create(3, "update", 0);
            Q_state_machine_insert_state(h->sm, 1, "announce", state);
            QD_op_run(h, Calls::cb, &op);
        });
        ASSERT_TRUE(op.wait(1));
    }
};

TEST_F(Handle, OpenCloseOverTestPair) {
    QD_t *h = create();
    Calls o;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    EXPECT_TRUE(h->connected);
    EXPECT_EQ(fake().opens, 1);

    Calls c;
    ASSERT_TRUE(QD_close(h, Calls::cb, &c));
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS);
    EXPECT_FALSE(h->connected);

    // Closed: a second close is refused and never calls back; the handle
    // may be opened again.
    Calls c2;
    EXPECT_FALSE(QD_close(h, Calls::cb, &c2));
    Calls o2;
    EXPECT_EQ(open(h, o2), QD_RESULT_SUCCESS);
    destroy(h);
    EXPECT_EQ(c2.count(), 0u);
    EXPECT_EQ(o.count(), 1u);
}

TEST_F(Handle, OpenRefusalsAnswerTheirTextAndNeverCallBack) {
    QD_t *h = create();
    Calls never;
    char err[128];

    EXPECT_EQ(QD_open(nullptr, Calls::cb, &never, err, sizeof err), QD_RESULT_INVALIDUSE);
    EXPECT_STREQ(err, "Invalid use");
    EXPECT_EQ(QD_open(h, nullptr, &never, err, sizeof err), QD_RESULT_INVALIDUSE);
    EXPECT_STREQ(err, "Invalid use");

    QD_test_set_driver(QD_DEV_TYPE_INGENICO_UPP, kt::fake_create, QD_CONN_SERIAL);
    QD_t *ble = QD_create(QD_CONN_BLE, QD_DEV_TYPE_INGENICO_UPP, "dev", nullptr, 0);
    ASSERT_NE(ble, nullptr);
    EXPECT_EQ(QD_open(ble, Calls::cb, &never, err, sizeof err), QD_RESULT_DEVICECONNUNSUPPORTED);
    EXPECT_STREQ(err, "Device does not support connection type");

    Calls o;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    EXPECT_EQ(QD_open(h, Calls::cb, &never, err, sizeof err), QD_RESULT_ALREADYOPEN);
    EXPECT_STREQ(err, "Device is already open");

    destroy(h);
    destroy(ble);
    QD_test_set_driver(QD_DEV_TYPE_INGENICO_UPP, nullptr, 0);
    EXPECT_EQ(never.count(), 0u);
}

// A TLS server that accepts but never answers the handshake keeps the
// client connecting for as long as the test wants.
struct SilentServer {
    int fd = -1;
    uint16_t port = 0;
    SilentServer() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 4);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentServer() { close(fd); }
};

TEST_F(Handle, SecondOpenWhileConnectingIsRefusedAndTheFirstCallsBack) {
    SilentServer server;
    std::string loc = "127.0.0.1:" + std::to_string(server.port);
    QD_t *h = create(QD_CONN_TLS, loc.c_str());
    Calls first, second;
    char err[128];
    ASSERT_EQ(QD_open(h, Calls::cb, &first, err, sizeof err), QD_RESULT_SUCCESS);
    // Wait until the connection exists and is still in its handshake.
    for (;;) {
        std::lock_guard<std::mutex> lk(h->io_mutex);
        if (h->io != nullptr) {
            break;
        }
    }
    EXPECT_EQ(QD_open(h, Calls::cb, &second, err, sizeof err), QD_RESULT_OPRUNNING);
    EXPECT_STREQ(err, "Device is opening by another caller");
    EXPECT_FALSE(h->connected);

    // Closing the handle ends the first open; it is the one that answers.
    destroy(h);
    EXPECT_EQ(second.count(), 0u);
}

TEST_F(Handle, IpLocationsThatDoNotParse) {
    for (const char *loc : {"h:1:2", "h", "h:", ":5", "h:x1", "h:70000"}) {
        SCOPED_TRACE(loc);
        QD_t *h = create(QD_CONN_IP, loc);
        Calls o;
        EXPECT_EQ(open(h, o), QD_RESULT_GENERICFAIL);
        EXPECT_EQ(o.at(0).error, "Failed to parse: IP or Port missing");
        EXPECT_FALSE(h->op_running);
        destroy(h);
    }
}

TEST_F(Handle, ConnectionKindsWithoutDeviceFailWithTheirText) {
    struct Case {
        QD_conn_t conn;
        const char *location;
        const char *error;
    } cases[] = {
        {QD_CONN_IPCLIENT, "SN123", "Client not connected"},
        {QD_CONN_SDK, "", "SDK comms not supported by this device"},
        {QD_CONN_BLUETOOTH, "a,b,c", "Failed to parse bluetooh location"},
        {QD_CONN_MFI, "p,s,x", "Failed to parse MFI location"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        QD_t *h = create(c.conn, c.location);
        Calls o;
        EXPECT_EQ(open(h, o), QD_RESULT_GENERICFAIL);
        EXPECT_EQ(o.at(0).error, c.error);
        destroy(h);
    }
}

TEST_F(Handle, RefusedOpenFlowDisconnectsAndReportsTheFlowsCode) {
    fake().open_result = QD_RESULT_DEVICE_ERROR;
    QD_t *h = create();
    Calls o;
    EXPECT_EQ(open(h, o), QD_RESULT_DEVICE_ERROR);
    EXPECT_FALSE(h->connected);
    EXPECT_EQ(h->io, nullptr);
    destroy(h);
}

TEST_F(Handle, DestroyDuringAnOperationCallsOnlyTheDestroyCallback) {
    QD_t *h = create();
    Calls o, op;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    start_waiting_op(h, &op);
    destroy(h);
    EXPECT_EQ(op.count(), 0u);
    EXPECT_EQ(o.count(), 1u);
}

TEST_F(Handle, CloseDuringAnOperationDropsItsCallback) {
    QD_t *h = create();
    Calls o, op, c;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    start_waiting_op(h, &op);
    ASSERT_TRUE(QD_close(h, Calls::cb, &c));
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(op.count(), 0u);
    EXPECT_FALSE(h->connected);
    EXPECT_FALSE(h->op_running);
    destroy(h);
}

// A close asked right after another caller queued a delay: the delay,
// like every start queued behind a close, is refused, and the close ends
// with its own result instead of leaving its caller waiting.
TEST_F(Handle, DelayQueuedBehindACloseIsRefusedAndTheCloseAnswers) {
    QD_t *h = create();
    Calls o, c, d;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    on_loop(h, [&] {
        EXPECT_TRUE(QD_close(h, Calls::cb, &c));
        EXPECT_EQ(QD_dev_delay(h, 600000, Calls::cb, &d), QD_RESULT_SUCCESS);
    });
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS);
    ASSERT_TRUE(d.wait(1));
    EXPECT_EQ(d.at(0).code, QD_RESULT_CANNOTRUN);
    EXPECT_FALSE(h->connected);
    EXPECT_FALSE(h->op_running);
    destroy(h);
    EXPECT_EQ(c.count(), 1u);
    EXPECT_EQ(d.count(), 1u);
}

// A close of a handle that is not open while an operation still holds a
// callback: the device went between an operation's call and its start, so
// the start was refused as not open and its answer is queued.  The close
// promises its answer and gives it; the refused start answers NOTOPEN once
// or is taken over by the close, never dropped with nobody answered.
TEST_F(Handle, CloseRacingAStartRefusedAsNotOpenAnswers) {
    QD_t *h = create();
    Calls o, op, c;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    bool will_call = false;
    on_loop(h, [&] {
        h->connected = false; // the device is gone
        // The start as the framework ends a refusal: its answer is queued.
        ASSERT_EQ(QD_op_start(h, true, "test op", nullptr), QD_RESULT_NOTOPEN);
        h->result = QD_RESULT_NOTOPEN;
        QD_op_run(h, Calls::cb, &op);
        will_call = QD_close(h, Calls::cb, &c);
    });
    EXPECT_TRUE(will_call);
    ASSERT_TRUE(c.wait(1)) << "the close never answered";
    EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS);
    EXPECT_FALSE(h->op_running);
    destroy(h);
    EXPECT_LE(op.count(), 1u);
    if (op.count() == 1) {
        EXPECT_EQ(op.at(0).code, QD_RESULT_NOTOPEN);
    }
    EXPECT_EQ(c.count(), 1u);
}

// A close while the open is still connecting ends the open and answers in
// its place, as a close does for any operation it ends.
TEST_F(Handle, CloseWhileConnectingEndsTheOpenAndAnswers) {
    SilentServer server;
    std::string loc = "127.0.0.1:" + std::to_string(server.port);
    QD_t *h = create(QD_CONN_TLS, loc.c_str());
    Calls first, c;
    char err[128];
    ASSERT_EQ(QD_open(h, Calls::cb, &first, err, sizeof err), QD_RESULT_SUCCESS);
    for (;;) {
        std::lock_guard<std::mutex> lk(h->io_mutex);
        if (h->io != nullptr) {
            break;
        }
    }
    ASSERT_TRUE(QD_close(h, Calls::cb, &c));
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS);
    EXPECT_FALSE(h->op_running);
    EXPECT_EQ(h->io, nullptr);
    destroy(h);
    EXPECT_EQ(first.count(), 0u);
}

TEST_F(Handle, UnexpectedPeerCloseEndsTheOperationAndCancelsItsMachine) {
    QD_t *h = create();
    Calls o, op;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    start_waiting_op(h, &op);
    // Once the machine runs its state (and has armed the clean-up), the
    // device goes away.
    while (kt::waits_entered() == 0) {
        std::this_thread::yield();
    }
    Q_io_pair_inject(backend.peer(0), Q_EVENT_DISCONNECTED, nullptr);
    ASSERT_TRUE(op.wait(1));
    EXPECT_EQ(op.at(0).code, QD_RESULT_DEVICE_DISCONNECTED);
    EXPECT_EQ(op.at(0).error, "Device unexpectedly disconnected");
    // The clean-ups of the lost operation see a cancel, not a normal end.
    EXPECT_EQ(fake().cleanup_reason, Q_SM_REASON_CANCEL);
    EXPECT_FALSE(h->connected);
    destroy(h);
}

// Waits until every timer already due on the handle's loop has fired:
// timers due at the same time fire in the order they were started.
void settle(QD_t *h) {
    std::promise<void> fired;
    Q_event_timer_t *t = Q_event_timer_add(
        h->loop,
        [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
            static_cast<std::promise<void> *>(a)->set_value();
        },
        &fired);
    Q_event_timer_set_firecount(t, 1);
    Q_event_timer_start(t, 0);
    fired.get_future().wait();
    Q_event_timer_remove(t);
}

TEST_F(Handle, ACompletionADisconnectServedIsNotServedAgain) {
    QD_t *h = create();
    Calls o, outer, op;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    size_t done_calls = fake().op_done_reasons.size();
    on_loop(h, [&] {
        // A caller waits below the operation, as a reboot's caller waits
        // below the open flow of its reconnect.
        QD_push_cbs(h, Calls::cb, &outer);
        ASSERT_EQ(QD_op_start(h, true, "finished op", nullptr), QD_RESULT_SUCCESS);
        QD_op_run(h, Calls::cb, &op); // no machine: its completion is queued
        // The line drops before the queued completion has run.
        Q_io_pair_inject(backend.peer(0), Q_EVENT_DISCONNECTED, nullptr);
    });
    ASSERT_EQ(op.count(), 1u);
    EXPECT_EQ(op.at(0).code, QD_RESULT_DEVICE_DISCONNECTED);
    settle(h);
    // The operation completed once; the caller below it is still waiting.
    EXPECT_EQ(outer.count(), 0u);
    EXPECT_EQ(fake().op_done_reasons.size(), done_calls + 1);
    destroy(h);
}

TEST_F(Handle, IoErrorEndsTheOperationWithItsText) {
    QD_t *h = create();
    Calls o, op;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    start_waiting_op(h, &op);
    Q_io_pair_inject(backend.peer(0), Q_EVENT_ERROR, "line noise");
    ASSERT_TRUE(op.wait(1));
    EXPECT_EQ(op.at(0).code, QD_RESULT_GENERICFAIL);
    EXPECT_EQ(op.at(0).error, "line noise");
    destroy(h);
}

// A connection the device server lends goes back to it, never freed by the
// handle, whether it broke or closed.
struct Lender {
    std::mutex m;
    std::vector<std::pair<Q_io_t *, bool>> back;
    static void giveback(QD_t *, Q_io_t *io, bool failed, void *arg) {
        auto *l = static_cast<Lender *>(arg);
        std::lock_guard<std::mutex> lk(l->m);
        l->back.emplace_back(io, failed);
    }
};

void ignore_events(Q_event_t *, Q_event_type_t, Q_io_t *, void *) {}

TEST_F(Handle, LentConnectionIsGivenBackOnErrorAndDisconnect) {
    for (Q_event_type_t ev : {Q_EVENT_ERROR, Q_EVENT_DISCONNECTED}) {
        SCOPED_TRACE(Q_event_type_to_str(ev));
        Q_io_pair_t *peer = nullptr;
        Q_io_t *io = Q_io_pair_create(Q_IO_KIND_PAIR, "lent", &peer);
        ASSERT_TRUE(Q_io_event_add(loop, io, ignore_events, nullptr));
        Lender lender;
        QD_t *h = create(QD_CONN_IPCLIENT, "SN1");
        ASSERT_TRUE(QD_attach_server_io(h, io, Lender::giveback, &lender));
        Calls o;
        ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
        Calls op;
        start_waiting_op(h, &op);
        Q_io_pair_inject(peer, ev, "gone");
        ASSERT_TRUE(op.wait(1));
        {
            std::lock_guard<std::mutex> lk(lender.m);
            ASSERT_EQ(lender.back.size(), 1u);
            EXPECT_EQ(lender.back[0].first, io);
            EXPECT_EQ(lender.back[0].second, ev == Q_EVENT_ERROR);
        }
        destroy(h);
        // Still ours to free: a handle that had freed it makes this a
        // double free under the sanitizers.
        std::promise<void> done;
        std::pair<Q_io_t *, std::promise<void> *> job{io, &done};
        Q_event_queue_task(
            loop,
            [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
                auto *p = static_cast<std::pair<Q_io_t *, std::promise<void> *> *>(a);
                Q_io_destroy(p->first);
                p->second->set_value();
            },
            &job);
        done.get_future().wait();
        Q_io_pair_destroy(peer);
    }
}

// Open and close over the real transports.
TEST_F(Handle, OpenAndCloseOverLoopbackTcpTlsAndPty) {
    char err[256];
    // Loopback TCP and TLS listeners of corlane.
    Q_io_t *tcp = Q_io_listener_create("127.0.0.1", 4, 0, err, sizeof err);
    ASSERT_NE(tcp, nullptr) << err;
    char *cert = nullptr, *key = nullptr;
    ASSERT_TRUE(Q_tls_gen_selfsigned("localhost", "test", nullptr, 0, nullptr, 0, 3600, 2048, &cert, &key,
                                     err, sizeof err));
    // A folder of the test's own: the key is not left behind, and another
    // run at the same time writes its own.
    testutil::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string cert_path = dir / "cert.pem", key_path = dir / "key.pem";
    FILE *f = fopen(cert_path.c_str(), "w");
    fputs(cert, f);
    fclose(f);
    f = fopen(key_path.c_str(), "w");
    fputs(key, f);
    fclose(f);
    Q_free(cert);
    Q_free_secret(key, static_cast<size_t>(-1));
    Q_tls_serverctx_t *sctx = Q_tls_serverctx_create(cert_path.c_str(), key_path.c_str(), err, sizeof err);
    ASSERT_NE(sctx, nullptr) << err;
    Q_io_t *tls = Q_io_listener_create("127.0.0.1", 4, 0, err, sizeof err);
    ASSERT_TRUE(Q_io_add_tls_server(tls, sctx));
    Q_tls_serverctx_destroy(sctx);
    // Accepted connections are kept until the end of the test.
    static std::mutex acc_m;
    static std::vector<Q_io_t *> accepted;
    auto accept_cb = [](Q_event_t *el, Q_event_type_t type, Q_io_t *l, void *) {
        Q_io_t *c = nullptr;
        while (type == Q_EVENT_ACCEPT && Q_io_accept(l, &c) == Q_IO_SUCCESS) {
            Q_io_event_add(el, c, ignore_events, nullptr);
            std::lock_guard<std::mutex> lk(acc_m);
            accepted.push_back(c);
        }
    };
    // Ports are read before the listeners join the loop (their thread's).
    std::string tcp_loc = "127.0.0.1:" + std::to_string(Q_io_local_port(tcp));
    std::string tls_loc = "127.0.0.1:" + std::to_string(Q_io_local_port(tls));
    ASSERT_TRUE(Q_io_event_add(loop, tcp, accept_cb, nullptr));
    ASSERT_TRUE(Q_io_event_add(loop, tls, accept_cb, nullptr));

    int master = -1, slave = -1;
    char pty_name[64];
    ASSERT_EQ(openpty(&master, &slave, pty_name, nullptr, nullptr), 0);

    struct Case {
        QD_conn_t conn;
        std::string location;
    } cases[] = {
        {QD_CONN_IP, tcp_loc},
        {QD_CONN_TLS, tls_loc},
        {QD_CONN_SERIAL, pty_name},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QD_conn_to_string(c.conn));
        QD_t *h = create(c.conn, c.location.c_str());
        Calls o;
        ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS) << o.at(0).error;
        Calls cl;
        ASSERT_TRUE(QD_close(h, Calls::cb, &cl));
        ASSERT_TRUE(cl.wait(1));
        EXPECT_EQ(cl.at(0).code, QD_RESULT_SUCCESS);
        destroy(h);
    }
    std::promise<void> done;
    Q_event_queue_task(
        loop,
        [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
            std::lock_guard<std::mutex> lk(acc_m);
            for (Q_io_t *c : accepted) {
                Q_io_destroy(c);
            }
            accepted.clear();
            static_cast<std::promise<void> *>(a)->set_value();
        },
        &done);
    done.get_future().wait();
    close(master);
    close(slave);
    std::promise<void> done2;
    std::pair<std::pair<Q_io_t *, Q_io_t *>, std::promise<void> *> arg{{tcp, tls}, &done2};
    Q_event_queue_task(
        loop,
        [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
            auto *p = static_cast<decltype(arg) *>(a);
            Q_io_destroy(p->first.first);
            Q_io_destroy(p->first.second);
            p->second->set_value();
        },
        &arg);
    done2.get_future().wait();
}

// A serial port opened for an account: its own pty opens; while it is open
// another account is refused by the file's name and the same one finds it
// open; once closed, the other account's open fails naming the file.
TEST_F(Handle, OpenForAnAccountJudgesTheFileOpenNow) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a pty to another account needs root";
    }
    const uint32_t caller = 54351, other = 54352;
    int master = -1, slave = -1;
    char pty_name[64];
    ASSERT_EQ(openpty(&master, &slave, pty_name, nullptr, nullptr), 0);
    ASSERT_EQ(fchown(slave, caller, static_cast<gid_t>(-1)), 0);
    const std::string refusal =
        std::string("cannot open ") + pty_name + ": account 54352 may not read and write it";
    QD_t *h = create(QD_CONN_SERIAL, pty_name);
    QD_set_open_for(h, caller);
    Calls o;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS) << o.at(0).error;
    Calls never;
    char err[256] = "";
    QD_set_open_for(h, other);
    EXPECT_EQ(QD_open(h, Calls::cb, &never, err, sizeof err), QD_RESULT_CANNOTRUN);
    EXPECT_EQ(std::string(err), refusal);
    QD_set_open_for(h, caller);
    EXPECT_EQ(QD_open(h, Calls::cb, &never, err, sizeof err), QD_RESULT_ALREADYOPEN);
    QD_set_open_for_any(h);
    EXPECT_EQ(QD_open(h, Calls::cb, &never, err, sizeof err), QD_RESULT_ALREADYOPEN);
    Calls cl;
    ASSERT_TRUE(QD_close(h, Calls::cb, &cl));
    ASSERT_TRUE(cl.wait(1));
    QD_set_open_for(h, other);
    Calls refused;
    EXPECT_EQ(open(h, refused), QD_RESULT_GENERICFAIL);
    EXPECT_EQ(refused.at(0).error, refusal);
    EXPECT_EQ(never.count(), 0u);
    destroy(h);
    close(master);
    close(slave);
}

// ---- reboot, on the manual clock: an idle loop jumps to its next timer ----

class Reboot : public Handle {
  protected:
    void SetUp() override {
        Handle::SetUp();
        Q_clock_set_manual(1700000000000);
        Q_event_set_clock_jump(loop, true);
    }
};

TEST_F(Reboot, DeviceBackOnAttemptK) {
    fake().reconnect_attempts = 3;
    backend.fail_from = 2; // the first two reconnects fail, the third works
    backend.fail_to = 3;
    QD_t *h = create();
    Calls o, r;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    ASSERT_EQ(QD_dev_reboot(h, Calls::cb, &r), QD_RESULT_SUCCESS);
    ASSERT_TRUE(r.wait(1));
    EXPECT_EQ(r.at(0).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(backend.made(), 4u);
    EXPECT_EQ(fake().reboot_opens, 1);
    EXPECT_TRUE(h->connected);
    EXPECT_FALSE(h->rebooting);
    // The handle is usable again: a second reboot runs.
    Calls r2;
    EXPECT_EQ(QD_dev_reboot(h, Calls::cb, &r2), QD_RESULT_SUCCESS);
    ASSERT_TRUE(r2.wait(1));
    EXPECT_EQ(r2.at(0).code, QD_RESULT_SUCCESS);
    destroy(h);
    EXPECT_EQ(r.count(), 1u);
}

TEST_F(Reboot, DeviceNeverBack) {
    fake().reconnect_attempts = 1;
    backend.fail_from = 2;
    backend.fail_to = 1000;
    QD_t *h = create();
    Calls o, r;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    ASSERT_EQ(QD_dev_reboot(h, Calls::cb, &r), QD_RESULT_SUCCESS);
    ASSERT_TRUE(r.wait(1));
    EXPECT_EQ(r.at(0).code, QD_RESULT_TIMEOUT);
    EXPECT_EQ(r.at(0).error, "Reconnect timeout: open failed");
    // attempts + 1 tries after the reboot, then the time-out.
    EXPECT_EQ(backend.made(), 3u);
    const std::vector<int> &reasons = fake().op_done_reasons;
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), QD_OP_DONE_RECONNECT_TIMEOUT), reasons.end());
    EXPECT_FALSE(h->connected);
    destroy(h);
    EXPECT_EQ(r.count(), 1u);
}

TEST_F(Reboot, CanceledWhileWaitingToReconnect) {
    Q_event_set_clock_jump(loop, false); // the wait lasts until canceled
    QD_t *h = create();
    Calls o, r, cancel;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    ASSERT_EQ(QD_dev_reboot(h, Calls::cb, &r), QD_RESULT_SUCCESS);
    while (!Q_event_timer_get_status(h->reboot_timer)) {
        std::this_thread::yield();
    }
    EXPECT_EQ(QD_cancel(h, Calls::cb, &cancel), QD_RESULT_SUCCESS);
    ASSERT_TRUE(r.wait(1));
    EXPECT_EQ(r.at(0).code, QD_RESULT_CANCEL);
    EXPECT_EQ(r.at(0).error, "Cancel");
    EXPECT_EQ(backend.made(), 1u);
    EXPECT_FALSE(h->rebooting);
    destroy(h);
    EXPECT_EQ(cancel.count(), 0u);
}

// The automatic reboot: an operation's machine learns the device will
// restart, the handle reconnects, and the driver's resume machine ends the
// operation.
int resumed_state(void *data, uint64_t *) {
    auto *h = static_cast<QD_t *>(data);
    Q_hash_dict_insert(h->result_dict, "resumed", "yes");
    return Q_SM_DONE;
}
QD_result_t resume(QD_t *h) {
    fake().resumes++;
    if (h->result_dict == nullptr) {
        h->result_dict = Q_hash_dict_create(8, 75, 0);
    }
    h->sm = Q_state_machine_create(2, "resume", 0);
    Q_state_machine_insert_state(h->sm, 1, "resumed", resumed_state);
    return QD_RESULT_SUCCESS;
}
int announce_reboot_state(void *data, uint64_t *) {
    QD_mark_auto_reboot(static_cast<QD_t *>(data), nullptr, resume);
    return Q_SM_DONE;
}

TEST_F(Reboot, AutomaticRebootResumes) {
    QD_t *h = create();
    Calls o, op;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(run_update(h, op, announce_reboot_state));
    EXPECT_EQ(op.at(0).code, QD_RESULT_SUCCESS);
    EXPECT_NE(op.at(0).dict.find("resumed=yes"), std::string::npos);
    EXPECT_EQ(fake().resumes, 1);
    EXPECT_EQ(fake().reboot_opens, 1);
    EXPECT_EQ(backend.made(), 2u);
    EXPECT_FALSE(h->auto_reboot_pending);
    destroy(h);
    EXPECT_EQ(op.count(), 1u);
}

// ---- device log ----

TEST_F(Handle, DeviceLogLinesGoOnlyToTheirHandle) {
    QD_t *a = create();
    QD_t *b = create();
    ASSERT_TRUE(QD_dev_logging_enable_buffer(a, QD_LOG_ALL, 0, 0));
    ASSERT_TRUE(QD_dev_logging_enable_buffer(b, QD_LOG_INFO, 0, 0));
    QD_dev_log(a, QD_LOG_INFO, "alpha %d", 1);
    QD_dev_log(b, QD_LOG_INFO, "beta %d", 2);
    QD_dev_log(b, QD_LOG_DEBUG, "beta debug");
    QD_dev_log_hexdump(a, QD_LOG_IO, "AB", 2);
    char *ta = QD_dev_logging_get_buffer(a);
    char *tb = QD_dev_logging_get_buffer(b);
    ASSERT_NE(ta, nullptr);
    ASSERT_NE(tb, nullptr);
    char pa[64], pb[64];
    snprintf(pa, sizeof pa, " [Dev 0x%llx]: alpha 1",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a)));
    snprintf(pb, sizeof pb, " [Dev 0x%llx]: beta 2",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(b)));
    std::string sa = ta, sb = tb;
    EXPECT_NE(sa.find(pa), std::string::npos) << sa;
    EXPECT_NE(sa.find("41 42"), std::string::npos) << sa;
    EXPECT_EQ(sa.find("beta"), std::string::npos);
    EXPECT_NE(sb.find(pb), std::string::npos) << sb;
    EXPECT_EQ(sb.find("alpha"), std::string::npos);
    EXPECT_EQ(sb.find("beta debug"), std::string::npos); // not in its mask
    Q_free(ta);
    Q_free(tb);
    // Taking the buffer ended buffer logging.
    EXPECT_EQ(QD_dev_logging_get_buffer(a), nullptr);
    destroy(a);
    destroy(b);
}

} // namespace

namespace {

TEST_F(Handle, SdkConnectionFailsWithoutTheTerminalSdk) {
    // A driver that claims the SDK kind still gets no SDK connection here.
    QD_test_set_driver(QD_DEV_TYPE_PAX, kt::fake_create, QD_CONN_SDK);
    QD_t *h = QD_create(QD_CONN_SDK, QD_DEV_TYPE_PAX, "", nullptr, 0);
    ASSERT_NE(h, nullptr);
    Calls o;
    EXPECT_EQ(open(h, o), QD_RESULT_GENERICFAIL);
    EXPECT_EQ(o.at(0).error, "Failed to open SDK connection");
    destroy(h);
    QD_test_set_driver(QD_DEV_TYPE_PAX, nullptr, 0);
}

TEST_F(Handle, BleOpenOfSomeTypesWaitsBeforeConnecting) {
    Q_clock_set_manual(1700000000000);
    kt::Backend ble;
    Q_io_test_backend_set(Q_IO_KIND_BLE, "reader-1", kt::Backend::cb, &ble);
    QD_test_set_driver(QD_DEV_TYPE_BBPOS_CROS, kt::fake_create, QD_CONN_BLE);
    QD_t *h = QD_create(QD_CONN_BLE, QD_DEV_TYPE_BBPOS_CROS, "reader-1", nullptr, 0);
    ASSERT_NE(h, nullptr);
    Calls o;
    char err[128];
    ASSERT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS);
    while (!Q_event_timer_get_status(h->open_timer)) {
        std::this_thread::yield();
    }
    EXPECT_EQ(ble.made(), 0u);
    Q_clock_advance_ms(250);
    ASSERT_TRUE(o.wait(1));
    EXPECT_EQ(o.at(0).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(ble.made(), 1u);
    destroy(h);
    QD_test_set_driver(QD_DEV_TYPE_BBPOS_CROS, nullptr, 0);
    Q_io_test_backend_set(Q_IO_KIND_BLE, "reader-1", nullptr, nullptr);
}

} // namespace

namespace {

TEST_F(Handle, BytesBothWaysAreTracedAtIoLevel) {
    QD_t *h = create();
    Calls o;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_IO | QD_LOG_DETAIL, 0, 0));
    // Without a messenger the bytes stay in the parser for the driver.
    on_loop(h, [&] {
        QD_messaging_destroy(h);
        h->messaging_type = QD_MESSAGING_NONE;
    });
    Q_io_pair_feed(backend.peer(0), "AB", 2, nullptr);
    size_t unread = 0;
    while (unread < 2) {
        on_loop(h, [&] { unread = Q_parser_len(h->read_parser); });
    }
    on_loop(h, [&] { EXPECT_TRUE(QD_dev_add_write(h, "xyz", 3, 0)); });
    size_t len = 0;
    char *written = Q_io_pair_take_written(backend.peer(0), &len, nullptr);
    EXPECT_EQ(std::string(written, len), "xyz");
    Q_free(written);
    // Card data in a TLV dump is masked.
    QD_dev_log_tlv_str(h, QD_LOG_DETAIL, "5A0841111111111111119F270180");
    char *log = QD_dev_logging_get_buffer(h);
    ASSERT_NE(log, nullptr);
    std::string text = log;
    Q_free(log);
    EXPECT_NE(text.find("READ:"), std::string::npos) << text;
    EXPECT_NE(text.find("41 42"), std::string::npos) << text;
    EXPECT_NE(text.find("WRITE:"), std::string::npos) << text;
    EXPECT_NE(text.find("78 79 7A"), std::string::npos) << text;
    EXPECT_NE(text.find("9F27 01 80"), std::string::npos) << text;
    EXPECT_EQ(text.find("4111111111111111"), std::string::npos) << text;
    destroy(h);
}

TEST_F(Handle, RebootAndCancelRefusals) {
    QD_t *h = create();
    Calls never;
    EXPECT_EQ(QD_dev_reboot(nullptr, Calls::cb, &never), QD_RESULT_INVALIDUSE);
    EXPECT_EQ(QD_dev_reboot(h, nullptr, &never), QD_RESULT_INVALIDUSE);
    EXPECT_EQ(QD_dev_reboot(h, Calls::cb, &never), QD_RESULT_NOTOPEN);
    EXPECT_EQ(QD_cancel(h, Calls::cb, &never), QD_RESULT_NOTOPEN);
    Calls o;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    // Open and idle: nothing to cancel.
    Calls c;
    EXPECT_EQ(QD_cancel(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_INVALIDUSE);
    // A driver without a reboot slot.
    on_loop(h, [&] { h->slots.reboot = nullptr; });
    EXPECT_EQ(QD_dev_reboot(h, Calls::cb, &never), QD_RESULT_FUNCNOTSUPPORTED);
    destroy(h);
    EXPECT_EQ(never.count(), 0u);
}

// A reboot asked from another thread after the handle's loop has ended (a
// shutdown) is refused instead of waiting for ever for the loop's answer.
TEST_F(Handle, RebootAfterTheLoopEndedIsRefusedNotAwaited) {
    QD_t *h = create();
    Calls o;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    Q_event_done(loop);
    runner.join();
    runner = std::thread([] {}); // for the tear-down's join
    Calls never;
    // Asked from a thread of its own, left behind if it never answers.
    auto result = std::make_shared<std::promise<QD_result_t>>();
    std::future<QD_result_t> answer = result->get_future();
    Calls *never_p = &never;
    std::thread([h, result, never_p] { result->set_value(QD_dev_reboot(h, Calls::cb, never_p)); }).detach();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "reboot waits for ever";
    EXPECT_EQ(answer.get(), QD_RESULT_CANNOTRUN);
    EXPECT_EQ(never.count(), 0u);
    EXPECT_TRUE(QD_destroy(h, nullptr, nullptr)); // freed at once: the loop is done
}

TEST_F(Handle, CancelEndsARunningOperationOnly) {
    QD_t *h = create();
    Calls o, op, c;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    start_waiting_op(h, &op);
    while (kt::waits_entered() == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(QD_cancel(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    ASSERT_TRUE(op.wait(1));
    EXPECT_EQ(op.at(0).code, QD_RESULT_CANCEL);
    EXPECT_EQ(op.at(0).error, "Cancel");
    EXPECT_EQ(fake().cleanup_reason, Q_SM_REASON_CANCEL);
    EXPECT_TRUE(h->connected);
    destroy(h);
    EXPECT_EQ(c.count(), 0u);
}

} // namespace

namespace {

TEST_F(Handle, DriverCloseMachineRunsBeforeTheDisconnect) {
    fake().close_machine = true;
    QD_t *h = create();
    Calls o, c;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    ASSERT_TRUE(QD_close(h, Calls::cb, &c));
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(fake().close_states, 1);
    EXPECT_FALSE(h->connected);
    EXPECT_EQ(h->io, nullptr);
    destroy(h);
}

int announce_then_fail_state(void *data, uint64_t *) {
    auto *h = static_cast<QD_t *>(data);
    QD_mark_auto_reboot(h, nullptr, nullptr);
    h->result = QD_RESULT_DEVICE_ERROR;
    return Q_SM_DONE;
}

TEST_F(Handle, AnnouncedRebootDroppedWhenTheOperationFails) {
    QD_t *h = create();
    Calls o, op;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(run_update(h, op, announce_then_fail_state));
    EXPECT_EQ(op.at(0).code, QD_RESULT_DEVICE_ERROR);
    EXPECT_FALSE(h->rebooting);
    EXPECT_FALSE(h->auto_reboot_pending);
    EXPECT_TRUE(h->connected);
    EXPECT_EQ(backend.made(), 1u);
    destroy(h);
    EXPECT_EQ(op.count(), 1u);
}

} // namespace

namespace {

TEST_F(Reboot, ClosedWhileWaitingThenOpenedAgain) {
    Q_event_set_clock_jump(loop, false); // the wait lasts until closed
    QD_t *h = create();
    Calls o, r, c;
    ASSERT_EQ(open(h, o), QD_RESULT_SUCCESS);
    ASSERT_EQ(QD_dev_reboot(h, Calls::cb, &r), QD_RESULT_SUCCESS);
    while (!Q_event_timer_get_status(h->reboot_timer)) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(QD_close(h, Calls::cb, &c));
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS);
    EXPECT_FALSE(h->rebooting);
    // A plain open follows, not a reopen after a reboot.
    Calls o2;
    ASSERT_EQ(open(h, o2), QD_RESULT_SUCCESS);
    EXPECT_EQ(fake().opens, 2);
    EXPECT_EQ(fake().reboot_opens, 0);
    destroy(h);
    EXPECT_EQ(r.count(), 0u);
}

} // namespace

namespace {

TEST_F(Handle, FileLogTakesTheLevelsAskedFor) {
    QD_t *h = create();
    // A folder of the test's own: a log folder others may write to, /tmp
    // among them, is refused.
    testutil::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir / "kx_dev.log";
    qd::devlog_link_up(h); // the device's link is up
    ASSERT_TRUE(QD_dev_logging_enable_file(h, path.c_str(), QD_LOG_ERROR | QD_LOG_INFO));
    QD_dev_log(h, QD_LOG_INFO, "to the file");
    QD_dev_log(h, QD_LOG_DEBUG, "not to the file");
    QD_dev_logging_cancel_file(h); // waits for the queued lines
    QD_dev_log(h, QD_LOG_INFO, "after the file");
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[512];
    while (fgets(buf, sizeof buf, f) != nullptr) {
        text += buf;
    }
    fclose(f);
    unlink(path.c_str());
    EXPECT_NE(text.find("to the file"), std::string::npos) << text;
    EXPECT_EQ(text.find("not to the file"), std::string::npos) << text;
    EXPECT_EQ(text.find("after the file"), std::string::npos) << text;
    EXPECT_TRUE(QD_dev_logging_enable_console(h, QD_LOG_ERROR));
    QD_dev_logging_cancel(h);
    destroy(h);
}

TEST_F(Handle, FileLogIsMadeOnlyOnceTheLinkIsUp) {
    testutil::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // A device whose link never comes up leaves no file.
    QD_t *never = create();
    std::string none = dir / "never.log";
    ASSERT_TRUE(QD_dev_logging_enable_file(never, none.c_str(), QD_LOG_INFO));
    QD_dev_log(never, QD_LOG_INFO, "cannot open");
    destroy(never);
    EXPECT_NE(access(none.c_str(), F_OK), 0);
    // One whose link comes up later gets the lines from before, then the
    // later ones, in order.
    QD_t *h = create();
    std::string path = dir / "later.log";
    ASSERT_TRUE(QD_dev_logging_enable_file(h, path.c_str(), QD_LOG_INFO));
    QD_dev_log(h, QD_LOG_INFO, "before the link");
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    qd::devlog_link_up(h);
    QD_dev_log(h, QD_LOG_INFO, "after the link");
    QD_dev_logging_cancel_file(h);
    std::string text;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, f) != nullptr) {
            text += buf;
        }
        fclose(f);
    }
    size_t before = text.find("before the link"), after = text.find("after the link");
    ASSERT_NE(before, std::string::npos) << text;
    ASSERT_NE(after, std::string::npos) << text;
    EXPECT_LT(before, after) << text;
    destroy(h);
}

} // namespace
