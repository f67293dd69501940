/*
 * Lays out text for logs, receipts and test results, keeping no state between calls. formatReceipt
 * asks formatReceiptDefault for the merchant copy and then the customer copy, each collected from
 * ready-made blocks of the response in an order picked by the processor. The centring and
 * right-aligning helpers pad to kReceiptWidth and pass longer text to formatWrapLine, which calls
 * them back for each wrapped piece. Amounts are summed in whole cents, so no floating-point error
 * arises.
 */
#include "formatter.h"

#include <QLatin1Char>
#include <QList>

#include <cstdint>

namespace {

const QString kRcptPrefix = QStringLiteral("o_rcpt_");

/* The standard layout's blocks after merch_info; "items" stands for the
 * items block, shown only beside a money block. */
const char *const kStandardBlocks[] = {"reference", "items", "money", "disposition", "signature", "emv"};
/* Processors whose receipts follow the SPDH order (no emv block). */
const char *const kSpdhBlocks[] = {"type", "items", "money", "reference", "disposition", "signature"};

bool is_spdh(const QMap<QString, QString> &response) {
    const QString spdh = QStringLiteral("spdh");
    auto matches = [&](const char *key) {
        auto it = response.constFind(QLatin1String(key));
        return it != response.constEnd() && it->compare(spdh, Qt::CaseInsensitive) == 0;
    };
    return matches("merch_proc") || matches("proc");
}

/* The whole-number part of an amount, in cents; not a number reads 0. */
int64_t whole_cents(const QString &text) {
    bool ok = false;
    const int v = text.toInt(&ok);
    return ok ? int64_t{v} * 100 : 0;
}

/* The digits after the point, in cents: the first two are the cents, the
 * third rounds them half up and later ones do not count.  Not digits reads 0. */
int64_t fraction_cents(const QString &text) {
    if (text.isEmpty())
        return 0;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    // A lone digit counts as tens, so "5" gives 50. "125" gives 12 plus 1 for the third digit, and
    // "995" gives 100, a full dollar that carries over in the caller's sum.
    int64_t cents = (text[0].unicode() - '0') * 10;
    if (text.size() > 1)
        cents += text[1].unicode() - '0';
    if (text.size() > 2 && text[2] >= QLatin1Char('5'))
        cents += 1;
    return cents;
}

} // namespace

// The first pass finds the longest key and the second pads the others to it: beside "amount", the
// key "a" gets five extra blanks. Lines follow the map's key order.
QString Formatter::formatKVS(const QMap<QString, QString> &kvs) {
    qsizetype width = 0;
    for (auto it = kvs.constBegin(); it != kvs.constEnd(); ++it)
        width = std::max(width, it.key().size());
    QStringList lines;
    for (auto it = kvs.constBegin(); it != kvs.constEnd(); ++it)
        lines << QStringLiteral("%1%2 = %3")
                     .arg(it.key(), QString(width - it.key().size(), QLatin1Char(' ')), it.value());
    return lines.join(QLatin1Char('\n'));
}

QString Formatter::formatReceipt(const QMap<QString, QString> &, const QMap<QString, QString> &response) {
    QStringList copies;
    for (bool customer : {false, true}) {
        const QString copy = formatReceiptDefault(response, customer);
        if (!copy.isEmpty())
            copies << copy;
    }
    return copies.join(QStringLiteral("\n------\n\n"));
}

QString Formatter::formatReceiptDefault(const QMap<QString, QString> &response, bool customer) {
    const QString copy = customer ? QStringLiteral("cust_") : QStringLiteral("merch_");
    const bool spdh = is_spdh(response);
    QStringList lines;

    // Both rounds add to the same lines, first keys like o_rcpt_merch_money, then
    // o_rcpt_plain_merch_money, so a response with both sets prints both.
    for (const char *variant : {"", "plain_"}) {
        const QString base = kRcptPrefix + QLatin1String(variant) + copy;
        auto add_block = [&](const QString &block) {
            const QString value = response.value(base + block);
            if (!value.isEmpty())
                lines << value << QString();
        };
        auto add_block_items = [&]() {
            if (response.value(base + QStringLiteral("money")).isEmpty())
                return;
            QString items = response.value(base + QStringLiteral("items"));
            if (items.isEmpty()) {
                QStringList examples;
                for (int i = 1; i <= 3; i++)
                    examples << formatReceiptLeftRight(QStringLiteral("Example Item %1").arg(i),
                                                       QStringLiteral("$#.##"));
                items = examples.join(QLatin1Char('\n'));
            }
            lines << items << QString();
        };

        add_block(QStringLiteral("merch_info"));
        // The loop can pick a list this way only because both arrays have six entries; adding a
        // block to just one of them no longer compiles.
        for (const char *block : spdh ? kSpdhBlocks : kStandardBlocks) {
            if (qstrcmp(block, "items") == 0)
                add_block_items();
            else
                add_block(QLatin1String(block));
        }
        // As lines is shared by the rounds, a plain notice also prints after blocks found in the
        // first round; a notice with nothing before it is dropped.
        if (!lines.isEmpty())
            add_block(QStringLiteral("notice"));
    }
    return lines.join(QLatin1Char('\n'));
}

// Longer text is wrapped with this same method as the line operation; the pieces are at most 40
// wide, so the recursion stops there. The padding is halved rounding down: five characters get 17
// blanks on each side, 39 columns in all.
QString Formatter::formatReceiptCenter(const QString &text) {
    const QString t = text.trimmed();
    if (t.size() == kReceiptWidth)
        return t;
    if (t.size() > kReceiptWidth)
        return formatWrapLine(t, 0, kReceiptWidth, formatReceiptCenter);
    const QString pad((kReceiptWidth - t.size()) / 2, QLatin1Char(' '));
    return pad + t + pad;
}

QString Formatter::formatReceiptLeft(const QString &text) {
    return formatWrapLine(text, 0, kReceiptWidth);
}

QString Formatter::formatReceiptRight(const QString &text) {
    const QString t = text.trimmed();
    if (t.size() == kReceiptWidth)
        return t;
    if (t.size() > kReceiptWidth)
        return formatWrapLine(t, 0, kReceiptWidth, formatReceiptRight);
    return QString(kReceiptWidth - t.size(), QLatin1Char(' ')) + t;
}

QString Formatter::formatReceiptLeftRight(const QString &left, const QString &right) {
    const QString l = left.trimmed();
    const QString r = right.trimmed();
    const qsizetype total = l.size() + r.size();
    // A label ending in ':' may touch its value; any other keeps a blank between them.
    const qsizetype fits = l.endsWith(QLatin1Char(':')) ? kReceiptWidth : kReceiptWidth - 1;
    // With 34 characters on the right, "Total:" fills the 40 columns without a blank, while
    // "Total" gets exactly one.
    if (total == fits)
        return fits == kReceiptWidth ? l + r : l + QLatin1Char(' ') + r;
    if (total < fits)
        return l + QString(kReceiptWidth - total, QLatin1Char(' ')) + r;
    return formatWrapLine(l + QLatin1Char(' ') + r, 0, kReceiptWidth, formatReceiptRight);
}

QString Formatter::formatWrapLine(const QString &text, int indent, int width, const LineOp &op) {
    if (width <= 0)
        width = 10;
    // As unsigned, a negative indent becomes a huge number, so one comparison resets both it and
    // an indent as wide as the line.
    if (static_cast<unsigned>(indent) >= static_cast<unsigned>(width))
        indent = 0;
    const qsizetype room = std::max(width - indent, 10);
    const QString indentText(indent, QLatin1Char(' '));

    QString source = text;
    source.remove(QLatin1Char('\r'));
    QStringList out;
    for (const QString &line : source.split(QLatin1Char('\n'))) {
        // Runs of blanks split into empty words and the join below restores them, so spacing
        // within an output line survives.
        QStringList words = line.split(QLatin1Char(' '));
        QStringList current;
        qsizetype running = 0;
        for (qsizetype i = 0; i < words.size(); i++) {
            const qsizetype length = words[i].size();
            // length keeps the uncut size, which pushes running past room below, so the cut piece
            // goes out alone. The rest becomes the next word and may be cut again.
            if (length > room) {
                words.insert(i + 1, words[i].mid(room));
                words[i].truncate(room);
            }
            current << words[i];
            // Tested after the insertion, since a cut-off rest means this word is no longer the
            // last.
            const bool last = i == words.size() - 1;
            if (!last)
                running += length + 1;
            // running counts each word plus the blank after it. With room 10, "aaaa bbbb cccc"
            // brings it to 5, then 10: 5 + 4 fits but 10 + 4 does not, so the break falls before
            // "cccc".
            if (!last && running + words[i + 1].size() <= room)
                continue;
            QString joined = current.join(QLatin1Char(' '));
            if (joined.isEmpty()) {
                out << QString();
            } else {
                if (op)
                    joined = op(joined);
                out << (last ? joined : indentText + joined);
            }
            current.clear();
            running = 0;
        }
    }
    return out.join(QLatin1Char('\n'));
}

// "1.999", ".5" and "3." add 200, 50 and 300 cents and give "$5.50"; blank entries add nothing.
QString Formatter::formatReceiptMoney(const QStringList &amounts) {
    int64_t sum = 0;
    for (const QString &amount : amounts) {
        const QString t = amount.trimmed();
        if (t.isEmpty())
            continue;
        const qsizetype point = t.indexOf(QLatin1Char('.'));
        if (point < 0)
            sum += whole_cents(t);
        else if (point == 0)
            sum += t.size() > 1 ? fraction_cents(t.mid(1)) : 0;
        else if (point == t.size() - 1)
            sum += whole_cents(t.left(point));
        else
            sum += whole_cents(t.left(point)) + fraction_cents(t.mid(point + 1));
    }
    const auto cents = static_cast<int32_t>(sum);
    return QStringLiteral("$%1.%2").arg(cents / 100).arg(cents % 100, 2, 10, QLatin1Char('0'));
}

QString Formatter::formatReceiptMoney(const QString &amount) {
    return formatReceiptMoney(QStringList{amount});
}

QString Formatter::testStatusText(int status) {
    switch (status) {
    case 0:
        return QStringLiteral("  *Not Run");
    case 1:
        return QStringLiteral(" **Unknown");
    case 2:
        return QStringLiteral("   Passed ");
    case 3:
        return QStringLiteral("***Failed ");
    default:
        return {};
    }
}

QString Formatter::formatTestStatus(const QString &name, int status, int width) {
    const QString statusText = testStatusText(status);
    // The 2 covers the blanks around the dots: "Sale" in 40 columns gets 40 - 4 - 10 - 2 = 24
    // dots. A name that is too long gets none, and the line then runs past width.
    const qsizetype dots = width - name.size() - statusText.size() - 2;
    return QStringLiteral("%1 %2 %3").arg(name, QString(dots < 1 ? 0 : dots, QLatin1Char('.')), statusText);
}
