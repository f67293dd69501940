/* The operator dialog, driven through its real widgets on a private X server
 * with a window manager (tests/support/xsession): pages, buttons, checks, the
 * keypad, time-outs (short injected intervals), what is in front, entries
 * that fit their fields, and screenshots of every page in every mode taken
 * from the X server. */
#include "gui/operator_dialog.h"

#include <shots.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(ORDANEL_HAVE_XCB)
#include <xcb/xcb.h>
#endif

namespace {

class QtApp : public ::testing::Environment {
  public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "ordanel_gui_dialog_test";
        static char *argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        QApplication::setStyle(QStringLiteral("Fusion"));
        /* A steady text cursor: the screen then settles on what the widget paints. */
        QApplication::setCursorFlashTime(0);
    }
    void TearDown() override { app_.reset(); }

  private:
    std::unique_ptr<QApplication> app_;
};

const auto *const qt_app = ::testing::AddGlobalTestEnvironment(new QtApp);

struct Seen {
    std::vector<struct o_txn *> done;
    std::vector<std::pair<o_gui_cancel_reason_t, void *>> cancels;
    std::vector<std::string> warnings;
};
Seen *seen = nullptr;

void on_done(struct o_txn *txn) {
    seen->done.push_back(txn);
}

void on_cancel(o_gui_cancel_reason_t reason, void *arg) {
    seen->cancels.emplace_back(reason, arg);
}

void on_message(QtMsgType type, const QMessageLogContext &, const QString &text) {
    if (seen && type != QtDebugMsg && type != QtInfoMsg)
        seen->warnings.push_back(text.toStdString());
}

int txn_tag;
struct o_txn *const kTxn = reinterpret_cast<struct o_txn *>(&txn_tag);
int cancel_tag;

/* The fields of the keyed page in order, with their dictionary keys. */
const char *const kFields[] = {"cardNumEdit", "expDateEdit", "giftPinEdit", "cvvEdit", "zipCodeEdit"};

bool on_x11() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

/* What xdotool says (its output, trimmed); empty when it failed. */
QString xdotool(const QStringList &args) {
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

/* The active window as the window manager has it. */
WId active_window() {
    return xdotool({QStringLiteral("getactivewindow")}).toULongLong();
}

void activate(QWidget *w) {
    xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(w->winId())});
}

#if defined(ORDANEL_HAVE_XCB)
/* Sees, on a connection of its own, the _NET_ACTIVE_WINDOW requests sent to
 * the root window (those the window manager acts on), with their source
 * indication. */
class ActivationRequests {
  public:
    ActivationRequests() : c_(xcb_connect(nullptr, nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        static const char name[] = "_NET_ACTIVE_WINDOW";
        xcb_intern_atom_reply_t *r =
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, sizeof name - 1, name), nullptr);
        atom_ = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); /* selected from here on */
    }
    ~ActivationRequests() { xcb_disconnect(c_); }

    /* The source indications of the requests for win seen so far. */
    std::vector<uint32_t> for_window(WId win) {
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        while (xcb_generic_event_t *e = xcb_poll_for_event(c_)) {
            if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                auto *m = reinterpret_cast<xcb_client_message_event_t *>(e);
                if (m->type == atom_)
                    seen_.emplace_back(m->window, m->data.data32[0]);
            }
            free(e);
        }
        std::vector<uint32_t> sources;
        for (auto [w, source] : seen_)
            if (w == win)
                sources.push_back(source);
        return sources;
    }

  private:
    xcb_connection_t *c_;
    xcb_window_t root_;
    xcb_atom_t atom_;
    std::vector<std::pair<WId, uint32_t>> seen_;
};
#endif

/* The width a line edit has for its text: its contents less the frame and
 * the margins QLineEdit keeps around the text (2 pixels a side). */
int text_room(QLineEdit *e) {
    QStyleOptionFrame opt;
    opt.initFrom(e);
    opt.rect = e->contentsRect();
    opt.lineWidth = e->hasFrame() ? e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, e) : 0;
    opt.midLineWidth = 0;
    opt.state |= QStyle::State_Sunken;
    QRect r = e->style()->subElementRect(QStyle::SE_LineEditContents, &opt, e);
    r = r.marginsRemoved(e->textMargins());
    return r.width() - 2 * 2;
}

/* The field shows all of its text: measured, and as the field itself
 * answers where a click at either end of its text area puts the cursor. */
::testing::AssertionResult fits(QLineEdit *e) {
    const QString shown = e->displayText();
    const int need = QFontMetrics(e->font()).horizontalAdvance(shown) + 1; /* and the cursor */
    const int room = text_room(e);
    if (need > room)
        return ::testing::AssertionFailure() << e->objectName().toStdString() << " \"" << shown.toStdString()
                                             << "\" needs " << need << " px, has " << room;
    if (e->height() < e->minimumSizeHint().height())
        return ::testing::AssertionFailure() << e->objectName().toStdString() << " is " << e->height()
                                             << " px high, its text " << e->minimumSizeHint().height();
    return ::testing::AssertionSuccess() << need << " of " << room;
}

class Dialog : public ::testing::Test {
  protected:
    void SetUp() override {
        seen = &seen_;
        previous_handler_ = qInstallMessageHandler(on_message);
    }
    void TearDown() override {
        dialog_.reset();
        qInstallMessageHandler(previous_handler_);
        seen = nullptr;
    }

    OperatorDialog &open(unsigned mode = O_GUI_MODE_NORMAL, int poll_ms = 10, int idle_ms = 600000) {
        dialog_ = std::make_unique<OperatorDialog>(mode);
        dialog_->set_intervals(poll_ms, idle_ms);
        dialog_->set_cancel_cb(on_cancel, &cancel_tag);
        dialog_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
        return *dialog_;
    }

    template <class T = QWidget> T *w(const char *name) {
        T *found = dialog_->findChild<T *>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QLineEdit *edit(const char *name) { return w<QLineEdit>(name); }
    int page() { return w<QStackedWidget>("stackedWidget")->currentIndex(); }

    /* The button box's buttons as "ok", "cancel", "ok+cancel" or "". */
    std::string buttons() {
        auto *box = w<QDialogButtonBox>("buttonBox");
        std::string s;
        if (box->button(QDialogButtonBox::Ok))
            s = "ok";
        if (box->button(QDialogButtonBox::Cancel))
            s += s.empty() ? "cancel" : "+cancel";
        return s + (box->buttons().size() > 2 ? "+more" : "");
    }
    void press(QDialogButtonBox::StandardButton which) {
        QPushButton *b = w<QDialogButtonBox>("buttonBox")->button(which);
        ASSERT_NE(b, nullptr);
        QTest::mouseClick(b, Qt::LeftButton);
    }
    void click(const char *name) { QTest::mouseClick(w<QAbstractButton>(name), Qt::LeftButton); }

    /* Presses OK and answers the message box it opens: its title and text
     * (empty when none came), saved as shot when named. */
    std::pair<QString, QString> press_ok_expecting_box(const QString &shot = {}) {
        std::pair<QString, QString> got;
        bool seen_box = false;
        QTimer watch;
        /* Clicks OK on every round the box is still up: on a loaded X server
         * a click can come before the box takes input. */
        QObject::connect(&watch, &QTimer::timeout, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            if (!seen_box) {
                seen_box = true;
                got = {box->windowTitle(), box->text()};
                if (!shot.isEmpty()) {
                    watch.stop(); /* the shot waits in a loop of its own */
                    EXPECT_TRUE(qt_shots::save_screen(box, shot));
                    watch.start(5);
                }
            }
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        });
        watch.start(5);
        press(QDialogButtonBox::Ok); /* returns once the box is closed */
        return got;
    }

    Seen seen_;
    std::unique_ptr<OperatorDialog> dialog_;
    QtMessageHandler previous_handler_ = nullptr;
};

TEST_F(Dialog, PagesTitlesAndButtonsFollowCanCancel) {
    OperatorDialog &d = open();
    d.set_status(QStringLiteral("Working"));
    d.show_status();
    EXPECT_EQ(page(), 0);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Status.."));
    EXPECT_EQ(w<QLabel>("statusLabel")->text(), QStringLiteral("Working"));
    EXPECT_EQ(buttons(), "cancel");
    d.set_can_cancel(false);
    EXPECT_EQ(buttons(), "");
    d.set_can_cancel(true);
    EXPECT_EQ(buttons(), "cancel");
    d.set_can_cancel(false);
    d.show_status(); /* always comes up with Cancel */
    EXPECT_EQ(buttons(), "cancel");

    struct {
        std::function<void()> show;
        int page;
        const char *title;
        const char *buttons;
    } pages[] = {
        {[&] { d.show_swipe(on_done, kTxn); }, 1, "Swipe Card...", "cancel"},
        {[&] { d.show_keyed(0, on_done, kTxn, {}, {}, {}); }, 2, "Enter Card Information...", "ok+cancel"},
        {[&] { d.show_phone(on_done, kTxn); }, 2, "Enter Phone Number...", "ok+cancel"},
    };
    for (auto &p : pages) {
        SCOPED_TRACE(p.title);
        p.show();
        EXPECT_EQ(page(), p.page);
        EXPECT_EQ(d.windowTitle(), QString::fromLatin1(p.title));
        EXPECT_EQ(buttons(), p.buttons);
        d.set_can_cancel(false); /* an entry page keeps its buttons */
        EXPECT_EQ(buttons(), p.buttons);
    }
    EXPECT_TRUE(w<QGroupBox>("phoneGroup")->isVisibleTo(&d));
    EXPECT_FALSE(w<QGroupBox>("cardGroup")->isVisibleTo(&d));
}

/* A transaction sets its status as it takes the dialog: the text is there
 * when the dialog comes up, and goes when the dialog goes. */
TEST_F(Dialog, StatusSetBeforeShowIsShownAndGoesWithHide) {
    OperatorDialog &d = open();
    auto *status = w<QLabel>("statusLabel");
    d.hide();
    d.set_status(QStringLiteral("Processing sale of 1.00"));
    d.show();
    d.show_status();
    EXPECT_EQ(status->text(), QStringLiteral("Processing sale of 1.00"));
    EXPECT_TRUE(status->isVisible());
    d.hide();
    d.show();
    d.show_status();
    EXPECT_EQ(status->text(), QString());
}

TEST_F(Dialog, KeyedRowsShowAndPrefillByFieldBits) {
    OperatorDialog &d = open();
    struct {
        unsigned fields;
        std::vector<bool> shown; /* card, expiry, gift PIN, CVV, zip */
    } cases[] = {
        {0, {true, false, false, false, false}},
        {O_GUI_KEYED_EXPIRY | O_GUI_KEYED_ZIP, {true, true, false, false, true}},
        {O_GUI_KEYED_CVV, {true, false, false, true, false}},
        {O_GUI_KEYED_GIFTPIN, {true, false, true, false, false}},
        {15, {true, true, true, true, true}},
    };
    const char *labels[] = {"cardNumLabel", "expDateLabel", "giftPinLabel", "cvvLabel", "zipCodeLabel"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fields);
        d.show_keyed(c.fields, on_done, kTxn, QStringLiteral("4111"), QStringLiteral("1230"),
                     QStringLiteral("12345"));
        for (size_t i = 0; i < 5; i++) {
            EXPECT_EQ(edit(kFields[i])->isVisibleTo(&d), c.shown[i]) << kFields[i];
            EXPECT_EQ(w(labels[i])->isVisibleTo(&d), c.shown[i]) << labels[i];
        }
        EXPECT_EQ(edit("cardNumEdit")->text(), QStringLiteral("4111"));
        EXPECT_EQ(edit("expDateEdit")->text(), c.shown[1] ? QStringLiteral("1230") : QString());
        EXPECT_EQ(edit("zipCodeEdit")->text(), c.shown[4] ? QStringLiteral("12345") : QString());
        EXPECT_EQ(edit("giftPinEdit")->echoMode(), QLineEdit::Password);
    }
    d.show_keyed(15, on_done, kTxn, {}, {}, {});
    for (const char *f : kFields)
        EXPECT_TRUE(edit(f)->text().isEmpty()) << f;
}

TEST_F(Dialog, EmptyShownFieldsStopTheEntryAndNameTheLast) {
    OperatorDialog &d = open();
    struct {
        unsigned fields;
        std::vector<const char *> typed; /* card, expiry, gift PIN, CVV, zip ("" stays empty) */
        const char *message;
    } cases[] = {
        {0, {"", "", "", "", ""}, "Account cannot be empty"},
        {O_GUI_KEYED_ZIP, {"", "", "", "", ""}, "Zipcode cannot be empty"},
        {15, {"4111111111111111", "", "1234", "123", "12345"}, "Expiration date cannot be empty"},
        {15, {"4111111111111111", "1230", "", "123", "12345"}, "Gift Pin cannot be empty"},
        {15, {"", "1230", "1234", "", "12345"}, "CVV date cannot be empty"},
    };
    bool shot = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        d.show_keyed(c.fields, on_done, kTxn, {}, {}, {});
        for (size_t i = 0; i < 5; i++)
            QTest::keyClicks(edit(kFields[i]), QString::fromLatin1(c.typed[i]));
        auto [title, text] =
            press_ok_expecting_box(shot ? QStringLiteral("operator-dialog-error") : QString());
        shot = false;
        EXPECT_EQ(title, QStringLiteral("ERROR"));
        EXPECT_EQ(text, QString::fromLatin1(c.message));
        EXPECT_EQ(page(), 2);
        EXPECT_EQ(d.entry_type(), 0);
        EXPECT_TRUE(seen_.done.empty());
    }
}

TEST_F(Dialog, FinishedEntriesStoreTheirKeysAndCallBack) {
    OperatorDialog &d = open();
    d.show_keyed(15, on_done, kTxn, {}, {}, {});
    /* The zip code takes nine characters (a ZIP+4 without its dash); the gift
     * card PIN takes any length. */
    const std::string long_pin = "1234567890123456789012345678901234567890";
    const char *typed[] = {"4111111111111111", "1230", long_pin.c_str(), "123", "1234567890"};
    for (size_t i = 0; i < 5; i++)
        QTest::keyClicks(edit(kFields[i]), QString::fromLatin1(typed[i]));
    press(QDialogButtonBox::Ok);
    ASSERT_EQ(seen_.done, std::vector<struct o_txn *>{kTxn});
    EXPECT_EQ(d.entry_type(), O_GUI_ENTRY_KEYED);
    Q_hash_dict_t *data = d.entry_data();
    const std::map<std::string, std::string> want = {{"account", "4111111111111111"},
                                                     {"expdate", "1230"},
                                                     {"pin", long_pin},
                                                     {"cv", "123"},
                                                     {"zip", "123456789"}};
    std::map<std::string, std::string> got;
    for (size_t i = 0; i < Q_hash_dict_count(data); i++)
        got[Q_hash_dict_key_at(data, i)] = Q_hash_dict_value_at(data, i);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(Q_hash_dict_flags(data) & Q_DICT_SECRET);
    Q_hash_dict_destroy(data);

    /* Letters never reach the digits-only card number. */
    d.show_keyed(0, on_done, kTxn, {}, {}, {});
    QTest::keyClicks(edit("cardNumEdit"), QStringLiteral("41a1"));
    EXPECT_EQ(edit("cardNumEdit")->text(), QStringLiteral("411"));

    d.show_phone(on_done, kTxn);
    QTest::keyClicks(edit("phoneEdit"), QStringLiteral("5551234567"));
    EXPECT_EQ(edit("phoneEdit")->text(), QStringLiteral("(555) 123-4567"));
    QTest::keyClick(edit("phoneEdit"), Qt::Key_Return);
    ASSERT_EQ(seen_.done.size(), 2u);
    EXPECT_EQ(d.entry_type(), O_GUI_ENTRY_PHONE);
    data = d.entry_data();
    EXPECT_STREQ(Q_hash_dict_get(data, "input"), "5551234567");
    EXPECT_EQ(Q_hash_dict_count(data), 1u);
    Q_hash_dict_destroy(data);
}

TEST_F(Dialog, SwipeCompletesOnceTheCaptureStopsChanging) {
    OperatorDialog &d = open(O_GUI_MODE_NORMAL, 10);
    d.show_swipe(on_done, kTxn);
    auto *capture = w<QTextEdit>("cardEntryEdit");
    EXPECT_EQ(capture->size(), QSize(0, 0));
    const QString track =
        QStringLiteral("%B4111111111111111^TEST/CARD^30121010000000000000?;4111111111111111="
                       "30121010000000000000?");
    QTest::keyClicks(capture, track);
    QTest::keyClick(capture, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen_.done.empty(); }, 20000));
    EXPECT_EQ(d.entry_type(), O_GUI_ENTRY_SWIPE);
    Q_hash_dict_t *data = d.entry_data();
    EXPECT_EQ(QString::fromLatin1(Q_hash_dict_get_def(data, "trackdata", "")), track);
    Q_hash_dict_destroy(data);
}

TEST_F(Dialog, CancelAndIdleTimeOutReachTheCancelCallbackOnce) {
    OperatorDialog &d = open(O_GUI_MODE_NORMAL, 10, 20);
    d.show_keyed(0, on_done, kTxn, {}, {}, {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen_.cancels.empty(); }, 20000));
    QTest::qWait(200); /* ten more idle intervals: the time-out does not repeat */
    ASSERT_EQ(seen_.cancels.size(), 1u);
    EXPECT_EQ(seen_.cancels[0], std::make_pair(O_GUI_CANCEL_TIMEOUT, static_cast<void *>(&cancel_tag)));
    EXPECT_EQ(buttons(), "");

    d.set_intervals(10, 600000);
    d.show_phone(on_done, kTxn);
    press(QDialogButtonBox::Cancel);
    d.show_status();
    press(QDialogButtonBox::Cancel);
    ASSERT_EQ(seen_.cancels.size(), 3u);
    EXPECT_EQ(seen_.cancels[1].first, O_GUI_CANCEL_OPERATOR);
    EXPECT_EQ(seen_.cancels[2].first, O_GUI_CANCEL_OPERATOR);
    EXPECT_EQ(buttons(), ""); /* no second cancel from the status page */
    EXPECT_TRUE(seen_.done.empty());

    d.set_cancel_cb(nullptr, nullptr);
    d.show_swipe(on_done, kTxn);
    press(QDialogButtonBox::Cancel); /* nobody listens: skipped */
    EXPECT_EQ(seen_.cancels.size(), 3u);
}

TEST_F(Dialog, KeypadTypesIntoTheCurrentFieldAndNextPrevWrap) {
    OperatorDialog &d = open(O_GUI_MODE_TOUCHSCREEN);
    d.show_keyed(O_GUI_KEYED_EXPIRY | O_GUI_KEYED_ZIP, on_done, kTxn, {}, {}, {});
    click("key4Btn");
    click("key1Btn");
    click("key7Btn");
    EXPECT_EQ(edit("cardNumEdit")->text(), QStringLiteral("417"));
    click("keyBackspaceBtn");
    EXPECT_EQ(edit("cardNumEdit")->text(), QStringLiteral("41"));
    click("keyClearBtn");
    EXPECT_EQ(edit("cardNumEdit")->text(), QString());

    /* Which field the keypad reaches after each Next or Prev. */
    const std::pair<const char *, const char *> steps[] = {
        {"keyNextBtn", "expDateEdit"},     {"keyNextBtn", "zipCodeEdit"},
        {"keyNextBtn", "cardNumEdit"},     {"keyPreviousBtn", "zipCodeEdit"},
        {"keyPreviousBtn", "expDateEdit"}, {"keyPreviousBtn", "cardNumEdit"},
    };
    for (auto [button, field] : steps) {
        SCOPED_TRACE(std::string(button) + " -> " + field);
        for (const char *f : kFields)
            edit(f)->clear();
        click(button);
        click("key5Btn");
        EXPECT_EQ(edit(field)->text(), QStringLiteral("5"));
    }

    d.show_keyed(0, on_done, kTxn, {}, {}, {});
    for (const char *button : {"keyNextBtn", "keyPreviousBtn"}) {
        click(button);
        click("key2Btn");
    }
    EXPECT_EQ(edit("cardNumEdit")->text(), QStringLiteral("22"));
}

TEST_F(Dialog, EscapeAndCloseLeaveItOpen) {
    OperatorDialog &d = open();
    d.show_status();
    QTest::keyClick(&d, Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_TRUE(d.isVisible());
    EXPECT_FALSE(d.close());
    QApplication::processEvents();
    EXPECT_TRUE(d.isVisible());
    EXPECT_TRUE(seen_.cancels.empty());
}

/* Another thread resets while an entry page waits: the idle timer stops on
 * the dialog's own thread, so no late time-out and no Qt warning. */
TEST_F(Dialog, ResetFromAnotherThreadStopsTheIdleTimer) {
    OperatorDialog &d = open(O_GUI_MODE_NORMAL, 10, 100);
    d.show_keyed(0, on_done, kTxn, QStringLiteral("4111"), {}, {});
    QTest::keyClick(edit("cardNumEdit"), Qt::Key_1);
    std::thread other([&] { d.reset_data(); });
    other.join();
    EXPECT_EQ(d.entry_type(), 0);
    QTest::qWait(500); /* five idle intervals */
    EXPECT_TRUE(seen_.cancels.empty());
    for (const std::string &text : seen_.warnings)
        EXPECT_EQ(text.find("another thread"), std::string::npos) << text;
}

TEST_F(Dialog, ModesFixTheSizeAndEveryPageIsShot) {
    struct {
        unsigned mode;
        const char *name;
        QSize fixed; /* empty: not fixed */
        bool keypad;
    } modes[] = {
        {O_GUI_MODE_NORMAL, "normal", {400, 300}, false},
        {O_GUI_MODE_TOUCHSCREEN, "touchscreen", {800, 600}, true},
        {O_GUI_MODE_FULLSCREEN, "fullscreen", {}, false},
    };
    for (const auto &m : modes) {
        SCOPED_TRACE(m.name);
        OperatorDialog &d = open(m.mode);
        if (m.fixed.isValid()) {
            EXPECT_EQ(d.minimumSize(), m.fixed);
            EXPECT_EQ(d.maximumSize(), m.fixed);
            EXPECT_EQ(d.size(), m.fixed);
        } else {
            EXPECT_TRUE(d.windowState() & Qt::WindowFullScreen);
            EXPECT_TRUE(d.windowFlags() & Qt::WindowStaysOnTopHint);
        }
        EXPECT_EQ(!w("keyPadGroup")->isHidden(), m.keypad);
        if (m.mode & O_GUI_MODE_TOUCHSCREEN) {
            EXPECT_EQ(d.font().pointSize(), 32);
            EXPECT_EQ(w("key5Btn")->font().pointSize(), 42);
        }
        if (on_x11()) { /* at its real size: the screen's when full screen */
            const QSize real = m.fixed.isValid() ? m.fixed : d.screen()->size();
            EXPECT_TRUE(QTest::qWaitFor([&] { return d.size() == real; })) << d.width() << "x" << d.height();
        }
        /* Nothing is squeezed below what it needs. */
        auto laid_out = [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            const QSize need = d.layout()->minimumSize();
            EXPECT_LE(need.width(), d.width());
            EXPECT_LE(need.height(), d.height());
        };
        const QString prefix = QStringLiteral("operator-dialog-%1-").arg(QLatin1String(m.name));
        d.set_status(QStringLiteral("Processing sale of 1.00"));
        d.show_status();
        laid_out();
        EXPECT_EQ(w<QLabel>("statusLabel")->text(), QStringLiteral("Processing sale of 1.00"));
        EXPECT_TRUE(qt_shots::save_screen(&d, prefix + QStringLiteral("status")));
        d.show_swipe(on_done, kTxn);
        laid_out();
        EXPECT_TRUE(qt_shots::save_screen(&d, prefix + QStringLiteral("swipe")));
        /* Every field with the longest value it takes. */
        d.show_keyed(15, on_done, kTxn, QStringLiteral("4111111111111111111"), QStringLiteral("1230"),
                     QStringLiteral("123456789"));
        /* A gift card PIN has no limit: twelve digits, more than cards use, show whole. */
        QTest::keyClicks(edit("giftPinEdit"), QStringLiteral("123456789012"));
        QTest::keyClicks(edit("cvvEdit"), QStringLiteral("1234"));
        laid_out();
        const std::pair<const char *, const char *> longest[] = {{"cardNumEdit", "4111111111111111111"},
                                                                 {"expDateEdit", "1230"},
                                                                 {"giftPinEdit", "123456789012"},
                                                                 {"cvvEdit", "1234"},
                                                                 {"zipCodeEdit", "123456789"}};
        for (auto [field, value] : longest) {
            EXPECT_EQ(edit(field)->text(), QString::fromLatin1(value)) << field;
            EXPECT_TRUE(fits(edit(field)));
        }
        for (const char *label : {"cardNumLabel", "expDateLabel", "giftPinLabel", "cvvLabel", "zipCodeLabel"})
            EXPECT_GE(w(label)->width(), w(label)->sizeHint().width()) << label;
        edit("cardNumEdit")->setCursorPosition(0); /* a scrolled field would hide its end now */
        EXPECT_TRUE(qt_shots::save_screen(&d, prefix + QStringLiteral("keyed")));
        d.show_phone(on_done, kTxn);
        QTest::keyClicks(edit("phoneEdit"), QStringLiteral("5551234567"));
        laid_out();
        EXPECT_EQ(edit("phoneEdit")->displayText(), QStringLiteral("(555) 123-4567"));
        EXPECT_TRUE(fits(edit("phoneEdit")));
        EXPECT_GE(w("label_2")->width(), w("label_2")->sizeHint().width());
        EXPECT_TRUE(qt_shots::save_screen(&d, prefix + QStringLiteral("phone")));
    }
}

/* On a desktop with another program's window in front: the dialog takes the
 * front when shown, asks the window manager for it as a pager does (the
 * request a window manager that prevents focus stealing honours), takes it
 * back from the other window while shown, leaves the window manager alone
 * once active, and lets go when hidden.  Keys typed at the desktop then reach
 * the card number field. */
TEST_F(Dialog, TakesTheFrontOnADesktopWhileShown) {
#if !defined(ORDANEL_HAVE_XCB)
    GTEST_SKIP() << "built without xcb";
#else
    if (!on_x11())
        GTEST_SKIP() << "needs an X server with a window manager (tests/support/xsession)";
    ActivationRequests requests;
    QWidget pos;
    pos.setWindowTitle(QStringLiteral("Point of Sale"));
    pos.resize(300, 200);
    pos.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pos));
    activate(&pos);
    ASSERT_TRUE(QTest::qWaitFor([&] { return active_window() == pos.winId(); }));

    dialog_ = std::make_unique<OperatorDialog>(O_GUI_MODE_NORMAL);
    OperatorDialog &d = *dialog_;
    auto *focus_timer = d.findChild<QTimer *>(QStringLiteral("focusTimer"));
    ASSERT_NE(focus_timer, nullptr);
    EXPECT_FALSE(focus_timer->isActive()); /* created hidden: nothing pulls */
    d.show();
    d.show_keyed(0, on_done, kTxn, {}, {}, {});
    /* On an idle desktop the front comes within a few 20 ms rounds; the waits
     * allow far more, so a loaded machine (sanitizers, two cores) cannot fail
     * them, while a dialog that never asks still does.  A new window may be
     * handed the front by the window manager itself (openbox does when it
     * maps it before the dialog's first round): whether the dialog had to
     * ask is shown below, where it takes the front back. */
    EXPECT_TRUE(QTest::qWaitFor([&] { return active_window() == d.winId(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.isActiveWindow(); }));
    const size_t asked = requests.for_window(d.winId()).size();
    QTest::qWait(10 * OperatorDialog::kFocusMs);
    EXPECT_EQ(requests.for_window(d.winId()).size(), asked) << "asked again while active";

    xdotool({QStringLiteral("type"), QStringLiteral("4111")});
    EXPECT_TRUE(QTest::qWaitFor([&] { return edit("cardNumEdit")->text() == QStringLiteral("4111"); }))
        << edit("cardNumEdit")->text().toStdString();

    const size_t before = requests.for_window(d.winId()).size();
    activate(&pos); /* the operator clicks the other program */
    EXPECT_TRUE(QTest::qWaitFor([&] { return active_window() == d.winId(); }, 10000));
    /* Nothing but the dialog gives it the front back: it asked as a pager. */
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const auto s = requests.for_window(d.winId());
            return s.size() > before &&
                   std::find(s.begin() + static_cast<std::ptrdiff_t>(before), s.end(), 2u) != s.end();
        },
        10000));

    d.hide();
    EXPECT_FALSE(focus_timer->isActive());
    activate(&pos);
    EXPECT_TRUE(QTest::qWaitFor([&] { return active_window() == pos.winId(); }));
    QTest::qWait(10 * OperatorDialog::kFocusMs);
    EXPECT_EQ(active_window(), pos.winId());
#endif
}

} // namespace
