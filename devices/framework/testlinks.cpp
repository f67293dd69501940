// Test links: the links file, the connections a linked open makes, and the
// layer that carries a HID link's bytes in whole reports.
#include "testlinks.h"

#include "qd_handle.h"

#include <corlane/json.h>
#include <corlane/text.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace qd {
namespace testlinks {

// Bytes per report for a HID key that names no report_size.
constexpr size_t default_report_size = 64;
constexpr const char *layer_name = "TESTLINK";

// What was read last, so that an open finds its key without reading the
// file each time; an open whose key is missing reads it again.
struct cache_t {
    // Guards the other fields. find expects its caller to hold it already.
    std::mutex m;
    std::string path;
    bool loaded = false;
    std::vector<test_link_t> links;
};

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive at once.
cache_t &cache() {
    static cache_t c;
    return c;
}

// Ignores case, so a key written "hid:..." counts as a HID: key.
bool prefixed(const std::string &key, const char *prefix) {
    return strncasecmp(key.c_str(), prefix, std::strlen(prefix)) == 0;
}

// One entry of the file; false with what is wrong with it.
bool read_entry(const std::string &key, const Q_json_t *value, test_link_t &out, std::string &why) {
    static const char *const kinds[] = {"HID:", "BT:", "MFI:"};
    const char *kind = nullptr;
    for (const char *k : kinds) {
        if (prefixed(key, k)) {
            kind = k;
        }
    }
    if (kind == nullptr) {
        why = prefixed(key, "BLE") ? "Bluetooth LE stays on the in-process test backend"
                                   : "not a HID:, BT: or MFI: key";
        return false;
    }
    // key_of cuts a handle's location at its first comma, so a key with a comma in it could never
    // match.
    if (key.find(',') != std::string::npos) {
        why = "a key ends before the device's first comma";
        return false;
    }
    bool hid = std::strcmp(kind, "HID:") == 0;
    const char *form =
        hid ? R"(the value is neither {"tcp": "HOST:PORT"} nor {"pty": "PATH"} (a HID key may add "report_size"))"
            : R"(the value is neither {"tcp": "HOST:PORT"} nor {"pty": "PATH"})";
    if (Q_json_type(value) != Q_JSON_OBJECT) {
        why = form;
        return false;
    }
    out = test_link_t{};
    // The kind is stored in its standard spelling and the rest as written: "hid:Ab1" becomes
    // "HID:Ab1".
    out.key = std::string(kind) + key.substr(std::strlen(kind));
    bool have_target = false;
    for (size_t i = 0; i < Q_json_count(value); ++i) {
        const Q_json_t *m = Q_json_at(value, i);
        std::string name = Q_json_key(m);
        // Only the first target is taken. A second tcp or pty, an empty one, an unknown member, or
        // report_size on a BT: or MFI: key falls through to the last branch and refuses the entry.
        if ((name == "tcp" || name == "pty") && !have_target && Q_json_type(m) == Q_JSON_STRING &&
            Q_json_text_len(m) > 0) {
            out.tcp = name == "tcp";
            out.target = Q_json_text(m);
            have_target = true;
        } else if (name == "report_size" && hid && Q_json_type(m) == Q_JSON_NUMBER) {
            const char *text = Q_json_text(m);
            char *end = nullptr;
            unsigned long v = std::strtoul(text, &end, 10);
            // strtoul accepts a minus sign and wraps the value, so the sign is refused by hand.
            // "12.5" stops at the point and fails the end test, and a number too large for the
            // type comes back as its maximum, above 65535.
            if (*text == '-' || end == text || *end != '\0' || v == 0 || v > 65535) {
                why = "report_size is not a whole number from 1 to 65535";
                return false;
            }
            out.report_size = v;
        } else {
            why = form;
            return false;
        }
    }
    if (!have_target) {
        why = form;
        return false;
    }
    std::string host;
    uint16_t port = 0;
    // host and port serve only for this check and are not kept. test_link_open parses the target
    // again without looking at the result, so a bad address has to be stopped here.
    if (out.tcp && (!parse_ip(out.target, host, port) || port == 0)) {
        why = "\"" + out.target + "\" is not HOST:PORT";
        return false;
    }
    // 0 can only mean that no size was given, as a written 0 is refused above. For the other kinds
    // it stays 0, which later marks a stream link.
    if (hid && out.report_size == 0) {
        out.report_size = default_report_size;
    }
    return true;
}

// All or nothing: the first bad entry ends the loop and refuses the whole file, and out is written
// only on success, so a caller's list survives a failure.
bool read_file(const std::string &path, std::vector<test_link_t> &out, std::string &err) {
    char jerr[256] = "";
    size_t line = 0, pos = 0;
    Q_json_t *doc = Q_json_read_file(path.c_str(), 0, 0, jerr, sizeof jerr, &line, &pos);
    std::string head = "test links file " + path + ": ";
    if (doc == nullptr) {
        err = head + jerr;
        if (line > 0) {
            err += " (line " + std::to_string(line) + ", position " + std::to_string(pos) + ")";
        }
        return false;
    }
    bool ok = Q_json_type(doc) == Q_JSON_OBJECT;
    if (!ok) {
        err = head + "not a JSON object";
    }
    std::vector<test_link_t> links;
    for (size_t i = 0; ok && i < Q_json_count(doc); ++i) {
        const Q_json_t *m = Q_json_at(doc, i);
        test_link_t link;
        std::string why;
        ok = read_entry(Q_json_key(m), m, link, why);
        if (ok) {
            links.push_back(link);
        } else {
            err = head + "key \"" + Q_json_key(m) + "\": " + why;
        }
    }
    // err and the links hold their own copies of the text, so nothing points into the document
    // once it is gone.
    Q_json_destroy(doc);
    if (ok) {
        out = std::move(links);
    }
    return ok;
}

// An unset or empty variable gives null, which turns test links off for the callers here.
const char *links_path() {
    const char *p = std::getenv("ORDANEL_TEST_LINKS");
    return p != nullptr && *p != '\0' ? p : nullptr;
}

// Under the cache's mutex: the link of key, reading the file again when the
// key is missing (a test may add a terminal after start-up).
bool find(const std::string &path, const std::string &key, test_link_t &out, std::string &err) {
    cache_t &c = cache();
    // Ignores case, and the first match wins when a key appears twice. It looks at c.links anew on
    // each call, so the last call below searches the freshly read list.
    auto lookup = [&] {
        for (const test_link_t &l : c.links) {
            if (strcasecmp(l.key.c_str(), key.c_str()) == 0) {
                out = l;
                return true;
            }
        }
        return false;
    };
    if (c.loaded && c.path == path && lookup()) {
        return true;
    }
    // Read into a separate list, so a file that has become unreadable leaves the cached links as
    // they were. A false return with err empty means the file was fine but lacks the key.
    std::vector<test_link_t> fresh;
    if (!read_file(path, fresh, err)) {
        return false;
    }
    c.path = path;
    c.links = std::move(fresh);
    c.loaded = true;
    return lookup();
}

// ---- the link's layer ----
// Marks a linked connection (the report-size query finds it by name).  A
// HID link hands its reader whole reports only and sends every write as
// reports zero-filled to the size; a stream link passes bytes as they are.

struct layer_t {
    // Report size in bytes; 0 is a stream link, for which the layer changes nothing.
    size_t report = 0;
    bool below_closed = false;
    // Bytes received but not yet handed up, possibly ending in part of a report.
    std::string rx;
};

layer_t *state(Q_io_layer_t *l) {
    return static_cast<layer_t *>(Q_io_layer_handle(l));
}

// Drains the layer below into rx until it has no more for now. A close or an error is only noted
// in below_closed, so reports that arrived before it can still be delivered.
void pull(Q_io_layer_t *l, layer_t *s) {
    char buf[4096];
    for (;;) {
        size_t got = 0;
        int r = Q_io_layer_read(l, buf, sizeof buf, &got, nullptr);
        if (r == Q_IO_SUCCESS && got > 0) {
            s->rx.append(buf, got);
            continue;
        }
        if (r == Q_IO_DISCONNECT || r == Q_IO_ERROR) {
            s->below_closed = true;
        }
        return;
    }
}

int layer_event(Q_io_layer_t *l, Q_event_type_t *type) {
    layer_t *s = state(l);
    switch (*type) {
    case Q_EVENT_CONNECTED:
        // A new connection starts without the leftovers of the last one; half an old report would
        // shift the borders of each one after it.
        s->below_closed = false;
        s->rx.clear();
        break;
    case Q_EVENT_READ:
        if (s->report > 0) {
            pull(l, s);
            // The reader is woken only when a whole report is there. With 64-byte reports, 40
            // bytes are held back; 30 more make 70, so the event passes, one report is read and 6
            // bytes wait.
            return s->rx.size() >= s->report ? Q_IO_LAYER_PASS : Q_IO_LAYER_CONSUME;
        }
        break;
    default:
        break;
    }
    return Q_IO_LAYER_PASS;
}

int layer_read(Q_io_layer_t *l, void *buf, size_t len, size_t *got, Q_io_meta_t *meta) {
    layer_t *s = state(l);
    if (s->report == 0) {
        return Q_io_layer_read(l, buf, len, got, meta);
    }
    *got = 0;
    pull(l, s);
    if (s->rx.size() < s->report) {
        return s->below_closed && s->rx.empty() ? Q_IO_DISCONNECT : Q_IO_WOULDBLOCK;
    }
    // A buffer too small for one report is refused, and the bytes stay in rx for a later call.
    if (len < s->report) {
        return Q_IO_INVALID;
    }
    // As many whole reports as both the buffer and the stock allow. With reports of 64, a buffer
    // of 200 and 150 bytes in stock, that is min(3, 2) * 64 = 128, and 22 bytes remain.
    size_t n = std::min(len / s->report, s->rx.size() / s->report) * s->report;
    std::memcpy(buf, s->rx.data(), n);
    s->rx.erase(0, n);
    *got = n;
    return Q_IO_SUCCESS;
}

int layer_write(Q_io_layer_t *l, const void *data, size_t len, const Q_io_meta_t *meta) {
    layer_t *s = state(l);
    if (s->report == 0 || len == 0) {
        return Q_io_layer_write(l, data, len, meta);
    }
    // Rounds up to whole reports: at a size of 64, 64 bytes make one report, while 65 make two,
    // sent as 128 bytes with 63 zeros at the end. An empty write has already gone through
    // unpadded.
    size_t reports = (len + s->report - 1) / s->report;
    std::string out(reports * s->report, '\0');
    std::memcpy(out.data(), data, len);
    return Q_io_layer_write(l, out.data(), out.size(), meta);
}

// Drops what belongs to one connection; the report size belongs to the link and stays.
void layer_reset(Q_io_layer_t *l) {
    layer_t *s = state(l);
    s->below_closed = false;
    s->rx.clear();
}

void layer_destroy(void *handle) {
    delete static_cast<layer_t *>(handle);
}

// False means the connection cannot be used as a test link; the caller then destroys it.
bool add_layer(Q_io_t *io, const test_link_t &link) {
    auto *s = new layer_t;
    s->report = link.report_size;
    Q_io_layer_cbs_t cbs{};
    cbs.read = layer_read;
    cbs.write = layer_write;
    cbs.process_event = layer_event;
    cbs.reset = layer_reset;
    cbs.destroy = layer_destroy;
    if (Q_io_layer_add(io, layer_name, s, &cbs) == nullptr) {
        return false;
    }
    // A HID link answers the report-size query with its key's size, as the
    // device it stands in for would.
    return link.report_size == 0 || Q_io_hid_set_report_sizes(io, link.report_size, link.report_size);
}

// The key a handle's device answers to: its kind's word and its location up
// to the first comma.
std::string key_of(const QD_t *h) {
    // Other kinds have no test links; the empty key makes test_link_open decline.
    if (h->conn != QD_CONN_HID && h->conn != QD_CONN_BLUETOOTH && h->conn != QD_CONN_MFI) {
        return "";
    }
    // A location without a comma is used whole, since find then gives npos. For a HID handle at
    // "A1,x" the key is "HID:A1", given that kind's word is HID.
    return QD_location_kind_of(h->conn)->word + (":" + h->location.substr(0, h->location.find(',')));
}

} // namespace testlinks

// Reads the file afresh and leaves the cache alone, so it needs no lock. With no file set, or one
// that cannot be read, the list is empty and the reason is dropped.
std::vector<test_link_t> test_links_with(const char *prefix) {
    std::vector<test_link_t> all, out;
    std::string err;
    const char *path = testlinks::links_path();
    if (path == nullptr || !testlinks::read_file(path, all, err)) {
        return out;
    }
    for (const test_link_t &l : all) {
        if (testlinks::prefixed(l.key, prefix)) {
            out.push_back(l);
        }
    }
    return out;
}

// False means no test link applies: no file is set, the kind has none, the key is missing or the
// file cannot be read. True means a link was found for this handle; if *io is still null, opening
// it failed and err says why.
bool test_link_open(QD_t *h, Q_io_t **io, std::string &err) {
    *io = nullptr;
    const char *path = testlinks::links_path();
    std::string key = testlinks::key_of(h);
    if (path == nullptr || key.empty()) {
        return false;
    }
    test_link_t link;
    {
        // Held for the lookup alone. link is a copy, so connecting below does not keep other opens
        // waiting.
        std::lock_guard<std::mutex> lk(testlinks::cache().m);
        std::string why;
        if (!testlinks::find(path, key, link, why)) {
            // A missing key is normal and stays silent; only a file that could not be read is
            // logged.
            if (!why.empty()) {
                QD_dev_log(h, QD_LOG_WARN, "%s", why.c_str());
            }
            return false;
        }
    }
    QD_dev_log(h, QD_LOG_INFO, "TEST LINK %s: %s %s", link.key.c_str(), link.tcp ? "tcp" : "pty",
               link.target.c_str());
    if (link.tcp) {
        std::string host;
        uint16_t port = 0;
        parse_ip(link.target, host, port);
        *io = Q_io_tcp_create(host.c_str(), port);
    } else {
        *io = Q_io_serial_create(link.target.c_str(), h->baud != 0 ? h->baud : 115200, 0, 0);
    }
    if (*io == nullptr) {
        err = "test link " + link.key + ": cannot reach " + link.target;
        return true;
    }
    if (!testlinks::add_layer(*io, link)) {
        Q_io_destroy(*io);
        *io = nullptr;
        err = "test link " + link.key + ": cannot set up the link";
    }
    return true;
}

} // namespace qd

extern "C" {

// Checks a links file and, if it is good, makes it the cached one; after a failure the old cache
// stays. An open uses this cache only while links_path names the same path, and otherwise reads
// that file instead. The text left in err is a new string that passes to the caller.
bool QD_test_links_load(const char *path, char **err) {
    std::string why;
    std::vector<qd::test_link_t> links;
    bool ok = path != nullptr && qd::testlinks::read_file(path, links, why);
    if (ok) {
        qd::testlinks::cache_t &c = qd::testlinks::cache();
        // Taken only after the file has been read and checked, so opens on other threads wait just
        // for the swap.
        std::lock_guard<std::mutex> lk(c.m);
        c.path = path;
        c.links = std::move(links);
        c.loaded = true;
    } else if (err != nullptr) {
        *err = Q_strdup_printf("%s", path == nullptr ? "no test links file" : why.c_str());
    }
    return ok;
}

} // extern "C"
