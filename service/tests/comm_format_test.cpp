// Request readers and answer writers: STD frames, XML and JSON posts.
#include "comm/comm.h"
#include "comm/comm_seam.h"

#include <corlane/json.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Feeds raw request bytes to the framer and key/value pairs to the answer writer, and compares the
// results with exact expected values. Requests go in through frame_bytes, or through frame when
// one parser has to serve several calls, and come back as a Framed copy that outlives the parser,
// dictionary and state behind it. Answers go out through format, driven by a hand-made state
// holding kind, identifier and root prefix. The STD answer test joins both directions by reading
// back what it wrote. No socket or event loop takes part.
const std::string STX = "\x02";
const std::string ETX = "\x03";
const std::string FS = "\x1c";

using OwnedDict = std::unique_ptr<Q_hash_dict_t, void (*)(Q_hash_dict_t *)>;
using State = std::unique_ptr<comm_state_t, void (*)(comm_state_t *)>;

// Builds an owning dictionary, inserting the pairs in the order given, which the answer tests rely
// on. Values go in with an explicit length, so a value holding a zero byte keeps everything after
// it; keys are passed as C strings and end at the first zero byte.
OwnedDict dict(const std::vector<std::pair<std::string, std::string>> &pairs = {}) {
    OwnedDict d(Q_hash_dict_create(8, 75, 29), Q_hash_dict_destroy);
    for (const auto &p : pairs) {
        Q_hash_dict_insert_len(d.get(), p.first.c_str(), p.second.data(), p.second.size());
    }
    return d;
}

// Stands in for the state that framing a request would leave behind. With an empty prefix the XML
// and JSON answers are expected to use the root name PaymentResp.
State state(comm_kind_t kind, const std::string &id, const std::string &prefix = "") {
    State s(comm_state_create(), comm_state_destroy);
    s->kind = kind;
    s->identifier = id;
    s->root_prefix = prefix;
    return s;
}

// Copies the dictionary so results can be compared after it is destroyed. The map sorts by key, so
// insertion order is lost here; tests that care about order compare answer bytes instead.
std::map<std::string, std::string> as_map(const Q_hash_dict_t *d) {
    std::map<std::string, std::string> m;
    for (size_t i = 0; i < Q_hash_dict_count(d); i++) {
        const char *k = Q_hash_dict_key_at(d, i);
        // The length is looked up by key because the value pointer alone would end the copy at a
        // zero byte.
        m[k] = std::string(Q_hash_dict_value_at(d, i), Q_hash_dict_get_len(d, k));
    }
    return m;
}

// Returns whatever the writer left in the buffer, even when it refused. A caller that expects a
// refusal passes ok and ignores the text.
std::string format(const comm_state_t *s, const Q_hash_dict_t *d, bool *ok = nullptr) {
    Q_buf_t *b = Q_buf_create(0);
    bool r = comm_format_kvs(s, d, b);
    if (ok) {
        *ok = r;
    }
    // The copy has to be taken before the buffer is destroyed, and by length, so zero bytes in the
    // output are kept.
    std::string out(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b));
    Q_buf_destroy(b);
    return out;
}

// Everything one call of the framer gives for the bytes in p.
struct Framed {
    int result;
    comm_kind_t kind;
    // Set when the bytes cannot be parsed as HTTP at all. A well-formed request with the wrong
    // method leaves it false.
    bool http_broken;
    // The status for a failure answered at HTTP level, such as 405 for a GET. It is 0 when the
    // body was read and failed, since that is answered in the body's own format.
    int http_status;
    std::string error;
    std::string identifier;
    std::string prefix;
    std::map<std::string, std::string> req;
};

// Makes one call of the framer with a new dictionary and state, so the bytes left in p are all
// this helper carries from one call to the next. p stays the caller's.
Framed frame(Q_parser_t *p) {
    OwnedDict req(Q_hash_dict_create(16, 75, 25), Q_hash_dict_destroy);
    State st(comm_state_create(), comm_state_destroy);
    // Zeroed so that error reads as an empty string when the framer writes no message.
    char err[COMM_ERR_SIZE] = {0};
    comm_frame_result_t r = comm_frame_request(p, req.get(), st.get(), 0, err, sizeof err);
    // Framed has no member for the HTTP message, so it is released here whatever the result was.
    Q_http_msg_destroy(r.rest_msg);
    // The values are matched to the members of Framed by position; a member added or moved there
    // needs the same change here.
    return {r.result, st->kind,       r.http_broken,   r.http_status,
            err,      st->identifier, st->root_prefix, as_map(req.get())};
}

// For input that needs a single call: bytes the framer leaves unread go with the parser. To look
// at leftovers or append more, keep a parser and call frame.
Framed frame_bytes(const std::string &bytes) {
    Q_parser_t *p = Q_parser_create_data(bytes.data(), bytes.size());
    Framed f = frame(p);
    Q_parser_destroy(p);
    return f;
}

// The length is computed from the body, so a test can pass broken content and still have correct
// HTTP around it. For a body of {} the header says Content-Length: 2.
std::string post(const std::string &body) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The complete expected answer, headers included. The length counts bytes, not characters: an
// accented letter in UTF-8 adds two.
std::string http200(const char *type, const std::string &body) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type +
           "; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ---- STD ----------------------------------------------------------------

TEST(CommStd, AnswerQuotesEveryValueThatWouldReadBackChanged) {
    // The reader trims spaces and ends a line at a line break, so values with a space or tab at
    // either end, a line break or a quote are written in quotes, with inner quotes doubled. The
    // eight characters of say "hi" become twelve: two more for the doubled quotes and two for the
    // outer pair. A space inside a value needs no quoting.
    struct Row {
        std::string value;
        std::string written;
    } rows[] = {
        {"10.00", "10.00"},
        {"", ""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"a\nb", "\"a\nb\""},
        {"a\rb", "\"a\rb\""},
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"\ttab", "\"\ttab\""},
        {"in side", "in side"},
    };
    auto st = state(COMM_KIND_STD, "id-7");
    for (const Row &r : rows) {
        auto d = dict({{"k", r.value}});
        EXPECT_EQ(format(st.get(), d.get()), STX + "id-7" + FS + "k=" + r.written + "\r\n" + ETX)
            << "value [" << r.value << "]";
        // What we write reads back as it was.
        Framed f = frame_bytes(format(st.get(), d.get()));
        ASSERT_EQ(f.result, COMM_PARSE_OK) << r.value;
        EXPECT_EQ(f.identifier, "id-7");
        // An empty value is left out, as operator[] yields an empty string for a missing key too.
        // BodyLines compares the whole map and so covers a key with nothing after the equals sign.
        if (!r.value.empty()) {
            EXPECT_EQ(f.req["k"], r.value) << "value [" << r.value << "]";
        }
    }
}

TEST(CommStd, AnswerKeepsKeyOrderAndRefusesWhatCannotBeFramed) {
    // Even with no identifier the FS is written, so the frame starts with STX FS and the reader
    // still finds its separator.
    auto st = state(COMM_KIND_STD, "");
    // The keys are deliberately not in alphabetical order: a writer that sorted them would fail
    // the comparison.
    auto d = dict({{"o_errorcode", "SUCCESS"}, {"code", "AUTH"}, {"amount", "1.00"}});
    EXPECT_EQ(format(st.get(), d.get()),
              STX + FS + "o_errorcode=SUCCESS\r\ncode=AUTH\r\namount=1.00\r\n" + ETX);

    bool ok = true;
    // The literal is split in two because b is a hex digit: written as one, the escape would take
    // it in and no ETX would be in the value.
    format(st.get(),
           dict({{"k", "a\x03"
                       "b"}})
               .get(),
           &ok);
    EXPECT_FALSE(ok) << "an ETX inside a value would end the frame";
    // A key with an equals sign cannot survive the trip. The line a=b=x would read back as key a
    // with value b=x, because the reader splits at the first one.
    format(st.get(), dict({{"a=b", "x"}}).get(), &ok);
    EXPECT_FALSE(ok);

    Q_buf_t *b = Q_buf_create(0);
    // CSV text goes into the frame as it is: no key, no quoting, and no line end added after the
    // last row.
    ASSERT_TRUE(comm_format_csv(st.get(), "a,b\r\n1,2", b));
    EXPECT_EQ(std::string(Q_buf_str(b)), STX + FS + "a,b\r\n1,2" + ETX);
    Q_buf_destroy(b);
}

TEST(CommStd, BodyLines) {
    // Each body is placed between FS and ETX. In the quoted row, text between the closing quote
    // and the line end is dropped, so junk disappears while the line break and the spaces inside
    // the quotes stay. Lines may end in CRLF or a bare LF, and the last needs no end. A line
    // without an equals sign is skipped, except the lone word ping, which becomes an action.
    struct Row {
        const char *name;
        std::string body;
        std::map<std::string, std::string> want;
    } rows[] = {
        {"spaces trimmed, tab kept", "amount = 10.00 \r\nnote=\tx", {{"amount", "10.00"}, {"note", "\tx"}}},
        {"doubled quote", "k=\"a\"\"b\"", {{"k", "a\"b"}}},
        {"quoted value spans lines", "k=\" two\r\nlines \"junk\nz=1", {{"k", " two\r\nlines "}, {"z", "1"}}},
        {"empty value, line without =", "a=\nnothing here\n\nb=2", {{"a", ""}, {"b", "2"}}},
        {"first = splits", "url=a=b", {{"url", "a=b"}}},
        {"ping", "ping", {{"o_action", "ping"}}},
    };
    for (const Row &r : rows) {
        Framed f = frame_bytes(STX + "X" + FS + r.body + ETX);
        EXPECT_EQ(f.result, COMM_PARSE_OK) << r.name;
        EXPECT_EQ(f.kind, COMM_KIND_STD) << r.name;
        // Comparing whole maps also catches keys that should not be there, such as one made from
        // the skipped line.
        EXPECT_EQ(f.req, r.want) << r.name;
    }
}

TEST(CommStd, FramingAndErrors) {
    // STX FS PING ETX is seven bytes: six never start parsing.
    std::string ping = STX + FS + "PING" + ETX;
    // One parser serves the whole test up to the last case, so each section has to leave it empty
    // for the next.
    Q_parser_t *p = Q_parser_create();
    // Stops one byte short, trying the prefixes of one to six bytes. The last byte then completes
    // the frame, which also shows that the incomplete calls consumed nothing.
    for (size_t i = 0; i + 1 < ping.size(); i++) {
        Q_parser_append(p, &ping[i], 1);
        EXPECT_EQ(frame(p).result, COMM_PARSE_INCOMPLETE) << i;
    }
    Q_parser_append(p, &ping.back(), 1);
    Framed f = frame(p);
    EXPECT_EQ(f.result, COMM_PARSE_OK);
    EXPECT_EQ(f.identifier, "");
    EXPECT_TRUE(Q_parser_is_empty(p));

    // Two frames in one buffer are read one per call, in order.
    std::string two = STX + "1" + FS + "a=1" + ETX + STX + "2" + FS + "a=2" + ETX;
    // The first call must stop after the first ETX; taking the whole buffer would lose the request
    // of a client that sends two at once.
    Q_parser_append(p, two.data(), two.size());
    EXPECT_EQ(frame(p).identifier, "1");
    EXPECT_EQ(frame(p).identifier, "2");
    EXPECT_TRUE(Q_parser_is_empty(p));

    // Missing STX drops exactly one byte.
    std::string junk = "xyz" + STX + "3" + FS + "a=1" + ETX;
    Q_parser_append(p, junk.data(), junk.size());
    f = frame(p);
    EXPECT_EQ(f.result, COMM_PARSE_ERROR);
    EXPECT_EQ(f.error, "Missing STX");
    // Ten bytes went in and nine remain, now starting with y. Further calls would reach the STX
    // one byte at a time.
    EXPECT_EQ(Q_parser_len(p), junk.size() - 1);
    // The nine bytes left over would otherwise stand in front of the next section's frames.
    Q_parser_clear(p);

    // An STX before the frame's ETX ends the frame ("Missing ETX", with the
    // identifier it carried), whether or not an ETX has come yet: the broken
    // frame is dropped up to that STX, and the next frame then reads.
    for (bool etx_now : {false, true}) {
        SCOPED_TRACE(etx_now ? "next frame whole" : "next frame incomplete");
        std::string broken = STX + "4" + FS + "a=1" + STX + "5" + FS + "a=2" + (etx_now ? ETX : "");
        Q_parser_append(p, broken.data(), broken.size());
        f = frame(p);
        EXPECT_EQ(f.result, COMM_PARSE_ERROR);
        EXPECT_EQ(f.error, "Missing ETX");
        EXPECT_EQ(f.identifier, "4");
        // What is left after the drop is STX, 5, FS and a=2, six bytes that wait for their end.
        // The ETX appended here makes them a whole frame, and both passes then meet at the same
        // checks.
        if (!etx_now) {
            EXPECT_EQ(frame(p).result, COMM_PARSE_INCOMPLETE);
            Q_parser_append(p, ETX.data(), 1);
        }
        f = frame(p);
        EXPECT_EQ(f.result, COMM_PARSE_OK);
        EXPECT_EQ(f.identifier, "5");
        EXPECT_TRUE(Q_parser_is_empty(p));
    }

    f = frame_bytes(STX + "no field separator" + ETX);
    EXPECT_EQ(f.result, COMM_PARSE_ERROR);
    EXPECT_EQ(f.error, "Missing FS");
    Q_parser_destroy(p);
}

// ---- XML ----------------------------------------------------------------

TEST(CommXml, ReaderPairsAndErrors) {
    // One document for the content rules: text is trimmed, CDATA is taken literally, and the empty
    // element, the comment and the nested element give no pair. The prefix is the root name with
    // Trans taken off.
    Framed f = frame_bytes(post("<QuorvanTrans><Trans identifier=\"id9\"><o_action> sale </o_action>"
                                "<amount>1.00</amount><empty/><!-- c --><nested><a>1</a></nested>"
                                "<data><![CDATA[<x>]]></data></Trans></QuorvanTrans>"));
    EXPECT_EQ(f.result, COMM_PARSE_OK);
    EXPECT_EQ(f.kind, COMM_KIND_XML);
    EXPECT_EQ(f.prefix, "Quorvan");
    EXPECT_EQ(f.identifier, "id9");
    EXPECT_EQ(f.req, (std::map<std::string, std::string>{
                         {"o_action", "sale"}, {"amount", "1.00"}, {"data", "<x>"}}));

    // An unknown root gives the same message as two transactions, because no transaction is found
    // under it. The last row is cut off before its closing tags and fails as a document.
    struct Row {
        std::string body;
        const char *error;
    } rows[] = {
        {"<PaymentTrans><Trans identifier=\"1\"/><Trans identifier=\"2\"/></PaymentTrans>",
         "Zero or Multiple XML transactions detected! Only one XML transaction is allowed"},
        {"<Other><Trans identifier=\"1\"/></Other>",
         "Zero or Multiple XML transactions detected! Only one XML transaction is allowed"},
        {"<PaymentTrans><Trans><a>1</a></Trans></PaymentTrans>", "XML transaction missing identifier"},
        {"<PaymentTrans><Trans identifier=\"1\">", "Could not parse XML data"},
    };
    for (const Row &r : rows) {
        f = frame_bytes(post(r.body));
        EXPECT_EQ(f.result, COMM_PARSE_ERROR) << r.body;
        // The kind has to be set even on failure, since it decides the format in which the error
        // is answered.
        EXPECT_EQ(f.kind, COMM_KIND_XML) << r.body;
        EXPECT_EQ(f.error, r.error) << r.body;
    }
}

TEST(CommXml, ReaderExpandsNoEntity) {
    // An internal entity and an external one: the document is refused, and
    // nothing of either reaches the request.
    for (const std::string dtd : {"<!DOCTYPE PaymentTrans [<!ENTITY boom \"expanded\">]>",
                                  "<!DOCTYPE PaymentTrans [<!ENTITY boom SYSTEM \"file:///etc/passwd\">]>"}) {
        // Apart from the DOCTYPE this is an ordinary valid request, so a reader that expanded the
        // internal entity would succeed with the action "expanded".
        Framed f =
            frame_bytes(post("<?xml version=\"1.0\"?>" + dtd +
                             "<PaymentTrans><Trans identifier=\"1\"><o_action>&boom;</o_action></Trans>"
                             "</PaymentTrans>"));
        EXPECT_EQ(f.result, COMM_PARSE_ERROR);
        EXPECT_EQ(f.error, "Could not parse XML data");
        // The error alone is not enough: a pair stored before the refusal would still show here.
        EXPECT_TRUE(f.req.empty());
    }
}

TEST(CommXml, AnswerBytes) {
    // The prefix returns in the root element, as QuorvanResp, and the identifier as an attribute.
    // In element text the less-than sign and the ampersand are escaped, while double quotes may
    // stand as they are.
    auto st = state(COMM_KIND_XML, "id9", "Quorvan");
    auto d = dict({{"o_errorcode", "SUCCESS"}, {"code", "AUTH"}, {"note", "a<b & \"c\""}});
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<QuorvanResp><DataTransferStatus code=\"SUCCESS\"/><Resp identifier=\"id9\">"
                       "<o_errorcode>SUCCESS</o_errorcode><code>AUTH</code><note>a&lt;b &amp; \"c\"</note>"
                       "</Resp></QuorvanResp>";
    EXPECT_EQ(format(st.get(), d.get()), http200("application/xml", body));

    Q_buf_t *b = Q_buf_create(0);
    ASSERT_TRUE(comm_format_csv(state(COMM_KIND_XML, "", "").get(), "a,b", b));
    // Only the root element is searched for, leaving the HTTP headers and XML declaration to the
    // exact comparison above.
    EXPECT_NE(std::string(Q_buf_str(b))
                  .find("<PaymentResp><DataTransferStatus code=\"SUCCESS\"/><Resp identifier=\"\">"
                        "<code>SUCCESS</code><DataBlock>a,b</DataBlock></Resp></PaymentResp>"),
              std::string::npos)
        << Q_buf_str(b);
    Q_buf_destroy(b);
}

// ---- JSON ---------------------------------------------------------------

TEST(CommJson, ReaderPairsAndErrors) {
    // The body starts with spaces and has its root in lower case: detection skips the blanks, and
    // the prefix still comes out as Payment with a capital.
    Framed f = frame_bytes(post("  {\"paymenttrans\":{\"t-1\":{\"o_action\":\"sale\",\"amount\":1.50,"
                                "\"flag\":true,\"none\":null,\"list\":[1,\"a\"]}}}"));
    EXPECT_EQ(f.result, COMM_PARSE_OK);
    EXPECT_EQ(f.kind, COMM_KIND_JSON);
    EXPECT_EQ(f.prefix, "Payment");
    EXPECT_EQ(f.identifier, "t-1");
    // Every value becomes text. The number keeps its written form, 1.50 and not 1.5, null becomes
    // an empty string, and an array is kept as its JSON text.
    EXPECT_EQ(f.req, (std::map<std::string, std::string>{{"o_action", "sale"},
                                                         {"amount", "1.50"},
                                                         {"flag", "true"},
                                                         {"none", ""},
                                                         {"list", "[1,\"a\"]"}}));

    // Zero and two inner members share one message, as exactly one is allowed. The row with an
    // empty member name has its content in order and lacks only the identifier.
    struct Row {
        std::string body;
        const char *error;
    } rows[] = {
        {"[1]", "JSON container must be Object"},
        {"{\"PaymentTrans\":{\"a\":{}},\"x\":1}",
         "Multiple top level JSON transactions detected! Only one top level JSON transaction is allowed"},
        {"{\"Sale\":{\"a\":{}}}", "Missing PaymentTrans in JSON message"},
        {"{\"QuorvanTrans\":[1]}", "Transaction data within QuorvanTrans must be an object"},
        {"{\"PaymentTrans\":{\"a\":{},\"b\":{}}}",
         "Multiple JSON transactions detected! Only one JSON transaction is allowed"},
        {"{\"PaymentTrans\":{}}",
         "Multiple JSON transactions detected! Only one JSON transaction is allowed"},
        {"{\"PaymentTrans\":{\"\":{\"a\":\"1\"}}}", "JSON transaction missing identifier"},
        {"{\"PaymentTrans\":", "Could not parse JSON data"},
        // Neither XML nor JSON: answered in JSON.
        {"sale please", "Could not parse request data"},
    };
    for (const Row &r : rows) {
        f = frame_bytes(post(r.body));
        EXPECT_EQ(f.result, COMM_PARSE_ERROR) << r.body;
        EXPECT_EQ(f.kind, COMM_KIND_JSON) << r.body;
        EXPECT_EQ(f.error, r.error) << r.body;
    }
    // Nesting deeper than the reader's limit is refused, not followed.
    std::string deep(100000, '[');
    // A reader that recursed once per bracket could run out of stack here; it has to come back
    // with the ordinary parse error.
    f = frame_bytes(post(deep));
    EXPECT_EQ(f.error, "Could not parse JSON data");
}

TEST(CommJson, AnswerBytes) {
    auto d = dict({{"o_errorcode", "INVALID_USE"}, {"code", "DENY"}, {"verbiage", "line\n\"q\""}});
    EXPECT_EQ(format(state(COMM_KIND_JSON, "t-1", "Payment").get(), d.get()),
              http200("application/json", "{\"PaymentResp\":{\"DataTransferStatus\":{\"code\":\"SUCCESS\"},"
                                          "\"t-1\":{\"o_errorcode\":\"INVALID_USE\",\"code\":\"DENY\","
                                          "\"verbiage\":\"line\\n\\\"q\\\"\"}}}"));
    // Without an identifier the inner member is named "1".
    EXPECT_NE(format(state(COMM_KIND_JSON, "", "").get(), d.get()).find("\"1\":{\"o_errorcode\""),
              std::string::npos);
}

// The answer as a JSON tree would write it (what the writer must match).
std::string tree_answer(const std::string &root, const std::string &id,
                        const std::vector<std::pair<std::string, std::string>> &pairs) {
    // Builds the expected text through the library's own tree and writer, so the test needs no
    // hand-written escapes. DataTransferStatus is set before the body because the answer has them
    // in that order.
    Q_json_t *top = Q_json_node_create(Q_JSON_OBJECT);
    Q_json_t *resp = Q_json_node_create(Q_JSON_OBJECT);
    Q_json_t *dts = Q_json_node_create(Q_JSON_OBJECT);
    Q_json_set_str(dts, "code", "SUCCESS");
    Q_json_set(resp, "DataTransferStatus", dts);
    Q_json_t *body = Q_json_node_create(Q_JSON_OBJECT);
    for (const auto &p : pairs) {
        Q_json_set(body, p.first.c_str(), Q_json_create_str_len(p.second.data(), p.second.size()));
    }
    Q_json_set(resp, id.c_str(), body);
    Q_json_set(top, root.c_str(), resp);
    char *text = Q_json_write(top, 0);
    // Only top is destroyed, the other nodes hanging below it. The text is a separate allocation,
    // so it can still be copied afterwards and is freed on its own.
    Q_json_destroy(top);
    std::string out(text);
    Q_free(text);
    return out;
}

TEST(CommJson, AnswerEscapesEveryValueAsTheJsonWriter) {
    // The explicit length keeps all three bytes; built from the literal alone, the string would
    // end after a.
    const std::string nul("a\0b", 3);
    // The rows cover an empty object, quotes and a backslash in the identifier, control
    // characters, valid UTF-8 of two and four bytes, broken sequences and an empty key. One
    // identifier equals the name of the status member, so both writers must treat the clash alike.
    // The 5000 quotes grow to 10000 bytes once escaped.
    const struct {
        std::string id, prefix;
        std::vector<std::pair<std::string, std::string>> pairs;
    } cases[] = {
        {"t", "Payment", {}},
        {"id \"q\" \\", "", {{"k", "tab\tcr\rff\fbs\b del\x7f ctl\x01\x1f"}, {"nul", nul}}},
        {"1", "Gift", {{"utf8", "caf\xc3\xa9 \xf0\x9f\x92\xb3"}, {"bad", "\xff\xc3(\xe2\x82"}, {"", ""}}},
        {"DataTransferStatus", "", {{"code", "AUTH"}}},
        {"x", "", {{"long", std::string(5000, '"')}}},
    };
    for (const auto &c : cases) {
        OwnedDict d = dict(c.pairs);
        // The default prefix is applied here because tree_answer takes the finished root name,
        // while format gets the prefix as it is, possibly empty.
        std::string want = tree_answer((c.prefix.empty() ? "Payment" : c.prefix) + "Resp", c.id, c.pairs);
        EXPECT_EQ(format(state(COMM_KIND_JSON, c.id, c.prefix).get(), d.get()),
                  http200("application/json", want))
            << c.id;
    }
}

// ---- HTTP detection -------------------------------------------------------

TEST(CommHttp, Detection) {
    Framed f = frame_bytes("post / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(f.kind, COMM_KIND_JSON) << "a lower-case method is HTTP too";

    // The kind stays NONE because no body format was chosen, so the answer can only be an HTTP
    // status.
    f = frame_bytes("GET /index HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(f.result, COMM_PARSE_ERROR);
    EXPECT_EQ(f.kind, COMM_KIND_NONE);
    EXPECT_EQ(f.error, "Not a direct POST");
    EXPECT_FALSE(f.http_broken);
    EXPECT_EQ(f.http_status, 405) << "answered, not left to the idle time-out";
    // The body here would pass as JSON, yet the method alone decides the refusal.
    f = frame_bytes("DELETE / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(f.http_status, 405);

    f = frame_bytes(post(""));
    EXPECT_EQ(f.error, "No content returned");
    EXPECT_EQ(f.http_status, 400);
    // Four bytes of white space are not an empty body: the length is 4, and the message differs
    // from the one for no content.
    f = frame_bytes(post(" \r\n\t"));
    EXPECT_EQ(f.error, "Could not parse request all white space");
    EXPECT_EQ(f.http_status, 400);
    // A body that is read and fails is answered in its own format instead.
    f = frame_bytes(post("{\"PaymentTrans\":"));
    EXPECT_EQ(f.http_status, 0);

    // Not HTTP at all: flagged so the connection is answered 400 and closed.
    std::string bad = "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n";
    Q_parser_t *p = Q_parser_create_data(bad.data(), bad.size());
    f = frame(p);
    EXPECT_EQ(f.result, COMM_PARSE_ERROR);
    EXPECT_TRUE(f.http_broken);
    EXPECT_EQ(f.http_status, 400);
    // rfind with position 0 tests for a prefix. What follows is the HTTP parser's own wording,
    // which is not pinned down here.
    EXPECT_EQ(f.error.rfind("HTTP Parse error: ", 0), 0u) << f.error;
    Q_parser_destroy(p);

    // A post split anywhere waits for the rest.
    std::string whole = post("{\"PaymentTrans\":{\"a\":{\"k\":\"v\"}}}");
    // The headers are complete and only the final brace is held back, so the framer has to leave
    // the post in the parser until the announced length is there.
    p = Q_parser_create_data(whole.data(), whole.size() - 1);
    EXPECT_EQ(frame(p).result, COMM_PARSE_INCOMPLETE);
    Q_parser_append(p, &whole.back(), 1);
    EXPECT_EQ(frame(p).result, COMM_PARSE_OK);
    EXPECT_TRUE(Q_parser_is_empty(p));
    Q_parser_destroy(p);
}

} // namespace
