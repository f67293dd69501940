/*
 * Runs the settings module against a real ini file in a temporary folder: load it, save a
 * dictionary of changes, then compare the file text with the values in memory. A save reads the
 * file again, merges the changes into it and replaces the loaded values only once the write went
 * through, so many tests check both sides. Settings, payment port and the source for named readers
 * are shared by the whole process, and each test has to leave them empty for the next.
 */
#include "core/settings.h"
#include "core/shared.h"

#include <corlane/dict.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the folder's name over the X characters, so this has to be an array of
        // its own and not a pointer to a literal.
        char tmpl[] = "/tmp/settings_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/ordanel.ini";
    }
    // Clears the values and the port, which would otherwise reach the next test;
    // KeyNamesAndLookups counts on starting with nothing loaded. The folder is removed with an
    // error code instead of an exception because a test may have deleted it already.
    void TearDown() override {
        o_settings_destroy();
        o_settings_set_payment_port(0);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Replaces the whole file. The stream is a temporary that closes at the end of the statement,
    // so the text is on disk before the next call reads it.
    void write(const std::string &text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Writes the file and loads it over whatever was loaded before. A failed ASSERT leaves only
    // this helper, and the test that called it goes on.
    void load(const std::string &text) {
        write(text);
        char err[256] = "";
        ASSERT_TRUE(o_settings_init(path_.c_str(), err, sizeof err)) << err;
    }
    // Turns a null into "<absent>", so a comparison can tell a missing setting from one with an
    // empty value and never builds a string from null.
    static std::string value(o_setting_t id) {
        const char *v = o_settings_get_value(id);
        return v ? v : "<absent>";
    }

    /* A request dictionary from key/value pairs. */
    struct Dict {
        Q_hash_dict_t *d = Q_hash_dict_create(16, 75, 0);
        // Not explicit, so a test can write the pairs in braces right in the call to save. The
        // object owns d and frees it, so it must be built in place and passed by reference; a copy
        // would free the same dictionary twice.
        Dict(std::initializer_list<std::pair<const char *, const char *>> kvs) {
            for (auto &[k, v] : kvs)
                Q_hash_dict_insert(d, k, v);
        }
        ~Dict() { Q_hash_dict_destroy(d); }
    };
    // Clears err_ first, so a message seen afterwards belongs to this save. A test that prints
    // err_ with the failed call gets the text, since it is read only after the call returned.
    bool save(const Dict &dict, bool *write_failed = nullptr) {
        bool wf = false;
        err_[0] = '\0';
        bool ok = o_settings_save_dict(dict.d, &wf, err_, sizeof err_);
        if (write_failed)
            *write_failed = wf;
        return ok;
    }

    std::string dir_, path_;
    char err_[256] = "";
};

// Holds a comment line, a comment after a value and blanks around the equals signs, so a save that
// rewrote the file from memory would show. There is no localonly, so setting it adds a key.
const char *const base_file = "; site settings\n"
                              "[payment_server]\n"
                              "host = ps.example.com\n"
                              "port = 443\n"
                              "\n"
                              "[ordanel]\n"
                              "port = 9000 ; request port\n"
                              "sharedsecret = Secret\n";

// Old section and key names are converted while loading, in any letter case. Where both spellings
// are present the new one wins whichever comes first in the file, which is why the host rows exist
// in both orders. Some keys change their section too: unauthenticated_whitelist in [ordanel] ends
// up under deny_list.
TEST_F(SettingsTest, OldNamesAreConvertedAndNewNamesWin) {
    struct Case {
        const char *file;
        o_setting_t id;
        const char *expect;
    };
    const Case cases[] = {
        {"[quorvan]\nhost = old.example\n", O_PAYMENT_SERVER_HOST, "old.example"},
        {"[Quorvan]\nHOST = mixed.case\n", O_PAYMENT_SERVER_HOST, "mixed.case"},
        {"[quorvan]\nhost = old\n[payment_server]\nhost = new\n", O_PAYMENT_SERVER_HOST, "new"},
        {"[payment_server]\nhost = new\n[quorvan]\nhost = old\n", O_PAYMENT_SERVER_HOST, "new"},
        {"[blacklist]\nban_time = 60\n", O_DENY_LIST_BAN_TIME, "60"},
        {"[blacklist]\nwhitelist = 10.0.0.1\n", O_DENY_LIST_ALLOWLIST, "10.0.0.1"},
        {"[ordanel]\nunauthenticated_whitelist = 10.0.0.2\n", O_DENY_LIST_UNAUTHENTICATED_ALLOWLIST,
         "10.0.0.2"},
        {"[ordanel]\nmaster_command_whitelist = 10.0.0.3\n", O_DENY_LIST_MASTER_COMMAND_ALLOWLIST,
         "10.0.0.3"},
        {"[deny_list]\nunauthenticated_whitelist = a\n", O_DENY_LIST_UNAUTHENTICATED_ALLOWLIST, "a"},
        {"[deny_list]\nmaster_command_whitelist = b\n", O_DENY_LIST_MASTER_COMMAND_ALLOWLIST, "b"},
        {"[deny_list]\nwhitelist_log = yes\n", O_DENY_LIST_ALLOWLIST_LOG, "yes"},
        {"[deny_list]\nwhitelist = old\nallowlist = new\n", O_DENY_LIST_ALLOWLIST, "new"},
        {"[blacklist]\nwhitelist = old\n[deny_list]\nallowlist = new\n", O_DENY_LIST_ALLOWLIST, "new"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        load(c.file);
        EXPECT_EQ(value(c.id), c.expect);
    }
}

TEST_F(SettingsTest, KeyNamesAndLookups) {
    EXPECT_STREQ(o_settings_get_key_name(O_PAYMENT_SERVER_PORT), "payment_server/port");
    EXPECT_STREQ(o_settings_get_key_name_dot(O_PAYMENT_SERVER_PORT), "payment_server.port");
    EXPECT_STREQ(o_settings_get_key_name_dot(O_ORDANEL_CARDWAIT), "ordanel.cardwait");
    EXPECT_STREQ(o_settings_get_key_name(O_RCPT_USE_MERCH_LANG), "rcpt/use_merch_lang");
    EXPECT_STREQ(o_settings_get_key_name(O_DEVICE_SERVER_TERMINALS), "device_server/terminals");
    EXPECT_STREQ(o_settings_get_key_name(O_ORDANEL_PROXY_RELAYS), "ordanel/proxy_relays");
    EXPECT_STREQ(o_settings_get_key_name(O_ORDANEL_LANES), "ordanel/lanes");
    // Numbers without a setting give a null name, so code that walks the ids has to expect gaps.
    for (int unused : {0, 25, 88, 108})
        EXPECT_EQ(o_settings_get_key_name(static_cast<o_setting_t>(unused)), nullptr) << unused;
    // Lookup by name ignores blanks at the end and letter case, and takes a dot or a slash between
    // section and key. An unknown name gives O_SETTING_NONE.
    EXPECT_EQ(o_settings_id_from_name("ordanel.cardwait    "), O_ORDANEL_CARDWAIT);
    EXPECT_EQ(o_settings_id_from_name("Deny_List/Allowlist_Log"), O_DENY_LIST_ALLOWLIST_LOG);
    EXPECT_EQ(o_settings_id_from_name("ordanel/nope"), O_SETTING_NONE);

    /* Nothing loaded: no values. */
    EXPECT_EQ(o_settings_get_value(O_PAYMENT_SERVER_HOST), nullptr);
    EXPECT_FALSE(o_settings_has_value(O_PAYMENT_SERVER_HOST));
    // A key with nothing after the equals sign counts as present, one that is not in the file does
    // not.
    load("[ordanel]\nlocalonly =\n");
    EXPECT_TRUE(o_settings_has_value(O_ORDANEL_LOCALONLY));
    EXPECT_FALSE(o_settings_has_value(O_ORDANEL_PORT));
}

// A good file is loaded first, so the nulls below show that a failed load drops the earlier values
// and the file name too, and does not leave the old settings in force.
TEST_F(SettingsTest, UnparsableFileLeavesNothingLoaded) {
    load(base_file);
    write("[payment_server\nhost = x\n");
    char err[256] = "";
    EXPECT_FALSE(o_settings_init(path_.c_str(), err, sizeof err));
    EXPECT_NE(std::string(err), "");
    EXPECT_EQ(o_settings_get_value(O_PAYMENT_SERVER_HOST), nullptr);
    EXPECT_EQ(o_settings_ini_filename(), nullptr);
    EXPECT_FALSE(o_settings_init("", err, sizeof err));
}

// The file is changed between load and save, so a save that worked from the loaded values would
// lose the edits.
TEST_F(SettingsTest, HandEditsAndCommentsSurviveASave) {
    load(base_file);
    /* Edited by hand after start-up: a changed key, a new key and a comment. */
    std::string edited = read();
    // 21 is the length of "sharedsecret = Secret": 12 for the key, 3 for the equals sign with its
    // blanks, 6 for the value. It has to follow any change to that line in base_file.
    edited.replace(edited.find("sharedsecret = Secret"), 21, "sharedsecret = Edited\n; added by hand");
    edited += "\n[db]\ntype = sqlite\n";
    write(edited);

    ASSERT_TRUE(save({{"ordanel.localonly", "true"}, {"payment_server/host", "ps2.example.com"}})) << err_;
    std::string now = read();
    EXPECT_NE(now.find("; site settings\n"), std::string::npos) << now;
    EXPECT_NE(now.find("port = 9000 ; request port\n"), std::string::npos) << now;
    EXPECT_NE(now.find("sharedsecret = Edited\n"), std::string::npos) << now;
    EXPECT_NE(now.find("; added by hand\n"), std::string::npos) << now;
    EXPECT_NE(now.find("[db]\ntype = sqlite\n"), std::string::npos) << now;
    // A key already in the file keeps the blanks around its equals sign; a key that the save adds
    // is written without them, as the next check shows.
    EXPECT_NE(now.find("host = ps2.example.com\n"), std::string::npos) << now;
    EXPECT_NE(now.find("localonly=true"), std::string::npos) << now;

    /* The loaded values now follow the merged file. */
    EXPECT_EQ(value(O_ORDANEL_SHAREDSECRET), "Edited");
    EXPECT_EQ(value(O_DB_TYPE), "sqlite");
    EXPECT_EQ(value(O_ORDANEL_LOCALONLY), "true");
}

TEST_F(SettingsTest, SaveAcceptsEverySpellingAndComparesExactly) {
    load(base_file);
    ASSERT_TRUE(save({{"ordanel.cardwait    ", "30"},
                      {"quorvan.persist_conn", "yes"},
                      {"ordanel.sharedsecret", "SECRET"},
                      {"ordanel.nodeid", ""}}))
        << err_;
    EXPECT_EQ(value(O_ORDANEL_CARDWAIT), "30");
    EXPECT_EQ(value(O_PAYMENT_SERVER_PERSIST_CONN), "yes");
    /* A change of letter case alone is a change (secrets and paths are case-sensitive). */
    EXPECT_EQ(value(O_ORDANEL_SHAREDSECRET), "SECRET");
    EXPECT_NE(read().find("sharedsecret = SECRET"), std::string::npos);
    /* Empty values are skipped, nothing is removed. */
    EXPECT_FALSE(o_settings_has_value(O_ORDANEL_NODEID));

    ASSERT_TRUE(save({{"ordanel.cardwait", "45"}})) << err_;
    EXPECT_EQ(value(O_ORDANEL_CARDWAIT), "45");
}

// The old section is put into the file after loading, so the save itself has to convert it. Its
// host gives way to the new one, its ssl_cadir moves to payment_server, and the section is gone
// although the request only asked for a port.
TEST_F(SettingsTest, OldSpellingsOnDiskAreConvertedOnSaveWithNewNamesWinning) {
    load("[payment_server]\nhost = new.example\nport = 443\n");
    write(read() + "[quorvan]\nhost = stale.example\nssl_cadir = roots\n");
    ASSERT_TRUE(save({{"ordanel/port", "9100"}})) << err_;
    std::string now = read();
    EXPECT_EQ(now.find("[quorvan]"), std::string::npos) << now;
    EXPECT_EQ(value(O_PAYMENT_SERVER_HOST), "new.example");
    EXPECT_EQ(value(O_PAYMENT_SERVER_SSL_CADIR), "roots");
}

// A save is all or nothing: one bad entry refuses the whole request, so the valid localonly sent
// along with it must reach neither the file nor the loaded values.
TEST_F(SettingsTest, RefusedSavesChangeNothing) {
    load(base_file);
    o_settings_set_payment_port(443);
    const std::string before = read();
    struct Case {
        Dict dict;
        const char *message;
    };
    // The old spelling quorvan.port meets the same port check as the new one, and 70000 fails
    // because a port ends at 65535. Amounts must be plain numbers: a thousands comma or a currency
    // sign is refused, not stripped.
    const Case cases[] = {
        {{{"payment_server.port", "0"}, {"ordanel.localonly", "true"}}, "Payment Server port (0) is invalid"},
        {{{"payment_server/port", "70000"}}, "Payment Server port (70000) is invalid"},
        {{{"quorvan.port", "0"}}, "Payment Server port (0) is invalid"},
        {{{"logging.file_archive", "rm -rf /"}},
         "Setting 'logging/file_archive' names a program to run and can only be changed in the settings "
         "file"},
        {{{"standin.max_tran_amount", "1,000.00"}, {"ordanel.localonly", "true"}},
         "standin/max_tran_amount (1,000.00) is not an amount of money"},
        {{{"standin/max_aggregate_amount", "$500"}},
         "standin/max_aggregate_amount ($500) is not an amount of money"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        bool write_failed = true;
        EXPECT_FALSE(save(c.dict, &write_failed));
        // The flag tells a refusal from a failed write: it stays false here, and the next test
        // sees it true when the folder is gone.
        EXPECT_FALSE(write_failed);
        EXPECT_STREQ(err_, c.message);
        EXPECT_EQ(read(), before);
        EXPECT_EQ(o_settings_payment_port(), 443);
        EXPECT_EQ(value(O_ORDANEL_LOCALONLY), "<absent>");
    }
    /* The archive command stays settable in the file. */
    write(before + "[logging]\nfile_archive = gzip -9\n");
    char err[256];
    ASSERT_TRUE(o_settings_init(path_.c_str(), err, sizeof err));
    EXPECT_EQ(value(O_LOGGING_FILE_ARCHIVE), "gzip -9");
    // Sending back the command that is already loaded is no change, so it passes and the other
    // setting is saved.
    EXPECT_TRUE(save({{"logging.file_archive", "gzip -9"}, {"ordanel.localonly", "1"}})) << err_;
}

// The port in use is kept apart from the setting's text, and a save has to move both together: to
// 8443 when the write succeeds, neither when it fails.
TEST_F(SettingsTest, PortAndValuesChangeOnlyAfterTheWriteSucceeded) {
    load(base_file);
    o_settings_set_payment_port(443);
    ASSERT_TRUE(save({{"payment_server.port", "8443"}})) << err_;
    EXPECT_EQ(o_settings_payment_port(), 8443);
    EXPECT_EQ(value(O_PAYMENT_SERVER_PORT), "8443");

    /* The folder is gone: the write fails and nothing changes. */
    fs::remove_all(dir_);
    bool write_failed = false;
    EXPECT_FALSE(save({{"payment_server.port", "9443"}, {"ordanel.localonly", "true"}}, &write_failed));
    EXPECT_TRUE(write_failed);
    EXPECT_STREQ(err_, "Could not save settings to ini");
    EXPECT_EQ(o_settings_payment_port(), 8443);
    EXPECT_EQ(value(O_PAYMENT_SERVER_PORT), "8443");
    EXPECT_EQ(value(O_ORDANEL_LOCALONLY), "<absent>");
}

// A caller may keep the pointer from o_settings_get_value while others save, so a save must not
// free or overwrite the old text. The pointer goes on showing the old value; a fresh call gives
// the new one.
TEST_F(SettingsTest, HandedOutValuesStayValidAcrossSaves) {
    load(base_file);
    const char *host = o_settings_get_value(O_PAYMENT_SERVER_HOST);
    ASSERT_NE(host, nullptr);
    for (const char *h : {"a.example", "b.example", "c.example"})
        ASSERT_TRUE(save({{"payment_server.host", h}})) << err_;
    /* Still the text as it was when handed out (a freed value would trip the sanitizer). */
    EXPECT_STREQ(host, "ps.example.com");
    EXPECT_EQ(value(O_PAYMENT_SERVER_HOST), "c.example");
    // A copy from o_settings_dup_value belongs to the caller, who frees it with Q_free.
    char *copy = o_settings_dup_value(O_PAYMENT_SERVER_HOST);
    EXPECT_STREQ(copy, "c.example");
    Q_free(copy);
}

/* Modules that read settings by name see the loaded file, old spellings
 * converted, and the new value once a save went through. */
TEST_F(SettingsTest, NamedReadersSeeTheFileThroughTheSource) {
    load("[quorvan]\nhost = ps.example.com\nport = 443\n[blacklist]\nwhitelist = 10.0.0.0/8\n");
    // The source stays installed for the whole process and TearDown does not remove it, so the
    // test takes it out on its last line.
    o_setting_source_set(o_settings_source, nullptr);
    auto get = [](const char *name) {
        char *v = o_setting_get(name);
        std::string out = v ? v : "<absent>";
        Q_free(v);
        return out;
    };
    // The file used the old names, yet only the new ones are found: quorvan/host is absent here
    // although a save would accept it. Letter case and the separator do not matter.
    const std::pair<const char *, const char *> cases[] = {
        {"payment_server/host", "ps.example.com"},
        {"PAYMENT_SERVER.port", "443"},
        {"deny_list.allowlist", "10.0.0.0/8"},
        {"quorvan/host", "<absent>"},
        {"deny_list/max_ping", "<absent>"},
        {"no_such/key", "<absent>"},
        {"", "<absent>"},
    };
    for (const auto &[name, want] : cases)
        EXPECT_EQ(get(name), want) << name;
    ASSERT_TRUE(save({{"payment_server.host", "new.example"}})) << err_;
    EXPECT_EQ(get("payment_server/host"), "new.example");
    o_settings_destroy();
    // The source is still installed, but with the settings destroyed it has no value to give.
    EXPECT_EQ(get("payment_server/host"), "<absent>");
    o_setting_source_set(nullptr, nullptr);
}

// The value is a set of bits, 1 for txnreq and 2 for cardreq, so "cardreq | TXNREQ" gives 2 + 1 =
// 3, the same as true or yes. An unknown word adds nothing and does not spoil the others:
// "bogus|cardreq" is 2.
TEST_F(SettingsTest, UnsupportedCardRequestTypes) {
    const std::pair<const char *, unsigned> cases[] = {
        {"true", 3},          {"YES", 3}, {"txnreq", 1}, {"cardreq | TXNREQ", 3},
        {"bogus|cardreq", 2}, {"", 0},    {"no", 0},
    };
    for (auto &[text, bits] : cases) {
        load(std::string("[ordanel]\nunsupportedcard = ") + text + "\n");
        EXPECT_EQ(o_settings_unsupportedcard_req_type(), bits) << text;
    }
    // A missing key gives 0, as an empty value does.
    load("[ordanel]\n");
    EXPECT_EQ(o_settings_unsupportedcard_req_type(), 0u);
}

} // namespace
