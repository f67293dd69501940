// The service log: one corlane logger, its destinations, the line prefix,
// request/response dumps and I/O traces.
#include "core/logging.h"

#include "core/shared.h"
#include "core/util.h"

#include <corlane/clock.h>
#include <corlane/fs.h>
#include <corlane/io.h>
#include <corlane/log.h>
#include <corlane/text.h>
#include <corlane/time.h>
#include <panvy/card.h>

#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace {

struct TagInfo {
    uint32_t tag;
    const char *name;
    int priority; // syslog level, -1: the logger's default
};

const TagInfo kTags[] = {
    {O_LOG_CRIT, "CRIT", 3},
    {O_LOG_ERROR, "ERROR", 3},
    {O_LOG_WARN, "WARN", 4},
    {O_LOG_INFO, "INFO", 6},
    {O_LOG_CONN, "CONN", -1},
    {O_LOG_TRAN_DETAIL, "TRAN_DETAIL", 6},
    {O_LOG_QRV_DETAIL, "QRV_DETAIL", 6},
    {O_LOG_FLOW, "FLOW", 7},
    {O_LOG_SQL, "SQL", 7},
    {O_LOG_TRAN_IO, "TRAN_IO", 7},
    {O_LOG_QRV_IO, "QRV_IO", 7},
    {O_LOG_DEBUG, "DEBUG", 7},
    {O_LOG_SM_RUNNER, "SM_RUNNER", 7},
    {O_LOG_TRAN_LIFE, "TRAN_LIFE", 7},
    {O_LOG_EXTERNAL, "EXTERNAL", 6},
};

const char *const kIdTypes[] = {"NONE", "SYS", "DB_CONN", "CONN", "Q_CONN", "DS_CONN", "D_CONN", "TRAN"};

const o_code_map_t kDestMap[] = {
    {"syslog", O_LOG_DEST_SYSLOG},
    {"tcpsyslog", O_LOG_DEST_TCPSYSLOG},
    {"file", O_LOG_DEST_FILE},
    {"console", O_LOG_DEST_CONSOLE},
    {nullptr, 0},
};

const o_code_map_t kFacilityMap[] = {
    {"user", 8},     {"daemon", 24},  {"local0", 128}, {"local1", 136}, {"local2", 144}, {"local3", 152},
    {"local4", 160}, {"local5", 168}, {"local6", 176}, {"local7", 184}, {nullptr, 0},
};

// Request keys whose values a request dump shows (besides "o_" and
// "device_" keys).  The entries with a trailing blank match only keys that
// end in a blank.
const char *const kClearKeys[] = {
    "username",
    "auth_apikey_id",
    "action",
    "admin",
    "advancedeposit",
    "amount",
    "batch",
    "bdate",
    "bulk",
    "examount",
    "capture",
    "cardpresent",
    "cashbackamount",
    "clerkid",
    "curr",
    "custref",
    "dentalamount",
    "descloc",
    "descmerch",
    "duplcheck",
    "e_id",
    "edate",
    "excharges",
    "goods",
    "healthcare",
    "healthamount",
    "id",
    "installment_num",
    "laneid",
    "merchinfo",
    "nsf",
    "offline_decline",
    "orderlist",
    "ordermanage",
    "ordernum",
    "otheramount",
    "prodlist ",
    "prodmanage ",
    "ptrannum",
    "rate",
    "recurring",
    "reversal_reason",
    "rfid",
    "rxamount",
    "serialnum",
    "startdate",
    "stationid",
    "termload",
    "tax",
    "timeout",
    "timestamp_ms ",
    "transitamount",
    "ttid",
    "visionamount",
};

constexpr size_t kModuleQueue = 0x100000;
constexpr int64_t kDeinitWaitMs = 5000;
constexpr size_t kKeyCap = 32;
constexpr size_t kValueCap = 128;
constexpr size_t kLineWidth = 128;
// The money log: rotated by size only, whatever the main log's settings, so
// that neither a small rotation size nor a flood of other lines shortens it.
constexpr uint64_t kMoneyRotateBytes = 26214400;
constexpr unsigned kMoneyKeep = 10;
// Every tag: the money log takes its lines whatever the level.
constexpr uint32_t kAllTags = 0x7fffu;

// The owner of money lines: the money log's module takes only lines of this
// owner, the other modules (which have none) take them too.
const char kMoneyOwner = 0;

struct PrefixData {
    uint64_t id;
    int id_type;
};

struct LogState {
    std::shared_mutex mutex; // shared: writers of lines; exclusive: init/deinit
    Q_log_t *logger = nullptr;
    std::atomic<Q_log_t *> emergency{nullptr};
    std::atomic<uint32_t> level{0};
    std::atomic<uint64_t> id_prefix{0};
    std::mutex records_mutex;
    o_logging_records_t records{};
} st;

using ordanel::util::empty_text;
using ordanel::util::put_err;

std::string setting(const char *name) {
    char *v = o_setting_get(name);
    std::string out = v == nullptr ? std::string() : std::string(v);
    Q_free(v);
    return out;
}

bool setting_present(const char *name) {
    char *v = o_setting_get(name);
    bool present = v != nullptr;
    Q_free(v);
    return present;
}

uint64_t setting_u64(const char *name, uint64_t def) {
    std::string v = setting(name);
    uint64_t n = 0;
    if (v.empty() || !Q_str_to_uint64(v.c_str(), &n)) {
        return def;
    }
    return n;
}

int prefix_writer(Q_log_t *, uint32_t, const void *, const void *prefix_data, char *out, size_t outlen,
                  void *) {
    if (prefix_data == nullptr) {
        return 0;
    }
    const auto *pd = static_cast<const PrefixData *>(prefix_data);
    return o_logging_write_prefix(pd->id, pd->id_type, out, outlen);
}

void append_printable(std::string &out, const char *s, size_t len) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 32 || c > 126 || c == '"' || c == '[' || c == ']') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The most digits of a local id: "O" and a number of up to 18 digits.
constexpr size_t kLocalIdDigits = 18;

// The length of the local id at text[i] ("O" or "o" and up to 18 digits,
// a word of its own), 0 when there is none.  Digits that are a card number
// taken whole are no id: a client's text "O4111111111111111" stays masked.
size_t local_id_at(const char *text, size_t len, size_t i) {
    if ((text[i] != 'O' && text[i] != 'o') || (i > 0 && is_alnum(text[i - 1]))) {
        return 0;
    }
    size_t end = i + 1;
    while (end < len && text[end] >= '0' && text[end] <= '9') {
        ++end;
    }
    const size_t digits = end - i - 1;
    if (digits == 0 || digits > kLocalIdDigits || (end < len && is_alnum(text[end])) ||
        QC_pan_brand(text + i + 1, digits) != 0) {
        return 0;
    }
    return end - i;
}

// Card numbers never reach the log: every run of digits that is a card
// number of a brand the card library knows keeps its first six and last four
// digits, whatever key or line it is in (ids included: a client may put a
// card number anywhere).  The service's own local ids ("O" and its digits,
// the ttid of a stored transaction) are no card numbers and stay whole, so
// that a merchant can find them: the text between them is masked piece by
// piece, and no card number is read across one.
void mask_cards(char *text, size_t len) {
    size_t from = 0;
    for (size_t i = 0; i < len; ++i) {
        const size_t id = local_id_at(text, len, i);
        if (id == 0) {
            continue;
        }
        QC_pan_mask_text(text + from, i - from, '*');
        i += id - 1;
        from = i + 1;
    }
    QC_pan_mask_text(text + from, len - from, '*');
}

void mask_card_numbers(std::string &s) {
    mask_cards(s.data(), s.size());
}

// The first cap bytes of a text, masked as if the whole text were shown: a
// card number cut by the cap is still recognised and masked.
std::string masked_head(const char *s, size_t len, size_t cap) {
    constexpr size_t kPanMax = QC_PAN_TEXT_MAX;
    std::string head(s, len > cap + kPanMax ? cap + kPanMax : len);
    mask_card_numbers(head);
    head.resize(len > cap ? cap : len);
    return head;
}

bool in_list(const char *key, const char *const *list, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (Q_str_caseeq(key, list[i])) {
            return true;
        }
    }
    return false;
}

bool is_graphic_key(const std::string &k) {
    for (char c : k) {
        if (c <= ' ' || c > '~' || c == '=') {
            return false;
        }
    }
    return !k.empty();
}

void append_key(std::string &out, const char *key) {
    const size_t len = std::strlen(key);
    const std::string head = masked_head(key, len, kKeyCap);
    std::string p;
    append_printable(p, head.data(), head.size());
    if (len > kKeyCap) {
        out += '"';
        out += p;
        out += "\"(...";
        out += std::to_string(len);
        out += ')';
    } else if (is_graphic_key(p)) {
        out += p;
    } else {
        out += '"';
        out += p;
        out += '"';
    }
}

void append_value(std::string &out, const char *value, size_t len) {
    const std::string head = masked_head(value, len, kValueCap);
    std::string p;
    append_printable(p, head.data(), head.size());
    out += '"';
    out += p;
    out += '"';
    if (len > kValueCap) {
        out += "(...";
        out += std::to_string(len);
        out += ')';
    }
}

class ReadLock {
  public:
    ReadLock() : lock_(st.mutex) {}
    Q_log_t *logger() const { return st.logger; }

  private:
    std::shared_lock<std::shared_mutex> lock_;
};

// Writes one line, masked in place (the caller hands its text over).  Dumps
// and traces skip empty texts; a formatted line is written even when it came
// out empty.
// The text is the caller's own buffer (a stack buffer for most lines, so
// that a line costs no allocation here).
// A money line goes to the money log too, whose module takes lines whatever
// the level (the other modules still take only the level's tags).
void log_buf(uint32_t tag, uint64_t id, int id_type, char *text, size_t len, bool allow_empty,
             bool money = false) {
    const bool in_level = (st.level.load() & tag) != 0;
    if ((!in_level && !money) || (len == 0 && !allow_empty)) {
        return;
    }
    ReadLock lock;
    if (lock.logger() == nullptr) {
        return;
    }
    mask_cards(text, len);
    PrefixData pd{id, id_type};
    Q_log_write_text(lock.logger(), tag, money ? &kMoneyOwner : nullptr, &pd, text, len);
}

void log_text(uint32_t tag, uint64_t id, int id_type, std::string &&line, bool allow_empty = false,
              bool money = false) {
    log_buf(tag, id, id_type, line.data(), line.size(), allow_empty, money);
}

// Formats and writes one line (see o_logging_vlog); one pass when the line
// fits the stack buffer.
void vlog_line(uint32_t tag, uint64_t id, int id_type, bool money, const char *format, va_list ap) {
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) {
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        log_buf(tag, id, id_type, small, static_cast<size_t>(n), true, money);
    } else {
        std::string line;
        line.assign(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(line.data(), line.size(), format, ap);
        line.resize(static_cast<size_t>(n));
        log_text(tag, id, id_type, std::move(line), true, money);
    }
}

// Refused and misbehaving connections: per peer and reason, the first line
// is written and the repeats of an interval are summed up in one line.
struct RefusalSum {
    int64_t start_ms = 0; // the interval began (corlane's monotonic clock)
    uint64_t count = 0;   // lines of the interval not written
    uint32_t tag = 0;     // the last of them
    uint64_t id = 0;
    int id_type = 0;
    std::string last;
};

struct Refusals {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, RefusalSum> sums;
    int64_t next_sweep_ms = 0;
} refusals;

struct PendingLine {
    uint32_t tag;
    uint64_t id;
    int id_type;
    std::string text;
};

// Under refusals.mutex: the sums whose interval is over (all: every sum)
// become lines; a sum with nothing counted is forgotten, one with a count
// starts its next interval, so a peer refused without pause gets one line
// per interval.
void sweep_locked(int64_t now_ms, bool all, std::vector<PendingLine> &out) {
    constexpr int64_t kIntervalMs = static_cast<int64_t>(O_LOG_REFUSAL_INTERVAL) * 1000;
    for (auto it = refusals.sums.begin(); it != refusals.sums.end();) {
        RefusalSum &r = it->second;
        if (!all && now_ms - r.start_ms < kIntervalMs) {
            ++it;
            continue;
        }
        if (r.count == 0) {
            it = refusals.sums.erase(it);
            continue;
        }
        const int64_t secs = (now_ms - r.start_ms + 999) / 1000;
        char tail[96];
        std::snprintf(tail, sizeof tail, " - %" PRIu64 " more times in the last %lld s", r.count,
                      static_cast<long long>(secs < 1 ? 1 : secs));
        out.push_back({r.tag, r.id, r.id_type, r.last + tail});
        if (all) {
            it = refusals.sums.erase(it);
            continue;
        }
        r.count = 0;
        r.last.clear();
        r.start_ms = now_ms;
        ++it;
    }
}

void write_pending(std::vector<PendingLine> &lines) {
    for (PendingLine &l : lines) {
        log_text(l.tag, l.id, l.id_type, std::move(l.text), true);
    }
}

void io_trace(uint32_t tag, int id_type, int kind, uint64_t id, const void *data, size_t len) {
    if ((st.level.load() & tag) == 0) {
        return;
    }
    char *text = o_logging_trace_text(kind, data, len);
    if (text != nullptr) {
        log_text(tag, id, id_type, std::string(text));
        Q_free(text);
    }
}

o_logging_records_t records() {
    std::lock_guard<std::mutex> lock(st.records_mutex);
    return st.records;
}

struct ModuleFree {
    void operator()(Q_log_module_t *m) const { Q_log_module_destroy(m); }
};
using Module = std::unique_ptr<Q_log_module_t, ModuleFree>;

struct LogFree {
    void operator()(Q_log_t *l) const { Q_log_destroy(l, 0); }
};
using Logger = std::unique_ptr<Q_log_t, LogFree>;

bool add_module(Q_log_t *log, Module mod, const char *what, char *err, size_t errlen) {
    char why[256] = "";
    if (!mod) {
        put_err(err, errlen, std::string(what) + "could not create module");
        return false;
    }
    Q_log_module_set_queue_size(mod.get(), kModuleQueue);
    if (!Q_log_module_add(log, mod.get(), why, sizeof why)) {
        put_err(err, errlen, std::string(what) + why);
        return false;
    }
    mod.release(); // the logger owns it now
    return true;
}

void set_priorities(Q_log_module_t *mod) {
    for (const TagInfo &t : kTags) {
        if (t.priority >= 0) {
            Q_log_module_set_priority(mod, t.tag, t.priority);
        }
    }
}

bool add_file_module(Q_log_t *log, uint32_t level, const o_logging_startinfo_t *info, char *err,
                     size_t errlen) {
    std::string dir = setting("logging/file_directory");
    if (dir.empty()) {
        const char *base = info != nullptr && !empty_text(info->ini_directory) ? info->ini_directory : ".";
        char *joined = Q_fs_path_join(base, "logs", nullptr);
        dir = joined == nullptr ? std::string() : std::string(joined);
        Q_free(joined);
    }
    char *norm = dir.empty() ? nullptr : Q_fs_path_norm(dir.c_str(), Q_FS_NORM_ALL);
    if (norm == nullptr) {
        put_err(err, errlen, "Failed to normalize path: " + dir);
        return false;
    }
    std::string path = norm;
    Q_free(norm);
    // A folder another user may change files in could hold a link where the
    // log goes: refused, as the file module would refuse it too.
    char why[512] = "";
    int rc = Q_fs_dir_open_trusted(path.c_str(), 0755, nullptr, why, sizeof why);
    if (rc == Q_FS_UNTRUSTED) {
        put_err(err, errlen, std::string("Refusing the folder for Ordanel log files: ") + why);
        return false;
    }
    if (rc != Q_FS_OK) {
        put_err(err, errlen,
                std::string("Failed to create data directory for Ordanel log files (") + why + ")");
        return false;
    }
    Module mod(Q_log_module_file_create(path.c_str(), "ordanel.log", level));
    if (!mod) {
        put_err(err, errlen, "Failed to create file logging system: cannot create module");
        return false;
    }
    const uint64_t keep = setting_u64("logging/file_keep", 10);
    const uint64_t size = setting_u64("logging/file_rotate_size", 26214400);
    const uint64_t days = setting_u64("logging/file_rotate_days", 10);
    Q_log_module_file_set_rotation(mod.get(), static_cast<unsigned>(keep > 0xffff ? 0xffff : keep), size,
                                   static_cast<int64_t>(days > 36500 ? 36500 : days) * 86400);
    if (setting_present("logging/file_archive")) {
        std::string cmd = setting("logging/file_archive");
        std::string ext = setting("logging/file_archive_ext");
        Q_log_module_file_set_archive(mod.get(), cmd.c_str(), ext.empty() ? nullptr : ext.c_str());
    }
    Q_log_module_t *raw = mod.get();
    if (!add_module(log, std::move(mod), "Failed to create file logging system: ", err, errlen)) {
        return false;
    }
    if (Q_str_istrue(setting("logging/file_rotate_autostart").c_str())) {
        Q_log_module_file_rotate(raw);
    }
    // The money log beside it: only money lines and each start's version
    // line reach it, and
    // its rotation is its own.
    Module money(Q_log_module_file_create(path.c_str(), "money.log", kAllTags));
    if (!money) {
        put_err(err, errlen, "Failed to create file logging system: cannot create module for money.log");
        return false;
    }
    Q_log_module_set_owner(money.get(), &kMoneyOwner);
    Q_log_module_file_set_rotation(money.get(), kMoneyKeep, kMoneyRotateBytes, 0);
    return add_module(log, std::move(money), "Failed to create file logging system (money.log): ", err,
                      errlen);
}

void log_init_lines(const o_logging_startinfo_t *info) {
    auto s = [](const char *v) { return v == nullptr ? "" : v; };
    const o_logging_startinfo_t none{};
    if (info == nullptr) {
        info = &none;
    }
    // The version line also marks each start in the money log (a restart for
    // a settings change is no start); the other INIT lines are no money and
    // stay in the service log.
    if (info->restart) {
        o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, "INIT: %s version %s", "Ordanel", s(info->version));
    } else {
        o_logging_money(O_LOG_INFO, 0, O_LOGID_SYS, "INIT: %s version %s", "Ordanel", s(info->version));
    }
    if (!empty_text(info->app_version)) {
        o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, "INIT: %s", info->app_version);
    }
    o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, "INIT: Startup time %lld",
                  static_cast<long long>(info->start_ts));
    o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, "INIT: Using ini: '%s'", s(info->ini_path));
    o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, "INIT: Startup PID %d", static_cast<int>(getpid()));
    if (setting("payment_server/host").empty()) {
        // A settings file that did not load names none either.
        o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS,
                      "INIT: Using payment server: none (payment_server/host is empty)");
    } else {
        o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, "INIT: Using payment server: '%s:%s'",
                      setting("payment_server/host").c_str(), setting("payment_server/port").c_str());
    }
    o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, "INIT: Node ID: '%u'",
                  static_cast<unsigned>(setting_u64("ordanel/nodeid", 0)));
    o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, "INIT: Event loop: '%s'", s(info->loop_type));
}

} // namespace

extern "C" {

/* ---- pure helpers ---- */

const char *o_logging_tag_name(uint32_t tag) {
    for (const TagInfo &t : kTags) {
        if (t.tag == tag) {
            return t.name;
        }
    }
    return nullptr;
}

const char *o_logging_idtype_name(int id_type) {
    if (id_type < 0 || id_type >= static_cast<int>(sizeof kIdTypes / sizeof kIdTypes[0])) {
        return "-";
    }
    return kIdTypes[id_type];
}

uint32_t o_logging_level_from_str(const char *text) {
    uint32_t level = 0;
    Q_list_str_t *words = Q_list_str_split(text == nullptr ? "" : text, '|', 0);
    for (size_t i = 0; i < Q_list_str_count(words); i++) {
        char *w = Q_strdup_trim(Q_list_str_get(words, i));
        for (const TagInfo &t : kTags) {
            if (Q_str_caseeq(w, t.name)) {
                level |= t.tag;
            }
        }
        Q_free(w);
    }
    Q_list_str_destroy(words);
    level &= ~O_LOG_LEVEL_REMOVED;
    // A level that names only removed tags would silence even CRIT lines.
    return level == 0 ? O_LOG_LEVEL_DEFAULT : level;
}

uint32_t o_logging_dest_from_str(const char *text) {
    auto dest = static_cast<uint32_t>(o_parse_generic_flags(text, kDestMap));
    return dest == 0 ? O_LOG_DEST_FILE : dest;
}

int o_logging_facility_from_str(const char *text) {
    char *t = Q_strdup_trim(text == nullptr ? "" : text);
    int f = static_cast<int>(o_parse_code(t, kFacilityMap));
    Q_free(t);
    return f;
}

int o_logging_write_prefix(uint64_t id, int id_type, char *out, size_t outlen) {
    // Every log line has one: written by hand, as snprintf would write
    // " [NAME]: " or " [NAME ID 0xHEX]: " (cut to outlen, length returned).
    const char *name = o_logging_idtype_name(id_type);
    char text[128]; // at most 2 + 64 + 6 + 16 + 3 bytes below
    size_t n = 0;
    auto put = [&](const char *s, size_t len) {
        std::memcpy(text + n, s, len);
        n += len;
    };
    size_t name_len = std::strlen(name);
    if (name_len > 64) {
        return id == 0 ? std::snprintf(out, outlen, " [%s]: ", name)
                       : std::snprintf(out, outlen, " [%s ID 0x%llX]: ", name,
                                       static_cast<unsigned long long>(id));
    }
    put(" [", 2);
    put(name, name_len);
    if (id != 0) {
        static const char hex[] = "0123456789ABCDEF";
        char digits[16];
        size_t d = 0;
        for (uint64_t v = id; v != 0; v >>= 4) {
            digits[d++] = hex[v & 0xF];
        }
        put(" ID 0x", 6);
        while (d > 0) {
            text[n++] = digits[--d];
        }
    }
    put("]: ", 3);
    if (out != nullptr && outlen > 0) {
        size_t copy = n < outlen ? n : outlen - 1;
        std::memcpy(out, text, copy);
        out[copy] = '\0';
    }
    return static_cast<int>(n);
}

uint64_t o_logging_make_id_prefix(unsigned nodeid, int64_t now) {
    Q_tm_t tm{};
    if (!Q_time_toutc(now, &tm)) {
        return static_cast<uint64_t>(nodeid & 0xfu) << 60;
    }
    const auto year_digit = static_cast<uint64_t>(tm.year % 10);
    const auto yday = static_cast<uint64_t>(tm.yday) & 0xfu;
    const auto second = static_cast<uint64_t>(tm.hour * 3600 + tm.min * 60 + tm.sec) & 0x1ffffu;
    return (static_cast<uint64_t>(nodeid & 0xfu) << 60) | (year_digit << 56) | (yday << 47) | (second << 30);
}

bool o_logging_key_is_clear(const char *key) {
    if (empty_text(key)) {
        return false;
    }
    // A request signature stays out of the log: within its time window it
    // is a credential.
    if (Q_str_casecmp(key, "o_b64data") == 0 || Q_str_casecmp(key, "o_req_hmacsha256") == 0) {
        return false;
    }
    if (Q_str_casestr(key, "o_") == key || Q_str_casestr(key, "device_") == key) {
        return true;
    }
    return in_list(key, kClearKeys, sizeof kClearKeys / sizeof kClearKeys[0]);
}

} // extern "C"

namespace {

// The dump text of o_logging_kvs_text ("" when the dump is empty).
std::string kvs_text(const Q_hash_dict_t *dict, int kind) {
    const size_t n = Q_hash_dict_count(dict);
    if (dict == nullptr || n == 0) {
        return std::string();
    }
    const bool request = kind == O_LOG_KVS_REQ;
    std::string out = request ? "REQ: " : "RESP: ";
    size_t line_start = 0; // where the current line begins in out
    for (size_t i = 0; i < n; i++) {
        const char *key = Q_hash_dict_key_at(dict, i);
        const char *value = Q_hash_dict_value_at(dict, i);
        const size_t klen = std::strlen(key);
        const size_t vlen = Q_hash_dict_get_len(dict, key);
        // The line breaks before a pair that would carry it past the width:
        // the line so far (its "REQ: " or its leading blank and the ", " after
        // the last pair included), key and value counted at most at their
        // shown caps.
        const size_t line = out.size() - line_start;
        const size_t need = line + (klen > 41 ? 41 : klen) + (vlen > 135 ? 135 : vlen) + 5;
        if (line > 0 && need > kLineWidth) {
            out += "\n ";
            line_start = out.size() - 1;
        }
        append_key(out, key);
        out += '=';
        if (request && !o_logging_key_is_clear(key)) {
            out += "<HIDDEN...";
            out += std::to_string(vlen);
            out += '>';
        } else {
            append_value(out, value, vlen);
        }
        out += ", ";
    }
    out.resize(out.size() - 2);
    return out;
}

} // namespace

extern "C" {

char *o_logging_kvs_text(const Q_hash_dict_t *dict, int kind) {
    const std::string out = kvs_text(dict, kind);
    if (out.empty()) {
        return nullptr;
    }
    char *text = static_cast<char *>(std::malloc(out.size() + 1));
    if (text != nullptr) {
        std::memcpy(text, out.c_str(), out.size() + 1);
    }
    return text;
}

char *o_logging_trace_text(int kind, const void *data, size_t len) {
    if (kind == 3) {
        return nullptr;
    }
    std::string out = kind == 1 ? "READ" : kind == 2 ? "WRITE" : "UNKNOWN";
    out += '\n';
    // The bytes are masked before the dump: a card number split across two
    // dump lines (or spelled out in hex) would escape a mask of the text.
    std::string masked;
    if (data != nullptr && len > 0) {
        masked.assign(static_cast<const char *>(data), len);
        mask_card_numbers(masked);
    }
    const auto *p = reinterpret_cast<const unsigned char *>(masked.data());
    if (data == nullptr || len == 0) {
        out += "\t<No Data>";
    }
    char buf[32];
    for (size_t off = 0; data != nullptr && off < len; off += 16) {
        if (off > 0) {
            out += '\n';
        }
        std::snprintf(buf, sizeof buf, "\t%04zX: ", off);
        out += buf;
        std::string ascii;
        for (size_t i = 0; i < 16; i++) {
            if (off + i < len) {
                std::snprintf(buf, sizeof buf, "%02X ", p[off + i]);
                out += buf;
                const unsigned char c = p[off + i];
                ascii += c >= 32 && c <= 126 ? static_cast<char>(c) : '.';
            } else {
                out += "   ";
            }
        }
        out += ' ';
        out += ascii;
    }
    char *text = static_cast<char *>(std::malloc(out.size() + 1));
    if (text != nullptr) {
        std::memcpy(text, out.c_str(), out.size() + 1);
    }
    return text;
}

/* ---- life ---- */

bool o_logging_init(Q_event_t *el, const o_logging_startinfo_t *info, char *err, size_t errlen) {
    (void)el; // the TCP syslog module resolves its host on its own thread
    std::unique_lock<std::shared_mutex> lock(st.mutex);
    if (st.logger != nullptr) {
        put_err(err, errlen, "Failed to initialize logging sub system");
        return false;
    }
    Logger log(Q_log_create(0));
    if (!log) {
        put_err(err, errlen, "Failed to initialize logging sub system");
        return false;
    }
    if (setting_present("logging/time_prefix")) {
        Q_log_set_time_format(log.get(), setting("logging/time_prefix").c_str());
    }
    for (const TagInfo &t : kTags) {
        Q_log_set_tag_name(log.get(), t.tag, t.name);
    }
    Q_log_set_prefix_writer(log.get(), prefix_writer, nullptr);

    const uint32_t level = o_logging_level_from_str(setting("logging/level").c_str());
    const uint32_t dest = o_logging_dest_from_str(setting("logging/system").c_str());
    const int facility = o_logging_facility_from_str(setting("logging/syslog_facility").c_str());

    if ((dest & O_LOG_DEST_SYSLOG) != 0) {
        Module mod(Q_log_module_syslog_create("Ordanel", facility, level));
        if (mod) {
            set_priorities(mod.get());
        }
        if (!add_module(log.get(), std::move(mod), "Failed to create syslog logging system: ", err, errlen)) {
            return false;
        }
    }
    if ((dest & O_LOG_DEST_TCPSYSLOG) != 0) {
        Module mod(Q_log_module_tcpsyslog_create("Ordanel", facility,
                                                 setting("logging/tcpsyslog_host").c_str(),
                                                 setting("logging/tcpsyslog_port").c_str(), level));
        if (mod) {
            set_priorities(mod.get());
            const uint64_t kib = setting_u64("logging/tcpsyslog_bufsize", 512);
            Q_log_module_set_queue_size(mod.get(), static_cast<size_t>(kib == 0 ? 512 : kib) * 1024);
        }
        Q_log_module_t *raw = mod.get();
        char why[256] = "";
        if (!raw || !Q_log_module_add(log.get(), raw, why, sizeof why)) {
            put_err(err, errlen,
                    std::string("Failed to create tcp syslog logging system: ") +
                        (raw ? why : "could not create module"));
            return false;
        }
        mod.release();
    }
    if ((dest & O_LOG_DEST_FILE) != 0 && !add_file_module(log.get(), level, info, err, errlen)) {
        return false;
    }
    if ((dest & O_LOG_DEST_CONSOLE) != 0 &&
        !add_module(log.get(), Module(Q_log_module_stream_create(STDOUT_FILENO, level)),
                    "Failed to create console logging system: ", err, errlen)) {
        return false;
    }

    st.id_prefix.store(
        o_logging_make_id_prefix(static_cast<unsigned>(setting_u64("ordanel/nodeid", 0)), Q_time()));
    st.logger = log.release();
    st.emergency.store(st.logger);
    st.level.store(level);
    lock.unlock();
    log_init_lines(info);
    return true;
}

void o_logging_deinit(void) {
    o_logging_refusals_sweep(true);
    std::unique_lock<std::shared_mutex> lock(st.mutex);
    st.level.store(0);
    st.emergency.store(nullptr);
    Q_log_t *log = st.logger;
    st.logger = nullptr;
    Q_log_destroy(log, kDeinitWaitMs);
}

uint32_t o_logging_level(void) {
    return st.level.load();
}

uint64_t o_logging_id_prefix(void) {
    return st.id_prefix.load();
}

bool o_logging_flush(int64_t wait_ms) {
    ReadLock lock;
    return lock.logger() == nullptr || Q_log_flush(lock.logger(), wait_ms);
}

/* ---- lines ---- */

void o_logging_vlog(uint32_t tag, uint64_t id, int id_type, const char *format, va_list ap) {
    if (empty_text(format) || (st.level.load() & tag) == 0) {
        return;
    }
    // Formatted here so that the line can be masked before the logger sees
    // it.
    vlog_line(tag, id, id_type, false, format, ap);
}

void o_logging_vmoney(uint32_t tag, uint64_t id, int id_type, const char *format, va_list ap) {
    if (empty_text(format)) {
        return;
    }
    vlog_line(tag, id, id_type, true, format, ap);
}

void o_logging_money(uint32_t tag, uint64_t id, int id_type, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    o_logging_vmoney(tag, id, id_type, format, ap);
    va_end(ap);
}

void o_logging_log_refusal(uint32_t tag, uint64_t id, int id_type, const char *peer, const char *reason,
                           const char *text) {
    if ((st.level.load() & tag) == 0 || text == nullptr) {
        return;
    }
    std::vector<PendingLine> lines;
    {
        std::lock_guard<std::mutex> lock(refusals.mutex);
        const int64_t now = Q_time_mono_ms();
        if (now >= refusals.next_sweep_ms) {
            sweep_locked(now, false, lines);
            refusals.next_sweep_ms = now + 1000;
        }
        std::pair<std::string, std::string> key(peer == nullptr ? "" : peer, reason == nullptr ? "" : reason);
        auto it = refusals.sums.find(key);
        if (it == refusals.sums.end() && refusals.sums.size() >= O_LOG_REFUSAL_PEERS) {
            key.first = "*";
            it = refusals.sums.find(key);
        }
        if (it == refusals.sums.end()) {
            RefusalSum r;
            r.start_ms = now;
            refusals.sums.emplace(std::move(key), std::move(r));
            lines.push_back({tag, id, id_type, text});
        } else {
            RefusalSum &r = it->second;
            r.count++;
            r.tag = tag;
            r.id = id;
            r.id_type = id_type;
            r.last = text;
        }
    }
    write_pending(lines);
}

void o_logging_refusals_sweep(bool all) {
    std::vector<PendingLine> lines;
    {
        std::lock_guard<std::mutex> lock(refusals.mutex);
        sweep_locked(Q_time_mono_ms(), all, lines);
        if (all) {
            refusals.next_sweep_ms = 0;
        }
    }
    write_pending(lines);
}

void o_logging_log_text(uint32_t tag, uint64_t id, int id_type, const char *text, size_t len) {
    if (text == nullptr || (st.level.load() & tag) == 0) {
        return;
    }
    char small[512];
    if (len <= sizeof small) {
        std::memcpy(small, text, len);
        log_buf(tag, id, id_type, small, len, true);
        return;
    }
    log_text(tag, id, id_type, std::string(text, len), true);
}

void o_logging_log(uint32_t tag, uint64_t id, int id_type, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    o_logging_vlog(tag, id, id_type, format, ap);
    va_end(ap);
}

void o_logging_log_emergency(const char *text) {
    // No lock and no allocation: this runs in a crash handler.  The line is
    // masked like every other, a piece at a time in a buffer on the stack;
    // each piece is masked with the card-number span on either side, so a
    // number across a piece boundary is seen whole.  A piece after the first
    // goes out as a line of its own.
    Q_log_t *log = st.emergency.load();
    const char *s = text == nullptr ? "" : text;
    const size_t len = std::strlen(s);
    constexpr size_t kPiece = 1024;
    constexpr size_t kMargin = QC_PAN_TEXT_MAX;
    char buf[kPiece + 2 * kMargin + 1];
    size_t at = 0;
    do {
        const size_t from = at > kMargin ? at - kMargin : 0;
        const size_t end = len - at > kPiece ? at + kPiece : len;
        const size_t to = len - end > kMargin ? end + kMargin : len;
        std::memcpy(buf, s + from, to - from);
        QC_pan_mask_text(buf, to - from, '*');
        buf[end - from] = '\0';
        Q_log_emergency(log, buf + (at - from));
        OPENSSL_cleanse(buf, sizeof buf);
        at = end;
    } while (at < len);
}

void o_logging_log_kvs(uint32_t tag, uint64_t id, int id_type, const Q_hash_dict_t *dict, int kind) {
    if ((st.level.load() & tag) == 0) {
        return;
    }
    log_text(tag, id, id_type, kvs_text(dict, kind));
}

void o_logging_io_trace_tran(Q_io_t *io, int kind, uint64_t id, const void *data, size_t len) {
    (void)io;
    io_trace(O_LOG_TRAN_IO, O_LOGID_CONN, kind, id, data, len);
}

void o_logging_io_trace_quorvan(Q_io_t *io, int kind, uint64_t id, const void *data, size_t len) {
    (void)io;
    io_trace(O_LOG_QRV_IO, O_LOGID_Q_CONN, kind, id, data, len);
}

/* ---- addresses and connection lines ---- */

bool o_logging_format_addr(const char *addr, int port, bool ipv6, bool proxied, char *out, size_t outlen) {
    if (out == nullptr || outlen == 0) {
        return false;
    }
    const char *a = addr == nullptr ? "" : addr;
    int n = std::snprintf(out, outlen, proxied ? "%s%s%s:%d (PROXIED)" : "%s%s%s:%d", ipv6 ? "[" : "", a,
                          ipv6 ? "]" : "", port);
    return n >= 0 && static_cast<size_t>(n) < outlen;
}

bool o_logging_gen_addr(Q_io_t *io, char *out, size_t outlen) {
    if (out != nullptr && outlen > 0) {
        out[0] = '\0';
    }
    if (io == nullptr) {
        return false;
    }
    Q_proxy_info_t pi{};
    if (Q_io_proxy_info(io, &pi) && pi.relayed) {
        return o_logging_format_addr(pi.src_addr, pi.src_port, pi.family == 6, true, out, outlen);
    }
    return o_logging_format_addr(Q_io_peer_addr(io), Q_io_peer_port(io), Q_io_peer_family(io) == 6, false,
                                 out, outlen);
}

void o_logging_log_whitelisted(Q_io_t *io, int id_type, const char *reason) {
    char addr[128];
    o_logging_gen_addr(io, addr, sizeof addr);
    o_logging_log(O_LOG_WARN, 0, id_type, "(ALERT) %s is allow listed: Ignoring violation - %s", addr,
                  reason == nullptr ? "" : reason);
}

void o_logging_log_blacklist_banned(Q_io_t *io, int id_type, long long expires) {
    char addr[128];
    o_logging_gen_addr(io, addr, sizeof addr);
    o_logging_log(O_LOG_CONN, 0, id_type, "(ABORT) %s is banned (expires %lld): Refusing connection", addr,
                  expires);
}

void o_logging_log_blacklist_disconnect(Q_io_t *io, int id_type, long long expires, const char *reason) {
    char addr[128];
    o_logging_gen_addr(io, addr, sizeof addr);
    o_logging_log(O_LOG_WARN, 0, id_type, "(ABORT) Disconnecting %s adding to ban list (expires %lld): %s",
                  addr, expires, reason == nullptr ? "" : reason);
}

/* ---- device-server callbacks ---- */

void o_logging_set_records(const o_logging_records_t *recs) {
    std::lock_guard<std::mutex> lock(st.records_mutex);
    st.records = recs == nullptr ? o_logging_records_t{} : *recs;
}

void o_log_ipserver_listen(uint64_t id, const char *text) {
    o_logging_log(O_LOG_CONN, id, O_LOGID_DS_CONN, "%s", text == nullptr ? "" : text);
}

void o_log_ipserver_listen_stop(uint64_t id, const char *text) {
    o_logging_log(O_LOG_CONN, id, O_LOGID_DS_CONN, "%s", text == nullptr ? "" : text);
}

void o_log_ipserver_connected(uint64_t id, const char *text) {
    o_logging_log(O_LOG_CONN, id, O_LOGID_D_CONN, "%s", text == nullptr ? "" : text);
}

void o_log_ipserver_disconnected(uint64_t id, const char *ip, uint16_t port, int dev_type, const char *serial,
                                 const char *text) {
    o_logging_log(O_LOG_CONN, id, O_LOGID_D_CONN, "%s", text == nullptr ? "" : text);
    const o_logging_records_t r = records();
    if (r.add_ipdevice_history != nullptr) {
        r.add_ipdevice_history(ip, port, dev_type, serial, 0);
    }
}

void o_log_ipserver_conn_failure(uint64_t id, const char *ip, uint16_t port, const char *short_err,
                                 const char *text) {
    const o_logging_records_t r = records();
    if (r.is_health_check_addr != nullptr && ip != nullptr && r.is_health_check_addr(ip)) {
        return;
    }
    // A peer that fails one connection after another gets one line per
    // interval, with the count.
    const std::string reason = std::string("device server: ") + (short_err == nullptr ? "" : short_err);
    o_logging_log_refusal(O_LOG_ERROR, id, O_LOGID_D_CONN, ip, reason.c_str(), text == nullptr ? "" : text);
    if (r.add_conn_fail != nullptr) {
        r.add_conn_fail(ip, port, short_err, 1);
    }
}

void o_log_ipserver_refusal(uint64_t id, const char *ip, const char *reason, const char *text) {
    // A peer refused one connection after another gets one line per
    // interval, with the count, as at the request port.
    // A terminal refused because a live connection of another peer holds
    // its serial number is a warning: that terminal goes on working.
    const std::string why = reason == nullptr ? "" : reason;
    const std::string r = "device server: " + why;
    const uint32_t tag = why == "serial number in use" ? O_LOG_WARN : O_LOG_ERROR;
    o_logging_log_refusal(tag, id, O_LOGID_D_CONN, ip, r.c_str(), text == nullptr ? "" : text);
}

void o_log_ipserver_error_cb(uint64_t id, const char *text) {
    o_logging_log(O_LOG_ERROR, id, O_LOGID_D_CONN, "%s", text == nullptr ? "" : text);
}

void o_log_ipserver_warn_cb(uint64_t id, const char *text) {
    o_logging_log(O_LOG_WARN, id, O_LOGID_D_CONN, "%s", text == nullptr ? "" : text);
}

void o_log_ipserver_info_cb(uint64_t id, const char *text) {
    o_logging_log(O_LOG_INFO, id, O_LOGID_D_CONN, "%s", text == nullptr ? "" : text);
}

void o_log_ipserver_debug_cb(const char *text) {
    o_logging_log(O_LOG_DEBUG, 0, O_LOGID_SYS, "%s", text == nullptr ? "" : text);
}

} // extern "C"
