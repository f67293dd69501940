// termsim: a simulated card terminal on a real byte stream.  It listens on
// or connects to a TCP port (optionally TLS), or serves the device side of a
// pseudo-terminal; prints the port or the pty path alone on its first line
// once ready; answers with a behaviour module (--type) or plays a script
// (--script); a terminal takes its profile from a JSON file (--profile);
// records every message as a JSON line (--record); writes what a terminal
// keeps as JSON when it ends (--state); and exits 0 on SIGTERM.  See
// docs/termsim.md.
#include "termsim.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop_flag = 0;
// Readable once the main thread has something to look at: a stop asked for
// by signal, or the runner's end.  Open to the end: a late signal still
// writes to it.
int wake_fd = -1;

void wake_main() {
    uint64_t one = 1;
    ssize_t n = write(wake_fd, &one, sizeof one);
    (void)n;
}

void on_term(int) {
    int saved = errno;
    stop_flag = 1;
    wake_main();
    errno = saved;
}

const char kUsage[] =
    "usage: termsim (--listen HOST:PORT | --connect HOST:PORT | --pty) [--tls --cert F --key F]\n"
    "               (--type NAME [--profile FILE] | --script FILE) [--codec NAME] [--record FILE]\n"
    "               [--state FILE]\n";

// A refused command line: the reason and the usage on standard error.
int usage(const char *why) {
    std::fprintf(stderr, "termsim: %s\n%s", why, kUsage);
    return 2;
}

// --help: the usage and what each option does, on standard output.
int help() {
    std::fputs(kUsage, stdout);
    std::fputs("\n"
               "  --listen HOST:PORT   take one connection at a time (port 0: a free one)\n"
               "  --connect HOST:PORT  dial the host, and again after every drop\n"
               "  --pty                serve the device side of a new pseudo-terminal\n"
               "  --tls                TLS over the TCP stream (--cert and --key: the server's)\n"
               "  --type NAME          a simulated terminal: echo, rba, upp, tcpx, xpi, pax, epe, neo,\n"
               "                       cros, spectrum_pro, augusta, epson_esc, star_line, seiko,\n"
               "                       generic_barcode, inateck\n"
               "  --profile FILE       the terminal's profile (JSON)\n"
               "  --script FILE        play a script (JSON) instead of a terminal\n"
               "  --codec NAME         the framing: stx, rba, tcpx, neo, nga or raw\n"
               "  --record FILE        append every message as a JSON line\n"
               "  --state FILE         write what the terminal keeps as JSON when termsim ends\n"
               "  --help               this help\n"
               "\n"
               "The first line on standard output is the port or the pty path, once ready;\n"
               "SIGTERM ends termsim.  More in docs/termsim.md.\n",
               stdout);
    return 0;
}

bool split_hostport(const std::string &s, std::string &host, uint16_t &port) {
    size_t c = s.rfind(':');
    if (c == std::string::npos) {
        return false;
    }
    host = s.substr(0, c);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    char *end = nullptr;
    long p = std::strtol(s.c_str() + c + 1, &end, 10);
    if (*end != '\0' || p < 0 || p > 65535) {
        return false;
    }
    port = static_cast<uint16_t>(p);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    std::string listen_at, connect_to, type, script_path, record_path, codec_name, cert, key, state_path,
        profile_path;
    bool pty = false, tls = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string &into) {
            if (i + 1 >= argc) {
                return false;
            }
            into = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--help" || a == "-h") {
            return help();
        } else if (a == "--listen") {
            ok = value(listen_at);
        } else if (a == "--connect") {
            ok = value(connect_to);
        } else if (a == "--pty") {
            pty = true;
        } else if (a == "--tls") {
            tls = true;
        } else if (a == "--cert") {
            ok = value(cert);
        } else if (a == "--key") {
            ok = value(key);
        } else if (a == "--type") {
            ok = value(type);
        } else if (a == "--script") {
            ok = value(script_path);
        } else if (a == "--record") {
            ok = value(record_path);
        } else if (a == "--codec") {
            ok = value(codec_name);
        } else if (a == "--state") {
            ok = value(state_path);
        } else if (a == "--profile") {
            ok = value(profile_path);
        } else {
            return usage(("unknown option " + a).c_str());
        }
        if (!ok) {
            return usage(("missing value of " + a).c_str());
        }
    }
    if ((listen_at.empty() ? 0 : 1) + (connect_to.empty() ? 0 : 1) + (pty ? 1 : 0) != 1) {
        return usage("give exactly one of --listen, --connect and --pty");
    }
    if (type.empty() == script_path.empty()) {
        return usage("give exactly one of --type and --script");
    }
    if (tls && pty) {
        return usage("--tls needs a TCP connection");
    }
    if (tls && !listen_at.empty() && (cert.empty() || key.empty())) {
        return usage("--tls with --listen needs --cert and --key");
    }

    termsim::Script script;
    std::string err, script_codec = "stx";
    if (!script_path.empty() && !termsim::load_script(script_path, script_codec, script, err)) {
        std::fprintf(stderr, "termsim: %s: %s\n", script_path.c_str(), err.c_str());
        return 2;
    }
    // A simulated terminal lives as long as the program and keeps its store
    // from one connection to the next, as a real one does; a script plays
    // once per connection.
    std::unique_ptr<termsim::Handler> terminal;
    if (!type.empty()) {
        terminal = termsim::make_behaviour(type);
        if (!terminal) {
            return usage(("unknown type " + type).c_str());
        }
    } else if (!profile_path.empty()) {
        return usage("--profile needs --type");
    }
    if (terminal) {
        terminal->set_serial_line(pty);
    }
    if (codec_name.empty()) {
        codec_name = terminal ? terminal->codec() : script_codec;
    }
    if (!termsim::make_codec(codec_name)) {
        return usage(("unknown codec " + codec_name).c_str());
    }
    if (!profile_path.empty() && !termsim::read_profile(profile_path, *terminal, err)) {
        std::fprintf(stderr, "termsim: %s: %s\n", profile_path.c_str(), err.c_str());
        return 2;
    }
    FILE *rec_file = nullptr;
    if (!record_path.empty()) {
        rec_file = std::fopen(record_path.c_str(), "a");
        if (rec_file == nullptr) {
            std::fprintf(stderr, "termsim: cannot open %s\n", record_path.c_str());
            return 2;
        }
    }
    std::unique_ptr<termsim::Recorder> rec;
    if (rec_file != nullptr) {
        rec = std::make_unique<termsim::Recorder>(rec_file);
    }

    // Without it (out of descriptors) the main thread looks every 10 ms.
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // One session per link, one link at a time: a terminal has one host.
    std::atomic<bool> failed{false};
    termsim::Runner::Options opt;
    opt.terminal = terminal.get();
    if (!terminal) {
        opt.fresh = [&script] { return std::make_unique<termsim::Player>(script); };
    }
    opt.codec = codec_name;
    opt.rec = rec.get();
    opt.failed = [&failed](const std::string &why) {
        std::fprintf(stderr, "termsim: %s\n", why.c_str());
        failed = true;
    };
    opt.ended = wake_main;
    termsim::Runner::Source source;
    termsim::Pty p;
    std::unique_ptr<termsim::Listener> listener;
    bool printed = false;
    if (pty) {
        if (!termsim::open_pty(p, err)) {
            std::fprintf(stderr, "termsim: %s\n", err.c_str());
            return 1;
        }
        std::printf("%s\n", p.path.c_str());
        std::fflush(stdout);
        // A serial line is never hung up: a terminal that reboots goes
        // quiet on it, forgets what came in meanwhile, and answers again.
        source = termsim::pty_links(p);
        opt.once = !terminal;
    } else if (!connect_to.empty()) {
        std::string host;
        uint16_t port = 0;
        if (!split_hostport(connect_to, host, port)) {
            return usage("--connect takes HOST:PORT");
        }
        // A terminal that connects in does so again after every drop or
        // reboot, until it is told to stop; a script plays once, and a
        // first connection that fails ends the program.
        opt.once = !terminal;
        source = [&, host, port](const std::atomic<bool> &stop) -> std::unique_ptr<termsim::Transport> {
            while (!stop) {
                std::string why;
                int fd = termsim::tcp_connect(host, port, why);
                std::unique_ptr<termsim::Transport> t;
                if (fd >= 0) {
                    t = tls ? termsim::tls_transport(fd, false, cert, key, why) : termsim::fd_transport(fd);
                }
                if (t && terminal) {
                    // A terminal connecting in may frame its link its own way.
                    t = terminal->dial_link(std::move(t));
                }
                if (t) {
                    if (!printed) {
                        std::printf("%u\n", port);
                        std::fflush(stdout);
                        printed = true;
                    }
                    return t;
                }
                if (!printed) {
                    std::fprintf(stderr, "termsim: %s\n", why.c_str());
                    failed = true;
                    return nullptr;
                }
                termsim::Runner::pause(100);
            }
            return nullptr;
        };
    } else {
        std::string host;
        uint16_t port = 0;
        if (!split_hostport(listen_at, host, port)) {
            return usage("--listen takes HOST:PORT");
        }
        listener = termsim::tcp_listen(host, port, err);
        if (!listener) {
            std::fprintf(stderr, "termsim: %s\n", err.c_str());
            return 1;
        }
        std::printf("%u\n", listener->port);
        std::fflush(stdout);
        source = termsim::accept_links(*listener, [&](int fd) -> std::unique_ptr<termsim::Transport> {
            if (!tls) {
                return termsim::fd_transport(fd);
            }
            std::string why;
            auto t = termsim::tls_transport(fd, true, cert, key, why);
            if (!t) {
                std::fprintf(stderr, "termsim: %s\n", why.c_str());
            }
            return t;
        });
    }
    {
        termsim::Runner runner(source, opt);
        while (stop_flag == 0 && !runner.done()) {
            // A signal writes after setting its flag, the runner after
            // done() holds: whatever ends the wait is seen above, and one
            // that came before it ends it at once.  EINTR looks again.
            pollfd pf{wake_fd, POLLIN, 0};
            poll(&pf, 1, wake_fd >= 0 ? -1 : 10);
        }
    }
    if (p.master >= 0) {
        close(p.master);
    }
    if (p.keep >= 0) {
        close(p.keep);
    }
    if (rec_file != nullptr) {
        std::fclose(rec_file);
    }
    if (!state_path.empty() && terminal) {
        if (FILE *f = std::fopen(state_path.c_str(), "w"); f != nullptr) {
            std::string st = terminal->state();
            std::fwrite(st.data(), 1, st.size(), f);
            std::fclose(f);
        }
    }
    // A stop by signal is a normal end; a failed script is not.
    return failed ? 1 : 0;
}
