// The EPE prompts against termsim's simulated EPE terminal, whose
// cardholder answers from the profile: card class (its menu, the class that
// needs none, classes the menu has no entry for), confirm, numeric input,
// the menu's list selection with its refusals and its out-of-range and
// cancel answers, the page-event poll's codes, and the wait that runs out
// on the manual clock.
#include "epe_sim_fixture.h"
#include "support/image_test_util.h"

#include <corlane/list.h>

#include <cstring>

using kt::Calls;

namespace {

class EpePrompt : public epet::EpeSim {
  protected:
    void SetUp() override {
        Q_clock_set_manual(1700000000000);
        epet::EpeSim::SetUp();
        Calls::Call r = open();
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << "\n" << log();
    }
    void answers(const std::string &json_list) { profile("{\"answers\":" + json_list + "}"); }
    Calls::Call cardclass(uint32_t classes) {
        Calls c;
        EXPECT_EQ(QD_dev_cardclass(h, classes, Calls::cb, &c), QD_RESULT_SUCCESS);
        return wait(c);
    }
    Calls::Call select(std::initializer_list<const char *> items) {
        Q_list_str_t *l = Q_list_str_create(0);
        for (const char *i : items) {
            Q_list_str_add(l, i);
        }
        Calls c;
        EXPECT_EQ(QD_dev_select_from_list(h, "Pick one", l, Calls::cb, &c), QD_RESULT_SUCCESS);
        Q_list_str_destroy(l);
        return wait(c);
    }
    Calls::Call select_amount(int type, std::initializer_list<uint64_t> values, bool other) {
        Q_list_u64_t *l = Q_list_u64_create();
        for (uint64_t v : values) {
            Q_list_u64_add(l, v);
        }
        Calls c;
        on_loop(h, [&] {
            ASSERT_EQ(QD_op_start(h, true, "select amount", nullptr), QD_RESULT_SUCCESS);
            ASSERT_EQ(h->slots.select_amount(h, type, 1, 0, l, other), QD_RESULT_SUCCESS);
            QD_op_run(h, Calls::cb, &c);
        });
        Q_list_u64_destroy(l);
        return wait(c);
    }
};

// The menu lists the classes asked for in the table's order; the entry
// chosen gives its class; one class is chosen without asking.
TEST_F(EpePrompt, CardClass) {
    int shown = term->requests("page/show");
    answers("[\"2\"]");
    Calls::Call r = cardclass(1 | 16);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << "\n" << log();
    EXPECT_EQ(value(r, "cardclass"), "16");
    EXPECT_EQ(term->variable("MenuList"), "\"Credit\",\"Gift\",");
    EXPECT_EQ(term->variable("Message"), "\"Select Payment Type\"");
    EXPECT_EQ(term->requests("page/show"), shown + 1);
    int shows = term->requests("page/show");
    r = cardclass(2);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(value(r, "cardclass"), "2");
    EXPECT_EQ(term->requests("page/show"), shows);
}

// Classes none of which the menu offers are refused before the terminal is
// asked anything.
TEST_F(EpePrompt, CardClassesWithoutMenuEntriesAreRefused) {
    int asked = term->requests("variable/set") + term->requests("page/show");
    for (uint32_t classes : {64u, 32u | 64u}) {
        Calls::Call r = cardclass(classes);
        EXPECT_EQ(r.code, QD_RESULT_INVALIDUSE) << classes;
        EXPECT_EQ(r.error, "No menu entries specified") << classes;
    }
    EXPECT_EQ(term->requests("variable/set") + term->requests("page/show"), asked);
}

// Events that decide nothing are passed over; the first that does, counts.
TEST_F(EpePrompt, Confirm) {
    struct Case {
        const char *answers;
        const char *confirmed;
    };
    const Case cases[] = {
        {"[\"pageclosed\",\"Yes\"]", "yes"},
        {"[\"ENTER\"]", "yes"},
        {"[\"No\"]", "no"},
        {"[\"Cancel\"]", "no"},
        {"[\"clear\"]", "no"},
    };
    for (const Case &k : cases) {
        answers(k.answers);
        Calls c;
        ASSERT_EQ(QD_dev_confirm(h, "total ok?", nullptr, 1, 1234, Calls::cb, &c), QD_RESULT_SUCCESS);
        Calls::Call r = wait(c);
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << k.answers << " " << r.error;
        EXPECT_EQ(value(r, "confirmed"), k.confirmed) << k.answers;
    }
    EXPECT_EQ(term->variable("Message"), "\"Total OK?\"");
    EXPECT_EQ(term->variable("YesBtnOn"), "1");
    EXPECT_EQ(term->variable("NoBtnOn"), "1");
    EXPECT_EQ(term->variable("LanguageCode"), "en");
}

// Each input type sets its prompt and template; "Cancel" is a cancel that
// still tells what was pressed.
TEST_F(EpePrompt, NumericInput) {
    struct Case {
        int type;
        const char *prompt;
        const char *templ;
    };
    const Case cases[] = {{1, "3", "(000) 000-0000"},
                          {2, "5", "99999999999999990"},
                          {3, "4", "00000"},
                          {4, "7", "$9999999999.90"},
                          {5, "6", "$9999999999.90"}};
    for (const Case &k : cases) {
        answers("[\"Enter\",\"\",\"12345\"]");
        Calls c;
        ASSERT_EQ(QD_dev_input(h, k.type, Calls::cb, &c), QD_RESULT_SUCCESS);
        Calls::Call r = wait(c);
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << k.type << " " << r.error;
        EXPECT_EQ(value(r, "input"), "12345");
        EXPECT_EQ(term->variable("PromptNum"), k.prompt);
        EXPECT_EQ(term->variable("NumberTemplate"), k.templ);
    }
    answers("[\"Cancel\"]");
    Calls c;
    ASSERT_EQ(QD_dev_input(h, 3, Calls::cb, &c), QD_RESULT_SUCCESS);
    Calls::Call r = wait(c);
    EXPECT_EQ(r.code, QD_RESULT_CANCEL);
    EXPECT_EQ(r.error, "Cancelled");
    EXPECT_EQ(value(r, "input"), "Cancel");
}

TEST_F(EpePrompt, ListSelection) {
    struct Case {
        const char *answers;
        QD_result_t code;
        const char *idx;
        const char *error;
    };
    const Case cases[] = {
        {"[\"x\",\"3\"]", QD_RESULT_SUCCESS, "2", ""},
        {"[\"0\"]", QD_RESULT_DEVICE_ERROR, "<none>",
         "Failure during menu selection: selected index '0' is out of range"},
        {"[\"4\"]", QD_RESULT_DEVICE_ERROR, "<none>",
         "Failure during menu selection: selected index '4' is out of range"},
        {"[\"Clear\"]", QD_RESULT_CANCEL, "<none>", "Cancelled"},
    };
    for (const Case &k : cases) {
        answers(k.answers);
        Calls::Call r = select({"soup", "salad", "fries"});
        EXPECT_EQ(r.code, k.code) << k.answers << " " << r.error;
        EXPECT_EQ(value(r, "idx"), k.idx) << k.answers;
        EXPECT_EQ(r.error, k.error) << k.answers;
    }
    EXPECT_EQ(term->variable("MenuList"), "\"Soup\",\"Salad\",\"Fries\",");
}

// An item the terminal's list cannot carry is refused before anything is
// sent.
TEST_F(EpePrompt, ListItemsWithSeparatorsAreRefused) {
    int sets = term->requests("variable/set");
    Calls::Call r = select({"a", "b,c"});
    EXPECT_EQ(r.code, QD_RESULT_INVALIDUSE);
    EXPECT_EQ(r.error, "Invalid character (',') in item 1");
    r = select({"say \"hi\""});
    EXPECT_EQ(r.code, QD_RESULT_INVALIDUSE);
    EXPECT_EQ(r.error, "Invalid character ('\"') in item 0");
    EXPECT_EQ(term->requests("variable/set"), sets);
}

// The poll's response codes: "2" is nothing yet, "1" a busy terminal, any
// other an error.
TEST_F(EpePrompt, PollCodes) {
    const std::string busy =
        "Failure while polling for page events: device already busy with another event request";
    struct Case {
        const char *answers;
        QD_result_t code;
        std::string error;
    };
    const Case cases[] = {
        {"[\"code=2\",\"Yes\"]", QD_RESULT_SUCCESS, ""},
        {"[\"code=1\"]", QD_RESULT_DEVICE_ERROR, busy},
        {"[\"code=0\"]", QD_RESULT_DEVICE_ERROR,
         "Failure while polling for page events: unrecognized response code '0'"},
    };
    for (const Case &k : cases) {
        answers(k.answers);
        Calls c;
        ASSERT_EQ(QD_dev_confirm(h, "ok?", nullptr, 1, 0, Calls::cb, &c), QD_RESULT_SUCCESS);
        Calls::Call r = wait(c);
        EXPECT_EQ(r.code, k.code) << k.answers;
        EXPECT_EQ(r.error, k.error) << k.answers;
    }
}

// Tip percentages and cash-back amounts, chosen from the menu or typed:
// amounts come back in cents, percentages as typed.
TEST_F(EpePrompt, AmountSelection) {
    struct Case {
        int type;
        bool empty;
        const char *answers;
        QD_result_t code;
        const char *result; // "percent=..." or "amount=..."
        const char *entry;  // PromptNum of the free entry, "" for none
    };
    const Case cases[] = {
        {1, false, "[\"2\"]", QD_RESULT_SUCCESS, "percent=18", ""},
        {1, false, "[\"4\",\"22\"]", QD_RESULT_SUCCESS, "percent=22", "2"},
        {1, false, "[\"5\",\"12.50\"]", QD_RESULT_SUCCESS, "amount=1250", "1"},
        {2, false, "[\"2\"]", QD_RESULT_SUCCESS, "amount=1000", ""},
        {2, false, "[\"4\",\"12\"]", QD_RESULT_SUCCESS, "amount=1200", "6"},
        {2, true, "[\"$1,007.5\"]", QD_RESULT_SUCCESS, "amount=100750", "6"},
        {1, true, "[\"7\"]", QD_RESULT_SUCCESS, "percent=7", "2"},
        {2, false, "[\"4\",\"1.234\"]", QD_RESULT_DEVICE_ERROR, "", "6"},
        {2, false, "[\"5\"]", QD_RESULT_DEVICE_ERROR, "", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.type) + " " + k.answers);
        answers(k.answers);
        profile("{\"variables\":{}}");
        int menus = term->requests("variable/set");
        Calls::Call r = k.empty       ? select_amount(k.type, {}, true)
                        : k.type == 1 ? select_amount(1, {15, 18, 20}, true)
                                      : select_amount(2, {5, 10, 20}, true);
        EXPECT_EQ(r.code, k.code) << r.error;
        if (*k.result != '\0') {
            std::string key(k.result, std::strchr(k.result, '=') - k.result);
            EXPECT_EQ(key + "=" + value(r, key), k.result);
        }
        EXPECT_EQ(value(r, "input"), "<none>");
        EXPECT_EQ(term->variable("PromptNum"), k.entry);
        // The menu's list, unless there was nothing to choose from.
        EXPECT_EQ(term->variable("MenuList").empty(), k.empty);
        EXPECT_GT(term->requests("variable/set"), menus);
    }
    answers("[\"1\"]");
    ASSERT_EQ(select_amount(1, {15, 18}, true).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(term->variable("MenuList"), "\"15%\",\"18%\",\"Other (percent)\",\"Other (amount)\",");
    EXPECT_EQ(term->variable("Message"), "\"Tip Percent\"");
    answers("[\"1\"]");
    ASSERT_EQ(select_amount(2, {5}, false).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(term->variable("MenuList"), "\" $5 \",");
}

// A signature record written bit by bit: the header, then points.
struct SigRecord {
    std::vector<uint8_t> bytes;
    size_t n = 0;
    void put(uint32_t v, unsigned bits) {
        for (unsigned i = bits; i-- > 0; ++n) {
            if (n % 8 == 0) {
                bytes.push_back(0);
            }
            bytes.back() |= static_cast<uint8_t>(((v >> i) & 1u) << (7 - n % 8));
        }
    }
    SigRecord(uint32_t w, uint32_t h) {
        for (uint32_t v : {0u, 8u}) {
            put(v, 8);
        }
        for (uint32_t v : {w, h, 100u, 100u}) {
            put(v, 16);
        }
    }
    SigRecord &at(int x, int y, unsigned bits = 10) {
        put(1, 1);
        put(static_cast<uint32_t>(x), bits);
        put(static_cast<uint32_t>(y), bits);
        return *this;
    }
    SigRecord &step(int dx, int dy) {
        put(0, 1);
        put(static_cast<uint32_t>(dx) & 0x3f, 6);
        put(static_cast<uint32_t>(dy) & 0x3f, 6);
        return *this;
    }
    std::string hex() const {
        std::string out;
        for (uint8_t b : bytes) {
            char t[3];
            std::snprintf(t, sizeof t, "%02X", b);
            out += t;
        }
        return out;
    }
};

class EpeSignature : public EpePrompt {
  protected:
    Calls::Call sign(const std::string &profile_json) {
        profile(profile_json);
        Calls c;
        EXPECT_EQ(QD_dev_signature(h, Calls::cb, &c), QD_RESULT_SUCCESS);
        return wait(c);
    }
    Calls::Call sign_hex(const std::string &hex) { return sign("{\"signature_hex\":\"" + hex + "\"}"); }
};

// Strokes on a wide area (11-bit coordinates), with steps back and forth,
// become a TIFF image; the terminal's transaction is cleared before and
// after.
TEST_F(EpeSignature, StrokesBecomeAnImage) {
    REQUIRE_TOOL("tiffinfo");
    int clears = term->requests("payment/clear");
    Calls::Call r = sign("{\"signature\":[[[10,10],[100,40],[60,5]],[[1500,30],[1490,80],[1400,20]]]}");
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << "\n" << log();
    std::string info = testutil::tiffinfo_base64(value(r, "image"));
    EXPECT_NE(info.find("Image Width: 400"), std::string::npos) << info;
    EXPECT_EQ(term->requests("payment/clear"), clears + 1);
    EXPECT_NE(log().find("Image parsed and compressed in"), std::string::npos);
}

// The points end at one outside the area: what follows draws nothing.
TEST_F(EpeSignature, APointOutsideEndsTheStrokes) {
    SigRecord drawn(100, 50);
    drawn.at(10, 10).step(20, 5).step(-7, 30);
    SigRecord more = drawn;
    more.at(5, 60).step(-3, -40).at(40, 40).step(10, 1);
    Calls::Call a = sign_hex(drawn.hex());
    Calls::Call b = sign_hex(more.hex());
    ASSERT_EQ(a.code, QD_RESULT_SUCCESS) << a.error;
    ASSERT_EQ(b.code, QD_RESULT_SUCCESS) << b.error;
    EXPECT_EQ(value(a, "image"), value(b, "image"));
    // A step that leaves the area ends them as well.
    SigRecord stepped = drawn;
    stepped.step(-30, 0).step(5, 5);
    Calls::Call c = sign_hex(stepped.hex());
    EXPECT_EQ(value(c, "image"), value(a, "image"));
}

TEST_F(EpeSignature, RecordsThatDrawNothing) {
    struct Case {
        std::string hex;
        const char *error;
    };
    const Case cases[] = {
        {SigRecord(320, 240).hex(), "signature entry failed: empty (no signature)"},
        {SigRecord(320, 240).at(5, 5).at(9, 9).hex(), "signature entry failed: empty (no signature)"},
        {SigRecord(320, 240).at(400, 5).step(1, 1).hex(), "signature entry failed: empty (no signature)"},
        {"0008", "signature entry failed: error parsing Equinox sig header"},
        {"0XYZ", "signature entry failed: error parsing Equinox sig header"},
    };
    for (const Case &k : cases) {
        Calls::Call r = sign_hex(k.hex);
        EXPECT_EQ(r.code, QD_RESULT_DEVICE_ERROR) << k.hex;
        EXPECT_EQ(r.error, k.error) << k.hex;
    }
}

// Nobody answers: the prompt ends when its wait runs out.
TEST_F(EpePrompt, UnansweredPromptTimesOut) {
    answers("[]");
    Calls c;
    ASSERT_EQ(QD_dev_input(h, 1, Calls::cb, &c), QD_RESULT_SUCCESS);
    // The clock moves in steps shorter than a reply's wait, each only once
    // a poll was sent after the last (the second to arrive since): no reply
    // is ever overdue, only the cardholder.
    for (int step = 0; step < 4 && c.count() == 0; ++step) {
        int polls = term->requests("page/event");
        ASSERT_TRUE(rbat::until([&] { return term->requests("page/event") > polls + 1 || c.count() > 0; },
                                std::chrono::seconds(20)));
        Q_clock_advance_ms(50000);
    }
    ASSERT_TRUE(c.wait(1));
    Calls::Call r = c.at(0);
    EXPECT_EQ(r.code, QD_RESULT_TIMEOUT) << r.error;
    EXPECT_EQ(r.error, "timeout");
}

} // namespace
