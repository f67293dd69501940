/* The two small editors of the input page: the flag words of "o_flags"
 * (FlagsDialog) and one row of the Parameters table (KVDialog). */
#ifndef ORDANELTESTER_FORM_DIALOGS_H
#define ORDANELTESTER_FORM_DIALOGS_H

#include <QDialog>
#include <QString>
#include <QStringList>

#include <memory>

namespace Ui {
class FlagsDialog;
class KVDialog;
} // namespace Ui

class FlagsDialog : public QDialog {
    Q_OBJECT
  public:
    /* The flag words the service knows, in the list's order. */
    static const QStringList words;

    explicit FlagsDialog(const QString &flags, QWidget *parent = nullptr, Qt::WindowFlags f = {});
    ~FlagsDialog() override;
    /* Checks the words named in a '|'-separated text (any case); unknown
     * words are ignored and nothing is unchecked. */
    void setFlags(const QString &flags);
    /* The checked words in list order, joined with '|'. */
    QString getFlags() const;

  private:
    std::unique_ptr<Ui::FlagsDialog> ui;
};

class KVDialog : public QDialog {
    Q_OBJECT
  public:
    KVDialog(const QString &key, const QString &value, QWidget *parent = nullptr, Qt::WindowFlags f = {});
    ~KVDialog() override;
    QString key() const;
    QString value() const;

  private:
    std::unique_ptr<Ui::KVDialog> ui;
};

#endif
