// EMV completion, the reversal and the canceled-transaction flow, run
// in-process on the scripted fake terminal against the simulated payment
// server as a real process on a TLS port, with the service's SQLite file
// and its log file.  A sale is approved by the server first, so every
// reversal names a ttid the server really gave; what the server received
// is read from its request log, what the terminal was asked from its calls
// record.
#include "comm/comm_quorvan.h"
#include "core/db.h"
#include "core/keystore.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/startup.h"
#include "fake_terminal_fixture.h"
#include "flows/card/flow_card.h"
#include "flows/emv/flow_emv.h"
#include "flows/flows.h"
#include "flows/prompt/flow_prompt.h"
#include "sim_server_fixture.h"

#include <panvy/common.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using fixture::json;

// The simulated payment server as a child process (its own self-signed
// certificate; the service does not verify it here); requests() gives the
// whole log entries (action and request).
struct Sim : simserver::Sim {
    Sim(const std::string &dir, const std::string &scenario) : simserver::Sim(dir, "", scenario, false) {}
    std::vector<json> requests() const { return entries(); }
};

// A refused reversal, and a reversal and void that never reach an answer.
const char *const kRefuseReversal =
    R"({"rules": [{"action": "reversal", "replace": true,
                   "answer": {"code": "DENY", "msoft_code": "ACCT_TRANSNOTALLOWED", "verbiage": "No"}}]})";
// The void is dropped as well, although the test using this expects none: a void sent by mistake
// could then not settle the sale unnoticed.
const char *const kDropReversal =
    R"({"rules": [{"action": "reversal", "behaviour": "drop"}, {"action": "void", "behaviour": "drop"}]})";

// A test calls serve() once, then approved() for each sale it needs, and drives the flow under
// test with run_machine(). The checks compare three records: the transaction, the server's request
// log and the terminal's calls. sale_ttid and txn_issuer keep the sale's values apart from the
// transaction, because the flows may clear or replace those.
class EmvFlow : public fixture::FakeTerminalFlow {
  protected:
    void TearDown() override {
        // The transaction ends while the connection, the loop and the database it may use are
        // still there.
        end_txn();
        // serve() sets this last, after starting all that is undone here, so a test that never
        // served skips the block.
        if (started) {
            comm_quorvan_deinit();
            // The loop runs without a limit, so it has to be told to stop before the join, and it
            // may be destroyed only once its thread has left it.
            Q_event_done(o_el());
            service_loop.join();
            o_destroy_el();
            o_logging_deinit();
            db_deinit();
            ms_keystore_deinit();
            o_setting_source_set(nullptr, nullptr);
            o_settings_destroy();
            o_reset_conf_state();
        }
        // The server goes after the service's connection to it was closed.
        sim.reset();
        FakeTerminalFlow::TearDown();
    }

    // The server (with a scenario), the settings, the database, the log
    // file and the service loop the payment-server connection runs on.
    void serve(const std::string &scenario = "") {
        // Started first, because the port it listens on goes into the settings file below.
        sim = std::make_unique<Sim>(dir.path(), scenario);
        ASSERT_NE(sim->port, 0);
        std::string path = dir.path() + "/ordanel.ini";
        std::ofstream(path) << "[payment_server]\nhost = 127.0.0.1\nport = " << sim->port
                            << "\nssl_cert_validate = none\n[standin]\nenabled = no\n"
                               "[logging]\nsystem = file\nfile_directory = "
                            << dir.path() << "/logs\n[ordanel]\nport = 9\n";
        ASSERT_TRUE(o_read_conf(path.c_str(), "")) << o_ini_error();
        // Has to precede the database and the log: both are started without a path and depend on
        // the settings for it.
        o_setting_source_set(o_settings_source, nullptr);
        char err[256] = "";
        ASSERT_TRUE(db_init(err, sizeof err)) << err;
        ASSERT_TRUE(o_logging_init(nullptr, nullptr, err, sizeof err)) << err;
        ms_keystore_init();
        ASSERT_NE(nullptr, o_create_el("single"));
        // The loop gets a thread of its own, so that the test thread can block in wait_for while
        // the server's answer is handled.
        service_loop = std::thread([] { Q_event_loop(o_el(), Q_EVENT_NO_LIMIT); });
        ASSERT_TRUE(comm_quorvan_init(err, sizeof err)) << err;
        started = true;
    }

    // Something the parked machine waits for came in: the terminal's answer
    // or the server's.
    bool woken() {
        // Both locks are held for one consistent look, the runner's first and then the result's.
        // While an exchange is out, quorvan_trans is set; it has ended once the pointer is null
        // and a status other than NONE is there. A status left by an earlier exchange also counts,
        // which costs only another pass that answers Q_SM_WAIT.
        std::lock_guard<std::mutex> runner(txn->runner_mutex);
        std::lock_guard<std::mutex> lk(txn->result_mutex);
        return txn->device_result_code != 0 ||
               (txn->quorvan_trans == nullptr && txn->quorvan_status != O_QUORVAN_STATUS_NONE);
    }
    // Plays the runner's part: run until the machine parks, wait for an answer, run again. The
    // lock is held only for the pass itself, since woken() and the threads that bring the answers
    // need it in between.
    int run_machine(Q_state_machine_t *m) {
        for (;;) {
            int status;
            {
                std::lock_guard<std::mutex> lk(txn->runner_mutex);
                status = Q_state_machine_run(m, txn);
            }
            if (status != Q_SM_WAIT) {
                return status;
            }
            // Nothing came in within the bound: -1 makes the caller's status check fail instead of
            // leaving the test hanging.
            if (!wait_for([this] { return woken(); })) {
                return -1;
            }
        }
    }

    // A chip sale on the terminal script, approved by the server for real:
    // its ttid, issuer data and answer are the transaction's.
    void approved(const std::string &script, uint32_t card_type = QC_CARDTYPE_VISA,
                  uint32_t card_class = O_CLASS_CREDIT, bool open = true) {
        // No machine is handed to the fixture: the tests create their own, run them with
        // run_machine() and destroy them. With open set to false the terminal stays unopened and
        // refuses calls.
        begin(
            nullptr, script,
            [&](o_txn_t *t) {
                t->action = O_ACTION_TXNREQUEST;
                Q_hash_dict_insert(t->request, "action", "sale");
                Q_hash_dict_insert(t->request, "amount", "10.00");
                t->card_type = card_type;
                t->card_class = card_class;
                t->entry_flags = O_ENTRY_CHIP_READ;
            },
            open);
        set_card("icc", "9F2608A1B2C3D4E5F60718");
        // The request is filled by hand, because the card and prompt steps that would collect
        // these values are not run here.
        Q_hash_dict_insert(txn->quorvan_request, "icc", "9F2608A1B2C3D4E5F60718");
        Q_hash_dict_insert(txn->quorvan_request, "action", "sale");
        Q_hash_dict_insert(txn->quorvan_request, "amount", "10.00");
        Q_hash_dict_insert(txn->quorvan_request, "account", "4111111111111111");
        Q_hash_dict_insert(txn->quorvan_request, "expdate", "1227");
        // A real exchange, so the ttid exists on the server and a later reversal or void can name
        // it.
        Q_state_machine_t *send = o_create_state_machine_quorvan();
        ASSERT_EQ(run_machine(send), Q_SM_DONE);
        Q_state_machine_destroy(send);
        ASSERT_EQ(txn->outcome, O_OUTCOME_APPROVED) << "the server approves the sale";
        ASSERT_FALSE(txn->ttid.empty());
        const char *issuer = Q_hash_dict_get(txn->quorvan_response, "icc");
        txn->issuer_icc = issuer != nullptr ? issuer : "";
        o_txn_set_result(txn, O_ERR_SUCCESS, "APPROVED");
        // The sale's approval as the record wrote it into the answer.
        Q_hash_dict_t *approved = Q_hash_dict_duplicate(txn->result);
        Q_hash_dict_insert(approved, "code", "AUTH");
        Q_hash_dict_insert(approved, "auth", "T00001");
        Q_hash_dict_insert(approved, "authamount", "10.00");
        o_money_put_result(txn, approved);
        // Tests that need the flow to take another course overwrite this after approved() returns.
        txn->emv_flags = 0x40;
        sale_ttid = txn->ttid;
        txn_issuer = txn->issuer_icc;
        // Makes sure that the server returned issuer data. With an empty value the later
        // comparison with what the chip was given would prove nothing.
        ASSERT_EQ(txn_issuer.rfind("8A023030", 0), 0u) << txn_issuer;
    }

    // What the server got after the sale, as action and the keys asked.
    std::vector<json> after_sale() {
        // Drops exactly one entry, the sale, so it fits only tests that call approved() once.
        // Tests that loop over several sales count from a size taken after each approval instead.
        std::vector<json> all = sim->requests();
        if (!all.empty()) {
            all.erase(all.begin());
        }
        return all;
    }
    std::vector<std::string> actions_after_sale() {
        std::vector<std::string> out;
        for (json &r : after_sale()) {
            out.push_back(r["action"].get<std::string>());
        }
        return out;
    }
    std::string log_text() {
        // Without the flush, lines still on their way to the file could be missing from what is
        // read.
        o_logging_flush(5000);
        return fixture::read_file(dir.path() + "/logs/ordanel.log");
    }
    // Builds a script with one answer to the completion call: step("TIMEOUT") gives
    // {"QD_dev_payment_complete": [{"result": "TIMEOUT", "data": {}}]}. The data is pasted in as
    // JSON text, so it has to be a valid object.
    static std::string step(const char *result, const std::string &data = "{}") {
        return std::string(R"({"QD_dev_payment_complete": [{"result": ")") + result + R"(", "data": )" +
               data + "}]}";
    }

    std::unique_ptr<Sim> sim;
    std::thread service_loop;
    bool started = false;
    std::string sale_ttid;
    std::string txn_issuer;
};

TEST_F(EmvFlow, CompletionOutcomesOfAnApprovedChipSale) {
    // The refused reversal is what drives the credit row on to a void. The debit rows that are
    // undone go to the void directly and never meet this rule.
    serve(kRefuseReversal);
    struct Case {
        const char *what;
        std::string script;
        uint32_t type, cls;
        std::vector<std::string> sent;
        const char *reason;    // of the first reversal or void, "" for none
        bool reversed;         // answered as declined
        int code;              // result code after the flow
        bool chip_malfunction; // o_emv_chip_malfunction in the result
    };
    // The two chip failure rows differ only in the card type: the same terminal result lets the
    // MasterCard approval stand with final data sent, and voids the Visa one. The malfunction is
    // reported in both.
    const Case cases[] = {
        {"completed",
         step("SUCCESS", R"({"icc": "9F2701409F3602002A"})"),
         QC_CARDTYPE_VISA,
         O_CLASS_CREDIT,
         {"emvcomplete"},
         "",
         false,
         O_ERR_SUCCESS,
         false},
        {"card declined, the reversal refused, a void",
         step("CARDDECLINE", R"({"icc": "9F270100"})"),
         QC_CARDTYPE_VISA,
         O_CLASS_CREDIT,
         {"reversal", "void"},
         "CARDDECLINE",
         true,
         O_ERR_EMV_CARD_DENY,
         false},
        {"debit card removed: voided directly",
         step("CARDREMOVED"),
         QC_CARDTYPE_VISA,
         O_CLASS_DEBIT,
         {"void"},
         "CARDREMOVED",
         true,
         O_ERR_EMV_CARD_REMOVED,
         false},
        {"chip failure on MasterCard stands",
         step("FAILURE_ICC"),
         QC_CARDTYPE_MC,
         O_CLASS_DEBIT,
         {"emvcomplete"},
         "",
         false,
         O_ERR_SUCCESS,
         true},
        {"chip failure on Visa is reversed",
         step("FAILURE_ICC"),
         QC_CARDTYPE_VISA,
         O_CLASS_DEBIT,
         {"void"},
         "DEVICEFAILURE",
         true,
         O_ERR_DEVICE_ERROR,
         true},
        {"time-out on an approved sale",
         step("TIMEOUT"),
         QC_CARDTYPE_VISA,
         O_CLASS_DEBIT,
         {"void"},
         "DEVICEFAILURE",
         true,
         O_ERR_TIMEOUT,
         false},
        {"any other failure",
         step("DEVICE_ERROR"),
         QC_CARDTYPE_VISA,
         O_CLASS_DEBIT,
         {"void"},
         "DEVICEFAILURE",
         true,
         O_ERR_DEVICE_ERROR,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        approved(c.script, c.type, c.cls);
        // Taken after the approval, so the sale itself is not counted; the entries from this index
        // on are what the completion sent.
        size_t before = sim->requests().size();
        Q_state_machine_t *m = o_create_state_machine_emvcomplete();
        EXPECT_EQ(run_machine(m), Q_SM_DONE) << verbiage();
        Q_state_machine_destroy(m);

        // The chip got the issuer's answer.
        auto completes = calls_of("QD_dev_payment_complete");
        ASSERT_EQ(completes.size(), 1u);
        EXPECT_EQ(completes[0]["args"]["icc"], txn_issuer);

        std::vector<json> all = sim->requests();
        std::vector<std::string> sent;
        for (size_t i = before; i < all.size(); i++) {
            sent.push_back(all[i]["action"].get<std::string>());
        }
        EXPECT_EQ(sent, c.sent);
        // Fatal on a mismatch, because all[before] is read next and would lie past the end if
        // nothing had been sent.
        ASSERT_EQ(all.size(), before + c.sent.size());
        if (!c.sent.empty()) {
            json first = all[before]["request"];
            EXPECT_EQ(first["ttid"], sale_ttid);
            // Final data and a reversal are told apart by their content too: the first carries
            // chip data and no reason, the second always a reason.
            if (c.sent[0] == "emvcomplete") {
                EXPECT_FALSE(first["icc"].get<std::string>().empty()) << first.dump();
                EXPECT_FALSE(first.contains("reversal_reason"));
            } else {
                EXPECT_EQ(first["reversal_reason"], c.reason);
                // Only the CARDDECLINE row has the terminal return chip data with a refusal. On
                // the other rows that undo the sale the icc of the original request must not slip
                // into the void.
                EXPECT_EQ(first.contains("icc"), std::string(c.reason) == "CARDDECLINE") << first.dump();
            }
        }
        EXPECT_EQ(txn->result_code, c.code) << verbiage();
        EXPECT_EQ(result("o_emv_chip_malfunction") == "yes", c.chip_malfunction);
        if (c.reversed) {
            EXPECT_EQ(result("code"), "DENY");
            EXPECT_EQ(verbiage(), "DECLINE");
            // A declined answer must not keep the approved amount or authorization, which the
            // point of sale could take for a charge.
            EXPECT_EQ(result("authamount"), "<none>");
            EXPECT_EQ(result("auth"), "<none>");
            EXPECT_TRUE(txn->ttid.empty());
            EXPECT_EQ(txn->outcome, O_OUTCOME_DECLINED);
            EXPECT_TRUE(o_money_undo_done(txn));
        } else {
            // The final data's answer does not replace the sale's.
            EXPECT_EQ(txn->ttid, sale_ttid);
            EXPECT_EQ(txn->outcome, O_OUTCOME_APPROVED);
            EXPECT_EQ(txn->quorvan_status, O_QUORVAN_STATUS_SUCCESS);
            EXPECT_EQ(result("code"), "AUTH");
            EXPECT_FALSE(o_money_undo_done(txn));
        }
    }
}

TEST_F(EmvFlow, CardDeclineReversalCarriesTheCardsChipData) {
    // The server's log hides chip data: a rule that matches it tells.
    serve(R"({"rules": [{"name": "card icc", "action": "reversal",
                         "match": {"icc": "9F270100", "reversal_reason": "CARDDECLINE"}}]})");
    approved(step("CARDDECLINE", R"({"icc": "9F270100"})"));
    Q_state_machine_t *m = o_create_state_machine_emvcomplete();
    EXPECT_EQ(run_machine(m), Q_SM_DONE);
    Q_state_machine_destroy(m);
    std::vector<json> sent = after_sale();
    // One request only: the server accepts this reversal, so unlike the refused one it is followed
    // by no void.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["action"], "reversal");
    EXPECT_EQ(sent[0]["request"]["reversal_reason"], "CARDDECLINE");
    // The rule matches only if both the icc and the reason agree, so its name in the log proves
    // that the card's data arrived.
    EXPECT_EQ(sent[0]["rule"], "card icc");
    EXPECT_EQ(sent[0]["code"], "AUTH") << "the server took the reversal";
    EXPECT_EQ(result("code"), "DENY");
    EXPECT_EQ(verbiage(), "DECLINE");
}

TEST_F(EmvFlow, ReversalThatCannotBeSentIsLoggedWithItsTtid) {
    serve(kDropReversal);
    approved(step("CARDDECLINE"));
    Q_state_machine_t *m = o_create_state_machine_emvcomplete();
    // The status is left unchecked: what counts here is what the transaction, the answer and the
    // log say about the money.
    run_machine(m);
    Q_state_machine_destroy(m);
    EXPECT_FALSE(o_money_undo_done(txn));
    EXPECT_EQ(txn->ttid, sale_ttid) << "nothing was reversed";
    // The reversal went out and its link dropped: whether the server took
    // it is unknown, and no void follows it.
    EXPECT_EQ(actions_after_sale(), (std::vector<std::string>{"reversal"}));
    // Neither undone nor standing. A void on top of a reversal that may have been taken would act
    // on an unknown state.
    EXPECT_EQ(txn->money.fact, O_MONEY_UNDO_UNKNOWN);
    // The answer keeps the approval's auth and ttid to settle it by.
    o_money_answer(txn);
    EXPECT_EQ(result("auth"), "T00001") << verbiage();
    // The text has to name the doubt; the next check makes sure that it does not claim the
    // approval stands.
    EXPECT_NE(verbiage().find("whether the approval stands is unknown"), std::string::npos) << verbiage();
    EXPECT_EQ(verbiage().find("it stands"), std::string::npos) << verbiage();
    std::string text = log_text();
    // The request did go out, so the log must not say that the server was never reached.
    EXPECT_EQ(text.find("Payment Server not reached"), std::string::npos) << text;
    size_t at = text.find("Reversal of ttid " + sale_ttid + " went unanswered");
    ASSERT_NE(at, std::string::npos) << text;
    // Steps back to the start of the log line, to look for the level before the message. If the
    // match is in the first line, rfind gives npos; the text is then taken from 0, and at - npos
    // wraps to at + 1, which still covers the whole prefix.
    size_t line = text.rfind('\n', at);
    EXPECT_NE(text.substr(line == std::string::npos ? 0 : line, at - line).find("ERROR"), std::string::npos);
}

TEST_F(EmvFlow, RefusalThatNamesItsOwnTtidStillVoidsTheSale) {
    // The server numbers the refused reversal itself: the void that follows
    // (and the line for the merchant when it fails too) names the sale.
    serve(R"({"rules": [{"action": "reversal", "replace": true,
                         "answer": {"code": "DENY", "msoft_code": "ACCT_TRANSNOTALLOWED",
                                    "verbiage": "No", "ttid": "424242"}},
                        {"action": "void", "times": 1, "replace": true,
                         "answer": {"code": "DENY", "msoft_code": "ACCT_TRANSNOTALLOWED",
                                    "verbiage": "No", "ttid": "424243"}}]})");
    // The order matters: the rule for the void applies once, so the first round has its void
    // refused and the second has it taken by the server.
    for (bool void_refused : {true, false}) {
        SCOPED_TRACE(void_refused ? "void refused" : "void taken");
        approved(step("CARDDECLINE", R"({"icc": "9F270100"})"));
        size_t before = sim->requests().size();
        Q_state_machine_t *m = o_create_state_machine_emvcomplete();
        EXPECT_EQ(run_machine(m), Q_SM_DONE) << verbiage();
        Q_state_machine_destroy(m);
        std::vector<json> all = sim->requests();
        ASSERT_EQ(all.size(), before + 2);
        EXPECT_EQ(all[before]["action"], "reversal");
        EXPECT_EQ(all[before + 1]["action"], "void");
        // The refusal put 424242 into its answer. A flow that took over that ttid would void
        // something other than the sale.
        EXPECT_EQ(all[before + 1]["request"]["ttid"], sale_ttid);
        if (void_refused) {
            EXPECT_FALSE(o_money_undo_done(txn));
            // With both attempts refused the approval still stands, so its ttid stays on the
            // transaction and goes into the log for settling it by hand.
            EXPECT_EQ(txn->ttid, sale_ttid);
            EXPECT_NE(log_text().find("Approval of ttid " + sale_ttid + " NOT reversed"), std::string::npos);
        } else {
            EXPECT_TRUE(o_money_undo_done(txn));
            EXPECT_EQ(result("code"), "DENY");
        }
    }
}

TEST_F(EmvFlow, RefusedCompletionCall) {
    serve();
    // A terminal that was never opened refuses the call.
    struct Case {
        uint64_t action;
        std::vector<std::string> sent;
        int code;
    };
    const Case cases[] = {
        // Completed before the data are sent: nothing to wait for, nothing undone.
        {O_ACTION_TXNQUICK, {"emvcomplete"}, O_ERR_SUCCESS},
        {O_ACTION_TXNREQUEST, {"reversal"}, O_ERR_DEVICE_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(o_action_to_str(c.action));
        // The last argument leaves the terminal unopened, so the completion call fails at once and
        // no answer will ever wake the machine.
        approved("{}", QC_CARDTYPE_VISA, O_CLASS_CREDIT, false);
        size_t before = sim->requests().size();
        // Set only now, because approved() itself makes the sale a TXNREQUEST.
        txn->action = c.action;
        Q_state_machine_t *m = o_create_state_machine_emvcomplete();
        EXPECT_EQ(run_machine(m), Q_SM_DONE) << "the flow ends instead of waiting";
        Q_state_machine_destroy(m);
        std::vector<json> all = sim->requests();
        std::vector<std::string> sent;
        for (size_t i = before; i < all.size(); i++) {
            sent.push_back(all[i]["action"].get<std::string>());
        }
        // The same refused call gives two courses: the quick sale sends its final data and stays
        // approved, while the ordinary one is reversed as a device failure.
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(txn->result_code, c.code) << verbiage();
        if (c.code == O_ERR_DEVICE_ERROR) {
            EXPECT_EQ(all.back()["request"]["reversal_reason"], "DEVICEFAILURE");
        }
    }
}

TEST_F(EmvFlow, FinalDataLostWithTheConnectionLeavesTheApprovalAsAnswered) {
    // The sale is charged and the chip took it: the link dropping under the
    // final data must not answer the point of sale with a failure.
    serve(R"({"rules": [{"action": "emvcomplete", "behaviour": "drop"}]})");
    approved(step("SUCCESS", R"({"icc": "9F2701409F3602002A"})"));
    Q_state_machine_t *m = o_create_state_machine_emvcomplete();
    EXPECT_EQ(run_machine(m), Q_SM_DONE) << verbiage();
    Q_state_machine_destroy(m);
    // Sent once: the lost final data is neither repeated nor turned into a reversal.
    EXPECT_EQ(actions_after_sale(), (std::vector<std::string>{"emvcomplete"}));
    // The result is still the sale's in code, amount and text, so nothing of the failed exchange
    // has leaked into the answer.
    EXPECT_EQ(txn->result_code, O_ERR_SUCCESS) << verbiage();
    EXPECT_EQ(result("code"), "AUTH");
    EXPECT_EQ(result("o_errorcode"), "SUCCESS");
    EXPECT_EQ(result("authamount"), "10.00");
    EXPECT_EQ(verbiage(), "APPROVED");
    EXPECT_EQ(txn->outcome, O_OUTCOME_APPROVED);
    EXPECT_EQ(txn->ttid, sale_ttid);
    EXPECT_FALSE(o_money_undo_done(txn));
}

TEST_F(EmvFlow, StandinApprovalCompletesWithForcedDataAndSendsNothing) {
    serve();
    approved(step("SUCCESS"));
    size_t before = sim->requests().size();
    // Turns the sale into a stored one after the fact; only the completion sees the flag.
    txn->stored_flag = true;
    Q_state_machine_t *m = o_create_state_machine_emvcomplete();
    EXPECT_EQ(run_machine(m), Q_SM_DONE);
    Q_state_machine_destroy(m);
    auto completes = calls_of("QD_dev_payment_complete");
    ASSERT_EQ(completes.size(), 1u);
    // The chip gets the fixed issuer data although the transaction still holds the server's, so
    // the stored flag takes precedence over issuer_icc.
    EXPECT_EQ(completes[0]["args"]["icc"], O_EMV_FORCED_ISSUER_DATA);
    EXPECT_EQ(sim->requests().size(), before);
}

TEST_F(EmvFlow, OfflineDeclineSendsTheWholeRequestAsFinalData) {
    serve();
    approved("{}");
    size_t before = sim->requests().size();
    // Stands for a card that declined by itself, which makes the flow skip the terminal and go
    // straight to the server.
    txn->emv_flags = 0x2;
    Q_state_machine_t *m = o_create_state_machine_emvcomplete();
    EXPECT_EQ(run_machine(m), Q_SM_DONE);
    Q_state_machine_destroy(m);
    EXPECT_TRUE(calls_of("QD_dev_payment_complete").empty()) << "the card already declined";
    std::vector<json> all = sim->requests();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all[before]["action"], "emvcomplete");
    EXPECT_TRUE(all[before]["request"].contains("icc"));
    // The amount shows that the whole sale request went along, not just the ttid and the chip
    // data.
    EXPECT_EQ(all[before]["request"]["amount"], "10.00");
}

/* ---- reversal ---- */

TEST_F(EmvFlow, ReversalWithoutApprovalOnlyDeclines) {
    serve();
    approved("{}");
    size_t before = sim->requests().size();
    // The sale was really approved, so the outcome and the money record both have to be turned
    // into a decline; one alone would leave them contradicting each other.
    txn->outcome = O_OUTCOME_DECLINED;
    // The server declined it, as the exchange reports.
    o_money_reset(txn);
    // Noted in the order of a real exchange: first sent, then declined.
    o_money_note(txn, O_MONEY_EV_SENT);
    o_money_note(txn, O_MONEY_EV_DECLINED);
    txn->reversal_reason = "DEVICEFAILURE";
    Q_state_machine_t *m = o_create_state_machine_reversal();
    EXPECT_EQ(run_machine(m), Q_SM_DONE);
    Q_state_machine_destroy(m);
    EXPECT_EQ(sim->requests().size(), before);
    EXPECT_EQ(result("code"), "DENY");
    // The reason is used up even though nothing was sent, so a later flow on this transaction
    // cannot pick it up.
    EXPECT_TRUE(txn->reversal_reason.empty());
    // False although the flow ended well: with no approval there was nothing to undo.
    EXPECT_FALSE(o_money_undo_done(txn));
}

TEST_F(EmvFlow, MacFailureTakesThePreviousKeysBack) {
    serve();
    approved("{}");
    txn->device_sid = "SN1:1";
    // Two sets in this order make the old pair the previous one and the new pair the current one.
    // The transaction holds the new pair, as after a key change.
    ms_keystore_set("SN1:1", "old-tpk", "old-tak");
    ms_keystore_set("SN1:1", "new-tpk", "new-tak");
    txn->tpk.set("new-tpk");
    txn->tak.set("new-tak");
    txn->mac_keys_loaded = true;
    txn->reversal_reason = "macfailure";
    Q_state_machine_t *m = o_create_state_machine_reversal();
    EXPECT_EQ(run_machine(m), Q_SM_DONE);
    Q_state_machine_destroy(m);
    // The comparison is with the old pair: the flow has replaced the keys in the transaction, not
    // merely cleared them.
    EXPECT_EQ(txn->tpk.value, "old-tpk");
    EXPECT_EQ(txn->tak.value, "old-tak");
    std::vector<json> sent = after_sale();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["action"], "reversal");
    // The reason goes out in the spelling in which it was recorded.
    EXPECT_EQ(sent[0]["request"]["reversal_reason"], "macfailure");
}

TEST_F(EmvFlow, CanceledSaleIsReversedOnceWithClerkCancel) {
    serve();
    // The sale's clean-up runs first, before the canceled-transaction flow
    // records a reason: it must not reverse without one.
    approved("{}");
    txn->emv_flags = 0;
    // Has to be set before the reset: the clean-up acts on the mark, and a sale that ends without
    // one is not reversed.
    txn->cancel_mark = O_CANCEL_REQUEST;
    Q_state_machine_t *cm = o_create_state_machine_cleanup_reversal();
    // A small substitute for the sale flow: one state that parks for good, with the reversal
    // attached as its clean-up.
    Q_state_machine_t *sale = Q_state_machine_create(0, 0, "sale", Q_SM_FLAG_FLOW);
    Q_state_machine_insert_state(
        sale, 1, 0, "Starting", [](void *, uint64_t *) { return static_cast<int>(Q_SM_WAIT); }, cm, nullptr);
    Q_state_machine_destroy(cm);
    {
        // The pass and the reset share one lock, so the machine is canceled exactly in the parked
        // state.
        std::lock_guard<std::mutex> lk(txn->runner_mutex);
        ASSERT_EQ(Q_state_machine_run(sale, txn), Q_SM_WAIT);
        Q_state_machine_reset(sale, Q_SM_REASON_CANCEL);
    }
    // The passes after the reset run the clean-up, including its exchange with the server; the
    // machine then ends in Q_SM_ERROR because it was canceled.
    EXPECT_EQ(run_machine(sale), Q_SM_ERROR);
    Q_state_machine_destroy(sale);

    // The canceled-transaction flow afterwards finds nothing left to undo.
    Q_state_machine_t *canceled = o_create_state_machine_canceled();
    // Runs on the same transaction, now without an approval. It ends in Q_SM_DONE, and the single
    // request counted below shows that it sent nothing.
    EXPECT_EQ(run_machine(canceled), Q_SM_DONE);
    Q_state_machine_destroy(canceled);

    std::vector<json> sent = after_sale();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["action"], "reversal");
    EXPECT_EQ(sent[0]["request"]["ttid"], sale_ttid);
    EXPECT_EQ(sent[0]["request"]["reversal_reason"], "CLERKCANCEL");
    EXPECT_EQ(result("code"), "DENY");
}

TEST_F(EmvFlow, CleanupReversesOnlyAfterACancel) {
    serve();
    approved("{}");
    txn->emv_flags = 0;
    Q_state_machine_t *cm = o_create_state_machine_cleanup_reversal();
    Q_state_machine_t *sale = Q_state_machine_create(0, 0, "sale", Q_SM_FLAG_FLOW);
    // The state fails by itself, with no cancel mark and no reset. The clean-up still belongs to
    // it, so what is tested is its own decision to do nothing.
    Q_state_machine_insert_state(
        sale, 1, 0, "Starting", [](void *, uint64_t *) { return static_cast<int>(Q_SM_ERROR); }, cm, nullptr);
    Q_state_machine_destroy(cm);
    EXPECT_EQ(run_machine(sale), Q_SM_ERROR);
    Q_state_machine_destroy(sale);
    EXPECT_TRUE(after_sale().empty()) << "a sale that merely failed is not reversed here";
    // The approval stays on record, so whoever handles the failed sale can still find and undo it.
    EXPECT_EQ(txn->ttid, sale_ttid);
}

TEST_F(EmvFlow, CancelWhileTheFinalDataIsOutReversesTheApproval) {
    // The final data's answer ("SUCCESS", not "AUTH") comes in after the
    // clerk's cancel: the sale it follows was approved all the same.
    serve(R"({"rules": [{"action": "emvcomplete", "delay_ms": 300}]})");
    approved(step("SUCCESS", R"({"icc": "9F2701409F3602002A"})"));
    Q_state_machine_t *cm = o_create_state_machine_cleanup_reversal();
    Q_state_machine_t *sale = Q_state_machine_create(0, 0, "sale", Q_SM_FLAG_FLOW);
    // The state passes on at once. It is there to carry the clean-up, which then covers the
    // completion that runs as the second state.
    Q_state_machine_insert_state(
        sale, 1, 0, "Starting", [](void *, uint64_t *) { return static_cast<int>(Q_SM_NEXT); }, cm, nullptr);
    Q_state_machine_destroy(cm);
    Q_state_machine_t *emv = o_create_state_machine_emvcomplete();
    Q_state_machine_insert_sub_state_machine(sale, 2, 0, "EMV", emv, nullptr, nullptr, nullptr, nullptr);
    Q_state_machine_destroy(emv);
    // run_machine() cannot be used here, since the cancel has to fall between two passes. The
    // first wait is for the terminal, with quorvan_trans still null; once the terminal has
    // answered, a later pass sends the final data and the pointer is set. The rule's delay of 300
    // ms keeps the answer out at that moment.
    for (;;) {
        int status;
        {
            std::lock_guard<std::mutex> lk(txn->runner_mutex);
            status = Q_state_machine_run(sale, txn);
            if (status == Q_SM_WAIT && txn->quorvan_trans != nullptr) {
                // The final data is out: the clerk cancels.
                txn->cancel_mark = O_CANCEL_REQUEST;
                // Mark and reset are set under the same lock as the pass, so the server's answer
                // cannot be worked in between them.
                Q_state_machine_reset(sale, Q_SM_REASON_CANCEL);
                break;
            }
        }
        // A machine that ends before its final data is out has missed the case under test.
        ASSERT_EQ(status, Q_SM_WAIT) << verbiage();
        ASSERT_TRUE(wait_for([this] { return woken(); }));
    }
    // The clean-up has to sit out the pending exchange first and then send the reversal, which
    // gives the order of the two requests checked below.
    EXPECT_EQ(run_machine(sale), Q_SM_ERROR);
    Q_state_machine_destroy(sale);
    std::vector<json> sent = after_sale();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["action"], "emvcomplete");
    EXPECT_EQ(sent[1]["action"], "reversal");
    EXPECT_EQ(sent[1]["request"]["ttid"], sale_ttid);
    EXPECT_EQ(sent[1]["request"]["reversal_reason"], "CLERKCANCEL");
    EXPECT_TRUE(o_money_undo_done(txn));
    EXPECT_EQ(result("code"), "DENY");
}

TEST_F(EmvFlow, CanceledFlowUsesTheReasonAlreadyRecorded) {
    serve();
    approved("{}");
    txn->emv_flags = 0;
    // Recorded before the flow starts, so the flow must not put its own CLERKCANCEL in its place.
    txn->reversal_reason = "MACFAILURE";
    Q_state_machine_t *canceled = o_create_state_machine_canceled();
    EXPECT_EQ(run_machine(canceled), Q_SM_DONE);
    Q_state_machine_destroy(canceled);
    std::vector<json> sent = after_sale();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["request"]["reversal_reason"], "MACFAILURE");
}

} // namespace

namespace {

// A cancel reaches the terminal through the service's device seam.
class CancelOnTerminal : public fixture::FakeTerminalFlow {
  protected:
    void SetUp() override {
        FakeTerminalFlow::SetUp();
        o_devices_connect_seam();
    }
    void TearDown() override {
        // The test lent the machine to the transaction. The link is cut before the fixture frees
        // both, so neither is reached through the other during the clean-up.
        if (txn != nullptr) {
            txn->sm = nullptr;
        }
        FakeTerminalFlow::TearDown();
        txn_seam_reset();
    }
};

TEST_F(CancelOnTerminal, CancelWhileTheTerminalWaitsEndsTheRead) {
    // The scripted read would last 600000 ms, ten minutes, so a read that ends within the wait
    // below was ended by the cancel and not by its own delay.
    begin(o_create_state_machine_swipe_device(),
          R"({"QD_dev_nonfinancial_swipe": [{"data": {"card": "swipe"}, "delay_ms": 600000}]})");
    // The cancel is handed only the transaction, so the machine has to be reachable from it.
    txn->sm = sm;
    ASSERT_EQ(step(), Q_SM_WAIT);
    o_txn_set_txn_canceled(txn, O_CANCEL_REQUEST, false);
    ASSERT_TRUE(wait_for([this] { return arrived(); })) << "the terminal's read ended at the cancel";
    EXPECT_EQ(run(), Q_SM_ERROR);
    EXPECT_EQ(txn->cancel_mark, O_CANCEL_REQUEST);
    // A read the terminal had not taken yet ends without reaching it.
    auto reads = calls_of("QD_dev_nonfinancial_swipe");
    // Zero or one, depending on whether the terminal had taken the read before the cancel; with
    // zero the loop below checks nothing.
    EXPECT_LE(reads.size(), 1u);
    for (const json &r : reads) {
        EXPECT_EQ(r["result"], "CANCEL");
    }
}

TEST_F(CancelOnTerminal, CancelWithNothingRunningResetsTheFlowAtOnce) {
    begin(o_create_state_machine_swipe_device(), "{}");
    // This machine never calls the terminal, so the cancel finds no running call whose end could
    // wake the flow.
    Q_state_machine_t *idle = Q_state_machine_create(0, 0, "idle", Q_SM_FLAG_FLOW);
    Q_state_machine_insert_state(
        idle, 1, 0, "parked", [](void *, uint64_t *) { return static_cast<int>(Q_SM_WAIT); }, nullptr,
        nullptr);
    txn->sm = idle;
    ASSERT_EQ(Q_state_machine_run(idle, txn), Q_SM_WAIT);
    o_txn_set_txn_canceled(txn, O_CANCEL_REQUEST, false);
    // The terminal answers that nothing runs; the flow is reset then.
    EXPECT_TRUE(wait_for([this] {
        std::lock_guard<std::mutex> lk(txn->runner_mutex);
        return Q_state_machine_run(txn->sm, txn) == Q_SM_ERROR;
    }));
    // Cut before the machine is destroyed, so the transaction is not left pointing at freed
    // memory.
    txn->sm = nullptr;
    Q_state_machine_destroy(idle);
}

} // namespace
