/* The Common Actions buttons, the flags field's editor and the Parameters
 * table's buttons. */
#include "form_dialogs.h"
#include "ordanel_tester.h"
#include "pick_dialogs.h"
#include "prompter.h"

#include "ui_ordanel_tester.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTableWidgetItem>
#include <QToolButton>

namespace {

using Rows = QList<QPair<QString, QString>>;

// Callers draw one number per request. Where both o_id and ordernum are filled, a single call
// supplies both, because two calls would give the order two different numbers.
QString fresh() {
    return QString::number(my_rand());
}

} // namespace

// Each row pairs a button with a slot that takes no arguments, so a new builder needs one more row
// and the order of rows does not matter. Call this once, after the ui is built: the pointers are
// copied here, and a second call would connect each button again and run its builder twice per
// click.
void OrdanelTester::connectBuilders() {
    const struct {
        QPushButton *button;
        void (OrdanelTester::*slot)();
    } buttons[] = {
        {ui->saleBtn, &OrdanelTester::fillSale},
        {ui->preauthBtn, &OrdanelTester::fillPreauth},
        {ui->returnBtn, &OrdanelTester::fillReturn},
        {ui->preauthcompleteBtn, &OrdanelTester::fillPreauthcomplete},
        {ui->reversalBtn, &OrdanelTester::fillReversal},
        {ui->voidBtn, &OrdanelTester::fillVoid},
        {ui->quickSaleStartBtn, &OrdanelTester::fillQuickSaleStart},
        {ui->quickSaleFinishBtn, &OrdanelTester::fillQuickSaleFinish},
        {ui->tabOpenBtn, &OrdanelTester::fillTabOpen},
        {ui->standinTotalsBtn, &OrdanelTester::fillStandinTotals},
        {ui->settleBtn, &OrdanelTester::fillSettle},
        {ui->tabCloseBtn, &OrdanelTester::fillTabClose},
        {ui->tabUpdateBtn, &OrdanelTester::fillTabUpdate},
        {ui->standinRespBtn, &OrdanelTester::fillStandinResp},
        {ui->standinListBtn, &OrdanelTester::fillStandinList},
        {ui->uploadFileBtn, &OrdanelTester::fillUploadFile},
        {ui->kvsAdd, &OrdanelTester::KVSAdd},
        {ui->kvsEdit, &OrdanelTester::KVSEdit},
        {ui->kvsRemove, &OrdanelTester::KVSRemove},
        {ui->kvsClear, &OrdanelTester::KVSClear},
    };
    for (const auto &b : buttons)
        connect(b.button, &QPushButton::clicked, this, b.slot);
    // These two stay out of the table because their sender or signal differs: a tool button's
    // click, and the table's change of selection.
    connect(ui->ordanelFlagsSelect, &QToolButton::clicked, this, &OrdanelTester::FlagsEdit);
    connect(ui->kvsTable, &QTableWidget::itemSelectionChanged, this, &OrdanelTester::KVSSetEditable);
    // Nothing is selected yet and no selection signal has fired, so the starting state is set by
    // hand. KVSSetEditable keeps it up to date from then on.
    ui->kvsEdit->setEnabled(false);
}

// Replaces the whole Parameters table and sends nothing, so whatever the user had typed there is
// gone. An empty list of rows leaves an empty table.
void OrdanelTester::fillTable(const QString &action, const Rows &rows) {
    // findText answers -1 when no entry has exactly this text. The action then stays as it was,
    // but the rows are still filled in.
    const int index = ui->ordanelAction->findText(action, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0)
        ui->ordanelAction->setCurrentIndex(index);
    // Going through zero rows deletes the old items first, so no cell or selection of the earlier
    // request survives into the new one.
    ui->kvsTable->setRowCount(0);
    ui->kvsTable->setRowCount(int(rows.size()));
    for (int r = 0; r < rows.size(); r++) {
        // The table takes ownership of each item, so nothing here deletes them.
        ui->kvsTable->setItem(r, 0, new QTableWidgetItem(rows[r].first));
        ui->kvsTable->setItem(r, 1, new QTableWidgetItem(rows[r].second));
    }
}

/* Plain builders. */

void OrdanelTester::fillPayment(const QString &action, const QString &paymentAction, bool lane) {
    // With lastAmount_ "5.00" and n "123", fillSale gives action=sale, amount=5.00, o_id=123,
    // ordernum=123, laneid=1, nsf=yes. fillReturn passes lane as false and stops after ordernum.
    const QString n = fresh();
    Rows rows{{QStringLiteral("action"), paymentAction}};
    // Only txnquick carries its amount from the start. A txnstart request has no amount row, and
    // fillQuickSaleFinish asks for the amount later.
    if (action == QLatin1String("txnquick"))
        rows << qMakePair(QStringLiteral("amount"), lastAmount_);
    rows << qMakePair(QStringLiteral("o_id"), n) << qMakePair(QStringLiteral("ordernum"), n);
    if (lane)
        rows << qMakePair(QStringLiteral("laneid"), QStringLiteral("1"))
             << qMakePair(QStringLiteral("nsf"), QStringLiteral("yes"));
    fillTable(action, rows);
}

void OrdanelTester::fillSale() {
    fillPayment(QStringLiteral("txnquick"), QStringLiteral("sale"), true);
}

void OrdanelTester::fillPreauth() {
    fillPayment(QStringLiteral("txnquick"), QStringLiteral("preauth"), true);
}

void OrdanelTester::fillReturn() {
    fillPayment(QStringLiteral("txnquick"), QStringLiteral("return"), false);
}

void OrdanelTester::fillQuickSaleStart() {
    fillPayment(QStringLiteral("txnstart"), QStringLiteral("sale"), true);
}

// The completion goes out as the action "force" on an earlier transaction. lastTransId_ is taken
// as it stands, so while it is empty the ttid row is empty too.
void OrdanelTester::fillPreauthcomplete() {
    fillTable(QStringLiteral("passthrough"),
              {{QStringLiteral("action"), QStringLiteral("force")}, {QStringLiteral("ttid"), lastTransId_}});
}

void OrdanelTester::fillReversal() {
    fillTable(QStringLiteral("passthrough"), {{QStringLiteral("action"), QStringLiteral("reversal")},
                                              {QStringLiteral("ttid"), lastTransId_}});
}

void OrdanelTester::fillVoid() {
    fillTable(QStringLiteral("passthrough"),
              {{QStringLiteral("action"), QStringLiteral("void")}, {QStringLiteral("ttid"), lastTransId_}});
}

// The second half of fillQuickSaleStart. It names the order by lastId_ instead of drawing a fresh
// number, since a new o_id would not match the one already started. An empty amount leaves the
// action and the table untouched.
void OrdanelTester::fillQuickSaleFinish() {
    const QString amount = prompt::getText(this, QStringLiteral("Enter Amount"), QStringLiteral("Amount"));
    if (amount.isEmpty())
        return;
    fillTable(QStringLiteral("txnfinish"),
              {{QStringLiteral("amount"), amount}, {QStringLiteral("o_id"), lastId_}});
}

// One number serves as o_id and ordernum, as in fillPayment, but the operation goes in o_tab and
// there is no amount row.
void OrdanelTester::fillTabOpen() {
    const QString n = fresh();
    fillTable(QStringLiteral("tab"), {{QStringLiteral("o_tab"), QStringLiteral("open")},
                                      {QStringLiteral("o_id"), n},
                                      {QStringLiteral("ordernum"), n},
                                      {QStringLiteral("laneid"), QStringLiteral("1")},
                                      {QStringLiteral("nsf"), QStringLiteral("yes")}});
}

void OrdanelTester::fillStandinTotals() {
    fillTable(QStringLiteral("standin"), {{QStringLiteral("o_standin"), QStringLiteral("totals")}});
}

/* Pick builders. */

bool OrdanelTester::runListRequest(const Rows &keys, const QString &signAction,
                                   QList<QHash<QString, QString>> &rows, QStringList &headings) {
    // Gets a list for the pick builders. On false the error has already been shown, so callers
    // just return and must not set a page of their own. True means the request ran, and rows may
    // still be empty, which each caller has to check.
    Q_CONN conn = nullptr;
    unsigned long trans = 0;
    QString error;
    // A failed setup has shown its error already.
    if (!setupSingleTrans(conn, trans, error, true, true))
        return false;
    LegacyRequest request;
    request.adopt(conn, trans);
    for (const auto &kv : keys)
        request.add(kv.first, kv.second);
    request.addAll(credentials_);
    // signAction has to be the same name that keys carries under o_action. Each caller here passes
    // the pair together, such as "tab" with "tab", and a new one must do the same.
    addSharedSecret_conn(conn, trans, signAction, fresh());
    // Unlike a failed setup, a failed run has not been shown yet, so the error is put on the done
    // page here.
    if (!runSingleTrans(conn, trans, true, error)) {
        request.release();
        setDonePage(error);
        return false;
    }
    rows = parseStandinLists(conn, trans, headings);
    return true;
}

// Asks for the batches, lets the user pick one and fills in the request that settles it. The
// settle itself is not sent from here.
void OrdanelTester::fillSettle() {
    QList<CSVTableModel::Row> rows;
    QStringList headings;
    if (!runListRequest({{QStringLiteral("o_action"), QStringLiteral("passthrough")},
                         {QStringLiteral("action"), QStringLiteral("admin")},
                         {QStringLiteral("admin"), QStringLiteral("bt")}},
                        QStringLiteral("passthrough"), rows, headings))
        return;
    // The reply's column names are turned into the short keys handed to the dialog. A column the
    // reply lacks becomes an empty text and the batch is still listed.
    QList<QHash<QString, QString>> batches;
    for (const CSVTableModel::Row &row : rows)
        batches << QHash<QString, QString>{
            {QStringLiteral("batch"), row.value(QStringLiteral("batchnum"))},
            {QStringLiteral("sub"), row.value(QStringLiteral("sub"))},
            {QStringLiteral("status"), row.value(QStringLiteral("status"))},
            {QStringLiteral("trans"), row.value(QStringLiteral("totaltransnum"))},
            {QStringLiteral("amount"), row.value(QStringLiteral("totaltransamount"))}};
    // Stays empty when the dialog is cancelled or the table was filled. setDonePage is called in
    // those cases as well.
    QString message;
    if (batches.isEmpty()) {
        message = QStringLiteral("No open batches");
    } else {
        SettleDialog dialog(batches, this);
        if (prompter().exec(dialog) == QDialog::Accepted) {
            // "-1" in either half means no batch was picked. Without this test it would be filled
            // in as a real batch number.
            const QPair<QString, QString> batch = dialog.getBatch();
            if (batch.first == QLatin1String("-1") || batch.second == QLatin1String("-1")) {
                message = QStringLiteral("No batch selected");
            } else {
                // For batch 12 and sub 0, a plain settle gives action=settle, batch=12, sub=0. A
                // forced one gives action=admin, admin=forcesettle, batch=12, sub=0.
                Rows fill;
                if (dialog.isForceSettle())
                    fill << qMakePair(QStringLiteral("action"), QStringLiteral("admin"))
                         << qMakePair(QStringLiteral("admin"), QStringLiteral("forcesettle"));
                else
                    fill << qMakePair(QStringLiteral("action"), QStringLiteral("settle"));
                fill << qMakePair(QStringLiteral("batch"), batch.first)
                     << qMakePair(QStringLiteral("sub"), batch.second);
                fillTable(QStringLiteral("passthrough"), fill);
            }
        }
    }
    setDonePage(message);
}

// Shared by close and update, which differ only in the o_tab value put into the filled request.
void OrdanelTester::fillTabPick(const QString &tabAction) {
    QList<CSVTableModel::Row> rows;
    QStringList headings;
    if (!runListRequest({{QStringLiteral("o_action"), QStringLiteral("tab")},
                         {QStringLiteral("o_tab"), QStringLiteral("list")}},
                        QStringLiteral("tab"), rows, headings))
        return;
    QString message;
    if (rows.isEmpty()) {
        message = QStringLiteral("No open Pendras");
    } else {
        TabsDialog dialog(rows, this);
        if (prompter().exec(dialog) == QDialog::Accepted) {
            QHash<QString, QString> chosen = dialog.getData();
            if (chosen.isEmpty()) {
                message = QStringLiteral("No Pendra selected");
            } else {
                // The request carries every field the dialog returned, not just an id. insert
                // replaces an o_tab already among them, so tabAction wins.
                chosen.insert(QStringLiteral("o_tab"), tabAction);
                // Key order, as the request shows them.
                QMap<QString, QString> sorted;
                // A QHash has no dependable order, so the same choice could fill the table
                // differently each time. Copying into a QMap sorts it: ttid, amount and o_tab come
                // out as amount, o_tab, ttid.
                for (auto it = chosen.cbegin(); it != chosen.cend(); ++it)
                    sorted.insert(it.key(), it.value());
                Rows fill;
                for (auto it = sorted.cbegin(); it != sorted.cend(); ++it)
                    fill << qMakePair(it.key(), it.value());
                fillTable(QStringLiteral("tab"), fill);
            }
        }
    }
    setDonePage(message);
}

void OrdanelTester::fillTabClose() {
    fillTabPick(QStringLiteral("close"));
}

void OrdanelTester::fillTabUpdate() {
    fillTabPick(QStringLiteral("update"));
}

// Of the chosen row only o_ttid is used, and it goes into the new request under the name ttid.
void OrdanelTester::fillStandinResp() {
    QList<CSVTableModel::Row> rows;
    QStringList headings;
    if (!runListRequest({{QStringLiteral("o_action"), QStringLiteral("standin")},
                         {QStringLiteral("o_standin"), QStringLiteral("listresp")}},
                        QStringLiteral("standin"), rows, headings))
        return;
    QString message;
    if (rows.isEmpty()) {
        message = QStringLiteral("No results");
    } else {
        CSVDialog dialog(rows, headings, this);
        if (prompter().exec(dialog) == QDialog::Accepted) {
            const CSVTableModel::Row chosen = dialog.getData();
            if (chosen.isEmpty())
                message = QStringLiteral("No items selected");
            else
                fillTable(QStringLiteral("standin"),
                          {{QStringLiteral("o_standin"), QStringLiteral("getresp")},
                           {QStringLiteral("ttid"), chosen.value(QStringLiteral("o_ttid"))}});
        }
    }
    setDonePage(message);
}

// Unlike the other pick builders this one leaves the table alone and sends a second request
// itself. An empty list ends before that, so nothing is forwarded.
void OrdanelTester::fillStandinList() {
    QList<CSVTableModel::Row> rows;
    QStringList headings;
    if (!runListRequest({{QStringLiteral("o_action"), QStringLiteral("standin")},
                         {QStringLiteral("o_standin"), QStringLiteral("list")}},
                        QStringLiteral("standin"), rows, headings))
        return;
    if (rows.isEmpty()) {
        setDonePage(QStringLiteral("No results"));
        return;
    }
    // The list is shown for a look only: however it is closed, the stored
    // transactions are forwarded next.
    CSVDialog dialog(rows, headings, this);
    prompter().exec(dialog);

    // The forward needs a connection and transaction of its own, since those of the list request
    // stayed inside runListRequest.
    Q_CONN conn = nullptr;
    unsigned long trans = 0;
    QString error;
    if (!setupSingleTrans(conn, trans, error, true, true))
        return;
    LegacyRequest send;
    send.adopt(conn, trans);
    send.add(QStringLiteral("o_action"), QStringLiteral("standin"));
    send.add(QStringLiteral("o_standin"), QStringLiteral("send"));
    send.addAll(credentials_);
    addSharedSecret_conn(conn, trans, QStringLiteral("standin"), fresh());
    const bool ok = runSingleTrans(conn, trans, false, error);
    // Whatever came back is shown: a failed forward must not look like success.
    QString outcome = error;
    // Only fields present in the reply get a line. With code "AUTH" and verbiage "OK" but no
    // o_errorcode, the outcome is "code: AUTH" and "verbiage: OK" on two lines.
    if (ok) {
        QStringList lines;
        for (const char *key : {"code", "o_errorcode", "verbiage"})
            if (send.has(key))
                lines << QStringLiteral("%1: %2").arg(QLatin1String(key), send.value(key));
        outcome = lines.join(QLatin1Char('\n'));
    }
    // Released only after the reply's fields have been read into outcome.
    send.release();
    setDonePage(outcome);
}

// Sends at once instead of leaving a filled table for the user to send. Each early return before
// that sends nothing.
void OrdanelTester::fillUploadFile() {
    const QString start = lastUploadDir_.isEmpty() ? QDir::homePath() : lastUploadDir_;
    const QString path = prompt::getOpenFileName(
        this, QStringLiteral("Upload File"), start,
        QStringLiteral("All files (*.*);;Images (*.png *.jpg);;Text files (*.txt);;XML files (*.xml);;"
                       "Ingenico files(*.K3Z *.OGZ)"));
    if (path.isEmpty())
        return;
    const QFileInfo info(path);
    // Remembered as soon as a file is chosen, so the next upload starts in this folder even if the
    // user gives up at the name prompt.
    lastUploadDir_ = info.absolutePath();
    const QString name = prompt::getText(this, QStringLiteral("Enter Upload Location"),
                                         QStringLiteral("Filename on device"), info.fileName());
    if (name.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // The whole file is held in memory, and base64 makes it a third larger: 3000 bytes become 4000
    // characters. An empty file gives an empty text and is not sent.
    const QString data = QString::fromLatin1(file.readAll().toBase64());
    if (data.isEmpty())
        return;
    // Picks the action and clears old parameters before doSendKVS, which is handed only the name
    // and the data. The encoded file never goes into a table cell.
    fillTable(QStringLiteral("deviceupload"), {});
    doSendKVS({{QStringLiteral("o_filename"), name}, {QStringLiteral("o_b64data"), data}});
}

// The label doubles as the record that the version is known. After a success later calls return at
// once, while after a failure it is still empty and the next call asks again.
void OrdanelTester::getOrdanelVersion() {
    if (!versionLabel_->text().isEmpty())
        return;
    Q_CONN conn = nullptr;
    unsigned long trans = 0;
    QString error;
    if (!setupSingleTrans(conn, trans, error, false, true))
        return;
    LegacyRequest r;
    r.adopt(conn, trans);
    r.add(QStringLiteral("o_action"), QStringLiteral("version"));
    addSharedSecret_conn(conn, trans, QStringLiteral("version"), fresh());
    if (runSingleTrans(conn, trans, false, error))
        versionLabel_->setText(QStringLiteral("%1 - %2").arg(QStringLiteral("Ordanel"), r.value("verbiage")));
    r.release();
    setInputPage();
}

/* Flags and Parameters. */

void OrdanelTester::FlagsEdit() {
    FlagsDialog dialog(ui->ordanelFlags->text(), this);
    if (prompter().exec(dialog) == QDialog::Accepted)
        ui->ordanelFlags->setText(dialog.getFlags());
}

void OrdanelTester::KVSInsert(const QString &key, const QString &value) {
    addKVSRow(key, value);
}

void OrdanelTester::KVSAdd() {
    KVDialog dialog(QString(), QString(), this);
    if (prompter().exec(dialog) == QDialog::Accepted)
        KVSInsert(dialog.key(), dialog.value());
}

void OrdanelTester::KVSEdit() {
    // Only the row of the first selected item is edited, however many are selected. first() must
    // not be called on an empty list, hence the check.
    const QList<QTableWidgetItem *> selected = ui->kvsTable->selectedItems();
    if (selected.isEmpty())
        return;
    const int row = selected.first()->row();
    // item() is null for a cell that was never given an item, and such a cell is shown as empty
    // text.
    auto text = [&](int column) {
        const QTableWidgetItem *item = ui->kvsTable->item(row, column);
        return item ? item->text() : QString();
    };
    KVDialog dialog(text(0), text(1), this);
    if (prompter().exec(dialog) != QDialog::Accepted)
        return;
    // setItem deletes the item it replaces, so old item pointers must not be used after this.
    ui->kvsTable->setItem(row, 0, new QTableWidgetItem(dialog.key()));
    ui->kvsTable->setItem(row, 1, new QTableWidgetItem(dialog.value()));
}

void OrdanelTester::KVSRemove() {
    const QList<QTableWidgetItem *> selected = ui->kvsTable->selectedItems();
    if (!selected.isEmpty())
        ui->kvsTable->removeRow(selected.first()->row());
}

void OrdanelTester::KVSClear() {
    // Counts down because removing a row moves those below it up. Counting up over rows A, B and C
    // would remove A, then C, and leave B.
    for (int row = ui->kvsTable->rowCount() - 1; row >= 0; row--)
        ui->kvsTable->removeRow(row);
}

// Only the Edit button follows the selection. KVSRemove checks for an empty selection itself.
void OrdanelTester::KVSSetEditable() {
    ui->kvsEdit->setEnabled(!ui->kvsTable->selectedItems().isEmpty());
}
