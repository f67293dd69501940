// The NEO driver against the simulated NEO reader over real links (the
// in-memory pair, USB HID reports and Bluetooth LE on corlane's test
// backends, a pseudo-terminal, loopback TCP), on the manual clock: the
// open of a VP5300 and a VP3300 BT, the open's refusals and the reader's
// faults, a swap, a language menu, card removal and ping; and the termsim
// program answering a ping byte for byte.
#include "neo.h"
#include "neo/neo_int.h"
#include "qd_drivers.h"
#include "support/kestrix_fixture.h"
#include "support/rba_test_util.h"
#include <q_test_paths.h>

#include <corlane/clock.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <q_test_clock.h>
#include <sys/wait.h>
#include <unistd.h>

using kt::Calls;
namespace neo = termsim::neo;

namespace {

enum class Kind { PAIR, HID, BLE, PTY, TCP, HID_TCP };
// The names are indexed by the enum value, so both lists must keep the same order and length. A
// kind added to only one would get a wrong name or read past the end.
const char *kind_name(Kind k) {
    static const char *const names[] = {"pair", "hid", "ble", "pty", "tcp", "hid over tcp"};
    return names[static_cast<int>(k)];
}

// Waits in real time. The manual clock stands still meanwhile, so a wait here does not bring a
// driver time-out any closer.
bool until(const std::function<bool()> &pred, int ms = 10000) {
    return rbat::until(pred, std::chrono::milliseconds(ms));
}

// Joins a real handle to a simulated reader. The reader is served by a Runner, the handle runs on
// its loop and the test thread moves the manual clock. restart() builds a link, open() and run()
// start an operation and return its outcome, and the reader's list of received commands shows what
// the driver sent.
class NeoSim : public kt::LoopTest {
  protected:
    std::unique_ptr<neo::Reader> reader;
    std::unique_ptr<termsim::Runner> runner;
    // The handle starts with load data of its own, for a test to fill.
    std::unique_ptr<QD_load_t, void (*)(QD_load_t *)> empty_load{QD_load_create(), QD_load_destroy};
    std::unique_ptr<termsim::Listener> listener;
    termsim::Pty pty;
    QD_t *h = nullptr;
    std::mutex m;
    // The reader's end of each in-memory link, guarded by m. Entries stay in the list after use,
    // and peers_served is the index of the next one to hand out, so TearDown can destroy them all.
    std::vector<Q_io_pair_t *> peers;
    size_t peers_served = 0;
    // The link kind whose test backend is installed, so TearDown knows what to remove. PAIR means
    // none, since the in-memory link is itself installed under the TCP kind.
    Q_io_kind_t backend_kind = Q_IO_KIND_PAIR;
    std::string links_file;

    // Called with the far end of a link when the handle connects. It only queues the end, and the
    // reader's side picks it up in pair_links().
    static void backend(Q_io_t *, Q_io_pair_t *peer, void *arg) {
        auto *t = static_cast<NeoSim *>(arg);
        std::lock_guard<std::mutex> lk(t->m);
        t->peers.push_back(peer);
    }

    void SetUp() override {
        kt::LoopTest::SetUp();
        // The reader may still be writing when the host drops the link.
        std::signal(SIGPIPE, SIG_IGN);
        // Starts from a fixed time, and from here the driver's time-outs and delays pass only when
        // a test moves the clock.
        Q_clock_set_manual(1700000000000);
        // NEO readers connect over USB HID and Bluetooth LE; the stream
        // links (a serial line, TCP) are let in here to reach the layer's
        // byte-stream path over a pseudo-terminal and a socket.
        QD_test_set_driver(QD_DEV_TYPE_IDTECH_NEO, QD_dev_create_neo,
                           QD_CONN_HID | QD_CONN_BLE | QD_CONN_SERIAL | QD_CONN_IP);
        reader = std::make_unique<neo::Reader>();
        // The path depends only on the process id, so without this a restart within one test would
        // find the earlier reader's lines in the log.
        std::remove(log_path.c_str());
    }
    // The order matters. The handle goes while its reader still answers, then the runner stops,
    // and only then are the link ends, terminal and listener it was reading from released. Each
    // part is checked first, because restart() also calls this right after SetUp, when nothing is
    // served yet.
    void TearDown() override {
        if (h != nullptr) {
            EXPECT_TRUE(rbat::destroy_handle(h));
            h = nullptr;
        }
        if (runner) {
            runner->stop();
            runner.reset();
        }
        rbat::handles_freed(loop);
        if (backend_kind != Q_IO_KIND_PAIR) {
            // The TCP backend was installed for the location "neo:1" and has to be removed under
            // the same one. The other kinds were installed without a location.
            Q_io_test_backend_set(backend_kind, backend_kind == Q_IO_KIND_TCP ? "neo:1" : nullptr, nullptr,
                                  nullptr);
            backend_kind = Q_IO_KIND_PAIR;
        }
        for (Q_io_pair_t *p : peers) {
            Q_io_pair_destroy(p);
        }
        peers.clear();
        peers_served = 0;
        if (pty.keep >= 0) {
            close(pty.keep);
            // A fresh value forgets the closed descriptor. Otherwise the next TearDown would close
            // the same number again, which by then may belong to something else.
            pty = termsim::Pty{};
        }
        listener.reset();
        if (!links_file.empty()) {
            unsetenv("ORDANEL_TEST_LINKS");
            std::remove(links_file.c_str());
            links_file.clear();
        }
        std::remove(log_path.c_str());
        QD_test_set_driver(QD_DEV_TYPE_IDTECH_NEO, nullptr, 0);
        kt::LoopTest::TearDown();
    }

    // The reader's side of each in-memory link the handle opens.
    termsim::Runner::Source pair_links(bool ble) {
        return [this, ble](const std::atomic<bool> &stop) -> std::unique_ptr<termsim::Transport> {
            Q_io_pair_t *p = nullptr;
            while (!stop && p == nullptr) {
                {
                    // The lock covers only the look at the list. Holding it through the sleep
                    // would keep backend() from adding the link being waited for.
                    std::lock_guard<std::mutex> lk(m);
                    if (peers_served < peers.size()) {
                        p = peers[peers_served++];
                    }
                }
                if (p == nullptr) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            if (p == nullptr) {
                return nullptr;
            }
            return ble ? neo::ble_transport(p) : termsim::pair_transport(p);
        };
    }

    // The reader on a link of kind and a handle to it, not yet open.
    void serve(Kind kind) {
        QD_conn_t conn = QD_CONN_IP;
        std::string location, err;
        termsim::Runner::Source source;
        switch (kind) {
        case Kind::PAIR:
            // The in-memory pair stands in for a TCP link: the handle opens "neo:1" as a network
            // address and is given the pair instead.
            backend_kind = Q_IO_KIND_TCP;
            Q_io_test_backend_set(Q_IO_KIND_TCP, "neo:1", backend, this);
            location = "neo:1";
            source = pair_links(false);
            break;
        case Kind::HID:
            backend_kind = Q_IO_KIND_HID;
            Q_io_test_backend_set(Q_IO_KIND_HID, nullptr, backend, this);
            conn = QD_CONN_HID;
            location = "NEO0001";
            // The reader has to be told its link carries 64-byte reports, because the in-memory
            // pair by itself says nothing of report sizes.
            reader->set_link(termsim::Link{termsim::Link::HID, 64});
            source = pair_links(false);
            break;
        case Kind::BLE:
            backend_kind = Q_IO_KIND_BLE;
            Q_io_test_backend_set(Q_IO_KIND_BLE, nullptr, backend, this);
            conn = QD_CONN_BLE;
            location = "NEO-BLE";
            source = pair_links(true);
            break;
        case Kind::PTY:
            ASSERT_TRUE(termsim::open_pty(pty, err)) << err;
            conn = QD_CONN_SERIAL;
            location = pty.path;
            source = termsim::pty_links(pty);
            break;
        case Kind::TCP:
            // Port 0 lets the system pick a free port, so test processes running at once do not
            // collide. The real number is read back for the location.
            listener = termsim::tcp_listen("127.0.0.1", 0, err);
            ASSERT_TRUE(listener) << err;
            location = "127.0.0.1:" + std::to_string(listener->port);
            source = termsim::accept_links(*listener);
            break;
        case Kind::HID_TCP: {
            // A HID link carried over a socket, as the test links file says:
            // whole 64-byte reports both ways.
            listener = termsim::tcp_listen("127.0.0.1", 0, err);
            ASSERT_TRUE(listener) << err;
            links_file = q_binary_dir() + "/neo_links_" + std::to_string(getpid()) + "_" +
                         std::to_string(listener->port) + ".json";
            // The stream is a temporary, so the file is complete and closed at the end of the
            // statement, before the handle is created. The key joins the link kind and the
            // location used below, HID and NEOTCP.
            std::ofstream(links_file)
                << "{\"HID:NEOTCP\": {\"tcp\": \"127.0.0.1:" << listener->port << "\", \"report_size\": 64}}";
            setenv("ORDANEL_TEST_LINKS", links_file.c_str(), 1);
            conn = QD_CONN_HID;
            location = "NEOTCP";
            reader->set_link(termsim::Link{termsim::Link::HID, 64});
            source = termsim::accept_links(*listener);
            break;
        }
        }
        runner = std::make_unique<termsim::Runner>(*reader, source);
        h = QD_create(conn, QD_DEV_TYPE_IDTECH_NEO, location.c_str(), empty_load.get(), 0);
        ASSERT_NE(h, nullptr);
        // Logging starts before the open, so the log shows the open as well. The card removal test
        // reads flow states from it.
        ASSERT_TRUE(QD_dev_logging_enable_file(h, log_path.c_str(), QD_LOG_ALL));
    }
    // A fresh reader, edited, on a fresh link.
    void restart(Kind kind, const std::function<void(neo::Profile &)> &edit) {
        TearDown();
        SetUp();
        // The profile is edited before the link is served, so the very first command of the open
        // already meets the changed reader.
        if (edit) {
            reader->edit(edit);
        }
        serve(kind);
    }

    // Waits for the first call of c, moving the clock by step_ms while it
    // has not come (time-outs and delays run on the manual clock).
    Calls::Call settle(Calls &c, int64_t max_ms = 30000, int64_t step_ms = 50) {
        // Each round first gives the answer 20 ms of real time, then moves the clock by 50 ms. An
        // operation that needs no time-out can finish with the clock unmoved. With the defaults
        // there are at most 601 rounds, about 12 seconds of real waiting.
        for (int64_t moved = 0; c.count() == 0 && moved <= max_ms;) {
            if (until([&] { return c.count() > 0; }, 20)) {
                break;
            }
            q_clock_advance_settled(step_ms);
            moved += step_ms;
        }
        EXPECT_TRUE(c.wait(1));
        // The failure is already recorded above. This placeholder keeps the caller from reading a
        // call that never came.
        return c.count() > 0 ? c.at(0) : Calls::Call{QD_RESULT_NONE, "no answer", ""};
    }
    // The return value of QD_open says only that the open has started. Its outcome is the code in
    // the returned call.
    Calls::Call open() {
        Calls o;
        char err[128] = "";
        EXPECT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
        return settle(o);
    }
    Calls::Call close_handle() {
        Calls c;
        EXPECT_TRUE(QD_close(h, Calls::cb, &c));
        return settle(c);
    }
    // Takes anything callable with the handle, a callback and its argument. QD_dev_info fits as it
    // is, while operations with more parameters are wrapped in a lambda.
    template <class Op> Calls::Call run(Op op) {
        Calls c;
        EXPECT_EQ(op(h, Calls::cb, &c), QD_RESULT_SUCCESS);
        return settle(c);
    }
    // Runs a whole device info operation for one key, so a test that needs several keys does
    // better to keep one result and use value_of().
    std::string info(const char *key) {
        Calls::Call c = run(QD_dev_info);
        return value_of(c, key);
    }
    static std::string value_of(const Calls::Call &c, const std::string &key) {
        std::string k = key + "=";
        size_t at = c.dict.find(k);
        // The key counts only at the start of the text or right after a ';'. Otherwise a search
        // for "id" would stop inside "loadid=LOAD0001".
        while (at != std::string::npos && at > 0 && c.dict[at - 1] != ';') {
            at = c.dict.find(k, at + 1);
        }
        if (at == std::string::npos) {
            return "";
        }
        // For the last entry end is npos. The length passed to substr is then far too large, and
        // substr cuts it at the end of the text. A value that itself contains ';' comes back
        // shortened.
        size_t end = c.dict.find(';', at);
        return c.dict.substr(at + k.size(), end - at - k.size());
    }
    // The device log so far, from its file (a test may read it while the
    // handle writes).
    std::string log_path = q_binary_dir() + "/neo_sim_" + std::to_string(getpid()) + ".log";
    std::string log() {
        std::ifstream in(log_path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Puts the received command codes in one line in order, so a test can compare a whole sequence
    // or search for two neighbours such as "6017 6018".
    std::string heard() {
        std::string s;
        for (const std::string &c : reader->received()) {
            s += (s.empty() ? "" : " ") + c;
        }
        return s;
    }
};

// The simulator and the driver each build frames with their own code. Fixed vectors check the
// simulator's, and then the driver's ping must equal it byte for byte, so a mistake shared by both
// would still show.
TEST_F(NeoSim, BothCodecsFrameTheGuidesVectors) {
    // The explicit length keeps the zero byte: nine characters and the zero make the ten header
    // bytes. Built from the literal alone, the string would stop at nine.
    const std::string header("ViVOtech2\0", 10);
    EXPECT_EQ(termsim::to_hex(neo::frame(0x1801, "", true)),
              termsim::to_hex(header) + " 18 01 00 00 B3 CD"); // as a host sends it
    EXPECT_EQ(termsim::to_hex(neo::frame(0x1800, "")), termsim::to_hex(header) + " 18 00 00 00 FA 83");
    EXPECT_EQ(termsim::to_hex(neo::frame(0x0302, "", true)), termsim::to_hex(header) + " 03 02 00 00 5B 91");
    // The usual check value of CRC-16 with polynomial 0x1021 and initial value 0xFFFF.
    EXPECT_EQ(neo::crc16("123456789"), 0x29B1);
    Q_buf_t *b = Q_buf_create(16);
    ASSERT_TRUE(neo_frame_build(0x1801, nullptr, 0, 1484, b));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b)),
              neo::frame(0x1801, "", true));
    Q_buf_destroy(b);
}

// The same open must send the same commands on each link, so the expected sequence is written
// once. A difference points at the framing of that link, not at the open flow.
TEST_F(NeoSim, Vp5300OpensAndPingsOnEveryLink) {
    for (Kind kind : {Kind::PAIR, Kind::HID, Kind::BLE, Kind::PTY, Kind::TCP, Kind::HID_TCP}) {
        SCOPED_TRACE(kind_name(kind));
        restart(kind, nullptr);
        Calls::Call o = open();
        ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error << "\n" << log();
        EXPECT_EQ(heard(), "0501 0901 6017 2900 1201 2907 6004 810C 810B");
        Calls::Call i = run(QD_dev_info);
        EXPECT_EQ(value_of(i, "device_model"), "VP5300");
        EXPECT_EQ(value_of(i, "device_manuf"), "ID Tech");
        EXPECT_EQ(value_of(i, "device_app"), "NEO2");
        EXPECT_EQ(value_of(i, "device_fwver"), "1.00.064.0338");
        EXPECT_EQ(value_of(i, "device_kernver"), "1.10.037");
        EXPECT_EQ(value_of(i, "serialnum"), "5300000001");
        EXPECT_EQ(value_of(i, "ksn_02-0100"), "FFFF9876543210E00001 (Data, In use, TDES)");
        Calls::Call p = run(QD_dev_heartbeat);
        EXPECT_EQ(p.code, QD_RESULT_SUCCESS) << p.error;
        // The heartbeat reaches the reader as command 1801, after everything the open has sent.
        EXPECT_EQ(reader->received().back(), "1801");
    }
}

// A NEO1 open asks for its keys with other commands than NEO2. The pair 810A 8104 comes twice,
// once for each of the two key slots found, and the battery query F002 comes last.
TEST_F(NeoSim, Vp3300BtReadsItsNeo1KeySlotsAndBattery) {
    restart(Kind::PAIR, [](neo::Profile &p) { p = neo::Profile::vp3300bt(); });
    Calls::Call o = open();
    ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    // NEO1: no kernel type query; slots 00 01 00 01 are "01" and "03".
    EXPECT_EQ(heard(), "0501 0901 2900 1201 2907 6004 8102 810A 8104 810A 8104 F002");
    Calls::Call i = run(QD_dev_info);
    EXPECT_EQ(value_of(i, "device_model"), "VP3300BT");
    EXPECT_EQ(value_of(i, "ksn_01"), "FFFF9876543210E00001 (PIN Key, TDES, Version 01)");
    EXPECT_EQ(value_of(i, "ksn_03"), "FFFF9876543210E00001 (Data Key, AES)");
    EXPECT_EQ(value_of(i, "battery_level"), "50");
    Calls::Call l = run(QD_dev_loas);
    EXPECT_EQ(value_of(l, "loa").substr(0, 8), "id,termt");
}

// A VP3300BT answering the battery query with no level (status OK, no
// data) opens as a reader without a battery: no "battery_level", the rest
// read as usual.
TEST_F(NeoSim, Vp3300BtWithAnEmptyBatteryReplyOpensWithoutTheLevel) {
    restart(Kind::PAIR, [](neo::Profile &p) {
        p = neo::Profile::vp3300bt();
        // Touching the entry creates a fault for F002 alone, so the other commands are answered as
        // usual.
        p.faults["F002"].status = 0;
    });
    Calls::Call o = open();
    ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error << "\n" << log();
    EXPECT_EQ(heard(), "0501 0901 2900 1201 2907 6004 8102 810A 8104 810A 8104 F002");
    Calls::Call i = run(QD_dev_info);
    EXPECT_EQ(i.dict.find("battery_level"), std::string::npos) << i.dict;
    EXPECT_EQ(value_of(i, "device_model"), "VP3300BT");
    EXPECT_EQ(value_of(i, "ksn_03"), "FFFF9876543210E00001 (Data Key, AES)");
}

// Each case changes one thing about the reader and checks the open's code, the start of its error
// and a piece of the command sequence that shows how far the open got.
TEST_F(NeoSim, OpenRefusalsAndReaderFaults) {
    struct Case {
        const char *name;
        std::function<void(neo::Profile &)> edit;
        QD_result_t code;
        std::string error;
        std::string heard_has;
    };
    // Makes an edit that sets one fault on one command. Both arguments are captured by value
    // because the edit runs later, from restart().
    auto fault = [](const char *cmd, std::function<void(neo::Fault &)> f) {
        return [cmd, f](neo::Profile &p) { f(p.faults[cmd]); };
    };
    // In the old firmware case 1.00.063.9999 is below 1.00.064.0338: the third group decides, 63
    // against 64, and the larger last group does not count.
    const Case cases[] = {
        {"wrong kernel corrected", [](neo::Profile &p) { p.kernel_type = 0; }, QD_RESULT_SUCCESS, "",
         "6017 6018"},
        {"kernel query refused", [](neo::Profile &p) { p.kernel_type = -1; }, QD_RESULT_SUCCESS, "",
         "6017 2900"},
        {"VP3600", [](neo::Profile &p) { p.product = "563100"; }, QD_RESULT_DEVICE_UNSUPPORTED,
         "Unsupported device model", "0901"},
        {"unknown product", [](neo::Profile &p) { p.product = "999999"; }, QD_RESULT_DEVICE_UNSUPPORTED,
         "Unknown model", "0901"},
        {"old firmware", [](neo::Profile &p) { p.firmware = "VP5300 FW v1.00.063.9999"; },
         QD_RESULT_VERSIONNOTSUPPORTED,
         "Must use firmware 1.00.064.0338 or higher but 1.00.063.9999 installed", "2900"},
        {"VP8800",
         [](neo::Profile &p) {
             p.product = "563800";
             p.firmware = "AR 1.2.3";
         },
         QD_RESULT_DEVICE_UNSUPPORTED, "VP8800 not supported yet", "2906"},
        {"reply CRC low byte first", fault("2900", [](neo::Fault &f) { f.crc_low_first = true; }),
         QD_RESULT_SUCCESS, "", "2900"},
        {"reply with a bad CRC", fault("1201", [](neo::Fault &f) { f.bad_crc = true; }),
         QD_RESULT_DEVICE_ERROR, "Failed to get serial number: checksum mismatch", "1201"},
        {"garbage and a false header first",
         fault("0901",
               [](neo::Fault &f) {
                   // Both disturbances come before the same reply. The driver has to get past them
                   // and still find the real frame, since the open is expected to succeed.
                   f.garbage = true;
                   f.long_length = true;
               }),
         QD_RESULT_SUCCESS, "", "0901"},
        {"reply in pieces", fault("2900", [](neo::Fault &f) { f.split = 3; }), QD_RESULT_SUCCESS, "", "2900"},
        {"two frames in one write", fault("0501", [](neo::Fault &f) { f.two_frames = true; }),
         QD_RESULT_SUCCESS, "", "0501"},
        {"status refused", fault("0901", [](neo::Fault &f) { f.status = 0x0A; }), QD_RESULT_DEVICE_ERROR,
         "Failed to get product type: Failed / NAK", "0901"},
        {"silent reader", fault("1201", [](neo::Fault &f) { f.silent = true; }), QD_RESULT_TIMEOUT, "timeout",
         "1201"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart(Kind::PAIR, c.edit);
        Calls::Call o = open();
        EXPECT_EQ(o.code, c.code) << o.error;
        // Compares only as many characters as the expected text has. An empty expected error
        // therefore matches any text, and the successful cases rest on their code.
        EXPECT_EQ(o.error.compare(0, c.error.size(), c.error), 0) << o.error;
        EXPECT_NE(heard().find(c.heard_has), std::string::npos) << heard();
        if (std::string(c.name) == "VP3600") {
            // Stored before the refusal (the operation is over: nothing
            // else touches the dictionary now).
            EXPECT_STREQ(Q_hash_dict_get_def(h->info, "device_model", ""), "Unknown");
        }
        if (std::string(c.name) == "wrong kernel corrected") {
            // Seeing 6018 shows only that the command was sent. The reader's state shows that it
            // took the kernel type.
            EXPECT_NE(reader->state().find("\"kernel_type\":\"1\""), std::string::npos) << reader->state();
        }
    }
}

// The same handle is opened three times. It remembers the serial number of the first open, reports
// the swap once with both numbers, and accepts the new one from then on.
TEST_F(NeoSim, SwappedReaderFailsOnceAndIsKept) {
    restart(Kind::TCP, nullptr);
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    EXPECT_EQ(close_handle().code, QD_RESULT_SUCCESS);
    reader->edit([](neo::Profile &p) { p.serial = "5300000002"; });
    Calls::Call o = open();
    EXPECT_EQ(o.code, QD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(o.error, "Device swapped");
    EXPECT_EQ(value_of(o, "serialnum_previous"), "5300000001");
    EXPECT_EQ(value_of(o, "serialnum"), "5300000002");
    // The new number was kept: the next open passes.
    Calls::Call again = open();
    EXPECT_EQ(again.code, QD_RESULT_SUCCESS) << again.error;
}

TEST_F(NeoSim, LanguageMenuIsAnsweredInTheHandlesLanguage) {
    restart(Kind::PAIR, [](neo::Profile &p) {
        p.languages = {"en", "fr", "es"};
        // The reader meets the ping with a menu, so the driver must answer the menu before the
        // heartbeat can finish.
        p.faults["1801"].menu = true;
    });
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    QD_dev_set_default_language(h, QD_LANG_ES);
    QD_dev_set_current_language(h, QD_LANG_ES);
    Calls::Call p = run(QD_dev_heartbeat);
    EXPECT_EQ(p.code, QD_RESULT_SUCCESS) << p.error;
    ASSERT_TRUE(until([&] { return !reader->menu_answer().empty(); }));
    // Spanish is third in the reader's list en, fr, es, and the answer ends in 03. The position
    // counts in the reader's own list.
    EXPECT_EQ(reader->menu_answer(), "08010003");
}

TEST_F(NeoSim, RemoveCardPollsEvery150msUntilTheCardIsOut) {
    restart(Kind::PAIR, [](neo::Profile &p) { p.seated_polls = 2; });
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    // Commands of the open are left out of the count from here on.
    size_t before = reader->received().size();
    auto polls = [&] {
        std::vector<std::string> r = reader->received();
        return static_cast<size_t>(std::count(r.begin() + static_cast<long>(before), r.end(), "6014"));
    };
    Calls c;
    ASSERT_EQ(QD_dev_remove_card(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    // Each poll waits its 150 ms on the clock first, from the moment the
    // flow paused.
    auto pauses = [&] {
        // The flow's pauses show only in the log, so this count depends on the wording of the
        // state line. If the flow's states are renamed or renumbered, this text has to follow.
        std::string l = log();
        size_t count = 0;
        for (size_t at = l.find("state Pause end (5)"); at != std::string::npos;
             at = l.find("state Pause end (5)", at + 1)) {
            ++count;
        }
        return count;
    };
    // The operation starts on the clock too: a millisecond at a time until
    // the flow first pauses.
    for (int ms = 0; ms < 100 && !until([&] { return pauses() >= 1; }, 20); ++ms) {
        Q_clock_advance_ms(1);
    }
    // With two polls that still find the card, the third finds it gone, so three rounds are
    // needed.
    for (size_t n = 1; n <= 3; ++n) {
        // The clock may move only once the flow is in its pause, because the 150 ms are counted
        // from that moment. Time moved earlier would not count towards them.
        ASSERT_TRUE(until([&] { return pauses() >= n; })) << "pause " << n << "\n" << log();
        Q_clock_advance_ms(149);
        // At 149 ms nothing may have been sent, so this wait is expected to run out and is kept to
        // 50 ms of real time. The next millisecond must bring the poll.
        EXPECT_FALSE(until([&] { return polls() >= n; }, 50)) << "poll " << n << " came early";
        Q_clock_advance_ms(1);
        EXPECT_TRUE(until([&] { return polls() >= n; })) << "poll " << n;
    }
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS) << c.at(0).error;
    EXPECT_EQ(polls(), 3u);
}

TEST_F(NeoSim, SilentReaderTimesOutThePing) {
    restart(Kind::PAIR, nullptr);
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    // The ping goes silent only after the open, and run() then moves the clock until the driver
    // gives up.
    reader->edit([](neo::Profile &p) { p.faults["1801"].silent = true; });
    Calls::Call p = run(QD_dev_heartbeat);
    EXPECT_EQ(p.code, QD_RESULT_TIMEOUT);
}

// ---- load and card payments ----

TEST_F(NeoSim, LoadThenSalesOfEachCardKind) {
    restart(Kind::PAIR, [](neo::Profile &p) {
        neo::Card tap;
        tap.kind = "tap";
        tap.aid = "A0000000041010";
        neo::Card swipe;
        swipe.kind = "swipe";
        swipe.from_chip = true;
        neo::Card declined;
        declined.result = "decline";
        neo::Card msd;
        msd.kind = "tap_msd";
        p.cards = {tap, swipe, declined, msd};
    });
    QD_load_t *ld = nullptr;
    // The load data comes from the handle and is filled in place before the load. The test does
    // not destroy it.
    ASSERT_EQ(QD_dev_get_ld_direct(h, &ld), QD_RESULT_SUCCESS);
    ASSERT_NE(ld, nullptr);
    for (auto [f, v] : std::vector<std::pair<uint64_t, const char *>>{
             {3, "840"}, {8, "22"}, {9, "E028C8"}, {30, "2C"}, {31, "LOAD0001"}}) {
        QD_load_set_emvfield(ld, "", f, v, false);
    }
    for (const char *aid : {"A0000000031010", "A0000000041010"}) {
        QD_load_set_emvfield(ld, aid, 9, "E028C8", true);
        QD_load_set_emvfield(ld, aid, 20, "0096", false);
    }
    // The setting for the whole RID goes with the key added next. The check for 600A below shows
    // that contact keys were sent.
    QD_load_set_emvfield(ld, "A000000003", 20, "0096", false);
    // 352 hex digits are a modulus of 176 bytes, and 40 digits are the 20-byte hash.
    QD_load_add_capk(ld, "A000000003", "92", std::string(352, 'B').c_str(), "03",
                     std::string(40, '1').c_str());
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    // Empty before the load and LOAD0001 after it, so the later check cannot pass on a leftover
    // value.
    EXPECT_EQ(info("loadid"), "");

    Calls::Call l = run([](QD_t *hh, QD_done_cb cb, void *t) { return QD_dev_load(hh, true, cb, t); });
    ASSERT_EQ(l.code, QD_RESULT_SUCCESS) << l.error;
    for (const char *cmd : {"0409", "6016", "600A", "0402"}) {
        EXPECT_NE(heard().find(cmd), std::string::npos) << cmd;
    }
    EXPECT_EQ(info("loadid"), "LOAD0001");

    auto start = [&](uint32_t ifaces) {
        return run([ifaces](QD_t *hh, QD_done_cb cb, void *t) {
            return QD_dev_payment_start(hh, 1, 1000, false, ifaces, 60000, nullptr, nullptr, cb, t);
        });
    };
    // A tap going online: no continue, the chip data is there.
    Calls::Call s = start(7);
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error;
    EXPECT_EQ(value_of(s, "rfid"), "yes");
    EXPECT_NE(value_of(s, "icc").find("A0000000041010"), std::string::npos);
    // A chip card's swipe: encrypted tracks with the service code 2xx, and
    // an expiry date that has not passed (a stand-in refuses an expired card).
    s = start(7);
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error;
    // (the track text holds ';', the result text's own separator)
    EXPECT_NE(s.dict.find("e_trackdata=%B476173******0010^CARDHOLDER/TEST^2912201"), std::string::npos)
        << s.dict;
    // The account number is masked between its first six and last four digits. After the '=' come
    // the expiry 2912 and the service code 201.
    EXPECT_NE(s.dict.find(";476173******0010=2912201"), std::string::npos) << s.dict;
    EXPECT_EQ(value_of(s, "e_id"), "FFFF9876543210E00001");
    // A chip the card declines at completion.
    s = start(QD_INTERFACE_CONTACT);
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error;
    EXPECT_EQ(value_of(s, "needcontinue"), "yes");
    Calls::Call c = run([](QD_t *hh, QD_done_cb cb, void *t) {
        return QD_dev_payment_continue(hh, 1000, false, nullptr, nullptr, cb, t);
    });
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
    EXPECT_EQ(value_of(c, "goonline"), "yes");
    Calls::Call d = run([](QD_t *hh, QD_done_cb cb, void *t) {
        // Tag 8A, length 02, then 30 30, the characters "00" of an approval. The host approves and
        // the card still declines, so the result has to follow the card.
        return QD_dev_payment_complete(hh, "8A023030", nullptr, cb, t);
    });
    EXPECT_EQ(d.code, QD_RESULT_CARDDECLINE);
    EXPECT_EQ(d.error, "Declined");
    // A contactless stripe tap is refused.
    s = start(7);
    EXPECT_EQ(s.code, QD_RESULT_UNSUPPORTEDCARD);
    // No card left: a contact Visa chip, approved online.
    s = start(7);
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error;
    // The result is not checked here. A continue that failed would show in the completion below.
    run([](QD_t *hh, QD_done_cb cb, void *t) {
        return QD_dev_payment_continue(hh, 1000, false, nullptr, nullptr, cb, t);
    });
    d = run([](QD_t *hh, QD_done_cb cb, void *t) {
        return QD_dev_payment_complete(hh, "8A023030", nullptr, cb, t);
    });
    EXPECT_EQ(d.code, QD_RESULT_SUCCESS) << d.error;
    EXPECT_NE(heard().find("6012"), std::string::npos);
    // What the reader stores comes back in its state.
    EXPECT_NE(reader->state().find("\"load_id\":\"LOAD0001\""), std::string::npos) << reader->state();
}

// ---- the termsim program ----

struct Child {
    pid_t pid = -1;
    // The read end of the child's standard output. The destructor closes it after the child has
    // ended.
    FILE *out = nullptr;
    // Starts termsim with its output on a pipe. The argument list is built before the fork, so the
    // child has only descriptors to arrange before execv.
    bool start(const std::vector<std::string> &args) {
        int p[2];
        if (pipe(p) != 0) {
            return false;
        }
        // Static because argv[0] points into this string. execv wants pointers to non-const char,
        // which is also why the arguments are cast below.
        static std::string bin = q_binary_dir() + "/bin/termsim";
        std::vector<char *> argv{bin.data()};
        for (const auto &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            execv(bin.c_str(), argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and the output buffers
            // copied from the test process, which would otherwise run or be written twice.
            _exit(127);
        }
        // The parent gives up its write end. While that stayed open, first_line() would never see
        // the end of the stream if the child died without printing.
        close(p[1]);
        out = fdopen(p[0], "r");
        return pid > 0;
    }
    std::string first_line() {
        char buf[256] = "";
        return std::fgets(buf, sizeof buf, out) != nullptr ? std::string(buf, std::strcspn(buf, "\r\n")) : "";
    }
    // Ends the program and waits for it, so no process is left behind when a test stops at a
    // failed assert.
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
        if (out != nullptr) {
            std::fclose(out);
        }
    }
};

TEST(NeoProgram, AnswersPingByteForByteAndRecordsTheFrame) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string record = q_binary_dir() + "/neo_record_" + std::to_string(getpid()) + ".jsonl";
    std::remove(record.c_str());
    std::string port;
    {
        // The scope ends the program before the record file is read below.
        Child child;
        ASSERT_TRUE(child.start({"--type", "neo", "--listen", "127.0.0.1:0", "--record", record}));
        // The program listens on port 0 and prints the port it got as its first line. An empty
        // line means it did not start, and the assert stops the test before std::stoi would throw.
        port = child.first_line();
        ASSERT_FALSE(port.empty());
        std::string err;
        int fd = termsim::tcp_connect("127.0.0.1", static_cast<uint16_t>(std::stoi(port)), err);
        ASSERT_GE(fd, 0) << err;
        auto t = termsim::fd_transport(fd);
        std::string ping = neo::frame(0x1801, "", true);
        std::string bad = ping;
        // Flips one bit in the last byte, which belongs to the checksum. The command stays
        // readable, and the reader answers 1804 instead of 1800.
        bad.back() ^= 0x01;
        struct Case {
            std::string send, want;
        };
        for (const Case &c : {Case{ping, neo::frame(0x1800, "")}, Case{bad, neo::frame(0x1804, "")}}) {
            ASSERT_TRUE(t->write(c.send));
            std::string got;
            // A reply may arrive in pieces. read() adds to got, so the wait goes on until the
            // expected number of bytes is there.
            ASSERT_TRUE(until([&] {
                t->read(got);
                return got.size() >= c.want.size();
            }));
            EXPECT_EQ(termsim::to_hex(got), termsim::to_hex(c.want));
        }
        t->close();
    }
    std::ifstream in(record);
    std::string first;
    // Only the first record is looked at: the good ping, marked as received by the reader and
    // written as the same hex text that to_hex gives.
    std::getline(in, first);
    EXPECT_NE(first.find("\"dir\":\"rx\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"hex\":\"" + termsim::to_hex(neo::frame(0x1801, "", true)) + "\""),
              std::string::npos)
        << first;
    std::remove(record.c_str());
}

} // namespace
