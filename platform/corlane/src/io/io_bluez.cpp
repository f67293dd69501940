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
#include "io_bluez_int.h"

#include <set>

using namespace corlane::io;

// ---- Serial Port profile -------------------------------------------------

namespace corlane::io::bluez {

// bluetoothd makes one service of every registered profile on each device
// offering its UUID, and ConnectProfile connects the first of them: the
// socket goes to the profile registered first, whichever client asked.  So
// the process registers one client profile per UUID, once, on a bus
// connection of its own (the hub), and hands each NewConnection to the
// link waiting for the device it names.  The hub lives as long as its bus;
// bluetoothd drops its profiles when the process leaves the bus.  A
// bluetoothd that crashed or was killed says nothing, and the one started
// after it knows none of them: the hub watches org.bluez's owner and
// registers its profiles again with each new one.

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
        hub->w_.start([raw] { watch_owner(raw->w_.bus(), on_owner_changed, raw); });
        hubs[key] = hub;
        return hub;
    }

    // True when a profile for uuid is registered with org.bluez's owner
    // (its unique name; "" when not known); otherwise registers one and
    // calls ready from the hub's thread with "" or why not.
    bool want(const std::string &uuid, const std::string &owner,
              std::function<void(const std::string &)> ready) {
        {
            std::lock_guard<std::mutex> lk(m_);
            Reg &reg = regs_[uuid];
            // A registration with a daemon that has gone since counts for
            // nothing, though the hub may not have heard yet.
            if (reg.state == Reg::kRegistered && (owner.empty() || reg.owner == owner)) {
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
    // Whether another link of this process has the socket of uuid on the
    // device at device_path.
    bool held_by_other(const Spp *link, const std::string &uuid, const std::string &device_path) {
        std::lock_guard<std::mutex> lk(m_);
        return std::any_of(links_.begin(), links_.end(), [&](const Waiting &x) {
            return x.link != link && x.handed && x.uuid == uuid && x.device_path == device_path;
        });
    }
    // Whether bluetoothd handed this process the service uuid of the device
    // at device_path and has not asked for it back (RequestDisconnection)
    // since: a link closed a moment ago may leave it connected until its
    // DisconnectProfile lands.
    bool holds(const std::string &uuid, const std::string &device_path) {
        std::lock_guard<std::mutex> lk(m_);
        return held_.count({uuid, device_path}) != 0;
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
        std::string owner; // the daemon that took it (its unique name)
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
        MsgPtr m, reply;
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
        } else if (!w_.call(m.get(), &reply, &e)) {
            why = e.name == "org.bluez.Error.NotPermitted" ? held_elsewhere(uuid, e)
                                                           : explain("Bluetooth", "RegisterProfile", "", e);
        }
        const char *owner = reply ? sd_bus_message_get_sender(reply.get()) : nullptr;
        std::vector<std::function<void(const std::string &)>> ready;
        {
            std::lock_guard<std::mutex> lk(m_);
            Reg &reg = regs_[uuid];
            ready.swap(reg.ready);
            reg.path = path;
            reg.object = object;
            reg.owner = owner != nullptr ? owner : "";
            // After a failure the next link tries again.
            reg.state = why.empty() ? Reg::kRegistered : Reg::kNone;
        }
        for (auto &r : ready) {
            r(why);
        }
    }

  public:
    static std::string profile_name(const std::string &uuid) {
        return uuid == kSerialPortUuid ? "the Serial Port profile (" + uuid + ")"
                                       : "the profile of service " + uuid;
    }

  private:
    // bluetoothd refuses a registration of a UUID it holds already in the
    // spelling sent (it keeps a 128-bit UUID as sent, a short form or a name
    // as the lower-case long form): another program that registered the
    // profile so (or a second service like this one) keeps every link of
    // this process from being made.
    static std::string held_elsewhere(const std::string &uuid, const CallError &e) {
        return "Bluetooth: " + profile_name(uuid) + " is registered with BlueZ by another program (" +
               e.name + ": " + e.message +
               "): BlueZ refuses a registration of a UUID it holds already in that spelling; stop the other "
               "program (a second ordanel service, or a Bluetooth serial tool) and try again";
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

    // On the hub's thread: org.bluez has another owner or none.  What the
    // daemon that left had registered is gone with it; a new one gets every
    // profile again.
    static int on_owner_changed(sd_bus_message *m, void *ud, sd_bus_error *) {
        auto *hub = static_cast<Hub *>(ud);
        std::string was, now;
        if (!read_owners(m, &was, &now)) {
            return 0;
        }
        {
            std::lock_guard<std::mutex> lk(hub->m_);
            for (auto &[uuid, reg] : hub->regs_) {
                if (reg.state == Reg::kRegistered && reg.owner != now) {
                    reg.state = Reg::kNone;
                }
            }
            // What the daemon that left had connected went with it.
            hub->held_.clear();
        }
        if (!now.empty()) {
            hub->w_.post([hub] { hub->register_again(); });
        }
        return 0;
    }

    // On the hub's thread: every profile not registered (nor being) is.
    void register_again() {
        std::vector<std::string> uuids;
        {
            std::lock_guard<std::mutex> lk(m_);
            for (auto &[uuid, reg] : regs_) {
                if (reg.state == Reg::kNone) {
                    reg.state = Reg::kRegistering;
                    uuids.push_back(uuid);
                }
            }
        }
        for (const std::string &uuid : uuids) {
            register_profile(uuid);
        }
    }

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
    // The services bluetoothd handed over (UUID, device path) and has not
    // asked back.
    std::set<std::pair<std::string, std::string>> held_;
    unsigned counter_ = 0;
    std::atomic<bool> lost_{false};
    Worker w_; // last: its thread stops before the rest goes
};

struct Spp {
    std::string address;
    std::string uuid = kSerialPortUuid; // long form, lower case
    uint64_t open_ms = 20000;           // the whole connect
    std::chrono::steady_clock::time_point deadline;
    SppConnected done;
    SppDropped dropped;
    std::string device_path, adapter_name, adapter_path;
    // The device was connected before the open asked for it: a connection
    // BlueZ makes in answer to the open is the open's to end otherwise.
    bool connected_before = false;
    // The adapter was seen powered off since the open began (the link's
    // thread's own).
    bool power_went = false;
    std::shared_ptr<Hub> hub;
    std::atomic<bool> reported{false};
    // It got its socket: the service is this link's to let go.
    std::atomic<bool> holds{false};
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
        if (fd >= 0) {
            // Handed to this link, even after its open ended: its service
            // is this link's to let go.
            holds = true;
        }
        if (reported.exchange(true)) {
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        done(fd, err);
    }

    // What is left of the open's time, in microseconds (0 once it is up).
    uint64_t left_us() const {
        auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        return us > 0 ? static_cast<uint64_t>(us) : 0;
    }

    // A call of the device's, answered within the call time-out and the
    // open's time.
    bool call_device(const char *member, CallError *e) {
        MsgPtr m = w.method(device_path, "org.bluez.Device1", member);
        if (!m || sd_bus_message_append(m.get(), "s", uuid.c_str()) < 0) {
            e->r = -ENOMEM;
            return false;
        }
        uint64_t left = left_us();
        return w.call(m.get(), nullptr, e, std::max<uint64_t>(std::min(timeout_us(), left), 1000));
    }

    // Waits ms (less when the open's time ends first); false when the link
    // stops or the open's time is up.
    bool pause(int ms) {
        auto until = std::min(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), deadline);
        while (!w.stopping() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !w.stopping() && left_us() > 0;
    }

    // On the link's thread.
    void setup() {
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(open_ms);
        std::string why;
        BusPtr bus = open_bus("Bluetooth", &why);
        if (!bus) {
            report(-1, why);
            return;
        }
        w.set_bus(std::move(bus));
        Objects objs;
        Device d;
        // A bluetoothd that has just started may not show its adapter yet:
        // it has the time of one call to.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us());
        if (!settled_objects(&w, "Bluetooth", objs, &why, deadline) ||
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
        adapter_name = d.adapter_name;
        adapter_path = d.adapter;
        connected_before = prop_b(d.props, "Connected");
        // A power-off during the connect may come back as a reason that
        // says nothing of it: the adapter's Powered is watched.
        sd_bus_match_signal(w.bus(), nullptr, kBluez, adapter_path.c_str(), "org.freedesktop.DBus.Properties",
                            "PropertiesChanged", on_adapter_changed, this);
        hub = Hub::get(&why);
        if (!hub) {
            report(-1, why);
            return;
        }
        Spp *raw = this;
        bool ready = hub->want(uuid, bluez_owner(), [d = door, raw](const std::string &err) {
            std::lock_guard<std::mutex> lk(d->m);
            if (d->w != nullptr) {
                d->w->post([raw, err] { raw->connect(err); });
            }
        });
        if (ready) {
            connect("");
        }
    }

    // bluetoothd answers ConnectProfile "br-connection-busy" while it
    // browses the device's services after the first connect of each new
    // link, or while the service of a link closed a moment ago is still being
    // let go; and it answers success with no socket while that service is
    // still connected (the close has not reached it yet).  Two opens of one
    // device in quick succession (two receipts printed back to back) meet
    // all of these, so the open asks again within its time, and lets a
    // leftover service go before it connects it again.
    static bool busy(const CallError &e) {
        return e.name == "org.bluez.Error.InProgress" ||
               (e.name == "org.bluez.Error.Failed" && e.message.find("busy") != std::string::npos);
    }

    // On the link's thread, once the profile is registered.
    //
    // A link lets go (DisconnectProfile) only of what this process holds:
    // bluetoothd's DisconnectProfile acts on the device's service, whoever
    // holds it, so a link that never got the socket would cut the link that
    // did, another of this process or another program's.
    void connect(const std::string &registered) {
        if (!registered.empty()) {
            report(-1, registered);
            return;
        }
        hub->expect(this, uuid, device_path);
        int wait_ms = 100;
        std::string last;
        // BlueZ answered success without a socket for a device that was not
        // connected before: a connection made in answer to this open.
        bool made = false;
        for (;;) {
            if (made && le_instead()) {
                end_le_link();
                return;
            }
            // Another link of this process has the device (a persistent
            // device, or a request on a terminal a sale is using): asking
            // again would not change that.
            if (hub->held_by_other(this, uuid, device_path)) {
                report(-1, "Bluetooth: " + address + " is open already on another link of this program");
                return;
            }
            bool ours = hub->holds(uuid, device_path);
            CallError e;
            bool connected = call_device("ConnectProfile", &e);
            // BlueZ hands over the socket before it answers ConnectProfile.
            if (w.stopping() || reported) {
                return;
            }
            int pause_ms = wait_ms;
            if (connected && hub->held_by_other(this, uuid, device_path)) {
                report(-1, "Bluetooth: " + address + " is open already on another link of this program");
                return;
            } else if (connected && (ours || hub->holds(uuid, device_path))) {
                // The service of a link of this process closed a moment ago
                // is still connected: let it go and connect it again.
                last = "Bluetooth: " + address + " connected, but org.bluez handed over no socket";
                CallError de;
                bool let_go = call_device("DisconnectProfile", &de);
                if (w.stopping()) {
                    return;
                }
                if (let_go) {
                    continue;
                }
            } else if (connected && !connected_before && le_instead()) {
                end_le_link();
                return;
            } else if (connected) {
                made = made || !connected_before;
                // The connection went to another registration of the
                // profile, made first (bluetoothd 5.66 keeps a 128-bit UUID
                // as it was sent, so the same UUID in upper case is another
                // registration).  It is that program's link: ask again now
                // and then, in case it lets the profile go.
                last = taken_elsewhere();
                pause_ms = 1000;
            } else if (busy(e)) {
                last = explain("Bluetooth", "ConnectProfile", address, e, adapter_name);
            } else {
                report(-1, profile_unavailable(e) ? offers_none() : connect_error(e));
                return;
            }
            if (!pause(pause_ms)) {
                if (!w.stopping()) {
                    report(-1, last);
                }
                return;
            }
            wait_ms = std::min(wait_ms * 2, 500);
        }
    }

    // Why ConnectProfile failed.  bluetoothd 5.66 answers a connect cut by
    // the adapter powering off "br-connection-aborted-by-local", but also
    // "br-connection-canceled" (the link was up already) or its catch-all
    // "br-connection-unknown", which is also its answer to a lost pairing:
    // those two are read as the power-off when the adapter went off.
    std::string connect_error(const CallError &e) {
        bool vague = e.message.find("connection-canceled") != std::string::npos ||
                     e.message.find("connection-unknown") != std::string::npos;
        if (vague && adapter_went_off()) {
            return powered_off_while_connecting("Bluetooth", adapter_name, address, e.message);
        }
        return explain("Bluetooth", "ConnectProfile", address, e, adapter_name);
    }

    // Whether the adapter was powered off since the open began.  bluetoothd
    // answers the connects it ends before it says Powered changed: that is
    // waited for a moment (at most 1 s, within the open's time).
    bool adapter_went_off() {
        auto until = std::min(std::chrono::steady_clock::now() + std::chrono::seconds(1), deadline);
        for (;;) {
            MsgPtr m = w.method(adapter_path, "org.freedesktop.DBus.Properties", "Get");
            MsgPtr reply;
            CallError e;
            int on = 1;
            // The call's answer comes after any signal sent before it.
            if (m && sd_bus_message_append(m.get(), "ss", "org.bluez.Adapter1", "Powered") >= 0 &&
                w.call(m.get(), &reply, &e, std::max<uint64_t>(std::min(timeout_us(), left_us()), 1000)) &&
                sd_bus_message_read(reply.get(), "v", "b", &on) >= 0 && on == 0) {
                return true;
            }
            if (power_went) {
                return true;
            }
            if (w.stopping() || std::chrono::steady_clock::now() >= until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    static int on_adapter_changed(sd_bus_message *m, void *ud, sd_bus_error *) {
        auto *s = static_cast<Spp *>(ud);
        const char *iface = nullptr;
        Props changed;
        if (sd_bus_message_read_basic(m, 's', &iface) < 0 || std::strcmp(iface, "org.bluez.Adapter1") != 0 ||
            read_props(m, changed) < 0) {
            return 0;
        }
        const Val *v = prop(changed, "Powered");
        if (v != nullptr && v->i == 0) {
            s->power_went = true;
        }
        return 0;
    }

    // Whether the device is connected over LE: it shows GATT services.
    // bluetoothd 5.66 pages a dual-mode device for ConnectProfile and, when
    // the page goes unanswered, connects it over LE instead and answers
    // success with no socket; that LE link stays up until someone ends it.
    // A connection another program's registration took is over BR/EDR and
    // shows none.
    bool le_instead() {
        Objects objs;
        std::string ignored;
        if (!get_objects(&w, nullptr, "Bluetooth", objs, &ignored,
                         std::max<uint64_t>(std::min(timeout_us(), left_us()), 1000))) {
            return false;
        }
        auto dev = objs.find(device_path);
        if (dev == objs.end() || dev->second.count("org.bluez.Device1") == 0 ||
            !prop_b(dev->second.at("org.bluez.Device1"), "Connected")) {
            return false;
        }
        return std::any_of(objs.begin(), objs.end(), [this](const auto &o) {
            return o.first.compare(0, device_path.size() + 1, device_path + "/") == 0 &&
                   o.second.count("org.bluez.GattService1") != 0;
        });
    }

    // Ends the LE link BlueZ made in answer to this open, and says why the
    // open failed.
    void end_le_link() {
        send_only(w, device_path, "org.bluez.Device1", "Disconnect");
        report(-1,
               "Bluetooth: " + address +
                   " did not answer over Bluetooth classic (its page went unanswered), and BlueZ connected "
                   "it over LE instead, where its serial service is not offered: the LE link was ended; is "
                   "the terminal on, in range and not connected to another host?");
    }

    std::string taken_elsewhere() const {
        return "Bluetooth: " + address + " was connected for another program: " + Hub::profile_name(uuid) +
               " is registered with BlueZ by another program too, spelt otherwise (in upper case, say), and "
               "BlueZ hands every connection of it to the registration made first; stop the other program (a "
               "Bluetooth serial tool, or a second ordanel service) and try again";
    }

    // org.bluez's owner now, as this link's bus sees it ("" when not known).
    std::string bluez_owner() {
        MsgPtr reply;
        CallError e;
        sd_bus_message *raw = nullptr;
        const char *owner = nullptr;
        if (sd_bus_message_new_method_call(w.bus(), &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "GetNameOwner") < 0) {
            return "";
        }
        MsgPtr m(raw);
        if (sd_bus_message_append(m.get(), "s", kBluez) < 0 || !w.call(m.get(), &reply, &e) ||
            sd_bus_message_read(reply.get(), "s", &owner) < 0) {
            return "";
        }
        return owner;
    }

    std::string offers_none() const {
        return "Bluetooth: " + address + " offers no service " + uuid + " (bluetoothctl info " + address +
               " lists those it offers)";
    }

    void goodbye() {
        if (!device_path.empty() && holds) {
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
                    hub->held_.insert({uuid, dev});
                    x.link->report(mine, "");
                    sd_bus_reply_method_return(m, "");
                    return 1;
                }
            }
            // Nobody asked for it: bluetoothd closes it.
            return sd_bus_reply_method_errorf(m, "org.bluez.Error.Rejected", "no link waits for %s", dev);
        }
        sd_bus_reply_method_return(m, "");
        hub->held_.erase({uuid, dev});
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
                const std::string &released = uuid;
                std::erase_if(hub->held_, [&released](const auto &h) { return h.first == released; });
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

std::shared_ptr<SppLink> bluez_spp_connect(const std::string &location, uint64_t open_ms, SppConnected done,
                                           SppDropped dropped) {
    auto s = std::make_shared<SppLink>();
    if (open_ms > 0) {
        s->open_ms = open_ms;
    }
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
