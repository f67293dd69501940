// The simulated EPE terminal's payment application: "payment/start" takes
// the next card of the profile's queue, "payment/event" reports what the
// cardholder did with it (nothing yet: 408), "payment/expd" and
// "payment/cvv" ask the rest of a keyed entry, "payment/complete" decides
// by the host's answer, "payment/pin" reads an online PIN,
// "payment/remove" waits for a contact card to come out and
// "payment/clear" ends the transaction.
#include "epe.h"

#include <corlane/xml.h>

#include <string>
#include <vector>

namespace termsim::epe {

namespace pay {

// Plays a payment as a series of "name=value" texts: the helpers in pay build them from a Card,
// and Terminal::payment() decides when each goes out. "payment/start" takes a card and resets
// run_; the completion, PIN, expiry and code requests just queue an event there, which a later
// "payment/event" poll returns. The state of a contact card in the reader is kept outside run_, so
// it outlasts the payment. read_cards() and set_variables() turn the profile and the posted XML
// into the data this works on.
const char *const KSN = "FFFF9876543210E00001";

// Fills up the last byte of a digit string: 15 digits get one 'F', 16 stay as they are.
std::string even(std::string hex) {
    if (hex.size() % 2 != 0) {
        hex += 'F';
    }
    return hex;
}

// The stripe's tracks without sentinels, as the terminal reports them (a
// stripe card's service code, 101).
std::string track1(const Card &c) {
    return "B" + c.pan + "^" + c.name + "^" + c.exp + "1010000000000000";
}
std::string track2(const Card &c) {
    return c.pan + "=" + c.exp + "1010000000000000";
}

// What the terminal's encryption makes of a text: opaque upper-case hex.
std::string enc(const std::string &text) {
    // A fixed XOR, so the same text gives the same hex each time and a test can predict it: '4'
    // (0x34) becomes "6E".
    std::string out;
    for (char ch : text) {
        out += static_cast<char>(ch ^ 0x5A);
    }
    return to_hex(out);
}

// The text starts with its own response line, so a finished one replaces the answer in payment()
// and is not appended to it.
struct Lines {
    std::string out = "response=0\n";
    void add(const std::string &name, const std::string &value) { out += name + "=" + value + "\n"; }
};

void encryption(Lines &l, const Card &c) {
    if (!c.encryption_status.empty()) {
        l.add("E2EEncryptionStatus", c.encryption_status);
    }
    // An explicit type wins over the encrypted flag and goes out without a KSN, even when the card
    // is encrypted.
    if (!c.enc_type.empty()) {
        l.add("E2EEncType", c.enc_type);
    } else if (c.encrypted) {
        l.add("E2EEncType", "4");
        l.add("DUKPTP2P.KSN", KSN);
    }
}

// A PIN entry's outcome: the block and its KSN, or the card's status alone.
void pin_block(Lines &l, const Card &c) {
    // An empty pinstatus stands for a PIN that was entered and reports "1" with the block. Any
    // other value goes out alone, whatever pin_left_out says.
    l.add("pinstatus", c.pinstatus.empty() ? "1" : c.pinstatus);
    if (c.pinstatus.empty() && c.pin_left_out != "encryptedpin") {
        l.add("encryptedpin", "1A2B3C4D5E6F7081");
    }
    if (c.pinstatus.empty() && c.pin_left_out != "ksn") {
        l.add("ksn", KSN);
    }
}

// The event of a card read by chip or contactless.
std::string chip_event(const Card &c, const std::string &amount) {
    Lines l;
    bool tap = c.kind == "tap";
    // Returns before any card data are added. The swipe that follows in a fallback is a separate
    // card, so it takes another "payment/start".
    if (c.unreadable) {
        l.add("Payment.Step", "StartEMV");
        l.add("Emv.Status", "25");
        return l.out;
    }
    encryption(l, c);
    l.add("Payment.Step", !tap ? "ContinueEMV" : c.msd ? "CLMSD" : "CLEMV");
    bool decline = c.outcome == "D";
    // A decline wins over offline. This status and tag 9F27 below have to tell the same story: 128
    // with "00", 129 with "40", 130 with "80".
    l.add("Emv.Status", decline ? "128" : c.offline ? "129" : "130");
    l.add("Emv.Tag.9F06", c.aid);
    l.add("Emv.Tag.4F", c.aid);
    l.add("Emv.Tag.5A", even(c.pan));
    // A 16-digit account gives 16 + 1 + 4 + 13 = 34 digits and needs no padding; a 15-digit one
    // gives 33 and gets an 'F'.
    std::string t2 = even(c.pan + "D" + c.exp + "2010000000000");
    l.add("Emv.Tag.57", t2);
    if (c.encrypted) {
        l.add("Emv.Tag.Encrypted.57", enc(t2));
    }
    // The tag holds YYMMDD, so the card's YYMM gets a day: "2912" becomes "291231".
    l.add("Emv.Tag.5F24", c.exp + "31");
    l.add("Emv.Tag.5F2D", "656E");
    l.add("Emv.Tag.82", "3C00");
    l.add("Emv.Tag.95", "0000000000");
    l.add("Emv.Tag.9F26", "1122334455667788");
    l.add("Emv.Tag.9F27", decline ? "00" : c.offline ? "40" : "80");
    l.add("Emv.Tag.9F02", amount.empty() ? "000000000000" : amount);
    bool pin = c.cvm == "pin", sig = c.cvm == "signature";
    if (tap) {
        // The card's own eq26 replaces the value derived from cvm, but whether a PIN block follows
        // still depends on cvm alone.
        l.add("Emv.Tag.EQ26", !c.eq26.empty() ? c.eq26 : pin ? "02" : sig ? "01" : "00");
    } else {
        l.add("Emv.Tag.9F34", pin ? "020300" : sig ? "1E0300" : "1F0302");
    }
    if (pin) {
        pin_block(l, c);
    }
    return l.out;
}

std::string swipe_event(const Card &c) {
    Lines l;
    encryption(l, c);
    l.add("Payment.Step", "MSR");
    l.add("swipestatus", "1");
    l.add("Track1Data", track1(c));
    l.add("Track2Data", track2(c));
    if (c.encrypted) {
        l.add("encTrack1Data", enc(track1(c)));
        l.add("encTrack2Data", enc(track2(c)));
    }
    return l.out;
}

// The keyed entry's events: the account, the expiry (as typed, YYMM; the
// host takes it the other way round), the code.
std::string keyed_event(const Card &c, const std::string &step) {
    Lines l;
    encryption(l, c);
    l.add("Payment.Step", step);
    l.add("Emv.Status", "0");
    if (step == "ManualEntry") {
        if (c.encrypted) {
            l.add("encAccountNumber", enc(c.pan));
            // Keeps the first six and last four digits: 4761739001010010 becomes 476173******0010.
            // The subtraction needs at least 10 digits, which read_card() ensures with its minimum
            // of 12.
            l.add("maskAccountNumber",
                  c.pan.substr(0, 6) + std::string(c.pan.size() - 10, '*') + c.pan.substr(c.pan.size() - 4));
        } else {
            l.add("cnum", c.pan);
        }
    } else if (step == "ExpDate") {
        l.add("expd", c.exp);
    } else if (c.encrypted) {
        l.add("encCVV", enc(c.cvv));
    } else {
        l.add("CVV", c.cvv);
    }
    return l.out;
}

// The decision after the host's answer: approved when the host approved
// ("Emv.Tag.EQ11" 00) or could not be reached (03: the card approves
// offline, Y3), declined when the host declined.
std::string complete_event(const std::map<std::string, std::string> &vars) {
    auto it = vars.find("Emv.Tag.EQ11");
    // A completion without the variable leaves this empty and counts as declined.
    std::string eq11 = it != vars.end() ? it->second : "";
    bool approved = eq11 == "00" || eq11 == "03";
    Lines l;
    l.add("Payment.Step", "CompleteEMV");
    l.add("Emv.Status", approved ? "129" : "128");
    // The values are ASCII in hex: "5933" is Y3, "3030" is 00 and "3035" is 05.
    l.add("Emv.Tag.8A", eq11 == "03" ? "5933" : approved ? "3030" : "3035");
    l.add("Emv.Tag.9F27", approved ? "40" : "00");
    l.add("Emv.Tag.9F26", "8877665544332211");
    return l.out;
}

bool one_of(const std::string &v, std::initializer_list<const char *> list) {
    for (const char *s : list) {
        if (v == s) {
            return true;
        }
    }
    return false;
}

bool read_card(ProfileReader &r, Q_json_t *o, const std::string &where, std::vector<Card> &out) {
    if (Q_json_type(o) != Q_JSON_OBJECT) {
        return r.fail(where, "not an object");
    }
    Card c;
    int64_t polls = 0, removal = 0;
    // The chain stops at the first member that fails. "unreadable" is not among the accepted
    // names, because it is set below for the first half of a fallback.
    if (!r.only(o, where, {"kind",     "pan",       "exp",   "name",          "aid",
                           "cvm",      "outcome",   "polls", "removal_polls", "offline",
                           "eq26",     "encrypted", "cvv",   "zip",           "encryption_status",
                           "enc_type", "pinstatus", "msd",   "pin_left_out",  "removal_step"}) ||
        !r.str(o, "kind", where, c.kind) || !r.str(o, "pan", where, c.pan) ||
        !r.str(o, "exp", where, c.exp) || !r.str(o, "name", where, c.name) ||
        !r.str(o, "aid", where, c.aid) || !r.str(o, "cvm", where, c.cvm) ||
        !r.str(o, "outcome", where, c.outcome) || !r.integer(o, "polls", where, polls) ||
        !r.integer(o, "removal_polls", where, removal) || !r.boolean(o, "offline", where, c.offline) ||
        !r.str(o, "eq26", where, c.eq26) || !r.boolean(o, "encrypted", where, c.encrypted) ||
        !r.str(o, "cvv", where, c.cvv) || !r.str(o, "zip", where, c.zip) ||
        !r.str(o, "encryption_status", where, c.encryption_status) ||
        !r.str(o, "enc_type", where, c.enc_type) || !r.str(o, "pinstatus", where, c.pinstatus) ||
        !r.boolean(o, "msd", where, c.msd) || !r.str(o, "pin_left_out", where, c.pin_left_out) ||
        !r.str(o, "removal_step", where, c.removal_step)) {
        return false;
    }
    if (c.pan.size() < 12 || c.pan.size() > 19 ||
        c.pan.find_first_not_of("0123456789") != std::string::npos) {
        return r.fail(where + ".pan", "not 12 to 19 digits");
    }
    if (c.exp.size() != 4 || c.exp.find_first_not_of("0123456789") != std::string::npos) {
        return r.fail(where + ".exp", "not YYMM");
    }
    if (!one_of(c.outcome, {"A", "D"})) {
        return r.fail(where + ".outcome", "neither \"A\" nor \"D\"");
    }
    if (!one_of(c.pin_left_out, {"", "ksn", "encryptedpin"})) {
        return r.fail(where + ".pin_left_out", "neither \"ksn\" nor \"encryptedpin\"");
    }
    if (!one_of(c.cvm, {"none", "pin", "signature"})) {
        return r.fail(where + ".cvm", "neither \"none\", \"pin\" nor \"signature\"");
    }
    if (!one_of(c.kind, {"chip", "tap", "swipe", "keyed", "fallback", "cancel", "none"})) {
        return r.fail(where + ".kind", "unknown card kind \"" + c.kind + "\"");
    }
    c.polls = static_cast<int>(polls);
    c.removal_polls = static_cast<int>(removal);
    // One entry becomes two cards, chip first, which two starts then use up. The copy is made
    // after the poll counts are set, so both halves wait equally long.
    if (c.kind == "fallback") {
        // The chip cannot be read; the cardholder then swipes the same card.
        Card chip = c;
        chip.kind = "chip";
        chip.unreadable = true;
        out.push_back(chip);
        c.kind = "swipe";
    }
    out.push_back(c);
    return true;
}

} // namespace pay

bool read_cards(ProfileReader &r, Q_json_t *list, const std::string &where, std::vector<Card> &out) {
    if (Q_json_type(list) != Q_JSON_ARRAY) {
        return r.fail(where, "not a list");
    }
    // Cleared after the type check, so a value that is no list leaves out untouched. A bad entry
    // further on leaves the cards before it in out.
    out.clear();
    for (size_t i = 0; i < Q_json_count(list); ++i) {
        if (!pay::read_card(r, Q_json_at(list, i), where + "[" + std::to_string(i) + "]", out)) {
            return false;
        }
    }
    return true;
}

// A well-formed body without any such element gives ok true and an empty map. When an id occurs
// twice, the later element wins.
std::map<std::string, std::string> set_variables(const std::string &body, bool &ok) {
    std::map<std::string, std::string> out;
    Q_xml_doc_t *doc = Q_xml_read(body.data(), body.size(), Q_XML_READ_NOCASE, nullptr, 0);
    ok = doc != nullptr;
    if (doc == nullptr) {
        return out;
    }
    // The query selects just elements that have an id, so the attribute can serve as a map key
    // without a null check.
    if (Q_xml_nodeset_t *set = Q_xml_xpath(doc, nullptr, "//set[@id]", nullptr, 0)) {
        for (size_t i = 0; i < Q_xml_nodeset_count(set); ++i) {
            Q_xml_node_t *n = Q_xml_nodeset_node(set, i);
            const char *text = Q_xml_node_text(n);
            out[Q_xml_node_attribute(n, "id")] = text != nullptr ? text : "";
        }
        Q_xml_nodeset_destroy(set);
    }
    Q_xml_doc_destroy(doc);
    return out;
}

std::map<std::string, std::string> Terminal::posted(const std::string &path) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = posted_.find(path);
    // Returns a copy, so the caller can use it after the lock is released.
    return it != posted_.end() ? it->second : std::map<std::string, std::string>{};
}

bool Terminal::payment(const std::string &path, const std::string &body, std::string &out, int &status,
                       bool &hold) {
    out = "response=0\n";
    if (path == "payment/start" || path == "payment/complete") {
        bool ok = false;
        std::map<std::string, std::string> vars = set_variables(body, ok);
        if (!ok) {
            // A body that does not parse is refused before anything changes: no card is used up
            // and the running payment goes on.
            out = "response=89\n";
            return true;
        }
        posted_[path] = vars;
        if (path == "payment/complete") {
            run_.events.push_back(pay::complete_event(vars));
            return true;
        }
        // The index moves on only while cards are left; after that each start gets a default Card.
        Card card = card_next_ < p_.cards.size() ? p_.cards[card_next_++] : Card{};
        // Also throws away events still queued from the payment before. card_in_ is not part of
        // it, so a chip left in the reader is still there.
        run_ = Run{};
        run_.active = true;
        // Looking up a missing name adds an empty entry to vars, but posted_ already has its own
        // copy and keeps just what was sent.
        run_.keyed = vars["ManualEntry.Enabled"] == "1";
        run_.card = card;
        run_.polls = card.polls;
        run_.amount = vars["Emv.Tag.9F02"];
        zip_ = run_.keyed ? card.zip : "";
        return true;
    }
    if (path == "payment/expd" || path == "payment/cvv") {
        run_.events.push_back(pay::keyed_event(run_.card, path == "payment/expd" ? "ExpDate" : "CVV"));
        return true;
    }
    if (path == "payment/pin") {
        // The PIN of the card read last (or of the next one, before any).
        pay::Lines l;
        // Looks at the next card without taking it, so the following start still gets the same
        // one.
        const Card next = card_next_ < p_.cards.size() ? p_.cards[card_next_] : Card{};
        pay::pin_block(l, run_.active ? run_.card : next);
        run_.events.push_back(l.out);
        return true;
    }
    if (path == "payment/remove") {
        if (!card_in_) {
            out = "response=4\n";
        } else {
            removing_ = true;
        }
        return true;
    }
    if (path == "payment/clear") {
        // Ends the payment and the wait for removal, but card_in_ stays set: a later
        // "payment/remove" still finds the card.
        run_ = Run{};
        removing_ = false;
        zip_.clear();
        return true;
    }
    if (path != "payment/event") {
        return false;
    }
    // Removal comes before queued events, which wait until the card is out. With removal_polls_ at
    // 2, two polls report the step or 408 and the third reports RemoveCard.
    if (removing_) {
        if (removal_polls_ > 0) {
            --removal_polls_;
            if (!removal_step_.empty()) {
                out += "Payment.Step=" + removal_step_ + "\n";
            } else {
                status = 408;
                hold = true;
            }
        } else {
            removing_ = card_in_ = false;
            out += "Payment.Step=RemoveCard\n";
        }
        return true;
    }
    // Queued events go first, one per poll and oldest first, even ahead of a card that has not
    // been reported yet.
    if (!run_.events.empty()) {
        out = run_.events.front();
        run_.events.erase(run_.events.begin());
        return true;
    }
    const Card &c = run_.card;
    if (!run_.active || run_.delivered || c.kind == "none" || run_.polls > 0) {
        // This branch is also reached with no polls left, so the check keeps the count from going
        // below zero. With polls at 2, two polls answer 408 and the third brings the card.
        run_.polls -= run_.polls > 0 ? 1 : 0;
        status = 408;
        hold = true;
        return true;
    }
    // The card is reported once per start; later polls answer 408 until a request queues another
    // event.
    run_.delivered = true;
    // Tested before the kind, so a start that asks for keyed entry gets the account of a chip, tap
    // or even "cancel" card.
    if (run_.keyed) {
        out = pay::keyed_event(c, "ManualEntry");
    } else if (c.kind == "cancel") {
        out += "Emv.Status=85\n";
    } else if (c.kind == "swipe" || c.kind == "keyed") {
        out = pay::swipe_event(c);
    } else {
        out = pay::chip_event(c, run_.amount);
        // An unreadable chip counts as inserted too and has to be removed; a tap clears the flag.
        card_in_ = c.kind == "chip";
        removal_polls_ = c.removal_polls;
        removal_step_ = c.removal_step;
    }
    return true;
}

} // namespace termsim::epe
