// The EPE payments against termsim's simulated EPE terminal, whose
// cardholder brings the profile's cards: the start's variables, the card
// reads (chip, tap, swipe, keyed entry with its questions, encrypted data,
// the encryption faults, a decline, a fallback, a cancel), the completion
// with the host's answer and scripts, the online PIN and the card removal;
// and the track masking rule.
#include "epe_sim_fixture.h"
#include "support/ber_tlv.h"

#include <algorithm>
#include <ctime>
#include <functional>

using kt::Calls;

namespace {

constexpr int64_t NOW_MS = 1700000000000;

class EpePay : public epet::EpeSim {
  protected:
    void SetUp() override {
        Q_clock_set_manual(NOW_MS);
        epet::EpeSim::SetUp();
        Calls::Call r = open();
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << "\n" << log();
    }
    void cards(const std::string &json_list) { profile("{\"cards\":" + json_list + "}"); }
    // Runs a slot as the framework does; tweak changes the operation's keys
    // before its flow runs.
    void launch(Calls &c, const std::function<QD_result_t()> &slot,
                const std::function<void()> &tweak = nullptr) {
        on_loop(h, [&] {
            ASSERT_EQ(QD_op_start(h, true, "payment", nullptr), QD_RESULT_SUCCESS);
            ASSERT_EQ(slot(), QD_RESULT_SUCCESS);
            if (tweak) {
                tweak();
            }
            QD_op_run(h, Calls::cb, &c);
        });
    }
    Calls::Call run(const std::function<QD_result_t()> &slot, const std::function<void()> &tweak = nullptr) {
        Calls c;
        launch(c, slot, tweak);
        return wait(c);
    }
    // Moves the clock on by ms in steps shorter than a reply's wait, each
    // once the driver has read the answer to the poll before the last:
    // only the cardholder is ever overdue.
    void outwait(Calls &c, int64_t ms) {
        for (int64_t left = ms; left > 0 && c.count() == 0;) {
            int polls = term->requests("payment/event");
            ASSERT_TRUE(
                rbat::until([&] { return term->requests("payment/event") > polls + 1 || c.count() > 0; },
                            std::chrono::seconds(20)));
            int64_t step = std::min<int64_t>(left, 50000);
            Q_clock_advance_ms(step);
            left -= step;
        }
    }
    Calls::Call start(int type = 1, uint64_t amount = 1234, bool quick = false, uint32_t ifaces = 7,
                      int64_t timeout_ms = -1) {
        return run([&] { return h->slots.payment_start(h, type, amount, quick, ifaces, timeout_ms); });
    }
    Calls::Call keyed(uint32_t verify) {
        Calls c;
        EXPECT_EQ(QD_dev_keyed(h, 1, 500, verify, Calls::cb, &c), QD_RESULT_SUCCESS);
        return wait(c);
    }
    Calls::Call complete(const std::string &icc, bool offline) {
        return run([&] { return h->slots.payment_complete(h, icc.c_str(), offline); });
    }
    std::string started(const std::string &name) {
        auto vars = term->posted("payment/start");
        auto it = vars.find(name);
        return it != vars.end() ? it->second : "<none>";
    }
    bool in_transaction() {
        bool v = false;
        on_loop(h, [&] { v = QD_epe_flag(h, EPE_IN_TRANSACTION); });
        return v;
    }
    // The tags of a result's chip data, in order.
    static bertlv::Items icc(const Calls::Call &r) {
        bertlv::Items items;
        EXPECT_TRUE(bertlv::decode(value(r, "icc"), items)) << value(r, "icc");
        return items;
    }
    static std::string tag(const bertlv::Items &items, const std::string &t) {
        for (const auto &[k, v] : items) {
            if (k == t) {
                return v;
            }
        }
        return "<none>";
    }
};

// The amount, quick removal, type, clock, time-out and interfaces as the
// start sends them.
TEST_F(EpePay, StartVariables) {
    struct Case {
        const char *what;
        std::function<Calls::Call()> go;
        std::vector<std::pair<const char *, const char *>> want;
    };
    auto no_amount = [this] {
        return run([&] { return h->slots.payment_start(h, 1, 999, false, 1, -1); },
                   [&] { Q_hash_multi_u64_remove(h->driver_state, EPE_AMOUNT); });
    };
    const Case cases[] = {
        {"no amount",
         no_amount,
         {{"Emv.Tag.9F02", "000000000123"}, {"DisplayTrans", "0"}, {"Emv.Tag.EQ16", "01"}}},
        {"quick, amount",
         [this] { return start(1, 1234, true); },
         {{"Emv.Tag.9F02", "000000001234"}, {"DisplayTrans", "<none>"}, {"Emv.Tag.EQ16", "01"}}},
        {"quick, zero",
         [this] { return start(1, 0, true); },
         {{"Emv.Tag.9F02", "000000000123"}, {"DisplayTrans", "0"}}},
        {"plain",
         [this] { return start(1, 1234, false, 5); },
         {{"Emv.Tag.9F02", "000000001234"},
          {"DisplayTrans", "1"},
          {"Emv.Tag.EQ16", "00"},
          {"MSR.Enabled", "1"},
          {"Emv.CT.Enabled", "0"},
          {"Emv.CL.Enabled", "1"},
          {"SmartTap.Enabled", "0"},
          {"ApplePay.Enabled", "0"},
          {"Emv.LegacyMSD", "0"},
          {"ManualEntry.Enabled", "<none>"},
          {"Emv.Tag.EQ07", "8220"},
          {"Emv.Tag.EQ39", "01"},
          {"EncType", "D"},
          {"dindex", "1"},
          {"Emv.AppName", "pinpad"},
          {"Emv.SuppressOutcome", "1"},
          {"LanguageCode", "en"},
          {"PEFormTimeout", "150"}}},
        {"no time-out", [this] { return start(1, 1, false, 1, 0); }, {{"PEFormTimeout", "100000"}}},
        {"1499 ms", [this] { return start(1, 1, false, 1, 1499); }, {{"PEFormTimeout", "1"}}},
        {"1500 ms", [this] { return start(1, 1, false, 1, 1500); }, {{"PEFormTimeout", "2"}}},
        {"keyed",
         [this] { return keyed(0); },
         {{"ManualEntry.Enabled", "1"}, {"MSR.Enabled", "<none>"}, {"Emv.CL.Enabled", "<none>"}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        cards("[{\"kind\":\"swipe\"},{\"kind\":\"keyed\"}]");
        Calls::Call r = k.go();
        EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        for (const auto &[name, v] : k.want) {
            EXPECT_EQ(started(name), v) << name;
        }
    }
    std::time_t now = NOW_MS / 1000;
    std::tm tm{};
    localtime_r(&now, &tm);
    char date[16], time[16];
    std::strftime(date, sizeof date, "%y%m%d", &tm);
    std::strftime(time, sizeof time, "%H%M%S", &tm);
    EXPECT_EQ(started("Emv.Tag.9A"), date);
    EXPECT_EQ(started("Emv.Tag.9F21"), time);
}

// Types 0-9: the title and the transaction type tag.
TEST_F(EpePay, TransactionTypes) {
    const char *tags[] = {"00", "00", "20", "00", "30", "00", "20", "20", "20", "20"};
    for (int type = 0; type <= 9; ++type) {
        cards("[{\"kind\":\"swipe\"}]");
        ASSERT_EQ(start(type).code, QD_RESULT_SUCCESS) << type;
        EXPECT_EQ(started("Emv.Tag.9C"), tags[type]) << type;
        EXPECT_EQ(started("form.Title") == "<none>", type == 0) << type << " " << started("form.Title");
    }
    EXPECT_EQ(started("form.Title").front(), '"');
}

// Each card as the start reports it: its result keys, its code and text,
// and whether the terminal's transaction stays open for the completion.
TEST_F(EpePay, CardReads) {
    struct Case {
        const char *card;
        QD_result_t code;
        const char *error;
        std::vector<std::pair<const char *, std::string>> want;
        bool open;
    };
    const std::string t1 = "%B4761739001010010^CARD/TEST^29121010000000000000?";
    const std::string t2 = ";4761739001010010=29121010000000000000?";
    const std::string m1 = "%B476173******0010^CARD/TEST^29121010000000000000?";
    const std::string m2 = ";476173******0010=29121010000000000000?";
    const Case cases[] = {
        {"{}",
         QD_RESULT_SUCCESS,
         "",
         {{"needcomplete", "yes"}, {"goonline", "yes"}, {"rfid", "<none>"}},
         true},
        {"{\"polls\":3}", QD_RESULT_SUCCESS, "", {{"needcomplete", "yes"}}, true},
        {"{\"kind\":\"tap\"}",
         QD_RESULT_SUCCESS,
         "",
         {{"goonline", "yes"}, {"rfid", "yes"}, {"needcomplete", "<none>"}, {"pinbypass", "<none>"}},
         false},
        {"{\"kind\":\"tap\",\"eq26\":\"02\"}", QD_RESULT_SUCCESS, "", {{"pinbypass", "yes"}}, false},
        {"{\"kind\":\"tap\",\"cvm\":\"pin\"}",
         QD_RESULT_SUCCESS,
         "",
         {{"pinbypass", "<none>"}, {"pin", "1A2B3C4D5E6F7081"}, {"ksn", "FFFF9876543210E00001"}},
         false},
        {"{\"offline\":true}",
         QD_RESULT_SUCCESS,
         "",
         {{"goonline", "<none>"}, {"needcomplete", "<none>"}},
         false},
        {"{\"outcome\":\"D\",\"cvm\":\"pin\"}",
         QD_RESULT_CARDDECLINE,
         "DECLINED OFFLINE",
         {{"pin", "1A2B3C4D5E6F7081"}, {"ksn", "FFFF9876543210E00001"}},
         false},
        {"{\"kind\":\"swipe\"}", QD_RESULT_SUCCESS, "", {{"trackdata", t1 + t2}}, false},
        {"{\"kind\":\"swipe\",\"encrypted\":true}",
         QD_RESULT_SUCCESS,
         "",
         {{"e_id", "Ferrolatch|FFFF9876543210E00001"}, {"trackdata", "<none>"}},
         false},
        {"{\"encrypted\":true}",
         QD_RESULT_SUCCESS,
         "",
         {{"e_id", "Ferrolatch|FFFF9876543210E00001"}, {"needcomplete", "yes"}},
         true},
        {"{\"kind\":\"cancel\"}", QD_RESULT_CANCEL, "CANCELLED", {}, false},
        {"{\"kind\":\"tap\",\"msd\":true}",
         QD_RESULT_UNSUPPORTEDCARD,
         "Contactless MSD not supported",
         {},
         false},
        {"{\"kind\":\"swipe\",\"encryption_status\":\"TA3\"}", QD_RESULT_SUCCESS, "", {}, false},
        {"{\"kind\":\"swipe\",\"encryption_status\":\"2\"}", QD_RESULT_SUCCESS, "", {}, false},
        {"{\"kind\":\"swipe\",\"encryption_status\":\"TA19\"}",
         QD_RESULT_DEVICE_ERROR,
         "Device encryption failed (unknown status code: TA19)",
         {},
         false},
        {"{\"kind\":\"swipe\",\"encryption_status\":\"12\"}",
         QD_RESULT_DEVICE_ERROR,
         "Device encryption failed (encryption key not found)",
         {},
         false},
        {"{\"kind\":\"swipe\",\"encryption_status\":\"TAX\"}",
         QD_RESULT_GENERICFAIL,
         "Unrecognized encryption status code: TAX",
         {},
         false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.card);
        cards(std::string("[") + k.card + "]");
        Calls::Call r = start();
        EXPECT_EQ(r.code, k.code) << r.error;
        EXPECT_EQ(r.error, k.error);
        for (const auto &[key, v] : k.want) {
            EXPECT_EQ(value(r, key), v) << key;
        }
        EXPECT_EQ(in_transaction(), k.open);
    }
    EXPECT_NE(log().find("PAN matches whitelist, sending PAN unencrypted"), std::string::npos);
    EXPECT_NE(log().find("Invalid PAN checksum, sending PAN unencrypted"), std::string::npos);
    // An encrypted swipe: both tracks masked, then the encrypted ones.
    cards("[{\"kind\":\"swipe\",\"encrypted\":true}]");
    Calls::Call r = start();
    std::string e = value(r, "e_trackdata");
    EXPECT_EQ(e.substr(0, m1.size() + m2.size() + 1), m1 + m2 + "|") << e;
    EXPECT_EQ(std::count(e.begin(), e.end(), '|'), 2) << e;
}

// Chip data: the tags the driver adds and the ones an encrypted card's
// track 2 equivalent takes out.
TEST_F(EpePay, ChipData) {
    cards("[{\"aid\":\"A0000000041010\"},{\"kind\":\"tap\"},{\"encrypted\":true},{\"outcome\":\"D\"}]");
    Calls::Call mc = start();
    ASSERT_EQ(mc.code, QD_RESULT_SUCCESS) << mc.error;
    bertlv::Items items = icc(mc);
    EXPECT_EQ(tag(items, "9F03"), "000000000000");
    EXPECT_EQ(tag(items, "9F53").size(), 2u); // one letter
    EXPECT_EQ(tag(items, "5A"), "4761739001010010");
    Calls::Call tap = start();
    ASSERT_EQ(tap.code, QD_RESULT_SUCCESS) << tap.error;
    EXPECT_EQ(tag(icc(tap), "9F34"), "1F0302");
    EXPECT_EQ(tag(icc(tap), "9F53"), "<none>");
    Calls::Call enc = start();
    ASSERT_EQ(enc.code, QD_RESULT_SUCCESS) << enc.error;
    EXPECT_EQ(tag(icc(enc), "57"), "<none>");
    EXPECT_EQ(tag(icc(enc), "5A"), "<none>");
    std::string e = value(enc, "e_trackdata");
    EXPECT_EQ(e.substr(0, e.find('|')), "476173******0010=29122010000000000");
    // A decline still gives its chip data, and the card is asked out.
    int removes = term->requests("payment/remove"), clears = term->requests("payment/clear");
    Calls::Call dec = start();
    EXPECT_EQ(dec.code, QD_RESULT_CARDDECLINE);
    EXPECT_EQ(tag(icc(dec), "9F27"), "00");
    EXPECT_EQ(term->requests("payment/remove"), removes + 1);
    EXPECT_GE(term->requests("payment/clear"), clears + 2); // before the start and in the clean-up
}

// A fallback card: the chip cannot be read, then the same card is swiped.
TEST_F(EpePay, Fallback) {
    cards("[{\"kind\":\"fallback\"}]");
    Calls::Call chip = start();
    EXPECT_EQ(chip.code, QD_RESULT_FAILURE_ICC);
    EXPECT_EQ(chip.error, "bad insert / premature removal");
    Calls::Call swipe = start();
    EXPECT_EQ(swipe.code, QD_RESULT_SUCCESS) << swipe.error;
    EXPECT_NE(value(swipe, "trackdata"), "<none>");
}

// A keyed entry asks what its flags name, in order: expiry, code, ZIP.
TEST_F(EpePay, KeyedEntry) {
    struct Case {
        uint32_t verify;
        bool encrypted;
        std::vector<std::pair<const char *, const char *>> want;
    };
    const Case cases[] = {
        {0,
         false,
         {{"account", "4111111111111111"}, {"expdate", "<none>"}, {"cv", "<none>"}, {"zip", "<none>"}}},
        {1 | 2 | 4,
         false,
         {{"account", "4111111111111111"}, {"expdate", "1227"}, {"cv", "737"}, {"zip", "30301"}}},
        {4, false, {{"zip", "30301"}, {"input", "<none>"}}},
        {2,
         true,
         {{"account", "<none>"},
          {"e_datafieldmasked", "411111******1111"},
          {"e_datafieldfmt", "accountcvv2split"},
          {"e_id", "Ferrolatch|FFFF9876543210E00001"}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.verify) + (k.encrypted ? " encrypted" : ""));
        cards(std::string(
                  "[{\"kind\":\"keyed\",\"pan\":\"4111111111111111\",\"exp\":\"2712\",\"cvv\":\"737\"") +
              (k.encrypted ? ",\"encrypted\":true" : "") + "}]");
        Calls::Call r = keyed(k.verify);
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << "\n" << log();
        for (const auto &[key, v] : k.want) {
            EXPECT_EQ(value(r, key), v) << key;
        }
        if (k.encrypted) {
            std::string f = value(r, "e_datafield");
            EXPECT_EQ(std::count(f.begin(), f.end(), '|'), 1) << f;
        }
        EXPECT_FALSE(in_transaction());
    }
}

// The host's answer decides: EQ11 from tag 8A (or the offline flag), the
// issuer scripts only inside EQ12.
TEST_F(EpePay, Complete) {
    const std::string scripts = "710A9F180400000001860100"
                                "72079F1804000000028600";
    struct Case {
        std::string icc;
        bool offline;
        const char *eq11;
        QD_result_t code;
    };
    const Case cases[] = {
        {"8A023030" + scripts, false, "00", QD_RESULT_SUCCESS}, {"8A023130", false, "00", QD_RESULT_SUCCESS},
        {"8A023131", false, "00", QD_RESULT_SUCCESS},           {"8A025933", false, "00", QD_RESULT_SUCCESS},
        {"8A023035", false, "01", QD_RESULT_CARDDECLINE},       {"8A023030", true, "03", QD_RESULT_SUCCESS},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.icc);
        cards("[{}]");
        ASSERT_EQ(start().code, QD_RESULT_SUCCESS);
        ASSERT_TRUE(in_transaction());
        int removes = term->requests("payment/remove");
        Calls::Call r = complete(k.icc, k.offline);
        EXPECT_EQ(r.code, k.code) << r.error;
        EXPECT_EQ(r.error, k.code == QD_RESULT_SUCCESS ? "" : "DECLINED");
        auto vars = term->posted("payment/complete");
        EXPECT_EQ(vars["Emv.Tag.EQ11"], k.eq11);
        EXPECT_EQ(vars.count("Emv.Tag.71") + vars.count("Emv.Tag.72"), 0u);
        if (k.icc.find(scripts) != std::string::npos) {
            bertlv::Items items;
            ASSERT_TRUE(bertlv::decode(vars["Emv.Tag.EQ12"], items)) << vars["Emv.Tag.EQ12"];
            ASSERT_EQ(items.size(), 2u);
            EXPECT_EQ(items[0].first, "71");
            EXPECT_EQ(items[0].second, "9F180400000001860100");
            EXPECT_EQ(items[1].first, "72");
            EXPECT_EQ(vars["Emv.Tag.8A"], "3030");
        } else {
            EXPECT_EQ(vars.count("Emv.Tag.EQ12"), 0u);
        }
        EXPECT_EQ(tag(icc(r), "9F27"), k.code == QD_RESULT_SUCCESS ? "40" : "00");
        EXPECT_FALSE(in_transaction());
        EXPECT_EQ(term->requests("payment/remove"), removes + 1);
    }
    // Without an open transaction there is nothing to complete.
    on_loop(h, [&] { EXPECT_EQ(h->slots.payment_complete(h, "8A023030", false), QD_RESULT_CANNOTRUN); });
}

// The online PIN of a swiped card, and the terminal's refusals.
TEST_F(EpePay, Pin) {
    struct Case {
        const char *card;
        QD_result_t code;
        const char *error;
    };
    const Case cases[] = {
        {"{}", QD_RESULT_SUCCESS, ""},
        {"{\"pinstatus\":\"-1\"}", QD_RESULT_DEVICE_ERROR, "PIN entry failed due to encryption error"},
        {"{\"pinstatus\":\"0\"}", QD_RESULT_DEVICE_ERROR, "PIN entry failed"},
        {"{\"pinstatus\":\"1\"}", QD_RESULT_DEVICE_ERROR, "PIN entry failed due to missing KSN"},
        {"{\"pin_left_out\":\"ksn\"}", QD_RESULT_DEVICE_ERROR, "PIN entry failed due to missing KSN"},
        {"{\"pin_left_out\":\"encryptedpin\"}", QD_RESULT_DEVICE_ERROR,
         "PIN entry failed due to missing pin block"},
    };
    for (const Case &k : cases) {
        cards(std::string("[") + k.card + "]");
        Calls c;
        ASSERT_EQ(QD_dev_pin(h, "4111111111111111", 1, Calls::cb, &c), QD_RESULT_SUCCESS);
        Calls::Call r = wait(c);
        EXPECT_EQ(r.code, k.code) << k.card << " " << r.error;
        EXPECT_EQ(r.error, k.error) << k.card;
        EXPECT_EQ(value(r, "pin"), k.code == QD_RESULT_SUCCESS ? "1A2B3C4D5E6F7081" : "<none>") << k.card;
    }
}

// A card approved offline is asked out and waited for; one already out
// ends the removal at once.
TEST_F(EpePay, CardRemoval) {
    cards("[{\"offline\":true,\"removal_polls\":3},{\"kind\":\"swipe\"}]");
    int removes = term->requests("payment/remove"), polls = term->requests("payment/event");
    Calls::Call r = start();
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(term->requests("payment/remove"), removes + 1);
    // The card's event, three that still find it in, the one that finds it out.
    EXPECT_EQ(term->requests("payment/event"), polls + 5);
    // A keyed entry's ZIP ends with a removal that finds no card.
    ASSERT_EQ(keyed(4).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(term->requests("payment/remove"), removes + 2);
    EXPECT_EQ(term->requests("payment/event"), polls + 6);
}

// Events of another step while the card is asked out do not end the
// removal; only the card's own step does.
TEST_F(EpePay, RemovalWaitsForItsOwnStep) {
    cards("[{\"offline\":true,\"removal_polls\":2,\"removal_step\":\"CompleteEMV\"}]");
    int polls = term->requests("payment/event");
    Calls::Call r = start();
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    // The card's event, the two of another step, the card's removal.
    EXPECT_EQ(term->requests("payment/event"), polls + 4);
    EXPECT_FALSE(in_transaction());
}

// Nobody enters the PIN (20 s) or takes the card out (90 s): the
// operation ends when its wait runs out, and the terminal is cleared.
TEST_F(EpePay, CardholderWaitsRunOut) {
    struct Case {
        const char *what;
        int64_t ms;
        std::function<void(Calls &)> go;
    };
    const Case cases[] = {
        {"pin", 20000,
         [this](Calls &c) {
             // The entry never comes: every poll finds nothing.
             termsim::epe::Fault nothing;
             nothing.status = 408;
             term->fault("payment/event", nothing);
             ASSERT_EQ(QD_dev_pin(h, "4111111111111111", 1, Calls::cb, &c), QD_RESULT_SUCCESS);
         }},
        {"removal", 90000,
         [this](Calls &c) {
             term->fault("payment/event", termsim::epe::Fault{});
             cards("[{\"offline\":true,\"removal_polls\":1000000}]");
             launch(c, [&] { return h->slots.payment_start(h, 1, 1234, false, 7, -1); });
             ASSERT_TRUE(
                 rbat::until([&] { return term->requests("payment/remove") > 0; }, std::chrono::seconds(20)));
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        int clears = term->requests("payment/clear");
        Calls c;
        k.go(c);
        // Just short of the wait, the operation still runs.
        outwait(c, k.ms - 1000);
        int polls = term->requests("payment/event");
        ASSERT_TRUE(rbat::until([&] { return term->requests("payment/event") > polls + 1; },
                                std::chrono::seconds(20)));
        EXPECT_EQ(c.count(), 0u);
        outwait(c, 1000);
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(c.at(0).code, QD_RESULT_TIMEOUT) << c.at(0).error;
        EXPECT_EQ(c.at(0).error, "timeout");
        EXPECT_GT(term->requests("payment/clear"), clears);
    }
}

// A pole text given before the terminal reported a step waits for the
// payment's own poll, which shows its last line at the bottom of the screen.
TEST_F(EpePay, PoleTextDuringTheCardWait) {
    cards("[{\"polls\":40}]");
    Calls c;
    launch(c, [&] { return h->slots.payment_start(h, 1, 250, false, 7, -1); });
    ASSERT_TRUE(rbat::until([&] { return term->requests("payment/event") > 0; }, std::chrono::seconds(20)));
    int sets = term->requests("variable/set");
    on_loop(h, [&] { QD_dev_epe_update_pole(h, "coffee\nsum 2.50"); });
    Calls::Call r = wait(c);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(term->requests("variable/set"), sets + 1);
    EXPECT_EQ(term->variable("BottomMessage"), "\"Sum 2.50\"");
    EXPECT_EQ(term->variable("BottomMessageOn"), "1");
}

// The masking rule of a track's text.
TEST(EpeTrack, Masking) {
    struct Case {
        const char *text;
        char start, sep, end;
        bool masked;
        const char *want;
    };
    const Case cases[] = {
        {"4761739001010010=2912201", ';', '=', '?', true, ";476173******0010=2912201?"},
        {";4761739001010010=2912201?", ';', '=', '?', true, ";476173******0010=2912201?"},
        {"4761739001010010=2912201", ';', '=', '?', false, ";4761739001010010=2912201?"},
        {"B4761739001010010^NAME^2912", '%', '^', '?', true, "%B476173******0010^NAME^2912?"},
        {"1234567890=2912", ';', '=', '?', true, ";1234567890=2912?"},
        {"4761739001010010", ';', '=', '?', true, ";476173******0010?"},
        {"4761739001010010D2912201F", 0, 'D', 0, true, "476173******0010=2912201F"},
        {"4761739001010010", 0, 'D', 0, true, "476173******0010"},
        {"12", ';', '=', '?', true, ""},
    };
    for (const Case &k : cases) {
        char *t = QD_epe_track_text(k.text, k.start, k.sep, k.end, k.masked);
        EXPECT_STREQ(t, k.want) << k.text;
        Q_free(t);
    }
}

} // namespace
