/* The Device group's selectors against a real ordanel that answers its
 * device lists from a file (ORDANEL_TEST_DEVICE_LISTS) and has a shared
 * secret: the lists per connectivity, the path kept across a change, the
 * type filter, "None", a list the service refuses, the BLE service list, and
 * sales that reach termsim RBA terminals over the path and type picked. */
#include "service_fixture.h"
#include "window_fixture.h"

#include <corlane/clock.h>

#include <shots.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace {

using window_fixture::s;

const char kSecret[] = "lane-secret";
const char kRbaUuid[] = "00001101-0000-1000-8000-00805F9B34FB";
const char kLinkedMac[] = "00:11:22:33:44:77";

/* One termsim RBA terminal, on a pseudo-terminal or a TCP port of its own. */
struct Terminal {
    std::string record, out, first;
    pid_t pid = -1;

    Terminal(const std::string &dir, const std::string &name, bool pty) {
        record = dir + "/" + name + ".jsonl";
        out = dir + "/" + name + ".out";
        std::vector<std::string> args = {q_binary_dir() + "/bin/termsim", "--type", "rba", "--record",
                                         record};
        if (pty) {
            args.push_back("--pty");
        } else {
            args.insert(args.end(), {"--listen", "127.0.0.1:0"});
        }
        pid = testbed::spawn_in(dir, args, out);
        // The first line is the pty path or the port, once it is ready.
        eventually([&] {
            const std::string text = slurp(out);
            const size_t nl = text.find('\n');
            if (nl == std::string::npos) {
                return false;
            }
            first = text.substr(0, nl);
            return true;
        });
    }
    ~Terminal() { testbed::stop_process(pid); }
    /* The host asked this terminal for a card ("23." on RBA), while the
     * connection c that sent the sale is served. */
    bool askedForCard(Q_CONN c) const {
        return eventually(
            [&] {
                Q_Monitor_ex(c, 10000);
                return slurp(record).find("\"data\":\"23.") != std::string::npos;
            },
            60);
    }
};

std::string baseName(const std::string &path) {
    return path.substr(path.rfind('/') + 1);
}

class Devices : public window_fixture::WindowTest {
  protected:
    static void SetUpTestSuite() {
        Q_InitEngine_ex(2);
        dir_ = std::make_unique<TempDir>();
        serialTerm_ = std::make_unique<Terminal>(dir_->path, "serial", true);
        ipTerm_ = std::make_unique<Terminal>(dir_->path, "ip", false);
        // Two ports with one base name; a Bluetooth device named as one of
        // them (any case); an RBA over HID with and without a serial number.
        const std::string lists = dir_->path + "/lists.json";
        std::ofstream(lists) << R"({"serial": [")" << serialTerm_->first << R"(", ")" << dir_->path
                             << R"(/a/ttyLANE", ")" << dir_->path << R"(/b/ttyLANE"],
 "hid": ["0b00:0071:SN1:iPP320", "0b00:0074::Lane 3000"],
 "bluetooth": ["TTYLANE\t00:11:22:33:44:55\tSerial\t)"
                             << kRbaUuid << R"("]})";
        // A linked Bluetooth device is listed without a service UUID.
        const std::string links = dir_->path + "/links.json";
        std::ofstream(links) << R"({"BT:)" << kLinkedMac << R"(": {"tcp": "127.0.0.1:9"}})";
        bed_ = std::make_unique<testbed::ServiceBed>(
            "",
            std::string("\n[ordanel]\nsharedsecret = ") + kSecret +
                "\n\n[logging]\nlevel = CRIT|ERROR|WARN|INFO|CONN|TRAN_DETAIL\n",
            std::vector<std::string>{"ORDANEL_TEST_DEVICE_LISTS=" + lists, "ORDANEL_TEST_LINKS=" + links});
    }
    static void TearDownTestSuite() {
        int status = bed_->svc.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << bed_->svc.output();
        EXPECT_EQ(testbed::sanitizer_report(bed_->svc.output()), "");
        bed_.reset();
        serialTerm_.reset();
        ipTerm_.reset();
        dir_.reset();
        Q_DestroyEngine();
    }
    void SetUp() override {
        ASSERT_TRUE(bed_->svc.ready()) << bed_->svc.output() << bed_->svc.log();
        ASSERT_FALSE(serialTerm_->first.empty());
        ASSERT_FALSE(ipTerm_->first.empty());
        // The service in use given on the command line, as a tester starts.
        w = &open({{"location", QStringLiteral("localhost:%1").arg(bed_->svc.port)},
                   {"cert", QString::fromStdString(bed_->svc.cert)},
                   {"sharedsecret", QLatin1String(kSecret)}});
        conn = get<QComboBox>("deviceDeviceConnectivity");
        path = get<QComboBox>("deviceDevicePath");
        type = get<QComboBox>("deviceDeviceType");
    }

    void choose(const char *connectivity) {
        conn->setCurrentIndex(conn->findText(QLatin1String(connectivity)));
    }
    /* The selector's entries as "shown=data". */
    static std::vector<std::string> entries(const QComboBox *box) {
        std::vector<std::string> e;
        for (int i = 0; i < box->count(); i++)
            e.push_back(s(box->itemText(i)) + "=" + s(box->itemData(i).toString()));
        return e;
    }
    std::string page() const {
        return s(
            window_->findChild<QStackedWidget *>(QStringLiteral("screens"))->currentWidget()->objectName());
    }
    std::string result() const {
        return s(window_->findChild<QTextEdit *>(QStringLiteral("resultEdit"))->toPlainText());
    }
    /* The list requests the service has taken so far. */
    static size_t listRequests() {
        size_t n = 0;
        const std::string log = bed_->svc.log();
        for (const char *action : {"hidlist", "seriallist", "bluetoothlist", "blelist", "devicetypes"}) {
            const std::string needle = std::string("REQ: o_action=\"") + action + "\"";
            for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
                n++;
        }
        return n;
    }
    /* The device types the service names for a connection kind, model to
     * type, asked directly. */
    static std::map<std::string, std::string> typesFor(const std::string &kind) {
        std::map<std::string, std::string> types;
        Q_CONN c = bed_->svc.connect();
        EXPECT_NE(c, nullptr);
        // Signed as the service wants it with a shared secret, with a
        // sequence of its own (a signature is taken once).
        static int asked = 0;
        const std::string seq = std::to_string(++asked), when = std::to_string(Q_time());
        const std::string hmac = s(OrdanelTester::requestSignature(
            QLatin1String(kSecret), QString::fromStdString("devicetypes" + std::string("1") + seq + when)));
        unsigned long id = legacy_send(c, {{"o_action", "devicetypes"},
                                           {"o_id", "1"},
                                           {"o_req_sequence", seq},
                                           {"o_req_timestamp", when},
                                           {"o_req_hmacsha256", hmac}});
        EXPECT_TRUE(legacy_await(c, id));
        EXPECT_EQ(Q_ParseCommaDelimited(c, id), 1);
        for (long r = 0; r < Q_NumRows(c, id); r++) {
            std::string words = std::string("|") + Q_GetCell(c, id, "connectivity", r) + "|";
            if (words.find("|" + kind + "|") != std::string::npos)
                types[Q_GetCell(c, id, "model", r)] = Q_GetCell(c, id, "devicetype", r);
        }
        Q_DestroyConn(c);
        return types;
    }
    /* Sends the form's sale on a connection of its own; true once the
     * terminal asked for a card. */
    bool saleReaches(const Terminal &term) {
        get<QTabWidget>("quorvanAuth")->setCurrentIndex(0);
        QString error;
        const RequestMap request = w->prepareKVS({{QStringLiteral("action"), QStringLiteral("sale")},
                                                  {QStringLiteral("amount"), QStringLiteral("1.00")}},
                                                 error);
        EXPECT_TRUE(error.isEmpty()) << s(error);
        LegacyPairs pairs;
        for (auto it = request.constBegin(); it != request.constEnd(); ++it)
            pairs.emplace_back(s(it.key()), s(it.value()));
        Q_CONN c = bed_->svc.connect();
        EXPECT_NE(c, nullptr);
        legacy_send(c, pairs);
        const bool asked = term.askedForCard(c);
        Q_DestroyConn(c);
        return asked;
    }

    OrdanelTester *w = nullptr;
    QComboBox *conn = nullptr, *path = nullptr, *type = nullptr;

    static std::unique_ptr<TempDir> dir_;
    static std::unique_ptr<Terminal> serialTerm_, ipTerm_;
    static std::unique_ptr<testbed::ServiceBed> bed_;
};

std::unique_ptr<TempDir> Devices::dir_;
std::unique_ptr<Terminal> Devices::serialTerm_, Devices::ipTerm_;
std::unique_ptr<testbed::ServiceBed> Devices::bed_;

} // namespace

// Serial and Bluetooth lists as entries, and a chosen path kept across the
// change where the new list has it (in any case).
TEST_F(Devices, SerialAndBluetoothListsKeepAMatchingPath) {
    choose("Serial");
    EXPECT_EQ(page(), "inputPage") << result();
    EXPECT_EQ(entries(path),
              (std::vector<std::string>{baseName(serialTerm_->first) + "=" + serialTerm_->first,
                                        "ttyLANE=" + dir_->path + "/b/ttyLANE", "None=None"}));
    path->setCurrentIndex(path->findText(QStringLiteral("ttyLANE")));
    // The refresh names the service in the status bar.
    bool version = false;
    for (const QLabel *l : w->statusBar()->findChildren<QLabel *>())
        version = version || l->text().startsWith(QStringLiteral("Ordanel - "));
    EXPECT_TRUE(version);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    ASSERT_TRUE(window_fixture::screenShot(w, QStringLiteral("tester-devices-serial")));

    choose("Bluetooth");
    EXPECT_EQ(entries(path),
              (std::vector<std::string>{"TEST LINK (tcp 127.0.0.1:9)=" + std::string(kLinkedMac),
                                        "TTYLANE=00:11:22:33:44:55," + std::string(kRbaUuid), "None=None"}));
    EXPECT_EQ(s(path->currentText()), "TTYLANE");
    EXPECT_EQ(s(path->currentData().toString()), "00:11:22:33:44:55," + std::string(kRbaUuid));

    choose("Serial");
    EXPECT_EQ(s(path->currentText()), "ttyLANE");
    EXPECT_EQ(s(path->currentData().toString()), dir_->path + "/b/ttyLANE");

    // A path the new list lacks leaves its first entry.
    choose("HID");
    EXPECT_EQ(entries(path), (std::vector<std::string>{"Ingenico - Lane 3000=None",
                                                       "Ingenico - iPP320 (SN1)=SN1", "None=None"}));
    EXPECT_EQ(path->currentIndex(), 0);
}

// Each kind offers the device types whose connectivity names it as a whole
// word, then "None"; the type chosen stays where the new list has it.
TEST_F(Devices, TypeListKeepsTheTypesOfTheKind) {
    const struct {
        const char *connectivity, *word;
    } cases[] = {{"Serial", "SERIAL"}, {"Bluetooth", "BLUETOOTH"}, {"HID", "HID"}, {"IP", "IP"},
                 {"TLS", "TLS"},       {"IP Client", "IPCLIENT"}};
    std::set<std::string> offered;
    for (const auto &c : cases) {
        choose(c.connectivity);
        std::vector<std::string> want;
        for (const auto &[model, devicetype] : typesFor(c.word))
            want.push_back(model + "=" + devicetype);
        want.push_back("None=None");
        EXPECT_EQ(entries(type), want) << c.connectivity;
        EXPECT_GT(want.size(), 1u) << c.connectivity;
        offered.insert(want.begin(), want.end());
    }
    // "IP" is not found inside "IPCLIENT": the two lists differ.
    choose("IP");
    const std::vector<std::string> ip = entries(type);
    choose("IP Client");
    EXPECT_NE(entries(type), ip);

    // The chosen type survives a change to a kind that has it.
    choose("Serial");
    const int rba = type->findData(QStringLiteral("ingenico_rba"));
    ASSERT_GE(rba, 0);
    type->setCurrentIndex(rba);
    choose("IP");
    EXPECT_EQ(s(type->currentData().toString()), "ingenico_rba");
}

// "None" asks nothing and leaves one entry in each selector.
TEST_F(Devices, NoneAsksTheServiceNothing) {
    choose("Serial");
    ASSERT_TRUE(eventually([&] { return listRequests() > 0; }));
    const size_t before = listRequests();
    choose("None");
    EXPECT_EQ(entries(path), (std::vector<std::string>{"None=None"}));
    EXPECT_EQ(entries(type), (std::vector<std::string>{"None=None"}));
    // A list asked after it is logged; none came between.
    choose("Serial");
    ASSERT_TRUE(eventually([&] { return listRequests() >= before + 2; }));
    EXPECT_EQ(listRequests(), before + 2);
}

// A list the service refuses (a wrong shared secret) shows its answer and
// keeps the path text; the same location again asks nothing.
TEST_F(Devices, RefusedListShowsItsErrorAndKeepsThePath) {
    choose("Serial");
    path->setCurrentIndex(path->findText(QStringLiteral("ttyLANE")));

    const size_t before = listRequests();
    auto *location = get<QLineEdit>("ordanelLocation");
    emit location->editingFinished();
    EXPECT_EQ(listRequests(), before);

    auto *secret = get<QLineEdit>("ordanelSharedSecret");
    secret->setText(QStringLiteral("not-the-secret"));
    emit secret->editingFinished();
    EXPECT_EQ(page(), "resultPage");
    EXPECT_EQ(result(), "Error: Ordanel refused the request (FAILURE): HMAC AUTHENTICATION FAILED");
    EXPECT_EQ(s(path->currentText()), "ttyLANE");
    EXPECT_TRUE(w->host().isEmpty());

    // The right secret again refills the list and keeps the path.
    secret->setText(QLatin1String(kSecret));
    emit secret->editingFinished();
    EXPECT_EQ(page(), "inputPage") << result();
    EXPECT_EQ(s(path->currentText()), "ttyLANE");
    EXPECT_EQ(s(path->currentData().toString()), dir_->path + "/b/ttyLANE");
}

// The BLE service list is a signed blelist without a scan: the services the
// device types know, by device type.
TEST_F(Devices, BleServiceListIsSignedAsItIsSent) {
    choose("BLESRV");
    EXPECT_EQ(page(), "inputPage") << result();
    ASSERT_GE(path->count(), 2);
    EXPECT_GE(path->findText(QStringLiteral("equinox_epe")), 0);
    EXPECT_FALSE(path->itemData(path->findText(QStringLiteral("equinox_epe"))).toString().isEmpty());
}

// A sale names the terminal picked: a listed serial port with its type, and
// a typed IP address committed as an entry of its own.
TEST_F(Devices, SalesReachTheTerminalPicked) {
    choose("Serial");
    path->setCurrentIndex(path->findText(QString::fromStdString(baseName(serialTerm_->first))));
    type->setCurrentIndex(type->findData(QStringLiteral("ingenico_rba")));
    ASSERT_GE(type->currentIndex(), 0);
    EXPECT_TRUE(saleReaches(*serialTerm_)) << slurp(serialTerm_->record) << bed_->svc.log();

    choose("IP");
    const QString typed = QStringLiteral("127.0.0.1:%1").arg(QString::fromStdString(ipTerm_->first));
    path->lineEdit()->setText(typed);
    emit path->lineEdit()->editingFinished();
    EXPECT_EQ(entries(path), (std::vector<std::string>{"None=None", s(typed) + "="}));
    EXPECT_EQ(s(path->currentText()), s(typed));
    EXPECT_EQ(s(type->currentData().toString()), "ingenico_rba");
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    ASSERT_TRUE(window_fixture::screenShot(w, QStringLiteral("tester-devices-ip")));
    EXPECT_TRUE(saleReaches(*ipTerm_)) << slurp(ipTerm_->record) << bed_->svc.log();
}
