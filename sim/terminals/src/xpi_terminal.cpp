// The simulated XPI terminal: acknowledges every frame the host sends,
// answers the cancel and idle commands ("S00", "S01") with that ACK alone,
// and the idle prompt ("Z8"), device information ("S95"), encryption
// ("E00") and key id ("E14") requests, the confirmation ("S11") and the
// list ("S13") with a reply frame, from its profile; plays the faults a
// test asked for by command.  Every message is recorded with the clock's
// time (the manual clock in tests).  Unknown profile members are refused.
#include "xpi.h"

#include <corlane/json.h>

#include <cstdio>

namespace termsim::xpi {

namespace {

constexpr char EOT = 0x04;
constexpr char ACK = 0x06;
constexpr char NAK = 0x15;

// on_message returns a pointer to this object on every path, since it has by then sent whatever
// ACK, NAK or reply is due itself. The object is static because the pointer outlives the call, and
// const because all messages share it.
const Faults &drop() {
    static const Faults f = [] {
        Faults x;
        x.drop = true;
        return x;
    }();
    return f;
}

// Reads one entry of "faults" into f. The chain stops at the first member that fails, so f may be
// half filled on false, and the caller throws it away. The member "short" lands in short_info.
bool read_fault(ProfileReader &r, Q_json_t *o, const std::string &where, Fault &f) {
    if (Q_json_type(o) != Q_JSON_OBJECT) {
        return r.fail(where, "not an object");
    }
    // The reader fills an int64_t while Fault keeps a size_t, hence the detour through a local.
    int64_t split = 0;
    if (!r.only(o, where,
                {"no_ack", "nak", "silent", "bad_lrc", "stray", "split", "ack_with_reply", "reply", "short",
                 "eot", "delay_ms"}) ||
        !r.boolean(o, "no_ack", where, f.no_ack) || !r.boolean(o, "nak", where, f.nak) ||
        !r.boolean(o, "silent", where, f.silent) || !r.boolean(o, "bad_lrc", where, f.bad_lrc) ||
        !r.boolean(o, "stray", where, f.stray) || !r.integer(o, "split", where, split) ||
        !r.boolean(o, "ack_with_reply", where, f.ack_with_reply) || !r.str(o, "reply", where, f.reply) ||
        !r.boolean(o, "short", where, f.short_info) || !r.boolean(o, "eot", where, f.eot) ||
        !r.integer(o, "delay_ms", where, f.delay_ms)) {
        return false;
    }
    f.split = static_cast<size_t>(split);
    return true;
}

// A two-digit answer code member.
bool code(ProfileReader &r, Q_json_t *o, const char *key, int &into) {
    // Seeded with the present code, so that a read which leaves v alone also leaves the profile's
    // code as it was.
    int64_t v = into;
    if (!r.integer(o, key, "profile", v)) {
        return false;
    }
    // two_digits sends code % 100, so a 100 let through here would go out as "00".
    if (v > 99) {
        return r.fail(std::string("profile.") + key, "not a code from 0 to 99");
    }
    into = static_cast<int>(v);
    return true;
}

} // namespace

// Pads to the two characters the replies need: 5 gives "05". Anything above 99 loses its upper
// digits, 123 giving "23"; that matters for codes set through edit(), which skips the range check
// in code().
std::string two_digits(int code) {
    char out[8];
    std::snprintf(out, sizeof out, "%02d", code % 100);
    return out;
}

// Overlays the members of o on p, so p has to come in holding the values to keep. On false, p and
// faults may be partly changed; configure therefore passes copies.
bool read_members(ProfileReader &r, Q_json_t *o, Profile &p, std::map<std::string, Fault> &faults) {
    const std::string where = "profile";
    // A new member has to be named in this list as well as read below, or every profile that uses
    // it is refused as unknown. "signature" goes through code() too, so it has the same upper
    // limit of 99.
    if (!r.only(o, where,
                {"model",          "version",  "kernel",  "serial",       "encryption",  "keyid",
                 "e14_code",       "language", "z8_code", "confirm_code", "select_code", "faults",
                 "input",          "cards",    "prompts", "z62",          "script_code", "signature",
                 "signature_code", "m43_code", "e07",     "files",        "params"}) ||
        !r.str(o, "model", where, p.model) || !r.str(o, "version", where, p.version) ||
        !r.str(o, "kernel", where, p.kernel) || !r.str(o, "serial", where, p.serial) ||
        !r.str(o, "encryption", where, p.encryption) || !r.str(o, "keyid", where, p.keyid) ||
        !r.str(o, "language", where, p.language) || !code(r, o, "e14_code", p.e14_code) ||
        !code(r, o, "z8_code", p.z8_code) || !code(r, o, "confirm_code", p.confirm_code) ||
        !code(r, o, "select_code", p.select_code) || !r.str(o, "input", where, p.input) ||
        !r.str(o, "z62", where, p.z62) || !code(r, o, "script_code", p.script_code) ||
        !code(r, o, "signature", p.signature_parts) || !code(r, o, "signature_code", p.signature_code) ||
        !code(r, o, "m43_code", p.m43_code) || !r.str(o, "e07", where, p.e07) || !read_cards(r, o, p.cards) ||
        !read_prompts(r, o, p.prompts) || !r.texts(o, "files", where, p.files) ||
        !r.texts(o, "params", where, p.params)) {
        return false;
    }
    // The check is on the merged profile, not on the member just read: a terminal built with or
    // edited to another language refuses every later profile that does not also set "language" to
    // one of these. The match is exact, so "EN" fails.
    static const char *const languages[] = {"en", "es", "fr", "de", "it"};
    bool known = false;
    for (const char *l : languages) {
        known = known || p.language == l;
    }
    if (!known) {
        return r.fail(where + ".language", "not one of en, es, fr, de and it");
    }
    if (Q_json_t *v = Q_json_get(o, "faults")) {
        if (Q_json_type(v) != Q_JSON_OBJECT) {
            return r.fail(where + ".faults", "not an object");
        }
        for (size_t i = 0; i < Q_json_count(v); ++i) {
            Q_json_t *f = Q_json_at(v, i);
            // A fresh Fault for each command, so nothing set for one entry leaks into the next.
            Fault fault;
            if (!read_fault(r, f, where + ".faults." + Q_json_key(f), fault)) {
                return false;
            }
            faults[Q_json_key(f)] = fault;
        }
    }
    return true;
}

Terminal::Terminal(Profile p) : p_(std::move(p)) {}

// All or nothing: the members are read into copies, and p_ and faults_ change only after the whole
// profile has passed. Faults are merged by command: with one waiting for "S11", a profile that
// names only "E00" leaves both waiting, while one that names "S11" replaces the first.
bool Terminal::configure(Q_json_t *profile, ProfileReader &r) {
    std::lock_guard<std::mutex> lk(m_);
    Profile p = p_;
    std::map<std::string, Fault> faults;
    if (!read_members(r, profile, p, faults)) {
        return false;
    }
    p_ = std::move(p);
    for (const auto &[k, f] : faults) {
        faults_[k] = f;
    }
    return true;
}

// Holds one fault per command, so a second call before the command arrives replaces the first
// instead of queueing behind it.
void Terminal::fault(const std::string &command, const Fault &f) {
    std::lock_guard<std::mutex> lk(m_);
    faults_[command] = f;
}

// Also ends silent faults, which on_message leaves in place after playing them.
void Terminal::clear_faults() {
    std::lock_guard<std::mutex> lk(m_);
    faults_.clear();
}

// Runs fn with m_ held, so fn must not call the terminal's own locking methods such as profile()
// or fault(): the mutex is not recursive. The result is not checked as a profile read from JSON
// is.
void Terminal::edit(const std::function<void(Profile &)> &fn) {
    std::lock_guard<std::mutex> lk(m_);
    fn(p_);
}

Profile Terminal::profile() {
    std::lock_guard<std::mutex> lk(m_);
    return p_;
}

std::vector<Record> Terminal::records() {
    std::lock_guard<std::mutex> lk(m_);
    return records_;
}

// An empty command returns every received message. Otherwise the match uses command_of, the same
// key on_message uses to look up faults, and messages that were dropped or refused count as well.
std::vector<std::string> Terminal::received(const std::string &command) {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<std::string> out;
    for (const Record &r : records_) {
        if (r.dir == "rx" && (command.empty() || command_of(r.data) == command)) {
            out.push_back(r.data);
        }
    }
    return out;
}

// Called by on_message with m_ already held, so it must not lock. Returns reply payloads without
// the ACK; an empty list means that the ACK is the whole answer.
std::vector<std::string> Terminal::answer(const std::string &command, const std::string &payload,
                                          const Fault &f) {
    const Profile &p = p_;
    if (command == "Z8") {
        idle_prompt_ = payload.substr(2);
        return {"Z8" + two_digits(p.z8_code)};
    }
    if (command == "S95") {
        // FS goes before each field, so one follows "S9500" directly and none trails. The "short"
        // fault removes the last field, "15" with the serial number, and leaves the other three.
        std::string reply = "S9500";
        std::vector<std::string> fields = {"11" + p.model, "12" + p.version, "14" + p.kernel,
                                           "15" + p.serial};
        if (f.short_info) {
            fields.pop_back();
        }
        for (const std::string &field : fields) {
            reply += FS + field;
        }
        return {reply};
    }
    if (command == "E00") {
        // The reply goes out under "E01", not under the request's own name as for "E14".
        return {"E01" + p.encryption};
    }
    if (command == "E14") {
        return {"E14" + two_digits(p.e14_code) + p.keyid};
    }
    std::vector<std::string> out;
    // The handlers are tried in this order and the first to return true claims the command. A
    // claimed command may still leave out empty, which again means the ACK alone.
    if (answer_card(command, payload, out) || answer_prompt(command, payload, out) ||
        answer_files(command, payload, out)) {
        return out;
    }
    return {}; // "S00", "S01" and the rest: the ACK alone
}

// The order of the checks decides which fault wins: silent and no_ack before nak, nak before eot.
// The first three return before answer() runs, so the terminal's state stays untouched; with eot
// the request has taken effect and only its replies are lost.
const Faults *Terminal::on_message(Session &s, const Msg &in) {
    std::lock_guard<std::mutex> lk(m_);
    const std::string command = command_of(in.payload);
    // Recorded before any fault is looked at, so a frame the terminal ignores still shows in
    // received().
    records_.push_back(Record{now_ms(), "rx", in.payload});
    Fault f;
    if (auto it = faults_.find(command); it != faults_.end()) {
        // Copied out because the entry is erased next. A fault plays once, so after a nak the
        // host's repeat gets the normal answer; a silent one stays until it is replaced or
        // cleared.
        f = it->second;
        if (!f.silent) {
            faults_.erase(it);
        }
    }
    if (f.silent || f.no_ack) {
        return &drop();
    }
    if (f.nak) {
        s.send_raw(std::string(1, NAK), Faults{}, "nak");
        records_.push_back(Record{now_ms(), "nak", ""});
        return &drop();
    }
    // Taken before answer() runs, so that the "I02" branch below goes by the card's state when the
    // request arrived.
    const bool card_was_in = card_in_;
    std::vector<std::string> replies = answer(command, in.payload, f);
    if (command == "S00") {
        card_in_ = removal_asked_ = false; // a reset takes the card back
    } else if (command == "I02" && card_was_in) {
        // The customer takes the card when its removal time is up.
        if (!removal_asked_) {
            // Only the first "I02" starts the timer. A repeat while the card is still in gets its
            // ACK, and the single "I0200" from on_timer serves both.
            s.after(card_.removal_ms);
        }
        removal_asked_ = true;
        replies.clear();
    }
    // Replaces whatever was worked out above, even for commands that normally get the ACK alone
    // and for an "I02" still waiting for the card.
    if (!f.reply.empty()) {
        replies = {f.reply};
    }
    if (f.eot) {
        s.send_raw(std::string(1, ACK), Faults{}, "ack");
        s.send_raw(std::string(1, EOT), Faults{}, "eot");
        records_.push_back(Record{now_ms(), "ack", ""});
        records_.push_back(Record{now_ms(), "eot", ""});
        return &drop();
    }
    // With no reply to carry it, the ACK is still sent by itself, so ack_with_reply cannot lose
    // it.
    const bool joined = f.ack_with_reply && !replies.empty();
    if (!joined) {
        s.send_raw(std::string(1, ACK), Faults{}, "ack");
    }
    records_.push_back(Record{now_ms(), "ack", ""});
    for (size_t i = 0; i < replies.size(); ++i) {
        Faults rf;
        rf.garble = f.bad_lrc ? 2 : 0;
        rf.split = f.split;
        // The card removal is answered when the customer takes the card.
        rf.delay_ms = f.delay_ms;
        // Only the first reply can carry the ACK, while stray bytes go before each one. With both
        // faults and two replies, the first is preceded by 06 11 22 and the second by 11 22.
        rf.prefix = (joined && i == 0 ? std::string(1, ACK) : std::string()) + (f.stray ? "\x11\x22" : "");
        s.send(replies[i], rf);
        // The record keeps the plain payload, without the prefix or any damage the faults add.
        records_.push_back(Record{now_ms(), "tx", replies[i]});
    }
    return &drop();
}

// The card leaves when the time is up. "I0200" is sent only if an "I02" is waiting for it;
// otherwise the card goes without a message.
void Terminal::on_timer(Session &s) {
    std::lock_guard<std::mutex> lk(m_);
    if (!card_in_) {
        return; // taken back by a reset meanwhile
    }
    card_in_ = false;
    if (removal_asked_) {
        removal_asked_ = false;
        s.send("I0200", Faults{});
        records_.push_back(Record{now_ms(), "tx", "I0200"});
    }
}

// Each node is handed to its parent, so destroying o at the end frees the whole tree. The written
// text is separate: it is copied into out before Q_free, and a failed write gives an empty string.
std::string Terminal::state() {
    std::lock_guard<std::mutex> lk(m_);
    Q_json_t *o = Q_json_node_create(Q_JSON_OBJECT);
    size_t messages = 0;
    for (const Record &r : records_) {
        messages += r.dir == "rx" ? 1 : 0;
    }
    Q_json_set(o, "messages", Q_json_create_int(static_cast<int64_t>(messages)));
    Q_json_set(o, "idle_prompt", Q_json_create_str_len(idle_prompt_.data(), idle_prompt_.size()));
    Q_json_t *shown = Q_json_node_create(Q_JSON_ARRAY);
    for (const std::string &t : shown_) {
        Q_json_append(shown, Q_json_create_str_len(t.data(), t.size()));
    }
    Q_json_set(o, "shown", shown);
    // The files and parameters the next terminal of a bench starts with,
    // and the keys each CA key file lists.
    Q_json_t *files = Q_json_node_create(Q_JSON_OBJECT);
    // Every file gets an entry here, with an empty list if it has no keys. Of the members written,
    // only "files" and "params" are also profile members; read_members would refuse the whole
    // object as a profile.
    Q_json_t *keys = Q_json_node_create(Q_JSON_OBJECT);
    for (const auto &[name, text] : p_.files) {
        Q_json_set(files, name.c_str(), Q_json_create_str_len(text.data(), text.size()));
        Q_json_t *list = Q_json_node_create(Q_JSON_ARRAY);
        for (const std::string &e : capk_entries(text)) {
            Q_json_append(list, Q_json_create_str_len(e.data(), e.size()));
        }
        Q_json_set(keys, name.c_str(), list);
    }
    Q_json_set(o, "files", files);
    Q_json_set(o, "capks", keys);
    Q_json_t *params = Q_json_node_create(Q_JSON_OBJECT);
    for (const auto &[name, value] : p_.params) {
        Q_json_set(params, name.c_str(), Q_json_create_str_len(value.data(), value.size()));
    }
    Q_json_set(o, "params", params);
    char *text = Q_json_write(o, 0);
    std::string out = text != nullptr ? text : "";
    Q_free(text);
    Q_json_destroy(o);
    return out;
}

} // namespace termsim::xpi
