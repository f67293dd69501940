// Writers of the structured receipt documents and the member lists shared by
// the JSON and XML receipts.
#include "rcpt_doc.h"
#include "rcpt_json_in.h"

#include <corlane/xml.h>

namespace rcpt {

// ---- XML -----------------------------------------------------------------------

XNode &XNode::attr(const std::string &n, std::string v) {
    // An existing name has its value replaced where it stands, so a node never gets the same
    // attribute twice through this method and the first position is kept. Returning *this lets
    // calls be chained.
    for (auto &a : attrs) {
        if (a.first == n) {
            a.second = std::move(v);
            return *this;
        }
    }
    attrs.emplace_back(n, std::move(v));
    return *this;
}

namespace {

// Ties the document to a unique_ptr, so it is destroyed even when a bad_alloc leaves xml_write()
// halfway.
struct XmlDocDel {
    void operator()(Q_xml_doc_t *d) const { Q_xml_doc_destroy(d); }
};
// The writers return text that must go back through Q_free(), not delete, hence a deleter of its
// own.
struct FreeDel {
    void operator()(char *p) const { Q_free(p); }
};

// Copies the attributes of n and then its children, depth first, onto a node that already exists.
// The node's own text is not handled here: a child gets its text when it is added, and the root
// gets it in xml_write(). A node with kids has its text ignored, so mixed content can't be
// expressed.
void xml_build(const XNode &n, Q_xml_node_t *node) {
    for (const auto &[k, v] : n.attrs) {
        Q_xml_node_insert_attribute(node, k.c_str(), v.c_str());
    }
    for (const auto &k : n.kids) {
        // Element names are our own constants or made by custom_element_name().
        Q_xml_node_t *child =
            Q_xml_node_add_child(node, k.name.c_str(), k.kids.empty() ? k.text.c_str() : nullptr);
        if (child == nullptr) {
            throw std::bad_alloc();
        }
        xml_build(k, child);
    }
}

// Builds the tree bottom up and hands the caller ownership of the result. Null comes back for an
// unhandled kind or when a node could not be created, so callers must check it.
Q_json_t *json_build(const JValue &v) {
    switch (v.kind) {
    case JValue::String:
        return Q_json_create_str_len(v.str.data(), v.str.size());
    case JValue::Object: {
        JsonPtr obj(Q_json_node_create(Q_JSON_OBJECT));
        // names and values run in parallel: names[i] is the key of values[i], and names must be at
        // least as long. The null check on obj sits inside the loop, so for an object without
        // members a failed create is returned as null and json_write() throws instead.
        for (size_t i = 0; i < v.values.size(); ++i) {
            if (!obj || !Q_json_set(obj.get(), v.names[i].c_str(), json_build(v.values[i]))) {
                throw std::bad_alloc();
            }
        }
        return obj.release();
    }
    case JValue::Array: {
        JsonPtr arr(Q_json_node_create(Q_JSON_ARRAY));
        for (const auto &e : v.values) {
            if (!arr || !Q_json_append(arr.get(), json_build(e))) {
                throw std::bad_alloc();
            }
        }
        return arr.release();
    }
    }
    return nullptr;
}

} // namespace

std::string xml_write(const XNode &root) {
    std::unique_ptr<Q_xml_doc_t, XmlDocDel> doc(Q_xml_create_doc(root.name.c_str()));
    if (!doc) {
        throw std::bad_alloc();
    }
    Q_xml_node_t *r = Q_xml_doc_root(doc.get());
    // xml_build() doesn't write the text of the node it is given, so a root without kids needs it
    // set here.
    if (root.kids.empty()) {
        Q_xml_node_set_text(r, root.text.c_str());
    }
    xml_build(root, r);
    // Apostrophes and quotes as entities, so fragments can go into HTML.
    std::unique_ptr<char, FreeDel> text(Q_xml_write(doc.get(), Q_XML_WRITE_QUOTES));
    if (!text) {
        throw std::bad_alloc();
    }
    // The return value is a std::string copy, made before text and doc are freed.
    return text.get();
}

std::string json_write(const JValue &v) {
    JsonPtr node(json_build(v));
    // A failed build and a failed write both end as a null text, so the one check below covers
    // both.
    std::unique_ptr<char, FreeDel> text(node ? Q_json_write(node.get(), Q_JSON_WRITE_PRETTY) : nullptr);
    if (!text) {
        throw std::bad_alloc();
    }
    return text.get();
}

// ---- member lists ----------------------------------------------------------------

namespace {

// Collects the members of one block in print order. The methods differ in what they do with
// missing data: add() drops an empty value, always() keeps the member even when empty, and
// add_opt() drops both nullopt and an empty string.
struct Members {
    std::vector<Member> list;

    void add(const char *name, std::string_view value) {
        if (!value.empty()) {
            list.push_back(Member{name, std::string(value), {}, false});
        }
    }
    void always(const char *name, std::string_view value) {
        list.push_back(Member{name, std::string(value), {}, false});
    }
    void add_opt(const char *name, const Opt &value) {
        if (value) {
            add(name, *value);
        }
    }
    // A money member shown only when the amount is above zero.
    void positive(const char *name, std::string_view amount, const Q_rcpt_fmt_t &fmt) {
        // An unreadable amount counts as 0 cents here, so it is left out just like "0.00" or an
        // empty value.
        if (above_zero(amount)) {
            add_opt(name, format_money(amount, fmt));
        }
    }
};

// The message stands in only when the key is absent. A key that is present but empty gives "",
// which always() then still writes as an empty member.
std::string value_or_msg(const Q_hash_dict_t *in, const char *key, Q_rcpt_lang_t lang, uint32_t id) {
    const char *v = get(in, key);
    return v ? std::string(v) : std::string(msg(lang, id));
}

} // namespace

// Feeds the blocks to emit in a fixed order, which is the order of the receipt. A block without
// members is still emitted with an empty list, so the callback decides whether to show it. The
// lists are locals of each scope: the callback must copy whatever it keeps. for_xml affects only
// the custom fields.
void member_blocks(const Doc &d, bool for_xml,
                   const std::function<void(const char *block, const std::vector<Member> &members)> &emit) {
    const Q_hash_dict_t *in = d.in;
    const Q_rcpt_fmt_t &fmt = d.fmt;
    Q_rcpt_lang_t lang = fmt.lang;

    {
        Members m;
        m.always("merch_name", value_or_msg(in, "merch_name", lang, 37));
        m.always("merch_addr1", value_or_msg(in, "merch_addr1", lang, 38));
        m.add("merch_addr2", val(in, "merch_addr2"));
        m.add("merch_addr3", val(in, "merch_addr3"));
        m.always("merch_phone", value_or_msg(in, "merch_phone", lang, 39));
        m.add("merch_email", val(in, "merch_email"));
        m.add("merch_url", val(in, "merch_url"));
        emit("merch_info", m.list);
    }
    {
        Members m;
        if (!action(in).empty()) {
            m.add("action", tran_type(in, lang));
        }
        m.always("laneid", has(in, "laneid") ? val(in, "laneid") : "1");
        m.add("cardtype", val(in, "cardtype"));
        m.add("rcpt_entry_mode", val(in, "rcpt_entry_mode"));
        // acct_type() can return null, and a string_view must not be built from a null pointer.
        // The "" makes add() skip the member.
        const char *at = acct_type(in, lang);
        m.add("rcpt_acct_type", at ? at : "");
        m.add("account", val(in, "account"));
        m.always("time", format_time(in, fmt.country));
        m.add("ordernum", has(in, "ordernum") ? val(in, "ordernum") : val(in, "ptrannum"));
        // These input keys serve as member names too, so renaming one here changes both the lookup
        // and the output.
        for (const char *k :
             {"custref", "ttid", "rcpt_issuer_resp_code", "rcpt_resp_code", "auth", "batch", "stan"}) {
            m.add(k, val(in, k));
        }
        // For XML, keys that differ only in case are merged: "Ref:1,REF:2" gives one field Ref
        // with the value 2. For JSON the two stay separate and keep their spelling.
        Pairs custom = custom_fields(in, for_xml);
        if (!custom.empty()) {
            // The final true marks a member whose content is its kids rather than its value; plain
            // members pass false.
            Member c{"rcpt_custom", {}, {}, true};
            for (auto &[k, v] : custom) {
                c.kids.push_back(Member{for_xml ? custom_element_name(k) : k, v, {}, false});
            }
            m.list.push_back(std::move(c));
        }
        emit("reference", m.list);
    }
    {
        std::vector<Member> items;
        std::string_view json = val(in, "line_items");
        if (!json.empty()) {
            walk_line_items(json, fmt, [&](const LineItem &li) {
                // Each line item becomes a member with the same name, "item", so the order of the
                // walk is what tells them apart. qty and price appear only when set, while type is
                // always written: a reader needs it because the price of a percent discount is the
                // raw percentage, not money.
                Member item{"item", {}, {}, true};
                item.kids.push_back(Member{"name", li.name, {}, false});
                if (li.qty) {
                    item.kids.push_back(Member{"qty", *li.qty, {}, false});
                }
                if (li.value) {
                    item.kids.push_back(Member{"price", *li.value, {}, false});
                }
                item.kids.push_back(Member{"type", Q_rcpt_line_item_type_to_str(li.type), {}, false});
                items.push_back(std::move(item));
            });
        }
        emit("items", items);
    }
    {
        Members m;
        m.add_opt("subtotal", format_order_subtotal(in, fmt));
        m.positive("discount", val(in, "order_discount"), fmt);
        m.positive("tip", val(in, "order_tip"), fmt);
        m.positive("tax", val(in, "order_tax"), fmt);
        m.positive("total", val(in, "order_total"), fmt);
        emit("order_money", m.list);
    }
    {
        Members m;
        m.add_opt("subtotal", format_subtotal(in, fmt));
        m.positive("discountamount", val(in, "discountamount"), fmt);
        // tip_amount() goes by the presence of "examount", not its size: with "examount" at "0.00"
        // and "o_tip" at "2.00" the amount is "0.00" and no tip member is written.
        // cashback_amount() below chooses in the same way.
        m.positive("tip", tip_amount(in), fmt);
        for (const char *k : {"surchargeamount", "fee", "tax"}) {
            m.positive(k, val(in, k), fmt);
        }
        m.positive("cashbackamount", cashback_amount(in), fmt);
        m.add_opt("totalamount", format_total_amount(in, fmt));
        m.add_opt("authamount", format_authamount(in, fmt));
        m.add_opt("amountdue", format_amount_due(in, fmt));
        // The remaining balance goes on the customer's copy only.
        if (d.customer) {
            m.positive("balance", val(in, "balance"), fmt);
        }
        emit("money", m.list);
    }
    {
        Members m;
        // The lookups below may return null when they have nothing to say. Turning that into an
        // empty view lets add() drop the member.
        auto text = [](const char *s) { return std::string_view(s ? s : ""); };
        m.add("card_status", text(card_status(in, lang)));
        m.add("pin_status", text(pin_status(in, lang)));
        m.add("auth_result", text(result_text(in, lang)));
        m.add("auth_mode", text(auth_mode(in, lang)));
        m.add("printdata", val(in, "printdata"));
        emit("disposition", m.list);
    }
    // The customer's copy gets no signature block at all, not even an empty one. On the merchant's
    // copy a needed signature line takes precedence over the note that a signature was captured
    // electronically, and with neither the block is emitted empty.
    if (!d.customer) {
        Members m;
        if (need_signature_line(in)) {
            m.add("line", signature_line(10));
            m.add("agreement", msg(lang, 28));
            m.add("cardholdername", val(in, "cardholdername"));
        } else if (signature_electronic(in)) {
            m.add("sigcaptured", msg(lang, 32));
        }
        emit("signature", m.list);
    }
    {
        Members m;
        // Absent EMV values read as "" and are dropped, so a transaction without chip data gives
        // an empty block.
        m.add("name", val(in, "rcpt_emv_name"));
        m.add("aid", val(in, "rcpt_emv_aid"));
        m.add("tvr", val(in, "rcpt_emv_tvr"));
        m.add("tsi", val(in, "rcpt_emv_tsi"));
        m.add("iad", val(in, "rcpt_emv_iad"));
        m.add("actype", val(in, "rcpt_emv_actype"));
        m.add("ac", val(in, "rcpt_emv_ac"));
        m.add("odd", val(in, "rcpt_emv_card_decline"));
        emit("emv", m.list);
    }
    {
        Members m;
        m.always("message", msg(lang, 33));
        if (is_duplicate(in)) {
            m.add("duplicate", msg(lang, 34));
        }
        // Message 35 labels the customer's copy and 36 the merchant's.
        m.always("copy", msg(lang, d.customer ? 35 : 36));
        emit("notice", m.list);
    }
    {
        Members m;
        m.add("order_notes", val(in, "order_notes"));
        emit("notes", m.list);
    }
}

} // namespace rcpt
