// The XPI driver's parameter load against termsim's XPI terminal over
// loopback TCP on the manual clock: the CA key files (read back by
// Python's configparser), their upload in checked pieces, the load id
// stored and read back, and the replies that end a load.
#include "qd_format.h"
#include "support/ber_tlv.h"
#include "support/image_test_util.h"
#include "xpi_fixture.h"

using namespace xpit;

namespace {

// The load's CA keys: RID A000000003 read by chip and tap, A000000004 by
// chip only, A000000025 by tap only; two keys for each of the first two.
void keys(QD_load_t *l) {
    // The last argument picks the interface, false for chip and true for tap, and an AID's first
    // ten digits are its RID. A0000000031010 therefore puts RID A000000003 on both sides, while
    // A00000002501, set with true only, leaves A000000025 out of the chip file.
    ASSERT_TRUE(QD_load_set_emvfield(l, "A0000000031010", 9, "E0F8C8", false));
    ASSERT_TRUE(QD_load_set_emvfield(l, "A0000000031010", 6, "100.00", true));
    ASSERT_TRUE(QD_load_set_emvfield(l, "A0000000041010", 9, "E0F8C8", false));
    ASSERT_TRUE(QD_load_set_emvfield(l, "A00000002501", 6, "100.00", true));
    // RID, index, modulus, exponent, hash. The index 92 never shows in the file text, which
    // numbers the keys of a RID from 00 in the order added here. Reordering these calls therefore
    // changes the expected texts below. The 48 hex digits of modulus make the ModulusLen of 24.
    ASSERT_TRUE(QD_load_add_capk(l, "A000000003", "92", "996AF56F569187D09293C14810450ED8EE3357397B18A245",
                                 "03", "429C954A3859CEF91295F663C963E582ED6EB253"));
    // A three-byte exponent, so the file must carry an exponent at its own length and not only the
    // short 03.
    ASSERT_TRUE(QD_load_add_capk(l, "A000000003", "94", "ACD2B12302EE644F3F835ABD1FC7A6F62CCE48FFEC622AA8",
                                 "010001", "C4A3C43CCF87327D136B804160E47D43B60E6E0F"));
    ASSERT_TRUE(QD_load_add_capk(l, "A000000004", "EF", "A191CB87473F29349B5D60A88B3EAEE0973AA6F1A082F358",
                                 "03", "21766EBB0EE122AFB65D7845B73DB46BAB65427A"));
    // A 20-byte modulus, shorter than its neighbour's 24, so its second Mod line holds only four
    // bytes.
    ASSERT_TRUE(QD_load_add_capk(l, "A000000004", "F1", "A0DCF4BDE19C3546B4B6F0414D174DDE294AABBB", "03",
                                 "D8E68DA167AB5A85D8C3D55ECB9B0517A1A5B4BB"));
    ASSERT_TRUE(QD_load_add_capk(l, "A000000025", "C8", "BF0CFCED708FB6B048E3014336EA24AA007D7967", "03",
                                 "33BD7A059FAB094939B90A8F35845C9DC779BD50"));
}

// Runs the body of a Python function f(path) over each text (written to a
// file of its own), all in one run: answers what it printed for each.
std::vector<std::string> python_each(const std::string &body, const std::vector<std::string> &texts) {
    testutil::TempDir tmp;
    // The backslash is doubled so that Python, not C++, reads the escape. The 0x1E byte written
    // after each file marks where its output ends, since the printed text itself may span many
    // lines.
    std::string py = "import configparser,hashlib,sys\n"
                     "def f(path):\n" +
                     body +
                     "for p in sys.argv[1:]:\n"
                     "  f(p)\n"
                     "  sys.stdout.write('\\x1e')\n";
    testutil::write_file(tmp / "run.py", py.data(), py.size());
    std::string cmd = "python3 '" + (tmp / "run.py") + "'";
    // Files are named by their index and passed in that order, so result i belongs to texts[i].
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string path = tmp / std::to_string(i);
        testutil::write_file(path, texts[i].data(), texts[i].size());
        cmd += " '" + path + "'";
    }
    std::string out;
    EXPECT_EQ(testutil::run(cmd, &out), 0) << out;
    std::vector<std::string> each;
    // The condition sets end before the body or the step uses it. Each piece stops at its own
    // 0x1E, so a text that printed nothing still yields an empty entry and later ones keep their
    // place.
    for (size_t at = 0, end; (end = out.find('\x1e', at)) != std::string::npos; at = end + 1) {
        each.push_back(out.substr(at, end - at));
    }
    EXPECT_EQ(each.size(), texts.size()) << out;
    // The checks above do not stop the test, so after a failed run this pads the result with empty
    // strings and callers can still index one entry per text.
    each.resize(texts.size());
    return each;
}

// INI texts as Python's configparser reads them: "[section] key=value"
// lines in file order, keys in their own case.
const char *const CONFIGPARSER = "  c=configparser.ConfigParser()\n"
                                 "  c.optionxform=str\n"
                                 "  c.read_file(open(path,newline=''))\n"
                                 "  for s in c.sections():\n"
                                 "    for k,v in c.items(s): print('[%s] %s=%s'%(s,k,v))\n";
// Files' SHA-1 digests by Python's hashlib, as upper-case hex.
const char *const SHA1 = "  sys.stdout.write(hashlib.sha1(open(path,'rb').read()).hexdigest().upper())\n";

// A D50 request's data objects (after its command and its own length).
bertlv::Items d50_items(const std::string &payload) {
    bertlv::Items items;
    EXPECT_EQ(payload.compare(0, 3, "D50"), 0);
    const std::string body = payload.substr(3);
    // The two bytes after the command are a big-endian count of what follows them: 01 2C would
    // mean 300. The casts to unsigned char keep a byte of 0x80 or more from turning negative
    // before the shift.
    EXPECT_EQ(
        static_cast<size_t>(static_cast<unsigned char>(body[0]) << 8 | static_cast<unsigned char>(body[1])),
        body.size() - 2);
    // The decoder takes hex text and gives values back as hex, which is why callers compare
    // against hex(...) or turn a value back with bin().
    EXPECT_TRUE(bertlv::decode(hex(body.substr(2)), items));
    return items;
}

// Answers the first value under the tag, in hex. An absent tag and an empty value both give "",
// which the upload test relies on to see that a piece carries no digest.
std::string item(const bertlv::Items &items, const std::string &tag) {
    for (const auto &[t, v] : items) {
        if (t == tag) {
            return v;
        }
    }
    return "";
}

// Adds a parameter load to the simulated terminal fixture. The load in serve_load belongs to the
// test: open_loaded creates it and TearDown destroys it. The helpers below each run one driver
// operation and return its final answer.
class XpiLoad : public XpiSim {
  protected:
    // The base is torn down first, so the load outlives what the base takes down. Clearing the
    // pointer keeps the destroyed load from being reached again.
    void TearDown() override {
        XpiSim::TearDown();
        QD_load_destroy(serve_load);
        serve_load = nullptr;
    }
    // Serves a terminal to a handle holding a load (edit applies to it)
    // and opens it.
    void open_loaded(const std::function<void(QD_load_t *)> &edit) {
        // The load is filled before the terminal is opened, so the handle never starts with a
        // half-edited one. An ASSERT failing inside edit leaves only edit, and the opening still
        // goes ahead.
        serve_load = QD_load_create();
        edit(serve_load);
        open_with(Kind::TCP);
    }
    Calls::Call load() {
        return run([&](Calls &c) { return QD_dev_load(h, false, Calls::cb, &c); });
    }
    Calls::Call loadid() {
        return run([&](Calls &c) { return QD_dev_get_loadidentifier(h, Calls::cb, &c); });
    }
    // Uploads text as name through the upload flow alone.
    Calls::Call upload(const std::string &text, const std::string &name) {
        // The flow function takes no arguments; it finds its text and file name in the handle's
        // driver state, so both must be inserted before it is called. They pass through c_str(),
        // so a text with a NUL byte would be cut there.
        return run_flow([&] {
            Q_hash_multi_u64_insert_str(h->driver_state, XPI_INI_TEXT, text.c_str());
            Q_hash_multi_u64_insert_str(h->driver_state, XPI_INI_NAME, name.c_str());
            return QD_dev_xpi_flow_upload_ini();
        });
    }
};

TEST(XpiCapk, FilesPerInterface) {
    REQUIRE_TOOL("python3");
    QD_load_t *l = QD_load_create();
    keys(l);
    // Interface 1 is chip and 2 is tap. The results are held as strings, so the load can be
    // destroyed before they are compared, and all three texts go through a single Python run.
    const std::string contact = QD_dev_xpi_capk_ini(l, 1);
    const std::string cless = QD_dev_xpi_capk_ini(l, 2);
    QD_load_destroy(l);
    // A 1984-bit key.
    std::string modulus;
    // Each round adds two hex digits, one byte: 0F, 1E, 2D and so on, repeating after 16. 248
    // rounds give 248 bytes, or 1984 bits.
    for (int i = 0; i < 248; ++i) {
        modulus += "0123456789ABCDEF"[i % 16];
        modulus += "FEDCBA9876543210"[i % 16];
    }
    l = QD_load_create();
    // Without an AID of the same RID on the interface, the key would be left out of the file, as
    // A000000004 is from the tap file.
    ASSERT_TRUE(QD_load_set_emvfield(l, "A0000000031010", 9, "E0F8C8", false));
    ASSERT_TRUE(QD_load_add_capk(l, "A000000003", "09", modulus.c_str(), "03",
                                 "1FF80A40173F52D7D27E0F26A146A1C8CCB29046"));
    const std::string one_big = QD_dev_xpi_capk_ini(l, 1);
    QD_load_destroy(l);
    const std::vector<std::string> parsed = python_each(CONFIGPARSER, {contact, cless, one_big});

    // The whole text is pinned, CRLF line ends included. The list entry A000000003.00 loses its
    // dot to name the sections A00000000300.Data and A00000000300.Modulus. ModulusLen counts bytes
    // and each Mod line holds up to 16 of them, so 24 bytes make a line of 32 digits and one of
    // 16.
    EXPECT_EQ(contact, "[CAPUBLICKEYS]\r\n"
                       "0=A000000003.00\r\n"
                       "1=A000000003.01\r\n"
                       "2=A000000004.00\r\n"
                       "3=A000000004.01\r\n"
                       "[A00000000300.Data]\r\n"
                       "ModulusLen=24\r\n"
                       "Exponent=03\r\n"
                       "Hash=429C954A3859CEF91295F663C963E582ED6EB253\r\n"
                       "[A00000000300.Modulus]\r\n"
                       "Mod0=996AF56F569187D09293C14810450ED8\r\n"
                       "Mod1=EE3357397B18A245\r\n"
                       "[A00000000301.Data]\r\n"
                       "ModulusLen=24\r\n"
                       "Exponent=010001\r\n"
                       "Hash=C4A3C43CCF87327D136B804160E47D43B60E6E0F\r\n"
                       "[A00000000301.Modulus]\r\n"
                       "Mod0=ACD2B12302EE644F3F835ABD1FC7A6F6\r\n"
                       "Mod1=2CCE48FFEC622AA8\r\n"
                       "[A00000000400.Data]\r\n"
                       "ModulusLen=24\r\n"
                       "Exponent=03\r\n"
                       "Hash=21766EBB0EE122AFB65D7845B73DB46BAB65427A\r\n"
                       "[A00000000400.Modulus]\r\n"
                       "Mod0=A191CB87473F29349B5D60A88B3EAEE0\r\n"
                       "Mod1=973AA6F1A082F358\r\n"
                       "[A00000000401.Data]\r\n"
                       "ModulusLen=20\r\n"
                       "Exponent=03\r\n"
                       "Hash=D8E68DA167AB5A85D8C3D55ECB9B0517A1A5B4BB\r\n"
                       "[A00000000401.Modulus]\r\n"
                       "Mod0=A0DCF4BDE19C3546B4B6F0414D174DDE\r\n"
                       "Mod1=294AABBB\r\n");
    // configparser reads it as written.
    const std::string &read = parsed[0];
    // Only the list at the head and, next, the file's last line are compared, enough to show that
    // the parser got through to the end. It strips the carriage returns, so the expected lines end
    // in a bare newline.
    EXPECT_EQ(read.substr(0, read.find("[A00000000300.Data]")),
              "[CAPUBLICKEYS] 0=A000000003.00\n[CAPUBLICKEYS] 1=A000000003.01\n"
              "[CAPUBLICKEYS] 2=A000000004.00\n[CAPUBLICKEYS] 3=A000000004.01\n");
    EXPECT_NE(read.find("[A00000000401.Modulus] Mod1=294AABBB\n"), std::string::npos) << read;

    // The contactless file: A000000004 has no AID there, A000000025 has.
    EXPECT_EQ(parsed[1], "[CAPUBLICKEYS] 0=A000000003.00\n"
                         "[CAPUBLICKEYS] 1=A000000003.01\n"
                         "[CAPUBLICKEYS] 2=A000000025.00\n"
                         "[A00000000300.Data] ModulusLen=24\n"
                         "[A00000000300.Data] Exponent=03\n"
                         "[A00000000300.Data] Hash=429C954A3859CEF91295F663C963E582ED6EB253\n"
                         "[A00000000300.Modulus] Mod0=996AF56F569187D09293C14810450ED8\n"
                         "[A00000000300.Modulus] Mod1=EE3357397B18A245\n"
                         "[A00000000301.Data] ModulusLen=24\n"
                         "[A00000000301.Data] Exponent=010001\n"
                         "[A00000000301.Data] Hash=C4A3C43CCF87327D136B804160E47D43B60E6E0F\n"
                         "[A00000000301.Modulus] Mod0=ACD2B12302EE644F3F835ABD1FC7A6F6\n"
                         "[A00000000301.Modulus] Mod1=2CCE48FFEC622AA8\n"
                         "[A00000002500.Data] ModulusLen=20\n"
                         "[A00000002500.Data] Exponent=03\n"
                         "[A00000002500.Data] Hash=33BD7A059FAB094939B90A8F35845C9DC779BD50\n"
                         "[A00000002500.Modulus] Mod0=BF0CFCED708FB6B048E3014336EA24AA\n"
                         "[A00000002500.Modulus] Mod1=007D7967\n");

    // The 1984-bit key: every one of its 16 lines, the length it states.
    const std::string &big = parsed[2];
    EXPECT_NE(big.find("[A00000000300.Data] ModulusLen=248\n"), std::string::npos) << big;
    std::string joined;
    // 248 bytes at 16 a line fill Mod0 to Mod14 and leave 8 bytes for Mod15. The equals sign in
    // the key keeps Mod1 from matching Mod10.
    for (int line = 0; line < 16; ++line) {
        const std::string key = "[A00000000300.Modulus] Mod" + std::to_string(line) + "=";
        const size_t at = big.find(key);
        ASSERT_NE(at, std::string::npos) << key << big;
        joined += big.substr(at + key.size(), big.find('\n', at) - at - key.size());
    }
    EXPECT_EQ(joined, modulus);
    EXPECT_EQ(big.find("Mod16="), std::string::npos);

    // No key on an interface: no file.
    EXPECT_EQ(QD_dev_xpi_capk_ini(nullptr, 1), "");
}

TEST_F(XpiLoad, UploadInPieces) {
    REQUIRE_TOOL("python3");
    open_with(Kind::TCP);
    std::string text;
    // The running number and changing letter make stretches of the text differ, so pieces swapped
    // or repeated would not rebuild the same file. The loop overshoots and the resize cuts to
    // exactly 7000.
    for (size_t i = 0; text.size() < 7000; ++i) {
        text += "Key" + std::to_string(i) + "=" + std::string(20, static_cast<char>('A' + i % 26)) + "\r\n";
    }
    text.resize(7000);

    // A piece holds at most 3000 bytes. 7000 splits into two full pieces and a rest of 1000;
    // exactly 3000 must not be followed by an empty piece; an empty text sends nothing and still
    // succeeds.
    struct {
        size_t size;
        std::vector<size_t> pieces;
    } cases[] = {{7000, {3000, 3000, 1000}}, {3000, {3000}}, {0, {}}};
    // Digests for the first two cases only. The empty case has no pieces, so the loop below never
    // looks for a third.
    const std::vector<std::string> digests = python_each(SHA1, {text, text.substr(0, 3000)});
    for (const auto &c : cases) {
        const std::string file = text.substr(0, c.size);
        // The terminal keeps every message it received across the cases, so those counted here are
        // cut off before the pieces are checked.
        const size_t before = term->received("D50").size();
        Calls::Call r = upload(file, "flash/T.INI");
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << c.size << r.error << log();
        std::vector<std::string> got = term->received("D50");
        got.erase(got.begin(), got.begin() + static_cast<long>(before));
        ASSERT_EQ(got.size(), c.pieces.size()) << c.size;
        for (size_t i = 0; i < got.size(); ++i) {
            const bertlv::Items items = d50_items(got[i]);
            const bool last = i + 1 == got.size();
            EXPECT_EQ(item(items, "DFE001"), hex("flash/T.INI"));
            // 01 begins a file and 02 continues it; a file of one piece is sent as 01 although it
            // is also the last.
            EXPECT_EQ(item(items, "DFE002"), i == 0 ? "01" : "02") << c.size << " " << i;
            // DFE004 is the size of this piece and DFE005 that of the whole file, each four bytes:
            // for the first piece of 7000 they read 00000BB8 and 00001B58.
            EXPECT_EQ(item(items, "DFE004"), qd::format("%08zX", c.pieces[i]));
            EXPECT_EQ(item(items, "DFE005"), qd::format("%08zX", c.size));
            EXPECT_EQ(item(items, "DFE006").size(), 2 * c.pieces[i]);
            // The digest covers the whole file and comes with the last piece only. The address
            // difference gives the case's index, which works because c is a reference into the
            // array.
            EXPECT_EQ(item(items, "DFE003"), last ? digests[static_cast<size_t>(&c - cases)] : "")
                << c.size << " " << i;
        }
        if (c.size > 0) {
            EXPECT_EQ(term->profile().files["flash/T.INI"], file);
        }
    }
}

TEST_F(XpiLoad, LoadWritesKeysAndLoadId) {
    const std::string id(64, 'L');
    open_loaded([&](QD_load_t *l) {
        keys(l);
        // Sixty letters and four digits make a load id of 64 characters, long enough to show up
        // any cut on the way to the terminal or back.
        ASSERT_TRUE(QD_load_set_emvfield(l, "", 31, (id.substr(0, 60) + "0042").c_str(), false));
    });
    const size_t first = term->received().size();
    Calls::Call r = load();
    const std::string logged = log();
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << logged;

    const std::vector<std::string> sent = received_from(first);
    std::vector<std::string> cmds;
    for (const std::string &m : sent) {
        cmds.push_back(tsx::command_of(m));
    }
    // The load id is written by M44 only after both files are up, so a terminal does not carry the
    // new id when an upload has failed.
    ASSERT_EQ(cmds, (std::vector<std::string>{"S14", "D50", "D50", "M44", "S00", "S01"}));
    EXPECT_EQ(sent[0], "S14LOADING..." + fs() + " " + fs() + fs() + fs() + "99999");
    for (const std::string &m : term->received("D50")) {
        const std::string name = bin(item(d50_items(m), "DFE001"));
        EXPECT_TRUE(name == "flash/CAPKDATA.INI" || name == "flash/CTLSCAPKDATA.INI") << name;
    }
    const tsx::Profile p = term->profile();
    // The expected files come from a second load filled by the same helper, not from the one the
    // handle holds.
    QD_load_t *l = QD_load_create();
    keys(l);
    EXPECT_EQ(p.files.at("flash/CAPKDATA.INI"), QD_dev_xpi_capk_ini(l, 1));
    EXPECT_EQ(p.files.at("flash/CTLSCAPKDATA.INI"), QD_dev_xpi_capk_ini(l, 2));
    QD_load_destroy(l);
    EXPECT_EQ(p.files.size(), 2u);
    EXPECT_NE(logged.find("EMVTABLES.INI: content not defined, not uploaded"), std::string::npos) << logged;
    EXPECT_NE(logged.find("CTLSCONFIG.INI: content not defined, not uploaded"), std::string::npos) << logged;
    EXPECT_EQ(p.params.at("MLOADID"), hex(id.substr(0, 60) + "0042"));

    // Read back whole; a terminal without the parameter answers empty.
    Calls::Call g = loadid();
    ASSERT_EQ(g.code, QD_RESULT_SUCCESS) << g.error;
    EXPECT_EQ(value_of(g, "loadid"), id.substr(0, 60) + "0042");
    EXPECT_EQ(term->received("M40").back(), "M40" + fs() + "MLOADID");
    // With the parameter gone the read must still succeed and give an empty id, not an error.
    term->edit([](tsx::Profile &pr) { pr.params.clear(); });
    g = loadid();
    ASSERT_EQ(g.code, QD_RESULT_SUCCESS) << g.error;
    EXPECT_EQ(value_of(g, "loadid"), "");
}

TEST_F(XpiLoad, RepliesThatEndALoad) {
    open_loaded([](QD_load_t *l) {
        keys(l);
        ASSERT_TRUE(QD_load_set_emvfield(l, "", 31, "LD0042", false));
    });
    // The two digits after the command are the response code, and it picks the error text; 07 has
    // none of its own and is reported by number. A refused D50 must stop the load before M44,
    // while a refused M44 was itself sent once.
    struct {
        const char *command, *reply, *error;
        bool reaches_m44;
    } cases[] = {
        {"D50", "D5004", "Checksum error", false},
        {"D50", "D5001", "File operation failed", false},
        {"M44", "M4401", "Parameter cannot be updated", true},
        {"M44", "M4403", "Read Only params file cannot be read", true},
        {"M44", "M4407", "Unrecognized response code 7", true},
    };
    for (const auto &c : cases) {
        const size_t m44 = term->received("M44").size();
        tsx::Fault f;
        f.reply = c.reply;
        // All cases share one connection, so each load also shows that the failed one before it
        // left the handle usable.
        term->fault(c.command, f);
        Calls::Call r = load();
        EXPECT_EQ(r.code, QD_RESULT_DEVICE_ERROR) << c.reply;
        EXPECT_EQ(r.error, c.error) << c.reply;
        EXPECT_EQ(term->received("M44").size(), m44 + (c.reaches_m44 ? 1 : 0)) << c.reply;
        term->clear_faults();
    }
}

// The terminal's side of an upload: pieces put together, the size and
// digest checked, a piece out of turn refused.
TEST(XpiSimUpload, ChecksPieces) {
    REQUIRE_TOOL("python3");
    auto request = [](uint8_t first, const std::string &piece, uint64_t total, const std::string &digest) {
        auto tlv = [](const std::string &tag, const std::string &v) {
            // BER length: below 128 one byte holds it; up to 255 it follows an 81; above that two
            // bytes follow an 82. A value of 200 bytes is written 81 C8, and one of 100 just 64.
            std::string len = v.size() < 0x80    ? std::string(1, static_cast<char>(v.size()))
                              : v.size() < 0x100 ? bin("81") + static_cast<char>(v.size())
                                                 : bin("82") + static_cast<char>(v.size() >> 8) +
                                                       static_cast<char>(v.size() & 0xff);
            return bin(tag) + len + v;
        };
        auto u32 = [](uint64_t n) { return bin(qd::format("%08llX", static_cast<unsigned long long>(n))); };
        std::string body =
            tlv("DFE001", "flash/A.INI") + tlv("DFE002", std::string(1, static_cast<char>(first))) +
            tlv("DFE004", u32(piece.size())) + tlv("DFE005", u32(total)) + tlv("DFE006", piece);
        // An empty digest leaves the tag out altogether, as in a piece that is not the last.
        if (!digest.empty()) {
            body += tlv("DFE003", digest);
        }
        return std::string{static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xff)} + body;
    };
    const std::string text(300, 'x');
    const std::string good = bin(python_each(SHA1, {text})[0]);
    tsx::Terminal t;
    EXPECT_EQ(t.upload(request(1, text.substr(0, 200), 300, "")), 0);
    EXPECT_EQ(t.upload(request(2, text.substr(200), 300, good)), 0);
    EXPECT_EQ(t.profile().files["flash/A.INI"], text);

    EXPECT_EQ(t.upload(request(1, text.substr(0, 200), 300, "")), 0);
    // A digest of the right length that does not match gives 4, the code behind "Checksum error"
    // in the load test. It also ends the upload: the next continuation is refused with 2 although
    // its digest is right.
    EXPECT_EQ(t.upload(request(2, text.substr(200), 300, std::string(20, '\0'))), 4);
    // A continuation with nothing begun, a changed size, a bad length.
    EXPECT_EQ(t.upload(request(2, text.substr(200), 300, good)), 2);
    // Begins afresh, so that the changed total, 301 after 300, is the only thing wrong with the
    // continuation.
    EXPECT_EQ(t.upload(request(1, text.substr(0, 200), 300, "")), 0);
    EXPECT_EQ(t.upload(request(2, text.substr(200), 301, good)), 2);
    // The length states five bytes but three follow. The explicit size of 2 is needed because the
    // literal starts with a NUL.
    EXPECT_EQ(t.upload(std::string("\x00\x05", 2) + bin("DFE001")), 2);
}

} // namespace
