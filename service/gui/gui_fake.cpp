/* A headless operator dialog for the flow test bed.
 *
 * Started when ORDANEL_FAKE_GUI names a JSON script at o_gui_init:
 *
 *   {"features": 3,
 *    "o_gui_show_swipe": [{"result": "entry", "data": {"track2": "..."}, "delay_ms": 50}],
 *    "o_gui_show_keyed": [{"result": "cancel"}],
 *    "o_gui_show_phone": [{"result": "timeout", "delay_ms": 1000}]}
 *
 * "features" is what o_gui_features answers (the dialog's bits when absent).
 * Each entry page takes the next step of its queue: after delay_ms (read on
 * corlane's clock, so a manual clock drives it) "entry" stores the data and
 * calls the page's completion callback, "cancel" and "timeout" call the
 * cancel callback with the operator or time-out reason, as the dialog does.
 * An empty queue answers "timeout": nobody is at the dialog.  The script is
 * read once, at start.
 *
 * Answers come from a thread of the stand-in's own, never from the caller's
 * thread, as they come from the dialog's thread.  Leaving the page (status
 * page, reset, another page, destroy) drops an answer not given yet.
 *
 * Every call is appended as one JSON line {"op", "args", "result", "data"} to
 * <script>.calls.jsonl; an answer is a line with op "answer".  Entered card
 * data is written masked.
 */
#include "gui/gui_fake.h"

#include <corlane/clock.h>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using ordered_json = nlohmann::ordered_json;

struct Step {
    std::string result; /* entry, cancel or timeout */
    ordered_json data = ordered_json::object();
    int64_t delay_ms = 0;
};

// The one page now waiting for its answer. The step is taken from its queue when the page is
// shown, not when it is answered, so a dropped page has used up its step.
struct Pending {
    std::string op;
    int type = 0;
    o_gui_done_cb done = nullptr;
    struct o_txn *txn = nullptr;
    Step step;
    int64_t due_ms = 0;
};

using Entry = std::vector<std::pair<std::string, std::string>>;

// Overwrites the values before releasing them, because clear() alone would leave card data
// readable in freed memory. The keys are plain field names and are not overwritten.
void wipe(Entry &e) {
    for (auto &kv : e)
        OPENSSL_cleanse(kv.second.data(), kv.second.size());
    e.clear();
}

// State shared by the callers' threads and the worker, guarded by mu. cv wakes the worker for a
// new page, a moved clock or quit. The value -1 in watch_id and stop_pipe means there is none.
struct Fake {
    std::mutex mu;
    std::condition_variable cv;
    bool active = false;
    std::string script;
    std::string calls_path;
    unsigned features = O_GUI_FEATURES;
    std::map<std::string, std::deque<Step>> queues;
    bool can_cancel = true;
    o_gui_cancel_cb cancel_cb = nullptr;
    void *cancel_arg = nullptr;
    std::optional<Pending> pending;
    int entry_type = 0;
    // Data of the last "entry" answer. It outlives a change to the status page, so the flow can
    // still fetch it there; the next entry page, a reset or destroy wipes it.
    Entry entry;
    std::thread worker;
    bool quit = false;
    int watch_id = -1;
    int stop_pipe[2] = {-1, -1};
};

Fake &fake() {
    static Fake f;
    return f;
}

// The name returned is the queue's key in the script as well as the op written to the calls file,
// so loading and showing must both get it from here.
const char *page_op(int type) {
    switch (type) {
    case O_GUI_ENTRY_SWIPE:
        return "o_gui_show_swipe";
    case O_GUI_ENTRY_KEYED:
        return "o_gui_show_keyed";
    default:
        return "o_gui_show_phone";
    }
}

/* Card data never reaches the calls file in the clear. */
std::string mask_value(const std::string &key, const std::string &value) {
    if (key == "input" || key == "expdate" || key == "zip" || key == "name")
        return value;
    // Keeps the last four characters: "4111111111111111" becomes twelve stars and "1111". An
    // account of four characters or fewer falls through and is hidden whole.
    if (key == "account" && value.size() > 4)
        return std::string(value.size() - 4, '*') + value.substr(value.size() - 4);
    // Three stars whatever the length, so the length of a PIN or track is not shown either. An
    // empty value stays empty, which lets a reader of the calls file tell "not entered" from
    // "hidden".
    return value.empty() ? value : "***";
}

ordered_json masked(const Entry &e) {
    ordered_json out = ordered_json::object();
    for (const auto &kv : e)
        out[kv.first] = mask_value(kv.first, kv.second);
    return out;
}

/* Caller holds f.mu. */
void record(Fake &f, const char *op, ordered_json args, const ordered_json *result = nullptr,
            const ordered_json *data = nullptr) {
    ordered_json line = ordered_json::object();
    line["op"] = op;
    line["args"] = std::move(args);
    if (result)
        line["result"] = *result;
    if (data)
        line["data"] = *data;
    // Opened for append and closed again on each call, so the line has been handed to the file by
    // the time the call returns. Holding f.mu keeps lines of different threads from mixing.
    std::ofstream out(f.calls_path, std::ios::app);
    // The replace handler puts a substitute character where text is not valid UTF-8; by default
    // dump would throw, and callers pass in raw C strings.
    out << line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << '\n';
}

void record_result(Fake &f, const char *op, ordered_json args, ordered_json result) {
    record(f, op, std::move(args), &result);
}

// Fills s from one script step. An absent "result" counts as "entry", absent data as an empty
// object and an absent delay as 0. On failure err holds the reason and s may be partly filled.
bool parse_step(const ordered_json &j, Step *s, std::string *err) {
    if (!j.is_object()) {
        *err = "a step is not an object";
        return false;
    }
    s->result = j.value("result", std::string("entry"));
    if (s->result != "entry" && s->result != "cancel" && s->result != "timeout") {
        *err = "unknown result \"" + s->result + "\"";
        return false;
    }
    if (j.contains("data")) {
        if (!j["data"].is_object()) {
            *err = "\"data\" is not an object";
            return false;
        }
        s->data = j["data"];
    }
    if (j.contains("delay_ms")) {
        if (!j["delay_ms"].is_number_integer()) {
            *err = "\"delay_ms\" is not a whole number";
            return false;
        }
        // A negative delay counts as none: -20 becomes 0, so the answer is due at once.
        s->delay_ms = std::max<int64_t>(0, j["delay_ms"].get<int64_t>());
    }
    return true;
}

bool load_script(Fake &f, const char *path, std::string *err) {
    std::ifstream in(path);
    if (!in) {
        *err = std::string("cannot open ") + path;
        return false;
    }
    // With exceptions switched off, a syntax error comes back as a discarded value, which the next
    // check turns into an error message.
    ordered_json j = ordered_json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        *err = std::string(path) + " is not a JSON object";
        return false;
    }
    if (j.contains("features")) {
        // Refuses negative and fractional numbers too, since the value is a set of bits.
        if (!j["features"].is_number_unsigned()) {
            *err = "\"features\" is not a number";
            return false;
        }
        f.features = j["features"].get<unsigned>();
    }
    for (int type : {O_GUI_ENTRY_SWIPE, O_GUI_ENTRY_KEYED, O_GUI_ENTRY_PHONE}) {
        const char *op = page_op(type);
        if (!j.contains(op))
            continue;
        if (!j[op].is_array()) {
            *err = std::string("\"") + op + "\" is not an array";
            return false;
        }
        for (const ordered_json &sj : j[op]) {
            Step s;
            if (!parse_step(sj, &s, err)) {
                *err = std::string(op) + ": " + *err;
                return false;
            }
            f.queues[op].push_back(std::move(s));
        }
    }
    return true;
}

/* Gives the pending answer; called on the worker with f.mu held, returns
 * with it held. */
void answer(Fake &f, std::unique_lock<std::mutex> &lock) {
    // Moved out and cleared before any callback runs: the callback may show the next page, and
    // clearing afterwards would throw that new page away.
    Pending p = std::move(*f.pending);
    f.pending.reset();
    ordered_json args = {{"page", p.op}};
    if (p.step.result == "entry") {
        wipe(f.entry);
        // A value that is not a string is stored as its JSON text, so the number 1230 is entered
        // as "1230".
        for (const auto &[k, v] : p.step.data.items())
            f.entry.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
        // Type and data are both in place before done is called, so the callback can fetch them
        // straight away.
        f.entry_type = p.type;
        ordered_json result = "entry";
        ordered_json data = masked(f.entry);
        record(f, "answer", std::move(args), &result, &data);
        // The callback may call back into these functions, which lock f.mu themselves; holding it
        // here would deadlock. After this point only the local p is used.
        lock.unlock();
        if (p.done)
            p.done(p.txn);
        lock.lock();
        return;
    }
    o_gui_cancel_reason_t reason = p.step.result == "cancel" ? O_GUI_CANCEL_OPERATOR : O_GUI_CANCEL_TIMEOUT;
    // Read when the answer falls due, not when the page was shown, so a later change of the flag
    // or callback still counts. Callback and argument are copied as a pair before the lock is
    // released.
    o_gui_cancel_cb cb = f.can_cancel ? f.cancel_cb : nullptr;
    void *arg = f.cancel_arg;
    ordered_json result = p.step.result;
    ordered_json data = ordered_json::object();
    /* The dialog, too, cancels only while cancelling is allowed and somebody
     * listens. */
    data["delivered"] = cb != nullptr;
    record(f, "answer", std::move(args), &result, &data);
    if (!cb)
        return;
    lock.unlock();
    cb(reason, arg);
    lock.lock();
}

// Body of the worker thread. It holds f.mu except while it waits or runs a callback, and after
// either it checks quit, page and time afresh, so a spurious wake-up or a page replaced meanwhile
// does no harm.
void worker_main() {
    Fake &f = fake();
    std::unique_lock lock(f.mu);
    while (!f.quit) {
        if (!f.pending) {
            f.cv.wait(lock);
            continue;
        }
        int64_t now = Q_time_mono_ms();
        if (now >= f.pending->due_ms) {
            answer(f, lock);
            continue;
        }
        // On a manual clock real time says nothing about due_ms, so only a notification can help.
        // Otherwise it sleeps for the rest: due at 5050 and now 5000 gives 50 ms, cut short by any
        // notification.
        if (Q_clock_is_manual())
            f.cv.wait(lock); /* woken when the clock is moved */
        else
            f.cv.wait_for(lock, std::chrono::milliseconds(f.pending->due_ms - now));
    }
}

void on_clock_moved(void *) {
    Fake &f = fake();
    // Taking the lock closes the gap between the worker's look at the clock and its wait; a
    // notification sent in that gap would be lost and the worker would sleep on.
    std::lock_guard lock(f.mu);
    f.cv.notify_all();
}

/* Caller holds f.mu. */
void drop_page(Fake &f) {
    // A "drop" line is written only when an answer was still owed; leaving a page already answered
    // adds nothing.
    if (f.pending)
        record(f, "drop", ordered_json{{"page", f.pending->op}});
    f.pending.reset();
}

} // namespace

bool gui_fake_active() {
    Fake &f = fake();
    std::lock_guard lock(f.mu);
    return f.active;
}

bool gui_fake_init(const char *script) {
    Fake &f = fake();
    std::unique_lock lock(f.mu);
    // A second start while active succeeds without reading the script again, so queues already
    // partly used stay as they are.
    if (f.active)
        return true;
    f.features = O_GUI_FEATURES;
    f.queues.clear();
    std::string err;
    if (!load_script(f, script, &err)) {
        fprintf(stderr, "ORDANEL_FAKE_GUI: %s\n", err.c_str());
        fflush(stderr);
        // Loading may have filled some queues before it met the bad step.
        f.queues.clear();
        return false;
    }
    // Non-blocking, because gui_fake_run empties the pipe by reading until a read fails; on a
    // blocking pipe that last read would hang.
    if (pipe2(f.stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "ORDANEL_FAKE_GUI: cannot create a pipe: %s\n", strerror(errno));
        return false;
    }
    f.script = script;
    f.calls_path = f.script + ".calls.jsonl";
    f.can_cancel = true;
    f.cancel_cb = nullptr;
    f.cancel_arg = nullptr;
    f.entry_type = 0;
    f.quit = false;
    f.active = true;
    record(f, "o_gui_init", ordered_json::object());
    // The worker needs f.mu first, so it does not get going until the unlock below.
    f.worker = std::thread(worker_main);
    lock.unlock();
    // Registered without f.mu held, as on_clock_moved takes that lock itself.
    int id = Q_clock_watch(on_clock_moved, nullptr);
    lock.lock();
    f.watch_id = id;
    return true;
}

const char *gui_fake_script() {
    Fake &f = fake();
    std::lock_guard lock(f.mu);
    /* Stable until destroy: only init and destroy change it. */
    return f.active ? f.script.c_str() : nullptr;
}

unsigned gui_fake_features() {
    Fake &f = fake();
    std::lock_guard lock(f.mu);
    record_result(f, "o_gui_features", ordered_json::object(), f.features);
    return f.features;
}

// Stands in for the dialog's loop: blocks the caller until a stop byte arrives or a stop signal
// that no handler takes. Page answers do not pass through here; the worker gives them.
int gui_fake_run() {
    Fake &f = fake();
    int stop_fd;
    {
        std::lock_guard lock(f.mu);
        record(f, "o_gui_run", ordered_json::object());
        stop_fd = f.stop_pipe[0];
    }
    struct pollfd fds[2] = {{stop_fd, POLLIN, 0}, {gui_signal_fd(), POLLIN, 0}};
    // The signal pipe exists only once o_gui_stop_on_signals was called; until then its descriptor
    // is -1 and only the stop pipe is polled.
    nfds_t n = fds[1].fd >= 0 ? 2 : 1;
    char buf[64];
    for (;;) {
        int r = poll(fds, n, -1);
        if (r < 0 && errno == EINTR)
            continue;
        // A stop request wins when both pipes are readable: the handler is then not called and the
        // loop ends.
        if (r > 0 && n == 2 && (fds[1].revents & POLLIN) != 0 && (fds[0].revents & POLLIN) == 0) {
            while (read(fds[1].fd, buf, sizeof buf) > 0) {
            }
            if (gui_stop_signal_handled())
                continue;
        }
        break;
    }
    // Empties both pipes, so a byte left over from this run does not end the next one at once.
    for (nfds_t i = 0; i < n; i++)
        while (read(fds[i].fd, buf, sizeof buf) > 0) {
        }
    return 0;
}

void gui_fake_stop() {
    Fake &f = fake();
    std::lock_guard lock(f.mu);
    record(f, "o_gui_stop", ordered_json::object());
    // The byte stays in the pipe until it is read, so a stop asked for before gui_fake_run ends
    // that run as soon as it starts.
    char c = 1;
    ssize_t n = write(f.stop_pipe[1], &c, 1);
    (void)n;
}

void gui_fake_destroy() {
    Fake &f = fake();
    std::unique_lock lock(f.mu);
    if (!f.active)
        return;
    record(f, "o_gui_destroy", ordered_json::object());
    f.quit = true;
    f.pending.reset();
    f.cv.notify_all();
    int id = f.watch_id;
    f.watch_id = -1;
    // Moved out so that it can be joined without f.mu, which the worker needs in order to see
    // quit. Callbacks run on that same worker, so destroy must be called from another thread.
    std::thread worker = std::move(f.worker);
    lock.unlock();
    if (id >= 0)
        Q_clock_unwatch(id);
    if (worker.joinable())
        worker.join();
    lock.lock();
    // Cleared only after the join: until then a callback still running may be reading the entry.
    wipe(f.entry);
    f.entry_type = 0;
    f.queues.clear();
    f.cancel_cb = nullptr;
    f.cancel_arg = nullptr;
    for (int &fd : f.stop_pipe) {
        close(fd);
        fd = -1;
    }
    // Turned off last, so calls made while the worker winds down still come here and not to the
    // real dialog.
    f.active = false;
    f.script.clear();
}

void gui_fake_note(const char *op, const char *text) {
    Fake &f = fake();
    std::lock_guard lock(f.mu);
    ordered_json args = ordered_json::object();
    if (text)
        args["text"] = text;
    record(f, op, std::move(args));
}

void gui_fake_show_status() {
    Fake &f = fake();
    std::lock_guard lock(f.mu);
    record(f, "o_gui_show_status", ordered_json::object());
    // Drops only the answer still owed; an entry already given stays readable.
    drop_page(f);
}

void gui_fake_reset() {
    Fake &f = fake();
    std::lock_guard lock(f.mu);
    record(f, "o_gui_reset", ordered_json::object());
    drop_page(f);
    wipe(f.entry);
    f.entry_type = 0;
}

void gui_fake_set_can_cancel(bool can_cancel) {
    Fake &f = fake();
    std::lock_guard lock(f.mu);
    record(f, "o_gui_set_can_cancel", ordered_json{{"flag", can_cancel}});
    f.can_cancel = can_cancel;
}

void gui_fake_set_cancel_cb(o_gui_cancel_cb cb, void *arg) {
    Fake &f = fake();
    std::lock_guard lock(f.mu);
    record(f, "o_gui_set_cancel_cb", ordered_json{{"set", cb != nullptr}});
    f.cancel_cb = cb;
    f.cancel_arg = cb ? arg : nullptr;
}

void gui_fake_show_page(int type, unsigned fields, o_gui_done_cb done, struct o_txn *txn, const char *account,
                        const char *expdate, const char *zip) {
    Fake &f = fake();
    std::lock_guard lock(f.mu);
    const char *op = page_op(type);
    ordered_json args = ordered_json::object();
    if (type == O_GUI_ENTRY_KEYED) {
        args["fields"] = fields;
        // The pre-filled account is masked like an entered one.
        args["account"] = mask_value("account", account ? account : "");
        args["expdate"] = expdate ? expdate : "";
        args["zip"] = zip ? zip : "";
    }
    // Done before this page's own line is written, so the calls file shows the old page dropped
    // first and then the new one shown.
    drop_page(f);
    wipe(f.entry);
    f.entry_type = 0;
    Step step;
    // Creates an empty queue for a page the script does not name, which then times out like a
    // used-up one, with delay 0.
    auto &q = f.queues[op];
    if (q.empty()) {
        step.result = "timeout";
    } else {
        step = std::move(q.front());
        q.pop_front();
    }
    // The calls file names the planned answer already here; the "answer" line follows only if the
    // page is not left first.
    ordered_json result = step.result;
    record(f, op, std::move(args), &result);
    Pending p;
    p.op = op;
    p.type = type;
    p.done = done;
    p.txn = txn;
    // An absolute time on corlane's clock: shown at 5000 with a delay of 50, the answer is due at
    // 5050.
    p.due_ms = Q_time_mono_ms() + step.delay_ms;
    p.step = std::move(step);
    f.pending = std::move(p);
    // The worker may be waiting for a first page, or asleep until the due time of the page just
    // replaced.
    f.cv.notify_all();
}

int gui_fake_entry_type() {
    Fake &f = fake();
    std::lock_guard lock(f.mu);
    record_result(f, "o_gui_entry_type", ordered_json::object(), f.entry_type);
    return f.entry_type;
}

Q_hash_dict_t *gui_fake_entry_data() {
    Fake &f = fake();
    std::lock_guard lock(f.mu);
    // Built afresh on each call from the clear values, so the caller's dictionary is not affected
    // by a later wipe of the entry. Only the copy for the calls file is masked.
    Q_hash_dict_t *d = Q_hash_dict_create(16, 75, Q_DICT_NOCASE | Q_DICT_SECRET);
    for (const auto &kv : f.entry)
        Q_hash_dict_insert(d, kv.first.c_str(), kv.second.c_str());
    ordered_json data = masked(f.entry);
    record(f, "o_gui_entry_data", ordered_json::object(), nullptr, &data);
    return d;
}
