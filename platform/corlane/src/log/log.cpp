// The logger core: lines are formatted and routed on the caller's thread,
// queued, and written by one writer thread per logger.
//
// The hand-off from callers to the writer takes no lock per line (see the
// Threads note in corlane/log.h):
//   - A caller reads the module list through one atomic pointer to an
//     immutable snapshot (adding and removing modules publish a new one
//     under mods_mu), reserves queue bytes on each target with an atomic
//     step, and pushes its line onto the inbox, a lock-free stack (one
//     compare-and-swap).  Lines name their modules by plain pointer, with no
//     reference count: the logger keeps every module it was given, and every
//     snapshot it published, until it is destroyed, so a line or a caller
//     holding an old snapshot never sees a freed module (a removed one is
//     closed, and the writer skips closed modules).  A line and its targets
//     (up to kInlineTargets) are one allocation besides the text.  The writer takes the whole
//     stack at once and reverses it, so lines keep the order of their pushes
//     and the lines of one thread stay in the order they were written.
//   - A caller wakes the writer only when the writer has said it sleeps.
//     After a batch the writer lingers briefly (kLingerMs) without saying
//     so, so that under load the lines of many requests go out in one batch
//     and nobody pays a wake-up per line.
//   - Waits for "everything queued so far" (flush, module removal, destroy)
//     push a mark line and wait for the writer to reach it.
//   - Written text lines go back to the thread that made them (its
//     LineHome: a lock-free stack the writer pushes onto and the thread takes
//     whole), emptied but keeping their text buffer, and that thread reuses
//     them or frees them.  Freeing them on the writer would take the heap
//     lock of the thread that allocated them, once per line, against that
//     thread's own allocations.  A thread that ends marks its home gone; the
//     writer then frees what comes back itself.
#include "log/log_internal.h"

#include <corlane/clock.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <shared_mutex>
#include <thread>
#include <vector>

using corlane::log::Out;

namespace {

const char kDefaultTimeFormat[] = "%Y-%m-%d %H:%M:%S.%L";

using ModList = std::vector<Q_log_module *>;

// Targets a line holds without an allocation of their own.
constexpr size_t kInlineTargets = 4;

// A waiter for a mark line: done is set (under the logger's mutex) once the
// writer has reached the mark, or has stopped.
struct Mark {
    bool done = false;
};

struct LineHome;

struct Line {
    enum Kind { Text, Rotate, Wait } kind = Text;
    int64_t time_ms = 0;
    uint32_t tag = 0;
    std::string body; // prefix + message
    struct Target {
        Q_log_module *m = nullptr;
        uint64_t lost = 0; // lines dropped for m just before this one
    };
    // The modules the line goes to: ntargets of them, in small or, when
    // there are more than kInlineTargets, in big.
    Target small[kInlineTargets];
    std::unique_ptr<Target[]> big;
    size_t ntargets = 0;
    Target *targets() { return big ? big.get() : small; }
    void reserve_targets(size_t n) {
        if (n > kInlineTargets) {
            big = std::make_unique<Target[]>(n);
        }
    }
    std::shared_ptr<Mark> mark; // Wait lines
    Line *next = nullptr;       // inbox link
    LineHome *home = nullptr;   // the thread that made it (text lines)

    Line() = default;
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;
    ~Line();
};

// Where the text lines of one thread go back to once written (see the top
// of this file).  refs counts the thread itself and every line it made that
// still exists; the last to let go frees the home.
struct LineHome {
    std::atomic<Line *> returned{nullptr}; // pushed by writers, taken by the thread
    std::atomic<bool> gone{false};         // the thread has ended
    std::atomic<size_t> refs{1};
};

void release_home(LineHome *h) {
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete h;
    }
}

Line::~Line() {
    if (home != nullptr) {
        release_home(home);
    }
}

void delete_chain(Line *l) {
    while (l != nullptr) {
        Line *n = l->next;
        delete l;
        l = n;
    }
}

// Written lines a thread keeps for reuse at most, and the longest text whose
// buffer goes back with its line.
constexpr size_t kMaxFreeLines = 256;
constexpr size_t kMaxKeptBody = 1024;

// The calling thread's lines: its home and the written lines it may reuse.
// Plain data, so that it stays usable in destructors that log after the
// thread's own clean-up has run (lines are then simply allocated).
struct LocalLines {
    LineHome *home = nullptr;
    Line *free = nullptr;
    size_t nfree = 0;
    bool ended = false;
};
thread_local LocalLines tl_lines;

// Ends the thread's home: its spare lines are freed, and the writer frees
// those that come back later (it sees gone).
struct LocalLinesCleanup {
    bool armed = false;
    ~LocalLinesCleanup() {
        LocalLines &t = tl_lines;
        t.ended = true;
        if (t.home == nullptr) {
            return;
        }
        delete_chain(t.free);
        t.free = nullptr;
        t.nfree = 0;
        t.home->gone.store(true, std::memory_order_seq_cst);
        delete_chain(t.home->returned.exchange(nullptr, std::memory_order_acquire));
        release_home(t.home);
        t.home = nullptr;
    }
};
thread_local LocalLinesCleanup tl_lines_cleanup;

// A text line for the calling thread: a written one back from the writer,
// else a new one.  Lines are freed by the thread that made them, so the
// writer never frees memory of another thread's heap (which would hold that
// heap's lock against the thread on every line).
std::unique_ptr<Line> take_line() {
    LocalLines &t = tl_lines;
    if (t.ended) {
        return std::make_unique<Line>();
    }
    if (t.home == nullptr) {
        tl_lines_cleanup.armed = true; // constructs it, so its clean-up runs at thread exit
        t.home = new LineHome;
    }
    if (t.free == nullptr) {
        Line *l = t.home->returned.exchange(nullptr, std::memory_order_acquire);
        while (l != nullptr) {
            Line *n = l->next;
            if (t.nfree < kMaxFreeLines) {
                l->next = t.free;
                t.free = l;
                t.nfree++;
            } else {
                delete l;
            }
            l = n;
        }
    }
    if (Line *l = t.free) {
        t.free = l->next;
        t.nfree--;
        l->next = nullptr;
        return std::unique_ptr<Line>(l);
    }
    auto l = std::make_unique<Line>();
    l->home = t.home;
    t.home->refs.fetch_add(1, std::memory_order_relaxed);
    return l;
}

// The writer's end of a line: back to the thread that made it, emptied, or
// freed when it has no home to go to.
void give_back(Line *l) {
    LineHome *h = l->home;
    if (h == nullptr || l->kind != Line::Text) {
        delete l;
        return;
    }
    if (l->body.capacity() > kMaxKeptBody) {
        std::string().swap(l->body);
    } else {
        l->body.clear();
    }
    l->big.reset();
    l->ntargets = 0;
    l->mark.reset();
    // Held while the home is touched: the thread may end and drop the line
    // meanwhile.
    h->refs.fetch_add(1, std::memory_order_relaxed);
    Line *head = h->returned.load(std::memory_order_relaxed);
    do {
        l->next = head;
    } while (
        !h->returned.compare_exchange_weak(head, l, std::memory_order_seq_cst, std::memory_order_relaxed));
    if (h->gone.load(std::memory_order_seq_cst)) {
        delete_chain(h->returned.exchange(nullptr, std::memory_order_acquire));
    }
    release_home(h);
}

// How long the writer keeps taking batches without being woken once it has
// found lines (see the top of this file).
constexpr auto kLingerMs = std::chrono::milliseconds(1);

struct PrefixWriter {
    Q_log_prefix_cb cb = nullptr;
    void *arg = nullptr;
};

// Appends the formatted text to out.
void vformat_append(std::string &out, const char *fmt, va_list ap) {
    va_list ap2;
    va_copy(ap2, ap);
    char small[256];
    int n = vsnprintf(small, sizeof small, fmt, ap2);
    va_end(ap2);
    if (n < 0) {
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(n) + 1);
    vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, fmt, ap);
    out.resize(at + static_cast<size_t>(n));
}

int tag_index(uint32_t tag) {
    if (tag == 0 || (tag & (tag - 1)) != 0) {
        return -1;
    }
    return __builtin_ctz(tag);
}

} // namespace

struct Q_log {
    unsigned flags = 0;

    // Lines pushed by callers, newest first (see the top of this file).
    std::atomic<Line *> inbox{nullptr};
    // Set by the writer, under mu, just before it waits for work; a caller
    // that pushes a line and sees it takes mu and wakes the writer.
    std::atomic<bool> writer_sleeping{false};

    std::mutex mu; // the writer's sleep and wake-up, stop, and marks' done
    std::condition_variable cv_work;
    std::condition_variable cv_done;
    bool stop = false;
    std::atomic<bool> accepting{true};
    std::atomic<bool> drop_rest{false};
    std::atomic<uint32_t> tag_union{0};

    // The modules (see the top of this file): callers read the published
    // snapshot live; add and remove change modules and publish a new one
    // under mods_mu.
    std::mutex mods_mu;
    ModList modules;
    std::atomic<const ModList *> live{nullptr};
    std::vector<std::unique_ptr<const ModList>> snapshots; // mods_mu
    std::vector<std::unique_ptr<Q_log_module>> owned;      // mods_mu

    // Settings read by the writer (snapshot per batch) and by callers.
    std::mutex cfg_mu;
    std::string names[32];
    std::string time_format = kDefaultTimeFormat;
    // The prefix writer callers use, read without a lock; every one ever set
    // is kept until the logger goes, so a caller may still hold an old one.
    std::atomic<const PrefixWriter *> prefix{nullptr};
    std::vector<std::unique_ptr<PrefixWriter>> prefixes; // cfg_mu

    corlane::log::EmergencyTable emergency;
    std::thread writer;

    ~Q_log() { delete_chain(inbox.exchange(nullptr)); }

    void recompute_union() {
        uint32_t u = 0;
        for (auto *m : modules) {
            u |= m->tags.load();
        }
        tag_union.store(u);
    }
    // Publishes the module list (mods_mu held).
    void publish() {
        snapshots.push_back(std::make_unique<const ModList>(modules));
        live.store(snapshots.back().get(), std::memory_order_release);
        recompute_union();
    }
    // Pushes a line onto the inbox and wakes the writer when it sleeps (or
    // always, with wake).
    void push(std::unique_ptr<Line> line, bool wake) {
        Line *l = line.release();
        Line *head = inbox.load(std::memory_order_relaxed);
        do {
            l->next = head;
        } while (!inbox.compare_exchange_weak(head, l, std::memory_order_seq_cst, std::memory_order_relaxed));
        if (wake || writer_sleeping.load(std::memory_order_seq_cst)) {
            std::lock_guard<std::mutex> lk(mu);
            cv_work.notify_one();
        }
    }
    // Takes every pushed line, oldest first.
    Line *take_all() {
        Line *l = inbox.exchange(nullptr, std::memory_order_acquire);
        Line *fifo = nullptr;
        while (l != nullptr) {
            Line *n = l->next;
            l->next = fifo;
            fifo = l;
            l = n;
        }
        return fifo;
    }
    // Waits up to wait_ms (< 0: no limit) until the writer has handled
    // every line pushed before the call.
    bool wait_written(int64_t wait_ms) {
        auto mark = std::make_shared<Mark>();
        auto line = std::make_unique<Line>();
        line->kind = Line::Wait;
        line->mark = mark;
        push(std::move(line), true);
        std::unique_lock<std::mutex> lk(mu);
        auto done = [&] { return mark->done; };
        if (wait_ms < 0) {
            cv_done.wait(lk, done);
            return true;
        }
        return cv_done.wait_for(lk, std::chrono::milliseconds(wait_ms), done);
    }
    void run();
    void write_batch(Line *batch);
};

namespace {

struct Snapshot {
    std::string names[32];
    size_t pad = 0;
    std::string time_format;
};

// strftime of one piece of a format, growing the buffer as needed.
std::string strftime_text(const std::string &f, const struct tm &tmv) {
    if (f.empty()) {
        return std::string();
    }
    std::string out(f.size() * 4 + 64, '\0');
    for (;;) {
        size_t n = strftime(out.data(), out.size(), f.c_str(), &tmv);
        if (n != 0 || out.size() > 65536) {
            out.resize(n);
            return out;
        }
        out.resize(out.size() * 2);
    }
}

// The writer's time stamps.  %L (milliseconds) is ours, everything else goes
// to strftime; strftime has nothing finer than a second, so the format is
// cut at each %L and the pieces' strftime texts are kept for the second they
// were made for: the lines of one second cost one conversion.
class TimeStamper {
  public:
    std::string format(int64_t ms, const std::string &fmt, bool utc) {
        int64_t secs = ms / 1000; // as convert() takes it
        if (fmt != fmt_ || utc != utc_ || secs != secs_ || !valid_) {
            fmt_ = fmt;
            utc_ = utc;
            secs_ = secs;
            valid_ = true;
            convert(ms);
        }
        std::string out;
        char digits[4];
        snprintf(digits, sizeof digits, "%03d", static_cast<int>(((ms % 1000) + 1000) % 1000));
        for (size_t i = 0; i < parts_.size(); i++) {
            if (i > 0) {
                out.append(digits, 3);
            }
            out += parts_[i];
        }
        return out;
    }

  private:
    void convert(int64_t ms) {
        time_t t = static_cast<time_t>(ms / 1000);
        struct tm tmv {};
        if (utc_) {
            gmtime_r(&t, &tmv);
        } else {
            localtime_r(&t, &tmv);
        }
        parts_.clear();
        std::string f;
        for (size_t i = 0; i < fmt_.size(); i++) {
            if (fmt_[i] == '%' && i + 1 < fmt_.size()) {
                if (fmt_[i + 1] == 'L') {
                    parts_.push_back(strftime_text(f, tmv));
                    f.clear();
                } else {
                    f += fmt_[i];
                    f += fmt_[i + 1];
                }
                i++;
            } else {
                f += fmt_[i];
            }
        }
        parts_.push_back(strftime_text(f, tmv));
    }

    std::string fmt_;
    bool utc_ = false;
    bool valid_ = false;
    int64_t secs_ = 0;
    std::vector<std::string> parts_;
};

std::string tag_name(const Snapshot &s, uint32_t tag) {
    int i = tag_index(tag);
    std::string n;
    if (i >= 0 && !s.names[i].empty()) {
        n = s.names[i];
    } else {
        char buf[16];
        snprintf(buf, sizeof buf, "0x%X", tag);
        n = buf;
    }
    if (n.size() < s.pad) {
        n.append(s.pad - n.size(), ' ');
    }
    return n;
}

} // namespace

void Q_log::write_batch(Line *batch) {
    Snapshot snap;
    {
        std::lock_guard<std::mutex> c(cfg_mu);
        for (int i = 0; i < 32; i++) {
            snap.names[i] = names[i];
            if ((flags & Q_LOG_PAD_TAGS) != 0) {
                snap.pad = std::max(snap.pad, names[i].size());
            }
        }
        snap.time_format = time_format;
    }
    bool utc = (flags & Q_LOG_UTC) != 0;
    bool marks = false;
    std::string text, syslog_text;
    // The modules written to since they were last flushed.
    std::vector<Q_log_module *> touched;
    auto flush_touched = [&] {
        for (auto &m : touched) {
            std::lock_guard<std::mutex> g(m->mu);
            if (!m->closed) {
                m->flush();
            }
        }
        touched.clear();
    };
    // Lines of one millisecond share their time stamp; only this thread
    // writes batches.
    static thread_local TimeStamper stamper;
    int64_t stamp_ms = INT64_MIN;
    std::string stamp;
    struct GiveBack {
        Line *l;
        ~GiveBack() { give_back(l); }
    };
    while (batch != nullptr) {
        Line *line = batch;
        GiveBack back{line};
        batch = batch->next;
        if (line->kind == Line::Wait) {
            flush_touched();
            std::lock_guard<std::mutex> lk(mu);
            line->mark->done = true;
            marks = true;
            continue;
        }
        if (drop_rest.load()) {
            continue;
        }
        Line::Target *targets = line->targets();
        if (line->kind == Line::Rotate) {
            for (size_t i = 0; i < line->ntargets; i++) {
                Q_log_module *m = targets[i].m;
                std::lock_guard<std::mutex> g(m->mu);
                if (!m->closed) {
                    m->rotate();
                }
            }
            continue;
        }
        if (line->time_ms != stamp_ms) {
            stamp = stamper.format(line->time_ms, snap.time_format, utc);
            stamp_ms = line->time_ms;
        }
        syslog_text = tag_name(snap, line->tag);
        syslog_text += line->body;
        text.assign(stamp);
        text += ' ';
        text += syslog_text;
        text += '\n';
        Out out{line->tag, line->time_ms, &text, &syslog_text};
        for (size_t i = 0; i < line->ntargets; i++) {
            const Line::Target &t = targets[i];
            Q_log_module *m = t.m;
            {
                std::lock_guard<std::mutex> g(m->mu);
                if (!m->closed) {
                    if (t.lost != 0) {
                        std::string ns = "LOG: " + std::to_string(t.lost) + " log lines dropped";
                        std::string nt = stamp + " " + ns + "\n";
                        Out notice{0, line->time_ms, &nt, &ns};
                        m->write(notice);
                    }
                    m->write(out);
                }
            }
            if (std::find(touched.begin(), touched.end(), m) == touched.end()) {
                touched.push_back(m);
            }
            m->queued_bytes.fetch_sub(line->body.size());
        }
    }
    flush_touched();
    if (marks) {
        cv_done.notify_all();
    }
}

void Q_log::run() {
    bool lingering = false;
    for (;;) {
        Line *batch = take_all();
        if (batch != nullptr) {
            write_batch(batch);
            lingering = true;
            continue;
        }
        std::unique_lock<std::mutex> lk(mu);
        if (stop) {
            break;
        }
        if (lingering) {
            // Busy a moment ago: take the next batch shortly, unasked.
            lingering = false;
            cv_work.wait_for(lk, kLingerMs, [&] { return stop; });
            continue;
        }
        writer_sleeping.store(true, std::memory_order_seq_cst);
        cv_work.wait(lk, [&] { return stop || inbox.load(std::memory_order_seq_cst) != nullptr; });
        writer_sleeping.store(false);
    }
    // Stopped: what is left is written, or only let go when the wait for it
    // ran out (drop_rest); waiters are released either way.
    write_batch(take_all());
}

namespace {

// Routes and queues one line; fill appends the message to the line's body
// (after its prefix).
template <class Fill>
void enqueue(Q_log_t *log, uint32_t tag, const void *owner, const void *pdata, Fill fill) {
    if (!log->accepting.load()) {
        return;
    }
    const PrefixWriter *pw = log->prefix.load(std::memory_order_acquire);
    std::unique_ptr<Line> line = take_line();
    std::string &body = line->body; // empty; a reused line keeps its buffer
    if (pw != nullptr && pw->cb != nullptr && (owner != nullptr || pdata != nullptr)) {
        char small[128];
        int n = pw->cb(log, tag, owner, pdata, small, sizeof small, pw->arg);
        if (n > 0 && static_cast<size_t>(n) < sizeof small) {
            body.assign(small, static_cast<size_t>(n));
        } else if (n > 0) {
            std::string big(static_cast<size_t>(n) + 1, '\0');
            int m = pw->cb(log, tag, owner, pdata, big.data(), big.size(), pw->arg);
            if (m > 0) {
                big.resize(std::min(static_cast<size_t>(m), big.size() - 1));
                body = std::move(big);
            }
        }
    }
    line->time_ms = Q_time_ms();
    line->tag = tag;
    if (body.empty()) {
        body = ": ";
    }
    fill(line->body);

    const ModList *mods = log->live.load(std::memory_order_acquire);
    if (mods == nullptr) {
        return;
    }
    line->reserve_targets(mods->size());
    Line::Target *candidates = line->targets();
    size_t n = 0;
    for (Q_log_module *m : *mods) {
        if ((m->tags.load() & tag) != 0 && (m->owner == nullptr || m->owner == owner)) {
            candidates[n++].m = m;
        }
    }
    // Filters run without any lock of the logger: they may take their own.
    size_t size = line->body.size();
    size_t kept = 0;
    for (size_t i = 0; i < n; i++) {
        Q_log_module *m = candidates[i].m;
        if (m->filter != nullptr && !m->filter(tag, owner, m->filter_arg)) {
            continue;
        }
        if (!m->added.load()) {
            continue;
        }
        // Reserve the line's bytes in the module's queue; an empty queue
        // always takes one line, however long.
        size_t queued = m->queued_bytes.load();
        bool room = true;
        do {
            if (queued + size > m->queue_limit && queued != 0) {
                room = false;
                break;
            }
        } while (!m->queued_bytes.compare_exchange_weak(queued, queued + size));
        if (!room) {
            m->dropped.fetch_add(1);
            continue;
        }
        // Read first: an exchange on every line would bounce the counter's
        // cache line between the threads that log.
        candidates[i].lost = m->dropped.load(std::memory_order_relaxed) != 0 ? m->dropped.exchange(0) : 0;
        if (kept != i) {
            candidates[kept] = candidates[i];
        }
        kept++;
    }
    line->ntargets = kept;
    if (kept == 0) {
        return;
    }
    log->push(std::move(line), false);
}

} // namespace

namespace corlane::log {

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace corlane::log

extern "C" {

Q_API Q_log_t *Q_log_create(unsigned flags) {
    try {
        auto log = std::make_unique<Q_log>();
        log->flags = flags;
        Q_log *raw = log.get();
        log->writer = std::thread([raw] { raw->run(); });
        return log.release();
    } catch (...) {
        return nullptr;
    }
}

Q_API void Q_log_destroy(Q_log_t *log, int64_t wait_ms) {
    if (log == nullptr) {
        return;
    }
    int64_t deadline = wait_ms < 0 ? -1 : corlane::log::steady_ms() + wait_ms;
    ModList mods;
    log->accepting.store(false);
    if (!log->wait_written(wait_ms)) {
        log->drop_rest.store(true);
    }
    {
        std::lock_guard<std::mutex> lk(log->mu);
        log->stop = true;
        log->cv_work.notify_all();
    }
    {
        std::lock_guard<std::mutex> lk(log->mods_mu);
        mods.swap(log->modules);
        log->publish();
    }
    log->writer.join();
    for (auto *m : mods) {
        std::lock_guard<std::mutex> g(m->mu);
        if (!m->closed) {
            m->close(deadline);
            m->closed = true;
        }
    }
    delete log;
}

Q_API bool Q_log_set_tag_name(Q_log_t *log, uint32_t tag, const char *name) {
    int i = tag_index(tag);
    if (log == nullptr || i < 0) {
        return false;
    }
    try {
        std::lock_guard<std::mutex> c(log->cfg_mu);
        log->names[i] = name != nullptr ? name : "";
        return true;
    } catch (...) {
        return false;
    }
}

Q_API bool Q_log_set_time_format(Q_log_t *log, const char *format) {
    if (log == nullptr) {
        return false;
    }
    try {
        std::lock_guard<std::mutex> c(log->cfg_mu);
        log->time_format = format != nullptr ? format : kDefaultTimeFormat;
        return true;
    } catch (...) {
        return false;
    }
}

Q_API void Q_log_set_prefix_writer(Q_log_t *log, Q_log_prefix_cb cb, void *arg) {
    if (log == nullptr) {
        return;
    }
    try {
        std::lock_guard<std::mutex> c(log->cfg_mu);
        log->prefixes.push_back(std::make_unique<PrefixWriter>(PrefixWriter{cb, arg}));
        log->prefix.store(log->prefixes.back().get(), std::memory_order_release);
    } catch (...) {
        // Out of memory: the previous writer stays.
    }
}

Q_API bool Q_log_wants(Q_log_t *log, uint32_t tag) {
    return log != nullptr && (log->tag_union.load() & tag) != 0;
}

Q_API void Q_log_vwrite_ex(Q_log_t *log, uint32_t tag, const void *owner, const void *prefix_data,
                           const char *format, va_list ap) {
    if (log == nullptr || format == nullptr || *format == '\0' || (log->tag_union.load() & tag) == 0) {
        return;
    }
    try {
        enqueue(log, tag, owner, prefix_data, [&](std::string &body) { vformat_append(body, format, ap); });
    } catch (...) {
        // Out of memory: the line is lost, the caller goes on.
    }
}

Q_API void Q_log_write(Q_log_t *log, uint32_t tag, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    Q_log_vwrite_ex(log, tag, nullptr, nullptr, format, ap);
    va_end(ap);
}

Q_API void Q_log_write_ex(Q_log_t *log, uint32_t tag, const void *owner, const void *prefix_data,
                          const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    Q_log_vwrite_ex(log, tag, owner, prefix_data, format, ap);
    va_end(ap);
}

Q_API void Q_log_write_text(Q_log_t *log, uint32_t tag, const void *owner, const void *prefix_data,
                            const char *text, size_t len) {
    if (log == nullptr || text == nullptr || (log->tag_union.load() & tag) == 0) {
        return;
    }
    try {
        enqueue(log, tag, owner, prefix_data, [&](std::string &body) { body.append(text, len); });
    } catch (...) {
    }
}

Q_API bool Q_log_flush(Q_log_t *log, int64_t wait_ms) {
    if (log == nullptr) {
        return false;
    }
    try {
        return log->wait_written(wait_ms);
    } catch (...) {
        return false;
    }
}

Q_API void Q_log_emergency(Q_log_t *log, const char *text) {
    if (text == nullptr) {
        return;
    }
    size_t n = strlen(text);
    bool nl = n == 0 || text[n - 1] != '\n';
    bool any = false;
    if (log != nullptr) {
        for (auto &slot : log->emergency.fds) {
            int fd = slot.load();
            if (fd >= 0) {
                corlane::write_line(fd, text, n, nl);
                any = true;
            }
        }
    }
    if (!any) {
        corlane::write_line(2, text, n, nl);
    }
}

Q_API Q_log_module_t *Q_log_module_syslog_create(const char *ident, int facility, uint32_t tags) {
    return corlane::log::make_syslog(ident, facility, tags);
}

Q_API bool Q_log_module_syslog_set_sink(Q_log_module_t *mod, Q_log_syslog_sink_cb cb, void *arg) {
    return mod != nullptr && !mod->added.load() && corlane::log::syslog_set_sink(mod, cb, arg);
}

Q_API Q_log_module_t *Q_log_module_tcpsyslog_create(const char *ident, int facility, const char *host,
                                                    const char *port, uint32_t tags) {
    return corlane::log::make_tcpsyslog(ident, facility, host, port, tags);
}

Q_API bool Q_log_module_set_priority(Q_log_module_t *mod, uint32_t tag, int level) {
    if (mod == nullptr || tag_index(tag) < 0 || level < 0 || level > 7) {
        return false;
    }
    std::lock_guard<std::mutex> g(mod->mu);
    return corlane::log::set_priority(mod, tag, level);
}

Q_API Q_log_module_t *Q_log_module_file_create(const char *dir, const char *name, uint32_t tags) {
    return corlane::log::make_file(dir, name, tags);
}

Q_API bool Q_log_module_file_set_rotation(Q_log_module_t *mod, unsigned keep, uint64_t max_bytes,
                                          int64_t max_seconds) {
    return mod != nullptr && !mod->added.load() &&
           corlane::log::file_set_rotation(mod, keep, max_bytes, max_seconds);
}

Q_API bool Q_log_module_file_set_archive(Q_log_module_t *mod, const char *command, const char *ext) {
    return mod != nullptr && !mod->added.load() && corlane::log::file_set_archive(mod, command, ext);
}

Q_API Q_log_module_t *Q_log_module_stream_create(int fd, uint32_t tags) {
    return corlane::log::make_stream(fd, tags);
}

Q_API Q_log_module_t *Q_log_module_buffer_create(uint32_t tags, size_t max_bytes, int64_t max_seconds) {
    return corlane::log::make_buffer(tags, max_bytes, max_seconds);
}

Q_API bool Q_log_module_set_tags(Q_log_module_t *mod, uint32_t tags) {
    if (mod == nullptr) {
        return false;
    }
    mod->tags.store(tags);
    Q_log_t *log = mod->added.load() ? mod->logger : nullptr;
    if (log != nullptr) {
        std::lock_guard<std::mutex> lk(log->mods_mu);
        log->recompute_union();
    }
    return true;
}

Q_API bool Q_log_module_set_owner(Q_log_module_t *mod, const void *owner) {
    if (mod == nullptr || mod->added.load()) {
        return false;
    }
    mod->owner = owner;
    return true;
}

Q_API bool Q_log_module_set_filter(Q_log_module_t *mod, Q_log_filter_cb cb, void *arg) {
    if (mod == nullptr || mod->added.load()) {
        return false;
    }
    mod->filter = cb;
    mod->filter_arg = arg;
    return true;
}

Q_API bool Q_log_module_set_queue_size(Q_log_module_t *mod, size_t bytes) {
    if (mod == nullptr || mod->added.load() || bytes == 0) {
        return false;
    }
    mod->queue_limit = bytes;
    return true;
}

Q_API bool Q_log_module_add(Q_log_t *log, Q_log_module_t *mod, char *err, size_t errlen) {
    auto fail = [&](const std::string &m) {
        if (err != nullptr && errlen != 0) {
            snprintf(err, errlen, "%s", m.c_str());
        }
        return false;
    };
    if (log == nullptr || mod == nullptr) {
        return fail("no logger or no module");
    }
    if (mod->added.load()) {
        return fail("the module is already added");
    }
    try {
        std::string why;
        {
            std::lock_guard<std::mutex> g(mod->mu);
            mod->emergency = &log->emergency;
            mod->closed = false;
            if (!mod->open(log, why)) {
                return fail(why);
            }
        }
        std::lock_guard<std::mutex> lk(log->mods_mu);
        if (!log->accepting.load()) {
            std::lock_guard<std::mutex> g(mod->mu);
            mod->close(0);
            return fail("the logger is shutting down");
        }
        log->owned.reserve(log->owned.size() + 1);
        log->modules.push_back(mod);
        log->owned.emplace_back(mod);
        mod->logger = log;
        mod->added.store(true);
        log->publish();
        return true;
    } catch (...) {
        return fail("out of memory");
    }
}

Q_API void Q_log_module_remove(Q_log_t *log, Q_log_module_t *mod, int64_t wait_ms) {
    if (log == nullptr || mod == nullptr) {
        return;
    }
    int64_t deadline = wait_ms < 0 ? -1 : corlane::log::steady_ms() + wait_ms;
    {
        std::lock_guard<std::mutex> lk(log->mods_mu);
        auto it = std::find(log->modules.begin(), log->modules.end(), mod);
        if (it == log->modules.end()) {
            return;
        }
        log->modules.erase(it);
        log->publish();
    }
    try {
        log->wait_written(wait_ms);
    } catch (...) {
    }
    std::lock_guard<std::mutex> g(mod->mu);
    if (!mod->closed) {
        mod->close(deadline);
        mod->closed = true;
    }
}

Q_API void Q_log_module_destroy(Q_log_module_t *mod) {
    if (mod != nullptr && !mod->added.load()) {
        delete mod;
    }
}

Q_API bool Q_log_module_file_rotate(Q_log_module_t *mod) {
    if (mod == nullptr || !mod->added.load() || !corlane::log::is_file(mod)) {
        return false;
    }
    Q_log_t *log = mod->logger;
    try {
        auto line = std::make_unique<Line>();
        line->kind = Line::Rotate;
        {
            std::lock_guard<std::mutex> lk(log->mods_mu);
            auto it = std::find(log->modules.begin(), log->modules.end(), mod);
            if (it == log->modules.end() || !log->accepting.load()) {
                return false;
            }
            line->small[0].m = mod;
            line->ntargets = 1;
        }
        // Queued behind the lines written so far, so they go to the old file.
        log->push(std::move(line), true);
        return true;
    } catch (...) {
        return false;
    }
}

Q_API char *Q_log_module_buffer_take(Q_log_t *log, Q_log_module_t *mod, int64_t wait_ms) {
    if (log == nullptr || mod == nullptr || !corlane::log::is_buffer(mod)) {
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lk(log->mods_mu);
        auto it = std::find(log->modules.begin(), log->modules.end(), mod);
        if (it == log->modules.end()) {
            return nullptr;
        }
        log->modules.erase(it);
        log->publish();
    }
    try {
        log->wait_written(wait_ms);
    } catch (...) {
    }
    std::string text;
    {
        std::lock_guard<std::mutex> g(mod->mu);
        text = corlane::log::buffer_take(mod);
        mod->close(0);
        mod->closed = true;
    }
    char *out = static_cast<char *>(malloc(text.size() + 1));
    if (out != nullptr) {
        memcpy(out, text.c_str(), text.size() + 1);
    }
    return out;
}

} // extern "C"
