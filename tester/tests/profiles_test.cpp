/* Named profiles and the settings file, each test in a configuration folder
 * of its own: the save/load round trip of every value as UTF-8, overwriting,
 * a malformed section, deleting, refused names, the remembered profile at
 * start, --list-profiles, and the settings written on Quit but not by a
 * killed tester. */
#include "profile.h"
#include "settings.h"
#include "window_fixture.h"

#include "../../platform/quorvan/tests/sim_process.hpp"

#include <corlane/json.h>

#include <shots.h>

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using window_fixture::s;

/* A location where nothing listens: the device refreshes fail at once. */
const char kNowhere[] = "127.0.0.1:1";

class Profiles : public window_fixture::WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        config_ = std::make_unique<TempDir>();
        setenv("XDG_CONFIG_HOME", config_->path.c_str(), 1);
    }
    /* A window whose questions the test answers. */
    OrdanelTester &openAnswered(TesterOptions options = {}) {
        if (!options.contains(QStringLiteral("location")))
            options.insert(QStringLiteral("location"), QLatin1String(kNowhere));
        OrdanelTester &w = open(std::move(options));
        w.askProfileName = [this](const QString &current, QString &name) {
            offered = current;
            name = answer;
            return true;
        };
        w.showMessage = [this](const QString &, const QString &text) { messages.push_back(s(text)); };
        return w;
    }
    void saveAs(const QString &name) {
        answer = name;
        window_->saveProfile();
    }
    std::string profilesDir() const { return config_->path + "/Ordanel Tester/profiles"; }
    std::string settingsFile() const { return config_->path + "/Ordanel Tester/settings.json"; }
    void edit(const char *field, const QString &text) {
        auto *e = get<QLineEdit>(field);
        e->setText(text);
        emit e->editingFinished();
    }
    static std::vector<std::string> texts(QMenu *m) {
        std::vector<std::string> t;
        for (QAction *a : m->actions())
            t.push_back(a->isSeparator() ? "-" : s(a->text()));
        return t;
    }

    std::unique_ptr<TempDir> config_;
    QString answer, offered;
    std::vector<std::string> messages;
    /* How often the payment-server logging dialog was shown. */
    int qadminAsked() const {
        return int(prompter_.shown.filter(QStringLiteral("Quorvan Logging: ")).size());
    }
};

/* A JSON file's sections and keys in file order, "section.key=value". */
std::vector<std::string> members(const std::string &path) {
    std::vector<std::string> out;
    Q_json_t *doc = Q_json_read_file(path.c_str(), 0, 0, nullptr, 0, nullptr, nullptr);
    for (size_t i = 0; i < Q_json_count(doc); i++) {
        Q_json_t *section = Q_json_at(doc, i);
        for (size_t j = 0; j < Q_json_count(section); j++) {
            Q_json_t *m = Q_json_at(section, j);
            out.push_back(std::string(Q_json_key(section)) + "." + Q_json_key(m) + "=" +
                          (Q_json_text(m) ? Q_json_text(m) : "?"));
        }
    }
    Q_json_destroy(doc);
    return out;
}

} // namespace

// Every value goes to the file in its place, as UTF-8, and comes back into
// the window; the log user, its password and the MFA code never go.
TEST_F(Profiles, SaveAndLoadEveryValueAsUtf8) {
    const std::string folder = "/tmp/l\xc3\xbc"
                               "ften";
    openAnswered({{"qadmin-username", "qadmin"},
                  {"qadmin-password", "qadmin-pw"},
                  {"qadmin-location", "localhost:8665"},
                  {"qadmin-loglevel", "WARN|INFO"},
                  {"qadmin-cert", "/etc/quorvan/ca.pem"}});
    edit("quorvanUsername", QStringLiteral("Zo\u00eb:lane"));
    edit("quorvanPassword", QStringLiteral("pw\u00e9"));
    edit("quorvanMFACode", QStringLiteral("123456"));
    edit("quorvanProfileIDU", QStringLiteral("pu"));
    edit("quorvanAPIKeyID", QStringLiteral("kid"));
    edit("quorvanAPIKeySecret", QStringLiteral("ksecret"));
    edit("quorvanProfileIDK", QStringLiteral("pk"));
    edit("ordanelSharedSecret", QStringLiteral("s3cret"));
    edit("ordanelFlags", QStringLiteral("GUIONLY"));
    edit("logDir", QString::fromStdString(folder));
    auto *conn = get<QComboBox>("deviceDeviceConnectivity");
    conn->setCurrentIndex(conn->findText(QStringLiteral("IP Client")));
    auto *path = get<QComboBox>("deviceDevicePath");
    path->setEditText(QStringLiteral("lane-7"));
    emit path->lineEdit()->editingFinished();
    auto *type = get<QComboBox>("deviceDeviceType");
    type->setEditText(QStringLiteral("ingenico_rba"));
    emit type->lineEdit()->editingFinished();

    saveAs(QStringLiteral("Zo\u00eb"));
    EXPECT_EQ(s(offered), "");
    const std::string file = profilesDir() + "/Zo\xc3\xab.json";
    const std::string text = slurp(file);
    EXPECT_EQ(members(file),
              (std::vector<std::string>{
                  "quorvan.username=Zo\xc3\xab:lane", "quorvan.password=pw\xc3\xa9", "quorvan.apikey_id=kid",
                  "quorvan.apikey_secret=ksecret", "quorvan.profile_id_u=pu", "quorvan.profile_id_k=pk",
                  "ordanel.location=" + std::string(kNowhere), "ordanel.sharedsecret=s3cret",
                  "ordanel.flags=GUIONLY", "ordanel.cert=" + q_test_keys_file("cert.pem"),
                  "logging.logdir=" + folder, "device.connectivity=IP Client", "device.path=lane-7",
                  "device.type=ingenico_rba", "qadmin.location=localhost:8665", "qadmin.loglevel=WARN|INFO",
                  "qadmin.cert=/etc/quorvan/ca.pem", "testplan.filename="}));
    EXPECT_EQ(text.find("qadmin-pw"), std::string::npos);
    EXPECT_EQ(text.find("123456"), std::string::npos);
    EXPECT_NE(text.find("\n  \"quorvan\": {\n    \"username\""), std::string::npos) << text;
    EXPECT_EQ(s(window_->currentProfile()), "Zo\u00eb");
    EXPECT_EQ(s(window_->settings().getLastProfile()), "Zo\u00eb");

    // A fresh window (other defaults) takes every value back.
    window_.reset();
    openAnswered();
    window_->loadProfile(QStringLiteral("Zo\u00eb"));
    EXPECT_EQ(s(get<QLineEdit>("quorvanUsername")->text()), "Zo\xc3\xab:lane");
    EXPECT_EQ(s(get<QLineEdit>("quorvanPassword")->text()), "pw\xc3\xa9");
    EXPECT_EQ(s(get<QLineEdit>("quorvanMFACode")->text()), "");
    EXPECT_EQ(s(get<QLineEdit>("quorvanProfileIDU")->text()), "pu");
    EXPECT_EQ(s(get<QLineEdit>("quorvanAPIKeyID")->text()), "kid");
    EXPECT_EQ(s(get<QLineEdit>("quorvanAPIKeySecret")->text()), "ksecret");
    EXPECT_EQ(s(get<QLineEdit>("quorvanProfileIDK")->text()), "pk");
    EXPECT_EQ(s(window_->location()), kNowhere);
    EXPECT_EQ(s(window_->sharedSecret()), "s3cret");
    EXPECT_EQ(s(get<QLineEdit>("ordanelFlags")->text()), "GUIONLY");
    EXPECT_EQ(s(window_->logDir()), folder);
    EXPECT_EQ(s(get<QComboBox>("deviceDeviceConnectivity")->currentText()), "IP Client");
    EXPECT_EQ(s(get<QComboBox>("deviceDevicePath")->currentText()), "lane-7");
    EXPECT_EQ(s(get<QComboBox>("deviceDeviceType")->currentText()), "ingenico_rba");
    EXPECT_EQ(s(window_->qadminHost()), "localhost");
    EXPECT_EQ(window_->qadminPort(), 8665);
    EXPECT_EQ(s(window_->qadminLogLevel()), "WARN|INFO");
    EXPECT_EQ(s(window_->qadminCert()), "/etc/quorvan/ca.pem");
    EXPECT_EQ(qadminAsked(), 1);
    EXPECT_EQ(s(get<QTabWidget>("quorvanAuth")->tabText(get<QTabWidget>("quorvanAuth")->currentIndex())),
              "API Key");
    EXPECT_EQ(s(window_->statusBar()->currentMessage()), "loaded profile: Zo\xc3\xab");

    // Saving again offers the name in use and replaces every value.
    edit("quorvanAPIKeyID", QString());
    saveAs(QStringLiteral("Zo\u00eb"));
    EXPECT_EQ(s(offered), "Zo\xc3\xab");
    EXPECT_EQ(members(file)[2], "quorvan.apikey_id=");
}

// A profile holds passwords and secrets in clear: it is its owner's alone,
// in a folder only its owner may enter, whatever the umask, and a folder
// and file an earlier save left open to others are closed again.
TEST_F(Profiles, ProfilesAreTheirOwnersAlone) {
    const mode_t umaskWas = umask(022);
    openAnswered();
    edit("quorvanPassword", QStringLiteral("pw-secret"));
    edit("ordanelSharedSecret", QStringLiteral("ss-secret"));
    const std::string file = profilesDir() + "/lane.json";
    auto modes = [&] {
        struct stat dir {
        }, f{};
        EXPECT_EQ(stat(profilesDir().c_str(), &dir), 0);
        EXPECT_EQ(stat(file.c_str(), &f), 0);
        return std::make_pair(dir.st_mode & 07777, f.st_mode & 07777);
    };
    saveAs(QStringLiteral("lane"));
    EXPECT_EQ(modes(), std::make_pair(mode_t{0700}, mode_t{0600}));
    EXPECT_NE(slurp(file).find("pw-secret"), std::string::npos);

    ASSERT_EQ(chmod(profilesDir().c_str(), 0755), 0);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    saveAs(QStringLiteral("lane"));
    EXPECT_EQ(modes(), std::make_pair(mode_t{0700}, mode_t{0600}));
    umask(umaskWas);
}

// A log location that is not set is stored empty and asks for no log login;
// the User/Pass tab is shown without an API key.
TEST_F(Profiles, WithoutLogHostNothingIsAsked) {
    openAnswered();
    edit("quorvanAPIKeyID", QString());
    saveAs(QStringLiteral("plain"));
    EXPECT_EQ(members(profilesDir() + "/plain.json")[14], "qadmin.location=");
    window_->loadProfile(QStringLiteral("plain"));
    EXPECT_EQ(qadminAsked(), 0);
    EXPECT_EQ(get<QTabWidget>("quorvanAuth")->currentIndex(), 0);
    // A name without a file changes nothing but the status bar.
    window_->loadProfile(QStringLiteral("Plain"));
    EXPECT_EQ(s(window_->statusBar()->currentMessage()), "Could not load profile: Plain");
    EXPECT_EQ(s(window_->currentProfile()), "plain");
}

// A section that is not an object reads as empty values; the rest reads.
TEST_F(Profiles, SectionThatIsNotAnObjectReadsEmpty) {
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(profilesDir())));
    std::ofstream(profilesDir() + "/odd.json")
        << R"({"device": "Serial", "ordanel": {"location": "h:1", "flags": 7}, "logging": ["x"]})";
    const Profile p(QStringLiteral("odd"));
    EXPECT_EQ(s(p.get(Profile::DeviceConnectivity)), "");
    EXPECT_EQ(s(p.get(Profile::DevicePath)), "");
    EXPECT_EQ(s(p.get(Profile::DeviceType)), "");
    EXPECT_EQ(s(p.get(Profile::LogDir)), "");
    EXPECT_EQ(s(p.get(Profile::OrdanelLocation)), "h:1");
    EXPECT_EQ(s(p.get(Profile::OrdanelFlags)), "");
}

// Names that are no plain file name are refused with the rule, and nothing
// is written anywhere.
TEST_F(Profiles, NamesOutsideTheFolderAreRefused) {
    openAnswered();
    for (const char *name : {"a/b", "a\\b", ".", "..", "../up"}) {
        messages.clear();
        saveAs(QString::fromUtf8(name));
        ASSERT_EQ(messages.size(), 1u) << name;
        EXPECT_NE(messages[0].find("\"/\""), std::string::npos) << messages[0];
        EXPECT_EQ(s(window_->currentProfile()), "") << name;
    }
    EXPECT_FALSE(QDir(QString::fromStdString(config_->path + "/Ordanel Tester")).exists());
    EXPECT_FALSE(QDir(QString::fromStdString(config_->path + "/a")).exists());
}

// The menu lists the profiles; deleting the last profile loaded forgets it,
// so the next start loads nothing.
TEST_F(Profiles, MenuAndDeletingTheLastProfile) {
    openAnswered();
    auto *menu = get<QMenu>("menuProfiles");
    EXPECT_EQ(texts(menu), (std::vector<std::string>{"&Save Profile..."}));
    saveAs(QStringLiteral("beta"));
    saveAs(QStringLiteral("Alpha"));
    get<QAction>("actionRemember_Last")->trigger();
    EXPECT_EQ(texts(menu), (std::vector<std::string>{"&Save Profile...", "&Remember Last",
                                                     "&Delete Profile...", "-", "Alpha", "beta"}));
    EXPECT_EQ(texts(get<QMenu>("menuDelete_Profile")), (std::vector<std::string>{"Alpha", "beta"}));
    EXPECT_TRUE(get<QAction>("actionRemember_Last")->isChecked());

    // The entries load and delete through their menus.
    menu->actions().at(5)->trigger();
    EXPECT_EQ(s(window_->currentProfile()), "beta");
    menu->popup(QPoint(0, 0));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    EXPECT_TRUE(qt_shots::save(menu, QStringLiteral("tester-profiles-menu")));
    menu->hide();
    get<QMenu>("menuDelete_Profile")->actions().at(1)->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(texts(menu), (std::vector<std::string>{"&Save Profile...", "&Remember Last",
                                                     "&Delete Profile...", "-", "Alpha"}));
    EXPECT_EQ(s(window_->settings().getLastProfile()), "");

    window_.reset();
    EXPECT_EQ(members(settingsFile()), (std::vector<std::string>{"lastdirs.log=", "lastdirs.testplan=",
                                                                 "profile.remember=true", "profile.last="}));
    openAnswered();
    EXPECT_EQ(s(window_->currentProfile()), "");
}

// With "remember" on the last profile loads at start, unless the command
// line names a profile: then only that one is loaded.
TEST_F(Profiles, RememberedProfileAndTheProfileOption) {
    openAnswered();
    edit("logDir", QStringLiteral("/tmp/first-logs"));
    saveAs(QStringLiteral("first"));
    edit("logDir", QString());
    edit("ordanelFlags", QStringLiteral("SECOND"));
    saveAs(QStringLiteral("second"));
    window_->loadProfile(QStringLiteral("first"));
    window_->rememberProfile(true);
    window_.reset();
    // The folders of this run are not the next one's concern.
    std::ofstream(settingsFile()) << R"({"profile": {"remember": true, "last": "first"}})";

    openAnswered();
    EXPECT_EQ(s(window_->currentProfile()), "first");
    EXPECT_EQ(s(window_->logDir()), "/tmp/first-logs");
    window_.reset();

    std::ofstream(settingsFile()) << R"({"profile": {"remember": true, "last": "first"}})";
    openAnswered({{"profile", "second"}});
    EXPECT_EQ(s(window_->currentProfile()), "second");
    EXPECT_EQ(s(get<QLineEdit>("ordanelFlags")->text()), "SECOND");
    // Loading "first" would have left its log folder in the settings.
    EXPECT_EQ(s(window_->settings().getLastLogDir()), s(QDir::homePath()));
}

// --list-profiles names the profile files only, sorted without regard to
// case, as UTF-8.
TEST_F(Profiles, ListProfilesPrintsFileNamesAsUtf8) {
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(profilesDir() + "/folder.json")));
    for (const char *name : {"b.json", "Zo\xc3\xab.json", "A.json", "notes.txt"})
        std::ofstream(profilesDir() + "/" + name) << "{}";
    FILE *out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    const char *argv[] = {"ordaneltester", "--list-profiles"};
    TesterOptions options;
    EXPECT_EQ(testerCommandLine(2, argv, options, out), 0);
    std::rewind(out);
    std::string printed;
    for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out))
        printed.push_back(static_cast<char>(c));
    std::fclose(out);
    EXPECT_EQ(printed, "Profiles:\n\t'A'\n\t'b'\n\t'Zo\xc3\xab'\n");
}

// Quit writes the settings with the folder used; a killed tester writes
// nothing.
TEST_F(Profiles, SettingsWrittenOnQuitNotWhenKilled) {
    openAnswered({{"logdir", "/tmp/quit-logs"}});
    get<QAction>("action_Quit")->trigger();
    window_.reset();
    EXPECT_EQ(members(settingsFile()),
              (std::vector<std::string>{"lastdirs.log=/tmp/quit-logs",
                                        "lastdirs.testplan=", "profile.remember=false", "profile.last="}));
    std::remove(settingsFile().c_str());

    // The real program, seen up when its first device refresh connects.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    const std::string location = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    const std::string bin = q_binary_dir() + "/bin/ordaneltester";
    std::vector<std::string> args = {bin,      "--logdir", config_->path + "/killed-logs", "--location",
                                     location, "--cert",   q_test_keys_file("cert.pem")};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    pollfd p{listener, POLLIN, 0};
    const bool up = poll(&p, 1, 60000) == 1;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(listener);
    ASSERT_TRUE(up);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(settingsFile())));
}
