// The XPI driver's open, identification, reset and cancel against
// termsim's XPI terminal over real byte streams (the in-memory pair, a
// pseudo-terminal, loopback TCP) on the manual clock; the link faults the
// terminal plays; its profile and its byte-exact record.
#include "xpi_fixture.h"

#include <cstdio>
#include <fstream>

using namespace xpit;

namespace {

const std::vector<std::string> OPEN = {"S00200", "Z8WELCOME / BONJOU", "S01", "S95" + fs() + "10", "E00"};

tsx::Fault fault(const std::function<void(tsx::Fault &)> &set) {
    tsx::Fault f;
    set(f);
    return f;
}

class XpiLinks : public XpiSim, public ::testing::WithParamInterface<Kind> {};

// The open over every link identifies the terminal; an empty display
// string and the close put it back to idle.
TEST_P(XpiLinks, OpenIdentifiesThenResets) {
    serve(GetParam());
    EXPECT_EQ(caps(), 0u);
    Calls::Call o = open();
    ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error << log();
    EXPECT_EQ(term->received(), OPEN);
    EXPECT_EQ(info("device_manuf"), "Verifone");
    EXPECT_EQ(info("device_app"), "XPI");
    EXPECT_EQ(info("device_model"), "v400c");
    EXPECT_EQ(info("device_appver"), "19.08");
    EXPECT_EQ(info("device_kernver"), "7.2.0");
    EXPECT_EQ(info("serialnum"), "123-456-789");
    EXPECT_EQ(info("device_encryption"), "None");
    EXPECT_EQ(info("device_encryption_keyid"), "");
    EXPECT_EQ(caps(), 0x65ff87u);
    on_loop(h, [&] { EXPECT_EQ(QD_dev_xpi_data(h)->version, 1908); });

    size_t before = term->received().size();
    Calls::Call d = display("");
    EXPECT_EQ(d.code, QD_RESULT_SUCCESS) << d.error;
    EXPECT_EQ(received_from(before), (std::vector<std::string>{"S00211", "S01"}));
    before = term->received().size();
    Calls::Call c = close_handle();
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
    EXPECT_EQ(received_from(before), (std::vector<std::string>{"S00211", "S01"}));
}

INSTANTIATE_TEST_SUITE_P(Streams, XpiLinks, ::testing::Values(Kind::PAIR, Kind::PTY, Kind::TCP),
                         [](const auto &info) { return std::string(kind_name(info.param)); });

// What the terminal says about itself decides whether it opens.
TEST_F(XpiSim, Identification) {
    struct Case {
        const char *name;
        std::function<void(tsx::Profile &)> edit;
        tsx::Fault s95;
        QD_result_t code;
        const char *error;
        const char *appver;
        uint32_t caps;
    } cases[] = {
        {"19.00", [](tsx::Profile &p) { p.version = "19.00"; }, {}, QD_RESULT_SUCCESS, "", "19.00", 0x65ff87},
        {"20.00", [](tsx::Profile &p) { p.version = "20.00"; }, {}, QD_RESULT_SUCCESS, "", "20.00", 0x65ff87},
        {"0019.08",
         [](tsx::Profile &p) { p.version = "0019.08"; },
         {},
         QD_RESULT_SUCCESS,
         "",
         "19.08",
         0x65ff87},
        {"18.99",
         [](tsx::Profile &p) { p.version = "18.99"; },
         {},
         QD_RESULT_DEVICE_UNSUPPORTED,
         "Unsupported xpi version: 18.99",
         "18.99",
         0x65ff87},
        {"20.01",
         [](tsx::Profile &p) { p.version = "20.01"; },
         {},
         QD_RESULT_DEVICE_UNSUPPORTED,
         "Unsupported xpi version: 20.01",
         "20.01",
         0x65ff87},
        {"p400", [](tsx::Profile &p) { p.model = "P400"; }, {}, QD_RESULT_SUCCESS, "", "19.08", 0x65ff07},
        {"unknown model",
         [](tsx::Profile &p) { p.model = "MX915"; },
         {},
         QD_RESULT_DEVICE_UNSUPPORTED,
         "Unsupported device model: MX915",
         "",
         0},
        {"three fields", [](tsx::Profile &) {}, fault([](tsx::Fault &f) { f.short_info = true; }),
         QD_RESULT_DEVICE_ERROR, "Info parse failed: Not enough data.", "", 0},
        {"idle prompt refused",
         [](tsx::Profile &p) { p.z8_code = 1; },
         {},
         QD_RESULT_DEVICE_ERROR,
         "Set idle prompt failure",
         "",
         0},
        {"idle prompt code 7",
         [](tsx::Profile &p) { p.z8_code = 7; },
         {},
         QD_RESULT_DEVICE_ERROR,
         "Unknown response code (7)",
         "",
         0},
        {"no key id",
         [](tsx::Profile &p) { p.encryption = "TRA", p.e14_code = 1; },
         {},
         QD_RESULT_DEVICE_ERROR,
         "Could not pull key id",
         "19.08",
         0x65ff87},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart(c.edit);
        term->fault("S95", c.s95);
        serve();
        Calls::Call o = open();
        EXPECT_EQ(o.code, c.code) << o.error;
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(info("device_appver"), c.appver);
        EXPECT_EQ(caps(), c.caps);
    }
}

// NOE needs no key id; TRA reads it; any other encryption ends the open
// DEVICE_UNSUPPORTED rather than opening a terminal whose card data the
// driver cannot read.
TEST_F(XpiSim, Encryption) {
    struct Case {
        const char *type;
        QD_result_t code;
        const char *error;
        const char *stored;
        const char *keyid;
        size_t e14;
    } cases[] = {
        {"NOE", QD_RESULT_SUCCESS, "", "None", "", 0},
        {"TRA", QD_RESULT_SUCCESS, "", "TRA", "FFFF9876543210E00001", 1},
        {"ABC", QD_RESULT_DEVICE_UNSUPPORTED, "Encryption type: ABC UNSUPPORTED",
         "Encryption type: ABC UNSUPPORTED", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        restart([&](tsx::Profile &p) { p.encryption = c.type; });
        serve();
        Calls::Call o = open();
        EXPECT_EQ(o.code, c.code) << o.error;
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(info("device_encryption"), c.stored);
        EXPECT_EQ(info("device_encryption_keyid"), c.keyid);
        EXPECT_EQ(term->received("E14").size(), c.e14);
        on_loop(h, [&] {
            EXPECT_EQ(QD_dev_xpi_data(h)->enc_type, c.e14 != 0                    ? XPI_ENC_TRA
                                                    : c.code == QD_RESULT_SUCCESS ? XPI_ENC_NONE
                                                                                  : XPI_ENC_UNKNOWN);
        });
    }
}

// After a reboot the open only asks for the status; a payment start is
// cancelled with the reset under the wrapper.
TEST_F(XpiSim, RebootOpenAndPaymentStartCancel) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    size_t before = term->received().size();
    Calls::Call r = run_flow(QD_dev_xpi_flow_open_reboot);
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(received_from(before), std::vector<std::string>{"S01"});
    before = term->received().size();
    Calls c;
    ASSERT_EQ(QD_dev_payment_start_cancel(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    Calls::Call pc = settle(c);
    EXPECT_EQ(pc.code, QD_RESULT_SUCCESS) << pc.error;
    EXPECT_EQ(received_from(before), (std::vector<std::string>{"S00211", "S01"}));
}

// A reopen that finds another serial number fails DEVICE_SWAPPED with
// both; the handle keeps the one it knew.
TEST_F(XpiSim, SwappedTerminal) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    ASSERT_EQ(close_handle().code, QD_RESULT_SUCCESS);
    term->edit([](tsx::Profile &p) { p.serial = " 401-999-999  "; });
    Calls::Call o = open();
    EXPECT_EQ(o.code, QD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(o.error, "Device swapped!");
    EXPECT_EQ(value_of(o, "serialnum_previous"), "123-456-789");
    EXPECT_EQ(value_of(o, "serialnum"), "401-999-999");
    EXPECT_EQ(info("serialnum"), "123-456-789");
}

// The link's faults on the way of an open: each is recovered from (a
// resend, a NAK of a broken frame, dropped noise, a frame in pieces) or
// ends the open as it must.
TEST_F(XpiSim, LinkFaults) {
    struct Case {
        const char *command;
        tsx::Fault fault;
        QD_result_t code;
        size_t sent; // times the terminal heard the command
        const char *log;
    } cases[] = {
        {"S01", fault([](tsx::Fault &f) { f.no_ack = true; }), QD_RESULT_SUCCESS, 2,
         "XPI IO Layer: NO RESPONSE!"},
        {"Z8", fault([](tsx::Fault &f) { f.nak = true; }), QD_RESULT_SUCCESS, 2, "XPI IO Layer: RESEND!"},
        {"S95", fault([](tsx::Fault &f) { f.bad_lrc = true; }), QD_RESULT_SUCCESS, 1,
         "XPI IO Layer: Message LRC verification failed: dropped (46 bytes)"},
        {"E00", fault([](tsx::Fault &f) { f.stray = true; }), QD_RESULT_SUCCESS, 1,
         "XPI IO Layer: Unexpected data was dropped (2 bytes)"},
        {"S95", fault([](tsx::Fault &f) { f.split = 1; }), QD_RESULT_SUCCESS, 1,
         "Expected message S95 received"},
        {"Z8", fault([](tsx::Fault &f) { f.ack_with_reply = true; }), QD_RESULT_SUCCESS, 1,
         "Expected message Z8 received"},
        {"Z8", fault([](tsx::Fault &f) { f.reply = "C3100"; }), QD_RESULT_TIMEOUT, 1,
         "Received unexpected response command 'C3' (5 bytes)"},
        {"Z8", fault([](tsx::Fault &f) { f.silent = true; }), QD_RESULT_TIMEOUT, 6, "XPI IO Layer: RESEND!"},
        {"Z8", fault([](tsx::Fault &f) { f.eot = true; }), QD_RESULT_TIMEOUT, 1, "XPI IO Layer: EOT!"},
        {"Z8", fault([](tsx::Fault &f) { f.delay_ms = 600000; }), QD_RESULT_TIMEOUT, 1,
         "Expected standalone ACK received"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command + std::string(" ") + c.log);
        restart([](tsx::Profile &) {});
        term->fault(c.command, c.fault);
        serve();
        Calls::Call o = open();
        EXPECT_EQ(o.code, c.code) << o.error;
        EXPECT_EQ(term->received(c.command).size(), c.sent);
        EXPECT_NE(log().find(c.log), std::string::npos) << log();
    }
}

// A wrapped operation cancelled while its frame is unanswered takes the
// terminal back to idle: one "S00" "200" however often it is cancelled,
// then "S01".
TEST_F(XpiSim, CancelWithAFrameOut) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    size_t before = term->received().size();
    term->fault("S01", fault([](tsx::Fault &f) { f.no_ack = true; }));
    Calls c;
    ASSERT_EQ(QD_dev_display_string(h, "", Calls::cb, &c), QD_RESULT_SUCCESS);
    ASSERT_TRUE(rbat::until([&] { return term->received().size() >= before + 2; }, std::chrono::seconds(10)));
    Calls k1, k2;
    EXPECT_EQ(QD_cancel(h, Calls::cb, &k1), QD_RESULT_SUCCESS);
    EXPECT_EQ(QD_cancel(h, Calls::cb, &k2), QD_RESULT_SUCCESS);
    Calls::Call r = settle(c);
    EXPECT_EQ(r.code, QD_RESULT_CANCEL) << r.error;
    EXPECT_EQ(received_from(before), (std::vector<std::string>{"S00211", "S01", "S00200", "S01"}));
    // A cancel while nothing is out sends nothing.
    before = term->received().size();
    Calls d;
    ASSERT_EQ(QD_dev_display_string(h, "", Calls::cb, &d), QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(d).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(received_from(before), (std::vector<std::string>{"S00211", "S01"}));
}

// The record of a frame carries its payload as hex, every byte as it was.
TEST_F(XpiSim, RecordKeepsBinaryPayloads) {
    char path[] = "/tmp/xpi_record_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    ASSERT_NE(f, nullptr);
    termsim::Recorder recorder(f);
    rec = &recorder;
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    const std::string data("\x00\x80\xff\x1c\x02", 5);
    Calls::Call r = run_flow([&] {
        Q_state_machine_t *m = Q_state_machine_create(0, "send", 0);
        Q_state_machine_insert_state(m, 1, "send", [](void *d, uint64_t *) {
            static const std::string bytes("\x00\x80\xff\x1c\x02", 5);
            QD_dev_xpi_add_message(static_cast<QD_t *>(d), "D50", bytes.data(), bytes.size(), true);
            return int{Q_SM_NEXT};
        });
        Q_state_machine_insert_state(m, 2, "ack", [](void *d, uint64_t *) {
            return QD_dev_xpi_get_ack(static_cast<QD_t *>(d)) ? int{Q_SM_DONE} : int{Q_SM_WAIT};
        });
        return m;
    });
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    // The handle closes while the terminal still answers; then nothing
    // more is recorded.
    Calls d;
    ASSERT_TRUE(QD_destroy(h, Calls::cb, &d));
    settle(d);
    h = nullptr;
    runner->stop();
    std::fflush(f);
    std::ifstream in(path);
    std::string line, hex;
    while (std::getline(in, line)) {
        Q_json_t *j = Q_json_read(line.c_str(), line.size(), 0, nullptr, 0, nullptr, nullptr);
        ASSERT_NE(j, nullptr) << line;
        const char *dir = Q_json_get_text(j, "dir");
        const char *x = Q_json_get_text(j, "hex");
        if (dir != nullptr && std::string(dir) == "rx" && x != nullptr &&
            std::string(x).rfind("44 35 30", 0) == 0) {
            hex = x;
        }
        Q_json_destroy(j);
    }
    std::fclose(f);
    unlink(path);
    std::string bytes;
    ASSERT_TRUE(termsim::from_hex(hex, bytes)) << hex;
    EXPECT_EQ(bytes, std::string("D50\x00\x05", 5) + data);
}

// The terminal's profile: its members change what it answers; a member it
// does not read is refused.
TEST(XpiProfile, MembersReadAndUnknownRefused) {
    tsx::Terminal t;
    std::string err;
    EXPECT_TRUE(termsim::apply_profile(R"({"model": "e280s", "version": "0019.50", "encryption": "TRA",
        "keyid": "K1", "z8_code": 1, "language": "fr", "faults": {"S95": {"short": true, "split": 2}, "E00": {"eot": true}}})",
                                       t, err))
        << err;
    EXPECT_EQ(t.profile().model, "e280s");
    EXPECT_EQ(t.profile().z8_code, 1);
    struct Bad {
        const char *json;
        const char *where;
    } bad[] = {
        {R"({"modle": "p400"})", "profile"},
        {R"({"faults": {"S95": {"shrot": true}}})", "profile.faults.S95"},
        {R"({"z8_code": 100})", "profile.z8_code"},
        {R"({"language": "nl"})", "profile.language"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.json);
        tsx::Terminal u;
        err.clear();
        EXPECT_FALSE(termsim::apply_profile(b.json, u, err));
        EXPECT_EQ(err.rfind(b.where, 0), 0u) << err;
    }
    ASSERT_NE(termsim::make_behaviour("xpi"), nullptr);
    std::unique_ptr<termsim::Codec> codec = termsim::make_codec("xpi");
    ASSERT_NE(codec, nullptr);
    EXPECT_TRUE(codec->binary());
}

} // namespace
