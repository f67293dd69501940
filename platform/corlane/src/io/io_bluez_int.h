// What the Bluetooth links share: a bus with its own thread, property
// values, errors, and finding the adapter and the device (io_bluez.cpp
// holds the Serial Port links, io_bluez_ble.cpp the BLE links and the scan).
#ifndef CORLANE_IO_BLUEZ_INT_H
#define CORLANE_IO_BLUEZ_INT_H

#include "io_internal.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

namespace ev = corlane::event;

namespace corlane::io::bluez {

constexpr const char *kSerialPortUuid = "00001101-0000-1000-8000-00805f9b34fb";
constexpr const char *kBluez = "org.bluez";

inline uint64_t timeout_us() {
    static const uint64_t us = [] {
        const char *e = std::getenv("ORDANEL_BLUEZ_TIMEOUT_MS");
        long ms = e != nullptr ? std::strtol(e, nullptr, 10) : 0;
        return static_cast<uint64_t>(ms > 0 ? ms : 10000) * 1000;
    }();
    return us;
}

inline std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A UUID in the long form BlueZ shows: 16- and 32-bit short forms grow the
// Bluetooth base UUID.
inline std::string long_uuid(const std::string &u) {
    std::string l = lower(u);
    if (l.size() == 4) {
        return "0000" + l + "-0000-1000-8000-00805f9b34fb";
    }
    if (l.size() == 8) {
        return l + "-0000-1000-8000-00805f9b34fb";
    }
    return l;
}

// A service UUID as a location gives it (16-, 32- or 128-bit form, either
// case) in BlueZ's long form; empty when it is none.
inline std::string parse_uuid(const std::string &u) {
    std::string l = long_uuid(u);
    if (l.size() != 36) {
        return "";
    }
    for (size_t i = 0; i < l.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? l[i] != '-' : std::isxdigit(static_cast<unsigned char>(l[i])) == 0) {
            return "";
        }
    }
    return l;
}

// Services of the Bluetooth base that are no serial stream: audio, hands
// free, HID, networking, device identification, and the LE (GATT) range.
// bluetoothd serves them itself or over other channels than RFCOMM.
inline bool not_serial(const std::string &uuid) {
    static const char *const base = "-0000-1000-8000-00805f9b34fb";
    if (uuid.compare(8, 28, base) != 0 || uuid.compare(0, 4, "0000") != 0) {
        return false;
    }
    unsigned short16 = static_cast<unsigned>(std::stoul(uuid.substr(4, 4), nullptr, 16));
    static const unsigned others[] = {0x1108, 0x110a, 0x110b, 0x110c, 0x110d, 0x110e, 0x110f, 0x1112,
                                      0x1115, 0x1116, 0x1117, 0x111e, 0x111f, 0x1124, 0x1131, 0x1200};
    return std::find(std::begin(others), std::end(others), short16) != std::end(others) ||
           (short16 >= 0x1800 && short16 <= 0x18ff);
}

struct BusUnref {
    void operator()(sd_bus *b) const { sd_bus_flush_close_unref(b); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
struct MsgUnref {
    void operator()(sd_bus_message *m) const { sd_bus_message_unref(m); }
};
using MsgPtr = std::unique_ptr<sd_bus_message, MsgUnref>;

// ---- property values ---------------------------------------------------

struct Val {
    char type = 0; // D-Bus type; 'a' a list of strings, 'Y' bytes
    std::string s;
    int64_t i = 0;
    std::vector<std::string> list;
};
using Props = std::map<std::string, Val>;
using Objects = std::map<std::string, std::map<std::string, Props>>;

inline int read_variant(sd_bus_message *m, Val &v) {
    char t = 0;
    const char *contents = nullptr;
    int r = sd_bus_message_peek_type(m, &t, &contents);
    if (r <= 0 || t != 'v') {
        return r < 0 ? r : -EBADMSG;
    }
    std::string sig = contents;
    if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0) {
        return r;
    }
    v.type = sig[0];
    switch (sig[0]) {
    case 's':
    case 'o':
    case 'g': {
        const char *x = nullptr;
        r = sd_bus_message_read_basic(m, sig[0], &x);
        v.s = x != nullptr ? x : "";
        break;
    }
    case 'b': {
        int b = 0;
        r = sd_bus_message_read_basic(m, 'b', &b);
        v.i = b;
        break;
    }
    case 'n': {
        int16_t x = 0;
        r = sd_bus_message_read_basic(m, 'n', &x);
        v.i = x;
        break;
    }
    case 'q': {
        uint16_t x = 0;
        r = sd_bus_message_read_basic(m, 'q', &x);
        v.i = x;
        break;
    }
    case 'y': {
        uint8_t x = 0;
        r = sd_bus_message_read_basic(m, 'y', &x);
        v.i = x;
        break;
    }
    case 'i': {
        int32_t x = 0;
        r = sd_bus_message_read_basic(m, 'i', &x);
        v.i = x;
        break;
    }
    case 'u': {
        uint32_t x = 0;
        r = sd_bus_message_read_basic(m, 'u', &x);
        v.i = x;
        break;
    }
    default:
        if (sig == "as" || sig == "ao") {
            v.type = 'a';
            if ((r = sd_bus_message_enter_container(m, 'a', sig.c_str() + 1)) < 0) {
                return r;
            }
            const char *x = nullptr;
            while ((r = sd_bus_message_read_basic(m, sig[1], &x)) > 0) {
                v.list.emplace_back(x);
            }
            if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
                return r;
            }
        } else if (sig == "ay") {
            v.type = 'Y';
            const void *p = nullptr;
            size_t n = 0;
            r = sd_bus_message_read_array(m, 'y', &p, &n);
            if (r >= 0 && n > 0) {
                v.s.assign(static_cast<const char *>(p), n);
            }
        } else {
            v.type = 0;
            r = sd_bus_message_skip(m, sig.c_str());
        }
    }
    if (r < 0) {
        return r;
    }
    return sd_bus_message_exit_container(m);
}

// a{sv}
inline int read_props(sd_bus_message *m, Props &out) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) {
        return r;
    }
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char *key = nullptr;
        if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0 || (r = read_variant(m, out[key])) < 0 ||
            (r = sd_bus_message_exit_container(m)) < 0) {
            return r;
        }
    }
    if (r < 0) {
        return r;
    }
    return sd_bus_message_exit_container(m);
}

// GetManagedObjects' answer, a{oa{sa{sv}}}.
inline int read_objects(sd_bus_message *m, Objects &out) {
    int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
    if (r < 0) {
        return r;
    }
    while ((r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
        const char *path = nullptr;
        if ((r = sd_bus_message_read_basic(m, 'o', &path)) < 0 ||
            (r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}")) < 0) {
            return r;
        }
        auto &ifaces = out[path];
        while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
            const char *iface = nullptr;
            if ((r = sd_bus_message_read_basic(m, 's', &iface)) < 0 ||
                (r = read_props(m, ifaces[iface])) < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
                return r;
            }
        }
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0 ||
            (r = sd_bus_message_exit_container(m)) < 0) {
            return r;
        }
    }
    if (r < 0) {
        return r;
    }
    return sd_bus_message_exit_container(m);
}

inline const Val *prop(const Props &p, const char *name) {
    auto it = p.find(name);
    return it != p.end() ? &it->second : nullptr;
}
inline std::string prop_s(const Props &p, const char *name) {
    const Val *v = prop(p, name);
    return v != nullptr ? v->s : "";
}
inline bool prop_b(const Props &p, const char *name) {
    const Val *v = prop(p, name);
    return v != nullptr && v->i != 0;
}

// ---- errors --------------------------------------------------------------

struct CallError {
    int r = 0;
    std::string name, message;
    uint64_t limit_us = 0; // the time the call had (0: the call time-out)
};

inline bool bluez_absent(const CallError &e) {
    return e.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           e.name == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

// bluetoothd's answer to a connect of a service it finds none of on the
// device: NotAvailable (br-connection-profile-unavailable), or
// BREDR.ProfileUnavailable in the newest daemons.
inline bool profile_unavailable(const CallError &e) {
    return e.name == "org.bluez.Error.NotAvailable" || e.name == "org.bluez.Error.BREDR.ProfileUnavailable";
}

// A connect ended because the adapter went off (or was reset).
inline std::string powered_off_while_connecting(const std::string &kind, const std::string &adapter,
                                                const std::string &target, const std::string &why) {
    return kind + ": " + (adapter.empty() ? "the adapter" : "adapter " + adapter) +
           " was powered off (or reset) while connecting " + target + " (" + why +
           "): power it on (bluetoothctl power on) and try again";
}

// What a failed call means to the person who set the device up.  adapter
// names the adapter the target is paired with, when the caller knows it is.
// The reasons are bluetoothd 5.66's (its src/error.h).
inline std::string explain(const char *kind, const std::string &what, const std::string &target,
                           const CallError &e, const std::string &adapter = "") {
    std::string detail = e.name.empty() ? std::string(std::strerror(e.r < 0 ? -e.r : e.r)) : e.name;
    if (!e.message.empty()) {
        detail += ": " + e.message;
    }
    std::string k = kind;
    if (e.r == -ETIMEDOUT || e.name == "org.freedesktop.DBus.Error.Timeout" ||
        e.name == "org.freedesktop.DBus.Error.NoReply") {
        return k + ": org.bluez did not answer " + what + " within " +
               std::to_string((e.limit_us != 0 ? e.limit_us : timeout_us()) / 1000) + " ms";
    }
    if (bluez_absent(e)) {
        return k + ": org.bluez is not on the bus (is bluetoothd running?)";
    }
    if (e.name == "org.bluez.Error.NotAuthorized" || e.name == "org.freedesktop.DBus.Error.AccessDenied") {
        return k + ": " + what + " not allowed by org.bluez (" + detail +
               "): the service's user needs the rights to use Bluetooth (the bluetooth group)";
    }
    if (e.name == "org.bluez.Error.NotReady") {
        return k + ": adapter not ready (" + detail + "): is it powered on (bluetoothctl power on)?";
    }
    if (e.name == "org.freedesktop.DBus.Error.UnknownObject" || e.name == "org.bluez.Error.DoesNotExist") {
        return k + ": no device " + target + " (" + detail + ")";
    }
    bool connecting = what == "Connect" || what == "ConnectProfile";
    if (connecting && !target.empty()) {
        // Failed carries bluetoothd's reason (br-connection-*, le-connection-*).
        const std::string &why = e.message;
        auto has = [&why](const char *part) { return why.find(part) != std::string::npos; };
        // An LE connect already under way is refused with the error's own
        // text ("Operation already in progress").
        if (e.name == "org.bluez.Error.InProgress" || has("-busy") || has("already in progress")) {
            return k + ": " + target + " is already being connected (" + detail + "): try again in a moment";
        }
        if (e.name == "org.bluez.Error.AlreadyConnected" || has("already-connected")) {
            return k + ": " + target + " is connected already (" + detail +
                   "), perhaps to another program: bluetoothctl disconnect " + target;
        }
        // Daemons after 5.66 name a lost pairing; 5.66 has no name for it
        // and answers "br-connection-unknown".
        if (has("key-missing")) {
            return k + ": " + target + " lost its pairing with this machine (" + why +
                   "): remove it (bluetoothctl remove " + target + ") and pair it again";
        }
        if (has("br-connection-unknown")) {
            return k + ": " + target + " could not be connected (" + why + ")" +
                   (adapter.empty() ? ": if it was paired, it"
                                    : " though it is paired with adapter " + adapter + ": it") +
                   " may have lost its pairing with this machine; remove it (bluetoothctl remove " + target +
                   ") and pair it again";
        }
        // The connect was ended by this side: the adapter went off (or was
        // reset) while paging the device.
        if (has("aborted-by-local")) {
            return powered_off_while_connecting(k, adapter, target, why);
        }
        // 5.66 answers a connect cut short by this side "br-connection-
        // canceled", an LE connect too: the link went again before it was set
        // up, or someone called Disconnect or RemoveDevice meanwhile.
        if (has("connection-canceled")) {
            return k + ": the connect of " + target + " was cut short (" + why +
                   "): the link went again before it was set up, or the device was disconnected or removed "
                   "meanwhile; try again";
        }
        // 5.66 ends every LE connect that fails with "le-connection-abort-by-
        // local", whatever the cause.
        if (has("le-connection-abort-by-local")) {
            return k + ": " + target + " did not answer (" + why +
                   "): is it on, in range and not connected to another host? (a reader paired before that "
                   "lost its pairing answers so too: remove it and pair it again)";
        }
        if (has("page-timeout") || has("connection-timeout")) {
            return k + ": " + target + " did not answer (" + why +
                   "): is it on, in range and not connected to another host?";
        }
        if (has("refused") || has("aborted-by-remote")) {
            return k + ": connection to " + target + " refused (" + why +
                   "): the device is busy with another host or turned its Bluetooth off";
        }
        if (has("adapter-not-powered")) {
            return k + ": the adapter is powered off (" + why + "): bluetoothctl power on";
        }
        if (has("profile-unavailable") || has("sdp-search") || profile_unavailable(e)) {
            return k + ": " + target + " offers no service to connect (" + detail + "): bluetoothctl info " +
                   target + " lists those it offers";
        }
    }
    if (connecting && !target.empty()) {
        return k + ": could not connect " + target + " (" + detail + ")";
    }
    return k + ": " + what + " failed (" + detail + ")";
}

inline BusPtr open_bus(const char *kind, std::string *why) {
    sd_bus *b = nullptr;
    int r = 0;
    const char *addr = std::getenv("ORDANEL_BLUEZ_BUS");
    std::string where = addr != nullptr && *addr != '\0' ? std::string("bus ") + addr : "system bus";
    if (addr != nullptr && *addr != '\0') {
        r = sd_bus_new(&b);
        if (r >= 0) {
            r = sd_bus_set_address(b, addr);
        }
        if (r >= 0) {
            r = sd_bus_set_bus_client(b, 1);
        }
        if (r >= 0) {
            r = sd_bus_start(b);
        }
    } else {
        r = sd_bus_open_system(&b);
    }
    if (r < 0) {
        sd_bus_unref(b);
        *why = std::string(kind) + ": no " + where + " (" + std::strerror(-r) + ")";
        return {};
    }
    sd_bus_set_method_call_timeout(b, timeout_us());
    return BusPtr(b);
}

// ---- a bus with a thread -------------------------------------------------

// One bus connection and the thread that alone uses it.  Calls made on the
// thread wait for their answer while still noticing a stop, so closing a
// link never waits for BlueZ.
class Worker {
  public:
    Worker() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;
    ~Worker() {
        stop();
        if (wake_ >= 0) {
            ::close(wake_);
        }
    }

    void start(std::function<void()> setup) {
        thread_ = std::thread([this, setup = std::move(setup)] { run(setup); });
    }
    // Runs fn on the thread (dropped once stopping).
    void post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> lk(m_);
            tasks_.push_back(std::move(fn));
        }
        kick();
    }
    // Runs last (a goodbye to BlueZ), then the thread ends; joins it.
    void stop(std::function<void()> last = nullptr) {
        {
            std::lock_guard<std::mutex> lk(m_);
            if (!last_set_) {
                last_ = std::move(last);
                last_set_ = true;
            }
        }
        stopping_ = true;
        kick();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool stopping() const { return stopping_.load(); }

    sd_bus *bus() { return bus_.get(); }
    void set_bus(BusPtr b) { bus_ = std::move(b); }

    // A method call answered within usec (0: the time-out).  On the thread.
    bool call(sd_bus_message *m, MsgPtr *reply, CallError *err, uint64_t usec = 0) {
        uint64_t limit = usec != 0 ? usec : timeout_us();
        struct Wait {
            bool done = false;
            MsgPtr reply;
            CallError err;
        } w;
        sd_bus_slot *slot = nullptr;
        int r = sd_bus_call_async(
            bus(), &slot, m,
            [](sd_bus_message *rep, void *ud, sd_bus_error *) -> int {
                auto *wt = static_cast<Wait *>(ud);
                wt->done = true;
                if (sd_bus_message_is_method_error(rep, nullptr)) {
                    const sd_bus_error *e = sd_bus_message_get_error(rep);
                    wt->err.r = -sd_bus_message_get_errno(rep);
                    wt->err.name = e != nullptr && e->name != nullptr ? e->name : "";
                    wt->err.message = e != nullptr && e->message != nullptr ? e->message : "";
                } else {
                    wt->reply.reset(sd_bus_message_ref(rep));
                }
                return 0;
            },
            &w, limit);
        if (r < 0) {
            err->r = r;
            return false;
        }
        while (!w.done && !stopping_) {
            if (!pump(&w.done)) {
                w.err.r = -ECONNRESET;
                break;
            }
        }
        sd_bus_slot_unref(slot);
        if (!w.done) {
            err->r = w.err.r != 0 ? w.err.r : -ECANCELED;
            return false;
        }
        if (!w.reply) {
            *err = w.err;
            err->limit_us = limit;
            return false;
        }
        if (reply != nullptr) {
            *reply = std::move(w.reply);
        }
        return true;
    }

    // A new method call of org.bluez.
    MsgPtr method(const std::string &path, const char *iface, const char *member) {
        sd_bus_message *m = nullptr;
        if (sd_bus_message_new_method_call(bus(), &m, kBluez, path.c_str(), iface, member) < 0) {
            return {};
        }
        return MsgPtr(m);
    }

    // Sets what the thread does when the bus connection breaks.
    std::function<void()> on_bus_lost;

  private:
    void kick() {
        if (wake_ >= 0) {
            uint64_t one = 1;
            ssize_t n = ::write(wake_, &one, sizeof one);
            (void)n;
        }
    }

    // Handles what the bus has, then, unless that was what *done waits
    // for, waits for more (or a task or a stop).  False once the bus
    // connection is gone.
    bool pump(const bool *done) {
        int r;
        while ((r = sd_bus_process(bus(), nullptr)) > 0) {
        }
        if (r < 0) {
            return false;
        }
        // A stop's wake-up may have been taken by a call of a task that
        // then gave up: the flag, set before the wake-up, still says so.
        if ((done != nullptr && *done) || stopping_) {
            return true;
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus()), static_cast<short>(sd_bus_get_events(bus())), 0},
                         {wake_, POLLIN, 0}};
        uint64_t until = 0;
        int ms = -1;
        if (sd_bus_get_timeout(bus(), &until) > 0 && until != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            uint64_t n =
                static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
            ms = until > n ? static_cast<int>((until - n + 999) / 1000) : 0;
        }
        if (::poll(fds, 2, ms) > 0 && (fds[1].revents & POLLIN) != 0) {
            uint64_t c = 0;
            ssize_t n = ::read(wake_, &c, sizeof c);
            (void)n;
        }
        return true;
    }

    void run(const std::function<void()> &setup) {
        setup();
        bool alive = bus() != nullptr;
        while (alive && !stopping_) {
            std::deque<std::function<void()>> now;
            {
                std::lock_guard<std::mutex> lk(m_);
                now.swap(tasks_);
            }
            for (auto &fn : now) {
                if (!stopping_) {
                    fn();
                }
            }
            alive = pump(nullptr);
        }
        if (!alive && !stopping_ && on_bus_lost) {
            on_bus_lost();
        }
        std::function<void()> last;
        {
            std::lock_guard<std::mutex> lk(m_);
            last = std::move(last_);
            tasks_.clear();
        }
        if (last && bus() != nullptr) {
            last();
        }
        bus_.reset(); // flushes what the goodbye sent
    }

    int wake_ = -1;
    std::thread thread_;
    std::mutex m_;
    std::deque<std::function<void()>> tasks_;
    std::function<void()> last_;
    bool last_set_ = false;
    std::atomic<bool> stopping_{false};
    BusPtr bus_;
};

// Calls handler with each NameOwnerChanged of org.bluez (name, old owner,
// new owner): bluetoothd stopped, crashed or started.  The match lasts as
// long as the bus.
inline int watch_owner(sd_bus *bus, sd_bus_message_handler_t handler, void *ud) {
    return sd_bus_add_match(bus, nullptr,
                            "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                            "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
                            handler, ud);
}

// The owners a NameOwnerChanged names ("" for none).
inline bool read_owners(sd_bus_message *m, std::string *was, std::string *now) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) {
        return false;
    }
    *was = old_owner;
    *now = new_owner;
    return true;
}

// Sends a call whose answer nobody waits for (a goodbye).
inline void send_only(Worker &w, const std::string &path, const char *iface, const char *member) {
    MsgPtr m = w.method(path, iface, member);
    if (m) {
        sd_bus_message_set_expect_reply(m.get(), 0);
        sd_bus_send(w.bus(), m.get(), nullptr);
    }
}

// ---- finding the adapter and the device ---------------------------------

struct Device {
    std::string adapter, adapter_name, path;
    Props props;
};

inline bool get_objects(Worker *w, sd_bus *bus, const char *kind, Objects &objs, std::string *why,
                        uint64_t usec = 0) {
    sd_bus_message *raw = nullptr;
    MsgPtr reply;
    CallError e;
    bool ok = false;
    if (w != nullptr) {
        MsgPtr m = w->method("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
        ok = m && w->call(m.get(), &reply, &e, usec);
    } else {
        sd_bus_error err{}; // SD_BUS_ERROR_NULL, without its C compound literal
        e.r = sd_bus_call_method(bus, kBluez, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                                 &err, &raw, "");
        ok = e.r >= 0;
        reply.reset(raw);
        e.name = err.name != nullptr ? err.name : "";
        e.message = err.message != nullptr ? err.message : "";
        sd_bus_error_free(&err);
    }
    if (!ok) {
        if (e.name.empty() &&
            (e.r == -ECONNREFUSED || e.r == -ENOENT || e.r == -ECONNRESET || e.r == -ENOTCONN)) {
            *why = std::string(kind) + ": no system bus (" + std::strerror(-e.r) + ")";
        } else {
            *why = explain(kind, "GetManagedObjects", "", e);
        }
        return false;
    }
    if (read_objects(reply.get(), objs) < 0) {
        *why = std::string(kind) + ": org.bluez sent an object list that could not be read";
        return false;
    }
    return true;
}

// The first adapter, powered.
inline bool find_adapter(const Objects &objs, const char *kind, std::string *path, std::string *why) {
    for (const auto &[p, ifaces] : objs) {
        auto it = ifaces.find("org.bluez.Adapter1");
        if (it == ifaces.end()) {
            continue;
        }
        std::string name = p.substr(p.rfind('/') + 1);
        if (!prop_b(it->second, "Powered")) {
            *why = std::string(kind) + ": adapter " + name + " is powered off";
            return false;
        }
        *path = p;
        return true;
    }
    *why = std::string(kind) + ": no adapter (org.bluez has no Adapter1)";
    return false;
}

// What is left until deadline, in microseconds (1 ms at least, so that a
// call made at the last moment still goes out and times out).
inline uint64_t left_us(std::chrono::steady_clock::time_point deadline) {
    auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return us > 1000 ? static_cast<uint64_t>(us) : uint64_t{1000};
}

// Seconds since the process that owns org.bluez started, as the bus names
// the process and the process table tells its start; negative when either
// cannot tell (another PID namespace, say).
inline double bluez_age_s(Worker *w, uint64_t usec) {
    sd_bus_message *raw = nullptr;
    if (sd_bus_message_new_method_call(w->bus(), &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "GetConnectionUnixProcessID") < 0) {
        return -1;
    }
    MsgPtr m(raw);
    MsgPtr reply;
    CallError e;
    uint32_t pid = 0;
    if (sd_bus_message_append(m.get(), "s", kBluez) < 0 || !w->call(m.get(), &reply, &e, usec) ||
        sd_bus_message_read(reply.get(), "u", &pid) < 0 || pid == 0) {
        return -1;
    }
    std::string stat;
    {
        FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
        if (f == nullptr) {
            return -1;
        }
        char buf[1024];
        size_t n = std::fread(buf, 1, sizeof buf, f);
        std::fclose(f);
        stat.assign(buf, n);
    }
    // The command name may hold spaces and parentheses: the fields count
    // from the last ')'; the start time (in clock ticks since boot) is the
    // 22nd field, the 20th after it.
    size_t at = stat.rfind(')');
    if (at == std::string::npos) {
        return -1;
    }
    at += 1;
    for (int field = 0; field < 19; ++field) {
        at = stat.find(' ', at + 1);
        if (at == std::string::npos) {
            return -1;
        }
    }
    char *end = nullptr;
    unsigned long long ticks = std::strtoull(stat.c_str() + at + 1, &end, 10);
    long hz = sysconf(_SC_CLK_TCK);
    timespec now{};
    if (end == stat.c_str() + at + 1 || hz <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
        return -1;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 -
           static_cast<double>(ticks) / static_cast<double>(hz);
}

// How long a bluetoothd that has just started may take to set up its
// adapter and power it.
constexpr double kBluezSettleS = 10.0;

// The object list, once org.bluez shows a powered adapter.  bluetoothd owns
// its name before it has set up its adapters, and the bus may start it on
// the very call that asks it: right after a (re)start there may be no
// adapter yet, or one not yet powered.  A daemon that started moments ago is
// given until it has had its few seconds, or until the deadline; then the
// caller's look for the adapter says what is missing.  On the worker.
inline bool settled_objects(Worker *w, const char *kind, Objects &objs, std::string *why,
                            std::chrono::steady_clock::time_point deadline) {
    if (!get_objects(w, nullptr, kind, objs, why, left_us(deadline))) {
        return false;
    }
    std::string adapter, missing;
    if (find_adapter(objs, kind, &adapter, &missing)) {
        return true;
    }
    double age = bluez_age_s(w, left_us(deadline));
    if (age < 0 || age >= kBluezSettleS) {
        return true;
    }
    auto until =
        std::min(deadline, std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(static_cast<int64_t>((kBluezSettleS - age) * 1000)));
    while (!w->stopping() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Objects again;
        if (!get_objects(w, nullptr, kind, again, why, left_us(deadline))) {
            return false;
        }
        objs.swap(again);
        if (find_adapter(objs, kind, &adapter, &missing)) {
            return true;
        }
    }
    return true;
}

// The adapter's device of this address (either case), or for BLE of this
// name or offering this service.  bluetoothd keeps every LE device it once
// connected, gone or not, so a BLE match by name or service counts only when
// it is connected or heard now (RSSI is there only while a discovery hears
// it); a match that is neither leaves d->path empty and says so in why.
inline bool find_device(const Objects &objs, const std::string &loc, bool ble, const char *kind, Device *d,
                        std::string *why) {
    if (!find_adapter(objs, kind, &d->adapter, why)) {
        return false;
    }
    d->adapter_name = d->adapter.substr(d->adapter.rfind('/') + 1);
    std::string want = lower(loc);
    const std::string *by_other = nullptr, *unheard = nullptr;
    for (const auto &[p, ifaces] : objs) {
        auto it = ifaces.find("org.bluez.Device1");
        if (it == ifaces.end() || prop_s(it->second, "Adapter") != d->adapter) {
            continue;
        }
        const Props &pr = it->second;
        if (lower(prop_s(pr, "Address")) == want) {
            d->path = p;
            d->props = pr;
            return true;
        }
        if (ble && by_other == nullptr) {
            const Val *u = prop(pr, "UUIDs");
            bool offers =
                u != nullptr && std::find(u->list.begin(), u->list.end(), long_uuid(loc)) != u->list.end();
            if (prop_s(pr, "Name") == loc || prop_s(pr, "Alias") == loc || offers) {
                if (prop_b(pr, "Connected") || prop(pr, "RSSI") != nullptr) {
                    by_other = &p;
                } else if (unheard == nullptr) {
                    unheard = &p;
                }
            }
        }
    }
    if (by_other != nullptr) {
        d->path = *by_other;
        d->props = objs.at(*by_other).at("org.bluez.Device1");
        return true;
    }
    if (unheard != nullptr) {
        *why = std::string(kind) + ": no device " + loc + " heard by adapter " + d->adapter_name + " (" +
               prop_s(objs.at(*unheard).at("org.bluez.Device1"), "Address") + " is known but not heard now)";
        return false;
    }
    *why = std::string(kind) + ": no device " + loc + " known to adapter " + d->adapter_name +
           (ble ? "" : " (pair it first)");
    return false;
}

// Byte chunks that the event thread reads, with their metadata.
struct Chunk {
    std::string data;
    Q_io_meta_t meta{};
};

} // namespace corlane::io::bluez

#endif
