/* The tester's main window: the form of ui/ordanel_tester.ui (four pages in
 * "screens": input, progress, result, test-plan result) with the options of
 * the command line applied.  Every widget lives on the GUI thread. */
#ifndef ORDANELTESTER_ORDANEL_TESTER_H
#define ORDANELTESTER_ORDANEL_TESTER_H

#include "startup.h"

#include <quorvan/legacy.h>

#include <QHash>
#include <QMainWindow>
#include <QMap>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class QLabel;
class QSignalMapper;
class Settings;

namespace Ui {
class OrdanelTester;
}

/* One request: keys in key order, each sent as its Latin-1 bytes. */
using RequestMap = QMap<QString, QString>;

class OrdanelTester : public QMainWindow {
    Q_OBJECT

  public:
    /* The pages of "screens", by index. */
    enum Page { InputPage = 0, ProgressPage = 1, ResultPage = 2, TestPlanResultPage = 3 };
    /* The pages of "Actions", by index. */
    enum ActionsPage { ParametersPage = 0, TestPlanPage = 1 };

    explicit OrdanelTester(TesterOptions options, QWidget *parent = nullptr);
    ~OrdanelTester() override;

    /* "host:port" into host and port: split at the last ':', one pair of
     * brackets around the host taken off ("[::1]:8123").  False, with host
     * and port untouched, without a ':', a non-empty host and a port of
     * 1 to 65535. */
    static bool splitLocation(const QString &location, QString &host, uint16_t &port);

    /* The request engine (engine.cpp). */

    /* Reads the credentials of the selected tab, the location and the shared
     * secret; false with the error text (and nothing held) for a location
     * that is empty or does not split. */
    bool populateGlobals(QString &error);
    /* Forgets the credentials, the current id, host and port. */
    void clearGlobals();
    /* The keys every request from the input page carries (credentials, a
     * fresh o_id, o_flags, o_action, o_device, o_devicetype); empty with the
     * error text when the form does not give a service to reach. */
    RequestMap sendParamCommon(QString &error);
    /* The Parameters table: keys in lower case; of two rows with one key the
     * upper one wins. */
    RequestMap readTableKVS() const;
    /* The request to send for kvs: the common keys with kvs over them, the
     * plain-text receipt asked for by receipt actions, the bookkeeping of the
     * last id, payment action and amount, and the signature; empty with the
     * error text when the common keys cannot be had. */
    RequestMap prepareKVS(const RequestMap &kvs, QString &error);
    /* True for the requests whose answer carries a receipt. */
    static bool isReceiptAction(const RequestMap &request);
    /* Signs a request with the shared secret (nothing without one). */
    void addSharedSecret(RequestMap &request) const;
    /* Signs an open transaction for action and o_id (which it sends too). */
    void addSharedSecret_conn(Q_CONN conn, unsigned long trans, const QString &action,
                              const QString &id) const;
    /* HMAC-SHA256 of message keyed with secret (both as UTF-8), 64 upper-case hex digits. */
    static QString requestSignature(const QString &secret, const QString &message);

    /* What the engine keeps between requests. */
    QHash<QString, QString> credentials() const { return credentials_; }
    QString host() const { return host_; }
    uint16_t port() const { return port_; }
    QString currentId() const { return currentId_; }
    QString lastId() const { return lastId_; }
    QString lastPaymentAction() const { return lastPaymentAction_; }
    QString lastAmount() const { return lastAmount_; }

    /* The location and shared secret requests go to (the fields once edited). */
    QString location() const { return location_; }
    QString sharedSecret() const { return sharedSecret_; }
    QString logDir() const { return logDir_; }
    /* The payment-server log capture settings (empty host: no capture). */
    QString qadminUsername() const { return qadminUsername_; }
    QString qadminPassword() const { return qadminPassword_; }
    QString qadminHost() const { return qadminHost_; }
    uint16_t qadminPort() const { return qadminPort_; }
    QString qadminLogLevel() const { return qadminLogLevel_; }

    /* Device selectors (device_selectors.cpp). */

    /* A connectivity kind of the selector and how its paths are listed. */
    struct DeviceKind;
    /* Shown text to data text, sorted by shown text. */
    using ListMap = QMap<QString, QString>;
    /* Refreshes the Path and Type selectors for the connectivity entry at
     * index; keepPath puts the path text back as it was, else the first
     * entry of the new list with that text (any case) is selected. */
    void populateInfo(int index, bool keepPath);
    /* One list request (o_action and the keys of request, signed over its
     * action): shown column to data column, with ",extra" after the data when
     * the extra column is named and not empty.  On failure the error is on
     * the result page, the map empty and failed set. */
    ListMap populateGetData(const RequestMap &request, const QString &shownColumn, const QString &dataColumn,
                            const QString &extraColumn, bool &failed);
    /* hidlist: "maker - product (serial)" to the serial, "None" without one. */
    ListMap populateGetHIDData(bool &failed);
    /* Fills the Type selector with the device types whose connectivity names
     * kindWord (whole words between '|', any case), then "None". */
    void populateDeviceTypes(const QString &kindWord, bool &failed);

    /* Profiles and settings (profiles_menu.cpp). */

    const Settings &settings() const { return *settings_; }
    QString currentProfile() const { return currentProfile_; }
    /* Where the window asks the user (tests answer here): a profile name to
     * save under, given the current one (false: cancelled); and a message. */
    std::function<bool(const QString &current, QString &name)> askProfileName;
    std::function<void(const QString &title, const QString &text)> showMessage;
    /* Asks for the payment-server log user and password once a loaded
     * profile names a log host (nothing until the logging dialog exists). */
    std::function<void()> askQadminLogin;

  public slots:
    /* Refreshes for the current connectivity, keeping the path text. */
    void populateInfo();
    /* The connectivity selector changed: refresh for that entry. */
    void populateInfo(int index);
    void saveProfile();
    void loadProfile(const QString &name);
    void deleteProfile(const QString &name);
    void rememberProfile(bool on);
    void populateProfiles();

  public slots:
    void locationChagned();
    void sharedSecretChagned();
    void setLogDir();
    void commitDevicePathData();
    void commitDeviceTypeData();

  private:
    /* A request signature made now: a fresh sequence number, the time in
     * seconds and the HMAC over action, id, sequence and time. */
    struct Signature {
        QString sequence, timestamp, hmac;
    };
    Signature sign(const QString &action, const QString &id) const;

    /* A list request's parts (device_selectors.cpp). */
    struct RowText {
        std::function<void(const QHash<QString, QString> &row, QString &shown, QString &data)> make;
    };
    void refreshDevices(int index, bool keepPath);
    void populateKind(const DeviceKind &kind);
    void populateNone();
    /* The Profiles menu, its mappers and the remembered profile (construction). */
    void setupProfiles(const TesterOptions &options);
    void connectProfileSignals();
    ListMap populateGetRows(const RequestMap &request, const RowText &rowText, bool &failed);
    /* One synchronous request of keys, signed over signAction, answered as a
     * table (expectCsv) or as keys; read sees the answer.  False with the
     * error text when it could not be had. */
    bool runListTrans(const RequestMap &keys, const QString &signAction, bool expectCsv, bool readForm,
                      const std::function<void(Q_CONN, unsigned long)> &read, QString &error);
    void showListError(const QString &error);
    /* The version label, when empty, from the service's version answer. */
    void fillVersionLabel();

    void connectSignalsSlots();
    void setupCmdParams(TesterOptions options);
    /* Appends a row to the Parameters table. */
    void addKVSRow(const QString &key, const QString &value);
    /* Empties the payment-server log capture settings. */
    void clearQadmin();

    std::unique_ptr<Ui::OrdanelTester> ui;
    /* Permanent status-bar labels: the plan's selection count and test
     * position (leftmost), and the service's version. */
    QLabel *planStatusLabel_ = nullptr;
    QLabel *versionLabel_ = nullptr;

    QString location_;
    QString sharedSecret_;

    /* The request in hand: credential keys, service host and port (0: none),
     * the o_id that status, cancel and selection requests name. */
    QHash<QString, QString> credentials_;
    QString host_;
    uint16_t port_ = 0;
    QString currentId_;
    /* Outlive a request: read by the plan runner and the request builders.
     * The payment action survives a txnstart until its txnfinish. */
    QString lastId_;
    QString lastPaymentAction_;
    QString lastAmount_ = QStringLiteral("1.00");
    QString logDir_;

    QString qadminUsername_;
    QString qadminPassword_;
    QString qadminHost_;
    uint16_t qadminPort_ = 0;
    QString qadminLogLevel_;

    /* Profiles: the settings file, the profile in use, and the mappers of
     * the Profiles menu's load and delete entries. */
    std::unique_ptr<Settings> settings_;
    QString currentProfile_;
    QSignalMapper *loadProfileMapper_ = nullptr;
    QSignalMapper *deleteProfileMapper_ = nullptr;
    /* A device refresh is running (device_selectors.cpp). */
    bool refreshing_ = false;
};

#endif
