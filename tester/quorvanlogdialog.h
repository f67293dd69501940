/* The payment-server log capture settings: the qadmin user, its password
 * (never shown back), the server's location and the levels to capture. */
#ifndef ORDANELTESTER_QUORVANLOGDIALOG_H
#define ORDANELTESTER_QUORVANLOGDIALOG_H

#include <QDialog>
#include <QString>

#include <memory>

namespace Ui {
class QuorvanLogDialog;
}

class QuorvanLogDialog : public QDialog {
    Q_OBJECT
  public:
    /* logLevel: '|'-separated level names (any case); unknown ones are ignored. */
    QuorvanLogDialog(const QString &username, const QString &location, const QString &logLevel,
                     QWidget *parent = nullptr);
    ~QuorvanLogDialog() override;

    QString getUsername() const;
    QString getPassword() const;
    QString getLocation() const;
    /* The checked levels in list order, joined with '|'. */
    QString getLogLevel() const;

  private:
    std::unique_ptr<Ui::QuorvanLogDialog> ui;
};

#endif
