// The deny list and the records used from many threads at once, as the
// event-loop threads, the device server and the reaper do.
#include "core/denylist.h"
#include "core/denylist_allow.h"
#include "core/denylist_records.h"
#include "core/logging.h"
#include "core/txn_maps.h"
#include "denylist_fixture.h"

#include <corlane/clock.h>
#include <corlane/dict.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The literal 280u and the figures in the comment above NoEventIsLost follow from 8 threads of 40
// rounds, so they have to be changed together with this.
constexpr int kThreads = 8;

// Takes over the report string and frees it. A null report counts as 0 lines, and a last line
// without a newline is not counted.
size_t lines_of(char *csv) {
    size_t n = 0;
    for (const char *p = csv; p && *p; p++)
        n += *p == '\n';
    Q_free(csv);
    return n;
}

struct Threads : ::testing::Test {
    void SetUp() override {
        o_bl_env_t env{};
        // A connection in these tests is a C string cast to Q_io_t, and this hook casts it back.
        // Such a pointer must not reach code that uses it as a real connection.
        env.peer_addr = [](Q_io_t *io) -> const char * { return reinterpret_cast<const char *>(io); };
        env.log = [](void *, unsigned, int, Q_io_t *, const char *) {};
        denytest::start_lists(1700000000000, env);
    }
    void TearDown() override { denytest::stop_lists(); }
    // Gives each thread its own copy of f and its index, and returns after all have been joined,
    // so locals that f captures by reference outlive the threads.
    template <typename F> static void run(F f) {
        std::vector<std::thread> ts;
        for (int i = 0; i < kThreads; i++)
            ts.emplace_back(f, i);
        for (auto &t : ts)
            t.join();
    }
};

// With the clock standing still no count may be lost: 320 connections from
// one address pass the limit of 40 exactly 280 times.
TEST_F(Threads, NoEventIsLost) {
    std::atomic<int> bans{0};
    char shared[] = "203.0.113.50";
    Q_io_t *conn = reinterpret_cast<Q_io_t *>(shared);
    run([&](int i) {
        std::string own = "198.51.100." + std::to_string(i);
        for (int n = 0; n < 40; n++) {
            // Which thread sees a given refusal depends on the interleaving; only the sum is
            // fixed, hence the atomic counter.
            if (o_bl_record_event(conn, O_LOGID_CONN, O_BL_EVENT_CONNECT, 0, false))
                bans++;
            o_bl_record_event_addr(own.c_str(), nullptr, O_LOGID_CONN, O_BL_EVENT_FAILURE, 0, true);
            // The round number serves as the port, so the 320 calls name 320 different pairs of
            // address and port, and the report must show as many rows.
            o_add_conn_fail(own.c_str(), static_cast<uint16_t>(n), "refused", false);
            o_add_ipdevice_history(own.c_str(), static_cast<uint16_t>(n), 1, "SN", n % 2 == 0);
        }
    });
    EXPECT_EQ(bans.load(), kThreads * 40 - 40);
    EXPECT_TRUE(o_bl_is_blacklisted_addr(shared, nullptr, O_LOGID_CONN));
    // Every own address banned on its 6th failure and each one after.
    EXPECT_EQ(lines_of(o_bl_banned_history_report()), 1u + 280u + kThreads * (40u - 5u));
    // One heading, the shared address and the 8 own addresses make 10 lines: an address banned
    // many times is still one row here, unlike in the history.
    EXPECT_EQ(lines_of(o_bl_banned_report()), 1u + 1u + kThreads);
    EXPECT_EQ(lines_of(o_sysinfo_connection_fails()), 1u + kThreads * 40u);
    EXPECT_EQ(lines_of(o_sysinfo_ipdev_history()), 1u + kThreads * 40u);
}

// Everything at once while the clock moves, the reaper runs and the list is
// started afresh: nothing may crash or race.
TEST_F(Threads, EverythingAtOnce) {
    std::atomic<bool> stop{false};
    std::thread clock([&] {
        while (!stop) {
            Q_clock_advance_ms(7000);
            std::this_thread::yield();
        }
    });
    std::thread keeper([&] {
        for (int n = 0; n < 20; n++) {
            o_bl_reap();
            // True in rounds 4, 9, 14 and 19. Between the two calls the list is down while the
            // workers go on, so their calls must stand that too.
            if (n % 5 == 4) {
                o_bl_deinit();
                o_bl_init();
            }
            Q_hash_dict_destroy(o_sysinfo_stats());
            lines_of(o_sysinfo_report_csv(O_SYSINFO_BLACKLISTED));
            lines_of(o_sysinfo_report_csv(O_SYSINFO_BANNED_HISTORY));
            lines_of(o_sysinfo_report_csv(O_SYSINFO_ACCESS));
            lines_of(o_sysinfo_report_csv(O_SYSINFO_CONNECTION_FAILS));
            std::this_thread::yield();
        }
    });
    // Filled before the workers start and destroyed after they are joined; in between the threads
    // only look addresses up in it.
    o_whitelist_t *master = o_whitelist_create();
    o_load_whitelist_value(master, "deny_list.master_command_allowlist", nullptr);
    run([&](int i) {
        // The first address belongs to one thread, the second is shared by the threads with the
        // same i % 3, and the last two are used by all of them.
        std::string addrs[] = {"203.0.113." + std::to_string(i), "2001:db8::" + std::to_string(i % 3),
                               "10.0.0.1", "::ffff:192.168.0.9"};
        std::string user = "user" + std::to_string(i % 2);
        for (int n = 0; n < 3000; n++) {
            // 4 and 7 have no common factor, so within 28 rounds each kind of address meets each
            // case.
            const std::string &a = addrs[n % 4];
            switch (n % 7) {
            case 0:
                o_bl_is_blacklisted_addr(a.c_str(), nullptr, O_LOGID_CONN);
                break;
            case 1:
                // Event numbers run from 1 to 12. The shift goes up to 40, past 32 bits, so the
                // one must be 64 bits wide.
                o_bl_record_event_addr(a.c_str(), nullptr, O_LOGID_CONN, 1 + n % 12, 1ull << (n % 41), true);
                break;
            case 2:
                o_bl_record_event_device_addr(a.c_str(), nullptr, n % 2 ? "lane" : "pad", n % 3 == 0);
                break;
            case 3:
                o_bl_devipserver_record_event_cb(reinterpret_cast<Q_io_t *>(const_cast<char *>(a.c_str())),
                                                 2);
                break;
            case 4: {
                o_user_record_in_t u{};
                u.username = user.c_str();
                u.o_action = 0x1;
                u.code = "AA";
                o_update_user_record_values(&u);
                break;
            }
            case 5:
                o_is_ipaddr_whitelisted(master, a.c_str());
                o_bl_is_allowlisted_addr(a.c_str());
                break;
            default:
                o_add_conn_fail(a.c_str(), 443, "x", n % 2 == 0);
                break;
            }
        }
    });
    // The clock stops after the keeper is done, so time moves during all of its restarts and
    // reaps.
    keeper.join();
    stop = true;
    clock.join();
    o_whitelist_destroy(master);
    EXPECT_GE(lines_of(o_sysinfo_access()), 2u);
}

} // namespace
