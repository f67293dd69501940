// Runners of transactions over in-memory connections on a real event loop,
// with test flows that wait on timers: early answers, cancel on disconnect,
// disconnects racing finishing runners, and requests held while a
// configuration change waits.
#include "comm/comm.h"
#include "comm/comm_dispatch.h"
#include "comm/comm_seam.h"
#include "comm_fixture.h"
#include "core/txn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using commtest::ETX;
using commtest::flow;
using commtest::FS;
using commtest::has;
using commtest::Loop;
using commtest::pass_flow;
using commtest::STX;
using commtest::wait_for;

// Each connection lives on one member thread of the loop; its set-up and
// tear-down run there.
struct RunnerConn {
    Loop &loop;
    uint64_t id;
    Q_event_t *member;
    Q_io_pair_t *peer = nullptr;
    Q_io_t *io = nullptr;
    std::string got;
    bool gone = false;

    RunnerConn(Loop &l, uint64_t conn_id)
        : loop(l), id(conn_id), member(Q_event_pool_member(l.el, conn_id % Q_event_pool_size(l.el))) {
        io = Q_io_pair_create(Q_IO_KIND_PAIR, "127.0.0.1", &peer);
        loop.run(
            [this] {
                comm_conn_open(id, io, member);
                Q_io_event_add(member, io, cb, this);
            },
            member);
    }
    ~RunnerConn() {
        if (!gone) {
            disconnect();
        }
        loop.run(
            [this] {
                Q_io_destroy(io);
                Q_io_pair_destroy(peer);
            },
            member);
    }
    static void cb(Q_event_t *, Q_event_type_t t, Q_io_t *io, void *arg) {
        auto *c = static_cast<RunnerConn *>(arg);
        if (t == Q_EVENT_READ) {
            comm_read(c->id, io);
        } else if (t == Q_EVENT_WRITE) {
            comm_write(c->id);
        }
    }
    // The connection goes away (from the calling thread).
    void disconnect() {
        gone = true;
        comm_disconnected(id);
    }
    void send(const std::string &ident, const std::string &body) {
        std::string f = STX + ident + FS + body + ETX;
        Q_io_pair_feed(peer, f.data(), f.size(), nullptr);
    }
    // Waits for n answers (20 s at most); the answers' inner texts.
    std::vector<std::string> answers(size_t n) {
        for (int i = 0; i < 4000; i++) {
            size_t len = 0;
            char *w = Q_io_pair_take_written(peer, &len, nullptr);
            got.append(w ? w : "", len);
            Q_free(w);
            if (count() >= n) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return commtest::std_answers(got);
    }
    size_t count() const {
        size_t n = 0;
        for (char ch : got) {
            n += ch == ETX[0];
        }
        return n;
    }
};

/* ---- test flows ---- */

// Timers of the waiting flows, by transaction.  A transaction's entry goes
// when it is destroyed (the access-record hook runs first in destruction),
// so a timer firing late never touches a freed transaction.
struct Timers {
    std::mutex mu;
    struct Entry {
        Q_event_timer_t *timer = nullptr;
        bool fired = false;
    };
    std::map<o_txn_t *, Entry> by_txn;
    std::atomic<uint64_t> delay_ms{0};
    std::atomic<bool> random_delay{false};
    std::atomic<int> finished{0};
    std::atomic<int> cancel_flows{0};
    std::vector<std::string> started_order;
    std::mt19937 rng{7};
};
Timers &timers() {
    static Timers t;
    return t;
}

void on_destroy(o_txn_t *txn) {
    Timers &t = timers();
    std::lock_guard<std::mutex> lk(t.mu);
    auto it = t.by_txn.find(txn);
    if (it != t.by_txn.end()) {
        Q_event_timer_remove(it->second.timer);
        t.by_txn.erase(it);
    }
}

void timer_fired(Q_event_t *, Q_event_type_t type, Q_io_t *, void *arg) {
    if (type != Q_EVENT_TIMER) {
        return;
    }
    Timers &t = timers();
    std::lock_guard<std::mutex> lk(t.mu);
    auto *txn = static_cast<o_txn_t *>(arg);
    auto it = t.by_txn.find(txn);
    if (it == t.by_txn.end()) {
        return;
    }
    it->second.fired = true;
    // The runner holds its lock while it takes this table's mutex: never
    // wait for the lock here, come back a little later instead.
    if (!txn->runner_mutex.try_lock()) {
        Q_event_timer_start(it->second.timer, 1);
        return;
    }
    o_txn_queue_sm_runner(txn);
    txn->runner_mutex.unlock();
}

// Waits once on a timer, then goes on.
int st_wait(void *data, uint64_t *) {
    auto *txn = static_cast<o_txn_t *>(data);
    Timers &t = timers();
    std::lock_guard<std::mutex> lk(t.mu);
    auto it = t.by_txn.find(txn);
    if (it == t.by_txn.end()) {
        const char *who = Q_hash_dict_get(txn->request, "who");
        t.started_order.push_back(who != nullptr ? who : "");
        uint64_t ms =
            t.random_delay ? std::uniform_int_distribution<uint64_t>(0, 3)(t.rng) : t.delay_ms.load();
        Q_event_timer_t *tm = Q_event_timer_add(txn->el, timer_fired, txn);
        Q_event_timer_set_firecount(tm, 1);
        t.by_txn[txn].timer = tm;
        Q_event_timer_start(tm, ms);
        return Q_SM_WAIT;
    }
    return it->second.fired ? Q_SM_NEXT : Q_SM_WAIT;
}

int st_finish(void *data, uint64_t *) {
    auto *txn = static_cast<o_txn_t *>(data);
    timers().finished++;
    o_txn_set_result(txn, O_ERR_SUCCESS, "Finished");
    return Q_SM_DONE;
}

// The card flow as txnstart needs it: answer early, then go on.
int st_early(void *data, uint64_t *) {
    auto *txn = static_cast<o_txn_t *>(data);
    if (txn->early_answer == O_EARLY_REQUESTED) {
        txn->early_answer = O_EARLY_NOW;
        o_txn_set_result(txn, O_ERR_SUCCESS, "Transaction started");
    }
    return Q_SM_NEXT;
}

Q_state_machine_t *waiting_flow() {
    return flow("Test wait", {{"Early", st_early}, {"Waiting", st_wait}, {"Finishing", st_finish}});
}

int st_cancel_flow(void *, uint64_t *) {
    timers().cancel_flows++;
    return Q_SM_DONE;
}
Q_state_machine_t *cancel_flow() {
    return flow("Test cancel", {{"Cancel", st_cancel_flow}});
}

// A sale approved before it waits, and a canceled-transaction flow whose
// reversal could not undo it: the approval stands, and is put back as the
// reversal does.
int st_approved(void *data, uint64_t *) {
    auto *txn = static_cast<o_txn_t *>(data);
    txn->outcome = O_OUTCOME_APPROVED;
    // As the exchange and the card send report it.
    o_money_note(txn, O_MONEY_EV_SENT);
    Q_hash_dict_destroy(txn->quorvan_response);
    txn->quorvan_response = Q_hash_dict_create(4, 75, Q_DICT_NOCASE);
    Q_hash_dict_insert(txn->quorvan_response, "code", "AUTH");
    Q_hash_dict_insert(txn->quorvan_response, "auth", "T00042");
    Q_hash_dict_insert(txn->quorvan_response, "ttid", "100042");
    o_money_take_answer(txn, O_ERR_SUCCESS, "APPROVED");
    txn->money.server_code = O_ERR_SUCCESS;
    txn->money.answer.reset(o_money_approval_keys(txn, txn->result));
    o_money_note(txn, O_MONEY_EV_APPROVED);
    return Q_SM_NEXT;
}
Q_state_machine_t *approved_flow() {
    return flow("Test approved", {{"Approved", st_approved}, {"Waiting", st_wait}, {"Finishing", st_finish}});
}
int st_not_reversed(void *data, uint64_t *) {
    auto *txn = static_cast<o_txn_t *>(data);
    timers().cancel_flows++;
    o_money_note(txn, O_MONEY_EV_UNDO_REFUSED, "refused");
    return Q_SM_DONE;
}
Q_state_machine_t *not_reversed_flow() {
    return flow("Test cancel", {{"Cancel", st_not_reversed}});
}

// A sale whose request went to the server and got no answer, left as the
// exchange leaves it, and a passthrough the server approved: each then waits.
int st_unanswered(void *data, uint64_t *) {
    auto *txn = static_cast<o_txn_t *>(data);
    txn->payment_answer_due_ms = 1;
    txn->outcome = O_OUTCOME_TIMEOUT;
    o_txn_set_result(txn, O_ERR_QUORVAN_TIMEOUT, "Transaction timeout");
    o_money_note(txn, O_MONEY_EV_SENT);
    o_money_note(txn, O_MONEY_EV_TIMED_OUT, "Transaction timeout");
    return Q_SM_NEXT;
}
Q_state_machine_t *unanswered_flow() {
    return flow("Test unanswered", {{"Sent", st_unanswered}, {"Waiting", st_wait}, {"Finishing", st_finish}});
}
// As the completion does when the terminal fails after such a send.
int st_device_failed(void *data, uint64_t *) {
    o_txn_set_result(static_cast<o_txn_t *>(data), O_ERR_DEVICE_ERROR, "Failure - EMV Complete");
    return Q_SM_ERROR;
}
Q_state_machine_t *unanswered_then_failed_flow() {
    return flow("Test failed", {{"Sent", st_unanswered}, {"Failed", st_device_failed}});
}
int st_passed(void *data, uint64_t *) {
    auto *txn = static_cast<o_txn_t *>(data);
    txn->payment_answer_due_ms = 1;
    o_txn_set_result(txn, O_ERR_SUCCESS, "APPROVED");
    Q_hash_dict_t *approved = Q_hash_dict_duplicate(txn->result);
    Q_hash_dict_insert(approved, "auth", "T00001");
    o_money_put_result(txn, approved);
    // A passthrough: a cancel does not undo what the server did with it.
    txn->money.no_undo = true;
    o_money_note(txn, O_MONEY_EV_SENT);
    txn->money.server_code = O_ERR_SUCCESS;
    txn->money.answer_read = true;
    o_money_note(txn, O_MONEY_EV_APPROVED);
    return Q_SM_NEXT;
}
Q_state_machine_t *passed_flow() {
    return flow("Test passed", {{"Sent", st_passed}, {"Waiting", st_wait}, {"Finishing", st_finish}});
}

// Configuration change: holds new requests, waits for the others, resumes.
int mc_start(void *, uint64_t *) {
    comm_set_modifyconfig_running(true);
    return Q_SM_NEXT;
}
int mc_wait(void *data, uint64_t *) {
    return comm_zerocount_wait(static_cast<o_txn_t *>(data), COMM_WAIT_MODIFY) ? Q_SM_NEXT : Q_SM_WAIT;
}
int mc_done(void *data, uint64_t *) {
    auto *txn = static_cast<o_txn_t *>(data);
    comm_zerocount_cancel(COMM_WAIT_MODIFY);
    comm_set_modifyconfig_running(false);
    Q_event_queue_task(txn->el, sm_resume_runner, nullptr);
    o_txn_set_result(txn, O_ERR_SUCCESS, "Modified");
    return Q_SM_DONE;
}
Q_state_machine_t *modify_flow() {
    return flow("Test modify", {{"Start", mc_start}, {"Modify", mc_wait}, {"Done", mc_done}});
}

// A transaction that waits for its follow-up (txnfinish) to open a gate.
struct Gate {
    std::mutex mu;
    bool open = false;
    o_txn_t *waiting = nullptr;
};
Gate &gate() {
    static Gate g;
    return g;
}
int gated(void *data, uint64_t *) {
    auto *txn = static_cast<o_txn_t *>(data);
    std::lock_guard<std::mutex> lk(gate().mu);
    if (gate().open) {
        gate().waiting = nullptr;
        o_txn_set_result(txn, O_ERR_SUCCESS, "Through the gate");
        return Q_SM_DONE;
    }
    gate().waiting = txn;
    return Q_SM_WAIT;
}
Q_state_machine_t *gated_flow() {
    return flow("Test gated", {{"Gate", gated}});
}
int open_gate(void *data, uint64_t *) {
    o_txn_t *other = nullptr;
    {
        std::lock_guard<std::mutex> lk(gate().mu);
        gate().open = true;
        other = gate().waiting;
    }
    if (other != nullptr) {
        // One event thread: the gated transaction's runner is not running.
        std::lock_guard<std::mutex> tl(other->runner_mutex);
        o_txn_queue_sm_runner(other);
    }
    o_txn_set_result(static_cast<o_txn_t *>(data), O_ERR_SUCCESS, "Gate opened");
    return Q_SM_DONE;
}
Q_state_machine_t *finish_flow() {
    return flow("Test finish", {{"Open", open_gate}});
}

int quorvan_type(o_txn_t *) {
    return 1;
}

const char *const verify_subs[] = {
    "o_create_state_machine_chkpwd",           "o_create_state_machine_merchinfo",
    "o_create_state_machine_stored_keys_pull", "o_create_state_machine_binranges",
    "o_create_state_machine_map_ttid",         "o_create_state_machine_verify_device",
    "o_create_state_machine_verify_gui",
};

class CommRunner : public ::testing::Test {
  protected:
    void SetUp() override {
        comm_env_reset();
        txn_seam_reset();
        comm_dispatch_env_reset();
        comm_flow_reset_creators();
        o_txn_init();
        comm_dispatch_init();
        txn_seam().update_user_record = on_destroy;
        txn_seam().quorvan_action_type = quorvan_type;
        comm_dispatch_env_t &e = comm_dispatch_env();
        // The runners are under test here, not request-key validation.
        e.validate = [](o_txn_t *, char *, size_t) { return true; };
        e.ini_status = [] { return 0; };
        e.shutting_down = [] { return false; };
        e.localonly = [] { return true; };
        // The test's connections stand for a program of the service's account.
        e.peer_uid = [](o_txn_t *, uint32_t *uid) {
            *uid = static_cast<uint32_t>(geteuid());
            return true;
        };
        for (const char *name : verify_subs) {
            comm_flow_set_creator(name, pass_flow);
        }
        comm_flow_set_creator("o_create_state_machine_merchinfo", commtest::merchinfo_flow);
        comm_flow_set_creator("o_create_state_machine_ping", waiting_flow);
        comm_flow_set_creator("o_create_state_machine_txn_gui", waiting_flow);
        comm_flow_set_creator("o_create_state_machine_canceled", cancel_flow);
        comm_flow_set_creator("o_create_state_machine_modify_config", modify_flow);
        Timers &t = timers();
        std::lock_guard<std::mutex> lk(t.mu);
        t.delay_ms = 0;
        t.random_delay = false;
        t.finished = 0;
        t.cancel_flows = 0;
        t.started_order.clear();
        std::lock_guard<std::mutex> g(gate().mu);
        gate().open = false;
        gate().waiting = nullptr;
    }
    void TearDown() override {
        EXPECT_TRUE(wait_for([] { return o_txn_running_cnt() == 0; })) << o_txn_running_cnt();
        comm_dispatch_deinit();
        comm_flow_reset_creators();
        comm_dispatch_env_reset();
        txn_seam_reset();
        comm_env_reset();
        o_txn_deinit();
    }
};

const std::string creds = "username=u\r\npassword=p\r\n";

TEST_F(CommRunner, TxnstartIsAnsweredOnceEarlyAndItsFlowGoesOn) {
    Loop loop;
    timers().delay_ms = 50;
    RunnerConn c(loop, 1);
    c.send("s1", creds + "o_action=txnstart\r\no_id=S1\r\naction=sale");
    auto a = c.answers(1);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(has(a[0], "verbiage=Transaction started")) << a[0];
    EXPECT_TRUE(has(a[0], "o_errorcode=SUCCESS")) << a[0];
    ASSERT_TRUE(wait_for([] { return timers().finished == 1; }));
    ASSERT_TRUE(wait_for([] { return o_txn_running_cnt() == 0; }));
    EXPECT_EQ(c.answers(1).size(), 1u) << "answered twice";
    EXPECT_FALSE(o_txn_uid_registered("S1"));
}

TEST_F(CommRunner, DisconnectCancelsAWaitingFlow) {
    Loop loop;
    timers().delay_ms = 60000;
    {
        RunnerConn c(loop, 1);
        c.send("p", "o_action=ping");
        c.send("t", creds + "o_action=txnrequest\r\no_id=T1\r\naction=sale\r\namount=1");
        ASSERT_TRUE(wait_for([] {
            std::lock_guard<std::mutex> lk(timers().mu);
            return timers().by_txn.size() == 2;
        }));
        c.disconnect();
    }
    ASSERT_TRUE(wait_for([] { return o_txn_running_cnt() == 0; }));
    EXPECT_EQ(timers().finished, 0);
    // Only the card transaction runs the cancel flow, and once.
    EXPECT_EQ(timers().cancel_flows, 1);
}

// A cancel whose reversal left the approval standing is answered with the
// approval's auth and ttid beside the cancel's word (the clerk's CANCELED,
// the dialog time-out's TIMEOUT), whose text says the approval was not
// reversed: the customer is charged.
TEST_F(CommRunner, CancelThatLeavesTheApprovalStandingAnswersTheApproval) {
    Loop loop;
    timers().delay_ms = 60000;
    comm_flow_set_creator("o_create_state_machine_txn_gui", approved_flow);
    comm_flow_set_creator("o_create_state_machine_canceled", not_reversed_flow);
    struct Case {
        const char *o_id;
        int reason;
        const char *word;
        const char *verbiage;
    };
    const Case cases[] = {
        {"A1", O_CANCEL_REQUEST, "o_errorcode=CANCELED",
         "verbiage=Transaction canceled; the approval was NOT reversed: it stands"},
        {"A2", O_CANCEL_TIMEOUT, "o_errorcode=TIMEOUT",
         "verbiage=Transaction timeout; the approval was NOT reversed: it stands"},
    };
    int flows = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.o_id);
        RunnerConn sale(loop, 1);
        sale.send("t", creds + "o_action=txnrequest\r\no_id=" + c.o_id + "\r\naction=sale\r\namount=1");
        ASSERT_TRUE(wait_for([] {
            std::lock_guard<std::mutex> lk(timers().mu);
            return timers().by_txn.size() == 1;
        }));
        // As a cancel request (or the dialog) does once it found the sale.
        ASSERT_TRUE(o_txn_cancel_by_uid(c.o_id, c.reason, 0));
        auto a = sale.answers(1);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_TRUE(has(a[0], c.word)) << a[0];
        EXPECT_TRUE(has(a[0], "auth=T00042")) << a[0];
        EXPECT_TRUE(has(a[0], "ttid=100042")) << a[0];
        EXPECT_TRUE(has(a[0], c.verbiage)) << a[0];
        EXPECT_EQ(timers().cancel_flows, ++flows);
        ASSERT_TRUE(wait_for([] { return o_txn_running_cnt() == 0; }));
    }
}

// A cancel of any origin (the clerk's request, the dialog's Cancel or its
// time-out, a hang-up, the stop) never answers CANCELED or TIMEOUT for a
// request the server may hold: an unanswered sale stays unknown, and a
// passthrough, which has no reversal, answers what the server said.
TEST_F(CommRunner, CancelAfterTheRequestWentOutKeepsTheServersAnswer) {
    struct Case {
        const char *name;
        const char *creator;
        Q_state_machine_t *(*flow)();
        const char *action;
        int reason;
        std::vector<std::string> want;
        int cancel_flows;
    };
    const Case cases[] = {
        {"unanswered sale, clerk",
         "o_create_state_machine_txn_gui",
         unanswered_flow,
         "txnrequest",
         O_CANCEL_REQUEST,
         {"o_errorcode=QUORVAN_TIMEOUT", "code=timeout", "verbiage=Transaction timeout"},
         1},
        {"unanswered sale, dialog time-out",
         "o_create_state_machine_txn_gui",
         unanswered_flow,
         "txnrequest",
         O_CANCEL_TIMEOUT,
         {"o_errorcode=QUORVAN_TIMEOUT", "code=timeout", "verbiage=Transaction timeout"},
         1},
        {"approved passthrough, clerk",
         "o_create_state_machine_passthrough",
         passed_flow,
         "passthrough",
         O_CANCEL_REQUEST,
         {"o_errorcode=SUCCESS", "auth=T00001", "verbiage=APPROVED"},
         0},
    };
    Loop loop;
    timers().delay_ms = 60000;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        comm_flow_set_creator(c.creator, c.flow);
        timers().cancel_flows = 0;
        const std::string o_id = "K" + std::to_string(++n);
        RunnerConn conn(loop, n);
        conn.send("t", creds + "o_action=" + c.action + "\r\no_id=" + o_id + "\r\naction=sale\r\namount=1");
        ASSERT_TRUE(wait_for([&] { return o_txn_uid_registered(o_id.c_str()); }));
        ASSERT_TRUE(wait_for([&] {
            bool sent = false;
            o_txn_with_uid(o_id.c_str(), 0, [&](o_txn_t *t) {
                std::lock_guard<std::mutex> lk(t->runner_mutex);
                sent = t->payment_answer_due_ms != 0;
            });
            return sent;
        }));
        ASSERT_TRUE(o_txn_cancel_by_uid(o_id.c_str(), c.reason, 0));
        auto a = conn.answers(1);
        ASSERT_EQ(a.size(), 1u);
        for (const std::string &w : c.want) {
            EXPECT_TRUE(has(a[0], w)) << w << " in " << a[0];
        }
        EXPECT_FALSE(has(a[0], "CANCEL")) << a[0];
        EXPECT_EQ(timers().cancel_flows, c.cancel_flows);
    }
}

// Nor does a step that fails after such a send: the terminal's failure
// says nothing of the card the server may have charged.
TEST_F(CommRunner, FailureAfterAnUnansweredSendAnswersUnknown) {
    Loop loop;
    comm_flow_set_creator("o_create_state_machine_txn_gui", unanswered_then_failed_flow);
    RunnerConn sale(loop, 1);
    sale.send("t", creds + "o_action=txnrequest\r\no_id=F1\r\naction=sale\r\namount=1");
    auto a = sale.answers(1);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(has(a[0], "o_errorcode=QUORVAN_TIMEOUT")) << a[0];
    EXPECT_TRUE(has(a[0], "code=timeout")) << a[0];
}

TEST_F(CommRunner, DisconnectsRacingFinishingRunnersNeitherDeadlockNorLeak) {
    Loop loop(4);
    timers().random_delay = true;
    std::mt19937 rng(11);
    std::vector<std::unique_ptr<RunnerConn>> conns;
    for (uint64_t i = 1; i <= 200; i++) {
        conns.push_back(std::make_unique<RunnerConn>(loop, i));
        conns.back()->send("r", i % 2 ? "o_action=ping"
                                      : creds + "o_action=txnrequest\r\naction=sale\r\namount=2");
    }
    std::shuffle(conns.begin(), conns.end(), rng);
    for (auto &c : conns) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
        c->disconnect();
    }
    ASSERT_TRUE(wait_for([] { return o_txn_running_cnt() == 0; })) << o_txn_running_cnt();
    conns.clear();
}

TEST_F(CommRunner, ConfigurationChangeProceedsWhileRequestsAreHeldAndTheyResumeInOrder) {
    Loop loop;
    comm_flow_set_creator("o_create_state_machine_txn_gui", gated_flow);
    comm_flow_set_creator("o_create_state_machine_update_txn_transfer_state", finish_flow);
    RunnerConn a(loop, 1), b(loop, 2), c(loop, 3);
    a.send("a", creds + "o_action=txnrequest\r\no_id=A1\r\naction=sale\r\namount=5");
    ASSERT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> lk(gate().mu);
        return gate().waiting != nullptr;
    }));
    b.send("b", "o_action=modifyconfig");
    ASSERT_TRUE(wait_for([] { return comm_modifyconfig_running(); }));
    for (const char *who : {"h1", "h2", "h3"}) {
        c.send(who, std::string("o_action=ping\r\nwho=") + who);
    }
    ASSERT_TRUE(wait_for([] { return o_txn_pending_cnt() == 3; }));
    // The follow-up of the running transaction is not held: it opens the
    // gate, the transaction ends, and the change goes on.
    c.send("f", creds + "o_action=txnfinish\r\no_id=A1");
    auto ca = c.answers(4);
    ASSERT_EQ(ca.size(), 4u);
    EXPECT_EQ(ca[0].substr(0, 1), "f");
    auto ba = b.answers(1);
    ASSERT_EQ(ba.size(), 1u);
    EXPECT_TRUE(has(ba[0], "verbiage=Modified")) << ba[0];
    EXPECT_TRUE(has(a.answers(1).at(0), "verbiage=Through the gate"));
    std::lock_guard<std::mutex> lk(timers().mu);
    EXPECT_EQ(timers().started_order, (std::vector<std::string>{"h1", "h2", "h3"}));
}

TEST_F(CommRunner, WaitOfAChangeIsWokenWhenOnlyHeldRequestsAreLeft) {
    // Direct: one other transaction runs and two are held; the wait fires
    // when the other one ends although the running count is then 3.
    Loop loop;
    Q_hash_dict_t *req = Q_hash_dict_create(4, 75, Q_DICT_NOCASE);
    Q_hash_dict_insert(req, "o_action", "ping");
    o_txn_t *waiter = o_txn_create(loop.el, req, nullptr);
    o_txn_t *other = o_txn_create(loop.el, req, nullptr);
    o_txn_t *held1 = o_txn_create(loop.el, req, nullptr);
    o_txn_t *held2 = o_txn_create(loop.el, req, nullptr);
    Q_hash_dict_destroy(req);
    comm_pending_add(held1);
    comm_pending_add(held2);
    std::atomic<int> woken{0};
    waiter->runner = [](Q_event_t *, Q_event_type_t, Q_io_t *, void *) {};
    ASSERT_FALSE(comm_zerocount_wait(waiter, COMM_WAIT_MODIFY));
    static std::atomic<int> *w = nullptr;
    w = &woken;
    {
        std::lock_guard<std::mutex> lk(waiter->runner_mutex);
        waiter->runner = [](Q_event_t *, Q_event_type_t t, Q_io_t *, void *) {
            if (t == Q_EVENT_TIMER) {
                ++*w;
            }
        };
    }
    o_txn_destroy(other);
    EXPECT_TRUE(wait_for([&] { return woken == 1; }));
    EXPECT_TRUE(comm_zerocount_wait(waiter, COMM_WAIT_MODIFY));
    comm_zerocount_cancel(COMM_WAIT_MODIFY);
    ASSERT_EQ(comm_pending_take(), held1);
    ASSERT_EQ(comm_pending_take(), held2);
    o_txn_destroy(held1);
    o_txn_destroy(held2);
    o_txn_destroy(waiter);
}

} // namespace

// A transaction that held the operator dialog and a terminal's in-use mark
// lets go of both before its answer goes out: the caller's next request,
// sent as soon as the answer is in, must find them free.
struct GuiWatch {
    std::mutex mu;
    Q_io_pair_t *peer = nullptr;
    std::string written_before_release;
    int releases = 0;
    int device_releases = 0;
};
GuiWatch &gui_watch() {
    static GuiWatch w;
    return w;
}
int st_claim_gui(void *data, uint64_t *) {
    auto *txn = static_cast<o_txn_t *>(data);
    txn->gui_claimed = true;
    txn->device_id = "IP:127.0.0.1:1:ingenico_rba";
    o_txn_set_result(txn, O_ERR_SUCCESS, "Response received");
    return Q_SM_DONE;
}
Q_state_machine_t *gui_flow() {
    return flow("Test dialog", {{"Dialog", st_claim_gui}});
}
void note_written(GuiWatch &w) {
    size_t len = 0;
    char *got = Q_io_pair_take_written(w.peer, &len, nullptr);
    w.written_before_release.append(got != nullptr ? got : "", len);
    Q_free(got);
}
void watch_gui_release(o_txn_t *) {
    GuiWatch &w = gui_watch();
    std::lock_guard<std::mutex> lk(w.mu);
    note_written(w);
    w.releases++;
}
void watch_device_release(o_txn_t *) {
    GuiWatch &w = gui_watch();
    std::lock_guard<std::mutex> lk(w.mu);
    note_written(w);
    w.device_releases++;
}

TEST_F(CommRunner, TheDialogAndTheTerminalAreLetGoBeforeTheAnswerGoesOut) {
    Loop loop;
    comm_flow_set_creator("o_create_state_machine_txn_gui", gui_flow);
    txn_seam().gui_release = watch_gui_release;
    txn_seam().device_release = watch_device_release;
    RunnerConn c(loop, 1);
    {
        std::lock_guard<std::mutex> lk(gui_watch().mu);
        gui_watch().peer = c.peer;
        gui_watch().written_before_release.clear();
        gui_watch().releases = 0;
        gui_watch().device_releases = 0;
    }
    c.send("g", creds + "o_action=txnrequest\r\no_id=G1\r\naction=sale\r\namount=1");
    auto a = c.answers(1);
    ASSERT_TRUE(wait_for([] { return o_txn_running_cnt() == 0; }));
    std::lock_guard<std::mutex> lk(gui_watch().mu);
    EXPECT_EQ(gui_watch().releases, 1);
    EXPECT_EQ(gui_watch().device_releases, 1);
    EXPECT_EQ(gui_watch().written_before_release, "")
        << "the answer went out while the dialog or terminal was held";
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(has(a[0], "verbiage=Response received")) << a[0];
}
