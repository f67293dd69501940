/* The tester's requests against a real ordanel and payment_server, with
 * termsim's RBA terminal and the scripted fake terminal: a sale clicked
 * through Send with its progress, result, receipt and log files; Cancel; the
 * customer's external selection; the reply time-out; the payment server's
 * log capture with its failures; and a signed request. */
#include "service_fixture.h"
#include "startup.h"
#include "window_fixture.h"

#include <shots.h>

#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace {

using window_fixture::s;

/* The payment server knows the clerk and its log administrator. */
const char *const kScenario = R"({"credentials": {"users": [{"username": "clerk", "password": "pw"},
                                                            {"username": "clerk:main", "password": "pw"},
                                                            {"username": "qadmin", "password": "qpw"}]}})";
const char *const kSecret = "t3st-secret";
/* A fake terminal that reads cards and prints (the payment flows' base). */
const char *const kFakeCapabilities = "262151";
const char *const kSelect =
    R"({"type": 1, "choices": {"A0000000031010": "VISA CREDIT", "A0000000032010": "VISA ELECTRON"}})";

/* termsim's RBA terminal on a TCP port of its own, with a profile. */
struct Termsim {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string out;

    Termsim(const std::string &dir, const std::string &profile) {
        const std::string path = dir + "/rba.profile.json";
        std::ofstream(path) << profile;
        out = dir + "/termsim.out";
        pid = testbed::spawn_in(dir,
                                {q_binary_dir() + "/bin/termsim", "--type", "rba", "--record",
                                 dir + "/rba.jsonl", "--profile", path, "--listen", "127.0.0.1:0"},
                                out);
        eventually([&] {
            const std::string text = slurp(out);
            const size_t eol = text.find('\n');
            if (eol != std::string::npos)
                port = static_cast<uint16_t>(std::atoi(text.substr(0, eol).c_str()));
            return eol != std::string::npos;
        });
    }
    ~Termsim() { testbed::stop_process(pid); }
};

std::string tail(const std::string &text) {
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
}

class Requests : public window_fixture::WindowTest {
  protected:
    static void SetUpTestSuite() {
        scripts_ = std::make_unique<TempDir>();
        setenv("ORDANEL_FAKE_TERMINALS", scripts_->path.c_str(), 1);
        bed_ = std::make_unique<testbed::ServiceBed>(
            kScenario,
            std::string("\n[standin]\nenabled = no\n\n[ordanel]\nsharedsecret = ") + kSecret + "\n");
    }
    static void TearDownTestSuite() {
        bed_.reset();
        scripts_.reset();
    }

    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(bed_->svc.running()) << bed_->svc.output();
        ASSERT_TRUE(logs_.isValid());
        // The service and its secret given on the command line, as a tester
        // starts: the device lists the window asks for at start-up come from
        // it, before the test sets the form.
        w = &open({{"location", QStringLiteral("localhost:%1").arg(bed_->svc.port)},
                   {"cert", QString::fromStdString(bed_->svc.cert)},
                   {"sharedsecret", QLatin1String(kSecret)}});
        QCoreApplication::processEvents();
        get<QLineEdit>("ordanelSharedSecret")->clear();
        w->setReplyTimeout(120);
        get<QTabWidget>("quorvanAuth")->setCurrentIndex(0);
        get<QLineEdit>("quorvanUsername")->setText(QStringLiteral("clerk"));
        get<QLineEdit>("quorvanPassword")->setText(QStringLiteral("pw"));
        get<QLineEdit>("ordanelLocation")->setText(QStringLiteral("localhost:%1").arg(bed_->svc.port));
        // The terminal alone takes the card: the operator dialog stays free.
        get<QLineEdit>("ordanelFlags")->setText(QStringLiteral("DEVICEONLY"));
        get<QLineEdit>("logDir")->setText(logs_.path());
        w->setLogDir();
    }

    /* The terminal the next request names. */
    void useDevice(const char *connectivity, const QString &path, const QString &type) {
        auto *conn = get<QComboBox>("deviceDeviceConnectivity");
        conn->setCurrentIndex(conn->findText(QLatin1String(connectivity)));
        get<QComboBox>("deviceDevicePath")->setEditText(path);
        w->commitDevicePathData();
        get<QComboBox>("deviceDeviceType")->setEditText(type);
        w->commitDeviceTypeData();
    }
    /* A fake terminal playing one payment-start step; its name. */
    QString fakeTerminal(const std::string &name, const std::string &step) {
        std::ofstream(scripts_->path + "/" + name + ".json")
            << R"({"serial": "SN-)" << name << R"(", "capabilities": ")" << kFakeCapabilities
            << R"(", "QD_dev_payment_start": [)" << step << "]}";
        useDevice("HID", QString::fromStdString(name), QStringLiteral("fake"));
        return QString::fromStdString(name);
    }
    std::string gate(const std::string &name) const { return scripts_->path + "/" + name + ".gate"; }
    void open_gate(const std::string &name) const { std::ofstream(gate(name)).flush(); }
    std::string calls(const std::string &name) const {
        return slurp(scripts_->path + "/" + name + ".calls.jsonl");
    }

    void action(const char *a) { get<QComboBox>("ordanelAction")->setCurrentText(QLatin1String(a)); }
    void row(const QString &key, const QString &value) {
        auto *t = get<QTableWidget>("kvsTable");
        const int r = t->rowCount();
        t->insertRow(r);
        t->setItem(r, 0, new QTableWidgetItem(key));
        t->setItem(r, 1, new QTableWidgetItem(value));
    }
    void send() { get<QPushButton>("send")->click(); }
    QString page() { return get<QStackedWidget>("screens")->currentWidget()->objectName(); }
    bool cancelShown() { return get<QDialogButtonBox>("cancel")->isVisibleTo(w); }
    /* The request ended and its result is on screen. */
    bool awaitResult(int seconds = 90) {
        return QTest::qWaitFor([&] { return !w->busy() && page() == QLatin1String("resultPage"); },
                               seconds * 1000);
    }
    std::string shown() { return s(get<QTextEdit>("resultEdit")->toPlainText()); }
    std::string log(const char *name) const {
        return slurp(logs_.filePath(QLatin1String(name)).toStdString());
    }

    /* The service's status of a transaction, asked straight. */
    static std::map<std::string, std::string> status(const char *id) { return bed_->svc.txn_status(id); }

    /* The service no longer knows the transaction (it has ended). */
    static bool awaitGone(const char *id) {
        return QTest::qWaitFor([&] { return status(id)["o_errorcode"] != "SUCCESS"; }, 60000);
    }

    /* A request straight to the payment server as its log administrator. */
    static std::string qadmin(const char *setlogging) {
        Q_CONN c = legacy_connect(bed_->ps.port);
        EXPECT_NE(c, nullptr);
        unsigned long id = legacy_send(c, {{"username", "qadmin"},
                                           {"password", "qpw"},
                                           {"action", "setlogging"},
                                           {"setlogging", setlogging},
                                           {"buffer_size", "1000000"}});
        EXPECT_TRUE(legacy_await(c, id));
        const char *code = Q_ResponseParam(c, id, "code");
        std::string answer = code ? code : "";
        Q_DestroyConn(c);
        return answer;
    }

    static std::unique_ptr<TempDir> scripts_;
    static std::unique_ptr<testbed::ServiceBed> bed_;
    QTemporaryDir logs_;
    OrdanelTester *w = nullptr;
};

std::unique_ptr<TempDir> Requests::scripts_;
std::unique_ptr<testbed::ServiceBed> Requests::bed_;

TEST_F(Requests, RbaSaleShowsProgressResultReceiptAndLogs) {
    TempDir dir;
    // The customer takes a while to swipe: the terminal is polled meanwhile.
    Termsim rba(dir.path, R"({"cards": [{"kind": "swipe", "pan": "4111111111111111", "exp": "2712"}]})");
    ASSERT_NE(rba.port, 0) << slurp(rba.out);
    useDevice("IP", QStringLiteral("127.0.0.1:%1").arg(rba.port), QStringLiteral("ingenico_rba"));
    action("txnquick");
    row(QStringLiteral("action"), QStringLiteral("sale"));
    row(QStringLiteral("amount"), QStringLiteral("3.25"));
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    send();
    EXPECT_EQ(page(), QStringLiteral("progressPage"));
    EXPECT_EQ(s(get<QLabel>("statusAmount")->text()), "$3.25");
    EXPECT_FALSE(get<QAction>("actionQuorvan_Logging")->isEnabled());

    // Waiting for the card, the service says the sale may be cancelled.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cancelShown() || !w->busy(); }, 60000));
    ASSERT_TRUE(cancelShown()) << shown();
    const std::string progress = s(get<QLabel>("status")->text());
    EXPECT_NE(progress.find(" - "), std::string::npos) << progress;
    EXPECT_EQ(w->pollersStarted(), 1);
    EXPECT_TRUE(window_fixture::screenShot(w, QStringLiteral("tester-progress-sale")));

    ASSERT_TRUE(awaitResult()) << s(get<QLabel>("status")->text()) << "\n"
                               << tail(slurp(dir.path + "/rba.jsonl"));
    EXPECT_EQ(w->size(), QSize(1200, 707));
    EXPECT_TRUE(window_fixture::screenShot(w, QStringLiteral("tester-result-sale")));
    const std::string rsp = log("1_rsp.txt");
    EXPECT_NE(rsp.find("AUTH"), std::string::npos) << rsp;
    EXPECT_NE(rsp.find("o_rcpt"), std::string::npos) << rsp;
    EXPECT_EQ(QString::fromStdString(rsp).count(
                  QRegularExpression("^o_rcpt\\w* *= (?!<REMOVED>$)", QRegularExpression::MultilineOption)),
              0)
        << rsp;
    EXPECT_TRUE(window_fixture::hasLine(log("1_req.txt"), "o_rcpt", "type=plain;use_merch_lang=no"));
    EXPECT_TRUE(window_fixture::hasLine(log("1_req.txt"), "password", "<REMOVED>"));
    EXPECT_FALSE(log("1_rct.txt").empty());
    EXPECT_EQ(QImage(logs_.filePath(QStringLiteral("1_rct.png"))).size(), QSize(550, 2000));
    EXPECT_NE(shown().find("--- Example Receipt ---"), std::string::npos);
    EXPECT_EQ(shown().find("4111111111111111"), std::string::npos);
    EXPECT_TRUE(get<QPushButton>("printReceipt")->isVisibleTo(w));
    EXPECT_FALSE(w->lastTransId().isEmpty());
    // The request's thread has ended: nothing held for a next one.  The
    // window hears of the end through the thread's finished signal, a
    // queued call that can still be on its way when the thread already
    // counts as finished.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->credentials().isEmpty(); }, 30000));
}

// Started as its README shows, with a user and password and no API key: the
// window shows the User/Pass tab, Send signs in with them, and the progress
// page tells how the sale goes.
TEST_F(Requests, ReadmeCommandLineSignsInWithItsUserAndShowsProgress) {
    TempDir dir;
    Termsim rba(dir.path, R"({"cards": [{"kind": "swipe", "pan": "4111111111111111", "exp": "2712"}]})");
    ASSERT_NE(rba.port, 0) << slurp(rba.out);
    const std::string location = "localhost:" + std::to_string(bed_->svc.port);
    const std::string device = "127.0.0.1:" + std::to_string(rba.port);
    const std::string logDir = logs_.path().toStdString();
    const char *const argv[] = {"ordaneltester",
                                "-u",
                                "clerk:main",
                                "-p",
                                "pw",
                                "-l",
                                location.c_str(),
                                "--cert",
                                bed_->svc.cert.c_str(),
                                "-s",
                                kSecret,
                                "-o",
                                "txnrequest",
                                "-c",
                                "IP",
                                "-a",
                                device.c_str(),
                                "-t",
                                "ingenico_rba",
                                "-k",
                                "action=sale,amount=12.34",
                                "-d",
                                logDir.c_str()};
    TesterOptions options;
    ASSERT_EQ(testerCommandLine(int(std::size(argv)), argv, options, stdout), -1);
    w = &open(options);
    w->setReplyTimeout(120);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    auto *auth = get<QTabWidget>("quorvanAuth");
    EXPECT_EQ(s(auth->tabText(auth->currentIndex())), "User/Pass");
    EXPECT_TRUE(window_fixture::screenShot(w, QStringLiteral("tester-command-line")));

    send();
    auto *status = get<QLabel>("status");
    // "WORKING..." until the service has the sale, then its state.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return status->text().contains(QLatin1String(" - ")) || !w->busy(); }, 60000));
    EXPECT_NE(s(status->text()).find(" - "), std::string::npos) << s(status->text());
    EXPECT_TRUE(window_fixture::screenShot(w, QStringLiteral("tester-progress-command-line")));
    ASSERT_TRUE(awaitResult()) << s(status->text());
    EXPECT_TRUE(window_fixture::hasLine(log("1_rsp.txt"), "o_errorcode", "SUCCESS")) << log("1_rsp.txt");
    EXPECT_TRUE(window_fixture::hasLine(log("1_req.txt"), "username", "clerk:main")) << log("1_req.txt");
    EXPECT_TRUE(window_fixture::screenShot(w, QStringLiteral("tester-result-command-line")));
}

// The clerk's password goes only to the service whose certificate the tester
// names: another TLS listener on the address (another account's, say) is
// refused before anything is sent, and so is any peer while none is named.
TEST_F(Requests, TalksOnlyToTheServiceWhoseCertificateItNames) {
    TempDir dir;
    const std::string key = dir.path + "/other.key", cert = dir.path + "/other.cert",
                      out = dir.path + "/s_server";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 "
                           "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                           key + "' -out '" + cert + "' 2>/dev/null")
                              .c_str()),
              0);
    const uint16_t port = testbed::service_port();
    pid_t other =
        testbed::spawn_in(dir.path,
                          {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                           "-cert", cert, "-key", key, "-naccept", "1", "-www"},
                          out);
    ASSERT_GT(other, 0);
    ASSERT_TRUE(eventually([&] { return slurp(out).find("ACCEPT") != std::string::npos; }, 30)) << slurp(out);

    const QString svcCert = QString::fromStdString(bed_->svc.cert);
    QString error;
    {
        LegacyRequest r;
        EXPECT_FALSE(r.openService(QStringLiteral("127.0.0.1"), port, svcCert, error));
        EXPECT_NE(s(error).find("does not hold Ordanel's certificate '" + bed_->svc.cert + "'"),
                  std::string::npos)
            << s(error);
        EXPECT_NE(s(error).find("server.cert that ordanel writes beside its settings file"),
                  std::string::npos)
            << s(error);
    }
    testbed::stop_process(other);
    EXPECT_EQ(slurp(out).find("password"), std::string::npos) << slurp(out);
    {
        LegacyRequest r;
        EXPECT_FALSE(r.openService(QStringLiteral("localhost"), bed_->svc.port, QString(), error));
        EXPECT_NE(s(error).find("Ordanel's certificate is not named"), std::string::npos) << s(error);
    }
    LegacyRequest r;
    ASSERT_TRUE(r.openService(QStringLiteral("localhost"), bed_->svc.port, svcCert, error)) << s(error);
    r.add(QStringLiteral("o_action"), QStringLiteral("version"));
    r.add(QStringLiteral("o_id"), QStringLiteral("cert-check"));
    ASSERT_TRUE(r.send());
    ASSERT_EQ(r.wait(error), LegacyRequest::Complete) << s(error);
    // The service's own answer (it wants requests signed; the window's tests sign theirs, with this
    // certificate too).
    EXPECT_EQ(s(r.value("verbiage")), "Missing parameter: o_req_hmacsha256");
}

TEST_F(Requests, CancelDuringADelayedStep) {
    fakeTerminal("held", R"({"wait_file": ")" + gate("held") + R"(", "data": {"card": "swipe"}})");
    action("txnrequest");
    row(QStringLiteral("action"), QStringLiteral("sale"));
    row(QStringLiteral("amount"), QStringLiteral("4.10"));
    row(QStringLiteral("o_id"), QStringLiteral("held-1"));
    send();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cancelShown() || !w->busy(); }, 60000));
    ASSERT_TRUE(cancelShown()) << shown();
    get<QDialogButtonBox>("cancel")->button(QDialogButtonBox::Cancel)->click();
    ASSERT_TRUE(awaitResult()) << s(page());
    EXPECT_TRUE(window_fixture::hasLine(shown(), "o_errorcode", "CANCELED")) << shown();
    EXPECT_TRUE(awaitGone("held-1"));
}

// A request sent as soon as the one before it shows its result (before that
// one's thread has ended) keeps its own id and keys: Cancel still reaches it.
TEST_F(Requests, ARequestSentFromTheLastResultKeepsItsKeys) {
    fakeTerminal("first", R"({"data": {"card": "swipe"}})");
    action("txnrequest");
    row(QStringLiteral("action"), QStringLiteral("sale"));
    row(QStringLiteral("amount"), QStringLiteral("4.15"));
    row(QStringLiteral("o_id"), QStringLiteral("first-1"));
    bool sentNext = false;
    QObject::connect(get<QStackedWidget>("screens"), &QStackedWidget::currentChanged, w, [&](int) {
        if (sentNext || page() != QLatin1String("resultPage"))
            return;
        sentNext = true;
        get<QPushButton>("restart")->click();
        get<QTableWidget>("kvsTable")->setRowCount(0);
        fakeTerminal("second", R"({"wait_file": ")" + gate("second") + R"(", "data": {"card": "swipe"}})");
        row(QStringLiteral("action"), QStringLiteral("sale"));
        row(QStringLiteral("amount"), QStringLiteral("4.16"));
        row(QStringLiteral("o_id"), QStringLiteral("second-1"));
        send();
    });
    send();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sentNext && cancelShown(); }, 60000)) << s(page());
    // The first request's thread is gone (its end handled before it was
    // deleted): only the second's runner and status poller are left.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return w->findChildren<QThread *>(Qt::FindDirectChildrenOnly).size() == 2; }, 30000));
    EXPECT_EQ(s(w->currentId()), "second-1");
    EXPECT_FALSE(w->credentials().isEmpty());
    // The Cancel on screen can still be the first request's (its poller's
    // last report, queued before it ended): the cancel is pressed once the
    // service has the second sale, which a cancel sent earlier would miss.
    ASSERT_TRUE(QTest::qWaitFor([&] { return status("second-1")["o_errorcode"] == "SUCCESS"; }, 60000));
    get<QDialogButtonBox>("cancel")->button(QDialogButtonBox::Cancel)->click();
    ASSERT_TRUE(awaitResult()) << s(page());
    EXPECT_TRUE(window_fixture::hasLine(shown(), "o_errorcode", "CANCELED")) << shown();
    EXPECT_TRUE(awaitGone("second-1"));
}

TEST_F(Requests, ExternalSelectionAskedOnceAndItsChoiceReachesTheTerminal) {
    fakeTerminal("choose", std::string(R"({"extselect": )") + kSelect + R"(, "wait_file": ")" +
                               gate("choose") + R"(", "data": {"card": "swipe"}})");
    get<QLineEdit>("ordanelFlags")->setText(QStringLiteral("DEVICEONLY|externalselect"));
    action("txnrequest");
    row(QStringLiteral("action"), QStringLiteral("sale"));
    row(QStringLiteral("amount"), QStringLiteral("4.20"));
    row(QStringLiteral("o_id"), QStringLiteral("sel-1"));
    QStringList items;
    prompter_.answer = [&](QDialog &d) {
        auto *dialog = qobject_cast<QInputDialog *>(&d);
        if (!dialog)
            return int(QDialog::Rejected);
        items = dialog->comboBoxItems();
        dialog->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
        EXPECT_TRUE(window_fixture::screenShot(dialog, QStringLiteral("tester-select")));
        dialog->hide();
        return window_fixture::chooseItem(d, QStringLiteral("VISA ELECTRON"));
    };
    send();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompter_.shown.isEmpty() || !w->busy(); }, 60000));
    ASSERT_EQ(prompter_.shown.size(), 1) << shown();
    EXPECT_EQ(s(prompter_.shown[0]).rfind("Select: ", 0), 0u);
    EXPECT_EQ(s(items.join(',')), "VISA CREDIT,VISA ELECTRON");
    // The choice taken, the service withdraws the selection while the
    // terminal's step waits for its file; the window polls on without asking again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !status("sel-1").count("o_external_select"); }, 30000));
    open_gate("choose");
    ASSERT_TRUE(awaitResult()) << s(page());
    EXPECT_EQ(prompter_.shown.size(), 1) << s(prompter_.shown.join('|'));
    EXPECT_NE(shown().find("AUTH"), std::string::npos) << shown();
    EXPECT_NE(calls("choose").find(R"("choice":"A0000000032010")"), std::string::npos) << calls("choose");
}

TEST_F(Requests, ReplyTimeOutEndsAHeldSaleWhileCancelStaysUsable) {
    w->setReplyTimeout(2);
    fakeTerminal("slow", R"({"wait_file": ")" + gate("slow") + R"(", "data": {"card": "swipe"}})");
    action("txnrequest");
    row(QStringLiteral("action"), QStringLiteral("sale"));
    row(QStringLiteral("amount"), QStringLiteral("4.30"));
    row(QStringLiteral("o_id"), QStringLiteral("slow-1"));
    send();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cancelShown() || !w->busy(); }, 60000));
    EXPECT_TRUE(cancelShown());
    EXPECT_TRUE(get<QDialogButtonBox>("cancel")->isEnabled());
    ASSERT_TRUE(awaitResult()) << s(page());
    EXPECT_EQ(shown(), "Error: Unexpected disconnect: no answer within the reply time-out of 2 s");
    // The service still holds the sale: the terminal lets it go.
    open_gate("slow");
    EXPECT_TRUE(awaitGone("slow-1"));
}

TEST_F(Requests, ServerLogCapture) {
    auto sale = [&](const std::string &terminal, const char *amount) {
        fakeTerminal(terminal, R"({"data": {"card": "swipe"}})");
        action("txnquick");
        get<QTableWidget>("kvsTable")->setRowCount(0);
        row(QStringLiteral("action"), QStringLiteral("sale"));
        row(QStringLiteral("amount"), QLatin1String(amount));
        send();
        EXPECT_TRUE(awaitResult()) << s(page());
        EXPECT_NE(shown().find("AUTH"), std::string::npos) << shown();
    };

    w->setQadmin(QStringLiteral("qadmin"), QStringLiteral("qpw"), QStringLiteral("localhost"), bed_->ps.port);
    w->setQadminCert(QString::fromStdString(bed_->ps.cert));
    sale("cap1", "5.01");
    EXPECT_NE(log("1_quo.txt").find("5.01"), std::string::npos) << log("1_quo.txt");
    EXPECT_TRUE(get<QPushButton>("paramsOpenQuoLog")->isVisibleTo(w));

    // A buffer someone else started still gives the log.
    EXPECT_EQ(qadmin("buffer"), "AUTH");
    get<QPushButton>("restart")->click();
    sale("cap2", "5.02");
    EXPECT_NE(log("2_quo.txt").find("5.02"), std::string::npos) << log("2_quo.txt");

    // A buffer taken away meanwhile: its absence is the log, without a box.
    fakeTerminal("cap3", R"({"wait_file": ")" + gate("cap3") + R"(", "data": {"card": "swipe"}})");
    get<QPushButton>("restart")->click();
    send();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cancelShown() || !w->busy(); }, 60000));
    EXPECT_EQ(qadmin("getbuffer"), "AUTH");
    open_gate("cap3");
    ASSERT_TRUE(awaitResult()) << s(page());
    EXPECT_EQ(log("3_quo.txt"), "No current buffer\n");
    EXPECT_TRUE(prompter_.shown.isEmpty()) << s(prompter_.shown.join('|'));
    EXPECT_EQ(s(w->qadminUsername()), "qadmin");

    // A wrong password: the box comes after the sale's result, and capture stops.
    w->setQadmin(QStringLiteral("qadmin"), QStringLiteral("wrong"), QStringLiteral("localhost"),
                 bed_->ps.port);
    std::string resultWhenBoxed;
    prompter_.answer = [&](QDialog &) {
        resultWhenBoxed = shown();
        return int(QMessageBox::Ok);
    };
    get<QPushButton>("restart")->click();
    sale("cap4", "5.04");
    QTest::qWait(50);
    ASSERT_EQ(prompter_.shown.size(), 1);
    EXPECT_EQ(s(prompter_.shown[0]),
              "Error: Quorvan logging error:\nQuorvan log buffering could not be started"
              "\n\nClearing QADMIN credentials");
    EXPECT_NE(resultWhenBoxed.find("5.04"), std::string::npos) << resultWhenBoxed;
    EXPECT_TRUE(w->qadminHost().isEmpty());
    EXPECT_FALSE(QFile::exists(logs_.filePath(QStringLiteral("4_quo.txt"))));
}

// The log user's password goes only to the payment server whose certificate
// the tester was given: another listener at the location (its own
// certificate), or none named, gets nothing.
TEST_F(Requests, ServerLogCaptureSendsNothingToAnUntrustedListener) {
    TempDir other_dir;
    Sim other(other_dir, "", 0, {}, true);
    ASSERT_NE(other.port, 0);
    struct Case {
        uint16_t port;
        std::string cert;
        const char *error;
    } cases[] = {
        {other.port, bed_->ps.cert, "does not hold the payment server's certificate"},
        {bed_->ps.port, "", "The payment server's certificate is not named"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        w->setQadmin(QStringLiteral("qadmin"), QStringLiteral("qpw"), QStringLiteral("localhost"), c.port);
        w->setQadminCert(QString::fromStdString(c.cert));
        prompter_.answer = [](QDialog &) { return int(QMessageBox::Ok); };
        prompter_.shown.clear();
        if (n > 0)
            get<QPushButton>("restart")->click();
        fakeTerminal("untrusted" + std::to_string(++n), R"({"data": {"card": "swipe"}})");
        action("txnquick");
        get<QTableWidget>("kvsTable")->setRowCount(0);
        row(QStringLiteral("action"), QStringLiteral("sale"));
        row(QStringLiteral("amount"), QStringLiteral("5.05"));
        send();
        ASSERT_TRUE(awaitResult()) << s(page());
        EXPECT_NE(shown().find("5.05"), std::string::npos) << shown();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !prompter_.shown.isEmpty(); }, 10000));
        EXPECT_NE(s(prompter_.shown[0]).find(c.error), std::string::npos) << s(prompter_.shown[0]);
        EXPECT_TRUE(w->qadminHost().isEmpty());
    }
    // The other listener was reached (its handshake failed) and was sent no
    // request, so no password.
    EXPECT_EQ(slurp(other.log).find("qpw"), std::string::npos);
    EXPECT_EQ(slurp(other.log).find("setlogging"), std::string::npos);
}

TEST_F(Requests, SignedVersionIsAccepted) {
    struct Case {
        const char *secret;
        const char *errorcode;
    } cases[] = {{kSecret, "SUCCESS"}, {"not-the-secret", "FAILURE"}, {"", "MISSING_PARAM"}};
    for (const Case &c : cases) {
        get<QLineEdit>("ordanelSharedSecret")->setText(QLatin1String(c.secret));
        action("version");
        get<QPushButton>("restart")->click();
        send();
        ASSERT_TRUE(awaitResult()) << c.secret;
        EXPECT_TRUE(window_fixture::hasLine(shown(), "o_errorcode", c.errorcode)) << c.secret << "\n"
                                                                                  << shown();
    }
}

} // namespace

TEST_F(Requests, SingleRequestsReadTablesAndCheckTheAnswersKind) {
    struct Case {
        const char *action;
        bool expectCSV;
        const char *error; // the start of the error text, nullptr when it succeeds
        const char *secret = kSecret;
    } cases[] = {
        {"devicetypes", true, nullptr},
        {"version", false, nullptr},
        {"version", true, "Error: Data was not returned as CSV:\n\n"},
        {"devicetypes", false, "Error: Data was returned as CSV"},
        // A list the service refuses (signed with another secret) is reported as refused.
        {"devicetypes", true, "Error: Ordanel refused the request (FAILURE): HMAC AUTHENTICATION FAILED",
         "not-the-secret"},
    };
    for (const Case &c : cases) {
        get<QLineEdit>("ordanelSharedSecret")->setText(QLatin1String(c.secret));
        Q_CONN conn = nullptr;
        unsigned long trans = 0;
        QString error;
        ASSERT_TRUE(w->setupSingleTrans(conn, trans, error, true, true)) << s(error);
        const QHash<QString, QString> credentials = w->credentials();
        for (auto it = credentials.constBegin(); it != credentials.constEnd(); ++it)
            Q_TransKeyVal(conn, trans, it.key().toLatin1().constData(), it.value().toLatin1().constData());
        Q_TransKeyVal(conn, trans, "o_action", c.action);
        w->addSharedSecret_conn(conn, trans, QLatin1String(c.action), QStringLiteral("single-1"));
        const bool ok = w->runSingleTrans(conn, trans, c.expectCSV, error);
        if (!c.error) {
            EXPECT_TRUE(ok) << c.action << ": " << s(error);
        } else {
            EXPECT_FALSE(ok) << c.action;
            EXPECT_EQ(s(error).rfind(c.error, 0), 0u) << s(error);
        }
        if (ok && c.expectCSV) {
            QStringList headers;
            const auto rows = OrdanelTester::parseStandinLists(conn, trans, headers);
            EXPECT_EQ(s(headers.join(QLatin1Char(','))),
                      "devicetype,manufacturer,model,connectivity,functionality");
            ASSERT_FALSE(rows.isEmpty());
            bool rba = false;
            for (const auto &r : rows)
                rba = rba || r.value(QStringLiteral("devicetype")) == QLatin1String("ingenico_rba");
            EXPECT_TRUE(rba);
        }
        if (ok && !c.expectCSV) {
            EXPECT_FALSE(QString::fromLatin1(Q_ResponseParam(conn, trans, "verbiage")).isEmpty());
        }
        Q_DeleteTrans(conn, trans);
        Q_DestroyConn(conn);
    }
}

TEST_F(Requests, TableAnswerIsShownAsTextWithoutLogs) {
    get<QLineEdit>("ordanelSharedSecret")->setText(QLatin1String(kSecret));
    action("devicetypes");
    send();
    ASSERT_TRUE(awaitResult()) << s(page());
    EXPECT_EQ(shown().rfind("devicetype,manufacturer,model,connectivity,functionality", 0), 0u) << shown();
    EXPECT_FALSE(QFile::exists(logs_.filePath(QStringLiteral("1_req.txt"))));
    EXPECT_FALSE(QFile::exists(logs_.filePath(QStringLiteral("1_rsp.txt"))));
    EXPECT_EQ(w->pollersStarted(), 0);
}
