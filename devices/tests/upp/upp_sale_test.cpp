// A card sale on a UPP terminal against the simulator's UPP profile over
// TCP, on the manual clock: what the start sends, the card answers that
// differ from the RBA terminals (tap, two cards, a failed chip), the EMV
// continue without CVM limits, complete, cancel, and the approval shown
// afterwards.
#include "rba/rba_emv_fixture.h"
#include "upp/upp.h"

#include <algorithm>

using namespace rbat;

namespace {

class UppSale : public RbaEmv {
  public:
    UppSale() { dev_type = QD_DEV_TYPE_INGENICO_UPP; }

  protected:
    // A UPP terminal's close polls for the card on the manual clock: it is
    // closed here, with the clock moving, before the handle goes.
    void TearDown() override {
        if (h != nullptr && h->connected) {
            term->clear_faults();
            close_handle();
        }
        RbaEmv::TearDown();
    }
    bool on_handle_loop(const std::function<bool()> &fn) {
        bool v = false;
        on_loop(h, [&] { v = fn(); });
        return v;
    }
    // The terminal's own firmware (UPP 6.6.0) stays: the card flows of a
    // UPP terminal do not look at it.
    void open_upp(const std::function<void(rba::Profile &)> &edit = nullptr, bool cless = true) {
        open_at(QD_upp_fw_from_version("6.6.0"), edit, cless);
    }
};

// A $12.34 purchase with a chip card, contactless data loaded: every
// message in order, "23." with one line feed, the kernel started with
// every step and the amount as a tag.
TEST_F(UppSale, ChipPurchaseSendsExactly) {
    open_upp();
    size_t mark = term->received().size();
    Calls::Call c = start(1, 1234);
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error << log();
    std::vector<std::string> want = {"33.08.0000" + F + "C" + F + "H:EMVCLESS.XML",
                                     "13.1234",
                                     "14.01",
                                     "28.90000120PURCHASE $12.34",
                                     "23.INSERT SWIPE OR TAP" + F + "VQCCOD.K3Z" + F + "1" + F + "MCS",
                                     "33.00.0000" + F + F + "FHNOPU" + F + "36000" + F + F,
                                     "33.09.0000" + F + "R" + F + "T9F02:06:h000000001234" + F};
    EXPECT_EQ(received_from(mark), want);
    EXPECT_EQ(value_of(c, "needcontinue"), "yes");
    EXPECT_TRUE(in_emv());
}

// Type codes and amounts on every firmware: a verification is "05", a
// refund's amount has no sign; without contactless data nothing is said
// about it.
TEST_F(UppSale, TypeCodesAndAmounts) {
    struct Case {
        int type;
        uint64_t amount;
        const char *amount_msg, *type_msg;
    } cases[] = {
        {3, 0, "13.000", "14.05"},
        {4, 0, "13.000", "14.05"},
        {2, 500, "13.500", "14.03"},
        {1, 0, "13.123", "14.01"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type_msg);
        open_upp([](rba::Profile &p) { p.card.entry = 'M'; }, false);
        size_t mark = term->received().size();
        ASSERT_EQ(start(c.type, c.amount).code, QD_RESULT_SUCCESS);
        std::vector<std::string> got = received_from(mark);
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0], c.amount_msg);
        EXPECT_EQ(got[1], c.type_msg);
        EXPECT_EQ(term->count_received("33.08"), 0u);
    }
}

// A tap is taken at once: no "11." poll, straight to the kernel's data.
TEST_F(UppSale, TapNeverPolls) {
    open_upp([](rba::Profile &p) { p.card.entry = 'E'; });
    size_t mark = term->received().size();
    Calls::Call c = start(1, 1234);
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error << log();
    EXPECT_EQ(value_of(c, "rfid"), "yes");
    EXPECT_EQ(value_of(c, "needcomplete"), "yes");
    for (const std::string &m : received_from(mark)) {
        EXPECT_NE(m.substr(0, 3), "11.");
    }
    Calls::Call d = complete(HOST);
    EXPECT_EQ(d.code, QD_RESULT_SUCCESS) << d.error << log();
    EXPECT_FALSE(in_emv());
}

TEST_F(UppSale, CardAnswerStatuses) {
    struct Case {
        char status, entry;
        QD_result_t code;
        const char *error;
    } cases[] = {
        {'C', 'E', QD_RESULT_FAILURE_CLESS_2PCARD, "Too many cards present"},
        {'1', 'M', QD_RESULT_BADREAD, "Bad read"},
        {'1', 'E', QD_RESULT_FAILURE_CLESS, "Tap Failed"},
        {'X', 'S', QD_RESULT_CARDAPPBLOCKED, "Card blocked"},
    };
    open_upp();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(1, c.status) + c.entry);
        term->edit([&](rba::Profile &p) {
            p.card = rba::Card{};
            p.card.status = c.status;
            p.card.entry = c.entry;
        });
        Calls::Call r = start(1, 500);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.error, c.error);
        EXPECT_FALSE(in_emv());
    }
}

// A chip that cannot be read: the failure is kept and the start goes on
// by the entry letter to the kernel's start, with no wait for removal.
TEST_F(UppSale, ChipFailureGoesOnToTheKernel) {
    open_upp([](rba::Profile &p) {
        p.card.entry = 'S';
        p.card.status = '1';
    });
    size_t mark = term->received().size();
    Calls::Call r = start(1, 1234);
    EXPECT_EQ(r.code, QD_RESULT_FAILURE_ICC);
    EXPECT_EQ(r.error, "ICC Failure");
    std::string why;
    EXPECT_TRUE(
        in_order(received_from(mark), {"23.", "33.00.0000" + F + F + "FHNOPU" + F + "36000" + F + F}, &why))
        << why;
    for (const std::string &m : received_from(mark)) {
        EXPECT_NE(m.substr(0, 10), "33.01.0000") << "no removal poll";
    }
    std::vector<int> st = seen_statuses();
    EXPECT_NE(std::find(st.begin(), st.end(), 2), st.end());
    EXPECT_FALSE(in_emv());
}

// The road of a contact sale with PIN: start, continue (no CVM limits: the
// kernel is resumed at 'H'), the host's answer, then a signature.
TEST_F(UppSale, ContactSaleWithPinThenSignature) {
    open_upp([](rba::Profile &p) { rba::set_signature(p, "`!!!\"\"\"##", 4096); });
    ASSERT_EQ(start(1, 1234).code, QD_RESULT_SUCCESS);
    size_t mark = term->received().size();
    Calls::Call c = cont(1234, false);
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error << log();
    EXPECT_EQ(value_of(c, "goonline"), "yes");
    std::vector<std::string> after = received_from(mark);
    std::string why;
    EXPECT_TRUE(
        in_order(after, {"33.09.0000" + F + "R", "04.1B000001234", "13.1234", "33.09.0000" + F + "R"}, &why))
        << why;
    std::string trace = log();
    EXPECT_EQ(trace.find("Setting CVM limits"), std::string::npos) << "no CVM limits on a UPP terminal";
    EXPECT_NE(trace.find("Resuming EMV processing"), std::string::npos) << trace;

    Calls::Call d = complete(HOST);
    ASSERT_EQ(d.code, QD_RESULT_SUCCESS) << d.error << log();
    EXPECT_EQ(last("33.04"), "33.04.0000" + F + "T8A:02:h3030" + F + "T91:0A:h0102030405060708090A" + F);
    EXPECT_FALSE(in_emv());

    Calls s;
    ASSERT_EQ(QD_dev_signature(h, Calls::cb, &s), QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(s).code, QD_RESULT_SUCCESS);
}

// As on an RBA terminal, a begin runs the continue of a contact card.
TEST_F(UppSale, BeginContinuesAContactCard) {
    open_upp();
    size_t mark = term->received().size();
    Calls::Call b = begin(1, 1234);
    ASSERT_EQ(b.code, QD_RESULT_SUCCESS) << b.error << log();
    EXPECT_EQ(value_of(b, "needcontinue"), "");
    EXPECT_EQ(value_of(b, "goonline"), "yes");
    std::string why;
    EXPECT_TRUE(in_order(received_from(mark), {"23.", "04.1B000001234", "13.1234"}, &why)) << why;
    Calls::Call d = complete(HOST);
    ASSERT_EQ(d.code, QD_RESULT_SUCCESS) << d.error << log();
    EXPECT_FALSE(in_emv());
}

// Step 'H' of a continue: a refund goes on (tags with 9C 20, payment
// type); types 5 to 8 stop the kernel.  Debit is 'A' on every model.
TEST_F(UppSale, ContinueByTypeAndStep) {
    struct Case {
        int type;
        bool debit;
        bool goes_on;
        const char *paytype;
    } cases[] = {
        {2, false, true, "04.1B000000500"},
        {1, true, true, "04.1A000000500"},
        {5, false, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        open_upp([](rba::Profile &p) { p.card.continue_steps = "H"; });
        ASSERT_EQ(start(c.type, 500).code, QD_RESULT_SUCCESS);
        size_t mark = term->received().size();
        Calls::Call r = cont(500, c.debit);
        std::vector<std::string> after = received_from(mark);
        if (c.goes_on) {
            EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << log();
            EXPECT_NE(std::find(after.begin(), after.end(), c.paytype), after.end());
            if (c.type == 2) {
                EXPECT_NE(
                    std::find(after.begin(), after.end(), "33.09.0000" + F + "T" + F + "T9C:01:h20" + F),
                    after.end());
            }
        } else {
            EXPECT_NE(log().find("EMV transaction step (H) stopping transaction"), std::string::npos);
            EXPECT_NE(std::find(after.begin(), after.end(), "33.09.0000" + F + "A" + F + F), after.end())
                << "the kernel is stopped";
        }
    }
}

// A quick chip card continues at the payment type.
TEST_F(UppSale, QuickChipContinuesAtPaymentType) {
    open_upp([](rba::Profile &p) {
        p.card.entry = 'Q';
        p.card.continue_steps = "H";
    });
    ASSERT_EQ(start(1, 1234, true).code, QD_RESULT_SUCCESS);
    size_t mark = term->received().size();
    Calls::Call c = cont(1234, false);
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error << log();
    std::vector<std::string> after = received_from(mark);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], "04.1B000001234");
}

// A kernel that never answers the continue: the wait is 90 s.
TEST_F(UppSale, SilentContinueEndsAfterNinetySeconds) {
    open_upp([](rba::Profile &p) { p.card.continue_steps = ""; });
    ASSERT_EQ(start(1, 1234).code, QD_RESULT_SUCCESS);
    Calls c;
    ASSERT_EQ(QD_dev_payment_continue(h, 1234, false, status_cb, nullptr, Calls::cb, &c), QD_RESULT_SUCCESS);
    ASSERT_TRUE(until(
        [&] {
            return on_handle_loop(
                [&] { return h->op_timer != nullptr && Q_event_timer_get_status(h->op_timer); });
        },
        5000));
    Q_clock_advance_ms(89000);
    EXPECT_FALSE(until([&] { return c.count() > 0; }, 50));
    Q_clock_advance_ms(2000);
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_TIMEOUT);
}

// A begin on a fresh handle waits 150 s for the card.
TEST_F(UppSale, BeginWithoutStoredWaitUsesTheCardWait) {
    open_upp([](rba::Profile &p) { p.card.entry = 0; });
    Calls c;
    ASSERT_EQ(QD_dev_payment_begin(h, 1, 1234, 7, status_cb, nullptr, Calls::cb, &c), QD_RESULT_SUCCESS);
    ASSERT_TRUE(until([&] { return term->count_received("23.") > 0; }, 5000));
    Q_clock_advance_ms(149000);
    EXPECT_FALSE(until([&] { return c.count() > 0; }, 50));
    Q_clock_advance_ms(2000);
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_TIMEOUT);
}

TEST_F(UppSale, CancelSendsFifteenSix) {
    open_upp();
    ASSERT_EQ(start(1, 1234).code, QD_RESULT_SUCCESS);
    size_t mark = term->received().size();
    Calls::Call got = cancel();
    EXPECT_EQ(got.code, QD_RESULT_SUCCESS) << got.error << log();
    std::vector<std::string> after = received_from(mark);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], "15.6");
    EXPECT_FALSE(in_emv());
}

// ---- approval ----

// The clip by model, firmware and card type; else "APPROVED" for 2 s on
// the manual clock, then a clean screen.
TEST_F(UppSale, ApprovalClipOrText) {
    struct Case {
        uint32_t card, fw;
        const char *form; // nullptr: the text
    } cases[] = {
        {64, 78010, "24.VQAPPRVI.K3Z"},
        {64, 79000, "24.VQAPPRVI.K3Z"},
        {64, 80000, "24.VQAPPRVI.K3Z"},
        {1, 80000, "24.VQAPPRVI.K3Z"},
        {2, 80000, "24.VQAPPRMC.K3Z"},
        {128, 80000, "24.VQAPPRMC.K3Z"},
        {8, 80000, "24.VQAPPRDI.K3Z"},
        {64, 78009, nullptr},
        {64, 70910, nullptr},
        {64, 60600, nullptr},
        {4, 80000, nullptr},
        {3, 80000, nullptr},
        {0, 80000, nullptr},
    };
    open_upp();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.card) + " at " + std::to_string(c.fw));
        on_loop(h, [&] { QD_dev_rba_data(h)->fw = c.fw; });
        size_t mark = term->received().size();
        Calls a;
        ASSERT_EQ(QD_dev_display_approval(h, c.card, Calls::cb, &a), QD_RESULT_SUCCESS);
        if (c.form != nullptr) {
            Calls::Call r = settle(a);
            EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << log();
            std::vector<std::string> after = received_from(mark);
            ASSERT_FALSE(after.empty());
            EXPECT_EQ(after[0], c.form);
            EXPECT_EQ(term->count_received("24.MSG.K3Z"), 0u);
            continue;
        }
        ASSERT_TRUE(until([&] { return received_from(mark).size() >= 1; }, 5000));
        EXPECT_EQ(received_from(mark)[0], "24.MSG.K3Z" + F + "TPROMPTLINE1,APPROVED");
        // Held for 2000 ms: not cleared at 1900.
        ASSERT_TRUE(until([&] { return on_handle_loop([&] { return h->delay_running; }); }, 5000));
        Q_clock_advance_ms(1900);
        EXPECT_FALSE(until([&] { return a.count() > 0; }, 50));
        EXPECT_EQ(received_from(mark).size(), 1u);
        Calls::Call r = settle(a);
        EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << log();
        std::vector<std::string> after = received_from(mark);
        ASSERT_GE(after.size(), 2u);
        EXPECT_EQ(after.back().substr(0, 3), "00.") << "the screen is cleared";
    }
}

// An approval shown while a chip sale waits for the host's answer leaves
// the sale open: the completion that follows runs.
TEST_F(UppSale, ApprovalDuringAChipSaleKeepsItOpen) {
    open_upp();
    ASSERT_EQ(start(1, 1234).code, QD_RESULT_SUCCESS);
    Calls::Call c = cont(1234, false);
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error << log();
    ASSERT_TRUE(in_emv());
    on_loop(h, [&] { QD_dev_rba_data(h)->fw = 80000; });
    Calls a;
    ASSERT_EQ(QD_dev_display_approval(h, 64, Calls::cb, &a), QD_RESULT_SUCCESS);
    Calls::Call r = settle(a);
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << log();
    EXPECT_TRUE(in_emv());
    Calls::Call d = complete(HOST);
    ASSERT_EQ(d.code, QD_RESULT_SUCCESS) << d.error << log();
    EXPECT_EQ(last("33.04"), "33.04.0000" + F + "T8A:02:h3030" + F + "T91:0A:h0102030405060708090A" + F);
    EXPECT_FALSE(in_emv());
}

// Only a UPP terminal shows an approval.
TEST(UppApprovalFirmware, VideoRule) {
    struct Case {
        uint32_t fw;
        bool video;
    } cases[] = {{69999, false}, {70000, false}, {78009, false}, {78010, true}, {78999, true},
                 {79000, true},  {79999, true},  {77999, false}, {80000, true}, {120000, true}};
    for (const Case &c : cases) {
        EXPECT_EQ(QD_upp_fw_plays_video(c.fw), c.video) << c.fw;
    }
}

} // namespace
