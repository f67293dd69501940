/* The formatter's layouts as tables: receipt lines at 40 columns, word
 * wrapping, key/value dumps, the example receipt's block order, money sums
 * and test-status lines. */
#include "formatter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string str(const QString &q) {
    return q.toStdString();
}

QString spaces(int n) {
    return QString(n, QLatin1Char(' '));
}

TEST(Formatter, CentreRightAndLeftRightAt40Columns) {
    const QString t37(37, QLatin1Char('a')), t38(38, QLatin1Char('b')), t40(40, QLatin1Char('c'));
    struct Case {
        QString got, want;
    } cases[] = {
        // Centre: a shorter text gets the same pad on both sides (rounded down).
        {Formatter::formatReceiptCenter(t38), spaces(1) + t38 + spaces(1)},
        {Formatter::formatReceiptCenter(t37), spaces(1) + t37 + spaces(1)},
        {Formatter::formatReceiptCenter(t40), t40},
        {Formatter::formatReceiptCenter(QStringLiteral("  THANK YOU \t")),
         spaces(15) + "THANK YOU" + spaces(15)},
        // Longer: wrapped, each line centred.
        {Formatter::formatReceiptCenter(QString(20, 'x') + " " + QString(20, 'y')),
         spaces(10) + QString(20, 'x') + spaces(10) + "\n" + spaces(10) + QString(20, 'y') + spaces(10)},
        {Formatter::formatReceiptRight(QStringLiteral(" APPROVED ")), spaces(32) + "APPROVED"},
        {Formatter::formatReceiptRight(t40), t40},
        {Formatter::formatReceiptRight(QString(30, 'x') + " " + QString(20, 'y')),
         spaces(10) + QString(30, 'x') + "\n" + spaces(20) + QString(20, 'y')},
        // Left keeps its blanks and only wraps.
        {Formatter::formatReceiptLeft(QStringLiteral("  Store 12")), QStringLiteral("  Store 12")},
        // Left/right: a label with ':' may touch its value, one without keeps a blank.
        {Formatter::formatReceiptLeftRight(QStringLiteral("Total:"), QStringLiteral("$10.00")),
         "Total:" + spaces(28) + "$10.00"},
        {Formatter::formatReceiptLeftRight(QStringLiteral("Total"), QStringLiteral("$10.00")),
         "Total" + spaces(29) + "$10.00"},
        {Formatter::formatReceiptLeftRight(QString(33, 'L') + ":", QStringLiteral("$10.00")),
         QString(33, 'L') + ":$10.00"},
        {Formatter::formatReceiptLeftRight(QString(33, 'L'), QStringLiteral("$10.00")),
         QString(33, 'L') + " $10.00"},
        {Formatter::formatReceiptLeftRight(QString(34, 'L'), QStringLiteral("$10.00")),
         spaces(6) + QString(34, 'L') + "\n" + spaces(34) + "$10.00"},
        {Formatter::formatReceiptLeftRight(QStringLiteral(" Tip: "), QStringLiteral(" $1.00 ")),
         "Tip:" + spaces(31) + "$1.00"},
    };
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(str(cases[i].got), str(cases[i].want)) << "case " << i;
}

TEST(Formatter, WrapBreaksBeforeTheWordThatWouldOverflow) {
    const auto upper = [](const QString &line) { return line.toUpper(); };
    struct Case {
        const char *text;
        int indent, width;
        bool op;
        const char *want;
    } cases[] = {
        {"ab cd ef", 0, 10, false, "ab cd ef"},
        {"abc def gh", 0, 10, false, "abc def gh"},
        {"abc def ghi", 0, 10, false, "abc def\nghi"},
        {"one two three four five", 0, 10, false, "one two\nthree four\nfive"},
        // A word longer than the room is cut.
        {"abcdefghijklmno", 0, 10, false, "abcdefghij\nklmno"},
        // Lines before a source line's last get the indent, its last line none;
        // the room is width - indent.
        {"aa bb cc dd ee ff", 2, 12, false, "  aa bb cc\ndd ee ff"},
        {"aa bb cc dd ee ff gg", 2, 12, false, "  aa bb cc\n  dd ee ff\ngg"},
        {"one\n\ntwo", 4, 60, false, "one\n\ntwo"},
        // Line ends and empty lines stay, carriage returns go.
        {"a\r\n\r\nb", 0, 10, false, "a\n\nb"},
        // The room is at least 10; width 0 or less is 10; an indent not below the width is none.
        {"abc def ghi jkl", 0, 4, false, "abc def\nghi jkl"},
        {"abc def ghi", 0, 0, false, "abc def\nghi"},
        {"abc def ghi", 12, 10, false, "abc def\nghi"},
        {"abc def ghi", -1, 10, false, "abc def\nghi"},
        // The line operation lays out every non-empty line.
        {"abc def ghi", 0, 10, true, "ABC DEF\nGHI"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(str(Formatter::formatWrapLine(QString::fromLatin1(c.text), c.indent, c.width,
                                                c.op ? Formatter::LineOp(upper) : Formatter::LineOp())),
                  c.want)
            << c.text << " indent " << c.indent << " width " << c.width;
}

TEST(Formatter, KeyValueDumpAlignsOnTheLongestKey) {
    QMap<QString, QString> kvs{{QStringLiteral("o_action"), QStringLiteral("txnquick")},
                               {QStringLiteral("o_id"), QStringLiteral("42")},
                               {QStringLiteral("amount"), QString()}};
    EXPECT_EQ(str(Formatter::formatKVS(kvs)), "amount   = \no_action = txnquick\no_id     = 42");
    EXPECT_EQ(str(Formatter::formatKVS({})), "");
}

QMap<QString, QString> blocks(const QString &base, const QStringList &names) {
    QMap<QString, QString> m;
    for (const QString &n : names)
        m[base + n] = n.toUpper();
    return m;
}

TEST(Formatter, ReceiptBlocksInTheirLayoutsOrder) {
    const QStringList all{"merch_info",  "type",      "reference", "items", "money",
                          "disposition", "signature", "emv",       "notice"};
    QMap<QString, QString> r = blocks(QStringLiteral("o_rcpt_merch_"), all);
    // Standard layout: no type block, emv last before the notice.
    EXPECT_EQ(str(Formatter::formatReceiptDefault(r, false)),
              "MERCH_INFO\n\nREFERENCE\n\nITEMS\n\nMONEY\n\nDISPOSITION\n\nSIGNATURE\n\nEMV\n\nNOTICE\n");
    // SPDH (merch_proc, else proc, any case): type after merch_info, reference after money, no emv.
    for (const char *key : {"merch_proc", "proc"}) {
        QMap<QString, QString> spdh = r;
        spdh[QLatin1String(key)] = QStringLiteral("SPDH");
        EXPECT_EQ(str(Formatter::formatReceiptDefault(spdh, false)),
                  "MERCH_INFO\n\nTYPE\n\nITEMS\n\nMONEY\n\nREFERENCE\n\nDISPOSITION\n\nSIGNATURE\n\nNOTICE\n")
            << key;
    }
    // Only the whole word "spdh" selects it.
    QMap<QString, QString> other = r;
    other[QStringLiteral("merch_proc")] = QStringLiteral("spdh2");
    EXPECT_EQ(str(Formatter::formatReceiptDefault(other, false)),
              str(Formatter::formatReceiptDefault(r, false)));

    // Items only beside a money block; a notice alone makes no receipt.
    QMap<QString, QString> noMoney = blocks(QStringLiteral("o_rcpt_cust_"), {"items", "notice"});
    EXPECT_EQ(str(Formatter::formatReceiptDefault(noMoney, true)), "");
    // The plain variant follows the first in the same list.
    QMap<QString, QString> both = blocks(QStringLiteral("o_rcpt_cust_"), {"reference"});
    both.insert(blocks(QStringLiteral("o_rcpt_plain_cust_"), {"disposition", "notice"}));
    EXPECT_EQ(str(Formatter::formatReceiptDefault(both, true)), "REFERENCE\n\nDISPOSITION\n\nNOTICE\n");
}

TEST(Formatter, ExampleReceiptJoinsTheCopiesAndMakesUpItems) {
    QMap<QString, QString> r{{QStringLiteral("o_rcpt_merch_money"), QStringLiteral("Total: $1.00")},
                             {QStringLiteral("o_rcpt_cust_reference"), QStringLiteral("REF 1")},
                             {QStringLiteral("code"), QStringLiteral("AUTH")}};
    const QString item1 = "Example Item 1" + spaces(21) + "$#.##";
    EXPECT_EQ(str(Formatter::formatReceipt({}, r)),
              str(item1 + "\nExample Item 2" + spaces(21) + "$#.##\nExample Item 3" + spaces(21) +
                  "$#.##\n\nTotal: $1.00\n\n------\n\nREF 1\n"));
    EXPECT_EQ(str(Formatter::formatReceipt({}, {{QStringLiteral("code"), QStringLiteral("AUTH")}})), "");
}

TEST(Formatter, MoneySumReadsTheFractionAsCents) {
    struct Case {
        QStringList amounts;
        const char *want;
    } cases[] = {
        {{"1.5"}, "$1.50"},
        {{"2", ".05"}, "$2.05"},
        {{" 1.10 ", "2.20", ""}, "$3.30"},
        {{"3."}, "$3.00"},
        {{"."}, "$0.00"},
        {{".5"}, "$0.50"},
        {{"12"}, "$12.00"},
        // Digits past the cents round half up.
        {{"1.234"}, "$1.23"},
        {{"1.235"}, "$1.24"},
        {{".123"}, "$0.12"},
        {{".125"}, "$0.13"},
        {{"1.999"}, "$2.00"},
        {{"0.0049"}, "$0.00"},
        // Not a number reads 0.
        {{"abc"}, "$0.00"},
        {{"1.x5"}, "$1.00"},
        {{".-5"}, "$0.00"},
        {{"1.+50"}, "$1.00"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(str(Formatter::formatReceiptMoney(c.amounts)), c.want)
            << str(c.amounts.join(QLatin1Char('|')));
    EXPECT_EQ(str(Formatter::formatReceiptMoney(QStringLiteral("7.07"))), "$7.07");
}

TEST(Formatter, TestStatusLineFillsTheWidthWithDots) {
    EXPECT_EQ(str(Formatter::formatTestStatus(QStringLiteral("Sale"), 2, 30)), "Sale .............. "
                                                                               "   Passed ");
    EXPECT_EQ(str(Formatter::formatTestStatus(QStringLiteral("Sale"), 3, 30)).size(), 30u);
    EXPECT_EQ(str(Formatter::formatTestStatus(QStringLiteral("Sale"), 0, 17)), "Sale .   *Not Run");
    // No room for a dot: two blanks.
    EXPECT_EQ(str(Formatter::formatTestStatus(QStringLiteral("Sale"), 1, 16)), "Sale   **Unknown");
    EXPECT_EQ(str(Formatter::formatTestStatus(QStringLiteral("Sale"), 9, 10)), "Sale .... ");
}

} // namespace
