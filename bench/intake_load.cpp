// The load side of the intake benchmark (bench/intake.py drives it): opens
// keep-alive TLS connections to one port and sends the same request on each
// of them, one at a time, as a point-of-sale lane would, for a fixed time.
// Every connection runs on its own thread with blocking sockets, so the
// client spends little CPU per request and its threads never wait on each
// other.  Idle connections (a TLS handshake, then nothing) can be held open
// beside the load.
//
//   intake_load --port P --mode std|json [--conns N] [--seconds S]
//               [--idle M] [--host H] [--warmup S]
//
// Prints one line of JSON: requests (successful answers), errors (failed
// connections and answers without SUCCESS), seconds, latencies (µs) at the
// 50th, 99th and 99.9th percentile, and how many idle connections were
// still open at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string mode = "json";
    int conns = 8;
    double seconds = 5;
    double warmup = 1;
    int idle = 0;
};

struct SslDeleter {
    void operator()(SSL *s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

struct Conn {
    int fd = -1;
    SslPtr ssl;
    Conn() = default;
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    ~Conn() { close_now(); }
    void close_now() {
        if (ssl) {
            SSL_shutdown(ssl.get());
            ssl.reset();
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

bool open_conn(SSL_CTX *ctx, const Options &o, Conn &c) {
    c.close_now();
    c.fd = socket(AF_INET, SOCK_STREAM, 0);
    if (c.fd < 0) {
        return false;
    }
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(o.port));
    inet_pton(AF_INET, o.host.c_str(), &a.sin_addr);
    if (connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        return false;
    }
    c.ssl.reset(SSL_new(ctx));
    if (!c.ssl) {
        return false;
    }
    SSL_set_fd(c.ssl.get(), c.fd);
    SSL_set_tlsext_host_name(c.ssl.get(), "localhost");
    return SSL_connect(c.ssl.get()) == 1;
}

std::string make_request(const std::string &mode, const std::string &host, int port) {
    if (mode == "std") {
        return std::string("\x02") + "lane-1" + "\x1c" + "o_action=version" + "\x03";
    }
    std::string body = R"({"PaymentTrans":{"lane-1":{"o_action":"version"}}})";
    return "POST / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Length of one whole answer at the start of buf, 0 while it is incomplete.
// *close is set when the server said it closes the connection.
size_t answer_length(const std::string &mode, const std::string &buf, bool *close) {
    if (mode == "std") {
        size_t e = buf.find('\x03');
        return e == std::string::npos ? 0 : e + 1;
    }
    size_t h = buf.find("\r\n\r\n");
    if (h == std::string::npos) {
        return 0;
    }
    size_t len = 0;
    size_t pos = buf.find("\r\n") + 2;
    while (pos < h) {
        size_t eol = buf.find("\r\n", pos);
        std::string line = buf.substr(pos, eol - pos);
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        if (lower.rfind("content-length:", 0) == 0) {
            len = std::strtoul(line.c_str() + 15, nullptr, 10);
        } else if (lower.rfind("connection:", 0) == 0 && lower.find("close") != std::string::npos) {
            *close = true;
        }
        pos = eol + 2;
    }
    return buf.size() >= h + 4 + len ? h + 4 + len : 0;
}

struct Result {
    uint64_t requests = 0;
    uint64_t errors = 0;
    std::vector<uint32_t> lat_us;
};

void run_lane(SSL_CTX *ctx, const Options &o, const std::atomic<int> &phase, Result &r) {
    const std::string req = make_request(o.mode, o.host, o.port);
    Conn c;
    std::string buf;
    char chunk[16384];
    r.lat_us.reserve(1 << 18);
    while (phase.load() < 3) {
        if (!c.ssl && !open_conn(ctx, o, c)) {
            c.close_now();
            r.errors++;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        auto t0 = Clock::now();
        if (SSL_write(c.ssl.get(), req.data(), static_cast<int>(req.size())) <= 0) {
            c.close_now();
            r.errors++;
            continue;
        }
        buf.clear();
        bool close = false;
        size_t n = 0;
        while ((n = answer_length(o.mode, buf, &close)) == 0) {
            int got = SSL_read(c.ssl.get(), chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            buf.append(chunk, static_cast<size_t>(got));
        }
        if (n == 0) {
            c.close_now();
            r.errors++;
            continue;
        }
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        if (close) {
            c.close_now();
        }
        // Only a successful answer counts: a refusal would be measured as
        // speed otherwise.
        if (buf.substr(0, n).find("SUCCESS") == std::string::npos) {
            r.errors++;
            continue;
        }
        if (phase.load() == 2) {
            r.requests++;
            r.lat_us.push_back(static_cast<uint32_t>(us));
        }
    }
}

int usage() {
    fprintf(stderr, "usage: intake_load --port P --mode std|json [--conns N] [--seconds S] [--idle M] "
                    "[--host H] [--warmup S]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char *v = argv[i + 1];
        if (k == "--port") {
            o.port = atoi(v);
        } else if (k == "--mode") {
            o.mode = v;
        } else if (k == "--conns") {
            o.conns = atoi(v);
        } else if (k == "--seconds") {
            o.seconds = atof(v);
        } else if (k == "--warmup") {
            o.warmup = atof(v);
        } else if (k == "--idle") {
            o.idle = atoi(v);
        } else if (k == "--host") {
            o.host = v;
        } else {
            return usage();
        }
    }
    if (o.port <= 0 || o.conns <= 0 || (o.mode != "std" && o.mode != "json")) {
        return usage();
    }
    // A server closing a connection must not end the client.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

    // Idle connections first, so the load runs while they are held.
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < o.idle; i++) {
        auto c = std::make_unique<Conn>();
        if (open_conn(ctx, o, *c)) {
            idle.push_back(std::move(c));
        }
    }
    int idle_opened = static_cast<int>(idle.size());

    // Phases: 1 warm-up, 2 measured, 3 stop.
    std::atomic<int> phase{1};
    std::vector<Result> results(static_cast<size_t>(o.conns));
    std::vector<std::thread> lanes;
    for (int i = 0; i < o.conns; i++) {
        lanes.emplace_back(run_lane, ctx, std::cref(o), std::cref(phase),
                           std::ref(results[static_cast<size_t>(i)]));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
    // The driver reads the server's CPU time at these marks.
    printf("{\"mark\":\"start\"}\n");
    fflush(stdout);
    auto t0 = Clock::now();
    phase.store(2);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    phase.store(3);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    printf("{\"mark\":\"stop\"}\n");
    fflush(stdout);
    for (auto &t : lanes) {
        t.join();
    }

    // Idle connections still open: a read that finds nothing to read yet
    // (session tickets sent after the handshake are taken on the way).
    int idle_alive = 0;
    for (auto &c : idle) {
        fcntl(c->fd, F_SETFL, fcntl(c->fd, F_GETFL) | O_NONBLOCK);
        char b[256];
        int got = SSL_read(c->ssl.get(), b, sizeof b);
        if (got <= 0 && SSL_get_error(c->ssl.get(), got) == SSL_ERROR_WANT_READ) {
            idle_alive++;
        }
    }

    std::vector<uint32_t> all;
    uint64_t reqs = 0, errs = 0;
    for (auto &r : results) {
        reqs += r.requests;
        errs += r.errors;
        all.insert(all.end(), r.lat_us.begin(), r.lat_us.end());
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) -> uint32_t {
        if (all.empty()) {
            return 0;
        }
        size_t i = static_cast<size_t>(p * static_cast<double>(all.size() - 1) + 0.5);
        return all[std::min(i, all.size() - 1)];
    };
    printf("{\"requests\":%llu,\"errors\":%llu,\"seconds\":%.3f,\"p50_us\":%u,\"p99_us\":%u,\"p999_us\":%u,"
           "\"idle_opened\":%d,\"idle_alive\":%d}\n",
           static_cast<unsigned long long>(reqs), static_cast<unsigned long long>(errs), secs, pct(0.50),
           pct(0.99), pct(0.999), idle_opened, idle_alive);
    idle.clear();
    SSL_CTX_free(ctx);
    return 0;
}
