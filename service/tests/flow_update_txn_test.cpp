// The cancel and status requests against a running transaction, with the
// password check left out: matching by o_id and caller, every answer text,
// the status words, and a cancel that resets the running machine.
#include "flows/emv/flow_emv.h"

#include "core/txn.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int parked(void *, uint64_t *) {
    return Q_SM_WAIT;
}

o_txn_t *make(std::initializer_list<std::pair<const char *, const char *>> pairs) {
    Q_hash_dict_t *req = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    for (const auto &kv : pairs) {
        Q_hash_dict_insert(req, kv.first, kv.second);
    }
    o_txn_t *t = o_txn_create(nullptr, req, nullptr);
    Q_hash_dict_destroy(req);
    return t;
}

class UpdateTxn : public ::testing::Test {
  protected:
    void SetUp() override {
        o_txn_init();
        running = make({{"o_action", "passthrough"}, {"username", "clerk"}, {"password", "pw"}});
        ASSERT_TRUE(o_txn_uid_add("pos-1", running));
        // Parked in a payment-server wait, as a held request is.
        running->sm = Q_state_machine_create(0, 0, "Passthrough", Q_SM_FLAG_FLOW);
        Q_state_machine_insert_state(running->sm, 1, 22, "Waiting for response from the Payment Server",
                                     parked, nullptr, nullptr);
        ASSERT_EQ(Q_state_machine_run(running->sm, running), Q_SM_WAIT);
    }
    void TearDown() override {
        Q_state_machine_destroy(running->sm);
        running->sm = nullptr;
        o_txn_destroy(running);
        o_txn_deinit();
    }
    // One request by the given caller, through the working state only.
    struct Answer {
        int status;
        int code;
        std::string verbiage, o_status, cancelable, represent, ext_rec, ext;
    };
    Answer ask(int (*state)(void *, uint64_t *), const char *o_id, const char *user = "clerk",
               const char *password = "pw") {
        o_txn_t *t = make({{"o_action", state == o_state_update_txn_cancel ? "cancel" : "status"},
                           {"o_id", o_id},
                           {"username", user},
                           {"password", password}});
        uint64_t next = 0;
        Answer a;
        a.status = state(t, &next);
        a.code = t->result_code;
        auto get = [t](const char *k) {
            const char *v = Q_hash_dict_get(t->result, k);
            return std::string(v != nullptr ? v : "");
        };
        a.verbiage = get("verbiage");
        a.o_status = get("o_status");
        a.cancelable = get("o_cancelable");
        a.represent = get("o_represent");
        a.ext_rec = get("o_external_select_rec");
        a.ext = get("o_external_select");
        o_txn_destroy(t);
        return a;
    }
    o_txn_t *running = nullptr;
};

TEST_F(UpdateTxn, NoMatchAnswers) {
    struct Case {
        const char *o_id, *user, *password;
        int code;
        const char *verbiage;
    };
    const Case cases[] = {
        {"", "clerk", "pw", O_ERR_INVALID_USE, "o_id missing or invalid command"},
        {"pos-9", "clerk", "pw", O_ERR_UID_NOT_FOUND, "No outstanding transaction found"},
        {"pos-1", "other", "pw", O_ERR_INVALID_PARAM, "AUTHENTICATION MISMATCH"},
        // The password is compared exactly.
        {"pos-1", "clerk", "PW", O_ERR_INVALID_PARAM, "AUTHENTICATION MISMATCH"},
    };
    for (const Case &c : cases) {
        for (auto state : {o_state_update_txn_status, o_state_update_txn_cancel}) {
            Answer a = ask(state, c.o_id, c.user, c.password);
            EXPECT_EQ(a.status, Q_SM_ERROR) << c.o_id << " " << c.user;
            EXPECT_EQ(a.code, c.code) << c.o_id << " " << c.user;
            EXPECT_EQ(a.verbiage, c.verbiage);
        }
    }
    EXPECT_EQ(running->cancel_mark, O_CANCEL_NONE);
}

TEST_F(UpdateTxn, StatusWordsOfTheRunningTransaction) {
    // The deepest active state; the user name matches without regard to case.
    Answer a = ask(o_state_update_txn_status, "pos-1", "CLERK");
    EXPECT_EQ(a.status, Q_SM_NEXT);
    EXPECT_EQ(a.code, O_ERR_SUCCESS);
    EXPECT_EQ(a.verbiage, "Waiting for response from the Payment Server");
    EXPECT_EQ(a.o_status, "QUORVAN");
    EXPECT_EQ(a.cancelable, "yes");
    EXPECT_EQ(a.represent, "");

    // A held status while the customer is asked, with the card's reject reason.
    o_status_update(running, 3, "Insert or tap card");
    running->reject_reason = 5;
    o_status_update_external_select(running, "item 2");
    a = ask(o_state_update_txn_status, "pos-1");
    EXPECT_EQ(a.verbiage, "Insert or tap card");
    EXPECT_EQ(a.o_status, "CARD_IT");
    EXPECT_EQ(a.represent, "CHIP_CARD_SWIPED");
    EXPECT_EQ(a.ext_rec, "1");
    EXPECT_EQ(a.ext, "item 2");

    // A state without a description.
    o_status_update(running, 0, nullptr);
    Q_state_machine_destroy(running->sm);
    running->sm = Q_state_machine_create(0, 0, "Passthrough", Q_SM_FLAG_FLOW);
    Q_state_machine_insert_state(running->sm, 1, 22, "", parked, nullptr, nullptr);
    ASSERT_EQ(Q_state_machine_run(running->sm, running), Q_SM_WAIT);
    a = ask(o_state_update_txn_status, "pos-1");
    EXPECT_EQ(a.verbiage, "Working...");
    EXPECT_EQ(a.o_status, "WORKING");
}

TEST_F(UpdateTxn, CancelOnceThenInProgress) {
    Answer a = ask(o_state_update_txn_cancel, "pos-1");
    EXPECT_EQ(a.status, Q_SM_NEXT);
    EXPECT_EQ(a.code, O_ERR_SUCCESS);
    EXPECT_EQ(a.verbiage, "Canceling transaction");
    EXPECT_EQ(running->cancel_mark, O_CANCEL_REQUEST);
    // No device operation was pending: the machine was reset, so its next
    // run ends in error.
    EXPECT_EQ(Q_state_machine_run(running->sm, running), Q_SM_ERROR);

    a = ask(o_state_update_txn_cancel, "pos-1");
    EXPECT_EQ(a.status, Q_SM_ERROR) << "answered as a success, yet the request failed";
    EXPECT_EQ(a.code, O_ERR_SUCCESS);
    EXPECT_EQ(a.verbiage, "Cancellation already in progress...");

    a = ask(o_state_update_txn_status, "pos-1");
    EXPECT_EQ(a.verbiage, "Canceling...");
    EXPECT_EQ(a.o_status, "CANCEL");
    EXPECT_EQ(a.cancelable, "no");
}

TEST_F(UpdateTxn, CancelRefusals) {
    struct Case {
        uint64_t action;
        bool internal;
        bool finished;
        bool loop;
        const char *verbiage;
    };
    const Case cases[] = {
        {O_ACTION_STANDALONE, false, false, false, "Cannot cancel stand alone processing"},
        // A stand-alone terminal's own sale round.
        {O_ACTION_TXNREQUEST, true, false, true, "Cannot cancel stand alone processing"},
        // The round of a loop a caller started: a sale too, and still the loop's.
        {O_ACTION_TXNREQUEST, false, false, true, "Cannot cancel stand alone processing"},
        {O_ACTION_DEVICEPOLEMSG, false, false, false, "Not eligible for cancellation"},
        {O_ACTION_PASSTHROUGH, false, true, false, "Not eligible for cancellation"},
    };
    for (const Case &c : cases) {
        running->action = c.action;
        running->internal = c.internal;
        running->sm_finished = c.finished;
        running->standalone_loop = c.loop;
        // What status says is what the cancel does.
        EXPECT_EQ(ask(o_state_update_txn_status, "pos-1").cancelable, "no") << c.verbiage;
        Answer a = ask(o_state_update_txn_cancel, "pos-1");
        EXPECT_EQ(a.status, Q_SM_ERROR) << c.verbiage;
        EXPECT_EQ(a.verbiage, c.verbiage);
        EXPECT_EQ(running->cancel_mark, O_CANCEL_NONE);
    }
    running->internal = false;
    running->standalone_loop = false;
}

} // namespace
