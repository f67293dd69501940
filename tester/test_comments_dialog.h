/* Edits one test's comments. */
#ifndef ORDANELTESTER_TEST_COMMENTS_DIALOG_H
#define ORDANELTESTER_TEST_COMMENTS_DIALOG_H

#include <QDialog>
#include <QString>

#include <memory>

namespace Ui {
class TestCommentsDialog;
}

class TestCommentsDialog : public QDialog {
    Q_OBJECT
  public:
    explicit TestCommentsDialog(const QString &comments, QWidget *parent = nullptr);
    ~TestCommentsDialog() override;

    QString getComments() const;

  private:
    /* Ui::TestCommentsDialog is only declared here, so the destructor must be defined in the .cpp
       file, where the type is complete and can be deleted. */
    std::unique_ptr<Ui::TestCommentsDialog> ui;
};

#endif
