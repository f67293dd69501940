// Device server over real loopback sockets: terminals (plain TCP or TLS)
// connect in, are identified by a small test driver that asks them for a
// serial number, are parked, probed with heartbeats, lent to a handle that
// opens them, and are closed and reported on every way out.
#include "ipserver.h"
#include "qd_handle.h"

#include <corlane/clock.h>
#include <corlane/dict.h>
#include <corlane/event.h>
#include <corlane/io.h>
#include <corlane/parser.h>
#include <corlane/sm.h>
#include <corlane/tls.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A type whose driver reads the handle's parser itself (no messenger).
const QD_dev_type_t kNetType = QD_DEV_TYPE_IDTECH_AUGUSTA;
constexpr auto kGuard = std::chrono::seconds(20); // against hanging, not a timing

// ---- the test driver: one line out, one line back ----

struct Script {
    std::atomic<bool> heartbeat{true}; // the driver has a heartbeat
    std::atomic<uint64_t> timeout_ms{2000};
};
Script &script() {
    static Script s;
    return s;
}

enum Asking : uintptr_t { kNothing = 0, kSerial = 1, kHeartbeat = 2 };

void put(QD_t *h, const char *key, const std::string &value) {
    if (h->result_dict == nullptr) {
        h->result_dict = Q_hash_dict_create(8, 75, 0);
    }
    Q_hash_dict_insert(h->result_dict, key, value.c_str());
}

int await_line(void *data, uint64_t *) {
    auto *h = static_cast<QD_t *>(data);
    const uint8_t *d = Q_parser_data(h->read_parser);
    const size_t n = Q_parser_len(h->read_parser);
    const void *nl = n > 0 ? std::memchr(d, '\n', n) : nullptr;
    if (nl != nullptr) {
        std::string line(reinterpret_cast<const char *>(d), static_cast<const uint8_t *>(nl) - d);
        Q_parser_consume(h->read_parser, line.size() + 1);
        QD_op_delay_reset(h);
        if (reinterpret_cast<uintptr_t>(h->driver_data) == kSerial) {
            if (line != "-") {
                put(h, "serialnum", line);
            }
        } else if (line != "OK") {
            h->result = QD_RESULT_GENERICFAIL;
            put(h, "error", "terminal said " + line);
        }
        return Q_SM_DONE;
    }
    if (h->delay_running && h->delay_expired) {
        QD_op_delay_reset(h);
        h->result = QD_RESULT_TIMEOUT;
        put(h, "error", "Timed out");
        return Q_SM_DONE;
    }
    if (!h->delay_running || h->delay_interrupted) {
        QD_op_delay_reset(h);
        QD_op_delay(h, script().timeout_ms);
    }
    return Q_SM_WAIT;
}

QD_result_t ask(QD_t *h, Asking what, const char *text) {
    h->driver_data = reinterpret_cast<void *>(static_cast<uintptr_t>(what));
    Q_io_t *io;
    {
        std::lock_guard<std::mutex> lk(h->io_mutex);
        io = h->io;
    }
    if (io == nullptr || Q_io_write(io, text, std::strlen(text)) != Q_IO_SUCCESS) {
        return QD_RESULT_DEVICE_ERROR;
    }
    h->sm = Q_state_machine_create(1, "ask terminal", 0);
    Q_state_machine_insert_state(h->sm, 1, "await line", await_line, nullptr);
    return QD_RESULT_SUCCESS;
}

bool driver_create(QD_t *h) {
    h->slots = QD_slots_t{};
    h->slots.open_ipclient = [](QD_t *x) { return ask(x, kSerial, "SERIAL?\n"); };
    h->slots.open = [](QD_t *) { return QD_RESULT_SUCCESS; };
    if (script().heartbeat) {
        h->slots.heartbeat = [](QD_t *x) { return ask(x, kHeartbeat, "HB?\n"); };
    }
    return true;
}

// ---- what the host is told ----

struct Line {
    std::string kind, text;
};

struct Host {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Line> lines;
    std::vector<int> bl_events;
    std::atomic<bool> banned{false}, refuse{false}, keep{true};

    void add(const std::string &kind, const std::string &text) {
        std::lock_guard<std::mutex> lk(m);
        lines.push_back({kind, text});
        cv.notify_all();
    }
    // The first line of that kind containing part (waits for it).
    std::string wait(const std::string &kind, const std::string &part) {
        std::unique_lock<std::mutex> lk(m);
        std::string found;
        cv.wait_for(lk, kGuard, [&] {
            for (const Line &l : lines) {
                if (l.kind == kind && l.text.find(part) != std::string::npos) {
                    found = l.text;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Like wait, but gives up after a short while (used with nudges).
    bool seen(const std::string &kind, const std::string &part, std::chrono::milliseconds within) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, within, [&] {
            for (const Line &l : lines) {
                if (l.kind == kind && l.text.find(part) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }
    size_t count(const std::string &kind, const std::string &part) {
        std::lock_guard<std::mutex> lk(m);
        size_t n = 0;
        for (const Line &l : lines) {
            n += l.kind == kind && l.text.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    std::vector<std::string> of(const std::string &kind) {
        std::lock_guard<std::mutex> lk(m);
        std::vector<std::string> out;
        for (const Line &l : lines) {
            if (l.kind == kind) {
                out.push_back(l.text);
            }
        }
        return out;
    }
};
Host *host = nullptr;

void reg_callbacks() {
    QD_ipserver_register_log_conn([](uint64_t, const char *t) { host->add("listen", t); },
                                  [](uint64_t, const char *t) { host->add("listen_stop", t); },
                                  [](uint64_t, const char *t) { host->add("connected", t); },
                                  [](uint64_t, const char *, uint16_t, QD_dev_type_t, const char *,
                                     const char *t) { host->add("disconnected", t); });
    QD_ipserver_register_log_conn_failure([](uint64_t, const char *, uint16_t, const char *s, const char *t) {
        host->add("failure", std::string(s) + " | " + t);
    });
    QD_ipserver_register_log_event([](uint64_t, const char *t) { host->add("error", t); },
                                   [](uint64_t, const char *t) { host->add("warn", t); },
                                   [](uint64_t, const char *t) { host->add("info", t); },
                                   [](const char *t) { host->add("debug", t); });
    QD_ipserver_register_ipblacklist(
        [](Q_io_t *, int event) {
            {
                std::lock_guard<std::mutex> lk(host->m);
                host->bl_events.push_back(event);
            }
            return event == 1 && host->refuse.load();
        },
        [](Q_io_t *) { return host->banned.load(); });
    QD_ipserver_register_device_opened(
        [](uint64_t, const char *ip, uint16_t port, QD_dev_type_t, const char *serial) {
            host->add("opened_on", std::to_string(port));
            host->add("opened", std::string(ip) + " " + serial);
        });
    QD_ipserver_register_device_heartbeat([](uint16_t, QD_dev_type_t, const char *serial) {
        host->add("heartbeat", serial);
        return host->keep.load();
    });
}

// ---- a terminal on the other end of the socket ----

class Terminal {
  public:
    // serial: the answer to "SERIAL?" ("-" reports none, "" never answers).
    Terminal(uint16_t port, std::string serial, bool tls = false, bool v6 = false)
        : serial_(std::move(serial)) {
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            rc = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        connected_ = rc == 0;
        if (connected_ && tls) {
            ctx_ = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
            ssl_ = SSL_new(ctx_);
            SSL_set_fd(ssl_, fd_);
            connected_ = SSL_connect(ssl_) == 1;
        }
        if (connected_) {
            reader_ = std::thread([this] { run(); });
        }
    }
    ~Terminal() {
        release_heartbeat();
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
        }
        if (ctx_ != nullptr) {
            SSL_CTX_free(ctx_);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool connected() const { return connected_; }
    // Sends raw bytes (a terminal that does not speak TLS, say).
    void send_raw(const std::string &s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }

    void hold_heartbeats() {
        std::lock_guard<std::mutex> lk(m_);
        hold_ = true;
    }
    void release_heartbeat() {
        std::lock_guard<std::mutex> lk(m_);
        hold_ = false;
        cv_.notify_all();
    }
    void answer_heartbeats_with(const std::string &s) {
        std::lock_guard<std::mutex> lk(m_);
        hb_answer_ = s;
    }
    bool wait_closed() {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, kGuard, [&] { return closed_; });
    }
    bool wait_asked(const std::string &what, int n = 1) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, kGuard, [&] {
            int k = 0;
            for (const std::string &a : asked_) {
                k += a == what ? 1 : 0;
            }
            return k >= n;
        });
    }

  private:
    int read_some(char *buf, int len) {
        return ssl_ != nullptr ? SSL_read(ssl_, buf, len) : static_cast<int>(::recv(fd_, buf, len, 0));
    }
    void write(const std::string &s) {
        if (ssl_ != nullptr) {
            SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
        } else {
            ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
        }
    }
    void run() {
        std::string pending;
        char buf[512];
        for (;;) {
            int n = read_some(buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                std::string reply;
                {
                    std::unique_lock<std::mutex> lk(m_);
                    asked_.push_back(line);
                    cv_.notify_all();
                    if (line == "SERIAL?") {
                        reply = serial_.empty() ? "" : serial_ + "\n";
                    } else if (line == "HB?") {
                        cv_.wait(lk, [&] { return !hold_; });
                        reply = hb_answer_ + "\n";
                    }
                }
                if (!reply.empty()) {
                    write(reply);
                }
            }
        }
        std::lock_guard<std::mutex> lk(m_);
        closed_ = true;
        cv_.notify_all();
    }

    std::string serial_;
    int fd_ = -1;
    bool connected_ = false;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> asked_;
    bool hold_ = false, closed_ = false;
    std::string hb_answer_ = "OK";
};

// ---- the fixture: the library on a loop thread, the manual clock ----

class Net : public ::testing::Test {
  protected:
    uint32_t threads = 1; // loop threads
    Q_event_t *loop = nullptr;
    std::thread runner;
    Host h;
    std::string dir;

    void SetUp() override {
        // A terminal that hangs up first must not end the test process
        // (the service ignores SIGPIPE the same way).
        std::signal(SIGPIPE, SIG_IGN);
        host = &h;
        script().heartbeat = true;
        script().timeout_ms = 2000;
        Q_clock_set_manual(1700000000000);
        loop = threads == 1 ? Q_event_create(0) : Q_event_pool_create(threads);
        ASSERT_TRUE(QD_init(loop, "devserver tests"));
        QD_test_set_driver(kNetType, driver_create, QD_CONN_IPCLIENT);
        QD_ipserver_set_max_conns(1000);
        QD_ipserver_set_heartbeat_slots(75);
        reg_callbacks();
        runner = std::thread([this] { Q_event_loop(loop, Q_EVENT_NO_LIMIT); });
    }
    void TearDown() override {
        QD_ipserver_stop_all();
        flush();
        Q_event_done(loop);
        runner.join();
        QD_deinit();
        QD_test_set_driver(kNetType, nullptr, 0);
        Q_event_destroy(loop);
        Q_clock_set_real();
        QD_ipserver_register_log_conn(nullptr, nullptr, nullptr, nullptr);
        QD_ipserver_register_log_conn_failure(nullptr);
        QD_ipserver_register_log_event(nullptr, nullptr, nullptr, nullptr);
        QD_ipserver_register_ipblacklist(nullptr, nullptr);
        QD_ipserver_register_device_opened(nullptr);
        QD_ipserver_register_device_heartbeat(nullptr);
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            EXPECT_EQ(std::system(cmd.c_str()), 0);
        }
        host = nullptr;
    }

    std::string dump() {
        std::lock_guard<std::mutex> lk(h.m);
        std::string out;
        for (const Line &l : h.lines) {
            out += l.kind + ": " + l.text + "\n";
        }
        return out;
    }
    // Runs everything queued to the loop from this thread so far.
    void flush() {
        std::promise<void> done;
        Q_event_queue_task(
            loop,
            [](Q_event_t *, Q_event_type_t, Q_io_t *, void *p) {
                static_cast<std::promise<void> *>(p)->set_value();
            },
            &done);
        done.get_future().wait();
    }
    // Starts a listener on a free port and answers that port.
    uint16_t start(bool tls = false, int family = 4) {
        char err[256] = "";
        bool ok;
        if (tls) {
            make_cert();
            ok = QD_ipserver_tls_start(kNetType, 0, family, (dir + "/key.pem").c_str(),
                                       (dir + "/cert.pem").c_str(), "", 0, "", err, sizeof err);
        } else {
            ok = QD_ipserver_start(kNetType, 0, family, err, sizeof err);
        }
        EXPECT_TRUE(ok) << err;
        if (!ok) {
            return 0;
        }
        std::vector<std::string> l = h.of("listen");
        std::smatch m;
        std::regex re(std::string("Started ") + (tls ? "TLS" : "IP") + " device server on port ([0-9]+)");
        EXPECT_TRUE(!l.empty() && std::regex_match(l.back(), m, re)) << (l.empty() ? "" : l.back());
        return l.empty() || m.empty() ? 0 : static_cast<uint16_t>(std::stoi(m[1]));
    }
    void make_cert() {
        char tmpl[] = "/tmp/devserver_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        char *cert = nullptr, *key = nullptr, err[256] = "";
        const char *ips[] = {"127.0.0.1"};
        ASSERT_TRUE(Q_tls_gen_selfsigned("localhost", "test", nullptr, 0, ips, 1, 3600, 2048, &cert, &key,
                                         err, sizeof err))
            << err;
        std::ofstream(dir + "/cert.pem") << cert;
        std::ofstream(dir + "/key.pem") << key;
        Q_free(cert);
        Q_free(key);
    }
    // A terminal that identified itself.
    std::unique_ptr<Terminal> identified(uint16_t port, const std::string &serial, bool tls = false) {
        size_t before = h.count("info", "Device opened: Serial number '" + serial + "'");
        auto t = std::make_unique<Terminal>(port, serial, tls);
        EXPECT_TRUE(t->connected());
        std::unique_lock<std::mutex> lk(h.m);
        h.cv.wait_for(lk, kGuard, [&] {
            size_t n = 0;
            for (const Line &l : h.lines) {
                n += l.kind == "info" && l.text == "Device opened: Serial number '" + serial + "'" ? 1 : 0;
            }
            return n > before;
        });
        lk.unlock();
        // The line is written inside the callback that then marks the
        // terminal idle: one loop pass later it is.
        flush();
        return t;
    }
    // Moves the clock past the heartbeat age and runs a tick.
    void heartbeat_now() {
        Q_clock_advance_ms(46000);
        QD_ipserver_heartbeat_tick();
    }
    // Waits for the heartbeat slots to be free again.
    bool slots_free() {
        auto until = std::chrono::steady_clock::now() + kGuard;
        while (QD_ipserver_heartbeats_running() != 0) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }
    // A handle of the host that opens the parked terminal.
    QD_t *borrow(const std::string &serial, QD_result_t *code) {
        QD_t *hd = QD_create(QD_CONN_IPCLIENT, kNetType, serial.c_str(), nullptr, 0);
        std::promise<QD_result_t> done;
        char err[128];
        EXPECT_EQ(QD_open(
                      hd,
                      [](QD_result_t c, Q_hash_dict_t *, void *p) {
                          static_cast<std::promise<QD_result_t> *>(p)->set_value(c);
                      },
                      &done, err, sizeof err),
                  QD_RESULT_SUCCESS);
        auto f = done.get_future();
        EXPECT_EQ(f.wait_for(kGuard), std::future_status::ready);
        *code = f.get();
        return hd;
    }
    void close_handle(QD_t *hd) {
        std::promise<void> done;
        auto cb = [](QD_result_t, Q_hash_dict_t *, void *p) {
            static_cast<std::promise<void> *>(p)->set_value();
        };
        if (QD_close(hd, cb, &done)) {
            EXPECT_EQ(done.get_future().wait_for(kGuard), std::future_status::ready);
        }
        std::promise<void> gone;
        if (QD_destroy(hd, cb, &gone)) {
            EXPECT_EQ(gone.get_future().wait_for(kGuard), std::future_status::ready);
        }
    }
    struct Entry {
        std::string serial;
        bool idle, tls;
        int64_t last_used;
    };
    std::vector<Entry> list() {
        std::vector<Entry> out;
        QD_enumerate_ipclient_t *l = QD_enumerate_ipclient_create();
        for (size_t i = 0; i < QD_enumerate_ipclient_len(l); ++i) {
            EXPECT_EQ(QD_enumerate_ipclient_type(l, i), kNetType);
            EXPECT_STREQ(QD_enumerate_ipclient_ipaddr(l, i), "127.0.0.1");
            out.push_back({QD_enumerate_ipclient_serialnum(l, i), QD_enumerate_ipclient_idle(l, i),
                           QD_enumerate_ipclient_tls(l, i), QD_enumerate_ipclient_last_used_ts(l, i)});
        }
        // Past the end: nothing, and idle.
        EXPECT_EQ(QD_enumerate_ipclient_serialnum(l, 99), nullptr);
        EXPECT_EQ(QD_enumerate_ipclient_port(l, 99), 0);
        EXPECT_TRUE(QD_enumerate_ipclient_idle(l, 99));
        QD_enumerate_ipclient_destroy(l);
        return out;
    }
};

// Identify, park, lend to a handle (whose heartbeat then talks to the
// terminal over the lent connection), give back; on TCP and on TLS.
class Transport : public Net, public ::testing::WithParamInterface<bool> {};

TEST_P(Transport, IdentifyParkBorrowGiveBack) {
    const bool tls = GetParam();
    uint16_t port = start(tls);
    ASSERT_NE(port, 0);
    auto t = identified(port, "SN1", tls);
    EXPECT_EQ(h.wait("opened", "SN1"), "127.0.0.1 SN1");
    // The server's port, not the terminal's: it tells a stand-alone port's
    // terminals from the others.
    EXPECT_EQ(h.wait("opened_on", ""), std::to_string(port));
    std::string open = h.wait("connected", "(OPEN)");
    if (tls) {
        EXPECT_TRUE(
            std::regex_match(open, std::regex(R"(\[EL 0x[0-9a-f]+\] \(OPEN\) 127\.0\.0\.1:[0-9]+ )"
                                              R"(\([0-9]+ms\) - \(TLSv1\.[23]: \S+ - session not reused\))")))
            << open;
    } else {
        EXPECT_TRUE(std::regex_match(open, std::regex(R"(\[EL 0x[0-9a-f]+\] \(OPEN\) 127\.0\.0\.1:[0-9]+)")))
            << open;
    }
    EXPECT_EQ(QD_ipserver_client_count(), 1u);
    auto l = list();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].serial, "SN1");
    EXPECT_TRUE(l[0].idle);
    EXPECT_EQ(l[0].tls, tls);
    EXPECT_EQ(l[0].last_used, 0);

    QD_result_t code;
    QD_t *hd = borrow("SN1", &code);
    EXPECT_EQ(code, QD_RESULT_SUCCESS);
    l = list();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_FALSE(l[0].idle);
    EXPECT_EQ(l[0].tls, tls); // from the record: a lent connection is not looked at
    // The lent connection reaches the terminal.
    std::promise<QD_result_t> hb;
    ASSERT_EQ(QD_dev_heartbeat(
                  hd,
                  [](QD_result_t c, Q_hash_dict_t *, void *p) {
                      static_cast<std::promise<QD_result_t> *>(p)->set_value(c);
                  },
                  &hb),
              QD_RESULT_SUCCESS);
    auto hbf = hb.get_future();
    ASSERT_EQ(hbf.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(hbf.get(), QD_RESULT_SUCCESS);
    EXPECT_TRUE(t->wait_asked("HB?"));

    close_handle(hd);
    l = list();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(l[0].idle);
    EXPECT_EQ(l[0].tls, tls);
    EXPECT_EQ(l[0].last_used, Q_time());

    // Stopping the type closes its listener and its terminals.
    QD_ipserver_stop(kNetType);
    EXPECT_EQ(h.wait("listen_stop", "device server on port " + std::to_string(port)),
              std::string("Stopped ") + (tls ? "TLS" : "IP") + " device server on port " +
                  std::to_string(port));
    EXPECT_TRUE(t->wait_closed());
    EXPECT_FALSE(Terminal(port, "SN2").connected());
    EXPECT_EQ(QD_ipserver_client_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(TcpAndTls, Transport, ::testing::Values(false, true),
                         [](const auto &i) { return i.param ? "Tls" : "Tcp"; });

// Several loop threads, as in the service: the handle borrowing a parked
// connection reads and writes it on the connection's own thread, and the
// connection goes back to the server afterwards, many times over.
class NetPool : public Net {
  protected:
    NetPool() { threads = 4; }
};

TEST_F(NetPool, LentConnectionsStayOnTheirThread) {
    uint16_t port = start();
    ASSERT_NE(port, 0);
    auto t = identified(port, "SN1");
    EXPECT_EQ(h.wait("opened", "SN1"), "127.0.0.1 SN1");
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        QD_result_t code;
        QD_t *hd = borrow("SN1", &code);
        ASSERT_EQ(code, QD_RESULT_SUCCESS);
        std::promise<QD_result_t> hb;
        ASSERT_EQ(QD_dev_heartbeat(
                      hd,
                      [](QD_result_t c, Q_hash_dict_t *, void *p) {
                          static_cast<std::promise<QD_result_t> *>(p)->set_value(c);
                      },
                      &hb),
                  QD_RESULT_SUCCESS);
        auto hbf = hb.get_future();
        ASSERT_EQ(hbf.wait_for(kGuard), std::future_status::ready);
        EXPECT_EQ(hbf.get(), QD_RESULT_SUCCESS);
        close_handle(hd);
    }
    EXPECT_EQ(QD_ipserver_client_count(), 1u);
}

TEST_F(Net, Ipv6PeerIsBracketed) {
    char err[256];
    if (!QD_ipserver_start(kNetType, 0, 6, err, sizeof err)) {
        GTEST_SKIP() << "no IPv6 here: " << err;
    }
    std::smatch m;
    std::string l = h.of("listen").back();
    ASSERT_TRUE(std::regex_match(l, m, std::regex("Started IP device server on port ([0-9]+)")));
    Terminal t(static_cast<uint16_t>(std::stoi(m[1])), "-", false, true);
    ASSERT_TRUE(t.connected());
    EXPECT_TRUE(std::regex_search(h.wait("connected", "(OPEN)"), std::regex(R"(\(OPEN\) \[::1\]:[0-9]+$)")));
    std::string f = h.wait("failure", "Missing serial number");
    EXPECT_TRUE(std::regex_search(f, std::regex(R"(\| \(ABORT\) \[::1\]:[0-9]+ \(0s\))"))) << f;
}

// Refused peers: banned and deny-listed ones go silently; over the limit
// is logged.  Unidentified terminals count toward the limit.
TEST_F(Net, AcceptChecks) {
    uint16_t port = start();
    struct Case {
        const char *name;
        bool banned, refuse;
        uint64_t max;
        bool first_silent; // an unidentified terminal is there first
        const char *error; // the error line expected, or none
        bool refused;
    } cases[] = {
        {"banned", true, false, 0, false, nullptr, true},
        {"deny list refuses", false, true, 0, false, nullptr, true},
        {"limit 1, one unidentified", false, false, 1, true, "Exceeds maximum allowed connections", true},
        {"no limit", false, false, 0, true, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        h.banned = c.banned;
        h.refuse = c.refuse;
        QD_ipserver_set_max_conns(c.max);
        size_t errors = h.of("error").size(), failures = h.of("failure").size();
        std::unique_ptr<Terminal> first;
        if (c.first_silent) {
            first = std::make_unique<Terminal>(port, "");
            ASSERT_TRUE(first->wait_asked("SERIAL?"));
        }
        auto t = std::make_unique<Terminal>(port, "SN9");
        if (c.refused) {
            EXPECT_TRUE(t->wait_closed());
            if (c.error != nullptr) {
                std::string e = h.wait("error", c.error);
                EXPECT_TRUE(std::regex_match(
                    e, std::regex(R"(\(ABORT\) 127\.0\.0\.1:[0-9]+ Exceeds maximum allowed connections)")))
                    << e;
            } else {
                EXPECT_EQ(h.of("error").size(), errors);
            }
            EXPECT_EQ(h.of("failure").size(), failures);
        } else {
            EXPECT_EQ(h.wait("opened", "SN9"), "127.0.0.1 SN9");
        }
        QD_ipserver_stop(kNetType); // drops this round's terminals
        port = start();
    }
    std::lock_guard<std::mutex> lk(h.m);
    EXPECT_NE(std::find(h.bl_events.begin(), h.bl_events.end(), 1), h.bl_events.end());
}

// Terminals that do not identify are closed and reported as failures,
// each with the deny-list failure event.
TEST_F(Net, IdentificationFailures) {
    uint16_t port = start();
    {
        Terminal t(port, "-");
        std::string f = h.wait("failure", "Missing serial number");
        EXPECT_TRUE(std::regex_match(f, std::regex(R"(Failed to open device - n: Missing serial number \| )"
                                                   R"(\(ABORT\) 127\.0\.0\.1:[0-9]+ \(0s\) 0 heartbeats - )"
                                                   R"(Failed to open device - n: Missing serial number)")))
            << f;
        EXPECT_TRUE(t.wait_closed());
    }
    {
        // Never answers: closed when the driver's open times out.
        Terminal t(port, "");
        ASSERT_TRUE(t.wait_asked("SERIAL?"));
        while (!h.seen("failure", "Timed out", std::chrono::milliseconds(100))) {
            Q_clock_advance_ms(1000);
        }
        EXPECT_NE(h.wait("failure", "Failed to open device - e: Timed out | (ABORT) 127.0.0.1:"), "");
        EXPECT_TRUE(t.wait_closed());
    }
    {
        // Plain bytes to a TLS port: the handshake fails.
        uint16_t tport = start(true);
        Terminal t(tport, "SN1");
        t.send_raw("SN1 here, no TLS\n\n\n\n");
        std::string f = h.wait("failure", "TLS Negotiation FAILURE");
        EXPECT_TRUE(std::regex_match(
            f, std::regex(R"(TLS Negotiation FAILURE: .+ \| \(ABORT\) 127\.0\.0\.1:[0-9]+ - .+)")))
            << f;
        EXPECT_TRUE(t.wait_closed());
    }
    EXPECT_EQ(QD_ipserver_client_count(), 0u);
    std::lock_guard<std::mutex> lk(h.m);
    EXPECT_EQ(std::count(h.bl_events.begin(), h.bl_events.end(), 2), 3);
}

// A peer that connects to a TLS port and never finishes the handshake is
// closed after a minute: it must not hold one of the type's connections
// (and with them the limit) for ever.
TEST_F(Net, StalledTlsHandshakeIsClosed) {
    uint16_t tport = start(true);
    QD_ipserver_set_max_conns(1);
    Terminal silent(tport, "SN1"); // plain TCP: no ClientHello ever comes
    ASSERT_TRUE(silent.connected());
    // It holds the one place meanwhile.
    EXPECT_TRUE(Terminal(tport, "SN2").wait_closed());
    EXPECT_NE(h.wait("error", "Exceeds maximum allowed connections"), "");
    Q_clock_advance_ms(59000);
    flush();
    EXPECT_EQ(h.count("failure", "TLS Negotiation FAILURE"), 0u);
    Q_clock_advance_ms(2000);
    std::string f = h.wait("failure", "TLS Negotiation FAILURE");
    EXPECT_TRUE(
        std::regex_match(f, std::regex(R"(TLS Negotiation FAILURE: Handshake not finished within 60s \| )"
                                       R"(\(ABORT\) 127\.0\.0\.1:[0-9]+ - Handshake not finished )"
                                       R"(within 60s)")))
        << f;
    EXPECT_TRUE(silent.wait_closed());
    // The place is free again: a terminal that speaks TLS is identified, and
    // once connected it has no deadline.
    auto t = identified(tport, "SN2", true);
    EXPECT_EQ(h.wait("opened", "SN2"), "127.0.0.1 SN2");
    Q_clock_advance_ms(61000);
    flush();
    EXPECT_EQ(QD_ipserver_client_count(), 1u);
    EXPECT_EQ(h.count("failure", "TLS Negotiation FAILURE"), 1u);
}

// The same serial again: the parked connection goes; a lent one goes when
// its borrower hands it back, and never into the newer client.
TEST_F(Net, DuplicateSerial) {
    uint16_t port = start();
    auto first = identified(port, "SN1");
    auto second = identified(port, "SN1");
    EXPECT_NE(h.wait("info", "Device serial number 'SN1' connection changed from 0x"), "");
    EXPECT_TRUE(first->wait_closed());
    std::string d = h.wait("disconnected", "(CLOSE)");
    EXPECT_TRUE(std::regex_match(
        d, std::regex(R"(\(CLOSE\) 127\.0\.0\.1:[0-9]+ CLEAN \(0s\): serial number 'SN1' 0 heartbeats)")))
        << d;
    EXPECT_EQ(QD_ipserver_client_count(), 1u);

    // Lent, then the terminal comes in again.
    QD_result_t code;
    QD_t *hd = borrow("SN1", &code);
    ASSERT_EQ(code, QD_RESULT_SUCCESS);
    auto third = identified(port, "SN1");
    close_handle(hd);
    EXPECT_EQ(h.wait("warn", "changed while in use"),
              "Device serial number 'SN1' connection changed while in use");
    EXPECT_TRUE(second->wait_closed());
    EXPECT_EQ(QD_ipserver_client_count(), 1u);
    auto l = list();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(l[0].idle);
    // The newest connection is the one lent next.
    hd = borrow("SN1", &code);
    EXPECT_EQ(code, QD_RESULT_SUCCESS);
    close_handle(hd);
}

// A parked terminal that hangs up is reported and forgotten.
TEST_F(Net, ParkedTerminalHangsUp) {
    uint16_t port = start();
    auto t = identified(port, "SN7");
    t.reset();
    std::string d = h.wait("disconnected", "SN7");
    EXPECT_TRUE(std::regex_match(
        d, std::regex(R"(\(CLOSE\) 127\.0\.0\.1:[0-9]+ CLEAN \(0s\): serial number 'SN7' 0 heartbeats)")))
        << d;
    flush();
    EXPECT_EQ(QD_ipserver_client_count(), 0u);
    EXPECT_EQ(QD_ipserver_get_io(kNetType, "SN7"), nullptr);
}

// Heartbeat outcomes: passed (also without a heartbeat in the driver),
// failed, and refused by the host.  Every slot comes back.
TEST_F(Net, Heartbeats) {
    struct Case {
        const char *name;
        bool driver_has_heartbeat;
        const char *answer;
        bool host_keeps;
        const char *kind, *line; // what is logged
        bool stays;
    } cases[] = {
        {"passes", true, "OK", true, "debug", "Heartbeat finished for device 'SN1' - 1 heartbeats", true},
        {"not supported", false, "OK", true, "debug", "Heartbeat finished for device 'SN1' - 1 heartbeats",
         true},
        {"fails", true, "FAIL", true, "warn",
         "Heartbeat monitor failed for 'SN1': GENERICFAIL (terminal said FAIL) - 0 heartbeats - connected "
         "for 46s",
         false},
        {"host refuses", true, "OK", false, "warn",
         "Heartbeat requested disconnect for 'SN1' - 1 heartbeats - connected for 46s", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        script().heartbeat = c.driver_has_heartbeat;
        h.keep = c.host_keeps;
        uint16_t port = start();
        auto t = identified(port, "SN1");
        t->answer_heartbeats_with(c.answer);
        heartbeat_now();
        EXPECT_EQ(h.wait(c.kind, c.line), c.line) << dump();
        EXPECT_TRUE(slots_free());
        if (c.stays) {
            EXPECT_EQ(QD_ipserver_client_count(), 1u);
        } else {
            EXPECT_TRUE(t->wait_closed());
            EXPECT_NE(h.wait("disconnected", "CLEAN (46s): serial number 'SN1'"), "");
        }
        QD_ipserver_stop(kNetType);
        t.reset();
        std::lock_guard<std::mutex> lk(h.m);
        h.lines.clear();
    }
}

// With one slot the terminal idle longest goes first; the next tick takes
// the other once the slot is free.
TEST_F(Net, OldestFirstWithinTheSlots) {
    QD_ipserver_set_heartbeat_slots(1);
    uint16_t port = start();
    auto older = identified(port, "SN1");
    Q_clock_advance_ms(10000);
    auto newer = identified(port, "SN2");
    older->hold_heartbeats();
    heartbeat_now();
    flush(); // the queued heartbeat starts have run
    EXPECT_EQ(QD_ipserver_heartbeats_running(), 1u);
    EXPECT_EQ(h.count("debug", "Starting heartbeat for device 'SN1'"), 1u);
    EXPECT_EQ(h.count("debug", "Starting heartbeat for device 'SN2'"), 0u);
    QD_ipserver_heartbeat_tick(); // no slot: nothing more starts
    flush();
    EXPECT_EQ(h.count("debug", "Starting heartbeat for device"), 1u);
    older->release_heartbeat();
    EXPECT_TRUE(slots_free());
    QD_ipserver_heartbeat_tick();
    EXPECT_EQ(h.wait("debug", "Heartbeat finished for device 'SN2'"),
              "Heartbeat finished for device 'SN2' - 1 heartbeats");
    EXPECT_EQ(h.count("debug", "Starting heartbeat for device 'SN1'"), 1u);
}

void on_net_trigger(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    static_cast<std::promise<void> *>(arg)->set_value();
}

// A borrow during a heartbeat is told to wait and is woken when it ends;
// a handle's open waits the same way and then gets the terminal.
TEST_F(Net, BorrowDuringHeartbeatWaits) {
    uint16_t port = start();
    auto t = identified(port, "SN1");
    t->hold_heartbeats();
    heartbeat_now();
    ASSERT_TRUE(t->wait_asked("HB?"));
    std::promise<void> woken;
    Q_event_trigger_t *tr = Q_event_trigger_add(loop, on_net_trigger, &woken);
    Q_io_t *io = nullptr;
    EXPECT_EQ(QD_ipserver_get_io_wait(kNetType, "SN1", tr, &io), QD_RESULT_OPRUNNING);
    EXPECT_EQ(io, nullptr);

    QD_t *hd = QD_create(QD_CONN_IPCLIENT, kNetType, "SN1", nullptr, 0);
    std::promise<QD_result_t> opened;
    char err[128];
    ASSERT_EQ(QD_open(
                  hd,
                  [](QD_result_t c, Q_hash_dict_t *, void *p) {
                      static_cast<std::promise<QD_result_t> *>(p)->set_value(c);
                  },
                  &opened, err, sizeof err),
              QD_RESULT_SUCCESS);
    flush(); // the open has asked the server (and been told to wait)

    t->release_heartbeat();
    EXPECT_EQ(woken.get_future().wait_for(kGuard), std::future_status::ready);
    Q_event_trigger_remove(tr);
    auto f = opened.get_future();
    ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(f.get(), QD_RESULT_SUCCESS);
    auto l = list();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_FALSE(l[0].idle);
    close_handle(hd);
}

// Stopping while a heartbeat runs frees its slot; stop_all keeps one set of
// timers (one device-count line per 12 hours).
TEST_F(Net, StopFreesSlotsAndKeepsOneSetOfTimers) {
    uint16_t port = start();
    auto t = identified(port, "SN1");
    t->hold_heartbeats();
    heartbeat_now();
    ASSERT_TRUE(t->wait_asked("HB?"));
    EXPECT_EQ(QD_ipserver_heartbeats_running(), 1u);
    QD_ipserver_stop_all();
    EXPECT_EQ(QD_ipserver_heartbeats_running(), 0u);
    t->release_heartbeat(); // its reader sees the close only after answering
    EXPECT_TRUE(t->wait_closed());
    EXPECT_FALSE(Terminal(port, "SN2").connected());
    Q_clock_advance_ms(43200000);
    EXPECT_NE(h.wait("info", "Number of devices connected: 0"), "");
    std::promise<void> flushed; // one loop pass later no second line came
    Q_event_queue_task(loop, on_net_trigger, &flushed);
    flushed.get_future().wait();
    EXPECT_EQ(h.count("info", "Number of devices connected"), 1u);
}

TEST_F(Net, StartFailures) {
    char err[256];
    EXPECT_FALSE(QD_ipserver_start(QD_DEV_TYPE_INGENICO_TCPX, 0, 4, err, sizeof err));
    EXPECT_EQ(std::string(err), std::string(QD_dev_type_to_str(QD_DEV_TYPE_INGENICO_TCPX)) +
                                    " does not support IP Client connections");
    struct {
        const char *key, *cert, *msg;
    } cases[] = {{"", "c.pem", "Key cannot be empty"},
                 {"k.pem", "", "Cert cannot be empty"},
                 {"/nonexistent/k.pem", "/nonexistent/c.pem", "Could not load cert and key files"}};
    for (const auto &c : cases) {
        EXPECT_FALSE(QD_ipserver_tls_start(kNetType, 0, 4, c.key, c.cert, "", 0, "", err, sizeof err));
        EXPECT_STREQ(err, c.msg);
    }
    // A port in use.
    uint16_t port = start();
    EXPECT_FALSE(QD_ipserver_start(kNetType, port, 4, err, sizeof err));
    EXPECT_STREQ(err, "Failed to bind to network");
}

TEST(DevServerAddr, Text) {
    struct {
        const char *ip;
        int family;
        uint16_t port;
        const char *relay;
        int relay_family;
        const char *text;
    } cases[] = {
        {"10.0.0.5", 4, 4100, nullptr, 0, "10.0.0.5:4100"},
        {"fe80::1", 6, 4100, nullptr, 0, "[fe80::1]:4100"},
        {"10.0.0.5", 4, 4100, "192.168.1.1", 4, "10.0.0.5:4100 PROXIED through 192.168.1.1"},
        {"2001:db8::7", 6, 9, "::1", 6, "[2001:db8::7]:9 PROXIED through [::1]"},
    };
    for (const auto &c : cases) {
        char out[128];
        QD_ipserver_addr_text(c.ip, c.family, c.port, c.relay, c.relay_family, out, sizeof out);
        EXPECT_STREQ(out, c.text);
    }
}

// Borrows and give-backs from several threads against heartbeats: a
// connection is never held twice and every slot comes back.
TEST_F(Net, ThreadsBorrowAgainstHeartbeats) {
    // The clock races ahead here: no heartbeat may time out for it.
    script().timeout_ms = 1000000000000ull;
    uint16_t port = start();
    std::vector<std::unique_ptr<Terminal>> ts;
    const char *serials[] = {"SN1", "SN2", "SN3"};
    for (const char *s : serials) {
        ts.push_back(identified(port, s));
    }
    std::atomic<int> held[3] = {0, 0, 0};
    std::atomic<bool> shared{false}, stop{false};
    auto borrower = [&](int seed) {
        for (int i = 0; !stop; ++i) {
            int k = (i + seed) % 3;
            Q_io_t *io = QD_ipserver_get_io(kNetType, serials[k]);
            if (io == nullptr) {
                continue;
            }
            if (held[k].fetch_add(1) != 0) {
                shared = true;
            }
            held[k].fetch_sub(1);
            QD_ipserver_give_io(kNetType, serials[k], io, false);
            // Spinning borrowers would starve the heartbeats on a loaded machine.
            std::this_thread::yield();
        }
    };
    std::thread a(borrower, 0), b(borrower, 1), c(borrower, 2);
    // Heartbeats keep coming until a good number of them passed while the
    // borrowers ran (however long that takes on a loaded machine: the bound
    // is against hanging only).
    auto until = std::chrono::steady_clock::now() + 6 * kGuard;
    while (h.count("debug", "Heartbeat finished") < 30 && std::chrono::steady_clock::now() < until) {
        heartbeat_now();
        std::this_thread::yield();
    }
    stop = true;
    a.join();
    b.join();
    c.join();
    EXPECT_GE(h.count("debug", "Heartbeat finished"), 30u);
    EXPECT_FALSE(shared);
    EXPECT_TRUE(slots_free());
    EXPECT_EQ(QD_ipserver_client_count(), 3u);
}

} // namespace
