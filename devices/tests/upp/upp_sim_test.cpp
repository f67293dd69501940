// A UPP handle against the termsim program's UPP terminal, a real process
// on a loopback port it picked, over TCP and over TLS: two opens, a full
// load and a credentials read; then the terminal's store, as the program
// writes it when it ends, is read by Python's json module.  The approval
// videos the driver ships are checked as WebM by mkvinfo.
#include "rba/rba_flows.h"
#include "rba/rba_int.h"
#include "support/kestrix_fixture.h"
#include "support/rba_test_util.h"
#include <q_test_paths.h>

#include <corlane/tls.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using kt::Calls;

namespace {

// A termsim child with its stdout on a pipe.
struct Child {
    // A pid of -1 means there is no child to signal. stop() tests for pid > 0, which also covers a
    // failed fork; kill() with -1 would reach every process this user may signal.
    pid_t pid = -1;
    FILE *out = nullptr;

    // Returns false when the pipe or the fork fails. A program that cannot be executed is not
    // noticed here: the child exits with 127 and the caller sees it as an empty first_line().
    bool start(const std::vector<std::string> &args) {
        int p[2];
        if (pipe(p) != 0) {
            return false;
        }
        // Everything the child needs is made before the fork.
        static std::string bin = q_binary_dir() + "/bin/termsim";
        // The pointers borrow from bin and from the caller's args, which must stay unchanged until
        // the fork has copied the address space. execv takes non-const pointers but does not write
        // through them, hence the const_cast below.
        std::vector<char *> argv;
        argv.push_back(bin.data());
        for (const auto &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            // Descriptor 1 becomes the pipe, so both original descriptors can go; the child keeps
            // the write end open through its stdout alone.
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            execv(bin.c_str(), argv.data());
            // _exit skips the exit handlers and stdio buffers copied from the test process, which
            // would otherwise run or be flushed a second time.
            _exit(127);
        }
        // The parent must drop its own write end, or first_line() would wait forever instead of
        // seeing end of file when the child dies without printing.
        close(p[1]);
        out = fdopen(p[0], "r");
        return pid > 0;
    }
    // Blocks until the child prints a line or closes its stdout; the latter gives an empty string.
    // The line end is stripped, so "4711\r\n" comes back as "4711".
    std::string first_line() {
        char buf[256] = "";
        if (std::fgets(buf, sizeof buf, out) == nullptr) {
            return "";
        }
        std::string s = buf;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
            s.pop_back();
        }
        return s;
    }
    // Gives the raw wait status, to be read with WIFEXITED and WEXITSTATUS, or -1 when there is no
    // child. The first call resets pid and out, so the destructor's call after an explicit stop()
    // does nothing.
    int stop() {
        int status = -1;
        if (pid > 0) {
            // The child is ended and reaped before the pipe is closed, so that its last output
            // does not meet a pipe without a reader.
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
    // A failed ASSERT leaves the test early; the child is still ended and reaped here.
    ~Child() { stop(); }
};

// ASSERT_TRUE returns from this helper alone: the test is marked failed, but payment_load() goes
// on with its next field.
void set(QD_load_t *l, const char *key, uint64_t field, const char *value, bool cless = false) {
    ASSERT_TRUE(QD_load_set_emvfield(l, key, field, value, cless)) << key << " " << field;
}

// The caller owns the result. Both tests destroy it as soon as QD_dev_set_ld returns, before its
// callback is waited for, so they rely on that call not needing the object afterwards.
QD_load_t *payment_load() {
    QD_load_t *l = QD_load_create();
    set(l, "", 2, "0840");
    set(l, "", 3, "0840");
    set(l, "", 8, "22");
    set(l, "", 9, "E0F8C8");
    set(l, "", 10, "F000F0A001");
    set(l, "", 31, "LD7001");
    set(l, "A0000000031010", 1, "VISA CREDIT");
    set(l, "A0000000041010", 1, "MASTERCARD");
    set(l, "A0000000031010", 6, "100.00", true);
    set(l, "A0000000651010", 6, "100.00", true);
    set(l, "A000000333010101", 6, "100.00", true);
    set(l, "A0000002771010", 6, "100.00", true);
    return l;
}

// One link to run a suite over. The name becomes the test's suffix, and in UppRoadLinks it also
// selects the transport, so "pty" is more than a label.
struct Link {
    const char *name;
    bool tls;
};

class UppProgram : public kt::LoopTest, public ::testing::WithParamInterface<Link> {
  protected:
    std::string dir;

    void SetUp() override {
        kt::LoopTest::SetUp();
        // A write to a terminal that has gone should come back as an error and not kill the test
        // process. The setting is process-wide, and an ignored signal stays ignored in the child
        // across execv.
        std::signal(SIGPIPE, SIG_IGN);
        QD_test_set_driver(QD_DEV_TYPE_INGENICO_UPP, nullptr, 0);
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/upp_sim_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        rbat::handles_freed(loop);
        // If mkdtemp failed, dir is empty and the command removes nothing.
        std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
        kt::LoopTest::TearDown();
    }
    // Real time on real sockets: each try waits up to 20 s.
    static Calls::Call wait(Calls &c, int tries = 3) {
        // Three tries make up to 60 s; the full loads ask for six, up to 120 s. The loop ends at
        // the first answer.
        bool got = false;
        for (int i = 0; i < tries && !got; ++i) {
            got = c.wait(1);
        }
        EXPECT_TRUE(got);
        // Without an answer the caller gets a stand-alone QD_RESULT_NONE, so its own check of the
        // code fails with "no answer" and at(0) is not called on an empty list.
        return c.count() > 0 ? c.at(0) : Calls::Call{QD_RESULT_NONE, "no answer", ""};
    }
    // Reads one value from "key=value;key=value". A hit counts at the start or right after ';':
    // for "pin" in "e_pin=1;pin=2" the hit at 2 follows '_' and is passed over, the one at 8 gives
    // "2". A missing key and an empty value both return "".
    static std::string value_of(const Calls::Call &c, const std::string &key) {
        std::string k = key + "=";
        size_t at = c.dict.find(k);
        while (at != std::string::npos && at > 0 && c.dict[at - 1] != ';') {
            at = c.dict.find(k, at + 1);
        }
        if (at == std::string::npos) {
            return "";
        }
        // For the last pair there may be no ';': end is then npos, the length comes out huge, and
        // substr cuts it at the end of the string.
        size_t end = c.dict.find(';', at);
        return c.dict.substr(at + k.size(), end - at - k.size());
    }
};

TEST_P(UppProgram, OpensLoadsAndReadsCredentials) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--type",
                                     "upp",      "--state",     dir + "/state.json"};
    if (GetParam().tls) {
        char err[256] = "";
        char *cert = nullptr, *key = nullptr;
        ASSERT_TRUE(Q_tls_gen_selfsigned("localhost", "test", nullptr, 0, nullptr, 0, 3600, 2048, &cert, &key,
                                         err, sizeof err))
            << err;
        // Each stream is a temporary, closed at the end of its statement, so both files are
        // complete on disk before the child opens them.
        std::ofstream(dir + "/cert.pem") << cert;
        std::ofstream(dir + "/key.pem") << key;
        Q_free(cert);
        Q_free_secret(key, static_cast<size_t>(-1));
        for (const char *a : {"--tls", "--cert"}) {
            args.push_back(a);
        }
        args.push_back(dir + "/cert.pem");
        args.push_back("--key");
        args.push_back(dir + "/key.pem");
    }
    Child child;
    ASSERT_TRUE(child.start(args));
    // With port 0 the number exists only after the bind, so reading the line also waits for the
    // child to get that far.
    std::string port = child.first_line();
    // atoi gives 0 for an empty or non-numeric line, so a child that failed to start stops the
    // test here.
    ASSERT_NE(std::atoi(port.c_str()), 0) << port;
    std::string location = "127.0.0.1:" + port;
    QD_t *h = QD_create(GetParam().tls ? QD_CONN_TLS : QD_CONN_IP, QD_DEV_TYPE_INGENICO_UPP, location.c_str(),
                        nullptr, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));

    // The first open identifies, configures and pushes the forms; the
    // second only checks the stored serial number.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Calls o;
        char err[128] = "";
        // An open can fail in two places: at once, with the reason in err, or later through the
        // callback that wait() collects.
        ASSERT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
        Calls::Call r = wait(o);
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        // Only the first round closes; the second leaves the handle open for the rest of the test.
        if (i == 0) {
            Calls c;
            ASSERT_TRUE(QD_close(h, Calls::cb, &c));
            ASSERT_EQ(wait(c).code, QD_RESULT_SUCCESS);
        }
    }
    Calls info;
    QD_dev_info(h, Calls::cb, &info);
    Calls::Call in = wait(info);
    EXPECT_EQ(value_of(in, "device_app"), "UPP");
    // Version 6.6.0 with two digits to each part: 06, 06, 00.
    EXPECT_EQ(value_of(in, "device_appver"), "060600");
    EXPECT_EQ(value_of(in, "device_encryption"), "On-Guard SDE");

    Calls ld;
    QD_load_t *l = payment_load();
    ASSERT_EQ(QD_dev_set_ld(h, l, false, Calls::cb, &ld), QD_RESULT_SUCCESS);
    QD_load_destroy(l);
    // The load must not start before the new data is set. Its field 31, "LD7001", is looked for
    // again in the stored config as 14.3.
    ASSERT_TRUE(ld.wait(1));
    Calls full;
    ASSERT_EQ(QD_dev_load(h, true, Calls::cb, &full), QD_RESULT_SUCCESS);
    Calls::Call fr = wait(full, 6);
    ASSERT_EQ(fr.code, QD_RESULT_SUCCESS) << fr.error;

    Calls cred;
    ASSERT_EQ(QD_dev_get_credentials(h, Calls::cb, &cred), QD_RESULT_SUCCESS);
    Calls::Call cr = wait(cred);
    ASSERT_EQ(cr.code, QD_RESULT_SUCCESS) << cr.error;
    EXPECT_EQ(value_of(cr, "auth_apikey_id"), "apikey-0001");
    EXPECT_EQ(value_of(cr, "auth_apikey_secret"), "s3cr3t-api-key");
    // Searches the whole answer, so a key that merely ends in "username" would fail it too.
    EXPECT_EQ(cr.dict.find("username="), std::string::npos);

    // The handle goes first, while the terminal still runs; the store can be read only after
    // stop(), since the program writes it on its way out.
    ASSERT_TRUE(rbat::destroy_handle(h));
    int status = child.stop();
    // A program killed by the SIGTERM itself would fail here: it has to catch the signal and end
    // normally.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The terminal's own record of what it took.
    std::string check =
        "python3 -c \"import json,sys\n"
        "s=json.load(open(sys.argv[1]))\n"
        "c=s['config']; f=s['files']\n"
        "assert c['10.11']=='VQAD.K3Z      50 1111111 00:00 24:00 101', c['10.11']\n"
        "assert c['7.14']=='75' and c['19.3']=='0' and '19.22' not in c and c['4.10']=='12345678', c\n"
        "assert c['14.3']=='LD7001' and c['8.1']=='9', c\n"
        "forms=['VQCSEL.K3Z','VQASEL.K3Z','VQCCOD.K3Z','VQAMTV.K3Z','VQAD.K3Z','VQAD.PNG','VQAPPRMC.K3Z',"
        "'VQAPPRVI.K3Z','VQAPPRDI.K3Z','VQAPPRMC.WEBM','VQAPPRVI.WEBM','VQAPPRDI.WEBM']\n"
        "missing=[n for n in forms if '/HOST/'+n not in f]\n"
        "assert not missing, missing\n"
        "xml=[n for n in f if n.endswith('.XML')]\n"
        "assert sorted(xml)==['/HOST/EMVCLESS.XML','/HOST/EMVCLPR.XML','/HOST/EMVCONTACT.XML'], xml\n"
        "assert len(f)==15, sorted(f)\n"
        "\" '" +
        dir + "/state.json'";
    // A failed Python assert exits with 1 and prints the offending value. The 15 files are the 12
    // listed forms, image and videos plus 3 XML files, so an extra file fails as well as a missing
    // one.
    EXPECT_EQ(std::system(check.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, UppProgram, ::testing::Values(Link{"tcp", false}, Link{"tls", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The road of a sale through the driver against the termsim program: a
// chip sale with PIN (start, continue, the host's answer), the card out, a
// signature, the approval, then a keyed entry on the SDE terminal; and a
// tap on another terminal.  Over TCP, TLS and a pseudo-terminal.
struct Road {
    const char *name;
    QD_conn_t conn;
};

// Takes over the fixture and helpers of UppProgram. Its test is not run again here, because a
// TEST_P belongs to the suite it names.
class UppRoad : public UppProgram {
  protected:
    // Starts termsim with a terminal type on the link of the case and a
    // handle to it (not yet open).
    QD_t *terminal(Child &child, const std::string &type, QD_conn_t conn) {
        std::vector<std::string> args = {"--type", type};
        if (conn == QD_CONN_SERIAL) {
            args.push_back("--pty");
        } else {
            for (const char *a : {"--listen", "127.0.0.1:0"}) {
                args.push_back(a);
            }
        }
        if (conn == QD_CONN_TLS) {
            char err[256] = "";
            char *cert = nullptr, *key = nullptr;
            // EXPECT, because ASSERT cannot be used in a function that returns a value. The code
            // goes on after a failure, so the null checks below keep a null pointer out of the
            // streams.
            EXPECT_TRUE(Q_tls_gen_selfsigned("localhost", "test", nullptr, 0, nullptr, 0, 3600, 2048, &cert,
                                             &key, err, sizeof err))
                << err;
            std::ofstream(dir + "/cert.pem") << (cert != nullptr ? cert : "");
            std::ofstream(dir + "/key.pem") << (key != nullptr ? key : "");
            Q_free(cert);
            Q_free_secret(key, static_cast<size_t>(-1));
            for (std::string a : {std::string("--tls"), std::string("--cert"), dir + "/cert.pem",
                                  std::string("--key"), dir + "/key.pem"}) {
                args.push_back(a);
            }
        }
        // The tests assert on the null handle; whatever was started is cleaned up by the caller's
        // Child.
        if (!child.start(args)) {
            return nullptr;
        }
        std::string first = child.first_line();
        // On a pseudo-terminal the printed line is the device path and is used whole; on a socket
        // it is just the port.
        std::string location = conn == QD_CONN_SERIAL ? first : "127.0.0.1:" + first;
        QD_t *h = QD_create(conn, QD_DEV_TYPE_INGENICO_UPP, location.c_str(), nullptr, 0);
        if (h != nullptr) {
            QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0);
        }
        return h;
    }
    static Calls::Call open(QD_t *h) {
        Calls o;
        char err[128] = "";
        EXPECT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
        return wait(o);
    }
    // The buffer belongs to the caller and is freed after copying. It has text because terminal()
    // turned logging on.
    static std::string log(QD_t *h) {
        char *t = QD_dev_logging_get_buffer(h);
        std::string s = t != nullptr ? t : "";
        Q_free(t);
        return s;
    }
};

// A suite of its own, so that it can be run over three links where UppProgram has two.
class UppRoadLinks : public UppRoad {};

// EMV tag, length, value: 8A with 2 bytes 3030 (the response code "00" in ASCII), then 91 with 0A,
// that is 10, bytes 01 to 0A.
const char *const HOST_ANSWER = "8A023030910A0102030405060708090A";

TEST_P(UppRoadLinks, ChipSaleSignatureApprovalThenKeyed) {
    // TLS is decided by its flag, the serial line by the name "pty"; any other name means plain
    // TCP.
    QD_conn_t conn = GetParam().tls                          ? QD_CONN_TLS
                     : std::string(GetParam().name) == "pty" ? QD_CONN_SERIAL
                                                             : QD_CONN_IP;
    Child child;
    QD_t *h = terminal(child, "upp-chip", conn);
    ASSERT_NE(h, nullptr);
    Calls::Call o = open(h);
    ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error << log(h);

    Calls ld;
    QD_load_t *l = payment_load();
    ASSERT_EQ(QD_dev_set_ld(h, l, false, Calls::cb, &ld), QD_RESULT_SUCCESS);
    QD_load_destroy(l);
    ASSERT_TRUE(ld.wait(1));
    Calls full;
    ASSERT_EQ(QD_dev_load(h, true, Calls::cb, &full), QD_RESULT_SUCCESS);
    Calls::Call fr = wait(full, 6);
    ASSERT_EQ(fr.code, QD_RESULT_SUCCESS) << fr.error;

    Calls st;
    ASSERT_EQ(QD_dev_payment_start(h, 1, 1234, false, 7, 60000, nullptr, nullptr, Calls::cb, &st),
              QD_RESULT_SUCCESS);
    Calls::Call s = wait(st);
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error << log(h);
    // The start of a chip sale stops halfway: the continue has to follow, with the same amount,
    // and then the complete with the host's answer.
    EXPECT_EQ(value_of(s, "needcontinue"), "yes");
    EXPECT_EQ(value_of(s, "icc").empty(), false);

    // The kernel asks for the PIN at its 'N' step of the continue.
    Calls ct;
    ASSERT_EQ(QD_dev_payment_continue(h, 1234, false, nullptr, nullptr, Calls::cb, &ct), QD_RESULT_SUCCESS);
    Calls::Call c = wait(ct);
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error << log(h);
    EXPECT_EQ(value_of(c, "goonline"), "yes");

    Calls cp;
    ASSERT_EQ(QD_dev_payment_complete(h, HOST_ANSWER, nullptr, Calls::cb, &cp), QD_RESULT_SUCCESS);
    Calls::Call d = wait(cp);
    ASSERT_EQ(d.code, QD_RESULT_SUCCESS) << d.error << log(h);

    Calls rm;
    ASSERT_EQ(QD_dev_remove_card(h, Calls::cb, &rm), QD_RESULT_SUCCESS);
    EXPECT_EQ(wait(rm).code, QD_RESULT_SUCCESS);

    Calls sg;
    ASSERT_EQ(QD_dev_signature(h, Calls::cb, &sg), QD_RESULT_SUCCESS);
    Calls::Call sig = wait(sg);
    ASSERT_EQ(sig.code, QD_RESULT_SUCCESS) << sig.error << log(h);
    // Presence is enough here; SignatureBecomesTiff decodes the image.
    EXPECT_FALSE(value_of(sig, "image").empty());

    // 6.6.0 plays no clips: the approval text, then a clean screen.
    Calls ap;
    // The text is held for 2 s in real time here, well within one try of wait().
    ASSERT_EQ(QD_dev_display_approval(h, 1, Calls::cb, &ap), QD_RESULT_SUCCESS);
    EXPECT_EQ(wait(ap).code, QD_RESULT_SUCCESS);

    // A PIN for a swiped debit card, outside the chip sale.
    Calls pin;
    ASSERT_EQ(QD_dev_pin(h, "4761739001010010", 1, Calls::cb, &pin), QD_RESULT_SUCCESS);
    Calls::Call p = wait(pin);
    ASSERT_EQ(p.code, QD_RESULT_SUCCESS) << p.error;
    EXPECT_FALSE(value_of(p, "pin").empty());

    Calls ky;
    ASSERT_EQ(QD_dev_keyed(h, 1, 1234, 3, Calls::cb, &ky), QD_RESULT_SUCCESS);
    Calls::Call k = wait(ky);
    ASSERT_EQ(k.code, QD_RESULT_SUCCESS) << k.error << log(h);
    // The SDE terminal keys the card's December 2025 as MMYY, and the
    // driver keeps it as sent: a host reading MMYY sees a valid month.
    EXPECT_EQ(value_of(k, "expdate"), "1225");
    EXPECT_EQ(value_of(k, "e_datafieldfmt"), "account|expdate|cvv2");

    Calls cl;
    ASSERT_TRUE(QD_close(h, Calls::cb, &cl));
    EXPECT_EQ(wait(cl).code, QD_RESULT_SUCCESS);
    ASSERT_TRUE(rbat::destroy_handle(h));
    int status = child.stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A tap needs no continue: the start already returns the card's data and asks for the complete.
// This road also runs without a load beforehand.
TEST_P(UppRoadLinks, TapSale) {
    QD_conn_t conn = GetParam().tls                          ? QD_CONN_TLS
                     : std::string(GetParam().name) == "pty" ? QD_CONN_SERIAL
                                                             : QD_CONN_IP;
    Child child;
    QD_t *h = terminal(child, "upp-tap", conn);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(open(h).code, QD_RESULT_SUCCESS) << log(h);
    Calls st;
    ASSERT_EQ(QD_dev_payment_start(h, 1, 1234, false, 7, 60000, nullptr, nullptr, Calls::cb, &st),
              QD_RESULT_SUCCESS);
    Calls::Call s = wait(st);
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error << log(h);
    EXPECT_EQ(value_of(s, "rfid"), "yes");
    EXPECT_EQ(value_of(s, "needcomplete"), "yes");
    Calls cp;
    ASSERT_EQ(QD_dev_payment_complete(h, HOST_ANSWER, nullptr, Calls::cb, &cp), QD_RESULT_SUCCESS);
    EXPECT_EQ(wait(cp).code, QD_RESULT_SUCCESS) << log(h);
    Calls cl;
    ASSERT_TRUE(QD_close(h, Calls::cb, &cl));
    EXPECT_EQ(wait(cl).code, QD_RESULT_SUCCESS);
    ASSERT_TRUE(rbat::destroy_handle(h));
    // The raw status is 0 exactly when the program ended normally with exit code 0.
    EXPECT_EQ(child.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, UppRoadLinks,
                         ::testing::Values(Link{"tcp", false}, Link{"tls", true}, Link{"pty", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The approval videos the driver ships are WebM files a reader nobody here
// wrote takes: mkvinfo finds the EBML head, one VP8 video track of the
// model's size and its frames.
TEST(UppForms, ApprovalVideosAreWebm) {
    if (std::system("command -v mkvinfo > /dev/null") != 0) {
        GTEST_SKIP() << "mkvinfo is not installed (scripts/install-deps installs it)";
    }
    char tmpl[] = "/tmp/upp_webm_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    for (uint32_t model : {static_cast<uint32_t>(UPP_MODEL_L8000), static_cast<uint32_t>(UPP_MODEL_MOVE)}) {
        for (uint32_t type = 10; type <= 12; ++type) {
            size_t len = 0;
            // The data stays with the driver and is not freed here.
            const uint8_t *data = QD_rba_form_data(type, model, &len);
            ASSERT_NE(data, nullptr);
            // The name depends on the type alone, so the second model's clip replaces the first
            // one's file, which has been checked by then.
            std::string path = dir + "/" + QD_upp_form_upload_name(type);
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(len));
            std::string size = model == UPP_MODEL_MOVE ? "480" : "800";
            // The assignment passes on mkvinfo's exit status, so the chain stops if the file
            // cannot be read. The width tells the models apart: 480 for UPP_MODEL_MOVE, 800 for
            // the other.
            std::string cmd = "out=$(mkvinfo '" + path +
                              "' 2>&1) && echo \"$out\" | grep -q 'Document type: webm' && echo \"$out\" | "
                              "grep -q 'Codec ID: V_VP8' && echo \"$out\" | grep -q 'Pixel width: " +
                              size + "' && ! echo \"$out\" | grep -qi 'error'";
            EXPECT_EQ(std::system(cmd.c_str()), 0) << path;
            // With -v the blocks are listed one to a line; grep counts them, and fewer than five
            // fail the clip.
            std::string frames = "test $(mkvinfo -v '" + path + "' | grep -c 'Simple block') -ge 5";
            EXPECT_EQ(std::system(frames.c_str()), 0) << path;
        }
    }
    std::string rm = "rm -rf '" + dir + "'";
    (void)std::system(rm.c_str());
}

} // namespace
