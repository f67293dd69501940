// The operation calls over a recording fake driver: arguments reach the
// driver's slot, refusals at the call and on the loop, the queue of one
// start at a time, cancel, time-out, delay, pole updates, amount lists, the
// offline rule, status and selection reports, and the write path.
#include "support/kestrix_fixture.h"
#include <q_test_clock.h>

#include <corlane/list.h>

#include <cstdio>
#include <functional>
#include <unistd.h>

using kt::Calls;

namespace {

// ---- the recording driver ----

struct Recorder {
    // Guards seen, which slots append to on the handle's loop while the test thread reads it. wait
    // and answer are atomics instead, because a test flips them from its own thread without taking
    // this lock.
    std::mutex m;
    std::vector<std::string> seen;
    std::atomic<bool> wait{false}; // slots leave a machine that waits
    std::atomic<int> answer{QD_RESULT_SUCCESS};
    // Called by nearly all the slots below. The text goes in first, under the lock. Then, if the
    // slot is to succeed and wait is set, the handle is left with a machine that waits and a
    // dictionary entry "mark" by which tests recognize the running operation. With an error in
    // answer no machine is left, so a refused start has nothing to run.
    void note(QD_t *h, const std::string &s) {
        {
            std::lock_guard<std::mutex> lk(m);
            seen.push_back(s);
        }
        if (wait && answer == QD_RESULT_SUCCESS) {
            h->sm = kt::waiting_machine();
            Q_hash_dict_insert(h->result_dict, "mark", "running");
        }
    }
    // Returns a copy taken under the lock. With nothing recorded it gives an empty string, which
    // fails a comparison in the test instead of calling back() on an empty vector.
    std::string last() {
        std::lock_guard<std::mutex> lk(m);
        return seen.empty() ? "" : seen.back();
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(m);
        return seen.size();
    }
};
// One recorder for the whole program: the slots are plain function pointers made from lambdas
// without captures, so they have no way to carry a reference to a test's own object. It outlives a
// single test, which is why SetUp clears it.
Recorder &rec() {
    static Recorder r;
    return r;
}

// Writes a null pointer as "(null)" so that the expected texts can tell it from an empty string: a
// confirm without a list title gives "confirm:OK?,(null),1,10", while an empty MAC key gives
// "ms_key_load:0123456789ABCDEF,,DK".
std::string s(const char *t) {
    return t != nullptr ? t : "(null)";
}
// For unsigned values, flags and small positive ints; a bool comes out as 0 or 1. A negative
// number would wrap, -1 becoming 18446744073709551615, so signed arguments such as the payment
// time-out go through std::to_string directly.
std::string n(uint64_t v) {
    return std::to_string(v);
}
// Records first and answers second, so a start that the driver refuses still shows up in the
// recorder. Slots that end in this helper follow rec().answer, which is how a test makes the
// driver fail.
QD_result_t note(QD_t *h, const std::string &what) {
    rec().note(h, what);
    return static_cast<QD_result_t>(rec().answer.load());
}

// For slots that take nothing but the handle. The recorded text is the slot's own name, turned
// into a string by the preprocessor, so renaming a slot here also changes the text that all_ops
// expects.
#define SLOT0(name) [](QD_t *h) { return note(h, #name); }

// The fake driver's set-up runs first and the recording slots are stored after it, so they win
// wherever both fill the same slot. Moving the call to the end could put the fake's slots back
// over these.
bool rec_create(QD_t *h) {
    kt::fake_create(h);
    QD_slots_t &sl = h->slots;
    // Returns a capability mask and not a result code, so it ignores rec().answer. The value comes
    // back to the caller in decimal: 0x1234 is 4096 + 512 + 48 + 4 = 4660.
    sl.caps = [](QD_t *h) -> uint32_t {
        rec().note(h, "caps");
        return 0x1234;
    };
    // The languages are not arguments; the slot reads them from the handle. The recorded text
    // therefore also shows that the call had stored the new language before the driver was asked:
    // setting language 3 for one transaction gives "set_lang:3,1", with the default left at 1.
    sl.set_lang = [](QD_t *h) {
        return note(h, "set_lang:" + n(h->current_lang) + "," + n(h->default_lang));
    };
    sl.payment_begin = [](QD_t *h, int t, uint64_t a, uint32_t i) {
        return note(h, "payment_begin:" + n(t) + "," + n(a) + "," + n(i));
    };
    sl.payment_start = [](QD_t *h, int t, uint64_t a, bool q, uint32_t i, int64_t to) {
        return note(h, "payment_start:" + n(t) + "," + n(a) + "," + n(q) + "," + n(i) + "," +
                           std::to_string(to));
    };
    sl.payment_start_cancel = SLOT0(payment_start_cancel);
    sl.payment_continue = [](QD_t *h, uint64_t a, bool d) {
        return note(h, "payment_continue:" + n(a) + "," + n(d));
    };
    sl.payment_complete = [](QD_t *h, const char *icc, bool off) {
        return note(h, "payment_complete:" + s(icc) + "," + n(off));
    };
    sl.nonfinancial_swipe = SLOT0(nonfinancial_swipe);
    sl.keyed = [](QD_t *h, int t, uint64_t a, uint32_t v) {
        return note(h, "keyed:" + n(t) + "," + n(a) + "," + n(v));
    };
    sl.pin = [](QD_t *h, const char *acct, int t) { return note(h, "pin:" + s(acct) + "," + n(t)); };
    sl.signature = SLOT0(signature);
    sl.input = [](QD_t *h, int t) { return note(h, "input:" + n(t)); };
    sl.cardclass = [](QD_t *h, uint32_t c) { return note(h, "cardclass:" + n(c)); };
    // Writes the amounts as a list joined by bars inside brackets, so an empty list reads "[]" and
    // differs from a list holding one zero, "[0]". The final number is the flag that offers a free
    // amount.
    sl.select_amount = [](QD_t *h, int lt, int tt, uint64_t a, const Q_list_u64_t *l, bool other) {
        std::string list;
        for (size_t i = 0; i < Q_list_u64_count(l); ++i) {
            uint64_t v = 0;
            Q_list_u64_get(l, i, &v);
            list += (i ? "|" : "") + n(v);
        }
        return note(h, "select_amount:" + n(lt) + "," + n(tt) + "," + n(a) + ",[" + list + "]," + n(other));
    };
    sl.select_list = [](QD_t *h, const char *title, const Q_list_str_t *items) {
        // The joined text is allocated by the library and must go back through Q_free. The record
        // is built before that, so r holds its own copy when j is released.
        char *j = Q_list_str_join(items, '|');
        std::string r = "select_list:" + s(title) + ",[" + s(j) + "]";
        Q_free(j);
        return note(h, r);
    };
    sl.confirm = [](QD_t *h, const char *t, const char *lt, int tt, uint64_t a) {
        return note(h, "confirm:" + s(t) + "," + s(lt) + "," + n(tt) + "," + n(a));
    };
    sl.e2e_load = [](QD_t *h, const char *p, bool r) { return note(h, "e2e_load:" + s(p) + "," + n(r)); };
    sl.ms_key_load = [](QD_t *h, const char *p, const char *m, const char *d) {
        return note(h, "ms_key_load:" + s(p) + "," + s(m) + "," + s(d));
    };
    sl.mac_generate = [](QD_t *h, const char *k, const char *d, bool e) {
        return note(h, "mac_generate:" + s(k) + "," + s(d) + "," + n(e));
    };
    sl.mac_verify = [](QD_t *h, const char *k, const char *d, const char *m) {
        return note(h, "mac_verify:" + s(k) + "," + s(d) + "," + s(m));
    };
    sl.display_string = [](QD_t *h, const char *t) { return note(h, "display_string:" + s(t)); };
    sl.display_approval = [](QD_t *h, uint32_t c) { return note(h, "display_approval:" + n(c)); };
    // Keeps the full length but at most the first four bytes, so the upload of 10485760 bytes can
    // be recorded in a short line. Shorter data is taken whole; reading four bytes regardless
    // would run past its end.
    sl.upload_file = [](QD_t *h, const uint8_t *d, size_t len, const char *name) {
        std::string head(reinterpret_cast<const char *>(d), len < 4 ? len : 4);
        return note(h, "upload_file:" + n(len) + "," + head + "," + s(name));
    };
    sl.print = [](QD_t *h, const uint8_t *d, size_t len) {
        return note(h, "print:" + std::string(reinterpret_cast<const char *>(d), len));
    };
    sl.info = SLOT0(info);
    sl.condition = SLOT0(condition);
    sl.loas = SLOT0(loas);
    sl.set_datetime = [](QD_t *h, int64_t ts) { return note(h, "set_datetime:" + std::to_string(ts)); };
    sl.get_loadid = SLOT0(get_loadid);
    sl.load = [](QD_t *h, bool full) { return note(h, "load:" + n(full)); };
    sl.get_credentials = SLOT0(get_credentials);
    sl.remove_card = SLOT0(remove_card);
    sl.reset_state = SLOT0(reset_state);
    // Goes round note() on purpose. A pole update may run beside another operation, and note()
    // with wait set would replace that operation's machine and write into its dictionary. So this
    // slot takes the recorder's lock itself, leaves the handle alone and reports success whatever
    // rec().answer says.
    sl.update_pole = [](QD_t *h, const char *t) {
        std::lock_guard<std::mutex> lk(rec().m);
        rec().seen.push_back("update_pole:" + s(t));
        (void)h;
        return QD_RESULT_SUCCESS;
    };
    sl.read_barcode = SLOT0(read_barcode);
    sl.cashdrawer_open = SLOT0(cashdrawer_open);
    sl.heartbeat = SLOT0(heartbeat);
    return true;
}

// Holds the handle's loop until released, so starts stay queued.
struct Blocker {
    std::promise<void> release;
    std::promise<void> entered;
    // Returns once the loop thread is inside the task, so whatever the test queues from then on
    // stays queued until done(). It must be built on a thread other than the loop's: there the
    // wait for entered would keep the task from ever running.
    explicit Blocker(Q_event_t *loop) {
        Q_event_queue_task(
            loop,
            [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
                auto *b = static_cast<Blocker *>(a);
                // Taken before the test may go on and drop the blocker.
                std::future<void> go = b->release.get_future();
                b->entered.set_value();
                go.wait();
            },
            this);
        entered.get_future().wait();
    }
    // To be called once per blocker, since setting a promise a second time throws. The usual
    // pattern is a block in which the calls are queued, then done(), and the waits for their
    // callbacks after the block.
    void done() { release.set_value(); }
};

class Ops : public kt::LoopTest {
  protected:
    kt::Backend backend;
    // Null while there is nothing for TearDown to destroy. A test that destroys the handle itself
    // has to set this back to null, or it would be destroyed twice.
    QD_t *h = nullptr;

    // Clears what the previous test left in the shared recorder, then registers the recording
    // driver and the scripted connection. Both registrations come before a test calls open(),
    // which needs them to reach this driver and this backend.
    void SetUp() override {
        kt::LoopTest::SetUp();
        {
            std::lock_guard<std::mutex> lk(rec().m);
            rec().seen.clear();
        }
        rec().wait = false;
        rec().answer = QD_RESULT_SUCCESS;
        QD_test_set_driver(QD_DEV_TYPE_INGENICO_RBA, rec_create, 0x3ff);
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", kt::Backend::cb, &backend);
    }
    // The handle goes first, while the backend it was opened over is still registered. The
    // registration is then taken back because it points at a member of this fixture, which is
    // about to end.
    void TearDown() override {
        if (h != nullptr) {
            destroy(h);
        }
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", nullptr, nullptr);
        kt::LoopTest::TearDown();
    }

    void open(const QD_load_t *load = nullptr) { open_ip(h, load); }

    // Issues a call and waits for its callback.
    Calls::Call run(const std::function<QD_result_t(QD_done_cb, void *)> &call) {
        // The collector lives on this stack frame and its address is the callback's tag, so the
        // function waits for the callback before it reads the result. A call refused at once
        // yields a stand-alone answer with code NONE, because at(0) would have no entry to read.
        Calls c;
        QD_result_t r = call(Calls::cb, &c);
        EXPECT_EQ(r, QD_RESULT_SUCCESS);
        if (r != QD_RESULT_SUCCESS || !c.wait(1)) {
            return Calls::Call{QD_RESULT_NONE, "no callback", ""};
        }
        return c.at(0);
    }

    // Starts an operation whose slot leaves a waiting machine and marks the
    // result dictionary; answers once its machine waits.
    void start_running(Calls &op) {
        // Set before the call, because the slot reads it on the loop some time later. The counter
        // of entered waits is likewise read before the call: read afterwards, it might already
        // include this operation's wait, and the loop below would spin forever.
        rec().wait = true;
        int before = kt::waits_entered();
        ASSERT_EQ(QD_dev_info(h, Calls::cb, &op), QD_RESULT_SUCCESS);
        while (kt::waits_entered() == before) {
            std::this_thread::yield();
        }
        // Turned off only after the machine waits, so that this operation keeps its machine while
        // later ones finish in their slot. A test that wants a second waiting operation has to
        // call start_running again.
        rec().wait = false;
    }

    // Packs result code, dictionary mark and presence of a machine into one string, such as
    // "SUCCESS:running:sm". Tests take it before and after a call that must not disturb the
    // running operation and compare the two. It reads the fields on the loop, where operations
    // change them.
    std::string running_state() {
        std::string out;
        on_loop(h, [&] {
            out = std::string(QD_result_to_str(h->result)) + ":" +
                  (h->result_dict != nullptr ? s(Q_hash_dict_get(h->result_dict, "mark")) : "no dict") + ":" +
                  (h->sm != nullptr ? "sm" : "no sm");
        });
        return out;
    }
};

// One public call with fixed arguments and the text the recorder must hold last once it has run.
// Handle, callback and tag stay open, so the same table also serves for the null handle, the
// missing callback and the closed handle.
struct OpCase {
    const char *name;
    std::function<QD_result_t(QD_t *, QD_done_cb, void *)> call;
    std::string expect;
};

// The order matters at the end: the two language calls change the texts that the message and
// default title entries expect, so new entries belong above them. An unknown message number is not
// refused but shows an empty string, as the entry for message 999 states.
std::vector<OpCase> all_ops() {
    // Static because the lambda that reads it has no captures and runs long after this function
    // has returned.
    static const char *items_c[] = {"one", "two"};
    return {
        {"capabilities", [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_capabilities(h, cb, t); },
         "caps"},
        {"payment begin",
         [](QD_t *h, QD_done_cb cb, void *t) {
             return QD_dev_payment_begin(h, 2, 1234, 6, nullptr, nullptr, cb, t);
         },
         "payment_begin:2,1234,6"},
        {"payment start",
         [](QD_t *h, QD_done_cb cb, void *t) {
             return QD_dev_payment_start(h, 1, 500, false, 7, 30000, nullptr, nullptr, cb, t);
         },
         "payment_start:1,500,0,7,30000"},
        {"payment start, purchase of 0",
         [](QD_t *h, QD_done_cb cb, void *t) {
             // The flag is passed as false yet the slot receives 1: with type 1 and an amount of 0
             // the call switches it on by itself. The next entry shows the limit of the rule,
             // since type 2 with an amount of 0 keeps the flag at 0. The time-out of -1 arrives
             // unchanged.
             return QD_dev_payment_start(h, 1, 0, false, 2, -1, nullptr, nullptr, cb, t);
         },
         "payment_start:1,0,1,2,-1"},
        {"payment start, refund of 0",
         [](QD_t *h, QD_done_cb cb, void *t) {
             return QD_dev_payment_start(h, 2, 0, false, 2, 0, nullptr, nullptr, cb, t);
         },
         "payment_start:2,0,0,2,0"},
        {"payment start cancel",
         [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_payment_start_cancel(h, cb, t); },
         "payment_start_cancel"},
        {"payment continue",
         [](QD_t *h, QD_done_cb cb, void *t) {
             return QD_dev_payment_continue(h, 99, true, nullptr, nullptr, cb, t);
         },
         "payment_continue:99,1"},
        {"payment complete",
         [](QD_t *h, QD_done_cb cb, void *t) {
             return QD_dev_payment_complete(h, "8A023030", nullptr, cb, t);
         },
         "payment_complete:8A023030,0"},
        {"nonfinancial swipe",
         [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_nonfinancial_swipe(h, cb, t); },
         "nonfinancial_swipe"},
        {"keyed", [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_keyed(h, 1, 250, 5, cb, t); },
         "keyed:1,250,5"},
        {"pin", [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_pin(h, "4111111111111111", 1, cb, t); },
         "pin:4111111111111111,1"},
        {"pin without account",
         [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_pin(h, nullptr, 2, cb, t); }, "pin:(null),2"},
        {"signature", [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_signature(h, cb, t); },
         "signature"},
        {"input", [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_input(h, 7, cb, t); }, "input:7"},
        {"card class", [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_cardclass(h, 0x13, cb, t); },
         "cardclass:19"},
        {"select from list",
         [](QD_t *h, QD_done_cb cb, void *t) {
             Q_list_str_t *l = Q_list_str_create(0);
             for (const char *i : items_c) {
                 Q_list_str_add(l, i);
             }
             QD_result_t r = QD_dev_select_from_list(h, "Pick", l, cb, t);
             Q_list_str_destroy(l); // the call keeps its own copy
             return r;
         },
         "select_list:Pick,[one|two]"},
        {"select from list, default title",
         [](QD_t *h, QD_done_cb cb, void *t) {
             Q_list_str_t *l = Q_list_str_create(0);
             Q_list_str_add(l, "x");
             // A null title is replaced by a default text before the slot sees it, whereas the
             // null second text of the confirm entry below is passed through as null.
             QD_result_t r = QD_dev_select_from_list(h, nullptr, l, cb, t);
             Q_list_str_destroy(l);
             return r;
         },
         "select_list:SELECT ITEM,[x]"},
        {"confirm",
         [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_confirm(h, "OK?", nullptr, 1, 10, cb, t); },
         "confirm:OK?,(null),1,10"},
        {"confirm message",
         [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_confirm_msg(h, 70, 1, 5, cb, t); },
         "confirm:AMOUNT OK?,(null),1,5"},
        {"e2e keys",
         [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_load_e2e_keys(h, "PKG", true, cb, t); },
         "e2e_load:PKG,1"},
        {"master/session keys",
         [](QD_t *h, QD_done_cb cb, void *t) {
             // Covers three kinds of key in one call: 16 characters are accepted, an empty key is
             // passed on as empty, and the third key has no fixed length. The refusals for keys of
             // 15 and 17 characters are in RefusalsAtTheCallNeverCallBack.
             return QD_dev_load_ms_keys(h, "0123456789ABCDEF", "", "DK", cb, t);
         },
         "ms_key_load:0123456789ABCDEF,,DK"},
        {"MAC generate",
         [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_macgen(h, "K1", "data", true, cb, t); },
         "mac_generate:K1,data,1"},
        {"MAC verify",
         [](QD_t *h, QD_done_cb cb, void *t) {
             return QD_dev_macverify(h, "FEDCBA9876543210", "data", "MAC", cb, t);
         },
         "mac_verify:FEDCBA9876543210,data,MAC"},
        {"display string",
         [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_display_string(h, "Hi", cb, t); },
         "display_string:Hi"},
        {"display message",
         [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_display_message(h, 96, cb, t); },
         "display_string:PLEASE SIGN"},
        {"display unknown message",
         [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_display_message(h, 999, cb, t); },
         "display_string:"},
        {"display approval",
         [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_display_approval(h, 4, cb, t); },
         "display_approval:4"},
        {"upload data",
         [](QD_t *h, QD_done_cb cb, void *t) {
             // The length is given by hand because the data is binary: P, K, the bytes 3 and 4,
             // and two letters make 6. The recorder shows the first four of them.
             return QD_dev_upload_file_data(h, "PK\3\4xx", 6, "f.zip", cb, t);
         },
         "upload_file:6,PK\3\4,f.zip"},
        {"print", [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_print(h, "receipt", 7, cb, t); },
         "print:receipt"},
        {"info", [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_info(h, cb, t); }, "info"},
        {"condition", [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_condition(h, cb, t); },
         "condition"},
        {"loas", [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_loas(h, cb, t); }, "loas"},
        {"load identifier",
         [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_get_loadidentifier(h, cb, t); }, "get_loadid"},
        {"load", [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_load(h, true, cb, t); }, "load:1"},
        {"credentials", [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_get_credentials(h, cb, t); },
         "get_credentials"},
        {"remove card", [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_remove_card(h, cb, t); },
         "remove_card"},
        {"read barcode", [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_read_barcode(h, cb, t); },
         "read_barcode"},
        {"cash drawer", [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_cashdrawer_open(h, cb, t); },
         "cashdrawer_open"},
        {"reset state", [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_reset_state(h, cb, t); },
         "reset_state"},
        {"heartbeat", [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_heartbeat(h, cb, t); },
         "heartbeat"},
        {"pole", [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_update_pole(h, "1.00", cb, t); },
         "update_pole:1.00"},
        // Last: they change the language of the texts above.
        {"set language",
         [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_set_language(h, QD_LANG_FR, false, cb, t); },
         "set_lang:1,1"},
        {"set transaction language",
         [](QD_t *h, QD_done_cb cb, void *t) { return QD_dev_set_language(h, QD_LANG_DE, true, cb, t); },
         "set_lang:3,1"},
    };
}

// run() waits for the callback before last() is read, so the record seen is that of the call just
// made. The handle is shared by the whole table, so an entry that left it busy would also make the
// next one fail.
TEST_F(Ops, EveryCallReachesItsSlotWithItsArguments) {
    open();
    for (const OpCase &c : all_ops()) {
        SCOPED_TRACE(c.name);
        Calls::Call r = run([&](QD_done_cb cb, void *t) { return c.call(h, cb, t); });
        EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        EXPECT_EQ(rec().last(), c.expect);
    }
    // The capabilities and the reboot mark come back as result keys.
    Calls::Call caps = run([&](QD_done_cb cb, void *t) { return QD_dev_capabilities(h, cb, t); });
    EXPECT_NE(caps.dict.find("capabilities=4660;"), std::string::npos) << caps.dict;
    // Set through the loop because the handle's fields belong to it; the call below merely reports
    // the mark.
    on_loop(h, [&] { h->needs_reboot = true; });
    Calls::Call nr = run([&](QD_done_cb cb, void *t) { return QD_dev_needs_reboot(h, cb, t); });
    EXPECT_NE(nr.dict.find("needs_reboot=yes;"), std::string::npos) << nr.dict;
    // The time is taken on the loop, from the library's clock.
    Q_clock_set_manual(1700000000000);
    EXPECT_EQ(run([&](QD_done_cb cb, void *t) { return QD_dev_set_datetime(h, cb, t); }).code,
              QD_RESULT_SUCCESS);
    // The manual clock counts milliseconds and the slot takes seconds: 1700000000000 / 1000 =
    // 1700000000.
    EXPECT_EQ(rec().last(), "set_datetime:1700000000");
}

// All refused calls share one collector, which must still be empty at the end. A caller may rely
// on this split: an error returned by the call means no callback, while success means that the
// outcome comes by callback.
TEST_F(Ops, RefusalsAtTheCallNeverCallBack) {
    Calls never;
    for (const OpCase &c : all_ops()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(nullptr, Calls::cb, &never), QD_RESULT_INVALIDUSE);
    }
    open();
    for (const OpCase &c : all_ops()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(h, nullptr, &never), QD_RESULT_INVALIDUSE);
    }
    // Arguments that are checked before anything is queued, so the code is returned directly.
    // Compare the cases of RefusalsOnTheLoopCallBackWithCodeAndError, where the call itself
    // succeeds.
    struct Bad {
        const char *name;
        std::function<QD_result_t()> call;
    } bad[] = {
        {"PIN key of 15",
         [&] { return QD_dev_load_ms_keys(h, "0123456789ABCDE", nullptr, nullptr, Calls::cb, &never); }},
        {"MAC key of 17",
         [&] { return QD_dev_load_ms_keys(h, nullptr, "0123456789ABCDEF0", nullptr, Calls::cb, &never); }},
        {"MAC of no data", [&] { return QD_dev_macgen(h, "K", "", false, Calls::cb, &never); }},
        {"verify, key of 3", [&] { return QD_dev_macverify(h, "KEY", "d", "m", Calls::cb, &never); }},
        {"verify, no MAC", [&] { return QD_dev_macverify(h, nullptr, "d", "", Calls::cb, &never); }},
        {"verify, no data", [&] { return QD_dev_macverify(h, nullptr, nullptr, "m", Calls::cb, &never); }},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(b.call(), QD_RESULT_INVALIDUSE);
    }
    // A closed handle refuses every call.
    Calls c;
    ASSERT_TRUE(QD_close(h, Calls::cb, &c));
    // The close finishes on the loop, and until it has done so the handle still counts as
    // connected and would accept a start. Without this wait the NOTOPEN checks would race with it.
    ASSERT_TRUE(c.wait(1));
    for (const OpCase &oc : all_ops()) {
        SCOPED_TRACE(oc.name);
        EXPECT_EQ(oc.call(h, Calls::cb, &never), QD_RESULT_NOTOPEN);
    }
    // These two are not in the table, since neither ends in a driver slot whose text could be
    // compared.
    EXPECT_EQ(QD_dev_delay(h, 5, Calls::cb, &never), QD_RESULT_NOTOPEN);
    EXPECT_EQ(QD_dev_get_ld(h, Calls::cb, &never), QD_RESULT_NOTOPEN);
    EXPECT_EQ(never.count(), 0u);
    EXPECT_EQ(rec().count(), 0u);
}

TEST_F(Ops, RefusalsOnTheLoopCallBackWithCodeAndError) {
    char big_path[] = "/tmp/kx_upload_XXXXXX";
    int fd = mkstemp(big_path);
    ASSERT_GE(fd, 0);
    // One byte over the limit of 10 * 1024 * 1024 = 10485760. Extending the file by ftruncate
    // gives it the size without writing the data.
    ASSERT_EQ(ftruncate(fd, 10485761), 0);
    close(fd);
    char max_path[] = "/tmp/kx_upload_XXXXXX";
    fd = mkstemp(max_path);
    ASSERT_GE(fd, 0);
    // Four recognizable bytes at the start, since that is as much as the recorder keeps. The file
    // is then stretched to exactly the limit, with zeros behind them.
    ASSERT_EQ(write(fd, "MAXI", 4), 4);
    ASSERT_EQ(ftruncate(fd, 10485760), 0);
    close(fd);

    open();
    Q_list_str_t *blank = Q_list_str_create(0);
    // The list has one entry, but a blank one, so its count is 1 and the call must still treat it
    // as empty.
    Q_list_str_add(blank, "");
    // Here the call is accepted and the refusal arrives by callback with a code and a text. run()
    // checks the first part, the loop below the second.
    struct Case {
        const char *name;
        std::function<QD_result_t(QD_done_cb, void *)> call;
        QD_result_t code;
        const char *error;
    } cases[] = {
        {"begin of 0",
         [&](QD_done_cb cb, void *t) { return QD_dev_payment_begin(h, 1, 0, 7, nullptr, nullptr, cb, t); },
         QD_RESULT_INVALIDUSE, "Amount cannot be 0"},
        {"begin without interfaces",
         [&](QD_done_cb cb, void *t) { return QD_dev_payment_begin(h, 1, 5, 0, nullptr, nullptr, cb, t); },
         QD_RESULT_INVALIDUSE, "No interfaces selected"},
        {"start without interfaces",
         [&](QD_done_cb cb, void *t) {
             return QD_dev_payment_start(h, 1, 5, false, 0, 0, nullptr, nullptr, cb, t);
         },
         QD_RESULT_INVALIDUSE, "No interfaces selected"},
        {"no card class", [&](QD_done_cb cb, void *t) { return QD_dev_cardclass(h, 0, cb, t); },
         QD_RESULT_INVALIDUSE, "card class selection list cannot be empty"},
        {"list of blanks",
         [&](QD_done_cb cb, void *t) { return QD_dev_select_from_list(h, "T", blank, cb, t); },
         QD_RESULT_INVALIDUSE, "List cannot be empty"},
        {"confirm of nothing",
         [&](QD_done_cb cb, void *t) { return QD_dev_confirm(h, "", nullptr, 1, 1, cb, t); },
         QD_RESULT_INVALIDUSE, "Confirm message cannot be empty"},
        {"missing file",
         [&](QD_done_cb cb, void *t) { return QD_dev_upload_file(h, "/nonexistent/kx", "f", cb, t); },
         QD_RESULT_NOTFOUND, "File not found"},
        {"file over the limit",
         [&](QD_done_cb cb, void *t) { return QD_dev_upload_file(h, big_path, "f", cb, t); },
         QD_RESULT_NOTFOUND, "File too large"},
        {"no amounts loaded",
         [&](QD_done_cb cb, void *t) { return QD_dev_select_amount(h, 1, 1, 100, cb, t); },
         QD_RESULT_DEVICENOTLOADED, "Operation start failure"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Calls::Call r = run(c.call);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.error, c.error);
    }
    Q_list_str_destroy(blank);
    EXPECT_EQ(rec().count(), 0u); // no refused call reached the driver

    // A file of exactly the limit goes whole.
    Calls::Call r =
        run([&](QD_done_cb cb, void *t) { return QD_dev_upload_file(h, max_path, "dev.bin", cb, t); });
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS);
    EXPECT_EQ(rec().last(), "upload_file:10485760,MAXI,dev.bin");
    unlink(big_path);
    unlink(max_path);

    // The driver refuses: its code, with the start failure text.
    rec().answer = QD_RESULT_DEVICE_ERROR;
    r = run([&](QD_done_cb cb, void *t) { return QD_dev_info(h, cb, t); });
    EXPECT_EQ(r.code, QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(r.error, "Operation start failure");
    rec().answer = QD_RESULT_SUCCESS;

    // The driver lacks the operation.
    on_loop(h, [&] { h->slots.signature = nullptr; });
    r = run([&](QD_done_cb cb, void *t) { return QD_dev_signature(h, cb, t); });
    EXPECT_EQ(r.code, QD_RESULT_FUNCNOTSUPPORTED);
    EXPECT_EQ(r.error, "Operation start failure");
    // The handle is idle again.
    EXPECT_EQ(run([&](QD_done_cb cb, void *t) { return QD_dev_info(h, cb, t); }).code, QD_RESULT_SUCCESS);
}

// While one start is queued, a further start is told OPRUNNING and the two updates, pole and
// selection, are told CANNOTRUN. These refusals come from the call, so their shared collector has
// to stay empty.
TEST_F(Ops, BackToBackCallsAndCancelOfAQueuedStart) {
    open();
    Calls first, second, cancel;
    {
        Blocker b(h->loop);
        EXPECT_EQ(QD_dev_info(h, Calls::cb, &first), QD_RESULT_SUCCESS);
        EXPECT_EQ(QD_dev_condition(h, Calls::cb, &second), QD_RESULT_OPRUNNING);
        EXPECT_EQ(QD_dev_update_pole(h, "x", Calls::cb, &second), QD_RESULT_CANNOTRUN);
        EXPECT_EQ(QD_dev_update_extselect(h, "x", Calls::cb, &second), QD_RESULT_CANNOTRUN);
        // Accepted, but its own callback stays silent: the outcome goes to the canceled start
        // instead. That is why cancel is expected to count 0 at the end of the test.
        EXPECT_EQ(QD_cancel(h, Calls::cb, &cancel), QD_RESULT_SUCCESS);
        b.done();
    }
    ASSERT_TRUE(first.wait(1));
    EXPECT_EQ(first.at(0).code, QD_RESULT_CANCEL);
    EXPECT_EQ(first.at(0).error, "Cancel");
    // The next call runs normally: nothing of the cancel stays behind.
    EXPECT_EQ(run([&](QD_done_cb cb, void *t) { return QD_dev_condition(h, cb, t); }).code,
              QD_RESULT_SUCCESS);
    // Only the condition call reached the driver. The canceled info start was ended before its
    // slot was run.
    EXPECT_EQ(rec().count(), 1u);
    EXPECT_EQ(second.count(), 0u);
    EXPECT_EQ(cancel.count(), 0u);
}

TEST_F(Ops, StartsRefusedOrCanceledBesideARunningOperationLeaveItAlone) {
    open();
    Calls op;
    start_running(op);
    // The state to be found again after each disturbance below: the refused start, the canceled
    // start, the refused load data and the pole update.
    std::string before = running_state();
    EXPECT_EQ(before, "SUCCESS:running:sm");

    // Refused on the loop: its own callback only.
    Calls::Call r = run([&](QD_done_cb cb, void *t) { return QD_dev_signature(h, cb, t); });
    // At the call nothing is queued, so the start is accepted; the running operation is noticed on
    // the loop. With a start still queued the same code would come straight from the call, as in
    // the test above.
    EXPECT_EQ(r.code, QD_RESULT_OPRUNNING);
    EXPECT_EQ(r.error, "Operation start failure");
    EXPECT_EQ(running_state(), before);

    // Queued then canceled: reports CANCEL, the running one goes on.
    Calls queued, cancel;
    {
        Blocker b(h->loop);
        ASSERT_EQ(QD_dev_signature(h, Calls::cb, &queued), QD_RESULT_SUCCESS);
        // With a start queued and another operation running, the cancel hits the queued one. The
        // running operation is reached only by a further cancel, once nothing is queued any more.
        ASSERT_EQ(QD_cancel(h, Calls::cb, &cancel), QD_RESULT_SUCCESS);
        b.done();
    }
    ASSERT_TRUE(queued.wait(1));
    EXPECT_EQ(queued.at(0).code, QD_RESULT_CANCEL);
    EXPECT_EQ(running_state(), before);

    // set ld and get ld wait for the running operation.
    QD_load_t *ld = QD_load_create();
    r = run([&](QD_done_cb cb, void *t) { return QD_dev_set_ld(h, ld, false, cb, t); });
    EXPECT_EQ(r.code, QD_RESULT_OPRUNNING);
    // Done after run() has seen the callback, so the call no longer has any use for the load.
    QD_load_destroy(ld);
    // A pole update runs beside it.
    r = run([&](QD_done_cb cb, void *t) { return QD_dev_update_pole(h, "4.20", cb, t); });
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS);
    EXPECT_EQ(rec().last(), "update_pole:4.20");
    EXPECT_EQ(running_state(), before);
    EXPECT_EQ(op.count(), 0u);

    // A cancel now ends the running operation, with its dictionary.
    ASSERT_EQ(QD_cancel(h, Calls::cb, &cancel), QD_RESULT_SUCCESS);
    ASSERT_TRUE(op.wait(1));
    EXPECT_EQ(op.at(0).code, QD_RESULT_CANCEL);
    EXPECT_EQ(op.at(0).error, "Cancel");
    // The mark was inserted by note() when the operation started, so a canceled operation still
    // hands over what it had gathered up to then.
    EXPECT_NE(op.at(0).dict.find("mark=running;"), std::string::npos);
    EXPECT_EQ(cancel.count(), 0u);
}

// Order on the blocked loop: first the close, then the start. When the loop goes on, the close is
// under way by the time the start is taken up, so the start is answered with CANNOTRUN and its
// slot is not called. The close itself must still succeed.
TEST_F(Ops, AStartQueuedBeforeACloseDoesNotRunOnTopOfIt) {
    open();
    Calls op, c;
    {
        Blocker b(h->loop);
        ASSERT_TRUE(QD_close(h, Calls::cb, &c));
        ASSERT_EQ(QD_dev_info(h, Calls::cb, &op), QD_RESULT_SUCCESS); // still connected at the call
        b.done();
    }
    ASSERT_TRUE(op.wait(1));
    EXPECT_EQ(op.at(0).code, QD_RESULT_CANNOTRUN);
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(rec().count(), 0u);
    EXPECT_FALSE(h->connected);
    EXPECT_FALSE(h->op_running);
}

TEST_F(Ops, CancelWhenIdleAndWhileClosing) {
    open();
    Calls c1;
    ASSERT_EQ(QD_cancel(h, Calls::cb, &c1), QD_RESULT_SUCCESS);
    ASSERT_TRUE(c1.wait(1));
    // With nothing queued or running there is no operation to carry the outcome, so the cancel's
    // own callback gets it.
    EXPECT_EQ(c1.at(0).code, QD_RESULT_INVALIDUSE);

    Calls op, c2;
    start_running(op);
    // Sets the mark of a close by hand, without a close that would end the operation. It has to be
    // taken back before the last cancel, which would otherwise be refused in the same way.
    on_loop(h, [&] { h->closing = true; });
    ASSERT_EQ(QD_cancel(h, Calls::cb, &c2), QD_RESULT_SUCCESS);
    ASSERT_TRUE(c2.wait(1));
    EXPECT_EQ(c2.at(0).code, QD_RESULT_CANNOTRUN);
    EXPECT_EQ(op.count(), 0u);
    on_loop(h, [&] { h->closing = false; });
    Calls c3;
    ASSERT_EQ(QD_cancel(h, Calls::cb, &c3), QD_RESULT_SUCCESS);
    ASSERT_TRUE(op.wait(1));
    EXPECT_EQ(op.at(0).code, QD_RESULT_CANCEL);
}

TEST_F(Ops, TimeOutWithAndWithoutAnExpectedDisconnect) {
    open();
    for (bool expect : {false, true}) {
        SCOPED_TRACE(expect);
        Calls op;
        // A value that stands for no clean-up run. The fake is shared between both passes, so it
        // is reset here or the second pass would see the reason left by the first.
        kt::fake().cleanup_reason = -1;
        start_running(op);
        // Done in one task on the loop, so the flag is in place before the timer can fire. A time
        // of 0 makes the operation time out at once instead of waiting for a real limit.
        on_loop(h, [&] {
            h->expect_disconnect = expect;
            Q_event_timer_start(h->op_timer, 0);
        });
        ASSERT_TRUE(op.wait(1));
        EXPECT_EQ(op.at(0).code, QD_RESULT_TIMEOUT);
        // Cut short by a disconnect still to come: no clean-up run, no text.
        EXPECT_EQ(op.at(0).error, expect ? "" : "timeout");
        EXPECT_EQ(kt::fake().cleanup_reason, expect ? -1 : Q_SM_REASON_CANCEL);
    }
}

// A flow whose clean-up sends a cancel to the terminal and waits for its
// answer.  The script says whether the flow fails or waits (timed or not),
// whether the clean-up arms the operation timer for its wait, and whether
// the terminal answers the cancel at all.
struct CleanupScript {
    // The first four members are filled by position when a case is set up, as flow_fails,
    // flow_timer, cleanup_timer, answers; keep their order. The remaining ones are notes made by
    // the states and start afresh with each case.
    bool flow_fails = false;
    bool flow_timer = true;
    bool cleanup_timer = true;
    bool answers = false;
    // Set by send_cancel in place of a real answer and read by await_cancel_ack.
    bool acked = false;
    int reason = -1;       // the clean-up's reason
    bool finished = false; // the clean-up took the answer and ended
};
// The states are plain functions whose data argument is the handle, so the script has to be
// reachable without it. The test replaces it between operations, when no state is running.
CleanupScript &cs() {
    static CleanupScript c;
    return c;
}
// Tells the test thread that the flow has reached its wait. It only grows, so a test compares it
// with the value read before the call.
std::atomic<int> replies_awaited{0};
int await_reply(void *data, uint64_t *) {
    auto *h = static_cast<QD_t *>(data);
    // Armed ahead of the failure below, so a failing flow enters its clean-up with this timer
    // still running. That is the situation the two failure cases are about.
    if (cs().flow_timer) {
        Q_event_timer_start(h->op_timer, 5000);
    }
    if (cs().flow_fails) {
        // Code and text are stored before the state reports its error. They must survive the
        // clean-up, even one whose own wait times out, and reach the caller as DEVICE_ERROR and
        // "terminal refused".
        h->result = QD_RESULT_DEVICE_ERROR;
        Q_hash_dict_insert(h->result_dict, "error", "terminal refused");
        return Q_SM_ERROR;
    }
    replies_awaited++;
    return Q_SM_WAIT;
}
int send_cancel(void *data, int reason, uint64_t *) {
    auto *h = static_cast<QD_t *>(data);
    cs().reason = reason;
    if (cs().cleanup_timer) {
        Q_event_timer_start(h->op_timer, 3000);
    }
    // Plays the terminal's answer. The mark is set before the run is queued, so whichever run
    // reaches the next state finds it. The run is queued rather than made here, because the
    // machine is still inside this state.
    if (cs().answers) {
        cs().acked = true;
        QD_enqueue_run_sm(h);
    }
    return Q_SM_NEXT;
}
int await_cancel_ack(void *data, int, uint64_t *) {
    if (!cs().acked) {
        return Q_SM_WAIT;
    }
    // The answer has come, so the operation timer must not go off later. finished is set nowhere
    // else and so stays false when the clean-up was ended from outside.
    Q_event_timer_stop(static_cast<QD_t *>(data)->op_timer);
    cs().finished = true;
    return Q_SM_DONE;
}
QD_result_t cancelable_info(QD_t *h) {
    // Two clean-up states hang on the single state of the flow: one sends the cancel, the other
    // waits for its answer. cm is destroyed before this function returns, although the clean-up
    // runs later, so the code counts on the inserted state no longer needing it.
    Q_state_machine_t *cm = Q_state_machine_cleanup_create(8, "cancel request", 0);
    Q_state_machine_cleanup_insert_state(cm, 1, "send cancel", send_cancel);
    Q_state_machine_cleanup_insert_state(cm, 2, "await cancel ack", await_cancel_ack);
    h->sm = Q_state_machine_create(7, "ask terminal", 0);
    Q_state_machine_insert_state(h->sm, 1, "await reply", await_reply, cm);
    Q_state_machine_destroy(cm);
    return QD_RESULT_SUCCESS;
}

// A terminal that stops answering in the middle of a clean-up must not
// freeze the handle: the operation ends and the next one runs.  On the
// manual clock an idle loop jumps to its next timer, so a wait that nothing
// bounds never ends.
TEST_F(Ops, ACleanUpTheTerminalNeverAnswersStillEndsTheOperation) {
    open();
    // The slot as the driver set it. Each case swaps in its own and puts this one back, so that
    // the call after it shows whether an ordinary operation still runs on the handle.
    QD_result_t (*plain_info)(QD_t *) = nullptr;
    on_loop(h, [&] { plain_info = h->slots.info; });
    Q_clock_set_manual(1700000000000);
    // Together with the manual clock this lets waits of 5000 and 3000 ms pass without real time.
    // In the first case the flow's timer ends the wait after 5000, the clean-up sends its cancel
    // and arms 3000, that runs out as well, and the caller gets TIMEOUT.
    Q_event_set_clock_jump(loop, true);
    struct Case {
        const char *name;
        bool flow_fails, cleanup_timer, answers, user_cancel;
        QD_result_t code;
        const char *error;
        int reason;
    } cases[] = {
        // Timed out, the clean-up's own wait times out as well.
        {"time-out, clean-up timed", false, true, false, false, QD_RESULT_TIMEOUT, "timeout",
         Q_SM_REASON_CANCEL},
        // Timed out, the clean-up waits with no timer of its own.
        {"time-out, clean-up untimed", false, false, false, false, QD_RESULT_TIMEOUT, "timeout",
         Q_SM_REASON_CANCEL},
        // Failed with the flow's timer still on; the clean-up's wait times
        // out, the failure is what counts.
        {"failure, clean-up timed", true, true, false, false, QD_RESULT_DEVICE_ERROR, "terminal refused",
         Q_SM_REASON_ERROR},
        {"failure, clean-up untimed", true, false, false, false, QD_RESULT_DEVICE_ERROR, "terminal refused",
         Q_SM_REASON_ERROR},
        // Canceled by the caller, the clean-up's wait times out.
        {"cancel, clean-up timed", false, true, false, true, QD_RESULT_CANCEL, "Cancel", Q_SM_REASON_CANCEL},
        // A terminal that answers: the clean-up ends as it always did.
        {"time-out, terminal answers", false, true, true, false, QD_RESULT_TIMEOUT, "timeout",
         Q_SM_REASON_CANCEL},
        {"time-out, untimed, terminal answers", false, false, true, false, QD_RESULT_TIMEOUT, "timeout",
         Q_SM_REASON_CANCEL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The flow gets no timer when the user cancels. Otherwise the idle loop would jump
        // straight to its end at 5000 ms and the operation would time out before the cancel
        // arrived.
        cs() = CleanupScript{c.flow_fails, !c.user_cancel, c.cleanup_timer, c.answers};
        on_loop(h, [&] { h->slots.info = cancelable_info; });
        int before = replies_awaited;
        Calls op;
        ASSERT_EQ(QD_dev_info(h, Calls::cb, &op), QD_RESULT_SUCCESS);
        if (c.user_cancel) {
            // Its flow waits with no timer: the cancel comes while it waits.
            while (replies_awaited == before) {
                std::this_thread::yield();
            }
            Calls cancel;
            ASSERT_EQ(QD_cancel(h, Calls::cb, &cancel), QD_RESULT_SUCCESS);
        }
        ASSERT_TRUE(op.wait(1)) << "the operation never ended";
        EXPECT_EQ(op.at(0).code, c.code);
        EXPECT_EQ(op.at(0).error, c.error);
        // Looked at on the loop, where the states write the script. finished has to equal answers:
        // without an answer the clean-up was cut off, with one it came to its own end.
        on_loop(h, [&] {
            EXPECT_EQ(cs().reason, c.reason);
            EXPECT_EQ(cs().finished, c.answers);
            EXPECT_FALSE(h->op_running);
            h->slots.info = plain_info;
        });
        EXPECT_EQ(run([&](QD_done_cb cb, void *t) { return QD_dev_info(h, cb, t); }).code, QD_RESULT_SUCCESS);
    }
}

// A state that waits for a minute unless bytes arrive.
std::atomic<int> delay_passes{0};
// The state is entered from the top on each run. QD_op_delay answers true while the delay is
// pending, so the state goes on waiting; once it answers false, the handle's marks tell why the
// delay is over.
int delaying_state(void *data, uint64_t *) {
    auto *h = static_cast<QD_t *>(data);
    delay_passes++;
    if (QD_op_delay(h, 60000)) {
        return Q_SM_WAIT;
    }
    Q_hash_dict_insert(h->result_dict, "delay", h->delay_interrupted ? "interrupted" : "expired");
    return Q_SM_DONE;
}
QD_result_t delaying_info(QD_t *h) {
    h->sm = Q_state_machine_create(4, "delaying", 0);
    Q_state_machine_insert_state(h->sm, 1, "delay", delaying_state);
    return QD_RESULT_SUCCESS;
}

TEST_F(Ops, DelayCutShortByARead) {
    open();
    QD_result_t (*plain_info)(QD_t *) = nullptr;
    on_loop(h, [&] {
        plain_info = h->slots.info;
        h->slots.info = delaying_info;
    });
    Calls op;
    delay_passes = 0;
    ASSERT_EQ(QD_dev_info(h, Calls::cb, &op), QD_RESULT_SUCCESS);
    // The byte must not arrive before the state has run, or there would be no delay yet for it to
    // cut short.
    while (delay_passes == 0) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(Q_io_pair_feed(backend.peer(0), "\x06", 1, nullptr));
    ASSERT_TRUE(op.wait(1));
    EXPECT_EQ(op.at(0).code, QD_RESULT_SUCCESS);
    EXPECT_NE(op.at(0).dict.find("delay=interrupted;"), std::string::npos) << op.at(0).dict;

    // The public delay: refused beside a running operation, else it runs out.
    on_loop(h, [&] { h->slots.info = plain_info; });
    Calls running;
    start_running(running);
    Calls::Call r = run([&](QD_done_cb cb, void *t) { return QD_dev_delay(h, 1, cb, t); });
    EXPECT_EQ(r.code, QD_RESULT_OPRUNNING);
    Calls cancel;
    ASSERT_EQ(QD_cancel(h, Calls::cb, &cancel), QD_RESULT_SUCCESS);
    ASSERT_TRUE(running.wait(1));
    EXPECT_EQ(run([&](QD_done_cb cb, void *t) { return QD_dev_delay(h, 1, cb, t); }).code, QD_RESULT_SUCCESS);
}

// A state that pauses 100 ms, and a clean-up that pauses 50 ms after a
// cancel; each notes how its pause ended.
int pausing_state(void *data, uint64_t *) {
    auto *h = static_cast<QD_t *>(data);
    delay_passes++;
    // A run that comes for another reason lands here too and has to be told that the pause is
    // still on. Leaving the wait because of such a run would end the state early.
    if (QD_op_delay(h, 100)) {
        return Q_SM_WAIT;
    }
    Q_hash_dict_insert(h->result_dict, "pause", h->delay_interrupted ? "interrupted" : "expired");
    return Q_SM_DONE;
}
int pausing_cleanup(void *data, int, uint64_t *) {
    auto *h = static_cast<QD_t *>(data);
    // The pause of 50 ms must be its own. Were the flow's pause of 100 ms still on when the cancel
    // came, or its marks left behind, this could end at a different time or be noted as "cut
    // short".
    if (QD_op_delay(h, 50)) {
        return Q_SM_WAIT;
    }
    Q_hash_dict_insert(h->result_dict, "cleanup", h->delay_expired ? "expired" : "cut short");
    return Q_SM_DONE;
}
// The flow has one state and its clean-up another, both pausing on the handle's one delay timer;
// that sharing is what the canceled pass tests.
QD_result_t pausing_info(QD_t *h) {
    Q_state_machine_t *clean = Q_state_machine_cleanup_create(0, "clean", 0);
    Q_state_machine_cleanup_insert_state(clean, 1, "pause after cancel", pausing_cleanup);
    h->sm = Q_state_machine_create(4, "pausing", 0);
    Q_state_machine_insert_state(h->sm, 1, "pause", pausing_state, clean);
    Q_state_machine_destroy(clean);
    return QD_RESULT_SUCCESS;
}

// A pause ends by its own timer, not because something else ran the
// machine (a driver's timer waking the flow); a cancel ends it for good, so
// the pause of a clean-up behind it runs its whole time.
TEST_F(Ops, APauseEndsByItsTimerNotByAnyRunAndACancelEndsIt) {
    Q_clock_set_manual(1700000000000);
    open();
    on_loop(h, [&] { h->slots.info = pausing_info; });
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "canceled" : "runs out");
        Calls op;
        delay_passes = 0;
        ASSERT_EQ(QD_dev_info(h, Calls::cb, &op), QD_RESULT_SUCCESS);
        // The counter is raised before the pause is armed, but the tasks that follow run on the
        // loop and therefore after that first pass has ended.
        while (delay_passes == 0) {
            std::this_thread::yield();
        }
        // Woken by something other than its pause, twice.
        on_loop(h, [&] { QD_run_sm(h); });
        on_loop(h, [&] { QD_run_sm(h); });
        EXPECT_EQ(op.count(), 0u);
        if (cancel) {
            Calls c;
            ASSERT_EQ(QD_cancel(h, Calls::cb, &c), QD_RESULT_SUCCESS);
            // The clean-up pauses on a timer of its own time.
            bool pausing = false;
            // The clean-up has to arm its timer before the clock moves, since time passed earlier
            // would not count towards its 50 ms. The number of tries is bounded so that a missing
            // pause fails the test instead of hanging it.
            for (int i = 0; i < 1000 && !pausing; ++i) {
                on_loop(h, [&] { pausing = Q_event_timer_get_status(h->delay_timer); });
            }
            ASSERT_TRUE(pausing);
            // One millisecond short, then the last one: 49 + 1 = 50. The empty task in between
            // waits for the loop, so an early end would already have been counted when op is
            // checked.
            q_clock_advance_settled(49);
            on_loop(h, [] {});
            EXPECT_EQ(op.count(), 0u);
            q_clock_advance_settled(1);
            ASSERT_TRUE(op.wait(1));
            EXPECT_EQ(op.at(0).code, QD_RESULT_CANCEL);
            EXPECT_NE(op.at(0).dict.find("cleanup=expired;"), std::string::npos) << op.at(0).dict;
        } else {
            // The same edge for the flow's own pause: nothing at 99 ms, the end at 100. The two
            // extra runs above must not have changed that.
            q_clock_advance_settled(99);
            on_loop(h, [] {});
            EXPECT_EQ(op.count(), 0u);
            q_clock_advance_settled(1);
            ASSERT_TRUE(op.wait(1));
            EXPECT_EQ(op.at(0).code, QD_RESULT_SUCCESS);
            EXPECT_NE(op.at(0).dict.find("pause=expired;"), std::string::npos) << op.at(0).dict;
        }
    }
}

// A frame that arrives with no operation running answers nothing asked:
// the next operation drops it as it starts, with a line naming it, rather
// than take it for its answer; one still unread when an operation ends is
// named as it goes too.
TEST_F(Ops, MessagesNobodyReadIsDroppedWithALineNamingThem) {
    open();
    ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
    // Looks for a line in the device log again and again, because it is written on the loop at a
    // time the test does not control. Reading the buffer and enabling it anew happen in one task,
    // so nothing else on the loop can log between the two.
    auto log_has = [&](const std::string &line) {
        for (int i = 0; i < 2000; ++i) {
            bool found = false;
            on_loop(h, [&] {
                char *text = QD_dev_logging_get_buffer(h);
                found = text != nullptr && std::string(text).find(line) != std::string::npos;
                Q_free(text);
                QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0);
            });
            if (found) {
                return true;
            }
            std::this_thread::yield();
        }
        return false;
    };
    // STX "23.4" ETX LRC: a late card answer.
    const char frame[] = "\x02"
                         "23.4\x03\x18";
    // Sends 7 bytes: STX, the four of "23.4", ETX and the check byte; the string's closing zero is
    // left off. The check byte is the XOR of what follows STX: 32, 33, 2E, 34 and 03 in hex give
    // 18.
    ASSERT_TRUE(Q_io_pair_feed(backend.peer(0), frame, sizeof frame - 1, nullptr));
    bool left = false;
    // Waits until the frame lies unread in the handle. Starting earlier could let it arrive during
    // the operation, and then it would not be a stale message.
    for (int i = 0; i < 2000 && !left; ++i) {
        on_loop(h, [&] { left = QD_messaging_has_read_messages(h); });
    }
    ASSERT_TRUE(left);
    Calls op;
    start_running(op);
    // The length counts the message without its framing, hence 4 and not 7, and only its first
    // three characters appear in the line.
    EXPECT_TRUE(log_has("Dropped stale message \"23.\"... (4 bytes)"));
    on_loop(h, [&] { left = QD_messaging_has_read_messages(h); });
    EXPECT_FALSE(left);
    // Now the frame comes while the operation runs, and its waiting machine does not read it. left
    // is false from the check above, so the loop below really waits for this second frame.
    ASSERT_TRUE(Q_io_pair_feed(backend.peer(0), frame, sizeof frame - 1, nullptr));
    for (int i = 0; i < 2000 && !left; ++i) {
        on_loop(h, [&] { left = QD_messaging_has_read_messages(h); });
    }
    ASSERT_TRUE(left);
    Calls c;
    ASSERT_EQ(QD_cancel(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    ASSERT_TRUE(op.wait(1));
    EXPECT_TRUE(log_has("Dropped unread message \"23.\"... (4 bytes)"));
}

// Reports failure without storing a code or a text, unlike await_reply above. The caller must then
// get a general failure, not the success that the start had reported.
int failing_state(void *, uint64_t *) {
    return Q_SM_ERROR;
}

TEST_F(Ops, AMachineThatFailsWithoutACodeIsNotASuccess) {
    open();
    on_loop(h, [&] {
        h->slots.info = [](QD_t *h) {
            h->sm = Q_state_machine_create(4, "failing", 0);
            Q_state_machine_insert_state(h->sm, 1, "fail", failing_state);
            return QD_RESULT_SUCCESS;
        };
    });
    Calls::Call r = run([&](QD_done_cb cb, void *t) { return QD_dev_info(h, cb, t); });
    EXPECT_EQ(r.code, QD_RESULT_GENERICFAIL);
    EXPECT_EQ(r.error, "Operation failed");
}

// The results of a card read reach the caller whole; the device log lists
// their keys but never the card data or PIN behind them.
TEST_F(Ops, CardDataInResultsStaysOutOfTheDeviceLog) {
    open();
    ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
    on_loop(h, [&] {
        // Fills the dictionary as a card read would and leaves no machine, so the operation is
        // complete as soon as the slot returns.
        h->slots.info = [](QD_t *h) {
            Q_hash_dict_t *d = h->result_dict;
            Q_hash_dict_insert(d, "account", "4761739001010010");
            Q_hash_dict_insert(d, "expdate", "2512");
            Q_hash_dict_insert(d, "cv", "987");
            Q_hash_dict_insert(d, "pin", "24680");
            Q_hash_dict_insert(d, "cardholdername", "DOE/JANE");
            Q_hash_dict_insert(d, "trackdata", ";4761739001010010=25121011000012345678?");
            Q_hash_dict_insert(d, "icc", "5A0847617390010100105F24032512319F2701809F3602001A");
            Q_hash_dict_insert(d, "ksn", "FFFF9876543210E00001");
            return QD_RESULT_SUCCESS;
        };
    });
    Calls::Call r = run([&](QD_done_cb cb, void *t) { return QD_dev_info(h, cb, t); });
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS);
    EXPECT_NE(r.dict.find("account=4761739001010010;"), std::string::npos) << r.dict;
    EXPECT_NE(r.dict.find("pin=24680;"), std::string::npos) << r.dict;
    char *text = QD_dev_logging_get_buffer(h);
    std::string lg = text != nullptr ? text : "";
    Q_free(text);
    // The short values are looked for with "= " in front. A bare 987 would also be found inside
    // the key serial number, which contains 9876543210 and stays visible, and so would fail the
    // test for no reason.
    for (const char *secret :
         {"4761739001010010", "= 2512", "= 987", "= 24680", "DOE/JANE", "5A0847617390"}) {
        EXPECT_EQ(lg.find(secret), std::string::npos) << secret << " in\n" << lg;
    }
    for (const char *key : {"account", "expdate", "cv", "pin", "cardholdername", "trackdata", "icc"}) {
        EXPECT_NE(lg.find(std::string("\t") + key + " = <hidden>"), std::string::npos) << key << " in\n"
                                                                                       << lg;
    }
    // What is no secret is still shown.
    EXPECT_NE(lg.find("\tksn = FFFF9876543210E00001"), std::string::npos) << lg;
}

// The byte trace of the link shows a card number read from the terminal
// with only its first six and last four digits, in hex and in text; digits
// that are no card number stay as they came.
TEST_F(Ops, TracedBytesNeverShowAWholeCardNumber) {
    open();
    ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_IO, 0, 0));
    // Laid out so that the card number crosses a row of the trace. STX and "23.0H" take 6 bytes,
    // so 10 of the 16 digits fall in the first row and 6 in the second. The string is split after
    // the hex escapes, which would otherwise take in the digits that follow them.
    const std::string bytes = "\x02"
                              "23.0H4761739001010010^KEYED=2512"
                              "\x03"
                              "ref 123456789012 end";
    on_loop(h, [&] { QD_trace_io(h, 1, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()); });
    char *text = QD_dev_logging_get_buffer(h);
    std::string lg = text != nullptr ? text : "";
    Q_free(text);
    // Rows of 16 bytes: hex, then the printable text.
    EXPECT_NE(lg.find("02 32 33 2E 30 48 34 37 36 31 37 33 2A 2A 2A 2A  .23.0H476173****"), std::string::npos)
        << lg;
    // Of 16 digits the first six and last four stay, so six are masked: four at the end of the
    // first row and two at the start of this one. The masking must therefore look at the digits as
    // a whole and not row by row.
    EXPECT_NE(lg.find("2A 2A 30 30 31 30 5E 4B 45 59 45 44 3D 32 35 31  **0010^KEYED=251"), std::string::npos)
        << lg;
    // Twelve digits are no card number.
    EXPECT_NE(lg.find("  2.ref 1234567890\n"), std::string::npos) << lg;
}

// At most six amounts are offered: with seven configured the parameter line says "6 of 7". Entries
// that are no amount, such as x, -5 or a number too big for 64 bits, are dropped and not counted,
// while 0 is kept. The word for a free amount is matched in either case.
TEST_F(Ops, SelectAmountTable) {
    struct Case {
        // Type 1 takes its list from configuration field 1, types 2 and 3 from field 2. The last
        // case fills field 2 but asks for type 1, so it finds nothing. In the third case the free
        // amount alone is enough for the driver to be called.
        int list_type;
        const char *field1, *field2;
        const char *slot;   // what the driver gets, "" when it is not called
        const char *params; // the start's parameter line
    } cases[] = {
        {1, "100|200|300|400|500|600|700|Other", nullptr,
         "select_amount:1,1,5000,[100|200|300|400|500|600],1", "Amounts: 100|200|300|400|500|600 (6 of 7)"},
        {2, "15|20", "500|1000|x|-5|99999999999999999999|0", "select_amount:2,1,5000,[500|1000|0],0",
         "Amounts: 500|1000|0 (3 of 3)"},
        {3, nullptr, "OTHER", "select_amount:3,1,5000,[],1", "Amounts:  (0 of 0)"},
        {1, nullptr, "10|20", "", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slot);
        QD_load_t *ld = QD_load_create();
        QD_load_set_configfield(ld, 1, c.field1);
        QD_load_set_configfield(ld, 2, c.field2);
        open(ld);
        QD_load_destroy(ld); // the handle keeps its own copy
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_PARAMS, 0, 0));
        // The recorder is not cleared between cases, so the case that must not reach the driver
        // compares the count with the one from before the call.
        size_t before = rec().count();
        Calls::Call r =
            run([&](QD_done_cb cb, void *t) { return QD_dev_select_amount(h, c.list_type, 1, 5000, cb, t); });
        char *log = QD_dev_logging_get_buffer(h);
        std::string text = log != nullptr ? log : "";
        Q_free(log);
        if (c.slot[0] == '\0') {
            EXPECT_EQ(r.code, QD_RESULT_DEVICENOTLOADED);
            EXPECT_EQ(rec().count(), before);
        } else {
            EXPECT_EQ(r.code, QD_RESULT_SUCCESS);
            EXPECT_EQ(rec().last(), c.slot);
            EXPECT_NE(text.find(c.params), std::string::npos) << text;
        }
        // Each case needs a new handle, since its configuration goes in when the handle is opened.
        // h is set to null so that TearDown does not destroy the last one again.
        destroy(h);
        h = nullptr;
    }
}

// The flag is 1 when tag 8A holds 5A33 or 5933, the characters Z3 or Y3 in hex, and 0 for 3030.
// Empty or null data is replaced by "8A025A33" and so counts as offline too. Tag letters may be in
// lower case.
TEST_F(Ops, OfflineRuleReadsTag8A) {
    open();
    // Two cases need the data to be walked tag by tag. In "91088A025A33000000008A023030" tag 91
    // has a length of 8 and swallows 8A025A3300000000, so the real 8A is the one holding 3030. In
    // the last case 9F10 is a tag of two bytes, and its value covers everything that looks like an
    // 8A. A plain text search would report both as offline.
    struct Case {
        const char *icc;
        const char *slot;
    } cases[] = {
        {"", "payment_complete:8A025A33,1"},
        {nullptr, "payment_complete:8A025A33,1"},
        {"8A025A33", "payment_complete:8A025A33,1"},
        {"910812345678901234568a025933", "payment_complete:910812345678901234568a025933,1"},
        {"8A023030", "payment_complete:8A023030,0"},
        // The bytes of an offline code inside another tag's value.
        {"91088A025A33000000008A023030", "payment_complete:91088A025A33000000008A023030,0"},
        {"9F10088A02593300000000", "payment_complete:9F10088A02593300000000,0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slot);
        EXPECT_EQ(run([&](QD_done_cb cb, void *t) {
                      return QD_dev_payment_complete(h, c.icc, nullptr, cb, t);
                  }).code,
                  QD_RESULT_SUCCESS);
        EXPECT_EQ(rec().last(), c.slot);
    }
}

// Collects the three kinds of callback in a single list, so that their order can be checked and
// not just their contents. The functions are static because the library calls them as plain
// functions, with the object as tag.
struct Reports {
    std::mutex m;
    std::vector<std::string> seen;
    static void status(int st, void *t) {
        auto *r = static_cast<Reports *>(t);
        std::lock_guard<std::mutex> lk(r->m);
        r->seen.push_back("status " + std::to_string(st));
    }
    static void ext(const char *json, void *t) {
        auto *r = static_cast<Reports *>(t);
        std::lock_guard<std::mutex> lk(r->m);
        // A null text is how the library says that the selection is over.
        r->seen.push_back(json != nullptr ? json : "cleared");
    }
    static void done(QD_result_t code, Q_hash_dict_t *, void *t) {
        auto *r = static_cast<Reports *>(t);
        std::lock_guard<std::mutex> lk(r->m);
        r->seen.push_back(std::string("done ") + QD_result_to_str(code));
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(m);
        return seen.size();
    }
};

TEST_F(Ops, StatusAndSelectionReportsGoToThePaymentsCallbacks) {
    open();
    Reports rep;
    rec().wait = true;
    // The same wait as in start_running, written out because that helper issues an info call,
    // while this test needs a payment with report callbacks.
    int before = kt::waits_entered();
    ASSERT_EQ(
        QD_dev_payment_start(h, 1, 100, false, 6, 0, Reports::status, Reports::ext, Reports::done, &rep),
        QD_RESULT_SUCCESS);
    while (kt::waits_entered() == before) {
        std::this_thread::yield();
    }
    rec().wait = false;
    on_loop(h, [&] {
        // Run on the loop, as a driver would during the payment. The result says whether there was
        // a callback to tell.
        EXPECT_TRUE(QD_emvstatus_update(h, 1));
        Q_hash_dict_t *d = Q_hash_dict_create(4, 75, 0);
        Q_hash_dict_insert(d, "A0000000031010", "VISA \"CREDIT\"");
        Q_hash_dict_insert(d, "A0000000980840", "US DEBIT");
        EXPECT_TRUE(QD_extselect_update(h, 1, d));
        Q_hash_dict_destroy(d);
    });
    Calls u;
    // The caller's answer to the selection. It is accepted beside the running payment and ends up
    // in customer_input, where the driver's flow can pick it up. With a start still queued it
    // would be refused.
    ASSERT_EQ(QD_dev_update_extselect(h, "A0000000031010", Calls::cb, &u), QD_RESULT_SUCCESS);
    ASSERT_TRUE(u.wait(1));
    EXPECT_EQ(u.at(0).code, QD_RESULT_SUCCESS);
    on_loop(h, [&] { EXPECT_EQ(h->customer_input, "A0000000031010"); });
    Calls c;
    ASSERT_EQ(QD_cancel(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    // The cancel run clears both reports, and completion clears them again.
    while (rep.count() < 7) {
        // Seven entries are due: the status, the selection, twice the pair of "status 0" and
        // "cleared", and the final result. Waiting for the count also covers the result, which
        // comes last.
        std::this_thread::yield();
    }
    // With the payment over there is no one to tell: the driver learns so.
    on_loop(h, [&] {
        EXPECT_FALSE(QD_emvstatus_update(h, 2));
        EXPECT_FALSE(QD_extselect_update(h, 0, nullptr));
    });
    // The list is compared as a whole, so a report that came twice, late or after the result would
    // show.
    std::lock_guard<std::mutex> lk(rep.m);
    std::vector<std::string> want = {
        "status 1",
        "{\"title\":\"Select application\",\"request\":[{\"id\":\"A0000000031010\",\"name\":\"VISA "
        "\\\"CREDIT\\\"\"},{\"id\":\"A0000000980840\",\"name\":\"US DEBIT\"}]}",
        "status 0",
        "cleared",
        "status 0",
        "cleared",
        "done CANCEL"};
    EXPECT_EQ(rep.seen, want);
}

TEST_F(Ops, LoadDataThroughTheQueue) {
    QD_load_t *first = QD_load_create();
    // In this test field 3 holds the currency and field 2 the country, both under an empty
    // application name.
    QD_load_set_emvfield(first, "", 3, "840", false);
    open(first);
    QD_load_destroy(first);

    struct Seen {
        QD_result_t code;
        std::string currency, country;
    };
    // Queues a get and blocks until its callback has filled the promise. The promise lives in this
    // call, so the function must not return before the callback has run; get() sees to that.
    auto get = [&]() {
        std::promise<Seen> p;
        EXPECT_EQ(QD_dev_get_ld(
                      h,
                      [](QD_result_t code, Q_hash_dict_t *d, void *t) {
                          // The callback has the common signature, but for this call the
                          // dictionary pointer really is a load. The two strings are copied out
                          // inside the callback, so nothing points into the load afterwards.
                          auto *ld = reinterpret_cast<QD_load_t *>(d);
                          const char *cur = QD_load_get_emvfield(ld, "", 3, false);
                          const char *cty = QD_load_get_emvfield(ld, "", 2, false);
                          static_cast<std::promise<Seen> *>(t)->set_value(
                              Seen{code, cur != nullptr ? cur : "", cty != nullptr ? cty : ""});
                      },
                      &p),
                  QD_RESULT_SUCCESS);
        return p.get_future().get();
    };
    Seen s1 = get();
    EXPECT_EQ(s1.code, QD_RESULT_SUCCESS);
    EXPECT_EQ(s1.currency, "840");

    QD_load_t *more = QD_load_create();
    QD_load_set_emvfield(more, "", 2, "124", false);
    // With the flag true the new load is merged in: the country 124 is added and the currency 840
    // stays. Further down the same load with the flag false replaces everything, and the currency
    // is gone.
    EXPECT_EQ(run([&](QD_done_cb cb, void *t) { return QD_dev_set_ld(h, more, true, cb, t); }).code,
              QD_RESULT_SUCCESS);
    Seen s2 = get();
    EXPECT_EQ(s2.currency, "840");
    EXPECT_EQ(s2.country, "124");
    EXPECT_EQ(run([&](QD_done_cb cb, void *t) { return QD_dev_set_ld(h, more, false, cb, t); }).code,
              QD_RESULT_SUCCESS);
    QD_load_destroy(more);
    Seen s3 = get();
    EXPECT_EQ(s3.currency, "");
    EXPECT_EQ(s3.country, "124");

    // A get canceled before it ran still answers with the load, and the
    // handle is left clean for the next operation.
    std::promise<Seen> p;
    {
        Blocker b(h->loop);
        ASSERT_EQ(QD_dev_get_ld(
                      h,
                      [](QD_result_t code, Q_hash_dict_t *, void *t) {
                          static_cast<std::promise<Seen> *>(t)->set_value(Seen{code, "", ""});
                      },
                      &p),
                  QD_RESULT_SUCCESS);
        Calls never;
        // Unlike other starts, a canceled get does not report CANCEL but succeeds. What must not
        // remain is the cancel's code in the handle, which the check of h->result below looks for.
        ASSERT_EQ(QD_cancel(h, Calls::cb, &never), QD_RESULT_SUCCESS);
        b.done();
    }
    EXPECT_EQ(p.get_future().get().code, QD_RESULT_SUCCESS);
    on_loop(h, [&] { EXPECT_EQ(h->result, QD_RESULT_NONE); });
    EXPECT_EQ(run([&](QD_done_cb cb, void *t) { return QD_dev_info(h, cb, t); }).code, QD_RESULT_SUCCESS);

    // The direct getter is for a handle without a connection.
    QD_load_t *direct = nullptr;
    // Refused while the handle is connected, when the load has to be asked for through the queue.
    // After the close the same call succeeds and still finds the country set before.
    EXPECT_EQ(QD_dev_get_ld_direct(h, &direct), QD_RESULT_INVALIDUSE);
    Calls c;
    ASSERT_TRUE(QD_close(h, Calls::cb, &c));
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(QD_dev_get_ld_direct(h, &direct), QD_RESULT_SUCCESS);
    EXPECT_STREQ(QD_load_get_emvfield(direct, "", 2, false), "124");
    EXPECT_EQ(QD_dev_get_ld_direct(nullptr, &direct), QD_RESULT_INVALIDUSE);
}

TEST_F(Ops, WritePathWithAndWithoutSeparateWrites) {
    open();
    for (bool separate : {false, true}) {
        SCOPED_TRACE(separate);
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_IO, 0, 0));
        // With the peer's writes held back, everything added below stays pending, so the has-data
        // check and the joining of buffers do not depend on how fast the loop writes.
        Q_io_pair_block_writes(backend.peer(0), true);
        on_loop(h, [&] {
            h->separate_writes = separate;
            EXPECT_TRUE(QD_dev_add_write(h, "ab", 2, 1));
            EXPECT_TRUE(QD_dev_has_write_data(h));
            // Same meta: joins the buffer, or queues as its own write.
            EXPECT_TRUE(QD_dev_add_write(h, "cd", 2, 1));
            // Another meta: only a separate write can carry it.
            EXPECT_EQ(QD_dev_add_write(h, "ef", 2, 2), separate);
            // An empty write is a success even without separate writes, where its different meta
            // value would otherwise be refused. It adds no line to the log either.
            EXPECT_TRUE(QD_dev_add_write(h, nullptr, 0, 3)); // nothing to write
        });
        Q_io_pair_block_writes(backend.peer(0), false);
        std::string written;
        // The bytes may be taken in several pieces, so they are gathered until the expected amount
        // is there: ab, cd and ef make 6 with separate writes, ab and cd make 4 without.
        while (written.size() < (separate ? 6u : 4u)) {
            size_t len = 0;
            char *w = Q_io_pair_take_written(backend.peer(0), &len, nullptr);
            written.append(w, len);
            Q_free(w);
            std::this_thread::yield();
        }
        EXPECT_EQ(written, separate ? "abcdef" : "abcd");
        on_loop(h, [&] { EXPECT_FALSE(QD_dev_has_write_data(h)); });
        char *log = QD_dev_logging_get_buffer(h);
        std::string text = log != nullptr ? log : "";
        Q_free(log);
        // Counts how many writes went out, which the bytes alone cannot show: joined, "abcd" is a
        // single write, while separate writes give one each for ab, cd and ef.
        size_t writes = 0;
        for (size_t p = text.find("WRITE:"); p != std::string::npos; p = text.find("WRITE:", p + 1)) {
            writes++;
        }
        EXPECT_EQ(writes, separate ? 3u : 1u) << text;
    }
}

// The data parts are joined and encoded in base64: ab and cd give abcd, which is YWJjZA==. One
// part marked as encrypted, by a boolean or by the text "true", makes the whole conversion fail,
// while other texts such as "no" count as plain. An empty array gives an empty string, not null;
// an object or broken JSON gives null.
TEST(MacData, EnhancedToBasic) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"[{\"data\":\"ab\",\"encrypted\":false},{\"data\":\"cd\"}]", "YWJjZA=="},
        {"[{\"data\":\"ab\"},{\"data\":\"cd\",\"encrypted\":true}]", nullptr},
        {"[{\"data\":\"ab\",\"encrypted\":\"false\"},{\"data\":\"cd\",\"encrypted\":\"true\"}]", nullptr},
        {"[{\"data\":\"ab\",\"encrypted\":\"no\"},{\"data\":\"cd\",\"encrypted\":\"false\"}]", "YWJjZA=="},
        {"[]", ""},
        {"{\"data\":\"ab\"}", nullptr},
        {"[{\"data\":", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        char *out = QD_macdata_enhance_to_basic(c.in);
        if (c.out == nullptr) {
            EXPECT_EQ(out, nullptr);
        } else {
            ASSERT_NE(out, nullptr);
            EXPECT_STREQ(out, c.out);
        }
        Q_free(out);
    }
}

// Calls and cancels from two host threads while operations run: every
// accepted pole update calls back once, every operation ends once.
TEST_F(Ops, CallsAndCancelsFromSecondThread) {
    open();
    // Operations now wait and do not finish by themselves, so the issuer depends on the other
    // thread's cancels to get on.
    rec().wait = true;
    std::atomic<bool> stop{false};
    Calls ops, poles, cancels;
    std::atomic<size_t> ops_accepted{0}, poles_accepted{0};
    std::thread issuer([&] {
        // A call meeting a queued pole update is refused: it tries again.
        while (ops_accepted < 50) {
            if (QD_dev_info(h, Calls::cb, &ops) == QD_RESULT_SUCCESS) {
                ops_accepted++;
                // Waits until as many callbacks have come as calls were accepted, so this thread
                // has one operation open at a time.
                ASSERT_TRUE(ops.wait(ops_accepted));
            }
            std::this_thread::yield();
        }
        // Set after the last operation has ended. Stopping the cancels any earlier would leave
        // that operation waiting with no one to end it.
        stop = true;
    });
    std::thread canceler([&] {
        while (!stop) {
            // The result is ignored because the cancel may find the handle idle. The pole update
            // below can be refused too, so only accepted ones are counted and later expected to
            // call back.
            QD_cancel(h, Calls::cb, &cancels);
            if (QD_dev_update_pole(h, "p", Calls::cb, &poles) == QD_RESULT_SUCCESS) {
                poles_accepted++;
            }
            std::this_thread::yield();
        }
    });
    issuer.join();
    canceler.join();
    ASSERT_TRUE(poles.wait(poles_accepted));
    EXPECT_EQ(ops.count(), ops_accepted.load());
    for (size_t i = 0; i < ops.count(); ++i) {
        QD_result_t c = ops.at(i).code;
        // Success is not accepted here: an operation whose machine just waits can end by a cancel,
        // or be turned away on the loop because another one is running.
        EXPECT_TRUE(c == QD_RESULT_CANCEL || c == QD_RESULT_OPRUNNING) << QD_result_to_str(c);
    }
    rec().wait = false;
    // Destroyed here and not in TearDown, because the collectors are local to this test and a
    // callback still on its way must find them alive.
    destroy(h);
    h = nullptr;
}

} // namespace
