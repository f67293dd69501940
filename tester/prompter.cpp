/*
 * Builds each dialog as a real Qt object on the stack, shows it through whichever prompter is
 * current and reads the answer back from the dialog afterwards. A replacement prompter thus
 * receives the configured dialog itself and can fill it in before returning a result code. The
 * static Qt helpers such as QMessageBox::critical are not used, since they would show their box
 * without passing through the prompter.
 */
#include "prompter.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPrintDialog>
#include <QUrl>

Prompter::~Prompter() = default;

int Prompter::exec(QDialog &dialog) {
    return dialog.exec();
}

void Prompter::openUrl(const QUrl &url) {
    QDesktopServices::openUrl(url);
}

QAction *Prompter::popup(QMenu &menu, const QPoint &globalPos) {
    return menu.exec(globalPos);
}

namespace {

Prompter plain;
// Never null: it starts at plain and setPrompter turns null into plain, so prompter() can
// dereference it unchecked.
Prompter *current = &plain;

void box(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text) {
    QMessageBox b(icon, title, text, QMessageBox::Ok, parent);
    prompter().exec(b);
}

} // namespace

Prompter &prompter() {
    return *current;
}

// Keeps only the pointer, so the object must stay alive until another prompter, or null, is set.
void setPrompter(Prompter *p) {
    current = p ? p : &plain;
}

namespace prompt {

void critical(QWidget *parent, const QString &title, const QString &text) {
    box(parent, QMessageBox::Critical, title, text);
}

bool confirm(QWidget *parent, const QString &title, const QString &text) {
    QMessageBox b(QMessageBox::Question, title, text, QMessageBox::Ok | QMessageBox::Cancel, parent);
    // Closing the box with Escape counts as Cancel, so it gives false.
    return prompter().exec(b) == QMessageBox::Ok;
}

void information(QWidget *parent, const QString &title, const QString &text) {
    box(parent, QMessageBox::Information, title, text);
}

QString getItem(QWidget *parent, const QString &title, const QString &label, const QStringList &items,
                bool *ok) {
    QInputDialog d(parent);
    d.setWindowTitle(title);
    d.setLabelText(label);
    d.setComboBoxItems(items);
    d.setComboBoxEditable(false);
    // first() must not be called on an empty list.
    if (!items.isEmpty())
        d.setTextValue(items.first());
    const bool accepted = prompter().exec(d) == QDialog::Accepted;
    // A caller that does not need to tell a cancel from an empty choice may pass null.
    if (ok)
        *ok = accepted;
    return accepted ? d.textValue() : QString();
}

QString getExistingDirectory(QWidget *parent, const QString &caption, const QString &dir) {
    QFileDialog d(parent, caption, dir);
    d.setFileMode(QFileDialog::Directory);
    d.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    // An accepted dialog with no selection is treated like a cancel, which also keeps first() from
    // running on an empty list.
    if (prompter().exec(d) != QDialog::Accepted || d.selectedFiles().isEmpty())
        return {};
    return d.selectedFiles().first();
}

QString getSaveFileName(QWidget *parent, const QString &caption, const QString &path, const QString &filter) {
    QFileDialog d(parent, caption, path, filter);
    d.setAcceptMode(QFileDialog::AcceptSave);
    // Puts the proposed file name into the dialog, so accepting at once saves under it.
    d.selectFile(path);
    if (prompter().exec(d) != QDialog::Accepted || d.selectedFiles().isEmpty())
        return {};
    return d.selectedFiles().first();
}

QString getText(QWidget *parent, const QString &title, const QString &label, const QString &text) {
    QInputDialog d(parent);
    d.setWindowTitle(title);
    d.setLabelText(label);
    d.setInputMode(QInputDialog::TextInput);
    d.setTextValue(text);
    // Cancelling and accepting an empty text look the same to the caller.
    return prompter().exec(d) == QDialog::Accepted ? d.textValue() : QString();
}

QString getOpenFileName(QWidget *parent, const QString &caption, const QString &dir, const QString &filter) {
    QFileDialog d(parent, caption, dir, filter);
    d.setAcceptMode(QFileDialog::AcceptOpen);
    d.setFileMode(QFileDialog::ExistingFile);
    if (prompter().exec(d) != QDialog::Accepted || d.selectedFiles().isEmpty())
        return {};
    return d.selectedFiles().first();
}

// Accepting stores the operator's choices in printer, so the caller should print with that same
// object.
bool print(QWidget *parent, QPrinter &printer, const QString &title) {
    QPrintDialog d(&printer, parent);
    d.setWindowTitle(title);
    return prompter().exec(d) == QDialog::Accepted;
}

} // namespace prompt
