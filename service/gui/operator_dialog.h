/* The operator's window: a status page, a swipe page that collects what a
 * keyboard-emulating card reader types, and an entry page for a keyed card
 * or a phone number.  It lives on the GUI thread; the bridge drives it.
 *
 * Everything but entry_type, entry_data and reset_data runs on the GUI
 * thread.  Those three may be called from any thread: the entry type, the
 * entered data, the can-cancel flag and the data callback sit behind the
 * dialog's mutex, and reset_data stops the idle timer on the GUI thread
 * (posted there when called from elsewhere; Qt timers stop only on their own
 * thread).
 *
 * The dialog keeps itself in the foreground while shown, ignores close
 * requests and Escape, and ends an entry page by itself after the idle time
 * (O_GUI_CANCEL_TIMEOUT to the cancel callback, once).
 */
#ifndef ORDANEL_GUI_OPERATOR_DIALOG_H
#define ORDANEL_GUI_OPERATOR_DIALOG_H

#include "gui/gui_bridge.h"

#include <QDialog>
#include <QString>

#include <memory>
#include <mutex>

class QLineEdit;
class QTimer;
namespace Ui {
class OrdanelGUIDialog;
}

class OperatorDialog : public QDialog {
    Q_OBJECT

  public:
    static constexpr int kFocusMs = 20;
    static constexpr int kSwipePollMs = 600;
    static constexpr int kIdleMs = 900000; /* 15 minutes without a finished entry */

    /* mode: O_GUI_MODE_* bits. */
    explicit OperatorDialog(unsigned mode, QWidget *parent = nullptr);
    ~OperatorDialog() override;

    /* The swipe poll and the idle time-out (tests use short ones); taken by
     * the next entry page. */
    void set_intervals(int swipe_poll_ms, int idle_ms);

    /* Hides QWidget's show and hide: these also reset the page and run the
     * dialog's timers. */
    void show();
    void hide();
    void show_status();
    void show_swipe(o_gui_done_cb done, struct o_txn *txn);
    /* fields: O_GUI_KEYED_* bits; account, expdate and zip pre-fill. */
    void show_keyed(unsigned fields, o_gui_done_cb done, struct o_txn *txn, const QString &account,
                    const QString &expdate, const QString &zip);
    void show_phone(o_gui_done_cb done, struct o_txn *txn);
    void set_status(const QString &text);
    /* A null cb also drops the data callback of the page that shows: the
     * transaction it belonged to let go of the dialog. */
    void set_cancel_cb(o_gui_cancel_cb cb, void *arg);
    /* Rebuilds the buttons only while the status page shows. */
    void set_can_cancel(bool can_cancel);
    /* A modal error box without parent; returns once it is closed. */
    void display_error(const QString &text);

    /* Any thread. */
    int entry_type() const;
    Q_hash_dict_t *entry_data() const; /* a duplicate, the caller's */
    /* Entry type 0, empty data, idle timer stopped, cancel allowed, data
     * callback cleared. */
    void reset_data();

    /* The card-reader text of the swipe page (gui/card_reader_text.h):
     * each stores the keys it finds into data, the dictionary that becomes
     * the entered data, as Latin-1 text.  The format parsers answer whether
     * the text was theirs and store nothing when it was not; the swipe
     * branch takes the record's card type (0x80 or 0x00).  Any thread. */
    static void parseKeyboardData(const QString &text, Q_hash_dict_t *data);
    static bool parseKBDIDTechPipe(const QString &text, Q_hash_dict_t *data);
    static bool parseKBDIDTechHexEnc(const QString &text, Q_hash_dict_t *data);
    static bool parseKBDIDTechHexEncSwipe(const QString &text, unsigned cardType, Q_hash_dict_t *data);
    static bool parseKBDIDTechHexEncKeyed(const QString &text, Q_hash_dict_t *data);
    static bool parseKBDHeartland(const QString &text, Q_hash_dict_t *data);
    static size_t padLength8(size_t n);

  protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

  private:
    enum class EntryKind { Card, Phone };

    void fit_touch_layout();
    void reset_state(bool keep_entry = false);
    void set_buttons(int entry_type, bool can_cancel);
    void start_entry(o_gui_done_cb done, struct o_txn *txn);
    void finish_entry(int entry_type, Q_hash_dict_t *data);
    void get_entry_data_swipe();
    void get_entry_data_keyed();
    void get_entry_data_card();
    void get_entry_data_phone();
    void cancel(o_gui_cancel_reason_t reason);
    void focus_dialog();
    void focus_field(QLineEdit *field);
    void step_field(int direction);
    void widgetFocusChanged(QWidget *old, QWidget *now);
    void keyedButton(const QString &text);
    void keyedClear();
    void keyedBackspace();

    std::unique_ptr<Ui::OrdanelGUIDialog> ui_;
    QTimer *swipe_timer_;
    QTimer *focus_timer_;
    QTimer *idle_timer_;
    int swipe_poll_ms_ = kSwipePollMs;
    int idle_ms_ = kIdleMs;
    unsigned mode_;
    EntryKind kind_ = EntryKind::Card;
    QLineEdit *current_ = nullptr; /* the field the keypad types into */
    QString last_swipe_;           /* the capture box at the previous poll */

    mutable std::mutex mu_; /* guards the members below */
    int entry_type_ = 0;
    Q_hash_dict_t *data_;
    bool can_cancel_ = true;
    o_gui_done_cb done_ = nullptr;
    struct o_txn *done_txn_ = nullptr;
    o_gui_cancel_cb cancel_cb_ = nullptr;
    void *cancel_arg_ = nullptr;
};

/* The bridge's dialog while it exists (GUI thread; tests and the
 * autopilot). */
OperatorDialog *gui_bridge_dialog();

#endif
