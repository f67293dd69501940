// The simulated XPI terminal's card and prompt answers: the amount prompt
// ("D30"), card entry ("C30" answered by "C31"), both EMV passes ("C32",
// "C36", "C25", "C34"), the stripe and keyed requests ("S20", "S16"), the
// encrypted card data of a TRA terminal ("E06" answered by "E07"), the PIN
// ("Z62"), and the prompts ("S14", "S11", "S13", "Z52", "S22", "I02",
// "M43"), each from the profile: its card queue, its answers by command,
// its signature.
#include "xpi.h"

#include <corlane/codec.h>
#include <corlane/json.h>

#include <cstdio>

namespace termsim::xpi {

namespace {

constexpr char EOT_BYTE = 0x04;

// Reads two hex digits per byte, so "9F39" gives the two bytes 9F 39. A trailing odd digit is
// dropped, and std::stoi throws on a pair that does not start with a hex digit, so callers pass
// whole, checked hex.
std::string bin(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Builds one data object: the tag's bytes, a BER length, then the value. Lengths up to 127 take a
// single byte; from 128 an 81 byte goes in front, so 200 is written 81 C8. One length byte follows
// in either case, which makes 255 bytes the longest value it can describe.
std::string tlv(const std::string &tag_hex, const std::string &value) {
    std::string out = bin(tag_hex);
    if (value.size() >= 0x80) {
        out += static_cast<char>(0x81);
    }
    out += static_cast<char>(value.size());
    return out + value;
}

// Packs two digits to a byte and fills an odd count with a trailing F, so "123" becomes 12 3F. The
// "D" separator of tag 57 passes through as an ordinary hex digit.
std::string bcd(const std::string &digits) {
    std::string d = digits.size() % 2 != 0 ? digits + "F" : digits;
    return bin(d);
}

// High byte first: 300 becomes 01 2C.
std::string be16(size_t n) {
    return std::string{static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

// The service code on a card's stripe: 201 (it has a chip) for a chip or
// tap card and for one whose chip cannot be read, 101 for a stripe-only
// card, which the host then takes as swiped.
std::string service_code(const Card &c) {
    return c.kind == "chip" || c.kind == "tap" || c.kind == "fallback" ? "201" : "101";
}

// Track 2 and track 1 of a card, with their sentinels.
std::string track2(const Card &c) {
    return ";" + c.pan + "=" + c.exp + service_code(c) + "0000000000?";
}
std::string track1(const Card &c) {
    return "%B" + c.pan + "^" + c.name + "^" + c.exp + service_code(c) + "0000000000000000?";
}

bool chip_like(const Card &c) {
    return c.kind == "chip" || c.kind == "tap";
}

// What a chip or contactless card tells at the first pass.
std::string first_pass_tlv(const Card &c) {
    // The expiry is stored as YYMM, and 5F24 wants a full date, so day 31 is added: "2812" becomes
    // 28 12 31. Tag 57 repeats the PAN and expiry around a "D"; with a 16-digit PAN that is 34
    // digits, or 17 bytes, while a 19-digit PAN gives 37 and takes the F filler.
    std::string t = tlv("4F", bin(c.aid)) + tlv("5A", bcd(c.pan)) + tlv("5F24", bin(c.exp + "31")) +
                    tlv("5F20", c.name) + tlv("57", bcd(c.pan + "D" + c.exp + "2010000000000")) +
                    tlv("9F39", bin(c.kind == "tap" ? "07" : "05")) + tlv("9F26", bin("1122334455667788")) +
                    tlv("9F27", bin("80")) + tlv("95", bin("0000000000")) +
                    tlv("9F34", bin(c.cvm == "pin"         ? "420300"
                                    : c.cvm == "signature" ? "1E0300"
                                                           : "1F0300"));
    // Left out altogether when the profile sets no language, rather than sent empty.
    if (!c.language.empty()) {
        t += tlv("C2", c.language);
    }
    return t;
}

// The card's stripe as a "C31" code 21 answer: two bytes, track 2 then
// track 1, each as C2 with one byte behind it, then the entry mode.
std::string stripe_entry(const Card &c) {
    // The byte behind each track is its own number, "1" or "2", and it counts towards the C2
    // length.
    std::string t1 = track1(c) + "1", t2 = track2(c) + "2";
    return std::string(2, '\0') + tlv("C2", t2) + tlv("C2", t1) +
           tlv("9F39", bin(c.kind == "tap" ? "91" : "90"));
}

// A Base64 "E07" answer for the card data the host read last.
std::string e07_for(const Card &c, const std::string &keyid) {
    // Same layout as tlv(): tag, length with an 81 prefix from 128 bytes on, value.
    auto item = [](const std::string &tag, const std::string &value) {
        std::string out = bin(tag);
        if (value.size() >= 0x80) {
            out += static_cast<char>(0x81);
        }
        out += static_cast<char>(value.size());
        return out + value;
    };
    std::string items;
    // The kind number goes out in the answer's second field: 2 for a stripe, 3 for a keyed card, 5
    // for chip or tap. It has to change together with the set of tags chosen below.
    int kind = 2;
    if (c.kind == "keyed") {
        items = item("DF9053", "ENCPAN" + c.pan.substr(c.pan.size() - 4)) + item("DF9004", c.cv) +
                item("DF9003", c.exp);
        kind = 3;
    } else if (chip_like(c)) {
        items = item("DF9020", "ENCEMV" + c.pan.substr(c.pan.size() - 4)) + item("DF9008", c.name);
        kind = 5;
    } else {
        items = item("DF9052", "ENCTRK2" + c.pan.substr(c.pan.size() - 4)) + item("DF9008", c.name);
    }
    // Four fixed bytes and a two-byte big-endian length precede the items; the length counts the
    // items alone, not this header.
    std::string payload = bin("02000000") + be16(items.size()) + items;
    char *b64 = Q_bincodec_encode_alloc(Q_BINCODEC_BASE64, payload.data(), payload.size(), 0);
    // The text is copied before the buffer is freed, and a null result becomes an empty string,
    // because a std::string must not be built from a null pointer.
    std::string text = b64 != nullptr ? b64 : "";
    Q_free(b64);
    return "0008" + keyid + std::string(1, FS) + two_digits(kind) + std::string(1, FS) + text;
}

// Appends the bytes of a stored-block zlib stream of data.
std::string zlib_stored(const std::string &data) {
    // Nothing is compressed: the data is wrapped in stored deflate blocks between the zlib header
    // and its checksum. 128 bytes of input give 2 + 5 + 128 + 4 = 139 bytes.
    std::string out = bin("7801");
    size_t at = 0;
    // The loop body runs once even for empty data, since a deflate stream needs a final block.
    do {
        // A stored block gives its length in 16 bits, so longer data is split at 65535.
        size_t n = std::min<size_t>(data.size() - at, 65535);
        bool last = at + n >= data.size();
        out += static_cast<char>(last ? 1 : 0);
        // The length goes low byte first, followed by its one's complement, which a decoder
        // checks: 128 is written 80 00 7F FF.
        out += static_cast<char>(n & 0xff);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(~n & 0xff);
        out += static_cast<char>((~n >> 8) & 0xff);
        out += data.substr(at, n);
        at += n;
    } while (at < data.size());
    // Adler-32 over the uncompressed data: a starts at 1, both sums are kept modulo 65521, and the
    // result is written high byte first, unlike the block lengths above.
    uint32_t a = 1, b = 0;
    for (unsigned char ch : data) {
        a = (a + ch) % 65521;
        b = (b + a) % 65521;
    }
    uint32_t adler = b << 16 | a;
    for (int i = 3; i >= 0; --i) {
        out += static_cast<char>((adler >> (8 * i)) & 0xff);
    }
    return out;
}

} // namespace

std::string Terminal::signature_tiff() {
    // 64 x 16 pixels, one bit each, a stroke across the middle.
    const uint32_t w = 64, h = 16;
    // Eight bytes a row, 128 in all, with every bit clear to begin with.
    std::string pixels(w / 8 * h, '\0');
    // The row follows x modulo 8, so the stroke is a sawtooth over rows 4 to 11. For x = 4 the row
    // is 8, and bit 0x08 is set in byte 64; the leftmost pixel is the highest bit.
    for (uint32_t x = 4; x < 60; ++x) {
        uint32_t y = 4 + (x % 8);
        pixels[y * (w / 8) + x / 8] = static_cast<char>(pixels[y * (w / 8) + x / 8] | (0x80 >> (x % 8)));
    }
    std::string data = zlib_stored(pixels);
    auto le16 = [](uint32_t v) {
        return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
    };
    auto le32 = [&](uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); };
    struct Entry {
        uint16_t tag, type;
        uint32_t value;
    };
    // The pixel data starts right after the 8-byte header, the 2-byte entry count, nine 12-byte
    // entries and the 4-byte link to a next directory: 8 + 2 + 108 + 4 = 122. The count must match
    // the array below, or this offset and the directory both go wrong.
    const uint32_t entries = 9, data_at = 8 + 2 + entries * 12 + 4;
    // TIFF wants the entries in ascending tag order. Type 3 is a 16-bit value and type 4 a 32-bit
    // one. Compression 8 in tag 259 matches the zlib stream, and 0 in tag 262 makes clear bits
    // white, so the stroke is black.
    const Entry e[] = {{256, 4, w}, {257, 4, h}, {258, 3, 1},
                       {259, 3, 8}, {262, 3, 0}, {273, 4, data_at},
                       {277, 3, 1}, {278, 4, h}, {279, 4, static_cast<uint32_t>(data.size())}};
    // "II" declares little-endian numbers, which is why all fields go through le16 and le32; the 8
    // points to the directory directly behind this header.
    std::string out = "II" + le16(42) + le32(8) + le16(entries);
    for (const Entry &x : e) {
        // The value field is four bytes wide whatever the type, so a 16-bit value comes first and
        // two zero bytes fill the rest.
        out += le16(x.tag) + le16(x.type) + le32(1) + (x.type == 3 ? le16(x.value) + le16(0) : le32(x.value));
    }
    // A zero link says that no further directory follows.
    out += le32(0);
    return out + data;
}

// Takes cards in profile order, each used once; when the queue has run out, a default-built Card
// is returned.
Card Terminal::next_card() {
    if (p_.cards.empty()) {
        return Card{};
    }
    Card c = p_.cards.front();
    p_.cards.erase(p_.cards.begin());
    return c;
}

bool Terminal::answer_card(const std::string &command, const std::string &payload,
                           std::vector<std::string> &out) {
    // A reference, not a copy: once a read request below assigns card_, c already names the new
    // card.
    const Card &c = card_;
    if (command == "D30") {
        shown_.push_back(payload.substr(3));
        out = {"D3000"};
        return true;
    }
    if (command == "C30" || command == "S20" || command == "S16") {
        // Each read request takes a new card and clears what belonged to the previous one,
        // including scripts_. The later commands, C32 to E06, go on using this card until the next
        // read.
        card_ = next_card();
        card_read_ = true;
        card_in_ = card_.removal_ms > 0;
        removal_asked_ = false;
        scripts_ = false;
        if (card_.kind == "none") {
            return true; // nobody comes: the ACK alone
        }
        if (card_.kind == "cancel") {
            out = {command == "C30" ? "C31" + std::string(1, EOT_BYTE) : command + "03"};
            return true;
        }
        if (command == "C30") {
            // A negative entry_code means that the profile left the choice open: chip and tap then
            // answer 0, and the others answer 21, the stripe. Any other code is sent without card
            // data.
            int code = c.entry_code >= 0 ? c.entry_code : chip_like(c) ? 0 : 21;
            if (code == 0) {
                std::string t = first_pass_tlv(c);
                out = {"C3100" + be16(t.size()) + t};
            } else if (code == 21) {
                out = {"C3121" + stripe_entry(c)};
            } else {
                out = {"C31" + two_digits(code)};
            }
        } else if (command == "S20") {
            int code = c.entry_code >= 0 ? c.entry_code : 0;
            out = {"S20" + two_digits(code) +
                   (code == 0 ? track2(c) + FS + track1(c) + FS + (c.kind == "tap" ? "1" : "0") : "")};
        } else {
            int code = c.entry_code >= 0 ? c.entry_code : 0;
            out = {"S16" + two_digits(code) + (code == 0 ? c.pan + FS + c.exp + FS + FS + c.cv : "")};
        }
        return true;
    }
    if (command == "C32") {
        if (c.continue_code != 0) {
            out = {"C33" + two_digits(c.continue_code)};
            return true;
        }
        // The two inner objects take 10 and 7 bytes, so the E2 template around them has length 17.
        std::string inner = tlv("9F10", bin("06010A03A00000")) + tlv("9F37", bin("11223344"));
        // The two leading zero bytes are built by count, because a string literal would end at its
        // first NUL. Without a language on the card, "1" is sent.
        std::string t = std::string(2, '\0') + tlv("C2", bin("00")) +
                        tlv("C2", c.language.empty() ? "1" : c.language) + tlv("9F27", bin("80")) +
                        tlv("9F26", bin("8877665544332211")) + tlv("E2", inner);
        if (c.cvm == "pin") {
            t += tlv("9FA005", "FFFF9876543210E00002" + std::string(1, FS) + "B1C2D3E4F5061728");
        }
        out = {"C3300" + t + "\x01"};
        return true;
    }
    if (command == "C36") {
        if (c.continue_code != 0) {
            out = {"C36" + two_digits(c.continue_code)};
            return true;
        }
        // The three objects add up to 5 + 5 + 3 = 13 bytes, so one plain length byte is enough for
        // the E2 written by hand below.
        std::string inner = tlv("9F1A", bin("0840")) + tlv("5F2A", bin("0840")) + tlv("9C", bin("00"));
        out = {"C3600" + std::string(2, '\0') + "\xE2" + std::string(1, static_cast<char>(inner.size())) +
               inner};
        return true;
    }
    if (command == "C25") {
        // Once a script has succeeded the flag stays set until the next card is read, and C34
        // reports it; a later failing script does not clear it.
        scripts_ = scripts_ || p_.script_code == 0;
        out = {"C25" + two_digits(p_.script_code)};
        return true;
    }
    if (command == "C34") {
        // A configured failure code wins over the host's decision and the card's outcome.
        if (c.complete_code != 0) {
            out = {"C34" + two_digits(c.complete_code)};
            return true;
        }
        // The host's decision byte is the first value ("C1 01 d"): 0
        // approved, 3 the host could not be reached (the card decides).  A
        // card that declines what the host approved, or declines alone,
        // answers "Declined by card".
        const bool host_approved = payload.size() > 7 && payload[7] == 0;
        const bool card_decides = payload.size() > 7 && payload[7] == 3;
        if ((host_approved || card_decides) && c.outcome != "A") {
            out = {"C3491"};
            return true;
        }
        // A card with outcome "A" gives 9F27 = 40 when the host approved or could not be reached.
        // If the host declined, the answer is still "C3400", but with 9F27 = 00, whatever the
        // card's outcome.
        bool approve = host_approved || card_decides;
        std::string t = tlv("9F27", bin(approve ? "40" : "00")) + tlv("9F26", bin("0102030405060708")) +
                        tlv("C2", bin(scripts_ ? "2000000000" : "00"));
        out = {"C3400" + std::string(2, '\0') + t};
        return true;
    }
    if (command == "E06") {
        // A fixed answer in the profile replaces the one built from the current card.
        out = {"E07" + (p_.e07.empty() ? e07_for(c, p_.keyid) : p_.e07)};
        return true;
    }
    return false;
}

bool Terminal::answer_prompt(const std::string &command, const std::string &payload,
                             std::vector<std::string> &out) {
    // Takes the next scripted answer for this command and removes it, so a list of two serves two
    // requests. With no list, or a used-up one, it returns false and the profile's standing
    // default applies.
    auto queued = [&](std::string &answer) {
        auto it = p_.prompts.find(command);
        if (it == p_.prompts.end() || it->second.empty()) {
            return false;
        }
        answer = it->second.front();
        it->second.erase(it->second.begin());
        return true;
    };
    std::string a;
    if (command == "S11" || command == "S13" || command == "Z52" || command == "Z62") {
        if (command == "S11") {
            shown_.push_back(payload.substr(3));
        }
        if (!queued(a)) {
            a = command == "S11"   ? "000" + two_digits(p_.confirm_code)
                : command == "S13" ? two_digits(p_.select_code)
                : command == "Z52" ? "00000" + p_.input
                                   : p_.z62;
        }
        // "silent" sends no answer, yet the command still counts as handled; the scripted entry
        // has been used up.
        if (a != "silent") {
            // A PIN comes back as "71", a cancel or time-out as "Z6".
            const bool z6 = command == "Z62" && a.compare(0, 2, "Z6") == 0;
            out = {z6 ? a : (command == "Z62" ? std::string("71") : command) + a};
        }
        return true;
    }
    if (command == "S14") {
        shown_.push_back(payload.substr(3));
        return true;
    }
    if (command == "S22") {
        // A '0' at this position starts the signature over from the first part; otherwise
        // sig_part_ carries on from the previous request.
        if (payload.size() > 4 && payload[4] == '0') {
            sig_part_ = 0;
        }
        if (p_.signature_code != 0) {
            out = {"S22" + std::string(1, FS) + two_digits(p_.signature_code)};
            return true;
        }
        const std::string tiff = signature_tiff();
        // At least one part, which also keeps the division below from dividing by zero.
        const size_t parts = static_cast<size_t>(std::max(1, p_.signature_parts));
        // Rounded up so that the parts cover the whole image: 261 bytes in two parts give 131,
        // then 130. Code "04" goes with each part before the last, "00" with the last.
        const size_t size = (tiff.size() + parts - 1) / parts;
        const bool last = sig_part_ + 1 >= parts;
        out = {"S22" + std::string(1, FS) + (last ? "00" : "04") + tiff.substr(sig_part_ * size, size)};
        ++sig_part_;
        return true;
    }
    if (command == "I02") {
        out = {"I0200"};
        return true;
    }
    if (command == "M43") {
        out = {"M43" + two_digits(p_.m43_code)};
        return true;
    }
    return false;
}

// A missing "cards" key is no error and leaves out as it was.
bool read_cards(ProfileReader &r, Q_json_t *o, std::vector<Card> &out) {
    Q_json_t *cards = Q_json_get(o, "cards");
    if (cards == nullptr) {
        return true;
    }
    if (Q_json_type(cards) != Q_JSON_ARRAY) {
        return r.fail("profile.cards", "not an array");
    }
    // Cards are gathered here and moved to out only after all have passed, so a bad entry leaves
    // the caller's list untouched.
    std::vector<Card> read;
    for (size_t i = 0; i < Q_json_count(cards); ++i) {
        Q_json_t *j = Q_json_at(cards, i);
        const std::string where = "profile.cards[" + std::to_string(i) + "]";
        if (Q_json_type(j) != Q_JSON_OBJECT) {
            return r.fail(where, "not an object");
        }
        Card c;
        // entry stays -1 when the key is absent, which keeps an explicit 0 apart from no setting.
        int64_t entry = -1, cont = 0, comp = 0;
        if (!r.only(j, where,
                    {"kind", "pan", "exp", "name", "aid", "cvm", "outcome", "cv", "language", "entry_code",
                     "continue_code", "complete_code", "polls", "removal_polls", "removal_ms", "inputs"}) ||
            !r.str(j, "kind", where, c.kind) || !r.str(j, "pan", where, c.pan) ||
            !r.str(j, "exp", where, c.exp) || !r.str(j, "name", where, c.name) ||
            !r.str(j, "aid", where, c.aid) || !r.str(j, "cvm", where, c.cvm) ||
            !r.str(j, "outcome", where, c.outcome) || !r.str(j, "cv", where, c.cv) ||
            !r.str(j, "language", where, c.language)) {
            return false;
        }
        if (Q_json_get(j, "entry_code") != nullptr && !r.integer(j, "entry_code", where, entry)) {
            return false;
        }
        if (!r.integer(j, "continue_code", where, cont) || !r.integer(j, "complete_code", where, comp) ||
            !r.integer(j, "removal_ms", where, c.removal_ms)) {
            return false;
        }
        static const char *const kinds[] = {"chip", "tap", "swipe", "keyed", "fallback", "cancel", "none"};
        bool known = false;
        for (const char *k : kinds) {
            known = known || c.kind == k;
        }
        if (!known) {
            return r.fail(where + ".kind", "unknown card kind \"" + c.kind + "\"");
        }
        // Other code relies on this check: bcd() needs digits, and e07_for() cuts off the last
        // four.
        if (c.pan.size() < 12 || c.pan.size() > 19 ||
            c.pan.find_first_not_of("0123456789") != std::string::npos) {
            return r.fail(where + ".pan", "not 12 to 19 digits");
        }
        if (c.exp.size() != 4 || c.exp.find_first_not_of("0123456789") != std::string::npos) {
            return r.fail(where + ".exp", "not YYMM");
        }
        // bin() would drop an odd last digit and throw on a pair that is not hex, so both are
        // refused here.
        if (c.aid.empty() || c.aid.size() % 2 != 0 ||
            c.aid.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
            return r.fail(where + ".aid", "not upper-case hex bytes");
        }
        if (c.outcome != "A" && c.outcome != "D") {
            return r.fail(where + ".outcome", "neither \"A\" nor \"D\"");
        }
        if (c.kind == "fallback") {
            c.entry_code = 21; // the chip cannot be read: the terminal reads the stripe
        }
        // An explicit entry_code is applied last and so overrides even the 21 given to a fallback
        // card.
        c.entry_code = entry >= 0 ? static_cast<int>(entry) : c.entry_code;
        c.continue_code = static_cast<int>(cont);
        c.complete_code = static_cast<int>(comp);
        read.push_back(c);
    }
    out = std::move(read);
    return true;
}

// Answers are appended to out as they are read, so lists before a faulty one remain there when
// this returns false. An empty list adds nothing, and the command keeps its default answer.
bool read_prompts(ProfileReader &r, Q_json_t *o, std::map<std::string, std::vector<std::string>> &out) {
    Q_json_t *prompts = Q_json_get(o, "prompts");
    if (prompts == nullptr) {
        return true;
    }
    if (Q_json_type(prompts) != Q_JSON_OBJECT) {
        return r.fail("profile.prompts", "not an object");
    }
    for (size_t i = 0; i < Q_json_count(prompts); ++i) {
        Q_json_t *list = Q_json_at(prompts, i);
        const std::string id = Q_json_key(list), where = "profile.prompts." + id;
        // These are the four commands for which answer_prompt looks in the queue; a list under
        // another name would never be used, so it is refused.
        if (id != "S11" && id != "S13" && id != "Z52" && id != "Z62") {
            return r.fail(where, "no prompt of that command");
        }
        if (Q_json_type(list) != Q_JSON_ARRAY) {
            return r.fail(where, "not an array");
        }
        for (size_t j = 0; j < Q_json_count(list); ++j) {
            Q_json_t *a = Q_json_at(list, j);
            if (Q_json_type(a) != Q_JSON_STRING) {
                return r.fail(where + "[" + std::to_string(j) + "]", "not a string");
            }
            out[id].push_back(Q_json_text(a));
        }
    }
    return true;
}

} // namespace termsim::xpi
