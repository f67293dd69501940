/* The request engine of the main window: credentials and service location
 * read from the form, the keys every request carries, the receipt request,
 * the bookkeeping later requests read, and request signatures. */
#include "ordanel_tester.h"

#include "ui_ordanel_tester.h"

#include <corlane/clock.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QTableWidgetItem>

namespace {

/* A selector's value for the request: its entry's data, else its text;
 * "None" in any case is no value. */
QString selectorValue(const QComboBox *box) {
    // Data goes first because the text is only for display: the "Serial" entry stands for its
    // location prefix. An entry without data, or typed text without an entry, falls back to the
    // text.
    QString v = box->currentData().toString();
    if (v.isEmpty())
        v = box->currentText();
    return v.compare(kSelectorNone, Qt::CaseInsensitive) == 0 ? QString() : v;
}

} // namespace

// Writes host and port only on success; on false both keep what they held.
bool OrdanelTester::splitLocation(const QString &location, QString &host, uint16_t &port) {
    // The port follows the last ':'; an IPv6 host keeps its own colons and
    // may stand in brackets ("[::1]:8123" and "::1:8123" are both host ::1).
    const qsizetype colon = location.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return false;
    QString h = location.left(colon);
    // Empty brackets do not pass as a host: "[]:8123" leaves h empty and is refused below.
    if (h.size() >= 2 && h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']')))
        h = h.mid(1, h.size() - 2);
    bool ok = false;
    const uint value = location.mid(colon + 1).toUInt(&ok, 10);
    // The range is tested before the cast, which would wrap: 70000 would become port 4464. A
    // missing or non-numeric port, as in "host:", already fails through ok.
    if (!ok || value == 0 || value > 65535 || h.isEmpty())
        return false;
    host = h;
    port = static_cast<uint16_t>(value);
    return true;
}

// Port 0 is a value splitLocation never yields, so it marks that no service is set. The location
// text, the shared secret and the last-request fields are kept.
void OrdanelTester::clearGlobals() {
    credentials_.clear();
    currentId_.clear();
    host_.clear();
    port_ = 0;
}

bool OrdanelTester::populateGlobals(QString &error) {
    // Clearing first keeps keys of the other login mode out of the map when the user has switched.
    // The failure paths below clear again, so a failed call leaves neither credentials nor a host
    // behind.
    clearGlobals();
    auto addIfSet = [&](const char *key, const QLineEdit *field) {
        if (!field->text().isEmpty())
            credentials_.insert(QLatin1String(key), field->text());
    };
    if (ui->quorvanAuth->currentIndex() == 0) {
        // User name and password go in even when empty; only the fields passed to addIfSet are
        // left out when blank.
        credentials_.insert(QStringLiteral("username"), ui->quorvanUsername->text());
        credentials_.insert(QStringLiteral("password"), ui->quorvanPassword->text());
        addIfSet("mfa_code", ui->quorvanMFACode);
        addIfSet("profile_id", ui->quorvanProfileIDU);
    } else {
        credentials_.insert(QStringLiteral("auth_apikey_id"), ui->quorvanAPIKeyID->text());
        credentials_.insert(QStringLiteral("auth_apikey_secret"), ui->quorvanAPIKeySecret->text());
        addIfSet("profile_id", ui->quorvanProfileIDK);
    }
    location_ = ui->ordanelLocation->text();
    // Kept even if the location is then refused. An empty secret turns signing off in
    // addSharedSecret and addSharedSecret_conn.
    sharedSecret_ = ui->ordanelSharedSecret->text();
    if (location_.isEmpty()) {
        clearGlobals();
        error = QStringLiteral("Error: Ordanel location cannot be empty");
        return false;
    }
    if (!splitLocation(location_, host_, port_)) {
        clearGlobals();
        error = QStringLiteral("Error: Could not parse port from Ordanel location: %1").arg(location_);
        return false;
    }
    return true;
}

RequestMap OrdanelTester::sendParamCommon(QString &error) {
    // An empty map is the failure signal prepareKVS tests for. It is unambiguous, as a successful
    // result holds at least o_id and o_action.
    if (!populateGlobals(error))
        return {};
    // The connectivity value is a prefix that is later joined to the path: "SER:" and "COM3" give
    // "SER:COM3". A path of "None" leaves the prefix alone.
    const QString connectivity = selectorValue(ui->deviceDeviceConnectivity);
    const QString path = selectorValue(ui->deviceDevicePath);
    const QString type = selectorValue(ui->deviceDeviceType);

    RequestMap request;
    for (auto it = credentials_.constBegin(); it != credentials_.constEnd(); ++it)
        request.insert(it.key(), it.value());
    request.insert(QStringLiteral("o_id"), QString::number(my_rand()));
    const QString action = ui->ordanelAction->currentText();
    request.insert(QStringLiteral("o_action"), action);
    // "version" asks the service alone: the form's device and flags (by
    // default a HID device and DEVICEONLY) are not its own.
    if (action.compare(QLatin1String("version"), Qt::CaseInsensitive) == 0)
        return request;
    if (!ui->ordanelFlags->text().isEmpty())
        request.insert(QStringLiteral("o_flags"), ui->ordanelFlags->text());
    // A device is named only with its kind: without a type the service picks the one in use.
    if (!connectivity.isEmpty() && !type.isEmpty())
        request.insert(QStringLiteral("o_device"), connectivity + path);
    // The type goes out even without a connectivity; the request then carries o_devicetype but no
    // o_device.
    if (!type.isEmpty())
        request.insert(QStringLiteral("o_devicetype"), type);
    return request;
}

RequestMap OrdanelTester::readTableKVS() const {
    RequestMap kvs;
    // Runs from the bottom up because insert replaces: when a key appears in several rows, the
    // topmost one wins.
    for (int row = ui->kvsTable->rowCount() - 1; row >= 0; row--) {
        // item() is null for a cell that was never filled; it reads as an empty string. Keys are
        // lower-cased to match the request's own, values stay as typed.
        const QTableWidgetItem *key = ui->kvsTable->item(row, 0);
        const QTableWidgetItem *value = ui->kvsTable->item(row, 1);
        kvs.insert(key ? key->text().toLower() : QString(), value ? value->text() : QString());
    }
    return kvs;
}

bool OrdanelTester::isReceiptAction(const RequestMap &request) {
    // Case is ignored throughout: "Tab" with o_tab "CLOSE" counts, while a tab request with
    // another o_tab value does not.
    const QString action = request.value(QStringLiteral("o_action")).toLower();
    auto is = [&](const char *key, const char *value) {
        return request.value(QLatin1String(key)).compare(QLatin1String(value), Qt::CaseInsensitive) == 0;
    };
    return action == QLatin1String("txnrequest") || action == QLatin1String("txnfinish") ||
           action == QLatin1String("txnquick") || (action == QLatin1String("tab") && is("o_tab", "close")) ||
           (action == QLatin1String("standin") && is("o_standin", "getresp"));
}

RequestMap OrdanelTester::prepareKVS(const RequestMap &kvs, QString &error) {
    RequestMap request = sendParamCommon(error);
    if (request.isEmpty())
        return {};
    // The caller's keys replace those from the form, so a given o_action or o_id is the one used
    // from here on. That is why the steps below read the merged request and not the form.
    request.insert(kvs);
    if (isReceiptAction(request) && request.value(QStringLiteral("o_rcpt")).isEmpty())
        request.insert(QStringLiteral("o_rcpt"), QStringLiteral("type=plain;use_merch_lang=no"));

    // Taken after the merge, so both fields hold the id really sent. clearGlobals wipes currentId_
    // but leaves lastId_ for later requests.
    currentId_ = lastId_ = request.value(QStringLiteral("o_id"));
    const QString action = request.value(QStringLiteral("o_action"));
    // A start or finish without its own action keeps the remembered one, so that a payment's steps
    // share it; other requests without one clear it. The amount, by contrast, stays until a
    // request brings a new one.
    if (request.contains(QStringLiteral("action")))
        lastPaymentAction_ = request.value(QStringLiteral("action"));
    else if (action != QLatin1String("txnstart") && action != QLatin1String("txnfinish"))
        lastPaymentAction_.clear();
    if (request.contains(QStringLiteral("amount")))
        lastAmount_ = request.value(QStringLiteral("amount"));
    // Must come last: the signature covers o_action and o_id, and changing either afterwards would
    // make it stop matching.
    addSharedSecret(request);
    return request;
}

// HMAC-SHA256 over the UTF-8 bytes, written as 64 upper-case hex digits.
QString OrdanelTester::requestSignature(const QString &secret, const QString &message) {
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(message.toUtf8(), secret.toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .toUpper());
}

OrdanelTester::Signature OrdanelTester::sign(const QString &action, const QString &id) const {
    Signature sig;
    sig.sequence = QString::number(my_rand());
    sig.timestamp = QString::number(Q_time());
    // The parts are joined in this order with no separator: action "version", id "12", sequence
    // "34" and time "1700000000" sign "version12341700000000". Sequence and timestamp are returned
    // with the hash because they must be sent exactly as signed.
    sig.hmac = requestSignature(sharedSecret_, action + id + sig.sequence + sig.timestamp);
    return sig;
}

void OrdanelTester::addSharedSecret(RequestMap &request) const {
    if (sharedSecret_.isEmpty())
        return;
    // Both keys must already be in the request; an absent one would be signed as an empty string.
    const Signature sig =
        sign(request.value(QStringLiteral("o_action")), request.value(QStringLiteral("o_id")));
    request.insert(QStringLiteral("o_req_sequence"), sig.sequence);
    request.insert(QStringLiteral("o_req_timestamp"), sig.timestamp);
    request.insert(QStringLiteral("o_req_hmacsha256"), sig.hmac);
}

// The counterpart of addSharedSecret for a transaction built directly on a connection; it has to
// run before the transaction is sent.
void OrdanelTester::addSharedSecret_conn(Q_CONN conn, unsigned long trans, const QString &action,
                                         const QString &id) const {
    if (sharedSecret_.isEmpty())
        return;
    const Signature sig = sign(action, id);
    Q_TransKeyVal(conn, trans, "o_req_sequence", sig.sequence.toLatin1().constData());
    Q_TransKeyVal(conn, trans, "o_req_timestamp", sig.timestamp.toLatin1().constData());
    // The id is part of the signed text, so it is sent along with the signature. Without a shared
    // secret this method returns early and adds no id.
    Q_TransKeyVal(conn, trans, "o_id", id.toLatin1().constData());
    Q_TransKeyVal(conn, trans, "o_req_hmacsha256", sig.hmac.toLatin1().constData());
}

bool OrdanelTester::setupSingleTrans(Q_CONN &conn, unsigned long &trans, QString &error, bool keepError,
                                     bool readForm) {
    error.clear();
    // Callers see a null connection unless the call succeeds.
    conn = nullptr;
    trans = 0;
    setProgressPage({}, {});
    LegacyRequest r;
    // With readForm false the host and port of an earlier populateGlobals are used, so they must
    // still be set. When reading the form fails, no connection is attempted.
    if ((!readForm || populateGlobals(error)) && r.openService(host_, port_, cert_, error, replyTimeout_)) {
        r.detach(conn, trans);
        return true;
    }
    // Happens before the done page is set, so without keepError that page gets an empty text as
    // well. When readForm is false, setting the done page is left to the caller.
    if (!keepError)
        error.clear();
    if (readForm)
        setDonePage(error);
    return false;
}

bool OrdanelTester::runSingleTrans(Q_CONN conn, unsigned long trans, bool expectCSV, QString &error) {
    error.clear();
    LegacyRequest r;
    // Borrows the caller's transaction for the helper's methods; the detach at the end gives it
    // back on success and failure alike.
    r.adopt(conn, trans);
    bool ok = false;
    // The order matters, as each test relies on the ones before it: the reply's format is examined
    // only once the wait has completed, and parsing is tried only on comma-delimited data. A wait
    // that ends otherwise needs no text here, since it was handed error. Events are processed
    // meanwhile, so other slots can run before this returns.
    if (!r.send())
        error = QStringLiteral("Error: Failed to send data");
    else if (r.wait(error, [] { QCoreApplication::processEvents(); }) != LegacyRequest::Complete)
        ;
    else if (r.timedOut())
        error = QStringLiteral("Error: Unexpected disconnect: %1").arg(r.value("verbiage"));
    else if (expectCSV && !r.isCommaDelimited())
        error = notTableError(r.value("o_errorcode"), r.value("verbiage"));
    else if (expectCSV && !Q_ParseCommaDelimited(conn, trans))
        error = QStringLiteral("Error: Could not parse CSV response data");
    else if (!expectCSV && r.isCommaDelimited())
        error = QStringLiteral("Error: Data was returned as CSV");
    else
        ok = true;
    // The caller reads the reply and releases it.
    r.detach(conn, trans);
    return ok;
}

QString OrdanelTester::notTableError(const QString &errorCode, const QString &verbiage) {
    // A missing code or "SUCCESS" means the request was not refused but answered with something
    // other than a table; the second text then shows that answer.
    if (!errorCode.isEmpty() && errorCode.compare(QLatin1String("SUCCESS"), Qt::CaseInsensitive) != 0)
        return QStringLiteral("Error: Ordanel refused the request (%1): %2").arg(errorCode, verbiage);
    return QStringLiteral("Error: Data was not returned as CSV:\n\n%1").arg(verbiage);
}

// Needs a reply already parsed as CSV, as runSingleTrans does with expectCSV. The headers list
// keeps the column order, which the row hashes do not.
QList<QHash<QString, QString>> OrdanelTester::parseStandinLists(Q_CONN conn, unsigned long trans,
                                                                QStringList &headers) {
    headers.clear();
    const long columns = Q_NumColumns(conn, trans);
    QList<bool> isTime;
    for (long c = 0; c < columns; c++) {
        const QString header = QString::fromLatin1(Q_GetHeader(conn, trans, c));
        // Remembered per column because the renaming to "when" on the next line hides which
        // columns hold times.
        isTime << (header == QLatin1String("timestamp"));
        headers << (isTime.last() ? QStringLiteral("when") : header);
    }
    QList<QHash<QString, QString>> rows;
    for (long row = 0; row < Q_NumRows(conn, trans); row++) {
        QHash<QString, QString> cells;
        for (long c = 0; c < columns; c++) {
            QString cell = QString::fromLatin1(Q_GetCellByNum(conn, trans, c, row));
            // The cell counts seconds since the epoch and is shown in local time: "0" reads
            // "1/1/70 12:00:00 am" where local time is UTC. Text that is not a number converts to
            // 0 as well.
            if (isTime[c])
                cell = QDateTime::fromSecsSinceEpoch(cell.toLongLong())
                           .toLocalTime()
                           .toString(QStringLiteral("M/d/yy h:mm:ss ap"));
            // Stored under the renamed header, so callers look up "when", not "timestamp". If two
            // columns share a header, the later one's cell stays.
            cells.insert(headers[c], cell);
        }
        rows << cells;
    }
    return rows;
}
