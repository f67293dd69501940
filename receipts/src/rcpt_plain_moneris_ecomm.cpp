// The processor's e-commerce plain receipt: 70 columns with a table of the
// order's items and fees, the customer's billing and shipping addresses and
// the refund policy.
//
// Table and address lines are always exactly 70 characters.  A value longer
// than its cell is not cut: it wraps inside its column onto continuation
// lines whose other cells are blank.
#include "rcpt_json_in.h"
#include "rcpt_plain_common.h"

namespace rcpt {
namespace ecomm {

namespace {

// The rule lines and the Plain width use this value, but the table rows do not: their cell widths
// and separators are literals that must add up to 70 by hand.
constexpr size_t kWidth = 70;

// get_moneris_rcpt_node: one member of "moneris_rcpt_data", read afresh for
// each use and detached from the rest, which is freed.
JsonPtr receipt_data(const Q_hash_dict_t *in, const char *member) {
    JsonPtr doc = read_json(val(in, "moneris_rcpt_data"));
    if (!doc || Q_json_type(doc.get()) != Q_JSON_OBJECT) {
        return nullptr;
    }
    // The member belongs to doc, which is freed on return, so it has to be taken from its parent
    // before a JsonPtr of its own can hold it.
    Q_json_t *m = Q_json_get(doc.get(), member);
    return m ? JsonPtr(Q_json_take_from_parent(m)) : nullptr;
}

// A missing member reads as an empty string, so its table cell comes out blank and the row keeps
// its shape.
std::string member(const Q_json_t *obj, const char *key) {
    return json_text(obj, key).value_or("");
}

// Calls f for every object element of an array.
template <class F> void each_object(const JsonPtr &arr, F &&f) {
    // A missing, unparsable or non-array member calls f zero times. Without "items" the table
    // still gets its rules, its heading and its amount rows.
    if (!arr || Q_json_type(arr.get()) != Q_JSON_ARRAY) {
        return;
    }
    for (size_t i = 0; i < Q_json_count(arr.get()); ++i) {
        const Q_json_t *el = Q_json_at(arr.get(), i);
        if (Q_json_type(el) == Q_JSON_OBJECT) {
            f(el);
        }
    }
}

struct Cell {
    std::string text;
    size_t width;
};

// Appends the row: each cell padded to its width, joined by the separators
// (seps has one more entry than cells: before, between and after).
void table_row(const std::vector<Cell> &cells, const std::vector<std::string> &seps, Lines &out) {
    // Wraps each cell on its own first, because the height of the row is that of its tallest cell.
    // If the description wraps to three pieces and the rest to one, three lines are added and the
    // other cells are blank on the last two.
    std::vector<Lines> pieces;
    size_t rows = 1;
    for (const auto &c : cells) {
        pieces.push_back(wrap(c.text, c.width));
        rows = std::max(rows, pieces.back().size());
    }
    for (size_t r = 0; r < rows; ++r) {
        std::string line = seps[0];
        for (size_t i = 0; i < cells.size(); ++i) {
            std::string t = r < pieces[i].size() ? pieces[i][r] : std::string();
            // The padding counts characters, not bytes: an "é" takes two bytes but one column. The
            // subtraction is unsigned, so a piece must never be longer than its cell's width.
            line += t + std::string(cells[i].width - char_len(t), ' ') + seps[i + 1];
        }
        out.push_back(std::move(line));
    }
}

void fee_row(const std::string &name, const std::string &value, Lines &out) {
    // The widths add up as 1 + 44 + 14 + 1 + 8 + 2 = 70. The name starts after 45 characters, just
    // where the amount cell of an item row starts (2 + 8 + 1 + 27 + 1 + 5 + 1), so names stand in
    // the Amount column and values in the Subtotal column.
    table_row({{name, 14}, {value, 8}}, {"|" + std::string(44, ' '), " ", " |"}, out);
}

Lines merch_info(const Plain &p) {
    Lines l;
    const Q_hash_dict_t *in = p.in;
    Q_rcpt_lang_t lang = p.fmt.lang;
    format_center(p, msg(lang, 3), l);
    l.emplace_back();
    const char *name = get(in, "merch_name");
    const char *addr = get(in, "merch_addr1");
    // Messages 37 and 38 stand in only when get returns null. A key that is present with an empty
    // value keeps its empty text.
    format_center(p, name ? name : msg(lang, 37), l);
    format_center(p, addr ? addr : msg(lang, 38), l);
    format_center(p, val(in, "merch_addr2"), l);
    format_center(p, val(in, "merch_addr3"), l);
    l.emplace_back();
    format_center(p, val(in, "merch_url"), l);
    return l;
}

Lines reference(const Plain &p) {
    Lines l;
    const Q_hash_dict_t *in = p.in;
    Q_rcpt_lang_t lang = p.fmt.lang;
    // With neither "action_trans" nor "action" filled in there is no type to name, so the whole
    // line is left out.
    if (!action(in).empty()) {
        format_left_prefix(p, msg_colon(lang, 5),
                           tran_type_moneris(in, custom_field(in, "correction_type"), lang), l);
    }
    // The customer reference takes the place of an empty order number, under the same label.
    std::string_view order = empty(in, "ordernum") ? val(in, "custref") : val(in, "ordernum");
    format_left_prefix(p, msg_colon(lang, 46), order, l);
    format_left_right(p, msg_colon(lang, 45), format_time(in, p.fmt.country), msg_colon(lang, 55),
                      val(in, "auth"), l);
    std::string refnum = custom_field(in, "refnum");
    // Without a reference number its label goes too, but the right half is still printed. The
    // slash is always there, so two absent codes read "/".
    format_left_right(
        p, refnum.empty() ? "" : "REFERENCE: ", refnum, "Response / ISO Code: ",
        std::string(val(in, "rcpt_issuer_resp_code")) + "/" + std::string(val(in, "rcpt_resp_code")), l);
    return l;
}

Lines line_items(const Plain &p) {
    Lines l;
    const Q_hash_dict_t *in = p.in;
    const std::string rule(kWidth, '-');
    l.push_back(rule);
    l.push_back("| Item     Description                 Qty   Amount         Subtotal |");
    // The cells and separators add up as 2 + 8 + 1 + 27 + 1 + 5 + 1 + 14 + 1 + 8 + 2 = 70.
    // Changing a width means changing the heading text above and fee_row as well.
    each_object(receipt_data(in, "items"), [&](const Q_json_t *it) {
        table_row({{member(it, "sku"), 8},
                   {member(it, "descr"), 27},
                   {member(it, "qty"), 5},
                   {member(it, "amount"), 14},
                   {member(it, "subtotal"), 8}},
                  {"| ", " ", " ", " ", " ", " |"}, l);
    });
    each_object(receipt_data(in, "fees"),
                [&](const Q_json_t *f) { fee_row(member(f, "name"), member(f, "val"), l); });
    // add_items_table_kvs: the transaction's own amounts, raw.
    for (auto [key, id] :
         {std::pair{"surchargeamount", 71u}, {"tax", 62u}, {"examount", 59u}, {"amount", 67u}}) {
        // An amount with no value gets no row. The others follow the order of the list: surcharge,
        // tax, "examount", then the total amount last.
        if (!empty(in, key)) {
            fee_row(msg(p.fmt.lang, id), std::string(val(in, key)), l);
        }
    }
    l.push_back(rule);
    return l;
}

Lines customer_info(const Plain &p) {
    Lines l;
    l.push_back("Customer Information");
    l.push_back("Bill To:                           Ship To:");
    JsonPtr customer = receipt_data(p.in, "customer");
    // Without a customer object the block still has its two heading lines, since they were added
    // before this check.
    if (!customer || Q_json_type(customer.get()) != Q_JSON_OBJECT) {
        return l;
    }
    // Each suffix names two members: "addr1" reads "bill_addr1" and "ship_addr1". The list also
    // sets the order of the rows.
    for (const char *f : {"name", "addr1", "addr2", "addr3", "city", "state", "zip", "country"}) {
        std::string bill = member(customer.get(), (std::string("bill_") + f).c_str());
        std::string ship = member(customer.get(), (std::string("ship_") + f).c_str());
        // One filled side is enough for a row, and the other side is padded with blanks. The cells
        // are 34 + 1 + 35 = 70 wide.
        if (!clean(bill).empty() || !clean(ship).empty()) {
            table_row({{bill, 34}, {ship, 35}}, {"", " ", ""}, l);
        }
    }
    return l;
}

Lines refund_policy(const Plain &p) {
    Lines l;
    format_center(p, "RETURNS & REFUND POLICY", l);
    JsonPtr policy = receipt_data(p.in, "policy");
    // A policy that is missing or not a string leaves the title alone in the block.
    if (policy && Q_json_type(policy.get()) == Q_JSON_STRING) {
        format_center(p, std::string(Q_json_text(policy.get()), Q_json_text_len(policy.get())), l);
    }
    return l;
}

// Runs once for each copy, with p.customer and p.fmt already set for it. The JSON in
// "moneris_rcpt_data" is parsed four times per run: for items, fees, customer and policy.
void generate_copy(const Plain &p) {
    add_block(p, "merch_info", merch_info(p));
    add_block(p, "reference", reference(p));
    add_block(p, "line_items", line_items(p));
    add_block(p, "customer_info", customer_info(p));
    add_block(p, "refund_policy", refund_policy(p));
}

} // namespace

} // namespace ecomm
} // namespace rcpt

extern "C" SLIPWELL_API Q_hash_dict_t *Q_rcpt_generate_plain_moneris_ecomm(const Q_hash_dict_t *in,
                                                                           const Q_rcpt_attrs_t *attrs) {
    return rcpt::guarded(in, attrs, [&](Q_hash_dict_t *out) {
        rcpt::Plain p{out, in, "\r\n", rcpt::ecomm::kWidth, rcpt::setup_fmt(attrs, true), true};
        rcpt::ecomm::generate_copy(p);
        // The merchant copy reuses p, so its format and its customer flag must both change before
        // the second run. Changing one alone would mix the two copies.
        if (Q_rcpt_generate_merch_copy(attrs->industry)) {
            p.fmt = rcpt::setup_fmt(attrs, false);
            p.customer = false;
            rcpt::ecomm::generate_copy(p);
        }
    });
}
