// The second half of a chip sale on an RBA terminal against the simulated
// terminal over TCP, on the manual clock: continue up to the authorisation
// request, the host's answer given to the card, the card's removal, and the
// cancel.
#include "rba/rba_card.h"
#include "rba/rba_prompt.h"
#include "rba_emv_fixture.h"

using namespace rbat;

namespace {

// A contact sale with online PIN: start, continue (PIN asked then
// cleared), the host's answer, the card out, then a signature.
TEST_F(RbaEmv, ContactSaleWithPinThenSignature) {
    open_at(230000, [](rba::Profile &p) { rba::set_signature(p, "`!!!\"\"\"##", 4096); });
    ASSERT_EQ(start(1, 1234).code, QD_RESULT_SUCCESS);
    {
        std::lock_guard<std::mutex> lk(status_mutex);
        statuses.clear();
    }
    size_t mark = term->received().size();
    Calls::Call c = cont(1234, false);
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error << log();
    EXPECT_EQ(value_of(c, "needcomplete"), "yes");
    EXPECT_EQ(value_of(c, "goonline"), "yes");
    std::vector<int> st = seen_statuses();
    ASSERT_GE(st.size(), 2u);
    EXPECT_EQ(st[0], 1);
    EXPECT_EQ(st[1], 0);
    std::string why;
    EXPECT_TRUE(in_order(received_from(mark),
                         {"33.09.0000" + F + "T" + F + "T9F33:03:h6008C8", "33.09.0000" + F + "R",
                          "04.1B000001234", "13.1234", "33.09.0000" + F + "R"},
                         &why))
        << why;

    mark = term->received().size();
    Calls::Call d = complete(HOST);
    ASSERT_EQ(d.code, QD_RESULT_SUCCESS) << d.error << log();
    EXPECT_EQ(last("33.04"), "33.04.0000" + F + "T8A:02:h3030" + F + "T91:0A:h0102030405060708090A" + F);
    EXPECT_NE(value_of(d, "icc").find("8A023030"), std::string::npos) << d.dict;
    EXPECT_FALSE(in_emv()) << "the EMV keys go with the sale";

    Calls s;
    ASSERT_EQ(QD_dev_signature(h, Calls::cb, &s), QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(s).code, QD_RESULT_SUCCESS);
}

// A begin carries a contact card through the continue in the same
// operation: it ends with the data for the host, not with "needcontinue",
// and the completion follows as after a continue.
TEST_F(RbaEmv, BeginContinuesAContactCard) {
    open_at(230000);
    size_t mark = term->received().size();
    Calls::Call b = begin(1, 1234);
    ASSERT_EQ(b.code, QD_RESULT_SUCCESS) << b.error << log();
    EXPECT_EQ(value_of(b, "needcontinue"), "");
    EXPECT_EQ(value_of(b, "needcomplete"), "yes");
    EXPECT_EQ(value_of(b, "goonline"), "yes");
    EXPECT_NE(value_of(b, "icc"), "");
    std::string why;
    EXPECT_TRUE(in_order(received_from(mark),
                         {"23.", "33.00.0000", "33.09.0000" + F + "R", "04.1B000001234", "13.1234"}, &why))
        << why;
    EXPECT_TRUE(in_emv());
    Calls::Call d = complete(HOST);
    ASSERT_EQ(d.code, QD_RESULT_SUCCESS) << d.error << log();
    EXPECT_FALSE(in_emv());
}

TEST_F(RbaEmv, ContinueOutcomes) {
    struct Case {
        const char *what;
        std::function<void(rba::Profile &)> edit;
        int type;
        bool debit;
        QD_result_t code;
        std::string error;
        std::string sent;     // a message the terminal must have got
        std::string not_sent; // one it must not have got
    } cases[] = {
        {"offline decline",
         [](rba::Profile &p) {
             p.card.continue_offline = true;
             p.card.set05 = {"T8A:02:h5A31", "D1003:01:aD"};
         },
         1, false, QD_RESULT_CARDDECLINE, "Declined by card", "04.1B", ""},
        // The card approved offline: its leaving afterwards is the end of
        // the sale, not a card pulled out mid-way.
        {"offline approval",
         [](rba::Profile &p) {
             p.card.continue_offline = true;
             p.card.set05 = {"T8A:02:h5931", "T9F27:01:h40", "D1003:01:aA"};
         },
         1, false, QD_RESULT_SUCCESS, "", "04.1B", ""},
        // A refund that is not debit stops at the host's step; the card's
        // final data that follows is not taken, and its leaving ends the
        // continue with the first data set.
        {"refund stop", nullptr, 2, false, QD_RESULT_SUCCESS, "", "33.09.0000" + F + "A" + F + F, "04.1"},
        {"debit", nullptr, 1, true, QD_RESULT_SUCCESS, "", "04.1A000001234", "33.09.0000" + F + "T"},
        {"debit on iuc285", [](rba::Profile &p) { p.model = "iUC285"; }, 1, true, QD_RESULT_SUCCESS, "",
         "04.1B000001234", ""},
        {"payment type refused", [](rba::Profile &p) { p.card.continue_steps = "H"; }, 1, false,
         QD_RESULT_DEVICE_ERROR, "Setting payment type failure: 3", "04.1B", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        open_at(230000, c.edit);
        ASSERT_EQ(start(c.type, 1234).code, QD_RESULT_SUCCESS);
        if (c.code == QD_RESULT_DEVICE_ERROR) {
            rba::Fault f;
            f.reply = "04.3";
            term->fault("04", f);
        }
        Calls::Call got = cont(1234, c.debit);
        EXPECT_EQ(got.code, c.code) << log();
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(last(c.sent.substr(0, 4)).compare(0, c.sent.size(), c.sent), 0)
            << last(c.sent.substr(0, 4));
        if (!c.not_sent.empty()) {
            EXPECT_EQ(term->count_received(c.not_sent), 0u);
        }
        term->clear_faults();
    }
}

// A stopped refund answers with the card's first data set: nothing of the
// final one the kernel sends afterwards, no authorisation asked, and the
// EMV transaction over once the card is out.
TEST_F(RbaEmv, StoppedRefundKeepsTheFirstDataSet) {
    open_at(230000);
    ASSERT_EQ(start(2, 300).code, QD_RESULT_SUCCESS);
    Calls::Call c = cont(300, false);
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error << log();
    EXPECT_NE(value_of(c, "icc").find("4F07A0000000031010"), std::string::npos) << c.dict;
    EXPECT_EQ(value_of(c, "icc").find("8A02"), std::string::npos) << c.dict;
    EXPECT_EQ(value_of(c, "needcomplete"), "");
    EXPECT_EQ(value_of(c, "goonline"), "");
    EXPECT_FALSE(in_emv());
}

// Below the no-CVM limit the terminal is told no verification is needed
// (twice: before the resume and with the required tags); above it nothing.
TEST_F(RbaEmv, NoCvmLimit) {
    for (uint64_t amount : {1000u, 3000u}) {
        SCOPED_TRACE(amount);
        open_at(230000);
        ASSERT_EQ(start(1, amount).code, QD_RESULT_SUCCESS);
        ASSERT_EQ(cont(amount, false).code, QD_RESULT_SUCCESS);
        EXPECT_EQ(term->count_received("33.09.0000" + F + "T" + F + "T9F33:03:h6008C8" + F),
                  amount < 2500 ? 2u : 0u);
        EXPECT_EQ(term->count_received("33.09.0000" + F + "T" + F + "T9C"), 0u);
    }
}

// The kernel's amount fields are twelve (9F02) and nine ("04.") digits
// wide: a wider amount is refused before anything reaches the terminal;
// the widest that fits goes as it is.
TEST_F(RbaEmv, AmountsWiderThanTheirFields) {
    open_at(230000);
    Calls s;
    ASSERT_EQ(
        QD_dev_payment_start(h, 1, 1000000000000ULL, false, 7, 60000, status_cb, nullptr, Calls::cb, &s),
        QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(s).code, QD_RESULT_INVALIDUSE);
    Calls b;
    ASSERT_EQ(QD_dev_payment_begin(h, 1, 1000000000ULL, 7, status_cb, nullptr, Calls::cb, &b),
              QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(b).code, QD_RESULT_INVALIDUSE);
    EXPECT_EQ(term->count_received("23."), 0u);
    ASSERT_EQ(start(1, 999999999).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(last("33.09.0000" + F + "R" + F + "T9F02"),
              "33.09.0000" + F + "R" + F + "T9F02:06:h000999999999" + F);
    Calls c;
    ASSERT_EQ(QD_dev_payment_continue(h, 1000000000ULL, false, status_cb, nullptr, Calls::cb, &c),
              QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(c).code, QD_RESULT_INVALIDUSE);
    EXPECT_EQ(term->count_received("04."), 0u);
    EXPECT_TRUE(in_emv()) << "the refused continue leaves the transaction to the caller";
    Calls::Call got = cont(999999999, false);
    EXPECT_EQ(got.code, QD_RESULT_SUCCESS) << got.error << log();
    EXPECT_EQ(last("04."), "04.1B999999999");
}

TEST_F(RbaEmv, SilentContinueEndsTimeout) {
    open_at(230000, [](rba::Profile &p) { p.card.continue_steps.clear(); });
    ASSERT_EQ(start(1, 1234).code, QD_RESULT_SUCCESS);
    Calls::Call got = cont(1234, false, 120000, 500);
    EXPECT_EQ(got.code, QD_RESULT_TIMEOUT);
}

TEST_F(RbaEmv, HostAnswers) {
    struct Case {
        const char *what;
        const char *host;
        QD_result_t code;
        std::string error, sent;
    } cases[] = {
        // A "55" from the host reaches the card as "05".
        {"arc 55", "8A023535", QD_RESULT_SUCCESS, "", "33.04.0000" + F + "T8A:02:h3035" + F},
        {"arc 00", "8A023030", QD_RESULT_SUCCESS, "", "33.04.0000" + F + "T8A:02:h3030" + F},
        {"no 8A", "910A0102030405060708090A", QD_RESULT_GENERICFAIL, "required tag (8A) not found", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        open_at(230000);
        ASSERT_EQ(start(1, 1234).code, QD_RESULT_SUCCESS);
        ASSERT_EQ(cont(1234, false).code, QD_RESULT_SUCCESS);
        Calls::Call got = complete(c.host);
        EXPECT_EQ(got.code, c.code) << log();
        EXPECT_EQ(got.error, c.error);
        if (c.sent.empty()) {
            EXPECT_EQ(term->count_received("33.04"), 0u);
        } else {
            EXPECT_EQ(last("33.04"), c.sent);
        }
        EXPECT_FALSE(in_emv());
    }
}

// A terminal that answers the host's data with a resume and then says
// nothing more: the completion ends on the op timer instead of waiting for
// ever for a final data set.
TEST_F(RbaEmv, SilentCompleteEndsTimeout) {
    open_at(230000);
    ASSERT_EQ(start(1, 1234).code, QD_RESULT_SUCCESS);
    ASSERT_EQ(cont(1234, false).code, QD_RESULT_SUCCESS);
    rba::Fault f;
    f.reply = "33.09.0000";
    term->fault("33", f);
    // Half-second steps: the 90-second wait passes in a few seconds.
    Calls::Call got = complete(HOST, 120000, 500);
    EXPECT_EQ(got.code, QD_RESULT_TIMEOUT) << log();
    term->clear_faults();
}

// Quick chip with quick removal: continue goes straight to the payment
// type, complete answers "Z3" and asks the card out.
TEST_F(RbaEmv, QuickChipQuickRemove) {
    open_at(230000, [](rba::Profile &p) {
        p.card.entry = 'Q';
        p.card.continue_steps = "H";
        p.card.remove_step = true;
    });
    ASSERT_EQ(start(1, 1234, true).code, QD_RESULT_SUCCESS);
    size_t mark = term->received().size();
    Calls::Call c = cont(1234, false);
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error << log();
    EXPECT_EQ(value_of(c, "ignore_complete_rsp"), "yes");
    std::vector<std::string> after = received_from(mark);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], "04.1B000001234");
    Calls::Call d = complete(HOST);
    EXPECT_EQ(d.code, QD_RESULT_SUCCESS) << d.error << log();
    EXPECT_EQ(last("33.04"), "33.04.0000" + F + "T8A:02:h5A33" + F);
    EXPECT_EQ(last("33.09"), "33.09.0000" + F + "J" + F + F);
}

// A tap ends its completion on the terminal's first word.
TEST_F(RbaEmv, TapCompletesOnFirstMessage) {
    open_at(230000, [](rba::Profile &p) { p.card.entry = 'E'; });
    Calls::Call s = start(1, 1234);
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error;
    ASSERT_EQ(value_of(s, "needcomplete"), "yes");
    Calls::Call d = complete(HOST);
    EXPECT_EQ(d.code, QD_RESULT_SUCCESS) << d.error << log();
    EXPECT_EQ(term->count_received("33.04"), 1u);
    EXPECT_FALSE(in_emv());
}

TEST_F(RbaEmv, CancelByFirmware) {
    struct Case {
        uint32_t fw;
        bool in_emv;
        std::string sent;
    } cases[] = {{200000, true, "00.00"}, {210000, true, "15.6"}, {230000, false, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fw);
        open_at(c.fw);
        if (c.in_emv) {
            ASSERT_EQ(start(1, 1234).code, QD_RESULT_SUCCESS);
        }
        size_t mark = term->received().size();
        Calls::Call got = cancel();
        std::vector<std::string> after = received_from(mark);
        if (c.in_emv) {
            EXPECT_EQ(got.code, QD_RESULT_SUCCESS) << got.error << log();
            ASSERT_FALSE(after.empty());
            EXPECT_EQ(after[0], c.sent);
            EXPECT_FALSE(in_emv());
        } else {
            // No chip sale running: nothing to stop, nothing sent.
            EXPECT_EQ(got.code, QD_RESULT_CANNOTRUN);
            EXPECT_TRUE(after.empty());
        }
    }
}

} // namespace
