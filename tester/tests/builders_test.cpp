/* The Common Actions builders that need no service, the pick dialogs and
 * their row model, the flags editor and the Parameters table's buttons. */
#include "csv_table_model.h"
#include "form_dialogs.h"
#include "pick_dialogs.h"
#include "window_fixture.h"

#include <shots.h>

#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include <vector>

namespace {

using window_fixture::s;
using Rows = QList<QPair<QString, QString>>;

class Builders : public window_fixture::WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        w = &open();
    }
    Rows table() {
        auto *t = get<QTableWidget>("kvsTable");
        Rows rows;
        for (int r = 0; r < t->rowCount(); r++)
            rows << qMakePair(t->item(r, 0) ? t->item(r, 0)->text() : QStringLiteral("<none>"),
                              t->item(r, 1) ? t->item(r, 1)->text() : QStringLiteral("<none>"));
        return rows;
    }
    QString action() { return get<QComboBox>("ordanelAction")->currentText(); }
    void click(const char *button) { get<QPushButton>(button)->click(); }
    void selectRow(int r) { get<QTableWidget>("kvsTable")->selectRow(r); }

    // The window that open() returned in SetUp; this class never deletes it.
    OrdanelTester *w = nullptr;
};

// Joins the rows as "key=value;" in order, so that one string comparison covers keys, values,
// order and duplicates, and a failure prints the whole table.
std::string dump(const Rows &rows) {
    std::string out;
    for (const auto &kv : rows)
        out += s(kv.first) + "=" + s(kv.second) + ";";
    return out;
}

TEST_F(Builders, PlainBuildersFillActionAndRowsInOrder) {
    // N stands for the click's fresh number, T for the last ttid, I for the last id.
    w->setResult(
        {},
        {{QStringLiteral("code"), QStringLiteral("AuTh")}, {QStringLiteral("ttid"), QStringLiteral("77")}},
        QString(), QString());
    // The code is in mixed case on purpose and must still give 77 as the last transaction. The
    // force, reversal and void cases below build on that number, hence the ASSERT.
    ASSERT_EQ(s(w->lastTransId()), "77");
    const struct {
        const char *button, *action, *rows;
    } cases[] = {
        {"saleBtn", "txnquick", "action=sale;amount=1.00;o_id=N;ordernum=N;laneid=1;nsf=yes;"},
        {"preauthBtn", "txnquick", "action=preauth;amount=1.00;o_id=N;ordernum=N;laneid=1;nsf=yes;"},
        {"returnBtn", "txnquick", "action=return;amount=1.00;o_id=N;ordernum=N;"},
        {"preauthcompleteBtn", "passthrough", "action=force;ttid=77;"},
        {"reversalBtn", "passthrough", "action=reversal;ttid=77;"},
        {"voidBtn", "passthrough", "action=void;ttid=77;"},
        {"quickSaleStartBtn", "txnstart", "action=sale;o_id=N;ordernum=N;laneid=1;nsf=yes;"},
        {"tabOpenBtn", "tab", "o_tab=open;o_id=N;ordernum=N;laneid=1;nsf=yes;"},
        {"standinTotalsBtn", "standin", "o_standin=totals;"},
    };
    for (const auto &c : cases) {
        // Returns to the first action before each click, so that the previous case's action cannot
        // pass for this one's: saleBtn and preauthBtn both expect txnquick.
        get<QComboBox>("ordanelAction")->setCurrentIndex(0);
        click(c.button);
        Rows rows = table();
        // The number changes with each click, so it cannot stand in the expected text. The first
        // of o_id and ordernum sets n, the other must equal it, and both are then masked:
        // o_id=812;ordernum=812; becomes o_id=N;ordernum=N;. Rows with neither key leave n empty.
        QString n;
        for (auto &kv : rows)
            if (kv.first == QLatin1String("o_id") || kv.first == QLatin1String("ordernum")) {
                if (n.isEmpty())
                    n = kv.second;
                EXPECT_EQ(kv.second, n) << c.button << ": o_id and ordernum are one number";
                kv.second = QStringLiteral("N");
            }
        EXPECT_EQ(dump(rows), c.rows) << c.button;
        EXPECT_EQ(s(action()), c.action) << c.button;
    }
    // Each click takes a fresh number.
    click("saleBtn");
    // In the sale's rows, 0 is action, 1 amount, 2 o_id and 3 ordernum.
    const QString first = table()[2].second;
    click("saleBtn");
    EXPECT_NE(table()[2].second, first);
    EXPECT_EQ(table()[2].second, table()[3].second);
}

TEST_F(Builders, QuickSaleFinishAsksTheAmountAndContinuesTheLastRequest) {
    click("saleBtn");
    const Rows before = table();
    const QString actionBefore = action();
    // Cancel, and OK with nothing typed, change nothing.
    for (bool accept : {false, true}) {
        // The handler plays the user: it receives the dialog and returns the dialog's result code.
        // The empty text checked here also shows that the prompt proposes no amount.
        prompter_.answer = [&](QDialog &d) {
            auto *input = qobject_cast<QInputDialog *>(&d);
            EXPECT_NE(input, nullptr);
            EXPECT_EQ(s(input->textValue()), "");
            return accept ? int(QDialog::Accepted) : int(QDialog::Rejected);
        };
        click("quickSaleFinishBtn");
        EXPECT_EQ(dump(table()), dump(before));
        EXPECT_EQ(action(), actionBefore);
    }
    // One entry per click: an empty amount accepted with OK is dropped without asking a second
    // time.
    EXPECT_EQ(s(prompter_.shown.join(QLatin1Char('\n'))), "Enter Amount: Amount\nEnter Amount: Amount");

    prompter_.answer = [](QDialog &d) { return window_fixture::chooseItem(d, QStringLiteral("4.50")); };
    // With an amount typed, the builder replaces the sale's rows instead of adding to them.
    click("quickSaleFinishBtn");
    EXPECT_EQ(s(action()), "txnfinish");
    // No request sent yet: the last id is empty, and stays a row.
    EXPECT_EQ(dump(table()), "amount=4.50;o_id=;");
}

TEST(CSVTableModelTest, PassesTheModelTesterInBothModes) {
    CSVTableModel model;
    // The model tester follows the model's signals and checks its consistency at each change, so
    // it is attached before the first load. In Fatal mode a breach ends the whole test program,
    // not just this test.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    const QList<CSVTableModel::Row> rows = {
        {{QStringLiteral("TTID"), QStringLiteral("1")}, {QStringLiteral("Amount"), QStringLiteral("2.00")}},
        {{QStringLiteral("ttid"), QStringLiteral("2")}, {QStringLiteral("amount"), QStringLiteral("3.00")}},
    };
    // The same rows are loaded first without check boxes (last argument false) and then with them,
    // so the tester sees both modes and a load over existing data.
    model.loadData(rows, {QStringLiteral("TTID"), QStringLiteral("Amount")}, false, false);
    model.loadData(rows, {QStringLiteral("TTID")}, false, true);
    // Both spies are created after the loads, so that nothing the loads emit is counted.
    QSignalSpy spy(&model, &CSVTableModel::checkStateChanged);
    // A check resets the model once; a refused change does not.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    EXPECT_TRUE(model.setData(model.index(1, 0), Qt::Checked, Qt::CheckStateRole));
    EXPECT_FALSE(model.setData(model.index(1, 1), QStringLiteral("x"), Qt::DisplayRole));
    EXPECT_EQ(resets.size(), 1);
    // The refused change must emit nothing either. This is an ASSERT because the next line reads
    // the first recorded signal.
    ASSERT_EQ(spy.size(), 1);
    EXPECT_TRUE(spy[0][0].toBool());
    // With check boxes on, getData returns the checked rows only: one after the single check, here
    // the row with ttid 2, and both after selectAll.
    ASSERT_EQ(model.getData().size(), 1);
    EXPECT_EQ(s(model.getData()[0].value(QStringLiteral("ttid"))), "2");
    model.selectAll();
    EXPECT_EQ(model.getData().size(), 2);
    model.deselectAll();
    EXPECT_FALSE(model.hasCheckedItems());
    // The signal's argument was true after the first check and must be false once deselectAll has
    // left nothing checked.
    EXPECT_TRUE(spy.last()[0].toBool() == false);
    model.clearData();
    // Clearing takes the headings away with the rows, so no columns remain.
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.columnCount(), 0);
}

TEST(CSVTableModelTest, KeysHeadingsAndAlignment) {
    CSVTableModel model;
    // Keys the first row has beyond the headings become columns; a later row's do not.
    model.loadData(
        {{{QStringLiteral("TTID"), QStringLiteral("9")},
          {QStringLiteral("Amount"), QStringLiteral("5.00")},
          {QStringLiteral("Extra"), QStringLiteral("e")}},
         {{QStringLiteral("ttid"), QStringLiteral("10")}, {QStringLiteral("late"), QStringLiteral("l")}}},
        {QStringLiteral("TTID"), QStringLiteral("Amount"), QStringLiteral("Name")}, false, false);
    // The given headings keep their order, even Name, which no row has, and Extra from the first
    // row follows them.
    ASSERT_EQ(s(model.getHeadings().join(QLatin1Char(','))), "TTID,Amount,Name,Extra");
    EXPECT_EQ(s(model.headerData(1, Qt::Horizontal).toString()), "Amount");
    EXPECT_FALSE(model.headerData(1, Qt::Vertical).isValid());
    EXPECT_EQ(s(model.data(model.index(0, 0)).toString()), "9");
    // The second row's key is ttid while the heading is TTID, so 10 is found only if the look-up
    // ignores case.
    EXPECT_EQ(s(model.data(model.index(1, 0)).toString()), "10");
    EXPECT_EQ(s(model.data(model.index(0, 3)).toString()), "e");
    // A key without a column is still kept in its row and can be read by name.
    EXPECT_EQ(s(model.getVal(model.index(1, 0), QStringLiteral("late"))), "l");
    // Alignment goes by column: Amount is right-aligned and TTID centred, while Name returns no
    // value, which leaves the choice to the view.
    EXPECT_EQ(model.data(model.index(0, 1), Qt::TextAlignmentRole).value<Qt::Alignment>(),
              Qt::AlignRight | Qt::AlignVCenter);
    EXPECT_EQ(model.data(model.index(0, 0), Qt::TextAlignmentRole).value<Qt::Alignment>(),
              Qt::Alignment(Qt::AlignCenter));
    EXPECT_FALSE(model.data(model.index(0, 2), Qt::TextAlignmentRole).isValid());
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::CheckStateRole).isValid());
    // Row 5 is beyond the two rows loaded; the answer must be an empty row, not a read past the
    // data.
    EXPECT_TRUE(model.getIndexData(model.index(5, 0)).isEmpty());
    // Headings only: the first row adds nothing.
    model.loadData({{{QStringLiteral("Extra"), QStringLiteral("e")}}}, {QStringLiteral("ttid")}, true, false);
    // The third argument, true here and false in the load above, is what keeps Extra from becoming
    // a column.
    EXPECT_EQ(model.columnCount(), 1);
}

/* Selects row r of a dialog's table view. */
void pick(QDialog &d, const char *view, int r) {
    auto *v = d.findChild<QAbstractItemView *>(QLatin1String(view));
    // A failed ASSERT leaves only this helper; the calling test goes on with the selection
    // unchanged.
    ASSERT_NE(v, nullptr);
    // Going through the selection model needs no visible window. ClearAndSelect drops the row
    // picked before, so a dialog can be picked from several times.
    v->selectionModel()->select(v->model()->index(r, 0),
                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

TEST(PickDialogs, TabsAndSettleReturnTheChosenRow) {
    const QList<CSVTableModel::Row> tabs = {
        {{QStringLiteral("ttid"), QStringLiteral("501")}, {QStringLiteral("amount"), QStringLiteral("3.00")}},
        {{QStringLiteral("ttid"), QString()}},
        {{QStringLiteral("ttid"), QStringLiteral("503")}},
    };
    TabsDialog t(tabs);
    EXPECT_EQ(s(t.windowTitle()), "Open Tabs");
    // The total counts all the rows, including the one whose ttid is empty.
    EXPECT_EQ(s(t.findChild<QLabel *>(QStringLiteral("totalLbl"))->text()), "3");
    EXPECT_TRUE(t.getData().isEmpty());
    pick(t, "csvTable", 0);
    // The row's own amount of 3.00 is not returned. With both fields empty the answer is the ttid
    // alone; amount and tax are added only from typed text.
    EXPECT_EQ(t.getData(), (QHash<QString, QString>{{QStringLiteral("ttid"), QStringLiteral("501")}}));
    t.findChild<QLineEdit *>(QStringLiteral("amountEdit"))->setText(QStringLiteral("4.00"));
    t.findChild<QLineEdit *>(QStringLiteral("taxEdit"))->setText(QStringLiteral("0.30"));
    EXPECT_EQ(t.getData(), (QHash<QString, QString>{{QStringLiteral("ttid"), QStringLiteral("501")},
                                                    {QStringLiteral("amount"), QStringLiteral("4.00")},
                                                    {QStringLiteral("tax"), QStringLiteral("0.30")}}));
    // The amount and tax typed above are still in their fields, yet nothing at all may be returned
    // for this row.
    pick(t, "csvTable", 1);
    EXPECT_TRUE(t.getData().isEmpty()) << "a row without ttid is no tab";

    SettleDialog d({{{QStringLiteral("batch"), QStringLiteral("1")}, {QStringLiteral("sub"), QString()}}});
    // The pair of -1 means that no row is selected. A selected row gives its own texts, so the
    // empty sub below comes back empty and not as -1.
    EXPECT_EQ(d.getBatch(), qMakePair(QStringLiteral("-1"), QStringLiteral("-1")));
    EXPECT_FALSE(d.isForceSettle());
    pick(d, "settleTable", 0);
    EXPECT_EQ(d.getBatch(), qMakePair(QStringLiteral("1"), QString()));
    d.findChild<QRadioButton *>(QStringLiteral("forceSettle"))->setChecked(true);
    EXPECT_TRUE(d.isForceSettle());
}

/* Checks the dialog's items named in words, unchecking the rest. */
void checkFlags(QDialog &d, const QStringList &words) {
    auto *list = d.findChild<QListWidget *>(QStringLiteral("flagsList"));
    // Words are compared exactly, so they must be written in the list's own case. An empty list of
    // words unchecks every item.
    for (int i = 0; i < list->count(); i++)
        list->item(i)->setCheckState(words.contains(list->item(i)->text()) ? Qt::Checked : Qt::Unchecked);
}

TEST_F(Builders, FlagsDialogReadsAnyCaseAndWritesListOrder) {
    auto *field = get<QLineEdit>("ordanelFlags");
    // Each case holds the field's text, the answer to the dialog and the text expected afterwards.
    // On OK, notip|HANDTYPED||guionly becomes GUIONLY|NOTIP: the unknown word and the empty part
    // are dropped, the case is corrected and the order is the list's. Cancel keeps the text
    // exactly as typed.
    const struct {
        const char *field;
        bool accept;
        const char *after;
    } cases[] = {
        {"notip|DeviceOnly", true, "DEVICEONLY|NOTIP"},
        {"notip|HANDTYPED||guionly", true, "GUIONLY|NOTIP"},
        {"notip|HANDTYPED", false, "notip|HANDTYPED"},
    };
    for (const auto &c : cases) {
        field->setText(QLatin1String(c.field));
        QStringList checked;
        prompter_.answer = [&](QDialog &d) {
            auto *list = d.findChild<QListWidget *>(QStringLiteral("flagsList"));
            // A flag added to or removed from the dialog's list needs this number changed too.
            EXPECT_EQ(list->count(), 14);
            for (int i = 0; i < list->count(); i++)
                if (list->item(i)->checkState() == Qt::Checked)
                    checked << list->item(i)->text();
            return c.accept ? int(QDialog::Accepted) : int(QDialog::Rejected);
        };
        get<QToolButton>("ordanelFlagsSelect")->click();
        EXPECT_EQ(s(field->text()), c.after) << c.field;
        // After Cancel the field still holds HANDTYPED, which has no item to check, so the checked
        // words can equal the field only after OK.
        if (c.accept) {
            EXPECT_EQ(s(checked.join(QLatin1Char('|'))), c.after);
        }
    }
    // OK with nothing checked empties the field: no o_flags goes out.
    prompter_.answer = [&](QDialog &d) {
        checkFlags(d, {});
        return int(QDialog::Accepted);
    };
    get<QToolButton>("ordanelFlagsSelect")->click();
    EXPECT_EQ(s(field->text()), "");
    QString error;
    get<QLineEdit>("ordanelLocation")->setText(QStringLiteral("localhost:1"));
    // QLineEdit::setText does not emit editingFinished, so the slot is called by hand to make the
    // window take the new location.
    w->locationChagned();
    EXPECT_FALSE(w->sendParamCommon(error).contains(QStringLiteral("o_flags"))) << s(error);

    FlagsDialog shot(QStringLiteral("DEVICEONLY|NOTIP|NOSIGNATURE"));
    EXPECT_TRUE(qt_shots::save(&shot, QStringLiteral("tester-flags-dialog")));
}

TEST_F(Builders, ParametersButtonsWithTheKeyValueDialog) {
    auto *edit = get<QPushButton>("kvsEdit");
    // Edit is enabled only with a row selected: off at the start, on after selectRow, and off
    // again once the table has been cleared.
    EXPECT_FALSE(edit->isEnabled());
    // Remove with nothing selected does nothing.
    w->KVSInsert(QStringLiteral("Amount"), QStringLiteral("1.00"));
    click("kvsRemove");
    EXPECT_EQ(table().size(), 1);

    // Add: texts as typed, an empty key too; it is read on Send.
    auto fill = [&](const QString &key, const QString &value, int result) {
        // Captures by copy, because the handler runs on a later click, when the parameters of fill
        // no longer exist.
        prompter_.answer = [=](QDialog &d) {
            EXPECT_EQ(s(d.windowTitle()), "Key/Value");
            d.findChild<QLineEdit *>(QStringLiteral("kvKey"))->setText(key);
            d.findChild<QLineEdit *>(QStringLiteral("kvValue"))->setText(value);
            return result;
        };
    };
    fill(QStringLiteral("amount"), QStringLiteral("2.00"), QDialog::Accepted);
    click("kvsAdd");
    fill(QString(), QString(), QDialog::Accepted);
    click("kvsAdd");
    fill(QStringLiteral("x"), QStringLiteral("y"), QDialog::Rejected);
    click("kvsAdd");
    // The table keeps Amount and amount as two separate rows, and the cancelled x=y has left none.
    EXPECT_EQ(dump(table()), "Amount=1.00;amount=2.00;=;");
    // Reading joins what the table keeps apart: Amount and amount are one key there, and the first
    // row's 1.00 wins over the later 2.00. The row with an empty key is read too, not skipped.
    const RequestMap read = w->readTableKVS();
    EXPECT_EQ(s(read.value(QStringLiteral("amount"))), "1.00");
    EXPECT_TRUE(read.contains(QString()));

    // Edit the selected row; Cancel after changing the fields leaves it.
    selectRow(1);
    EXPECT_TRUE(edit->isEnabled());
    QString seenKey;
    prompter_.answer = [&](QDialog &d) {
        // Read before the field is overwritten, to show that the dialog opened with the selected
        // row's key.
        seenKey = d.findChild<QLineEdit *>(QStringLiteral("kvKey"))->text();
        d.findChild<QLineEdit *>(QStringLiteral("kvKey"))->setText(QStringLiteral("changed"));
        return int(QDialog::Rejected);
    };
    click("kvsEdit");
    EXPECT_EQ(s(seenKey), "amount");
    EXPECT_EQ(dump(table()), "Amount=1.00;amount=2.00;=;");
    prompter_.answer = [&](QDialog &d) {
        // Only the value is changed; the key must come back from the dialog as it was filled in,
        // giving amount=3.00 in the same place.
        d.findChild<QLineEdit *>(QStringLiteral("kvValue"))->setText(QStringLiteral("3.00"));
        EXPECT_TRUE(qt_shots::save(&d, QStringLiteral("tester-kv-dialog")));
        return int(QDialog::Accepted);
    };
    click("kvsEdit");
    EXPECT_EQ(dump(table()), "Amount=1.00;amount=3.00;=;");

    // The edited row is still selected, so Remove takes that one and leaves its neighbours.
    click("kvsRemove");
    EXPECT_EQ(dump(table()), "Amount=1.00;=;");
    click("kvsClear");
    EXPECT_TRUE(table().isEmpty());
    EXPECT_FALSE(edit->isEnabled());
}

TEST_F(Builders, PickBuilderWithoutAServiceShowsTheConnectionError) {
    // The test relies on nothing listening on port 1 of this machine.
    get<QLineEdit>("ordanelLocation")->setText(QStringLiteral("127.0.0.1:1"));
    w->locationChagned();
    click("saleBtn");
    const Rows before = table();
    // These builders ask the service before they fill anything in. When that fails, each must show
    // the error on the result page and leave the sale's rows as they were.
    for (const char *b : {"settleBtn", "tabCloseBtn", "tabUpdateBtn", "standinRespBtn", "standinListBtn"}) {
        click(b);
        EXPECT_EQ(s(get<QStackedWidget>("screens")->currentWidget()->objectName()), "resultPage") << b;
        EXPECT_NE(s(get<QTextEdit>("resultEdit")->toPlainText()).find("Error: Connection failed"),
                  std::string::npos)
            << b << ": " << s(get<QTextEdit>("resultEdit")->toPlainText());
        EXPECT_EQ(dump(table()), dump(before)) << b;
    }
    // The version label stays quiet.
    w->getOrdanelVersion();
    // The loop left the result page in front. The version request uses the same dead location, but
    // ends on the input page instead of showing an error.
    EXPECT_EQ(s(get<QStackedWidget>("screens")->currentWidget()->objectName()), "inputPage");
    // The prompter's record covers the whole test, so the five failed builders must not have
    // opened a dialog either.
    EXPECT_TRUE(prompter_.shown.isEmpty()) << s(prompter_.shown.join(QLatin1Char('\n')));
}

} // namespace
