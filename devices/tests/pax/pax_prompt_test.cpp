// Prompts on the PAX driver over corlane's test pair (serial and IP), on the
// manual clock: the amount selection with its buttons, answered in cents,
// and its typed amount; free input by type; card class, confirm, print, the
// remove-card prompt, text on the screen and the reboot.  Then the same
// flows against the simulated PAX terminal, whose customer answers from its
// profile, over loopback TCP and a pseudo-terminal.
#include "pax_sim_fixture.h"

#include <corlane/list.h>

#include <map>

using namespace paxt;

namespace {

// A separator follows the last field too, so {"A", "", "1"} becomes A FS FS 1 FS. An empty string
// keeps its place as two separators in a row, and the order and number of strings must match the
// request exactly.
std::string fields(std::initializer_list<std::string> list) {
    std::string data;
    for (const std::string &f : list) {
        data += f + FS;
    }
    return data;
}

// Joins command, version and data with FS before framing. The separator after the version is there
// even when data is empty, so a request that ends at its version, such as the reboot's A26, has to
// be built with frame directly.
std::string request(const std::string &cmd, const std::string &data) {
    return frame(cmd + FS + "1.44" + FS + data);
}

// The parameter goes to connect and picks the link: true is IP, false is serial. Requests and
// outcomes are the same on both, so the cases never branch on it.
class PaxPrompt : public PaxTest, public ::testing::WithParamInterface<bool> {
  protected:
    // Calls the device's slot directly instead of QD_dev_select_amount, so a case can hand in its
    // own list and other flag without a load. The operation must be started before the slot and
    // run after it, or c gets no call. Type 1 asks for a tip percentage and type 2 for cash back.
    void select(Calls &c, int type, std::initializer_list<uint64_t> amounts, bool other) {
        Q_list_u64_t *list = Q_list_u64_create();
        for (uint64_t a : amounts) {
            Q_list_u64_add(list, a);
        }
        // An ASSERT in here leaves only the lambda, not the test. The slot has to return success
        // even for lists it cannot use; their error is expected later, through the call in c.
        on_loop(h, [&] {
            ASSERT_EQ(QD_op_start(h, true, "select amount", nullptr), QD_RESULT_SUCCESS);
            ASSERT_EQ(h->slots.select_amount(h, type, 1, 0, list, other), QD_RESULT_SUCCESS);
            QD_op_run(h, Calls::cb, &c);
        });
        // The list is gone before the terminal's answer arrives, so the slot must have taken what
        // it needs from it by the time it returns.
        Q_list_u64_destroy(list);
    }
    // A fresh connection to a terminal of four lines of 21 characters.
    void reconnect_four_lines() {
        // The size lives in the device data of the handle, so it is set after connect; set
        // earlier, it would go with the old handle. A width of 21 gives text lines of 20
        // characters.
        drop_handle();
        connect(GetParam());
        on_loop(h, [&] {
            QD_dev_pax_data(h)->display_lines = 4;
            QD_dev_pax_data(h)->display_width = 21;
        });
    }
    // Waits for the request want, answers it; the last answer ends the call.
    void exchange(const std::string &want, const std::string &answer_bytes) {
        // The answer goes out only after the request has been seen, as a terminal would send it. A
        // wrong request is reported but still answered, so the case runs on to its outcome.
        EXPECT_EQ(wait_written(want), want);
        answer(answer_bytes);
    }
};

// Between the title and the closing "1" there are five places for buttons, and unused ones stay
// empty. The customer's selection counts them from 1: here 2 is $10 and 4 is OTHER.
const std::string CASHBACK_BUTTONS =
    request("A06", fields({"CASHBACK AMOUNT", "$5", "$10", "$15", "OTHER", "", "1"}));
// Expected both after the OTHER button and, without any A06 before it, when a list leaves no
// button to show.
const std::string CASHBACK_ENTRY = request("A36", fields({"CASHBACK AMOUNT", "4", "1", "32", "", "", "1"}));

// The buttons' whole units come back in cents, and so does a typed amount;
// what the customer types that is no amount is an error.
TEST_P(PaxPrompt, CashbackButtonsAndTypedAmountsAreCents) {
    struct Case {
        const char *what;
        std::string button, typed;
        QD_result_t code;
        std::string error, amount;
    };
    // Selection 2 is $10, so 10 x 100 = 1000 cents; typed "12" gives 1200 and "12.50" gives 1250.
    // Selection 5 is a number but has no button behind it, while "x" is no number at all, and the
    // two end with different errors.
    const Case cases[] = {
        {"second button", "2", "", QD_RESULT_SUCCESS, "", "1000"},
        {"OTHER, whole units", "4", "12", QD_RESULT_SUCCESS, "", "1200"},
        {"OTHER, units and cents", "4", "12.50", QD_RESULT_SUCCESS, "", "1250"},
        {"OTHER, no amount", "4", "12,50x", QD_RESULT_DEVICE_ERROR, "Failed to read input", ""},
        {"a button past the last", "5", "", QD_RESULT_DEVICE_ERROR, "Invalid amount selected", ""},
        {"no button", "x", "", QD_RESULT_DEVICE_ERROR,
         "Select amount request failed: Could not determine selection", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // A new handle for each case keeps a request or answer of the one before from being taken
        // for this one's.
        drop_handle();
        connect(GetParam());
        Calls c;
        select(c, 2, {5, 10, 15}, true);
        exchange(CASHBACK_BUTTONS, packet("A07", OK + k.button));
        // Only OTHER leads to a second request. Waiting for it after another button would wait for
        // something the driver does not send.
        if (k.button == "4") {
            exchange(CASHBACK_ENTRY, packet("A37", OK + k.typed));
        }
        ASSERT_TRUE(c.wait(1));
        Calls::Call r = c.at(0);
        EXPECT_EQ(r.code, k.code) << r.error;
        EXPECT_EQ(r.error, k.error);
        EXPECT_EQ(value_of(r, "amount"), k.amount);
        // The typed amount comes through the same A36 request as free input, but must be reported
        // under "amount" alone.
        EXPECT_EQ(value_of(r, "input"), "");
    }
}

TEST_P(PaxPrompt, TipPercentWithoutOther) {
    // Without OTHER, the place after the amounts holds NO. With two percentages that is selection
    // 3, which cancels the operation instead of answering 0.
    const std::string buttons = request("A06", fields({"TIP PERCENT", "15%", "20%", "NO", "", "", "1"}));
    struct Case {
        std::string button;
        QD_result_t code;
        std::string error, percent;
    };
    for (const Case &k :
         {Case{"1", QD_RESULT_SUCCESS, "", "15"}, Case{"3", QD_RESULT_CANCEL, "Canceled", ""}}) {
        SCOPED_TRACE(k.button);
        drop_handle();
        connect(GetParam());
        Calls c;
        select(c, 1, {15, 20}, false);
        exchange(buttons, packet("A07", OK + k.button));
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(c.at(0).code, k.code) << c.at(0).error;
        EXPECT_EQ(c.at(0).error, k.error);
        // A percentage is not scaled as cash back is: the 15% button answers "15", not "1500".
        EXPECT_EQ(value_of(c.at(0), "percent"), k.percent);
        EXPECT_EQ(value_of(c.at(0), "amount"), "");
    }
}

// Nothing to offer goes straight to the typed amount when allowed.
TEST_P(PaxPrompt, AmountListsWithoutButtons) {
    // The initializer_list only refers to its numbers. They live as long as the cases array that
    // was initialised with them, so a Case copied out of this scope would refer to numbers that
    // are gone.
    struct Case {
        std::initializer_list<uint64_t> amounts;
        bool other;
        QD_result_t code;
        std::string error;
    };
    // An empty list and a list of zeros are told apart by their error. In the last row the 5
    // stands behind three zeros and is not offered as a button: the first request expected is the
    // typed amount.
    const Case cases[] = {
        {{}, false, QD_RESULT_INVALIDUSE, "No amounts specified"},
        {{0, 0}, false, QD_RESULT_INVALIDUSE, "All amounts cannot be 0"},
        {{0, 0, 0, 5}, true, QD_RESULT_SUCCESS, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.error);
        drop_handle();
        connect(GetParam());
        Calls c;
        select(c, 2, k.amounts, k.other);
        if (k.other) {
            exchange(CASHBACK_ENTRY, packet("A37", OK + "3.5"));
        }
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(c.at(0).code, k.code) << c.at(0).error;
        EXPECT_EQ(c.at(0).error, k.error);
        // One digit after the point counts tens of cents, so "3.5" is 350 and not 305.
        EXPECT_EQ(value_of(c.at(0), "amount"), k.other ? "350" : "");
    }
}

TEST_P(PaxPrompt, InputByType) {
    struct Case {
        int type;
        std::string request, typed;
        QD_result_t code;
        std::string error, input;
    };
    // Type 0 is refused through the call, since QD_dev_input itself still returns success. An
    // empty answer becomes "0" for an amount (type 4) but stays empty for a phone number (type 1).
    // The unknown type 42 is asked under the plain title "Input", and its answer of 64 digits is
    // refused.
    const Case cases[] = {
        {0, "", "", QD_RESULT_DEVICE_ERROR, "Missing input type", ""},
        {3, request("A36", fields({"ENTER ZIP CODE", "0", "5", "9", "", "", "1"})), "30301",
         QD_RESULT_SUCCESS, "", "30301"},
        {4, request("A36", fields({"ENTER AMOUNT", "4", "1", "32", "", "", "1"})), "", QD_RESULT_SUCCESS, "",
         "0"},
        {1, request("A36", fields({"ENTER PHONE NUMBER", "6", "1", "11", "", "", "1"})), "",
         QD_RESULT_SUCCESS, "", ""},
        {42, request("A36", fields({"Input", "0", "1", "32", "", "", "1"})), std::string(64, '1'),
         QD_RESULT_DEVICE_ERROR, "Failed to read input", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.type);
        drop_handle();
        connect(GetParam());
        Calls c;
        ASSERT_EQ(QD_dev_input(h, k.type, Calls::cb, &c), QD_RESULT_SUCCESS);
        // An empty request marks a case that must end without asking the terminal, so there is
        // nothing to exchange.
        if (!k.request.empty()) {
            exchange(k.request, packet("A37", OK + k.typed));
        }
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(c.at(0).code, k.code) << c.at(0).error;
        EXPECT_EQ(c.at(0).error, k.error);
        EXPECT_EQ(value_of(c.at(0), "input"), k.input);
    }
}

// One class is answered without asking; credit hides gift; the button
// pressed names the class offered in its place.
TEST_P(PaxPrompt, CardClassButtons) {
    // Expected for classes 1, 2, 8 and 16 together: 16, gift, gets no button because credit is
    // among them.
    const std::string credit_debit =
        request("A06", fields({"SELECT PAYMENT TYPE", "CREDIT", "DEBIT", "EBT FOOD", "", "", "1"}));
    // Without credit, gift is offered and comes first, although its value 16 is higher than the 4
    // of EBT cash.
    const std::string gift_cash =
        request("A06", fields({"SELECT PAYMENT TYPE", "GIFT", "EBT CASH", "", "", "", "1"}));
    struct Case {
        uint32_t classes;
        std::string request, button;
        QD_result_t code;
        std::string error, cardclass;
    };
    // The classes are bits, and the answer is the bit of the button pressed, not its number:
    // selection 3 of CREDIT, DEBIT, EBT FOOD answers 8, and selection 1 of GIFT, EBT CASH answers
    // 16. A mask of 0 and a mask with only bits that have no button (32 | 64) fail with different
    // errors.
    const Case cases[] = {
        {16, "", "", QD_RESULT_SUCCESS, "", "16"},
        {0, "", "", QD_RESULT_INVALIDUSE, "card class selection list cannot be empty", ""},
        {32 | 64, "", "", QD_RESULT_INVALIDUSE, "No card classes available for use", ""},
        {1 | 2 | 8 | 16, credit_debit, "2", QD_RESULT_SUCCESS, "", "2"},
        {1 | 2 | 8 | 16, credit_debit, "3", QD_RESULT_SUCCESS, "", "8"},
        {4 | 16, gift_cash, "1", QD_RESULT_SUCCESS, "", "16"},
        {4 | 16, gift_cash, "3", QD_RESULT_DEVICE_ERROR, "Unsupported selection (0x3)", ""},
        {4 | 16, gift_cash, "", QD_RESULT_DEVICE_ERROR,
         "Card class request failed: Could not determine selection", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.classes);
        drop_handle();
        connect(GetParam());
        Calls c;
        ASSERT_EQ(QD_dev_cardclass(h, k.classes, Calls::cb, &c), QD_RESULT_SUCCESS);
        if (!k.request.empty()) {
            exchange(k.request, packet("A07", OK + k.button));
        }
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(c.at(0).code, k.code) << c.at(0).error;
        EXPECT_EQ(c.at(0).error, k.error);
        EXPECT_EQ(value_of(c.at(0), "cardclass"), k.cardclass);
        // Cases decided by the driver alone must also leave the line silent, not merely end with
        // the right code.
        if (k.request.empty()) {
            EXPECT_EQ(written(), "");
        }
    }
}

TEST_P(PaxPrompt, ConfirmPrintAndRemoveCard) {
    const std::string title(40, 'T'), text = "Total $12.34";
    // The title of 40 characters is cut to 32. The eleven separators after NO enclose ten empty
    // fields before the closing "0"; one more or less would shift that last field.
    const std::string confirm = request("A56", title.substr(0, 32) + FS + text + FS + "YES" + FS + FS + "NO" +
                                                   std::string(11, '\x1c') + "0");
    // One character more than fits in a print request: the expected request holds the first 4000
    // and the last is dropped.
    const std::string long_print(4001, 'p');
    struct Case {
        const char *what;
        std::function<QD_result_t(Calls &)> start;
        std::string request, answer;
        QD_result_t code;
        std::string error, key, value;
    };
    // The starters read h when they are called, so they work on the handle connected for the
    // current case. The strings they point to are locals of the test and outlive the loop.
    auto confirm_start = [&](Calls &c) {
        return QD_dev_confirm(h, title.c_str(), text.c_str(), 1, 0, Calls::cb, &c);
    };
    auto print_start = [&](Calls &c) {
        return QD_dev_print(h, long_print.data(), long_print.size(), Calls::cb, &c);
    };
    auto remove_start = [&](Calls &c) { return QD_dev_remove_card(h, Calls::cb, &c); };
    const std::string print_req = request("A60", FS + long_print.substr(0, 4000));
    const std::string remove_req = request("A44", "PLEASE REMOVE CARD" + FS + FS + "1");
    // The same answer code can mean different things: 100002 ends the remove-card prompt as a
    // success, while 100032 on a print becomes QD_RESULT_NOPAPER. A confirm answer other than 1 or
    // 2 is an error that shows the selection in hex.
    const Case cases[] = {
        {"confirmed", confirm_start, confirm, packet("A57", OK + "1"), QD_RESULT_SUCCESS, "", "confirmed",
         "yes"},
        {"refused", confirm_start, confirm, packet("A57", OK + "2"), QD_RESULT_SUCCESS, "", "confirmed",
         "no"},
        {"neither", confirm_start, confirm, packet("A57", OK + "7"), QD_RESULT_DEVICE_ERROR,
         "Unsupported selection (0x7)", "confirmed", ""},
        {"printed", print_start, print_req, packet("A61", OK), QD_RESULT_SUCCESS, "", "", ""},
        {"paper out", print_start, print_req, packet("A61", "100032" + FS + "Out of paper"),
         QD_RESULT_NOPAPER, "", "", ""},
        {"card out", remove_start, remove_req, packet("A45", "100002" + FS + "Canceled"), QD_RESULT_SUCCESS,
         "", "", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        drop_handle();
        connect(GetParam());
        Calls c;
        ASSERT_EQ(k.start(c), QD_RESULT_SUCCESS);
        exchange(k.request, k.answer);
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(c.at(0).code, k.code) << c.at(0).error;
        // An empty error in a row means its text is not checked, so the paper-out row fixes the
        // code only.
        if (!k.error.empty()) {
            EXPECT_EQ(c.at(0).error, k.error);
        }
        if (!k.key.empty()) {
            EXPECT_EQ(value_of(c.at(0), k.key), k.value);
        }
    }
    // Nothing to ask is refused before the terminal sees it.
    drop_handle();
    connect(GetParam());
    Calls c;
    QD_result_t r = QD_dev_confirm(h, "", nullptr, 1, 0, Calls::cb, &c);
    // The refusal may come as the return value or through the call; either is accepted, as long as
    // the code is QD_RESULT_INVALIDUSE.
    if (r == QD_RESULT_SUCCESS) {
        ASSERT_TRUE(c.wait(1));
        r = c.at(0).code;
    }
    EXPECT_EQ(r, QD_RESULT_INVALIDUSE);
    EXPECT_EQ(written(), "");
}

// Text goes on the screen in lines one short of its width, as many as it
// has, the second line first and the third centred.
TEST_P(PaxPrompt, DisplayStringOnA4By21Screen) {
    // 72 characters: three lines of 20 are shown and the last 12 are left out.
    const std::string text = "0123456789abcdefghijKLMNOPQRSTUVWXYZ0123456789ABCDEFGHIJklmnopqrstuvwxyz";
    const std::string C = "\\C";
    struct Case {
        std::string text, request;
    };
    // The request carries characters 20 to 39 first, then 0 to 19, then 40 to 59. A line without
    // text is sent as a single space, not as an empty field, which is why "Hi" stands between two
    // fields of one blank.
    const Case cases[] = {
        {text, request("A10", C + text.substr(20, 20) + FS + text.substr(0, 20) + FS + C +
                                  text.substr(40, 20) + FS + "N" + std::string(6, '\x1c'))},
        {"Hi", request("A10", C + " " + FS + "Hi" + FS + C + " " + FS + "N" + std::string(6, '\x1c'))},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        reconnect_four_lines();
        Calls c;
        ASSERT_EQ(QD_dev_display_string(h, k.text.c_str(), Calls::cb, &c), QD_RESULT_SUCCESS);
        exchange(k.request, packet("A11", OK));
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS) << c.at(0).error;
    }
}

// "REBOOTING" is shown, two seconds pass, and only then is the reboot sent;
// a terminal that refuses the text still reboots, and the reboot's own
// answer is the outcome.
TEST_P(PaxPrompt, RebootShowsItsTextThenWaits) {
    struct Case {
        const char *what;
        std::string display_answer;
    };
    // Three different answers to the text, one expected outcome: the wait and the reboot that
    // follow must not depend on them.
    const Case cases[] = {
        {"text shown", packet("A11", OK)},
        {"text refused", packet("A11", "100030" + FS + "NOT SUPPORTED" + FS)},
        {"text cancelled", packet("A11", "100002" + FS + "CANCEL" + FS)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        reconnect_four_lines();
        Calls c;
        ASSERT_EQ(QD_dev_reboot(h, Calls::cb, &c), QD_RESULT_SUCCESS);
        exchange(request("A10", "\\C" + std::string(" ") + FS + "REBOOTING" + FS + "\\C " + FS + "N" +
                                    std::string(6, '\x1c')),
                 k.display_answer);
        // The clock moves only by hand, so the limit can be tested exactly: nothing at 1999 ms,
        // the reboot at 2000 ms.
        advance(1999);
        EXPECT_EQ(written(), "");
        advance(1);
        // Built with frame because this request ends at the version, with no separator behind it
        // as request would add.
        const std::string reboot = frame("A26" + FS + "1.44");
        EXPECT_EQ(wait_written(reboot), reboot);
        answer(packet("A27", OK));
        // The handle then drops the link and connects again, on its
        // reconnect interval.
        EXPECT_TRUE(until([&] {
            // The reconnect interval runs on the manual clock too, so the clock has to be moved
            // while polling or the call would never come.
            advance(1000);
            return c.count() > 0;
        }));
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS) << c.at(0).error;
        // The error of a refused or cancelled text must not leak into the outcome of the reboot.
        EXPECT_EQ(c.at(0).error, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Links, PaxPrompt, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "ip" : "serial"; });

// Here the requests are not compared byte by byte as they are sent; the simulated terminal answers
// by its profile, and the tests look afterwards at what it received and at the outcome.
class PaxPromptSim : public PaxSimTest {
  protected:
    // The terminal edited, served and opened, with the amount lists of a
    // load: tips 15% and 20%, cash back $5, $10, $15 or another amount.
    void open_with(const std::function<void(termsim::pax::Profile &)> &edit) {
        // Replaces both terminal and handle, so the profile must be complete when edit returns,
        // and the load has to be set again each time. Setting it comes after the open has
        // succeeded.
        restart(edit);
        Calls::Call o = open();
        ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
        QD_load_t *l = QD_load_create();
        // Entries are separated by bars: field 1 holds the tip percentages, field 2 the cash-back
        // amounts, where the word "other" adds the button for a typed amount.
        QD_load_set_configfield(l, 1, "15|20");
        QD_load_set_configfield(l, 2, "5|10|15|other");
        Calls s;
        ASSERT_EQ(QD_dev_set_ld(h, l, false, Calls::cb, &s), QD_RESULT_SUCCESS);
        ASSERT_TRUE(s.wait(1));
        QD_load_destroy(l);
    }
};

// Each prompt as the terminal's customer answers it: what the terminal was
// asked after the open, and what the operation answers.
TEST_P(PaxPromptSim, CustomerAnswersOnTheTerminal) {
    using Prompts = std::map<std::string, std::vector<std::string>>;
    // The prompts are keyed by the answer's command (A07), while asked lists the commands of the
    // requests (A06). An empty error or key leaves that part of the outcome unchecked.
    struct Case {
        const char *what;
        Prompts prompts;
        std::function<QD_result_t(Calls *)> start;
        std::vector<std::string> asked;
        QD_result_t code;
        std::string error, key, value;
    };
    // The returned starter copies the type but reads h through this when it runs. That matters
    // because open_with destroys the old handle and makes a new one after the table is built.
    auto select = [this](int type) {
        return [this, type](Calls *c) { return QD_dev_select_amount(h, type, 1, 0, Calls::cb, c); };
    };
    auto cardclass = [this](uint32_t classes) {
        return [this, classes](Calls *c) { return QD_dev_cardclass(h, classes, Calls::cb, c); };
    };
    auto input = [this](int type) {
        return [this, type](Calls *c) { return QD_dev_input(h, type, Calls::cb, c); };
    };
    auto confirm = [this](Calls *c) {
        return QD_dev_confirm(h, "Total OK?", "$12.34", 1, 1234, Calls::cb, c);
    };
    // The button numbers follow the load: cash-back selection 2 is $10 and answers 1000, tip
    // selection 2 is 20%, and tip selection 3 is the NO behind the two percentages. Gift alone is
    // answered without a prompt, so its list of requests is empty.
    const Case cases[] = {
        {"a cash-back button", {{"A07", {"2"}}}, select(2), {"A06"}, QD_RESULT_SUCCESS, "", "amount", "1000"},
        {"another cash-back amount",
         {{"A07", {"4"}}, {"A37", {"12.50"}}},
         select(2),
         {"A06", "A36"},
         QD_RESULT_SUCCESS,
         "",
         "amount",
         "1250"},
        {"a tip percentage", {{"A07", {"2"}}}, select(1), {"A06"}, QD_RESULT_SUCCESS, "", "percent", "20"},
        {"no tip", {{"A07", {"3"}}}, select(1), {"A06"}, QD_RESULT_CANCEL, "Canceled", "percent", ""},
        {"the cancel key at the buttons",
         {{"A07", {"!100002"}}},
         select(2),
         {"A06"},
         QD_RESULT_CANCEL,
         "",
         "amount",
         ""},
        {"gift alone", {}, cardclass(16), {}, QD_RESULT_SUCCESS, "", "cardclass", "16"},
        {"debit of credit and debit",
         {{"A07", {"2"}}},
         cardclass(1 | 2),
         {"A06"},
         QD_RESULT_SUCCESS,
         "",
         "cardclass",
         "2"},
        {"confirmed", {{"A57", {"1"}}}, confirm, {"A56"}, QD_RESULT_SUCCESS, "", "confirmed", "yes"},
        {"refused", {{"A57", {"2"}}}, confirm, {"A56"}, QD_RESULT_SUCCESS, "", "confirmed", "no"},
        {"an amount left empty", {{"A37", {""}}}, input(4), {"A36"}, QD_RESULT_SUCCESS, "", "input", "0"},
        {"a ZIP code", {{"A37", {"30301"}}}, input(3), {"A36"}, QD_RESULT_SUCCESS, "", "input", "30301"},
        {"the card taken out",
         {},
         [this](Calls *c) { return QD_dev_remove_card(h, Calls::cb, c); },
         {"A44"},
         QD_RESULT_SUCCESS,
         "",
         "",
         ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        open_with([&](termsim::pax::Profile &p) { p.prompts = k.prompts; });
        // Taken after the open and the load, so that the commands of the opening do not count as
        // prompts.
        size_t from = term->received().size();
        Calls c;
        ASSERT_EQ(k.start(&c), QD_RESULT_SUCCESS);
        // Moves the clock in steps of 100 ms until the call comes, so waits inside the driver pass
        // without real time.
        Calls::Call r = settle(c);
        EXPECT_EQ(r.code, k.code) << r.error;
        if (!k.error.empty()) {
            EXPECT_EQ(r.error, k.error);
        }
        if (!k.key.empty()) {
            EXPECT_EQ(value_of(r, k.key), k.value) << r.dict;
        }
        // Compares the whole list, so a prompt too many, one missing or one out of order fails the
        // case.
        EXPECT_EQ(commands_from(from), k.asked);
    }
}

// The terminal's own screen and printer: text in lines of its width, a
// printer out of paper, and the reboot that shows its text, waits and only
// then restarts the terminal.
TEST_P(PaxPromptSim, ScreenPrinterAndReboot) {
    open_with([](termsim::pax::Profile &p) {
        p.lines = 4;
        p.width = 21;
        p.paper = false;
    });
    size_t from = term->received().size();
    Calls d;
    // 26 characters on lines of 20: the second line, KLMNOP, goes into the first field, the full
    // first line into the second, and the third has only a blank.
    ASSERT_EQ(QD_dev_display_string(h, "0123456789abcdefghijKLMNOP", Calls::cb, &d), QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(d).code, QD_RESULT_SUCCESS);
    // Has to stop the test on failure, because back() below needs at least one A10 received.
    ASSERT_EQ(commands_from(from), std::vector<std::string>{"A10"});
    EXPECT_EQ(term->received("A10").back(), "A10" + FS + "1.44" + FS + "\\CKLMNOP" + FS +
                                                "0123456789abcdefghij" + FS + "\\C " + FS + "N" +
                                                std::string(6, '\x1c'));
    Calls pr;
    ASSERT_EQ(QD_dev_print(h, "RECEIPT", 7, Calls::cb, &pr), QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(pr).code, QD_RESULT_NOPAPER);

    // Counted anew, so that the display and print requests above are not mixed with those of the
    // reboot.
    from = term->received().size();
    Calls rb;
    ASSERT_EQ(QD_dev_reboot(h, Calls::cb, &rb), QD_RESULT_SUCCESS);
    ASSERT_TRUE(until([&] { return commands_from(from).size() == 1; }));
    // The terminal has shown the text; nothing more is sent until the
    // wait has passed.
    Q_clock_advance_ms(1999);
    // Lets the loop act on the moved clock first; otherwise the check below could pass only
    // because the loop had not yet run.
    rbat::after_queued(h->loop);
    EXPECT_EQ(commands_from(from), std::vector<std::string>{"A10"});
    EXPECT_NE(term->received("A10").back().find("REBOOTING"), std::string::npos);
    // The first step of 100 ms takes the clock past the 1 ms still missing, and further steps
    // carry it through the reconnect that must come before the outcome.
    Calls::Call r = settle(rb);
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(commands_from(from), (std::vector<std::string>{"A10", "A26"}));
}

// The parameter means the opposite of the one in the Links of PaxPrompt: true is the serial line
// here, a pseudo-terminal, and false is TCP.
INSTANTIATE_TEST_SUITE_P(Links, PaxPromptSim, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "pty" : "tcp"; });

} // namespace
