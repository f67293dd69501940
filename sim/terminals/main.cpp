// termsim: a simulated card terminal on a real byte stream.  It listens on
// or connects to a TCP port (optionally TLS), or serves the device side of a
// pseudo-terminal; prints the port or the pty path alone on its first line
// once ready; answers with a behaviour module (--type) or plays a script
// (--script); an RBA or UPP terminal takes its profile from a JSON file
// (--profile); records every message as a JSON line (--record); writes what
// a terminal keeps as JSON when it ends (--state); and exits 0 on SIGTERM.
// See the termsim section of the top README.md.
#include "rba.h"
#include "termsim.h"

#include <chrono>
#include <thread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop_flag = 0;

void on_term(int) {
    stop_flag = 1;
}

int usage(const char *why) {
    std::fprintf(
        stderr,
        "termsim: %s\n"
        "usage: termsim (--listen HOST:PORT | --connect HOST:PORT | --pty) [--tls --cert F --key F]\n"
        "               (--type NAME [--profile FILE] | --script FILE) [--codec NAME] [--record FILE]\n"
        "               [--state FILE]\n",
        why);
    return 2;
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
        if (a == "--listen") {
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
    if (codec_name.empty()) {
        codec_name = script_path.empty() ? "stx" : script_codec;
    }
    if (!termsim::make_codec(codec_name)) {
        return usage(("unknown codec " + codec_name).c_str());
    }
    if (!type.empty() && !termsim::make_behaviour(type)) {
        return usage(("unknown type " + type).c_str());
    }
    const bool rba_family = type == "rba" || type == "upp";
    if (!profile_path.empty() && !rba_family) {
        return usage("--profile needs --type rba or --type upp");
    }
    // An RBA or UPP terminal: its profile, with the faults it plays.
    std::unique_ptr<termsim::rba::Terminal> rba_terminal;
    if (rba_family) {
        termsim::rba::Profile profile =
            type == "upp" ? termsim::rba::Profile::upp() : termsim::rba::sale_profile();
        std::map<std::string, termsim::rba::Fault> faults;
        if (!profile_path.empty() && !termsim::rba::load_profile(profile_path, profile, faults, err)) {
            std::fprintf(stderr, "termsim: %s: %s\n", profile_path.c_str(), err.c_str());
            return 2;
        }
        rba_terminal = std::make_unique<termsim::rba::Terminal>(profile);
        for (const auto &[id, f] : faults) {
            rba_terminal->fault(id, f);
        }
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

    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // One session per connection, one connection at a time: a terminal has
    // one host.  A script plays once per connection; a simulated terminal
    // lives as long as the program and keeps its store from one connection
    // to the next, as a real one does.
    std::unique_ptr<termsim::Handler> terminal;
    if (rba_terminal) {
        terminal = std::move(rba_terminal);
    } else if (!type.empty()) {
        terminal = termsim::make_behaviour(type);
    }
    auto *rba = dynamic_cast<termsim::rba::Terminal *>(terminal.get());
    // A terminal rebooting after "97." is away for a while before it can
    // be reached, or connects in, again.
    auto wait_rebooted = [&] {
        while (rba != nullptr && stop_flag == 0 && termsim::now_ms() < rba->down_until()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    auto serve = [&](std::unique_ptr<termsim::Transport> t) {
        auto codec = termsim::make_codec(codec_name);
        std::unique_ptr<termsim::Handler> player;
        if (type.empty()) {
            player = std::make_unique<termsim::Player>(script);
        }
        termsim::Handler *h = player ? player.get() : terminal.get();
        termsim::Session s(*t, *codec, *h, rec.get());
        s.run([] { return stop_flag != 0; });
        if (h->failed()) {
            std::fprintf(stderr, "termsim: %s\n", h->failure().c_str());
            if (rec) {
                rec->note("fail", h->failure());
            }
        }
        return !h->failed();
    };

    int rc = 0;
    if (pty) {
        termsim::Pty p;
        if (!termsim::open_pty(p, err)) {
            std::fprintf(stderr, "termsim: %s\n", err.c_str());
            return 1;
        }
        std::printf("%s\n", p.path.c_str());
        std::fflush(stdout);
        // A serial line is never hung up: a terminal that reboots goes
        // quiet on it, forgets what came in meanwhile, and answers again.
        do {
            int fd = dup(p.master);
            if (fd < 0 || !serve(termsim::fd_transport(fd))) {
                rc = 1;
                break;
            }
            wait_rebooted();
            tcflush(p.master, TCIFLUSH);
        } while (stop_flag == 0 && rba != nullptr);
        close(p.master);
        if (p.keep >= 0) {
            close(p.keep);
        }
    } else if (!connect_to.empty()) {
        std::string host;
        uint16_t port = 0;
        if (!split_hostport(connect_to, host, port)) {
            return usage("--connect takes HOST:PORT");
        }
        // A terminal that connects in does so again after every drop or
        // reboot, until it is told to stop.
        bool printed = false;
        while (stop_flag == 0) {
            int fd = termsim::tcp_connect(host, port, err);
            std::unique_ptr<termsim::Transport> t;
            if (fd >= 0) {
                t = tls ? termsim::tls_transport(fd, false, cert, key, err) : termsim::fd_transport(fd);
            }
            if (!t) {
                if (!printed || type.empty()) {
                    std::fprintf(stderr, "termsim: %s\n", err.c_str());
                    return 1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            if (!printed) {
                std::printf("%u\n", port);
                std::fflush(stdout);
                printed = true;
            }
            if (!serve(std::move(t))) {
                rc = 1;
            }
            if (type.empty()) {
                break; // a script plays once
            }
            wait_rebooted();
        }
    } else {
        std::string host;
        uint16_t port = 0;
        if (!split_hostport(listen_at, host, port)) {
            return usage("--listen takes HOST:PORT");
        }
        auto l = termsim::tcp_listen(host, port, err);
        if (!l) {
            std::fprintf(stderr, "termsim: %s\n", err.c_str());
            return 1;
        }
        std::printf("%u\n", l->port);
        std::fflush(stdout);
        while (stop_flag == 0) {
            int fd = termsim::tcp_accept(*l);
            if (fd < 0) {
                continue; // interrupted by the signal, or a failed accept
            }
            auto t = tls ? termsim::tls_transport(fd, true, cert, key, err) : termsim::fd_transport(fd);
            if (!t) {
                std::fprintf(stderr, "termsim: %s\n", err.c_str());
                continue;
            }
            if (!serve(std::move(t))) {
                rc = 1;
            }
            wait_rebooted();
        }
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
    return stop_flag != 0 && rc == 0 ? 0 : rc;
}
