// REST routes: template matching, credentials, parameters, the status table
// and the JSON answers.
#include "comm/comm.h"
#include "comm/rest.h"

#include <corlane/codec.h>
#include <corlane/json.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using OwnedDict = std::unique_ptr<Q_hash_dict_t, void (*)(Q_hash_dict_t *)>;
using Msg = std::unique_ptr<Q_http_msg_t, void (*)(Q_http_msg_t *)>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Copies a dictionary into an ordered map, so that a test can compare all of it with == and print
// it on failure. A null dictionary gives an empty map, so a request that produced no dictionary
// reads as one without keys.
std::map<std::string, std::string> as_map(const Q_hash_dict_t *d) {
    std::map<std::string, std::string> m;
    // The null test stands before the count in the condition, so a null dictionary is never handed
    // to the library.
    for (size_t i = 0; d != nullptr && i < Q_hash_dict_count(d); i++) {
        const char *k = Q_hash_dict_key_at(d, i);
        // Key and value are taken by position, the length by key. Building the string with that
        // length keeps a value whole even if it holds a zero byte.
        m[k] = std::string(Q_hash_dict_value_at(d, i), Q_hash_dict_get_len(d, k));
    }
    return m;
}

// Returns the base64 text as a string of its own; the encoder's buffer comes from the library and
// goes back through Q_free once it is copied.
std::string b64(const std::string &s) {
    char *e = Q_bincodec_encode_alloc(Q_BINCODEC_BASE64, s.data(), s.size(), 0);
    std::string out = e;
    Q_free(e);
    return out;
}

// Writes the request out as HTTP/1.1 text and has the library's reader parse it, so header names,
// blanks and the query reach the REST code as they would from the wire. Host and Content-Length
// are added here, so a caller passes only the other headers. The message returned is owned by the
// pointer and destroyed with it.
Msg request(const std::string &method, const std::string &target, const Headers &headers = {},
            const std::string &body = "") {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
    for (const auto &h : headers) {
        raw += h.first + ": " + h.second + "\r\n";
    }
    // The length is taken from the body itself, 0 for none. Without it the reader would take the
    // request as ending at the blank line, and a POST body would not belong to the message.
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Q_http_msg_t *m = nullptr;
    size_t used = 0;
    EXPECT_EQ(Q_http_read(raw.data(), raw.size(), Q_HTTP_READ_REQUEST, nullptr, &m, &used, nullptr, 0),
              Q_HTTP_DONE)
        << raw;
    return Msg(m, Q_http_msg_destroy);
}

// One parse's outcome as plain copies, which stay valid after the dictionary and the error buffer
// are gone.
struct Parsed {
    int result;
    std::string err;
    std::map<std::string, std::string> keys;
};

// Runs the parser on one message and gathers the result code, the error text and the keys. The
// error buffer starts zeroed, so a parse that writes no message gives an empty string.
Parsed parse(const Msg &m) {
    Q_hash_dict_t *out = nullptr;
    char err[COMM_ERR_SIZE] = {0};
    int r = rg_rest_parse_request(&out, nullptr, m.get(), err, sizeof err);
    // The keys are copied before the dictionary is destroyed on the next line; the map shares
    // nothing with it.
    Parsed p{r, err, as_map(out)};
    Q_hash_dict_destroy(out);
    return p;
}

// A readable credential for the tests that are about something else: without one, a route such as
// /api/v1/tab is refused as RG_REST_AUTH_MISSING before the part under test can show.
const Headers kBasic = {{"Authorization", "Basic " + b64("alice:secret")}};

// Builds the route table before each test and drops it after, so no test depends on another's.
// ParsingBeforeInitIsInvalidUse drops it itself as well, so rg_rest_deinit has to bear a second
// call in a row.
class Rest : public ::testing::Test {
  protected:
    void SetUp() override { rg_rest_init(); }
    void TearDown() override { rg_rest_deinit(); }
};

// Adding or removing a route has to change these numbers. There are two names fewer than routes,
// so the two counts are not interchangeable.
TEST_F(Rest, TableHoldsEveryRoute) {
    EXPECT_EQ(rg_rest_route_count(), 57u);
    EXPECT_EQ(rg_rest_route_name_count(), 55u);
}

// Method, doubled slashes and a closing slash are read loosely: "get /Api/v1/SYSTEM/Stats/" finds
// the same route as its plain spelling, while "/API/V1/system" is no REST path at all. The version
// must be a whole number that fits: v2 is well formed and refused as a version, but v1x and the
// twenty-digit one count as not REST. Variables in the path become keys, as t-9 becomes o_id or
// O12 becomes ttid.
TEST_F(Rest, TemplatesMatchMethodAndPath) {
    struct Row {
        const char *method;
        const char *target;
        int result;
        std::map<std::string, std::string> keys; // expected subset
        const char *err;
    } rows[] = {
        {"GET", "/api/v1/system", RG_REST_OK, {{"o_action", "ping"}}, ""},
        {"GET",
         "/api/v1/system/version",
         RG_REST_OK,
         {{"o_action", "sysinfo"}, {"o_sysinfo", "version"}},
         ""},
        {"get", "/Api/v1/SYSTEM/Stats/", RG_REST_OK, {{"o_action", "sysinfo"}, {"o_sysinfo", "stats"}}, ""},
        {"GET", "/api//v1//device/list", RG_REST_OK, {{"o_action", "devicetypes"}}, ""},
        {"GET", "/api/v1/device/list/serial", RG_REST_OK, {{"o_action", "seriallist"}}, ""},
        {"GET", "/api/v1/transaction/abc/status", RG_REST_OK, {{"o_action", "status"}, {"o_id", "abc"}}, ""},
        {"DELETE", "/api/v1/transaction/t-9", RG_REST_OK, {{"o_action", "cancel"}, {"o_id", "t-9"}}, ""},
        {"POST", "/api/v1/transaction/t-9/cancel", RG_REST_OK, {{"o_action", "cancel"}, {"o_id", "t-9"}}, ""},
        {"POST",
         "/api/v1/tab/O12/close/force",
         RG_REST_OK,
         {{"o_action", "tab"}, {"o_tab", "force_close"}, {"ttid", "O12"}},
         ""},
        {"GET",
         "/api/v1/stored/response/O7",
         RG_REST_OK,
         {{"o_action", "standin"}, {"o_standin", "getresp"}, {"ttid", "O7"}},
         ""},
        {"DELETE",
         "/api/v1/stored/response/O7",
         RG_REST_OK,
         {{"o_action", "standin"}, {"o_standin", "delresp"}, {"ttid", "O7"}},
         ""},
        {"PATCH", "/api/v1/stored/O7", RG_REST_OK, {{"o_action", "standin"}, {"o_standin", "update"}}, ""},
        {"PUT",
         "/api/v1/device/pole/p1/write",
         RG_REST_OK,
         {{"o_action", "devicepolemsg"}, {"o_id", "p1"}},
         ""},
        {"DELETE", "/api/v1/merchant/cache/clear", RG_REST_OK, {{"o_action", "expirecached"}}, ""},
        {"GET", "/API/V1/system", RG_REST_NOT_REST, {}, "Not a rest API location"},
        {"GET", "/api/x1/system", RG_REST_NOT_REST, {}, "Not a rest API location"},
        {"GET", "/api/v1x/system", RG_REST_NOT_REST, {}, "Not a rest API location"},
        {"GET", "/api/v99999999999999999999/system", RG_REST_NOT_REST, {}, "Not a rest API location"},
        {"GET", "/apix/v1/system", RG_REST_NOT_REST, {}, "Not a rest API location"},
        {"GET", "/api/v2/system", RG_REST_VERSION, {}, "API version (2) not supported"},
        {"GET", "/api/v1", RG_REST_ENDPOINT, {}, "Failed to parse endpoint"},
        {"GET", "/api/v1/a/b/c/d/e", RG_REST_NOT_FOUND, {}, "Endpoint not supported"},
        {"GET", "/api/v1/nothing", RG_REST_NOT_FOUND, {}, "Endpoint not found"},
        {"PUT", "/api/v1/a/b/c/d/e", RG_REST_NOT_FOUND, {}, "Endpoint not supported"},
        // A path that only other methods serve is not found for this method;
        // only a method without any route is refused as a method.
        {"PUT", "/api/v1/system", RG_REST_NOT_FOUND, {}, "Endpoint not supported"},
        {"GET", "/api/v1/transaction/request", RG_REST_NOT_FOUND, {}, "Endpoint not found"},
        {"DELETE", "/api/v1/system/version", RG_REST_NOT_FOUND, {}, "Endpoint not found"},
        {"OPTIONS",
         "/api/v1/system",
         RG_REST_METHOD,
         {},
         "HTTP method OPTIONS not supported for this endpoint"},
        {"HEAD", "/api/v1/system", RG_REST_METHOD, {}, "HTTP method HEAD not supported for this endpoint"},
    };
    // Each row carries kBasic, so a refusal here comes from the path, the version or the method
    // and not from a missing credential.
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + r.target);
        Parsed p = parse(request(r.method, r.target, kBasic));
        EXPECT_EQ(p.result, r.result) << p.err;
        EXPECT_EQ(p.err, r.err);
        for (const auto &k : r.keys) {
            // Looking up a missing key with [] adds it with an empty value, which then fails
            // against the expected text. This works because no row expects an empty value; a row
            // that did would pass for an absent key.
            EXPECT_EQ(p.keys[k.first], k.second) << k.first;
        }
    }
}

// The Basic text is split at its first colon, and a bar in the user name stands for a colon:
// "a|b|c:p:w" gives the user a:b:c and the password p:w. That lets a user name hold colons
// although the colon is the separator. The rows for /api/v1/tab need a credential, those for
// /api/v1/system and its version do not. A main credential that cannot be read refuses the
// request, a second one in X-DUAL-Authorization does not.
TEST_F(Rest, CredentialsFromHeaders) {
    // The error is compared whole, the keys only as a subset: a row lists the ones it is about,
    // and further keys, such as those the route sets, do not fail it.
    struct Row {
        const char *what;
        const char *target;
        Headers headers;
        int result;
        std::string err;
        std::map<std::string, std::string> keys;
    } rows[] = {
        {"basic, bar in user",
         "/api/v1/tab",
         {{"Authorization", "  basic   " + b64("a|b|c:p:w")}},
         RG_REST_OK,
         "",
         {{"username", "a:b:c"}, {"password", "p:w"}}},
        {"api key trimmed",
         "/api/v1/tab",
         {{"X-API-KEY-ID", " id1 "}, {"X-API-KEY", " s1 "}},
         RG_REST_OK,
         "",
         {{"auth_apikey_id", "id1"}, {"auth_apikey_secret", "s1"}}},
        {"mfa and dual",
         "/api/v1/tab",
         {{"Authorization", "Basic " + b64("u:p")},
          {"X-MFA-CODE", "123"},
          {"X-DUAL-Authorization", "Basic " + b64("boss:pw2")},
          {"X-DUAL-MFA-CODE", "456"}},
         RG_REST_OK,
         "",
         {{"mfa_code", "123"}, {"user", "boss"}, {"pwd", "pw2"}, {"mfa_code_dual", "456"}}},
        {"unreadable dual ignored",
         "/api/v1/tab",
         {{"Authorization", "Basic " + b64("u:p")},
          {"X-DUAL-Authorization", "Bearer z"},
          {"X-DUAL-MFA-CODE", "4"}},
         RG_REST_OK,
         "",
         {{"username", "u"}}},
        {"none, open route", "/api/v1/system/version", {}, RG_REST_OK, "", {{"o_sysinfo", "version"}}},
        {"none", "/api/v1/tab", {}, RG_REST_AUTH_MISSING, "Authentication data not present", {}},
        {"empty authorization",
         "/api/v1/tab",
         {{"Authorization", ""}},
         RG_REST_AUTH_MISSING,
         "Authorization data not present",
         {}},
        {"no secret",
         "/api/v1/tab",
         {{"X-API-KEY-ID", "id"}},
         RG_REST_AUTH_MISSING,
         "Key secret not present",
         {}},
        {"empty key id",
         "/api/v1/tab",
         {{"X-API-KEY-ID", " "}, {"X-API-KEY", "s"}},
         RG_REST_AUTH_MISSING,
         "Key ID not present",
         {}},
        {"both",
         "/api/v1/tab",
         {{"Authorization", "Basic " + b64("u:p")}, {"X-API-KEY-ID", "i"}},
         RG_REST_AUTH_BAD,
         "Cannot have both Authorization and API key",
         {}},
        // A broken credential is refused even where none is needed.
        {"bearer on open route",
         "/api/v1/system",
         {{"Authorization", "Bearer x"}},
         RG_REST_AUTH_TYPE,
         "Authorization type 'Bearer', not supported",
         {}},
        // A bare token is a secret: the refusal does not repeat it.
        {"bare token",
         "/api/v1/tab",
         {{"Authorization", "c2VjcmV0LXRva2VuLTEyMzQ1Ng=="}},
         RG_REST_AUTH_TYPE,
         "Authorization type '', not supported",
         {}},
        {"not base64",
         "/api/v1/tab",
         {{"Authorization", "Basic %%%"}},
         RG_REST_AUTH_BAD,
         "Failed to base64 decode authorization data",
         {}},
        {"empty base64",
         "/api/v1/tab",
         {{"Authorization", "Basic"}},
         RG_REST_AUTH_BAD,
         "Failed to base64 decode authorization data",
         {}},
        {"no colon",
         "/api/v1/tab",
         {{"Authorization", "Basic " + b64("alice")}},
         RG_REST_AUTH_BAD,
         "Failed to split username and password",
         {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // GET without a body keeps body and content type out of the result, so only the headers
        // decide it.
        Parsed p = parse(request("GET", r.target, r.headers));
        EXPECT_EQ(p.result, r.result) << p.err;
        EXPECT_EQ(p.err, r.err);
        for (const auto &k : r.keys) {
            EXPECT_EQ(p.keys[k.first], k.second) << k.first;
        }
    }
}

// Nested objects are flattened to their innermost values: {"Outer":{"Inner":{"Tax":2.5}}} leaves
// tax = "2.5" and no key for outer or inner. Numbers and booleans become text; a null or an array
// is refused and the message names its key as it was spelled. What the route sets wins over the
// request, so o_action "refund" ends as txnrequest and O_ID "t2" as the t1 of the path. GET and
// DELETE take parameters from the query, POST ignores it.
TEST_F(Rest, ParametersAreFlattenedWithLowerCaseKeys) {
    // Here err is only the start of the expected message, since the text for broken JSON goes on
    // with details, and absent lists keys that must not be in the result.
    struct Row {
        const char *what;
        const char *method;
        const char *target;
        std::string type;
        std::string body;
        int result;
        std::string err;
        std::map<std::string, std::string> keys;
        std::vector<std::string> absent;
    } rows[] = {
        {"json nested",
         "POST",
         "/api/v1/transaction/request",
         "application/json; charset=utf-8",
         R"({"Amount":"1.00","Outer":{"Inner":{"Tax":2.5}},"nsf":true,"o_action":"refund"})",
         RG_REST_OK,
         "",
         {{"amount", "1.00"}, {"tax", "2.5"}, {"nsf", "true"}, {"o_action", "txnrequest"}},
         {"outer", "inner"}},
        {"route wins over body",
         "POST",
         "/api/v1/transaction/quick",
         "application/json",
         R"({"o_action":"sale"})",
         RG_REST_OK,
         "",
         {{"o_action", "txnquick"}},
         {}},
        {"path variable wins",
         "POST",
         "/api/v1/transaction/t1/finish",
         "application/json",
         R"({"O_ID":"t2"})",
         RG_REST_OK,
         "",
         {{"o_id", "t1"}},
         {}},
        {"form",
         "PUT",
         "/api/v1/device/upload",
         "Application/X-WWW-Form-Urlencoded",
         "O_Device=usb&o_filename=a+b",
         RG_REST_OK,
         "",
         {{"o_device", "usb"}, {"o_filename", "a b"}, {"o_action", "deviceupload"}},
         {}},
        {"query ignored on post",
         "POST",
         "/api/v1/tab?amount=5",
         "application/json",
         "",
         RG_REST_OK,
         "",
         {{"o_tab", "open"}},
         {"amount"}},
        {"query on get",
         "GET",
         "/api/v1/tab?Amount=5&clerkid=x%20y",
         "",
         "",
         RG_REST_OK,
         "",
         {{"amount", "5"}, {"clerkid", "x y"}},
         {}},
        {"query on delete",
         "DELETE",
         "/api/v1/tab/O1?o_id=z",
         "",
         "",
         RG_REST_OK,
         "",
         {{"ttid", "O1"}, {"o_id", "z"}},
         {}},
        {"json broken",
         "POST",
         "/api/v1/tab",
         "application/json",
         "{\n\"a\":",
         RG_REST_BODY,
         "Failed to parse json body data: ",
         {},
         {}},
        {"json array",
         "POST",
         "/api/v1/tab",
         "application/json",
         "[1]",
         RG_REST_BODY,
         "json data must be an object",
         {},
         {}},
        {"json null value",
         "POST",
         "/api/v1/tab",
         "application/json",
         R"({"a":{"Bad":null}})",
         RG_REST_BODY,
         "json data for key 'Bad' could not be read as a string",
         {},
         {}},
        {"json array value",
         "POST",
         "/api/v1/tab",
         "application/json",
         R"({"list":[1,2]})",
         RG_REST_BODY,
         "json data for key 'list' could not be read as a string",
         {},
         {}},
        {"form broken",
         "POST",
         "/api/v1/tab",
         "application/x-www-form-urlencoded",
         "a=%zz",
         RG_REST_BODY,
         "Failed to parse form encoded body data",
         {},
         {}},
        {"text/plain",
         "POST",
         "/api/v1/tab",
         "text/plain",
         "hello",
         RG_REST_CONTENT_TYPE,
         "Content Type not supported",
         {},
         {}},
        {"no type",
         "POST",
         "/api/v1/tab",
         "",
         "a=1",
         RG_REST_CONTENT_TYPE,
         "Content Type not supported",
         {},
         {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Headers h = kBasic;
        // An empty type sends no Content-Type header at all. With a body that is refused, as the
        // row "no type" shows, while a GET without a body needs none.
        if (!r.type.empty()) {
            h.push_back({"Content-Type", r.type});
        }
        Parsed p = parse(request(r.method, r.target, h, r.body));
        EXPECT_EQ(p.result, r.result) << p.err;
        // Cuts the message to the length of the expected start: the row "json broken" fixes the
        // text up to the colon and leaves the rest open. For a row with an empty err this compares
        // two empty strings, and the result code above carries the check.
        EXPECT_EQ(p.err.substr(0, r.err.size()), r.err);
        for (const auto &k : r.keys) {
            EXPECT_EQ(p.keys[k.first], k.second) << k.first;
        }
        // Uses count instead of [], because [] would add the very key that must be missing.
        for (const auto &k : r.absent) {
            EXPECT_EQ(p.keys.count(k), 0u) << k;
        }
    }
    Parsed p = parse(
        request("POST", "/api/v1/tab", {kBasic[0], {"Content-Type", "application/json"}}, "{\n  \"a\": }"));
    // The reader's own message, then where it stopped.
    EXPECT_EQ(p.result, RG_REST_BODY);
    // Only the line is fixed; the number after "pos: " is left open.
    EXPECT_NE(p.err.find(" at line: 2, pos: "), std::string::npos) << p.err;
}

// The results are written as plain numbers and not as RG_REST_ names, so a code that changes its
// number or its status shows up here. 0 alone gives 200, and a value outside the table, such as 99
// or -1, falls back to 400 and never passes as a success.
TEST_F(Rest, StatusTable) {
    const std::map<int, int> table = {{0, 200},  {1, 400},  {2, 400},  {3, 400},  {4, 404},  {5, 404},
                                      {6, 400},  {7, 405},  {8, 400},  {9, 401},  {10, 401}, {11, 401},
                                      {12, 415}, {13, 401}, {14, 400}, {99, 400}, {-1, 400}};
    for (const auto &row : table) {
        EXPECT_EQ(rg_rest_result_to_http_code(row.first), row.second) << row.first;
    }
}

// Follows comm_parse_rest, which fills the request dictionary and the connection state together.
// Signature headers become o_req_ keys whatever their letter case, as x-auth-TIMESTAMP becomes
// o_req_timestamp. The request text names method and path but leaves out the query.
TEST_F(Rest, ReaderMapsSignatureHeadersAndNamesTheRequest) {
    Msg m = request("GET", "/api/v1/device/list?o_id=pos-1",
                    {{"X-Auth-Sequence", "42"},
                     {"x-auth-TIMESTAMP", "1700000000"},
                     {"X-auth-hmacsha256", "abcd"},
                     {"X-auth-other", "x"},
                     {"X-auth-empty", ""}});
    OwnedDict req(Q_hash_dict_create(16, 75, 25), Q_hash_dict_destroy);
    // The state is freed by hand at the end, so the checks in between are EXPECT: an ASSERT would
    // return early and leak it.
    comm_state_t *st = comm_state_create();
    char err[COMM_ERR_SIZE] = {0};
    EXPECT_EQ(comm_parse_rest(m.get(), req.get(), st, err, sizeof err), COMM_PARSE_OK) << err;
    EXPECT_EQ(st->http_status, 200);
    EXPECT_EQ(st->request_text, "GET -> '/api/v1/device/list'");
    std::map<std::string, std::string> want = {{"o_action", "devicetypes"},
                                               {"o_id", "pos-1"},
                                               {"o_req_sequence", "42"},
                                               {"o_req_timestamp", "1700000000"},
                                               {"o_req_hmacsha256", "abcd"}};
    // Compares the whole map, not a subset. That is what shows that the unknown X-auth-other and
    // the empty X-auth-empty leave no key behind.
    EXPECT_EQ(as_map(req.get()), want);

    // The dictionary is emptied and then used again, so the count of 0 below means that the
    // refused request added nothing. The state is not reset: its status has to go from 200 to 401
    // and its text has to be replaced by the second call.
    Q_hash_dict_clear(req.get());
    Msg bad = request("GET", "/api/v1/tab");
    EXPECT_EQ(comm_parse_rest(bad.get(), req.get(), st, err, sizeof err), COMM_PARSE_ERROR);
    EXPECT_EQ(st->http_status, 401);
    // For a refused request the reason follows the path in the text.
    EXPECT_EQ(st->request_text, "GET -> '/api/v1/tab': Authentication data not present");
    EXPECT_EQ(Q_hash_dict_count(req.get()), 0u);
    comm_state_destroy(st);
}

// Undoes what SetUp did, so the parser runs without a route table. It must answer with a code and
// a message of its own; the request itself is well formed and would match a route.
TEST_F(Rest, ParsingBeforeInitIsInvalidUse) {
    rg_rest_deinit();
    Parsed p = parse(request("GET", "/api/v1/system"));
    EXPECT_EQ(p.result, RG_REST_INVALID_USE);
    EXPECT_EQ(p.err, "Invalid use");
}

// The first helper is not a yes or no: 0 means REST, 1 means not REST, and 2 is the answer for
// text that breaks off inside the request line. Testing it as a bool would turn the meaning round.
// A method it does not know, such as BREW, gives 1 even with a REST path.
TEST_F(Rest, RawRequestHelpers) {
    EXPECT_EQ(rg_rest_request_is_rest_data("GET /api/v1/system HTTP/1.1\r\n"), 0);
    EXPECT_EQ(rg_rest_request_is_rest_data("POST /other/v1/system HTTP/1.1\r\n"), 1);
    EXPECT_EQ(rg_rest_request_is_rest_data("BREW /api/v1/system HTTP/1.1\r\n"), 1);
    EXPECT_EQ(rg_rest_request_is_rest_data("GET /api/v1"), 2);

    // One whole request followed by "GET", the first three bytes of a next one, as when requests
    // follow each other on a connection.
    std::string raw = "GET /api/v1/system/version HTTP/1.1\r\nHost: x\r\n\r\nGET";
    Q_hash_dict_t *out = nullptr;
    size_t used = 0;
    char err[COMM_ERR_SIZE] = {0};
    // The first 20 bytes end at "GET /api/v1/system/v", in the middle of the path. That is
    // reported as incomplete and not as an error, so a caller can read on and try again.
    EXPECT_EQ(rg_rest_parse_request_data(&out, raw.data(), 20, &used, err, sizeof err), RG_REST_INCOMPLETE);
    EXPECT_EQ(rg_rest_parse_request_data(&out, raw.data(), raw.size(), &used, err, sizeof err), RG_REST_OK);
    // The count used leaves out exactly the three bytes of the next request, which tells a caller
    // where to go on.
    EXPECT_EQ(used, raw.size() - 3);
    EXPECT_STREQ(Q_hash_dict_get(out, "o_sysinfo"), "version");
    Q_hash_dict_destroy(out);
    // A Content-Length that is no number breaks the message at the HTTP level, before any route is
    // looked at, so the result is RG_REST_HTTP_DATA.
    std::string broken = "GET /api/v1/system HTTP/1.1\r\nContent-Length: x\r\n\r\n";
    EXPECT_EQ(rg_rest_parse_request_data(&out, broken.data(), broken.size(), &used, err, sizeof err),
              RG_REST_HTTP_DATA);
    EXPECT_EQ(std::string(err).rfind("Failed to parse HTTP data: ", 0), 0u) << err;
}

// ---- answers ------------------------------------------------------------------

struct Response {
    int status;
    std::map<std::string, std::string> headers;
    Q_json_t *json; // owned
};

// Reads a written answer back with the library's reader, so the tests see what a client would. All
// bytes of the buffer must be used up, which fails if Content-Length does not match the body. The
// caller destroys json.
Response read_response(const Q_buf_t *b) {
    Q_http_msg_t *m = nullptr;
    size_t used = 0;
    EXPECT_EQ(Q_http_read(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b), Q_HTTP_READ_RESPONSE,
                          nullptr, &m, &used, nullptr, 0),
              Q_HTTP_DONE);
    EXPECT_EQ(used, Q_buf_len(b));
    // Headers are copied and the body is parsed while the message still exists; only then may it
    // be destroyed, and json has to live on without it.
    Response r{Q_http_msg_status(m), as_map(Q_http_msg_headers(m)),
               Q_json_read(Q_http_msg_body(m), Q_http_msg_body_len(m), 0, nullptr, 0, nullptr, nullptr)};
    Q_http_msg_destroy(m);
    return r;
}

// The answer to HEAD keeps its status line and Content-Length but ends at the blank line. It is
// checked as text and not through read_response, since a reader that does not know of the HEAD
// would look for the announced body.
TEST(RestWriter, HeadAnswerHasHeadersOnly) {
    OwnedDict d(Q_hash_dict_create(8, 75, 0), Q_hash_dict_destroy);
    Q_hash_dict_insert(d.get(), "o_errorcode", "INVALID_PARAM");
    comm_state_t *st = comm_state_create();
    st->kind = COMM_KIND_REST;
    st->http_status = 405;
    // In this test the request text alone says that the method was HEAD; no other field set here
    // holds the method.
    st->request_text = "HEAD -> '/api/v1/system'";
    Q_buf_t *b = Q_buf_create(0);
    ASSERT_TRUE(comm_write_io_rest(b, st, d.get(), nullptr));
    std::string text(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b));
    EXPECT_EQ(text.rfind("HTTP/1.1 405", 0), 0u) << text;
    EXPECT_NE(text.find("Content-Length: "), std::string::npos) << text;
    // The first blank line is also the last four bytes of the text, so nothing comes after the
    // headers.
    EXPECT_EQ(text.find("\r\n\r\n"), text.size() - 4) << text;
    Q_buf_destroy(b);
    comm_state_destroy(st);
}

// With no CSV the dictionary is written as one flat object. The quotes and the line break in
// verbiage have to come back unchanged, which they do only if the writer escapes them.
TEST(RestWriter, FlatJsonWithTheStateStatus) {
    OwnedDict d(Q_hash_dict_create(8, 75, 0), Q_hash_dict_destroy);
    Q_hash_dict_insert(d.get(), "o_errorcode", "SUCCESS");
    Q_hash_dict_insert(d.get(), "verbiage", "say \"hi\"\n");
    // 0 stands for a state on which no status was set; it must go out as 400, since 0 is not an
    // HTTP status. 401 is the one value here that brings a WWW-Authenticate header.
    for (int status : {200, 0, 401, 415}) {
        SCOPED_TRACE(status);
        comm_state_t *st = comm_state_create();
        st->kind = COMM_KIND_REST;
        st->http_status = status;
        Q_buf_t *b = Q_buf_create(0);
        ASSERT_TRUE(comm_write_io_rest(b, st, d.get(), nullptr));
        Response r = read_response(b);
        EXPECT_EQ(r.status, status == 0 ? 400 : status);
        EXPECT_EQ(r.headers["Content-Type"], "application/json; charset=utf-8");
        if (status == 401) {
            EXPECT_EQ(r.headers["WWW-Authenticate"], "Basic realm=\"Payment System Resource\"");
        } else {
            EXPECT_EQ(r.headers.count("WWW-Authenticate"), 0u);
        }
        ASSERT_NE(r.json, nullptr);
        // Exactly the two keys put in come out: the writer adds none of its own to the object.
        EXPECT_EQ(Q_json_count(r.json), 2u);
        EXPECT_STREQ(Q_json_get_text(r.json, "o_errorcode"), "SUCCESS");
        EXPECT_STREQ(Q_json_get_text(r.json, "verbiage"), "say \"hi\"\n");
        Q_json_destroy(r.json);
        Q_buf_destroy(b);
        comm_state_destroy(st);
    }
}

// A request refused busy (nothing was done: a held password check, a full
// table) is answered as one refused for want of memory: 503 with
// Retry-After and its body; any other error keeps the route's status.
TEST(RestWriter, BusyIsServiceUnavailableWithRetryAfter) {
    // The state says 200 in each case, so the 503 can come only from the code TRY_AGAIN in the
    // dictionary. QUORVAN_AUTH_ERROR is an error too and still keeps 200.
    const struct {
        const char *code;
        int want;
    } cases[] = {{"TRY_AGAIN", 503}, {"QUORVAN_AUTH_ERROR", 200}, {"SUCCESS", 200}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        OwnedDict d(Q_hash_dict_create(8, 75, 0), Q_hash_dict_destroy);
        Q_hash_dict_insert(d.get(), "o_errorcode", c.code);
        comm_state_t *st = comm_state_create();
        st->kind = COMM_KIND_REST;
        st->http_status = 200;
        Q_buf_t *b = Q_buf_create(0);
        ASSERT_TRUE(comm_write_io_rest(b, st, d.get(), nullptr));
        Response r = read_response(b);
        EXPECT_EQ(r.status, c.want);
        EXPECT_EQ(r.headers.count("Retry-After"), c.want == 503 ? 1u : 0u);
        if (c.want == 503) {
            EXPECT_EQ(r.headers["Retry-After"], "5");
        }
        ASSERT_NE(r.json, nullptr);
        // The 503 still carries the dictionary as its body, so the client can read the code as
        // well as the status.
        EXPECT_STREQ(Q_json_get_text(r.json, "o_errorcode"), c.code);
        Q_json_destroy(r.json);
        Q_buf_destroy(b);
        comm_state_destroy(st);
    }
}

// The first CSV line gives the names and each further line becomes one object in report, with a
// quoted comma kept inside its value. A header alone and an empty text both give an empty report
// and not an error. An unclosed quote gives a fixed error object, and the writer still returns
// true because an answer was framed.
TEST(RestWriter, CsvBecomesAReport) {
    comm_state_t *st = comm_state_create();
    st->http_status = 200;
    struct Row {
        const char *csv;
        const char *json;
    } rows[] = {
        {"name,desc\nrba,\"Pin pad, large\"\nupp,x\n",
         R"({"code":"SUCCESS","report":[{"name":"rba","desc":"Pin pad, large"},{"name":"upp","desc":"x"}]})"},
        {"name,desc\n", R"({"code":"SUCCESS","report":[]})"},
        {"", R"({"code":"SUCCESS","report":[]})"},
        {"a\n\"open",
         R"({"o_errorcode":"INTERNAL_ERROR","code":"DENY","verbiage":"Response could not be framed"})"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.csv);
        Q_buf_t *b = Q_buf_create(0);
        ASSERT_TRUE(comm_write_io_rest(b, st, nullptr, r.csv));
        Response resp = read_response(b);
        // The answer is written out again and compared as text, so the order of the keys counts as
        // well as their values.
        char *text = Q_json_write(resp.json, 0);
        EXPECT_STREQ(text, r.json);
        Q_free(text);
        Q_json_destroy(resp.json);
        Q_buf_destroy(b);
    }
    comm_state_destroy(st);
}

} // namespace
