/* The window's side of profiles and settings: saving the form as a named
 * profile, loading one into it, the Profiles menu, and the settings kept
 * across runs. */
#include "ordanel_tester.h"

#include "profile.h"
#include "settings.h"
#include "ui_ordanel_tester.h"

#include <QAction>
#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSignalMapper>
#include <QStatusBar>
#include <QTabWidget>

namespace {

/* How long the profile messages stay in the status bar, in milliseconds. */
constexpr int kStatusTimeout = 30000;

} // namespace

// Creates the mappers before populateProfiles runs, because that method maps every menu entry
// through them; as children of this window they are deleted with it. The two dialogs are held as
// callables, so saveProfile can be given other answers, and it tests both for being set before
// calling them.
void OrdanelTester::setupProfiles(const TesterOptions &options) {
    loadProfileMapper_ = new QSignalMapper(this);
    deleteProfileMapper_ = new QSignalMapper(this);
    // Returns whether OK was pressed. OK on an empty field returns true with an empty name, so the
    // caller has to check the text as well.
    askProfileName = [this](const QString &current, QString &name) {
        bool ok = false;
        name = QInputDialog::getText(this, QStringLiteral("Save Profile"), QStringLiteral("Profile Name:"),
                                     QLineEdit::Normal, current, &ok);
        return ok;
    };
    showMessage = [this](const QString &title, const QString &text) {
        QMessageBox::warning(this, title, text);
    };
    populateProfiles();

    // A remembered profile that is gone is forgotten; one named on the
    // command line wins over it.
    const QStringList names = Profile::getProfileNames();
    if (!names.contains(settings_->getLastProfile()))
        settings_->setLastProfile(QString());
    // Only the presence of the "profile" option is tested here; this method does not load the
    // profile it names.
    if (settings_->getRememberProfile() && !settings_->getLastProfile().isEmpty() &&
        !options.contains(QStringLiteral("profile")))
        loadProfile(settings_->getLastProfile());
}

// Each mapper turns an entry's plain trigger into a signal carrying the profile's name. The slots
// hang on the mappers and not on the entries, so populateProfiles can replace the entries without
// connecting the slots again. Calling this twice would run every slot twice per click.
void OrdanelTester::connectProfileSignals() {
    connect(ui->actionSave_Profile, &QAction::triggered, this, &OrdanelTester::saveProfile);
    connect(ui->actionRemember_Last, &QAction::triggered, this, &OrdanelTester::rememberProfile);
    connect(loadProfileMapper_, &QSignalMapper::mappedString, this, &OrdanelTester::loadProfile);
    connect(deleteProfileMapper_, &QSignalMapper::mappedString, this, &OrdanelTester::deleteProfile);
    connect(ui->deviceDeviceConnectivity, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            QOverload<int>::of(&OrdanelTester::populateInfo));
}

// Constructing the Profile first reads a file already saved under that name, then each field is
// overwritten from the window. A field added to the enum therefore needs its own set call here, or
// saving over an existing profile would keep the old file's value. Some values come from members
// such as location_ and logDir_ and not from their input fields.
void OrdanelTester::saveProfile() {
    QString name;
    // A cancelled dialog and an empty name both leave without a message; only a name that breaks
    // the rule gets one.
    if (!askProfileName || !askProfileName(currentProfile_, name) || name.isEmpty())
        return;
    if (!Profile::isValidName(name)) {
        if (showMessage)
            showMessage(QStringLiteral("Save Profile"), Profile::nameRule());
        return;
    }
    currentProfile_ = name;
    settings_->setLastProfile(name);

    Profile p(name);
    p.set(Profile::QuorvanUsername, ui->quorvanUsername->text());
    p.set(Profile::QuorvanPassword, ui->quorvanPassword->text());
    p.set(Profile::QuorvanAPIKeyID, ui->quorvanAPIKeyID->text());
    p.set(Profile::QuorvanAPIKeySecret, ui->quorvanAPIKeySecret->text());
    p.set(Profile::QuorvanProfileIDU, ui->quorvanProfileIDU->text());
    p.set(Profile::QuorvanProfileIDK, ui->quorvanProfileIDK->text());
    p.set(Profile::OrdanelLocation, location_);
    p.set(Profile::OrdanelCert, cert_);
    p.set(Profile::OrdanelSharedSecret, sharedSecret_);
    p.set(Profile::OrdanelFlags, ui->ordanelFlags->text());
    p.set(Profile::LogDir, logDir_);
    p.set(Profile::DeviceConnectivity, ui->deviceDeviceConnectivity->currentText());
    p.set(Profile::DevicePath, ui->deviceDevicePath->currentText());
    p.set(Profile::DeviceType, ui->deviceDeviceType->currentText());
    // Host "localhost" with port 9000 is stored as "localhost:9000". With either part unset the
    // value is empty, which loadProfile takes as no location to split.
    p.set(Profile::QadminLocation, !qadminHost_.isEmpty() && qadminPort_ != 0
                                       ? QStringLiteral("%1:%2").arg(qadminHost_).arg(qadminPort_)
                                       : QString());
    p.set(Profile::QadminLogLevel, qadminLogLevel_);
    p.set(Profile::QadminCert, qadminCert_);
    p.set(Profile::TestPlanFilename, testPlanPath_);
    p.saveProfile();
    populateProfiles();
}

// The name is checked against the saved profiles first, because a Profile without a file has only
// empty values and loading it would blank the form.
void OrdanelTester::loadProfile(const QString &name) {
    if (!Profile::getProfileNames().contains(name)) {
        statusBar()->showMessage(QStringLiteral("Could not load profile: %1").arg(name), kStatusTimeout);
        return;
    }
    const Profile p(name);
    // Comes before setLogDir below, which in test plan mode reloads the plan instead of
    // renumbering the logs.
    if (testPlanMode_)
        closeTestPlan();
    currentProfile_ = name;
    settings_->setLastProfile(name);

    ui->quorvanUsername->setText(p.get(Profile::QuorvanUsername));
    ui->quorvanPassword->setText(p.get(Profile::QuorvanPassword));
    ui->quorvanAPIKeyID->setText(p.get(Profile::QuorvanAPIKeyID));
    ui->quorvanAPIKeySecret->setText(p.get(Profile::QuorvanAPIKeySecret));
    ui->quorvanProfileIDU->setText(p.get(Profile::QuorvanProfileIDU));
    ui->quorvanProfileIDK->setText(p.get(Profile::QuorvanProfileIDK));

    // A certificate given as an option wins over the one in the profile.
    cert_ = certOption_.isEmpty() ? p.get(Profile::OrdanelCert) : certOption_;
    ui->ordanelLocation->setText(p.get(Profile::OrdanelLocation));
    locationChagned();
    ui->ordanelSharedSecret->setText(p.get(Profile::OrdanelSharedSecret));
    sharedSecretChagned();
    ui->ordanelFlags->setText(p.get(Profile::OrdanelFlags));

    ui->logDir->setText(p.get(Profile::LogDir));
    // Filling a line edit from code does not count as the user finishing an edit, so setLogDir is
    // called by hand to copy the text to logDir_, remember it and find the next log number.
    setLogDir();

    // Exactly the stored text; another leaves no entry selected.
    ui->deviceDeviceConnectivity->setCurrentIndex(ui->deviceDeviceConnectivity->findText(
        p.get(Profile::DeviceConnectivity), Qt::MatchExactly | Qt::MatchCaseSensitive));
    // A changed connectivity index above runs populateInfo through the connected signal, so that
    // has finished before the path and type are filled in.
    ui->deviceDevicePath->setEditText(p.get(Profile::DevicePath));
    commitDevicePathData();
    ui->deviceDeviceType->setEditText(p.get(Profile::DeviceType));
    commitDeviceTypeData();

    // splitLocation writes straight into the members, so a failure clears both. The empty host
    // then also keeps the logging dialog below from opening.
    if (!p.get(Profile::QadminLocation).isEmpty() &&
        !splitLocation(p.get(Profile::QadminLocation), qadminHost_, qadminPort_)) {
        qadminHost_.clear();
        qadminPort_ = 0;
    }
    // Set before setQuorvanLogging, which ticks the dialog's levels from this member.
    qadminLogLevel_ = p.get(Profile::QadminLogLevel);
    qadminCert_ = p.get(Profile::QadminCert);
    // Profiles keep no log user or password: ask for them.
    if (!qadminHost_.isEmpty())
        setQuorvanLogging();
    if (!p.get(Profile::TestPlanFilename).isEmpty())
        openTestPlan(p.get(Profile::TestPlanFilename));

    // The page is not stored in the profile but derived from it: a key ID selects index 1, an
    // empty one index 0.
    ui->quorvanAuth->setCurrentIndex(ui->quorvanAPIKeyID->text().isEmpty() ? 0 : 1);
    statusBar()->showMessage(QStringLiteral("loaded profile: %1").arg(name), kStatusTimeout);
}

// Forgetting the name here keeps the next start from trying to load it. The form and
// currentProfile_ stay as they are, so the deleted name is still suggested when saving.
void OrdanelTester::deleteProfile(const QString &name) {
    if (name == settings_->getLastProfile())
        settings_->setLastProfile(QString());
    Profile::removeProfile(name);
    // Queued: the entry that asked for this is among those rebuilt.
    QMetaObject::invokeMethod(this, &OrdanelTester::populateProfiles, Qt::QueuedConnection);
}

// Receives the checked state carried by the triggered signal; setupProfiles reads the setting at
// start, and populateProfiles uses it for the check mark.
void OrdanelTester::rememberProfile(bool on) {
    settings_->setRememberProfile(on);
}

// Rebuilds both menus from the files on disk, so it has to run after each save or delete. The
// loops walk the list returned by actions(), which is a copy, so entries can be removed meanwhile.
void OrdanelTester::populateProfiles() {
    QMenu *menu = ui->menuProfiles;
    QMenu *deleteMenu = ui->menuDelete_Profile;
    // These entries belong to the form and are added again below, so they are only taken out of
    // the menu, while profile entries and the separator are deleted too. menuAction() is the entry
    // that stands for the submenu.
    const QList<QAction *> keep = {ui->actionSave_Profile, ui->actionRemember_Last, deleteMenu->menuAction()};
    for (QAction *a : menu->actions()) {
        menu->removeAction(a);
        if (!keep.contains(a)) {
            loadProfileMapper_->removeMappings(a);
            a->deleteLater();
        }
    }
    for (QAction *a : deleteMenu->actions()) {
        deleteMenu->removeAction(a);
        deleteProfileMapper_->removeMappings(a);
        a->deleteLater();
    }

    menu->addAction(ui->actionSave_Profile);
    const QStringList names = Profile::getProfileNames();
    // Without saved profiles the menu holds just the save entry; there is nothing to remember or
    // delete.
    if (names.isEmpty())
        return;
    menu->addAction(ui->actionRemember_Last);
    ui->actionRemember_Last->setChecked(settings_->getRememberProfile());
    menu->addAction(deleteMenu->menuAction());
    menu->addSeparator();
    for (const QString &name : names) {
        // Each name gets two entries, one per menu, each mapped to the name by its own mapper. The
        // empty qOverload picks the map() without arguments, which finds the name by the action
        // that sent the signal.
        QAction *load = menu->addAction(name);
        loadProfileMapper_->setMapping(load, name);
        connect(load, &QAction::triggered, loadProfileMapper_, qOverload<>(&QSignalMapper::map));
        QAction *remove = deleteMenu->addAction(name);
        deleteProfileMapper_->setMapping(remove, name);
        connect(remove, &QAction::triggered, deleteProfileMapper_, qOverload<>(&QSignalMapper::map));
    }
}
