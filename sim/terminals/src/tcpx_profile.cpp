// Profiles of the simulated TCPX terminal: what it is (model, application
// version, key management, serial number, contactless reader, kernel),
// what it holds (the load identifier record, bitmaps, a card in the
// reader) and the faults it plays.  Unknown members are refused.
#include "tcpx.h"

#include <corlane/json.h>

#include <algorithm>
#include <iterator>

namespace termsim::tcpx {

namespace {

// The length is passed along with the pointer, so a NUL inside the text does not cut it short. A
// value without text gives an empty string.
std::string text(Q_json_t *v) {
    const char *t = Q_json_text(v);
    return t != nullptr ? std::string(t, Q_json_text_len(v)) : std::string();
}

bool read_fault(ProfileReader &r, Q_json_t *o, const std::string &where, Fault &f) {
    if (Q_json_type(o) != Q_JSON_OBJECT) {
        return r.fail(where, "not an object");
    }
    // The integers go through 64-bit locals so that they can be range-checked before they are
    // narrowed. All of them are written to the fault at the end, so these starting values must
    // agree with the defaults in Fault.
    int64_t split = 0, copies = 1, ack_copies = 1, ack_offset = 0, ack_error = 0, delay = 0;
    // The chain stops at the first reader that fails, so what r keeps is about that member.
    if (!r.only(o, where,
                {"nak", "no_ack", "silent", "mute", "bad_lrc", "split", "copies", "reply",
                 "duplicate_command", "ack_copies", "ack_seq_offset", "ack_error", "delay_ms"}) ||
        !r.boolean(o, "nak", where, f.nak) || !r.boolean(o, "no_ack", where, f.no_ack) ||
        !r.boolean(o, "silent", where, f.silent) || !r.boolean(o, "mute", where, f.mute) ||
        !r.boolean(o, "bad_lrc", where, f.bad_lrc) || !r.integer(o, "split", where, split) ||
        !r.integer(o, "copies", where, copies) || !r.str(o, "reply", where, f.reply) ||
        !r.boolean(o, "duplicate_command", where, f.duplicate_command) ||
        !r.integer(o, "ack_copies", where, ack_copies) ||
        !r.integer(o, "ack_seq_offset", where, ack_offset) || !r.integer(o, "ack_error", where, ack_error) ||
        !r.integer(o, "delay_ms", where, delay)) {
        return false;
    }
    if (copies < 1 || ack_copies < 1 || ack_error > 255 || ack_offset > 255) {
        return r.fail(where, "a count below 1 or a byte above 255");
    }
    f.split = static_cast<size_t>(split);
    f.copies = static_cast<int>(copies);
    f.ack_copies = static_cast<int>(ack_copies);
    f.ack_seq_offset = static_cast<int>(ack_offset);
    f.ack_error = static_cast<int>(ack_error);
    f.delay_ms = delay;
    return true;
}

// A member that lists numbers from 0 to 255 into out (left alone when
// the member is absent).
template <class T>
bool bytes_list(ProfileReader &r, Q_json_t *o, const char *key, const std::string &where,
                std::vector<T> &out) {
    Q_json_t *v = Q_json_get(o, key);
    if (v == nullptr) {
        return true;
    }
    std::string at = where + "." + key;
    if (Q_json_type(v) != Q_JSON_ARRAY) {
        return r.fail(at, "not an array");
    }
    // A list that is present replaces what out held, so an empty array empties it.
    out.clear();
    for (size_t i = 0; i < Q_json_count(v); ++i) {
        Q_json_t *n = Q_json_at(v, i);
        std::string t = text(n);
        // The digits are tested before std::stoul runs, since it throws on text that does not
        // start with a number. Testing the text and not a converted value also refuses "-1", "1.5"
        // and "1e2".
        if (Q_json_type(n) != Q_JSON_NUMBER || t.empty() ||
            t.find_first_not_of("0123456789") != std::string::npos || std::stoul(t) > 255) {
            return r.fail(at + "[" + std::to_string(i) + "]", "not a number from 0 to 255");
        }
        out.push_back(static_cast<T>(std::stoul(t)));
    }
    return true;
}

// Failure is reported through ok, which is only ever set to false here: the caller must start it
// as true, and may share it between several calls. On failure the returned list can be partly
// filled. An absent member gives an empty list and leaves ok alone.
std::vector<std::string> strings(ProfileReader &r, Q_json_t *o, const char *key, const std::string &where,
                                 bool &ok) {
    std::vector<std::string> out;
    Q_json_t *v = Q_json_get(o, key);
    if (v == nullptr) {
        return out;
    }
    if (Q_json_type(v) != Q_JSON_ARRAY) {
        ok = r.fail(where + "." + key, "not an array");
        return out;
    }
    for (size_t i = 0; i < Q_json_count(v); ++i) {
        if (Q_json_type(Q_json_at(v, i)) != Q_JSON_STRING) {
            ok = r.fail(where + "." + key + "[" + std::to_string(i) + "]", "not a string");
            return out;
        }
        out.push_back(text(Q_json_at(v, i)));
    }
    return out;
}

// Builds the card from the defaults of Card and appends to out only after every check has passed,
// so a refused card leaves out as it was. One object usually adds one card, but the kind
// "fallback" adds two.
bool read_card(ProfileReader &r, Q_json_t *o, const std::string &where, std::vector<Card> &out) {
    if (Q_json_type(o) != Q_JSON_OBJECT) {
        return r.fail(where, "not an object");
    }
    // insert_status and chip_stripe are not accepted as members; they are set below for the kind
    // "fallback".
    if (!r.only(o, where,
                {"kind", "pan", "exp", "name", "aid", "label", "apps", "language", "confirm", "cvm",
                 "pin_results", "outcome", "offline", "msd", "see_phone", "start_stop", "start_stop_tags",
                 "continue_stop", "stays"})) {
        return false;
    }
    Card c;
    // Read as a string, seeded with the default, so that a longer text can be refused and not
    // silently cut to its first character.
    std::string outcome(1, c.outcome);
    int64_t start_stop = 0, continue_stop = 0;
    std::string stop_tags_hex;
    bool ok = true;
    if (!r.str(o, "kind", where, c.kind) || !r.str(o, "pan", where, c.pan) ||
        !r.str(o, "exp", where, c.exp) || !r.str(o, "name", where, c.name) ||
        !r.str(o, "aid", where, c.aid) || !r.str(o, "label", where, c.label) ||
        !r.str(o, "language", where, c.language) || !r.boolean(o, "confirm", where, c.confirm) ||
        !r.str(o, "cvm", where, c.cvm) || !r.str(o, "outcome", where, outcome) ||
        !r.boolean(o, "offline", where, c.offline) || !r.boolean(o, "msd", where, c.msd) ||
        !r.boolean(o, "see_phone", where, c.see_phone) || !r.boolean(o, "stays", where, c.stays) ||
        !r.integer(o, "start_stop", where, start_stop) ||
        !r.str(o, "start_stop_tags", where, stop_tags_hex) ||
        !r.integer(o, "continue_stop", where, continue_stop) ||
        !bytes_list(r, o, "pin_results", where, c.pin_results)) {
        return false;
    }
    c.apps = strings(r, o, "apps", where, ok);
    if (!ok) {
        return false;
    }
    // "fallback" exists only in profiles: it is turned into a chip card and a swiped one below, so
    // no stored card has that kind.
    static const char *const kinds[] = {"chip", "tap", "swipe", "keyed", "fallback", "cancel", "none"};
    if (std::find(std::begin(kinds), std::end(kinds), c.kind) == std::end(kinds)) {
        return r.fail(where + ".kind", "not one of chip, tap, swipe, keyed, fallback, cancel and none");
    }
    if (c.pan.size() < 12 || c.pan.size() > 19 ||
        c.pan.find_first_not_of("0123456789") != std::string::npos) {
        return r.fail(where + ".pan", "not 12 to 19 digits");
    }
    if (c.exp.size() != 4 || c.exp.find_first_not_of("0123456789") != std::string::npos) {
        return r.fail(where + ".exp", "not YYMM");
    }
    // Comparing the whole string also rules out an empty one, so outcome[0] is there to be taken.
    if (outcome != "A" && outcome != "D") {
        return r.fail(where + ".outcome", "neither \"A\" nor \"D\"");
    }
    c.outcome = outcome[0];
    if (c.cvm != "none" && c.cvm != "pin" && c.cvm != "offline_pin" && c.cvm != "signature") {
        return r.fail(where + ".cvm", "not one of none, pin, offline_pin and signature");
    }
    // Two digits make a byte, so an odd count is refused, and so are lower-case digits: "a0" fails
    // where "A0" passes.
    if (c.aid.empty() || c.aid.size() % 2 != 0 ||
        c.aid.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
        return r.fail(where + ".aid", "not upper-case hex bytes");
    }
    if (start_stop < 0 || start_stop > 255 || continue_stop < 0 || continue_stop > 255) {
        return r.fail(where, "a stop rcode outside 0 to 255");
    }
    c.start_stop = static_cast<int>(start_stop);
    // The profile writes these bytes as hex, while the card holds them decoded.
    if (!stop_tags_hex.empty() && !from_hex(stop_tags_hex, c.start_stop_tags)) {
        return r.fail(where + ".start_stop_tags", "not hex bytes");
    }
    c.continue_stop = static_cast<int>(continue_stop);
    // The copy is taken before c is changed, and the chip goes in first because cards are used in
    // turn. A profile with one fallback card and one tap thus ends up with three cards: chip,
    // swipe, tap.
    if (c.kind == "fallback") {
        // The chip cannot be read; the customer then swipes the same card.
        Card chip = c;
        chip.kind = "chip";
        chip.insert_status = '8';
        out.push_back(chip);
        c.kind = "swipe";
        c.chip_stripe = true;
    }
    out.push_back(c);
    return true;
}

} // namespace

// Members are written into p and faults as they are read, and the checks come in between. When
// this returns false, both may already be partly changed, so a caller that must keep the old
// profile has to pass copies.
bool read_members(ProfileReader &r, Q_json_t *o, Profile &p, std::map<std::string, Fault> &faults) {
    const std::string where = "profile";
    std::string key_mode(1, p.key_mode), tags_hex, loadid;
    // These start from the values in p because they are written back on success whether or not the
    // profile names them. Starting from zero would wipe the terminal's settings.
    int64_t reboot_ms = p.reboot_ms, removal_ms = p.removal_ms, removal_beeps = p.removal_beeps;
    int64_t init_file_rcode = p.init_file_rcode;
    if (!r.only(o, where,
                {"model", "version", "key_mode", "serial", "contactless", "kernel", "loadid", "bitmaps",
                 "close_tags", "card_in", "removal_ms", "removal_beeps", "reboot_ms", "init_rcodes",
                 "init_file_rcode", "faults", "cards", "cless_rcode", "prompts"}) ||
        !r.str(o, "model", where, p.model) || !r.str(o, "version", where, p.version) ||
        !r.str(o, "key_mode", where, key_mode) || !r.str(o, "serial", where, p.serial) ||
        !r.boolean(o, "contactless", where, p.contactless) || !r.str(o, "kernel", where, p.kernel) ||
        !r.str(o, "close_tags", where, tags_hex) || !r.boolean(o, "card_in", where, p.card_in) ||
        !r.integer(o, "removal_ms", where, removal_ms) ||
        !r.integer(o, "removal_beeps", where, removal_beeps) ||
        !r.integer(o, "reboot_ms", where, reboot_ms) ||
        !r.integer(o, "init_file_rcode", where, init_file_rcode)) {
        return false;
    }
    int64_t cless_rcode = p.cless_rcode;
    if (!r.integer(o, "cless_rcode", where, cless_rcode)) {
        return false;
    }
    if (cless_rcode < 0 || cless_rcode > 255) {
        return r.fail(where + ".cless_rcode", "not a number from 0 to 255");
    }
    p.cless_rcode = static_cast<int>(cless_rcode);
    // Without the member the cards in p stay. With it they are replaced as a whole, never added
    // to, and read_card may append more cards than the array has elements.
    if (Q_json_t *cards = Q_json_get(o, "cards")) {
        if (Q_json_type(cards) != Q_JSON_ARRAY) {
            return r.fail(where + ".cards", "not an array");
        }
        p.cards.clear();
        for (size_t i = 0; i < Q_json_count(cards); ++i) {
            if (!read_card(r, Q_json_at(cards, i), where + ".cards[" + std::to_string(i) + "]", p.cards)) {
                return false;
            }
        }
    }
    if (Q_json_t *prompts = Q_json_get(o, "prompts")) {
        bool ok = true;
        // The type is tested first, so r.only sees nothing but an object. When r.only is what
        // failed, it has already reported the reason, so plain false is returned and no second
        // message is made.
        if (Q_json_type(prompts) != Q_JSON_OBJECT ||
            !r.only(prompts, where + ".prompts", {"buttons", "69"})) {
            return Q_json_type(prompts) != Q_JSON_OBJECT ? r.fail(where + ".prompts", "not an object")
                                                         : false;
        }
        // Both lists are replaced as soon as "prompts" is present: an object with only "buttons"
        // empties the pins, as strings returns an empty list for an absent member. The shared ok
        // is checked once after both.
        p.buttons = strings(r, prompts, "buttons", where + ".prompts", ok);
        p.pins = strings(r, prompts, "69", where + ".prompts", ok);
        if (!ok) {
            return false;
        }
    }
    if (init_file_rcode < 0 || init_file_rcode > 255) {
        return r.fail(where + ".init_file_rcode", "not a number from 0 to 255");
    }
    p.init_file_rcode = static_cast<int>(init_file_rcode);
    // The size test comes first so that key_mode[0] is a real character, and so that "MS" is
    // refused instead of being read as "M".
    if (key_mode.size() != 1 || std::string("MSU23").find(key_mode[0]) == std::string::npos) {
        return r.fail(where + ".key_mode", "not one of M, S, U, 2 and 3");
    }
    p.key_mode = key_mode[0];
    // The long form with its space, such as "123456 000000AB", takes 15 characters and fits.
    if (p.serial.size() > 16) {
        return r.fail(where + ".serial", "longer than 16 characters");
    }
    if (p.kernel.size() != 5 || p.kernel.find_first_not_of("0123456789") != std::string::npos) {
        return r.fail(where + ".kernel", "not five digits");
    }
    // Decoded only when hex was given; otherwise p keeps the tags it had.
    if (!tags_hex.empty() && !from_hex(tags_hex, p.close_tags)) {
        return r.fail(where + ".close_tags", "not hex bytes");
    }
    // Presence alone sets has_loadid, so an empty text still means a stored record, which differs
    // from having no record. Nothing here clears the flag again. A text of 300 characters passes
    // and 301 is refused.
    if (Q_json_t *v = Q_json_get(o, "loadid")) {
        if (Q_json_type(v) != Q_JSON_STRING) {
            return r.fail(where + ".loadid", "not a string");
        }
        p.loadid = text(v);
        p.has_loadid = true;
        if (p.loadid.size() > 300) {
            return r.fail(where + ".loadid", "longer than the 300-character record");
        }
    }
    // Read as a list first and turned into a set below, so order and repeats do not matter: [7, 3,
    // 3] gives the bitmaps 3 and 7.
    std::vector<unsigned> bitmaps;
    if (!bytes_list(r, o, "bitmaps", where, bitmaps) ||
        !bytes_list(r, o, "init_rcodes", where, p.init_rcodes)) {
        return false;
    }
    // The list is empty both for an absent member and for an empty array, so presence is asked for
    // separately. Without this test a profile that does not mention bitmaps would erase those in
    // p.
    if (Q_json_get(o, "bitmaps") != nullptr) {
        p.bitmaps = std::set<unsigned>(bitmaps.begin(), bitmaps.end());
    }
    if (Q_json_t *v = Q_json_get(o, "faults")) {
        if (Q_json_type(v) != Q_JSON_OBJECT) {
            return r.fail(where + ".faults", "not an object");
        }
        // The member's name is the key of the fault and is stored without a check of its form. A
        // key already in the map gets the new fault as a whole, since each one starts from a fresh
        // Fault; keys not named here stay in place.
        for (size_t i = 0; i < Q_json_count(v); ++i) {
            Q_json_t *f = Q_json_at(v, i);
            Fault fault;
            if (!read_fault(r, f, where + ".faults." + Q_json_key(f), fault)) {
                return false;
            }
            faults[Q_json_key(f)] = fault;
        }
    }
    p.reboot_ms = reboot_ms;
    p.removal_ms = removal_ms;
    p.removal_beeps = static_cast<int>(removal_beeps);
    return true;
}

} // namespace termsim::tcpx
