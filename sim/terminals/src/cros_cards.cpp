// The simulated CROS reader's payments: the dialogue the reader leads once
// the host starts a payment (card request, date and time, amount,
// application choice, final confirmation, the request to go online, the
// completion and the card's removal) for each kind of card, and the card
// data it sends: the EMV data with their encrypted containers, the swipe
// record of a magnetic stripe, a keyed entry.
#include "cros.h"

namespace termsim::cros {

namespace {

// Plays the reader's side of a payment: pay takes one host command at a time and sends the
// messages that follow it. 0x8200 picks the card and resets the amount, the application and any
// pending removal; the later commands work on these members, so it has to open each payment.
// read_cards fills the profile's list that pay takes cards from in turn, and the helpers build the
// card data. After the result an inserted card leaves by message count (removal_tick) or by time
// (on_timer), each clearing the other's pending state when it fires.
constexpr const char *KSN_MSR = "FFFF9876543210E00003";
constexpr const char *KSN_EMV = "FFFF9876543210E00002";
constexpr uint8_t CARD_REMOVED = 51;

// Built by count, so byte(0) is a string of one zero byte and not an empty one.
std::string byte(int v) {
    return std::string(1, static_cast<char>(v));
}

// Digits as BCD bytes (an odd count padded with a trailing F).
std::string bcd_digits(std::string digits) {
    if (digits.size() % 2 != 0) {
        digits += 'F';
    }
    return bytes_of(digits);
}

// The account number with its middle digits as F, as the reader masks it.
std::string masked_f(const std::string &pan) {
    std::string m = pan;
    // Keeps the first six and the last four digits: 4761739001010010 becomes 476173FFFFFF0010.
    // Adding 4 to i, not subtracting it from the size, avoids unsigned wrap-around on short
    // numbers.
    for (size_t i = 6; i + 4 < m.size(); ++i) {
        m[i] = 'F';
    }
    return m;
}

// Stand-in cipher text of n bytes (the reader's encryption is its own).
std::string cipher(size_t n, char fill) {
    return std::string(n, fill);
}

// The swipe record of a magnetic stripe: header, field bitmap, masked
// account number, expiry, name, service code, KSN, the encrypted tracks,
// then its CRC-8.
std::string swipe_record(const Card &c) {
    std::string b(5, '\x01');
    b += "\xFF";
    b += '\0';
    b += std::string(2, '\0'); // bit 0x8000
    const std::string &pan = c.pan;
    // The length byte counts the digits of the whole number, though only the first six and last
    // four follow: 16 digits give 10 47 61 73 00 10.
    b += byte(static_cast<int>(pan.size())) + bcd_digits(pan.substr(0, 6)) +
         bcd_digits(pan.size() >= 4 ? pan.substr(pan.size() - 4) : pan);
    b += bcd_digits(c.exp);
    std::string name = "TEST/CARD";
    b += name + std::string(26 - name.size(), ' ');
    b += bytes_of("101F");
    // The 20 counts hex digits; the KSN itself takes 10 bytes.
    b += byte(20) + bytes_of(KSN_MSR);
    // A char plus a string puts the zero byte in front; the literal "\0" would add nothing.
    b += '\0' + cipher(80, '\xA1');
    b += '\0' + cipher(40, '\xB2');
    // The CRC covers everything before it, so a new field has to be added above this line.
    return b + byte(crc8(b));
}

// What the reader sends to go online (DF3B), or as batch or reversal
// data (DF3C, DF3D): the chip's tags and the encrypted containers of the
// account data (C4 masked, C7 KSN, C8 encrypted track 2).
std::string emv_data(const Card &c, const App &app, const std::string &amount, const char *entry) {
    // entry is the value of 9F39 in hex: pay passes 05 for an inserted chip, 07 for a tap and 91
    // for a contactless magnetic stripe. The expiry has no day, so 31 is appended (2512 becomes
    // 251231), and an empty amount is sent as six zero bytes.
    std::string aid = bytes_of(app.aid);
    std::string d = tlv("9F06", aid) + tlv("4F", aid) + tlv("9F39", bytes_of(entry)) +
                    tlv("5F24", bcd_digits(c.exp + "31")) + tlv("C4", bcd_digits(masked_f(c.pan))) +
                    tlv("C7", bytes_of(KSN_EMV)) + tlv("C8", cipher(24, '\xC8')) +
                    tlv("9F02", amount.empty() ? bcd6(0) : amount) + tlv("9F03", bcd6(0)) +
                    tlv("82", bytes_of("1980")) + tlv("95", bytes_of("0000008000")) +
                    tlv("9F36", bytes_of("0001")) + tlv("9F26", bytes_of("1122334455667788")) +
                    tlv("9F27", bytes_of("80")) + tlv("9F10", bytes_of("06010A03A00000")) +
                    tlv("9F37", bytes_of("A1B2C3D4")) + tlv("5F2A", bytes_of("0840")) + tlv("9C", byte(0));
    // Wrapped in a string to compare the text; two char pointers would compare addresses.
    if (std::string(entry) == "91") {
        d += tlv("9F33", bytes_of("E0F8C8"));
    }
    return d;
}

bool inserted(const Card &c) {
    return c.kind == "chip" || c.kind == "not_chip";
}

} // namespace

// The cards of a profile: [{"kind", "pan", "exp", "apps": [{"aid", "name",
// "iin", "priority"}], "result", "reversal", "online", "removal"}].
bool read_cards(Q_json_t *o, Profile &p, ProfileReader &r) {
    // Without "cards" the list stays as it was; an array, even an empty one, replaces it. After a
    // failure the list holds just the entries before the bad one.
    Q_json_t *v = Q_json_get(o, "cards");
    if (v == nullptr) {
        return true;
    }
    if (Q_json_type(v) != Q_JSON_ARRAY) {
        return r.fail("profile.cards", "not an array");
    }
    static const char *const kinds[] = {"chip",      "tap",     "msd",      "swipe",  "keyed",
                                        "bad_swipe", "bad_tap", "not_chip", "cancel", "none"};
    p.cards.clear();
    for (size_t i = 0; i < Q_json_count(v); ++i) {
        Q_json_t *e = Q_json_at(v, i);
        std::string where = "profile.cards." + std::to_string(i);
        Card c;
        int64_t result = -1, removal = c.removal;
        bool never_removed = false;
        if (Q_json_type(e) != Q_JSON_OBJECT ||
            !r.only(e, where,
                    {"kind", "pan", "exp", "apps", "result", "reversal", "online", "removal", "stays",
                     "removal_ms"}) ||
            !r.str(e, "kind", where, c.kind) || !r.str(e, "pan", where, c.pan) ||
            !r.str(e, "exp", where, c.exp) || !r.integer(e, "result", where, result) ||
            !r.boolean(e, "reversal", where, c.reversal) || !r.boolean(e, "online", where, c.online) ||
            !r.integer(e, "removal", where, removal) || !r.boolean(e, "stays", where, never_removed) ||
            !r.integer(e, "removal_ms", where, c.removal_ms)) {
            return false;
        }
        bool known = false;
        for (const char *k : kinds) {
            known = known || c.kind == k;
        }
        if (!known) {
            return r.fail(where + ".kind", "unknown card kind \"" + c.kind + "\"");
        }
        // Ten digits is the least at which the first six and last four do not overlap.
        if (c.pan.size() < 10 || c.pan.size() > 19 ||
            c.pan.find_first_not_of("0123456789") != std::string::npos || c.exp.size() != 4 ||
            c.exp.find_first_not_of("0123456789") != std::string::npos) {
            return r.fail(where, "pan must be 10-19 digits and exp YYMM");
        }
        // The result travels as one byte, hence 255. Negative values pass: a negative result
        // selects the profile's, a negative removal means that no messages are counted.
        if (result > 255 || removal > 1000 || c.removal_ms < 0 || c.removal_ms > 600000) {
            return r.fail(where, "result above 255, removal above 1000 or removal_ms outside 0..600000");
        }
        c.result = static_cast<int>(result);
        // "stays" overrides "removal" but leaves removal_ms in force.
        c.removal = never_removed ? -1 : static_cast<int>(removal);
        if (Q_json_t *a = Q_json_get(e, "apps"); a != nullptr) {
            if (Q_json_type(a) != Q_JSON_ARRAY || Q_json_count(a) == 0) {
                return r.fail(where + ".apps", "not an array of applications");
            }
            c.apps.clear();
            for (size_t k = 0; k < Q_json_count(a); ++k) {
                Q_json_t *ae = Q_json_at(a, k);
                std::string aw = where + ".apps." + std::to_string(k);
                App app;
                int64_t prio = app.priority;
                std::string b;
                if (Q_json_type(ae) != Q_JSON_OBJECT || !r.only(ae, aw, {"aid", "name", "iin", "priority"}) ||
                    !r.str(ae, "aid", aw, app.aid) || !r.str(ae, "name", aw, app.name) ||
                    !r.str(ae, "iin", aw, app.iin) || !r.integer(ae, "priority", aw, prio)) {
                    return false;
                }
                // b is scratch for the check; the application keeps its hex text, which is
                // converted when it is sent.
                if (!from_hex(app.aid, b) || !from_hex(app.iin, b) || prio > 255) {
                    return r.fail(aw, "aid or iin is not hex, or priority above 255");
                }
                app.priority = static_cast<int>(prio);
                c.apps.push_back(app);
            }
        }
        p.cards.push_back(c);
    }
    return true;
}

void Reader::on_timer(Session &s) {
    std::lock_guard<std::mutex> lk(m_);
    // The timer may fire after the card has already left or a new payment has begun; both clear
    // the flag, and nothing is sent then. The lock is taken here, so this must not be called with
    // m_ held.
    if (removal_timed_) {
        removal_timed_ = false;
        removal_left_ = -1;
        s.send(message(0x0008, std::string(3, '\0') + byte(CARD_REMOVED)), Faults{});
    }
}

void Reader::removal_tick(Session &s) {
    if (removal_left_ < 0) {
        return;
    }
    if (removal_left_ > 0) {
        --removal_left_;
    }
    // A count of 1 runs out on the first call, and a count already at 0 sends at once. The -1 is
    // set before sending, so the removal is reported once.
    if (removal_left_ == 0) {
        removal_left_ = -1;
        removal_timed_ = false;
        s.send(message(0x0008, std::string(3, '\0') + byte(CARD_REMOVED)), Faults{});
    }
}

// True means the command belongs to the payment, even where nothing is sent for it; false leaves
// it to the caller.
bool Reader::pay(Session &s, uint16_t cmd, const std::string &data) {
    const Profile &p = p_;
    auto reply = [&](uint16_t c, const std::string &d) { s.send(message(c, d), Faults{}); };
    auto result = [&] {
        reply(0x0226, tlv("DF2A", byte(card_.result >= 0 ? card_.result : p.complete_result)));
        // card_ starts out as a default chip card, so the count of cards taken is what tells that
        // a payment has really begun.
        if (cards_taken_ > 0 && inserted(card_) && card_.removal >= 0) {
            removal_left_ = card_.removal;
            // With a removal of 0 the card leaves right behind the result, without waiting for a
            // host message.
            if (removal_left_ == 0) {
                removal_tick(s);
            }
        }
        if (cards_taken_ > 0 && inserted(card_) && card_.removal_ms > 0) {
            removal_timed_ = true;
            s.after(card_.removal_ms);
        }
    };
    auto go_online = [&](const char *entry) {
        // The host chooses app_, so an index past the list falls back to the first application.
        // read_cards refuses an empty "apps" array, which keeps element 0 present.
        const App &app = card_.apps[app_ < card_.apps.size() ? app_ : 0];
        reply(0x0248, tlv("DF3B", emv_data(card_, app, amount_, entry)));
    };
    const std::string &k = card_.kind;
    switch (cmd) {
    case 0x8200: {
        card_ = cards_taken_ < p.cards.size() ? p.cards[cards_taken_] : Card{};
        ++cards_taken_;
        // A keyed entry: the card's number is typed whatever card it is.
        if (find_tlv(data, "DF0E") == byte(9)) {
            card_.kind = "keyed";
        }
        amount_.clear();
        app_ = 0;
        card_asks_ = 1;
        removal_left_ = -1;
        removal_timed_ = false;
        reply(0x0201, "");
        if (card_.kind == "keyed") {
            reply(0x0240, "");
        } else {
            reply(0x023E, "");
        }
        return true;
    }
    case 0x823F:
        // Just the first 0x823F after a start brings the card. "bad_tap" sends 0x023E again, and
        // the 0x823F after that is accepted without a reply.
        if (card_asks_ != 1) {
            return true;
        }
        ++card_asks_;
        if (k == "swipe") {
            reply(0x0102, tlv("DF41", swipe_record(card_)));
        } else if (k == "bad_swipe") {
            reply(0x0102, tlv("DF50", byte(0xFE)));
        } else if (k == "not_chip") {
            reply(0x0102, tlv("DF50", byte(0xFF)));
        } else if (k == "bad_tap") {
            reply(0x023E, "");
        } else if (k == "cancel") {
            reply(0x0011, "");
        } else if (k != "none") {
            // Reached by "chip", "tap" and "msd"; for "none" nothing is sent and the host is left
            // waiting.
            reply(0x0110, "");
        }
        return true;
    case 0x8114:
        reply(0x0115, "");
        reply(0x0240, "");
        return true;
    case 0x8206:
        amount_ = find_tlv(data, "9F02");
        reply(0x0207, "");
        if (k == "keyed") {
            reply(0x0102, tlv("DF50", byte(4)) + tlv("C4", bcd_digits(masked_f(card_.pan))) +
                              tlv("C9", cipher(16, '\xC9')) + tlv("DF07", bytes_of(KSN_MSR)) +
                              tlv("DF8753", bcd_digits(card_.exp)));
        } else if (k == "tap" || k == "msd") {
            // Contactless cards go online straight away, with no application choice or final
            // confirmation, whatever the card's "online" says.
            go_online(k == "tap" ? "07" : "91");
        } else if (card_.apps.size() > 1) {
            // One 61 object per application, in profile order; the host's choice in 0x820C is an
            // index into this order. A single application skips the list.
            std::string list;
            for (const App &a : card_.apps) {
                list +=
                    tlv("61", tlv("4F", bytes_of(a.aid)) + tlv("50", a.name) + tlv("87", byte(a.priority)) +
                                  (a.iin.empty() ? "" : tlv("42", bytes_of(a.iin))));
            }
            reply(0x020A, tlv("BF0C", list));
        } else {
            reply(0x0228, "");
        }
        return true;
    case 0x820C: {
        std::string n = find_tlv(data, "DF24");
        // Zero-based: DF24 of 01 picks the second application, and a missing DF24 the first. The
        // unsigned cast keeps bytes from 80 up from turning negative.
        app_ = n.empty() ? 0 : static_cast<uint8_t>(n[0]);
        reply(0x020D, "");
        reply(0x0228, "");
        return true;
    }
    case 0x822A:
        reply(0x022B, "");
        if (card_.online) {
            go_online("05");
        } else {
            result();
        }
        return true;
    case 0x8218: {
        // 0x0248 carries both the online request and the completion data, and this flag tells the
        // 0x8249 that follows the completion from an earlier one.
        completing_ = true;
        reply(0x0219, "");
        const App &app = card_.apps[app_ < card_.apps.size() ? app_ : 0];
        bool reversal = card_.reversal || p.complete_declines;
        // The value of 8A is the two characters 00, bytes 30 30, not hex text to convert.
        std::string batch =
            emv_data(card_, app, amount_, "05") + tlv("8A", "00") + tlv("9F27", byte(reversal ? 0x00 : 0x40));
        reply(0x0248, tlv(reversal ? "DF3D" : "DF3C", batch));
        return true;
    }
    case 0x8249:
        // The transaction's result follows the host's online answer.
        if (completing_) {
            // Cleared first, so a repeated 0x8249 does not send a second result.
            completing_ = false;
            result();
        }
        return true;
    default:
        return false;
    }
}

} // namespace termsim::cros
