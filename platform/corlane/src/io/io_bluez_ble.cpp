// Bluetooth LE links and the scan through BlueZ (see io_bluez.cpp).
#include "io_bluez_int.h"

using namespace corlane::io;

// ---- Bluetooth LE --------------------------------------------------------

namespace corlane::io::bluez {

struct Gatt {
    std::string path;
    size_t mtu = 23;
};

// Devices whose link this process is ending, by bus and device path, with
// until when their Disconnect may take.  bluetoothd keeps an LE link up
// about 2 s after Disconnect, Connected still true, and answers only once it
// has gone: an open that took such a device for connected would lose its
// link when the daemon's timer fires.
class Leaving {
  public:
    static void begin(const std::string &path) {
        auto &l = get();
        std::lock_guard<std::mutex> lk(l.m_);
        l.until_[key(path)] = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us());
    }
    static void end(const std::string &path) {
        auto &l = get();
        std::lock_guard<std::mutex> lk(l.m_);
        l.until_.erase(key(path));
    }
    static bool now(const std::string &path) {
        auto &l = get();
        std::lock_guard<std::mutex> lk(l.m_);
        auto it = l.until_.find(key(path));
        if (it == l.until_.end()) {
            return false;
        }
        if (it->second > std::chrono::steady_clock::now()) {
            return true;
        }
        l.until_.erase(it);
        return false;
    }

  private:
    static Leaving &get() {
        static Leaving l;
        return l;
    }
    static std::string key(const std::string &path) {
        const char *bus = std::getenv("ORDANEL_BLUEZ_BUS");
        return (bus != nullptr ? bus : "") + std::string(" ") + path;
    }
    std::mutex m_;
    std::map<std::string, std::chrono::steady_clock::time_point> until_;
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
    // The event thread's: a close waits for the worker to end the link.
    bool closing = false;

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
    std::vector<Chunk> early; // notified before the answer of the StartNotify under way
    std::deque<BleOp> ops;
    bool busy = false;
    bool ending = false; // a close waits for BlueZ to end the link
    sd_bus_slot *match = nullptr;
    bool connected_said = false; // the open's end was posted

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
                Leaving::begin(device_path);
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
        early.clear();
        ops.clear();
        busy = false;
        ending = false;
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
        if (ending) {
            return; // a close is ending it already
        }
        to_loop([why, type](Ble &b) {
            {
                std::lock_guard<std::mutex> lk(b.m);
                // A close waiting for a worker that lost its bus ends here.
                if (!b.open && type != Q_EVENT_ERROR && !b.closing) {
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
            const Val *v = prop(changed, "Value");
            if (v == nullptr || v->s.empty()) {
                return 0;
            }
            if (auto it = b->subscribed.find(path); it != b->subscribed.end()) {
                b->deliver(notified(v->s, it->second));
            } else if (b->busy && b->current && b->current->meta.write_type == Q_IO_BLE_WRITE_SET_NOTIFY &&
                       b->current->meta.notify && b->pending_path == path) {
                // The reader notifies as soon as it took the subscription,
                // and bluetoothd passes that on before its StartNotify
                // answer: kept, and read after the subscription's state.
                b->early.push_back(notified(v->s, b->current->meta));
            }
        } else if (std::strcmp(iface, "org.bluez.Device1") == 0 && b->device_path == path) {
            const Val *v = prop(changed, "Connected");
            if (v != nullptr && v->i == 0) {
                b->fail("Bluetooth LE: " + b->location + " disconnected", Q_EVENT_DISCONNECTED);
            }
        }
        return 0;
    }

    // What a notification of a subscribed characteristic reads as.
    static Chunk notified(const std::string &data, const Q_io_meta_t &route) {
        Chunk c;
        c.data = data;
        c.meta = route;
        c.meta.meta_only = false;
        c.meta.notify = false;
        c.meta.write_type = 0;
        c.meta.read_type = Q_IO_BLE_READ_DATA;
        return c;
    }

    // bluetoothd going (stopped, crashed, killed) or removing the device's
    // object says no Connected false first: the link ends now, with why,
    // rather than when its user's timer runs out.  On the worker.
    void gone(const std::string &why) { fail(why, connected_said ? Q_EVENT_DISCONNECTED : Q_EVENT_ERROR); }

    static int on_owner_changed(sd_bus_message *m, void *ud, sd_bus_error *) {
        auto *b = static_cast<Ble *>(ud);
        std::string was, now;
        if (read_owners(m, &was, &now) && !was.empty()) {
            b->gone("Bluetooth LE: org.bluez left the bus (bluetoothd stopped or crashed): the link to " +
                    b->location + " is gone");
        }
        return 0;
    }

    static int on_removed(sd_bus_message *m, void *ud, sd_bus_error *) {
        auto *b = static_cast<Ble *>(ud);
        const char *path = nullptr, *iface = nullptr;
        if (sd_bus_message_read_basic(m, 'o', &path) < 0 || b->device_path != path ||
            sd_bus_message_enter_container(m, 'a', "s") < 0) {
            return 0;
        }
        while (sd_bus_message_read_basic(m, 's', &iface) > 0) {
            if (std::strcmp(iface, "org.bluez.Device1") == 0) {
                b->gone("Bluetooth LE: org.bluez removed " + b->location +
                        " (bluetoothctl remove, or its adapter went): open it again");
                break;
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
            if (!get_objects(w.get(), nullptr, "Bluetooth LE", objs, why, left())) {
                if (std::chrono::steady_clock::now() < deadline) {
                    return false;
                }
                break; // the open's time ran out on the question: nothing heard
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
            std::string heard = "a discovery of " + std::to_string(secs.count()) + " s";
            if (service.empty()) {
                *why = not_found + ", and " + heard + " heard none (is it on, in range and advertising?)";
            } else {
                // bluetoothd matches a discovery filter's UUIDs against those
                // a device advertises: a reader that offers its service
                // without advertising it is never heard by it.
                std::string remedy =
                    ": is it on, in range and advertising? BlueZ hears a reader by its service only when "
                    "its adverts name that service: if the reader's do not, open it by its address "
                    "(BLE:<address>, as bluetoothctl scan on shows it)";
                *why = not_found.find(" is known but not heard now") != std::string::npos
                           ? not_found + ", and " + heard + " heard no reader advertising service " +
                                 service + remedy
                           : "Bluetooth LE: no reader advertising service " + service + " heard by adapter " +
                                 d.adapter_name + " in " + heard + remedy;
            }
        }
        return found;
    }

    // On the worker: waits until a device whose link this process is ending
    // is no longer connected (or its Disconnect had its time); false, with
    // why, when the open's time runs out first.
    template <typename Left>
    bool wait_gone(const std::string &path, std::chrono::steady_clock::time_point deadline, const Left &left,
                   std::string *why) {
        while (!w->stopping()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                *why = "Bluetooth LE: the link to " + location +
                       " that was closed last was still up when the open's time ran out";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            Objects objs;
            if (!get_objects(w.get(), nullptr, "Bluetooth LE", objs, why, left())) {
                if (std::chrono::steady_clock::now() < deadline) {
                    return false;
                }
                continue; // the open's time ran out on the question
            }
            auto dev = objs.find(path);
            bool connected = false;
            if (dev != objs.end()) {
                auto it = dev->second.find("org.bluez.Device1");
                connected = it != dev->second.end() && prop_b(it->second, "Connected");
            }
            if (!connected) {
                Leaving::end(path); // gone: a link made later is no one's that is ending
                return true;
            }
            if (!Leaving::now(path)) {
                return true;
            }
        }
        return false;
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
        connected_said = false;
        watch_owner(w->bus(), on_owner_changed, this);
        sd_bus_match_signal(w->bus(), nullptr, kBluez, "/", "org.freedesktop.DBus.ObjectManager",
                            "InterfacesRemoved", on_removed, this);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(open_ms);
        // What is left of the open's time: each call of the open has it all.
        auto left = [deadline] { return left_us(deadline); };
        Objects objs;
        Device d;
        for (;;) {
            objs.clear();
            d = Device{};
            // A bluetoothd that has just started may not show its adapter
            // yet: the open's time covers the wait for it.
            if (!settled_objects(w.get(), "Bluetooth LE", objs, &why, deadline)) {
                fail(why, Q_EVENT_ERROR);
                return;
            }
            if (!find_device(objs, location, true, "Bluetooth LE", &d, &why)) {
                // BlueZ knows an LE device nobody paired only while and
                // shortly after a discovery hears it, and keeps one that was
                // connected once though it may be long gone: discover it now.
                if (d.adapter.empty() || !discover(d, deadline, left, &why)) {
                    if (!w->stopping()) {
                        fail(why, Q_EVENT_ERROR);
                    }
                    return;
                }
            }
            // A link this process is ending still shows as connected until
            // BlueZ drops it: wait for that, then look again and connect.
            if (!prop_b(d.props, "Connected") || !Leaving::now(d.path)) {
                break;
            }
            if (!wait_gone(d.path, deadline, left, &why)) {
                if (!w->stopping()) {
                    fail(why, Q_EVENT_ERROR);
                }
                return;
            }
        }
        device_path = d.path;
        sd_bus_match_signal(w->bus(), &match, kBluez, nullptr, "org.freedesktop.DBus.Properties",
                            "PropertiesChanged", on_signal, this);
        // bluetoothd ends a GATT discovery that failed with ServicesResolved
        // true all the same, and no characteristic: a link opened then would
        // fail its first write.  A new connect makes a new discovery.
        bool connected = prop_b(d.props, "Connected");
        for (int attempt = 1;; ++attempt) {
            CallError e;
            if (!connected) {
                MsgPtr m = w->method(device_path, "org.bluez.Device1", "Connect");
                if (!m || !w->call(m.get(), nullptr, &e, left())) {
                    if (!w->stopping()) {
                        fail(connect_failed(e, prop_s(d.props, "Address")), Q_EVENT_ERROR);
                    }
                    return;
                }
            }
            if (!resolved(deadline, left, objs)) {
                return;
            }
            take_chars(objs);
            if (has_chars()) {
                break;
            }
            if (attempt == 2) {
                std::string service = parse_uuid(location);
                std::string address = prop_s(d.props, "Address");
                fail(
                    "Bluetooth LE: org.bluez resolved the services of " + location +
                        " without any characteristic" + (service.empty() ? "" : " of service " + service) +
                        " (its GATT discovery failed), on two connects: turn it off and on and try again; if "
                        "that does not help, bluetoothctl remove " +
                        address +
                        " (BlueZ forgets what it kept of the reader's services) and open it again, paired "
                        "again if it was paired",
                    Q_EVENT_ERROR);
                return;
            }
            // Disconnect is answered once the link has gone: the connect
            // that follows makes a new one.
            MsgPtr m = w->method(device_path, "org.bluez.Device1", "Disconnect");
            if (!m) {
                fail("Bluetooth LE: a call could not be built", Q_EVENT_ERROR);
                return;
            }
            Leaving::begin(device_path);
            bool gone = w->call(m.get(), nullptr, &e, left());
            if (w->stopping()) {
                return;
            }
            Leaving::end(device_path);
            if (!gone) {
                fail(explain("Bluetooth LE", "Disconnect", location, e), Q_EVENT_ERROR);
                return;
            }
            chars.clear();
            connected = false;
        }
        connected_said = true;
        to_loop([](Ble &b) {
            {
                std::lock_guard<std::mutex> lk(b.m);
                b.open = true;
            }
            b.io->peer_addr = b.location;
            raise(b.io, Q_EVENT_CONNECTED);
        });
    }

    // On the worker: waits until the device's services are resolved, with
    // objs the object list then; false once the open failed (said) or stops.
    // Connect answers once the ATT channel is up; the services are resolved
    // later, and only while the device stays connected: one that drops in
    // between never has them.
    template <typename Left>
    bool resolved(std::chrono::steady_clock::time_point deadline, const Left &left, Objects &objs) {
        std::string why;
        for (;;) {
            objs.clear();
            if (!get_objects(w.get(), nullptr, "Bluetooth LE", objs, &why, left())) {
                fail(why, Q_EVENT_ERROR);
                return false;
            }
            const Props *dp = nullptr;
            if (auto dev = objs.find(device_path); dev != objs.end()) {
                if (auto it = dev->second.find("org.bluez.Device1"); it != dev->second.end()) {
                    dp = &it->second;
                }
            }
            if (dp != nullptr && prop_b(*dp, "ServicesResolved")) {
                return true;
            }
            if (w->stopping()) {
                return false;
            }
            if (dp == nullptr) {
                fail("Bluetooth LE: org.bluez removed " + location +
                         " (bluetoothctl remove, or its adapter went): open it again",
                     Q_EVENT_ERROR);
                return false;
            }
            if (!prop_b(*dp, "Connected")) {
                fail("Bluetooth LE: " + location + " disconnected before its services were resolved",
                     Q_EVENT_ERROR);
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                fail("Bluetooth LE: the services of " + location + " were not resolved in time",
                     Q_EVENT_ERROR);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // On the worker: the device's characteristics in an object list.
    void take_chars(const Objects &objs) {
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
    }

    // Whether the open found what it needs: a characteristic of the service
    // a location names, or of any service.  BlueZ shows none of the
    // services the daemon serves itself (GAP, GATT), so a device whose
    // discovery went well has some.
    bool has_chars() const {
        std::string service = parse_uuid(location);
        return std::any_of(chars.begin(), chars.end(),
                           [&service](const auto &c) { return service.empty() || c.first.first == service; });
    }

    // Why Connect failed.  bluetoothd picks the bearer itself: a dual-mode
    // device with a public address that it heard on both, or that was
    // paired over BR/EDR, is connected over BR/EDR (its reasons say "br-"),
    // where no LE service is offered.  Pairing over LE makes LE its bearer.
    // But a br- reason alone does not say BR/EDR: bluetoothd 5.66 answers an
    // LE connect cut short "br-connection-canceled", when the link came up
    // and went again before the GATT channel opened, and when someone called
    // Disconnect or RemoveDevice during the connect.  On the worker.
    std::string connect_failed(const CallError &e, const std::string &address) {
        std::string why = lower(e.message);
        if (why.find("connection-canceled") != std::string::npos) {
            Objects objs;
            std::string ignored;
            auto dev = objs.end();
            if (get_objects(w.get(), nullptr, "Bluetooth LE", objs, &ignored) &&
                ((dev = objs.find(device_path)) == objs.end() ||
                 dev->second.count("org.bluez.Device1") == 0)) {
                return "Bluetooth LE: org.bluez removed " + location +
                       " (bluetoothctl remove, or its adapter went): open it again";
            }
            return "Bluetooth LE: the connect of " + location + " was cut short (" + e.message +
                   "): the link went again before BlueZ opened its GATT channel, or the device was "
                   "disconnected or removed meanwhile; try again";
        }
        if (why.compare(0, 3, "br-") != 0) {
            return explain("Bluetooth LE", "Connect", location, e);
        }
        std::string detail = e.name + (e.message.empty() ? "" : ": " + e.message);
        std::string remedy =
            ": pair it over LE (bluetoothctl remove " + address +
            ", then pair it with the adapter's BR/EDR off), which makes org.bluez connect it "
            "over LE";
        if (profile_unavailable(e) || why.find("profile-unavailable") != std::string::npos) {
            return "Bluetooth LE: org.bluez connected " + location +
                   " over Bluetooth classic (BR/EDR), where it offers no LE service (" + detail + ")" +
                   remedy;
        }
        return "Bluetooth LE: org.bluez took Bluetooth classic (BR/EDR) to connect " + location +
               ", a dual-mode device, and failed (" + detail + ")" + remedy;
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
        std::vector<Chunk> early;
        early.swap(b->early);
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
                for (Chunk &n : early) {
                    b->deliver(std::move(n));
                }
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
        closing = false;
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

    // BlueZ keeps the link up a while after Disconnect and answers once it
    // has gone: the close is done then, or when the call's time is up.
    void close_graceful() override {
        {
            std::lock_guard<std::mutex> lk(m);
            if (!open) {
                return;
            }
            open = false;
        }
        closing = true;
        w->post([this] {
            ending = true;
            ops.clear();
            if (match != nullptr) {
                match = sd_bus_slot_unref(match);
            }
            MsgPtr msg = w->method(device_path, "org.bluez.Device1", "Disconnect");
            if (msg) {
                Leaving::begin(device_path);
                CallError e;
                w->call(msg.get(), nullptr, &e);
                if (!w->stopping()) {
                    Leaving::end(device_path);
                    device_path.clear();
                }
            }
            to_loop([](Ble &b) {
                b.stop_worker();
                transport_closed(b.io);
                raise(b.io, Q_EVENT_DISCONNECTED);
            });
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
