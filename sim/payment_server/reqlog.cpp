// Request log writing and masking.
#include "reqlog.hpp"

#include <algorithm>

#include <corlane/clock.h>
#include <corlane/json.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// Entries must be in lower case and match whole names, because mask_value lowers the key before it
// compares.
const char *const kHidden[] = {"password",   "auth_apikey_secret",
                               "mfa_code",   "pin",
                               "pinblock",   "pin_block",
                               "cvv",        "cvv2",
                               "cvc",        "cv",
                               "track1",     "track2",
                               "track3",     "trackdata",
                               "track_data", "icc",
                               "icc_tlv",    "icc_nonemv"};
const char *const kAccount[] = {"account", "pan", "cardnum", "card_number", "acct"};

bool in(const char *const *list, size_t n, const std::string &key) {
    for (size_t i = 0; i < n; ++i) {
        if (key == list[i]) {
            return true;
        }
    }
    return false;
}

// Every run of 13 to 19 digits keeps only its last four.
std::string mask_digit_runs(const std::string &v) {
    std::string out = v;
    size_t i = 0;
    while (i < out.size()) {
        if (!std::isdigit(static_cast<unsigned char>(out[i]))) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < out.size() && std::isdigit(static_cast<unsigned char>(out[j]))) {
            ++j;
        }
        // There is no upper limit, so a run of 20 digits is masked too. With a run of 16 starting
        // at i = 0, j is 16 and positions 0 to 11 become stars; a run of 12 stays as it is.
        if (j - i >= 13) {
            for (size_t k = i; k < j - 4; ++k) {
                out[k] = '*';
            }
        }
        i = j;
    }
    return out;
}

} // namespace

// The key's name decides first and the digit scan is the fallback, so an account number sent under
// an unlisted name still loses all but its last four digits.
std::string mask_value(const std::string &key, const std::string &value) {
    std::string k = lower(key);
    if (in(kHidden, sizeof kHidden / sizeof *kHidden, k)) {
        // An empty secret stays empty, so the log shows that the field came without a value.
        return value.empty() ? "" : "<hidden>";
    }
    if (in(kAccount, sizeof kAccount / sizeof *kAccount, k)) {
        // Four characters or fewer are starred completely: the last four would be the whole value,
        // and size() - 4 would wrap around below zero. "12345" becomes "*2345".
        if (value.size() <= 4) {
            return std::string(value.size(), '*');
        }
        return std::string(value.size() - 4, '*') + value.substr(value.size() - 4);
    }
    return mask_digit_runs(value);
}

bool LogBuffers::start(const std::string &user, size_t max_bytes) {
    // emplace leaves an existing buffer and its lines untouched and reports false in second.
    return bufs_.emplace(user, Buf{max_bytes, 0, {}}).second;
}

bool LogBuffers::take(const std::string &user, std::string *text) {
    auto it = bufs_.find(user);
    if (it == bufs_.end()) {
        return false;
    }
    text->clear();
    for (const std::string &l : it->second.lines) {
        *text += l;
    }
    // Once the buffer is erased, a second take returns false and start succeeds again for this
    // user.
    bufs_.erase(it);
    return true;
}

void LogBuffers::add(const std::string &line) {
    for (auto &[user, b] : bufs_) {
        b.lines.push_back(line + "\n");
        b.bytes += b.lines.back().size();
        // bytes is the total size of the kept lines, line feeds included. With a limit of 10 and
        // two lines of 5, a line of 3 makes 13, so the oldest goes and 8 remain. A line larger
        // than the limit ends up removed itself, leaving an empty buffer.
        while (b.bytes > b.max_bytes) {
            b.bytes -= b.lines.front().size();
            b.lines.pop_front();
        }
    }
}

RequestLog::~RequestLog() {
    if (f_ != nullptr) {
        std::fclose(f_);
    }
}

bool RequestLog::open(const std::string &path, std::string *error) {
    // Append mode keeps the lines of earlier runs.
    f_ = std::fopen(path.c_str(), "a");
    if (f_ == nullptr) {
        *error = "cannot open the request log " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void RequestLog::write(const std::string &line) {
    buffers_.add(line);
    if (f_ != nullptr) {
        std::fputs(line.c_str(), f_);
        std::fputc('\n', f_);
        // Flushed after each line, so that a reader of the file sees it at once.
        std::fflush(f_);
    }
}

void RequestLog::request(uint64_t conn, const std::string &peer, const std::string &id, const Pairs &req,
                         const Answer &answer, const std::string &subject) {
    if (!wanted()) {
        return;
    }
    Q_json_t *o = Q_json_node_create(Q_JSON_OBJECT);
    // Shared with event, so the numbers give one order over both kinds of line. Calls that return
    // early above use no number.
    Q_json_set_int(o, "seq", static_cast<int64_t>(++seq_));
    Q_json_set_int(o, "time_ms", Q_time_ms());
    Q_json_set_int(o, "conn", static_cast<int64_t>(conn));
    Q_json_set_str(o, "peer", peer.c_str());
    if (!subject.empty()) {
        Q_json_set_str(o, "client_subject", subject.c_str());
    }
    Q_json_set_str(o, "id", id.c_str());
    const std::string *action = find(req, "action");
    Q_json_set_str(o, "action", action != nullptr ? action->c_str() : "");
    Q_json_t *r = Q_json_node_create(Q_JSON_OBJECT);
    for (auto &kv : req) {
        std::string shown = mask_value(kv.first, kv.second);
        // Equality means masking changed nothing. A decrypted amount thus becomes "<decrypted>",
        // while a decrypted account keeps its stars and last four digits.
        if (shown == kv.second &&
            std::find(answer.decrypted.begin(), answer.decrypted.end(), kv.first) != answer.decrypted.end()) {
            shown = "<decrypted>"; // came encrypted: never in clear, whatever its name
        }
        Q_json_set_str(r, kv.first.c_str(), shown.c_str());
    }
    Q_json_set(o, "request", r);
    static const char *const kinds[] = {"answer", "table", "no_answer", "drop", "answer_drop"};
    // kind is the index, so the names must stay in the order of the enum's values.
    Q_json_set_str(o, "outcome", kinds[answer.kind]);
    // A rule that drops the connection or withholds the answer changes only the kind and can leave
    // an approval's pairs behind. Without this check the log would show a code the client never
    // got.
    bool pairs = answer.kind == Answer::PAIRS || answer.kind == Answer::ANSWER_DROP;
    const std::string *code = find(answer.pairs, "code");
    if (pairs && code != nullptr) {
        Q_json_set_str(o, "code", code->c_str());
    }
    const std::string *ttid = find(answer.pairs, "ttid");
    if (pairs && ttid != nullptr) {
        Q_json_set_str(o, "ttid", ttid->c_str());
    }
    // What a partial approval approved: a day's settlement lists it, not the
    // amount asked.
    const std::string *authamount = find(answer.pairs, "authamount");
    if (pairs && authamount != nullptr) {
        Q_json_set_str(o, "authamount", authamount->c_str());
    }
    Q_json_set_int(o, "delay_ms", static_cast<int64_t>(answer.delay_ms));
    Q_json_set_str(o, "rule", answer.rule.c_str());
    Q_json_set_str(o, "key", answer.key.c_str());
    char *text = Q_json_write(o, 0);
    if (text != nullptr) {
        write(text);
    }
    Q_free(text);
    Q_json_destroy(o);
}

// Unlike request values, detail does not pass through mask_value, so callers must keep card data
// and credentials out of it.
void RequestLog::event(uint64_t conn, const std::string &peer, const char *what, const std::string &detail,
                       const std::string &subject) {
    if (!wanted()) {
        return;
    }
    Q_json_t *o = Q_json_node_create(Q_JSON_OBJECT);
    Q_json_set_int(o, "seq", static_cast<int64_t>(++seq_));
    Q_json_set_int(o, "time_ms", Q_time_ms());
    Q_json_set_int(o, "conn", static_cast<int64_t>(conn));
    Q_json_set_str(o, "peer", peer.c_str());
    Q_json_set_str(o, "event", what);
    if (!subject.empty()) {
        Q_json_set_str(o, "client_subject", subject.c_str());
    }
    if (!detail.empty()) {
        Q_json_set_str(o, "detail", detail.c_str());
    }
    char *text = Q_json_write(o, 0);
    if (text != nullptr) {
        write(text);
    }
    Q_free(text);
    Q_json_destroy(o);
}

} // namespace sim
