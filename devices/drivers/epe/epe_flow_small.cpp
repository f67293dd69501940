// The EPE driver's short flows: clearing a terminal transaction, the idle
// screen, the reset that clears old events and page variables, the
// heartbeat, reading one file from the terminal and setting its clock.
// Each request state sends one request through the backend and the state
// after it reads the reply.
#include "epe/epe_flows_int.h"

#include <corlane/text.h>
#include <corlane/xml.h>

#include <strings.h>

#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>

namespace {

// The states of the cancel machine.
#define EPE_CANCEL_STATES(S)                                                                                 \
    S(CHECK_APP, 1)                                                                                          \
    S(REQUEST, 2)                                                                                            \
    S(RECEIVE, 3)
Q_SM_STATES(epe_cancel, EPE_CANCEL_STATES)
#undef EPE_CANCEL_STATES

// The states of the idle-screen machine.
#define EPE_IDLE_STATES(S)                                                                                   \
    S(CHECK_APP, 1)                                                                                          \
    S(REQUEST, 2)                                                                                            \
    S(RECEIVE, 3)
Q_SM_STATES(epe_idle, EPE_IDLE_STATES)
#undef EPE_IDLE_STATES

// The states of the reset machine.
#define EPE_RESET_STATES(S)                                                                                  \
    S(CANCEL, 1)                                                                                             \
    S(OLD_EVENTS_REQUEST, 2)                                                                                 \
    S(OLD_EVENTS_RECEIVE, 3)                                                                                 \
    S(DELETE_VARS_REQUEST, 4)                                                                                \
    S(DELETE_VARS_RECEIVE, 5)                                                                                \
    S(IDLE, 6)
Q_SM_STATES(epe_reset, EPE_RESET_STATES)
#undef EPE_RESET_STATES

// The states of the display-message machine.
#define EPE_DISPLAY_STATES(S)                                                                                \
    S(CHECK_APP, 1)                                                                                          \
    S(DELAY, 2)                                                                                              \
    S(VARS, 3)                                                                                               \
    S(VARS_RECEIVE, 4)                                                                                       \
    S(SHOW, 5)                                                                                               \
    S(SHOW_RECEIVE, 6)
Q_SM_STATES(epe_display, EPE_DISPLAY_STATES)
#undef EPE_DISPLAY_STATES

// The states of a request and its reply (heartbeat, read file, print, set date/time).
#define EPE_REQUEST_STATES(S)                                                                                \
    S(REQUEST, 1)                                                                                            \
    S(RECEIVE, 2)
Q_SM_STATES(epe_request, EPE_REQUEST_STATES)
#undef EPE_REQUEST_STATES

// The states of the get-credentials machine.
#define EPE_CREDENTIALS_STATES(S)                                                                            \
    S(READ_FILE, 1)                                                                                          \
    S(PARSE, 2)
Q_SM_STATES(epe_credentials, EPE_CREDENTIALS_STATES)
#undef EPE_CREDENTIALS_STATES

// ---- cancel ----

int cancel_check_app(void *d, uint64_t *) {
    QD_t *h = epe::dev(d);
    // Ends as done and not as an error: without the payment app there is no transaction to clear,
    // and the signature and reset flows, which run this one inside them, get no failure from it.
    if ((QD_epe_data(h)->apps & EPE_APP_PAYMENT) == 0) {
        QD_dev_log(h, QD_LOG_INFO, "Missing \"payment\" app, not running cancel flow");
        return Q_SM_DONE;
    }
    return Q_SM_NEXT;
}

int cancel_request(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    // Dropped before the request goes out, so the mark is gone even if sending fails or the
    // terminal never answers.
    Q_hash_multi_u64_remove(h->driver_state, EPE_IN_TRANSACTION);
    return epe::sent(QD_epe_send_get(h, next, "payment/clear", nullptr, EPE_REPLY_MS, "EMV cancel"));
}

// The content of the reply is thrown away; only the result of receiving it decides the next step.
int cancel_receive(void *d, uint64_t *next) {
    return epe::sent(QD_epe_receive_discard(epe::dev(d), next, true, "EMV cancel response"));
}

// ---- display idle ----

int idle_check_app(void *d, uint64_t *) {
    QD_t *h = epe::dev(d);
    QD_epe_data_t *e = QD_epe_data(h);
    // Either a custom app or the stock app will do, since page can name a screen for both. The
    // display-message flow starts with this same check, so on a terminal with neither it ends as
    // done and shows nothing.
    if (!e->custom_app && (e->apps & EPE_APP_STOCK) == 0) {
        QD_dev_log(h, QD_LOG_INFO, "Missing \"Stock\" or \"Stock62\" app, not running cancel flow");
        return Q_SM_DONE;
    }
    return Q_SM_NEXT;
}

int idle_request(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    // page picks the folder for the terminal, so Welcome becomes Stock/Welcome.html,
    // Stock62/Welcome.html or pinpad/stock_Welcome.html.
    return epe::sent(epe::show_page(h, next, epe::page(QD_epe_data(h), "Welcome"), "display idle request"));
}

int idle_receive(void *d, uint64_t *next) {
    return epe::sent(QD_epe_receive_discard(epe::dev(d), next, true, "display idle response"));
}

// ---- display message ----

// The pole text beside the message on the scrollable screen.
bool pretty(QD_t *h) {
    // message_vars and message_show both ask this, each in its own state. The answer has to stay
    // the same between them, or the variables would be set for one page and the other one shown.
    return QD_epe_can_pretty_pole(h) && QD_epe_flag(h, EPE_POLE_ACTIVE);
}

// nice(text of key), "" when there is none.
std::string nice_key(QD_t *h, uint64_t key) {
    // The returned copy belongs to this function: its text goes into a string before it is freed,
    // and null becomes an empty string.
    char *n = QD_epe_strdup_nice(Q_hash_multi_u64_get_str_direct(h->driver_state, key));
    std::string out = n != nullptr ? n : "";
    Q_free(n);
    return out;
}

int message_delay(void *d, uint64_t *) {
    // Stays in this state for as long as QD_op_delay returns true.
    return QD_op_delay(epe::dev(d), 50) ? Q_SM_WAIT : Q_SM_NEXT;
}

int message_vars(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    Q_hash_dict_t *vars = Q_hash_dict_create(8, 75, 0);
    // The scrollable screen takes the message in TCMsg and the pole text in Message; the plain
    // screen takes the message itself in Message. Swapping the two keys would put the pole text in
    // the place of the message.
    if (pretty(h)) {
        Q_hash_dict_insert(vars, "TCMsg", nice_key(h, EPE_TEXT).c_str());
        Q_hash_dict_insert(vars, "Message", nice_key(h, EPE_POLE_TEXT).c_str());
        // Sent as empty strings and not left out, so that button texts set earlier do not stay.
        Q_hash_dict_insert(vars, "Btn1", "");
        Q_hash_dict_insert(vars, "Btn2", "");
    } else {
        Q_hash_dict_insert(vars, "Message", nice_key(h, EPE_TEXT).c_str());
    }
    Q_hash_dict_insert(vars, "DisplayTrans", "0");
    return epe::sent(QD_epe_send_post(h, next, "variable/set", vars, nullptr, EPE_REPLY_MS, "set vars"));
}

int message_vars_receive(void *d, uint64_t *next) {
    return epe::sent(QD_epe_receive_discard(epe::dev(d), next, true, "set vars response"));
}

// Shows the page that matches the variables set two states before. Those must be in place first,
// as this request carries only the path of the page.
int message_show(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    bool scroll = pretty(h);
    int r = epe::show_page(h, next, scroll ? EPE_POLE_PAGE : "pinpad/EMV_Wait.html", "display msg");
    // r is still the backend's own code here, so it is compared with EPE_SENT; sent turns it into
    // a machine step only on return. The mark is set once the request is out, before the terminal
    // has confirmed the page.
    if (r == EPE_SENT && scroll) {
        Q_hash_multi_u64_insert_bool(h->driver_state, EPE_POLE_SHOWN, true);
    }
    return epe::sent(r);
}

// Unlike the replies that are discarded, this one is examined: the terminal can answer and still
// refuse the page, and then the flow fails.
int message_show_receive(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    QD_epe_response_t r = QD_epe_receive(h, next, true, "display msg response");
    int out = epe::sent(r.result);
    if (r.result == EPE_SENT && !epe::response_ok(r)) {
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "display msg request failed");
        out = Q_SM_ERROR;
    }
    // Reached on each path, also while waiting or after a failed receive, so the reply is released
    // whatever the outcome.
    QD_epe_response_clean(&r);
    return out;
}

// ---- reset ----

int old_events_request(void *d, uint64_t *next) {
    Q_hash_dict_t *q = Q_hash_dict_create(4, 75, 0);
    // A timeout of 0 asks for what is already there without waiting for a new event. The next
    // state discards the answer, so a later flow does not take an old event for its own.
    Q_hash_dict_insert(q, "timeout", "0");
    return epe::sent(
        QD_epe_send_get(epe::dev(d), next, "page/event", q, EPE_REPLY_MS, "get old events request"));
}

int old_events_receive(void *d, uint64_t *next) {
    return epe::sent(QD_epe_receive_discard(epe::dev(d), next, true, "get old events response"));
}

// The names are written straight into the path as arguments without values, which is why no
// dictionary is passed. Message is the variable that message_vars fills; a variable not named here
// is left alone by the reset.
int delete_vars_request(void *d, uint64_t *next) {
    return epe::sent(QD_epe_send_get(epe::dev(d), next,
                                     "variable/delete?Message&BottomMessage&BottomMessageOn&dollarAmount&"
                                     "form.Title&PromptNum&NumberTemplate&LanguageCode",
                                     nullptr, EPE_REPLY_MS, "delete vars request"));
}

int delete_vars_receive(void *d, uint64_t *next) {
    return epe::sent(QD_epe_receive_discard(epe::dev(d), next, true, "delete vars response"));
}

// ---- heartbeat ----

int heartbeat_request(void *d, uint64_t *next) {
    // Any request with a short answer would serve: the date itself is not used, the reply just
    // shows that the terminal responds.
    return epe::sent(
        QD_epe_send_get(epe::dev(d), next, "platform/date/get", nullptr, EPE_REPLY_MS, "date/time request"));
}

int heartbeat_receive(void *d, uint64_t *next) {
    QD_epe_raw_response_t r = QD_epe_receive_raw(epe::dev(d), next, true, "receive date/time");
    // Saved before the response is cleaned. Neither the status nor the text is looked at, so
    // whatever reply is received counts as a sign of life.
    int out = r.result;
    QD_epe_raw_response_clean(&r);
    return epe::sent(out);
}

// ---- read file ----

int read_file_request(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    // The path is put into the driver state beforehand, for instance by prepare_read. A missing or
    // empty one is refused before anything is sent.
    const char *path = Q_hash_multi_u64_get_str_direct(h->driver_state, EPE_FILE_PATH);
    if (path == nullptr || *path == '\0') {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "invalid params (missing path to file)");
        return Q_SM_ERROR;
    }
    return epe::sent(epe::get_file(h, next, path, "read file"));
}

// Sorts the reply first by status and then by content type: a 404 has no file, octets are the file
// itself, XML is a failure report and anything else is an error.
int read_file_receive(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    QD_epe_raw_response_t r = QD_epe_receive_raw(h, next, true, "read file response");
    if (r.result != EPE_SENT) {
        QD_epe_raw_response_clean(&r);
        return epe::sent(r.result);
    }
    const char *p = Q_hash_multi_u64_get_str_direct(h->driver_state, EPE_FILE_PATH);
    // Only used in the log messages; a path that has gone from the state since the request becomes
    // an empty string.
    std::string path = p != nullptr ? p : "";
    int out = Q_SM_NEXT;
    // Not an error here. The flow goes on with no file data stored, and whoever asked for the file
    // sees that the data is absent. This works only if data from an earlier read was removed
    // first, as prepare_read does.
    if (r.status == 404) {
        QD_dev_log(h, QD_LOG_WARN, "%s not found on device", path.c_str());
    } else if (r.content_type == EPE_CT_OCTET) {
        // The length is stored beside the bytes because a file may contain zero bytes, so its end
        // cannot be found from the data alone.
        Q_hash_multi_u64_insert_bytes(h->driver_state, EPE_FILE_DATA, r.text.data(), r.text.size());
        Q_hash_multi_u64_insert_uint(h->driver_state, EPE_FILE_LEN, r.text.size());
        Q_hash_multi_u64_insert_uint(h->driver_state, EPE_FILE_TYPE, EPE_CT_OCTET);
    } else if (r.content_type == EPE_CT_XML) {
        // The terminal reports a failed read as an XML document.
        out = Q_SM_ERROR;
        // The content type says XML but there is no document to take a code from.
        if (r.xml == nullptr) {
            QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "missing file/get operation response for file %s",
                             path.c_str());
        } else {
            // Code 1 is a missing path and 2 a file that was not found; another code, or none, is
            // logged as a general failure. A file reported as absent in this way fails the flow,
            // while a 404 does not.
            const char *code = Q_xml_find_text(r.xml, nullptr, "//response");
            std::string c = code != nullptr ? code : "";
            if (c == "1") {
                QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "bad params (missing file path)");
            } else if (c == "2") {
                QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "bad params (file not found) %s", path.c_str());
            } else {
                QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "generic fail getting file %s", path.c_str());
            }
        }
    } else {
        QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "unknown content type of file %s", path.c_str());
        out = Q_SM_ERROR;
    }
    QD_epe_raw_response_clean(&r);
    return out;
}

// ---- get credentials ----

bool credentials_pre(void *d, int *, uint64_t *) {
    // Runs ahead of the read-file sub-flow, which takes its path from the driver state.
    epe::prepare_read(epe::dev(d), "pinpad/files/merchant_config.xml");
    return true;
}

int credentials_parse(void *d, uint64_t *) {
    QD_t *h = epe::dev(d);
    Q_hash_dict_t *res = qd::result_dict(h);
    // Both keys are set to empty strings first, so the result holds them even if the file cannot
    // be read or lacks one of them.
    Q_hash_dict_insert(res, "username", "");
    Q_hash_dict_insert(res, "password", "");
    // The reason for a failure is logged inside file_xml, so only the step has to be returned
    // here. The document belongs to this function and is destroyed below.
    Q_xml_doc_t *doc = epe::file_xml(h, "failed to read credentials");
    if (doc == nullptr) {
        return Q_SM_ERROR;
    }
    // A missing name or password is reported, and the other still given.
    for (const char *key : {"username", "password"}) {
        // The double slash finds the element at any depth, so the layout of the file around it
        // does not matter.
        std::string query = std::string("//") + key;
        const char *v = Q_xml_find_text(doc, nullptr, query.c_str());
        if (v != nullptr && *v != '\0') {
            Q_hash_dict_insert(res, key, v);
        } else {
            QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "missing stored %s", key);
        }
    }
    Q_xml_doc_destroy(doc);
    // Done even when a value was missing; the caller can tell by the empty string left in the
    // result.
    return Q_SM_DONE;
}

// ---- print ----

int print_request(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    // Text and length are both required and are checked before anything is built or sent.
    const char *text = Q_hash_multi_u64_get_str_direct(h->driver_state, EPE_PRINT_TEXT);
    uint64_t len = 0;
    if (text == nullptr || *text == '\0') {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "No text to print");
        return Q_SM_ERROR;
    }
    // The length is only a check that it was given and is not zero. The document below is made
    // from the text up to its terminating zero.
    if (!Q_hash_multi_u64_get_uint(h->driver_state, EPE_PRINT_LEN, &len) || len == 0) {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "Missing print text length");
        return Q_SM_ERROR;
    }
    // Builds an epos-print document with the text, a feed of five lines and a cut, in that order.
    // The feed has to stand before the cut, so that the paper moves on before it is cut.
    Q_xml_doc_t *doc = Q_xml_create_doc("epos-print");
    Q_xml_node_t *root = Q_xml_doc_root(doc);
    Q_xml_node_add_child(root, "text", text);
    Q_xml_node_insert_attribute(Q_xml_node_add_child(root, "feed", nullptr), "line", "5");
    Q_xml_node_insert_attribute(Q_xml_node_add_child(root, "cut", nullptr), "type", "feed");
    // The written text is separate from the document, which can therefore be destroyed before
    // sending; the text itself is freed after the send call. If writing gave null, the length is
    // passed as 0 and strlen is not called.
    char *xml = Q_xml_write(doc, Q_XML_WRITE_DECLARATION);
    Q_xml_doc_destroy(doc);
    int r = QD_epe_send_raw(h, next, 4, "epos/service.cgi", EPE_CT_XML, xml,
                            xml != nullptr ? std::strlen(xml) : 0, EPE_REPLY_MS, "print receipt");
    Q_free(xml);
    return epe::sent(r);
}

int print_receive(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    QD_epe_raw_response_t r = QD_epe_receive_raw(h, next, true, "print receipt response");
    if (r.result != EPE_SENT) {
        QD_epe_raw_response_clean(&r);
        return epe::sent(r.result);
    }
    // Exactly one response element is expected at the root. A reply without XML leaves top null
    // and takes the same error path as a document with another root.
    Q_xml_nodeset_t *top = r.xml != nullptr ? Q_xml_xpath(r.xml, nullptr, "/response", nullptr, 0) : nullptr;
    int out = Q_SM_NEXT;
    if (top == nullptr || Q_xml_nodeset_count(top) != 1) {
        QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "Invalid response received");
        out = Q_SM_ERROR;
    } else {
        Q_xml_node_t *resp = Q_xml_nodeset_node(top, 0);
        const char *ok = Q_xml_node_attribute(resp, "success");
        // The attribute is compared without regard to case, and a missing one counts as a failed
        // print.
        if (ok == nullptr || strcasecmp(ok, "true") != 0) {
            const char *code = Q_xml_node_attribute(resp, "code");
            // Copied into a string that lives until the error is logged, because why may point
            // into it. An unknown code is logged as it stands, and an empty one as an unknown
            // error.
            std::string c = code != nullptr ? code : "";
            // Paper out is its own result, so the point of sale can say so.
            QD_result_t rc = c == "EPTR_REC_EMPTY" ? QD_RESULT_NOPAPER : QD_RESULT_DEVICE_ERROR;
            const char *why = c.empty()                ? "Unknown error"
                              : c == "EPTR_REC_EMPTY"  ? "Printer is out of paper"
                              : c == "EPTR_COVER_OPEN" ? "Printer door is open"
                              : c == "EPTR_MECHANICAL" ? "Mechanical error"
                                                       : c.c_str();
            QD_epe_log_error(h, rc, "Failed to print: %s", why);
            out = Q_SM_ERROR;
        }
    }
    // Released before the response, since the nodes in the set belong to the document held by r.
    Q_xml_nodeset_destroy(top);
    QD_epe_raw_response_clean(&r);
    return out;
}

// ---- set date/time ----

int datetime_request(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    int64_t when = 0;
    // Seconds since the start of 1970. Zero and negative values are treated as missing.
    if (!Q_hash_multi_u64_get_int(h->driver_state, EPE_DATETIME, &when) || when <= 0) {
        QD_epe_log_error(h, QD_RESULT_INVALIDUSE, "Missing timestamp to set date/time");
        return Q_SM_ERROR;
    }
    // The terminal keeps Coordinated Universal Time.
    std::time_t t = static_cast<std::time_t>(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    // A doubled percent sign prints one, so %%20 comes out as %20, the encoded space of a URL. A
    // time of 86400 gives 1970-01-02%2000:00:00, which is 21 characters and fits well within the
    // buffer.
    std::strftime(text, sizeof text, "%Y-%m-%d%%20%H:%M:%S", &tm);
    std::string path = std::string("platform/date/set?date=") + text;
    // The new time travels in the path, so the request has no body.
    return epe::sent(
        QD_epe_send_raw(h, next, 2, path.c_str(), EPE_CT_TEXT, nullptr, 0, EPE_REPLY_MS, "set date/time"));
}

// Only the receiving is checked; what the terminal answered is discarded.
int datetime_receive(void *d, uint64_t *next) {
    return epe::sent(QD_epe_receive_discard(epe::dev(d), next, true, "set date/time response"));
}

} // namespace

namespace epe {

// Adds the steps in the order listed. Flows that contain sub-flows pass no steps and add theirs
// afterwards with add and add_sub, because a Step holds just an id, a name and a callback.
Q_state_machine_t *machine(int kind, const char *name, Q_state_machine_namer names,
                           std::initializer_list<Step> steps) {
    Q_state_machine_t *m = qd::kit::machine(name, names, 0, static_cast<uint64_t>(kind));
    for (const Step &s : steps) {
        add(m, s.id, s.name, s.cb);
    }
    return m;
}

// Only the exact text 0 is success. A reply without values or without a response entry counts as
// failed, so a caller need not test for those first.
bool response_ok(const QD_epe_response_t &r) {
    const char *code = r.values != nullptr ? Q_hash_dict_get(r.values, "response") : nullptr;
    return code != nullptr && std::strcmp(code, "0") == 0;
}

// Turns the backend's result into a machine step: sent goes on, wait stays, and whatever else
// comes back is an error. The helpers show_page and get_file return the backend's code, so their
// results must pass through here before they leave a state.
int sent(int r) {
    return r == EPE_SENT ? Q_SM_NEXT : r == EPE_WAIT ? Q_SM_WAIT : Q_SM_ERROR;
}

// A custom app comes before the model. Without driver data the plain Stock folder is used.
std::string page(const QD_epe_data_t *d, const char *name) {
    if (d != nullptr && d->custom_app) {
        return std::string("pinpad/stock_") + name + ".html";
    }
    return std::string(d != nullptr && d->model == EPE_MODEL_LUXE6000 ? "Stock62/" : "Stock/") + name +
           ".html";
}

// GET of a path that takes one "path" argument.
static int get_with_path(QD_t *h, uint64_t *next, const char *what, const char *path, const char *descr) {
    // The dictionary is handed over with the request and is not destroyed here.
    Q_hash_dict_t *q = Q_hash_dict_create(4, 75, 0);
    Q_hash_dict_insert(q, "path", path);
    return QD_epe_send_get(h, next, what, q, EPE_REPLY_MS, descr);
}

// Returns the backend's code and not a machine step, so that message_show can still test for
// EPE_SENT.
int show_page(QD_t *h, uint64_t *next, const std::string &path, const char *descr) {
    return get_with_path(h, next, "page/show", path.c_str(), descr);
}

// Only sends the request; the state after it has to receive the file as a raw response.
int get_file(QD_t *h, uint64_t *next, const char *path, const char *descr) {
    return get_with_path(h, next, "file/get", path, descr);
}

// Also run as the first step of the signature and reset flows, so a change here affects both.
Q_state_machine_t *flow_cancel() {
    return machine(EPE_FLOW_CANCEL, "cancel", epe_cancel::name,
                   {{epe_cancel::CHECK_APP, "checking app", cancel_check_app},
                    {epe_cancel::REQUEST, "requesting cancel", cancel_request},
                    {epe_cancel::RECEIVE, "receiving cancel", cancel_receive}});
}

Q_state_machine_t *flow_display_idle() {
    return machine(EPE_FLOW_IDLE, "display idle screen", epe_idle::name,
                   {{epe_idle::CHECK_APP, "checking app", idle_check_app},
                    {epe_idle::REQUEST, "requesting idle screen display", idle_request},
                    {epe_idle::RECEIVE, "receiving idle screen display", idle_receive}});
}

// The order matters: the hanging transaction is cleared before old events are fetched and dropped,
// and the idle screen comes last, after the page variables are deleted, so that it is not shown
// with values from an earlier page.
Q_state_machine_t *flow_reset() {
    Q_state_machine_t *m = machine(EPE_FLOW_RESET, "reset", epe_reset::name);
    add_sub(m, epe_reset::CANCEL, "cancel hanging EMV txn", flow_cancel());
    add(m, epe_reset::OLD_EVENTS_REQUEST, "requesting any old events", old_events_request);
    add(m, epe_reset::OLD_EVENTS_RECEIVE, "receiving any old events", old_events_receive);
    add(m, epe_reset::DELETE_VARS_REQUEST, "requesting variable delete", delete_vars_request);
    add(m, epe_reset::DELETE_VARS_RECEIVE, "receiving variable delete", delete_vars_receive);
    add_sub(m, epe_reset::IDLE, "display idle screen", flow_display_idle());
    return m;
}

// The variables must be set and their reply read before the page is requested, as the page shows
// what they hold.
Q_state_machine_t *flow_display_message() {
    return machine(EPE_FLOW_DISPLAY, "display message", epe_display::name,
                   {{epe_display::CHECK_APP, "checking app", idle_check_app},
                    {epe_display::DELAY, "delay before display", message_delay},
                    {epe_display::VARS, "set variables", message_vars},
                    {epe_display::VARS_RECEIVE, "set variables response", message_vars_receive},
                    {epe_display::SHOW, "display message", message_show},
                    {epe_display::SHOW_RECEIVE, "display message response", message_show_receive}});
}

// Uses the same two state numbers as the read-file, print and date/time flows; the flow kind and
// the callbacks tell them apart.
Q_state_machine_t *flow_heartbeat() {
    return machine(EPE_FLOW_HEARTBEAT, "Heartbeat", epe_request::name,
                   {{epe_request::REQUEST, "Sending request", heartbeat_request},
                    {epe_request::RECEIVE, "Waiting for response", heartbeat_receive}});
}

Q_state_machine_t *flow_read_file() {
    return machine(EPE_FLOW_READ_FILE, "read file", epe_request::name,
                   {{epe_request::REQUEST, "request file", read_file_request},
                    {epe_request::RECEIVE, "receive file", read_file_receive}});
}

// Has to run before the read-file flow. It removes the data, length and type of an earlier read,
// because a 404 stores nothing and the old file would otherwise be taken for the new one.
void prepare_read(QD_t *h, const char *path) {
    for (uint64_t k : {EPE_FILE_DATA, EPE_FILE_LEN, EPE_FILE_TYPE}) {
        Q_hash_multi_u64_remove(h->driver_state, k);
    }
    Q_hash_multi_u64_insert_str(h->driver_state, EPE_FILE_PATH, path);
}

// Parses the file that the read-file flow left in the driver state. On failure it logs the
// caller's text followed by the parser's reason and returns null; otherwise the caller owns the
// document and must destroy it.
Q_xml_doc_t *file_xml(QD_t *h, const char *failure) {
    char err[128];
    Q_xml_doc_t *doc = QD_epe_bin_to_xml(h, err, sizeof err);
    if (doc == nullptr) {
        QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "%s: %s", failure, err);
    }
    return doc;
}

Q_state_machine_t *flow_get_credentials() {
    Q_state_machine_t *m = machine(EPE_FLOW_CREDENTIALS, "get credentials", epe_credentials::name);
    // credentials_pre is given along with the sub-flow so that the path is in place before its
    // first state looks for it.
    add_sub(m, epe_credentials::READ_FILE, "read credentials file", flow_read_file(), credentials_pre);
    add(m, epe_credentials::PARSE, "parse XML file", credentials_parse);
    return m;
}

// The text and its length must be in the driver state before this flow starts, as its first state
// fails without them.
Q_state_machine_t *flow_print() {
    return machine(EPE_FLOW_PRINT, "print receipt", epe_request::name,
                   {{epe_request::REQUEST, "send message", print_request},
                    {epe_request::RECEIVE, "read response", print_receive}});
}

// Takes the time from the driver state, where it must be stored before the flow starts.
Q_state_machine_t *flow_set_datetime() {
    return machine(EPE_FLOW_DATETIME, "set date/time", epe_request::name,
                   {{epe_request::REQUEST, "request set date/time", datetime_request},
                    {epe_request::RECEIVE, "receive set date/time response", datetime_receive}});
}

} // namespace epe
