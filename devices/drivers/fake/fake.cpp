// The scripted terminal: a driver that plays answers from a JSON script
// instead of talking to a device, so the payment flows can run against the
// real queue, cancel, time-out and completion path without hardware.  It is
// built into the library but has no device type of its own yet: tests put
// it in place of a type with QD_test_set_driver, and it refuses to create a
// handle until QD_fake_enable names the folder of its scripts.
//
// Script: one member per call ("QD_dev_print", "QD_dev_payment_start", ...)
// holding an array of steps {"result", "data", "delay_ms", "error"}; each
// call takes the next step, and an empty or missing queue answers SUCCESS
// (a payment start then gives a chip credit card).  "info", "capabilities"
// and "loa" answer the device questions.  Each call is appended to
// <folder>/<name>.calls.jsonl as {"op", "args", "result", "data"}.
#include "fake.h"

#include "qd_handle.h"

#include <corlane/json.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

std::mutex folder_mutex;
std::string &folder() {
    static std::string f;
    return f;
}

struct Fake {
    Q_json_t *script = nullptr;
    std::string calls_path;
    std::string name;
    // The step being played.
    std::string op;
    Q_json_t *args = nullptr;
    Q_json_t *data = nullptr;
    QD_result_t result = QD_RESULT_SUCCESS;
    std::string error;
    uint64_t delay_ms = 0;
    bool recorded = false;
};

Fake *fk(QD_t *h) {
    return static_cast<Fake *>(h->driver_data);
}

QD_result_t result_of(const char *word) {
    if (word == nullptr) {
        return QD_RESULT_SUCCESS;
    }
    for (int c = 0; c < 256; ++c) {
        const char *w = QD_result_to_str(c);
        if (w != nullptr && std::string(w) == word) {
            return static_cast<QD_result_t>(c);
        }
    }
    // An unknown word is a fault in the script, never a silent success.
    return QD_RESULT_GENERICFAIL;
}

void record(QD_t *h) {
    Fake *f = fk(h);
    if (f->recorded || f->calls_path.empty()) {
        return;
    }
    f->recorded = true;
    Q_json_t *line = Q_json_node_create(Q_JSON_OBJECT);
    Q_json_set_str(line, "op", f->op.c_str());
    Q_json_set(line, "args", f->args != nullptr ? f->args : Q_json_node_create(Q_JSON_OBJECT));
    f->args = nullptr;
    Q_json_set_str(line, "result", QD_result_to_str(h->result));
    Q_json_t *data = Q_json_node_create(Q_JSON_OBJECT);
    if (h->result_dict != nullptr) {
        for (size_t i = 0; i < Q_hash_dict_count(h->result_dict); ++i) {
            Q_json_set_str(data, Q_hash_dict_key_at(h->result_dict, i),
                           Q_hash_dict_value_at(h->result_dict, i));
        }
    }
    Q_json_set(line, "data", data);
    char *text = Q_json_write(line, 0);
    Q_json_destroy(line);
    if (text != nullptr) {
        if (FILE *fp = fopen(f->calls_path.c_str(), "a")) {
            fprintf(fp, "%s\n", text);
            fclose(fp);
        }
        Q_free(text);
    }
}

// Ends the step: its result and data go to the handle.
void finish(QD_t *h) {
    Fake *f = fk(h);
    h->result = f->result;
    Q_hash_dict_t *d = qd::result_dict(h);
    if (f->data != nullptr) {
        for (size_t i = 0; i < Q_json_count(f->data); ++i) {
            Q_json_t *v = Q_json_at(f->data, i);
            const char *t = Q_json_text(v);
            Q_hash_dict_insert(d, Q_json_key(v), t != nullptr ? t : "");
        }
    }
    if (!f->error.empty()) {
        qd::set_error(h, f->error.c_str());
    }
    record(h);
}

int play_state(void *arg, uint64_t *) {
    auto *h = static_cast<QD_t *>(arg);
    Fake *f = fk(h);
    if (f->delay_ms > 0 && QD_op_delay(h, f->delay_ms)) {
        return Q_SM_WAIT;
    }
    finish(h);
    return Q_SM_DONE;
}

// A step ended from outside (cancel, time-out, disconnect) is recorded
// with the code the framework gave it.
int play_cleanup(void *arg, int, uint64_t *) {
    auto *h = static_cast<QD_t *>(arg);
    QD_op_delay_reset(h);
    record(h);
    return Q_SM_DONE;
}

// The default answer of a call whose queue is empty.
Q_json_t *default_data(const std::string &op) {
    Q_json_t *d = Q_json_node_create(Q_JSON_OBJECT);
    if (op == "QD_dev_payment_start" || op == "QD_dev_payment_begin") {
        // A chip credit card: the first data set is read, the caller continues.
        Q_json_set_str(d, "icc",
                       "9F34031E03005A0847617300000000195F24032512319F2701809F260812345678ABCDEF01");
        Q_json_set_str(d, "cardtype", "VISA");
        Q_json_set_str(d, "needcontinue", "yes");
    } else if (op == "QD_dev_payment_continue") {
        Q_json_set_str(d, "goonline", "yes");
        Q_json_set_str(d, "needcomplete", "yes");
    }
    return d;
}

// Takes the next step of op and leaves the machine that plays it.
QD_result_t play(QD_t *h, const char *op, Q_json_t *args) {
    Fake *f = fk(h);
    f->op = op;
    if (f->args != nullptr) {
        Q_json_destroy(f->args);
    }
    f->args = args;
    if (f->data != nullptr) {
        Q_json_destroy(f->data);
        f->data = nullptr;
    }
    f->result = QD_RESULT_SUCCESS;
    f->error.clear();
    f->delay_ms = 0;
    f->recorded = false;
    Q_json_t *queue = f->script != nullptr ? Q_json_get(f->script, op) : nullptr;
    if (queue != nullptr && Q_json_type(queue) == Q_JSON_ARRAY && Q_json_count(queue) > 0) {
        Q_json_t *step = Q_json_take_from_parent(Q_json_at(queue, 0));
        f->result = result_of(Q_json_get_text(step, "result"));
        const char *delay = Q_json_get_text(step, "delay_ms");
        f->delay_ms = delay != nullptr ? strtoull(delay, nullptr, 10) : 0;
        const char *err = Q_json_get_text(step, "error");
        f->error = err != nullptr ? err : "";
        Q_json_t *data = Q_json_get(step, "data");
        if (data != nullptr && Q_json_type(data) == Q_JSON_OBJECT) {
            f->data = Q_json_take_from_parent(data);
        }
        Q_json_destroy(step);
    }
    if (f->data == nullptr && f->result == QD_RESULT_SUCCESS) {
        f->data = default_data(op);
    }
    Q_state_machine_t *cm = Q_state_machine_cleanup_create(9, "fake cleanup", 0);
    Q_state_machine_cleanup_insert_state(cm, 1, "record", play_cleanup);
    h->sm = Q_state_machine_create(1, "fake step", 0);
    Q_state_machine_insert_state(h->sm, 1, "play", play_state, cm);
    Q_state_machine_destroy(cm);
    return QD_RESULT_SUCCESS;
}

Q_json_t *obj() {
    return Q_json_node_create(Q_JSON_OBJECT);
}
Q_json_t *with_amount(Q_json_t *a, uint64_t amount) {
    Q_json_set_int(a, "amount", static_cast<int64_t>(amount));
    return a;
}
Q_json_t *with_text(Q_json_t *a, const char *key, const char *text) {
    if (text != nullptr) {
        Q_json_set_str(a, key, text);
    }
    return a;
}

void fake_destroy(QD_t *h) {
    Fake *f = fk(h);
    if (f == nullptr) {
        return;
    }
    Q_json_destroy(f->script);
    Q_json_destroy(f->args);
    Q_json_destroy(f->data);
    delete f;
    h->driver_data = nullptr;
}

QD_result_t fake_open(QD_t *h) {
    Fake *f = fk(h);
    // Read at every open so a test may change the script between runs.
    std::string path;
    {
        std::lock_guard<std::mutex> lk(folder_mutex);
        path = folder() + "/" + f->name + ".json";
    }
    Q_json_destroy(f->script);
    char err[128] = "";
    f->script = Q_json_read_file(path.c_str(), 0, Q_JSON_READ_COMMENTS, err, sizeof err, nullptr, nullptr);
    if (f->script == nullptr) {
        QD_dev_log(h, QD_LOG_WARN, "fake terminal: no script %s: %s", path.c_str(), err);
    } else {
        const char *reboot = Q_json_get_text(f->script, "needs_reboot");
        h->needs_reboot = reboot != nullptr && (std::string(reboot) == "true" || std::string(reboot) == "1");
    }
    return QD_RESULT_SUCCESS;
}

QD_result_t fake_close(QD_t *) {
    return QD_RESULT_FUNCNOTSUPPORTED;
}

uint32_t fake_caps(QD_t *h) {
    Fake *f = fk(h);
    const char *c = f->script != nullptr ? Q_json_get_text(f->script, "capabilities") : nullptr;
    return c != nullptr ? static_cast<uint32_t>(strtoul(c, nullptr, 0)) : 0xffffffffu;
}

QD_result_t fake_info(QD_t *h) {
    Fake *f = fk(h);
    QD_result_t r = play(h, "QD_dev_info", obj());
    if (f->data == nullptr) {
        f->data = obj();
    }
    Q_json_t *info = f->script != nullptr ? Q_json_get(f->script, "info") : nullptr;
    if (info != nullptr && Q_json_type(info) == Q_JSON_OBJECT) {
        for (size_t i = 0; i < Q_json_count(info); ++i) {
            Q_json_t *v = Q_json_at(info, i);
            if (Q_json_get(f->data, Q_json_key(v)) == nullptr && Q_json_text(v) != nullptr) {
                Q_json_set_str(f->data, Q_json_key(v), Q_json_text(v));
            }
        }
    }
    if (Q_json_get(f->data, "serialnum") == nullptr) {
        Q_json_set_str(f->data, "serialnum", f->name.c_str());
    }
    return r;
}

QD_result_t fake_loas(QD_t *h) {
    Fake *f = fk(h);
    QD_result_t r = play(h, "QD_dev_loas", obj());
    const char *loa = f->script != nullptr ? Q_json_get_text(f->script, "loa") : nullptr;
    if (loa != nullptr) {
        if (f->data == nullptr) {
            f->data = obj();
        }
        if (Q_json_get(f->data, "loa") == nullptr) {
            Q_json_set_str(f->data, "loa", loa);
        }
    }
    return r;
}

// The identifier of the last load data given to the handle (field 31), so
// a flow that loads and then checks sees its own load.
QD_result_t fake_get_loadid(QD_t *h) {
    Fake *f = fk(h);
    QD_result_t r = play(h, "QD_dev_get_loadidentifier", obj());
    const char *id = h->load != nullptr ? QD_load_get_configfield(h->load, 31) : nullptr;
    if (f->result == QD_RESULT_SUCCESS && id != nullptr && f->data != nullptr &&
        Q_json_get(f->data, "loadid") == nullptr) {
        Q_json_set_str(f->data, "loadid", id);
    }
    return r;
}

#define FAKE0(slot, opname) [](QD_t *h) { return play(h, opname, obj()); }

} // namespace

extern "C" {

QD_API void QD_fake_enable(const char *dir) {
    std::lock_guard<std::mutex> lk(folder_mutex);
    folder() = dir != nullptr ? dir : "";
}

QD_API bool QD_fake_enabled(void) {
    std::lock_guard<std::mutex> lk(folder_mutex);
    return !folder().empty();
}

QD_API bool QD_fake_create(QD_t *h) {
    std::string dir;
    {
        std::lock_guard<std::mutex> lk(folder_mutex);
        dir = folder();
    }
    if (dir.empty()) {
        return false;
    }
    auto *f = new Fake;
    f->name = h->location;
    if (f->name.rfind("HID:", 0) == 0) {
        f->name.erase(0, 4);
    }
    f->calls_path = dir + "/" + f->name + ".calls.jsonl";
    h->driver_data = f;
    QD_slots_t &sl = h->slots;
    sl = QD_slots_t{};
    sl.destroy = fake_destroy;
    sl.open = fake_open;
    sl.open_ipclient = fake_open;
    sl.close = fake_close;
    sl.caps = fake_caps;
    sl.payment_begin = [](QD_t *h, int t, uint64_t a, uint32_t i) {
        Q_json_t *args = with_amount(obj(), a);
        Q_json_set_int(args, "trantype", t);
        Q_json_set_int(args, "interfaces", i);
        return play(h, "QD_dev_payment_begin", args);
    };
    sl.payment_start = [](QD_t *h, int t, uint64_t a, bool q, uint32_t i, int64_t to) {
        Q_json_t *args = with_amount(obj(), a);
        Q_json_set_int(args, "trantype", t);
        Q_json_set_bool(args, "quick_remove", q);
        Q_json_set_int(args, "interfaces", i);
        Q_json_set_int(args, "timeout_ms", to);
        return play(h, "QD_dev_payment_start", args);
    };
    sl.payment_start_cancel = FAKE0(payment_start_cancel, "QD_dev_payment_start_cancel");
    sl.payment_continue = [](QD_t *h, uint64_t a, bool d) {
        Q_json_t *args = with_amount(obj(), a);
        Q_json_set_bool(args, "is_debit", d);
        return play(h, "QD_dev_payment_continue", args);
    };
    sl.payment_complete = [](QD_t *h, const char *icc, bool off) {
        Q_json_t *args = with_text(obj(), "icc", icc);
        Q_json_set_bool(args, "offline", off);
        return play(h, "QD_dev_payment_complete", args);
    };
    sl.nonfinancial_swipe = FAKE0(nonfinancial_swipe, "QD_dev_nonfinancial_swipe");
    sl.keyed = [](QD_t *h, int t, uint64_t a, uint32_t v) {
        Q_json_t *args = with_amount(obj(), a);
        Q_json_set_int(args, "trantype", t);
        Q_json_set_int(args, "verify", v);
        return play(h, "QD_dev_keyed", args);
    };
    sl.pin = [](QD_t *h, const char *acct, int t) {
        Q_json_t *args = obj();
        Q_json_set_int(args, "pin_type", t);
        (void)acct; // the account number is not written to the record
        return play(h, "QD_dev_pin", args);
    };
    sl.signature = FAKE0(signature, "QD_dev_signature");
    sl.input = [](QD_t *h, int t) {
        Q_json_t *args = obj();
        Q_json_set_int(args, "input_type", t);
        return play(h, "QD_dev_input", args);
    };
    sl.cardclass = [](QD_t *h, uint32_t c) {
        Q_json_t *args = obj();
        Q_json_set_int(args, "classes", c);
        return play(h, "QD_dev_cardclass", args);
    };
    sl.select_list = [](QD_t *h, const char *title, const Q_list_str_t *items) {
        Q_json_t *args = with_text(obj(), "text", title);
        Q_json_t *arr = Q_json_node_create(Q_JSON_ARRAY);
        for (size_t i = 0; i < Q_list_str_count(items); ++i) {
            Q_json_append_str(arr, Q_list_str_get(items, i));
        }
        Q_json_set(args, "items", arr);
        return play(h, "QD_dev_select_list", args);
    };
    sl.confirm = [](QD_t *h, const char *t, const char *lt, int tt, uint64_t a) {
        Q_json_t *args = with_text(with_amount(obj(), a), "text", t);
        with_text(args, "long_text", lt);
        Q_json_set_int(args, "trantype", tt);
        return play(h, "QD_dev_confirm", args);
    };
    sl.display_string = [](QD_t *h, const char *t) {
        return play(h, "QD_dev_display_string", with_text(obj(), "text", t));
    };
    sl.display_approval = [](QD_t *h, uint32_t c) {
        Q_json_t *args = obj();
        Q_json_set_int(args, "card_type", c);
        return play(h, "QD_dev_display_approval", args);
    };
    sl.print = [](QD_t *h, const uint8_t *d, size_t len) {
        Q_json_t *args = obj();
        Q_json_set(args, "text", Q_json_create_str_len(reinterpret_cast<const char *>(d), len));
        return play(h, "QD_dev_print", args);
    };
    sl.select_amount = [](QD_t *h, int lt, int tt, uint64_t a, const Q_list_u64_t *l, bool other) {
        Q_json_t *args = with_amount(obj(), a);
        Q_json_set_int(args, "list_type", lt);
        Q_json_set_int(args, "trantype", tt);
        Q_json_t *arr = Q_json_node_create(Q_JSON_ARRAY);
        for (size_t i = 0; i < Q_list_u64_count(l); ++i) {
            uint64_t v = 0;
            Q_list_u64_get(l, i, &v);
            Q_json_append(arr, Q_json_create_int(static_cast<int64_t>(v)));
        }
        Q_json_set(args, "amounts", arr);
        Q_json_set_bool(args, "allow_other", other);
        return play(h, "QD_dev_select_amount", args);
    };
    // Key material is never written to the record: only that a key came.
    sl.e2e_load = [](QD_t *h, const char *, bool reload) {
        Q_json_t *args = obj();
        Q_json_set_bool(args, "reload", reload);
        return play(h, "QD_dev_e2e_load", args);
    };
    sl.ms_key_load = [](QD_t *h, const char *, const char *, const char *) {
        return play(h, "QD_dev_ms_key_load", obj());
    };
    sl.mac_generate = [](QD_t *h, const char *, const char *data, bool enhanced) {
        Q_json_t *args = with_text(obj(), "data", data);
        Q_json_set_bool(args, "enhanced", enhanced);
        return play(h, "QD_dev_mac_generate", args);
    };
    sl.mac_verify = [](QD_t *h, const char *, const char *data, const char *mac) {
        Q_json_t *args = with_text(obj(), "data", data);
        with_text(args, "mac", mac);
        return play(h, "QD_dev_mac_verify", args);
    };
    sl.upload_file = [](QD_t *h, const uint8_t *, size_t len, const char *name) {
        Q_json_t *args = with_text(obj(), "name", name);
        Q_json_set_int(args, "size", static_cast<int64_t>(len));
        return play(h, "QD_dev_upload_file", args);
    };
    sl.get_credentials = FAKE0(get_credentials, "QD_dev_get_credentials");
    sl.info = fake_info;
    sl.condition = FAKE0(condition, "QD_dev_condition");
    sl.loas = fake_loas;
    sl.set_datetime = [](QD_t *h, int64_t ts) {
        Q_json_t *args = obj();
        Q_json_set_int(args, "seconds", ts);
        return play(h, "QD_dev_set_datetime", args);
    };
    sl.get_loadid = fake_get_loadid;
    sl.load = [](QD_t *h, bool full) {
        Q_json_t *args = obj();
        Q_json_set_bool(args, "full", full);
        return play(h, "QD_dev_load", args);
    };
    sl.remove_card = FAKE0(remove_card, "QD_dev_remove_card");
    sl.reset_state = FAKE0(reset_state, "QD_dev_reset_state");
    sl.update_pole = [](QD_t *h, const char *t) {
        return play(h, "QD_dev_update_pole", with_text(obj(), "text", t));
    };
    sl.read_barcode = FAKE0(read_barcode, "QD_dev_read_barcode");
    sl.cashdrawer_open = FAKE0(cashdrawer_open, "QD_dev_cashdrawer_open");
    return true;
}

} // extern "C"
