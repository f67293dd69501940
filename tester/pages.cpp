/* Sending a request on its threads, the progress it reports, the customer's
 * external selection, cancelling, and the four pages a request moves
 * through (input, progress, result, test-plan result). */
#include "formatter.h"
#include "ordanel_tester.h"
#include "prompter.h"

#include "ui_ordanel_tester.h"

#include <QAction>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>
#include <QThread>

namespace {

/* The requests whose progress the service can tell. */
bool isTransactionAction(const QString &action) {
    // Case is ignored, so "TXNStart" counts as well. A request without o_action gives an empty
    // text, matches nothing and so runs without a status poller.
    for (const char *a : {"txnrequest", "txnstart", "txnfinish", "txnquick"})
        if (action.compare(QLatin1String(a), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

// Returns the thread unstarted: the caller connects the worker's signals first and then calls
// start(), so no early signal is lost. The worker must have no parent, since moveToThread()
// refuses an object that has one. The thread is a child of the window, which is how busy() finds
// it.
QThread *OrdanelTester::startWorker(QObject *worker) {
    auto *thread = new QThread(this);
    worker->moveToThread(thread);
    connect(thread, SIGNAL(started()), worker, SLOT(doWork()));
    // Direct: the thread must be able to end while the window waits for it.
    connect(worker, SIGNAL(finished()), thread, SLOT(quit()), Qt::DirectConnection);
    // The worker belongs to the ending thread, and Qt still carries out its deferred deletion
    // while that thread finishes. The thread object is deleted later, on the GUI thread.
    connect(worker, SIGNAL(finished()), worker, SLOT(deleteLater()));
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    return thread;
}

bool OrdanelTester::busy() const {
    // A thread that has finished but still awaits deletion counts as idle; one created but not yet
    // started counts as busy.
    for (const QThread *t : findChildren<QThread *>(Qt::FindDirectChildrenOnly))
        if (!t->isFinished())
            return true;
    return false;
}

// The receipt and the selection record of the previous request go first, so that neither the print
// button nor updateSelect() acts on old data.
void OrdanelTester::doSend() {
    printableReceipt_.clear();
    lastSelectRecord_.clear();
    getOrdanelVersion();
    if (testPlanMode_)
        doSendTestPlan();
    else
        doSendTableKVS();
}

void OrdanelTester::doSendTableKVS() {
    doSendKVS(readTableKVS());
}

void OrdanelTester::doSendKVS(const RequestMap &kvs) {
    QString error;
    const RequestMap request = prepareKVS(kvs, error);
    // An empty map is how prepareKVS() reports failure. The error then goes straight to the result
    // handling, and no thread is started.
    if (request.isEmpty()) {
        setResultError(error, QString());
        return;
    }
    // The empty test keeps the test name and notes hidden on the progress page.
    setProgressPage(request, {});
    runTrans(request);
}

// Uses the host, port, credentials and current id held by the window, so the request must have
// been prepared just before. All connections are made before either thread starts.
void OrdanelTester::runTrans(const RequestMap &request) {
    auto *runner = new TransRunner(request, host_, port_, cert_, qadminSettings(), replyTimeout_);
    QThread *thread = startWorker(runner);
    // The request's keys are let go when its thread ends, unless a later
    // request (sent from the result of this one, before its thread was done)
    // holds them by then.
    const quint64 serial = ++requestSerial_;
    // With this window as context the lambda runs on the GUI thread. For example, request 1
    // captures serial 1; if request 2 is sent before that thread ends, requestSerial_ is 2 and the
    // keys stay for request 2.
    connect(thread, &QThread::finished, this, [this, serial] {
        if (serial == requestSerial_)
            clearGlobals();
    });
    // TransRunner has three finished() signals, hence qOverload: four arguments carry an answer,
    // two an error, and the one without arguments ends the thread and stops the poller.
    connect(runner,
            qOverload<const RequestMap &, const RequestMap &, const QString &, const QString &>(
                &TransRunner::finished),
            this, &OrdanelTester::setResult);
    connect(runner, qOverload<const QString &, const QString &>(&TransRunner::finished), this,
            &OrdanelTester::setResultError);
    connect(runner, &TransRunner::badQadmin, this, &OrdanelTester::badQadmin);

    if (isTransactionAction(request.value(QStringLiteral("o_action")))) {
        auto *poller = new StatusRunner(credentials_, currentId_, host_, port_, cert_);
        QThread *pollThread = startWorker(poller);
        connect(poller, &StatusRunner::updateStatus, this, &OrdanelTester::updateStatus);
        connect(poller, &StatusRunner::updateSelect, this, &OrdanelTester::updateSelect);
        connect(runner, qOverload<>(&TransRunner::finished), poller, &StatusRunner::stopStatus);
        pollersStarted_++;
        pollThread->start();
    }
    thread->start();
}

// Nothing listens for the outcome of the cancel here; the request itself still ends through its
// own runner. The button passed in is ignored.
void OrdanelTester::doCancel(QAbstractButton *) {
    startWorker(new CancelRunner(credentials_, currentId_, host_, port_, cert_))->start();
}

void OrdanelTester::updateStatus(const QString &text, bool cancelable) {
    // Visibility is asked relative to the window, so the answer does not depend on the window
    // itself being shown.
    if (ui->cancel->isVisibleTo(this) != cancelable)
        ui->cancel->setVisible(cancelable);
    // An empty text keeps the last status on screen.
    if (!text.isEmpty())
        ui->status->setText(text);
}

// Asks the user to pick from a JSON object and sends the pick's id to the service. With title
// "Card" and a request array holding name "Debit", id "2", the prompt offers "Debit" and
// o_selection is sent as "2".
void OrdanelTester::updateSelect(const QString &record, const QString &selection) {
    if (record == lastSelectRecord_)
        return;
    // Stored before the prompt opens, so that a status reply with the same record delivered
    // meanwhile returns above instead of asking twice.
    lastSelectRecord_ = record;
    const QJsonDocument doc = QJsonDocument::fromJson(selection.toUtf8());
    if (!doc.isObject())
        return;
    const QString title = doc.object().value(QLatin1String("title")).toString();
    QStringList names;
    QHash<QString, QString> ids;
    for (const QJsonValue &v : doc.object().value(QLatin1String("request")).toArray()) {
        const QString name = v.toObject().value(QLatin1String("name")).toString();
        names << name;
        ids.insert(name, v.toObject().value(QLatin1String("id")).toString());
    }
    if (names.isEmpty())
        return;

    bool ok = false;
    const QString chosen = prompt::getItem(this, QStringLiteral("Select"), title, names, &ok);
    const QString id = ids.value(chosen);
    // Not chosen: the next status reply with the same record asks again.
    if (!ok || chosen.isEmpty() || id.isEmpty()) {
        lastSelectRecord_.clear();
        return;
    }

    Q_CONN conn = nullptr;
    unsigned long trans = 0;
    QString error;
    // The last argument keeps to the service already held for the running request instead of
    // reading the form again.
    if (!setupSingleTrans(conn, trans, error, true, false))
        return;
    LegacyRequest r;
    r.adopt(conn, trans);
    r.addAll(credentials_);
    r.add(QStringLiteral("o_action"), QStringLiteral("externalselect"));
    r.add(QStringLiteral("o_id"), currentId_);
    r.add(QStringLiteral("o_selection"), id);
    // The signature covers action and id, so both must equal the o_action and o_id added above.
    addSharedSecret_conn(conn, trans, QStringLiteral("externalselect"), currentId_);
    const bool ran = runSingleTrans(conn, trans, false, error);
    // Two failures end here: the request did not run, and error holds the text, or the service
    // refused it, and its verbiage is shown. Clearing the record lets the next status reply ask
    // again.
    if (!ran || r.value("o_errorcode").compare(QLatin1String("SUCCESS"), Qt::CaseInsensitive) != 0) {
        prompt::critical(
            this, QStringLiteral("Error"),
            QStringLiteral("Failed to set selection: %1").arg(ran ? r.value("verbiage") : error));
        lastSelectRecord_.clear();
    }
}

// Switched off by setProgressPage() and on again by setInputPage(); setResultPage() leaves them as
// they are.
void OrdanelTester::enableRequestActions(bool on) {
    for (QAction *a :
         {ui->actionLoad_Test_Plan, ui->actionClose_Test_Plan, ui->actionSave_Profile,
          ui->menuDelete_Profile->menuAction(), ui->actionRemember_Last, ui->actionQuorvan_Logging})
        a->setEnabled(on);
}

// Escaping comes first, so "<" and "&" in the text show as characters instead of being read as
// markup.
QString OrdanelTester::preformatted(const QString &text) {
    return QStringLiteral("<pre>%1</pre>").arg(text.toHtmlEscaped());
}

void OrdanelTester::setRenameVisible(bool visible) {
    ui->logFilenamePrefixLabel->setVisible(visible);
    ui->logFilename->setVisible(visible);
    ui->renameLogFiles->setVisible(visible);
}

void OrdanelTester::setInputPage() {
    enableRequestActions(true);
    if (!testPlanMode_)
        planStatusLabel_->clear();
    ui->screens->setCurrentIndex(InputPage);
}

// The page is reused by each request, so everything is hidden and emptied before the values of
// this one are shown.
void OrdanelTester::setProgressPage(const RequestMap &request, const testplan_test_t &test) {
    ui->cancel->hide();
    ui->status->clear();
    for (QLabel *l : {ui->statusTest, ui->statusNotes, ui->statusAction, ui->statusAmount}) {
        l->hide();
        l->clear();
    }
    auto show = [](QLabel *l, const QString &text) {
        l->setText(text);
        l->show();
    };
    if (testPlanMode_ && !test.name.isEmpty())
        show(ui->statusTest, test.name);
    if (testPlanMode_ && !test.notes.isEmpty())
        show(ui->statusNotes, test.notes);
    // This is the payment key "action", not o_action; a request without it leaves the label
    // hidden.
    if (request.contains(QStringLiteral("action")))
        show(ui->statusAction, request.value(QStringLiteral("action")));
    if (request.contains(QStringLiteral("amount")))
        show(ui->statusAmount, Formatter::formatReceiptMoney(request.value(QStringLiteral("amount"))));
    for (QWidget *b :
         {ui->testPlanOpenQuoLog, ui->testPlanOpenKXLLog, ui->paramsOpenQuoLog, ui->paramsOpenKXLLog})
        b->hide();
    enableRequestActions(false);
    ui->screens->setCurrentIndex(ProgressPage);
}

void OrdanelTester::setResultPage(bool showRename) {
    // Without a log directory there are no files to rename, whatever the caller asks for.
    const bool rename = showRename && !logDir_.isEmpty();
    setRenameVisible(rename);
    ui->printReceipt->setVisible(!printableReceipt_.isEmpty());
    ui->screens->setCurrentIndex(ResultPage);
}

void OrdanelTester::setDonePage(const QString &error) {
    // No error means there is nothing to show, so the window returns to the input page.
    if (error.isEmpty()) {
        setInputPage();
        return;
    }
    ui->resultEdit->setHtml(preformatted(error));
    setResultPage(false);
}

// Also empties the Parameters table, so rows entered earlier are lost on this switch.
void OrdanelTester::setKVSAction() {
    ui->kvsTable->setRowCount(0);
    setRenameVisible(true);
    ui->Actions->setCurrentIndex(ParametersPage);
}

void OrdanelTester::setTPAction() {
    setRenameVisible(false);
    ui->Actions->setCurrentIndex(TestPlanPage);
}

void OrdanelTester::restart() {
    ui->resultEdit->clear();
    ui->logFilename->clear();
    renamePrefix_.clear();
    // In plan mode the plan is loaded again before the input page is shown.
    if (testPlanMode_)
        loadTestPlan();
    setInputPage();
}
