/*
 * Exercises an HTTP/1.x message reader, a form decoder and message writers through their C
 * interface. Input goes through read, which makes one reader call and keeps its result, message,
 * byte count and error text; stream repeats that over a growing buffer, drops the used bytes after
 * each message and turns messages into text with describe, so runs compare as string lists. Writer
 * output passes through take, which copies and frees it, and is then compared byte for byte.
 * Messages are freed by a unique_ptr, while dictionaries are destroyed by hand.
 */
#include <corlane/http.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct MsgDel {
    void operator()(Q_http_msg_t *m) const { Q_http_msg_destroy(m); }
};
using Msg = std::unique_ptr<Q_http_msg_t, MsgDel>;

struct Read {
    Q_http_result_t result;
    Msg msg;
    size_t used = 0;
    std::string err;
};

// The input goes in as pointer and length, so a NUL byte inside s does not end it. m starts null,
// so a call that yields no message leaves r.msg empty; otherwise r.msg owns it from the reset on.
Read read(const std::string &s, unsigned flags = 0, const Q_http_limits_t *limits = nullptr) {
    Read r;
    Q_http_msg_t *m = nullptr;
    char err[256];
    r.result = Q_http_read(s.data(), s.size(), flags, limits, &m, &r.used, err, sizeof err);
    r.msg.reset(m);
    r.err = err;
    return r;
}

// Everything a caller can see of a message, in one line.
std::string describe(const Q_http_msg_t *m) {
    std::string s;
    if (Q_http_msg_is_request(m)) {
        s = std::string(Q_http_msg_method(m)) + " " + Q_http_msg_path(m) + " ?" + Q_http_msg_query(m);
    } else {
        s = std::to_string(Q_http_msg_status(m)) + " " + Q_http_msg_reason(m);
    }
    s += " v" + std::to_string(Q_http_msg_version(m));
    // Walking by index rather than by name makes the text also fix the order of the headers, their
    // spelling and how repeated lines were combined.
    const Q_hash_dict_t *h = Q_http_msg_headers(m);
    for (size_t i = 0; i < Q_hash_dict_count(h); ++i) {
        s += std::string(" [") + Q_hash_dict_key_at(h, i) + "=" + Q_hash_dict_value_at(h, i) + "]";
    }
    s += " body=" + std::string(Q_http_msg_body(m), Q_http_msg_body_len(m));
    return s;
}

// Feeds the bytes in two halves split at cut, reading messages as a
// connection would; answers the messages, or the first error.
std::vector<std::string> stream(const std::string &all, size_t cut, unsigned flags = 0) {
    std::vector<std::string> out;
    std::string buf;
    for (const std::string &half : {all.substr(0, cut), all.substr(cut)}) {
        // The second half is added to what the first left unread. The reader is handed no state
        // from earlier calls, so a message cut in the middle is read again from its first byte.
        buf += half;
        // One half may hold several messages, so reading goes on until the rest is incomplete.
        // This relies on each finished message using at least one byte: with used at 0 the erase
        // would remove nothing and the loop would not end.
        for (;;) {
            Read r = read(buf, flags);
            if (r.result == Q_HTTP_INCOMPLETE) {
                break;
            }
            if (r.result == Q_HTTP_ERROR) {
                out.push_back("error: " + r.err);
                return out;
            }
            out.push_back(describe(r.msg.get()));
            buf.erase(0, r.used);
        }
    }
    if (!buf.empty()) {
        out.push_back("left: " + buf);
    }
    return out;
}

// Three requests back to back with different framing. The first states 11 bytes, the exact length
// of {"a":"b c"}. The second comes in chunks of 5 and 7 bytes, with a trailer and then a spare
// empty line. The third ends its lines with LF alone. A changed body needs a changed length too,
// or the next request no longer starts where the reader looks for it.
const std::string kPipelined = "POST /api/v1/transaction/request?a=1&b=x+y%21 HTTP/1.1\r\n"
                               "Host: localhost\r\n"
                               "content-type: application/json\r\n"
                               "Content-Length: 11\r\n"
                               "\r\n"
                               "{\"a\":\"b c\"}"
                               "PUT /chunked HTTP/1.1\r\n"
                               "Transfer-Encoding: chunked\r\n"
                               "X-Auth-Seq: 1\r\n"
                               "x-auth-seq: 2\r\n"
                               "\r\n"
                               "5;ext=1\r\nhello\r\n"
                               "7\r\n, world\r\n"
                               "0\r\n"
                               "Trailer: dropped\r\n"
                               "\r\n"
                               "\r\n"
                               "get /api/v1/system HTTP/1.0\n"
                               "\n";

TEST(Http, RequestFields) {
    Read r = read(kPipelined);
    ASSERT_EQ(r.result, Q_HTTP_DONE) << r.err;
    Q_http_msg_t *m = r.msg.get();
    EXPECT_TRUE(Q_http_msg_is_request(m));
    EXPECT_STREQ(Q_http_msg_method(m), "POST");
    EXPECT_EQ(Q_http_msg_method_id(m), 4);
    EXPECT_STREQ(Q_http_msg_target(m), "/api/v1/transaction/request?a=1&b=x+y%21");
    EXPECT_STREQ(Q_http_msg_path(m), "/api/v1/transaction/request");
    EXPECT_STREQ(Q_http_msg_query(m), "a=1&b=x+y%21");
    // The raw query stays encoded, while the argument dictionary holds decoded values: + becomes a
    // blank and %21 becomes !, so b=x+y%21 gives x y!.
    EXPECT_STREQ(Q_hash_dict_get(Q_http_msg_query_args(m), "b"), "x y!");
    EXPECT_STREQ(Q_http_msg_header(m, "Content-Type"), "application/json");
    EXPECT_STREQ(Q_http_msg_header(m, "CONTENT-LENGTH"), "11");
    EXPECT_EQ(Q_http_msg_header(m, "Accept"), nullptr);
    EXPECT_EQ(std::string(Q_http_msg_body(m), Q_http_msg_body_len(m)), "{\"a\":\"b c\"}");
    EXPECT_EQ(r.used, kPipelined.find("PUT /chunked"));
    EXPECT_EQ(Q_http_method_id("patch"), 9);
    EXPECT_EQ(Q_http_method_id("BREW"), 0);
}

TEST(Http, SplitAtEveryByteReadsTheSame) {
    // A cut at the very end leaves the second half empty, which gives the uncut reading the others
    // are compared with. Leftover bytes would show up as a fourth entry.
    std::vector<std::string> whole = stream(kPipelined, kPipelined.size());
    ASSERT_EQ(whole.size(), 3u);
    // The two x-auth-seq lines differ in case and still form one entry, under the first spelling
    // and with the values joined by a comma and a blank. The chunk extension and the trailer leave
    // no trace.
    EXPECT_EQ(whole[1], "PUT /chunked ? v11 [Transfer-Encoding=chunked] [X-Auth-Seq=1, 2] body=hello, world");
    EXPECT_EQ(whole[2], "get /api/v1/system ? v10 body=");
    for (size_t cut = 0; cut <= kPipelined.size(); ++cut) {
        ASSERT_EQ(stream(kPipelined, cut), whole) << "cut at " << cut;
    }
    // The first body is exactly the seven bytes <r>1</r, so the second status line follows with no
    // line end in between. A reader that looked for a line end instead of counting would miss it.
    const std::string resp =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 7\r\n\r\n<r>1</r"
        "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    std::vector<std::string> rwhole = stream(resp, resp.size(), Q_HTTP_READ_NEED_LENGTH);
    ASSERT_EQ(rwhole.size(), 2u);
    EXPECT_EQ(rwhole[1], "404 Not Found v11 [Transfer-Encoding=chunked] body=abc");
    for (size_t cut = 0; cut <= resp.size(); ++cut) {
        ASSERT_EQ(stream(resp, cut, Q_HTTP_READ_NEED_LENGTH), rwhole) << "cut at " << cut;
    }
}

TEST(Http, ResponsesAndBodyLength) {
    Read r =
        read("HTTP/1.1 401 \r\nWWW-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n", Q_HTTP_READ_RESPONSE);
    ASSERT_EQ(r.result, Q_HTTP_DONE) << r.err;
    EXPECT_EQ(Q_http_msg_status(r.msg.get()), 401);
    EXPECT_STREQ(Q_http_msg_reason(r.msg.get()), "");

    // No length stated: an error with the option, else the body runs to
    // the end of the input.
    const std::string open_ended = "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nresponse=0";
    // The same bytes are read three times with different flags. Without the end-of-input flag the
    // reader cannot tell whether response=0 is the whole body, so it asks for more.
    EXPECT_EQ(read(open_ended, Q_HTTP_READ_NEED_LENGTH).result, Q_HTTP_ERROR);
    EXPECT_EQ(read(open_ended).result, Q_HTTP_INCOMPLETE);
    Read eof = read(open_ended, Q_HTTP_READ_EOF);
    ASSERT_EQ(eof.result, Q_HTTP_DONE);
    EXPECT_STREQ(Q_http_msg_body(eof.msg.get()), "response=0");
    // Statuses that never carry a body do not need a length.
    EXPECT_EQ(read("HTTP/1.1 204 No Content\r\n\r\n", Q_HTTP_READ_NEED_LENGTH).result, Q_HTTP_DONE);
    // A request where a response is wanted.
    EXPECT_EQ(read("GET / HTTP/1.1\r\n\r\n", Q_HTTP_READ_RESPONSE).result, Q_HTTP_ERROR);
}

// Whether a connection outlives its message: "close" among the options
// ends it whatever the version; HTTP/1.0 ends it unless "keep-alive" is
// named.  An option only containing the word is another option.
TEST(Http, ConnectionKeepsOpen) {
    // Each head lacks the empty line that ends the headers; the loop adds it. Options match
    // without regard to case, with blanks and tabs around them dropped, and across several
    // Connection lines, so te on one line and close on the next still end the connection.
    const struct {
        const char *head;
        bool open;
    } cases[] = {
        {"GET / HTTP/1.1\r\n", true},
        {"GET / HTTP/1.1\r\nConnection: close\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: Upgrade,  CLOSE\t\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: te\r\nConnection: close\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: closed, x-close\r\n", true},
        {"GET / HTTP/1.1\r\nConnection: keep-alive\r\n", true},
        {"GET / HTTP/1.0\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n", true},
        {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n", false},
    };
    for (const auto &c : cases) {
        Read r = read(std::string(c.head) + "\r\n");
        ASSERT_EQ(r.result, Q_HTTP_DONE) << c.head << r.err;
        EXPECT_EQ(Q_http_msg_keeps_open(r.msg.get()), c.open) << c.head;
    }
    EXPECT_FALSE(Q_http_msg_keeps_open(nullptr));
}

TEST(Http, BadFramingIsAnError) {
    Q_http_limits_t small{64, 3, 10};
    // Limits apply to what is known so far, not only to complete input: a request line of over 100
    // bytes is refused before its line end arrives, and two chunks of 8 fail at the second size
    // line, since 8 + 8 is above 10, before that chunk's data is there.
    struct Case {
        std::string text;
        unsigned flags;
        const char *contains;
        bool limited = false; // read with the small limits
    } cases[] = {
        // A body longer than stated leaves bytes that are not a message.
        {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nabcdef\r\n\r\n", 0, "malformed request line"},
        {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nabcdef", Q_HTTP_READ_EOF, "closed before the end"},
        {"POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\nshort", Q_HTTP_READ_EOF,
         "closed before the end of the body"},
        {"POST / HTTP/1.1\r\n\r\n", Q_HTTP_READ_NEED_LENGTH, "no Content-Length"},
        {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 0, "invalid Content-Length"},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 0, "invalid Content-Length"},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 0, "invalid Content-Length"},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 0, "invalid Content-Length"},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 0, "both"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 0, "unsupported transfer coding"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", Q_HTTP_READ_NO_CHUNKED,
         "not accepted"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, "chunk size"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", 0, "chunk longer"},
        {"GET / HTTP/1.1\r\nA: 1\r\n  folded\r\n\r\n", 0, "folded"},
        {"GET / HTTP/1.1\r\nA : 1\r\n\r\n", 0, "malformed header line"},
        {"GET / HTTP/1.1\r\nA: 1\r2\r\n\r\n", 0, "bare CR"},
        {"GET / HTTP/1.1\r\nA: \x01\r\n\r\n", 0, "control character"},
        {"GET /a b HTTP/1.1\r\n\r\n", 0, "malformed request line"},
        {"GET / HTTP/2.0\r\n\r\n", 0, "version"},
        {"GET /?a=%zz HTTP/1.1\r\n\r\n", 0, "malformed query"},
        {"HTTP/1.1 2000 OK\r\n\r\n", 0, "malformed status line"},
        {"GET /" + std::string(100, 'a') + " HTTP/1.1\r\n", 0, "longer than 64", true},
        {"GET /" + std::string(100, 'a'), 0, "longer than 64", true},
        {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 0, "more than 3 header lines", true},
        {"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 0, "body larger than 10", true},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n", 0, "larger", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 70));
        // An error may follow a good message: in the first case Content-Length 2 takes ab, and
        // cdef is then read as a new request line. That is why the checks below look at the last
        // entry.
        std::vector<std::string> got = stream(c.text, c.text.size(), c.flags);
        // stream has no parameter for limits, so these cases are read again directly, and that one
        // result replaces what stream gave.
        if (c.limited) {
            Read r = read(c.text, 0, &small);
            got = {r.result == Q_HTTP_ERROR ? "error: " + r.err : "no error"};
        }
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().rfind("error: ", 0), 0u) << got.back();
        EXPECT_NE(got.back().find(c.contains), std::string::npos) << got.back();
    }
}

TEST(Http, FormDecode) {
    char err[64];
    // The length (size_t)-1 makes the decoder use the string up to its NUL. The empty part between
    // && adds no entry, and the later a replaces the earlier one. %26 is decoded after the split,
    // so that & stays inside the value of B. This leaves a, B, flag and e, the count of 4 below.
    Q_hash_dict_t *d = Q_http_form_decode("a=1&&B=x+y%2B%26&flag&a=2&e=", static_cast<size_t>(-1),
                                          Q_DICT_NOCASE, err, sizeof err);
    ASSERT_NE(d, nullptr) << err;
    EXPECT_STREQ(Q_hash_dict_get(d, "a"), "2");
    EXPECT_STREQ(Q_hash_dict_get(d, "b"), "x y+&");
    EXPECT_STREQ(Q_hash_dict_get(d, "flag"), "");
    EXPECT_STREQ(Q_hash_dict_get(d, "e"), "");
    EXPECT_EQ(Q_hash_dict_count(d), 4u);
    Q_hash_dict_destroy(d);
    EXPECT_EQ(Q_http_form_decode("a=%4", 4, 0, err, sizeof err), nullptr);
    EXPECT_EQ(Q_http_form_decode("a%00b=1", 7, 0, err, sizeof err), nullptr);
}

// The length is read after the writer ran (argument order is unspecified).
std::string take(char *p, const size_t *n) {
    // The copy must come before Q_free, which ends the life of p. A refused write becomes <null>,
    // so the comparison in the test fails with readable text.
    std::string s = p != nullptr ? std::string(p, *n) : "<null>";
    Q_free(p);
    return s;
}

TEST(Http, Writers) {
    size_t n = 0;
    Q_hash_dict_t *h = Q_hash_dict_create(4, 75, 0);
    Q_hash_dict_insert(h, "WWW-Authenticate", "Basic realm=\"Payment System Resource\"");
    // A null reason is filled in from the status, here Unauthorized for 401. Type and charset
    // share one header, the caller's headers follow, and Content-Length comes last.
    std::string resp =
        take(Q_http_write_response(401, nullptr, "application/json", "utf-8", h, "{}", 2, &n), &n);
    EXPECT_EQ(resp, "HTTP/1.1 401 Unauthorized\r\n"
                    "Content-Type: application/json; charset=utf-8\r\n"
                    "WWW-Authenticate: Basic realm=\"Payment System Resource\"\r\n"
                    "Content-Length: 2\r\n"
                    "\r\n"
                    "{}");
    EXPECT_EQ(take(Q_http_write_response(200, nullptr, "application/xml", "utf-8", nullptr, "", 0, &n), &n),
              "HTTP/1.1 200 OK\r\nContent-Type: application/xml; charset=utf-8\r\nContent-Length: 0\r\n\r\n");
    EXPECT_STREQ(Q_http_reason(415), "Unsupported Media Type");

    // Python's own HTTP parser reads what the writer made.
    std::string dir = (std::filesystem::temp_directory_path() / "corlane_http_XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of dir,
    // which holds the real directory name afterwards.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    // The stream is a temporary, flushed and closed at the end of this statement, so the file is
    // complete before Python opens it.
    std::ofstream(dir + "/resp", std::ios::binary) << resp;
    // The script sits inside single quotes for the shell, so its own strings must use double
    // quotes. Class S plays the socket: HTTPResponse asks it for a file through makefile and gets
    // the saved response, whose path arrives as sys.argv[1].
    std::string cmd =
        "python3 -c 'import http.client,io,sys\n"
        "class S:\n"
        "  def makefile(self,*a,**k): return open(sys.argv[1],\"rb\")\n"
        "r=http.client.HTTPResponse(S()); r.begin()\n"
        "print(r.status, r.reason, r.getheader(\"www-authenticate\"), r.read().decode(), end=\"\")' " +
        dir + "/resp";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512] = "";
    size_t got = fread(buf, 1, sizeof buf - 1, p);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(std::string(buf, got), "401 Unauthorized Basic realm=\"Payment System Resource\" {}");
    std::filesystem::remove_all(dir);

    Q_hash_dict_t *rh = Q_hash_dict_create(4, 75, Q_DICT_NOCASE);
    Q_hash_dict_insert(rh, "Connection", "Keep-Alive");
    Q_hash_dict_insert(rh, "Accept-Encoding", "identity");
    Q_hash_dict_insert(rh, "Host", "10.0.0.5:443");
    Q_hash_dict_insert(rh, "Content-Type", "text/xml");
    std::string body = "<variable><set id=\"a\">1</set></variable>";
    // The null host leaves the Host header to the dictionary. Content-Length is added for the
    // body; the GET further down has no body and gets none, and there the host argument supplies
    // Host.
    std::string req = take(Q_http_write_request("POST", "/cgi-bin/variable/set", nullptr, rh, "ordanel 9.19",
                                                body.data(), body.size(), &n),
                           &n);
    EXPECT_EQ(req, "POST /cgi-bin/variable/set HTTP/1.1\r\n"
                   "Connection: Keep-Alive\r\n"
                   "Accept-Encoding: identity\r\n"
                   "Host: 10.0.0.5:443\r\n"
                   "Content-Type: text/xml\r\n"
                   "User-Agent: ordanel 9.19\r\n"
                   "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
    Read back = read(req, Q_HTTP_READ_NEED_LENGTH);
    ASSERT_EQ(back.result, Q_HTTP_DONE) << back.err;
    EXPECT_EQ(back.used, req.size());
    EXPECT_EQ(Q_http_msg_body(back.msg.get()), body);
    EXPECT_EQ(take(Q_http_write_request("GET", "/cgi-bin/page/show?path=x", "dev", nullptr, nullptr, nullptr,
                                        0, &n),
                   &n),
              "GET /cgi-bin/page/show?path=x HTTP/1.1\r\nHost: dev\r\n\r\n");

    // Nothing a caller passes can start a header line of its own.
    Q_hash_dict_insert(h, "X-Evil", "a\r\nSet-Cookie: x");
    EXPECT_EQ(Q_http_write_response(200, nullptr, "text/plain", nullptr, h, "", 0, &n), nullptr);
    EXPECT_EQ(Q_http_write_response(200, "OK\r\nX: 1", nullptr, nullptr, nullptr, "", 0, &n), nullptr);
    EXPECT_EQ(Q_http_write_request("GET", "/a b", nullptr, nullptr, nullptr, nullptr, 0, &n), nullptr);
    EXPECT_EQ(Q_http_write_request("GET", "/", nullptr, nullptr, "ua\n", nullptr, 0, &n), nullptr);
    EXPECT_EQ(Q_http_write_request("G ET", "/", nullptr, nullptr, nullptr, nullptr, 0, &n), nullptr);
    Q_hash_dict_destroy(h);
    Q_hash_dict_destroy(rh);
}

} // namespace
