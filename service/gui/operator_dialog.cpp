#include "gui/operator_dialog.h"
#include "gui/card_reader_text.h"

#include "ui_operator_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QRegularExpressionValidator>
#include <QThread>
#include <QTimer>

#include <array>
#include <cstdlib>

#if defined(ORDANEL_HAVE_XCB)
#include <xcb/xcb.h>
#endif

namespace {

Q_hash_dict_t *new_entry_dict() {
    return Q_hash_dict_create(8, 75, Q_DICT_NOCASE | Q_DICT_SECRET);
}

struct CardField {
    QLabel *label; /* null for the card number, whose row always shows */
    QLineEdit *edit;
    const char *key;
    const char *empty_text;
};

/* The card fields in page order; the keypad's Next/Prev and the checks go
 * through them in this order. */
std::array<CardField, 5> card_fields(Ui::OrdanelGUIDialog &ui) {
    return {{{nullptr, ui.cardNumEdit, "account", "Account cannot be empty"},
             {ui.expDateLabel, ui.expDateEdit, "expdate", "Expiration date cannot be empty"},
             {ui.giftPinLabel, ui.giftPinEdit, "pin", "Gift Pin cannot be empty"},
             {ui.cvvLabel, ui.cvvEdit, "cv", "CVV date cannot be empty"},
             {ui.zipCodeLabel, ui.zipCodeEdit, "zip", "Zipcode cannot be empty"}}};
}

bool shown(const CardField &f) {
    return !f.edit->isHidden();
}

/* Whether this process's windows can be raised and activated: not on the
 * offscreen and minimal platforms, where no window system stands behind them
 * and a window never becomes anybody's foreground. */
bool can_raise() {
    const QString p = QGuiApplication::platformName();
    return p != QLatin1String("offscreen") && p != QLatin1String("minimal");
}

/* Asks an X11 window manager to activate w the way a pager or taskbar does
 * (EWMH _NET_ACTIVE_WINDOW with source indication 2).  activateWindow sends
 * the application's own request, which a window manager that prevents focus
 * stealing refuses while the operator works in another program; a request
 * from a pager it honours.  Nothing on other platforms. */
void request_x11_activation(QWidget *w) {
#if defined(ORDANEL_HAVE_XCB)
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection() || !w->windowHandle())
        return;
    xcb_connection_t *c = x11->connection();
    const auto win = static_cast<xcb_window_t>(w->winId());
    static xcb_atom_t active_atom = XCB_ATOM_NONE; /* GUI thread only; one X connection */
    if (active_atom == XCB_ATOM_NONE) {
        static const char name[] = "_NET_ACTIVE_WINDOW";
        xcb_intern_atom_reply_t *r =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
        if (!r)
            return;
        active_atom = r->atom;
        free(r);
    }
    /* The request goes to the root of the window's own screen. */
    xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, win), nullptr);
    if (!g)
        return;
    const xcb_window_t root = g->root;
    free(g);
    xcb_client_message_event_t ev = {};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = win;
    ev.type = active_atom;
    ev.data.data32[0] = 2;                /* source indication: pager */
    ev.data.data32[1] = XCB_CURRENT_TIME; /* timestamp */
    ev.data.data32[2] = XCB_WINDOW_NONE;  /* the requestor's active window */
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&ev));
    xcb_flush(c);
#else
    (void)w;
#endif
}

/* Activates and raises w with every means the platform honours. */
void bring_to_front(QWidget *w) {
    w->activateWindow();
    w->raise();
    request_x11_activation(w);
}

/* A modal error box that stands in front of every other window until the
 * operator closes it: the operator must read it, whatever program was in
 * front when it came. */
void show_error_box(QWidget *parent, const QString &text) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("ERROR"), text, QMessageBox::Ok, parent);
    QTimer front;
    if (can_raise()) {
        QObject::connect(&front, &QTimer::timeout, &box, [&box] {
            if (box.isVisible() && !box.isActiveWindow())
                bring_to_front(&box);
        });
        front.start(OperatorDialog::kFocusMs);
    }
    box.exec();
}

} // namespace

OperatorDialog::OperatorDialog(unsigned mode, QWidget *parent)
    : QDialog(parent), ui_(std::make_unique<Ui::OrdanelGUIDialog>()), swipe_timer_(new QTimer(this)),
      focus_timer_(new QTimer(this)), idle_timer_(new QTimer(this)), mode_(mode), data_(new_entry_dict()) {
    ui_->setupUi(this);
    idle_timer_->setObjectName(QStringLiteral("idleTimer"));
    focus_timer_->setObjectName(QStringLiteral("focusTimer"));

    Qt::WindowFlags flags = Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint;
    const bool fullscreen = mode & O_GUI_MODE_FULLSCREEN;
    /* A plain top-level window in every mode: a window manager may refuse
     * to make a dialog-type window full screen (openbox does), and the
     * full-screen dialog would then stand at its own size in a corner. */
    setWindowFlags(flags | Qt::Window);
    if (fullscreen)
        setWindowState(Qt::WindowFullScreen);
    const std::array<QToolButton *, 10> digits = {ui_->key0Btn, ui_->key1Btn, ui_->key2Btn, ui_->key3Btn,
                                                  ui_->key4Btn, ui_->key5Btn, ui_->key6Btn, ui_->key7Btn,
                                                  ui_->key8Btn, ui_->key9Btn};
    if (mode & O_GUI_MODE_TOUCHSCREEN) {
        QFont f = font();
        f.setPointSize(32);
        setFont(f);
        f.setPointSize(42);
        for (QToolButton *b : digits)
            b->setFont(f);
        fit_touch_layout();
        if (!fullscreen)
            setFixedSize(800, 600);
    } else {
        ui_->keyPadGroup->hide();
        if (!fullscreen)
            setFixedSize(400, 300);
    }

    /* The entry page shows the card form or the phone number, never both:
     * both at once would ask for more height than a touchscreen dialog has. */
    ui_->phoneGroup->hide();
    /* Not seen, but it takes the focus and collects what a reader types. */
    ui_->cardEntryEdit->setFixedSize(0, 0);
    auto *digits_only = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d+")), this);
    for (QLineEdit *e : {ui_->cardNumEdit, ui_->expDateEdit, ui_->cvvEdit})
        e->setValidator(digits_only);

    reset_state();

    connect(qApp, &QApplication::focusChanged, this, &OperatorDialog::widgetFocusChanged);
    for (QLineEdit *e : {ui_->cardNumEdit, ui_->expDateEdit, ui_->giftPinEdit, ui_->cvvEdit, ui_->zipCodeEdit,
                         ui_->phoneEdit})
        connect(e, &QLineEdit::returnPressed, this, &OperatorDialog::get_entry_data_keyed);
    connect(ui_->keyNextBtn, &QPushButton::clicked, this, [this] { step_field(1); });
    connect(ui_->keyPreviousBtn, &QPushButton::clicked, this, [this] { step_field(-1); });
    connect(ui_->buttonBox, &QDialogButtonBox::accepted, this, &OperatorDialog::get_entry_data_keyed);
    connect(ui_->buttonBox, &QDialogButtonBox::rejected, this, [this] { cancel(O_GUI_CANCEL_OPERATOR); });
    connect(swipe_timer_, &QTimer::timeout, this, &OperatorDialog::get_entry_data_swipe);
    connect(focus_timer_, &QTimer::timeout, this, &OperatorDialog::focus_dialog);
    connect(idle_timer_, &QTimer::timeout, this, [this] { cancel(O_GUI_CANCEL_TIMEOUT); });
    for (QToolButton *b : digits)
        connect(b, &QToolButton::clicked, this, [this, b] { keyedButton(b->text()); });
    connect(ui_->keyClearBtn, &QToolButton::clicked, this, &OperatorDialog::keyedClear);
    connect(ui_->keyBackspaceBtn, &QToolButton::clicked, this, &OperatorDialog::keyedBackspace);
}

/* At 32 points beside a 42-point keypad, an 800-pixel dialog has no room for
 * a 19-digit card number behind its label, nor for a nine-character zip
 * code behind "Expires (MMYY):", and a gift card PIN, which has no length
 * limit, shows only eight of its large echo dots behind its label.  The
 * fields keep the large font the operator touches and reads back; the
 * labels, only read, are smaller; the card number, the gift card PIN and the
 * phone number stand below their labels, across the form; the keys are as
 * narrow as their digits allow. */
void OperatorDialog::fit_touch_layout() {
    QFont label_font = font();
    label_font.setPointSize(18);
    for (QLabel *l : {ui_->cardNumLabel, ui_->expDateLabel, ui_->giftPinLabel, ui_->cvvLabel,
                      ui_->zipCodeLabel, ui_->label_2})
        l->setFont(label_font);
    ui_->horizontalLayout_3->setDirection(QBoxLayout::TopToBottom);
    /* Rows 4 and 5 of the card grid hold the gift card PIN's label and its
     * field across both columns; CVV and zip code move down a row. */
    QGridLayout *grid = ui_->gridLayout;
    const std::initializer_list<QWidget *> moved = {ui_->giftPinLabel, ui_->giftPinEdit,  ui_->cvvLabel,
                                                    ui_->cvvEdit,      ui_->zipCodeLabel, ui_->zipCodeEdit};
    for (QWidget *w : moved)
        grid->removeWidget(w);
    ui_->giftPinLabel->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    grid->addWidget(ui_->giftPinLabel, 4, 0, 1, 2);
    grid->addWidget(ui_->giftPinEdit, 5, 0, 1, 2);
    grid->addWidget(ui_->cvvLabel, 6, 0);
    grid->addWidget(ui_->cvvEdit, 6, 1);
    grid->addWidget(ui_->zipCodeLabel, 7, 0);
    grid->addWidget(ui_->zipCodeEdit, 7, 1);
    ui_->gridLayout_2->removeWidget(ui_->phoneEdit);
    ui_->gridLayout_2->addWidget(ui_->phoneEdit, 1, 0);
    const QFontMetrics keys(ui_->key0Btn->font());
    const int key_width = keys.horizontalAdvance(QStringLiteral("0")) + 14;
    for (QToolButton *b : ui_->keyPadGroup->findChildren<QToolButton *>()) {
        b->setSizePolicy(QSizePolicy::Ignored, b->sizePolicy().verticalPolicy());
        b->setMinimumWidth(key_width);
    }
}

OperatorDialog::~OperatorDialog() {
    /* QDialog's destructor hides the window, and the focus change that
     * follows must not reach this half-destroyed object. */
    disconnect(qApp, nullptr, this, nullptr);
    Q_hash_dict_destroy(data_);
}

void OperatorDialog::set_intervals(int swipe_poll_ms, int idle_ms) {
    swipe_poll_ms_ = swipe_poll_ms;
    idle_ms_ = idle_ms;
}

void OperatorDialog::show() {
    /* The status a transaction set as it took the dialog is what the
     * operator reads first: it stays across the reset (hide cleared the
     * previous transaction's). */
    const QString status = ui_->statusLabel->text();
    reset_state();
    ui_->statusLabel->setText(status);
    focus_dialog();
    if (can_raise())
        focus_timer_->start(kFocusMs);
    if (mode_ & O_GUI_MODE_FULLSCREEN)
        QDialog::showFullScreen();
    else
        QDialog::show();
    if (!can_raise())
        activateWindow(); /* keys typed at the dialog reach its fields */
}

void OperatorDialog::hide() {
    swipe_timer_->stop();
    focus_timer_->stop();
    idle_timer_->stop();
    ui_->statusLabel->clear(); /* the next transaction brings its own */
    QDialog::hide();
}

void OperatorDialog::show_status() {
    const QString status = ui_->statusLabel->text();
    /* The flow reads the finished entry after the status page came up. */
    reset_state(true);
    ui_->statusLabel->setText(status);
    setWindowTitle(QStringLiteral("Status.."));
    idle_timer_->stop();
    ui_->stackedWidget->setCurrentIndex(0);
    set_buttons(0, true); /* the reset allowed Cancel again */
}

void OperatorDialog::show_swipe(o_gui_done_cb done, struct o_txn *txn) {
    reset_state();
    setWindowTitle(QStringLiteral("Swipe Card..."));
    ui_->stackedWidget->setCurrentIndex(1);
    set_buttons(O_GUI_ENTRY_SWIPE, true);
    ui_->cardEntryEdit->setFocus();
    start_entry(done, txn);
    swipe_timer_->start(swipe_poll_ms_);
}

void OperatorDialog::show_keyed(unsigned fields, o_gui_done_cb done, struct o_txn *txn,
                                const QString &account, const QString &expdate, const QString &zip) {
    reset_state();
    setWindowTitle(QStringLiteral("Enter Card Information..."));
    ui_->stackedWidget->setCurrentIndex(2);
    set_buttons(O_GUI_ENTRY_KEYED, true);
    kind_ = EntryKind::Card;
    ui_->cardNumEdit->setText(account);
    const unsigned bits[] = {0, O_GUI_KEYED_EXPIRY, O_GUI_KEYED_GIFTPIN, O_GUI_KEYED_CVV, O_GUI_KEYED_ZIP};
    const auto cf = card_fields(*ui_);
    for (size_t i = 1; i < cf.size(); i++) {
        cf[i].label->setVisible(fields & bits[i]);
        cf[i].edit->setVisible(fields & bits[i]);
    }
    if (fields & O_GUI_KEYED_EXPIRY)
        ui_->expDateEdit->setText(expdate);
    if (fields & O_GUI_KEYED_ZIP)
        ui_->zipCodeEdit->setText(zip);
    ui_->cardGroup->show();
    ui_->keyNextBtn->show();
    ui_->keyPreviousBtn->show();
    ui_->phoneGroup->hide();
    focus_field(ui_->cardNumEdit);
    start_entry(done, txn);
}

void OperatorDialog::show_phone(o_gui_done_cb done, struct o_txn *txn) {
    reset_state();
    setWindowTitle(QStringLiteral("Enter Phone Number..."));
    ui_->stackedWidget->setCurrentIndex(2);
    set_buttons(O_GUI_ENTRY_KEYED, true);
    kind_ = EntryKind::Phone;
    ui_->cardGroup->hide();
    ui_->keyNextBtn->hide();
    ui_->keyPreviousBtn->hide();
    ui_->phoneGroup->show();
    focus_field(ui_->phoneEdit);
    start_entry(done, txn);
}

void OperatorDialog::set_status(const QString &text) {
    ui_->statusLabel->setText(text);
}

void OperatorDialog::set_cancel_cb(o_gui_cancel_cb cb, void *arg) {
    std::lock_guard lock(mu_);
    cancel_cb_ = cb;
    cancel_arg_ = cb ? arg : nullptr;
    if (!cb) {
        done_ = nullptr;
        done_txn_ = nullptr;
    }
}

void OperatorDialog::set_can_cancel(bool can_cancel) {
    {
        std::lock_guard lock(mu_);
        can_cancel_ = can_cancel;
    }
    if (ui_->stackedWidget->currentIndex() == 0)
        set_buttons(0, can_cancel);
}

void OperatorDialog::display_error(const QString &text) {
    show_error_box(nullptr, text);
}

int OperatorDialog::entry_type() const {
    std::lock_guard lock(mu_);
    return entry_type_;
}

Q_hash_dict_t *OperatorDialog::entry_data() const {
    std::lock_guard lock(mu_);
    return Q_hash_dict_duplicate(data_);
}

void OperatorDialog::reset_data() {
    Q_hash_dict_t *fresh = new_entry_dict();
    {
        std::lock_guard lock(mu_);
        std::swap(data_, fresh);
        entry_type_ = 0;
        can_cancel_ = true;
        done_ = nullptr;
        done_txn_ = nullptr;
    }
    Q_hash_dict_destroy(fresh); /* the old entry, wiped */
    if (QThread::currentThread() == thread())
        idle_timer_->stop();
    else
        QMetaObject::invokeMethod(idle_timer_, &QTimer::stop, Qt::QueuedConnection);
}

void OperatorDialog::closeEvent(QCloseEvent *event) {
    event->ignore();
}

void OperatorDialog::keyPressEvent(QKeyEvent *event) {
    /* Escape would reject the dialog.  Return that reaches the dialog has
     * been through a field, whose returnPressed already submitted: the
     * default button must not submit a second time. */
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

/* Runs before every page change; keep_entry keeps a finished entry (its
 * type and data) and drops only what the page was waiting for. */
void OperatorDialog::reset_state(bool keep_entry) {
    swipe_timer_->stop();
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *d = qobject_cast<QDialog *>(w);
        if (d && d != this && d->isVisible())
            d->close(); /* an error box left open */
    }
    ui_->statusLabel->clear();
    ui_->cardEntryEdit->clear();
    last_swipe_.clear();
    for (const CardField &f : card_fields(*ui_))
        f.edit->clear();
    ui_->phoneEdit->clear();
    if (!keep_entry) {
        reset_data();
        return;
    }
    {
        std::lock_guard lock(mu_);
        can_cancel_ = true;
        done_ = nullptr;
        done_txn_ = nullptr;
    }
    idle_timer_->stop();
}

void OperatorDialog::set_buttons(int entry_type, bool can_cancel) {
    ui_->buttonBox->clear();
    if (entry_type == O_GUI_ENTRY_KEYED)
        ui_->buttonBox->addButton(QDialogButtonBox::Ok);
    if (can_cancel)
        ui_->buttonBox->addButton(QDialogButtonBox::Cancel);
}

void OperatorDialog::start_entry(o_gui_done_cb done, struct o_txn *txn) {
    {
        std::lock_guard lock(mu_);
        done_ = done;
        done_txn_ = txn;
    }
    idle_timer_->start(idle_ms_);
}

/* Takes data (the dialog's from now on) as the entry and tells the waiting
 * side. */
void OperatorDialog::finish_entry(int entry_type, Q_hash_dict_t *data) {
    idle_timer_->stop();
    o_gui_done_cb done;
    struct o_txn *txn;
    {
        std::lock_guard lock(mu_);
        std::swap(data_, data);
        entry_type_ = entry_type;
        done = done_;
        txn = done_txn_;
    }
    Q_hash_dict_destroy(data);
    if (done)
        done(txn);
}

/* A swipe is complete once the capture box holds text that did not change
 * since the previous poll: the reader types a whole card in one burst. */
void OperatorDialog::get_entry_data_swipe() {
    QString text = ui_->cardEntryEdit->toPlainText();
    if (text.isEmpty() || text != last_swipe_) {
        last_swipe_ = text;
        return;
    }
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    if (text.isEmpty()) {
        ui_->cardEntryEdit->clear();
        last_swipe_.clear();
        return;
    }
    swipe_timer_->stop();
    Q_hash_dict_t *d = new_entry_dict();
    parseKeyboardData(text, d);
    finish_entry(O_GUI_ENTRY_SWIPE, d);
}

namespace {

/* Runs one parser on the text's Latin-1 bytes and stores what it found;
 * the copies of the card data are wiped. */
template <typename Parse> bool store_card_keys(const QString &text, Q_hash_dict_t *data, Parse parse) {
    QByteArray bytes = text.toLatin1();
    ordanel_gui::CardKeys keys;
    bool taken = parse(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), keys);
    bytes.fill('\0');
    for (const auto &[k, v] : keys)
        Q_hash_dict_insert(data, k.c_str(), v.c_str());
    ordanel_gui::wipeCardKeys(keys);
    return taken;
}

} // namespace

void OperatorDialog::parseKeyboardData(const QString &text, Q_hash_dict_t *data) {
    store_card_keys(text, data, [](std::string_view t, ordanel_gui::CardKeys &k) {
        k = ordanel_gui::parseKeyboardData(t);
        return true;
    });
}

bool OperatorDialog::parseKBDIDTechPipe(const QString &text, Q_hash_dict_t *data) {
    return store_card_keys(text, data, [](std::string_view t, ordanel_gui::CardKeys &k) {
        return ordanel_gui::parseKBDIDTechPipe(t, k);
    });
}

bool OperatorDialog::parseKBDIDTechHexEnc(const QString &text, Q_hash_dict_t *data) {
    return store_card_keys(text, data, [](std::string_view t, ordanel_gui::CardKeys &k) {
        return ordanel_gui::parseKBDIDTechHexEnc(t, k);
    });
}

bool OperatorDialog::parseKBDIDTechHexEncSwipe(const QString &text, unsigned cardType, Q_hash_dict_t *data) {
    return store_card_keys(text, data, [cardType](std::string_view t, ordanel_gui::CardKeys &k) {
        return ordanel_gui::parseKBDIDTechHexEncSwipe(t, cardType, k);
    });
}

bool OperatorDialog::parseKBDIDTechHexEncKeyed(const QString &text, Q_hash_dict_t *data) {
    return store_card_keys(text, data, [](std::string_view t, ordanel_gui::CardKeys &k) {
        return ordanel_gui::parseKBDIDTechHexEncKeyed(t, k);
    });
}

bool OperatorDialog::parseKBDHeartland(const QString &text, Q_hash_dict_t *data) {
    return store_card_keys(text, data, [](std::string_view t, ordanel_gui::CardKeys &k) {
        return ordanel_gui::parseKBDHeartland(t, k);
    });
}

size_t OperatorDialog::padLength8(size_t n) {
    return ordanel_gui::padLength8(n);
}

void OperatorDialog::get_entry_data_keyed() {
    if (ui_->stackedWidget->currentIndex() != 2)
        return;
    if (kind_ == EntryKind::Card)
        get_entry_data_card();
    else
        get_entry_data_phone();
}

void OperatorDialog::get_entry_data_card() {
    const auto cf = card_fields(*ui_);
    const char *message = nullptr;
    for (const CardField &f : cf)
        if (shown(f) && f.edit->text().isEmpty())
            message = f.empty_text; /* the last empty field names itself */
    if (message) {
        focus_timer_->stop(); /* the box, not the dialog, holds the foreground */
        show_error_box(this, QString::fromLatin1(message));
        if (ui_->stackedWidget->currentIndex() == 2 && isVisible() && can_raise())
            focus_timer_->start(kFocusMs);
        return;
    }
    Q_hash_dict_t *d = new_entry_dict();
    for (const CardField &f : cf) {
        if (!shown(f) || f.edit->text().isEmpty())
            continue;
        QByteArray v = f.edit->text().toLatin1();
        Q_hash_dict_insert(d, f.key, v.constData());
        v.fill('\0');
    }
    finish_entry(O_GUI_ENTRY_KEYED, d);
}

void OperatorDialog::get_entry_data_phone() {
    Q_hash_dict_t *d = new_entry_dict();
    QString digits = ui_->phoneEdit->text();
    digits.remove(QRegularExpression(QStringLiteral("[^\\d]")));
    if (!digits.isEmpty())
        Q_hash_dict_insert(d, "input", digits.toLatin1().constData());
    finish_entry(O_GUI_ENTRY_PHONE, d);
}

void OperatorDialog::cancel(o_gui_cancel_reason_t reason) {
    o_gui_cancel_cb cb;
    void *arg;
    {
        std::lock_guard lock(mu_);
        can_cancel_ = false;
        entry_type_ = 0;
        cb = cancel_cb_;
        arg = cancel_arg_;
    }
    ui_->buttonBox->clear();
    swipe_timer_->stop();
    idle_timer_->stop();
    if (cb)
        cb(reason, arg);
}

void OperatorDialog::focus_dialog() {
    if (isActiveWindow() || !isVisible())
        return;
    /* A box of ours (an error the operator must read) holds the front. */
    if (QWidget *modal = QApplication::activeModalWidget(); modal && modal != this)
        return;
    QDialog::show();
    bring_to_front(this);
    setFocus(Qt::PopupFocusReason);
    const int page = ui_->stackedWidget->currentIndex();
    if (page == 1)
        ui_->cardEntryEdit->setFocus();
    else if (page == 2)
        (kind_ == EntryKind::Card ? ui_->cardNumEdit : ui_->phoneEdit)->setFocus();
}

void OperatorDialog::focus_field(QLineEdit *field) {
    current_ = field;
    field->setFocus();
}

/* Next (+1) or Prev (-1) over the shown card fields, wrapping around. */
void OperatorDialog::step_field(int direction) {
    const auto cf = card_fields(*ui_);
    const int n = static_cast<int>(cf.size());
    int at = -1;
    for (int i = 0; i < n; i++)
        if (cf[i].edit == current_)
            at = i;
    if (at < 0)
        return;
    for (int step = 1; step <= n; step++) {
        const CardField &f = cf[((at + direction * step) % n + n) % n];
        if (shown(f)) {
            focus_field(f.edit);
            return;
        }
    }
}

void OperatorDialog::widgetFocusChanged(QWidget *, QWidget *now) {
    for (const CardField &f : card_fields(*ui_))
        if (now == f.edit)
            current_ = f.edit;
    if (now == ui_->phoneEdit)
        current_ = ui_->phoneEdit;
}

void OperatorDialog::keyedButton(const QString &text) {
    if (current_)
        current_->insert(text);
}

void OperatorDialog::keyedClear() {
    if (current_)
        current_->clear();
}

void OperatorDialog::keyedBackspace() {
    if (current_)
        current_->backspace();
}
