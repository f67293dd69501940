// The simulated TCPX terminal: link-acknowledges every frame the host sends
// through its link messaging (not the VEGA frames of types 4, 5 and 6,
// which VEGA acknowledges itself), answers the generic messages of the
// TCPX table from its profile, drives the card reader's removal wait, runs
// VEGA sessions and plays the faults a test asked for.  Every message is
// recorded with the clock's time (the manual clock in tests).
#include "tcpx.h"

#include <corlane/json.h>

#include <cstdio>

namespace termsim::tcpx {

namespace {

constexpr char NAK = 0x15;
constexpr size_t LOADID_RECORD = 300;
constexpr uint8_t SC_EMV_INIT = 0;
constexpr uint8_t SC_GET_VERSIONS = 19;
constexpr uint8_t RC_FROM_FILE = 8;
constexpr uint8_t RC_OK = 1;

const Faults &drop() {
    static const Faults f = [] {
        Faults x;
        x.drop = true;
        return x;
    }();
    return f;
}

// The MAC the terminal computes: FNV-1a over the data, as 8 hex digits.
std::string mac_of(const std::string &data) {
    uint32_t v = 2166136261u;
    for (unsigned char c : data) {
        v = (v ^ c) * 16777619u;
    }
    char out[16];
    std::snprintf(out, sizeof out, "%08X", v);
    return out;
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

} // namespace

Terminal::Terminal(Profile p) : p_(std::move(p)) {}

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

void Terminal::on_link(bool up) {
    std::lock_guard<std::mutex> lk(m_);
    // A new link is a terminal that (re)started: no session, no wait.
    session_open_ = false;
    last_host_seq_ = -1;
    removal_waiting_ = false;
    records_.push_back(Record{now_ms(), "link", up ? "up" : "down"});
}

void Terminal::fault(const std::string &key, const Fault &f) {
    std::lock_guard<std::mutex> lk(m_);
    faults_[key] = f;
}

void Terminal::clear_faults() {
    std::lock_guard<std::mutex> lk(m_);
    faults_.clear();
}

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

size_t Terminal::count_received(const std::string &prefix) {
    return received(prefix).size();
}

std::string Terminal::init_stream() {
    std::lock_guard<std::mutex> l(m_);
    return init_stream_;
}

size_t Terminal::init_chunks() {
    std::lock_guard<std::mutex> l(m_);
    return init_chunks_;
}

int Terminal::beeps() {
    std::lock_guard<std::mutex> lk(m_);
    return beeps_;
}

void Terminal::note(const std::string &dir, const std::string &data) {
    records_.push_back(Record{now_ms(), dir, data});
}

// The fault of the longest key that starts the text (called with m_ held);
// a fault that is not silent applies once.
const Fault *Terminal::take_fault(const std::string &text, Fault &copy) {
    auto best = faults_.end();
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (text.compare(0, it->first.size(), it->first) == 0 &&
            (best == faults_.end() || it->first.size() > best->first.size())) {
            best = it;
        }
    }
    if (best == faults_.end()) {
        return nullptr;
    }
    copy = best->second;
    if (!copy.silent) {
        faults_.erase(best);
    }
    return &copy;
}

void Terminal::reply(Session &s, const std::string &wire, const Fault &f) {
    Faults rf;
    rf.garble = f.bad_lrc ? 2 : 0;
    rf.split = f.split;
    for (int i = 0; i < std::max(1, f.copies); ++i) {
        s.send(wire, rf);
        note("tx", wire);
    }
}

std::string Terminal::state() {
    std::lock_guard<std::mutex> lk(m_);
    std::string out = "{\"keys\": {";
    const char *sep = "";
    for (const auto &[slot, key] : p_.keys) {
        out += sep + json_text(slot) + ": " + json_text(key);
        sep = ", ";
    }
    out += "}, \"loadid\": " + (p_.has_loadid ? json_text(p_.loadid) : std::string("null"));
    out += ", \"session_open\": " + std::string(session_open_ ? "true" : "false");
    out += ", \"beeps\": " + std::to_string(beeps_) + "}";
    return out;
}

// A VEGA frame of the host (called with m_ held).
void Terminal::vega(Session &s, const Vega &v, const std::string &body) {
    if (v.type == 4) {
        Fault f;
        const Fault *ff = take_fault("vega:" + std::to_string(v.scode), f);
        if (ff == nullptr) {
            ff = take_fault("vega", f);
        }
        Fault none;
        const Fault &fault = ff != nullptr ? *ff : none;
        if (fault.silent || fault.no_ack) {
            note("nak", "vega ack withheld");
            return;
        }
        bool repeat = last_host_seq_ == v.seq;
        last_host_seq_ = v.seq;
        uint8_t seq = static_cast<uint8_t>(v.seq + fault.ack_seq_offset);
        std::string ack = fault.ack_error != 0 ? Vega::ack_error(seq, static_cast<uint8_t>(fault.ack_error))
                                               : Vega::ack(seq);
        for (int i = 0; i < std::max(1, fault.ack_copies); ++i) {
            Message m{"F1", ack};
            s.send(m.encode(), Faults{});
            note("tx", m.encode());
        }
        if (repeat || fault.ack_error != 0) {
            return; // a resend of a command already taken is only acknowledged again
        }
        if (v.scode == SC_EMV_INIT) {
            uint8_t rc = RC_OK;
            if (v.rcode == RC_FROM_FILE) {
                rc = static_cast<uint8_t>(p_.init_file_rcode);
            } else {
                if (init_chunks_ < p_.init_rcodes.size()) {
                    rc = static_cast<uint8_t>(p_.init_rcodes[init_chunks_]);
                }
                ++init_chunks_;
                if (!v.data.empty()) {
                    init_partial_ += v.data.substr(1);
                    if (v.data[0] == 0) {
                        init_stream_ = init_partial_;
                        init_partial_.clear();
                    }
                }
            }
            reply(s, Message{"F1", Vega::command(own_seq_++, SC_EMV_INIT, rc, "")}.encode(), fault);
            return;
        }
        if (v.scode == SC_GET_VERSIONS) {
            std::string dat = p_.kernel;
            dat.resize(16, '0');
            Message m{"F1", Vega::command(own_seq_, SC_GET_VERSIONS, RC_OK, dat)};
            for (int i = 0; i < (fault.duplicate_command ? 2 : 1); ++i) {
                reply(s, m.encode(), fault);
            }
            own_seq_++;
        }
        return;
    }
    if (v.type == 5 || v.type == 6) {
        return; // the host acknowledged a command of ours
    }
    (void)body;
    // A session frame: answered through the link messaging.
    Fault f;
    const Fault *ff = take_fault("sync:" + std::to_string(v.type), f);
    Fault none;
    const Fault &fault = ff != nullptr ? *ff : none;
    if (v.type == 2) {
        session_open_ = true;
        last_host_seq_ = -1;
        own_seq_ = 0;
    } else if (v.type == 3) {
        if (session_open_ && !p_.close_tags.empty()) {
            Message m{"F1", Vega::closing(own_seq_++, p_.close_tags)};
            s.send(m.encode(), Faults{});
            note("tx", m.encode());
        }
        session_open_ = false;
    }
    reply(s, Message{"F1", Vega::sync_answer(v.type, static_cast<uint8_t>(p_.session_result))}.encode(),
          fault);
}

std::string Terminal::card(Session &s, const Message &m) {
    const std::string &b = m.body;
    if (b.size() < 6) {
        return "";
    }
    auto fn = static_cast<uint8_t>(b[2]);
    auto sub = static_cast<uint8_t>(b[5]);
    if (sub == 18) {
        removal_waiting_ = false;
        return Message{"F0", card_reply(fn, 0)}.encode();
    }
    if (fn == 7 && sub == 12) {
        if (!p_.card_in) {
            return Message{"F0", card_reply(7, 0)}.encode();
        }
        removal_waiting_ = true;
        beeps_ = 0;
        if (p_.removal_ms > 0) {
            s.after(p_.removal_ms);
        }
        return "";
    }
    return "";
}

// One "6E"/"6G" block: the answer once the last block is in.
std::string Terminal::mac_block(const Message &m) {
    const std::string &b = m.body;
    if (b.size() < 4) {
        return m.id + ".1";
    }
    unsigned block = std::stoul(b.substr(0, 2), nullptr, 16);
    unsigned last = std::stoul(b.substr(2, 2), nullptr, 16);
    std::string data;
    if (block == 0) {
        mac_verify_ = m.id == "6G";
        size_t at = 4 + 2 + 16;
        mac_given_ = mac_verify_ ? b.substr(at, 8) : "";
        at += mac_verify_ ? 8 : 0;
        data = b.size() > at + 4 ? b.substr(at + 4) : "";
        mac_data_.clear();
    } else {
        data = b.substr(4);
    }
    mac_data_ += data;
    if (block < last) {
        return "";
    }
    std::string mac = mac_of(mac_data_);
    if (mac_verify_) {
        return std::string("6G.0") + (mac == mac_given_ ? "0" : "1");
    }
    return "6E.0" + mac;
}

// The replies to one generic or card message (called with m_ held).
std::vector<std::string> Terminal::answer(Session &s, const Message &m, bool &reboot) {
    reboot = false;
    const std::string &b = m.body;
    if (m.id == "40") {
        if (b.size() >= 2) {
            p_.keys[b.substr(0, 2)] = b.substr(2, b.size() >= 18 ? b.size() - 18 : 0);
        }
        return {"40.0"};
    }
    if (m.id == "50" || m.id == "56" || m.id == "6T") {
        return {m.id + ".0"};
    }
    if (m.id == "51") {
        std::string serial = p_.serial;
        serial.resize(16, ' ');
        return {"51.0 " + serial};
    }
    if (m.id == "58") {
        // A yes/no prompt ("A0") answers yes.
        return {b.compare(0, 2, "A0") == 0 ? "58.0F" : "58.0"};
    }
    if (m.id == "5B") {
        beeps_++;
        std::vector<std::string> out = {"5B.0"};
        if (removal_waiting_ && p_.removal_beeps > 0 && beeps_ >= p_.removal_beeps) {
            removal_waiting_ = false;
            out.push_back(Message{"F0", card_reply(7, 0)}.encode());
        }
        return out;
    }
    if (m.id == "5D") {
        if (b == "0") {
            std::string text = "TPX/" + p_.version + "/";
            text.resize(26, '0');
            return {"5D.0" + text + p_.key_mode + "000"};
        }
        if (b == "3") {
            return {"5D.0 " + p_.model};
        }
        if (b == "5") {
            return {std::string("5D.00") + (p_.contactless ? "C" : "0")};
        }
        return {"5D.1"};
    }
    if (m.id == "60") {
        if (b == "0") {
            if (!p_.has_loadid) {
                return {"60.1"};
            }
            std::string rec = p_.loadid;
            rec.resize(std::max(LOADID_RECORD, rec.size()), '\0');
            return {"60.0" + rec};
        }
        if (b == "2FF") {
            p_.has_loadid = false;
            p_.loadid.clear();
            return {"60.0"};
        }
        if (!b.empty() && b[0] == '1') {
            std::string id = b.substr(1);
            id.resize(std::min(id.find('\0'), id.size()));
            p_.has_loadid = true;
            p_.loadid = id;
            return {"60.0"};
        }
        return {"60.1"};
    }
    if (m.id == "68") {
        return {"68.0123"};
    }
    if (m.id == "69") {
        return {"69.000" + std::string("0123456789ABCDEF")};
    }
    if (m.id == "6C") {
        return {"6C.001"};
    }
    if (m.id == "6K") {
        return {"6K.0" + std::string(13, '0') + "2512" + std::string(5, '0') + "16" + "4761739001010010"};
    }
    if (m.id == "6E" || m.id == "6G") {
        std::string r = mac_block(m);
        return r.empty() ? std::vector<std::string>{} : std::vector<std::string>{r};
    }
    if (m.id == "6U") {
        if (b.size() >= 3) {
            unsigned n = std::stoul(b.substr(1, 2), nullptr, 16);
            return {p_.bitmaps.count(n) != 0 ? "6U.0" : "6U.3"};
        }
        return {"6U.1"};
    }
    if (m.id == "ER") {
        reboot = true;
        return {"ER.0"};
    }
    if (m.id == "F0") {
        std::string r = card(s, m);
        return r.empty() ? std::vector<std::string>{} : std::vector<std::string>{r};
    }
    // "72" and anything else: acknowledged only.
    return {};
}

void Terminal::on_timer(Session &s) {
    std::lock_guard<std::mutex> lk(m_);
    if (!removal_waiting_) {
        return;
    }
    removal_waiting_ = false;
    std::string out = Message{"F0", card_reply(7, 0)}.encode();
    s.send(out, Faults{});
    note("tx", out);
}

const Faults *Terminal::on_message(Session &s, const Msg &in) {
    std::lock_guard<std::mutex> lk(m_);
    Message m;
    if (!Message::parse(in.payload, m)) {
        note("rx", in.payload);
        return nullptr;
    }
    std::string shown = m.id + "." + m.body;
    note("rx", shown);
    if (m.id == "F1") {
        Vega v;
        if (!Vega::parse(m.body, v)) {
            return nullptr; // a broken frame is acknowledged and ignored
        }
        bool direct = v.type == 4 || v.type == 5 || v.type == 6;
        vega(s, v, m.body);
        // VEGA commands and acknowledgements have no link ACK.
        return direct ? &drop() : nullptr;
    }
    Fault copy;
    const Fault *f = take_fault(shown, copy);
    Fault none;
    const Fault &fault = f != nullptr ? *f : none;
    if (fault.silent || fault.no_ack) {
        note("nak", "no ack");
        return &drop();
    }
    if (fault.nak) {
        s.send_raw(std::string(1, NAK), Faults{}, "nak");
        note("nak", "");
        return &drop();
    }
    bool reboot = false;
    std::vector<std::string> replies = answer(s, m, reboot);
    if (!fault.reply.empty()) {
        replies = {fault.reply};
    }
    // The ACK goes out first, then the replies.
    s.send_raw(s.codec().ack(true), Faults{}, "ack");
    note("ack", "");
    for (const std::string &r : replies) {
        reply(s, r, fault);
    }
    if (reboot) {
        away(p_.reboot_ms);
        s.hang_up(p_.reboot_drop_ms);
        note("link", "reboot");
    }
    return &drop();
}

} // namespace termsim::tcpx
