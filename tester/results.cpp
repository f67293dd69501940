/* The answer to a request: shown with masked payloads, written to numbered
 * log files with the example receipt as text and picture, renamed and
 * opened on demand, printed; and the payment server's log capture settings
 * with their failures. */
#include "formatter.h"
#include "ordanel_tester.h"
#include "prompter.h"
#include "quorvanlogdialog.h"
#include "settings.h"

#include "ui_ordanel_tester.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPrinter>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTextStream>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

const QString kRemoved = QStringLiteral("<REMOVED>");
// The kinds of log renameLogFiles looks for. The pattern in updateLogDirCnt repeats the list, so a
// new suffix has to go into both.
const char *const kLogSuffixes[] = {"_req", "_rsp", "_rct", "_quo", "_kxl"};

// Opens a log file for writing as a new file of the user's alone (0600,
// whatever the umask): never through a link planted at its name, and never
// into a file someone else made there.  A file already at the name (a test
// run again) is replaced.
bool openLogFile(const QString &path, QFile &f, QIODevice::OpenMode mode) {
    const QByteArray name = QFile::encodeName(path);
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(name.constData(), flags, 0600);
    // O_EXCL makes the first open fail with EEXIST for whatever holds the name, a link included.
    // unlink then removes the name itself, not a link's target, and the open is tried once more.
    // If something has taken the name again by then, this fails too.
    if (fd < 0 && errno == EEXIST && ::unlink(name.constData()) == 0)
        fd = ::open(name.constData(), flags, 0600);
    if (fd < 0)
        return false;
    // With AutoCloseHandle the QFile closes the descriptor once it has opened it; when that open
    // fails the descriptor is still ours to close.
    if (!f.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

} // namespace

// With logDir_ "/tmp/logs" and number 7, "_req" and "txt" give "/tmp/logs/7_req.txt"; while a plan
// runs a test named "sale", it is "/tmp/logs/sale_req.txt". An empty result means no log is to be
// written: no folder is set, or the plan has no test in its queue.
QString OrdanelTester::logPath(const QString &suffix, const QString &extension) const {
    if (logDir_.isEmpty() || (testPlanMode_ && runQueue_.isEmpty()))
        return {};
    const QString name = testPlanMode_ ? runQueue_.first().name : QString::number(logNumber_);
    return QStringLiteral("%1/%2%3.%4").arg(logDir_, name, suffix, extension);
}

// False covers both logging being off and a file that could not be created. setResult ignores it
// for its own logs, so the answer is shown in either case.
bool OrdanelTester::writeLog(const QString &text, const QString &suffix) {
    const QString path = logPath(suffix, QStringLiteral("txt"));
    if (path.isEmpty())
        return false;
    QFile f;
    if (!openLogFile(path, f, QIODevice::WriteOnly | QIODevice::Text))
        return false;
    // The temporary stream is destroyed at the end of this statement, which flushes it before f
    // closes the file.
    QTextStream(&f) << text << '\n';
    return true;
}

// The buttons that open the log appear only once there is a file behind them, on both the request
// and the test plan side.
void OrdanelTester::writeQuorvanLog(const QString &log) {
    if (!log.isEmpty() && writeLog(log, QStringLiteral("_quo"))) {
        ui->paramsOpenQuoLog->show();
        ui->testPlanOpenQuoLog->show();
    }
}

void OrdanelTester::writeKxlLog(const QString &log) {
    if (!log.isEmpty() && writeLog(log, QStringLiteral("_kxl"))) {
        ui->paramsOpenKXLLog->show();
        ui->testPlanOpenKXLLog->show();
    }
}

// The picture is written as PNG, whatever the method's name says. The canvas has a fixed size and
// does not grow with the text.
bool OrdanelTester::writeLogJPG(const QString &text, const QString &suffix) {
    const QString path = logPath(suffix, QStringLiteral("png"));
    if (path.isEmpty())
        return false;
    QImage image(550, 2000, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        // The inner scope ends the painter before the image is saved.
        QPainter painter(&image);
        QFont font = painter.font();
        // The hint makes Qt look for another fixed-width font when the named one is not installed,
        // so receipt columns stay aligned.
        font.setStyleHint(QFont::Monospace);
        font.setFamily(QStringLiteral("Courier New"));
        font.setPixelSize(18);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(QRect(50, 20, 550, 2000), Qt::AlignLeft | Qt::AlignTop, text);
    }
    QFile f;
    return openLogFile(path, f, QIODevice::WriteOnly) && image.save(&f, "PNG");
}

// Masks copies of both maps, writes them as logs, adds the receipt where the action has one, and
// shows everything as one text. All files of an answer share one number or test name, so
// logNumber_ may advance only after the last write.
void OrdanelTester::setResult(const QMap<QString, QString> &request, const QMap<QString, QString> &response,
                              const QString &serverLog, const QString &kxlLog) {
    // Bulky payloads, and the credentials: the logs are files anyone may be sent.
    RequestMap maskedRequest = request;
    // Only the value is replaced, so the log still shows that the key was sent. The caller's maps
    // stay unmasked, because formatReceipt below needs the real values.
    for (auto it = maskedRequest.begin(); it != maskedRequest.end(); ++it)
        for (const char *masked : {"o_b64data", "o_text", "password", "auth_apikey_secret", "mfa_code"})
            if (it.key().compare(QLatin1String(masked), Qt::CaseInsensitive) == 0)
                it.value() = kRemoved;
    printableReceipt_.clear();

    QStringList lines;
    const QString requestText = Formatter::formatKVS(maskedRequest);
    writeLog(requestText, QStringLiteral("_req"));
    lines << QStringLiteral("--- REQUEST ---") << requestText << QString();

    RequestMap maskedResponse = response;
    // Here the beginning of the key decides, so every receipt part is hidden; the readable receipt
    // follows in its own section.
    for (auto it = maskedResponse.begin(); it != maskedResponse.end(); ++it)
        if (it.key().startsWith(QLatin1String("o_rcpt"), Qt::CaseInsensitive))
            it.value() = kRemoved;
    const QString responseText = Formatter::formatKVS(maskedResponse);
    writeLog(responseText, QStringLiteral("_rsp"));
    lines << QStringLiteral("--- RESPONSE ---") << responseText;

    if (isReceiptAction(request)) {
        lines << QString();
        // Carriage returns go first, so that the replacement below cannot double them. "A\nB"
        // becomes "A\r\nB" followed by four more "\r\n", which add space after the printed text.
        // An empty receipt still yields those four.
        const QString receipt = Formatter::formatReceipt(request, response).remove(QLatin1Char('\r'));
        if (!receipt.isEmpty()) {
            writeLog(receipt, QStringLiteral("_rct"));
            writeLogJPG(receipt, QStringLiteral("_rct"));
            lines << QStringLiteral("--- Example Receipt ---") << receipt;
        }
        printableReceipt_ = QString(receipt + QStringLiteral("\n\n\n\n"))
                                .replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    }
    writeQuorvanLog(serverLog);
    writeKxlLog(kxlLog);

    // Later requests (voids, returns) name the transaction an approval made.
    if (!testPlanMode_ &&
        response.value(QStringLiteral("code")).compare(QLatin1String("AUTH"), Qt::CaseInsensitive) == 0)
        lastTransId_ = response.value(QStringLiteral("ttid"));

    const QString html = OrdanelTester::preformatted(lines.join(QLatin1Char('\n')));
    // During a plan the first test in the queue is the one just answered. Its files carry the
    // test's name, so this branch returns without using up a log number.
    if (testPlanMode_ && !runQueue_.isEmpty()) {
        const testplan_test_t &test = runQueue_.first();
        ui->testPlanResultBox->setTitle(QStringLiteral("%1 - %2").arg(testPlanName_, test.name));
        ui->testPlanResultEdit->setHtml(html);
        // Reset for each test, so the verdict chosen for the previous one does not carry over.
        ui->testPlanDispositionUnknown->setChecked(true);
        ui->testPlanExpectedOutcome->setText(test.expectedOutcome);
        ui->testPlanComments->setPlainText(test.comments);
        fillTestPlanNextInfo();
        ui->screens->setCurrentIndex(TestPlanResultPage);
        return;
    }
    ui->resultEdit->setHtml(html);
    setResultPage(true);
    // From here on the finished request is logNumber_ - 1, which is how openLog and renameLogFiles
    // find it.
    logNumber_++;
}

// The error is only shown; the server log is the one thing written to a file here.
void OrdanelTester::setResultError(const QString &error, const QString &serverLog) {
    ui->resultEdit->setHtml(OrdanelTester::preformatted(error));
    writeQuorvanLog(serverLog);
    setResultPage(!serverLog.isEmpty());
    // The server log took this number.
    if (!testPlanMode_ && !serverLog.isEmpty())
        logNumber_++;
}

// Continues the numbering found in the folder, so that a new run does not replace earlier logs:
// "3_req.txt" and "12_rsp.txt" give 13. An empty folder, or none set, gives 1. Files renamed to a
// prefix without a leading number do not match and are not counted.
void OrdanelTester::updateLogDirCnt() {
    logNumber_ = 1;
    if (logDir_.isEmpty())
        return;
    static const QRegularExpression pattern(QStringLiteral("^(\\d+)(_req|_rsp|_rct|_quo|_kxl).(txt|jpg)$"));
    uint32_t highest = 0;
    const QFileInfoList files =
        QDir(logDir_).entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QFileInfo &f : files) {
        const QRegularExpressionMatch m = pattern.match(f.fileName());
        if (!m.hasMatch())
            continue;
        bool ok = false;
        const uint32_t n = m.captured(1).toUInt(&ok);
        // A number too large for 32 bits fails the conversion and is passed over.
        if (ok && n > highest)
            highest = n;
    }
    logNumber_ = highest + 1;
}

// logDir_ has to be set first, since updateLogDirCnt reads it. In test plan mode the files are
// named after the tests, so the plan is loaded again and no number is searched for.
void OrdanelTester::setLogDir() {
    logDir_ = ui->logDir->text();
    settings_->setLastLogDir(logDir_);
    if (testPlanMode_)
        loadTestPlan();
    else
        updateLogDirCnt();
}

void OrdanelTester::selectLogDir() {
    // An empty field starts from the folder used last.
    const QString start = ui->logDir->text().isEmpty() ? settings_->getLastLogDir() : ui->logDir->text();
    const QString dir = prompt::getExistingDirectory(this, QStringLiteral("Select Log Directory"), start);
    if (dir.isEmpty())
        return;
    ui->logDir->setText(dir);
    setLogDir();
}

// Works on the latest finished request, so with logNumber_ at 8 and prefix "visa", "7_req.txt"
// becomes "visa_req.txt". Kinds of log that were not written for it are skipped.
void OrdanelTester::renameLogFiles() {
    const QString prefix = ui->logFilename->text();
    if (prefix.isEmpty()) {
        prompt::critical(this, QStringLiteral("Error"), QStringLiteral("Prefix cannot be empty"));
        return;
    }
    const QString last = QString::number(logNumber_ - 1);
    for (const char *suffix : kLogSuffixes) {
        const QString from = QStringLiteral("%1/%2%3.txt").arg(logDir_, last, QLatin1String(suffix));
        if (QFile::exists(from))
            QFile::rename(from, QStringLiteral("%1/%2%3.txt").arg(logDir_, prefix, QLatin1String(suffix)));
    }
    // Lets openLog find the files under their new name; without it the number would be tried.
    renamePrefix_ = prefix;
    prompt::information(this, QStringLiteral("Complete"), QStringLiteral("Log files renamed"));
}

// The name is settled in this order: the one given, the running test, the prefix of the last
// rename, and finally the last number used. If no such file exists, nothing is opened.
void OrdanelTester::openLog(const QString &name, const QString &suffix) {
    QString n = name;
    if (n.isEmpty() && testPlanMode_ && !runQueue_.isEmpty())
        n = runQueue_.first().name;
    if (n.isEmpty())
        n = renamePrefix_;
    if (n.isEmpty())
        n = QString::number(logNumber_ - 1);
    const QString path = QStringLiteral("%1/%2%3.txt").arg(logDir_, n, suffix);
    if (QFile::exists(path))
        prompter().openUrl(QUrl::fromLocalFile(path));
}

void OrdanelTester::openQuoLog(const QString &name) {
    openLog(name, QStringLiteral("_quo"));
}

void OrdanelTester::openKXLLog(const QString &name) {
    openLog(name, QStringLiteral("_kxl"));
}

// Prints what setResult prepared; the text is empty when the last answer was not for a receipt
// action. The printer gets it laid out as HTML, while the device gets the plain text in a request
// of its own.
void OrdanelTester::printReceipt() {
    bool ok = false;
    const QString where = prompt::getItem(this, QStringLiteral("Print to..."), QStringLiteral("Location:"),
                                          {QStringLiteral("Printer"), QStringLiteral("Device")}, &ok);
    if (!ok)
        return;
    if (where.compare(QLatin1String("Printer"), Qt::CaseInsensitive) == 0) {
        QPrinter printer(QPrinter::ScreenResolution);
        if (!prompt::print(this, printer, QStringLiteral("Print Receipt")))
            return;
        QTextDocument doc;
        doc.setHtml(OrdanelTester::preformatted(printableReceipt_));
        doc.print(&printer);
    } else if (where == QLatin1String("Device")) {
        doSendKVS({{QStringLiteral("o_action"), QStringLiteral("deviceprint")},
                   {QStringLiteral("o_text"), printableReceipt_}});
    }
}

// The order must match what QadminSettings expects. Most values are strings, so the compiler would
// not notice two of them swapped.
QadminSettings OrdanelTester::qadminSettings() const {
    return {qadminUsername_, qadminPassword_, qadminHost_, qadminPort_, qadminLogLevel_, qadminCert_};
}

// Leaves the log levels and the certificate unchanged.
void OrdanelTester::setQadmin(const QString &username, const QString &password, const QString &host,
                              uint16_t port) {
    qadminUsername_ = username;
    qadminPassword_ = password;
    qadminHost_ = host;
    qadminPort_ = port;
}

void OrdanelTester::badQadmin(const QString &message) {
    const QString text =
        QStringLiteral("Quorvan logging error:\n%1\n\nClearing QADMIN credentials").arg(message);
    // Cleared before the box is shown, because the box runs an event loop and other code could
    // otherwise still use the rejected values while it waits.
    clearQadmin();
    prompt::critical(this, QStringLiteral("Error"), text);
}

// Cancelling leaves all settings as they were. After OK the values go straight into the members
// and are checked there, so a bad one has to end in badQadmin.
void OrdanelTester::setQuorvanLogging() {
    const QString location =
        qadminHost_.isEmpty() ? QString() : QStringLiteral("%1:%2").arg(qadminHost_).arg(qadminPort_);
    QuorvanLogDialog dialog(qadminUsername_, location, qadminLogLevel_, this);
    if (prompter().exec(dialog) != QDialog::Accepted)
        return;
    qadminUsername_ = dialog.getUsername();
    qadminLogLevel_ = dialog.getLogLevel();
    // The dialog never shows the stored password, so an empty field means keep it and not erase
    // it.
    if (!dialog.getPassword().isEmpty())
        qadminPassword_ = dialog.getPassword();
    if (qadminUsername_.isEmpty() || qadminPassword_.isEmpty() || qadminLogLevel_.isEmpty()) {
        badQadmin(QStringLiteral("Some logging parameters invalid"));
        return;
    }
    // Writes host and port directly into the members, from a text such as "localhost:9000".
    if (!splitLocation(dialog.getLocation(), qadminHost_, qadminPort_))
        badQadmin(QStringLiteral("Location invalid"));
}
