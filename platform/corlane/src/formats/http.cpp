// HTTP/1.x reader and writers.  The reader re-reads the buffered bytes from
// the start on every call; a header section is small, and a body framed by
// Content-Length is only measured, so a slowly arriving message costs little.
// Chunked bodies are measured by hopping from size line to size line and
// copied only once they are whole.
#include <corlane/http.h>

#include "core/util.h"
#include "fileio.h"
#include "utf8.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <strings.h>

using corlane::fmt::set_err;

// Parses a buffered HTTP/1.x request or response into a message object, and builds requests and
// responses as byte strings. Q_http_read sets up a Reader over the caller's bytes and runs start
// line, header fields and body in that order, each advancing a shared position and stopping the
// run unless it succeeds. The body step depends on the headers already stored, because they decide
// how the body is framed. A message is handed out when the whole of it has been read; otherwise
// the partial object is dropped. The writers check their text arguments, append the header lines,
// and share one routine that ends the header section and adds the body.
struct DictDel {
    void operator()(Q_hash_dict_t *d) const { Q_hash_dict_destroy(d); }
};
using Dict = std::unique_ptr<Q_hash_dict_t, DictDel>;

struct Q_http_msg {
    bool request = true;
    // Ten times the major version plus the minor: HTTP/1.0 is 10 and HTTP/1.1 is 11.
    int version = 11;
    std::string method;
    std::string target;
    std::string path;
    std::string query;
    // Creation may yield null here and for headers, so Q_http_read checks both before parsing.
    Dict query_args{Q_hash_dict_create(8, 75, 0)};
    int status = 0;
    std::string reason;
    Dict headers{Q_hash_dict_create(16, 75, Q_DICT_NOCASE)};
    std::string body;
};

namespace {

// A method's id is its index plus 1. The literals 4 (POST), 5 (PUT) and 9 (PATCH) in the reader's
// body step and in Q_http_write_request depend on this order.
const char *const kMethods[] = {"OPTIONS", "GET",   "HEAD",    "POST", "PUT",
                                "DELETE",  "TRACE", "CONNECT", "PATCH"};

bool is_tchar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // strchr also matches the string's terminator, so NUL has to be excluded separately.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (!is_tchar(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Reading ------------------------------------------------------------------

enum class Step { ok, incomplete, error };

// Q_http_read fills this by position in a braced list, so the order of the fields from in to err
// must match that list.
struct Reader {
    std::string_view in;
    unsigned flags;
    // Counts a line's bytes without its CRLF or LF.
    size_t max_line;
    size_t max_headers;
    size_t max_body;
    std::string err;
    size_t pos = 0;
    // Blank lines before the message, header lines and trailer lines all draw on this one count.
    size_t header_lines = 0;

    bool eof() const { return (flags & Q_HTTP_READ_EOF) != 0; }

    Step fail(std::string msg) {
        err = std::move(msg);
        return Step::error;
    }

    // Decides what running out of bytes means: once the caller has said that the connection is
    // closed, waiting is pointless and it becomes an error.
    Step short_input(const char *what) {
        if (eof()) {
            return fail(std::string("connection closed before the end of the ") + what);
        }
        return Step::incomplete;
    }

    // The next line without its CRLF or LF.
    Step line(std::string_view &out, const char *what) {
        size_t room = in.size() - pos;
        // Two bytes beyond the limit leave room for CRLF. With a limit of 10, a full line ends at
        // index 11, so 12 bytes are searched; 12 bytes without a newline are too long, while 11
        // may still be 10 characters and a CR.
        size_t look = room < max_line + 2 ? room : max_line + 2;
        size_t nl = in.substr(pos, look).find('\n');
        if (nl == std::string_view::npos) {
            if (room > max_line + 1) {
                return fail(std::string(what) + " longer than " + std::to_string(max_line) + " bytes");
            }
            return short_input(what);
        }
        std::string_view l = in.substr(pos, nl);
        // Strips one CR at most; a second one is caught as a bare CR below.
        if (!l.empty() && l.back() == '\r') {
            l.remove_suffix(1);
        }
        // The search window allows for a CR, so a line ended by LF alone can still be one byte
        // over the limit here.
        if (l.size() > max_line) {
            return fail(std::string(what) + " longer than " + std::to_string(max_line) + " bytes");
        }
        if (l.find('\r') != std::string_view::npos) {
            return fail(std::string("bare CR in the ") + what);
        }
        pos += nl + 1;
        // out is a view into the caller's buffer, not a copy.
        out = l;
        return Step::ok;
    }

    static bool parse_version(std::string_view v, int &out) {
        // Accepts exactly "HTTP/1." and one digit, case-sensitively. The length test comes first,
        // so the indexing stays in range.
        if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.' || v[5] != '1' || v[7] < '0' ||
            v[7] > '9') {
            return false;
        }
        out = 10 + (v[7] - '0');
        return true;
    }

    Step start_line(Q_http_msg &m) {
        // Empty lines before a message are allowed (a client's extra CRLF
        // after a body); they are few, so they share the header line limit.
        std::string_view l;
        for (;;) {
            Step s = line(l, "start line");
            if (s != Step::ok) {
                return s;
            }
            if (!l.empty()) {
                break;
            }
            if (++header_lines > max_headers) {
                return fail("too many empty lines before the message");
            }
        }
        bool want_req = (flags & Q_HTTP_READ_REQUEST) != 0;
        bool want_resp = (flags & Q_HTTP_READ_RESPONSE) != 0;
        bool looks_resp = l.substr(0, 5) == "HTTP/";
        // If one kind is asked for, the line must parse as that kind. With both flags or neither,
        // a line starting with "HTTP/" is a response and anything else a request.
        m.request = want_req == want_resp ? !looks_resp : want_req;
        if (m.request) {
            size_t sp1 = l.find(' ');
            size_t sp2 = sp1 == std::string_view::npos ? sp1 : l.find(' ', sp1 + 1);
            // Exactly two spaces are required, so a raw space inside the target fails the line.
            if (sp2 == std::string_view::npos || l.find(' ', sp2 + 1) != std::string_view::npos) {
                return fail("malformed request line");
            }
            std::string_view method = l.substr(0, sp1);
            std::string_view target = l.substr(sp1 + 1, sp2 - sp1 - 1);
            if (!is_token(method)) {
                return fail("malformed method");
            }
            if (target.empty()) {
                return fail("empty request target");
            }
            for (char c : target) {
                unsigned char u = static_cast<unsigned char>(c);
                if (u <= 0x20 || u == 0x7F) {
                    return fail("control character in the request target");
                }
            }
            if (!parse_version(l.substr(sp2 + 1), m.version)) {
                return fail("unsupported HTTP version");
            }
            m.method = method;
            m.target = target;
            // The fragment is cut before looking for '?'. "/a?x=1#f" gives path "/a" and query
            // "x=1", and "/a#b?c" has no query; target keeps the full text in both cases.
            std::string_view t = target.substr(0, target.find('#'));
            size_t q = t.find('?');
            m.path = t.substr(0, q);
            m.query = q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
            std::string e;
            // A query that cannot be decoded fails the whole message, even though its raw text is
            // already stored.
            if (!corlane::form_parse_into(m.query, m.query_args.get(), e)) {
                return fail("malformed query string: " + e);
            }
        } else {
            // HTTP/1.1 200 OK   (the reason may be empty, its space too)
            if (!parse_version(l.substr(0, 8), m.version) || l.size() < 12 || l[8] != ' ') {
                return fail("malformed status line");
            }
            std::string_view code = l.substr(9, 3);
            for (char c : code) {
                if (c < '0' || c > '9') {
                    return fail("malformed status code");
                }
            }
            // A leading 0 is refused, so status lies in 100 to 999. Whatever follows the code must
            // start with a space, which rules out four-digit codes.
            if (code[0] == '0' || (l.size() > 12 && l[12] != ' ')) {
                return fail("malformed status line");
            }
            m.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
            // Index 12 is the separating space, so the reason starts at 13.
            m.reason = l.size() > 13 ? l.substr(13) : std::string_view();
        }
        return Step::ok;
    }

    // Header or trailer lines up to the empty line.  Trailers are checked
    // and dropped (store false).
    Step fields(Q_http_msg &m, bool store) {
        for (;;) {
            std::string_view l;
            Step s = line(l, "header line");
            if (s != Step::ok) {
                return s;
            }
            if (l.empty()) {
                return Step::ok;
            }
            // The closing empty line has returned already and does not use up the limit.
            if (++header_lines > max_headers) {
                return fail("more than " + std::to_string(max_headers) + " header lines");
            }
            if (l[0] == ' ' || l[0] == '\t') {
                return fail("folded header line");
            }
            size_t colon = l.find(':');
            // The name must be a token right up to the colon, so "Host : x" is rejected.
            if (colon == std::string_view::npos || !is_token(l.substr(0, colon))) {
                return fail("malformed header line");
            }
            std::string_view value = trim_ows(l.substr(colon + 1));
            for (char c : value) {
                unsigned char u = static_cast<unsigned char>(c);
                // Tab and bytes from 0x80 up are allowed. Refusing NUL also matters because the
                // value is stored below through c_str(), which would cut it there.
                if ((u < 0x20 && u != '\t') || u == 0x7F) {
                    return fail("control character in a header value");
                }
            }
            if (!store) {
                continue;
            }
            std::string name(l.substr(0, colon));
            // Repeated headers become one value: "1" followed by "2" is stored as "1, 2".
            // content_length and Q_http_msg_keeps_open split such lists again.
            const char *old = Q_hash_dict_get(m.headers.get(), name.c_str());
            std::string v =
                old != nullptr ? std::string(old) + ", " + std::string(value) : std::string(value);
            Q_hash_dict_insert(m.headers.get(), name.c_str(), v.c_str());
        }
    }

    // Content-Length: digits only; a repeated header (joined with ", ")
    // must repeat the same number.
    bool content_length(std::string_view v, size_t &out) {
        bool have = false;
        while (true) {
            size_t comma = v.find(',');
            std::string_view item = trim_ows(v.substr(0, comma));
            if (item.empty()) {
                return false;
            }
            size_t n = 0;
            for (char c : item) {
                if (c < '0' || c > '9') {
                    return false;
                }
                // Up to this bound n * 10 + 9 still fits in size_t, so any next digit can be added
                // without wrapping.
                if (n > (SIZE_MAX - 9) / 10) {
                    return false;
                }
                n = n * 10 + static_cast<size_t>(c - '0');
            }
            if (have && n != out) {
                return false;
            }
            out = n;
            have = true;
            if (comma == std::string_view::npos) {
                return true;
            }
            v.remove_prefix(comma + 1);
        }
    }

    // Reads a chunked body and its trailers. "4\r\nWiki\r\n0\r\n\r\n" moves pos through 3, 7, 9
    // and 12 to 14, with a total of 4. The second pass walks the same bytes again and appends the
    // data.
    Step chunked(Q_http_msg &m) {
        // First pass: hop over the chunks to see whether all are here.
        size_t start = pos;
        size_t lines = header_lines;
        size_t total = 0;
        for (int pass = 0; pass < 2; ++pass) {
            pos = start;
            // The count is restored along with pos; otherwise trailer lines would be counted twice
            // against the limit.
            header_lines = lines;
            for (;;) {
                std::string_view l;
                Step s = line(l, "chunk size line");
                if (s != Step::ok) {
                    return s;
                }
                // Anything after ';' is a chunk extension and is ignored.
                std::string_view size_text = trim_ows(l.substr(0, l.find(';')));
                // Fifteen hex digits are at most 60 bits, which keeps the accumulation below from
                // overflowing a 64-bit size_t.
                if (size_text.empty() || size_text.size() > 15) {
                    return fail("malformed chunk size");
                }
                size_t n = 0;
                for (char c : size_text) {
                    int h = corlane::hex_value(static_cast<unsigned char>(c));
                    if (h < 0) {
                        return fail("malformed chunk size");
                    }
                    // For "1a" this gives 1, then 1 * 16 + 10 = 26.
                    n = n * 16 + static_cast<size_t>(h);
                }
                if (n == 0) {
                    // The zero-size chunk ends the data; the trailer section follows it.
                    break;
                }
                if (pass == 0) {
                    total += n;
                    // The limit is checked on the stated size, before the chunk's bytes need to
                    // have arrived.
                    if (total > max_body) {
                        return fail("body larger than " + std::to_string(max_body) + " bytes");
                    }
                }
                // Subtracting from the input size avoids a sum of pos and n that could wrap; pos
                // stays within the input.
                if (in.size() - pos < n) {
                    return short_input("chunked body");
                }
                if (pass == 1) {
                    m.body.append(in.data() + pos, n);
                }
                pos += n;
                std::string_view end;
                // The data must be followed directly by a line ending, so any text found before it
                // means that the stated size was too small.
                s = line(end, "chunk");
                if (s != Step::ok) {
                    return s;
                }
                if (!end.empty()) {
                    return fail("chunk longer than its stated size");
                }
            }
            Step s = fields(m, false);
            if (s != Step::ok) {
                return s;
            }
            if (pass == 0) {
                // With everything measured, the copying pass can append without growing the buffer
                // step by step.
                m.body.reserve(total);
            }
        }
        return Step::ok;
    }

    // Picks the framing in a fixed order: statuses that carry no body, then Transfer-Encoding,
    // then Content-Length, and last the rules for a message with neither.
    Step body(Q_http_msg &m) {
        const char *te = Q_hash_dict_get(m.headers.get(), "Transfer-Encoding");
        const char *cl = Q_hash_dict_get(m.headers.get(), "Content-Length");
        // These responses end at the empty line whatever their headers say; a 304 may carry a
        // Content-Length without having a body.
        bool no_body =
            !m.request && ((m.status >= 100 && m.status < 200) || m.status == 204 || m.status == 304);
        if (no_body) {
            return Step::ok;
        }
        if (te != nullptr) {
            // The two headers can place the end of the message at different points, so neither is
            // preferred.
            if (cl != nullptr) {
                return fail("both Content-Length and Transfer-Encoding");
            }
            // Chunked has to be the sole coding: "gzip, chunked" fails, and so does a repeated
            // header, which was joined into "chunked, chunked".
            if (!corlane::ascii_iequal(trim_ows(te), "chunked")) {
                return fail(std::string("unsupported transfer coding \"") + te + "\"");
            }
            if ((flags & Q_HTTP_READ_NO_CHUNKED) != 0) {
                return fail("chunked transfer coding not accepted");
            }
            return chunked(m);
        }
        if (cl != nullptr) {
            size_t n = 0;
            if (!content_length(cl, n)) {
                return fail(std::string("invalid Content-Length \"") + cl + "\"");
            }
            // Checked before the available bytes, so an oversized body is refused from its header
            // without waiting for it to arrive.
            if (n > max_body) {
                return fail("body larger than " + std::to_string(max_body) + " bytes");
            }
            if (in.size() - pos < n) {
                return short_input("body");
            }
            m.body.assign(in.data() + pos, n);
            pos += n;
            return Step::ok;
        }
        bool need = (flags & Q_HTTP_READ_NEED_LENGTH) != 0;
        if (m.request) {
            int id = Q_http_method_id(m.method.c_str());
            // Just POST, PUT and PATCH are held to the length rule; a GET without a length passes.
            if (need && (id == 4 || id == 5 || id == 9)) {
                return fail("no Content-Length for a " + m.method + " request");
            }
            // A request without framing headers has no body; bytes after the empty line are left
            // unread.
            return Step::ok;
        }
        if (need) {
            return fail("no Content-Length in the response");
        }
        // Such a response ends when the connection does, so it stays incomplete until the caller
        // sets Q_HTTP_READ_EOF.
        if (!eof()) {
            return Step::incomplete;
        }
        if (in.size() - pos > max_body) {
            return fail("body larger than " + std::to_string(max_body) + " bytes");
        }
        m.body.assign(in.data() + pos, in.size() - pos);
        pos = in.size();
        return Step::ok;
    }

    Step message(Q_http_msg &m) {
        Step s = start_line(m);
        if (s == Step::ok) {
            s = fields(m, true);
        }
        if (s == Step::ok) {
            s = body(m);
        }
        return s;
    }
};

// Writing ------------------------------------------------------------------

bool clean_text(const char *s) {
    return s == nullptr || std::strpbrk(s, "\r\n") == nullptr;
}

// Appends the dictionary's entries as header lines. On false, out may already hold some of them
// and the caller discards it.
bool add_headers(std::string &out, const Q_hash_dict_t *headers, bool &has_ua) {
    size_t n = headers != nullptr ? Q_hash_dict_count(headers) : 0;
    for (size_t i = 0; i < n; ++i) {
        const char *k = Q_hash_dict_key_at(headers, i);
        const char *v = Q_hash_dict_value_at(headers, i);
        // A value whose strlen differs from its stored length contains a NUL and would be written
        // cut short, so it is refused.
        if (k == nullptr || !is_token(k) || !clean_text(v) ||
            std::strlen(v) != Q_hash_dict_get_len(headers, k)) {
            return false;
        }
        // finish writes this header from the real body length; copying the caller's would give two
        // that might disagree.
        if (strcasecmp(k, "Content-Length") == 0) {
            continue;
        }
        // Remembers across the loop whether the caller supplied a User-Agent, so that
        // Q_http_write_request does not add another.
        has_ua = has_ua || strcasecmp(k, "User-Agent") == 0;
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    return true;
}

// Ends the header section, with or without Content-Length, and appends the body by length. The
// body may contain NUL bytes, so a caller needs out_len to know the true size.
char *finish(std::string &out, const char *body, size_t body_len, bool length, size_t *out_len) {
    if (length) {
        out += "Content-Length: " + std::to_string(body_len) + "\r\n";
    }
    out += "\r\n";
    if (body != nullptr && body_len > 0) {
        out.append(body, body_len);
    }
    if (out_len != nullptr) {
        *out_len = out.size();
    }
    return corlane::dup_str(out);
}

} // namespace

extern "C" {

Q_API Q_http_result_t Q_http_read(const char *data, size_t len, unsigned flags, const Q_http_limits_t *limits,
                                  Q_http_msg_t **msg, size_t *used, char *err, size_t errlen) {
    // Outputs are reset first, so on incomplete or error msg is null and used is 0.
    if (msg != nullptr) {
        *msg = nullptr;
    }
    if (used != nullptr) {
        *used = 0;
    }
    set_err(err, errlen, "");
    if (data == nullptr && len > 0) {
        set_err(err, errlen, "no data");
        return Q_HTTP_ERROR;
    }
    try {
        Reader r{std::string_view(data != nullptr ? data : "", len),
                 flags,
                 limits != nullptr && limits->max_line != 0 ? limits->max_line : Q_HTTP_DEFAULT_MAX_LINE,
                 limits != nullptr && limits->max_headers != 0 ? limits->max_headers
                                                               : Q_HTTP_DEFAULT_MAX_HEADERS,
                 limits != nullptr && limits->max_body != 0 ? limits->max_body : Q_HTTP_DEFAULT_MAX_BODY,
                 {}};
        auto m = std::make_unique<Q_http_msg>();
        if (!m->headers || !m->query_args) {
            set_err(err, errlen, "out of memory");
            return Q_HTTP_ERROR;
        }
        switch (r.message(*m)) {
        case Step::incomplete:
            return Q_HTTP_INCOMPLETE;
        case Step::error:
            set_err(err, errlen, r.err);
            return Q_HTTP_ERROR;
        case Step::ok:
            break;
        }
        // Includes any blank lines skipped before the message. A following message in the same
        // buffer starts at this offset.
        if (used != nullptr) {
            *used = r.pos;
        }
        // Ownership passes to the caller, who frees it with Q_http_msg_destroy. With msg null the
        // input is still fully checked and the object is freed on return.
        if (msg != nullptr) {
            *msg = m.release();
        }
        return Q_HTTP_DONE;
    } catch (const std::exception &e) {
        set_err(err, errlen, e.what());
        return Q_HTTP_ERROR;
    }
}

Q_API void Q_http_msg_destroy(Q_http_msg_t *msg) {
    delete msg;
}

Q_API bool Q_http_msg_is_request(const Q_http_msg_t *msg) {
    return msg != nullptr && msg->request;
}
Q_API int Q_http_msg_version(const Q_http_msg_t *msg) {
    return msg != nullptr ? msg->version : 0;
}

Q_API const char *Q_http_msg_method(const Q_http_msg_t *msg) {
    // Null for a response, which Q_http_msg_method_id turns into id 0. The pointer belongs to the
    // message and lasts as long as it does.
    return msg != nullptr && msg->request ? msg->method.c_str() : nullptr;
}

Q_API int Q_http_method_id(const char *method) {
    if (method == nullptr) {
        return 0;
    }
    for (int i = 0; i < 9; ++i) {
        // Case is ignored, so "get" and "GET" both give 2; the message itself keeps the spelling
        // it received.
        if (strcasecmp(method, kMethods[i]) == 0) {
            return i + 1;
        }
    }
    return 0;
}

Q_API int Q_http_msg_method_id(const Q_http_msg_t *msg) {
    return Q_http_method_id(Q_http_msg_method(msg));
}

Q_API const char *Q_http_msg_target(const Q_http_msg_t *msg) {
    return msg != nullptr && msg->request ? msg->target.c_str() : nullptr;
}
Q_API const char *Q_http_msg_path(const Q_http_msg_t *msg) {
    return msg != nullptr && msg->request ? msg->path.c_str() : nullptr;
}
Q_API const char *Q_http_msg_query(const Q_http_msg_t *msg) {
    return msg != nullptr && msg->request ? msg->query.c_str() : nullptr;
}
Q_API const Q_hash_dict_t *Q_http_msg_query_args(const Q_http_msg_t *msg) {
    // Unlike the text getters above, this also returns a dictionary for a response, where it was
    // never filled from a query.
    return msg != nullptr ? msg->query_args.get() : nullptr;
}

Q_API int Q_http_msg_status(const Q_http_msg_t *msg) {
    // 0 for a request as well as for null, since parsing a request leaves the field unset.
    return msg != nullptr ? msg->status : 0;
}
Q_API const char *Q_http_msg_reason(const Q_http_msg_t *msg) {
    return msg != nullptr && !msg->request ? msg->reason.c_str() : nullptr;
}

Q_API const char *Q_http_msg_header(const Q_http_msg_t *msg, const char *name) {
    return msg != nullptr && name != nullptr ? Q_hash_dict_get(msg->headers.get(), name) : nullptr;
}
Q_API const Q_hash_dict_t *Q_http_msg_headers(const Q_http_msg_t *msg) {
    return msg != nullptr ? msg->headers.get() : nullptr;
}

// Tells whether the connection may be reused. "close" wins over "keep-alive" when both appear;
// without either, HTTP/1.1 and later minor versions stay open and HTTP/1.0 does not.
Q_API bool Q_http_msg_keeps_open(const Q_http_msg_t *msg) {
    if (msg == nullptr) {
        return false;
    }
    bool close = false;
    bool keep_alive = false;
    // A header sent several times reads as one list joined by ", ".
    const char *value = Q_http_msg_header(msg, "Connection");
    std::string_view rest = value != nullptr ? value : "";
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view option = rest.substr(0, comma);
        // The remainder becomes empty after the last item, which ends the loop.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!option.empty() && (option.front() == ' ' || option.front() == '\t')) {
            option.remove_prefix(1);
        }
        while (!option.empty() && (option.back() == ' ' || option.back() == '\t')) {
            option.remove_suffix(1);
        }
        // strcasecmp needs a terminated string, and option is a view that may stop in the middle
        // of the header value.
        const std::string text(option);
        close = close || strcasecmp(text.c_str(), "close") == 0;
        keep_alive = keep_alive || strcasecmp(text.c_str(), "keep-alive") == 0;
    }
    if (close) {
        return false;
    }
    return msg->version >= 11 || keep_alive;
}

Q_API const char *Q_http_msg_body(const Q_http_msg_t *msg) {
    // The text may hold NUL bytes, so pair it with Q_http_msg_body_len.
    return msg != nullptr ? msg->body.c_str() : nullptr;
}
Q_API size_t Q_http_msg_body_len(const Q_http_msg_t *msg) {
    return msg != nullptr ? msg->body.size() : 0;
}

Q_API Q_hash_dict_t *Q_http_form_decode(const char *text, size_t len, unsigned dict_flags, char *err,
                                        size_t errlen) {
    set_err(err, errlen, "");
    try {
        Dict d(Q_hash_dict_create(8, 75, dict_flags));
        std::string e;
        // Null text with length 0 is accepted and decoded as empty; null with the strlen marker
        // fails here, as that length is greater than 0.
        if (!d || (text == nullptr && len > 0)) {
            set_err(err, errlen, "no text");
            return nullptr;
        }
        // A length of size_t(-1) asks for strlen, for callers that have a terminated string.
        if (text != nullptr && len == static_cast<size_t>(-1)) {
            len = std::strlen(text);
        }
        if (!corlane::form_parse_into(std::string_view(text != nullptr ? text : "", len), d.get(), e)) {
            set_err(err, errlen, e);
            return nullptr;
        }
        // The caller now owns the dictionary; on the failure paths it is destroyed here.
        return d.release();
    } catch (const std::exception &e) {
        set_err(err, errlen, e.what());
        return nullptr;
    }
}

Q_API const char *Q_http_reason(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 422:
        return "Unprocessable Content";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        // Unlisted codes still get text, so Q_http_write_response can append the result without a
        // null check.
        return "Unknown";
    }
}

Q_API char *Q_http_write_response(int status, const char *reason, const char *content_type,
                                  const char *charset, const Q_hash_dict_t *headers, const char *body,
                                  size_t body_len, size_t *out_len) {
    if (out_len != nullptr) {
        *out_len = 0;
    }
    // The status must have three digits, the same range the reader accepts. Bad arguments are
    // refused before any output is built.
    if (status < 100 || status > 999 || !clean_text(reason) || !clean_text(content_type) ||
        !clean_text(charset) || (body == nullptr && body_len > 0)) {
        return nullptr;
    }
    return corlane::guarded(static_cast<char *>(nullptr), [&]() -> char * {
        std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                          (reason != nullptr ? reason : Q_http_reason(status)) + "\r\n";
        if (content_type != nullptr) {
            out += "Content-Type: ";
            out += content_type;
            // charset has an effect only together with a content type, and an empty one is treated
            // as absent.
            if (charset != nullptr && *charset != '\0') {
                out += "; charset=";
                out += charset;
            }
            out += "\r\n";
        }
        bool has_ua = false;
        if (!add_headers(out, headers, has_ua)) {
            return nullptr;
        }
        // The length is written even for an empty body; without it, a reader like the one above
        // would wait for the connection to close.
        return finish(out, body, body_len, true, out_len);
    });
}

Q_API char *Q_http_write_request(const char *method, const char *path, const char *host,
                                 const Q_hash_dict_t *headers, const char *user_agent, const char *body,
                                 size_t body_len, size_t *out_len) {
    if (out_len != nullptr) {
        *out_len = 0;
    }
    if (method == nullptr || !is_token(method) || !clean_text(host) || !clean_text(user_agent) ||
        (body == nullptr && body_len > 0)) {
        return nullptr;
    }
    // The request line needs a target, so a missing path becomes the root.
    if (path == nullptr || *path == '\0') {
        path = "/";
    }
    for (const char *p = path; *p != '\0'; ++p) {
        unsigned char u = static_cast<unsigned char>(*p);
        // A space or control character would break up the request line, so the path must arrive
        // already percent-encoded.
        if (u <= 0x20 || u == 0x7F) {
            return nullptr;
        }
    }
    return corlane::guarded(static_cast<char *>(nullptr), [&]() -> char * {
        std::string out = std::string(method) + " " + path + " HTTP/1.1\r\n";
        if (host != nullptr) {
            out += "Host: ";
            out += host;
            out += "\r\n";
        }
        bool has_ua = false;
        if (!add_headers(out, headers, has_ua)) {
            return nullptr;
        }
        // A User-Agent in the caller's dictionary takes precedence over the argument.
        if (user_agent != nullptr && !has_ua) {
            out += "User-Agent: ";
            out += user_agent;
            out += "\r\n";
        }
        int id = Q_http_method_id(method);
        // An empty POST, PUT or PATCH still sends "Content-Length: 0", which a reader using
        // Q_HTTP_READ_NEED_LENGTH insists on; a GET without a body sends no length.
        bool length = body_len > 0 || id == 4 || id == 5 || id == 9;
        return finish(out, body, body_len, length, out_len);
    });
}

} // extern "C"
