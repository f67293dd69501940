/* The tester's main window: the form of ui/ordanel_tester.ui (four pages in
 * "screens": input, progress, result, test-plan result) with the options of
 * the command line applied.  Every widget lives on the GUI thread. */
#ifndef ORDANELTESTER_ORDANEL_TESTER_H
#define ORDANELTESTER_ORDANEL_TESTER_H

#include "startup.h"

#include <QMainWindow>
#include <QString>

#include <cstdint>
#include <memory>

class QLabel;

namespace Ui {
class OrdanelTester;
}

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

  private:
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
    QString logDir_;

    QString qadminUsername_;
    QString qadminPassword_;
    QString qadminHost_;
    uint16_t qadminPort_ = 0;
    QString qadminLogLevel_;
};

#endif
