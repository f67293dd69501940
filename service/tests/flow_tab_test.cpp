// Tabs and the updates of a running transaction, in process: when a close
// may still turn its tab into a standin, the finish of a started sale with
// every refusal, the pole display and external selection refusals, and the
// updates racing the running transaction's own runner.
#include "core/txn_money.h"
#include "flows/card/flow_card.h"
#include "flows/emv/flow_emv.h"
#include "flows/tab/flow_tab.h"
#include "flows/tab/tab_util.h"

#include "core/devices.h"
#include "core/shared.h"
#include "core/txn.h"
#include "core/txn_seam.h"

#include "core_fixture.h"

#include <corlane/clock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

o_txn_t *make(std::initializer_list<std::pair<const char *, const char *>> pairs, uint64_t action) {
    Q_hash_dict_t *req = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    for (const auto &kv : pairs) {
        Q_hash_dict_insert(req, kv.first, kv.second);
    }
    o_txn_t *t = o_txn_create(nullptr, req, nullptr);
    Q_hash_dict_destroy(req);
    t->action = action;
    return t;
}

std::string txn_get(const o_txn_t *t, const char *k) {
    const char *v = o_money_answer_get(t, k);
    return v != nullptr ? v : "";
}

TEST(TabClose, WhatBecomesOfATabIsTheRecordsToSay) {
    struct Case {
        const char *what;
        bool connfail;
        bool not_taken;
        o_money_fact_t fact;
        int may;
        const char *code_word;
        const char *ttid;
    };
    const Case cases[] = {
        {"server not reached", true, true, O_MONEY_NOT_SENT, O_TAB_CLOSE_CONVERT, "", ""},
        // A time-out (or another reply the record reads as not taken): nothing is held there.
        {"reply not taken", false, true, O_MONEY_NOT_TAKEN, O_TAB_CLOSE_CONVERT, "", ""},
        {"approval reversed", false, false, O_MONEY_UNDONE, O_TAB_CLOSE_CONVERT, "", ""},
        // The card was charged: no second sale, the failure goes with the approval's ttid.
        {"approval stands", false, false, O_MONEY_APPROVED, O_TAB_CLOSE_REMOVE, "MAC_FAILURE", "1234"},
        // A decline is answered as the server gave it, not as the later failure.
        {"declined", false, false, O_MONEY_DECLINED, O_TAB_CLOSE_REMOVE, "QUORVAN_PROC_ERROR", "1234"},
        // Its undo refused or unanswered: recorded charged, never converted nor re-keyed.
        {"undo refused", false, false, O_MONEY_UNDO_REFUSED, O_TAB_CLOSE_SETTLE, "", ""},
        {"undo unknown", false, false, O_MONEY_UNDO_UNKNOWN, O_TAB_CLOSE_SETTLE, "", ""},
        // Went out, no answer that says what the server did: the tab stays as it is.
        {"sale unknown", true, false, O_MONEY_UNKNOWN, O_TAB_CLOSE_KEEP, "", ""},
    };
    for (const Case &c : cases) {
        o_txn_t *t = make({{"o_ttid", "O7"}}, O_ACTION_TAB);
        const bool approved = c.fact == O_MONEY_APPROVED;
        Q_hash_dict_t *answer = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        Q_hash_dict_insert(answer, "verbiage", approved ? "APPROVED" : "DECLINED");
        Q_hash_dict_insert(answer, "ttid", "1234");
        t->tab_answer.taken = true;
        t->tab_answer.connfail = c.connfail;
        t->tab_answer.not_taken = c.not_taken;
        t->tab_answer.ttid = c.connfail ? "" : "1234";
        t->tab_answer.result = answer;
        t->tab_answer.code = approved ? O_ERR_SUCCESS : O_ERR_QUORVAN_PROC_ERROR;
        t->money.fact = c.fact; // what the send and any undo left
        // What the failing step after the send left.
        o_txn_set_result(t, O_ERR_MAC_FAILURE, "MAC missing in response");
        EXPECT_EQ(o_tab_close_may_convert(t), c.may) << c.what;
        if (c.may == O_TAB_CLOSE_REMOVE) {
            EXPECT_EQ(txn_get(t, "o_errorcode"), c.code_word) << c.what;
            EXPECT_EQ(txn_get(t, "ttid"), c.ttid) << c.what;
            EXPECT_EQ(txn_get(t, "verbiage"), approved ? "MAC missing in response" : "DECLINED") << c.what;
        }
        o_txn_destroy(t);
    }
}

// A cancel reverses the close's approval: once the close has removed its
// tab or made it a standin, that would leave the tab gone and nothing
// charged, so from the step that writes it on the close is past cancelling.
TEST(TabClose, ACloseThatRecordsItsTabCannotBeCancelledFromThenOn) {
    enum Step { Remove, Convert, Settle };
    struct Case {
        const char *what;
        Step step;
        o_money_fact_t fact;
        const char *standin;
        bool cancelable_after;
    };
    const Case cases[] = {
        {"tab removed", Remove, O_MONEY_APPROVED, "no", false},
        {"tab made a standin", Convert, O_MONEY_NOT_SENT, "yes", false},
        // Standin off: only the close's mark goes, the tab stays as it was.
        {"tab kept, standin off", Convert, O_MONEY_NOT_SENT, "no", true},
        // The customer refused to sign: the tab settled by its undo.
        {"tab settled after its reversal", Settle, O_MONEY_UNDONE, "no", false},
    };
    for (const Case &c : cases) {
        fixture::Settings settings;
        settings.set("standin/enabled", c.standin);
        o_txn_t *t = make({{"o_ttid", "O7"}, {"o_tab", "close"}}, O_ACTION_TAB);
        t->money.fact = c.fact;
        EXPECT_TRUE(o_is_cancelable(t)) << c.what;
        int status = Q_SM_NEXT;
        uint64_t next = 0;
        bool ran = false;
        switch (c.step) {
        case Remove:
            ran = ordanel::flow::tab::pre_delete(t, &status, &next);
            break;
        case Convert:
            ran = ordanel::flow::tab::pre_convert(t, &status, &next, Q_SM_NEXT, Q_SM_DEFAULT_SUCCESSOR);
            break;
        case Settle:
            ran = ordanel::flow::tab::pre_settle(t, &status, &next);
            break;
        }
        EXPECT_TRUE(ran) << c.what;
        EXPECT_EQ(o_is_cancelable(t), c.cancelable_after) << c.what;
        // Nor does a cancel by another road (the caller hanging up, the
        // dialog, the stop) take it.
        o_txn_set_txn_canceled(t, O_CANCEL_REQUEST, false);
        EXPECT_EQ(t->cancel_mark != O_CANCEL_NONE, c.cancelable_after) << c.what;
        o_txn_destroy(t);
    }
}

int parked(void *, uint64_t *) {
    return Q_SM_WAIT;
}

class Updates : public ::testing::Test {
  protected:
    void SetUp() override {
        o_txn_init();
        start = make({{"o_action", "txnstart"},
                      {"action", "sale"},
                      {"username", "clerk"},
                      {"password", "pw"},
                      {"o_foodamount", "maybe"},
                      {"custref", "r1"}},
                     O_ACTION_TXNSTART);
        ASSERT_TRUE(o_txn_uid_add("pos-1", start));
        start->sm = Q_state_machine_create(0, 0, "Transaction", Q_SM_FLAG_FLOW);
        Q_state_machine_insert_state(start->sm, 17, 0, "Waiting...", parked, nullptr, nullptr);
        ASSERT_EQ(Q_state_machine_run(start->sm, start), Q_SM_WAIT);
        start->start_state = 3;
    }
    void TearDown() override {
        Q_state_machine_destroy(start->sm);
        start->sm = nullptr;
        o_txn_destroy(start);
        o_txn_deinit();
    }
    struct Answer {
        int status;
        int code;
        std::string verbiage, code_word;
    };
    Answer ask(int (*state)(void *, uint64_t *), uint64_t action,
               std::initializer_list<std::pair<const char *, const char *>> extra) {
        o_txn_t *t = make({{"o_id", "pos-1"}, {"username", "clerk"}, {"password", "pw"}}, action);
        for (const auto &kv : extra) {
            Q_hash_dict_insert(t->request, kv.first, kv.second);
        }
        uint64_t next = 0;
        Answer a{state(t, &next), t->result_code, txn_get(t, "verbiage"), txn_get(t, "code")};
        o_txn_destroy(t);
        // Every road lets the running transaction go.
        EXPECT_TRUE(start->runner_mutex.try_lock()) << a.verbiage;
        start->runner_mutex.unlock();
        return a;
    }
    o_txn_t *start = nullptr;
};

TEST_F(Updates, FinishRefusals) {
    struct Case {
        const char *what;
        uint64_t start_action;
        int start_state;
        uint32_t card_class;
        const char *action, *amount, *user;
        int code;
        const char *verbiage;
    };
    const Case cases[] = {
        {"not a start", O_ACTION_TXNREQUEST, 3, 0, "sale", "1.00", "clerk", O_ERR_INVALID_PARAM,
         "Transaction not eligible for finish"},
        {"not answered yet", O_ACTION_TXNSTART, 2, 0, "sale", "1.00", "clerk", O_ERR_INVALID_USE,
         "Start not complete"},
        {"other action", O_ACTION_TXNSTART, 3, 0, "return", "1.00", "clerk", O_ERR_INVALID_PARAM,
         "Start and Finish action cannot be different"},
        {"no amount", O_ACTION_TXNSTART, 3, 0, "sale", nullptr, "clerk", O_ERR_INVALID_PARAM,
         "Missing amount"},
        {"food card without food amount", O_ACTION_TXNSTART, 3, O_CLASS_EBT_FOOD, "sale", "1.00", "clerk",
         O_ERR_INVALID_PARAM,
         "EBT food cardtype selected and food qualified amount (o_foodamount) is missing"},
        {"another caller", O_ACTION_TXNSTART, 3, 0, "sale", "1.00", "other", O_ERR_INVALID_PARAM,
         "AUTHENTICATION MISMATCH"},
    };
    for (const Case &c : cases) {
        start->action = c.start_action;
        start->start_state = c.start_state;
        start->card_class = c.card_class;
        o_txn_t *t = make({{"o_id", "pos-1"}, {"username", c.user}, {"password", "pw"}, {"action", c.action}},
                          O_ACTION_TXNFINISH);
        if (c.amount != nullptr) {
            Q_hash_dict_insert(t->request, "amount", c.amount);
        }
        uint64_t next = 0;
        EXPECT_EQ(o_state_update_txn_transfer(t, &next), Q_SM_ERROR) << c.what;
        EXPECT_EQ(t->result_code, c.code) << c.what;
        EXPECT_EQ(txn_get(t, "verbiage"), c.verbiage) << c.what;
        o_txn_destroy(t);
        EXPECT_TRUE(start->runner_mutex.try_lock()) << c.what;
        start->runner_mutex.unlock();
        EXPECT_EQ(Q_hash_dict_get(start->request, "amount"), nullptr) << c.what;
    }
}

TEST_F(Updates, FinishTakesOverTheStart) {
    start->outcome = O_OUTCOME_APPROVED;
    start->result_code = O_ERR_SUCCESS;
    start->card_entry_running = true;
    Answer a = ask(o_state_update_txn_transfer, O_ACTION_TXNFINISH,
                   {{"action", "purchase"}, {"amount", "6.50"}, {"o_flags", "noconfirm"}});
    EXPECT_EQ(a.status, Q_SM_NEXT);
    EXPECT_EQ(start->action, O_ACTION_TXNFINISH);
    EXPECT_EQ(start->start_state, 4);
    EXPECT_EQ((start->outcome), O_OUTCOME_NONE);
    EXPECT_EQ(start->result_code, 0);
    EXPECT_FALSE(start->card_entry_running);
    EXPECT_EQ(start->flags, static_cast<uint32_t>(O_FLAG_NOCONFIRM));
    // The start's request overlaid by the finish; a "maybe" food amount is dropped.
    EXPECT_STREQ(Q_hash_dict_get(start->request, "amount"), "6.50");
    EXPECT_STREQ(Q_hash_dict_get(start->request, "action"), "purchase");
    EXPECT_STREQ(Q_hash_dict_get(start->request, "custref"), "r1");
    EXPECT_EQ(Q_hash_dict_get(start->request, "o_foodamount"), nullptr);
    // A second finish finds the start already finishing.
    a = ask(o_state_update_txn_transfer, O_ACTION_TXNFINISH, {{"amount", "1.00"}});
    EXPECT_EQ(a.verbiage, "Transaction not eligible for finish");
}

TEST_F(Updates, PoleAndSelectionRefusals) {
    struct Case {
        const char *what;
        int (*state)(void *, uint64_t *);
        int start_state;
        int cancel;
        std::initializer_list<std::pair<const char *, const char *>> extra;
        int code;
        const char *verbiage;
    };
    const Case cases[] = {
        {"pole outside a start",
         o_state_update_txn_pole,
         0,
         O_CANCEL_NONE,
         {{"o_message", "hi"}},
         O_ERR_INVALID_USE,
         "Pole display can only be used with quick chip"},
        {"pole while cancelling",
         o_state_update_txn_pole,
         3,
         O_CANCEL_REQUEST,
         {{"o_message", "hi"}},
         O_ERR_CANCELED,
         "Transaction is canceling"},
        {"pole without the capability",
         o_state_update_txn_pole,
         3,
         O_CANCEL_NONE,
         {{"o_message", "hi"}},
         O_ERR_ACTION_NOT_SUPPORTED,
         "Device does not support pole display"},
        {"selection missing",
         o_state_update_txn_extselect,
         3,
         O_CANCEL_NONE,
         {},
         O_ERR_MISSING_PARAM,
         "Missing 'o_selection'"},
        {"selection while cancelling",
         o_state_update_txn_extselect,
         3,
         O_CANCEL_REQUEST,
         {{"o_selection", "2"}},
         O_ERR_CANCELED,
         "Transaction is canceling"},
        {"selection without a terminal",
         o_state_update_txn_extselect,
         3,
         O_CANCEL_NONE,
         {{"o_selection", "2"}},
         O_ERR_DEVICE_ERROR,
         "Failed to set selection"},
    };
    for (const Case &c : cases) {
        start->start_state = c.start_state;
        start->cancel_mark = c.cancel;
        Answer a = ask(c.state, O_ACTION_DEVICEPOLEMSG, c.extra);
        EXPECT_EQ(a.status, Q_SM_ERROR) << c.what;
        EXPECT_EQ(a.code, c.code) << c.what;
        EXPECT_EQ(a.verbiage, c.verbiage) << c.what;
    }
    start->cancel_mark = O_CANCEL_NONE;
}

// A start nobody finishes is reaped 900 s after it parked, through the
// device registry's reap time: its cancel ends it and lets the terminal go.
TEST_F(Updates, StartNeverFinishedIsReapedAfter900s) {
    o_devices_init(nullptr);
    o_devices_connect_seam();
    Q_clock_set_manual(1700000000000);
    start->device_id = "HID:start";
    ASSERT_TRUE(o_devices_inuse_mark("HID:start", "pos-1", true));
    o_devices_update_reap_time("HID:start");
    Q_clock_advance_ms(899 * 1000);
    EXPECT_EQ(o_txn_reap(false), 0u);
    EXPECT_EQ(start->cancel_mark, O_CANCEL_NONE);
    Q_clock_advance_ms(1000);
    EXPECT_EQ(o_txn_reap(false), 1u);
    EXPECT_EQ(start->cancel_mark, O_CANCEL_REQUEST);
    EXPECT_EQ(o_devices_get_reap_time("HID:start"), 0);
    EXPECT_EQ(o_txn_reap(false), 0u) << "reaped once";
    Q_clock_set_real();
    o_devices_deinit();
    txn_seam_reset();
}

// The updates take the running-transaction table and then the start's
// runner lock, while the start's runner holds its lock and looks at the
// table: neither may wait for the other for good, and no field is read
// without the lock (ThreadSanitizer).
TEST_F(Updates, UpdatesRaceTheRunner) {
    std::atomic<bool> stop{false};
    std::thread runner([&] {
        while (!stop.load()) {
            std::lock_guard<std::mutex> lk(start->runner_mutex);
            start->card_entry_running = !start->card_entry_running;
            (void)o_txn_uid_registered("pos-1");
        }
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&, i] {
            for (int n = 0; n < 200; ++n) {
                o_txn_t *t = make({{"o_id", "pos-1"},
                                   {"username", "clerk"},
                                   {"password", "pw"},
                                   {"o_selection", "1"},
                                   {"o_message", "hi"},
                                   {"action", "return"}},
                                  O_ACTION_DEVICEPOLEMSG);
                uint64_t next = 0;
                if (i == 0) {
                    o_state_update_txn_pole(t, &next);
                } else if (i == 1) {
                    o_state_update_txn_extselect(t, &next);
                } else {
                    o_state_update_txn_transfer(t, &next);
                }
                o_state_update_txn_status(t, &next);
                o_txn_destroy(t);
            }
        });
    }
    for (std::thread &c : callers) {
        c.join();
    }
    stop = true;
    runner.join();
    EXPECT_EQ(start->action, O_ACTION_TXNSTART);
}

} // namespace
