// The simulated barcode scanners: the profile's scans played on each link
// the host opens.
#include "scanner.h"

#include <algorithm>
#include <cstdlib>

namespace termsim::scanner {

namespace {

// Plays the profile's scans to the host, piece by piece, over each link. configure() reads the
// scans through read_scan and swaps them in as a whole; start() rewinds to the first scan when a
// link comes up, and play() then sends what is due and sets the Session timer, whose on_timer
// calls play() again. The position (scan_, off_, piece_, next_due_) belongs to the current link,
// while sent_ and received_ grow across links. m_ guards all of it.
bool read_scan(ProfileReader &r, Q_json_t *o, const std::string &where, Scan &into) {
    if (Q_json_type(o) != Q_JSON_OBJECT) {
        return r.fail(where, "not an object");
    }
    if (!r.only(o, where, {"after_ms", "text", "chunks", "pause_ms", "repeat_ms"}) ||
        !r.integer(o, "after_ms", where, into.after_ms) || !r.str(o, "text", where, into.text) ||
        !r.integer(o, "pause_ms", where, into.pause_ms) ||
        !r.integer(o, "repeat_ms", where, into.repeat_ms)) {
        return false;
    }
    Q_json_t *c = Q_json_get(o, "chunks");
    if (c == nullptr) {
        return true;
    }
    if (Q_json_type(c) != Q_JSON_ARRAY) {
        return r.fail(where + ".chunks", "not an array");
    }
    into.chunks.clear();
    for (size_t i = 0; i < Q_json_count(c); ++i) {
        Q_json_t *e = Q_json_at(c, i);
        long long n = Q_json_type(e) == Q_JSON_NUMBER
                          ? std::atoll(std::string(Q_json_text(e), Q_json_text_len(e)).c_str())
                          : 0;
        // Anything that is not a number was turned into 0 above, so this one check catches wrong
        // types as well as sizes below one.
        if (n <= 0) {
            return r.fail(where + ".chunks", "not a list of sizes above zero");
        }
        into.chunks.push_back(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

Scanner::Scanner(Profile p) : p_(std::move(p)) {}

bool Scanner::configure(Q_json_t *o, ProfileReader &r) {
    const std::string where = "profile";
    if (!r.only(o, where, {"scans"})) {
        return false;
    }
    Q_json_t *v = Q_json_get(o, "scans");
    if (v == nullptr) {
        return true;
    }
    if (Q_json_type(v) != Q_JSON_ARRAY) {
        return r.fail(where + ".scans", "not an array");
    }
    Profile p;
    // A new Profile starts with one default scan, which would otherwise play before the configured
    // ones. An empty "scans" array thus gives a scanner that sends nothing.
    p.scans.clear();
    for (size_t i = 0; i < Q_json_count(v); ++i) {
        Scan s;
        if (!read_scan(r, Q_json_at(v, i), where + ".scans[" + std::to_string(i) + "]", s)) {
            return false;
        }
        p.scans.push_back(std::move(s));
    }
    edit([&](Profile &mine) { mine = p; });
    return true;
}

void Scanner::edit(const std::function<void(Profile &)> &fn) {
    std::lock_guard<std::mutex> lk(m_);
    fn(p_);
}

std::vector<std::string> Scanner::sent() {
    std::lock_guard<std::mutex> lk(m_);
    return sent_;
}

std::string Scanner::received() {
    std::lock_guard<std::mutex> lk(m_);
    return received_;
}

void Scanner::start(Session &s) {
    {
        // The lock has its own block because play() takes m_ again.
        std::lock_guard<std::mutex> lk(m_);
        link_up_ = now_ms();
        scan_ = off_ = piece_ = 0;
        next_due_ = p_.scans.empty() ? 0 : link_up_ + p_.scans[0].after_ms;
    }
    play(s);
}

const Faults *Scanner::on_message(Session &, const Msg &m) {
    std::lock_guard<std::mutex> lk(m_);
    received_ += m.payload;
    // Without faults from here, the Session falls back to its defaults.
    return nullptr;
}

void Scanner::on_timer(Session &s) {
    play(s);
}

void Scanner::play(Session &s) {
    std::vector<std::string> out;
    // Stays -1 when no scan is left, and then no timer is set.
    int64_t wait = -1;
    {
        std::lock_guard<std::mutex> lk(m_);
        const int64_t now = now_ms();
        while (scan_ < p_.scans.size() && next_due_ <= now) {
            const Scan &sc = p_.scans[scan_];
            // Once the listed sizes are used up, the rest goes in one piece: twelve bytes with
            // chunks 5 and 4 leave as 5, 4 and 3. The next line cuts a size that is larger than
            // what remains.
            size_t n = piece_ < sc.chunks.size() ? sc.chunks[piece_] : sc.text.size();
            n = std::min(n, sc.text.size() - off_);
            out.push_back(sc.text.substr(off_, n));
            sent_.push_back(out.back());
            off_ += n;
            ++piece_;
            if (off_ < sc.text.size()) {
                // With no pause the next piece is due at once, so the loop sends the whole scan in
                // one call.
                next_due_ = now + sc.pause_ms;
                continue;
            }
            off_ = piece_ = 0;
            // scan_ is not moved on, so the same scan plays again and those after it are not
            // reached.
            if (sc.repeat_ms > 0) {
                next_due_ = now + sc.repeat_ms;
                break;
            }
            // Each scan comes at its time after the link came up, or right
            // after the one before when that took longer.
            ++scan_;
            if (scan_ < p_.scans.size()) {
                // With after_ms of 500 and 800, a first scan that ends 1200 ms after the link came
                // up makes the second due right then.
                next_due_ = std::max(now, link_up_ + p_.scans[scan_].after_ms);
            }
        }
        if (scan_ < p_.scans.size()) {
            // Above zero here, since the loop stops on a remaining scan only when it is not due
            // yet.
            wait = next_due_ - now;
        }
    }
    // Sent after m_ is released, in the order they were noted in sent_.
    for (const std::string &piece : out) {
        s.send(piece, Faults{});
    }
    if (wait >= 0) {
        s.after(wait);
    }
}

std::string Scanner::state() {
    std::lock_guard<std::mutex> lk(m_);
    std::string o = "{\"sent\": [";
    for (size_t i = 0; i < sent_.size(); ++i) {
        o += (i > 0 ? ", \"" : "\"") + to_hex(sent_[i]) + "\"";
    }
    return o + "]}";
}

} // namespace termsim::scanner
