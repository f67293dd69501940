// termsim as a real process: on a TCP port it picked itself and on a
// pseudo-terminal, answering a handle of the device library; its record is
// read back by Python's json module.
#include "kestrix_fixture.h"
#include "messaging.h"
#include "tcpx.h"
#include "termsim.h"
#include <q_test_paths.h>

#include <corlane/tls.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using kt::Calls;

namespace {
using kt::fan_create;

// A termsim child with its stdout on a pipe.
struct Child {
    // A value of -1 means there is no child left to reap. wait() and stop() both put it back, so a
    // pid the system may have given to another process is never signalled or waited for a second
    // time.
    pid_t pid = -1;
    // Owns the reading end of the pipe once start() has wrapped it; stop() closes it and sets it
    // back to null.
    FILE *out = nullptr;

    // errors: a file that takes the child's standard error ("": inherited).
    bool start(const std::vector<std::string> &args, const std::string &errors = "") {
        int p[2];
        if (pipe(p) != 0) {
            return false;
        }
        // Everything the child needs is made before the fork: the loop
        // thread may hold the allocator's lock at that moment.
        static std::string bin = q_binary_dir() + "/bin/termsim";
        // The vector holds bare pointers into bin and args. That is enough because execv runs in
        // the forked child, whose copy of both strings is intact until the new program replaces
        // it.
        std::vector<char *> argv;
        argv.push_back(bin.data());
        for (const auto &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        // execv finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        // Truncating lets a test use one path for several children and read only the latest one's
        // errors. The file exists from here on, even if the child writes nothing.
        int err_fd = errors.empty() ? -1 : ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            if (err_fd >= 0) {
                dup2(err_fd, 2);
            }
            close(p[0]);
            close(p[1]);
            execv(bin.c_str(), argv.data());
            // Reached only if execv failed. _exit leaves out the exit handlers and stdio buffers
            // copied from the test process, which would otherwise run or be flushed twice. start()
            // has still returned true in the parent, so such a failure shows as an empty first
            // line and an exit status of 127.
            _exit(127);
        }
        // While the parent held this writing end, the pipe would never report its end, and a read
        // after the child's exit would block for good.
        close(p[1]);
        if (err_fd >= 0) {
            close(err_fd);
        }
        // The stream takes over p[0], so fclose in stop() closes the descriptor as well.
        out = fdopen(p[0], "r");
        return pid > 0;
    }
    // The first line: the port or the pty path, once it is ready.
    std::string first_line() {
        char buf[256] = "";
        // Blocks until the child has printed a line, which makes this the tests' wait for a ready
        // terminal. An empty result means that the child ended, or closed its output, without
        // printing.
        if (std::fgets(buf, sizeof buf, out) == nullptr) {
            return "";
        }
        std::string s = buf;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
            s.pop_back();
        }
        return s;
    }
    // Waits for the child to end by itself.
    int wait() {
        int status = -1;
        waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
    // Asks the child to end and returns its wait status. A child that has already ended but was
    // not reaped ignores the signal, and waitpid still gives its own exit status. A second call
    // finds pid at -1 and out at null and does nothing.
    int stop() {
        // Stays -1 when there was no child to reap; on Linux WIFEXITED is false for that value, so
        // a test cannot take it for a normal exit.
        int status = -1;
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, &status, 0);
            pid = -1;
        }
        if (out != nullptr) {
            std::fclose(out);
            out = nullptr;
        }
        return status;
    }
    // An ASSERT that fails returns from the test at once; the destructor then still ends the child
    // and closes the pipe.
    ~Child() { stop(); }
};

// Gives each test a scratch directory and a fake driver behind the device type, so that handles
// made by open() talk to the termsim child through the device library.
class Process : public kt::LoopTest {
  protected:
    std::string dir;

    void SetUp() override {
        kt::LoopTest::SetUp();
        QD_test_set_driver(QD_DEV_TYPE_INGENICO_RBA, fan_create, 0x3ff);
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/termsim_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
        kt::LoopTest::TearDown();
    }

    // Sends each request and takes one reply for it.
    std::vector<std::string> exchange(QD_t *h, const std::vector<std::string> &requests) {
        std::vector<std::string> got;
        for (const auto &r : requests) {
            // One more than is already in hand: with one reply taken, the second request waits for
            // a total of two. A request is therefore queued only after the previous one was
            // answered or its ten seconds ran out. A missing reply leaves the list short, and the
            // caller's comparison fails.
            size_t want = got.size() + 1;
            // The lambdas capture by reference and got is read right after them, so this method
            // relies on on_loop returning only once the lambda has run.
            on_loop(h, [&] { QD_messaging_add_message(h, r.data(), r.size()); });
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
                on_loop(h, [&] {
                    while (Q_parser_t *m = QD_messaging_fan_get_message(h, nullptr)) {
                        // Built from pointer and length because a payload may contain zero bytes.
                        // The text is copied before the message is destroyed, which is this
                        // caller's duty.
                        got.emplace_back(reinterpret_cast<const char *>(Q_parser_data(m)), Q_parser_len(m));
                        Q_parser_destroy(m);
                    }
                });
            }
        }
        return got;
    }

    // Uses EXPECT throughout, since the ASSERT macros return without a value and cannot stand in a
    // function that returns a handle. The caller destroys the handle.
    QD_t *open(QD_conn_t conn, const std::string &location) {
        QD_t *h = QD_create(conn, QD_DEV_TYPE_INGENICO_RBA, location.c_str(), nullptr, 0);
        EXPECT_NE(h, nullptr);
        // The callback writes into this local object, so the method must wait for the open's
        // result before it returns.
        Calls o;
        char e[128] = "";
        EXPECT_EQ(QD_open(h, Calls::cb, &o, e, sizeof e), QD_RESULT_SUCCESS) << e;
        EXPECT_TRUE(o.wait(1));
        EXPECT_EQ(o.at(0).code, QD_RESULT_SUCCESS);
        return h;
    }
};

TEST_F(Process, ScriptOnPortZeroAnswersAHandleAndRecordsJsonLines) {
    std::string script = dir + "/login.json";
    std::string record = dir + "/record.jsonl";
    {
        // The inner scope closes the stream, so the whole script is on disk before the child
        // starts reading it.
        std::ofstream f(script);
        // The raw string passes both backslashes on to JSON, which reduces them to one. The
        // pattern is then 24\..* with a literal dot, and it matches 24.HELLO.
        f << R"({"codec": "stx", "steps": [
              {"expect": "01.0000"},
              {"send": "01.00000000", "split": 3, "split_pause_ms": 1},
              {"expect_re": "24\\..*"},
              {"send": "24.0"}]})";
    }
    Child c;
    ASSERT_TRUE(c.start({"--listen", "127.0.0.1:0", "--script", script, "--record", record}));
    std::string port = c.first_line();
    ASSERT_FALSE(port.empty());
    // atoi gives 0 for text that is no number, so this also catches a message printed in place of
    // the port.
    ASSERT_NE(std::atoi(port.c_str()), 0) << port;
    QD_t *h = open(QD_CONN_IP, "127.0.0.1:" + port);
    EXPECT_EQ(exchange(h, {"01.0000", "24.HELLO"}), (std::vector<std::string>{"01.00000000", "24.0"}));
    destroy(h);
    // The child is reaped before its record is opened, so nothing is still being written when
    // Python reads it.
    int status = c.stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Every line is JSON with t, dir and data; the four messages are there.
    std::string check =
        "python3 -c \"import json,sys\n"
        "rows=[json.loads(l) for l in open(sys.argv[1])]\n"
        "assert all(set(r)>={'t','dir','data'} and r['dir'] in ('rx','tx') for r in rows), rows\n"
        "d=[(r['dir'],r['data']) for r in rows if 'kind' not in r]\n"
        "assert d==[('rx','01.0000'),('tx','01.00000000'),('rx','24.HELLO'),('tx','24.0')], d\n"
        "\" '" +
        record + "'";
    // A failed assert makes Python exit with 1, which system() reports as a nonzero value. Rows
    // with a kind member are left out of the comparison, so only the messages themselves must
    // match in order.
    EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST_F(Process, EchoOnAPty) {
    Child c;
    ASSERT_TRUE(c.start({"--pty", "--type", "echo"}));
    std::string path = c.first_line();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; any other path gives npos.
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    QD_t *h = open(QD_CONN_SERIAL, path);
    EXPECT_EQ(exchange(h, {"ping", std::string(300, 'x')}),
              (std::vector<std::string>{"ping", std::string(300, 'x')}));
    destroy(h);
    int status = c.stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Process, EchoOverTls) {
    char err[256] = "";
    char *cert = nullptr, *key = nullptr;
    ASSERT_TRUE(Q_tls_gen_selfsigned("localhost", "test", nullptr, 0, nullptr, 0, 3600, 2048, &cert, &key,
                                     err, sizeof err))
        << err;
    std::string cert_path = dir + "/cert.pem", key_path = dir + "/key.pem";
    // Each temporary stream is closed at the end of its statement, so both files are complete
    // before the child opens them.
    std::ofstream(cert_path) << cert;
    std::ofstream(key_path) << key;
    Q_free(cert);
    Q_free_secret(key, static_cast<size_t>(-1));
    Child c;
    ASSERT_TRUE(c.start(
        {"--listen", "127.0.0.1:0", "--tls", "--cert", cert_path, "--key", key_path, "--type", "echo"}));
    std::string port = c.first_line();
    ASSERT_NE(std::atoi(port.c_str()), 0) << port;
    QD_t *h = open(QD_CONN_TLS, "127.0.0.1:" + port);
    EXPECT_EQ(exchange(h, {"secure"}), (std::vector<std::string>{"secure"}));
    destroy(h);
    int status = c.stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Process, MismatchIsReportedWithTheStep) {
    std::string script = dir + "/s.json";
    std::string record = dir + "/r.jsonl";
    {
        std::ofstream f(script);
        f << R"({"steps": [{"expect": "A"}]})";
    }
    Child c;
    ASSERT_TRUE(c.start({"--listen", "127.0.0.1:0", "--script", script, "--record", record}));
    std::string port = c.first_line();
    QD_t *h = open(QD_CONN_IP, "127.0.0.1:" + port);
    // Queued directly and not through exchange(), which would spend its ten seconds waiting for a
    // reply that a mismatch never brings.
    on_loop(h, [&] { QD_messaging_add_message(h, "B", 1); });
    // The failure note is the record's last line once the session ends.
    std::string check = "python3 -c \"import json,sys,time\n"
                        "for i in range(2000):\n"
                        "  rows=[json.loads(l) for l in open(sys.argv[1])]\n"
                        "  f=[r for r in rows if r['dir']=='fail']\n"
                        "  if f: break\n"
                        "  time.sleep(0.01)\n"
                        "assert f and f[0]['data']=='step 1: expected 41, received 42', rows\n"
                        "\" '" +
                        record + "'";
    // The child writes the note in its own time, so Python reads the record again up to 2000
    // times, 0.01 seconds apart, or about 20 seconds. The bytes are named in hex: A is 41 and B is
    // 42.
    EXPECT_EQ(std::system(check.c_str()), 0);
    destroy(h);
    int status = c.stop();
    ASSERT_TRUE(WIFEXITED(status));
    // Status 1 sets a failed script apart from 0 for a normal end and 2 for refused options or
    // profiles.
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

std::string slurp(const std::string &path) {
    std::string s;
    termsim::read_file(path, s);
    return s;
}

// --help prints the usage on standard output and ends with status 0; a
// refused option ends with status 2, the reason and the usage on standard
// error.  The types and codecs the help names are those termsim makes.
TEST_F(Process, HelpAndRefusedOptions) {
    // An empty out_starts or err_starts demands that the stream be empty; it does not mean that
    // the output is ignored.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_starts, err_starts;
    } cases[] = {
        {{"--help"}, 0, "usage: termsim (--listen", ""},
        {{"-h"}, 0, "usage: termsim (--listen", ""},
        {{"--pty", "--help"}, 0, "usage: termsim (--listen", ""},
        {{"--bogus"}, 2, "", "termsim: unknown option --bogus\nusage: termsim (--listen"},
        {{"--listen"}, 2, "", "termsim: missing value of --listen\nusage: termsim (--listen"},
    };
    std::string help;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::string errors = dir + "/err.txt";
        Child child;
        ASSERT_TRUE(child.start(c.args, errors));
        std::string out;
        char buf[512];
        // The output is read to its end before the child is waited for. The other way round, a
        // child blocked on a full pipe would never exit.
        while (std::fgets(buf, sizeof buf, child.out) != nullptr) {
            out += buf;
        }
        int status = child.wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(out.substr(0, c.out_starts.size()), c.out_starts) << out;
        EXPECT_EQ(out.empty(), c.out_starts.empty()) << out;
        std::string err = slurp(errors);
        EXPECT_EQ(err.substr(0, c.err_starts.size()), c.err_starts) << err;
        EXPECT_EQ(err.empty(), c.err_starts.empty()) << err;
        // Only the first case has --help as its first argument, so the text kept for the checks
        // below comes from that run.
        if (c.args[0] == "--help") {
            help = out;
        }
    }
    // "--type NAME  a simulated terminal: a, b,\n   c\n" and "--codec NAME  the framing: x, y or z\n".
    auto names = [&](const std::string &option, const std::string &lead) {
        std::vector<std::string> got;
        size_t at = help.find(option);
        // The lead is searched for only after the option, so the same word earlier in the help
        // cannot match. If either is missing, the result is an empty list.
        at = at == std::string::npos ? at : help.find(lead, at);
        if (at == std::string::npos) {
            return got;
        }
        std::string word;
        for (size_t i = at + lead.size(); i < help.size() && help.compare(i, 4, "\n  -") != 0; i++) {
            char ch = help[i];
            // The cast is needed because isalnum is undefined for negative char values. The
            // underscore counts as part of a name.
            if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') {
                word += ch;
            } else if (!word.empty()) {
                if (word != "or") {
                    got.push_back(word);
                }
                word.clear();
            }
        }
        return got;
    };
    std::vector<std::string> types = names("--type NAME", "terminal:");
    // Without a lower bound an empty list would pass, because the loop below would then check
    // nothing.
    EXPECT_GE(types.size(), 10u) << help;
    for (const std::string &t : types) {
        EXPECT_NE(termsim::make_behaviour(t), nullptr) << t;
    }
    std::vector<std::string> codecs = names("--codec NAME", "framing:");
    EXPECT_GE(codecs.size(), 5u) << help;
    for (const std::string &k : codecs) {
        EXPECT_NE(termsim::make_codec(k), nullptr) << k;
    }
}

// A profile that cannot be read ends any terminal type at once: status 2,
// the file, where and what on standard error, and no port printed.
TEST_F(Process, RefusedProfileEndsWithStatusTwo) {
    struct Case {
        const char *type, *json, *fault;
    } cases[] = {
        {"echo", R"({"reboot": "B", "colour": 1})", "profile: unknown member \"colour\""},
        {"echo", R"({"link": "serial"})", "profile.link: unknown link \"serial\""},
        {"rba", R"({"link": "hid", "report_size": 5000})", "profile.report_size: not 3 to 1024 bytes"},
        {"upp", R"({"cards": [{"kind": "chop"}]})", "profile.cards[0].kind: unknown card kind \"chop\""},
        {"tcpx", R"({"key_mode": "X"})", "profile.key_mode: not one of M, S, U, 2 and 3"},
        {"tcpx", R"({"faults": {"60": {"twice": true}}})", "profile.faults.60: unknown member \"twice\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        std::string profile = dir + "/p.json", errors = dir + "/err.txt";
        // Opening the stream truncates the previous case's profile, and the end of the statement
        // closes it before the child starts.
        std::ofstream(profile) << c.json;
        Child child;
        ASSERT_TRUE(child.start({"--listen", "127.0.0.1:0", "--type", c.type, "--profile", profile}, errors));
        // The pipe reached its end without a line, so no port was announced.
        EXPECT_EQ(child.first_line(), "");
        int status = child.wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        // The whole text is compared, so unlike a refused option a refused profile must not be
        // followed by the usage.
        EXPECT_EQ(slurp(errors), "termsim: " + profile + ": " + c.fault + "\n");
    }
}

// The echo terminal on the program: its profile's HID link, a binary codec
// whose every byte value comes back and is recorded as hex, and its store
// written at the end.
TEST_F(Process, EchoTakesAProfileRecordsBytesAsHexAndKeepsItsState) {
    std::string profile = dir + "/p.json", record = dir + "/r.jsonl", state = dir + "/s.json";
    std::ofstream(profile) << R"({"link": "hid", "report_size": 64})";
    Child c;
    ASSERT_TRUE(c.start({"--listen", "127.0.0.1:0", "--type", "echo", "--profile", profile, "--codec", "raw",
                         "--record", record, "--state", state}));
    std::string port = c.first_line();
    ASSERT_NE(std::atoi(port.c_str()), 0) << port;
    std::string err;
    int fd = termsim::tcp_connect("127.0.0.1", static_cast<uint16_t>(std::atoi(port.c_str())), err);
    ASSERT_GE(fd, 0) << err;
    // The host must cut its bytes into reports as the terminal does, so 64 here has to agree with
    // report_size in the profile. The descriptor passes to the transport but is still polled
    // directly below, so the transport must live until that loop is done.
    auto host = termsim::hid_transport(termsim::fd_transport(fd), 64, 64);
    std::string all;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    ASSERT_TRUE(host->write(all));
    std::string back;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (back.size() < all.size() && std::chrono::steady_clock::now() < end) {
        pollfd pf{fd, POLLIN, 0};
        // The result is not looked at: the read follows a timeout too, and the ten milliseconds
        // only keep the loop from spinning until its deadline.
        poll(&pf, 1, 10);
        host->read(back);
    }
    EXPECT_EQ(back, all);
    host.reset();
    int status = c.stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // However the reads fell, the messages each way add up to the bytes, and
    // the store counts them and holds the last.
    std::string check =
        "python3 -c \"import json,sys\n"
        "rows=[json.loads(l) for l in open(sys.argv[1])]\n"
        "assert rows and all('data' not in r and set(r)=={'t','dir','hex'} for r in rows), rows\n"
        "for d in ('rx','tx'):\n"
        "  assert b''.join(bytes.fromhex(r['hex']) for r in rows if r['dir']==d)==bytes(range(256)), d\n"
        "st=json.load(open(sys.argv[2]))\n"
        "rx=[r for r in rows if r['dir']=='rx']\n"
        "assert st=={'messages': len(rx), 'last': rx[-1]['hex']}, st\n"
        "\" '" +
        record + "' '" + state + "'";
    // Had the bytes arrived as five messages, the store would have to say 5 and hold the fifth
    // one's hex. The exact set of members also means that no row with a kind may appear in this
    // record.
    EXPECT_EQ(std::system(check.c_str()), 0);
}

// The TCPX terminal on the program, without a profile: on a port it
// picked and on a pty it prints where it is and answers; its record keeps
// packed payloads as they crossed.
TEST_F(Process, TcpxOnAPortAndAPty) {
    // The braces build a string from single byte values, so its zero bytes are kept where a plain
    // literal would end at the first one. With the 24 letters the payload has 29 bytes before
    // packing. The packed text is later passed to Python in single quotes, so it must contain
    // neither a quote nor a zero byte.
    const std::string open_session =
        "F1." + termsim::tcpx::pack(std::string{0, 27, 2, 0, 1} + std::string(24, 'x'));
    for (bool over_pty : {false, true}) {
        SCOPED_TRACE(over_pty ? "pty" : "tcp");
        // Each pass has a record of its own, so the rows compared at its end come from that pass
        // alone.
        std::string record = dir + (over_pty ? "/tcpx_pty.jsonl" : "/tcpx_tcp.jsonl");
        std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
        if (over_pty) {
            args = {"--pty"};
        }
        for (const char *a : {"--type", "tcpx", "--record"}) {
            args.emplace_back(a);
        }
        args.push_back(record);
        Child c;
        ASSERT_TRUE(c.start(args));
        std::string where = c.first_line();
        if (over_pty) {
            ASSERT_EQ(where.rfind("/dev/pts/", 0), 0u) << where;
        } else {
            ASSERT_NE(std::atoi(where.c_str()), 0) << where;
        }
        QD_t *h = open(over_pty ? QD_CONN_SERIAL : QD_CONN_IP, over_pty ? where : "127.0.0.1:" + where);
        std::vector<std::string> got = exchange(h, {"5D.3", open_session});
        // exchange() may return fewer replies after a timeout, so the count is asserted before the
        // list is indexed.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], "5D.0 iPP320");
        EXPECT_EQ(got[1], "F1." + termsim::tcpx::pack(termsim::tcpx::Vega::sync_answer(2, 0)));
        destroy(h);
        int status = c.stop();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        std::string check = "python3 -c \"import json,sys\n"
                            "rows=[json.loads(l) for l in open(sys.argv[1])]\n"
                            "d=[r['data'] for r in rows if r['dir']=='rx' and 'kind' not in r]\n"
                            "assert d==['5D.3', sys.argv[2]], d\n"
                            "\" '" +
                            record + "' '" + open_session + "'";
        // Only received messages are compared, and the second must equal the packed text that was
        // sent, not its unpacked bytes.
        EXPECT_EQ(std::system(check.c_str()), 0);
    }
}

} // namespace
