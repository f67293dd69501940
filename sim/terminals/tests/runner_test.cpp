// Any terminal type on the shared runner: profiles with the link members
// and each module's own, the wait while a terminal reboots and the pty
// served again after it, HID reports a profile asks for, and records that
// keep every byte.  The host is the test itself on real descriptors; the
// runner's wait runs on the manual clock.
#include "rba.h"
#include "termsim.h"

#include <corlane/clock.h>
#include <corlane/json.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Reads messages from the terminal until pred holds of what came (or a
// generous bound passes, which fails the test).
struct Host {
    std::unique_ptr<termsim::Transport> t;
    std::unique_ptr<termsim::Codec> codec = termsim::stx_codec();
    std::vector<termsim::Msg> got;

    void send(const std::string &payload) { ASSERT_TRUE(t->write(codec->encode(payload))); }
    bool until(const std::function<bool()> &pred) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            pollfd pf{t->fd(), POLLIN, 0};
            poll(&pf, 1, 10);
            std::string in;
            t->read(in);
            codec->feed(in);
            termsim::Msg m;
            while (codec->next(m)) {
                got.push_back(m);
            }
        }
        return true;
    }
    std::vector<std::string> payloads() const {
        std::vector<std::string> out;
        for (const auto &m : got) {
            if (m.kind == termsim::Msg::DATA) {
                out.push_back(m.payload);
            }
        }
        return out;
    }
    size_t acks() const {
        return static_cast<size_t>(
            std::count_if(got.begin(), got.end(), [](const auto &m) { return m.kind == termsim::Msg::ACK; }));
    }
};

std::unique_ptr<termsim::Handler> echo(const std::string &profile) {
    auto h = termsim::make_behaviour("echo");
    std::string err;
    EXPECT_TRUE(termsim::apply_profile(profile, *h, err)) << err;
    return h;
}

TEST(Profiles, LinkMembersThenTheModulesOwn) {
    struct Case {
        const char *type, *json;
        termsim::Link::Kind kind;
        size_t report_size;
        const char *fault; // the start of the refusal, or null
    } cases[] = {
        {"echo", "{}", termsim::Link::STREAM, 64, nullptr},
        {"echo", R"({"link": "hid"})", termsim::Link::HID, 64, nullptr},
        {"echo", R"({"link": "hid", "report_size": 32, "reboot": "B"})", termsim::Link::HID, 32, nullptr},
        {"rba", R"({"link": "bt", "model": "iPP320"})", termsim::Link::BT, 64, nullptr},
        {"upp", R"({"link": "mfi"})", termsim::Link::MFI, 64, nullptr},
        {"echo", R"({"link": "usb"})", {}, 0, "profile.link: unknown link \"usb\""},
        {"echo", R"({"link": 1})", {}, 0, "profile.link: not a string"},
        {"echo", R"({"report_size": 32})", {}, 0, "profile.report_size: only for a \"hid\" link"},
        {"echo", R"({"link": "hid", "report_size": 2})", {}, 0, "profile.report_size: not 3 to 1024 bytes"},
        {"echo", R"({"colour": "red"})", {}, 0, "profile: unknown member \"colour\""},
        {"echo", R"({"reboot_ms": -5})", {}, 0, "profile.reboot_ms: not a whole number"},
        {"echo", R"({"reboot_hex": "0G"})", {}, 0, "profile.reboot_hex: not hex bytes"},
        {"rba", R"({"link": "hid", "modle": "x"})", {}, 0, "profile: unknown member \"modle\""},
        {"rba",
         R"({"cards": [{"kind": "chop"}]})",
         {},
         0,
         "profile.cards[0].kind: unknown card kind \"chop\""},
        {"echo", "[]", {}, 0, "profile: not an object"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.json);
        auto h = termsim::make_behaviour(c.type);
        ASSERT_TRUE(h);
        std::string err;
        bool ok = termsim::apply_profile(c.json, *h, err);
        if (c.fault == nullptr) {
            ASSERT_TRUE(ok) << err;
            EXPECT_EQ(h->link().kind, c.kind);
            EXPECT_EQ(h->link().report_size, c.report_size);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err.rfind(c.fault, 0), 0u) << err;
        }
    }
}

// The RBA terminal reads its members over the terminal it is (a UPP one
// stays UPP), and what they imply reaches its store.
TEST(Profiles, RbaMembersReachTheRunningTerminal) {
    auto h = termsim::make_behaviour("upp");
    std::string err;
    ASSERT_TRUE(termsim::apply_profile(R"({"link": "hid", "model": "L7000", "encryption": "5",
        "files": {"/HOST/A.DAT": "x\u00ffy"}, "faults": {"11": {"no_ack": true}}})",
                                       *h, err))
        << err;
    auto *t = dynamic_cast<termsim::rba::Terminal *>(h.get());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->profile().model, "L7000");
    EXPECT_EQ(t->profile().app, "UPP");
    EXPECT_EQ(t->config("91.1"), "5");
    EXPECT_STREQ(h->codec(), "rba");
    // Its state names the stored file with its size, and its bytes in hex.
    std::string st = h->state();
    Q_json_t *o = Q_json_read(st.data(), st.size(), 0, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(o, nullptr) << st;
    EXPECT_STREQ(Q_json_get_text(Q_json_get(o, "files"), "/HOST/A.DAT"), "4");
    EXPECT_STREQ(Q_json_get_text(Q_json_get(o, "contents"), "/HOST/A.DAT"), "78 C3 BF 79");
    EXPECT_STREQ(Q_json_get_text(Q_json_get(o, "config"), "91.1"), "5");
    Q_json_destroy(o);
}

class Reboot : public ::testing::Test {
  protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        Q_clock_set_manual(1700000000000);
    }
    void TearDown() override { Q_clock_set_real(); }
};

// A terminal that reboots on a pseudo-terminal goes quiet for its time on
// the clock, drops what came meanwhile, and answers again on the same line.
TEST_F(Reboot, EchoOnAPtyIsAwayThenServedAgain) {
    auto term = echo(R"({"reboot": "BOOT", "reboot_ms": 5000})");
    termsim::Pty pty;
    std::string err;
    ASSERT_TRUE(termsim::open_pty(pty, err)) << err;
    termsim::Runner runner(*term, termsim::pty_links(pty));
    Host host;
    host.t = termsim::fd_transport(::open(pty.path.c_str(), O_RDWR | O_NOCTTY));

    host.send("hi");
    ASSERT_TRUE(host.until([&] { return host.payloads().size() == 1; }));
    host.send("BOOT");
    ASSERT_TRUE(host.until([&] { return host.acks() == 2; }));
    EXPECT_EQ(term->down_until(), Q_time_mono_ms() + 5000);
    host.send("lost"); // while it is away
    Q_clock_advance_ms(5000);
    // Served again: what it heard while away is gone.
    ASSERT_TRUE(host.until([&] { return runner.links() == 2; }));
    host.send("again");
    ASSERT_TRUE(host.until([&] { return host.payloads().size() == 2; }));
    EXPECT_EQ(host.payloads(), (std::vector<std::string>{"hi", "again"}));
    runner.stop();
    EXPECT_EQ(term->state(), R"({"messages": 3, "last": "61 67 61 69 6E"})");
    close(pty.master);
    close(pty.keep);
}

// A profile's "hid" link carries the bytes in reports of its size.
TEST(Links, HidProfileCarriesWholeReports) {
    auto term = echo(R"({"link": "hid", "report_size": 32})");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    termsim::Runner runner(*term, termsim::one_link(termsim::fd_transport(sv[1])));
    auto raw = termsim::fd_transport(sv[0]);
    const std::string payload(100, 'P');
    auto codec = termsim::stx_codec();
    std::string frame = codec->encode(payload);
    // 104 frame bytes in reports of 30 each: four reports.
    std::string reports;
    for (size_t off = 0; off < frame.size(); off += 30) {
        std::string chunk = frame.substr(off, 30);
        std::string r(32, '\0');
        r[0] = 0x02;
        r[1] = static_cast<char>(chunk.size());
        r.replace(2, chunk.size(), chunk);
        reports += r;
    }
    ASSERT_TRUE(raw->write(reports));
    // The echo (four reports), then the ACK (one).
    std::string in;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (in.size() < 5 * 32 && std::chrono::steady_clock::now() < end) {
        pollfd pf{raw->fd(), POLLIN, 0};
        poll(&pf, 1, 10);
        raw->read(in);
    }
    ASSERT_EQ(in.size(), 5u * 32);
    std::string bytes;
    for (size_t off = 0; off < in.size(); off += 32) {
        EXPECT_EQ(in[off], 0x02);
        bytes.append(in, off + 2, static_cast<unsigned char>(in[off + 1]));
    }
    EXPECT_EQ(bytes, frame + "\x06");
}

// A script step that hangs up on a message acknowledges it first: the host
// hears the ACK, then the line drops.
TEST(Links, HangUpOnAMessageComesAfterItsAck) {
    std::string codec, err;
    termsim::Script script;
    ASSERT_TRUE(
        termsim::parse_script(R"({"steps": [{"expect": "REQ", "disconnect": true}]})", codec, script, err))
        << err;
    termsim::Player player(std::move(script));
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    termsim::Runner runner(player, termsim::one_link(termsim::fd_transport(sv[1])));
    Host host;
    host.t = termsim::fd_transport(sv[0]);
    host.send("REQ");
    bool open = true;
    ASSERT_TRUE(host.until([&] {
        std::string in;
        open = open && host.t->read(in);
        host.codec->feed(in);
        termsim::Msg m;
        while (host.codec->next(m)) {
            host.got.push_back(m);
        }
        return !open;
    }));
    EXPECT_EQ(host.acks(), 1u);
}

// A thread of this process as /proc shows it: its state letter and how
// often it gave up the processor by itself.
struct Sched {
    char state = '?';
    long voluntary = -1;
};
Sched sched_of(pid_t tid) {
    Sched s;
    FILE *f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/status").c_str(), "r");
    if (f == nullptr) {
        return s;
    }
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "State: %c", &s.state) != 1) {
            std::sscanf(line, "voluntary_ctxt_switches: %ld", &s.voluntary);
        }
    }
    std::fclose(f);
    return s;
}

// Simulators are started by the hundred: one waiting for a link sleeps
// until it comes or the runner is stopped, and a stop ends the wait.  On a
// listener no one calls, and after its one fixed link ended (the host hung
// up at once).
TEST(Links, AWaitingSourceSleepsUntilStopped) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string err;
    auto listener = termsim::tcp_listen("127.0.0.1", 0, err);
    ASSERT_TRUE(listener) << err;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[0]);
    struct Case {
        const char *what;
        termsim::Runner::Source source;
        int waiting_call; // the call of the source that waits
    } cases[] = {
        {"accept", termsim::accept_links(*listener), 1},
        {"one link", termsim::one_link(termsim::fd_transport(sv[1])), 2},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto term = termsim::make_behaviour("echo");
        std::atomic<pid_t> tid{0};
        std::atomic<int> calls{0}, none{0};
        termsim::Runner runner(*term,
                               [&](const std::atomic<bool> &stop) -> std::unique_ptr<termsim::Transport> {
                                   tid = gettid();
                                   calls++;
                                   auto t = c.source(stop);
                                   none += t ? 0 : 1;
                                   return t;
                               });
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((calls < c.waiting_call || sched_of(tid).state != 'S') &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the runner never waited";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Asleep in its wait: looking at the stop flag every few
        // milliseconds would be dozens of wake-ups here.
        long before = sched_of(tid).voluntary;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        long woke = sched_of(tid).voluntary - before;
        ASSERT_GE(before, 0);
        EXPECT_LE(woke, 2);
        runner.stop();
        EXPECT_EQ(none, 1);
        EXPECT_EQ(runner.links(), c.waiting_call - 1);
    }
}

std::vector<Q_json_t *> lines(FILE *f) {
    std::vector<Q_json_t *> out;
    std::rewind(f);
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        out.push_back(Q_json_read(buf, std::strlen(buf), 0, nullptr, 0, nullptr, nullptr));
    }
    return out;
}

// A text codec's message is its "data"; a binary codec's is its "hex" in
// place of it, and every byte value comes back from it.
TEST(Records, KeepEveryByte) {
    std::string all;
    for (int c = 0; c < 256; ++c) {
        all += static_cast<char>(c);
    }
    // A binary codec's messages are always hex; a text codec's are text
    // unless their bytes are not UTF-8 (a file's bytes in an upload).
    struct Case {
        std::string payload;
        bool binary;
        bool hex;
    } cases[] = {
        {"61.91\x1d"
         "1\x1c"
         "caf\xc3\xa9",
         false, false},
        {all, true, true},
        {std::string("62.1\xff\x00", 6), true, true},
        {"", true, true},
        {all, false, true},
        {"62.0801000011VQAD.PNG\x89PNG\r\n", false, true},
        {"overlong \xc0\xaf, surrogate \xed\xa0\x80", false, true},
        {std::string("nul \x00 kept", 10), false, false},
    };
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    termsim::Recorder rec(f);
    for (const Case &c : cases) {
        rec.record("rx", termsim::Msg{termsim::Msg::DATA, c.payload, c.payload}, c.binary);
    }
    std::vector<Q_json_t *> got = lines(f);
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const Case &c = cases[i];
        ASSERT_NE(got[i], nullptr);
        Q_json_t *data = Q_json_get(got[i], "data");
        const char *hex = Q_json_get_text(got[i], "hex");
        std::string bytes;
        if (c.hex) {
            EXPECT_EQ(data, nullptr);
            ASSERT_NE(hex, nullptr);
            EXPECT_TRUE(termsim::from_hex(hex, bytes));
        } else {
            EXPECT_EQ(hex, nullptr);
            ASSERT_NE(data, nullptr);
            bytes.assign(Q_json_text(data), Q_json_text_len(data));
        }
        EXPECT_EQ(bytes, c.payload);
        Q_json_destroy(got[i]);
    }
    std::fclose(f);
}

} // namespace
