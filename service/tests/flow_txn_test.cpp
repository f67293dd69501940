// The card sale in-process.  The sale's road is checked with its sub-flows
// scripted (each records that it ran and does what the case says: set card
// data, answer a correction, fail); card send is checked on its request and
// answer; "Transaction done" on the scripted fake terminal.
#include "comm/comm_quorvan.h"
#include "fake_terminal_fixture.h"
#include "flow_fixture.h"
#include "flows/card/flow_card.h"
#include "flows/flows.h"
#include "flows/txn/flow_txn.h"
#include "flows/txn/flow_txn_states.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace Txn = ordanel::flow::Txn;
namespace TxnGui = ordanel::flow::TxnGui;

using Step = std::function<int(o_txn_t *)>;

// The scripted sub-flows: what ran, in order, and what each does next.
std::vector<uint64_t> road;
// Each state id holds a queue of steps, and every run of that sub-flow takes the next one from the
// front. A test that expects a state to run twice queues two steps. The map is global, so the
// fixtures clear it before and after each test.
std::map<uint64_t, std::deque<Step>> script;

// The common body of every scripted sub-flow. The id is recorded before the step runs, so a
// sub-flow that fails or asks for a correction still shows up on the road.
int scripted(uint64_t id, o_txn_t *txn) {
    road.push_back(id);
    auto it = script.find(id);
    // With no script, or with its queue used up, a state just succeeds and changes nothing. That
    // is why the tests script only the states whose effect matters to them.
    if (it == script.end() || it->second.empty()) {
        return Q_SM_DONE;
    }
    // The step is moved out before the pop, which destroys the queue's element. It then runs from
    // the local copy, whatever happens to the queue meanwhile.
    Step s = std::move(it->second.front());
    it->second.pop_front();
    return s(txn);
}

// A state machine callback is a plain function pointer and cannot capture which sub-flow it stands
// for. The id is therefore a template argument, giving one function per id.
template <size_t ID> int scripted_state(void *data, uint64_t *) {
    return scripted(ID, static_cast<o_txn_t *>(data));
}

// Expands to an array whose element i is scripted_state<i>, so indexing it by a state id gives the
// callback that records that same id.
template <size_t... I>
constexpr std::array<Q_state_machine_cb, sizeof...(I)> states(std::index_sequence<I...>) {
    return {scripted_state<I>...};
}
// Covers the ids 0 to Txn::Finish. The GUI sale's ids index the same table, so they have to stay
// within that range too; at() throws on an id beyond it.
constexpr auto kStates = states(std::make_index_sequence<Txn::Finish + 1>());

// Installed as o_txn_subflow_override, this is asked for a sub-flow by state id and answers with a
// new one-state machine. It keeps no pointer to the machine, which belongs to the caller from then
// on.
Q_state_machine_t *scripted_flow(uint64_t id) {
    Q_state_machine_t *sm = Q_state_machine_create(0, 0, "scripted", Q_SM_FLAG_FLOW);
    Q_state_machine_insert_state(sm, 1, 0, "scripted", kStates.at(id), nullptr, nullptr);
    return sm;
}

// Steps.
Step card(const char *key, const char *value) {
    // The capture copies the two pointers, not the text, and the step runs long after this
    // returns. Pass string literals or something else that outlives the run.
    return [=](o_txn_t *t) {
        o_enc_dict_insert(t->card_data, key, value);
        return static_cast<int>(Q_SM_DONE);
    };
}
// Gives the sale track data only. The card class is a separate matter, set by credit() or a
// similar step at AskCardClass.
Step swiped_credit() {
    return card("trackdata", "%B4111111111111111^TEST/CARD^2712101000000000000?");
}
// A correction is not a failure: the sub-flow ends as done, and only the mark on the transaction
// tells the sale to turn back.
Step correction() {
    return [](o_txn_t *t) {
        t->correction = true;
        return static_cast<int>(Q_SM_DONE);
    };
}
// Fails without setting a result, so any answer already on the transaction stays visible to the
// test.
Step fails() {
    return [](o_txn_t *) { return static_cast<int>(Q_SM_ERROR); };
}
// Wraps a plain change to the transaction as a step that always succeeds, which spares the tests
// the status cast.
Step with(std::function<void(o_txn_t *)> f) {
    return [f](o_txn_t *t) {
        f(t);
        return static_cast<int>(Q_SM_DONE);
    };
}
Step credit() {
    return with([](o_txn_t *t) { t->card_class = O_CLASS_CREDIT; });
}
// Plays the server's answer as the sale sees it after SendTxnData: the outcome, and in send_state
// the retry choice that decides the road. It sets no result code or text; a test that checks those
// adds its own step.
Step answered(int outcome, int retry) {
    return with([=](o_txn_t *t) {
        t->outcome = outcome;
        t->send_state = retry;
    });
}

// Runs the real sale machine while each sub-flow it asks for is replaced by a scripted one. A test
// fills the script, runs the sale and compares the road with the expected order of ids.
class SaleRoad : public ::testing::Test, protected fixture::FlowTxn {
  protected:
    void SetUp() override {
        road.clear();
        script.clear();
        o_txn_subflow_override = scripted_flow;
    }
    // The override is global and has to go, or later tests in this process would get scripted
    // sub-flows. The device is cleared before the free because CardRefusals points it at a static
    // int.
    void TearDown() override {
        o_txn_subflow_override = nullptr;
        if (txn != nullptr) {
            txn->device = nullptr;
            free_txn();
        }
        script.clear();
    }
    // Only builds the transaction, with an amount of 10.00, and does not run it. The script is
    // left alone, so it may be filled before or after this call, as long as that is before run().
    void sale(uint64_t action = O_ACTION_TXNREQUEST, bool gui = false) {
        make_txn(gui ? o_create_state_machine_txn_gui() : o_create_state_machine_txn());
        txn->action = action;
        Q_hash_dict_insert(txn->request, "amount", "10.00");
        if (txn->card_data == nullptr) {
            txn->card_data = o_enc_dict_create();
        }
    }
    int run() { return Q_state_machine_run(sm, txn); }
    std::string verbiage() {
        const char *v = Q_hash_dict_get(txn->result, "verbiage");
        return v != nullptr ? v : "";
    }
};

using Road = std::vector<uint64_t>;

// The plain road from start to signature. With the class set to credit, neither AskPin nor
// AskSecurityCode is on it. Only three states are scripted; the rest succeed by default but still
// have to appear in this order.
TEST_F(SaleRoad, SwipedCreditSale) {
    sale();
    script[Txn::ReadCard] = {swiped_credit()};
    script[Txn::AskCardClass] = {credit()};
    script[Txn::SendTxnData] = {answered(O_OUTCOME_APPROVED, O_RETRY_NONE)};
    ASSERT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(road, (Road{Txn::CheckDeviceLoad, Txn::AskTip, Txn::ResetTxn, Txn::ReadCard, Txn::TypeCard,
                          Txn::AskCardClass, Txn::AskCashback, Txn::AskZip, Txn::ShowSendWait,
                          Txn::GenerateMac, Txn::SendTxnData, Txn::CheckStoreRules, Txn::LoadKeys,
                          Txn::VerifyMac, Txn::CompleteEmv, Txn::AwaitRemoval, Txn::AskSignature}));
    EXPECT_TRUE(txn->txn_sent);
}

// Chip data takes the sale from TypeCard straight to ContinueEmv, so the card class is never
// asked. In the ordinary sale CompleteEmv and AwaitRemoval come once, after the send; in txnquick
// they come both before the prompts and again after the send.
TEST_F(SaleRoad, ChipSaleAndTxnquickOrder) {
    Step chip = with([](o_txn_t *t) {
        o_enc_dict_insert(t->card_data, "icc", "9F3403");
        t->entry_flags = uint32_t{O_ENTRY_CHIP_READ} | O_ENTRY_EMV_CAPABLE;
    });
    sale();
    script[Txn::ReadCard] = {chip};
    script[Txn::SendTxnData] = {answered(O_OUTCOME_APPROVED, O_RETRY_NONE)};
    ASSERT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(road, (Road{Txn::CheckDeviceLoad, Txn::AskTip, Txn::ResetTxn, Txn::ReadCard, Txn::TypeCard,
                          Txn::ContinueEmv, Txn::ShowSendWait, Txn::GenerateMac, Txn::SendTxnData,
                          Txn::CheckStoreRules, Txn::LoadKeys, Txn::VerifyMac, Txn::CompleteEmv,
                          Txn::AwaitRemoval, Txn::AskSignature}));

    // txnquick completes and removes the card before the prompts, then
    // sends; the card-removal rule leads to the signature after the send.
    free_txn();
    // The road is global and still holds the first sale, so without this the second comparison
    // would see both roads joined. The script needs no clearing, as its steps were used up and are
    // assigned anew.
    road.clear();
    sale(O_ACTION_TXNQUICK);
    script[Txn::ReadCard] = {chip};
    script[Txn::SendTxnData] = {answered(O_OUTCOME_APPROVED, O_RETRY_NONE)};
    ASSERT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(road,
              (Road{Txn::CheckDeviceLoad, Txn::AskTip, Txn::ResetTxn, Txn::ReadCard, Txn::TypeCard,
                    Txn::ContinueEmv, Txn::CompleteEmv, Txn::AwaitRemoval, Txn::AskCashback, Txn::AskZip,
                    Txn::ShowSendWait, Txn::GenerateMac, Txn::SendTxnData, Txn::CheckStoreRules,
                    Txn::LoadKeys, Txn::VerifyMac, Txn::CompleteEmv, Txn::AwaitRemoval, Txn::AskSignature}));
}

// In each case one prompt answers with a correction, and the very next entry on the road has to be
// back_to. The extra function bends the sale towards prompts that the default swiped credit card
// would not reach, for example a debit class for the PIN.
TEST_F(SaleRoad, CorrectionsGoBackWhereTheAnswerCanChange) {
    struct Case {
        const char *what;
        uint64_t action;
        uint64_t prompt;
        std::function<void()> extra;
        uint64_t back_to;
    };
    const std::vector<Case> cases = {
        {"card entry", O_ACTION_TXNREQUEST, Txn::ReadCard, [] {}, Txn::ResetTxn},
        {"PIN", O_ACTION_TXNREQUEST, Txn::AskPin,
         [] { script[Txn::AskCardClass] = {with([](o_txn_t *t) { t->card_class = O_CLASS_DEBIT; })}; },
         Txn::AskCardClass},
        {"security code", O_ACTION_TXNREQUEST, Txn::AskSecurityCode,
         [] { script[Txn::AskCardClass] = {with([](o_txn_t *t) { t->card_class = O_CLASS_GIFT; })}; },
         Txn::ResetTxn},
        {"cash back", O_ACTION_TXNREQUEST, Txn::AskCashback, [] {}, Txn::ResetTxn},
        {"EMV continue", O_ACTION_TXNREQUEST, Txn::ContinueEmv,
         [] {
             // Goes in front of the two swipes already queued, so the first read is a chip and
             // reaches ContinueEmv. After the correction the second read takes a swipe.
             script[Txn::ReadCard].push_front(with([](o_txn_t *t) {
                 o_enc_dict_insert(t->card_data, "icc", "9F3403");
                 t->entry_flags = O_ENTRY_CHIP_READ;
             }));
         },
         Txn::ResetTxn},
        {"confirm amount", O_ACTION_TXNFINISH, Txn::ConfirmAmount, [] {}, Txn::AskFinishTip},
        {"confirm food", O_ACTION_TXNREQUEST, Txn::ConfirmFood,
         [] { script[Txn::AskCardClass] = {with([](o_txn_t *t) { t->card_class = O_CLASS_EBT_FOOD; })}; },
         Txn::ConfirmFood},
        {"ZIP code", O_ACTION_TXNREQUEST, Txn::AskZip, [] {}, Txn::ConfirmFood},
    };
    for (const Case &c : cases) {
        road.clear();
        script.clear();
        // Two reads are queued because a correction that leads back to ResetTxn has the card read
        // again.
        script[Txn::ReadCard] = {swiped_credit(), swiped_credit()};
        script[Txn::AskCardClass] = {credit()};
        c.extra();
        // Put in front after the extra function has run, so the first visit to the prompt is the
        // corrected one and later visits take what was queued behind it. For card entry that means
        // one correction and then the two swipes.
        script[c.prompt].push_front(correction());
        sale(c.action);
        if (c.back_to == Txn::ConfirmFood && c.prompt == Txn::AskZip) {
            // Only an EBT food card's confirmation comes back to answer.
            script[Txn::AskCardClass] = {with([](o_txn_t *t) { t->card_class = O_CLASS_EBT_FOOD; })};
        }
        // The status is left unchecked on purpose: a case is about the single step after the
        // prompt, not about how the sale ends.
        run();
        // Finds the first visit, which is the one that was corrected. The two assertions below it
        // make sure there is an entry after it before that entry is read.
        auto at = std::find(road.begin(), road.end(), c.prompt);
        ASSERT_NE(at, road.end()) << c.what;
        ASSERT_NE(at + 1, road.end()) << c.what;
        EXPECT_EQ(*(at + 1), c.back_to) << c.what;
        EXPECT_FALSE(txn->correction) << c.what << ": the mark is taken";
        free_txn();
        // TearDown frees whatever non-null transaction it finds, so the pointer is cleared once
        // the case has freed its own.
        txn = nullptr;
    }
}

TEST_F(SaleRoad, EmptyReadIsAskedAgainAndContactlessSkipsTheClass) {
    sale();
    // The first read succeeds without leaving any card data, which is what makes it empty. The
    // second entry only holds a place in the queue: the assignment to back() below replaces it
    // before the sale runs.
    script[Txn::ReadCard] = {[](o_txn_t *) { return static_cast<int>(Q_SM_DONE); }, card("rfid", "yes")};
    script[Txn::ReadCard].back() = with([](o_txn_t *t) {
        o_enc_dict_insert(t->card_data, "icc", "9F3403");
        o_enc_dict_insert(t->card_data, "rfid", "yes");
        t->entry_flags = O_ENTRY_CONTACTLESS;
    });
    script[Txn::SendTxnData] = {answered(O_OUTCOME_APPROVED, O_RETRY_NONE)};
    ASSERT_EQ(run(), Q_SM_DONE);
    // One empty read is counted and the card is asked for twice in all; the second read, which
    // brought data, does not add to the count.
    EXPECT_EQ(txn->empty_reads, 1u);
    EXPECT_EQ(std::count(road.begin(), road.end(), Txn::ReadCard), 2);
    EXPECT_EQ(std::count(road.begin(), road.end(), Txn::AskCardClass), 0)
        << "contactless is credit without asking";
    EXPECT_EQ(txn->card_class, O_CLASS_CREDIT);
}

// Three sales, one for each way a retry can go: the same card with a new PIN, a new card, and a
// customer who refuses to try again.
TEST_F(SaleRoad, RetryRoads) {
    // PIN again: asked at once, the PIN prompt comes next; the second
    // answer stands.
    sale();
    script[Txn::ReadCard] = {swiped_credit()};
    script[Txn::AskCardClass] = {with([](o_txn_t *t) { t->card_class = O_CLASS_DEBIT; })};
    // The first send is declined with a wish for a new PIN and the second is approved. Each visit
    // to SendTxnData takes one of these.
    script[Txn::SendTxnData] = {answered(O_OUTCOME_DECLINED, O_RETRY_PIN),
                                answered(O_OUTCOME_APPROVED, O_RETRY_NONE)};
    ASSERT_EQ(run(), Q_SM_DONE);
    // A PIN retry keeps the card: after LoadKeys the road jumps to AskRetry and on to AskPin, with
    // no second ResetTxn or ReadCard. VerifyMac, CompleteEmv and AwaitRemoval are left until the
    // approved answer.
    EXPECT_EQ(road, (Road{Txn::CheckDeviceLoad, Txn::AskTip,          Txn::ResetTxn,     Txn::ReadCard,
                          Txn::TypeCard,        Txn::AskCardClass,    Txn::AskPin,       Txn::AskCashback,
                          Txn::AskZip,          Txn::ShowSendWait,    Txn::GenerateMac,  Txn::SendTxnData,
                          Txn::CheckStoreRules, Txn::LoadKeys,        Txn::AskRetry,     Txn::AskPin,
                          Txn::AskCashback,     Txn::AskZip,          Txn::ShowSendWait, Txn::GenerateMac,
                          Txn::SendTxnData,     Txn::CheckStoreRules, Txn::LoadKeys,     Txn::VerifyMac,
                          Txn::CompleteEmv,     Txn::AwaitRemoval,    Txn::AskSignature}));
    EXPECT_EQ(txn->retry_count, 1);

    // A new card: completed and removed first, then asked; the card is read
    // again from the reset.
    free_txn();
    road.clear();
    sale();
    // A new card passes through ReadCard and AskCardClass again, so both need a second step.
    // Without the second swipe the read would come back empty and be asked once more.
    script[Txn::ReadCard] = {swiped_credit(), swiped_credit()};
    script[Txn::AskCardClass] = {credit(), credit()};
    script[Txn::SendTxnData] = {answered(O_OUTCOME_DECLINED, O_RETRY_NEWCARD),
                                answered(O_OUTCOME_DECLINED, O_RETRY_NONE)};
    ASSERT_EQ(run(), Q_SM_DONE);
    // Both rounds are declined, so neither has VerifyMac or a signature. The first finishes with
    // the old card and waits for its removal before AskRetry; the last one, with no retry left to
    // offer, ends at AwaitRemoval.
    EXPECT_EQ(road, (Road{Txn::CheckDeviceLoad, Txn::AskTip,          Txn::ResetTxn,     Txn::ReadCard,
                          Txn::TypeCard,        Txn::AskCardClass,    Txn::AskCashback,  Txn::AskZip,
                          Txn::ShowSendWait,    Txn::GenerateMac,     Txn::SendTxnData,  Txn::CheckStoreRules,
                          Txn::LoadKeys,        Txn::CompleteEmv,     Txn::AwaitRemoval, Txn::AskRetry,
                          Txn::ResetTxn,        Txn::ReadCard,        Txn::TypeCard,     Txn::AskCardClass,
                          Txn::AskCashback,     Txn::AskZip,          Txn::ShowSendWait, Txn::GenerateMac,
                          Txn::SendTxnData,     Txn::CheckStoreRules, Txn::LoadKeys,     Txn::CompleteEmv,
                          Txn::AwaitRemoval}));
    EXPECT_EQ(txn->reject_reason, O_REJECT_RETRY);

    // Declined by the customer: the saved answer stands, no second send.
    free_txn();
    road.clear();
    sale();
    script[Txn::ReadCard] = {swiped_credit()};
    script[Txn::AskCardClass] = {credit()};
    // This step also sets a result, because the test checks that the decline's own text survives
    // the retry question.
    script[Txn::SendTxnData] = {with([](o_txn_t *t) {
        t->outcome = O_OUTCOME_DECLINED;
        t->send_state = O_RETRY_NEWCARD;
        o_txn_set_result(t, O_ERR_QUORVAN_PROC_ERROR, "Insufficient funds");
    })};
    script[Txn::AskRetry] = {fails()};
    // The refused question ends AskRetry in error, yet the sale as a whole is done: its answer is
    // the decline that was saved in retry_snapshot before asking. The retry choice is back to
    // none, so nothing is sent again.
    ASSERT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(std::count(road.begin(), road.end(), Txn::SendTxnData), 1);
    EXPECT_EQ(road.back(), Txn::AskRetry);
    EXPECT_EQ(txn->send_state, O_RETRY_NONE);
    EXPECT_EQ(verbiage(), "Insufficient funds");
    EXPECT_TRUE(txn->retry_snapshot.taken);
}

TEST_F(SaleRoad, CanceledSaleLeavesAtCardRemovalWithoutSignature) {
    sale();
    script[Txn::ReadCard] = {swiped_credit()};
    script[Txn::AskCardClass] = {credit()};
    script[Txn::SendTxnData] = {answered(O_OUTCOME_APPROVED, O_RETRY_NONE)};
    // The step succeeds and only leaves a cancel mark, so it is the mark, not a failed status,
    // that ends the road here. Without it the same approved swipe goes on to AskSignature, as in
    // SwipedCreditSale.
    script[Txn::AwaitRemoval] = {with([](o_txn_t *t) { t->cancel_mark = O_CANCEL_REQUEST; })};
    ASSERT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(road.back(), Txn::AwaitRemoval);
}

TEST_F(SaleRoad, FailedEntryTypesOnlyWhatItRead) {
    Step cancel = [](o_txn_t *t) {
        o_txn_set_result(t, O_ERR_CANCELED, "Canceled");
        return static_cast<int>(Q_SM_ERROR);
    };
    // Nothing read: the customer's cancel is the answer.
    sale();
    script[Txn::ReadCard] = {cancel};
    // The failed read does not make the sale itself fail. The machine ends as done and the refusal
    // travels in the result.
    ASSERT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(road, (Road{Txn::CheckDeviceLoad, Txn::AskTip, Txn::ResetTxn, Txn::ReadCard}));
    EXPECT_EQ(verbiage(), "Canceled");
    EXPECT_FALSE(txn->txn_sent);
    free_txn();
    road.clear();
    // A chip that failed after its track was read: the read part is typed.
    sale();
    // Track data is stored before the error is returned. That data is the only difference from the
    // cancel above, and it is what sends the sale to TypePartialRead instead of ending at once.
    script[Txn::ReadCard] = {[](o_txn_t *t) {
        o_enc_dict_insert(t->card_data, "trackdata", "%B4111111111111111^TEST/CARD^2712101000000000000?");
        return static_cast<int>(Q_SM_ERROR);
    }};
    run();
    EXPECT_EQ(road,
              (Road{Txn::CheckDeviceLoad, Txn::AskTip, Txn::ResetTxn, Txn::ReadCard, Txn::TypePartialRead}));
}

// Cards the sale has to turn away before anything is sent. Each case shapes the transaction during
// the card read, then checks the code, the text and that SendTxnData was not reached.
TEST_F(SaleRoad, CardRefusals) {
    // Only the address matters: it gives the sale a device pointer that is not null. Nothing on
    // these roads may use it as a real device, and it is cleared before each transaction is freed.
    static int marker = 0;
    auto *fake_device = reinterpret_cast<QD_t *>(&marker);
    struct Case {
        const char *what;
        std::function<void(o_txn_t *)> card;
        int code;
        const char *text;
    };
    const std::vector<Case> cases = {
        {"Interac swipe", [](o_txn_t *t) { t->card_type = 0x20000; }, O_ERR_CARD_NOT_SUPPORTED,
         "Interac swipe not supported"},
        {"Interac EMV swipe without chip failure",
         [](o_txn_t *t) {
             // The type is among the merchant's contact chip types and one insert has already
             // failed, so this swipe is a fallback, not a first attempt. The case does not touch
             // emv_fallback, while the next one sets it to 1; both get the same refusal.
             t->card_type = 0x20000;
             t->entry_flags = O_ENTRY_EMV_CAPABLE;
             t->failed_insert = 1;
             t->merchinfo->emv_contact_types = 0x20000;
         },
         O_ERR_FALLBACK_NOTALLOWED, "Fallback to magstripe is not allowed for this card type"},
        {"fallback swipe the card refuses",
         [](o_txn_t *t) {
             t->card_type = 1;
             t->entry_flags = O_ENTRY_EMV_CAPABLE;
             t->failed_insert = 1;
             t->emv_fallback = 1;
             t->merchinfo->emv_contact_types = 1;
         },
         O_ERR_FALLBACK_NOTALLOWED, "Fallback to magstripe is not allowed for this card type"},
        {"unknown class", [](o_txn_t *) {}, O_ERR_INTERNAL_ERROR, "Unknown card selected"},
    };
    for (const Case &c : cases) {
        road.clear();
        script.clear();
        sale();
        txn->device = fake_device;
        // What an earlier exchange of the request left: not the sale's outcome.
        txn->outcome = O_OUTCOME_APPROVED;
        auto f = c.card;
        // The step holds its own copy of the case's function, so it does not depend on the loop's
        // reference when it runs.
        script[Txn::ReadCard] = {with([f](o_txn_t *t) {
            o_enc_dict_insert(t->card_data, "trackdata", "x");
            f(t);
        })};
        // A class of 0 matches no card. The last case relies on it, as its card is refused for
        // nothing else and gets as far as the class question.
        script[Txn::AskCardClass] = {with([](o_txn_t *t) { t->card_class = 0; })};
        EXPECT_EQ(run(), Q_SM_DONE) << c.what;
        EXPECT_EQ(txn->result_code, c.code) << c.what;
        EXPECT_EQ(verbiage(), c.text) << c.what;
        EXPECT_EQ(std::count(road.begin(), road.end(), Txn::SendTxnData), 0) << c.what;
        EXPECT_NE(txn->outcome, O_OUTCOME_APPROVED) << c.what << ": a refused card is not approved";
        txn->device = nullptr;
        free_txn();
        txn = nullptr;
    }

    // A chip card swiped before any chip attempt is asked for its chip.
    road.clear();
    script.clear();
    sale();
    txn->device = fake_device;
    // The same kind of card as in the fallback cases but with no failed insert recorded, so the
    // sale asks for the chip instead of refusing. The second read fails, which ends the sale once
    // the repeated question has been seen.
    script[Txn::ReadCard] = {with([](o_txn_t *t) {
                                 o_enc_dict_insert(t->card_data, "trackdata", "x");
                                 t->card_type = 1;
                                 t->entry_flags = O_ENTRY_EMV_CAPABLE;
                                 t->merchinfo->emv_contact_types = 1;
                             }),
                             fails()};
    run();
    EXPECT_EQ(std::count(road.begin(), road.end(), Txn::ReadCard), 2);
    EXPECT_EQ(txn->reject_reason, O_REJECT_CHIP_CARD_SWIPED);
    EXPECT_TRUE(txn->chip_seen);
}

TEST_F(SaleRoad, GuiSale) {
    // No operator dialog in this process: no features.
    sale(O_ACTION_TXNREQUEST, true);
    EXPECT_EQ(run(), Q_SM_ERROR);
    // The text is compared exactly, including the two spaces in the middle.
    EXPECT_EQ(verbiage(), "GUI entry  not supported");
    EXPECT_TRUE(road.empty());
}

// The GUI sale with a dialog that reports features, which GuiSale above lacks and is refused for.
// The fake terminal and the dialog come from the base fixture; the sub-flows are scripted as in
// SaleRoad.
class GuiSaleRoad : public fixture::FakeTerminalFlow {
  protected:
    void SetUp() override {
        // The base has to be set up first, since start_gui below relies on it. TearDown goes the
        // other way and removes the override before the base is taken down.
        FakeTerminalFlow::SetUp();
        road.clear();
        script.clear();
        o_txn_subflow_override = scripted_flow;
        start_gui(R"({"features": 3})");
    }
    void TearDown() override {
        o_txn_subflow_override = nullptr;
        FakeTerminalFlow::TearDown();
        script.clear();
    }
    void sale() {
        // The transaction is created by begin(), so the action and the amount can be set only
        // after it.
        begin(o_create_state_machine_txn_gui(), "{}", nullptr, false, false);
        txn->action = O_ACTION_TXNREQUEST;
        Q_hash_dict_insert(txn->request, "amount", "3.00");
    }
};

TEST_F(GuiSaleRoad, FailedCardEntryIsAnswered) {
    sale();
    script[TxnGui::ReadCard] = {[](o_txn_t *t) {
        o_txn_set_result(t, O_ERR_CANCELED, "Canceled");
        return static_cast<int>(Q_SM_ERROR);
    }};
    // The flow finishes with the entry's failure as its answer instead of
    // naming a state it does not have.
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(road, (Road{TxnGui::ResetTxn, TxnGui::ReadCard}));
    EXPECT_EQ(verbiage(), "Canceled");
}

TEST_F(GuiSaleRoad, ApprovedAndRetriedSends) {
    sale();
    script[TxnGui::ReadCard] = {swiped_credit(), swiped_credit()};
    // O_RETRY_SEND starts over without asking the customer: the road shows no AskRetry but goes
    // from LoadKeys back to ResetTxn and reads the card again, hence the two swipes above. Only
    // the approved round goes on to VerifyMac.
    script[TxnGui::SendCardData] = {answered(O_OUTCOME_DECLINED, O_RETRY_SEND),
                                    answered(O_OUTCOME_APPROVED, O_RETRY_NONE)};
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(road, (Road{TxnGui::ResetTxn, TxnGui::ReadCard, TxnGui::TypeCard, TxnGui::ShowSendWait,
                          TxnGui::GenerateMac, TxnGui::SendCardData, TxnGui::CheckStoreRules,
                          TxnGui::LoadKeys, TxnGui::ResetTxn, TxnGui::ReadCard, TxnGui::TypeCard,
                          TxnGui::ShowSendWait, TxnGui::GenerateMac, TxnGui::SendCardData,
                          TxnGui::CheckStoreRules, TxnGui::LoadKeys, TxnGui::VerifyMac}));
}

/* ---- card send ---- */

class CardSend : public ::testing::Test, protected fixture::FlowTxn {
  protected:
    // These tests mostly call the send's functions directly on the transaction, so the request and
    // card data are filled by hand. Each holds one key starting with o_, o_device and
    // o_secret_mark, to prove that neither reaches the server's request.
    void SetUp() override {
        make_txn(o_create_state_machine_cardsend());
        // The seam is shared by the whole process. Its function is kept here and put back in
        // TearDown, also for the test that swaps it once more.
        saved = txn_seam().quorvan_action_type;
        txn_seam().quorvan_action_type = [](o_txn_t *) { return 1; };
        Q_hash_dict_insert(txn->request, "action", "sale");
        Q_hash_dict_insert(txn->request, "amount", "10.00");
        Q_hash_dict_insert(txn->request, "o_device", "HID:x");
        Q_hash_dict_insert(txn->request, "tax", "0.50");
        o_enc_dict_insert(txn->card_data, "trackdata", "%B4111111111111111^X/Y^2712?");
        o_enc_dict_insert(txn->card_data, "o_secret_mark", "1");
    }
    void TearDown() override {
        txn_seam().quorvan_action_type = saved;
        free_txn();
    }
    const char *sent(const char *key) { return Q_hash_dict_get(txn->quorvan_request, key); }
    // A key of the answer as it stands (a money key from the record).
    const char *res(const char *key) { return o_money_answer_get(txn, key); }
    // Stands in for the exchange with the server by leaving a status and a key-value response on
    // the transaction. The response belongs to the transaction, so the earlier one is destroyed
    // first, and a test can answer several times.
    void answer(int status, std::vector<std::pair<const char *, const char *>> pairs) {
        // The exchange reports the send to the money record.
        o_money_note(txn, O_MONEY_EV_SENT);
        txn->quorvan_status = status;
        Q_hash_dict_destroy(txn->quorvan_response);
        txn->quorvan_response = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        for (auto &[k, v] : pairs) {
            Q_hash_dict_insert(txn->quorvan_response, k, v);
        }
    }
    int (*saved)(o_txn_t *) = nullptr;
};

// The amount sent is the total: 10.00 plus the tip of 1.50 gives 11.50, and the tip also goes out
// by itself as examount. The cash back of 0.00 adds nothing and its key is left out.
TEST_F(CardSend, RequestCarriesTotalTipCashBackAndNoPrivateKeys) {
    txn->tip = "1.50";
    txn->cashback = "0.00";
    txn->mac_sequenceid = "42";
    ASSERT_EQ(o_cardsend_build_request(txn), Q_SM_NEXT);
    EXPECT_STREQ(sent("amount"), "11.50");
    EXPECT_STREQ(sent("examount"), "1.50");
    EXPECT_EQ(sent("cashbackamount"), nullptr) << "a zero cash back is not sent";
    EXPECT_STREQ(sent("sequenceid"), "42");
    EXPECT_STREQ(sent("tax"), "0.50");
    EXPECT_STREQ(sent("action"), "sale");
    EXPECT_NE(sent("trackdata"), nullptr);
    EXPECT_EQ(sent("o_device"), nullptr);
    EXPECT_EQ(sent("o_secret_mark"), nullptr);
}

// For an EBT food card the food amount of 4.00 replaces the 10.00. The tip of 1.00 is neither
// added nor sent as examount, and the tax is dropped.
TEST_F(CardSend, EbtFoodSendsTheFoodAmount) {
    txn->card_class = O_CLASS_EBT_FOOD;
    txn->tip = "1.00";
    Q_hash_dict_insert(txn->request, "o_foodamount", "4.00");
    ASSERT_EQ(o_cardsend_build_request(txn), Q_SM_NEXT);
    EXPECT_STREQ(sent("action"), "ebtfssale");
    EXPECT_STREQ(sent("amount"), "4.00");
    EXPECT_EQ(sent("examount"), nullptr);
    EXPECT_EQ(sent("tax"), nullptr);

    // The server names no authamount here, yet the caller has to learn that only 4.00 of the 10.00
    // was paid. Reading the answer therefore adds it, together with o_wasfood.
    answer(O_QUORVAN_STATUS_SUCCESS, {{"code", "AUTH"}, {"ttid", "7"}});
    EXPECT_EQ(o_cardsend_read_answer(txn), Q_SM_DONE);
    EXPECT_STREQ(res("o_wasfood"), "yes");
    EXPECT_STREQ(res("authamount"), "4.00") << "the food part of a larger total";

    // A zero amount and an empty one are refused alike, while the request is being built, so
    // neither goes out.
    for (const char *food : {"0.00", ""}) {
        Q_hash_dict_insert(txn->request, "o_foodamount", food);
        EXPECT_EQ(o_cardsend_build_request(txn), Q_SM_ERROR);
        EXPECT_EQ(txn->result_code, O_ERR_MISSING_PARAM);
        EXPECT_STREQ(res("verbiage"), "Transaction is EBTFS ineligible: o_foodamount missing or $0");
    }
}

TEST_F(CardSend, AnswerKeepsKeysOffTheResultAndAuthamountOnlyWhenPartial) {
    ASSERT_EQ(o_cardsend_build_request(txn), Q_SM_NEXT);
    // The authamount equals the 10.00 that was asked for, so it says nothing new and is kept off
    // the result. The issuer's chip data and the MAC move to fields of the transaction, where
    // later steps find them, and the caller sees none of the keys.
    answer(O_QUORVAN_STATUS_SUCCESS, {{"code", "AUTH"},
                                      {"ttid", "100"},
                                      {"authamount", "10.00"},
                                      {"tpk", "AA"},
                                      {"tak", "BB"},
                                      {"icc", "8A023030"},
                                      {"mac", "CC"},
                                      {"macdata", "DD"}});
    EXPECT_EQ(o_cardsend_read_answer(txn), Q_SM_DONE);
    EXPECT_EQ(txn->outcome, O_OUTCOME_APPROVED);
    EXPECT_EQ(txn->result_code, O_ERR_SUCCESS);
    EXPECT_EQ(txn->ttid, "100");
    EXPECT_EQ(txn->issuer_icc, "8A023030");
    EXPECT_EQ(txn->mac, "CC");
    for (const char *k : {"tpk", "tak", "icc", "mac", "macdata", "authamount"}) {
        EXPECT_EQ(res(k), nullptr) << k;
    }
    EXPECT_EQ(txn->send_state, O_RETRY_NONE);

    // Judged against the same request of 10.00, an approval for 5.00 is partial, and now the
    // caller must see the amount.
    answer(O_QUORVAN_STATUS_SUCCESS, {{"code", "AUTH"}, {"authamount", "5.00"}});
    o_cardsend_read_answer(txn);
    EXPECT_STREQ(res("authamount"), "5.00");
}

TEST_F(CardSend, DeclineSetsItsRetryChoiceAndARawAnswerIsAMismatch) {
    // The retry choice comes from phard_code, here BAD_PIN with no retry made yet, while the
    // caller is shown the server's own code and text.
    answer(O_QUORVAN_STATUS_PROC,
           {{"code", "DENY"}, {"phard_code", "BAD_PIN"}, {"verbiage", "Incorrect PIN"}, {"ttid", "9"}});
    EXPECT_EQ(o_cardsend_read_answer(txn), Q_SM_ERROR);
    EXPECT_EQ(txn->outcome, O_OUTCOME_DECLINED);
    EXPECT_EQ(txn->send_state, O_RETRY_PIN);
    EXPECT_EQ(txn->result_code, O_ERR_QUORVAN_PROC_ERROR);
    EXPECT_STREQ(res("verbiage"), "Incorrect PIN");
    EXPECT_STREQ(res("code"), "DENY");

    // Sets the stage for a reply that is not made of keys and values: the send is noted, then the
    // response is taken away and only raw text remains. Reading it turns the status into a
    // connection failure and empties the raw text.
    answer(O_QUORVAN_STATUS_FAILURE, {});
    Q_hash_dict_destroy(txn->quorvan_response);
    txn->quorvan_response = nullptr;
    txn->quorvan_raw = "a,b\r\n";
    EXPECT_EQ(o_cardsend_read_answer(txn), Q_SM_ERROR);
    EXPECT_EQ(txn->result_code, O_ERR_QUORVAN_DATA_MISMATCH);
    EXPECT_STREQ(res("verbiage"), "Key value response not received");
    EXPECT_EQ(txn->quorvan_status, O_QUORVAN_STATUS_CONNFAIL);
    EXPECT_TRUE(txn->quorvan_raw.empty());
}

TEST_F(CardSend, DenyListQueueingReplacesTheOnlineSend) {
    // The server is unreachable: the machine that ran is the deny-list
    // lookup, not the sale's card send.
    txn->quorvan_connfail = true;
    txn->flags = O_FLAG_DENYLISTQUEUE;
    Q_state_machine_t *send = o_create_state_machine_txndatasend();
    std::vector<std::string> ran;
    // The trace callback is a plain function without captures, so it reaches the vector through
    // the last argument. The vector therefore has to live as long as the machine runs with the
    // trace.
    Q_state_machine_enable_trace(
        send,
        [](const Q_state_machine_trace_t *t, void *, void *arg) {
            // Depth 1 keeps only machines started directly by the send. Its own start and anything
            // nested deeper are left out, so the list shows what it handed over to.
            if (t->type == Q_SM_TRACE_MACHINE_START && t->depth == 1) {
                static_cast<std::vector<std::string> *>(arg)->push_back(t->machine_descr);
            }
        },
        &ran);
    EXPECT_EQ(Q_state_machine_run(send, txn), Q_SM_ERROR);
    Q_state_machine_destroy(send);
    EXPECT_EQ(ran, std::vector<std::string>{"Check card status"});

    // Administrative and card-type requests are never queued.
    txn_seam().quorvan_action_type = [](o_txn_t *) { return 7; };
    send = o_create_state_machine_txndatasend();
    EXPECT_EQ(Q_state_machine_run(send, txn), Q_SM_ERROR);
    Q_state_machine_destroy(send);
    EXPECT_EQ(txn->quorvan_status, O_QUORVAN_STATUS_CONNFAIL);
}

TEST_F(CardSend, TraceNamesEachHandOver) {
    // The send's states share one description; their names tell them apart
    // in the trace the flow log is written from, machine by machine.
    txn->quorvan_connfail = true;
    Q_state_machine_t *send = o_create_state_machine_txndatasend();
    std::vector<std::string> moves;
    Q_state_machine_enable_trace(
        send,
        [](const Q_state_machine_trace_t *t, void *, void *arg) {
            // The first state of a machine has no predecessor and its from_descr is null. Skipping
            // it leaves only real moves from one state to another.
            if (t->type == Q_SM_TRACE_STATE_START && t->from_descr != nullptr) {
                static_cast<std::vector<std::string> *>(arg)->push_back(std::string(t->machine_descr) + ": " +
                                                                        (t->from_name ? t->from_name : "?") +
                                                                        " => " + (t->name ? t->name : "?"));
            }
        },
        &moves);
    Q_state_machine_run(send, txn);
    Q_state_machine_destroy(send);
    // Guards the two lookups below. Later moves are not checked, as how the rest runs is not this
    // test's concern.
    ASSERT_GE(moves.size(), 2u);
    EXPECT_EQ(moves[0], "Send transaction data: ChooseSend => SendOnline");
    EXPECT_EQ(moves[1], "Card send: BuildRequest => ExchangeWithServer");
}

TEST_F(CardSend, RetryChoiceTable) {
    struct Case {
        const char *phard;
        int retries;
        uint32_t entry;
        const char *encrypted;
        bool keyed;
        int choice;
    };
    // A RETRY is granted once and a wrong PIN twice: BAD_PIN after 0 or 1 retries asks for the
    // PIN, after 2 it gives up. With chip, contactless or encrypted track data the card has to be
    // read again instead, and a keyed card gets no retry for a bad PIN.
    const Case cases[] = {
        {"RETRY", 0, 0, nullptr, false, O_RETRY_SEND},
        {"retry", 1, 0, nullptr, false, O_RETRY_NONE},
        {"RETRY_FORCE_INSERT", 0, 0, nullptr, false, O_RETRY_INSERT},
        {"BAD_PIN", 0, 0, nullptr, false, O_RETRY_PIN},
        {"BAD_PIN", 1, 0, nullptr, false, O_RETRY_PIN},
        {"BAD_PIN", 2, 0, nullptr, false, O_RETRY_NONE},
        {"ENCRYPTION_ERROR", 0, O_ENTRY_CHIP_READ, nullptr, false, O_RETRY_REREAD},
        {"BAD_PIN", 0, O_ENTRY_CONTACTLESS, nullptr, false, O_RETRY_REREAD},
        {"BAD_PIN", 0, 0, "e_trackdata", false, O_RETRY_REREAD},
        {"BAD_PIN", 0, 0, nullptr, true, O_RETRY_NONE},
        {"INSUFFICIENT_FUNDS", 0, 0, nullptr, false, O_RETRY_NEWCARD},
        {"NOREPLY", 1, 0, nullptr, false, O_RETRY_NONE},
        {"DECLINE", 0, 0, nullptr, false, O_RETRY_NONE},
        {"", 0, 0, nullptr, false, O_RETRY_NONE},
    };
    for (const Case &c : cases) {
        txn->retry_count = c.retries;
        txn->entry_flags = c.entry;
        txn->flags = c.keyed ? O_FLAG_KEY : 0;
        // The card data is shared by all rows, so the encrypted track of one row has to be removed
        // before the next. Otherwise the row after it would be judged as encrypted as well.
        o_enc_dict_remove(txn->card_data, "e_trackdata");
        if (c.encrypted != nullptr) {
            o_enc_dict_insert(txn->card_data, c.encrypted, "00FF");
        }
        EXPECT_EQ(o_cardsend_retry_choice(txn, c.phard), c.choice) << c.phard << " after " << c.retries;
    }
}

/* ---- "Transaction done" ---- */

TEST(TransactionDone, ApprovalKindPerCardType) {
    // Pairs of card type and approval kind. Types 8 and 16 share kind 8. A type has to match as a
    // whole: 1 and 2 each have a kind, but 3, which is both bits together, gives 0, as do 0 and
    // 0x10000.
    const std::pair<uint32_t, uint32_t> kinds[] = {{1, 1},        {2, 2},      {4, 4},         {8, 8},
                                                   {16, 8},       {64, 16},    {512, 1024},    {2048, 64},
                                                   {4096, 128},   {8192, 256}, {0x8000, 2048}, {0x20000, 512},
                                                   {0x40000, 32}, {0, 0},      {3, 0},         {0x10000, 0}};
    for (auto [type, kind] : kinds) {
        EXPECT_EQ(o_txndone_approval_kind(type), kind) << type;
    }
}

// Needs only a transaction, not a flow: the functions under test pick a text from its fields, so
// no state machine is given.
class TextFor : public ::testing::Test, protected fixture::FlowTxn {
  protected:
    void SetUp() override { make_txn(nullptr); }
    void TearDown() override { free_txn(); }
};

TEST_F(TextFor, ResultTextPerOutcomeAndCode) {
    struct Case {
        const char *what;
        int outcome;
        int code;
        int pclass;
        const char *authamount;
        bool interac;
        const char *issuer_decline;
        int text;
    };
    // The reserved outcome decides the text before the code is looked at. For an Interac merchant
    // a server decline shows 10 instead of 63, or 11 when the issuer declined, while a cancel
    // keeps its text 3.
    const Case cases[] = {
        {"approved", O_OUTCOME_APPROVED, O_ERR_SUCCESS, 1, nullptr, false, nullptr, 12},
        {"approved for an amount", O_OUTCOME_APPROVED, O_ERR_SUCCESS, 1, "5.00", false, nullptr, 13},
        {"administrative", O_OUTCOME_APPROVED, O_ERR_SUCCESS, 7, nullptr, false, nullptr, 14},
        {"reserved outcome", O_OUTCOME_RESERVED, O_ERR_QUORVAN_TIMEOUT, 1, nullptr, false, nullptr, 67},
        {"bad read", O_OUTCOME_NONE, O_ERR_BAD_READ, 1, nullptr, false, nullptr, 47},
        {"card deny", O_OUTCOME_NONE, O_ERR_EMV_CARD_DENY, 1, nullptr, false, nullptr, 61},
        {"not supported", O_OUTCOME_NONE, O_ERR_CARD_NOT_SUPPORTED, 1, nullptr, false, nullptr, 5},
        {"not loaded", O_OUTCOME_NONE, O_ERR_DEVICE_NOT_LOADED, 1, nullptr, false, nullptr, 62},
        {"fallback", O_OUTCOME_NONE, O_ERR_FALLBACK_NOTALLOWED, 1, nullptr, false, nullptr, 9},
        {"canceled", O_OUTCOME_NONE, O_ERR_CANCELED, 1, nullptr, false, nullptr, 3},
        {"server decline", O_OUTCOME_DECLINED, O_ERR_QUORVAN_PROC_ERROR, 1, nullptr, false, nullptr, 63},
        {"other failure", O_OUTCOME_NONE, O_ERR_DEVICE_ERROR, 1, nullptr, false, nullptr, 10},
        {"Interac merchant, issuer", O_OUTCOME_DECLINED, O_ERR_QUORVAN_PROC_ERROR, 1, nullptr, true, "true",
         11},
        {"Interac merchant", O_OUTCOME_DECLINED, O_ERR_QUORVAN_PROC_ERROR, 1, nullptr, true, nullptr, 10},
        {"Interac merchant, canceled", O_OUTCOME_NONE, O_ERR_CANCELED, 1, nullptr, true, nullptr, 3},
    };
    for (const Case &c : cases) {
        // The result and the money keys are emptied for each row. An authamount left from the
        // second row would otherwise turn a later plain approval into one for an amount.
        Q_hash_dict_destroy(txn->result);
        txn->result = Q_hash_dict_create(4, 75, Q_DICT_NOCASE);
        txn->money.part.clear_keys();
        txn->outcome = c.outcome;
        txn->result_code = c.code;
        txn->merchinfo->card_kinds = c.interac ? 0x80 : 0;
        if (c.authamount != nullptr) {
            txn->money.part.set(O_MONEY_KEY_AUTHAMOUNT, c.authamount);
        }
        if (c.issuer_decline != nullptr) {
            txn->money.part.set(O_MONEY_KEY_ISSUER_DECLINE, c.issuer_decline);
        }
        char balance[32] = "";
        EXPECT_EQ(o_txndone_text_id(txn, c.pclass, balance, sizeof balance), c.text) << c.what;
    }
}

// A card request charges nothing: a text only for what its result names.
TEST_F(TextFor, CardRequestShowsOnlyItsOwnFailure) {
    txn->action = O_ACTION_CARDREQUEST;
    const std::pair<int, int> cases[] = {{O_ERR_NONFINANCIAL, 0},       {O_ERR_SUCCESS, 0},
                                         {O_ERR_CARD_NOT_SUPPORTED, 5}, {O_ERR_BAD_READ, 47},
                                         {O_ERR_CANCELED, 3},           {O_ERR_DEVICE_ERROR, 0}};
    // Every code is tried under all three outcomes and has to give the same text: for a card
    // request the outcome plays no part. A device error shows nothing here, while in a sale it
    // gives text 10.
    for (int outcome : {O_OUTCOME_NONE, O_OUTCOME_DECLINED, O_OUTCOME_APPROVED}) {
        for (auto [code, text] : cases) {
            txn->outcome = outcome;
            txn->result_code = code;
            char balance[32] = "";
            EXPECT_EQ(o_txndone_text_id(txn, 0, balance, sizeof balance), text) << code << " " << outcome;
        }
    }
}

// For a balance the function returns -1 instead of a text id and writes the text into the buffer.
// The amounts between -1 and 0 matter most: the whole part of -0.50 is 0, which has no sign of its
// own, so the minus must be carried over separately. An empty balance reads $0.00.
TEST_F(TextFor, BalanceKeepsItsSign) {
    txn->outcome = O_OUTCOME_APPROVED;
    const std::pair<const char *, const char *> balances[] = {
        {"12.34", "$12.34"}, {"-0.50", "$-0.50"}, {"-0.01", "$-0.01"}, {"-12.05", "$-12.05"}, {"", "$0.00"}};
    for (auto [value, shown] : balances) {
        txn->money.part.set(O_MONEY_KEY_BALANCE, value);
        char balance[32] = "";
        EXPECT_EQ(o_txndone_text_id(txn, 3, balance, sizeof balance), -1) << value;
        EXPECT_STREQ(balance, shown) << value;
    }
}

class DoneOnTerminal : public fixture::FakeTerminalFlow {};

TEST_F(DoneOnTerminal, ApprovalAnimationOrResultText) {
    begin(o_create_state_machine_txndone(), "{}", [](o_txn_t *t) {
        t->action = O_ACTION_TXNREQUEST;
        t->outcome = O_OUTCOME_APPROVED;
        // A type that has an approval kind, 512 in the table above, so there is an animation to
        // ask the terminal for.
        t->card_type = 0x20000;
    });
    sale_like();
    ASSERT_EQ(run(), Q_SM_DONE);
    auto shown = calls_of("QD_dev_display_approval");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(calls_of("QD_dev_display_string").size(), 0u) << "an accepted animation is the whole message";

    // The calls are counted afresh from begin(), so the animation of the first flow does not
    // disturb the count of zero below.
    begin(o_create_state_machine_txndone(), "{}", [](o_txn_t *t) {
        t->action = O_ACTION_TXNREQUEST;
        t->outcome = O_OUTCOME_DECLINED;
        t->result_code = O_ERR_QUORVAN_PROC_ERROR;
    });
    sale_like();
    ASSERT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(calls_of("QD_dev_display_approval").size(), 0u);
    auto texts = calls_of("QD_dev_display_string");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_FALSE(texts[0]["args"]["text"].get<std::string>().empty());
}

TEST_F(DoneOnTerminal, CancelDuringTheApprovalLeavesTheApproval) {
    // The clerk cancels while the approval animation plays: the animation
    // ends canceled and the result text runs.  A declined sale becomes
    // canceled; an approved one has been charged and stays approved.
    for (int outcome : {O_OUTCOME_APPROVED, O_OUTCOME_DECLINED}) {
        SCOPED_TRACE(outcome);
        begin(o_create_state_machine_txndone(), R"({"QD_dev_display_approval": [{"result": "CANCEL"}]})",
              [outcome](o_txn_t *t) {
                  t->action = O_ACTION_TXNREQUEST;
                  t->outcome = outcome;
                  t->card_type = 0x20000;
                  t->cancel_mark = O_CANCEL_REQUEST;
                  // The money record has to be told of the send and then of its answer, in that
                  // order. The record is what separates a sale that charged the card from one that
                  // did not.
                  o_money_note(t, O_MONEY_EV_SENT);
                  o_money_note(t, outcome == O_OUTCOME_APPROVED ? O_MONEY_EV_APPROVED : O_MONEY_EV_DECLINED);
                  o_txn_set_result(t,
                                   outcome == O_OUTCOME_APPROVED ? O_ERR_SUCCESS : O_ERR_QUORVAN_PROC_ERROR,
                                   outcome == O_OUTCOME_APPROVED ? "APPROVED" : "DECLINED");
                  // A signature belongs only to a sale that stands. When the decline turns into a
                  // cancel this key has to disappear with it, and on the approved sale it has to
                  // stay.
                  Q_hash_dict_insert(t->result, "o_need_signature", "yes");
              });
        sale_like();
        ASSERT_EQ(run(), Q_SM_DONE);
        EXPECT_EQ(calls_of("QD_dev_display_string").size(), 1u);
        EXPECT_EQ(txn->result_code, outcome == O_OUTCOME_APPROVED ? O_ERR_SUCCESS : O_ERR_CANCELED);
        EXPECT_EQ(Q_hash_dict_has(txn->result, "o_need_signature"), outcome == O_OUTCOME_APPROVED);
    }
}

TEST_F(DoneOnTerminal, ResetAndWaitMessage) {
    // At the start of a sale nothing was read: the screen and the card state
    // are left alone.
    begin(o_create_state_machine_txnreset(), "{}",
          [](o_txn_t *t) { o_enc_dict_insert(t->card_data, "keep", "1"); });
    ASSERT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(calls_of("QD_dev_display_string").size(), 0u);
    // Inside this fixture card() looks up a value in the transaction's card data. It is not the
    // step builder of the same name at the top.
    EXPECT_EQ(card("keep"), "1");

    // After a swipe the screen is cleared and the card state reset.
    begin(o_create_state_machine_txnreset(), "{}", [](o_txn_t *t) {
        o_enc_dict_insert(t->card_data, "keep", "1");
        // An entry flag shows that a card was read. It is what makes this reset clear the screen,
        // the card data and the class, where the one above left everything alone.
        t->entry_flags = O_ENTRY_EMV_CAPABLE;
        t->card_class = O_CLASS_CREDIT;
    });
    ASSERT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(calls_of("QD_dev_display_string").size(), 1u);
    EXPECT_EQ(card("keep"), "");
    EXPECT_EQ(txn->card_class, 0u);

    begin(o_create_state_machine_waitmessage(), "{}");
    ASSERT_EQ(run(), Q_SM_DONE);
    auto texts = calls_of("QD_dev_display_string");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_FALSE(texts[0]["args"]["text"].get<std::string>().empty());

    // Without the display capability the flow skips its message but still ends as done, so a
    // terminal with no screen does not stop the sale.
    begin(o_create_state_machine_waitmessage(), "{}", [](o_txn_t *t) { t->device_caps &= ~QD_CAP_DISPLAY; });
    ASSERT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(calls_of("QD_dev_display_string").size(), 0u);
}

} // namespace
