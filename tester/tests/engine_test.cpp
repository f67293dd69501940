/* The request engine on a real window (offscreen): the service location,
 * the credentials by tab, the keys every request carries, the Parameters
 * table, the receipt request, the bookkeeping later requests read, and the
 * request signature. */
#include "window_fixture.h"

#include "quorvanlogdialog.h"
#include "settings.h"

#include <corlane/clock.h>
#include <shots.h>

#include <QAbstractButton>
#include <QAction>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QToolButton>

#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using window_fixture::s;

// Base for the tests that need a window. Each test gets its own window from the fixture. The class
// keeps a pointer to it and deletes nothing, since open() hands out a reference.
class Engine : public window_fixture::WindowTest {
  protected:
    // The base setup has to run before open(), and a derived SetUp() has to call this one before
    // it touches the form or w.
    void SetUp() override {
        WindowTest::SetUp();
        w = &open();
    }
    // The signature test leaves the clock on manual time. Setting it back here rather than in the
    // test body covers a body that a failed ASSERT has left early, so later tests in the process
    // see real time.
    void TearDown() override {
        Q_clock_set_real();
        WindowTest::TearDown();
    }

    void set(const char *field, const QString &text) { get<QLineEdit>(field)->setText(text); }
    // Appends below the existing rows, so the order of the calls is the order of the rows, which
    // the override test depends on. The count taken before the insert is the index of the new row.
    // The table takes ownership of both items.
    void addRow(const QString &key, const QString &value) {
        auto *t = get<QTableWidget>("kvsTable");
        const int row = t->rowCount();
        t->insertRow(row);
        t->setItem(row, 0, new QTableWidgetItem(key));
        t->setItem(row, 1, new QTableWidgetItem(value));
    }
    // Runs prepareKVS() where it is expected to succeed. An empty map is its sign of failure, and
    // the error text is then printed. EXPECT is used because ASSERT cannot return from a function
    // that has a value to give back.
    RequestMap prepare(const RequestMap &kvs = {}) {
        QString error;
        RequestMap m = w->prepareKVS(kvs, error);
        EXPECT_FALSE(m.isEmpty()) << s(error);
        return m;
    }

    // Null until SetUp() has run; owned by the fixture.
    OrdanelTester *w = nullptr;
};

// The text after the last colon is the port and the rest is the host, so "::1:8123" splits into
// "::1" and 8123 even without brackets. Brackets around a host are dropped. Ports run from 1 to
// 65535, and an empty host is refused, also when it is written as "[]".
TEST(SplitLocation, PortAfterTheLastColon) {
    struct Case {
        const char *location;
        bool ok;
        const char *host;
        uint16_t port;
    } cases[] = {
        {"localhost:8123", true, "localhost", 8123},
        {"127.0.0.1:1", true, "127.0.0.1", 1},
        {"host:65535", true, "host", 65535},
        {"[::1]:8123", true, "::1", 8123},
        {"::1:8123", true, "::1", 8123},
        {"[fe80::1%lo]:443", true, "fe80::1%lo", 443},
        {"localhost", false, "", 0},
        {"localhost:0", false, "", 0},
        {"localhost:65536", false, "", 0},
        {"localhost:http", false, "", 0},
        {"localhost:", false, "", 0},
        {":8123", false, "", 0},
        {"[]:8123", false, "", 0},
    };
    for (const Case &c : cases) {
        // Start values that no case produces: a refused location must leave both outputs as they
        // were, so "untouched" and 7 have to come back.
        QString host = QStringLiteral("untouched");
        uint16_t port = 7;
        EXPECT_EQ(OrdanelTester::splitLocation(QLatin1String(c.location), host, port), c.ok) << c.location;
        EXPECT_EQ(s(host), c.ok ? c.host : "untouched") << c.location;
        EXPECT_EQ(port, c.ok ? c.port : 7) << c.location;
    }
}

// A bad location must fail before the window takes over host, port or credentials. The bad cases
// run first, while nothing has been prepared yet, so empty credentials and port 0 show that the
// failed call stored nothing. The good location at the end shows that the same window works again
// after the failures.
TEST_F(Engine, LocationErrorsStopBeforeAnyKeyIsHeld) {
    struct Case {
        const char *location, *error;
    } cases[] = {
        {"", "Error: Ordanel location cannot be empty"},
        {"localhost", "Error: Could not parse port from Ordanel location: localhost"},
        {"localhost:0", "Error: Could not parse port from Ordanel location: localhost:0"},
        {":8123", "Error: Could not parse port from Ordanel location: :8123"},
    };
    for (const Case &c : cases) {
        set("ordanelLocation", QLatin1String(c.location));
        QString error;
        // The empty map signals the failure; the text for the user comes back through error.
        EXPECT_TRUE(w->prepareKVS({}, error).isEmpty()) << c.location;
        EXPECT_EQ(s(error), c.error);
        EXPECT_TRUE(w->credentials().isEmpty());
        EXPECT_EQ(w->port(), 0);
    }
    set("ordanelLocation", QStringLiteral("[::1]:9443"));
    prepare();
    EXPECT_EQ(s(w->host()), "::1");
    EXPECT_EQ(w->port(), 9443);
}

// Both tabs are filled in at the start, so a key missing from the map is missing because its tab
// is not selected, not because its field is empty. Each tab has its own profile field, and "pk" or
// "pu" tells which one was read.
TEST_F(Engine, CredentialsComeFromTheSelectedTab) {
    set("quorvanUsername", QStringLiteral("user:sub"));
    set("quorvanPassword", QStringLiteral("pw"));
    set("quorvanAPIKeyID", QStringLiteral("key"));
    set("quorvanAPIKeySecret", QStringLiteral("ksecret"));
    set("quorvanProfileIDK", QStringLiteral("pk"));
    // The API key tab is the default.
    RequestMap m = prepare();
    EXPECT_EQ(s(m.value("auth_apikey_id")), "key");
    EXPECT_EQ(s(m.value("auth_apikey_secret")), "ksecret");
    EXPECT_EQ(s(m.value("profile_id")), "pk");
    EXPECT_FALSE(m.contains("username"));

    // Index 0 is the user name tab. Its code and profile fields are still empty at this point, and
    // empty optional fields must add no key at all, rather than a key with an empty value.
    get<QTabWidget>("quorvanAuth")->setCurrentIndex(0);
    m = prepare();
    EXPECT_EQ(s(m.value("username")), "user:sub");
    EXPECT_EQ(s(m.value("password")), "pw");
    EXPECT_FALSE(m.contains("mfa_code"));
    EXPECT_FALSE(m.contains("profile_id"));
    EXPECT_FALSE(m.contains("auth_apikey_id"));
    set("quorvanMFACode", QStringLiteral("123456"));
    set("quorvanProfileIDU", QStringLiteral("pu"));
    m = prepare();
    EXPECT_EQ(s(m.value("mfa_code")), "123456");
    EXPECT_EQ(s(m.value("profile_id")), "pu");
}

// Walks one form through a type without data, a type with data, a typed type and the "version"
// action. The device key needs both a connectivity and a usable type, so a path alone is not
// enough.
TEST_F(Engine, CommonKeysNameTheDeviceOnlyWithItsType) {
    auto *conn = get<QComboBox>("deviceDeviceConnectivity");
    auto *path = get<QComboBox>("deviceDevicePath");
    auto *type = get<QComboBox>("deviceDeviceType");
    // Choosing the connectivity refills the selectors (no service here): the entries come after.
    conn->setCurrentIndex(conn->findText(QStringLiteral("IP")));
    // The first argument is the text on screen, the second the data behind it. The request is
    // built from the data, so "lane 1" itself never shows up in the checks below.
    path->addItem(QStringLiteral("lane 1"), QStringLiteral("127.0.0.1:9000"));
    path->setCurrentIndex(path->count() - 1);
    // An entry without data stands for no device type. With it selected, the path chosen above
    // must not reach the request either.
    type->addItem(QStringLiteral("None"));
    type->setCurrentIndex(type->count() - 1);
    RequestMap m = prepare();
    EXPECT_FALSE(m.contains("o_device"));
    EXPECT_FALSE(m.contains("o_devicetype"));
    EXPECT_EQ(s(m.value("o_flags")), "DEVICEONLY");
    EXPECT_EQ(s(m.value("o_action")), "txnquick");

    type->addItem(QStringLiteral("Ingenico RBA"), QStringLiteral("ingenico_rba"));
    type->setCurrentIndex(type->count() - 1);
    m = prepare();
    EXPECT_EQ(s(m.value("o_device")), "IP:127.0.0.1:9000");
    EXPECT_EQ(s(m.value("o_devicetype")), "ingenico_rba");

    // Typed text counts where no entry gives data; connectivity "None" names no device.
    conn->setCurrentIndex(conn->findText(QStringLiteral("None")));
    // The list is emptied first, so that the typed text cannot match an entry that has data.
    type->clear();
    type->setEditText(QStringLiteral("fake"));
    set("ordanelFlags", QString());
    m = prepare();
    EXPECT_FALSE(m.contains("o_device"));
    EXPECT_EQ(s(m.value("o_devicetype")), "fake");
    // An emptied flags field drops the key instead of sending it empty.
    EXPECT_FALSE(m.contains("o_flags"));

    // Every request gets its own id.
    EXPECT_NE(m.value("o_id"), prepare().value("o_id"));

    // "version" carries neither the form's device nor its flags.
    conn->setCurrentIndex(conn->findText(QStringLiteral("IP")));
    // The path entry has to be added again because the change of connectivity refilled the
    // selector, and the type entry because the list was cleared above.
    path->addItem(QStringLiteral("lane 1"), QStringLiteral("127.0.0.1:9000"));
    path->setCurrentIndex(path->count() - 1);
    type->addItem(QStringLiteral("Ingenico RBA"), QStringLiteral("ingenico_rba"));
    type->setCurrentIndex(type->count() - 1);
    set("ordanelFlags", QStringLiteral("DEVICEONLY"));
    // Proves that the form would name a device for the current action. Without this check the
    // missing keys below could be due to a badly filled form instead of the "version" action.
    ASSERT_TRUE(prepare().contains("o_device"));
    get<QComboBox>("ordanelAction")->setCurrentText(QStringLiteral("version"));
    m = prepare();
    EXPECT_EQ(s(m.value("o_action")), "version");
    EXPECT_FALSE(m.contains("o_device"));
    EXPECT_FALSE(m.contains("o_devicetype"));
    EXPECT_FALSE(m.contains("o_flags"));
}

// Key names are matched without regard to case, both between rows and against the keys the window
// sets itself. "Amount" and "amount" are therefore one key, and the row added first keeps it.
TEST_F(Engine, ParametersTableOverridesAndTheUpperRowWins) {
    addRow(QStringLiteral("Amount"), QStringLiteral("5.00"));
    addRow(QStringLiteral("amount"), QStringLiteral("9.00"));
    addRow(QStringLiteral("O_ID"), QStringLiteral("4242"));
    const RequestMap kvs = w->readTableKVS();
    EXPECT_EQ(s(kvs.value("amount")), "5.00");
    // Three rows give two entries, as the two amount rows fall together.
    EXPECT_EQ(kvs.size(), 2);
    const RequestMap m = prepare(kvs);
    // The id from the table replaces the generated one, and the window must remember the replaced
    // value, since later requests refer to it.
    EXPECT_EQ(s(m.value("o_id")), "4242");
    EXPECT_EQ(s(w->currentId()), "4242");
    EXPECT_EQ(s(w->lastId()), "4242");
    EXPECT_EQ(s(w->lastAmount()), "5.00");
}

// Runs request maps through prepare() and looks at o_rcpt alone. "tab" and "standin" ask for a
// receipt only with the sub-action "close" or "getresp". A format given by the caller is kept, but
// an empty one counts as not given and gets the default.
TEST_F(Engine, ReceiptActionsAskForPlainReceipts) {
    struct Case {
        RequestMap kvs;
        const char *rcpt;
    } cases[] = {
        {{{"o_action", "TxnQuick"}}, "type=plain;use_merch_lang=no"},
        {{{"o_action", "txnrequest"}}, "type=plain;use_merch_lang=no"},
        {{{"o_action", "txnfinish"}}, "type=plain;use_merch_lang=no"},
        {{{"o_action", "tab"}, {"o_tab", "close"}}, "type=plain;use_merch_lang=no"},
        {{{"o_action", "standin"}, {"o_standin", "getresp"}}, "type=plain;use_merch_lang=no"},
        {{{"o_action", "txnquick"}, {"o_rcpt", "type=html"}}, "type=html"},
        {{{"o_action", "txnquick"}, {"o_rcpt", ""}}, "type=plain;use_merch_lang=no"},
        {{{"o_action", "tab"}, {"o_tab", "open"}}, nullptr},
        {{{"o_action", "standin"}, {"o_standin", "list"}}, nullptr},
        {{{"o_action", "status"}}, nullptr},
        {{{"o_action", "txnstart"}}, nullptr},
    };
    for (const Case &c : cases) {
        const RequestMap m = prepare(c.kvs);
        // A null rcpt in the table means that the key must be absent, which is not the same as
        // being empty.
        if (c.rcpt)
            EXPECT_EQ(s(m.value("o_rcpt")), c.rcpt) << s(c.kvs.value("o_action"));
        else
            EXPECT_FALSE(m.contains("o_rcpt")) << s(c.kvs.value("o_action"));
    }
}

// A txnfinish request carries no payment action or amount of its own, so the window has to
// remember those of the txnstart before it. The order of the prepare() calls matters here, as each
// one may replace what is remembered.
TEST_F(Engine, LastPaymentActionSurvivesFromTxnstartToTxnfinish) {
    // The amount in place before any request has been prepared.
    EXPECT_EQ(s(w->lastAmount()), "1.00");
    prepare({{"o_action", "txnstart"}, {"action", "sale"}, {"amount", "2.50"}});
    EXPECT_EQ(s(w->lastPaymentAction()), "sale");
    EXPECT_EQ(s(w->lastAmount()), "2.50");
    // Neither value is passed in, so both can only come from the txnstart above.
    prepare({{"o_action", "txnfinish"}});
    EXPECT_EQ(s(w->lastPaymentAction()), "sale");
    EXPECT_EQ(s(w->lastAmount()), "2.50");
    // Only the exact action words keep it.
    prepare({{"o_action", "TXNFINISH"}});
    // In capitals the word does not count as the finishing step, so the remembered action is
    // dropped. The receipt test differs: there "TxnQuick" is accepted in mixed case.
    EXPECT_EQ(s(w->lastPaymentAction()), "");
    prepare({{"o_action", "txnquick"}, {"action", "return"}});
    prepare({{"o_action", "status"}});
    EXPECT_EQ(s(w->lastPaymentAction()), "");
}

TEST(Signature, HmacSha256InUpperCaseHex) {
    // RFC 4231, test case 2.
    EXPECT_EQ(s(OrdanelTester::requestSignature(QStringLiteral("Jefe"),
                                                QStringLiteral("what do ya want for nothing?"))),
              "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843");
}

// Without a shared secret none of the three signature keys is sent. With one, the signature covers
// the action, the id, a sequence number and the time in seconds.
TEST_F(Engine, SignedOverActionIdSequenceAndTime) {
    RequestMap m = prepare({{"o_action", "version"}});
    EXPECT_FALSE(m.contains("o_req_sequence"));
    EXPECT_FALSE(m.contains("o_req_timestamp"));
    EXPECT_FALSE(m.contains("o_req_hmacsha256"));

    // The clock counts milliseconds. The extra 250 shows that the time stamp is cut to whole
    // seconds: 1700000000250 becomes "1700000000". The 64-bit type is needed because the product
    // does not fit into 32 bits.
    Q_clock_set_manual(int64_t{1700000000} * 1000 + 250);
    set("ordanelSharedSecret", QStringLiteral("sëcret"));
    m = prepare({{"o_action", "version"}, {"o_id", "77"}});
    EXPECT_EQ(s(m.value("o_req_timestamp")), "1700000000");
    bool ok = false;
    // Only the flag is of interest: the sequence must be a decimal number that fits an unsigned
    // int. Its value differs from run to run, so it is read back from the map to build the
    // message.
    m.value("o_req_sequence").toUInt(&ok);
    EXPECT_TRUE(ok) << s(m.value("o_req_sequence"));
    // The parts follow each other without separators, in this order: action, id, sequence, time
    // stamp. With the id 77 the text begins "version77" and ends "1700000000".
    const QString message = "version77" + m.value("o_req_sequence") + "1700000000";
    // The expected value goes through the same function, so this line checks the message and the
    // secret used. The algorithm itself is pinned by the fixed vector in the Signature test. The
    // secret has a letter outside ASCII so that its encoding takes part too.
    EXPECT_EQ(s(m.value("o_req_hmacsha256")),
              s(OrdanelTester::requestSignature(QStringLiteral("sëcret"), message)));
    // SHA-256 gives 32 bytes, hence 64 hex digits.
    EXPECT_EQ(m.value("o_req_hmacsha256").size(), 64);
    // A fresh sequence each time.
    EXPECT_NE(m.value("o_req_sequence"), prepare({{"o_action", "version"}}).value("o_req_sequence"));
}

/* The window with a log folder, as a result leaves it. */
class Results : public Engine {
  protected:
    // The window must exist before useLogDir() can fill in its field.
    void SetUp() override {
        Engine::SetUp();
        ASSERT_TRUE(dir.isValid());
        useLogDir(dir.path());
    }
    // Filling in the field changes nothing by itself; setLogDir() applies it and works out the
    // next log number from the files then in the folder. A test that adds files afterwards has to
    // call this again.
    void useLogDir(const QString &path) {
        set("logDir", path);
        w->setLogDir();
    }
    QString file(const QString &name) const { return dir.filePath(name); }
    // A file that cannot be opened gives a marker text, so a failed comparison tells a missing log
    // from an empty one.
    std::string read(const QString &name) const {
        QFile f(file(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("<missing>");
    }
    // An empty file is enough where only the name matters, as for the numbering.
    void touch(const QString &name) const {
        QFile f(file(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    std::string shown() { return s(get<QTextEdit>("resultEdit")->toPlainText()); }
    QString page() { return get<QStackedWidget>("screens")->currentWidget()->objectName(); }

    // Removes the folder and its files when the fixture object is destroyed, which comes after
    // TearDown().
    QTemporaryDir dir;
};

// The next number is one above the highest number found on a log name. With 7_req.txt and
// 12_rsp.txt it is 13, and notes.txt is passed over. 40_rct.png and x5_req.txt do not count, so
// 3_kxl.jpg decides and gives 4. 4294967296 does not fit into 32 bits and is ignored, which leaves
// 6 and gives 7.
TEST_F(Results, LogNumberFollowsTheFolder) {
    struct Case {
        QStringList files;
        uint32_t next;
    } cases[] = {
        {{}, 1},
        {{"7_req.txt", "12_rsp.txt", "notes.txt"}, 13},
        {{"3_kxl.jpg", "2_quo.txt", "40_rct.png", "x5_req.txt"}, 4},
        {{"4294967296_req.txt", "6_rct.txt"}, 7},
    };
    for (const Case &c : cases) {
        // A new folder for each case, so files of an earlier case cannot raise the number.
        QTemporaryDir d;
        for (const QString &f : c.files) {
            QFile out(d.filePath(f));
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        }
        useLogDir(d.path());
        EXPECT_EQ(w->logNumber(), c.next) << s(c.files.join(QLatin1Char(' ')));
    }
    // With no folder set the numbering starts over at 1.
    useLogDir(QString());
    EXPECT_EQ(w->logNumber(), 1u);
}

// Follows one approved sale through the log files, the result page and the window's memory, then
// two results without receipt text. The three results take the numbers 13, 14 and 15, so the later
// parts depend on the earlier ones.
TEST_F(Results, ResultIsMaskedLoggedAndKeepsItsReceipt) {
    // Makes 13 the next number, which shows that the set is named after the folder's content and
    // not after a count kept since start.
    touch(QStringLiteral("12_rsp.txt"));
    useLogDir(dir.path());
    // "TxnQuick" and "O_Text" are in mixed case on purpose: both the receipt handling and the
    // masking must recognise them.
    const RequestMap request = {{"o_action", "TxnQuick"}, {"amount", "1.00"}, {"O_Text", "print me"},
                                {"o_b64data", "QUJD"},    {"o_id", "5"},      {"password", "hunter2"}};
    const RequestMap response = {{"code", "AUTH"},
                                 {"ttid", "9921"},
                                 {"o_rcpt_merch_reference", "SALE"},
                                 {"o_rcpt_cust_reference", "SALE COPY"},
                                 {"o_rcpt_merch_money", "Total: $1.00"}};
    w->setResult(request, response, QStringLiteral("ps line 1\nps line 2"), QStringLiteral("device says"));

    const std::string req = read("13_req.txt"), rsp = read("13_rsp.txt");
    // Two sides of the masking are checked: the value must be gone, and the key must still be
    // there with the placeholder, so the log shows that it was sent.
    EXPECT_EQ(req.find("print me"), std::string::npos) << req;
    EXPECT_EQ(req.find("QUJD"), std::string::npos) << req;
    EXPECT_EQ(req.find("hunter2"), std::string::npos) << req;
    EXPECT_TRUE(window_fixture::hasLine(req, "O_Text", "<REMOVED>")) << req;
    EXPECT_TRUE(window_fixture::hasLine(req, "o_b64data", "<REMOVED>")) << req;
    EXPECT_TRUE(window_fixture::hasLine(req, "password", "<REMOVED>")) << req;
    // "SALE" is also part of "SALE COPY", so one search covers both receipt blocks.
    EXPECT_EQ(rsp.find("SALE"), std::string::npos) << rsp;
    EXPECT_TRUE(window_fixture::hasLine(rsp, "o_rcpt_merch_reference", "<REMOVED>")) << rsp;
    // An ordinary key passes through unmasked.
    EXPECT_TRUE(window_fixture::hasLine(rsp, "ttid", "9921")) << rsp;
    // The receipt text kept out of the response log is found in the receipt file instead.
    EXPECT_NE(read("13_rct.txt").find("SALE COPY"), std::string::npos);
    // The log as passed in had no final line end; writing it adds one.
    EXPECT_EQ(read("13_quo.txt"), "ps line 1\nps line 2\n");
    EXPECT_EQ(read("13_kxl.txt"), "device says\n");
    const QImage png(file(QStringLiteral("13_rct.png")));
    // The picture has a fixed size, however short the receipt is.
    EXPECT_EQ(png.size(), QSize(550, 2000));

    EXPECT_EQ(page(), QStringLiteral("resultPage"));
    EXPECT_NE(shown().find("--- Example Receipt ---"), std::string::npos);
    // The text on the page is masked as well, not just the files.
    EXPECT_EQ(shown().find("print me"), std::string::npos);
    EXPECT_TRUE(get<QPushButton>("printReceipt")->isVisibleTo(w));
    EXPECT_TRUE(get<QPushButton>("paramsOpenQuoLog")->isVisibleTo(w));
    EXPECT_TRUE(get<QPushButton>("renameLogFiles")->isVisibleTo(w));
    // The four line ends close the printed receipt. Line ends are CR LF, and the next check looks
    // for a line feed that follows some other character.
    EXPECT_TRUE(w->printableReceipt().endsWith("\r\n\r\n\r\n\r\n"));
    EXPECT_FALSE(w->printableReceipt().contains(QRegularExpression("[^\r]\n")));
    EXPECT_EQ(s(w->lastTransId()), "9921");
    EXPECT_EQ(w->logNumber(), 14u);

    // A receipt action without receipt blocks still leaves four line ends to print.
    w->setResult({{"o_action", "txnquick"}}, {{"code", "DENY"}, {"ttid", "1"}}, {}, {});
    EXPECT_EQ(s(w->printableReceipt()), "\r\n\r\n\r\n\r\n");
    // The print text has its line ends even without receipt blocks, but no receipt file is written
    // for it.
    EXPECT_FALSE(QFile::exists(file("14_rct.txt")));
    // The denied result has the ttid "1", and it must not replace the one remembered from the
    // approved sale.
    EXPECT_EQ(s(w->lastTransId()), "9921");
    // No receipt action: no receipt, no print button.
    w->setResult({{"o_action", "version"}}, {{"verbiage", "1.0"}}, {}, {});
    EXPECT_TRUE(w->printableReceipt().isEmpty());
    EXPECT_FALSE(get<QPushButton>("printReceipt")->isVisibleTo(w));
    // The results numbered 14 and 15 have both used up a number, though neither left a receipt.
    EXPECT_EQ(w->logNumber(), 16u);
}

// The logs are new files of the user's alone: a link planted at a log's name
// is replaced, never written through, and the umask does not open them up.
TEST_F(Results, LogsAreOwnFilesNeverWrittenThroughLinks) {
    // A second folder for the link targets, so that they are neither counted as logs nor mixed up
    // with them.
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString kept = outside.filePath(QStringLiteral("kept.txt"));
    {
        // The block closes the file, and so writes it out, before anything links to it.
        QFile f(kept);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("kept\n");
    }
    // This target does not exist. Writing through its link would create it, so its absence
    // afterwards is the proof, just as the unchanged text is for the other target.
    const QString dangling = outside.filePath(QStringLiteral("made.txt"));
    ASSERT_TRUE(QFile::link(kept, file(QStringLiteral("1_req.txt"))));
    ASSERT_TRUE(QFile::link(kept, file(QStringLiteral("1_rct.png"))));
    ASSERT_TRUE(QFile::link(dangling, file(QStringLiteral("1_rsp.txt"))));
    useLogDir(dir.path()); // the links are not logs: numbering starts at 1
    // The links are planted at names of set 1. With another number they would not be in the way
    // and the test would show nothing.
    ASSERT_EQ(w->logNumber(), 1u);
    // With an empty umask the system takes no permission bits away, so the 0600 checked below must
    // come from the code that makes the files. The umask belongs to the whole process and is put
    // back right after the call.
    const mode_t was = ::umask(0);
    w->setResult({{"o_action", "txnquick"}, {"amount", "1.00"}},
                 {{"code", "AUTH"}, {"ttid", "7"}, {"o_rcpt_merch_money", "Total: $1.00"}},
                 QStringLiteral("ps"), QStringLiteral("dev"));
    ::umask(was);

    QFile k(kept);
    ASSERT_TRUE(k.open(QIODevice::ReadOnly));
    EXPECT_EQ(k.readAll().toStdString(), "kept\n");
    EXPECT_FALSE(QFile::exists(dangling));
    for (const char *name : {"1_req.txt", "1_rsp.txt", "1_rct.txt", "1_rct.png", "1_quo.txt", "1_kxl.txt"}) {
        struct stat st {};
        // lstat() describes the name itself. stat() would follow a link and report its target, so
        // a link left in place could pass as a regular file.
        ASSERT_EQ(::lstat(QFile::encodeName(file(QLatin1String(name))).constData(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        // The mask also takes in the set-id and sticky bits, which must be clear too.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name << " " << std::oct << (st.st_mode & 07777);
    }
    EXPECT_NE(read(QStringLiteral("1_rsp.txt")).find("ttid"), std::string::npos);
    EXPECT_EQ(QImage(file(QStringLiteral("1_rct.png"))).size(), QSize(550, 2000));
}

// Renaming swaps the number for a prefix, so 1_req.txt becomes sale1_req.txt, and opening a log
// must then use the new name. The set has no receipt and no device log, so it has three files.
TEST_F(Results, RenameAndOpenTheLastSet) {
    w->setResult({{"o_action", "version"}}, {{"verbiage", "1.0"}}, QStringLiteral("ps"), {});
    get<QPushButton>("renameLogFiles")->click();
    // The empty prefix is refused with a message.
    EXPECT_EQ(s(prompter_.shown.join('|')), "Error: Prefix cannot be empty");

    get<QLineEdit>("logFilename")->setText(QStringLiteral("sale1"));
    get<QPushButton>("renameLogFiles")->click();
    EXPECT_EQ(s(prompter_.shown.last()), "Complete: Log files renamed");
    for (const char *name : {"sale1_req.txt", "sale1_rsp.txt", "sale1_quo.txt"})
        EXPECT_TRUE(QFile::exists(file(QLatin1String(name)))) << name;
    EXPECT_FALSE(QFile::exists(file("1_req.txt")));

    get<QPushButton>("paramsOpenQuoLog")->click();
    // The result was set without device text, so there is no kxl file to open.
    w->openKXLLog(QString()); // no such file: nothing opens
    ASSERT_EQ(prompter_.opened.size(), 1);
    EXPECT_EQ(prompter_.opened[0], QUrl::fromLocalFile(file("sale1_quo.txt")));

    // Restart forgets the prefix: the numbered set is opened again.
    get<QPushButton>("restart")->click();
    EXPECT_EQ(page(), QStringLiteral("inputPage"));
    w->setResultError(QStringLiteral("Error: boom <b>"), QStringLiteral("ps error"));
    // The text appears with its "<b>" as typed: it is shown as plain text, not read as markup.
    EXPECT_EQ(shown(), "Error: boom <b>");
    // A failed request that brings a server log still takes a number, here 2, since the version
    // result used 1.
    EXPECT_TRUE(QFile::exists(file("2_quo.txt")));
    EXPECT_EQ(w->logNumber(), 3u);
    get<QPushButton>("paramsOpenQuoLog")->click();
    ASSERT_EQ(prompter_.opened.size(), 2);
    EXPECT_EQ(prompter_.opened[1], QUrl::fromLocalFile(file("2_quo.txt")));
    // An error without a server log keeps the number and offers no rename.
    w->setResultError(QStringLiteral("Error: again"), QString());
    EXPECT_EQ(w->logNumber(), 3u);
    EXPECT_FALSE(get<QPushButton>("renameLogFiles")->isVisibleTo(w));
}

// The dialog starts in the folder named in the field. If the field is empty, it starts in the one
// applied last, and a folder merely typed in is not yet applied. Only an accepted choice changes
// field and setting.
TEST_F(Results, LogFolderDialogStartsFromTheFieldOrTheFolderUsedLast) {
    QTemporaryDir other;
    QStringList starts;
    QString choice;
    // Stands in for the user at each dialog. It holds choice by reference, so the test steers the
    // next answer by changing that variable; an empty choice means cancel.
    prompter_.answer = [&](QDialog &d) {
        auto *f = qobject_cast<QFileDialog *>(&d);
        // The check is followed by a plain return, because ASSERT cannot be used in a function
        // that returns a value.
        EXPECT_NE(f, nullptr);
        if (!f)
            return int(QDialog::Rejected);
        EXPECT_EQ(s(f->windowTitle()), "Select Log Directory");
        starts << f->directory().absolutePath();
        if (choice.isEmpty())
            return int(QDialog::Rejected);
        f->selectFile(choice);
        return int(QDialog::Accepted);
    };
    // The field names a folder: the dialog starts there; with the field
    // emptied, from the folder applied last.
    set("logDir", other.path());
    get<QToolButton>("logDirSelect")->click();
    set("logDir", QString());
    get<QToolButton>("logDirSelect")->click();
    // The other folder was only typed in and the first dialog cancelled, so the second dialog
    // starts from the folder that SetUp() applied.
    EXPECT_EQ(s(starts.join(QLatin1Char('|'))),
              s(QDir(other.path()).absolutePath() + QLatin1Char('|') + QDir(dir.path()).absolutePath()));
    // Cancelled: the field stays empty.
    EXPECT_EQ(s(get<QLineEdit>("logDir")->text()), "");
    // A folder chosen is put in the field and applied.
    choice = other.path();
    get<QToolButton>("logDirSelect")->click();
    EXPECT_EQ(s(get<QLineEdit>("logDir")->text()), s(other.path()));
    // The choice is also stored as the folder used last, without a separate call to setLogDir() by
    // the test.
    EXPECT_EQ(s(w->settings().getLastLogDir()), s(other.path()));
}

// Drives the pages by hand, without a request: progress page, status updates, then the end with
// and without an error.
TEST_F(Engine, PagesFollowTheRequest) {
    auto *cancel = get<QDialogButtonBox>("cancel");
    w->setProgressPage({{"action", "sale"}, {"amount", "1.5"}}, {});
    EXPECT_EQ(get<QStackedWidget>("screens")->currentWidget()->objectName(), QStringLiteral("progressPage"));
    EXPECT_EQ(s(get<QLabel>("statusAction")->text()), "sale");
    // The amount is shown with two decimals: "1.5" becomes "$1.50".
    EXPECT_EQ(s(get<QLabel>("statusAmount")->text()), "$1.50");
    // isVisibleTo() tells whether the widget would show if the window did, so the result does not
    // depend on the window being on screen.
    EXPECT_FALSE(get<QLabel>("statusTest")->isVisibleTo(w));
    EXPECT_FALSE(cancel->isVisibleTo(w));
    // Log capture cannot be reconfigured while a request runs; setDonePage() enables the action
    // again.
    EXPECT_FALSE(get<QAction>("actionQuorvan_Logging")->isEnabled());

    w->updateStatus(QStringLiteral("PROCESSING - Insert card"), true);
    EXPECT_TRUE(cancel->isVisibleTo(w));
    EXPECT_EQ(s(get<QLabel>("status")->text()), "PROCESSING - Insert card");
    // An empty text leaves the last status on screen, while the flag still takes the cancel button
    // away.
    w->updateStatus(QString(), false);
    EXPECT_FALSE(cancel->isVisibleTo(w));
    EXPECT_EQ(s(get<QLabel>("status")->text()), "PROCESSING - Insert card");

    // An empty error goes back to the input page; any text, as below, is shown on the result page.
    w->setDonePage(QString());
    EXPECT_EQ(get<QStackedWidget>("screens")->currentWidget()->objectName(), QStringLiteral("inputPage"));
    EXPECT_TRUE(get<QAction>("actionQuorvan_Logging")->isEnabled());
    w->setDonePage(QStringLiteral("Error: x"));
    EXPECT_EQ(get<QStackedWidget>("screens")->currentWidget()->objectName(), QStringLiteral("resultPage"));
    EXPECT_FALSE(get<QPushButton>("renameLogFiles")->isVisibleTo(w));
}

// The whole word is compared, without regard to case: "t" and "TRUE" count, but "yess" does not,
// although it begins with "yes". Of the numbers tried, 1 counts and 2 does not.
TEST(StatusRunner, IsTrueWords) {
    for (const char *yes : {"yes", "Y", "TRUE", "t", "1"})
        EXPECT_TRUE(StatusRunner::isTrue(QLatin1String(yes))) << yes;
    for (const char *no : {"", "no", "N", "false", "0", "yess", "2"})
        EXPECT_FALSE(StatusRunner::isTrue(QLatin1String(no))) << no;
}

// A status can be reported more than once with the same selection, so the record name decides
// whether to ask again. A choice settles the record; a cancelled dialog does not.
TEST_F(Engine, SelectionAsksOncePerRecord) {
    // The two raw strings are joined into one JSON text. The dialog lists the names, not the ids.
    const QString sel = QStringLiteral(R"({"title":"Pick a tip","request":[{"id":"10","name":"10%"},)"
                                       R"({"id":"15","name":"15%"}]})");
    QStringList items;
    prompter_.answer = [&](QDialog &d) {
        items = qobject_cast<QInputDialog *>(&d)->comboBoxItems();
        return int(QDialog::Rejected);
    };
    w->updateSelect(QStringLiteral("rec1"), sel);
    EXPECT_EQ(s(prompter_.shown.join('|')), "Select: Pick a tip");
    EXPECT_EQ(s(items.join(',')), "10%,15%");
    // Cancelled: the same record asks again.
    w->updateSelect(QStringLiteral("rec1"), sel);
    EXPECT_EQ(prompter_.shown.size(), 2);
    // Chosen (the service is not there to take it): asked once for the record.
    prompter_.answer = [](QDialog &d) { return window_fixture::chooseItem(d, QStringLiteral("15%")); };
    w->updateSelect(QStringLiteral("rec2"), sel);
    w->updateSelect(QStringLiteral("rec2"), sel);
    // Two dialogs for rec1 and one for rec2; the repeated call for rec2 adds none.
    EXPECT_EQ(prompter_.shown.size(), 3);
    // Nothing to choose from, or no JSON: no dialog.
    w->updateSelect(QStringLiteral("rec3"), QStringLiteral(R"({"title":"t","request":[]})"));
    w->updateSelect(QStringLiteral("rec4"), QStringLiteral("not json"));
    EXPECT_EQ(prompter_.shown.size(), 3);
}

// First the dialog alone, then the window's action with a sequence of entries. The state carries
// over from one entry to the next, so their order matters.
TEST_F(Engine, LogCaptureSettingsThroughTheDialog) {
    QuorvanLogDialog d(QStringLiteral("qa"), QStringLiteral("ps:1"), QStringLiteral("debug|Info||NOPE"));
    // Levels are read without regard to case, empty and unknown ones are dropped, and the result
    // is in the dialog's own order: "debug|Info" comes back as "INFO|DEBUG".
    EXPECT_EQ(s(d.getLogLevel()), "INFO|DEBUG");
    EXPECT_EQ(s(d.windowTitle()), "Quorvan Logging");
    d.show();
    // The size below is compared after the window is exposed, when the layout has been applied.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    EXPECT_EQ(d.size(), QSize(311, 358));
    EXPECT_TRUE(qt_shots::save(&d, QStringLiteral("tester-qadmin-dialog")));

    struct Entry {
        const char *user, *password, *location;
        bool accept;
    } entry{};
    // The action can open two kinds of dialog: the settings and then a message box. The cast tells
    // them apart, and the box is simply confirmed.
    prompter_.answer = [&](QDialog &dialog) {
        auto *q = qobject_cast<QuorvanLogDialog *>(&dialog);
        if (!q)
            return int(QMessageBox::Ok);
        q->findChild<QLineEdit *>("qadmin_username")->setText(QLatin1String(entry.user));
        q->findChild<QLineEdit *>("qadmin_password")->setText(QLatin1String(entry.password));
        q->findChild<QLineEdit *>("qadmin_location")->setText(QLatin1String(entry.location));
        return int(entry.accept ? QDialog::Accepted : QDialog::Rejected);
    };
    // Clears the list of shown dialogs before it triggers the action, so last() is a dialog of
    // this entry and not one left from an earlier entry.
    auto edit = [&](Entry e) {
        entry = e;
        prompter_.shown.clear();
        get<QAction>("actionQuorvan_Logging")->trigger();
    };
    const char *clearing = "\n\nClearing QADMIN credentials";

    // No stored password: an empty one is refused, and everything is cleared.
    edit({"qa", "", "localhost:9000", true});
    EXPECT_EQ(s(prompter_.shown.last()),
              std::string("Error: Quorvan logging error:\nSome logging parameters invalid") + clearing);
    EXPECT_TRUE(w->qadminUsername().isEmpty());

    edit({"qa", "pw", "[::1]:9000", true});
    EXPECT_EQ(s(w->qadminUsername()), "qa");
    EXPECT_EQ(s(w->qadminPassword()), "pw");
    EXPECT_EQ(s(w->qadminHost()), "::1");
    EXPECT_EQ(w->qadminPort(), 9000);
    // The handler sets no levels, so this list is what the dialog starts with by itself.
    EXPECT_EQ(s(w->qadminLogLevel()),
              "WARN|INFO|TRAN|TRAN_TRACE|CONN|PROC|PROC_TRACE|TRACE_OUT|ERROR|CRIT|DEBUG");
    // Cancelled: nothing changes; an empty password keeps the stored one.
    edit({"other", "x", "h:1", false});
    EXPECT_EQ(s(w->qadminUsername()), "qa");
    edit({"qa2", "", "localhost:9001", true});
    EXPECT_EQ(s(w->qadminUsername()), "qa2");
    // The user and port are replaced while the password stays, as the field was left empty and one
    // was stored.
    EXPECT_EQ(s(w->qadminPassword()), "pw");
    EXPECT_EQ(w->qadminPort(), 9001);

    edit({"qa", "pw", "localhost", true});
    EXPECT_EQ(s(prompter_.shown.last()),
              std::string("Error: Quorvan logging error:\nLocation invalid") + clearing);
    // A location without a port is refused, and the valid settings stored before are cleared along
    // with it.
    EXPECT_TRUE(w->qadminHost().isEmpty());
    EXPECT_TRUE(w->qadminPassword().isEmpty());
    EXPECT_EQ(w->qadminPort(), 0);
}

/* A port nothing listens on (bound once, then let go). */
uint16_t closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays zero, which lets the system choose a free one; getsockname() then reads back
    // which one it was.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), len), 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    // The address holds the port in network byte order.
    return ntohs(a.sin_port);
}

// Sends real requests to a port where nothing answers, to check how the failures of the request's
// thread and of log capture are reported, and in which order.
TEST_F(Engine, RequestThreadsReportTransportErrors) {
    const uint16_t port = closedPort();
    set("ordanelLocation", QStringLiteral("127.0.0.1:%1").arg(port));
    // Capture on, at a payment server that is not there either.
    w->setQadmin(QStringLiteral("qa"), QStringLiteral("pw"), QStringLiteral("127.0.0.1"), port);
    w->setQadminCert(QString::fromStdString(q_test_keys_file("cert.pem")));

    QString resultWhenBoxed;
    // Records what the result page shows at the moment the box opens. Comparing it later with the
    // final text proves that the request's result was there first.
    prompter_.answer = [&](QDialog &) {
        resultWhenBoxed = get<QTextEdit>("resultEdit")->toPlainText();
        return int(QMessageBox::Ok);
    };
    get<QComboBox>("ordanelAction")->setCurrentText(QStringLiteral("hidlist"));
    get<QPushButton>("send")->click();
    // The page changes within the click itself, before the thread has reported anything.
    EXPECT_EQ(get<QStackedWidget>("screens")->currentWidget()->objectName(), QStringLiteral("progressPage"));
    // Both conditions are needed: the request may be finished before the box for the capture
    // failure has come up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->busy() && !prompter_.shown.isEmpty(); }, 20000));
    // Lets the event loop run a little longer, so that an unwanted second box would still be
    // counted below.
    QTest::qWait(50);
    const std::string shown = s(get<QTextEdit>("resultEdit")->toPlainText());
    // rfind() with position 0 finds the text at the very start or not at all, so this is a check
    // for a prefix. The rest of the message depends on the system.
    EXPECT_EQ(shown.rfind("Error: Connection failed: ", 0), 0u) << shown;
    // A list request is not polled.
    EXPECT_EQ(w->pollersStarted(), 0);
    // The capture failure comes once, after the request's own result, and clears the settings.
    ASSERT_EQ(prompter_.shown.size(), 1);
    EXPECT_EQ(prompter_.shown[0].toStdString().rfind(
                  "Error: Quorvan logging error:\nError: Connection failed: ", 0),
              0u)
        << s(prompter_.shown[0]);
    EXPECT_EQ(s(resultWhenBoxed), shown);
    EXPECT_TRUE(w->qadminHost().isEmpty());
    // The request's thread has ended: nothing is held.
    EXPECT_TRUE(w->host().isEmpty());
    EXPECT_TRUE(w->credentials().isEmpty());

    // A sale is polled (its poller finds no service and ends quietly).
    get<QPushButton>("restart")->click();
    get<QComboBox>("ordanelAction")->setCurrentText(QStringLiteral("txnquick"));
    get<QPushButton>("send")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->busy(); }, 20000));
    // The count runs over the life of the window: still 0 after the list request, 1 after this
    // sale.
    EXPECT_EQ(w->pollersStarted(), 1);
    // The count is still 1: the first failure cleared the capture settings, so the sale does not
    // try to capture and brings no second box.
    EXPECT_EQ(prompter_.shown.size(), 1);
}

// Covers the two ways a single request can fail before it is sent: a location that cannot be
// parsed and a service that cannot be reached. Both report through error and return false.
TEST_F(Engine, SingleRequestErrors) {
    Q_CONN conn = nullptr;
    unsigned long trans = 0;
    QString error;
    set("ordanelLocation", QStringLiteral("nowhere"));
    EXPECT_FALSE(w->setupSingleTrans(conn, trans, error, true, true));
    EXPECT_EQ(s(error), "Error: Could not parse port from Ordanel location: nowhere");
    EXPECT_EQ(get<QStackedWidget>("screens")->currentWidget()->objectName(), QStringLiteral("resultPage"));
    EXPECT_EQ(s(get<QTextEdit>("resultEdit")->toPlainText()), s(error));

    set("ordanelLocation", QStringLiteral("127.0.0.1:%1").arg(closedPort()));
    EXPECT_FALSE(w->setupSingleTrans(conn, trans, error, true, true));
    EXPECT_EQ(s(error).rfind("Error: Connection failed: ", 0), 0u) << s(error);
    // After a failed connection the caller gets no handle, so there is nothing for it to release.
    EXPECT_EQ(conn, nullptr);
    // Without keeping the error, and on the service held (none): nothing shown.
    EXPECT_FALSE(w->setupSingleTrans(conn, trans, error, false, false));
    // The text from the previous call must be gone as well: error is passed in still holding it.
    EXPECT_TRUE(error.isEmpty());
}

} // namespace
