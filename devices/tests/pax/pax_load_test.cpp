// The EMV load of a PAX terminal: the three documents of its package (CA
// keys, contact and contactless parameters) against their goldens, read by
// xmllint and the package opened by Python's zipfile; the contactless
// document by the load (no contactless AIDs, the dynamic reader limits on
// and off); the package sent in chunks of 3000 bytes by offset with the
// wait of each chunk; the kernel configuration by terminal type and
// capabilities; the load id stored in five pieces that read back whole; a
// failing chunk and a load id the terminal cannot keep.
#include "pax_sim_fixture.h"
#include "support/image_test_util.h"
#include <q_test_paths.h>

#include <map>

using namespace paxt;

namespace {

const std::string LOAD_OK = "000000" + FS + "OK";

void set(QD_load_t *l, const char *key, uint64_t field, const char *value, bool cless = false) {
    ASSERT_TRUE(QD_load_set_emvfield(l, key, field, value, cless)) << key << " " << field;
}

// A load of 2 CA keys, 2 contact AIDs (a Visa credit and a US common debit
// one) and, with cless, a contactless Mastercard.
QD_load_t *fixture_load(bool cless = true, const char *currency = "0840", const char *drl = nullptr) {
    QD_load_t *l = QD_load_create();
    set(l, "", 2, "0840");
    set(l, "", 3, currency);
    set(l, "", 4, "2");
    set(l, "", 8, "22");
    set(l, "", 9, "E0F8C8");
    set(l, "", 10, "F000F0A001");
    set(l, "", 31, "LD0042");
    if (drl != nullptr) {
        set(l, "", 32, drl, true);
    }
    const char *visa = "A0000000031010";
    set(l, visa, 5, "50.00");
    set(l, visa, 11, "9F0802");
    set(l, visa, 12, "9F3704");
    set(l, visa, 13, "20");
    set(l, visa, 14, "0");
    set(l, visa, 15, "50");
    set(l, visa, 16, "DC4000A800");
    set(l, visa, 17, "DC4004F800");
    set(l, visa, 18, "0010000000");
    set(l, visa, 19, "1");
    set(l, visa, 20, "008C");
    // Only what the debit AID sets is written; the rest keeps its default
    // or is left out.
    const char *debit = "A0000000980840";
    set(l, debit, 16, "DC4000A800");
    set(l, debit, 20, "008C");
    if (cless) {
        const char *mc = "A0000000041010";
        set(l, mc, 5, "0.00", true);
        set(l, mc, 6, "999.99", true);
        set(l, mc, 7, "100.00", true);
        set(l, mc, 9, "e068c8", true); // the card bytes are written upper-case
        set(l, mc, 16, "F45084800C", true);
        set(l, mc, 17, "F45084800C", true);
        set(l, mc, 18, "0000000000", true);
        set(l, mc, 20, "0002", true);
    }
    const std::string modulus(64, 'B');
    QD_load_add_capk(l, "A000000003", "92", modulus.c_str(), "03",
                     "0123456789ABCDEF0123456789ABCDEF01234567");
    QD_load_add_capk(l, "A000000004", "05", modulus.c_str(), "010001",
                     "89ABCDEF0123456789ABCDEF0123456789ABCDEF");
    return l;
}

// The text of the first element name in xml ("" when there is none).
std::string element(const std::string &xml, const std::string &name) {
    size_t at = xml.find("<" + name + ">"), end = xml.find("</" + name + ">");
    return at == std::string::npos || end == std::string::npos ? "" : xml.substr(at, end - at);
}

size_t count(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) {
        ++n;
    }
    return n;
}

std::string golden_path(const std::string &name) {
    return q_source_dir() + "/devices/tests/pax/data/load/" + name;
}

std::string text_of(const std::string &path) {
    testutil::Bytes b = testutil::read_file(path);
    return std::string(b.begin(), b.end());
}

class PaxLoad : public PaxSimTest {
  protected:
    // Gives the handle the load and loads it.
    Calls::Call load(QD_load_t *l) {
        Calls set;
        EXPECT_EQ(QD_dev_set_ld(h, l, false, Calls::cb, &set), QD_RESULT_SUCCESS);
        EXPECT_TRUE(set.wait(1));
        QD_load_destroy(l);
        Calls c;
        EXPECT_EQ(QD_dev_load(h, true, Calls::cb, &c), QD_RESULT_SUCCESS);
        return settle(c);
    }
    // A terminal over TCP, open, loaded with l.
    std::map<std::string, std::string> loaded(QD_load_t *l) {
        serve(false);
        EXPECT_EQ(open().code, QD_RESULT_SUCCESS);
        Calls::Call r = load(l);
        EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        return term->files();
    }
};

// Each document equals its golden and xmllint reads it; Python's zipfile
// opens the package the terminal was sent and finds the same three files.
TEST_F(PaxLoad, ThePackageHoldsTheThreeDocumentsOfItsGoldens) {
    REQUIRE_TOOL("xmllint");
    std::map<std::string, std::string> files = loaded(fixture_load());
    testutil::TempDir tmp;
    const char *names[] = {"capk.xml", "emvparam.xml", "clssparam.xml"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        const std::string &got = files[name];
        ASSERT_FALSE(got.empty());
        testutil::write_file(tmp / name, got.data(), got.size());
        std::string out;
        EXPECT_EQ(testutil::run("xmllint --noout " + testutil::q(tmp / name), &out), 0) << out;
        if (got != text_of(golden_path(name))) {
            std::string actual = q_binary_dir() + "/pax_load_" + name + ".actual";
            testutil::write_file(actual, got.data(), got.size());
            ADD_FAILURE() << name << " differs from its golden; written to " << actual;
        }
    }
    const std::string pkg = term->package();
    testutil::write_file(tmp / "package.zip", pkg.data(), pkg.size());
    const std::string py = "import zipfile,sys\n"
                           "z=zipfile.ZipFile(sys.argv[1])\n"
                           "assert z.testzip() is None\n"
                           "names=sorted(z.namelist())\n"
                           "assert names==['capk.xml','clssparam.xml','emvparam.xml'], names\n"
                           "for n in names:\n"
                           "    assert z.read(n)==open(sys.argv[2]+'/'+n,'rb').read(), n\n";
    testutil::write_file(tmp / "check.py", py.data(), py.size());
    std::string out;
    EXPECT_EQ(testutil::run("python3 " + testutil::q(tmp / "check.py") + " " +
                                testutil::q(tmp / "package.zip") + " " + testutil::q(golden_path("")),
                            &out),
              0)
        << out;
}

// The contactless document by the load: every brand element with its
// AIDLIST and CONFIGURATION even without contactless AIDs; the dynamic
// reader limits of the Visa AIDs only in Europe with a Visa contactless
// AID, those of American Express whenever they are on.
TEST_F(PaxLoad, ContactlessDocumentByTheLoad) {
    const char *brands[] = {"PAYPASSPARAM", "PAYWAVEPARAM", "EXPRESSPAYPARAM",
                            "DPASPARAM",    "JCBPARAM",     "UNIONPAYPARAM"};
    struct Case {
        const char *what;
        bool cless;
        const char *currency, *drl, *visa_cless;
        size_t paywave_drls, expresspay_drls;
    };
    const Case cases[] = {
        {"no contactless AIDs", false, "0840", "1", nullptr, 0, 2},
        {"limits off", true, "0978", "0", "A0000000031010", 0, 0},
        {"limits on in Europe", true, "0978", "1", "A0000000031010", 4, 2},
        {"limits on in Europe without a Visa contactless AID", true, "0978", "1", nullptr, 0, 2},
        {"limits on outside Europe", true, "0840", "1", "A0000000031010", 0, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        stop();
        term = std::make_unique<tpax::Terminal>();
        QD_load_t *l = fixture_load(k.cless, k.currency, k.drl);
        if (k.visa_cless != nullptr) {
            set(l, k.visa_cless, 7, "25.00", true);
        }
        std::string cless = loaded(l)["clssparam.xml"];
        ASSERT_FALSE(cless.empty());
        for (const char *b : brands) {
            std::string el = element(cless, b);
            EXPECT_NE(el.find("AIDLIST"), std::string::npos) << b;
            EXPECT_NE(el.find("<CONFIGURATION>"), std::string::npos) << b;
            if (!k.cless) {
                EXPECT_EQ(count(el, "<AID>"), 0u) << b;
            }
        }
        EXPECT_EQ(count(element(cless, "PAYWAVEPARAM"), "<DRL>"), k.paywave_drls);
        EXPECT_EQ(count(element(cless, "EXPRESSPAYPARAM"), "<DRL>"), k.expresspay_drls);
        EXPECT_NE(element(cless, "OTHERCONFIGURATION").find("<ReferenceCurrenceConverRate>1000<"),
                  std::string::npos);
    }
}

// The EMV load: the package of the three documents in chunks of 3000 bytes
// by offset, the kernel configuration the terminal starts from by terminal
// type and capabilities, and the load id stored in five pieces that read
// back whole; a failing chunk ends the load before the id is stored, and a
// load id the terminal cannot keep is refused before anything is sent.
TEST_P(PaxLoad, LoadSendsThePackageAndStoresTheLoadId) {
    const std::string id70(70, 'L'), modulus(256, 'A');
    struct Case {
        const char *what;
        std::string termtype, caps, loadid, config;
        bool fail_chunk = false;
        QD_result_t code = QD_RESULT_SUCCESS;
        std::string error = "";
    };
    const Case cases[] = {
        {"attended, E0B8C8", "22", "E0B8C8", id70, "3"},
        {"unattended, 60D0C8", "25", "60D0C8", "LD1", "10"},
        {"attended, short capabilities", "22", "E0", "LD1", "1"},
        {"unattended, unknown capabilities", "25", "600000", "LD1", "9"},
        {"a chunk refused", "22", "E0B8C8", "LD1", "3", true, QD_RESULT_DEVICE_ERROR,
         "Upload EMV Config error (100005): Bad chunk"},
        {"a load id too long", "22", "E0B8C8", std::string(161, 'L'), "", false, QD_RESULT_PARAMNOTSUPPORTED,
         "Load id too long"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        restart([&](tpax::Profile &p) {
            if (k.fail_chunk) {
                p.errors["A18"] = {"100005", "Bad chunk"};
            }
        });
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
        QD_load_t *l = QD_load_create();
        QD_load_set_emvfield(l, "", 8, k.termtype.c_str(), false);
        QD_load_set_emvfield(l, "", 9, k.caps.c_str(), false);
        QD_load_set_emvfield(l, "", 31, k.loadid.c_str(), false);
        for (const char *aid : {"A0000000031010", "A0000000041010"}) {
            QD_load_set_emvfield(l, aid, 5, "50.00", false);
            QD_load_set_emvfield(l, aid, 16, "DC4000A800", false);
        }
        QD_load_set_emvfield(l, "A0000000031010", 7, "25.00", true);
        QD_load_add_capk(l, "A000000003", "92", modulus.c_str(), "03",
                         "0123456789ABCDEF0123456789ABCDEF01234567");
        QD_load_add_capk(l, "A000000004", "05", modulus.c_str(), "03",
                         "89ABCDEF0123456789ABCDEF0123456789ABCDEF");
        Calls set;
        ASSERT_EQ(QD_dev_set_ld(h, l, false, Calls::cb, &set), QD_RESULT_SUCCESS);
        ASSERT_TRUE(set.wait(1));
        QD_load_destroy(l);
        size_t from = term->received().size();
        Calls c;
        ASSERT_EQ(QD_dev_load(h, true, Calls::cb, &c), QD_RESULT_SUCCESS);
        Calls::Call r = settle(c);
        EXPECT_EQ(r.code, k.code) << r.error;
        EXPECT_EQ(r.error, k.error);
        if (k.code == QD_RESULT_PARAMNOTSUPPORTED) {
            EXPECT_EQ(term->received().size(), from);
            continue;
        }
        std::vector<std::string> chunks = term->received("A18");
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(term->received("A04").size(), k.fail_chunk ? 0u : 1u);
        if (k.fail_chunk) {
            continue;
        }
        // Offsets 0, 3000, ...; the more-flag on every chunk but the last.
        for (size_t i = 0; i < chunks.size(); ++i) {
            std::vector<std::string> f = qd::split(chunks[i], '\x1c');
            ASSERT_EQ(f.size(), 5u);
            EXPECT_EQ(f[2], std::to_string(i * 3000));
            EXPECT_EQ(f[4], i + 1 < chunks.size() ? "1" : "0");
        }
        std::string pkg = term->package();
        for (const char *file : {"capk.xml", "emvparam.xml", "clssparam.xml"}) {
            EXPECT_NE(pkg.find(file), std::string::npos) << file;
        }
        EXPECT_NE(pkg.find("<DefaultEMVKernelConfiguration>" + k.config + "</DefaultEMVKernelConfiguration>"),
                  std::string::npos);
        EXPECT_NE(pkg.find("<FloorLimit>5000</FloorLimit>"), std::string::npos);
        Calls g;
        ASSERT_EQ(QD_dev_get_loadidentifier(h, Calls::cb, &g), QD_RESULT_SUCCESS);
        Calls::Call got = settle(g);
        EXPECT_EQ(got.code, QD_RESULT_SUCCESS) << got.error;
        EXPECT_EQ(value_of(got, "loadid"), k.loadid);
    }
    // The 70-character id: pieces of 32, 32 and 6 and two empty ones.
    char *pieces = QD_pax_format_loadid_for_save(id70.c_str());
    ASSERT_NE(pieces, nullptr);
    EXPECT_EQ(std::string(pieces), std::string(32, 'L') + "\x1f" + std::string(32, 'L') + "\x1f" +
                                       std::string(6, 'L') + "\x1f\x1f");
    Q_free(pieces);
    EXPECT_EQ(QD_pax_format_loadid_for_save(""), nullptr);
}

// The terminal opens what the ZIP writer makes and nothing spoilt.
TEST(PaxTerminalZip, OpensStoredArchivesOnly) {
    QD_zip_t *z = QD_zip_create();
    ASSERT_TRUE(QD_zip_add(z, "capk.xml", "<a/>", 4));
    ASSERT_TRUE(QD_zip_add(z, "emvparam.xml", "<b/>", 4));
    size_t len = 0;
    uint8_t *bytes = QD_zip_finish(z, &len);
    ASSERT_NE(bytes, nullptr);
    const std::string zip(reinterpret_cast<const char *>(bytes), len);
    Q_free(bytes);
    std::map<std::string, std::string> files;
    ASSERT_TRUE(tpax::unzip(zip, files));
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"capk.xml", "<a/>"}, {"emvparam.xml", "<b/>"}}));
    std::string spoilt = zip, deflated = zip;
    spoilt[zip.find("<a/>") + 1] = 'x';        // the check value no longer fits
    deflated[8] = 8;                           // the first entry claims to be compressed
    deflated[zip.find("PK\x01\x02") + 10] = 8; // and so does its central record
    for (const std::string &bad : {spoilt, deflated, zip.substr(0, zip.size() - 1), std::string()}) {
        std::map<std::string, std::string> none;
        EXPECT_FALSE(tpax::unzip(bad, none));
        EXPECT_TRUE(none.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Links, PaxLoad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "pty" : "tcp"; });

// The terminal's side played by hand over a serial test pair, to see each
// chunk's wait: a package of three chunks (offsets 0, 3000, 6000; more-flags
// 1, 1, 0) waits 5000 ms for the answer to each chunk but the last, and
// 30000 ms for the last, which the terminal takes longer to unpack.
class PaxLoadChunks : public PaxTest {
  protected:
    // An open handle over a serial line given a load of seven keys: a
    // package of three chunks.
    void loaded_handle() {
        drop_handle();
        connect(false);
        QD_load_t *l = QD_load_create();
        set(l, "", 31, "LD7");
        const std::string modulus(496, 'C');
        for (int i = 0; i < 7; ++i) {
            QD_load_add_capk(l, "A000000003", ("9" + std::to_string(i)).c_str(), modulus.c_str(), "03",
                             "0123456789ABCDEF0123456789ABCDEF01234567");
        }
        Calls c;
        ASSERT_EQ(QD_dev_set_ld(h, l, false, Calls::cb, &c), QD_RESULT_SUCCESS);
        ASSERT_TRUE(c.wait(1));
        QD_load_destroy(l);
    }
    // The next request the handle wrote, without its frame.
    std::string next_request() {
        std::string got = std::move(pending_);
        pending_.clear();
        until([&] {
            got += written();
            size_t etx = got.find('\x03');
            return etx != std::string::npos && got.size() > etx + 1;
        });
        size_t stx = got.find('\x02'), etx = got.find('\x03');
        if (stx == std::string::npos || etx == std::string::npos || etx < stx) {
            ADD_FAILURE() << "no request";
            return "";
        }
        pending_ = got.substr(etx + 2); // a request written right after it
        return got.substr(stx + 1, etx - stx - 1);
    }
    // Answers the request the terminal acknowledged and frees the line.
    void reply(const std::string &cmd) {
        feed(packet(cmd, LOAD_OK));
        // Its ACK; a cancel may follow at once (it waits for no EOT).
        until([&] {
            pending_ += written();
            return !pending_.empty();
        });
        EXPECT_EQ(pending_.substr(0, 1), ACK);
        pending_.erase(0, 1);
        feed(EOT);
    }
    std::string pending_; // written after the last ACK
};

// The answer command of a request ("A10" -> "A11").
std::string answer_of(const std::string &cmd) {
    std::string n = std::to_string(std::stoi(cmd.substr(1)) + 1);
    return cmd.substr(0, 1) + std::string(n.size() < 2 ? 1 : 0, '0') + n;
}

TEST_F(PaxLoadChunks, ChunksByOffsetEachWithItsWait) {
    // -1: every chunk answered; else the chunk left unanswered.
    for (int silent : {-1, 0, 1, 2}) {
        SCOPED_TRACE(silent);
        loaded_handle();
        Calls c;
        ASSERT_EQ(QD_dev_load(h, true, Calls::cb, &c), QD_RESULT_SUCCESS);
        std::vector<std::vector<std::string>> chunks;
        for (bool done = false; !done;) {
            std::string req = next_request();
            std::string cmd = req.substr(0, 3);
            feed(ACK);
            if (cmd == "A14") {
                continue; // a cancel has no answer of its own
            }
            if (cmd != "A18") {
                reply(answer_of(cmd));
                done = cmd == "A16"; // the reset ends the load
                continue;
            }
            std::vector<std::string> f = qd::split(req, '\x1c');
            ASSERT_EQ(f.size(), 5u) << req;
            chunks.push_back(f);
            const int64_t wait = f[4] == "0" ? 30000 : 5000;
            // The ACK is read before the clock moves: a jump while it is on
            // its way would run out the resend wait instead.
            rbat::after_queued(h->loop);
            advance(wait - 1);
            EXPECT_EQ(c.count(), 0u);
            if (static_cast<int>(chunks.size()) - 1 == silent) {
                // The time-out cancels the chunk and waits a while for the
                // answer the cancel brings.
                advance(1);
                EXPECT_EQ(next_request(), "A14" + FS + "1.44");
                feed(ACK);
                rbat::after_queued(h->loop);
                advance(PAX_TIMEOUT_DEFAULT);
                break;
            }
            reply("A19");
        }
        ASSERT_TRUE(c.wait(1));
        if (silent >= 0) {
            EXPECT_EQ(c.at(0).code, QD_RESULT_TIMEOUT) << c.at(0).error;
            EXPECT_EQ(chunks.size(), static_cast<size_t>(silent + 1));
            continue;
        }
        EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS) << c.at(0).error;
        ASSERT_EQ(chunks.size(), 3u);
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i][2], std::to_string(i * 3000));
            EXPECT_EQ(chunks[i][4], i < 2 ? "1" : "0");
        }
    }
}

} // namespace
