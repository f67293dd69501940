// The scripted terminal: a driver that plays answers from a JSON script
// instead of talking to a device, so the payment flows can run against the
// real queue, cancel, time-out and completion path without hardware.  Its
// device type (QD_DEV_TYPE_FAKE, named "fake") exists only while
// QD_fake_enable names the folder of its scripts; its connection is an
// in-memory pair, so open, disconnect and reopen go through the framework's
// own connection path.
//
// Script <folder>/<name>.json: "serial", "model", "version", "info" (more
// QD_dev_info keys; its members win over those three), "capabilities" (a number, or a decimal or 0x text),
// "loa", "needs_reboot", "loadid", and one member per call ("QD_open",
// "QD_close", "QD_dev_print", ...) holding an array of steps {"result",
// "data", "delay_ms", "wait_file", "error", "disconnect", "extselect"}.  Each call takes the next step; an
// empty or missing queue answers SUCCESS with the call's default data (a
// payment start gives a chip credit card).  A step's data may name a card
// ("card": "swipe", ...) whose keys it then gets.  Each call is appended to
// <folder>/<name>.calls.jsonl as {"op", "args", "result", "data"}.  A step
// with "wait_file" holds its call (after its delay) until that file exists or
// the call is ended from outside: a test releases the terminal when it is
// ready instead of racing a fixed delay.  A step with "extselect" ({"type":
// N, "choices": {"<id>": "<name>", ...}}) asks the host for the customer's
// choice when it starts (QD_extselect_update) and waits for the choice
// QD_dev_update_extselect brings, or its delay_ms when it has one; the
// record's "extselect" holds the request and the "choice" (null when none
// came).
//
// A terminal is known by its name across handles: what a real one keeps
// when the host disconnects (the load identifier, keys, clock, a new serial
// number after a swap) lives in a process-wide table, and so does the
// script with the steps left in it: a handle made again after a dropped line
// goes on where the last one stopped.  The script is read at the terminal's
// first call and again at the first call after a new transaction took the
// terminal (QD_fake_rewind), so each transaction plays it from its first
// step.
#include "fake.h"

#include "qd_drivers.h"
#include "qd_handle.h"

#include <corlane/clock.h>
#include <corlane/codec.h>
#include <corlane/json.h>
#include <corlane/list.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using qd::kit::add;
using qd::kit::add_cleanup;
using qd::kit::machine;

// How often a step's wait_file is looked for.
constexpr uint64_t kWaitFilePollMs = 20;

// What a named terminal keeps across handles and transactions.
struct Terminal {
    uint64_t generation = 0; // bumped by QD_fake_rewind
    uint64_t read_generation = 0;
    uint64_t reads = 0; // scripts read so far
    Q_json_t *script = nullptr;
    bool needs_reboot = false;
    bool has_loadid = false;
    std::string loadid; // field 31 of the last load the host gave
    std::string serial; // set by a swap
    std::string mac_key;
    bool e2e_loaded = false;
    bool clock_set = false;
    int64_t clock_offset = 0; // terminal clock less the host's, seconds

    Terminal() = default;
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
    ~Terminal() {
        Q_json_destroy(script);
        OPENSSL_cleanse(mac_key.data(), mac_key.size());
    }
};

struct Registry {
    std::mutex mutex;
    std::string folder;
    std::map<std::string, Terminal> terminals;
};

Registry &reg() {
    static Registry r;
    return r;
}

struct Fake {
    std::string calls_path;
    std::string script_path;
    std::string name;
    uint64_t reads = 0; // of the terminal's script, as last seen
    // The handle's load as last seen: a change means the host set new load
    // data (QD_dev_set_ld does not reach the driver).
    const QD_load_t *seen_load = nullptr;
    std::string seen_ld;
    Q_io_pair_t *peer = nullptr;
    // The step being played.
    std::string op;
    Q_json_t *args = nullptr;
    Q_json_t *data = nullptr;
    QD_result_t result = QD_RESULT_SUCCESS;
    std::string error;
    uint64_t delay_ms = 0;
    std::string wait_file;
    bool disconnect = false;
    bool recorded = false;
    // The step's external selection: raised when the step starts, then
    // waited for.  Its record is the step's request ({"type", "choices"}),
    // which gets the choice.
    enum class Select { none, raise, wait } select = Select::none;
    int select_type = 0;
    Q_json_t *select_record = nullptr;
    // Key material of a key load, kept until the step ends with SUCCESS.
    std::string pending_mac_key;
    bool pending_e2e = false;
    int64_t pending_clock = 0;
    bool pending_clock_set = false;
};

Fake *fk(QD_t *h) {
    return static_cast<Fake *>(h->driver_data);
}

Q_json_t *obj() {
    return Q_json_node_create(Q_JSON_OBJECT);
}

bool true_word(const char *v) {
    return v != nullptr && (strcmp(v, "true") == 0 || strcmp(v, "1") == 0 || strcasecmp(v, "yes") == 0);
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

// The load identifier the host put into its load data: terminal-wide EMV
// field 31 (configuration field 31 is read too, as older hosts set it).
const char *load_id_field(const QD_load_t *ld) {
    if (ld == nullptr) {
        return nullptr;
    }
    const char *id = QD_load_get_emvfield(ld, "", 31, false);
    return id != nullptr ? id : QD_load_get_configfield(ld, 31);
}

std::string load_id(const QD_load_t *ld) {
    const char *id = load_id_field(ld);
    return id != nullptr ? id : "";
}

// The fields of one table of the load as {"<field id>": value}.
Q_json_t *fields_of(const QD_load_t *ld, const char *key, bool contactless) {
    Q_json_t *o = Q_json_node_create(Q_JSON_OBJECT);
    Q_list_u64_t *ids = QD_load_get_emvfields(ld, key, contactless);
    for (size_t i = 0; i < Q_list_u64_count(ids); ++i) {
        uint64_t id = 0;
        Q_list_u64_get(ids, i, &id);
        const char *v = QD_load_get_emvfield_exact_iface(ld, key, id, contactless);
        Q_json_set_str(o, std::to_string(id).c_str(), v != nullptr ? v : "");
    }
    Q_list_u64_destroy(ids);
    return o;
}

// What the terminal is loaded with, for the record: terminal-wide fields,
// each AID's contact and contactless fields, the configuration fields and
// the CA keys as "RID:index".
Q_json_t *describe_load(const QD_load_t *ld) {
    Q_json_t *d = Q_json_node_create(Q_JSON_OBJECT);
    if (ld == nullptr) {
        return d;
    }
    Q_json_set(d, "terminal", fields_of(ld, "", false));
    Q_json_t *aids = Q_json_node_create(Q_JSON_OBJECT);
    Q_list_str_t *rids = QD_load_get_rids(ld);
    for (size_t r = 0; r < Q_list_str_count(rids); ++r) {
        for (uint32_t iface : {1u, 2u}) {
            Q_list_str_t *list = QD_load_get_aids(ld, Q_list_str_get(rids, r), iface);
            for (size_t a = 0; a < Q_list_str_count(list); ++a) {
                const char *aid = Q_list_str_get(list, a);
                Q_json_t *entry = Q_json_get(aids, aid);
                if (entry == nullptr) {
                    Q_json_set(aids, aid, Q_json_node_create(Q_JSON_OBJECT));
                    entry = Q_json_get(aids, aid);
                }
                Q_json_set(entry, iface == 1 ? "contact" : "contactless", fields_of(ld, aid, iface == 2));
            }
            Q_list_str_destroy(list);
        }
    }
    Q_list_str_destroy(rids);
    Q_json_set(d, "aids", aids);
    Q_json_t *config = Q_json_node_create(Q_JSON_OBJECT);
    for (uint64_t n = 1; n <= 3; ++n) {
        if (const char *v = QD_load_get_configfield(ld, n)) {
            Q_json_set_str(config, std::to_string(n).c_str(), v);
        }
    }
    Q_json_set(d, "config", config);
    Q_json_t *capks = Q_json_node_create(Q_JSON_ARRAY);
    Q_list_str_t *krids = QD_load_capks_rids(ld);
    for (size_t r = 0; r < Q_list_str_count(krids); ++r) {
        const char *rid = Q_list_str_get(krids, r);
        Q_list_str_t *idx = QD_loaddata_capk_key_indexes(ld, rid);
        for (size_t i = 0; i < Q_list_str_count(idx); ++i) {
            Q_json_append_str(capks, (std::string(rid) + ":" + Q_list_str_get(idx, i)).c_str());
        }
        Q_list_str_destroy(idx);
    }
    Q_list_str_destroy(krids);
    Q_json_set(d, "capks", capks);
    return d;
}

// ---- cards ----

struct Card {
    const char *name;
    QD_result_t result;
    const char *keys[8][2];
};

// Test cards (check digits valid, expiry 12/27).  A contact chip read stops
// for the caller's continue; a tap is complete at once.
const Card cards[] = {
    {"swipe",
     QD_RESULT_SUCCESS,
     {{"trackdata",
       "%B4111111111111111^TEST/CARD^2712101000000000000?;4111111111111111=27121010000000000000?"},
      {"cardtype", "VISA"}}},
    {"chip",
     QD_RESULT_SUCCESS,
     {{"icc", "4F07A00000000310109F34031E03005A0847617300000000115F24032712319F2701809F26081234567890ABCDEF"},
      {"cardtype", "VISA"},
      {"needcontinue", "yes"}}},
    {"tap",
     QD_RESULT_SUCCESS,
     {{"icc", "4F07A00000000410109F34031F03025A0854133300890100125F24032712319F2701809F2608FEDCBA0987654321"},
      {"rfid", "yes"},
      {"cardtype", "MASTERCARD"},
      {"goonline", "yes"}}},
    {"debit",
     QD_RESULT_SUCCESS,
     {{"trackdata",
       "%B4512345678901234^TEST/DEBIT^2712120000000000000?;4512345678901234=27121200000000000000?"},
      {"cardtype", "VISA"},
      {"pin", "A1B2C3D4E5F60718"},
      {"ksn", "9876543210E00001"}}},
    {"ebt",
     QD_RESULT_SUCCESS,
     {{"trackdata", ";5076800000000001=27121200000000000000?"},
      {"cardtype", "EBT"},
      {"pin", "0F1E2D3C4B5A6978"},
      {"ksn", "9876543210E00002"}}},
    {"gift",
     QD_RESULT_SUCCESS,
     {{"trackdata", ";6006490000000004=27121200000000000000?"}, {"cardtype", "GIFT"}}},
    {"interac",
     QD_RESULT_SUCCESS,
     {{"icc", "4F07A00000027710109F34034203005A0845064450000000165F24032712319F2701809F26081122334455667788"},
      {"cardtype", "INTERAC"},
      {"accounttype", "checking"},
      {"needcontinue", "yes"}}},
    // The magnetic stripe of a chip card (service code 2xx): the terminal
    // reads it and tells the host to ask for the chip.
    {"chip_swiped",
     QD_RESULT_CHIPCARDSWIPED,
     {{"trackdata",
       "%B4761730000000011^TEST/CHIP^2712201000000000000?;4761730000000011=27122010000000000000?"},
      {"cardtype", "VISA"}}},
};

const Card *card_named(const char *name) {
    for (const Card &c : cards) {
        if (name != nullptr && strcmp(c.name, name) == 0) {
            return &c;
        }
    }
    return nullptr;
}

// The card's keys with the step's other keys over them.
Q_json_t *card_data(const Card &c, const Q_json_t *over) {
    Q_json_t *d = obj();
    for (const auto &kv : c.keys) {
        if (kv[0] != nullptr) {
            Q_json_set_str(d, kv[0], kv[1]);
        }
    }
    for (size_t i = 0; over != nullptr && i < Q_json_count(over); ++i) {
        Q_json_t *v = Q_json_at(over, i);
        if (strcmp(Q_json_key(v), "card") != 0 && Q_json_text(v) != nullptr) {
            Q_json_set_str(d, Q_json_key(v), Q_json_text(v));
        }
    }
    return d;
}

// ---- the record ----

// Appends one call to the terminal's calls file; takes args and select
// (the step's external selection, NULL without one).
void write_call(const std::string &path, const std::string &op, Q_json_t *args, QD_result_t result,
                const Q_hash_dict_t *result_dict, Q_json_t *select = nullptr) {
    Q_json_t *line = obj();
    Q_json_set_str(line, "op", op.c_str());
    Q_json_set(line, "args", args != nullptr ? args : obj());
    Q_json_set_str(line, "result", QD_result_to_str(result));
    Q_json_t *data = obj();
    if (result_dict != nullptr) {
        for (size_t i = 0; i < Q_hash_dict_count(result_dict); ++i) {
            Q_json_set_str(data, Q_hash_dict_key_at(result_dict, i), Q_hash_dict_value_at(result_dict, i));
        }
    }
    Q_json_set(line, "data", data);
    if (select != nullptr) {
        Q_json_set(line, "extselect", select);
    }
    char *text = Q_json_write(line, 0);
    Q_json_destroy(line);
    if (text != nullptr) {
        if (FILE *fp = fopen(path.c_str(), "a")) {
            fprintf(fp, "%s\n", text);
            fclose(fp);
        }
        Q_free(text);
    }
}

void record(QD_t *h, QD_result_t result) {
    Fake *f = fk(h);
    if (f->recorded || f->calls_path.empty()) {
        return;
    }
    f->recorded = true;
    // A step ended before its selection was answered: no choice came.
    if (f->select_record != nullptr && Q_json_get(f->select_record, "choice") == nullptr) {
        Q_json_set(f->select_record, "choice", Q_json_node_create(Q_JSON_NULL));
    }
    write_call(f->calls_path, f->op, f->args, result, h->result_dict, f->select_record);
    f->args = nullptr;
    f->select_record = nullptr;
}

// ---- script and terminal state ----

// Reads the terminal's script (registry lock held).
void read_script(QD_t *h, Terminal &t) {
    Fake *f = fk(h);
    Q_json_destroy(t.script);
    char err[128] = "";
    t.script =
        Q_json_read_file(f->script_path.c_str(), 0, Q_JSON_READ_COMMENTS, err, sizeof err, nullptr, nullptr);
    t.reads++;
    t.read_generation = t.generation;
    t.needs_reboot = t.script != nullptr && true_word(Q_json_get_text(t.script, "needs_reboot"));
    if (t.script == nullptr) {
        QD_dev_log(h, QD_LOG_WARN, "fake terminal: no script %s: %s", f->script_path.c_str(), err);
    }
}

// Before every call: the script of a new transaction is read, and new load
// data on the handle becomes the terminal's.
void refresh(QD_t *h) {
    Fake *f = fk(h);
    std::lock_guard<std::mutex> lk(reg().mutex);
    Terminal &t = reg().terminals[f->name];
    if (t.reads == 0 || t.read_generation != t.generation) {
        read_script(h, t);
    }
    if (f->reads != t.reads) {
        // Only a script read sets the mark: a reboot clears it until then.
        f->reads = t.reads;
        h->needs_reboot = t.needs_reboot;
    }
    std::string id = load_id(h->load);
    if (h->load != f->seen_load || id != f->seen_ld) {
        t.has_loadid = load_id_field(h->load) != nullptr;
        t.loadid = id;
        f->seen_load = h->load;
        f->seen_ld = id;
    }
}

// A top-level text of the terminal's script.
bool script_text(QD_t *h, const char *key, std::string &out) {
    std::lock_guard<std::mutex> lk(reg().mutex);
    const Terminal &t = reg().terminals[fk(h)->name];
    const char *v = t.script != nullptr ? Q_json_get_text(t.script, key) : nullptr;
    out = v != nullptr ? v : "";
    return v != nullptr;
}

// The serial number the terminal gives: the one it took on a swap, else the
// script's info.serialnum, its top-level "serial", or its name.
std::string terminal_serial(QD_t *h) {
    Fake *f = fk(h);
    std::string serial;
    {
        std::lock_guard<std::mutex> lk(reg().mutex);
        const Terminal &k = reg().terminals[f->name];
        serial = k.serial;
        Q_json_t *info = k.script != nullptr ? Q_json_get(k.script, "info") : nullptr;
        const char *v = serial.empty() && info != nullptr ? Q_json_get_text(info, "serialnum") : nullptr;
        if (v != nullptr) {
            serial = v;
        }
    }
    if (serial.empty() && !script_text(h, "serial", serial)) {
        serial = f->name;
    }
    return serial;
}

// Ends the step: its result and data go to the handle, and what it changed
// on the terminal stays there.
void finish(QD_t *h) {
    Fake *f = fk(h);
    Q_event_timer_stop(h->op_timer);
    h->result = f->result;
    Q_hash_dict_t *d = qd::result_dict(h);
    for (size_t i = 0; f->data != nullptr && i < Q_json_count(f->data); ++i) {
        Q_json_t *v = Q_json_at(f->data, i);
        const char *t = Q_json_text(v);
        Q_hash_dict_insert(d, Q_json_key(v), t != nullptr ? t : "");
    }
    if (!f->error.empty()) {
        qd::set_error(h, f->error.c_str());
    }
    {
        std::lock_guard<std::mutex> lk(reg().mutex);
        Terminal &t = reg().terminals[f->name];
        if (f->result == QD_RESULT_DEVICE_SWAPPED) {
            const char *serial = Q_hash_dict_get(d, "serialnum");
            t.serial = serial != nullptr ? serial : f->name + "-2";
        } else if (f->result == QD_RESULT_SUCCESS) {
            if (f->op == "QD_dev_ms_key_load") {
                OPENSSL_cleanse(t.mac_key.data(), t.mac_key.size());
                t.mac_key = f->pending_mac_key;
            } else if (f->op == "QD_dev_e2e_load") {
                t.e2e_loaded = f->pending_e2e;
            } else if (f->op == "QD_dev_reboot") {
                t.needs_reboot = false;
            } else if (f->op == "QD_dev_set_datetime" && f->pending_clock_set) {
                t.clock_set = true;
                t.clock_offset = f->pending_clock - Q_time();
            }
        }
    }
    record(h, h->result);
}

// Asks the host for the customer's choice among the step's choices.
void raise_select(QD_t *h) {
    Fake *f = fk(h);
    Q_hash_dict_t *choices = Q_hash_dict_create(8, 75, 0);
    const Q_json_t *listed = Q_json_get(f->select_record, "choices");
    for (size_t i = 0; i < Q_json_count(listed); ++i) {
        const Q_json_t *c = Q_json_at(listed, i);
        Q_hash_dict_insert(choices, Q_json_key(c), Q_json_text(c));
    }
    QD_extselect_update(h, f->select_type, choices);
    Q_hash_dict_destroy(choices);
    f->select = Fake::Select::wait;
}

// While the step waits for the customer's choice: true.  The choice ends
// the wait, and so does the step's delay when it has one; a run for any
// other reason waits on.  Then the selection is withdrawn and the choice
// (or null) goes to the record.
bool select_waits(QD_t *h) {
    Fake *f = fk(h);
    if (h->customer_input.empty()) {
        bool expired = f->delay_ms > 0 && !QD_op_delay(h, f->delay_ms) && h->delay_expired;
        if (!expired) {
            if (f->delay_ms > 0 && !h->delay_running) {
                QD_op_delay(h, f->delay_ms);
            }
            return true;
        }
    }
    Q_json_set(f->select_record, "choice",
               h->customer_input.empty() ? Q_json_node_create(Q_JSON_NULL)
                                         : Q_json_create_str(h->customer_input.c_str()));
    QD_op_delay_reset(h);
    QD_extselect_update(h, 0, nullptr);
    f->select = Fake::Select::none;
    f->delay_ms = 0; // the delay was the selection's
    return false;
}

// Each operation plays one step, and its clean-up records how it ended.
#define FAKE_STEP_STATES(S) S(Play, 1)
Q_SM_STATES(FakeStep, FAKE_STEP_STATES)
#undef FAKE_STEP_STATES

#define FAKE_CLEANUP_STATES(S) S(Record, 1)
Q_SM_STATES(FakeCleanup, FAKE_CLEANUP_STATES)
#undef FAKE_CLEANUP_STATES

int play_state(void *arg, uint64_t *) {
    auto *h = static_cast<QD_t *>(arg);
    Fake *f = fk(h);
    if (f->select == Fake::Select::raise) {
        raise_select(h);
    }
    if (f->select == Fake::Select::wait && select_waits(h)) {
        return Q_SM_WAIT;
    }
    if (f->delay_ms > 0) {
        if (QD_op_delay(h, f->delay_ms)) {
            return Q_SM_WAIT;
        }
        f->delay_ms = 0;
        if (h->delay_interrupted) {
            f->wait_file.clear();
        }
    }
    while (!f->wait_file.empty()) {
        // Polled on the operation's own delay timer, so a cancel or time-out
        // ends the wait like any delay.
        if (QD_op_delay(h, kWaitFilePollMs)) {
            return Q_SM_WAIT;
        }
        if (h->delay_interrupted || access(f->wait_file.c_str(), F_OK) == 0) {
            f->wait_file.clear();
        }
    }
    if (f->disconnect) {
        // The terminal drops the line: the framework ends the operation
        // when the disconnect arrives (posted, never inside this state).
        Q_io_t *io;
        {
            std::lock_guard<std::mutex> lk(h->io_mutex);
            io = h->io;
        }
        if (io != nullptr) {
            Q_io_disconnect(io);
            return Q_SM_WAIT;
        }
    }
    finish(h);
    return Q_SM_DONE;
}

// A step ended from outside (cancel, time-out, disconnect) is recorded
// with the code it ends with.
int play_cleanup(void *arg, int, uint64_t *) {
    auto *h = static_cast<QD_t *>(arg);
    QD_op_delay_reset(h);
    Q_event_timer_stop(h->op_timer);
    record(h, fk(h)->disconnect ? QD_RESULT_DEVICE_DISCONNECTED : h->result);
    return Q_SM_DONE;
}

std::string digest_hex(const std::string &key, const char *data) {
    std::string in = key + (data != nullptr ? data : "");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), md, &n, EVP_sha256(), nullptr);
    OPENSSL_cleanse(in.data(), in.size());
    char *hex = Q_bincodec_encode_alloc(Q_BINCODEC_HEX, md, 8, 0);
    std::string out = hex != nullptr ? hex : "";
    Q_free(hex);
    return out;
}

// The answer of a call whose queue is empty.
Q_json_t *default_data(QD_t *h, const std::string &op) {
    Fake *f = fk(h);
    if (op == "QD_dev_payment_start" || op == "QD_dev_payment_begin") {
        return card_data(*card_named("chip"), nullptr);
    }
    Q_json_t *d = obj();
    if (op == "QD_dev_payment_continue") {
        Q_json_set_str(d, "goonline", "yes");
        Q_json_set_str(d, "needcomplete", "yes");
    } else if (op == "QD_dev_pin") {
        Q_json_set_str(d, "pin", "A1B2C3D4E5F60718");
        Q_json_set_str(d, "ksn", "9876543210E00001");
    } else if (op == "QD_dev_confirm") {
        Q_json_set_str(d, "confirmed", "yes");
    } else if (op == "QD_dev_select_list") {
        Q_json_set_str(d, "idx", "0");
    } else if (op == "QD_dev_cardclass") {
        Q_json_set_str(d, "cardclass", "1");
    } else if (op == "QD_dev_mac_generate") {
        // The same data under the same loaded key give the same MAC, on
        // any handle of this terminal.
        std::string key;
        {
            std::lock_guard<std::mutex> lk(reg().mutex);
            key = reg().terminals[f->name].mac_key;
        }
        const char *data = f->args != nullptr ? Q_json_get_text(f->args, "data") : nullptr;
        Q_json_set_str(d, "mac", digest_hex(key, data).c_str());
        OPENSSL_cleanse(key.data(), key.size());
        Q_json_set_str(d, "mac_ksn", "9876543210E00003");
    }
    return d;
}

// The step's "extselect": {"type": N (1 or more), "choices": {"<id>":
// "<name>", ...}} with at least one choice; anything else is a fault in
// the script.
void read_select(Fake *f, Q_json_t *select) {
    Q_json_t *choices = Q_json_get(select, "choices");
    const char *type = Q_json_get_text(select, "type");
    long t = type != nullptr ? strtol(type, nullptr, 10) : 0;
    bool ok = t > 0 && t <= INT32_MAX && choices != nullptr && Q_json_type(choices) == Q_JSON_OBJECT &&
              Q_json_count(choices) > 0;
    for (size_t i = 0; ok && i < Q_json_count(choices); ++i) {
        ok = Q_json_text(Q_json_at(choices, i)) != nullptr;
    }
    if (!ok) {
        f->result = QD_RESULT_GENERICFAIL;
        f->error = "fake terminal: extselect needs a type and an object of choices";
        return;
    }
    f->select = Fake::Select::raise;
    f->select_type = static_cast<int>(t);
    f->select_record = Q_json_take_from_parent(select);
}

// Takes the next step of op and leaves the machine that plays it.  A step
// that outlasts wait_ms (the caller's card wait) ends with the framework's
// time-out.
QD_result_t play(QD_t *h, const char *op, Q_json_t *args, int64_t wait_ms = 0) {
    Fake *f = fk(h);
    refresh(h);
    f->op = op;
    Q_json_destroy(f->args);
    f->args = args;
    Q_json_destroy(f->data);
    f->data = nullptr;
    f->result = QD_RESULT_SUCCESS;
    f->error.clear();
    f->delay_ms = 0;
    f->wait_file.clear();
    f->disconnect = false;
    f->recorded = false;
    f->select = Fake::Select::none;
    Q_json_destroy(f->select_record);
    f->select_record = nullptr;
    Q_json_t *step = nullptr;
    {
        std::lock_guard<std::mutex> lk(reg().mutex);
        const Terminal &t = reg().terminals[f->name];
        Q_json_t *queue = t.script != nullptr ? Q_json_get(t.script, op) : nullptr;
        if (queue == nullptr && t.script != nullptr && strcmp(op, "QD_dev_select_list") == 0) {
            // Scripts may name the list selection by its public call.
            queue = Q_json_get(t.script, "QD_dev_select_from_list");
        }
        if (queue != nullptr && Q_json_type(queue) == Q_JSON_ARRAY && Q_json_count(queue) > 0) {
            step = Q_json_take_from_parent(Q_json_at(queue, 0));
        }
    }
    if (step != nullptr) {
        const char *word = Q_json_get_text(step, "result");
        f->result = result_of(word);
        const char *delay = Q_json_get_text(step, "delay_ms");
        f->delay_ms = delay != nullptr ? strtoull(delay, nullptr, 10) : 0;
        const char *wait_file = Q_json_get_text(step, "wait_file");
        f->wait_file = wait_file != nullptr ? wait_file : "";
        const char *err = Q_json_get_text(step, "error");
        f->error = err != nullptr ? err : "";
        f->disconnect = true_word(Q_json_get_text(step, "disconnect"));
        Q_json_t *data = Q_json_get(step, "data");
        if (data != nullptr && Q_json_type(data) == Q_JSON_OBJECT) {
            const char *name = Q_json_get_text(data, "card");
            const Card *c = card_named(name);
            if (name == nullptr) {
                f->data = Q_json_take_from_parent(data);
            } else if (c == nullptr) {
                f->result = QD_RESULT_GENERICFAIL;
                f->error = std::string("fake terminal: no card named ") + name;
            } else {
                f->data = card_data(*c, data);
                if (word == nullptr) {
                    f->result = c->result;
                }
            }
        }
        if (Q_json_t *select = Q_json_get(step, "extselect")) {
            read_select(f, select);
        }
        Q_json_destroy(step);
    }
    if (f->data == nullptr && f->result == QD_RESULT_SUCCESS) {
        f->data = default_data(h, op);
    }
    if (f->result == QD_RESULT_DEVICE_SWAPPED) {
        // Another terminal answers on this line: it says who it is and who
        // was there before.
        if (f->data == nullptr) {
            f->data = obj();
        }
        std::string before = terminal_serial(h);
        if (Q_json_get(f->data, "serialnum") == nullptr) {
            Q_json_set_str(f->data, "serialnum", (f->name + "-2").c_str());
        }
        if (Q_json_get(f->data, "serialnum_previous") == nullptr) {
            Q_json_set_str(f->data, "serialnum_previous", before.c_str());
        }
    }
    if (wait_ms > 0) {
        Q_event_timer_start(h->op_timer, static_cast<uint64_t>(wait_ms));
    }
    Q_state_machine_t *cm = machine("fake cleanup", FakeCleanup::name, 0, 9);
    add_cleanup(cm, FakeCleanup::Record, "record", play_cleanup);
    h->sm = machine("fake step", FakeStep::name, 0, 1);
    add(h->sm, FakeStep::Play, "play", play_state, cm);
    Q_state_machine_destroy(cm);
    return QD_RESULT_SUCCESS;
}

// A call the framework runs beside the running operation (the pole
// display): its scripted result is answered at once and recorded, and the
// running operation's step, arguments and data are left as they are.
QD_result_t play_beside(QD_t *h, const char *op, Q_json_t *args) {
    Fake *f = fk(h);
    QD_result_t result = QD_RESULT_SUCCESS;
    {
        std::lock_guard<std::mutex> lk(reg().mutex);
        const Terminal &t = reg().terminals[f->name];
        Q_json_t *queue = t.script != nullptr ? Q_json_get(t.script, op) : nullptr;
        if (queue != nullptr && Q_json_type(queue) == Q_JSON_ARRAY && Q_json_count(queue) > 0) {
            Q_json_t *step = Q_json_take_from_parent(Q_json_at(queue, 0));
            result = result_of(Q_json_get_text(step, "result"));
            Q_json_destroy(step);
        }
    }
    if (f->calls_path.empty()) {
        Q_json_destroy(args);
    } else {
        write_call(f->calls_path, op, args, result, nullptr);
    }
    return result;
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

// Sets key in the step's data unless the step gave it.
void answer_default(Fake *f, const char *key, const char *value) {
    if (f->result != QD_RESULT_SUCCESS || value == nullptr) {
        return;
    }
    if (f->data == nullptr) {
        f->data = obj();
    }
    if (Q_json_get(f->data, key) == nullptr) {
        Q_json_set_str(f->data, key, value);
    }
}

// Sets key from the script's member unless the step gave it.
void answer_script(QD_t *h, const char *key, const char *member) {
    std::string v;
    if (script_text(h, member, v)) {
        answer_default(fk(h), key, v.c_str());
    }
}

void fake_destroy(QD_t *h) {
    Fake *f = fk(h);
    if (f == nullptr) {
        return;
    }
    Q_json_destroy(f->args);
    Q_json_destroy(f->data);
    Q_json_destroy(f->select_record);
    OPENSSL_cleanse(f->pending_mac_key.data(), f->pending_mac_key.size());
    Q_io_pair_destroy(f->peer);
    delete f;
    h->driver_data = nullptr;
}

QD_result_t fake_open(QD_t *h) {
    return play(h, "QD_open", obj());
}

// Its step runs before the framework drops the line.
QD_result_t fake_close(QD_t *h) {
    return play(h, "QD_close", obj());
}

uint32_t fake_caps(QD_t *h) {
    std::string c;
    return script_text(h, "capabilities", c) ? static_cast<uint32_t>(strtoul(c.c_str(), nullptr, 0))
                                             : QD_dev_generic_capabilities_fake();
}

QD_result_t fake_info(QD_t *h) {
    Fake *f = fk(h);
    QD_result_t r = play(h, "QD_dev_info", obj());
    if (f->result != QD_RESULT_SUCCESS) {
        return r;
    }
    bool clock_set = false, ms_keys = false, e2e = false;
    int64_t clock_offset = 0;
    std::vector<std::pair<std::string, std::string>> info_members;
    {
        std::lock_guard<std::mutex> lk(reg().mutex);
        const Terminal &k = reg().terminals[f->name];
        clock_set = k.clock_set;
        clock_offset = k.clock_offset;
        e2e = k.e2e_loaded;
        ms_keys = !k.mac_key.empty();
        Q_json_t *info = k.script != nullptr ? Q_json_get(k.script, "info") : nullptr;
        for (size_t i = 0; info != nullptr && Q_json_type(info) == Q_JSON_OBJECT && i < Q_json_count(info);
             ++i) {
            Q_json_t *v = Q_json_at(info, i);
            if (Q_json_text(v) != nullptr) {
                info_members.emplace_back(Q_json_key(v), Q_json_text(v));
            }
        }
    }
    // What the step answers wins, then the serial of a swap, then the
    // script's info members, then its top-level members.
    answer_default(f, "serialnum", terminal_serial(h).c_str());
    for (const auto &kv : info_members) {
        answer_default(f, kv.first.c_str(), kv.second.c_str());
    }
    answer_script(h, "model", "model");
    answer_script(h, "version", "version");
    if (clock_set) {
        answer_default(f, "datetime", std::to_string(Q_time() + clock_offset).c_str());
    }
    // Which keys the terminal holds (never the keys).
    std::string keys = std::string(ms_keys ? "ms" : "") + (e2e ? (ms_keys ? ",e2e" : "e2e") : "");
    if (!keys.empty()) {
        answer_default(f, "keys", keys.c_str());
    }
    return r;
}

QD_result_t fake_loas(QD_t *h) {
    QD_result_t r = play(h, "QD_dev_loas", obj());
    answer_script(h, "loa", "loa");
    return r;
}

// The identifier of the last load data the host gave this terminal (field
// 31), on whichever handle; before any, the script's "loadid".
QD_result_t fake_get_loadid(QD_t *h) {
    Fake *f = fk(h);
    QD_result_t r = play(h, "QD_dev_get_loadidentifier", obj());
    std::string id;
    bool has = false;
    {
        std::lock_guard<std::mutex> lk(reg().mutex);
        const Terminal &t = reg().terminals[f->name];
        has = t.has_loadid;
        id = t.loadid;
    }
    if (has) {
        answer_default(f, "loadid", id.c_str());
    } else {
        answer_script(h, "loadid", "loadid");
    }
    return r;
}

#define FAKE0(slot, opname) [](QD_t *h) { return play(h, opname, obj()); }

void fill_slots(QD_slots_t &sl) {
    sl = QD_slots_t{};
    sl.destroy = fake_destroy;
    sl.open = fake_open;
    sl.open_ipclient = fake_open;
    sl.close = fake_close;
    // The framework drops the line and reconnects after the step.
    sl.reboot = FAKE0(reboot, "QD_dev_reboot");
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
        return play(h, "QD_dev_payment_start", args, to);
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
    sl.pin = [](QD_t *h, const char *, int t) {
        // The account number is not written to the record.
        Q_json_t *args = obj();
        Q_json_set_int(args, "pin_type", t);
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
    sl.e2e_load = [](QD_t *h, const char *package, bool reload) {
        Q_json_t *args = obj();
        Q_json_set_bool(args, "reload", reload);
        fk(h)->pending_e2e = package != nullptr && *package != '\0';
        return play(h, "QD_dev_e2e_load", args);
    };
    sl.ms_key_load = [](QD_t *h, const char *, const char *mac_key, const char *) {
        Fake *f = fk(h);
        OPENSSL_cleanse(f->pending_mac_key.data(), f->pending_mac_key.size());
        f->pending_mac_key = mac_key != nullptr ? mac_key : "";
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
        fk(h)->pending_clock = ts;
        fk(h)->pending_clock_set = true;
        return play(h, "QD_dev_set_datetime", args);
    };
    sl.get_loadid = fake_get_loadid;
    sl.load = [](QD_t *h, bool full) {
        Q_json_t *args = obj();
        Q_json_set_bool(args, "full", full);
        Q_json_set(args, "load", describe_load(h->load));
        return play(h, "QD_dev_load", args);
    };
    sl.remove_card = FAKE0(remove_card, "QD_dev_remove_card");
    sl.reset_state = FAKE0(reset_state, "QD_dev_reset_state");
    sl.update_pole = [](QD_t *h, const char *t) {
        return play_beside(h, "QD_dev_update_pole", with_text(obj(), "text", t));
    };
    sl.read_barcode = FAKE0(read_barcode, "QD_dev_read_barcode");
    sl.cashdrawer_open = FAKE0(cashdrawer_open, "QD_dev_cashdrawer_open");
}

} // namespace

extern "C" {

// Every capability bit there is.
QD_DRIVER_DESCRIPTOR(fake, 0, 0x1u, "Scripted test terminal", "ordanel test bed", 0x7fff7ffu)

bool QD_dev_create_fake(QD_t *h) {
    return QD_fake_create(h);
}

void QD_fake_enable(const char *dir) {
    std::lock_guard<std::mutex> lk(reg().mutex);
    reg().folder = dir != nullptr ? dir : "";
}

bool QD_fake_enabled(void) {
    std::lock_guard<std::mutex> lk(reg().mutex);
    return !reg().folder.empty();
}

void QD_fake_rewind(const char *name) {
    if (name == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lk(reg().mutex);
    reg().terminals[name].generation++;
}

void QD_fake_reset(void) {
    std::lock_guard<std::mutex> lk(reg().mutex);
    reg().terminals.clear();
}

bool QD_fake_create(QD_t *h) {
    std::string dir;
    {
        std::lock_guard<std::mutex> lk(reg().mutex);
        dir = reg().folder;
    }
    std::string name = h->location;
    if (name.rfind("HID:", 0) == 0) {
        name.erase(0, 4);
    }
    // A name is a file name in the folder, nothing more.
    if (dir.empty() || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return false;
    }
    auto *f = new Fake;
    f->name = name;
    f->script_path = dir + "/" + name + ".json";
    f->calls_path = dir + "/" + name + ".calls.jsonl";
    f->seen_load = h->load;
    f->seen_ld = load_id(h->load);
    h->driver_data = f;
    // Nothing to wait for after a reboot: the terminal is back at once.
    h->reconnect_interval_ms = 1;
    fill_slots(h->slots);
    return true;
}

Q_io_t *QD_fake_connect(QD_t *h) {
    Fake *f = h != nullptr ? fk(h) : nullptr;
    if (f == nullptr) {
        return nullptr;
    }
    // The far end of an earlier connection goes with it: that object was
    // released when the line closed.
    Q_io_pair_destroy(f->peer);
    f->peer = nullptr;
    return Q_io_pair_create(Q_IO_KIND_PAIR, f->name.c_str(), &f->peer);
}

} // extern "C"

#undef FAKE0
