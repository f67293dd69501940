// The payment start on an RBA terminal against the simulated terminal over
// TCP, on the manual clock: what the driver tells the terminal by firmware
// and type, the card prompt, every card answer (swipe, tap, chip, quick
// chip, failures), the EMV kernel up to the first data set, status polls,
// terminal capabilities and the card-entry wait.
#include "rba/rba_card.h"
#include "rba_term_fixture.h"
#include "support/ber_tlv.h"

#include <algorithm>
#include <mutex>

using namespace rbat;

namespace {

std::mutex status_mutex;
std::vector<int> statuses;

void status_cb(int status, void *) {
    std::lock_guard<std::mutex> lk(status_mutex);
    statuses.push_back(status);
}

std::vector<int> seen_statuses() {
    std::lock_guard<std::mutex> lk(status_mutex);
    return statuses;
}

class RbaStart : public RbaTerm {
  protected:
    // A terminal opened at fw 23.00.00, then taken for the firmware given;
    // with cless, its load has contactless data.
    void open_at(uint32_t fw, bool cless, const std::function<void(rba::Profile &)> &edit = nullptr) {
        restart(edit);
        Calls::Call o = open();
        ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
        set_fw(fw);
        QD_load_t *l = QD_load_create();
        QD_load_set_emvfield(l, "A0000000031010", 7, "25.00", false);
        QD_load_set_emvfield(l, "A0000000031010", 9, "E0B8C8", false);
        if (cless) {
            QD_load_set_emvfield(l, "A000000003", 9, "E068C8", true);
        }
        Calls s;
        ASSERT_EQ(QD_dev_set_ld(h, l, false, Calls::cb, &s), QD_RESULT_SUCCESS);
        ASSERT_TRUE(s.wait(1));
        QD_load_destroy(l);
        std::lock_guard<std::mutex> lk(status_mutex);
        statuses.clear();
    }
    void set_fw(uint32_t fw) {
        on_loop(h, [&] {
            QD_dev_rba_data(h)->fw = fw;
            QD_dev_rba_data(h)->can_run_trans = QD_rba_fw_can_run_trans(fw) ? 1 : 0;
        });
    }
    Calls::Call start(int type, uint64_t amount, uint32_t ifaces = 7, int64_t wait_ms = 60000) {
        Calls c;
        EXPECT_EQ(
            QD_dev_payment_start(h, type, amount, false, ifaces, wait_ms, status_cb, nullptr, Calls::cb, &c),
            QD_RESULT_SUCCESS);
        return settle(c);
    }
    bool in_emv() {
        bool v = false;
        on_loop(h, [&] { v = QD_dev_rba_in_emv(h); });
        return v;
    }
    // True when the result holds key=value (values may hold ';', which
    // value_of cannot read); an empty value means the key is absent.
    static bool has_kv(const Calls::Call &c, const std::string &key, const std::string &v) {
        std::string d = ";" + c.dict;
        if (v.empty()) {
            return d.find(";" + key + "=") == std::string::npos;
        }
        return d.find(";" + key + "=" + v + ";") != std::string::npos;
    }
    static bertlv::Items icc_of(const Calls::Call &c) {
        bertlv::Items it;
        EXPECT_TRUE(bertlv::decode(value_of(c, "icc"), it)) << value_of(c, "icc");
        return it;
    }
};

// A $12.34 purchase with a chip card on an iSC250 at fw 23.00.00 with
// contactless loaded: every message the terminal gets, in order.
TEST_F(RbaStart, ChipSaleSendsExactly) {
    open_at(230000, true, [](rba::Profile &p) { p.card.entry = 'S'; });
    size_t mark = term->received().size();
    Calls::Call c = start(1, 1234);
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error << log();
    const std::string F = fs();
    std::vector<std::string> want = {"33.08.0000" + F + "C" + F + "H:EMVCLESS.XML",
                                     "13.1234",
                                     "14.01",
                                     "28.90000120PURCHASE $12.34",
                                     "23.INSERT SWIPE OR TAP" + F + "VQCCOD.K3Z" + F + "1" + F + "MCS",
                                     "33.00.0000" + F + F + "FHNOPU" + F + "36000" + F + F,
                                     "33.09.0000" + F + "R" + F + "T9F02:06:h000000001234" + F};
    EXPECT_EQ(received_from(mark), want);
    EXPECT_EQ(value_of(c, "needcontinue"), "yes");
    EXPECT_EQ(value_of(c, "rfid"), "");
    bertlv::Items icc = icc_of(c);
    EXPECT_EQ(bertlv::value(icc, "4F"), "A0000000031010");
    EXPECT_EQ(bertlv::value(icc, "5A"), "4761739001010010");
    EXPECT_TRUE(in_emv()) << "the EMV keys outlive a finished start";
}

// With every device log level on, what a card gives the terminal never
// shows: not the account's middle digits, nor the rest of a track or of the
// chip's track 2 data, nor the cardholder's name.
TEST_F(RbaStart, CardDataStaysOutOfTheDeviceLog) {
    for (char entry : {'M', 'S'}) {
        SCOPED_TRACE(entry);
        open_at(230000, true, [&](rba::Profile &p) { p.card.entry = entry; });
        Calls::Call c = start(1, 1234);
        ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
        const std::string lg = log();
        ASSERT_NE(lg.find("READ:"), std::string::npos) << "the trace is on";
        for (const char *secret : {"739001010", "=2512201", "D2512101", "h251231", "CARD/TEST"}) {
            EXPECT_FALSE(log_shows(lg, secret)) << secret << " in\n" << lg;
        }
    }
}

TEST_F(RbaStart, CardReads) {
    const std::string t1 = "B4761739001010010^CARD/TEST^25122010000000000000";
    const std::string t2 = "4761739001010010=25122010000000000";
    struct Case {
        const char *name;
        std::function<void(rba::Card &)> card;
        std::vector<std::pair<const char *, std::string>> keys;
        std::vector<std::pair<const char *, std::string>> tags;
        bool emv_after;
    } cases[] = {
        {"swipe, both tracks",
         [](rba::Card &c) { c.entry = 'M'; },
         {{"trackdata", "%" + t1 + "?;" + t2 + "?"}, {"icc", ""}},
         {},
         false},
        {"swipe, track 2 only",
         [](rba::Card &c) {
             c.entry = 'M';
             c.track1.clear();
         },
         {{"trackdata", ";" + t2 + "?"}},
         {},
         false},
        {"contactless stripe",
         [](rba::Card &c) { c.entry = 'C'; },
         {{"rfid", "yes"}, {"trackdata", "%" + t1 + "?;" + t2 + "?"}},
         {},
         false},
        {"tap without PIN",
         [](rba::Card &c) { c.entry = 'E'; },
         {{"rfid", "yes"}, {"goonline", "yes"}, {"needcomplete", "yes"}, {"pinbypass", ""}},
         {{"9F34", "3F0000"}, {"9F26", "1122334455667788"}, {"4F", "A0000000031010"}},
         true},
        {"tap with online PIN",
         [](rba::Card &c) {
             c.entry = 'E';
             c.set02.push_back("D101B:01:a1");
             c.set03.push_back("D101B:01:a1");
             c.set03.push_back("T99:08:h1122334455667788");
         },
         {{"goonline", "yes"}, {"pinbypass", ""}},
         {{"9F34", "020300"}},
         true},
        {"quick chip",
         [](rba::Card &c) {
             c.entry = 'Q';
             c.set02.push_back("T8A:02:h5A33");
             c.set02.push_back("D1003:01:aD");
         },
         {{"needcontinue", "yes"}},
         {{"8A", "<absent>"}, {"4F", "A0000000031010"}},
         true},
    };
    open_at(230000, true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        term->edit([&](rba::Profile &p) {
            p.card = rba::Card{};
            c.card(p.card);
        });
        size_t mark = term->received().size();
        Calls::Call r = start(1, 1234);
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << log();
        for (const auto &k : c.keys) {
            EXPECT_TRUE(has_kv(r, k.first, k.second)) << k.first << " in " << r.dict;
        }
        if (!c.tags.empty()) {
            bertlv::Items icc = icc_of(r);
            for (const auto &t : c.tags) {
                EXPECT_EQ(bertlv::value(icc, t.first), t.second) << t.first;
            }
        }
        for (const std::string &m : received_from(mark)) {
            EXPECT_NE(m.substr(0, 5), "33.00") << "no kernel start after a tap or a quick chip";
        }
        EXPECT_EQ(in_emv(), c.emv_after);
    }
}

TEST_F(RbaStart, CardAnswerStatuses) {
    struct Case {
        char status, entry;
        QD_result_t code;
        const char *error;
    } cases[] = {
        {'1', 'M', QD_RESULT_BADREAD, "Bad read"},
        {'1', 'E', QD_RESULT_FAILURE_CLESS, "Tap Failed"},
        {'I', 'C', QD_RESULT_FAILURE_CLESS, "Tap Failed"},
        {'2', 'M', QD_RESULT_CANCEL, "Canceled"},
        {'4', 'E', QD_RESULT_CLESS_OVERLIMIT, "Over Contactless Limit"},
        {'5', 'E', QD_RESULT_CLESS_OVERLIMIT, "Over Contactless Limit"},
        {'7', 'M', QD_RESULT_DEVICE_ERROR, "Device encryption failed"},
        {'9', 'M', QD_RESULT_BADREAD, "Bad read"},
        {'B', 'S', QD_RESULT_CARDAPPBLOCKED, "Card application blocked"},
        {'N', 'S', QD_RESULT_UNSUPPORTEDCARD, "No AID match"},
        {'R', 'S', QD_RESULT_DEVICENOTLOADED, "Card reader is disabled"},
        {'X', 'S', QD_RESULT_CARDAPPBLOCKED, "Card blocked"},
        {'W', 'S', QD_RESULT_DEVICE_ERROR, "Unsupported response (W) returned"},
        {'0', 'K', QD_RESULT_DEVICE_ERROR, "Unsupported entry mode (K) returned"},
        // A chip that cannot be read on fw 23.00.00: the card is waited out.
        {'1', 'S', QD_RESULT_FAILURE_ICC, "ICC Failure"},
    };
    open_at(230000, true);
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
        if (c.code == QD_RESULT_CLESS_OVERLIMIT) {
            EXPECT_EQ(value_of(r, "interface_disabled"), "4");
        }
        EXPECT_FALSE(in_emv());
    }
}

TEST_F(RbaStart, TypeCodesByFirmware) {
    struct Case {
        int type;
        uint32_t fw;
        std::vector<std::string> codes;
    } cases[] = {
        {1, 195000, {"14.01"}},          {1, 165000, {"14.01", "14.01"}}, {2, 195000, {"14.03", "14.03"}},
        {4, 169999, {"14.01", "14.01"}}, {4, 170000, {"14.05", "14.05"}}, {3, 150000, {"14.01"}},
    };
    open_at(230000, false, [](rba::Profile &p) { p.card.entry = 'M'; });
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " at " + std::to_string(c.fw));
        set_fw(c.fw);
        size_t mark = term->received().size();
        Calls::Call r = start(c.type, 500);
        EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        std::vector<std::string> got;
        bool amount = false;
        for (const std::string &m : received_from(mark)) {
            if (m.compare(0, 3, "14.") == 0) {
                got.push_back(m);
            }
            amount = amount || m.compare(0, 3, "13.") == 0;
        }
        EXPECT_EQ(got, c.codes);
        EXPECT_EQ(amount, c.fw > 159999);
    }
    // No interface the driver knows: the type and amount steps run, then the
    // operation ends instead of asking for a card.  (No interface at all
    // the framework refuses before the driver.)
    set_fw(230000);
    size_t mark = term->received().size();
    Calls::Call r = start(1, 500, 8);
    EXPECT_EQ(r.code, QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(r.error, "No interfaces selected");
    std::string why;
    EXPECT_TRUE(in_order(received_from(mark), {"13.500", "14.01"}, &why)) << why;
    for (const std::string &m : received_from(mark)) {
        EXPECT_NE(m.substr(0, 3), "23.");
    }
    r = start(1, 500, 0);
    EXPECT_EQ(r.code, QD_RESULT_INVALIDUSE);
    EXPECT_EQ(r.error, "No interfaces selected");
}

// Firmware that needs status polls (17.00.00 to 18.00.03 with contactless
// EMV): "11." after the card request and after each answer until the card
// comes; a tap polls once more instead of starting the kernel.
TEST_F(RbaStart, StatusPolls) {
    open_at(175000, true, [](rba::Profile &p) {
        p.card.entry = 'E';
        p.card.polls = 3;
    });
    size_t mark = term->received().size();
    Calls::Call r = start(1, 1234);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << log();
    EXPECT_EQ(value_of(r, "goonline"), "yes");
    // One poll after the request and one after each answer before the
    // card; the last may still be on its way at the end.
    std::string why;
    EXPECT_TRUE(until(
        [&] {
            return in_order(received_from(mark), {"23.", "11.", "11.", "11.", "11."}, &why);
        },
        5000))
        << why;
    std::vector<std::string> got = received_from(mark);
    for (const std::string &m : got) {
        EXPECT_NE(m.substr(0, 5), "33.00");
    }

    // A status of 13 is a chip failure.
    term->edit([](rba::Profile &p) {
        p.card = rba::Card{};
        p.status = "13";
    });
    r = start(1, 1234);
    EXPECT_EQ(r.code, QD_RESULT_FAILURE_ICC);
    EXPECT_EQ(r.error, "ICC Failure");

    // Above 18.00.03 nothing is polled unless the card wait is 0, nor below
    // 17.00.00, where contactless EMV is not allowed even when loaded.
    term->edit([](rba::Profile &p) {
        p.status = "00";
        p.card.entry = 'M';
    });
    for (uint32_t fw : {180004u, 150000u}) {
        set_fw(fw);
        mark = term->received().size();
        ASSERT_EQ(start(1, 1234).code, QD_RESULT_SUCCESS);
        for (const std::string &m : received_from(mark)) {
            EXPECT_NE(m, "11.") << fw;
        }
    }
    set_fw(180004);
    mark = term->received().size();
    ASSERT_EQ(start(1, 1234, 7, 0).code, QD_RESULT_SUCCESS);
    EXPECT_TRUE(until([&] { return in_order(received_from(mark), {"23.", "11."}, &why); }, 5000)) << why;
}

// A chip failure below 21.00.00 on a model other than the iMP657 group goes
// on into the kernel with FAILURE_ICC set; the card's removal ends it.
TEST_F(RbaStart, ChipFailureGoesOnBelow210000) {
    open_at(200000, false, [](rba::Profile &p) {
        p.card.entry = 'S';
        p.card.status = '1';
    });
    size_t mark = term->received().size();
    Calls::Call r = start(1, 1234);
    EXPECT_EQ(r.code, QD_RESULT_FAILURE_ICC);
    EXPECT_EQ(r.error, "ICC Failure");
    const std::string F = fs();
    std::string why;
    EXPECT_TRUE(
        in_order(received_from(mark), {"23.", "33.00.0000" + F + F + "FHU" + F + "36000" + F + F}, &why))
        << why;
    std::vector<int> st = seen_statuses();
    EXPECT_NE(std::find(st.begin(), st.end(), 2), st.end());
    EXPECT_FALSE(in_emv()) << "an error clears the EMV keys";
}

// Terminal capabilities for a purchase follow the no-CVM limit of the
// card's AID (25.00 in the load): below it none are offered.
TEST_F(RbaStart, TerminalCapabilities) {
    open_at(230000, true, [](rba::Profile &p) {
        p.card.entry = 'S';
        p.card.caps_aid = "A0000000031010";
    });
    const std::string F = fs();
    for (auto [amount, caps] :
         std::vector<std::pair<uint64_t, std::string>>{{500, "E008C8"}, {3000, "E0B8C8"}}) {
        size_t mark = term->received().size();
        Calls::Call r = start(1, amount);
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        std::string why;
        EXPECT_TRUE(in_order(received_from(mark), {"33.07.0000" + F + "T9F33:0003:h" + caps}, &why)) << why;
    }
}

// "09." with 'R' asks for the card again; without it the wait goes on.
TEST_F(RbaStart, CardStatusMessages) {
    open_at(230000, false, [](rba::Profile &p) {
        p.card.entry = 'M';
        p.card.reprompts = 1;
        p.card.removal_notice = true;
    });
    size_t mark = term->received().size();
    Calls::Call r = start(1, 1234);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    size_t requests = 0;
    for (const std::string &m : received_from(mark)) {
        requests += m.compare(0, 3, "23.") == 0;
    }
    EXPECT_EQ(requests, 2u);
    EXPECT_NE(value_of(r, "trackdata"), "");
}

// A begin on a handle that never ran a payment start still waits for the
// card a bounded time, and asks no status.
TEST_F(RbaStart, BeginTimesOut) {
    open_at(230000, false);
    size_t mark = term->received().size();
    Calls c;
    ASSERT_EQ(QD_dev_payment_begin(h, 1, 1234, 7, status_cb, nullptr, Calls::cb, &c), QD_RESULT_SUCCESS);
    ASSERT_TRUE(until([&] { return term->count_received("23.") > 0; }, 5000));
    Q_clock_advance_ms(149000);
    EXPECT_FALSE(until([&] { return c.count() > 0; }, 50));
    Q_clock_advance_ms(2000);
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_TIMEOUT);
    for (const std::string &m : received_from(mark)) {
        EXPECT_NE(m, "11.");
    }

    // With a card, a begin reads it like a start.
    term->edit([](rba::Profile &p) { p.card.entry = 'M'; });
    Calls b;
    ASSERT_EQ(QD_dev_payment_begin(h, 1, 1234, 7, status_cb, nullptr, Calls::cb, &b), QD_RESULT_SUCCESS);
    Calls::Call r = settle(b);
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_NE(value_of(r, "trackdata"), "");
}

} // namespace

namespace {

// A contact card decided offline: the final data set's outcome is the
// result, the EMV keys go, and the card's removal ends the start.
TEST_F(RbaStart, OfflineOutcomeEndsAtRemoval) {
    open_at(230000, false, [](rba::Profile &p) {
        p.card.entry = 'S';
        p.card.offline = true;
        p.card.set05 = {"T8A:02:h5A31", "T9F27:01:h00", "D1003:01:aD"};
    });
    Calls::Call r = start(1, 1234);
    EXPECT_EQ(r.code, QD_RESULT_CARDDECLINE);
    EXPECT_EQ(r.error, "Declined by card");
    EXPECT_EQ(bertlv::value(icc_of(r), "8A"), "5A31");
    EXPECT_EQ(value_of(r, "needcontinue"), "");
    EXPECT_FALSE(in_emv());
}

// Swiped card data by the terminal's encryption (On-Guard terminals are
// asked with "87.").
TEST_F(RbaStart, EncryptedSwipes) {
    const std::string KSN = "FFFF9876543210E000010000";
    const std::string m1 = "%B476173******0010^CARD/TEST^2512?", m2 = ";476173******0010=2512?";
    struct Case {
        const char *enc, *request;
        std::string trackdata, id;
    } cases[] = {
        {"7", "23.", m1 + m2 + "|ENCSWIPE01", "Ferrolatch|FL123456"},
        {"10", "23.", m2 + "|TASWIPE01", "TransArmor|TA7788"},
        {"11", "23.", m2 + "|ENCTDES", "Ferrolatch|KSN0001"},
        {"2", "87.", ";4761730000000010=25122010?|ENCDATA1", "OnGuard|" + KSN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.enc);
        open_at(230000, false, [&](rba::Profile &p) {
            p.config["91.1"] = c.enc;
            p.card.entry = 'M';
        });
        size_t mark = term->received().size();
        Calls::Call r = start(1, 1234);
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        EXPECT_TRUE(has_kv(r, "e_trackdata", c.trackdata)) << r.dict;
        EXPECT_EQ(value_of(r, "e_id"), c.id);
        EXPECT_TRUE(has_kv(r, "trackdata", "")) << "no clear track data";
        std::string why;
        EXPECT_TRUE(in_order(received_from(mark), {c.request}, &why)) << why;
    }
}

} // namespace

namespace {

// Without a pole display the card prompt carries the transaction and its
// amount; the iMP350 group puts the interface text four lines down.
TEST_F(RbaStart, PromptWithoutPoleDisplay) {
    const std::string F = fs();
    struct Case {
        const char *model;
        std::string prompt;
    } cases[] = {
        {"iPP320", "PURCHASE $12.34\nINSERT SWIPE OR TAP"},
        {"iMP350", "PURCHASE $12.34\n\n\n\nINSERT SWIPE OR TAP"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        open_at(230000, false, [&](rba::Profile &p) {
            p.model = c.model;
            p.card.entry = 'M';
        });
        size_t mark = term->received().size();
        ASSERT_EQ(start(1, 1234).code, QD_RESULT_SUCCESS);
        std::string why;
        EXPECT_TRUE(
            in_order(received_from(mark), {"23." + c.prompt + F + "VQCCOD.K3Z" + F + "1" + F + "MCS"}, &why))
            << why;
        for (const std::string &m : received_from(mark)) {
            EXPECT_NE(m.substr(0, 3), "28.") << "no pole text";
        }
    }
}

} // namespace
