/* The dialogs that let the operator pick one row of a list the service
 * returned: stored transactions (CSVDialog), open tabs with the amounts to
 * close or update them with (TabsDialog) and open batches with the way to
 * settle them (SettleDialog).  Each is run with exec() and read only when
 * accepted. */
#ifndef ORDANELTESTER_PICK_DIALOGS_H
#define ORDANELTESTER_PICK_DIALOGS_H

#include "csv_table_model.h"

#include <QDialog>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>

class QTableView;

namespace Ui {
class CSVDialog;
class TabsDialog;
class SettleDialog;
} // namespace Ui

/* The first selected row of view as its model's map (empty without one). */
CSVTableModel::Row selectedRow(const QTableView *view, const CSVTableModel &model);

class CSVDialog : public QDialog {
    Q_OBJECT
  public:
    CSVDialog(const QList<CSVTableModel::Row> &rows, const QStringList &headings, QWidget *parent = nullptr);
    ~CSVDialog() override;
    /* The selected row, keys lower-cased; empty when none is selected. */
    CSVTableModel::Row getData() const;

  private:
    std::unique_ptr<Ui::CSVDialog> ui;
    CSVTableModel model_;
};

class TabsDialog : public QDialog {
    Q_OBJECT
  public:
    static const QStringList headers;

    explicit TabsDialog(const QList<CSVTableModel::Row> &rows, QWidget *parent = nullptr);
    ~TabsDialog() override;
    /* "ttid" of the selected tab with "amount", "examount" (tip) and "tax"
     * from the fields that are not empty; empty without a selected tab. */
    QHash<QString, QString> getData() const;

  private:
    std::unique_ptr<Ui::TabsDialog> ui;
    CSVTableModel model_;
};

class SettleDialog : public QDialog {
    Q_OBJECT
  public:
    /* rows: maps of "batch", "sub", "status", "trans" and "amount". */
    explicit SettleDialog(const QList<QHash<QString, QString>> &rows, QWidget *parent = nullptr);
    ~SettleDialog() override;
    /* Batch and sub of the selected row; ("-1", "-1") without one. */
    QPair<QString, QString> getBatch() const;
    bool isForceSettle() const;

  private:
    std::unique_ptr<Ui::SettleDialog> ui;
};

#endif
