// The walk over line items.
#include "rcpt_fixture.h"

#include <gtest/gtest.h>

namespace {

// Records each callback as "type:name:qty:value", with "-" for a null quantity or value, so a test
// can compare both the order and the content of the walk.
std::vector<std::string> walk(const std::string &json) {
    std::vector<std::string> seen;
    Q_rcpt_fmt_t f;
    Q_rcpt_setup_rcpt_attrs(&f, nullptr, true);
    Q_rcpt_generate_line_items(
        json.c_str(), &seen, &f,
        [](void *ctx, const char *name, const char *qty, const char *value, Q_rcpt_line_item_type_t type,
           void *) {
            // The callback captures nothing, as a plain function pointer requires, so the result
            // vector arrives through ctx.
            auto *v = static_cast<std::vector<std::string> *>(ctx);
            v->push_back(std::string(Q_rcpt_line_item_type_to_str(type)) + ":" + name + ":" +
                         (qty ? qty : "-") + ":" + (value ? value : "-"));
        },
        nullptr);
    return seen;
}

using V = std::vector<std::string>;

TEST(LineItems, OrderTypesAndValues) {
    V got = walk(R"([
        {"name":"10% off","type":"discount_percent","price":"10"},
        {"name":"Coffee","qty":2,"price":"3","notes":"hot","modifiers":[
            {"name":"Oat","type":"item","price":"0.5"},
            {"name":"Promo","type":"discount_fixed","price":"0.25"},
            {"name":"Half","type":"discount_percent","price":"50"},
            {"name":"Syrup","type":"flavour","price":"x"}]},
        {"name":"","price":"1","notes":"skipped with its item"},
        {"qty":1,"price":"1"},
        "not an object",
        {"name":"Tea","type":"Addon","price":1.5},
        {"name":"Cash","type":"cashdiscount","price":"3"},
        {"name":"Coupon","type":"Discount_Fixed","price":"2"}])");
    // Order discounts come after all items, here as cash, percent, fixed, although the percent one
    // is first in the input. An element without a name is dropped together with its notes. An
    // unknown type counts as an item, an unreadable price is null, and percentages stay bare
    // numbers.
    V want = {"item:Coffee:2:$3.00",
              "note:hot:-:-",
              "addon:Oat:-:$0.50",
              "item_discount_fixed:Promo:-:$0.25",
              "item_discount_percent:Half:-:50",
              "item:Syrup:-:-",
              "addon:Tea:-:$1.50",
              "order_discount_cash:Cash:-:3",
              "order_discount_percent:10% off:-:10",
              "order_discount_fixed:Coupon:-:$2.00"};
    EXPECT_EQ(got, want);
    EXPECT_STREQ(Q_rcpt_line_item_type_to_str(8), "unknown");
}

TEST(LineItems, NotAnArrayGivesNothing) {
    // Covers empty text, valid JSON that is not an array, and arrays cut short. The callback must
    // not run even once, not even for the part before the cut.
    for (const char *json : {"", "{\"name\":\"x\"}", "[", "\"text\"", "[1,2"}) {
        EXPECT_TRUE(walk(json).empty()) << json;
    }
    // Bytes that are not UTF-8 (older point-of-sale systems) still read.
    EXPECT_EQ(walk("[{\"name\":\"caf\xe9\"}]"), V{"item:caf\xEF\xBF\xBD:-:-"});
}

// Modifiers nested deeper than the cap are not followed, so caller-supplied
// JSON cannot drive the walk arbitrarily deep; nesting past the reader's
// limit is refused outright.
TEST(LineItems, ModifierDepthIsCapped) {
    // Builds levels + 1 objects, m0 to m<levels>, each inside the modifiers of the one before. The
    // second loop closes exactly what the first one opened.
    auto nested = [](int levels) {
        std::string s = "[";
        for (int i = 0; i <= levels; ++i) {
            s += "{\"name\":\"m" + std::to_string(i) + "\",\"modifiers\":[";
        }
        for (int i = 0; i <= levels; ++i) {
            s += "]}";
        }
        return s + "]";
    };
    V got = walk(nested(Q_RCPT_MAX_MODIFIER_DEPTH + 5));
    // The top item m0 is not a modifier, so the cap allows one more entry than its own value, and
    // the last name carries the cap as its number.
    ASSERT_EQ(got.size(), static_cast<size_t>(Q_RCPT_MAX_MODIFIER_DEPTH + 1));
    EXPECT_EQ(got.back(), "item:m" + std::to_string(Q_RCPT_MAX_MODIFIER_DEPTH) + ":-:-");
    // Here the reader refuses the whole text, so not even m0 is reported.
    EXPECT_TRUE(walk(nested(100000)).empty());
}

} // namespace
