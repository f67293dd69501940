/* The one place where the tester waits for the operator: every modal box,
 * choice, file, print or settings dialog is built by the caller and shown
 * through the current prompter, and files are opened with the desktop's
 * viewer through it too.  The program uses the plain one (exec, and the
 * desktop services); tests put their own in place to answer the real
 * dialogs (and may grab them for a screenshot first). */
#ifndef ORDANELTESTER_PROMPTER_H
#define ORDANELTESTER_PROMPTER_H

#include <QString>
#include <QStringList>

class QAction;
class QDialog;
class QMenu;
class QPoint;
class QPrinter;
class QUrl;
class QWidget;

class Prompter {
  public:
    virtual ~Prompter();
    /* Shows the dialog modally; its result code (QDialog::Accepted, or the
     * button of a message box). */
    virtual int exec(QDialog &dialog);
    /* Hands a file to the desktop's default application. */
    virtual void openUrl(const QUrl &url);
    /* Shows a context menu at a screen position; the entry chosen, or
     * nullptr. */
    virtual QAction *popup(QMenu &menu, const QPoint &globalPos);
};

/* The prompter in use; setPrompter(nullptr) puts the plain one back.  The
 * caller keeps ownership of the one it sets. */
Prompter &prompter();
void setPrompter(Prompter *p);

/* The dialogs the tester shows, through the prompter. */
namespace prompt {
/* A critical box (title, text) with OK. */
void critical(QWidget *parent, const QString &title, const QString &text);
/* A question box (title, text) with OK and Cancel: true for OK. */
bool confirm(QWidget *parent, const QString &title, const QString &text);
/* An information box with OK. */
void information(QWidget *parent, const QString &title, const QString &text);
/* The item-choice dialog, first item preselected, not editable: the chosen
 * text, or an empty text with *ok false when cancelled. */
QString getItem(QWidget *parent, const QString &title, const QString &label, const QStringList &items,
                bool *ok);
/* A directory (symbolic links not resolved); empty when cancelled. */
QString getExistingDirectory(QWidget *parent, const QString &caption, const QString &dir);
/* A file name to save under; empty when cancelled. */
QString getSaveFileName(QWidget *parent, const QString &caption, const QString &path, const QString &filter);
/* A one-line text input starting with text: the text, or an empty text
 * when cancelled. */
QString getText(QWidget *parent, const QString &title, const QString &label, const QString &text = QString());
/* A file to open, starting in dir; empty when cancelled. */
QString getOpenFileName(QWidget *parent, const QString &caption, const QString &dir, const QString &filter);
/* The print dialog for printer: true when accepted. */
bool print(QWidget *parent, QPrinter &printer, const QString &title);
} // namespace prompt

#endif
