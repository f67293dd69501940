// Cards on the simulated RBA terminal: the card answer of a card request
// (swipe, tap, chip, quick chip, keyed) with its data in the form the
// terminal's encryption gives it, status polls while the card is awaited,
// and the EMV kernel: the start, the steps it pauses at until the host
// resumes it, the terminal-capabilities question, and the data sets.
#include "rba.h"

namespace termsim::rba {

namespace {

std::string mask_pan(const std::string &pan) {
    if (pan.size() <= 10) {
        return pan;
    }
    return pan.substr(0, 6) + std::string(pan.size() - 10, '*') + pan.substr(pan.size() - 4);
}

std::string pan_of(const std::string &track) {
    size_t start = !track.empty() && track[0] == 'B' ? 1 : 0;
    size_t end = track.find_first_of("^=", start);
    return track.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string masked_track1(const Card &c) {
    std::string pan = pan_of(c.track1);
    size_t caret = c.track1.find('^');
    std::string tail = caret == std::string::npos ? "" : c.track1.substr(caret);
    return "%B" + mask_pan(pan) + tail.substr(0, tail.find('^', 1) + 5) + "?";
}

std::string masked_track2(const Card &c) {
    std::string pan = pan_of(c.track2);
    size_t eq = c.track2.find('=');
    return ";" + mask_pan(pan) + "=" + (eq == std::string::npos ? "" : c.track2.substr(eq + 1, 4)) + "?";
}

std::string two(size_t n) {
    char b[8];
    std::snprintf(b, sizeof b, "%02zu", n % 100);
    return b;
}

// The On-Guard header: six first and four last digits, the length, and
// eight characters of track data (or the expiry of a keyed entry).
std::string onguard_header(const std::string &pan, const std::string &tail8) {
    return pan.substr(0, 6) + pan.substr(pan.size() - 4) + two(pan.size()) + "0" + tail8;
}

const std::string KSN = "FFFF9876543210E000010000";

std::string onguard_ic(const std::string &enc) {
    return "B" + KSN + two(enc.size()) + enc + "00" + "00";
}

// Swipe data after the status and entry letter, by the encryption setting.
std::string swipe_data(const Profile &p) {
    const Card &c = p.card;
    const std::string enc = p.config.count("91.1") != 0 ? p.config.at("91.1") : p.encryption;
    std::string m1 = masked_track1(c), m2 = masked_track2(c);
    if (enc == "7") {
        return m1 + FS + m2 + FS + "ENCSWIPE01:FL123456";
    }
    if (enc == "10") {
        return m1 + FS + m2 + FS + "TASWIPE01:" + c.track_indicator + "x" + "TA7788";
    }
    // A UPP terminal's On-Guard SDE (19) lays its data out as TDESDUKPT.
    if (enc == "11" || enc == "19") {
        return m1 + FS + m2 + FS + "KSN0001:x" + c.track_indicator + "00:00:ENCTDES";
    }
    if (enc == "2") {
        std::string pan = pan_of(c.track2);
        size_t eq = c.track2.find('=');
        std::string tail = eq == std::string::npos ? "00000000" : c.track2.substr(eq + 1, 8);
        std::string name = "CARD/TEST";
        return std::string("00") + FS + onguard_header(pan, tail) + two(name.size()) + name + "1" +
               onguard_ic("ENCDATA1");
    }
    return c.track1 + FS + c.track2;
}

std::string keyed_data(const Profile &p) {
    const Card &c = p.card;
    const std::string enc = p.config.count("91.1") != 0 ? p.config.at("91.1") : p.encryption;
    std::string masked = mask_pan(c.keyed_pan);
    if (enc == "7") {
        return "%B" + masked + "^KEYED" + FS + FS + "ENCKEYED01:FL123456";
    }
    if (enc == "10") {
        return "%B" + masked + "^KEYED=" + c.keyed_exp + FS + "TAKEYED01:2:TA7788";
    }
    if (enc == "11" || enc == "19") {
        // On-Guard SDE keys the expiry as the host takes it (MMYY); the
        // TDESDUKPT layout of the RBA terminal keeps the card's YYMM.
        std::string exp = c.keyed_exp;
        if (enc == "19" && exp.size() == 4) {
            exp = exp.substr(2, 2) + exp.substr(0, 2);
        }
        return "%B" + masked + "^KEYED^" + exp + "1" + FS + "KSN0001:a:b:c:ENCTDES";
    }
    if (enc == "2") {
        return onguard_header(c.keyed_pan, c.keyed_exp + "0000") + "1" + onguard_ic("ENCKEYED");
    }
    return c.keyed_pan + "^KEYED=" + c.keyed_exp;
}

// The kernel goes on until it pauses at a step, asks a question, or has
// its data set ready.
std::vector<std::string> advance(Profile &p, CardRun &run) {
    const Card &c = p.card;
    while (run.step < c.steps.size()) {
        char step = c.steps[run.step++];
        if (run.pause.find(step) != std::string::npos) {
            run.awaiting_resume = true;
            return {"33.01.00" + std::string(32, '0') + step};
        }
    }
    if (!c.caps_aid.empty() && !run.caps_asked) {
        run.caps_asked = true;
        return {"33.07.0000" + std::string(1, FS) + "T84:" + two(c.caps_aid.size() / 2) + ":h" + c.caps_aid};
    }
    run.in_kernel = false;
    if (c.offline) {
        // Decided offline: the terminal shows the outcome and the customer
        // takes the card out.
        return {data_set("33.05.0000", c.set05), "09.000000X"};
    }
    return {data_set("33.02.0000", c.set02)};
}

std::vector<std::string> present(Profile &p, CardRun &run) {
    const Card &c = p.card;
    std::string head = run.request_id + "." + c.status;
    if (c.entry != 0) {
        head += c.entry;
    }
    std::vector<std::string> out;
    if (c.status != '0') {
        out.push_back(head);
        return out;
    }
    switch (c.entry) {
    case 'M':
    case 'C':
        out.push_back(head + swipe_data(p));
        break;
    case 'E':
    case 'q': {
        bool clear = (p.config.count("91.1") != 0 ? p.config.at("91.1") : p.encryption) == "0";
        out.push_back(head + (clear ? "" : swipe_data(p)));
        if (c.offline) {
            out.push_back(data_set("33.05.0000", c.set05));
        } else {
            out.push_back(data_set("33.02.0000", c.set02));
            out.push_back(data_set("33.03.0000", c.set03));
        }
        break;
    }
    case 'Q': {
        // Quick chip: the kernel runs without a start from the host.
        out.push_back(head);
        run.in_kernel = true;
        run.pause.clear();
        run.step = 0;
        run.caps_asked = false;
        for (std::string &s : advance(p, run)) {
            out.push_back(s);
        }
        break;
    }
    default:
        out.push_back(head);
        break;
    }
    return out;
}

} // namespace

bool card_answer(Profile &p, CardRun &run, const Message &m, std::vector<std::string> &out) {
    Card &c = p.card;
    if (m.id == "23" || m.id == "87") {
        run = CardRun{};
        run.request_id = m.id;
        if (m.fields.size() >= 4 && m.fields[3] == "H") {
            std::string head = m.id + "." + c.keyed_status;
            out.push_back(c.keyed_status == '0' ? head + "H" + keyed_data(p) : head);
            return true;
        }
        if (c.entry == 0) {
            return true; // no card: the customer never comes
        }
        if (c.reprompts > 0) {
            c.reprompts--;
            out.push_back("09.000000R");
            return true;
        }
        if (c.removal_notice) {
            c.removal_notice = false;
            out.push_back("09.000000X");
        }
        if (c.polls > 0) {
            run.waiting = true;
            run.polls = c.polls;
            return true;
        }
        for (std::string &s : present(p, run)) {
            out.push_back(s);
        }
        return true;
    }
    if (m.id == "11" && run.waiting) {
        out.push_back("11." + p.status);
        if (--run.polls <= 0) {
            run.waiting = false;
            for (std::string &s : present(p, run)) {
                out.push_back(s);
            }
        }
        return true;
    }
    if (m.id == "21") {
        if (!c.inputs.empty()) {
            out.push_back("21." + c.inputs.front());
            c.inputs.erase(c.inputs.begin());
        }
        return true;
    }
    if (m.id != "33" || m.fields.empty() || m.fields[0].size() < 2) {
        return false;
    }
    std::string sub = m.fields[0].substr(0, 2);
    if (sub == "08") {
        out.push_back("33.08.0000");
        return true;
    }
    if (sub == "00") {
        out.push_back("33.00.0000");
        if (c.status == '1') {
            // The chip could not be read: the card comes out.
            out.push_back("09.000000X");
            return true;
        }
        run.in_kernel = true;
        run.pause = (m.fields.size() > 1 ? m.fields[1] : "") + (m.fields.size() > 2 ? m.fields[2] : "");
        run.step = 0;
        run.caps_asked = false;
        for (std::string &s : advance(p, run)) {
            out.push_back(s);
        }
        return true;
    }
    if (sub == "09" && run.in_kernel && run.awaiting_resume) {
        run.awaiting_resume = false;
        out = advance(p, run);
        return true;
    }
    if (sub == "07" && run.in_kernel) {
        out = advance(p, run);
        return true;
    }
    if (sub == "09" || sub == "07") {
        return true;
    }
    return false;
}

} // namespace termsim::rba
