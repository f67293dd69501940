/* The tester's text layouts: aligned key/value dumps for the request and
 * response logs, the example receipt built from a reply's receipt blocks,
 * 40-column receipt lines, word wrapping, money sums and dotted test-status
 * lines.  Every operation is a pure function of its arguments. */
#ifndef ORDANELTESTER_FORMATTER_H
#define ORDANELTESTER_FORMATTER_H

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

class Formatter {
  public:
    /* Receipt lines are this wide. */
    static constexpr int kReceiptWidth = 40;

    using LineOp = std::function<QString(const QString &)>;

    /* One "key = value" line per key, the '=' signs aligned under the longest key. */
    static QString formatKVS(const QMap<QString, QString> &kvs);

    /* The merchant and the customer copy, separated by "\n------\n\n"; empty when the
     * response holds no receipt block.  The request is not consulted. */
    static QString formatReceipt(const QMap<QString, QString> &request,
                                 const QMap<QString, QString> &response);
    /* One copy from the response's o_rcpt_ blocks (keys in lower case). */
    static QString formatReceiptDefault(const QMap<QString, QString> &response, bool customer);

    static QString formatReceiptCenter(const QString &text);
    static QString formatReceiptLeft(const QString &text);
    static QString formatReceiptRight(const QString &text);
    static QString formatReceiptLeftRight(const QString &left, const QString &right);

    /* Wraps text at single spaces into lines of at most width - indent characters
     * (at least 10); lines but the last of each source line get indent spaces in
     * front; op, when given, lays out each non-empty line. */
    static QString formatWrapLine(const QString &text, int indent, int width, const LineOp &op = {});

    /* "$D.CC" of the sum of the amounts. */
    static QString formatReceiptMoney(const QStringList &amounts);
    static QString formatReceiptMoney(const QString &amount);

    /* "name ..... status" in width columns (status: 0 not run, 1 unknown, 2 passed, 3 failed). */
    static QString formatTestStatus(const QString &name, int status, int width);
    /* The fixed 10-character text of a test status; empty for an unknown value. */
    static QString testStatusText(int status);
};

#endif
