// termsim --type cros as a real process on a TCP port it picked itself:
// the reader's side of the Bluetooth handshake and of the serial init
// packet, byte for byte, then a device info request and its answer; the
// record keeps each whole message in hex.
#include "cros.h"
#include "termsim.h"
#include "termsim_test_util.h"
#include <q_test_paths.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sim = termsim::cros;

namespace {
using termsim_test::bytes;

// termsim with its standard output on a pipe; stopped at the end.
struct Child {
    pid_t pid = -1;
    FILE *out = nullptr;
    bool start(std::vector<std::string> args) {
        int p[2];
        if (pipe(p) != 0) {
            return false;
        }
        std::string bin = q_binary_dir() + "/bin/termsim";
        std::vector<char *> argv{bin.data()};
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            execv(bin.c_str(), argv.data());
            _exit(127);
        }
        close(p[1]);
        out = fdopen(p[0], "r");
        return pid > 0;
    }
    std::string first_line() {
        char buf[256] = "";
        if (std::fgets(buf, sizeof buf, out) == nullptr) {
            return "";
        }
        std::string s = buf;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
            s.pop_back();
        }
        return s;
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out != nullptr) {
            std::fclose(out);
        }
    }
};

// Reads exactly n bytes (a guard of 10 s against a silent peer).
std::string read_n(int fd, size_t n) {
    std::string got;
    while (got.size() < n) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 10000) <= 0) {
            break;
        }
        char buf[256];
        ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0) {
            break;
        }
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

void write_all(int fd, const std::string &b) {
    ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

// The final init reply: one packet carrying message 50 01 with DF3A.
std::string final_init(const std::string &block_bcd) {
    return sim::packet(0, 1, 0, sim::message(0x5001, sim::tlv("DF3A", bytes(block_bcd))));
}

class CrosProcess : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        char tmpl[] = "/tmp/termsim_cros_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
    }
    // Starts termsim with a profile and connects to it.
    int serve(Child &c, const std::string &profile, const std::string &record) {
        std::ofstream(dir + "/p.json") << profile;
        EXPECT_TRUE(c.start({"--type", "cros", "--listen", "127.0.0.1:0", "--profile", dir + "/p.json",
                             "--record", dir + "/" + record}));
        std::string port = c.first_line();
        EXPECT_FALSE(port.empty());
        std::string err;
        int fd = termsim::tcp_connect("127.0.0.1", static_cast<uint16_t>(std::stoi(port)), err);
        EXPECT_GE(fd, 0) << err;
        return fd;
    }
    // A message in one packet; the answer's message, from one packet.
    std::string request(int fd, const std::string &msg) {
        write_all(fd, sim::packet(0, 1, 0, msg));
        std::string head = read_n(fd, 4);
        if (head.size() != 4) {
            ADD_FAILURE() << "no answer";
            return "";
        }
        size_t n = static_cast<uint8_t>(head[2]) << 8 | static_cast<uint8_t>(head[3]);
        std::string rest = read_n(fd, n + 1);
        std::string payload = rest.substr(0, n);
        EXPECT_EQ(sim::packet(0, 1, 0, payload), head + rest);
        return payload;
    }
    // 0x8000 in one packet; the answer is 0x0001 in one packet.
    void device_info(int fd) {
        std::string payload = request(fd, sim::message(0x8000, sim::tlv("DF0A", bytes("D3D7"))));
        ASSERT_GE(payload.size(), 6u);
        EXPECT_EQ(termsim::to_hex(payload.substr(0, 3)), "00 01 00");
        EXPECT_NE(payload.find("WPC2"), std::string::npos);
        EXPECT_NE(payload.find("WP20000001"), std::string::npos);
    }
};

TEST_F(CrosProcess, BluetoothHandshakeThenDeviceInfo) {
    Child c;
    int fd = serve(c, R"({"link": "bt", "bt_preamble": true})", "bt.jsonl");
    ASSERT_GE(fd, 0);
    write_all(fd, bytes("5507003F000003E801CE"));
    EXPECT_EQ(read_n(fd, 20), bytes("FF550200EE1000000000") + bytes("6607003F000003E801BD"));
    write_all(fd, bytes("AA508000031003E84BBB"));
    std::string fin = final_init("1024");
    EXPECT_EQ(read_n(fd, fin.size()), fin);
    device_info(fd);
    close(fd);
}

TEST_F(CrosProcess, SerialInitPacketThenDeviceInfo) {
    Child c;
    int fd = serve(c, R"({"block_size": 256, "nak_blocks": 0})", "serial.jsonl");
    ASSERT_GE(fd, 0);
    write_all(fd, bytes("00000008D0000000020100DFC1"));
    std::string fin = final_init("0256");
    EXPECT_EQ(read_n(fd, fin.size()), fin);
    device_info(fd);
    close(fd);
    // The record: one line per whole message, in hex.
    std::ifstream rec(dir + "/serial.jsonl");
    std::string all((std::istreambuf_iterator<char>(rec)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("\"D0 00 00 00 02 01 00 DF\""), std::string::npos) << all;
    EXPECT_NE(all.find("\"80 00 00 00 05 DF 0A 02 D3 D7"), std::string::npos) << all;
}

// What a load writes outlives the program: --state writes the slots, and
// a profile's "slots" gives them to the next reader.
TEST_F(CrosProcess, SlotsCarryOverThroughState) {
    std::string aid = sim::tlv("9F06", bytes("A0000000031010"));
    std::string slots;
    {
        Child c;
        std::ofstream(dir + "/p.json") << R"({"block_size": 256})";
        ASSERT_TRUE(c.start({"--type", "cros", "--listen", "127.0.0.1:0", "--profile", dir + "/p.json",
                             "--state", dir + "/s.json"}));
        std::string err;
        int fd = termsim::tcp_connect("127.0.0.1", static_cast<uint16_t>(std::stoi(c.first_line())), err);
        ASSERT_GE(fd, 0) << err;
        write_all(fd, bytes("00000008D0000000020100DFC1"));
        read_n(fd, final_init("0256").size());
        std::string set = sim::tlv("E1", sim::tlv("DF837C", bytes("00000002")) + aid);
        std::string ok = request(fd, sim::message(0x8272, set));
        EXPECT_EQ(ok, sim::message(0x0273, sim::tlv("DE", bytes("00"))));
        close(fd);
        kill(c.pid, SIGTERM);
        waitpid(c.pid, nullptr, 0);
        c.pid = -1;
        std::ifstream in(dir + "/s.json");
        std::string state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t at = state.find("\"slots\": ");
        ASSERT_NE(at, std::string::npos) << state;
        // Up to the state's own closing brace.
        slots = state.substr(at, state.rfind('}') - at);
    }
    Child c;
    int fd = serve(c, "{" + slots + "}", "r.jsonl");
    ASSERT_GE(fd, 0);
    write_all(fd, bytes("00000008D0000000020100DFC1"));
    read_n(fd, final_init("1024").size());
    std::string got = request(
        fd, sim::message(0x8270, sim::tlv("DF837C", bytes("00000002")) + sim::tlv("DF0A", bytes("9F06"))));
    EXPECT_EQ(got, sim::message(0x0271, sim::tlv("E3", aid)));
    close(fd);
}

// A misspelt member or a card the reader cannot play stops termsim before
// it serves anything.
TEST_F(CrosProcess, ProfileRefusesWhatItCannotPlay) {
    for (const char *bad : {R"({"modle": "WPC2"})", R"({"cards": [{"kind": "chip", "pinn": 1}]})",
                            R"({"cards": [{"kind": "fallback"}]})", R"({"cards": [{"pan": "41x1"}]})",
                            R"({"cards": [{"apps": [{"aid": "A0000000031010", "iin": "zz"}]}]})",
                            R"({"cards": [{"apps": []}]})", R"({"buttons": {"confirm": ["yes"]}})",
                            R"({"buttons": {"cancel": [0]}})"}) {
        SCOPED_TRACE(bad);
        Child c;
        std::ofstream(dir + "/bad.json") << bad;
        ASSERT_TRUE(c.start({"--type", "cros", "--listen", "127.0.0.1:0", "--profile", dir + "/bad.json"}));
        int status = 0;
        waitpid(c.pid, &status, 0);
        c.pid = -1;
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
    }
}

} // namespace
