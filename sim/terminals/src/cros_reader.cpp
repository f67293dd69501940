// The simulated CROS reader: its handshake answers per link, the device
// info, the EMV settings and slots, the cancel (answered, refused or
// never), the prompts, and requests of its own after chosen commands; all
// from a profile.  Its payments are in cros_cards.
#include "cros.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace termsim::cros {

namespace {

// Four decimal digits in two bytes: 1024 becomes 10 24.
std::string bcd4(size_t v) {
    std::string out;
    out += static_cast<char>((v / 1000 % 10) << 4 | (v / 100 % 10));
    out += static_cast<char>((v / 10 % 10) << 4 | (v % 10));
    return out;
}

// Gives the form in which the profile's "after" member names commands, so answer() can look one up
// directly.
std::string hex4(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v);
    return b;
}

// The length of the tag at the start of b (0 when it ends early).
size_t tag_len(const std::string &b, size_t at) {
    size_t i = at;
    if (i >= b.size()) {
        return 0;
    }
    // Low five bits all set announce more tag bytes, and a set high bit in those announces yet
    // another: 57 is one byte long, 9F 02 two, DF 85 23 three.
    if ((static_cast<uint8_t>(b[i++]) & 0x1F) == 0x1F) {
        while (i < b.size() && (static_cast<uint8_t>(b[i]) & 0x80) != 0) {
            ++i;
        }
        ++i;
    }
    // When the last tag byte is missing, i has stepped past the end, and the tag counts as cut
    // short.
    return i <= b.size() ? i - at : 0;
}

// The tag names listed one after another (DF0A), as hex.
std::vector<std::string> tag_list(const std::string &b) {
    std::vector<std::string> out;
    for (size_t i = 0; i < b.size();) {
        size_t tl = tag_len(b, i);
        // A tag cut short ends the list; the tags before it are kept. Going on with a length of 0
        // would never advance i.
        if (tl == 0) {
            break;
        }
        out.push_back(upper_hex(b.substr(i, tl)));
        i += tl;
    }
    return out;
}

// Empty input gives 0, which is how load() sees a slot number the host left out.
uint64_t big_endian(const std::string &b) {
    uint64_t v = 0;
    for (unsigned char c : b) {
        v = v << 8 | c;
    }
    return v;
}

} // namespace

// The verdict of from_hex is dropped here, so a caller that must tell bad hex from good has to
// test the text itself, as configure does.
std::string bytes_of(const std::string &hex) {
    std::string out;
    from_hex(hex, out);
    return out;
}

std::string upper_hex(const std::string &b) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : b) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// The top-level BER-TLV objects of the data: tag (hex) and value; it
// stops where the data ends early.
std::vector<std::pair<std::string, std::string>> walk(const std::string &data) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t i = 0;
    while (i < data.size()) {
        size_t tl = tag_len(data, i);
        // At least one length byte has to follow the tag, or the read below would run past the
        // end.
        if (tl == 0 || i + tl >= data.size()) {
            break;
        }
        std::string tag = upper_hex(data.substr(i, tl));
        i += tl;
        size_t len = static_cast<uint8_t>(data[i++]);
        // Long form: the low seven bits count the length bytes that follow, so 82 01 2C means 300
        // bytes of value.
        if (len & 0x80) {
            size_t k = len & 0x7F;
            len = 0;
            for (; k > 0 && i < data.size(); --k) {
                len = len << 8 | static_cast<uint8_t>(data[i++]);
            }
        }
        // i is at most data.size() here, so the subtraction cannot wrap, whereas i + len could for
        // a huge length.
        if (len > data.size() - i) {
            break;
        }
        out.emplace_back(tag, data.substr(i, len));
        i += len;
    }
    return out;
}

// The value of a top-level object of the data (tag given in hex); empty
// when absent.
std::string find_tlv(const std::string &data, const std::string &tag_hex) {
    // The first match wins, and the tag has to be given in upper case, as walk() writes it. Nested
    // objects are not searched: a caller passes the value of the outer object, as load() does with
    // E1.
    for (auto &[tag, v] : walk(data)) {
        if (tag == tag_hex) {
            return v;
        }
    }
    return "";
}

// Two digits a byte, high half first: 12 34 gives 1234. An absent tag, being empty, counts as 0.
int64_t from_bcd(const std::string &b) {
    int64_t v = 0;
    for (char c : b) {
        auto u = static_cast<uint8_t>(c);
        v = v * 100 + (u >> 4) * 10 + (u & 15);
    }
    return v;
}

// Fills twelve digits from the last byte backwards: 1250 becomes 00 00 00 00 12 50. Digits beyond
// twelve are lost, which is why configure caps input_amount.
std::string bcd6(int64_t v) {
    std::string out(6, '\0');
    for (size_t i = 6; i-- > 0;) {
        out[i] = static_cast<char>((v / 10 % 10) << 4 | (v % 10));
        v /= 100;
    }
    return out;
}

namespace {

// A tag map from an object of hex texts; false on a text that is no hex.
bool read_tags(Q_json_t *obj, Tags &into, std::string &bad) {
    for (size_t i = 0; i < Q_json_count(obj); ++i) {
        Q_json_t *m = Q_json_at(obj, i);
        std::string v;
        const char *t = Q_json_text(m);
        if (Q_json_type(m) != Q_JSON_STRING || !from_hex(t != nullptr ? t : "", v)) {
            bad = Q_json_key(m);
            return false;
        }
        std::string key = Q_json_key(m);
        // Keys are raised to upper case because lookups compare them with what upper_hex makes of
        // the host's tags; a lower-case key would never match.
        for (char &c : key) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        into[key] = v;
    }
    return true;
}

// A text as a JSON string.
std::string json_str(const std::string &t) {
    std::string out = "\"";
    for (unsigned char c : t) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            // JSON forbids raw control characters inside a string. Bytes from 0x20 up go out
            // unchanged, so UTF-8 text survives.
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04X", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string json_tags(const Tags &t) {
    std::string out = "{";
    for (auto &[tag, v] : t) {
        // A size above 1 means an entry already follows the opening brace, so a comma is due.
        out += (out.size() > 1 ? ", \"" : "\"") + tag + "\": \"" + upper_hex(v) + "\"";
    }
    return out + "}";
}

} // namespace

// The slots a load writes, as the member "slots" of a profile or of the
// state: {"loadid": text, "term_tags": {tag: hex}, "aid_slots": [{tag:
// hex}], "capks": [{"slot", "rid", "index", "exponent", "modulus",
// "checksum"}]}.
static bool read_slots(Q_json_t *o, Profile &p, ProfileReader &r) {
    // Without "slots" the profile stays as it is. Of the lists inside, one that is present
    // replaces its old contents entirely, and one that is absent leaves them alone.
    Q_json_t *v = Q_json_get(o, "slots");
    if (v == nullptr) {
        return true;
    }
    if (Q_json_type(v) != Q_JSON_OBJECT) {
        return r.fail("profile.slots", "not an object");
    }
    if (!r.only(v, "profile.slots", {"loadid", "term_tags", "aid_slots", "capks"}) ||
        !r.str(v, "loadid", "profile.slots", p.loadid)) {
        return false;
    }
    std::string bad;
    if (Q_json_t *t = Q_json_get(v, "term_tags"); t != nullptr) {
        p.term_tags.clear();
        if (Q_json_type(t) != Q_JSON_OBJECT || !read_tags(t, p.term_tags, bad)) {
            return r.fail("profile.slots.term_tags", "\"" + bad + "\" is not hex");
        }
    }
    if (Q_json_t *a = Q_json_get(v, "aid_slots"); a != nullptr) {
        if (Q_json_type(a) != Q_JSON_ARRAY) {
            return r.fail("profile.slots.aid_slots", "not an array");
        }
        p.aid_slots.clear();
        // The position in the array is what identifies an AID slot: the host's slot 1 in commands
        // 0x8270 and 0x8272 is entry 0 here, so the order must be kept.
        for (size_t i = 0; i < Q_json_count(a); ++i) {
            Tags t;
            Q_json_t *e = Q_json_at(a, i);
            if (Q_json_type(e) != Q_JSON_OBJECT || !read_tags(e, t, bad)) {
                return r.fail("profile.slots.aid_slots",
                              "entry " + std::to_string(i) + " is not an object of hex");
            }
            p.aid_slots.push_back(t);
        }
    }
    if (Q_json_t *a = Q_json_get(v, "capks"); a != nullptr) {
        if (Q_json_type(a) != Q_JSON_ARRAY) {
            return r.fail("profile.slots.capks", "not an array");
        }
        p.capks.clear();
        for (size_t i = 0; i < Q_json_count(a); ++i) {
            Q_json_t *e = Q_json_at(a, i);
            std::string where = "profile.slots.capks." + std::to_string(i);
            Capk k;
            int64_t slot = 0;
            std::string rid, index, ex, mod, sum;
            if (Q_json_type(e) != Q_JSON_OBJECT ||
                !r.only(e, where, {"slot", "rid", "index", "exponent", "modulus", "checksum"}) ||
                !r.integer(e, "slot", where, slot) || !r.str(e, "rid", where, rid) ||
                !r.str(e, "index", where, index) || !r.str(e, "exponent", where, ex) ||
                !r.str(e, "modulus", where, mod) || !r.str(e, "checksum", where, sum)) {
                return r.fail(where, "not a key");
            }
            // A slot number is sent to the host as a single byte, hence the limit of 255.
            if (slot > 255 || !from_hex(rid, k.rid) || !from_hex(index, k.index) ||
                !from_hex(ex, k.exponent) || !from_hex(mod, k.modulus) || !from_hex(sum, k.checksum)) {
                return r.fail(where, "slot above 255 or a value that is no hex");
            }
            k.slot = static_cast<int>(slot);
            p.capks.push_back(k);
        }
    }
    return true;
}

// The customer's buttons: {"confirm": [answers]}.
static bool read_buttons(Q_json_t *o, Profile &p, ProfileReader &r) {
    Q_json_t *v = Q_json_get(o, "buttons");
    if (v == nullptr) {
        return true;
    }
    // The object must have "confirm" and nothing else; whatever differs ends up as a null list and
    // is refused below.
    Q_json_t *list =
        Q_json_type(v) == Q_JSON_OBJECT && Q_json_count(v) == 1 ? Q_json_get(v, "confirm") : nullptr;
    if (list == nullptr || Q_json_type(list) != Q_JSON_ARRAY) {
        return r.fail("profile.buttons", "not {\"confirm\": [answers]}");
    }
    p.confirm_buttons.clear();
    for (size_t i = 0; i < Q_json_count(list); ++i) {
        Q_json_t *e = Q_json_at(list, i);
        const char *t = Q_json_text(e);
        char *end = nullptr;
        long n = t != nullptr ? std::strtol(t, &end, 10) : -1;
        // The order of the tests matters: a missing text leaves both end and t null, so the check
        // of *end is not reached. Text left over after the digits, as in 1.5, is refused too.
        if (Q_json_type(e) != Q_JSON_NUMBER || end == t || *end != '\0' || n < 0 || n > 255) {
            return r.fail("profile.buttons.confirm",
                          "entry " + std::to_string(i) + " is not an answer 0-255");
        }
        // prompt() uses these up in order, one for each confirmation asked.
        p.confirm_buttons.push_back(static_cast<int>(n));
    }
    return true;
}

namespace {

// Both are ten bytes long, the size in which Codec::next cuts the handshake writes, so handshake()
// can compare whole payloads.
const std::string BT_OPEN = bytes_of("5507003F000003E801CE");
const std::string BT_FINAL = bytes_of("AA508000031003E84BBB");

} // namespace

// The payload bytes a packet may hold. On HID a block has to fit one report beside the report
// byte, four header bytes and the CRC: a report of 64 leaves 58, and a larger or zero setting is
// brought down to that. On other links zero stands for 1024.
size_t Reader::block_size() const {
    size_t n = p_.block_size;
    if (link().kind == Link::HID) {
        size_t fit = link().report_size > 6 ? link().report_size - 6 : 1;
        n = n == 0 || n > fit ? fit : n;
    }
    return n == 0 ? 1024 : n;
}

// Reads a profile over the present one. Texts and booleans go straight into p_, while most numbers
// pass through wide locals and are stored after the range checks, so a false return can leave p_
// partly changed.
bool Reader::configure(Q_json_t *o, ProfileReader &r) {
    std::lock_guard<std::mutex> lk(m_);
    Profile &p = p_;
    // The locals start from the current values, because all of them are written back at the end.
    int64_t block = static_cast<int64_t>(p.block_size), refusals = p.cancel_refusals, naks = p.nak_blocks,
            nibble = p.cancel_refusal_nibble, result = p.complete_result, display = p.display_result,
            input = p.input_result, confirm = p.confirm_answer, entry = p.entry_status, tip = p.tip_choice,
            page = static_cast<int64_t>(p.capk_page);
    // The chain stops at the first failure. A new profile member needs its name in this list as
    // well as a read further down.
    if (!r.only(o, "profile",
                {"model",
                 "firmware",
                 "kernel",
                 "serial",
                 "hwver",
                 "ksn_pin",
                 "ksn_emv",
                 "ksn_msr",
                 "battery",
                 "battery_level",
                 "loadid",
                 "termcaps",
                 "termtype",
                 "addtermcaps",
                 "block_size",
                 "final_without_block_size",
                 "final_block_size_at_end",
                 "final_block_size_raw",
                 "bt_preamble",
                 "bt_long_block",
                 "cancel_refusals",
                 "cancel_refusal_nibble",
                 "cancel_silent",
                 "complete_declines",
                 "complete_result",
                 "after",
                 "silent",
                 "nak_blocks",
                 "display_result",
                 "input_result",
                 "confirm_answer",
                 "entry_status",
                 "input_amount",
                 "tip_choice",
                 "capk_page",
                 "capk_list_cut",
                 "load_refused",
                 "slots",
                 "cards",
                 "buttons"}) ||
        !r.str(o, "model", "profile", p.model) || !r.str(o, "firmware", "profile", p.firmware) ||
        !r.str(o, "kernel", "profile", p.kernel) || !r.str(o, "serial", "profile", p.serial) ||
        !r.str(o, "hwver", "profile", p.hwver) || !r.str(o, "ksn_pin", "profile", p.ksn_pin) ||
        !r.str(o, "ksn_emv", "profile", p.ksn_emv) || !r.str(o, "ksn_msr", "profile", p.ksn_msr) ||
        !r.str(o, "battery", "profile", p.battery) ||
        !r.str(o, "battery_level", "profile", p.battery_level) || !r.str(o, "loadid", "profile", p.loadid) ||
        !r.str(o, "termcaps", "profile", p.termcaps) || !r.str(o, "termtype", "profile", p.termtype) ||
        !r.str(o, "addtermcaps", "profile", p.addtermcaps) || !r.integer(o, "block_size", "profile", block) ||
        !r.boolean(o, "final_without_block_size", "profile", p.final_without_block_size) ||
        !r.boolean(o, "final_block_size_at_end", "profile", p.final_block_size_at_end) ||
        !r.str(o, "final_block_size_raw", "profile", p.final_block_size_raw) ||
        !r.boolean(o, "bt_preamble", "profile", p.bt_preamble) ||
        !r.boolean(o, "bt_long_block", "profile", p.bt_long_block) ||
        !r.integer(o, "cancel_refusals", "profile", refusals) ||
        !r.integer(o, "cancel_refusal_nibble", "profile", nibble) ||
        !r.boolean(o, "cancel_silent", "profile", p.cancel_silent) ||
        !r.boolean(o, "complete_declines", "profile", p.complete_declines) ||
        !r.integer(o, "complete_result", "profile", result) || !r.texts(o, "after", "profile", p.after) ||
        !r.boolean(o, "silent", "profile", p.silent) || !r.integer(o, "nak_blocks", "profile", naks) ||
        !r.integer(o, "display_result", "profile", display) ||
        !r.integer(o, "input_result", "profile", input) ||
        !r.integer(o, "confirm_answer", "profile", confirm) ||
        !r.integer(o, "entry_status", "profile", entry) ||
        !r.integer(o, "input_amount", "profile", p.input_amount) ||
        !r.integer(o, "tip_choice", "profile", tip) || !r.integer(o, "capk_page", "profile", page) ||
        !r.boolean(o, "capk_list_cut", "profile", p.capk_list_cut) ||
        !r.str(o, "load_refused", "profile", p.load_refused) || !read_slots(o, p, r) ||
        !read_cards(o, p, r) || !read_buttons(o, p, r)) {
        return false;
    }
    // Checked here because handshake and command answers later decode these texts through
    // bytes_of, which reports no error.
    for (const std::string *hex : {&p.ksn_pin, &p.ksn_emv, &p.ksn_msr, &p.battery, &p.termcaps, &p.termtype,
                                   &p.addtermcaps, &p.final_block_size_raw}) {
        std::string b;
        if (!from_hex(*hex, b)) {
            return r.fail("profile", "\"" + *hex + "\" is not hex");
        }
    }
    // The handshake announces the block size with bcd4, which has room for four digits.
    if (block > 9999) {
        return r.fail("profile.block_size", "more than four digits");
    }
    if (nibble > 15 || result > 255) {
        return r.fail("profile", "cancel_refusal_nibble or complete_result out of range");
    }
    // prompt() sends these values as single bytes, so a larger one would be cut to its low eight
    // bits.
    for (int64_t v : {display, input, confirm, entry}) {
        if (v < 0 || v > 255) {
            return r.fail("profile", "a prompt's result byte out of range");
        }
    }
    // A page of 0 would make the key list empty from whatever position the host asks.
    if (page < 1 || page > 255) {
        return r.fail("profile.capk_page", "not 1-255");
    }
    p.capk_page = static_cast<size_t>(page);
    // The tip choice selects one of three percentage tags, and twelve digits are all that bcd6 can
    // hold.
    if (tip < 1 || tip > 3 || p.input_amount < 0 || p.input_amount > 999999999999) {
        return r.fail("profile", "tip_choice or input_amount out of range");
    }
    p.block_size = static_cast<size_t>(block);
    p.cancel_refusals = static_cast<int>(refusals);
    p.cancel_refusal_nibble = static_cast<int>(nibble);
    p.complete_result = static_cast<int>(result);
    p.nak_blocks = static_cast<int>(naks);
    p.display_result = static_cast<int>(display);
    p.input_result = static_cast<int>(input);
    p.confirm_answer = static_cast<int>(confirm);
    p.entry_status = static_cast<int>(entry);
    p.tip_choice = static_cast<int>(tip);
    return true;
}

// Ties the reader to a new session and resets the cancel count and the completing flag. The record
// of received commands is not cleared here, nor is the place in the confirm answers.
void Reader::start(Session &s) {
    std::lock_guard<std::mutex> lk(m_);
    session_ = &s;
    // With a codec of another type the cast gives null, and the users of codec_ here test for
    // that.
    codec_ = dynamic_cast<Codec *>(&s.codec());
    cancel_answers_ = 0;
    completing_ = false;
    if (codec_ != nullptr) {
        // The link and block size are handed over at this point, and nak_blocks is copied, because
        // the codec counts its own copy down.
        codec_->set_link(link());
        codec_->set_block_size(block_size());
        codec_->nak_blocks = p_.nak_blocks;
        // The codec acknowledges blocks by itself through this hook. It holds the session by
        // reference, so it must not be called once the session is gone.
        codec_->link_out = [&s](const std::string &b) { s.send_raw(b, Faults{}, "ack"); };
    }
}

// The opening write is answered with raw bytes, without the envelope of message(). The final one
// is treated as command 0xD000, so the answer is an ordinary message and the "after" entry for
// D000 applies as well. Other bytes get no reply.
void Reader::handshake(Session &s, const std::string &bytes) {
    if (bytes == BT_OPEN) {
        std::string out;
        // The optional extra bytes go first and everything leaves in one send, so the host has to
        // find the ten-byte answer at the end.
        if (p_.bt_preamble) {
            out += bytes_of("FF5502 00EE10 00000000");
        }
        if (p_.bt_long_block) {
            out += std::string(10, '\0') + std::string(68, '\x11');
        }
        out += bytes_of("6607003F000003E801BD");
        s.send_raw(out, Faults{}, "message");
    } else if (bytes == BT_FINAL) {
        answer(s, 0xD000, "");
    }
}

// A message on the screen answers with its acknowledgement and then, when
// its time is up or the customer pressed a key, the confirmation; an input
// or a selection with its acknowledgement and then what was keyed or picked.
void Reader::prompt(Session &s, uint16_t cmd, const std::string &data) {
    const Profile &p = p_;
    auto reply = [&](uint16_t c, const std::string &d) { s.send(message(c, d), Faults{}); };
    auto byte = [](int v) { return std::string(1, static_cast<char>(v)); };
    if (cmd == 0x8134) {
        // The acknowledgement carries display_result, and a value other than 0 ends the exchange:
        // no 0x0136 follows.
        reply(0x0135, tlv("DE", byte(p.display_result)));
        if (p.display_result == 0) {
            // DF8523 with the value 1 asks for a confirmation. Without it the answer is 3, and no
            // scripted button is used up.
            bool confirm = find_tlv(data, "DF8523") == byte(1);
            int answer = 3;
            if (confirm) {
                // Scripted buttons come first, then the fixed answer: with two entries in the
                // list, the third confirmation gets confirm_answer.
                answer =
                    confirms_ < p.confirm_buttons.size() ? p.confirm_buttons[confirms_] : p.confirm_answer;
                ++confirms_;
            }
            reply(0x0136, tlv("DE", byte(0)) + tlv("DF8524", byte(answer)));
        }
        return;
    }
    reply(0x0203, tlv("DE", byte(p.input_result)));
    if (p.input_result != 0) {
        return;
    }
    int64_t amount = p.input_amount;
    // The value 5 asks for a tip selection, so the amount is computed from the host's own figures
    // instead of taken from the profile.
    if (find_tlv(data, "DF851E") == byte(5)) {
        static const char *const tags[] = {"DF8542", "DF8543", "DF8544"};
        // Tested again although configure checks the range, since edit() can put any number into
        // the profile and pick indexes the array.
        int pick = p.tip_choice >= 1 && p.tip_choice <= 3 ? p.tip_choice : 1;
        // The percentage comes x 100; the tip is rounded down to the cent.
        amount = from_bcd(find_tlv(data, "9F02")) * from_bcd(find_tlv(data, tags[pick - 1])) / 10000;
    }
    reply(0x0204, tlv("DF861F", bcd6(amount)) + tlv("DF53", byte(p.entry_status)));
}

// The EMV settings and the slots of AIDs and CA public keys: read and
// written as the host asks, kept for the next load.
void Reader::load(Session &s, uint16_t cmd, const std::string &data) {
    Profile &p = p_;
    auto reply = [&](uint16_t c, const std::string &d) { s.send(message(c, d), Faults{}); };
    auto byte = [](int v) { return std::string(1, static_cast<char>(v)); };
    // DE is the result byte of these answers: 0 for done, 1 for refused.
    std::string ok = tlv("DE", byte(0)), refused = tlv("DE", byte(1));
    switch (cmd) {
    case 0x8270: {
        // DF837C selects an AID slot; without it the terminal's own settings are meant. DF0A lists
        // the tags wanted.
        std::string sel = find_tlv(data, "DF837C");
        std::vector<std::string> asked = tag_list(find_tlv(data, "DF0A"));
        std::string e3;
        if (!sel.empty()) {
            uint64_t slot = big_endian(sel);
            // Slots count from 1, so slot 1 is aid_slots[0]. A number outside the list is no error
            // here: the host gets an empty E3.
            if (slot >= 1 && slot <= p.aid_slots.size()) {
                const Tags &t = p.aid_slots[slot - 1];
                for (const std::string &tag : asked) {
                    // Values come back in the order asked, and a tag that is not stored is simply
                    // left out.
                    if (auto it = t.find(tag); it != t.end()) {
                        e3 += tlv(tag.c_str(), it->second);
                    }
                }
            }
        } else {
            // Works on a copy, so the members laid over it do not end up in the stored term_tags.
            // They win over an entry of the same tag.
            Tags t = p.term_tags;
            if (!p.loadid.empty()) {
                t["9F4E"] = p.loadid;
            }
            t["9F33"] = bytes_of(p.termcaps);
            t["9F35"] = bytes_of(p.termtype);
            t["9F40"] = bytes_of(p.addtermcaps);
            for (const std::string &tag : asked) {
                if (auto it = t.find(tag); it != t.end()) {
                    e3 += tlv(tag.c_str(), it->second);
                }
            }
        }
        reply(0x0271, tlv("E3", e3));
        break;
    }
    case 0x8272: {
        std::string e1 = find_tlv(data, "E1");
        std::string sel = find_tlv(e1, "DF837C");
        uint64_t slot = big_endian(sel);
        // The profile can refuse loads of terminal settings or of AID slots separately. This comes
        // before anything is stored, so a refused load changes nothing, and E1 names one tag with
        // the byte 8.
        if (p.load_refused == (sel.empty() ? "term" : "aid")) {
            reply(0x0273, refused + tlv("E1", tlv(sel.empty() ? "5F2A" : "9F06", byte(8))));
            break;
        }
        // Must stay ahead of the loop, which indexes aid_slots with slot - 1. A load can change
        // existing slots but not add one.
        if (!sel.empty() && (slot < 1 || slot > p.aid_slots.size())) {
            reply(0x0273, tlv("DE", byte(1)));
            break;
        }
        for (auto &[tag, v] : walk(e1)) {
            // The selector sits among the settings in E1 but is not one of them, so it is not
            // stored.
            if (tag == "DF837C") {
                continue;
            }
            if (!sel.empty()) {
                // Tags are merged one by one: those the host does not send keep their earlier
                // values.
                p.aid_slots[slot - 1][tag] = v;
            } else if (tag == "9F4E") {
                // The load id lives in its own member, from which 0x8270 reads it back as 9F4E.
                p.loadid = v;
            } else {
                p.term_tags[tag] = v;
            }
        }
        reply(0x0273, ok);
        break;
    }
    case 0x8288: {
        std::string list;
        for (size_t i = 0; i < p.aid_slots.size(); ++i) {
            auto it = p.aid_slots[i].find("9F06");
            // A slot without an AID is still listed, with an empty 9F06.
            list += tlv("FF8240", tlv("DF24", byte(static_cast<int>(i))) +
                                      tlv("9F06", it != p.aid_slots[i].end() ? it->second : ""));
        }
        reply(0x0289, ok + list);
        break;
    }
    case 0x8280: {
        // Sorting pointers gives the host its keys by slot number while the profile keeps its own
        // order.
        std::vector<const Capk *> sorted;
        for (const Capk &c : p.capks) {
            sorted.push_back(&c);
        }
        std::sort(sorted.begin(), sorted.end(),
                  [](const Capk *a, const Capk *b) { return a->slot < b->slot; });
        // The start is a position in the sorted list, not a slot number. With five keys and a page
        // of 2, a start of 2 gives the third and fourth; a start past the end gives an empty list,
        // and none given means 0.
        size_t from = static_cast<size_t>(big_endian(find_tlv(data, "DF824A")));
        std::string entries;
        for (size_t i = from; i < sorted.size() && i < from + p.capk_page; ++i) {
            entries += tlv("FF8242", tlv("DF824A", byte(sorted[i]->slot)) + tlv("DF824B", sorted[i]->rid) +
                                         tlv("9F22", sorted[i]->index));
        }
        // The object claims more bytes than follow it, so a parser such as walk() keeps the
        // entries before it and stops here.
        if (p.capk_list_cut) {
            // FF8242 with a length of 16 and one byte of value.
            entries += std::string("\xFF\x82\x42\x10\xDF", 5);
        }
        reply(0x0281, ok + tlv("FF8241", entries));
        break;
    }
    case 0x8282: {
        int slot = static_cast<int>(big_endian(find_tlv(data, "DF824A")));
        for (const Capk &c : p.capks) {
            if (c.slot == slot) {
                reply(0x0283, ok + tlv("FF8242", tlv("DF824A", byte(c.slot)) + tlv("DF824B", c.rid) +
                                                     tlv("9F22", c.index) + tlv("DF824D", c.exponent) +
                                                     tlv("DF824E", c.modulus) + tlv("DF824F", c.checksum)));
                // Returns from load() alone; answer() still goes on to the "after" messages.
                return;
            }
        }
        reply(0x0283, tlv("DE", byte(1)));
        break;
    }
    case 0x8286: {
        if (p.load_refused == "capk") {
            reply(0x0287, refused);
            break;
        }
        Capk k;
        // Fields the host leaves out become empty, and a missing slot number becomes 0.
        k.slot = static_cast<int>(big_endian(find_tlv(data, "DF824A")));
        k.rid = find_tlv(data, "DF824B");
        k.index = find_tlv(data, "9F22");
        k.exponent = find_tlv(data, "DF824D");
        k.modulus = find_tlv(data, "DF824E");
        k.checksum = find_tlv(data, "DF824F");
        bool replaced = false;
        // A key for a slot already in use takes the old one's place in the list; otherwise it is
        // appended, so loading the same key twice does not add a second entry.
        for (Capk &c : p.capks) {
            if (c.slot == k.slot) {
                c = k;
                replaced = true;
            }
        }
        if (!replaced) {
            p.capks.push_back(k);
        }
        reply(0x0287, ok);
        break;
    }
    default:
        break;
    }
}

// Dispatches one command, then sends whatever the profile's "after" member lists for it. The
// caller holds m_, and the cases leave by break, not return, so that the second step is reached.
void Reader::answer(Session &s, uint16_t cmd, const std::string &data) {
    const Profile &p = p_;
    auto reply = [&](uint16_t c, const std::string &d, uint8_t status = 0) {
        s.send(message(c, d, status), Faults{});
    };
    switch (cmd) {
    case 0xD000: {
        std::string d;
        // The options exclude one another in this order: no block size at all, then a DF3A that
        // ends after its length byte, then the regular object. A block size of 1024 is sent there
        // as DF3A 02 10 24 unless final_block_size_raw replaces the value.
        if (p.final_without_block_size) {
            d = tlv("DF01", std::string(1, '\x01'));
        } else if (p.final_block_size_at_end) {
            d = tlv("DF01", std::string(1, '\x01')) + bytes_of("DF3A02");
        } else {
            d = tlv("DF3A",
                    p.final_block_size_raw.empty() ? bcd4(block_size()) : bytes_of(p.final_block_size_raw));
        }
        reply(0x5001, d);
        break;
    }
    case 0x8000: {
        // Model, firmware, hardware version, battery level, kernel and serial go out as the
        // profile's text; battery and the three ksn members are hex there and sent as bytes.
        std::string d = tlv("D3", p.model) + tlv("D7", p.firmware) + tlv("DA", bytes_of(p.battery)) +
                        tlv("DF05", bytes_of(p.ksn_pin)) + tlv("DF06", bytes_of(p.ksn_emv)) +
                        tlv("DF07", bytes_of(p.ksn_msr)) + tlv("DF12", p.hwver) +
                        tlv("DF8239", p.battery_level) + tlv("DF8244", p.kernel) + tlv("DF826E", p.serial);
        reply(0x0001, d);
        break;
    }
    case 0x8010:
        // Even an unanswered cancel goes on to the "after" list, so a profile can send something
        // else in its place.
        if (p.cancel_silent) {
            break;
        }
        // With cancel_refusals at 2, the first two cancels of a session carry the nibble as status
        // and the third gets status 0. start() sets the count back.
        if (cancel_answers_ < p.cancel_refusals) {
            ++cancel_answers_;
            reply(0x0011, "", static_cast<uint8_t>(p.cancel_refusal_nibble));
        } else {
            reply(0x0011, "");
        }
        break;
    case 0x8270:
    case 0x8272:
    case 0x8280:
    case 0x8282:
    case 0x8286:
    case 0x8288:
        load(s, cmd, data);
        break;
    case 0x8134:
    case 0x8202:
        prompt(s, cmd, data);
        break;
    default:
        pay(s, cmd, data);
        break;
    }
    auto it = p.after.find(hex4(cmd));
    if (it == p.after.end()) {
        return;
    }
    size_t pos = 0;
    const std::string &list = it->second;
    // Items are separated by spaces, each a command in hex with optional data after a colon: "0204
    // 0136:DE0100" sends 0x0204 without data, then 0x0136 with DE 01 00.
    while (pos < list.size()) {
        size_t end = list.find(' ', pos);
        std::string item = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? list.size() : end + 1;
        // Double spaces produce empty items, which are passed over.
        if (item.empty()) {
            continue;
        }
        size_t colon = item.find(':');
        std::string c = bytes_of(item.substr(0, colon));
        std::string d = colon == std::string::npos ? "" : bytes_of(item.substr(colon + 1));
        // A command that does not decode to exactly two bytes is skipped without a message.
        if (c.size() == 2) {
            reply(static_cast<uint16_t>(static_cast<uint8_t>(c[0]) << 8 | static_cast<uint8_t>(c[1])), d);
        }
    }
}

// Holds m_ for the whole handling. The mutex is not recursive, so nothing called from here may use
// the public methods that lock it, such as edit() or count().
const Faults *Reader::on_message(Session &s, const Msg &m) {
    std::lock_guard<std::mutex> lk(m_);
    // A silent reader does not record the command either, so count() will not show it.
    if (p_.silent) {
        return nullptr;
    }
    // Has to come before the parsing below: a handshake write has no command, length or CRC of the
    // message layout and would be dropped there.
    if (codec_ != nullptr && codec_->handshake()) {
        handshake(s, m.payload);
        return nullptr;
    }
    const std::string &b = m.payload;
    // Six bytes are the smallest message: two of command, one of status, two of length and the
    // CRC.
    if (b.size() < 6) {
        return nullptr;
    }
    size_t n = static_cast<uint8_t>(b[3]) << 8 | static_cast<uint8_t>(b[4]);
    // A message that is too short or fails its CRC is neither recorded nor answered. Bytes after
    // the CRC are tolerated.
    if (b.size() < n + 6 || crc8(b.substr(0, n + 5)) != static_cast<uint8_t>(b[n + 5])) {
        return nullptr;
    }
    auto cmd = static_cast<uint16_t>(static_cast<uint8_t>(b[0]) << 8 | static_cast<uint8_t>(b[1]));
    // Both lists grow together, so the same index gives a command and its data.
    received_.push_back(cmd);
    data_.push_back(b.substr(5, n));
    removal_tick(s);
    answer(s, cmd, b.substr(5, n));
    return nullptr;
}

// Returns a copy made under the lock, so the caller can go through it while messages keep
// arriving.
std::vector<uint16_t> Reader::received() {
    std::lock_guard<std::mutex> lk(m_);
    return received_;
}

std::vector<std::string> Reader::received_data() {
    std::lock_guard<std::mutex> lk(m_);
    return data_;
}

size_t Reader::count(uint16_t cmd) {
    std::lock_guard<std::mutex> lk(m_);
    size_t k = 0;
    for (uint16_t c : received_) {
        k += c == cmd ? 1 : 0;
    }
    return k;
}

// fn runs with the lock held and must not call back into methods that take it. None of configure's
// checks apply to what it writes, and a changed block_size or nak_blocks is passed to the codec by
// start(), not here.
void Reader::edit(const std::function<void(Profile &)> &fn) {
    std::lock_guard<std::mutex> lk(m_);
    fn(p_);
}

// Does nothing before start() has found a codec of this type, so fn may never run. The lock is
// held during the call, as in edit().
void Reader::channel(const std::function<void(Codec &)> &fn) {
    std::lock_guard<std::mutex> lk(m_);
    if (codec_ != nullptr) {
        fn(*codec_);
    }
}

// Builds the JSON text by hand under one lock, so the commands and the slots belong to the same
// moment. The part under "slots" can be fed back through read_slots to restore a load.
std::string Reader::state() {
    std::lock_guard<std::mutex> lk(m_);
    std::string out = "{\"received\": [";
    for (size_t i = 0; i < received_.size(); ++i) {
        out += (i > 0 ? ", \"" : "\"") + hex4(received_[i]) + "\"";
    }
    // What a load wrote, in the form the member "slots" of a profile takes.
    out += "], \"slots\": {\"loadid\": " + json_str(p_.loadid) +
           ", \"term_tags\": " + json_tags(p_.term_tags) + ", \"aid_slots\": [";
    for (size_t i = 0; i < p_.aid_slots.size(); ++i) {
        out += (i > 0 ? ", " : "") + json_tags(p_.aid_slots[i]);
    }
    out += "], \"capks\": [";
    for (size_t i = 0; i < p_.capks.size(); ++i) {
        const Capk &k = p_.capks[i];
        // The std::string around the first operand is needed, because two plain literals cannot be
        // joined with +.
        out += std::string(i > 0 ? ", " : "") + "{\"slot\": " + std::to_string(k.slot) + ", \"rid\": \"" +
               upper_hex(k.rid) + "\", \"index\": \"" + upper_hex(k.index) + "\", \"exponent\": \"" +
               upper_hex(k.exponent) + "\", \"modulus\": \"" + upper_hex(k.modulus) + "\", \"checksum\": \"" +
               upper_hex(k.checksum) + "\"}";
    }
    return out + "]}}";
}

} // namespace termsim::cros
