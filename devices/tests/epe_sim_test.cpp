// The EPE backend against termsim's simulated EPE terminal over loopback
// TCP: requests and replies on one kept-alive connection, a closing reply
// and the reconnect on the next request, and the replies the backend
// refuses.
#include "epe.h"
#include "epe_fixture.h"
#include "image_test_util.h"
#include <q_test_paths.h>

#include <memory>

using kt::Calls;

namespace {

// The requests of one operation, each read in turn (or left unread).
struct Req {
    // Not explicit, so a braced list of strings in a test turns into requests.
    // {"platform/sysinfo"} alone is a GET whose reply is read, a second string makes it a file
    // put, and a third value of false leaves the reply unread.
    Req(const char *p, std::string b = "", bool r = true) : path(p), body(std::move(b)), read(r) {}
    std::string path;
    std::string body; // a file put of these bytes to path when not empty
    bool read;
};
// Progress lives here and not in locals of step_state, because that function returns whenever it
// has to wait and starts from its top when it is entered again.
struct Plan {
    std::vector<Req> reqs;
    size_t at = 0;
    // True while the request at index at is out and its reply is still awaited.
    bool sent = false;
};
// The one plan shared by run(), which fills it before the operation starts, and step_state, which
// walks through it.
Plan &plan() {
    static Plan p;
    return p;
}

// The single state of the test's machine. It works through the plan in a loop and leaves it early
// only to wait or on a failure. Entered again after a wait, it picks up at p.at and uses p.sent to
// tell whether to send or to go on receiving.
int step_state(void *d, uint64_t *next) {
    auto *h = static_cast<QD_t *>(d);
    Plan &p = plan();
    while (p.at < p.reqs.size()) {
        const Req &r = p.reqs[p.at];
        if (!p.sent) {
            // An empty body selects the GET, so a put of an empty file cannot be expressed in a
            // plan. The path is also passed as the last argument, the name that shows up in error
            // texts such as "Failed to receive platform/sysinfo: ...".
            int s = r.body.empty() ? QD_epe_send_get(h, next, r.path.c_str(), nullptr, 5000, r.path.c_str())
                                   : QD_epe_send_file_put_raw(h, next, r.path.c_str(), r.body.data(),
                                                              r.body.size(), 5000, r.path.c_str());
            if (s != EPE_SENT) {
                // On EPE_WAIT p.sent is still false, so the next entry makes the same send call
                // again.
                return s == EPE_WAIT ? Q_SM_WAIT : Q_SM_ERROR;
            }
            // Set before receiving, as a wait for the reply comes back through the top of the loop
            // and would otherwise send the request twice.
            p.sent = true;
            // The reply stays on the connection for the next send to deal with, and the result
            // gets no keys for this index.
            if (!r.read) {
                p.at++;
                p.sent = false;
                continue;
            }
        }
        QD_epe_response_t resp = QD_epe_receive(h, next, true, r.path.c_str());
        if (resp.result == EPE_WAIT) {
            return Q_SM_WAIT;
        }
        if (resp.result != EPE_SENT) {
            QD_epe_response_clean(&resp);
            return Q_SM_ERROR;
        }
        // Created at the first reply that is read; later replies of the same operation add to it.
        if (h->result_dict == nullptr) {
            h->result_dict = Q_hash_dict_create(16, 75, 0);
        }
        Q_hash_dict_t *out = h->result_dict;
        // The request's index keeps equal keys of different replies apart: Platform.Serial from
        // the first request becomes 0.Platform.Serial, and response from the second becomes
        // 1.response.
        std::string prefix = std::to_string(p.at) + ".";
        Q_hash_dict_insert_fmt(out, (prefix + "status").c_str(), "%d", resp.status);
        // A reply without values still leaves its status behind.
        for (size_t i = 0; resp.values != nullptr && i < Q_hash_dict_count(resp.values); ++i) {
            Q_hash_dict_insert(out, (prefix + Q_hash_dict_key_at(resp.values, i)).c_str(),
                               Q_hash_dict_value_at(resp.values, i));
        }
        QD_epe_response_clean(&resp);
        p.at++;
        p.sent = false;
    }
    // Reached only when the whole plan is through; the error returns above leave the result alone.
    h->result = QD_RESULT_SUCCESS;
    return Q_SM_DONE;
}

class EpeSim : public kt::LoopTest {
  protected:
    std::unique_ptr<termsim::epe::Terminal> term;
    std::unique_ptr<termsim::Listener> listener;
    std::unique_ptr<termsim::Runner> runner;
    QD_t *h = nullptr;

    void SetUp() override {
        kt::LoopTest::SetUp();
        term = std::make_unique<termsim::epe::Terminal>();
        std::string err;
        // Port 0 lets the system pick a free port, which is then read back from the listener to
        // build the handle's location.
        listener = termsim::tcp_listen("127.0.0.1", 0, err);
        ASSERT_NE(listener, nullptr) << err;
        runner = std::make_unique<termsim::Runner>(*term, termsim::accept_links(*listener));
        std::string loc = "127.0.0.1:" + std::to_string(listener->port);
        h = QD_create(QD_CONN_IP, QD_DEV_TYPE_EQUINOX_EPE, loc.c_str(), nullptr, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
        // The open's own exchanges are not under test here.
        h->slots.open = nullptr;
        Calls o;
        char e[128] = "";
        ASSERT_EQ(QD_open(h, Calls::cb, &o, e, sizeof e), QD_RESULT_SUCCESS) << e;
        ASSERT_TRUE(o.wait(1));
        ASSERT_EQ(o.at(0).code, QD_RESULT_SUCCESS) << o.at(0).error;
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped at a failed assertion, so the handle may not exist
        // yet.
        if (h != nullptr) {
            rbat::destroy_handle(h);
            rbat::handles_freed(loop);
        }
        // The runner was built on *term and *listener, so it goes while both are still there.
        runner.reset();
        kt::LoopTest::TearDown();
    }
    // Runs the requests as one operation on the handle and blocks until its callback has answered.
    // The fresh Plan resets the index and the sent flag left by an earlier run in the same test.
    Calls::Call run(std::vector<Req> reqs) {
        plan() = Plan();
        plan().reqs = std::move(reqs);
        Calls c;
        on_loop(h, [&] {
            // A failed assertion here leaves only the lambda; run() then goes on to the wait
            // below.
            ASSERT_EQ(QD_op_start(h, true, "exchange", nullptr), QD_RESULT_SUCCESS);
            Q_state_machine_t *m = Q_state_machine_create(0, "exchange", 0);
            Q_state_machine_insert_state(m, 1, "steps", step_state);
            h->sm = m;
            QD_op_run(h, Calls::cb, &c);
        });
        // EXPECT and not ASSERT, since ASSERT needs a function returning void. Without an answer
        // the caller gets a made-up call with the error "no answer".
        EXPECT_TRUE(c.wait(1));
        return c.count() > 0 ? c.at(0) : Calls::Call{QD_RESULT_NONE, "no answer", ""};
    }
    std::string log() {
        char *t = QD_dev_logging_get_buffer(h);
        std::string s = t != nullptr ? t : "";
        Q_free(t);
        return s;
    }
};

// Looks up key in the callback's dictionary text, which is a row of key=value entries separated by
// ';'. A missing key and an empty value both give "".
std::string value_of(const Calls::Call &c, const std::string &key) {
    std::string k = key + "=";
    size_t at = c.dict.find(k);
    // A hit counts only at the start of an entry. In "11.response=5;1.response=0" the search for
    // "1.response=" first hits index 1, which follows a '1' and is skipped, then index 14, which
    // follows the ';' and yields "0".
    while (at != std::string::npos && at > 0 && c.dict[at - 1] != ';') {
        at = c.dict.find(k, at + 1);
    }
    if (at == std::string::npos) {
        return "";
    }
    // For the last entry end is npos, and substr cuts the oversized length at the end of the text.
    size_t end = c.dict.find(';', at);
    return c.dict.substr(at + k.size(), end - at - k.size());
}

TEST_F(EpeSim, ExchangesOnOneKeptAliveConnection) {
    // The put takes the plain file name, while the get carries it as a query value with the slash
    // and the space escaped. The 404 is an ordinary reply here: its status is recorded and the
    // operation still succeeds.
    Calls::Call r = run({{"platform/sysinfo"},
                         {"pinpad/files/a b.txt", "first line"},
                         {"file/get?path=pinpad%2Ffiles%2Fa%20b.txt"},
                         {"file/get?path=none"},
                         {"platform/date/get"}});
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(value_of(r, "0.Platform.Serial"), "EPE00001");
    EXPECT_EQ(value_of(r, "0.Apps.pinpad.Version"), "1.20.0");
    EXPECT_EQ(value_of(r, "1.response"), "0");
    EXPECT_EQ(value_of(r, "2.response"), "first line");
    EXPECT_EQ(value_of(r, "3.status"), "404");
    EXPECT_EQ(value_of(r, "4.response"), "0");
    EXPECT_EQ(runner->links(), 1);
}

TEST_F(EpeSim, ClosingReplyReconnectsOnTheNextRequest) {
    termsim::epe::Fault close;
    close.close = true;
    term->fault("platform/sysinfo", close);
    Calls::Call r = run({{"platform/sysinfo"}, {"platform/date/get"}});
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(value_of(r, "0.Platform.Model"), "LUXE6000");
    EXPECT_EQ(value_of(r, "1.response"), "0");
    // The first link ended with the closing reply, so the second request needed a new one.
    EXPECT_EQ(runner->links(), 2);
}

TEST_F(EpeSim, ChunkedRepliesAreReadAndBrokenOnesRefused) {
    termsim::epe::Fault chunked, no_length, error;
    chunked.chunked = true;
    no_length.no_length = true;
    error.status = 500;
    term->fault("platform/sysinfo", chunked);
    Calls::Call r = run({{"platform/sysinfo"}});
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(value_of(r, "0.Platform.Serial"), "EPE00001");

    term->fault("platform/sysinfo", no_length);
    r = run({{"platform/sysinfo"}});
    EXPECT_EQ(r.code, QD_RESULT_GENERICFAIL);
    // rfind with position 0 tests for a prefix; the wording after it is left open.
    EXPECT_EQ(r.error.rfind("Failed to receive platform/sysinfo: http error: ", 0), 0u) << r.error;

    term->fault("platform/date/get", error);
    r = run({{"platform/date/get"}});
    EXPECT_EQ(r.code, QD_RESULT_GENERICFAIL);
    EXPECT_EQ(r.error, "Failed to receive platform/date/get: http error: (500) Internal Server Error");
}

TEST_F(EpeSim, AnUnreadReplyIsDroppedBeforeTheNextRequest) {
    Calls::Call r = run({{"page/show?path=pole", "", false}, {"platform/date/get"}});
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(value_of(r, "1.response"), "0");
    EXPECT_FALSE(value_of(r, "1.date").empty());
    // The second reply alone would not show what became of the first one; the log buffer switched
    // on in SetUp does.
    EXPECT_NE(log().find("Discarded hanging response from previous write"), std::string::npos);
}

} // namespace

// The termsim program itself, driven by a Python client: the port alone on
// its first line, then sysinfo, a file round trip and a 404 on one
// kept-alive connection; a profile member it does not know ends it with 2.
TEST(EpeProgram, ListensAndAnswersOnOneConnection) {
    REQUIRE_TOOL("python3");
    testutil::TempDir tmp;
    // The client's ask() keeps bytes beyond Content-Length in buf for the next reply, as all four
    // requests share one socket. The uploaded file holds every byte value from 0 to 255, so any
    // text conversion on the way would show. A failed assert ends Python with a nonzero exit code.
    const std::string script = R"PY(
import json, socket, subprocess, sys
bin, tmp = sys.argv[1], sys.argv[2]
p = subprocess.Popen([bin, '--type', 'epe', '--listen', '127.0.0.1:0'], stdout=subprocess.PIPE, text=True)
try:
    line = p.stdout.readline()
    assert line.strip().isdigit() and line == line.strip() + '\n', repr(line)
    s = socket.create_connection(('127.0.0.1', int(line)), timeout=10)
    buf = b''
    def ask(req):
        global buf
        s.sendall(req)
        while b'\r\n\r\n' not in buf:
            buf += s.recv(4096)
        head, _, rest = buf.partition(b'\r\n\r\n')
        lines = head.decode().split('\r\n')
        n = int([l for l in lines if l.lower().startswith('content-length:')][0].split(':')[1])
        while len(rest) < n:
            rest += s.recv(4096)
        buf = rest[n:]
        return lines[0], rest[:n]
    status, body = ask(b'GET /cgi-bin/platform/sysinfo HTTP/1.1\r\nHost: t\r\n\r\n')
    info = json.loads(body)
    assert status == 'HTTP/1.1 200 OK' and info['Platform']['Serial'] == 'EPE00001', body
    data = bytes(range(256))
    status, body = ask(b'POST /cgi-bin/file/put?path=pinpad%2Ffiles%2Fb.bin HTTP/1.1\r\nContent-Length: 256\r\n\r\n' + data)
    assert status == 'HTTP/1.1 200 OK' and body == b'response=0\n', body
    status, body = ask(b'GET /cgi-bin/file/get?path=pinpad%2Ffiles%2Fb.bin HTTP/1.1\r\n\r\n')
    assert body == data, body
    status, body = ask(b'GET /cgi-bin/file/get?path=nothing HTTP/1.1\r\n\r\n')
    assert status == 'HTTP/1.1 404 Not Found', status
finally:
    p.terminate()
    p.wait()
open(tmp + '/bad.json', 'w').write('{"model": "LUXE6000", "colour": "red"}')
r = subprocess.run([bin, '--type', 'epe', '--listen', '127.0.0.1:0', '--profile', tmp + '/bad.json'],
                   capture_output=True, text=True, timeout=20)
assert r.returncode == 2 and 'colour' in r.stderr, (r.returncode, r.stderr)
print('ok')
)PY";
    testutil::write_file(tmp / "t.py", script.data(), script.size());
    std::string out;
    // The script gets the termsim binary and the temporary directory as its two arguments; its
    // output is printed if the exit code is not 0.
    EXPECT_EQ(testutil::run("python3 " + testutil::q(tmp / "t.py") + " " +
                                testutil::q(q_binary_dir() + "/bin/termsim") + " " + testutil::q(tmp.path()),
                            &out),
              0)
        << out;
}
