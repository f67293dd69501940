// The simulated PAX terminal: acknowledges each request, answers the
// identify ("A00"), reset ("A16"), variable ("A02" read, "A04" write) and
// pole-display ("A10") commands from its profile, takes the cancel ("A14")
// without an answer of its own (a command held in flight then answers
// "Canceled"), reads the cards of its queue ("A50", then "A40" and "A42" for
// a chip), takes the EMV package in chunks ("A18") and keeps the files of
// its ZIP, reboots ("A26": away for the profile's time), answers the
// customer's PIN, buttons, typed text and signature, prints, and ends each
// answer as the terminal does: EOT on a serial line,
// the link closed on TCP once the host acknowledged it.  Its profile is read
// here too; unknown members are refused.
#include "pax.h"

#include <corlane/codec.h>
#include <corlane/json.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace termsim::pax {

namespace {

// The protocol version sits third in each answer packet, after the status and the answer command.
// The version a request carries is skipped by on_message and not compared with this one.
const char *const VERSION = "1.44";
const char *const OK_CODE = "000000";

// Every return of on_message hands this out, because the handler writes its own ACK, NAK and
// answers. The object is static, so the pointer stays valid after the call.
const Faults &drop() {
    static const Faults f = [] {
        Faults x;
        x.drop = true;
        return x;
    }();
    return f;
}

// Empty fields are kept, since fields count by position: "a", sep, sep, "b" gives three parts. An
// empty string gives one empty part, so on_message can read parts[0] without a check.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) {
            return out;
        }
        start = p + 1;
    }
}

std::string text(Q_json_t *v) {
    const char *t = Q_json_text(v);
    // The explicit length keeps text with a NUL byte inside whole. A value without text reads as
    // empty.
    return t != nullptr ? std::string(t, Q_json_text_len(v)) : std::string();
}

std::string json_text(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The answer command of a request: its number plus one ("A00" -> "A01").
std::string answer_cmd(const std::string &cmd) {
    // Anything but one character and two digits comes back unchanged, so an odd request is still
    // answered under its own name.
    if (cmd.size() != 3 || cmd[1] < '0' || cmd[1] > '9' || cmd[2] < '0' || cmd[2] > '9') {
        return cmd;
    }
    int n = (cmd[1] - '0') * 10 + (cmd[2] - '0') + 1;
    char out[8];
    // The number keeps two digits: "A09" gives "A10", and "A99" wraps round to "A00".
    std::snprintf(out, sizeof out, "%c%02d", cmd[0], n % 100);
    return out;
}

std::string join(std::initializer_list<std::string> fields) {
    std::string out;
    // A flag rather than a test for empty output, because a leading empty field must still be
    // followed by its FS or all later fields would move up by one.
    bool first = true;
    for (const std::string &f : fields) {
        if (!first) {
            out += FS;
        }
        first = false;
        out += f;
    }
    return out;
}

bool read_fault(ProfileReader &r, Q_json_t *o, const std::string &where, Fault &f) {
    if (Q_json_type(o) != Q_JSON_OBJECT) {
        return r.fail(where, "not an object");
    }
    // Unknown names are refused first, so a misspelt fault fails the profile instead of being
    // ignored. The chain stops at the first member that cannot be read.
    return r.only(
               o, where,
               {"no_ack", "nak", "silent", "hold", "bad_lrc", "noise", "bytewise", "bad_status", "stray"}) &&
           r.boolean(o, "no_ack", where, f.no_ack) && r.boolean(o, "nak", where, f.nak) &&
           r.boolean(o, "silent", where, f.silent) && r.boolean(o, "hold", where, f.hold) &&
           r.boolean(o, "bad_lrc", where, f.bad_lrc) && r.boolean(o, "noise", where, f.noise) &&
           r.boolean(o, "bytewise", where, f.bytewise) && r.boolean(o, "bad_status", where, f.bad_status) &&
           r.boolean(o, "stray", where, f.stray);
}

// An object member whose members are objects, each read by fn.
template <class Fn>
bool each_object(ProfileReader &r, Q_json_t *o, const char *key, const std::string &where, Fn fn) {
    Q_json_t *v = Q_json_get(o, key);
    // An absent member counts as read and leaves the caller's map as it was.
    if (v == nullptr) {
        return true;
    }
    if (Q_json_type(v) != Q_JSON_OBJECT) {
        return r.fail(where + "." + key, "not an object");
    }
    for (size_t i = 0; i < Q_json_count(v); ++i) {
        Q_json_t *m = Q_json_at(v, i);
        // The path passed to fn names the exact member, such as "profile.faults.A00", so that a
        // refusal says where it happened.
        if (!fn(m, where + "." + key + "." + Q_json_key(m))) {
            return false;
        }
    }
    return true;
}

bool read_card(ProfileReader &r, Q_json_t *o, const std::string &where, Card &c) {
    if (Q_json_type(o) != Q_JSON_OBJECT) {
        return r.fail(where, "not an object");
    }
    // Card holds only flags for these two, so the text is read into locals, checked below and
    // turned into pin, signature and decline at the end. Left out, they mean no verification and
    // an approval.
    std::string cvm = "none", outcome = "A";
    if (!r.only(o, where,
                {"kind", "pan", "exp", "name", "aid", "cvm", "outcome", "cvv", "zip", "see_phone"}) ||
        !r.str(o, "kind", where, c.kind) || !r.str(o, "pan", where, c.pan) ||
        !r.str(o, "exp", where, c.exp) || !r.str(o, "name", where, c.name) ||
        !r.str(o, "aid", where, c.aid) || !r.str(o, "cvm", where, cvm) ||
        !r.str(o, "outcome", where, outcome) || !r.str(o, "cvv", where, c.cvv) ||
        !r.str(o, "zip", where, c.zip) || !r.boolean(o, "see_phone", where, c.see_phone)) {
        return false;
    }
    static const char *const kinds[] = {"chip", "tap", "swipe", "keyed", "fallback", "cancel", "none"};
    if (std::find(std::begin(kinds), std::end(kinds), c.kind) == std::end(kinds)) {
        return r.fail(where + ".kind", "no card of that kind");
    }
    // The lower bound also serves masked(), which shows ten digits and needs a number at least
    // that long.
    if (c.pan.size() < 12 || c.pan.size() > 19 ||
        c.pan.find_first_not_of("0123456789") != std::string::npos) {
        return r.fail(where + ".pan", "not 12 to 19 digits");
    }
    if (c.exp.size() != 4 || c.exp.find_first_not_of("0123456789") != std::string::npos) {
        return r.fail(where + ".exp", "not YYMM");
    }
    // An even length is needed because tlv() counts two hex digits to a byte.
    if (c.aid.empty() || c.aid.size() % 2 != 0 ||
        c.aid.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
        return r.fail(where + ".aid", "not upper-case hex bytes");
    }
    if (cvm != "none" && cvm != "pin" && cvm != "signature") {
        return r.fail(where + ".cvm", "neither \"none\", \"pin\" nor \"signature\"");
    }
    if (outcome != "A" && outcome != "D") {
        return r.fail(where + ".outcome", "neither \"A\" nor \"D\"");
    }
    c.pin = cvm == "pin";
    c.signature = cvm == "signature";
    c.decline = outcome == "D";
    return true;
}

bool read_cards_and_prompts(ProfileReader &r, Q_json_t *o, Profile &p) {
    if (Q_json_t *cards = Q_json_get(o, "cards")) {
        if (Q_json_type(cards) != Q_JSON_ARRAY) {
            return r.fail("profile.cards", "not an array");
        }
        // A "cards" array replaces the queue, so an empty array leaves no cards and each read then
        // finds the default chip.
        p.cards.clear();
        for (size_t i = 0; i < Q_json_count(cards); ++i) {
            Card c;
            if (!read_card(r, Q_json_at(cards, i), "profile.cards[" + std::to_string(i) + "]", c)) {
                return false;
            }
            p.cards.push_back(c);
        }
    }
    Q_json_t *prompts = Q_json_get(o, "prompts");
    if (prompts == nullptr) {
        return true;
    }
    if (Q_json_type(prompts) != Q_JSON_OBJECT) {
        return r.fail("profile.prompts", "not an object");
    }
    static const char *const ids[] = {"A07", "A29", "A37", "A57"};
    for (size_t i = 0; i < Q_json_count(prompts); ++i) {
        Q_json_t *list = Q_json_at(prompts, i);
        std::string id = Q_json_key(list), where = "profile.prompts." + id;
        if (std::find(std::begin(ids), std::end(ids), id) == std::end(ids)) {
            return r.fail(where, "no prompt of that id");
        }
        if (Q_json_type(list) != Q_JSON_ARRAY) {
            return r.fail(where, "not an array");
        }
        for (size_t j = 0; j < Q_json_count(list); ++j) {
            Q_json_t *a = Q_json_at(list, j);
            if (Q_json_type(a) != Q_JSON_STRING) {
                return r.fail(where + "[" + std::to_string(j) + "]", "not a string");
            }
            // Answers go behind those the profile already holds for this id, while a cards array
            // replaces its queue.
            p.prompts[id].push_back(text(a));
        }
    }
    return true;
}

// A TLV object of hex text.
std::string tlv(const std::string &tag, const std::string &hex) {
    char len[4];
    // The length is the number of bytes, half the hex digits: tag "9F27" with "80" gives
    // "9F270180", and "5F24" with "291231" gives "5F2403291231".
    std::snprintf(len, sizeof len, "%02X", static_cast<unsigned>(hex.size() / 2));
    return tag + len + hex;
}

// The chip's cardholder verification results (9F34): online PIN,
// signature, or none.
std::string cvm_results(const Card &c) {
    return c.pin ? "020300" : c.signature ? "1E0300" : "1F0302";
}

std::string masked(const std::string &pan) {
    // Shows the first six and last four digits: 4761739001010010 becomes 476173******0010. With
    // fewer than ten digits the star count would wrap round.
    return pan.substr(0, 6) + std::string(pan.size() - 10, '*') + pan.substr(pan.size() - 4);
}

// Reads n bytes, lowest first, so 50 4B 01 02 gives 0x02014b50. The caller must check that at + n
// lies within b and keep n to 4 or less. The unsigned cast stops bytes from 0x80 up from spreading
// their sign into the higher bits.
uint32_t le(const std::string &b, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    }
    return v;
}

std::string json_object(const std::map<std::string, std::string> &m) {
    std::string out = "{";
    const char *sep = "";
    for (const auto &[name, value] : m) {
        out += sep + json_text(name) + ": " + json_text(value);
        sep = ", ";
    }
    return out + "}";
}

} // namespace

// The terminal reads an archive by its central directory, as unzip does.
bool unzip(const std::string &zip, std::map<std::string, std::string> &files) {
    constexpr size_t END = 22, CENTRAL = 46, LOCAL = 30;
    // The end record must be the last 22 bytes. The size test comes first because the subtraction
    // would wrap on a shorter string.
    if (zip.size() < END || le(zip, zip.size() - END, 4) != 0x06054b50) {
        return false; // no archive comment is ever written
    }
    // The end record gives the number of entries at offset 10 and the start of the central
    // directory at offset 16.
    size_t count = le(zip, zip.size() - END + 10, 2), at = le(zip, zip.size() - END + 16, 4);
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < count; ++i) {
        if (at + CENTRAL > zip.size() || le(zip, at, 4) != 0x02014b50) {
            return false;
        }
        uint32_t method = le(zip, at + 10, 2), crc = le(zip, at + 16, 4);
        size_t size = le(zip, at + 20, 4), name_len = le(zip, at + 28, 2);
        // A central record is followed by its name, extra field and comment. All three lengths are
        // needed to reach the next record.
        size_t skip = name_len + le(zip, at + 30, 2) + le(zip, at + 32, 2);
        size_t local = le(zip, at + 42, 4);
        // The tests run from left to right, so the local header's signature is read only once its
        // 30 bytes are known to lie within the archive.
        if (method != 0 || at + CENTRAL + name_len > zip.size() || local + LOCAL > zip.size() ||
            le(zip, local, 4) != 0x04034b50) {
            return false;
        }
        std::string name = zip.substr(at + CENTRAL, name_len);
        // The local header has its own name and extra lengths, and its extra field may differ in
        // size from the central one, so the start of the data is worked out from the local values.
        size_t data = local + LOCAL + le(zip, local + 26, 2) + le(zip, local + 28, 2);
        if (data + size > zip.size() || Q_mem_calc_crc32(zip.data() + data, size) != crc) {
            return false;
        }
        // If two entries share a name, the later one in the directory is kept.
        out[name] = zip.substr(data, size);
        at += CENTRAL + skip;
    }
    // The caller's map is replaced only after every entry passed, so a refused archive leaves the
    // earlier files in place. An archive with no entries succeeds and empties the map.
    files = std::move(out);
    return true;
}

// Members are written to p as they are read, so on false it may be partly changed. A caller that
// must keep its old profile passes a copy, as configure does.
bool read_members(ProfileReader &r, Q_json_t *o, Profile &p, std::map<std::string, Fault> &faults) {
    const std::string where = "profile";
    // The reader takes signed 64-bit integers, so these values go through locals that start from
    // the profile's current ones and are stored back after the checks.
    int64_t lines = static_cast<int64_t>(p.lines), width = static_cast<int64_t>(p.width);
    int64_t packets = static_cast<int64_t>(p.packets);
    int64_t chunk = static_cast<int64_t>(p.signature_chunk);
    if (!r.only(o, where,
                {"serial", "model", "os", "lines", "width", "pairs", "errors", "packets", "keep_open",
                 "variables", "faults", "cards", "prompts", "paper", "signature", "signature_chunk", "files",
                 "reboot_ms"}) ||
        !r.texts(o, "files", where, p.files) || !r.integer(o, "reboot_ms", where, p.reboot_ms) ||
        !r.str(o, "serial", where, p.serial) || !r.str(o, "model", where, p.model) ||
        !r.str(o, "os", where, p.os) || !r.integer(o, "lines", where, lines) ||
        !r.integer(o, "width", where, width) || !r.integer(o, "packets", where, packets) ||
        !r.boolean(o, "keep_open", where, p.keep_open) || !r.texts(o, "variables", where, p.variables) ||
        !r.boolean(o, "paper", where, p.paper) || !r.str(o, "signature", where, p.signature) ||
        !r.integer(o, "signature_chunk", where, chunk) || !read_cards_and_prompts(r, o, p)) {
        return false;
    }
    if (packets < 1) {
        return r.fail(where + ".packets", "below 1");
    }
    // A chunk of 0 would make each "A08" answer carry an empty piece, and a host fetching by
    // offset would make no progress.
    if (chunk < 1) {
        return r.fail(where + ".signature_chunk", "below 1");
    }
    p.signature_chunk = static_cast<uint64_t>(chunk);
    if (Q_json_t *v = Q_json_get(o, "pairs")) {
        if (Q_json_type(v) != Q_JSON_OBJECT) {
            return r.fail(where + ".pairs", "not an object");
        }
        // Given pairs replace the default ones instead of adding to them. The vector keeps the
        // order in which the JSON members are read, which is the order "A00" sends.
        p.pairs.clear();
        for (size_t i = 0; i < Q_json_count(v); ++i) {
            Q_json_t *m = Q_json_at(v, i);
            if (Q_json_type(m) != Q_JSON_STRING) {
                return r.fail(where + ".pairs." + Q_json_key(m), "not a string");
            }
            p.pairs.emplace_back(Q_json_key(m), text(m));
        }
    }
    bool ok = each_object(r, o, "errors", where, [&](Q_json_t *m, const std::string &at) {
        Error e;
        if (Q_json_type(m) != Q_JSON_OBJECT) {
            return r.fail(at, "not an object");
        }
        if (!r.only(m, at, {"code", "message"}) || !r.str(m, "code", at, e.code) ||
            !r.str(m, "message", at, e.message)) {
            return false;
        }
        // The code is required because it takes the place of the success code in the answer. The
        // message may be empty.
        if (e.code.empty()) {
            return r.fail(at + ".code", "missing");
        }
        p.errors[Q_json_key(m)] = e;
        return true;
    });
    ok = ok && each_object(r, o, "faults", where, [&](Q_json_t *m, const std::string &at) {
             Fault f;
             if (!read_fault(r, m, at, f)) {
                 return false;
             }
             faults[Q_json_key(m)] = f;
             return true;
         });
    if (!ok) {
        return false;
    }
    p.lines = static_cast<uint64_t>(lines);
    p.width = static_cast<uint64_t>(width);
    p.packets = static_cast<uint64_t>(packets);
    return true;
}

Terminal::Terminal(Profile p) : p_(std::move(p)) {}

bool Terminal::configure(Q_json_t *profile, ProfileReader &r) {
    std::lock_guard<std::mutex> lk(m_);
    // The profile is read into a copy, so a refused one changes neither the terminal's settings
    // nor its faults.
    Profile p = p_;
    std::map<std::string, Fault> faults;
    if (!read_members(r, profile, p, faults)) {
        return false;
    }
    p_ = std::move(p);
    // New faults are laid over those already set. A fault for a command the profile does not name
    // stays.
    for (const auto &[k, f] : faults) {
        faults_[k] = f;
    }
    return true;
}

// Runs for both up and down. The card and the package are kept on purpose: on TCP the link
// normally closes after each answer, so "A50", "A40" and "A42", or the chunks of one package,
// arrive over several links.
void Terminal::on_link(bool up) {
    std::lock_guard<std::mutex> lk(m_);
    // A new link starts with nothing in flight.
    in_flight_.clear();
    unacked_ = 0;
    answered_ = false;
    rebooting_ = false;
    records_.push_back(Record{now_ms(), "link", up ? "up" : "down"});
}

void Terminal::fault(const std::string &cmd, const Fault &f) {
    std::lock_guard<std::mutex> lk(m_);
    faults_[cmd] = f;
}

void Terminal::clear_faults() {
    std::lock_guard<std::mutex> lk(m_);
    faults_.clear();
}

// Calls fn with the lock held. The mutex is not recursive, so fn must change only the profile it
// is given and call none of the terminal's locking methods.
void Terminal::edit(const std::function<void(Profile &)> &fn) {
    std::lock_guard<std::mutex> lk(m_);
    fn(p_);
}

std::vector<Record> Terminal::records() {
    std::lock_guard<std::mutex> lk(m_);
    return records_;
}

std::string Terminal::package() {
    std::lock_guard<std::mutex> lk(m_);
    return package_;
}

std::map<std::string, std::string> Terminal::files() {
    std::lock_guard<std::mutex> lk(m_);
    return p_.files;
}

// Requests are recorded before faults apply, so those dropped or answered with NAK are listed too,
// and a repeated request appears once for each arrival. An empty prefix matches every request.
std::vector<std::string> Terminal::received(const std::string &prefix) {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<std::string> out;
    for (const Record &r : records_) {
        if (r.dir == "rx" && r.data.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(r.data);
        }
    }
    return out;
}

// Its variables, and the files of the last package once it took one.
std::string Terminal::state() {
    std::lock_guard<std::mutex> lk(m_);
    std::string out = "{\"variables\": " + json_object(p_.variables);
    if (!p_.files.empty()) {
        out += ", \"files\": " + json_object(p_.files);
    }
    return out + "}";
}

// What follows the version in the answer to cmd (called with m_ held);
// answers false in `answers` for a command the terminal does not answer.
std::string Terminal::rest_of(const std::string &cmd, const std::vector<std::string> &data, bool &answers) {
    answers = true;
    // A configured error comes before any work for the command, so it has no side effects: an
    // error on "A50" leaves the queue of cards as it was.
    auto err = p_.errors.find(cmd);
    if (err != p_.errors.end()) {
        return join({err->second.code, err->second.message});
    }
    // A field the request left out reads as empty. Index 0 is the first field after the version.
    auto field = [&data](size_t i) { return i < data.size() ? data[i] : std::string(); };
    if (cmd == "A00") {
        std::string pairs;
        for (const auto &[name, value] : p_.pairs) {
            if (!pairs.empty()) {
                pairs += US;
            }
            pairs += name + "=" + value;
        }
        return join({OK_CODE, "OK", p_.serial, p_.model, p_.os, "", std::to_string(p_.lines),
                     std::to_string(p_.width), pairs});
    }
    if (cmd == "A02") {
        // The name is the second field after the version. An unset variable answers OK with an
        // empty value.
        auto v = p_.variables.find(field(1));
        return join({OK_CODE, "OK", v != p_.variables.end() ? v->second : ""});
    }
    if (cmd == "A04") {
        p_.variables[field(1)] = field(2);
        return join({OK_CODE, "OK"});
    }
    if (cmd == "A10" || cmd == "A16") {
        return join({OK_CODE, "OK"});
    }
    // Reached only when no command is held, since on_message answers a held one before it calls
    // here. The cancel has its ACK by then and nothing more follows.
    if (cmd == "A14") {
        answers = false;
        return "";
    }
    if (cmd == "A50") {
        return card_read(cmd, answers);
    }
    if (cmd == "A40") {
        // The kernel's online step: the chip asks to go online, or declines.
        return join({OK_CODE, "OK", card_.decline ? "1" : "2", "", "0", "", "",
                     tlv("9F26", "AABBCCDDEEFF0011") + tlv("9F27", card_.decline ? "00" : "80")});
    }
    if (cmd == "A42") {
        // The card follows the host's decision; a partial-EMV completion
        // approves.
        std::string decision = field(0) == "3" ? "0" : field(0);
        // 9F27 tells the card's verdict: "40" is a transaction certificate, "00" a decline. Field
        // "3" becomes decision "0" and gives "40", as "0" does; other values give "00".
        return join({OK_CODE, "OK", decision, tlv("9F27", decision == "0" ? "40" : "00")});
    }
    if (cmd == "A28") {
        // The FS inside the default makes the PIN block and the KSN two fields of the answer. A
        // queued "A29" answer must carry its own FS to do the same.
        return prompt_answer("A29", std::string("0123456789ABCDEF") + FS + "FFFF9876543210E00001");
    }
    if (cmd == "A36") {
        return prompt_answer("A37", "1234");
    }
    if (cmd == "A06") {
        return prompt_answer("A07", "1");
    }
    if (cmd == "A56") {
        return prompt_answer("A57", "1");
    }
    if (cmd == "A08") {
        // The total length is sent with every piece so that the host knows when to stop. The
        // default signature has 40 characters, so offsets 0, 16 and 32 bring 16, 16 and 8. An
        // offset past the end brings an empty piece, where substr would throw.
        size_t offset = static_cast<size_t>(std::strtoull(field(0).c_str(), nullptr, 10));
        std::string piece =
            offset < p_.signature.size() ? p_.signature.substr(offset, p_.signature_chunk) : "";
        return join({OK_CODE, "OK", std::to_string(p_.signature.size()), "", piece});
    }
    if (cmd == "A18") {
        // A chunk of an EMV package: chunks follow each other by offset
        // (offset 0 starts a new package); a gap or an overlap is refused.
        uint64_t offset = std::strtoull(field(0).c_str(), nullptr, 10);
        if (offset == 0) {
            package_.clear();
        }
        // Offsets count decoded bytes, not base64 characters: after a first chunk of 300 bytes the
        // next must say 300. A chunk sent again is refused unless it is the first, which starts
        // over.
        if (offset != package_.size()) {
            return join({"100010", "Offset mismatch"});
        }
        std::string b64 = field(1);
        size_t len = 0;
        void *bytes = Q_bincodec_decode_alloc(Q_BINCODEC_BASE64, b64.data(), b64.size(), &len);
        if (bytes == nullptr) {
            return join({"100011", "Bad data"});
        }
        package_.append(static_cast<const char *>(bytes), len);
        // The decoder's buffer belongs to this code and is freed once its bytes are copied.
        Q_free(bytes);
        // The last chunk: the terminal opens the package and keeps its files.
        if (field(2) == "0" && !unzip(package_, p_.files)) {
            return join({"100012", "Bad package"});
        }
        return join({OK_CODE, "OK"});
    }
    if (cmd == "A60") {
        return p_.paper ? join({OK_CODE, "OK"}) : join({"100032", "Printer out of paper"});
    }
    if (cmd == "A26") {
        // Only marks the reboot; on_ack carries it out, so the host gets this answer before the
        // link drops.
        rebooting_ = true;
        return join({OK_CODE, "OK"});
    }
    if (cmd == "A44") {
        return join({OK_CODE, "OK"});
    }
    return join({"100030", "Not supported"});
}

// The customer's next answer to a prompt (called with m_ held).
std::string Terminal::prompt_answer(const std::string &acmd, const std::string &fallback) {
    std::string a = fallback;
    auto it = p_.prompts.find(acmd);
    // Each queued answer is used once. When the queue runs out, the fallback answers every later
    // prompt.
    if (it != p_.prompts.end() && !it->second.empty()) {
        a = it->second.front();
        it->second.erase(it->second.begin());
    }
    // "!100002" gives code 100002 with "USER ABORTED"; other codes get "Failure". An empty answer
    // is a success with an empty field.
    if (!a.empty() && a[0] == '!') {
        return join({a.substr(1), a.substr(1) == "100002" ? "USER ABORTED" : "Failure"});
    }
    return join({OK_CODE, "OK", a});
}

// The answer to a card read: the next card of the queue as the kernel
// reads it (called with m_ held).
std::string Terminal::card_read(const std::string &cmd, bool &answers) {
    Card c = p_.cards.empty() ? Card{} : p_.cards.front();
    // Only a queued card can have this flag, as the default card leaves it false, so front() below
    // has a card to change.
    if (c.see_phone) {
        // The customer is sent to the phone; the same card comes again.
        p_.cards.front().see_phone = false;
        return join({"100003", "Please See Phone"});
    }
    // The card leaves the queue before its kind is looked at, so a cancelled read or one that
    // nobody answers uses up its entry too.
    if (!p_.cards.empty()) {
        p_.cards.erase(p_.cards.begin());
    }
    if (c.kind == "none") {
        // Nobody comes: the read is held until the host cancels it.
        in_flight_ = cmd;
        // on_message sends nothing more now. A later "A14" finds the held command and answers it
        // with "Canceled".
        answers = false;
        return "";
    }
    if (c.kind == "cancel") {
        return join({"100002", "USER ABORTED"});
    }
    // Kept for "A40", which runs after the card has left the queue. A cancelled or held read
    // returns earlier and leaves the previous card here.
    card_ = c;
    // The profile holds YYMM and the answer wants MMYY: "2912" becomes "1229".
    const std::string mmyy = c.exp.substr(2, 2) + c.exp.substr(0, 2), acct = masked(c.pan);
    // A stripe that sends the customer to the chip has service code 2xx:
    // only the chip that failed is read from its stripe.
    const std::string service = c.kind == "fallback" ? "201" : "101";
    // The last field has five parts divided by US: expiry, an empty one, service code, security
    // code and ZIP. A keyed card fills the last two instead of the service code.
    std::string mode = "4", t1, t2, enc, icc, extra = mmyy + US + US + service + US + US;
    if (c.kind == "chip" || c.kind == "tap") {
        mode = c.kind == "chip" ? "4" : "2";
        // The kernel's data carries the card's own track 2 image.
        std::string pan = c.pan.size() % 2 != 0 ? c.pan + "F" : c.pan;
        // Track 2 data must fill whole bytes: a 16-digit number gives 16 + 1 + 4 + 13 = 34 digits
        // and needs no padding, a 15-digit one gives 33 and takes an "F".
        std::string t2eq = c.pan + "D" + c.exp + "2010000000000";
        if (t2eq.size() % 2 != 0) {
            t2eq += "F";
        }
        // Tag 5F24 wants YYMMDD, so day 31 is added to the card's YYMM: "2912" becomes "291231".
        icc = tlv("4F", c.aid) + tlv("57", t2eq) + tlv("5A", pan) + tlv("5F24", c.exp + "31") +
              tlv("5F2A", "0840") + tlv("82", "3C00") + tlv("95", "0000000000") +
              tlv("9F26", "1122334455667788") + tlv("9F27", "80") + tlv("9F34", cvm_results(c));
    } else if (c.kind == "keyed") {
        // The terminal's encryption is not simulated: the account comes as
        // it was typed.
        mode = "0";
        enc = c.pan;
        extra = mmyy + US + US + US + c.cvv + US + c.zip;
    } else {
        mode = c.kind == "fallback" ? "5" : "1";
        // Both tracks carry the masked number. Track 2 of the default card, swiped, is
        // 476173******0010=2912101.
        t1 = "B" + acct + "^" + c.name + "^" + c.exp + service;
        t2 = acct + "=" + c.exp + service;
    }
    // The host finds these fields by position, so the empty ones hold their places and must not be
    // removed.
    return join({OK_CODE,
                 "OK",
                 mode,
                 t1,
                 t2,
                 "",
                 enc,
                 acct,
                 "",
                 "",
                 "E" + c.pan.substr(c.pan.size() - 4),
                 "",
                 "",
                 "2",
                 "",
                 c.pin ? "1" : "0",
                 icc,
                 "",
                 "",
                 extra});
}

// Writes one answer in its packets (called with m_ held).
void Terminal::answer(Session &s, const std::string &cmd, const std::string &rest, const Fault &f) {
    std::string acmd = answer_cmd(cmd);
    if (f.stray) {
        std::string stray = join({"0", "A99", VERSION, OK_CODE, "OK"});
        s.send(stray, Faults{});
        records_.push_back(Record{now_ms(), "tx", stray});
        // The stray frame is counted too, so the answer does not end until the host has
        // acknowledged it as well.
        ++unacked_;
    }
    size_t n = static_cast<size_t>(std::max<uint64_t>(1, p_.packets));
    // Rounded up so that n pieces hold everything: 100 bytes in 3 packets go as 34, 34 and 32. The
    // cuts ignore FS, so a field may run across two packets.
    size_t piece = (rest.size() + n - 1) / n;
    for (size_t i = 0; i < n; ++i) {
        bool last = i + 1 == n;
        // With rounding up, the last packets may have nothing left: 4 bytes in 3 packets go as 2,
        // 2 and none. The test keeps substr from starting past the end.
        std::string part = i * piece < rest.size() ? rest.substr(i * piece, piece) : std::string();
        // Status "1" says that more packets follow, "0" marks the last. Each packet repeats the
        // command and version ahead of its part.
        std::string payload = join({last ? "0" : "1", acmd, VERSION, part});
        Faults out;
        out.split = f.bytewise ? 1 : 0;
        if (f.noise && i == 0) {
            out.prefix = "\x11\x7f";
        }
        if (last && f.bad_lrc) {
            out.garble = 2;
        }
        if (last && f.bad_status) {
            // The good packet is what a NAK brings again.
            Faults quiet;
            quiet.drop = true;
            s.send(payload, quiet);
            std::string bad = payload;
            bad[0] = 'X';
            // The changed payload is encoded afresh, so its check value fits and only the status
            // field is wrong.
            s.send_raw(s.codec().encode(bad), out, "message");
        } else {
            s.send(payload, out);
        }
        // Records the intended payload, so a spoiled status or check value does not show in the
        // records.
        records_.push_back(Record{now_ms(), "tx", payload});
        ++unacked_;
    }
    answered_ = true;
}

const Faults *Terminal::on_message(Session &s, const Msg &m) {
    std::lock_guard<std::mutex> lk(m_);
    records_.push_back(Record{now_ms(), "rx", m.payload});
    std::vector<std::string> parts = split(m.payload, FS);
    std::string cmd = parts[0];
    // Skips the command and the version. A request with fewer than three parts has no data.
    std::vector<std::string> data(parts.size() > 2 ? parts.begin() + 2 : parts.end(), parts.end());
    Fault f;
    auto it = faults_.find(cmd);
    if (it != faults_.end()) {
        f = it->second;
        // Other faults are removed as they are used, so after a NAK or a missing ACK the host's
        // repeat of the request is handled normally.
        if (!f.silent) {
            faults_.erase(it);
        }
    }
    if (f.silent || f.no_ack) {
        return &drop();
    }
    if (f.nak) {
        s.send_raw(s.codec().ack(false), Faults{}, "nak");
        return &drop();
    }
    s.send_raw(s.codec().ack(true), Faults{}, "ack");
    if (cmd == "A14" && !in_flight_.empty()) {
        std::string held = in_flight_;
        // Cleared before the answer goes out, so a second cancel finds nothing held and is only
        // acknowledged.
        in_flight_.clear();
        answer(s, held, join({"100002", "Canceled"}), Fault{});
        return &drop();
    }
    bool answers = true;
    // Runs before the hold is looked at, so a held command still takes effect: a held "A50" uses
    // up its card and a held "A04" sets its variable. Only the answer is withheld.
    std::string rest = rest_of(cmd, data, answers);
    if (!answers) {
        return &drop();
    }
    if (f.hold) {
        in_flight_ = cmd;
        return &drop();
    }
    answer(s, cmd, rest, f);
    return &drop();
}

void Terminal::on_ack(Session &s) {
    std::lock_guard<std::mutex> lk(m_);
    // An acknowledgement with nothing outstanding is ignored; counting it would wrap the unsigned
    // counter round.
    if (unacked_ == 0) {
        return;
    }
    // The answer ends only with its last frame: with two packets, the first ACK takes the count
    // from 2 to 1 and returns, the second reaches 0 and goes on.
    if (--unacked_ > 0 || !answered_) {
        return;
    }
    answered_ = false;
    if (serial_line()) {
        s.send_raw(std::string(1, EOT), Faults{}, "eot");
        records_.push_back(Record{now_ms(), "tx", std::string(1, EOT)});
    }
    if (rebooting_) {
        // The answer is out: the terminal goes away and comes back.
        rebooting_ = false;
        // A reboot drops the link on a serial line as well, after the EOT, and on TCP even when
        // the profile keeps links open.
        away(p_.reboot_ms);
        s.hang_up(0);
        records_.push_back(Record{now_ms(), "link", "reboot"});
    } else if (!serial_line() && !p_.keep_open) {
        s.hang_up(0);
    }
}

} // namespace termsim::pax
