// The EPE terminal over EPEMUX, with the test as the host on a socketpair:
// an answer held back past the next request still carries the id of the
// request it answers, as a terminal's does.  The hold runs on the manual
// clock.
#include "epe.h"
#include "termsim.h"

#include <corlane/clock.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>

namespace {

std::string data_req(int id, const std::string &payload) {
    size_t n = payload.size();
    std::string m{char(1), char(id), char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return m + payload;
}

// One message from the terminal: op, id and payload.
struct MuxMsg {
    int op = -1;
    int id = -1;
    std::string payload;
};

class EpeMuxTerminal : public ::testing::Test {
  protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        Q_clock_set_manual(1700000000000);
    }
    void TearDown() override { Q_clock_set_real(); }

    // Reads until n messages other than acknowledgements came (or a
    // generous bound passes).
    std::vector<MuxMsg> answers(termsim::Transport &t, size_t n) {
        std::vector<MuxMsg> out;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (out.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd pf{t.fd(), POLLIN, 0};
            poll(&pf, 1, 10);
            t.read(in_);
            for (;;) {
                if (in_.size() >= 2 && in_[0] == 4) {
                    in_.erase(0, 2); // acknowledgement of our request
                    continue;
                }
                if (in_.size() < 6) {
                    break;
                }
                size_t len = 0;
                for (int k = 2; k < 6; ++k) {
                    len = len << 8 | static_cast<uint8_t>(in_[k]);
                }
                if (in_.size() < 6 + len) {
                    break;
                }
                out.push_back(MuxMsg{in_[0], static_cast<uint8_t>(in_[1]), in_.substr(6, len)});
                in_.erase(0, 6 + len);
            }
        }
        return out;
    }
    std::string in_;
};

TEST_F(EpeMuxTerminal, HeldAnswerCarriesTheIdOfItsRequest) {
    termsim::epe::Terminal term;
    termsim::epe::Fault slow;
    slow.delay_ms = 3000;
    term.fault("platform/sysinfo", slow);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    termsim::Runner runner(term, termsim::one_link(term.dial_link(termsim::fd_transport(sv[1]))));
    auto host = termsim::fd_transport(sv[0]);

    // Its HELLO, then ours.
    std::string hello;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (hello.size() < 6 && std::chrono::steady_clock::now() < end) {
        pollfd pf{host->fd(), POLLIN, 0};
        poll(&pf, 1, 10);
        host->read(hello);
    }
    ASSERT_EQ(hello.size(), 6u);
    ASSERT_TRUE(host->write(std::string{0, 1, 0, 0, 0x20, 0}));

    ASSERT_TRUE(host->write(data_req(1, "GET /cgi-bin/platform/sysinfo HTTP/1.1\r\n\r\n")));
    ASSERT_TRUE(host->write(data_req(2, "GET /cgi-bin/platform/date/get HTTP/1.1\r\n\r\n")));
    // Both are in before the held answer is due.
    end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (term.requests("platform/date/get") == 0 && std::chrono::steady_clock::now() < end) {
        poll(nullptr, 0, 5);
    }
    ASSERT_EQ(term.requests("platform/date/get"), 1);
    Q_clock_advance_ms(3000);
    std::vector<MuxMsg> got = answers(*host, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].op, 2);
    EXPECT_EQ(got[0].id, 1);
    EXPECT_NE(got[0].payload.find("terminalSn"), std::string::npos) << got[0].payload;
    EXPECT_EQ(got[1].op, 2);
    EXPECT_EQ(got[1].id, 2);
    runner.stop();
}

} // namespace
