/* The Common Actions that ask the service first, against a real ordanel and
 * payment_server: the open batches to settle, the stored standin
 * transactions to forward or fetch the answer of, and a file uploaded to a
 * fake terminal.  The stored transactions are made through the service
 * (passthrough adjusts the payment server answers it did not take). */
#include "service_fixture.h"
#include "window_fixture.h"

#include <shots.h>

#include <QComboBox>
#include <QFileDialog>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using window_fixture::s;
using Rows = QList<QPair<QString, QString>>;

// The same text goes into the service's configuration in SetUpTestSuite() and to the window as its
// sharedsecret option in SetUp(). The two must match, so change it here and not at either use.
const char *const kPickSecret = "p1ck-secret";

/* Stored transactions: adjusts the payment server answers it did not take
 * (it could not reach the processor) stand in; their upload (it carries
 * e_id) is answered. */
std::string scenario(const std::string &keyPath) {
    // The key goes inside a JSON string, where a raw line end is not allowed, so each one becomes
    // a backslash followed by the letter n. A PEM of two lines "AB" and "CD" comes out as one
    // line, AB\nCD\n.
    std::string pem = slurp(keyPath);
    std::string escaped;
    for (char c : pem)
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    // The nobatch user gets a batch table with a header and no rows, for
    // SettleWithoutOpenBatchesSaysSo. An adjust being uploaded fits both rules, since it has e_id
    // and its action is adjust; the upload rule is listed ahead of the timeout rule for that
    // reason.
    return R"({"credentials": {"users": [{"username": "clerk", "password": "pw"},
                                         {"username": "nobatch", "password": "pw"}]},
               "merchants": {"nobatch": {"bt": "batchnum,sub,status,totaltransnum,totaltransamount\r\n"},
                             "clerk": {"standin_key": ")" +
           escaped + R"("}},
               "rules": [{"action": "*", "match": {"e_id": "*"}, "name": "upload"},
                         {"action": "adjust", "replace": true,
                          "answer": {"code": "TIMEOUT", "msoft_code": "CONN_MAXATTEMPTS",
                                     "phard_code": "UNKNOWN", "verbiage": "Processor timeout"}}]})";
}

// The tests share one service and payment server, so stored transactions, open tabs and the
// server's log carry over from test to test, while the window is opened anew for each. A test that
// expects an empty list or an exact upload count depends on what ran before it.
class Picks : public window_fixture::WindowTest {
  protected:
    static void SetUpTestSuite() {
        keys_ = std::make_unique<TempDir>();
        scripts_ = std::make_unique<TempDir>();
        // Set before the bed is built, because a process gets its environment when it starts. The
        // tests drop their terminal scripts into this directory later, as name.json.
        setenv("ORDANEL_FAKE_TERMINALS", scripts_->path.c_str(), 1);
        const std::string key = keys_->path + "/standin.pem";
        // Makes a fresh RSA key for the run, so openssl has to be on the PATH. The file must exist
        // before scenario() reads it below, and the path is quoted for the shell.
        ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + key +
                               "' 2>/dev/null")
                                  .c_str()),
                  0);
        // The standin limits leave room for what the tests store: the largest adjust is 5.00
        // against 50.00 for one transaction, and the three add up to 12.00 against 900.00.
        bed_ = std::make_unique<testbed::ServiceBed>(
            scenario(key), std::string("\n[standin]\nenabled = yes\nmax_trans = 50\nmax_tran_amount = 50.00\n"
                                       "max_aggregate_amount = 900.00\nmax_offline_time = 3\n\n"
                                       "[ordanel]\nsharedsecret = ") +
                               kPickSecret + "\n");
    }
    static void TearDownTestSuite() {
        // Released ahead of the directories, which its service and configuration were pointed at.
        bed_.reset();
        scripts_.reset();
        keys_.reset();
    }

    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(bed_->svc.running()) << bed_->svc.output();
        // The service and its secret given on the command line, as a tester
        // starts: the version and device lists the window asks for at
        // start-up come from it, before the test sets the form.
        w = &open({{"location", QStringLiteral("localhost:%1").arg(bed_->svc.port)},
                   {"cert", QString::fromStdString(bed_->svc.cert)},
                   {"sharedsecret", QLatin1String(kPickSecret)}});
        QCoreApplication::processEvents();
        w->setReplyTimeout(120);
        get<QTabWidget>("quorvanAuth")->setCurrentIndex(0);
        get<QLineEdit>("quorvanUsername")->setText(QStringLiteral("clerk"));
        get<QLineEdit>("quorvanPassword")->setText(QStringLiteral("pw"));
        get<QLineEdit>("ordanelFlags")->setText(QStringLiteral("DEVICEONLY"));
    }

    /* The fake terminal of that name for the next requests. */
    void useFake(const QString &name) {
        // The terminal is addressed as connectivity plus path, so HID and tabber stand for the
        // same device as HID:tabber in a direct request. setEditText() merely changes the text in
        // the box, hence a commit call after each edit.
        auto *conn = get<QComboBox>("deviceDeviceConnectivity");
        conn->setCurrentIndex(conn->findText(QStringLiteral("HID")));
        get<QComboBox>("deviceDevicePath")->setEditText(name);
        w->commitDevicePathData();
        get<QComboBox>("deviceDeviceType")->setEditText(QStringLiteral("fake"));
        w->commitDeviceTypeData();
    }
    /* The status bar names the service's version. */
    bool versionShown() {
        // Looks through all the window's labels instead of a named one. A label that reports FAIL
        // does not count, so a failed version request is not taken for a version.
        for (QLabel *l : w->findChildren<QLabel *>())
            if (l->text().startsWith(QStringLiteral("Ordanel - ")) &&
                !l->text().contains(QStringLiteral("FAIL")))
                return true;
        return false;
    }
    // Reads the request table in row order. Both cells of a row must hold an item, since item()
    // returns null for a cell that was never set.
    Rows table() {
        auto *t = get<QTableWidget>("kvsTable");
        Rows rows;
        for (int r = 0; r < t->rowCount(); r++)
            rows << qMakePair(t->item(r, 0)->text(), t->item(r, 1)->text());
        return rows;
    }
    // Flattens the table to one string, such as action=settle;batch=1;sub=0; with a semicolon
    // after the last pair too. The order of the rows is part of the comparison, and an empty table
    // gives an empty string.
    std::string dump() {
        std::string out;
        for (const auto &kv : table())
            out += s(kv.first) + "=" + s(kv.second) + ";";
        return out;
    }
    QString action() { return get<QComboBox>("ordanelAction")->currentText(); }
    void click(const char *button) { get<QPushButton>(button)->click(); }
    QString page() { return get<QStackedWidget>("screens")->currentWidget()->objectName(); }
    // Reads the result text whichever page is in front, so the tests check page() as well where it
    // matters that the result is being displayed.
    std::string shown() { return s(get<QTextEdit>("resultEdit")->toPlainText()); }
    bool awaitResult() {
        // Runs the event loop while waiting, which lets the window receive its answer. Both
        // conditions are needed: the request has ended and its result is in front. Gives up with
        // false after 90 seconds.
        return QTest::qWaitFor([&] { return !w->busy() && page() == QLatin1String("resultPage"); }, 90000);
    }

    /* An answer that selects row r of the dialog's table (and grabs it). */
    std::function<int(QDialog &)> choose(int r, const char *shot = nullptr,
                                         std::function<void(QDialog &)> more = {}) {
        // The handler runs later, when a click opens the dialog, so it holds copies of its
        // arguments. The shot pointer is copied but not its text, so pass a literal; whatever the
        // more callback captures by reference must still exist at the click.
        return [=](QDialog &d) {
            auto *v = d.findChild<QAbstractItemView *>(QStringLiteral("csvTable"));
            if (!v)
                v = d.findChild<QAbstractItemView *>(QStringLiteral("settleTable"));
            // An EXPECT, because the ASSERT macros return nothing and cannot be used in a function
            // that returns int. The dialog is then rejected so that the click can finish.
            EXPECT_NE(v, nullptr) << s(d.windowTitle());
            if (!v)
                return int(QDialog::Rejected);
            v->selectionModel()->select(v->model()->index(r, 0),
                                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            // Runs after the row is selected and before the picture is taken, so what it types or
            // ticks is in the picture and in what the window reads.
            if (more)
                more(d);
            if (shot) {
                EXPECT_TRUE(qt_shots::save(&d, QLatin1String(shot)));
            }
            return int(QDialog::Accepted);
        };
    }

    /* Standins made through the service (adjusts the server did not take). */
    static void storeAdjust(const char *amount) {
        // The scenario answers this adjust with a processor timeout, which makes the service store
        // it and reply o_standin=yes. A failed ASSERT here leaves this function and not the
        // calling test.
        Q_CONN c = bed_->svc.connect();
        ASSERT_NE(c, nullptr);
        unsigned long t = legacy_send(c, {{"username", "clerk"},
                                          {"password", "pw"},
                                          {"o_action", "passthrough"},
                                          {"action", "adjust"},
                                          {"amount", amount},
                                          {"zip", "60601"}});
        ASSERT_TRUE(legacy_await(c, t));
        const char *standin = Q_ResponseParam(c, t, "o_standin");
        EXPECT_STREQ(standin ? standin : "", "yes");
        Q_DestroyConn(c);
    }
    static int uploads() {
        // Counts over the whole log since the server started, so the number grows through the
        // suite: two uploads after the first forward, three after the next. The quotes in the
        // search text keep it to the exact key.
        const std::string log = slurp(bed_->ps.log);
        int n = 0;
        for (size_t at = log.find("\"e_id\""); at != std::string::npos; at = log.find("\"e_id\"", at + 1))
            n++;
        return n;
    }

    static std::unique_ptr<TempDir> keys_, scripts_;
    static std::unique_ptr<testbed::ServiceBed> bed_;
    OrdanelTester *w = nullptr;
};

std::unique_ptr<TempDir> Picks::keys_;
std::unique_ptr<TempDir> Picks::scripts_;
std::unique_ptr<testbed::ServiceBed> Picks::bed_;

TEST_F(Picks, SettleListsTheOpenBatchesAndSends) {
    // Cancelled: nothing touched.
    click("saleBtn");
    // The sale button fills the table first, so that the comparisons below would notice a dialog
    // that cleared or changed it.
    const std::string before = dump();
    click("settleBtn");
    EXPECT_EQ(s(prompter_.shown.join(QLatin1Char('\n'))), "Settle: ");
    EXPECT_EQ(s(page()), "inputPage") << shown();
    EXPECT_EQ(dump(), before);

    // Accepted without a row.
    prompter_.answer = [](QDialog &) { return int(QDialog::Accepted); };
    click("settleBtn");
    EXPECT_EQ(shown(), "No batch selected");
    EXPECT_EQ(dump(), before);
    w->restart();

    // The two batches, forced.
    QStringList batches;
    // Row 1 is the second batch. The callback notes number, transaction count and total for each
    // row, so 1/3/30.00 is batch 1 with three transactions worth 30.00, and then switches the
    // dialog to a forced settle.
    prompter_.answer = choose(1, nullptr, [&](QDialog &d) {
        auto *t = d.findChild<QTableWidget *>(QStringLiteral("settleTable"));
        for (int r = 0; r < t->rowCount(); r++)
            batches << t->item(r, 0)->text() + QLatin1Char('/') + t->item(r, 3)->text() + QLatin1Char('/') +
                           t->item(r, 4)->text();
        d.findChild<QRadioButton *>(QStringLiteral("forceSettle"))->setChecked(true);
    });
    click("settleBtn");
    EXPECT_EQ(s(batches.join(QLatin1Char(' '))), "1/3/30.00 2/1/12.50");
    EXPECT_EQ(s(page()), "inputPage") << shown();
    EXPECT_EQ(s(action()), "passthrough");
    // Forcing turns the settle into an admin request, with the batch number taken from the chosen
    // row.
    EXPECT_EQ(dump(), "action=admin;admin=forcesettle;batch=2;sub=0;");

    // Upload chosen, then Send: the payment server settles it.
    prompter_.answer = choose(0, "tester-settle-dialog");
    click("settleBtn");
    // The admin line of the forced pick is gone: a new pick replaces the earlier request and does
    // not add to it.
    EXPECT_EQ(dump(), "action=settle;batch=1;sub=0;");
    click("send");
    ASSERT_TRUE(awaitResult());
    EXPECT_NE(shown().find("SUCCESS"), std::string::npos) << shown();
    // With its opening quote the search text cannot match forcesettle, so this finds the ordinary
    // settle.
    EXPECT_NE(slurp(bed_->ps.log).find("\"settle\""), std::string::npos) << slurp(bed_->ps.log);
    EXPECT_TRUE(versionShown()) << "Send asks for the service's version first";
}

// Needs a service with nothing stored yet, so a test placed ahead of this one must not leave
// standins or uploads behind.
TEST_F(Picks, StandinListForwardsHoweverItsListIsClosedAndStandinRespFetches) {
    // Nothing stored yet: both lists say so, and nothing is sent.
    for (const char *b : {"standinListBtn", "standinRespBtn"}) {
        click(b);
        EXPECT_EQ(s(page()), "resultPage") << b;
        EXPECT_EQ(shown(), "No results") << b;
        w->restart();
    }
    // An empty list goes straight to the result page without opening a dialog.
    EXPECT_TRUE(prompter_.shown.isEmpty());

    storeAdjust("3.00");
    storeAdjust("4.00");
    // The list closed without OK: forwarded all the same, and the service's answer is shown.
    click("standinListBtn");
    EXPECT_EQ(s(prompter_.shown.join(QLatin1Char('\n'))), "Items: ");
    EXPECT_EQ(s(page()), "resultPage");
    EXPECT_NE(shown().find("Stored transaction upload initiated"), std::string::npos) << shown();
    // The upload goes on after the service has replied, so the log is polled until both adjusts,
    // 3.00 and 4.00, have arrived.
    ASSERT_TRUE(QTest::qWaitFor([] { return uploads() == 2; }, 60000)) << slurp(bed_->ps.log);

    // OK forwards as well.
    w->restart();
    storeAdjust("5.00");
    prompter_.answer = choose(0, "tester-csv-dialog");
    click("standinListBtn");
    EXPECT_EQ(s(page()), "resultPage");
    EXPECT_NE(shown().find("Stored transaction upload initiated"), std::string::npos) << shown();
    ASSERT_TRUE(QTest::qWaitFor([] { return uploads() == 3; }, 60000)) << slurp(bed_->ps.log);

    // The stored answers: the picked row's o_ttid becomes the getresp's ttid.
    w->restart();
    prompter_.answer = [](QDialog &) { return int(QDialog::Accepted); };
    // The answers may not be listed as soon as the uploads are logged, so the button is clicked
    // again until a dialog opens. Accepting without a row gives "No items selected", which proves
    // there was a list. The text is read before restart() readies the window for another try.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            click("standinRespBtn");
            const bool listed = shown() == "No items selected";
            w->restart();
            return listed;
        },
        30000));
    QString picked;
    // Row 1 needs two stored answers, and the wait above proves just one. With a single row
    // nothing gets selected, the window does not return to the input page, and the wait below
    // tries again. Each try overwrites picked, so it ends with the value from the successful one.
    prompter_.answer = choose(1, nullptr, [&](QDialog &d) {
        auto *v = d.findChild<QTableView *>(QStringLiteral("csvTable"));
        auto *m = v->model();
        // Finds the column by its heading, in any letter case, so the test does not depend on the
        // column order.
        for (int c = 0; c < m->columnCount(); c++)
            if (m->headerData(c, Qt::Horizontal).toString().toLower() == QLatin1String("o_ttid"))
                picked = m->index(1, c).data().toString();
    });
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            click("standinRespBtn");
            const bool listed = page() == QLatin1String("inputPage");
            w->restart();
            return listed;
        },
        30000));
    // Without this check an empty o_ttid would pass the last comparison, as both sides would read
    // ttid=; there.
    EXPECT_FALSE(picked.isEmpty());
    // Read after the last restart(), which leaves the chosen action and the table in place.
    EXPECT_EQ(s(action()), "standin");
    EXPECT_EQ(dump(), "o_standin=getresp;ttid=" + s(picked) + ";");
}

TEST_F(Picks, SettleWithoutOpenBatchesSaysSo) {
    // Replaces the clerk that SetUp() entered; the password is the same for both users.
    get<QLineEdit>("quorvanUsername")->setText(QStringLiteral("nobatch"));
    click("settleBtn");
    EXPECT_EQ(shown(), "No open batches");
}

TEST_F(Picks, PendraCloseClosesTheChosenTabThroughTheService) {
    click("tabCloseBtn");
    EXPECT_EQ(shown(), "No open Pendras");
    w->restart();

    // A tab opened on a fake terminal whose customer swipes a card.
    std::ofstream(scripts_->path + "/tabber.json") << R"({"serial": "SN-tabber", "capabilities": "262151",
               "QD_dev_payment_start": [{"data": {"card": "swipe"}}]})";
    Q_CONN c = bed_->svc.connect();
    ASSERT_NE(c, nullptr);
    // The tab is opened over a direct connection and not in the window, so the window can learn of
    // it only by asking the service.
    unsigned long t = legacy_send(c, {{"username", "clerk"},
                                      {"password", "pw"},
                                      {"o_action", "tab"},
                                      {"o_tab", "open"},
                                      {"action", "sale"},
                                      {"o_flags", "delayresponse"},
                                      {"o_device", "HID:tabber"},
                                      {"o_devicetype", "fake"}});
    ASSERT_TRUE(legacy_await(c, t));
    const char *ttid = Q_ResponseParam(c, t, "ttid");
    // Copied before the connection that holds the answer is destroyed; the request built from the
    // picked row must carry this same ttid.
    const std::string opened = ttid ? ttid : "";
    Q_DestroyConn(c);
    ASSERT_FALSE(opened.empty()) << bed_->svc.log();

    // Cancelled: nothing touched; accepted without a row: nothing chosen.
    click("tabUpdateBtn");
    EXPECT_EQ(s(page()), "inputPage");
    EXPECT_TRUE(table().isEmpty());
    prompter_.answer = [](QDialog &) { return int(QDialog::Accepted); };
    click("tabUpdateBtn");
    EXPECT_EQ(shown(), "No Pendra selected");
    w->restart();

    // The amount typed into the dialog becomes the amount line of the request, and the button
    // decides o_tab, here close.
    prompter_.answer = choose(0, "tester-tabs-dialog", [](QDialog &d) {
        d.findChild<QLineEdit *>(QStringLiteral("amountEdit"))->setText(QStringLiteral("8.00"));
    });
    click("tabCloseBtn");
    EXPECT_EQ(s(page()), "inputPage") << shown();
    EXPECT_EQ(s(action()), "tab");
    EXPECT_EQ(dump(), "amount=8.00;o_tab=close;ttid=" + opened + ";");

    useFake(QStringLiteral("tabber"));
    get<QLineEdit>("ordanelFlags")->setText(QStringLiteral("DEVICEONLY|NOCONFIRM"));
    click("send");
    ASSERT_TRUE(awaitResult());
    EXPECT_TRUE(window_fixture::hasLine(shown(), "code", "AUTH")) << shown();
    w->restart();
    // The list is empty again, which shows that the service itself closed the tab, and no open tab
    // is left for later tests.
    click("tabCloseBtn");
    EXPECT_EQ(shown(), "No open Pendras");
}

TEST_F(Picks, UploadFileReachesTheFakeTerminal) {
    // The unnamed stream is closed at the end of the statement, so the script is complete on disk
    // before the terminal is used.
    std::ofstream(scripts_->path + "/uploader.json")
        << R"({"serial": "SN-uploader", "capabilities": "786439"})";
    useFake(QStringLiteral("uploader"));

    QTemporaryDir files;
    const QString png = files.filePath(QStringLiteral("logo.png"));
    QImage img(8, 8, QImage::Format_RGB32);
    img.fill(Qt::red);
    ASSERT_TRUE(img.save(png));
    const qint64 size = QFileInfo(png).size();
    const QString empty = files.filePath(QStringLiteral("empty.txt"));
    // Opening the stream is enough to create the file, with a length of zero.
    std::ofstream(empty.toStdString()).flush();

    auto answerWith = [&](const QString &file) {
        // One handler answers both dialogs of an upload, told apart by type: first the file
        // choice, then the name to store it under. That name is offered as the file's own,
        // logo.png, and changed to splash.png, so the terminal's record shows which of the two was
        // sent.
        prompter_.answer = [=](QDialog &d) {
            if (auto *f = qobject_cast<QFileDialog *>(&d)) {
                f->selectFile(file);
                return int(QDialog::Accepted);
            }
            auto *t = qobject_cast<QInputDialog *>(&d);
            EXPECT_EQ(s(t->textValue()), s(QFileInfo(file).fileName()));
            t->setTextValue(QStringLiteral("splash.png"));
            return int(QDialog::Accepted);
        };
    };
    // An empty file sends nothing, but its folder is remembered.
    answerWith(empty);
    click("uploadFileBtn");
    EXPECT_EQ(s(w->lastUploadDir()), s(files.path()));
    EXPECT_EQ(s(page()), "inputPage");

    answerWith(png);
    click("uploadFileBtn");
    EXPECT_EQ(s(action()), "deviceupload");
    // No click on Send here: choosing the file and name starts the upload by itself.
    ASSERT_TRUE(awaitResult());
    EXPECT_NE(shown().find("SUCCESS"), std::string::npos) << shown();
    // The fake terminal records its calls next to its script, under its own name. The size is
    // compared as decimal text with that of the file on disk.
    const std::string calls = slurp(scripts_->path + "/uploader.calls.jsonl");
    EXPECT_NE(calls.find("QD_dev_upload_file"), std::string::npos) << calls;
    EXPECT_NE(calls.find("splash.png"), std::string::npos) << calls;
    EXPECT_NE(calls.find(std::to_string(size)), std::string::npos) << calls;
}

TEST_F(Picks, VersionLabelNamesTheService) {
    // Filled by the start-up refresh; asking again keeps it.
    EXPECT_TRUE(versionShown());
    // Nothing waits between this call and the check below, so the label must hold a good version
    // by the time it returns.
    w->getOrdanelVersion();
    EXPECT_EQ(s(page()), "inputPage");
    EXPECT_TRUE(versionShown());
}

} // namespace
