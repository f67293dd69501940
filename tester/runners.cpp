/*
 * Drives requests over the legacy client library. A request runs as a fixed sequence on one
 * LegacyRequest: open, add keys, send, wait, then read the reply; the reply accessors work on the
 * transaction it holds, so they must come before renew() or release(). The workers run that
 * sequence inside doWork() and pump their own thread's events while they wait. TransRunner places
 * its request between two log capture requests, each on a connection of its own, and holds back a
 * capture failure until the result is out. StatusRunner repeats the sequence on one connection,
 * while CancelRunner runs it once.
 */
#include "runners.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QThread>

#include <cstring>

namespace {

/* Texts read back: UTF-8 when they are, else Latin-1 byte for byte. */
QString fromWire(const char *text) {
    if (!text)
        return {};
    const QByteArray bytes(text);
    // The bytes C3 A9 decode as "é". A lone E9 followed by a space is not valid UTF-8, so the text
    // is read again as Latin-1, which also gives "é". hasError() has a meaning only once decode()
    // has been turned into the string.
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString s = utf8.decode(bytes);
    return utf8.hasError() ? QString::fromLatin1(bytes) : s;
}

// Looks at the calling thread's flag, so it must run on the worker's own thread to see a stop
// request made for that worker.
bool interrupted() {
    return QThread::currentThread()->isInterruptionRequested();
}

// doWork() keeps the thread from returning to its event loop, so slot calls queued to a worker,
// such as stopStatus(), are delivered during the work only through this call.
void processThreadEvents() {
    QCoreApplication::processEvents();
}

} // namespace

/* LegacyRequest */

QString serviceCertError(const QString &cert, const char *connError) {
    const QString where =
        QStringLiteral("the server.cert that ordanel writes beside its settings file (--cert, or "
                       "the profile's ordanel/cert)");
    if (cert.isEmpty())
        return QStringLiteral(
                   "Error: Ordanel's certificate is not named: name %1; the tester sends no request to a "
                   "service it cannot verify")
            .arg(where);
    // The callers that find the file unreadable pass no connection error, so a null here means
    // that no connection was tried.
    if (connError == nullptr)
        return QStringLiteral("Error: cannot read Ordanel's certificate '%1': name %2").arg(cert, where);
    // An error about something else, such as a refused connection, gives an empty string, so
    // openWith() can append the result without a test. The match is case-sensitive.
    if (std::strstr(connError, "certificate") == nullptr)
        return {};
    return QStringLiteral("; the peer at that address does not hold Ordanel's certificate '%1' (another "
                          "program may listen there): if it is the service, name %2")
        .arg(cert, where);
}

// Same three cases as serviceCertError(): whole messages for a certificate not named or not
// readable, and a suffix starting with "; " for a peer that failed the check.
QString paymentServerCertError(const QString &cert, const char *connError = nullptr) {
    if (cert.isEmpty())
        return QStringLiteral(
            "Error: The payment server's certificate is not named: name it (or the CA that "
            "signed it) with --qadmin-cert or the profile's qadmin/cert; the tester sends the "
            "log user's password to no peer it cannot check");
    if (connError == nullptr)
        return QStringLiteral("Error: cannot read the payment server's certificate '%1' (--qadmin-cert)")
            .arg(cert);
    if (std::strstr(connError, "certificate") == nullptr)
        return QString();
    return QStringLiteral("; the peer at that address does not hold the payment server's certificate '%1' "
                          "(--qadmin-cert): nothing was sent to it")
        .arg(cert);
}

bool LegacyRequest::openPaymentServer(const QString &host, uint16_t port, const QString &cert, QString &error,
                                      unsigned long timeout) {
    if (cert.isEmpty() || !QFileInfo(cert).isReadable()) {
        // Drops whatever an earlier open left, so that after a refusal the object holds no
        // connection a caller could go on using.
        release();
        error = paymentServerCertError(cert);
        return false;
    }
    return openWith(host, port, cert, false, error, timeout);
}

bool LegacyRequest::openService(const QString &host, uint16_t port, const QString &cert, QString &error,
                                unsigned long timeout) {
    if (cert.isEmpty() || !QFileInfo(cert).isReadable()) {
        release();
        error = serviceCertError(cert);
        return false;
    }
    return openWith(host, port, cert, true, error, timeout);
}

bool LegacyRequest::openWith(const QString &host, uint16_t port, const QString &cert, bool service,
                             QString &error, unsigned long timeout) {
    // Lets one object be opened again: the former connection and transaction go before their
    // handles are overwritten.
    release();
    Q_InitConn(&conn_);
    // A null connection skips this branch and fails in the next one, which reports it. The
    // certificate is set before Q_Connect so that it is in place for the handshake.
    if (conn_ && !cert.isEmpty() && !Q_SetSSL_CAfile(conn_, QFile::encodeName(cert).constData())) {
        error = service
                    ? QStringLiteral("Error: Could not set Ordanel's certificate '%1'").arg(cert)
                    : QStringLiteral("Error: Could not set the payment server's certificate '%1'").arg(cert);
    } else if (!conn_ || !Q_SetSSL(conn_, host.toLatin1().constData(), port)) {
        error = QStringLiteral("Error: Could not set connection method to SSL: connection to: %1:%2")
                    .arg(host)
                    .arg(port);
    } else if (!Q_SetBlocking(conn_, 0)) {
        // Non-blocking mode is what lets wait() do the I/O in short slices and look at its stop
        // condition between them.
        error = QStringLiteral("Error: Could not set non-blocking mode");
    } else if (timeout > 0 && !Q_SetTransTimeout(conn_, timeout)) {
        error = QStringLiteral("Error: Could not set the answer time-out");
    } else if (!Q_Connect(conn_)) {
        // The connection's error has to be read here, as release() below destroys the connection
        // that holds it.
        error = QStringLiteral("Error: Connection failed: %1").arg(fromWire(Q_ConnectionError(conn_)));
        if (!cert.isEmpty())
            error += service ? serviceCertError(cert, Q_ConnectionError(conn_))
                             : paymentServerCertError(cert, Q_ConnectionError(conn_));
    } else {
        // The one path that keeps the connection; the failing branches fall through to release(),
        // leaving both handles cleared.
        trans_ = Q_TransNew(conn_);
        return true;
    }
    release();
    return false;
}

void LegacyRequest::add(const QString &key, const QString &value) {
    Q_TransKeyVal(conn_, trans_, key.toLatin1().constData(), value.toLatin1().constData());
}

void LegacyRequest::addAll(const Credentials &keys) {
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it)
        add(it.key(), it.value());
}

// The old reply goes with its transaction, so values must be read before this call. The new
// transaction has no keys: credentials and the rest must be added again.
void LegacyRequest::renew() {
    if (trans_)
        Q_DeleteTrans(conn_, trans_);
    trans_ = Q_TransNew(conn_);
}

bool LegacyRequest::send() {
    return Q_TransSend(conn_, trans_) != 0;
}

// Returns Complete at once, without running events or asking stop, when the transaction is no
// longer pending. Stopped leaves error untouched, so a caller that wants a text for it must supply
// one.
LegacyRequest::Wait LegacyRequest::wait(QString &error, const std::function<void()> &processEvents,
                                        const std::function<bool()> &stop) {
    while (Q_CheckStatus(conn_, trans_) == 1) {
        if (processEvents)
            processEvents();
        // The argument is in microseconds: 100000 is 100 ms, which also bounds how long a stop
        // request goes unnoticed in one round.
        if (Q_Monitor_ex(conn_, 100000) != 1) {
            error =
                QStringLiteral("Error: Unexpected disconnect: %1").arg(fromWire(Q_ConnectionError(conn_)));
            return Lost;
        }
        if (stop && stop())
            return Stopped;
    }
    return Complete;
}

bool LegacyRequest::timedOut() const {
    // The library ends a transaction whose answer never came with exactly
    // these two keys; an answer from the service carries more.
    int count = 0;
    char **keys = Q_ResponseKeys(conn_, trans_, &count);
    // The list served only to count the keys; value() asks the transaction itself, so the list can
    // go first.
    Q_FreeResponseKeys(keys, count);
    return keys && count == 2 && value("code") == QLatin1String("timeout") &&
           value("verbiage") == QLatin1String("Transaction timeout");
}

bool LegacyRequest::isCommaDelimited() const {
    return Q_IsCommaDelimited(conn_, trans_) != 0;
}

QString LegacyRequest::commaDelimited() const {
    return fromWire(Q_GetCommaDelimited(conn_, trans_));
}

QString LegacyRequest::value(const char *key) const {
    return fromWire(Q_ResponseParam(conn_, trans_, key));
}

bool LegacyRequest::has(const char *key) const {
    return Q_ResponseParam(conn_, trans_, key) != nullptr;
}

RequestMap LegacyRequest::response() const {
    RequestMap map;
    int count = 0;
    char **keys = Q_ResponseKeys(conn_, trans_, &count);
    // The lookup uses the key as the service spelled it, while the map gets it in lower case:
    // "O_KXLLOG" is stored as "o_kxllog", the form TransRunner takes out. Of two keys that differ
    // only in case, the later one replaces the earlier.
    for (int i = 0; keys && i < count; i++)
        map.insert(fromWire(keys[i]).toLower(), value(keys[i]));
    Q_FreeResponseKeys(keys, count);
    return map;
}

// The transaction goes first because deleting it needs the live connection. Clearing both handles
// makes a second call harmless, as when a worker releases explicitly and the destructor follows.
void LegacyRequest::release() {
    if (conn_ && trans_)
        Q_DeleteTrans(conn_, trans_);
    if (conn_)
        Q_DestroyConn(conn_);
    conn_ = nullptr;
    trans_ = 0;
}

// From here on this object destroys the pair, so the caller must not.
void LegacyRequest::adopt(Q_CONN conn, unsigned long trans) {
    release();
    conn_ = conn;
    trans_ = trans;
}

// Clearing the members keeps the destructor from destroying what the caller now owns.
void LegacyRequest::detach(Q_CONN &conn, unsigned long &trans) {
    conn = conn_;
    trans = trans_;
    conn_ = nullptr;
    trans_ = 0;
}

/* TransRunner */

TransRunner::TransRunner(RequestMap request, QString host, uint16_t port, QString cert, QadminSettings qadmin,
                         unsigned long replyTimeout)
    : request_(std::move(request)), host_(std::move(host)), port_(port), cert_(std::move(cert)),
      qadmin_(std::move(qadmin)), replyTimeout_(replyTimeout) {}

// Switches log capture off for the rest of this runner's life and keeps the first message that is
// not empty. An empty message switches it off silently, since doWork() emits badQadmin only when
// there is a text.
void TransRunner::qadminFailed(const QString &message) {
    // Reported once, after the result: the window's box must not come up
    // over a request whose answer has not been shown yet.
    if (qadminError_.isEmpty())
        qadminError_ = message;
    // With these cleared, on() is false, so a failed start also makes the later fetch return at
    // once instead of failing a second time.
    qadmin_.username.clear();
    qadmin_.password.clear();
    qadmin_.host.clear();
    qadmin_.port = 0;
}

// On success the reply stays in r for the caller to judge: true means only that a key/value answer
// came, not that the server accepted the request.
bool TransRunner::setLogging(LegacyRequest &r, const QString &what, const QString &sendError,
                             QString &error) {
    if (!r.openPaymentServer(qadmin_.host, qadmin_.port, qadmin_.cert, error))
        return false;
    r.add(QStringLiteral("username"), qadmin_.username);
    r.add(QStringLiteral("password"), qadmin_.password);
    r.add(QStringLiteral("action"), QStringLiteral("setlogging"));
    r.add(QStringLiteral("setlogging"), what);
    if (what == QLatin1String("buffer")) {
        r.add(QStringLiteral("buffer_size"), QStringLiteral("20971520"));
        r.add(QStringLiteral("debug"), qadmin_.logLevel);
    }
    if (!r.send()) {
        error = sendError;
        return false;
    }
    if (r.wait(error, processThreadEvents, interrupted) != LegacyRequest::Complete) {
        // A lost connection has already filled error, while a stop has not. The test relies on
        // callers passing in an empty string.
        if (error.isEmpty())
            error = QStringLiteral("Error: Unexpected disconnect: the tester is closing");
        return false;
    }
    if (r.isCommaDelimited()) {
        error = QStringLiteral("Unexpected CSV data returned");
        return false;
    }
    return true;
}

void TransRunner::startQuorvanLogBuffer() {
    if (!qadmin_.on() || qadmin_.logLevel.isEmpty()) {
        // No message: capture that is not configured is no failure. Clearing the settings matters
        // when only the log level is missing, as on() does not look at it and the fetch would
        // otherwise still run.
        qadminFailed(QString());
        return;
    }
    LegacyRequest r;
    QString error;
    // A buffer that already exists counts as started, so only a reply that is neither AUTH nor
    // that refusal becomes an error. When setLogging() itself fails, it has set the text.
    if (setLogging(r, QStringLiteral("buffer"), QStringLiteral("Error: Failed to request log buffering"),
                   error) &&
        r.value("code").compare(QLatin1String("AUTH"), Qt::CaseInsensitive) != 0 &&
        r.value("verbiage").compare(QLatin1String("A buffer already exists"), Qt::CaseInsensitive) != 0)
        error = QStringLiteral("Quorvan log buffering could not be started");
    if (!error.isEmpty())
        qadminFailed(error);
}

QString TransRunner::pullQuorvanLogBuffer() {
    if (!qadmin_.on())
        return {};
    LegacyRequest r;
    QString error, log;
    if (setLogging(r, QStringLiteral("getbuffer"),
                   QStringLiteral("Error: Failed to pull log data from Quorvan"), error)) {
        // "No current buffer" is handed back as the log text, not treated as a failure. Any other
        // refusal is reported as code and verbiage on two lines.
        const QString code = r.value("code"), verbiage = r.value("verbiage");
        if (code.compare(QLatin1String("AUTH"), Qt::CaseInsensitive) == 0)
            log = r.value("buffer");
        else if (verbiage.compare(QLatin1String("No current buffer"), Qt::CaseInsensitive) == 0)
            log = verbiage;
        else
            error = QStringLiteral("%1\n%2").arg(code, verbiage);
    }
    if (!error.isEmpty())
        qadminFailed(error);
    return log;
}

void TransRunner::doWork() {
    startQuorvanLogBuffer();

    QString error;
    RequestMap response;
    {
        // The inner scope closes this connection before the log is fetched over another one.
        LegacyRequest r;
        if (r.openService(host_, port_, cert_, error, replyTimeout_)) {
            for (auto it = request_.constBegin(); it != request_.constEnd(); ++it)
                r.add(it.key(), it.value());
            if (!r.send()) {
                error = QStringLiteral("Error: Failed to send transaction to Ordanel");
            } else {
                // A lost connection needs no branch below, as wait() has set the text. The
                // time-out is tested before the reply is read as a table or as keys, so the
                // library's own two keys are not shown as an answer. With a replyTimeout_ of 0 the
                // message gives the library's default, which is the one in force.
                const LegacyRequest::Wait w = r.wait(error, processThreadEvents, interrupted);
                if (w == LegacyRequest::Stopped)
                    error = QStringLiteral("Error: Unexpected disconnect: the tester is closing");
                else if (w == LegacyRequest::Complete && r.timedOut())
                    error = QStringLiteral("Error: Unexpected disconnect: %1")
                                .arg(QStringLiteral("no answer within the reply time-out of %1 s")
                                         .arg(replyTimeout_ ? replyTimeout_ : Q_DEFAULT_TRANS_TIMEOUT));
                else if (w == LegacyRequest::Complete && r.isCommaDelimited())
                    // A table is not read as keys: shown as it came.
                    error = r.commaDelimited();
                else if (w == LegacyRequest::Complete)
                    response = r.response();
            }
        }
    }

    // Fetched even when the request failed, so the error is shown together with the server's log.
    const QString serverLog = pullQuorvanLogBuffer();
    if (!error.isEmpty()) {
        emit finished(error, serverLog);
    } else {
        // Taken out of the map so that this log travels as its own argument and does not appear
        // among the response keys too.
        const QString kxlLog = response.take(QStringLiteral("o_kxllog"));
        emit finished(request_, response, serverLog, kxlLog);
    }
    if (!qadminError_.isEmpty())
        emit badQadmin(qadminError_);
    emit finished();
}

/* StatusRunner */

StatusRunner::StatusRunner(Credentials credentials, QString id, QString host, uint16_t port, QString cert)
    : credentials_(std::move(credentials)), id_(std::move(id)), host_(std::move(host)), port_(port),
      cert_(std::move(cert)) {}

// The whole text must match: an empty string, or a word with spaces around it, is false.
bool StatusRunner::isTrue(const QString &text) {
    for (const char *word : {"yes", "y", "true", "t", "1"})
        if (text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

void StatusRunner::stopStatus() {
    running_ = false;
}

void StatusRunner::doWork() {
    LegacyRequest r;
    QString error;
    // openService() stands last so that nothing connects while a needed value is missing. A
    // failure here is not reported: polling just ends with finished().
    if (credentials_.isEmpty() || id_.isEmpty() || host_.isEmpty() || port_ == 0 ||
        !r.openService(host_, port_, cert_, error)) {
        emit finished();
        return;
    }
    running_ = true;
    bool first = true;
    // Shared by the loop and by wait(), so a stop takes effect between polls as well as during
    // one.
    auto stopped = [this] { return !running_ || interrupted(); };
    for (;;) {
        // Runs before the test so that a queued stopStatus() counts before another request goes
        // out.
        processThreadEvents();
        if (stopped())
            break;
        // openService() has already opened the first transaction; each later round needs a fresh
        // one.
        if (!first)
            r.renew();
        first = false;
        r.addAll(credentials_);
        r.add(QStringLiteral("o_id"), id_);
        r.add(QStringLiteral("o_action"), QStringLiteral("status"));
        if (!r.send() || r.wait(error, processThreadEvents, stopped) != LegacyRequest::Complete)
            break;
        if (r.isCommaDelimited())
            continue;
        if (r.value("o_errorcode").compare(QLatin1String("SUCCESS"), Qt::CaseInsensitive) != 0) {
            // Any code but SUCCESS, a missing one included, shows this text and marks the
            // transaction as not cancelable.
            emit updateStatus(QStringLiteral("WORKING..."), false);
        } else {
            // Only keys present in the reply are joined: "A" for o_status and "B" for o_represent,
            // without a verbiage, give "A - B". With none of them present no signal goes out.
            QStringList parts;
            for (const char *key : {"o_status", "verbiage", "o_represent"})
                if (r.has(key))
                    parts << r.value(key);
            if (!parts.isEmpty())
                emit updateStatus(parts.join(QStringLiteral(" - ")), isTrue(r.value("o_cancelable")));
            const QString record = r.value("o_external_select_rec");
            const QString selection = r.value("o_external_select");
            if (!record.isEmpty() && !selection.isEmpty())
                emit updateSelect(record, selection);
        }
        // Rests 100 ms before the next poll.
        Q_uwait(100000);
    }
    // Closes the connection before finished() is emitted, not when r goes out of scope after it.
    r.release();
    emit finished();
}

/* CancelRunner */

CancelRunner::CancelRunner(Credentials credentials, QString id, QString host, uint16_t port, QString cert)
    : credentials_(std::move(credentials)), id_(std::move(id)), host_(std::move(host)), port_(port),
      cert_(std::move(cert)) {}

// Pumps no events while waiting, so only an interruption request on its thread ends the wait
// early. finished() comes in every case, also when nothing could be sent.
void CancelRunner::doWork() {
    LegacyRequest r;
    QString error;
    if (!credentials_.isEmpty() && !id_.isEmpty() && !host_.isEmpty() && port_ != 0 &&
        r.openService(host_, port_, cert_, error)) {
        r.addAll(credentials_);
        r.add(QStringLiteral("o_id"), id_);
        r.add(QStringLiteral("o_action"), QStringLiteral("cancel"));
        // The answer is not read: the request's own reply tells how it ended.
        if (r.send())
            r.wait(error, {}, interrupted);
    }
    r.release();
    emit finished();
}
