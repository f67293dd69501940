/*
 * Turns a list of tests into a plain-text report, shows it in a dialog and saves it to a file the
 * user picks. The constructor builds the text once with the static genReport and puts it in the
 * editor. Saving reads it back from the editor through reportText, so the file holds what is on
 * show at that moment. Clicks on the button box all arrive in doButton, which sends Save to
 * doButtonSave and treats any other button as a rejection.
 */
#include "test_report_dialog.h"

#include "formatter.h"
#include "prompter.h"

#include "ui_test_report_dialog.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTextStream>

namespace {

constexpr int kStatusWidth = 72;
constexpr int kCommentsWidth = 60;
constexpr int kCommentsIndent = 4;

} // namespace

TestReportDialog::TestReportDialog(const QString &title, const QList<testplan_test_t> &tests,
                                   const QString &logDir, QWidget *parent)
    : QDialog(parent), ui(std::make_unique<Ui::TestReportDialog>()), logDir_(logDir) {
    ui->setupUi(this);
    // Escaped: a name or comment holding '<' or '&' is shown, and saved, as written.
    ui->reportEdit->setHtml(QStringLiteral("<pre>%1</pre>").arg(genReport(title, tests).toHtmlEscaped()));
    connect(ui->buttonBox, &QDialogButtonBox::clicked, this, &TestReportDialog::doButton);
}

TestReportDialog::~TestReportDialog() = default;

QString TestReportDialog::genReport(const QString &title, const QList<testplan_test_t> &tests) {
    QStringList lines;
    if (!title.isEmpty())
        lines << title << QString();
    for (const testplan_test_t &t : tests) {
        lines << Formatter::formatTestStatus(t.name, t.status, kStatusWidth);
        if (!t.comments.isEmpty())
            lines << Formatter::formatWrapLine(t.comments, kCommentsIndent, kCommentsWidth);
    }
    return lines.join(QLatin1Char('\n'));
}

QString TestReportDialog::reportText() const {
    return ui->reportEdit->toPlainText();
}

void TestReportDialog::doButton(QAbstractButton *button) {
    if (ui->buttonBox->standardButton(button) == QDialogButtonBox::Save)
        doButtonSave();
    else
        reject();
}

void TestReportDialog::doButtonSave() {
    // A log directory of /tmp/logs proposes /tmp/logs/report.txt; without one the proposal is in
    // the home directory.
    const QString proposed =
        QStringLiteral("%1/report.txt").arg(logDir_.isEmpty() ? QDir::homePath() : logDir_);
    const QString path = prompt::getSaveFileName(this, QStringLiteral("Save Report"), proposed,
                                                 QStringLiteral("Text files (*.txt)"));
    if (path.isEmpty())
        return;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        prompt::critical(this, QStringLiteral("Error"), QStringLiteral("Could not save report"));
        return;
    }
    // The temporary stream writes out its buffer when it is destroyed at the end of this
    // statement, while f is still open.
    QTextStream(&f) << reportText();
}
