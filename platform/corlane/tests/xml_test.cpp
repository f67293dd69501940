/*
 * Takes the XML interface through its full cycle: reading text into a tree, searching it with
 * XPath, editing or building nodes, and writing the tree out again. Doc owns a document and frees
 * it at the end of scope, while nodes are plain pointers into it and must not be used after it is
 * gone. Node sets and written texts have their own release calls, which the helpers texts and
 * write take care of. The last test also runs the external xmllint program on files in a temporary
 * directory.
 */
#include <corlane/xml.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// unique_ptr skips its deleter when it holds null, so a failed read needs no special handling.
struct DocDel {
    void operator()(Q_xml_doc_t *d) const { Q_xml_doc_destroy(d); }
};
using Doc = std::unique_ptr<Q_xml_doc_t, DocDel>;

// Passes the length explicitly, so the text need not end in a zero. A refused text gives an empty
// Doc; the message buffer starts empty, so err is well defined whatever the outcome.
Doc read_xml(const std::string &s, unsigned flags = 0, std::string *err = nullptr) {
    char e[256] = "";
    Doc d(Q_xml_read(s.data(), s.size(), flags, e, sizeof e));
    if (err != nullptr) {
        *err = e;
    }
    return d;
}

// A failed write becomes a visible marker, since building a string from null is undefined;
// comparisons then fail with readable output. The text is copied before it is freed.
std::string write(const Q_xml_doc_t *d, unsigned flags) {
    char *t = Q_xml_write(d, flags);
    std::string s = t != nullptr ? t : "<null>";
    Q_free(t);
    return s;
}

// Searches from the whole document, as the null node means no narrower starting point, and copies
// each match because the set is destroyed before returning. Matches keep the order of the set.
std::vector<std::string> texts(const Q_xml_doc_t *d, const char *query) {
    std::vector<std::string> out;
    Q_xml_nodeset_t *set = Q_xml_xpath(d, nullptr, query, nullptr, 0);
    for (size_t i = 0; i < Q_xml_nodeset_count(set); ++i) {
        out.emplace_back(Q_xml_nodeset_text(set, i));
    }
    Q_xml_nodeset_destroy(set);
    return out;
}

using Strings = std::vector<std::string>;

TEST(Xml, RequestBodyByPath) {
    Doc d = read_xml("<?xml version=\"1.0\"?>\n"
                     "<PaymentTrans>\n"
                     "  <Trans identifier=\"abc\">\n"
                     "    <!-- the amount -->\n"
                     "    <amount> 10.00 </amount>\n"
                     "    <empty/>\n"
                     "    <o_action>txnrequest</o_action>\n"
                     "  </Trans>\n"
                     "</PaymentTrans>");
    ASSERT_TRUE(d);
    Q_xml_nodeset_t *set = Q_xml_xpath(d.get(), nullptr, "PaymentTrans/Trans", nullptr, 0);
    ASSERT_EQ(Q_xml_nodeset_count(set), 1u);
    // The node belongs to the document, so it stays usable after the set that found it is
    // destroyed.
    Q_xml_node_t *trans = Q_xml_nodeset_node(set, 0);
    Q_xml_nodeset_destroy(set);
    EXPECT_STREQ(Q_xml_node_attribute(trans, "identifier"), "abc");
    // The path must match from the root element on, and this root has another name.
    EXPECT_EQ(Q_xml_find(d.get(), nullptr, "QuorvanTrans/Trans"), nullptr);
    // The comment and the white space between elements are gone.
    EXPECT_EQ(Q_xml_node_num_children(trans), 3u);
    Strings got;
    // A null name accepts every element. The text inside amount counts as one child and keeps its
    // spaces; empty has no child, and its text is an empty string rather than null, or the
    // concatenation below would be undefined.
    for (Q_xml_node_t *c = Q_xml_node_child(trans, nullptr); c != nullptr;
         c = Q_xml_node_next_element(c, nullptr)) {
        got.push_back(std::string(Q_xml_node_name(c)) + "=" + std::to_string(Q_xml_node_num_children(c)) +
                      ":" + Q_xml_node_text(c));
    }
    EXPECT_EQ(got, (Strings{"amount=1: 10.00 ", "empty=0:", "o_action=1:txnrequest"}));
}

TEST(Xml, HostileOrBrokenInputIsRefused) {
    // contains is a piece of the expected message, so a case passes only when it is refused for
    // the right reason. A document type is turned down in all three forms, internal, SYSTEM and
    // PUBLIC; the first would otherwise expand &b; to 32 characters. The last case is "<a"
    // followed by 199998 spaces and never closes its tag.
    struct Case {
        std::string text;
        const char *contains;
    } cases[] = {
        {"<!DOCTYPE r [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><r>&b;</r>", "document type"},
        {"<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r>&xxe;</r>", "document type"},
        {"<!DOCTYPE r PUBLIC \"-//x//y\" \"http://example.invalid/r.dtd\"><r/>", "document type"},
        {"<r><a>1</a>\n<b>2</r>", "line 2"},
        {"<r><a x=\"1></a></r>", "line 1"},
        {"<a/><b/>", "more than one root"},
        {"<a/>trailing", "text outside"},
        {"<a/><?xml version=\"1.0\"?>", "declaration"},
        {"<a x=\"1\" x=\"2\"/>", "repeated attribute"},
        {"<a X=\"1\" x=\"2\"/>", "repeated attribute"}, // read without case below
        {"", "no root"},
        {std::string(200000, ' ').replace(0, 1, "<").replace(1, 1, "a"), "line 1"},
    };
    for (const auto &c : cases) {
        // One case is 200000 characters long, so only its start goes into the failure output.
        SCOPED_TRACE(c.text.substr(0, 60));
        std::string err;
        // Only the case with an upper-case X is read without regard to case, which makes X and x
        // the same attribute name and therefore a repetition.
        EXPECT_FALSE(read_xml(c.text, c.text.find('X') != std::string::npos ? Q_XML_READ_NOCASE : 0, &err));
        EXPECT_NE(err.find(c.contains), std::string::npos) << err;
    }
    // 100000 open tags would exhaust the stack of a reader that recursed without a limit.
    std::string deep;
    for (int i = 0; i < 100000; ++i) {
        deep += "<a>";
    }
    std::string err;
    EXPECT_FALSE(read_xml(deep, 0, &err));
    std::string closed = deep;
    for (int i = 0; i < 100000; ++i) {
        closed += "</a>";
    }
    // This text is balanced, so depth is the only possible ground for refusal, and here the
    // message can be checked.
    EXPECT_FALSE(read_xml(closed, 0, &err));
    EXPECT_NE(err.find("deeper than 1000"), std::string::npos) << err;

    // An entity reference that nothing declares stays text; nothing expands.
    Doc d = read_xml("<r a=\"&lt;&#x1F600;\">&amp;&unknown;</r>");
    ASSERT_TRUE(d);
    // &amp; turns into a single ampersand and &unknown; is kept literally, which gives two
    // ampersands in a row.
    EXPECT_STREQ(Q_xml_node_text(Q_xml_doc_root(d.get())), "&&unknown;");
    // The character reference is decoded to the four UTF-8 bytes of U+1F600.
    EXPECT_STREQ(Q_xml_node_attribute(Q_xml_doc_root(d.get()), "a"), "<\xF0\x9F\x98\x80");
}

TEST(Xml, DeviceRepliesSearchedWithoutCase) {
    Doc d = read_xml("<Reply><Response>0</Response><RESPONSETEXT>OK</RESPONSETEXT>"
                     "<Var ID=\"Payment.Step\">StartEmv</Var>"
                     "<Events><Event Page=\"page%2Fshow%3Fpath%3Dmain\"><button>1</button></Event>"
                     "<event page=\"other\">x</event></Events></Reply>",
                     Q_XML_READ_NOCASE);
    ASSERT_TRUE(d);
    // The flag given when reading also governs later searches: names in the query match names in
    // the document in whatever case either is written.
    EXPECT_EQ(texts(d.get(), "//response/text()"), Strings{"0"});
    EXPECT_EQ(texts(d.get(), "//responseText/text()"), Strings{"OK"});
    // Element and attribute names ignore case, while the returned text keeps its own.
    EXPECT_EQ(texts(d.get(), "//*[@id='Payment.Step']"), Strings{"StartEmv"});
    // Both spellings of the element are found, in document order, and the percent escapes come
    // back undecoded.
    EXPECT_EQ(texts(d.get(), "//event[@page]/@page"), (Strings{"page%2Fshow%3Fpath%3Dmain", "other"}));
    Q_xml_node_t *ev = Q_xml_find(d.get(), nullptr, "//Event[@Page]");
    ASSERT_NE(ev, nullptr);
    EXPECT_STREQ(Q_xml_node_name(Q_xml_node_child(ev, nullptr)), "button");
    EXPECT_EQ(Q_xml_node_child_nocase(Q_xml_doc_root(d.get()), "RESPONSE"),
              Q_xml_find(d.get(), nullptr, "/reply/response"));

    // Without the flag names keep their case.
    Doc exact = read_xml("<Reply><Response>0</Response></Reply>");
    // A search that finds nothing gives null, not an empty string.
    EXPECT_EQ(Q_xml_find_text(exact.get(), nullptr, "//response/text()"), nullptr);
    EXPECT_STREQ(Q_xml_find_text(exact.get(), nullptr, "//Response/text()"), "0");

    char err[256];
    // A malformed query returns null with a message, and so does a valid one such as count(//a),
    // whose result is a number and not a set of nodes.
    EXPECT_EQ(Q_xml_xpath(d.get(), nullptr, "//a[", err, sizeof err), nullptr);
    EXPECT_NE(std::string(err).find("bad query"), std::string::npos);
    EXPECT_EQ(Q_xml_xpath(d.get(), nullptr, "count(//a)", err, sizeof err), nullptr);
}

TEST(Xml, TerminalFilesSearchedAndEdited) {
    Doc keys = read_xml(
        "<injected-keys><result>0</result><message>"
        "<key key-id=\"4\" key-type-description=\"PIN\"/><key key-id=\"\" key-type-description=\"x\"/>"
        "<key key-id=\"1\" key-type-description=\"\"/></message></injected-keys>");
    ASSERT_TRUE(keys);
    EXPECT_STREQ(Q_xml_find_text(keys.get(), nullptr, "/injected-keys/result"), "0");
    // Only the key with the empty key-id drops out; the one with an empty description still
    // counts.
    EXPECT_EQ(texts(keys.get(), "/injected-keys/message/key[@key-id!='']/@key-id"), (Strings{"4", "1"}));

    Doc wl = read_xml(
        "<r><white_list><range from=\"0\" to=\"9\"/><range from=\"00\" to=\"99\"/></white_list></r>");
    Q_xml_node_t *list = Q_xml_find(wl.get(), nullptr, "//white_list");
    ASSERT_EQ(Q_xml_node_num_children(list), 2u);
    // When several children share the name, the first is returned, hence 9 and not 99.
    EXPECT_STREQ(Q_xml_node_attribute(Q_xml_node_child(list, "range"), "to"), "9");

    Doc conf =
        read_xml("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                 "<EMVTables comment=\"x\"><CLKernels><Kernel Id=\"00\" comment=\"k\"/><Kernel Id=\"02\"/>"
                 "<Kernel Id=\"03\"/></CLKernels><ordanel><loadid>old</loadid></ordanel></EMVTables>");
    ASSERT_TRUE(conf);
    // The loop depends on the set staying fixed: its members no longer match the query once their
    // attribute is removed, yet both must still be visited.
    Q_xml_nodeset_t *commented = Q_xml_xpath(conf.get(), nullptr, "//*[@comment]", nullptr, 0);
    for (size_t i = 0; i < Q_xml_nodeset_count(commented); ++i) {
        EXPECT_TRUE(Q_xml_node_remove_attribute(Q_xml_nodeset_node(commented, i), "comment"));
    }
    Q_xml_nodeset_destroy(commented);
    Q_xml_nodeset_t *kernels = Q_xml_xpath(conf.get(), nullptr, "//CLKernels/Kernel", nullptr, 0);
    for (size_t i = 0; i < Q_xml_nodeset_count(kernels); ++i) {
        Q_xml_node_t *k = Q_xml_nodeset_node(kernels, i);
        // strcasecmp must not be given null, which holds because each Kernel above has an Id.
        // Kernels 02 and 03 go and 00 stays; a removed node is not touched again in the loop.
        if (strcasecmp(Q_xml_node_attribute(k, "Id"), "00") != 0) {
            EXPECT_TRUE(Q_xml_node_remove(k));
        }
    }
    Q_xml_nodeset_destroy(kernels);
    // The query ends in text(), so the result is the text node within loadid and not the element.
    // The new text is given raw, and the writer escapes its angle brackets.
    Q_xml_node_t *loadid = Q_xml_find(conf.get(), nullptr, "//ordanel/loadid/text()");
    ASSERT_NE(loadid, nullptr);
    EXPECT_TRUE(Q_xml_node_set_text(loadid, "new<id>"));
    EXPECT_EQ(write(conf.get(), Q_XML_WRITE_DECLARATION),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<EMVTables><CLKernels><Kernel Id=\"00\"/></CLKernels><ordanel><loadid>new&lt;id&gt;</loadid>"
              "</ordanel></EMVTables>");
}

// Builds a tree from nothing and compares the exact output of each writing mode, then trims the
// tree and checks what remains.
TEST(Xml, BuildAndWriteInEachMode) {
    Doc d(Q_xml_create_doc("money"));
    Q_xml_node_t *root = Q_xml_doc_root(d.get());
    EXPECT_EQ(Q_xml_node_num_children(root), 0u);
    Q_xml_node_t *sub = Q_xml_node_add_child(root, "subtotal", "9.00");
    Q_xml_node_add_child(root, "name", "O'Brien \"&\" Sons");
    // A null text creates an element without a text child, so qty later becomes its only child.
    Q_xml_node_t *item = Q_xml_node_add_child(root, "item", nullptr);
    EXPECT_TRUE(Q_xml_node_insert_attribute(item, "id", "a"));
    EXPECT_TRUE(Q_xml_node_insert_attribute(item, "class", "rcpt_val"));
    EXPECT_TRUE(Q_xml_node_insert_attribute(item, "id", "b'c")); // replaces, keeps its place
    Q_xml_node_add_child(item, "qty", "1");
    // The document node sits above the root element and counts it as its single child.
    EXPECT_EQ(Q_xml_node_num_children(Q_xml_doc_node(d.get())), 1u);
    EXPECT_EQ(Q_xml_node_num_children(root), 3u);
    EXPECT_EQ(Q_xml_node_parent(sub), root);

    // This flag escapes both kinds of quote in text as well. Without it, as in the next check,
    // quotes in text stay as they are, and so does the apostrophe in an attribute, whose value is
    // enclosed in double quotes.
    EXPECT_EQ(write(d.get(), Q_XML_WRITE_QUOTES),
              "<money><subtotal>9.00</subtotal><name>O&apos;Brien &quot;&amp;&quot; Sons</name>"
              "<item id=\"b&apos;c\" class=\"rcpt_val\"><qty>1</qty></item></money>");
    EXPECT_EQ(write(d.get(), Q_XML_WRITE_DECLARATION),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<money><subtotal>9.00</subtotal><name>O'Brien \"&amp;\" Sons</name>"
              "<item id=\"b'c\" class=\"rcpt_val\"><qty>1</qty></item></money>");
    // Flags combine. Only elements that contain other elements are broken over lines, because
    // spaces added around text would change its value; no line break follows the root.
    EXPECT_EQ(write(d.get(), Q_XML_WRITE_DECLARATION | Q_XML_WRITE_INDENT),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<money>\n"
              "  <subtotal>9.00</subtotal>\n"
              "  <name>O'Brien \"&amp;\" Sons</name>\n"
              "  <item id=\"b'c\" class=\"rcpt_val\">\n"
              "    <qty>1</qty>\n"
              "  </item>\n"
              "</money>");
    // Writes a single element with its contents, and the caller frees the result.
    char *frag = Q_xml_node_write(item, 0);
    EXPECT_STREQ(frag, "<item id=\"b'c\" class=\"rcpt_val\"><qty>1</qty></item>");
    Q_free(frag);

    EXPECT_TRUE(Q_xml_node_remove_attribute(item, "id"));
    // The attribute is already gone, so a second removal reports false.
    EXPECT_FALSE(Q_xml_node_remove_attribute(item, "id"));
    EXPECT_TRUE(Q_xml_node_remove(sub));
    // Removes the contents but not the attributes, so item is written as an empty tag that still
    // has its class.
    Q_xml_node_remove_children(item);
    EXPECT_EQ(write(d.get(), 0),
              "<money><name>O'Brien \"&amp;\" Sons</name><item class=\"rcpt_val\"/></money>");
    // The document node itself cannot be taken out.
    EXPECT_FALSE(Q_xml_node_remove(Q_xml_doc_node(d.get())));

    // A null name gives a document without a root; the first element added to its document node
    // then takes that place.
    Doc empty(Q_xml_create_doc(nullptr));
    EXPECT_EQ(Q_xml_doc_root(empty.get()), nullptr);
    EXPECT_NE(Q_xml_node_add_child(Q_xml_doc_node(empty.get()), "variable", nullptr), nullptr);
    EXPECT_EQ(write(empty.get(), 0), "<variable/>");
}

TEST(Xml, WriterOutputIsWellFormedForTrickyText) {
    // XML 1.0 has no way to carry the four control characters, so they disappear. The bytes FF and
    // C0 are not valid UTF-8 and each turns into U+FFFD, the bytes EF BF BD below. Tab, carriage
    // return and line feed must survive, although XML parsers normalise them when they appear
    // literally, above all in attributes.
    const std::string tricky =
        "<&'\"]]> ctl:\x01\x08\x0B\x1F tab\t cr\r nl\n 4-byte:\xF0\x9F\x98\x80 bad:\xFF\xC0 end";
    const std::string clean =
        "<&'\"]]> ctl: tab\t cr\r nl\n 4-byte:\xF0\x9F\x98\x80 bad:\xEF\xBF\xBD\xEF\xBF\xBD end";
    std::string dir = (std::filesystem::temp_directory_path() / "corlane_xml_XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the string's own buffer, so from here on dir holds the
    // real name.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    for (unsigned flags : {0u, 32u, 64u, 72u}) {
        SCOPED_TRACE(flags);
        Doc d(Q_xml_create_doc("r"));
        Q_xml_node_t *root = Q_xml_doc_root(d.get());
        // XML does not allow these names, so the writer has to alter them: the space becomes an
        // underscore, a leading digit gets one in front, and a:b:c ends up as a_b_c.
        Q_xml_node_t *v = Q_xml_node_add_child(root, "Ref No", tricky.c_str());
        Q_xml_node_add_child(root, "1st", "x");
        Q_xml_node_add_child(root, "a:b:c", "x");
        ASSERT_TRUE(Q_xml_node_insert_attribute(v, "a b", tricky.c_str()));
        // Two different names in the tree that become one when written. Both appearing in the
        // output would be a repeated attribute, so only one can be written; the check after
        // reading back expects the first.
        ASSERT_TRUE(Q_xml_node_insert_attribute(v, "a_b", "same name once written"));
        std::string text = write(d.get(), flags);
        std::string path = dir + "/out" + std::to_string(flags) + ".xml";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // xmllint opens it.
        std::ofstream(path) << text;
        // xmllint exits with 0 only for well-formed input; it must be on the search path for this
        // test to pass.
        EXPECT_EQ(std::system(("xmllint --noout " + path + " 2>&1").c_str()), 0) << text;

        // Reading it back gives the text minus what XML cannot carry.
        std::string err;
        Doc back = read_xml(text, 0, &err);
        ASSERT_TRUE(back) << err;
        Q_xml_node_t *bv = Q_xml_find(back.get(), nullptr, "/r/Ref_No");
        ASSERT_NE(bv, nullptr) << text;
        EXPECT_EQ(Q_xml_node_text(bv), clean);
        EXPECT_EQ(std::string(Q_xml_node_attribute(bv, "a_b")), clean);
        EXPECT_NE(Q_xml_find(back.get(), nullptr, "/r/_1st"), nullptr);
        EXPECT_NE(Q_xml_find(back.get(), nullptr, "/r/a_b_c"), nullptr);
    }
    std::filesystem::remove_all(dir);
}

} // namespace
