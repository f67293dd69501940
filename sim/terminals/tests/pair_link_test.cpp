// A terminal on corlane's in-memory pair notices the host closing it, as
// one on a socket reads the end of the stream: its link ends.  A reconnect
// of the object is no end.
#include "termsim.h"

#include "kestrix_fixture.h"
#include "rba_test_util.h"

#include <corlane/io.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// A terminal that says nothing and notes when its link goes down.
struct LinkWatch : termsim::Handler {
    std::atomic<int> downs{0};
    void on_link(bool up) override {
        if (!up) {
            downs++;
        }
    }
    const termsim::Faults *on_message(termsim::Session &, const termsim::Msg &) override { return nullptr; }
};

class PairLink : public kt::LoopTest {
  protected:
    // Runs fn on the loop's thread and waits for it.
    void run(const std::function<void()> &fn) { rbat::after_queued(loop, fn); }
    static bool soon(const std::function<bool()> &pred) {
        return rbat::until(pred, std::chrono::seconds(20));
    }
    static void on_event(Q_event_t *, Q_event_type_t, Q_io_t *, void *) {}
};

TEST_F(PairLink, HostClosingEndsTheLink) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "disconnected");
        Q_io_pair_t *peer = nullptr;
        Q_io_t *io = Q_io_pair_create(Q_IO_KIND_PAIR, "term", &peer);
        ASSERT_NE(io, nullptr);
        LinkWatch term;
        termsim::Runner runner(term, termsim::one_link(termsim::pair_transport(peer)));
        run([&] { ASSERT_TRUE(Q_io_event_add(loop, io, on_event, nullptr)); });
        ASSERT_TRUE(soon([&] { return Q_io_pair_connects(peer) > 0; }));
        // A reconnect is no hang-up.
        run([&] { ASSERT_TRUE(Q_io_reconnect(io)); });
        ASSERT_TRUE(soon([&] { return Q_io_pair_connects(peer) > 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(term.downs, 0);
        EXPECT_FALSE(Q_io_pair_hung_up(peer));

        run([&] {
            if (destroy) {
                Q_io_destroy(io);
            } else {
                Q_io_disconnect(io);
            }
        });
        EXPECT_TRUE(soon([&] { return term.downs == 1; }));
        EXPECT_TRUE(Q_io_pair_hung_up(peer));
        runner.stop();
        if (!destroy) {
            run([&] { Q_io_destroy(io); });
        }
        Q_io_pair_destroy(peer);
    }
}

} // namespace
