// REST routes: route table, request reading and JSON answers (see rest.h).
#include "comm/rest.h"

#include "core/util.h"

#include <corlane/codec.h>
#include <corlane/common.h>
#include <corlane/csv.h>
#include <corlane/text.h>

#include <openssl/crypto.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Dict = std::unique_ptr<Q_hash_dict_t, void (*)(Q_hash_dict_t *)>;

// Prefix that rg_rest_validate_url compares without regard to case. The closing slash is part of
// it, so "/api" alone, at four characters, is too short to count as a REST path.
constexpr const char *kBasePath = "/api/";
// Longest variable name that compile_template accepts between the braces; a longer one makes the
// whole template invalid.
constexpr size_t kMaxVarName = 511;

// The destroy function is stored inside the Dict, so early returns free the dictionary. Only
// release() passes ownership on to a caller who holds a raw pointer.
Dict new_dict(unsigned flags) {
    return Dict(Q_hash_dict_create(8, 75, flags), Q_hash_dict_destroy);
}

using ordanel::util::seterr;

bool ieq(const std::string &a, const std::string &b) {
    return Q_str_caseeq(a.c_str(), b.c_str());
}

// Changes ASCII letters only and does not depend on the locale; bytes outside A-Z pass through as
// they are, so UTF-8 keys keep their bytes.
std::string lower(std::string s) {
    for (char &c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// Takes null as an empty string, which lets read_credentials pass it the result of a header lookup
// without a check. A value of blanks only also gives "", so callers need just one empty test for
// absent and blank.
std::string trim_blanks(const char *s) {
    std::string t = s != nullptr ? s : "";
    size_t b = t.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return "";
    }
    size_t e = t.find_last_not_of(" \t\r\n");
    return t.substr(b, e - b + 1);
}

// Path segments; empty ones (doubled or trailing slashes) are dropped.
std::vector<std::string> split_path(const std::string &path) {
    std::vector<std::string> out;
    size_t i = 0;
    // The bound is <= so that the last segment is handled by the same steps as the others. For
    // "/tab/5" the slash at 0 yields nothing, then "tab" and "5" are cut, and i becomes 7, past
    // the size of 6, which ends the loop.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) {
            j = path.size();
        }
        if (j > i) {
            out.push_back(path.substr(i, j - i));
        }
        i = j + 1;
    }
    return out;
}

/* ---- route functions ------------------------------------------------------ */

using RouteFn = void (*)(Q_hash_dict_t *vars);

// Writes what the route means as plain keys: ("tab", "list") gives o_action=tab and o_tab=list,
// while a null sub leaves the second key out. parse_endpoint runs this after the client's
// parameters are in the same dictionary, so the route's own action is written last.
void set_action(Q_hash_dict_t *vars, const char *action, const char *sub) {
    Q_hash_dict_insert(vars, "o_action", action);
    if (sub != nullptr) {
        std::string key = std::string("o_") + action;
        Q_hash_dict_insert(vars, key.c_str(), sub);
    }
}

// Each use defines one func_ function with the RouteFn signature. The R macro below finds that
// function by pasting the same name, so a table row whose name has no definition here does not
// compile.
#define REST_ROUTE1(name, action)                                                                            \
    void func_##name(Q_hash_dict_t *vars) {                                                                  \
        set_action(vars, action, nullptr);                                                                   \
    }
#define REST_ROUTE2(name, action, sub)                                                                       \
    void func_##name(Q_hash_dict_t *vars) {                                                                  \
        set_action(vars, action, sub);                                                                       \
    }

REST_ROUTE2(Tab_List_v1, "tab", "list")
REST_ROUTE2(Tab_Totals_v1, "tab", "totals")
REST_ROUTE1(Device_Condition_v1, "devicecondition")
REST_ROUTE1(Device_Information_v1, "deviceinfo")
REST_ROUTE1(Read_a_Barcode_v1, "readbarcode")
REST_ROUTE1(BLE_List_v1, "blelist")
REST_ROUTE1(Bluetooth_List_v1, "bluetoothlist")
REST_ROUTE1(Device_Types_v1, "devicetypes")
REST_ROUTE1(HID_List_v1, "hidlist")
REST_ROUTE1(IP_Client_List_v1, "ipclientlist")
REST_ROUTE1(Made_for_iOS_List_v1, "mfilist")
REST_ROUTE1(Serial_List_v1, "seriallist")
REST_ROUTE1(Request_Confirm_v1, "reqconfirm")
REST_ROUTE1(Request_Input_v1, "reqinput")
REST_ROUTE1(Request_Signature_v1, "reqsignature")
REST_ROUTE2(Stored_Activity_v1, "standin", "activity")
REST_ROUTE2(Stored_List_v1, "standin", "list")
REST_ROUTE2(Stored_Totals_v1, "standin", "totals")
REST_ROUTE2(Stored_Response_List_v1, "standin", "listresp")
REST_ROUTE2(Stored_Response_Response_v1, "standin", "getresp")
REST_ROUTE2(Access_v1, "sysinfo", "access")
REST_ROUTE2(Banned_History_v1, "sysinfo", "banned_history")
REST_ROUTE2(Banned_Listed_v1, "sysinfo", "banned")
REST_ROUTE2(Connection_Failures_v1, "sysinfo", "connection_fails")
REST_ROUTE2(IP_Client_History_v1, "sysinfo", "ipclient_history")
REST_ROUTE2(Stats_v1, "sysinfo", "stats")
REST_ROUTE1(Up_v1, "ping")
REST_ROUTE2(Version_v1, "sysinfo", "version")
REST_ROUTE1(Status_v1, "status")
REST_ROUTE2(Tab_Close_v1, "tab", "close")
REST_ROUTE2(Tab_Force_Close_v1, "tab", "force_close")
REST_ROUTE2(Tab_Open_v1, "tab", "open")
REST_ROUTE1(Close_Persistent_Device_Connection_v1, "deviceunpersist")
REST_ROUTE1(Device_Load_v1, "deviceload")
REST_ROUTE1(Device_Print_v1, "deviceprint")
REST_ROUTE1(Device_Reboot_v1, "devicereboot")
REST_ROUTE1(Open_Cash_Drawer_v1, "opencashdrawer")
REST_ROUTE1(Data_Passthrough_v1, "passthrough")
REST_ROUTE2(Stored_Send_v1, "standin", "send")
REST_ROUTE1(Shutdown_v1, "shutdown")
REST_ROUTE1(Cancel_v1, "cancel")
REST_ROUTE1(Card_Request_v1, "cardrequest")
REST_ROUTE1(Transaction_Finish_v1, "txnfinish")
REST_ROUTE1(Transaction_Quick_v1, "txnquick")
REST_ROUTE1(Transaction_Request_v1, "txnrequest")
REST_ROUTE1(Transaction_Start_v1, "txnstart")
REST_ROUTE1(Device_Pole_Message_v1, "devicepolemsg")
REST_ROUTE1(Device_Upload_v1, "deviceupload")
REST_ROUTE1(External_Select_v1, "externalselect")
REST_ROUTE2(Tab_Void_v1, "tab", "void")
REST_ROUTE2(Stored_Void_v1, "standin", "void")
REST_ROUTE2(Stored_Response_Delete_v1, "standin", "delresp")
REST_ROUTE1(Expire_Cached_v1, "expirecached")
REST_ROUTE2(Tab_Update_v1, "tab", "update")
REST_ROUTE2(Stored_Update_v1, "standin", "update")

#undef REST_ROUTE1
#undef REST_ROUTE2

struct RouteDef {
    // Numeric method id, compared with what Q_http_msg_method_id returns for a request.
    int method;
    // Path below the base path and version, so "/tab" serves "/api/v1/tab". A segment in braces is
    // a variable whose name becomes a parameter key.
    const char *path;
    // Key into Registry::routes. Two rows may share a name, as both Cancel_v1 rows do, and then
    // they share a single Route entry.
    const char *name;
    RouteFn fn;
    // When true, a request without credentials is refused. When false it goes on without them, but
    // credentials that are sent and malformed are still refused.
    bool credentials;
};

// Builds a row from one name, once as a string and once as the function, so the two cannot drift
// apart.
#define R(method, path, name, cred)                                                                          \
    { method, path, #name, func_##name, cred }
// These ids must agree with the name table in methods_of, which is indexed by the same numbers,
// and with the bare 2, 3 and 6 tested in read_parameters.
constexpr int GET = 2, POST = 4, PUT = 5, DEL = 6, PATCH = 9;
// Rows with the same method and segment count are tried from top to bottom and the first match
// wins. A new literal path that a variable row could also match, such as DELETE "/tab/all" beside
// "/tab/{ttid}", has to stand above that row. Rows that share a name must also agree on the
// credentials flag, since the later row replaces the earlier Route.
const RouteDef kRoutes[] = {
    R(GET, "/tab", Tab_List_v1, true),
    R(GET, "/tab/totals", Tab_Totals_v1, true),
    R(GET, "/device/condition", Device_Condition_v1, true),
    R(GET, "/device", Device_Information_v1, true),
    R(GET, "/device/barcode", Read_a_Barcode_v1, true),
    R(GET, "/device/list/ble", BLE_List_v1, false),
    R(GET, "/device/list/bluetooth", Bluetooth_List_v1, false),
    R(GET, "/device/list", Device_Types_v1, false),
    R(GET, "/device/list/hid", HID_List_v1, false),
    R(GET, "/device/list/ipclient", IP_Client_List_v1, false),
    R(GET, "/device/list/mfi", Made_for_iOS_List_v1, false),
    R(GET, "/device/list/serial", Serial_List_v1, false),
    R(GET, "/prompt/confirm", Request_Confirm_v1, true),
    R(GET, "/prompt/input", Request_Input_v1, true),
    R(GET, "/prompt/signature", Request_Signature_v1, true),
    R(GET, "/stored/activity", Stored_Activity_v1, true),
    R(GET, "/stored", Stored_List_v1, true),
    R(GET, "/stored/totals", Stored_Totals_v1, true),
    R(GET, "/stored/response", Stored_Response_List_v1, true),
    R(GET, "/stored/response/{ttid}", Stored_Response_Response_v1, true),
    R(GET, "/system/access", Access_v1, false),
    R(GET, "/system/banned/history", Banned_History_v1, false),
    R(GET, "/system/blacklisted", Banned_Listed_v1, false),
    R(GET, "/system/connection/failures", Connection_Failures_v1, false),
    R(GET, "/system/connection/ipclients", IP_Client_History_v1, false),
    R(GET, "/system/stats", Stats_v1, false),
    R(GET, "/system", Up_v1, false),
    R(GET, "/system/version", Version_v1, false),
    R(GET, "/transaction/{o_id}/status", Status_v1, true),
    R(POST, "/tab/{ttid}/close", Tab_Close_v1, true),
    R(POST, "/tab/{ttid}/close/force", Tab_Force_Close_v1, true),
    R(POST, "/tab", Tab_Open_v1, true),
    R(POST, "/device/close", Close_Persistent_Device_Connection_v1, true),
    R(POST, "/device/load", Device_Load_v1, true),
    R(POST, "/device/print", Device_Print_v1, true),
    R(POST, "/device/reboot", Device_Reboot_v1, true),
    R(POST, "/device/cashdrawer/open", Open_Cash_Drawer_v1, true),
    R(POST, "/prompt/confirm", Request_Confirm_v1, true),
    R(POST, "/payment_server", Data_Passthrough_v1, true),
    R(POST, "/stored/send", Stored_Send_v1, true),
    R(POST, "/system/shutdown", Shutdown_v1, true),
    R(POST, "/transaction/{o_id}/cancel", Cancel_v1, true),
    R(POST, "/transaction/cardrequest", Card_Request_v1, true),
    R(POST, "/transaction/{o_id}/finish", Transaction_Finish_v1, true),
    R(POST, "/transaction/quick", Transaction_Quick_v1, true),
    R(POST, "/transaction/request", Transaction_Request_v1, true),
    R(POST, "/transaction/start", Transaction_Start_v1, true),
    R(PUT, "/device/pole/{o_id}/write", Device_Pole_Message_v1, true),
    R(PUT, "/device/upload", Device_Upload_v1, true),
    R(PUT, "/transaction/{o_id}/selection", External_Select_v1, true),
    R(DEL, "/tab/{ttid}", Tab_Void_v1, true),
    R(DEL, "/stored/{ttid}", Stored_Void_v1, true),
    R(DEL, "/stored/response/{ttid}", Stored_Response_Delete_v1, true),
    R(DEL, "/merchant/cache/clear", Expire_Cached_v1, true),
    R(DEL, "/transaction/{o_id}", Cancel_v1, true),
    R(PATCH, "/tab/{ttid}", Tab_Update_v1, true),
    R(PATCH, "/stored/{ttid}", Stored_Update_v1, true),
};
#undef R

/* ---- registry ------------------------------------------------------------- */

struct Segment {
    std::string text; // literal text, or the variable's name
    bool variable = false;
};

// A path split into segments once at start-up, so that a request is compared segment by segment
// with no parsing of braces.
struct Template {
    std::vector<Segment> segs;
    // Name of the Route to run, looked up in Registry::routes once the template has matched.
    std::string route;
};

struct Route {
    RouteFn fn = nullptr;
    bool credentials = false;
};

// Filled by rg_rest_init before it is published and reached only through a pointer to const
// afterwards, so readers need no lock once they hold a reference.
struct Registry {
    std::map<std::string, Route> routes;
    // method id -> segment count -> templates in table order
    std::map<int, std::map<size_t, std::vector<Template>>> methods;
    // Counts table rows that compiled. It is larger than routes.size() when rows share a name: the
    // present table has 57 rows under 55 names.
    size_t templates = 0;
};

// Guards the g_reg pointer only, not the registry it points to.
std::mutex g_mu;
std::shared_ptr<const Registry> g_reg;

// A template's segments; false when a segment starts with '{' but is not a
// whole variable ("{name}", at least one character of name).
bool compile_template(const char *path, std::vector<Segment> *out) {
    out->clear();
    for (const std::string &s : split_path(path)) {
        Segment seg;
        // Reading s[0] is valid because split_path drops empty segments.
        if (s[0] == '{') {
            // Three characters is the shortest variable, "{a}"; "{}" and "{name" are both refused.
            // On failure out may already hold earlier segments, so a caller must discard it.
            if (s.size() < 3 || s.back() != '}') {
                return false;
            }
            seg.variable = true;
            seg.text = s.substr(1, s.size() - 2);
            if (seg.text.size() > kMaxVarName) {
                return false;
            }
        } else {
            seg.text = s;
        }
        out->push_back(std::move(seg));
    }
    // A path with no segments, such as "/", is refused too. This keeps zero-segment templates out
    // of the registry, in line with match_endpoint, which treats an empty path as an error.
    return !out->empty();
}

// Returns a counted reference taken under the lock. A request that holds it keeps its registry
// alive even if rg_rest_deinit or another rg_rest_init replaces g_reg meanwhile. The result is
// null before init and after deinit.
std::shared_ptr<const Registry> registry() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_reg;
}

struct Matched {
    // Points into the registry passed to match_endpoint, so it is valid only while the caller
    // keeps its reference to that registry.
    const Route *route = nullptr;
    std::string name;
    // Starts out null; parse_endpoint must give it a real dictionary before match_endpoint inserts
    // path variables into it.
    Dict vars{nullptr, Q_hash_dict_destroy};
};

// Literal segments compare without regard to case and a variable accepts whatever stands in its
// place. Segment counts must be equal, so a variable never covers more than one segment.
bool template_matches(const Template &t, const std::vector<std::string> &segs) {
    if (t.segs.size() != segs.size()) {
        return false;
    }
    for (size_t i = 0; i < segs.size(); i++) {
        if (!t.segs[i].variable && !ieq(t.segs[i].text, segs[i])) {
            return false;
        }
    }
    return true;
}

// The methods with a route for these path segments, as an Allow header
// lists them ("GET, POST"); empty when no method has one.
std::string methods_of(const Registry &reg, const std::vector<std::string> &segs) {
    static const char *const names[] = {"",    "OPTIONS", "GET",   "HEAD",    "POST",
                                        "PUT", "DELETE",  "TRACE", "CONNECT", "PATCH"};
    std::string allow;
    // The outer map is ordered by method id, which fixes the order of the names: "/prompt/confirm"
    // gives "GET, POST" and "/tab/5" gives "DELETE, PATCH".
    for (const auto &[method, by_count] : reg.methods) {
        auto ci = by_count.find(segs.size());
        // The range test keeps the index into names within its ten entries and skips the empty
        // name at 0.
        if (ci == by_count.end() || method < 1 || method > 9) {
            continue;
        }
        for (const Template &t : ci->second) {
            if (template_matches(t, segs)) {
                allow += (allow.empty() ? "" : ", ") + std::string(names[method]);
                // One matching template is enough; going on could list the same method twice.
                break;
            }
        }
    }
    return allow;
}

// Endpoint matching, steps 1-3: the route of the method and path (the part
// after the version), its path variables put into vars.  Only a method that
// has no routes at all is refused as a method (405); a path that only other
// methods serve is an endpoint not found (404), as callers test for.
int match_endpoint(const Registry &reg, int method, const char *method_text, const std::string &path,
                   Matched *m, char *err, size_t errlen) {
    std::vector<std::string> segs = split_path(path);
    auto mi = reg.methods.find(method);
    const std::vector<Template> *same_count = nullptr;
    const Template *found = nullptr;
    // Only looks the template up. The refusals follow below in a fixed order, so an unsupported
    // method is reported ahead of an empty or unknown path. The table has no HEAD or OPTIONS rows,
    // so those methods end in RG_REST_METHOD.
    if (mi != reg.methods.end()) {
        auto ci = mi->second.find(segs.size());
        same_count = ci != mi->second.end() ? &ci->second : nullptr;
    }
    for (size_t i = 0; same_count != nullptr && i < same_count->size() && found == nullptr; i++) {
        if (template_matches((*same_count)[i], segs)) {
            found = &(*same_count)[i];
        }
    }
    if (mi == reg.methods.end()) {
        seterr(err, errlen, "HTTP method %s not supported for this endpoint", method_text);
        return RG_REST_METHOD;
    }
    if (segs.empty()) {
        seterr(err, errlen, "Failed to parse endpoint");
        return RG_REST_ENDPOINT;
    }
    if (same_count == nullptr) {
        seterr(err, errlen, "Endpoint not supported");
        return RG_REST_NOT_FOUND;
    }
    if (found == nullptr) {
        seterr(err, errlen, "Endpoint not found");
        return RG_REST_NOT_FOUND;
    }
    // Variables are stored under the template's name with the client's own spelling of the value:
    // "/transaction/77/cancel" against "/transaction/{o_id}/cancel" gives o_id=77.
    for (size_t i = 0; i < segs.size(); i++) {
        if (found->segs[i].variable) {
            Q_hash_dict_insert(m->vars.get(), found->segs[i].text.c_str(), segs[i].c_str());
        }
    }
    m->name = found->route;
    // at() finds the name because rg_rest_init enters the Route before it adds the template that
    // refers to it.
    m->route = &reg.routes.at(found->route);
    return RG_REST_OK;
}

// Credentials of the Authorization or API-key headers into auth (step 4).
int read_credentials(const Q_http_msg_t *msg, Q_hash_dict_t *auth, char *err, size_t errlen) {
    const char *authz = Q_http_msg_header(msg, "Authorization");
    const char *key_id = Q_http_msg_header(msg, "X-API-KEY-ID");
    // The mere presence of both headers is refused, even if one of them is blank, so there is no
    // silent choice between two identities.
    if (authz != nullptr && key_id != nullptr) {
        seterr(err, errlen, "Cannot have both Authorization and API key");
        return RG_REST_AUTH_BAD;
    }
    if (key_id != nullptr) {
        std::string id = trim_blanks(key_id);
        if (id.empty()) {
            seterr(err, errlen, "Key ID not present");
            return RG_REST_AUTH_MISSING;
        }
        // A missing X-API-KEY header and a blank one both arrive here as an empty string and get
        // the same answer.
        std::string secret = trim_blanks(Q_http_msg_header(msg, "X-API-KEY"));
        if (secret.empty()) {
            seterr(err, errlen, "Key secret not present");
            return RG_REST_AUTH_MISSING;
        }
        Q_hash_dict_insert(auth, "auth_apikey_id", id.c_str());
        Q_hash_dict_insert(auth, "auth_apikey_secret", secret.c_str());
        // Wipes the local copy of the secret before its memory goes back to the heap. The
        // dictionary entry made above is what the caller keeps using.
        OPENSSL_cleanse(secret.data(), secret.size());
        return RG_REST_OK;
    }
    if (authz != nullptr) {
        // A blank header counts as missing rather than malformed. The difference matters to
        // parse_endpoint, which lets missing credentials pass on routes that do not need them.
        if (trim_blanks(authz).empty()) {
            seterr(err, errlen, "Authorization data not present");
            return RG_REST_AUTH_MISSING;
        }
        char *user = nullptr;
        char *pwd = nullptr;
        int r = rg_rest_parse_basic_auth(authz, &user, &pwd, err, errlen);
        if (r == RG_REST_OK) {
            Q_hash_dict_insert(auth, "username", user);
            Q_hash_dict_insert(auth, "password", pwd);
        }
        // Reached on failure as well; the pointers are then null, because rg_rest_parse_basic_auth
        // clears them before it does anything else.
        Q_free_secret(user, static_cast<size_t>(-1));
        Q_free_secret(pwd, static_cast<size_t>(-1));
        return r;
    }
    seterr(err, errlen, "Authentication data not present");
    return RG_REST_AUTH_MISSING;
}

// The media type of a Content-Type value, without parameters.
std::string media_type(const char *ct) {
    std::string t = ct != nullptr ? ct : "";
    size_t semi = t.find(';');
    if (semi != std::string::npos) {
        t.resize(semi);
    }
    return lower(trim_blanks(t.c_str()));
}

// Copies each value together with its stored length instead of measuring it again. Lower-case keys
// give later code one spelling to look up, whichever the client used.
void insert_lowered(Q_hash_dict_t *into, const Q_hash_dict_t *from) {
    for (size_t i = 0; i < Q_hash_dict_count(from); i++) {
        const char *k = Q_hash_dict_key_at(from, i);
        Q_hash_dict_insert_len(into, lower(k).c_str(), Q_hash_dict_value_at(from, i),
                               Q_hash_dict_get_len(from, k));
    }
}

// Query or body parameters into params (step 7).
int read_parameters(const Q_http_msg_t *msg, int method, Q_hash_dict_t *params, char *err, size_t errlen) {
    // GET, HEAD and DELETE take their parameters from the query string and any body is ignored.
    // The remaining methods read only the body, and their query string is not looked at.
    if (method == 2 || method == 3 || method == 6) {
        if (const Q_hash_dict_t *q = Q_http_msg_query_args(msg)) {
            insert_lowered(params, q);
        }
        return RG_REST_OK;
    }
    const char *body = Q_http_msg_body(msg);
    size_t blen = Q_http_msg_body_len(msg);
    // Tested before the content type, so a POST without a body needs no Content-Type header and
    // simply has no parameters.
    if (blen == 0) {
        return RG_REST_OK;
    }
    std::string ct = media_type(Q_http_msg_header(msg, "Content-Type"));
    if (ct == "application/x-www-form-urlencoded") {
        Dict form(Q_http_form_decode(body, blen, Q_DICT_NOCASE | Q_DICT_SECRET, nullptr, 0),
                  Q_hash_dict_destroy);
        if (!form) {
            seterr(err, errlen, "Failed to parse form encoded body data");
            return RG_REST_BODY;
        }
        insert_lowered(params, form.get());
        return RG_REST_OK;
    }
    if (ct == "application/json") {
        char jerr[COMM_ERR_SIZE] = {0};
        size_t line = 0, pos = 0;
        std::unique_ptr<Q_json_t, void (*)(Q_json_t *)> doc(
            Q_json_read(body, blen, 0, jerr, sizeof jerr, &line, &pos), Q_json_destroy);
        if (!doc) {
            seterr(err, errlen, "Failed to parse json body data: %s at line: %zu, pos: %zu", jerr, line, pos);
            return RG_REST_BODY;
        }
        // The expander writes straight into params and may have added some keys before it fails.
        // That does no harm here, as parse_endpoint drops params on any error.
        if (!rest_parse_body_kvs_json_expand(params, doc.get(), err, errlen)) {
            return RG_REST_BODY;
        }
        return RG_REST_OK;
    }
    seterr(err, errlen, "Content Type not supported");
    return RG_REST_CONTENT_TYPE;
}

bool starts_with_nocase(const char *s, const char *prefix) {
    size_t n = strlen(prefix);
    // The length test comes first because building the string reads n characters from s. A null s
    // gives false, while prefix must not be null.
    return s != nullptr && strlen(s) >= n && Q_str_casecmp(std::string(s, n).c_str(), prefix) == 0;
}

// The endpoint after base path and version (steps 1-8).
int parse_endpoint(const Registry &reg, Q_hash_dict_t **out, unsigned *flags, const Q_http_msg_t *msg,
                   const std::string &path, char *err, size_t errlen) {
    int method = Q_http_msg_method_id(msg);
    Matched m;
    // Must be in place before match_endpoint, which writes the path variables into it.
    m.vars = new_dict(Q_DICT_NOCASE | Q_DICT_SECRET);
    int r = match_endpoint(reg, method, Q_http_msg_method(msg), path, &m, err, errlen);
    if (r != RG_REST_OK) {
        return r;
    }
    // Set as soon as the route is known and before credentials are read, so the caller learns that
    // the route needs them even when the request is then refused for lacking them.
    if (flags != nullptr) {
        *flags = m.route->credentials ? RG_REST_FLAG_CREDENTIALS : 0;
    }
    Dict auth = new_dict(Q_DICT_NOCASE | Q_DICT_SECRET);
    r = read_credentials(msg, auth.get(), err, errlen);
    // Missing credentials stop only a route that requires them. An unsupported scheme or malformed
    // data stops every route, so a client that tried to identify itself is not served as
    // anonymous.
    if (r == RG_REST_AUTH_TYPE || r == RG_REST_AUTH_BAD ||
        (r == RG_REST_AUTH_MISSING && m.route->credentials)) {
        return r;
    }
    if (err != nullptr && errlen > 0) {
        err[0] = '\0'; // a route open to all goes on without credentials
    }
    // Stored whenever the header is there, whether or not credentials were found above.
    if (const char *mfa = Q_http_msg_header(msg, "X-MFA-CODE")) {
        Q_hash_dict_insert(auth.get(), "mfa_code", mfa);
    }
    // A second set of Basic credentials, kept under user and pwd, apart from the username and
    // password of the main header. Failure to parse it does not refuse the request: its message
    // goes to a throwaway buffer so err stays clear, and the keys are then simply absent.
    if (const char *dual = Q_http_msg_header(msg, "X-DUAL-Authorization")) {
        char *user = nullptr;
        char *pwd = nullptr;
        char ignored[COMM_ERR_SIZE];
        if (rg_rest_parse_basic_auth(dual, &user, &pwd, ignored, sizeof ignored) == RG_REST_OK) {
            Q_hash_dict_insert(auth.get(), "user", user);
            Q_hash_dict_insert(auth.get(), "pwd", pwd);
            if (const char *mfa = Q_http_msg_header(msg, "X-DUAL-MFA-CODE")) {
                Q_hash_dict_insert(auth.get(), "mfa_code_dual", mfa);
            }
        }
        Q_free_secret(user, static_cast<size_t>(-1));
        Q_free_secret(pwd, static_cast<size_t>(-1));
    }
    // These headers keep their names in the result. comm_parse_rest later copies the ones it knows
    // to o_req_ keys and removes the rest of the group.
    const Q_hash_dict_t *headers = Q_http_msg_headers(msg);
    for (size_t i = 0; headers != nullptr && i < Q_hash_dict_count(headers); i++) {
        const char *name = Q_hash_dict_key_at(headers, i);
        const char *value = Q_hash_dict_value_at(headers, i);
        if (starts_with_nocase(name, "X-auth-") && !Q_str_isempty(value)) {
            Q_hash_dict_insert(auth.get(), name, value);
        }
    }
    // Path variables name the resource: a parameter of the same name does
    // not move the request to another one.
    Dict params = new_dict(Q_DICT_NOCASE | Q_DICT_SECRET);
    r = read_parameters(msg, method, params.get(), err, errlen);
    if (r != RG_REST_OK) {
        return r;
    }
    // The order matters: client parameters first, path variables over them, and the route function
    // last, since it writes the action keys into the same dictionary.
    Q_hash_dict_copy_into(params.get(), m.vars.get());
    m.route->fn(params.get());
    // The caller gets one flat dictionary and owns it after release(). This is the only place that
    // sets *out to a result, so every refusal above leaves it as rg_rest_parse_request cleared it,
    // at null.
    Dict result = new_dict(Q_DICT_NOCASE | Q_DICT_SECRET);
    Q_hash_dict_copy_into(result.get(), auth.get());
    Q_hash_dict_copy_into(result.get(), params.get());
    *out = result.release();
    return RG_REST_OK;
}

// The path after the base path and the version ("/transaction/request"):
// RG_REST_OK, or RG_REST_NOT_REST / RG_REST_VERSION with the message.
int endpoint_of(const char *path, std::string *endpoint, char *err, size_t errlen) {
    std::unique_ptr<Q_parser_t, void (*)(Q_parser_t *)> p(Q_parser_create_data(path, strlen(path)),
                                                          Q_parser_destroy);
    // Besides testing the prefix, this call moves the parser past "/api/" and any further slashes,
    // so what remains starts at the version.
    if (rg_rest_validate_url(p.get()) != 1) {
        seterr(err, errlen, "Not a rest API location");
        return RG_REST_NOT_REST;
    }
    Q_parser_consume_while(p.get(), '/');
    std::string rest(reinterpret_cast<const char *>(Q_parser_data(p.get())), Q_parser_len(p.get()));
    // The version: a lower-case 'v', decimal digits, then the end or a '/'.
    size_t i = 1;
    uint64_t version = 0;
    bool ok = !rest.empty() && rest[0] == 'v';
    for (; ok && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; i++) {
        uint64_t d = static_cast<uint64_t>(rest[i] - '0');
        // Checks before multiplying, so the number cannot wrap round to a supported version. With
        // 1844674407370955161 read so far, a next digit of 5 still fits, while 6 fails the test;
        // the loop then ends because ok is false.
        if (version > (UINT64_MAX - d) / 10) {
            ok = false;
        }
        version = version * 10 + d;
    }
    // i still at 1 means that no digit followed the 'v'. "v1x" fails as well, because something
    // other than '/' follows the digits.
    if (!ok || i == 1 || (i < rest.size() && rest[i] != '/')) {
        seterr(err, errlen, "Not a rest API location");
        return RG_REST_NOT_REST;
    }
    // Compared as a number, so "v01" counts as version 1. The endpoint is then everything after
    // the digits: "v1/tab/5" gives "/tab/5", and "v1" alone gives an empty string, which
    // match_endpoint refuses.
    if (version != 1) {
        seterr(err, errlen, "API version (%llu) not supported", static_cast<unsigned long long>(version));
        return RG_REST_VERSION;
    }
    *endpoint = rest.substr(i);
    return RG_REST_OK;
}

} // namespace

/* ---- module life ------------------------------------------------------------ */

void rg_rest_init(void) {
    // Built completely without the lock and published at the end in one assignment, so a request
    // sees either the former registry or the finished new one. Calling this again replaces the
    // routes, and requests under way finish on the registry they hold.
    auto reg = std::make_shared<Registry>();
    for (const RouteDef &d : kRoutes) {
        Template t;
        // A malformed path is left out without a message; it shows only as a lower
        // rg_rest_route_count.
        if (!compile_template(d.path, &t.segs)) {
            continue;
        }
        t.route = d.name;
        // Entered before the template so that each name held by a template can be found in routes.
        reg->routes[d.name] = Route{d.fn, d.credentials};
        reg->methods[d.method][t.segs.size()].push_back(std::move(t));
        reg->templates++;
    }
    std::lock_guard<std::mutex> lk(g_mu);
    g_reg = std::move(reg);
}

void rg_rest_deinit(void) {
    // Declared before the lock so that it is destroyed after the lock is released: if this was the
    // last reference, the registry is freed outside the mutex. From here on rg_rest_parse_request
    // answers RG_REST_INVALID_USE until init runs again.
    std::shared_ptr<const Registry> old;
    std::lock_guard<std::mutex> lk(g_mu);
    old.swap(g_reg);
}

size_t rg_rest_route_count(void) {
    auto reg = registry();
    return reg ? reg->templates : 0;
}

size_t rg_rest_route_name_count(void) {
    auto reg = registry();
    return reg ? reg->routes.size() : 0;
}

// Codes without a case of their own, such as RG_REST_NOT_REST, RG_REST_ENDPOINT and
// RG_REST_INVALID_USE, end up as 400. The result also steers write_response, which adds headers
// for 401 and 405.
int rg_rest_result_to_http_code(int result) {
    switch (result) {
    case RG_REST_OK:
        return 200;
    case RG_REST_VERSION:
    case RG_REST_NOT_FOUND:
        return 404;
    case RG_REST_METHOD:
        return 405;
    case RG_REST_AUTH_MISSING:
    case RG_REST_AUTH_TYPE:
    case RG_REST_AUTH_BAD:
    case RG_REST_BODY:
        return 401;
    case RG_REST_CONTENT_TYPE:
        return 415;
    default:
        return 400;
    }
}

/* ---- reading ---------------------------------------------------------------- */

int rg_rest_validate_url(Q_parser_t *p) {
    if (p == nullptr) {
        return 0;
    }
    size_t n = strlen(kBasePath);
    if (Q_parser_len(p) < n) {
        return 0;
    }
    std::string head(reinterpret_cast<const char *>(Q_parser_data(p)), n);
    if (!Q_str_caseeq(head.c_str(), kBasePath)) {
        return 0;
    }
    Q_parser_consume(p, n);
    Q_parser_consume_while(p, '/');
    return 1;
}

// The result is a status, not a truth value: 0 means a REST path, 1 means it is not one or there
// is no path to look at.
int rg_rest_request_is_rest(const Q_http_msg_t *msg) {
    const char *path = msg != nullptr ? Q_http_msg_path(msg) : nullptr;
    if (path == nullptr) {
        return 1;
    }
    std::unique_ptr<Q_parser_t, void (*)(Q_parser_t *)> p(Q_parser_create_data(path, strlen(path)),
                                                          Q_parser_destroy);
    return rg_rest_validate_url(p.get()) == 1 ? 0 : 1;
}

// Judges raw request text before it is parsed as HTTP. 0 means REST, 1 means something else, and 2
// means the text is null or under 19 characters (5 for the base path plus 14), too little to
// decide on.
int rg_rest_request_is_rest_data(const char *text) {
    if (text == nullptr || strlen(text) < strlen(kBasePath) + 14) {
        return 2;
    }
    const char *sp = strchr(text, ' ');
    // The first word must be a plausible method of 1 to 16 characters, so text with a leading
    // space, or with no space at all, is ruled out before the method lookup.
    if (sp == nullptr || sp == text || static_cast<size_t>(sp - text) > 16) {
        return 1;
    }
    std::string method(text, static_cast<size_t>(sp - text));
    if (Q_http_method_id(method.c_str()) == 0) {
        return 1;
    }
    // The target still carries the HTTP version and whatever follows it. That does not matter,
    // since only the prefix is compared.
    const char *target = sp + 1;
    std::unique_ptr<Q_parser_t, void (*)(Q_parser_t *)> p(Q_parser_create_data(target, strlen(target)),
                                                          Q_parser_destroy);
    return rg_rest_validate_url(p.get()) == 1 ? 0 : 1;
}

// Splits a Basic header value into name and password: "Basic YTpi" decodes to "a:b" and gives "a"
// and "b". Both out pointers must be valid; they are nulled first and set only on success, after
// which the caller owns both strings and releases them with Q_free_secret.
int rg_rest_parse_basic_auth(const char *value, char **user, char **pwd, char *err, size_t errlen) {
    *user = nullptr;
    *pwd = nullptr;
    std::string v = value != nullptr ? value : "";
    size_t b = v.find_first_not_of(" \t");
    v = b == std::string::npos ? "" : v.substr(b);
    size_t sp = v.find(' ');
    // With no space in the value, sp is npos and substr takes the whole string as the scheme. A
    // bare "Basic" therefore passes the scheme test and then fails below for want of data.
    std::string scheme = v.substr(0, sp);
    if (!Q_str_caseeq(scheme.c_str(), "Basic")) {
        // A value of one word is a bare credential, not a scheme: it goes
        // into the answer and the log, so it is not repeated there.
        seterr(err, errlen, "Authorization type '%s', not supported",
               sp == std::string::npos ? "" : scheme.c_str());
        return RG_REST_AUTH_TYPE;
    }
    std::string data = sp == std::string::npos ? "" : trim_blanks(v.c_str() + sp);
    size_t len = 0;
    char *dec =
        static_cast<char *>(Q_bincodec_decode_alloc(Q_BINCODEC_BASE64, data.data(), data.size(), &len));
    if (dec == nullptr || len == 0) {
        Q_free_secret(dec, len);
        seterr(err, errlen, "Failed to base64 decode authorization data");
        return RG_REST_AUTH_BAD;
    }
    std::string plain(dec, len);
    Q_free_secret(dec, len);
    // Splits at the first colon, so a password may contain colons: "a:b:c" gives name "a" and
    // password "b:c".
    size_t colon = plain.find(':');
    if (colon == std::string::npos) {
        OPENSSL_cleanse(plain.data(), plain.size());
        seterr(err, errlen, "Failed to split username and password");
        return RG_REST_AUTH_BAD;
    }
    std::string name = plain.substr(0, colon);
    // Since a colon ends the name, clients write '|' where the name itself has one: "shop|bob:pw"
    // gives "shop:bob" and "pw". This has to follow the split, and it leaves a '|' in the password
    // alone.
    for (char &c : name) {
        if (c == '|') {
            c = ':';
        }
    }
    *user = Q_strdup_printf("%s", name.c_str());
    *pwd = Q_strdup_printf("%s", plain.c_str() + colon + 1);
    // Both temporary strings held credentials in clear; the copies given to the caller are
    // separate allocations.
    OPENSSL_cleanse(plain.data(), plain.size());
    OPENSSL_cleanse(name.data(), name.size());
    return RG_REST_OK;
}

// Flattens nested objects into one level by recursion. The key of an inner object is dropped, so
// {"A":"1","b":{"c":"2"}} gives a=1 and c=2. Keys come out in lower case, and on failure the
// entries added so far remain in out.
bool rest_parse_body_kvs_json_expand(Q_hash_dict_t *out, const Q_json_t *obj, char *err, size_t errlen) {
    if (obj == nullptr || Q_json_type(obj) != Q_JSON_OBJECT) {
        seterr(err, errlen, "json data must be an object");
        return false;
    }
    for (size_t i = 0; i < Q_json_count(obj); i++) {
        const Q_json_t *m = Q_json_at(obj, i);
        const char *key = Q_json_key(m);
        if (Q_json_type(m) == Q_JSON_OBJECT) {
            if (!rest_parse_body_kvs_json_expand(out, m, err, errlen)) {
                return false;
            }
            continue;
        }
        const char *text = Q_json_text(m);
        if (text == nullptr) {
            seterr(err, errlen, "json data for key '%s' could not be read as a string", key);
            return false;
        }
        Q_hash_dict_insert_len(out, lower(key).c_str(), text, Q_json_text_len(m));
    }
    return true;
}

int rg_rest_parse_request(Q_hash_dict_t **out, unsigned *flags, const Q_http_msg_t *msg, char *err,
                          size_t errlen) {
    // Cleared before any check so that the caller can read the flags after every kind of failure.
    if (flags != nullptr) {
        *flags = 0;
    }
    // This reference is held until the function returns, which keeps the Route pointer used inside
    // parse_endpoint valid.
    auto reg = registry();
    if (out == nullptr || msg == nullptr || !reg) {
        seterr(err, errlen, "Invalid use");
        return RG_REST_INVALID_USE;
    }
    *out = nullptr;
    std::string endpoint;
    int r = endpoint_of(Q_http_msg_path(msg), &endpoint, err, errlen);
    if (r != RG_REST_OK) {
        return r;
    }
    return parse_endpoint(*reg, out, flags, msg, endpoint, err, errlen);
}

// Repeats the path parsing for an Allow header after a request was refused. It uses its own error
// buffer, so the message of the first refusal is not touched. The answer is empty when the path is
// not a supported REST path or no method serves it.
std::string rg_rest_allowed_methods(const Q_http_msg_t *msg) {
    auto reg = registry();
    std::string endpoint;
    char err[COMM_ERR_SIZE];
    if (!reg || msg == nullptr ||
        endpoint_of(Q_http_msg_path(msg), &endpoint, err, sizeof err) != RG_REST_OK) {
        return "";
    }
    std::vector<std::string> segs = split_path(endpoint);
    return segs.empty() ? "" : methods_of(*reg, segs);
}

// Reads one request from a byte buffer. RG_REST_INCOMPLETE comes back without a message; used
// stays 0 then, and also when the HTTP does not parse.
int rg_rest_parse_request_data(Q_hash_dict_t **out, const char *data, size_t len, size_t *used, char *err,
                               size_t errlen) {
    if (used != nullptr) {
        *used = 0;
    }
    if (out == nullptr || data == nullptr) {
        seterr(err, errlen, "Invalid use");
        return RG_REST_INVALID_USE;
    }
    *out = nullptr;
    Q_http_msg_t *raw = nullptr;
    size_t n = 0;
    char herr[COMM_ERR_SIZE] = {0};
    Q_http_result_t hr = Q_http_read(data, len, Q_HTTP_READ_REQUEST, nullptr, &raw, &n, herr, sizeof herr);
    if (hr == Q_HTTP_INCOMPLETE) {
        return RG_REST_INCOMPLETE;
    }
    if (hr != Q_HTTP_DONE) {
        seterr(err, errlen, "Failed to parse HTTP data: %s", herr);
        return RG_REST_HTTP_DATA;
    }
    std::unique_ptr<Q_http_msg_t, void (*)(Q_http_msg_t *)> msg(raw, Q_http_msg_destroy);
    // Set before the REST parsing, so even a request that is then refused tells the caller how
    // many bytes it took up.
    if (used != nullptr) {
        *used = n;
    }
    return rg_rest_parse_request(out, nullptr, msg.get(), err, errlen);
}

/* ---- intake ----------------------------------------------------------------- */

int comm_parse_rest(const Q_http_msg_t *msg, Q_hash_dict_t *req, comm_state_t *state, char *err,
                    size_t errlen) {
    Q_hash_dict_t *raw = nullptr;
    int r = rg_rest_parse_request(&raw, nullptr, msg, err, errlen);
    // Owns the result from here on. After a refused request raw is null, and unique_ptr does not
    // call its deleter for null.
    Dict out(raw, Q_hash_dict_destroy);
    const char *method = msg != nullptr ? Q_http_msg_method(msg) : "";
    const char *path = msg != nullptr ? Q_http_msg_path(msg) : "";
    // Filled for refused requests too, ahead of the error return below, because write_response
    // builds the error answer from http_status and allow.
    if (state != nullptr) {
        state->http_status = rg_rest_result_to_http_code(r);
        char text[COMM_ERR_SIZE];
        if (r != RG_REST_OK) {
            snprintf(text, sizeof text, "%s -> '%s': %s", method, path, err != nullptr ? err : "");
        } else {
            snprintf(text, sizeof text, "%s -> '%s'", method, path);
        }
        // Begins with the method, which write_response relies on to recognise a HEAD request.
        state->request_text = text;
        if (r == RG_REST_METHOD) {
            state->allow = rg_rest_allowed_methods(msg);
        }
    }
    if (r != RG_REST_OK) {
        return COMM_PARSE_ERROR;
    }
    static const struct {
        const char *header;
        const char *key;
    } mapped[] = {
        {"X-auth-sequence", "o_req_sequence"},
        {"X-auth-timestamp", "o_req_timestamp"},
        {"X-auth-hmacsha256", "o_req_hmacsha256"},
    };
    // Copies these three headers to the keys used inside the program. It has to run before the
    // loop below, which removes the header names from the dictionary.
    for (const auto &m : mapped) {
        if (const char *v = Q_hash_dict_get(out.get(), m.header)) {
            Q_hash_dict_insert(out.get(), m.key, v);
        }
    }
    // Runs from the last index down so that removing an entry does not make the walk skip one it
    // has yet to test. The name is copied first because k belongs to the entry being removed.
    for (size_t i = Q_hash_dict_count(out.get()); i-- > 0;) {
        const char *k = Q_hash_dict_key_at(out.get(), i);
        if (starts_with_nocase(k, "X-auth-")) {
            std::string key = k;
            Q_hash_dict_remove(out.get(), key.c_str());
        }
    }
    if (req != nullptr) {
        Q_hash_dict_copy_into(req, out.get());
    }
    return COMM_PARSE_OK;
}

/* ---- answers ------------------------------------------------------------------ */

namespace {

// busy: the answer says nothing was done for want of room (TRY_AGAIN): a
// client is told so as a request refused for want of memory is, 503 with
// Retry-After, never a success carrying an error.
bool write_response(Q_buf_t *out, const comm_state_t *state, const Q_json_t *doc, bool busy = false) {
    char *body = Q_json_write(doc, 0);
    if (body == nullptr) {
        return false;
    }
    // Without a state, or with a status that was not set, the answer is 400, so a success must
    // have been recorded by the parser.
    int status = state != nullptr && state->http_status != 0 ? state->http_status : 400;
    // Only a success is turned into 503; a request already refused for another reason keeps its
    // own status.
    if (busy && status == 200) {
        status = 503;
    }
    Dict headers = new_dict(0);
    if (status == 503) {
        Q_hash_dict_insert(headers.get(), "Retry-After", "5");
    }
    if (status == 401) {
        Q_hash_dict_insert(headers.get(), "WWW-Authenticate", "Basic realm=\"Payment System Resource\"");
    }
    // Reading state needs no null check here, because 405 can only have come from
    // state->http_status.
    if (status == 405 && !state->allow.empty()) {
        Q_hash_dict_insert(headers.get(), "Allow", state->allow.c_str());
    }
    if (state != nullptr && state->http_close) {
        Q_hash_dict_insert(headers.get(), "Connection", "close");
    }
    size_t n = 0;
    char *resp = Q_http_write_response(status, nullptr, "application/json", "utf-8", headers.get(), body,
                                       strlen(body), &n);
    Q_free(body);
    if (resp == nullptr) {
        return false;
    }
    // An answer to HEAD carries the headers only: a body the client does not
    // expect would be read as the start of the next answer on the connection.
    if (state != nullptr && state->request_text.rfind("HEAD ", 0) == 0) {
        const char *end = strstr(resp, "\r\n\r\n");
        if (end != nullptr) {
            n = static_cast<size_t>(end - resp) + 4;
        }
    }
    bool ok = Q_buf_add(out, resp, n);
    Q_free(resp);
    return ok;
}

using Json = std::unique_ptr<Q_json_t, void (*)(Q_json_t *)>;

} // namespace

bool comm_write_io_rest_kvs(Q_buf_t *out, const comm_state_t *state, const Q_hash_dict_t *d) {
    if (out == nullptr || d == nullptr) {
        return false;
    }
    Json doc(Q_json_node_create(Q_JSON_OBJECT), Q_json_destroy);
    for (size_t i = 0; i < Q_hash_dict_count(d); i++) {
        const char *k = Q_hash_dict_key_at(d, i);
        // Every value becomes a JSON string, numbers included, with its length taken from the
        // dictionary.
        Q_json_set(doc.get(), k,
                   Q_json_create_str_len(Q_hash_dict_value_at(d, i), Q_hash_dict_get_len(d, k)));
    }
    const char *code = Q_hash_dict_get(d, "o_errorcode");
    return write_response(out, state, doc.get(), code != nullptr && strcmp(code, "TRY_AGAIN") == 0);
}

bool comm_write_io_rest_csv(Q_buf_t *out, const comm_state_t *state, const char *csv) {
    if (out == nullptr) {
        return false;
    }
    const char *text = csv != nullptr ? csv : "";
    Json doc(Q_json_node_create(Q_JSON_OBJECT), Q_json_destroy);
    Q_json_t *report = nullptr;
    // A null or empty CSV is a valid report with no rows: it is answered with code SUCCESS and an
    // empty array, not as an error.
    if (*text == '\0') {
        report = Q_json_node_create(Q_JSON_ARRAY);
    } else {
        std::unique_ptr<Q_table_t, void (*)(Q_table_t *)> t(
            Q_table_from_csv(text, static_cast<size_t>(-1), ',', '"', 0, nullptr, 0), Q_table_destroy);
        report = t ? Q_table_to_json(t.get()) : nullptr;
    }
    if (report == nullptr) {
        // A report that does not read back as CSV is answered as an error,
        // never as a success with half a table.
        Q_json_set_str(doc.get(), "o_errorcode", "INTERNAL_ERROR");
        Q_json_set_str(doc.get(), "code", "DENY");
        Q_json_set_str(doc.get(), "verbiage", "Response could not be framed");
    } else {
        Q_json_set_str(doc.get(), "code", "SUCCESS");
        Q_json_set(doc.get(), "report", report);
    }
    return write_response(out, state, doc.get());
}

// A csv pointer that is not null decides the form, even if the text is empty; d is then ignored.
// Only without csv is the dictionary written.
bool comm_write_io_rest(Q_buf_t *out, const comm_state_t *state, const Q_hash_dict_t *d, const char *csv) {
    return csv != nullptr ? comm_write_io_rest_csv(out, state, csv) : comm_write_io_rest_kvs(out, state, d);
}
