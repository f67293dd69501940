// A BLE round trip - a 16-byte write with response, answered by a
// notification of the same bytes - through the simulated BlueZ on a
// private D-Bus daemon (sim/bluez: an echoing terminal behind a GATT
// characteristic), against the same exchange on the in-process test link
// (the anchor) measured in the same run.  Prints both medians and their
// difference: the cost of the D-Bus path (two bus hops each way, the
// simulator's Python, our bus thread and the hand-over to the event thread).
#include <corlane/event.h>
#include <corlane/io.h>

#include "q_bluez_sim.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using q_bluez_sim::EchoTerminal;

// Fields that are not set here stay zero, so callers add only what differs, such as meta_only or
// read_type. snprintf cuts an overlong UUID to fit the field and still terminates it.
Q_io_meta_t route(const char *chr, int write_type) {
    Q_io_meta_t m{};
    std::snprintf(m.service_uuid, sizeof m.service_uuid, "1820");
    std::snprintf(m.characteristic_uuid, sizeof m.characteristic_uuid, "%s", chr);
    m.write_type = write_type;
    return m;
}

// One BLE link on a loop: connect, subscribe, then round trips.
struct Host {
    // The loop runs on th, so cb fires there while open and round_trip run on the caller's thread.
    // th starts before the members declared below it are built; this holds because cb is
    // registered only in the constructor's body, when all of them exist.
    Q_event_t *el = Q_event_create(0);
    std::thread th{[this] { Q_event_loop(el, Q_EVENT_NO_LIMIT); }};
    std::mutex m;
    std::condition_variable cv;
    // Set by cb under m and never cleared, so a link that has failed once stays failed.
    bool connected = false, failed = false, subscribed = false;
    // Running total of received bytes. It is never reset; round_trip waits for the total to reach
    // a target.
    size_t got = 0;
    std::string error;
    Q_io_t *io;

    // Takes over the link: the destructor destroys it. The layer goes in before the loop gets the
    // link, so cb finds one at index 0 from its first event.
    explicit Host(Q_io_t *link) : io(link) {
        static const Q_io_layer_cbs_t plain{};
        Q_io_layer_add(io, "plain", nullptr, &plain);
        Q_io_event_add(el, io, cb, this);
    }
    ~Host() {
        // The loop is stopped and its thread joined first, so no cb can be using io or this object
        // when they are freed.
        Q_event_done(el);
        th.join();
        Q_io_destroy(io);
        Q_event_destroy(el);
    }
    static void cb(Q_event_t *, Q_event_type_t t, Q_io_t *io, void *arg) {
        auto *h = static_cast<Host *>(arg);
        std::lock_guard<std::mutex> lk(h->m);
        if (t == Q_EVENT_CONNECTED) {
            h->connected = true;
        } else if (t == Q_EVENT_ERROR || t == Q_EVENT_DISCONNECTED) {
            h->failed = true;
            h->error = Q_io_error(io);
        } else if (t == Q_EVENT_READ) {
            char buf[512];
            size_t n = 0;
            Q_io_meta_t meta{};
            // Reads until nothing is left, since one event may cover several pieces. Adding up n
            // means an echo that arrives in parts still reaches its target.
            while (Q_io_layer_read(Q_io_layer_at(io, 0), buf, sizeof buf, &n, &meta) == Q_IO_SUCCESS) {
                if (meta.read_type == Q_IO_BLE_READ_NOTIFY_STATE) {
                    h->subscribed = true;
                }
                h->got += n;
            }
        }
        h->cv.notify_all();
    }
    template <class P> bool wait(P pred) {
        std::unique_lock<std::mutex> lk(m);
        // Testing failed inside the wait ends it at once on an error rather than after 20 seconds.
        // The second test returns false even if pred became true as well.
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return pred() || failed; }) && !failed;
    }
    bool open() {
        if (!wait([this] { return connected; })) {
            return false;
        }
        // Subscribing is a write with no payload to 2AD1, the characteristic the echo comes back
        // on. The notify-state read that answers it sets subscribed, and only then may round trips
        // start.
        Q_io_meta_t sub = route("2AD1", Q_IO_BLE_WRITE_SET_NOTIFY);
        sub.meta_only = true;
        sub.notify = true;
        Q_io_layer_write(Q_io_layer_at(io, 0), "", 0, &sub);
        return wait([this] { return subscribed; });
    }
    // One write and its echo; microseconds.
    double round_trip() {
        static const char msg[16] = {'V', 'i', 'V',  'O',  't', 'e', 'c',  'h',
                                     '2', 0,   0x18, 0x01, 0,   0,   0x12, 0x34};
        size_t want;
        {
            std::lock_guard<std::mutex> lk(m);
            // The target is fixed before the write because the echo can arrive before wait is
            // entered. With got at 32 it is 48, and wait returns immediately if cb has already
            // counted that far.
            want = got + sizeof msg;
        }
        Q_io_meta_t w = route("2AD0", Q_IO_BLE_WRITE_WITH_RESPONSE);
        auto t0 = Clock::now();
        Q_io_layer_write(Q_io_layer_at(io, 0), msg, sizeof msg, &w);
        wait([&] { return got >= want; });
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
};

// Takes a copy, so the caller's samples keep their order. An empty set gives 0, which main treats
// as not measured; for an even count the upper middle is used, so 2000 samples give v[1000].
double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double anchor_p50 = 0, bluez_p50 = 0;

// The anchor: the test link, its far end an echo on a thread of its own
// that waits on the pair's descriptor, as a device would.
void BM_BleRoundTripTestLink(benchmark::State &state) {
    Q_io_pair_t *peer = nullptr;
    Q_io_t *io = Q_io_pair_create(Q_IO_KIND_BLE, "bench", &peer);
    std::atomic<bool> stop{false};
    std::thread far([&] {
        pollfd p{Q_io_pair_wait_fd(peer), POLLIN, 0};
        while (!stop) {
            // The 50 ms limit lets the thread notice stop when no more writes come.
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            size_t len = 0;
            Q_io_meta_t meta{};
            while (char *w = Q_io_pair_take_write(peer, &len, &meta)) {
                Q_io_meta_t back = route("2AD1", 0);
                // A write without payload is the subscription from Host::open and gets a
                // notify-state answer; one with payload is echoed as data.
                if (meta.meta_only) {
                    back.meta_only = true;
                    back.read_type = Q_IO_BLE_READ_NOTIFY_STATE;
                    Q_io_pair_feed(peer, nullptr, 0, &back);
                } else {
                    back.read_type = Q_IO_BLE_READ_DATA;
                    Q_io_pair_feed(peer, w, len, &back);
                }
                free(w);
            }
        }
    });
    {
        // This block ends Host, and io with it, while the far thread still serves the pair. peer
        // is destroyed only after that thread has been joined, as it uses peer until then.
        Host h(io);
        if (!h.open()) {
            state.SkipWithError("the test link did not open");
        } else {
            std::vector<double> us;
            for (auto _ : state) {
                us.push_back(h.round_trip());
            }
            anchor_p50 = median(us);
            state.counters["p50_us"] = anchor_p50;
        }
    }
    stop = true;
    far.join();
    Q_io_pair_destroy(peer);
}

void BM_BleRoundTripBluez(benchmark::State &state) {
    char dir[] = "/tmp/ble_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    // Started before the configuration is written, which needs its port.
    EchoTerminal echo;
    std::string conf = std::string(dir) + "/sim.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the bus is given its path.
    std::ofstream(conf)
        << "{\"devices\": [{\"address\": \"00:11:22:33:44:02\", \"name\": \"bench\", "
           "\"ble\": {\"target\": \"127.0.0.1:"
        << echo.port
        << "\", \"service\": \"1820\", \"write\": [\"2AD0\"], \"notify\": \"2AD1\", \"mtu\": 185}}]}";
    {
        q_bluez_sim::Bus bus(Q_BENCH_SOURCE_DIR, dir, conf);
        if (!bus.ready()) {
            state.SkipWithError("the simulated BlueZ did not start");
        } else {
            // Declared after bus and therefore destroyed before it, so the link closes while the
            // bus is still up. Both are gone before the folder is removed.
            Host h(Q_io_ble_create("00:11:22:33:44:02"));
            if (!h.open()) {
                state.SkipWithError(("the BLE link did not open: " + h.error).c_str());
            } else {
                std::vector<double> us;
                for (auto _ : state) {
                    us.push_back(h.round_trip());
                }
                bluez_p50 = median(us);
                state.counters["p50_us"] = bluez_p50;
            }
        }
    }
    std::system((std::string("rm -rf ") + dir).c_str());
}

// The fixed count keeps the library from calling the function again and again to find one, which
// would reopen the link each time. Real time is used because the work happens on other threads
// while this one sleeps.
BENCHMARK(BM_BleRoundTripTestLink)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BleRoundTripBluez)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Either median stays 0 if its benchmark was filtered out or failed to open, and then there is
    // nothing to compare. Medians of 1500 and 50 us would print 1.45 ms more and 30.0x.
    if (anchor_p50 > 0 && bluez_p50 > 0) {
        std::printf("BLE round trip p50: through the simulated BlueZ %.0f us, test link %.0f us: "
                    "%.2f ms more (%.1fx the test link; at most 2 ms more is the target)\n",
                    bluez_p50, anchor_p50, (bluez_p50 - anchor_p50) / 1000.0, bluez_p50 / anchor_p50);
    }
    return 0;
}
