#include "ordanel_tester.h"

#include "settings.h"
#include "ui_ordanel_tester.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMetaType>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidgetItem>
#include <QThread>
#include <QToolButton>

namespace {

/* The payment server's log levels captured unless the operator picks others. */
const char *const kDefaultQadminLogLevel =
    "WARN|INFO|ERROR|CRIT|TRAN|TRAN_TRACE|CONN|PROC|PROC_TRACE|TRACE_OUT|DEBUG";

} // namespace

OrdanelTester::OrdanelTester(TesterOptions options, QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::OrdanelTester>()) {
    // The status-bar labels (the settings file is read here once profiles are kept).
    planStatusLabel_ = new QLabel(this);
    versionLabel_ = new QLabel(this);
    settings_ = std::make_unique<Settings>();

    // The form; the request runners hand request and reply maps across threads.
    ui->setupUi(this);
    qRegisterMetaType<QMap<QString, QString>>("QMap<QString, QString>");

    // The connectivity selector.
    fillConnectivity();

    // Permanent labels go in front of the permanent area: the version label
    // first, so that the plan's label ends up leftmost.
    statusBar()->insertPermanentWidget(0, versionLabel_);
    statusBar()->insertPermanentWidget(0, planStatusLabel_);

    // The payment-server log capture starts off.
    clearQadmin();

    // The service in use starts as the fields' defaults.
    location_ = ui->ordanelLocation->text();
    sharedSecret_ = ui->ordanelSharedSecret->text();

    // The Profiles menu, and the remembered profile unless the command line names one.
    setupProfiles(options);

    // Connections, then the command line's presets over the defaults.
    connectSignalsSlots();
    connectProfileSignals();
    connectBuilders();
    connectTestPlanSignals();
    setupCmdParams(std::move(options));

    // The device lists are filled once the event loop runs.
    QMetaObject::invokeMethod(this, qOverload<>(&OrdanelTester::populateInfo), Qt::QueuedConnection);
}

OrdanelTester::~OrdanelTester() {
    // Requests still on their threads end at their next 100 ms wait; their
    // signals to this window are dropped.
    const QList<QThread *> threads = findChildren<QThread *>(Qt::FindDirectChildrenOnly);
    for (QThread *t : threads)
        t->requestInterruption();
    for (QThread *t : threads)
        t->wait();
    // The only time the settings are written: a killed tester keeps the old ones.
    settings_->saveSettings();
}

void OrdanelTester::connectSignalsSlots() {
    connect(ui->ordanelLocation, &QLineEdit::editingFinished, this, &OrdanelTester::locationChagned);
    connect(ui->ordanelSharedSecret, &QLineEdit::editingFinished, this, &OrdanelTester::sharedSecretChagned);
    connect(ui->logDir, &QLineEdit::editingFinished, this, &OrdanelTester::setLogDir);
    connect(ui->deviceDevicePath->lineEdit(), &QLineEdit::editingFinished, this,
            &OrdanelTester::commitDevicePathData);
    connect(ui->deviceDeviceType->lineEdit(), &QLineEdit::editingFinished, this,
            &OrdanelTester::commitDeviceTypeData);
    connect(ui->action_Quit, &QAction::triggered, qApp, &QCoreApplication::quit);

    connect(ui->send, &QPushButton::clicked, this, &OrdanelTester::doSend);
    connect(ui->cancel, &QDialogButtonBox::clicked, this, &OrdanelTester::doCancel);
    connect(ui->restart, &QPushButton::clicked, this, &OrdanelTester::restart);
    connect(ui->printReceipt, &QPushButton::clicked, this, &OrdanelTester::printReceipt);
    connect(ui->renameLogFiles, &QPushButton::clicked, this, &OrdanelTester::renameLogFiles);
    connect(ui->logDirSelect, &QToolButton::clicked, this, &OrdanelTester::selectLogDir);
    connect(ui->paramsOpenQuoLog, &QPushButton::clicked, this, [this] { openQuoLog(QString()); });
    connect(ui->paramsOpenKXLLog, &QPushButton::clicked, this, [this] { openKXLLog(QString()); });
    connect(ui->testPlanOpenQuoLog, &QPushButton::clicked, this, [this] { openQuoLog(QString()); });
    connect(ui->testPlanOpenKXLLog, &QPushButton::clicked, this, [this] { openKXLLog(QString()); });
    connect(ui->actionQuorvan_Logging, &QAction::triggered, this, &OrdanelTester::setQuorvanLogging);
}

void OrdanelTester::setupCmdParams(TesterOptions options) {
    auto given = [&](const char *name, QString &value) {
        auto it = options.constFind(QLatin1String(name));
        if (it == options.constEnd())
            return false;
        value = *it;
        return true;
    };
    QString v;

    // The certificate before the profile, whose location connects at once.
    if (given("cert", v))
        cert_ = certOption_ = v;
    // The profile first, so that the other options override it.
    if (given("profile", v))
        loadProfile(v);
    if (given("username", v)) {
        ui->quorvanUsername->setText(v);
        // Send signs with the shown tab's credentials: a user given without
        // an API key signs in with user and password.
        if (ui->quorvanAPIKeyID->text().isEmpty())
            ui->quorvanAuth->setCurrentIndex(0);
    }
    if (given("password", v))
        ui->quorvanPassword->setText(v);
    if (given("location", v)) {
        ui->ordanelLocation->setText(v);
        locationChagned();
    }
    if (given("sharedsecret", v)) {
        ui->ordanelSharedSecret->setText(v);
        sharedSecretChagned();
    }
    if (given("flags", v))
        ui->ordanelFlags->setText(v);
    if (given("action", v)) {
        const int index = ui->ordanelAction->findText(v, Qt::MatchFixedString);
        if (index >= 0)
            ui->ordanelAction->setCurrentIndex(index);
    }
    if (given("logdir", v)) {
        ui->logDir->setText(v);
        setLogDir();
    }
    if (given("connectivity", v)) {
        const int index = ui->deviceDeviceConnectivity->findText(v, Qt::MatchFixedString);
        if (index >= 0)
            ui->deviceDeviceConnectivity->setCurrentIndex(index);
    }
    if (given("path", v)) {
        ui->deviceDevicePath->setEditText(v);
        commitDevicePathData();
    }
    if (given("type", v)) {
        ui->deviceDeviceType->setEditText(v);
        commitDeviceTypeData();
    }
    if (given("kvs", v)) {
        // Pieces that are not exactly "key=value" are skipped.
        const QString pairs = QString::fromLatin1(v.toLatin1());
        for (const QString &piece : pairs.split(QLatin1Char(','))) {
            const QStringList kv = piece.split(QLatin1Char('='));
            if (kv.size() == 2)
                addKVSRow(kv[0], kv[1]);
        }
    }
    if (given("qadmin-loglevel", v))
        qadminLogLevel_ = v;
    if (given("qadmin-cert", v))
        qadminCert_ = v;
    QString user, password, location;
    if (given("qadmin-username", user) && given("qadmin-password", password) &&
        given("qadmin-location", location)) {
        qadminUsername_ = user;
        qadminPassword_ = password;
        if (!splitLocation(location, qadminHost_, qadminPort_))
            clearQadmin();
    }
    if (given("testplan", v))
        openTestPlan(v);
}

void OrdanelTester::addKVSRow(const QString &key, const QString &value) {
    const int row = ui->kvsTable->rowCount();
    ui->kvsTable->insertRow(row);
    ui->kvsTable->setItem(row, 0, new QTableWidgetItem(key));
    ui->kvsTable->setItem(row, 1, new QTableWidgetItem(value));
}

void OrdanelTester::clearQadmin() {
    qadminUsername_.clear();
    qadminPassword_.clear();
    qadminHost_.clear();
    qadminPort_ = 0;
    qadminLogLevel_ = QString::fromLatin1(kDefaultQadminLogLevel);
}

void OrdanelTester::locationChagned() {
    if (ui->ordanelLocation->text() == location_)
        return;
    location_ = ui->ordanelLocation->text();
    populateInfo();
}

void OrdanelTester::sharedSecretChagned() {
    if (ui->ordanelSharedSecret->text() == sharedSecret_)
        return;
    sharedSecret_ = ui->ordanelSharedSecret->text();
    populateInfo();
}

/* Typed text becomes the selector's entry: the entry shown with exactly that
 * text, or a new one without data. */
static void commitEditText(QComboBox *box) {
    const QString text = box->currentText();
    int index = box->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) {
        box->addItem(text);
        index = box->count() - 1;
    }
    box->setCurrentIndex(index);
}

void OrdanelTester::commitDevicePathData() {
    commitEditText(ui->deviceDevicePath);
}

void OrdanelTester::commitDeviceTypeData() {
    commitEditText(ui->deviceDeviceType);
}
