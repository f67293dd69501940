// The TCPX driver against termsim's TCPX terminal on the manual clock.  The
// EMV parameter load: the reading of a tapped card's result, the init data the terminal reassembles from the
// chunks (terminal record, RID records with their keys and tag lists, AID records with each scheme's
// contactless group, tail), the chunk sizes, every answer VEGA gives to a chunk, and the reload of the saved
// init file.  The card payment: the card wait and the request each card event leaves to be cancelled, the
// chip's EMV start with its menus, the continue with its PINs, the complete with the host's answer, the
// cancels and the time-outs with their clean-ups.
#include "tcpx_fixture.h"

using namespace tcpxt;

namespace {
using kt::unhex;

const char VISA[] = "A0000000031010", MC[] = "A0000000041010", AMEX[] = "A00000002501",
           DPAS[] = "A0000001523010", INTERAC[] = "A0000002771010";

uint16_t le16_at(const std::string &s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s.at(at)) | static_cast<uint8_t>(s.at(at + 1)) << 8);
}

// A VEGA TLV as bytes.
std::string vega_tlv(uint16_t tag, const std::string &value) {
    std::string out;
    tcpx::write_vega_tlv(out, tag, reinterpret_cast<const uint8_t *>(value.data()), value.size(), 0);
    return out;
}

class TcpxLoad : public TcpxSim {
  protected:
    // Five brands: Visa, Mastercard, Amex and Interac for both interfaces,
    // Discover D-PAS contactless only; a Visa key with exponent 03.
    void five_brands() {
        QD_load_set_emvfield(load, "", 31, "LOAD-1", false);
        QD_load_set_emvfield(load, "", 9, "E0F8C8", false);
        QD_load_set_emvfield(load, "", 10, "F000F0A001", false);
        for (const char *aid : {VISA, MC, AMEX, INTERAC}) {
            QD_load_set_emvfield(load, aid, 20, "008C", false);
        }
        for (const char *aid : {VISA, MC, AMEX, DPAS, INTERAC}) {
            QD_load_set_emvfield(load, aid, 9, "E068C8", true);
        }
        QD_load_set_emvfield(load, VISA, 6, "150.00", true);
        QD_load_add_capk(load, "A000000003", "92", std::string(176, 'C').c_str(), "03",
                         "429C954A3859CEF91295F663C963E582ED6EB253");
    }
    std::vector<std::string> sync_types() {
        std::vector<std::string> out;
        for (const std::string &r : term->received("F1.")) {
            tsx::Vega v;
            if (tsx::Vega::parse(r.substr(3), v) && v.type != 4 && v.type != 5 && v.type != 6) {
                out.push_back(std::to_string(v.type));
            }
        }
        return out;
    }
    Calls::Call run_load() {
        Calls c;
        EXPECT_EQ(QD_dev_load(h, false, Calls::cb, &c), QD_RESULT_SUCCESS);
        return settle(c);
    }
};

// The result of a tap: its type and CVM from FF0B/FF18, the 9F34 (and a
// Mastercard 9F53) made when the card gave none, and an MSD result as
// track data that goes online.
TEST_F(TcpxLoad, TapResults) {
    const std::string visa = "4F07A0000000031010", mc = "4F07A0000000041010";
    const std::string t57 = "57134761739001010010D22122011143804400000F";
    struct Case {
        std::string icc;
        bool ok;
        int type;
        uint32_t cvm;
        std::string icc_after, track, error;
    } cases[] = {
        // EMV, no CVM.
        {visa + "FF0B020402FF18020000", true, 1, 1, visa + "FF0B020402FF180200009F34031F0000", "", ""},
        // MSD with signature; the card's own 9F34 is kept.
        {visa + "FF0B020101FF180200009F3403420300" + t57, true, 0, 2, "",
         ";4761739001010010=22122011143804400000?", ""},
        // Mastercard EMV, online PIN: 9F34 and 9F53 made.
        {mc + "FF0B028800FF18020000", true, 1, 8, mc + "FF0B028800FF180200009F3403020000" + "9F530152", "",
         ""},
        // A phone: mobile CVM by FF18, offline PIN as well.
        {visa + "FF0B024800FF18022000", true, 1, 20, visa + "FF0B024800FF180220009F3403040000", "", ""},
        {visa + "FF18020000", false, 0, 0, "", "",
         "contactless result tags (FF0B/FF18) missing or invalid length"},
        {visa + "FF0B020100FF18020000", false, 0, 0, "", "",
         "MSD cless result missing track2 data (tag 57 or 9F6B)"},
    };
    serve();
    for (const Case &k : cases) {
        bool ok = false;
        int type = -1;
        uint32_t cvm = 99;
        std::string icc, nonemv, track, error, online;
        on_loop(h, [&] {
            h->result = QD_RESULT_SUCCESS;
            if (h->result_dict == nullptr) {
                h->result_dict = Q_hash_dict_create(16, 75, 0);
            }
            Q_hash_dict_t *r = h->result_dict;
            Q_hash_dict_remove(r, "icc_nonemv");
            Q_hash_dict_remove(r, "trackdata");
            Q_hash_dict_remove(r, "error");
            Q_hash_dict_insert(r, "icc", k.icc.c_str());
            ok = QD_tcpx_cless_process(h, &type, &cvm);
            auto get = [&](const char *key) {
                const char *v = Q_hash_dict_get(r, key);
                return std::string(v != nullptr ? v : "");
            };
            icc = get("icc");
            nonemv = get("icc_nonemv");
            track = get("trackdata");
            online = get("goonline");
            error = get("error");
        });
        EXPECT_EQ(ok, k.ok) << k.icc;
        if (!k.ok) {
            EXPECT_EQ(error, k.error) << k.icc;
            continue;
        }
        EXPECT_EQ(type, k.type) << k.icc;
        EXPECT_EQ(cvm, k.cvm) << k.icc;
        if (k.type == 1) {
            EXPECT_EQ(icc, k.icc_after) << k.icc;
        } else {
            EXPECT_EQ(icc, "");
            EXPECT_EQ(nonemv, k.icc);
            EXPECT_EQ(track, k.track);
            EXPECT_EQ(online, "yes");
        }
    }
}

// The per-AID TLVs of a contactless start: Visa and Discover with their
// reader options, Interac with the refund flag; none for the others.
TEST_F(TcpxLoad, ContactlessStartTags) {
    five_brands();
    serve();
    for (uint64_t trantype : {0u, 2u}) {
        std::string out;
        bool ok = false;
        on_loop(h, [&] {
            Q_hash_multi_u64_insert_uint(h->driver_state, TCPX_TRANTYPE, trantype);
            ok = QD_tcpx_cless_write_aid_start_tags(&out, h);
        });
        ASSERT_TRUE(ok);
        auto group = [](const char *aid, const std::string &tail) {
            std::string t = vega_tlv(0x9F06, unhex(aid)) + tail;
            return vega_tlv(0xFF09, t);
        };
        std::string visa = group(VISA, vega_tlv(0x9F66, unhex("30A04000")));
        std::string dpas = group(DPAS, vega_tlv(0x9F66, unhex("30A04000")));
        std::string interac = group(INTERAC, vega_tlv(0x9F5A, unhex(trantype == 2 ? "01" : "00")));
        EXPECT_EQ(out, visa + dpas + interac) << trantype;
    }
}

// A whole load: the stream the terminal rebuilt from the chunks, read at
// its fixed offsets; the load identifier saved and VEGA's automatic
// initialisation enabled; the session stays open.
TEST_F(TcpxLoad, FiveBrandInitStream) {
    five_brands();
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    Calls::Call c = run_load();
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
    EXPECT_EQ(term->profile().loadid, "LOAD-1");
    EXPECT_EQ(info("loadid"), "LOAD-1");
    std::vector<std::string> s = sync_types();
    ASSERT_GE(s.size(), 2u);
    // The load ends with the session closed, as any other end does.
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(s.end() - 3, s.end()), (std::vector<std::string>{"2", "16", "3"}));
    EXPECT_EQ(term->received("58.").back(), "58.0040" + tcpx::display_layout("LOADING...", 4));

    std::string st = term->init_stream();
    ASSERT_GT(st.size(), 497u);
    EXPECT_EQ(term->init_chunks(), (st.size() + 496) / 497);

    // Terminal record.
    size_t tl = le16_at(st, 0);
    std::string t = st.substr(2, tl);
    EXPECT_EQ(t.substr(0, 18), unhex("00E0F8C8F000F0A001012422012402012402"));
    EXPECT_EQ(t.substr(18, 12), std::string(12, '\0'));
    EXPECT_EQ(t.substr(30, 15), std::string(15, ' '));
    EXPECT_EQ(t.substr(45, 44), "0000000012345678"
                                "12345678"
                                "Y1Z1Y2Z2Y3Z300050104");
    EXPECT_EQ(t.substr(89, 3), unhex("A00400"));
    size_t cl = le16_at(t, 92);
    std::string cless = t.substr(94, cl);
    // Mastercard and Visa credit with contactless, Interac contactless.
    EXPECT_EQ(cless.substr(0, 10), unhex("FF09") + std::string(1, 0) +
                                       std::string(1, static_cast<char>(cl - 4)) + unhex("FF0A0002") +
                                       unhex("9C8D"));
    size_t at = 94 + cl;
    EXPECT_EQ(t.substr(at, 20), std::string(20, '\0'));
    at += 20;
    size_t pl = le16_at(t, at);
    EXPECT_EQ(pl, 1138u);
    std::string pin = t.substr(at + 2, pl);
    EXPECT_EQ(pin.substr(0, 17), "\x01"
                                 "ENTER PIN AND OK");
    EXPECT_EQ(pin.substr(251, 16), "COMPOSEZ NIP +OK");
    EXPECT_EQ(pin.substr(1037, 16), unhex("00000000000000000000000002000000"));
    EXPECT_EQ(pin.substr(1113, 25), unhex("040C2A000100000000983A0000D0070000") + std::string(8, '\0'));
    at += 2 + pl;
    EXPECT_EQ(t.substr(at, 16), std::string("enfr", 4) + std::string(12, '\0'));
    at += 16;
    size_t ll = le16_at(t, at);
    std::string line = t.substr(at + 2, ll);
    EXPECT_EQ(line.substr(0, 67), "CA0C00_ApVis A000000003 A000000004 A000000025 A000000152 A000000277");
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(at + 2 + ll, tl);

    // RID records: the Visa record first, its key, its tag list.
    size_t rl = le16_at(st, 2 + tl);
    std::string rids = st.substr(4 + tl, rl);
    EXPECT_EQ(rids.substr(0, 5), unhex("A000000003"));
    EXPECT_EQ(le16_at(rids, 5), 1 + 2 + 1 + 248 + 1 + 3 + 20);
    EXPECT_EQ(rids.substr(7, 4), unhex("92010158"));
    EXPECT_EQ(rids.substr(11, 88), std::string(88, '\xCC'));
    EXPECT_EQ(rids.substr(99, 160), std::string(160, '\0'));
    EXPECT_EQ(rids.substr(259, 4), unhex("01030000")); // exponent 03 left-aligned in 3 bytes
    EXPECT_EQ(rids.substr(263, 20), unhex("429C954A3859CEF91295F663C963E582ED6EB253"));
    size_t vl = le16_at(rids, 283);
    EXPECT_EQ(vl, 84u); // 41 common tags and Visa's 9F7C
    EXPECT_EQ(rids.substr(285, 4), unhex("4F005000"));
    EXPECT_EQ(rids.substr(285 + vl - 2, 2), unhex("7C9F"));

    // AID records: Discover D-PAS has no contact parameters, so its group
    // ends in an empty FF1C; every record carries its AID and RID.
    size_t al = le16_at(st, 4 + tl + rl);
    std::string aids = st.substr(6 + tl + rl, al);
    for (const char *aid : {VISA, MC, AMEX, DPAS, INTERAC}) {
        std::string b = unhex(aid);
        std::string field = std::string(1, static_cast<char>(b.size())) + b +
                            std::string(16 - b.size(), '\0') + b.substr(0, 5);
        EXPECT_NE(aids.find(field), std::string::npos) << aid;
    }
    size_t dpas = aids.find(unhex(DPAS) + std::string(16 - 7, '\0'));
    ASSERT_NE(dpas, std::string::npos);
    EXPECT_EQ(aids.substr(dpas - 5, 4), unhex("FF1C0000"));
    // Visa's contactless floor limit, one above the load's value, binary.
    EXPECT_NE(aids.find(vega_tlv(0xDF66, unhex("00003A99"))), std::string::npos);

    // Tail.
    EXPECT_EQ(6 + tl + rl + al + 10, st.size());
    EXPECT_EQ(st.substr(st.size() - 10), unhex("00000000000100000000"));
}

// The serial number of the terminal record is eight characters: a shorter
// one is filled with "0", a longer one cut.
TEST_F(TcpxLoad, SerialInTheTerminalRecord) {
    struct Case {
        const char *serial, *sent;
    } cases[] = {{"12345678", "12345678"}, {"12345", "12345000"}, {"1234567890AB", "12345678"}};
    for (const Case &k : cases) {
        restart([&](tsx::Profile &p) { p.serial = k.serial; });
        serve();
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
        Calls::Call c = run_load();
        ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << k.serial << ": " << c.error;
        std::string st = term->init_stream();
        ASSERT_GT(st.size(), 2u + 92u);
        EXPECT_EQ(st.substr(2 + 61, 28), std::string(k.sent) + "Y1Z1Y2Z2Y3Z300050104") << k.serial;
    }
}

// 497 bytes go as one last chunk; 498 as a full chunk flagged 1 and a last
// chunk of one byte flagged 0.
TEST_F(TcpxLoad, ChunkSizes) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    for (size_t n : {497u, 498u}) {
        std::string data(n, 'x');
        size_t before = term->count_received("F1.");
        Calls::Call c = run_flow(QD_tcpx_flow_send_init_data, [&] {
            Q_hash_multi_u64_insert_bytes(h->driver_state, TCPX_INIT_DATA, data.data(), data.size());
        });
        ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
        std::vector<std::string> chunks;
        std::vector<std::string> got = term->received("F1.");
        for (size_t i = before; i < got.size(); ++i) {
            tsx::Vega v;
            if (tsx::Vega::parse(got[i].substr(3), v) && v.type == 4 && v.scode == 0) {
                chunks.push_back(v.data);
            }
        }
        if (n == 497) {
            ASSERT_EQ(chunks.size(), 1u);
            EXPECT_EQ(chunks[0], std::string(1, '\0') + data);
        } else {
            ASSERT_EQ(chunks.size(), 2u);
            EXPECT_EQ(chunks[0], std::string(1, '\x01') + data.substr(0, 497));
            EXPECT_EQ(chunks[1], std::string(1, '\0') + "x");
        }
        EXPECT_EQ(term->init_stream(), data);
    }
}

// A chunk goes out only once what was written before it has left: here
// the driver's acknowledgement of VEGA's late answer to the chunk before,
// held by a link that takes nothing for a while.
TEST_F(TcpxLoad, ChunkWaitsForTheWritesBeforeIt) {
    serve(Kind::PAIR);
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    Q_io_pair_t *peer = backend.peer(0);
    tsx::Fault late;
    late.delay_ms = 1000;
    term->fault("vega:0", late);
    auto chunks = [&] {
        size_t n = 0;
        for (const std::string &r : term->received("F1.")) {
            tsx::Vega v;
            n += tsx::Vega::parse(r.substr(3), v) && v.type == 4 && v.scode == 0 ? 1 : 0;
        }
        return n;
    };
    std::string data(600, 'x');
    Calls c;
    on_loop(h, [&] {
        ASSERT_EQ(QD_op_start(h, true, "flow", nullptr), QD_RESULT_SUCCESS);
        QD_tcpx_clear_state(h, false);
        Q_hash_multi_u64_insert_bytes(h->driver_state, TCPX_INIT_DATA, data.data(), data.size());
        h->sm = QD_tcpx_flow_send_init_data();
        QD_op_run(h, Calls::cb, &c);
    });
    ASSERT_TRUE(until([&] { return chunks() == 1; }));
    Q_io_pair_block_writes(peer, true);
    q_clock_advance_settled(1000);
    // The answer came and was acknowledged into the held link; the next
    // chunk waits, however long the clock runs.
    for (int i = 0; i < 5; ++i) {
        q_clock_advance_settled(100);
    }
    size_t sent_while_held = 0;
    on_loop(h, [&] { sent_while_held = QD_dev_has_write_data(h) ? 1 : 0; });
    EXPECT_EQ(sent_while_held, 1u);
    std::string log = log_text();
    EXPECT_EQ(log.find("About to send next chunk, 103 bytes remaining"), std::string::npos) << log;
    Q_io_pair_block_writes(peer, false);
    Calls::Call done = settle(c);
    ASSERT_EQ(done.code, QD_RESULT_SUCCESS) << done.error;
    EXPECT_EQ(chunks(), 2u);
    EXPECT_EQ(term->init_stream(), data);
}

// Every answer VEGA gives to a chunk.  A refused stream ends the load with
// the session closed, no load identifier saved and no automatic
// initialisation; rcode 10 goes on while chunks remain.
TEST_F(TcpxLoad, ChunkAnswers) {
    const char *mac =
        "send EMV init data failed (vega): this device expects EMV load data to be MAC'd: need to "
        "remove MAC session key from slot #4 in NAR to disable init MAC'ing";
    const char *cless =
        "send EMV init data failed (vega): contactless enabled, but contactless EMV parameters "
        "weren't accepted during initialization";
    const char *nak =
        "send EMV init data failed (vega): comms error, size mismatch in last chunk of init data";
    // How many chunks the five-brand stream takes.
    five_brands();
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    ASSERT_EQ(run_load().code, QD_RESULT_SUCCESS);
    const size_t chunks = term->init_chunks();
    ASSERT_GE(chunks, 2u);
    // The first chunks get "first", the last one "last" (0: as the others).
    struct Case {
        int first, last;
        bool reader;
        QD_result_t code;
        const char *error;
    } cases[] = {
        {1, 9, true, QD_RESULT_SUCCESS, ""},
        {10, 0, true, QD_RESULT_FUNCNOTSUPPORTED,
         "send EMV init data failed (vega): received unexpected ACKafter emv load, this is probably due to a "
         "bug "
         "in the contactless EMV params"},
        {17, 0, true, QD_RESULT_FUNCNOTSUPPORTED, cless},
        {1, 18, false, QD_RESULT_SUCCESS, ""},
        {17, 18, false, QD_RESULT_SUCCESS, ""},
        {161, 0, true, QD_RESULT_INVALIDUSE,
         "send EMV init data failed (vega): init data bad, validation failed"},
        {174, 0, true, QD_RESULT_DEVICE_UNSUPPORTED, mac},
        {1, 177, true, QD_RESULT_DEVICE_UNSUPPORTED, mac},
        {1, 176, true, QD_RESULT_GENERICFAIL, nak},
        {176, 0, true, QD_RESULT_GENERICFAIL, nak},
        {2, 0, true, QD_RESULT_GENERICFAIL,
         "send EMV init data failed (vega): unexpected reason code 0x02 in response"},
    };
    for (const Case &k : cases) {
        std::string name = std::to_string(k.first) + "/" + std::to_string(k.last) +
                           (k.reader ? " with reader" : " no reader");
        restart([&](tsx::Profile &p) {
            p.init_rcodes.assign(chunks, k.first);
            if (k.last != 0) {
                p.init_rcodes.back() = k.last;
            }
            p.contactless = k.reader;
        });
        five_brands();
        serve();
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS) << name;
        Calls::Call c = run_load();
        EXPECT_EQ(c.code, k.code) << name;
        EXPECT_EQ(c.error, k.error) << name;
        std::vector<std::string> s = sync_types();
        ASSERT_FALSE(s.empty());
        if (k.code == QD_RESULT_SUCCESS) {
            EXPECT_EQ(std::count(s.begin(), s.end(), "16"), 1) << name;
            EXPECT_EQ(info("loadid"), "LOAD-1") << name;
        } else {
            EXPECT_EQ(s.back(), "3") << name; // the clean-up closed the session
            EXPECT_EQ(term->count_received("60.1"), 0u) << name;
            EXPECT_EQ(info("loadid"), "") << name;
            EXPECT_EQ(std::count(s.begin(), s.end(), "16"), 0) << name;
        }
    }
}

// A terminal that stops answering the chunks: the load times out, the
// session is closed and nothing is saved.
TEST_F(TcpxLoad, SilentChunkTimesOut) {
    five_brands();
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    tsx::Fault silent;
    silent.silent = true;
    term->fault("vega:0", silent);
    Calls::Call c = run_load();
    EXPECT_EQ(c.code, QD_RESULT_TIMEOUT) << c.error;
    EXPECT_EQ(sync_types().back(), "3");
    EXPECT_EQ(term->count_received("60.1"), 0u);
    EXPECT_EQ(info("loadid"), "");
}

// An AID whose contactless group outgrows its one-byte length fails the
// load before anything is sent, and the session is closed.
TEST_F(TcpxLoad, ContactlessGroupTooLong) {
    five_brands();
    QD_load_set_emvfield(load, AMEX, 11, std::string(400, 'A').c_str(), true);
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    Calls::Call c = run_load();
    EXPECT_EQ(c.code, QD_RESULT_INVALIDUSE);
    EXPECT_EQ(
        c.error.rfind("Invalid EMV loading data - contactless tags for AID A00000002501 were too long (", 0),
        0u)
        << c.error;
    EXPECT_EQ(term->init_chunks(), 0u);
    EXPECT_EQ(sync_types().back(), "3");
}

// The reload of the saved init file, by each answer.
TEST_F(TcpxLoad, InitFromFile) {
    struct Case {
        int rcode;
        QD_result_t code;
        const char *error;
    } cases[] = {
        {1, QD_RESULT_SUCCESS, ""},
        {10, QD_RESULT_SUCCESS, ""},
        {17, QD_RESULT_FUNCNOTSUPPORTED,
         "response to init from file failed (vega): contactless enabled, but contactless EMV parameters "
         "weren't "
         "accepted during initialization"},
        {161, QD_RESULT_DEVICENOTLOADED, "device not loaded (init file invalid)"},
        {164, QD_RESULT_DEVICENOTLOADED, "device not loaded (no init file found)"},
        {170, QD_RESULT_DEVICENOTLOADED, "device not loaded (rcode: 0xAA)"},
    };
    for (const Case &k : cases) {
        restart([&](tsx::Profile &p) { p.init_file_rcode = k.rcode; });
        serve();
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
        Calls::Call c = run_flow(QD_tcpx_flow_emv_init);
        EXPECT_EQ(c.code, k.code) << k.rcode;
        EXPECT_EQ(c.error, k.error) << k.rcode;
        size_t asks = 0;
        for (const std::string &r : term->received("F1.")) {
            tsx::Vega v;
            asks += tsx::Vega::parse(r.substr(3), v) && v.type == 4 && v.scode == 0 && v.rcode == 8 &&
                    v.data.empty();
        }
        EXPECT_EQ(asks, 1u) << k.rcode;
    }
}

// ---- card payments ----

// A VEGA command the host sent, as "scode/rcode".
struct HostCmd {
    int scode, rcode;
    std::string data;
};

class TcpxPay : public TcpxSim {
  protected:
    void SetUp() override {
        TcpxSim::SetUp();
        serve_open();
    }
    void serve_open() {
        serve();
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
        term->forget();
    }
    // A new terminal with its profile edited, not yet served (the base
    // fixture's restart would open one more handle through SetUp).
    void fresh(const std::function<void(tsx::Profile &)> &edit) {
        TcpxSim::TearDown();
        TcpxSim::SetUp();
        term->edit(edit);
    }
    // ... and opened.
    void again(const std::function<void(tsx::Profile &)> &edit) {
        fresh(edit);
        serve_open();
    }
    void cards(std::vector<tsx::Card> list) {
        term->edit([&](tsx::Profile &p) { p.cards = std::move(list); });
    }
    // The clock moves in long steps when a test waits for a time-out.
    int64_t step = 100;
    Calls::Call start(uint32_t ifaces = 7, int trantype = 1, uint64_t amount = 1000, int64_t wait_ms = -1) {
        Calls c;
        EXPECT_EQ(QD_dev_payment_start(h, trantype, amount, false, ifaces, wait_ms, nullptr, nullptr,
                                       Calls::cb, &c),
                  QD_RESULT_SUCCESS);
        return settle(c, 400000, step);
    }
    Calls::Call begin(uint32_t ifaces = 7) {
        Calls c;
        EXPECT_EQ(QD_dev_payment_begin(h, 1, 1000, ifaces, nullptr, nullptr, Calls::cb, &c),
                  QD_RESULT_SUCCESS);
        return settle(c, 400000, step);
    }
    Calls::Call cont(uint64_t amount = 1000, bool debit = false) {
        Calls c;
        EXPECT_EQ(QD_dev_payment_continue(h, amount, debit, nullptr, nullptr, Calls::cb, &c),
                  QD_RESULT_SUCCESS);
        return settle(c, 400000, step);
    }
    Calls::Call complete(const char *icc) {
        Calls c;
        EXPECT_EQ(QD_dev_payment_complete(h, icc, nullptr, Calls::cb, &c), QD_RESULT_SUCCESS);
        return settle(c, 400000, step);
    }
    Calls::Call cancel() {
        Calls c;
        EXPECT_EQ(QD_dev_payment_start_cancel(h, Calls::cb, &c), QD_RESULT_SUCCESS);
        return settle(c, 400000, step);
    }
    // A chip payment up to its call-back.
    void chip_to_continue() {
        Calls::Call s = start();
        ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error;
        ASSERT_EQ(value_of(s, "needcontinue"), "yes");
    }
    // The last the terminal was asked: VEGA stopped, then the card waited
    // out.
    bool emv_cancel_with_removal() {
        std::vector<int> sc = scodes();
        std::vector<std::string> r = reader();
        return !sc.empty() && sc.back() == 17 && !r.empty() && r.back() == "7/12";
    }
    std::vector<HostCmd> host_vega() {
        std::vector<HostCmd> out;
        for (const std::string &r : term->received("F1.")) {
            tsx::Vega v;
            if (tsx::Vega::parse(r.substr(3), v) && v.type == 4) {
                out.push_back({v.scode, v.rcode, v.data});
            }
        }
        return out;
    }
    // The service codes of the host's VEGA commands, in order.
    std::vector<int> scodes() {
        std::vector<int> out;
        for (const HostCmd &c : host_vega()) {
            out.push_back(c.scode);
        }
        return out;
    }
    std::vector<HostCmd> answers(int scode) {
        std::vector<HostCmd> out;
        for (const HostCmd &c : host_vega()) {
            if (c.scode == scode) {
                out.push_back(c);
            }
        }
        return out;
    }
    // Card-reader requests of the host as "function/sub-function".
    std::vector<std::string> reader() {
        std::vector<std::string> out;
        for (const std::string &r : term->received("F0.")) {
            if (r.size() >= 9) {
                out.push_back(std::to_string(static_cast<uint8_t>(r[5])) + "/" +
                              std::to_string(static_cast<uint8_t>(r[8])));
            }
        }
        return out;
    }
    size_t count(const std::vector<std::string> &v, const std::string &x) {
        return static_cast<size_t>(std::count(v.begin(), v.end(), x));
    }
    // The texts the terminal showed ("58" layouts, header dropped).
    std::vector<std::string> shown() {
        std::vector<std::string> out;
        for (const std::string &r : term->received("58.")) {
            out.push_back(r.substr(7));
        }
        return out;
    }
    bool showed(const std::string &text) {
        std::vector<std::string> s = shown();
        return std::find(s.begin(), s.end(), tcpx::display_layout(text, 4)) != s.end();
    }
};

tsx::Card card(const char *kind) {
    tsx::Card c;
    c.kind = kind;
    return c;
}

// An inserted chip: the swipe and tap requests it beat are taken back, the
// EMV start runs to the call-back (language told by the card, one
// application, the amount), the continue goes online and the complete ends
// approved with the host's DF16 code list.
TEST_F(TcpxPay, ChipOnlineApproved) {
    Calls::Call s = start();
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error;
    EXPECT_EQ(value_of(s, "needcontinue"), "yes");
    EXPECT_NE(value_of(s, "icc").find("4F07A0000000031010"), std::string::npos) << s.dict;
    EXPECT_EQ(value_of(s, "language"), "en");
    EXPECT_EQ(value_of(s, "rfid"), "");
    std::vector<std::string> r = reader();
    EXPECT_EQ(count(r, "4/3"), 1u);
    EXPECT_EQ(count(r, "7/7"), 1u);
    EXPECT_EQ(count(r, "7/18"), 0u); // the insert came: nothing to cancel
    EXPECT_EQ(term->count_received("50."), 1u);
    EXPECT_EQ(term->received("58.A040").at(0),
              "58.A040" + tcpx::display_layout("PURCHASE $10.00\x1c\x1cINSERT SWIPE OR TAP", 4));
    // Tap listening, its cancel, then the chip's start: start (0, 5),
    // language, application, amount.
    std::vector<int> sc = scodes();
    ASSERT_GE(sc.size(), 6u);
    EXPECT_EQ(std::vector<int>(sc.begin(), sc.begin() + 6), (std::vector<int>{25, 17, 2, 5, 3, 6}));
    EXPECT_EQ(answers(2).at(0).data, bytes({0, 5}));
    EXPECT_EQ(answers(3).at(0).data, "VISA CREDIT\nA0000000031010");
    EXPECT_EQ(answers(6).at(0).data.substr(2, 4), "1000");

    Calls::Call c = cont();
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
    EXPECT_EQ(value_of(c, "goonline"), "yes");
    EXPECT_EQ(value_of(c, "needcomplete"), "yes");
    EXPECT_NE(value_of(c, "icc").find("9F2608"), std::string::npos);
    EXPECT_EQ(answers(18).at(0).rcode, 1);
    EXPECT_EQ(answers(18).at(0).data, "");

    Calls::Call done = complete("8A023030");
    ASSERT_EQ(done.code, QD_RESULT_SUCCESS) << done.error;
    EXPECT_NE(value_of(done, "icc").find("9F270140"), std::string::npos);
    HostCmd online = answers(14).at(0);
    EXPECT_EQ(online.rcode, 1);
    EXPECT_EQ(online.data, vega_tlv(0x8A, "00") + vega_tlv(0xDF16, "Y1Z1Y2Z2Y3Z300050104"));
}

// Each card event wins over the others, which are taken back: a swipe
// (track data, no EMV), a tap read as EMV (the continue runs inside the
// start and goes online without a completion) and a tap read as a stripe.
TEST_F(TcpxPay, EachCardCancelsTheLosers) {
    struct Case {
        tsx::Card card;
        std::string trackdata, goonline, needcomplete, rfid;
        bool insert_cancel, tap_cancel;
    };
    tsx::Card msd = card("tap");
    msd.msd = true;
    const std::string t2 = ";4761739001010010=29121011143804400000?";
    const Case cases[] = {
        {card("swipe"), "%B4761739001010010^CARD/TEST^29121010000000000000?" + t2, "", "", "", true, true},
        {card("tap"), "", "yes", "", "yes", true, false},
        {msd, ";4761739001010010=29122011143804400000?", "yes", "", "yes", true, false},
    };
    for (const Case &k : cases) {
        term->forget();
        cards({k.card});
        Calls::Call s = start();
        ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << k.card.kind << ": " << s.error;
        // (Track data holds ';', the separator of the answer's text.)
        EXPECT_NE(s.dict.find("trackdata=" + k.trackdata + (k.trackdata.empty() ? "" : ";")),
                  k.trackdata.empty() ? 0u : std::string::npos)
            << k.card.kind << ": " << s.dict;
        EXPECT_EQ(value_of(s, "goonline"), k.goonline) << k.card.kind;
        EXPECT_EQ(value_of(s, "needcomplete"), k.needcomplete) << k.card.kind;
        EXPECT_EQ(value_of(s, "rfid"), k.rfid) << k.card.kind;
        EXPECT_EQ(term->count_received("50."), 1u) << k.card.kind;
        EXPECT_EQ(count(reader(), "7/18"), k.insert_cancel ? 1u : 0u) << k.card.kind;
        std::vector<int> sc = scodes();
        EXPECT_EQ(std::count(sc.begin(), sc.end(), 17), k.tap_cancel ? 1 : 0) << k.card.kind;
        EXPECT_EQ(std::count(sc.begin(), sc.end(), 2), 0) << k.card.kind; // no chip start
        if (k.rfid == "yes" && !k.card.msd) {
            EXPECT_NE(value_of(s, "icc").find("9F3403"), std::string::npos) << s.dict;
            EXPECT_TRUE(showed("PLEASE WAIT"));
        }
    }
    // An amount of 0 reaches VEGA as 123 in the contactless start.
    term->forget();
    cards({card("swipe")});
    ASSERT_EQ(start(7, 1, 0).code, QD_RESULT_SUCCESS);
    const std::string start_data = answers(25).at(0).data;
    EXPECT_EQ(start_data.substr(0, 5 + 10),
              vega_tlv(0xFF04, std::string(1, '\0')) + vega_tlv(0x9F02, unhex("000000000123")));
}

// The EMV start's menus: one or two applications, the language asked or
// told, and "back" at a menu, which starts VEGA again only after a language
// menu.
TEST_F(TcpxPay, ApplicationsAndLanguage) {
    tsx::Card two = card("chip");
    two.apps = {"MC CREDIT\nA0000000041010"};
    tsx::Card ask = card("chip");
    ask.language = "";
    tsx::Card ask_two = two;
    ask_two.language = "";
    struct Case {
        const char *name;
        tsx::Card card;
        std::vector<std::string> buttons;
        QD_result_t code;
        std::string app, language;
        int starts;
    } cases[] = {
        {"second app", two, {"6C.002"}, QD_RESULT_SUCCESS, "MC CREDIT\nA0000000041010", "en", 1},
        {"french", ask, {"6C.0020001"}, QD_RESULT_SUCCESS, "VISA CREDIT\nA0000000031010", "fr", 1},
        {"back at app after language",
         ask_two,
         {"6C.0010000", "6C.4", "6C.0010000", "6C.001"},
         QD_RESULT_SUCCESS,
         "VISA CREDIT\nA0000000031010",
         "en",
         2},
        {"back at app", two, {"6C.4"}, QD_RESULT_CORRECTION, "", "", 1},
        {"back at language", ask, {"6C.4"}, QD_RESULT_CORRECTION, "", "", 1},
    };
    for (const Case &k : cases) {
        term->forget();
        cards({k.card});
        term->edit([&](tsx::Profile &p) { p.buttons = k.buttons; });
        Calls::Call s = start();
        EXPECT_EQ(s.code, k.code) << k.name << ": " << s.error;
        std::vector<int> sc = scodes();
        EXPECT_EQ(std::count(sc.begin(), sc.end(), 2), k.starts) << k.name;
        if (k.code != QD_RESULT_SUCCESS) {
            EXPECT_EQ(s.error, "user wants to go back to card presentation screen") << k.name;
            EXPECT_TRUE(emv_cancel_with_removal()) << k.name;
            continue;
        }
        EXPECT_EQ(answers(3).back().data, k.app) << k.name;
        EXPECT_EQ(value_of(s, "language"), k.language) << k.name;
        EXPECT_EQ(term->profile().buttons.size(), 0u) << k.name;
        // The language chosen on the menu goes to VEGA; one the card told
        // is acknowledged without data.
        EXPECT_EQ(answers(5).back().data, k.card.language.empty() ? k.language : "") << k.name;
        ASSERT_EQ(cancel().code, QD_RESULT_SUCCESS) << k.name;
    }
    // The menus as the terminal got them.
    std::vector<std::string> menus = term->received("6C.");
    ASSERT_FALSE(menus.empty());
    EXPECT_NE(menus.back().find("SELECT LANGUAGE"), std::string::npos);
}

// An Interac chip: the account type asked before the call-back is
// answered, a PIN left empty asks the account again, then the PIN goes
// through and VEGA goes online.
TEST_F(TcpxPay, InteracAccountAndPinBack) {
    tsx::Card interac = card("chip");
    interac.aid = "A0000002771010";
    interac.label = "INTERAC";
    interac.cvm = "offline_pin";
    interac.pin_results = {168};
    cards({interac});
    term->edit([](tsx::Profile &p) { p.buttons = {"6C.001", "6C.002"}; });
    chip_to_continue();
    Calls::Call c = cont(1000, true);
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
    EXPECT_EQ(value_of(c, "accounttype"), "savings");
    EXPECT_EQ(value_of(c, "goonline"), "yes");
    EXPECT_EQ(term->count_received("6C."), 2u);
    EXPECT_NE(term->received("6C.").at(0).find("SELECT ACCOUNT"), std::string::npos);
    std::vector<HostCmd> confirms = answers(7);
    ASSERT_EQ(confirms.size(), 2u);
    EXPECT_EQ(confirms[0].rcode, 1);
    EXPECT_EQ(confirms[1].rcode, 1);
    EXPECT_EQ(answers(18).at(0).data, ""); // debit: no FF15
}

// Offline PIN: VEGA reports a wrong PIN, then the last try, each shown for
// 2000 ms before VEGA is told to go on; the PIN then passes.
TEST_F(TcpxPay, OfflinePinRetryAndLastTry) {
    tsx::Card c = card("chip");
    c.cvm = "offline_pin";
    c.pin_results = {166, 167};
    cards({c});
    chip_to_continue();
    Calls::Call r = cont();
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(value_of(r, "goonline"), "yes");
    EXPECT_TRUE(showed("PIN ERROR - RETRY"));
    EXPECT_TRUE(showed("LAST PIN TRY"));
    HostCmd setup = answers(9).at(0);
    EXPECT_EQ(setup.rcode, 1);
    EXPECT_EQ(setup.data, "en");
    std::vector<HostCmd> confirms = answers(7);
    ASSERT_EQ(confirms.size(), 3u);
    for (const HostCmd &k : confirms) {
        EXPECT_EQ(k.rcode, 1);
    }
}

// Online PIN: entered (the PIN block in the result, VEGA told OK), bypassed
// where the load allows it, refused where it does not, and "back" on a card
// without menus.
TEST_F(TcpxPay, OnlinePinAndBypass) {
    struct Case {
        const char *name;
        std::string answer;
        bool bypass_allowed;
        QD_result_t code;
        int rcode;
        std::string pin, error;
    } cases[] = {
        {"entered", "", false, QD_RESULT_SUCCESS, 1, "0123456789ABCDEF", ""},
        {"bypassed", "69.6", true, QD_RESULT_SUCCESS, 13, "", ""},
        {"bypass refused", "69.6", false, QD_RESULT_BADPIN, -1, "", "incomplete pin entry"},
        {"back", "69.4", false, QD_RESULT_CORRECTION, -1, "",
         "user wants to go back to card presentation screen"},
    };
    for (const Case &k : cases) {
        tsx::Card c = card("chip");
        c.cvm = "pin";
        fresh([&](tsx::Profile &p) {
            p.cards = {c};
            if (!k.answer.empty()) {
                p.pins = {k.answer};
            }
        });
        if (k.bypass_allowed) {
            QD_load_set_emvfield(load, "A0000000031010", 29, "1", false);
        }
        serve_open();
        chip_to_continue();
        Calls::Call r = cont();
        EXPECT_EQ(r.code, k.code) << k.name << ": " << r.error;
        EXPECT_EQ(r.error, k.error) << k.name;
        EXPECT_EQ(term->count_received("69."), 1u) << k.name;
        EXPECT_EQ(term->received("69.").at(0).substr(3, 20), "0400000000000000000S") << k.name;
        EXPECT_EQ(term->received("69.").at(0).back(), k.bypass_allowed ? '1' : '0') << k.name;
        if (k.code == QD_RESULT_SUCCESS) {
            EXPECT_EQ(value_of(r, "pin"), k.pin) << k.name;
            EXPECT_EQ(answers(8).at(0).rcode, k.rcode) << k.name;
        } else {
            EXPECT_TRUE(emv_cancel_with_removal()) << k.name;
        }
    }
}

// The host's answer: approved with DF16, declined by the chip, or no host
// at all (VEGA told the host is not available); and a chip that decides
// offline at the continue.
TEST_F(TcpxPay, CompleteOnlineDeclinedAndOffline) {
    struct Case {
        const char *name;
        tsx::Card card;
        const char *host;
        QD_result_t code;
        int rcode;
        std::string data;
    };
    tsx::Card declines = card("chip");
    declines.outcome = 'D';
    const Case cases[] = {
        {"approved", card("chip"), "8A023030", QD_RESULT_SUCCESS, 1,
         vega_tlv(0x8A, "00") + vega_tlv(0xDF16, "Y1Z1Y2Z2Y3Z300050104")},
        {"declined", declines, "8A023035", QD_RESULT_CARDDECLINE, 1,
         vega_tlv(0x8A, "05") + vega_tlv(0xDF16, "Y1Z1Y2Z2Y3Z300050104")},
        {"offline", card("chip"), nullptr, QD_RESULT_SUCCESS, 162, ""},
    };
    for (const Case &k : cases) {
        term->forget();
        cards({k.card});
        chip_to_continue();
        ASSERT_EQ(cont().code, QD_RESULT_SUCCESS) << k.name;
        Calls::Call r = complete(k.host);
        EXPECT_EQ(r.code, k.code) << k.name << ": " << r.error;
        HostCmd online = answers(14).at(0);
        EXPECT_EQ(online.rcode, k.rcode) << k.name;
        EXPECT_EQ(online.data, k.data) << k.name;
        if (k.code == QD_RESULT_CARDDECLINE) {
            EXPECT_EQ(r.error, "card declined");
            EXPECT_NE(value_of(r, "icc").find("9F270100"), std::string::npos) << r.dict;
        }
    }
    // Offline at the continue: approved (no completion asked) or declined.
    for (char outcome : {'A', 'D'}) {
        tsx::Card c = card("chip");
        c.offline = true;
        c.outcome = outcome;
        term->forget();
        cards({c});
        chip_to_continue();
        Calls::Call r = cont();
        EXPECT_EQ(r.code, outcome == 'A' ? QD_RESULT_SUCCESS : QD_RESULT_CARDDECLINE) << outcome << r.error;
        EXPECT_EQ(value_of(r, "goonline"), "") << outcome;
        EXPECT_NE(value_of(r, "icc").find(outcome == 'A' ? "9F270140" : "9F270100"), std::string::npos);
    }
}

TEST(TcpxHostAnswer, Df16ByAuthorisationCode) {
    struct Case {
        const char *arc, *codes;
    } cases[] = {
        {"10", "10050104"}, {"00", "00050104"}, {"02", "00050204"}, {"51", "00510104"}, {"Z3", "00050104"}};
    for (const Case &k : cases) {
        std::string host = "8A02" + tcpx::to_hex(k.arc);
        EXPECT_EQ(tcpx::host_data_with_df16(host),
                  host + "DF1614" + tcpx::to_hex(std::string("Y1Z1Y2Z2Y3Z3") + k.codes))
            << k.arc;
    }
    // Without 8A, or with one that is not two bytes: as it came.
    EXPECT_EQ(tcpx::host_data_with_df16("9F360100"), "9F360100");
    EXPECT_EQ(tcpx::host_data_with_df16("8A0130"), "8A0130");
}

// VEGA's stop of a stage by its rcode: the result and text of the EMV
// start, and of the continue for an inserted and a tapped card (a tap's
// continue runs inside its start); each ends with the card waited out.
TEST_F(TcpxPay, StopsByRcode) {
    struct Case {
        const char *kind;
        bool at_start;
        int rcode;
        QD_result_t code;
        const char *error;
    } cases[] = {
        {"chip", true, 3, QD_RESULT_CARDDECLINE, "card declined"},
        {"chip", true, 156, QD_RESULT_FAILURE_ICC, "error communicating with chip"},
        {"chip", true, 157, QD_RESULT_UNSUPPORTEDCARD, "no matching AID's found"},
        {"chip", true, 159, QD_RESULT_CARDREMOVED, "chip card removed prematurely"},
        {"chip", true, 173, QD_RESULT_CARDAPPBLOCKED, "chip card AID's blocked"},
        {"chip", true, 5, QD_RESULT_DEVICE_ERROR, "EMV start exited early (rcode 0x05)"},
        {"chip", false, 170, QD_RESULT_FAILURE_ICC, "error communicating with inserted chip"},
        {"tap", false, 170, QD_RESULT_FAILURE_CLESS, "error communicating with tapped chip"},
        {"chip", false, 159, QD_RESULT_CARDREMOVED, "chip card removed prematurely"},
        {"chip", false, 163, QD_RESULT_CARDAPPBLOCKED, "chip card AID's blocked"},
        {"chip", false, 160, QD_RESULT_TIMEOUT, "timeout (offline pin entry)"},
        {"tap", false, 181, QD_RESULT_FAILURE_CLESS_2PCARD, "multiple contactless cards presented at once"},
        {"chip", false, 5, QD_RESULT_DEVICE_ERROR, "EMV continue exited early (rcode 0x05)"},
    };
    for (const Case &k : cases) {
        std::string name =
            std::string(k.kind) + (k.at_start ? " start " : " continue ") + std::to_string(k.rcode);
        tsx::Card c = card(k.kind);
        (k.at_start ? c.start_stop : c.continue_stop) = k.rcode;
        again([&](tsx::Profile &p) { p.cards = {c}; });
        Calls::Call r = start();
        if (!k.at_start && std::string(k.kind) == "chip") {
            ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << name << ": " << r.error;
            r = cont();
        }
        EXPECT_EQ(r.code, k.code) << name;
        EXPECT_EQ(r.error, k.error) << name;
        std::vector<std::string> rd = reader();
        EXPECT_TRUE(!rd.empty() && rd.back() == "7/12") << name;
    }
}

// A chip payment cancelled after its start: VEGA stopped, the session
// closed and the card waited out; the continue refuses without it.
TEST_F(TcpxPay, CancelWithRemoval) {
    chip_to_continue();
    term->forget();
    Calls::Call c = cancel();
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
    EXPECT_EQ(scodes(), std::vector<int>{17});
    EXPECT_EQ(reader(), (std::vector<std::string>{"7/18", "7/12"}));
    EXPECT_FALSE(term->profile().card_in);
    Calls n;
    EXPECT_EQ(QD_dev_payment_continue(h, 1000, false, nullptr, nullptr, Calls::cb, &n), QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(n).code, QD_RESULT_CANNOTRUN);
}

// The payment begin carries a chip payment on into the continue; a swipe
// ends it at once.
TEST_F(TcpxPay, BeginRunsTheContinue) {
    Calls::Call b = begin();
    ASSERT_EQ(b.code, QD_RESULT_SUCCESS) << b.error;
    EXPECT_EQ(value_of(b, "goonline"), "yes");
    EXPECT_EQ(value_of(b, "needcontinue"), "");
    EXPECT_EQ(answers(18).size(), 1u);
    ASSERT_EQ(complete("8A023030").code, QD_RESULT_SUCCESS);
    term->forget();
    cards({card("swipe")});
    Calls::Call s = begin();
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error;
    EXPECT_NE(s.dict.find("trackdata=%B"), std::string::npos);
    EXPECT_EQ(answers(18).size(), 0u);
}

// The hybrid reader: the remove-card prompt set first, one swipe-or-insert
// request, a chip without a shared application swiped instead
// ("noaidmatch"), a chip card swiped ("chipmalfunction"), and a reader that
// never answers the remove-card prompt.
TEST_F(TcpxPay, HybridReader) {
    tsx::Card no_aid = card("chip");
    no_aid.start_stop = 157;
    again([&](tsx::Profile &p) {
        p.model = "iUP250";
        p.cards = {no_aid, card("swipe")};
    });
    // The remove-card prompt unanswered: the payment times out, and the
    // card wait's clean-up runs.
    tsx::Fault mute;
    mute.mute = true;
    term->fault(std::string("F0.") + bytes({0, 68, 5}), mute);
    Calls::Call t = start(3);
    EXPECT_EQ(t.code, QD_RESULT_TIMEOUT) << t.error;
    EXPECT_EQ(term->count_received("50."), 1u);
    EXPECT_EQ(count(reader(), "5/18"), 1u);
    EXPECT_EQ(term->count_received("58.A040"), 0u);
    term->clear_faults();
    term->forget();
    Calls::Call s = start(3);
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error;
    EXPECT_EQ(value_of(s, "emv_fallback"), "noaidmatch");
    EXPECT_NE(s.dict.find("trackdata=%B"), std::string::npos);
    std::vector<std::string> r = reader();
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[0], "5/16");
    EXPECT_EQ(r[1], "5/3");
    EXPECT_EQ(count(r, "4/3"), 1u); // the swipe asked after the chip
    EXPECT_EQ(term->received("58.A040").at(0),
              "58.A040" + tcpx::display_layout("PURCHASE $10.00\x1c\x1cINSERT CARD", 4));

    term->forget();
    tsx::Card chip_stripe = card("swipe");
    chip_stripe.chip_stripe = true;
    cards({chip_stripe});
    Calls::Call sw = start(3);
    ASSERT_EQ(sw.code, QD_RESULT_SUCCESS) << sw.error;
    EXPECT_EQ(value_of(sw, "emv_fallback"), "chipmalfunction");
    EXPECT_EQ(count(reader(), "5/18"), 0u); // the swipe came on the hybrid request
}

// A hybrid reader's chip without a shared application, whose stop carries a
// tag that cannot be read: nothing of the stop is kept, and the swipe that
// follows ends the payment as any swipe does.
TEST_F(TcpxPay, HybridSwipeAfterAnUnreadableStopTag) {
    tsx::Card no_aid = card("chip");
    no_aid.start_stop = 157;
    // 9F27 is whole; 9F36 says five bytes and brings one.
    no_aid.start_stop_tags = vega_tlv(0x9F27, "\x80") + std::string("\x9F\x36\x00\x05\x01", 5);
    again([&](tsx::Profile &p) {
        p.model = "iUP250";
        p.cards = {no_aid, card("swipe")};
    });
    Calls::Call s = start(3);
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error;
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(value_of(s, "emv_fallback"), "noaidmatch");
    EXPECT_NE(s.dict.find("trackdata=%B"), std::string::npos);
    EXPECT_EQ(value_of(s, "icc").find("9F2701"), std::string::npos)
        << "a stop's tags are kept whole or not at all";
    EXPECT_NE(log_text().find("error parsing TLV tag from EMV start results"), std::string::npos)
        << log_text();
}

// A time-out at each wait ends the payment with its clean-up: the card
// wait takes back its requests, the EMV flows cancel VEGA and wait for the
// card.
TEST_F(TcpxPay, TimeoutsRunTheCleanups) {
    step = 5000;
    // No card comes.
    cards({card("none")});
    Calls::Call w = start(7, 1, 1000, 20000);
    EXPECT_EQ(w.code, QD_RESULT_TIMEOUT) << w.error;
    EXPECT_EQ(term->count_received("50."), 1u);
    EXPECT_EQ(count(reader(), "7/18"), 1u);
    std::vector<int> sc = scodes();
    EXPECT_EQ(sc, (std::vector<int>{25, 17}));

    struct Case {
        const char *fault;
        int stage; // 0 start, 1 continue, 2 complete
    } cases[] = {{"vega:6", 0}, {"vega:18", 1}, {"vega:14", 2}};
    for (const Case &k : cases) {
        term->forget();
        cards({card("chip")});
        tsx::Fault mute;
        mute.mute = true;
        term->fault(k.fault, mute);
        Calls::Call r = start();
        if (k.stage > 0) {
            ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << k.fault;
            r = cont();
        }
        if (k.stage > 1) {
            ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << k.fault;
            r = complete("8A023030");
        }
        EXPECT_EQ(r.code, QD_RESULT_TIMEOUT) << k.fault << ": " << r.error;
        EXPECT_TRUE(emv_cancel_with_removal()) << k.fault;
        term->clear_faults();
    }
}

// The card prompt by the interfaces enabled (a hybrid reader prompts for
// its one slot); the customer's red key cancels, and every request made is
// taken back.
TEST_F(TcpxPay, PromptByInterfacesAndCancel) {
    struct Case {
        uint32_t ifaces;
        const char *prompt;
        std::vector<std::string> requests;
    } cases[] = {
        {1, "SWIPE CARD", {"4/3"}},
        {2, "INSERT CARD", {"7/7", "7/18"}},
        {3, "INSERT OR SWIPE CARD", {"4/3", "7/7", "7/18"}},
        {4, "TAP CARD", {}},
        {5, "SWIPE OR TAP CARD", {"4/3"}},
        {6, "INSERT OR TAP CARD", {"7/7", "7/18"}},
        {7, "INSERT SWIPE OR TAP", {"4/3", "7/7", "7/18"}},
    };
    for (const Case &k : cases) {
        term->forget();
        cards({card("cancel")});
        Calls::Call s = start(k.ifaces, 2, 0);
        EXPECT_EQ(s.code, QD_RESULT_CANCEL) << k.ifaces;
        EXPECT_EQ(s.error, "Canceled") << k.ifaces;
        EXPECT_EQ(term->received("58.A040").at(0),
                  "58.A040" + tcpx::display_layout(std::string("REFUND\x1c\x1c") + k.prompt, 4))
            << k.ifaces;
        EXPECT_EQ(reader(), k.requests) << k.ifaces;
        EXPECT_EQ(term->count_received("50."), 1u) << k.ifaces;
        // Tap listened for (a refund's start) and taken back.
        bool tap = (k.ifaces & 4) != 0;
        EXPECT_EQ(scodes(), tap ? (std::vector<int>{25, 17}) : std::vector<int>()) << k.ifaces;
        if (tap) {
            EXPECT_EQ(answers(25).at(0).data.substr(0, 21),
                      vega_tlv(0xFF21, unhex("012002200320042005200620")) + vega_tlv(0xFF04, "\x03"));
        }
    }
}

// A refund on a chip: VEGA is started for a refund, and a credit card's
// call-back answer carries FF15.
TEST_F(TcpxPay, ChipRefund) {
    Calls::Call s = start(7, 2);
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error;
    EXPECT_EQ(answers(2).at(0).data, bytes({3, 5}));
    ASSERT_EQ(cont(1000, false).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(answers(18).at(0).data, unhex("FF15000103"));
}

// The contactless reader: VEGA without parameters reloads its file and is
// asked again; a reader that refuses takes tap out of the payment (fatal
// only when nothing else is enabled); a phone has the customer look at it
// and tap again.
TEST_F(TcpxPay, ContactlessStartAndSeePhone) {
    again([](tsx::Profile &p) {
        p.cless_rcode = 164;
        p.cards = {card("tap")};
    });
    Calls::Call s = start();
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error;
    EXPECT_EQ(value_of(s, "goonline"), "yes");
    std::vector<HostCmd> init = answers(0);
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].rcode, 8);
    EXPECT_EQ(answers(25).size(), 2u);

    for (uint32_t ifaces : {7u, 4u}) {
        again([](tsx::Profile &p) {
            p.cless_rcode = 161;
            p.cards = {card("swipe")};
        });
        Calls::Call r = start(ifaces);
        EXPECT_EQ(value_of(r, "interface_disabled"), "4") << ifaces;
        if (ifaces == 7) {
            EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
            EXPECT_EQ(term->received("58.A040").at(0),
                      "58.A040" + tcpx::display_layout("PURCHASE $10.00\x1c\x1cINSERT OR SWIPE CARD", 4));
        } else {
            EXPECT_EQ(r.code, QD_RESULT_DEVICE_ERROR);
            EXPECT_EQ(
                r.error,
                "device claims to support contactless, but activation of contactless reader failed (rcode = "
                "0xA1)");
            EXPECT_EQ(term->count_received("58.A040"), 0u);
        }
    }

    tsx::Card phone = card("tap");
    phone.see_phone = true;
    phone.aid = "A0000002771010";
    again([&](tsx::Profile &p) { p.cards = {phone}; });
    Calls::Call t = start();
    ASSERT_EQ(t.code, QD_RESULT_SUCCESS) << t.error;
    EXPECT_EQ(value_of(t, "goonline"), "yes");
    EXPECT_TRUE(showed("PLEASE SEE PHONE"));
    EXPECT_TRUE(showed("TAP CARD"));
    std::vector<HostCmd> starts = answers(25);
    ASSERT_EQ(starts.size(), 2u);
    // The restart names the phone's scheme.
    EXPECT_NE(starts[1].data.find(vega_tlv(0xFF28, unhex("02000000"))), std::string::npos);
    EXPECT_EQ(starts[0].data.find(vega_tlv(0xFF28, unhex("02000000"))), std::string::npos);
}

// A card reader's swipe data: each status, the truncations, and a track 1
// read badly (track 2 alone).
TEST_F(TcpxPay, SwipeData) {
    const std::string t2 = bytes({4, 1, 2, 0x0D, 3});    // "12=3"
    const std::string t1 = bytes({3, 0x22, 0x3E, 0x21}); // "B^A"
    struct Case {
        int status;
        std::string data;
        QD_result_t code;
        std::string text;
    } cases[] = {
        {0, t2 + bytes({0}) + t1, QD_RESULT_SUCCESS, "%B^A?;12=3?"},
        {0, t2 + bytes({1}) + t1, QD_RESULT_SUCCESS, ";12=3?"},
        {0, t2 + bytes({0, 0}), QD_RESULT_SUCCESS, ";12=3?"}, // an empty track 1
        {0, bytes({9, 1, 2, 3}), QD_RESULT_DEVICE_ERROR,
         "payment start failed: track2 data truncated in swipe response"},
        {0, t2 + bytes({0, 9, 1}), QD_RESULT_DEVICE_ERROR,
         "payment start failed: track1 data truncated in swipe response"},
        {0, bytes({1, 2, 3}), QD_RESULT_DEVICE_ERROR, "payment start failed: invalid swipe response"},
        {1, t2, QD_RESULT_BADREAD, "swipe failed: parity error"},
        {2, t2, QD_RESULT_BADREAD, "swipe failed: LRC error"},
        {3, t2, QD_RESULT_BADREAD, "swipe failed: unknown first character"},
        {4, t2, QD_RESULT_BADREAD, "swipe failed: end of track not found"},
        {0xFA, t2, QD_RESULT_BADREAD, "swipe failed: no MSR reader on device"},
        {7, t2, QD_RESULT_BADREAD, "swipe failed with unrecognized status code (0x07)"},
    };
    for (const Case &k : cases) {
        bool ok = false;
        std::string track, error;
        on_loop(h, [&] {
            h->result = QD_RESULT_SUCCESS;
            Q_hash_dict_destroy(h->result_dict);
            h->result_dict = Q_hash_dict_create(16, 75, 0);
            ok = tcpx::swipe_tracks(h, static_cast<uint8_t>(k.status), k.data);
            track = Q_hash_dict_get_def(h->result_dict, "trackdata", "");
            error = Q_hash_dict_get_def(h->result_dict, "error", "");
        });
        EXPECT_EQ(ok, k.code == QD_RESULT_SUCCESS) << k.text;
        if (ok) {
            EXPECT_EQ(track, k.text);
        } else {
            EXPECT_EQ(error, k.text);
        }
    }
}

// A chip the reader cannot use: the insert status decides the result.
TEST_F(TcpxPay, InsertFailures) {
    struct Case {
        uint8_t status;
        QD_result_t code;
        const char *error;
    } cases[] = {
        {'8', QD_RESULT_FAILURE_ICC, "card insert failed: mute chip (no communication from card)"},
        {'1', QD_RESULT_CARDREMOVED, "card insert failed: smart card removed"},
        {0x04, QD_RESULT_CHIPINACCESSIBLE, "card insert failed: couldn't access chip"},
        {'Z', QD_RESULT_FAILURE_ICC, "card insert failed with unknown error code (0x5A)"},
    };
    for (const Case &k : cases) {
        term->forget();
        tsx::Card c = card("chip");
        c.insert_status = k.status;
        cards({c});
        Calls::Call s = start();
        EXPECT_EQ(s.code, k.code) << k.error;
        EXPECT_EQ(s.error, k.error);
        // The card wait's clean-up: the prompt and the swipe and tap requests.
        EXPECT_EQ(term->count_received("50."), 1u) << k.error;
        EXPECT_EQ(count(reader(), "7/18"), 1u) << k.error;
        std::vector<int> sc = scodes();
        EXPECT_EQ(std::count(sc.begin(), sc.end(), 2), 0) << k.error;
    }
}

} // namespace
