// Request readers and answer writers of every format (STD frames, XML and
// JSON posts), and the detection of a request's kind.
//
// Choices made here:
//   - STD body: a line without '=', and a line whose key is empty or holds
//     a NUL byte (keys are texts), are skipped; a quoted value that is never closed runs to the end of the
//     frame; blanks (space or tab) before the opening quote are dropped.
//   - STD frame without ETX before the next STX ("Missing ETX"): an STX
//     always starts a frame, so it ends the one before it, whether or not
//     an ETX follows later (that ETX belongs to the new frame).  The broken
//     frame is dropped up to that STX and answered at once with the
//     identifier it carried (when its FS came before the cut), and the next
//     frame is read in the same pass.
//   - STD answer: a value is quoted when it holds a double quote, CR or LF,
//     or begins or ends with a blank (space or tab), so it reads back
//     unchanged; a key or value holding ETX (or a key holding '=', CR or
//     LF) cannot be framed and the writer refuses the answer.
//   - XML request: a child of Trans gives a pair only when its one child is
//     text or CDATA; the value is trimmed of white space (space, tab, CR,
//     LF).
//   - JSON request: strings, numbers and booleans give their text, null
//     gives "", objects and arrays give their compact JSON text.  A
//     transaction whose value is not an object is refused.
//   - XML and JSON answers use "Payment" as the root prefix when the request
//     never named one (it failed before its root was read).
//   - XML and JSON answers always carry DataTransferStatus code "SUCCESS":
//     it says the answer was delivered, whatever its result; a request that
//     could not be read says why in the answer's own pairs (o_errorcode
//     INVALID_USE, code DENY and the verbiage), as every refusal does.
#include "comm/comm.h"
#include "comm/comm_seam.h"

#include <corlane/text.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr uint8_t FS = 0x1C;

void set_err(char *err, size_t errlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void set_err(char *err, size_t errlen, const char *fmt, ...) {
    if (err == nullptr || errlen == 0) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errlen < COMM_ERR_SIZE ? errlen : COMM_ERR_SIZE, fmt, ap);
    va_end(ap);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_eol(char c) {
    return c == '\r' || c == '\n';
}
bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string trim_spaces(const std::string &s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) {
        return "";
    }
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

std::string trim_ws(const char *s) {
    std::string t = s ? s : "";
    size_t b = 0;
    while (b < t.size() && is_ws(t[b])) {
        b++;
    }
    size_t e = t.size();
    while (e > b && is_ws(t[e - 1])) {
        e--;
    }
    return t.substr(b, e - b);
}

// Key/value lines of an STD body into req.
void parse_std_body(const std::string &body, Q_hash_dict_t *req) {
    size_t n = body.size();
    size_t i = 0;
    while (i < n) {
        if (is_eol(body[i])) {
            i++;
            continue;
        }
        size_t eol = i;
        while (eol < n && !is_eol(body[eol])) {
            eol++;
        }
        size_t eq = body.find('=', i);
        if (eq == std::string::npos || eq >= eol) {
            i = eol;
            continue;
        }
        std::string key = trim_spaces(body.substr(i, eq - i));
        size_t k = eq + 1;
        while (k < eol && is_blank(body[k])) {
            k++;
        }
        std::string value;
        if (k < eol && body[k] == '"') {
            size_t m = k + 1;
            while (m < n) {
                if (body[m] == '"') {
                    if (m + 1 < n && body[m + 1] == '"') {
                        value += '"';
                        m += 2;
                        continue;
                    }
                    m++;
                    break;
                }
                value += body[m++];
            }
            // Whatever follows the closing quote on its line is ignored.
            while (m < n && !is_eol(body[m])) {
                m++;
            }
            i = m;
        } else {
            value = trim_spaces(body.substr(eq + 1, eol - eq - 1));
            i = eol;
        }
        // A line "=value" is stored under the empty key; a key holding NUL
        // could not be told apart from its head, so it is dropped.
        if (key.find('\0') == std::string::npos) {
            Q_hash_dict_insert_len(req, key.c_str(), value.data(), value.size());
        }
    }
}

bool http_method_prefix(const uint8_t *data, size_t len) {
    static const char *const methods[] = {"OPTIONS", "GET",   "HEAD",    "POST", "PUT",
                                          "DELETE",  "TRACE", "CONNECT", "PATCH"};
    for (const char *m : methods) {
        size_t ml = strlen(m);
        if (len < ml) {
            continue;
        }
        bool eq = true;
        for (size_t i = 0; i < ml && eq; i++) {
            char c = static_cast<char>(data[i]);
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
            eq = c == m[i];
        }
        if (eq) {
            return true;
        }
    }
    return false;
}

std::string json_value_text(const Q_json_t *v) {
    switch (Q_json_type(v)) {
    case Q_JSON_NULL:
        return "";
    case Q_JSON_OBJECT:
    case Q_JSON_ARRAY: {
        char *t = Q_json_write(v, 0);
        std::string s = t ? t : "";
        Q_free(t);
        return s;
    }
    default:
        return std::string(Q_json_text(v), Q_json_text_len(v));
    }
}

std::string answer_root(const comm_state_t *state) {
    std::string prefix = state->root_prefix.empty() ? "Payment" : state->root_prefix;
    return prefix + "Resp";
}

// The XML or JSON body wrapped in an HTTP 200 answer; it says the connection
// ends with it when the client asked so.
bool add_http(const comm_state_t *state, Q_buf_t *out, const char *content_type, const char *body,
              size_t len) {
    std::unique_ptr<Q_hash_dict_t, void (*)(Q_hash_dict_t *)> headers(nullptr, Q_hash_dict_destroy);
    if (state->http_close) {
        headers.reset(Q_hash_dict_create(2, 75, 0));
        Q_hash_dict_insert(headers.get(), "Connection", "close");
    }
    size_t n = 0;
    char *resp = Q_http_write_response(200, nullptr, content_type, "utf-8", headers.get(), body, len, &n);
    if (resp == nullptr) {
        return false;
    }
    bool ok = Q_buf_add(out, resp, n);
    Q_free(resp);
    return ok;
}

bool write_xml(const comm_state_t *state, const Q_hash_dict_t *d, const char *csv, Q_buf_t *out) {
    Q_xml_doc_t *doc = Q_xml_create_doc(answer_root(state).c_str());
    if (doc == nullptr) {
        return false;
    }
    Q_xml_node_t *root = Q_xml_doc_root(doc);
    Q_xml_node_t *dts = Q_xml_node_add_child(root, "DataTransferStatus", nullptr);
    Q_xml_node_insert_attribute(dts, "code", "SUCCESS");
    Q_xml_node_t *resp = Q_xml_node_add_child(root, "Resp", nullptr);
    Q_xml_node_insert_attribute(resp, "identifier", state->identifier.c_str());
    if (csv != nullptr) {
        Q_xml_node_add_child(resp, "code", "SUCCESS");
        Q_xml_node_add_child(resp, "DataBlock", csv);
    } else {
        size_t n = Q_hash_dict_count(d);
        for (size_t i = 0; i < n; i++) {
            Q_xml_node_add_child(resp, Q_hash_dict_key_at(d, i), Q_hash_dict_value_at(d, i));
        }
    }
    char *text = Q_xml_write(doc, Q_XML_WRITE_DECLARATION);
    Q_xml_doc_destroy(doc);
    if (text == nullptr) {
        return false;
    }
    bool ok = add_http(state, out, "application/xml", text, strlen(text));
    Q_free(text);
    return ok;
}

// Appends len bytes of text as a JSON string.
void append_quoted(std::string &out, const char *text, size_t len) {
    size_t at = out.size();
    size_t room = len * 6 + 2;
    out.resize(at + room);
    out.resize(at + Q_json_quote_into(text, len, out.data() + at, room));
}

// {"<root>":{"DataTransferStatus":{"code":"SUCCESS"},"<id>":{...pairs...}}},
// written straight from the pairs (the answer of every JSON request).
bool write_json(const comm_state_t *state, const Q_hash_dict_t *d, const char *csv, Q_buf_t *out) {
    const std::string &given = state->identifier;
    const char *id = given.empty() ? "1" : given.c_str();
    std::string text;
    text.reserve(512);
    text += '{';
    std::string root = answer_root(state);
    append_quoted(text, root.data(), root.size());
    text += ":{";
    // An identifier named like the status member takes its place (as
    // setting a member again does), so the answer never holds it twice.
    if (std::strcmp(id, "DataTransferStatus") != 0) {
        text += "\"DataTransferStatus\":{\"code\":\"SUCCESS\"},";
    }
    append_quoted(text, id, std::strlen(id));
    text += ":{";
    if (csv != nullptr) {
        text += "\"code\":\"SUCCESS\",\"DataBlock\":";
        append_quoted(text, csv, std::strlen(csv));
    } else {
        size_t n = Q_hash_dict_count(d);
        for (size_t i = 0; i < n; i++) {
            const char *k = Q_hash_dict_key_at(d, i);
            if (i > 0) {
                text += ',';
            }
            append_quoted(text, k, std::strlen(k));
            text += ':';
            append_quoted(text, Q_hash_dict_value_at(d, i), Q_hash_dict_get_len(d, k));
        }
    }
    text += "}}}";
    return add_http(state, out, "application/json", text.data(), text.size());
}

bool std_needs_quotes(const char *v, size_t len) {
    if (len == 0) {
        return false;
    }
    if (is_blank(v[0]) || is_blank(v[len - 1])) {
        return true;
    }
    for (size_t i = 0; i < len; i++) {
        if (v[i] == '"' || is_eol(v[i])) {
            return true;
        }
    }
    return false;
}

bool write_std(const comm_state_t *state, const Q_hash_dict_t *d, const char *csv, Q_buf_t *out) {
    std::string f;
    f += static_cast<char>(STX);
    f += state->identifier;
    f += static_cast<char>(FS);
    if (csv != nullptr) {
        f += csv;
    } else {
        size_t n = Q_hash_dict_count(d);
        for (size_t i = 0; i < n; i++) {
            const char *k = Q_hash_dict_key_at(d, i);
            std::string v(Q_hash_dict_value_at(d, i), Q_hash_dict_get_len(d, k));
            if (strpbrk(k, "=\r\n\x03") != nullptr) {
                return false;
            }
            if (v.find(static_cast<char>(ETX)) != std::string::npos) {
                return false;
            }
            f += k;
            f += '=';
            if (std_needs_quotes(v.data(), v.size())) {
                f += '"';
                for (char c : v) {
                    if (c == '"') {
                        f += '"';
                    }
                    f += c;
                }
                f += '"';
            } else {
                f += v;
            }
            f += "\r\n";
        }
    }
    // The identifier came out of a frame and cannot hold ETX; a CSV text
    // could.
    if (f.find(static_cast<char>(ETX)) != std::string::npos) {
        return false;
    }
    f += static_cast<char>(ETX);
    return Q_buf_add(out, f.data(), f.size());
}

} // namespace

const char *comm_kind_to_str(int kind) {
    switch (kind) {
    case COMM_KIND_STD:
        return "STD";
    case COMM_KIND_XML:
        return "XML";
    case COMM_KIND_JSON:
        return "JSON";
    case COMM_KIND_REST:
        return "ReST";
    case COMM_KIND_FUNC:
        return "func";
    default:
        return "Unknown";
    }
}

comm_state_t *comm_state_create(void) {
    return new comm_state_t;
}

void comm_state_destroy(comm_state_t *state) {
    if (state == nullptr) {
        return;
    }
    Q_hash_dict_destroy(state->func_result);
    delete state;
}

int comm_parse_std(Q_parser_t *p, Q_hash_dict_t *req, comm_state_t *state, char *err, size_t errlen) {
    uint8_t first = 0;
    if (!Q_parser_peek_byte(p, 0, &first)) {
        return COMM_PARSE_INCOMPLETE;
    }
    if (first != STX) {
        Q_parser_consume(p, 1);
        set_err(err, errlen, "Missing STX");
        return COMM_PARSE_ERROR;
    }
    long etx = Q_parser_find_byte(p, ETX);
    const uint8_t *data = Q_parser_data(p);
    size_t end = etx < 0 ? Q_parser_len(p) : static_cast<size_t>(etx);
    const void *next = end > 1 ? memchr(data + 1, STX, end - 1) : nullptr;
    if (next != nullptr) {
        size_t cut = static_cast<size_t>(static_cast<const uint8_t *>(next) - data);
        std::string broken(reinterpret_cast<const char *>(data) + 1, cut - 1);
        size_t fs = broken.find(static_cast<char>(FS));
        if (fs != std::string::npos) {
            state->identifier = broken.substr(0, fs);
        }
        Q_parser_consume(p, cut);
        set_err(err, errlen, "Missing ETX");
        return COMM_PARSE_CUT;
    }
    if (etx < 0) {
        return COMM_PARSE_INCOMPLETE;
    }
    std::string frame(reinterpret_cast<const char *>(Q_parser_data(p)) + 1, static_cast<size_t>(etx) - 1);
    Q_parser_consume(p, static_cast<size_t>(etx) + 1);
    size_t fs = frame.find(static_cast<char>(FS));
    if (fs == std::string::npos) {
        set_err(err, errlen, "Missing FS");
        return COMM_PARSE_ERROR;
    }
    state->identifier = frame.substr(0, fs);
    std::string body = frame.substr(fs + 1);
    if (Q_str_caseeq(body.c_str(), "PING") && body.size() == 4) {
        Q_hash_dict_insert(req, "o_action", "ping");
        return COMM_PARSE_OK;
    }
    parse_std_body(body, req);
    return COMM_PARSE_OK;
}

int comm_parse_xml(const Q_xml_doc_t *doc, Q_hash_dict_t *req, comm_state_t *state, char *err,
                   size_t errlen) {
    const char *root = Q_xml_node_name(Q_xml_doc_root(doc));
    if (strcmp(root, "PaymentTrans") == 0) {
        state->root_prefix = "Payment";
    } else if (strcmp(root, "QuorvanTrans") == 0) {
        state->root_prefix = "Quorvan";
    }
    const char *query = state->root_prefix == "Quorvan" ? "QuorvanTrans/Trans" : "PaymentTrans/Trans";
    Q_xml_nodeset_t *set = Q_xml_xpath(doc, nullptr, query, nullptr, 0);
    size_t count = Q_xml_nodeset_count(set);
    Q_xml_node_t *trans = count == 1 ? Q_xml_nodeset_node(set, 0) : nullptr;
    Q_xml_nodeset_destroy(set);
    if (trans == nullptr) {
        set_err(err, errlen,
                "Zero or Multiple XML transactions detected! Only one XML transaction is allowed");
        return COMM_PARSE_ERROR;
    }
    const char *id = Q_xml_node_attribute(trans, "identifier");
    if (id == nullptr || *id == '\0') {
        set_err(err, errlen, "XML transaction missing identifier");
        return COMM_PARSE_ERROR;
    }
    state->identifier = id;
    for (Q_xml_node_t *c = Q_xml_node_first_child(trans); c != nullptr; c = Q_xml_node_next_sibling(c)) {
        if (Q_xml_node_type(c) != Q_XML_NODE_ELEMENT || *Q_xml_node_name(c) == '\0' ||
            Q_xml_node_num_children(c) != 1) {
            continue;
        }
        Q_xml_node_t *only = Q_xml_node_first_child(c);
        Q_xml_node_type_t t = Q_xml_node_type(only);
        if (t != Q_XML_NODE_TEXT && t != Q_XML_NODE_CDATA) {
            continue;
        }
        Q_hash_dict_insert(req, Q_xml_node_name(c), trim_ws(Q_xml_node_text(only)).c_str());
    }
    return COMM_PARSE_OK;
}

int comm_parse_json(const Q_json_t *doc, Q_hash_dict_t *req, comm_state_t *state, char *err, size_t errlen) {
    if (Q_json_type(doc) != Q_JSON_OBJECT) {
        set_err(err, errlen, "JSON container must be Object");
        return COMM_PARSE_ERROR;
    }
    if (Q_json_count(doc) != 1) {
        set_err(
            err, errlen,
            "Multiple top level JSON transactions detected! Only one top level JSON transaction is allowed");
        return COMM_PARSE_ERROR;
    }
    const Q_json_t *top = Q_json_at(doc, 0);
    const char *name = Q_json_key(top);
    if (Q_str_caseeq(name, "PaymentTrans")) {
        state->root_prefix = "Payment";
    } else if (Q_str_caseeq(name, "QuorvanTrans")) {
        state->root_prefix = "Quorvan";
    } else {
        set_err(err, errlen, "Missing PaymentTrans in JSON message");
        return COMM_PARSE_ERROR;
    }
    if (Q_json_type(top) != Q_JSON_OBJECT) {
        set_err(err, errlen, "Transaction data within %sTrans must be an object", state->root_prefix.c_str());
        return COMM_PARSE_ERROR;
    }
    if (Q_json_count(top) != 1) {
        set_err(err, errlen, "Multiple JSON transactions detected! Only one JSON transaction is allowed");
        return COMM_PARSE_ERROR;
    }
    const Q_json_t *txn = Q_json_at(top, 0);
    const char *id = Q_json_key(txn);
    if (id == nullptr || *id == '\0') {
        set_err(err, errlen, "JSON transaction missing identifier");
        return COMM_PARSE_ERROR;
    }
    state->identifier = id;
    if (Q_json_type(txn) != Q_JSON_OBJECT) {
        set_err(err, errlen, "JSON transaction %s must be an object", id);
        return COMM_PARSE_ERROR;
    }
    size_t n = Q_json_count(txn);
    for (size_t i = 0; i < n; i++) {
        const Q_json_t *m = Q_json_at(txn, i);
        Q_json_type_t t = Q_json_type(m);
        if (t == Q_JSON_STRING || t == Q_JSON_NUMBER || t == Q_JSON_BOOL) {
            // Straight from the document: a large value is not copied twice.
            Q_hash_dict_insert_len(req, Q_json_key(m), Q_json_text(m), Q_json_text_len(m));
            continue;
        }
        std::string v = json_value_text(m);
        Q_hash_dict_insert_len(req, Q_json_key(m), v.data(), v.size());
    }
    return COMM_PARSE_OK;
}

comm_frame_result_t comm_frame_request(Q_parser_t *p, Q_hash_dict_t *req, comm_state_t *state,
                                       size_t max_body, char *err, size_t errlen) {
    comm_frame_result_t r;
    size_t len = Q_parser_len(p);
    if (len <= 6) {
        return r;
    }
    const uint8_t *data = Q_parser_data(p);
    if (!http_method_prefix(data, len)) {
        state->kind = COMM_KIND_STD;
        r.result = comm_parse_std(p, req, state, err, errlen);
        if (r.result == COMM_PARSE_CUT) {
            r.result = COMM_PARSE_ERROR;
            r.read_on = true;
        }
        return r;
    }
    state->kind = COMM_KIND_NONE;
    Q_http_limits_t limits{};
    limits.max_body = max_body != 0 ? max_body : SIZE_MAX; // 0: no limit, as for STD frames
    Q_http_msg_t *msg = nullptr;
    size_t used = 0;
    char herr[COMM_ERR_SIZE] = {0};
    Q_http_result_t hr = Q_http_read(reinterpret_cast<const char *>(data), len, Q_HTTP_READ_REQUEST, &limits,
                                     &msg, &used, herr, sizeof herr);
    if (hr == Q_HTTP_INCOMPLETE) {
        return r;
    }
    if (hr != Q_HTTP_DONE) {
        set_err(err, errlen, "HTTP Parse error: %s", herr);
        r.result = COMM_PARSE_ERROR;
        r.http_broken = true;
        r.http_status = 400;
        return r;
    }
    Q_parser_consume(p, used);
    state->http_close = !Q_http_msg_keeps_open(msg);
    if (comm_env().rest_is_rest(msg)) {
        state->kind = COMM_KIND_REST;
        r.result = COMM_PARSE_OK;
        r.rest_msg = msg;
        return r;
    }
    r.result = COMM_PARSE_ERROR;
    const char *body = Q_http_msg_body(msg);
    size_t blen = Q_http_msg_body_len(msg);
    size_t skip = 0;
    while (skip < blen && is_ws(body[skip])) {
        skip++;
    }
    if (Q_http_msg_method_id(msg) != 4) {
        set_err(err, errlen, "Not a direct POST");
        r.http_status = 405;
    } else if (blen == 0) {
        set_err(err, errlen, "No content returned");
        r.http_status = 400;
    } else if (skip == blen) {
        set_err(err, errlen, "Could not parse request all white space");
        r.http_status = 400;
    } else {
        const char *text = body + skip;
        size_t tlen = blen - skip;
        bool try_xml = text[0] == '<' || (text[0] != '[' && text[0] != '{');
        bool try_json = text[0] != '<';
        Q_xml_doc_t *xml = try_xml ? Q_xml_read(text, tlen, 0, nullptr, 0) : nullptr;
        Q_json_t *json =
            (xml == nullptr && try_json) ? Q_json_read(text, tlen, 0, nullptr, 0, nullptr, nullptr) : nullptr;
        if (xml != nullptr || json != nullptr) {
            // The document holds what is needed: the raw body goes before the
            // request dictionary is built, so a large body is held twice at
            // most, not three times.
            Q_http_msg_destroy(msg);
            msg = nullptr;
            text = nullptr;
        }
        if (xml != nullptr) {
            state->kind = COMM_KIND_XML;
            r.result = comm_parse_xml(xml, req, state, err, errlen);
        } else if (json != nullptr) {
            state->kind = COMM_KIND_JSON;
            r.result = comm_parse_json(json, req, state, err, errlen);
        } else if (text[0] == '<') {
            state->kind = COMM_KIND_XML;
            set_err(err, errlen, "Could not parse XML data");
        } else if (text[0] == '[' || text[0] == '{') {
            state->kind = COMM_KIND_JSON;
            set_err(err, errlen, "Could not parse JSON data");
        } else {
            state->kind = COMM_KIND_JSON;
            set_err(err, errlen, "Could not parse request data");
        }
        Q_xml_doc_destroy(xml);
        Q_json_destroy(json);
    }
    Q_http_msg_destroy(msg);
    return r;
}

bool comm_format_kvs(const comm_state_t *state, const Q_hash_dict_t *d, Q_buf_t *out) {
    switch (state->kind) {
    case COMM_KIND_STD:
        return write_std(state, d, nullptr, out);
    case COMM_KIND_XML:
        return write_xml(state, d, nullptr, out);
    case COMM_KIND_JSON:
        return write_json(state, d, nullptr, out);
    default:
        return false;
    }
}

bool comm_format_csv(const comm_state_t *state, const char *csv, Q_buf_t *out) {
    const char *text = csv ? csv : "";
    switch (state->kind) {
    case COMM_KIND_STD:
        return write_std(state, nullptr, text, out);
    case COMM_KIND_XML:
        return write_xml(state, nullptr, text, out);
    case COMM_KIND_JSON:
        return write_json(state, nullptr, text, out);
    default:
        return false;
    }
}
