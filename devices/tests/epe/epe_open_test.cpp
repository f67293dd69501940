// The EPE open against termsim's simulated EPE terminal over loopback TCP:
// what it learns of the terminal by profile (versions and layout, model and
// mode, applications, keys, the whitelist, the load identifier), a swapped
// terminal, and the requests an open that already knows the terminal skips.
#include "epe_sim_fixture.h"

using kt::Calls;

namespace {

using EpeOpen = epet::EpeSim;

// Runs on the simulator's default profile: platform 2.8.0, LUXE6000, production build, one key in
// slot 1. The request counts are cumulative over the test, so the checks after the close and after
// the second open include what the first open sent.
TEST_F(EpeOpen, IdentifiesTheTerminal) {
    Calls::Call r = open();
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << "\n" << log();
    EXPECT_EQ(info("device_manuf"), "Equinox");
    EXPECT_EQ(info("device_app"), "Equinox Payment Engine");
    EXPECT_EQ(info("device_model"), "LUXE6000 (prod)");
    EXPECT_EQ(info("device_appver"), "2.8.0");
    EXPECT_EQ(info("serialnum"), "EPE00001");
    EXPECT_EQ(info("line_len"), "32");
    EXPECT_EQ(info("apps_installed"), "desktop_1.0.0,payment_1.0.0,pinpad_1.20.0");
    EXPECT_EQ(info("apps_missing"), "<none>");
    EXPECT_EQ(info("key_slot_1"), "DUKPT PIN");
    EXPECT_EQ(info("loadid"), "<none>");
    EXPECT_NE(info("device_time"), "<none>");
    // The version 2.8.0 is what makes custom_app true here; the layout test further down gets
    // false for 2.7.9. The value 20 expected in app_minor matches the middle number of
    // pinpad_1.20.0, while the other two applications have 0 there.
    QD_epe_data_t d = data();
    EXPECT_TRUE(d.custom_app);
    EXPECT_TRUE(d.info_read);
    EXPECT_TRUE(d.key_slot1_loaded);
    EXPECT_FALSE(d.key_slot4_loaded);
    EXPECT_EQ(d.app_minor, 20u);
    // The reset before it cleared the page variables; the applications
    // that take the cancel and the idle page were not known yet.
    EXPECT_EQ(term->requests("variable/delete"), 1);
    EXPECT_EQ(term->requests("payment/clear"), 0);
    EXPECT_EQ(term->requests("page/show"), 0);
    // The close resets the terminal it knows now.
    close();
    EXPECT_EQ(term->requests("payment/clear"), 1);
    EXPECT_EQ(term->requests("page/show"), 1);
    // A second open knows the terminal: no sysinfo request.
    r = open();
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    // Still the one request from the first open, because info_read stayed set across the close.
    // The key request is sent by each of the two opens, so its count reaches 2 and a key loaded in
    // between would be noticed.
    EXPECT_EQ(term->requests("platform/sysinfo"), 1);
    EXPECT_EQ(term->requests("platform/key"), 2);
}

// The clock is set in UTC and read back by the next open; the heartbeat
// asks the terminal's clock.
TEST_F(EpeOpen, ClockAndHeartbeat) {
    Q_clock_set_manual(1700000000000); // 2023-11-14 22:13:20 UTC
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    Calls c;
    ASSERT_EQ(QD_dev_set_datetime(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS) << c.at(0).error;
    Calls hb;
    ASSERT_EQ(QD_dev_heartbeat(h, Calls::cb, &hb), QD_RESULT_SUCCESS);
    ASSERT_TRUE(hb.wait(1));
    EXPECT_EQ(hb.at(0).code, QD_RESULT_SUCCESS) << hb.at(0).error;
    // One request comes from the open and one from the heartbeat; setting the clock adds none to
    // this count.
    EXPECT_EQ(term->requests("platform/date/get"), 2);
    close();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    // rfind with position 0 is a prefix test. The prefix stops before the last digit of the
    // seconds, so anything from 22:13:20 to 22:13:29 passes and a clock that has moved on a little
    // does not fail the test.
    EXPECT_EQ(info("device_time").rfind("2023-11-14 22:13:2", 0), 0u) << info("device_time");
}

// The merchant's credentials come from the terminal's merchant_config.xml;
// the password never shows in the device log.
TEST_F(EpeOpen, CredentialsFromTheMerchantConfig) {
    struct Case {
        const char *file; // "" none
        QD_result_t code;
        const char *error;
        const char *username;
        const char *password;
    };
    // The files are pasted into a JSON string, so their quotes are escaped twice: the source text
    // \\\" becomes \" in the profile, which the JSON reader turns into a plain quote in the XML.
    const Case cases[] = {
        {"<?xml "
         "version=\\\"1.0\\\"?><config><username>merchant1</username><password>pw-7788</password></config>",
         QD_RESULT_SUCCESS, "", "merchant1", "pw-7788"},
        {"<?xml version=\\\"1.0\\\"?><config><password>pw-7788</password></config>", QD_RESULT_GENERICFAIL,
         "missing stored username", "", "pw-7788"},
        {"", QD_RESULT_GENERICFAIL,
         "failed to read credentials: file data missing (file: pinpad/files/merchant_config.xml)", "", ""},
    };
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        profile(std::string(R"({"files": {"pinpad/files/merchant_config.xml": ")") + c.file + "\"}}");
        Calls r;
        ASSERT_EQ(QD_dev_get_credentials(h, Calls::cb, &r), QD_RESULT_SUCCESS);
        ASSERT_TRUE(r.wait(1));
        EXPECT_EQ(r.at(0).code, c.code);
        EXPECT_EQ(r.at(0).error, c.error);
        // The dictionary is checked in the failing cases too. With the username missing it still
        // holds an empty username and the password that was read; with no file both values are
        // empty, yet both keys are present.
        EXPECT_NE(r.at(0).dict.find(std::string("username=") + c.username + ";"), std::string::npos)
            << r.at(0).dict;
        EXPECT_NE(r.at(0).dict.find(std::string("password=") + c.password + ";"), std::string::npos)
            << r.at(0).dict;
    }
    std::string l = log();
    // The log is read once after all cases, so it covers each transfer of the file. The mask keeps
    // the length of what it hides: pw-7788 has seven characters, hence the 7 below.
    EXPECT_FALSE(rbat::log_shows(l, "pw-7788"));
    EXPECT_NE(l.find("<password><HIDDEN...7></password>"), std::string::npos); // the file did cross
}

TEST_F(EpeOpen, DisplayStringShowsTheMessage) {
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    // Taken after the open and compared as a difference, so page requests made earlier do not
    // matter.
    int shows = term->requests("page/show");
    Calls c;
    ASSERT_EQ(QD_dev_display_string(h, "PLEASE WAIT\r\nfor the pin pad", Calls::cb, &c), QD_RESULT_SUCCESS);
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS) << c.at(0).error;
    // The text is recased word by word and the CR LF becomes a single LF. PLEASE turns into Please
    // and for into For, but pin becomes PIN and not Pin. The variable is stored with its
    // surrounding quotes.
    EXPECT_EQ(term->variable("Message"), "\"Please Wait\nFor The PIN Pad\"");
    EXPECT_EQ(term->variable("DisplayTrans"), "0");
    EXPECT_EQ(term->requests("page/show"), shows + 1);
    // A terminal with neither the new layout nor the stock screens shows
    // nothing, and that is no error.
    close();
    profile(R"({"platform": "2.7.9"})");
    // Without this the open would skip sysinfo and go on with the layout it learned from 2.8.0, so
    // the older platform set above would go unnoticed.
    on_loop(h, [&] { QD_epe_data(h)->info_read = false; });
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    // Counted again, since the close and the reopen may have shown pages of their own.
    shows = term->requests("page/show");
    Calls none;
    ASSERT_EQ(QD_dev_display_string(h, "HELLO", Calls::cb, &none), QD_RESULT_SUCCESS);
    ASSERT_TRUE(none.wait(1));
    EXPECT_EQ(none.at(0).code, QD_RESULT_SUCCESS) << none.at(0).error;
    EXPECT_EQ(term->requests("page/show"), shows);
    // The open's reset deleted the message and none was set since.
    EXPECT_EQ(term->variable("Message"), "");
}

TEST_F(EpeOpen, PrintAndThePrinterCodes) {
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    struct Case {
        const char *printer;
        QD_result_t code;
        const char *error;
    };
    // Only the empty paper roll has a result code of its own; the other printer codes share the
    // device error and differ in their text. A code with no text of its own, such as EPTR_OTHER,
    // is passed on as it came.
    const Case cases[] = {
        {"", QD_RESULT_SUCCESS, ""},
        {"EPTR_REC_EMPTY", QD_RESULT_NOPAPER, "Failed to print: Printer is out of paper"},
        {"EPTR_COVER_OPEN", QD_RESULT_DEVICE_ERROR, "Failed to print: Printer door is open"},
        {"EPTR_MECHANICAL", QD_RESULT_DEVICE_ERROR, "Failed to print: Mechanical error"},
        {"EPTR_OTHER", QD_RESULT_DEVICE_ERROR, "Failed to print: EPTR_OTHER"},
    };
    static const char receipt[] = "THANK YOU\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.printer);
        profile(std::string(R"({"printer": ")") + c.printer + "\"}");
        Calls p;
        // The size leaves out the terminating NUL, so just the ten characters of the receipt are
        // printed.
        ASSERT_EQ(QD_dev_print(h, receipt, sizeof receipt - 1, Calls::cb, &p), QD_RESULT_SUCCESS);
        ASSERT_TRUE(p.wait(1));
        EXPECT_EQ(p.at(0).code, c.code);
        EXPECT_EQ(p.at(0).error, c.error);
    }
    // One request for each of the five cases, refused or not. The total also shows that a new
    // profile does not reset the request counts.
    EXPECT_EQ(term->requests("epos/service.cgi"), 5);
}

TEST_F(EpeOpen, LayoutAndApplicationsByPlatformAndModel) {
    struct Case {
        const char *profile;
        bool custom;
        const char *installed;
        const char *missing;
        const char *model;
    };
    // The version is compared as a whole: 3.0.0 has the new layout although its minor number is
    // below the 8 of 2.8.0. Below 2.8.0 the missing stock screens are reported under a name that
    // depends on the model, Stock62 for the LUXE6000 and Stock for the LUXE8000.
    const Case cases[] = {
        {R"({"platform": "2.7.9"})", false, "desktop_1.0.0,payment_1.0.0,pinpad_1.20.0", "Stock62",
         "LUXE6000 (prod)"},
        {R"({"platform": "3.0.0"})", true, "desktop_1.0.0,payment_1.0.0,pinpad_1.20.0", "<none>",
         "LUXE6000 (prod)"},
        {R"({"platform": "2.7.0", "model": "luxe8000", "build": "development"})", false,
         "desktop_1.0.0,payment_1.0.0,pinpad_1.20.0", "Stock", "LUXE8000 (dev)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.profile);
        profile(c.profile);
        // Each case changes what sysinfo answers, so the handle must forget that it has read it.
        on_loop(h, [&] { QD_epe_data(h)->info_read = false; });
        Calls::Call r = open();
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        EXPECT_EQ(data().custom_app, c.custom);
        EXPECT_EQ(info("apps_installed"), c.installed);
        EXPECT_EQ(info("apps_missing"), c.missing);
        EXPECT_EQ(info("device_model"), c.model);
        close();
    }
}

TEST_F(EpeOpen, RefusesAnUnknownModelOrMode) {
    // The build must match exactly, as the capital in Production is enough for a refusal. The
    // model is more lenient: the test above opens luxe8000 in lower case.
    const std::pair<const char *, const char *> cases[] = {
        {R"({"model": "LUXE9000"})", "Unknown device model: LUXE9000"},
        {R"({"build": "lab"})", "Unknown mode: lab"},
        {R"({"build": "Production"})", "Unknown mode: Production"},
    };
    for (auto [p, error] : cases) {
        // Puts an accepted model and build in place first, so that the bad value of the case
        // before cannot be what stops this open.
        profile(R"({"model": "LUXE6000", "build": "production"})");
        profile(p);
        on_loop(h, [&] { QD_epe_data(h)->info_read = false; });
        Calls::Call r = open();
        EXPECT_EQ(r.code, QD_RESULT_DEVICE_ERROR);
        EXPECT_EQ(r.error, error);
    }
}

TEST_F(EpeOpen, ASwappedTerminalIsCaught) {
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    close();
    profile(R"({"serial": "EPE00002"})");
    // An open that takes the terminal as known skips sysinfo, so the flag is cleared to have the
    // serial number read again and compared with the one kept in the handle.
    on_loop(h, [&] { QD_epe_data(h)->info_read = false; });
    Calls::Call r = open();
    EXPECT_EQ(r.code, QD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(r.error, "Device swapped!");
    EXPECT_NE(r.dict.find("serialnum_previous=EPE00001;"), std::string::npos) << r.dict;
    EXPECT_NE(r.dict.find("serialnum=EPE00002;"), std::string::npos) << r.dict;
    // The open fails, yet the handle already carries the new serial number; the old one is
    // reported only in the result's dictionary.
    EXPECT_EQ(info("serialnum"), "EPE00002");
}

// The terminal can report its keys in two XML forms, and both must fill the same slot. info_read
// needs no clearing here because the keys are requested at each open.
TEST_F(EpeOpen, KeysAsAttributesOrElements) {
    for (bool elements : {false, true}) {
        SCOPED_TRACE(elements);
        profile(std::string(R"({"keys": {"4": "DUKPT Data"}, "keys_as_elements": )") +
                (elements ? "true" : "false") + "}");
        Calls::Call r = open();
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        EXPECT_EQ(info("key_slot_4"), "DUKPT Data");
        QD_epe_data_t d = data();
        EXPECT_TRUE(d.key_slot4_loaded);
        close();
    }
}

// Builds a whitelist of 19 ranges, one for each length from 1 to 19 digits, running from all zeros
// to all nines. The argument names the length whose upper end is lowered: ranges(7) ends that
// range at 8999999 instead of 9999999, and ranges(0) leaves them all full.
std::string ranges(int changed) {
    std::string out = "<?xml version=\"1.0\"?><config><white_list>";
    for (int n = 1; n <= 19; ++n) {
        std::string to(static_cast<size_t>(n), '9');
        if (n == changed) {
            to[0] = '8';
        }
        out += "<range from=\"" + std::string(static_cast<size_t>(n), '0') + "\" to=\"" + to + "\"/>";
    }
    return out + "</white_list></config>";
}

TEST_F(EpeOpen, WhitelistKindAndLoadId) {
    const std::string conf_with_id = "<?xml version=\"1.0\"?><EMVTables><Ordanel><loadid>LOAD-7</loadid>"
                                     "</Ordanel></EMVTables>";
    struct Case {
        std::string whitelist; // "" none
        const char *kind;
        std::string conf;
        const char *loadid;
    };
    // One lowered bound out of 19 is enough to turn all ranges into custom. The third case has the
    // whitelist as the root element and the identifier under another root in other letter case,
    // and both are still found.
    const Case cases[] = {
        {ranges(0), "all ranges", conf_with_id, "LOAD-7"},
        {ranges(7), "custom", "<?xml version=\"1.0\"?><EMVTables/>", "<none>"},
        {"<?xml version=\"1.0\"?><white_list/>", "empty",
         "<?xml version=\"1.0\"?><x><ORDANEL><LoadId>L2</LoadId></ORDANEL></x>", "L2"},
        {"", "<none>", conf_with_id, "LOAD-7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        // Built through the JSON writer, which escapes the quotes in the XML. The files object
        // becomes part of p, so only p is destroyed, while the written text is freed separately.
        Q_json_t *files = Q_json_node_create(Q_JSON_OBJECT);
        Q_json_set_str(files, "pinpad/files/WhiteList.xml", c.whitelist.c_str());
        Q_json_set_str(files, "pinpad/files/EMV_CONF.XML", c.conf.c_str());
        Q_json_t *p = Q_json_node_create(Q_JSON_OBJECT);
        Q_json_set(p, "files", files);
        char *text = Q_json_write(p, 0);
        profile(text);
        Q_free(text);
        Q_json_destroy(p);
        // Clears what the case before left, so that an old kind cannot pass for a new one. The
        // stale identifier must be overwritten or dropped by the open, also when the configuration
        // has none, as in the second case.
        on_loop(h, [&] {
            Q_hash_dict_remove(h->info, "p2pe_whitelist");
            Q_hash_dict_insert(h->info, "loadid", "stale");
        });
        Calls::Call r = open();
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        EXPECT_EQ(info("p2pe_whitelist"), c.kind);
        EXPECT_EQ(info("loadid"), c.loadid);
        close();
    }
    // Without its EMV configuration the terminal cannot be opened.
    profile(R"({"files": {"pinpad/files/EMV_CONF.XML": ""}})");
    Calls::Call r = open();
    EXPECT_EQ(r.code, QD_RESULT_GENERICFAIL);
    // The text before the colon tells which step failed, and the rest gives the reason and the
    // path, as with the credentials file. A missing whitelist, by contrast, let the open succeed
    // in the last case above.
    EXPECT_EQ(r.error, "failed to read config: file data missing (file: pinpad/files/EMV_CONF.XML)");
}

} // namespace
