// Profiles of the simulated terminals: the members every profile may have
// (how the terminal's bytes reach the host), then the module's own, each
// read by the module; a member nobody reads is refused, so a misspelt key
// cannot pass unnoticed.
#include "termsim.h"

#include <cstdlib>

namespace termsim {

namespace {

// A null text becomes an empty string, since building std::string from a null pointer is
// undefined. Passing the length keeps zero bytes inside the value.
std::string text(Q_json_t *v) {
    const char *t = Q_json_text(v);
    return t != nullptr ? std::string(t, Q_json_text_len(v)) : std::string();
}

// USB HID reports carry at least a report id and a length byte besides the
// data; full-speed devices go up to 64 bytes, high-speed ones to 1024.
constexpr int64_t min_report = 3, max_report = 1024;

bool read_link(ProfileReader &r, Q_json_t *o, Link &link) {
    std::string kind = "stream";
    // Both locals start with the value that applies when the member is absent, because the readers
    // leave their target alone in that case.
    int64_t size = static_cast<int64_t>(link.report_size);
    if (!r.str(o, "link", "profile", kind) || !r.integer(o, "report_size", "profile", size)) {
        return false;
    }
    static const std::pair<const char *, Link::Kind> kinds[] = {
        {"stream", Link::STREAM}, {"hid", Link::HID}, {"bt", Link::BT}, {"mfi", Link::MFI}};
    bool known = false;
    for (const auto &[name, k] : kinds) {
        if (kind == name) {
            link.kind = k;
            known = true;
        }
    }
    if (!known) {
        return r.fail("profile.link", "unknown link \"" + kind + "\"");
    }
    // Presence is tested, not the value: a "stream" profile that states report_size is refused
    // even if it repeats the default. For "hid" both bounds are allowed, so 3 and 1024 pass while
    // 2 and 1025 do not.
    if (Q_json_get(o, "report_size") != nullptr) {
        if (link.kind != Link::HID) {
            return r.fail("profile.report_size", "only for a \"hid\" link");
        }
        if (size < min_report || size > max_report) {
            return r.fail("profile.report_size", "not " + std::to_string(min_report) + " to " +
                                                     std::to_string(max_report) + " bytes");
        }
    }
    link.report_size = static_cast<size_t>(size);
    return true;
}

} // namespace

// Binary mode keeps the bytes as stored. If the file cannot be opened, out is untouched; after a
// read error it holds what was read so far and the result is false.
bool read_file(const std::string &path, std::string &out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    out.clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
    }
    // fread() returns 0 both at the end and on an error, and only ferror() tells them apart. It
    // has to be asked before the file is closed.
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// Keeps the first fault and drops later ones. The result is always false, so a caller can report
// and leave in one return statement.
bool ProfileReader::fail(const std::string &where, const std::string &what) {
    if (err_.empty()) {
        err_ = where + ": " + what;
    }
    return false;
}

// An absent member is a success that leaves into as it was, so the caller puts the default there
// beforehand. The other typed readers below follow the same rule; only a present member of the
// wrong type fails.
bool ProfileReader::str(Q_json_t *o, const char *key, const std::string &where, std::string &into) {
    Q_json_t *v = Q_json_get(o, key);
    if (v == nullptr) {
        return true;
    }
    if (Q_json_type(v) != Q_JSON_STRING) {
        return fail(where + "." + key, "not a string");
    }
    into = text(v);
    return true;
}

bool ProfileReader::integer(Q_json_t *o, const char *key, const std::string &where, int64_t &into) {
    Q_json_t *v = Q_json_get(o, key);
    if (v == nullptr) {
        return true;
    }
    char *end = nullptr;
    std::string t = text(v);
    long long n = std::strtoll(t.c_str(), &end, 10);
    // The end pointer catches what strtoll() accepts in part: for 1.5 it stops at the point and
    // the value is refused. The type test also turns away the string "5", whose text alone would
    // pass.
    if (Q_json_type(v) != Q_JSON_NUMBER || *end != '\0' || n < 0) {
        return fail(where + "." + key, "not a whole number of zero or more");
    }
    into = n;
    return true;
}

bool ProfileReader::boolean(Q_json_t *o, const char *key, const std::string &where, bool &into) {
    Q_json_t *v = Q_json_get(o, key);
    if (v == nullptr) {
        return true;
    }
    if (Q_json_type(v) != Q_JSON_BOOL) {
        return fail(where + "." + key, "not true or false");
    }
    into = text(v) == "true";
    return true;
}

// Members are merged into the map: a key already there gets the new value and the others stay.
// Entries read before a bad one remain in the map after a failure.
bool ProfileReader::texts(Q_json_t *o, const char *key, const std::string &where,
                          std::map<std::string, std::string> &into) {
    Q_json_t *v = Q_json_get(o, key);
    if (v == nullptr) {
        return true;
    }
    if (Q_json_type(v) != Q_JSON_OBJECT) {
        return fail(where + "." + key, "not an object");
    }
    for (size_t i = 0; i < Q_json_count(v); ++i) {
        Q_json_t *m = Q_json_at(v, i);
        if (Q_json_type(m) != Q_JSON_STRING) {
            return fail(where + "." + key + "." + Q_json_key(m), "not a string");
        }
        into[Q_json_key(m)] = text(m);
    }
    return true;
}

// Refuses the object at its first member whose name is not in keys. An empty list therefore allows
// no members at all.
bool ProfileReader::only(Q_json_t *o, const std::string &where, std::initializer_list<const char *> keys) {
    for (size_t i = 0; i < Q_json_count(o); ++i) {
        std::string k = Q_json_key(Q_json_at(o, i));
        bool known = false;
        for (const char *key : keys) {
            known = known || k == key;
        }
        if (!known) {
            return fail(where, "unknown member \"" + k + "\"");
        }
    }
    return true;
}

// For a handler with no members of its own: apply_profile() has already removed the link members,
// so whatever is left is unknown and refused.
bool Handler::configure(Q_json_t *profile, ProfileReader &r) {
    return r.only(profile, "profile", {});
}

// The one size fills both size arguments of the transport, and ownership of inner moves into it.
std::unique_ptr<Transport> Handler::hid_link(std::unique_ptr<Transport> inner, size_t report_size) {
    return hid_transport(std::move(inner), report_size, report_size);
}

// Adds no layer and hands the same transport back to the caller.
std::unique_ptr<Transport> Handler::dial_link(std::unique_ptr<Transport> inner) {
    return inner;
}

void Handler::away(int64_t ms) {
    // The end is an absolute time, so a second call replaces the first instead of adding to it:
    // away(2000) at 5000 gives 7000, and away(500) at 6000 then gives 6500.
    down_until_ = now_ms() + ms;
}

// The returned pointer carries Q_json_destroy as its deleter, so callers need no cleanup of their
// own. It is null on a syntax error, with the line in err.
Json read_profile_json(const std::string &json, std::string &err) {
    char e[256] = "";
    size_t line = 0, pos = 0;
    Json root(Q_json_read(json.data(), json.size(), Q_JSON_READ_COMMENTS, e, sizeof e, &line, &pos),
              Q_json_destroy);
    if (!root) {
        err = std::string(e) + " at line " + std::to_string(line);
    }
    return root;
}

bool apply_profile(const std::string &json, Handler &h, std::string &err) {
    Json root = read_profile_json(json, err);
    if (!root) {
        return false;
    }
    ProfileReader r(err);
    Q_json_t *o = root.get();
    if (Q_json_type(o) != Q_JSON_OBJECT) {
        return r.fail("profile", "not an object");
    }
    Link link;
    if (!read_link(r, o, link)) {
        return false;
    }
    // The shared members are taken out once read, because a configure() that ends in only() would
    // refuse them as unknown.
    Q_json_remove(o, "link");
    Q_json_remove(o, "report_size");
    if (!h.configure(o, r)) {
        return false;
    }
    // The link is set last, so a profile refused by read_link() or configure() leaves the
    // handler's link as it was.
    h.set_link(link);
    return true;
}

bool read_profile(const std::string &path, Handler &h, std::string &err) {
    std::string json;
    if (!read_file(path, json)) {
        err = "cannot open the file";
        return false;
    }
    return apply_profile(json, h, err);
}

} // namespace termsim
