/* Test plan runs: the checked tests queued by Send, each sent in turn and
 * judged by the operator on the plan result page (Next, Retry, Stop), the
 * judgement kept in the test's result file, and the next test shown ahead. */
#include "formatter.h"
#include "ordanel_tester.h"
#include "prompter.h"

#include "ui_ordanel_tester.h"

#include <corlane/clock.h>

#include <QDateTime>
#include <QLabel>

namespace {

/* The payment actions that move money now: they get "nsf" and an order
 * number of their own. */
bool isChargeAction(const QString &action) {
    for (const char *a : {"sale", "redemption", "cashout", "preauth", "incremental"})
        if (action.compare(QLatin1String(a), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

bool isService(const QString &oAction, const char *name) {
    return oAction.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

} // namespace

void OrdanelTester::doSendTestPlan() {
    runTotal_ = 0;
    QString error;
    const RequestMap common = sendParamCommon(error);
    if (common.isEmpty()) {
        setResultError(error, QString());
        return;
    }
    runQueue_.clear();
    for (testplan_test_t test : testPlanCheckedTests()) {
        RequestMap &p = test.params;
        p = common;
        p.insert(QStringLiteral("o_id"), QString::number(my_rand()));
        if (!test.action.isEmpty())
            p.insert(QStringLiteral("action"), test.action);
        if (isChargeAction(test.action)) {
            p.insert(QStringLiteral("nsf"), QStringLiteral("yes"));
            p.insert(QStringLiteral("ordernum"), QString::number(my_rand()));
        }
        if (!test.amount.isEmpty())
            p.insert(QStringLiteral("amount"), test.amount);
        const QString oAction = test.oAction.isEmpty() ? QStringLiteral("txnrequest") : test.oAction;
        p.insert(QStringLiteral("o_action"), oAction);

        // A txnfinish completes the latest txnstart before it, of this run
        // or an earlier one.
        if (isService(oAction, "txnstart")) {
            lastPaymentAction_ = test.action;
            lastId_ = p.value(QStringLiteral("o_id"));
        } else if (isService(oAction, "txnfinish")) {
            p.insert(QStringLiteral("o_id"), lastId_);
        } else {
            lastPaymentAction_.clear();
        }
        // No signature yet: the service takes one only while it is fresh,
        // and a test may be sent minutes after Send (or again by Retry).
        runQueue_ << test;
        runTotal_++;
    }
    if (runQueue_.isEmpty())
        setDonePage(QStringLiteral("No tests selected"));
    else
        runTestPlan();
}

void OrdanelTester::runTestPlan() {
    if (runQueue_.isEmpty()) {
        prompt::critical(this, QStringLiteral("Error"), QStringLiteral("No tests to run"));
        setInputPage();
        return;
    }
    planStatusLabel_->setText(
        QStringLiteral("Test: %1/%2").arg(runTotal_ - runQueue_.size() + 1).arg(runTotal_));
    // The status and cancel requests go where the form says now.
    QString error;
    if (!populateGlobals(error)) {
        setDonePage(error);
        return;
    }

    testplan_test_t &test = runQueue_.first();
    RequestMap &p = test.params;
    QString id = p.value(QStringLiteral("o_id"));
    if (id.isEmpty()) {
        id = QString::number(my_rand());
        p.insert(QStringLiteral("o_id"), id);
    }
    currentId_ = id;
    const QString oAction = p.value(QStringLiteral("o_action"));
    if (oAction == QLatin1String("txnfinish"))
        lastId_ = id;
    // A plan's tests ask for the receipt on the three payment actions only,
    // named as the service names them.
    if ((oAction == QLatin1String("txnrequest") || oAction == QLatin1String("txnquick") ||
         oAction == QLatin1String("txnfinish")) &&
        p.value(QStringLiteral("o_rcpt")).isEmpty())
        p.insert(QStringLiteral("o_rcpt"), QStringLiteral("type=plain;use_merch_lang=no"));

    // Signed as it leaves, over its final o_id: a Retry gets a fresh one.
    RequestMap request = p;
    addSharedSecret(request);
    setProgressPage(request, test);
    runTrans(request);
}

void OrdanelTester::writeLogTestPlan() {
    if (runQueue_.isEmpty())
        return;
    const testplan_test_status_t status = ui->testPlanDispositionFail->isChecked()   ? TEST_FAIL
                                          : ui->testPlanDispositionPass->isChecked() ? TEST_PASS
                                                                                     : TEST_UNKNOWN;
    // Kept in the queued test too: a Retry shows the operator's comments again.
    testplan_test_t &test = runQueue_.first();
    test.status = status;
    test.comments = ui->testPlanComments->toPlainText();
    test.time = Q_time();
    writeTestPlanResult(test.name, test.status, true, test.comments, true, test.time, true);
}

void OrdanelTester::testPlanNext() {
    writeLogTestPlan();
    if (!runQueue_.isEmpty())
        runQueue_.removeFirst();
    if (!runQueue_.isEmpty()) {
        runTestPlan();
        return;
    }
    prompt::information(this, QStringLiteral("Done"), QStringLiteral("All test plans run"));
    loadTestPlan();
    setInputPage();
}

void OrdanelTester::testPlanRetry() {
    writeLogTestPlan();
    runTestPlan();
}

void OrdanelTester::testPlanStop() {
    writeLogTestPlan();
    if (!runQueue_.isEmpty())
        runQueue_.removeFirst();
    // The tests left stay checked, so Send goes on with them.
    loadTestPlan();
    setInputPage();
}

void OrdanelTester::fillTestPlanNextInfo() {
    if (runQueue_.size() < 2) {
        ui->testPlanNextEdit->setHtml(QStringLiteral("<pre>None</pre>"));
        return;
    }
    const testplan_test_t &next = runQueue_.at(1);
    QStringList lines;
    auto add = [&](const char *label, const QString &text) {
        if (!text.isEmpty())
            lines << QLatin1String(label) + text;
    };
    // Long texts: the first 30 characters beside the label, the rest
    // wrapped under it.
    auto addLong = [&](const char *label, const QString &text) {
        if (text.isEmpty())
            return;
        QString line = QLatin1String(label) + text.left(30);
        if (text.size() > 30)
            line += QLatin1Char('\n') + Formatter::formatWrapLine(text.mid(30), 10, 40);
        lines << line;
    };
    lines << QStringLiteral("Name:     %1").arg(next.name) << QStringLiteral("Action:   %1").arg(next.action);
    add("Amount:   ", next.amount);
    add("Lane ID:  ", next.laneId);
    add("Ordernum: ", next.orderNum);
    add("Notes:    ", next.notes);
    lines << QStringLiteral("Status:   %1").arg(testPlanStatusToString(next.status));
    if (next.time != 0)
        lines << QStringLiteral("Last Run: %1")
                     .arg(QDateTime::fromSecsSinceEpoch(next.time).toLocalTime().toString(
                         QStringLiteral("MM/dd/yy HH:mm:ss ap")));
    addLong("Comments: ", next.comments);
    addLong("Outcome:  ", next.expectedOutcome);
    ui->testPlanNextEdit->setHtml(preformatted(lines.join(QLatin1Char('\n'))));
}
