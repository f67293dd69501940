// Profiles of the simulated RBA terminal: the terminal termsim runs when
// given none, and the JSON file that describes another one (its identity,
// stores, the cards customers bring, how they answer prompts, and the
// faults it plays).  A profile that cannot be read in full is refused with
// the first fault found, so a test never runs against half a terminal.
#include "rba.h"

#include <corlane/json.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace termsim::rba {

namespace {

std::string text(Q_json_t *v) {
    const char *t = Q_json_text(v);
    // The explicit length keeps any NUL bytes inside the text. A null pointer becomes an empty
    // string, because a std::string must not be built from null.
    return t != nullptr ? std::string(t, Q_json_text_len(v)) : std::string();
}

// The expiry and a fixed run of 16 digits. Both stripe tracks and the track 2 equivalent end with
// it, so the three agree on the expiry.
std::string track_tail(const std::string &exp) {
    return exp + "1010000000000000";
}

// A tag item of hex data ("T5A:08:h4761...").
std::string hex_tag(const char *name, std::string hex) {
    // An odd digit is filled up with 'F' so that the length counts whole bytes. A 16-digit PAN
    // gives tag 57 the digits 16 + 1 + 4 + 16 = 37; with the filler they are 38, or 19 bytes,
    // written as "13".
    if (hex.size() % 2 != 0) {
        hex += 'F';
    }
    char len[8];
    std::snprintf(len, sizeof len, "%02X", static_cast<unsigned>(hex.size() / 2));
    return std::string("T") + name + ":" + len + ":h" + hex;
}

// A card's stripe, keyed data and the kernel's data sets: the first with
// the AID, PAN, track 2 equivalent and expiry; the CVM results (9F34) of
// its cardholder verification in both; the kernel's decision (D1003) in
// the offline and the final set.
Card make_card(const std::string &pan, const std::string &exp, const std::string &name,
               const std::string &aid, const std::string &cvm, char outcome) {
    // Whatever is neither "pin" nor "signature" takes the last value; read_card() has by then
    // refused words other than "none".
    const std::string cvm_results = cvm == "pin" ? "020300" : cvm == "signature" ? "1E0300" : "1F0302";
    const std::string decision = std::string("D1003:01:a") + outcome;
    Card c;
    c.track1 = "B" + pan + "^" + name + "^" + track_tail(exp);
    c.track2 = pan + "=" + track_tail(exp);
    c.keyed_pan = pan;
    c.keyed_exp = exp;
    // Tag 5F24 is a full date, so day 31 is put after the expiry: "2912" becomes "291231". Its
    // fixed length 03 holds only because the expiry has exactly four digits.
    c.set02 = {hex_tag("4F", aid),        hex_tag("5A", pan), hex_tag("57", pan + "D" + track_tail(exp)),
               "T5F24:03:h" + exp + "31", "T82:02:h3C00",     "T95:05:h0000000000",
               "T9F34:03:h" + cvm_results};
    c.set03 = {"T9F26:08:h1122334455667788", "T9F27:01:h80", "T95:05:h0000000000",
               "T9F34:03:h" + cvm_results};
    // This set goes out when the kernel ends offline, or when the host stops it with 'A'.
    c.set05 = {outcome == 'A' ? "T8A:02:h5933" : "T8A:02:h5A33", decision};
    // This set goes out after the host's answer. complete_set() in the EMV code only replaces a
    // T8A item that is already there, so the set must carry one for the host's response code to
    // show.
    c.complete_set = {outcome == 'A' ? "T8A:02:h3030" : "T8A:02:h3035",
                      outcome == 'A' ? "T9F27:01:h40" : "T9F27:01:h00", decision};
    return c;
}

// A card of a given kind, built on the standing chip card.
bool read_card(ProfileReader &r, Q_json_t *o, const std::string &where, std::vector<Card> &out) {
    if (Q_json_type(o) != Q_JSON_OBJECT) {
        return r.fail(where, "not an object");
    }
    if (!r.only(o, where,
                {"kind", "pan", "exp", "name", "aid", "cvm", "outcome", "polls", "removal_polls",
                 "removal_ms", "inputs"})) {
        return false;
    }
    std::string kind = "chip", pan = "4761739001010010", exp = "2912", name = "CARD/TEST",
                aid = "A0000000031010", cvm = "none", outcome = "A";
    int64_t polls = 0, removal = 0, removal_ms = 0;
    if (!r.str(o, "kind", where, kind) || !r.str(o, "pan", where, pan) || !r.str(o, "exp", where, exp) ||
        !r.str(o, "name", where, name) || !r.str(o, "aid", where, aid) || !r.str(o, "cvm", where, cvm) ||
        !r.str(o, "outcome", where, outcome) || !r.integer(o, "polls", where, polls) ||
        !r.integer(o, "removal_polls", where, removal) || !r.integer(o, "removal_ms", where, removal_ms)) {
        return false;
    }
    // The checks come before make_card(), which pastes these values into tracks and tag items as
    // they are and takes outcome[0] without looking.
    if (pan.size() < 12 || pan.size() > 19 || pan.find_first_not_of("0123456789") != std::string::npos) {
        return r.fail(where + ".pan", "not 12 to 19 digits");
    }
    if (exp.size() != 4 || exp.find_first_not_of("0123456789") != std::string::npos) {
        return r.fail(where + ".exp", "not YYMM");
    }
    if (outcome != "A" && outcome != "D") {
        return r.fail(where + ".outcome", "neither \"A\" nor \"D\"");
    }
    if (cvm != "none" && cvm != "pin" && cvm != "signature") {
        return r.fail(where + ".cvm", "neither \"none\", \"pin\" nor \"signature\"");
    }
    // An even number of digits also keeps hex_tag() from adding its 'F' filler to the AID.
    if (aid.empty() || aid.size() % 2 != 0 ||
        aid.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
        return r.fail(where + ".aid", "not upper-case hex bytes");
    }
    Card c = make_card(pan, exp, name, aid, cvm, outcome[0]);
    c.polls = static_cast<int>(polls);
    c.removal_polls = static_cast<int>(removal);
    c.removal_ms = removal_ms;
    if (Q_json_t *in = Q_json_get(o, "inputs")) {
        if (Q_json_type(in) != Q_JSON_ARRAY) {
            return r.fail(where + ".inputs", "not an array");
        }
        for (size_t i = 0; i < Q_json_count(in); ++i) {
            c.inputs.push_back(text(Q_json_at(in, i)));
        }
    }
    if (kind == "chip") {
        c.entry = 'S';
        // Each letter is one pause of the second half: arm_continue() reports 'H' by itself, and
        // 'N' and 'P' follow as the host lets the kernel go on.
        c.continue_steps = "HNP";
    } else if (kind == "tap") {
        c.entry = 'E';
    } else if (kind == "quickchip") {
        c.entry = 'Q';
        // For entry 'Q' arm_continue() counts the 'H' as done without reporting it, so once paid
        // the kernel goes straight to its closing data set. With remove_step set, the host's 33.04
        // answer brings a pause at 'U' instead of the final data.
        c.continue_steps = "H";
        c.remove_step = true;
    } else if (kind == "swipe" || kind == "keyed") {
        // A keyed card also answers a card request with its stripe.
        c.entry = 'M';
    } else if (kind == "fallback") {
        // The chip cannot be read; the customer then swipes the same card.
        Card chip = c;
        chip.entry = 'S';
        chip.status = '1';
        // One description fills two places in the queue: the failed chip first, then the same card
        // as a swipe, pushed at the end of the function. The order matters, as the swipe follows
        // the failure.
        out.push_back(chip);
        c.entry = 'M';
    } else if (kind == "cancel") {
        // The customer presses cancel at the card prompt.
        c.entry = 'M';
        c.status = '2';
    } else if (kind == "none") {
        c.entry = 0; // nobody comes
    } else {
        // This returns before the push below, so an unknown kind adds no card.
        return r.fail(where + ".kind", "unknown card kind \"" + kind + "\"");
    }
    out.push_back(c);
    return true;
}

// Some JSON names differ from the fields they fill: "no_answer" sets no_reply, "garble" bad_lrc,
// "split" byte_by_byte and "drop_link" hang_up.
bool read_fault(ProfileReader &r, Q_json_t *o, const std::string &where, Fault &f) {
    if (Q_json_type(o) != Q_JSON_OBJECT) {
        return r.fail(where, "not an object");
    }
    if (!r.only(o, where,
                {"no_ack", "no_answer", "silent", "nak", "garble", "noise", "split", "stray", "late",
                 "late_ms", "delay_ms", "reply", "drop_link"})) {
        return false;
    }
    int64_t late_ms = 0, delay_ms = 0;
    // The chain stops at the first member that fails, so later ones are not read and the first
    // fault is the one reported.
    bool ok = r.boolean(o, "no_ack", where, f.no_ack) && r.boolean(o, "no_answer", where, f.no_reply) &&
              r.boolean(o, "silent", where, f.silent) && r.boolean(o, "nak", where, f.nak) &&
              r.boolean(o, "garble", where, f.bad_lrc) && r.str(o, "noise", where, f.noise) &&
              r.boolean(o, "split", where, f.byte_by_byte) && r.str(o, "stray", where, f.stray) &&
              r.str(o, "late", where, f.late) && r.integer(o, "late_ms", where, late_ms) &&
              r.integer(o, "delay_ms", where, delay_ms) && r.str(o, "reply", where, f.reply) &&
              r.boolean(o, "drop_link", where, f.hang_up);
    f.late_ms = late_ms;
    f.delay_ms = delay_ms;
    return ok;
}

// Message::parse() yields ids of exactly two digits, so a fault under a key of another shape could
// not match a message.
bool two_digits(const std::string &id) {
    return id.size() == 2 && id.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

// The chip card is set directly in p.card; the queue, which a JSON profile's cards go into, is
// left as it is.
Profile sale_profile() {
    Profile p;
    p.model = "iSC250";
    p.serial = "12345678";
    p.version = "2310";
    p.kernel = "526";
    p.encryption = "0";
    p.card = make_card("4761739001010010", "2912", "CARD/TEST", "A0000000031010", "none", 'A');
    p.card.entry = 'S';
    p.card.continue_steps = "HNP";
    return p;
}

// Values are written into p and faults as they are read. When this returns false both may be
// partly filled and should be dropped.
bool parse_profile(const std::string &json, Profile &p, std::map<std::string, Fault> &faults,
                   std::string &err) {
    Json root = read_profile_json(json, err);
    if (!root) {
        return false;
    }
    ProfileReader r(err);
    return read_members(r, root.get(), p, faults);
}

// Members are read in a fixed order, not that of the JSON, and later steps may overwrite variables
// set by earlier ones. Cards and prompt answers are added to what p already holds, so a second
// call on the same profile lengthens those lists.
bool read_members(ProfileReader &r, Q_json_t *o, Profile &p, std::map<std::string, Fault> &faults) {
    if (Q_json_type(o) != Q_JSON_OBJECT) {
        return r.fail("profile", "not an object");
    }
    if (!r.only(o, "profile",
                {"model", "serial", "version", "kernel", "manuf_serial", "app", "encryption", "language",
                 "config", "files", "variables", "cards", "prompts", "signature", "faults", "paper"})) {
        return false;
    }
    std::string language;
    if (!r.str(o, "model", "profile", p.model) || !r.str(o, "serial", "profile", p.serial) ||
        !r.str(o, "version", "profile", p.version) || !r.str(o, "kernel", "profile", p.kernel) ||
        !r.str(o, "manuf_serial", "profile", p.manuf_serial) || !r.str(o, "app", "profile", p.app) ||
        !r.str(o, "encryption", "profile", p.encryption) || !r.str(o, "language", "profile", language) ||
        !r.boolean(o, "paper", "profile", p.paper) || !r.texts(o, "config", "profile", p.config) ||
        !r.texts(o, "files", "profile", p.files) || !r.texts(o, "variables", "profile", p.variables)) {
        return false;
    }
    // Only these two spellings are turned into "0", the value sale_profile() uses; other text is
    // kept as given.
    if (p.encryption == "None" || p.encryption == "none") {
        p.encryption = "0";
    }
    // The terminal keeps its languages as digits in variables 409 (default)
    // and 410 (current).
    if (!language.empty()) {
        // Several languages share a digit, so the stored variables cannot tell "de" or "it" from
        // "en".
        static const std::map<std::string, std::string> digits = {
            {"en", "1"}, {"de", "1"}, {"it", "1"}, {"es", "2"}, {"fr", "3"}};
        auto d = digits.find(language);
        if (d == digits.end()) {
            return r.fail("profile.language", "unknown language \"" + language + "\"");
        }
        // This comes after "variables" was read, so a language given by name wins over 000409 and
        // 000410 set there.
        p.variables["000409"] = d->second;
        p.variables["000410"] = d->second;
    }
    if (Q_json_t *cards = Q_json_get(o, "cards")) {
        if (Q_json_type(cards) != Q_JSON_ARRAY) {
            return r.fail("profile.cards", "not an array");
        }
        for (size_t i = 0; i < Q_json_count(cards); ++i) {
            // Cards queue in the order of the array. The index goes into the path, so a bad PAN in
            // the third card is reported at "profile.cards[2].pan".
            if (!read_card(r, Q_json_at(cards, i), "profile.cards[" + std::to_string(i) + "]", p.queue)) {
                return false;
            }
        }
    }
    if (Q_json_t *prompts = Q_json_get(o, "prompts")) {
        if (Q_json_type(prompts) != Q_JSON_OBJECT) {
            return r.fail("profile.prompts", "not an object");
        }
        static const char *const ids[] = {"20", "21", "24", "27", "31", "35"};
        for (size_t i = 0; i < Q_json_count(prompts); ++i) {
            Q_json_t *list = Q_json_at(prompts, i);
            std::string id = Q_json_key(list), where = "profile.prompts." + id;
            bool known = false;
            for (const char *k : ids) {
                known = known || id == k;
            }
            if (!known) {
                return r.fail(where, "no prompt of that id");
            }
            if (Q_json_type(list) != Q_JSON_ARRAY) {
                return r.fail(where, "not an array");
            }
            for (size_t j = 0; j < Q_json_count(list); ++j) {
                Q_json_t *a = Q_json_at(list, j);
                // An empty string is a meaningful answer: prompt_answer() uses it up and sends
                // nothing. A value of another type is refused here so that text() cannot turn it
                // into one.
                if (Q_json_type(a) != Q_JSON_STRING) {
                    return r.fail(where + "[" + std::to_string(j) + "]", "not a string");
                }
                // The order of the array is the order of use, since canned() takes answers from
                // the front and removes them.
                p.prompts[id].push_back(text(a));
            }
        }
    }
    std::string signature;
    if (!r.str(o, "signature", "profile", signature)) {
        return false;
    }
    // The signature is cut into blocks of 4096 characters, stored from variable 000700 on, with
    // their number in 000712: 5000 characters make blocks of 4096 and 904, and a count of "2".
    // Running after "variables" was read, it replaces values given there. An empty signature
    // leaves these variables untouched.
    if (!signature.empty()) {
        set_signature(p, signature, 4096);
    }
    if (Q_json_t *fs = Q_json_get(o, "faults")) {
        if (Q_json_type(fs) != Q_JSON_OBJECT) {
            return r.fail("profile.faults", "not an object");
        }
        for (size_t i = 0; i < Q_json_count(fs); ++i) {
            Q_json_t *f = Q_json_at(fs, i);
            std::string id = Q_json_key(f);
            if (!two_digits(id)) {
                return r.fail("profile.faults." + id, "not a two-digit message id");
            }
            // faults[id] creates the entry before it is read, so a fault that fails to read still
            // leaves one in the map.
            if (!read_fault(r, f, "profile.faults." + id, faults[id])) {
                return false;
            }
        }
    }
    return true;
}

bool load_profile(const std::string &path, Profile &p, std::map<std::string, Fault> &faults,
                  std::string &err) {
    std::string json;
    if (!read_file(path, json)) {
        // The text does not name the path, so a caller who wants it in the message has to add it.
        err = "cannot open the file";
        return false;
    }
    return parse_profile(json, p, faults, err);
}

} // namespace termsim::rba
