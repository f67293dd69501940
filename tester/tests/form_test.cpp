/* The main window on an X server: the form's object names and defaults that
 * the rest of the tester relies on, the connectivity selector, the command
 * line's presets, Quit, and screenshots of the input page and of the plan
 * pages with a test a real ordanel answered. */
#include "service_fixture.h"
#include "startup.h"
#include "window_fixture.h"

#include <shots.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMetaMethod>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using window_fixture::s;

// Adds nothing to WindowTest; it gives these tests the suite name Form. open(), get<>(), window_
// and prompter_ come from the base, and GoogleTest builds a new fixture object for each test, so
// fields set in one test do not carry over to the next.
class Form : public window_fixture::WindowTest {};

// Checks in two stages: what must hold straight after construction is read first, then the window
// is shown and the rest is checked. Moving show() or the wait up would let the event loop run and
// could fill the device lists before their counts are read.
TEST_F(Form, FreshWindowShowsItsDefaults) {
    OrdanelTester &w = open();
    // Read before the event loop runs: it then asks the service for the device lists.
    EXPECT_EQ(get<QStackedWidget>("screens")->currentWidget()->objectName(), QStringLiteral("inputPage"));
    EXPECT_EQ(get<QComboBox>("deviceDevicePath")->count(), 0);
    EXPECT_EQ(get<QComboBox>("deviceDeviceType")->count(), 0);
    w.show();
    // Asserted rather than expected: the size check below means little for a window that the X
    // server has not put on the screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.size(), QSize(1200, 707));
    EXPECT_EQ(s(w.windowTitle()), "Ordanel Tester");

    EXPECT_EQ(get<QStackedWidget>("screens")->count(), 4);
    auto *auth = get<QTabWidget>("quorvanAuth");
    EXPECT_EQ(s(auth->tabText(auth->currentIndex())), "API Key");
    EXPECT_EQ(get<QStackedWidget>("Actions")->currentWidget()->objectName(), QStringLiteral("page"));
    EXPECT_EQ(s(get<QComboBox>("ordanelAction")->currentText()), "txnquick");
    EXPECT_EQ(s(get<QLineEdit>("ordanelFlags")->text()), "DEVICEONLY");
    EXPECT_EQ(s(get<QLineEdit>("ordanelLocation")->text()), "localhost:8123");
    EXPECT_EQ(s(w.location()), "localhost:8123");
    EXPECT_EQ(s(get<QLineEdit>("quorvanUsername")->text()), "test_retail:public");
    EXPECT_EQ(get<QLineEdit>("quorvanPassword")->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(get<QLineEdit>("quorvanPassword")->text().isEmpty());
    EXPECT_TRUE(get<QComboBox>("deviceDevicePath")->isEditable());
    EXPECT_FALSE(get<QComboBox>("deviceDeviceConnectivity")->isEditable());

    auto *actions = get<QComboBox>("ordanelAction");
    // The count pins the list's length, and the three indexes pin its first entry, one in the
    // middle and the last (34 of 0 to 34). An action inserted before "status" shifts index 22, so
    // both the count and that index then need changing here.
    ASSERT_EQ(actions->count(), 35);
    EXPECT_EQ(s(actions->itemText(0)), "txnquick");
    EXPECT_EQ(s(actions->itemText(22)), "status");
    EXPECT_EQ(s(actions->itemText(34)), "devicetypes");

    auto *plan = get<QTableWidget>("testPlanTable");
    // Must stop the test on a mismatch, because horizontalHeaderItem() returns null for a column
    // that does not exist and the lines below dereference it.
    ASSERT_EQ(plan->columnCount(), 9);
    EXPECT_EQ(plan->editTriggers(), QAbstractItemView::NoEditTriggers);
    // Column 0 holds each row's check box, which still reacts to clicks with editing and selection
    // both turned off.
    EXPECT_EQ(plan->selectionMode(), QAbstractItemView::NoSelection);
    // With this policy Qt emits customContextMenuRequested instead of calling the widget's own
    // context menu handler, so the menu depends on a connection to that signal.
    EXPECT_EQ(plan->contextMenuPolicy(), Qt::CustomContextMenu);
    EXPECT_TRUE(plan->horizontalHeaderItem(0)->text().isEmpty());
    const char *const planHeaders[] = {"Name", "OAction", "Action", "Amount"};
    // The array starts at column 1, hence the c - 1: column 3 is compared with planHeaders[2],
    // "Action". Column 0 has a blank header, checked above, and the headers of columns 5 and 6 are
    // not compared.
    for (int c = 1; c <= 4; c++)
        EXPECT_EQ(s(plan->horizontalHeaderItem(c)->text()), planHeaders[c - 1]);
    EXPECT_EQ(s(plan->horizontalHeaderItem(7)->text()), "Outcome");
    EXPECT_EQ(s(plan->horizontalHeaderItem(8)->text()), "Comments");

    auto *kvs = get<QTableWidget>("kvsTable");
    // Asserted for the same reason as the plan's column count: header items 0 and 1 are
    // dereferenced next.
    ASSERT_EQ(kvs->columnCount(), 2);
    EXPECT_EQ(s(kvs->horizontalHeaderItem(0)->text()), "Key");
    EXPECT_EQ(s(kvs->horizontalHeaderItem(1)->text()), "Value");
    EXPECT_EQ(kvs->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(kvs->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_FALSE(kvs->verticalHeader()->isVisible());

    auto *wait = get<QProgressBar>("wait");
    // With its minimum at 0 as well, a maximum of 0 makes QProgressBar show a moving busy
    // indicator instead of a percentage.
    EXPECT_EQ(wait->maximum(), 0);
    auto *cancel = get<QDialogButtonBox>("cancel");
    EXPECT_EQ(cancel->standardButtons(), QDialogButtonBox::Cancel);
}

/* Every object the tester's pages read and fill, with its class. */
TEST_F(Form, EveryNamedObjectIsThere) {
    // Most lookups below drop their result, so the check lies in get itself, called with the
    // widget class and object name. An object renamed in the form has to be renamed in these lists
    // too.
    open();
    const char *const buttons[] = {"send",
                                   "saleBtn",
                                   "preauthBtn",
                                   "preauthcompleteBtn",
                                   "returnBtn",
                                   "reversalBtn",
                                   "voidBtn",
                                   "quickSaleStartBtn",
                                   "quickSaleFinishBtn",
                                   "tabOpenBtn",
                                   "tabCloseBtn",
                                   "tabUpdateBtn",
                                   "standinListBtn",
                                   "standinRespBtn",
                                   "standinTotalsBtn",
                                   "settleBtn",
                                   "uploadFileBtn",
                                   "kvsAdd",
                                   "kvsEdit",
                                   "kvsRemove",
                                   "kvsClear",
                                   "testPlanSelectAll",
                                   "testPlanSelectPassed",
                                   "testPlanSelectFailed",
                                   "testPlanSelectUnknown",
                                   "testPlanSelectNotRun",
                                   "testPlanDeselectAll",
                                   "testPlanDeleteData",
                                   "testPlanGenerateReport",
                                   "renameLogFiles",
                                   "paramsOpenQuoLog",
                                   "paramsOpenKXLLog",
                                   "printReceipt",
                                   "restart",
                                   "testPlanOpenQuoLog",
                                   "testPlanOpenKXLLog",
                                   "testPlanStop",
                                   "testPlanRetry",
                                   "testPlanNext"};
    for (const char *name : buttons)
        get<QPushButton>(name);
    for (const char *name : {"ordanelFlagsSelect", "logDirSelect"})
        get<QToolButton>(name);
    for (const char *name : {"quorvanUsername", "quorvanPassword", "quorvanMFACode", "quorvanProfileIDU",
                             "quorvanAPIKeyID", "quorvanAPIKeySecret", "quorvanProfileIDK", "ordanelLocation",
                             "ordanelSharedSecret", "ordanelFlags", "logDir", "logFilename"})
        get<QLineEdit>(name);
    for (const char *name : {"statusTest", "statusNotes", "label_3", "statusAction", "statusAmount", "status",
                             "testPlanFilename"})
        get<QLabel>(name);
    // These four are outputs, so beyond being present they must refuse typing. testPlanComments,
    // looked up next, is left out of the read-only check.
    for (const char *name :
         {"resultEdit", "testPlanResultEdit", "testPlanExpectedOutcome", "testPlanNextEdit"})
        EXPECT_TRUE(get<QTextEdit>(name)->isReadOnly()) << name;
    get<QPlainTextEdit>("testPlanComments");
    for (const char *name :
         {"testPlanDispositionUnknown", "testPlanDispositionPass", "testPlanDispositionFail"})
        get<QRadioButton>(name);
    for (const char *name : {"inputPage", "progressPage", "resultPage", "testPlanResultPage"})
        get<QWidget>(name);
    EXPECT_EQ(s(get<QPushButton>("send")->text()), "Send!");
    EXPECT_EQ(s(get<QPushButton>("tabOpenBtn")->text()), "Pendra Open");

    // Menus and their entries in order (the Profiles menu is rebuilt at run time:
    // without saved profiles it holds only its first entry).
    auto texts = [](QMenu *m) {
        // Flattens a menu into strings so that order and content are compared in one step. A
        // separator becomes "-", which makes its position count as well: menuFile gives logging
        // entry, "-", quit entry. The & mnemonic marks are part of an action's text and so have to
        // appear in the expected strings.
        std::vector<std::string> t;
        for (QAction *a : m->actions())
            t.push_back(a->isSeparator() ? "-" : s(a->text()));
        return t;
    };
    EXPECT_EQ(texts(get<QMenu>("menuFile")), (std::vector<std::string>{"&Quorvan Logging...", "-", "&Quit"}));
    EXPECT_EQ(texts(get<QMenu>("menuTest_Plans")),
              (std::vector<std::string>{"&Load Test Plan", "&Close Test Plan"}));
    EXPECT_EQ(texts(get<QMenu>("menuProfiles")), (std::vector<std::string>{"&Save Profile..."}));
    EXPECT_TRUE(get<QAction>("actionRemember_Last")->isCheckable());

    // Connections are made by the window, never by slot names.
    const QMetaObject *mo = window_->metaObject();
    // Starting at methodOffset() leaves out the methods inherited from Qt's classes and looks at
    // the window's own. Qt's connectSlotsByName() connects slots named on_<object>_<signal> by
    // itself, so a slot with such a name that is also connected by hand would run twice per
    // signal.
    for (int i = mo->methodOffset(); i < mo->methodCount(); i++)
        EXPECT_FALSE(mo->method(i).name().startsWith("on_")) << mo->method(i).name().toStdString();
}

TEST_F(Form, ConnectivitySelectorCarriesThePathPrefixes) {
    open();
    auto *c = get<QComboBox>("deviceDeviceConnectivity");
    // Pairs of the visible text and the item's data, in list order. The data is the prefix for a
    // device path, so "IP Client" carries "IPCLIENT:"; "None" is the exception, its data being the
    // plain word without a colon.
    const std::pair<const char *, const char *> want[] = {
        {"HID", "HID:"}, {"Serial", "SER:"},         {"Bluetooth", "BT:"},
        {"BLE", "BLE:"}, {"BLESRV", "BLESRV:"},      {"IP", "IP:"},
        {"TLS", "TLS:"}, {"IP Client", "IPCLIENT:"}, {"None", "None"}};
    // Stops the test before the loop, which runs to the selector's own count and would otherwise
    // read past the end of the array if an entry were added.
    ASSERT_EQ(c->count(), static_cast<int>(std::size(want)));
    for (int i = 0; i < c->count(); i++) {
        EXPECT_EQ(s(c->itemText(i)), want[i].first);
        EXPECT_EQ(s(c->itemData(i).toString()), want[i].second);
    }
}

TEST_F(Form, CommandLinePresetsFillTheFields) {
    // Two presets are deliberately written in another case than the list entries: "VERSION" must
    // select "version" and "ip client" must select "IP Client". The location is an IPv6 address in
    // brackets, which has to come through with its port unchanged.
    OrdanelTester &w = open({{"username", "user:sub"},
                             {"password", "pw"},
                             {"location", "[::1]:9443"},
                             {"sharedsecret", "s3cret"},
                             {"flags", "GUIONLY"},
                             {"action", "VERSION"},
                             {"logdir", "/tmp/logs"},
                             {"connectivity", "ip client"},
                             {"path", "127.0.0.1:9000"},
                             {"type", "ingenico_rba"},
                             {"kvs", "a=1,b=2,c,d=e=f"},
                             {"idlemessage", "Welcome"}});
    EXPECT_EQ(s(get<QLineEdit>("quorvanUsername")->text()), "user:sub");
    EXPECT_EQ(s(get<QLineEdit>("quorvanPassword")->text()), "pw");
    EXPECT_EQ(s(get<QLineEdit>("ordanelLocation")->text()), "[::1]:9443");
    EXPECT_EQ(s(w.location()), "[::1]:9443");
    EXPECT_EQ(s(w.sharedSecret()), "s3cret");
    EXPECT_EQ(s(get<QLineEdit>("ordanelFlags")->text()), "GUIONLY");
    EXPECT_EQ(s(get<QComboBox>("ordanelAction")->currentText()), "version");
    EXPECT_EQ(s(w.logDir()), "/tmp/logs");
    EXPECT_EQ(s(get<QComboBox>("deviceDeviceConnectivity")->currentText()), "IP Client");
    EXPECT_EQ(s(get<QComboBox>("deviceDevicePath")->currentText()), "127.0.0.1:9000");
    EXPECT_EQ(s(get<QComboBox>("deviceDeviceType")->currentText()), "ingenico_rba");
    // Committed as entries of their own, after the "None" of the typed kind;
    // committing the same text again selects that entry.
    auto *path = get<QComboBox>("deviceDevicePath");
    ASSERT_EQ(path->count(), 2);
    EXPECT_EQ(path->currentIndex(), 1);
    path->lineEdit()->setText(QStringLiteral("127.0.0.1:9001"));
    // setText() does not emit editingFinished, which QLineEdit sends on Return or loss of focus.
    // The test emits it by hand to stand for the operator finishing the entry; without it the new
    // text would not be committed.
    emit path->lineEdit()->editingFinished();
    path->lineEdit()->setText(QStringLiteral("127.0.0.1:9000"));
    emit path->lineEdit()->editingFinished();
    EXPECT_EQ(path->count(), 3);
    EXPECT_EQ(path->currentIndex(), 1);
    // Only the pieces that are exactly key=value become rows, in order.
    auto *kvs = get<QTableWidget>("kvsTable");
    // Of the four pieces in "a=1,b=2,c,d=e=f", "c" has no equals sign and "d=e=f" has two, so both
    // are dropped and two rows remain. Asserted because item() returns null for a row that does
    // not exist.
    ASSERT_EQ(kvs->rowCount(), 2);
    EXPECT_EQ(s(kvs->item(0, 0)->text()) + "=" + s(kvs->item(0, 1)->text()), "a=1");
    EXPECT_EQ(s(kvs->item(1, 0)->text()) + "=" + s(kvs->item(1, 1)->text()), "b=2");
    // Payment-server log capture stays off without its three settings.
    EXPECT_TRUE(w.qadminHost().isEmpty());
}

// A shared secret taken from the environment (kept off the command line so
// that others cannot read it) is not shown in clear in the window either.
TEST_F(Form, SharedSecretFromTheEnvironmentIsMasked) {
    // The order matters: the variable is set first, secretsFromEnvironment() then copies it into
    // the options, and only after that does open() read them. The last argument, 1, replaces a
    // value already present in the environment of the test run.
    setenv("ORDANELTESTER_SHAREDSECRET", "env-Secret9", 1);
    TesterOptions options;
    options.insert(QStringLiteral("connectivity"), QStringLiteral("None"));
    secretsFromEnvironment(options);
    OrdanelTester &w = open(options);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QCoreApplication::processEvents();
    EXPECT_EQ(s(w.sharedSecret()), "env-Secret9"); // used to sign
    auto *field = get<QLineEdit>("ordanelSharedSecret");
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    // displayText() is what the field paints, mask characters in Password mode, whereas text()
    // would return the secret itself. Looking for a part of the secret also catches a display that
    // masks only some of it.
    EXPECT_FALSE(field->displayText().contains(QLatin1String("Secret9"))) << s(field->displayText());
    EXPECT_TRUE(window_fixture::screenShot(&w, QStringLiteral("tester-secret-from-environment")));
}

// A preset that matches no entry must neither clear the selector nor add an entry to it: the
// action stays at txnquick and the connectivity at HID, the first in its list.
TEST_F(Form, UnknownPresetsLeaveTheSelectorsAlone) {
    open({{"action", "nosuchaction"}, {"connectivity", "carrier pigeon"}});
    EXPECT_EQ(s(get<QComboBox>("ordanelAction")->currentText()), "txnquick");
    EXPECT_EQ(s(get<QComboBox>("deviceDeviceConnectivity")->currentText()), "HID");
}

TEST_F(Form, PaymentServerLogSettingsNeedAllThree) {
    // One set of options with the values the window must report for it. The first case lacks the
    // location, so user and host stay empty and the port 0. The second is complete, and
    // "[::1]:8665" splits into host "::1" without brackets and port 8665. The third has all three
    // settings, but port 0 makes its location unusable, with the same result as leaving it out.
    struct Case {
        TesterOptions options;
        const char *user, *host;
        uint16_t port;
        const char *levels;
    } cases[] = {
        {{{"qadmin-username", "qadmin"}, {"qadmin-password", "pw"}},
         "",
         "",
         0,
         "WARN|INFO|ERROR|CRIT|TRAN|TRAN_TRACE|CONN|PROC|PROC_TRACE|TRACE_OUT|DEBUG"},
        {{{"qadmin-username", "qadmin"},
          {"qadmin-password", "pw"},
          {"qadmin-location", "[::1]:8665"},
          {"qadmin-loglevel", "WARN|DEBUG"}},
         "qadmin",
         "::1",
         8665,
         "WARN|DEBUG"},
        {{{"qadmin-username", "qadmin"}, {"qadmin-password", "pw"}, {"qadmin-location", "localhost:0"}},
         "",
         "",
         0,
         "WARN|INFO|ERROR|CRIT|TRAN|TRAN_TRACE|CONN|PROC|PROC_TRACE|TRACE_OUT|DEBUG"},
    };
    for (const Case &c : cases) {
        OrdanelTester &w = open(c.options);
        EXPECT_EQ(s(w.qadminUsername()), c.user);
        EXPECT_EQ(s(w.qadminHost()), c.host);
        EXPECT_EQ(w.qadminPort(), c.port);
        EXPECT_EQ(s(w.qadminLogLevel()), c.levels);
    }
}

TEST_F(Form, QuitEndsTheEventLoop) {
    open().show();
    // A zero timer fires once the loop is running. Triggering Quit directly here would come before
    // exec(), when there is no loop to end, and the request would be lost.
    QTimer::singleShot(0, get<QAction>("action_Quit"), &QAction::trigger);
    // A second timer ends a loop that Quit failed to end, with another code.
    QTimer::singleShot(30000, qApp, [] { QCoreApplication::exit(7); });
    // exec() returns the code the loop was ended with, which tells the two endings apart: 0 from
    // Quit, 7 from the fallback after 30 seconds. A broken Quit thus fails the test instead of
    // hanging it.
    EXPECT_EQ(QApplication::exec(), 0);
}

// The input page as the operator fills it in; the pages a request and a plan
// move through are pictured with real answers (below, and in the requests
// tests).
TEST_F(Form, ScreenshotOfTheInputPage) {
    // No device kind to list: no service needed for the page to stay up
    // (a list that cannot be fetched would show its error instead).
    OrdanelTester &w = open({{"connectivity", QStringLiteral("None")}});
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QCoreApplication::processEvents();
    EXPECT_EQ(s(get<QStackedWidget>("screens")->currentWidget()->objectName()), "inputPage");
    // grab() returns a pixmap measured in device pixels, so this equals the window's 1200 by 707
    // only while the display's scale factor is 1.
    EXPECT_EQ(w.grab().size(), QSize(1200, 707));
    EXPECT_TRUE(window_fixture::screenShot(&w, QStringLiteral("tester-input-params")));
}

// The plan result page as the operator judges a test: the answer of a real
// ordanel, the row's expected outcome and the next test of the plan.
TEST_F(Form, PlanResultPageOfATestTheServiceAnswered) {
    testbed::ServiceBed bed(R"({"credentials": {"users": [{"username": "clerk", "password": "pw"}]}})",
                            "\n[standin]\nenabled = no\n");
    ASSERT_TRUE(bed.svc.running()) << bed.svc.output();
    TempDir dir;
    const QString plan = QString::fromStdString(dir.path + "/plan.csv");
    {
        // The enclosing block ends the file object's life before the window opens. Its destructor
        // closes the file and writes out buffered data; otherwise the window could load an empty
        // or partial plan.
        QFile f(plan);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The first row is a ping, with action and amount left empty, and needs no terminal to
        // succeed. The second is there to be the next test in the preview; the plan is stopped
        // before it is sent.
        f.write("name,o_action,action,amount,outcome,notes\n"
                "service_up,ping,,,SUCCESS,The service answers before the terminal is asked\n"
                "chip_sale,,sale,2.00,AUTH,Insert the chip card\n");
    }
    OrdanelTester &w = open({{"location", QStringLiteral("localhost:%1").arg(bed.svc.port)},
                             {"cert", QString::fromStdString(bed.svc.cert)},
                             {"username", QStringLiteral("clerk:main")},
                             {"password", QStringLiteral("pw")},
                             {"logdir", QString::fromStdString(dir.path)},
                             {"testplan", plan}});
    // If the plan was refused, the prompts recorded by the fixture are printed with the failure,
    // since they are the likeliest place to find the reason.
    ASSERT_TRUE(w.testPlanMode()) << s(prompter_.shown.join(QLatin1Char('|')));
    w.setReplyTimeout(60);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    get<QPushButton>("testPlanSelectAll")->click();
    get<QPushButton>("send")->click();
    auto *screens = get<QStackedWidget>("screens");
    // The click only starts the request. qWaitFor() keeps the event loop turning so that the
    // answer can arrive, and gives up after 60000 ms. Both conditions are needed: the window no
    // longer busy and the plan's result page in front. On failure the page it stopped on is named.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !w.busy() && screens->currentIndex() == OrdanelTester::TestPlanResultPage; }, 60000))
        << screens->currentWidget()->objectName().toStdString();
    EXPECT_TRUE(window_fixture::hasLine(s(get<QTextEdit>("testPlanResultEdit")->toPlainText()), "o_errorcode",
                                        "SUCCESS"))
        << s(get<QTextEdit>("testPlanResultEdit")->toPlainText());
    EXPECT_EQ(s(get<QTextEdit>("testPlanExpectedOutcome")->toPlainText()), "SUCCESS");
    // A position of 0 means that the preview begins with this line, not merely that it contains
    // it; text that is not found gives npos and fails too.
    EXPECT_EQ(s(get<QTextEdit>("testPlanNextEdit")->toPlainText()).find("Name:     chip_sale\n"), 0u);
    // The whole preview of the next test shows, without scrolling.
    EXPECT_EQ(get<QTextEdit>("testPlanNextEdit")->verticalScrollBar()->maximum(), 0);
    // Taken before Stop is clicked, because that click switches back to the input page at once, as
    // the next check shows without running the event loop.
    EXPECT_TRUE(window_fixture::screenShot(&w, QStringLiteral("tester-plan-result")));
    get<QPushButton>("testPlanStop")->click();
    EXPECT_EQ(screens->currentIndex(), OrdanelTester::InputPage);
    // The plan again: the answered test judged Unknown, the next still checked.
    EXPECT_EQ(get<QTableWidget>("testPlanTable")->item(1, 0)->checkState(), Qt::Checked);
    // Lets pending layout work finish before the widths are read. Each text's width plus 8 pixels
    // for the frame and margins must then fit its field: a text 200 pixels wide needs a field of
    // at least 208.
    QCoreApplication::processEvents();
    // The plan's flags and the listed device type show whole.
    for (QLineEdit *field : {get<QLineEdit>("ordanelFlags"), get<QComboBox>("deviceDeviceType")->lineEdit()})
        EXPECT_LE(field->fontMetrics().horizontalAdvance(field->text()) + 8, field->width())
            << s(field->text());
    EXPECT_TRUE(window_fixture::screenShot(&w, QStringLiteral("tester-input-plan")));
}

} // namespace
