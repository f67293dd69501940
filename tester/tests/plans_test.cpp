/* Test plans: plan files refused with their messages, the plan table read
 * from a file with capitals in its header and the results beside the logs,
 * the Select buttons, the context menu, Delete Data and the report; then
 * runs against a real ordanel and payment_server: split sale pairing, the
 * parameters of each test, Retry, Stop, and a signature made when a test is
 * sent rather than when Send was pressed. */
#include "service_fixture.h"
#include "window_fixture.h"

#include "test_comments_dialog.h"
#include "test_report_dialog.h"

#include <corlane/clock.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using window_fixture::s;

/* A location where nothing listens: the device refreshes fail at once. */
const char kPlanNowhere[] = "127.0.0.1:1";

// Fixture with two separate temporary folders: plan files go to files_, logs and results to logs_.
// A test opens a window first, through openWindow or open, since the helpers below reach the table
// and status bar through it. Results are found by test name alone, so a result file has to be
// named after the plan row it belongs to.
class PlanTest : public window_fixture::WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        // QTemporaryDir reports a failed creation only through isValid, and a fatal failure in
        // SetUp keeps the test body from running against folders that do not exist.
        ASSERT_TRUE(files_.isValid() && logs_.isValid());
    }

    /* The window as the command line sets it up, with a plan to open. */
    OrdanelTester &openWindow(const QString &location = QLatin1String(kPlanNowhere),
                              const QString &plan = QString(), const QString &cert = QString()) {
        // A log folder is given every time because a plan is refused without one; a test that
        // needs it unset calls open directly.
        TesterOptions options{{"location", location}, {"logdir", logs_.path()}, {"cert", cert}};
        if (!plan.isEmpty())
            options.insert(QStringLiteral("testplan"), plan);
        w = &open(options);
        return *w;
    }
    // Writes the bytes as given and returns the path. The QFile closes when the function returns,
    // so the plan is complete on disk before a caller opens it, and a second call with the same
    // name replaces the earlier content.
    QString planFile(const QString &name, const QByteArray &text) {
        const QString path = files_.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return path;
    }
    QString logPath(const QString &name) const { return logs_.filePath(name); }
    // The assertion leaves only this helper, not the calling test. Call it before the plan is
    // loaded if the table is expected to show the result.
    void writeResult(const QString &name, const char *json) {
        QFile f(logPath(name + QStringLiteral(".json")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(json);
    }
    // A file that is absent or does not parse gives an empty object, so isEmpty() on the answer
    // serves as the check that no result was written.
    QJsonObject result(const QString &name) const {
        QFile f(logPath(name + QStringLiteral(".json")));
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
    }

    QTableWidget *table() { return get<QTableWidget>("testPlanTable"); }
    QString cell(int row, int column) {
        const QTableWidgetItem *i = table()->item(row, column);
        return i ? i->text() : QStringLiteral("<none>");
    }
    // The row must exist: the item in column 0, which carries the check box and the status colour,
    // is used without a null check.
    bool checked(int row) { return table()->item(row, 0)->checkState() == Qt::Checked; }
    void check(int row, bool on) { table()->item(row, 0)->setCheckState(on ? Qt::Checked : Qt::Unchecked); }
    // Gives the names of the ticked rows in table order. Rows that share a name are each listed,
    // so two ticked "dup" rows give two entries.
    QStringList checkedRows() {
        QStringList rows;
        for (int r = 0; r < table()->rowCount(); r++)
            if (checked(r))
                rows << cell(r, 1);
        return rows;
    }
    // Found by its text because the same label reads "Selected: n/total" while tests are being
    // chosen and "Test: n/total" during a run. With neither text present the result is an empty
    // string.
    QString planLabel() {
        // The leftmost permanent label of the status bar.
        for (QLabel *l : w->statusBar()->findChildren<QLabel *>())
            if (l->text().startsWith(QLatin1String("Selected:")) ||
                l->text().startsWith(QLatin1String("Test:")))
                return l->text();
        return {};
    }
    void click(const char *button) { get<QPushButton>(button)->click(); }
    // The choice is stored before the menu is asked for, as the prompter answers in place of a
    // user. The position is the middle of the row's name cell, and that is how the window is told
    // which test is meant.
    void menu(int row, const QString &choice) {
        prompter_.menuChoice = choice;
        w->testPlanContextMenu(table()->visualItemRect(table()->item(row, 1)).center());
    }

    QTemporaryDir files_, logs_;
    // Not owned here; it points at the window that open returned last, and is null until then.
    OrdanelTester *w = nullptr;
};

TEST_F(PlanTest, RefusedPlansLeaveNoPlanOpen) {
    // A comment row padded to exactly the size limit: the largest plan that opens.
    QByteArray atLimit("name,action,amount\nt1,sale,1.00\n#");
    // The text so far is 33 bytes, so 4194304 - 33 - 1 = 4194270 letters are added and the newline
    // makes exactly 4194304. The size is read before append changes the array. One more byte, as
    // in the "too large" case, is refused.
    atLimit.append(QByteArray(4194304 - atLimit.size() - 1, 'x')).append('\n');
    // Each plan has one reason to be refused, so the message shows which check fired. "header
    // only" has capitals and spaces around its column names and still gets past the column check
    // to the complaint about missing tests. "no log directory" is a good plan that lacks only the
    // folder.
    const struct {
        const char *label;
        QByteArray text; // empty: no file at all
        bool logDir;
        const char *expected; // empty: it opens
    } cases[] = {
        {"missing", QByteArray(), true, "Test Plan Load Error: File does not exist"},
        {"too large", atLimit + "y", true, "Test Plan Load Error: Exceeds maximum permitted plan file size"},
        {"at the limit", atLimit, true, ""},
        {"unclosed quote", "name,action,amount\n\"t1,sale,1.00\n", true, "Error: Plan data cannot be parsed"},
        {"no amount column", "name,action,total\nt1,sale,1.00\n", true, "Error: Plan data is invalid"},
        {"header only", "Name , Action , Amount\n", true, "Error: Plan does not have any tests"},
        {"no log directory", "name,action,amount\nt1,sale,1.00\n", false, "Error: Must have log directory"},
        {"no valid rows", "name,action,amount\n# t1,sale,1.00\n,sale,2.00\n", true,
         "Error: Test plan does not have any valid tests"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Without this, last() below could find a message left by the previous case.
        prompter_.shown.clear();
        w = &open({{"location", QLatin1String(kPlanNowhere)}});
        if (c.logDir) {
            // Setting the text from code does not emit editingFinished, so the new folder is
            // applied by calling setLogDir directly.
            get<QLineEdit>("logDir")->setText(logs_.path());
            w->setLogDir();
        }
        const QString path =
            c.text.isEmpty() ? files_.filePath(QStringLiteral("absent.csv")) : planFile("plan.csv", c.text);
        w->openTestPlan(path);
        if (*c.expected == '\0') {
            EXPECT_TRUE(w->testPlanMode());
            EXPECT_EQ(table()->rowCount(), 1);
            // The plan that opens has one row, as the long comment line is no test, and the
            // refusal checks below do not apply to it.
            continue;
        }
        ASSERT_FALSE(prompter_.shown.isEmpty());
        EXPECT_EQ(s(prompter_.shown.last()), c.expected);
        EXPECT_FALSE(w->testPlanMode());
        EXPECT_TRUE(w->testPlanPath().isEmpty());
        // An open plan disables this box, so a refused one must leave it usable.
        EXPECT_TRUE(get<QComboBox>("ordanelAction")->isEnabled());
    }
}

TEST_F(PlanTest, TableFromAPlanWithCapitalsAndItsResults) {
    // Capitals in the header; a comment row, a row with an empty first cell
    // and a nameless row are not tests; two rows share "dup".
    const QString path =
        planFile("Certification Run.csv", "ACTION,NAME,AMOUNT,O_Action,Outcome,LaneID,Notes\n"
                                          "sale,dup,1.00,,AUTH,7,\n"
                                          "  # sale,commented,1.00\n"
                                          ",nofirst,1.00\n"
                                          "sale,,1.00\n"
                                          "return,maybe,2.00,txnquick,,,\n"
                                          "sale,failed,3.00,,\"line 1\n\nline 2\",,\n"
                                          "sale,dup,4.00\n"
                                          "sale,fresh,\n");
    // The capitals in "PASS" and the blanks around the comment are deliberate: the row must still
    // turn green and show the comment trimmed. The one file serves both rows named "dup".
    writeResult("dup", R"({"status": "PASS", "comments": " looks fine ", "timestamp": 1700000000})");
    // A status that is none of the known words counts as unknown: the row is blue and the Select
    // Unknown button picks it.
    writeResult("maybe", R"({"status": "maybe", "comments": "", "timestamp": 0})");
    writeResult("failed", R"({"status": "Fail", "comments": "", "timestamp": 0})");
    openWindow();
    w->openTestPlan(path);
    ASSERT_TRUE(w->testPlanMode()) << s(prompter_.shown.join('\n'));
    ASSERT_EQ(table()->rowCount(), 5);

    // What the table should hold in columns 1, 2, 4 and 8. Where the plan leaves O_Action empty,
    // or the row ends before it, "txnrequest" is filled in; only "maybe" names its own. The
    // comment row, the row with an empty first cell and the nameless row leave five of eight.
    const struct {
        const char *name, *oAction, *amount;
        QColor colour; // invalid: no background
        const char *comments;
    } rows[] = {
        {"dup", "txnrequest", "1.00", Qt::green, "looks fine"},
        {"maybe", "txnquick", "2.00", Qt::blue, ""},
        {"failed", "txnrequest", "3.00", Qt::red, ""},
        {"dup", "txnrequest", "4.00", Qt::green, "looks fine"},
        {"fresh", "txnrequest", "", QColor(), ""},
    };
    for (int r = 0; r < 5; r++) {
        SCOPED_TRACE(r);
        EXPECT_EQ(s(cell(r, 1)), rows[r].name);
        EXPECT_EQ(s(cell(r, 2)), rows[r].oAction);
        EXPECT_EQ(s(cell(r, 4)), rows[r].amount);
        EXPECT_EQ(s(cell(r, 8)), rows[r].comments);
        const QBrush bg = table()->item(r, 0)->background();
        // A brush that was never set still reports a colour, so the row without a result is
        // checked by its style instead.
        if (rows[r].colour.isValid())
            EXPECT_EQ(bg.color(), rows[r].colour);
        else
            EXPECT_EQ(bg.style(), Qt::NoBrush);
        EXPECT_FALSE(checked(r));
    }
    // Tool tips: the judgement's time, and a multi-line cell by paragraph.
    EXPECT_EQ(
        table()->item(0, 0)->toolTip(),
        QDateTime::fromSecsSinceEpoch(1700000000).toLocalTime().toString(QStringLiteral("M/d/yy h:mm ap")));
    // A timestamp of 0 stands for a test that was never run, so there is no time to show.
    EXPECT_TRUE(table()->item(1, 0)->toolTip().isEmpty());
    // Each line break becomes one space in the cell, so the blank line between leaves two. The
    // tool tip drops the blank line and makes a paragraph of each remaining one.
    EXPECT_EQ(s(cell(2, 7)), "line 1  line 2");
    EXPECT_EQ(s(table()->item(2, 7)->toolTip()), "<p>line 1</p><p>line 2</p>");

    // Plan mode: the file's base name, fixed flags and action, the plan tab.
    EXPECT_EQ(s(get<QLabel>("testPlanFilename")->text()), "Certification Run");
    EXPECT_EQ(s(get<QLineEdit>("ordanelFlags")->text()), "DEVICEONLY|EXTERNALSELECT");
    EXPECT_EQ(s(get<QComboBox>("ordanelAction")->currentText()), "txnquick");
    EXPECT_FALSE(get<QComboBox>("ordanelAction")->isEnabled());
    EXPECT_EQ(get<QStackedWidget>("Actions")->currentIndex(), OrdanelTester::TestPlanPage);
    EXPECT_EQ(s(planLabel()), "Selected: 0/5");

    // The Select buttons, and the count as boxes are ticked.
    click("testPlanSelectAll");
    // The Select buttons add to what is ticked and untick nothing: after Select All, picking the
    // passed tests leaves all five checked.
    click("testPlanSelectPassed");
    EXPECT_EQ(checkedRows().size(), 5);
    EXPECT_EQ(s(planLabel()), "Selected: 5/5");
    const struct {
        const char *button;
        QStringList rows;
    } selects[] = {
        {"testPlanSelectPassed", {"dup", "dup"}},
        {"testPlanSelectFailed", {"failed"}},
        {"testPlanSelectUnknown", {"maybe"}},
        {"testPlanSelectNotRun", {"fresh"}},
    };
    for (const auto &sel : selects) {
        SCOPED_TRACE(sel.button);
        // Since the buttons only add, the boxes are cleared before each one so that its own choice
        // shows.
        click("testPlanDeselectAll");
        EXPECT_EQ(s(planLabel()), "Selected: 0/5");
        click(sel.button);
        EXPECT_EQ(checkedRows(), sel.rows);
        EXPECT_EQ(s(planLabel()), QStringLiteral("Selected: %1/5").arg(sel.rows.size()).toStdString());
    }

    // Lane ids the plan does not give are drawn anew at every load.
    EXPECT_EQ(s(cell(0, 5)), "7");
    // Row 1 leaves its lane id empty, so it holds a drawn one of eight characters, while row 0
    // keeps the "7" from the plan. Both values are kept to compare with those after the reload.
    const QString lane = cell(1, 5), order = cell(1, 6);
    EXPECT_EQ(lane.size(), 8);
    w->loadTestPlan();
    EXPECT_EQ(s(cell(0, 5)), "7");
    EXPECT_NE(cell(1, 5), lane);
    EXPECT_NE(cell(1, 6), order);

    w->closeTestPlan();
    EXPECT_FALSE(w->testPlanMode());
    EXPECT_TRUE(get<QComboBox>("ordanelAction")->isEnabled());
    EXPECT_EQ(get<QStackedWidget>("Actions")->currentIndex(), OrdanelTester::ParametersPage);
}

TEST_F(PlanTest, AnotherLogFolderShowsItsResultsAndAProfileKeepsThePlan) {
    const QString path = planFile("kept.csv", "name,action,amount\nchip,sale,1.00\n");
    openWindow(QLatin1String(kPlanNowhere), path);
    ASSERT_TRUE(w->testPlanMode());
    EXPECT_EQ(table()->item(0, 0)->background().style(), Qt::NoBrush);

    QTemporaryDir other;
    QFile result(other.filePath(QStringLiteral("chip.json")));
    ASSERT_TRUE(result.open(QIODevice::WriteOnly));
    result.write(R"({"status": "Fail", "comments": "", "timestamp": 0})");
    // Closed here so that the text has left the buffer before the window reads the file.
    result.close();
    get<QLineEdit>("logDir")->setText(other.path());
    // The change of folder alone has to colour the row; the plan is not opened again.
    w->setLogDir();
    EXPECT_EQ(table()->item(0, 0)->background().color(), QColor(Qt::red));

    // Stands in for the question about the profile's name: true means that the user accepted, and
    // the name is handed back through the reference.
    w->askProfileName = [](const QString &, QString &name) {
        name = QStringLiteral("with plan");
        return true;
    };
    w->saveProfile();
    // The plan is closed first, so plan mode afterwards can only come from the profile. The row is
    // red again because its result lies in the second folder.
    w->closeTestPlan();
    ASSERT_FALSE(w->testPlanMode());
    w->loadProfile(QStringLiteral("with plan"));
    EXPECT_TRUE(w->testPlanMode());
    EXPECT_EQ(w->testPlanPath(), path);
    EXPECT_EQ(table()->item(0, 0)->background().color(), QColor(Qt::red));
}

TEST_F(PlanTest, ContextMenuCommentsStatusAndLogs) {
    openWindow(QLatin1String(kPlanNowhere),
               planFile("p.csv", "name,action,amount\nchip,sale,1.00\nother,sale,2.00\n"));
    ASSERT_TRUE(w->testPlanMode());

    // Without a result file: editing comments makes one, unknown and never run.
    prompter_.answer = [](QDialog &d) {
        // The answer is called for whatever dialog comes up, so a dialog other than the comments
        // editor is rejected and not filled in.
        auto *dialog = qobject_cast<TestCommentsDialog *>(&d);
        if (!dialog)
            return int(QDialog::Rejected);
        dialog->findChild<QPlainTextEdit *>(QStringLiteral("commentsEdit"))
            ->setPlainText(QStringLiteral("a\nb"));
        return int(QDialog::Accepted);
    };
    menu(0, QStringLiteral("Edit Comments"));
    // The recorded entries use "-" for a separator, "(off)" for an entry that cannot be chosen and
    // "/" for one inside a submenu. Both logs are off because neither file exists yet.
    EXPECT_EQ(prompter_.menuEntries,
              QStringList({"Copy Comments to Clipboard", "Edit Comments", "-", "Open Quo Log (off)",
                           "Open KXL Log (off)", "-", "Set Status", "Set Status/Unknown", "Set Status/Pass",
                           "Set Status/Fail", "Set Status/Not Run"}));
    EXPECT_EQ(s(prompter_.shown.last()), "Test Comments: ");
    QJsonObject r = result(QStringLiteral("chip"));
    EXPECT_EQ(s(r.value("status").toString()), "Unknown");
    EXPECT_EQ(s(r.value("comments").toString()), "a\nb");
    // The default of -1 tells a timestamp stored as 0 from one that is absent, which would
    // otherwise read as 0 too.
    EXPECT_EQ(r.value("timestamp").toInteger(-1), 0);
    EXPECT_EQ(s(cell(0, 8)), "a b");

    // A status keeps the comments (as the cell shows them, once edited).
    prompter_.answer = nullptr;
    menu(0, QStringLiteral("Set Status/Pass"));
    r = result(QStringLiteral("chip"));
    EXPECT_EQ(s(r.value("status").toString()), "Pass");
    // The line break survives in the file although the cell shows "a b", so setting a status must
    // not write the cell's one-line text back.
    EXPECT_EQ(s(r.value("comments").toString()), "a\nb");
    EXPECT_EQ(table()->item(0, 0)->background().color(), QColor(Qt::green));
    // A status given first makes a file without comments.
    menu(1, QStringLiteral("Set Status/Fail"));
    EXPECT_EQ(s(result(QStringLiteral("other")).value("status").toString()), "Fail");
    EXPECT_EQ(s(result(QStringLiteral("other")).value("comments").toString()), "");

    menu(0, QStringLiteral("Copy Comments to Clipboard"));
    // The clipboard gets the one-line form from the cell, not the text with its line break from
    // the file.
    EXPECT_EQ(s(QApplication::clipboard()->text()), "a b");

    // The log entries open the test's own logs once they exist.
    QFile(logPath(QStringLiteral("chip_kxl.txt"))).open(QIODevice::WriteOnly);
    menu(0, QStringLiteral("Open KXL Log"));
    // The entries are worked out anew each time the menu opens: the log just created can now be
    // chosen while the other stays off.
    EXPECT_TRUE(prompter_.menuEntries.contains(QStringLiteral("Open Quo Log (off)")));
    ASSERT_EQ(prompter_.opened.size(), 1);
    EXPECT_EQ(prompter_.opened[0].toLocalFile(), logPath(QStringLiteral("chip_kxl.txt")));
}

TEST_F(PlanTest, DeleteDataRemovesTheCheckedTestsLogsAndResult) {
    openWindow();
    w->openTestPlan(planFile("p.csv", "name,action,amount\nchip,sale,1.00\nkeep,sale,2.00\n"));
    ASSERT_TRUE(w->testPlanMode());
    // The six files that Delete Data removes for a test. With the receipt picture each test has
    // seven, so the two tests make the 14 counted after the cancelled attempt.
    const QStringList suffixes = {"_req.txt", "_rsp.txt", "_rct.txt", "_quo.txt", "_kxl.txt", ".json"};
    // The receipt's picture is not among the data deleted.
    for (const char *name : {"chip", "keep"})
        QFile(logPath(QLatin1String(name) + QStringLiteral("_rct.png"))).open(QIODevice::WriteOnly);
    for (const char *name : {"chip", "keep"})
        for (const QString &suffix : suffixes)
            QFile(logPath(QLatin1String(name) + suffix)).open(QIODevice::WriteOnly);

    // Nothing checked; then cancelled: nothing goes.
    click("testPlanDeleteData");
    // The confirmation comes first and the empty selection is noticed only after it was accepted,
    // so both messages appear, in this order.
    EXPECT_EQ(s(prompter_.shown.join('|')),
              "CONFIRM DELETION: This will delete all log data for the selected tests!\n\nDo you with to "
              "proceed?|Error: No tests selected");
    check(0, true);
    // Cancel is answered for this one click only; the answer is taken away again before the
    // deletion that should go through.
    prompter_.answer = [](QDialog &) { return int(QMessageBox::Cancel); };
    click("testPlanDeleteData");
    prompter_.answer = nullptr;
    EXPECT_EQ(QDir(logs_.path()).entryList(QDir::Files).size(), 14);

    click("testPlanDeleteData");
    for (const QString &suffix : suffixes) {
        EXPECT_FALSE(QFile::exists(logPath(QStringLiteral("chip") + suffix))) << s(suffix);
        EXPECT_TRUE(QFile::exists(logPath(QStringLiteral("keep") + suffix))) << s(suffix);
    }
    EXPECT_TRUE(QFile::exists(logPath(QStringLiteral("chip_rct.png"))));
    EXPECT_TRUE(QFile::exists(logPath(QStringLiteral("keep_rct.png"))));
}

TEST_F(PlanTest, ReportShowsAndSavesNamesAndCommentsAsWritten) {
    openWindow();
    // The name holds characters that mean something in markup, and the comment does too. They must
    // come through the report unchanged, and the same name has to find the result file.
    writeResult(
        "a<b & c",
        R"({"status": "Pass", "comments": "x < y & z: the amount on the receipt was right and the card was read by chip", "timestamp": 1})");
    w->openTestPlan(planFile("R&D <plan>.csv", "name,action,amount\n"
                                               "a<b & c,sale,1.00\n"
                                               "plain,sale,2.00\n"
                                               "unchecked,sale,3.00\n"));
    ASSERT_TRUE(w->testPlanMode());

    click("testPlanGenerateReport");
    EXPECT_EQ(s(prompter_.shown.last()), "Error: No tests selected");

    check(0, true);
    check(1, true);
    QString shownText, proposed;
    const QString saveTo = logPath(QStringLiteral("report.txt"));
    // Called twice, one call inside the other: saving from the report dialog opens the file
    // dialog, which comes back here. The proposed path is read before selectFile replaces the
    // selection.
    prompter_.answer = [&](QDialog &d) {
        if (auto *report = qobject_cast<TestReportDialog *>(&d)) {
            shownText = report->reportText();
            report->doButtonSave();
            return int(QDialog::Rejected);
        }
        if (auto *save = qobject_cast<QFileDialog *>(&d)) {
            proposed = save->selectedFiles().value(0);
            save->selectFile(saveTo);
            return int(QDialog::Accepted);
        }
        return int(QDialog::Rejected);
    };
    click("testPlanGenerateReport");

    // Each status line 72 wide; comments wrapped at 60 under a 4-space indent, the last line of a
    // comment at the margin.
    const std::string expected = "R&D <plan>\n\n"
                                 "a<b & c " +
                                 std::string(53, '.') +
                                 "    Passed \n"
                                 "    x < y & z: the amount on the receipt was right and the\n"
                                 "card was read by chip\n"
                                 "plain " +
                                 std::string(55, '.') + "   *Not Run";
    // The status lines add up to 72: 8 for the name and its space, 53 dots and 11 for "    Passed
    // ", then 6 + 55 + 11 for "plain". The first comment line is 58 wide with its indent; "card"
    // would make it 63, over the limit of 60, and so starts the next line.
    EXPECT_EQ(s(shownText), expected);
    EXPECT_EQ(s(proposed), s(saveTo));
    EXPECT_EQ(slurp(saveTo.toStdString()), expected);
}

/* Runs against a real ordanel (with a shared secret) and payment server. */
const char *const kScenario = R"({"credentials": {"users": [{"username": "clerk", "password": "pw"}]}})";
const char *const kPlanSecret = "plan-secret";

// The services are started once and shared by the tests of this suite, while each test gets its
// own window and folders. A run goes from ticking rows through Send to awaitJudging, then a
// verdict and Next, or Retry or Stop.
class PlanRuns : public PlanTest {
  protected:
    // The secret written to the configuration here is the one SetUp types into the window; the two
    // have to agree, as do the user name and password with the scenario.
    static void SetUpTestSuite() {
        bed_ = std::make_unique<testbed::ServiceBed>(
            kScenario,
            std::string("\n[standin]\nenabled = no\n\n[ordanel]\nsharedsecret = ") + kPlanSecret + "\n");
    }
    static void TearDownTestSuite() { bed_.reset(); }

    void SetUp() override {
        PlanTest::SetUp();
        ASSERT_TRUE(bed_->svc.running()) << bed_->svc.output();
        openWindow(QStringLiteral("localhost:%1").arg(bed_->svc.port), QString(),
                   QString::fromStdString(bed_->svc.cert));
        QCoreApplication::processEvents();
        w->setReplyTimeout(120);
        get<QLineEdit>("quorvanUsername")->setText(QStringLiteral("clerk"));
        get<QLineEdit>("quorvanPassword")->setText(QStringLiteral("pw"));
        get<QLineEdit>("ordanelSharedSecret")->setText(QLatin1String(kPlanSecret));
    }
    // The clock is set for the whole process. Restoring it here also covers a test that an
    // assertion ended early, so the next one does not start on a stopped clock.
    void TearDown() override {
        Q_clock_set_real();
        PlanTest::TearDown();
    }

    QString page() { return get<QStackedWidget>("screens")->currentWidget()->objectName(); }
    /* A test's answer is on the plan result page and its request has ended. */
    bool awaitJudging() {
        // Both conditions are needed: the page alone does not show that the request has ended, and
        // an idle window may still be on another page. False after 90 seconds means that no answer
        // came.
        return QTest::qWaitFor([&] { return !w->busy() && page() == QLatin1String("testPlanResultPage"); },
                               90000);
    }
    /* Runs every queued test, judging each with verdict. */
    void runAll(const char *verdict) {
        // Expects Send to have been pressed. Next records the ticked verdict and moves the queue
        // on, so the verdict is set before the click. A failed assertion leaves only this helper
        // and the caller carries on.
        while (!w->testPlanQueue().isEmpty()) {
            ASSERT_TRUE(awaitJudging()) << s(page()) << s(get<QTextEdit>("resultEdit")->toPlainText());
            get<QRadioButton>(verdict)->setChecked(true);
            click("testPlanNext");
        }
    }
    /* A key of a test's request or response log. */
    std::string logged(const QString &name, const char *suffix, const char *key) {
        const QString text =
            QString::fromStdString(slurp(logPath(name + QLatin1String(suffix)).toStdString()));
        const QRegularExpression line(QStringLiteral("^%1 *= (.*)$").arg(QLatin1String(key)),
                                      QRegularExpression::MultilineOption);
        const QRegularExpressionMatch m = line.match(text);
        return m.hasMatch() ? s(m.captured(1)) : "<absent>";
    }

    static std::unique_ptr<testbed::ServiceBed> bed_;
};

std::unique_ptr<testbed::ServiceBed> PlanRuns::bed_;

TEST_F(PlanRuns, SplitSalePairsAcrossARequestAndEachTestGetsItsKeys) {
    // The refund sits between the two halves of the split sale, so pairing cannot rely on the
    // tests being neighbours. The empty cells matter as well: they must leave their key out of the
    // request.
    w->openTestPlan(planFile("split.csv",
                             "name,o_action,action,amount,outcome\n"
                             "start,txnstart,SALE,,AUTH\n"
                             "refund,txnrequest,return,1.50,AUTH for the refund: the customer's receipt\n"
                             "finish,txnfinish,,5.00,AUTH\n"
                             "ping,ping,,,\n"
                             "mixed,TxnQuick,,,\n"));
    ASSERT_TRUE(w->testPlanMode());
    click("testPlanSelectAll");
    click("send");
    ASSERT_TRUE(awaitJudging());
    EXPECT_EQ(s(planLabel()), "Test: 1/5");
    EXPECT_EQ(s(get<QTextEdit>("testPlanExpectedOutcome")->toPlainText()), "AUTH");
    EXPECT_TRUE(get<QRadioButton>("testPlanDispositionUnknown")->isChecked());
    // The next test ahead, its long outcome continued under the labels.
    const std::string next = s(get<QTextEdit>("testPlanNextEdit")->toPlainText());
    EXPECT_EQ(next.find("Name:     refund\nAction:   return\nAmount:   1.50\nLane ID:  "), 0u) << next;
    // The outcome is cut after 30 characters, which with the 10 of the label makes a line of 40,
    // even in the middle of a word. The rest goes on at the margin.
    EXPECT_NE(next.find("\nStatus:   Not Run\nOutcome:  AUTH for the refund: the custo\nmer's receipt"),
              std::string::npos)
        << next;
    runAll("testPlanDispositionPass");
    EXPECT_EQ(s(get<QTextEdit>("testPlanNextEdit")->toPlainText()), "None");
    EXPECT_EQ(s(prompter_.shown.last()), "Done: All test plans run");
    EXPECT_EQ(s(page()), "inputPage");

    const std::string id = logged(QStringLiteral("start"), "_req.txt", "o_id");
    EXPECT_NE(id, "<absent>");
    // The finish takes over the id of the start although the refund, with an id of its own, was
    // sent in between.
    EXPECT_EQ(logged(QStringLiteral("finish"), "_req.txt", "o_id"), id);
    EXPECT_NE(logged(QStringLiteral("refund"), "_req.txt", "o_id"), id);
    // Keys expected in each logged request. The receipt key goes out for txnrequest and txnfinish
    // but not for txnstart or ping, nor for "TxnQuick", whose capitals are kept.
    const struct {
        const char *test, *key, *value;
    } keys[] = {
        {"start", "nsf", "yes"},
        {"start", "o_flags", "DEVICEONLY|EXTERNALSELECT"},
        {"start", "amount", "<absent>"},
        {"start", "o_rcpt", "<absent>"},
        {"refund", "nsf", "<absent>"},
        {"refund", "ordernum", "<absent>"},
        {"refund", "amount", "1.50"},
        {"refund", "o_rcpt", "type=plain;use_merch_lang=no"},
        {"finish", "action", "<absent>"},
        {"finish", "o_rcpt", "type=plain;use_merch_lang=no"},
        {"ping", "o_action", "ping"},
        {"ping", "o_rcpt", "<absent>"},
        // A plan's receipt actions are the three, written as they are.
        {"mixed", "o_action", "TxnQuick"},
        {"mixed", "o_rcpt", "<absent>"},
    };
    for (const auto &k : keys)
        EXPECT_EQ(logged(QLatin1String(k.test), "_req.txt", k.key), k.value) << k.test << " " << k.key;
    // The order number is generated, so only its presence can be checked.
    EXPECT_NE(logged(QStringLiteral("start"), "_req.txt", "ordernum"), "<absent>");
    for (const char *name : {"start", "refund", "finish", "ping", "mixed"}) {
        const QJsonObject r = result(QLatin1String(name));
        EXPECT_EQ(s(r.value("status").toString()), "Pass") << name;
        EXPECT_GT(r.value("timestamp").toInteger(), 0) << name;
    }
    // Nothing queued is left checked.
    EXPECT_TRUE(checkedRows().isEmpty());
}

TEST_F(PlanRuns, RetryResendsTheIdWithAFreshSignature) {
    w->openTestPlan(planFile("retry.csv", "name,o_action,action,amount\nping,ping,,\n"));
    ASSERT_TRUE(w->testPlanMode());
    click("testPlanSelectAll");
    click("send");
    ASSERT_TRUE(awaitJudging());
    // Read before Retry, because the second attempt replaces the log under the same name.
    const std::string id = logged(QStringLiteral("ping"), "_req.txt", "o_id");
    const std::string sequence = logged(QStringLiteral("ping"), "_req.txt", "o_req_sequence");
    ASSERT_NE(sequence, "<absent>");
    get<QPlainTextEdit>("testPlanComments")->setPlainText(QStringLiteral("first try"));
    click("testPlanRetry");
    // Retry stores the typed comments at once, before the new answer arrives, and the result page
    // shows them again afterwards.
    EXPECT_EQ(s(result(QStringLiteral("ping")).value("comments").toString()), "first try");
    ASSERT_TRUE(awaitJudging());
    EXPECT_EQ(logged(QStringLiteral("ping"), "_req.txt", "o_id"), id);
    EXPECT_NE(logged(QStringLiteral("ping"), "_req.txt", "o_req_sequence"), sequence);
    EXPECT_EQ(s(get<QPlainTextEdit>("testPlanComments")->toPlainText()), "first try");
    click("testPlanStop");
    EXPECT_EQ(s(page()), "inputPage");
}

TEST_F(PlanRuns, ACaptureFailureComesInTheErrorBoxAfterTheTestsAnswer) {
    w->openTestPlan(planFile("capture.csv", "name,o_action,action,amount\nping,ping,,\n"));
    ASSERT_TRUE(w->testPlanMode());
    // The payment server's log, asked where nothing listens.
    w->setQadmin(QStringLiteral("qa"), QStringLiteral("pw"), QStringLiteral("127.0.0.1"), 1);
    prompter_.shown.clear();
    QString pageWhenBoxed;
    prompter_.answer = [&](QDialog &) {
        // Notes which page is showing at the moment the box opens, which proves that the answer
        // was displayed before the error.
        pageWhenBoxed = page();
        return int(QMessageBox::Ok);
    };
    click("testPlanSelectAll");
    click("send");
    ASSERT_TRUE(awaitJudging());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompter_.shown.isEmpty(); }, 20000));
    // Leaves time for a second box to appear, so that the count of one means something.
    QTest::qWait(50);
    ASSERT_EQ(prompter_.shown.size(), 1) << s(prompter_.shown.join('|'));
    EXPECT_EQ(s(prompter_.shown[0]).rfind("Error: Quorvan logging error:\n", 0), 0u) << s(prompter_.shown[0]);
    EXPECT_EQ(s(pageWhenBoxed), "testPlanResultPage");
    EXPECT_EQ(s(w->statusBar()->currentMessage()), "");
    // The failure also clears the log host, while the test itself still has its successful answer.
    EXPECT_TRUE(w->qadminHost().isEmpty());
    EXPECT_EQ(logged(QStringLiteral("ping"), "_rsp.txt", "o_errorcode"), "SUCCESS");
    click("testPlanStop");
}

TEST_F(PlanRuns, ATestIsSignedWhenItIsSentNotWhenSendWasPressed) {
    w->openTestPlan(planFile("late.csv", "name,o_action,action,amount\nping,ping,,\nversion,version,,\n"));
    ASSERT_TRUE(w->testPlanMode());
    click("testPlanSelectAll");
    // The tester's clock runs 70 s behind the service's when Send is
    // pressed (kept moving: the client's waits read it too)...
    const int64_t behind = QDateTime::currentMSecsSinceEpoch() - 70000;
    Q_clock_set_manual(behind);
    QElapsedTimer real;
    real.start();
    // Holds how much real time was already passed on, so each tick adds only the difference: at 5
    // ms and then 11 ms the clock moves by 5 and by 6.
    int64_t moved = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        Q_clock_advance_ms(real.elapsed() - moved);
        moved = real.elapsed();
    });
    ticker.start(5);
    click("send");
    ASSERT_TRUE(awaitJudging());
    EXPECT_LE(std::stoll(logged(QStringLiteral("ping"), "_req.txt", "o_req_timestamp")), behind / 1000 + 60);
    // ...and has caught up before the version request goes out.
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    Q_clock_set_ms(now + (real.elapsed() - moved));
    click("testPlanNext");
    ASSERT_TRUE(awaitJudging());
    // A signature made when Send was pressed would carry a time about 70 seconds before this one.
    EXPECT_GE(std::stoll(logged(QStringLiteral("version"), "_req.txt", "o_req_timestamp")), now / 1000);
    EXPECT_EQ(logged(QStringLiteral("version"), "_rsp.txt", "o_errorcode"), "SUCCESS");
    click("testPlanNext");
}

TEST_F(PlanRuns, StopAfterTwoOfFiveLeavesTheRestCheckedForTheNextSend) {
    w->openTestPlan(planFile("five.csv", "name,o_action,action,amount\n"
                                         "p1,ping,,\np2,ping,,\np3,ping,,\np4,ping,,\np5,ping,,\n"));
    ASSERT_TRUE(w->testPlanMode());
    click("testPlanSelectAll");
    click("send");
    ASSERT_TRUE(awaitJudging());
    get<QRadioButton>("testPlanDispositionFail")->setChecked(true);
    click("testPlanNext");
    ASSERT_TRUE(awaitJudging());
    EXPECT_EQ(s(planLabel()), "Test: 2/5");
    // Stopped while the second answer waits for a verdict: that test is stored as Unknown and
    // unticked, since it has run. The third has no result file and stays ticked.
    click("testPlanStop");
    EXPECT_EQ(s(page()), "inputPage");
    EXPECT_EQ(checkedRows(), QStringList({"p3", "p4", "p5"}));
    EXPECT_EQ(s(planLabel()), "Selected: 3/5");
    EXPECT_EQ(s(result(QStringLiteral("p1")).value("status").toString()), "Fail");
    EXPECT_EQ(s(result(QStringLiteral("p2")).value("status").toString()), "Unknown");
    EXPECT_TRUE(result(QStringLiteral("p3")).isEmpty());
    EXPECT_EQ(table()->item(0, 0)->background().color(), QColor(Qt::red));

    // Send goes on with the three left.
    click("send");
    ASSERT_TRUE(awaitJudging());
    // The count starts over with the new run and covers only the tests sent this time, so p3 is
    // the first of three.
    EXPECT_EQ(s(planLabel()), "Test: 1/3");
    EXPECT_EQ(s(get<QGroupBox>("testPlanResultBox")->title()), "five - p3");
    click("testPlanStop");
}

} // namespace
