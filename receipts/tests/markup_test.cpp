// HTML, JSON and XML receipts: well-formed for any input (checked by
// xmllint and python3), and the members and groups each block carries.
#include "rcpt_fixture.h"

#include <gtest/gtest.h>

namespace {

using Gen = Q_hash_dict_t *(*)(const Q_hash_dict_t *, const Q_rcpt_attrs_t *);

fx::Dict generate(Gen gen, const fx::KV &kv, Q_rcpt_attrs_t a = fx::attrs()) {
    auto in = fx::dict(kv);
    return fx::Dict(gen(in.get(), &a));
}

bool has(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

// The JSON text without the white space between tokens.
std::string compact(const std::string &json) {
    std::string r;
    bool in_str = false;
    for (size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (in_str) {
            r += c;
            if (c == '\\' && i + 1 < json.size()) {
                r += json[++i];
            } else if (c == '"') {
                in_str = false;
            }
        } else if (c == '"') {
            in_str = true;
            r += c;
        } else if (c != ' ' && c != '\n') {
            r += c;
        }
    }
    return r;
}

std::string jget(const fx::Dict &out, const char *key) {
    return compact(fx::get(out.get(), key));
}

// Every block of every rendering, for normal and hostile input in several
// languages and currencies, goes through an outside parser: xmllint for XML
// and HTML, python3's json.loads for JSON.  HTML ids must be present,
// non-empty, free of blanks and unique within a block.
TEST(Markup, WellFormedForAnyInput) {
    fx::TempDir dir;
    std::vector<std::string> xml_files;
    std::vector<std::string> json_files;
    size_t n = 0;
    const fx::KV inputs[] = {fx::full_sale(), fx::hostile_sale(), {}};
    const Q_rcpt_attrs_t attrs[] = {
        fx::attrs(), {1, 3, 124, 124, 0}, {4, 2, 276, 978, 0}, {0, 0, 826, 826, 0x80}};
    for (const auto &kv : inputs) {
        for (const auto &a : attrs) {
            for (Gen gen : {Q_rcpt_generate_html, Q_rcpt_generate_xml}) {
                auto out = generate(gen, kv, a);
                for (const auto &[k, v] : fx::pairs(out.get())) {
                    std::string tag = gen == Q_rcpt_generate_html ? "html" : "xml";
                    xml_files.push_back(dir.write(tag + std::to_string(n++) + "_" + k + ".xml", v));
                }
            }
            auto out = generate(Q_rcpt_generate_json, kv, a);
            for (const auto &[k, v] : fx::pairs(out.get())) {
                json_files.push_back(dir.write("json" + std::to_string(n++) + "_" + k + ".json", v));
            }
        }
    }
    ASSERT_GT(xml_files.size(), 50u);
    std::string list;
    for (const auto &f : xml_files) {
        list += " '" + f + "'";
    }
    auto [rc, out] = fx::run("xmllint --noout" + list + " 2>&1");
    EXPECT_EQ(rc, 0) << out;

    std::string script = R"(
import json, sys, glob, xml.etree.ElementTree as ET
bad = 0
for f in glob.glob(sys.argv[1] + '/json*.json'):
    json.loads(open(f, 'rb').read().decode('utf-8'))
for f in glob.glob(sys.argv[1] + '/html*.xml'):
    ids = []
    for el in ET.parse(f).iter():
        if 'id' in el.attrib:
            ids.append(el.attrib['id'])
    for i in ids:
        if not i or any(c.isspace() for c in i):
            print('bad id', repr(i), f); bad += 1
    if len(ids) != len(set(ids)):
        print('duplicate ids', f); bad += 1
sys.exit(1 if bad else 0)
)";
    std::string py = dir.write("check.py", script);
    ASSERT_GT(json_files.size(), 50u);
    auto [prc, pout] = fx::run("python3 '" + py + "' '" + dir.path + "' 2>&1");
    EXPECT_EQ(prc, 0) << pout;
}

TEST(Markup, HostileValuesAndKeys) {
    fx::KV kv = {
        {"merch_name", "O'Brien \x01<&>"},
        {"rcpt_custom", R"(Ref No:42,1st:a,a:b:c,"":e,"<x>":y,ref no:dup,Tip-Ref:7,Ref-No:9,"x.y;z":w)"},
        {"cardholdername", "bad \xFF\xC3 end"},
        {"o_need_signature", "1"}};
    auto xml = generate(Q_rcpt_generate_xml, kv);
    std::string ref = fx::get(xml.get(), "cust_reference");
    // Keys become valid element names; pairs differing only in case merge.
    EXPECT_TRUE(has(ref, "<Ref_No>dup</Ref_No>")) << ref;
    EXPECT_TRUE(has(ref, "<_1st>a</_1st>")) << ref;
    EXPECT_TRUE(has(ref, "<a>b:c</a>")) << ref;
    EXPECT_TRUE(has(ref, "<_>e</_>")) << ref;
    EXPECT_TRUE(has(ref, "<_x_>y</_x_>")) << ref;
    EXPECT_TRUE(has(ref, "<Tip_Ref>7</Tip_Ref>")) << ref;
    EXPECT_TRUE(has(ref, "<Ref_No>9</Ref_No>")) << ref;
    EXPECT_TRUE(has(ref, "<x.y_z>w</x.y_z>")) << ref;
    std::string info = fx::get(xml.get(), "cust_merch_info");
    EXPECT_TRUE(has(info, "O&apos;Brien &lt;&amp;&gt;")) << info;
    EXPECT_TRUE(has(fx::get(xml.get(), "merch_signature"), "bad \xEF\xBF\xBD\xEF\xBF\xBD end"));

    auto html = generate(Q_rcpt_generate_html, kv);
    std::string href = fx::get(html.get(), "cust_reference");
    EXPECT_TRUE(has(href, R"(<div id="custom_Ref_No_group" class="rcpt_group custom">)")) << href;
    EXPECT_TRUE(has(href, R"(<span id="custom_1st" class="rcpt_group_val">a</span>)")) << href;
    EXPECT_TRUE(has(href, R"(<span id="custom_" class="rcpt_group_val">e</span>)")) << href;
    EXPECT_TRUE(has(href, R"(<span id="custom__x_" class="rcpt_group_val">y</span>)")) << href;
    EXPECT_TRUE(has(href, R"(<span id="custom_Tip_Ref" class="rcpt_group_val">7</span>)")) << href;
    EXPECT_TRUE(has(href, R"(<span id="custom_x.y;z" class="rcpt_group_val">w</span>)")) << href;
    // "Ref-No" names the id "Ref No" already has: the second one is made unique.
    EXPECT_TRUE(has(href, R"(<span id="custom_Ref_No_2" class="rcpt_group_val">9</span>)")) << href;
    std::string hinfo = fx::get(html.get(), "cust_merch_info");
    EXPECT_TRUE(has(hinfo, "O&#39;Brien")) << hinfo;
    EXPECT_FALSE(has(hinfo, "&apos;"));

    // A long key makes a long id, whole.
    std::string key(200, 'k');
    auto longkey = generate(Q_rcpt_generate_html, {{"rcpt_custom", key + ":v"}});
    EXPECT_TRUE(has(fx::get(longkey.get(), "cust_reference"), "id=\"custom_" + key + "\""));

    // JSON keeps keys as they are and escapes control characters.
    auto json = generate(Q_rcpt_generate_json, kv);
    EXPECT_TRUE(has(jget(json, "cust_merch_info"), R"("merch_name":"O'Brien \u0001<&>")"));
    EXPECT_TRUE(has(
        jget(json, "cust_reference"),
        R"("rcpt_custom":{"Ref No":"42","1st":"a","a":"b:c","":"e","<x>":"y","ref no":"dup","Tip-Ref":"7",)"
        R"("Ref-No":"9","x.y;z":"w"})"));
}

TEST(Markup, HtmlBlocks) {
    auto money = generate(Q_rcpt_generate_html, {{"amount", "10.00"}, {"tax", "1.00"}});
    std::string m = fx::get(money.get(), "cust_money");
    EXPECT_TRUE(has(m, R"(<div id="rcpt_money" class="rcpt_block money">)")) << m;
    EXPECT_TRUE(has(m, "<div id=\"subtotal_group\" class=\"rcpt_group amount subtotal\">"
                       "<span id=\"subtotal_label\" class=\"rcpt_group_label\">Subtotal</span>"
                       "<span id=\"subtotal\" class=\"rcpt_group_val\">$9.00</span></div>"))
        << m;
    EXPECT_TRUE(has(m, R"(<span id="tax_label" class="rcpt_group_label">Tax</span>)"));
    EXPECT_TRUE(has(m, R"(<span id="totalamount_label" class="rcpt_group_label">Total</span>)"));

    auto items = generate(Q_rcpt_generate_html, {{"line_items", R"([{"name":"A","qty":"1","price":"1"},
        {"name":"B","qty":2,"price":"2","notes":"n"},{"name":"C","type":"cashdiscount","price":"5"}])"}});
    std::string it = fx::get(items.get(), "cust_items");
    EXPECT_EQ(it.find("x1<"), std::string::npos) << it;
    EXPECT_TRUE(has(it, R"(<span class="rcpt_group_label qty">x2</span>)")) << it;
    EXPECT_TRUE(has(it, "<div class=\"rcpt_group item notes\"><span>"
                        "<span class=\"rcpt_group_label name\">n</span></span></div>"))
        << it;
    EXPECT_TRUE(has(it, R"(<div class="rcpt_group order_discount_percent cashdiscount">)")) << it;
    EXPECT_TRUE(has(it, R"(<span class="rcpt_group_val price">- 5%</span>)")) << it;

    // Partial payment: both headings; the discount is negated in HTML only.
    auto partial =
        generate(Q_rcpt_generate_html, {{"order_total", "10"}, {"amount", "4"}, {"order_discount", "1"}});
    EXPECT_TRUE(has(fx::get(partial.get(), "cust_order_money"),
                    R"(<div id="rcpt_order_money_heading" class="money_heading rcpt_title">Order</div>)"));
    EXPECT_TRUE(has(fx::get(partial.get(), "cust_order_money"), ">- $1.00<"));
    EXPECT_TRUE(has(fx::get(partial.get(), "cust_money"), R"(id="rcpt_money_heading")"));
    auto jpartial =
        generate(Q_rcpt_generate_json, {{"order_total", "10"}, {"amount", "4"}, {"order_discount", "1"}});
    EXPECT_TRUE(has(jget(jpartial, "cust_order_money"), R"("discount":"$1.00")"));
}

// The three renderings side by side for the cases where they differ.
TEST(Markup, RenderingDifferences) {
    // No merchant keys: the defaults in every rendering (message 39 here).
    for (Gen gen : {Q_rcpt_generate_html, Q_rcpt_generate_json, Q_rcpt_generate_xml}) {
        auto out = generate(gen, {});
        std::string info = fx::get(out.get(), "merch_merch_info");
        for (const char *t : {"Unknown Merchant Name", "Unknown Address", "Unknown Phone Number"}) {
            EXPECT_TRUE(has(info, t)) << info;
        }
    }
    // An order paid in full: HTML has no money block, JSON and XML have both.
    fx::KV full = {{"order_total", "10.00"}, {"amount", "10.00"}};
    EXPECT_FALSE(Q_hash_dict_has(generate(Q_rcpt_generate_html, full).get(), "cust_money"));
    EXPECT_TRUE(Q_hash_dict_has(generate(Q_rcpt_generate_html, full).get(), "cust_order_money"));
    auto json = generate(Q_rcpt_generate_json, full);
    EXPECT_EQ(jget(json, "cust_money"), R"({"subtotal":"$10.00","totalamount":"$10.00"})");
    EXPECT_EQ(jget(json, "cust_order_money"), R"({"subtotal":"$10.00","total":"$10.00"})");
    // Lane and response code: HTML interprets, JSON and XML pass through.
    fx::KV lane = {{"laneid", "-2"}, {"o_errorcode", "QUORVAN_CONNFAIL"}};
    std::string href = fx::get(generate(Q_rcpt_generate_html, lane).get(), "cust_reference");
    EXPECT_TRUE(has(href, R"(<span id="laneid" class="rcpt_group_val">1</span>)")) << href;
    EXPECT_TRUE(has(href, R"(<span id="resp_code" class="rcpt_group_val">Z3</span>)")) << href;
    std::string xref = fx::get(generate(Q_rcpt_generate_xml, lane).get(), "cust_reference");
    EXPECT_TRUE(has(xref, "<laneid>-2</laneid>")) << xref;
    EXPECT_FALSE(has(xref, "Z3"));
    // Line items: quantity one is kept, a note has no quantity or price.
    auto items =
        generate(Q_rcpt_generate_json, {{"line_items", R"([{"name":"A","qty":1,"price":"2","notes":"n"}])"}});
    EXPECT_EQ(jget(items, "cust_items"),
              R"([{"name":"A","qty":"1","price":"$2.00","type":"item"},{"name":"n","type":"note"}])");
    std::string xitems = fx::get(
        generate(Q_rcpt_generate_xml, {{"line_items", R"([{"name":"A","qty":"1"}])"}}).get(), "cust_items");
    EXPECT_EQ(xitems, "<items><item><name>A</name><qty>1</qty><type>item</type></item></items>");
    // The signature line of the structured renderings is ten characters.
    auto sig = generate(Q_rcpt_generate_json, {{"o_need_signature", "1"}});
    EXPECT_TRUE(has(jget(sig, "merch_signature"), R"("line":"X_________")"));
    EXPECT_FALSE(Q_hash_dict_has(sig.get(), "cust_signature"));
}

} // namespace
