// Money texts, sums, the amount rules and the receipt time.
#include "rcpt_fixture.h"

#include <corlane/clock.h>
#include <gtest/gtest.h>

#include <random>

namespace {

// The last argument chooses the copy the format is for, and with it which of the two languages in
// the attributes applies. Language, country and currency are passed in that order, so 840 twice
// means country, then currency.
Q_rcpt_fmt_t fmt_for(int32_t lang, int32_t country, int32_t currency, bool customer = true) {
    Q_rcpt_attrs_t a = fx::attrs(lang, country, currency);
    Q_rcpt_fmt_t f;
    Q_rcpt_setup_rcpt_attrs(&f, &a, customer);
    return f;
}

// A refused amount comes out as the text "<null>", which lets the tables below expect a refusal in
// the same way as a printed value.
std::string money(const char *amount, const Q_rcpt_fmt_t &f) {
    return fx::take(Q_rcpt_format_money(amount, &f));
}

// Builds amounts the formatter has to accept: an optional sign, up to 15 whole digits and up to 4
// decimals. 16 whole digits would pass the limit that FormattingCases checks, and the third and
// fourth decimals are there to force rounding to cents.
std::string random_amount(std::mt19937_64 &rng) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::string s;
    int sign = pick(0, 9);
    if (sign == 0) {
        s += '-';
    } else if (sign == 1) {
        s += '+';
    }
    int whole = pick(0, 15);
    int frac = pick(0, 4);
    // At least one digit is needed. Without this the result could be "", "-" or ".", which is no
    // number.
    if (whole == 0 && frac == 0) {
        whole = 1;
    }
    for (int i = 0; i < whole; ++i) {
        s += static_cast<char>('0' + pick(0, 9));
    }
    // With decimals the point is required; without them it is still added one time in six, so
    // forms such as "12." are covered, and ".5" arises when there are no whole digits.
    if (frac > 0 || pick(0, 5) == 0) {
        s += '.';
    }
    for (int i = 0; i < frac; ++i) {
        s += static_cast<char>('0' + pick(0, 9));
    }
    return s;
}

// Random amounts in the four currencies (and Canadian French) against
// Python's decimal rounding and formatting, for single amounts and sums.
TEST(Money, MatchesPythonDecimal) {
    struct Currency {
        Q_rcpt_fmt_t f;
    } currencies[] = {{fmt_for(0, 840, 840)},
                      {fmt_for(0, 124, 124)},
                      {fmt_for(1, 124, 124)},
                      {fmt_for(3, 276, 978)},
                      {fmt_for(0, 826, 826)}};
    // The fixed seed makes a failing amount come up again on the next run with the same standard
    // library.
    std::mt19937_64 rng(20240611);
    std::string input;
    std::vector<std::string> got;
    for (const auto &c : currencies) {
        // Each request carries its own format (separator, symbol and symbol position), so the
        // script needs no currency table to follow the C side.
        std::string head =
            std::string("|") + c.f.separator + "|" + c.f.symbol + "|" + (c.f.symbol_after ? "1" : "0");
        for (int i = 0; i < 400; ++i) {
            std::string a = random_amount(rng);
            // The request line and the result are added together, and likewise for the sums below.
            // Line i of the input must belong to got[i], since the final comparison matches them
            // by index alone.
            input += "money" + head + "|" + a + "\n";
            got.push_back(money(a.c_str(), c.f));
        }
        for (int i = 0; i < 100; ++i) {
            std::vector<std::string> list;
            // Zero is included, so the empty sum is compared too; its line ends right after the
            // format fields.
            int n = std::uniform_int_distribution<int>(0, 6)(rng);
            std::string line = "sum" + head;
            for (int k = 0; k < n; ++k) {
                list.push_back(random_amount(rng));
                line += "|" + list.back();
            }
            // The pointers are collected after the list is complete. Taken earlier, they could
            // dangle when the vector grows and moves its strings.
            std::vector<const char *> ptrs;
            for (auto &s : list) {
                ptrs.push_back(s.c_str());
            }
            input += line + "\n";
            got.push_back(fx::take(Q_rcpt_format_monies(ptrs.data(), ptrs.size(), &c.f)));
        }
    }
    fx::TempDir dir;
    std::string in = dir.write("amounts.txt", input);
    // One Python process answers all 5 * (400 + 100) = 2500 requests, which is much quicker than
    // one process for each amount.
    auto [rc, out] = fx::run("python3 '" + fx::source("tests/money_ref.py") + "' < '" + in + "'");
    ASSERT_EQ(rc, 0) << out;
    auto expected = fx::split(out, "\n");
    auto lines = fx::split(input, "\n");
    // Not an equality, because the split may yield an extra empty piece after the last line end.
    // It also keeps expected[i] in range below.
    ASSERT_GE(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], expected[i]) << lines[i];
    }
}

TEST(Money, FormattingCases) {
    // Symbol and separator follow language, country and currency together: French with 250 and 978
    // prints the euro sign first and a decimal comma, while French with 124 prints "1234.50$" with
    // a point.
    Q_rcpt_fmt_t us = fmt_for(0, 840, 840);
    Q_rcpt_fmt_t eur = fmt_for(1, 250, 978);
    Q_rcpt_fmt_t cafr = fmt_for(1, 124, 124);
    Q_rcpt_fmt_t caen = fmt_for(0, 124, 124);
    struct Case {
        // The rows fix the reading rules as well: blanks around a number are accepted, 0.005
        // rounds up to 0.01, and a minus sign goes before a leading symbol. Letters, exponents, a
        // second point or a missing digit refuse the whole amount.
        const char *amount;
        const Q_rcpt_fmt_t *f;
        const char *want;
    } cases[] = {
        {"1234.5", &eur,
         "\xE2\x82\xAC"
         "1234,50"},
        {"1234.5", &cafr, "1234.50$"},
        {"1234.5", &caen, "$1234.50"},
        {" 7 ", &us, "$7.00"},
        {"-2.5", &us, "-$2.50"},
        {"-2.5", &cafr, "-2.50$"},
        {"0.005", &us, "$0.01"},
        {"abc", &us, "<null>"},
        {"1.2.3", &us, "<null>"},
        {"1e5", &us, "<null>"},
        {"", &us, "<null>"},
        {"-", &us, "<null>"},
        {"1234567890123456", &us, "<null>"}, // more whole digits than the limit
    };
    for (const auto &c : cases) {
        EXPECT_EQ(money(c.amount, *c.f), c.want) << c.amount;
    }
    Q_rcpt_fmt_t merch = fmt_for(0, 124, 124, false);
    EXPECT_EQ(merch.lang, Q_RCPT_LANG_EN);
    // The same struct is filled again without attributes, which must replace the Canadian values
    // by the defaults: country 840 and "$".
    Q_rcpt_setup_rcpt_attrs(&merch, nullptr, true);
    EXPECT_STREQ(merch.symbol, "$");
    EXPECT_EQ(merch.country, 840);
}

// Sums that go below zero print "-" and the absolute value (never a
// wrapped-around unsigned number); unreadable entries give no sum at all.
TEST(Money, SumsAndAmountRules) {
    Q_rcpt_fmt_t us = fmt_for(0, 840, 840);
    const char *neg[] = {"-5.00", "2.50"};
    EXPECT_EQ(fx::take(Q_rcpt_format_monies(neg, 2, &us)), "-$2.50");
    // The whole part of seven cents is zero and has no sign of its own, so the minus must be taken
    // from the sum before it is split into dollars and cents.
    const char *small[] = {"-0.07"};
    EXPECT_EQ(fx::take(Q_rcpt_format_monies(small, 1, &us)), "-$0.07");
    const char *pos[] = {"5.00", "2.50"};
    EXPECT_EQ(fx::take(Q_rcpt_format_monies(pos, 2, &us)), "$7.50");
    // An empty list is not an error and prints a bare "0.00", without the symbol the other sums
    // carry.
    EXPECT_EQ(fx::take(Q_rcpt_format_monies(nullptr, 0, &us)), "0.00");
    const char *junk[] = {"5.00", "x"};
    EXPECT_EQ(fx::take(Q_rcpt_format_monies(junk, 2, &us)), "<null>");

    struct Case {
        // The subtotal takes tax and "examount" out of the amount and adds the discount back:
        // 10.00 - 1.00 - 2.00 + 0.50 = 7.50. The total adds what was chosen on the terminal: 10.00
        // + 2.00 + 20.00 = 32.00. The authorised amount prints when it is neither zero nor equal
        // to that total, and an amount due when it falls short of it. Without "amount" there are
        // no texts at all.
        fx::KV in;
        const char *subtotal, *total, *auth, *due;
    } cases[] = {
        {{{"amount", "10.00"}, {"authamount", "10.00"}}, "$10.00", "$10.00", "<null>", "<null>"},
        {{{"amount", "10.00"}, {"authamount", "6.00"}}, "$10.00", "$10.00", "$6.00", "$4.00"},
        {{{"amount", "10.00"}, {"authamount", "12.00"}}, "$10.00", "$10.00", "$12.00", "<null>"},
        {{{"amount", "10.00"}, {"authamount", "0"}}, "$10.00", "$10.00", "<null>", "$10.00"},
        {{{"amount", "10.00"}, {"tax", "1.00"}, {"examount", "2"}, {"discountamount", "0.50"}},
         "$7.50",
         "$10.00",
         "<null>",
         "<null>"},
        {{{"amount", "1.00"}, {"tax", "3.00"}}, "-$2.00", "$1.00", "<null>", "<null>"},
        {{{"amount", "10.00"}, {"o_tip", "2.00"}, {"o_cashback", "20"}},
         "$10.00",
         "$32.00",
         "<null>",
         "<null>"},
        {{{"tax", "1.00"}}, "<null>", "<null>", "<null>", "<null>"},
        // A partial approval answers the amount charged, tip and cash back
        // chosen on the terminal included: $20.00 of $23.00 leaves $3.00 due.
        {{{"amount", "20.00"}, {"o_tip", "3.00"}, {"authamount", "20.00"}},
         "$20.00",
         "$23.00",
         "$20.00",
         "$3.00"},
        {{{"amount", "20.00"}, {"o_tip", "3.00"}, {"authamount", "21.00"}},
         "$20.00",
         "$23.00",
         "$21.00",
         "$2.00"},
        {{{"amount", "20.00"}, {"o_tip", "3.00"}, {"authamount", "23.00"}},
         "$20.00",
         "$23.00",
         "<null>",
         "<null>"},
        {{{"amount", "40.00"}, {"o_cashback", "20.00"}, {"authamount", "50.00"}},
         "$40.00",
         "$60.00",
         "$50.00",
         "$10.00"},
    };
    for (const auto &c : cases) {
        auto in = fx::dict(c.in);
        SCOPED_TRACE(c.subtotal);
        EXPECT_EQ(fx::take(Q_rcpt_format_subtotal(in.get(), &us)), c.subtotal);
        EXPECT_EQ(fx::take(Q_rcpt_format_total_amount(in.get(), &us)), c.total);
        EXPECT_EQ(fx::take(Q_rcpt_format_authamount(in.get(), &us)), c.auth);
        EXPECT_EQ(fx::take(Q_rcpt_format_amount_due(in.get(), &us)), c.due);
    }
    // An order's tip and tax are inside its total: 50.00 - 5.00 - 2.50 = 42.50.
    auto order = fx::dict({{"order_total", "50.00"}, {"order_tip", "5.00"}, {"order_tax", "2.5"}});
    EXPECT_EQ(fx::take(Q_rcpt_format_order_subtotal(order.get(), &us)), "$42.50");
}

TEST(Money, PaymentDiscounts) {
    Q_rcpt_fmt_t us = fmt_for(0, 840, 840);
    struct Case {
        // For a cash payment without "order_total" the cash discount is split off: 3.00 becomes
        // 2.00 and 1.00. When it uses up the whole discount, as in 3.00 - 3.00, the first text is
        // missing instead of "$0.00". Other card types, or an order total, keep the discount in
        // one piece.
        fx::KV in;
        const char *discount, *cash;
    } cases[] = {
        {{{"discountamount", "3.00"}}, "$3.00", "<null>"},
        {{{"discountamount", "0.00"}}, "<null>", "<null>"},
        {{{"discountamount", "3.00"}, {"cardtype", "CASH"}, {"order_cash_discount", "1.00"}},
         "$2.00",
         "$1.00"},
        {{{"discountamount", "3.00"}, {"cardtype", "cash"}, {"order_cash_discount", "3.00"}},
         "<null>",
         "$3.00"},
        {{{"discountamount", "3.00"},
          {"cardtype", "cash"},
          {"order_cash_discount", "1.00"},
          {"order_total", "9"}},
         "$3.00",
         "<null>"},
        {{{"discountamount", "3.00"}, {"cardtype", "visa"}, {"order_cash_discount", "1.00"}},
         "$3.00",
         "<null>"},
    };
    for (const auto &c : cases) {
        auto in = fx::dict(c.in);
        // Both start as null so that a discount left unset by the call reads as "<null>" and not
        // as a stray pointer.
        char *d = nullptr;
        char *cash = nullptr;
        Q_rcpt_format_payment_discounts(in.get(), &us, &d, &cash);
        EXPECT_EQ(fx::take(d), c.discount);
        EXPECT_EQ(fx::take(cash), c.cash);
    }
}

TEST(Money, ReceiptTime) {
    // Timestamps print in local time, so the zone is fixed to make the expected texts hold on all
    // machines; tzset() makes the C library pick up the change.
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        // The host's time reads month, day, year, hour, minute, second, two digits each. Country
        // 840 prints the month first, 124 and 276 the day. An empty host time falls back to
        // "timestamp", but an unreadable one, such as month 13, prints zeros and does not fall
        // back.
        fx::KV in;
        int32_t country;
        const char *want;
    } cases[] = {
        {{{"rcpt_host_ts", "010226101112"}}, 840, "01/02/26 10:11:12"},
        {{{"rcpt_host_ts", "010226101112"}}, 124, "02/01/26 10:11:12"},
        {{{"rcpt_host_ts", "garbage"}}, 840, "00/00/00 00:00:00"},
        {{{"rcpt_host_ts", "139926101112"}}, 840, "00/00/00 00:00:00"},
        {{{"timestamp", "1700000000"}}, 840, "11/14/23 22:13:20"},
        {{{"timestamp", "1700000000"}, {"rcpt_host_ts", ""}}, 276, "14/11/23 22:13:20"},
        {{{"timestamp", "-5"}}, 840, "00/00/00 00:00:00"},
        {{{"timestamp", "12x"}}, 840, "00/00/00 00:00:00"},
    };
    for (const auto &c : cases) {
        auto in = fx::dict(c.in);
        EXPECT_EQ(fx::take(Q_rcpt_format_time(in.get(), c.country)), c.want) << c.in[0].second;
    }
    // Without either key the receipt reads the clock.
    Q_clock_set_manual(1700000000000);
    auto none = fx::dict({});
    EXPECT_EQ(fx::take(Q_rcpt_format_time(none.get(), 840)), "11/14/23 22:13:20");
    Q_clock_set_real();
}

} // namespace

// A cash back chosen on the terminal ("o_cashback", the request's amount
// without it) prints as the same cash back asked by the point of sale
// ("cashbackamount", inside the amount): subtotal, cash back and total agree
// in every rendering, so the receipt accounts for the cash handed out.
TEST(Money, TerminalCashBackPrintsLikeRequestedCashBack) {
    using Gen = Q_hash_dict_t *(*)(const Q_hash_dict_t *, const Q_rcpt_attrs_t *);
    // A common signature lets one loop drive five generators. The plain one needs a width and a
    // line end too, which a lambda without captures supplies, as it still converts to a function
    // pointer.
    const struct {
        const char *name;
        Gen gen;
    } gens[] = {
        {"plain", [](const Q_hash_dict_t *in,
                     const Q_rcpt_attrs_t *a) { return Q_rcpt_generate_plain(in, a, 40, "\n"); }},
        {"moneris", Q_rcpt_generate_plain_moneris},
        {"html", Q_rcpt_generate_html},
        {"json", Q_rcpt_generate_json},
        {"xml", Q_rcpt_generate_xml},
    };
    const fx::KV common = {{"action", "sale"}, {"code", "AUTH"}, {"cardtype", "VISA"}, {"o_tip", "2.00"}};
    // Both requests describe one payment: 45.00 with 20.00 of cash back inside, or 25.00 with
    // 20.00 on top. Either way the subtotal is 25.00 and, with the 2.00 tip, the total 47.00.
    fx::KV asked = common;
    asked.insert(asked.end(), {{"amount", "45.00"}, {"cashbackamount", "20.00"}});
    fx::KV terminal = common;
    terminal.insert(terminal.end(), {{"amount", "25.00"}, {"o_cashback", "20.00"}});
    Q_rcpt_attrs_t a = fx::attrs();
    for (const auto &g : gens) {
        SCOPED_TRACE(g.name);
        auto in_asked = fx::dict(asked);
        auto in_terminal = fx::dict(terminal);
        fx::Dict out_asked(g.gen(in_asked.get(), &a));
        fx::Dict out_terminal(g.gen(in_terminal.get(), &a));
        ASSERT_TRUE(out_asked && out_terminal);
        size_t money_blocks = 0;
        for (const auto &[key, text] : fx::pairs(out_asked.get())) {
            if (key.find("money") == std::string::npos) {
                continue;
            }
            ++money_blocks;
            // Equality alone would also hold if both receipts left the cash back out, so the
            // amount itself is looked for first.
            EXPECT_NE(text.find("20.00"), std::string::npos) << key;
            EXPECT_EQ(fx::get(out_terminal.get(), key.c_str()), text) << key;
        }
        // Without this count the test would pass for a generator that has no key with "money" in
        // it.
        EXPECT_GT(money_blocks, 0u);
    }
}
