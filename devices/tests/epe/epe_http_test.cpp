// The EPE HTTP backend: the request bytes each send makes, the replies each
// receive accepts or refuses, the reply dictionary and TLV set, the status
// table, the display helpers and the trace.
#include "epe_fixture.h"
#include "support/image_test_util.h"

#include <corlane/xml.h>
#include <telvar/tlv.h>

#include <tuple>

using namespace epet;

namespace {

// Checks the HTTP backend without a terminal: the fixture catches outgoing bytes in written(), and
// replies are appended by hand to the handle's read parser, so a request and its reply are both
// plain strings. Backend calls run inside on_loop, and the log is read outside it. A send marks
// its reply as awaited, and a later send must see that reply arrive or expire before it writes.
// Cases in a loop therefore clear the operation state, the parser or the awaited flag first, or
// one case would decide the next. The later tests go through reply parsing, page events, file
// reading, pole display updates, status texts and the trace.
class EpeHttp : public EpeTest {};

// Builds a whole reply with Content-Length taken from the body, so the receiver sees it as
// complete: "response=0" gives 10. The length line follows the headers directly, so a non-empty
// headers argument has to end in CRLF.
std::string http(const std::string &status, const std::string &headers, const std::string &body) {
    return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Pins the request down to the byte, then shows that a second send is held back until the first
// reply has been read away.
TEST_F(EpeHttp, RequestBytes) {
    on_loop(h, [&] {
        Q_hash_dict_t *q = Q_hash_dict_create(4, 75, 0);
        Q_hash_dict_insert(q, "path", "pinpad/stock_main.html");
        Q_hash_dict_insert(q, "a b", "x&y");
        ASSERT_EQ(QD_epe_send_get(h, nullptr, "page/show", q, 0, "show"), EPE_SENT);
        std::string ua = QD_product_desc();
        // "page/show" gains the /cgi-bin/ prefix, while the later path that already begins with
        // /CGI-BIN/ goes out unchanged, so the prefix is recognised in either case. In the query
        // the slash becomes %2F, the space %20 and the ampersand %26, and the pairs keep their
        // insertion order.
        EXPECT_EQ(written(), "GET /cgi-bin/page/show?path=pinpad%2Fstock_main.html&a%20b=x%26y HTTP/1.1\r\n"
                             "Connection: Keep-Alive\r\nAccept-Encoding: identity\r\nHost: term:1\r\n"
                             "Content-Type: text/plain\r\nUser-Agent: " +
                                 ua + "\r\n\r\n");
        // This flag is what makes the next send look for a reply before it writes.
        EXPECT_TRUE(d()->response_awaited);
        // A send while that reply is awaited reads it first: none has come,
        // so nothing more is written.
        written().clear();
        ASSERT_EQ(QD_epe_send_get(h, nullptr, "/CGI-BIN/platform/date/get", nullptr, 0, "date"), EPE_WAIT);
        EXPECT_EQ(written(), "");
        // Once it has come it is dropped and the request goes out.
        reply(http("200 OK", "", "response=0"));
        ASSERT_EQ(QD_epe_send_get(h, nullptr, "/CGI-BIN/platform/date/get", nullptr, 0, "date"), EPE_SENT);
        EXPECT_EQ(written().rfind("GET /CGI-BIN/platform/date/get HTTP/1.1\r\n", 0), 0u) << written();
        // The old reply is gone to its last byte, so it can't be taken for the answer to the date
        // request.
        EXPECT_TRUE(Q_parser_is_empty(h->read_parser));
    });
    EXPECT_NE(log().find("Discarded hanging response from previous write"), std::string::npos);
}

// What a send finds of the reply to the request before it: none yet (it
// waits), none once that reply's wait ran out, part of it or all of it
// left when the operation ended.  A reply given up is dropped with every
// byte of it that comes, never read as the next reply.
TEST_F(EpeHttp, ReplyToThePreviousRequestAtTheNextSend) {
    struct Case {
        const char *name;
        std::string before_end; // read when the operation ends ("": none)
        std::string after_end;  // read after it
        // How far the manual clock moves between the two sends. The first send allows 5000 ms, so
        // 4999 still waits and 5000 has run out.
        int64_t advance_ms;
        int result;
        // Whether the log says the reply never came. It is false both while the send still waits
        // and when the whole reply was there to be dropped.
        bool given_up;
    };
    const std::string whole = http("200 OK", "", "response=0");
    // The 30-byte cut falls inside the header name: the status line with its CRLF is 17 bytes, and
    // the next 13 are "Content-Lengt". The operation thus ends with the headers unfinished and the
    // reply's length not yet known.
    const Case cases[] = {
        {"none yet", "", "", 4999, EPE_WAIT, false},
        {"none in its time", "", "", 5000, EPE_SENT, true},
        {"part of it", whole.substr(0, 30), whole.substr(30), 0, EPE_SENT, true},
        {"all of it", whole, "", 0, EPE_SENT, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // log() keeps adding to what it returned before, so the search below starts at this
        // offset. Otherwise the line logged by an earlier case would satisfy a later one.
        size_t seen = log().size();
        on_loop(h, [&] {
            reset();
            Q_parser_clear(h->read_parser);
            // The "none yet" case ends with its reply still awaited. Without this the first send
            // of the next case would wait instead of going out.
            d()->response_awaited = false;
            ASSERT_EQ(QD_epe_send_get(h, nullptr, "page/show", nullptr, 5000, "show"), EPE_SENT);
            // Stopped before the clock moves, so that it can't fire during the advance and end the
            // operation. What is measured is the wait for the reply alone.
            Q_event_timer_stop(h->op_timer);
            written().clear();
            if (!c.before_end.empty()) {
                reply(c.before_end);
                // Stands for the end of the operation, with part or all of the reply already in
                // the buffer.
                QD_messaging_clear_pending_messages(h);
            }
            reply(c.after_end);
        });
        Q_clock_advance_ms(c.advance_ms);
        on_loop(h, [&] {
            EXPECT_EQ(QD_epe_send_get(h, nullptr, "platform/date/get", nullptr, 0, "date"), c.result);
            EXPECT_EQ(written().empty(), c.result == EPE_WAIT) << written();
            // This holds for all four cases. In "part of it" the remaining bytes came after the
            // reply was given up, and they have to be swallowed as well.
            EXPECT_TRUE(Q_parser_is_empty(h->read_parser));
        });
        EXPECT_EQ(log().find("never came: giving it up before date", seen) != std::string::npos, c.given_up);
    }
}

// Takes the body from the captured request and lets xmllint judge it, so the escaping is checked
// by an independent parser and not by comparing strings alone.
TEST_F(EpeHttp, VariablesPostIsWellFormedXml) {
    REQUIRE_TOOL("xmllint");
    testutil::TempDir tmp;
    std::string body;
    on_loop(h, [&] {
        Q_hash_dict_t *vars = Q_hash_dict_create(4, 75, 0);
        // The quotes belong to the value. The ampersand and angle brackets would break the
        // document if they were written unescaped.
        Q_hash_dict_insert(vars, "form.Title", "\"Sale & <Refund>\"");
        Q_hash_dict_insert(vars, "beep", "1");
        Q_hash_dict_t *emv = Q_hash_dict_create(4, 75, 0);
        // Tags travel in a dictionary of their own. Their ids get the "Emv.Tag." prefix in the
        // body, and they come after the plain variables.
        Q_hash_dict_insert(emv, "9F02", "000000001000");
        ASSERT_EQ(QD_epe_send_post(h, nullptr, "variable/set", vars, emv, 0, "set vars"), EPE_SENT);
        // The first blank line ends the headers, and the body starts 4 bytes further on.
        size_t at = written().find("\r\n\r\n");
        ASSERT_NE(at, std::string::npos);
        body = written().substr(at + 4);
        EXPECT_NE(written().find("POST /cgi-bin/variable/set HTTP/1.1\r\n"), std::string::npos);
        EXPECT_NE(written().find("Content-Type: text/xml\r\n"), std::string::npos);
        EXPECT_NE(written().find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                  std::string::npos);
    });
    EXPECT_EQ(body.rfind("<?xml", 0), 0u) << body;
    size_t title = body.find("id=\"form.Title\""), beep = body.find("id=\"beep\""),
           tag = body.find("id=\"Emv.Tag.9F02\">000000001000<");
    // npos is the largest size_t, so a missing title fails here and a missing beep fails the next
    // comparison. A missing tag would pass both, which is why it has a check of its own.
    EXPECT_LT(title, beep);
    EXPECT_LT(beep, tag);
    EXPECT_NE(tag, std::string::npos) << body;
    testutil::write_file(tmp / "v.xml", body.data(), body.size());
    std::string out;
    EXPECT_EQ(testutil::run("xmllint --noout " + testutil::q(tmp / "v.xml"), &out), 0) << out << body;
}

// Sends the same file through the raw and the buffer form and compares the requests, then checks
// that bad arguments are refused before anything is queued.
TEST_F(EpeHttp, FilePutAndBadArguments) {
    on_loop(h, [&] {
        // The leading zero and the 0xff show that the body goes by its length and is not handled
        // as text.
        static const uint8_t data[] = {0, 1, 2, 0xff};
        ASSERT_EQ(QD_epe_send_file_put_raw(h, nullptr, "pinpad/files/a b.png", data, 4, 0, "file put"),
                  EPE_SENT);
        EXPECT_EQ(written().rfind("POST /cgi-bin/file/put?path=pinpad%2Ffiles%2Fa%20b.png HTTP/1.1\r\n", 0),
                  0u);
        EXPECT_NE(written().find("Content-Type: application/octet-stream\r\n"), std::string::npos);
        // The length is given explicitly because the literal starts with a NUL and would otherwise
        // make an empty string.
        EXPECT_EQ(written().substr(written().size() - 4), std::string("\0\1\2\xff", 4));
        // The buffer form sends the same bytes and takes the buffer.
        const std::string raw = written();
        written().clear();
        // No reply is supplied in this test, so the flag is dropped by hand. Otherwise the second
        // send would return EPE_WAIT and write nothing.
        d()->response_awaited = false;
        Q_buf_t *b = Q_buf_create(4);
        Q_buf_add(b, data, 4);
        ASSERT_EQ(QD_epe_send_file_put(h, nullptr, "pinpad/files/a b.png", b, 0, "file put"), EPE_SENT);
        EXPECT_EQ(written(), raw);
        written().clear();
        d()->response_awaited = false;
        // A new buffer is needed because the previous send took the first one.
        b = Q_buf_create(4);
        Q_buf_add(b, data, 4);
        // A null path and an empty path are both refused, with an error that names the request by
        // the description passed in.
        EXPECT_EQ(QD_epe_send_file_put(h, nullptr, nullptr, b, 0, "file put"), EPE_ERROR);
        EXPECT_EQ(QD_epe_send_file_put_raw(h, nullptr, "", data, 4, 0, "file put"), EPE_ERROR);
        EXPECT_EQ(h->result, QD_RESULT_INVALIDUSE);
        EXPECT_EQ(result("error"), "Failed to send file put: invalid function parameters");
        EXPECT_EQ(QD_epe_send_raw(h, nullptr, 3, "x", 0, nullptr, 0, 0, "odd"), EPE_ERROR);
        // written() was cleared before the refused calls, so this covers all three of them: none
        // queued even a partial request.
        EXPECT_EQ(written(), "");
    });
}

// One reply and what the receive should make of it. A pair with an empty value means that the key
// is absent or empty.
struct ReplyCase {
    const char *name;
    std::string bytes;
    int result;
    std::vector<std::pair<std::string, std::string>> values; // expected pairs
    // Compared as a prefix, and only for EPE_ERROR, so the detail that the JSON or XML parser
    // appends is not pinned.
    std::string error = "";
};

// Feeds each reply to a single receive and checks the result, the values and the awaited flag. The
// name "r" given to the receive is the one that appears in the error texts.
TEST_F(EpeHttp, RepliesAndWhatTheyGive) {
    // The second mark is the first one encoded again, with each byte taken as a character of its
    // own: EF becomes C3 AF, BB becomes C2 BB and BF becomes C2 BF. Both have to be stripped, or
    // the first key would not be "response".
    const std::string bom = "\xEF\xBB\xBF", bom2 = "\xC3\xAF\xC2\xBB\xC2\xBF";
    // Text values are trimmed, and a text with nothing before its first "=" is kept whole under
    // "response". Nested JSON names are joined with dots down to five levels: a.b.c.d.e is kept,
    // while p.q.r.s.t.u has six and gives nothing. The two 5-byte chunks join to "response=7". A
    // reply with neither a length nor chunking is an error, whereas one that states 9 bytes and
    // brings 4 is still waited for.
    const ReplyCase cases[] = {
        {"text lines",
         http("200 OK", "", "response=0\nresponseText= OK \n"),
         EPE_SENT,
         {{"response", "0"}, {"responseText", "OK"}}},
        {"text beginning with =",
         http("200 OK", "Content-Type: text/plain\r\n", "=a=b"),
         EPE_SENT,
         {{"response", "=a=b"}}},
        {"utf-8 mark", http("200 OK", "", bom + "response=1"), EPE_SENT, {{"response", "1"}}},
        {"mark encoded twice",
         http("200 OK", "Content-Type: charset=utf-8\r\n", bom2 + "response=2"),
         EPE_SENT,
         {{"response", "2"}}},
        {"json nested",
         http(
             "200 OK", "Content-Type: application/json\r\n",
             R"({"Emv":{"Tag":{"9F02":"000000001000","Encrypted":{"57":"AB12"}}},"Payment":{"Step":"CLEMV","n":3,"ok":true},"list":[1,2],)"
             R"("a":{"b":{"c":{"d":{"e":"five"}}}},"p":{"q":{"r":{"s":{"t":{"u":"six"}}}}}})"),
         EPE_SENT,
         {{"Emv.Tag.9F02", "000000001000"},
          {"Emv.Tag.Encrypted.57", "AB12"},
          {"Payment.Step", "CLEMV"},
          {"Payment.n", "3"},
          {"Payment.ok", "true"},
          {"a.b.c.d.e", "five"},
          {"p.q.r.s.t.u", ""}}},
        {"xml ids",
         http("200 OK", "Content-Type: text/xml\r\n",
              "<?xml version=\"1.0\"?><Response><!-- c --><var id=\"serial\">EPE00001</var>"
              "<response>0</response><responseText>fine</responseText></Response>"),
         EPE_SENT,
         {{"serial", "EPE00001"}, {"response", "0"}, {"responseText", "fine"}}},
        {"404 passed on", http("404 Not Found", "", "response=9"), EPE_SENT, {{"response", "9"}}},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nrespo\r\n5\r\nnse=7\r\n0\r\n\r\n",
         EPE_SENT,
         {{"response", "7"}}},
        {"500",
         http("500 Internal Server Error", "", ""),
         EPE_ERROR,
         {},
         "Failed to receive r: http error: (500) Internal Server Error"},
        {"403",
         http("403 Forbidden", "", ""),
         EPE_ERROR,
         {},
         "Failed to receive r: http error: (403) Forbidden"},
        {"no length",
         "HTTP/1.1 200 OK\r\n\r\nresponse=0",
         EPE_ERROR,
         {},
         "Failed to receive r: http error: "},
        {"bad json",
         http("200 OK", "Content-Type: text/json\r\n", "{"),
         EPE_ERROR,
         {},
         "Failed to receive r: json error: "},
        {"bad xml",
         http("200 OK", "Content-Type: application/xml\r\n", "<a>"),
         EPE_ERROR,
         {},
         "Failed to receive r: xml error: "},
        {"incomplete", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nresp", EPE_WAIT, {}},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        on_loop(h, [&] {
            reset();
            Q_parser_clear(h->read_parser);
            // Set as a send would leave it. The receive has to drop it on success and on failure
            // alike, and keep it while the reply is incomplete, since the next send relies on it.
            d()->response_awaited = true;
            reply(c.bytes);
            QD_epe_response_t r = QD_epe_receive(h, nullptr, true, "r");
            EXPECT_EQ(r.result, c.result);
            EXPECT_EQ(d()->response_awaited, c.result == EPE_WAIT);
            for (const auto &[k, v] : c.values) {
                const char *got = r.values != nullptr ? Q_hash_dict_get(r.values, k.c_str()) : nullptr;
                EXPECT_EQ(got != nullptr ? got : "", v) << k;
            }
            if (c.result == EPE_ERROR) {
                EXPECT_EQ(result("error").rfind(c.error, 0), 0u) << result("error");
                EXPECT_EQ(h->result, QD_RESULT_GENERICFAIL);
            }
            // Emv.Tag.9F02 goes into the TLV set as well as the values. Emv.Tag.Encrypted.57 stays
            // a plain value, so its data can't be mistaken for the clear tag 57.
            if (std::string(c.name) == "json nested") {
                EXPECT_TRUE(Q_tlv_tag_get_data_raw(r.tags, "9F02") != nullptr);
                EXPECT_EQ(Q_tlv_tag_get_data_raw(r.tags, "57"), nullptr);
            }
            // Called for failed and waiting receives too, where parts of the response may never
            // have been filled in.
            QD_epe_response_clean(&r);
        });
    }
    // The discarding read refuses every 4xx, 404 too.
    on_loop(h, [&] {
        reset();
        Q_parser_clear(h->read_parser);
        reply(http("404 Not Found", "", ""));
        EXPECT_EQ(QD_epe_receive_discard(h, nullptr, true, "pole"), EPE_ERROR);
        EXPECT_EQ(result("error"), "Failed to receive pole: http error: (404) Not Found");
        reply(http("200 OK", "", "junk"));
        // This read starts at the 200 status line only if the refused 404 was consumed. The body
        // "junk" is no key=value text and doesn't matter here.
        EXPECT_EQ(QD_epe_receive_discard(h, nullptr, true, "pole"), EPE_SENT);
    });
}

// Page events are kept as an ordered list and not as a dictionary, because one page can report
// several events and a second would replace the first.
TEST_F(EpeHttp, PageEventsInTheirOrder) {
    // The page attribute is an encoded request, page/show?path=pinpad/stock_main.html. After
    // decoding, the event is filed under the value of path, while "page%2Fevent" has no query and
    // keeps its own name.
    const std::string page = "page%2Fshow%3Fpath%3Dpinpad%2Fstock_main.html";
    // The code nested in the response element comes out as "response". The event with an empty
    // text and the event without a page give no entry, so six elements become four pairs.
    const std::string xml = "<?xml version=\"1.0\"?><Response><response><code>0</code></response>"
                            "<event page=\"" +
                            page + "\"><Button>OK</Button></event><event page=\"" + page +
                            "\"><Button>Cancel</Button></event><event page=\"page%2Fevent\">tapped</event>"
                            "<event page=\"empty\"></event><event>no page</event></Response>";
    on_loop(h, [&] {
        d()->response_awaited = true;
        reply(http("200 OK", "Content-Type: text/xml\r\n", xml));
        QD_epe_ev_response_t ev = QD_epe_receive_page_events(h, nullptr, true, "events");
        EXPECT_EQ(ev.result, EPE_SENT);
        EXPECT_EQ(ev.status, 200);
        const std::vector<std::pair<std::string, std::string>> want = {{"response", "0"},
                                                                       {"pinpad/stock_main.html", "OK"},
                                                                       {"pinpad/stock_main.html", "Cancel"},
                                                                       {"page/event", "tapped"}};
        EXPECT_EQ(ev.values, want);
        // The index counts the events of that page from 0, so 1 is the second one. The page name
        // is matched without regard to case.
        EXPECT_STREQ(QD_epe_ev_value(&ev, "PINPAD/Stock_Main.html", 1), "Cancel");
        EXPECT_EQ(QD_epe_ev_value(&ev, "pinpad/stock_main.html", 2), nullptr);
        // Released before ev is assigned again below, or the first list would be lost.
        QD_epe_ev_response_clean(&ev);
        // A page that does not decode fails the read.
        reply(http("200 OK", "Content-Type: text/xml\r\n", "<r><event page=\"a%zz\">x</event></r>"));
        ev = QD_epe_receive_page_events(h, nullptr, true, "events");
        EXPECT_EQ(ev.result, EPE_ERROR);
        EXPECT_EQ(h->result, QD_RESULT_GENERICFAIL);
        // The decoding error is reported as it is, without the "Failed to receive" prefix of the
        // HTTP and parser errors.
        EXPECT_EQ(result("error"), "Failed to decode query string");
        QD_epe_ev_response_clean(&ev);
    });
}

// Sets up the file state key by key, as a file download would leave it, and checks which missing
// or wrong piece is reported.
TEST_F(EpeHttp, FileReadAsXml) {
    struct Case {
        const char *path;  // nullptr: no key
        const char *data;  // nullptr: no key
        // Stated apart from the data, so that a length of 0 can be tried beside data that is
        // there.
        int64_t len;       // -1: no key, else the stated length
        int type;          // -1: no key
        std::string error; // "" for a document
    };
    const std::string good = "<?xml version=\"1.0\"?><EMVTables><Aid>A0000000031010</Aid></EMVTables>";
    // The rows follow the checks in order: data, length, content type, the opening declaration,
    // then the parse. A document without a declaration is refused although "<EMVTables/>" is well
    // formed, and so is a bare "<?xml". The upper-case "<?XML" gets past the opening check and
    // fails in the parser.
    const Case cases[] = {
        {nullptr, nullptr, -1, -1, "file data missing (file: missing file)"},
        {"EMV_CONF.XML", "x", -1, 3, "file data length missing (file: EMV_CONF.XML)"},
        {"EMV_CONF.XML", "x", 0, 3, "file data length missing (file: EMV_CONF.XML)"},
        {"EMV_CONF.XML", "x", 1, -1, "file data content type missing (file: EMV_CONF.XML)"},
        {"EMV_CONF.XML", "x", 1, 1, "invalid content type of text/xml (file: EMV_CONF.XML)"},
        {"EMV_CONF.XML", "<?xml", 5, 3, "file is not XML (file: EMV_CONF.XML)"},
        {"EMV_CONF.XML", "<EMVTables/>", 12, 3, "file is not XML (file: EMV_CONF.XML)"},
        {"EMV_CONF.XML", "<?XML version='1.0'?><a>", 24, 3, "failed to parse XML doc ("},
        {"EMV_CONF.XML", good.c_str(), static_cast<int64_t>(good.size()), 3, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        on_loop(h, [&] {
            reset();
            if (c.path != nullptr) {
                Q_hash_multi_u64_insert_str(st(), EPE_FILE_PATH, c.path);
            }
            if (c.data != nullptr) {
                Q_hash_multi_u64_insert_bytes(st(), EPE_FILE_DATA, c.data, std::strlen(c.data));
            }
            // A length of 0 is stored and -1 leaves the key out. Both must give the same "length
            // missing" error.
            if (c.len >= 0) {
                Q_hash_multi_u64_insert_uint(st(), EPE_FILE_LEN, static_cast<uint64_t>(c.len));
            }
            if (c.type >= 0) {
                Q_hash_multi_u64_insert_uint(st(), EPE_FILE_TYPE, static_cast<uint64_t>(c.type));
            }
            // Filled beforehand to show that a successful call empties the buffer and doesn't
            // leave an old message in it.
            char err[128] = "stale";
            Q_xml_doc_t *doc = QD_epe_bin_to_xml(h, err, sizeof err);
            // For the good document the expected prefix is empty and matches anything, so the
            // check that err is "" further down is the one that counts there.
            EXPECT_EQ(std::string(err).rfind(c.error, 0), 0u) << err;
            EXPECT_EQ(doc != nullptr, c.error.empty());
            if (doc != nullptr) {
                EXPECT_STREQ(Q_xml_find_text(doc, nullptr, "//Aid"), "A0000000031010");
                EXPECT_STREQ(err, "");
            }
            Q_xml_doc_destroy(doc);
        });
    }
    on_loop(h, [&] {
        reset();
        // With no buffer to write to, the failure is put on the handle as its result and error.
        EXPECT_EQ(QD_epe_bin_to_xml(h, nullptr, 0), nullptr);
        EXPECT_EQ(h->result, QD_RESULT_INVALIDUSE);
        EXPECT_EQ(result("error"), "missing internal error buffer");
    });
}

// Logs one harmless and one card tag, then tries the versions on both sides of the limit for the
// scrollable pole screen.
TEST_F(EpeHttp, TagLogAndPoleScreenVersion) {
    on_loop(h, [&] {
        Q_hash_dict_t *tags = Q_hash_dict_create(4, 75, 0);
        Q_hash_dict_insert(tags, "9F02", "000000001000");
        Q_hash_dict_insert(tags, "5A", "4761739001010010");
        QD_epe_log_tags(h, QD_LOG_DETAIL, "Tags from the card", tags);
        // The logging call leaves the dictionary with the caller.
        Q_hash_dict_destroy(tags);
        // The limit is 1.20 and the major number counts first: 1.19 is too old, while 2.0 passes
        // although its minor number is below 20.
        const std::tuple<uint64_t, uint64_t, bool> versions[] = {
            {0, 0, false}, {1, 19, false}, {1, 20, true}, {1, 99, true}, {2, 0, true}};
        for (auto [major, minor, pretty] : versions) {
            d()->app_major = major;
            d()->app_minor = minor;
            EXPECT_EQ(QD_epe_can_pretty_pole(h), pretty) << major << "." << minor;
        }
    });
    EXPECT_FALSE(QD_epe_can_pretty_pole(nullptr));
    std::string l = log();
    EXPECT_NE(l.find("Tags from the card"), std::string::npos) << l;
    EXPECT_NE(l.find("  9F02 (len=6): 000000001000"), std::string::npos) << l;
    // The length is in bytes and the hidden count in characters: 16 digits make len=8.
    EXPECT_NE(l.find("  5A (len=8): <HIDDEN...16>"), std::string::npos) << l;
    EXPECT_FALSE(rbat::log_shows(l, "4761739001010010"));
}

// Calls the two timer handlers directly and checks after each what was queued, which timer is
// running and which flags are left. The steps build on each other, so their order matters.
TEST_F(EpeHttp, PoleUpdatesAndTheScrollableScreen) {
    // Returns what follows the first blank line in written(). Clear written() before the request
    // of interest, or this finds the body of an older one.
    auto body = [] {
        size_t at = written().find("\r\n\r\n");
        return at == std::string::npos ? std::string() : written().substr(at + 4);
    };
    on_loop(h, [&] {
        // The fixture never opens the handle, so the timers are set up here before the handlers
        // use them.
        QD_epe_reinit_timers(h, h->loop);
        // A card removal was asked for: nothing shown, no update held.
        Q_hash_multi_u64_insert_bool(st(), EPE_REMOVAL_REQUESTED, true);
        // Set beforehand so that the check below sees the handler remove it.
        Q_hash_multi_u64_insert_bool(st(), EPE_POLE_HELD, true);
        QD_epe_pole_fired(h);
        EXPECT_EQ(written(), "");
        EXPECT_FALSE(Q_hash_multi_u64_has(st(), EPE_POLE_HELD));
        // No payment step yet: held for the payment flow.
        reset();
        QD_epe_pole_fired(h);
        EXPECT_EQ(written(), "");
        EXPECT_TRUE(QD_epe_flag(h, EPE_POLE_HELD));
        // Shown: the text in title case and the prompt beside it.
        Q_hash_multi_u64_insert_bool(st(), EPE_PAYMENT_STEP_SEEN, true);
        Q_hash_multi_u64_insert_str(st(), EPE_POLE_TEXT, "COFFEE 1.50\nTOTAL 1.50");
        Q_hash_multi_u64_insert_str(st(), EPE_TEXT, "Insert card");
        // 1.20 is the lowest version that gets the scrollable screen.
        d()->app_major = 1;
        d()->app_minor = 20;
        QD_epe_pole_fired(h);
        EXPECT_EQ(written().rfind("POST /cgi-bin/variable/set HTTP/1.1\r\n", 0), 0u) << written();
        // The pole text is put in title case and in quotes, with its line break kept, while the
        // prompt goes out as it is.
        for (const char *part : {"id=\"Message\">\"Coffee 1.50\nTotal 1.50\"<", "id=\"TCMsg\">Insert card<",
                                 "id=\"DisplayTrans\">0<", "id=\"Btn1\"", "id=\"Btn2\""}) {
            EXPECT_NE(body().find(part), std::string::npos) << part << "\n" << body();
        }
        EXPECT_TRUE(Q_event_timer_get_status(d()->pole_show_timer));
        // The screen waits for the update's reply, then is shown once.
        Q_event_timer_stop(d()->pole_show_timer);
        written().clear();
        QD_epe_pole_show_fired(h);
        EXPECT_EQ(written(), "");
        // The handler armed its own timer again, because the reply to the variables request is
        // still awaited. The screen is not marked as shown, so the next firing tries again.
        EXPECT_TRUE(Q_event_timer_get_status(d()->pole_show_timer));
        EXPECT_FALSE(QD_epe_flag(h, EPE_POLE_SHOWN));
        // Stopped by hand, so that the later check on this timer shows whether the next call armed
        // it.
        Q_event_timer_stop(d()->pole_show_timer);
        reply(http("200 OK", "", "response=0"));
        QD_epe_pole_show_fired(h);
        EXPECT_EQ(written().rfind(
                      "GET /cgi-bin/page/show?path=pinpad%2Fstock_TwoButtonScrollable.html HTTP/1.1\r\n", 0),
                  0u)
            << written();
        // Marks the screen as shown, which is what keeps later updates from asking for it again.
        EXPECT_TRUE(QD_epe_flag(h, EPE_POLE_SHOWN));
        EXPECT_FALSE(Q_event_timer_get_status(d()->pole_show_timer));
        // An update while the screen's reply is not in yet is not lost: it
        // is tried again shortly.
        written().clear();
        QD_epe_pole_fired(h);
        EXPECT_EQ(written(), "");
        EXPECT_TRUE(Q_event_timer_get_status(d()->pole_timer));
        Q_event_timer_stop(d()->pole_timer);
        // Once shown, or on an older pinpad application, updates only
        // change the text; without text the message is empty.
        for (int minor : {20, 19}) {
            // Answers the request sent last. Without it the update would be put off, as in the
            // step above.
            reply(http("200 OK", "", "response=0"));
            Q_hash_multi_u64_remove(st(), EPE_POLE_TEXT);
            if (minor == 19) {
                Q_hash_multi_u64_remove(st(), EPE_POLE_SHOWN);
            }
            d()->app_minor = static_cast<uint64_t>(minor);
            written().clear();
            QD_epe_pole_fired(h);
            EXPECT_NE(body().find("<set id=\"Message\"></set>"), std::string::npos) << body();
            // The prompt is emptied along with the message, although nothing here removed
            // EPE_TEXT.
            EXPECT_NE(body().find("<set id=\"TCMsg\"></set>"), std::string::npos) << body();
            EXPECT_FALSE(Q_event_timer_get_status(d()->pole_show_timer));
        }
    });
}

// Adds values one at a time and checks which reach the TLV set, which stay plain values and what
// the log says about those left out.
TEST_F(EpeHttp, EmvTagsByType) {
    on_loop(h, [&] {
        // Starts zeroed; the tag set is created by the first additions that need it.
        QD_epe_response_t r{};
        // Tag 50 is text and is stored as the hex of its characters: "VISA" becomes 56495341.
        QD_epe_response_add(h, &r, "Emv.Tag.50", "VISA");
        QD_epe_response_add(h, &r, "emv.tag.5A", "4761739001010010");
        QD_epe_response_add(h, &r, "Emv.Tag.EQ1", "zz");
        QD_epe_response_add(h, &r, "Emv.Tag.9F26", "not hex");
        // 21 characters are an odd number of digits and can't make whole bytes, so the track is
        // refused.
        QD_epe_response_add(h, &r, "Emv.Tag.57", "4761739001010010D2512");
        QD_epe_response_add(h, &r, "Emv.Tag.Encrypted.5A", "AA");
        QD_epe_response_add(h, &r, "empty", "");
        ASSERT_NE(r.tags, nullptr);
        EXPECT_STREQ(Q_tlv_tag_get_data_raw(r.tags, "50"), "56495341");
        EXPECT_NE(Q_tlv_tag_get_data_raw(r.tags, "5A"), nullptr);
        EXPECT_EQ(Q_tlv_tag_get_data_raw(r.tags, "9F26"), nullptr);
        // An empty value is not stored at all, so a lookup can't tell it from a value that was
        // never sent.
        EXPECT_FALSE(Q_hash_dict_has(r.values, "empty"));
        EXPECT_TRUE(Q_hash_dict_has(r.values, "Emv.Tag.Encrypted.5A"));
        QD_epe_response_clean(&r);
    });
    std::string l = log();
    EXPECT_NE(l.find("emv skip: 9F26=not hex, because: "), std::string::npos);
    // EQ1 is passed over silently, whereas a real tag with bad data, such as 9F26, is logged with
    // the reason.
    EXPECT_EQ(l.find("emv skip: EQ1"), std::string::npos);
    // A track that does not go in stays out of the log.
    EXPECT_NE(l.find("emv skip: 57=<HIDDEN...21>"), std::string::npos) << l;
    EXPECT_FALSE(rbat::log_shows(l, "4761739001010010"));
}

// Runs each status through each step, since some statuses have a fixed result code and others take
// the default of the step.
TEST_F(EpeHttp, StatusTextsByStep) {
    struct Row {
        const char *status;
        const char *text;
        QD_result_t code; // QD_RESULT_NONE: the step's default
    };
    // From 128 on the rows combine a decision with additions: 128 declined, 129 approved, 130
    // online, plus 4 for advice required and 8 for bad data. So 141 is 129 + 4 + 8, approved with
    // both. 131 and 143 have no decision among those three and are unrecognized.
    const Row rows[] = {
        {"", "status code was missing", QD_RESULT_NONE},
        {"abc", "status code was invalid (not an integer)", QD_RESULT_NONE},
        {"0", "success", QD_RESULT_SUCCESS},
        {"1", "generic error", QD_RESULT_NONE},
        {"10", "card blocked", QD_RESULT_CARDAPPBLOCKED},
        {"24", "no matching AID", QD_RESULT_UNSUPPORTEDCARD},
        {"25", "bad insert / premature removal", QD_RESULT_NONE},
        {"31", "selected app blocked", QD_RESULT_CARDAPPBLOCKED},
        {"66", "EMV_CONF.XML or EMV_CAPK.XML formatted incorrectly or corrupted", QD_RESULT_DEVICENOTLOADED},
        {"80", "invalid EMV or encryption configuration", QD_RESULT_DEVICE_ERROR},
        {"81", "card removed prematurely", QD_RESULT_CARDREMOVED},
        {"82", "bad ATR", QD_RESULT_NONE},
        {"83", "tried to run EMV step out-of-order", QD_RESULT_NONE},
        {"84", "TIMEOUT", QD_RESULT_TIMEOUT},
        {"85", "No PIN key loaded in device", QD_RESULT_DEVICE_ERROR},
        {"88", "P2P encryption failed", QD_RESULT_DEVICE_ERROR},
        {"89", "missing/bad parameter", QD_RESULT_NONE},
        {"128", "card declined (AAC)", QD_RESULT_CARDDECLINE},
        {"129", "card approved (TC)", QD_RESULT_SUCCESS},
        {"130", "go online (ARQC)", QD_RESULT_SUCCESS},
        {"132", "card declined / advice required (AAC)", QD_RESULT_CARDDECLINE},
        {"133", "card approved / advice required (TC)", QD_RESULT_SUCCESS},
        {"134", "go online / advice required (ARQC)", QD_RESULT_SUCCESS},
        {"136", "card declined / bad data returned (AAC)", QD_RESULT_CARDDECLINE},
        {"137", "card approved / bad data returned (TC)", QD_RESULT_SUCCESS},
        {"138", "go online / bad data returned (ARQC)", QD_RESULT_SUCCESS},
        {"140", "card declined / advice required / bad data returned (AAC)", QD_RESULT_CARDDECLINE},
        {"141", "card approved / advice required / bad data returned (TC)", QD_RESULT_SUCCESS},
        {"142", "go online / advice required / bad data returned (ARQC)", QD_RESULT_SUCCESS},
        {"131", "unrecognized error code", QD_RESULT_NONE},
        {"143", "unrecognized error code", QD_RESULT_NONE},
        {"2", "unrecognized error code", QD_RESULT_NONE},
    };
    const std::pair<const char *, QD_result_t> steps[] = {
        {"clemv", QD_RESULT_FAILURE_CLESS},        {"CLMSD", QD_RESULT_FAILURE_CLESS},
        {"Mobile Cless", QD_RESULT_FAILURE_CLESS}, {"StartEMV", QD_RESULT_FAILURE_ICC},
        {"continueemv", QD_RESULT_FAILURE_ICC},    {"MSR", QD_RESULT_GENERICFAIL}};
    on_loop(h, [&] {
        for (auto [step, def] : steps) {
            for (const Row &r : rows) {
                // Set again for each row, so that a code left by the previous row can't pass for
                // this one.
                QD_result_t code = QD_RESULT_NONE;
                char *t = QD_epe_stat_to_msg(r.status, &code, h, step);
                EXPECT_STREQ(t, r.text) << step << " " << r.status;
                EXPECT_EQ(code, r.code == QD_RESULT_NONE ? def : r.code) << step << " " << r.status;
                Q_free(t);
            }
            // Status 11 is kept out of the table because its text depends on the step as well as
            // its code.
            bool cless = def == QD_RESULT_FAILURE_CLESS;
            QD_result_t code = QD_RESULT_NONE;
            char *t = QD_epe_stat_to_msg("11", &code, h, step);
            EXPECT_STREQ(t, cless ? "non-EMV card not allowed for tap" : "unsupported card");
            EXPECT_EQ(code, cless ? QD_RESULT_FAILURE_CLESS : QD_RESULT_UNSUPPORTEDCARD);
            Q_free(t);
        }
        // The table expects 85 to mean a missing PIN key, which holds while no key is marked as
        // loaded. With the key there, the same status is reported as a cancel.
        d()->key_slot1_loaded = true;
        QD_result_t code = QD_RESULT_NONE;
        char *t = QD_epe_stat_to_msg("85", &code, h, "MSR");
        EXPECT_STREQ(t, "CANCELLED");
        EXPECT_EQ(code, QD_RESULT_CANCEL);
        Q_free(t);
    });
}

// Covers the small formatting helpers, several of which need no handle.
TEST_F(EpeHttp, DisplayHelpers) {
    struct Nice {
        const char *in;
        const char *out;
    };
    // Words get a leading capital, except for known short ones such as PIN, OK and POS, which stay
    // in capitals. The match is on whole words, with punctuation ending a word: "ebt." becomes
    // "EBT.", but "okay" and "pinpad" are ordinary words. The result is wrapped in quotes.
    const Nice nice[] = {{"ENTER PIN OK", "\"Enter PIN OK\""},
                         {"pos pin, ebt.", "\"POS PIN, EBT.\""},
                         {"okay pinpad", "\"Okay Pinpad\""},
                         {"svp nip", "\"SVP NIP\""}};
    for (const Nice &n : nice) {
        char *t = QD_epe_strdup_nice(n.in);
        EXPECT_STREQ(t, n.out);
        Q_free(t);
    }
    // Empty input gives null and not a pair of quotes, so callers have to expect null.
    EXPECT_EQ(QD_epe_strdup_nice(""), nullptr);
    QD_epe_data_t m{};
    // A build other than 1 or 2 adds no suffix, and an unknown model gives "Unknown" whatever the
    // build.
    const std::tuple<int, int, const char *> models[] = {
        {1, 1, "LUXE6000 (dev)"},  {1, 2, "LUXE6000 (prod)"}, {1, 0, "LUXE6000"}, {2, 1, "LUXE8000 (dev)"},
        {2, 2, "LUXE8000 (prod)"}, {2, 7, "LUXE8000"},        {0, 2, "Unknown"}};
    for (auto [model, build, want] : models) {
        m.model = model;
        m.build = build;
        EXPECT_STREQ(QD_epe_model_to_str(&m), want);
    }
    EXPECT_STREQ(QD_epe_model_to_str(nullptr), "Unknown");
    on_loop(h, [&] {
        Q_hash_dict_t *dict = Q_hash_dict_create(4, 75, 0);
        // Amounts are in cents, so 12345 is shown as $123.45.
        Q_hash_multi_u64_insert_uint(st(), EPE_AMOUNT, 12345);
        QD_epe_set_type_and_amount_strings(dict, h);
        EXPECT_STREQ(Q_hash_dict_get(dict, "dollarAmount"), "\"$123.45\"");
        // No transaction type has been stored yet, so no title is set.
        EXPECT_FALSE(Q_hash_dict_has(dict, "form.Title"));
        Q_hash_multi_u64_insert_uint(st(), EPE_AMOUNT, 0);
        Q_hash_multi_u64_insert_uint(st(), EPE_TRANTYPE, 1);
        QD_epe_set_type_and_amount_strings(dict, h);
        // A zero amount becomes a quoted blank and not $0.00, which overwrites the amount set
        // before.
        EXPECT_STREQ(Q_hash_dict_get(dict, "dollarAmount"), "\" \"");
        const char *title = Q_hash_dict_get(dict, "form.Title");
        // Stops here if the title is missing, since the next line reads its first character.
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title[0], '"');
        // Despite its name, the call with an empty value also removes an entry that is already
        // there.
        QD_epe_set_if_not_empty(dict, "form.Title", "");
        EXPECT_FALSE(Q_hash_dict_has(dict, "form.Title"));
        Q_hash_dict_destroy(dict);
    });
    EXPECT_STREQ(QD_epe_content_type_to_string(9), "unknown");
    // Case is ignored, but the rest has to match: "text/xml; x" gets 3, the same as the unrelated
    // "image/png". An empty type counts as plain text.
    const std::pair<const char *, int> types[] = {{"TEXT/JSON", 2}, {"application/xml", 1},
                                                  {"", 0},          {"text/plain", 0},
                                                  {"image/png", 3}, {"text/xml; x", 3}};
    for (auto [text, want] : types) {
        EXPECT_EQ(QD_epe_content_type_from_string(text), want) << text;
    }
}

// Checks the trace text made directly from bytes, then the same request through the handle's log.
TEST_F(EpeHttp, TraceShowsHeadersAndBodiesWithoutSecrets) {
    const std::string body = "<?xml version=\"1.0\"?><config><Password>s3cr3tPW</Password>"
                             "<pan>4761739001010010</pan><n>1234</n></config>";
    const std::string req = "POST /cgi-bin/file/put HTTP/1.1\r\nHost: x\r\n\r\n" + body;
    char *t = QD_epe_trace_text(2, reinterpret_cast<const uint8_t *>(req.data()), req.size());
    std::string text = t;
    Q_free(t);
    // The count is that of the whole message, headers included, and the lines below it are
    // indented by four spaces.
    EXPECT_EQ(text.rfind("WRITE (" + std::to_string(req.size()) +
                             " bytes):\n    POST /cgi-bin/file/put HTTP/1.1\r\n"
                             "    Host: x\r\n",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.find("s3cr3tPW"), std::string::npos) << text;
    // The element stays readable and its content is replaced by its length, 8 characters here.
    EXPECT_NE(text.find("<Password><HIDDEN...8></Password>"), std::string::npos) << text;
    EXPECT_EQ(text.find("4761739001010010"), std::string::npos) << text;
    // The 16 digits keep their first six and last four, with the six between them masked. The
    // short number in the next check is left alone.
    EXPECT_NE(text.find("476173******0010"), std::string::npos) << text;
    EXPECT_NE(text.find("<n>1234</n>"), std::string::npos);
    // Binary bodies by their size; direction 3 is not traced.
    const std::string bin = "HTTP/1.1 200 OK\n\n\xff\xfe";
    // The 19 bytes are 15 for the status line, two line feeds and two of body. Bare line feeds are
    // enough to find where the headers end.
    t = QD_epe_trace_text(1, reinterpret_cast<const uint8_t *>(bin.data()), bin.size());
    EXPECT_NE(
        std::string(t).find("READ (19 bytes):\n    HTTP/1.1 200 OK\n    \n    <binary data - 2 bytes>\n"),
        std::string::npos)
        << t;
    Q_free(t);
    t = QD_epe_trace_text(3, reinterpret_cast<const uint8_t *>(bin.data()), bin.size());
    // An untraced direction gives an empty string and not null, and it is freed like the others.
    EXPECT_STREQ(t, "");
    Q_free(t);
    // Through the handle's log.
    on_loop(h, [&] { h->slots.trace(h, 2, reinterpret_cast<const uint8_t *>(req.data()), req.size()); });
    std::string l = log();
    EXPECT_NE(l.find("WRITE ("), std::string::npos);
    EXPECT_FALSE(rbat::log_shows(l, "4761739001010010"));
    EXPECT_FALSE(rbat::log_shows(l, "s3cr3tPW"));
}

} // namespace
