// Bluetooth links and lists against the simulated BlueZ (sim/bluez) on a
// private D-Bus daemon, with an echoing "terminal" on a TCP port behind
// each simulated device.
#include "corlane_test_util.h"
#include "q_bluez_sim.h"
#include "q_test_paths.h"

#include <corlane/io.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace io_bluez_test {
using corlane_test::TempDir;

using q_bluez_sim::EchoTerminal;

// A private bus with the simulated BlueZ on it, set up from a config.
struct SimBluez {
    TempDir dir{"bluez"};
    std::unique_ptr<q_bluez_sim::Bus> bus;
    std::string address;
    explicit SimBluez(const std::string &config) {
        std::ofstream(dir.file("sim.json")) << config;
        bus = std::make_unique<q_bluez_sim::Bus>(q_source_dir(), dir.path, dir.file("sim.json"));
        address = bus->address;
    }
    bool ready() const { return bus->ready(); }
    // What the simulated BlueZ was asked, one call a line.
    std::string log() const {
        std::string cmd = "dbus-send --bus='" + address +
                          "' --print-reply=literal --dest=org.bluez / org.ordanel.BluezSim.Log 2>&1";
        std::string out;
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
                out.append(buf, n);
            }
            pclose(p);
        }
        return out;
    }
    // The adapter powered off (as bluetoothctl power off) or on.
    void power(bool on) const {
        std::string cmd = "dbus-send --bus='" + address +
                          "' --print-reply --dest=org.bluez / org.ordanel.BluezSim.Power boolean:" +
                          (on ? "true" : "false") + " >/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    void drop(const std::string &addr) const {
        std::string cmd = "dbus-send --bus='" + address +
                          "' --print-reply --dest=org.bluez / org.ordanel.BluezSim.Drop string:" + addr +
                          " >/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // As bluetoothctl disconnect does it.
    void disconnect(std::string addr) const {
        std::replace(addr.begin(), addr.end(), ':', '_');
        std::string cmd = "dbus-send --bus='" + address +
                          "' --print-reply --dest=org.bluez /org/bluez/hci0/dev_" + addr +
                          " org.bluez.Device1.Disconnect >/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // As bluetoothctl remove does it.
    void remove(std::string addr) const {
        std::replace(addr.begin(), addr.end(), ':', '_');
        std::string cmd = "dbus-send --bus='" + address +
                          "' --print-reply --dest=org.bluez /org/bluez/hci0 org.bluez.Adapter1.RemoveDevice "
                          "objpath:/org/bluez/hci0/dev_" +
                          addr + " >/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // Until the simulated BlueZ's log has `what` (5 s at most).
    bool logged(const std::string &what) const {
        for (int i = 0; i < 250; ++i) {
            if (log().find(what) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

// A loop thread and what one link raised and read.
struct Link {
    Q_event_t *el = Q_event_create(0);
    std::thread th{[this] { Q_event_loop(el, Q_EVENT_NO_LIMIT); }};
    std::mutex m;
    std::condition_variable cv;
    std::vector<Q_event_type_t> events;
    std::string data, error;
    std::vector<Q_io_meta_t> metas; // of every read, meta-only ones too
    Q_io_t *io = nullptr;

    explicit Link(Q_io_t *created) : io(created) { Q_io_event_add(el, io, cb, this); }
    ~Link() {
        Q_event_done(el);
        th.join();
        Q_io_destroy(io);
        Q_event_destroy(el);
    }
    static void cb(Q_event_t *, Q_event_type_t t, Q_io_t *io, void *arg) {
        auto *l = static_cast<Link *>(arg);
        std::lock_guard<std::mutex> lk(l->m);
        l->events.push_back(t);
        if (t == Q_EVENT_ERROR || t == Q_EVENT_DISCONNECTED) {
            l->error = Q_io_error(io);
        }
        if (t == Q_EVENT_READ) {
            char buf[512];
            size_t got = 0;
            Q_io_meta_t meta{};
            Q_io_layer_t *top = Q_io_layer_at(io, 0);
            while ((top != nullptr ? Q_io_layer_read(top, buf, sizeof buf, &got, &meta)
                                   : Q_io_read(io, buf, sizeof buf, &got)) == Q_IO_SUCCESS) {
                l->data.append(buf, got);
                l->metas.push_back(meta);
            }
        }
        l->cv.notify_all();
    }
    bool wait(Q_event_type_t t, int seconds = 20) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(seconds),
                           [&] { return std::find(events.begin(), events.end(), t) != events.end(); });
    }
    bool wait_data(size_t n) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return data.size() >= n; });
    }
    bool saw(Q_event_type_t t) {
        std::lock_guard<std::mutex> lk(m);
        return std::find(events.begin(), events.end(), t) != events.end();
    }
};

// A read layer that passes everything: the test reads through it to get
// each read's metadata.
bool add_plain_layer(Q_io_t *io) {
    static const Q_io_layer_cbs_t cbs{};
    return Q_io_layer_add(io, "plain", nullptr, &cbs) != nullptr;
}

std::string device(const std::string &addr, const std::string &rest) {
    return "{\"address\": \"" + addr + "\"" + (rest.empty() ? "" : ", " + rest) + "}";
}

std::string config(const std::vector<std::string> &devices, const std::string &adapter = "") {
    std::string out = "{" + (adapter.empty() ? "" : "\"adapter\": " + adapter + ", ") + "\"devices\": [";
    for (size_t i = 0; i < devices.size(); ++i) {
        out += (i ? ", " : "") + devices[i];
    }
    return out + "]}";
}

const char *kRba = "00:11:22:33:44:01";
const char *kNeo = "00:11:22:33:44:02";

std::string ble_conf(uint16_t port) {
    return "\"name\": \"NEO-BLE\", \"rssi\": -48, \"ble\": {\"target\": \"127.0.0.1:" + std::to_string(port) +
           "\", \"service\": \"1820\", \"write\": [\"2AD0\"], \"notify\": \"2AD1\", \"mtu\": 23}";
}

Q_io_meta_t route(const char *chr) {
    Q_io_meta_t m{};
    std::snprintf(m.service_uuid, sizeof m.service_uuid, "1820");
    std::snprintf(m.characteristic_uuid, sizeof m.characteristic_uuid, "%s", chr);
    return m;
}

// Notifications of the reader's 2AD1 turned on, through the test's layer.
int subscribe(Q_io_t *io) {
    Q_io_meta_t sub = route("2AD1");
    sub.meta_only = true;
    sub.notify = true;
    sub.write_type = Q_IO_BLE_WRITE_SET_NOTIFY;
    return Q_io_layer_write(Q_io_layer_at(io, 0), "", 0, &sub);
}

// A link ends as disconnected when its radio link drops, and when its device
// is removed (bluetoothctl remove), which bluetoothd does by asking the
// profile to let the service go (RequestDisconnection) before it drops the
// link.
TEST(IoBluez, SerialPortLinkCarriesBytesAndEndsWhenDropped) {
    struct Case {
        const char *what;
        std::function<void(SimBluez &)> act;
        const char *error; // the stream's end says nothing
    } cases[] = {
        {"dropped", [](SimBluez &s) { s.drop(kRba); }, ""},
        {"removed", [](SimBluez &s) { s.remove(kRba); }, "Bluetooth: 00:11:22:33:44:01 disconnected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EchoTerminal term;
        SimBluez sim(config({device(kRba, "\"name\": \"RBA\", \"paired\": true, \"serial\": \"127.0.0.1:" +
                                              std::to_string(term.port) + "\"")}));
        ASSERT_TRUE(sim.ready());
        Link l(Q_io_bt_create(kRba));
        ASSERT_TRUE(l.wait(Q_EVENT_CONNECTED)) << l.error;
        EXPECT_EQ(Q_io_write(l.io, "ping\x02\x03", 6), Q_IO_SUCCESS);
        ASSERT_TRUE(l.wait_data(6));
        EXPECT_EQ(l.data, std::string("ping\x02\x03"));
        std::string log = sim.log();
        EXPECT_NE(log.find("RegisterProfile 00001101-0000-1000-8000-00805f9b34fb"), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("ConnectProfile ") + kRba), std::string::npos) << log;
        c.act(sim);
        ASSERT_TRUE(l.wait(Q_EVENT_DISCONNECTED));
        EXPECT_NE(l.error.find(c.error), std::string::npos) << l.error;
        EXPECT_FALSE(l.saw(Q_EVENT_ERROR));
    }
}

// Until `done` holds (10 s at most).
bool eventually(const std::function<bool()> &done) {
    for (int i = 0; i < 500 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Links of one device opened one right after the other, as two receipts
// printed back to back.  bluetoothd browses the device's services after the
// first profile connected on a new link and answers ConnectProfile
// "br-connection-busy" until that ends, and again while the service of the
// link closed last is still being let go: the open retries within its time.
// A closed link lets its service go, so its terminal is let go too
// (bluetoothd keeps its own copy of the socket: closing ours alone would
// leave the link up).
TEST(IoBluez, SerialPortLinkOpenedAgainAtOnceGetsItsOwnSocket) {
    EchoTerminal term;
    SimBluez sim(
        "{\"browse_s\": 3, \"devices\": [" +
        device(kRba, "\"paired\": true, \"serial\": \"127.0.0.1:" + std::to_string(term.port) + "\"") + "]}");
    ASSERT_TRUE(sim.ready());
    for (const char *text : {"first", "second", "third"}) {
        SCOPED_TRACE(text);
        Link l(Q_io_bt_create(kRba));
        ASSERT_TRUE(l.wait(Q_EVENT_CONNECTED)) << l.error;
        EXPECT_EQ(Q_io_write(l.io, text, std::strlen(text)), Q_IO_SUCCESS);
        ASSERT_TRUE(l.wait_data(std::strlen(text))) << l.error;
        EXPECT_EQ(l.data, text);
    }
    EXPECT_TRUE(eventually([&term] { return term.open == 0; })) << "the last link's service is still up";
    // Some of the opens were answered busy and asked again.
    std::string log = sim.log();
    EXPECT_GT(occurrences(log, std::string("ConnectProfile ") + kRba), 3u) << log;
}

// A ConnectProfile that finds the service still connected succeeds and hands
// over no socket: here the close of the link before has not reached
// bluetoothd yet.  The open lets that service go and connects it again.
// A device another link of this process holds is refused at once, and the
// refused link lets go of nothing: bluetoothd's DisconnectProfile would cut
// whichever link holds the service, and here it takes effect a second late.
TEST(IoBluez, SerialPortLinkMendsAServiceLeftConnected) {
    EchoTerminal term;
    SimBluez sim("{\"browse_s\": 0, \"devices\": [" +
                 device(kRba, "\"paired\": true, \"late_disconnect_s\": 1, \"serial\": \"127.0.0.1:" +
                                  std::to_string(term.port) + "\"") +
                 "]}");
    ASSERT_TRUE(sim.ready());
    for (const char *text : {"first", "second"}) {
        SCOPED_TRACE(text);
        Link l(Q_io_bt_create(kRba));
        ASSERT_TRUE(l.wait(Q_EVENT_CONNECTED)) << l.error;
        EXPECT_EQ(Q_io_write(l.io, text, std::strlen(text)), Q_IO_SUCCESS);
        ASSERT_TRUE(l.wait_data(std::strlen(text))) << l.error;
        EXPECT_EQ(l.data, text);
    }
    EXPECT_TRUE(eventually([&term] { return term.open == 0; }));
    // A service another link of this process holds is not taken from it.
    Link first(Q_io_bt_create(kRba));
    ASSERT_TRUE(first.wait(Q_EVENT_CONNECTED)) << first.error;
    size_t before = sim.log().size();
    {
        auto t0 = std::chrono::steady_clock::now();
        Link second(Q_io_bt_create(kRba));
        ASSERT_TRUE(second.wait(Q_EVENT_ERROR, 25));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "not refused at once";
        EXPECT_NE(second.error.find("00:11:22:33:44:01 is open already on another link of this program"),
                  std::string::npos)
            << second.error;
    }
    // Past the time a DisconnectProfile of the refused link would take to
    // land.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(Q_io_write(first.io, "still", 5), Q_IO_SUCCESS);
    ASSERT_TRUE(first.wait_data(5)) << first.error;
    EXPECT_FALSE(first.saw(Q_EVENT_DISCONNECTED)) << first.error;
    std::string log = sim.log().substr(before);
    EXPECT_EQ(log.find("RequestDisconnection"), std::string::npos) << log;
}

// bluetoothd 5.66 keeps a 128-bit UUID as it was sent and refuses only a
// registration of the very same text: another program that registered the
// Serial Port in upper case stands beside this process's registration, and
// takes every connection of it (the first registered does).  The open says
// so and leaves the other program's link alone, asking again now and then
// within its time rather than cycling.
TEST(IoBluez, SerialPortTakenByAnotherProgramsRegistrationIsLeftAlone) {
    EchoTerminal term;
    SimBluez sim(config(
        {device(kRba, "\"paired\": true, \"serial\": \"127.0.0.1:" + std::to_string(term.port) + "\"")}));
    ASSERT_TRUE(sim.ready());
    q_bluez_sim::Child holder({"/usr/bin/python3", q_source_dir() + "/sim/bluez/hold_profile.py", "--bus",
                               sim.address, "--uuid", "00001101-0000-1000-8000-00805F9B34FB"});
    ASSERT_EQ(holder.first_line, "held");
    {
        auto t0 = std::chrono::steady_clock::now();
        Link l(Q_io_bt_create_timed(kRba, 3000));
        ASSERT_TRUE(l.wait(Q_EVENT_ERROR, 10));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
        EXPECT_NE(
            l.error.find("Bluetooth: 00:11:22:33:44:01 was connected for another program: the Serial "
                         "Port profile (00001101-0000-1000-8000-00805f9b34fb) is registered with BlueZ by "
                         "another program too"),
            std::string::npos)
            << l.error;
        EXPECT_NE(l.error.find("stop the other program"), std::string::npos) << l.error;
        EXPECT_FALSE(l.saw(Q_EVENT_CONNECTED));
    }
    std::string log = sim.log();
    // The other program's link is up and was never asked to let go.
    EXPECT_EQ(term.open, 1) << log;
    EXPECT_EQ(log.find("RequestDisconnection"), std::string::npos) << log;
    EXPECT_LE(occurrences(log, std::string("ConnectProfile ") + kRba), 5u) << log;
}

// A link closed while BlueZ still pages its device abandons the connect: the
// close does not wait for the page's answer.
TEST(IoBluez, SerialPortLinkClosedWhileConnectingStopsAtOnce) {
    EchoTerminal term;
    SimBluez sim(config({device(kRba, "\"paired\": true, \"page_s\": 5, \"serial\": \"127.0.0.1:" +
                                          std::to_string(term.port) + "\"")}));
    ASSERT_TRUE(sim.ready());
    auto l = std::make_unique<Link>(Q_io_bt_create(kRba));
    ASSERT_TRUE(sim.logged(std::string("ConnectProfile ") + kRba));
    auto t0 = std::chrono::steady_clock::now();
    l.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// "address,uuid" connects the service the location names; one the device
// does not offer, or that carries no serial stream, is refused with why.
TEST(IoBluez, SerialLinkConnectsTheServiceTheLocationNames) {
    EchoTerminal term;
    const std::string own = "a3c87500-8ed3-4bdf-8a39-a01bebede295";
    SimBluez sim(config({device(kRba, "\"paired\": true, \"services\": {\"" + own +
                                          "\": \"127.0.0.1:" + std::to_string(term.port) + "\"}")}));
    ASSERT_TRUE(sim.ready());
    {
        Link l(Q_io_bt_create((std::string(kRba) + ",A3C87500-8ED3-4BDF-8A39-A01BEBEDE295").c_str()));
        ASSERT_TRUE(l.wait(Q_EVENT_CONNECTED)) << l.error;
        EXPECT_EQ(Q_io_write(l.io, "own", 3), Q_IO_SUCCESS);
        ASSERT_TRUE(l.wait_data(3));
        std::string log = sim.log();
        EXPECT_NE(log.find("RegisterProfile " + own), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("ConnectProfile ") + kRba + " " + own), std::string::npos) << log;
    }
    struct Case {
        std::string location;
        const char *error;
    } cases[] = {
        {kRba, "00:11:22:33:44:01 offers no service 00001101-0000-1000-8000-00805f9b34fb"},
        {std::string(kRba) + ",110a",
         "service 0000110a-0000-1000-8000-00805f9b34fb is not a serial (RFCOMM)"},
        {std::string(kRba) + ",serial", "'serial' is not a service UUID"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        Link l(Q_io_bt_create(c.location.c_str()));
        ASSERT_TRUE(l.wait(Q_EVENT_ERROR));
        EXPECT_NE(l.error.find(c.error), std::string::npos) << l.error;
    }
}

// bluetoothd killed (a crash: no Release) and started again knows none of
// the process's profiles: they are registered again as soon as org.bluez has
// its new owner, and a Serial Port link opens again, whether the daemon was
// away for a while or back at once.  Stopped cleanly, it drops the open
// link and releases the profile first.
TEST(IoBluez, SerialPortLinksOpenAgainAfterBluezRestarts) {
    EchoTerminal term;
    SimBluez sim(config(
        {device(kRba, "\"paired\": true, \"serial\": \"127.0.0.1:" + std::to_string(term.port) + "\"")}));
    ASSERT_TRUE(sim.ready());
    {
        Link l(Q_io_bt_create(kRba));
        ASSERT_TRUE(l.wait(Q_EVENT_CONNECTED)) << l.error;
    }
    {
        SCOPED_TRACE("stopped cleanly");
        Link l(Q_io_bt_create(kRba));
        ASSERT_TRUE(l.wait(Q_EVENT_CONNECTED)) << l.error;
        sim.bus->stop_sim();
        ASSERT_TRUE(l.wait(Q_EVENT_DISCONNECTED));
        EXPECT_FALSE(l.saw(Q_EVENT_ERROR)) << l.error;
    }
    for (bool away : {true, false}) {
        SCOPED_TRACE(away ? "away a while" : "back at once");
        sim.bus->kill_sim();
        if (away) {
            Link l(Q_io_bt_create(kRba));
            ASSERT_TRUE(l.wait(Q_EVENT_ERROR));
            EXPECT_NE(l.error.find("org.bluez is not on the bus"), std::string::npos) << l.error;
        }
        ASSERT_TRUE(sim.bus->restart_sim());
        EXPECT_TRUE(sim.logged("RegisterProfile 00001101-0000-1000-8000-00805f9b34fb")) << sim.log();
        Link l(Q_io_bt_create(kRba));
        ASSERT_TRUE(l.wait(Q_EVENT_CONNECTED)) << l.error;
        EXPECT_EQ(Q_io_write(l.io, "again", 5), Q_IO_SUCCESS);
        ASSERT_TRUE(l.wait_data(5));
        EXPECT_EQ(l.data, "again");
    }
}

TEST(IoBluez, BleLinkSubscribesWritesInMtuChunksAndReadsNotifications) {
    EchoTerminal term;
    SimBluez sim(config({device(kNeo, ble_conf(term.port))}));
    ASSERT_TRUE(sim.ready());
    // By name, as a BLE location may be.
    Q_io_t *io = Q_io_ble_create("NEO-BLE");
    ASSERT_TRUE(add_plain_layer(io));
    Link l(io);
    ASSERT_TRUE(l.wait(Q_EVENT_CONNECTED)) << l.error;
    EXPECT_EQ(subscribe(io), Q_IO_SUCCESS);
    std::string msg(45, 'x');
    for (size_t i = 0; i < msg.size(); ++i) {
        msg[i] = static_cast<char>('A' + i % 26);
    }
    Q_io_meta_t w = route("2AD0");
    w.write_type = Q_IO_BLE_WRITE_WITH_RESPONSE;
    EXPECT_EQ(Q_io_layer_write(Q_io_layer_at(io, 0), msg.data(), msg.size(), &w), Q_IO_SUCCESS);
    ASSERT_TRUE(l.wait_data(msg.size())) << l.data;
    EXPECT_EQ(l.data, msg);
    {
        std::lock_guard<std::mutex> lk(l.m);
        ASSERT_FALSE(l.metas.empty());
        // The subscription's answer comes first, then data with the route
        // as the writer named it.
        EXPECT_EQ(l.metas[0].read_type, Q_IO_BLE_READ_NOTIFY_STATE);
        EXPECT_TRUE(l.metas[0].meta_only);
        EXPECT_STREQ(l.metas[0].characteristic_uuid, "2AD1");
        EXPECT_EQ(l.metas.back().read_type, Q_IO_BLE_READ_DATA);
        EXPECT_STREQ(l.metas.back().characteristic_uuid, "2AD1");
        EXPECT_STREQ(l.metas.back().service_uuid, "1820");
    }
    // 45 bytes at an MTU of 23: writes of 20, 20 and 5, with response.
    std::string log = sim.log();
    EXPECT_NE(log.find("WriteValue 00002ad0-0000-1000-8000-00805f9b34fb " +
                       std::string("4142434445464748494a4b4c4d4e4f5051525354") + " request"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" 4f50515253 request"), std::string::npos) << log;
    // A plain write goes without response.
    w.write_type = Q_IO_BLE_WRITE_PLAIN;
    EXPECT_EQ(Q_io_layer_write(Q_io_layer_at(io, 0), "z", 1, &w), Q_IO_SUCCESS);
    ASSERT_TRUE(l.wait_data(msg.size() + 1));
    EXPECT_NE(sim.log().find(" 7a command"), std::string::npos);
    sim.drop(kNeo);
    ASSERT_TRUE(l.wait(Q_EVENT_DISCONNECTED));
    EXPECT_NE(l.error.find("disconnected"), std::string::npos) << l.error;
}

// A BLE link waiting for its reader ends, with why, when bluetoothd goes
// (killed: it says nothing, its name leaves the bus: at once) or the device is
// removed (bluetoothd disconnects it first, about 2 s later), not at its
// user's time-out.
TEST(IoBluez, BleLinkEndsAtOnceWhenBluezOrItsDeviceGoes) {
    struct Case {
        const char *what;
        std::function<void(SimBluez &)> act;
        const char *error;
        int seconds;
    } cases[] = {
        {"bluetoothd killed", [](SimBluez &s) { s.bus->kill_sim(); },
         "Bluetooth LE: org.bluez left the bus (bluetoothd stopped or crashed)", 3},
        {"device removed", [](SimBluez &s) { s.remove(kNeo); },
         "Bluetooth LE: 00:11:22:33:44:02 disconnected", 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EchoTerminal term;
        SimBluez sim(config({device(kNeo, "\"paired\": true, " + ble_conf(term.port))}));
        ASSERT_TRUE(sim.ready());
        Q_io_t *io = Q_io_ble_create(kNeo);
        ASSERT_TRUE(add_plain_layer(io));
        Link l(io);
        ASSERT_TRUE(l.wait(Q_EVENT_CONNECTED)) << l.error;
        EXPECT_EQ(subscribe(io), Q_IO_SUCCESS);
        Q_io_meta_t w = route("2AD0");
        w.write_type = Q_IO_BLE_WRITE_WITH_RESPONSE;
        EXPECT_EQ(Q_io_layer_write(Q_io_layer_at(io, 0), "ab", 2, &w), Q_IO_SUCCESS);
        ASSERT_TRUE(l.wait_data(2));
        // Now waiting for the reader's next notification.
        c.act(sim);
        ASSERT_TRUE(l.wait(Q_EVENT_DISCONNECTED, c.seconds)) << "the link still waits";
        EXPECT_NE(l.error.find(c.error), std::string::npos) << l.error;
        EXPECT_FALSE(l.saw(Q_EVENT_ERROR));
    }
}

// An LE reader nobody paired is known to BlueZ only while a discovery hears
// it, and kept for good once connected, heard or not: the open discovers it
// (LE only, and by the service a location names) when BlueZ does not know it
// and when it knows it but has not heard it lately.
TEST(IoBluez, UnpairedReaderIsDiscoveredByTheOpen) {
    EchoTerminal term;
    SimBluez sim("{\"temporary_timeout\": 0.2, \"devices\": [" + device(kNeo, ble_conf(term.port)) + "]}");
    ASSERT_TRUE(sim.ready());
    for (const char *location : {kNeo, "1820"}) {
        SCOPED_TRACE(location);
        size_t before = sim.log().size();
        {
            Link l(Q_io_ble_create(location));
            ASSERT_TRUE(l.wait(Q_EVENT_CONNECTED)) << l.error;
        }
        std::string log = sim.log().substr(before);
        size_t filter = log.find(std::string("SetDiscoveryFilter le") +
                                 (location == kNeo ? "" : " 00001820-0000-1000-8000-00805f9b34fb"));
        EXPECT_NE(filter, std::string::npos) << log;
        EXPECT_LT(filter, log.find("StartDiscovery")) << log;
        EXPECT_LT(log.find("StartDiscovery"), log.find(std::string("Connect ") + kNeo)) << log;
    }
    EXPECT_EQ(sim.log().find(std::string("Removed ") + kNeo), std::string::npos);
}

// bluetoothd matches a discovery filter's UUIDs against those a device's
// adverts name: a reader that offers its service without advertising it is
// never heard by it, known to BlueZ or not.  An open by that service says
// so and what to do; an open by address finds it.
TEST(IoBluez, ReaderThatDoesNotAdvertiseItsServiceIsNotHeardByIt) {
    EchoTerminal term;
    struct Case {
        const char *what;
        const char *known;
        const char *error;
    } cases[] = {
        {"unknown to BlueZ", "",
         "Bluetooth LE: no reader advertising service 00001820-0000-1000-8000-00805f9b34fb"},
        {"kept by BlueZ", "\"stored\": true, ",
         "Bluetooth LE: no device 1820 heard by adapter hci0 (00:11:22:33:44:02 is known but not heard now), "
         "and a discovery of 1 s heard no reader advertising service 00001820-0000-1000-8000-00805f9b34fb"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // It advertises only its battery service.
        SimBluez sim(config(
            {device(kNeo, std::string(c.known) + "\"advertised\": [\"180F\"], " + ble_conf(term.port))}));
        ASSERT_TRUE(sim.ready());
        {
            Link l(Q_io_ble_create_timed("1820", 1500));
            ASSERT_TRUE(l.wait(Q_EVENT_ERROR));
            EXPECT_NE(l.error.find(c.error), std::string::npos) << l.error;
            EXPECT_NE(l.error.find("open it by its address (BLE:<address>"), std::string::npos) << l.error;
            EXPECT_FALSE(l.saw(Q_EVENT_CONNECTED));
        }
        EXPECT_EQ(sim.log().find(std::string("Connect ") + kNeo), std::string::npos) << sim.log();
        Link l(Q_io_ble_create(kNeo));
        ASSERT_TRUE(l.wait(Q_EVENT_CONNECTED)) << l.error;
    }
}

// Subscribes to the echo's notifications and sends text through it.
void echo_through(Link &l, const std::string &text) {
    Q_io_meta_t sub = route("2AD1");
    sub.meta_only = true;
    sub.notify = true;
    sub.write_type = Q_IO_BLE_WRITE_SET_NOTIFY;
    Q_io_meta_t w = route("2AD0");
    w.write_type = Q_IO_BLE_WRITE_WITH_RESPONSE;
    size_t had = 0;
    {
        std::lock_guard<std::mutex> lk(l.m);
        had = l.data.size();
    }
    ASSERT_EQ(Q_io_layer_write(Q_io_layer_at(l.io, 0), "", 0, &sub), Q_IO_SUCCESS);
    ASSERT_EQ(Q_io_layer_write(Q_io_layer_at(l.io, 0), text.data(), text.size(), &w), Q_IO_SUCCESS);
    ASSERT_TRUE(l.wait_data(had + text.size())) << l.error;
    std::lock_guard<std::mutex> lk(l.m);
    EXPECT_EQ(l.data.substr(had), text);
}

// bluetoothd ends a GATT discovery that failed with ServicesResolved true
// and no characteristic.  The open connects once more (a new discovery);
// when that one fails too it ends saying so, rather than opening a link
// whose first write finds no characteristic.
TEST(IoBluez, BleOpenWhoseGattDiscoveryFailsTriesOnceMore) {
    EchoTerminal term;
    const std::string connect = std::string("Connect ") + kNeo;
    for (int failures : {1, 2}) {
        SCOPED_TRACE(failures);
        SimBluez sim(config({device(kNeo, "\"paired\": true, \"gatt_fail\": " + std::to_string(failures) +
                                              ", " + ble_conf(term.port))}));
        ASSERT_TRUE(sim.ready());
        Q_io_t *io = Q_io_ble_create(kNeo);
        ASSERT_TRUE(add_plain_layer(io));
        Link l(io);
        if (failures == 1) {
            ASSERT_TRUE(l.wait(Q_EVENT_CONNECTED)) << l.error;
            echo_through(l, "after a failed discovery");
        } else {
            ASSERT_TRUE(l.wait(Q_EVENT_ERROR)) << l.error;
            EXPECT_NE(
                l.error.find("Bluetooth LE: org.bluez resolved the services of 00:11:22:33:44:02 without "
                             "any characteristic (its GATT discovery failed), on two connects: turn it off "
                             "and on"),
                std::string::npos)
                << l.error;
            EXPECT_FALSE(l.saw(Q_EVENT_CONNECTED));
        }
        // The second connect is a new link: the first had gone.
        std::string log = sim.log();
        EXPECT_EQ(occurrences(log, connect), 2u) << log;
        size_t gone = log.find(std::string("Disconnect ") + kNeo);
        EXPECT_LT(log.find("GattDiscoveryFailed"), gone) << log;
        EXPECT_LT(gone, log.rfind(connect)) << log;
    }
}

// bluetoothd keeps an LE link up about 2 s after Disconnect, still
// "connected", and answers Disconnect once it has gone.  A reader opened
// again at once, after a close or after its link object was destroyed,
// gets a link of its own that outlives the old one's end.
TEST(IoBluez, BleReaderOpenedAgainAtOnceKeepsItsLink) {
    EchoTerminal term;
    SimBluez sim(config({device(kNeo, ble_conf(term.port))}));
    ASSERT_TRUE(sim.ready());
    for (bool graceful : {true, false}) {
        SCOPED_TRACE(graceful ? "closed" : "destroyed");
        size_t before = sim.log().size();
        {
            Q_io_t *io = Q_io_ble_create(kNeo);
            ASSERT_TRUE(add_plain_layer(io));
            Link first(io);
            ASSERT_TRUE(first.wait(Q_EVENT_CONNECTED)) << first.error;
            echo_through(first, "first");
            if (graceful) {
                Q_io_disconnect(first.io);
                ASSERT_TRUE(first.wait(Q_EVENT_DISCONNECTED));
            }
        }
        Q_io_t *io = Q_io_ble_create(kNeo);
        ASSERT_TRUE(add_plain_layer(io));
        Link again(io);
        ASSERT_TRUE(again.wait(Q_EVENT_CONNECTED)) << again.error;
        echo_through(again, "second");
        // Past the old link's end the new one still carries bytes.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        echo_through(again, "third");
        EXPECT_FALSE(again.saw(Q_EVENT_DISCONNECTED)) << again.error;
        EXPECT_FALSE(again.saw(Q_EVENT_ERROR)) << again.error;
        std::string log = sim.log().substr(before);
        EXPECT_LT(log.find(std::string("Disconnect ") + kNeo), log.rfind(std::string("Connect ") + kNeo))
            << log;
    }
}

// bluetoothd keeps every LE device it once connected.  A reader replaced by
// another offering the same service (and of the same name) stays known
// though it is gone: an open by service or by name takes the one heard now.
TEST(IoBluez, ReplacedReaderIsPassedOverForTheOneHeardNow) {
    EchoTerminal term;
    SimBluez sim(config({device(kRba, "\"name\": \"NEO-BLE\", \"stored\": true, \"refuse\": \"absent\", "
                                      "\"ble\": {\"target\": \"127.0.0.1:1\", \"service\": \"1820\", "
                                      "\"write\": [\"2AD0\"], \"notify\": \"2AD1\"}"),
                         device(kNeo, ble_conf(term.port))}));
    ASSERT_TRUE(sim.ready());
    for (const char *location : {"1820", "NEO-BLE"}) {
        SCOPED_TRACE(location);
        size_t before = sim.log().size();
        {
            Q_io_t *io = Q_io_ble_create(location);
            ASSERT_TRUE(add_plain_layer(io));
            Link l(io);
            ASSERT_TRUE(l.wait(Q_EVENT_CONNECTED)) << l.error;
            echo_through(l, location);
        }
        std::string log = sim.log().substr(before);
        EXPECT_NE(log.find(std::string("Connect ") + kNeo), std::string::npos) << log;
        EXPECT_EQ(log.find(std::string("Connect ") + kRba), std::string::npos) << log;
    }
}

// Each call of an open has what is left of the open's time, and a call that
// runs out says how long it was given.
TEST(IoBluez, CallsOfAnOpenHaveWhatIsLeftOfItsTime) {
    EchoTerminal term;
    SimBluez sim(config({device(kNeo, "\"paired\": true, \"refuse\": \"absent\", " + ble_conf(term.port))}));
    ASSERT_TRUE(sim.ready());
    auto start = std::chrono::steady_clock::now();
    Link l(Q_io_ble_create_timed(kNeo, 1500));
    ASSERT_TRUE(l.wait(Q_EVENT_ERROR));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(5000));
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(l.error, m, std::regex("org.bluez did not answer Connect within ([0-9]+) ms")))
        << l.error;
    EXPECT_LE(std::stoi(m[1]), 1500) << l.error;
    EXPECT_GT(std::stoi(m[1]), 0) << l.error;
}

TEST(IoBluez, LinksThatCannotBeMadeSayWhatIsMissing) {
    EchoTerminal term;
    std::string serial = "\"serial\": \"127.0.0.1:" + std::to_string(term.port) + "\"";
    struct Case {
        const char *what;
        std::string config; // empty: no bus at all
        bool ble;
        const char *error;
    } cases[] = {
        {"no bus", "", false, "Bluetooth: no bus"},
        {"no org.bluez", "{\"absent\": true, \"devices\": []}", true, "org.bluez is not on the bus"},
        {"no adapter", config({}, "{\"present\": false}"), false,
         "Bluetooth: no adapter (org.bluez has no Adapter1)"},
        {"powered off", config({device(kRba, "\"paired\": true, " + serial)}, "{\"powered\": false}"), false,
         "adapter hci0 is powered off"},
        {"unknown device", config({}), true,
         "Bluetooth LE: no device 00:11:22:33:44:01 known to adapter hci0, and a discovery of 1 s heard "
         "none"},
        {"not paired", config({device(kRba, serial)}), false, "00:11:22:33:44:01 is not paired"},
        {"refused", config({device(kRba, "\"paired\": true, \"refuse\": \"connect\", " + serial)}), false,
         "connection to 00:11:22:33:44:01 refused (br-connection-refused)"},
        // bluetoothd 5.66 has no name of its own for a lost pairing.
        {"pairing lost", config({device(kRba, "\"paired\": true, \"refuse\": \"key\", " + serial)}), false,
         "00:11:22:33:44:01 could not be connected (br-connection-unknown) though it is paired with adapter "
         "hci0: it may have lost its pairing with this machine; remove it (bluetoothctl remove "
         "00:11:22:33:44:01) and pair it again"},
        {"out of range",
         config({device(kRba, "\"paired\": true, \"refuse\": \"timeout\", " + ble_conf(term.port))}), true,
         "00:11:22:33:44:01 did not answer (le-connection-abort-by-local): is it on, in range"},
        // Asked again until the open's time is up.
        {"busy", config({device(kRba, "\"paired\": true, \"refuse\": \"busy\", " + serial)}), false,
         "00:11:22:33:44:01 is already being connected (org.bluez.Error.InProgress"},
        // An LE connect already under way is refused with the error's text.
        {"busy over LE",
         config({device(kRba, "\"paired\": true, \"refuse\": \"busy\", " + ble_conf(term.port))}), true,
         "00:11:22:33:44:01 is already being connected (org.bluez.Error.Failed: Operation already in "
         "progress)"},
        // bluetoothd answers ConnectProfile of a service it finds none of on
        // the device with NotAvailable, the newest with BREDR.ProfileUnavailable.
        {"no such service", config({device(kRba, "\"paired\": true")}), false,
         "00:11:22:33:44:01 offers no service 00001101-0000-1000-8000-00805f9b34fb (bluetoothctl info"},
        {"no such service, newest daemon",
         "{\"bredr_profile_unavailable\": true, \"devices\": [" + device(kRba, "\"paired\": true") + "]}",
         false,
         "00:11:22:33:44:01 offers no service 00001101-0000-1000-8000-00805f9b34fb (bluetoothctl info"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<SimBluez> sim;
        if (!c.config.empty()) {
            sim = std::make_unique<SimBluez>(c.config);
            ASSERT_TRUE(sim->ready());
        } else {
            setenv("ORDANEL_BLUEZ_BUS", "unix:path=/nonexistent/bus", 1);
        }
        // A BLE open discovers a device BlueZ does not know, for at most
        // the open's time.
        Link l(c.ble ? Q_io_ble_create_timed(kRba, 1500) : Q_io_bt_create_timed(kRba, 1500));
        ASSERT_TRUE(l.wait(Q_EVENT_ERROR));
        EXPECT_NE(l.error.find(c.error), std::string::npos) << l.error;
        EXPECT_FALSE(l.saw(Q_EVENT_CONNECTED));
        unsetenv("ORDANEL_BLUEZ_BUS");
    }
}

// The adapter powered off while BlueZ pages the device: bluetoothd 5.66
// aborts the connect ("br-connection-aborted-by-local"), or answers
// "br-connection-canceled" (the link was up already) or its catch-all
// "br-connection-unknown", which is also its answer to a lost pairing; the
// Powered change comes after the answer.  The open says the adapter went
// off rather than asking about the device or its pairing.
TEST(IoBluez, SerialPortOpenCutByTheAdapterPoweringOffNamesTheAdapter) {
    for (const char *reason :
         {"br-connection-aborted-by-local", "br-connection-canceled", "br-connection-unknown"}) {
        SCOPED_TRACE(reason);
        EchoTerminal term;
        SimBluez sim(config(
            {device(kRba, "\"paired\": true, \"page_s\": 5, \"power_off_reason\": \"" + std::string(reason) +
                              "\", \"serial\": \"127.0.0.1:" + std::to_string(term.port) + "\"")}));
        ASSERT_TRUE(sim.ready());
        Link l(Q_io_bt_create(kRba));
        ASSERT_TRUE(sim.logged(std::string("ConnectProfile ") + kRba));
        sim.power(false);
        ASSERT_TRUE(l.wait(Q_EVENT_ERROR, 4));
        EXPECT_NE(l.error.find("Bluetooth: adapter hci0 was powered off (or reset) while connecting "
                               "00:11:22:33:44:01 (" +
                               std::string(reason) + "): power it on (bluetoothctl power on)"),
                  std::string::npos)
            << l.error;
        EXPECT_EQ(l.error.find("in range"), std::string::npos) << l.error;
        EXPECT_EQ(l.error.find("pair"), std::string::npos) << l.error;
    }
}

// bluetoothd 5.66 answers an LE connect with "br-connection-canceled", a br-
// reason, when it was cut short: the link came up and went again before the
// GATT channel opened, or someone disconnected or removed the device
// meanwhile.  The reader is a single-mode LE one: the open says the connect
// was cut short, not that BlueZ took Bluetooth classic.
TEST(IoBluez, BleConnectCutShortSaysSo) {
    EchoTerminal term;
    struct Case {
        const char *what;
        const char *conf;
        std::function<void(SimBluez &)> act;
        const char *error;
    } cases[] = {
        {"link lost before the GATT channel opened", "\"att_drop\": 1, ", [](SimBluez &) {},
         "Bluetooth LE: the connect of 00:11:22:33:44:02 was cut short (br-connection-canceled): the link "
         "went again before BlueZ opened its GATT channel, or the device was disconnected or removed "
         "meanwhile; try again"},
        {"disconnected during the connect", "\"connect_s\": 30, ", [](SimBluez &s) { s.disconnect(kNeo); },
         "Bluetooth LE: the connect of 00:11:22:33:44:02 was cut short (br-connection-canceled)"},
        {"removed during the connect", "\"connect_s\": 30, ", [](SimBluez &s) { s.remove(kNeo); },
         "Bluetooth LE: org.bluez removed 00:11:22:33:44:02"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimBluez sim(
            config({device(kNeo, "\"paired\": true, " + std::string(c.conf) + ble_conf(term.port))}));
        ASSERT_TRUE(sim.ready());
        Link l(Q_io_ble_create(kNeo));
        ASSERT_TRUE(sim.logged(std::string("Connect ") + kNeo));
        c.act(sim);
        ASSERT_TRUE(l.wait(Q_EVENT_ERROR, 10)) << l.error;
        EXPECT_NE(l.error.find(c.error), std::string::npos) << l.error;
        EXPECT_EQ(l.error.find("Bluetooth classic"), std::string::npos) << l.error;
        EXPECT_FALSE(l.saw(Q_EVENT_CONNECTED));
    }
}

// A dual-mode terminal that does not answer its page: bluetoothd 5.66
// connects it over LE instead and answers ConnectProfile with success and no
// socket.  The open says so at once and ends the LE link BlueZ made for it,
// which would otherwise stay up.
TEST(IoBluez, SerialPortOpenOfADualModeTerminalNotAnsweringItsPageEndsTheLeLink) {
    EchoTerminal serial, le;
    SimBluez sim(config({device(kRba, "\"paired\": true, \"dual\": true, \"refuse\": \"page\", \"serial\": "
                                      "\"127.0.0.1:" +
                                          std::to_string(serial.port) + "\", " + ble_conf(le.port))}));
    ASSERT_TRUE(sim.ready());
    auto t0 = std::chrono::steady_clock::now();
    {
        Link l(Q_io_bt_create(kRba));
        ASSERT_TRUE(l.wait(Q_EVENT_ERROR, 25)) << l.error;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8)) << l.error;
        EXPECT_NE(l.error.find("Bluetooth: 00:11:22:33:44:01 did not answer over Bluetooth classic (its page "
                               "went unanswered), and BlueZ connected it over LE instead"),
                  std::string::npos)
            << l.error;
        EXPECT_EQ(l.error.find("another program"), std::string::npos) << l.error;
        EXPECT_FALSE(l.saw(Q_EVENT_CONNECTED));
    }
    std::string log = sim.log();
    EXPECT_NE(log.find(std::string("LeFallback ") + kRba), std::string::npos) << log;
    EXPECT_TRUE(eventually([&le] { return le.open == 0; }))
        << "the LE link BlueZ made is still up: " << sim.log();
    EXPECT_NE(sim.log().find(std::string("Disconnect ") + kRba), std::string::npos) << sim.log();
}

// bluetoothd owns org.bluez before it has set up its adapter, which shows up
// a moment later, powered off at first: a link opened right after the daemon
// (re)started waits for the adapter instead of failing "no adapter" or
// "powered off".
TEST(IoBluez, LinksOpenedRightAfterBluezStartsWaitForItsAdapter) {
    EchoTerminal term;
    std::string serial = "\"serial\": \"127.0.0.1:" + std::to_string(term.port) + "\"";
    for (bool ble : {false, true}) {
        SCOPED_TRACE(ble ? "BLE" : "Serial Port");
        SimBluez sim(config({device(kRba, "\"paired\": true, " + serial),
                             device(kNeo, "\"paired\": true, " + ble_conf(term.port))},
                            "{\"setup_s\": 1, \"power_s\": 0.5}"));
        ASSERT_TRUE(sim.ready());
        Link l(ble ? Q_io_ble_create(kNeo) : Q_io_bt_create(kRba));
        ASSERT_TRUE(l.wait(Q_EVENT_CONNECTED)) << l.error;
        EXPECT_FALSE(l.saw(Q_EVENT_ERROR)) << l.error;
    }
}

// Connect answers when the ATT channel is up and ServicesResolved comes
// later, only if the device is still connected: a reader that drops in
// between ends the open then, saying so, rather than when its time is up.
TEST(IoBluez, BleOpenEndsWhenTheReaderDropsBeforeItsServicesAreResolved) {
    EchoTerminal term;
    SimBluez sim(config({device(kNeo, "\"paired\": true, \"resolve_s\": 60, " + ble_conf(term.port))}));
    ASSERT_TRUE(sim.ready());
    Link l(Q_io_ble_create(kNeo));
    ASSERT_TRUE(sim.logged(std::string("Connect ") + kNeo));
    sim.drop(kNeo);
    // Well inside the open's 20 s.
    ASSERT_TRUE(l.wait(Q_EVENT_ERROR, 10)) << "the open still waits for the services";
    EXPECT_NE(l.error.find("Bluetooth LE: 00:11:22:33:44:02 disconnected before its services were resolved"),
              std::string::npos)
        << l.error;
    EXPECT_FALSE(l.saw(Q_EVENT_CONNECTED));
}

// A dual-mode reader with a public address: Connect goes over BR/EDR once
// both bearers were heard (or the reader was paired over BR/EDR), where no
// LE service is offered; the open says what happened and what to do.  One
// paired over LE is connected over LE.
TEST(IoBluez, DualModeReaderConnectedOverBrEdrSaysToPairItOverLe) {
    EchoTerminal term;
    struct Case {
        const char *what;
        std::string conf;
        bool opens;
    } cases[] = {
        {"paired over BR/EDR", "\"paired\": true, \"dual\": true, ", false},
        {"unpaired, heard by the open's discovery", "\"dual\": true, ", false},
        {"paired over LE", "\"paired\": true, \"bonded\": \"le\", \"dual\": true, ", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimBluez sim(config({device(kNeo, c.conf + ble_conf(term.port))}));
        ASSERT_TRUE(sim.ready());
        Link l(Q_io_ble_create(kNeo));
        if (c.opens) {
            ASSERT_TRUE(l.wait(Q_EVENT_CONNECTED)) << l.error;
            continue;
        }
        ASSERT_TRUE(l.wait(Q_EVENT_ERROR)) << l.error;
        EXPECT_NE(l.error.find("Bluetooth LE: org.bluez connected 00:11:22:33:44:02 over Bluetooth classic "
                               "(BR/EDR), where it offers no LE service (org.bluez.Error.NotAvailable: "
                               "br-connection-profile-unavailable): pair it over LE"),
                  std::string::npos)
            << l.error;
    }
}

// A reader notifies what it had to say as soon as it takes the
// subscription, and bluetoothd passes on a notification that comes before
// its StartNotify answer: the link keeps it, and what follows the answer.
TEST(IoBluez, BleLinkKeepsWhatTheReaderNotifiesBeforeItsSubscriptionIsAnswered) {
    EchoTerminal term;
    SimBluez sim(config({device(kNeo, "\"paired\": true, " + ble_conf(term.port))}));
    ASSERT_TRUE(sim.ready());
    Q_io_t *io = Q_io_ble_create(kNeo);
    ASSERT_TRUE(add_plain_layer(io));
    Link l(io);
    ASSERT_TRUE(l.wait(Q_EVENT_CONNECTED)) << l.error;
    Q_io_meta_t w = route("2AD0");
    w.write_type = Q_IO_BLE_WRITE_WITH_RESPONSE;
    // More than one notification's worth (20 bytes at an MTU of 23).
    const std::string said = "early, and more than one notification";
    ASSERT_EQ(Q_io_layer_write(Q_io_layer_at(io, 0), said.data(), said.size(), &w), Q_IO_SUCCESS);
    // The echo waits in the reader until notifications are on.
    ASSERT_TRUE(sim.logged(std::string("Held ") + kNeo + " " + std::to_string(said.size())));
    EXPECT_EQ(subscribe(io), Q_IO_SUCCESS);
    ASSERT_TRUE(l.wait_data(said.size())) << l.error;
    EXPECT_EQ(l.data, said);
}

TEST(IoBluez, ListsShowPairedDevicesAndWhatAScanSaw) {
    EchoTerminal term;
    SimBluez sim(config({device(kRba, "\"name\": \"RBA\", \"paired\": true, \"serial\": \"127.0.0.1:1\""),
                         device("00:11:22:33:44:03", "\"name\": \"Headset\", \"paired\": true"),
                         device("00:11:22:33:44:04", "\"name\": \"Stranger\", \"serial\": \"127.0.0.1:1\""),
                         device(kNeo, ble_conf(term.port))}));
    ASSERT_TRUE(sim.ready());
    std::string paired = corlane_test::take(Q_io_bt_enumerate());
    EXPECT_EQ(paired, "RBA\t00:11:22:33:44:01\tSerial Port\t00001101-0000-1000-8000-00805F9B34FB\n"
                      "Headset\t00:11:22:33:44:03\t\t\n");
    char *found = nullptr;
    char err[256] = "";
    // Before a scan nothing was seen on the air.
    ASSERT_TRUE(Q_io_ble_scan(0, &found, err, sizeof err)) << err;
    EXPECT_EQ(corlane_test::take(found), "");
    ASSERT_TRUE(Q_io_ble_scan(100, &found, err, sizeof err)) << err;
    EXPECT_EQ(corlane_test::take(found), "00:11:22:33:44:02\tNEO-BLE\t1820\t-48\n");
    // The discovery is over and BlueZ forgot the signals it heard; what the
    // scan saw is still what was seen lately.
    ASSERT_TRUE(Q_io_ble_scan(0, &found, err, sizeof err)) << err;
    EXPECT_EQ(corlane_test::take(found), "00:11:22:33:44:02\tNEO-BLE\t1820\t-48\n");
    std::string log = sim.log();
    EXPECT_NE(log.find("SetDiscoveryFilter le"), std::string::npos) << log;
    EXPECT_LT(log.find("StartDiscovery"), log.find("StopDiscovery")) << log;

    setenv("ORDANEL_BLUEZ_BUS", "unix:path=/nonexistent/bus", 1);
    EXPECT_FALSE(Q_io_ble_scan(10, &found, err, sizeof err));
    EXPECT_NE(std::string(err).find("Bluetooth LE: no bus"), std::string::npos) << err;
    EXPECT_EQ(corlane_test::take(Q_io_bt_enumerate()), "");
}

TEST(IoBluez, AccessoryLinkStaysUnavailable) {
    Link l(Q_io_iap_create("com.example.reader"));
    ASSERT_TRUE(l.wait(Q_EVENT_ERROR));
    EXPECT_EQ(l.error, "iOS accessory not available on this platform");
}

} // namespace io_bluez_test
