// A device's BLE layer under test on corlane's BLE test pair: the link and
// its peer, the events the layer passes up, what it read and the layer's
// error text.  A test class names its layer and adds it in attach().
#ifndef KESTRIX_TESTS_BLE_PAIR_FIXTURE_H
#define KESTRIX_TESTS_BLE_PAIR_FIXTURE_H

#include "kestrix_fixture.h"
#include "rba_test_util.h"

#include <corlane/io.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class BlePairTest : public kt::LoopTest {
  protected:
    explicit BlePairTest(const char *layer) : layer_(layer) {}

    Q_io_t *io = nullptr;
    Q_io_pair_t *peer = nullptr;
    std::mutex mu;
    std::vector<Q_event_type_t> events;
    std::string got;
    std::string error;

    // The pair at location with the layer add() puts on it, on the loop
    // and connected; blocked: the pair takes no write.
    void attach(const char *location, const std::function<bool(Q_io_t *)> &add, bool blocked = false) {
        io = Q_io_pair_create(Q_IO_KIND_BLE, location, &peer);
        ASSERT_NE(io, nullptr);
        ASSERT_TRUE(add(io));
        Q_io_pair_block_writes(peer, blocked);
        run([&] { ASSERT_TRUE(Q_io_event_add(loop, io, cb, this)); });
        // The pair opens on the loop; its CONNECTED is handled there.
        ASSERT_TRUE(rbat::until([&] { return Q_io_pair_connects(peer) > 0; }, std::chrono::seconds(10)));
    }
    void TearDown() override {
        if (io != nullptr) {
            run([&] { Q_io_destroy(io); });
            Q_io_pair_destroy(peer);
        }
        kt::LoopTest::TearDown();
    }
    static void cb(Q_event_t *, Q_event_type_t type, Q_io_t *io, void *arg) {
        auto *t = static_cast<BlePairTest *>(arg);
        std::lock_guard<std::mutex> lk(t->mu);
        t->events.push_back(type);
        if (type == Q_EVENT_READ) {
            char buf[512];
            size_t n = 0;
            while (Q_io_read(io, buf, sizeof buf, &n) == Q_IO_SUCCESS && n > 0) {
                t->got.append(buf, n);
            }
        }
        if (type == Q_EVENT_ERROR) {
            const char *e = Q_io_layer_error(Q_io_layer_find(io, t->layer_, 0));
            t->error = e != nullptr ? e : "";
        }
    }
    // Runs fn on the loop's thread and waits for it.
    void run(const std::function<void()> &fn) { rbat::after_queued(loop, fn); }
    size_t count(Q_event_type_t type) {
        std::lock_guard<std::mutex> lk(mu);
        return static_cast<size_t>(std::count(events.begin(), events.end(), type));
    }

  private:
    const char *layer_;
};

#endif
