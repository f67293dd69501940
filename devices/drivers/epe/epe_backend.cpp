// The EPE HTTP backend: one request at a time to the terminal's
// "/cgi-bin/" interface, its reply read once it is whole and parsed into
// named values and a TLV set of EMV tags; and the small helpers the flows
// share (status texts, display strings).
#include "epe/epe_int.h"

#include "messaging.h"
#include "qd_format.h"

#include <corlane/clock.h>
#include <corlane/codec.h>
#include <corlane/http.h>
#include <corlane/json.h>
#include <corlane/text.h>
#include <corlane/xml.h>
#include <telvar/tlv.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

QD_epe_data_t *data(QD_t *h) {
    return QD_epe_data(h);
}

// A null text simply does not match, which lets receive_head pass on a header that was not sent.
bool starts_nocase(const char *text, const char *prefix) {
    return text != nullptr && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Copies the encoded text into a string so that the C allocation is freed in one place. The text
// must not be null, as its length is measured.
std::string url_encode(const char *text) {
    char *e = Q_url_encode(text, std::strlen(text), false);
    std::string out = e != nullptr ? e : "";
    Q_free(e);
    return out;
}

// "?name=value&..." of a dictionary, "" when it is empty.
std::string query_of(const Q_hash_dict_t *q) {
    // Names and values are both encoded, so an ampersand or equals sign inside them cannot split a
    // pair. Two entries come out as "?path=x&n=1".
    std::string out;
    for (size_t i = 0; q != nullptr && i < Q_hash_dict_count(q); ++i) {
        out += i == 0 ? "?" : "&";
        out += url_encode(Q_hash_dict_key_at(q, i)) + "=" + url_encode(Q_hash_dict_value_at(q, i));
    }
    return out;
}

// A tag's value as the log may show it: card data tags by their length.
std::string tag_shown(const char *tag, const char *value) {
    // The number is the length of the value's text, not of the bytes it encodes: 16 hex digits
    // show as "<HIDDEN...16>".
    return Q_tlv_tag_is_sensitive(tag) ? "<HIDDEN..." + std::to_string(std::strlen(value)) + ">" : value;
}

void stop_op_timer(QD_t *h) {
    if (h->op_timer != nullptr) {
        Q_event_timer_stop(h->op_timer);
    }
}

// The wait for the awaited reply has run out (the operation that sent the
// request was ended by its timer), or the reply was given up.
bool reply_overdue(const QD_epe_data_t *d) {
    // A deadline of 0 means the request was sent without a timeout, and its reply does not become
    // overdue.
    return d->awaited_until_ms != 0 && Q_time_mono_ms() >= d->awaited_until_ms;
}

// One message from the read buffer: Q_HTTP_INCOMPLETE, or DONE with *msg
// (its bytes dropped from the buffer), or ERROR with the reader's text.
Q_http_result_t read_msg(QD_t *h, Q_http_msg_t **msg, std::string &err) {
    *msg = nullptr;
    if (h->read_parser == nullptr || Q_parser_is_empty(h->read_parser)) {
        return Q_HTTP_INCOMPLETE;
    }
    char e[256] = "";
    size_t used = 0;
    Q_http_result_t r = Q_http_read(
        reinterpret_cast<const char *>(Q_parser_data(h->read_parser)), Q_parser_len(h->read_parser),
        Q_HTTP_READ_RESPONSE | Q_HTTP_READ_NEED_LENGTH, nullptr, msg, &used, e, sizeof e);
    if (r == Q_HTTP_DONE) {
        // Only the bytes of this message are taken; whatever follows it in the buffer stays for
        // the next read.
        Q_parser_consume(h->read_parser, used);
    } else if (r == Q_HTTP_ERROR) {
        err = e;
        // What cannot be read is dropped, so the next reply starts clean.
        Q_parser_clear(h->read_parser);
    }
    return r;
}

// Steps shared by the raw and the discarding receive: the message, its
// status and type, and the connection's close.  Answers EPE_SENT with *msg.
int receive_head(QD_t *h, bool stop_timer, const char *descr, Q_http_msg_t **msg, int *status, int *type) {
    std::string err;
    Q_http_result_t r = read_msg(h, msg, err);
    // Nothing is touched while the message is incomplete: the reply is still awaited, the timers
    // keep running, and the caller tries again when more has arrived.
    if (r == Q_HTTP_INCOMPLETE) {
        return EPE_WAIT;
    }
    // An unreadable reply counts as arrived too, so the next send is not held up by it.
    data(h)->response_awaited = false;
    if (data(h)->reply_timer != nullptr) {
        Q_event_timer_stop(data(h)->reply_timer);
    }
    // QD_epe_send_raw passes false when it drops an earlier reply, because the timer then belongs
    // to the operation that is waiting to send.
    if (stop_timer) {
        stop_op_timer(h);
    }
    if (r == Q_HTTP_ERROR) {
        QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "Failed to receive %s: http error: %s", descr,
                         err.c_str());
        return EPE_ERROR;
    }
    *status = Q_http_msg_status(*msg);
    // A reply without a type, or with a bare charset in its place, is taken as text.
    const char *ct = Q_http_msg_header(*msg, "Content-Type");
    *type = ct == nullptr || *ct == '\0' || starts_nocase(ct, "charset")
                ? EPE_CT_TEXT
                : QD_epe_content_type_from_string(ct);
    const char *conn = Q_http_msg_header(*msg, "Connection");
    // The terminal is about to close this connection. Marking the link as down keeps the next
    // request from being written into it.
    if (starts_nocase(conn, "close") && h->io != nullptr) {
        QD_persistent_set_disconnected(h->io);
    }
    return EPE_SENT;
}

// The byte-order marks a terminal may put before a text body.
std::string drop_bom(const char *body, size_t len) {
    // Each length test comes before its comparison, so a short body is not read past its end.
    if (len > 6 && std::memcmp(body, "\xC3\xAF\xC2\xBB\xC2\xBF", 6) == 0) {
        return std::string(body + 6, len - 6);
    }
    if (len > 3 && std::memcmp(body, "\xEF\xBB\xBF", 3) == 0) {
        return std::string(body + 3, len - 3);
    }
    return std::string(body, len);
}

void add_text_pairs(QD_t *h, QD_epe_response_t *r, const std::string &text) {
    // Text without a name before the first equals sign is a single answer and is kept whole under
    // "response". Otherwise each line is split at its first equals sign: "status=0" and "msg=a=b"
    // give status "0" and msg "a=b". Lines without one are skipped.
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        QD_epe_response_add(h, r, "response", text.c_str());
        return;
    }
    for (const std::string &line : qd::split(text, '\n')) {
        size_t p = line.find('=');
        if (p == std::string::npos) {
            continue;
        }
        char *value = Q_strdup_trim(line.substr(p + 1).c_str());
        QD_epe_response_add(h, r, line.substr(0, p).c_str(), value);
        Q_free(value);
    }
}

void add_json(QD_t *h, QD_epe_response_t *r, const Q_json_t *obj, const std::string &prefix, int depth) {
    // QD_epe_receive starts at depth 1, so objects are followed down to the fifth level and deeper
    // ones are ignored, which bounds the recursion whatever the terminal sends.
    if (depth > 5) {
        return;
    }
    for (size_t i = 0; i < Q_json_count(obj); ++i) {
        const Q_json_t *v = Q_json_at(obj, i);
        // Nested names are joined by dots: a member b inside an object a is stored as "a.b". Types
        // outside the cases below, such as arrays, add nothing.
        std::string name = prefix.empty() ? Q_json_key(v) : prefix + "." + Q_json_key(v);
        switch (Q_json_type(v)) {
        case Q_JSON_OBJECT:
            add_json(h, r, v, name, depth + 1);
            break;
        case Q_JSON_STRING:
        case Q_JSON_NUMBER:
        case Q_JSON_BOOL:
            QD_epe_response_add(h, r, name.c_str(), Q_json_text(v));
            break;
        default:
            break;
        }
    }
}

void add_xml(QD_t *h, QD_epe_response_t *r, Q_xml_doc_t *doc) {
    char err[128] = "";
    // Elements with an id come first, stored under that id. The plain response and responseText
    // elements are only a fallback.
    if (Q_xml_nodeset_t *set = Q_xml_xpath(doc, nullptr, "//*[@id]", err, sizeof err)) {
        for (size_t i = 0; i < Q_xml_nodeset_count(set); ++i) {
            Q_xml_node_t *n = Q_xml_nodeset_node(set, i);
            QD_epe_response_add(h, r, Q_xml_node_attribute(n, "id"), Q_xml_node_text(n));
        }
        Q_xml_nodeset_destroy(set);
    }
    for (const char *name : {"response", "responseText"}) {
        // A value already found by id wins over the element of that name. The dictionary is made
        // on the first stored value, so it may still be null here. A search that finds nothing
        // hands null to QD_epe_response_add, which ignores it.
        if (r->values == nullptr || !Q_hash_dict_has(r->values, name)) {
            std::string q = std::string("//") + name + "/text()";
            QD_epe_response_add(h, r, name, Q_xml_find_text(doc, nullptr, q.c_str()));
        }
    }
}

} // namespace

// Takes one whole reply and leaves its body in one of json, xml or text. EPE_WAIT means it is not
// all there yet and EPE_ERROR has already been logged on the handle. The caller releases the body
// with QD_epe_raw_response_clean. The second argument is not used.
QD_epe_raw_response_t QD_epe_receive_raw(QD_t *h, uint64_t *, bool stop_timer, const char *descr) {
    QD_epe_raw_response_t out{};
    if (descr == nullptr) {
        descr = "response";
    }
    if (data(h) == nullptr) {
        out.result = EPE_ERROR;
        return out;
    }
    Q_http_msg_t *msg = nullptr;
    out.result = receive_head(h, stop_timer, descr, &msg, &out.status, &out.content_type);
    if (out.result != EPE_SENT) {
        Q_http_msg_destroy(msg);
        return out;
    }
    // Statuses 404 and 408 are let through as EPE_SENT, with the status for the caller to judge;
    // 403 or 500 end here as errors.
    if ((out.status >= 500 && out.status <= 599) ||
        (out.status >= 400 && out.status <= 499 && out.status != 404 && out.status != 408)) {
        QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "Failed to receive %s: http error: (%u) %s", descr,
                         static_cast<unsigned>(out.status), Q_http_msg_reason(msg));
        Q_http_msg_destroy(msg);
        out.result = EPE_ERROR;
        return out;
    }
    const char *body = Q_http_msg_body(msg);
    size_t len = Q_http_msg_body_len(msg);
    char err[256] = "";
    // An empty body is not a parse error: the result stays EPE_SENT with json and xml both null,
    // so callers must test the pointers and not only the result.
    if (out.content_type == EPE_CT_JSON && len > 0) {
        out.json = Q_json_read(body, len, 0, err, sizeof err, nullptr, nullptr);
        if (out.json == nullptr) {
            QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "Failed to receive %s: json error: %s", descr, err);
            out.result = EPE_ERROR;
        }
    } else if (out.content_type == EPE_CT_XML && len > 0) {
        out.xml = Q_xml_read(body, len, Q_XML_READ_NOCASE, err, sizeof err);
        if (out.xml == nullptr) {
            QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "Failed to receive %s: xml error: %s", descr, err);
            out.result = EPE_ERROR;
        }
    } else if (out.content_type == EPE_CT_TEXT || out.content_type == EPE_CT_OCTET) {
        // Types that are not recognised become EPE_CT_OCTET and are kept as text as well, which
        // leaves their reading to the caller.
        out.text = drop_bom(body, len);
    }
    Q_http_msg_destroy(msg);
    return out;
}

void QD_epe_raw_response_clean(QD_epe_raw_response_t *r) {
    if (r == nullptr) {
        return;
    }
    Q_xml_doc_destroy(r->xml);
    Q_json_destroy(r->json);
    // The pointers are reset so that cleaning the same response again does not free the documents
    // twice.
    r->xml = nullptr;
    r->json = nullptr;
    r->text.clear();
}

// Turns an event reply into an ordered list of name and value pairs: first each response code
// under the name "response", then the page events in the order of the search result. Names may
// repeat, which is why QD_epe_ev_value takes a position.
QD_epe_ev_response_t QD_epe_receive_page_events(QD_t *h, uint64_t *next, bool stop_timer, const char *descr) {
    QD_epe_ev_response_t out{};
    QD_epe_raw_response_t raw = QD_epe_receive_raw(h, next, stop_timer, descr);
    out.result = raw.result;
    out.status = raw.status;
    if (raw.result == EPE_SENT && raw.xml != nullptr) {
        if (Q_xml_nodeset_t *codes = Q_xml_xpath(raw.xml, nullptr, "//response/code/text()", nullptr, 0)) {
            for (size_t i = 0; i < Q_xml_nodeset_count(codes); ++i) {
                const char *code = Q_xml_nodeset_text(codes, i);
                if (code != nullptr && *code != '\0') {
                    out.values.emplace_back("response", code);
                }
            }
            Q_xml_nodeset_destroy(codes);
        }
        Q_xml_nodeset_t *events = Q_xml_xpath(raw.xml, nullptr, "//event[@page]", nullptr, 0);
        for (size_t i = 0; events != nullptr && i < Q_xml_nodeset_count(events); ++i) {
            Q_xml_node_t *ev = Q_xml_nodeset_node(events, i);
            const char *page = Q_xml_node_attribute(ev, "page");
            size_t len = 0;
            char *decoded = Q_url_decode(page, std::strlen(page), false, &len);
            // One undecodable page name fails the whole reply. Values gathered before it stay in
            // the list, so the result has to be checked first.
            if (decoded == nullptr) {
                QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "Failed to decode query string");
                out.result = EPE_ERROR;
                break;
            }
            // A page shown by path is named by that path.
            std::string name(decoded, len);
            Q_free(decoded);
            static const std::string shown = "page/show?path=";
            // Everything up to and including the marker goes, so
            // "/cgi-bin/page/show?path=Stock/a.html" is stored as "Stock/a.html". Other names are
            // kept as decoded.
            if (size_t at = name.find(shown); at != std::string::npos) {
                name.erase(0, at + shown.size());
            }
            // Only the first child of the event carries its value; an event with no child or an
            // empty one is left out.
            Q_xml_node_t *first = Q_xml_node_first_child(ev);
            const char *value = first != nullptr ? Q_xml_node_text(first) : nullptr;
            if (!name.empty() && value != nullptr && *value != '\0') {
                out.values.emplace_back(name, value);
            }
        }
        Q_xml_nodeset_destroy(events);
    }
    QD_epe_raw_response_clean(&raw);
    return out;
}

void QD_epe_ev_response_clean(QD_epe_ev_response_t *r) {
    if (r != nullptr) {
        r->values.clear();
    }
}

const char *QD_epe_ev_value(const QD_epe_ev_response_t *r, const char *name, size_t nth) {
    for (size_t i = 0; r != nullptr && name != nullptr && i < r->values.size(); ++i) {
        // The count goes down only on a name that matches, as it stands last in the condition.
        // With response "0", a page and response "5" in the list, nth = 1 finds "5". The pointer
        // belongs to the list and ends with QD_epe_ev_response_clean.
        if (strcasecmp(r->values[i].first.c_str(), name) == 0 && nth-- == 0) {
            return r->values[i].second.c_str();
        }
    }
    return nullptr;
}

extern "C" {

const char *QD_epe_content_type_to_string(int type) {
    switch (type) {
    case EPE_CT_TEXT:
        return "text/plain";
    case EPE_CT_XML:
        return "text/xml";
    case EPE_CT_JSON:
        return "application/json";
    case EPE_CT_OCTET:
        return "application/octet-stream";
    default:
        return "unknown";
    }
}

// Accepts two spellings each for JSON and XML, while QD_epe_content_type_to_string writes one, so
// a type read and written back may change its spelling.
int QD_epe_content_type_from_string(const char *text) {
    if (text == nullptr || *text == '\0' || strcasecmp(text, "text/plain") == 0) {
        return EPE_CT_TEXT;
    }
    if (strcasecmp(text, "application/json") == 0 || strcasecmp(text, "text/json") == 0) {
        return EPE_CT_JSON;
    }
    if (strcasecmp(text, "application/xml") == 0 || strcasecmp(text, "text/xml") == 0) {
        return EPE_CT_XML;
    }
    return EPE_CT_OCTET;
}

void QD_epe_log_error(QD_t *h, QD_result_t code, const char *format, ...) {
    if (h == nullptr) {
        return;
    }
    // The code is set even when there is no text. A text goes into the result dictionary under
    // "error" as well as into the log, so callers of the operation can see it.
    h->result = code;
    if (format == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    std::string text = qd::vformat(format, ap);
    va_end(ap);
    if (!text.empty()) {
        Q_hash_dict_insert(qd::result_dict(h), "error", text.c_str());
        QD_dev_log(h, QD_LOG_INFO, "EPE error message: %s", text.c_str());
    }
}

// Translates a terminal status into a result code and a text that the caller frees. The step
// matters because the same status can mean different things for a tap and for an inserted card.
// The code pointer and the step may be null.
char *QD_epe_stat_to_msg(const char *status, QD_result_t *code, QD_t *h, const char *step) {
    bool cless = step != nullptr && (strcasecmp(step, "CLEMV") == 0 || strcasecmp(step, "CLMSD") == 0 ||
                                     strcasecmp(step, "MOBILE CLESS") == 0);
    bool icc = step != nullptr && (strcasecmp(step, "StartEMV") == 0 || strcasecmp(step, "ContinueEMV") == 0);
    // The code for failures without one of their own: status 1 gives FAILURE_CLESS after "CLEMV",
    // FAILURE_ICC after "StartEMV" and GENERICFAIL after other steps.
    QD_result_t def = cless ? QD_RESULT_FAILURE_CLESS : icc ? QD_RESULT_FAILURE_ICC : QD_RESULT_GENERICFAIL;
    auto answer = [&](QD_result_t c, const char *text) {
        if (code != nullptr) {
            *code = c;
        }
        return Q_strdup_printf("%s", text);
    };
    if (status == nullptr || *status == '\0') {
        return answer(def, "status code was missing");
    }
    uint64_t n = 0;
    if (!Q_str_to_uint64(status, &n)) {
        return answer(def, "status code was invalid (not an integer)");
    }
    // Needed for status 85 alone, which reads as the user's cancel when a PIN key is loaded and as
    // a missing key when none is.
    bool slot1 = data(h) != nullptr && data(h)->key_slot1_loaded;
    switch (n) {
    case 0:
        return answer(QD_RESULT_SUCCESS, "success");
    case 1:
        return answer(def, "generic error");
    case 10:
        return answer(QD_RESULT_CARDAPPBLOCKED, "card blocked");
    case 11:
        return cless ? answer(QD_RESULT_FAILURE_CLESS, "non-EMV card not allowed for tap")
                     : answer(QD_RESULT_UNSUPPORTEDCARD, "unsupported card");
    case 24:
        return answer(QD_RESULT_UNSUPPORTEDCARD, "no matching AID");
    case 25:
        return answer(def, "bad insert / premature removal");
    case 31:
        return answer(QD_RESULT_CARDAPPBLOCKED, "selected app blocked");
    case 66:
        return answer(QD_RESULT_DEVICENOTLOADED,
                      "EMV_CONF.XML or EMV_CAPK.XML formatted incorrectly or corrupted");
    case 80:
        return answer(QD_RESULT_DEVICE_ERROR, "invalid EMV or encryption configuration");
    case 81:
        return answer(QD_RESULT_CARDREMOVED, "card removed prematurely");
    case 82:
        return answer(def, "bad ATR");
    case 83:
        return answer(def, "tried to run EMV step out-of-order");
    case 84:
        return answer(QD_RESULT_TIMEOUT, "TIMEOUT");
    case 85:
        return slot1 ? answer(QD_RESULT_CANCEL, "CANCELLED")
                     : answer(QD_RESULT_DEVICE_ERROR, "No PIN key loaded in device");
    case 88:
        return answer(QD_RESULT_DEVICE_ERROR, "P2P encryption failed");
    case 89:
        return answer(def, "missing/bad parameter");
    default:
        break;
    }
    // The card's answers: bit 4 advice required, bit 8 bad data, the low
    // bits the cryptogram (0 AAC, 1 TC, 2 ARQC).
    if (n >= 128 && n <= 142 && (n & 3) != 3 && ((n - 128) & ~0xFu) == 0) {
        static const char *const crypt[] = {"card declined", "card approved", "go online"};
        static const char *const kind[] = {"(AAC)", "(TC)", "(ARQC)"};
        unsigned c = static_cast<unsigned>(n & 3);
        std::string text = crypt[c];
        if ((n & 4) != 0) {
            text += " / advice required";
        }
        if ((n & 8) != 0) {
            text += " / bad data returned";
        }
        text += std::string(" ") + kind[c];
        // Going online counts as success here, since the card has done its step; only the declined
        // answer maps to a failure.
        return answer(c == 0 ? QD_RESULT_CARDDECLINE : QD_RESULT_SUCCESS, text.c_str());
    }
    return answer(def, "unrecognized error code");
}

const char *QD_epe_model_to_str(const QD_epe_data_t *d) {
    if (d == nullptr) {
        return "Unknown";
    }
    static const char *const names[2][3] = {{"LUXE6000", "LUXE6000 (dev)", "LUXE6000 (prod)"},
                                            {"LUXE8000", "LUXE8000 (dev)", "LUXE8000 (prod)"}};
    // The table is indexed with the model less one, so both models must keep the values 1 and 2.
    // Anything else is caught here first.
    if (d->model != EPE_MODEL_LUXE6000 && d->model != EPE_MODEL_LUXE8000) {
        return "Unknown";
    }
    // The build is the column: an unknown build falls to column 0, the name without a suffix.
    int b = d->build == EPE_BUILD_DEV || d->build == EPE_BUILD_PROD ? d->build : 0;
    return names[d->model - 1][b];
}

char *QD_epe_strdup_nice(const char *text) {
    // Null tells the caller there is nothing to show; QD_epe_set_if_not_empty turns that into
    // removing the entry.
    if (text == nullptr || *text == '\0') {
        return nullptr;
    }
    std::string s = text;
    // Only white space starts a new word, so "PRE-AUTH" becomes "Pre-auth" and "ENTER PIN" becomes
    // "Enter Pin" before the list below restores "PIN".
    bool start = true;
    for (char &c : s) {
        auto u = static_cast<unsigned char>(c);
        if (std::isspace(u) != 0) {
            start = true;
            continue;
        }
        c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
        start = false;
    }
    static const char *const words[] = {"EBT", "OK", "SVP", "PF", "POS", "PIN", "NIP"};
    for (const char *w : words) {
        size_t n = std::strlen(w);
        for (size_t at = 0; at + n <= s.size(); ++at) {
            // A listed word must stand alone: at the front or after white space, and followed by
            // the end, white space or punctuation. "Pin:" becomes "PIN:", while "Pinpad" stays as
            // it is.
            bool begins = at == 0 || std::isspace(static_cast<unsigned char>(s[at - 1])) != 0;
            bool ends = at + n == s.size() || std::isspace(static_cast<unsigned char>(s[at + n])) != 0 ||
                        std::ispunct(static_cast<unsigned char>(s[at + n])) != 0;
            if (begins && ends && strncasecmp(s.c_str() + at, w, n) == 0) {
                // The replacement has the same length as what it replaces, so the positions of the
                // loop stay valid.
                s.replace(at, n, w);
            }
        }
    }
    // The quotes are part of the value, as in the other display strings sent to the terminal's
    // pages.
    return Q_strdup_printf("\"%s\"", s.c_str());
}

void QD_epe_set_type_and_amount_strings(Q_hash_dict_t *dict, QD_t *h) {
    if (dict == nullptr || h == nullptr) {
        return;
    }
    uint64_t type = 0, amount = 0;
    // With no transaction type stored, an existing title in the dictionary is left as it was.
    if (Q_hash_multi_u64_get_uint(h->driver_state, EPE_TRANTYPE, &type) && type != QD_TRANTYPE_NONE) {
        char *nice =
            QD_epe_strdup_nice(QD_trantype_to_str(QD_dev_get_current_language(h), static_cast<int>(type)));
        QD_epe_set_if_not_empty(dict, "form.Title", nice);
        Q_free(nice);
    }
    // The amount is in hundredths: 1234 becomes "$12.34" and 5 becomes "$0.05", quotes included.
    // Zero or a missing amount is sent as a quoted blank rather than left out, so an earlier
    // amount does not stay on the screen.
    if (Q_hash_multi_u64_get_uint(h->driver_state, EPE_AMOUNT, &amount) && amount != 0) {
        Q_hash_dict_insert_fmt(dict, "dollarAmount", "\"$%llu.%02llu\"",
                               static_cast<unsigned long long>(amount / 100),
                               static_cast<unsigned long long>(amount % 100));
    } else {
        Q_hash_dict_insert(dict, "dollarAmount", "\" \"");
    }
}

void QD_epe_set_if_not_empty(Q_hash_dict_t *dict, const char *name, const char *value) {
    if (dict == nullptr || name == nullptr) {
        return;
    }
    // An empty value removes the entry instead of storing an empty one, so nothing from an earlier
    // call is left under that name.
    if (value == nullptr || *value == '\0') {
        Q_hash_dict_remove(dict, name);
    } else {
        Q_hash_dict_insert(dict, name, value);
    }
}

bool QD_epe_can_pretty_pole(QD_t *h) {
    QD_epe_data_t *d = data(h);
    // True from application version 1.20 on: 1.19 fails, 1.20 and 2.0 pass. The minor number
    // counts only when the major one is 1.
    return d != nullptr && (d->app_major > 1 || (d->app_major == 1 && d->app_minor >= 20));
}

// Parses the file held in the operation's state. The caller owns the document; on failure it gets
// null and the reason in err, with the file's path in it. The data, its length and its type must
// all have been stored beforehand.
Q_xml_doc_t *QD_epe_bin_to_xml(QD_t *h, char *err, size_t err_size) {
    // Without a buffer the reason has nowhere to go, so this one failure is put on the handle
    // instead.
    if (err == nullptr || err_size == 0) {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "missing internal error buffer");
        return nullptr;
    }
    std::memset(err, 0, err_size);
    Q_hash_multi_u64_t *s = h != nullptr ? h->driver_state : nullptr;
    const char *path = s != nullptr ? Q_hash_multi_u64_get_str_direct(s, EPE_FILE_PATH) : nullptr;
    std::string file = path != nullptr && *path != '\0' ? path : "missing file";
    auto fail = [&](const std::string &text) -> Q_xml_doc_t * {
        std::snprintf(err, err_size, "%s", text.c_str());
        return nullptr;
    };
    const void *bytes = nullptr;
    size_t have = 0;
    uint64_t len = 0, type = 0;
    if (s == nullptr || !Q_hash_multi_u64_get_bytes(s, EPE_FILE_DATA, &bytes, &have) || bytes == nullptr) {
        return fail("file data missing (file: " + file + ")");
    }
    if (!Q_hash_multi_u64_get_uint(s, EPE_FILE_LEN, &len) || len == 0) {
        return fail("file data length missing (file: " + file + ")");
    }
    if (!Q_hash_multi_u64_get_uint(s, EPE_FILE_TYPE, &type)) {
        return fail("file data content type missing (file: " + file + ")");
    }
    if (type != EPE_CT_OCTET) {
        return fail(std::string("invalid content type of ") +
                    QD_epe_content_type_to_string(static_cast<int>(type)) + " (file: " + file + ")");
    }
    const char *text = static_cast<const char *>(bytes);
    // The shorter of the stored bytes and the stored length is used, so a length that is too large
    // cannot lead past the data.
    size_t n = std::min<size_t>(have, len);
    // The declaration must be the very first bytes. The size is tested first because the data need
    // not end in a NUL.
    if (n < 6 || strncasecmp(text, "<?xml", 5) != 0) {
        return fail("file is not XML (file: " + file + ")");
    }
    char why[256] = "";
    Q_xml_doc_t *doc = Q_xml_read(text, n, 0, why, sizeof why);
    if (doc == nullptr) {
        return fail(std::string("failed to parse XML doc (") + why + ") (file: " + file + ")");
    }
    return doc;
}

void QD_epe_log_tags(QD_t *h, uint32_t level, const char *title, const Q_hash_dict_t *tags) {
    if (h == nullptr) {
        return;
    }
    QD_dev_log(h, level, "%s", title != nullptr ? title : "");
    for (size_t i = 0; tags != nullptr && i < Q_hash_dict_count(tags); ++i) {
        const char *tag = Q_hash_dict_key_at(tags, i);
        const char *hex = Q_hash_dict_value_at(tags, i);
        // Values are hex text with two digits to the byte, so "000000001234" is logged with len=6.
        QD_dev_log(h, level, "  %s (len=%d): %s", tag, static_cast<int>(std::strlen(hex) / 2),
                   tag_shown(tag, hex).c_str());
    }
}

// ---- timers ----

void QD_epe_overall_start(QD_t *h, uint64_t ms) {
    // QD_epe_send_raw winds the operation timer up again with an operation's requests but leaves
    // this one alone, so it limits the whole exchange however many requests are made.
    QD_epe_data_t *d = data(h);
    if (d != nullptr && d->overall_timer != nullptr) {
        Q_event_timer_start(d->overall_timer, ms);
    }
}

void QD_epe_overall_fired(QD_t *h) {
    QD_epe_data_t *d = data(h);
    if (d == nullptr) {
        return;
    }
    // Stopped by hand because this timer was not limited to one firing when it was made.
    if (d->overall_timer != nullptr) {
        Q_event_timer_stop(d->overall_timer);
    }
    // The user did not answer in time: ended as the operation timer ends it.
    qd::op_timer_cb(nullptr, Q_EVENT_TIMER, nullptr, h);
}

void QD_epe_pole_fired(QD_t *h) {
    QD_epe_data_t *d = data(h);
    if (d == nullptr) {
        return;
    }
    Q_hash_multi_u64_t *s = h->driver_state;
    // Once the card's removal has been asked for, the pole text must not replace that message, and
    // a text held back earlier is dropped as well.
    if (QD_epe_flag(h, EPE_REMOVAL_REQUESTED)) {
        Q_hash_multi_u64_remove(s, EPE_POLE_HELD);
        return;
    }
    if (!QD_epe_flag(h, EPE_PAYMENT_STEP_SEEN)) {
        // Too early in the payment: its flow shows the text once a step came.
        Q_hash_multi_u64_insert_bool(s, EPE_POLE_HELD, true);
        return;
    }
    const char *pole = Q_hash_multi_u64_get_str_direct(s, EPE_POLE_TEXT);
    const char *msg = Q_hash_multi_u64_get_str_direct(s, EPE_TEXT);
    // The pole text goes out in display form, and the message only together with a pole text.
    // Without one, both are sent empty, which clears what was shown before.
    bool has_pole = pole != nullptr && *pole != '\0';
    char *nice = has_pole ? QD_epe_strdup_nice(pole) : nullptr;
    Q_hash_dict_t *vars = Q_hash_dict_create(8, 75, 0);
    Q_hash_dict_insert(vars, "Message", nice != nullptr ? nice : "");
    Q_hash_dict_insert(vars, "TCMsg", has_pole && msg != nullptr ? msg : "");
    Q_hash_dict_insert(vars, "DisplayTrans", "0");
    Q_hash_dict_insert(vars, "Btn1", "");
    Q_hash_dict_insert(vars, "Btn2", "");
    Q_free(nice);
    // No state reads the reply: the next send drops it.  While an earlier
    // reply is still on its way nothing goes out: the update is tried
    // again shortly rather than lost.
    if (QD_epe_send_post(h, nullptr, "variable/set", vars, nullptr, 60000, "set vars") == EPE_WAIT) {
        if (d->pole_timer != nullptr) {
            Q_event_timer_start(d->pole_timer, 10);
        }
        return;
    }
    // The page has to be shown only once; after that, setting the variables is enough. The request
    // goes through a timer because the reply to the variables must come in before another request
    // can leave.
    if (QD_epe_can_pretty_pole(h) && !QD_epe_flag(h, EPE_POLE_SHOWN) && d->pole_show_timer != nullptr) {
        Q_event_timer_start(d->pole_show_timer, 10);
    }
}

void QD_epe_pole_show_fired(QD_t *h) {
    QD_epe_data_t *d = data(h);
    if (d == nullptr) {
        return;
    }
    Q_hash_dict_t *q = Q_hash_dict_create(4, 75, 0);
    Q_hash_dict_insert(q, "path", EPE_POLE_PAGE);
    // The mark is set only when the request really went out, so any other answer leads to another
    // try.
    if (QD_epe_send_get(h, nullptr, "page/show", q, 60000, "display msg") == EPE_SENT) {
        Q_hash_multi_u64_insert_bool(h->driver_state, EPE_POLE_SHOWN, true);
    } else if (d->pole_show_timer != nullptr) {
        // The pole update's reply is not in yet: ask again shortly.
        Q_event_timer_start(d->pole_show_timer, 10);
    }
}

// ---- sending ----

// HTTP pairs replies with requests only by their order, so a late reply
// would pass for the answer to the next request: a connection we made is
// made again, and the EPEMUX link, whose replies carry their request's id,
// drops it when it comes.  What part of it was read is dropped.
void QD_epe_forget_reply(QD_t *h, const char *descr) {
    QD_dev_log(h, QD_LOG_INFO, "Response to previous write never came: giving it up before %s", descr);
    // A half-read reply left in the buffer would be taken for the beginning of the next one.
    if (h->read_parser != nullptr) {
        Q_parser_clear(h->read_parser);
    }
    if (h->io == nullptr) {
        return;
    }
    // The persistent layer is present only on connections made from this side, and only those can
    // be made again from here.
    if (Q_io_layer_find(h->io, QD_PERSISTENT_LAYER_NAME, 0) != nullptr) {
        // The write that follows finds the link down and is sent once it is
        // up again.
        QD_persistent_set_disconnected(h->io);
        // A failed reconnect is logged and not returned: the caller goes on and queues its
        // request.
        if (!Q_io_reconnect(h->io)) {
            QD_dev_log(h, QD_LOG_ERROR, "Could not reconnect to drop the late response");
        }
    } else {
        QD_epe_mux_forget_reply(h->io);
    }
}

// Sends one request, with method 2 for GET and 4 for POST, and allows a single outstanding reply.
// EPE_SENT means the request was queued. EPE_WAIT means nothing was sent because an earlier reply
// is still due, and the caller must make the same call again later. EPE_ERROR is already logged on
// the handle.
int QD_epe_send_raw(QD_t *h, uint64_t *next, int method, const char *path, int content_type, const void *body,
                    size_t body_len, uint64_t timeout_ms, const char *descr) {
    if (descr == nullptr) {
        descr = "request";
    }
    QD_epe_data_t *d = data(h);
    if (d == nullptr || (method != 2 && method != 4) || path == nullptr || *path == '\0') {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "Failed to send %s: invalid function parameters", descr);
        return EPE_ERROR;
    }
    // This comes before the attempt to read: an overdue reply is given up, and the request then
    // goes out in this same call.
    if (d->response_awaited && reply_overdue(d)) {
        d->response_awaited = false;
        if (d->reply_timer != nullptr) {
            Q_event_timer_stop(d->reply_timer);
        }
        QD_epe_forget_reply(h, descr);
    }
    if (d->response_awaited) {
        // A reply no state read (a pole update's) is read and dropped first.
        QD_epe_raw_response_t prev = QD_epe_receive_raw(h, next, false, "response to previous write");
        int r = prev.result;
        QD_epe_raw_response_clean(&prev);
        if (r == EPE_WAIT) {
            // The wait itself needs a limit. The timer is set only when it is not active, so
            // repeated attempts do not push the end further away.
            if (timeout_ms != 0 && h->op_timer != nullptr && !Q_event_timer_get_status(h->op_timer)) {
                Q_event_timer_reset(h->op_timer, timeout_ms);
            }
            // Wakes the waiting machine when the earlier reply's deadline passes, even if nothing
            // arrives: with the deadline at 5000 and the clock at 4700 it fires after 300 ms.
            // reply_cb then runs the send again, which finds the reply overdue.
            if (d->awaited_until_ms > 1 && d->reply_timer != nullptr) {
                int64_t left = d->awaited_until_ms - Q_time_mono_ms();
                Q_event_timer_start(d->reply_timer, static_cast<uint64_t>(left > 0 ? left : 0));
            }
            QD_dev_log(h, QD_LOG_DEBUG, "Waiting to receive response from prev write, before we can send %s",
                       descr);
            return EPE_WAIT;
        }
        d->response_awaited = false;
        // A failure in the earlier reply is returned to this caller, and the new request is not
        // sent.
        if (r != EPE_SENT) {
            return r;
        }
        QD_dev_log(h, QD_LOG_DEBUG, "Discarded hanging response from previous write");
    }
    // Callers may give the short form: "variable/set" becomes "/cgi-bin/variable/set", and a path
    // that already has the prefix is kept.
    std::string full = starts_nocase(path, "/cgi-bin/") ? path : std::string("/cgi-bin/") + path;
    // QD_dev_epe_setup_io normally fills these; a send before it gets a dictionary with no Host or
    // Connection entry.
    if (d->headers == nullptr) {
        d->headers = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    }
    Q_hash_dict_insert(d->headers, "Content-Type", QD_epe_content_type_to_string(content_type));
    size_t len = 0;
    char *req = Q_http_write_request(method == 2 ? "GET" : "POST", full.c_str(), nullptr, d->headers,
                                     QD_product_desc(), static_cast<const char *>(body), body_len, &len);
    if (req == nullptr || len == 0) {
        Q_free(req);
        QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "Failed to send %s: error while constructing HTTP request",
                         descr);
        return EPE_ERROR;
    }
    QD_messaging_add_message(h, req, len);
    Q_free(req);
    // From here until receive_head has seen a whole reply, further sends are held back. The
    // deadline uses the monotonic clock, so setting the time does not move it, and a timeout of 0
    // stores no deadline.
    d->response_awaited = true;
    d->awaited_until_ms = timeout_ms != 0 ? Q_time_mono_ms() + static_cast<int64_t>(timeout_ms) : 0;
    // A send of no operation's state (the pole updates, without next) has
    // no operation to time out: it must not move the timer of the one
    // that runs meanwhile.
    if (timeout_ms != 0 && h->op_timer != nullptr && next != nullptr) {
        Q_event_timer_reset(h->op_timer, timeout_ms);
    }
    return EPE_SENT;
}

int QD_epe_send_get(QD_t *h, uint64_t *next, const char *path, Q_hash_dict_t *query, uint64_t timeout_ms,
                    const char *descr) {
    std::string full = path != nullptr ? path : "";
    // The query is consumed whatever the outcome, so after EPE_WAIT the caller must build it
    // again. A null path is passed on as null, so that QD_epe_send_raw refuses it instead of
    // sending a bare query.
    full += query_of(query);
    Q_hash_dict_destroy(query);
    return QD_epe_send_raw(h, next, 2, path != nullptr ? full.c_str() : nullptr, EPE_CT_TEXT, nullptr, 0,
                           timeout_ms, descr);
}

// Writes one set element per entry, with the name as its id: Message with the value Hi becomes
// <set id="Message">Hi</set>, and tag 9F02 gets the id "Emv.Tag.9F02". Either dictionary may be
// null. The caller frees the text with Q_free.
char *QD_epe_vars_xml(const Q_hash_dict_t *vars, const Q_hash_dict_t *emv) {
    Q_xml_doc_t *doc = Q_xml_create_doc("variable");
    Q_xml_node_t *root = Q_xml_doc_root(doc);
    for (size_t i = 0; vars != nullptr && i < Q_hash_dict_count(vars); ++i) {
        Q_xml_node_t *n = Q_xml_node_add_child(root, "set", Q_hash_dict_value_at(vars, i));
        Q_xml_node_insert_attribute(n, "id", Q_hash_dict_key_at(vars, i));
    }
    for (size_t i = 0; emv != nullptr && i < Q_hash_dict_count(emv); ++i) {
        Q_xml_node_t *n = Q_xml_node_add_child(root, "set", Q_hash_dict_value_at(emv, i));
        std::string id = std::string("Emv.Tag.") + Q_hash_dict_key_at(emv, i);
        Q_xml_node_insert_attribute(n, "id", id.c_str());
    }
    char *out = Q_xml_write(doc, Q_XML_WRITE_DECLARATION);
    Q_xml_doc_destroy(doc);
    return out;
}

int QD_epe_send_post(QD_t *h, uint64_t *next, const char *path, Q_hash_dict_t *vars, Q_hash_dict_t *emv,
                     uint64_t timeout_ms, const char *descr) {
    char *xml = QD_epe_vars_xml(vars, emv);
    // Both dictionaries are freed once the text is made, before the outcome of the send is known,
    // so the caller must not use them again.
    Q_hash_dict_destroy(vars);
    Q_hash_dict_destroy(emv);
    int r = QD_epe_send_raw(h, next, 4, path, EPE_CT_XML, xml, xml != nullptr ? std::strlen(xml) : 0,
                            timeout_ms, descr);
    Q_free(xml);
    return r;
}

int QD_epe_send_file_put_raw(QD_t *h, uint64_t *next, const char *device_path, const void *bytes, size_t len,
                             uint64_t timeout_ms, const char *descr) {
    // Tested here because the prefix added below would make an empty path look valid to
    // QD_epe_send_raw.
    if (device_path == nullptr || *device_path == '\0') {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "Failed to send %s: invalid function parameters",
                         descr != nullptr ? descr : "request");
        return EPE_ERROR;
    }
    std::string path = "file/put?path=" + url_encode(device_path);
    return QD_epe_send_raw(h, next, 4, path.c_str(), EPE_CT_OCTET, bytes, len, timeout_ms, descr);
}

int QD_epe_send_file_put(QD_t *h, uint64_t *next, const char *device_path, Q_buf_t *buf, uint64_t timeout_ms,
                         const char *descr) {
    int r = QD_epe_send_file_put_raw(h, next, device_path, buf != nullptr ? Q_buf_data(buf) : nullptr,
                                     buf != nullptr ? Q_buf_len(buf) : 0, timeout_ms, descr);
    // The buffer is consumed on failure and on EPE_WAIT too. A caller that wants to keep its bytes
    // for another try uses QD_epe_send_file_put_raw, which leaves them alone.
    Q_buf_destroy(buf);
    return r;
}

// ---- receiving ----

void QD_epe_response_add(QD_t *h, QD_epe_response_t *r, const char *name, const char *value) {
    // Empty values are dropped, so a name found in the dictionary has a value that is not empty,
    // and readers can treat missing and empty alike.
    if (r == nullptr || name == nullptr || value == nullptr || *name == '\0' || *value == '\0') {
        return;
    }
    if (r->values == nullptr) {
        r->values = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    }
    Q_hash_dict_insert(r->values, name, value);
    // Each pair goes into values; only those named as plain EMV tags go into tags as well.
    // Encrypted ones stay in values alone.
    if (!starts_nocase(name, "Emv.Tag.") || starts_nocase(name, "Emv.Tag.Encrypted.")) {
        return;
    }
    // Skips the 8 characters of "Emv.Tag.", so "Emv.Tag.9F26" leaves "9F26".
    const char *tag = name + 8;
    if (r->tags == nullptr) {
        r->tags = Q_hash_dict_create(16, 75, 0);
    }
    char err[256] = "";
    bool ok = false;
    if (starts_nocase(tag, "EQ")) {
        return; // the terminal's own names, no EMV tags
    }
    // These three tags hold names meant for reading and arrive as plain text. The others arrive as
    // digits and are stored either as compressed numeric or as binary, by the tag's own format.
    if (strcasecmp(tag, "50") == 0 || strcasecmp(tag, "9F12") == 0 || strcasecmp(tag, "5F20") == 0) {
        ok = Q_tlv_tag_insert_ascii(r->tags, tag, value, err, sizeof err);
    } else if (Q_tlv_tag_format(tag) == 2) {
        ok = Q_tlv_tag_insert_cn(r->tags, tag, value, err, sizeof err);
    } else {
        ok = Q_tlv_tag_insert_binary(r->tags, tag, value, err, sizeof err);
    }
    // A value that does not fit its tag is skipped without failing the reply, and it can still be
    // found in values.
    if (!ok) {
        QD_dev_log(h, QD_LOG_DEBUG, "emv skip: %s=%s, because: %s", tag, tag_shown(tag, value).c_str(), err);
    }
}

// Reads a reply into named values, with one reader per body type. With EPE_WAIT, EPE_ERROR or an
// empty body, values stays null, so callers must test it even after EPE_SENT. The result is
// released with QD_epe_response_clean.
QD_epe_response_t QD_epe_receive(QD_t *h, uint64_t *next, bool stop_timer, const char *descr) {
    QD_epe_response_t out{};
    QD_epe_raw_response_t raw = QD_epe_receive_raw(h, next, stop_timer, descr);
    out.result = raw.result;
    out.status = raw.status;
    if (raw.result == EPE_SENT) {
        if (raw.xml != nullptr) {
            add_xml(h, &out, raw.xml);
        } else if (raw.json != nullptr) {
            add_json(h, &out, raw.json, "", 1);
        } else if (!raw.text.empty()) {
            add_text_pairs(h, &out, raw.text);
        }
    }
    QD_epe_raw_response_clean(&raw);
    return out;
}

void QD_epe_response_clean(QD_epe_response_t *r) {
    if (r == nullptr) {
        return;
    }
    Q_hash_dict_destroy(r->values);
    Q_hash_dict_destroy(r->tags);
    // Reset so that a response cleaned twice, or filled again afterwards, does not reach the freed
    // dictionaries.
    r->values = nullptr;
    r->tags = nullptr;
}

int QD_epe_receive_discard(QD_t *h, uint64_t *, bool stop_timer, const char *descr) {
    if (descr == nullptr) {
        descr = "response";
    }
    if (data(h) == nullptr) {
        return EPE_ERROR;
    }
    Q_http_msg_t *msg = nullptr;
    int status = 0, type = 0;
    int r = receive_head(h, stop_timer, descr, &msg, &status, &type);
    // Here 404 and 408 are errors as well, unlike in QD_epe_receive_raw: the caller sees neither
    // status nor body, so the result is its only sign of a failure.
    if (r == EPE_SENT && status >= 400 && status <= 599) {
        QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "Failed to receive %s: http error: (%u) %s", descr,
                         static_cast<unsigned>(status), Q_http_msg_reason(msg));
        r = EPE_ERROR;
    }
    Q_http_msg_destroy(msg);
    return r;
}

} // extern "C"
