// The simulated EPE terminal: answers requests to "/cgi-bin/" as the
// terminal's web service does.  Variables and files are kept for the life
// of the process; "platform/sysinfo" describes the terminal from its
// profile; plain answers are "response=0" lines.  Each path may carry a
// fault: another status, a closing or chunked answer, one without a stated
// length, a split or late or missing answer, a byte-order mark, or a stray
// second answer.
#include "epe.h"

#include <corlane/http.h>
#include <corlane/xml.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace termsim::epe {

namespace {

// Chunk sizes go on the wire as bare hex digits, so 26 bytes becomes "1a". The 24-byte buffer has
// room for the 16 digits of a 64-bit size and its terminator.
std::string hex_len(size_t n) {
    char b[24];
    std::snprintf(b, sizeof b, "%zx", n);
    return b;
}

// One answer with the fault's framing.
std::string answer(int status, const std::string &type, const std::string &body, const Fault &f) {
    // The byte-order mark joins the body before anything is measured, so its three bytes are
    // counted in the Content-Length or in the chunk sizes.
    std::string b = f.bom ? "\xEF\xBB\xBF" + body : body;
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Q_http_reason(status) + "\r\n";
    out += "Content-Type: " + type + "\r\n";
    out += f.close ? "Connection: close\r\n" : "Connection: Keep-Alive\r\n";
    // Chunked framing returns early and so wins over no_length; such an answer never has a
    // Content-Length.
    if (f.chunked) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        size_t half = b.size() / 2;
        for (const std::string &piece : {b.substr(0, half), b.substr(half)}) {
            // An empty piece must be skipped, because a chunk of size zero ends the body. A
            // one-byte body splits into "" and that byte, and would otherwise end before its data.
            if (!piece.empty()) {
                out += hex_len(piece.size()) + "\r\n" + piece + "\r\n";
            }
        }
        return out + "0\r\n\r\n";
    }
    // With no_length the header is left out but the body still follows; the connection is closed
    // only if the close fault is set too, which on_message handles after sending.
    if (!f.no_length) {
        out += "Content-Length: " + std::to_string(b.size()) + "\r\n";
    }
    return out + "\r\n" + b;
}

// Whether a page is one the cardholder answers.
bool prompt_page(const std::string &path) {
    for (const char *name : {"TwoButton.html", "VariableNumber.html", "Menu.html"}) {
        size_t n = std::strlen(name);
        // The name must be the whole path or follow a '/' or '_': "en_Menu.html" matches,
        // "MyMenu.html" does not. The test for equal sizes comes first so that the character
        // before the name is read only where there is one.
        if (path.size() >= n && path.compare(path.size() - n, n, name) == 0 &&
            (path.size() == n || path[path.size() - n - 1] == '/' || path[path.size() - n - 1] == '_')) {
            return true;
        }
    }
    return false;
}

// A "page/event" answer: a response code, or one event of page.
std::string page_event(const std::string &code, const std::string &page, const std::string &value) {
    std::string out = "<?xml version=\"1.0\"?><events>";
    // A non-empty code selects the response form, and page and value are then ignored.
    if (!code.empty()) {
        out += "<response><code>" + code + "</code></response>";
    } else {
        out += "<event page=\"page%2Fshow%3Fpath%3D" + page + "\"><value>" + value + "</value></event>";
    }
    return out + "</events>";
}

// A whole number 0-2047 of a profile, -1 for anything else.
int64_t coordinate(const Q_json_t *n) {
    // Works on the number's text rather than its value, so "-3", "1.5" and "1e3" fail on their
    // characters. The limit of four digits keeps atoll far from overflow but still lets 2048 to
    // 9999 through; configure tests the upper bound itself.
    const char *t = Q_json_type(n) == Q_JSON_NUMBER ? Q_json_text(n) : nullptr;
    if (t == nullptr || *t == '\0' || std::strspn(t, "0123456789") != std::strlen(t) || std::strlen(t) > 4) {
        return -1;
    }
    return std::atoll(t);
}

// Bits appended most significant first.
struct BitWriter {
    std::vector<uint8_t> bytes;
    // Counts bits, not bytes. A multiple of 8 means the last byte is full and the next bit needs a
    // new one.
    size_t n = 0;
    void put(uint32_t v, unsigned bits) {
        for (unsigned i = bits; i-- > 0; ++n) {
            if (n % 8 == 0) {
                bytes.push_back(0);
            }
            // The first bit lands in the top position of its byte. put(1, 1) followed by put(5, 3)
            // gives the bits 1101, stored as 0xD0; the unused low bits of the last byte stay zero.
            bytes.back() |= static_cast<uint8_t>(((v >> i) & 1u) << (7 - n % 8));
        }
    }
};

bool read_fault(ProfileReader &r, Q_json_t *o, const std::string &at, Fault &f) {
    // The integers are read into wide locals that start from f's values, and are copied back only
    // once the whole object has passed. The booleans are written straight into f, so after a
    // failure f may be half changed and the caller must drop it.
    int64_t status = f.status, delay = f.delay_ms, mux_close = f.mux_close;
    if (Q_json_type(o) != Q_JSON_OBJECT) {
        return r.fail(at, "not an object");
    }
    if (!r.only(o, at,
                {"status", "close", "chunked", "no_length", "split", "delay_ms", "silent", "bom", "stray",
                 "mux_close", "no_ack"}) ||
        !r.integer(o, "status", at, status) || !r.boolean(o, "close", at, f.close) ||
        !r.boolean(o, "chunked", at, f.chunked) || !r.boolean(o, "no_length", at, f.no_length) ||
        !r.boolean(o, "split", at, f.split) || !r.integer(o, "delay_ms", at, delay) ||
        !r.boolean(o, "silent", at, f.silent) || !r.boolean(o, "bom", at, f.bom) ||
        !r.boolean(o, "stray", at, f.stray) || !r.integer(o, "mux_close", at, mux_close) ||
        !r.boolean(o, "no_ack", at, f.no_ack)) {
        return false;
    }
    // The value has to fit one byte, so anything above 255 is refused before it is narrowed to
    // int.
    if (mux_close > 255) {
        return r.fail(at + ".mux_close", "not a reason byte");
    }
    f.mux_close = static_cast<int>(mux_close);
    f.status = static_cast<int>(status);
    f.delay_ms = delay;
    return true;
}

} // namespace

// Writes a ten-byte header and then the strokes as one run of bits, returned as uppercase hex. The
// single stroke (0,0), (1,0) gives "00080002000100640064" for the header, with width 2 and height
// 1, and then "8000001000": a 21-bit start and a 13-bit move, padded to five bytes.
std::string encode_signature(const std::vector<std::vector<std::pair<int, int>>> &strokes) {
    // The size is one more than the largest coordinate, and at least 1 by 1 even when there are no
    // strokes.
    int w = 1, h = 1;
    for (const auto &stroke : strokes) {
        for (const auto &[x, y] : stroke) {
            w = std::max(w, x + 1);
            h = std::max(h, y + 1);
        }
    }
    BitWriter b;
    b.put(0, 8);
    b.put(8, 8); // header length after this field
    b.put(static_cast<uint32_t>(w), 16);
    b.put(static_cast<uint32_t>(h), 16);
    b.put(100, 16); // resolution 10.0, both ways
    b.put(100, 16);
    // Ten bits hold 0-1023, which is enough while the size is at most 1024. A larger size takes
    // eleven bits, enough up to 2047, the highest coordinate configure accepts. Each axis chooses
    // its own width.
    unsigned xbits = w > 1024 ? 11 : 10, ybits = h > 1024 ? 11 : 10;
    for (const auto &stroke : strokes) {
        int px = 0, py = 0;
        for (size_t i = 0; i < stroke.size(); ++i) {
            auto [x, y] = stroke[i];
            if (i == 0) {
                // A stroke opens with a 1 bit and its absolute position; the moves after it open
                // with a 0 bit, which is how a decoder tells where a new stroke begins.
                b.put(1, 1);
                b.put(static_cast<uint32_t>(x), xbits);
                b.put(static_cast<uint32_t>(y), ybits);
                px = x;
                py = y;
                continue;
            }
            // One move covers only -32 to 31 on each axis, so a longer step becomes several. From
            // (0,50) to (70,10) the moves are (31,-32), (31,-8) and (8,0). A point equal to the
            // one before it writes nothing.
            while (px != x || py != y) {
                int dx = std::clamp(x - px, -32, 31), dy = std::clamp(y - py, -32, 31);
                b.put(0, 1);
                // The mask keeps the low six bits of the two's complement value, so -1 is written
                // as 0x3f and -32 as 0x20.
                b.put(static_cast<uint32_t>(dx) & 0x3f, 6);
                b.put(static_cast<uint32_t>(dy) & 0x3f, 6);
                px += dx;
                py += dy;
            }
        }
    }
    std::string out;
    for (uint8_t byte : b.bytes) {
        char t[3];
        std::snprintf(t, sizeof t, "%02X", byte);
        out += t;
    }
    return out;
}

Terminal::Terminal(Profile p) : p_(std::move(p)) {
    seed();
}

// Puts the terminal back to the start its profile describes. It takes no lock itself: the
// constructor runs it before the object is shared, and configure calls it with mu_ held. Request
// counts, the loaded and installed packages and the clock offset are left as they are.
void Terminal::seed() {
    files_ = stock_files(p_);
    auto put = [&](const std::string &path, const std::string &bytes) {
        // Empty content in the profile removes the file, which lets a profile take away a stock
        // one.
        if (bytes.empty()) {
            files_.erase(path);
        } else {
            files_[path] = bytes;
        }
    };
    for (const auto &[path, text] : p_.files) {
        put(path, text);
    }
    // Applied after the plain texts, so for a path given in both lists the hex bytes win.
    for (const auto &[path, hex] : p_.files_hex) {
        std::string bytes;
        from_hex(hex, bytes);
        put(path, bytes);
    }
    vars_ = p_.variables;
    answered_ = 0;
    shown_.clear();
    signing_ = false;
    run_ = Run{};
    card_next_ = 0;
    card_in_ = removing_ = false;
    zip_.clear();
}

bool Terminal::configure(Q_json_t *o, ProfileReader &r) {
    const std::string where = "profile";
    std::lock_guard<std::mutex> lk(mu_);
    // Reading goes into a copy, and the live profile is replaced only after the last check. A
    // refused profile therefore leaves the terminal's settings, files and variables as they were.
    Profile p = p_;
    if (!r.only(o, where, {"model",
                           "serial",
                           "platform",
                           "build",
                           "pinpad",
                           "faults",
                           "mux",
                           "keys",
                           "keys_as_elements",
                           "files",
                           "files_hex",
                           "variables",
                           "background",
                           "refuse",
                           "reboot_ms",
                           "reboot_drop_ms",
                           "printer",
                           "answers",
                           "signature",
                           "signature_hex",
                           "cards"}) ||
        !r.str(o, "signature_hex", where, p.signature_hex) || !r.texts(o, "files_hex", where, p.files_hex) ||
        !r.texts(o, "variables", where, p.variables) || !r.str(o, "background", where, p.background) ||
        !r.str(o, "refuse", where, p.refuse) || !r.integer(o, "reboot_ms", where, p.reboot_ms) ||
        !r.integer(o, "reboot_drop_ms", where, p.reboot_drop_ms) || !r.str(o, "printer", where, p.printer) ||
        !r.texts(o, "keys", where, p.keys) || !r.boolean(o, "keys_as_elements", where, p.keys_as_elements) ||
        !r.texts(o, "files", where, p.files) || !r.str(o, "model", where, p.model) ||
        !r.str(o, "serial", where, p.serial) || !r.str(o, "platform", where, p.platform) ||
        !r.str(o, "build", where, p.build) || !r.str(o, "pinpad", where, p.pinpad)) {
        return false;
    }
    if (Q_json_t *a = Q_json_get(o, "answers")) {
        if (Q_json_type(a) != Q_JSON_ARRAY) {
            return r.fail(where + ".answers", "not a list");
        }
        // A given list replaces the earlier answers instead of adding to them.
        p.answers.clear();
        for (size_t i = 0; i < Q_json_count(a); ++i) {
            Q_json_t *v = Q_json_at(a, i);
            if (Q_json_type(v) != Q_JSON_STRING) {
                return r.fail(where + ".answers." + std::to_string(i), "not a text");
            }
            p.answers.emplace_back(Q_json_text(v));
        }
    }
    if (Q_json_t *cards = Q_json_get(o, "cards")) {
        if (!read_cards(r, cards, where + ".cards", p.cards)) {
            return false;
        }
    }
    if (Q_json_t *sig = Q_json_get(o, "signature")) {
        const std::string at = where + ".signature";
        p.signature.clear();
        bool ok = Q_json_type(sig) == Q_JSON_ARRAY;
        for (size_t i = 0; ok && i < Q_json_count(sig); ++i) {
            Q_json_t *stroke = Q_json_at(sig, i);
            // A stroke without points is refused, while an empty list of strokes is accepted and
            // leaves no drawn signature.
            ok = Q_json_type(stroke) == Q_JSON_ARRAY && Q_json_count(stroke) > 0;
            p.signature.emplace_back();
            for (size_t j = 0; ok && j < Q_json_count(stroke); ++j) {
                Q_json_t *pt = Q_json_at(stroke, j);
                ok = Q_json_type(pt) == Q_JSON_ARRAY && Q_json_count(pt) == 2;
                // The points are looked up only once the pair itself has passed; otherwise both
                // become -1 and the range test is never what decides.
                int64_t x = ok ? coordinate(Q_json_at(pt, 0)) : -1,
                        y = ok ? coordinate(Q_json_at(pt, 1)) : -1;
                ok = ok && x >= 0 && x < 2048 && y >= 0 && y < 2048;
                p.signature.back().emplace_back(static_cast<int>(x), static_cast<int>(y));
            }
        }
        if (!ok) {
            return r.fail(at, "not a list of strokes of [x, y] points (0-2047)");
        }
    }
    if (Q_json_t *m = Q_json_get(o, "mux")) {
        const std::string at = where + ".mux";
        if (Q_json_type(m) != Q_JSON_OBJECT) {
            return r.fail(at, "not an object");
        }
        if (!r.only(m, at, {"buffer", "hello"}) || !r.integer(m, "buffer", at, p.mux.buffer) ||
            !r.str(m, "hello", at, p.mux.hello)) {
            return false;
        }
        static const char *const hellos[] = {"ok", "none", "bad_op", "bad_version", "zero", "long"};
        bool known = false;
        for (const char *k : hellos) {
            // Tests the merged setting, so a hello kept from the earlier profile goes through the
            // same check as a new one.
            known = known || p.mux.hello == k;
        }
        if (!known) {
            return r.fail(at + ".hello", "unknown kind \"" + p.mux.hello + "\"");
        }
        // A length of zero is refused, as is one that does not fit in 32 unsigned bits.
        if (p.mux.buffer == 0 || p.mux.buffer > 0xffffffffLL) {
            return r.fail(at + ".buffer", "not a buffer length");
        }
    }
    if (Q_json_t *fs = Q_json_get(o, "faults")) {
        if (Q_json_type(fs) != Q_JSON_OBJECT) {
            return r.fail(where + ".faults", "not an object");
        }
        for (size_t i = 0; i < Q_json_count(fs); ++i) {
            Q_json_t *m = Q_json_at(fs, i);
            // Starts from a default Fault, so a path named again gets exactly what this object
            // says and nothing of its earlier fault. Paths not named keep theirs.
            Fault f;
            if (!read_fault(r, m, where + ".faults." + Q_json_key(m), f)) {
                return false;
            }
            p.faults[Q_json_key(m)] = f;
        }
    }
    if (p.background != "custom" && p.background != "factory" && p.background != "none") {
        return r.fail(where + ".background", "unknown kind \"" + p.background + "\"");
    }
    for (const auto &[path, hex] : p.files_hex) {
        std::string bytes;
        // Decoded here only to check it. seed decodes the same text again and does not look at the
        // result, so bad hex has to be stopped before the profile is taken over.
        if (!from_hex(hex, bytes)) {
            return r.fail(where + ".files_hex." + path, "not hex");
        }
    }
    p_ = std::move(p);
    // A successful configure also starts the session afresh: the answers are read from the first
    // again, and files or variables changed by requests are lost.
    seed();
    return true;
}

// Applies from the next lookup of the path and, unlike configure, keeps the files, variables and
// progress through the answers.
void Terminal::fault(const std::string &path, const Fault &f) {
    std::lock_guard<std::mutex> lk(mu_);
    p_.faults[path] = f;
}

// Hands back a copy, so the caller can use it after the lock is gone. It locks mu_ itself and must
// not be called by code that already holds it.
Fault Terminal::fault_of(const std::string &path) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = p_.faults.find(path);
    return it != p_.faults.end() ? it->second : Fault{};
}

// The mux settings are copied at dial time, so a later configure changes only links dialled after
// it, whereas faults are looked up afresh whenever the link calls back. The callback holds a bare
// pointer to this terminal, which must outlive the returned transport.
std::unique_ptr<Transport> Terminal::dial_link(std::unique_ptr<Transport> inner) {
    Mux m;
    {
        std::lock_guard<std::mutex> lk(mu_);
        m = p_.mux;
    }
    return mux_transport(std::move(inner), m, [this](const std::string &path) { return fault_of(path); });
}

// Paths are counted without their "/cgi-bin/" prefix, and requests left unanswered by the silent
// fault count too.
int Terminal::requests(const std::string &path) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = hits_.find(path);
    return it != hits_.end() ? it->second : 0;
}

std::map<std::string, std::string> Terminal::installed() {
    std::lock_guard<std::mutex> lk(mu_);
    return installed_;
}

// An absent file and an empty one both come back as ""; has_file tells them apart, since
// "file/put" can store an empty body.
std::string Terminal::file(const std::string &path) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = files_.find(path);
    return it != files_.end() ? it->second : "";
}

void Terminal::put_file(const std::string &path, const std::string &bytes) {
    std::lock_guard<std::mutex> lk(mu_);
    // Follows the rule of seed: empty bytes delete the file.
    if (bytes.empty()) {
        files_.erase(path);
    } else {
        files_[path] = bytes;
    }
}

bool Terminal::has_file(const std::string &path) {
    std::lock_guard<std::mutex> lk(mu_);
    return files_.count(path) != 0;
}

std::string Terminal::variable(const std::string &name) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = vars_.find(name);
    return it != vars_.end() ? it->second : "";
}

// Parses one request, acts on the state under mu_, then sends the answer through s with the path's
// fault applied. It returns null on every way out, as the faults go with s.send instead.
const Faults *Terminal::on_message(Session &s, const Msg &m) {
    if (m.kind != Msg::DATA) {
        return nullptr;
    }
    Q_http_msg_t *req = nullptr;
    size_t used = 0;
    // Nothing is kept between messages, so a request that is not complete within this payload gets
    // no answer.
    if (Q_http_read(m.payload.data(), m.payload.size(), Q_HTTP_READ_REQUEST, nullptr, &req, &used, nullptr,
                    0) != Q_HTTP_DONE) {
        return nullptr;
    }
    std::string path = Q_http_msg_path(req);
    // The prefix is matched without regard to case and cut off; the rest of the path is compared
    // exactly below. A path without the prefix is used as it came.
    if (strncasecmp(path.c_str(), "/cgi-bin/", 9) == 0) {
        path.erase(0, 9);
    }
    const Q_hash_dict_t *q = Q_http_msg_query_args(req);
    // A missing argument becomes an empty string here, so the branches below treat missing and
    // empty alike.
    const char *qp = q != nullptr ? Q_hash_dict_get(q, "path") : nullptr;
    std::string qpath = qp != nullptr ? qp : "";
    const char *qd = q != nullptr ? Q_hash_dict_get(q, "date") : nullptr;
    std::string qdate = qd != nullptr ? qd : "";
    const char *qf = q != nullptr ? Q_hash_dict_get(q, "fileName") : nullptr;
    std::string qfile = qf != nullptr ? qf : "";
    const char *qt = q != nullptr ? Q_hash_dict_get(q, "timeout") : nullptr;
    // A poll that waits; "timeout=0" only clears what happened before.
    bool waits = qt == nullptr || std::strcmp(qt, "0") != 0;
    // "variable/delete?A&B" names the variables without values.
    std::vector<std::string> qnames;
    for (size_t i = 0; q != nullptr && i < Q_hash_dict_count(q); ++i) {
        qnames.emplace_back(Q_hash_dict_key_at(q, i));
    }
    std::string body(Q_http_msg_body(req), Q_http_msg_body_len(req));
    // What is needed from the request was copied into strings above, because pointers into it must
    // not be used from here on.
    Q_http_msg_destroy(req);

    // Has to come before the lock below: fault_of takes mu_ too, and locking it twice on one
    // thread would deadlock.
    Fault f = fault_of(path);
    std::unique_lock<std::mutex> lk(mu_);
    bool hold = false;
    hits_[path]++;
    // Leaves after the count but before the branches, so a silent path changes no state beyond its
    // counter.
    if (f.silent) {
        return nullptr;
    }
    int status = 200;
    bool restart = false;
    // The answer unless a branch changes it; an unknown path therefore also gets status 200 with
    // "response=0".
    std::string type = "text/plain", out = "response=0\n";
    if (path == "platform/sysinfo") {
        type = "application/json";
        out = "{\"platform\":{\"terminalSn\":\"" + p_.serial + "\",\"terminalFamilyName\":\"" + p_.model +
              "\",\"terminalName\":\"" + p_.model + "\",\"platformVersion\":\"" + p_.platform +
              "\",\"scrL2Version\":\"1.0.0\",\"fwVersion\":\"1.0.0\"},\"mode\":\"" + p_.build +
              "\",\"apps\":{\"desktop\":\"1.0.0\",\"payment\":\"1.0.0\",\"pinpad\":\"" + p_.pinpad +
              "\"},\"response\":\"0\"}";
    } else if (path == "platform/date/get") {
        // The terminal's clock in UTC, as date/set left it.
        std::time_t t = std::time(nullptr) + clock_offset_s_;
        std::tm tm{};
        gmtime_r(&t, &tm);
        char b[32];
        std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
        out = b;
    } else if (path == "platform/date/set") {
        std::tm tm{};
        const char *end = strptime(qdate.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
        // The whole text must match, so a missing date or one with anything after the seconds is
        // refused and the clock stays as it was.
        if (end == nullptr || *end != '\0') {
            out = "response=89\n";
        } else {
            // Only the distance from the host's clock is stored, so the simulated clock keeps
            // running. Setting a time one hour ahead stores 3600, and date/get adds it to the
            // current time.
            clock_offset_s_ = static_cast<int64_t>(timegm(&tm)) - static_cast<int64_t>(std::time(nullptr));
        }
    } else if (path == "platform/key") {
        type = "text/xml";
        out = "<?xml version=\"1.0\"?><injected-keys><result>0</result><message>";
        for (const auto &[id, descr] : p_.keys) {
            out += p_.keys_as_elements
                       ? "<key><key-id>" + id + "</key-id><key-type-description>" + descr +
                             "</key-type-description></key>"
                       : "<key key-id=\"" + id + "\" key-type-description=\"" + descr + "\"/>";
        }
        out += "</message></injected-keys>";
    } else if (path == "epos/service.cgi") {
        type = "text/xml";
        out = p_.printer.empty() ? "<response success=\"true\" code=\"\"/>"
                                 : "<response success=\"false\" code=\"" + p_.printer + "\"/>";
    } else if (path == "variable/set") {
        bool ok = false;
        // The call in the loop header is what sets ok, so ok can be tested only after the loop.
        for (const auto &[k, v] : set_variables(body, ok)) {
            vars_[k] = v;
        }
        if (!ok) {
            out = "response=89\n";
        }
    } else if (path == "file/put") {
        // Emptiness is tested before the refused name, because an empty refuse setting would
        // otherwise match an empty path and give the other error.
        if (qpath.empty()) {
            out = "response=89\n";
        } else if (qpath == p_.refuse) {
            out = "response=1\nresponseText=rejected " + qpath + "\n";
        } else {
            files_[qpath] = body;
        }
    } else if (path == "variable/delete") {
        for (const std::string &n : qnames) {
            vars_.erase(n);
        }
    } else if (path == "package/clear") {
        // Files gather in package_ through "package/load" until an install takes them or this
        // request drops them.
        package_.clear();
    } else if (path == "package/load") {
        if (qfile.empty()) {
            out = "response=89\n";
        } else if (qfile == p_.refuse) {
            out = "response=1\nresponseText=rejected " + qfile + "\n";
        } else {
            package_[qfile] = body;
        }
    } else if (path == "package/install") {
        // A package needs its manifest and at least one RPM.
        bool manifest = false, rpm = false;
        // Compares the end of the name without regard to case, so "app.RPM" counts. The size test
        // keeps the pointer from landing before the start of a shorter name.
        auto ends = [](const std::string &name, const std::string &suffix) {
            return name.size() >= suffix.size() &&
                   strcasecmp(name.c_str() + name.size() - suffix.size(), suffix.c_str()) == 0;
        };
        for (const auto &entry : package_) {
            manifest = manifest || ends(entry.first, "manifest.xml");
            rpm = rpm || ends(entry.first, ".rpm");
        }
        if (!manifest || !rpm) {
            // When both are missing the manifest is the one named. The loaded files stay, so the
            // missing one can be added and the install tried again.
            out = std::string("response=1\nresponseText=missing ") + (manifest ? "rpm" : "manifest") + "\n";
        } else {
            // The terminal restarts to install it.
            installed_ = package_;
            // The loaded set moves to installed_, so a second install without new loads answers
            // that the manifest is missing.
            package_.clear();
            restart = true;
        }
    } else if (path == "page/show") {
        // Remembered because "page/event" decides from the page last shown whether there is an
        // event to give.
        shown_ = qpath;
        // The menu page answers one digit: 0 shown.
        if (qpath.size() >= 9 && qpath.compare(qpath.size() - 9, 9, "Menu.html") == 0) {
            out = "0";
        }
    } else if (path == "page/event" && prompt_page(shown_)) {
        // Other screens report nothing: a plain answer.
        type = "text/xml";
        bool number = prompt_page(shown_) && shown_.find("VariableNumber") != std::string::npos;
        // The ZIP code goes ahead of the scripted answers and is cleared once given. A poll with
        // "timeout=0" takes neither, so clearing old events does not use up an answer.
        if (waits && number && !zip_.empty()) {
            // A keyed entry's ZIP code, typed by the cardholder of its card.
            out = page_event("", shown_, zip_);
            zip_.clear();
        } else if (waits && answered_ < p_.answers.size()) {
            const std::string &next = p_.answers[answered_++];
            // A scripted "code=5" is sent as the response code 5; any other text is sent as the
            // value of an event on the shown page.
            bool code = next.rfind("code=", 0) == 0;
            out = code ? page_event(next.substr(5), "", "") : page_event("", shown_, next);
        } else {
            // Reached when the answers are used up or the poll does not wait; only a waiting poll
            // is held.
            out = page_event("2", "", "");
            hold = waits;
        }
    } else if (path == "payment/signature") {
        signing_ = true;
    } else if (path == "payment/event" && signing_) {
        // Ready-made hex wins over strokes, which are encoded at each request.
        std::string sig = !p_.signature_hex.empty() ? p_.signature_hex
                          : !p_.signature.empty()   ? encode_signature(p_.signature)
                                                    : "";
        // signing_ stays set here, so the next poll is again taken as one for the signature. It is
        // cleared only when a signature is handed over or by "payment/clear".
        if (sig.empty()) {
            // Still signing: the poll runs out.
            status = 408;
            out = "";
            hold = true;
        } else {
            out = "response=0\nsig=" + sig + "\n";
            signing_ = false;
        }
    } else if (path.rfind("payment/", 0) == 0 && payment(path, body, out, status, hold)) {
        signing_ = signing_ && path != "payment/clear";
    } else if (path == "platform/restart") {
        restart = true;
    } else if (path == "file/get") {
        auto it = files_.find(qpath);
        if (it == files_.end()) {
            status = 404;
            out = "";
        } else {
            type = "application/octet-stream";
            out = it->second;
        }
    }
    // The fault replaces only the status. The request has already had its effect and the body
    // stays as the branch left it.
    if (f.status != 0) {
        status = f.status;
    }
    if (hold) {
        // The terminal holds a poll until something happens or its time is
        // up.  A short real pause stands for that whatever the clock says,
        // so a driver that polls again at once does not spin.
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Faults how;
    how.delay_ms = f.delay_ms;
    how.split = f.split ? 7 : 0;
    s.send(answer(status, type, out, f), how);
    // The extra answer follows at once on the same connection, with default framing and no delay,
    // whatever faults the first one had.
    if (f.stray) {
        s.send(answer(200, "text/plain", "response=0\n", Fault{}), Faults{});
    }
    // The answer is sent before the terminal goes away, so the client can still learn that the
    // request was accepted. A restart takes the place of a plain close, and its hang-up waits for
    // reboot_drop_ms.
    if (restart) {
        away(p_.reboot_ms);
        s.hang_up(p_.reboot_drop_ms);
    } else if (f.close) {
        s.hang_up(0);
    }
    return nullptr;
}

std::string Terminal::state() {
    std::lock_guard<std::mutex> lk(mu_);
    Q_json_t *o = Q_json_node_create(Q_JSON_OBJECT);
    Q_json_t *v = Q_json_node_create(Q_JSON_OBJECT);
    for (const auto &[k, val] : vars_) {
        Q_json_set_str(v, k.c_str(), val.c_str());
    }
    Q_json_set(o, "variables", v);
    Q_json_t *f = Q_json_node_create(Q_JSON_OBJECT);
    for (const auto &[k, val] : files_) {
        // File contents may be any bytes, which JSON text cannot carry, so they are written as
        // hex; variables are written as they are.
        Q_json_set_str(f, k.c_str(), to_hex(val).c_str());
    }
    Q_json_set(o, "files", f);
    char *text = Q_json_write(o, 0);
    std::string out = text != nullptr ? text : "";
    Q_free(text);
    // Destroying o covers v and f as well, since both were attached to it. The written text is a
    // separate allocation, copied into out and freed on its own.
    Q_json_destroy(o);
    return out;
}

} // namespace termsim::epe
