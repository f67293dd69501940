#include "core/deviceserver.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/upload_timer.h"
#include "gui/gui_bridge.h"

#include <corlane/clock.h>
#include <corlane/event.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/startup_test.XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string write(const std::string &rel, const std::string &text) const {
        std::string p = path + "/" + rel;
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

const char *const good_file =
    "[payment_server]\nhost = ps.example.com\nport = 443\n[ordanel]\nport = 9000, 9001\n";

/* ---- command line ---------------------------------------------------------------- */

TEST(CommandLine, OptionsAndUsage) {
    struct Case {
        std::vector<const char *> args;
        bool ok;
        const char *config, *port;
        bool silent;
    };
    const Case cases[] = {
        {{"ordanel"}, true, "", "", false},
        {{"ordanel", "-c", "/etc/o.ini", "-p", "9000,9001", "-s"}, true, "/etc/o.ini", "9000,9001", true},
        {{"ordanel", "--config=/x.ini", "--port", "80", "--silent-startup"}, true, "/x.ini", "80", true},
        {{"ordanel", "--bogus"}, false, "", "", false},
        {{"ordanel", "--config"}, false, "", "", false},
        {{"ordanel", "stray"}, false, "", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        o_options_t opts;
        std::string usage;
        ASSERT_EQ(o_parse_cmdline(static_cast<int>(c.args.size()), c.args.data(), &opts, &usage), c.ok);
        if (!c.ok) {
            EXPECT_EQ(usage.rfind("USAGE ordanel [options]\n\nOPTIONS:\n", 0), 0u) << usage;
            EXPECT_NE(usage.find("-p, --port VALUE"), std::string::npos) << usage;
            EXPECT_NE(usage.find("Configuration file"), std::string::npos) << usage;
            EXPECT_NE(usage.find("There will be no feedback if failed to start."), std::string::npos)
                << usage;
            continue;
        }
        EXPECT_EQ(opts.config_path, c.config);
        EXPECT_EQ(opts.port_override, c.port);
        EXPECT_EQ(opts.silent, c.silent);
    }
    EXPECT_STREQ(o_version(), "9.19.0 BUILD 72890 (linux x86_64)");
    EXPECT_EQ(o_build_ts(), 1675865366);
}

/* ---- port list ----------------------------------------------------------------- */

TEST(PortList, ValidAndInvalidLists) {
    const std::pair<const char *, std::vector<uint64_t>> good[] = {
        {"9000", {9000}}, {"9000, 9001", {9000, 9001}}, {" 1 ,65535 ", {1, 65535}}};
    for (auto &[text, ports] : good) {
        std::vector<uint64_t> got;
        char err[128] = "";
        EXPECT_TRUE(o_parse_port_list(text, &got, err, sizeof err)) << text << ": " << err;
        EXPECT_EQ(got, ports) << text;
    }
    for (const char *text : {"0", "65536", "", "9000,", "90a0", "-1", "9000;9001"}) {
        char err[128] = "";
        EXPECT_FALSE(o_parse_port_list(text, nullptr, err, sizeof err)) << text;
        EXPECT_EQ(std::string(err), "Ordanel port (" + std::string(text) + ") is invalid");
    }
}

/* ---- settings file search and checks --------------------------------------------- */

class ReadConf : public ::testing::Test {
  protected:
    void SetUp() override {
        o_reset_conf_state();
        const char *xdg = getenv("XDG_CONFIG_HOME");
        saved_xdg_ = xdg ? xdg : "";
        had_xdg_ = xdg != nullptr;
        setenv("XDG_CONFIG_HOME", (tmp_.path + "/config").c_str(), 1);
        o_setup_argv0((tmp_.path + "/bin/ordanel").c_str());
    }
    void TearDown() override {
        o_settings_destroy();
        o_reset_conf_state();
        o_destroy_argv0();
        o_settings_set_payment_port(0);
        if (had_xdg_)
            setenv("XDG_CONFIG_HOME", saved_xdg_.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }
    TempDir tmp_;
    std::string saved_xdg_;
    bool had_xdg_ = false;
};

TEST_F(ReadConf, StatusMessageAndPortsPerFile) {
    struct Case {
        const char *name;
        const char *file; /* NULL: no file */
        const char *port_override;
        bool ok;
        int status;
        const char *message; /* "%s" is the file's path */
        std::vector<uint64_t> ports;
    };
    const Case cases[] = {
        {"valid", good_file, "", true, 0, "", {9000, 9001}},
        {"override", good_file, "7000", true, 0, "", {7000}},
        {"missing",
         nullptr,
         "",
         false,
         1,
         "Couldn't load INI file from '%s': does not exist. Please copy ordanel.ini to this path and restart "
         "Ordanel.",
         {}},
        {"unparsable with port",
         "[payment_server\n",
         "9100",
         true,
         3,
         "Could not parse ordanel config file at '%s'",
         {9100}},
        {"unparsable without port",
         "[payment_server\n",
         "",
         false,
         3,
         "Could not parse ordanel config file at '%s'; Ordanel has no request port to listen on: give one "
         "with "
         "--port",
         {}},
        {"unparsable, bad port", "[payment_server\n", "0", false, 3, "Ordanel port (0) is invalid", {}},
        {"bad port",
         "[payment_server]\nhost = h\nport = 1\n[ordanel]\nport = 0\n",
         "",
         false,
         4,
         "Ordanel port (0) is invalid",
         {}},
        {"no port", "[payment_server]\nhost = h\nport = 1\n", "", false, 4, "Ordanel port () is invalid", {}},
        {"no host",
         "[payment_server]\nport = 1\n[ordanel]\nport = 9000\n",
         "",
         true,
         4,
         "payment_server/host missing from '%s'",
         {9000}},
        {"no ps port",
         "[quorvan]\nhost = h\n[ordanel]\nport = 9000\n",
         "",
         true,
         4,
         "payment_server/port missing from '%s'",
         {9000}},
        {"ps port 0",
         "[payment_server]\nhost = h\nport = 0\n[ordanel]\nport = 9000\n",
         "",
         true,
         4,
         "Payment Server port (0) is invalid",
         {9000}},
        {"ps port 70000",
         "[payment_server]\nhost = h\nport = 70000\n[ordanel]\nport = 9000\n",
         "",
         true,
         4,
         "Payment Server port (70000) is invalid",
         {9000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        o_reset_conf_state();
        std::string path = tmp_.path + "/" + c.name + "/ordanel.ini";
        if (c.file)
            tmp_.write(std::string(c.name) + "/ordanel.ini", c.file);
        EXPECT_EQ(o_read_conf(path.c_str(), c.port_override), c.ok);
        EXPECT_EQ(o_ini_status(), c.status);
        std::string msg = c.message;
        if (size_t at = msg.find("%s"); at != std::string::npos)
            msg.replace(at, 2, path);
        EXPECT_EQ(std::string(o_ini_error()), msg);
        if (c.ok) {
            EXPECT_EQ(o_service_ports(), c.ports);
            EXPECT_EQ(std::string(o_ini_directory()), tmp_.path + "/" + c.name);
        }
        /* A file with a fault of its own leaves no settings behind. */
        EXPECT_EQ(o_settings_get_value(O_PAYMENT_SERVER_HOST) != nullptr, c.status == 0);
        EXPECT_EQ(o_settings_payment_port(), c.status == 0 ? 443 : 0);
        o_settings_destroy();
        o_settings_set_payment_port(0);
    }
}

TEST_F(ReadConf, SearchOrderUserFolderThenBesideTheProgram) {
    std::string user = tmp_.path + "/config/Ordanel/ordanel.ini";
    std::string beside = tmp_.path + "/bin/ordanel.ini";

    /* Neither: the message names the user folder's file. */
    EXPECT_FALSE(o_read_conf("", ""));
    EXPECT_EQ(o_ini_status(), 1);
    EXPECT_EQ(std::string(o_ini_error()), "Couldn't load INI file from '" + user +
                                              "': does not exist. Please copy ordanel.ini to this path and "
                                              "restart Ordanel.");

    tmp_.write("bin/ordanel.ini", good_file);
    EXPECT_TRUE(o_read_conf("", ""));
    EXPECT_STREQ(o_settings_ini_filename(), beside.c_str());
    EXPECT_EQ(std::string(o_ini_directory()), tmp_.path + "/bin");

    tmp_.write("config/Ordanel/ordanel.ini", good_file);
    EXPECT_TRUE(o_read_conf("", ""));
    EXPECT_STREQ(o_settings_ini_filename(), user.c_str());
    EXPECT_EQ(o_ini_status(), 0);
    EXPECT_STREQ(o_ini_error(), "");
}

TEST_F(ReadConf, UnreadableFileStartsWithItsError) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    std::string path = tmp_.write("ordanel.ini", good_file);
    chmod(path.c_str(), 0);
    EXPECT_FALSE(o_read_conf(path.c_str(), ""));
    EXPECT_TRUE(o_read_conf(path.c_str(), "9000"));
    EXPECT_EQ(o_ini_status(), 2);
    EXPECT_EQ(std::string(o_ini_error()),
              "Couldn't load INI file from '" + path +
                  "': not allowed to read. Please enable file's READ permissions and "
                  "restart Ordanel.");
}

/* ---- single-instance lock ------------------------------------------------------------ */

TEST(InstanceLock, PortsAreSeparatedAndLocksExclude) {
    EXPECT_NE(o_instance_lock_name({12, 345}), o_instance_lock_name({123, 45}));
    EXPECT_EQ(o_instance_lock_name({9000, 9001}), "Ordanel-9000-9001");

    TempDir tmp;
    int fd1 = -1, fd2 = -1;
    char err[256] = "";
    ASSERT_EQ(o_instance_lock_acquire(tmp.path.c_str(), "Ordanel-9000", &fd1, err, sizeof err), 0) << err;
    EXPECT_EQ(o_instance_lock_acquire(tmp.path.c_str(), "Ordanel-9000", &fd2, err, sizeof err), 1);
    EXPECT_EQ(o_instance_lock_acquire(tmp.path.c_str(), "Ordanel-9001", &fd2, err, sizeof err), 0) << err;
    o_instance_lock_release(fd2);
    o_instance_lock_release(fd1);
    EXPECT_EQ(o_instance_lock_acquire(tmp.path.c_str(), "Ordanel-9000", &fd1, err, sizeof err), 0) << err;
    o_instance_lock_release(fd1);
}

TEST(InstanceLock, InitReportsAnotherInstanceOrAFailedLock) {
    TempDir tmp;
    tmp.write("ordanel.ini", good_file);
    o_reset_conf_state();
    ASSERT_TRUE(o_read_conf((tmp.path + "/ordanel.ini").c_str(), ""));
    char err[256] = "";

    o_set_lock_dir((tmp.path + "/no/such/folder").c_str());
    EXPECT_FALSE(o_init(err, sizeof err));
    EXPECT_EQ(std::string(err).rfind("Could not create the single-instance lock '" + tmp.path +
                                         "/no/such/folder/Ordanel-9000-9001.lock': ",
                                     0),
              0u)
        << err;

    o_set_lock_dir(tmp.path.c_str());
    int held = -1;
    ASSERT_EQ(o_instance_lock_acquire(tmp.path.c_str(), "Ordanel-9000-9001", &held, err, sizeof err), 0);
    EXPECT_FALSE(o_init(err, sizeof err));
    EXPECT_STREQ(err, "Another instance of the Ordanel is already running on the configured ports");
    o_instance_lock_release(held);

    ASSERT_TRUE(o_init(err, sizeof err)) << err;
    /* Service state: up once started, down after the shutdown action. */
    EXPECT_FALSE(o_up());
    o_start();
    EXPECT_TRUE(o_up());
    o_shutdown();
    EXPECT_FALSE(o_up());
    o_deinit();
    o_set_lock_dir(nullptr);
    o_reset_conf_state();
}

/* ---- device-server listener settings ------------------------------------------------- */

TEST(DeviceServer, KeyOrCertSplitting) {
    struct Case {
        const char *value;
        const char *what;
        const char *message; /* NULL: parses */
        std::map<uint64_t, std::string> ports;
        const char *default_path;
    };
    const std::string f = "Failed to start TLS Device Server: ";
    const Case cases[] = {
        {"/etc/ordanel/key.pem", "key", nullptr, {}, "/etc/ordanel/key.pem"},
        {"C:\\certs\\key.pem", "key", nullptr, {}, "C:\\certs\\key.pem"},
        {"8001:C:\\certs\\k1.pem", "key", nullptr, {{8001, "C:\\certs\\k1.pem"}}, ""},
        {"8001:/k1.pem; 8002:d:\\k2.pem ;/def.pem;",
         "key",
         nullptr,
         {{8001, "/k1.pem"}, {8002, "d:\\k2.pem"}},
         "/def.pem"},
        {"0:/k.pem", "key", "key port parse failed: port = '0'", {}, ""},
        {"abc:/k.pem", "cert", "cert port parse failed: port = 'abc'", {}, ""},
        {"70000:/k.pem", "key", "key port parse failed: port = '70000'", {}, ""},
        {"8001:", "cert", "cert port path empty", {}, ""},
        {"/a.pem;C:\\b.pem", "key", "more than one default key found", {}, ""},
        {"8001:ab:c", "key", "too many key parts found", {}, ""},
        {"8001:C:\\x:y", "cert", "too many cert parts found", {}, ""},
        {"", "key", "key parse failed", {}, ""},
        {" ; ", "cert", "cert parse failed", {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::map<uint64_t, std::string> ports;
        std::string def;
        char err[256] = "";
        bool ok = o_deviceserver_split_key_or_cert(c.value, &ports, &def, c.what, err, sizeof err);
        ASSERT_EQ(ok, c.message == nullptr) << err;
        if (!ok) {
            EXPECT_EQ(std::string(err), f + c.message);
            continue;
        }
        EXPECT_EQ(ports, c.ports);
        EXPECT_EQ(def, c.default_path);
    }
}

TEST(DeviceServer, KeyAndCertMustAgree) {
    const std::string f = "Failed to start TLS Device Server: ";
    struct Case {
        const char *key, *cert, *message;
    };
    const Case cases[] = {
        {"", "/c.pem", "key or cert not configured"},
        {"/k.pem", nullptr, "key or cert not configured"},
        {"8001:/k.pem;8002:/k2.pem", "8001:/c.pem", "key or cert port specific config count mismatch"},
        {"8001:/k.pem", "8002:/c.pem", "key and cert ports both not present"},
        {"/k.pem", "8001:/c.pem", "key or cert port specific config count mismatch"},
        {"/k.pem;8001:/k1.pem", "8001:/c1.pem", "default key and port must be configured together"},
        {"8001:/k.pem:x:y", "/c.pem", "too many key parts found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        char err[256] = "";
        EXPECT_FALSE(o_deviceserver_tls_config(c.key, c.cert, nullptr, err, sizeof err));
        EXPECT_EQ(std::string(err), f + c.message);
    }

    o_ds_tls cfg;
    char err[256] = "";
    ASSERT_TRUE(o_deviceserver_tls_config("8001:/k1.pem", "8001:/c1.pem", &cfg, err, sizeof err)) << err;
    std::string key, cert;
    EXPECT_TRUE(o_deviceserver_tls_files(cfg, 8001, &key, &cert, err, sizeof err));
    EXPECT_EQ(key + " " + cert, "/k1.pem /c1.pem");
    EXPECT_FALSE(o_deviceserver_tls_files(cfg, 8002, &key, &cert, err, sizeof err));
    EXPECT_EQ(std::string(err), f + "port 8002 does not have a key configured and no default key");
    cfg.default_key = "/kd.pem";
    EXPECT_FALSE(o_deviceserver_tls_files(cfg, 8002, &key, &cert, err, sizeof err));
    EXPECT_EQ(std::string(err), f + "port 8002 does not have a cert configured and no default key");
    cfg.default_cert = "/cd.pem";
    EXPECT_TRUE(o_deviceserver_tls_files(cfg, 8002, &key, &cert, err, sizeof err));
    EXPECT_EQ(key + " " + cert, "/kd.pem /cd.pem");
}

TEST(DeviceServer, ListenerPlansFromSettings) {
    TempDir tmp;
    std::string path = tmp.write("ordanel.ini", "[device_server]\n"
                                                "ipserver = rba:8001\n"
                                                "ipserver_standalone = rba:8002; upp:8003\n"
                                                "sslserver = 8004\n"
                                                "sslserver_standalone = upp:8005;rba:8006\n"
                                                "ssl_key = 8005:C:\\keys\\k5.pem;/keys/default.pem\n"
                                                "ssl_cert = 8005:/certs/c5.pem;/certs/default.pem\n"
                                                "ssl_cadir = /ca\n");
    char err[256] = "";
    ASSERT_TRUE(o_settings_init(path.c_str(), err, sizeof err)) << err;
    std::vector<o_ds_listener> plan;

    ASSERT_TRUE(o_deviceserver_plan(O_DEVICE_SERVER_IPSERVER, &plan, err, sizeof err)) << err;
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].type + ":" + std::to_string(plan[0].port), "rba:8001");
    EXPECT_FALSE(plan[0].standalone);

    ASSERT_TRUE(o_deviceserver_plan(O_DEVICE_SERVER_IPSERVER_STANDALONE, &plan, err, sizeof err)) << err;
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_TRUE(plan[1].standalone && !plan[1].tls);
    EXPECT_EQ(plan[1].type + ":" + std::to_string(plan[1].port), "upp:8003");

    EXPECT_FALSE(o_deviceserver_plan(O_DEVICE_SERVER_SSLSERVER, &plan, err, sizeof err));
    EXPECT_STREQ(err, "Failed to start Device Server: server config invalid");

    ASSERT_TRUE(o_deviceserver_plan(O_DEVICE_SERVER_SSLSERVER_STANDALONE, &plan, err, sizeof err)) << err;
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].key + " " + plan[0].cert + " " + plan[0].cadir, "C:\\keys\\k5.pem /certs/c5.pem /ca");
    EXPECT_EQ(plan[1].key + " " + plan[1].cert, "/keys/default.pem /certs/default.pem");
    EXPECT_TRUE(plan[1].tls && plan[1].standalone);

    EXPECT_TRUE(o_deviceserver_plan(O_DB_TYPE, &plan, err, sizeof err));
    EXPECT_TRUE(plan.empty());
    EXPECT_EQ(o_deviceserver_ciphers().rfind("TLS_CHACHA20_POLY1305_SHA256:", 0), 0u);
    o_settings_destroy();
}

/* ---- upload timers -------------------------------------------------------------------- */

class UploadTimers : public ::testing::Test {
  protected:
    void SetUp() override {
        Q_clock_set_manual(1700000000000);
        el_ = Q_event_create(0);
        o_upload_set_starter(
            [](Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) { ++*static_cast<int *>(arg); }, &fired_);
    }
    void TearDown() override {
        o_upload_timers_deinit();
        o_upload_set_starter(nullptr, nullptr);
        Q_event_destroy(el_);
        o_settings_destroy();
        Q_clock_set_real();
    }
    void settings(const std::string &text) {
        std::string path = tmp_.write("ordanel.ini", text);
        char err[256] = "";
        ASSERT_TRUE(o_settings_init(path.c_str(), err, sizeof err)) << err;
    }
    void run_due() { Q_event_loop(el_, 0); }

    TempDir tmp_;
    Q_event_t *el_ = nullptr;
    int fired_ = 0;
};

TEST_F(UploadTimers, IntervalFromSettings) {
    const std::pair<const char *, uint64_t> cases[] = {{"", 900000},
                                                       {"upload_interval = 0\n", 900000},
                                                       {"upload_interval = x\n", 900000},
                                                       {"upload_interval = 2\n", 120000},
                                                       {"upload_interval = 60\n", 3600000}};
    for (auto &[line, ms] : cases) {
        settings(std::string("[standin]\n") + line);
        EXPECT_EQ(o_standin_upload_interval_ms(), ms) << line;
    }
}

TEST_F(UploadTimers, QueuedTimerStartsOnceAndIsCapped) {
    settings("[standin]\nupload_interval = 15\n");
    o_start_queued_upload_timer(el_);
    o_start_queued_upload_timer(el_);
    run_due();
    EXPECT_EQ(fired_, 2); /* one task per call */
    EXPECT_TRUE(o_stored_timer_exists());

    /* 15 minutes is beyond the cap: the stored timer fires every 2 minutes. */
    Q_clock_advance_ms(119999);
    run_due();
    EXPECT_EQ(fired_, 2);
    Q_clock_advance_ms(1);
    run_due();
    EXPECT_EQ(fired_, 3);
    Q_clock_advance_ms(120000);
    run_due();
    EXPECT_EQ(fired_, 4);
}

TEST_F(UploadTimers, StoredAndStandinTimers) {
    settings("[standin]\nenabled = no\nupload_interval = 1\n");
    o_start_standin_timer(el_);
    EXPECT_FALSE(o_stored_timer_exists());

    settings("[standin]\nenabled = yes\nupload_interval = 1\n");
    o_start_standin_timer(el_);
    EXPECT_TRUE(o_stored_timer_exists());
    run_due();
    EXPECT_EQ(fired_, 0); /* armed, nothing queued */
    Q_clock_advance_ms(60000);
    run_due();
    EXPECT_EQ(fired_, 1);

    /* Restarting with another period queues the starter and re-arms. */
    o_start_stored_upload_timer(el_, 5000);
    run_due();
    EXPECT_EQ(fired_, 2);
    Q_clock_advance_ms(5000);
    run_due();
    EXPECT_EQ(fired_, 3);
}

/* ---- operator dialog bridge ------------------------------------------------------------ */

TEST(GuiBridge, StopFromAnotherThreadEndsTheDialogLoopEvenBeforeItRuns) {
    static int argc = 1;
    static char name[] = "ordanel";
    static char *argv[] = {name, nullptr};
    ASSERT_TRUE(o_gui_init(&argc, argv, O_GUI_MODE_NORMAL));
    EXPECT_EQ(o_gui_features(), O_GUI_FEATURES);
    EXPECT_FALSE(o_gui_is_interactive()); /* offscreen: errors are printed, not shown */

    /* Asked to stop before the loop runs (the service loop's first check can
     * come that early): the loop ends as soon as it runs. */
    std::thread early([] {
        o_gui_set_status("Working...");
        o_gui_stop();
    });
    early.join();
    EXPECT_EQ(o_gui_run(), 0);

    /* Asked while it runs. */
    std::thread later([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        o_gui_stop();
    });
    EXPECT_EQ(o_gui_run(), 0);
    later.join();

    o_gui_hide();
    o_gui_destroy();
    EXPECT_EQ(o_gui_features(), 0u);
    o_gui_stop(); /* nothing to stop: harmless */
    o_gui_set_status("gone");
}

} // namespace
