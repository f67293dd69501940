// I/O objects: the owner-facing calls, the layer stack and event dispatch.
#include "io_internal.h"

#include "../config/account_access.h"

#include <corlane/fs.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

using namespace corlane::io;
namespace ev = corlane::event;

namespace {

// The objects whose owner is inside Q_io_read or Q_io_write on this thread,
// innermost last.  An event a layer raises during such a call reaches the
// owner after it, from the loop: never from inside the owner's own read or
// write, where it may hold the lock its handler takes.
thread_local std::vector<Q_io_t *> t_owner_calls;

// Pushes on entry and pops on scope exit, so each return path of the guarded call unwinds the
// list. Scopes nest strictly, which is why a plain pop_back removes the right entry; a copied
// guard would pop twice, hence no copying.
struct OwnerCall {
    explicit OwnerCall(Q_io_t *io) { t_owner_calls.push_back(io); }
    ~OwnerCall() { t_owner_calls.pop_back(); }
    OwnerCall(const OwnerCall &) = delete;
    OwnerCall &operator=(const OwnerCall &) = delete;
};

// Searches the whole list, not just its last entry, because a call on one object can nest inside a
// call on another. Entries are compared by address only.
bool in_owner_call(const Q_io_t *io) {
    for (const Q_io_t *p : t_owner_calls) {
        if (p == io) {
            return true;
        }
    }
    return false;
}

// Hands an event raised above layer position `from` to the loop, to go up
// once the current call is over.  Events of one kind already on their way
// are not sent twice.
void defer_dispatch(Q_io_t *io, size_t from, Q_event_type_t type) {
    // Type 3 gives bit 8; a type of 32 or more gives 0, because the shift would be undefined, and
    // such events are posted without the duplicate check. fetch_or returns the old mask, so the
    // first caller finds its bit clear and posts, while later ones find it set and leave.
    const uint32_t bit = static_cast<unsigned>(type) < 32 ? 1u << static_cast<unsigned>(type) : 0;
    if (bit != 0 && (io->deferred.fetch_or(bit) & bit) != 0) {
        return;
    }
    // The closure takes its own copy of the token, which outlives the object, and reads it before
    // touching io.
    AliveToken alive = io->alive;
    bool posted = ev::core_post(io->core, [io, alive, from, type, bit] {
        if (!alive->load()) {
            return;
        }
        // Clear the bit before dispatching: a handler may cause the same kind of event again, and
        // with the bit still set that one would be dropped.
        io->deferred.fetch_and(~bit);
        dispatch(io, from, type);
    });
    // A refused closure will not run to clear its bit, so it is cleared here; otherwise this kind
    // of event would stay suppressed from then on.
    if (!posted) {
        io->deferred.fetch_and(~bit);
    }
}

} // namespace

namespace corlane::io {

// Takes over the transport and gives it a plain back pointer, which free_io clears before letting
// go of it. Returns null if the object cannot be allocated.
Q_io_t *new_io(Q_io_kind_t kind, std::shared_ptr<Transport> t, std::string location) {
    auto *io = new (std::nothrow) Q_io;
    if (io == nullptr) {
        return nullptr;
    }
    io->kind = kind;
    io->location = std::move(location);
    io->transport = std::move(t);
    if (io->transport) {
        io->transport->io = io;
    }
    return io;
}

void set_error(Q_io_t *io, const std::string &text) {
    io->error = text;
}

// Walks the stack upwards, position 0 being nearest the transport, and ends at the owner's
// callback. With three layers and from = 1, layers 1 and 2 see the event, then the owner. Each
// layer gets a pointer to the type, so it can change what those above it see, or stop the event by
// returning Q_IO_LAYER_CONSUME.
void dispatch(Q_io_t *io, size_t from, Q_event_type_t type) {
    // A layer's handler may destroy the object, so the token is copied first. Once it reads false,
    // neither io nor its layers may be touched.
    AliveToken alive = io->alive;
    // Goes by index and rereads the size each round, because a handler may add a layer and make
    // the vector reallocate.
    for (size_t i = from; i < io->layers.size(); ++i) {
        Q_io_layer_t *l = io->layers[i].get();
        if (l->cbs.process_event == nullptr) {
            continue;
        }
        int r = l->cbs.process_event(l, &type);
        if (!alive->load()) {
            return;
        }
        if (r == Q_IO_LAYER_CONSUME) {
            return;
        }
    }
    // Cleared before the callback, so that a write made inside it that blocks can arm the flag
    // again. An event consumed by a layer does not get here and leaves the flag as it was.
    if (type == Q_EVENT_WRITE) {
        io->want_write_event = false;
    }
    if (io->cb != nullptr) {
        io->cb(ev::core_loop(io->core), type, io, io->arg);
    }
}

// Sends the event through the whole stack from the bottom. False means the object was destroyed on
// the way, and the caller must not use io again.
bool raise(Q_io_t *io, Q_event_type_t type) {
    AliveToken alive = io->alive;
    dispatch(io, 0, type);
    return alive->load();
}

// pos is exclusive: the search starts just under it. The owner passes the layer count to begin at
// the top, and a layer passes its own position to reach what lies beneath. With pos = 2 and no
// read callback in layer 1, layer 0 is asked; if no layer below can read, the transport is.
int read_below(Q_io_t *io, size_t pos, void *buf, size_t len, size_t *got, Q_io_meta_t *meta) {
    while (pos > 0) {
        --pos;
        Q_io_layer_t *l = io->layers[pos].get();
        if (l->cbs.read != nullptr) {
            return l->cbs.read(l, buf, len, got, meta);
        }
    }
    if (!io->transport) {
        return Q_IO_INVALID;
    }
    return io->transport->read(static_cast<uint8_t *>(buf), len, got, meta);
}

// Picks its target as read_below does. A layer that handles the write usually passes its output on
// through Q_io_layer_write, which comes back here with a lower pos until the transport is reached.
int write_below(Q_io_t *io, size_t pos, const void *data, size_t len, const Q_io_meta_t *meta) {
    while (pos > 0) {
        --pos;
        Q_io_layer_t *l = io->layers[pos].get();
        if (l->cbs.write != nullptr) {
            return l->cbs.write(l, data, len, meta);
        }
    }
    if (!io->transport) {
        return Q_IO_INVALID;
    }
    int r = io->transport->write(static_cast<const uint8_t *>(data), len, meta);
    // Only the transport's own refusal arms the flag here; a WOULDBLOCK returned by a layer goes
    // straight back to the caller above.
    if (r == Q_IO_WOULDBLOCK) {
        io->want_write_event = true;
    }
    return r;
}

// Can be called repeatedly: the id is zeroed after removal, and zero means not a member. core
// stays set, so later calls can still find the object's thread.
void transport_closed(Q_io_t *io) {
    if (io->member_id != 0 && io->core != nullptr) {
        ev::remove_member(io->core, io->member_id);
        io->member_id = 0;
    }
}

std::string refusal(const std::string &path, uint32_t uid) {
    // (uid_t)-1 names no account: it stands for a caller whose account is
    // not known.
    std::string who =
        uid == UINT32_MAX ? std::string("an unknown account") : "account " + std::to_string(uid);
    return "cannot open " + path + ": " + who + " may not read and write it";
}

namespace {

// Records the file's status and path before judging, so even a refused file can be asked about
// later through Q_io_check_open_for. The lock covers only the record. With no account set, every
// file is accepted; otherwise the account needs both read and write access.
bool judge_opened(Q_io_t *io, const struct stat &st, const std::string &path, std::string *why) {
    {
        std::lock_guard<std::mutex> lk(io->opened_mutex);
        io->opened_known = true;
        io->opened_stat = st;
        io->opened_path = path;
    }
    if (!io->open_for_set || fs::account_can_access(st, io->open_for_uid, Q_FS_PERM_READ | Q_FS_PERM_WRITE)) {
        return true;
    }
    *why = refusal(path, io->open_for_uid);
    return false;
}

} // namespace

// Looks at the open descriptor, so the judgement is about the file really opened, even if the path
// now leads elsewhere. The path is kept for messages. Unlike opened_path, a failed lookup refuses
// even when no account is set.
bool opened_file(Q_io_t *io, int fd, const std::string &path, std::string *why) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    return judge_opened(io, st, path, why);
}

// For a caller that has a path but no descriptor. If the path is empty or cannot be looked up, the
// open passes when no account was set, and nothing is recorded for it.
bool opened_path(Q_io_t *io, const std::string &path, std::string *why) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        if (!io->open_for_set) {
            return true;
        }
        // A file that cannot be looked at is not shown to be the account's.
        *why = "cannot open " + (path.empty() ? std::string("the device") : path) +
               ": its owner and mode cannot be read";
        return false;
    }
    return judge_opened(io, st, path, why);
}

} // namespace corlane::io

namespace {

void free_io(Q_io_t *io) {
    if (io->transport) {
        io->transport->close_now();
        // The transport is shared with posted calls and may outlive the object. They test this
        // pointer before using it, so it must be null by the time the object is gone.
        io->transport->io = nullptr;
        io->transport.reset();
    }
    transport_closed(io);
    // Two passes, both from the top down: every unregister callback runs while all the handles
    // still exist, and only then are the handles destroyed. In a single pass, a lower layer would
    // unregister after the handles above it were gone.
    for (auto it = io->layers.rbegin(); it != io->layers.rend(); ++it) {
        Q_io_layer_t *l = it->get();
        if (l->cbs.unregister != nullptr) {
            l->cbs.unregister(l);
        }
    }
    for (auto it = io->layers.rbegin(); it != io->layers.rend(); ++it) {
        Q_io_layer_t *l = it->get();
        if (l->cbs.destroy != nullptr) {
            l->cbs.destroy(l->handle);
        }
    }
    io->layers.clear();
    delete io;
}

} // namespace

extern "C" {

Q_API const char *Q_io_result_to_str(int r) {
    switch (r) {
    case Q_IO_SUCCESS:
        return "SUCCESS";
    case Q_IO_WOULDBLOCK:
        return "WOULDBLOCK";
    case Q_IO_DISCONNECT:
        return "DISCONNECT";
    case Q_IO_ERROR:
        return "ERROR";
    case Q_IO_TIMEOUT:
        return "TIMEOUT";
    case Q_IO_NOT_AVAILABLE:
        return "NOT_AVAILABLE";
    case Q_IO_NORESOURCES:
        return "NORESOURCES";
    case Q_IO_INVALID:
        return "INVALID";
    default:
        return "UNKNOWN";
    }
}

// The location is host and port joined, such as "localhost:8080". If backend_create returns an
// object for it, that one is used and no TCP client is made.
Q_API Q_io_t *Q_io_tcp_create(const char *host, uint16_t port) {
    if (host == nullptr || *host == '\0') {
        return nullptr;
    }
    std::string loc = std::string(host) + ":" + std::to_string(port);
    if (Q_io_t *test = backend_create(Q_IO_KIND_TCP, loc)) {
        return test;
    }
    return new_io(Q_IO_KIND_TCP, make_tcp_client(host, port), loc);
}

// Binds the object to a loop, once: a second call fails because core is already set. The core,
// callback and argument are stored before anything is posted, so the start that runs on the core's
// thread finds them in place.
Q_API bool Q_io_event_add(Q_event_t *el, Q_io_t *io, Q_event_cb cb, void *arg) {
    if (el == nullptr || io == nullptr || io->core != nullptr || !io->transport) {
        return false;
    }
    ev::Core *core = ev::pick_core(el);
    if (core == nullptr) {
        return false;
    }
    io->core = core;
    io->cb = cb;
    io->arg = arg;
    AliveToken alive = io->alive;
    // The loop's way to close this object: it holds the token too, so a call that arrives after
    // Q_io_destroy does nothing.
    io->member_id = ev::add_member(core, [io, alive] {
        if (alive->load()) {
            Q_io_disconnect(io);
        }
    });
    // The closure shares ownership of the transport, which keeps it valid until the call has run
    // or been dropped, and goes through its back pointer instead of through the object.
    std::shared_ptr<Transport> t = io->transport;
    return ev::core_post(core, [t, alive] {
        if (alive->load() && t->io != nullptr) {
            t->start();
        }
    });
}

Q_API void Q_io_set_handler(Q_io_t *io, Q_event_cb cb, void *arg) {
    if (io != nullptr) {
        io->cb = cb;
        io->arg = arg;
    }
}

Q_API Q_event_t *Q_io_get_loop(Q_io_t *io) {
    return io && io->core ? ev::core_loop(io->core) : nullptr;
}

Q_API Q_io_kind_t Q_io_get_kind(Q_io_t *io) {
    return io ? io->kind : Q_IO_KIND_TCP;
}

// Sizes given through Q_io_hid_set_report_sizes win over what the transport reports. When neither
// knows them, both outputs are set to 0 and the result is false. Either output pointer may be
// null.
Q_API bool Q_io_hid_report_sizes(Q_io_t *io, size_t *in, size_t *out) {
    size_t i = 0, o = 0;
    bool known = false;
    if (io != nullptr && io->has_report_sizes) {
        i = io->report_in;
        o = io->report_out;
        known = true;
    } else if (io != nullptr && io->transport) {
        known = io->transport->report_sizes(&i, &o);
    }
    if (in != nullptr) {
        *in = known ? i : 0;
    }
    if (out != nullptr) {
        *out = known ? o : 0;
    }
    return known;
}

// Applies to files judged from now on. One that was already opened is not judged again;
// Q_io_check_open_for answers for that case.
Q_API void Q_io_set_open_for(Q_io_t *io, uint32_t uid) {
    if (io == nullptr) {
        return;
    }
    io->open_for_set = true;
    io->open_for_uid = uid;
}

// Returns 1 if the account may read and write the opened file, 0 if not, and -1 if there is no
// object or no file was recorded. why is emptied first and filled only for 0. The answer rests on
// the status taken at opening, so a later change of mode does not alter it.
Q_API int Q_io_check_open_for(Q_io_t *io, uint32_t uid, char *why, size_t whylen) {
    if (why != nullptr && whylen > 0) {
        why[0] = '\0';
    }
    if (io == nullptr) {
        return -1;
    }
    struct stat st {};
    std::string path;
    {
        // Copies the record under the lock, so that the access check and the message are done
        // without holding it.
        std::lock_guard<std::mutex> lk(io->opened_mutex);
        if (!io->opened_known) {
            return -1;
        }
        st = io->opened_stat;
        path = io->opened_path;
    }
    if (corlane::fs::account_can_access(st, uid, Q_FS_PERM_READ | Q_FS_PERM_WRITE)) {
        return 1;
    }
    if (why != nullptr && whylen > 0) {
        std::snprintf(why, whylen, "%s", corlane::io::refusal(path, uid).c_str());
    }
    return 0;
}

Q_API bool Q_io_hid_set_report_sizes(Q_io_t *io, size_t in, size_t out) {
    if (io == nullptr) {
        return false;
    }
    io->has_report_sizes = true;
    io->report_in = in;
    io->report_out = out;
    return true;
}

// got is required and is zeroed before the other checks, so it holds 0 after a refused call. A
// length of 0 is invalid here, while Q_io_write accepts it. The read runs on the calling thread
// and is not handed over.
Q_API int Q_io_read(Q_io_t *io, void *buf, size_t len, size_t *got) {
    if (got != nullptr) {
        *got = 0;
    }
    if (io == nullptr || buf == nullptr || got == nullptr || len == 0) {
        return Q_IO_INVALID;
    }
    // While this guard lives, an event raised by a layer of this object on this thread is deferred
    // by Q_io_layer_raise.
    OwnerCall call(io);
    return read_below(io, io->layers.size(), buf, len, got, nullptr);
}

// On the object's thread, or before it has a loop, the data goes straight down the stack. From
// another thread, SUCCESS means only that the copy was queued, and DISCONNECT that the loop
// refused it.
Q_API int Q_io_write(Q_io_t *io, const void *data, size_t len) {
    if (io == nullptr || (data == nullptr && len > 0)) {
        return Q_IO_INVALID;
    }
    if (len == 0) {
        return Q_IO_SUCCESS;
    }
    if (io->core != nullptr && !ev::core_is_current(io->core)) {
        // Another thread: hand a copy to the object's thread.
        auto copy = std::make_shared<std::string>(static_cast<const char *>(data), len);
        AliveToken alive = io->alive;
        // The posted call finds its core current, so it takes the direct path below and does not
        // post again. The shared copy lives as long as the closure.
        bool posted = ev::core_post(io->core, [io, alive, copy] {
            if (alive->load()) {
                Q_io_write(io, copy->data(), copy->size());
            }
        });
        return posted ? Q_IO_SUCCESS : Q_IO_DISCONNECT;
    }
    OwnerCall call(io);
    return write_below(io, io->layers.size(), data, len, nullptr);
}

Q_API size_t Q_io_pending_write(Q_io_t *io) {
    return io && io->transport ? io->transport->pending() : 0;
}

Q_API void Q_io_set_linger(Q_io_t *io, uint64_t ms) {
    if (io != nullptr && io->transport) {
        io->transport->set_linger(ms);
    }
}

// Asks for a write event only while the transport still holds unsent bytes; with nothing pending
// the call has no effect.
Q_API void Q_io_notify_sent(Q_io_t *io) {
    if (io != nullptr && io->transport && io->transport->pending() > 0) {
        io->want_write_event = true;
    }
}

// Input can wait in two places: inside a TLS layer or in the transport. Both are checked, because
// an empty transport does not rule out data held by a layer.
Q_API bool Q_io_has_unread_input(Q_io_t *io) {
    if (io == nullptr) {
        return false;
    }
    for (auto &l : io->layers) {
        if (l->name == "TLS" && tls_layer_unread_input(l.get())) {
            return true;
        }
    }
    return io->transport && io->transport->unread() > 0;
}

Q_API void Q_io_disconnect(Q_io_t *io) {
    if (io == nullptr || !io->transport) {
        return;
    }
    // Set before the layers shut down, so a handler that runs during the shutdown already gets
    // true from Q_io_user_disconnected.
    io->user_disconnect = true;
    AliveToken alive = io->alive;
    // Shut down from the top, so that closing bytes written by an upper layer still pass through
    // working layers below. The transport closes last.
    for (auto it = io->layers.rbegin(); it != io->layers.rend(); ++it) {
        Q_io_layer_t *l = it->get();
        if (l->cbs.shutdown != nullptr) {
            l->cbs.shutdown(l);
            // A shutdown callback can lead to the owner destroying the object, after which the
            // loop must not take another step.
            if (!alive->load()) {
                return;
            }
        }
    }
    io->transport->close_graceful();
}

Q_API bool Q_io_user_disconnected(Q_io_t *io) {
    return io && io->user_disconnect;
}

// Needs a transport and a loop. The layers forget the old connection first, and the flag and error
// text are cleared before the transport starts again, so an error set by the new attempt is kept.
Q_API bool Q_io_reconnect(Q_io_t *io) {
    if (io == nullptr || !io->transport || io->core == nullptr) {
        return false;
    }
    for (auto &l : io->layers) {
        if (l->cbs.reset != nullptr) {
            l->cbs.reset(l.get());
        }
    }
    io->user_disconnect = false;
    io->error.clear();
    return io->transport->reconnect();
}

Q_API void Q_io_destroy(Q_io_t *io) {
    if (io == nullptr) {
        return;
    }
    // Done before anything else: posted calls that check the token turn into no-ops from here on,
    // even if they were queued earlier.
    io->alive->store(false);
    if (io->core != nullptr && !ev::core_is_current(io->core)) {
        // Free on the object's own thread so no handler there still uses it.
        // The holder frees it wherever the posted call ends: after running on
        // that thread, or dropped unrun when the loop never runs again, or
        // here when the loop refuses the call.
        struct Holder {
            Q_io_t *io;
            explicit Holder(Q_io_t *p) : io(p) {}
            Holder(const Holder &) = delete;
            Holder &operator=(const Holder &) = delete;
            ~Holder() { free_io(io); }
        };
        // Leave the loop's member list now (it is locked): the posted call may
        // only run, or be dropped, while the loop itself is being taken down.
        transport_closed(io);
        // The lambda body is empty because dropping the last reference to the holder is what frees
        // the object. Sharing one holder makes free_io run once, however often the closure is
        // copied.
        auto holder = std::make_shared<Holder>(io);
        ev::core_post(io->core, [holder] {});
        return;
    }
    free_io(io);
}

// The pointer leads into the object's own string, so it goes stale when the error text next
// changes or the object is destroyed. A null object gives an empty string.
Q_API const char *Q_io_error(Q_io_t *io) {
    return io ? io->error.c_str() : "";
}
Q_API const char *Q_io_peer_addr(Q_io_t *io) {
    return io ? io->peer_addr.c_str() : "";
}
Q_API uint16_t Q_io_peer_port(Q_io_t *io) {
    return io ? io->peer_port : 0;
}
Q_API int Q_io_peer_family(Q_io_t *io) {
    return io ? io->peer_family : 0;
}
Q_API uint16_t Q_io_local_port(Q_io_t *io) {
    return io && io->transport ? io->transport->local_port() : 0;
}

// info may be null when the caller only wants to know whether proxy details exist.
Q_API bool Q_io_proxy_info(Q_io_t *io, Q_proxy_info_t *info) {
    if (io == nullptr || !io->has_proxy_info) {
        return false;
    }
    if (info != nullptr) {
        *info = io->proxy_info;
    }
    return true;
}

Q_API bool Q_io_add_tls_client(Q_io_t *io, Q_tls_clientctx_t *ctx, const char *host) {
    if (io == nullptr || ctx == nullptr) {
        return false;
    }
    return add_tls_client_layer(io, ctx, host ? host : "");
}

// A listener gets no TLS layer itself: it stores a template that adds one to a connection passed
// to it.
Q_API bool Q_io_add_tls_server(Q_io_t *io, Q_tls_serverctx_t *ctx) {
    if (io == nullptr || ctx == nullptr) {
        return false;
    }
    if (io->kind == Q_IO_KIND_LISTENER) {
        // The template holds a context reference of its own, given back by the shared pointer's
        // deleter when the last copy of the template goes.
        Q_tls_serverctx_t *ref = Q_tls_serverctx_ref(ctx);
        std::shared_ptr<Q_tls_serverctx_t> keep(ref,
                                                [](Q_tls_serverctx_t *c) { Q_tls_serverctx_destroy(c); });
        io->accept_templates.push_back(
            [keep](Q_io_t *conn) { return add_tls_server_layer(conn, keep.get()); });
        return true;
    }
    return add_tls_server_layer(io, ctx);
}

Q_API bool Q_io_add_proxy(Q_io_t *io) {
    return Q_io_add_proxy_trusting(io, nullptr, nullptr);
}

// On a listener, trust and arg are stored as they are and used again for each connection the
// template is applied to, so arg must stay valid as long as that can happen.
Q_API bool Q_io_add_proxy_trusting(Q_io_t *io, Q_proxy_trust_cb trust, void *arg) {
    if (io == nullptr) {
        return false;
    }
    if (io->kind == Q_IO_KIND_LISTENER) {
        io->accept_templates.push_back(
            [trust, arg](Q_io_t *conn) { return add_proxy_layer(conn, trust, arg); });
        return true;
    }
    return add_proxy_layer(io, trust, arg);
}

// Reports on the lowest TLS layer. Each output may be null, text is cut to fit its buffer, and on
// false no output has been written.
Q_API bool Q_io_tls_info(Q_io_t *io, int64_t *negotiation_ms, char *protocol, size_t plen, char *cipher,
                         size_t clen, bool *reused) {
    Q_io_layer_t *l = Q_io_layer_find(io, "TLS", 0);
    std::string p, c;
    int64_t ms = 0;
    bool r = false;
    if (l == nullptr || !tls_layer_info(l, &ms, &p, &c, &r)) {
        return false;
    }
    if (negotiation_ms) {
        *negotiation_ms = ms;
    }
    if (protocol && plen) {
        std::snprintf(protocol, plen, "%s", p.c_str());
    }
    if (cipher && clen) {
        std::snprintf(cipher, clen, "%s", c.c_str());
    }
    if (reused) {
        *reused = r;
    }
    return true;
}

// Unlike Q_io_tls_info, this empties the buffer first, so a false result leaves an empty string
// and not old text.
Q_API bool Q_io_tls_verify_error(Q_io_t *io, char *out, size_t outlen) {
    if (out != nullptr && outlen > 0) {
        out[0] = '\0';
    }
    Q_io_layer_t *l = Q_io_layer_find(io, "TLS", 0);
    std::string why;
    if (l == nullptr || !tls_layer_verify_error(l, &why)) {
        return false;
    }
    if (out != nullptr && outlen > 0) {
        std::snprintf(out, outlen, "%s", why.c_str());
    }
    return true;
}

Q_API bool Q_io_tls_peer_subject(Q_io_t *io, char *out, size_t outlen) {
    if (out != nullptr && outlen > 0) {
        out[0] = '\0';
    }
    Q_io_layer_t *l = Q_io_layer_find(io, "TLS", 0);
    std::string s;
    if (l == nullptr || !tls_layer_peer_subject(l, &s)) {
        return false;
    }
    if (out != nullptr && outlen > 0) {
        std::snprintf(out, outlen, "%s", s.c_str());
    }
    return true;
}

// Puts the new layer on top of the stack. The callback table is copied, so the caller's may be a
// local variable. Once the arguments are accepted the handle belongs to the layer, and a failed
// init destroys it; when null arguments are refused, it stays with the caller.
Q_API Q_io_layer_t *Q_io_layer_add(Q_io_t *io, const char *name, void *handle, const Q_io_layer_cbs_t *cbs) {
    if (io == nullptr || name == nullptr || cbs == nullptr) {
        return nullptr;
    }
    auto l = std::make_unique<Q_io_layer>();
    l->io = io;
    l->name = name;
    l->handle = handle;
    l->cbs = *cbs;
    // The count before the push is the new index: the first layer gets 0, the next 1. read_below
    // and write_below rely on pos matching the place in the vector.
    l->pos = io->layers.size();
    Q_io_layer_t *raw = l.get();
    // Pushed before init runs, so that init can already read, write and raise events from its
    // place in the stack.
    io->layers.push_back(std::move(l));
    if (raw->cbs.init != nullptr && !raw->cbs.init(raw)) {
        io->layers.pop_back();
        // Uses the caller's table, since the layer's copy went away with pop_back. unregister is
        // not called for a layer whose init failed.
        if (cbs->destroy != nullptr) {
            cbs->destroy(handle);
        }
        return nullptr;
    }
    return raw;
}

Q_API void *Q_io_layer_handle(Q_io_layer_t *layer) {
    return layer ? layer->handle : nullptr;
}
Q_API Q_io_t *Q_io_layer_io(Q_io_layer_t *layer) {
    return layer ? layer->io : nullptr;
}
Q_API const char *Q_io_layer_name(Q_io_layer_t *layer) {
    return layer ? layer->name.c_str() : "";
}

// Reads from beneath the layer, so a read callback can call this without reaching itself again. A
// zero length is passed down here, not refused as in Q_io_read.
Q_API int Q_io_layer_read(Q_io_layer_t *layer, void *buf, size_t len, size_t *got, Q_io_meta_t *meta) {
    if (got != nullptr) {
        *got = 0;
    }
    if (layer == nullptr || buf == nullptr || got == nullptr) {
        return Q_IO_INVALID;
    }
    return read_below(layer->io, layer->pos, buf, len, got, meta);
}

Q_API int Q_io_layer_write(Q_io_layer_t *layer, const void *data, size_t len, const Q_io_meta_t *meta) {
    if (layer == nullptr || (data == nullptr && len > 0)) {
        return Q_IO_INVALID;
    }
    return write_below(layer->io, layer->pos, data, len, meta);
}

// Starts one position above the layer, so it does not receive its own event. During an owner's
// read or write the event is deferred; without a loop there is nowhere to post it, so it is
// dispatched at once.
Q_API void Q_io_layer_raise(Q_io_layer_t *layer, Q_event_type_t type) {
    if (layer == nullptr) {
        return;
    }
    Q_io_t *io = layer->io;
    if (io->core != nullptr && in_owner_call(io)) {
        defer_dispatch(io, layer->pos + 1, type);
        return;
    }
    dispatch(io, layer->pos + 1, type);
}

Q_API void Q_io_layer_set_error(Q_io_layer_t *layer, const char *text) {
    if (layer != nullptr) {
        layer->io->error = text ? text : "";
    }
}

Q_API Q_io_layer_t *Q_io_layer_find(Q_io_t *io, const char *name, size_t index) {
    if (io == nullptr || name == nullptr) {
        return nullptr;
    }
    for (auto &l : io->layers) {
        // index counts only layers of this name, from the bottom: with two called "TLS", index 1
        // is the upper one. The decrement runs only when the name matches.
        if (l->name == name && index-- == 0) {
            return l.get();
        }
    }
    return nullptr;
}

Q_API size_t Q_io_layer_count(Q_io_t *io) {
    return io ? io->layers.size() : 0;
}

Q_API Q_io_layer_t *Q_io_layer_at(Q_io_t *io, size_t position) {
    return io && position < io->layers.size() ? io->layers[position].get() : nullptr;
}

// Returns -1 both for a null layer and for one without a state callback.
Q_API int Q_io_layer_state(Q_io_layer_t *layer) {
    return layer && layer->cbs.state ? layer->cbs.state(layer) : -1;
}

Q_API const char *Q_io_layer_error(Q_io_layer_t *layer) {
    const char *e = layer && layer->cbs.error_message ? layer->cbs.error_message(layer) : nullptr;
    return e ? e : "";
}

Q_API bool Q_io_transport_open(Q_io_t *io) {
    return io && io->transport && io->transport->is_open();
}

} // extern "C"

// ---- trace layer ----------------------------------------------------------

namespace {

struct TraceHandle {
    Q_io_trace_cb cb;
    void *arg;
};

// Reads first, then shows the bytes as they are at this place in the stack: added before a TLS
// layer the trace sees encrypted data, added after it the plain data. Empty reads are not
// reported.
int trace_read(Q_io_layer_t *l, void *buf, size_t len, size_t *got, Q_io_meta_t *meta) {
    int r = Q_io_layer_read(l, buf, len, got, meta);
    auto *h = static_cast<TraceHandle *>(l->handle);
    if (r == Q_IO_SUCCESS && *got > 0) {
        h->cb(l->io, 'R', Q_EVENT_READ, static_cast<const uint8_t *>(buf), *got, h->arg);
    }
    return r;
}

// Reports only after the layers below accept the data, so a write that blocked and is tried again
// is shown once.
int trace_write(Q_io_layer_t *l, const void *data, size_t len, const Q_io_meta_t *meta) {
    auto *h = static_cast<TraceHandle *>(l->handle);
    int r = Q_io_layer_write(l, data, len, meta);
    if (r == Q_IO_SUCCESS) {
        h->cb(l->io, 'W', Q_EVENT_WRITE, static_cast<const uint8_t *>(data), len, h->arg);
    }
    return r;
}

// Read and write events are left out, since the data callbacks report those with their bytes;
// others are shown with no data. It always passes the event on, so tracing does not change what
// the layers above receive.
int trace_event(Q_io_layer_t *l, Q_event_type_t *type) {
    auto *h = static_cast<TraceHandle *>(l->handle);
    if (*type != Q_EVENT_READ && *type != Q_EVENT_WRITE) {
        h->cb(l->io, 'E', *type, nullptr, 0, h->arg);
    }
    return Q_IO_LAYER_PASS;
}

} // namespace

extern "C" Q_API bool Q_io_add_trace(Q_io_t *io, Q_io_trace_cb cb, void *arg) {
    if (io == nullptr || cb == nullptr) {
        return false;
    }
    // Callbacks left null count as absent, so the stack skips them. There is no init, so adding
    // the layer cannot fail on that account, and the destroy callback frees the handle allocated
    // below.
    Q_io_layer_cbs_t cbs{};
    cbs.read = trace_read;
    cbs.write = trace_write;
    cbs.process_event = trace_event;
    cbs.destroy = [](void *h) { delete static_cast<TraceHandle *>(h); };
    return Q_io_layer_add(io, "TRACE", new TraceHandle{cb, arg}, &cbs) != nullptr;
}
