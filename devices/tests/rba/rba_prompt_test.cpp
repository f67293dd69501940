// The customer prompts of an RBA terminal against the simulated terminal
// over TCP, on the manual clock: the request bytes per type, model and
// firmware, the answers and how each maps to a result, and the card class
// and amount forms with their labels and shortcuts.
#include "rba/rba_prompt.h"
#include "rba_prompt_fixture.h"
#include <q_test_clock.h>

using namespace rbat;

namespace {

// The field separator as a string, not a char, so that the tables below can splice it between
// literals: a literal plus a string gives a string, while a literal plus a char would only move a
// pointer.
const std::string F(1, rba::FS);

// ---- PIN ----

TEST_F(RbaPrompt, PinRequestsAndAnswers) {
    // The account the PIN rows share. The rows of types 1 and 2 that reach the pad with a full
    // expected request carry it whole, between the key part and the form name.
    const std::string acct = "4761739001010010";
    // One row is one prompt on a newly opened terminal. A canned answer begins with a status
    // character: '0' goes on to the data, '1' is a cancel, and other values map to an error. In
    // "0ABCDffff0123456789ABCDEF" the '0' is the status, "ABCD" the PIN block, "ffff" is dropped
    // and the remaining 16 characters are the key serial number. Type 2 answers without a ksn, so
    // that column stays empty even on success.
    struct Case {
        int type;
        const char *account;
        std::vector<std::string> pin31; // canned "31." answers (none: the pad's own)
        std::vector<std::string> typed; // "21." answers
        QD_result_t code;
        // The request is a prefix of what must be sent, so "31.D" leaves the rest of the message
        // open. An empty request means that no PIN prompt may go out at all.
        std::string error, request, pin, ksn;
    } cases[] = {
        {1,
         acct.c_str(),
         {},
         {},
         QD_RESULT_SUCCESS,
         "",
         "31.D*14" + F + acct + F + "PIN.K3Z",
         "1234567890ABCDEF",
         "9876543210E00001"},
        {2,
         acct.c_str(),
         {},
         {},
         QD_RESULT_SUCCESS,
         "",
         "31.M*14" + F + acct + F + "PIN.K3Z",
         "1234567890ABCDEF",
         ""},
        // The key serial number loses a leading "ffff" in any case.
        {1,
         acct.c_str(),
         {"0ABCDffff0123456789ABCDEF"},
         {},
         QD_RESULT_SUCCESS,
         "",
         "31.D",
         "ABCD",
         "0123456789ABCDEF"},
        {1, acct.c_str(), {"0ABCD"}, {}, QD_RESULT_DEVICE_ERROR, "Could not parse ksn", "31.D", "", ""},
        {2, acct.c_str(), {"1"}, {}, QD_RESULT_CANCEL, "Canceled", "31.M", "", ""},
        {2, acct.c_str(), {"3"}, {}, QD_RESULT_GENERICFAIL, "PIN key not loaded", "31.M", "", ""},
        {2, acct.c_str(), {"7"}, {}, QD_RESULT_DEVICE_ERROR, "Account mismatch", "31.M", "", ""},
        {2, acct.c_str(), {"5"}, {}, QD_RESULT_DEVICE_ERROR, "Bad response (5)", "31.M", "", ""},
        {2, acct.c_str(), {"0"}, {}, QD_RESULT_DEVICE_ERROR, "Could not parse pin", "31.M", "", ""},
        {1, "", {}, {}, QD_RESULT_INVALIDUSE, "Account required for this pin type", "", "", ""},
        {0,
         acct.c_str(),
         {},
         {},
         QD_RESULT_INVALIDUSE,
         "Could not determine type of pin to request",
         "",
         "",
         ""},
        // No key exists for another type: it never reaches the PIN pad.
        {4,
         acct.c_str(),
         {},
         {},
         QD_RESULT_INVALIDUSE,
         "Could not determine type of pin to request",
         "",
         "",
         ""},
        // A clear security code keeps its leading zero.
        {3, nullptr, {}, {"00123"}, QD_RESULT_SUCCESS, "", "21.00120233" + F + "%z%m1%M20", "0123", ""},
        {3, nullptr, {}, {"1"}, QD_RESULT_CANCEL, "Canceled", "21.0", "", ""},
        {3, nullptr, {}, {"0"}, QD_RESULT_DEVICE_ERROR, "Could not determine pin", "21.0", "", ""},
        {3, nullptr, {}, {"4"}, QD_RESULT_DEVICE_ERROR, "Bad response (4)", "21.0", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.error);
        // Reopening for each row matters for the count check below: a prompt left from an earlier
        // row would make the expected 0 fail. The scripts are set after it because they edit the
        // profile of the terminal now in use.
        open_as("iSC250");
        canned("31", c.pin31);
        inputs(c.typed);
        Calls r;
        // The return value only says that the call was taken. Rows with a missing account or an
        // unknown type still return success here and deliver QD_RESULT_INVALIDUSE through the
        // callback, which is why the code is checked on the settled call.
        ASSERT_EQ(QD_dev_pin(h, c.account, c.type, Calls::cb, &r), QD_RESULT_SUCCESS);
        Calls::Call got = settle(r);
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(value_of(got, "pin"), c.pin);
        EXPECT_EQ(value_of(got, "ksn"), c.ksn);
        // Type 3 is typed in the clear through the "21." input message; the other types go to the
        // PIN pad as "31.".
        std::string sent = last(c.type == 3 ? "21." : "31.");
        if (c.request.empty()) {
            EXPECT_EQ(term->count_received("31.") + term->count_received("21."), 0u);
        } else {
            // Comparing from position 0 also copes with a prompt that was not sent: last() then
            // gives an empty string, which compares unequal and fails the row without throwing.
            EXPECT_EQ(sent.compare(0, c.request.size(), c.request), 0) << sent;
        }
    }
}

// With every device log level on, neither the PIN block nor a security
// code typed on the pad shows in the log.
TEST_F(RbaPrompt, PinBlocksAndTypedCodesStayOutOfTheDeviceLog) {
    open_as("iSC250");
    // Serves the type 3 round only. Type 1 has no canned "31." answer, so the pad returns its own
    // PIN block, the "1234567890ABCDEF" searched for below.
    inputs({"00123"});
    for (int type : {1, 3}) {
        Calls r;
        ASSERT_EQ(QD_dev_pin(h, "4761739001010010", type, Calls::cb, &r), QD_RESULT_SUCCESS);
        Calls::Call got = settle(r);
        ASSERT_EQ(got.code, QD_RESULT_SUCCESS) << got.error;
    }
    const std::string lg = log();
    // Without this check the searches below would pass on an empty log and prove nothing.
    ASSERT_NE(lg.find("READ:"), std::string::npos) << "the trace is on";
    // The third string is the middle of the account number 4761 739001010 010, so a log that shows
    // just the first four and last three digits still passes. "00123" is the typed answer with its
    // status character in front.
    for (const char *secret : {"1234567890ABCDEF", "00123", "739001010"}) {
        EXPECT_FALSE(log_shows(lg, secret)) << secret << " in\n" << lg;
    }
}

// ---- input ----

TEST_F(RbaPrompt, InputRequestsByTypeModelAndFirmware) {
    // Answers again start with a status character, so typed "012345" is status '0' and input
    // "12345". The typed column feeds the "21." message and alpha feeds "27.", which type 7 uses.
    // The firmware pair 50299 and 50300 sits on both sides of the change in the trailing
    // separator.
    struct Case {
        const char *model;
        uint32_t fw;
        int type;
        std::vector<std::string> typed, alpha;
        QD_result_t code;
        std::string error, request, input;
    } cases[] = {
        {"iSC250",
         230000,
         1,
         {"05551234567"},
         {},
         QD_RESULT_SUCCESS,
         "",
         "21.00110202" + F + "%m10%M10%dl%f(%o   %f) %o   %f-%o    ",
         "5551234567"},
        {"iSC250", 230000, 2, {"0A12"}, {}, QD_RESULT_SUCCESS, "", "21.00120235" + F + "%m1%M20", "A12"},
        {"iSC250", 230000, 3, {"012345"}, {}, QD_RESULT_SUCCESS, "", "21.00509251" + F + "%z%m5%M9", "12345"},
        // An amount answered with nothing is 0.
        {"iSC250",
         230000,
         4,
         {"0"},
         {},
         QD_RESULT_SUCCESS,
         "",
         "21.0012019" + F + "%m0%M8%o %h,%o  %s$%o0%f.%o00",
         "0"},
        // Old firmware wants one more separator at the end.
        {"iSC250",
         50299,
         6,
         {"0150"},
         {},
         QD_RESULT_SUCCESS,
         "",
         "21.0012019" + F + "%m0%M8%o %h,%o  %s$%o0%f.%o00" + F,
         "150"},
        {"iSC250", 50300, 9, {"07"}, {}, QD_RESULT_SUCCESS, "", "21.0", "7"},
        {"iSC250", 50299, 9, {"07"}, {}, QD_RESULT_SUCCESS, "", "21.0" + F, "7"},
        {"iSC250",
         230000,
         7,
         {},
         {"0a@b.example"},
         QD_RESULT_SUCCESS,
         "",
         "27.00540212" + F + F + "ALPHA.K3Z",
         "a@b.example"},
        {"iPP320", 230000, 7, {}, {}, QD_RESULT_DEVICE_ERROR, "Device does not support alpha input", "", ""},
        {"iSC250", 230000, 0, {}, {}, QD_RESULT_DEVICE_ERROR, "Missing input type", "", ""},
        {"iSC250", 230000, 2, {"1"}, {}, QD_RESULT_CANCEL, "Canceled", "21.", ""},
        {"iSC250", 230000, 2, {"9"}, {}, QD_RESULT_DEVICE_ERROR, "Bad response (9)", "21.", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " type " + std::to_string(c.type) + " fw " +
                     std::to_string(c.fw));
        open_as(c.model);
        // The open runs with the simulated terminal's usual firmware and the row's number is put
        // in afterwards, so the firmware checks of the open do not depend on the row. The default
        // argument also keeps transactions permitted for the old numbers.
        set_fw(c.fw);
        inputs(c.typed);
        canned("27", c.alpha);
        Calls r;
        ASSERT_EQ(QD_dev_input(h, c.type, Calls::cb, &r), QD_RESULT_SUCCESS);
        Calls::Call got = settle(r);
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(value_of(got, "input"), c.input);
        std::string sent = last(c.type == 7 ? "27." : "21.");
        if (c.request.empty()) {
            // A request of more than four characters must equal the whole message, so a missing or
            // extra separator at the end fails the row. The short "21." of the cancel and bad
            // response rows is not compared; those rows are about the result.
            EXPECT_EQ(term->count_received("21.") + term->count_received("27."), 0u);
        } else if (c.request.size() > 4) {
            EXPECT_EQ(sent, c.request);
        }
    }
}

// No input is scripted, so nothing answers the prompt. The result has to be a timeout, distinct
// from the cancel and device error results that a status character gives.
TEST_F(RbaPrompt, SilentCustomerEndsTimeout) {
    open_as("iSC250");
    Calls r;
    ASSERT_EQ(QD_dev_input(h, 2, Calls::cb, &r), QD_RESULT_SUCCESS);
    // The wait is one long timer: the clock moves a second at a time.
    Calls::Call got = settle(r, 200000, 1000);
    EXPECT_EQ(got.code, QD_RESULT_TIMEOUT);
}

// ---- confirm ----

TEST_F(RbaPrompt, ConfirmRequestByFirmwareAndAnswers) {
    // The answer is a status character and then the key pressed. Enter ("\r") counts as yes like
    // 'Y' in either case, while Escape cancels although its status is '0'. An unknown key is
    // reported by its code, 'Q' as 0x51. The numbers 229999 and 230000 test both sides of the
    // button rule below.
    struct Case {
        uint32_t fw;
        std::string answer;
        QD_result_t code;
        std::string error, confirmed;
    } cases[] = {
        {230000, "0Y", QD_RESULT_SUCCESS, "", "yes"},
        {230000, "0y", QD_RESULT_SUCCESS, "", "yes"},
        {230000, "0\r", QD_RESULT_SUCCESS, "", "yes"},
        {229999, "0N", QD_RESULT_SUCCESS, "", "no"},
        {230000, "0\x1b", QD_RESULT_CANCEL, "Canceled", ""},
        {230000, "0Q", QD_RESULT_DEVICE_ERROR, "Unsupported selection (0x51)", ""},
        {230000, "0", QD_RESULT_DEVICE_ERROR, "Could not determine selection", ""},
        {230000, "1", QD_RESULT_DEVICE_ERROR, "Invalid response (1)", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer + " fw " + std::to_string(c.fw));
        open_as("iPP320");
        set_fw(c.fw);
        canned("24", {c.answer});
        Calls r;
        ASSERT_EQ(QD_dev_confirm(h, "OK?", "", 1, 500, Calls::cb, &r), QD_RESULT_SUCCESS);
        Calls::Call got = settle(r);
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(value_of(got, "confirmed"), c.confirmed);
        std::string want = "24.VQAMTV.K3Z" + F + "TPROMPTLINE1,OK?";
        // From 230000 on, the request also shows the yes and no buttons and ends with a separator.
        // Older firmware gets the message line and nothing after it. The comparison is for
        // equality, so that last separator counts.
        if (c.fw > 229999) {
            want += F + "Bbtny,S" + F + "Bbtnn,S" + F;
        }
        EXPECT_EQ(last("24."), want);
    }
}

TEST_F(RbaPrompt, ConfirmLongMessageGoesToVariableOnPoleAndTouchModels) {
    for (const char *model : {"iSC250", "iPP350"}) {
        SCOPED_TRACE(model);
        open_as(model);
        // The customer reads before answering: the lines after the form go
        // out first.
        rba::Fault slow;
        slow.reply = "24.0Y";
        slow.delay_ms = 2000;
        term->fault("24", slow);
        Calls r;
        ASSERT_EQ(QD_dev_confirm(h, "Agree?", "line one\nline two", 1, 1234, Calls::cb, &r),
                  QD_RESULT_SUCCESS);
        // Of the two models, the touch one is expected to get the message lines as variable
        // writes; the iPP350 must get none, so there is nothing to wait for on it.
        bool touch = std::string(model) == "iSC250";
        if (touch) {
            // The lines go out one by one (each waits for its acknowledgement
            // and the messaging pace runs on the test clock): move the clock
            // in small steps until both are out, well before the answer's
            // delay ends, however slowly a loaded machine sends them.
            auto out = [&] { return term->count_received("28.90000104") >= 2; };
            // The clock moves only when the lines are not out yet, and by at most 1500 ms in
            // total. The form's answer is due after 2000 ms, so at least 500 ms remain and the
            // prompt cannot finish before its text was sent.
            for (int64_t moved = 0; !out() && moved < 1500; moved += 10) {
                if (!until(out, 200)) {
                    q_clock_advance_settled(10);
                }
            }
            EXPECT_TRUE(out());
        }
        EXPECT_EQ(settle(r).code, QD_RESULT_SUCCESS);
        // Read after the prompt has ended, so a repeated or late line would show up in the count
        // as well.
        std::vector<std::string> vars = term->received("28.90000104");
        ASSERT_EQ(vars.size(), touch ? 2u : 0u);
        if (touch) {
            EXPECT_EQ(vars[0], "28.90000104line one");
            EXPECT_EQ(vars[1], "28.90000104line two");
        }
        // Both have a pole display: the sale and its amount go there first.
        std::vector<std::string> pole = term->received("28.90000120");
        // The amount is passed in cents: 1234 becomes $12.34. Exactly one write is expected,
        // whichever way the long message went.
        ASSERT_EQ(pole.size(), 1u);
        EXPECT_EQ(pole[0], "28.90000120PURCHASE $12.34");
    }
}

// ---- select list ----

TEST_F(RbaPrompt, SelectListAnswers) {
    // The pad counts items from 1 and the result from 0: "03" is status '0' and item 3, which
    // gives idx 2. With three items, positions 0 and 4 are out of range, and a bare "0" has a
    // status but no position.
    struct Case {
        std::string answer;
        QD_result_t code;
        std::string error, idx;
    } cases[] = {
        {"03", QD_RESULT_SUCCESS, "", "2"},
        {"01", QD_RESULT_SUCCESS, "", "0"},
        // Item 0 and one past the list name no item.
        {"00", QD_RESULT_DEVICE_ERROR, "Could not determine selected item", ""},
        {"04", QD_RESULT_DEVICE_ERROR, "Could not determine selected item", ""},
        {"0", QD_RESULT_DEVICE_ERROR, "Could not determine selected item", ""},
        {"2", QD_RESULT_CANCEL, "Canceled", ""},
        {"5", QD_RESULT_DEVICE_ERROR, "Bad response (5)", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        open_as("iSC250");
        canned("35", {c.answer});
        Q_list_str_t *items = Q_list_str_create(0);
        for (const char *it : {"red", "green", "blue"}) {
            Q_list_str_add(items, it);
        }
        Calls r;
        ASSERT_EQ(QD_dev_select_from_list(h, "Colour", items, Calls::cb, &r), QD_RESULT_SUCCESS);
        // The list is released before the customer answers, so the prompt has to work without the
        // caller's copy once the call has returned.
        Q_list_str_destroy(items);
        Calls::Call got = settle(r);
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(value_of(got, "idx"), c.idx);
        // Checked for the failing rows too, since the request does not depend on the answer. Each
        // item is followed by a separator, the last one included.
        EXPECT_EQ(last("35."), "35." + F + "Colour" + F + "1" + F + "red" + F + "green" + F + "blue" + F);
    }
}

// ---- card class ----

TEST_F(RbaPrompt, CardClassForms) {
    // The classes are bits: 1 is credit, 2 debit and 16 gift, so 18 offers debit and gift, and 31
    // offers all five buttons. In the request, S shows a button and H hides it. The result is the
    // bit of the chosen class, not the button's position: on the iPP320 button B stands for gift
    // and gives 16, while on the iSC250 it stands for credit and gives 1.
    struct Case {
        const char *model;
        uint32_t classes;
        std::string answer;
        QD_result_t code;
        std::string error, cardclass;
        std::string request; // empty: no prompt
    } cases[] = {
        // No debit capability and two buttons: credit at once.
        {"iUC285", 3, "", QD_RESULT_SUCCESS, "", "1", ""},
        {"iSC250", 2, "", QD_RESULT_SUCCESS, "", "2", ""},
        // A gift card takes the credit button on a four-button terminal.
        {"iPP320", 18, "0B", QD_RESULT_SUCCESS, "", "16",
         "24.VQCSEL.K3Z" + F + "Bbtna,S" + F + "Bbtna,DEBIT" + F + "Bbtnb,S" + F + "Bbtnb,GIFT" + F +
             "Bbtnc,H" + F + "Bbtnc,EBTCB" + F + "Bbtnd,H" + F + "Bbtnd,EBTFS"},
        {"iSC250", 31, "0a", QD_RESULT_SUCCESS, "", "2",
         "24.VQCSEL.K3Z" + F + "Bbtna,S" + F + "Bbtna,DEBIT" + F + "Bbtnb,S" + F + "Bbtnb,CREDIT" + F +
             "Bbtnc,S" + F + "Bbtnc,EBTCB" + F + "Bbtnd,S" + F + "Bbtnd,EBTFS" + F + "Bbtne,S" + F +
             "Bbtne,GIFT"},
        {"iSC250", 3, "0B", QD_RESULT_SUCCESS, "", "1", "24.VQCSEL.K3Z"},
        {"iSC250", 31, "0E", QD_RESULT_SUCCESS, "", "16", "24.VQCSEL.K3Z"},
        {"iSC250", 3, "0\x1b", QD_RESULT_CANCEL, "Canceled", "", "24.VQCSEL.K3Z"},
        {"iSC250", 3, "0Z", QD_RESULT_DEVICE_ERROR, "Unsupported selection (0x5a)", "", "24.VQCSEL.K3Z"},
        {"iSC250", 3, "2A", QD_RESULT_DEVICE_ERROR, "Invalid response (2)", "", "24.VQCSEL.K3Z"},
        {"iSC250", 3, "", QD_RESULT_DEVICE_ERROR, "Could not parse response", "", "24.VQCSEL.K3Z"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.classes) + " " + c.answer);
        open_as(c.model);
        // An empty form answer is a bare "24." (silence would only time out).
        canned("24", {c.answer.empty() ? std::string() : c.answer});
        if (c.answer.empty()) {
            rba::Fault f;
            f.reply = "24.";
            term->fault("24", f);
        }
        Calls r;
        ASSERT_EQ(QD_dev_cardclass(h, c.classes, Calls::cb, &r), QD_RESULT_SUCCESS);
        Calls::Call got = settle(r);
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(value_of(got, "cardclass"), c.cardclass);
        if (c.request.empty()) {
            // These rows must reach their result without showing the form; the class itself was
            // already compared above.
            EXPECT_EQ(term->count_received("24.VQCSEL"), 0u);
        } else {
            std::string sent = last("24.VQCSEL");
            EXPECT_EQ(sent.compare(0, c.request.size(), c.request), 0) << sent;
        }
        // The rows without a prompt have an empty answer as well, so their fault is set but no
        // form uses it up. Clearing it keeps the bare "24." from answering the next row's form.
        term->clear_faults();
    }
}

// ---- select amount ----

TEST_F(RbaPrompt, SelectAmountForms) {
    // Amounts are separated by '|', and 'o' adds the "other" button. Tips are percentages, with
    // 1500 cut to 999; cash back is in whole dollars and comes back in cents, 20 as 2000. A typed
    // cash back is in dollars too, "040" giving 4000, but a typed tip is already in cents, "0250"
    // giving 250. In "0|0|0|5" the fourth entry does not count, so the list is refused as all
    // zero.
    struct Case {
        const char *model;
        int type; // 1 tip, 2 cash back
        const char *amounts;
        std::string answer;
        std::vector<std::string> other;
        QD_result_t code;
        std::string error, key, value;
        std::string request; // the form, or a prefix of the other-amount request
    } cases[] = {
        {"iSC250",
         1,
         "15|18|1500",
         "0C",
         {},
         QD_RESULT_SUCCESS,
         "",
         "percent",
         "999",
         "24.VQASEL.K3Z" + F + "TPROMPTLINE1,ADD A TIP?" + F + "Bbtnn,S" + F + "Bbtnn,NO" + F + "Bbtno,H" +
             F + "Bbtno,OTHER" + F + "Bbtna,S" + F + "Bbtna,15%" + F + "Bbtnb,S" + F + "Bbtnb,18%" + F +
             "Bbtnc,S" + F + "Bbtnc,999%" + F},
        {"iPP320",
         2,
         "20",
         "0A",
         {},
         QD_RESULT_SUCCESS,
         "",
         "amount",
         "2000",
         "24.VQASEL.K3Z" + F + "TPROMPTLINE0,PURCHASE $50.00" + F + "TPROMPTLINE1,CASHBACK AMOUNT?" + F +
             "Bbtno,H" + F + "Bbtno,OTHER" + F + "Bbtna,S" + F + "Bbtna,$20" + F + "Bbtnb,H" + F +
             "Bbtnb,$-1" + F + "Bbtnc,H" + F + "Bbtnc,$-1" + F},
        // A hidden button pressed: no amount behind it.
        {"iSC250",
         2,
         "20",
         "0B",
         {},
         QD_RESULT_DEVICE_ERROR,
         "Unsupported selection (0x42)",
         "",
         "",
         "24.VQASEL"},
        {"iSC250",
         2,
         "20|o",
         "0B",
         {"040"},
         QD_RESULT_SUCCESS,
         "",
         "amount",
         "4000",
         "21.0012016" + F + "%m0%M3%o %h,%o  %s$%o0%f"},
        {"iSC250",
         1,
         "15|o",
         "0o",
         {"0250"},
         QD_RESULT_SUCCESS,
         "",
         "amount",
         "250",
         "21.0012019" + F + "%m0%M5%o %h,%o  %s$%o0%f.%o00"},
        {"iSC250", 1, "15", "0N", {}, QD_RESULT_CANCEL, "Canceled", "", "", "24.VQASEL"},
        {"iSC250", 1, "15", "1", {}, QD_RESULT_DEVICE_ERROR, "Invalid resposne (1)", "", "", "24.VQASEL"},
        {"iSC250", 1, "15|o", "0O", {"1"}, QD_RESULT_CANCEL, "Canceled", "", "", "21.0012019"},
        {"iSC250",
         1,
         "15|o",
         "0O",
         {"0x"},
         QD_RESULT_DEVICE_ERROR,
         "Could not determine amount",
         "",
         "",
         "21.0"},
        {"iSC250", 1, "0|0|0|5", "", {}, QD_RESULT_INVALIDUSE, "All amounts cannot be 0", "", "", ""},
        // Nothing to pick but "other": straight to the entry.
        {"iSC250", 2, "0|o", "", {"05"}, QD_RESULT_SUCCESS, "", "amount", "500", "21.0012016"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.amounts + " " + c.answer);
        open_as(c.model);
        // The list has to be loaded before the prompt, which builds its buttons from it. Field 1
        // holds the tips and field 2 the cash back amounts.
        set_amounts(c.type == 1 ? 1 : 2, c.amounts);
        canned("24", {c.answer});
        inputs(c.other);
        Calls r;
        ASSERT_EQ(QD_dev_select_amount(h, c.type, 1, 5000, Calls::cb, &r), QD_RESULT_SUCCESS);
        Calls::Call got = settle(r);
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.error, c.error);
        // Rows that fail have no key, so just their code and error text are checked.
        if (!c.key.empty()) {
            EXPECT_EQ(value_of(got, c.key), c.value);
        }
        if (c.request.empty()) {
            EXPECT_EQ(term->count_received("24.VQASEL") + term->count_received("21."), 0u);
        } else {
            // The first three characters of the expected request choose the message to look at.
            // Rows with a typed amount therefore check the "21." entry, and the others check the
            // "24." form.
            std::string sent = last(c.request.substr(0, 3));
            EXPECT_EQ(sent.compare(0, c.request.size(), c.request), 0) << sent;
        }
    }
}

} // namespace
