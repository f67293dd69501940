/* The request engine on a real window (offscreen): the service location,
 * the credentials by tab, the keys every request carries, the Parameters
 * table, the receipt request, the bookkeeping later requests read, and the
 * request signature. */
#include "window_fixture.h"

#include <corlane/clock.h>

#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <string>

namespace {

using window_fixture::s;

class Engine : public window_fixture::WindowTest {
  protected:
    void SetUp() override { w = &open(); }
    void TearDown() override { Q_clock_set_real(); }

    void set(const char *field, const QString &text) { get<QLineEdit>(field)->setText(text); }
    void addRow(const QString &key, const QString &value) {
        auto *t = get<QTableWidget>("kvsTable");
        const int row = t->rowCount();
        t->insertRow(row);
        t->setItem(row, 0, new QTableWidgetItem(key));
        t->setItem(row, 1, new QTableWidgetItem(value));
    }
    RequestMap prepare(const RequestMap &kvs = {}) {
        QString error;
        RequestMap m = w->prepareKVS(kvs, error);
        EXPECT_FALSE(m.isEmpty()) << s(error);
        return m;
    }

    OrdanelTester *w = nullptr;
};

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
        QString host = QStringLiteral("untouched");
        uint16_t port = 7;
        EXPECT_EQ(OrdanelTester::splitLocation(QLatin1String(c.location), host, port), c.ok) << c.location;
        EXPECT_EQ(s(host), c.ok ? c.host : "untouched") << c.location;
        EXPECT_EQ(port, c.ok ? c.port : 7) << c.location;
    }
}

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

TEST_F(Engine, CommonKeysNameTheDeviceOnlyWithItsType) {
    auto *conn = get<QComboBox>("deviceDeviceConnectivity");
    auto *path = get<QComboBox>("deviceDevicePath");
    auto *type = get<QComboBox>("deviceDeviceType");
    // Choosing the connectivity refills the selectors (no service here): the entries come after.
    conn->setCurrentIndex(conn->findText(QStringLiteral("IP")));
    path->addItem(QStringLiteral("lane 1"), QStringLiteral("127.0.0.1:9000"));
    path->setCurrentIndex(path->count() - 1);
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
    type->clear();
    type->setEditText(QStringLiteral("fake"));
    set("ordanelFlags", QString());
    m = prepare();
    EXPECT_FALSE(m.contains("o_device"));
    EXPECT_EQ(s(m.value("o_devicetype")), "fake");
    EXPECT_FALSE(m.contains("o_flags"));

    // Every request gets its own id.
    EXPECT_NE(m.value("o_id"), prepare().value("o_id"));
}

TEST_F(Engine, ParametersTableOverridesAndTheUpperRowWins) {
    addRow(QStringLiteral("Amount"), QStringLiteral("5.00"));
    addRow(QStringLiteral("amount"), QStringLiteral("9.00"));
    addRow(QStringLiteral("O_ID"), QStringLiteral("4242"));
    const RequestMap kvs = w->readTableKVS();
    EXPECT_EQ(s(kvs.value("amount")), "5.00");
    EXPECT_EQ(kvs.size(), 2);
    const RequestMap m = prepare(kvs);
    EXPECT_EQ(s(m.value("o_id")), "4242");
    EXPECT_EQ(s(w->currentId()), "4242");
    EXPECT_EQ(s(w->lastId()), "4242");
    EXPECT_EQ(s(w->lastAmount()), "5.00");
}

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
        if (c.rcpt)
            EXPECT_EQ(s(m.value("o_rcpt")), c.rcpt) << s(c.kvs.value("o_action"));
        else
            EXPECT_FALSE(m.contains("o_rcpt")) << s(c.kvs.value("o_action"));
    }
}

TEST_F(Engine, LastPaymentActionSurvivesFromTxnstartToTxnfinish) {
    EXPECT_EQ(s(w->lastAmount()), "1.00");
    prepare({{"o_action", "txnstart"}, {"action", "sale"}, {"amount", "2.50"}});
    EXPECT_EQ(s(w->lastPaymentAction()), "sale");
    EXPECT_EQ(s(w->lastAmount()), "2.50");
    prepare({{"o_action", "txnfinish"}});
    EXPECT_EQ(s(w->lastPaymentAction()), "sale");
    EXPECT_EQ(s(w->lastAmount()), "2.50");
    // Only the exact action words keep it.
    prepare({{"o_action", "TXNFINISH"}});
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

TEST_F(Engine, SignedOverActionIdSequenceAndTime) {
    RequestMap m = prepare({{"o_action", "version"}});
    EXPECT_FALSE(m.contains("o_req_sequence"));
    EXPECT_FALSE(m.contains("o_req_timestamp"));
    EXPECT_FALSE(m.contains("o_req_hmacsha256"));

    Q_clock_set_manual(int64_t{1700000000} * 1000 + 250);
    set("ordanelSharedSecret", QStringLiteral("sëcret"));
    m = prepare({{"o_action", "version"}, {"o_id", "77"}});
    EXPECT_EQ(s(m.value("o_req_timestamp")), "1700000000");
    bool ok = false;
    m.value("o_req_sequence").toUInt(&ok);
    EXPECT_TRUE(ok) << s(m.value("o_req_sequence"));
    const QString message = "version77" + m.value("o_req_sequence") + "1700000000";
    EXPECT_EQ(s(m.value("o_req_hmacsha256")),
              s(OrdanelTester::requestSignature(QStringLiteral("sëcret"), message)));
    EXPECT_EQ(m.value("o_req_hmacsha256").size(), 64);
    // A fresh sequence each time.
    EXPECT_NE(m.value("o_req_sequence"), prepare({{"o_action", "version"}}).value("o_req_sequence"));
}

} // namespace
