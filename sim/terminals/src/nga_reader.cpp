// The simulated NGA readers: they answer the open, identity, load id,
// passthrough, display, beeper, pairing, cancel, LED and reboot commands
// from their profile, with faults on demand per command.
#include "nga.h"

#include <corlane/json.h>

#include <cstdio>

namespace termsim::nga {

namespace {

constexpr char ACK = 0x06, NAK = 0x15;
// The key serial number of the reader's card data (no run of digits long
// enough to read as a card number).
constexpr const char *KEY_SERIAL = "FFFF9876543210E00001";

// The requests are compared as text with prefixes written without spaces, so the spaces to_hex may
// put between bytes are dropped here. The request log, the fault lookup and the load id in state()
// use the same form.
std::string hex_of(const std::string &bytes) {
    std::string h = to_hex(bytes);
    std::string out;
    for (char c : h) {
        if (c != ' ') {
            out += c;
        }
    }
    return out;
}

std::string bytes_of(const std::string &hex) {
    std::string out;
    from_hex(hex, out);
    return out;
}

// Low byte first: 300 (0x012C) gives 2C 01. Only the low 16 bits are kept, so a length must stay
// below 65536.
std::string le16(size_t n) {
    return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF)};
}

// A length-prefixed field.
std::string field(const std::string &text) {
    // The length counts the text alone, not its own two bytes: "en" becomes 02 00 65 6E, and an
    // empty text is just 00 00.
    return le16(text.size()) + text;
}

std::string ack(const std::string &rest = "") {
    return std::string(1, ACK) + rest;
}

// The code comes as hex text and goes out as bytes: "9031" gives 15 90 31.
std::string nak(const std::string &code_hex) {
    return std::string(1, NAK) + bytes_of(code_hex);
}

// The tag is given as hex text but the value as raw bytes, so a hex value has to go through
// bytes_of first. The length takes one byte below 0x80, 81 nn up to 255 and 82 hi lo above: 200
// bytes give 81 C8, 300 give 82 01 2C. The high byte comes first here, unlike in le16.
std::string tlv(const std::string &tag_hex, const std::string &value) {
    std::string len;
    if (value.size() < 0x80) {
        len = std::string(1, static_cast<char>(value.size()));
    } else if (value.size() < 0x100) {
        len = "\x81" + std::string(1, static_cast<char>(value.size()));
    } else {
        len = "\x82" + std::string(1, static_cast<char>(value.size() >> 8)) +
              std::string(1, static_cast<char>(value.size() & 0xFF));
    }
    return bytes_of(tag_hex) + len + value;
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned. An empty prefix matches everything, which makes received("") return the whole log.
bool starts(const std::string &s, const char *prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Reads one entry of the profile's faults into f. The values are written as they are read, so a
// false return can leave f partly filled.
bool read_fault(ProfileReader &r, Q_json_t *o, const std::string &where, Fault &f) {
    int64_t split = 0;
    if (!r.only(o, where, {"garble", "noise", "split", "silent", "drop", "unsolicited", "nak", "times"}) ||
        !r.integer(o, "times", where, f.times) || !r.str(o, "garble", where, f.garble) ||
        !r.boolean(o, "noise", where, f.noise) || !r.integer(o, "split", where, split) ||
        !r.boolean(o, "silent", where, f.silent) || !r.boolean(o, "drop", where, f.drop) ||
        !r.str(o, "unsolicited", where, f.unsolicited_hex) || !r.str(o, "nak", where, f.nak)) {
        return false;
    }
    // The name picks which of the last three bytes of the framed reply on_message spoils: "xor"
    // the third from the end, "sum" the second, "etx" the last.
    if (!f.garble.empty() && f.garble != "xor" && f.garble != "sum" && f.garble != "etx") {
        return r.fail(where + ".garble", "not \"xor\", \"sum\" or \"etx\"");
    }
    std::string tmp;
    // tmp only serves the check. The fault keeps the hex text, and on_message decodes it when it
    // sends the message.
    if (!from_hex(f.unsolicited_hex, tmp)) {
        return r.fail(where + ".unsolicited", "not hex bytes");
    }
    // Four digits are the two code bytes that follow the NAK byte. An empty text means no forced
    // refusal, and the command is answered normally.
    if (!f.nak.empty() && (f.nak.size() != 4 || !from_hex(f.nak, tmp))) {
        return r.fail(where + ".nak", "not a four-digit hex code");
    }
    f.split = static_cast<size_t>(split);
    return true;
}

} // namespace

Profile Profile::spectrum_pro() {
    Profile p;
    p.firmware = "ID TECH Spectrum Pro Firmware V1.00.030";
    p.serial = "SP123456";
    return p;
}

// The kind makes answer() route each request to answer_augusta.
Profile Profile::augusta() {
    Profile p;
    p.kind = Kind::AUGUSTA;
    p.firmware = "ID TECH Augusta USB-HID V1.00";
    p.app.clear();
    p.model = "Augusta";
    p.serial = "AU000001";
    p.pinpad = Pinpad::ABSENT;
    return p;
}

Reader::Reader(Profile p) : p_(std::move(p)) {}

// The lock is held to the end, so a request is answered either before or after the whole change.
// Values go straight into the profile as they are read, and a false return can leave the earlier
// ones in place.
bool Reader::configure(Q_json_t *o, ProfileReader &r) {
    std::lock_guard<std::mutex> lk(m_);
    if (Q_json_type(o) != Q_JSON_OBJECT) {
        return r.fail("profile", "not an object");
    }
    if (!r.only(o, "profile",
                {"firmware",
                 "app",
                 "model",
                 "serial",
                 "kernel",
                 "terminal_data",
                 "loadid",
                 "loadid_hex",
                 "pinpad",
                 "pinpad_firmware",
                 "pinpad_model",
                 "pinpad_serial",
                 "orphaned",
                 "reboot_ms",
                 "keys",
                 "faults",
                 "pin_cancel",
                 "input",
                 "swipe_after_polls",
                 "cards",
                 "insert_after_polls",
                 "remove_after_polls"})) {
        return false;
    }
    // These two are read into locals because they must be translated first: the pinpad name into
    // an enum value, the hex text into the bytes of the load id.
    std::string pinpad, loadid_hex;
    if (!r.str(o, "firmware", "profile", p_.firmware) || !r.str(o, "app", "profile", p_.app) ||
        !r.str(o, "model", "profile", p_.model) || !r.str(o, "serial", "profile", p_.serial) ||
        !r.str(o, "kernel", "profile", p_.kernel) ||
        !r.boolean(o, "terminal_data", "profile", p_.terminal_data) ||
        !r.str(o, "loadid", "profile", p_.loadid) || !r.str(o, "loadid_hex", "profile", loadid_hex) ||
        !r.str(o, "pinpad", "profile", pinpad) ||
        !r.str(o, "pinpad_firmware", "profile", p_.pinpad_firmware) ||
        !r.str(o, "pinpad_model", "profile", p_.pinpad_model) ||
        !r.str(o, "pinpad_serial", "profile", p_.pinpad_serial) ||
        !r.boolean(o, "orphaned", "profile", p_.orphaned) ||
        !r.integer(o, "reboot_ms", "profile", p_.reboot_ms) ||
        !r.boolean(o, "pin_cancel", "profile", p_.pin_cancel) || !r.str(o, "input", "profile", p_.input) ||
        !r.integer(o, "swipe_after_polls", "profile", p_.swipe_after_polls) ||
        !r.integer(o, "insert_after_polls", "profile", p_.insert_after_polls) ||
        !r.integer(o, "remove_after_polls", "profile", p_.remove_after_polls) ||
        !r.integer(o, "bootloader_block_size", "profile", p_.bootloader_block_size)) {
        return false;
    }
    // A list in the JSON replaces the cards as a whole, and without one the present cards stay. An
    // empty list is accepted; card() then falls back to a default card.
    if (Q_json_t *cards = Q_json_get(o, "cards")) {
        if (Q_json_type(cards) != Q_JSON_ARRAY) {
            return r.fail("profile.cards", "not a list");
        }
        p_.cards.clear();
        for (size_t i = 0; i < Q_json_count(cards); ++i) {
            std::string where = "profile.cards[" + std::to_string(i) + "]";
            Q_json_t *c = Q_json_at(cards, i);
            Card card;
            if (Q_json_type(c) != Q_JSON_OBJECT) {
                return r.fail(where, "not an object");
            }
            if (!r.only(c, where, {"kind", "cvm", "outcome", "pan", "exp"}) ||
                !r.str(c, "kind", where, card.kind) || !r.str(c, "cvm", where, card.cvm) ||
                !r.str(c, "outcome", where, card.outcome) || !r.str(c, "pan", where, card.pan) ||
                !r.str(c, "exp", where, card.exp)) {
                return false;
            }
            // The kind steers slot_status, chip_reply and answer_card by plain string comparison.
            // An unknown word would end up in the chip branch of chip_reply, so it is refused
            // here.
            static const char *const kinds[] = {"chip", "swipe", "fallback", "cancel", "none"};
            bool known = false;
            for (const char *k : kinds) {
                known = known || card.kind == k;
            }
            if (!known) {
                return r.fail(where + ".kind", "not chip, swipe, fallback, cancel or none");
            }
            p_.cards.push_back(card);
        }
    }
    // As with the cards, a list replaces the former keys. Each "75460B" request under passthrough
    // uses up one of them, in this order.
    if (Q_json_t *keys = Q_json_get(o, "keys")) {
        if (Q_json_type(keys) != Q_JSON_ARRAY) {
            return r.fail("profile.keys", "not a list");
        }
        p_.keys.clear();
        for (size_t i = 0; i < Q_json_count(keys); ++i) {
            const char *k = Q_json_text(Q_json_at(keys, i));
            if (k == nullptr || *k == '\0') {
                return r.fail("profile.keys[" + std::to_string(i) + "]", "not a key name");
            }
            p_.keys.emplace_back(k);
        }
    }
    if (!loadid_hex.empty() && !from_hex(loadid_hex, p_.loadid)) {
        return r.fail("profile.loadid_hex", "not hex bytes");
    }
    // An empty text means the profile did not name a state, and the present one stays.
    if (pinpad == "absent") {
        p_.pinpad = Pinpad::ABSENT;
    } else if (pinpad == "connected") {
        p_.pinpad = Pinpad::CONNECTED;
    } else if (pinpad == "paired") {
        p_.pinpad = Pinpad::PAIRED;
    } else if (!pinpad.empty()) {
        return r.fail("profile.pinpad", "not \"absent\", \"connected\" or \"paired\"");
    }
    if (Q_json_t *fs = Q_json_get(o, "faults")) {
        if (Q_json_type(fs) != Q_JSON_OBJECT) {
            return r.fail("profile.faults", "not an object");
        }
        for (size_t i = 0; i < Q_json_count(fs); ++i) {
            Q_json_t *f = Q_json_at(fs, i);
            // The command is stored as the text given, and on_message compares it with the
            // request's hex as text. It must therefore be written as hex_of writes it, without
            // spaces and in the same letter case.
            std::string cmd = Q_json_key(f), tmp;
            if (cmd.empty() || !from_hex(cmd, tmp)) {
                return r.fail("profile.faults." + cmd, "not a command in hex");
            }
            if (!read_fault(r, f, "profile.faults." + cmd, faults_[cmd])) {
                return false;
            }
        }
    }
    return true;
}

// Takes over the inner transport and hands it on to the HID wrapper, which the caller gets back as
// the owner.
std::unique_ptr<Transport> Reader::hid_link(std::unique_ptr<Transport> inner, size_t report_size) {
    return hid_transport(std::move(inner), report_size);
}

// A fault set earlier for the same command is replaced, together with what was left of its count.
void Reader::fault(const std::string &command_hex, const Fault &f) {
    std::lock_guard<std::mutex> lk(m_);
    faults_[command_hex] = f;
}

std::vector<std::string> Reader::received(const std::string &prefix) {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<std::string> out;
    for (const std::string &r : received_) {
        if (starts(r, prefix.c_str())) {
            out.push_back(r);
        }
    }
    return out;
}

// Takes no lock of its own: received() locks m_, and a std::mutex locked twice by the same thread
// would hang or worse.
size_t Reader::count_received(const std::string &prefix) {
    return received(prefix).size();
}

std::vector<std::string> Reader::display() {
    std::lock_guard<std::mutex> lk(m_);
    return display_;
}

bool Reader::passthrough() {
    std::lock_guard<std::mutex> lk(m_);
    return passthrough_;
}

// The profile is copied under the lock, so the caller's copy does not follow later loads, pairings
// or edits.
Profile Reader::profile() {
    std::lock_guard<std::mutex> lk(m_);
    return p_;
}

// The function runs with m_ held. It must not call profile(), state(), received() or another
// method that locks, or the thread blocks on itself.
void Reader::edit(const std::function<void(Profile &)> &fn) {
    std::lock_guard<std::mutex> lk(m_);
    fn(p_);
}

// Takes no lock, since the answer methods that call it run under the one on_message holds. The
// load id's tag is left out when no id is stored, so a host sees the difference between an empty
// terminal and one without an id.
std::string Reader::terminal_tlvs() const {
    std::string t = tlv("5F36", std::string(1, '\x02')) + tlv("9F1A", bytes_of("0840"));
    if (!p_.loadid.empty()) {
        t += tlv("9F4E", p_.loadid);
    }
    return t + tlv("9F35", std::string(1, '\x22'));
}

// An encrypted MSR card-data record of a Visa test card: track status,
// the three track lengths, the encryption flags, masked tracks 1 and 2,
// their encrypted forms, a hash, the reader's serial number and the key
// serial number.
std::string Reader::msr_record(const Card &c) const {
    // Keeps the first six and last four digits and the full length: 16 digits become 6 digits, 6
    // stars and 4 digits. A number of ten digits or fewer stays as it is, because size() - 10
    // would wrap around below ten.
    std::string masked = c.pan.size() > 10 ? c.pan.substr(0, 6) + std::string(c.pan.size() - 10, '*') +
                                                 c.pan.substr(c.pan.size() - 4)
                                           : c.pan;
    const std::string t1 = "%*" + masked + "^TEST/CARD^" + c.exp + "*?*",
                      t2 = ";" + masked + "=" + c.exp + "*?";
    bool fallback = c.kind == "fallback";
    // Rounds up to a multiple of 8, the size of the encrypted form. With 16 digits and a
    // four-digit expiry, track 1 has 36 characters and gets 40 bytes, while track 2 has 24 and
    // stays at 24.
    auto pad8 = [](size_t n) { return (n + 7) / 8 * 8; };
    std::string r = "\x03";
    r += static_cast<char>(t1.size());
    r += static_cast<char>(t2.size());
    // The third track is absent, so its length is zero. It is added as a char because a string
    // literal holding only a NUL would append nothing.
    r += '\0';
    r += fallback ? "\xA3" : "\x83";
    r += "\x8B";
    r += t1 + t2;
    r += std::string(pad8(t1.size()), '\x11') + std::string(pad8(t2.size()), '\x22');
    // The serial number field holds 10 bytes, a shorter one NUL-padded.
    std::string serial = p_.serial.substr(0, 10);
    serial.resize(10, '\0');
    // The hash is a filler of 20 fixed bytes, and the encrypted tracks above are fillers too. Only
    // their lengths depend on the card.
    r += std::string(20, 'h') + serial;
    return r + bytes_of(KEY_SERIAL);
}

const Card &Reader::card() const {
    static const Card chip;
    if (p_.cards.empty()) {
        return chip;
    }
    // The last card repeats once the list is used up: with two cards, an index of 2 or more still
    // gives the second. card_index_ can therefore grow without a check.
    return p_.cards[std::min(card_index_, p_.cards.size() - 1)];
}

// The card's transaction is over: it is pulled out a few polls later.
void Reader::card_done() {
    // A negative pull_in_ means no removal is planned. A second call leaves a running countdown
    // alone, so repeated requests cannot keep the card in the slot.
    if (seated_ && pull_in_ < 0) {
        pull_in_ = p_.remove_after_polls;
    }
}

// The reader status: the PIN pad, and the card slot as the customer fills
// and empties it.
std::string Reader::slot_status() {
    // The count is tested before it is lowered: with remove_after_polls at 2, two polls still see
    // the card and the third finds it gone. A negative count stops the test early and is not
    // lowered.
    if (seated_ && pull_in_ >= 0 && pull_in_-- == 0) {
        seated_ = false;
        pull_in_ = -1;
        stripe_read_ = true;
        // Must come before the index moves on. The host asks for the stripe after the card is out,
        // when card() already names the next one.
        pulled_ = card();
        empty_polls_ = 0;
        ++card_index_;
    } else if (!seated_) {
        const std::string &kind = card().kind;
        bool brought = kind == "chip" || kind == "swipe" || kind == "fallback";
        // With insert_after_polls at 2, two polls find the slot empty and the third finds the
        // card. The count is touched only for a card that will be brought, so "none" and "cancel"
        // leave the slot empty for good.
        if (brought && empty_polls_++ >= p_.insert_after_polls) {
            seated_ = true;
            stripe_read_ = false;
            empty_polls_ = 0;
        }
    }
    std::string status(6, '\0');
    status[1] = static_cast<char>(p_.pinpad == Pinpad::PAIRED      ? 0x38
                                  : p_.pinpad == Pinpad::CONNECTED ? 0x30
                                                                   : 0x00);
    // The two parts never appear together: seating a card clears the stripe flag, and the flag is
    // set only as the card leaves.
    status[4] = static_cast<char>((seated_ ? 0x14 : 0x00) | (stripe_read_ ? 0x02 : 0x00));
    status[5] = static_cast<char>(p_.pinpad == Pinpad::ABSENT ? 0x00 : 0x10);
    return ack(bytes_of("674625") + field(status));
}

// The kernel's start reply for a card in the slot: a chip card's data
// (masked and encrypted track 2, its key serial number), a stripe read
// (the MSR record in a frame of its own), or no matching application.
std::string Reader::chip_reply(const Card &c) const {
    // Each reply below begins with this code element, which is always six bytes: three of tag, one
    // of length, two of code. answer_augusta_emv cuts the code out at those fixed positions, so
    // nothing may be put before it.
    auto code = [](const char *hex) { return tlv("DFEE25", bytes_of(hex)); };
    if (c.kind == "fallback") {
        return code("5005");
    }
    if (c.kind == "swipe") {
        std::string inner = frame(std::string(1, '\x80') + msr_record(c));
        return code("0011") + tlv("DFEE23", inner);
    }
    // The hidden digits are written as C, not as stars, because the text is packed as hex below. A
    // 16-digit number, the D separator and a four-digit expiry make 21 digits; one F brings them
    // to 22, which is 11 bytes.
    std::string digits = c.pan.size() > 10 ? c.pan.substr(0, 6) + std::string(c.pan.size() - 10, 'C') +
                                                 c.pan.substr(c.pan.size() - 4)
                                           : c.pan;
    digits += "D" + c.exp;
    if (digits.size() % 2 != 0) {
        digits += "F";
    }
    std::string masked2 = bytes_of(digits);
    // A number beginning with 5 gets the first application id and label. Any other, an empty one
    // included, gets the second.
    bool mastercard = !c.pan.empty() && c.pan[0] == '5';
    std::string aid = bytes_of(mastercard ? "A0000000041010" : "A0000000031010");
    // The expiry is taken as year and month, and 31 is added as the day: "2512" gives 25 12 31.
    std::string t = code("0010") + tlv("9F06", aid) + tlv("4F", aid) +
                    tlv("50", mastercard ? "MASTERCARD" : "VISA CREDIT") +
                    tlv("5F24", bytes_of(c.exp + "31")) + tlv("5F2D", "en") +
                    tlv("9F34", bytes_of(c.cvm == "pin" ? "420300" : "1E0300"));
    // Masked (flag 0x20) and encrypted (0x40) values carry their flags in
    // the first byte of a long-form length.
    t += bytes_of("57") + std::string{static_cast<char>(0xA1), static_cast<char>(masked2.size())} + masked2;
    // This value and the masked one above are built by hand because tlv() would use a one-byte
    // length for them, leaving no room for the flags. 0x81 with 0x20 gives A1, with 0x40 gives C1,
    // so these 16 bytes follow C1 10.
    std::string enc(16, '\x5A');
    t += bytes_of("DFEF4D") + std::string{static_cast<char>(0xC1), static_cast<char>(enc.size())} + enc;
    return t + tlv("DFEE12", bytes_of(KEY_SERIAL));
}

// The card slot's commands: the stripe read as a card is pulled out, and
// the chip transaction.  silent: the reader answers nothing (nobody came).
std::string Reader::answer_card(const std::string &req, bool &silent) {
    if (starts(req, "764630")) {
        // The stripe can be read once per removal, and asking again gets the refusal below. The
        // record comes from pulled_, since card() has moved on by now, and the reply opens with
        // 0x80 in place of ACK.
        if (stripe_read_) {
            stripe_read_ = false;
            return std::string(1, '\x80') + msr_record(pulled_);
        }
        // Asked while the card still sits: old data cleared; it is
        // pulled out next.
        card_done();
        return nak("8500");
    }
    if (starts(req, "72460501")) {
        // An empty slot is filled at once, without waiting for status polls. If nobody is going to
        // come, the silent flag makes on_message send nothing at all.
        if (!seated_) {
            // Without a PIN pad the reader itself waits for the card.
            const std::string &kind = card().kind;
            if (kind == "none" || kind == "cancel") {
                silent = true;
                return "";
            }
            seated_ = true;
            stripe_read_ = false;
        }
        in_emv_ = true;
        const Card &c = card();
        // A stripe read ends the transaction with this one reply, so the removal is planned now.
        // The reference stays good because card_done does not move the index.
        if (c.kind == "swipe") {
            card_done();
            in_emv_ = false;
        }
        // The transaction is closed but the card stays in. The host's next stripe request (764630)
        // starts the removal, and a later one gets the record.
        if (c.kind == "fallback") {
            in_emv_ = false;
        }
        std::string body = chip_reply(c);
        // Two lengths precede the body, and the first also counts the two bytes of the second: a
        // body of 100 bytes is announced as 66 00 64 00.
        return ack(bytes_of("27460501") + le16(body.size() + 2) + le16(body.size()) + body);
    }
    // A fixed reply that asks for online authorisation (9F27 is 80). The transaction stays open
    // until the completion or a cancel.
    if (starts(req, "72460502")) {
        std::string body = tlv("DFEE25", bytes_of("0004")) + tlv("9F26", bytes_of("1122334455667788")) +
                           tlv("9F27", bytes_of("80")) + tlv("95", bytes_of("0000008000")) +
                           tlv("9F36", bytes_of("0001")) + tlv("9F37", bytes_of("A1B2C3D4"));
        return ack(bytes_of("27460502") + le16(body.size() + 2) + le16(body.size()) + body);
    }
    if (starts(req, "72460503")) {
        // Only the outcome "D" declines; any other text approves. The 8A value is sent as the two
        // characters themselves, while the 9F27 value is hex turned into one byte.
        bool declined = card().outcome == "D";
        std::string body = tlv("DFEE25", bytes_of(declined ? "0003" : "0002")) +
                           tlv("9F27", bytes_of(declined ? "00" : "40")) + tlv("8A", declined ? "05" : "00");
        in_emv_ = false;
        card_done();
        return ack(bytes_of("27460503") + le16(body.size() + 2) + le16(body.size()) + body);
    }
    // Cancel: refused with nothing open (F209), else the card is pulled.
    if (!in_emv_) {
        return nak("F209") + bytes_of("274606");
    }
    in_emv_ = false;
    card_done();
    return ack(bytes_of("274606"));
}

std::string Reader::answer_pinpad(const std::string &req) {
    std::string raw = bytes_of(req);
    if (starts(req, "8A4626") && raw.size() >= 4) {
        size_t index = static_cast<unsigned char>(raw[3]);
        // The display has four lines, 0 to 3. A higher number is acknowledged but changes nothing,
        // and the text is whatever follows the line number.
        if (index < 4) {
            display_[index] = raw.substr(4);
        }
        return ack();
    }
    if (starts(req, "8A4601FF")) {
        display_.assign(4, "");
        return ack();
    }
    if (req == "75460B") {
        listening_ = true;
        // A customer who cancels at the card prompt presses Cancel.
        if (!passthrough_ && !seated_ && card().kind == "cancel") {
            // This customer is done, so the next card wait meets the next one in the list. The key
            // waits in pending_key_, and on_message sends it after the "WFP" reply.
            ++card_index_;
            pending_key_ = ack("C");
            return ack("WFP");
        }
        // The key pressed follows the header as a message of its own; the
        // keys answer the prompts (a card wait listens with passthrough
        // off).
        if (passthrough_ && keys_pressed_ < p_.keys.size()) {
            pending_key_ = ack(p_.keys[keys_pressed_++]);
        }
        return ack("WFP");
    }
    if (req == "754609") {
        listening_ = false;
        return ack(bytes_of("574609"));
    }
    if (starts(req, "75462200")) {
        // The digits follow the acknowledgement as a message of their own:
        // their count, then packed two to a byte, padded with F.
        std::string packed = p_.input.size() % 2 == 0 ? p_.input : p_.input + "F";
        pending_key_ = ack(std::string(1, static_cast<char>(p_.input.size())) + bytes_of(packed));
        return ack();
    }
    if (req == "78520151") {
        return ack("removal log");
    }
    if (starts(req, "754601")) {
        return ack();
    }
    if (starts(req, "78467A49")) {
        bootloader_ = true;
        return ack();
    }
    // Must stand before the plain 784601 below: the same request gives the bootloader status
    // during an update and the firmware name otherwise.
    if (req == "784601" && bootloader_) {
        std::string status = "Bootloader FW  1.00.00" + le16(static_cast<size_t>(p_.bootloader_block_size));
        return ack(status + std::string(4, '\0'));
    }
    if (starts(req, "42") && bootloader_) {
        // The footer ends the upload: the PIN pad restarts its firmware.
        bootloader_ = !starts(req, "42FFFFFFFF");
        return ack();
    }
    if (req == "784601") {
        return ack(p_.pinpad_firmware);
    }
    if (req == "784620") {
        return ack(p_.pinpad_model);
    }
    if (req == "784602") {
        return ack(p_.pinpad_serial);
    }
    if (req == "784649") {
        return ack();
    }
    return nak("9031");
}

std::string Reader::answer_spectrum(const std::string &req, bool &reboot, bool &silent) {
    // Any command other than the status poll starts the wait again, so insert_after_polls counts
    // polls that follow one another.
    if (!starts(req, "764625")) {
        empty_polls_ = 0;
    }
    bool pinpad_command =
        starts(req, "8A46") || starts(req, "7546") || starts(req, "7852") || starts(req, "7846");
    // The PIN pad's function keys are listened for with passthrough off
    // too (while the reader waits for a card).
    bool keys = req == "75460B" || req == "754609";
    pinpad_command = pinpad_command || (bootloader_ && starts(req, "42"));
    // With passthrough off only the two key commands get to the PIN pad. The others match nothing
    // further down and end in the 9031 refusal.
    if ((passthrough_ || keys) && pinpad_command) {
        return p_.pinpad == Pinpad::ABSENT ? nak("30FF") : answer_pinpad(req);
    }
    if (starts(req, "764630") || starts(req, "724605") || starts(req, "724606")) {
        return answer_card(req, silent);
    }
    if (starts(req, "72462001")) {
        // Only this exact request turns passthrough on; any other with the same beginning turns it
        // off.
        passthrough_ = req == "724620010001";
        return ack(bytes_of("274620"));
    }
    // Both identity requests share the first five fields. The extended one ends with two loader
    // versions, the plain one with the serial number and a single byte, so a host must read the
    // tail by the header it gets back.
    if (starts(req, "764621") || starts(req, "764623")) {
        bool extended = starts(req, "764623");
        std::string body =
            field("UUID-0001") + field(p_.firmware) + field(p_.app) + field(p_.model) + field("MSR V1");
        body +=
            extended ? field("ABL V1") + field("FBL V1") : field(p_.serial) + field(std::string(1, '\x01'));
        return ack(bytes_of(extended ? "674623" : "674621") + le16(body.size()) + body);
    }
    if (starts(req, "734644")) {
        return ack(bytes_of("374644"));
    }
    if (starts(req, "72460802")) {
        std::string body = field(p_.kernel);
        return ack(bytes_of("27460802") + le16(body.size()) + body);
    }
    if (starts(req, "72460201")) {
        if (!p_.terminal_data) {
            return nak("F201");
        }
        std::string t = terminal_tlvs();
        // The zero word counts towards the length, hence the two added bytes: 40 bytes of TLVs are
        // announced as 2A 00 and followed by 00 00.
        return ack(bytes_of("27460201") + le16(t.size() + 2) + le16(0) + t);
    }
    if (starts(req, "764625")) {
        return slot_status();
    }
    // Pairing is answered at once and kept in the profile. The PIN request (7646AE) further down
    // depends on it.
    if (starts(req, "764638")) {
        if (p_.pinpad == Pinpad::ABSENT) {
            return nak("30FF");
        }
        p_.pinpad = Pinpad::PAIRED;
        return ack(bytes_of("674638") + le16(0));
    }
    // The EMV load: clears answer NAK and the header when there is nothing
    // to clear; the terminal data carry the load id in 9F4E.
    if (starts(req, "72460404") || starts(req, "72460202") || starts(req, "72460104")) {
        // The reply repeats the first four bytes of the request with 72 turned into 27, so
        // 72460404 is answered with 27460404.
        std::string head = bytes_of(req.substr(0, 8));
        head[0] = 0x27;
        size_t *count = starts(req, "72460404") ? &p_.capks : starts(req, "72460104") ? &p_.aids : nullptr;
        // Worked out before anything is cleared, because the reply tells whether there was
        // something to clear. A null count stands for the terminal data, which are a flag and not
        // a number.
        bool empty = count != nullptr ? *count == 0 : !p_.terminal_data;
        if (count != nullptr) {
            *count = 0;
        } else {
            p_.terminal_data = false;
            p_.loadid.clear();
        }
        if (empty) {
            return nak(starts(req, "72460404") ? "F204" : starts(req, "72460202") ? "F201" : "F200") + head;
        }
        return ack(head);
    }
    // Keys and applications are only counted, and their contents are dropped. The counts matter to
    // the clear commands, which refuse when they are at zero.
    if (starts(req, "72460403") || starts(req, "72460103") || starts(req, "72468803")) {
        std::string head = bytes_of(req.substr(0, 8));
        head[0] = 0x27;
        if (starts(req, "72460403")) {
            ++p_.capks;
        } else if (starts(req, "72460103")) {
            ++p_.aids;
        } else {
            p_.term_config = req.substr(16);
        }
        return ack(head);
    }
    if (starts(req, "72460203")) {
        std::string raw = bytes_of(req.substr(12));
        // The tag is found by a plain byte search, not by walking the TLVs. The next byte is taken
        // as a one-byte length: 9F 4E 04 31 32 33 34 stores "1234". Without the tag the data still
        // count as loaded, but with an empty load id.
        size_t at = raw.find("\x9F\x4E");
        p_.terminal_data = true;
        p_.loadid.clear();
        if (at != std::string::npos && at + 2 < raw.size()) {
            size_t len = static_cast<unsigned char>(raw[at + 2]);
            p_.loadid = raw.substr(at + 3, len);
        }
        return ack(bytes_of("27460203"));
    }
    if (starts(req, "7646AE")) {
        std::string head = bytes_of("6746AE");
        // Tested before the pairing, so this short form is acknowledged with an empty body even
        // when no PIN pad is paired.
        if (req.substr(10) == "00") {
            return ack(head + le16(0));
        }
        if (p_.pinpad != Pinpad::PAIRED) {
            return nak("30FF");
        }
        // A first byte of 0 alone means the customer cancelled. A 1 is followed by the key serial
        // number and the PIN block, each with its own length.
        std::string body = p_.pin_cancel ? std::string(1, '\0')
                                         : std::string(1, '\1') + field(bytes_of(p_.pin_ksn)) +
                                               field(bytes_of(p_.pin_block));
        return ack(head + le16(body.size()) + body);
    }
    // The reader's application update: start, blocks, finish.
    if ((starts(req, "7246") || starts(req, "7646")) && req.size() >= 6 && req[4] == '8' && req[5] >= '0' &&
        req[5] <= '2') {
        std::string head = bytes_of(req.substr(0, 6));
        head[0] = starts(req, "72") ? 0x27 : 0x67;
        return ack(head);
    }
    if (starts(req, "76462E")) {
        // Only a mark: on_message sends the reply first, then hangs up and stays away for
        // reboot_ms.
        reboot = true;
        return ack(bytes_of("67462E"));
    }
    return nak("9031");
}

// The Augusta's load and chip transaction ("" for another command).  A
// transaction request is acknowledged at once; its result follows as a
// message of its own: the code, a flag byte and the TLVs.
std::string Reader::answer_augusta_emv(const std::string &req) {
    if (req == "72460404" || req == "72460202" || req == "72460104") {
        size_t *count = req == "72460404" ? &p_.capks : req == "72460104" ? &p_.aids : nullptr;
        // As on the other reader, this is read before the clearing. The requests must match
        // exactly here, and the replies carry no header.
        bool empty = count != nullptr ? *count == 0 : !p_.terminal_data;
        if (count != nullptr) {
            *count = 0;
        } else {
            p_.terminal_data = false;
            p_.loadid.clear();
        }
        return empty ? nak(req == "72460404" ? "F204" : req == "72460202" ? "F201" : "F200") : ack();
    }
    if (starts(req, "72460403")) {
        ++p_.capks;
        return ack();
    }
    if (starts(req, "72460103")) {
        ++p_.aids;
        return ack();
    }
    if (starts(req, "7253012801")) {
        p_.term_config = req.substr(10);
        return ack();
    }
    if (starts(req, "72460203")) {
        // The data start after four bytes here, two fewer than in the other reader's request. The
        // load id is then found in the same way.
        std::string raw = bytes_of(req.substr(8));
        size_t at = raw.find("\x9F\x4E");
        p_.terminal_data = true;
        p_.loadid.clear();
        if (at != std::string::npos && at + 2 < raw.size()) {
            p_.loadid = raw.substr(at + 3, static_cast<unsigned char>(raw[at + 2]));
        }
        return ack();
    }
    if (req == "724624") {
        // A MiniSmart II's customer inserts the card while it is polled.
        if (!seated_ && pull_in_ < 0 && card().kind != "none" && card().kind != "cancel") {
            seated_ = empty_polls_++ >= p_.insert_after_polls;
        } else if (seated_ && pull_in_ >= 0 && pull_in_-- == 0) {
            seated_ = false;
            pull_in_ = -1;
            empty_polls_ = 0;
            ++card_index_;
        }
        return ack(std::string(1, seated_ ? '\x02' : '\x00'));
    }
    std::string result;
    if (starts(req, "72460501")) {
        const Card &c = card();
        if (c.kind == "none" || c.kind == "cancel") {
            return ack(); // nobody comes: no result
        }
        seated_ = true;
        // Only a chip card leaves a transaction open; a stripe or a fallback is finished with its
        // first result.
        in_emv_ = c.kind == "chip";
        if (c.kind == "swipe") {
            // The stripe read by the kernel: the code, ACK, a byte, the record.
            card_done();
            result = bytes_of("0011") + "\x06" + std::string(1, '\0') + "\x80" + msr_record(c);
        } else {
            std::string r = chip_reply(c); // DFEE25 02 and the code first
            // Skips DF EE 25 02, takes the two code bytes, puts in the flag byte and adds the
            // rest: DFEE25 02 00 10 9F06... becomes 00 10 00 9F06.... A fallback reply is exactly
            // six bytes long, so the last part is empty.
            result = r.substr(4, 2) + std::string(1, '\0') + r.substr(6);
        }
    } else if (starts(req, "72460502")) {
        result = bytes_of("0004") + std::string(1, '\0') + tlv("9F26", bytes_of("1122334455667788")) +
                 tlv("9F27", bytes_of("80")) + tlv("9F36", bytes_of("0001"));
    } else if (starts(req, "72460503")) {
        bool declined = card().outcome == "D";
        result = bytes_of(declined ? "0003" : "0002") + std::string(1, '\0') +
                 tlv("9F27", bytes_of(declined ? "00" : "40")) + tlv("8A", declined ? "05" : "00");
        in_emv_ = false;
        card_done();
    } else {
        return "";
    }
    // on_message sends this after the acknowledgement returned here. The host thus sees two
    // messages, in that order.
    pending_key_ = ack(result);
    return ack();
}

std::string Reader::answer_augusta(const std::string &req, bool &reboot) {
    // Its firmware update: into the bootloader (a reboot), the status and
    // blocks there, and a reboot into the new firmware after the footer.
    if (starts(req, "78467A49")) {
        bootloader_ = reboot = true;
        return ack();
    }
    // While in the bootloader only the status and the update blocks are known. This stands before
    // the normal commands, so those are refused until the footer has ended the upload.
    if (bootloader_) {
        if (req == "784601") {
            std::string status =
                "Bootloader FW  1.00.00" + le16(static_cast<size_t>(p_.bootloader_block_size));
            return ack(status + std::string(4, '\0'));
        }
        if (starts(req, "42")) {
            // The footer 42FFFFFFFF both leaves the bootloader and reboots; any other block does
            // neither.
            reboot = starts(req, "42FFFFFFFF");
            bootloader_ = !reboot;
            return ack();
        }
        return nak("9031");
    }
    if (req == "784602") {
        // An orphaned reader refuses its serial number until a cancel (724606) clears the state.
        return p_.orphaned ? nak("6A01") : ack(p_.serial);
    }
    if (req == "7831") {
        return ack(p_.firmware);
    }
    if (req == "784620") {
        return ack(p_.model);
    }
    if (req == "72460802") {
        return ack(p_.kernel);
    }
    if (req == "72460201") {
        return p_.terminal_data ? ack(le16(0) + terminal_tlvs()) : nak("F201");
    }
    if (req == "724606") {
        p_.orphaned = false;
        in_emv_ = false;
        card_done();
        return ack();
    }
    // An empty string means the command was not one of these; a handled one returns at least the
    // ACK or NAK byte. It has to run before the general 7253 prefix below, which would otherwise
    // swallow the terminal configuration (7253012801).
    if (std::string r = answer_augusta_emv(req); !r.empty()) {
        return r;
    }
    if (req == "7346500130" || req == "7346500132") {
        swipe_armed_ = req == "7346500130";
        swipe_polls_ = 0;
        return ack();
    }
    if (req == "7346510130") {
        // With swipe_after_polls at 2, two polls are refused and the third gets the record. Polls
        // made while the swipe is not armed are not counted.
        if (!swipe_armed_ || swipe_polls_++ < p_.swipe_after_polls) {
            return nak("8500");
        }
        // One swipe per arming. The card index does not move, so arming again gives the same card.
        swipe_armed_ = false;
        return std::string(1, '\x80') + msr_record(card());
    }
    if (starts(req, "7353") || starts(req, "7253") || starts(req, "724620") || starts(req, "7853")) {
        return ack();
    }
    if (req == "784649") {
        reboot = true;
        return ack();
    }
    return nak("9031");
}

// Runs with m_ held by on_message, so nothing below it may lock. Only the Spectrum path can ask
// for silence.
std::string Reader::answer(const std::string &req, bool &reboot, bool &silent) {
    return p_.kind == Kind::AUGUSTA ? answer_augusta(req, reboot) : answer_spectrum(req, reboot, silent);
}

// The state changes and the reply are worked out under the lock, and the sending is done after it
// is released, so a slow link does not block state() or edit(). The method sends its replies
// itself and returns nullptr on every path.
const Faults *Reader::on_message(Session &s, const Msg &m) {
    std::string req = hex_of(m.payload);
    bool reboot = false;
    Fault f;
    bool faulted = false;
    std::string reply;
    int64_t reboot_ms = 0;
    {
        std::lock_guard<std::mutex> lk(m_);
        // Logged before the faults are looked at, so a request that goes unanswered still shows up
        // in received().
        received_.push_back(req);
        // The longest command a fault names that begins the request.
        size_t best = 0;
        for (auto &[cmd, fault] : faults_) {
            // With faults for 7246 and 72460501, a start request takes the second. The fault is
            // copied because its entry may be erased below, while its settings are still needed
            // for the sending.
            if (starts(req, cmd.c_str()) && cmd.size() > best) {
                best = cmd.size();
                f = fault;
                faulted = true;
            }
        }
        if (faulted) {
            for (auto it = faults_.begin(); it != faults_.end(); ++it) {
                if (it->first.size() == best && starts(req, it->first.c_str())) {
                    // A fault with times at 3 is removed as it is used the third time, and a count
                    // of 1 or less lasts for one use. A silent fault is not counted down, so it
                    // stays until it is replaced.
                    if (!it->second.silent && --it->second.times <= 0) {
                        faults_.erase(it);
                    }
                    break;
                }
            }
        }
        // The request is not carried out either: answer() is skipped, so no card, load or
        // passthrough state changes. The same holds for a forced NAK below.
        if (faulted && (f.silent || f.drop)) {
            return nullptr;
        }
        bool silent = false;
        reply = faulted && !f.nak.empty() ? nak(f.nak) : answer(req, reboot, silent);
        reboot_ms = p_.reboot_ms;
        if (silent) {
            return nullptr;
        }
    }
    // Goes out whole and ahead of the real reply, so the host has to pick its answer from two
    // messages. The splitting and noise set below touch the reply only.
    if (faulted && !f.unsolicited_hex.empty()) {
        s.send(bytes_of(f.unsolicited_hex), Faults{});
    }
    Faults out;
    if (faulted) {
        out.split = f.split;
        if (f.noise) {
            out.prefix = "\xFF\x13";
        }
    }
    if (faulted && !f.garble.empty()) {
        // A spoiled frame is no message: it goes out as bare bytes.
        std::string wire = frame(reply);
        size_t at = f.garble == "xor"   ? wire.size() - 3
                    : f.garble == "sum" ? wire.size() - 2
                                        : wire.size() - 1;
        // Flipping bits with a value other than zero always changes the byte, so the frame is
        // certain to be spoiled.
        wire[at] = static_cast<char>(wire[at] ^ 0x5A);
        s.send_raw(wire, out, "reply");
    } else {
        s.send(reply, out);
    }
    std::string key;
    {
        std::lock_guard<std::mutex> lk(m_);
        // Taken and emptied in one step under the lock, so a key or result is sent once. It goes
        // out after the reply, since the host expects the acknowledgement first.
        key.swap(pending_key_);
    }
    if (!key.empty()) {
        s.send(key, Faults{});
    }
    if (reboot) {
        // Comes after the last message, so the host still gets the reply to the command that
        // caused the reboot.
        s.hang_up(0);
        away(reboot_ms);
    }
    return nullptr;
}

// The JSON is put together by hand. The requests and the load id are written as hex, so neither
// can hold a quote or a control character that would need escaping.
std::string Reader::state() {
    std::lock_guard<std::mutex> lk(m_);
    std::string out = "{\"received\": [";
    for (size_t i = 0; i < received_.size(); ++i) {
        out += (i > 0 ? ", \"" : "\"") + received_[i] + "\"";
    }
    out += "], \"passthrough\": ";
    out += passthrough_ ? "true" : "false";
    // What a load left, and the PIN pad's pairing: the next reader of a
    // bench starts with them.
    out += ", \"terminal_data\": ";
    out += p_.terminal_data ? "true" : "false";
    out += ", \"loadid_hex\": \"" + hex_of(p_.loadid) + "\"";
    out += ", \"pinpad\": \"";
    // The words are the ones configure() accepts for "pinpad", and the load id above is in the
    // form of its "loadid_hex", so these values can go straight into the next profile.
    out += p_.pinpad == Pinpad::PAIRED ? "paired" : p_.pinpad == Pinpad::CONNECTED ? "connected" : "absent";
    return out + "\"}";
}

} // namespace termsim::nga
