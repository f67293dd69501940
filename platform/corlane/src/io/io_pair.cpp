// In-memory connected pairs for tests, the test backends that stand in for
// any connection kind, the creators of the wireless kinds (Bluetooth through
// BlueZ, io_bluez.cpp) and the kind this platform has no backend for (the
// iOS accessory link).
#include "io_internal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

using namespace corlane::io;
namespace ev = corlane::event;

namespace {

// Joins an I/O object to a test-side handle through one shared PairTransport: what the test feeds
// queues in rx for the object's reads, and what the object writes queues in writes for the test to
// take. The mutex m guards queues and flags because the two sides may run on different threads,
// and events the test causes are raised on the object's loop thread. A registry keyed by kind and
// location lets a test replace a real connection: the creators ask it first and build a real or
// unavailable transport only when it has no entry.
struct Chunk {
    std::string data;
    Q_io_meta_t meta{};
};

struct PairTransport : Transport {
    mutable std::mutex m;
    std::deque<Chunk> rx;
    std::deque<Chunk> writes; // one per write, oldest first
    // Metadata of the latest write that carried any; a write without metadata leaves it as it was.
    Q_io_meta_t last_meta{};
    bool sizes_set = false; // report sizes given, at creation or by the test
    size_t report_in = 0, report_out = 0;
    bool blocked = false;
    bool open = false;
    bool closed_by_peer = false;
    // The object's owner closed it (a disconnect or its destruction) and
    // has not opened it again: the far end of a connection reads its end.
    bool hung_up = false;
    // Counts down the coming starts that are to fail: with 2, two starts raise ERROR and the third
    // connects.
    int fail_opens = 0;
    int connects = 0;
    // Readable while writes wait to be taken (Q_io_pair_wait_fd); counted
    // up by each write, emptied once the last one is taken.
    int written_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    PairTransport() = default;
    PairTransport(const PairTransport &) = delete;
    PairTransport &operator=(const PairTransport &) = delete;
    ~PairTransport() override {
        if (written_fd >= 0) {
            ::close(written_fd);
        }
    }
    // With m held: marks the hang-up and wakes a far end waiting on
    // written_fd (it stays readable while nothing is taken).
    void hang_up() {
        hung_up = true;
        signal_written();
    }
    // Both with m held.
    void signal_written() {
        if (written_fd >= 0) {
            // An eventfd adds this value to its counter, so three writes leave it at 3 and
            // readable. Being non-blocking, it fails rather than stalls the thread that holds m.
            uint64_t one = 1;
            ssize_t n = ::write(written_fd, &one, sizeof one);
            (void)n;
        }
    }
    void writes_taken() {
        // One read resets the whole counter, so it waits for the last write: with two queued and
        // one taken, the descriptor must stay readable for the second.
        if (writes.empty() && !hung_up && written_fd >= 0) {
            uint64_t count = 0;
            ssize_t n = ::read(written_fd, &count, sizeof count);
            (void)n;
        }
    }

    // The loop of the object, once started.  A test's thread reads this,
    // never io: the loop may free the object (and clear io) meanwhile; the
    // loop outlives its objects.
    std::atomic<ev::Core *> core_{nullptr};

    // Runs fn on the object's thread (dropped when the object is gone by
    // then); nothing before the object is on a loop.
    void on_loop(std::function<void()> fn) {
        ev::Core *c = core_.load();
        if (c == nullptr) {
            return;
        }
        if (!ev::core_is_current(c)) {
            // s keeps the transport alive until the posted function runs. io is tested there, on
            // the loop thread, because the object may go away between the post and the run.
            auto s = shared_from_this();
            ev::core_post(c, [s, fn] {
                if (s->io != nullptr) {
                    fn();
                }
            });
        } else if (io != nullptr) {
            // Runs at once, inside the caller's call, so the caller must not hold m: an event
            // raised by fn can lead back into read or write, which lock it.
            fn();
        }
    }

    // Settles the outcome under m but raises events with m released, since a handler may call
    // straight back into read or write.
    void start() override {
        // Stored before open is set, so a feed that sees the object open also finds a loop to post
        // its READ to.
        core_.store(io->core);
        // Bytes fed before the open are announced here; bytes fed after it
        // announce themselves (Q_io_pair_feed), so each gets one READ.
        bool more = false;
        {
            std::lock_guard<std::mutex> lk(m);
            if (fail_opens > 0) {
                --fail_opens;
                open = false;
            } else {
                open = true;
                closed_by_peer = false;
                hung_up = false;
                ++connects;
                more = !rx.empty();
            }
        }
        if (!open) {
            set_error(io, "open failed");
            transport_closed(io);
            raise(io, Q_EVENT_ERROR);
            return;
        }
        if (!raise(io, Q_EVENT_CONNECTED)) {
            return;
        }
        if (more) {
            raise(io, Q_EVENT_READ);
        }
    }

    // Answers from the front chunk only, so one read never joins two feeds: chunks of 5 and 3
    // bytes read with len 4 give 4, 1 and 3 bytes. Queued bytes are still delivered after a close;
    // only an empty queue answers WOULDBLOCK or DISCONNECT.
    int read(uint8_t *buf, size_t len, size_t *got, Q_io_meta_t *meta) override {
        std::lock_guard<std::mutex> lk(m);
        // A meta-only answer means nothing to a reader that takes no
        // metadata.
        while (meta == nullptr && !rx.empty() && rx.front().data.empty()) {
            rx.pop_front();
        }
        if (rx.empty()) {
            if (closed_by_peer) {
                return Q_IO_DISCONNECT;
            }
            return open ? Q_IO_WOULDBLOCK : Q_IO_DISCONNECT;
        }
        Chunk &c = rx.front();
        size_t n = c.data.size() < len ? c.data.size() : len;
        std::memcpy(buf, c.data.data(), n);
        // A chunk read in parts gives the same metadata with each part.
        if (meta != nullptr) {
            *meta = c.meta;
        }
        c.data.erase(0, n);
        // Also drops a metadata-only chunk after one read, which succeeds with *got at 0; a reader
        // that passes meta must not take that for the end.
        if (c.data.empty()) {
            rx.pop_front();
        }
        *got = n;
        return Q_IO_SUCCESS;
    }

    // Takes a write whole or refuses it whole. Each call becomes one Chunk, which is how
    // Q_io_pair_take_write can give back the same boundaries.
    int write(const uint8_t *data, size_t len, const Q_io_meta_t *meta) override {
        std::lock_guard<std::mutex> lk(m);
        if (!open) {
            return Q_IO_DISCONNECT;
        }
        if (blocked) {
            return Q_IO_WOULDBLOCK;
        }
        Chunk c;
        c.data.assign(reinterpret_cast<const char *>(data), len);
        if (meta != nullptr) {
            c.meta = *meta;
            last_meta = *meta;
        }
        writes.push_back(std::move(c));
        signal_written();
        return Q_IO_SUCCESS;
    }

    // Closes at once but reports DISCONNECTED from a posted handler, so the event is not raised
    // inside the owner's call. A repeated call finds open false and adds no second event. Writes
    // already queued stay for the test to take.
    void close_graceful() override {
        {
            std::lock_guard<std::mutex> lk(m);
            if (!open) {
                return;
            }
            open = false;
            hang_up();
        }
        auto s = shared_from_this();
        ev::core_post(io->core, [s] {
            if (s->io != nullptr) {
                transport_closed(s->io);
                raise(s->io, Q_EVENT_DISCONNECTED);
            }
        });
    }

    // Raises no event. The hang-up is marked only when the object was still open, so closing after
    // an injected disconnect leaves hung_up false.
    void close_now() override {
        std::lock_guard<std::mutex> lk(m);
        if (open) {
            hang_up();
        }
        open = false;
    }

    bool reconnect() override {
        {
            // Closed and opened again at once: no hang-up for the far end.
            std::lock_guard<std::mutex> lk(m);
            open = false;
        }
        // The result tells whether the start was posted, not whether it connected; fail_opens
        // counts for this start too. Until it runs, writes answer DISCONNECT. rx is kept, so
        // unread bytes are announced again after the open.
        auto s = shared_from_this();
        return ev::core_post(io->core, [s] {
            if (s->io != nullptr) {
                s->start();
            }
        });
    }

    bool is_open() const override {
        std::lock_guard<std::mutex> lk(m);
        return open;
    }

    bool report_sizes(size_t *in, size_t *out) const override {
        std::lock_guard<std::mutex> lk(m);
        // A HID pair answers even when no sizes were given, with 0 and 0; other kinds answer false
        // until they are set.
        if (!sizes_set && (io == nullptr || io->kind != Q_IO_KIND_HID)) {
            return false;
        }
        *in = report_in;
        *out = report_out;
        return true;
    }
};

// A transport whose every open fails: start and reconnect both raise ERROR with the text in what,
// and it never counts as open.
struct Unavailable : Transport {
    std::string what;
    void start() override {
        set_error(io, what + " not available on this platform");
        transport_closed(io);
        raise(io, Q_EVENT_ERROR);
    }
    int read(uint8_t *, size_t, size_t *, Q_io_meta_t *) override { return Q_IO_NOT_AVAILABLE; }
    int write(const uint8_t *, size_t, const Q_io_meta_t *) override { return Q_IO_NOT_AVAILABLE; }
    void close_graceful() override {}
    void close_now() override {}
    bool reconnect() override {
        start();
        return true;
    }
    bool is_open() const override { return false; }
};

// A new NUL-terminated copy of bytes for the caller to Q_free.
char *copy_out(const std::string &bytes, size_t *len) {
    // The extra byte is for the NUL and is not counted in *len: 5 bytes allocate 6 and report 5.
    // Data may hold zero bytes itself, so callers should go by the length.
    auto *out = static_cast<char *>(std::malloc(bytes.size() + 1));
    if (out == nullptr) {
        return nullptr;
    }
    std::memcpy(out, bytes.data(), bytes.size());
    out[bytes.size()] = '\0';
    if (len != nullptr) {
        *len = bytes.size();
    }
    return out;
}

struct Backend {
    Q_io_backend_cb cb;
    void *arg;
};

std::mutex backends_mutex;
// Built on first use, so it is ready however early a backend is registered. Callers hold
// backends_mutex for as long as they use the map or an iterator into it.
std::map<std::pair<int, std::string>, Backend> &backends() {
    static std::map<std::pair<int, std::string>, Backend> b;
    return b;
}

} // namespace

struct Q_io_pair {
    std::shared_ptr<PairTransport> t;
};

namespace corlane::io {

std::shared_ptr<Transport> make_unavailable(const char *what) {
    auto t = std::make_shared<Unavailable>();
    t->what = what;
    return t;
}

Q_io_t *backend_create(Q_io_kind_t kind, const std::string &location, size_t report_in, size_t report_out) {
    Backend b{};
    {
        std::lock_guard<std::mutex> lk(backends_mutex);
        auto &map = backends();
        auto it = map.find({kind, location});
        if (it == map.end()) {
            // A backend registered without a location serves every location of its kind that has
            // no entry of its own.
            it = map.find({kind, std::string()});
        }
        if (it == map.end()) {
            return nullptr;
        }
        // Copied so that the callback runs with the lock released; it may then register or remove
        // backends itself without deadlock.
        b = it->second;
    }
    Q_io_pair_t *peer = nullptr;
    Q_io_t *io = Q_io_pair_create(kind, location.c_str(), &peer);
    if (io != nullptr) {
        // Set before the callback runs, so a backend already finds the sizes in place.
        if (report_in != 0 || report_out != 0) {
            Q_io_pair_set_report_sizes(peer, report_in, report_out);
        }
        b.cb(io, peer, b.arg);
    }
    return io;
}

} // namespace corlane::io

extern "C" {

// peer is required, since the test side is reached through it, and whoever receives it ends it
// with Q_io_pair_destroy. When new_io fails, *peer is not written.
Q_API Q_io_t *Q_io_pair_create(Q_io_kind_t kind, const char *location, Q_io_pair_t **peer) {
    if (peer == nullptr) {
        return nullptr;
    }
    auto t = std::make_shared<PairTransport>();
    Q_io_t *io = new_io(kind, t, location ? location : "");
    if (io == nullptr) {
        return nullptr;
    }
    io->peer_addr = location ? location : "";
    *peer = new Q_io_pair{t};
    return io;
}

// Null data is accepted only with len 0, which with meta queues a metadata-only answer. True means
// queued, even if the object is not open yet.
Q_API bool Q_io_pair_feed(Q_io_pair_t *p, const void *data, size_t len, const Q_io_meta_t *meta) {
    if (p == nullptr || (data == nullptr && len > 0)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(p->t->m);
        Chunk c;
        c.data.assign(static_cast<const char *>(data), len);
        if (meta != nullptr) {
            c.meta = *meta;
        }
        p->t->rx.push_back(std::move(c));
        if (!p->t->open) {
            return true;
        }
    }
    // The handler holds the transport, not p, because the test may destroy p before the loop gets
    // to it.
    auto t = p->t;
    t->on_loop([t] { raise(t->io, Q_EVENT_READ); });
    return true;
}

// Joins all queued writes, so boundaries are lost: "ab" and "c" come back as "abc". With nothing
// queued it returns an empty string rather than null, and the metadata may be that of a write
// taken earlier.
Q_API char *Q_io_pair_take_written(Q_io_pair_t *p, size_t *len, Q_io_meta_t *meta) {
    if (p == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(p->t->m);
    std::string all;
    for (const Chunk &c : p->t->writes) {
        all += c.data;
    }
    char *out = copy_out(all, len);
    if (out == nullptr) {
        return nullptr;
    }
    if (meta != nullptr) {
        *meta = p->t->last_meta;
    }
    // Cleared only after the copy succeeded, so a failed allocation loses no writes.
    p->t->writes.clear();
    p->t->writes_taken();
    return out;
}

// Null means nothing is waiting (or no memory); an empty write still gives a non-null string with
// length 0.
Q_API char *Q_io_pair_take_write(Q_io_pair_t *p, size_t *len, Q_io_meta_t *meta) {
    if (p == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(p->t->m);
    if (p->t->writes.empty()) {
        return nullptr;
    }
    Chunk &c = p->t->writes.front();
    char *out = copy_out(c.data, len);
    if (out == nullptr) {
        return nullptr;
    }
    if (meta != nullptr) {
        *meta = c.meta;
    }
    p->t->writes.pop_front();
    p->t->writes_taken();
    return out;
}

// For polling only: the transport owns and closes the descriptor, and reading it would reset the
// count that writes_taken manages.
Q_API int Q_io_pair_wait_fd(Q_io_pair_t *p) {
    return p != nullptr ? p->t->written_fd : -1;
}

Q_API void Q_io_pair_set_report_sizes(Q_io_pair_t *p, size_t in, size_t out) {
    if (p == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lk(p->t->m);
    p->t->sizes_set = true;
    p->t->report_in = in;
    p->t->report_out = out;
}

Q_API void Q_io_pair_block_writes(Q_io_pair_t *p, bool blocked) {
    if (p == nullptr) {
        return;
    }
    bool was;
    {
        std::lock_guard<std::mutex> lk(p->t->m);
        was = p->t->blocked;
        p->t->blocked = blocked;
    }
    // Only the change from blocked to unblocked can raise WRITE. want_write_event is looked at
    // inside the handler, on the loop thread.
    if (was && !blocked) {
        auto t = p->t;
        t->on_loop([t] {
            if (t->io->want_write_event) {
                raise(t->io, Q_EVENT_WRITE);
            }
        });
    }
}

Q_API void Q_io_pair_inject(Q_io_pair_t *p, Q_event_type_t type, const char *error) {
    if (p == nullptr) {
        return;
    }
    auto t = p->t;
    std::string err = error ? error : "";
    t->on_loop([t, type, err] {
        // These two types close the transport first, and on one already closed they are dropped
        // along with their error text. Other types are raised whether it is open or not.
        if (type == Q_EVENT_DISCONNECTED || type == Q_EVENT_ERROR) {
            {
                std::lock_guard<std::mutex> lk(t->m);
                if (!t->open) {
                    return;
                }
                t->open = false;
                t->closed_by_peer = true;
            }
            transport_closed(t->io);
        }
        if (!err.empty()) {
            set_error(t->io, err);
        }
        raise(t->io, type);
    });
}

Q_API void Q_io_pair_fail_opens(Q_io_pair_t *p, int n) {
    if (p != nullptr) {
        std::lock_guard<std::mutex> lk(p->t->m);
        p->t->fail_opens = n;
    }
}

Q_API bool Q_io_pair_hung_up(Q_io_pair_t *p) {
    if (p == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lk(p->t->m);
    return p->t->hung_up;
}

Q_API int Q_io_pair_connects(Q_io_pair_t *p) {
    if (p == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lk(p->t->m);
    return p->t->connects;
}

Q_API void Q_io_pair_destroy(Q_io_pair_t *p) {
    if (p == nullptr) {
        return;
    }
    // The object sees its far end disconnect. The injected handler holds its own reference to the
    // transport, so p can be deleted before it runs.
    if (p->t->is_open()) {
        Q_io_pair_inject(p, Q_EVENT_DISCONNECTED, nullptr);
    }
    delete p;
}

// A null cb removes the entry, and setting the same kind and location again replaces it. Pairs
// already created are not affected.
Q_API void Q_io_test_backend_set(Q_io_kind_t kind, const char *location, Q_io_backend_cb cb, void *arg) {
    std::lock_guard<std::mutex> lk(backends_mutex);
    auto key = std::make_pair(static_cast<int>(kind), std::string(location ? location : ""));
    if (cb == nullptr) {
        backends().erase(key);
    } else {
        backends()[key] = Backend{cb, arg};
    }
}

Q_API Q_io_t *Q_io_bt_create(const char *address) {
    return Q_io_bt_create_timed(address, 0);
}

Q_API Q_io_t *Q_io_bt_create_timed(const char *address, uint64_t open_timeout_ms) {
    std::string loc = address ? address : "";
    // A test backend takes precedence, and the open timeout then goes unused.
    if (Q_io_t *t = backend_create(Q_IO_KIND_BT, loc)) {
        return t;
    }
    return new_io(Q_IO_KIND_BT, make_bt_classic(loc, open_timeout_ms), loc);
}

Q_API Q_io_t *Q_io_ble_create(const char *address) {
    return Q_io_ble_create_timed(address, 0);
}

Q_API Q_io_t *Q_io_ble_create_timed(const char *address, uint64_t open_timeout_ms) {
    std::string loc = address ? address : "";
    if (Q_io_t *t = backend_create(Q_IO_KIND_BLE, loc)) {
        return t;
    }
    return new_io(Q_IO_KIND_BLE, make_ble(loc, open_timeout_ms), loc);
}

Q_API Q_io_t *Q_io_iap_create(const char *protocol) {
    std::string loc = protocol ? protocol : "";
    if (Q_io_t *t = backend_create(Q_IO_KIND_IAP, loc)) {
        return t;
    }
    return new_io(Q_IO_KIND_IAP, make_unavailable("iOS accessory"), loc);
}

Q_API char *Q_io_bt_enumerate(void) {
    std::string out, why;
    // A machine without Bluetooth has no paired devices to list.
    bluez_paired(&out, &why);
    return strdup(out.c_str());
}

Q_API bool Q_io_bt_paired(char **found, char *err, size_t errlen) {
    // Cleared first, so every failure leaves the caller with null and nothing to free.
    if (found != nullptr) {
        *found = nullptr;
    }
    std::string out, why;
    if (!bluez_paired(&out, &why)) {
        if (err != nullptr && errlen > 0) {
            std::snprintf(err, errlen, "%s", why.c_str());
        }
        return false;
    }
    if (found != nullptr) {
        *found = strdup(out.c_str());
    }
    return true;
}
Q_API char *Q_io_iap_enumerate(void) {
    // A heap copy even though it is empty, so the caller frees it like the other lists.
    return strdup("");
}

Q_API bool Q_io_ble_scan(uint64_t timeout_ms, char **found, char *err, size_t errlen) {
    if (found != nullptr) {
        *found = nullptr;
    }
    std::string out, why;
    if (!bluez_scan(timeout_ms, &out, &why)) {
        if (err != nullptr && errlen > 0) {
            std::snprintf(err, errlen, "%s", why.c_str());
        }
        return false;
    }
    if (found != nullptr) {
        *found = strdup(out.c_str());
    }
    return true;
}

} // extern "C"
