// Profiles of the simulated TCPX terminal: what it is (model, application
// version, key management, serial number, contactless reader, kernel),
// what it holds (the load identifier record, bitmaps, a card in the
// reader) and the faults it plays.  Unknown members are refused.
#include "tcpx.h"

#include <corlane/json.h>

namespace termsim::tcpx {

namespace {

std::string text(Q_json_t *v) {
    const char *t = Q_json_text(v);
    return t != nullptr ? std::string(t, Q_json_text_len(v)) : std::string();
}

bool read_fault(ProfileReader &r, Q_json_t *o, const std::string &where, Fault &f) {
    if (Q_json_type(o) != Q_JSON_OBJECT) {
        return r.fail(where, "not an object");
    }
    int64_t split = 0, copies = 1, ack_copies = 1, ack_offset = 0, ack_error = 0;
    if (!r.only(o, where,
                {"nak", "no_ack", "silent", "bad_lrc", "split", "copies", "reply", "duplicate_command",
                 "ack_copies", "ack_seq_offset", "ack_error"}) ||
        !r.boolean(o, "nak", where, f.nak) || !r.boolean(o, "no_ack", where, f.no_ack) ||
        !r.boolean(o, "silent", where, f.silent) || !r.boolean(o, "bad_lrc", where, f.bad_lrc) ||
        !r.integer(o, "split", where, split) || !r.integer(o, "copies", where, copies) ||
        !r.str(o, "reply", where, f.reply) ||
        !r.boolean(o, "duplicate_command", where, f.duplicate_command) ||
        !r.integer(o, "ack_copies", where, ack_copies) ||
        !r.integer(o, "ack_seq_offset", where, ack_offset) || !r.integer(o, "ack_error", where, ack_error)) {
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
    out.clear();
    for (size_t i = 0; i < Q_json_count(v); ++i) {
        Q_json_t *n = Q_json_at(v, i);
        std::string t = text(n);
        if (Q_json_type(n) != Q_JSON_NUMBER || t.empty() ||
            t.find_first_not_of("0123456789") != std::string::npos || std::stoul(t) > 255) {
            return r.fail(at + "[" + std::to_string(i) + "]", "not a number from 0 to 255");
        }
        out.push_back(static_cast<T>(std::stoul(t)));
    }
    return true;
}

} // namespace

bool read_members(ProfileReader &r, Q_json_t *o, Profile &p, std::map<std::string, Fault> &faults) {
    const std::string where = "profile";
    std::string key_mode(1, p.key_mode), tags_hex, loadid;
    int64_t reboot_ms = p.reboot_ms, removal_ms = p.removal_ms, removal_beeps = p.removal_beeps;
    int64_t init_file_rcode = p.init_file_rcode;
    if (!r.only(o, where,
                {"model", "version", "key_mode", "serial", "contactless", "kernel", "loadid", "bitmaps",
                 "close_tags", "card_in", "removal_ms", "removal_beeps", "reboot_ms", "init_rcodes",
                 "init_file_rcode", "faults"}) ||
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
    if (init_file_rcode < 0 || init_file_rcode > 255) {
        return r.fail(where + ".init_file_rcode", "not a number from 0 to 255");
    }
    p.init_file_rcode = static_cast<int>(init_file_rcode);
    if (key_mode.size() != 1 || std::string("MSU23").find(key_mode[0]) == std::string::npos) {
        return r.fail(where + ".key_mode", "not one of M, S, U, 2 and 3");
    }
    p.key_mode = key_mode[0];
    if (p.serial.size() > 16) {
        return r.fail(where + ".serial", "longer than 16 characters");
    }
    if (p.kernel.size() != 5 || p.kernel.find_first_not_of("0123456789") != std::string::npos) {
        return r.fail(where + ".kernel", "not five digits");
    }
    if (!tags_hex.empty() && !from_hex(tags_hex, p.close_tags)) {
        return r.fail(where + ".close_tags", "not hex bytes");
    }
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
    std::vector<unsigned> bitmaps;
    if (!bytes_list(r, o, "bitmaps", where, bitmaps) ||
        !bytes_list(r, o, "init_rcodes", where, p.init_rcodes)) {
        return false;
    }
    if (Q_json_get(o, "bitmaps") != nullptr) {
        p.bitmaps = std::set<unsigned>(bitmaps.begin(), bitmaps.end());
    }
    if (Q_json_t *v = Q_json_get(o, "faults")) {
        if (Q_json_type(v) != Q_JSON_OBJECT) {
            return r.fail(where + ".faults", "not an object");
        }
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
