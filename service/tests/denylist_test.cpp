// Deny list, allow lists and the system-information records, on a manual
// clock.
#include "core/denylist.h"
#include "core/denylist_allow.h"
#include "core/denylist_internal.h"
#include "core/denylist_records.h"
#include "core/logging.h"
#include "core/txn_maps.h"
#include "denylist_fixture.h"

#include <corlane/clock.h>
#include <corlane/dict.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Whole seconds, so the expected texts can be worked out by hand: a default ban of 900 s shows as
// 1700000900. The clock takes milliseconds, hence the factor of 1000 wherever T0 or a step reaches
// it.
constexpr int64_t T0 = 1700000000; // seconds

// Stands behind a Q_io_t pointer. The hooks in Service::env() cast it back to read the address and
// count the closings, and nothing else may look inside it.
struct FakeConn {
    std::string addr;
    int disconnects = 0;
};

// The pointer is never a real Q_io_t. It may be passed around and cast back to FakeConn, but not
// dereferenced as its declared type.
Q_io_t *as_io(FakeConn *c) {
    return reinterpret_cast<Q_io_t *>(c);
}

// The text is a std::string copy, so a line can be checked long after the logging call that passed
// it has returned.
struct LogLine {
    unsigned tag;
    int id_type;
    std::string text;
};

// The service as the deny list sees it: settings, a log, connections.
struct Service {
    // A missing key and an empty value differ: the setting hook answers null for the first and an
    // empty string for the second.
    std::map<std::string, std::string> settings;
    std::vector<LogLine> lines;

    // The lambdas capture nothing, since they must convert to plain function pointers. The setting
    // and log hooks find this Service through arg, while the peer_addr and disconnect hooks get no
    // arg and work from the connection alone. Because arg is the address of this object, the
    // Service must outlive the installed hooks and must not be moved meanwhile. Hooks not set here
    // stay null.
    o_bl_env_t env() {
        o_bl_env_t env{};
        env.arg = this;
        // The returned pointer leads into the map's own string, so it is good only until that
        // setting is changed or erased.
        env.setting = [](void *arg, const char *name) -> const char * {
            auto &s = static_cast<Service *>(arg)->settings;
            auto it = s.find(name);
            return it == s.end() ? nullptr : it->second.c_str();
        };
        env.log = [](void *arg, unsigned tag, int id_type, Q_io_t *, const char *line) {
            static_cast<Service *>(arg)->lines.push_back({tag, id_type, line});
        };
        env.peer_addr = [](Q_io_t *io) -> const char * {
            return reinterpret_cast<FakeConn *>(io)->addr.c_str();
        };
        env.disconnect = [](Q_io_t *io) { reinterpret_cast<FakeConn *>(io)->disconnects++; };
        return env;
    }
    // The local e ends with this call, so its address must not be used afterwards.
    void install() {
        o_bl_env_t e = env();
        o_bl_set_env(&e);
    }
    // Compares whole lines, not parts of them, so an expected text must carry the exact expiry
    // time and reason. The line may stand anywhere in the log.
    bool logged(const std::string &text) const {
        for (const auto &l : lines) {
            if (l.text == text)
                return true;
        }
        return false;
    }
};

// Copies the text and then releases the library's buffer, so a report can be compared in one
// expression without leaking. A null report becomes "<null>" because building a std::string from a
// null pointer is undefined.
std::string take(char *s) {
    std::string out = s ? s : "<null>";
    Q_free(s);
    return out;
}

// Googletest builds a new fixture for each test, so settings and log lines start empty. TearDown
// runs before svc is destroyed, so the hooks are taken out while their arg still points to a live
// object.
class DenyList : public ::testing::Test {
  protected:
    Service svc;

    void SetUp() override { denytest::start_lists(T0 * 1000, svc.env()); }
    void TearDown() override { denytest::stop_lists(); }
    // Applies changed settings the way a configuration change does.
    void restart() {
        // Entries, running bans and the ban history are gone after this pair, which lets a test
        // use the same peer again from zero. The manual clock and the system-information records
        // are left as they are.
        o_bl_deinit();
        o_bl_init();
    }
    // Moves the manual clock and does not wait, so windows of minutes pass at once.
    static void advance(int64_t seconds) { Q_clock_advance_ms(seconds * 1000); }
    // Records n events; answers the number of calls that banned.
    static int record(const char *addr, int type, int n, uint64_t action = 0) {
        // With no connection passed, there is nothing to close even though the last argument asks
        // for it. Each event past the limit counts as a ban again, so six failures against a limit
        // of five give 1, and a seventh call would give another 1.
        int bans = 0;
        for (int i = 0; i < n; i++)
            bans += o_bl_record_event_addr(addr, nullptr, O_LOGID_CONN, type, action, true) ? 1 : 0;
        return bans;
    }
};

const char *const kPeer = "203.0.113.7"; // on no allow list

// Each limit: its default number of events passes, one more bans at once
// with the event's reason.
TEST_F(DenyList, LimitTableDefaults) {
    // limit is the highest number that still passes. The reason is the exact report text: without
    // an action_name hook, action 0x400 appears as its hexadecimal code, while ping and status
    // have limits and reasons of their own.
    struct Case {
        const char *what;
        int type;
        uint64_t action;
        int limit;
        const char *reason;
    } cases[] = {
        {"connections", O_BL_EVENT_CONNECT, 0, 40, "LIMIT EXCEEDED (CONNECT)"},
        {"requests", O_BL_EVENT_REQUEST, 0x1, 40, "LIMIT EXCEEDED (REQUEST)"},
        {"failures", O_BL_EVENT_FAILURE, 0, 5, "LIMIT EXCEEDED (FAILURE)"},
        {"auth failures", O_BL_EVENT_AUTH_FAILURE, 0, 5, "LIMIT EXCEEDED (FAILURE AUTHENTICATION)"},
        {"restricted failures", O_BL_EVENT_RESTRICTED_FAILURE, 0, 5, "LIMIT EXCEEDED (FAILURE RESTRICTED)"},
        {"validation failures", O_BL_EVENT_VALIDATION_FAILURE, 0, 5, "LIMIT EXCEEDED (FAILURE VALIDATION)"},
        {"connection failures", O_BL_EVENT_CONN_FAILURE, 0, 5, "LIMIT EXCEEDED (FAILURE CONNECTION)"},
        {"one action", O_BL_EVENT_ACTION, 0x400, 20, "LIMIT EXCEEDED (ACTION) '0x400'"},
        {"ping", O_BL_EVENT_ACTION, O_ACTION_PING, 2000, "LIMIT EXCEEDED (PING)"},
        {"status", O_BL_EVENT_ACTION, O_ACTION_STATUS, 1200, "LIMIT EXCEEDED (STATUS)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // All cases use the same peer, so without this the ban and the history row of one case
        // would show up in the next.
        restart();
        EXPECT_EQ(record(kPeer, c.type, c.limit, c.action), 0);
        EXPECT_EQ(record(kPeer, c.type, 1, c.action), 1);
        // The clock has not moved since SetUp, so the ban time is T0. Comparing the whole report
        // also shows that the case left one row and no more.
        EXPECT_EQ(take(o_bl_banned_history_report()),
                  std::string("ipaddr,ban_event,banned_ts\n203.0.113.7,") + c.reason + ",1700000000\n");
    }

    // Device failures: 8 pass, the 9th bans, naming the device.
    restart();
    // The last argument tells an open failure (true) from another device failure (false). The two
    // have different limits and reasons.
    for (int i = 0; i < 8; i++)
        EXPECT_FALSE(o_bl_record_event_device_addr(kPeer, nullptr, "lane1", false));
    EXPECT_TRUE(o_bl_record_event_device_addr(kPeer, nullptr, "lane1", false));
    EXPECT_EQ(take(o_bl_banned_report()),
              "ipaddr,ban_event,expire_ts\n203.0.113.7,LIMIT EXCEEDED (FAILURE DEVICE) 'lane1',1700000900\n");
}

TEST_F(DenyList, ActionCountsPerCodeAndNamesTheActionWhenKnown) {
    // Starts from the hooks already installed and adds one, so the log and settings hooks keep
    // working. Building a blank environment here would lose them.
    o_bl_env_t env = ordanel::bl::env();
    env.action_name = [](uint64_t code) -> const char * { return code == 0x400 ? "deviceinfo" : nullptr; };
    o_bl_set_env(&env);
    // Twenty of each of two actions stay within the limit: the lists are per
    // action code.
    EXPECT_EQ(record(kPeer, O_BL_EVENT_ACTION, 20, 0x400), 0);
    // If both actions shared one list, the first 0x800 event would be the 21st and would ban here.
    EXPECT_EQ(record(kPeer, O_BL_EVENT_ACTION, 20, 0x800), 0);
    EXPECT_EQ(record(kPeer, O_BL_EVENT_ACTION, 1, 0x400), 1);
    // The name given by the hook takes the place of the '0x400' seen in the default table.
    EXPECT_TRUE(svc.logged("(ABORT) Disconnecting 203.0.113.7 adding to ban list (expires 1700000900): "
                           "LIMIT EXCEEDED (ACTION) 'deviceinfo'"));
}

TEST_F(DenyList, StatusIsNoRequestButCountsAsStatus) {
    svc.settings["deny_list.max_status"] = "3";
    restart();
    // A hundred is well past the request limit of 40. Nor do these events reach the status list,
    // or the first status action below would already be over its limit of three.
    EXPECT_EQ(record(kPeer, O_BL_EVENT_REQUEST, 100, O_ACTION_STATUS), 0);
    EXPECT_EQ(record(kPeer, O_BL_EVENT_ACTION, 3, O_ACTION_STATUS), 0);
    EXPECT_EQ(record(kPeer, O_BL_EVENT_ACTION, 1, O_ACTION_STATUS), 1);
}

TEST_F(DenyList, FailureKindsShareOneListWithTheirOwnLimits) {
    // Only this kind gets a lower limit; plain failures are still measured against the default of
    // five. The limit applied is that of the event being recorded, while the number compared is
    // the total of the shared list.
    svc.settings["deny_list.max_authentication_failures"] = "2";
    restart();
    // Two plain failures fill the shared list; the first authentication
    // failure makes three, more than its limit of two.
    EXPECT_EQ(record(kPeer, O_BL_EVENT_FAILURE, 2), 0);
    EXPECT_EQ(record(kPeer, O_BL_EVENT_AUTH_FAILURE, 1), 1);

    // Validation and connection failures add up against max_failures.
    const char *other = "198.51.100.9";
    // 3 + 2 = 5 is still within the limit. The restricted failure that follows makes six and bans.
    EXPECT_EQ(record(other, O_BL_EVENT_VALIDATION_FAILURE, 3), 0);
    EXPECT_EQ(record(other, O_BL_EVENT_CONN_FAILURE, 2), 0);
    EXPECT_EQ(record(other, O_BL_EVENT_RESTRICTED_FAILURE, 1), 1);
}

TEST_F(DenyList, ZeroLimitSwitchesCheckOffAndOtherTypesCountNothing) {
    svc.settings["deny_list.max_connect"] = "0";
    svc.settings["deny_list.max_failures"] = "-4"; // ignored: stays 5
    restart();
    // With the default limit the 41st of these would have banned.
    EXPECT_EQ(record(kPeer, O_BL_EVENT_CONNECT, 500), 0);
    EXPECT_EQ(record(kPeer, O_BL_EVENT_NONE, 50), 0);
    EXPECT_EQ(record(kPeer, 99, 50), 0);
    // Five still pass, so neither the NONE events nor those of the unknown type 99 were added to
    // the failure list, and the negative setting did not replace the default.
    EXPECT_EQ(record(kPeer, O_BL_EVENT_FAILURE, 5), 0);
    EXPECT_EQ(record(kPeer, O_BL_EVENT_FAILURE, 1), 1);
    // Code 0 is a real reason, not a marker for none, and a negative code gives a general text
    // instead of null.
    EXPECT_STREQ(o_bl_reason_to_str(0), "LIMIT EXCEEDED (FAILURE)");
    EXPECT_STREQ(o_bl_reason_to_str(13), "SECURITY VIOLATION");
    EXPECT_STREQ(o_bl_reason_to_str(-1), "SECURITY VIOLATION");
}

TEST_F(DenyList, WindowsExpire) {
    // 40 connections, 121 s later 40 more: the first forty have left the
    // 120 s window.  A time exactly 120 s old still counts.
    EXPECT_EQ(record(kPeer, O_BL_EVENT_CONNECT, 40), 0);
    advance(121);
    EXPECT_EQ(record(kPeer, O_BL_EVENT_CONNECT, 40), 0);
    // Now at T0 + 241: the second forty are exactly 120 s old and still count, so one more
    // connection makes 41.
    advance(120);
    EXPECT_EQ(record(kPeer, O_BL_EVENT_CONNECT, 1), 1);

    // Failures use the 300 s window.
    const char *other = "198.51.100.9";
    // A different address is needed, because kPeer is banned by now and a further event from it
    // would prove nothing about the failure window.
    EXPECT_EQ(record(other, O_BL_EVENT_FAILURE, 5), 0);
    advance(299);
    EXPECT_EQ(record(other, O_BL_EVENT_FAILURE, 1), 1);
    const char *third = "198.51.100.10";
    EXPECT_EQ(record(third, O_BL_EVENT_FAILURE, 5), 0);
    // At 301 s the five old failures are out of the window and the new one stands alone. At 299 s
    // above they still counted, and 5 + 1 = 6 banned.
    advance(301);
    EXPECT_EQ(record(third, O_BL_EVENT_FAILURE, 1), 0);
}

// The value is multiplied by 60: "5" gives 300 s and "1" gives 60 s. A negative number or text
// that is no number leaves the default of 120 s in place.
TEST_F(DenyList, TimeSettingsAreMinutes) {
    struct Case {
        const char *value;
        int64_t window; // seconds
    } cases[] = {{"5", 300}, {"-3", 120}, {"x", 120}, {"1", 60}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        svc.settings["deny_list.time_span"] = c.value;
        restart();
        EXPECT_EQ(record(kPeer, O_BL_EVENT_CONNECT, 40), 0);
        advance(c.window);
        EXPECT_EQ(record(kPeer, O_BL_EVENT_CONNECT, 1), 1) << "still inside the window";
        // Drops the ban and the list from the first half, so the second half measures the other
        // side of the same edge with the same peer.
        restart();
        EXPECT_EQ(record(kPeer, O_BL_EVENT_CONNECT, 40), 0);
        advance(c.window + 1);
        EXPECT_EQ(record(kPeer, O_BL_EVENT_CONNECT, 1), 0) << "past the window";
    }
    svc.settings.clear();
    // The loop has moved the clock on by 1204 s. It goes back to T0 so that the expiry below can
    // be written as a fixed number, and the restart that follows removes entries stamped with
    // later times.
    Q_clock_set_ms(T0 * 1000);
    svc.settings["deny_list.ban_time"] = "2";
    svc.settings["deny_list.ban_extend"] = "1";
    restart();
    // A ban time of 2 minutes ends at T0 + 120. The refused check below adds the 1 minute of
    // ban_extend, which gives T0 + 180.
    EXPECT_EQ(record(kPeer, O_BL_EVENT_FAILURE, 6), 1);
    EXPECT_TRUE(o_bl_is_blacklisted_addr(kPeer, nullptr, O_LOGID_CONN));
    EXPECT_EQ(take(o_bl_banned_report()), "ipaddr,ban_event,expire_ts\n203.0.113.7,LIMIT EXCEEDED (FAILURE),"
                                          "1700000180\n");
}

TEST_F(DenyList, BanIsRefusedExtendedAndLifted) {
    FakeConn conn{kPeer};
    FakeConn bystander{"198.51.100.20"};
    for (int i = 0; i < 40; i++)
        EXPECT_FALSE(o_bl_record_event(as_io(&conn), O_LOGID_CONN, O_BL_EVENT_CONNECT, 0, true));
    // Counted events leave the connection open; it is closed once, by the event that bans.
    EXPECT_EQ(conn.disconnects, 0);
    EXPECT_TRUE(o_bl_record_event(as_io(&conn), O_LOGID_CONN, O_BL_EVENT_CONNECT, 0, true));
    EXPECT_EQ(conn.disconnects, 1);
    EXPECT_TRUE(svc.logged("(ABORT) Disconnecting 203.0.113.7 adding to ban list (expires 1700000900): "
                           "LIMIT EXCEEDED (CONNECT)"));
    EXPECT_FALSE(o_bl_is_blacklisted(as_io(&bystander), O_LOGID_CONN));

    // Each refused attempt pushes the end out by 600 s.
    advance(10);
    // The ban ended at T0 + 900 and this attempt moves it to T0 + 1500, counted from the old end
    // and not from the present time, T0 + 10. The log line already shows the new end.
    EXPECT_TRUE(o_bl_is_blacklisted(as_io(&conn), O_LOGID_CONN));
    EXPECT_TRUE(svc.logged("(ABORT) 203.0.113.7 is banned (expires 1700001500): Refusing connection"));
    // The check itself changes the ban, so asking twice is not the same as asking once: the end
    // moves from T0 + 1500 to T0 + 2100.
    EXPECT_TRUE(o_bl_is_blacklisted(as_io(&conn), O_LOGID_CONN));
    EXPECT_EQ(take(o_bl_banned_report()), "ipaddr,ban_event,expire_ts\n203.0.113.7,LIMIT EXCEEDED (CONNECT),"
                                          "1700002100\n");
    // A ban that has run out is lifted by the next check.
    advance(2100 - 10);
    EXPECT_FALSE(o_bl_is_blacklisted(as_io(&conn), O_LOGID_CONN));
    EXPECT_EQ(take(o_bl_banned_report()), "ipaddr,ban_event,expire_ts\n");
    EXPECT_FALSE(o_bl_is_blacklisted(as_io(&conn), O_LOGID_CONN));
    // A ban asked without closing leaves the connection alone.
    EXPECT_EQ(record(kPeer, O_BL_EVENT_FAILURE, 5), 0);
    // The result is still true, so the caller learns of the ban. The last argument only decides
    // whether the disconnect hook is called.
    EXPECT_TRUE(o_bl_record_event(as_io(&conn), O_LOGID_CONN, O_BL_EVENT_FAILURE, 0, false));
    EXPECT_EQ(conn.disconnects, 1);
    // Connections without a known peer are never counted.
    FakeConn nobody{""};
    EXPECT_FALSE(o_bl_record_event(as_io(&nobody), O_LOGID_CONN, O_BL_EVENT_FAILURE, 0, true));
    EXPECT_FALSE(o_bl_record_event(nullptr, O_LOGID_CONN, O_BL_EVENT_FAILURE, 0, true));
    EXPECT_FALSE(o_bl_is_blacklisted(nullptr, O_LOGID_CONN));
}

TEST_F(DenyList, RepeatedBanNeverShortensAnExtendedOne) {
    EXPECT_EQ(record(kPeer, O_BL_EVENT_FAILURE, 6), 1);
    EXPECT_TRUE(o_bl_is_blacklisted_addr(kPeer, nullptr, O_LOGID_CONN)); // ends T0 + 1500
    EXPECT_EQ(record(kPeer, O_BL_EVENT_FAILURE, 1), 1);                  // would end T0 + 900
    // The later of the two ends is kept: T0 + 1500 from the refused check, not T0 + 900 from the
    // second ban.
    EXPECT_EQ(take(o_bl_banned_report()), "ipaddr,ban_event,expire_ts\n203.0.113.7,LIMIT EXCEEDED (FAILURE),"
                                          "1700001500\n");
}

// A peer is one address whichever way it reaches the service: relayed as
// IPv4 or as IPv4-mapped IPv6 (in either notation), its events count
// together and its ban holds in every form.  IPv6 addresses count the same
// however they are written.
TEST_F(DenyList, OneAddressInEveryNotation) {
    EXPECT_EQ(record("198.51.100.7", O_BL_EVENT_FAILURE, 3), 0);
    EXPECT_EQ(record("::ffff:198.51.100.7", O_BL_EVENT_FAILURE, 2), 0);
    // The groups c633:6407 are the bytes 198, 51, 100 and 7 in hexadecimal, so this is the same
    // peer for the third time: 3 + 2 + 1 = 6.
    EXPECT_EQ(record("::FFFF:c633:6407", O_BL_EVENT_FAILURE, 1), 1); // the sixth
    for (const char *form :
         {"198.51.100.7", "::ffff:198.51.100.7", "::ffff:c633:6407", "0:0:0:0:0:ffff:c633:6407"})
        EXPECT_TRUE(o_bl_is_blacklisted_addr(form, nullptr, O_LOGID_CONN)) << form;
    EXPECT_TRUE(svc.logged("(ABORT) 198.51.100.7 is banned (expires 1700001500): Refusing connection"));
    EXPECT_FALSE(o_bl_is_blacklisted_addr("::198.51.100.7", nullptr, O_LOGID_CONN)); // not mapped
    EXPECT_EQ(o_bl_entry_count(), 2u);

    EXPECT_EQ(record("2001:db8::7", O_BL_EVENT_FAILURE, 5), 0);
    EXPECT_EQ(record("2001:0DB8:0:0:0:0:0:7", O_BL_EVENT_FAILURE, 1), 1);
    EXPECT_TRUE(o_bl_is_blacklisted_addr("2001:db8:0::7", nullptr, O_LOGID_CONN));
    // Reports show one form for each peer, whichever notation an event came in: the ban on the
    // IPv6 address was set off by the long spelling, yet the row has the short one in lower case.
    EXPECT_EQ(take(o_bl_banned_history_report()), "ipaddr,ban_event,banned_ts\n"
                                                  "198.51.100.7,LIMIT EXCEEDED (FAILURE),1700000000\n"
                                                  "2001:db8::7,LIMIT EXCEEDED (FAILURE),1700000000\n");
    // Text that is no address is counted as it is.
    EXPECT_EQ(record("not-an-address", O_BL_EVENT_FAILURE, 6), 1);
    EXPECT_TRUE(o_bl_is_blacklisted_addr("not-an-address", nullptr, O_LOGID_CONN));
}

TEST_F(DenyList, AllowListedPeerIsLoggedNotBanned) {
    FakeConn lan{"192.168.4.20"};
    // The 41st event exceeds the limit of 40. For an allow-listed peer this gives false, a log
    // line and no closing, and the history stays empty.
    for (int i = 0; i < 41; i++)
        EXPECT_FALSE(o_bl_record_event(as_io(&lan), O_LOGID_CONN, O_BL_EVENT_CONNECT, 0, true));
    EXPECT_EQ(lan.disconnects, 0);
    EXPECT_TRUE(
        svc.logged("(ALERT) 192.168.4.20 is allow listed: Ignoring violation - LIMIT EXCEEDED (CONNECT)"));
    EXPECT_FALSE(o_bl_is_blacklisted(as_io(&lan), O_LOGID_CONN));
    EXPECT_EQ(take(o_bl_banned_history_report()), "ipaddr,ban_event,banned_ts\n");

    // The same peer seen on an IPv6 socket is the same private address.
    EXPECT_EQ(record("::ffff:192.168.4.21", O_BL_EVENT_FAILURE, 6), 0);

    // The alert from the first half must go, since the loop at the end looks through all remaining
    // lines.
    svc.lines.clear();
    svc.settings["deny_list.allowlist_log"] = "no";
    svc.settings["deny_list.allowlist"] = "203.0.113.0/24";
    restart();
    EXPECT_EQ(record(kPeer, O_BL_EVENT_FAILURE, 6), 0);
    EXPECT_EQ(record("192.168.4.20", O_BL_EVENT_FAILURE, 6), 1);
    // The search text is "allow listed", which does not match the "Loaded allow list" lines that
    // loading writes. The ignored sixth failure of kPeer must leave no line of that kind.
    for (const auto &l : svc.lines)
        EXPECT_EQ(l.text.find("allow listed"), std::string::npos) << l.text;
}

TEST_F(DenyList, ReapDropsQuietEntriesButKeepsRunningBans) {
    record("198.51.100.1", O_BL_EVENT_CONNECT, 1);
    record(kPeer, O_BL_EVENT_FAILURE, 6); // banned until T0 + 900
    advance(200);
    record("198.51.100.2", O_BL_EVENT_CONNECT, 1);
    advance(99);
    // At T0 + 299 the first entry is one second short of the age at which it goes, so all three
    // stay. That age is exact: at 300 s the entry is dropped, while an event exactly as old as its
    // counting window still counts.
    o_bl_reap();
    EXPECT_EQ(o_bl_entry_count(), 3u);
    advance(1); // the first entry was last seen 300 s ago: it goes
    o_bl_reap();
    EXPECT_EQ(o_bl_entry_count(), 2u) << "the banned entry and the recent one stay";
    // At T0 + 1200 the ban has been over for 300 s, and the third entry was last seen 1000 s ago.
    advance(900);
    o_bl_reap();
    EXPECT_EQ(o_bl_entry_count(), 0u) << "the ban ran out and nothing was seen since";
    EXPECT_FALSE(o_bl_is_blacklisted_addr(kPeer, nullptr, O_LOGID_CONN));
}

TEST_F(DenyList, DeviceOpenFailures) {
    // Six devices with recent open failures are tolerated, the seventh bans.
    const char *devs[] = {"d1", "d2", "d3", "d4", "d5", "d6"};
    // One failure for each device keeps the limit for a single device out of play; what is counted
    // here is the number of different devices.
    for (const char *d : devs)
        EXPECT_FALSE(o_bl_record_event_device_addr(kPeer, nullptr, d, true));
    EXPECT_TRUE(o_bl_record_event_device_addr(kPeer, nullptr, "d7", true));
    EXPECT_EQ(
        take(o_bl_banned_history_report()),
        "ipaddr,ban_event,banned_ts\n203.0.113.7,LIMIT EXCEEDED (FAILURE DEVICE OPEN) 'd7',1700000000\n");

    // Devices whose failures have left the window no longer count.
    const char *other = "198.51.100.9";
    for (const char *d : devs)
        EXPECT_FALSE(o_bl_record_event_device_addr(other, nullptr, d, true));
    // One second past the 120 s window, so d7 is the only device left in it and not the seventh.
    advance(121);
    EXPECT_FALSE(o_bl_record_event_device_addr(other, nullptr, "d7", true));

    // One device: 32 open failures pass, the 33rd bans.
    const char *third = "198.51.100.10";
    for (int i = 0; i < 32; i++)
        EXPECT_FALSE(o_bl_record_event_device_addr(third, nullptr, "lane", true));
    // The connection carries the same address as the calls above, so its event lands in the same
    // entry as the 33rd. This form of the call also closes the connection when it bans.
    FakeConn conn{third};
    EXPECT_TRUE(o_bl_record_event_device(as_io(&conn), "lane", true));
    EXPECT_EQ(conn.disconnects, 1);
}

// The callback takes plain numbers: 1 is counted as a connection with its limit of 40, 2 as a
// failure with its limit of 5, and 7 is ignored.
TEST_F(DenyList, DeviceServerCallbacks) {
    FakeConn term{kPeer};
    for (int i = 0; i < 40; i++)
        EXPECT_FALSE(o_bl_devipserver_record_event_cb(as_io(&term), 1));
    EXPECT_TRUE(o_bl_devipserver_record_event_cb(as_io(&term), 1)) << "41st connection refused";
    EXPECT_EQ(term.disconnects, 0) << "the device server closes it itself";
    // Lines from this path carry their own id type, which tells device-server connections from
    // ordinary ones in the log.
    EXPECT_EQ(svc.lines.back().id_type, O_LOGID_DS_CONN);
    EXPECT_TRUE(o_bl_devipserver_is_bl_cb(as_io(&term)));

    FakeConn failing{"198.51.100.9"};
    for (int i = 0; i < 50; i++)
        EXPECT_FALSE(o_bl_devipserver_record_event_cb(as_io(&failing), 7)) << "other events count nothing";
    for (int i = 0; i < 5; i++)
        EXPECT_FALSE(o_bl_devipserver_record_event_cb(as_io(&failing), 2));
    EXPECT_TRUE(o_bl_devipserver_record_event_cb(as_io(&failing), 2));
    EXPECT_TRUE(svc.logged("(ABORT) Disconnecting 198.51.100.9 adding to ban list (expires 1700000900): "
                           "LIMIT EXCEEDED (FAILURE)"));
}

// A peer that keeps failing from an allow-listed address is never banned, so
// nothing else bounds its lists: they keep just what the decision needs.
TEST_F(DenyList, FloodFromAllowListedPeerKeepsListsBounded) {
    // The clock stands still, so no event ever leaves the window and the list can stay short only
    // by being trimmed as events are added.
    for (int i = 0; i < 100000; i++)
        record("10.1.1.1", O_BL_EVENT_FAILURE, 1);
    // Six is the limit of five plus one, the fewest entries that still show the limit as exceeded.
    // For devices below it is six plus one.
    EXPECT_LE(ordanel::bl::debug_list_size("10.1.1.1", O_BL_EVENT_FAILURE), 6u);
    for (int i = 0; i < 5000; i++)
        o_bl_record_event_device_addr("10.1.1.1", nullptr, ("dev" + std::to_string(i)).c_str(), true);
    EXPECT_LE(ordanel::bl::debug_list_size("10.1.1.1", O_BL_EVENT_DEVICE_OPEN_FAILURE), 7u);
    // Still counted right after the trimming: a fresh address with the same
    // story is banned at the same point.
    EXPECT_EQ(record(kPeer, O_BL_EVENT_FAILURE, 5), 0);
    EXPECT_EQ(record(kPeer, O_BL_EVENT_FAILURE, 1), 1);
}

TEST_F(DenyList, BanHistoryKeepsTheNewest) {
    // With a limit of one, two failures are enough to ban each address.
    svc.settings["deny_list.max_failures"] = "1";
    restart();
    const int extra = 5;
    for (int i = 0; i < int(O_BL_HISTORY_MAX) + extra; i++) {
        // Every i gives a different address, so each adds its own history row. The digits are read
        // as a hexadecimal group, which does not matter as long as they differ.
        std::string addr = "2001:db8::" + std::to_string(i);
        EXPECT_EQ(record(addr.c_str(), O_BL_EVENT_FAILURE, 2), 1);
    }
    std::string csv = take(o_bl_banned_history_report());
    size_t rows = 0;
    for (char c : csv)
        rows += c == '\n';
    // The extra line is the header. Of the rows, numbers 0 to 4 have been pushed out and 5 is the
    // oldest left.
    EXPECT_EQ(rows, O_BL_HISTORY_MAX + 1);
    // The line break before and the comma after pin the search to one whole address; without the
    // comma, ::4 would also be found in ::40.
    EXPECT_EQ(csv.find("\n2001:db8::4,"), std::string::npos) << "the oldest went first";
    EXPECT_NE(csv.find("\n2001:db8::5,"), std::string::npos);
}

// The two lists differ when not configured: the allow list falls back to a built-in default, while
// the health-check list matches nobody.
TEST_F(DenyList, HealthCheckListOnlyWhenConfigured) {
    EXPECT_FALSE(o_bl_is_health_check_addr("127.0.0.1")) << "no default health-check list";
    EXPECT_TRUE(o_bl_is_allowlisted_addr("127.0.0.1"));
    svc.settings["deny_list.health_check_list"] = "10.9.0.0/16";
    restart();
    EXPECT_TRUE(o_bl_is_health_check_addr("10.9.3.4"));
    EXPECT_FALSE(o_bl_is_health_check_addr("10.8.3.4"));
}

TEST_F(DenyList, NothingCountsAfterDeinit) {
    // TearDown calls o_bl_deinit again after this, so a second call in a row has to be harmless.
    // Reports still give their header and reaping is still allowed.
    o_bl_deinit();
    EXPECT_EQ(record(kPeer, O_BL_EVENT_FAILURE, 10), 0);
    EXPECT_FALSE(o_bl_is_blacklisted_addr(kPeer, nullptr, O_LOGID_CONN));
    EXPECT_EQ(take(o_bl_banned_report()), "ipaddr,ban_event,expire_ts\n");
    o_bl_reap();
}

// ---- allow lists -----------------------------------------------------------

struct AllowList : ::testing::Test {
    Service svc;
    std::unique_ptr<o_whitelist_t, void (*)(o_whitelist_t *)> list{o_whitelist_create(), o_whitelist_destroy};
    void SetUp() override { svc.install(); }
    void TearDown() override { o_bl_set_env(nullptr); }
    // Null stands for a setting that is absent. The result is false as soon as one entry is bad,
    // even if others were loaded.
    bool load(const char *value) { return o_load_whitelist_value(list.get(), "deny_list.allowlist", value); }
    bool has(const char *addr) { return o_is_ipaddr_whitelisted(list.get(), addr); }
};

TEST_F(AllowList, Masks) {
    struct Case {
        const char *entry;
        const char *addr;
        bool in;
    } cases[] = {
        {"10.0.0.0/8", "10.200.1.1", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.1", false},
        {"192.168.7.9/32", "192.168.7.9", true},
        {"192.168.7.9/32", "192.168.7.8", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"10.20.0.0/255.255.0.0", "10.20.99.1", true},
        {"10.20.0.0/255.255.0.0", "10.21.0.1", false},
        {"10.20.30.40/255.0.255.0", "10.99.30.1", true}, // a mask need not be contiguous
        {"fc00::/7", "fdab:1::2", true},
        {"fc00::/7", "fe80::1", false},
        {"2001:db8::/32", "2001:DB8:ffff::1", true},
        {"2001:db8::/ffff:ffff::", "2001:db8:1::1", true},
        {"::1/128", "::1", true},
        {"::1/128", "::2", false},
        {"fe80::/10", "fe80::1%eth0", true},
        // An IPv4 peer arriving on an IPv6 socket matches IPv4 entries...
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},
        {"10.0.0.0/8", "::ffff:11.1.2.3", false},
        {"10.1.2.3", "::FFFF:10.1.2.3", true},
        // ...and IPv6 entries in its IPv6 form, while plain IPv4 never
        // matches IPv6 entries.
        {"::ffff:0:0/96", "::ffff:10.1.2.3", true},
        {"::/0", "10.1.2.3", false},
        {"0.0.0.0/0", "::1", false},
        // Compatible-form addresses are not mapped ones.
        {"10.0.0.0/8", "::10.1.2.3", false},
        {"10.0.0.0/8", "not an address", false},
        {"10.0.0.0/8", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " ~ " + c.addr);
        // A fresh list for each case, so that an entry from an earlier one cannot give the match.
        list.reset(o_whitelist_create());
        EXPECT_TRUE(load(c.entry));
        EXPECT_EQ(has(c.addr), c.in);
    }
    // A null list and a null address both answer false, so a caller without a list lets nobody
    // through.
    EXPECT_FALSE(o_is_ipaddr_whitelisted(nullptr, "10.0.0.1"));
    EXPECT_FALSE(has(nullptr));
}

TEST_F(AllowList, DefaultAndEmptyValues) {
    // An absent setting gives the built-in list of six entries, which covers loopback and private
    // addresses in both families.
    EXPECT_TRUE(load(nullptr));
    EXPECT_EQ(o_whitelist_count(list.get()), 6u);
    for (const char *a :
         {"127.0.0.1", "192.168.1.1", "10.0.0.1", "172.20.0.1", "::1", "fd00::5", "::ffff:10.0.0.1"})
        EXPECT_TRUE(has(a)) << a;
    for (const char *a : {"8.8.8.8", "172.32.0.1", "2001:db8::1", "::ffff:8.8.8.8"})
        EXPECT_FALSE(has(a)) << a;
    EXPECT_TRUE(svc.logged("Loaded allow list (deny_list.allowlist) entry 'fc00::/7'"));

    list.reset(o_whitelist_create());
    // A blank value is a valid way to allow nobody: it loads without error, has no entries, and
    // does not fall back to the default.
    EXPECT_TRUE(load("  "));
    EXPECT_EQ(o_whitelist_count(list.get()), 0u);
    EXPECT_FALSE(has("127.0.0.1"));

    // Through the settings hook: absent gives the default, present its own.
    list.reset(o_whitelist_create());
    EXPECT_TRUE(o_load_whitelist(list.get(), "deny_list.unauthenticated_allowlist"));
    EXPECT_EQ(o_whitelist_count(list.get()), 6u);
    svc.settings["deny_list.master_command_allowlist"] = " 127.0.0.1 , ::1 ";
    list.reset(o_whitelist_create());
    EXPECT_TRUE(o_load_whitelist(list.get(), "deny_list.master_command_allowlist"));
    EXPECT_EQ(o_whitelist_count(list.get()), 2u);
    EXPECT_FALSE(has("127.0.0.2"));
}

TEST_F(AllowList, BadEntriesAreSkippedOrKeptExact) {
    const std::string long_piece(300, 'x');
    // Mixes each kind of bad mask with a name, an empty piece, an over-long piece and one good
    // entry, to show that a bad entry does not stop those after it from being read.
    std::string value = "10.0.0.0/33, 10.1.0.0/abc, host.example, 10.2.0.0/99999999999999999999, , "
                        "10.3.0.0/ffff::, 10.4.0.0/16," +
                        long_piece;
    EXPECT_FALSE(load(value.c_str()));
    // The lines are compared whole. The one that ends at "entry" with no quoted text belongs to
    // the empty piece between two commas.
    struct Expect {
        const char *line;
    } lines[] = {
        {"Failed to read whitelist (deny_list.allowlist) entry '10.0.0.0/33': Numeric mask is invalid"},
        {"Failed to read whitelist (deny_list.allowlist) entry '10.1.0.0/abc': Failed to read mask"},
        {"Failed to read whitelist (deny_list.allowlist) entry 'host.example': Failed to bin convert"},
        {"Failed to read whitelist (deny_list.allowlist) entry '10.2.0.0/99999999999999999999': "
         "Failed to read numeric mask"},
        {"Failed to read whitelist (deny_list.allowlist) entry"},
        {"Failed to read whitelist (deny_list.allowlist) entry '10.3.0.0/ffff::': Failed to read mask"},
        {"Loaded allow list (deny_list.allowlist) entry '10.4.0.0/16'"},
    };
    for (const auto &l : lines)
        EXPECT_TRUE(svc.logged(l.line)) << l.line;
    // The 300-character piece is cut to its first 255 characters before it is used and logged.
    EXPECT_TRUE(svc.logged("Failed to read whitelist (deny_list.allowlist) entry '" +
                           long_piece.substr(0, 255) + "': Failed to bin convert"));
    for (const auto &l : svc.lines)
        EXPECT_EQ(l.tag, l.text.rfind("Loaded", 0) == 0 ? O_LOG_INFO : O_LOG_WARN) << l.text;

    // Entries with an unreadable mask stay as exact addresses.
    EXPECT_EQ(o_whitelist_count(list.get()), 5u);
    EXPECT_TRUE(has("10.0.0.0"));
    EXPECT_FALSE(has("10.0.0.1"));
    EXPECT_TRUE(has("10.3.0.0"));
    EXPECT_FALSE(has("10.3.0.1"));
    EXPECT_TRUE(has("10.4.200.1"));
}

// ---- records and reports ---------------------------------------------------

TEST_F(DenyList, ReportGoldenTexts) {
    // Each name hook knows one value and answers null for the rest. The reports then print the
    // number itself: action 0x2 in hexadecimal, error code 0 and device type 77 in decimal.
    o_bl_env_t env = ordanel::bl::env();
    env.action_name = [](uint64_t code) -> const char * { return code == 0x1 ? "txnrequest" : nullptr; };
    env.errcode_name = [](int code) -> const char * { return code == 1 ? "SUCCESS" : nullptr; };
    env.dev_type_name = [](int type) -> const char * { return type == 3 ? "ingenico_rba" : nullptr; };
    o_bl_set_env(&env);

    record("2001:db8::7", O_BL_EVENT_FAILURE, 6);
    advance(5);
    // The limit of 40 is passed by the 41st request at T0 + 5, so this ban ends at T0 + 905, five
    // seconds after the other.
    record(kPeer, O_BL_EVENT_REQUEST, 41, 0x1);
    EXPECT_EQ(take(o_bl_banned_report()), "ipaddr,ban_event,expire_ts\n"
                                          "2001:db8::7,LIMIT EXCEEDED (FAILURE),1700000900\n"
                                          "203.0.113.7,LIMIT EXCEEDED (REQUEST),1700000905\n");
    EXPECT_EQ(take(o_bl_banned_history_report()), "ipaddr,ban_event,banned_ts\n"
                                                  "2001:db8::7,LIMIT EXCEEDED (FAILURE),1700000000\n"
                                                  "203.0.113.7,LIMIT EXCEEDED (REQUEST),1700000005\n");

    o_user_record_in_t u{.username = "Clerk",
                         .apikey_id = nullptr,
                         .device = "lane1",
                         .action = "sale",
                         .code = "AA",
                         .verbiage = "APPROVED, thank you",
                         .ttid = "42",
                         .o_action = 0x1,
                         .errcode = 1};
    o_update_user_record_values(&u);
    advance(1);
    // User names are compared without regard to case. The row keeps the first spelling, "Clerk",
    // but takes the finish time of the second update, T0 + 6.
    u.username = "clerk"; // same user: the record is replaced
    u.code = "AA";
    o_update_user_record_values(&u);
    // When a key id is given, the record goes under the key and the user name is not shown, so the
    // row begins with an empty field.
    o_user_record_in_t k{.username = "ignored",
                         .apikey_id = "K-1",
                         .device = nullptr,
                         .action = "refund",
                         .code = "DECLINED",
                         .verbiage = "said \"no\"",
                         .ttid = nullptr,
                         .o_action = 0x2,
                         .errcode = 0};
    o_update_user_record_values(&k);
    o_user_record_in_t status = k;
    // A key not used before, so a recorded status action would show up as a row of its own and not
    // hide behind K-1.
    status.apikey_id = "K-2";
    status.o_action = O_ACTION_STATUS;
    o_update_user_record_values(&status); // not recorded
    o_user_record_in_t nobody{};
    // With a real action set, the missing name and key are all that keep this record out.
    nobody.o_action = 0x1;
    o_update_user_record_values(&nobody); // no name: not recorded
    // A field with a comma is put in quotes, and quotes inside a field are doubled, so said "no"
    // becomes "said ""no""". Null texts become empty fields.
    EXPECT_EQ(take(o_sysinfo_access()),
              "username,apikey_id,device,o_action,action,o_errcode,verbiage,code,ttid,tran_finish_ts\n"
              "Clerk,,lane1,txnrequest,sale,SUCCESS,\"APPROVED, thank you\",AA,42,1700000006\n"
              ",K-1,,0x2,refund,0,\"said \"\"no\"\"\",DECLINED,,1700000006\n");

    o_add_conn_fail("198.51.100.3", 4433, "TLS Negotiation FAILURE: bad record", false);
    advance(1);
    o_add_conn_fail("10.0.0.8", 9001, "Failed to open device", true);
    // The newest failure comes first. A device port is marked "yes", and for any other port the
    // field is left empty.
    EXPECT_EQ(take(o_sysinfo_connection_fails()), "ipaddr,port,error,device_port,ts\n"
                                                  "10.0.0.8,9001,Failed to open device,yes,1700000007\n"
                                                  "198.51.100.3,4433,TLS Negotiation FAILURE: bad record,,"
                                                  "1700000006\n");

    // Connect and disconnect of the same device stay two separate rows, unlike the user records,
    // where the later one replaces the earlier.
    o_add_ipdevice_history("10.0.0.8", 9001, 3, "SN123", true);
    advance(1);
    o_add_ipdevice_history("10.0.0.8", 9001, 77, "SN123", false);
    EXPECT_EQ(take(o_sysinfo_ipdev_history()), "ipaddr,port,serialnum,dev_type,event_type,ts\n"
                                               "10.0.0.8,9001,SN123,77,disconnect,1700000008\n"
                                               "10.0.0.8,9001,SN123,ingenico_rba,connect,1700000007\n");
}

TEST_F(DenyList, SysinfoNamesPickTheirReports) {
    record(kPeer, O_BL_EVENT_FAILURE, 6);
    advance(1000); // the ban has run out: only the history shows it
    const std::string history =
        "ipaddr,ban_event,banned_ts\n203.0.113.7,LIMIT EXCEEDED (FAILURE),1700000000\n";
    const std::string current = "ipaddr,ban_event,expire_ts\n";
    // The name "blacklist_history" selects the running bans and not the history; of these four
    // names, only "banned_history" gives the history. Upper and lower case are treated alike.
    struct Case {
        const char *name;
        uint32_t code;
        const std::string *csv;
    } cases[] = {
        {"blacklist_history", O_SYSINFO_BLACKLISTED, &current},
        {"banned_history", O_SYSINFO_BANNED_HISTORY, &history},
        {"BANNED", O_SYSINFO_BLACKLISTED, &current},
        {"blacklisted", O_SYSINFO_BLACKLISTED, &current},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(o_sysinfo_code_from_str(c.name), c.code);
        EXPECT_EQ(take(o_sysinfo_report_csv(o_sysinfo_code_from_str(c.name))), *c.csv);
    }
    EXPECT_EQ(o_sysinfo_code_from_str("version"), O_SYSINFO_VERSION);
    EXPECT_EQ(o_sysinfo_code_from_str("stats"), O_SYSINFO_STATS);
    EXPECT_EQ(o_sysinfo_code_from_str("access"), O_SYSINFO_ACCESS);
    EXPECT_EQ(o_sysinfo_code_from_str("connection_fails"), O_SYSINFO_CONNECTION_FAILS);
    EXPECT_EQ(o_sysinfo_code_from_str("ipclient_history"), O_SYSINFO_IPCLIENT_HISTORY);
    // Zero means no report, both for an unknown name and for null.
    EXPECT_EQ(o_sysinfo_code_from_str("nope"), 0u);
    EXPECT_EQ(o_sysinfo_code_from_str(nullptr), 0u);
    // A report is made for one code at a time, so two codes joined together give null. The
    // statistics have no CSV form and are fetched with o_sysinfo_stats instead.
    EXPECT_EQ(o_sysinfo_report_csv(O_SYSINFO_ACCESS | O_SYSINFO_BLACKLISTED), nullptr);
    EXPECT_EQ(o_sysinfo_report_csv(O_SYSINFO_STATS), nullptr);
}

TEST_F(DenyList, RecordListsKeepTheNewest) {
    for (unsigned i = 0; i < O_RECORDS_MAX + 3; i++) {
        // The port doubles as a running number, so the rows that survive can be told by it. The
        // highest, 10002, fits in 16 bits.
        o_add_conn_fail("198.51.100.3", static_cast<uint16_t>(i), "x", false);
        o_add_ipdevice_history("10.0.0.8", static_cast<uint16_t>(i), 1, "SN", true);
    }
    for (std::string csv : {take(o_sysinfo_connection_fails()), take(o_sysinfo_ipdev_history())}) {
        size_t rows = 0;
        for (char c : csv)
            rows += c == '\n';
        EXPECT_EQ(rows, O_RECORDS_MAX + 1);
        // Ports 0, 1 and 2 have been pushed out, so 3 is the oldest left. The commas on both sides
        // keep ",2," from matching inside 10002, and the device type above is 1 so that it cannot
        // be taken for port 2 or 3.
        EXPECT_NE(csv.find(",10002,"), std::string::npos);
        EXPECT_NE(csv.find(",3,"), std::string::npos);
        EXPECT_EQ(csv.find(",2,"), std::string::npos);
    }
    // After this a new record is dropped without error and the report is just its header. TearDown
    // calls o_records_deinit a second time.
    o_records_deinit();
    o_add_conn_fail("198.51.100.3", 1, "x", false);
    EXPECT_EQ(take(o_sysinfo_connection_fails()), "ipaddr,port,error,device_port,ts\n");
}

TEST_F(DenyList, Stats) {
    // The caller owns the dictionary, so the pointer carries the matching destroy function and a
    // failed check cannot leak it.
    auto dict = [] {
        return std::unique_ptr<Q_hash_dict_t, void (*)(Q_hash_dict_t *)>(o_sysinfo_stats(),
                                                                         Q_hash_dict_destroy);
    };
    auto d = dict();
    // The hooks for these figures are not installed yet: a missing counter reads as "0" and a
    // missing flag as "no".
    EXPECT_STREQ(Q_hash_dict_get(d.get(), "txn_running"), "0");
    EXPECT_STREQ(Q_hash_dict_get(d.get(), "shutdown_pending"), "no");
    EXPECT_STREQ(Q_hash_dict_get(d.get(), "verbiage"), "Success");

    o_bl_env_t env = ordanel::bl::env();
    env.txn_running = [] { return size_t(3); };
    env.txn_pending = [] { return size_t(1); };
    env.modify_config_pending = [] { return true; };
    env.shutdown_pending = [] { return false; };
    env.ip_client_count = [] { return size_t(12); };
    o_bl_set_env(&env);
    // A dictionary is a snapshot, so the new hooks show up only in one fetched after they are
    // installed. The assignment destroys the old one.
    d = dict();
    EXPECT_STREQ(Q_hash_dict_get(d.get(), "txn_running"), "3");
    EXPECT_STREQ(Q_hash_dict_get(d.get(), "txn_pending"), "1");
    EXPECT_STREQ(Q_hash_dict_get(d.get(), "modify_config_pending"), "yes");
    EXPECT_STREQ(Q_hash_dict_get(d.get(), "shutdown_pending"), "no");
    EXPECT_STREQ(Q_hash_dict_get(d.get(), "ip_client_devices"), "12");
    // The five figures and the verbiage make six; a key added to the statistics has to be counted
    // here too.
    EXPECT_EQ(Q_hash_dict_count(d.get()), 6u);
}

} // namespace
