/*
 * Runs the service's start-up steps one by one and then together: command line, port list,
 * settings file, single-instance lock, core initialisation, device-server listener plans, upload
 * timers and the operator dialog loop. Most tests walk a table of inputs with the exact result or
 * message expected, and put their files in a temporary folder that goes away with the test. Much
 * of the tested state belongs to the whole process (configuration, settings, lock folder, clock,
 * upload starter), so tests and fixtures put it back before the next one runs. The order that
 * counts is o_read_conf() first, then o_init(), then o_bl_init(), and the way back in reverse.
 */
#include "core/denylist.h"
#include "core/denylist_records.h"
#include "core/deviceserver.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/upload_timer.h"
#include "gui/gui_bridge.h"

#include <corlane/clock.h>
#include <corlane/event.h>
#include <corlane/io.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Owns one fresh folder for the length of a test. Hand it on by reference: a copy's destructor
// would remove the folder while the first object still uses it.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/startup_test.XXXXXX";
        // mkdtemp() writes the chosen name over the X's, so the template has to be a writable
        // array and not a pointer to a literal.
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        // With an error_code remove_all() reports a failure instead of throwing, and an exception
        // leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Makes or replaces a file below the folder and returns its full path, ready to be passed to
    // the reader under test.
    std::string write(const std::string &rel, const std::string &text) const {
        std::string p = path + "/" + rel;
        // rel may name folders that do not exist yet, such as "config/Ordanel/ordanel.ini".
        fs::create_directories(fs::path(p).parent_path());
        // The unnamed stream is closed at the end of this statement, so the text is on file before
        // the path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

// Settings that pass every start-up check made here. The tests rely on the values: 443 comes back
// as the payment port, and the two request ports give the lock name "Ordanel-9000-9001".
const char *const good_file =
    "[payment_server]\nhost = ps.example.com\nport = 443\n[ordanel]\nport = 9000, 9001\n";

/* ---- command line ---------------------------------------------------------------- */

TEST(CommandLine, OptionsAndUsage) {
    // One command line and its outcome. why stays empty in the accepted rows, so those also check
    // that no reason is given; the option fields are compared only when ok is true.
    struct Case {
        std::vector<const char *> args;
        bool ok;
        const char *config, *port;
        bool silent;
        const char *why = "";
    };
    // The accepted rows cover short options, long ones with '=' and long ones with the value as
    // the next argument. "--config" stands last in its row, so there is nothing left to be its
    // value.
    const Case cases[] = {
        {{"ordanel"}, true, "", "", false},
        {{"ordanel", "-c", "/etc/o.ini", "-p", "9000,9001", "-s"}, true, "/etc/o.ini", "9000,9001", true},
        {{"ordanel", "--config=/x.ini", "--port", "80", "--silent-startup"}, true, "/x.ini", "80", true},
        {{"ordanel", "--bogus"}, false, "", "", false, "unknown option '--bogus'"},
        {{"ordanel", "--config"}, false, "", "", false, "option '--config' needs a value"},
        {{"ordanel", "stray"}, false, "", "", false, "argument 'stray' refused"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        o_options_t opts;
        std::string usage;
        std::string why;
        // An ASSERT, because the checks below take either the refused or the accepted branch and
        // would mean nothing after the wrong outcome.
        ASSERT_EQ(o_parse_cmdline(static_cast<int>(c.args.size()), c.args.data(), &opts, &usage, &why), c.ok);
        EXPECT_EQ(why, c.why);
        if (!c.ok) {
            // rfind() with position 0 can match only at the start, so this tests how the usage
            // text begins, whatever follows it.
            EXPECT_EQ(usage.rfind("USAGE ordanel [options]\n\nOPTIONS:\n", 0), 0u) << usage;
            EXPECT_NE(usage.find("-p, --port VALUE"), std::string::npos) << usage;
            EXPECT_NE(usage.find("Configuration file"), std::string::npos) << usage;
            EXPECT_NE(usage.find("There will be no feedback if failed to start."), std::string::npos)
                << usage;
            // After a refusal only the reason and the usage text are checked; the contents of opts
            // are left open.
            continue;
        }
        EXPECT_EQ(opts.config_path, c.config);
        EXPECT_EQ(opts.port_override, c.port);
        EXPECT_EQ(opts.silent, c.silent);
    }
    // Version and build time are compared with fixed values, so a change of either in the service
    // has to be made here too.
    EXPECT_STREQ(o_version(), "9.19.0 BUILD 72890 (linux x86_64)");
    EXPECT_EQ(o_build_ts(), 1675865366);
}

/* ---- port list ----------------------------------------------------------------- */

TEST(PortList, ValidAndInvalidLists) {
    // Spaces around a number are allowed and both ends of the range count as ports: " 1 ,65535 "
    // gives 1 and 65535, in the order written.
    const std::pair<const char *, std::vector<uint64_t>> good[] = {
        {"9000", {9000}}, {"9000, 9001", {9000, 9001}}, {" 1 ,65535 ", {1, 65535}}};
    for (auto &[text, ports] : good) {
        std::vector<uint64_t> got;
        char err[128] = "";
        EXPECT_TRUE(o_parse_port_list(text, &got, err, sizeof err)) << text << ": " << err;
        EXPECT_EQ(got, ports) << text;
    }
    // One bad item refuses the whole list: "9000," fails for the empty item after the comma
    // although 9000 is a port. 0 and 65536 are the first values outside the range.
    for (const char *text : {"0", "65536", "", "9000,", "90a0", "-1", "9000;9001"}) {
        char err[128] = "";
        // Without an output list the call only checks the text.
        EXPECT_FALSE(o_parse_port_list(text, nullptr, err, sizeof err)) << text;
        // The message quotes the whole list and not the item at fault, as in "Ordanel port (9000,)
        // is invalid".
        EXPECT_EQ(std::string(err), "Ordanel port (" + std::string(text) + ") is invalid");
    }
}

/* ---- settings file search and checks --------------------------------------------- */

class ReadConf : public ::testing::Test {
  protected:
    // Points both places of the settings search, the user's configuration folder and the program's
    // own folder, into the temporary folder. Otherwise an ordanel.ini of the person running the
    // tests could be found.
    void SetUp() override {
        o_reset_conf_state();
        const char *xdg = getenv("XDG_CONFIG_HOME");
        // Copied at once, since the setenv() below may make the pointer from getenv() invalid.
        saved_xdg_ = xdg ? xdg : "";
        // Kept apart from the text because a variable that is set but empty must be restored
        // differently from one that was not set.
        had_xdg_ = xdg != nullptr;
        setenv("XDG_CONFIG_HOME", (tmp_.path + "/config").c_str(), 1);
        o_setup_argv0((tmp_.path + "/bin/ordanel").c_str());
    }
    // Undoes SetUp() and whatever a test has read, so that the next test starts with no settings,
    // no status and the caller's own environment.
    void TearDown() override {
        o_settings_destroy();
        o_reset_conf_state();
        o_destroy_argv0();
        // The payment port is cleared by a call of its own, next to the one that drops the
        // settings.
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

// The return value and the status are separate answers. The return value tells whether the service
// can start listening, the status what is wrong with the file. With "[payment_server" as the file
// and 9100 as override, the read succeeds on port 9100 and still reports status 3, while without
// the override it fails with the same status.
TEST_F(ReadConf, StatusMessageAndPortsPerFile) {
    // ports is compared only where ok is true; a refused start has no port list to check.
    struct Case {
        const char *name;
        const char *file; /* NULL: no file */
        const char *port_override;
        bool ok;
        int status;
        const char *message; /* "%s" is the file's path */
        std::vector<uint64_t> ports;
    };
    // The statuses here are 0 for a good file, 1 for a missing one, 3 for one that cannot be
    // parsed and 4 for a bad or missing value. A bad override on an unparsable file changes the
    // message to the port's, but the status stays 3. The last row shows that an empty limit and
    // one with a single decimal, 1000.5, are both accepted.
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
         "Could not parse ordanel config file at '%s': line 1: section header without ']'",
         {9100}},
        {"unparsable without port",
         "[payment_server\n",
         "",
         false,
         3,
         "Could not parse ordanel config file at '%s': line 1: section header without ']'",
         {}},
        {"unparsable, bad port",
         "[payment_server\n",
         "0",
         false,
         3,
         "Ordanel port (0) is invalid: -p/--port (which overrides ordanel/port) takes the request ports, "
         "each "
         "from 1 to 65535, separated by commas, such as 8443,8444",
         {}},
        {"bad port",
         "[payment_server]\nhost = h\nport = 1\n[ordanel]\nport = 0\n",
         "",
         false,
         4,
         "Ordanel port (0) is invalid: set ordanel/port (port in section [ordanel] of '%s') or give "
         "-p/--port: the request ports, "
         "each from 1 to 65535, separated by commas, such as 8443,8444",
         {}},
        {"no port",
         "[payment_server]\nhost = h\nport = 1\n",
         "",
         false,
         4,
         "Ordanel port () is invalid: set ordanel/port (port in section [ordanel] of '%s') or give "
         "-p/--port: the request ports, "
         "each from 1 to 65535, separated by commas, such as 8443,8444",
         {}},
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
         "Payment Server port (0) is invalid: payment_server/port in '%s' is '0', not a port from 1 to 65535",
         {9000}},
        {"ps port 70000",
         "[payment_server]\nhost = h\nport = 70000\n[ordanel]\nport = 9000\n",
         "",
         true,
         4,
         "Payment Server port (70000) is invalid: payment_server/port in '%s' is '70000', not a port from 1 "
         "to "
         "65535",
         {9000}},
        // Standin limits are money: text the cents reader would stop short in ("1,000.00" as $1.00) is
        // an error of the file, not a smaller limit.
        {"limit with a comma",
         "[payment_server]\nhost = h\nport = 443\n[ordanel]\nport = 9000\n[standin]\n"
         "max_tran_amount = 1,000.00\n",
         "",
         true,
         4,
         "standin/max_tran_amount (1,000.00) is not an amount of money",
         {9000}},
        {"aggregate with a sign",
         "[payment_server]\nhost = h\nport = 443\n[ordanel]\nport = 9000\n[standin]\n"
         "max_tran_amount = 50\nmax_aggregate_amount = $500.00\n",
         "",
         true,
         4,
         "standin/max_aggregate_amount ($500.00) is not an amount of money",
         {9000}},
        {"limits as money",
         "[payment_server]\nhost = h\nport = 443\n[ordanel]\nport = 9000\n[standin]\n"
         "max_tran_amount = 1000.5\nmax_aggregate_amount =\n",
         "",
         true,
         0,
         "",
         {9000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the status, message and ports of the row before, which would otherwise be open to
        // being taken for this row's result.
        o_reset_conf_state();
        // Each row has a folder of its own, named after it, so the directory check below cannot
        // pass on the folder of an earlier row.
        std::string path = tmp_.path + "/" + c.name + "/ordanel.ini";
        if (c.file)
            tmp_.write(std::string(c.name) + "/ordanel.ini", c.file);
        EXPECT_EQ(o_read_conf(path.c_str(), c.port_override), c.ok);
        EXPECT_EQ(o_ini_status(), c.status);
        std::string msg = c.message;
        // Replaces one placeholder only, which is enough because no message in the table names the
        // path twice.
        if (size_t at = msg.find("%s"); at != std::string::npos)
            msg.replace(at, 2, path);
        EXPECT_EQ(std::string(o_ini_error()), msg);
        if (c.ok) {
            EXPECT_EQ(o_service_ports(), c.ports);
            EXPECT_EQ(std::string(o_ini_directory()), tmp_.path + "/" + c.name);
        }
        /* A file with a fault of its own leaves no settings behind. */
        EXPECT_EQ(o_settings_get_value(O_PAYMENT_SERVER_HOST) != nullptr, c.status == 0);
        // The good rows all configure payment port 443, so a new row with status 0 must use that
        // port as well. Any fault of the file leaves the port at 0.
        EXPECT_EQ(o_settings_payment_port(), c.status == 0 ? 443 : 0);
        // The checks above expect nothing after a faulty file, so a good row must not leave its
        // settings or payment port to the next one.
        o_settings_destroy();
        o_settings_set_payment_port(0);
    }
}

// An empty path starts the search. Files are added from the lowest place up: first none, then the
// one beside the program, then the user's, which must win while the other still exists.
TEST_F(ReadConf, SearchOrderUserFolderThenBesideTheProgram) {
    std::string user = tmp_.path + "/config/Ordanel/ordanel.ini";
    std::string beside = tmp_.path + "/bin/ordanel.ini";

    /* Neither: the message names the user folder's file. */
    EXPECT_FALSE(o_read_conf("", ""));
    EXPECT_EQ(o_ini_status(), 1);
    EXPECT_EQ(std::string(o_ini_error()), "Couldn't load INI file from '" + user +
                                              "': does not exist. Please copy ordanel.ini to this path and "
                                              "restart Ordanel.");

    // No reset comes before this read: a successful one has to replace the failure of the read
    // above by itself.
    tmp_.write("bin/ordanel.ini", good_file);
    EXPECT_TRUE(o_read_conf("", ""));
    EXPECT_STREQ(o_settings_ini_filename(), beside.c_str());
    EXPECT_EQ(std::string(o_ini_directory()), tmp_.path + "/bin");

    tmp_.write("config/Ordanel/ordanel.ini", good_file);
    EXPECT_TRUE(o_read_conf("", ""));
    // Both files have the same contents, so only the reported file name can tell which one was
    // taken.
    EXPECT_STREQ(o_settings_ini_filename(), user.c_str());
    EXPECT_EQ(o_ini_status(), 0);
    EXPECT_STREQ(o_ini_error(), "");
}

TEST_F(ReadConf, UnreadableFileStartsWithItsError) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    std::string path = tmp_.write("ordanel.ini", good_file);
    // The file can still be removed at the end, since that takes rights on the folder and not on
    // the file.
    chmod(path.c_str(), 0);
    // The same rule as for an unparsable file: without a port from the command line there is
    // nothing to listen on, and with one the service starts and keeps the error to report.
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
    // Without a separator both lists would give 12345, and two services on different ports would
    // shut each other out.
    EXPECT_NE(o_instance_lock_name({12, 345}), o_instance_lock_name({123, 45}));
    EXPECT_EQ(o_instance_lock_name({9000, 9001}), "Ordanel-9000-9001");

    TempDir tmp;
    int fd1 = -1, fd2 = -1;
    char err[256] = "";
    // The result is 0 when the lock was taken and 1 when someone else holds it. A lock that could
    // not be made gives 2, as a later test shows.
    ASSERT_EQ(o_instance_lock_acquire(tmp.path.c_str(), "Ordanel-9000", &fd1, err, sizeof err), 0) << err;
    // The second try comes from the same process and is refused all the same, which lets one test
    // play both instances.
    EXPECT_EQ(o_instance_lock_acquire(tmp.path.c_str(), "Ordanel-9000", &fd2, err, sizeof err), 1);
    // Another name is another lock, so services on different ports can share the folder.
    EXPECT_EQ(o_instance_lock_acquire(tmp.path.c_str(), "Ordanel-9001", &fd2, err, sizeof err), 0) << err;
    o_instance_lock_release(fd2);
    o_instance_lock_release(fd1);
    EXPECT_EQ(o_instance_lock_acquire(tmp.path.c_str(), "Ordanel-9000", &fd1, err, sizeof err), 0) << err;
    o_instance_lock_release(fd1);
}

TEST(InstanceLock, ACleanStopRemovesTheFileAndAStaleOneBlocksNothing) {
    TempDir tmp;
    const std::string path = tmp.path + "/Ordanel-9000.lock";
    int fd = -1;
    char err[256] = "";
    ASSERT_EQ(o_instance_lock_acquire(tmp.path.c_str(), "Ordanel-9000", &fd, err, sizeof err), 0) << err;
    // Another process that opened the file before the stop and locks it after
    // the removal must not think it holds the lock of the folder's file.
    int early = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(early, 0);
    // Given the path, the release also removes the file; without it, as further down, the file
    // stays.
    o_instance_lock_release(fd, path.c_str());
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the lock file stays after a clean stop";
    ASSERT_EQ(flock(early, LOCK_EX | LOCK_NB), 0); // locks the removed file only
    // The name now stands for a new file. The lock held through early belongs to the removed one,
    // so it does not get in the way.
    ASSERT_EQ(o_instance_lock_acquire(tmp.path.c_str(), "Ordanel-9000", &fd, err, sizeof err), 0) << err;
    int second = -1;
    // Shows that the lock just taken is on the file other instances will find, and so keeps them
    // out.
    EXPECT_EQ(o_instance_lock_acquire(tmp.path.c_str(), "Ordanel-9000", &second, err, sizeof err), 1);
    close(early);
    o_instance_lock_release(fd); // no path: as after a crash, the file stays
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    // The file left behind carries no lock any more. What counts is the lock and not that the file
    // exists, so a service that was killed can start again.
    ASSERT_EQ(o_instance_lock_acquire(tmp.path.c_str(), "Ordanel-9000", &fd, err, sizeof err), 0) << err;
    o_instance_lock_release(fd, path.c_str());
}

// Each folder breaks one rule and is otherwise in order, so each message can be put down to one
// cause. The folder named aside breaks none and is used for the successful lock at the end.
TEST(InstanceLock, OnlyAPrivateFolderOfThisUserAndNeverThroughALink) {
    TempDir tmp;
    const std::string own = tmp.path + "/own", aside = tmp.path + "/aside";
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(aside.c_str(), 0700), 0);
    const std::string open_dir = tmp.path + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    // The mode is set with chmod() because mkdir() takes the umask off: with 022 a wanted 0777
    // would come out as 0755.
    ASSERT_EQ(chmod(open_dir.c_str(), 01777), 0); // as /tmp is
    ASSERT_EQ(symlink(own.c_str(), (tmp.path + "/link").c_str()), 0);
    // The link's target does not exist. If the lock were opened through the link, the file would
    // appear in the other folder, and that is looked for after the loop.
    ASSERT_EQ(symlink((aside + "/made").c_str(), (own + "/Ordanel-9000.lock").c_str()), 0);
    const std::string wide = tmp.path + "/wide", below = wide + "/below";
    ASSERT_EQ(mkdir(wide.c_str(), 0700), 0);
    // This folder itself is private, so a refusal can come only from the one above it.
    ASSERT_EQ(mkdir(below.c_str(), 0700), 0);
    ASSERT_EQ(chmod(wide.c_str(), 0777), 0);
    const std::string group_dir = tmp.path + "/group";
    ASSERT_EQ(mkdir(group_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(group_dir.c_str(), 0770), 0);
    // The messages name the owner, who is whoever runs the test, and root is written in its own
    // way.
    const std::string owner = geteuid() == 0 ? "uid 0 (root)" : "uid " + std::to_string(geteuid());
    const std::string rule = ": only root or this user may own it, and no one else may write to it";

    struct Case {
        std::string dir, reason;
    } cases[] = {
        // Sticky as /tmp is: a place for a folder of the lock, not for the lock.
        {open_dir, "folder '" + open_dir + "' is owned by " + owner + " with mode 1777" + rule},
        // A folder of its own below one others may write to (and so rename it in).
        {below, "folder '" + wide + "' on the way to '" + below + "' is owned by " + owner +
                    " with mode 0777" + rule + " unless it is sticky"},
        {group_dir, "folder '" + group_dir + "' is owned by " + owner + " with mode 0770" + rule},
        {tmp.path + "/link", "'" + tmp.path + "/link' is a link (owner " + owner + "), not a folder"},
        {own, "Too many levels of symbolic links"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        int fd = -1;
        char err[512] = "";
        // Result 2 keeps a lock that cannot be made apart from one that is held, so the user is
        // not told of another instance that does not exist.
        EXPECT_EQ(o_instance_lock_acquire(c.dir.c_str(), "Ordanel-9000", &fd, err, sizeof err), 2);
        EXPECT_EQ(std::string(err),
                  "Could not create the single-instance lock '" + c.dir + "/Ordanel-9000.lock': " + c.reason);
        // Reached only if a lock was taken against expectation; closing it keeps it from
        // disturbing the other rows.
        if (fd >= 0)
            close(fd);
    }
    EXPECT_NE(access((aside + "/made").c_str(), F_OK), 0) << "the lock followed a link";
    EXPECT_NE(access((open_dir + "/Ordanel-9000.lock").c_str(), F_OK), 0);

    // Where it may, the file is the user's alone.
    int fd = -1;
    char err[256] = "";
    // This path also runs through /tmp. A folder on the way that others may write to is accepted
    // when it is sticky, since they cannot rename or remove what is not theirs there.
    ASSERT_EQ(o_instance_lock_acquire(aside.c_str(), "Ordanel-9000", &fd, err, sizeof err), 0) << err;
    struct stat st {};
    ASSERT_EQ(stat((aside + "/Ordanel-9000.lock").c_str(), &st), 0);
    // The mask leaves the permission bits only; st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    o_instance_lock_release(fd);
}

TEST(InstanceLock, InitReportsAnotherInstanceOrAFailedLock) {
    TempDir tmp;
    tmp.write("ordanel.ini", good_file);
    o_reset_conf_state();
    // o_init() makes the lock's name from the ports read here, so the configuration has to be read
    // first.
    ASSERT_TRUE(o_read_conf((tmp.path + "/ordanel.ini").c_str(), ""));
    char err[256] = "";

    o_set_lock_dir((tmp.path + "/no/such/folder").c_str());
    EXPECT_FALSE(o_init(err, sizeof err));
    // Only the start is compared, as the reason after it is the system's own text.
    EXPECT_EQ(std::string(err).rfind("Could not create the single-instance lock '" + tmp.path +
                                         "/no/such/folder/Ordanel-9000-9001.lock': ",
                                     0),
              0u)
        << err;

    o_set_lock_dir(tmp.path.c_str());
    int held = -1;
    // The test holds the lock itself and so plays the other instance. The name must match what
    // o_init() builds from ports 9000 and 9001.
    ASSERT_EQ(o_instance_lock_acquire(tmp.path.c_str(), "Ordanel-9000-9001", &held, err, sizeof err), 0);
    EXPECT_FALSE(o_init(err, sizeof err));
    EXPECT_STREQ(err, "Another instance of the Ordanel is already running on the configured ports");
    o_instance_lock_release(held);

    // Succeeds after two refused tries, so a failed o_init() may be repeated once its cause is
    // gone. The file left by the release above does not matter.
    ASSERT_TRUE(o_init(err, sizeof err)) << err;
    /* Service state: up once started, down after the shutdown action. */
    EXPECT_FALSE(o_up());
    // Initialising alone does not make the service count as up; that takes this call.
    o_start();
    EXPECT_TRUE(o_up());
    o_shutdown();
    EXPECT_FALSE(o_up());
    o_deinit();
    // The folder is about to be removed with tmp, so it must not stay set as the lock folder for
    // later tests.
    o_set_lock_dir(nullptr);
    o_reset_conf_state();
}

/* ---- deny list and records wired by the core initialisation ------------------------------ */

struct TextFree {
    // The report functions return text the caller has to release with Q_free(), so a plain
    // unique_ptr, which uses delete, would not do.
    void operator()(char *p) const { Q_free(p); }
};
using Text = std::unique_ptr<char, TextFree>;

/* A relayed loopback connection: the accepted side records a connection event twice for its
 * peer; with max_connect 1 the second one bans and closes it, which the client sees. */
struct RelayedPeer {
    // The callbacks get this object as their argument and leave their results in it. They run
    // inside the loop in run(), on the same thread, so no lock is needed.
    Q_event_t *el = nullptr;
    Q_io_t *accepted = nullptr;
    // Each flag starts as the opposite of what the test expects, so a callback that was never
    // called makes the test fail instead of passing unseen.
    bool first = true, second = false, client_saw_close = false;

    static void on_conn(Q_event_t *, Q_event_type_t type, Q_io_t *io, void *arg) {
        auto *self = static_cast<RelayedPeer *>(arg);
        if (type == Q_EVENT_CONNECTED) {
            // With a limit of 1 the first event is still within it and returns false; the second
            // makes two, goes over it and returns true for the ban.
            self->first = o_bl_record_event(io, O_LOGID_CONN, O_BL_EVENT_CONNECT, 0, true);
            self->second = o_bl_record_event(io, O_LOGID_CONN, O_BL_EVENT_CONNECT, 0, true);
        }
    }
    static void on_listen(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg) {
        auto *self = static_cast<RelayedPeer *>(arg);
        if (type == Q_EVENT_ACCEPT && Q_io_accept(io, &self->accepted) == Q_IO_SUCCESS)
            Q_io_event_add(el, self->accepted, on_conn, self);
    }
    static void on_client(Q_event_t *, Q_event_type_t type, Q_io_t *io, void *arg) {
        auto *self = static_cast<RelayedPeer *>(arg);
        static const char header[] = "PROXY TCP4 203.0.113.7 10.0.0.1 51000 443\r\n";
        if (type == Q_EVENT_CONNECTED) {
            // It has to be the first thing sent on the connection. One byte is taken off because
            // sizeof also counts the closing zero of the text.
            Q_io_write(io, header, sizeof header - 1);
        } else if (type == Q_EVENT_DISCONNECTED || type == Q_EVENT_ERROR) {
            // An error ends the loop as well, so the test does not hang, but it does not count as
            // the close that the ban should cause.
            self->client_saw_close = type == Q_EVENT_DISCONNECTED;
            Q_event_done(self->el);
        }
    }
    void run() {
        char err[256] = "";
        el = Q_event_create(0);
        Q_io_t *listener = Q_io_listener_create("127.0.0.1", 4, 0, err, sizeof err);
        // A failed ASSERT leaves only this function. The test goes on, and the starting values of
        // the flags then fail its checks.
        ASSERT_NE(listener, nullptr) << err;
        // Set before any client connects, so that the accepted connection is read as one that
        // begins with the relay's header.
        Q_io_add_proxy(listener);
        Q_io_event_add(el, listener, on_listen, this);
        Q_io_t *client = Q_io_tcp_create("127.0.0.1", Q_io_local_port(listener));
        Q_io_event_add(el, client, on_client, this);
        // Normally on_client() ends the loop when the close arrives; the limit is for a run in
        // which it does not.
        Q_event_loop(el, 10000);
        Q_io_destroy(accepted);
        Q_io_destroy(client);
        Q_io_destroy(listener);
        Q_event_destroy(el);
    }
};

TEST(CoreInit, DenyListAndRecordsReachSettingsConnectionsAndReports) {
    TempDir tmp;
    const std::string path = tmp.write(
        "ordanel.ini", std::string(good_file) + "[blacklist]\nmax_connect = 1\nwhitelist =\n"
                                                "health_check_list = 198.51.100.9\n"
                                                "[deny_list]\nmaster_command_allowlist = 192.0.2.0/24\n");
    o_reset_conf_state();
    o_set_lock_dir(tmp.path.c_str());
    ASSERT_TRUE(o_read_conf(path.c_str(), ""));
    char err[256] = "";
    ASSERT_TRUE(o_init(err, sizeof err)) << err;
    // Comes after o_init() and is undone before o_deinit() at the end.
    o_bl_init();

    /* The limit and the empty ban allow list come from the file (old names converted); the
     * relayed client counts under its own address and is closed when banned. */
    RelayedPeer peer;
    peer.run();
    EXPECT_FALSE(peer.first);
    EXPECT_TRUE(peer.second);
    EXPECT_TRUE(peer.client_saw_close);
    Text report(o_bl_banned_report());
    EXPECT_NE(std::string(report.get()).find("203.0.113.7"), std::string::npos) << report.get();
    // The relay's own address must not be in the report: banning it would shut out all clients
    // that come through the same relay.
    EXPECT_EQ(std::string(report.get()).find("127.0.0.1"), std::string::npos) << report.get();

    /* The device-server callbacks of the log record into the deny list's reports, health-check
     * addresses excepted. */
    o_log_ipserver_conn_failure(1, "198.51.100.9", 8001, "reset", "probe");
    o_log_ipserver_conn_failure(2, "198.51.100.10", 8001, "reset", "failed");
    o_log_ipserver_disconnected(3, "198.51.100.11", 8002, 1, "SER1", "gone");
    Text fails(o_sysinfo_connection_fails());
    EXPECT_EQ(std::string(fails.get()).find("198.51.100.9"), std::string::npos) << fails.get();
    EXPECT_NE(std::string(fails.get()).find("198.51.100.10"), std::string::npos) << fails.get();
    Text history(o_sysinfo_ipdev_history());
    EXPECT_NE(std::string(history.get()).find("198.51.100.11,8002,SER1"), std::string::npos) << history.get();

    /* The two allow lists of intake: one from the file, one the default ranges. */
    EXPECT_TRUE(o_is_ipaddr_whitelisted(o_master_command_allowlist(), "192.0.2.200"));
    EXPECT_FALSE(o_is_ipaddr_whitelisted(o_master_command_allowlist(), "10.1.2.3"));
    EXPECT_TRUE(o_is_ipaddr_whitelisted(o_unauthenticated_allowlist(), "10.1.2.3"));

    o_bl_deinit();
    o_deinit();
    // The lists go with o_deinit(), so a pointer fetched earlier must not be used after it.
    EXPECT_EQ(o_master_command_allowlist(), nullptr);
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
    // A colon may end a port or follow a drive letter. "8001:C:\certs\k1.pem" is port 8001 with
    // the path from C: on, while "C:\certs\key.pem" has no port and is the default. In "8001:ab:c"
    // the middle part is no drive letter, so there are too many parts. Empty entries are skipped,
    // as after a closing ';', but a value with nothing else in it is an error.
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
        // The word passed as what appears in the messages, so one function serves both settings
        // and still names the one at fault.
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
        // message also labels the row in a failure report; cert may be null, which counts as not
        // configured.
        const char *key, *cert, *message;
    };
    // Numbers of port entries are compared before the ports: "/k.pem" has none and "8001:/c.pem"
    // has one, hence the count message. With 8001 against 8002 the counts agree and only the ports
    // themselves show the mismatch. A value that cannot be split keeps the message of the
    // splitting.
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
    // A port without an entry needs the default pair, and this configuration has none.
    EXPECT_FALSE(o_deviceserver_tls_files(cfg, 8002, &key, &cert, err, sizeof err));
    EXPECT_EQ(std::string(err), f + "port 8002 does not have a key configured and no default key");
    // Set by hand, because o_deviceserver_tls_config() refuses a default key without a default
    // certificate. Only this way can the lookup find the key and then miss the certificate.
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
    // Two and not three: each call replaces the plan of the call before instead of adding to it.
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_TRUE(plan[1].standalone && !plan[1].tls);
    EXPECT_EQ(plan[1].type + ":" + std::to_string(plan[1].port), "upp:8003");

    // "8004" gives a port but no device type, and without the type the entry is refused, so the
    // message quotes both setting and value.
    EXPECT_FALSE(o_deviceserver_plan(O_DEVICE_SERVER_SSLSERVER, &plan, err, sizeof err));
    EXPECT_STREQ(err,
                 "Failed to start Device Server: server config invalid (device_server/sslserver = '8004': "
                 "entries of a device type, ':' and a port, separated by ';')");

    ASSERT_TRUE(o_deviceserver_plan(O_DEVICE_SERVER_SSLSERVER_STANDALONE, &plan, err, sizeof err)) << err;
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].key + " " + plan[0].cert + " " + plan[0].cadir, "C:\\keys\\k5.pem /certs/c5.pem /ca");
    // Port 8006 has no entry of its own in ssl_key or ssl_cert and takes the default pair, unlike
    // 8005 above.
    EXPECT_EQ(plan[1].key + " " + plan[1].cert, "/keys/default.pem /certs/default.pem");
    EXPECT_TRUE(plan[1].tls && plan[1].standalone);

    // A setting that is not in the file means no listeners, which is a success with an empty plan
    // and not an error.
    EXPECT_TRUE(o_deviceserver_plan(O_DB_TYPE, &plan, err, sizeof err));
    EXPECT_TRUE(plan.empty());
    EXPECT_EQ(o_deviceserver_ciphers().rfind("TLS_CHACHA20_POLY1305_SHA256:", 0), 0u);
    o_settings_destroy();
}

/* ---- upload timers -------------------------------------------------------------------- */

class UploadTimers : public ::testing::Test {
  protected:
    void SetUp() override {
        // The clock stands still and moves only when a test advances it, so timers can be checked
        // to the millisecond without waiting.
        Q_clock_set_manual(1700000000000);
        el_ = Q_event_create(0);
        // Puts a counter in place of the real upload. The lambda must capture nothing to be usable
        // as a plain callback, so the counter reaches it through arg.
        o_upload_set_starter(
            [](Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) { ++*static_cast<int *>(arg); }, &fired_);
    }
    // The timers go before the event loop they were started on, and the starter is taken back
    // because it points to this object's counter.
    void TearDown() override {
        o_upload_timers_deinit();
        o_upload_set_starter(nullptr, nullptr);
        Q_event_destroy(el_);
        o_settings_destroy();
        Q_clock_set_real();
    }
    // May be called again within a test: it overwrites the file and loads the settings anew.
    void settings(const std::string &text) {
        std::string path = tmp_.write("ordanel.ini", text);
        char err[256] = "";
        ASSERT_TRUE(o_settings_init(path.c_str(), err, sizeof err)) << err;
    }
    // With a limit of 0 the loop handles what is due at the clock's present time and returns.
    void run_due() { Q_event_loop(el_, 0); }

    TempDir tmp_;
    Q_event_t *el_ = nullptr;
    int fired_ = 0;
};

TEST_F(UploadTimers, IntervalFromSettings) {
    // The setting is in minutes: 2 becomes 2 * 60000 = 120000. Missing, zero and unreadable values
    // give 15 minutes, 900000. An hour comes back in full, so the cap seen in the next test is
    // applied elsewhere.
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
    // One more and not two: the two calls queued two tasks but left a single stored timer between
    // them.
    EXPECT_EQ(fired_, 3);
    // The timer repeats, so another full period brings another start without a new call.
    Q_clock_advance_ms(120000);
    run_due();
    EXPECT_EQ(fired_, 4);
}

TEST_F(UploadTimers, StoredAndStandinTimers) {
    // With standin switched off the timer is not armed, even though an interval is set.
    settings("[standin]\nenabled = no\nupload_interval = 1\n");
    o_start_standin_timer(el_);
    EXPECT_FALSE(o_stored_timer_exists());

    settings("[standin]\nenabled = yes\nupload_interval = 1\n");
    o_start_standin_timer(el_);
    EXPECT_TRUE(o_stored_timer_exists());
    run_due();
    EXPECT_EQ(fired_, 0); /* armed, nothing queued */
    // One minute, the configured interval, in milliseconds.
    Q_clock_advance_ms(60000);
    run_due();
    EXPECT_EQ(fired_, 1);

    /* Restarting with another period queues the starter and re-arms. */
    o_start_stored_upload_timer(el_, 5000);
    // The clock has not moved, so this start comes from the queued task and not from a timer.
    run_due();
    EXPECT_EQ(fired_, 2);
    // The new period of 5 seconds is in force; under the old one nothing would be due for another
    // 55 seconds.
    Q_clock_advance_ms(5000);
    run_due();
    EXPECT_EQ(fired_, 3);
}

/* ---- operator dialog bridge ------------------------------------------------------------ */

TEST(GuiBridge, StopFromAnotherThreadEndsTheDialogLoopEvenBeforeItRuns) {
    // Static, so that the arguments stay valid for as long as the dialog code may refer to them.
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
    // Joining first makes sure that the stop was asked for before the loop starts. If such an
    // early request were lost, o_gui_run() below would not return.
    early.join();
    EXPECT_EQ(o_gui_run(), 0);

    /* Asked while it runs. */
    std::thread later([] {
        // Gives the loop time to start, so that the stop meets it running. On a slow machine it
        // may still come first, which is the case tested above and ends the same way.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        o_gui_stop();
    });
    EXPECT_EQ(o_gui_run(), 0);
    later.join();

    o_gui_hide();
    o_gui_destroy();
    EXPECT_EQ(o_gui_features(), 0u);
    o_gui_stop(); /* nothing to stop: harmless */
    // Setting a status after the dialog is gone must do no harm either, as other threads may still
    // report while the service shuts down.
    o_gui_set_status("gone");
}

} // namespace
