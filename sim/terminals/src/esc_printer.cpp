// The simulated receipt printers: the command stream parsed across reads,
// the answers built from the printer's state, and the profile members.
#include "esc.h"

#include <algorithm>
#include <cstring>

namespace termsim::esc {

namespace {

// A command: its bytes, the last one any value when open_last is set.
struct Pattern {
    // The explicit length keeps zero bytes that a plain C string would cut off. With open_last
    // set, the final byte here is only a placeholder that fills the slot.
    std::string bytes;
    bool open_last;
    const char *name;
    // Printers of the other families skip these patterns, so the same bytes end up there as
    // printed text.
    bool star_only;
};

const std::vector<Pattern> &patterns() {
    // The scan in on_message takes the first complete match in this order, so a pattern that is a
    // prefix of another would hide it if it stood earlier.
    static const std::vector<Pattern> list = {
        {std::string("\x1B\x40", 2), false, "ESC @", false},
        {std::string("\x1D\x61\x00", 3), true, "GS a", false},
        {std::string("\x1C\x28\x65\x02\x00\x33\x00", 7), false, "FS ( e", false},
        {std::string("\x1D\x6A\x00", 3), true, "GS j", false},
        {std::string("\x1D\x49\x00", 3), true, "GS I", false},
        {std::string("\x10\x04\x00", 3), true, "DLE EOT", false},
        {std::string("\x10\x14\x01\x00\x02", 5), false, "DLE DC4", false},
        {std::string("\x1B\x53", 2), false, "ESC S", false},
        {std::string("\x1B\x64\x00", 3), true, "ESC d", false},
        {std::string("\x1D\x56\x00", 3), true, "GS V", false},
        {std::string("\x1D\x72\x00", 3), true, "GS r", false},
        {std::string("\x1B\x23\x2A\x0A\x00", 5), false, "ESC # *", true},
        {std::string("\x1B\x1E\x61\x00", 4), true, "ESC RS a", true},
        {std::string("\x1B\x06\x01", 3), false, "ESC ACK SOH", true},
        {std::string("\x07", 1), false, "BEL", true},
        {std::string("\x1B\x1D\x50\x31", 4), false, "ESC GS P 1", true},
        {std::string("\x1B\x61\x00", 3), true, "ESC a", true},
        {std::string("\x1B\x4A\x00", 3), true, "ESC J", true},
        {std::string("\x1B\x1D\x42\x00", 4), true, "ESC GS B", true},
    };
    return list;
}

// The command's name, with its last byte when that varies: as a character
// when printable ("GS I A"), else in decimal ("DLE EOT 1").
std::string name_of(const Pattern &p, uint8_t last) {
    std::string n = p.name;
    if (p.open_last) {
        n += ' ';
        // The bounds leave out the space, so byte 0x20 is named "32". Bytes 0x01 and 0x31 both
        // give "1", so a name does not always identify the raw byte; command() gets that byte
        // separately.
        n += last > 0x20 && last < 0x7F ? std::string(1, static_cast<char>(last)) : std::to_string(last);
    }
    return n;
}

// Prefixes are compared because these names carry their argument, as in "ESC d 3". What counts as
// a trailer here decides where on_message ends one print and begins the next.
bool is_trailer(const std::string &name) {
    return name.rfind("ESC d", 0) == 0 || name.rfind("GS V", 0) == 0 || name.rfind("ESC a", 0) == 0 ||
           name.rfind("ESC J", 0) == 0;
}

const char *const paper_values[] = {"ok", "low", "out", "out_after_print"};
const char *const drawer_values[] = {"closed", "open", "stuck"};
const char *const error_kinds[] = {"unrecoverable", "recoverable", "fixing", "general",
                                   "voltage",       "hardware",    "cutter", "head_temperature",
                                   "thermistor",    "offline"};

template <size_t N> bool one_of(const std::string &v, const char *const (&values)[N]) {
    for (const char *x : values) {
        if (v == x) {
            return true;
        }
    }
    return false;
}

// The member key of o as a list of strings; into is left alone when the
// member is absent.
bool string_list(ProfileReader &r, Q_json_t *o, const char *key, const std::string &where,
                 std::vector<std::string> &into) {
    Q_json_t *v = Q_json_get(o, key);
    if (v == nullptr) {
        return true;
    }
    if (Q_json_type(v) != Q_JSON_ARRAY) {
        return r.fail(where + "." + key, "not an array");
    }
    // Clearing waits until the value is known to be an array. A bad element still leaves the list
    // half filled, so callers pass a scratch vector.
    into.clear();
    for (size_t i = 0; i < Q_json_count(v); ++i) {
        Q_json_t *e = Q_json_at(v, i);
        if (Q_json_type(e) != Q_JSON_STRING) {
            return r.fail(where + "." + key, "not a list of strings");
        }
        into.emplace_back(Q_json_text(e), Q_json_text_len(e));
    }
    return true;
}

// Members are written into the target as they are read, so a failure can leave it partly changed.
// That does no harm because configure passes its own working copy.
bool read_reader(ProfileReader &r, Q_json_t *o, Reader &into) {
    const std::string where = "profile.reader";
    if (Q_json_type(o) != Q_JSON_OBJECT) {
        return r.fail(where, "not an object");
    }
    int64_t empty = into.empty_polls;
    if (!r.only(o, where, {"connected", "barcodes", "empty_polls"}) ||
        !r.boolean(o, "connected", where, into.connected) || !r.integer(o, "empty_polls", where, empty)) {
        return false;
    }
    into.empty_polls = empty;
    // Starting from the current codes means an absent "barcodes" member keeps the queue, while an
    // empty array clears it.
    std::vector<std::string> codes(into.barcodes.begin(), into.barcodes.end());
    if (!string_list(r, o, "barcodes", where, codes)) {
        return false;
    }
    into.barcodes.assign(codes.begin(), codes.end());
    return true;
}

} // namespace

Profile Profile::epson() {
    Profile p;
    p.family = Family::EPSON;
    p.model = "TM-T20II";
    p.firmware = "1.01 ESC/POS";
    p.maker = "EPSON";
    p.serial = "X5E0123456";
    return p;
}

Profile Profile::star() {
    Profile p;
    p.family = Family::STAR;
    p.firmware = "TSP650II (STR_T-001) Ver1.0";
    return p;
}

Profile Profile::seiko() {
    Profile p;
    p.family = Family::SEIKO;
    p.model = "SII RP-F10";
    p.firmware = "1.00";
    p.maker = "SII";
    return p;
}

// Only "open" starts with the drawer open; "stuck" starts closed and stays so when a kick command
// arrives.
Printer::Printer(Profile p) : p_(std::move(p)) {
    drawer_open_ = p_.drawer == "open";
}

// Works on a copy of the profile and stores it only after every member has passed, so a rejected
// configuration changes nothing. Members left out keep their present values.
bool Printer::configure(Q_json_t *o, ProfileReader &r) {
    const std::string where = "profile";
    Profile p;
    {
        // The lock is released again before the parsing, since edit() takes the same non-recursive
        // mutex at the end.
        std::lock_guard<std::mutex> lk(m_);
        p = p_;
    }
    if (!r.only(o, where,
                {"model", "firmware", "serial", "paper", "cover", "jam", "errors", "drawer", "reader",
                 "silent", "auto_status"}) ||
        !r.str(o, "model", where, p.model) || !r.str(o, "firmware", where, p.firmware) ||
        !r.str(o, "serial", where, p.serial) || !r.str(o, "paper", where, p.paper) ||
        !r.boolean(o, "cover", where, p.cover) || !r.boolean(o, "jam", where, p.jam) ||
        !r.str(o, "drawer", where, p.drawer) || !r.boolean(o, "silent", where, p.silent) ||
        !r.boolean(o, "auto_status", where, p.auto_status)) {
        return false;
    }
    if (!one_of(p.paper, paper_values)) {
        return r.fail(where + ".paper", "not one of ok, low, out, out_after_print");
    }
    if (!one_of(p.drawer, drawer_values)) {
        return r.fail(where + ".drawer", "not one of closed, open, stuck");
    }
    std::vector<std::string> errors(p.errors.begin(), p.errors.end());
    if (!string_list(r, o, "errors", where, errors)) {
        return false;
    }
    for (const std::string &kind : errors) {
        if (!one_of(kind, error_kinds)) {
            return r.fail(where + ".errors", "unknown error kind \"" + kind + "\"");
        }
    }
    // The set drops duplicate kinds, so listing an error twice equals listing it once.
    p.errors = std::set<std::string>(errors.begin(), errors.end());
    if (Q_json_t *v = Q_json_get(o, "reader"); v != nullptr && !read_reader(r, v, p.reader)) {
        return false;
    }
    edit([&](Profile &mine) { mine = p; });
    return true;
}

// The callback runs with m_ held and must not call the locking methods of this printer, or it
// would deadlock. Each edit also sets the drawer back to what the profile says, so a drawer opened
// by a command closes again if the profile holds "closed".
void Printer::edit(const std::function<void(Profile &)> &fn) {
    std::lock_guard<std::mutex> lk(m_);
    fn(p_);
    drawer_open_ = p_.drawer == "open";
}

void Printer::reply_to(const std::string &command, const std::string &bytes, const Faults &f) {
    std::lock_guard<std::mutex> lk(m_);
    // The key must be the full logged name, argument included, such as "DLE EOT 1". A second call
    // before the first is used replaces it, and a command that produces no reply never consumes
    // its entry.
    overrides_[command] = {bytes, f};
}

std::vector<std::string> Printer::commands() {
    std::lock_guard<std::mutex> lk(m_);
    return commands_;
}

size_t Printer::count(const std::string &command) {
    std::lock_guard<std::mutex> lk(m_);
    size_t n = 0;
    for (const std::string &c : commands_) {
        // The comparison is exact: "GS V" does not count a logged "GS V 0".
        n += c == command ? 1 : 0;
    }
    return n;
}

std::vector<Print> Printer::prints() {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<Print> out = prints_;
    // A print still being received is included in the returned copy but not closed, so later bytes
    // go on extending it.
    if (!current_.text.empty() || !current_.trailer.empty()) {
        out.push_back(current_);
    }
    return out;
}

bool Printer::drawer_open() {
    std::lock_guard<std::mutex> lk(m_);
    return drawer_open_;
}

// Holds m_ for the whole read; flush_text, command and reply rely on that and take no lock
// themselves. Each pass of the loop consumes a complete command, stops at an incomplete one, or
// moves one byte into the text.
const Faults *Printer::on_message(Session &s, const Msg &m) {
    std::lock_guard<std::mutex> lk(m_);
    pending_ += m.payload;
    const bool star = p_.family == Family::STAR;
    while (!pending_.empty()) {
        const Pattern *whole = nullptr;
        bool partial = false;
        for (const Pattern &p : patterns()) {
            if (p.star_only && !star) {
                continue;
            }
            // Only the part both sides have is compared, so a short buffer can still match the
            // start of a command. After 1D 49 the loop waits; when 41 follows, the command is "GS
            // I A".
            size_t n = std::min(p.bytes.size(), pending_.size());
            bool same = true;
            for (size_t i = 0; i < n && same; ++i) {
                same = pending_[i] == p.bytes[i] || (p.open_last && i + 1 == p.bytes.size());
            }
            if (!same) {
                continue;
            }
            if (pending_.size() >= p.bytes.size()) {
                whole = &p;
                break;
            }
            partial = true;
        }
        if (whole != nullptr) {
            // Read before the erase below, which removes the command from the buffer.
            const uint8_t last = static_cast<uint8_t>(pending_[whole->bytes.size() - 1]);
            std::string name = name_of(*whole, last);
            std::string bytes = pending_.substr(0, whole->bytes.size());
            pending_.erase(0, whole->bytes.size());
            if (is_trailer(name)) {
                in_trailer_ = true;
                current_.trailer += bytes;
            } else {
                // Any other command closes the print first. The order matters: a status query
                // right after a cut must see printed_ already set, so that "out_after_print"
                // reports the paper as out.
                flush_text();
            }
            commands_.push_back(name);
            command(s, name, last);
            continue;
        }
        if (partial) {
            break; // the rest of the command comes with the next read
        }
        // Text after a trailer belongs to a new print: "Hi", ESC d 3, "Yo" gives one print with
        // text "Hi" and its feed, and "Yo" starts the next.
        if (in_trailer_) {
            flush_text();
        }
        // Taking a single byte lets a command be recognised at the very next position. Bytes of an
        // unlisted command land in the text the same way.
        current_.text += pending_[0];
        pending_.erase(0, 1);
    }
    return nullptr;
}

void Printer::flush_text() {
    if (current_.text.empty() && current_.trailer.empty()) {
        return;
    }
    // Must be noted before current_ is reset. Text without a trailer is recorded as a print but
    // does not count as printed paper.
    bool fed = !current_.trailer.empty();
    prints_.push_back(current_);
    current_ = Print{};
    in_trailer_ = false;
    if (fed) {
        printed_ = true;
        if (p_.on_printed) {
            // Runs with m_ still held, so the callback must not call back into this printer's
            // locking methods.
            p_.on_printed(p_);
        }
    }
}

void Printer::reply(Session &s, const std::string &cmd, const std::string &bytes) {
    // Checked before the overrides, so a silent printer leaves a prepared answer in place for
    // later.
    if (p_.silent) {
        return;
    }
    auto o = overrides_.find(cmd);
    if (o == overrides_.end()) {
        s.send(bytes, Faults{});
        return;
    }
    // Copied out because the erase invalidates the iterator; erasing makes the override serve one
    // answer, after which the built reply returns.
    auto [out, f] = o->second;
    overrides_.erase(o);
    s.send(out, f);
}

bool Printer::paper_out() const {
    // With "out_after_print" the paper lasts until a print with a trailer has been flushed.
    return p_.paper == "out" || (p_.paper == "out_after_print" && printed_);
}

// Starts from the fixed bits 0x12 and adds the state for the query number; an unknown number gets
// the bare 0x12.
uint8_t Printer::epson_status(uint8_t n) const {
    uint8_t b = 0x12;
    switch (n) {
    case 1:
        // The drawer bit is set while closed: a closed drawer without "offline" gives 0x16, an
        // open one 0x12.
        b |= (drawer_open_ ? 0 : 0x04) | (has("offline") ? 0x08 : 0);
        break;
    case 2:
        b |= (p_.cover ? 0x04 : 0) | (paper_out() ? 0x20 : 0) | (has("general") ? 0x40 : 0);
        break;
    case 3:
        b |= (has("recoverable") ? 0x04 : 0) | (p_.jam ? 0x08 : 0) | (has("unrecoverable") ? 0x20 : 0) |
             (has("fixing") ? 0x40 : 0);
        break;
    case 4:
        // Low paper gives 0x1E and paper out gives 0x72.
        b |= paper_out() ? 0x60 : p_.paper == "low" ? 0x0C : 0;
        break;
    default:
        break;
    }
    return b;
}

// Same scheme on a base of 0xA0, but the bit positions change with the query: an open cover is
// 0x08 in query 1 and 0x01 in query 8.
uint8_t Printer::seiko_status(uint8_t n) const {
    uint8_t b = 0xA0;
    switch (n) {
    case 0:
        b |= (has("voltage") ? 0x01 : 0) | (has("hardware") ? 0x02 : 0) |
             (has("head_temperature") ? 0x04 : 0) | (p_.jam ? 0x08 : 0);
        break;
    case 1:
        b |= (paper_out() ? 0x01 : 0) | (p_.cover ? 0x08 : 0);
        break;
    case 3:
        b |= drawer_open_ ? 0 : 0x08;
        break;
    case 8:
        b |= (paper_out() ? 0x02 : 0) | (p_.cover ? 0x01 : 0);
        break;
    case 9:
        b |= has("cutter") ? 0x01 : 0;
        break;
    default:
        break;
    }
    return b;
}

// A nine-byte block: header 0x23, then the status bytes the driver reads.
std::string Printer::star_block() const {
    // Bytes not assigned below stay zero.
    std::string b(9, '\0');
    b[0] = 0x23;
    // Here the drawer bit means open, the reverse of the other two families. Cover and drawer both
    // open give 0x24.
    b[2] = static_cast<char>((p_.cover ? 0x20 : 0) | (drawer_open_ ? 0x04 : 0) | (has("offline") ? 0x08 : 0));
    b[3] = static_cast<char>((has("head_temperature") ? 0x40 : 0) | (has("unrecoverable") ? 0x20 : 0) |
                             (p_.jam ? 0x08 : 0) | (has("thermistor") ? 0x04 : 0));
    b[4] = static_cast<char>(has("voltage") ? 0x02 : 0);
    b[5] = static_cast<char>((paper_out() ? 0x08 : 0) | (p_.paper == "low" ? 0x04 : 0));
    return b;
}

// Called with m_ held, after the command is logged. Commands without a branch, such as feeds and
// cuts, have no effect here beyond that log.
void Printer::command(Session &s, const std::string &cmd, uint8_t last) {
    const bool star = p_.family == Family::STAR;
    if (cmd == "ESC @") {
        if (star && p_.auto_status) {
            reply(s, cmd, star_block());
        }
    } else if (cmd.rfind("GS I ", 0) == 0 && !star) {
        const std::string *text = last == 'A'   ? &p_.firmware
                                  : last == 'B' ? &p_.maker
                                  : last == 'C' ? &p_.model
                                  : last == 'D' ? &p_.serial
                                                : nullptr;
        // Any other letter gets no answer at all.
        if (text != nullptr) {
            reply(s, cmd,
                  std::string(1, p_.family == Family::SEIKO ? '\x02' : '\x5F') + *text +
                      std::string(1, '\0'));
        }
    } else if (cmd.rfind("DLE EOT ", 0) == 0 && p_.family == Family::EPSON) {
        reply(s, cmd, std::string(1, static_cast<char>(epson_status(last))));
    } else if (cmd.rfind("GS r ", 0) == 0 && p_.family == Family::SEIKO) {
        reply(s, cmd, std::string(1, static_cast<char>(seiko_status(last))));
    } else if (cmd == "ESC ACK SOH") {
        reply(s, cmd, star_block());
    } else if (cmd == "ESC # *") {
        reply(s, cmd, std::string("\x1B\x23\x2A\x2C", 4) + p_.firmware + std::string("\x0A\x00", 2));
    } else if (cmd.rfind("ESC RS a", 0) == 0) {
        // Changes the live profile, so later ESC @ commands stay unanswered until a configuration
        // or edit turns the member on again.
        p_.auto_status = false;
    } else if (cmd == "DLE DC4" || cmd == "BEL") {
        if (p_.drawer != "stuck") {
            drawer_open_ = true;
        }
    } else if (cmd == "ESC GS B 1") {
        reply(s, cmd,
              std::string("\x1B\x1D\x42\x31", 4) + std::string(1, p_.reader.connected ? '\x02' : '\x00'));
    } else if (cmd == "ESC GS B 2") {
        std::string code;
        // Empty polls are used up first, each answered with length zero, before the first barcode
        // is handed out.
        if (p_.reader.empty_polls > 0) {
            --p_.reader.empty_polls;
        } else if (!p_.reader.barcodes.empty()) {
            // The carriage return counts in the length: a 12-character code is sent with length
            // bytes 0D 00, low byte first. The code leaves the queue before the reply, so it is
            // spent even when the printer is silent.
            code = p_.reader.barcodes.front() + "\r";
            p_.reader.barcodes.pop_front();
        }
        std::string len = {static_cast<char>(code.size() & 0xFF),
                           static_cast<char>((code.size() >> 8) & 0xFF)};
        reply(s, cmd, std::string("\x1B\x1D\x42\x32", 4) + len + code);
    }
}

std::string Printer::state() {
    std::lock_guard<std::mutex> lk(m_);
    std::string out = "{\"drawer\": \"" + std::string(drawer_open_ ? "open" : "closed") + "\", \"prints\": [";
    // Copied here rather than through prints(), which would lock m_ a second time.
    std::vector<Print> all = prints_;
    if (!current_.text.empty() || !current_.trailer.empty()) {
        all.push_back(current_);
    }
    for (size_t i = 0; i < all.size(); ++i) {
        // Hex keeps quotes and control bytes of the print data from breaking the JSON.
        out += std::string(i > 0 ? ", " : "") + "{\"text\": \"" + to_hex(all[i].text) +
               "\", \"trailer\": \"" + to_hex(all[i].trailer) + "\"}";
    }
    return out + "]}";
}

} // namespace termsim::esc
