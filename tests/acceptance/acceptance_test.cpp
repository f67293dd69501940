/* The acceptance suite: the tester, as an operator runs it, drives a real
 * ordanel, the simulated payment server and one of termsim's terminals
 * through a test plan (acceptance.csv beside this file) and judges each answer:
 * Pass when the row's outcome equals the answer's code or o_errorcode
 * (ignoring case), else Fail.  Then it reads what the run left: a result
 * file per test, the report saved beside the logs, the chip sale's receipt,
 * and the payment server's own record of the split sale.
 *
 * It runs on an RBA and a UPP terminal it starts itself, or, started by
 * on_terminal.py, on the terminal of one kind of the flows' per-kind table
 * (tests/e2e/terminals.py) that script started.  The logs of each kind stay in
 * <ORDANEL_ACCEPTANCE_DIR>/<kind> (default acceptance/ in the build folder)
 * for a reviewer. */
#include "service_fixture.h"
#include "window_fixture.h"

#include <shots.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using window_fixture::s;

/* One kind of terminal the plan runs on: termsim's type, whether its link
 * is TLS, how the tester names it (connectivity, device type), and the
 * termsim profile of its customer.  A kind without a termsim type names a
 * terminal started for it (on_terminal.py): path is then its device path. */
struct Kind {
    std::string name;
    const char *termsimType;
    bool tls;
    std::string connectivity;
    std::string deviceType;
    const char *profile;
    std::string path;
};

void PrintTo(const Kind &kind, std::ostream *os) {
    *os << kind.name;
}

/* The customer of an RBA or UPP terminal: one card for each test that reads
 * one (a chip card each), and Yes when asked to confirm the split sale's
 * amount. */
const char *const kRbaCustomer = R"({"prompts": {"24": ["0Y"]},
    "cards": [{"kind": "chip"}, {"kind": "chip"}, {"kind": "chip"}, {"kind": "chip"}, {"kind": "chip"}]})";

std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

/* The kinds of this run: the terminal on_terminal.py started from the
 * flows' per-kind table (tests/e2e/terminals.py) when it names one, else an
 * RBA and a UPP terminal started here. */
std::vector<Kind> kinds() {
    if (!env("ORDANEL_ACCEPTANCE_KIND").empty())
        return {{env("ORDANEL_ACCEPTANCE_KIND"), nullptr, false, env("ORDANEL_ACCEPTANCE_CONNECTIVITY"),
                 env("ORDANEL_ACCEPTANCE_DEVICETYPE"), nullptr, env("ORDANEL_ACCEPTANCE_PATH")}};
    return {{"rba", "rba", false, "IP", "ingenico_rba", kRbaCustomer, ""},
            {"upp", "upp", true, "TLS", "ingenico_upp", kRbaCustomer, ""}};
}

/* The tests of acceptance.csv, in order. */
const QStringList kTests = {QStringLiteral("chip_sale"),   QStringLiteral("declined_sale"),
                            QStringLiteral("split_start"), QStringLiteral("split_finish"),
                            QStringLiteral("return"),      QStringLiteral("preauth")};

/* The payment server knows the clerk and the log administrator whose log
 * buffer the tester keeps beside each test. */
const char *const kScenario = R"({"credentials": {"users": [{"username": "clerk", "password": "pw"},
                                                            {"username": "qadmin", "password": "qpw"}]}})";

QString acceptanceDir() {
    const char *env = std::getenv("ORDANEL_ACCEPTANCE_DIR");
    return env && *env ? QString::fromLocal8Bit(env) : QStringLiteral(ORDANEL_ACCEPTANCE_DEFAULT_DIR);
}

class AnnounceDir : public ::testing::Environment {
  public:
    void SetUp() override {
        std::printf("acceptance logs: %s\n", acceptanceDir().toLocal8Bit().constData());
        std::fflush(stdout);
    }
};

::testing::Environment *const announceDir = ::testing::AddGlobalTestEnvironment(new AnnounceDir);

/* The files the desktop was asked to open. */
class UrlCatcher : public QObject {
    Q_OBJECT
  public:
    QList<QUrl> opened;
  public slots:
    void open(const QUrl &url) { opened << url; }
};

/* Boxes and dialogs answered by the script; files opened the program's own
 * way, through the desktop services (caught by the UrlCatcher). */
class OperatorPrompter : public window_fixture::ScriptedPrompter {
  public:
    void openUrl(const QUrl &url) override { Prompter::openUrl(url); }
};

/* "key = value" of a key/value log (any padding); empty when absent. */
QString logValue(const QString &text, const QString &key) {
    const QRegularExpression line(QStringLiteral("^%1 *= (.*)$").arg(QRegularExpression::escape(key)),
                                  QRegularExpression::MultilineOption);
    return line.match(text).captured(1).trimmed();
}

QString readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class Acceptance : public window_fixture::WindowTest, public ::testing::WithParamInterface<Kind> {
  protected:
    static void SetUpTestSuite() {
        // A kind's terminals may need more of the payment server (its table entry's "server").
        const std::string scenario = env("ORDANEL_ACCEPTANCE_SCENARIO");
        bed_ = std::make_unique<testbed::ServiceBed>(scenario.empty() ? kScenario : scenario,
                                                     "\n[standin]\nenabled = no\n");
    }
    static void TearDownTestSuite() {
        if (bed_) {
            // Stopped first: leaks are reported as it ends.
            const int status = bed_->svc.stop();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(testbed::sanitizer_report(bed_->svc.output()), "");
        }
        bed_.reset();
    }

    void SetUp() override {
        WindowTest::SetUp();
        setPrompter(&operator_);
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls_, "open");
        ASSERT_TRUE(bed_->svc.running()) << bed_->svc.output();
        logDir_ = acceptanceDir() + QLatin1Char('/') + QString::fromStdString(GetParam().name);
        // Results of an earlier run must not pass for this one's.
        QDir(logDir_).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(logDir_)) << s(logDir_);
    }
    void TearDown() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        WindowTest::TearDown();
    }

    QString file(const QString &name) const { return logDir_ + QLatin1Char('/') + name; }
    int page() { return get<QStackedWidget>("screens")->currentIndex(); }
    void click(const char *name) { get<QAbstractButton>(name)->click(); }

    /* The operator's judgement of the answer on the plan result page. */
    bool judge(const QString &name) {
        const QString outcome = get<QTextEdit>("testPlanExpectedOutcome")->toPlainText().trimmed();
        const QString rsp = readFile(file(name + QStringLiteral("_rsp.txt")));
        const bool pass =
            !outcome.isEmpty() &&
            (outcome.compare(logValue(rsp, QStringLiteral("code")), Qt::CaseInsensitive) == 0 ||
             outcome.compare(logValue(rsp, QStringLiteral("o_errorcode")), Qt::CaseInsensitive) == 0);
        EXPECT_TRUE(pass) << s(name) << " expected " << s(outcome) << ", answered:\n" << s(rsp);
        return pass;
    }

    /* Waits, as the operator watching the terminal does, until the test's
     * transaction has let the terminal go (the result shown, the card
     * taken out); a started sale until it waits for its finish. */
    ::testing::AssertionResult awaitTerminalFree(const QString &name) {
        const QString req = readFile(file(name + QStringLiteral("_req.txt")));
        const QString id = logValue(req, QStringLiteral("o_id"));
        const bool start = logValue(req, QStringLiteral("o_action")) == QLatin1String("txnstart");
        std::map<std::string, std::string> st;
        if (QTest::qWaitFor(
                [&] {
                    st = bed_->svc.txn_status(s(id));
                    return st["o_errorcode"] == "UID_NOT_FOUND" || (start && st["verbiage"] == "Waiting...");
                },
                60000))
            return ::testing::AssertionSuccess();
        std::string pairs;
        for (const auto &[key, value] : st)
            pairs += key + "=" + value + " ";
        return ::testing::AssertionFailure() << s(name) << " (o_id " << s(id) << ") still held: " << pairs;
    }

    /* The payment server's record since line `from`: its requests of action. */
    static QList<QJsonObject> serverRequests(size_t from, const QString &action) {
        QList<QJsonObject> found;
        const std::vector<std::string> lines = bed_->ps.log_lines();
        for (size_t i = from; i < lines.size(); i++) {
            const QJsonObject entry = QJsonDocument::fromJson(QByteArray::fromStdString(lines[i])).object();
            if (entry.contains(QLatin1String("request")) &&
                entry.value(QLatin1String("action")).toString() == action)
                found << entry.value(QLatin1String("request")).toObject();
        }
        return found;
    }

    static std::unique_ptr<testbed::ServiceBed> bed_;
    OperatorPrompter operator_;
    UrlCatcher urls_;
    QString logDir_;
};

std::unique_ptr<testbed::ServiceBed> Acceptance::bed_;

TEST_P(Acceptance, PlanRunsGreen) {
    const Kind &kind = GetParam();
    TempDir termDir;
    std::unique_ptr<testbed::Terminal> term;
    QString path = QString::fromStdString(kind.path);
    if (kind.termsimType) {
        term = std::make_unique<testbed::Terminal>(termDir.path, kind.termsimType, kind.tls, kind.profile);
        ASSERT_NE(term->port, 0) << term->output();
        path = QStringLiteral("127.0.0.1:%1").arg(term->port);
    }
    const size_t psFrom = bed_->ps.log_lines().size();

    const QString reportPath = file(QStringLiteral("report.txt"));
    operator_.answer = [&](QDialog &d) -> int {
        if (auto *f = qobject_cast<QFileDialog *>(&d)) {
            f->selectFile(reportPath);
            return QDialog::Accepted;
        }
        if (d.windowTitle() == QLatin1String("Test Comments")) {
            auto *edit = d.findChild<QPlainTextEdit *>(QStringLiteral("commentsEdit"));
            EXPECT_NE(edit, nullptr);
            if (edit)
                edit->setPlainText(QStringLiteral("Receipt & card read checked by the acceptance run"));
            EXPECT_TRUE(qt_shots::save(&d, QStringLiteral("tester-comments-dialog")));
            return QDialog::Accepted;
        }
        if (d.windowTitle() == QLatin1String("Result")) {
            EXPECT_TRUE(qt_shots::save(&d, QStringLiteral("tester-report-dialog")));
            auto *buttons = d.findChild<QDialogButtonBox *>();
            EXPECT_NE(buttons, nullptr);
            if (buttons && buttons->button(QDialogButtonBox::Save))
                buttons->button(QDialogButtonBox::Save)->click();
            return QDialog::Rejected;
        }
        return qobject_cast<QMessageBox *>(&d) ? int(QMessageBox::Ok) : int(QDialog::Rejected);
    };

    const QString port = QString::number(bed_->svc.port);
    OrdanelTester &w = open({{"location", QStringLiteral("localhost:") + port},
                             {"cert", QString::fromStdString(bed_->svc.cert)},
                             {"username", QStringLiteral("clerk")},
                             {"password", QStringLiteral("pw")},
                             {"logdir", logDir_},
                             {"testplan", QStringLiteral(ORDANEL_ACCEPTANCE_PLAN)},
                             {"connectivity", QString::fromStdString(kind.connectivity)},
                             {"path", path},
                             {"type", QString::fromStdString(kind.deviceType)},
                             {"qadmin-username", QStringLiteral("qadmin")},
                             {"qadmin-password", QStringLiteral("qpw")},
                             {"qadmin-location", QStringLiteral("localhost:%1").arg(bed_->ps.port)},
                             {"qadmin-cert", QString::fromStdString(bed_->ps.cert)}});
    // A test that hangs fails as an answer that never came, not as a stuck program.
    w.setReplyTimeout(120);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ASSERT_TRUE(w.testPlanMode()) << s(operator_.shown.join(QLatin1Char('|')));
    ASSERT_EQ(get<QTableWidget>("testPlanTable")->rowCount(), kTests.size());

    // The operator signs in with the user name and password, and runs every test.
    get<QTabWidget>("quorvanAuth")->setCurrentIndex(0);
    click("testPlanSelectAll");
    click("send");
    // The first test on its way: its name and notes, its action and amount.
    EXPECT_EQ(page(), OrdanelTester::ProgressPage);
    EXPECT_EQ(s(get<QLabel>("statusTest")->text()), "chip_sale");
    EXPECT_EQ(s(get<QLabel>("statusNotes")->text()), "Insert the chip card");
    EXPECT_EQ(s(get<QLabel>("statusAmount")->text()), "$2.00");
    // Pictured with what the service says of it, when the terminal takes
    // long enough for a status reply (a loaded one may answer first).
    auto *status = get<QLabel>("status");
    if (QTest::qWaitFor([&] { return status->text().contains(QLatin1String(" - ")) || !w.busy(); }, 60000) &&
        page() == OrdanelTester::ProgressPage) {
        EXPECT_TRUE(window_fixture::screenShot(&w, QStringLiteral("tester-plan-progress-") +
                                                       QString::fromStdString(kind.name)));
    }
    QStringList judged;
    const QString done = QStringLiteral("Done: All test plans run");
    while (!operator_.shown.contains(done) && judged.size() <= kTests.size()) {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return operator_.shown.contains(done) ||
                       (!w.busy() &&
                        (page() == OrdanelTester::TestPlanResultPage || page() == OrdanelTester::ResultPage));
            },
            150000))
            << "after " << s(judged.join(QLatin1Char(','))) << "\n"
            << s(operator_.shown.join(QLatin1Char('|')));
        if (operator_.shown.contains(done))
            break;
        ASSERT_EQ(page(), OrdanelTester::TestPlanResultPage)
            << s(get<QTextEdit>("resultEdit")->toPlainText()) << "\n"
            << s(operator_.shown.join(QLatin1Char('|')));
        const QString name = get<QGroupBox>("testPlanResultBox")->title().section(QStringLiteral(" - "), -1);
        judged << name;
        const bool pass = judge(name);
        click(pass ? "testPlanDispositionPass" : "testPlanDispositionFail");
        if (name == kTests.first()) {
            EXPECT_TRUE(window_fixture::screenShot(&w, QStringLiteral("tester-plan-result-") +
                                                           QString::fromStdString(kind.name)));
            // The payment server's log of the test, opened by the desktop.
            click("testPlanOpenQuoLog");
            EXPECT_EQ(urls_.opened,
                      QList<QUrl>{QUrl::fromLocalFile(file(name + QStringLiteral("_quo.txt")))});
            EXPECT_TRUE(QFile::exists(file(name + QStringLiteral("_quo.txt"))));
        }
        EXPECT_TRUE(awaitTerminalFree(name));
        click("testPlanNext");
    }
    ASSERT_EQ(judged, kTests) << s(operator_.shown.join(QLatin1Char('|')));
    EXPECT_EQ(page(), OrdanelTester::InputPage);

    // Every test passed, and says when.
    for (const QString &name : kTests) {
        const QJsonObject result =
            QJsonDocument::fromJson(readFile(file(name + QStringLiteral(".json"))).toUtf8()).object();
        EXPECT_EQ(s(result.value(QLatin1String("status")).toString()), "Pass") << s(name);
        EXPECT_GT(result.value(QLatin1String("timestamp")).toInteger(), 0) << s(name);
    }

    // The chip sale's receipt: approved, for its amount.
    const QString receipt = readFile(file(QStringLiteral("chip_sale_rct.txt")));
    EXPECT_TRUE(receipt.contains(QLatin1String("2.00")) &&
                receipt.contains(QLatin1String("APPROVED"), Qt::CaseInsensitive))
        << s(receipt);

    // The split sale: its start and finish name one transaction, which the
    // payment server saw as one sale of the finish's amount.
    const QString startId =
        logValue(readFile(file(QStringLiteral("split_start_req.txt"))), QStringLiteral("o_id"));
    EXPECT_FALSE(startId.isEmpty());
    EXPECT_EQ(s(logValue(readFile(file(QStringLiteral("split_finish_req.txt"))), QStringLiteral("o_id"))),
              s(startId));
    QStringList saleAmounts;
    for (const QJsonObject &sale : serverRequests(psFrom, QStringLiteral("sale")))
        saleAmounts << sale.value(QLatin1String("amount")).toString();
    EXPECT_EQ(s(saleAmounts.join(QLatin1Char(','))), "2.00,5.05,5.00");

    // The table after the run, then a comment edited through its context menu.
    auto *table = get<QTableWidget>("testPlanTable");
    ASSERT_EQ(table->rowCount(), kTests.size());
    operator_.menuChoice = QStringLiteral("Edit Comments");
    emit table->customContextMenuRequested(table->visualItemRect(table->item(0, 1)).center());
    // Every test left its payment-server log, so the menu offers it.
    EXPECT_TRUE(operator_.menuEntries.contains(QStringLiteral("Open Quo Log")))
        << s(operator_.menuEntries.join(QLatin1Char('|')));
    EXPECT_EQ(s(table->item(0, 8)->text()), "Receipt & card read checked by the acceptance run");
    // Laid out anew first: the status bar's label has just changed its text.
    QCoreApplication::processEvents();
    EXPECT_TRUE(window_fixture::screenShot(&w, QStringLiteral("tester-plan-table-") +
                                                   QString::fromStdString(kind.name)));

    // The report of every test, saved beside the logs.
    click("testPlanSelectAll");
    click("testPlanGenerateReport");
    const QString report = readFile(reportPath);
    for (const QString &name : kTests) {
        const QRegularExpression line(QStringLiteral("^%1 \\.+ +Passed *$").arg(name),
                                      QRegularExpression::MultilineOption);
        EXPECT_TRUE(line.match(report).hasMatch()) << s(name) << " in\n" << s(report);
    }
    // The comment under its test, as written (the "&" kept).
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^chip_sale \\.+ +Passed *\nReceipt & card read checked by the "
                                          "acceptance run$"),
                           QRegularExpression::MultilineOption)
            .match(report)
            .hasMatch())
        << s(report);
}

INSTANTIATE_TEST_SUITE_P(Terminals, Acceptance, ::testing::ValuesIn(kinds()),
                         [](const ::testing::TestParamInfo<Kind> &info) { return info.param.name; });

} // namespace

#include "acceptance_test.moc"
