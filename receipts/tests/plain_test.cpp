// The generic plain receipt: golden receipts, layout rules and the width
// guarantee on normal and hostile input.
#include "rcpt_fixture.h"

#include <gtest/gtest.h>

namespace {

// Keeps the output together with the line end it was made with, so that lines() splits on the
// right one.
struct Plain {
    fx::Dict out;
    std::string eol;
    std::string block(const char *key) const { return fx::get(out.get(), key); }
    std::vector<std::string> lines(const char *key) const { return fx::split(block(key), eol); }
    // Tells a block that was not stored from one that is merely empty, which the text from block()
    // need not show.
    bool has(const char *key) const { return Q_hash_dict_has(out.get(), key); }
};

Plain plain(const fx::KV &kv, unsigned width = 40, const char *eol = "\n", Q_rcpt_attrs_t a = fx::attrs()) {
    auto in = fx::dict(kv);
    // The fallback repeats the generator's own rule that an empty line end means "\r\n"; without
    // it lines() would split on an empty string.
    return Plain{fx::Dict(Q_rcpt_generate_plain(in.get(), &a, width, eol)), eol && *eol ? eol : "\r\n"};
}

// Writes the blocks in the order pairs() gives them, each under its key, so a golden file fixes
// the order and names of the blocks as well as their text.
std::string render(const Q_hash_dict_t *out) {
    std::string s;
    for (const auto &[k, v] : fx::pairs(out)) {
        s += "[" + k + "]\n" + v + "\n";
    }
    return s;
}

// Golden receipts: both copies of a sale that fills every block, at three
// widths and two line ends.  SLIPWELL_UPDATE_GOLDEN=1 rewrites the files.
TEST(Plain, GoldenReceipts) {
    for (unsigned width : {40u, 32u, 10u}) {
        for (const char *eol : {"\n", "\r\n"}) {
            auto p = plain(fx::full_sale(), width, eol);
            // The second character tells the line ends apart: it is the terminating zero in "\n"
            // and the line feed in "\r\n". Each of the six combinations gets a file of its own.
            std::string name =
                "tests/golden/plain_w" + std::to_string(width) + (eol[1] ? "_crlf" : "_lf") + ".txt";
            std::string got = render(p.out.get());
            if (std::getenv("SLIPWELL_UPDATE_GOLDEN")) {
                // Binary mode keeps the "\r\n" files byte for byte. The stream is a temporary,
                // closed at the end of this statement, so the read below sees the complete file.
                // In this mode the comparison checks a file against itself; look at the changed
                // files before keeping them.
                std::ofstream(fx::source(name), std::ios::binary) << got;
            }
            EXPECT_EQ(got, fx::read_file(fx::source(name))) << name;
        }
    }
}

TEST(Plain, LayoutCases) {
    // Ten more than the width of 40, with no space to break at: the name is cut after 40 letters
    // and the other ten are centred with (40 - 10) / 2 = 15 spaces.
    std::string fifty(50, 'M');
    struct Case {
        const char *what;
        // Rows for the reference block pass the unreadable time "x", which prints as zeros;
        // without it the receipt would read the clock and the text would change from run to run. A
        // lane that is missing, zero or negative prints as 1.
        fx::KV in;
        // The width decides whether parts share a line. At 40, "AUTH: 123456" and "BATCH: 12" take
        // 12 + 9 characters and stand at the two edges. At 10 they are separated, and a value that
        // does not fit beside its label goes below it, right-aligned.
        unsigned width;
        // In the item block a quantity of 1 or a missing one prints no prefix, 3 prints "(3)", and
        // an empty string still prints "()".
        const char *key;
        std::vector<std::string> want; // the block's first lines
    } cases[] = {
        {"centred result",
         {{"code", "auth"}},
         40,
         "cust_disposition",
         {std::string(16, ' ') + "APPROVED", ""}},
        {"long name without spaces",
         {{"merch_name", fifty}},
         40,
         "cust_merch_info",
         {std::string(40, 'M'), std::string(15, ' ') + std::string(10, 'M')}},
        {"auth and batch share a line",
         {{"auth", "123456"}, {"batch", "12"}, {"rcpt_host_ts", "x"}},
         40,
         "cust_reference",
         {"LANE:                                  1", "TIME:                  00/00/00 00:00:00",
          "AUTH: 123456                   BATCH: 12"}},
        {"auth and batch at width 10",
         {{"auth", "123456"}, {"batch", "12"}, {"rcpt_host_ts", "x"}},
         10,
         "cust_reference",
         {"LANE:    1", "TIME:", "  00/00/00", "  00:00:00", "AUTH:", "    123456", "BATCH:  12"}},
        {"auth without batch",
         {{"auth", "123456"}, {"laneid", "0"}, {"rcpt_host_ts", "x"}},
         40,
         "cust_reference",
         {"LANE:                                  1", "TIME:                  00/00/00 00:00:00",
          "AUTH: 123456"}},
        {"batch without auth",
         {{"batch", "12"}, {"laneid", "-3"}, {"rcpt_host_ts", "x"}},
         40,
         "cust_reference",
         {"LANE:                                  1", "TIME:                  00/00/00 00:00:00",
          std::string(31, ' ') + "BATCH: 12"}},
        {"quantities",
         {{"line_items", R"([{"name":"A","qty":"1","price":"1"},{"name":"B","qty":3,"price":"2"},)"
                         R"({"name":"C","price":"3"},{"name":"D","qty":"","price":"4"}])"}},
         20,
         "cust_items",
         {"A              $1.00", "(3) B          $2.00", "C              $3.00", "() D           $4.00"}},
        {"note prints flush left, wrapped",
         {{"line_items", R"([{"name":"Tea","price":"1","notes":"no sugar and very hot please"}])"}},
         16,
         "cust_items",
         {"TEA        $1.00", "NO SUGAR AND", "VERY HOT PLEASE"}},
        {"order covered in full",
         {{"order_total", "10.00"}, {"amount", "10.00"}},
         24,
         "cust_order_money",
         {"         ORDER", "", "SUBTOTAL:         $10.00", "TOTAL:            $10.00"}},
        {"partial payment of an order",
         {{"order_total", "10.00"}, {"amount", "4.00"}},
         24,
         "cust_money",
         {"        PAYMENT", "", "SUBTOTAL:          $4.00", "PAID:              $4.00"}},
        {"authorised amount and amount due",
         {{"amount", "10.00"}, {"authamount", "6.00"}, {"balance", "1"}},
         24,
         "cust_money",
         {"SUBTOTAL:         $10.00", "TOTAL:            $10.00", "", "AUTH AMOUNT:       $6.00",
          "AMOUNT DUE:        $4.00", "", "BALANCE:           $1.00"}},
        {"signature",
         {{"o_need_signature", "1"}, {"cardholdername", "Jo Doe"}},
         40,
         "merch_signature",
         {"SIGNATURE", "", "X" + std::string(39, '_'), "                 JO DOE", "",
          " CARDHOLDER WILL PAY CARD ISSUER ABOVE", "AMOUNT PURSUANT TO CARDHOLDER AGREEMENT"}},
        {"electronic signature",
         {{"o_flowflags", "EMV,SigCaptured"}},
         40,
         "merch_signature",
         {"   SIGNATURE CAPTURED ELECTRONICALLY"}},
        {"upper case spares UTF-8",
         {{"merch_name", "caf\xC3\xA9 \xE2\x82\xAC"}},
         10,
         "cust_merch_info",
         {"  CAF\xC3\xA9 \xE2\x82\xAC"}},
        {"cut on a character boundary",
         {{"merch_name", std::string(12, 'a') + "\xE2\x82\xAC\xE2\x82\xAC" + std::string(6, 'b')}},
         13,
         "cust_merch_info",
         {"AAAAAAAAAAAA\xE2\x82\xAC", "   \xE2\x82\xAC"
                                      "BBBBBB"}},
        {"a space just past the width is not a break",
         {{"merch_name", "AAAA BBBBB CCC"}},
         10,
         "cust_merch_info",
         {"   AAAA", "BBBBB CCC"}},
        {"cash price line",
         {{"order_cash_price", "9.5"}},
         10,
         "cust_notice",
         {"CASH PRICE: $9.50", "", "IMPORTANT", " - RETAIN"}},
        {"control characters print as spaces",
         {{"merch_name", "A\tB\nC\x01"
                         "D"}},
         40,
         "cust_merch_info",
         {"                A B C D"}},
    };
    for (const auto &c : cases) {
        // Width counts characters, not bytes: twelve letters and one euro sign fill 13 columns
        // although they take 15 bytes. In "AAAA BBBBB CCC" at width 10 the second space lies just
        // behind the tenth character and does not count, so the line breaks at the first one and
        // "AAAA" is centred alone.
        auto p = plain(c.in, c.width);
        auto lines = p.lines(c.key);
        // This has to come before the resize: on a block that is too short, resize() would add
        // empty lines, and these could pass for wanted blank ones.
        ASSERT_GE(lines.size(), c.want.size()) << c.what << "\n" << p.block(c.key);
        lines.resize(c.want.size());
        EXPECT_EQ(lines, c.want) << c.what << "\n" << p.block(c.key);
    }
}

// The disposition follows the caller's card state before the answer's own
// words: a charge that stands never prints declined or cancelled, an
// unknown outcome says so and what to check.
TEST(Plain, DispositionFollowsTheCardState) {
    struct Case {
        const char *what;
        // "o_card_state" holds a state, a semicolon and an optional number. The state wins over
        // the error code: "charged" prints APPROVED even with EMV_CARD_DENY and DENY, while the
        // same two without a state print DECLINED BY CARD. For "unknown" the number becomes the
        // TTID to check, and without a number the receipt points to the payment server's records.
        fx::KV in;
        // These are parts of the text, not whole lines, so the absent word "CARD" also rules out
        // "DECLINED BY CARD".
        std::vector<std::string> present, absent;
    } cases[] = {
        {"card declined at completion, its reversal refused",
         {{"action", "sale"},
          {"o_errorcode", "EMV_CARD_DENY"},
          {"code", "DENY"},
          {"reversal_reason", "CARDDECLINE"},
          {"auth", "T00018"},
          {"o_card_state", "charged;100018"}},
         {"APPROVED", "ISSUER"},
         {"DECLINED", "CARD"}},
        {"cancelled, its undo refused",
         {{"action", "sale"},
          {"o_errorcode", "CANCELED"},
          {"code", "DENY"},
          {"o_card_state", "charged;100018"}},
         {"APPROVED"},
         {"CANCELED", "DECLINED"}},
        {"partial approval, its reversal dropped",
         {{"action", "sale"},
          {"o_errorcode", "QUORVAN_TIMEOUT"},
          {"code", "timeout"},
          {"authamount", "5.00"},
          {"o_card_state", "unknown;100018"}},
         {"OUTCOME UNKNOWN", "CHECK TTID: 100018"},
         {"DECLINED", "APPROVED", "CANCELED"}},
        {"unanswered sale",
         {{"action", "sale"},
          {"o_errorcode", "QUORVAN_CONNFAIL"},
          {"code", "DENY"},
          {"o_card_state", "unknown;"}},
         {"OUTCOME UNKNOWN", "CHECK PAYMENT SERVER RECORDS"},
         {"DECLINED", "APPROVED"}},
        {"declined",
         {{"action", "sale"},
          {"o_errorcode", "QUORVAN_PROC_ERROR"},
          {"code", "DENY"},
          {"phard_code", "DECLINE"},
          {"o_card_state", "not charged;"}},
         {"DECLINED"},
         {"APPROVED", "UNKNOWN"}},
        {"no card state: the answer's words",
         {{"action", "sale"}, {"o_errorcode", "EMV_CARD_DENY"}, {"code", "DENY"}, {"phard_code", "DECLINE"}},
         {"DECLINED BY CARD"},
         {"APPROVED"}},
    };
    for (const auto &c : cases) {
        // Both copies are held to the same words, so customer and merchant cannot be told
        // different outcomes.
        for (const char *copy : {"cust_disposition", "merch_disposition"}) {
            std::string text = plain(c.in).block(copy);
            for (const auto &want : c.present) {
                // The search does not see across line ends, so a wanted text has to stay on one
                // line at the default width of 40.
                EXPECT_NE(text.find(want), std::string::npos) << c.what << " " << copy << ": " << want << "\n"
                                                              << text;
            }
            for (const auto &not_want : c.absent) {
                EXPECT_EQ(text.find(not_want), std::string::npos)
                    << c.what << " " << copy << ": " << not_want << "\n"
                    << text;
            }
        }
    }
}

TEST(Plain, BlocksAndCopies) {
    // A block of blank lines is not stored, the customer copy has no
    // signature, and the industry can suppress the merchant copy.
    auto p = plain({{"order_notes", "  \t "}, {"o_need_signature", "1"}});
    EXPECT_FALSE(p.has("cust_notes"));
    EXPECT_FALSE(p.has("cust_signature"));
    EXPECT_TRUE(p.has("merch_signature"));
    // Merchant keys that are missing altogether get placeholder texts, unlike the empty ones
    // further down. Each line is centred by itself, for example 21 characters after (40 - 21) / 2
    // = 9 spaces.
    EXPECT_EQ(p.block("cust_merch_info"),
              "         UNKNOWN MERCHANT NAME\n            UNKNOWN ADDRESS\n             UNKNOWN PHONE");
    // Either bit is enough to drop the merchant copy, and so are both together; the customer copy
    // stays.
    for (int industry : {0x20, 0x80, 0xA0}) {
        auto q = plain({}, 40, "\n", fx::attrs(0, 840, 840, industry));
        EXPECT_TRUE(q.has("cust_notice"));
        EXPECT_FALSE(q.has("merch_notice")) << industry;
    }
    auto both = plain({}, 40, "\n", fx::attrs(0, 840, 840, 0x04));
    EXPECT_TRUE(both.has("merch_notice"));
    // Present but empty merchant keys print nothing.
    auto empty = plain({{"merch_name", ""}, {"merch_addr1", ""}, {"merch_phone", ""}});
    // With all three lines empty the block itself goes, and no placeholders take their place.
    EXPECT_FALSE(empty.has("cust_merch_info"));
    // An empty line end means "\r\n"; the copies use their own languages.
    Q_rcpt_attrs_t a{Q_RCPT_LANG_FR, Q_RCPT_LANG_DE, 124, 124, 0};
    auto in = fx::dict({{"amount", "5"}});
    fx::Dict out(Q_rcpt_generate_plain(in.get(), &a, 40, ""));
    // The customer copy follows the first language in the attributes and the merchant copy the
    // second. Currency and country are shared, yet the symbol moves: French puts it after the
    // amount, German before.
    EXPECT_EQ(fx::get(out.get(), "cust_money"), "SOUS-TOTAL:                        5.00$\r\nTOTAL:"
                                                "                             5.00$");
    EXPECT_EQ(fx::get(out.get(), "merch_money"), "ZWISCHENSUMME:                     $5.00\r\nGESAMT:"
                                                 "                            $5.00");
    // A missing input or missing attributes give null, not an empty dictionary, so callers have to
    // check before they use the result.
    EXPECT_EQ(Q_rcpt_generate_plain(nullptr, &a, 40, ""), nullptr);
    EXPECT_EQ(Q_rcpt_generate_plain(in.get(), nullptr, 40, ""), nullptr);
}

// Long values are wrapped, never cut: every word of a 600-character item
// name, quantity and note comes back in order.
TEST(Plain, LongValuesAreNotCut) {
    // The words are numbered so that one lost, repeated or out of order shows up in the
    // comparison.
    std::string name;
    for (int i = 0; i < 100; ++i) {
        name += "word" + std::to_string(i) + " ";
    }
    std::string qty(40, '7');
    auto p = plain({{"line_items", R"([{"name":")" + name + R"(","qty":")" + qty +
                                       R"(","price":"1","notes":")" + name + R"("}])"}},
                   255);
    std::string joined;
    // Joining with a space stands in for the line breaks; without it the last word of one line
    // would run into the first of the next.
    for (const auto &l : p.lines("cust_items")) {
        joined += l + " ";
    }
    std::string flat;
    for (char c : joined) {
        // Runs of spaces shrink to one and leading ones are dropped. This removes the padding, so
        // the text can be compared without knowing where the lines were broken.
        if (c != ' ' || (!flat.empty() && flat.back() != ' ')) {
            flat += c;
        }
    }
    std::string up = name;
    for (auto &c : up) {
        // toupper() is undefined for negative values other than EOF, hence the cast through
        // unsigned char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The price comes after the whole name and before the note. No space is written before "$1.00"
    // or at the very end, because the name used for both already ends in one.
    EXPECT_EQ(flat, "(" + qty + ") " + up + "$1.00 " + up) << p.block("cust_items");
}

TEST(Plain, WidthIsClamped) {
    // Zero asks for the default of 40. Other widths are brought into the range 10 to 255, so 9
    // becomes 10 and 256 becomes 255.
    struct Case {
        unsigned asked;
        size_t used;
    } cases[] = {{0, 40}, {1, 10}, {9, 10}, {10, 10}, {255, 255}, {256, 255}, {0xFFFFFFFFu, 255}};
    for (const auto &c : cases) {
        auto p = plain({{"o_need_signature", "1"}}, c.asked);
        // The signing line fills the width exactly, one "X" and the rest underscores, so its
        // length shows the width in use. It is the third line, after the heading and a blank one;
        // at() throws if the block is shorter.
        EXPECT_EQ(p.lines("merch_signature").at(2), "X" + std::string(c.used - 1, '_')) << c.asked;
    }
}

// Every line of every block fits the width, counted in characters by
// python3, for normal and hostile input at several widths; output made from
// valid UTF-8 stays valid UTF-8 (no character is cut in half).
TEST(Plain, EveryLineFitsTheWidth) {
    fx::TempDir dir;
    std::string records;
    const fx::KV inputs[] = {fx::full_sale(), fx::hostile_sale()};
    // The index travels with each record: 0 marks the normal sale, 1 the hostile one, and the
    // script decodes the two differently.
    for (size_t i = 0; i < 2; ++i) {
        // Covers both ends of the allowed range, 10 and 255, and odd widths, where centring leaves
        // a remainder.
        for (unsigned width : {10u, 11u, 17u, 32u, 40u, 80u, 255u}) {
            auto p = plain(inputs[i], width, "\n");
            for (const auto &[k, v] : fx::pairs(p.out.get())) {
                // One record is a line with width, index and key, then the block, then the byte
                // 0x1E between line feeds. Blocks contain line feeds themselves, so a plain one
                // could not end a record, while control characters from the input print as spaces
                // and cannot be mistaken for the mark.
                records += std::to_string(width) + " " + std::to_string(i) + " " + k + "\n" + v + "\n\x1e\n";
            }
        }
    }
    // Python measures the lines because len() on decoded text counts characters, where size() here
    // would count bytes. The normal sale is decoded strictly, so a character cut in half raises an
    // error; in the hostile one bad bytes are replaced, since its input need not be valid. The
    // empty piece after the last mark is skipped.
    std::string script = R"(
import sys
data = open(sys.argv[1], 'rb').read().split(b'\n\x1e\n')
bad = 0
for rec in data:
    if not rec:
        continue
    head, _, body = rec.partition(b'\n')
    width, hostile, key = head.decode().split(' ')
    if hostile == '0':
        body.decode('utf-8')  # strict: raises on a cut character
    for line in body.decode('utf-8', 'replace').split('\n'):
        if line.startswith('CASH PRICE:'):
            continue  # printed as it is, by design
        if len(line) > int(width):
            print(width, key, repr(line)); bad += 1
print('checked', len(data))
sys.exit(1 if bad else 0)
)";
    std::string py = dir.write("check.py", script);
    std::string data = dir.write("blocks.bin", records);
    // Error output is merged in so that a Python traceback appears in the failure message.
    auto [rc, out] = fx::run("python3 '" + py + "' '" + data + "' 2>&1");
    EXPECT_EQ(rc, 0) << out;
    // The word is printed after the loop over the records, so finding it shows that the script got
    // through them all.
    EXPECT_NE(out.find("checked"), std::string::npos) << out;
}

} // namespace
