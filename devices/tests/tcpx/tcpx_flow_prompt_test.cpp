// The TCPX driver's prompts against termsim's TCPX terminal on the manual
// clock: confirmation, menu with card class and amount selection, input,
// keyed entry and PIN, each answer status, and the cancel a failed prompt
// leaves on the terminal.
#include "tcpx_fixture.h"

using namespace tcpxt;

namespace {

// Runs one driver prompt at a time against the simulated terminal and checks both ends: the result
// the callback gets, and the messages the terminal recorded. SetUp opens the session, answer()
// plants the terminal's next reply, and run() starts a call and waits for its outcome. The tests
// loop over tables of planted replies on one open session, so the terminal's record grows from
// case to case. Checks therefore use differences of counts or the last message received.
class TcpxPrompt : public TcpxSim {
  protected:
    // The order matters: the base fixture comes first, then the terminal is served, then the
    // device is opened. A failed open is fatal here, and googletest then skips the test body.
    void SetUp() override {
        TcpxSim::SetUp();
        serve();
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    }
    // The terminal answers the next message starting with prefix so.
    void answer(const std::string &prefix, const std::string &reply) {
        // A planted reply replaces the terminal's own answer for one matching message. In Confirm,
        // "58.0X" spoils the first prompt and the repeated one gets the normal answer, "yes".
        tsx::Fault f;
        f.reply = reply;
        term->fault(prefix, f);
    }
    // A call reports twice: its return value says whether it was started, and the callback brings
    // the outcome. The callback is handed the local Calls, so the call has to settle before this
    // returns.
    template <class Start> Calls::Call run(Start start) {
        Calls c;
        EXPECT_EQ(start(c), QD_RESULT_SUCCESS);
        return settle(c);
    }
};

TEST_F(TcpxPrompt, Confirm) {
    struct Case {
        std::vector<std::string> replies;
        QD_result_t code;
        std::string confirmed;
        size_t prompts;
    } cases[] = {
        {{}, QD_RESULT_SUCCESS, "yes", 1},
        {{"58.0D"}, QD_RESULT_SUCCESS, "no", 1},
        {{"58.0E"}, QD_RESULT_CORRECTION, "", 1},
        {{"58.0X"}, QD_RESULT_SUCCESS, "yes", 2}, // not an answer: asked again
        {{"58.1"}, QD_RESULT_DEVICE_ERROR, "", 1},
    };
    for (const Case &k : cases) {
        // Both counts are taken before the call, because messages of earlier cases stay in the
        // terminal's record.
        size_t before = term->count_received("58.A040");
        size_t cancels = term->count_received("50.");
        for (const std::string &r : k.replies) {
            answer("58.A0", r);
        }
        Calls::Call c =
            run([&](Calls &cl) { return QD_dev_confirm(h, "PAY NOW?", nullptr, 0, 0, Calls::cb, &cl); });
        EXPECT_EQ(c.code, k.code) << c.error;
        EXPECT_EQ(value_of(c, "confirmed"), k.confirmed);
        EXPECT_EQ(term->count_received("58.A040") - before, k.prompts);
        EXPECT_EQ(term->received("58.A040").back(), "58.A040" + tcpx::display_layout("PAY NOW?", 4));
        // A prompt that failed is cancelled on the terminal.
        EXPECT_EQ(term->count_received("50.") - cancels, k.code == QD_RESULT_SUCCESS ? 0u : 1u);
    }
    // An empty prompt is still accepted by the call itself, since run() expects success from the
    // start. The refusal arrives through the callback.
    Calls::Call empty = run([&](Calls &cl) { return QD_dev_confirm(h, "", nullptr, 0, 0, Calls::cb, &cl); });
    EXPECT_EQ(empty.code, QD_RESULT_INVALIDUSE);
}

// The card-class menu: one class answers at once; two make a menu with the
// class bits as tags, and the answer's tag is the class.
TEST_F(TcpxPrompt, CardClassMenu) {
    // The argument is a bit mask. 2 has a single bit set, so there is nothing to choose and no
    // "6C." menu may reach the terminal.
    Calls::Call one = run([&](Calls &cl) { return QD_dev_cardclass(h, 2, Calls::cb, &cl); });
    EXPECT_EQ(one.code, QD_RESULT_SUCCESS);
    EXPECT_EQ(value_of(one, "cardclass"), "2");
    EXPECT_EQ(term->count_received("6C."), 0u);

    // After "6C." comes a status character, then for status 0 a two-digit entry number and the
    // four-digit hexadecimal tag. "6C.0020010" is entry 02 with tag 0010, which is 16 in the
    // decimal result. The other statuses carry no choice, so cardclass stays empty.
    struct Case {
        std::string reply;
        QD_result_t code;
        std::string cardclass;
    } cases[] = {
        {"6C.0020010", QD_RESULT_SUCCESS, "16"}, {"6C.0010001", QD_RESULT_SUCCESS, "1"},
        {"6C.3", QD_RESULT_CANCEL, ""},          {"6C.4", QD_RESULT_CORRECTION, ""},
        {"6C.5", QD_RESULT_TIMEOUT, ""},         {"6C.1", QD_RESULT_INVALIDUSE, ""},
        {"6C.9", QD_RESULT_DEVICE_ERROR, ""},
    };
    for (const Case &k : cases) {
        answer("6C.", k.reply);
        Calls::Call c = run([&](Calls &cl) { return QD_dev_cardclass(h, 1 | 16, Calls::cb, &cl); });
        EXPECT_EQ(c.code, k.code) << k.reply << " " << c.error;
        EXPECT_EQ(value_of(c, "cardclass"), k.cardclass) << k.reply;
    }
    const std::string rs(1, '\x1e'), fs(1, '\x1c');
    // The mask 1 | 16 turns into two entries, CREDIT tagged 0001 and GIFT tagged 0010, in rising
    // bit order.
    EXPECT_EQ(term->received("6C.").back(), "6C.03110101PAYMENT TYPE" + rs + rs + rs + rs + "CREDIT" + fs +
                                                "0001" + rs + "GIFT" + fs + "0010" + rs);
}

// Menus by size and tag, and the amount selections built on them.
TEST_F(TcpxPrompt, MenusAndAmounts) {
    // Runs the menu flow directly, with its input placed in the driver state as newline-separated
    // lists: n = 2 gives "ITEM0\nITEM1". An empty tag list means a menu without tags and is not
    // counted as a mismatch.
    auto menu = [&](size_t n, const std::string &tags) {
        return run_flow(QD_tcpx_flow_menu, [&] {
            std::string items;
            for (size_t i = 0; i < n; ++i) {
                items += (i > 0 ? "\n" : "") + std::string("ITEM") + std::to_string(i);
            }
            Q_hash_multi_u64_insert_str(h->driver_state, TCPX_MENU_ITEMS, items.c_str());
            Q_hash_multi_u64_insert_str(h->driver_state, TCPX_MENU_TAGS, tags.c_str());
        });
    };
    // Taken before the oversized menu, so that the check below shows the refusal came before
    // anything was sent.
    size_t sent = term->count_received("6C.");
    Calls::Call big = menu(21, "");
    EXPECT_EQ(big.code, QD_RESULT_INVALIDUSE);
    EXPECT_EQ(big.error, "Menu called with two many entries, max is 20 (given 21).");
    EXPECT_EQ(term->count_received("6C."), sent);
    EXPECT_EQ(menu(20, "").code, QD_RESULT_SUCCESS);
    Calls::Call mismatch = menu(2, "1");
    EXPECT_EQ(mismatch.error, "Menu called with 2 entries, but 1 tags - these must match.");
    // Tags are counted from 0 in the message, so tag 1 is the second one, 65536, one more than 16
    // bits can hold.
    Calls::Call wide = menu(2, "1\n65536");
    EXPECT_EQ(wide.error, "Tag 1 in menu (65536) exceeds max value of 65535 (Q_UINT16_MAX)");

    // Entry numbers count from 1: with the list 10, 15, 20, "6C.002" selects 15 and "6C.001"
    // selects 10. "6C.009" names an entry the list does not have and fails. The type decides the
    // result key and how an entry is shown, "15 %" or "$10".
    struct Case {
        uint64_t type;
        std::string reply, key, value, item;
        QD_result_t code;
    } cases[] = {
        {1, "6C.002", "percent", "15", "15 %", QD_RESULT_SUCCESS},
        {2, "6C.001", "amount", "10", "$10", QD_RESULT_SUCCESS},
        {2, "6C.009", "amount", "", "$10", QD_RESULT_GENERICFAIL},
        {2, "6C.4", "amount", "", "$10", QD_RESULT_CORRECTION},
        {3, "6C.001", "amount", "", "", QD_RESULT_FUNCNOTSUPPORTED},
    };
    for (const Case &k : cases) {
        answer("6C.", k.reply);
        Calls::Call c = run_flow(QD_tcpx_flow_select_amount, [&] {
            Q_hash_multi_u64_insert_uint(h->driver_state, TCPX_SELECT_TYPE, k.type);
            Q_hash_multi_u64_insert_str(h->driver_state, TCPX_AMOUNT_LIST, "10\n15\n20");
        });
        EXPECT_EQ(c.code, k.code) << k.reply << " " << c.error;
        EXPECT_EQ(value_of(c, k.key), k.value) << k.reply;
        // The unsupported type has no item text, as there is no menu of its own to look at.
        if (!k.item.empty()) {
            EXPECT_NE(term->received("6C.").back().find(k.item), std::string::npos);
        }
        // Drops a reply that no menu request used up, which could otherwise answer the next case.
        term->clear_faults();
    }
}

TEST_F(TcpxPrompt, UserInput) {
    struct Case {
        std::vector<std::string> replies;
        QD_result_t code;
        std::string input, error;
        size_t asks;
    } cases[] = {
        {{}, QD_RESULT_SUCCESS, "123", "", 1},
        {{"68.0"}, QD_RESULT_SUCCESS, "123", "", 2}, // nothing typed: asked again, not registered again
        {{"68.4"}, QD_RESULT_CANCEL, "", "user input failed: user cancelled", 1},
        {{"68.6"},
         QD_RESULT_CORRECTION,
         "",
         "user input failed: user requests to go back to previous screen",
         1},
        {{"68.5"}, QD_RESULT_DEVICE_ERROR, "", "user input failed: unrecognized response code", 1},
    };
    for (const Case &k : cases) {
        size_t regs = term->count_received("56."), asks = term->count_received("68."),
               cancels = term->count_received("50.");
        for (const std::string &r : k.replies) {
            answer("68.", r);
        }
        Calls::Call c = run([&](Calls &cl) { return QD_dev_input(h, 1, Calls::cb, &cl); });
        EXPECT_EQ(c.code, k.code) << c.error;
        EXPECT_EQ(c.error, k.error);
        EXPECT_EQ(value_of(c, "input"), k.input);
        // The prompt text is registered once per call, even when the input has to be asked for
        // twice.
        EXPECT_EQ(term->count_received("56.") - regs, 1u);
        EXPECT_EQ(term->count_received("68.") - asks, k.asks);
        EXPECT_EQ(term->count_received("50.") - cancels, k.code == QD_RESULT_SUCCESS ? 0u : 1u);
    }
    EXPECT_EQ(term->received("56.").back(),
              "56.00" + tcpx::display_layout("ENTER PHONE NUMBER", 2) + "00000000");
    Calls bad;
    // An unsupported input type is not refused by the call; the error comes through the callback.
    ASSERT_EQ(QD_dev_input(h, 4, Calls::cb, &bad), QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(bad).code, QD_RESULT_FUNCNOTSUPPORTED);
}

TEST_F(TcpxPrompt, KeyedEntry) {
    for (uint32_t verify : {0u, 2u}) {
        Calls::Call c = run([&](Calls &cl) { return QD_dev_keyed(h, 0, 1000, verify, Calls::cb, &cl); });
        ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
        EXPECT_EQ(value_of(c, "account"), "4761739001010010");
        EXPECT_EQ(value_of(c, "expdate"), "2512");
        std::string sent = term->received("6K.").back();
        // Compares two truth values, so one line checks that "3C" is present for verify 2 and
        // absent for verify 0.
        EXPECT_EQ(sent.find("3C") != std::string::npos, verify == 2) << verify;
        EXPECT_EQ(sent.substr(0, 4), "6K.5");
    }
    // The last two replies are well formed up to the two-character length of the card data. "XX"
    // is not a number, and "16" announces more than the four characters that follow it.
    struct Case {
        std::string reply;
        QD_result_t code;
        std::string error;
    } cases[] = {
        {"6K.4", QD_RESULT_CANCEL, "keyed entry failed: user cancelled"},
        {"6K.9", QD_RESULT_DEVICE_ERROR, "keyed entry failed: no TR TID defined"},
        {"6K.0" + std::string(13, '0') + "2512" + std::string(5, '0') + "XX1234", QD_RESULT_DEVICE_ERROR,
         "keyed entry failed: couldn't parse card data len from reponse"},
        {"6K.0" + std::string(13, '0') + "2512" + std::string(5, '0') + "161234", QD_RESULT_DEVICE_ERROR,
         "keyed entry failed: card data missing or truncated"},
    };
    for (const Case &k : cases) {
        answer("6K.", k.reply);
        Calls::Call c = run([&](Calls &cl) { return QD_dev_keyed(h, 0, 1000, 0, Calls::cb, &cl); });
        EXPECT_EQ(c.code, k.code);
        EXPECT_EQ(c.error, k.error);
    }
}

// The PIN request's account field: the account without its check digit,
// its last 12 digits, "0"-filled on the left.
TEST(TcpxPinAccount, Field) {
    // Without its last digit the account is 476173900101001, and the last 12 of those 15 digits
    // are 173900101001.
    EXPECT_EQ(tcpx::pin_account_field("4761739001010010"), "173900101001");
    EXPECT_EQ(tcpx::pin_account_field("5413330089010434"), "333008901043");
    // Seven digits remain after the check digit is dropped, so five zeros fill the field. An empty
    // account has no digit to drop and gives twelve zeros.
    EXPECT_EQ(tcpx::pin_account_field("12345678"), "000001234567");
    EXPECT_EQ(tcpx::pin_account_field(""), "000000000000");
}

TEST_F(TcpxPrompt, Pin) {
    Calls::Call c = run([&](Calls &cl) { return QD_dev_pin(h, "4761739001010010", 2, Calls::cb, &cl); });
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
    EXPECT_EQ(value_of(c, "pin"), "0123456789ABCDEF");
    // The request carries the 12-digit account field, 173900101001, not the full account number.
    EXPECT_EQ(term->received("69.").back(), "69.0400000173900101001S" + std::string(16, '0') +
                                                "PIN=11FFENTER PIN AND OK\x1c"
                                                "0");
    // Neither the account nor the PIN block reaches the log.
    char *log = QD_dev_logging_get_buffer(h);
    ASSERT_NE(log, nullptr);
    std::string text = log;
    // The log buffer belongs to the caller, so it is released once its text has been copied.
    Q_free(log);
    EXPECT_EQ(text.find("173900101001"), std::string::npos);
    EXPECT_EQ(text.find("0123456789ABCDEF"), std::string::npos);
    // The link dump shows 16 bytes a line, their text after the hex: joined
    // up it is the byte stream.
    std::string dumped;
    // A value that runs across two dump lines would escape a search of the raw log. This loop
    // takes the text column of each dump line, what follows the last double space after a tab, and
    // joins the pieces.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t tab = line.find('\t'), gap = line.rfind("  ");
        if (tab != std::string::npos && gap != std::string::npos && gap > tab) {
            dumped += line.substr(gap + 2);
        }
        // The last line may lack a newline. The position then goes straight to the end, because
        // npos + 1 would wrap to 0 and start the loop over.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    // Shows that the dump was really rebuilt; on an empty string the two absence checks below
    // would pass without proving anything.
    EXPECT_NE(dumped.find("69.04"), std::string::npos);
    EXPECT_EQ(dumped.find("173900101001"), std::string::npos);
    EXPECT_EQ(dumped.find("0123456789ABCDEF"), std::string::npos);

    // The character after "69." is the status. "69.0001" reports success but is too short to hold
    // a PIN block, so it counts as a device error.
    struct Case {
        std::string reply;
        QD_result_t code;
        std::string error;
    } cases[] = {
        {"69.3", QD_RESULT_CANCEL, "canceled"},
        {"69.4", QD_RESULT_CORRECTION, "user wants to go back to previous screen"},
        {"69.6", QD_RESULT_BADPIN, "incomplete pin entry"},
        {"69.0001", QD_RESULT_DEVICE_ERROR, "pin entry response truncated or incomplete"},
        {"69.Z", QD_RESULT_DEVICE_ERROR, "pin entry failed with unknown status code 'Z'"},
    };
    for (const Case &k : cases) {
        answer("69.", k.reply);
        Calls::Call f = run([&](Calls &cl) { return QD_dev_pin(h, "4761739001010010", 2, Calls::cb, &cl); });
        EXPECT_EQ(f.code, k.code) << k.reply;
        EXPECT_EQ(f.error, k.error) << k.reply;
    }
    // An absolute count works here because the successful entry sent no "72", leaving one for each
    // of the five cases.
    EXPECT_EQ(term->count_received("72"), 5u); // each failed entry cancelled
    Calls::Call other = run([&](Calls &cl) { return QD_dev_pin(h, "4761739001010010", 1, Calls::cb, &cl); });
    EXPECT_EQ(other.code, QD_RESULT_FUNCNOTSUPPORTED);
}

} // namespace
