// The runner of a simulated terminal: serves it on its own thread over
// links that come and go (accepted connections, connections it makes to a
// host, a pseudo-terminal served again after each drop, one fixed link),
// and waits while the terminal is away after a reboot.
#include "termsim.h"

#include <chrono>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace termsim {

namespace {

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// On a runner's thread, its wake descriptor (readable once it is stopped);
// -1 elsewhere, where a source looks at its stop flag now and then instead.
thread_local int runner_wake = -1;

// How long a source may wait at once: without bound where a stop wakes it,
// else step_ms.
int wait_bound(int step_ms) {
    return runner_wake >= 0 ? -1 : step_ms;
}

// Waits until fd (-1: none) is readable, ms pass (-1: no bound) or the
// calling runner is stopped.  Whether fd is readable.
bool wait_readable(int fd, int ms) {
    pollfd pf[2] = {{fd, POLLIN, 0}, {runner_wake, POLLIN, 0}};
    return poll(pf, 2, ms) > 0 && pf[0].revents != 0;
}

Runner::Options serving(Handler &h) {
    Runner::Options o;
    o.terminal = &h;
    return o;
}

} // namespace

Runner::Runner(Handler &h, Source next) : Runner(std::move(next), serving(h)) {}

Runner::Runner(Source next, Options o) : next_(std::move(next)), o_(std::move(o)) {
    // Without one (out of descriptors) the sources look at the stop flag
    // in small steps.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    th_ = std::thread([this] { run(); });
}

void Runner::pause(int ms) {
    wait_readable(-1, ms);
}

int Runner::stop_fd() {
    return runner_wake;
}

void Runner::run() {
    runner_wake = wake_;
    while (!stop_) {
        std::unique_ptr<Transport> link = next_(stop_);
        if (!link) {
            break;
        }
        std::unique_ptr<Handler> own;
        Handler *h = o_.terminal;
        if (o_.fresh) {
            own = o_.fresh();
            h = own.get();
        }
        if (h->link().kind == Link::HID) {
            link = h->hid_link(std::move(link), h->link().report_size);
        }
        links_++;
        h->on_link(true);
        auto codec = make_codec(o_.codec.empty() ? h->codec() : o_.codec);
        Session s(*link, *codec, *h, o_.rec);
        s.run([this] { return stop_.load(); });
        h->on_link(false);
        if (h->failed()) {
            if (o_.rec != nullptr) {
                o_.rec->note("fail", h->failure());
            }
            if (o_.failed) {
                o_.failed(h->failure());
            }
        }
        if (o_.once) {
            break;
        }
        // A rebooting terminal is away until its time is up (on the
        // clock, which tests move by hand).
        while (!stop_ && now_ms() < h->down_until()) {
            pause_ms(1);
        }
    }
    done_ = true;
    if (o_.ended) {
        o_.ended();
    }
}

Runner::~Runner() {
    stop();
    if (wake_ >= 0) {
        close(wake_);
    }
}

void Runner::stop() {
    stop_ = true;
    if (wake_ >= 0) {
        // Never read: it stays readable, and every later wait ends at once.
        uint64_t one = 1;
        ssize_t n = write(wake_, &one, sizeof one);
        (void)n;
    }
    if (th_.joinable()) {
        th_.join();
    }
}

Runner::Source accept_links(Listener &l, Wrap wrap) {
    if (!wrap) {
        wrap = fd_transport;
    }
    return [&l, wrap](const std::atomic<bool> &stop) -> std::unique_ptr<Transport> {
        while (!stop) {
            if (wait_readable(l.fd, wait_bound(20))) {
                int fd = tcp_accept(l);
                if (fd < 0) {
                    continue;
                }
                if (auto t = wrap(fd)) {
                    return t;
                }
            }
        }
        return nullptr;
    };
}

Runner::Source connect_links(const std::string &host, uint16_t port) {
    return [host, port](const std::atomic<bool> &stop) -> std::unique_ptr<Transport> {
        while (!stop) {
            std::string err;
            int fd = tcp_connect(host, port, err);
            if (fd >= 0) {
                return fd_transport(fd);
            }
            Runner::pause(5);
        }
        return nullptr;
    };
}

Runner::Source one_link(std::unique_ptr<Transport> t) {
    auto held = std::make_shared<std::unique_ptr<Transport>>(std::move(t));
    return [held](const std::atomic<bool> &stop) -> std::unique_ptr<Transport> {
        if (*held) {
            return std::move(*held);
        }
        while (!stop) {
            wait_readable(-1, wait_bound(5));
        }
        return nullptr;
    };
}

Runner::Source pty_links(const Pty &pty) {
    auto first = std::make_shared<bool>(true);
    int master = pty.master;
    return [master, first](const std::atomic<bool> &stop) -> std::unique_ptr<Transport> {
        if (stop) {
            return nullptr;
        }
        // Back from a reboot, the terminal forgets what came in while it
        // was away.
        if (!*first) {
            tcflush(master, TCIFLUSH);
        }
        *first = false;
        int fd = dup(master);
        return fd >= 0 ? fd_transport(fd) : nullptr;
    };
}

} // namespace termsim
