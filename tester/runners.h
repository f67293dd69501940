/* The request workers, each on a thread of its own: TransRunner sends one
 * request (bracketed by the payment server's log capture), StatusRunner
 * polls the service for the progress of a transaction, CancelRunner asks the
 * service to cancel it.  Workers never touch widgets; they report through
 * signals, which reach the window queued on the GUI thread.  Each works on
 * copies taken on the GUI thread when it is made.
 *
 * Also the legacy-client steps that every request shares (LegacyRequest):
 * connect with the tester's error texts, add keys as Latin-1, wait for the
 * reply 100 ms at a time, read it. */
#ifndef ORDANELTESTER_RUNNERS_H
#define ORDANELTESTER_RUNNERS_H

#include <quorvan/legacy.h>

#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

using RequestMap = QMap<QString, QString>;
using Credentials = QHash<QString, QString>;

/* One request over its own connection; both are released on destruction. */
/* Why a request to ordanel cannot go out for want of its certificate: cert
 * empty (not named) or unreadable (connError null), or the peer's
 * certificate not being it (connError: the connection's error, which names
 * the certificate); empty when connError is about something else. */
QString serviceCertError(const QString &cert, const char *connError = nullptr);

class LegacyRequest {
  public:
    enum Wait { Complete, Lost, Stopped };

    LegacyRequest() = default;
    ~LegacyRequest() { release(); }
    LegacyRequest(const LegacyRequest &) = delete;
    LegacyRequest &operator=(const LegacyRequest &) = delete;

    /* Each open connects over TLS, non-blocking, and opens a transaction;
     * false with the error text ("Error: Could not set connection method to
     * SSL: ...", "Error: Could not set non-blocking mode", "Error: Connection
     * failed: ...").  timeout: the answer time-out in seconds (0: the
     * library's).
     *
     * To the payment server as its log administrator, trusting only
     * cert (the server's certificate or its CA, --qadmin-cert): the log
     * user's password goes to no other TLS peer.  An empty or unreadable
     * cert is refused before anything is sent ("Error: The payment server's
     * certificate is not named: ..."), and so is a peer that does not hold
     * that certificate, naming the file. */
    bool openPaymentServer(const QString &host, uint16_t port, const QString &cert, QString &error,
                           unsigned long timeout = 0);
    /* To ordanel, trusting only its certificate (cert: the service's
     * server.cert): the clerk's password goes to no other TLS peer.  An empty
     * cert is refused ("Error: Ordanel's certificate is not named: ..."), and
     * a peer whose certificate is not that one too, naming the file. */
    bool openService(const QString &host, uint16_t port, const QString &cert, QString &error,
                     unsigned long timeout = 0);
    void add(const QString &key, const QString &value);
    void addAll(const Credentials &keys);
    bool send();
    /* Drops the transaction and opens a new one on the same connection. */
    void renew();
    /* Waits while the reply is pending: events first (processEvents, when
     * given), then 100 ms of I/O.  Lost: the error reads "Error: Unexpected
     * disconnect: %1" with the connection's error; Stopped: stop() held. */
    Wait wait(QString &error, const std::function<void()> &processEvents = {},
              const std::function<bool()> &stop = {});
    /* The transaction ended without an answer because its time-out ran out. */
    bool timedOut() const;
    bool isCommaDelimited() const;
    QString commaDelimited() const;
    /* A value of a key/value reply (empty when absent) and whether it is there. */
    QString value(const char *key) const;
    bool has(const char *key) const;
    /* Every key of a key/value reply, in lower case. */
    RequestMap response() const;
    void release();

    Q_CONN conn() const { return conn_; }
    unsigned long trans() const { return trans_; }
    /* Takes connection and transaction over from (or hands them to) a caller. */
    void adopt(Q_CONN conn, unsigned long trans);
    void detach(Q_CONN &conn, unsigned long &trans);

  private:
    /* service: cert is ordanel's (else the payment server's), for the
     * messages. */
    bool openWith(const QString &host, uint16_t port, const QString &cert, bool service, QString &error,
                  unsigned long timeout);

    Q_CONN conn_ = nullptr;
    unsigned long trans_ = 0;
};

/* The payment server's log capture settings (capture is on when all are set). */
struct QadminSettings {
    QString username, password, host;
    uint16_t port = 0;
    QString logLevel;
    /* The certificate (or its CA) the payment server must present: nothing
     * is sent to a peer that does not hold it, nor without one named. */
    QString cert;
    bool on() const { return !username.isEmpty() && !password.isEmpty() && !host.isEmpty() && port != 0; }
};

class TransRunner : public QObject {
    Q_OBJECT
  public:
    TransRunner(RequestMap request, QString host, uint16_t port, QString cert, QadminSettings qadmin,
                unsigned long replyTimeout = 0);

    /* Before and after the request: start the payment server's log buffer,
     * and fetch it (the server log; empty when capture is off or failed). */
    void startQuorvanLogBuffer();
    QString pullQuorvanLogBuffer();

  public slots:
    void doWork();

  signals:
    /* The result: request, response (o_kxllog taken out), server log, device-layer log. */
    void finished(const QMap<QString, QString> &request, const QMap<QString, QString> &response,
                  const QString &serverLog, const QString &kxlLog);
    /* The error: its text and the server log. */
    void finished(const QString &error, const QString &serverLog);
    void finished();
    /* A log capture failure; sent after the result, once per request. */
    void badQadmin(const QString &message);

  private:
    /* One setlogging request (what: "buffer" or "getbuffer") to the payment
     * server as its log administrator: false with the error text. */
    bool setLogging(LegacyRequest &r, const QString &what, const QString &sendError, QString &error);
    void qadminFailed(const QString &message);

    RequestMap request_;
    QString host_;
    uint16_t port_;
    QString cert_;
    QadminSettings qadmin_;
    unsigned long replyTimeout_;
    QString qadminError_;
};

class StatusRunner : public QObject {
    Q_OBJECT
  public:
    StatusRunner(Credentials credentials, QString id, QString host, uint16_t port, QString cert);

    /* "yes", "y", "true", "t" or "1" in any case. */
    static bool isTrue(const QString &text);

  public slots:
    void doWork();
    void stopStatus();

  signals:
    void updateStatus(const QString &text, bool cancelable);
    void updateSelect(const QString &record, const QString &selection);
    void finished();

  private:
    Credentials credentials_;
    QString id_, host_;
    uint16_t port_;
    QString cert_;
    /* Cleared by stopStatus from the poller's own thread or any other; the
     * wait loop reads it between monitor calls. */
    std::atomic<bool> running_{false};
};

class CancelRunner : public QObject {
    Q_OBJECT
  public:
    CancelRunner(Credentials credentials, QString id, QString host, uint16_t port, QString cert);

  public slots:
    void doWork();

  signals:
    void finished();

  private:
    Credentials credentials_;
    QString id_, host_;
    uint16_t port_;
    QString cert_;
};

#endif
