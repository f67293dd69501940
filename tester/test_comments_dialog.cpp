/*
 * Puts a test's comments into a plain-text editor and returns the editor's current text on
 * request; the caller stores it.
 */
#include "test_comments_dialog.h"

#include "ui_test_comments_dialog.h"

TestCommentsDialog::TestCommentsDialog(const QString &comments, QWidget *parent)
    : QDialog(parent), ui(std::make_unique<Ui::TestCommentsDialog>()) {
    ui->setupUi(this);
    ui->commentsEdit->setPlainText(comments);
}

TestCommentsDialog::~TestCommentsDialog() = default;

QString TestCommentsDialog::getComments() const {
    return ui->commentsEdit->toPlainText();
}
