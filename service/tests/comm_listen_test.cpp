// The request ports over real TLS on loopback: certificates, limits,
// timers, PROXY headers, and in-process requests.
#include "comm/comm.h"
#include "comm/comm_peer.h"
#include "comm/comm_seam.h"
#include "comm_fixture.h"
#include "core/txn_seam.h"
#include "core_fixture.h"

#include <corlane/clock.h>
#include <corlane/tls.h>

#include <gtest/gtest.h>
#include <kestrix/kestrix.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using commtest::ETX;
using commtest::FS;
using commtest::Loop;
using commtest::STX;
using fixture::TempDir;

// Starts the request intake on a live event loop and talks to its listeners as a real client
// would, through a blocking OpenSSL connection on loopback. The CommListen fixture points the
// intake's environment at a temporary directory, a system-chosen port and an in-memory log. A test
// changes settings, calls start, connects, and then checks answers and log lines. comm_init and
// comm_deinit run on the loop's thread while the test thread waits, and the log is shared between
// the two under a mutex. The CommPeer tests check connection shares directly, without a network.
int run(const std::string &cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// A blocking TLS client over a plain socket, so a PROXY header can be sent
// before the handshake and the protocol versions can be forced.
struct TlsClient {
    // These starting values mark what was not yet made, so the destructor can clean up after a
    // connect that gave up at any step.
    int fd = -1;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    // The descriptor is closed separately because SSL_set_fd does not make the SSL object its
    // owner.
    ~TlsClient() {
        if (ssl != nullptr) {
            SSL_free(ssl);
        }
        if (ctx != nullptr) {
            SSL_CTX_free(ctx);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    // Returns true only once the TLS handshake is done, so a server that drops the connection
    // early shows up as false. before goes out in the clear ahead of the handshake, and
    // max_version 0 keeps the library's default versions. Call it once per object, as it
    // overwrites the descriptor and both pointers.
    bool connect(uint16_t port, const std::string &before = "", int max_version = 0) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        // Bounds every blocking read, the handshake included, at ten seconds, so a silent server
        // fails the test instead of hanging it.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            return false;
        }
        if (!before.empty() &&
            ::send(fd, before.data(), before.size(), 0) != static_cast<ssize_t>(before.size())) {
            return false;
        }
        ctx = SSL_CTX_new(TLS_client_method());
        // The server's certificate is self-signed, and the certificate test checks it separately
        // with the openssl tool.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        if (max_version != 0) {
            // At its usual security level OpenSSL may refuse old protocol versions on the client
            // side. Without lowering it, the handshake could fail before the server had any say.
            SSL_CTX_set_security_level(ctx, 0);
            SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
            SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(ctx, max_version);
        }
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        return SSL_connect(ssl) == 1;
    }
    bool send(const std::string &s) { return SSL_write(ssl, s.data(), static_cast<int>(s.size())) > 0; }
    // Reads until the text holds `until` (or the peer closes): what was read.
    std::string read_until(const std::string &until) {
        std::string out;
        char buf[4096];
        while (out.find(until) == std::string::npos) {
            // Close, error and time-out all end the loop. The caller gets what arrived so far and
            // notices the shortfall when it checks the text.
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // True when the server closed the connection (within the socket's
    // receive time-out).
    bool closed_by_server() {
        // Reads one byte and drops it, so read the expected answer first; data still waiting
        // counts as not closed.
        char b;
        int n = SSL_read(ssl, &b, 1);
        if (n > 0) {
            return false;
        }
        // A receive time-out is reported as a wish to read again, which is not in the list below,
        // so a connection that merely stays silent gives false. An abrupt close counts as closed
        // just like a proper TLS shutdown.
        int e = SSL_get_error(ssl, n);
        return e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL;
    }
};

// Filled by the trace hook on the loop's thread and polled by the test thread, hence atomic. It is
// global because the hook is a lambda without captures.
std::atomic<size_t> read_bytes{0};

// Binds to port 0 so that the system picks a port, reads the choice back with getsockname, and
// closes the socket so the caller can use the port. The port is chosen on IPv4 loopback only.
uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
}

class CommListen : public ::testing::Test {
  protected:
    TempDir dir;
    std::unique_ptr<Loop> loop;
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m, since the log hook adds lines from the service's threads. It is not emptied
    // during a test, not even by a restart.
    std::vector<std::string> lines;
    // True only after comm_init returned 1; it tells stop whether there is anything to shut down.
    bool up = false;

    void SetUp() override {
        // A refused client's write must fail, not end the test program.
        signal(SIGPIPE, SIG_IGN);
        // Has to come before the hooks are set, as it puts the environment back to its defaults.
        comm_env_reset();
        // Intake's default transaction is the real one: it frees the intake
        // states it owns once it is told how.
        txn_seam().comm_state_destroy = comm_state_destroy;
        comm_env_t &e = comm_env();
        e.config_dir = [this] { return dir.path(); };
        // Port 0 lets the system choose, so tests do not collide with other programs; port4 finds
        // out what was chosen.
        e.ports = [] { return std::vector<uint16_t>{0}; };
        e.log = [this](uint32_t, uint64_t, int, const std::string &line) {
            std::lock_guard<std::mutex> lk(m);
            lines.push_back(line);
            cv.notify_all();
        };
        // Without a shared secret the service falls back to listening locally only, which has its
        // own test.
        comm_env_settings()["ordanel/sharedsecret"] = "secret";
    }
    void TearDown() override {
        // Comes first because the hooks capture this fixture and a running loop could still call
        // them. The clock and both environments are global, so they are restored for the next
        // test.
        stop();
        Q_clock_set_real();
        comm_env_reset();
        txn_seam_reset();
    }
    // Returns what comm_init returned, 1 being success. After a failed start the loop is kept and
    // used again by the next call.
    int start(std::string *err = nullptr) {
        if (!loop) {
            loop = std::make_unique<Loop>();
        }
        char e[256] = {0};
        int r = 0;
        // run waits until the lambda has finished, so capturing the locals by reference holds.
        loop->run([&] { r = comm_init(loop->el, e, sizeof e); });
        if (err != nullptr) {
            *err = e;
        }
        up = r == 1;
        return r;
    }
    // Shuts the service down on its own thread before the loop goes. After a failed start only the
    // loop is dropped, and a second call, as from TearDown, finds nothing left to do.
    void stop() {
        if (loop && up) {
            loop->run([] { comm_deinit(); });
        }
        up = false;
        loop.reset();
    }
    // The IPv4 listener's port (the second of the first configured port).
    uint16_t port4() {
        uint16_t p[8];
        size_t n = comm_listen_ports(p, 8);
        // With one configured port the last entry is the IPv4 listener. Zero means nothing is
        // listening.
        return n == 0 ? 0 : p[n - 1];
    }
    // Lines logged before the call count too, because the condition is tested before the first
    // wait. A line from an earlier step can therefore satisfy a later wait for the same text.
    bool wait_log(const std::string &part, int seconds = 20) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(seconds), [&] {
            for (auto &l : lines) {
                if (l.find(part) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }
    // Looks once and does not wait. When used to show that a line is absent, first make sure the
    // loop has had its turn, as the timer tests do.
    bool logged(const std::string &part) {
        std::lock_guard<std::mutex> lk(m);
        for (auto &l : lines) {
            if (l.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(CommListen, GeneratesACertificateOnceThenFindsIt) {
    ASSERT_EQ(start(), 1);
    std::string cert = dir.path() + "/server.cert";
    std::string key = dir.path() + "/server.key";
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner and
    // nothing for others, since this is the private key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Checked by openssl: the names a local client uses verify.
    std::string verify = "openssl verify -CAfile " + cert + " ";
    // The certificate is self-signed, so it serves as its own authority in CAfile. Exit status 0
    // means both the signature and the name were accepted.
    EXPECT_EQ(run(verify + "-verify_hostname localhost " + cert), 0);
    EXPECT_EQ(run(verify + "-verify_ip 127.0.0.1 " + cert), 0);
    EXPECT_EQ(run(verify + "-verify_ip ::1 " + cert), 0);
    // The counter-check: were names not compared at all, the three checks above would pass without
    // meaning anything.
    EXPECT_NE(run(verify + "-verify_hostname example.com " + cert), 0);
    EXPECT_TRUE(logged("Generating self signed TLS certificate"));

    // The temporary directory outlives the restart, so the second start meets the pair written by
    // the first.
    stop();
    ASSERT_EQ(start(), 1);
    EXPECT_TRUE(logged("Found TLS certificate: '" + cert + "'"));
}

TEST_F(CommListen, CertificateSettingsThatCannotStart) {
    char *c = nullptr;
    char *k = nullptr;
    const char *dns[] = {"localhost"};
    ASSERT_TRUE(
        Q_tls_gen_selfsigned("localhost", "Test", dns, 1, nullptr, 0, 3600, 2048, &c, &k, nullptr, 0));
    std::string cert = dir.path() + "/a.cert";
    std::string key = dir.path() + "/a.key";
    std::ofstream(cert) << c;
    std::ofstream(key) << k;
    // Both closed to others: the last row gives the certificate as the key.
    chmod(cert.c_str(), 0600);
    chmod(key.c_str(), 0600);
    std::string open_key = dir.path() + "/open.key";
    std::ofstream(open_key) << k;
    chmod(open_key.c_str(), 0644);
    // Rebuilds the owner as the error message words it, for example uid 1000 (name), or the number
    // alone when the account has no password entry.
    std::string owner = "uid " + std::to_string(geteuid());
    if (const struct passwd *pw = getpwuid(geteuid())) {
        owner += std::string(" (") + pw->pw_name + ")";
    }
    Q_free(c);
    Q_free_secret(k, static_cast<size_t>(-1));

    // Every row must make the start fail with exactly this text. In the row with key and
    // certificate swapped, both files exist and are closed to others, so it is the loading that
    // fails and not an earlier check.
    struct Row {
        std::string cert, key;
        std::string error;
    } rows[] = {
        // Each names the setting it refuses.
        {cert, "",
         "Both ssl_cert and ssl_key must be specified in INI (ordanel/ssl_cert is set, ordanel/ssl_key is "
         "empty)"},
        {"", key,
         "Both ssl_cert and ssl_key must be specified in INI (ordanel/ssl_key is set, ordanel/ssl_cert is "
         "empty)"},
        {cert + ";" + cert, key,
         "Number of cert and key mismatch (ordanel/ssl_cert names 2, ordanel/ssl_key 1)"},
        {dir.path() + "/none.cert", key,
         "TLS FILE: '" + dir.path() + "/none.cert' does not exist (ordanel/ssl_cert)"},
        {key, cert,
         "Could not load cert and key files (ordanel/ssl_cert '" + key + "', ordanel/ssl_key '" + cert +
             "')"},
        {cert, open_key,
         "TLS FILE: Refusing '" + open_key + "': '" + open_key + "' is owned by " + owner +
             " with mode 0644: " + "every account may read it, and it holds a secret (ordanel/ssl_key)"},
    };
    for (const Row &r : rows) {
        // Both settings are assigned in every row, so nothing carries over from the row before.
        comm_env_settings()["ordanel/ssl_cert"] = r.cert;
        comm_env_settings()["ordanel/ssl_key"] = r.key;
        std::string err;
        EXPECT_EQ(start(&err), 0);
        EXPECT_EQ(err, r.error);
    }
    // With neither setting present the service turns to the pair in its configuration directory.
    // Half a pair there, a certificate without a key, must stop the start rather than be completed
    // with a new key.
    comm_env_settings().erase("ordanel/ssl_cert");
    comm_env_settings().erase("ordanel/ssl_key");

    std::ofstream(dir.path() + "/server.cert") << "x";
    std::string err;
    EXPECT_EQ(start(&err), 0);
    EXPECT_EQ(err, "Both ssl cert and ssl key must exist in '" + dir.path() + "'");

    comm_env_settings()["ordanel/ssl_protocols"] = "tlsv9";
    std::ofstream(dir.path() + "/server.key") << "x";
    // With both files gone a new pair can be generated, so the protocol setting is left as the
    // reason for the refusal.
    unlink((dir.path() + "/server.cert").c_str());
    unlink((dir.path() + "/server.key").c_str());
    EXPECT_EQ(start(&err), 0);
    EXPECT_EQ(err, "Unknown TLS protocols configured: 'tlsv9'");
}

TEST_F(CommListen, LocalOnlyWhenNoSharedSecret) {
    comm_env_settings()["ordanel/sharedsecret"] = "";
    ASSERT_EQ(start(), 1);
    EXPECT_TRUE(comm_is_localonly());
    EXPECT_TRUE(logged("Listen publicly enabled but shared secret not set: Reverting to local only"));
    // The secret is changed between stop and start, and the second start must decide afresh
    // instead of keeping the local-only result.
    stop();
    comm_env_settings()["ordanel/sharedsecret"] = "s";
    ASSERT_EQ(start(), 1);
    EXPECT_FALSE(comm_is_localonly());
}

// Another program holding the port on one family stops the start: its
// clients would otherwise reach that program, credentials and all.
TEST_F(CommListen, PortHeldOnOneFamilyStopsTheStart) {
    for (int family : {AF_INET, AF_INET6}) {
        uint16_t port = free_port();
        int fd = socket(family, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        int one = 1;
        // Keeps the IPv6 holder off the IPv4 side, so that really just one family is taken. On the
        // IPv4 socket the call fails, which does no harm, and its result is not looked at.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_storage ss{};
        socklen_t sl = 0;
        if (family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sl = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            a->sin6_addr = in6addr_loopback;
            sl = sizeof *a;
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&ss), sl) != 0 || listen(fd, 4) != 0) {
            close(fd);
            // Lets a host without IPv6 loopback skip that pass, while failing to hold the IPv4
            // port fails the test.
            ASSERT_EQ(family, AF_INET6) << "cannot hold 127.0.0.1:" << port;
            continue; // no IPv6 loopback here
        }
        // port is captured by value because the hook stays installed after this pass of the loop
        // has ended.
        comm_env().ports = [port] { return std::vector<uint16_t>{port}; };
        std::string err;
        EXPECT_EQ(start(&err), 0) << family;
        // Only the start of the message is compared, since the address after it depends on the
        // family.
        EXPECT_EQ(
            err.rfind("Failed to bind to network on port " + std::to_string(port) + ": cannot listen on ", 0),
            0u)
            << err;
        EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
        stop();
        close(fd);
        // Free again, the port starts on both families.
        ASSERT_EQ(start(), 1);
        stop();
    }
}

TEST_F(CommListen, StdFrameOverTlsIsAnsweredAndLogged) {
    ASSERT_EQ(start(), 1);
    TlsClient c;
    ASSERT_TRUE(c.connect(port4()));
    // The connection is logged on the loop's thread, possibly after the client's handshake has
    // returned, so the line is waited for.
    ASSERT_TRUE(wait_log("(OPEN) 127.0.0.1:"));
    ASSERT_TRUE(c.send(STX + "pos-1" + FS + "o_action=sale" + ETX));
    std::string a = c.read_until(ETX);
    // The identifier from the request comes back ahead of the FS, and the comparison is exact, so
    // the order of the three fields counts as well.
    EXPECT_EQ(a, STX + "pos-1" + FS +
                     "verbiage=Action not supported\r\no_errorcode=ACTION_NOT_SUPPORTED\r\ncode=DENY\r\n" +
                     ETX);
}

TEST_F(CommListen, ThirdConnectionOverTheLimitIsRefused) {
    comm_env_settings()["ordanel/max_conns"] = "2";
    ASSERT_EQ(start(), 1);
    // All three live until the end of the test, so a and b keep their places while c tries.
    TlsClient a, b, c;
    ASSERT_TRUE(a.connect(port4()));
    ASSERT_TRUE(b.connect(port4()));
    // The refused connection does not get through its TLS handshake, so the client sees a failed
    // connect rather than a later close.
    EXPECT_FALSE(c.connect(port4()));
    EXPECT_TRUE(wait_log("Exceeds maximum allowed connections"));
    // The two admitted connections still work.
    ASSERT_TRUE(b.send(STX + "b" + FS + "o_action=x" + ETX));
    EXPECT_NE(b.read_until(ETX).find("ACTION_NOT_SUPPORTED"), std::string::npos);
}

TEST(CommPeer, AnAccountHoldsAQuarterOfTheLimitAnAddressATenthButTheOperatorAny) {
    // The shares are rounded up: a limit of 5 gives an account 2 places (5/4 = 1.25) and an
    // address 1 (5/10 = 0.5). With a limit of 2 or 1 each can therefore still get one place.
    struct Case {
        uint64_t limit;
        uint64_t account_share, address_share; // 0: any number
    };
    for (Case c : {Case{1000, 250, 100}, Case{5, 2, 1}, Case{2, 1, 1}, Case{1, 1, 1}, Case{0, 0, 0}}) {
        // The shares alone: no limit in all to meet first.
        QD_admission_t *a = QD_admission_create(0, 0, 0);
        std::vector<QD_place_t *> places;
        auto enter = [&](const comm_peer_t &p) {
            // For the operator the share is passed as 0, which means any number, without asking
            // for a share at all.
            const bool op = comm_peer_is_operator(p);
            const QD_admission_peer_t who{p.key.c_str(), nullptr, op ? 0 : comm_peer_share_of(p, c.limit),
                                          op};
            QD_place_t *place = nullptr;
            uint64_t way = 0;
            const bool placed =
                QD_admission_enter(a, places.size() + 1, &who, 0, 0, &place, &way) == QD_ADMIT_PLACED;
            if (placed) {
                places.push_back(place);
            }
            return placed;
        };
        // One peer of each sort: known only by address, a local account with a nonzero uid, and
        // uid 0, which counts as the operator.
        comm_peer_t lan{"address 192.0.2.5", false, 0};
        comm_peer_t account{"account 54321", true, 54321};
        comm_peer_t root{"account 0", true, 0};
        for (const comm_peer_t &p : {lan, account}) {
            const uint64_t share = p.uid_known ? c.account_share : c.address_share;
            uint64_t taken = 0;
            // 2000 lies above the largest share in the table, 250, so it ends the loop only where
            // there is no share to hit.
            while (taken < 2000 && enter(p)) {
                taken++;
            }
            EXPECT_EQ(taken, share ? share : 2000) << p.key << " under " << c.limit;
            if (share != 0) {
                // A place given back is a place to take again.
                QD_admission_leave(a, places.back());
                places.pop_back();
                EXPECT_TRUE(enter(p));
            }
        }
        // Both other peers have used up their shares by now, and the operator must still get in
        // every time.
        for (int i = 0; i < 2000; i++) {
            ASSERT_TRUE(enter(root));
        }
        // Every place still held is given back before the admission object is destroyed.
        for (QD_place_t *p : places) {
            QD_admission_leave(a, p);
        }
        QD_admission_destroy(a);
    }
}

TEST(CommPeer, ATenthOfTheLimitIsKeptForTheOperator) {
    // The tenth is rounded up, so limits of 8 and 2 both reserve one place. A limit of 1 reserves
    // none, as the only place would otherwise be closed to everyone but the operator; 0 means no
    // limit and needs no reserve.
    struct Case {
        uint64_t limit;
        uint64_t reserve;
    };
    for (Case c : {Case{1000, 100}, Case{8, 1}, Case{2, 1}, Case{1, 0}, Case{0, 0}}) {
        EXPECT_EQ(comm_peer_reserve(c.limit), c.reserve) << c.limit;
    }
}

TEST_F(CommListen, Tls11IsRefused) {
    ASSERT_EQ(start(), 1);
    TlsClient old;
    EXPECT_FALSE(old.connect(port4(), "", TLS1_1_VERSION));
    EXPECT_TRUE(wait_log("TLS Negotiation FAILURE"));
    TlsClient ok;
    // Uses the same lowered client settings with TLS 1.2, which shows that the version was refused
    // and not the way this client is set up.
    EXPECT_TRUE(ok.connect(port4(), "", TLS1_2_VERSION));
}

TEST_F(CommListen, ProxyHeaderGivesTheClientAddress) {
    // The port has to be known before the start, because proxy_protocol_port names it; a
    // system-chosen one would come too late.
    uint16_t port = free_port();
    comm_env().ports = [port] { return std::vector<uint16_t>{port}; };
    // 0 and 70000 are not usable port numbers. They must not stop the start or keep the valid
    // entry after them from taking effect.
    comm_env_settings()["ordanel/proxy_protocol_port"] = "0, 70000," + std::to_string(port);
    ASSERT_EQ(start(), 1);
    TlsClient c;
    // The log must show the source address and port from the header, with the real loopback peer
    // named as the one it came through.
    ASSERT_TRUE(c.connect(port, "PROXY TCP4 203.0.113.7 127.0.0.1 40000 443\r\n"));
    EXPECT_TRUE(wait_log("(OPEN) 203.0.113.7:40000 PROXIED through 127.0.0.1:"));
    // A broken header is a PROXY failure.
    TlsClient bad;
    // The header is read before TLS begins, so a malformed one ends the connection and the
    // handshake fails with it.
    EXPECT_FALSE(bad.connect(port, "PROXY TCP4 nonsense\r\n"));
    EXPECT_TRUE(wait_log("Proxy protocol FAILURE"));
}

// Timers run on the manual clock: nothing here waits for real time to pass.
TEST_F(CommListen, IdleAndReceiveTimers) {
    // Set before the start, so that every due time is reckoned on the manual clock.
    Q_clock_set_manual(1700000000000);
    // Counts the request bytes the service has read (the trace of the
    // connection), to know when the half request has arrived.
    read_bytes = 0;
    comm_env().io_trace = [](Q_io_t *, char dir, Q_event_type_t, const uint8_t *, size_t len, void *) {
        if (dir == 'R') {
            read_bytes += len;
        }
    };
    comm_env_settings()["ordanel/idle_conn_timeout"] = "30";
    comm_env_settings()["ordanel/req_receive_timeout"] = "12";
    ASSERT_EQ(start(), 1);

    // A malformed frame is answered; afterwards the connection is idle
    // again, not waiting for the rest of a request.
    TlsClient c;
    ASSERT_TRUE(c.connect(port4()));
    ASSERT_TRUE(c.send(STX + "no separator" + ETX));
    EXPECT_NE(c.read_until(ETX).find("Missing FS"), std::string::npos);
    loop->run([] {}); // the read pass has ended
    // 13 seconds is past the 12 allowed for receiving a request but short of the 30 for idling. A
    // request timer left running after the malformed frame would fire here.
    Q_clock_advance_ms(13000);
    loop->run([] {});
    EXPECT_FALSE(logged("(REQUEST TIMEOUT DISCONNECT)"));
    // Brings the total to 31 seconds, just past the idle limit.
    Q_clock_advance_ms(18000);
    EXPECT_TRUE(wait_log("(IDLE DISCONNECT) 127.0.0.1:"));
    EXPECT_TRUE(c.closed_by_server());

    // A request that starts and never ends: an STD frame is answered why
    // before the close.
    TlsClient d;
    // The first connection's bytes were counted too, so counting starts again before the half
    // request.
    read_bytes = 0;
    ASSERT_TRUE(d.connect(port4()));
    ASSERT_TRUE(d.send(STX + "half"));
    // The half request is five bytes, STX and four letters. The wait runs in real time, at most
    // about 20 seconds, because the bytes cross a real socket whatever the manual clock says.
    for (int i = 0; i < 4000 && read_bytes < 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(read_bytes.load(), 5u);
    loop->run([] {}); // the read pass has ended
    // One millisecond past the 12-second limit. The clock may move only after the bytes have been
    // read, since that read is what starts the request timer.
    Q_clock_advance_ms(12001);
    EXPECT_TRUE(wait_log("(REQUEST TIMEOUT DISCONNECT) 127.0.0.1:"));
    EXPECT_NE(d.read_until(ETX).find("Missing ETX"), std::string::npos);
    EXPECT_TRUE(d.closed_by_server());
}

// The idle time counts from the last request, not from the connect: the
// timer that would have ended the connection at the first due time finds
// the later one and waits again.
TEST_F(CommListen, IdleTimerCountsFromTheLastRequest) {
    Q_clock_set_manual(1700000000000);
    comm_env_settings()["ordanel/idle_conn_timeout"] = "30";
    ASSERT_EQ(start(), 1);
    TlsClient c;
    ASSERT_TRUE(c.connect(port4()));
    // The client can finish its handshake before the server has opened the connection. Moving the
    // clock earlier could start the idle time at the wrong moment.
    ASSERT_TRUE(wait_log("(OPEN) 127.0.0.1:"));
    Q_clock_advance_ms(20000);
    loop->run([] {});
    ASSERT_TRUE(c.send(STX + "pos-1" + FS + "o_action=x" + ETX));
    EXPECT_NE(c.read_until(ETX).find("ACTION_NOT_SUPPORTED"), std::string::npos);
    loop->run([] {});          // the read pass has ended
    Q_clock_advance_ms(15000); // 35 s after the connect, 15 s after the request
    // Empty tasks make the loop go round after the clock has jumped, giving a timer that is due
    // the chance to act before the log is checked.
    loop->run([] {});
    loop->run([] {});
    EXPECT_FALSE(logged("(IDLE DISCONNECT)"));
    ASSERT_TRUE(c.send(STX + "pos-1" + FS + "o_action=x" + ETX));
    EXPECT_NE(c.read_until(ETX).find("ACTION_NOT_SUPPORTED"), std::string::npos);
    loop->run([] {});
    // The second request came at 35 seconds, so the connection is now 64 seconds old but has been
    // idle for only 29.
    Q_clock_advance_ms(29000);
    loop->run([] {});
    loop->run([] {});
    EXPECT_FALSE(logged("(IDLE DISCONNECT)"));
    // Now 30.001 seconds have passed since the last request, and the connection must end.
    Q_clock_advance_ms(1001);
    EXPECT_TRUE(wait_log("(IDLE DISCONNECT) 127.0.0.1:"));
    EXPECT_TRUE(c.closed_by_server());
}

TEST_F(CommListen, InProcessRequests) {
    ASSERT_EQ(start(), 1);
    // The caller is signalled only once the transaction has let go of its
    // state.
    static void (*stub_set_state)(o_txn_t *, comm_state_t *) = nullptr;
    // Static because the replacement hook has no captures and can reach only variables of static
    // storage.
    static comm_state_t *(*stub_state)(o_txn_t *) = nullptr;
    static std::atomic<int> detached_after_signal{0};
    stub_set_state = comm_env().txn.set_state;
    stub_state = comm_env().txn.state;
    // Wraps the hook through which a transaction gets or loses its state. Passing null means
    // letting go, and at that moment the state's done flag must still be unset: a caller waiting
    // on it may go on as soon as it is set.
    comm_env().txn.set_state = [](o_txn_t *t, comm_state_t *s) {
        comm_state_t *old = stub_state(t);
        if (s == nullptr && old != nullptr) {
            std::lock_guard<std::mutex> lk(old->done_mutex);
            // Read under the state's own mutex, as another thread may be setting it. The lock ends
            // with this block, before the call is passed on to the saved function.
            if (old->done) {
                detached_after_signal++;
            }
        }
        stub_set_state(t, s);
    };
    Q_hash_dict_t *req = Q_hash_dict_create(8, 75, 0);
    Q_hash_dict_insert(req, "o_action", "sale");
    // Blocks until the answer is there. The returned dictionary is the caller's to destroy, and
    // req stays with the caller, who uses it again below.
    Q_hash_dict_t *res = comm_func_run_txn_direct(req);
    EXPECT_STREQ(Q_hash_dict_get(res, "o_errorcode"), "ACTION_NOT_SUPPORTED");
    EXPECT_STREQ(Q_hash_dict_get(res, "code"), "DENY");
    EXPECT_EQ(detached_after_signal, 0);
    Q_hash_dict_destroy(res);

    // Puts a new action under the same key. The refusal names it in lower case, so the mixed case
    // used here shows that the action is matched without regard to case.
    Q_hash_dict_insert(req, "o_action", "ModifyConfig");
    res = comm_func_run_txn_direct(req);
    EXPECT_STREQ(Q_hash_dict_get(res, "o_errorcode"), "INVALID_USE");
    EXPECT_STREQ(Q_hash_dict_get(res, "verbiage"),
                 "modifyconfig cannot be used for this connectivity method");
    Q_hash_dict_destroy(res);
    // The entry point made for this action must report failure here as well, given the same
    // request.
    EXPECT_FALSE(comm_func_modifyconfig(req));
    Q_hash_dict_destroy(req);
}

} // namespace
