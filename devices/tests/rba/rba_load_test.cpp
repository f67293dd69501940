// Loading the simulated RBA terminal for payments over TCP on the manual
// clock: the device load with its EMV configuration files (compared with
// goldens and checked by xmllint), the AID processing rows, the E2E key
// package, MAC generation and verification, stored credentials and the
// load identifier.
#include "rba_load_shared.h"

using namespace rbat;

namespace {

// ---- EMV configuration files ----

TEST_F(RbaLoad, ContactAndContactlessFilesMatchTheirGoldens) {
    // start() hands the load to the device and then destroys it, so l must be complete before that
    // call and must not be touched after it. restart_with() takes the pointer over in the same
    // way.
    QD_load_t *l = QD_load_create();
    terminal(l);
    contact_aids(l);
    cless_aids(l);
    start("2300", l);
    Calls::Call r = device_load(false);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    expect_golden("EMVCONTACT.XML", "contact_two_rids.xml");
    expect_golden("EMVCLESS.XML", "cless.xml");
    expect_golden("EMVCLPR.XML", "clpr.xml");
    std::string lg = log();
    // Each heading has to be followed directly by the XML declaration. A search for the heading
    // alone would also pass if the driver logged it with an empty document.
    EXPECT_NE(lg.find("EMV Contact XML:\n<?xml"), std::string::npos);
    EXPECT_NE(lg.find("EMV Cless XML (EMVCLESS.XML):\n<?xml"), std::string::npos);
    EXPECT_NE(lg.find("EMV Cless XML (EMVCLPR.XML):\n<?xml"), std::string::npos);
    Calls n;
    // The call only reports that the question was accepted. The answer comes through the callback,
    // so n has to stay alive until wait() has seen one call.
    ASSERT_EQ(QD_dev_needs_reboot(h, Calls::cb, &n), QD_RESULT_SUCCESS);
    ASSERT_TRUE(n.wait(1));
    EXPECT_EQ(value_of(n.at(0), "needs_reboot"), "yes");
}

// Above firmware 23.02.45 a test-mode load of a European merchant carries
// the Amex dynamic limit sets and the three Visa test entries.
TEST_F(RbaLoad, TestModeNodesAboveFirmware230245) {
    // A factory and not one shared load, because start() destroys the load it is given and this
    // test opens two terminals.
    auto make = [] {
        QD_load_t *l = QD_load_create();
        // Only the currency, field 3, becomes 0978. terminal() leaves the country in field 2 at
        // 0840, so the currency is what marks this merchant as European here.
        terminal(l, "0978");
        set(l, "", 32, "true");
        set(l, "A0000000031010", 6, "30.00", true);
        set(l, "A00000002501", 6, "30.00", true);
        return l;
    };
    start("232d", make()); // 23.02.45 (a character above Z counts its code minus 55): not yet
    ASSERT_EQ(device_load(false).code, QD_RESULT_SUCCESS);
    // Both markers are looked for in an uploaded file. file() returns an empty string when there
    // is no such file, so these two checks also pass if no contactless file was sent.
    EXPECT_EQ(file("EMVCLESS.XML").find("0xBF918203"), std::string::npos);
    EXPECT_EQ(file("EMVCLESS.XML").find("3102682612"), std::string::npos);
    // One step in the last character crosses the limit: 'd' is code 100, so 100 - 55 = 45, and 'e'
    // gives 46. The restart sets the fixture up again, so the file compared below comes from the
    // second load.
    restart_with("232e", make()); // 23.02.46
    Calls::Call r = device_load(false);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    expect_golden("EMVCLESS.XML", "cless_testmode.xml");
}

// A load without RIDs writes no EMV file and goes on with the rest.
TEST_F(RbaLoad, NoRidsNoFilesAndTheLoadGoesOn) {
    QD_load_t *l = QD_load_create();
    terminal(l);
    start("2300", l);
    // Taken after the open, so that the messages of the open itself are not mistaken for steps of
    // the load.
    size_t from = term->received().size();
    Calls::Call r = device_load(false);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_FALSE(has_file("EMVCONTACT.XML"));
    EXPECT_FALSE(has_file("EMVCLESS.XML"));
    EXPECT_FALSE(has_file("EMVCLPR.XML"));
    std::vector<std::string> got = received_from(from);
    std::string why;
    // With no contactless entries the load still writes setting 8.1, with the value 0; the load
    // that has such entries leaves 9 there. The load identifier comes after it, as the value of
    // setting 14.3.
    EXPECT_TRUE(in_order(
        got, {"24.", "60.8" + gs() + "1" + gs() + "0" + fs(), "60.14" + gs() + "3" + gs() + "LD0042"}, &why))
        << why;
    // This counts over the whole life of the terminal, the open included, and not just from the
    // mark above.
    EXPECT_EQ(term->count_received("60.21"), 0u) << "no AID processing without RIDs or contactless";
    EXPECT_EQ(term->config("14.3"), "LD0042");
}

TEST_F(RbaLoad, UploadFailureNamesTheFile) {
    QD_load_t *l = QD_load_create();
    terminal(l);
    contact_aids(l);
    start("2300", l);
    // Set after start(), so the terminal opens normally and the first thing to meet the refusal is
    // the upload of the contact file.
    term->edit([](rba::Profile &p) { p.upload_answer = '3'; });
    Calls::Call r = device_load(false);
    EXPECT_EQ(r.code, QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(r.error, "Failed to upload EMV contact configuration: Data error");
    // 60.14 writes the load identifier and comes after the files in a good load. Stopping before
    // it keeps a half-loaded terminal from carrying the identifier of a load it does not have.
    EXPECT_EQ(term->count_received("60.14"), 0u) << "the load stops at the failure";
}

// The node rule: default for an empty value, amounts as hundredths, '0'
// fill to the width, a long value keeping its trailing characters, no node
// past 30 fill characters, at most 31 characters.
TEST(RbaXmlNode, ValueRule) {
    // A width of 0 means no fill and no shortening to a width. The pair with widths 31 and 32 sits
    // on the limit: "1" needs 30 fill characters for the first and 31 for the second, which gives
    // no node. The last row has 40 characters and no width, and keeps its first 31, whereas a
    // value too long for its width keeps its last characters ("ABCDEF123" at 4 gives "F123").
    struct Case {
        const char *value;
        const char *def;
        size_t width;
        bool amount;
        const char *text; // nullptr: no node
    } cases[] = {
        {"1A", nullptr, 4, false, "001A"},
        {"", "0840", 4, false, "0840"},
        {nullptr, nullptr, 4, false, nullptr},
        {"50.00", nullptr, 0, true, "5000"},
        {"", "9999.99", 12, true, "000000999999"},
        {"100", nullptr, 12, true, "000000010000"},
        {"ABCDEF123", nullptr, 4, false, "F123"},
        {"1", nullptr, 31, false, "0000000000000000000000000000001"},
        {"1", nullptr, 32, false, nullptr},
        {"0123456789012345678901234567890123456789", nullptr, 0, false, "0123456789012345678901234567890"},
    };
    for (const Case &c : cases) {
        // A std::string must not be built from a null pointer, and one row has a null value, hence
        // the substitute text.
        SCOPED_TRACE(std::string(c.value != nullptr ? c.value : "(null)") + " " + std::to_string(c.width));
        // A new document for each row, so that the root has no children left from an earlier row
        // when the check for no node looks at it.
        Q_xml_doc_t *doc = Q_xml_create_doc("tlvtree");
        Q_xml_node_t *n =
            QD_dev_rba_add_xml_node(Q_xml_doc_root(doc), c.value, c.def, c.width, 0x9F1A, c.amount);
        if (c.text == nullptr) {
            EXPECT_EQ(n, nullptr);
            // A null result is not enough: an empty element left under the root would still end up
            // in the file sent to the terminal.
            EXPECT_EQ(Q_xml_node_first_child(Q_xml_doc_root(doc)), nullptr);
        } else {
            ASSERT_NE(n, nullptr);
            EXPECT_STREQ(Q_xml_node_text(n), c.text);
            // The tag goes in as a number and has to come out as text with the 0x prefix and
            // upper-case hex digits.
            EXPECT_STREQ(Q_xml_node_attribute(n, "tag"), "0x9F1A");
        }
        Q_xml_doc_destroy(doc);
    }
}

// ---- device load ----

std::string aid_row(const char *aid, char p, const char *code, char debit, char interac, char q) {
    // Builds the expected text of one 21.x setting. The AID is padded with spaces to 17
    // characters, so a 14-character AID gets three and the 12-character A00000002501 gets five.
    // With '2', "02", '0', '0' and '2', the first Visa AID gives "A0000000031010   55 2 02 0 0 0
    // 2". The 55 and the 0 before the last column are the same in every expected row.
    std::string a = aid;
    a.resize(17, ' ');
    return a + "55 " + p + " " + code + " " + debit + " " + interac + " 0 " + q;
}

// One row of the device load table. The name becomes part of the GoogleTest test name, so it may
// hold only letters, digits and underscores and has to be unique.
struct LoadCase {
    const char *name;
    const char *version;
    bool full;
    char q; // the last column of a PIN-bypass AID
};

class RbaDeviceLoad : public RbaLoad, public ::testing::WithParamInterface<LoadCase> {};

// Runs the same load as a full or a partial one and checks three views of the result: the order of
// the messages, the settings left in the terminal, and the names and order of the uploads.
TEST_P(RbaDeviceLoad, LeavesTheTerminalLoaded) {
    const LoadCase &c = GetParam();
    QD_load_t *l = QD_load_create();
    terminal(l);
    contact_aids(l);
    cless_aids(l);
    start(c.version, l);
    // Both marks are taken after the open, so the checks on messages and upload names see only
    // what the load itself sent.
    size_t from = term->received().size();
    size_t uploads_before = term->uploads().size();
    Calls::Call r = device_load(c.full);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    std::vector<std::string> got = received_from(from);
    std::string why;
    std::string loading = "24.MSG.K3Z" + fs() + "TPROMPTLINE1,LOADING...";
    // A full load writes the settings (60.10) before the LOADING prompt and uploads once more
    // after the load identifier. A partial load has neither of these two steps, but the steps
    // between them come in the same order.
    if (c.full) {
        EXPECT_TRUE(in_order(got, {"60.10", loading, "60.21", "62.", "60.8", "60.14", "62."}, &why)) << why;
        EXPECT_EQ(term->config("10.1"), "1") << "settings written";
    } else {
        EXPECT_TRUE(in_order(got, {loading, "60.21", "62.", "60.8", "60.14"}, &why)) << why;
        // Neither writes (60.10) nor reads (61.10) of this group may appear, so a partial load
        // must not even ask for the settings.
        for (const std::string &m : got) {
            EXPECT_NE(m.substr(0, 5), "60.10") << "settings are a full load's";
            EXPECT_NE(m.substr(0, 5), "61.10") << "settings are a full load's";
        }
    }
    // AID processing: PIN bypass allowed for the first Visa AID and Maestro.
    EXPECT_EQ(term->config("21.1"), aid_row("A0000000031010", '2', "02", '0', '0', c.q));
    // This AID has no field 29 in the load, so both bypass columns stay '0', whatever the
    // firmware.
    EXPECT_EQ(term->config("21.2"), aid_row("A0000000041010", '0', "01", '0', '0', '0'));
    // The load has no entry for A0000002771010, nor for A0000000651010 below, and still both rows
    // are written. The table therefore does not simply mirror the AIDs of the load.
    EXPECT_EQ(term->config("21.3"), aid_row("A0000002771010", '0', "03", '0', '1', '0'));
    EXPECT_EQ(term->config("21.5"), aid_row("A00000002501", '0', "04", '0', '0', '0'));
    EXPECT_EQ(term->config("21.12"), aid_row("A0000000651010", '0', "08", '0', '0', '0'));
    EXPECT_EQ(term->config("8.1"), "9");
    EXPECT_EQ(term->config("14.3"), "LD0042");
    for (const char *f : {"EMVCONTACT.XML", "EMVCLESS.XML", "EMVCLPR.XML"}) {
        EXPECT_TRUE(has_file(f)) << f;
    }
    // uploads() covers the whole run, so the names are collected from the earlier mark on.
    std::vector<rba::Upload> ups = term->uploads();
    std::vector<std::string> names;
    for (size_t i = uploads_before; i < ups.size(); ++i) {
        names.push_back(ups[i].name);
    }
    std::vector<std::string> xml = {"EMVCONTACT.XML", "EMVCLESS.XML", "EMVCLPR.XML"};
    if (c.full) {
        // Has to be an ASSERT: std::equal below reads three names without knowing where the list
        // ends. The number of forms is left open, and only the three EMV files at the front are
        // fixed.
        ASSERT_GT(names.size(), 3u) << "forms pushed on a full load";
        EXPECT_TRUE(std::equal(xml.begin(), xml.end(), names.begin()));
        EXPECT_TRUE(has_file("VQAD.K3Z"));
    } else {
        // A partial load uploads exactly the three EMV files, so an extra form or a file sent
        // twice fails here.
        EXPECT_EQ(names, xml);
    }
}

// The two partial rows differ only in version. "21ZZ" is 21.35.35, because 'Z' is code 90 and 90 -
// 55 = 35, and there the last column stays '0'; at 22.00.00 it is '2'.
INSTANTIATE_TEST_SUITE_P(Loads, RbaDeviceLoad,
                         ::testing::Values(LoadCase{"full_fw220000", "2200", true, '2'},
                                           LoadCase{"partial_fw220000", "2200", false, '2'},
                                           LoadCase{"partial_fw213535", "21ZZ", false, '0'}),
                         [](const auto &info) { return std::string(info.param.name); });

// A write or push the terminal refuses ends the operation with the step's
// own text.
TEST_F(RbaLoad, RefusedStepsNameThemselves) {
    // Each row picks the load and the operation so that the wanted step is the first to meet the
    // refusal. With RIDs the first write is AID processing. Without them that step is skipped, and
    // the contactless setting meets the refused "60" instead. For the key package the uploads come
    // before the settings, so refusing only the writes lets the files through and fails at the
    // settings.
    struct Case {
        bool rids;
        bool e2e;
        std::function<void(rba::Terminal &)> refuse;
        const char *error;
    } cases[] = {
        {true, false, [](rba::Terminal &t) { t.edit([](rba::Profile &p) { p.config_write_status = '3'; }); },
         "Could not configure PIN Bypass"},
        {false, false,
         [](rba::Terminal &t) {
             rba::Fault f;
             f.reply = "60.3";
             t.fault("60", f);
         },
         "Configure cless failure: 3"},
        {false, true, [](rba::Terminal &t) { t.edit([](rba::Profile &p) { p.upload_answer = '2'; }); },
         "Failed to upload configuration data: File input/output error"},
        {false, true, [](rba::Terminal &t) { t.edit([](rba::Profile &p) { p.config_write_status = '1'; }); },
         "Device settings write failure: 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        QD_load_t *l = QD_load_create();
        terminal(l);
        if (c.rids) {
            contact_aids(l);
        }
        // The restart comes before the refusal is set, since the restarted terminal has to open
        // without trouble first. It also clears the refusal of the row before.
        restart_with("230C", l);
        c.refuse(*term);
        Calls::Call r;
        if (c.e2e) {
            // With reload the package is written without first reading back what is stored, so the
            // refused step is reached directly.
            r = e2e(package(), true);
        } else {
            r = device_load(false);
        }
        EXPECT_EQ(r.code, QD_RESULT_DEVICE_ERROR);
        EXPECT_EQ(r.error, c.error);
    }
}

// ---- E2E keys ----

TEST_F(RbaLoad, E2eRefusals) {
    // The rows also fix the order of the checks. The last two packages lack every key piece, yet
    // the answer is about the key type, so that is looked at before the pieces are counted. "22A5"
    // is 22.10.5, which does not fit a package for version 23, and the message repeats the version
    // as the package spells it.
    struct Case {
        const char *version;
        std::string package;
        QD_result_t code;
        const char *error;
    } cases[] = {
        {"22A5", package(), QD_RESULT_PARAMNOTSUPPORTED, "E2E Incorrect RBA version (rba23)"},
        {"230C", "keytype:IngenicoRSA|ver:RBA23|KEYID:K|SECURITY:" + b64("x") + "|TERMID:1",
         QD_RESULT_PARAMNOTSUPPORTED,
         "E2E Package missing pieces: KEYID=found, SECURITY=found, SECBINID=missing, SECBIN=missing, "
         "TERMID=found"},
        {"230C", package("RBA23", "123456789"), QD_RESULT_PARAMNOTSUPPORTED,
         "TERMID cannot exceed 8 characters"},
        {"230C", "keytype:other|ver:RBA23", QD_RESULT_PARAMNOTSUPPORTED,
         "E2E key type (other) not supported"},
        {"230C", "ver:RBA23", QD_RESULT_PARAMNOTSUPPORTED, "E2E key type is empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        restart_with(c.version, nullptr);
        // The mark excludes the open, so the loop below judges only the messages caused by the
        // refused package.
        size_t from = term->received().size();
        // e2e() itself expects the request to be accepted. The refusal arrives through the
        // callback, as the code and error checked here.
        Calls::Call r = e2e(c.package, false);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.error, c.error);
        for (const std::string &m : received_from(from)) {
            EXPECT_NE(m.substr(0, 3), "62.") << "nothing is uploaded";
            EXPECT_NE(m.substr(0, 3), "60.") << "nothing is written";
        }
    }
}

TEST_F(RbaLoad, E2eBadBase64NamesThePiece) {
    start("230C", nullptr);
    std::string p = package();
    // "|SECBIN:" is 8 characters long, so the replacement starts at the first character of the
    // data. The search cannot stop at "|SECBINID:", because there the colon does not follow
    // directly. '%' is not in the base64 alphabet, and since all pieces are still present the
    // package gets past the check for missing ones.
    p.replace(p.find("|SECBIN:") + 8, 4, "%%%%");
    Calls::Call r = e2e(p, true);
    EXPECT_EQ(r.code, QD_RESULT_GENERICFAIL);
    EXPECT_EQ(r.error, "Could not decode E2E SECBIN");
}

// On a terminal without TransArmor the key file is always written; the
// device log shows only the sizes of what crossed the link meanwhile.
TEST_F(RbaLoad, E2eWithoutTransArmorWritesTheKeys) {
    start("230C", nullptr, "0");
    ASSERT_EQ(e2e(package(), false).code, QD_RESULT_SUCCESS);
    // 61.0091 is the read that begins the comparison with the stored key identifier. Without
    // TransArmor it is left out, even though reload is false.
    EXPECT_EQ(term->count_received("61.0091"), 0u);
    EXPECT_TRUE(has_file("SECURITY.PGZ"));
    EXPECT_EQ(QD_dev_rba_data(h)->encryption, 3u);
    const std::string lg = log();
    EXPECT_NE(lg.find("bytes (key package, not shown)"), std::string::npos) << lg;
    // The key file could show up as raw text or in its base64 form, so both are looked for. Twelve
    // base64 characters stand for the first 9 bytes: "KEY0001", the line feed and the "s" of
    // "security".
    for (const std::string &secret : {std::string("security key bytes"), b64(security_file).substr(0, 12)}) {
        EXPECT_FALSE(log_shows(lg, secret)) << secret << " in\n" << lg;
    }
}

// ---- MAC ----

class RbaMac : public RbaLoad {
  protected:
    // Both helpers expect the call to be accepted at once and return what the callback delivers,
    // so a failure of the terminal shows in the returned code and not in the call. An empty key
    // selects DUKPT, any other text a session key.
    Calls::Call gen(const char *key, const char *data, bool enhanced) {
        Calls c;
        EXPECT_EQ(QD_dev_macgen(h, key, data, enhanced, Calls::cb, &c), QD_RESULT_SUCCESS);
        return settle(c);
    }
    Calls::Call verify(const char *key, const char *data, const std::string &mac) {
        Calls c;
        EXPECT_EQ(QD_dev_macverify(h, key, data, mac.c_str(), Calls::cb, &c), QD_RESULT_SUCCESS);
        return settle(c);
    }
};

TEST_F(RbaMac, EnhancedDataAndDukptKsn) {
    start("2300", nullptr);
    // The second entry is encrypted and has a masked form. The third has no "encrypted" member and
    // has to be treated like a plain one.
    const char *fields = R"([{"type":"plain","data":"AB","encrypted":"false"},
        {"type":"account","data":"4111111111111111","masked":"4111","encrypted":"true"},
        {"type":"plain","data":"CD"}])";
    Calls::Call r = gen("", fields, true);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    std::vector<std::string> sent = term->received("80.");
    ASSERT_EQ(sent.size(), 1u);
    // Each entry is encoded on its own and the parts are joined with colons: "QUI=:NDExMQ==:Q0Q=".
    // The encrypted entry contributes its masked text "4111", so the full account number never
    // goes into the message. An empty key is sent as '2' and 24 zeros.
    EXPECT_EQ(sent[0], "80.02" + std::string(24, '0') + b64("AB") + ":" + b64("4111") + ":" + b64("CD"));
    EXPECT_EQ(value_of(r, "mac").size(), 8u);
    EXPECT_EQ(value_of(r, "mac_ksn"), "FFFF9876543210E00001");

    Calls::Call k = gen("7", "plain data", false);
    ASSERT_EQ(k.code, QD_RESULT_SUCCESS) << k.error;
    // A session key is sent as '1' and the key's own text, here "17". Data that is not enhanced is
    // encoded whole, without colons.
    EXPECT_EQ(term->received("80.").back(), "80.017" + b64("plain data"));
    EXPECT_EQ(value_of(k, "mac_ksn"), "") << "a session key has no KSN";
}

TEST_F(RbaMac, VerifyIgnoresLetterCase) {
    start("2300", nullptr);
    // Data whose MAC has letters in it, so the case matters.
    std::string data, mac;
    // mac starts empty, so at least one pass runs, and the loop ends at the first MAC with a
    // letter. data and mac then belong together, as both come from the same pass.
    for (int i = 0; i < 50 && mac.find_first_of("ABCDEF") == std::string::npos; ++i) {
        data = "data " + std::to_string(i);
        Calls::Call r = gen("", data.c_str(), false);
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        mac = value_of(r, "mac");
    }
    // Without a letter the lower-case copy would equal the original, and the test would pass
    // without testing anything.
    ASSERT_NE(mac.find_first_of("ABCDEF"), std::string::npos);
    std::string lower = mac;
    for (char &ch : lower) {
        // std::tolower is undefined for negative values other than EOF, which a plain char may
        // hold, so it is converted to unsigned char first.
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    EXPECT_EQ(verify("", data.c_str(), lower).code, QD_RESULT_SUCCESS);
    // The request carries the key part and the data but not the MAC that was given.
    EXPECT_EQ(term->received("81.").back(), "81.02" + std::string(24, '0') + b64(data));
    // The MAC is a genuine one, made for the data without the extra "x". The mismatch has its own
    // code, so a caller can tell it from a terminal that failed to answer.
    Calls::Call bad = verify("", (data + "x").c_str(), mac);
    EXPECT_EQ(bad.code, QD_RESULT_MACFAILURE);
    EXPECT_EQ(bad.error, "given MAC did not match given data");
}

TEST_F(RbaMac, ErrorDigits) {
    start("2300", nullptr);
    // Digit 1 has its own text for each operation, while the other rows share one text. The last
    // two rows replace the whole reply: "X" has no status digit, and "0AB" starts like a success
    // but what follows cannot be parsed.
    struct Case {
        const char *reply; // empty: the profile's digit
        char digit;
        const char *gen_error;
        const char *verify_error;
    } cases[] = {
        {"", '1', "MAC Generate Failure (1)", "MAC Verification Failure (1)"},
        {"", '9', "Security Application Failure (9)", "Security Application Failure (9)"},
        {"", '4', "Invalid response (4)", "Invalid response (4)"},
        {"X", '0', "Could not parse response", "Could not parse response"},
        {"0AB", '0', "Could not parse response", "Could not parse response"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gen_error);
        term->edit([&](rba::Profile &p) { p.mac_status = c.digit; });
        if (*c.reply != '\0') {
            rba::Fault f;
            f.reply = std::string("80.") + c.reply;
            term->fault("80", f);
            f.reply = std::string("81.") + c.reply;
            term->fault("81", f);
        }
        Calls::Call g = gen("", "abc", false);
        EXPECT_EQ(g.code, QD_RESULT_DEVICE_ERROR);
        EXPECT_EQ(g.error, c.gen_error);
        // The MAC given here plays no part: a reply that failed must end as a device error and not
        // as a mismatch.
        Calls::Call v = verify("", "abc", "12345678");
        EXPECT_EQ(v.code, QD_RESULT_DEVICE_ERROR);
        EXPECT_EQ(v.error, c.verify_error);
    }
}

// ---- credentials and load identifier ----

TEST_F(RbaLoad, CredentialsAndLoadId) {
    // Set before start(), which changes only the version and 91.1 in this same profile, so the
    // three values are still there when the terminal opens. restart_with() would set the fixture
    // up anew.
    term->edit([](rba::Profile &p) {
        p.config["14.4"] = "merchant1";
        p.config["14.5"] = "s3cret";
        p.config["14.3"] = "LD0099";
    });
    start("2300", nullptr);
    Calls c;
    ASSERT_EQ(QD_dev_get_credentials(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    Calls::Call r = settle(c);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS);
    EXPECT_EQ(value_of(r, "username"), "merchant1");
    EXPECT_EQ(value_of(r, "password"), "s3cret");
    // Both credentials are asked for in a single request: group 14 stands in the message number
    // for the first item and is repeated before the second.
    EXPECT_EQ(term->received("61.14").back(), "61.14" + gs() + "4" + fs() + "14" + gs() + "5" + fs());

    Calls i;
    ASSERT_EQ(QD_dev_get_loadidentifier(h, Calls::cb, &i), QD_RESULT_SUCCESS);
    Calls::Call id = settle(i);
    ASSERT_EQ(id.code, QD_RESULT_SUCCESS);
    EXPECT_EQ(value_of(id, "loadid"), "LD0099");

    // A terminal that cannot read them: both empty, still done.
    term->edit([](rba::Profile &p) { p.config_read_status = '1'; });
    Calls e;
    ASSERT_EQ(QD_dev_get_credentials(h, Calls::cb, &e), QD_RESULT_SUCCESS);
    Calls::Call none = settle(e);
    EXPECT_EQ(none.code, QD_RESULT_SUCCESS);
    // The raw text is searched because the two keys have to be present with an empty value.
    // value_of() alone might not tell an empty value from a missing key.
    EXPECT_NE(none.dict.find("username=;"), std::string::npos) << none.dict;
    EXPECT_NE(none.dict.find("password=;"), std::string::npos) << none.dict;
    Calls i2;
    ASSERT_EQ(QD_dev_get_loadidentifier(h, Calls::cb, &i2), QD_RESULT_SUCCESS);
    Calls::Call noid = settle(i2);
    EXPECT_EQ(noid.code, QD_RESULT_SUCCESS);
    EXPECT_EQ(value_of(noid, "loadid"), "");
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Rba, LoadBoth, ::testing::Values(QD_DEV_TYPE_INGENICO_RBA),
                         [](const auto &) { return std::string("rba"); });
