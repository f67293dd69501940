/*
 * Checks the regular expression wrapper: whole-value matching, searching with offsets, compile
 * errors, resource limits and sharing one compiled pattern between threads. Q_re_eq and
 * Q_re_eq_len answer yes or no for the whole value, while Q_re_match can also search inside it and
 * tells an error apart from a plain mismatch. compile() hands out patterns in an owning pointer
 * that destroys them at scope end.
 */
#include <corlane/regex.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ReDel {
    void operator()(Q_re_t *r) const { Q_re_destroy(r); }
};
using Re = std::unique_ptr<Q_re_t, ReDel>;

// Flags are 0 here, so a pattern that ignores case has to say so itself with (?i). A failed
// compile is reported but still returns an empty pointer.
Re compile(const char *p) {
    char err[256];
    Re r(Q_re_compile(p, 0, err, sizeof err));
    EXPECT_TRUE(r) << p << ": " << err;
    return r;
}

// The request validation patterns, with values each must take and refuse.
TEST(Regex, WholeValueMatchesOfValidationPatterns) {
    // The whole value must match whichever alternative is taken, so "NTX" and "XNT" both fail
    // against "NT|...". The end is strict too: "12\n" is refused by \d+.
    struct Case {
        const char *pattern;
        std::vector<std::string> accept;
        std::vector<std::string> refuse;
    } cases[] = {
        {R"(-?\d+(\.\d{0,2})?)", {"10", "-5.25", "3."}, {"", "1.234", "a", "10 ", "--1"}},
        {R"(\d*(\.\d{0,2})?)", {"", ".5", "10.00"}, {"10.000", "1a", "\xEF\xBC\x91\xEF\xBC\x92"}},
        {R"((?i)NT|\d*(\.\d{0,2})?)", {"NT", "nt", "", "1.50"}, {"NTX", "XNT", "N", "NT1"}},
        {R"((?i)maybe|\d+(\.\d{0,2})?)", {"MAYBE", "maybe", "12"}, {"maybe1", "", "1maybe"}},
        {R"(\d+)", {"0", "123"}, {"", "12\n", "1 2"}},
        {R"(\d{4})", {"1234"}, {"123", "12345"}},
        {R"((0[1-9]|1[0-2])\d{2})", {"0125", "1299"}, {"1325", "0025", "125"}},
        {"(?i)(HID|USB|SDK)(:?|:.*)|(SER|MFI|BT|BLE|BLESRV|IP|TLS|IPCLIENT):.+",
         {"sdk", "HID:", "HID:1234", "ip:10.0.0.1:443", "BLESRV:180a", "usb"},
         {"IP:", "TCP:1", "HIDX", "SER", "xSDK"}},
        {"[a-zA-Z0-9+/\n]+={0,2}[\n]*", {"QUJD\n", "QQ==", "QUJD\nRUZH\n\n"}, {"QQ===", "a b", "", "=="}},
    };
    for (const auto &c : cases) {
        Re re = compile(c.pattern);
        ASSERT_TRUE(re);
        for (const auto &v : c.accept) {
            EXPECT_TRUE(Q_re_eq_len(re.get(), v.data(), v.size()))
                << c.pattern << " should take '" << v << "'";
        }
        for (const auto &v : c.refuse) {
            EXPECT_FALSE(Q_re_eq_len(re.get(), v.data(), v.size()))
                << c.pattern << " should refuse '" << v << "'";
        }
    }
}

TEST(Regex, FlagsSearchAndErrors) {
    char err[256];
    Re nocase(Q_re_compile("abc", Q_RE_NOCASE, err, sizeof err));
    EXPECT_TRUE(Q_re_eq(nocase.get(), "ABC"));
    Re plain = compile("[0-9]+");
    EXPECT_FALSE(Q_re_eq(plain.get(), nullptr));
    size_t s = 0, e = 0;
    // The false argument searches anywhere: "12" is found at 2 to 4, the end being exclusive. With
    // true the match must span the whole text, so the same input fails below.
    EXPECT_EQ(Q_re_match(plain.get(), "ab12cd", 6, false, &s, &e, err, sizeof err), Q_RE_MATCH);
    EXPECT_EQ(s, 2u);
    EXPECT_EQ(e, 4u);
    EXPECT_EQ(Q_re_match(plain.get(), "ab12cd", 6, true, &s, &e, err, sizeof err), Q_RE_NOMATCH);
    // Bytes that are not UTF-8 just do not match.
    EXPECT_FALSE(Q_re_eq(plain.get(), "1\xFF"));
    // The literal is split because "\xFF12" would be read as one long hex escape. The search
    // passes over the bad byte and finds the digits after it.
    EXPECT_EQ(Q_re_match(plain.get(),
                         "\xFF"
                         "12",
                         3, false, &s, &e, err, sizeof err),
              Q_RE_MATCH);

    // The closing parenthesis is missed at the end of the three-character pattern, hence offset 3.
    EXPECT_EQ(Q_re_compile("(ab", 0, err, sizeof err), nullptr);
    EXPECT_NE(std::string(err).find("offset 3"), std::string::npos) << err;
    // Invalid UTF-8 in a pattern is a compile error, unlike in the text being matched.
    EXPECT_EQ(Q_re_compile("\xFF", 0, err, sizeof err), nullptr);
}

TEST(Regex, LargeValuesNeitherCrashNorHang) {
    Re b64 = compile("[a-zA-Z0-9+/\n]+={0,2}[\n]*");
    std::string big;
    while (big.size() < 8 * 1024 * 1024) {
        big += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0123456789+/abcdefghijklmnopqrstuvwxyzAB\n";
    }
    EXPECT_TRUE(Q_re_eq_len(b64.get(), big.data(), big.size()));
    // The stray x comes after the padding, so the mismatch shows only at the very end of more than
    // 8 MiB.
    std::string bad = big + "==x";
    EXPECT_FALSE(Q_re_eq_len(b64.get(), bad.data(), bad.size()));

    Re device = compile("(?i)(HID|USB|SDK)(:?|:.*)|(SER|MFI|BT|BLE|BLESRV|IP|TLS|IPCLIENT):.+");
    std::string dev = "IP:" + std::string(6 * 1024 * 1024, 'x');
    EXPECT_TRUE(Q_re_eq_len(device.get(), dev.data(), dev.size()));

    // A group repeated millions of times and a catastrophic pattern hit the
    // limits: no match, with the reason.
    char err[256];
    Re group = compile("(?:a|b)*c");
    std::string as(5 * 1024 * 1024, 'a');
    EXPECT_EQ(Q_re_match(group.get(), as.data(), as.size(), true, nullptr, nullptr, err, sizeof err),
              Q_RE_ERROR);
    EXPECT_NE(std::string(err).find("limit"), std::string::npos) << err;
    // The yes-or-no call turns the limit error into false, so an unfinished match is never taken
    // as a match.
    EXPECT_FALSE(Q_re_eq_len(group.get(), as.data(), as.size()));
    // Forty a's can be divided among the nested repeats in about 2^39 ways, and the final "!"
    // makes each of them fail.
    Re evil = compile("(a+)+$");
    std::string s = std::string(40, 'a') + "!";
    EXPECT_EQ(Q_re_match(evil.get(), s.data(), s.size(), true, nullptr, nullptr, err, sizeof err),
              Q_RE_ERROR);
}

TEST(Regex, OnePatternManyThreads) {
    Re re = compile(R"((?i)NT|\d*(\.\d{0,2})?)");
    std::vector<std::thread> threads;
    // Sized before the threads start, so it never reallocates; each thread writes only its own
    // slot, and the slots are read after the joins.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                wrong[t] += Q_re_eq(re.get(), "12.50") ? 0 : 1;
                wrong[t] += Q_re_eq(re.get(), "NTX") ? 1 : 0;
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

} // namespace
