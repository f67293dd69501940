// Bluetooth classic and Bluetooth LE through BlueZ's D-Bus interface
// (org.bluez), with sd-bus as the client.
//
// Each link owns a bus connection and a thread of its own that does every
// D-Bus call of the link, so nothing here ever waits on the bus from an
// event thread.  Every call is asynchronous underneath with a bounded
// time-out, and a link that is closed stops its thread at once: a waiting
// call is abandoned rather than waited for.
//
// A Serial Port link (or one of another RFCOMM service a location names)
// asks BlueZ to connect the service and hands the socket BlueZ gives to the
// stream transport (io_stream.cpp), which reads and writes it like any
// other socket.  The client profile that receives those sockets is
// registered once per UUID for the whole process, on a bus connection of
// its own, and passes each to the link waiting for its device: bluetoothd
// gives every connection to the profile registered first.  A BLE link finds
// its device (discovering it when BlueZ does not know it, as with a reader
// nobody paired), connects it, finds the characteristics the driver names
// through the object manager, writes with WriteValue (chunked to the link's
// MTU) and takes notifications from PropertiesChanged; its whole open has
// 20 s.  A scan keeps what it heard while discovering, since BlueZ forgets
// every signal when discovery stops.
//
// ORDANEL_BLUEZ_BUS chooses the bus (a D-Bus address; the system bus when
// unset) and ORDANEL_BLUEZ_TIMEOUT_MS the time-out of each call (10 s).
#include "io_internal.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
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

using namespace corlane::io;
namespace ev = corlane::event;

namespace corlane::io::bluez {

constexpr const char *kSerialPortUuid = "00001101-0000-1000-8000-00805f9b34fb";
constexpr const char *kBluez = "org.bluez";

uint64_t timeout_us() {
    static const uint64_t us = [] {
        const char *e = std::getenv("ORDANEL_BLUEZ_TIMEOUT_MS");
        long ms = e != nullptr ? std::strtol(e, nullptr, 10) : 0;
        return static_cast<uint64_t>(ms > 0 ? ms : 10000) * 1000;
    }();
    return us;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A UUID in the long form BlueZ shows: 16- and 32-bit short forms grow the
// Bluetooth base UUID.
std::string long_uuid(const std::string &u) {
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
std::string parse_uuid(const std::string &u) {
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
bool not_serial(const std::string &uuid) {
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

int read_variant(sd_bus_message *m, Val &v) {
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
int read_props(sd_bus_message *m, Props &out) {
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
int read_objects(sd_bus_message *m, Objects &out) {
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

const Val *prop(const Props &p, const char *name) {
    auto it = p.find(name);
    return it != p.end() ? &it->second : nullptr;
}
std::string prop_s(const Props &p, const char *name) {
    const Val *v = prop(p, name);
    return v != nullptr ? v->s : "";
}
bool prop_b(const Props &p, const char *name) {
    const Val *v = prop(p, name);
    return v != nullptr && v->i != 0;
}

// ---- errors --------------------------------------------------------------

struct CallError {
    int r = 0;
    std::string name, message;
};

bool bluez_absent(const CallError &e) {
    return e.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           e.name == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

// What a failed call means to the person who set the device up.
std::string explain(const char *kind, const std::string &what, const std::string &target,
                    const CallError &e) {
    std::string detail = e.name.empty() ? std::string(std::strerror(e.r < 0 ? -e.r : e.r)) : e.name;
    if (!e.message.empty()) {
        detail += ": " + e.message;
    }
    std::string k = kind;
    if (e.r == -ETIMEDOUT || e.name == "org.freedesktop.DBus.Error.Timeout" ||
        e.name == "org.freedesktop.DBus.Error.NoReply") {
        return k + ": org.bluez did not answer " + what + " within " + std::to_string(timeout_us() / 1000) +
               " ms";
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
        if (e.name == "org.bluez.Error.InProgress" || has("-busy")) {
            return k + ": " + target + " is already being connected (" + detail + "): try again in a moment";
        }
        if (e.name == "org.bluez.Error.AlreadyConnected" || has("already-connected")) {
            return k + ": " + target + " is connected already (" + detail +
                   "), perhaps to another program: bluetoothctl disconnect " + target;
        }
        if (has("key-missing")) {
            return k + ": " + target + " lost its pairing with this machine (" + why +
                   "): remove it (bluetoothctl remove " + target + ") and pair it again";
        }
        if (has("page-timeout") || has("connection-timeout") || has("abort-by-local")) {
            return k + ": " + target + " did not answer (" + why +
                   "): is it on, in range and not connected to another host?";
        }
        if (has("refused") || has("abort-by-remote")) {
            return k + ": connection to " + target + " refused (" + why +
                   "): the device is busy with another host or turned its Bluetooth off";
        }
        if (has("adapter-not-powered")) {
            return k + ": the adapter is powered off (" + why + "): bluetoothctl power on";
        }
        if (has("profile-unavailable") || has("sdp-search") || e.name == "org.bluez.Error.NotAvailable") {
            return k + ": " + target + " offers no service to connect (" + detail + ")";
        }
    }
    if (connecting && !target.empty()) {
        return k + ": could not connect " + target + " (" + detail + ")";
    }
    return k + ": " + what + " failed (" + detail + ")";
}

BusPtr open_bus(const char *kind, std::string *why) {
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

    // A method call answered within the time-out.  On the thread.
    bool call(sd_bus_message *m, MsgPtr *reply, CallError *err, uint64_t usec = 0) {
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
            &w, usec != 0 ? usec : timeout_us());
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
        if (done != nullptr && *done) {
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

// Sends a call whose answer nobody waits for (a goodbye).
void send_only(Worker &w, const std::string &path, const char *iface, const char *member) {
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

bool get_objects(Worker *w, sd_bus *bus, const char *kind, Objects &objs, std::string *why) {
    sd_bus_message *raw = nullptr;
    MsgPtr reply;
    CallError e;
    bool ok = false;
    if (w != nullptr) {
        MsgPtr m = w->method("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
        ok = m && w->call(m.get(), &reply, &e);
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
bool find_adapter(const Objects &objs, const char *kind, std::string *path, std::string *why) {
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

// The adapter's device of this address (either case), or for BLE of this
// name or offering this service.
bool find_device(const Objects &objs, const std::string &loc, bool ble, const char *kind, Device *d,
                 std::string *why) {
    if (!find_adapter(objs, kind, &d->adapter, why)) {
        return false;
    }
    d->adapter_name = d->adapter.substr(d->adapter.rfind('/') + 1);
    std::string want = lower(loc);
    const std::string *by_other = nullptr;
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
                by_other = &p;
            }
        }
    }
    if (by_other != nullptr) {
        d->path = *by_other;
        d->props = objs.at(*by_other).at("org.bluez.Device1");
        return true;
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

// ---- Serial Port profile -------------------------------------------------

namespace corlane::io::bluez {

// bluetoothd makes one service of every registered profile on each device
// offering its UUID, and ConnectProfile connects the first of them: the
// socket goes to the profile registered first, whichever client asked.  So
// the process registers one client profile per UUID, once, on a bus
// connection of its own (the hub), and hands each NewConnection to the
// link waiting for the device it names.  The hub lives as long as its bus;
// bluetoothd drops its profiles when the process leaves the bus.

struct Spp;

class Hub {
  public:
    explicit Hub(std::string bus_address) : address_(std::move(bus_address)) {}
    Hub(const Hub &) = delete;
    Hub &operator=(const Hub &) = delete;
    ~Hub() {
        w_.stop([this] {
            for (auto &[uuid, reg] : regs_) {
                if (reg.state == Reg::kRegistered) {
                    MsgPtr m = w_.method("/org/bluez", "org.bluez.ProfileManager1", "UnregisterProfile");
                    if (m && sd_bus_message_append(m.get(), "o", reg.path.c_str()) >= 0) {
                        sd_bus_message_set_expect_reply(m.get(), 0);
                        sd_bus_send(w_.bus(), m.get(), nullptr);
                    }
                }
                if (reg.object != nullptr) {
                    reg.object = sd_bus_slot_unref(reg.object);
                }
            }
        });
        // A hub whose bus was lost never said goodbye: its thread is gone,
        // and its profile objects, which hold the bus, go here.
        for (auto &[uuid, reg] : regs_) {
            if (reg.object != nullptr) {
                reg.object = sd_bus_slot_unref(reg.object);
            }
        }
    }

    // The hub of the bus ORDANEL_BLUEZ_BUS names (the system bus when
    // unset); a new one when there is none or its bus was lost.
    static std::shared_ptr<Hub> get(std::string *why) {
        const char *addr = std::getenv("ORDANEL_BLUEZ_BUS");
        std::string key = addr != nullptr ? addr : "";
        static std::mutex m;
        static std::map<std::string, std::shared_ptr<Hub>> hubs;
        std::lock_guard<std::mutex> lk(m);
        std::erase_if(hubs, [&key](const auto &h) { return h.second->lost_ && h.first != key; });
        auto it = hubs.find(key);
        if (it != hubs.end() && !it->second->lost_) {
            return it->second;
        }
        auto hub = std::make_shared<Hub>(key);
        BusPtr bus = open_bus("Bluetooth", why);
        if (!bus) {
            return {};
        }
        hub->w_.set_bus(std::move(bus));
        Hub *raw = hub.get();
        hub->w_.on_bus_lost = [raw] { raw->bus_lost(); };
        hub->w_.start([] {});
        hubs[key] = hub;
        return hub;
    }

    // True when a profile for uuid is registered; otherwise registers one
    // and calls ready from the hub's thread with "" or why not.
    bool want(const std::string &uuid, std::function<void(const std::string &)> ready) {
        {
            std::lock_guard<std::mutex> lk(m_);
            Reg &reg = regs_[uuid];
            if (reg.state == Reg::kRegistered) {
                return true;
            }
            reg.ready.push_back(std::move(ready));
            if (reg.state == Reg::kRegistering) {
                return false;
            }
            reg.state = Reg::kRegistering;
        }
        w_.post([this, uuid] { register_profile(uuid); });
        return false;
    }

    // The link waits for, and then owns, the connections of uuid on the
    // device at device_path; forget ends that.
    void expect(Spp *link, const std::string &uuid, const std::string &device_path) {
        std::lock_guard<std::mutex> lk(m_);
        links_.push_back({link, uuid, device_path, false});
    }
    void forget(Spp *link) {
        std::lock_guard<std::mutex> lk(m_);
        links_.erase(
            std::remove_if(links_.begin(), links_.end(), [link](const Waiting &x) { return x.link == link; }),
            links_.end());
    }

  private:
    struct Reg {
        enum State { kNone, kRegistering, kRegistered } state = kNone;
        std::string path;
        sd_bus_slot *object = nullptr;
        std::vector<std::function<void(const std::string &)>> ready;
    };
    struct Waiting {
        Spp *link;
        std::string uuid, device_path;
        bool handed; // it has its socket
    };

    // On the hub's thread.
    void register_profile(const std::string &uuid) {
        std::string path;
        sd_bus_slot *object = nullptr;
        {
            // A profile bluetoothd released keeps its object and path.
            std::lock_guard<std::mutex> lk(m_);
            path = regs_[uuid].path;
            object = regs_[uuid].object;
        }
        std::string why;
        CallError e;
        MsgPtr m;
        if (object == nullptr) {
            path = "/org/ordanel/bluetooth/profile" + std::to_string(++counter_);
        }
        if (object == nullptr &&
            sd_bus_add_object(w_.bus(), &object, path.c_str(), on_profile_call, this) < 0) {
            why = "Bluetooth: the client profile for " + uuid + " could not be set up";
        } else if (!(m = w_.method("/org/bluez", "org.bluez.ProfileManager1", "RegisterProfile")) ||
                   sd_bus_message_append(m.get(), "os", path.c_str(), uuid.c_str()) < 0 ||
                   sd_bus_message_append(m.get(), "a{sv}", 3, "Role", "s", "client", "Name", "s",
                                         "ordanel serial port", "AutoConnect", "b", 0) < 0) {
            why = "Bluetooth: RegisterProfile could not be built";
        } else if (!w_.call(m.get(), nullptr, &e)) {
            why = explain("Bluetooth", "RegisterProfile", "", e);
        }
        std::vector<std::function<void(const std::string &)>> ready;
        {
            std::lock_guard<std::mutex> lk(m_);
            Reg &reg = regs_[uuid];
            ready.swap(reg.ready);
            reg.path = path;
            reg.object = object;
            // After a failure the next link tries again.
            reg.state = why.empty() ? Reg::kRegistered : Reg::kNone;
        }
        for (auto &r : ready) {
            r(why);
        }
    }

    std::string uuid_of(const char *path) {
        for (auto &[uuid, reg] : regs_) {
            if (reg.path == path) {
                return uuid;
            }
        }
        return "";
    }

    static int on_profile_call(sd_bus_message *m, void *ud, sd_bus_error *);

    void bus_lost() {
        std::vector<std::function<void(const std::string &)>> ready;
        {
            std::lock_guard<std::mutex> lk(m_);
            lost_ = true;
            for (auto &[uuid, reg] : regs_) {
                for (auto &r : reg.ready) {
                    ready.push_back(std::move(r));
                }
                reg.ready.clear();
            }
        }
        for (auto &r : ready) {
            r("Bluetooth: the bus connection to org.bluez was lost");
        }
    }

    std::string address_;
    std::mutex m_;
    std::map<std::string, Reg> regs_; // by long UUID
    std::vector<Waiting> links_;      // in the order they asked
    unsigned counter_ = 0;
    std::atomic<bool> lost_{false};
    Worker w_; // last: its thread stops before the rest goes
};

struct Spp {
    std::string address;
    std::string uuid = kSerialPortUuid; // long form, lower case
    SppConnected done;
    SppDropped dropped;
    std::string device_path;
    std::shared_ptr<Hub> hub;
    std::atomic<bool> reported{false};
    // How the hub's thread reaches this link's thread: shut before the
    // link stops, so nothing is posted to a worker that is going.
    struct Door {
        std::mutex m;
        Worker *w = nullptr;
    };
    std::shared_ptr<Door> door = std::make_shared<Door>();
    Worker w; // last: its thread stops before the rest goes

    // Once: the socket or why not.  From the link's thread or the hub's.
    void report(int fd, const std::string &err) {
        if (reported.exchange(true)) {
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        done(fd, err);
    }

    // On the link's thread.
    void setup() {
        std::string why;
        BusPtr bus = open_bus("Bluetooth", &why);
        if (!bus) {
            report(-1, why);
            return;
        }
        w.set_bus(std::move(bus));
        Objects objs;
        Device d;
        if (!get_objects(&w, nullptr, "Bluetooth", objs, &why) ||
            !find_device(objs, address, false, "Bluetooth", &d, &why)) {
            report(-1, why);
            return;
        }
        if (!prop_b(d.props, "Paired")) {
            report(-1, "Bluetooth: " + address + " is not paired with adapter " + d.adapter_name +
                           " (pair it with bluetoothctl)");
            return;
        }
        // A device that lists its services must list this one (an empty
        // list is one not resolved yet: BlueZ then decides).
        const Val *offered = prop(d.props, "UUIDs");
        if (offered != nullptr && !offered->list.empty() &&
            std::none_of(offered->list.begin(), offered->list.end(),
                         [this](const std::string &x) { return lower(x) == uuid; })) {
            report(-1, offers_none());
            return;
        }
        device_path = d.path;
        hub = Hub::get(&why);
        if (!hub) {
            report(-1, why);
            return;
        }
        Spp *raw = this;
        bool ready = hub->want(uuid, [d = door, raw](const std::string &err) {
            std::lock_guard<std::mutex> lk(d->m);
            if (d->w != nullptr) {
                d->w->post([raw, err] { raw->connect(err); });
            }
        });
        if (ready) {
            connect("");
        }
    }

    // On the link's thread, once the profile is registered.
    void connect(const std::string &registered) {
        if (!registered.empty()) {
            report(-1, registered);
            return;
        }
        hub->expect(this, uuid, device_path);
        CallError e;
        MsgPtr m = w.method(device_path, "org.bluez.Device1", "ConnectProfile");
        if (!m || sd_bus_message_append(m.get(), "s", uuid.c_str()) < 0) {
            report(-1, "Bluetooth: ConnectProfile could not be built");
            return;
        }
        if (!w.call(m.get(), nullptr, &e)) {
            if (w.stopping()) {
                return;
            }
            // bluetoothd's answer when the device has no such service.
            report(-1, e.name == "org.bluez.Error.InvalidArguments"
                           ? offers_none()
                           : explain("Bluetooth", "ConnectProfile", address, e));
            return;
        }
        // BlueZ hands over the socket before it answers ConnectProfile.
        report(-1, "Bluetooth: " + address + " connected, but org.bluez handed over no socket");
    }

    std::string offers_none() const {
        return "Bluetooth: " + address + " offers no service " + uuid + " (bluetoothctl info " + address +
               " lists those it offers)";
    }

    void goodbye() {
        if (!device_path.empty() && reported) {
            MsgPtr m = w.method(device_path, "org.bluez.Device1", "DisconnectProfile");
            if (m && sd_bus_message_append(m.get(), "s", uuid.c_str()) >= 0) {
                sd_bus_message_set_expect_reply(m.get(), 0);
                sd_bus_send(w.bus(), m.get(), nullptr);
            }
        }
    }

    Spp() = default;
    Spp(const Spp &) = delete;
    Spp &operator=(const Spp &) = delete;
    ~Spp() {
        {
            std::lock_guard<std::mutex> lk(door->m);
            door->w = nullptr;
        }
        w.stop([this] { goodbye(); });
        if (hub) {
            hub->forget(this);
        }
    }
};

int Hub::on_profile_call(sd_bus_message *m, void *ud, sd_bus_error *) {
    auto *hub = static_cast<Hub *>(ud);
    const char *member = sd_bus_message_get_member(m);
    const char *path = sd_bus_message_get_path(m);
    if (member == nullptr || path == nullptr) {
        return 0;
    }
    if (std::strcmp(member, "NewConnection") == 0 || std::strcmp(member, "RequestDisconnection") == 0) {
        bool fresh = member[0] == 'N';
        const char *dev = nullptr;
        int fd = -1;
        if ((fresh ? sd_bus_message_read(m, "oh", &dev, &fd) : sd_bus_message_read(m, "o", &dev)) < 0) {
            return sd_bus_reply_method_errorf(m, "org.bluez.Error.Rejected", "unreadable call");
        }
        std::lock_guard<std::mutex> lk(hub->m_);
        std::string uuid = hub->uuid_of(path);
        if (fresh) {
            // The first link waiting for this device takes the socket.
            for (Waiting &x : hub->links_) {
                if (!x.handed && x.uuid == uuid && x.device_path == dev) {
                    // The message owns its descriptor; ours is a copy.
                    int mine = fcntl(fd, F_DUPFD_CLOEXEC, 3);
                    if (mine < 0) {
                        break;
                    }
                    x.handed = true;
                    x.link->report(mine, "");
                    sd_bus_reply_method_return(m, "");
                    return 1;
                }
            }
            // Nobody asked for it: bluetoothd closes it.
            return sd_bus_reply_method_errorf(m, "org.bluez.Error.Rejected", "no link waits for %s", dev);
        }
        sd_bus_reply_method_return(m, "");
        for (Waiting &x : hub->links_) {
            if (x.handed && x.uuid == uuid && x.device_path == dev) {
                x.link->dropped("Bluetooth: " + x.link->address + " disconnected");
            }
        }
        return 1;
    }
    if (std::strcmp(member, "Release") == 0) {
        sd_bus_reply_method_return(m, "");
        // bluetoothd let the profile go: the next link registers it again.
        std::lock_guard<std::mutex> lk(hub->m_);
        for (auto &[uuid, reg] : hub->regs_) {
            if (reg.path == path && reg.state == Reg::kRegistered) {
                reg.state = Reg::kNone;
                break;
            }
        }
        return 1;
    }
    return 0;
}

} // namespace corlane::io::bluez

namespace corlane::io {

struct SppLink : bluez::Spp {};

std::shared_ptr<SppLink> bluez_spp_connect(const std::string &location, SppConnected done,
                                           SppDropped dropped) {
    auto s = std::make_shared<SppLink>();
    // "address" or "address,service UUID".
    size_t comma = location.find(',');
    s->address = location.substr(0, comma);
    std::string service = comma == std::string::npos ? "" : location.substr(comma + 1);
    service.erase(0, service.find_first_not_of(" \t"));
    service.erase(service.find_last_not_of(" \t") + 1);
    s->done = std::move(done);
    s->dropped = std::move(dropped);
    s->door->w = &s->w; // before its thread starts
    bluez::Spp *raw = s.get();
    if (!service.empty()) {
        std::string uuid = bluez::parse_uuid(service);
        std::string why;
        if (uuid.empty()) {
            why = "Bluetooth: '" + service + "' is not a service UUID";
        } else if (bluez::not_serial(uuid)) {
            why = "Bluetooth: service " + uuid +
                  " is not a serial (RFCOMM) service; a Bluetooth link carries serial services such as the "
                  "Serial Port (" +
                  bluez::kSerialPortUuid + ")";
        }
        if (!why.empty()) {
            // Reported from the link's thread, as every outcome is.
            s->w.start([raw, why] { raw->report(-1, why); });
            return s;
        }
        s->uuid = uuid;
    }
    s->w.on_bus_lost = [raw] {
        if (raw->reported) {
            raw->dropped("Bluetooth: the bus connection to org.bluez was lost");
        } else {
            raw->report(-1, "Bluetooth: the bus connection to org.bluez was lost");
        }
    };
    s->w.start([raw] { raw->setup(); });
    return s;
}

} // namespace corlane::io

// ---- Bluetooth LE --------------------------------------------------------

namespace corlane::io::bluez {

struct Gatt {
    std::string path;
    size_t mtu = 23;
};

// A write or a subscription waiting for the worker, in order.
struct BleOp {
    std::string data;
    Q_io_meta_t meta{};
};

struct Ble : Transport {
    std::string location;
    uint64_t open_ms = 20000; // the whole open: discovery, connect, services
    ev::Core *core = nullptr;
    uint64_t gen = 0; // the event thread's: bumps on every start and close

    // Shared between the event thread and the worker.
    std::mutex m;
    std::deque<Chunk> rx;
    size_t queued = 0; // bytes given to the worker, not yet written
    bool open = false;

    // The worker's own.
    std::unique_ptr<Worker> w;
    std::string device_path;
    std::string discovering_on;                                // the adapter a discovery of the open runs on
    std::map<std::pair<std::string, std::string>, Gatt> chars; // (service, characteristic), long UUIDs
    std::map<std::string, Q_io_meta_t> subscribed;             // path -> the route as the driver named it
    std::deque<BleOp> ops;
    bool busy = false;
    sd_bus_slot *match = nullptr;

    ~Ble() override { stop_worker(); }

    void stop_worker() {
        if (!w) {
            return;
        }
        ++gen;
        w->stop([this] {
            if (match != nullptr) {
                match = sd_bus_slot_unref(match);
            }
            if (!device_path.empty()) {
                send_only(*w, device_path, "org.bluez.Device1", "Disconnect");
            }
            if (!discovering_on.empty()) {
                send_only(*w, discovering_on, "org.bluez.Adapter1", "StopDiscovery");
            }
        });
        w.reset();
        device_path.clear();
        discovering_on.clear();
        chars.clear();
        subscribed.clear();
        ops.clear();
        busy = false;
    }

    // Runs fn on the event thread while the object lives and the worker
    // that asked is still its worker.
    uint64_t worker_gen = 0; // the worker's copy of gen
    void to_loop(std::function<void(Ble &)> fn) {
        std::weak_ptr<Transport> weak = weak_from_this();
        uint64_t g = worker_gen;
        ev::core_post(core, [weak, fn, g] {
            auto s = weak.lock();
            if (s && s->io != nullptr && static_cast<Ble &>(*s).gen == g) {
                fn(static_cast<Ble &>(*s));
            }
        });
    }

    // From the worker: the link is gone.
    void fail(const std::string &why, Q_event_type_t type) {
        to_loop([why, type](Ble &b) {
            {
                std::lock_guard<std::mutex> lk(b.m);
                if (!b.open && type != Q_EVENT_ERROR) {
                    return;
                }
                b.open = false;
            }
            b.stop_worker();
            set_error(b.io, why);
            transport_closed(b.io);
            raise(b.io, type);
        });
    }

    void deliver(Chunk c) {
        {
            std::lock_guard<std::mutex> lk(m);
            rx.push_back(std::move(c));
        }
        to_loop([](Ble &b) {
            if (b.is_open()) {
                raise(b.io, Q_EVENT_READ);
            }
        });
    }

    static int on_signal(sd_bus_message *msg, void *ud, sd_bus_error *) {
        auto *b = static_cast<Ble *>(ud);
        const char *path = sd_bus_message_get_path(msg);
        if (path == nullptr) {
            return 0;
        }
        const char *iface = nullptr;
        if (sd_bus_message_read_basic(msg, 's', &iface) < 0) {
            return 0;
        }
        Props changed;
        if (read_props(msg, changed) < 0) {
            return 0;
        }
        if (std::strcmp(iface, "org.bluez.GattCharacteristic1") == 0) {
            auto it = b->subscribed.find(path);
            const Val *v = prop(changed, "Value");
            if (it != b->subscribed.end() && v != nullptr && !v->s.empty()) {
                Chunk c;
                c.data = v->s;
                c.meta = it->second;
                c.meta.meta_only = false;
                c.meta.notify = false;
                c.meta.write_type = 0;
                c.meta.read_type = Q_IO_BLE_READ_DATA;
                b->deliver(std::move(c));
            }
        } else if (std::strcmp(iface, "org.bluez.Device1") == 0 && b->device_path == path) {
            const Val *v = prop(changed, "Connected");
            if (v != nullptr && v->i == 0) {
                b->fail("Bluetooth LE: " + b->location + " disconnected", Q_EVENT_DISCONNECTED);
            }
        }
        return 0;
    }

    // On the worker: a discovery on the LE transport (and of the service a
    // location that is a UUID names) until the device is heard or the open's
    // time is up.  why has the not-found text already.
    template <typename Left>
    bool discover(Device &d, std::chrono::steady_clock::time_point deadline, const Left &left,
                  std::string *why) {
        std::string service = parse_uuid(location);
        CallError e;
        MsgPtr m = w->method(d.adapter, "org.bluez.Adapter1", "SetDiscoveryFilter");
        int r = !m                ? -ENOMEM
                : service.empty() ? sd_bus_message_append(m.get(), "a{sv}", 1, "Transport", "s", "le")
                                  : sd_bus_message_append(m.get(), "a{sv}", 2, "Transport", "s", "le",
                                                          "UUIDs", "as", 1, service.c_str());
        if (r < 0) {
            *why = "Bluetooth LE: SetDiscoveryFilter could not be built";
            return false;
        }
        if (!w->call(m.get(), nullptr, &e, left())) {
            *why = explain("Bluetooth LE", "SetDiscoveryFilter", "", e);
            return false;
        }
        m = w->method(d.adapter, "org.bluez.Adapter1", "StartDiscovery");
        if (!m || !w->call(m.get(), nullptr, &e, left())) {
            *why = explain("Bluetooth LE", "StartDiscovery", "", e);
            return false;
        }
        discovering_on = d.adapter;
        auto started = std::chrono::steady_clock::now();
        std::string not_found = *why;
        bool found = false;
        while (!found && !w->stopping() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            Objects objs;
            if (!get_objects(w.get(), nullptr, "Bluetooth LE", objs, why)) {
                return false;
            }
            found = find_device(objs, location, true, "Bluetooth LE", &d, why);
        }
        // Connecting goes better with the radio no longer scanning.
        m = w->method(d.adapter, "org.bluez.Adapter1", "StopDiscovery");
        if (m && !w->stopping()) {
            w->call(m.get(), nullptr, &e, left());
            discovering_on.clear();
        }
        if (!found) {
            auto secs =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
            *why = not_found + ", and a discovery of " + std::to_string(secs.count()) +
                   " s heard none (is it on, in range and advertising?)";
        }
        return found;
    }

    // On the worker: connect the device and learn its characteristics.
    void setup() {
        std::string why;
        BusPtr bus = open_bus("Bluetooth LE", &why);
        if (!bus) {
            fail(why, Q_EVENT_ERROR);
            return;
        }
        w->set_bus(std::move(bus));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(open_ms);
        // What is left of the open's time, for one call (at most a call's own).
        auto left = [deadline] {
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(deadline -
                                                                            std::chrono::steady_clock::now())
                          .count();
            return std::min<uint64_t>(timeout_us(), us > 1000 ? static_cast<uint64_t>(us) : 1000);
        };
        Objects objs;
        Device d;
        if (!get_objects(w.get(), nullptr, "Bluetooth LE", objs, &why)) {
            fail(why, Q_EVENT_ERROR);
            return;
        }
        if (!find_device(objs, location, true, "Bluetooth LE", &d, &why)) {
            // BlueZ knows an LE device nobody paired only while and shortly
            // after a discovery hears it: discover it now.
            if (d.adapter.empty() || !discover(d, deadline, left, &why)) {
                if (!w->stopping()) {
                    fail(why, Q_EVENT_ERROR);
                }
                return;
            }
        }
        device_path = d.path;
        sd_bus_match_signal(w->bus(), &match, kBluez, nullptr, "org.freedesktop.DBus.Properties",
                            "PropertiesChanged", on_signal, this);
        CallError e;
        if (!prop_b(d.props, "Connected")) {
            MsgPtr m = w->method(device_path, "org.bluez.Device1", "Connect");
            if (!m || !w->call(m.get(), nullptr, &e, left())) {
                if (!w->stopping()) {
                    fail(explain("Bluetooth LE", "Connect", location, e), Q_EVENT_ERROR);
                }
                return;
            }
        }
        // The services may still be resolving right after the connect.
        auto until = deadline;
        for (;;) {
            objs.clear();
            if (!get_objects(w.get(), nullptr, "Bluetooth LE", objs, &why)) {
                fail(why, Q_EVENT_ERROR);
                return;
            }
            auto dev = objs.find(device_path);
            if (dev != objs.end() && prop_b(dev->second["org.bluez.Device1"], "ServicesResolved")) {
                break;
            }
            if (w->stopping()) {
                return;
            }
            if (std::chrono::steady_clock::now() > until) {
                fail("Bluetooth LE: the services of " + location + " were not resolved in time",
                     Q_EVENT_ERROR);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (const auto &[p, ifaces] : objs) {
            auto it = ifaces.find("org.bluez.GattCharacteristic1");
            if (it == ifaces.end() || p.compare(0, device_path.size() + 1, device_path + "/") != 0) {
                continue;
            }
            std::string service = prop_s(it->second, "Service");
            auto sv = objs.find(service);
            if (sv == objs.end()) {
                continue;
            }
            auto si = sv->second.find("org.bluez.GattService1");
            if (si == sv->second.end()) {
                continue;
            }
            Gatt g;
            g.path = p;
            const Val *mtu = prop(it->second, "MTU");
            if (mtu != nullptr && mtu->i > 3) {
                g.mtu = static_cast<size_t>(mtu->i);
            }
            chars[{lower(prop_s(si->second, "UUID")), lower(prop_s(it->second, "UUID"))}] = g;
        }
        to_loop([](Ble &b) {
            {
                std::lock_guard<std::mutex> lk(b.m);
                b.open = true;
            }
            b.io->peer_addr = b.location;
            raise(b.io, Q_EVENT_CONNECTED);
        });
    }

    // On the worker: the next write or subscription, one at a time.
    void next() {
        if (busy || ops.empty() || w == nullptr) {
            return;
        }
        BleOp op = std::move(ops.front());
        ops.pop_front();
        auto it = chars.find({long_uuid(op.meta.service_uuid), long_uuid(op.meta.characteristic_uuid)});
        if (it == chars.end()) {
            fail("Bluetooth LE: " + location + " has no characteristic " + op.meta.characteristic_uuid +
                     " in service " + op.meta.service_uuid,
                 Q_EVENT_ERROR);
            return;
        }
        const Gatt &g = it->second;
        bool subscribe = op.meta.meta_only || op.meta.write_type == Q_IO_BLE_WRITE_SET_NOTIFY;
        MsgPtr msg;
        if (subscribe) {
            msg = w->method(g.path, "org.bluez.GattCharacteristic1",
                            op.meta.notify ? "StartNotify" : "StopNotify");
        } else {
            msg = w->method(g.path, "org.bluez.GattCharacteristic1", "WriteValue");
            const char *type = op.meta.write_type == Q_IO_BLE_WRITE_PLAIN ? "command" : "request";
            if (msg && (sd_bus_message_append_array(msg.get(), 'y', op.data.data(), op.data.size()) < 0 ||
                        sd_bus_message_append(msg.get(), "a{sv}", 1, "type", "s", type) < 0)) {
                msg.reset();
            }
        }
        if (!msg) {
            fail("Bluetooth LE: a call could not be built", Q_EVENT_ERROR);
            return;
        }
        busy = true;
        auto *ctx = new BleOp(std::move(op));
        ctx->meta.write_type = subscribe ? Q_IO_BLE_WRITE_SET_NOTIFY : ctx->meta.write_type;
        pending_path = g.path;
        int r = sd_bus_call_async(w->bus(), nullptr, msg.get(), on_op_done, this, timeout_us());
        current.reset(ctx);
        if (r < 0) {
            busy = false;
            fail("Bluetooth LE: a call could not be sent (" + std::string(std::strerror(-r)) + ")",
                 Q_EVENT_ERROR);
        }
    }
    std::unique_ptr<BleOp> current;
    std::string pending_path;

    static int on_op_done(sd_bus_message *rep, void *ud, sd_bus_error *) {
        auto *b = static_cast<Ble *>(ud);
        b->busy = false;
        std::unique_ptr<BleOp> op = std::move(b->current);
        if (sd_bus_message_is_method_error(rep, nullptr)) {
            const sd_bus_error *e = sd_bus_message_get_error(rep);
            CallError ce;
            ce.r = -sd_bus_message_get_errno(rep);
            ce.name = e != nullptr && e->name != nullptr ? e->name : "";
            ce.message = e != nullptr && e->message != nullptr ? e->message : "";
            bool sub = op && op->meta.write_type == Q_IO_BLE_WRITE_SET_NOTIFY;
            b->fail(explain("Bluetooth LE", sub ? "StartNotify" : "WriteValue", b->location, ce),
                    Q_EVENT_ERROR);
            return 0;
        }
        if (op) {
            if (op->meta.write_type == Q_IO_BLE_WRITE_SET_NOTIFY) {
                if (op->meta.notify) {
                    b->subscribed[b->pending_path] = op->meta;
                } else {
                    b->subscribed.erase(b->pending_path);
                }
                Chunk c;
                c.meta = op->meta;
                c.meta.meta_only = true;
                c.meta.read_type = Q_IO_BLE_READ_NOTIFY_STATE;
                b->deliver(std::move(c));
            }
            size_t n = op->data.size();
            std::lock_guard<std::mutex> lk(b->m);
            b->queued -= std::min(b->queued, n);
        }
        b->next();
        return 0;
    }

    void start() override {
        core = io->core;
        {
            std::lock_guard<std::mutex> lk(m);
            rx.clear();
            queued = 0;
        }
        worker_gen = ++gen;
        w = std::make_unique<Worker>();
        w->on_bus_lost = [this] {
            fail("Bluetooth LE: the bus connection to org.bluez was lost", Q_EVENT_DISCONNECTED);
        };
        w->start([this] { setup(); });
    }

    int read(uint8_t *buf, size_t len, size_t *got, Q_io_meta_t *meta) override {
        std::lock_guard<std::mutex> lk(m);
        while (meta == nullptr && !rx.empty() && rx.front().data.empty()) {
            rx.pop_front();
        }
        if (rx.empty()) {
            return open ? Q_IO_WOULDBLOCK : Q_IO_DISCONNECT;
        }
        Chunk &c = rx.front();
        size_t n = std::min(c.data.size(), len);
        std::memcpy(buf, c.data.data(), n);
        if (meta != nullptr) {
            *meta = c.meta;
        }
        c.data.erase(0, n);
        if (c.data.empty()) {
            rx.pop_front();
        }
        *got = n;
        return Q_IO_SUCCESS;
    }

    int write(const uint8_t *data, size_t len, const Q_io_meta_t *meta) override {
        if (meta == nullptr || meta->characteristic_uuid[0] == '\0') {
            set_error(io, "Bluetooth LE: a write names no characteristic");
            return Q_IO_INVALID;
        }
        bool subscribe = meta->meta_only || meta->write_type == Q_IO_BLE_WRITE_SET_NOTIFY;
        std::vector<BleOp> parts;
        if (subscribe) {
            parts.push_back(BleOp{std::string(), *meta});
        } else {
            // Chunked to the characteristic's MTU on the worker, which knows
            // it; queued here whole.
            parts.push_back(BleOp{std::string(reinterpret_cast<const char *>(data), len), *meta});
        }
        {
            std::lock_guard<std::mutex> lk(m);
            if (!open) {
                return Q_IO_DISCONNECT;
            }
            if (queued > kMaxBuffered) {
                return Q_IO_WOULDBLOCK;
            }
            queued += len;
        }
        w->post([this, parts = std::move(parts)]() mutable {
            for (BleOp &p : parts) {
                if (p.data.empty()) {
                    ops.push_back(std::move(p));
                    continue;
                }
                auto it = chars.find({long_uuid(p.meta.service_uuid), long_uuid(p.meta.characteristic_uuid)});
                size_t chunk = it != chars.end() ? it->second.mtu - 3 : 20;
                for (size_t at = 0; at < p.data.size(); at += chunk) {
                    ops.push_back(BleOp{p.data.substr(at, chunk), p.meta});
                }
            }
            next();
        });
        return Q_IO_SUCCESS;
    }

    size_t pending() const override {
        std::lock_guard<std::mutex> lk(const_cast<std::mutex &>(m));
        return queued;
    }

    void close_graceful() override {
        {
            std::lock_guard<std::mutex> lk(m);
            if (!open) {
                return;
            }
            open = false;
        }
        stop_worker();
        std::weak_ptr<Transport> weak = weak_from_this();
        ev::core_post(core, [weak] {
            auto s = weak.lock();
            if (s && s->io != nullptr) {
                transport_closed(s->io);
                raise(s->io, Q_EVENT_DISCONNECTED);
            }
        });
    }

    void close_now() override {
        {
            std::lock_guard<std::mutex> lk(m);
            open = false;
        }
        stop_worker();
    }

    bool reconnect() override {
        close_now();
        start();
        return true;
    }

    bool is_open() const override {
        std::lock_guard<std::mutex> lk(const_cast<std::mutex &>(m));
        return open;
    }
};

// One call on a fresh bus, for the lists.
struct Oneshot {
    std::string why; // before bus: open_bus writes it
    BusPtr bus;
    explicit Oneshot(const char *kind) : bus(open_bus(kind, &why)) {}
    bool call(const char *kind, const std::string &path, const char *iface, const char *member,
              const char *what, const std::function<int(sd_bus_message *)> &append) {
        sd_bus_message *m = nullptr;
        if (sd_bus_message_new_method_call(bus.get(), &m, kBluez, path.c_str(), iface, member) < 0) {
            why = std::string(kind) + ": " + member + " could not be built";
            return false;
        }
        MsgPtr msg(m);
        if (append && append(m) < 0) {
            why = std::string(kind) + ": " + member + " could not be built";
            return false;
        }
        sd_bus_error err{}; // SD_BUS_ERROR_NULL, without its C compound literal
        sd_bus_message *reply = nullptr;
        CallError e;
        e.r = sd_bus_call(bus.get(), m, timeout_us(), &err, &reply);
        sd_bus_message_unref(reply);
        e.name = err.name != nullptr ? err.name : "";
        e.message = err.message != nullptr ? err.message : "";
        sd_bus_error_free(&err);
        if (e.r < 0) {
            why = explain(kind, what, "", e);
            return false;
        }
        return true;
    }
};

std::string field(std::string s) {
    std::replace(s.begin(), s.end(), '\t', ' ');
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

// A device as a scan saw it.
struct Seen {
    Props props; // of org.bluez.Device1
    std::string rssi;

    std::string line() const {
        const Val *u = prop(props, "UUIDs");
        std::string uuids;
        for (const std::string &x : u != nullptr ? u->list : std::vector<std::string>{}) {
            std::string l = lower(x);
            // Short forms where the UUID is one of the base's, as the
            // device families name their services.
            if (l.size() == 36 && l.compare(8, 28, "-0000-1000-8000-00805f9b34fb") == 0 &&
                l.compare(0, 4, "0000") == 0) {
                l = l.substr(4, 4);
            }
            std::transform(l.begin(), l.end(), l.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            uuids += (uuids.empty() ? "" : ",") + l;
        }
        std::string name = prop_s(props, "Name").empty() ? prop_s(props, "Alias") : prop_s(props, "Name");
        return prop_s(props, "Address") + "\t" + field(name) + "\t" + uuids + "\t" + rssi + "\n";
    }
};

// What the last scan on each bus saw, by device path.
struct SeenRecord {
    std::mutex m;
    std::map<std::string, std::map<std::string, Seen>> last; // by bus address ("" the system bus)
};
SeenRecord &seen_record() {
    static SeenRecord r;
    return r;
}

// The devices of one adapter as the signals of a discovery change them.
struct Watch {
    std::string adapter;
    bool discovering = false;
    std::map<std::string, Props> devices; // by path
    std::map<std::string, Seen> seen;     // those heard (or connected)

    void note(const std::string &path) {
        const Props &p = devices[path];
        if (prop_s(p, "Adapter") != adapter) {
            return;
        }
        const Val *rssi = prop(p, "RSSI");
        if (rssi != nullptr || prop_b(p, "Connected")) {
            Seen &s = seen[path];
            s.props = p;
            if (rssi != nullptr) {
                s.rssi = std::to_string(rssi->i);
            }
        } else if (auto it = seen.find(path); it != seen.end()) {
            it->second.props = p; // a name learnt later, say; the signal heard stays
        }
    }

    // Every device of an object list.
    void take(const Objects &objs) {
        for (const auto &[path, ifaces] : objs) {
            auto it = ifaces.find("org.bluez.Device1");
            if (it != ifaces.end()) {
                devices[path] = it->second;
                note(path);
            }
        }
    }

    static int on_added(sd_bus_message *m, void *ud, sd_bus_error *) {
        auto *w = static_cast<Watch *>(ud);
        const char *path = nullptr;
        if (sd_bus_message_read_basic(m, 'o', &path) < 0 ||
            sd_bus_message_enter_container(m, 'a', "{sa{sv}}") < 0) {
            return 0;
        }
        while (sd_bus_message_enter_container(m, 'e', "sa{sv}") > 0) {
            const char *iface = nullptr;
            Props p;
            if (sd_bus_message_read_basic(m, 's', &iface) < 0 || read_props(m, p) < 0 ||
                sd_bus_message_exit_container(m) < 0) {
                return 0;
            }
            if (std::strcmp(iface, "org.bluez.Device1") == 0) {
                w->devices[path] = p;
                w->note(path);
            }
        }
        return 0;
    }

    static int on_changed(sd_bus_message *m, void *ud, sd_bus_error *) {
        auto *w = static_cast<Watch *>(ud);
        const char *path = sd_bus_message_get_path(m);
        const char *iface = nullptr;
        Props changed;
        if (path == nullptr || sd_bus_message_read_basic(m, 's', &iface) < 0 ||
            std::strcmp(iface, "org.bluez.Device1") != 0 || read_props(m, changed) < 0) {
            return 0;
        }
        auto it = w->devices.find(path);
        if (it == w->devices.end()) {
            return 0;
        }
        for (auto &[k, v] : changed) {
            it->second[k] = v;
        }
        w->note(path);
        return 0;
    }
};

} // namespace corlane::io::bluez

namespace corlane::io {

std::shared_ptr<Transport> make_ble(const std::string &location, uint64_t open_ms) {
    using namespace bluez;
    auto t = std::make_shared<Ble>();
    t->location = location;
    if (open_ms > 0) {
        t->open_ms = open_ms;
    }
    return t;
}

// Paired devices, one "name\taddress\tservice name\tservice UUID" line
// each; a device offering the Serial Port shows with that service.
bool bluez_paired(std::string *out, std::string *why) {
    using namespace bluez;
    Oneshot o("Bluetooth");
    if (!o.bus) {
        *why = o.why;
        return false;
    }
    Objects objs;
    std::string adapter;
    if (!get_objects(nullptr, o.bus.get(), "Bluetooth", objs, why) ||
        !find_adapter(objs, "Bluetooth", &adapter, why)) {
        return false;
    }
    for (const auto &[p, ifaces] : objs) {
        auto it = ifaces.find("org.bluez.Device1");
        if (it == ifaces.end() || prop_s(it->second, "Adapter") != adapter || !prop_b(it->second, "Paired")) {
            continue;
        }
        const Props &pr = it->second;
        const Val *u = prop(pr, "UUIDs");
        bool spp =
            u != nullptr && std::find(u->list.begin(), u->list.end(), kSerialPortUuid) != u->list.end();
        std::string name = prop_s(pr, "Name").empty() ? prop_s(pr, "Alias") : prop_s(pr, "Name");
        *out += field(name) + "\t" + prop_s(pr, "Address") + "\t" + (spp ? "Serial Port" : "") + "\t" +
                (spp ? "00001101-0000-1000-8000-00805F9B34FB" : "") + "\n";
    }
    return true;
}

// A discovery on the LE transport for ms (none for 0), then the devices seen:
// "address\tname\tUUIDs,...\tRSSI".  bluetoothd forgets every RSSI when the
// last discovery stops, so what a scan sees is collected while it runs (the
// devices that appear, the signals that change, the objects read before the
// stop) and kept: a list asked without a scan answers what the last scan on
// this bus saw, with what the adapter hears or has connected now.
bool bluez_scan(uint64_t ms, std::string *out, std::string *why) {
    using namespace bluez;
    const char *kind = "Bluetooth LE";
    Oneshot o(kind);
    if (!o.bus) {
        *why = o.why;
        return false;
    }
    Objects objs;
    std::string adapter;
    if (!get_objects(nullptr, o.bus.get(), kind, objs, why) || !find_adapter(objs, kind, &adapter, why)) {
        return false;
    }
    const char *env = std::getenv("ORDANEL_BLUEZ_BUS");
    std::string bus_key = env != nullptr ? env : "";
    Watch watch;
    watch.adapter = adapter;
    watch.take(objs);
    if (ms > 0) {
        sd_bus_slot *added = nullptr, *changed = nullptr;
        sd_bus_match_signal(o.bus.get(), &added, kBluez, nullptr, "org.freedesktop.DBus.ObjectManager",
                            "InterfacesAdded", Watch::on_added, &watch);
        sd_bus_match_signal(o.bus.get(), &changed, kBluez, nullptr, "org.freedesktop.DBus.Properties",
                            "PropertiesChanged", Watch::on_changed, &watch);
        std::unique_ptr<sd_bus_slot, sd_bus_slot *(*)(sd_bus_slot *)> a(added, sd_bus_slot_unref),
            c(changed, sd_bus_slot_unref);
        if (!o.call(kind, adapter, "org.bluez.Adapter1", "SetDiscoveryFilter", "SetDiscoveryFilter",
                    [](sd_bus_message *m) {
                        return sd_bus_message_append(m, "a{sv}", 1, "Transport", "s", "le");
                    }) ||
            !o.call(kind, adapter, "org.bluez.Adapter1", "StartDiscovery", "StartDiscovery", nullptr)) {
            *why = o.why;
            return false;
        }
        watch.discovering = true;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int r;
            while ((r = sd_bus_process(o.bus.get(), nullptr)) > 0) {
            }
            auto left = until - std::chrono::steady_clock::now();
            if (r < 0 || left <= std::chrono::steady_clock::duration::zero()) {
                break;
            }
            sd_bus_wait(
                o.bus.get(),
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
        }
        // What the adapter still hears just before the stop.
        objs.clear();
        if (get_objects(nullptr, o.bus.get(), kind, objs, why)) {
            watch.take(objs);
        }
        if (!o.call(kind, adapter, "org.bluez.Adapter1", "StopDiscovery", "StopDiscovery", nullptr)) {
            *why = o.why;
            return false;
        }
        std::lock_guard<std::mutex> lk(seen_record().m);
        seen_record().last[bus_key] = watch.seen;
    } else {
        std::lock_guard<std::mutex> lk(seen_record().m);
        for (const auto &[path, s] : seen_record().last[bus_key]) {
            watch.seen.emplace(path, s); // what is heard now comes first
        }
    }
    for (const auto &[path, s] : watch.seen) {
        *out += s.line();
    }
    return true;
}

} // namespace corlane::io
