/* Test plans: opening and closing a plan file, the plan table with each
 * test's last result, the Select buttons, the table's context menu, Delete
 * Data and the report. */
#include "ordanel_tester.h"

#include "json_file.h"
#include "prompter.h"
#include "settings.h"
#include "test_comments_dialog.h"
#include "test_report_dialog.h"

#include "ui_ordanel_tester.h"

#include <corlane/common.h>
#include <corlane/fs.h>
#include <corlane/rand.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QRegularExpression>
#include <QSet>
#include <QSignalBlocker>
#include <QTableWidgetItem>

namespace {

/* A plan file larger than this is refused. */
constexpr size_t kMaxPlanSize = 4194304;

/* The plan table's columns. */
enum PlanColumn {
    // The values are the column numbers given to setItem and item, so the order here is the order
    // on screen. ColCheck matters most: the selection count and the list of tests to run are both
    // taken from that column.
    ColCheck = 0,
    ColName,
    ColOAction,
    ColAction,
    ColAmount,
    ColLaneId,
    ColOrderNum,
    ColOutcome,
    ColComments
};

/* The flags a plan's requests carry: the terminal alone takes the card, and
 * a choice the customer is asked for comes back as a status to answer. */
const char *const kPlanFlags = "DEVICEONLY|EXTERNALSELECT";

// Indexed by the numeric value of testplan_test_status_t, so the order must follow that enum. The
// same words are written to the result files and parsed back by testPlanStatusFromString, so a
// changed text must be changed there too.
const char *const kStatusTexts[] = {"Not Run", "Unknown", "Pass", "Fail"};

// Lets a unique_ptr own the random generator, so that loadTestPlan releases it on each of its
// returns.
struct RandDelete {
    void operator()(Q_rand_t *r) const { Q_rand_destroy(r); }
};

/* One of a test's logs: "<dir>/<name><suffix>.txt". */
QString testLog(const QString &dir, const QString &name, const char *suffix) {
    // Dir "/logs", name "Sale 1" and suffix "_req" give "/logs/Sale 1_req.txt". The three texts go
    // in with a single arg() call, so a "%1" inside a test name is kept as text and not filled in.
    return QStringLiteral("%1/%2%3.txt").arg(dir, name, QLatin1String(suffix));
}

/* A cell of a data row by column name (the header's case does not matter),
 * trimmed; empty when the plan has no such column. */
QString planCell(const Q_csv_t *csv, size_t row, const char *column) {
    const char *cell = Q_csv_cell_by_name(csv, row, column);
    return cell ? QString::fromUtf8(cell).trimmed() : QString();
}

/* A cell that shows its text on one line and the whole of it, a paragraph
 * per line, as its tool tip. */
QTableWidgetItem *testPlanCellWithToolTip(const QString &text) {
    QString shown = text;
    // "Line one\r\nLine two" is shown as "Line one Line two": the carriage return is dropped
    // first, so that a line end of two characters leaves one space.
    shown.remove(QLatin1Char('\r')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    auto *item = new QTableWidgetItem(shown);
    if (text.isEmpty())
        return item;
    QString tip = text;
    tip.remove(QLatin1Char('\r'));
    // Escaping comes before the paragraph tags are put in; the other way round the tags themselves
    // would be escaped and shown as text.
    tip = QStringLiteral("<p>%1</p>")
              .arg(tip.toHtmlEscaped().replace(QLatin1Char('\n'), QLatin1String("</p><p>")));
    // Blank lines would leave gaps in the tip: "a\n\nb" becomes "<p>a</p><p></p><p>b</p>", and the
    // empty middle paragraph is taken out. Text of blanks alone ends up empty here and gets no
    // tool tip.
    static const QRegularExpression emptyParagraph(QStringLiteral("<p>\\s*</p>"));
    tip.remove(emptyParagraph);
    if (!tip.isEmpty())
        item->setToolTip(tip);
    return item;
}

// Colours the check cell by the last verdict. A test that was not run gets an empty brush, which
// leaves the table's own background.
QBrush statusBrush(testplan_test_status_t status) {
    switch (status) {
    case TEST_PASS:
        return QBrush(Qt::green);
    case TEST_FAIL:
        return QBrush(Qt::red);
    case TEST_UNKNOWN:
        return QBrush(Qt::blue);
    default:
        return QBrush();
    }
}

} // namespace

// A value outside the table's four entries reads as "Unknown" instead of indexing past its end.
QString OrdanelTester::testPlanStatusToString(testplan_test_status_t status) {
    const int s = static_cast<int>(status);
    return QLatin1String(s >= 0 && s <= 3 ? kStatusTexts[s] : kStatusTexts[TEST_UNKNOWN]);
}

// Reverses testPlanStatusToString without regard to case. An empty text, as from a result file
// with no status, counts as not run, while a word it does not know becomes TEST_UNKNOWN.
testplan_test_status_t OrdanelTester::testPlanStatusFromString(const QString &text) {
    if (text.isEmpty() || text.compare(QLatin1String("not run"), Qt::CaseInsensitive) == 0)
        return TEST_NOT_RUN;
    if (text.compare(QLatin1String("pass"), Qt::CaseInsensitive) == 0)
        return TEST_PASS;
    if (text.compare(QLatin1String("fail"), Qt::CaseInsensitive) == 0)
        return TEST_FAIL;
    return TEST_UNKNOWN;
}

// The file is found by test name alone, so two rows of the same name share one result, and
// renaming a test in the plan leaves its earlier result behind.
QString OrdanelTester::testPlanResultPath(const QString &name) const {
    return QStringLiteral("%1/%2.json").arg(logDir_, name);
}

// To be called once, after the widgets exist: a second call would connect every signal twice, and
// each tick of a box would then be counted twice.
void OrdanelTester::connectTestPlanSignals() {
    connect(ui->testPlanSelectAll, &QPushButton::clicked, this, &OrdanelTester::testPlanSelectAll);
    connect(ui->testPlanSelectPassed, &QPushButton::clicked, this, &OrdanelTester::testPlanSelectPassed);
    connect(ui->testPlanSelectFailed, &QPushButton::clicked, this, &OrdanelTester::testPlanSelectFailed);
    connect(ui->testPlanSelectUnknown, &QPushButton::clicked, this, &OrdanelTester::testPlanSelectUnknown);
    connect(ui->testPlanSelectNotRun, &QPushButton::clicked, this, &OrdanelTester::testPlanSelectNotRun);
    connect(ui->testPlanDeselectAll, &QPushButton::clicked, this, &OrdanelTester::testPlanDeselectAll);
    connect(ui->testPlanDeleteData, &QPushButton::clicked, this, &OrdanelTester::testPlanDeleteData);
    connect(ui->testPlanGenerateReport, &QPushButton::clicked, this, &OrdanelTester::testPlanGenerateReport);
    connect(ui->testPlanStop, &QPushButton::clicked, this, &OrdanelTester::testPlanStop);
    connect(ui->testPlanRetry, &QPushButton::clicked, this, &OrdanelTester::testPlanRetry);
    connect(ui->testPlanNext, &QPushButton::clicked, this, &OrdanelTester::testPlanNext);
    // The empty path makes openTestPlan ask the operator for the file; a caller that passes a path
    // skips that dialog.
    connect(ui->actionLoad_Test_Plan, &QAction::triggered, this, [this] { openTestPlan(QString()); });
    connect(ui->actionClose_Test_Plan, &QAction::triggered, this, &OrdanelTester::closeTestPlan);
    connect(ui->testPlanTable, &QWidget::customContextMenuRequested, this,
            &OrdanelTester::testPlanContextMenu);
    connect(ui->testPlanTable, &QTableWidget::itemChanged, this, &OrdanelTester::testPlanSetSelectedCount);
}

// Loads a plan in steps that each may give up: choose the file, read it, parse it, check its
// columns, make sure there is a log directory, then fill the table. An open plan is closed first,
// so its queue and tests cannot mix with the new ones. The form is switched to plan mode only at
// the end, when the table has been filled.
void OrdanelTester::openTestPlan(const QString &path) {
    if (testPlanMode_)
        closeTestPlan();
    QString file = path;
    if (file.isEmpty()) {
        file = prompt::getOpenFileName(this, QStringLiteral("Load Test Plan"),
                                       settings_->getLastTestPlanDir(), QString());
        if (file.isEmpty())
            return;
    }
    // Remembered before the file is read, so the next dialog starts in this directory even when
    // this plan turns out to be unusable.
    settings_->setLastTestPlanDir(QFileInfo(file).absolutePath());

    char *data = nullptr;
    size_t len = 0;
    const int rc = Q_fs_file_read_bytes(file.toUtf8().constData(), kMaxPlanSize, &data, &len, nullptr, 0);
    // Takes ownership before the result code is looked at, so every return below frees the buffer.
    // A null pointer is left alone by unique_ptr.
    const std::unique_ptr<char, void (*)(void *)> bytes(data, Q_free);
    if (rc != Q_FS_OK) {
        prompt::critical(this, QStringLiteral("Test Plan Load Error"),
                         rc == Q_FS_NOT_FOUND   ? QStringLiteral("File does not exist")
                         : rc == Q_FS_TOO_LARGE ? QStringLiteral("Exceeds maximum permitted plan file size")
                                                : QStringLiteral("Could not open file"));
        return;
    }
    // The operator is told only that the plan cannot be parsed.
    CsvDoc csv(Q_csv_parse(data, len, ',', '"', Q_CSV_TRIM, nullptr, 0));
    const QString error = QStringLiteral("Error");
    if (!csv) {
        prompt::critical(this, error, QStringLiteral("Plan data cannot be parsed"));
        return;
    }
    // The same case-blind look-up finds the required columns here and the
    // cells later, so a header in capitals is read as it was accepted.
    for (const char *required : {"name", "action", "amount"})
        if (Q_csv_column_index(csv.get(), required) == static_cast<size_t>(-1)) {
            prompt::critical(this, error, QStringLiteral("Plan data is invalid"));
            return;
        }
    // Catches a plan with no rows at all. One whose rows are all remarks or nameless passes here
    // and is turned away by loadTestPlan.
    if (Q_csv_num_rows(csv.get()) == 0) {
        prompt::critical(this, error, QStringLiteral("Plan does not have any tests"));
        return;
    }
    // The directory is needed before loading because each test's last result is read from it. The
    // operator can leave the choice without making one, hence the second look at the field.
    if (ui->logDir->text().isEmpty())
        selectLogDir();
    if (ui->logDir->text().isEmpty()) {
        prompt::critical(this, error, QStringLiteral("Must have log directory"));
        return;
    }

    // Must be in place before loadTestPlan, which reads the member. If that finds no usable test
    // it closes the plan, and the empty pointer afterwards is how this method learns of it.
    testPlanCsv_ = std::move(csv);
    loadTestPlan();
    if (!testPlanCsv_)
        return;

    testPlanPath_ = file;
    const QFileInfo info(file);
    // "refunds.v2.csv" is shown as "refunds". A file called ".csv" has an empty base name, so its
    // suffix "csv" is used instead.
    testPlanName_ = !info.baseName().isEmpty() ? info.baseName()
                    : !info.suffix().isEmpty() ? info.suffix()
                                               : file;
    ui->testPlanFilename->setText(testPlanName_);
    ui->ordanelActionLabel->setEnabled(false);
    ui->ordanelFlagsLabel->setEnabled(false);
    ui->ordanelFlags->setText(QLatin1String(kPlanFlags));
    // The choice is fixed while a plan is open, since doSendTestPlan puts each test's own
    // o_action, or txnrequest, into its request.
    ui->ordanelAction->setCurrentIndex(ui->ordanelAction->findText(QStringLiteral("txnquick")));
    ui->ordanelAction->setEnabled(false);
    setTPAction();
    testPlanMode_ = true;
}

// Also called by loadTestPlan while a plan is still being opened, so it must work before
// testPlanMode_ is set. Resetting testPlanCsv_ is the sign openTestPlan waits for.
void OrdanelTester::closeTestPlan() {
    setKVSAction();
    testPlanCsv_.reset();
    testPlanPath_.clear();
    testPlanName_.clear();
    testPlanTests_.clear();
    runQueue_.clear();
    testPlanMode_ = false;
    ui->ordanelActionLabel->setEnabled(true);
    ui->ordanelFlagsLabel->setEnabled(true);
    ui->ordanelAction->setEnabled(true);
    setInputPage();
}

void OrdanelTester::testPlanClear() {
    // Goes from the last row up, so a removal never shifts the rows still to be removed. The map
    // is keyed by row number and has to be emptied along with the table.
    for (int row = ui->testPlanTable->rowCount() - 1; row >= 0; row--)
        ui->testPlanTable->removeRow(row);
    testPlanTests_.clear();
}

// The fields are reset first, so a test without a readable result file comes out as not run, with
// no comments and time 0. Only the verdict fields are touched; those from the plan stay.
void OrdanelTester::readTestPlanResult(testplan_test_t &test) const {
    test.comments.clear();
    test.time = 0;
    test.status = TEST_NOT_RUN;
    const JsonDoc doc = jsonReadObject(testPlanResultPath(test.name));
    if (!doc)
        return;
    test.comments = jsonText(doc.get(), "comments").trimmed();
    // A timestamp that is not a number converts to 0, which loadTestPlan treats as no known run.
    if (const char *time = Q_json_get_text(doc.get(), "timestamp"))
        test.time = QByteArray(time).toLongLong();
    test.status = testPlanStatusFromString(jsonText(doc.get(), "status"));
}

// Rebuilds the table and testPlanTests_ from the parsed plan and the result files; it is called
// again after whatever changes a result. Ticks are restored from runQueue_ alone: if tests in rows
// 4 and 5 are still queued when a run is stopped, just those two come back checked. The queue is
// emptied at the end, so a reload also ends a run.
void OrdanelTester::loadTestPlan() {
    // Row numbers stay valid over a reload because the same parsed plan is filtered in the same
    // way. They are collected before anything below can clear the queue.
    QSet<int> queued;
    for (const testplan_test_t &t : runQueue_)
        queued.insert(t.row);
    testPlanClear();
    if (!testPlanCsv_)
        return;
    const Q_csv_t *csv = testPlanCsv_.get();
    const std::unique_ptr<Q_rand_t, RandDelete> rng(Q_rand_create(0));

    // Holds the plan rows that are tests, so a table row is an index into this list and not a plan
    // row. With plan rows "#note", "A", blank and "B", table row 0 is plan row 1 and table row 1
    // is plan row 3.
    QList<size_t> rows;
    for (size_t r = 0; r < Q_csv_num_rows(csv); r++) {
        const char *first = Q_csv_cell(csv, r, 0);
        const QString lead = first ? QString::fromUtf8(first).trimmed() : QString();
        // The first cell decides whether a row is a remark, whichever column it belongs to. A row
        // with an empty first cell is skipped even when its name is filled in.
        if (lead.isEmpty() || lead.startsWith(QLatin1Char('#')) || planCell(csv, r, "name").isEmpty())
            continue;
        rows << r;
    }
    if (rows.isEmpty()) {
        prompt::critical(this, QStringLiteral("Error"),
                         QStringLiteral("Test plan does not have any valid tests"));
        closeTestPlan();
        return;
    }

    // Stands in for a lane or order number the plan leaves empty. It is drawn anew at every load,
    // so such a number differs from one load to the next.
    auto randomId = [&] { return QString::number(Q_rand_range(rng.get(), 10000000, 100000000)); };
    QTableWidget *table = ui->testPlanTable;
    int checked = 0;
    {
        // Filling the rows is not the operator ticking boxes.
        const QSignalBlocker quiet(table);
        table->setRowCount(static_cast<int>(rows.size()));
        for (int row = 0; row < rows.size(); row++) {
            const size_t r = rows[row];
            testplan_test_t test;
            test.name = planCell(csv, r, "name");
            test.oAction = planCell(csv, r, "o_action");
            if (test.oAction.isEmpty())
                test.oAction = QStringLiteral("txnrequest");
            test.action = planCell(csv, r, "action");
            test.amount = planCell(csv, r, "amount");
            test.notes = planCell(csv, r, "notes");
            test.expectedOutcome = planCell(csv, r, "outcome");
            test.laneId = planCell(csv, r, "laneid");
            if (test.laneId.isEmpty())
                test.laneId = randomId();
            test.orderNum = planCell(csv, r, "ordernum");
            if (test.orderNum.isEmpty())
                test.orderNum = randomId();
            // Ties the test to its table row, also in the copies put in runQueue_; the next reload
            // uses it to tick the tests left over.
            test.row = row;
            readTestPlanResult(test);

            auto *check = new QTableWidgetItem();
            check->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
            const bool on = queued.contains(row);
            check->setCheckState(on ? Qt::Checked : Qt::Unchecked);
            checked += on ? 1 : 0;
            check->setBackground(statusBrush(test.status));
            if (test.time > 0)
                check->setToolTip(QDateTime::fromSecsSinceEpoch(test.time).toLocalTime().toString(
                    QStringLiteral("M/d/yy h:mm ap")));
            table->setItem(row, ColCheck, check);
            table->setItem(row, ColName, testPlanCellWithToolTip(test.name));
            table->setItem(row, ColOAction, new QTableWidgetItem(test.oAction));
            table->setItem(row, ColAction, new QTableWidgetItem(test.action));
            table->setItem(row, ColAmount, new QTableWidgetItem(test.amount));
            table->setItem(row, ColLaneId, new QTableWidgetItem(test.laneId));
            table->setItem(row, ColOrderNum, new QTableWidgetItem(test.orderNum));
            table->setItem(row, ColOutcome, testPlanCellWithToolTip(test.expectedOutcome));
            table->setItem(row, ColComments, testPlanCellWithToolTip(test.comments));
            testPlanTests_.insert(row, test);
        }
    }
    // Set outright because the blocked signals counted nothing. The call with a null item then
    // changes no count and only brings the status label up to date.
    selectedCount_ = checked;
    testPlanSetSelectedCount(nullptr);
    runQueue_.clear();
}

// Runs after the box has changed, so its new state tells the direction: with 3 of 10 checked,
// clearing one gives 2 and "Selected: 2/10". Changes in other columns refresh the label only.
void OrdanelTester::testPlanSetSelectedCount(QTableWidgetItem *item) {
    const int rows = ui->testPlanTable->rowCount();
    if (item && item->column() == ColCheck)
        selectedCount_ += item->checkState() == Qt::Checked ? 1 : -1;
    selectedCount_ = std::clamp(selectedCount_, 0, rows);
    planStatusLabel_->setText(QStringLiteral("Selected: %1/%2").arg(selectedCount_).arg(rows));
}

// Signals stay on here, so the count follows through itemChanged. Setting a box to the state it
// already has emits nothing, and so is not counted twice. Without uncheckOthers the rows that do
// not match keep their ticks, which lets Select Passed followed by Select Failed add up.
void OrdanelTester::testPlanCheckRows(const std::function<bool(const testplan_test_t &)> &which,
                                      bool uncheckOthers) {
    for (int row = 0; row < ui->testPlanTable->rowCount(); row++) {
        QTableWidgetItem *check = ui->testPlanTable->item(row, ColCheck);
        if (!check)
            continue;
        const auto it = testPlanTests_.constFind(row);
        if (it != testPlanTests_.constEnd() && which(*it))
            check->setCheckState(Qt::Checked);
        else if (uncheckOthers)
            check->setCheckState(Qt::Unchecked);
    }
}

void OrdanelTester::testPlanSelectAll() {
    testPlanCheckRows([](const testplan_test_t &) { return true; }, false);
}

void OrdanelTester::testPlanDeselectAll() {
    testPlanCheckRows([](const testplan_test_t &) { return false; }, true);
}

void OrdanelTester::testPlanSelectPassed() {
    testPlanCheckRows([](const testplan_test_t &t) { return t.status == TEST_PASS; }, false);
}

void OrdanelTester::testPlanSelectFailed() {
    testPlanCheckRows([](const testplan_test_t &t) { return t.status == TEST_FAIL; }, false);
}

void OrdanelTester::testPlanSelectUnknown() {
    testPlanCheckRows([](const testplan_test_t &t) { return t.status == TEST_UNKNOWN; }, false);
}

void OrdanelTester::testPlanSelectNotRun() {
    testPlanCheckRows([](const testplan_test_t &t) { return t.status == TEST_NOT_RUN; }, false);
}

// Returns copies in table order, which is plan order. The run can fill in their requests and
// verdicts without altering testPlanTests_.
QList<testplan_test_t> OrdanelTester::testPlanCheckedTests() const {
    QList<testplan_test_t> tests;
    for (int row = 0; row < ui->testPlanTable->rowCount(); row++) {
        const QTableWidgetItem *check = ui->testPlanTable->item(row, ColCheck);
        const auto it = testPlanTests_.constFind(row);
        if (check && check->checkState() == Qt::Checked && it != testPlanTests_.constEnd())
            tests << *it;
    }
    return tests;
}

// Merges into the stored result: a field whose use flag is false keeps the value on file, and the
// argument beside it is ignored. A test with no result file starts from "Unknown" rather than "Not
// Run", so adding a comment alone to such a test stores it as "Unknown".
void OrdanelTester::writeTestPlanResult(const QString &name, testplan_test_status_t status, bool useStatus,
                                        const QString &comments, bool useComments, int64_t time,
                                        bool useTime) {
    if (name.isEmpty())
        return;
    testplan_test_t old;
    old.name = name;
    if (QFile::exists(testPlanResultPath(name)))
        readTestPlanResult(old);
    else
        old.status = TEST_UNKNOWN;
    if (useStatus)
        old.status = status;
    if (useComments)
        old.comments = comments;
    if (useTime)
        old.time = time;

    const JsonDoc doc(Q_json_node_create(Q_JSON_OBJECT));
    jsonSetText(doc.get(), "status", testPlanStatusToString(old.status));
    jsonSetText(doc.get(), "comments", old.comments);
    Q_json_set_int(doc.get(), "timestamp", old.time);
    // A result that cannot be written is not reported (the table shows it).
    jsonWriteFile(doc.get(), logDir_, testPlanResultPath(name));
}

void OrdanelTester::testPlanContextMenu(const QPoint &pos) {
    QTableWidget *table = ui->testPlanTable;
    const QTableWidgetItem *at = table->itemAt(pos);
    // There is no item below the last row, and so no test for a menu to act on.
    if (!at)
        return;
    const int row = at->row();
    const QTableWidgetItem *nameItem = table->item(row, ColName);
    const QTableWidgetItem *commentsItem = table->item(row, ColComments);
    const QString name = nameItem ? nameItem->text() : QString();
    const QString comments = commentsItem ? commentsItem->text() : QString();
    auto logExists = [&](const char *suffix) { return QFile::exists(testLog(logDir_, name, suffix)); };

    QMenu menu(this);
    QAction *copy = menu.addAction(QStringLiteral("Copy Comments to Clipboard"));
    QAction *edit = menu.addAction(QStringLiteral("Edit Comments"));
    menu.addSeparator();
    QAction *quo = menu.addAction(QStringLiteral("Open Quo Log"));
    quo->setEnabled(logExists("_quo"));
    QAction *kxl = menu.addAction(QStringLiteral("Open KXL Log"));
    kxl->setEnabled(logExists("_kxl"));
    menu.addSeparator();
    QMenu *statusMenu = menu.addMenu(QStringLiteral("Set Status"));
    // These are the only entries given data, and that is how the last branch below tells them from
    // the rest. A new entry needs its own branch, or data that really is a status.
    for (testplan_test_status_t s : {TEST_UNKNOWN, TEST_PASS, TEST_FAIL, TEST_NOT_RUN})
        statusMenu->addAction(testPlanStatusToString(s))->setData(static_cast<int>(s));

    // The position is relative to the viewport, not the table with its headers, so it is mapped
    // from there. Closing the menu without a choice gives null.
    QAction *chosen = prompter().popup(menu, table->viewport()->mapToGlobal(pos));
    if (!chosen)
        return;
    if (chosen == copy) {
        QApplication::clipboard()->setText(comments);
    } else if (chosen == edit) {
        TestCommentsDialog dialog(comments, this);
        if (prompter().exec(dialog) != QDialog::Accepted)
            return;
        // Only the comments are replaced; the status and time passed here are placeholders their
        // false flags switch off.
        writeTestPlanResult(name, TEST_UNKNOWN, false, dialog.getComments(), true, 0, false);
        loadTestPlan();
    } else if (chosen == quo) {
        openQuoLog(name);
    } else if (chosen == kxl) {
        openKXLLog(name);
    } else if (chosen->data().isValid()) {
        // Changes the verdict alone, so the comments and the time of the last run survive a status
        // set by hand.
        writeTestPlanResult(name, static_cast<testplan_test_status_t>(chosen->data().toInt()), true,
                            QString(), false, 0, false);
        loadTestPlan();
    }
}

void OrdanelTester::testPlanDeleteData() {
    if (!prompt::confirm(this, QStringLiteral("CONFIRM DELETION"),
                         QStringLiteral("This will delete all log data for the selected tests!\n\n"
                                        "Do you with to proceed?")))
        return;
    // Taken before anything is removed, since the reload at the end rebuilds the rows and their
    // ticks.
    const QList<testplan_test_t> tests = testPlanCheckedTests();
    if (tests.isEmpty()) {
        prompt::critical(this, QStringLiteral("Error"), QStringLiteral("No tests selected"));
        return;
    }
    for (const testplan_test_t &t : tests) {
        // The text logs and the verdict; the receipt's picture stays, as
        // pictures stay out of the log numbering.
        for (const char *suffix : {"_req", "_rsp", "_rct", "_quo", "_kxl"})
            QFile::remove(testLog(logDir_, t.name, suffix));
        // With its result file gone the test reads as not run after the reload. A file that was
        // never there is no error: the outcome of remove is not looked at.
        QFile::remove(testPlanResultPath(t.name));
    }
    loadTestPlan();
}

// The dialog gets copies of the checked tests with the verdicts of the last load, and the log
// directory.
void OrdanelTester::testPlanGenerateReport() {
    const QList<testplan_test_t> tests = testPlanCheckedTests();
    if (tests.isEmpty()) {
        prompt::critical(this, QStringLiteral("Error"), QStringLiteral("No tests selected"));
        return;
    }
    TestReportDialog dialog(testPlanName_, tests, logDir_, this);
    prompter().exec(dialog);
}
