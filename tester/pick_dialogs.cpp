/*
 * Lets the user pick one row from a table and hands the pick back as plain values. Each
 * constructor fills its table from the rows given, and the caller reads the getters once the user
 * has chosen. Two dialogs keep their rows in a CSVTableModel member and share selectedRow(); the
 * settlement dialog puts items straight into a table widget. Without a selection the getters
 * return an empty map or, for a batch, a pair of "-1".
 */
#include "pick_dialogs.h"

#include "ui_csvdialog.h"
#include "ui_settledialog.h"
#include "ui_tabsdialog.h"

#include <QItemSelectionModel>
#include <QTableWidgetItem>

// The view must already show this model: it has no selection model before setModel(), and the
// index is handed to the model as it is. Of several selected rows the first in the list is taken.
CSVTableModel::Row selectedRow(const QTableView *view, const CSVTableModel &model) {
    const QModelIndexList rows = view->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return {};
    return model.getIndexData(rows.first());
}

CSVDialog::CSVDialog(const QList<CSVTableModel::Row> &rows, const QStringList &headings, QWidget *parent)
    : QDialog(parent), ui(std::make_unique<Ui::CSVDialog>()) {
    ui->setupUi(this);
    model_.loadData(rows, headings, false, false);
    ui->csvTable->setModel(&model_);
    // Every heading and cell readable in full (the table scrolls sideways).
    ui->csvTable->resizeColumnsToContents();
}

CSVDialog::~CSVDialog() = default;

CSVTableModel::Row CSVDialog::getData() const {
    return selectedRow(ui->csvTable, model_);
}

const QStringList TabsDialog::headers = {
    QStringLiteral("ttid"),     QStringLiteral("cardholdername"), QStringLiteral("account"),
    QStringLiteral("amount"),   QStringLiteral("examount"),       QStringLiteral("when"),
    QStringLiteral("ordernum"), QStringLiteral("comments"),
};

TabsDialog::TabsDialog(const QList<CSVTableModel::Row> &rows, QWidget *parent)
    : QDialog(parent), ui(std::make_unique<Ui::TabsDialog>()) {
    ui->setupUi(this);
    model_.loadData(rows, headers, true, false);
    ui->csvTable->setModel(&model_);
    ui->csvTable->resizeColumnsToContents();
    // This is the number of rows, not a sum of their amounts.
    ui->totalLbl->setText(QString::number(rows.size()));
}

TabsDialog::~TabsDialog() = default;

// For ttid "42", amount "10.00", tip "2.00" and no tax the result is ttid, amount and examount,
// without a tax key. The texts are passed on as typed.
QHash<QString, QString> TabsDialog::getData() const {
    const QString ttid = selectedRow(ui->csvTable, model_).value(QStringLiteral("ttid"));
    if (ttid.isEmpty())
        return {};
    QHash<QString, QString> out{{QStringLiteral("ttid"), ttid}};
    const struct {
        const char *key;
        const QLineEdit *field;
    } amounts[] = {{"amount", ui->amountEdit}, {"examount", ui->tipEdit}, {"tax", ui->taxEdit}};
    for (const auto &a : amounts)
        if (!a.field->text().isEmpty())
            out.insert(QLatin1String(a.key), a.field->text());
    return out;
}

SettleDialog::SettleDialog(const QList<QHash<QString, QString>> &rows, QWidget *parent)
    : QDialog(parent), ui(std::make_unique<Ui::SettleDialog>()) {
    ui->setupUi(this);
    static const char *const columns[] = {"batch", "sub", "status", "trans", "amount"};
    ui->settleTable->setRowCount(int(rows.size()));
    // The table takes ownership of the items. A key absent from a row gives an empty cell. The 5
    // must match the length of columns.
    for (int r = 0; r < rows.size(); r++)
        for (int c = 0; c < 5; c++)
            ui->settleTable->setItem(r, c, new QTableWidgetItem(rows[r].value(QLatin1String(columns[c]))));
}

SettleDialog::~SettleDialog() = default;

// A selected row with batch "12" and sub "1" gives ("12", "1").
QPair<QString, QString> SettleDialog::getBatch() const {
    const QModelIndexList rows = ui->settleTable->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return {QStringLiteral("-1"), QStringLiteral("-1")};
    const int r = rows.first().row();
    auto cell = [&](int c) {
        const QTableWidgetItem *item = ui->settleTable->item(r, c);
        return item ? item->text() : QString();
    };
    // Cells 0 and 1 are batch and sub only through the order of columns in the constructor.
    return {cell(0), cell(1)};
}

bool SettleDialog::isForceSettle() const {
    return ui->forceSettle->isChecked();
}
