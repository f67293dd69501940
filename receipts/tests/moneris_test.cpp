// The processor's own plain layouts: card-present (40 columns) and
// e-commerce (70 columns).
#include "rcpt_fixture.h"

#include <gtest/gtest.h>

namespace {

// Country and currency are fixed at 124, so the cases below expect dates day first and a leading
// dollar sign. The industry decides the layout: 0 gives the card-present blocks, 0x04 the
// e-commerce ones.
fx::Dict generate(const fx::KV &kv, int32_t industry = 0, int32_t lang = 0) {
    auto in = fx::dict(kv);
    auto a = fx::attrs(lang, 124, 124, industry);
    return fx::Dict(Q_rcpt_generate_plain_moneris(in.get(), &a));
}

// The generator takes no line-end argument, so blocks are split on the "\r\n" it writes itself;
// splitting on "\n" would leave a "\r" behind and break the exact comparisons.
std::vector<std::string> lines(const fx::Dict &out, const char *key) {
    return fx::split(fx::get(out.get(), key), "\r\n");
}

// Whole lines are compared, padding included, but their place in the block is not checked; where
// order matters a test has to index the lines.
bool contains(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Pads on the left only and drops an odd remainder: the 25 characters of "TRANSACTION NOT
// COMPLETED" get (40 - 25) / 2 = 7 spaces. The text must not be longer than the width, because the
// subtraction is unsigned.
std::string centred(const std::string &s, size_t width = 40) {
    return std::string((width - s.size()) / 2, ' ') + s;
}

TEST(ProcessorLayout, CardPresentCases) {
    // A row's keys are the whole request, and further lines in the block are not checked. In the
    // partial approval row, 10.00 charged and 6.00 authorised must leave 10.00 - 6.00 = 4.00 due.
    struct Case {
        const char *what;
        fx::KV in;
        const char *key;
        std::vector<std::string> expect; // lines that must be in the block
    } cases[] = {
        {"card name", {{"cardtype", "mc"}}, "cust_money", {"ACCOUNT TYPE: MASTERCARD"}},
        {"interac account",
         {{"cardtype", "Interac"}, {"rcpt_acct_type", "savings"}},
         "cust_money",
         {"ACCOUNT TYPE: INTERAC            SAVINGS"}},
        {"approved chip sale",
         {{"code", "auth"}, {"rcpt_issuer_resp_code", "00"}, {"rcpt_resp_code", "027"}},
         "cust_disposition",
         {centred("00 APPROVED - THANK YOU 027")}},
        {"declined interac",
         {{"code", "deny"},
          {"cardtype", "interac"},
          {"rcpt_issuer_resp_code", "51"},
          {"rcpt_resp_code", "051"}},
         "cust_disposition",
         {centred("51 TRANSACTION NOT APPROVED 051")}},
        {"reversed",
         {{"code", "deny"}, {"o_flowflags", "EMV,REVERSED"}, {"rcpt_issuer_resp_code", "51"}},
         "cust_disposition",
         {centred("TRANSACTION NOT COMPLETED")}},
        {"contactless entry code",
         {{"rcpt_entry_mode", "t"}, {"rcpt_custom", "refnum:66001234"}},
         "cust_reference",
         {"REFERENCE:                    66001234 H"}},
        {"declined fallback swipe",
         {{"rcpt_entry_mode", "F"}, {"code", "deny"}},
         "cust_reference",
         {"REFERENCE:                             C"}},
        {"card removed",
         {{"o_errorcode", "emv_card_removed"}},
         "cust_disposition",
         {"CARD REMOVED - 991", ""}},
        {"card declined",
         {{"reversal_reason", "carddecline"}},
         "cust_disposition",
         {"DECLINED BY CARD - 990"}},
        {"partial approval",
         {{"amount", "10.00"}, {"authamount", "6.00"}},
         "cust_money",
         {"AMOUNT:                           $10.00", "PARTIALLY APPROVED:                $6.00",
          "AMOUNT DUE:                        $4.00"}},
        {"type with correction",
         {{"action", "void"}, {"rcpt_custom", "correction_type:refund"}},
         "cust_type",
         {"TYPE: REFUND CORRECTION"}},
        {"form factor on the merchant copy",
         {{"rcpt_emv_form_factor", "01"}},
         "merch_disposition",
         {"FF/DT                                 01"}},
        {"signature without cardholder name",
         {{"o_need_signature", "y"}, {"cardholdername", "JO"}},
         "merch_signature",
         {"SIGNATURE", "X" + std::string(39, '_'), " CARDHOLDER WILL PAY CARD ISSUER ABOVE"}},
    };
    for (const auto &c : cases) {
        auto out = generate(c.in);
        auto got = lines(out, c.key);
        for (const auto &want : c.expect) {
            EXPECT_TRUE(contains(got, want)) << c.what << ": missing [" << want << "] in\n"
                                             << fx::get(out.get(), c.key);
        }
    }
    // The disposition starts with the card-removed line and its blank line.
    auto removed = lines(generate({{"o_errorcode", "emv_card_removed"}}), "cust_disposition");
    // The table cannot pin this down, because contains() accepts a blank line anywhere in the
    // block. The size is asserted first so that both indexes below exist.
    ASSERT_GE(removed.size(), 2u);
    EXPECT_EQ(removed[0], "CARD REMOVED - 991");
    EXPECT_EQ(removed[1], "");
    // A form factor is for the merchant only; the customer never signs.
    auto out = generate({{"rcpt_emv_form_factor", "01"}, {"o_need_signature", "1"}});
    EXPECT_EQ(fx::get(out.get(), "cust_disposition").find("FF/DT"), std::string::npos);
    EXPECT_FALSE(Q_hash_dict_has(out.get(), "cust_signature"));
    // Block order of the card-present layout.
    std::vector<std::string> keys;
    // Before C++23 the temporary dictionary is gone when the loop body first runs, so the loop
    // relies on pairs() returning data of its own.
    for (const auto &[k, v] : fx::pairs(generate(fx::full_sale()).get())) {
        keys.push_back(k);
    }
    // Both copies list the same blocks in the same order, customer first; the merchant's has a
    // signature block between disposition and notice.
    EXPECT_EQ(keys, (std::vector<std::string>{"cust_merch_info", "cust_type", "cust_money", "cust_reference",
                                              "cust_disposition", "cust_notice", "merch_merch_info",
                                              "merch_type", "merch_money", "merch_reference",
                                              "merch_disposition", "merch_signature", "merch_notice"}));
}

TEST(ProcessorLayout, ECommerceBlocks) {
    fx::KV kv = fx::full_sale();
    // Awkward values in the data: a 59-character city, a quantity once as a string and once as a
    // number, a SKU and a description too long for their cells, and an array entry that is no
    // object and must not upset the rows.
    kv.emplace_back("moneris_rcpt_data", R"({
        "customer":{"bill_name":"Jane Public","ship_name":"John Public","bill_addr1":"1 A St",
                    "ship_city":"A city whose name is far too long for the column it goes in",
                    "bill_zip":"H3B 1K9"},
        "items":[{"sku":"SKU-1","descr":"Almond croissant","qty":"2","amount":"3.75","subtotal":"7.50"},
                 {"sku":"SKU-000000002","descr":"A description much longer than twenty-seven characters",
                  "qty":1,"amount":"2.80","subtotal":"2.80"},
                 "not an object"],
        "fees":[{"name":"Delivery","val":"4.00"}],
        "policy":"Returns accepted within 30 days with the receipt."})");
    auto out = generate(kv, 0x04);
    std::vector<std::string> keys;
    for (const auto &[k, v] : fx::pairs(out.get())) {
        keys.push_back(k);
    }
    // The same sale as in the card-present test yields other blocks here: type, money,
    // disposition, signature and notice are gone, and line items, customer information and refund
    // policy appear instead.
    EXPECT_EQ(keys, (std::vector<std::string>{"cust_merch_info", "cust_reference", "cust_line_items",
                                              "cust_customer_info", "cust_refund_policy", "merch_merch_info",
                                              "merch_reference", "merch_line_items", "merch_customer_info",
                                              "merch_refund_policy"}));
    auto table = lines(out, "cust_line_items");
    ASSERT_GE(table.size(), 6u);
    for (const auto &l : table) {
        EXPECT_EQ(l.size(), 70u) << "[" << l << "]";
    }
    EXPECT_EQ(table[0], std::string(70, '-'));
    EXPECT_EQ(table[1], "| ITEM     DESCRIPTION                 QTY   AMOUNT         SUBTOTAL |");
    EXPECT_EQ(table[2], "| SKU-1    ALMOND CROISSANT            2     3.75           7.50     |");
    // A value longer than its cell continues below instead of being cut.
    EXPECT_EQ(table[3], "| SKU-0000 A DESCRIPTION MUCH LONGER   1     2.80           2.80     |");
    // Wrapping is done per cell. The SKU breaks by length, 8 + 5 characters. The description
    // breaks at spaces within 27 columns: "THAN TWENTY-SEVEN" is 17 long and " CHARACTERS" would
    // make it 28, so that word moves to a third line.
    EXPECT_EQ(table[4], "| 00002    THAN TWENTY-SEVEN                                         |");
    EXPECT_EQ(table[5], "|          CHARACTERS                                                |");
    EXPECT_TRUE(contains(table, "|" + std::string(44, ' ') + "DELIVERY       4.00     |"));
    // The total comes from the transaction, not from adding up the rows: 7.50 + 2.80 + 4.00 would
    // be 14.30.
    EXPECT_TRUE(contains(table, "|" + std::string(44, ' ') + "TOTAL          30.00    |"));
    EXPECT_TRUE(contains(table, "|" + std::string(44, ' ') + "TAX            2.00     |"));
    EXPECT_EQ(table.back(), std::string(70, '-'));

    auto customer = lines(out, "cust_customer_info");
    EXPECT_EQ(customer[0], "CUSTOMER INFORMATION");
    EXPECT_EQ(customer[1], "BILL TO:                           SHIP TO:");
    // The block has two columns of 35, so each 11-character name is followed by 24 spaces.
    EXPECT_EQ(customer[2], "JANE PUBLIC" + std::string(24, ' ') + "JOHN PUBLIC" + std::string(24, ' '));
    // Starts at 2 because the two heading lines are not padded to the full width. The long city
    // has to wrap inside its 35 columns for its lines to pass.
    for (size_t i = 2; i < customer.size(); ++i) {
        EXPECT_EQ(customer[i].size(), 70u) << customer[i];
    }
    auto ref = lines(out, "cust_reference");
    EXPECT_EQ(ref[0], "TRANSACTION TYPE: PURCHASE");
    EXPECT_EQ(ref[1], "ORDER NUMBER: ORD-20260315-0042");
    // Left and right parts share a line and fill it exactly: 23 + 26 + 21 = 70 characters.
    EXPECT_EQ(ref[2], "TIME: 15/03/26 14:30:05" + std::string(26, ' ') + "APPROVAL CODE: 123456");
    EXPECT_EQ(ref[3], std::string(43, ' ') + "RESPONSE / ISO CODE: 00/027");
    auto policy = lines(out, "cust_refund_policy");
    EXPECT_EQ(policy[0], std::string(23, ' ') + "RETURNS & REFUND POLICY");

    // Industry 0x24: customer copy only.  Without receipt data the table
    // keeps its frame, header and the transaction's own amounts.
    auto bare = generate({{"amount", "5.00"}, {"examount", "1.00"}}, 0x24);
    EXPECT_FALSE(Q_hash_dict_has(bare.get(), "merch_line_items"));
    auto frame = lines(bare, "cust_line_items");
    // Top rule, header, tip, total and bottom rule. The total below stays 5.00 because the 1.00 in
    // "examount" is already part of the amount.
    ASSERT_EQ(frame.size(), 5u);
    EXPECT_EQ(frame[2], "|" + std::string(44, ' ') + "TIP            1.00     |");
    EXPECT_EQ(frame[3], "|" + std::string(44, ' ') + "TOTAL          5.00     |");
    // Without customer data just the two heading lines remain.
    EXPECT_EQ(lines(bare, "cust_customer_info").size(), 2u);
}

} // namespace
