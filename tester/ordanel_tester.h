/* The tester's main window: the form of ui/ordanel_tester.ui (four pages in
 * "screens": input, progress, result, test-plan result) with the options of
 * the command line applied.  Every widget lives on the GUI thread. */
#ifndef ORDANELTESTER_ORDANEL_TESTER_H
#define ORDANELTESTER_ORDANEL_TESTER_H

#include "runners.h"
#include "startup.h"
#include "testplan.h"

#include <quorvan/legacy.h>

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPair>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class QAbstractButton;
class QLabel;
class QPoint;
class QTableWidgetItem;
class QThread;
class QSignalMapper;
class Settings;

namespace Ui {
class OrdanelTester;
}

/* The selectors' entry that stands for no value ("None", in any case). */
inline const QString kSelectorNone = QStringLiteral("None");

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

    /* Single requests on the GUI thread (lists, selections): open one to the
     * service held (or, with readForm, to the form's), run it; both fill the
     * error text with the tester's texts.  A failed setup releases what it
     * opened and, with readForm, shows the error on the done page; the
     * caller releases a request it ran. */
    bool setupSingleTrans(Q_CONN &conn, unsigned long &trans, QString &error, bool keepError, bool readForm);
    bool runSingleTrans(Q_CONN conn, unsigned long trans, bool expectCSV, QString &error);
    /* The error for a key/value reply where a table was expected: a refusal
     * (an o_errorcode other than SUCCESS, such as a signature the service
     * does not accept) as that refusal, anything else as not a table. */
    static QString notTableError(const QString &errorCode, const QString &verbiage);
    /* A table reply as rows by header; a "timestamp" column is "when", in local time. */
    static QList<QHash<QString, QString>> parseStandinLists(Q_CONN conn, unsigned long trans,
                                                            QStringList &headers);

    /* Sending (pages.cpp): the map over the common keys, signed, shown on
     * the progress page and started on its threads. */
    void doSendKVS(const RequestMap &kvs);
    void runTrans(const RequestMap &request);
    /* The answer time-out of requests sent from now on, in seconds (0: the
     * client library's, twenty minutes). */
    void setReplyTimeout(unsigned long seconds) { replyTimeout_ = seconds; }
    /* Status pollers started so far (one per transaction request). */
    int pollersStarted() const { return pollersStarted_; }
    /* True while a request, poll or cancel is still on its thread. */
    bool busy() const;

    /* Pages. */
    void setInputPage();
    void setProgressPage(const RequestMap &request, const testplan_test_t &test);
    void setResultPage(bool showRename);
    void setDonePage(const QString &error);
    void setKVSAction();
    void setTPAction();

    /* Results and logs (results.cpp). */
    bool writeLog(const QString &text, const QString &suffix);
    void writeQuorvanLog(const QString &log);
    void writeKxlLog(const QString &log);
    bool writeLogJPG(const QString &text, const QString &suffix);
    void openLog(const QString &name, const QString &suffix);
    /* The number of the next log set. */
    uint32_t logNumber() const { return logNumber_; }
    QString printableReceipt() const { return printableReceipt_; }
    bool testPlanMode() const { return testPlanMode_; }
    /* The ttid of the last approved transaction (outside test plans). */
    QString lastTransId() const { return lastTransId_; }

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
    QString cert() const { return cert_; }
    QString sharedSecret() const { return sharedSecret_; }
    QString logDir() const { return logDir_; }
    /* The payment-server log capture settings (empty host: no capture). */
    QString qadminUsername() const { return qadminUsername_; }
    QString qadminPassword() const { return qadminPassword_; }
    QString qadminHost() const { return qadminHost_; }
    uint16_t qadminPort() const { return qadminPort_; }
    QString qadminLogLevel() const { return qadminLogLevel_; }
    QString qadminCert() const { return qadminCert_; }
    void setQadminCert(const QString &cert) { qadminCert_ = cert; }
    /* Turns the capture on at host and port (the levels stay). */
    void setQadmin(const QString &username, const QString &password, const QString &host, uint16_t port);

    /* The Common Actions and the Parameters table (builders.cpp). */

    /* Appends one row (key, value) to the Parameters table. */
    void KVSInsert(const QString &key, const QString &value);
    /* The folder the last uploaded file came from. */
    QString lastUploadDir() const { return lastUploadDir_; }

    /* Device selectors (device_selectors.cpp). */

    /* A connectivity kind of the selector and how its paths are listed. */
    struct DeviceKind;
    /* Fills the connectivity selector: each kind's text with its location
     * prefix ("SER:"), then "None". */
    void fillConnectivity();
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

    /* Test plans (plans.cpp, plan_runs.cpp). */

    /* The plan file open (empty: none) and the name it is shown by. */
    QString testPlanPath() const { return testPlanPath_; }
    QString testPlanName() const { return testPlanName_; }
    /* The tests of the plan table by row. */
    const QHash<int, testplan_test_t> &testPlanTests() const { return testPlanTests_; }
    /* The tests still to run of the last Send (the first is the current one). */
    const QList<testplan_test_t> &testPlanQueue() const { return runQueue_; }
    /* "Not Run", "Unknown", "Pass", "Fail" (any other value: "Unknown"), and
     * back, ignoring case (empty: not run; another text: unknown). */
    static QString testPlanStatusToString(testplan_test_status_t status);
    static testplan_test_status_t testPlanStatusFromString(const QString &text);
    /* "<log dir>/<name>.json". */
    QString testPlanResultPath(const QString &name) const;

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
    void doSend();
    void doSendTableKVS();
    void doCancel(QAbstractButton *button);
    void updateStatus(const QString &text, bool cancelable);
    void updateSelect(const QString &record, const QString &selection);
    void restart();

    void setResult(const QMap<QString, QString> &request, const QMap<QString, QString> &response,
                   const QString &serverLog, const QString &kxlLog);
    void setResultError(const QString &error, const QString &serverLog);
    void updateLogDirCnt();
    void selectLogDir();
    void renameLogFiles();
    void openQuoLog(const QString &name);
    void openKXLLog(const QString &name);
    void printReceipt();

    void badQadmin(const QString &message);
    void setQuorvanLogging();

    void locationChagned();
    void sharedSecretChagned();
    void setLogDir();
    void commitDevicePathData();
    void commitDeviceTypeData();

    /* Common Actions (builders.cpp): each fills the Action selector and the
     * Parameters table with a ready request, from constants, the last
     * answers or a list the service returns; Upload File and Standin List
     * send at once. */
    void fillSale();
    void fillPreauth();
    void fillReturn();
    void fillPreauthcomplete();
    void fillReversal();
    void fillVoid();
    void fillQuickSaleStart();
    void fillQuickSaleFinish();
    void fillTabOpen();
    void fillStandinTotals();
    void fillSettle();
    void fillTabClose();
    void fillTabUpdate();
    void fillStandinResp();
    void fillStandinList();
    void fillUploadFile();
    /* "Ordanel - <verbiage>" in the status bar, once per service. */
    void getOrdanelVersion();
    void FlagsEdit();
    void KVSAdd();
    void KVSEdit();
    void KVSRemove();
    void KVSClear();
    void KVSSetEditable();

    /* Test plans: files and the plan table (plans.cpp). */
    void openTestPlan(const QString &path);
    void closeTestPlan();
    void loadTestPlan();
    void testPlanClear();
    void testPlanSelectAll();
    void testPlanSelectPassed();
    void testPlanSelectFailed();
    void testPlanSelectUnknown();
    void testPlanSelectNotRun();
    void testPlanDeselectAll();
    void testPlanSetSelectedCount(QTableWidgetItem *item);
    void testPlanContextMenu(const QPoint &pos);
    void testPlanDeleteData();
    void testPlanGenerateReport();
    /* Merges the values whose use flag is set into the test's result file. */
    void writeTestPlanResult(const QString &name, testplan_test_status_t status, bool useStatus,
                             const QString &comments, bool useComments, int64_t time, bool useTime);

    /* Test plans: runs and judging (plan_runs.cpp). */
    void doSendTestPlan();
    void runTestPlan();
    void testPlanNext();
    void testPlanRetry();
    void testPlanStop();
    void writeLogTestPlan();
    void fillTestPlanNextInfo();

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

    void connectSignalsSlots();
    /* The plan table, its buttons, the plan result page's and the Test
     * Plans menu's connections. */
    void connectTestPlanSignals();
    /* The test's comments, status and time from its result file (none:
     * empty, not run, 0). */
    void readTestPlanResult(testplan_test_t &test) const;
    /* Checks the rows whose test passes; the others keep their state
     * unless uncheckOthers. */
    void testPlanCheckRows(const std::function<bool(const testplan_test_t &)> &which, bool uncheckOthers);
    /* The tests of the checked rows, top to bottom. */
    QList<testplan_test_t> testPlanCheckedTests() const;
    /* Builders (builders.cpp): the buttons' connections; action selected
     * and the table replaced by rows, in order. */
    void connectBuilders();
    void fillTable(const QString &action, const QList<QPair<QString, QString>> &rows);
    /* A plain payment request with a fresh o_id and ordernum. */
    void fillPayment(const QString &action, const QString &paymentAction, bool lane);
    /* The signed synchronous list request of a pick builder: the reply's
     * rows and headings; false once its error is on the result page. */
    bool runListRequest(const QList<QPair<QString, QString>> &keys, const QString &signAction,
                        QList<QHash<QString, QString>> &rows, QStringList &headings);
    void fillTabPick(const QString &tabAction);
    void setupCmdParams(TesterOptions options);
    /* Appends a row to the Parameters table. */
    void addKVSRow(const QString &key, const QString &value);
    /* Empties the payment-server log capture settings. */
    void clearQadmin();
    QadminSettings qadminSettings() const;
    /* A worker on a thread of its own, parented to the window (which stops
     * and waits for it when it closes). */
    QThread *startWorker(QObject *worker);
    /* The log file name for suffix and extension, empty when none is written. */
    QString logPath(const QString &suffix, const QString &extension) const;
    /* Text shown as is in a rich-text view. */
    static QString preformatted(const QString &text);
    /* The log rename prefix, its label and button. */
    void setRenameVisible(bool visible);
    /* The six actions that must wait while a request runs. */
    void enableRequestActions(bool on);

    std::unique_ptr<Ui::OrdanelTester> ui;
    /* Permanent status-bar labels: the plan's selection count and test
     * position (leftmost), and the service's version. */
    QLabel *planStatusLabel_ = nullptr;
    QLabel *versionLabel_ = nullptr;

    QString location_;
    /* Ordanel's certificate (its server.cert), the only one trusted: from
     * --cert, which wins, or the profile. */
    QString cert_;
    QString certOption_;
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
    uint32_t logNumber_ = 1;
    QString renamePrefix_;
    QString printableReceipt_;
    QString lastTransId_;
    QString lastSelectRecord_;
    unsigned long replyTimeout_ = 0;
    int pollersStarted_ = 0;
    quint64 requestSerial_ = 0; // counts the requests sent, so that an ended one lets go only its own keys

    /* Test-plan mode: the plan's display name and the tests still to run
     * (the first is the current one). */
    bool testPlanMode_ = false;
    QString testPlanName_;
    QList<testplan_test_t> runQueue_;
    /* The parsed plan file, its path, and the tests of the table by row. */
    CsvDoc testPlanCsv_;
    QString testPlanPath_;
    QHash<int, testplan_test_t> testPlanTests_;
    /* Tests queued by the last Send; checked rows of the table. */
    int runTotal_ = 0;
    int selectedCount_ = 0;

    QString qadminUsername_;
    QString qadminPassword_;
    QString qadminHost_;
    uint16_t qadminPort_ = 0;
    QString qadminLogLevel_;
    QString qadminCert_;

    /* Profiles: the settings file, the profile in use, and the mappers of
     * the Profiles menu's load and delete entries. */
    std::unique_ptr<Settings> settings_;
    QString currentProfile_;
    QSignalMapper *loadProfileMapper_ = nullptr;
    QSignalMapper *deleteProfileMapper_ = nullptr;
    /* A device refresh is running (device_selectors.cpp). */
    bool refreshing_ = false;
    QString lastUploadDir_;
};

#endif
