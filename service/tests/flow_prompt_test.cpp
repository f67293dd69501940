// The terminal prompts, tip and cash back, keyed and swiped entry and the
// stand-alone requests, run in-process against the scripted fake terminal
// through the device library's real queue and completion.  What the
// terminal was asked is read back from its calls record with a JSON parser.
#include "core/devices.h"
#include "core/txn.h"
#include "core_fixture.h"
#include "fake_terminal_fixture.h"
#include "flows/prompt/flow_prompt.h"
#include "gui/gui_bridge.h"

#include <corlane/clock.h>
#include <corlane/event.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;

namespace {

// Runs the prompt state machines one at a time against a scripted fake terminal and checks how
// each ends. A test calls begin() with a builder, a JSON script and a function that shapes the
// transaction; run() then drives the machine to its end, or step(), drain() and a manual clock
// walk it through its waits. The outcome is read from the fixture's txn (result code, verbiage,
// correction, chosen amounts) and from the calls the terminal recorded. The small functions at the
// top set up the conditions under which a prompt applies, and several tests spoil one of those
// conditions to show that the prompt then stays away.
const char *const DEBIT_TRACK = ";4512345678901234=27121200000000000000?";

using fixture::ALL_CAPS;
using fixture::Done;
using fixture::Prep;

// Adds nothing to the shared fixture except a suite name. GoogleTest builds a new fixture object
// for each TEST_F, while inside one test begin() is called again for each case, so anything set on
// the old transaction has to be set again by the next prep.
class PromptFlow : public fixture::FakeTerminalFlow {};

// A debit card swiped, its track in the card data: the PIN prompt applies.
void swiped_debit(o_txn_t *t) {
    // The class alone is not enough for a PIN: with class 4 and no track the machine ends in
    // O_ERR_INVALID_USE, because no account can be found to encrypt the PIN with.
    t->card_class = 4;
    // The dictionary is created only if the transaction has none, so card data already there is
    // kept, and a new one is stored in the transaction before the track goes in.
    o_enc_dict_insert(t->card_data != nullptr ? t->card_data : (t->card_data = o_enc_dict_create()),
                      "trackdata", DEBIT_TRACK);
}
// The class and the flag are both needed. SecurityCodeOnlyForGiftWithGiftpin drops one at a time,
// and in both cases the terminal is not asked.
void gift_giftpin(o_txn_t *t) {
    t->card_class = 64;
    t->flags |= O_FLAG_GIFTPIN;
}
void with_amount(o_txn_t *t) {
    Q_hash_dict_insert(t->request, "amount", "10.00");
}
// The food prompt uses the two amounts differently: its text shows the food amount, $4.00, while
// the amount handed to the terminal is the whole 10.00, as 1000 cents.
void with_food(o_txn_t *t) {
    Q_hash_dict_insert(t->request, "amount", "10.00");
    Q_hash_dict_insert(t->request, "o_foodamount", "4.00");
}
// The retry prompt reads send_state as the reason for asking. 2 is a reason that leads to a
// question; with 0, 1 or 3 the machine finishes without calling the terminal and the mapping cases
// would test nothing.
void retry_reason_2(o_txn_t *t) {
    t->send_state = 2;
}
// O_FLAG_AVS is what makes the prompt apply. Adding O_FLAG_KEY, clearing the flags or putting a
// zip in the card data beforehand each keeps the terminal from being asked.
void zip_asked(o_txn_t *t) {
    t->card_class = 2;
    t->flags |= O_FLAG_AVS;
}
// Meets the conditions of the tip prompt together: a configured percent list, an industry that
// takes tips and an amount above zero. The skip cases start from here and undo one condition each,
// so a condition added to the prompt must be met here too.
void tip_asked(o_txn_t *t) {
    Q_hash_dict_insert(t->merchinfo->settings, "tippercent", "15|18|20");
    t->merchinfo->industry = 0x8;
    Q_hash_dict_insert(t->request, "amount", "10.00");
}
// Counterpart of tip_asked for cash back. The industries are not interchangeable: 0x40 keeps the
// tip prompt away and 0x8 keeps the cash back prompt away, so one transaction set up this way
// never gets both prompts.
void cashback_asked(o_txn_t *t) {
    Q_hash_dict_insert(t->merchinfo->settings, "cashback", "yes");
    t->merchinfo->industry = 0x40;
    t->card_class = 4;
    Q_hash_dict_insert(t->request, "amount", "10.00");
}
// The transaction was canceled and its cancel flow runs: the terminal's
// answer reaches the prompt (before the cancel flow, the wait drops it).
void cancel_marked(o_txn_t *t) {
    // With this mark a CANCEL from the terminal means that the transaction ends. Without it the
    // same answer at the tip or cash back prompt is the cardholder declining, and the machine
    // finishes with Q_SM_DONE.
    t->cancel_mark = O_CANCEL_REQUEST;
    t->cancel_flow_started = true;
}
// The message and the list are both required: reqinput refuses a list request when either is
// empty. The bar separates the items, so this offers two.
void list_asked(o_txn_t *t) {
    Q_hash_dict_insert(t->request, "o_message", "Pick one");
    Q_hash_dict_insert(t->request, "o_inputlist", "Red|Green");
}
void input_zip(o_txn_t *t) {
    Q_hash_dict_insert(t->request, "o_inputtype", "zip");
}
void message(o_txn_t *t) {
    Q_hash_dict_insert(t->request, "o_message", "OK?");
}

// Marks a case in which the machine must leave result_code alone. It is never compared with the
// code itself; the loops replace it by the value read just before run().
constexpr int UNTOUCHED = -1;

// Table test of what each prompt makes of a cancel, a timeout, a correction, a failure and a
// refused call. The prompts differ on purpose in the table: a correction ends most of them with
// Q_SM_DONE and the correction flag, but is a plain failure at the amount confirmation, and a
// refused call stops most prompts while the food and retry confirmations go on.
TEST_F(PromptFlow, EveryPromptMapsTheTerminalsAnswers) {
    struct Case {
        const char *what;
        Q_state_machine_t *(*builder)(void);
        Prep prep;
        // Used twice, as the key under which the step is scripted and as the name under which the
        // recorded calls are counted, so it has to be the name the fake terminal uses for both.
        const char *op;
        const char *step; // the step the terminal plays; NULL: the call is refused
        int status;
        int code; // UNTOUCHED: no result set
        const char *verbiage;
        // Expected value of txn->correction. A corrected prompt still ends with Q_SM_DONE and
        // leaves the result code alone, so this flag is what tells it apart from an ordinary
        // answer.
        bool correction;
    };
    // Failure texts have the form "(reason) reason". The reason is the step's error text when it
    // gives one, so BADPIN with "pad jammed" yields "(pad jammed) pad jammed"; without an error
    // text it is the result name, so DECLINE yields "(DECLINE) DECLINE". Verbiage is compared to
    // the letter, which makes this table the place to update when a message changes.
    const Case cases[] = {
        {"pin cancel", o_create_state_machine_pin, swiped_debit, "QD_dev_pin", R"({"result": "CANCEL"})",
         Q_SM_ERROR, O_ERR_CANCELED, "Canceled", false},
        {"pin timeout", o_create_state_machine_pin, swiped_debit, "QD_dev_pin", R"({"result": "TIMEOUT"})",
         Q_SM_ERROR, O_ERR_TIMEOUT, "Timeout waiting for PIN entry", false},
        {"pin correction", o_create_state_machine_pin, swiped_debit, "QD_dev_pin",
         R"({"result": "CORRECTION"})", Q_SM_DONE, UNTOUCHED, "", true},
        {"pin failure", o_create_state_machine_pin, swiped_debit, "QD_dev_pin",
         R"({"result": "BADPIN", "error": "pad jammed"})", Q_SM_ERROR, O_ERR_DEVICE_ERROR,
         "Failure - PIN: (pad jammed) pad jammed", false},
        {"pin refused", o_create_state_machine_pin, swiped_debit, "QD_dev_pin", nullptr, Q_SM_ERROR,
         O_ERR_DEVICE_ERROR, "Request Failure - PIN: NOTOPEN", false},
        {"seccode timeout", o_create_state_machine_seccode, gift_giftpin, "QD_dev_pin",
         R"({"result": "TIMEOUT"})", Q_SM_ERROR, O_ERR_TIMEOUT, "Timeout waiting for security code entry",
         false},
        {"seccode failure", o_create_state_machine_seccode, gift_giftpin, "QD_dev_pin",
         R"({"result": "DECLINE"})", Q_SM_ERROR, O_ERR_DEVICE_ERROR,
         "Failure - Security code: (DECLINE) DECLINE", false},
        {"seccode refused", o_create_state_machine_seccode, gift_giftpin, "QD_dev_pin", nullptr, Q_SM_ERROR,
         O_ERR_DEVICE_ERROR, "Request Failure - Security code: NOTOPEN", false},
        {"amount no", o_create_state_machine_confirmamount, with_amount, "QD_dev_confirm",
         R"({"data": {"confirmed": "no"}})", Q_SM_ERROR, O_ERR_CANCELED, "Canceled", false},
        {"amount yes", o_create_state_machine_confirmamount, with_amount, "QD_dev_confirm",
         R"({"data": {"confirmed": "yes"}})", Q_SM_DONE, UNTOUCHED, "", false},
        {"amount timeout", o_create_state_machine_confirmamount, with_amount, "QD_dev_confirm",
         R"({"result": "TIMEOUT"})", Q_SM_ERROR, O_ERR_TIMEOUT, "Timeout waiting for amount confirmation",
         false},
        {"amount correction is a failure", o_create_state_machine_confirmamount, with_amount,
         "QD_dev_confirm", R"({"result": "CORRECTION"})", Q_SM_ERROR, O_ERR_DEVICE_ERROR,
         "Failure - Amount Confirmation: (CORRECTION) CORRECTION", false},
        {"amount refused", o_create_state_machine_confirmamount, with_amount, "QD_dev_confirm", nullptr,
         Q_SM_ERROR, O_ERR_DEVICE_ERROR, "Requet Failure - Amount Confirmation: NOTOPEN", false},
        {"food cancel", o_create_state_machine_confirmfood, with_food, "QD_dev_confirm",
         R"({"result": "CANCEL"})", Q_SM_ERROR, O_ERR_CANCELED, "Canceled", false},
        {"food correction", o_create_state_machine_confirmfood, with_food, "QD_dev_confirm",
         R"({"result": "CORRECTION"})", Q_SM_DONE, UNTOUCHED, "", true},
        {"food failure", o_create_state_machine_confirmfood, with_food, "QD_dev_confirm",
         R"({"result": "GENERICFAIL", "error": "x"})", Q_SM_ERROR, O_ERR_DEVICE_ERROR,
         "Failure - Confirm Food: (x) x", false},
        {"food timeout", o_create_state_machine_confirmfood, with_food, "QD_dev_confirm",
         R"({"result": "TIMEOUT"})", Q_SM_ERROR, O_ERR_TIMEOUT,
         "Timeout waiting for food amount confirmation", false},
        {"food refused goes on", o_create_state_machine_confirmfood, with_food, "QD_dev_confirm", nullptr,
         Q_SM_DONE, UNTOUCHED, "", false},
        {"retry cancel key", o_create_state_machine_confirmretry, retry_reason_2, "QD_dev_confirm",
         R"({"result": "CANCEL"})", Q_SM_ERROR, UNTOUCHED, "", false},
        {"retry yes", o_create_state_machine_confirmretry, retry_reason_2, "QD_dev_confirm",
         R"({"data": {"confirmed": "yes"}})", Q_SM_DONE, UNTOUCHED, "", false},
        {"retry correction", o_create_state_machine_confirmretry, retry_reason_2, "QD_dev_confirm",
         R"({"result": "CORRECTION"})", Q_SM_DONE, UNTOUCHED, "", true},
        {"retry timeout", o_create_state_machine_confirmretry, retry_reason_2, "QD_dev_confirm",
         R"({"result": "TIMEOUT"})", Q_SM_ERROR, O_ERR_TIMEOUT, "Timeout waiting for retry confirmation",
         false},
        {"retry failure", o_create_state_machine_confirmretry, retry_reason_2, "QD_dev_confirm",
         R"({"result": "DEVICE_ERROR"})", Q_SM_ERROR, O_ERR_DEVICE_ERROR,
         "Failure - Confirm Retry: (DEVICE_ERROR) DEVICE_ERROR", false},
        {"retry refused goes on", o_create_state_machine_confirmretry, retry_reason_2, "QD_dev_confirm",
         nullptr, Q_SM_DONE, UNTOUCHED, "", false},
        {"zip timeout", o_create_state_machine_device_reqzip, zip_asked, "QD_dev_input",
         R"({"result": "TIMEOUT"})", Q_SM_ERROR, O_ERR_TIMEOUT, "Timeout waiting for zip entry", false},
        {"zip cancel", o_create_state_machine_device_reqzip, zip_asked, "QD_dev_input",
         R"({"result": "CANCEL"})", Q_SM_ERROR, O_ERR_CANCELED, "Canceled", false},
        {"zip refused", o_create_state_machine_device_reqzip, zip_asked, "QD_dev_input", nullptr, Q_SM_ERROR,
         O_ERR_DEVICE_ERROR, "Request Failure - Zip: NOTOPEN", false},
        {"zip failure", o_create_state_machine_device_reqzip, zip_asked, "QD_dev_input",
         R"({"result": "BADREAD"})", Q_SM_ERROR, O_ERR_DEVICE_ERROR, "Failure - Zip: (BADREAD) BADREAD",
         false},
        {"keyed cancel", o_create_state_machine_key_device, nullptr, "QD_dev_keyed",
         R"({"result": "CANCEL"})", Q_SM_ERROR, O_ERR_CANCELED, "Canceled", false},
        {"keyed timeout", o_create_state_machine_key_device, nullptr, "QD_dev_keyed",
         R"({"result": "TIMEOUT"})", Q_SM_ERROR, O_ERR_TIMEOUT, "Timeout waiting for keyed entry", false},
        {"keyed correction", o_create_state_machine_key_device, nullptr, "QD_dev_keyed",
         R"({"result": "CORRECTION"})", Q_SM_DONE, UNTOUCHED, "", true},
        {"keyed failure", o_create_state_machine_key_device, nullptr, "QD_dev_keyed",
         R"({"result": "BADREAD"})", Q_SM_ERROR, O_ERR_DEVICE_ERROR, "Failure - Keyed: (BADREAD) BADREAD",
         false},
        {"keyed refused", o_create_state_machine_key_device, nullptr, "QD_dev_keyed", nullptr, Q_SM_ERROR,
         O_ERR_DEVICE_ERROR, "Request Failure - Keyed: NOTOPEN", false},
        {"swipe bad read", o_create_state_machine_swipe, nullptr, "QD_dev_nonfinancial_swipe",
         R"({"result": "BADREAD"})", Q_SM_ERROR, O_ERR_BAD_READ, "Bad read", false},
        {"swipe timeout", o_create_state_machine_swipe, nullptr, "QD_dev_nonfinancial_swipe",
         R"({"result": "TIMEOUT"})", Q_SM_ERROR, O_ERR_TIMEOUT, "Timeout waiting for swipe", false},
        {"swipe correction", o_create_state_machine_swipe, nullptr, "QD_dev_nonfinancial_swipe",
         R"({"result": "CORRECTION"})", Q_SM_DONE, UNTOUCHED, "", true},
        {"swipe failure", o_create_state_machine_swipe, nullptr, "QD_dev_nonfinancial_swipe",
         R"({"result": "CHIPCARDSWIPED"})", Q_SM_ERROR, O_ERR_DEVICE_ERROR,
         "Failure - Swipe: (CHIPCARDSWIPED) CHIPCARDSWIPED", false},
        {"swipe refused", o_create_state_machine_swipe, nullptr, "QD_dev_nonfinancial_swipe", nullptr,
         Q_SM_ERROR, O_ERR_DEVICE_ERROR, "Request Failure - Swipe: NOTOPEN", false},
        {"confirmation timeout is a failure", o_create_state_machine_reqconfirm, message, "QD_dev_confirm",
         R"({"result": "TIMEOUT"})", Q_SM_ERROR, O_ERR_DEVICE_ERROR,
         "Failure - Confirmation: (TIMEOUT) TIMEOUT", false},
        {"confirmation cancel", o_create_state_machine_reqconfirm, message, "QD_dev_confirm",
         R"({"result": "CANCEL"})", Q_SM_ERROR, O_ERR_CANCELED, "Canceled", false},
        {"confirmation refused", o_create_state_machine_reqconfirm, message, "QD_dev_confirm", nullptr,
         Q_SM_ERROR, O_ERR_DEVICE_ERROR, "Request Failure - Confirmation: NOTOPEN", false},
        {"input timeout", o_create_state_machine_reqinput_device, input_zip, "QD_dev_input",
         R"({"result": "TIMEOUT"})", Q_SM_ERROR, O_ERR_TIMEOUT, "Timeout requesting input", false},
        {"input failure", o_create_state_machine_reqinput_device, input_zip, "QD_dev_input",
         R"({"result": "GENERICFAIL", "error": "e"})", Q_SM_ERROR, O_ERR_DEVICE_ERROR,
         "Failure - Input: (e) e", false},
        {"input refused", o_create_state_machine_reqinput_device, input_zip, "QD_dev_input", nullptr,
         Q_SM_ERROR, O_ERR_DEVICE_ERROR, "Request Failure - Input: NOTOPEN", false},
        {"list timeout", o_create_state_machine_reqinput_list_device, list_asked, "QD_dev_select_list",
         R"({"result": "TIMEOUT"})", Q_SM_ERROR, O_ERR_TIMEOUT, "Timeout requesting input", false},
        {"list failure", o_create_state_machine_reqinput_list_device, list_asked, "QD_dev_select_list",
         R"({"result": "GENERICFAIL", "error": "e"})", Q_SM_ERROR, O_ERR_DEVICE_ERROR,
         "Failure - Select From List: (e) e", false},
        {"list refused", o_create_state_machine_reqinput_list_device, list_asked, "QD_dev_select_list",
         nullptr, Q_SM_ERROR, O_ERR_DEVICE_ERROR, "Request Failure - Select From List: NOTOPEN", false},
        {"signature timeout", o_create_state_machine_reqsignature, nullptr, "QD_dev_signature",
         R"({"result": "TIMEOUT"})", Q_SM_ERROR, O_ERR_TIMEOUT, "Timeout requesting signature", false},
        {"signature failure", o_create_state_machine_reqsignature, nullptr, "QD_dev_signature",
         R"({"result": "GENERICFAIL", "error": "e"})", Q_SM_ERROR, O_ERR_DEVICE_ERROR,
         "Failure - Signature: (e) e", false},
        {"signature refused", o_create_state_machine_reqsignature, nullptr, "QD_dev_signature", nullptr,
         Q_SM_ERROR, O_ERR_DEVICE_ERROR, "Request Failure - Signature: NOTOPEN", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Builds an object with one key holding a list of steps, for example {"QD_dev_pin":
        // [{"result": "CANCEL"}]}. A refused case gets an empty script, since no step would be
        // played.
        std::string script = c.step != nullptr ? std::string("{\"") + c.op + "\": [" + c.step + "]}" : "{}";
        // The last argument is false for the refused cases. Those calls then fail with NOTOPEN,
        // the word their expected verbiage ends in.
        begin(c.builder(), script, c.prep, c.step != nullptr);
        // Read after begin(), which sets up the transaction, and before run(), so that an
        // UNTOUCHED case compares against the value this very transaction started with.
        int before = txn->result_code;
        EXPECT_EQ(run(), c.status);
        EXPECT_EQ(txn->result_code, c.code == UNTOUCHED ? before : c.code);
        EXPECT_EQ(verbiage(), c.verbiage);
        EXPECT_EQ(txn->correction, c.correction);
        // A refused call leaves no entry in the calls record, so the count is 0 there. With a step
        // it must be exactly 1: a prompt that silently asked a second time would fail here.
        EXPECT_EQ(calls_of(c.op).size(), c.step != nullptr ? 1u : 0u);
        // The result slot is emptied whatever the answer.
        std::lock_guard<std::mutex> lk(txn->result_mutex);
        // Read under result_mutex, which the guard holds until the end of this iteration. It has
        // to be released before the next begin(), so the guard must stay inside the loop body.
        EXPECT_EQ(txn->device_result_code, 0);
        EXPECT_EQ(txn->device_result, nullptr);
    }
}

// Same mapping for the two amount prompts, kept apart because they need the sale setup and
// load_amounts(). The cancel key has two meanings here: it skips the tip or cash back, unless the
// transaction itself was canceled, when it ends the machine with O_ERR_CANCELED.
TEST_F(PromptFlow, TipAndCashBackMapTheTerminalsAnswers) {
    struct Case {
        const char *what;
        Q_state_machine_t *(*builder)(void);
        Prep prep;
        const char *step;
        int status;
        int code;
        const char *verbiage;
        bool correction;
    };
    // The same CANCEL step is played with and without the cancel mark, so the difference between
    // Q_SM_DONE and Q_SM_ERROR in the two rows comes from the transaction and not from the
    // terminal.
    auto tip_marked = [](o_txn_t *t) {
        tip_asked(t);
        cancel_marked(t);
    };
    auto cashback_marked = [](o_txn_t *t) {
        cashback_asked(t);
        cancel_marked(t);
    };
    // Asked again after a correction at the amount confirmation: the
    // answer replaces what was chosen before, the cancel key included.
    auto tip_chosen_before = [](o_txn_t *t) {
        tip_asked(t);
        t->tip = "1.50";
    };
    // Starts with 40.00 already chosen. The loop expects cashback to be empty afterwards, which
    // proves that skipping clears the earlier choice instead of leaving it to be charged.
    auto cashback_chosen_before = [](o_txn_t *t) {
        cashback_asked(t);
        t->cashback = "40.00";
    };
    const Case cases[] = {
        {"tip cancel key skips the tip", o_create_state_machine_tip, tip_asked, R"({"result": "CANCEL"})",
         Q_SM_DONE, UNTOUCHED, "", false},
        {"tip skipped when asked again", o_create_state_machine_tip, tip_chosen_before,
         R"({"result": "CANCEL"})", Q_SM_DONE, UNTOUCHED, "", false},
        {"cash back skipped when asked again", o_create_state_machine_cashback, cashback_chosen_before,
         R"({"result": "CANCEL"})", Q_SM_DONE, UNTOUCHED, "", false},
        {"tip cancel of the transaction", o_create_state_machine_tip, tip_marked, R"({"result": "CANCEL"})",
         Q_SM_ERROR, O_ERR_CANCELED, "Canceled", false},
        {"tip correction", o_create_state_machine_tip, tip_asked, R"({"result": "CORRECTION"})", Q_SM_DONE,
         UNTOUCHED, "", true},
        {"tip timeout", o_create_state_machine_tip, tip_asked, R"({"result": "TIMEOUT"})", Q_SM_ERROR,
         O_ERR_TIMEOUT, "Timeout waiting for tip entry", false},
        {"tip failure", o_create_state_machine_tip, tip_asked, R"({"result": "GENERICFAIL", "error": "e"})",
         Q_SM_ERROR, O_ERR_DEVICE_ERROR, "Failure - Tip: (e) e", false},
        {"tip refused", o_create_state_machine_tip, tip_asked, nullptr, Q_SM_ERROR, O_ERR_DEVICE_ERROR,
         "Request Failure - Tip: NOTOPEN", false},
        {"cash back cancel key", o_create_state_machine_cashback, cashback_asked, R"({"result": "CANCEL"})",
         Q_SM_DONE, UNTOUCHED, "", false},
        {"cash back cancel of the transaction", o_create_state_machine_cashback, cashback_marked,
         R"({"result": "CANCEL"})", Q_SM_ERROR, O_ERR_CANCELED, "Canceled", false},
        {"cash back correction", o_create_state_machine_cashback, cashback_asked,
         R"({"result": "CORRECTION"})", Q_SM_DONE, UNTOUCHED, "", true},
        {"cash back timeout", o_create_state_machine_cashback, cashback_asked, R"({"result": "TIMEOUT"})",
         Q_SM_ERROR, O_ERR_TIMEOUT, "Timeout waiting for cashback entry", false},
        {"cash back failure", o_create_state_machine_cashback, cashback_asked,
         R"({"result": "GENERICFAIL", "error": "e"})", Q_SM_ERROR, O_ERR_DEVICE_ERROR,
         "Failure - Cash Back: (e) e", false},
        {"cash back refused", o_create_state_machine_cashback, cashback_asked, nullptr, Q_SM_ERROR,
         O_ERR_DEVICE_ERROR, "Request Failure - Cash Back: NOTOPEN", false},
    };
    // Called once, before the loop, so what it sets up has to survive every begin() that follows.
    sale_like();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string script =
            c.step != nullptr ? std::string(R"({"QD_dev_select_amount": [)") + c.step + "]}" : "{}";
        begin(c.builder(), script, c.prep, c.step != nullptr);
        // The amounts are loaded between begin() and run(). The refused cases skip this, as their
        // terminal was not made ready by begin().
        if (c.step != nullptr) {
            load_amounts();
        }
        int before = txn->result_code;
        EXPECT_EQ(run(), c.status);
        EXPECT_EQ(txn->result_code, c.code == UNTOUCHED ? before : c.code);
        EXPECT_EQ(verbiage(), c.verbiage);
        EXPECT_EQ(txn->correction, c.correction);
        // Holds for all rows, since none of them scripts a chosen amount. The rows that start with
        // a tip or cash back depend on it most: there an untouched old value would show up here.
        EXPECT_TRUE(txn->tip.empty());
        EXPECT_TRUE(txn->cashback.empty());
    }
}

// Covers who is asked for a PIN, with which key scheme, and that an unsupported debit network is
// refused before the terminal is involved. The refused rows carry pin_type 0, so a check moved
// behind the prompt would fail on the number of recorded calls.
TEST_F(PromptFlow, PinIsAskedOnlyOfSwipedDebitClassesAndAfterTheMerchantChecks) {
    struct Case {
        const char *what;
        uint32_t card_class;
        uint32_t entry;
        uint32_t network;
        // Compared with the card's network only for class 12 in these rows. The plain debit row
        // has 0 here and is still asked, whereas a class 12 Visa card with a merchant that takes
        // just Mastercard debit is refused.
        uint32_t merchant_types;
        // Chooses the key scheme the terminal is told to use: false gives pin_type 1 and true
        // gives pin_type 2.
        bool ms_keys;
        int status;
        int code;
        const char *verbiage;
        int pin_type; // 0: the terminal is not asked
    };
    const Case cases[] = {
        {"chip read", 4, O_ENTRY_CHIP_READ, 0, 0, false, Q_SM_DONE, UNTOUCHED, "", 0},
        {"credit", 2, 0, 0, 0, false, Q_SM_DONE, UNTOUCHED, "", 0},
        {"gift", 64, 0, 0, 0, false, Q_SM_DONE, UNTOUCHED, "", 0},
        {"debit, DUKPT", 4, 0, 0, 0, false, Q_SM_DONE, UNTOUCHED, "", 1},
        {"EBT food, master/session", 16, 0, 0, 0, true, Q_SM_DONE, UNTOUCHED, "", 2},
        {"unknown debit, Mastercard unsupported", 12, 0, QC_CARDTYPE_MC, QC_CARDTYPE_VISADEBIT, false,
         Q_SM_ERROR, O_ERR_INVALID_USE, "Mastercard Debit not supported by merchant account", 0},
        {"unknown debit, Visa unsupported", 12, 0, QC_CARDTYPE_VISA, QC_CARDTYPE_MCDEBIT, false, Q_SM_ERROR,
         O_ERR_INVALID_USE, "Visa Debit not support by merchant account", 0},
        {"unknown debit, other debit unsupported", 12, 0, QC_CARDTYPE_OTHERDEBIT, QC_CARDTYPE_VISADEBIT,
         false, Q_SM_ERROR, O_ERR_INVALID_USE, "Other Debit not supported by merchant account", 0},
        {"unknown debit, supported", 12, 0, QC_CARDTYPE_VISA, QC_CARDTYPE_VISADEBIT, false, Q_SM_DONE,
         UNTOUCHED, "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        begin(o_create_state_machine_pin(), "{}", [&](o_txn_t *t) {
            swiped_debit(t);
            // Overwrites the class 4 that swiped_debit set while keeping its track. The account
            // can therefore be found in every row, and the outcome depends on the columns of the
            // table alone.
            t->card_class = c.card_class;
            t->entry_flags = c.entry;
            t->card_type = c.network;
            t->merchinfo->card_types = c.merchant_types;
            t->mac_ms_required = c.ms_keys;
        });
        int before = txn->result_code;
        EXPECT_EQ(run(), c.status);
        EXPECT_EQ(txn->result_code, c.code == UNTOUCHED ? before : c.code);
        EXPECT_EQ(verbiage(), c.verbiage);
        std::vector<json> pins = calls_of("QD_dev_pin");
        // An ASSERT, because pins[0] is read below and indexing an empty vector is undefined
        // behaviour. It ends the whole test at the first row that fails.
        ASSERT_EQ(pins.size(), c.pin_type != 0 ? 1u : 0u);
        // The script was empty, so the PIN block and key serial number compared here are what the
        // fake terminal answers when nothing is scripted.
        if (c.pin_type != 0) {
            EXPECT_EQ(pins[0]["args"]["pin_type"], c.pin_type);
            // What the terminal answered is card data now.
            EXPECT_EQ(card("pin"), "A1B2C3D4E5F60718");
            EXPECT_EQ(card("ksn"), "9876543210E00001");
        }
    }
    // No account to encrypt the PIN with.
    begin(o_create_state_machine_pin(), "{}", [](o_txn_t *t) { t->card_class = 4; });
    EXPECT_EQ(run(), Q_SM_ERROR);
    EXPECT_EQ(txn->result_code, O_ERR_INVALID_USE);
    EXPECT_EQ(verbiage(), "Account could not be determined and is required for pin");
    // The refusal comes before any call, so the cardholder is never asked for a PIN that could not
    // be encrypted.
    EXPECT_TRUE(calls().empty());
}

// The security code goes through the same terminal call as the PIN and differs by pin_type, 3
// instead of 1 or 2. The two negative rows each miss one condition: gift without the flag, and the
// flag without gift.
TEST_F(PromptFlow, SecurityCodeOnlyForGiftWithGiftpin) {
    struct Case {
        uint32_t card_class;
        uint32_t flags;
        bool asked;
    } cases[] = {{64, O_FLAG_GIFTPIN, true}, {64, 0, false}, {4, O_FLAG_GIFTPIN, false}};
    for (const Case &c : cases) {
        begin(o_create_state_machine_seccode(), "{}", [&](o_txn_t *t) {
            // Both fields are assigned rather than added to, so nothing the fixture may have set
            // beforehand can make a row pass.
            t->card_class = c.card_class;
            t->flags = c.flags;
        });
        EXPECT_EQ(run(), Q_SM_DONE);
        std::vector<json> pins = calls_of("QD_dev_pin");
        ASSERT_EQ(pins.size(), c.asked ? 1u : 0u) << c.card_class;
        if (c.asked) {
            EXPECT_EQ(pins[0]["args"]["pin_type"], 3);
        }
    }
}

// Checks the text and the amount sent to the terminal separately, as they are built in different
// forms: dollars with a label in the text, whole cents in the amount. Also checks when nobody is
// asked, and how the food text is cut.
TEST_F(PromptFlow, AmountConfirmationShowsTheWholeAmountAndSkipsAZeroTotal) {
    begin(o_create_state_machine_confirmamount(), "{}", [](o_txn_t *t) {
        Q_hash_dict_insert(t->request, "amount", "11.34");
        // The tip counts towards the total: 11.34 plus 1.00 gives "$12.34" in the text and 1234 in
        // the amount argument.
        t->tip = "1.00";
    });
    EXPECT_EQ(run(), Q_SM_DONE);
    std::vector<json> asked = calls_of("QD_dev_confirm");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["args"]["text"], "AMOUNT OK? $12.34");
    EXPECT_EQ(asked[0]["args"]["amount"], 1234);

    // An amount of zero and a missing amount must behave alike. The list type is spelled out
    // because a string literal and nullptr have different types, from which the loop could not
    // deduce one.
    for (const char *amount : std::initializer_list<const char *>{"0.00", nullptr}) {
        begin(o_create_state_machine_confirmamount(), "{}", [&](o_txn_t *t) {
            if (amount != nullptr) {
                Q_hash_dict_insert(t->request, "amount", amount);
            }
        });
        EXPECT_EQ(run(), Q_SM_DONE);
        EXPECT_TRUE(calls().empty());
    }
    // Without the confirm capability nobody is asked.
    begin(o_create_state_machine_confirmamount(), "{}", [](o_txn_t *t) {
        with_amount(t);
        // Clears just the confirm bit and leaves the amount in place, so the missing question can
        // be put down to the capability and not to a zero total.
        t->device_caps &= ~QD_CAP_CONFIRM;
    });
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_TRUE(calls().empty());

    // The food amount: its own text, the whole amount to the terminal.
    begin(o_create_state_machine_confirmfood(), "{}", with_food);
    EXPECT_EQ(run(), Q_SM_DONE);
    asked = calls_of("QD_dev_confirm");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["args"]["text"], "FOOD AMOUNT $4.00");
    EXPECT_EQ(asked[0]["args"]["amount"], 1000);

    // The food prompt holds 23 characters: a long text or a long amount
    // gives up letters of the text, never digits of the amount.
    struct Food {
        // In all three rows the shown text is exactly 23 characters. "LEBENSMITTELBETR" has 16,
        // and a space and "$12.34" make 23; "$12345678.90" takes 12, which with its space leaves
        // 10 for the label, hence "FOOD AMOUN".
        const char *language, *food, *text;
    } foods[] = {
        {"de", "12.34", "LEBENSMITTELBETR $12.34"},
        {"es", "1234.56", "IMPORTE ALIMEN $1234.56"},
        {"en", "12345678.90", "FOOD AMOUN $12345678.90"},
    };
    for (const Food &f : foods) {
        begin(o_create_state_machine_confirmfood(), "{}", [&](o_txn_t *t) {
            // Larger than each food amount in the table, so the food amount is never more than the
            // whole sale.
            Q_hash_dict_insert(t->request, "amount", "99999999.99");
            Q_hash_dict_insert(t->request, "o_foodamount", f.food);
            Q_hash_dict_insert(t->request, "o_language", f.language);
        });
        EXPECT_EQ(run(), Q_SM_DONE);
        asked = calls_of("QD_dev_confirm");
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0]["args"]["text"], f.text);
    }
}

// Covers where the retry text comes from, how it is cut, which reasons lead to a question and what
// becomes of the reason when there is nobody to ask.
TEST_F(PromptFlow, RetryPromptCutsTheMessageToFitItsSuffix) {
    struct Case {
        const char *what;
        // Stored in send_state. Reasons 2, 4 and 6 lead to a question here; 0, 1 and 3 finish at
        // once even though printdata is present.
        int reason;
        // First choice for the message. An empty string counts as absent, so the second row falls
        // back to the verbiage, and with neither the text is a default that depends on the reason:
        // "PIN ERROR" for 2 and "ERROR" for 6.
        const char *printdata;
        const char *verbiage;
        // The suffix " -RETRY?" takes 8 characters and is never cut. In the first row 15 of the 20
        // letters remain, which makes 23 characters in total.
        const char *shown; // NULL: not asked
    } cases[] = {
        {"20 characters", 4, "ABCDEFGHIJKLMNOPQRST", nullptr, "ABCDEFGHIJKLMNO -RETRY?"},
        {"verbiage when no printdata", 4, "", "Declined", "Declined -RETRY?"},
        {"PIN error by default", 2, nullptr, nullptr, "PIN ERROR -RETRY?"},
        {"error by default", 6, nullptr, nullptr, "ERROR -RETRY?"},
        {"reason 0", 0, "x", nullptr, nullptr},
        {"reason 1", 1, "x", nullptr, nullptr},
        {"reason 3", 3, "x", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        begin(o_create_state_machine_confirmretry(), "{}", [&](o_txn_t *t) {
            t->send_state = c.reason;
            if (c.printdata != nullptr) {
                Q_hash_dict_insert(t->result, "printdata", c.printdata);
            }
            if (c.verbiage != nullptr) {
                Q_hash_dict_insert(t->result, "verbiage", c.verbiage);
            }
        });
        EXPECT_EQ(run(), Q_SM_DONE);
        std::vector<json> asked = calls_of("QD_dev_confirm");
        ASSERT_EQ(asked.size(), c.shown != nullptr ? 1u : 0u);
        if (c.shown != nullptr) {
            EXPECT_EQ(asked[0]["args"]["text"], c.shown);
        }
        // Whether the cardholder was asked or not, the reason must survive while there is a
        // terminal able to ask. Rewriting it belongs to the cases below.
        EXPECT_EQ(txn->send_state, c.reason);
    }
    // Nobody to ask: the reason becomes 1, except 3 and 6.
    struct Alone {
        // The three ways of having nobody to ask each appear: no capabilities, O_FLAG_GUIONLY in
        // spite of a capable terminal, and no device at all. Reasons 3 and 6 are paired with ways
        // that do change other reasons, so their staying put is a rule about the reason.
        int reason;
        int after;
        uint32_t flags;
        uint32_t caps;
        bool device;
    } alone[] = {{2, 1, 0, 0, true},
                 {5, 1, O_FLAG_GUIONLY, ALL_CAPS, true},
                 {4, 1, 0, ALL_CAPS, false},
                 {3, 3, 0, 0, true},
                 {6, 6, O_FLAG_GUIONLY, ALL_CAPS, true}};
    for (const Alone &a : alone) {
        begin(
            o_create_state_machine_confirmretry(), "{}",
            [&](o_txn_t *t) {
                // All three fields are assigned outright, so flags and capabilities left by the
                // fixture's setup cannot give the transaction somebody to ask.
                t->send_state = a.reason;
                t->flags = a.flags;
                t->device_caps = a.caps;
            },
            true, a.device);
        EXPECT_EQ(run(), Q_SM_DONE);
        EXPECT_EQ(txn->send_state, a.after) << a.reason;
        EXPECT_TRUE(calls().empty());
    }
}

// The ZIP lands in the card data under "zip", and that same entry is what stops the prompt when it
// is present beforehand. Asking twice for one card is ruled out that way.
TEST_F(PromptFlow, ZipIsStoredAsCardDataOnlyWhenAsked) {
    begin(o_create_state_machine_device_reqzip(), R"({"QD_dev_input": [{"data": {"input": "94107"}}]})",
          zip_asked);
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(card("zip"), "94107");
    ASSERT_EQ(calls_of("QD_dev_input").size(), 1u);
    EXPECT_EQ(calls_of("QD_dev_input")[0]["args"]["input_type"], 3);
    // Keyed entries and cards that have their ZIP are not asked.
    for (uint32_t flags : {O_FLAG_AVS | O_FLAG_KEY, 0u}) {
        // The flags are assigned after zip_asked, so they replace its O_FLAG_AVS. The first round
        // adds O_FLAG_KEY to it and the second has no flags at all; neither may reach the
        // terminal.
        begin(o_create_state_machine_device_reqzip(), "{}", [&](o_txn_t *t) {
            zip_asked(t);
            t->flags = flags;
        });
        EXPECT_EQ(run(), Q_SM_DONE);
        EXPECT_TRUE(calls().empty());
    }
    begin(o_create_state_machine_device_reqzip(), "{}", [&](o_txn_t *t) {
        zip_asked(t);
        o_enc_dict_insert(t->card_data, "zip", "10001");
    });
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_TRUE(calls().empty());
}

// Uses a manual clock to pin delays to the millisecond: one millisecond short nothing may have
// arrived, and the last one must finish the machine. A real clock would make the test slow and
// could not show the early side reliably.
TEST_F(PromptFlow, FallbackMessageTextsAndTheFixedDelays) {
    struct Case {
        int reject;
        // The wording depends on more than the entry bits: 0x41 gives three different texts for
        // reject reasons 5, 3 and 0, and 0x1 gives "SWIPE OR USE OTHER CARD" with fallback 2 but
        // "CHIP READ FAILED" with fallback 0.
        uint32_t entry;
        int fallback;
        const char *text;
    } cases[] = {
        {5, 0x41, 2, "USE CHIP READER"},        {3, 0x41, 2, "Tap one card"},    {0, 0x41, 2, "TAP FAILED"},
        {0, 0x1, 2, "SWIPE OR USE OTHER CARD"}, {0, 0x1, 0, "CHIP READ FAILED"}, {0, 0, 0, "BAD READ"},
    };
    // From here on time moves only through Q_clock_advance_ms. It is set before the first begin(),
    // so no timer of this test starts on the real clock.
    Q_clock_set_manual(1700000000000);
    for (const Case &c : cases) {
        begin(o_create_state_machine_fallbackmessage(), "{}", [&](o_txn_t *t) {
            t->reject_reason = c.reject;
            t->entry_flags = c.entry;
            t->emv_fallback = c.fallback;
        });
        // The text, then the two seconds it stands.
        ASSERT_EQ(step(), Q_SM_WAIT);
        // The answer to the display call comes from the terminal, not from the clock, so it has to
        // be waited for. Stepping on before it arrived would not start the delay.
        ASSERT_TRUE(wait_for([this] { return arrived(); }));
        ASSERT_EQ(step(), Q_SM_WAIT);
        drain();
        // One millisecond short of the two seconds. The drain() before it lets the loop take up
        // the timer, and the drain() after it gives a timer that fires too early the chance to
        // show; without that, arrived() could be false simply because the loop had not run yet.
        Q_clock_advance_ms(1999);
        drain();
        EXPECT_FALSE(arrived());
        Q_clock_advance_ms(1);
        EXPECT_EQ(run(), Q_SM_DONE);
        std::vector<json> shown = calls_of("QD_dev_display_string");
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0]["args"]["text"], c.text);
    }
    // Without the display bit nothing is shown.
    begin(o_create_state_machine_fallbackmessage(), "{}", [](o_txn_t *t) { t->device_caps = 0; });
    // Finishing straight through run() also shows that the two second wait is skipped with the
    // text: the clock is manual and nobody advances it here.
    EXPECT_EQ(run(), Q_SM_DONE);

    struct Delay {
        Q_state_machine_t *(*builder)(void);
        const char *name;
        // Each delay is checked on both sides of its limit. For the first, 1999 ms must leave it
        // waiting and 1 ms more must end it.
        int64_t ms;
    } delays[] = {{o_create_state_machine_delay_2s, "Delay", 2000},
                  {o_create_state_machine_delay_6s, "Delay - Medium", 6000},
                  {o_create_state_machine_delay_30s, "Delay - Long", 30000},
                  {o_create_state_machine_delay_2m, "Delay - V Long", 120000}};
    for (const Delay &d : delays) {
        begin(d.builder(), "{}");
        // The names are compared in full, so renaming a delay machine has to be matched in this
        // table.
        EXPECT_STREQ(Q_state_machine_descr(sm), d.name);
        ASSERT_EQ(step(), Q_SM_WAIT);
        drain();
        Q_clock_advance_ms(d.ms - 1);
        drain();
        EXPECT_FALSE(arrived()) << d.name;
        Q_clock_advance_ms(1);
        EXPECT_EQ(run(), Q_SM_DONE) << d.name;
    }
}

// Covers the computation of the tip, answers that give no tip, and each condition that keeps the
// prompt away. An answer that cannot be used is not an error: the machine still ends with
// Q_SM_DONE and the tip stays empty.
TEST_F(PromptFlow, TipIsAPercentOfTheEligibleAmountOrAnAmount) {
    struct Case {
        const char *what;
        const char *eligible;
        const char *answer;
        // 15 percent of 10.01 is 1.5015 and comes out as 1.50; 20 percent of the eligible 4.00 is
        // 0.80. For the oversized percent, 18446744073709551 times 1001 cents goes past the 64-bit
        // limit, though times 1000 it would still fit, so the product has to be checked and not
        // merely the percent.
        const char *tip; // "" for none
    } cases[] = {
        {"15 percent of 10.01", nullptr, R"({"percent": "15"})", "1.50"},
        {"of the eligible amount", "4.00", R"({"percent": "20"})", "0.80"},
        {"an amount in cents", nullptr, R"({"amount": "275"})", "2.75"},
        {"not a percent", nullptr, R"({"percent": "1x"})", ""},
        {"a percent too large for 64 bits", nullptr, R"({"percent": "18446744073709551"})", ""},
        {"no amount", nullptr, R"({"amount": ""})", ""},
    };
    sale_like();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        begin(o_create_state_machine_tip(),
              std::string(R"({"QD_dev_select_amount": [{"data": )") + c.answer + "}]}", [&](o_txn_t *t) {
                  tip_asked(t);
                  // Replaces the 10.00 from tip_asked with an amount that does not divide evenly,
                  // so that the dropped fraction of a cent shows in the first row.
                  Q_hash_dict_insert(t->request, "amount", "10.01");
                  if (c.eligible != nullptr) {
                      Q_hash_dict_insert(t->request, "o_tipeligibleamount", c.eligible);
                  }
              });
        load_amounts();
        EXPECT_EQ(run(), Q_SM_DONE);
        EXPECT_EQ(txn->tip, c.tip);
        std::vector<json> asked = calls_of("QD_dev_select_amount");
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0]["args"]["list_type"], 1);
        // The terminal is given the whole sale, 1001 cents, even in the row where the percent is
        // taken of the eligible 4.00. The eligible amount affects only the computed tip.
        EXPECT_EQ(asked[0]["args"]["amount"], 1001);
    }
    // Each condition that keeps the tip prompt away.
    std::vector<std::pair<const char *, Prep>> skips = {
        {"guionly", [](o_txn_t *t) { t->flags |= O_FLAG_GUIONLY; }},
        {"notip", [](o_txn_t *t) { t->flags |= O_FLAG_NOTIP; }},
        {"EBT food", [](o_txn_t *t) { t->card_class = 0x10; }},
        {"examount", [](o_txn_t *t) { Q_hash_dict_insert(t->request, "examount", "1.00"); }},
        {"ebtfs action", [](o_txn_t *t) { Q_hash_dict_insert(t->request, "action", "EBTFSsale"); }},
        {"no tip percent", [](o_txn_t *t) { Q_hash_dict_remove(t->merchinfo->settings, "tippercent"); }},
        {"grocery industry", [](o_txn_t *t) { t->merchinfo->industry = 0x40; }},
        {"no amount prompt", [](o_txn_t *t) { t->device_caps &= ~0x2000u; }},
    };
    // Each entry is applied after tip_asked and breaks one of its conditions. The script is empty,
    // so what proves the skip is the empty calls record, not the status.
    for (const auto &s : skips) {
        begin(o_create_state_machine_tip(), "{}", [&](o_txn_t *t) {
            tip_asked(t);
            s.second(t);
        });
        EXPECT_EQ(run(), Q_SM_DONE) << s.first;
        EXPECT_TRUE(calls().empty()) << s.first;
    }
    // Placed last because the replaced hook stays in force across begin() and would keep the
    // prompt away from any case added after it.
    txn_seam().quorvan_action_type = [](o_txn_t *) { return 2; };
    begin(o_create_state_machine_tip(), "{}", tip_asked);
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_TRUE(calls().empty());
}

// As a request of its own the tip prompt reports why it cannot ask, where the tip step of a sale
// just passes by. The refusals end with Q_SM_DONE, not Q_SM_ERROR, so a caller has to look at the
// result code to tell them from an answer.
TEST_F(PromptFlow, StandaloneTipRefusalsAndAnswer) {
    struct Case {
        const char *what;
        Prep prep;
        int code;
        const char *verbiage;
    };
    const Case cases[] = {
        {"no amount prompt", [](o_txn_t *t) { t->device_caps &= ~0x2000u; }, O_ERR_ACTION_NOT_SUPPORTED,
         "Device cannot request tip"},
        {"examount", [](o_txn_t *t) { Q_hash_dict_insert(t->request, "examount", "1.00"); }, O_ERR_FAILURE2,
         "examount cannot be specified"},
        {"zero amount", [](o_txn_t *t) { Q_hash_dict_insert(t->request, "amount", "0.00"); }, O_ERR_FAILURE2,
         "amount must be specified"},
        // (the terminal would be handed the negative amount as a huge unsigned one)
        {"negative amount", [](o_txn_t *t) { Q_hash_dict_insert(t->request, "amount", "-5.00"); },
         O_ERR_FAILURE2, "amount must be specified"},
        {"no tip percent", [](o_txn_t *t) { Q_hash_dict_remove(t->merchinfo->settings, "tippercent"); },
         O_ERR_FAILURE2, "Merchant tip percent not configured"},
    };
    for (const Case &c : cases) {
        begin(o_create_state_machine_tip_standalone(), "{}", [&](o_txn_t *t) {
            tip_asked(t);
            // Applied after tip_asked, so an amount inserted here takes the place of its 10.00.
            c.prep(t);
        });
        EXPECT_EQ(run(), Q_SM_DONE) << c.what;
        EXPECT_EQ(txn->result_code, c.code) << c.what;
        EXPECT_EQ(verbiage(), c.verbiage);
        EXPECT_TRUE(calls().empty());
    }
    // The cancel key: no tip is "0.00".
    begin(o_create_state_machine_tip_standalone(), R"({"QD_dev_select_amount": [{"result": "CANCEL"}]})",
          tip_asked);
    load_amounts();
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(txn->result_code, O_ERR_SUCCESS);
    EXPECT_EQ(verbiage(), "Response received");
    // Unlike the tip step of a sale, where a skipped tip leaves txn->tip empty, the stand-alone
    // request must return an explicit amount, and pressing the cancel key counts as success.
    EXPECT_EQ(result("o_tip"), "0.00");
    EXPECT_STREQ(Q_hash_dict_get(txn->request, "action"), "sale");
}

// Walks one machine through four waits: the first choice, the message, its two seconds, and the
// second choice. With no maximum configured, 10001 cents is refused and 10000 accepted, so the
// limit of 100.00 is itself allowed.
TEST_F(PromptFlow, CashBackOverTheMaximumIsShownTwoSecondsAndAskedAgain) {
    sale_like();
    Q_clock_set_manual(1700000000000);
    begin(o_create_state_machine_cashback(),
          R"({"QD_dev_select_amount": [{"data": {"amount": "10001"}}, {"data": {"amount": "10000"}}]})",
          cashback_asked);
    load_amounts();
    // The choice over the maximum, then the message.
    ASSERT_EQ(step(), Q_SM_WAIT);
    // The first answer, 10001 cents, has arrived. The next step judges it and puts the message on
    // the display instead of storing the amount, and the wait after that is for the display call.
    ASSERT_TRUE(wait_for([this] { return arrived(); }));
    ASSERT_EQ(step(), Q_SM_WAIT);
    ASSERT_TRUE(wait_for([this] { return arrived(); }));
    // The message stands for two seconds before the cardholder is asked again.
    ASSERT_EQ(step(), Q_SM_WAIT);
    drain();
    Q_clock_advance_ms(1999);
    drain();
    EXPECT_FALSE(arrived());
    // Nothing may be asked while the message stands. A second selection this early would replace
    // the message before the cardholder could read it.
    EXPECT_EQ(calls_of("QD_dev_select_amount").size(), 1u);
    // Completes the 2000 ms. run() then carries on through the second question, whose scripted
    // answer is the next step in the list.
    Q_clock_advance_ms(1);
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(txn->cashback, "100.00");
    std::vector<json> asked = calls_of("QD_dev_select_amount");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0]["args"]["list_type"], 2);
    std::vector<json> shown = calls_of("QD_dev_display_string");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["args"]["text"], "CASHBACK MAX EXCEEDED");

    // The merchant's own maximum.
    begin(o_create_state_machine_cashback(), R"({"QD_dev_select_amount": [{"data": {"amount": "4000"}}]})",
          [](o_txn_t *t) {
              cashback_asked(t);
              Q_hash_dict_insert(t->merchinfo->settings, "cashbackmax", "40.00");
          });
    load_amounts();
    EXPECT_EQ(run(), Q_SM_DONE);
    // The configured maximum is inclusive as well: 4000 cents against "40.00" is accepted at the
    // first try, so neither the message nor its delay takes part and the manual clock need not
    // move.
    EXPECT_EQ(txn->cashback, "40.00");
}

// Covers which way of reading the card and which cardholder verification allow cash back, then the
// conditions on the sale and the merchant. Rows that are not asked leave the scripted CANCEL
// unused, and both kinds end with Q_SM_DONE, so the number of recorded calls is the real check.
TEST_F(PromptFlow, CashBackConditions) {
    // One TLV element in hex: tag 9F34, the EMV cardholder verification results, length 03, and
    // the three value bytes filled in by the row. Any value passed in must be six hex digits to
    // agree with that length.
    const char *chip_cvm = "9F3403%s";
    auto icc = [&](const char *cvm) {
        char buf[64];
        snprintf(buf, sizeof buf, chip_cvm, cvm);
        return std::string(buf);
    };
    // The rows are meant to be read in pairs. The same 010000 is asked with entry 0x1 and not with
    // 0x41, so the contactless bit alone rules cash back out. The swiped row is asked without chip
    // data and with emv_cashback false, so those two matter only for chip entry.
    struct Case {
        const char *what;
        uint32_t entry;
        bool emv_cashback;
        // Empty means that no chip data is stored at all. That differs from the last row, whose
        // bare tag has neither length nor value: it cannot be parsed, and the prompt must stay
        // away instead of failing.
        std::string icc;
        bool asked;
    };
    const Case cases[] = {
        {"swiped", 0, false, "", true},
        {"contactless only", 0x40, true, icc("020000"), false},
        {"chip, signature CVM", 0x1, true, icc("1E0300"), false},
        {"chip, offline PIN", 0x1, true, icc("010000"), true},
        {"chip and contactless, offline PIN", 0x41, true, icc("010000"), false},
        {"chip, online PIN", 0x1, true, icc("420300"), true},
        {"chip, CVM 3F0000", 0x1, true, icc("3F0000"), false},
        {"chip, CVM 000000", 0x1, true, icc("000000"), false},
        {"chip without the load's cash back", 0x1, false, icc("020000"), false},
        {"chip data not TLV", 0x1, true, "9F34", false},
    };
    sale_like();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        begin(o_create_state_machine_cashback(), R"({"QD_dev_select_amount": [{"result": "CANCEL"}]})",
              [&](o_txn_t *t) {
                  cashback_asked(t);
                  t->entry_flags = c.entry;
                  t->emv_cashback = c.emv_cashback;
                  if (!c.icc.empty()) {
                      o_enc_dict_insert(t->card_data, "icc", c.icc.c_str());
                  }
              });
        load_amounts();
        EXPECT_EQ(run(), Q_SM_DONE);
        EXPECT_EQ(calls_of("QD_dev_select_amount").size(), c.asked ? 1u : 0u);
    }
    std::vector<std::pair<const char *, Prep>> skips = {
        {"credit", [](o_txn_t *t) { t->card_class = 2; }},
        {"food industry", [](o_txn_t *t) { t->merchinfo->industry = 0x8; }},
        {"cash back asked for", [](o_txn_t *t) { Q_hash_dict_insert(t->request, "cashbackamount", "5.00"); }},
        {"no cash back", [](o_txn_t *t) { Q_hash_dict_remove(t->merchinfo->settings, "cashback"); }},
        {"under the purchase minimum",
         [](o_txn_t *t) { Q_hash_dict_insert(t->merchinfo->settings, "cashback_purchmin", "10.01"); }},
        {"nocashback", [](o_txn_t *t) { t->flags |= O_FLAG_NOCASHBACK; }},
        {"no amount prompt", [](o_txn_t *t) { t->device_caps &= ~0x2000u; }},
    };
    // Each entry spoils one condition set by cashback_asked. The purchase minimum row uses 10.01
    // against an amount of 10.00, one cent short.
    for (const auto &s : skips) {
        begin(o_create_state_machine_cashback(), "{}", [&](o_txn_t *t) {
            cashback_asked(t);
            s.second(t);
        });
        EXPECT_EQ(run(), Q_SM_DONE) << s.first;
        EXPECT_TRUE(calls().empty()) << s.first;
    }
    // Asked again after a correction: the purchase meets the minimum or not
    // by itself; the cash back chosen before neither counts nor stays.
    begin(o_create_state_machine_cashback(), "{}", [](o_txn_t *t) {
        cashback_asked(t);
        Q_hash_dict_insert(t->merchinfo->settings, "cashback_purchmin", "10.01");
        // If the earlier cash back were counted, 10.00 plus 40.00 would pass the 10.01 minimum and
        // the prompt would appear. The minimum has to be compared with the purchase alone, and the
        // old choice must be cleared even though nobody is asked.
        t->cashback = "40.00";
    });
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(txn->cashback.empty()) << txn->cashback;
}

// Covers card entry at the terminal itself: which details the keyed prompt is told to collect, and
// that account, code and track end up in the card data rather than in the request.
TEST_F(PromptFlow, KeyedAndSwipedEntryOnTheTerminal) {
    begin(o_create_state_machine_key(),
          R"({"QD_dev_keyed": [{"data": {"account": "4111111111111111", "expdate": "1230", "cvv": "123"}}]})",
          [](o_txn_t *t) {
              t->flags = O_FLAG_CVV | O_FLAG_AVS;
              Q_hash_dict_insert(t->request, "amount", "5.00");
          });
    EXPECT_EQ(run(), Q_SM_DONE);
    // Set for entry on the terminal's keypad. The dialog test below expects it to stay false when
    // the operator types the number.
    EXPECT_TRUE(txn->keyed_entry);
    EXPECT_EQ(card("account"), "4111111111111111");
    EXPECT_EQ(card("cvv"), "123");
    std::vector<json> keyed = calls_of("QD_dev_keyed");
    ASSERT_EQ(keyed.size(), 1u);
    // With the CVV and AVS flags set and the expiry not waived, all three bits are passed. The
    // next run has neither flag and waives the expiry, which brings the value down to 0.
    EXPECT_EQ(keyed[0]["args"]["verify"], 1 | 2 | 4);
    EXPECT_EQ(keyed[0]["args"]["amount"], 500);

    begin(o_create_state_machine_key(), "{}", [](o_txn_t *t) { t->flags = O_FLAG_NOEXPDATE; });
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(calls_of("QD_dev_keyed")[0]["args"]["verify"], 0);

    begin(o_create_state_machine_swipe(), R"({"QD_dev_nonfinancial_swipe": [{"data": {"card": "swipe"}}]})");
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_NE(card("trackdata").find("4111111111111111"), std::string::npos);
}

// The same two machines with the operator's dialog answering. They choose it by different rules:
// keyed entry goes there because of O_FLAG_GUIONLY even with a terminal present, while the swipe
// goes there because no device is given.
TEST_F(PromptFlow, KeyedAndSwipedEntryOnTheDialog) {
    start_gui(R"({"features": 3,
        "o_gui_show_keyed": [{"result": "entry", "data": {"account": "4111111111111111", "cv": "123"}}],
        "o_gui_show_swipe": [{"result": "entry", "data": {"trackdata": ";4111111111111111=27121010000000000000?"}}]})");
    // guionly sends keyed entry to the dialog even with a terminal; the
    // expiry and ZIP the operator cleared leave the request.
    begin(o_create_state_machine_key(), "{}", [this](o_txn_t *t) {
        hold_gui(t);
        t->flags = O_FLAG_GUIONLY | O_FLAG_AVS | O_FLAG_CVV;
        Q_hash_dict_insert(t->request, "account", "4111111111111111");
        Q_hash_dict_insert(t->request, "expdate", "1230");
        Q_hash_dict_insert(t->request, "zip", "94107");
        // Differs from the scripted "123", so the checks below can tell the request's code from
        // the one the dialog returned. The dialog's answer names neither expiry nor zip, which is
        // how it says that these were cleared.
        Q_hash_dict_insert(t->request, "cvv", "999");
    });
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(Q_hash_dict_get(txn->request, "expdate"), nullptr);
    EXPECT_EQ(Q_hash_dict_get(txn->request, "zip"), nullptr);
    EXPECT_STREQ(Q_hash_dict_get(txn->request, "account"), "4111111111111111");
    // The dialog stores the code under "cv": the request's stays.
    EXPECT_STREQ(Q_hash_dict_get(txn->request, "cvv"), "999");
    EXPECT_EQ(card("cv"), "123");
    EXPECT_FALSE(txn->keyed_entry);
    // The terminal was present for this run, so an empty record shows that O_FLAG_GUIONLY really
    // kept keyed entry away from it.
    EXPECT_TRUE(calls().empty());

    // A swipe goes to the dialog only without a terminal; a merchant
    // without chip readers marks the sale.
    begin(
        o_create_state_machine_swipe(), "{}",
        [this](o_txn_t *t) {
            hold_gui(t);
            // Together with the "nochip" merchant flag this is the setup under which nochipterm is
            // expected to be true after the swipe.
            t->action = O_ACTION_TXNREQUEST;
            Q_hash_dict_insert(t->merchinfo->merch_flags, "nochip", "1");
        },
        true, false);
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_NE(card("trackdata").find("4111111111111111"), std::string::npos);
    EXPECT_TRUE(txn->nochipterm);
    txn->gui_claimed = false;
}

// Drives reqinput, which picks a machine by input type and by whether a terminal may be used.
// Covers the conversion of amounts, the types that a route refuses, and the list with its own
// checks and its index.
TEST_F(PromptFlow, StandaloneInputsAndTheirRoutes) {
    // An amount of cents is money; a negative one keeps its sign apart.
    for (auto [answer, shown] :
         {std::pair{"1234", "12.34"}, std::pair{"-5", "-0.05"}, std::pair{"7", "0.07"}}) {
        begin(o_create_state_machine_reqinput(),
              std::string(R"({"QD_dev_input": [{"data": {"input": ")") + answer + "\"}}]}",
              [](o_txn_t *t) { Q_hash_dict_insert(t->request, "o_inputtype", "AMOUNT"); });
        EXPECT_EQ(run(), Q_SM_DONE);
        // Splitting -5 cents by division gives 0 dollars, which has no sign, so the sign has to be
        // handled separately to get "-0.05". "7" shows that the cents are padded to two digits.
        EXPECT_EQ(result("o_input"), shown);
        EXPECT_EQ(verbiage(), "Response received");
        // The type was given in capitals and is still recognized as an amount, input_type 4.
        EXPECT_EQ(calls_of("QD_dev_input")[0]["args"]["input_type"], 4);
    }
    // Either O_FLAG_GUIONLY or a missing device leads away from the terminal, and the rows use
    // both. The error then depends on the type: an unknown one and "Email" are invalid parameters,
    // while invoicenum, tip and list are reported as not supported by the GUI.
    struct Route {
        const char *type;
        uint32_t flags;
        bool device;
        int code;
        const char *verbiage;
    } routes[] = {
        {"bogus", 0, true, O_ERR_INVALID_PARAM, "Unsupported or unknown input type"},
        {"Email", 0, false, O_ERR_INVALID_PARAM, "Input type only supported on device"},
        {"invoicenum", O_FLAG_GUIONLY, true, O_ERR_DEVICE_ERROR, "Input type not supported by GUI"},
        {"tip", 0, false, O_ERR_DEVICE_ERROR, "Input type not supported by GUI"},
        {"list", O_FLAG_GUIONLY, true, O_ERR_DEVICE_ERROR, "Input type not supported by GUI"},
    };
    for (const Route &r : routes) {
        begin(
            o_create_state_machine_reqinput(), "{}",
            [&](o_txn_t *t) {
                Q_hash_dict_insert(t->request, "o_inputtype", r.type);
                t->flags = r.flags;
            },
            true, r.device);
        EXPECT_EQ(run(), Q_SM_ERROR) << r.type;
        EXPECT_EQ(txn->result_code, r.code) << r.type;
        EXPECT_EQ(verbiage(), r.verbiage);
    }
    // The list: its checks, then the index chosen.
    struct List {
        // Each row has one thing wrong and the rest valid, so its message can come from one check
        // alone. "||" is not an empty string but splits into nothing except empty items, and is
        // refused with a message of its own.
        const char *list;
        const char *message;
        uint32_t caps;
        int code;
        const char *verbiage;
    } lists[] = {
        {"", "Pick", ALL_CAPS, O_ERR_INVALID_PARAM, "Missing param `o_inputlist`"},
        {"a|b", "", ALL_CAPS, O_ERR_INVALID_PARAM, "Missing param `o_message`"},
        {"||", "Pick", ALL_CAPS, O_ERR_INVALID_PARAM, "Param `o_inputlist` is empty"},
        {"a|b", "Pick", ALL_CAPS & ~QD_CAP_LIST, O_ERR_ACTION_NOT_SUPPORTED,
         "Device cannot request list selection"},
    };
    for (const List &l : lists) {
        begin(o_create_state_machine_reqinput(), "{}", [&](o_txn_t *t) {
            Q_hash_dict_insert(t->request, "o_inputtype", "list");
            Q_hash_dict_insert(t->request, "o_inputlist", l.list);
            Q_hash_dict_insert(t->request, "o_message", l.message);
            t->device_caps = l.caps;
        });
        EXPECT_EQ(run(), Q_SM_ERROR) << l.verbiage;
        EXPECT_EQ(txn->result_code, l.code);
        EXPECT_EQ(verbiage(), l.verbiage);
        EXPECT_TRUE(calls().empty());
    }
    begin(o_create_state_machine_reqinput(), R"({"QD_dev_select_from_list": [{"data": {"idx": "2"}}]})",
          [](o_txn_t *t) {
              Q_hash_dict_insert(t->request, "o_inputtype", "list");
              // The empty item in the middle is there on purpose. It must be kept, because the
              // caller gets back an index into its own list: Blue is 2 here and would become 1 if
              // empty items were dropped.
              Q_hash_dict_insert(t->request, "o_inputlist", "Red||Blue");
              Q_hash_dict_insert(t->request, "o_message", "Colour?");
          });
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(result("o_input"), "2");
    std::vector<json> listed = calls_of("QD_dev_select_list");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["args"]["text"], "Colour?");
    // The terminal has to receive the same three places as the request, or the index it returns
    // would point at a different item.
    EXPECT_EQ(listed[0]["args"]["items"], json::array({"Red", "", "Blue"}));
}

// Cancels the terminal while a PIN call is outstanding. The scripted delay is one hour, so within
// a test run the prompt can end only through the cancel.
TEST_F(PromptFlow, ACancelOfTheTerminalEndsAWaitingPrompt) {
    begin(o_create_state_machine_pin(), R"({"QD_dev_pin": [{"delay_ms": 3600000}]})", swiped_debit);
    ASSERT_EQ(step(), Q_SM_WAIT);
    // The loop has started the step, which now waits on the terminal.
    drain();
    Done canceled;
    // The callback is given the address of the local object above, which therefore has to live
    // until the cancel has completed; it stays in scope to the end of the test.
    ASSERT_EQ(QD_cancel(h, Done::cb, &canceled), QD_RESULT_SUCCESS);
    EXPECT_EQ(run(), Q_SM_ERROR);
    EXPECT_EQ(txn->result_code, O_ERR_CANCELED);
    EXPECT_EQ(verbiage(), "Canceled");
    std::vector<json> pins = calls_of("QD_dev_pin");
    ASSERT_EQ(pins.size(), 1u);
    // The recorded PIN call itself carries the CANCEL result. The prompt thus ended through the
    // terminal's own answer, the same path as a press of the cancel key, and no call was left open
    // behind it.
    EXPECT_EQ(pins[0]["result"], "CANCEL");
}

} // namespace
