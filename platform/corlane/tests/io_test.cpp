// I/O objects over real sockets, a pseudo-terminal and in-memory pairs.
#include "corlane_test_util.h"
#include "io/hid_descriptor.h"

#include <corlane/clock.h>
#include <corlane/io.h>

#include <gtest/gtest.h>
#include <poll.h>

#include <arpa/inet.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
using corlane_test::TempDir;

// A loop on its own thread for the length of a test.
struct Loop {
    Q_event_t *el = Q_event_create(0);
    std::thread th{[this] { Q_event_loop(el, Q_EVENT_NO_LIMIT); }};
    ~Loop() {
        Q_event_done(el);
        th.join();
        Q_event_destroy(el);
    }
    // Runs fn on the loop thread and waits for it.
    void run(std::function<void()> fn) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        struct Ctx {
            std::function<void()> *fn;
            std::mutex *m;
            std::condition_variable *cv;
            bool *done;
        } ctx{&fn, &m, &cv, &done};
        Q_event_queue_task(
            el,
            [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
                auto *c = static_cast<Ctx *>(a);
                (*c->fn)();
                std::lock_guard<std::mutex> lk(*c->m);
                *c->done = true;
                c->cv->notify_all();
            },
            &ctx);
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return done; });
    }
};

// Shared state the loop thread writes and the test thread waits on.
struct Box {
    std::mutex m;
    std::condition_variable cv;
    std::string data;
    std::vector<std::string> events;
    template <class F> void update(F f) {
        std::lock_guard<std::mutex> lk(m);
        f();
        cv.notify_all();
    }
    bool wait(std::function<bool()> pred, int seconds = 20) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(seconds), pred);
    }
    // As wait, then `then` under the same hold of the lock: what the loop
    // thread writes is read only under the lock it writes under.
    bool wait_then(std::function<bool()> pred, std::function<bool()> then, int seconds = 20) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(seconds), pred) && then();
    }
};

// An event handler made of a std::function.
struct Handler {
    std::function<void(Q_event_type_t, Q_io_t *)> fn;
    static void cb(Q_event_t *, Q_event_type_t t, Q_io_t *io, void *arg) {
        static_cast<Handler *>(arg)->fn(t, io);
    }
};

std::string read_all(Q_io_t *io, int *last = nullptr) {
    std::string out;
    char buf[4096];
    size_t got = 0;
    int r;
    while ((r = Q_io_read(io, buf, sizeof buf, &got)) == Q_IO_SUCCESS) {
        out.append(buf, got);
    }
    if (last) {
        *last = r;
    }
    return out;
}

// An echo server: every accepted connection writes back what it reads.
struct EchoServer {
    Loop &loop;
    Q_io_t *listener = nullptr;
    std::vector<Q_io_t *> conns;
    Handler on_listen, on_conn;
    Box box; // events of the accepted connections
    uint16_t port = 0;

    EchoServer(Loop &l, int family, const char *addr, std::function<void(Q_io_t *)> setup = nullptr)
        : loop(l) {
        char err[256] = {0};
        listener = Q_io_listener_create(addr, family, 0, err, sizeof err);
        EXPECT_NE(listener, nullptr) << err;
        if (setup) {
            setup(listener);
        }
        port = Q_io_local_port(listener);
        on_conn.fn = [this](Q_event_type_t t, Q_io_t *io) {
            box.update([&] { box.events.push_back(Q_event_type_to_str(t)); });
            if (t == Q_EVENT_READ) {
                std::string d = read_all(io);
                if (!d.empty()) {
                    Q_io_write(io, d.data(), d.size());
                }
            } else if (t == Q_EVENT_CONNECTED) {
                Q_proxy_info_t info;
                if (Q_io_proxy_info(io, &info)) {
                    box.update(
                        [&] { box.data = std::string(info.src_addr) + ":" + std::to_string(info.src_port); });
                }
            } else if (t == Q_EVENT_ERROR) {
                box.update([&] { box.data = std::string("error: ") + Q_io_error(io); });
            }
        };
        on_listen.fn = [this](Q_event_type_t t, Q_io_t *io) {
            if (t != Q_EVENT_ACCEPT) {
                return;
            }
            Q_io_t *c = nullptr;
            while (Q_io_accept(io, &c) == Q_IO_SUCCESS) {
                conns.push_back(c);
                Q_io_event_add(loop.el, c, Handler::cb, &on_conn);
            }
        };
        loop.run([this] { EXPECT_TRUE(Q_io_event_add(loop.el, listener, Handler::cb, &on_listen)); });
    }
    ~EchoServer() {
        loop.run([this] {
            for (auto *c : conns) {
                Q_io_destroy(c);
            }
            Q_io_destroy(listener);
        });
    }
};

// A client that records what it reads.
struct Client {
    Loop &loop;
    Q_io_t *io;
    Handler h;
    Box box;
    Client(Loop &l, Q_io_t *c) : loop(l), io(c) {
        h.fn = [this](Q_event_type_t t, Q_io_t *i) {
            std::string d = t == Q_EVENT_READ ? read_all(i) : "";
            box.update([&] {
                box.events.push_back(Q_event_type_to_str(t));
                box.data += d;
            });
        };
    }
    void start() {
        loop.run([this] { ASSERT_TRUE(Q_io_event_add(loop.el, io, Handler::cb, &h)); });
    }
    bool saw(const char *ev) {
        return box.wait([&] {
            for (auto &e : box.events) {
                if (e == ev) {
                    return true;
                }
            }
            return false;
        });
    }
    bool got(const std::string &want) {
        return box.wait_then([&] { return box.data.size() >= want.size(); },
                             [&] { return box.data == want; });
    }
    ~Client() {
        loop.run([this] { Q_io_destroy(io); });
    }
};

std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// Writes a self-signed pair for `cn` into dir and answers the paths.
std::pair<std::string, std::string> make_cert(const std::string &dir, const std::string &stem,
                                              const char *cn) {
    const char *dns[] = {cn, "localhost", "localhost.localdomain"};
    const char *ips[] = {"127.0.0.1", "::1"};
    char *cert = nullptr, *key = nullptr;
    char err[256] = {0};
    EXPECT_TRUE(
        Q_tls_gen_selfsigned(cn, "Ordanel", dns, 3, ips, 2, 315360000L, 2048, &cert, &key, err, sizeof err))
        << err;
    std::string cp = dir + "/" + stem + ".cert", kp = dir + "/" + stem + ".key";
    std::ofstream(cp) << cert;
    std::ofstream(kp) << key;
    chmod(kp.c_str(), 0600);
    Q_free(cert);
    Q_free_secret(key, static_cast<size_t>(-1));
    return {cp, kp};
}

} // namespace

TEST(Io, TcpEchoOverLoopbackOnBothFamilies) {
    Loop loop;
    for (int family : {4, 6}) {
        const char *addr = family == 4 ? "127.0.0.1" : "::1";
        char err[128];
        Q_io_t *probe = Q_io_listener_create(addr, family, 0, err, sizeof err);
        if (probe == nullptr) {
            continue; // no IPv6 on this machine
        }
        Q_io_destroy(probe);
        EchoServer srv(loop, family, addr);
        Client c(loop, Q_io_tcp_create(addr, srv.port));
        c.start();
        ASSERT_TRUE(c.saw("CONNECTED"));
        EXPECT_EQ(Q_io_peer_family(c.io), family);
        std::string big(200000, 'x');
        for (size_t i = 0; i < big.size(); ++i) {
            big[i] = static_cast<char>('a' + i % 26);
        }
        EXPECT_EQ(Q_io_write(c.io, big.data(), big.size()), Q_IO_SUCCESS); // from the test thread
        EXPECT_TRUE(c.got(big));
    }
}

// Writes made on the loop thread in one pass: the first ones go to the
// socket at once until it is full, the rest queue behind them; the bytes
// must arrive whole and in order, both ways (the echo writes back the same
// way while its peer is still sending).
TEST(Io, TcpWritesInOnePassArriveInOrder) {
    Loop loop;
    EchoServer srv(loop, 4, "127.0.0.1");
    Client c(loop, Q_io_tcp_create("127.0.0.1", srv.port));
    c.start();
    ASSERT_TRUE(c.saw("CONNECTED"));
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>('a' + (i / 7) % 26);
    }
    loop.run([&] {
        constexpr size_t kPiece = 48 * 1024;
        for (size_t off = 0; off < big.size(); off += kPiece) {
            ASSERT_EQ(Q_io_write(c.io, big.data() + off, std::min(kPiece, big.size() - off)), Q_IO_SUCCESS);
        }
    });
    EXPECT_TRUE(c.got(big));
}

TEST(Io, ConnectFailureIsAnErrorEvent) {
    Loop loop;
    char err[128];
    Q_io_t *l = Q_io_listener_create("127.0.0.1", 4, 0, err, sizeof err);
    uint16_t port = Q_io_local_port(l);
    Q_io_destroy(l); // nothing listens there now
    Client c(loop, Q_io_tcp_create("127.0.0.1", port));
    c.start();
    ASSERT_TRUE(c.saw("ERROR"));
    loop.run([&] { EXPECT_NE(std::string(Q_io_error(c.io)).find("cannot connect"), std::string::npos); });
}

TEST(Io, ListenerRefusesABusyPortWithAMessage) {
    char err[256] = {0};
    Q_io_t *a = Q_io_listener_create("127.0.0.1", 4, 0, err, sizeof err);
    ASSERT_NE(a, nullptr);
    Q_io_t *b = Q_io_listener_create("127.0.0.1", 4, Q_io_local_port(a), err, sizeof err);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(std::string(err).find("cannot listen"), std::string::npos) << err;

    // Why it failed: a busy port is an error; an address this machine does
    // not have, or a family it lacks, is "not available".
    const struct {
        const char *addr;
        int family;
        bool busy_port;
        int result;
    } cases[] = {
        {"127.0.0.1", 4, true, Q_IO_ERROR},
        {"0.0.0.0", 4, true, Q_IO_ERROR},
        {"192.0.2.1", 4, false, Q_IO_NOT_AVAILABLE}, // documentation range: on no interface
        {"2001:db8::1", 6, false, Q_IO_NOT_AVAILABLE},
        {"not-an-address", 4, false, Q_IO_INVALID},
        {"127.0.0.1", 5, false, Q_IO_INVALID},
        {"127.0.0.1", 4, false, Q_IO_SUCCESS},
    };
    for (const auto &c : cases) {
        int result = -1;
        Q_io_t *l = Q_io_listener_create_ex(c.addr, c.family, c.busy_port ? Q_io_local_port(a) : 0, &result,
                                            err, sizeof err);
        EXPECT_EQ(result, c.result) << c.addr << " " << err;
        EXPECT_EQ(l != nullptr, c.result == Q_IO_SUCCESS) << c.addr;
        Q_io_destroy(l);
    }
    Q_io_destroy(a);
}

TEST(Io, ReconnectAfterThePeerCloses) {
    Loop loop;
    EchoServer srv(loop, 4, "127.0.0.1");
    Client c(loop, Q_io_tcp_create("127.0.0.1", srv.port));
    c.start();
    ASSERT_TRUE(c.saw("CONNECTED"));
    ASSERT_TRUE(srv.box.wait([&] { return !srv.box.events.empty(); }));
    loop.run([&] { Q_io_disconnect(srv.conns.at(0)); });
    ASSERT_TRUE(c.saw("DISCONNECTED"));
    loop.run([&] {
        EXPECT_FALSE(Q_io_user_disconnected(c.io));
        c.box.update([&] { c.box.events.clear(); });
        EXPECT_TRUE(Q_io_reconnect(c.io));
    });
    ASSERT_TRUE(c.saw("CONNECTED"));
    Q_io_write(c.io, "again", 5);
    EXPECT_TRUE(c.got("again"));
}

TEST(Io, TlsEchoWithGeneratedCertificateCheckedFromOutside) {
    TempDir dir;
    auto [cert, key] = make_cert(dir.path, "server", "ordanel.test");
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = run("openssl x509 -noout -text -in " + cert);
    for (const char *want :
         {"DNS:ordanel.test", "DNS:localhost", "DNS:localhost.localdomain", "IP Address:127.0.0.1",
          "IP Address:0:0:0:0:0:0:0:1", "O = Ordanel", "CN = ordanel.test"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }

    char err[256] = {0};
    Q_tls_serverctx_t *sctx = Q_tls_serverctx_create(cert.c_str(), key.c_str(), err, sizeof err);
    ASSERT_NE(sctx, nullptr) << err;
    Loop loop;
    EchoServer srv(loop, 4, "127.0.0.1", [&](Q_io_t *l) { ASSERT_TRUE(Q_io_add_tls_server(l, sctx)); });
    Q_tls_serverctx_destroy(sctx); // the listener keeps its own reference

    // Our own client, verifying the name fully against the generated certificate.
    Q_tls_clientctx_t *cctx = Q_tls_clientctx_create();
    ASSERT_TRUE(Q_tls_clientctx_set_trust_ca_file(cctx, cert.c_str()));
    ASSERT_TRUE(Q_tls_clientctx_set_verify(cctx, Q_TLS_VERIFY_FULL));
    {
        Client c(loop, Q_io_tcp_create("127.0.0.1", srv.port));
        ASSERT_TRUE(Q_io_add_tls_client(c.io, cctx, "localhost"));
        c.start();
        ASSERT_TRUE(c.saw("CONNECTED"));
        loop.run([&] {
            char proto[32], cipher[64];
            int64_t ms = -1;
            bool reused = true;
            ASSERT_TRUE(Q_io_tls_info(c.io, &ms, proto, sizeof proto, cipher, sizeof cipher, &reused));
            EXPECT_TRUE(std::string(proto) == "TLSv1.3" || std::string(proto) == "TLSv1.2") << proto;
            EXPECT_GE(ms, 0);
            EXPECT_FALSE(reused);
            EXPECT_FALSE(Q_io_tls_verify_error(c.io, nullptr, 0)); // it passed
        });
        Q_io_write(c.io, "hello over tls", 14);
        EXPECT_TRUE(c.got("hello over tls"));
    }
    // A name the certificate does not carry fails full verification.
    {
        Client c(loop, Q_io_tcp_create("127.0.0.1", srv.port));
        ASSERT_TRUE(Q_io_add_tls_client(c.io, cctx, "example.invalid"));
        c.start();
        ASSERT_TRUE(c.saw("ERROR"));
        loop.run([&] {
            EXPECT_NE(std::string(Q_io_error(c.io)).find("TLS"), std::string::npos);
            char why[128];
            EXPECT_TRUE(Q_io_tls_verify_error(c.io, why, sizeof why));
            EXPECT_STREQ(why, "hostname mismatch");
        });
    }
    // A certificate nobody vouches for fails with its reason; without
    // verification the same server is taken.
    for (int level : {Q_TLS_VERIFY_VALIDATE, Q_TLS_VERIFY_NONE}) {
        Q_tls_clientctx_t *untrusted = Q_tls_clientctx_create();
        ASSERT_TRUE(Q_tls_clientctx_set_verify(untrusted, level));
        Client c(loop, Q_io_tcp_create("127.0.0.1", srv.port));
        ASSERT_TRUE(Q_io_add_tls_client(c.io, untrusted, "localhost"));
        Q_tls_clientctx_destroy(untrusted);
        c.start();
        if (level == Q_TLS_VERIFY_NONE) {
            ASSERT_TRUE(c.saw("CONNECTED"));
            loop.run([&] { EXPECT_FALSE(Q_io_tls_verify_error(c.io, nullptr, 0)); });
            continue;
        }
        ASSERT_TRUE(c.saw("ERROR"));
        loop.run([&] {
            char why[128];
            EXPECT_TRUE(Q_io_tls_verify_error(c.io, why, sizeof why));
            EXPECT_STREQ(why, "self-signed certificate");
            EXPECT_NE(std::string(Q_io_error(c.io))
                          .find("certificate verify failed (certificate: self-signed "
                                "certificate)"),
                      std::string::npos)
                << Q_io_error(c.io);
        });
    }
    Q_tls_clientctx_destroy(cctx);

    // openssl's own client: TLS 1.2 works and echoes, TLS 1.1 is refused.
    std::string port = std::to_string(srv.port);
    std::string ok =
        run("(printf 'ping-from-openssl'; sleep 2) | timeout 20 openssl s_client -quiet -no_ign_eof -tls1_2 "
            "-connect 127.0.0.1:" +
            port + " -CAfile " + cert + " -verify_return_error -verify_hostname localhost 2>/dev/null");
    EXPECT_NE(ok.find("ping-from-openssl"), std::string::npos) << ok;
    std::string old = run("printf x | timeout 20 openssl s_client -tls1_1 -connect 127.0.0.1:" + port +
                          " 2>&1; echo rc=$?");
    EXPECT_EQ(old.find("ping"), std::string::npos);
    EXPECT_NE(old.find("Cipher    : 0000"), std::string::npos) << old; // no cipher was agreed
    EXPECT_NE(old.find("rc=1"), std::string::npos) << old;
}

// A server connection keeps its record buffers while its requests follow
// each other and turns their release back on after a quiet gap: the bytes
// come through whole across every switch, a message of many records too.
TEST(Io, TlsEchoAcrossQuietAndBusyStretches) {
    TempDir dir;
    auto [cert, key] = make_cert(dir.path, "server", "ordanel.test");
    char err[256] = {0};
    Q_tls_serverctx_t *sctx = Q_tls_serverctx_create(cert.c_str(), key.c_str(), err, sizeof err);
    ASSERT_NE(sctx, nullptr) << err;
    Q_clock_set_manual(1700000000000);
    {
        Loop loop;
        EchoServer srv(loop, 4, "127.0.0.1", [&](Q_io_t *l) { ASSERT_TRUE(Q_io_add_tls_server(l, sctx)); });
        Q_tls_clientctx_t *cctx = Q_tls_clientctx_create();
        ASSERT_TRUE(Q_tls_clientctx_set_trust_ca_file(cctx, cert.c_str()));
        Client c(loop, Q_io_tcp_create("127.0.0.1", srv.port));
        ASSERT_TRUE(Q_io_add_tls_client(c.io, cctx, "localhost"));
        c.start();
        ASSERT_TRUE(c.saw("CONNECTED"));
        std::string want;
        const struct {
            int64_t gap_ms;
            size_t len;
        } steps[] = {{5000, 10}, {1, 20}, {1, 100000}, {5000, 30}, {1, 40}, {5000, 70000}, {1, 5}};
        char fill = 'a';
        for (const auto &st : steps) {
            Q_clock_advance_ms(st.gap_ms);
            std::string msg(st.len, fill);
            fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
            want += msg;
            Q_io_write(c.io, msg.data(), msg.size());
            ASSERT_TRUE(c.got(want)) << "after " << st.len << " bytes " << st.gap_ms << " ms after the last";
        }
        Q_tls_clientctx_destroy(cctx);
    }
    Q_tls_serverctx_destroy(sctx);
    Q_clock_set_real();
}

// A peer that stops reading: the server's writes fill the socket and the
// connection's own buffer until a write is refused (WOULDBLOCK), and the
// writer goes on at each WRITE with the refused chunk.  Once the peer reads
// again every byte arrives, in order and decryptable: a refused write never
// loses the record it had already encrypted, nor sends its clear text twice.
TEST(Io, TlsWritesRefusedWhileThePeerDoesNotReadArriveWholeLater) {
    TempDir dir;
    auto [cert, key] = make_cert(dir.path, "server", "ordanel.test");
    char err[256] = {0};
    Q_tls_serverctx_t *sctx = Q_tls_serverctx_create(cert.c_str(), key.c_str(), err, sizeof err);
    ASSERT_NE(sctx, nullptr) << err;
    Loop server_loop;
    Loop client_loop;

    const size_t kChunk = 64 * 1024;
    const size_t kChunks = 256; // 16 MiB: well past the socket's and the connection's buffers
    auto chunk = [&](size_t i) {
        std::string c(kChunk, static_cast<char>('a' + i % 26));
        std::snprintf(c.data(), 16, "<%zu>", i);
        return c;
    };
    struct Writer {
        size_t next = 0;
        int refused = 0;
    } w;
    Box wbox;
    Handler on_conn, on_listen;
    std::vector<Q_io_t *> conns;
    on_conn.fn = [&](Q_event_type_t t, Q_io_t *io) {
        if (t != Q_EVENT_CONNECTED && t != Q_EVENT_WRITE) {
            return;
        }
        while (w.next < kChunks) {
            std::string c = chunk(w.next);
            int r = Q_io_write(io, c.data(), c.size());
            if (r == Q_IO_WOULDBLOCK) {
                wbox.update([&] { w.refused++; });
                return;
            }
            ASSERT_EQ(r, Q_IO_SUCCESS);
            wbox.update([&] { w.next++; });
        }
    };
    on_listen.fn = [&](Q_event_type_t t, Q_io_t *io) {
        Q_io_t *c = nullptr;
        while (t == Q_EVENT_ACCEPT && Q_io_accept(io, &c) == Q_IO_SUCCESS) {
            conns.push_back(c);
            Q_io_event_add(server_loop.el, c, Handler::cb, &on_conn);
        }
    };
    Q_io_t *listener = Q_io_listener_create("127.0.0.1", 4, 0, err, sizeof err);
    ASSERT_NE(listener, nullptr) << err;
    ASSERT_TRUE(Q_io_add_tls_server(listener, sctx));
    Q_tls_serverctx_destroy(sctx);
    server_loop.run([&] { ASSERT_TRUE(Q_io_event_add(server_loop.el, listener, Handler::cb, &on_listen)); });

    Q_tls_clientctx_t *cctx = Q_tls_clientctx_create();
    ASSERT_TRUE(Q_tls_clientctx_set_trust_ca_file(cctx, cert.c_str()));
    {
        Client c(client_loop, Q_io_tcp_create("127.0.0.1", Q_io_local_port(listener)));
        ASSERT_TRUE(Q_io_add_tls_client(c.io, cctx, "localhost"));
        c.start();
        ASSERT_TRUE(c.saw("CONNECTED"));
        // The client's loop stops reading until a server write was refused.
        std::mutex hold_m;
        std::condition_variable hold_cv;
        bool hold = true;
        std::thread([&] {
            client_loop.run([&] {
                std::unique_lock<std::mutex> lk(hold_m);
                hold_cv.wait(lk, [&] { return !hold; });
            });
        }).detach();
        EXPECT_TRUE(wbox.wait([&] { return w.refused >= 1; }, 60)) << "written " << w.next << " chunks";
        {
            std::lock_guard<std::mutex> lk(hold_m);
            hold = false;
        }
        hold_cv.notify_all();
        std::string want;
        for (size_t i = 0; i < kChunks; i++) {
            want += chunk(i);
        }
        EXPECT_TRUE(c.box.wait(
            [&] {
                return c.box.data.size() >= want.size() ||
                       (!c.box.events.empty() && c.box.events.back() == "ERROR");
            },
            60));
        std::lock_guard<std::mutex> lk(c.box.m);
        EXPECT_EQ(c.box.data.size(), want.size());
        EXPECT_TRUE(c.box.data == want) << "the bytes arrived changed";
        for (auto &e : c.box.events) {
            EXPECT_NE(e, "ERROR");
        }
    }
    Q_tls_clientctx_destroy(cctx);
    server_loop.run([&] {
        for (auto *c : conns) {
            Q_io_destroy(c);
        }
        Q_io_destroy(listener);
    });
}

TEST(Io, SniPicksTheSecondCertificate) {
    TempDir dir;
    auto [c1, k1] = make_cert(dir.path, "first", "first.test");
    auto [c2, k2] = make_cert(dir.path, "second", "second.test");
    char err[256] = {0};
    Q_tls_serverctx_t *sctx = Q_tls_serverctx_create(c1.c_str(), k1.c_str(), err, sizeof err);
    ASSERT_NE(sctx, nullptr) << err;
    ASSERT_TRUE(Q_tls_serverctx_add_sni(sctx, c2.c_str(), k2.c_str(), err, sizeof err)) << err;
    Loop loop;
    EchoServer srv(loop, 4, "127.0.0.1", [&](Q_io_t *l) { Q_io_add_tls_server(l, sctx); });
    Q_tls_serverctx_destroy(sctx);
    for (auto [name, file] : {std::pair<std::string, std::string>{"second.test", c2}, {"first.test", c1}}) {
        Q_tls_clientctx_t *cctx = Q_tls_clientctx_create();
        ASSERT_TRUE(Q_tls_clientctx_set_trust_ca_file(cctx, file.c_str()));
        Client c(loop, Q_io_tcp_create("127.0.0.1", srv.port));
        Q_io_add_tls_client(c.io, cctx, name.c_str());
        Q_tls_clientctx_destroy(cctx);
        c.start();
        EXPECT_TRUE(c.saw("CONNECTED")) << name; // only the right certificate verifies
    }
}

TEST(Io, ProxyHeadersGiveTheRelayedAddress) {
    struct Case {
        std::string header;
        std::string want;
    };
    std::string v2 = std::string("\r\n\r\n\0\r\nQUIT\n", 12) + std::string("\x21\x11\x00\x0c", 4) +
                     std::string("\xc0\x00\x02\x07\x0a\x00\x00\x01\x30\x39\x01\xbb", 12);
    std::vector<Case> cases = {
        {"PROXY TCP4 203.0.113.9 10.0.0.1 40000 443\r\n", "203.0.113.9:40000"},
        {"PROXY TCP6 2001:db8::1 2001:db8::2 5555 443\r\n", "2001:db8::1:5555"},
        {v2, "192.0.2.7:12345"},
        {"PROXY TCP4 999.0.0.1 10.0.0.1 1 2\r\n", "error: PROXY v1 header has an invalid address"},
        {"GET / HTTP/1.1\r\n\r\n", "error: no PROXY protocol header"},
    };
    Loop loop;
    for (auto &cs : cases) {
        EchoServer srv(loop, 4, "127.0.0.1", [](Q_io_t *l) { Q_io_add_proxy(l); });
        Client c(loop, Q_io_tcp_create("127.0.0.1", srv.port));
        c.start();
        ASSERT_TRUE(c.saw("CONNECTED"));
        // Header and payload in one write: the payload must reach the owner.
        std::string msg = cs.header + "payload";
        Q_io_write(c.io, msg.data(), msg.size());
        ASSERT_TRUE(srv.box.wait([&] { return !srv.box.data.empty(); })) << cs.want;
        srv.box.update([] {});
        EXPECT_EQ(srv.box.data, cs.want);
        if (cs.want.rfind("error", 0) != 0) {
            EXPECT_TRUE(c.got("payload"));
        }
    }
}

TEST(Io, ProxyHeaderOfARelayNotTrustedRefusesTheConnection) {
    // The judge sees the connection and the header; a header it refuses
    // fails the connection (an error event, nothing after it read), one it
    // believes gives the client's address.
    struct Judge {
        bool believe = false;
        std::atomic<int> asked{0};
        std::string seen;
        static bool cb(Q_io_t *conn, const Q_proxy_info_t *info, void *arg) {
            auto *j = static_cast<Judge *>(arg);
            j->seen = std::string(Q_io_peer_addr(conn)) + " says " + info->src_addr;
            j->asked++;
            return j->believe;
        }
    };
    Loop loop;
    for (bool believe : {false, true}) {
        Judge judge;
        judge.believe = believe;
        EchoServer srv(loop, 4, "127.0.0.1",
                       [&](Q_io_t *l) { Q_io_add_proxy_trusting(l, Judge::cb, &judge); });
        Client c(loop, Q_io_tcp_create("127.0.0.1", srv.port));
        c.start();
        ASSERT_TRUE(c.saw("CONNECTED"));
        std::string msg = "PROXY TCP4 203.0.113.9 10.0.0.1 40000 443\r\npayload";
        Q_io_write(c.io, msg.data(), msg.size());
        const std::string want =
            believe ? "203.0.113.9:40000" : "error: PROXY header from a peer that may not relay clients";
        if (believe) {
            EXPECT_TRUE(c.got("payload"));
        }
        EXPECT_TRUE(srv.box.wait([&] { return srv.box.data == want; })) << srv.box.data;
        EXPECT_EQ(judge.asked.load(), 1);
        EXPECT_EQ(judge.seen, "127.0.0.1 says 203.0.113.9");
    }
}

// A TCP client of this machine run by a child process as account uid: it
// connects, says so on a pipe, and closes when the pipe closes.
struct ForeignClient {
    pid_t pid = -1;
    int ctl = -1;
    uint16_t port_used = 0; // the client's own port
    ForeignClient(uint32_t uid, int family, const char *addr, uint16_t port) {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            // Raw calls: the child of a threaded process must not run
            // library code that takes locks.
            close(up[0]);
            close(down[1]);
            if (syscall(SYS_setresgid, uid, uid, uid) != 0 || syscall(SYS_setresuid, uid, uid, uid) != 0) {
                _exit(1);
            }
            int fd = socket(family, SOCK_STREAM, 0);
            sockaddr_storage sa{};
            socklen_t len = 0;
            if (family == AF_INET) {
                auto *v4 = reinterpret_cast<sockaddr_in *>(&sa);
                v4->sin_family = AF_INET;
                v4->sin_port = htons(port);
                inet_pton(AF_INET, addr, &v4->sin_addr);
                len = sizeof *v4;
            } else {
                auto *v6 = reinterpret_cast<sockaddr_in6 *>(&sa);
                v6->sin6_family = AF_INET6;
                v6->sin6_port = htons(port);
                inet_pton(AF_INET6, addr, &v6->sin6_addr);
                len = sizeof *v6;
            }
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0) {
                _exit(2);
            }
            // Its own port tells its connection from any other that
            // reaches the listener (a program of this machine may try it).
            sockaddr_storage own{};
            socklen_t own_len = sizeof own;
            getsockname(fd, reinterpret_cast<sockaddr *>(&own), &own_len);
            uint16_t own_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&own)->sin_port
                                                        : reinterpret_cast<sockaddr_in6 *>(&own)->sin6_port);
            (void)!write(up[1], &own_port, sizeof own_port);
            char c = 0;
            (void)!read(down[0], &c, 1);
            close(fd);
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        ctl = down[1];
        EXPECT_EQ(read(up[0], &port_used, sizeof port_used), static_cast<ssize_t>(sizeof port_used))
            << "the client did not connect";
        close(up[0]);
    }
    // Closes the client's socket and waits for the child.
    void finish() {
        if (ctl >= 0) {
            close(ctl);
            ctl = -1;
        }
        if (pid > 0) {
            int st = 0;
            waitpid(pid, &st, 0);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
            pid = -1;
        }
    }
    ~ForeignClient() { finish(); }
};

// The owner of a loopback client's socket, by both tables and for each
// family the client may use, including a dual-stack client reaching an
// IPv4 listener through an IPv4-mapped address; once the client closed,
// nobody owns the socket (the kernel still lists it, without an owner).
TEST(Io, PeerUidNamesTheAccountOfTheClientsSocket) {
    struct Case {
        const char *listen;
        int family;
        int client_family;
        const char *connect;
    };
    const Case cases[] = {
        {"127.0.0.1", 4, AF_INET, "127.0.0.1"},
        {"127.0.0.1", 4, AF_INET6, "::ffff:127.0.0.1"},
        {"::1", 6, AF_INET6, "::1"},
    };
    Loop loop;
    for (const Case &cs : cases) {
        char err[128];
        Q_io_t *probe = Q_io_listener_create(cs.listen, cs.family, 0, err, sizeof err);
        if (probe == nullptr) {
            continue; // no IPv6 on this machine
        }
        Q_io_destroy(probe);
        for (uint32_t uid : {static_cast<uint32_t>(geteuid()), 54321u}) {
            SCOPED_TRACE(std::string(cs.connect) + " as " + std::to_string(uid));
            EchoServer srv(loop, cs.family, cs.listen);
            ForeignClient client(uid, cs.client_family, cs.connect, srv.port);
            Q_io_t *conn = nullptr;
            for (int i = 0; i < 2000 && conn == nullptr; ++i) {
                loop.run([&] {
                    for (Q_io_t *c : srv.conns) {
                        if (Q_io_peer_port(c) == client.port_used) {
                            conn = c;
                        }
                    }
                });
                if (conn == nullptr) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            ASSERT_NE(conn, nullptr);
            // The connection belongs to the loop's thread: it is read there.
            uint32_t got = 99;
            bool owned = false;
            std::string peer_text;
            uint16_t peer_port = 0, port = 0;
            loop.run([&] {
                owned = Q_io_peer_uid(conn, &got);
                peer_text = Q_io_peer_addr(conn);
                peer_port = Q_io_peer_port(conn);
                port = Q_io_local_port(conn);
            });
            EXPECT_TRUE(owned);
            EXPECT_EQ(got, uid);
            const char *peer = peer_text.c_str();
            for (Q_sock_table_t t : {Q_SOCK_TABLE_DIAG, Q_SOCK_TABLE_PROC}) {
                got = 99;
                EXPECT_EQ(Q_tcp_socket_uid(t, peer, peer_port, cs.listen, port, &got), 1) << t;
                EXPECT_EQ(got, uid);
                // The connection's own socket is the service's, not the client's.
                EXPECT_EQ(Q_tcp_socket_uid(t, cs.listen, port, peer, peer_port, &got), 1) << t;
                EXPECT_EQ(got, geteuid());
                EXPECT_EQ(
                    Q_tcp_socket_uid(t, peer, static_cast<uint16_t>(peer_port ^ 1), cs.listen, port, &got), 0)
                    << t;
                // No connection of these ends, but a listening socket on the
                // near end's port: still nobody's.
                EXPECT_EQ(
                    Q_tcp_socket_uid(t, cs.listen, port, peer, static_cast<uint16_t>(peer_port ^ 1), &got), 0)
                    << t;
            }
            client.finish();
            for (Q_sock_table_t t : {Q_SOCK_TABLE_DIAG, Q_SOCK_TABLE_PROC}) {
                EXPECT_EQ(Q_tcp_socket_uid(t, peer, peer_port, cs.listen, port, &got), 0) << t;
            }
            loop.run([&] { owned = Q_io_peer_uid(conn, &got); });
            EXPECT_FALSE(owned);
        }
    }
    // Not a TCP connection.
    Q_io_pair_t *pp = nullptr;
    Q_io_t *pair = Q_io_pair_create(Q_IO_KIND_PAIR, "127.0.0.1", &pp);
    uint32_t got = 0;
    EXPECT_FALSE(Q_io_peer_uid(pair, &got));
    Q_io_destroy(pair);
    Q_io_pair_destroy(pp);
}

// An address of another machine has no owner here: it is answered without a
// look-up of the kernel's table.  This machine's own addresses are looked up.
TEST(Io, PeerOfAnotherMachineHasNoLocalOwner) {
    for (const char *own : {"127.0.0.1", "127.0.0.9", "::1", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(Q_net_addr_is_own(own)) << own;
    }
    for (const char *other : {"203.0.113.9", "2001:db8::9", "::ffff:203.0.113.9", "", "not an address"}) {
        EXPECT_FALSE(Q_net_addr_is_own(other)) << other;
        Q_tcp_ends_t ends{};
        std::snprintf(ends.addr, sizeof ends.addr, "%s", "192.0.2.1");
        ends.port = 443;
        std::snprintf(ends.peer_addr, sizeof ends.peer_addr, "%s", other);
        ends.peer_port = 40000;
        uint32_t uid = 7;
        EXPECT_FALSE(Q_tcp_ends_peer_uid(&ends, &uid)) << other;
        EXPECT_EQ(uid, 7u);
    }
}

TEST(Io, ProxyParserNeedsMoreBytesForAPrefix) {
    Q_proxy_info_t info;
    std::string h = "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n";
    for (size_t n = 0; n < h.size(); ++n) {
        EXPECT_EQ(Q_proxy_parse(reinterpret_cast<const uint8_t *>(h.data()), n, &info, nullptr, 0), 0) << n;
    }
    EXPECT_EQ(Q_proxy_parse(reinterpret_cast<const uint8_t *>(h.data()), h.size(), &info, nullptr, 0),
              static_cast<long>(h.size()));
    std::string longv1 = "PROXY TCP4 " + std::string(200, '1');
    char err[64];
    EXPECT_EQ(Q_proxy_parse(reinterpret_cast<const uint8_t *>(longv1.data()), longv1.size(), &info, err,
                            sizeof err),
              -1);
}

TEST(Io, ProxyV1HeaderWithAByteOutsidePrintableAsciiIsRefused) {
    // A NUL after the source address once let "1.1.1.1" through as the client.
    const std::string bad[] = {
        std::string("PROXY TCP4 1.1.1.1\0 127.0.0.1 1 2\r\n", 35),
        "PROXY TCP4 1.1.1.1 127.0.0.1 1\t 2\r\n",
        "PROXY TCP4 1.1.1.1 127.0.0.1 1 2\x7f\r\n",
        "PROXY TCP4 1.1.1.1 127.0.0.1 1 \xc2\xb2\r\n",
    };
    for (const std::string &h : bad) {
        Q_proxy_info_t info{};
        char err[96] = "";
        EXPECT_EQ(
            Q_proxy_parse(reinterpret_cast<const uint8_t *>(h.data()), h.size(), &info, err, sizeof err), -1)
            << h;
        EXPECT_FALSE(info.relayed);
    }
}

TEST(Io, PseudoTerminalRoundTripWithTheBaudRateSet) {
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    Loop loop;
    Client c(loop, Q_io_serial_create(name, 9600, 0, 0x11));
    c.start();
    ASSERT_TRUE(c.saw("CONNECTED"));
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    // Character size and parity cannot be read back here: the pseudo-terminal
    // driver always reports eight bits without parity.
    ASSERT_EQ(write(master, "\x02hello\x03", 7), 7);
    EXPECT_TRUE(c.got("\x02hello\x03"));
    Q_io_write(c.io, "back", 4);
    char buf[16] = {0};
    ssize_t n = 0;
    for (int i = 0; i < 200 && n < 4; ++i) {
        ssize_t r = read(master, buf + n, sizeof buf - 1 - static_cast<size_t>(n));
        if (r > 0) {
            n += r;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "back");
    // Seven bits with even parity again, as a terminal's port is opened
    // after a close: the pseudo-terminal kept eight bits the first time and
    // refuses the same request a second time; the port still opens.
    Client again(loop, Q_io_serial_create(name, 9600, 0, 0x11));
    again.start();
    EXPECT_TRUE(again.saw("CONNECTED"));
    close(slave);
    close(master);
}

// A port opened for another account: a file that account may not use is
// refused by name before anything is set on it or written to it; its own
// is opened, and the file open then is judged for whoever asks next.
TEST(Io, SerialOpenedForAnAccount) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a pty to another account needs root";
    }
    const uint32_t caller = 54341;
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    Loop loop;
    {
        Q_io_t *io = Q_io_serial_create(name, 9600, 0, 0);
        Q_io_set_open_for(io, caller);
        Client c(loop, io);
        c.start();
        ASSERT_TRUE(c.saw("ERROR"));
        std::string why;
        loop.run([&] { why = Q_io_error(c.io); });
        EXPECT_EQ(why, std::string("cannot open ") + name + ": account 54341 may not read and write it");
        termios after{};
        ASSERT_EQ(tcgetattr(slave, &after), 0);
        EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
        pollfd p{master, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 100), 0);
    }
    ASSERT_EQ(fchown(slave, caller, static_cast<gid_t>(-1)), 0);
    Q_io_t *io = Q_io_serial_create(name, 9600, 0, 0);
    Q_io_set_open_for(io, caller);
    EXPECT_EQ(Q_io_check_open_for(io, caller, nullptr, 0), -1); // nothing opened yet
    Client c(loop, io);
    c.start();
    ASSERT_TRUE(c.saw("CONNECTED"));
    char why[256] = "";
    EXPECT_EQ(Q_io_check_open_for(io, caller, why, sizeof why), 1);
    EXPECT_EQ(Q_io_check_open_for(io, 0, why, sizeof why), 1);
    EXPECT_EQ(Q_io_check_open_for(io, caller + 1, why, sizeof why), 0);
    EXPECT_EQ(std::string(why),
              std::string("cannot open ") + name + ": account 54342 may not read and write it");
    EXPECT_EQ(Q_io_check_open_for(io, UINT32_MAX, why, sizeof why), 0);
    EXPECT_EQ(std::string(why),
              std::string("cannot open ") + name + ": an unknown account may not read and write it");
    close(slave);
    close(master);
}

TEST(Io, SerialOpenFailureNamesThePort) {
    Loop loop;
    Client c(loop, Q_io_serial_create("/dev/does-not-exist", 115200, 0, 0));
    c.start();
    ASSERT_TRUE(c.saw("ERROR"));
    loop.run(
        [&] { EXPECT_NE(std::string(Q_io_error(c.io)).find("/dev/does-not-exist"), std::string::npos); });
}

// ---- layers over an in-memory pair -----------------------------------------

namespace {

// A layer that logs the events it sees and upper-cases what it reads.
struct LayerRecorder {
    std::string name;
    std::vector<std::string> *log;
    std::mutex *m; // the test thread reads the log too
};

int rec_event(Q_io_layer_t *l, Q_event_type_t *t) {
    auto *r = static_cast<LayerRecorder *>(Q_io_layer_handle(l));
    std::lock_guard<std::mutex> lk(*r->m);
    r->log->push_back(r->name + ":" + Q_event_type_to_str(*t));
    return Q_IO_LAYER_PASS;
}

int upper_read(Q_io_layer_t *l, void *buf, size_t len, size_t *got, Q_io_meta_t *meta) {
    int r = Q_io_layer_read(l, buf, len, got, meta);
    for (size_t i = 0; r == Q_IO_SUCCESS && i < *got; ++i) {
        auto &c = static_cast<char *>(buf)[i];
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 32);
        }
    }
    return r;
}

Q_io_layer_cbs_t recorder_cbs(bool upper) {
    Q_io_layer_cbs_t cbs{};
    cbs.process_event = rec_event;
    if (upper) {
        cbs.read = upper_read;
    }
    cbs.destroy = [](void *h) { delete static_cast<LayerRecorder *>(h); };
    return cbs;
}

// Hides a peer's close and connects again on the next write, the way a
// terminal that closes after every answer is kept looking connected.
struct Persistent {
    int state = 0; // 0 down, 1 up, 2 reconnecting
};

int persist_event(Q_io_layer_t *l, Q_event_type_t *t) {
    auto *p = static_cast<Persistent *>(Q_io_layer_handle(l));
    if (*t == Q_EVENT_CONNECTED) {
        bool again = p->state == 2;
        p->state = 1;
        if (again) {
            *t = Q_EVENT_WRITE;
        }
        return Q_IO_LAYER_PASS;
    }
    if (*t == Q_EVENT_DISCONNECTED && !Q_io_user_disconnected(Q_io_layer_io(l))) {
        p->state = 0;
        return Q_IO_LAYER_CONSUME;
    }
    return Q_IO_LAYER_PASS;
}

int persist_write(Q_io_layer_t *l, const void *d, size_t n, const Q_io_meta_t *m) {
    auto *p = static_cast<Persistent *>(Q_io_layer_handle(l));
    if (p->state == 2) {
        return Q_IO_WOULDBLOCK;
    }
    if (p->state == 0) {
        p->state = 2;
        return Q_io_reconnect(Q_io_layer_io(l)) ? Q_IO_WOULDBLOCK : Q_IO_ERROR;
    }
    return Q_io_layer_write(l, d, n, m);
}

} // namespace

TEST(IoLayers, EventsAndSoftEventsClimbTheStackInOrder) {
    Loop loop;
    Q_io_pair_t *peer = nullptr;
    Q_io_t *io = Q_io_pair_create(Q_IO_KIND_PAIR, "test", &peer);
    std::vector<std::string> log;
    Client c(loop, io);
    auto cbs = recorder_cbs(true);
    Q_io_layer_t *bottom = Q_io_layer_add(io, "BOTTOM", new LayerRecorder{"bottom", &log, &c.box.m}, &cbs);
    auto cbs2 = recorder_cbs(false);
    Q_io_layer_add(io, "TOP", new LayerRecorder{"top", &log, &c.box.m}, &cbs2);
    EXPECT_EQ(Q_io_layer_count(io), 2u);
    EXPECT_EQ(Q_io_layer_find(io, "TOP", 0), Q_io_layer_at(io, 1));
    c.box.update([] {});
    c.h.fn = [&](Q_event_type_t t, Q_io_t *i) {
        std::string d = t == Q_EVENT_READ ? read_all(i) : "";
        c.box.update([&] {
            log.push_back(std::string("owner:") + Q_event_type_to_str(t) + (d.empty() ? "" : ":" + d));
        });
    };
    c.start();
    Q_io_pair_feed(peer, "abc", 3, nullptr);
    ASSERT_TRUE(c.box.wait([&] { return log.size() >= 6; }));
    loop.run([&] { Q_io_layer_raise(bottom, Q_EVENT_ERROR); }); // soft event from the bottom layer
    ASSERT_TRUE(c.box.wait([&] { return log.size() >= 8; }));
    std::vector<std::string> want = {"bottom:CONNECTED", "top:CONNECTED",  "owner:CONNECTED", "bottom:READ",
                                     "top:READ",         "owner:READ:ABC", "top:ERROR",       "owner:ERROR"};
    loop.run([&] { EXPECT_EQ(log, want); });
    Q_io_pair_destroy(peer);
}

namespace {

// A layer that takes all there is from below and hands it up in the sizes
// asked for, raising READ from inside its read while more is left (as a
// framing layer that unpacked a large message does).
struct Hoard {
    std::string kept;
};

int hoard_read(Q_io_layer_t *l, void *buf, size_t len, size_t *got, Q_io_meta_t *) {
    auto *h = static_cast<Hoard *>(Q_io_layer_handle(l));
    char tmp[64];
    size_t n = 0;
    while (Q_io_layer_read(l, tmp, sizeof tmp, &n, nullptr) == Q_IO_SUCCESS && n > 0) {
        h->kept.append(tmp, n);
    }
    *got = 0;
    if (h->kept.empty()) {
        return Q_IO_WOULDBLOCK;
    }
    *got = std::min(len, h->kept.size());
    std::memcpy(buf, h->kept.data(), *got);
    h->kept.erase(0, *got);
    if (!h->kept.empty()) {
        Q_io_layer_raise(l, Q_EVENT_READ);
    }
    return Q_IO_SUCCESS;
}

} // namespace

TEST(IoLayers, AnEventRaisedInsideTheOwnersReadComesAfterIt) {
    Loop loop;
    Q_io_pair_t *peer = nullptr;
    Q_io_t *io = Q_io_pair_create(Q_IO_KIND_PAIR, "hoard", &peer);
    Q_io_layer_cbs_t cbs{};
    cbs.read = hoard_read;
    cbs.destroy = [](void *h) { delete static_cast<Hoard *>(h); };
    Q_io_layer_add(io, "HOARD", new Hoard, &cbs);
    Client c(loop, io);
    // The owner reads two bytes at a time under a lock its handler takes:
    // a READ delivered from inside its read would find the lock held.
    std::mutex owner_lock;
    bool reentered = false;
    c.h.fn = [&](Q_event_type_t t, Q_io_t *i) {
        if (t != Q_EVENT_READ) {
            return;
        }
        std::unique_lock<std::mutex> lk(owner_lock, std::try_to_lock);
        if (!lk.owns_lock()) {
            reentered = true;
            return;
        }
        char buf[2];
        size_t got = 0;
        std::string d;
        while (Q_io_read(i, buf, sizeof buf, &got) == Q_IO_SUCCESS && got > 0) {
            d.append(buf, got);
        }
        lk.unlock();
        c.box.update([&] { c.box.data += d; });
    };
    c.start();
    Q_io_pair_feed(peer, "abcdefghij", 10, nullptr);
    ASSERT_TRUE(c.got("abcdefghij"));
    loop.run([&] { EXPECT_FALSE(reentered); });
    Q_io_pair_destroy(peer);
}

TEST(IoLayers, PersistentLayerSwallowsACloseAndReconnectsOnTheNextWrite) {
    Loop loop;
    Q_io_pair_t *peer = nullptr;
    Q_io_t *io = Q_io_pair_create(Q_IO_KIND_PAIR, "terminal", &peer);
    Q_io_layer_cbs_t cbs{};
    cbs.process_event = persist_event;
    cbs.write = persist_write;
    cbs.destroy = [](void *h) { delete static_cast<Persistent *>(h); };
    Q_io_layer_add(io, "PERSISTENT", new Persistent, &cbs);
    Client c(loop, io);
    c.start();
    ASSERT_TRUE(c.saw("CONNECTED"));
    Q_io_pair_inject(peer, Q_EVENT_DISCONNECTED, nullptr);
    loop.run([] {}); // the injected close has been handled once this runs
    loop.run([&] {
        EXPECT_EQ(Q_io_write(io, "req", 3), Q_IO_WOULDBLOCK); // starts the reconnect
    });
    ASSERT_TRUE(c.saw("WRITE"));
    loop.run([&] {
        EXPECT_EQ(Q_io_write(io, "req", 3), Q_IO_SUCCESS);
        for (auto &e : c.box.events) {
            EXPECT_NE(e, "DISCONNECTED");
        }
    });
    EXPECT_EQ(Q_io_pair_connects(peer), 2);
    size_t n = 0;
    char *w = Q_io_pair_take_written(peer, &n, nullptr);
    EXPECT_EQ(std::string(w, n), "req");
    Q_free(w);
    Q_io_pair_destroy(peer);
}

// A test pair's object on a loop, connected.
class IoPair : public ::testing::Test {
  protected:
    void SetUp() override {
        c.start();
        ASSERT_TRUE(c.saw("CONNECTED"));
    }
    void TearDown() override { Q_io_pair_destroy(peer); }
    Loop loop;
    Q_io_pair_t *peer = nullptr;
    Q_io_t *io = Q_io_pair_create(Q_IO_KIND_PAIR, "x", &peer);
    Client c{loop, io};
};

TEST_F(IoPair, BlockedWritesRaiseWriteWhenUnblocked) {
    Q_io_pair_block_writes(peer, true);
    loop.run([&] { EXPECT_EQ(Q_io_write(io, "a", 1), Q_IO_WOULDBLOCK); });
    Q_io_pair_block_writes(peer, false);
    EXPECT_TRUE(c.saw("WRITE"));
}

// The far end can sleep on the pair until the object writes.
TEST_F(IoPair, WaitDescriptorIsReadableExactlyWhileWritesWait) {
    const int fd = Q_io_pair_wait_fd(peer);
    ASSERT_GE(fd, 0);
    auto readable = [fd] {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    EXPECT_FALSE(readable());
    loop.run([&] {
        EXPECT_EQ(Q_io_write(io, "a", 1), Q_IO_SUCCESS);
        EXPECT_EQ(Q_io_write(io, "b", 1), Q_IO_SUCCESS);
    });
    EXPECT_TRUE(readable());
    size_t n = 0;
    char *w = Q_io_pair_take_write(peer, &n, nullptr); // one of two
    Q_free(w);
    EXPECT_TRUE(readable()) << "a write still waits";
    w = Q_io_pair_take_write(peer, &n, nullptr);
    Q_free(w);
    EXPECT_FALSE(readable());
    loop.run([&] { EXPECT_EQ(Q_io_write(io, "c", 1), Q_IO_SUCCESS); });
    w = Q_io_pair_take_written(peer, &n, nullptr);
    EXPECT_EQ(std::string(w, n), "c");
    Q_free(w);
    EXPECT_FALSE(readable());
    EXPECT_EQ(Q_io_pair_wait_fd(nullptr), -1);
}

TEST(IoLayers, TestBackendStandsInForHidAndBleWithMetadata) {
    struct Seen {
        Q_io_pair_t *peer = nullptr;
    } seen;
    Q_io_test_backend_set(
        Q_IO_KIND_BLE, nullptr, [](Q_io_t *, Q_io_pair_t *p, void *a) { static_cast<Seen *>(a)->peer = p; },
        &seen);
    Q_io_t *io = Q_io_ble_create("AA:BB");
    Q_io_test_backend_set(Q_IO_KIND_BLE, nullptr, nullptr, nullptr);
    ASSERT_NE(seen.peer, nullptr);
    EXPECT_EQ(Q_io_get_kind(io), Q_IO_KIND_BLE);
    // A layer without callbacks passes reads and writes, with their metadata.
    Q_io_layer_cbs_t none{};
    Q_io_layer_t *ble = Q_io_layer_add(io, "BLE", nullptr, &none);
    ASSERT_NE(ble, nullptr);
    Q_io_pair_fail_opens(seen.peer, 1);
    Loop loop;
    Client c(loop, io);
    c.start();
    ASSERT_TRUE(c.saw("ERROR")); // the first open fails as asked
    loop.run([&] { Q_io_reconnect(io); });
    ASSERT_TRUE(c.saw("CONNECTED"));
    loop.run([&] {
        Q_io_meta_t m{};
        std::snprintf(m.service_uuid, sizeof m.service_uuid, "%s", "1234");
        std::snprintf(m.characteristic_uuid, sizeof m.characteristic_uuid, "%s", "abcd");
        m.write_type = 1;
        EXPECT_EQ(Q_io_layer_write(ble, "w", 1, &m), Q_IO_SUCCESS);
        EXPECT_EQ(Q_io_layer_write(nullptr, "x", 1, &m), Q_IO_INVALID);
    });
    Q_io_meta_t got{};
    size_t n = 0;
    char *w = Q_io_pair_take_written(seen.peer, &n, &got);
    EXPECT_EQ(std::string(w, n), "w");
    EXPECT_STREQ(got.service_uuid, "1234");
    EXPECT_STREQ(got.characteristic_uuid, "abcd");
    EXPECT_EQ(got.write_type, 1);
    Q_free(w);
    Q_io_pair_destroy(seen.peer);
}

void route(Q_io_meta_t &m, const char *service, const char *characteristic) {
    std::snprintf(m.service_uuid, sizeof m.service_uuid, "%s", service);
    std::snprintf(m.characteristic_uuid, sizeof m.characteristic_uuid, "%s", characteristic);
}

// The far end's next write with its metadata, waiting for it to come.
std::string next_write(Q_io_pair_t *peer, Q_io_meta_t *meta) {
    for (int i = 0; i < 20000; ++i) {
        size_t n = 0;
        if (char *w = Q_io_pair_take_write(peer, &n, meta)) {
            std::string out(w, n);
            Q_free(w);
            return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no write came";
    return "<none>";
}

TEST(IoLayers, ReadsCarryTheMetadataTheyArrivedWith) {
    Q_io_pair_t *peer = nullptr;
    Q_io_t *io = Q_io_pair_create(Q_IO_KIND_BLE, "AA:BB", &peer);
    Q_io_layer_cbs_t none{};
    Q_io_layer_t *ble = Q_io_layer_add(io, "BLE", nullptr, &none);
    Q_io_meta_t m{};
    route(m, "", "beef");
    m.read_type = 7; // a number the link does not know passes as it is
    ASSERT_TRUE(Q_io_pair_feed(peer, "note", 4, &m));
    ASSERT_TRUE(Q_io_pair_feed(peer, "next", 4, nullptr));
    Q_io_meta_t answer{};
    answer.meta_only = true;
    answer.read_type = Q_IO_BLE_READ_NOTIFY_STATE;
    ASSERT_TRUE(Q_io_pair_feed(peer, nullptr, 0, &answer));
    ASSERT_TRUE(Q_io_pair_feed(peer, "last", 4, nullptr));
    char buf[16];
    size_t got = 0;
    Q_io_meta_t seen{};
    ASSERT_EQ(Q_io_layer_read(ble, buf, sizeof buf, &got, &seen), Q_IO_SUCCESS);
    EXPECT_EQ(std::string(buf, got), "note"); // one notification per read, never merged
    EXPECT_STREQ(seen.characteristic_uuid, "beef");
    EXPECT_EQ(seen.read_type, 7);
    ASSERT_EQ(Q_io_layer_read(ble, buf, sizeof buf, &got, &seen), Q_IO_SUCCESS);
    EXPECT_EQ(std::string(buf, got), "next");
    EXPECT_EQ(seen.read_type, Q_IO_BLE_READ_DATA);
    // A meta-only answer is nothing to a reader without metadata.
    ASSERT_EQ(Q_io_read(io, buf, sizeof buf, &got), Q_IO_SUCCESS);
    EXPECT_EQ(std::string(buf, got), "last");
    EXPECT_EQ(Q_io_read(io, buf, sizeof buf, &got), Q_IO_DISCONNECT); // never opened
    Q_io_destroy(io);
    Q_io_pair_destroy(peer);
}

// A subscription as the readers' BLE routes make it, answered by a test on
// the far end: the link writes a meta-only set-notify, the far end answers
// with a meta-only read, then data goes both ways, each piece with its own
// metadata.
TEST(IoLayers, BleSubscriptionIsAnsweredThroughTheTestBackend) {
    struct Seen {
        Q_io_pair_t *peer = nullptr;
    } seen;
    Q_io_test_backend_set(
        Q_IO_KIND_BLE, "reader", [](Q_io_t *, Q_io_pair_t *p, void *a) { static_cast<Seen *>(a)->peer = p; },
        &seen);
    Q_io_t *io = Q_io_ble_create("reader");
    Q_io_test_backend_set(Q_IO_KIND_BLE, "reader", nullptr, nullptr);
    ASSERT_NE(seen.peer, nullptr);
    Q_io_layer_cbs_t none{};
    Q_io_layer_t *ble = Q_io_layer_add(io, "BLE", nullptr, &none);
    Box box;
    std::vector<Q_io_meta_t> reads; // under box.m
    Handler h;
    h.fn = [&](Q_event_type_t t, Q_io_t *) {
        if (t == Q_EVENT_CONNECTED) {
            Q_io_meta_t sub{};
            route(sub, "FFA0", "FFA1");
            sub.meta_only = true;
            sub.notify = true;
            sub.write_type = Q_IO_BLE_WRITE_SET_NOTIFY;
            EXPECT_EQ(Q_io_layer_write(ble, nullptr, 0, &sub), Q_IO_SUCCESS);
        }
        if (t != Q_EVENT_READ) {
            return;
        }
        char buf[64];
        size_t got = 0;
        Q_io_meta_t m{};
        while (Q_io_layer_read(ble, buf, sizeof buf, &got, &m) == Q_IO_SUCCESS) {
            box.update([&] {
                reads.push_back(m);
                box.data += std::string(buf, got) + "|";
            });
            if (m.read_type == Q_IO_BLE_READ_NOTIFY_STATE) {
                Q_io_meta_t w{};
                route(w, "FFA0", "FFA3");
                w.write_type = Q_IO_BLE_WRITE_WITH_RESPONSE;
                EXPECT_EQ(Q_io_layer_write(ble, "ping", 4, &w), Q_IO_SUCCESS);
            }
        }
    };
    Loop loop;
    loop.run([&] { ASSERT_TRUE(Q_io_event_add(loop.el, io, Handler::cb, &h)); });

    Q_io_meta_t w{};
    EXPECT_EQ(next_write(seen.peer, &w), "");
    EXPECT_STREQ(w.service_uuid, "FFA0");
    EXPECT_STREQ(w.characteristic_uuid, "FFA1");
    EXPECT_TRUE(w.meta_only);
    EXPECT_TRUE(w.notify);
    EXPECT_EQ(w.write_type, Q_IO_BLE_WRITE_SET_NOTIFY);

    Q_io_meta_t answer{};
    route(answer, "FFA0", "FFA1");
    answer.meta_only = true;
    answer.read_type = Q_IO_BLE_READ_NOTIFY_STATE;
    ASSERT_TRUE(Q_io_pair_feed(seen.peer, nullptr, 0, &answer));
    EXPECT_EQ(next_write(seen.peer, &w), "ping");
    EXPECT_STREQ(w.characteristic_uuid, "FFA3");
    EXPECT_FALSE(w.meta_only);
    EXPECT_FALSE(w.notify);
    EXPECT_EQ(w.write_type, Q_IO_BLE_WRITE_WITH_RESPONSE);
    size_t n = 0;
    char *rest = Q_io_pair_take_written(seen.peer, &n, nullptr);
    EXPECT_EQ(n, 0u); // each write was taken once
    Q_free(rest);

    Q_io_meta_t note{};
    route(note, "FFA0", "FFA1");
    ASSERT_TRUE(Q_io_pair_feed(seen.peer, "pong", 4, &note));
    ASSERT_TRUE(box.wait([&] { return box.data == "|pong|"; })) << box.data;
    loop.run([&] {
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_TRUE(reads[0].meta_only);
        EXPECT_EQ(reads[0].read_type, Q_IO_BLE_READ_NOTIFY_STATE);
        EXPECT_STREQ(reads[1].characteristic_uuid, "FFA1");
        EXPECT_EQ(reads[1].read_type, Q_IO_BLE_READ_DATA);
        Q_io_destroy(io);
    });
    Q_io_pair_destroy(seen.peer);
}

// What a driver learns from the report-size query, by the kind of link.
TEST(IoHid, ReportSizeQueryAnswersWhatTheLinkKnows) {
    size_t in = 99, out = 99;
    EXPECT_FALSE(Q_io_hid_report_sizes(nullptr, &in, &out));
    EXPECT_EQ(in + out, 0u);

    // The test pair of a HID link: 0 until the test sets sizes.
    Q_io_pair_t *peer = nullptr;
    Q_io_t *hid = Q_io_pair_create(Q_IO_KIND_HID, "0b00:0057", &peer);
    EXPECT_TRUE(Q_io_hid_report_sizes(hid, &in, &out));
    EXPECT_EQ(in, 0u);
    EXPECT_EQ(out, 0u);
    Q_io_pair_set_report_sizes(peer, 65, 33);
    EXPECT_TRUE(Q_io_hid_report_sizes(hid, &in, &out));
    EXPECT_EQ(in, 65u);
    EXPECT_EQ(out, 33u);
    // Sizes given to the object itself come first.
    ASSERT_TRUE(Q_io_hid_set_report_sizes(hid, 129, 128));
    EXPECT_TRUE(Q_io_hid_report_sizes(hid, &in, nullptr));
    EXPECT_EQ(in, 129u);
    Q_io_destroy(hid);
    Q_io_pair_destroy(peer);

    // A stream is no HID link until it is given sizes (a stream standing in
    // for a HID device).
    Q_io_t *tcp = Q_io_tcp_create("127.0.0.1", 9);
    EXPECT_FALSE(Q_io_hid_report_sizes(tcp, &in, &out));
    EXPECT_EQ(in + out, 0u);
    ASSERT_TRUE(Q_io_hid_set_report_sizes(tcp, 64, 64));
    EXPECT_TRUE(Q_io_hid_report_sizes(tcp, &in, &out));
    EXPECT_EQ(in, 64u);
    EXPECT_EQ(out, 64u);
    Q_io_destroy(tcp);

    // A HID device answers the sizes it was created with, 0 for those left
    // to its descriptor; through a test backend as without one.
    const uint16_t pids[] = {0x0057};
    struct Seen {
        Q_io_pair_t *peer = nullptr;
    } seen;
    for (bool backend : {false, true}) {
        if (backend) {
            Q_io_test_backend_set(
                Q_IO_KIND_HID, nullptr,
                [](Q_io_t *, Q_io_pair_t *p, void *a) { static_cast<Seen *>(a)->peer = p; }, &seen);
        }
        for (size_t asked : {size_t{0}, size_t{65}}) {
            Q_io_t *dev = Q_io_hid_create(0x0b00, pids, 1, nullptr, asked, asked);
            ASSERT_NE(dev, nullptr);
            EXPECT_TRUE(Q_io_hid_report_sizes(dev, &in, &out)) << backend;
            EXPECT_EQ(in, asked) << backend;
            EXPECT_EQ(out, asked) << backend;
            Q_io_destroy(dev);
            if (backend) {
                Q_io_pair_destroy(seen.peer);
            }
        }
    }
    Q_io_test_backend_set(Q_IO_KIND_HID, nullptr, nullptr, nullptr);
}

// Report descriptors: sizes per report id, the largest wins, the report
// number byte counted; Feature reports, long items and Push/Pop handled.
TEST(IoHid, DescriptorDeclaresTheLargestReportOfEachDirection) {
    using Bytes = std::vector<uint8_t>;
    struct Case {
        const char *what;
        Bytes d;
        size_t in, out;
    };
    const Bytes vendor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01}; // usage page, usage, collection
    auto with = [&](Bytes tail) {
        Bytes d = vendor;
        d.insert(d.end(), tail.begin(), tail.end());
        d.push_back(0xC0);
        return d;
    };
    const Case cases[] = {
        {"unnumbered 64-byte reports", with({0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x95, 0x40, 0x91, 0x02}), 65,
         65},
        {"numbered: the largest report of each direction",
         with({0x85, 0x01, 0x75, 0x08, 0x95, 0x20, 0x81, 0x02, 0x85, 0x02, 0x95, 0x3F, 0x81, 0x02, 0x95, 0x08,
               0x91, 0x02}),
         64, 9},
        {"fields of one report add up, bits round up",
         with({0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02}), 4, 0},
        {"two-byte count", with({0x75, 0x08, 0x96, 0x00, 0x01, 0x81, 0x02}), 257, 0},
        {"feature reports do not count", with({0x75, 0x08, 0x95, 0x80, 0xB1, 0x02, 0x95, 0x08, 0x81, 0x02}),
         9, 0},
        {"pop restores what push saved",
         with({0x75, 0x08, 0x95, 0x04, 0xA4, 0x75, 0x10, 0x95, 0x10, 0xB4, 0x81, 0x02}), 5, 0},
        {"long item skipped", with({0xFE, 0x02, 0x10, 0x75, 0x08, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02}), 3, 0},
        {"cut inside an item keeps what came before", Bytes{0x75, 0x08, 0x95, 0x10, 0x81, 0x02, 0x96, 0x00},
         17, 0},
        {"more than a report can carry is not believed",
         with({0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02, 0x81, 0x02}), 0, 0},
        {"empty", Bytes{}, 0, 0},
    };
    for (const Case &c : cases) {
        corlane::io::HidReportSizes got = corlane::io::hid_descriptor_report_sizes(c.d.data(), c.d.size());
        EXPECT_EQ(got.in, c.in) << c.what;
        EXPECT_EQ(got.out, c.out) << c.what;
    }
}

TEST(IoThreads, WritesFromManyThreadsArriveWhole) {
    Loop loop;
    EchoServer srv(loop, 4, "127.0.0.1");
    Client c(loop, Q_io_tcp_create("127.0.0.1", srv.port));
    c.start();
    ASSERT_TRUE(c.saw("CONNECTED"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                std::string m = "<" + std::to_string(t) + ":" + std::to_string(i) + ">";
                Q_io_write(c.io, m.data(), m.size());
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    size_t total = 0;
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < 100; ++i) {
            total += ("<" + std::to_string(t) + ":" + std::to_string(i) + ">").size();
        }
    }
    ASSERT_TRUE(c.box.wait([&] { return c.box.data.size() >= total; }));
    loop.run([&] {
        for (int t = 0; t < 8; ++t) {
            size_t last = 0;
            for (int i = 0; i < 100; ++i) {
                size_t at = c.box.data.find("<" + std::to_string(t) + ":" + std::to_string(i) + ">");
                ASSERT_NE(at, std::string::npos);
                EXPECT_GE(at, last); // one thread's writes stay in order
                last = at;
            }
        }
    });
}

TEST(IoLoop, EndingTheLoopDisconnectsItsConnections) {
    auto *el = Q_event_create(0);
    std::thread th([el] { Q_event_loop(el, Q_EVENT_NO_LIMIT); });
    Box box;
    Handler h;
    h.fn = [&](Q_event_type_t t, Q_io_t *io) {
        box.update([&] { box.events.push_back(Q_event_type_to_str(t)); });
        if (t == Q_EVENT_DISCONNECTED) {
            EXPECT_TRUE(Q_io_user_disconnected(io));
        }
    };
    Q_io_pair_t *peer = nullptr;
    Q_io_t *io = Q_io_pair_create(Q_IO_KIND_PAIR, "x", &peer);
    ASSERT_TRUE(Q_io_event_add(el, io, Handler::cb, &h));
    ASSERT_TRUE(box.wait([&] { return !box.events.empty(); }));
    Q_event_done_with_disconnect(el, 0, 5000);
    th.join(); // returns once the connection is gone, well before the 5 s window
    EXPECT_EQ(box.events, (std::vector<std::string>{"CONNECTED", "DISCONNECTED"}));
    Q_io_destroy(io);
    Q_io_pair_destroy(peer);
    Q_event_destroy(el);
}
