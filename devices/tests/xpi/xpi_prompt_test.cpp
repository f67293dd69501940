// The XPI driver's prompts and small device flows against termsim's XPI
// terminal over loopback TCP (and a pseudo-terminal) on the manual clock:
// text, confirm, input, lists, amounts, signature, reboot, card removal,
// the clock.
#include "xpi_fixture.h"

#include <corlane/codec.h>

#include <cstdio>
#include <fstream>

using namespace xpit;

namespace {

// Drives the prompt operations end to end: a test scripts the simulated terminal's answers in its
// profile, runs an operation until it settles, then checks the result code, the error text, the
// returned values and the exact frames the terminal received. An edit of the profile stays in
// force until the next one, so the order of steps within a test matters. Each test opens its own
// link first. Entry points that take a callback go through run, and those that are only a step of
// an operation go through run_slot.
class XpiPrompt : public XpiSim {
  protected:
    Calls::Call confirm(const char *text) {
        return run([&](Calls &c) { return QD_dev_confirm(h, text, nullptr, 1, 1000, Calls::cb, &c); });
    }
    Calls::Call cardclass(uint32_t classes) {
        return run([&](Calls &c) { return QD_dev_cardclass(h, classes, Calls::cb, &c); });
    }
    // The list is destroyed as soon as the driver's call returns and before its result is handed
    // on, so the driver must not rely on the caller's list after that.
    Calls::Call select_amount(int type, std::vector<uint64_t> amounts, bool other) {
        return run_slot([&] {
            Q_list_u64_t *l = Q_list_u64_create();
            for (uint64_t a : amounts) {
                Q_list_u64_add(l, a);
            }
            QD_result_t r = QD_dev_xpi_select_amount(h, type, 1, 0, l, other);
            Q_list_u64_destroy(l);
            return r;
        });
    }
    // Gives the latest frame that starts the given command. With none received it gives an empty
    // string, so the comparison fails cleanly instead of calling back() on an empty vector.
    std::string last(const std::string &command) {
        std::vector<std::string> got = term->received(command);
        return got.empty() ? "" : got.back();
    }
};

TEST_F(XpiPrompt, DisplayAndConfirm) {
    open_with(Kind::PTY);
    Calls::Call d = display(std::string(140, 'A').c_str());
    ASSERT_EQ(d.code, QD_RESULT_SUCCESS) << d.error << log();
    // 127 characters of it, as many as four lines of 16 take.
    EXPECT_EQ(last("S14"), "S14" + std::string(16, 'A') + fs() + std::string(16, 'A') + fs() +
                               std::string(16, 'A') + fs() + std::string(16, 'A') + fs() + "99999");

    // A text longer than four lines shows the words that fit.
    Calls::Call c = confirm("PLEASE CONFIRM THE AMOUNT OF TWELVE DOLLARS AND THIRTY FOUR CENTS NOW");
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
    // Words wrap whole at 16 characters: "PLEASE CONFIRM" is 14 and " THE" would make it 18, so
    // THE starts the next line. "AND THIRTY FOUR" is 15 and fills the fourth line, so "CENTS NOW"
    // is dropped.
    EXPECT_EQ(last("S11"), "S11PLEASE CONFIRM" + fs() + "THE AMOUNT OF" + fs() + "TWELVE DOLLARS" + fs() +
                               "AND THIRTY FOUR" + fs());
    // No answer has been scripted for S11 yet, so this is the terminal's default one.
    EXPECT_EQ(value_of(c, "confirmed"), "yes");

    // Declining is a successful operation whose value is "no"; the failures leave "confirmed"
    // empty. The last two rows share a result code and differ only in the error text, so both are
    // checked.
    struct {
        std::string answer;
        QD_result_t result;
        const char *error, *confirmed;
    } cases[] = {{"00002", QD_RESULT_SUCCESS, "", "no"},
                 {"00001", QD_RESULT_CORRECTION, "Correction", ""},
                 {"00004", QD_RESULT_TIMEOUT, "Timeout", ""},
                 {"00007", QD_RESULT_DEVICE_ERROR, "Unsupported selection 7", ""},
                 {"10000", QD_RESULT_DEVICE_ERROR, "Unknown return code", ""}};
    for (const auto &k : cases) {
        // Assigning replaces the whole list of answers, so nothing is left over from the row
        // before.
        term->edit([&](tsx::Profile &p) { p.prompts["S11"] = {k.answer}; });
        Calls::Call r = confirm("OK?");
        EXPECT_EQ(r.code, k.result) << k.answer;
        EXPECT_EQ(r.error, k.error) << k.answer;
        EXPECT_EQ(value_of(r, "confirmed"), k.confirmed) << k.answer;
    }
}

TEST_F(XpiPrompt, Input) {
    open_with(Kind::TCP);
    Calls::Call i = run([&](Calls &c) { return QD_dev_input(h, 1, Calls::cb, &c); });
    ASSERT_EQ(i.code, QD_RESULT_SUCCESS) << i.error << log();
    EXPECT_EQ(value_of(i, "input"), "1234");
    // "ENTER PHONE NUMBER" is 18 characters, so NUMBER moves to the second line; the two unused
    // lines are still sent as empty fields.
    EXPECT_EQ(last("S14"), "S14ENTER PHONE" + fs() + "NUMBER" + fs() + fs() + fs() + "99999");
    // An answer with no code at all counts as cancelled, just like code 3. An unknown code is
    // reported as a number, so "00017" reads as 17.
    struct {
        std::string answer;
        QD_result_t result;
        const char *error;
    } cases[] = {{"", QD_RESULT_CANCEL, "Canceled"},
                 {"00001", QD_RESULT_DEVICE_ERROR, "Failed"},
                 {"00002", QD_RESULT_TIMEOUT, "Timeout"},
                 {"00003", QD_RESULT_CANCEL, "Canceled"},
                 {"00017", QD_RESULT_DEVICE_ERROR, "Unknown response code (17)"}};
    for (const auto &k : cases) {
        term->edit([&](tsx::Profile &p) { p.prompts["Z52"] = {k.answer}; });
        Calls::Call r = run([&](Calls &c) { return QD_dev_input(h, 3, Calls::cb, &c); });
        EXPECT_EQ(r.code, k.result) << k.answer;
        EXPECT_EQ(r.error, k.error) << k.answer;
    }
    // An unsupported input type is refused by the return value of the call itself, so no operation
    // is started to collect a result.
    on_loop(h, [&] { EXPECT_EQ(QD_dev_xpi_input(h, 4), QD_RESULT_INVALIDUSE); });
}

// Five card classes show four; the list again on code 0; the codes.
TEST_F(XpiPrompt, Lists) {
    open_with(Kind::TCP, [](tsx::Profile &p) { p.prompts["S13"] = {"00", "13"}; });
    size_t before = term->received().size();
    // The mask 31 sets five bits, 1 to 16. The four lowest fill the list and the fifth, GIFT, is
    // left out.
    Calls::Call l = cardclass(31);
    ASSERT_EQ(l.code, QD_RESULT_SUCCESS) << l.error << log();
    const std::string shown = "S13SELECT" + fs() + "PAYMENT" + fs() + "CREDIT" + fs() + "DEBIT" + fs() +
                              "EBTCB" + fs() + "EBTFS" + fs();
    EXPECT_EQ(received_from(before), (std::vector<std::string>{shown, shown}));
    // In "13" the leading 1 marks a selection and the 3 is the item counted from 0: CREDIT, DEBIT,
    // EBTCB, EBTFS. The value returned is the class bit, 8, not the position.
    EXPECT_EQ(value_of(l, "cardclass"), "8");

    l = cardclass(16);
    ASSERT_EQ(l.code, QD_RESULT_SUCCESS);
    // Items take the first free places, whatever their bit, and the unused places go out empty.
    EXPECT_EQ(last("S13"), "S13SELECT" + fs() + "PAYMENT" + fs() + "GIFT" + fs() + fs() + fs());
    EXPECT_EQ(value_of(l, "cardclass"), "16");

    // A leading 0 carries a status and a leading 1 an item. The mask 3 shows two items, 0 and 1,
    // so "12" points past the end and is refused.
    struct {
        const char *answer;
        QD_result_t result;
        const char *error;
    } cases[] = {{"01", QD_RESULT_DEVICE_ERROR, "Could not determine selection"},
                 {"02", QD_RESULT_TIMEOUT, "Timeout"},
                 {"03", QD_RESULT_CANCEL, "Canceled"},
                 {"04", QD_RESULT_CORRECTION, "corection selected"},
                 {"", QD_RESULT_DEVICE_ERROR, "Missing response code"},
                 {"12", QD_RESULT_DEVICE_ERROR, "Unknown return code"},
                 {"55", QD_RESULT_DEVICE_ERROR, "Unknown return code"}};
    for (const auto &k : cases) {
        term->edit([&](tsx::Profile &p) { p.prompts["S13"] = {k.answer}; });
        Calls::Call r = cardclass(3);
        EXPECT_EQ(r.code, k.result) << k.answer;
        EXPECT_EQ(r.error, k.error) << k.answer;
    }
    l = run_slot([&] { return QD_dev_xpi_cardclass(h, 0); });
    EXPECT_EQ(l.code, QD_RESULT_INVALIDUSE);
    EXPECT_EQ(l.error, "No items to show in list");
}

TEST_F(XpiPrompt, SelectAmount) {
    open_with(Kind::TCP);
    // Amounts of 0 dropped, three kept, the second chosen.
    term->edit([&](tsx::Profile &p) { p.prompts["S13"] = {"11"}; });
    Calls::Call a = select_amount(2, {0, 500, 1000, 1500, 2000}, false);
    ASSERT_EQ(a.code, QD_RESULT_SUCCESS) << a.error << log();
    EXPECT_EQ(last("S13"),
              "S13CASHBACK" + fs() + "AMOUNT" + fs() + "500" + fs() + "1000" + fs() + "1500" + fs());
    // Once the 0 is dropped, "11" picks item 1 of 500, 1000, 1500. The list shows whole units and
    // the result is in cents, so 1000 becomes 100000.
    EXPECT_EQ(value_of(a, "amount"), "100000");

    term->edit([&](tsx::Profile &p) { p.prompts["S13"] = {"10"}; });
    a = select_amount(1, {15, 20}, true);
    ASSERT_EQ(a.code, QD_RESULT_SUCCESS) << a.error;
    EXPECT_EQ(last("S13"), "S13TIP" + fs() + "PERCENT" + fs() + "15" + fs() + "20" + fs() + "OTHER" + fs());
    // A listed tip comes back as a percentage under its own key, unlike the cashback above.
    EXPECT_EQ(value_of(a, "percent"), "15");

    // OTHER asks for the tip and answers it in cents.
    struct {
        std::vector<uint64_t> amounts;
        const char *typed, *amount;
        QD_result_t result;
    } cases[] = {{{15, 20}, "12", "1200", QD_RESULT_SUCCESS},
                 {{15, 20}, "12.5", "1250", QD_RESULT_SUCCESS},
                 {{}, "3.07", "307", QD_RESULT_SUCCESS},
                 {{}, "1,00", "", QD_RESULT_DEVICE_ERROR}};
    for (const auto &k : cases) {
        term->edit([&](tsx::Profile &p) {
            p.prompts["S13"] = {"12"};
            // Five digits of status come before the typed text, so "0000012.5" is status 0 with
            // 12.5 typed, giving 1250. A comma is not accepted as the decimal mark.
            p.prompts["Z52"] = {std::string("00000") + k.typed};
        });
        size_t before = term->received("S14").size();
        a = select_amount(1, k.amounts, true);
        EXPECT_EQ(a.code, k.result) << k.typed;
        EXPECT_EQ(value_of(a, "amount"), k.amount) << k.typed;
        EXPECT_EQ(value_of(a, "percent"), "") << k.typed;
        // Exactly one more S14 shows that the tip was asked for once, also in the rows with no
        // amounts to list.
        ASSERT_EQ(term->received("S14").size(), before + 1);
        EXPECT_EQ(last("S14").substr(0, 13), "S14TIP AMOUNT");
        if (k.result != QD_RESULT_SUCCESS) {
            EXPECT_EQ(a.error, "Could not read data");
        }
    }
    // The helper always passes a list, so the null list is started by hand. The driver's call
    // still returns success; the refusal arrives as the operation's result once it runs. The
    // ASSERTs leave only the lambda, not the test.
    Calls c;
    on_loop(h, [&] {
        ASSERT_EQ(QD_op_start(h, true, "slot", nullptr), QD_RESULT_SUCCESS);
        ASSERT_EQ(QD_dev_xpi_select_amount(h, 2, 1, 0, nullptr, false), QD_RESULT_SUCCESS);
        QD_op_run(h, Calls::cb, &c);
    });
    Calls::Call none = settle(c);
    EXPECT_EQ(none.code, QD_RESULT_INVALIDUSE);
    EXPECT_EQ(none.error, "No amounts specified");
}

// A signature in three parts, read back by tiffinfo; the codes.
TEST_F(XpiPrompt, Signature) {
    open_with(Kind::TCP);
    size_t before = term->received().size();
    Calls::Call s = run([&](Calls &c) { return QD_dev_signature(h, Calls::cb, &c); });
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error << log();
    const std::string first = "S22" + fs() + "0" + fs() + "0", next = "S22" + fs() + "1" + fs() + "0";
    // The first request has 0 in its first field and each later one 1, so three parts take three
    // frames.
    EXPECT_EQ(received_from(before), (std::vector<std::string>{first, next, next}));
    const std::string b64 = value_of(s, "image");
    size_t n = 0;
    char *tiff = static_cast<char *>(Q_bincodec_decode_alloc(Q_BINCODEC_BASE64, b64.data(), b64.size(), &n));
    ASSERT_NE(tiff, nullptr);
    // The length is passed explicitly because image data can hold zero bytes.
    EXPECT_EQ(std::string(tiff, n), tsx::Terminal::signature_tiff());
    const std::string path = ::testing::TempDir() + "xpi_sig.tif";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // tiffinfo reads it.
    std::ofstream(path, std::ios::binary).write(tiff, static_cast<std::streamsize>(n));
    Q_free(tiff);
    // Error output is merged in so that a failure below prints the tool's own message. The test
    // needs tiffinfo installed: without it the shell's exit status is not 0.
    FILE *p = popen(("tiffinfo " + path + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string info;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) {
        info += buf;
    }
    EXPECT_EQ(pclose(p), 0) << info;
    EXPECT_NE(info.find("Image Width: 64 Image Length: 16"), std::string::npos) << info;
    std::remove(path.c_str());

    struct {
        int code;
        QD_result_t result;
        const char *error;
    } cases[] = {{1, QD_RESULT_DEVICE_ERROR, "Device does not support signature capture"},
                 {2, QD_RESULT_TIMEOUT, "Timeout"},
                 {3, QD_RESULT_CANCEL, "Cancel"},
                 {9, QD_RESULT_DEVICE_ERROR, "Unknown response code (9)"}};
    for (const auto &k : cases) {
        term->edit([&](tsx::Profile &pr) { pr.signature_code = k.code; });
        Calls::Call r = run([&](Calls &c) { return QD_dev_signature(h, Calls::cb, &c); });
        EXPECT_EQ(r.code, k.result) << k.code;
        EXPECT_EQ(r.error, k.error) << k.code;
    }
    // A part that is no TIFF.
    term->edit([&](tsx::Profile &pr) {
        // The last row above left code 9 in the profile; it must go back to 0, or the operation
        // would end on that code.
        pr.signature_code = 0;
        pr.signature_parts = 1;
    });
    term->fault("S22", [] {
        tsx::Fault f;
        f.reply = "S22" + fs() + "00NOTATIFF";
        return f;
    }());
    Calls::Call r = run([&](Calls &c) { return QD_dev_signature(h, Calls::cb, &c); });
    EXPECT_EQ(r.code, QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(r.error, "Signature capture failed: error during TIFF conversion");
}

TEST_F(XpiPrompt, DeviceFlows) {
    open_with(Kind::TCP);
    size_t before = term->received().size();
    Calls::Call rm = run([&](Calls &c) { return QD_dev_remove_card(h, Calls::cb, &c); });
    EXPECT_EQ(rm.code, QD_RESULT_SUCCESS) << rm.error;
    EXPECT_EQ(received_from(before), (std::vector<std::string>{"I02"}));

    // The clock as local time; 0 is refused before anything is sent.
    time_t t = 1700000000;
    struct tm tm {};
    // The expected text is worked out in the zone the test runs in, so the test does not depend on
    // the machine's time zone.
    localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y%m%d%H%M%S", &tm);
    struct {
        int code;
        QD_result_t result;
        const char *error;
    } cases[] = {{0, QD_RESULT_SUCCESS, ""},
                 {1, QD_RESULT_DEVICE_ERROR, "Error in command"},
                 {2, QD_RESULT_DEVICE_ERROR, "Invalid Date"},
                 {3, QD_RESULT_DEVICE_ERROR, "Invalid Time"},
                 {8, QD_RESULT_SUCCESS, ""}};
    // Code 8 counts as success just like 0. The frame is checked in the failing rows too, since
    // the terminal's refusal comes only after it was sent.
    for (const auto &k : cases) {
        term->edit([&](tsx::Profile &p) { p.m43_code = k.code; });
        before = term->received().size();
        Calls::Call r = run_slot([&] { return QD_dev_xpi_set_datetime(h, 1700000000); });
        EXPECT_EQ(r.code, k.result) << k.code;
        EXPECT_EQ(r.error, k.error) << k.code;
        EXPECT_EQ(received_from(before), (std::vector<std::string>{std::string("M43") + when}));
    }
    before = term->received().size();
    Calls::Call zero = run_slot([&] { return QD_dev_xpi_set_datetime(h, 0); });
    EXPECT_EQ(zero.code, QD_RESULT_INVALIDUSE);
    EXPECT_EQ(zero.error, "Timestamp is invalid");
    EXPECT_TRUE(received_from(before).empty());

    // The reboot says so, waits, and asks the terminal to restart.
    before = term->received().size();
    Calls::Call rb = run([&](Calls &c) { return QD_dev_reboot(h, Calls::cb, &c); });
    EXPECT_EQ(rb.code, QD_RESULT_SUCCESS) << rb.error << log();
    std::vector<std::string> got = received_from(before);
    // Guards the two indexed reads below; further frames are allowed.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "S14REBOOTING" + fs() + " " + fs() + fs() + fs() + "99999");
    EXPECT_EQ(got[1], "M421");
}

} // namespace
