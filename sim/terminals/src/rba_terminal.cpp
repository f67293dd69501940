// The simulated RBA terminal: answers from its profile, a configuration
// store of group.index values and a table of variables; plays the faults a
// test asked for per message id; records every message with the clock's
// time.
#include "rba.h"

#include <corlane/clock.h>

#include <cstdio>

namespace termsim::rba {

namespace {

// Plays the terminal's end of the RBA exchange, one incoming message at a time. on_message looks
// up the fault set for the message id, lets answer() work out the replies and change the stored
// state, then queues and records the ACK, the replies and any follow-ups on the Session.
// upload_block is the branch of answer() that gathers a file over several messages. Profile,
// faults, records and uploads are shared with callers on other threads, so m_ guards them;
// answer() and upload_block expect it to be held already.
constexpr char ACK = 0x06, NAK = 0x15;

// Brings a variable number to the six digits the table is keyed by: "12" becomes "000012", and of
// a longer number the last six characters stay.
std::string six(const std::string &n) {
    return n.size() >= 6 ? n.substr(n.size() - 6) : std::string(6 - n.size(), '0') + n;
}

} // namespace

Terminal::Terminal(Profile p) : p_(std::move(p)) {
    seed();
}

// Copies the profile's dedicated members over the same keys of the configuration store, so they
// win over values given there. It must run again whenever p_ is replaced as a whole.
void Terminal::seed() {
    p_.config["91.1"] = p_.encryption;
    p_.config["7.46"] = p_.reboot_time;
    p_.config["4.10"] = p_.stored_serial;
}

bool Terminal::configure(Q_json_t *profile, ProfileReader &r) {
    std::lock_guard<std::mutex> lk(m_);
    // Reading goes into copies, so a profile that fails halfway leaves the running one and its
    // faults as they were.
    Profile p = p_;
    std::map<std::string, Fault> faults;
    if (!read_members(r, profile, p, faults)) {
        return false;
    }
    p_ = std::move(p);
    seed();
    // Faults are merged: a new one replaces the fault of the same id, and those of other ids stay.
    for (const auto &[id, f] : faults) {
        faults_[id] = f;
    }
    return true;
}

void Terminal::fault(const std::string &id, const Fault &f) {
    std::lock_guard<std::mutex> lk(m_);
    faults_[id] = f;
}

void Terminal::clear_faults() {
    std::lock_guard<std::mutex> lk(m_);
    faults_.clear();
}

std::vector<Record> Terminal::records() {
    std::lock_guard<std::mutex> lk(m_);
    return records_;
}

std::vector<std::string> Terminal::received(const std::string &prefix) {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<std::string> out;
    for (const Record &r : records_) {
        // compare() clamps to the length of the data, so a record shorter than the prefix simply
        // does not match; an empty prefix matches every received message.
        if (r.dir == "rx" && r.data.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(r.data);
        }
    }
    return out;
}

size_t Terminal::count_received(const std::string &prefix) {
    // Takes no lock here, since received() takes m_ and a std::mutex must not be locked twice by
    // one thread.
    return received(prefix).size();
}

void Terminal::note(const std::string &dir, const std::string &data) {
    std::lock_guard<std::mutex> lk(m_);
    records_.push_back(Record{now_ms(), dir, data});
}

std::string Terminal::config(const std::string &key) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = p_.config.find(key);
    // A missing key and an empty value look the same to the caller.
    return it != p_.config.end() ? it->second : "";
}

std::string Terminal::variable(const std::string &number) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = p_.variables.find(six(number));
    return it != p_.variables.end() ? it->second : "";
}

Profile Terminal::profile() {
    std::lock_guard<std::mutex> lk(m_);
    return p_;
}

// fn runs with m_ held, so it must not call a method of this terminal that locks. seed() is not
// run afterwards, so a changed encryption, reboot_time or stored_serial does not reach the
// configuration store by itself.
void Terminal::edit(const std::function<void(Profile &)> &fn) {
    std::lock_guard<std::mutex> lk(m_);
    fn(p_);
}

std::vector<Upload> Terminal::uploads() {
    std::lock_guard<std::mutex> lk(m_);
    return uploads_;
}

namespace {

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

} // namespace

std::string Terminal::state() {
    std::lock_guard<std::mutex> lk(m_);
    std::string out = "{\"config\": {";
    const char *sep = "";
    for (const auto &[k, v] : p_.config) {
        out += sep + json_text(k) + ": " + json_text(v);
        sep = ", ";
    }
    out += "}, \"files\": {";
    sep = "";
    for (const auto &[k, v] : p_.files) {
        out += sep + json_text(k) + ": " + std::to_string(v.size());
        sep = ", ";
    }
    // The stored files' bytes as hex.
    out += "}, \"contents\": {";
    sep = "";
    for (const auto &[k, v] : p_.files) {
        out += sep + json_text(k) + ": \"" + to_hex(v) + "\"";
        sep = ", ";
    }
    out += "}, \"uploads\": [";
    sep = "";
    for (const Upload &u : uploads_) {
        out += sep + json_text(u.name);
        sep = ", ";
    }
    return out + "]}";
}

// The replies to one message (called with m_ held).
std::vector<std::string> Terminal::answer(Session &, const Message &m, bool &reboot) {
    // The order of the branches matters: the queued card is put in place first, because the card
    // handlers below read it from p_, and a handler that returns true ends the search even if its
    // list of replies is empty.
    reboot = false;
    if (m.id == "23" || m.id == "87") {
        // Each card request brings the next queued card; after the last the
        // profile's own card again.
        if (!p_.queue.empty()) {
            // The profile's own card is saved only when the first queued card replaces it; saving
            // again on the next one would overwrite it with a queued card.
            if (!standing_) {
                standing_ = std::make_unique<Card>(p_.card);
            }
            p_.card = p_.queue.front();
            p_.queue.erase(p_.queue.begin());
            p_.card_polls = p_.card.removal_polls;
        } else if (standing_) {
            p_.card = *standing_;
            standing_.reset();
        }
    }
    if (m.id == "21") {
        // Each typed answer is used up once. With none left, the request goes on to the handlers
        // below.
        if (auto it = p_.prompts.find("21"); it != p_.prompts.end() && !it->second.empty()) {
            std::string typed = it->second.front();
            it->second.erase(it->second.begin());
            return {"21." + typed};
        }
    }
    if (std::vector<std::string> emv; emv_answer(p_, card_run_, m, emv, later_)) {
        return emv;
    }
    if (std::vector<std::string> card; card_answer(p_, card_run_, m, card)) {
        return card;
    }
    if (std::vector<std::string> prompt; prompt_answer(p_, m, prompt)) {
        return prompt;
    }
    Message r;
    r.id = m.id;
    if (m.id == "07") {
        // The fields are positional, so the unused ones stay as empty strings to keep the later
        // ones in their places.
        r.fields.assign(15, "");
        r.fields[0] = p_.app;
        r.fields[1] = p_.model;
        r.fields[2] = p_.serial;
        r.fields[8] = p_.version;
        r.fields[13] = p_.manuf_serial;
        r.fields[14] = p_.kernel;
        return {r.encode()};
    }
    if (m.id == "60") {
        // Any status but '2' refuses the whole write before a single value is stored.
        if (p_.config_write_status != '2') {
            return {std::string("60.") + p_.config_write_status};
        }
        for (const std::string &f : m.fields) {
            std::vector<std::string> it = split(f, GS);
            // Each field is group, GS, index, GS, value. A field with fewer parts is skipped, yet
            // the answer still reports success.
            if (it.size() >= 3) {
                p_.config[config_key(it[0], it[1])] = it[2];
            }
        }
        r.fields = {"2"};
        return {r.encode()};
    }
    if (m.id == "61") {
        std::vector<std::string> out;
        for (const std::string &f : m.fields) {
            std::vector<std::string> it = split(f, GS);
            if (it.size() >= 2 && !it[0].empty()) {
                auto c = p_.config.find(config_key(it[0], it[1]));
                // An unknown key is answered with an empty value rather than left out, so the host
                // can match answers to its questions.
                out.push_back(it[0] + GS + it[1] + GS + (c != p_.config.end() ? c->second : ""));
            }
        }
        return {std::string("61.") + p_.config_read_status + join(out, FS)};
    }
    if (m.id == "11") {
        return {"11." + p_.status};
    }
    if (m.id == "00") {
        if (p_.reset_answer.empty()) {
            return {};
        }
        return {p_.reset_answer};
    }
    if (m.id == "33") {
        // Byte ten of the body (after "33.") tells whether a card is in: a
        // card the customer leaves in after its final data set is, until it
        // comes out; else one of the polls that still find it in.
        bool in = card_run_.card_in || p_.card_polls > 0;
        // Only polls without a card held by card_run_ use up the count: with card_polls at 2, two
        // polls answer 'I' and the third 'R'.
        if (in && !card_run_.card_in) {
            p_.card_polls--;
        }
        // The body starts with the seven characters "02.0000" at offsets 0 to 6, the three FS fill
        // 7 to 9, and the card letter lands at offset 10.
        return {std::string("33.02.0000") + FS + FS + FS + (in ? 'I' : 'R')};
    }
    if (m.id == "62") {
        return upload_block(m);
    }
    if (m.id == "63") {
        std::string name = m.body();
        // The name is looked up exactly as sent, while upload_block stores under "/HOST/", so the
        // host has to ask with that prefix.
        return {p_.files.count(name) != 0 ? "63.0" : "63.1"};
    }
    if (m.id == "91") {
        // Pieces flagged '1' (first) and '2' (middle) are only collected; the
        // terminal prints and answers once the lone ('0') or last ('3') piece
        // is in.
        std::string b = m.body();
        if (!b.empty() && (b[0] == '1' || b[0] == '2')) {
            return {};
        }
        return {p_.paper ? "91.0" : "91.3"};
    }
    if (m.id == "28") {
        // "28.90", a six-digit variable number, the value.
        std::string b = m.body();
        if (b.size() >= 8) {
            // With the body "90000012HELLO", offsets 2 to 7 give the number 000012 and the rest,
            // HELLO, is the value.
            p_.variables[b.substr(2, 6)] = b.substr(8);
        }
        return {};
    }
    if (m.id == "29") {
        std::string b = m.body();
        std::string num = b.size() >= 8 ? b.substr(2, 6) : "000000";
        auto v = p_.variables.find(num);
        return {"29.20" + num + (v != p_.variables.end() ? v->second : "")};
    }
    if (m.id == "80" || m.id == "81") {
        return mac_answer(p_, m);
    }
    if (m.id == "97") {
        // Only raises the flag; on_message carries out the reboot after the ACK is queued.
        reboot = true;
        return {};
    }
    // "24." (a display) is only acknowledged.
    // "15.8" and everything else is only acknowledged.
    return {};
}

// One "62." block: flag, '8', two-digit sequence, "0000", kind, '1', the
// name and FS on the first block, then escaped data.  The final answer
// comes after the last block only.
std::vector<std::string> Terminal::upload_block(const Message &m) {
    std::string b = m.body();
    // The fixed header takes ten bytes; the check also keeps the subtraction and the indexing
    // below in range.
    if (b.size() < 10) {
        return {"62.3"};
    }
    char flag = b[0];
    std::string data;
    // Zero means no limit. With max_block at 100, a body of 111 bytes passes and one of 112 is
    // refused.
    if (p_.max_block != 0 && b.size() - 10 > p_.max_block + 1) {
        return {"62.3"}; // more than a block holds (the name's FS aside)
    }
    if (flag == '0' || flag == '1') {
        Upload u;
        u.package = b[8] == '0';
        size_t fs = b.find(FS, 10);
        if (fs == std::string::npos) {
            return {"62.3"};
        }
        u.name = b.substr(10, fs - 10);
        data = b.substr(fs + 1);
        // A first block opens a new entry even if the previous upload was not finished, and the
        // carry is cleared so that half an escape from that one cannot leak into this file.
        uploads_.push_back(u);
        in_upload_ = true;
        escape_carry_.clear();
    } else if (!in_upload_ || uploads_.empty()) {
        return {"62.1"};
    } else {
        data = b.substr(10);
    }
    Upload &u = uploads_.back();
    // Keeps flag and sequence of each block: flag '1' with sequence 01 is kept as "101".
    u.flags.push_back(b.substr(0, 1) + b.substr(2, 2));
    // Half a pair left by the previous block is put in front, so that the loop sees the pair
    // whole.
    std::string in = escape_carry_ + data;
    escape_carry_.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c != 0xFF) {
            u.data += static_cast<char>(c);
        } else if (i + 1 == in.size()) {
            escape_carry_ = in.substr(i); // the pair goes on in the next block
        } else {
            unsigned char n = static_cast<unsigned char>(in[++i]);
            // 0xFF escapes the byte after it: FF FF stands for FF, and any other follower is
            // lowered by 0x20, so FF 2A gives 0A.
            u.data += static_cast<char>(n == 0xFF ? 0xFF : n - 0x20);
        }
    }
    if (flag == '1' || flag == '2') {
        return {};
    }
    in_upload_ = false;
    // Refused only once the last block is in; the file is not stored, but its entry stays in
    // uploads_.
    if (!p_.video && u.name.size() > 5 && u.name.compare(u.name.size() - 5, 5, ".WEBM") == 0) {
        return {"62.2"};
    }
    if (char refused = file_stored(p_, u.name, u.data)) {
        return {std::string("62.") + refused};
    }
    p_.files["/HOST/" + u.name] = u.data;
    // The file is stored by now; a zero here only holds back the final answer.
    if (p_.upload_answer == 0) {
        return {};
    }
    return {std::string("62.") + p_.upload_answer};
}

// Runs when the removal time set in on_message is up: the card comes out and the host is told
// unasked.
void Terminal::on_timer(Session &s) {
    std::lock_guard<std::mutex> lk(m_);
    // A reset or a cancel since took the card back: nothing more to say.
    if (!card_run_.card_in) {
        return;
    }
    card_run_.card_in = false;
    s.send("09.000000X", Faults{});
    records_.push_back(Record{now_ms(), "tx", "09.000000X"});
}

const Faults *Terminal::on_message(Session &s, const Msg &in) {
    // The Session would add its own ACK after on_message where the codec acknowledges. Returning
    // these faults suppresses it, as the ACK is sent or withheld here; static keeps the pointer
    // valid after the return.
    static const Faults drop = [] {
        Faults f;
        f.drop = true;
        return f;
    }();
    std::lock_guard<std::mutex> lk(m_);
    // The receipt is recorded once everything it causes is queued, so a
    // test that sees it and then moves the clock moves it past all of that.
    struct Receipt {
        std::vector<Record> &to;
        Record r;
        // Inserts at the position noted on arrival, ahead of the records the message caused. It
        // runs before lk is released, as locals are destroyed in reverse order.
        ~Receipt() { to.insert(to.begin() + static_cast<long>(at), r); }
        size_t at;
    } receipt{records_, Record{now_ms(), "rx", in.payload}, records_.size()};
    Message m;
    if (!Message::parse(in.payload, m)) {
        // Not a message this terminal reads: acknowledged and ignored.
        s.send_raw(std::string(1, ACK), Faults{}, "ack");
        return &drop;
    }
    Fault f;
    auto it = faults_.find(m.id);
    if (it != faults_.end()) {
        f = it->second;
        // A fault is spent on the first message that meets it, except silence, which lasts until
        // it is cleared or replaced.
        if (!f.silent) {
            faults_.erase(it);
        }
    }
    // Leaves before answer(), so the message changes nothing in the terminal and the host's resend
    // is handled as if new.
    if (f.silent || f.no_ack) {
        return &drop;
    }
    if (f.nak) {
        s.send_raw(std::string(1, NAK), Faults{}, "nak");
        records_.push_back(Record{now_ms(), "nak", ""});
        return &drop;
    }
    bool reboot = false;
    const bool card_was_in = card_run_.card_in;
    std::vector<std::string> replies = answer(s, m, reboot);
    // Only the change from out to in starts the timer; doing it on every message would push the
    // removal back each time.
    if (card_run_.card_in && !card_was_in) {
        s.after(p_.card.removal_ms);
    }
    // A set reply replaces what answer() gave, but the state answer() changed stays changed.
    // no_reply comes last and wins over both.
    if (!f.reply.empty()) {
        replies = {f.reply};
    }
    if (f.no_reply) {
        replies.clear();
    }
    // A joined ACK travels as the prefix of the first reply, so without a reply it has to go out
    // on its own.
    bool ack_joined = f.ack_with_reply && !replies.empty();
    if (!ack_joined) {
        Faults af;
        af.duplicate = f.duplicate_ack;
        s.send_raw(std::string(1, ACK), af, "ack");
    }
    records_.push_back(Record{now_ms(), "ack", f.duplicate_ack ? "2" : "1"});
    if (!f.stray.empty()) {
        s.send(f.stray, Faults{});
        records_.push_back(Record{now_ms(), "tx", f.stray});
    }
    for (size_t i = 0; i < replies.size(); ++i) {
        Faults rf;
        // Delaying the first reply holds back the rest too, as the Session does not let a later
        // one overtake: with 500 ms and two replies, both are due at 500.
        rf.delay_ms = i == 0 ? f.delay_ms : 0;
        rf.garble = f.bad_lrc ? 2 : 0;
        rf.split = f.byte_by_byte ? 1 : 0;
        rf.prefix = (ack_joined && i == 0 ? std::string(1, ACK) : std::string()) + f.noise;
        s.send(replies[i], rf);
        records_.push_back(Record{now_ms(), "tx", replies[i]});
    }
    for (const auto &[msg, ms] : later_) {
        Faults lf;
        lf.delay_ms = ms;
        s.send(msg, lf);
        records_.push_back(Record{now_ms(), "tx", msg});
    }
    // Without this the follow-ups would be sent again after the next message.
    later_.clear();
    if (!f.late.empty()) {
        Faults lf;
        lf.delay_ms = f.late_ms;
        s.send(f.late, lf);
        records_.push_back(Record{now_ms(), "tx", f.late});
    }
    if (f.hang_up) {
        // The hang-up joins the end of the queue, so replies already waiting there leave first,
        // delayed ones included.
        s.hang_up(0);
        records_.push_back(Record{now_ms(), "link", "dropped"});
    }
    if (reboot) {
        // The runner waits on the terminal's down time once the link has ended, so it is set
        // before the hang-up is queued.
        away(p_.reboot_ms);
        s.hang_up(p_.reboot_drop_ms);
        records_.push_back(Record{now_ms(), "link", "reboot"});
    }
    return &drop;
}

} // namespace termsim::rba
