// HTML receipts: one div per block with labelled groups and CSS classes, for
// callers that lay the receipt out themselves.  The fragments are
// well-formed XHTML, so any XML or HTML parser reads them.
//
// Ids: the lane group, which has no input key of its own, uses "laneid";
// custom fields use "custom_" + the key made safe (see rcpt.h), with "_2",
// "_3", ... added when two keys map to the same id.
#include "rcpt_doc.h"

#include <set>

namespace rcpt {

namespace {

// Builds each block of a receipt copy as a small element tree, then writes it into the output hash
// as one text. A block function creates an Html for its block, adds labelled groups, plain values
// or headings to the root div, and ends with store, which is the step that produces output. The
// adders drop empty input themselves, so the block functions pass fields on without testing them
// first, and a block left with no children writes no key. The copy being made comes from the Doc:
// its customer flag picks the key, the merchant's signature block, the balance line and the copy
// label.
struct Html {
    const Doc &d;
    XNode root;
    std::set<std::string> ids;

    // With block "merch_info" and extra class "merch info" the root gets id "rcpt_merch_info" and
    // class "rcpt_block merch_info merch info". A null extra_class adds nothing. The Doc is held
    // by reference and must outlive this object.
    Html(const Doc &doc, const char *block, const char *extra_class) : d(doc), root("div") {
        root.attr("id", std::string("rcpt_") + block);
        std::string cls = std::string("rcpt_block ") + block;
        if (extra_class != nullptr) {
            cls += std::string(" ") + extra_class;
        }
        root.attr("class", cls);
    }

    Q_rcpt_lang_t lang() const { return d.fmt.lang; }
    const Q_hash_dict_t *in() const { return d.in; }

    void group(const std::string &id, const char *cls, std::string_view label, std::string_view value) {
        if (value.empty()) {
            return;
        }
        // The reference points into root.kids, so it holds only until the next root.add, which may
        // move the elements.
        XNode &g = root.add("div");
        g.attr("id", id + "_group");
        g.attr("class", cls ? std::string("rcpt_group ") + cls : "rcpt_group");
        // An empty label still produces its span, so groups without a label keep the same two-span
        // shape.
        g.add("span", std::string(label)).attr("id", id + "_label").attr("class", "rcpt_group_label");
        g.add("span", std::string(value)).attr("id", id).attr("class", "rcpt_group_val");
    }
    // A group labelled by a message (0: no label).
    void gm(const std::string &id, const char *cls, uint32_t label, std::string_view value) {
        group(id, cls, label ? msg(lang(), label) : "", value);
    }
    // An unset optional means the formatter had nothing to show, and the group is left out.
    void gmo(const std::string &id, const char *cls, uint32_t label, const Opt &value) {
        if (value) {
            gm(id, cls, label, *value);
        }
    }
    // A money group shown only when the amount is above zero.
    void positive(const std::string &id, const char *cls, uint32_t label, std::string_view amount,
                  bool negative = false) {
        if (above_zero(amount)) {
            Opt m = format_money(amount, d.fmt);
            // The minus is put on after formatting, because the amount itself has to be above zero
            // to get here. When formatting gives nothing, m is passed on unset and gmo drops the
            // group.
            gmo(id, cls, label, m && negative ? Opt("- " + *m) : m);
        }
    }
    void value(const std::string &id, const char *cls, std::string_view text) {
        if (text.empty()) {
            return;
        }
        root.add("div", std::string(text))
            .attr("id", id)
            .attr("class", cls ? std::string("rcpt_val ") + cls : "rcpt_val");
    }
    // Takes the lookups that may return null, since building a string_view straight from a null
    // pointer is undefined. Null becomes empty text, which the other overload drops.
    void value(const std::string &id, const char *cls, const char *text) {
        value(id, cls, std::string_view(text ? text : ""));
    }
    void heading(const std::string &id, std::string_view text) {
        root.add("div", std::string(text)).attr("id", id).attr("class", "money_heading rcpt_title");
    }
    std::string unique_id(std::string id) {
        std::string u = id;
        // The insert both tests and reserves the id. Three keys that all map to "custom_a" get
        // "custom_a", "custom_a_2" and "custom_a_3". Only ids passed through here are recorded,
        // not the fixed ones.
        for (int n = 2; !ids.insert(u).second; ++n) {
            u = id + "_" + std::to_string(n);
        }
        return u;
    }

    void store(const char *block) {
        // Every adder skips empty input, so no children means no field had anything to show, and
        // the caller finds no key instead of an empty div.
        if (root.kids.empty()) {
            return;
        }
        std::string key = block_key(d.customer, block);
        // HTML 4 does not define &apos;, so the numeric form is used, which XML and HTML parsers
        // both accept. An ampersand in the input is already escaped at this point, so this only
        // touches entities made by the writer.
        std::string text = replace_all(xml_write(root), "&apos;", "&#39;");
        Q_hash_dict_insert_len(d.out, key.c_str(), text.data(), text.size());
    }
};

void merch_info(const Doc &d) {
    Html h(d, "merch_info", "merch info");
    auto v = [&](const char *key, const char *cls, uint32_t absent) {
        const char *s = get(d.in, key);
        // Only a null lookup brings in the placeholder message. A field that is present but empty
        // passes through as empty text and is dropped. An absent id of 0 means the field has no
        // placeholder.
        h.value(key, cls, s ? s : (absent ? msg(d.fmt.lang, absent) : ""));
    };
    v("merch_name", "name", 37);
    v("merch_addr1", "address", 38);
    v("merch_addr2", "address", 0);
    v("merch_addr3", "address", 0);
    v("merch_phone", "phone", 39);
    v("merch_email", "email", 0);
    v("merch_url", "url", 0);
    h.store("merch_info");
}

void reference(const Doc &d) {
    Html h(d, "reference", nullptr);
    const Q_hash_dict_t *in = d.in;
    if (!action(in).empty()) {
        h.value("action", "action", tran_type(in, h.lang()));
    }
    h.gm("laneid", "x_id", 42, lane_number(in));
    h.value("cardtype", "type cardtype", val(in, "cardtype"));
    h.value("entry_mode", "entry mode", val(in, "rcpt_entry_mode"));
    if (const char *at = acct_type(in, h.lang())) {
        h.gm("acct_type", "account type", 43, at);
    }
    h.gm("account", "account", 44, val(in, "account"));
    h.gm("time", "time", 45, format_time(in, d.fmt.country));
    // An order number with text is shown as it is. ptrannum stands in only when ordernum is
    // missing altogether and ptrannum reads as above zero, so a present but empty ordernum
    // suppresses the line.
    if (!empty(in, "ordernum")) {
        h.gm("ordernum", "x_id", 46, val(in, "ordernum"));
    } else if (!has(in, "ordernum") && cents_or_zero(val(in, "ptrannum")) > 0) {
        h.gm("ordernum", "x_id", 46, val(in, "ptrannum"));
    }
    h.gm("custref", "x_id", 49, val(in, "custref"));
    h.gm("ttid", "x_id", 51, val(in, "ttid"));
    h.gmo("resp_code", "code", 52, respcode(in));
    h.gm("auth", "auth", 54, val(in, "auth"));
    h.gm("batch", "batch", 56, val(in, "batch"));
    h.gm("stan", "stan", 57, val(in, "stan"));
    for (const auto &[k, v] : custom_fields(in, true)) {
        // The visible label is the key itself, and only the id uses the safe form. The id is
        // reserved before group looks at the value, so a field with an empty value still uses up
        // its id and a later clash gets "_2".
        h.group(h.unique_id("custom_" + custom_id_name(k)), "custom", k, v);
    }
    h.store("reference");
}

void items(const Doc &d) {
    Html h(d, "items", nullptr);
    std::string_view json = val(d.in, "line_items");
    if (!json.empty()) {
        walk_line_items(json, d.fmt, [&](const LineItem &li) {
            // Indexed directly by li.type, so the order here must follow the values of the line
            // item types. A new type needs its entry at the matching place.
            static const char *const classes[] = {"rcpt_group item",
                                                  "rcpt_group addon",
                                                  "rcpt_group item_discount_percent",
                                                  "rcpt_group item_discount_fixed",
                                                  "rcpt_group order_discount_percent",
                                                  "rcpt_group order_discount_fixed",
                                                  "rcpt_group order_discount_percent cashdiscount",
                                                  "rcpt_group item notes"};
            XNode &div = h.root.add("div");
            div.attr("class", classes[li.type]);
            // Refers to the first child of div, so it must not be used once the price span is
            // added below, as that may move the children.
            XNode &label = div.add("span");
            label.add("span", li.name).attr("class", "rcpt_group_label name");
            // A quantity of "1" says nothing new and is left out, while "3" shows as "x3".
            if (li.qty && !li.qty->empty() && *li.qty != "1") {
                label.add("span", "x" + *li.qty).attr("class", "rcpt_group_label qty");
            }
            // Leaves only this callback, with the name already added, so notes and items without a
            // value still appear, just without a price span.
            if (li.type == Q_RCPT_LI_NOTE || !li.value || li.value->empty()) {
                return;
            }
            std::string v = *li.value;
            // Discounts are written as deductions: a percent value "10" becomes "- 10%", a fixed
            // one only gets the leading "- ". The cash discount is treated as a percentage, and
            // items and add-ons keep their value unchanged.
            switch (li.type) {
            case Q_RCPT_LI_ITEM_DISCOUNT_PERCENT:
            case Q_RCPT_LI_ORDER_DISCOUNT_PERCENT:
            case Q_RCPT_LI_ORDER_DISCOUNT_CASH:
                v = "- " + v + "%";
                break;
            case Q_RCPT_LI_ITEM_DISCOUNT_FIXED:
            case Q_RCPT_LI_ORDER_DISCOUNT_FIXED:
                v = "- " + v;
                break;
            default:
                break;
            }
            div.add("span", v).attr("class", "rcpt_group_val price");
        });
    }
    h.store("items");
}

void order_money(const Doc &d) {
    const Q_hash_dict_t *in = d.in;
    if (!have_order_money(in)) {
        return;
    }
    Html h(d, "order_money", nullptr);
    // The heading is needed only for a partial payment, because then the money block follows with
    // its own heading and the two sets of amounts must be told apart.
    if (is_order_partial_payment(in)) {
        h.heading("rcpt_order_money_heading", msg(h.lang(), 30));
    }
    h.gmo("order_subtotal", "amount order subtotal", 66, format_order_subtotal(in, d.fmt));
    h.positive("order_discountamount", "amount order discount", 60, val(in, "order_discount"), true);
    h.positive("order_tip", "amount order tip", 59, val(in, "order_tip"));
    h.positive("order_tax", "amount order tax", 62, val(in, "order_tax"));
    h.positive("order_total", "amount order total", 67, val(in, "order_total"));
    h.store("order_money");
}

void money(const Doc &d) {
    const Q_hash_dict_t *in = d.in;
    bool order = have_order_money(in);
    bool partial = is_order_partial_payment(in);
    // When the order amounts are present and the payment is not partial, order_money alone shows
    // the figures. Without order amounts only this block appears, and with a partial payment both
    // do.
    if (order && !partial) {
        return;
    }
    Html h(d, "money", nullptr);
    if (partial) {
        h.heading("rcpt_money_heading", msg(h.lang(), 29));
    }
    h.gmo("subtotal", "amount subtotal", 66, format_subtotal(in, d.fmt));
    Opt discount;
    Opt cash;
    format_payment_discounts(in, d.fmt, discount, cash);
    h.gmo("discountamount", "amount discount", 60, discount ? Opt("- " + *discount) : discount);
    h.gmo("cash_discount", "amount discount", 61, cash ? Opt("- " + *cash) : cash);
    h.positive("tip", "amount tip", 59, tip_amount(in));
    h.positive("surchargeamount", "amount surcharge", 71, val(in, "surchargeamount"));
    h.positive("fee", "amount fee", 72, val(in, "fee"));
    h.positive("tax", "amount tax", 62, val(in, "tax"));
    h.positive("cashbackamount", "amount cashback", 63, cashback_amount(in));
    // With order amounts present this line is reached only for a partial payment, so the figure is
    // what was paid (31) and not the order's total (67).
    h.gmo("totalamount", "amount total", order ? 31 : 67, format_total_amount(in, d.fmt));
    h.gmo("authamount", "amount authorized", 69, format_authamount(in, d.fmt));
    h.gmo("amountdue", "amount due", 65, format_amount_due(in, d.fmt));
    // The balance goes on the customer's copy only.
    if (d.customer) {
        h.positive("balance", "amount balance", 73, val(in, "balance"));
    }
    h.store("money");
}

void disposition(const Doc &d) {
    Html h(d, "disposition", nullptr);
    const Q_hash_dict_t *in = d.in;
    h.value("card_status", "status", card_status(in, h.lang()));
    h.value("pin_status", "status", pin_status(in, h.lang()));
    h.value("auth_result", "result", result_text(in, h.lang()));
    const char *mode = auth_mode(in, h.lang());
    h.group("auth_mode", "mode", "Mode", mode ? mode : "");
    h.value("printdata", "print", val(in, "printdata"));
    h.store("disposition");
}

void signature(const Doc &d) {
    Html h(d, "signature", nullptr);
    // The line to sign takes precedence. The electronic capture note is considered only when no
    // line is needed, and if neither applies the block stays empty and is not stored.
    if (need_signature_line(d.in)) {
        h.value("line", "line", signature_line(10));
        h.value("agreement", "agreement", msg(h.lang(), 28));
        h.value("cardholdername", "name", val(d.in, "cardholdername"));
    } else if (signature_electronic(d.in)) {
        h.value("sigcaptured", "status", msg(h.lang(), 32));
    }
    h.store("signature");
}

void emv(const Doc &d) {
    Html h(d, "emv", nullptr);
    const Q_hash_dict_t *in = d.in;
    h.gm("name", "emv_data", 75, val(in, "rcpt_emv_name"));
    h.gm("aid", "emv_data", 76, val(in, "rcpt_emv_aid"));
    h.gm("tvr", "emv_data", 77, val(in, "rcpt_emv_tvr"));
    h.gm("tsi", "emv_data", 78, val(in, "rcpt_emv_tsi"));
    h.gm("iad", "emv_data", 79, val(in, "rcpt_emv_iad"));
    h.gm("actype", "emv_data", 81, val(in, "rcpt_emv_actype"));
    h.gm("ac", "emv_data", 82, val(in, "rcpt_emv_ac"));
    h.gm("odd", "emv_data", 80, val(in, "rcpt_emv_card_decline"));
    h.store("emv");
}

void notice(const Doc &d) {
    Html h(d, "notice", nullptr);
    const Q_hash_dict_t *in = d.in;
    // The notice quotes the price of the other way to pay: a cash sale shows order_noncash_price
    // under label 95, any other card type shows order_cash_price under label 94.
    bool cash = caseeq(val(in, "cardtype"), "cash");
    std::string_view alt = val(in, cash ? "order_noncash_price" : "order_cash_price");
    if (!alt.empty()) {
        h.gmo("alt_price", "alt_price", cash ? 95 : 94, format_money(alt, d.fmt));
    }
    h.gm("message", "message", 0, msg(h.lang(), 33));
    if (is_duplicate(in)) {
        h.gm("duplicate", "status", 0, msg(h.lang(), 34));
    }
    h.gm("copy", "status", 0, msg(h.lang(), d.customer ? 35 : 36));
    h.store("notice");
}

void notes(const Doc &d) {
    Html h(d, "notes", nullptr);
    h.gm("order_notes", "order notes", 0, val(d.in, "order_notes"));
    h.store("notes");
}

// Each block builds its own tree and shares nothing with the others except the output hash. The
// signature block is made for the merchant copy only.
void generate_copy(const Doc &d) {
    merch_info(d);
    reference(d);
    items(d);
    order_money(d);
    money(d);
    disposition(d);
    if (!d.customer) {
        signature(d);
    }
    emv(d);
    notice(d);
    notes(d);
}

} // namespace

} // namespace rcpt

extern "C" SLIPWELL_API Q_hash_dict_t *Q_rcpt_generate_html(const Q_hash_dict_t *in,
                                                            const Q_rcpt_attrs_t *attrs) {
    return rcpt::guarded(in, attrs, [&](Q_hash_dict_t *out) {
        // The temporary Doc lives until generate_copy returns, which is long enough for the
        // references the block builders keep to it. The customer copy is always made, the merchant
        // copy only if the industry calls for it.
        rcpt::generate_copy(rcpt::Doc{out, in, rcpt::setup_fmt(attrs, true), true});
        if (Q_rcpt_generate_merch_copy(attrs->industry)) {
            rcpt::generate_copy(rcpt::Doc{out, in, rcpt::setup_fmt(attrs, false), false});
        }
    });
}
