// The CROS prompts against the simulated reader on the manual clock: a
// message with and without a yes/no answer, an amount or tip amount keyed
// on the reader, and the choice among three tip percentages, with what the
// reader answers when the customer cancels, lets the time run out or the
// reader refuses the request.
#include "cros_fixture.h"

#include <kestrix/kestrix.h>

namespace {
using kt::has;

using crost::Calls;
using crost::CrosTerm;
namespace sim = termsim::cros;

class CrosPrompt : public CrosTerm {
  protected:
    // An open handle on a reader with the profile edited.
    void open_with(const std::function<void(sim::Profile &)> &edit = nullptr) {
        restart(edit);
        Calls::Call o = open();
        ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    }
    // How many cmd the reader has received, once it has got the one
    // expected: the last acknowledgement of a prompt goes out as the
    // operation ends.
    size_t received(uint16_t cmd, size_t expected) {
        rbat::until([&] { return reader->count(cmd) >= expected; }, std::chrono::seconds(5));
        return reader->count(cmd);
    }
    // The tip list (field 1) and the cash-back list (field 2).
    void set_tips(const char *value, const char *cashback = "1000|2000|3000") {
        QD_load_t *l = QD_load_create();
        QD_load_set_configfield(l, 1, value);
        QD_load_set_configfield(l, 2, cashback);
        Calls s;
        ASSERT_EQ(QD_dev_set_ld(h, l, false, Calls::cb, &s), QD_RESULT_SUCCESS);
        ASSERT_TRUE(s.wait(1));
        QD_load_destroy(l);
    }
    Calls::Call confirm(const char *text) {
        Calls r;
        EXPECT_EQ(QD_dev_confirm(h, text, nullptr, 1, 0, Calls::cb, &r), QD_RESULT_SUCCESS);
        return settle(r);
    }
    Calls::Call input(int type) {
        Calls r;
        EXPECT_EQ(QD_dev_input(h, type, Calls::cb, &r), QD_RESULT_SUCCESS);
        return settle(r);
    }
    Calls::Call select_tip(uint64_t amount) {
        Calls r;
        EXPECT_EQ(QD_dev_select_amount(h, 1, 1, amount, Calls::cb, &r), QD_RESULT_SUCCESS);
        return settle(r);
    }
};

// A confirmation shows its text for 150 s and gives the customer's answer;
// a refused display and the reader's own time-out end with CANNOTRUN.
TEST_F(CrosPrompt, ConfirmAnswers) {
    struct Case {
        int display, answer;
        QD_result_t code;
        const char *error, *confirmed;
    } cases[] = {
        {0, 0, QD_RESULT_SUCCESS, "", "yes"},
        {0, 1, QD_RESULT_SUCCESS, "", "no"},
        {0, 2, QD_RESULT_CANNOTRUN, "Timeout waiting for input", ""},
        {0, 9, QD_RESULT_CANNOTRUN, "Unknown input", ""},
        {1, 0, QD_RESULT_CANNOTRUN, "display failed, bad request", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.display) + "/" + std::to_string(c.answer));
        open_with([&](sim::Profile &p) {
            p.display_result = c.display;
            p.confirm_answer = c.answer;
        });
        Calls::Call got = confirm("Total OK?");
        EXPECT_EQ(got.code, c.code) << got.error;
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(value_of(got, "confirmed"), c.confirmed);
        // DF8522 the text, DF8523 asks for an answer, DF8521 150 s in BCD.
        EXPECT_EQ(sent_last(0x8134), "DF8522"
                                     "09"
                                     "546F74616C204F4B3F"
                                     "DF852301"
                                     "01"
                                     "DF852102"
                                     "0150");
        EXPECT_EQ(received(0x8137, c.code == QD_RESULT_SUCCESS ? 1 : 0),
                  c.code == QD_RESULT_SUCCESS ? 1u : 0u);
    }
}

// A message without confirmation stays 2 s and answers nothing of its own;
// an empty text is refused before anything is sent.
TEST_F(CrosPrompt, DisplayString) {
    open_with();
    Calls r;
    ASSERT_EQ(QD_dev_display_string(h, "Welcome", Calls::cb, &r), QD_RESULT_SUCCESS);
    Calls::Call got = settle(r);
    EXPECT_EQ(got.code, QD_RESULT_SUCCESS) << got.error;
    EXPECT_FALSE(has(got.dict, "confirmed="));
    EXPECT_EQ(sent_last(0x8134), "DF852207"
                                 "57656C636F6D65"
                                 "DF852301"
                                 "00"
                                 "DF852102"
                                 "0002");
    EXPECT_EQ(received(0x8137, 1), 1u);

    size_t before = reader->received().size();
    Calls e;
    ASSERT_EQ(QD_dev_display_string(h, "", Calls::cb, &e), QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(e).code, QD_RESULT_PARAMNOTSUPPORTED);
    EXPECT_EQ(reader->received().size(), before);
}

// The amount input clears the screen, asks for an amount (or a tip amount)
// with 150 s given as BCD, and ends by the reader's entry status.
TEST_F(CrosPrompt, InputAmount) {
    struct Case {
        int type, refused, status;
        QD_result_t code;
        const char *error, *amount, *entry;
    } cases[] = {
        {4, 0, 0, QD_RESULT_SUCCESS, "", "500", "00"},
        {6, 0, 0, QD_RESULT_SUCCESS, "", "500", "03"},
        {4, 0, 1, QD_RESULT_CANCEL, "Canceled", "", "00"},
        {4, 0, 2, QD_RESULT_TIMEOUT, "Timeout", "", "00"},
        {4, 0, 7, QD_RESULT_GENERICFAIL, "input failed, bad response", "", "00"},
        {4, 1, 0, QD_RESULT_GENERICFAIL, "input request failed, bad request", "", "00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.refused) + "/" +
                     std::to_string(c.status));
        open_with([&](sim::Profile &p) {
            p.input_result = c.refused;
            p.entry_status = c.status;
        });
        Calls::Call got = input(c.type);
        EXPECT_EQ(got.code, c.code) << got.error;
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(value_of(got, "amount"), c.amount);
        EXPECT_EQ(sent_last(0x8010), "DF59028134");
        EXPECT_EQ(sent_last(0x8202), std::string("DF851E01") + c.entry + "5F3601025F2A020840" + "DF65020150");
        EXPECT_EQ(received(0x8205, c.refused == 0 ? 1 : 0), c.refused == 0 ? 1u : 0u);
    }
    Calls::Call other = input(3);
    EXPECT_EQ(other.code, QD_RESULT_PARAMNOTSUPPORTED);
    EXPECT_EQ(other.error, "Unsupported input type");
}

// Three tip percentages go as percent x 100 in BCD beside the sale amount,
// with 150 s as a binary count; the reader answers the tip in cents.
TEST_F(CrosPrompt, SelectTip) {
    open_with([](sim::Profile &p) { p.tip_choice = 2; });
    set_tips("10|15|20");
    Calls::Call got = select_tip(5000);
    EXPECT_EQ(got.code, QD_RESULT_SUCCESS) << got.error;
    EXPECT_EQ(value_of(got, "amount"), "750");
    EXPECT_EQ(sent_last(0x8202), "DF851E0105"
                                 "9F0206000000005000"
                                 "DF854206000000001000"
                                 "DF854306000000001500"
                                 "DF854406000000002000"
                                 "5F3601025F2A020840"
                                 "DF65020096");
    EXPECT_EQ(received(0x8205, 1), 1u);
}

TEST_F(CrosPrompt, SelectTipRefusals) {
    struct Case {
        const char *tips;
        int status;
        QD_result_t code;
        const char *error;
        bool asked;
    } cases[] = {
        {"10|15|100", 0, QD_RESULT_INVALIDUSE, "Options must be between 1% and 99%", false},
        {"0|15|20", 0, QD_RESULT_INVALIDUSE, "Options must be between 1% and 99%", false},
        {"10|15", 0, QD_RESULT_INVALIDUSE, "Must specify 3 tip options", false},
        {"10|15|20", 1, QD_RESULT_CANCEL, "Canceled", true},
        {"10|15|20", 2, QD_RESULT_TIMEOUT, "Timeout", true},
        {"10|15|20", 4, QD_RESULT_GENERICFAIL, "selection failed, bad response", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tips) + "/" + std::to_string(c.status));
        open_with([&](sim::Profile &p) { p.entry_status = c.status; });
        set_tips(c.tips);
        Calls::Call got = select_tip(5000);
        EXPECT_EQ(got.code, c.code) << got.error;
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(reader->count(0x8202), c.asked ? 1u : 0u);
    }
}

// A reader that takes a keyed tip asks for one when the list has not three
// choices but allows another amount.
TEST_F(CrosPrompt, TipListWithOtherBecomesInput) {
    open_with();
    set_tips("10|15|Other");
    Calls::Call got = select_tip(5000);
    EXPECT_EQ(got.code, QD_RESULT_SUCCESS) << got.error;
    EXPECT_EQ(value_of(got, "amount"), "500");
    EXPECT_TRUE(has(sent_last(0x8202), "DF851E0103"));
}

// No prompt runs while an EMV payment waits for its completion; a
// cash-back list is not offered on this reader.
TEST_F(CrosPrompt, RefusedDuringPaymentAndForCashback) {
    open_with();
    set_tips("10|15|20");
    on_loop(h, [&] { Q_hash_multi_u64_insert_bool(h->driver_state, CROS_IN_EMV, true); });
    Calls::Call in = input(4);
    EXPECT_EQ(in.code, QD_RESULT_CANNOTRUN);
    EXPECT_EQ(select_tip(5000).code, QD_RESULT_CANNOTRUN);
    on_loop(h, [&] { Q_hash_multi_u64_remove(h->driver_state, CROS_IN_EMV); });
    Calls r;
    ASSERT_EQ(QD_dev_select_amount(h, 2, 1, 5000, Calls::cb, &r), QD_RESULT_SUCCESS);
    Calls::Call cash = settle(r);
    EXPECT_EQ(cash.code, QD_RESULT_PARAMNOTSUPPORTED);
    EXPECT_EQ(cash.error, "Cashback entry not allowed");
    EXPECT_EQ(reader->count(0x8202), 0u);
}

} // namespace
