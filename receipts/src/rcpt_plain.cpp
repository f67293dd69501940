// The generic plain receipt: merchant information, reference, line items,
// order money, money, disposition, signature, EMV, notice and notes.
#include "rcpt_plain_common.h"

namespace rcpt {

namespace {

// Name, first address and phone fall back to a stock message when their key is missing; the other
// lines are simply left out. A key that is present with empty text prints nothing, not even the
// fallback, because only a null pointer selects it and wrap() yields no line for empty text.
Lines merch_info(const Plain &p) {
    Lines l;
    const Q_hash_dict_t *in = p.in;
    auto line = [&](const char *key, uint32_t absent_msg) {
        const char *v = get(in, key);
        if (v == nullptr && absent_msg != 0) {
            format_center(p, msg(p.fmt.lang, absent_msg), l);
        } else if (v != nullptr) {
            format_center(p, v, l);
        }
    };
    line("merch_name", 37);
    line("merch_addr1", 38);
    line("merch_addr2", 0);
    line("merch_addr3", 0);
    line("merch_phone", 40);
    line("merch_email", 0);
    line("merch_url", 0);
    return l;
}

// Most rows go through format_lv, which drops the label together with an empty value, so the
// fields are passed on without a check here.
Lines reference(const Plain &p) {
    Lines l;
    const Q_hash_dict_t *in = p.in;
    Q_rcpt_lang_t lang = p.fmt.lang;
    if (!action(in).empty()) {
        format_center(p, tran_type(in, lang), l);
        l.emplace_back();
    }
    format_lv(p, msg_colon(lang, 42), lane_number(in), l);
    // Both texts go in without labels, card type at the left and entry mode at the right. If just
    // one is set, it keeps its own side.
    format_left_right(p, {}, val(in, "cardtype"), {}, val(in, "rcpt_entry_mode"), l);
    if (const char *at = acct_type(in, lang)) {
        format_lv(p, msg_colon(lang, 43), at, l);
    }
    format_lv(p, msg_colon(lang, 12), val(in, "account"), l);
    format_lv(p, msg_colon(lang, 45), format_time(in, p.fmt.country), l);
    format_lv(p, msg_colon(lang, 47), order_number(in), l);
    format_lv(p, msg_colon(lang, 50), val(in, "custref"), l);
    format_lv(p, msg_colon(lang, 51), val(in, "ttid"), l);
    format_lv(p, msg_colon(lang, 53), respcode(in).value_or(""), l);
    // With just one of the two set, format_left_right drops the label of the other, so a lone
    // batch prints right-aligned. Two pairs too long for one line take a line each.
    if (!empty(in, "auth") || !empty(in, "batch")) {
        format_left_right(p, msg_colon(lang, 54), val(in, "auth"), msg_colon(lang, 56), val(in, "batch"), l);
    }
    format_lv(p, msg_colon(lang, 57), val(in, "stan"), l);
    for (const auto &[k, v] : custom_fields(in, true)) {
        format_lv(p, k, v, l);
    }
    return l;
}

// Puts quantity and name at the left and the value at the right. At width 20, quantity "2", name
// "Tea" and value "4.00" give "(2) Tea", nine spaces and "4.00".
void line_item_add(const Plain &p, const LineItem &li, Lines &l) {
    if (li.type == Q_RCPT_LI_NOTE) {
        // Like every left line the note is trimmed, so the indent before it
        // does not survive: a note prints flush left under its item.
        format_left(p, "    " + li.name, l);
        return;
    }
    // Add-ons and item discounts belong to an item, which the "+ " shows. Order discounts concern
    // the whole order and stay unmarked.
    bool sub = li.type == Q_RCPT_LI_ADDON || li.type == Q_RCPT_LI_ITEM_DISCOUNT_PERCENT ||
               li.type == Q_RCPT_LI_ITEM_DISCOUNT_FIXED;
    std::string name = sub ? "+ " + li.name : li.name;
    std::string value;
    if (li.value && !li.value->empty()) {
        // Percent and cash order discounts both carry a percentage, so "5" prints as "- 5%", while
        // a fixed discount of "5" prints as "- 5". The remaining types keep their value unchanged.
        switch (li.type) {
        case Q_RCPT_LI_ITEM_DISCOUNT_PERCENT:
        case Q_RCPT_LI_ORDER_DISCOUNT_PERCENT:
        case Q_RCPT_LI_ORDER_DISCOUNT_CASH:
            value = "- " + *li.value + "%";
            break;
        case Q_RCPT_LI_ITEM_DISCOUNT_FIXED:
        case Q_RCPT_LI_ORDER_DISCOUNT_FIXED:
            value = "- " + *li.value;
            break;
        default:
            value = *li.value;
        }
    }
    // A quantity of one, or none at all, is not printed; an empty one prints
    // as "()".
    std::string qty;
    // The comparison is on text, not on the number: "1.00" is not taken for one and prints as
    // "(1.00)".
    if (li.qty && !caseeq(*li.qty, "1")) {
        qty = "(" + *li.qty + ")";
    }
    format_left_right(p, qty, name, {}, value, l);
}

Lines items(const Plain &p) {
    Lines l;
    std::string_view json = val(p.in, "line_items");
    if (!json.empty()) {
        // The callback appends to l as the items are handed over, so the printed order is the
        // order of the calls.
        walk_line_items(json, p.fmt, [&](const LineItem &li) { line_item_add(p, li, l); });
    }
    return l;
}

// money() asks the same have_order_money() question and stays empty for an order that is not a
// partial payment. Changing the test in one place alone would print totals twice or lose them.
Lines order_money(const Plain &p) {
    Lines l;
    const Q_hash_dict_t *in = p.in;
    Q_rcpt_lang_t lang = p.fmt.lang;
    if (!have_order_money(in)) {
        return l;
    }
    format_center(p, msg(lang, 30), l);
    l.emplace_back();
    add_money_text(p, msg_colon(lang, 66), format_order_subtotal(in, p.fmt), false, l);
    // Zero and missing amounts get no line. The negative flag only puts "- " before the formatted
    // text; the amount itself is not changed.
    auto positive = [&](uint32_t id, const char *key, bool negative) {
        if (above_zero(val(in, key))) {
            add_money(p, msg_colon(lang, id), val(in, key), negative, l);
        }
    };
    positive(60, "order_discount", true);
    positive(59, "order_tip", false);
    positive(62, "order_tax", false);
    positive(67, "order_total", false);
    return l;
}

// Without order amounts this is the only totals block. With them it is left empty, unless the
// payment covers part of the order: then it follows order_money() under a heading of its own and
// describes this payment.
Lines money(const Plain &p) {
    Lines l;
    const Q_hash_dict_t *in = p.in;
    Q_rcpt_lang_t lang = p.fmt.lang;
    bool order = have_order_money(in);
    bool partial = is_order_partial_payment(in);
    if (order && !partial) {
        return l;
    }
    if (partial) {
        format_center(p, msg(lang, 29), l);
        l.emplace_back();
    }
    add_money_text(p, msg_colon(lang, 66), format_subtotal(in, p.fmt), false, l);
    Opt discount;
    Opt cash;
    // Fills either, both or neither of the two texts; one that stays unset prints no line.
    format_payment_discounts(in, p.fmt, discount, cash);
    add_money_text(p, msg_colon(lang, 60), discount, true, l);
    add_money_text(p, msg_colon(lang, 61), cash, true, l);
    auto positive = [&](uint32_t id, std::string_view amount) {
        if (above_zero(amount)) {
            add_money(p, msg_colon(lang, id), amount, false, l);
        }
    };
    positive(59, tip_amount(in));
    positive(71, val(in, "surchargeamount"));
    positive(72, val(in, "fee"));
    positive(62, val(in, "tax"));
    positive(64, cashback_amount(in));
    // When order is true here the payment is partial, since the early return took the other case.
    // Label 31 then sets this payment's total apart from the order total, which order_money()
    // prints with label 67.
    add_money_text(p, msg_colon(lang, order ? 31 : 67), format_total_amount(in, p.fmt), false, l);
    // An authorized amount of zero that can be formatted still prints its own line, but the amount
    // due follows only when authamount is above zero.
    if (Opt auth = format_authamount(in, p.fmt)) {
        l.emplace_back();
        add_money_text(p, msg_colon(lang, 70), auth, false, l);
        if (above_zero(val(in, "authamount"))) {
            add_money_text(p, msg_colon(lang, 65), format_amount_due(in, p.fmt), false, l);
        }
    }
    // The remaining balance is for the cardholder, so the merchant copy leaves it out.
    if (p.customer && !empty(in, "balance")) {
        l.emplace_back();
        add_money(p, msg_colon(lang, 73), val(in, "balance"), false, l);
    }
    return l;
}

// Blank lines are added here even where no text precedes or follows them. add_block() discards the
// block if nothing but blank lines results, but otherwise keeps leading and trailing ones.
Lines disposition(const Plain &p) {
    Lines l;
    const Q_hash_dict_t *in = p.in;
    Q_rcpt_lang_t lang = p.fmt.lang;
    const char *card = card_status(in, lang);
    const char *pin = pin_status(in, lang);
    if (card) {
        format_center(p, card, l);
    }
    if (pin) {
        format_center(p, pin, l);
    }
    if (card || pin) {
        l.emplace_back();
    }
    if (const char *r = result_text(in, lang)) {
        format_center(p, r, l);
    }
    if (auto check = unknown_check(in, lang)) {
        format_center(p, *check, l);
    }
    l.emplace_back();
    if (const char *m = auth_mode(in, lang)) {
        format_left_prefix(p, msg(lang, 74), m, l);
    }
    std::string_view print = val(in, "printdata");
    if (!print.empty()) {
        l.emplace_back();
        // Print data keeps its own line breaks.
        size_t b = 0;
        // The test is <= so that the piece after the last line break is visited too; b then
        // becomes size + 1 and ends the loop. "A\n\nB" gives the pieces "A", "" and "B", and the
        // empty one adds no line because wrap() returns nothing for it.
        while (b <= print.size()) {
            size_t e = print.find('\n', b);
            if (e == std::string_view::npos) {
                e = print.size();
            }
            format_left(p, print.substr(b, e - b), l);
            b = e + 1;
        }
    }
    return l;
}

// generate_copy() asks for this on the merchant copy only. A line to sign takes precedence over
// the note about an electronic signature; with neither, the block is empty and is not stored.
Lines signature(const Plain &p) {
    Lines l;
    const Q_hash_dict_t *in = p.in;
    Q_rcpt_lang_t lang = p.fmt.lang;
    if (need_signature_line(in)) {
        format_left(p, msg(lang, 27), l);
        l.emplace_back();
        format_left(p, signature_line(p.width), l);
        format_center(p, val(in, "cardholdername"), l);
        l.emplace_back();
        format_center(p, msg(lang, 28), l);
    } else if (signature_electronic(in)) {
        format_center(p, msg(lang, 32), l);
    }
    return l;
}

Lines emv(const Plain &p) {
    Lines l;
    const Q_hash_dict_t *in = p.in;
    Q_rcpt_lang_t lang = p.fmt.lang;
    format_left(p, val(in, "rcpt_emv_name"), l);
    format_left_prefix(p, msg(lang, 76), val(in, "rcpt_emv_aid"), l);
    format_left_prefix(p, msg(lang, 77), val(in, "rcpt_emv_tvr"), l);
    format_left_prefix(p, msg(lang, 78), val(in, "rcpt_emv_tsi"), l);
    format_left_prefix(p, msg(lang, 79), val(in, "rcpt_emv_iad"), l);
    // The type serves as the label of the value, so both must be there; otherwise a value would
    // print with nothing to tell what it is.
    if (!empty(in, "rcpt_emv_actype") && !empty(in, "rcpt_emv_ac")) {
        format_left_prefix(p, val(in, "rcpt_emv_actype"), val(in, "rcpt_emv_ac"), l);
    }
    if (!empty(in, "rcpt_emv_card_decline")) {
        l.emplace_back();
        format_left_prefix(p, msg(lang, 80), val(in, "rcpt_emv_card_decline"), l);
    }
    return l;
}

Lines notice(const Plain &p) {
    Lines l;
    const Q_hash_dict_t *in = p.in;
    Q_rcpt_lang_t lang = p.fmt.lang;
    bool cash = caseeq(val(in, "cardtype"), "cash");
    // The price shown is the one for the other way of paying: a cash payment shows the non-cash
    // price with label 95, any other card type shows the cash price with label 94. A price that
    // cannot be formatted prints neither label nor blank line.
    std::string_view alt = val(in, cash ? "order_noncash_price" : "order_cash_price");
    if (!alt.empty()) {
        if (Opt m = format_money(alt, p.fmt)) {
            // Appended as it is, without wrapping.
            l.push_back(msg_colon(lang, cash ? 95 : 94) + " " + *m);
            l.emplace_back();
        }
    }
    format_center(p, msg(lang, 33), l);
    if (is_duplicate(in)) {
        l.emplace_back();
        format_center(p, msg(lang, 34), l);
    }
    l.emplace_back();
    format_center(p, msg(lang, p.customer ? 35 : 36), l);
    return l;
}

// Runs once for each copy. Blocks are stored under keys built from p.customer and the block name,
// so that flag must be set before the call or one copy would be filed as the other.
void generate_copy(Plain &p) {
    add_block(p, "merch_info", merch_info(p));
    add_block(p, "reference", reference(p));
    add_block(p, "items", items(p));
    add_block(p, "order_money", order_money(p));
    add_block(p, "money", money(p));
    add_block(p, "disposition", disposition(p));
    if (!p.customer) {
        add_block(p, "signature", signature(p));
    }
    add_block(p, "emv", emv(p));
    add_block(p, "notice", notice(p));
    Lines notes;
    format_center(p, val(p.in, "order_notes"), notes);
    add_block(p, "notes", notes);
}

} // namespace

} // namespace rcpt

extern "C" SLIPWELL_API Q_hash_dict_t *Q_rcpt_generate_plain(const Q_hash_dict_t *in,
                                                             const Q_rcpt_attrs_t *attrs, unsigned width,
                                                             const char *line_end) {
    // The callback reads attrs->industry without a check, so it must not be run with a null attrs.
    return rcpt::guarded(in, attrs, [&](Q_hash_dict_t *out) {
        // The values are matched to the members of Plain by position, so this list has to follow
        // the order of the struct. A null or empty line_end selects "\r\n".
        rcpt::Plain p{out,
                      in,
                      (line_end && *line_end) ? line_end : "\r\n",
                      rcpt::clamp_width(width),
                      rcpt::setup_fmt(attrs, true),
                      true};
        rcpt::generate_copy(p);
        if (Q_rcpt_generate_merch_copy(attrs->industry)) {
            // The second pass reuses out, in, line end and width. Format and customer flag must
            // change together, since the formatting is set up for one kind of copy.
            p.fmt = rcpt::setup_fmt(attrs, false);
            p.customer = false;
            rcpt::generate_copy(p);
        }
    });
}
