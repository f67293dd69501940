/* The report of a selection of tests: a dotted status line per test with
 * its comments wrapped beneath, shown and saved as plain text. */
#ifndef ORDANELTESTER_TEST_REPORT_DIALOG_H
#define ORDANELTESTER_TEST_REPORT_DIALOG_H

#include "testplan.h"

#include <QDialog>
#include <QList>
#include <QString>

#include <memory>

class QAbstractButton;

namespace Ui {
class TestReportDialog;
}

class TestReportDialog : public QDialog {
    Q_OBJECT
  public:
    /* title: the plan's name (none: no title lines); logDir: where Save
     * proposes "report.txt". */
    TestReportDialog(const QString &title, const QList<testplan_test_t> &tests, const QString &logDir,
                     QWidget *parent = nullptr);
    ~TestReportDialog() override;

    /* The report's text, as shown and as saved. */
    static QString genReport(const QString &title, const QList<testplan_test_t> &tests);
    QString reportText() const;

  public slots:
    void doButton(QAbstractButton *button);
    void doButtonSave();

  private:
    std::unique_ptr<Ui::TestReportDialog> ui;
    QString logDir_;
};

#endif
