// The public operation calls: each checks its arguments at the call, keeps
// them in a record of its own and queues its start on the handle's loop.
// There the start is checked against the handle, the driver's slot is
// called, and the operation runs and completes through the callback stack.
//
// A start refused on the loop because another operation runs answers its
// own caller directly: the running operation's code, dictionary, machine
// and timers stay as they are.
#include "qd_format.h"
#include "qd_handle.h"

#include <corlane/clock.h>
#include <corlane/codec.h>
#include <corlane/json.h>
#include <corlane/list.h>
#include <corlane/text.h>
#include <telvar/tlv.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <type_traits>
#include <vector>

namespace qd {

// The code is stored even when the text is empty; then an earlier error text stays as it is and
// nothing is logged. ap counts as used up once vformat has had it, so the caller does nothing more
// with it than va_end.
void set_result_v(QD_t *h, QD_result_t code, uint32_t level, const char *who, const char *fmt, va_list ap) {
    h->result = code;
    std::string text = vformat(fmt, ap);
    if (text.empty()) {
        return;
    }
    set_error(h, text.c_str());
    QD_dev_log(h, level, "%s error message: %s", who, text.c_str());
}

} // namespace qd

namespace {

using Slot0 = QD_result_t (*QD_slots_t::*)(QD_t *);

// Largest file an upload reads.
constexpr size_t max_upload = 10485760;

// OPENSSL_cleanse is used because a plain memset of memory that is about to be freed may be
// optimized away. The string keeps its length and loses only its content, so a caller that goes on
// using it clears it as well.
void wipe(std::string &s) {
    if (!s.empty()) {
        OPENSSL_cleanse(s.data(), s.size());
    }
}

// The arguments of one call.  Texts and data may carry keys, account
// numbers or chip data: they are wiped when the record goes.
struct Args {
    // Kept with thunk so that the answer can be given later from the loop. A null callback is
    // refused before a record is made, so the bodies call it without a test.
    QD_done_cb cb = nullptr;
    void *thunk = nullptr;
    // Shared with h->op_pending while the start waits in the queue. The start reads its cancel
    // flag through this reference, even if the handle no longer points to the same object.
    std::shared_ptr<QD_op_pending> pending;
    // Marks QD_dev_get_ld, whose callback expects the load in place of a dictionary; queue has to
    // know this when it answers a canceled start.
    bool is_get_ld = false;
    int trantype = 0;
    int num = 0; // PIN type, input type, list type, message id, language
    // An amount of money, or for QD_dev_delay the milliseconds to wait.
    uint64_t amount = 0;
    // One field per meaning: an operation sets only its own.
    bool transaction_only = false; // set language: the transaction's, not the default
    bool merge = false;            // set load data: add to the handle's load
    bool quick_remove = false;     // payment start: the card may leave at once
    bool is_debit = false;         // payment continue
    bool reload = false;           // end-to-end key load
    bool enhanced = false;         // MAC generation
    bool full = false;             // device load
    uint32_t interfaces = 0;       // payment begin and start: QD_INTERFACE_*
    uint32_t verify = 0;           // keyed entry: what is checked
    uint32_t classes = 0;          // card class
    uint32_t card_type = 0;        // card type
    int64_t timeout_ms = 0;
    std::string t1, t2, t3;
    // Tells a missing text from an empty one, which the strings alone cannot do: s1() to s3() turn
    // a missing text back into null for the driver.
    bool has_t1 = false, has_t2 = false, has_t3 = false;
    std::vector<uint8_t> data;
    // Owned by the record, as load is. A body that hands one of them over must null it here, as
    // QD_dev_set_ld does with load, or the destructor frees it under the new owner.
    Q_list_str_t *items = nullptr;
    QD_load_t *load = nullptr;
    QD_status_cb status_cb = nullptr;
    QD_extselect_cb extselect_cb = nullptr;
    Slot0 slot = nullptr;       // calls that take nothing but the handle
    const char *name = nullptr; // their name in the start's log line

    // Runs when the last holder of the record lets go. Pointers that a body gives to a slot, such
    // as s1() or data.data(), point into the record and die here, so a driver that needs the bytes
    // for later steps copies them.
    ~Args() {
        wipe(t1);
        wipe(t2);
        wipe(t3);
        if (!data.empty()) {
            OPENSSL_cleanse(data.data(), data.size());
        }
        Q_list_str_destroy(items);
        QD_load_destroy(load);
    }
    const char *s1() const { return has_t1 ? t1.c_str() : nullptr; }
    const char *s2() const { return has_t2 ? t2.c_str() : nullptr; }
    const char *s3() const { return has_t3 ? t3.c_str() : nullptr; }
};
using ArgsP = std::shared_ptr<Args>;
using Body = void (*)(QD_t *h, Args &a);

ArgsP make_args(QD_done_cb cb, void *thunk) {
    auto a = std::make_shared<Args>();
    a->cb = cb;
    a->thunk = thunk;
    return a;
}

void set_text(std::string &t, bool &has, const char *v) {
    has = v != nullptr;
    t = v != nullptr ? v : "";
}

// The texts of a call, in order; a missing one stays unset.
void set_texts(Args &a, const char *t1, const char *t2, const char *t3 = nullptr) {
    set_text(a.t1, a.has_t1, t1);
    set_text(a.t2, a.has_t2, t2);
    set_text(a.t3, a.has_t3, t3);
}

size_t len_of(const char *s) {
    return s != nullptr ? std::strlen(s) : 0;
}

// A key is either absent or 16 characters long.
bool key_len_ok(const char *k) {
    size_t l = len_of(k);
    return l == 0 || l == 16;
}

// Keeps a copy of the caller's bytes; false for a length without bytes.
bool set_data(Args &a, const void *data, size_t len) {
    if (data == nullptr && len != 0) {
        return false;
    }
    a.data.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
    return true;
}

const char *yes_no(bool b) {
    return b ? "YES" : "NO";
}

// Answers this caller alone, with its own dictionary.
void answer_alone(QD_t *h, Args &a, QD_result_t code, const char *error) {
    // The dictionary is freed as soon as the callback returns, so a callback that wants to keep a
    // value copies it. Without an error text the callback gets null.
    Q_hash_dict_t *d = nullptr;
    if (error != nullptr) {
        d = Q_hash_dict_create(4, 75, 0);
        Q_hash_dict_insert(d, "error", error);
    }
    QD_dev_log(h, QD_LOG_INFO, "OP DONE RESULT (%zu): %s", h->depth.load() + 1, QD_result_to_str(code));
    a.cb(code, d, a.thunk);
    Q_hash_dict_destroy(d);
}

// Queues the start.  pole: the calls meant for a running operation, which
// answer CANNOTRUN rather than OPRUNNING while a start is queued.
QD_result_t queue(QD_t *h, const ArgsP &a, bool pole, Body body) {
    // All of this up to the post happens in the caller's thread under op_mutex, so two calls at
    // the same time cannot both find op_pending empty. io_mutex is taken inside op_mutex, the same
    // order as in QD_dev_get_ld_direct; taking them the other way round could deadlock.
    std::lock_guard<std::mutex> lk(h->op_mutex);
    if (h->op_pending != nullptr) {
        return pole ? QD_RESULT_CANNOTRUN : QD_RESULT_OPRUNNING;
    }
    {
        std::lock_guard<std::mutex> io(h->io_mutex);
        // A rebooting handle or a running operation lets the call through even without a
        // connection; otherwise both an io and a connection are needed. The state may change
        // before the loop gets to the start, so the bodies check again there.
        if (!(h->rebooting || h->op_running || (h->io != nullptr && h->connected))) {
            return QD_RESULT_NOTOPEN;
        }
    }
    // The mark is in place before the post, so a start that the loop picks up at once finds it.
    a->pending = std::make_shared<QD_op_pending>();
    h->op_pending = a->pending;
    // The queued function keeps the record alive through its shared pointer, but holds the handle
    // by plain pointer only, so the handle must outlive the queued work.
    qd::post(h, [h, a, body] {
        bool canceled;
        {
            std::lock_guard<std::mutex> lk2(h->op_mutex);
            // Only this start's own mark is cleared. It goes before the body runs, and op_mutex is
            // released too, so a callback made from the body can already queue the next call.
            if (h->op_pending == a->pending) {
                h->op_pending.reset();
            }
            canceled = a->pending->canceled;
        }
        if (!canceled) {
            body(h, *a);
        } else if (a->is_get_ld) {
            // A canceled request for the load is still answered with SUCCESS and the load, passed
            // through the dictionary parameter.
            a->cb(QD_RESULT_SUCCESS, reinterpret_cast<Q_hash_dict_t *>(h->load), a->thunk);
        } else {
            answer_alone(h, *a, QD_RESULT_CANCEL, "Cancel");
        }
    });
    return QD_RESULT_SUCCESS;
}

// Ends the start: a refused one completes with its code and "error", then
// the operation runs (its machine, or completion when there is none).
void finish(QD_t *h, Args &a, QD_result_t code, const char *error = nullptr) {
    if (code != QD_RESULT_SUCCESS) {
        h->result = code;
        // An error text the driver has already set is kept, and the general text fills in only
        // when there is none. A text passed to finish wins over both.
        const char *e = Q_hash_dict_get(qd::result_dict(h), "error");
        if (error != nullptr) {
            qd::set_error(h, error);
        } else if (e == nullptr || e[0] == '\0') {
            qd::set_error(h, "Operation start failure");
        }
        // Dropping the machine is what turns a refusal into a completion: with none left to run,
        // QD_op_run goes on to answer the caller.
        qd::destroy_sm(h);
    }
    QD_op_run(h, a.cb, a.thunk);
    QD_dev_log_op_start_result(h, code, true);
}

// A start that was queued before a close or destroy came must not run on
// top of the close's callback: it is answered alone.  True when refused.
bool refused_closing(QD_t *h, Args &a, const char *name) {
    if (!h->closing && !h->destroying) {
        return false;
    }
    QD_dev_log(h, QD_LOG_INFO, "%s: handle is closing", name);
    answer_alone(h, a, QD_RESULT_CANNOTRUN, "Operation start failure");
    return true;
}

// The start checks.  False when the start was refused and already answered.
bool begin(QD_t *h, Args &a, bool present, const char *name, const std::string *params) {
    if (refused_closing(h, a, name)) {
        return false;
    }
    // The parameters go through "%s" because they may hold the caller's own text: a percent sign
    // in a title or file name must not be read as part of a format.
    QD_result_t code = params != nullptr ? QD_op_start(h, present, name, "%s", params->c_str())
                                         : QD_op_start(h, present, name, nullptr);
    if (code == QD_RESULT_SUCCESS) {
        return true;
    }
    // This case must not go through finish, which would overwrite the running operation's result
    // and destroy its machine.
    if (code == QD_RESULT_OPRUNNING) {
        QD_dev_log_op_start_result(h, code, false);
        answer_alone(h, a, code, "Operation start failure");
        return false;
    }
    // Other refusals complete through finish, like a failed operation. The body then returns
    // without calling finish itself, or the caller would be answered twice.
    finish(h, a, code);
    return false;
}

bool begin(QD_t *h, Args &a, bool present, const char *name, const std::string &params) {
    return begin(h, a, present, name, &params);
}

// Ends the start of an operation that reports as it runs: the handle keeps
// the caller's status (and selection) callbacks once the driver took it.
void finish_keeping(QD_t *h, Args &a, QD_result_t code, bool extselect) {
    // The slot has already run, as an argument of this call, so the callbacks are stored after the
    // driver accepted and before finish sets the operation going. One thunk serves the completion,
    // status and selection callbacks alike. With extselect false, as for payment complete, this
    // leaves the handle's selection callback untouched.
    if (code == QD_RESULT_SUCCESS) {
        h->status_cb = a.status_cb;
        h->status_thunk = a.thunk;
        if (extselect) {
            h->extselect_cb = a.extselect_cb;
            h->extselect_thunk = a.thunk;
        }
    }
    finish(h, a, code);
}

QD_result_t check(QD_t *h, QD_done_cb cb) {
    return h == nullptr || cb == nullptr ? QD_RESULT_INVALIDUSE : QD_RESULT_SUCCESS;
}

// The shape every start shares: refuse a missing handle or callback, record
// the call's own arguments with `fill`, then queue `body` to run the start.
// A `fill` that answers false refuses arguments it cannot take.
template <class Fill>
QD_result_t start(QD_t *h, QD_done_cb cb, void *thunk, bool pole, Fill fill, Body body) {
    // This part runs in the caller's thread. A refusal here or in queue is told by the return
    // value alone and the callback is not called; after SUCCESS the outcome comes through the
    // callback. The body is a plain function pointer, so it can capture nothing: whatever it needs
    // has to travel in Args.
    if (check(h, cb) != QD_RESULT_SUCCESS) {
        return QD_RESULT_INVALIDUSE;
    }
    ArgsP a = make_args(cb, thunk);
    // The return type of fill selects the branch at compile time; a fill that returns nothing
    // cannot refuse. When one does refuse, the record goes out of scope and its destructor wipes
    // what was already copied.
    if constexpr (std::is_same_v<decltype(fill(*a)), bool>) {
        if (!fill(*a)) {
            return QD_RESULT_INVALIDUSE;
        }
    } else {
        fill(*a);
    }
    return queue(h, a, pole, body);
}

QD_result_t start(QD_t *h, QD_done_cb cb, void *thunk, bool pole, Body body) {
    return start(
        h, cb, thunk, pole, [](Args &) {}, body);
}

// The body most starts share: log the start with its parameters and, when
// the handle may start it, hand the call's arguments to the driver's slot.
template <class Fn, class... A>
void run(QD_t *h, Args &a, Fn QD_slots_t::*slot, const char *name, const std::string &params, A... args) {
    // The values in args are read from the record before the start is checked. So run fits starts
    // with no argument checks or preparation after begin; those that have some call begin and
    // finish themselves.
    if (begin(h, a, h->slots.*slot != nullptr, name, params)) {
        finish(h, a, (h->slots.*slot)(h, args...));
    }
}

// The calls that take nothing but the handle: the slot and the name the
// start logs are kept in the call's record.
void simple_body(QD_t *h, Args &a) {
    // The slot is looked up on the loop through the member pointer kept at the call. If the driver
    // does not fill it, fn is null and begin is told that the operation is not present.
    QD_result_t (*fn)(QD_t *) = h->slots.*(a.slot);
    if (begin(h, a, fn != nullptr, a.name, nullptr)) {
        finish(h, a, fn(h));
    }
}

QD_result_t simple(QD_t *h, QD_done_cb cb, void *thunk, Slot0 slot, const char *name) {
    // The fill may capture by reference because start runs it before returning. The same holds for
    // the fills of the calls below.
    return start(
        h, cb, thunk, false,
        [&](Args &a) {
            a.slot = slot;
            a.name = name;
        },
        simple_body);
}

// The same test as in refused_closing, but without an answer, for calls that choose their own
// code.
bool closing(QD_t *h) {
    return h->closing || h->destroying;
}

// The amounts of a select-amount prompt: the first six amounts of the
// configuration field, and whether "other" is offered.
struct AmountList {
    std::vector<uint64_t> kept;
    // Counts the valid amounts, kept or not, so that the log can show how many were left out:
    // eight amounts give "(6 of 8)".
    size_t total = 0;
    bool allow_other = false;
};

bool parse_amount(const std::string &p, uint64_t &out) {
    // Digits are checked first because strtoull also takes blanks and signs, and would turn "-1"
    // into a huge number.
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    unsigned long long v = std::strtoull(p.c_str(), nullptr, 10);
    // There are two limits: errno catches values beyond 64 bits, and the sign test refuses those
    // above 9223372036854775807, so an accepted amount also fits a signed 64-bit integer.
    if (errno != 0 || static_cast<int64_t>(v) < 0) {
        return false;
    }
    out = v;
    return true;
}

// The field "500|1000|Other" gives 500 and 1000 with allow_other set. An entry that is no valid
// amount counts as "other" by its first letter alone, and the remaining ones, empty ones included,
// are skipped. After six amounts further ones are only counted.
AmountList split_amounts(const char *field) {
    AmountList l;
    std::string s = field;
    size_t start = 0;
    for (;;) {
        size_t bar = s.find('|', start);
        std::string part = s.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        uint64_t v;
        if (parse_amount(part, v)) {
            if (l.kept.size() < 6) {
                l.kept.push_back(v);
            }
            l.total++;
        } else if (!part.empty() && (part[0] == 'o' || part[0] == 'O')) {
            l.allow_other = true;
        }
        if (bar == std::string::npos) {
            break;
        }
        start = bar + 1;
    }
    return l;
}

// A completion goes offline when the host had no answer ("Z3") or could not
// reach the issuer ("Y3").  The code is read from tag 8A itself, so the same
// bytes inside another tag's value do not count.
bool offline_code(QD_t *h, const std::string &icc) {
    Q_hash_dict_t *set = Q_tlv_parse_tlv(icc.c_str(), nullptr, 0, Q_TLV_PARSE_SECRET);
    if (set == nullptr) {
        QD_dev_log(h, QD_LOG_WARN, "Complete icc data does not parse as TLV");
        return false;
    }
    const char *arc = Q_tlv_tag_get_data_raw(set, "8A");
    // The tag's data is compared as hex text: 5A33 is "Z3" and 5933 is "Y3". This is done before
    // the set that arc belongs to is destroyed.
    bool off = arc != nullptr && (strcasecmp(arc, "5A33") == 0 || strcasecmp(arc, "5933") == 0);
    Q_hash_dict_destroy(set);
    return off;
}

// Reads an upload file whole; false when it cannot be read or is larger
// than an upload may be (it is never sent cut).
bool read_upload(const char *path, std::vector<uint8_t> &out, std::string &why) {
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        why = "File not found";
        return false;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // Tested before the block is added, so out never holds more than 10485760 bytes, and a
        // file of exactly that size passes. What was read so far is wiped first, since clear only
        // resets the length.
        if (out.size() + n > max_upload) {
            std::fclose(f);
            OPENSSL_cleanse(out.data(), out.size());
            out.clear();
            why = "File too large";
            return false;
        }
        out.insert(out.end(), buf, buf + n);
    }
    // fread returns 0 at the end of the file and on an error alike, so ferror has to decide, and
    // it must be asked before fclose.
    bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) {
        why = "File not readable";
        return false;
    }
    return true;
}

// Bits 0 to 4 each name a class, so 9 reads CREDIT|EBTFS. Higher bits add nothing.
std::string class_names(uint32_t c) {
    static const char *names[] = {"CREDIT", "DEBIT", "EBTCB", "EBTFS", "GIFT"};
    std::string s;
    for (unsigned i = 0; i < 5; ++i) {
        if (c & (1u << i)) {
            if (!s.empty()) {
                s += '|';
            }
            s += names[i];
        }
    }
    return s.empty() ? "NONE" : s;
}

} // namespace

// An exported call that takes nothing but the handle.
#define QD_SIMPLE_OP(fn, slot, text)                                                                         \
    QD_result_t fn(QD_t *h, QD_done_cb cb, void *thunk) {                                                    \
        return simple(h, cb, thunk, &QD_slots_t::slot, text);                                                \
    }

extern "C" {

QD_result_t QD_dev_capabilities(QD_t *h, QD_done_cb cb, void *thunk) {
    return start(h, cb, thunk, false, [](QD_t *h, Args &a) {
        if (begin(h, a, h->slots.caps != nullptr, "device capabilities", nullptr)) {
            // This slot returns the capability mask itself and not a result code, so the body
            // stores it as decimal text and finishes with SUCCESS on its own.
            uint32_t caps = h->slots.caps(h);
            Q_hash_dict_insert(qd::result_dict(h), "capabilities", std::to_string(caps).c_str());
            finish(h, a, QD_RESULT_SUCCESS);
        }
    });
}

QD_result_t QD_dev_needs_reboot(QD_t *h, QD_done_cb cb, void *thunk) {
    return start(h, cb, thunk, false, [](QD_t *h, Args &a) {
        if (begin(h, a, h->slots.caps != nullptr, "needs reboot", nullptr)) {
            // The caps slot is only tested for presence and is not called; the answer is the
            // handle's own flag.
            bool needs = h->needs_reboot;
            QD_dev_log(h, QD_LOG_PARAMS, "%s", needs ? "Dev NEEDs reboot" : "Dev does NOT need reboot");
            Q_hash_dict_insert(qd::result_dict(h), "needs_reboot", needs ? "yes" : "no");
            finish(h, a, QD_RESULT_SUCCESS);
        }
    });
}

QD_result_t QD_dev_set_language(QD_t *h, QD_lang_t lang, bool transaction_only, QD_done_cb cb, void *thunk) {
    return start(
        h, cb, thunk, false,
        [&](Args &a) {
            a.num = lang;
            a.transaction_only = transaction_only;
        },
        [](QD_t *h, Args &a) {
            std::string p =
                qd::format("Setting %s language to %s", a.transaction_only ? "transaction" : "default",
                           QD_lang_to_string(a.num));
            if (!begin(h, a, h->slots.set_lang != nullptr, "set language", p)) {
                return;
            }
            {
                // The language is stored before the slot is called, because the slot gets only the
                // handle and has to find the language there. The inner block releases the lock
                // before the slot runs, so a slot that calls QD_dev_get_current_language does not
                // block on it.
                std::lock_guard<std::mutex> lk(h->lang_mutex);
                h->current_lang = static_cast<QD_lang_t>(a.num);
                if (!a.transaction_only) {
                    h->default_lang = static_cast<QD_lang_t>(a.num);
                }
            }
            finish(h, a, h->slots.set_lang(h));
        });
}

QD_result_t QD_dev_delay(QD_t *h, uint64_t ms, QD_done_cb cb, void *thunk) {
    return start(
        h, cb, thunk, false, [&](Args &a) { a.amount = ms; },
        [](QD_t *h, Args &a) {
            if (refused_closing(h, a, "delay")) {
                return;
            }
            QD_dev_log_op_start(h, "delay", "Delay for %llu ms", static_cast<unsigned long long>(a.amount));
            QD_result_t code = QD_RESULT_SUCCESS;
            // No driver slot is involved, so the body makes the state checks and pushes the
            // callback itself. A delay refused by them is answered with a null dictionary.
            if (h->op_running) {
                code = QD_RESULT_OPRUNNING;
            } else if (!h->connected) {
                code = QD_RESULT_NOTOPEN;
            }
            if (code != QD_RESULT_SUCCESS) {
                QD_dev_log_op_start_result(h, code, false);
                a.cb(code, nullptr, a.thunk);
                return;
            }
            // From here the delay counts as a running operation. Its callback is only pushed, and
            // nothing in this body calls it. The push and the flag come before the timer is
            // started, so that its expiry finds both in place.
            QD_push_cbs(h, a.cb, a.thunk);
            h->op_running = true;
            h->result = QD_RESULT_SUCCESS;
            Q_event_timer_start(h->delay_timer, a.amount);
            QD_dev_log_op_start_result(h, code, true);
        });
}

// The callback gets the load through its dictionary parameter and has to cast it back to QD_load_t
// before use; dictionary functions do not apply to it. The pointer is passed with a refusal too,
// so the callback looks at the code first.
QD_result_t QD_dev_get_ld(QD_t *h, QD_done_cb cb, void *thunk) {
    return start(
        h, cb, thunk, false, [&](Args &a) { a.is_get_ld = true; },
        [](QD_t *h, Args &a) {
            QD_dev_log_op_start(h, "Get ld", nullptr);
            QD_result_t code = QD_RESULT_SUCCESS;
            if (h->op_running) {
                code = QD_RESULT_OPRUNNING;
            } else if (!h->connected) {
                code = QD_RESULT_NOTOPEN;
            }
            // The handle keeps its load: the callback only reads it.
            a.cb(code, reinterpret_cast<Q_hash_dict_t *>(h->load), a.thunk);
            QD_dev_log_op_done(h, code, false);
        });
}

QD_result_t QD_dev_set_ld(QD_t *h, const QD_load_t *load, bool merge, QD_done_cb cb, void *thunk) {
    return start(
        h, cb, thunk, false,
        [&](Args &a) {
            // The load is duplicated during the call, so the caller keeps its own and may free it
            // once the call returns.
            a.load = QD_load_duplicate(load);
            a.merge = merge;
        },
        [](QD_t *h, Args &a) {
            QD_result_t code = QD_RESULT_SUCCESS;
            if (closing(h)) {
                code = QD_RESULT_INVALIDUSE;
            } else if (h->op_running) {
                // The running machine reads the handle's load: it must not be
                // freed or changed under it.
                code = QD_RESULT_OPRUNNING;
            } else {
                QD_dev_log(h, QD_LOG_INFO, "set ld");
                if (a.merge) {
                    if (a.load != nullptr) {
                        // A merged load stays with the record and is destroyed with it, whereas
                        // the branch below hands it over.
                        QD_load_merge(&h->load, a.load);
                    }
                } else {
                    QD_load_destroy(h->load);
                    h->load = a.load;
                    // The load now belongs to the handle; without this line the record's
                    // destructor would free it while the handle still points to it.
                    a.load = nullptr;
                }
            }
            a.cb(code, nullptr, a.thunk);
        });
}

// Works in the caller's thread, not on the loop, and so only for a handle that has no io, no
// connection and no queued start. The pointer given out is the handle's own load: the caller does
// not free it, and it goes stale once the handle's load is replaced.
QD_result_t QD_dev_get_ld_direct(QD_t *h, QD_load_t **out) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    std::lock_guard<std::mutex> lk(h->op_mutex);
    {
        std::lock_guard<std::mutex> io(h->io_mutex);
        if (h->io != nullptr || h->connected) {
            return QD_RESULT_INVALIDUSE;
        }
    }
    if (h->op_pending != nullptr) {
        return QD_RESULT_OPRUNNING;
    }
    if (out != nullptr) {
        *out = h->load;
    }
    return QD_RESULT_SUCCESS;
}

QD_result_t QD_dev_payment_begin(QD_t *h, int trantype, uint64_t amount, uint32_t interfaces,
                                 QD_status_cb status_cb, QD_extselect_cb extselect_cb, QD_done_cb cb,
                                 void *thunk) {
    return start(
        h, cb, thunk, false,
        [&](Args &a) {
            a.trantype = trantype;
            a.amount = amount;
            a.interfaces = interfaces;
            a.status_cb = status_cb;
            a.extselect_cb = extselect_cb;
        },
        [](QD_t *h, Args &a) {
            std::string p = qd::format(
                "type: %s, amount: %llu, interfaces: %s", QD_trantype_to_str(QD_LANG_EN, a.trantype),
                static_cast<unsigned long long>(a.amount), QD_interface_to_string(a.interfaces));
            if (!begin(h, a, h->slots.payment_begin != nullptr, "payment begin", p)) {
                return;
            }
            // The argument checks come after begin, so a refusal completes as an operation, with
            // its own "error" text in the callback, and not as a return value of the call.
            if (a.interfaces == 0) {
                finish(h, a, QD_RESULT_INVALIDUSE, "No interfaces selected");
                return;
            }
            // Payment start makes no such test: there a zero amount is allowed.
            if (a.amount == 0) {
                finish(h, a, QD_RESULT_INVALIDUSE, "Amount cannot be 0");
                return;
            }
            finish_keeping(h, a, h->slots.payment_begin(h, a.trantype, a.amount, a.interfaces), true);
        });
}

QD_result_t QD_dev_payment_start(QD_t *h, int trantype, uint64_t amount, bool quick_remove,
                                 uint32_t interfaces, int64_t timeout_ms, QD_status_cb status_cb,
                                 QD_extselect_cb extselect_cb, QD_done_cb cb, void *thunk) {
    return start(
        h, cb, thunk, false,
        [&](Args &a) {
            a.trantype = trantype;
            a.amount = amount;
            a.quick_remove = quick_remove;
            a.interfaces = interfaces;
            a.timeout_ms = timeout_ms;
            a.status_cb = status_cb;
            a.extselect_cb = extselect_cb;
        },
        [](QD_t *h, Args &a) {
            // A purchase of no amount only reads the card: it may be removed at once.
            if (a.amount == 0 && a.trantype == QD_TRANTYPE_PURCHASE) {
                // Changed before the log text is built, so the log shows the value that the driver
                // gets.
                a.quick_remove = true;
            }
            std::string p =
                qd::format("type: %s, amount: %llu, quick_remove: %s, interfaces: %s, timeout: %lldms",
                           QD_trantype_to_str(QD_LANG_EN, a.trantype),
                           static_cast<unsigned long long>(a.amount), yes_no(a.quick_remove),
                           QD_interface_to_string(a.interfaces), static_cast<long long>(a.timeout_ms));
            if (!begin(h, a, h->slots.payment_start != nullptr, "payment start", p)) {
                return;
            }
            if (a.interfaces == 0) {
                finish(h, a, QD_RESULT_INVALIDUSE, "No interfaces selected");
                return;
            }
            finish_keeping(
                h, a,
                h->slots.payment_start(h, a.trantype, a.amount, a.quick_remove, a.interfaces, a.timeout_ms),
                true);
        });
}

// This is queued as an ordinary start, not as a pole call: while another start still waits in the
// queue, it is refused at the call with OPRUNNING.
QD_SIMPLE_OP(QD_dev_payment_start_cancel, payment_start_cancel, "payment start cancel")

QD_result_t QD_dev_payment_continue(QD_t *h, uint64_t amount, bool is_debit, QD_status_cb status_cb,
                                    QD_extselect_cb extselect_cb, QD_done_cb cb, void *thunk) {
    return start(
        h, cb, thunk, false,
        [&](Args &a) {
            a.amount = amount;
            a.is_debit = is_debit;
            a.status_cb = status_cb;
            a.extselect_cb = extselect_cb;
        },
        [](QD_t *h, Args &a) {
            std::string p = qd::format("amount: %llu, isdebit: %s", static_cast<unsigned long long>(a.amount),
                                       yes_no(a.is_debit));
            if (!begin(h, a, h->slots.payment_continue != nullptr, "payment continue", p)) {
                return;
            }
            finish_keeping(h, a, h->slots.payment_continue(h, a.amount, a.is_debit), true);
        });
}

QD_result_t QD_dev_payment_complete(QD_t *h, const char *icc, QD_status_cb status_cb, QD_done_cb cb,
                                    void *thunk) {
    return start(
        h, cb, thunk, false,
        [&](Args &a) {
            set_text(a.t1, a.has_t1, icc);
            a.status_cb = status_cb;
        },
        [](QD_t *h, Args &a) {
            std::string p = qd::format("icc: <%zu bytes>", a.t1.size());
            if (!begin(h, a, h->slots.payment_complete != nullptr, "payment complete", p)) {
                return;
            }
            bool offline;
            if (a.t1.empty()) {
                QD_dev_log(h, QD_LOG_INFO,
                           "Complete has no icc data, assume failed to connect or quick chip");
                // Without data the driver still gets well-formed TLV: tag 8A, length 02 and the
                // value 5A33, which is "Z3". offline_code would report this as offline too, so the
                // flag is set without parsing.
                a.t1 = "8A025A33";
                offline = true;
            } else {
                offline = offline_code(h, a.t1);
            }
            QD_dev_log_tlv_str(h, QD_LOG_DETAIL, a.t1.c_str());
            finish_keeping(h, a, h->slots.payment_complete(h, a.t1.c_str(), offline), false);
        });
}

QD_SIMPLE_OP(QD_dev_nonfinancial_swipe, nonfinancial_swipe, "nonfinancial swipe")

QD_result_t QD_dev_keyed(QD_t *h, int trantype, uint64_t amount, uint32_t verify, QD_done_cb cb,
                         void *thunk) {
    return start(
        h, cb, thunk, false,
        [&](Args &a) {
            a.trantype = trantype;
            a.amount = amount;
            a.verify = verify;
        },
        [](QD_t *h, Args &a) {
            run(h, a, &QD_slots_t::keyed, "keyed",
                qd::format("trantype: %s, amount: %llu, verify: %s",
                           QD_trantype_to_str(QD_LANG_EN, a.trantype),
                           static_cast<unsigned long long>(a.amount), QD_keyedverify_to_string(a.verify)),
                a.trantype, a.amount, a.verify);
        });
}

QD_result_t QD_dev_pin(QD_t *h, const char *account, int pin_type, QD_done_cb cb, void *thunk) {
    return start(
        h, cb, thunk, false,
        [&](Args &a) {
            set_text(a.t1, a.has_t1, account);
            a.num = pin_type;
        },
        [](QD_t *h, Args &a) {
            // The log shows only the length of the account. The driver gets the text itself, or
            // null when the caller gave none.
            run(h, a, &QD_slots_t::pin, "pin",
                qd::format("account: <%zu bytes>, type: %s", a.t1.size(), QD_pin_type_to_string(a.num)),
                a.s1(), a.num);
        });
}

QD_SIMPLE_OP(QD_dev_signature, signature, "signature")

QD_result_t QD_dev_input(QD_t *h, int input_type, QD_done_cb cb, void *thunk) {
    return start(
        h, cb, thunk, false, [&](Args &a) { a.num = input_type; },
        [](QD_t *h, Args &a) {
            run(h, a, &QD_slots_t::input, "input", qd::format("type: %s", QD_inputtype_to_str(a.num)), a.num);
        });
}

QD_result_t QD_dev_cardclass(QD_t *h, uint32_t classes, QD_done_cb cb, void *thunk) {
    return start(
        h, cb, thunk, false, [&](Args &a) { a.classes = classes; },
        [](QD_t *h, Args &a) {
            std::string p = "classes: " + class_names(a.classes);
            if (!begin(h, a, h->slots.cardclass != nullptr, "card class", p)) {
                return;
            }
            if (a.classes == 0) {
                finish(h, a, QD_RESULT_INVALIDUSE, "card class selection list cannot be empty");
                return;
            }
            finish(h, a, h->slots.cardclass(h, a.classes));
        });
}

QD_result_t QD_dev_select_amount(QD_t *h, int list_type, int trantype, uint64_t amount, QD_done_cb cb,
                                 void *thunk) {
    return start(
        h, cb, thunk, false,
        [&](Args &a) {
            a.num = list_type;
            a.trantype = trantype;
            a.amount = amount;
        },
        [](QD_t *h, Args &a) {
            // List type 1 reads configuration field 1, and other types read field 2. A missing
            // field and an empty one differ: the first ends in DEVICENOTLOADED, the second reaches
            // the driver as a list without amounts.
            const char *field = QD_load_get_configfield(h->load, a.num == 1 ? 1 : 2);
            if (field == nullptr) {
                if (begin(h, a, h->slots.select_amount != nullptr, "select amount", nullptr)) {
                    finish(h, a, QD_RESULT_DEVICENOTLOADED);
                }
                return;
            }
            AmountList l = split_amounts(field);
            std::string joined;
            for (uint64_t v : l.kept) {
                joined += (joined.empty() ? "" : "|") + std::to_string(v);
            }
            std::string p = qd::format("Amounts: %s (%zu of %zu)", joined.c_str(), l.kept.size(), l.total);
            if (!begin(h, a, h->slots.select_amount != nullptr, "select amount", p)) {
                return;
            }
            Q_list_u64_t *list = Q_list_u64_create();
            for (uint64_t v : l.kept) {
                Q_list_u64_add(list, v);
            }
            // The list is only lent to the slot and is destroyed right after it returns, so a
            // driver that needs the amounts later copies them. The code is held back so that
            // finish runs once the list is gone.
            QD_result_t code = h->slots.select_amount(h, a.num, a.trantype, a.amount, list, l.allow_other);
            Q_list_u64_destroy(list);
            finish(h, a, code);
        });
}

QD_result_t QD_dev_select_from_list(QD_t *h, const char *title, const Q_list_str_t *items, QD_done_cb cb,
                                    void *thunk) {
    return start(
        h, cb, thunk, false,
        [&](Args &a) {
            set_text(a.t1, a.has_t1, title);
            // Null items become an empty list, so that case is not refused at the call but
            // answered through the callback with "List cannot be empty".
            a.items = items != nullptr ? Q_list_str_duplicate(items) : Q_list_str_create(0);
        },
        [](QD_t *h, Args &a) {
            // Only a missing title is replaced by message 94, looked up in the language current at
            // the start. An empty title given by the caller stays empty.
            if (!a.has_t1) {
                const char *t = QD_msg_to_string_dev(h, 94);
                set_text(a.t1, a.has_t1, t != nullptr ? t : "");
            }
            char *joined = Q_list_str_join(a.items, '|');
            std::string p = qd::format("title: %s, items: %s", a.t1.c_str(), joined != nullptr ? joined : "");
            Q_free(joined);
            if (!begin(h, a, h->slots.select_list != nullptr, "select list", p)) {
                return;
            }
            // A list counts as empty when it has no entries or all of them are null or empty
            // strings. One entry with text is enough, and the driver then gets the list
            // unfiltered.
            bool any = false;
            for (size_t i = 0; i < Q_list_str_count(a.items); ++i) {
                const char *it = Q_list_str_get(a.items, i);
                any = any || (it != nullptr && it[0] != '\0');
            }
            if (!any) {
                finish(h, a, QD_RESULT_INVALIDUSE, "List cannot be empty");
                return;
            }
            finish(h, a, h->slots.select_list(h, a.t1.c_str(), a.items));
        });
}

namespace {
void confirm_body(QD_t *h, Args &a) {
    // Both confirm calls end here. QD_dev_confirm leaves num at 0, so its own texts stay;
    // QD_dev_confirm_msg sets an id, and the text is looked up at the start in the language then
    // current. An id without a text leaves t1 empty, and since that call has no long text it is
    // refused below, as id 0 is.
    if (a.num != 0) {
        const char *t = QD_msg_to_string_dev(h, a.num);
        set_text(a.t1, a.has_t1, t != nullptr ? t : "");
    }
    std::string p =
        qd::format("Message: %s, Long Message: %s -- trantype: %s, amount: %llu", a.t1.c_str(), a.t2.c_str(),
                   QD_trantype_to_str(QD_LANG_EN, a.trantype), static_cast<unsigned long long>(a.amount));
    if (!begin(h, a, h->slots.confirm != nullptr, "confirm", p)) {
        return;
    }
    if (a.t1.empty() && a.t2.empty()) {
        finish(h, a, QD_RESULT_INVALIDUSE, "Confirm message cannot be empty");
        return;
    }
    finish(h, a, h->slots.confirm(h, a.s1(), a.s2(), a.trantype, a.amount));
}
} // namespace

QD_result_t QD_dev_confirm(QD_t *h, const char *text, const char *long_text, int trantype, uint64_t amount,
                           QD_done_cb cb, void *thunk) {
    return start(
        h, cb, thunk, false,
        [&](Args &a) {
            set_texts(a, text, long_text);
            a.trantype = trantype;
            a.amount = amount;
        },
        confirm_body);
}

QD_result_t QD_dev_confirm_msg(QD_t *h, int msg_id, int trantype, uint64_t amount, QD_done_cb cb,
                               void *thunk) {
    return start(
        h, cb, thunk, false,
        [&](Args &a) {
            a.num = msg_id;
            a.trantype = trantype;
            a.amount = amount;
        },
        confirm_body);
}

QD_result_t QD_dev_load_e2e_keys(QD_t *h, const char *package, bool reload, QD_done_cb cb, void *thunk) {
    return start(
        h, cb, thunk, false,
        [&](Args &a) {
            set_text(a.t1, a.has_t1, package);
            a.reload = reload;
        },
        [](QD_t *h, Args &a) {
            run(h, a, &QD_slots_t::e2e_load, "e2e load",
                qd::format("Package: <%zu bytes>, reload: %s", a.t1.size(), yes_no(a.reload)), a.s1(),
                a.reload);
        });
}

QD_result_t QD_dev_load_ms_keys(QD_t *h, const char *pin_key, const char *mac_key, const char *data_key,
                                QD_done_cb cb, void *thunk) {
    return start(
        h, cb, thunk, false,
        [&](Args &a) {
            set_texts(a, pin_key, mac_key, data_key);
            // A wrong length is refused with INVALIDUSE before anything is queued: 16 characters
            // or none pass, 15 do not.
            return key_len_ok(pin_key) && key_len_ok(mac_key);
        },
        [](QD_t *h, Args &a) {
            run(h, a, &QD_slots_t::ms_key_load, "master/session key load",
                qd::format("pin: <%zu bytes>, mac: <%zu byte>, dec: <%zu bytes>", a.t1.size(), a.t2.size(),
                           a.t3.size()),
                a.s1(), a.s2(), a.s3());
        });
}

QD_result_t QD_dev_macgen(QD_t *h, const char *key, const char *data, bool enhanced, QD_done_cb cb,
                          void *thunk) {
    return start(
        h, cb, thunk, false,
        [&](Args &a) {
            set_texts(a, key, data);
            a.enhanced = enhanced;
            // MAC data is required, so null and empty data are both refused at the call.
            return len_of(data) != 0;
        },
        [](QD_t *h, Args &a) {
            run(h, a, &QD_slots_t::mac_generate, "MAC generate",
                qd::format("key: <%zu bytes>, macdata: <%zu bytes>, enhanced: %s", a.t1.size(), a.t2.size(),
                           a.enhanced ? "TRUE" : "FALSE"),
                a.s1(), a.s2(), a.enhanced);
        });
}

QD_result_t QD_dev_macverify(QD_t *h, const char *key, const char *data, const char *mac, QD_done_cb cb,
                             void *thunk) {
    return start(
        h, cb, thunk, false,
        [&](Args &a) {
            set_texts(a, key, data, mac);
            // Data and MAC must both have text, while the key may be left out; a null key then
            // reaches the driver as null.
            return key_len_ok(key) && len_of(data) != 0 && len_of(mac) != 0;
        },
        [](QD_t *h, Args &a) {
            run(h, a, &QD_slots_t::mac_verify, "MAC verify",
                qd::format("key: <%zu bytes>, macdata: <%zu bytes>, mac: <%zu bytes>", a.t1.size(),
                           a.t2.size(), a.t3.size()),
                a.s1(), a.s2(), a.s3());
        });
}

namespace {
void display_body(QD_t *h, Args &a) {
    // Zero marks a plain text from QD_dev_display_string; anything else is a message id. An id
    // with no text gives an empty string and not null, so the driver can still tell it from a text
    // the caller left out.
    if (a.num != 0) {
        const char *t = QD_msg_to_string_dev(h, a.num);
        set_text(a.t1, a.has_t1, t != nullptr ? t : "");
    }
    run(h, a, &QD_slots_t::display_string, "display string", qd::format("Message: %s", a.t1.c_str()), a.s1());
}
} // namespace

QD_result_t QD_dev_display_string(QD_t *h, const char *text, QD_done_cb cb, void *thunk) {
    return start(
        h, cb, thunk, false, [&](Args &a) { set_text(a.t1, a.has_t1, text); }, display_body);
}

QD_result_t QD_dev_display_message(QD_t *h, int msg_id, QD_done_cb cb, void *thunk) {
    // Id 0 is turned into -1 because display_body takes 0 to mean that no id was given and would
    // pass on a null text.
    return start(
        h, cb, thunk, false, [&](Args &a) { a.num = msg_id != 0 ? msg_id : -1; }, display_body);
}

QD_result_t QD_dev_display_approval(QD_t *h, uint32_t card_type, QD_done_cb cb, void *thunk) {
    return start(
        h, cb, thunk, false, [&](Args &a) { a.card_type = card_type; },
        [](QD_t *h, Args &a) {
            run(h, a, &QD_slots_t::display_approval, "display approval",
                qd::format("Cardtype: %s", QD_cardtype_to_str(a.card_type)), a.card_type);
        });
}

QD_result_t QD_dev_upload_file(QD_t *h, const char *path, const char *device_name, QD_done_cb cb,
                               void *thunk) {
    return start(
        h, cb, thunk, false,
        [&](Args &a) {
            set_texts(a, path, device_name);
            return path != nullptr;
        },
        [](QD_t *h, Args &a) {
            std::string p = qd::format("filename: %s, filename (device): %s", a.t1.c_str(), a.t2.c_str());
            if (!begin(h, a, h->slots.upload_file != nullptr, "upload file", p)) {
                return;
            }
            std::string why;
            // The file is opened only after begin has agreed, so a refused start does not touch
            // it. It is read on the loop, which waits for the disk meanwhile. The read failures
            // all answer NOTFOUND; the "error" text tells a missing file from one that is too
            // large or unreadable.
            if (!read_upload(a.t1.c_str(), a.data, why)) {
                QD_dev_log(h, QD_LOG_ERROR, "%s: %s", why.c_str(), a.t1.c_str());
                finish(h, a, QD_RESULT_NOTFOUND, why.c_str());
                return;
            }
            finish(h, a, h->slots.upload_file(h, a.data.data(), a.data.size(), a.s2()));
        });
}

QD_result_t QD_dev_upload_file_data(QD_t *h, const void *data, size_t len, const char *device_name,
                                    QD_done_cb cb, void *thunk) {
    return start(
        h, cb, thunk, false,
        [&](Args &a) {
            set_text(a.t2, a.has_t2, device_name);
            return set_data(a, data, len);
        },
        [](QD_t *h, Args &a) {
            run(h, a, &QD_slots_t::upload_file, "upload file data",
                qd::format("Data len: %zu bytes, filename (device): %s", a.data.size(), a.t2.c_str()),
                a.data.data(), a.data.size(), a.s2());
        });
}

QD_result_t QD_dev_print(QD_t *h, const void *data, size_t len, QD_done_cb cb, void *thunk) {
    // Empty data is let through to the driver; only a length without a pointer is refused at the
    // call.
    return start(
        h, cb, thunk, false, [&](Args &a) { return set_data(a, data, len); },
        [](QD_t *h, Args &a) {
            run(h, a, &QD_slots_t::print, "print", qd::format("Data len: %zu bytes", a.data.size()),
                a.data.data(), a.data.size());
        });
}

QD_SIMPLE_OP(QD_dev_info, info, "device info")

QD_SIMPLE_OP(QD_dev_condition, condition, "condition")

QD_SIMPLE_OP(QD_dev_loas, loas, "loas")

QD_result_t QD_dev_set_datetime(QD_t *h, QD_done_cb cb, void *thunk) {
    return start(h, cb, thunk, false, [](QD_t *h, Args &a) {
        // The time is read when the start runs, not at the call, so a wait in the queue does not
        // make the device's clock late.
        int64_t now = Q_time();
        run(h, a, &QD_slots_t::set_datetime, "Set datetime",
            qd::format("ts: %lld", static_cast<long long>(now)), now);
    });
}

QD_SIMPLE_OP(QD_dev_get_loadidentifier, get_loadid, "get device load identifier")

QD_result_t QD_dev_load(QD_t *h, bool full, QD_done_cb cb, void *thunk) {
    return start(
        h, cb, thunk, false, [&](Args &a) { a.full = full; },
        [](QD_t *h, Args &a) {
            run(h, a, &QD_slots_t::load, "device load", qd::format("Full load: %s", yes_no(a.full)), a.full);
        });
}

QD_SIMPLE_OP(QD_dev_get_credentials, get_credentials, "get credentials")

QD_SIMPLE_OP(QD_dev_remove_card, remove_card, "remove card")

QD_SIMPLE_OP(QD_dev_read_barcode, read_barcode, "read barcode")

QD_SIMPLE_OP(QD_dev_cashdrawer_open, cashdrawer_open, "open cash drawer")

QD_SIMPLE_OP(QD_dev_reset_state, reset_state, "Clear state")

QD_SIMPLE_OP(QD_dev_heartbeat, heartbeat, "heartbeat")

QD_result_t QD_dev_update_pole(QD_t *h, const char *text, QD_done_cb cb, void *thunk) {
    return start(
        h, cb, thunk, true, [&](Args &a) { set_text(a.t1, a.has_t1, text); },
        [](QD_t *h, Args &a) {
            // Unlike the ordinary starts, this answers a closing handle with INVALIDUSE, and its
            // callback gets a null dictionary in each case, so the code is all the caller learns.
            QD_result_t code;
            if (closing(h)) {
                code = QD_RESULT_INVALIDUSE;
            } else {
                QD_dev_log(h, QD_LOG_INFO, "Update pole display: %s", a.t1.c_str());
                // No operation is pushed: a running operation goes on untouched.
                code = h->slots.update_pole != nullptr ? h->slots.update_pole(h, a.s1())
                                                       : QD_RESULT_FUNCNOTSUPPORTED;
            }
            a.cb(code, nullptr, a.thunk);
        });
}

QD_result_t QD_dev_update_extselect(QD_t *h, const char *text, QD_done_cb cb, void *thunk) {
    return start(
        h, cb, thunk, true, [&](Args &a) { set_text(a.t1, a.has_t1, text); },
        [](QD_t *h, Args &a) {
            if (closing(h)) {
                a.cb(QD_RESULT_INVALIDUSE, nullptr, a.thunk);
                return;
            }
            QD_dev_log(h, QD_LOG_INFO, "Update customer input: %s", a.t1.c_str());
            // Stored before the machine is queued to run, so that its next step finds the answer.
            // QD_extselect_update clears it again when it makes a new request.
            h->customer_input = a.t1;
            // The customer's answer came for the operation: like a read, it
            // ends a pause the machine waits out.
            if (h->sm != nullptr && h->delay_running && !h->delay_expired) {
                // With the timer stopped its expiry can no longer end the pause, so
                // delay_interrupted records that the pause was cut short. Without a machine, or
                // with the pause already over, there is nothing to interrupt.
                Q_event_timer_stop(h->delay_timer);
                h->delay_interrupted = true;
            }
            QD_enqueue_run_sm(h);
            a.cb(QD_RESULT_SUCCESS, nullptr, a.thunk);
        });
}

// False means that there is no selection callback to ask. True means only that the request, or its
// withdrawal, was handed to the host; the customer's choice arrives later through
// QD_dev_update_extselect.
bool QD_extselect_update(QD_t *h, int type, const Q_hash_dict_t *selections) {
    if (h == nullptr || h->extselect_cb == nullptr) {
        return false;
    }
    // An answer to an earlier request must not be taken for an answer to this one. The text is
    // wiped before it is cleared, since clear alone leaves the bytes in memory.
    wipe(h->customer_input);
    h->customer_input.clear();
    // Type 0 or a request without choices withdraws the earlier one, which the host sees as a null
    // text.
    if (type == 0 || selections == nullptr || Q_hash_dict_count(selections) == 0) {
        QD_dev_log(h, QD_LOG_DEBUG, "Cleared external customer selection request");
        h->extselect_cb(nullptr, h->extselect_thunk);
        return true;
    }
    // The host gets one object of the form {"title": "Pick", "request": [{"id": "1", "name":
    // "First"}]}, with the dictionary's keys as ids and its values as names, in the dictionary's
    // own order.
    Q_json_t *root = Q_json_node_create(Q_JSON_OBJECT);
    const char *title = QD_extselect_title_str(QD_dev_get_current_language(h), type);
    Q_json_set_str(root, "title", title != nullptr ? title : "");
    Q_json_t *arr = Q_json_node_create(Q_JSON_ARRAY);
    for (size_t i = 0; i < Q_hash_dict_count(selections); ++i) {
        Q_json_t *o = Q_json_node_create(Q_JSON_OBJECT);
        Q_json_set_str(o, "id", Q_hash_dict_key_at(selections, i));
        Q_json_set_str(o, "name", Q_hash_dict_value_at(selections, i));
        Q_json_append(arr, o);
    }
    Q_json_set(root, "request", arr);
    char *text = Q_json_write(root, 0);
    Q_json_destroy(root);
    QD_dev_log(h, QD_LOG_DEBUG, "Request external customer selection for %s: %s", QD_extselect_to_str(type),
               text != nullptr ? text : "");
    // The text is freed right after the callback returns, so the host copies what it wants to
    // keep.
    h->extselect_cb(text, h->extselect_thunk);
    Q_free(text);
    return true;
}

// The text [{"data":"AB"},{"data":"CD"}] is joined to ABCD and returned in Base64 as QUJDRA==.
// Text that is not a JSON array gives null, and so does an array with an encrypted part, even when
// other parts are plain. The result is newly allocated and passes to the caller.
char *QD_macdata_enhance_to_basic(const char *json) {
    if (json == nullptr) {
        return nullptr;
    }
    Q_json_t *root = Q_json_read(json, static_cast<size_t>(-1), 0, nullptr, 0, nullptr, nullptr);
    if (root == nullptr || Q_json_type(root) != Q_JSON_ARRAY) {
        Q_json_destroy(root);
        return nullptr;
    }
    std::string joined;
    bool ok = true;
    for (size_t i = 0; i < Q_json_count(root) && ok; ++i) {
        Q_json_t *e = Q_json_at(root, i);
        // "encrypted" as a boolean or as a true word ("true", "yes"): either
        // way the part is no plain MAC data.
        if (Q_str_istrue(Q_json_get_text(e, "encrypted"))) {
            ok = false;
            break;
        }
        // An element without "data" is passed over and does not spoil the result.
        const char *d = Q_json_get_text(e, "data");
        if (d != nullptr) {
            joined += d;
        }
    }
    Q_json_destroy(root);
    char *out = ok ? Q_bincodec_encode_alloc(Q_BINCODEC_BASE64, joined.data(), joined.size(), 0) : nullptr;
    // The joined data is wiped whether or not it was encoded, so a refused array leaves none of it
    // in this buffer either.
    wipe(joined);
    return out;
}

} // extern "C"

#undef QD_SIMPLE_OP
