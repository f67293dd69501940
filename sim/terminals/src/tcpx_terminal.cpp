// The simulated TCPX terminal: link-acknowledges every frame the host sends
// through its link messaging (not the VEGA frames of types 4, 5 and 6,
// which VEGA acknowledges itself), answers the generic messages of the
// TCPX table from its profile, drives the card reader's removal wait, runs
// VEGA sessions and plays the faults a test asked for.  Every message is
// recorded with the clock's time (the manual clock in tests).
#include "tcpx.h"

#include "terminal_mac.h"

#include <corlane/codec.h>
#include <corlane/common.h>
#include <corlane/json.h>

#include <cstdio>

namespace termsim::tcpx {

namespace {

constexpr char NAK = 0x15;
// The least length of the record a "60" read returns: a shorter load id is filled with NUL bytes,
// a longer one goes out whole.
constexpr size_t LOADID_RECORD = 300;
constexpr uint8_t SC_EMV_INIT = 0;
constexpr uint8_t SC_GET_VERSIONS = 19;
// In the rcode of an SC_EMV_INIT command this selects the init that carries no stream: no chunk is
// counted or collected, and the answer is the profile's init_file_rcode.
constexpr uint8_t RC_FROM_FILE = 8;
constexpr uint8_t RC_OK = 1;
// The host's answer to "go online" when the host could not be reached.
constexpr uint8_t RC_HOST_NOT_AVAILABLE = 162;

// on_message returns a pointer, so the object must outlive the call; hence the one static
// instance. Returning it tells the session to send no link ACK of its own, because on_message has
// sent one itself, withholds it on purpose, or the frame has none.
const Faults &drop() {
    static const Faults f = [] {
        Faults x;
        x.drop = true;
        return x;
    }();
    return f;
}

// The MAC the terminal computes with the MAC key it holds: the simulated
// terminals' one MAC over '1', the key and the data in Base64, which is how
// the payment server makes the MAC it hands the terminal to verify.
std::string mac_of(const std::string &key, const std::string &data) {
    std::unique_ptr<char, decltype(&Q_free)> b64(Q_bincodec_encode_alloc(0, data.data(), data.size(), 0),
                                                 &Q_free);
    // If the encoder returns null, the MAC is computed over '1' and the key alone.
    return simmac::terminal_mac("1" + key + (b64 ? b64.get() : ""));
}

std::string json_text(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            // The escape is six characters and a NUL, which fits the eight bytes of the buffer.
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// VEGA's service codes and rcodes the terminal uses.
enum : uint8_t {
    SC_START = 2,
    SC_SELECT_APPLICATION = 3,
    SC_SELECT_LANGUAGE = 5,
    SC_GET_AMOUNT = 6,
    SC_CONFIRM = 7,
    SC_GET_ONLINE_PIN = 8,
    SC_RELEASE_SSA = 9,
    SC_GO_ONLINE = 14,
    SC_STOP = 17,
    SC_CALL_BACK = 18,
    SC_START_CONTACTLESS = 25,
    RC_NONE = 255,
    RC_OFFLINE_PIN_OK = 12,
    RC_APPROVED = 2,
    RC_DECLINED = 3,
    RC_SEE_PHONE = 19,
};

std::string hexbytes(const std::string &hex) {
    std::string out;
    from_hex(hex, out);
    return out;
}

// A VEGA TLV: tag and length two bytes each, big-endian.
std::string vtlv(uint16_t tag, const std::string &v) {
    // The length field holds at most 65535. As an example, tag 0x8A with the two bytes 30 30
    // becomes 00 8A 00 02 30 30.
    std::string out;
    out += static_cast<char>(tag >> 8);
    out += static_cast<char>(tag & 0xFF);
    out += static_cast<char>(v.size() >> 8);
    out += static_cast<char>(v.size() & 0xFF);
    return out + v;
}

// An odd count gets a trailing F so that the digits pair up into bytes: "12345" becomes 12 34 5F.
// The 'D' separator of the track 2 tag is itself a hex digit, so it packs the same way.
std::string bcd_digits(std::string digits) {
    if (digits.size() % 2 != 0) {
        digits += "F";
    }
    return hexbytes(digits);
}

// Gives twelve digits in six bytes: "1050" becomes 00 00 00 00 10 50. An empty amount or one with
// a non-digit counts as zero, and of a longer one the last twelve digits are kept.
std::string bcd6(const std::string &amount) {
    std::string d = amount.find_first_not_of("0123456789") == std::string::npos ? amount : "0";
    if (d.size() > 12) {
        d = d.substr(d.size() - 12);
    }
    return hexbytes(std::string(12 - d.size(), '0') + d);
}

// The leading 2 tells the reader of the stripe that the card also has a chip, so the host may ask
// for the chip instead of taking the swipe.
std::string service_code(const Card &c) {
    return c.chip_stripe ? "201" : "101";
}

std::string track2_of(const Card &c) {
    return c.pan + "=" + c.exp + service_code(c) + "1143804400000";
}

std::string track1_of(const Card &c) {
    return "B" + c.pan + "^" + c.name + "^" + c.exp + service_code(c) + "0000000000000";
}

// The card reader's swipe data: track 2 then track 1, each character
// lowered to the reader's own code.
std::string swipe_data(const Card &c) {
    std::string t2 = track2_of(c), t1 = track1_of(c), out;
    // The length is a single byte. A 16-digit PAN with a four-digit expiry gives 16 + 1 + 4 + 3 +
    // 13 = 37 characters, so 0x25.
    out += static_cast<char>(t2.size());
    for (char ch : t2) {
        // Digits become 0 to 9 and the '=' separator (0x3D) becomes 0x0D.
        out += static_cast<char>(ch - 0x30);
    }
    out += '\0';
    out += static_cast<char>(t1.size());
    for (char ch : t1) {
        // Track 1 has letters, so its offset is 0x20: the leading 'B' (0x42) becomes 0x22 and '^'
        // (0x5E) becomes 0x3E.
        out += static_cast<char>(ch - 0x20);
    }
    return out;
}

std::string card_tags(const Card &c) {
    // The track 2 tag has the service code 201 fixed in its text, whatever chip_stripe says, since
    // chip_stripe governs just the stripe data. With a 16-digit PAN it is 37 digits, which
    // bcd_digits pads to 19 bytes.
    return vtlv(0x4F, hexbytes(c.aid)) + vtlv(0x5A, bcd_digits(c.pan)) + vtlv(0x5F24, hexbytes(c.exp)) +
           vtlv(0x57, bcd_digits(c.pan + "D" + c.exp + "2011143804400000"));
}

// The first byte is the EMV cardholder verification method: 42 online PIN, 01 PIN checked by the
// card, 1E signature, 1F none. A cvm value not tested here ends as none.
std::string cvm_results(const Card &c) {
    if (c.cvm == "pin") {
        return "420300";
    }
    if (c.cvm == "offline_pin") {
        return "010300";
    }
    return c.cvm == "signature" ? "1E0300" : "1F0302";
}

} // namespace

Terminal::Terminal(Profile p) : p_(std::move(p)) {}

bool Terminal::configure(Q_json_t *profile, ProfileReader &r) {
    std::lock_guard<std::mutex> lk(m_);
    // Reads into copies, so a profile that fails to read leaves the terminal as it was. The copy
    // starts from the current profile, so members that read_members does not set keep their
    // values.
    Profile p = p_;
    std::map<std::string, Fault> faults;
    if (!read_members(r, profile, p, faults)) {
        return false;
    }
    p_ = std::move(p);
    // Faults are merged by key: a new one replaces the old one of the same key, the others stay
    // armed until used or cleared.
    for (const auto &[k, f] : faults) {
        faults_[k] = f;
    }
    return true;
}

void Terminal::on_link(bool up) {
    std::lock_guard<std::mutex> lk(m_);
    // A new link is a terminal that (re)started: no session, no wait.
    session_open_ = false;
    // -1 means no command seen yet, so the first command on the new link is not taken for a
    // resend.
    last_host_seq_ = -1;
    removal_waiting_ = false;
    armed_swipe_ = armed_insert_ = armed_hybrid_ = tap_listening_ = false;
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

// Runs fn with m_ held, so fn must not call a method of this terminal that locks m_ as well;
// std::mutex cannot be taken twice by one thread.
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

// The prefix is matched against the text on_message recorded: "id.body" for a message that parsed,
// for example "5D.0", and the raw payload for one that did not.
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

// Drops just the records; the beep count, the init stream and the chunk count stay.
void Terminal::forget() {
    std::lock_guard<std::mutex> lk(m_);
    records_.clear();
}

size_t Terminal::count_received(const std::string &prefix) {
    return received(prefix).size();
}

// Returns the last stream whose final chunk has arrived. One still being loaded is collected in
// init_partial_ and does not show here.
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

// Takes no lock itself: callers hold m_.
void Terminal::note(const std::string &dir, const std::string &data) {
    records_.push_back(Record{now_ms(), dir, data});
}

// The fault of the longest key that starts the text (called with m_ held);
// a fault that is not silent applies once.
const Fault *Terminal::take_fault(const std::string &text, Fault &copy) {
    // Keys are prefixes: for the text "5D.0" the key "5D.0" beats "5D", an empty key matches any
    // text, and "vega:1" also catches service code 14.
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
    // The fault is copied before the erase, which would leave a pointer into the map dangling. The
    // returned pointer is to the caller's copy and lives as long as that does.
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
    rf.delay_ms = f.delay_ms;
    // A copies value of zero or less still sends one reply. Each copy is recorded, so a test sees
    // the repeats.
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
    // null tells a terminal without a load id from one whose load id is empty.
    out += "}, \"loadid\": " + (p_.has_loadid ? json_text(p_.loadid) : std::string("null"));
    out += ", \"session_open\": " + std::string(session_open_ ? "true" : "false");
    out += ", \"beeps\": " + std::to_string(beeps_) + "}";
    return out;
}

// A VEGA frame of the host (called with m_ held).
void Terminal::vega(Session &s, const Vega &v, const std::string &body) {
    // Type 4 is a host command. It is acknowledged first, under its own sequence number, and the
    // terminal's answer then goes out as a separate command numbered from own_seq_.
    if (v.type == 4) {
        Fault f;
        const Fault *ff = take_fault("vega:" + std::to_string(v.scode), f);
        if (ff == nullptr) {
            ff = take_fault("vega", f);
        }
        Fault none;
        const Fault &fault = ff != nullptr ? *ff : none;
        // Returns before last_host_seq_ is set, so the host's resend of this command is taken as
        // new and carried out. A no_ack fault is used up by then, while a silent one stays and
        // withholds the next acknowledgement too.
        if (fault.silent || fault.no_ack) {
            note("nak", "vega ack withheld");
            return;
        }
        // Must be compared before the next line stores the new number, otherwise each command
        // would look like a resend.
        bool repeat = last_host_seq_ == v.seq;
        last_host_seq_ = v.seq;
        // The offset makes the acknowledgement name a wrong command. The sum wraps within a byte:
        // 255 with an offset of 1 gives 0.
        uint8_t seq = static_cast<uint8_t>(v.seq + fault.ack_seq_offset);
        std::string ack = fault.ack_error != 0 ? Vega::ack_error(seq, static_cast<uint8_t>(fault.ack_error))
                                               : Vega::ack(seq);
        for (int i = 0; i < std::max(1, fault.ack_copies); ++i) {
            Message m{"F1", ack};
            s.send(m.encode(), Faults{});
            note("tx", m.encode());
        }
        if (repeat || fault.ack_error != 0 || fault.mute) {
            return; // a resend of a command already taken is only acknowledged again
        }
        if (v.scode == SC_EMV_INIT) {
            uint8_t rc = RC_OK;
            if (v.rcode == RC_FROM_FILE) {
                rc = static_cast<uint8_t>(p_.init_file_rcode);
                // A profile that refuses contactless starts with 164 is cured by one successful
                // init from file; other cless_rcode values stay in force.
                if (p_.cless_rcode == 164 && rc == RC_OK) {
                    p_.cless_rcode = 0; // its parameters are back
                }
            } else {
                // Each chunk takes the next code of init_rcodes, and chunks beyond the list get
                // RC_OK. The count is not restarted with a new stream, so a second load goes on
                // where the first stopped in the list.
                if (init_chunks_ < p_.init_rcodes.size()) {
                    rc = static_cast<uint8_t>(p_.init_rcodes[init_chunks_]);
                }
                ++init_chunks_;
                if (!v.data.empty()) {
                    // The first byte is a marker and the rest is payload; zero marks the last
                    // chunk. 01 "AB" followed by 00 "CD" gives "ABCD". The payload is kept even if
                    // the chunk is answered with an error code.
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
        // Card commands are answered through vega_send, which takes no fault. Of the fault, only
        // the fields applied above, to the acknowledgement and mute, act on them.
        if (v.scode != SC_GET_VERSIONS) {
            vega_card(s, v);
            return;
        }
        {
            std::string dat = p_.kernel;
            // The kernel name is cut or filled with '0' to exactly 16 characters.
            dat.resize(16, '0');
            Message m{"F1", Vega::command(own_seq_, SC_GET_VERSIONS, RC_OK, dat)};
            // A duplicated command must carry the same sequence number to look like a resend, so
            // the frame is built once and own_seq_ advances after the loop.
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
    // Of the session frames, type 2 opens and type 3 closes; another type changes nothing and is
    // answered with 0 unless the profile sets a result.
    uint8_t result = 0;
    if (v.type == 2) {
        // An open while a session is open is refused: the host closes it
        // first.
        if (session_open_) {
            result = 7;
        } else {
            session_open_ = true;
            // Both directions start numbering afresh with a session, so a first command that
            // reuses the last number of the old session is still carried out.
            last_host_seq_ = -1;
            own_seq_ = 0;
        }
    } else if (v.type == 3) {
        if (!session_open_) {
            result = 3;
        }
        tap_listening_ = false;
        // The closing frame goes out before the answer to the close, and only for a session that
        // is open; session_open_ is therefore cleared after this test.
        if (session_open_ && !p_.close_tags.empty()) {
            Message m{"F1", Vega::closing(own_seq_++, p_.close_tags)};
            s.send(m.encode(), Faults{});
            note("tx", m.encode());
        }
        session_open_ = false;
    }
    // Replaces just the result in the answer. The open or close above has already taken effect.
    if (p_.session_result != 0) {
        result = static_cast<uint8_t>(p_.session_result);
    }
    reply(s, Message{"F1", Vega::sync_answer(v.type, result)}.encode(), fault);
}

std::string Terminal::card(Session &s, const Message &m) {
    const std::string &b = m.body;
    // Bytes 2 and 5 are read below, so a shorter message gets the link ACK and no reply. An empty
    // string means the same throughout this method.
    if (b.size() < 6) {
        return "";
    }
    auto fn = static_cast<uint8_t>(b[2]);
    auto sub = static_cast<uint8_t>(b[5]);
    // Disarms the reader that the function names, 7 insert, 5 hybrid, otherwise swipe, and also
    // ends a removal wait, so neither the beeps nor the timer will report that card taken.
    if (sub == 18) {
        removal_waiting_ = false;
        (fn == 7 ? armed_insert_ : fn == 5 ? armed_hybrid_ : armed_swipe_) = false;
        return Message{"F0", card_reply(fn, 0)}.encode();
    }
    // Arming is not answered here. The card event follows when the host shows its card prompt, the
    // "58" message that begins with "A0", and answer() calls present_card.
    if (sub == 3 || sub == 7) {
        (fn == 7 ? armed_insert_ : fn == 5 ? armed_hybrid_ : armed_swipe_) = true;
        if (fn == 4 && swipe_next_) {
            // Asked to swipe after its chip was refused: the customer does.
            swipe_next_ = false;
            std::vector<std::string> out = present_card();
            return out.empty() ? "" : out[0];
        }
        return "";
    }
    if (fn == 5 && sub == 16) {
        return Message{"F0", card_reply(5, 0)}.encode();
    }
    if (fn == 7 && sub == 12) {
        // A card that stays in the reader is the case that waits. It is reported gone by on_timer
        // after removal_ms or by the "5B" count, whichever comes first.
        if (!p_.card_in || card_from_queue_) {
            // A customer's card comes out as soon as the terminal asks.
            p_.card_in = false;
            return Message{"F0", card_reply(7, 0)}.encode();
        }
        removal_waiting_ = true;
        // Beeps are counted from the start of this wait, since removal_beeps is compared with that
        // count.
        beeps_ = 0;
        // Without a removal time no timer is set, and the wait ends through the beeps or a cancel.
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
    // The body starts with this block's number and the last block's number, two hex digits each:
    // "0002" is the first of three blocks.
    unsigned block = std::stoul(b.substr(0, 2), nullptr, 16);
    unsigned last = std::stoul(b.substr(2, 2), nullptr, 16);
    std::string data;
    if (block == 0) {
        mac_verify_ = m.id == "6G";
        // Block 0 has a header. After the 22 characters skipped here, "6G" carries the 8-character
        // MAC to check, then both kinds have 4 more characters before the data. The data thus
        // starts at 26 for "6E" and at 34 for "6G".
        size_t at = 4 + 2 + 16;
        mac_given_ = mac_verify_ ? b.substr(at, 8) : "";
        at += mac_verify_ ? 8 : 0;
        data = b.size() > at + 4 ? b.substr(at + 4) : "";
        // Block 0 starts a new computation, so what an unfinished one left behind does not enter
        // this MAC.
        mac_data_.clear();
    } else {
        data = b.substr(4);
    }
    mac_data_ += data;
    // Earlier blocks give an empty answer, so the host gets just the link ACK for them.
    if (block < last) {
        return "";
    }
    // The MAC key's slot: "14" under master/session keys, else "02".
    auto key = p_.keys.find(p_.key_mode == 'M' ? "14" : "02");
    // A slot without a key is computed with an empty key instead of being refused.
    std::string mac = mac_of(key != p_.keys.end() ? key->second : "", mac_data_);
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
        // The first two characters name the slot, and the last 16 are left out of the stored key:
        // a body of 34 characters stores 16. A body under 18 characters stores an empty key.
        if (b.size() >= 2) {
            p_.keys[b.substr(0, 2)] = b.substr(2, b.size() >= 18 ? b.size() - 18 : 0);
        }
        return {"40.0"};
    }
    if (m.id == "50") {
        armed_swipe_ = false;
        return {"50.0"};
    }
    if (m.id == "56" || m.id == "6T") {
        return {m.id + ".0"};
    }
    if (m.id == "51") {
        std::string serial = p_.serial;
        serial.resize(16, ' ');
        return {"51.0 " + serial};
    }
    if (m.id == "58") {
        // Only a prompt whose body begins with "A0" waits for the customer; others are answered at
        // once.
        if (b.compare(0, 2, "A0") != 0) {
            return {"58.0"};
        }
        // The card prompt while the reader waits: the customer's card.
        if (armed_swipe_ || armed_insert_ || armed_hybrid_ || tap_listening_) {
            // "tap" is a marker between present_card and this method and must not reach the wire.
            // tap() sends the VEGA frame in its place, and no TCPX reply is returned.
            std::vector<std::string> out = present_card();
            if (!out.empty() && out[0] == "tap") {
                tap(s);
                out.clear();
            }
            return out;
        }
        // A yes/no prompt: the customer's next button, else yes.
        return press("58", "58.0F");
    }
    if (m.id == "5B") {
        beeps_++;
        std::vector<std::string> out = {"5B.0"};
        // With removal_beeps at 3, the third "5B" of the wait is answered with "5B.0" followed by
        // the card-removed event. Zero turns this way out off.
        if (removal_waiting_ && p_.removal_beeps > 0 && beeps_ >= p_.removal_beeps) {
            removal_waiting_ = false;
            p_.card_in = false;
            out.push_back(Message{"F0", card_reply(7, 0)}.encode());
        }
        return out;
    }
    if (m.id == "5D") {
        if (b == "0") {
            std::string text = "TPX/" + p_.version + "/";
            // Cut or filled with '0' to 26 characters, so the key mode that follows sits at a
            // fixed place.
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
            // The stored id ends at the first NUL, which strips the padding of a record read
            // earlier and written back. Without a NUL, find gives npos and min keeps the whole
            // string.
            id.resize(std::min(id.find('\0'), id.size()));
            p_.has_loadid = true;
            p_.loadid = id;
            return {"60.0"};
        }
        return {"60.1"};
    }
    if (m.id == "68") {
        // The customer's entry: the next button of the profile, else "123".
        return press("68", "68.0123");
    }
    if (m.id == "69") {
        // Queued entries are whole replies, id included, and are sent as they stand.
        if (!p_.pins.empty()) {
            std::string a = p_.pins.front();
            p_.pins.erase(p_.pins.begin());
            return {a};
        }
        return {"69.000" + std::string("0123456789ABCDEF")};
    }
    if (m.id == "6C") {
        return press("6C", "6C.001");
    }
    if (m.id == "6K") {
        Card c;
        c.pan = "4761739001010010";
        c.exp = "2512";
        // Takes the front card only if it is a keyed one. Another kind stays queued for the card
        // prompt, and the built-in card is used.
        if (!p_.cards.empty() && p_.cards.front().kind == "keyed") {
            c = p_.cards.front();
            p_.cards.erase(p_.cards.begin());
        }
        char len[8];
        // The PAN's length goes in front of it as two decimal digits, "16" for the built-in card.
        std::snprintf(len, sizeof len, "%02zu", c.pan.size());
        return {"6K.0" + std::string(13, '0') + c.exp + std::string(5, '0') + len + c.pan};
    }
    if (m.id == "6E" || m.id == "6G") {
        std::string r = mac_block(m);
        return r.empty() ? std::vector<std::string>{} : std::vector<std::string>{r};
    }
    if (m.id == "6U") {
        if (b.size() >= 3) {
            // Characters 1 and 2 are the bitmap's number in hex; the reply tells whether the
            // profile has that bitmap.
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

std::vector<std::string> Terminal::press(const std::string &id, const std::string &usual) {
    std::string button = take_button(id);
    if (button.empty()) {
        return {usual};
    }
    // A queued button that is just the id and a dot, such as "58.", stands for a customer who does
    // nothing: the host gets the link ACK and no reply.
    if (button.size() == id.size() + 1) {
        return {}; // nobody answers
    }
    return {button};
}

std::string Terminal::take_button(const std::string &id) {
    // Only the front of the queue is looked at. A button meant for another message stays there and
    // holds back those behind it, so a test must queue buttons in the order the host will ask.
    if (p_.buttons.empty() || p_.buttons.front().compare(0, id.size() + 1, id + ".") != 0) {
        return "";
    }
    std::string b = p_.buttons.front();
    p_.buttons.erase(p_.buttons.begin());
    return b;
}

// The next card at the card prompt: the card reader's or the tap's event,
// "58.0D" for a customer who cancels, nothing when nobody comes ("tap"
// stands for VEGA's first message of a tapped card).
std::vector<std::string> Terminal::present_card() {
    Card c;
    card_from_queue_ = false;
    if (!p_.cards.empty()) {
        c = p_.cards.front();
        // The entry is used up even if it is "none" or "cancel", so the next prompt meets the next
        // card in the queue. Those two leave the reader armed.
        p_.cards.erase(p_.cards.begin());
        card_from_queue_ = true;
    }
    if (c.kind == "none") {
        return {};
    }
    if (c.kind == "cancel") {
        return {"58.0D"};
    }
    bool hybrid = p_.model.compare(0, 6, "iUP250") == 0;
    if (c.kind == "swipe" || c.kind == "keyed") {
        // An armed hybrid reader reports a swipe as function 5 with a zero byte before the track
        // data; otherwise the swipe is reported as function 4.
        if (hybrid && armed_hybrid_) {
            armed_hybrid_ = false;
            return {Message{"F0", card_reply(5, 0, std::string(1, '\0') + swipe_data(c))}.encode()};
        }
        armed_swipe_ = false;
        return {Message{"F0", card_reply(4, 0, swipe_data(c))}.encode()};
    }
    if (c.kind == "tap") {
        card_ = c;
        have_card_ = true;
        // Makes a card with see_phone start with its first tap again.
        retap_ = false;
        return {"tap"};
    }
    // A chip card goes into the reader.
    card_ = c;
    // A failed insert leaves no usable card; a later SC_START then goes on with a default Card.
    have_card_ = c.insert_status == '0';
    p_.card_in = true;
    card_from_queue_ = !c.stays; // the customer takes it out when asked
    if (hybrid && armed_hybrid_) {
        armed_hybrid_ = false;
        return {Message{"F0", card_reply(5, c.insert_status == '0' ? 1 : 0,
                                         std::string(1, static_cast<char>(c.insert_status)))}
                    .encode()};
    }
    armed_insert_ = false;
    return {Message{"F0", card_reply(7, c.insert_status)}.encode()};
}

// Numbers the frame from own_seq_ and sends it without faults. It expects m_ to be held.
void Terminal::vega_send(Session &s, uint8_t scode, uint8_t rcode, const std::string &data) {
    Message m{"F1", Vega::command(own_seq_++, scode, rcode, data)};
    s.send(m.encode(), Faults{});
    note("tx", m.encode());
}

// VEGA's first message for a tapped card.
void Terminal::tap(Session &s) {
    // The first tap ends with RC_SEE_PHONE. card_ and retap_ are kept, so the host's next
    // contactless start brings the same card back here and it goes on past this test.
    if (card_.see_phone && !retap_) {
        retap_ = true;
        vega_send(s, SC_STOP, RC_SEE_PHONE, vtlv(0x4F, hexbytes(card_.aid)));
        return;
    }
    if (card_.cvm == "pin") {
        vega_send(s, SC_GET_ONLINE_PIN, RC_NONE, "");
        return;
    }
    go_online_or_decide(s);
}

// The chip's first decision: online, or offline by its outcome.
void Terminal::go_online_or_decide(Session &s) {
    const Card &c = card_;
    std::string tags = card_tags(c) + vtlv(0x9F02, bcd6(amount_.empty() ? "0" : amount_)) +
                       vtlv(0x9F26, hexbytes("1122334455667788")) + vtlv(0x9F36, hexbytes("0001")) +
                       vtlv(0x9F10, hexbytes("06010A03A00000")) + vtlv(0x9F37, hexbytes("12345678")) +
                       vtlv(0x95, hexbytes("0000000000")) + vtlv(0x9F34, hexbytes(cvm_results(c)));
    if (c.kind == "tap") {
        std::string result = c.msd ? "0101" : c.cvm == "pin" ? "8800" : "0402";
        tags += vtlv(0xFF0B, hexbytes(result)) + vtlv(0xFF18, hexbytes("0000"));
    }
    // The order decides which setting wins: a forced stop code comes before an offline decision,
    // and that before going online.
    if (c.continue_stop != 0) {
        vega_send(s, SC_STOP, static_cast<uint8_t>(c.continue_stop), tags);
        return;
    }
    if (c.offline) {
        // The cryptogram information byte: 40 is an offline approval, 00 a decline, and 80, used
        // below, a request to go online.
        tags += vtlv(0x9F27, hexbytes(c.outcome == 'A' ? "40" : "00"));
        vega_send(s, SC_STOP, c.outcome == 'A' ? RC_APPROVED : RC_DECLINED, tags);
        return;
    }
    vega_send(s, SC_GO_ONLINE, RC_NONE, tags + vtlv(0x9F27, hexbytes("80")));
}

// One VEGA command of the host in a card transaction (called with m_ held,
// after its acknowledgement went out).
void Terminal::vega_card(Session &s, const Vega &v) {
    // The host answers a command under the same service code, and that code picks the next step. A
    // chip card goes from start through language, application, amount and call-back to its PIN
    // steps, then online and to the stop. State between the steps is in card_, amount_ and
    // pin_step_.
    switch (v.scode) {
    case SC_START_CONTACTLESS:
        // A refused start leaves tap_listening_ unset, so the card prompt does not present a card
        // for the tap reader.
        if (p_.cless_rcode != 0) {
            vega_send(s, SC_STOP, static_cast<uint8_t>(p_.cless_rcode), "");
            return;
        }
        tap_listening_ = true;
        vega_send(s, SC_START_CONTACTLESS, 1, "");
        if (retap_ && have_card_ && card_.kind == "tap") {
            // The customer looked at the phone and taps again.
            tap(s);
        }
        return;
    case SC_START: {
        // A host that starts without a card having been presented gets a default Card.
        if (!have_card_) {
            card_ = Card{};
            have_card_ = true;
        }
        pin_step_ = 0;
        if (card_.start_stop != 0) {
            // After this stop code, the next arming of the swipe reader presents the next queued
            // card at once, without waiting for a prompt.
            swipe_next_ = card_.start_stop == 157;
            vega_send(s, SC_STOP, static_cast<uint8_t>(card_.start_stop), card_.start_stop_tags);
            return;
        }
        vega_send(s, SC_SELECT_LANGUAGE, RC_NONE, card_.language);
        return;
    }
    case SC_SELECT_LANGUAGE: {
        std::string list;
        // Entries are a length byte and "label\naid", the card's own application first: "AB\nA0"
        // goes out with the length 05.
        std::vector<std::string> apps = {card_.label + "\n" + card_.aid};
        apps.insert(apps.end(), card_.apps.begin(), card_.apps.end());
        for (const std::string &a : apps) {
            list += static_cast<char>(a.size());
            list += a;
        }
        vega_send(s, SC_SELECT_APPLICATION, RC_NONE, list);
        return;
    }
    case SC_SELECT_APPLICATION: {
        size_t lf = v.data.find('\n');
        // The host's choice comes back in the form it was listed. Without a newline the card's own
        // label and AID stay.
        if (lf != std::string::npos) {
            card_.label = v.data.substr(0, lf);
            card_.aid = v.data.substr(lf + 1);
        }
        if (card_.confirm) {
            vega_send(s, SC_CONFIRM, RC_NONE, card_.label);
        } else {
            vega_send(s, SC_GET_AMOUNT, RC_NONE, "");
        }
        return;
    }
    case SC_GET_AMOUNT:
        // Byte 0 is the amount's length, byte 1 is skipped and the digits start at byte 2. Data of
        // two bytes or less gives no amount, which go_online_or_decide later sends as zero.
        amount_ = v.data.size() > 2 ? v.data.substr(2, static_cast<uint8_t>(v.data[0])) : "";
        vega_send(s, SC_CALL_BACK, 3,
                  card_tags(card_) + vtlv(0x50, card_.label) + vtlv(0x5F20, card_.name) +
                      vtlv(0x82, hexbytes("3C00")) + vtlv(0x95, hexbytes("0000000000")));
        return;
    case SC_CONFIRM: {
        // This code serves two exchanges, told apart by the card's cvm: the confirmation of the
        // application, and the steps of an offline PIN.
        if (card_.cvm != "offline_pin") {
            // The application's confirmation: refused ends the start.
            if (v.rcode == 1) {
                vega_send(s, SC_GET_AMOUNT, RC_NONE, "");
            } else {
                vega_send(s, SC_STOP, 0, "");
            }
            return;
        }
        // With one entry in pin_results, SC_RELEASE_SSA sends it and sets pin_step_ to 1. The next
        // confirm sends RC_OFFLINE_PIN_OK and sets 2, and the one after that moves on to the
        // decision.
        if (pin_step_ < card_.pin_results.size()) {
            vega_send(s, SC_CONFIRM, static_cast<uint8_t>(card_.pin_results[pin_step_++]), "");
        } else if (pin_step_ == card_.pin_results.size()) {
            ++pin_step_;
            vega_send(s, SC_CONFIRM, RC_OFFLINE_PIN_OK, "");
        } else {
            go_online_or_decide(s);
        }
        return;
    }
    case SC_CALL_BACK:
        if (card_.cvm == "pin") {
            vega_send(s, SC_GET_ONLINE_PIN, RC_NONE, "");
        } else if (card_.cvm == "offline_pin") {
            vega_send(s, SC_RELEASE_SSA, RC_NONE, "");
        } else {
            go_online_or_decide(s);
        }
        return;
    case SC_GET_ONLINE_PIN:
        go_online_or_decide(s);
        return;
    case SC_RELEASE_SSA:
        pin_step_ = 0;
        if (!card_.pin_results.empty()) {
            vega_send(s, SC_CONFIRM, static_cast<uint8_t>(card_.pin_results[pin_step_++]), "");
        } else {
            // The OK is already sent here, so the step is put past the end of the empty list; left
            // at 0, the next confirm would send it a second time.
            pin_step_ = 1;
            vega_send(s, SC_CONFIRM, RC_OFFLINE_PIN_OK, "");
        }
        return;
    case SC_GO_ONLINE: {
        // The host's answer code comes back in the final tags; a host that
        // was not reached leaves the kernel's own: "Y3" approved or "Z3"
        // declined offline.
        bool approved = card_.outcome == 'A';
        std::string arc = v.rcode == RC_HOST_NOT_AVAILABLE ? (approved ? "5933" : "5A33") : "3030";
        // Walks the two-byte tag and length pairs: 00 8A 00 02 30 35 sets arc to "3035". A value
        // that runs past the end is ignored and ends the loop, and if tag 8A comes twice the last
        // one counts.
        for (size_t at = 0; at + 4 <= v.data.size();) {
            unsigned tag = static_cast<uint8_t>(v.data[at]) << 8 | static_cast<uint8_t>(v.data[at + 1]);
            size_t len = static_cast<uint8_t>(v.data[at + 2]) << 8 | static_cast<uint8_t>(v.data[at + 3]);
            if (tag == 0x8A && at + 4 + len <= v.data.size()) {
                arc = to_hex(v.data.substr(at + 4, len));
            }
            at += 4 + len;
        }
        vega_send(s, SC_STOP, approved ? RC_APPROVED : RC_DECLINED,
                  vtlv(0x9F26, hexbytes("8877665544332211")) +
                      vtlv(0x9F27, hexbytes(approved ? "40" : "00")) + vtlv(0x8A, hexbytes(arc)));
        // The transaction is over, so a new start must not pick up this card again.
        have_card_ = false;
        return;
    }
    case SC_STOP:
        tap_listening_ = false;
        return;
    default:
        return;
    }
}

void Terminal::on_timer(Session &s) {
    std::lock_guard<std::mutex> lk(m_);
    // Beeps or a cancel may have ended the wait already while the timer ran on; the card must not
    // be reported taken twice.
    if (!removal_waiting_) {
        return;
    }
    // The customer took the card: a later removal wait is answered at once.
    removal_waiting_ = false;
    p_.card_in = false;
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
    // This "id.body" text is both what records show and what fault keys are matched against.
    std::string shown = m.id + "." + m.body;
    note("rx", shown);
    if (m.id == "F1") {
        Vega v;
        if (!Vega::parse(m.body, v)) {
            return nullptr; // a broken frame is acknowledged and ignored
        }
        // Session frames are not in this group. For them the null return leaves the link ACK to
        // the session.
        bool direct = v.type == 4 || v.type == 5 || v.type == 6;
        vega(s, v, m.body);
        // VEGA commands and acknowledgements have no link ACK.
        return direct ? &drop() : nullptr;
    }
    Fault copy;
    const Fault *f = take_fault(shown, copy);
    Fault none;
    const Fault &fault = f != nullptr ? *f : none;
    // The message is recorded but not acted on. A no_ack fault has been used up, so the host's
    // resend is answered; a silent one stays and swallows the resends as well.
    if (fault.silent || fault.no_ack) {
        note("nak", "no ack");
        return &drop();
    }
    if (fault.nak) {
        s.send_raw(std::string(1, NAK), Faults{}, "nak");
        note("nak", "");
        return &drop();
    }
    // The host sees its message acknowledged, but it is not carried out and no reply follows.
    if (fault.mute) {
        s.send_raw(s.codec().ack(true), Faults{}, "ack");
        note("ack", "");
        return &drop();
    }
    bool reboot = false;
    std::vector<std::string> replies = answer(s, m, reboot);
    // Only the wire reply is replaced. answer() has already run, so a "40" with a made-up reply
    // still stores its key.
    if (!fault.reply.empty()) {
        replies = {fault.reply};
    }
    // The ACK goes out first, then the replies.
    s.send_raw(s.codec().ack(true), Faults{}, "ack");
    note("ack", "");
    for (const std::string &r : replies) {
        reply(s, r, fault);
    }
    // Comes after the replies, so "ER.0" is sent before the link is hung up.
    if (reboot) {
        away(p_.reboot_ms);
        s.hang_up(p_.reboot_drop_ms);
        note("link", "reboot");
    }
    return &drop();
}

} // namespace termsim::tcpx
