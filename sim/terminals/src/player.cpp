// The script player and scripts read from JSON.
#include "termsim.h"

#include <corlane/json.h>
#include <corlane/regex.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace termsim {

// ---- player ----

void Player::start(Session &s) {
    // Sends that stand before the first expect go out here, so a script can let the terminal speak
    // first.
    advance(s);
}

// Runs the steps up to the next expected message or wait.
void Player::advance(Session &s) {
    // idx_ is the first step not yet finished. It moves only when a step is done, so a later call
    // picks up where this one stopped.
    while (idx_ < steps_.size() && failure_.empty()) {
        const Step &st = steps_[idx_];
        if (st.op == Step::EXPECT) {
            return;
        }
        if (st.op == Step::WAIT) {
            // A wait is visited twice. With wait_ms 500 the first visit sets waiting_, asks for a
            // timer and returns with idx_ unchanged; on_timer() comes back here, finds waiting_
            // set, clears it for the next wait and moves on. on_message() calls advance() only
            // after an expect step, so a message cannot cut a wait short.
            if (waiting_) {
                waiting_ = false;
                ++idx_;
                continue;
            }
            waiting_ = true;
            s.after(st.wait_ms);
            return;
        }
        // The payload is handed over before the session is silenced or hung up, because those two
        // act on the whole session and not on this one message.
        s.send(st.data, st.faults);
        if (st.faults.silent) {
            s.set_silent();
        }
        if (st.faults.disconnect) {
            s.hang_up(st.faults.delay_ms);
        }
        ++idx_;
    }
}

void Player::on_timer(Session &s) {
    advance(s);
}

// The result is null or points at ack_faults_, a member that the next accepted or dropped message
// overwrites, so the caller must not keep it.
const Faults *Player::on_message(Session &s, const Msg &m) {
    // The first failure ends the script: later messages neither move it nor replace the text.
    if (!failure_.empty()) {
        return nullptr;
    }
    // This must come before the "no message expected" check, or a resent message would fail the
    // script. While an expect is current the same payload counts as new, so a script may expect
    // one message twice in a row.
    if (m.payload == last_taken_ && (idx_ >= steps_.size() || steps_[idx_].op != Step::EXPECT)) {
        // The host did not hear our ACK and sent the message again: a
        // terminal acknowledges it again and does not act on it twice.
        return nullptr;
    }
    if (idx_ >= steps_.size() || steps_[idx_].op != Step::EXPECT) {
        // Steps are numbered from 1 in messages, while idx_ starts at 0.
        failure_ =
            "step " + std::to_string(idx_ + 1) + ": no message expected, received " + to_hex(m.payload);
        return nullptr;
    }
    const Step &st = steps_[idx_];
    bool match;
    if (!st.pattern.empty()) {
        char err[128] = "";
        // A pattern that does not compile leaves re null and counts as a mismatch, which the
        // failure text below shows between slashes.
        Q_re_t *re = Q_re_compile(st.pattern.c_str(), 0, err, sizeof err);
        match = re != nullptr && Q_re_eq_len(re, m.payload.data(), m.payload.size());
        Q_re_destroy(re);
    } else {
        match = m.payload == st.data;
    }
    if (!match) {
        failure_ = "step " + std::to_string(idx_ + 1) + ": expected " +
                   (st.pattern.empty() ? to_hex(st.data) : "/" + st.pattern + "/") + ", received " +
                   to_hex(m.payload);
        return nullptr;
    }
    // The copy is taken before drop is cleared in the step, so this call still reports the drop
    // while the resent message finds the flag gone and is accepted.
    ack_faults_ = st.faults;
    if (st.faults.drop) {
        // The terminal never saw it: no acknowledgement, and the step waits
        // for the host to send it again.
        steps_[idx_].faults.drop = false;
        return &ack_faults_;
    }
    // The index has to move before advance() runs, which would otherwise stop at this same expect.
    ++idx_;
    last_taken_ = m.payload;
    if (ack_faults_.silent) {
        s.set_silent();
    }
    // The faults of an expect step apply to its acknowledgement: the
    // session hangs up after it when the step says so.
    ack_faults_.silent = false;
    // Sends that follow the expect reach the session before this method returns the faults of the
    // acknowledgement.
    advance(s);
    return &ack_faults_;
}

// ---- scripts from JSON ----

namespace {

// Looks for the key and then for its "_hex" twin, such as "send" and "send_hex". When neither is
// there, out keeps its value, so parse_script() can call this for "expect" and "send" with the
// same string.
bool text_or_hex(Q_json_t *o, const char *key, std::string &out, bool &present, std::string &err) {
    present = false;
    if (Q_json_t *v = Q_json_get(o, key)) {
        out.assign(Q_json_text(v), Q_json_text_len(v));
        present = true;
    }
    std::string hk = std::string(key) + "_hex";
    if (Q_json_t *v = Q_json_get(o, hk.c_str())) {
        if (!from_hex(std::string(Q_json_text(v), Q_json_text_len(v)), out)) {
            err = hk + " is not hex";
            return false;
        }
        present = true;
    }
    return true;
}

// A missing member reads as 0, the same as one written as 0; callers that must tell them apart
// look the key up themselves.
int64_t num(Q_json_t *o, const char *key) {
    Q_json_t *v = Q_json_get(o, key);
    return v != nullptr ? std::strtoll(Q_json_text(v), nullptr, 10) : 0;
}

// Only a JSON true counts; the string "true" or the number 1 reads as false.
bool flag(Q_json_t *o, const char *key) {
    Q_json_t *v = Q_json_get(o, key);
    return v != nullptr && Q_json_type(v) == Q_JSON_BOOL && std::string(Q_json_text(v)) == "true";
}

} // namespace

// Steps are appended to out, which is not cleared first, and those read before a bad step stay in
// it on failure.
bool parse_script(const std::string &json, std::string &codec, Script &out, std::string &err) {
    char e[256] = "";
    size_t line = 0, pos = 0;
    Q_json_t *root = Q_json_read(json.data(), json.size(), Q_JSON_READ_COMMENTS, e, sizeof e, &line, &pos);
    if (root == nullptr) {
        err = std::string(e) + " at line " + std::to_string(line);
        return false;
    }
    codec = "stx";
    if (const char *c = Q_json_get_text(root, "codec")) {
        codec = c;
    }
    Q_json_t *steps = Q_json_get(root, "steps");
    bool ok = steps != nullptr && Q_json_type(steps) == Q_JSON_ARRAY;
    if (!ok) {
        err = "no \"steps\" array";
    }
    // A bad step clears ok instead of returning, so every path after a successful read reaches
    // Q_json_destroy() below.
    for (size_t i = 0; ok && i < Q_json_count(steps); ++i) {
        Q_json_t *o = Q_json_at(steps, i);
        Step st;
        bool has_expect = false, has_send = false;
        ok = text_or_hex(o, "expect", st.data, has_expect, err) &&
             text_or_hex(o, "send", st.data, has_send, err);
        if (const char *re = Q_json_get_text(o, "expect_re")) {
            st.pattern = re;
            has_expect = true;
        }
        // The first kind found decides: a step with both "expect" and "wait_ms" is an expect, and
        // its wait is not read.
        if (has_expect) {
            st.op = Step::EXPECT;
        } else if (has_send) {
            st.op = Step::SEND;
        } else if (Q_json_get(o, "wait_ms") != nullptr) {
            st.op = Step::WAIT;
            st.wait_ms = num(o, "wait_ms");
        } else if (ok) {
            // The test of ok keeps the "is not hex" error from being overwritten here.
            err = "step " + std::to_string(i + 1) + ": no expect, send or wait_ms";
            ok = false;
        }
        st.faults.drop = flag(o, "drop");
        st.faults.duplicate = flag(o, "duplicate");
        st.faults.disconnect = flag(o, "disconnect");
        st.faults.silent = flag(o, "silent");
        st.faults.delay_ms = num(o, "delay_ms");
        st.faults.split = static_cast<size_t>(num(o, "split"));
        st.faults.split_pause_ms = num(o, "split_pause_ms");
        if (const char *g = Q_json_get_text(o, "garble")) {
            // "check" selects 2 and any other string selects 1.
            st.faults.garble = std::string(g) == "check" ? 2 : 1;
        }
        out.push_back(st);
    }
    Q_json_destroy(root);
    return ok;
}

bool load_script(const std::string &path, std::string &codec, Script &out, std::string &err) {
    std::string text;
    if (!read_file(path, text)) {
        err = "cannot open " + path;
        return false;
    }
    return parse_script(text, codec, out, err);
}

} // namespace termsim
