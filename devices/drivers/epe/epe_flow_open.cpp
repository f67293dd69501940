// The EPE open: clears what a terminal was doing, reads its identity,
// software and keys into the device information, learns its applications
// and screen layout, and reads the load identifier our load left in its
// EMV_CONF.XML.  The open of a terminal that connected in reads the
// identity again, so a swapped terminal is caught.
#include "epe/epe_flows_int.h"

#include <corlane/dict.h>
#include <corlane/xml.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The states of the open machines: open, its device-info and read-conf parts (no id used twice
// across the three), and the IP-client and after-reboot opens that run open.
#define EPE_OPEN_STATES(S)                                                                                   \
    S(RESET, 1)                                                                                              \
    S(DEVICE_INFO, 2)                                                                                        \
    S(TIME_REQUEST, 3)                                                                                       \
    S(TIME_RECEIVE, 4)                                                                                       \
    S(KEY_REQUEST, 5)                                                                                        \
    S(KEY_RECEIVE, 6)                                                                                        \
    S(RANGES_REQUEST, 7)                                                                                     \
    S(RANGES_RECEIVE, 8)                                                                                     \
    S(WHITELIST_REQUEST, 9)                                                                                  \
    S(WHITELIST_RECEIVE, 10)                                                                                 \
    S(READ_CONF, 11)                                                                                         \
    S(LINE_LEN, 12)                                                                                          \
    S(INFO_REQUEST, 13)                                                                                      \
    S(INFO_RECEIVE, 14)                                                                                      \
    S(CONF_READ_FILE, 15)                                                                                    \
    S(LOADID_READ, 16)                                                                                       \
    S(OPEN, 17)                                                                                              \
    S(LOAD, 18)
// One numbering serves the nested machines as well, since every machine below is built with the
// same epe_open::name.
Q_SM_STATES(epe_open, EPE_OPEN_STATES)
#undef EPE_OPEN_STATES

const char *reply_value(const QD_epe_response_t &r, const char *name) {
    // A missing dictionary and a missing key both come out as "", so callers test for an empty
    // string and may hand the result to strcmp or sscanf without a null check. info_receive uses
    // these pointers only before it cleans the response.
    const char *v = r.values != nullptr ? Q_hash_dict_get(r.values, name) : nullptr;
    return v != nullptr ? v : "";
}

// An empty value leaves the entry alone, so a field the terminal left out keeps what an earlier
// open stored.
void set_info(QD_t *h, const char *key, const char *v) {
    if (v != nullptr && *v != '\0') {
        Q_hash_dict_insert(h->info, key, v);
    }
}

// "major.minor.patch" in decimal; missing parts are 0.
void read_version(const char *text, uint64_t *major, uint64_t *minor, uint64_t *patch) {
    // sscanf stops at the first part that does not match and leaves the rest at their starting 0:
    // "2.8" gives 2, 8, 0 and an empty string gives 0, 0, 0.
    unsigned long long a = 0, b = 0, c = 0;
    std::sscanf(text, "%llu.%llu.%llu", &a, &b, &c);
    *major = a;
    *minor = b;
    *patch = c;
}

// One application to look for in the device info reply. The name is both the end of the reply key,
// as in "apps.pinpad", and the text used in the installed and missing lists.
struct App {
    const char *name;
    uint32_t bit;
    int model; // 0 both
};
// The last two rows share one bit under different names. Each is bound to its own model, so at
// most one of them is looked for on a terminal.
const App apps[] = {{"desktop", EPE_APP_DESKTOP, 0},
                    {"payment", EPE_APP_PAYMENT, 0},
                    {"pinpad", EPE_APP_PINPAD, 0},
                    {"Stock62", EPE_APP_STOCK, EPE_MODEL_LUXE6000},
                    {"Stock", EPE_APP_STOCK, EPE_MODEL_LUXE8000}};

// ---- device info ----

int info_request(void *d, uint64_t *next) {
    return epe::sent(
        QD_epe_send_get(epe::dev(d), next, "platform/sysinfo", nullptr, EPE_REPLY_MS, "device info request"));
}

// Fills the device information from the sysinfo reply. A swap, an unknown model or an unknown mode
// is only noted on the way and returned at the end, so the rest of the information is stored even
// when the open fails.
int info_receive(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    QD_epe_data_t *e = QD_epe_data(h);
    QD_epe_response_t r = QD_epe_receive(h, next, true, "device info response");
    if (r.result != EPE_SENT) {
        QD_epe_response_clean(&r);
        return epe::sent(r.result);
    }
    QD_result_t fail = QD_RESULT_SUCCESS;
    std::string fail_text;
    // Keeps the first failure only. The swap check runs first, so a swapped terminal of an unknown
    // model is reported as swapped.
    auto failed = [&](QD_result_t code, const std::string &text) {
        if (fail == QD_RESULT_SUCCESS) {
            fail = code;
            fail_text = text;
        }
    };
    Q_hash_dict_insert(h->info, "device_manuf", "Equinox");
    Q_hash_dict_insert(h->info, "device_app", "Equinox Payment Engine");
    const char *serial = reply_value(r, "platform.terminalSn");
    // The old serial number must be read before set_info below replaces it. With no old number, as
    // on a first open, or none in the reply, there is nothing to compare and no swap is reported.
    const char *old = Q_hash_dict_get(h->info, "serialnum");
    if (old != nullptr && *old != '\0' && *serial != '\0' && std::strcmp(old, serial) != 0) {
        Q_hash_dict_t *res = qd::result_dict(h);
        Q_hash_dict_insert(res, "serialnum_previous", old);
        Q_hash_dict_insert(res, "serialnum", serial);
        failed(QD_RESULT_DEVICE_SWAPPED, "Device swapped!");
    }
    // The new number is stored even after a swap, so the next open compares against the terminal
    // that is now connected.
    set_info(h, "serialnum", serial);
    set_info(h, "device_kernver", reply_value(r, "platform.scrL2Version"));
    set_info(h, "device_appver", reply_value(r, "platform.platformVersion"));
    set_info(h, "device_fwver", reply_value(r, "platform.fwVersion"));
    read_version(reply_value(r, "platform.platformVersion"), &e->platform_major, &e->platform_minor,
                 &e->platform_patch);
    // True from platform 2.8 on: 2.7 gives false, 2.8 and 3.0 give true. When it is true, the loop
    // over the applications does not look for the stock one.
    e->custom_app = e->platform_major > 2 || (e->platform_major == 2 && e->platform_minor >= 8);
    const char *model = reply_value(r, "platform.terminalFamilyName");
    // The family name is preferred; the terminal name is used only when the reply has no family
    // name.
    if (*model == '\0') {
        model = reply_value(r, "platform.terminalName");
    }
    if (strcasecmp(model, "LUXE6000") == 0) {
        e->model = EPE_MODEL_LUXE6000;
    } else if (strcasecmp(model, "LUXE8000") == 0) {
        e->model = EPE_MODEL_LUXE8000;
    } else {
        e->model = EPE_MODEL_UNKNOWN;
        failed(QD_RESULT_DEVICE_ERROR, std::string("Unknown device model: ") + model);
    }
    const char *mode = reply_value(r, "mode");
    set_info(h, "device_mode", mode);
    // The model's name is read in any case; the mode only as the terminal
    // writes it.
    if (std::strcmp(mode, "development") == 0) {
        e->build = EPE_BUILD_DEV;
    } else if (std::strcmp(mode, "production") == 0) {
        e->build = EPE_BUILD_PROD;
    } else {
        e->build = 0;
        failed(QD_RESULT_DEVICE_ERROR, std::string("Unknown mode: ") + mode);
    }
    // Has to follow the model and mode choices above, because the text is made from the device
    // data they set.
    Q_hash_dict_insert(h->info, "device_model", QD_epe_model_to_str(e));
    // Built up again from nothing, so an application that has gone since an earlier open loses its
    // bit.
    e->apps = 0;
    std::string installed, missing;
    for (const App &a : apps) {
        // Skipped rows count as neither installed nor missing. A LUXE6000 on platform 2.7 is asked
        // for "Stock62" but not "Stock"; on 2.8 it is asked for neither.
        if ((a.model != 0 && a.model != e->model) || (a.bit == EPE_APP_STOCK && e->custom_app)) {
            continue;
        }
        const char *version = reply_value(r, (std::string("apps.") + a.name).c_str());
        if (*version == '\0') {
            // A missing application is a warning and does not fail the open. conf_pre later uses
            // the pinpad bit to decide whether the configuration file is read.
            missing += (missing.empty() ? "" : ",") + std::string(a.name);
            QD_dev_log(h, QD_LOG_WARN, "Missing app \"%s\"", a.name);
        } else {
            e->apps |= a.bit;
            // Gives a list such as "desktop_1.0,pinpad_2.3", with a comma only between entries.
            installed += (installed.empty() ? "" : ",") + std::string(a.name) + "_" + version;
            QD_dev_log(h, QD_LOG_INFO, "Found app \"%s\" (version %s)", a.name, version);
        }
    }
    // A list from an earlier open does not outlive a terminal that changed.
    QD_epe_set_if_not_empty(h->info, "apps_installed", installed.c_str());
    QD_epe_set_if_not_empty(h->info, "apps_missing", missing.c_str());
    // The application version kept in the device data is that of the pinpad application, separate
    // from the platform version read above.
    if (const char *pinpad = reply_value(r, "apps.pinpad"); *pinpad != '\0') {
        read_version(pinpad, &e->app_major, &e->app_minor, &e->app_patch);
    }
    // fail_text holds its own copy of the model or mode, so it can still be logged once the
    // response is cleaned.
    QD_epe_response_clean(&r);
    if (fail != QD_RESULT_SUCCESS) {
        QD_epe_log_error(h, fail, "%s", fail_text.c_str());
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// Returning false with Q_SM_NEXT passes over the whole device info machine when an earlier open
// has already read it. The opens that must ask again clear the flag first, through forget_info.
bool info_pre(void *d, int *status, uint64_t *) {
    if (QD_epe_data(epe::dev(d))->info_read) {
        *status = Q_SM_NEXT;
        return false;
    }
    return true;
}

int info_post(void *d, int status, uint64_t *) {
    // The flag is set only when the device info machine ran to its end, so after a swap or an
    // unknown model the next open asks the terminal again.
    if (status == Q_SM_DONE) {
        QD_epe_data(epe::dev(d))->info_read = true;
        return Q_SM_NEXT;
    }
    return Q_SM_ERROR;
}

// ---- date and time ----

int time_request(void *d, uint64_t *next) {
    return epe::sent(
        QD_epe_send_get(epe::dev(d), next, "platform/date/get", nullptr, EPE_REPLY_MS, "date/time request"));
}

int time_receive(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    QD_epe_raw_response_t r = QD_epe_receive_raw(h, next, true, "date/time response");
    // Only a plain text reply of 1 to 63 bytes is stored. Anything else is dropped without failing
    // the open; the outcome depends on r.result alone.
    if (r.result == EPE_SENT && r.content_type == EPE_CT_TEXT && !r.text.empty() && r.text.size() <= 63) {
        Q_hash_dict_insert(h->info, "device_time", r.text.c_str());
    }
    int out = r.result;
    QD_epe_raw_response_clean(&r);
    return epe::sent(out);
}

// ---- keys ----

int key_request(void *d, uint64_t *next) {
    return epe::sent(
        QD_epe_send_get(epe::dev(d), next, "platform/key", nullptr, EPE_REPLY_MS, "key info request"));
}

// An attribute of the element, or the text of its child of that name.
const char *attr_or_child(Q_xml_node_t *n, const char *name) {
    // An attribute wins over a child element even if it is empty. Both <key key-id="4"/> and
    // <key><key-id>4</key-id></key> give "4", and an element with neither gives "".
    if (const char *a = Q_xml_node_attribute_nocase(n, name); a != nullptr) {
        return a;
    }
    Q_xml_node_t *c = Q_xml_node_child_nocase(n, name);
    return c != nullptr ? Q_xml_node_text(c) : "";
}

int key_receive(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    QD_epe_data_t *e = QD_epe_data(h);
    // Both flags are cleared before the reply is read, so a failed receive or a reply without keys
    // leaves them false rather than as an earlier open set them.
    e->key_slot4_loaded = false;
    e->key_slot1_loaded = false;
    QD_epe_raw_response_t r = QD_epe_receive_raw(h, next, true, "key info response");
    const char *result =
        r.xml != nullptr ? Q_xml_find_text(r.xml, nullptr, "/injected-keys/result") : nullptr;
    // The key list is used only if the terminal's own result is "0". Another result leaves the
    // slots unrecorded but does not fail the open.
    if (r.result == EPE_SENT && result != nullptr && std::strcmp(result, "0") == 0) {
        if (Q_xml_nodeset_t *keys = Q_xml_xpath(r.xml, nullptr, "/injected-keys/message/key", nullptr, 0)) {
            for (size_t i = 0; i < Q_xml_nodeset_count(keys); ++i) {
                Q_xml_node_t *k = Q_xml_nodeset_node(keys, i);
                std::string id = attr_or_child(k, "key-id");
                if (id.empty()) {
                    continue;
                }
                const char *descr = attr_or_child(k, "key-type-description");
                // The slot number becomes part of the entry's name: key id 4 is stored as
                // "key_slot_4".
                Q_hash_dict_insert(h->info, ("key_slot_" + id).c_str(),
                                   *descr != '\0' ? descr : "Unknown key");
                // The old value is kept in the test, since a later key with another id would
                // otherwise clear the flag. The ids are compared as text, so "04" does not count
                // as slot 4.
                e->key_slot4_loaded = e->key_slot4_loaded || id == "4";
                e->key_slot1_loaded = e->key_slot1_loaded || id == "1";
            }
            Q_xml_nodeset_destroy(keys);
        }
    }
    int out = r.result;
    QD_epe_raw_response_clean(&r);
    return epe::sent(out);
}

// ---- card ranges and whitelist ----

int ranges_request(void *d, uint64_t *next) {
    return epe::sent(epe::get_file(epe::dev(d), next, "pinpad/files/CardRanges.xml", "card ranges request"));
}

int ranges_receive(void *d, uint64_t *next) {
    // A terminal without the file answers 404: only read past.
    QD_epe_raw_response_t r = QD_epe_receive_raw(epe::dev(d), next, true, "card ranges response");
    int out = r.result;
    QD_epe_raw_response_clean(&r);
    return epe::sent(out);
}

int whitelist_request(void *d, uint64_t *next) {
    return epe::sent(epe::get_file(epe::dev(d), next, "pinpad/files/WhiteList.xml", "whitelist request"));
}

// "empty" for a white_list without entries, "all ranges" for the 19 ranges
// our load writes (n zeros to n nines), else "custom".
const char *whitelist_kind(Q_xml_doc_t *doc) {
    Q_xml_nodeset_t *set = Q_xml_xpath(doc, nullptr, "//white_list", nullptr, 0);
    const char *kind = "custom";
    // Exactly one white_list is expected; a document with none or with several stays "custom".
    if (set != nullptr && Q_xml_nodeset_count(set) == 1) {
        Q_xml_node_t *list = Q_xml_nodeset_node(set, 0);
        size_t n = 0;
        bool all = true;
        for (Q_xml_node_t *c = Q_xml_node_child(list, nullptr); c != nullptr;
             c = Q_xml_node_next_element(c, nullptr)) {
            // Counted before the comparison, so that n is the number of digits this entry must
            // have: the first must run from "0" to "9", the second from "00" to "99". One entry
            // that differs or is out of order turns all off for good.
            ++n;
            const char *from = Q_xml_node_attribute(c, "from");
            const char *to = Q_xml_node_attribute(c, "to");
            all = all && from != nullptr && to != nullptr && std::string(from) == std::string(n, '0') &&
                  std::string(to) == std::string(n, '9');
        }
        if (n == 0) {
            // all is still true for a list without entries, so the count decides first. A list of
            // 18 correct ranges is "custom", as all 19 are needed.
            kind = "empty";
        } else if (n == 19 && all) {
            kind = "all ranges";
        }
    }
    Q_xml_nodeset_destroy(set);
    return kind;
}

int whitelist_receive(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    QD_epe_raw_response_t r = QD_epe_receive_raw(h, next, true, "whitelist response");
    // A terminal without the file answers 404, and then no whitelist entry is written.
    if (r.result == EPE_SENT && r.status != 404) {
        Q_xml_doc_t *doc = r.xml;
        // Holds only a document parsed here. One that came with the response stays with the
        // response, so destroying own does not touch it.
        Q_xml_doc_t *own = nullptr;
        if (doc == nullptr && r.content_type == EPE_CT_OCTET) {
            own = Q_xml_read(r.text.data(), r.text.size(), 0, nullptr, 0);
            doc = own;
        }
        // A file that cannot be read as XML is reported as "custom", not as "empty".
        Q_hash_dict_insert(h->info, "p2pe_whitelist", doc != nullptr ? whitelist_kind(doc) : "custom");
        Q_xml_doc_destroy(own);
    }
    int out = r.result;
    QD_epe_raw_response_clean(&r);
    return epe::sent(out);
}

// ---- the load identifier ----

bool conf_pre(void *d, int *status, uint64_t *) {
    QD_t *h = epe::dev(d);
    // Relies on the application bits from the device info step, which therefore has to come
    // earlier in the open. When that step is passed over, the bits of the earlier open are used.
    if ((QD_epe_data(h)->apps & EPE_APP_PINPAD) == 0) {
        QD_dev_log(h, QD_LOG_INFO, "Missing \"pinpad\" app, not reading EMV_CONF.XML");
        *status = Q_SM_NEXT;
        return false;
    }
    return true;
}

bool conf_path_pre(void *d, int *, uint64_t *) {
    // The read file machine is built without a path, so the path is set here, just before it
    // starts.
    epe::prepare_read(epe::dev(d), "pinpad/files/EMV_CONF.XML");
    return true;
}

// A file that cannot be parsed fails the open, while a file without a load identifier does not:
// that removes the entry of an earlier open, so an old identifier is not shown for this terminal.
int loadid_read(void *d, uint64_t *) {
    QD_t *h = epe::dev(d);
    Q_xml_doc_t *doc = epe::file_xml(h, "failed to read config");
    if (doc == nullptr) {
        return Q_SM_ERROR;
    }
    std::string id = QD_epe_conf_loadid(doc);
    // The identifier was copied into a string, so the document can go before it is used.
    Q_xml_doc_destroy(doc);
    if (!id.empty()) {
        Q_hash_dict_insert(h->info, "loadid", id.c_str());
        QD_dev_log(h, QD_LOG_INFO, "Retrieved loadid from device: %s", id.c_str());
    } else {
        Q_hash_dict_remove(h->info, "loadid");
        QD_dev_log(h, QD_LOG_INFO, "loadid not found on device");
    }
    return Q_SM_NEXT;
}

int line_len(void *d, uint64_t *) {
    Q_hash_dict_insert(epe::dev(d)->info, "line_len", "32");
    return Q_SM_NEXT;
}

// A reply the terminal owed before the open is not waited for.
bool clear_awaited(void *d, int *, uint64_t *) {
    // Done as the pre step of the reset, so the flag is already down when the reset machine
    // starts.
    QD_epe_data(epe::dev(d))->response_awaited = false;
    return true;
}

// ---- the ipclient variant ----

bool forget_info(void *d, int *, uint64_t *) {
    // Makes info_pre let the device info step run again. The stored serial number is left in place
    // on purpose: info_receive needs it to notice that another terminal has connected.
    QD_epe_data(epe::dev(d))->info_read = false;
    return true;
}

// Puts the serial number into the result of a successful open. After a swap the open ends in error
// and this part is not reached, but info_receive has then already put both the old and the new
// number there.
int open_done(void *d, int status, uint64_t *) {
    QD_t *h = epe::dev(d);
    if (status != Q_SM_DONE) {
        return Q_SM_ERROR;
    }
    if (const char *sn = Q_hash_dict_get(h->info, "serialnum"); sn != nullptr) {
        Q_hash_dict_insert(qd::result_dict(h), "serialnum", sn);
    }
    return Q_SM_NEXT;
}

} // namespace

// Gives "" when the document has no load identifier. The text is returned as a copy, so the caller
// may destroy the document afterwards.
std::string QD_epe_conf_loadid(const Q_xml_doc_t *doc) {
    Q_xml_node_t *id = epe::conf_loadid_node(doc);
    return id != nullptr ? Q_xml_node_text(id) : "";
}

namespace epe {

// Only the node set is destroyed here. The nodes belong to the document, so the returned pointers
// are good only while it lives. A query that yields no set gives an empty vector.
std::vector<Q_xml_node_t *> find_all(const Q_xml_doc_t *doc, const char *query) {
    std::vector<Q_xml_node_t *> out;
    if (Q_xml_nodeset_t *set = Q_xml_xpath(doc, nullptr, query, nullptr, 0)) {
        for (size_t i = 0; i < Q_xml_nodeset_count(set); ++i) {
            out.push_back(Q_xml_nodeset_node(set, i));
        }
        Q_xml_nodeset_destroy(set);
    }
    return out;
}

// Our load writes the element "Ordanel"; it is found in any letter case.
Q_xml_node_t *conf_loadid_node(const Q_xml_doc_t *doc) {
    // Every element is visited and its name compared here, because names in an XPath query are
    // case-sensitive. An "Ordanel" without a loadid child is passed over, and the first one that
    // has such a child decides.
    for (Q_xml_node_t *n : find_all(doc, "//*")) {
        if (strcasecmp(Q_xml_node_name(n), "ordanel") == 0) {
            if (Q_xml_node_t *id = Q_xml_node_child_nocase(n, "loadid")) {
                return id;
            }
        }
    }
    return nullptr;
}

// Builds the full open. The order matters: the reset comes before any request, each request is
// followed by the state that receives its reply, and the device info comes before the
// configuration, whose pre step tests the applications found.
Q_state_machine_t *flow_open() {
    Q_state_machine_t *m = machine(EPE_FLOW_OPEN, "open", epe_open::name);
    add_sub(m, epe_open::RESET, "cancel any prior txns", flow_reset(), clear_awaited);
    Q_state_machine_t *info = machine(epe_open::DEVICE_INFO, "device info", epe_open::name);
    add(info, epe_open::INFO_REQUEST, "requesting device info", info_request);
    add(info, epe_open::INFO_RECEIVE, "receiving device info", info_receive);
    add_sub(m, epe_open::DEVICE_INFO, "get device info", info, info_pre, info_post);
    add(m, epe_open::TIME_REQUEST, "requesting date/time", time_request);
    add(m, epe_open::TIME_RECEIVE, "receiving date/time", time_receive);
    add(m, epe_open::KEY_REQUEST, "requesting key info", key_request);
    add(m, epe_open::KEY_RECEIVE, "receiving key info", key_receive);
    add(m, epe_open::RANGES_REQUEST, "requesting card ranges", ranges_request);
    add(m, epe_open::RANGES_RECEIVE, "receiving card ranges", ranges_receive);
    add(m, epe_open::WHITELIST_REQUEST, "requesting whitelist", whitelist_request);
    add(m, epe_open::WHITELIST_RECEIVE, "receiving whitelist", whitelist_receive);
    Q_state_machine_t *conf = machine(epe_open::READ_CONF, "read conf", epe_open::name);
    add_sub(conf, epe_open::CONF_READ_FILE, "read file", flow_read_file(), conf_path_pre);
    add(conf, epe_open::LOADID_READ, "read device loadid", loadid_read);
    // conf_pre guards the whole nested machine, so without the pinpad application neither the file
    // read nor the load identifier step runs, and the open goes on to the line length.
    add_sub(m, epe_open::READ_CONF, "read file", conf, conf_pre);
    add(m, epe_open::LINE_LEN, "set recommended line length", line_len);
    return m;
}

// Wraps the ordinary open for a terminal that connected in: forget_info forces a new identity
// check before it, and open_done reports the serial number after it.
Q_state_machine_t *flow_open_ipclient() {
    Q_state_machine_t *m = machine(EPE_FLOW_OPEN_IPCLIENT, "Open IP Client", epe_open::name);
    add_sub(m, epe_open::OPEN, "open device", flow_open(), forget_info, open_done);
    return m;
}

// Reads the identity again after the restart and then runs the load as a second step. There is no
// open_done here, so a successful open does not copy the serial number into the result.
Q_state_machine_t *flow_open_reboot() {
    Q_state_machine_t *m = machine(EPE_FLOW_OPEN_REBOOT, "load after reboot", epe_open::name);
    add_sub(m, epe_open::OPEN, "open device", flow_open(), forget_info);
    add_sub(m, epe_open::LOAD, "reload device", flow_load());
    return m;
}

} // namespace epe
