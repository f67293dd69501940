// Card entry, card typing and the card class, run in-process on the
// scripted fake terminal through the device library's real queue and
// completion.  What the terminal was asked is read back from its calls
// record.
#include "comm/comm_quorvan.h"
#include "core/settings.h"
#include "fake_terminal_fixture.h"
#include "flows/card/flow_card.h"
#include "flows/flows.h"
#include "flows/prompt/flow_prompt.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace {

using fixture::json;
using fixture::Prep;

// One string holds both tracks of the same card: the part from % to the first ? and the part from
// ; to the last ?. Number and expiry agree in both. It has no quote or backslash, so the tap test
// can splice it into a JSON script as it is.
const char *const VISA_TRACK =
    "%B4111111111111111^TEST/CARD^2712101000000000000?;4111111111111111=27121010000000000000?";

// Builds a machine with a single state that returns Q_SM_DONE at once. It has the signature of the
// flow hooks, so it can be put in place of the completion flow, and a chip read that reaches the
// completion ends the run as a success.
Q_state_machine_t *ends_done(void) {
    Q_state_machine_t *sm = Q_state_machine_create(0, 0, "stand-in", 0);
    Q_state_machine_insert_state(
        sm, 1, 0, "done", [](void *, uint64_t *) { return static_cast<int>(Q_SM_DONE); }, nullptr, nullptr);
    return sm;
}

class CardFlow : public fixture::FakeTerminalFlow {
  protected:
    // Both flow hooks are globals, so their values are kept here before a test changes them. The
    // load hook is saved but left as it is; the reload test puts its own flow there.
    void SetUp() override {
        FakeTerminalFlow::SetUp();
        saved_load = o_cardentry_load_flow;
        // The completion's own road (final data to the payment server,
        // reversals) is tested with a server in flow_emv_test.
        saved_complete = o_cardentry_emvcomplete_flow;
        o_cardentry_emvcomplete_flow = ends_done;
    }
    // Puts the hooks back, since a replaced flow would otherwise stay in force for later tests in
    // the same process. The settings are destroyed just when a test made them and has not already
    // destroyed them itself.
    void TearDown() override {
        FakeTerminalFlow::TearDown();
        o_cardentry_load_flow = saved_load;
        o_cardentry_emvcomplete_flow = saved_complete;
        if (settings_made) {
            o_settings_destroy();
        }
    }
    // The settings file holds the [ordanel] keys given.
    void settings(const std::string &ordanel_keys) {
        // Call this before the machine runs, so that the flow reads these keys. The file goes into
        // the fixture's own directory, and a second call writes over the first file.
        std::string path = dir.path() + "/ordanel.ini";
        std::ofstream(path) << "[ordanel]\n" << ordanel_keys;
        char err[256] = {0};
        ASSERT_TRUE(o_settings_init(path.c_str(), err, sizeof err)) << err;
        // Set after the ASSERT on purpose: a failed ASSERT returns from this helper, and TearDown
        // must not destroy settings that were never made.
        settings_made = true;
    }
    // A terminal that reads chip, tap and swipe, for a merchant that allows
    // both kinds of chip read; a sale of 10.00.
    void on_terminal(Q_state_machine_t *m, const std::string &script, const Prep &prep = nullptr) {
        // The prep runs last, so a test can override the defaults set here, for instance to use up
        // the entry attempts. The amount of 10.00 is what the continuation test later sees as
        // 1000.
        begin(m, script, [&](o_txn_t *t) {
            t->merchinfo->emv_contact_allowed = true;
            t->merchinfo->emv_contactless_allowed = true;
            Q_hash_dict_insert(t->request, "amount", "10.00");
            if (prep) {
                prep(t);
            }
        });
    }
    // True while settings made by settings() are alive. A test that destroys them itself must
    // clear this, or TearDown destroys them a second time.
    bool settings_made = false;
    Q_state_machine_t *(*saved_load)(void) = nullptr;
    Q_state_machine_t *(*saved_complete)(void) = nullptr;
};

// The terminal's payment starts, each with the interfaces it was offered.
std::vector<int> offered(const std::vector<json> &starts) {
    // Keeps the order of the calls, so element 0 is the first request and element 1 is what was
    // offered after the first refusal.
    std::vector<int> out;
    for (const json &c : starts) {
        out.push_back(c["args"]["interfaces"].get<int>());
    }
    return out;
}

// The scripted answers are used in order, one for each payment start. The first refuses the swipe
// and raises failed_swipe to 1, the second reads the chip, and the run ends as a success with the
// reject reason of the first attempt still on the transaction.
TEST_F(CardFlow, ChipCardSwipedIsAskedToInsertAndCountedAsSwipe) {
    on_terminal(o_create_state_machine_payment_device(),
                R"({"QD_dev_payment_start": [{"result": "CHIPCARDSWIPED", "data": {"card": "chip_swiped"}},
                                              {"data": {"card": "chip"}}]})");
    ASSERT_EQ(run(), Q_SM_DONE) << verbiage();
    EXPECT_EQ(txn->reject_reason, O_REJECT_CHIP_CARD_SWIPED);
    EXPECT_EQ(txn->failed_swipe, 1u);
    EXPECT_TRUE(txn->chip_seen);
    EXPECT_EQ(calls_of("QD_dev_payment_start").size(), 2u);
    // The fallback message was shown and the card asked out before the
    // second request.
    auto all = calls();
    // An ASSERT, because the next line indexes element 1 and would read past the end of a shorter
    // record.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[1]["op"], "QD_dev_display_string");
    EXPECT_FALSE(card("icc").empty());
    // The same bit that chip_waiting sets for a chip read that has stopped and waits for the
    // continuation.
    EXPECT_EQ(txn->emv_flags, 0x20u);
}

TEST_F(CardFlow, TapAnsweringWithTrackDataIsABadTapAndDisablesContactless) {
    on_terminal(o_create_state_machine_payment_device(),
                std::string(R"({"QD_dev_payment_start": [{"data": {"rfid": "yes", "trackdata": ")") +
                    VISA_TRACK + R"("}}, {"data": {"card": "swipe"}}]})");
    ASSERT_EQ(run(), Q_SM_DONE) << verbiage();
    EXPECT_EQ(txn->reject_reason, O_REJECT_BAD_TAP);
    // The interfaces are bit masks, so the checks below pick out the tap bit and say nothing about
    // the other interfaces offered.
    auto modes = offered(calls_of("QD_dev_payment_start"));
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0] & O_ENTRY_TAP, O_ENTRY_TAP);
    EXPECT_EQ(modes[1] & O_ENTRY_TAP, 0) << "contactless offered again after a bad tap";
    EXPECT_EQ(card("rfid"), "") << "the refused tap's marks stay out of the swipe's card data";
}

// A failed chip read does not end the request; the card is asked for again. Unlike the marks of a
// refused tap, the fallback mark has to survive into the second read's card data, because the
// request to the payment server is built from it.
TEST_F(CardFlow, ChipFailureThenSwipeIsAFallbackSwipe) {
    on_terminal(o_create_state_machine_payment_device(),
                R"({"QD_dev_payment_start": [{"result": "FAILURE_ICC"}, {"data": {"card": "swipe"}}]})");
    ASSERT_EQ(run(), Q_SM_DONE) << verbiage();
    EXPECT_EQ(txn->reject_reason, O_REJECT_BAD_INSERT);
    EXPECT_EQ(card("emv_fallback"), "chipmalfunction");
    EXPECT_EQ(card("offline_decline"), "");
    // The payment server is told the swipe is a fallback.
    o_txn_load_card_data_into_quorvan_req(txn);
    ASSERT_NE(txn->quorvan_request, nullptr);
    EXPECT_STREQ(Q_hash_dict_get(txn->quorvan_request, "emv_fallback"), "chipmalfunction");
    EXPECT_FALSE(card("trackdata").empty());
    EXPECT_EQ(calls_of("QD_dev_payment_start").size(), 2u);
}

// The reload begins by having the card taken out (the load's first step,
// asked for because the terminal said it is not loaded).
TEST_F(CardFlow, UnloadedTerminalIsReloadedOnce) {
    // The whole load is replaced by the flow that asks for the card to be removed, so one
    // QD_dev_remove_card call in the record means one reload. The second DEVICENOTLOADED must end
    // in an error and not in another reload, which would otherwise go round for as long as the
    // terminal gave that answer.
    o_cardentry_load_flow = o_create_state_machine_removecard;
    on_terminal(
        o_create_state_machine_payment_device(),
        R"({"QD_dev_payment_start": [{"result": "DEVICENOTLOADED"}, {"result": "DEVICENOTLOADED"}]})");
    ASSERT_EQ(run(), Q_SM_ERROR);
    EXPECT_EQ(calls_of("QD_dev_remove_card").size(), 1u);
    EXPECT_EQ(txn->result_code, O_ERR_DEVICE_NOT_LOADED);
    EXPECT_EQ(verbiage(), "Device not loaded");
    EXPECT_EQ(txn->loads_needed, 0xEu);
    EXPECT_EQ(calls_of("QD_dev_payment_start").size(), 2u);
}

// An over-limit tap ends the card entry without card data and leaves the
// count of empty reads to the sale; the entry refuses to start once the sale
// has counted two.
TEST_F(CardFlow, OverLimitTapEndsTheEntryEmptyAndTwoEmptyReadsStopIt) {
    on_terminal(o_create_state_machine_cardentry(),
                R"({"QD_dev_payment_start": [{"result": "CLESS_OVERLIMIT"}, {"data": {"card": "chip"}}]})");
    // Done here does not mean that a card was read: the chip answer scripted second is not used in
    // this run, and the caller has to notice the empty card data itself.
    ASSERT_EQ(run(), Q_SM_DONE) << verbiage();
    EXPECT_EQ(txn->reject_reason, O_REJECT_OVER_TRAN_LIMIT_TAP);
    EXPECT_EQ(txn->failed_tap, 1u);
    EXPECT_EQ(card("icc"), "") << "an over-limit tap gives no card data";
    EXPECT_EQ(txn->empty_reads, 0u) << "the sale counts the empty read, not the entry";

    // The test plays the sale's part by setting the count by hand. The transaction is kept and
    // just the machine is replaced, so the new entry finds the count of 2 when it starts.
    txn->empty_reads = 2;
    Q_state_machine_destroy(sm);
    sm = o_create_state_machine_cardentry();
    EXPECT_EQ(run(), Q_SM_ERROR);
    EXPECT_EQ(txn->result_code, O_ERR_DEVICE_ERROR);
    EXPECT_EQ(verbiage(), "Could not capture card data");
    // The call record covers both runs. A count still at 1 shows that the second entry stopped
    // before it asked the terminal for anything.
    EXPECT_EQ(calls_of("QD_dev_payment_start").size(), 1u);
}

TEST_F(CardFlow, PaymentOutcomesEndWithTheirResults) {
    // A card's own decline and a bad PIN give the same code and the same verbiage. The
    // offline_decline mark in the card data, "carddecline" or "badpin", is what tells them apart
    // afterwards.
    struct Case {
        const char *step;
        int code;
        const char *verbiage;
        const char *offline_decline;
    };
    // Each of these answers ends the request after one payment start, in contrast to the chip
    // failure and the chip card swiped, which lead to a second one. For a general failure the
    // terminal's error text is carried into the verbiage, where it appears twice.
    const Case cases[] = {
        {R"({"result": "TIMEOUT"})", O_ERR_TIMEOUT, "Timeout waiting for card presentation", ""},
        {R"({"result": "CANCEL"})", O_ERR_CANCELED, "Canceled", ""},
        {R"({"result": "CARDREMOVED"})", O_ERR_EMV_CARD_REMOVED, "Card removed", ""},
        {R"({"result": "CARDAPPBLOCKED"})", O_ERR_CARD_OR_APP_BLOCKED, "Card or app blocked", ""},
        {R"({"result": "CARDDECLINE"})", O_ERR_EMV_CARD_DENY, "Declined by card", "carddecline"},
        {R"({"result": "BADPIN"})", O_ERR_EMV_CARD_DENY, "Declined by card", "badpin"},
        {R"({"result": "GENERICFAIL", "error": "reader fault"})", O_ERR_DEVICE_ERROR,
         "Failure - Payment: (reader fault) reader fault", ""},
    };
    for (const Case &c : cases) {
        on_terminal(o_create_state_machine_payment_device(),
                    std::string(R"({"QD_dev_payment_start": [)") + c.step + "]}");
        // EXPECT and not ASSERT, so one failing case does not hide the ones after it; the step
        // text names the case in the output.
        EXPECT_EQ(run(), Q_SM_ERROR) << c.step;
        EXPECT_EQ(txn->result_code, c.code) << c.step;
        EXPECT_EQ(verbiage(), c.verbiage) << c.step;
        EXPECT_EQ(card("offline_decline"), c.offline_decline) << c.step;
    }
}

TEST_F(CardFlow, CardWaitComesFromTheSetting) {
    struct Case {
        const char *keys;
        int64_t ms;
    };
    // The setting is in seconds and the result in milliseconds. A missing, empty or non-numeric
    // value gives -1. The largest value that still fits is 9223372036854775, which times 1000 is
    // 9223372036854775000; one second more would pass INT64_MAX (9223372036854775807) and is held
    // at that limit instead of wrapping to a negative wait.
    const Case cases[] = {
        {"cardwait=60\n", 60000},
        {"", -1},
        {"cardwait=\n", -1},
        {"cardwait=9223372036854775\n", 9223372036854775000},
        {"cardwait=9223372036854776\n", INT64_MAX},
        {"cardwait=soon\n", -1},
    };
    for (const Case &c : cases) {
        settings(c.keys);
        EXPECT_EQ(o_cardentry_cardwait_ms(), c.ms) << c.keys;
        // Each case needs settings of its own, so these are taken down here and the flag is
        // cleared to keep TearDown from doing it again.
        o_settings_destroy();
        settings_made = false;
    }
    // The second half follows the value through the flow: 60 in the file must reach the terminal
    // as a timeout of 60000 in the payment start.
    settings("cardwait=60\n");
    on_terminal(o_create_state_machine_payment_device(), "{}");
    ASSERT_EQ(run(), Q_SM_DONE) << verbiage();
    auto starts = calls_of("QD_dev_payment_start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["args"]["timeout_ms"], 60000);
}

TEST_F(CardFlow, NoInterfaceLeftEndsTheRequest) {
    // Each interface has its own count of failures. With all three at 3 there is nothing left to
    // offer, so the flow ends with a bad read before the terminal is asked at all.
    on_terminal(o_create_state_machine_payment_device(), "{}",
                [](o_txn_t *t) { t->failed_insert = t->failed_tap = t->failed_swipe = 3; });
    EXPECT_EQ(run(), Q_SM_ERROR);
    EXPECT_EQ(txn->result_code, O_ERR_BAD_READ);
    EXPECT_EQ(verbiage(), "Max card entry attempts reached");
    EXPECT_TRUE(calls_of("QD_dev_payment_start").empty());
}

// A chip read that stopped for the continuation, as a debit card.
void chip_waiting(o_txn_t *t) {
    // Puts the transaction into the state that a chip read leaves behind, so the continuation and
    // the cancel can be tested without running a payment start first. The debit class is what
    // makes the continuation tell the terminal is_debit.
    t->entry_flags = O_ENTRY_CHIP_READ;
    t->emv_flags = 0x20;
    t->card_class = O_CLASS_DEBIT;
}

TEST_F(CardFlow, ContinuationCarriesTheChipTransactionOn) {
    on_terminal(o_create_state_machine_payment_device_continue(), "{}", chip_waiting);
    ASSERT_EQ(run(), Q_SM_DONE) << verbiage();
    auto asked = calls_of("QD_dev_payment_continue");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["args"]["is_debit"], true);
    // The request's "10.00" goes to the terminal as a whole number of hundredths: 1000.
    EXPECT_EQ(asked[0]["args"]["amount"], 1000);
    // The whole value is compared, so this also proves that the waiting bit 0x20 set by
    // chip_waiting was taken away when 0x40 was set.
    EXPECT_EQ(txn->emv_flags, 0x40u) << "the terminal asked for a completion";

    struct Case {
        const char *step;
        int code;
        const char *verbiage;
    };
    // A chip failure is final at this point. During the payment start the same FAILURE_ICC leads
    // to another card request with a swipe as fallback, but here it ends the run with a bad read.
    const Case cases[] = {
        {R"({"result": "TIMEOUT"})", O_ERR_TIMEOUT, "Timeout continuing payment"},
        {R"({"result": "FAILURE_ICC"})", O_ERR_BAD_READ, "Chip read failure"},
        {R"({"result": "CARDDECLINE"})", O_ERR_EMV_CARD_DENY, "Declined by card"},
        {R"({"result": "GENERICFAIL", "error": "kernel"})", O_ERR_DEVICE_ERROR,
         "Failure - EMV Continue: (kernel) kernel"},
    };
    for (const Case &c : cases) {
        on_terminal(o_create_state_machine_payment_device_continue(),
                    std::string(R"({"QD_dev_payment_continue": [)") + c.step + "]}", chip_waiting);
        EXPECT_EQ(run(), Q_SM_ERROR) << c.step;
        EXPECT_EQ(txn->result_code, c.code) << c.step;
        EXPECT_EQ(verbiage(), c.verbiage) << c.step;
    }

    // A swiped card has nothing to continue.
    on_terminal(o_create_state_machine_payment_device_continue(), "{}");
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_TRUE(calls_of("QD_dev_payment_continue").empty());
}

TEST_F(CardFlow, EmvStartIsCanceledOnlyWhenLeftWaiting) {
    on_terminal(o_create_state_machine_emvstartcancel(), "{}", chip_waiting);
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(calls_of("QD_dev_payment_start_cancel").size(), 1u);
    // The cancel must also clear the waiting bit, or the transaction would still claim a chip read
    // that the terminal has dropped.
    EXPECT_EQ(txn->emv_flags & 0x20, 0u);

    on_terminal(o_create_state_machine_emvstartcancel(), "{}");
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_TRUE(calls_of("QD_dev_payment_start_cancel").empty());
}

/* ---- card class ---- */

void prompting_merchant(o_txn_t *t) {
    // A prompt needs both card kinds and also both Visa networks. The last case of the next test
    // takes Visa debit away from this setup, and the class is then settled as credit without
    // asking.
    t->merchinfo->card_kinds = O_CLASS_CREDIT | O_CLASS_DEBIT;
    t->merchinfo->card_types = QC_CARDTYPE_VISA | QC_CARDTYPE_VISADEBIT;
    t->card_type = QC_CARDTYPE_VISA;
}

TEST_F(CardFlow, CardClassOffersWhatMerchantTerminalAndChipAllow) {
    struct Case {
        const char *what;
        Prep prep;
        int pclass;
        int prompt; // bits offered, 0: settled without a prompt
        uint32_t cls;
        uint32_t network;
    };
    // The prompt bits are the terminal's, not the O_CLASS values: 0x03 is credit and debit, and
    // 0x0F adds the two EBT balances. The return case has the EBT kinds, a cash sale permission
    // and a food amount, and still gets 0x03, because those do not permit an EBT return. Where the
    // prompt is 0, the scripted answer goes unused and the class comes from what was left to
    // choose.
    const Case cases[] = {
        {"credit and debit asked", prompting_merchant, 1, 0x03, O_CLASS_CREDIT, QC_CARDTYPE_VISA},
        {"a return without ebtfsreturn offers no EBT",
         [](o_txn_t *t) {
             prompting_merchant(t);
             t->merchinfo->card_kinds |= O_CLASS_EBT_FOOD | O_CLASS_EBT_CASH;
             Q_hash_dict_insert(t->merchinfo->perms, "ebtcbsale", "1");
             Q_hash_dict_insert(t->request, "o_foodamount", "4.00");
         },
         2, 0x03, O_CLASS_CREDIT, QC_CARDTYPE_VISA},
        {"a balance inquiry with both EBT balances offers both",
         [](o_txn_t *t) {
             prompting_merchant(t);
             t->merchinfo->card_kinds |= O_CLASS_EBT_FOOD | O_CLASS_EBT_CASH;
             Q_hash_dict_insert(t->merchinfo->perms, "ebtfsbalance", "1");
             Q_hash_dict_insert(t->merchinfo->perms, "ebtcbbalance", "1");
         },
         3, 0x0F, O_CLASS_CREDIT, QC_CARDTYPE_VISA},
        {"no PIN on the terminal: no debit",
         [](o_txn_t *t) {
             prompting_merchant(t);
             t->device_caps &= ~QD_CAP_PIN;
         },
         1, 0, O_CLASS_CREDIT, QC_CARDTYPE_VISA},
        {"the chip allows only debit",
         [](o_txn_t *t) {
             prompting_merchant(t);
             t->allowed_classes = O_CLASS_DEBIT;
         },
         1, 0, O_CLASS_DEBIT, QC_CARDTYPE_OTHERDEBIT},
        {"no Visa debit prompting: credit",
         [](o_txn_t *t) {
             prompting_merchant(t);
             t->merchinfo->card_types = QC_CARDTYPE_VISA;
         },
         1, 0, O_CLASS_CREDIT, QC_CARDTYPE_VISA},
    };
    for (const Case &c : cases) {
        on_terminal(o_create_state_machine_cardclass(),
                    R"({"QD_dev_cardclass": [{"data": {"cardclass": "1"}}]})", c.prep);
        int pclass = c.pclass;
        // The function given to the seam is a lambda without a capture. It can read a static but
        // not the loop's local value, so the case's action type is passed through this variable,
        // which must be set before the run.
        static int current;
        current = pclass;
        txn_seam().quorvan_action_type = [](o_txn_t *) { return current; };
        EXPECT_EQ(run(), Q_SM_DONE) << c.what << ": " << verbiage();
        auto asked = calls_of("QD_dev_cardclass");
        if (c.prompt == 0) {
            EXPECT_TRUE(asked.empty()) << c.what;
        } else {
            ASSERT_EQ(asked.size(), 1u) << c.what;
            EXPECT_EQ(asked[0]["args"]["classes"], c.prompt) << c.what;
        }
        EXPECT_EQ(txn->card_class, c.cls) << c.what;
        EXPECT_EQ(txn->card_type, c.network) << c.what;
    }
}

// A card the typing could not type: the merchant takes other-network
// debit and gift.
void untyped_card(o_txn_t *t) {
    // Class O_CLASS_UNTYPED with type 0 is what card typing leaves for a swipe it cannot type, as
    // ClassProcessingSettlesOrRefuses shows. The selection is thus tested from the point where
    // typing hands over.
    t->card_class = O_CLASS_UNTYPED;
    t->card_type = 0;
    t->merchinfo->card_kinds = O_CLASS_CREDIT | O_CLASS_DEBIT | O_CLASS_OTHERDEBIT | O_CLASS_GIFT;
    t->merchinfo->card_types = QC_CARDTYPE_VISA | QC_CARDTYPE_OTHERDEBIT;
    o_enc_dict_insert(t->card_data, "trackdata", ";6006490000000004=27121200000000000000?");
}

TEST_F(CardFlow, DebitOnAnUnknownTypeCardGoesOnToThePin) {
    settings("unsupportedcard=txnreq\n");
    on_terminal(o_create_state_machine_cardclass(), R"({"QD_dev_cardclass": [{"data": {"cardclass": "2"}}]})",
                untyped_card);
    sale_like();
    ASSERT_EQ(run(), Q_SM_DONE) << verbiage();
    auto asked = calls_of("QD_dev_cardclass");
    ASSERT_EQ(asked.size(), 1u);
    // 0x12 is 0x10 for gift plus 0x02 for debit. Credit is left out although this merchant takes
    // it.
    EXPECT_EQ(asked[0]["args"]["classes"], 0x12) << "gift and debit offered";
    // Both debit bits are set here, unlike the plain O_CLASS_DEBIT that a typed Visa gets from the
    // same button.
    EXPECT_EQ(txn->card_class, O_CLASS_DEBIT | O_CLASS_OTHERDEBIT);
    EXPECT_EQ(txn->card_type, QC_CARDTYPE_OTHERDEBIT);
    EXPECT_NE(txn->result_code, O_ERR_NONFINANCIAL);

    // The PIN machine runs on the same transaction, so it works from the class and type just
    // settled. The finished machine is destroyed first because sm is about to be overwritten.
    Q_state_machine_destroy(sm);
    sm = o_create_state_machine_pin();
    ASSERT_EQ(run(), Q_SM_DONE) << verbiage();
    EXPECT_EQ(calls_of("QD_dev_pin").size(), 1u);
}

TEST_F(CardFlow, GiftChosenGetsTheNonFinancialAnswer) {
    settings("unsupportedcard=txnreq\n");
    on_terminal(o_create_state_machine_cardclass(),
                R"({"QD_dev_cardclass": [{"data": {"cardclass": "16"}}]})", untyped_card);
    sale_like();
    // The non-financial answer ends the machine with an error status even though data is returned.
    // Callers tell it from a real failure by the result code and the result kind, and the track
    // read from the card is in the result unchanged.
    ASSERT_EQ(run(), Q_SM_ERROR);
    EXPECT_EQ(txn->result_code, O_ERR_NONFINANCIAL);
    EXPECT_EQ(verbiage(), "non-financial data returned");
    EXPECT_EQ(result("trackdata"), ";6006490000000004=27121200000000000000?");
    EXPECT_EQ(txn->result_kind, O_RESULT_KIND_NONFINANCIAL);
}

// The terminal answers the bit of the button pressed, in the bits it was
// offered: the debit button is debit, not credit (whose class value is 2).
TEST_F(CardFlow, CardClassAnswerIsTheBitOffered) {
    const struct {
        const char *answer;
        uint32_t cls;
        uint32_t type;
    } cases[] = {{"1", O_CLASS_CREDIT, QC_CARDTYPE_VISA}, {"2", O_CLASS_DEBIT, QC_CARDTYPE_VISADEBIT}};
    // The button decides the network as well as the class: the card starts as Visa in both cases,
    // and answer 2 moves it to Visa debit.
    for (const auto &c : cases) {
        on_terminal(o_create_state_machine_cardclass(),
                    std::string(R"({"QD_dev_cardclass": [{"data": {"cardclass": ")") + c.answer + "\"}}]}",
                    prompting_merchant);
        sale_like();
        ASSERT_EQ(run(), Q_SM_DONE) << c.answer << ": " << verbiage();
        ASSERT_EQ(calls_of("QD_dev_cardclass").size(), 1u) << c.answer;
        EXPECT_EQ(txn->card_class, c.cls) << c.answer;
        EXPECT_EQ(txn->card_type, c.type) << c.answer;
    }
}

TEST_F(CardFlow, CardClassSelectionEnds) {
    struct Case {
        const char *step;
        int status;
        int code;
        const char *verbiage;
    };
    // A prompt that cannot run counts as canceled. The answer 99 is 0x63, which contains both the
    // credit bit 1 and the debit bit 2, yet it is refused: an answer has to be one of the offered
    // bits, and testing it with a mask would wrongly accept this one.
    const Case cases[] = {
        {R"({"result": "CANNOTRUN"})", Q_SM_ERROR, O_ERR_CANCELED, "Canceled"},
        {R"({"result": "TIMEOUT"})", Q_SM_ERROR, O_ERR_TIMEOUT, "Timeout waiting for card class selection"},
        {R"({"data": {"cardclass": "99"}})", Q_SM_ERROR, O_ERR_INTERNAL_ERROR, "Unknown card selected"},
    };
    for (const Case &c : cases) {
        on_terminal(o_create_state_machine_cardclass(),
                    std::string(R"({"QD_dev_cardclass": [)") + c.step + "]}", prompting_merchant);
        sale_like();
        EXPECT_EQ(run(), c.status) << c.step;
        EXPECT_EQ(txn->result_code, c.code) << c.step;
        EXPECT_EQ(verbiage(), c.verbiage) << c.step;
    }
}

/* ---- card typing ---- */

class CardType : public fixture::FakeTerminalFlow {
  protected:
    // No machine is given, because these tests call the typing functions directly. The prep runs
    // after the defaults, so it can replace them, as the card request in the BIN range test does
    // with the action.
    void typed(uint32_t type, uint32_t entry, const Prep &prep = nullptr) {
        begin(nullptr, "{}", [&](o_txn_t *t) {
            t->card_type = type;
            t->entry_flags = entry;
            t->action = O_ACTION_TXNREQUEST;
            if (prep) {
                prep(t);
            }
        });
    }
    // Puts a payment server's answer and status straight on the transaction, so the online verdict
    // can be tested with nothing sent. Call it after typed(), which sets up the transaction it
    // writes to.
    void answer(std::initializer_list<std::pair<const char *, const char *>> keys) {
        txn->quorvan_response = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        for (const auto &kv : keys) {
            Q_hash_dict_insert(txn->quorvan_response, kv.first, kv.second);
        }
        txn->quorvan_status = 1;
    }
};

TEST_F(CardType, ClassProcessingSettlesOrRefuses) {
    struct Case {
        const char *what;
        uint32_t type;
        uint32_t entry;
        uint32_t kinds;
        uint32_t types;
        int r;
        uint32_t cls;
        uint32_t type_after;
        const char *verbiage;
    };
    // Q_SM_NEXT does not promise a class: the last case goes on with class 0 for the prompt to
    // fill, while the same card read by chip is settled as credit. The two refusals differ as
    // well. Amex fails because its type is not listed, whereas gift is listed as a type but
    // missing from the merchant's kinds, and each has its own message.
    const Case cases[] = {
        {"Visa at a debit-only merchant", QC_CARDTYPE_VISA, 0, O_CLASS_DEBIT, QC_CARDTYPE_VISA, Q_SM_NEXT,
         O_CLASS_DEBIT, QC_CARDTYPE_VISADEBIT, ""},
        {"Visa the merchant does not list, debit taken", QC_CARDTYPE_VISA, 0, O_CLASS_DEBIT, QC_CARDTYPE_MC,
         Q_SM_NEXT, O_CLASS_DEBIT, QC_CARDTYPE_VISADEBIT, ""},
        {"Amex at a merchant without it", QC_CARDTYPE_AMEX, 0, O_CLASS_CREDIT, QC_CARDTYPE_VISA, Q_SM_ERROR,
         0, QC_CARDTYPE_AMEX, "Merchant does not accept this card type"},
        {"gift at a merchant without gift", QC_CARDTYPE_GIFT, 0, O_CLASS_CREDIT, QC_CARDTYPE_GIFT, Q_SM_ERROR,
         0, QC_CARDTYPE_GIFT, "Merchant account not configured for this card"},
        {"an untyped swipe has class 1", 0, 0, O_CLASS_CREDIT, QC_CARDTYPE_VISA, Q_SM_DONE, O_CLASS_UNTYPED,
         0, ""},
        {"an untyped chip is refused", 0, O_ENTRY_CHIP_READ, O_CLASS_CREDIT, QC_CARDTYPE_VISA, Q_SM_ERROR, 0,
         0, "Card not supported"},
        {"a chip Visa is credit", QC_CARDTYPE_VISA, O_ENTRY_CHIP_READ, O_CLASS_CREDIT | O_CLASS_DEBIT,
         QC_CARDTYPE_VISA, Q_SM_NEXT, O_CLASS_CREDIT, QC_CARDTYPE_VISA, ""},
        {"a swiped Visa with credit and debit is left to the prompt", QC_CARDTYPE_VISA, 0,
         O_CLASS_CREDIT | O_CLASS_DEBIT, QC_CARDTYPE_VISA, Q_SM_NEXT, 0, QC_CARDTYPE_VISA, ""},
    };
    for (const Case &c : cases) {
        typed(c.type, c.entry, [&](o_txn_t *t) {
            t->merchinfo->card_kinds = c.kinds;
            t->merchinfo->card_types = c.types;
        });
        EXPECT_EQ(o_cardtype_process_cardclass(txn, nullptr), c.r) << c.what;
        EXPECT_EQ(txn->card_class, c.cls) << c.what;
        EXPECT_EQ(txn->card_type, c.type_after) << c.what;
        EXPECT_EQ(verbiage(), c.verbiage) << c.what;
    }
}

// A chip card the server cannot type is refused: for "SETUP_CARDTYPE" as not
// supported with the server's verbiage, for another code as the server's
// error, and with no code at all as "Card not supported".
TEST_F(CardType, UntypedChipCardIsRefusedByTheServersCode) {
    struct Case {
        const char *what;
        const char *cardtype, *code;
        int result_code;
        const char *verbiage, *msoft_code;
    };
    // In the first case the server names a known type, VISA, and the card is refused all the same,
    // so the code outweighs the type. The server's verbiage is used when there is a code; an empty
    // code is treated like a missing one and gives the fixed text.
    const Case cases[] = {
        {"SETUP_CARDTYPE", "VISA", "SETUP_CARDTYPE", O_ERR_CARD_NOT_SUPPORTED, "Card type not set up",
         "SETUP_CARDTYPE"},
        {"another code", "UNKNOWN", "DECLINE_X", O_ERR_QUORVAN_ERROR, "Card type not set up", "DECLINE_X"},
        {"no code", "UNKNOWN", nullptr, O_ERR_CARD_NOT_SUPPORTED, "Card not supported", "<none>"},
        {"an empty code", "UNKNOWN", "", O_ERR_CARD_NOT_SUPPORTED, "Card not supported", "<none>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        typed(0, O_ENTRY_CHIP_READ, [](o_txn_t *t) {
            t->merchinfo->card_kinds = O_CLASS_CREDIT;
            t->merchinfo->card_types = QC_CARDTYPE_VISA;
        });
        answer({{"cardtype", c.cardtype},
                {"verbiage", "Card type not set up"},
                {"rcpt_entry", "CHIP"},
                {"pclevel", ""}});
        // A null code leaves the key out of the answer altogether, which keeps that case apart
        // from the one with an empty string.
        if (c.code != nullptr) {
            Q_hash_dict_insert(txn->quorvan_response, "msoft_code", c.code);
        }
        EXPECT_EQ(o_cardtype_online_verdict(txn), Q_SM_ERROR);
        EXPECT_EQ(txn->result_code, c.result_code);
        EXPECT_EQ(verbiage(), c.verbiage);
        EXPECT_EQ(result("code"), "DENY");
        EXPECT_EQ(result("msoft_code"), c.msoft_code);
        // The receipt fields are taken over even though the card is refused, and the server's
        // empty pclevel becomes "0".
        EXPECT_STREQ(Q_hash_dict_get(txn->rcpt_data, "rcpt_entry"), "CHIP");
        EXPECT_STREQ(Q_hash_dict_get(txn->rcpt_data, "pclevel"), "0");
    }
}

TEST_F(CardType, OnlineAnswerTypesTheCardAndMarksItsMac) {
    typed(0, 0, [](o_txn_t *t) {
        t->merchinfo->card_kinds = O_CLASS_CREDIT;
        t->merchinfo->card_types = QC_CARDTYPE_VISA;
        t->device_caps = QD_CAP_MAC;
    });
    // The server's "yes" answers turn into transaction state: mac_required sets both
    // mac_ms_required and an entry flag, and emv_capable sets another entry flag. This passes
    // because the terminal has the MAC capability.
    answer({{"cardtype", "VISA"},
            {"msoft_code", "INT_SUCCESS"},
            {"mac_required", "yes"},
            {"token", "tk-1"},
            {"emv_capable", "yes"}});
    EXPECT_EQ(o_cardtype_online_verdict(txn), Q_SM_NEXT) << verbiage();
    EXPECT_EQ(txn->card_type, QC_CARDTYPE_VISA);
    EXPECT_EQ(txn->card_class, O_CLASS_CREDIT);
    EXPECT_TRUE(txn->mac_ms_required);
    EXPECT_EQ(result("token"), "tk-1");
    EXPECT_EQ(txn->entry_flags & (O_ENTRY_MAC_MS | O_ENTRY_EMV_CAPABLE),
              O_ENTRY_MAC_MS | O_ENTRY_EMV_CAPABLE);

    // The same card on a terminal that cannot MAC.
    typed(0, 0, [](o_txn_t *t) {
        t->merchinfo->card_kinds = O_CLASS_CREDIT;
        t->merchinfo->card_types = QC_CARDTYPE_VISA;
        t->device_caps = 0;
    });
    answer({{"cardtype", "VISA"}, {"msoft_code", "INT_SUCCESS"}, {"mac_required", "yes"}});
    // The type and class would be accepted as before; the missing capability alone turns the
    // answer into a refusal.
    EXPECT_EQ(o_cardtype_online_verdict(txn), Q_SM_ERROR);
    EXPECT_EQ(verbiage(), "Error card class requires MACing: Device does not support MACing");
}

TEST_F(CardType, FirstFailureOfACardEntryWinsButNotOneFromAnEarlierEntry) {
    typed(0, 0);
    // The first failure is the cause, and what follows it is often just a consequence, so a later
    // call must not replace the code or the text already set.
    o_cardtype_set_result(txn, O_ERR_CARD_NOT_SUPPORTED, "DECLINE_X", "first");
    o_cardtype_set_result(txn, O_ERR_QUORVAN_ERROR, nullptr, "second");
    EXPECT_EQ(verbiage(), "first");
    EXPECT_EQ(result("msoft_code"), "DECLINE_X");

    // Starting a new card entry lifts that protection. Without it, a failure left from the earlier
    // read would hide the real result of the re-read.
    o_txn_start_cardentry(txn);
    o_cardtype_set_result(txn, O_ERR_QUORVAN_ERROR, "INT_SUCCESS", "after the re-read");
    EXPECT_EQ(txn->result_code, O_ERR_QUORVAN_ERROR);
    EXPECT_EQ(verbiage(), "after the re-read");
}

TEST_F(CardType, EbtActionsSettleTheClass) {
    struct Case {
        const char *action;
        bool keyed_food;
        bool settled;
        uint32_t cls;
    };
    // The action name is matched without regard to case. A plain sale counts as EBT food when it
    // is keyed and has a food amount; without those the class is left at 0 for the later steps to
    // settle.
    const Case cases[] = {
        {"ebtfssale", false, true, O_CLASS_EBT_FOOD},
        {"EBTCBSALE", false, true, O_CLASS_EBT_CASH},
        {"sale", true, true, O_CLASS_EBT_FOOD},
        {"sale", false, false, 0},
    };
    for (const Case &c : cases) {
        typed(0, 0, [&](o_txn_t *t) {
            Q_hash_dict_insert(t->request, "action", c.action);
            if (c.keyed_food) {
                t->flags |= O_FLAG_KEY;
                Q_hash_dict_insert(t->request, "o_foodamount", "1.00");
            }
        });
        EXPECT_EQ(o_cardtype_check_ebt_action(txn), c.settled) << c.action;
        EXPECT_EQ(txn->card_class, c.cls) << c.action;
        EXPECT_EQ(txn->card_type, c.settled ? QC_CARDTYPE_EBT : 0u) << c.action;
    }
}

TEST_F(CardType, BinRangesTypeTheCardOrLeaveACardRequestNonFinancial) {
    // The service-wide ranges know Visa; the merchant's own add nothing.
    QC_binranges_t *global = nullptr;
    char err[128] = {0};
    // The test card has 16 digits and starts with 4, so this one range is enough to type it. The
    // ASSERT stops the test before a failed creation could be swapped into the service.
    ASSERT_EQ(QC_binranges_create(&global, "4:16:VISA", nullptr, nullptr, err, sizeof err), 0) << err;
    {
        // After the swap the local pointer holds the service's previous ranges, to be put back at
        // the end. The block releases the lock before the verdict runs.
        std::unique_lock lock(global_binrange_lock);
        std::swap(global, global_binrange);
    }
    typed(0, 0, [](o_txn_t *t) {
        t->merchinfo->card_kinds = O_CLASS_CREDIT;
        t->merchinfo->card_types = QC_CARDTYPE_VISA;
        o_enc_dict_insert(t->card_data, "trackdata", VISA_TRACK);
    });
    EXPECT_EQ(o_cardtype_offline_verdict(txn), Q_SM_NEXT) << verbiage();
    EXPECT_EQ(txn->card_type, QC_CARDTYPE_VISA);
    EXPECT_EQ(txn->card_class, O_CLASS_CREDIT);
    EXPECT_NE(txn->rcpt_data, nullptr);

    // This number starts with 7 and fits no range. For a card request that is not an error: the
    // type stays 0 and the card can still be returned as non-financial data.
    typed(0, 0, [](o_txn_t *t) {
        t->action = O_ACTION_CARDREQUEST;
        o_enc_dict_insert(t->card_data, "trackdata", ";7777770000000001=99120000000000000000?");
    });
    int r = o_cardtype_offline_verdict(txn);
    EXPECT_TRUE(r == Q_SM_DONE || r == Q_SM_NEXT) << verbiage();
    EXPECT_EQ(txn->card_type, 0u);
    {
        // The swap back must be reached, which is why the checks since the first swap are EXPECTs:
        // an ASSERT would leave the test early with its ranges still in the global. Afterwards the
        // local pointer holds the test's own ranges again, and those are what is destroyed.
        std::unique_lock lock(global_binrange_lock);
        std::swap(global, global_binrange);
    }
    QC_binranges_destroy(global);
}

} // namespace
