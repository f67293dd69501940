/* The Device group's Path and Type selectors, filled from what the service
 * reports: its device lists for the chosen connectivity and the device types
 * that support it.  Everything runs on the GUI thread; a list request waits
 * for its answer with the event loop turning. */
#include "ordanel_tester.h"

#include "ui_ordanel_tester.h"

#include <kestrix/kestrix.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTextEdit>

#include <memory>

/* One connectivity kind of the selector: the device library's kind (its
 * word gives the prefix a request puts in front of the path, its name the
 * word device types name it by), the text shown, and the list that offers
 * its paths (none: the path is typed). */
struct OrdanelTester::DeviceKind {
    QD_conn_t conn;
    const char *text;
    const char *action; // list request, nullptr for a typed path
    bool scan;          // the list is a scan ("blelist" with its scan keys)
    const char *shown, *data, *extra;
};

namespace {

/* In the selector's order.  The BLE service list is "blelist" without the
 * scan keys: the services the device types know. */
const OrdanelTester::DeviceKind kKinds[] = {
    {QD_CONN_HID, "HID", "hidlist", false, nullptr, nullptr, nullptr},
    {QD_CONN_SERIAL, "Serial", "seriallist", false, "desc", "port", ""},
    {QD_CONN_BLUETOOTH, "Bluetooth", "bluetoothlist", false, "name", "mac", "uuid"},
    {QD_CONN_BLE, "BLE", "blelist", true, "name", "identifier", ""},
    {QD_CONN_BLESRV, "BLESRV", "blelist", false, "devicetype", "service", ""},
    {QD_CONN_IP, "IP", nullptr, false, nullptr, nullptr, nullptr},
    {QD_CONN_TLS, "TLS", nullptr, false, nullptr, nullptr, nullptr},
    {QD_CONN_IPCLIENT, "IP Client", nullptr, false, nullptr, nullptr, nullptr},
};

/* The prefix of a kind's locations ("SER:"). */
QString locationPrefix(const OrdanelTester::DeviceKind &kind) {
    return QLatin1String(QD_location_kind_of(kind.conn)->word) + QLatin1Char(':');
}

/* Selects the first entry whose shown text (or text of role) equals text
 * without regard to case; false (selection untouched) without one. */
bool selectTextNoCase(QComboBox *box, const QString &text, int role = Qt::DisplayRole) {
    for (int i = 0; i < box->count(); i++) {
        if (box->itemData(i, role).toString().compare(text, Qt::CaseInsensitive) == 0) {
            box->setCurrentIndex(i);
            return true;
        }
    }
    return false;
}

} // namespace

void OrdanelTester::fillConnectivity() {
    for (const DeviceKind &k : kKinds)
        ui->deviceDeviceConnectivity->addItem(QString::fromLatin1(k.text), locationPrefix(k));
    ui->deviceDeviceConnectivity->addItem(kSelectorNone, kSelectorNone);
}

void OrdanelTester::populateInfo() {
    if (refreshing_)
        return;
    versionLabel_->clear();
    const int index = ui->deviceDeviceConnectivity->currentIndex();
    if (index >= 0)
        populateInfo(index, true);
}

void OrdanelTester::populateInfo(int index) {
    populateInfo(index, false);
}

void OrdanelTester::populateInfo(int index, bool keepPath) {
    // A list request turns the event loop while it waits; a refresh queued
    // before (the one of start-up) must not start inside it: the refresh in
    // hand already reads the form as it is now.
    if (refreshing_)
        return;
    refreshing_ = true;
    refreshDevices(index, keepPath);
    refreshing_ = false;
}

void OrdanelTester::refreshDevices(int index, bool keepPath) {
    getOrdanelVersion();
    const QString prefix = ui->deviceDeviceConnectivity->itemData(index).toString();
    const QString path = ui->deviceDevicePath->currentText();
    const QString type = ui->deviceDeviceType->currentText();

    const DeviceKind *kind = nullptr;
    for (const DeviceKind &k : kKinds)
        if (prefix.compare(locationPrefix(k), Qt::CaseInsensitive) == 0)
            kind = &k;
    if (kind) {
        populateKind(*kind);
    } else if (prefix.compare(kSelectorNone, Qt::CaseInsensitive) == 0) {
        populateNone();
    } else {
        return;
    }

    if (keepPath) {
        ui->deviceDevicePath->setEditText(path);
    } else {
        selectTextNoCase(ui->deviceDevicePath, path);
    }
    commitDevicePathData();
    // A type named by its device-type word rather than its model (as
    // --type gives it) is the entry of that type.
    if (!selectTextNoCase(ui->deviceDeviceType, type))
        selectTextNoCase(ui->deviceDeviceType, type, Qt::UserRole);
}

void OrdanelTester::populateKind(const DeviceKind &kind) {
    ui->screens->setCurrentIndex(ProgressPage);
    ui->deviceDevicePath->clear();
    bool failed = false;
    // A listed kind offers the service's devices; a typed one only "None".
    if (kind.action) {
        RequestMap request;
        request.insert(QStringLiteral("o_action"), QLatin1String(kind.action));
        if (kind.scan) {
            request.insert(QStringLiteral("timeout"), QStringLiteral("8"));
            request.insert(QStringLiteral("o_blelist"), QStringLiteral("scan"));
        }
        const ListMap paths =
            kind.shown ? populateGetData(request, QLatin1String(kind.shown), QLatin1String(kind.data),
                                         QLatin1String(kind.extra), failed)
                       : populateGetHIDData(failed);
        if (failed)
            return;
        for (auto it = paths.constBegin(); it != paths.constEnd(); ++it)
            ui->deviceDevicePath->addItem(it.key(), it.value());
    }
    ui->deviceDevicePath->addItem(kSelectorNone, kSelectorNone);
    populateDeviceTypes(QLatin1String(QD_location_kind_of(kind.conn)->name), failed);
    if (!failed)
        ui->screens->setCurrentIndex(InputPage);
}

void OrdanelTester::populateNone() {
    ui->deviceDevicePath->clear();
    ui->deviceDeviceType->clear();
    ui->deviceDevicePath->addItem(kSelectorNone, kSelectorNone);
    ui->deviceDeviceType->addItem(kSelectorNone, kSelectorNone);
}

bool OrdanelTester::runListTrans(const RequestMap &keys, const QString &signAction, bool expectCsv,
                                 bool readForm, const std::function<void(Q_CONN, unsigned long)> &read,
                                 QString &error) {
    error.clear();
    ui->screens->setCurrentIndex(ProgressPage);
    if (readForm && !populateGlobals(error))
        return false;

    LegacyRequest r;
    if (!r.openService(host_, port_, cert_, error))
        return false;
    Q_CONN raw = r.conn();
    const unsigned long trans = r.trans();
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it)
        Q_TransKeyVal(raw, trans, it.key().toLatin1().constData(), it.value().toLatin1().constData());
    addSharedSecret_conn(raw, trans, signAction, QString::number(my_rand()));

    bool ok = false;
    if (!Q_TransSend(raw, trans)) {
        error = QStringLiteral("Error: Failed to send data");
    } else {
        bool lost = false;
        while (Q_CheckStatus(raw, trans) == 1) {
            QApplication::processEvents();
            if (Q_Monitor_ex(raw, 100000) != 1) {
                error = QStringLiteral("Error: Unexpected disconnect: %1")
                            .arg(QString::fromLatin1(Q_ConnectionError(raw)));
                lost = true;
                break;
            }
        }
        const bool csv = !lost && Q_IsCommaDelimited(raw, trans) == 1;
        if (lost) {
        } else if (expectCsv && !csv) {
            const char *code = Q_ResponseParam(raw, trans, "o_errorcode");
            const char *verbiage = Q_ResponseParam(raw, trans, "verbiage");
            error = notTableError(QString::fromLatin1(code ? code : ""),
                                  QString::fromLatin1(verbiage ? verbiage : ""));
        } else if (expectCsv && Q_ParseCommaDelimited(raw, trans) != 1) {
            error = QStringLiteral("Error: Could not parse CSV response data");
        } else if (!expectCsv && csv) {
            error = QStringLiteral("Error: Data was returned as CSV");
        } else {
            read(raw, trans);
            ok = true;
        }
    }
    return ok;
}

void OrdanelTester::showListError(const QString &error) {
    ui->resultEdit->setHtml(QStringLiteral("<pre>%1</pre>").arg(error.toHtmlEscaped()));
    ui->screens->setCurrentIndex(ResultPage);
    clearGlobals();
}

OrdanelTester::ListMap OrdanelTester::populateGetRows(const RequestMap &request, const RowText &rowText,
                                                      bool &failed) {
    ListMap map;
    failed = false;
    QString error;
    // Signed over the action it sends.
    const bool ok = runListTrans(
        request, request.value(QStringLiteral("o_action")), true, true,
        [&](Q_CONN conn, unsigned long trans) {
            const long columns = Q_NumColumns(conn, trans);
            const long rows = Q_NumRows(conn, trans);
            for (long r = 0; r < rows; r++) {
                QHash<QString, QString> row;
                for (long c = 0; c < columns; c++) {
                    const char *header = Q_GetHeader(conn, trans, c);
                    const char *cell = Q_GetCellByNum(conn, trans, c, r);
                    row.insert(QString::fromLatin1(header ? header : ""),
                               QString::fromLatin1(cell ? cell : ""));
                }
                QString shown, data;
                rowText.make(row, shown, data);
                map.insert(shown, data);
            }
        },
        error);
    if (!ok) {
        showListError(error);
        map.clear();
        failed = true;
    }
    return map;
}

OrdanelTester::ListMap OrdanelTester::populateGetData(const RequestMap &request, const QString &shownColumn,
                                                      const QString &dataColumn, const QString &extraColumn,
                                                      bool &failed) {
    RowText text;
    text.make = [&](const QHash<QString, QString> &row, QString &shown, QString &data) {
        shown = row.value(shownColumn);
        const QString extra = extraColumn.isEmpty() ? QString() : row.value(extraColumn);
        data = row.value(dataColumn);
        if (!extra.isEmpty())
            data += QLatin1Char(',') + extra;
    };
    return populateGetRows(request, text, failed);
}

OrdanelTester::ListMap OrdanelTester::populateGetHIDData(bool &failed) {
    RowText text;
    text.make = [](const QHash<QString, QString> &row, QString &shown, QString &data) {
        const QString serial = row.value(QStringLiteral("serialnum"));
        shown = QStringLiteral("%1 - %2").arg(row.value(QStringLiteral("manufacturer")),
                                              row.value(QStringLiteral("product")));
        if (!serial.isEmpty())
            shown = QStringLiteral("%1 (%2)").arg(shown, serial);
        data = serial.isEmpty() ? kSelectorNone : serial;
    };
    RequestMap request;
    request.insert(QStringLiteral("o_action"), QStringLiteral("hidlist"));
    return populateGetRows(request, text, failed);
}

void OrdanelTester::populateDeviceTypes(const QString &kindWord, bool &failed) {
    ui->deviceDeviceType->clear();
    RequestMap request;
    request.insert(QStringLiteral("o_action"), QStringLiteral("devicetypes"));
    const ListMap types = populateGetData(request, QStringLiteral("model"), QStringLiteral("devicetype"),
                                          QStringLiteral("connectivity"), failed);
    if (failed)
        return;
    for (auto it = types.constBegin(); it != types.constEnd(); ++it) {
        QStringList pieces = it.value().split(QLatin1Char(','));
        const QString connectivity = pieces.takeLast();
        // Whole kind words only: "IP" is not "IPCLIENT".
        for (const QString &word : connectivity.split(QLatin1Char('|'))) {
            if (!word.isEmpty() && word.compare(kindWord, Qt::CaseInsensitive) == 0) {
                ui->deviceDeviceType->addItem(it.key(), pieces.join(QLatin1Char(',')));
                break;
            }
        }
    }
    ui->deviceDeviceType->addItem(kSelectorNone, kSelectorNone);
}
