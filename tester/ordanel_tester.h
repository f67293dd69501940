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
#include <memory>

class QLabel;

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
};

#endif
