// Settings flows of the RBA driver: the languages, the terminal settings
// it checks and writes at open, the pole display and the clock.
#include "rba/rba_flows.h"

#include "messaging.h"

#include <corlane/clock.h>
#include <corlane/rand.h>
#include <corlane/text.h>
#include <corlane/time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

using namespace rbaf;

namespace {

// The states of the set-language machine.
#define RBA_SET_LANG_STATES(S)                                                                               \
    S(CHECK_DEFAULT, 1)                                                                                      \
    S(PROCESS_DEFAULT, 2)                                                                                    \
    S(SET_DEFAULT, 3)                                                                                        \
    S(DEFAULT_ACK, 4)                                                                                        \
    S(CHECK_CURRENT, 5)                                                                                      \
    S(PROCESS_CURRENT, 6)                                                                                    \
    S(SET_CURRENT, 7)                                                                                        \
    S(CURRENT_ACK, 8)
// Each language goes through the same four steps: read the terminal's variable, compare, write
// when it differs, take the acknowledgement. A match on the default language jumps over
// SET_DEFAULT and DEFAULT_ACK straight to CHECK_CURRENT, and a match on the current one ends the
// machine. A state put between DEFAULT_ACK and CHECK_CURRENT would therefore run only after a
// write.
Q_SM_STATES(rba_set_lang, RBA_SET_LANG_STATES)
#undef RBA_SET_LANG_STATES

// The states of the configure-settings machine.
#define RBA_SETTINGS_STATES(S)                                                                               \
    S(START, 1)                                                                                              \
    S(REQUEST, 2)                                                                                            \
    S(PARSE, 3)                                                                                              \
    S(WRITE, 4)                                                                                              \
    S(WRITE_REPLY, 5)
Q_SM_STATES(rba_settings, RBA_SETTINGS_STATES)
#undef RBA_SETTINGS_STATES

// The settings flow's armed reset runs after a done end too.
constexpr uint32_t FLAGS_SETTINGS = FLAGS | Q_SM_FLAG_CLEANUP_ON_DONE;
// Pins the combined value at compile time, so a changed flag constant stops the build here instead
// of quietly changing how the flow ends.
static_assert(FLAGS_SETTINGS == 144);

// ---- language ----

char lang_digit(QD_lang_t l) {
    // Several languages share a digit: English, German and Italian give '1'. The default returns
    // the zero byte, not the character '0', and lang_check takes that as "nothing to set".
    switch (l) {
    case QD_LANG_EN:
    case QD_LANG_DE:
    case QD_LANG_IT:
        return '1';
    case QD_LANG_FR:
        return '3';
    case QD_LANG_ES:
        return '2';
    default:
        return 0;
    }
}

char lang_digit_of(QD_t *h, bool current) {
    // Both language fields are read under lang_mutex. The lock covers just the lookup and is
    // released before the callers send anything.
    std::lock_guard<std::mutex> lk(h->lang_mutex);
    return lang_digit(current ? h->current_lang : h->default_lang);
}

int lang_check(QD_t *h, bool current) {
    // A language without a digit ends the machine before any request goes out, so the set states
    // behind this check are not reached with a zero byte to append.
    if (lang_digit_of(h, current) == 0) {
        return Q_SM_DONE;
    }
    // The read request names the same variable the set state writes: 0000410 for the current
    // language, 0000409 for the default. The two must stay in step.
    send(h, current ? "29.00000410" : "29.00000409", RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int lang_process(QD_t *h, bool current, uint64_t *next) {
    std::string body;
    // No answer to message 29 yet: the state stays where it is and is run again later.
    if (!reply(h, 29, body)) {
        return Q_SM_WAIT;
    }
    // The answer is a status byte, seven digits of variable name and then the value, so the
    // language digit sits at index 8 and nine bytes are the least that can match. With English
    // wanted, "200004091" matches. The wanted digit is looked up afresh, so a language changed
    // since the request is compared at its new value.
    if (body.size() >= 9 && body[0] == '2' && body[8] == lang_digit_of(h, current)) {
        if (current) {
            return Q_SM_DONE;
        }
        *next = rba_set_lang::CHECK_CURRENT;
    }
    // A short answer, another status or another digit all come here, and without a jump the next
    // state writes the language. An unreadable value is thus overwritten rather than reported as
    // an error.
    return Q_SM_NEXT;
}

int lang_check_default(void *d, uint64_t *) {
    return lang_check(dev(d), false);
}
int lang_process_default(void *d, uint64_t *next) {
    return lang_process(dev(d), false, next);
}
int lang_set_default(void *d, uint64_t *) {
    // The digit is appended as a character to the variable name: French as default gives
    // "28.900004093".
    send(dev(d), std::string("28.90000409") + lang_digit_of(dev(d), false), RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}
int lang_check_current(void *d, uint64_t *) {
    return lang_check(dev(d), true);
}
int lang_process_current(void *d, uint64_t *next) {
    return lang_process(dev(d), true, next);
}
int lang_set_current(void *d, uint64_t *) {
    // Same form as the default language, but for variable 0000410; the acknowledgement that
    // follows is the last state of the machine.
    send(dev(d), std::string("28.90000410") + lang_digit_of(dev(d), true), RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

// ---- terminal settings ----

std::mutex rand_mutex;
// Guarded by rand_mutex. QD_rba_seed_random replaces it and draw reads it.
Q_rand_t *rand_source = nullptr; // none: the process-wide generator

uint64_t draw(uint64_t lo, uint64_t hi) {
    // The lock is held through the draw itself, not just while the pointer is read, because a
    // reseed on another thread destroys the generator.
    std::lock_guard<std::mutex> lk(rand_mutex);
    return Q_rand_range(rand_source, lo, hi);
}

using Verify = bool (*)(QD_t *h, const struct Row &row, const std::string &value);
using Write = std::string (*)(QD_t *h);

// One terminal setting, named by group and index. A row with written false is requested and
// counted but neither compared nor sent. Without a verify function the value is compared as a
// number, and without a write function value is sent as it stands, so value may be null only where
// both functions are given or the row is not written. Zero in models, min_fw or conns means no
// limit of that kind.
struct Row {
    int group;
    int index;
    const char *value;
    bool written;
    Verify verify;
    Write write;
    uint32_t models;
    uint32_t min_fw;
    uint32_t conns;
};

// Common start of the log lines that explain why a settings write follows.
const char *const need_write = "Setting need write";

long long number(const std::string &v) {
    // Text that does not start with a number gives 0, and trailing text is ignored: "01" gives 1,
    // "" gives 0. An empty answer therefore passes where 0 is expected.
    return std::strtoll(v.c_str(), nullptr, 10);
}

bool verify_admsg(QD_t *h, const Row &, const std::string &value) {
    // The expected value depends on the firmware: 170005 wants 1, 170006 and later want 0.
    // write_admsg has to use the same limit, or a value just written would fail the next check and
    // be written again at each run.
    long long expected = QD_dev_rba_data(h)->fw < 170006 ? 1 : 0;
    long long got = number(value);
    if (got != expected) {
        // The expected number is part of the chosen format text, so both formats take the same two
        // arguments.
        QD_dev_log(h, QD_LOG_INFO,
                   expected == 1 ? "%s: admsg got %lld, expected 1" : "%s: admsg got %lld, expected 0",
                   need_write, got);
        return false;
    }
    return true;
}

std::string write_admsg(QD_t *h) {
    // Counterpart of verify_admsg, with the same firmware limit.
    return QD_dev_rba_data(h)->fw < 170006 ? "1" : "0";
}

bool verify_reboot_time(QD_t *h, const Row &, const std::string &value) {
    // Any time other than zero is accepted, since write_reboot_time picks a random one and there
    // is no fixed value to compare with. A reported "0000" counts as not set.
    if (number(value) == 0) {
        QD_dev_log(h, QD_LOG_INFO, "%s: reboot time not set", need_write);
        return false;
    }
    return true;
}

std::string write_reboot_time(QD_t *h) {
    // The minute range depends on the hour: hour 3 starts at minute 30, a later hour at minute 0,
    // so no time before 03:30 comes out. The hour must be drawn first.
    uint64_t hour = draw(3, 5);
    uint64_t minute = hour == 3 ? draw(30, 60) : draw(0, 31);
    char buf[16];
    // Two digits each without a separator, as the terminal takes it: hour 4 and minute 7 give
    // "0407". The leading zeros keep the length fixed at four.
    std::snprintf(buf, sizeof buf, "%02llu%02llu", static_cast<unsigned long long>(hour),
                  static_cast<unsigned long long>(minute));
    char shown[16];
    std::snprintf(shown, sizeof shown, "%02llu:%02llu", static_cast<unsigned long long>(hour),
                  static_cast<unsigned long long>(minute));
    // The readable form, "04:07" in the same example, is noted when the message is built, before
    // the terminal has acknowledged the write.
    info_set(h, "device_reboot_time", shown);
    return buf;
}

bool verify_debit(QD_t *h, const Row &row, const std::string &value) {
    // Letter case is ignored, so "88e" passes for "88E", but the runs of spaces between the fields
    // have to match exactly.
    if (!Q_str_caseeq(value.c_str(), row.value)) {
        QD_dev_log(h, QD_LOG_INFO, "%s: Debit config does not match", need_write);
        return false;
    }
    return true;
}

bool verify_credit(QD_t *h, const Row &row, const std::string &value) {
    // Compared byte for byte: unlike the debit row, a difference in letter case alone is enough to
    // cause a write.
    if (value != row.value) {
        QD_dev_log(h, QD_LOG_INFO, "%s: Credit config does not match", need_write);
        return false;
    }
    return true;
}

bool verify_app_select(QD_t *h, const Row &, const std::string &value) {
    long long got = number(value);
    // The expected 1 is fixed here and not taken from the row, so this test and the row's value
    // have to be changed together. Otherwise the flow would write a value that its own check
    // refuses.
    if (got != 1) {
        QD_dev_log(h, QD_LOG_INFO, "%s: application selection: got %lld, expected 1 ", need_write, got);
        return false;
    }
    return true;
}

// These texts are both what is compared and what is sent. The column spacing is part of the value
// and must not be tidied.
const char debit_config[] = "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1";
const char credit_config[] = "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 0";
// Differs from credit_config in the last field only, 1 instead of 0.
const char upp_credit_config[] = "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 1";
// A mask of model bits. applies tests it with a bitwise and, so a row limited to it holds for a
// model that has one of these bits set.
constexpr uint32_t BT_MODELS = 0xBC0;

bool verify_admsg_off(QD_t *h, const Row &, const std::string &value) {
    long long got = number(value);
    // The counterpart of verify_admsg for the UPP table, where 0 is expected whatever the
    // firmware. The row's value has to stay "0" to agree.
    if (got != 0) {
        QD_dev_log(h, QD_LOG_INFO, "%s: admsg got %lld, expected 0", need_write, got);
        return false;
    }
    return true;
}

bool verify_app_select_off(QD_t *h, const Row &, const std::string &value) {
    long long got = number(value);
    // The reverse of verify_app_select: UPP terminals are to report 0. An empty or non-numeric
    // value also reads as 0 and passes.
    if (got != 0) {
        QD_dev_log(h, QD_LOG_INFO, "%s: application selection: got %lld, expected 0 ", need_write, got);
        return false;
    }
    return true;
}

bool verify_quick_chip_steps(QD_t *h, const Row &row, const std::string &value) {
    // The step list is text, so the numeric comparison of verify_row would not do: number gives 0
    // for any two lists of letters and they would always seem equal.
    if (!Q_str_caseeq(value.c_str(), row.value)) {
        QD_dev_log(h, QD_LOG_INFO, "%s: Optimized Quick Chip Step List does not match", need_write);
        return false;
    }
    return true;
}

// Any beep will do; only a silenced one is set again.
bool verify_remove_beep(QD_t *h, const Row &, const std::string &value) {
    // A terminal that reports 40 is left alone although the row holds 75; the row's value is sent
    // only when some setting needs a write, and then it replaces the 40 as well.
    if (number(value) == 0) {
        QD_dev_log(h, QD_LOG_INFO, "%s: Remove card beep is silenced", need_write);
        return false;
    }
    return true;
}

// Rows are requested and written in table order, and the loops stop at the row with group -1,
// which must stay last. Row 10.11 is only read here, as cs_write adds its value separately. Rows
// with a firmware limit are left out below it: 19.13 is skipped at 169999 and used from 170000.
// The two rows for BT_MODELS also need a Bluetooth connection.
const Row settings[] = {
    {10, 1, "1", true, nullptr, nullptr, 0, 0, 0},
    {10, 2, "0", true, nullptr, nullptr, 0, 0, 0},
    {10, 3, "2", true, nullptr, nullptr, 0, 0, 0},
    {7, 1, "0", true, nullptr, nullptr, 0, 0, 0},
    {7, 15, "1", true, nullptr, nullptr, 0, 0, 0},
    {7, 22, nullptr, true, verify_admsg, write_admsg, 0, 0, 0},
    {7, 28, "1", true, nullptr, nullptr, 0, 0, 0},
    {7, 45, "1", true, nullptr, nullptr, 0, 0, 0},
    {7, 46, nullptr, true, verify_reboot_time, write_reboot_time, 0, 0, 0},
    {13, 11, "1", true, nullptr, nullptr, 0, 0, 0},
    {13, 14, "1", true, nullptr, nullptr, 0, 0, 0},
    {9, 2, "1", true, nullptr, nullptr, 0, 0, 0},
    {9, 15, "1", true, nullptr, nullptr, 0, 0, 0},
    {22, 1, "1", true, nullptr, nullptr, 0, 0, 0},
    {22, 2, "1", true, nullptr, nullptr, 0, 0, 0},
    {22, 3, "1", true, nullptr, nullptr, 0, 0, 0},
    {22, 4, "1", true, nullptr, nullptr, 0, 0, 0},
    {22, 5, "1", true, nullptr, nullptr, 0, 0, 0},
    {22, 6, "1", true, nullptr, nullptr, 0, 0, 0},
    {11, 1, debit_config, true, verify_debit, nullptr, 0, 0, 0},
    {11, 2, credit_config, true, verify_credit, nullptr, 0, 0, 0},
    {19, 1, "1", true, nullptr, nullptr, 0, 0, 0},
    {19, 2, "1", true, nullptr, nullptr, 0, 0, 0},
    {19, 3, "1", true, verify_app_select, nullptr, 0, 0, 0},
    {19, 13, "0", true, nullptr, nullptr, 0, 170000, 0},
    {8, 22, "0", true, nullptr, nullptr, 0, 230000, 0},
    {7, 34, "10", true, nullptr, nullptr, BT_MODELS, 0, QD_CONN_BLUETOOTH},
    {7, 35, "0", true, nullptr, nullptr, BT_MODELS, 0, QD_CONN_BLUETOOTH},
    {10, 11, nullptr, false, nullptr, nullptr, 0, 0, 0},
    {-1, 0, nullptr, false, nullptr, nullptr, 0, 0, 0},
};

// The UPP terminals: no row depends on model or connection.
const Row upp_settings[] = {
    {10, 1, "1", true, nullptr, nullptr, 0, 0, 0},
    {7, 1, "0", true, nullptr, nullptr, 0, 0, 0},
    {7, 15, "1", true, nullptr, nullptr, 0, 0, 0},
    {7, 22, "0", true, verify_admsg_off, nullptr, 0, 0, 0},
    {7, 28, "1", true, nullptr, nullptr, 0, 0, 0},
    {7, 45, "1", true, nullptr, nullptr, 0, 0, 0},
    {7, 46, nullptr, true, verify_reboot_time, write_reboot_time, 0, 0, 0},
    {13, 11, "1", true, nullptr, nullptr, 0, 0, 0},
    {13, 14, "1", true, nullptr, nullptr, 0, 0, 0},
    {9, 2, "1", true, nullptr, nullptr, 0, 0, 0},
    {9, 15, "1", true, nullptr, nullptr, 0, 0, 0},
    {22, 1, "1", true, nullptr, nullptr, 0, 0, 0},
    {22, 2, "1", true, nullptr, nullptr, 0, 0, 0},
    {22, 3, "1", true, nullptr, nullptr, 0, 0, 0},
    {22, 4, "1", true, nullptr, nullptr, 0, 0, 0},
    {22, 5, "1", true, nullptr, nullptr, 0, 0, 0},
    {22, 6, "1", true, nullptr, nullptr, 0, 0, 0},
    {11, 1, debit_config, true, verify_debit, nullptr, 0, 0, 0},
    {11, 2, upp_credit_config, true, verify_credit, nullptr, 0, 0, 0},
    {19, 1, "1", true, nullptr, nullptr, 0, 0, 0},
    {19, 2, "1", true, nullptr, nullptr, 0, 0, 0},
    {19, 3, "0", true, verify_app_select_off, nullptr, 0, 0, 0},
    {19, 9, "1", true, nullptr, nullptr, 0, 0, 0},
    {19, 13, "0", true, nullptr, nullptr, 0, 0, 0},
    {19, 21, "0", true, nullptr, nullptr, 0, 0, 0},
    {19, 22, "NOPU", true, verify_quick_chip_steps, nullptr, 0, 66000, 0},
    {8, 24, "0", true, nullptr, nullptr, 0, 66000, 0},
    {7, 14, "75", true, verify_remove_beep, nullptr, 0, 0, 0},
    {10, 11, nullptr, false, nullptr, nullptr, 0, 0, 0},
    {-1, 0, nullptr, false, nullptr, nullptr, 0, 0, 0},
};

const Row *settings_of(QD_t *h) {
    // Request, parse and write each select their table through this function. They have to walk
    // the same one, since the rows counted by the request are compared with those seen in the
    // answer.
    return QD_dev_rba_is_upp(h) ? upp_settings : settings;
}

bool applies(QD_t *h, const Row &r) {
    QD_rba_t *d = QD_dev_rba_data(h);
    // All three limits must hold. The request, the parser and the write use this same test, so a
    // row left out of the request is neither expected in the answer nor written.
    if (r.models != 0 && (r.models & d->model) == 0) {
        return false;
    }
    if (d->fw < r.min_fw) {
        return false;
    }
    // The connection type is tested as a bit, so one row can name several connections.
    return r.conns == 0 || (r.conns & static_cast<uint32_t>(h->conn)) != 0;
}

int cs_start(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    // Clears the row count first, so that a count from an earlier run cannot be taken for this
    // one's.
    Q_hash_multi_u64_insert_uint(st(h), RBA_SETTINGS_ROWS, 0);
    // A full load goes straight to the write: the terminal's present values are not read, and
    // every written row that applies is sent.
    if (key_bool(h, RBA_FULL_LOAD)) {
        *next = rba_settings::WRITE;
    }
    return Q_SM_NEXT;
}

int cs_request(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // Builds a list of group and index pairs. Rows 10.1 and 10.2 give "61.10", GS, "1", FS, "10",
    // GS, "2".
    std::string msg = "61.";
    uint64_t count = 0;
    for (const Row *r = settings_of(h); r->group >= 0; ++r) {
        if (applies(h, *r)) {
            msg += std::to_string(r->group) + static_cast<char>(RBA_GS) + std::to_string(r->index) +
                   static_cast<char>(RBA_FS);
            ++count;
        }
    }
    // Drops the separator behind the last pair. If no row applied, the text still ends in '.' and
    // nothing is removed.
    if (msg.back() == RBA_FS) {
        msg.pop_back();
    }
    // Stored for cs_parse, which holds the number of rows it recognizes against it.
    Q_hash_multi_u64_insert_uint(st(h), RBA_SETTINGS_ROWS, count);
    send(h, msg, RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

bool verify_row(QD_t *h, const Row &r, const std::string &value) {
    // A row's own check takes precedence. The plain comparison below reads row.value as a number,
    // so a written row without a check needs a value that is not null.
    if (r.verify != nullptr) {
        return r.verify(h, r, value);
    }
    // Compared as numbers, so "01" from the terminal equals "1" in the table and causes no write.
    long long got = number(value);
    long long expected = number(r.value);
    if (got != expected) {
        QD_dev_log(h, QD_LOG_INFO, "%s: %d.%d: got %d, expected %d", need_write, r.group, r.index,
                   static_cast<int>(got), static_cast<int>(expected));
        return false;
    }
    return true;
}

int cs_parse(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 61, body)) {
        return Q_SM_WAIT;
    }
    // Only a leading '2' means the read succeeded. Any other status, or an empty body, ends the
    // flow with an error rather than a write.
    if (body.empty() || body[0] != '2') {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Device settings read failure: %llu",
                              status_digit(body));
        return Q_SM_ERROR;
    }
    // What follows the status byte is a list of items parted by FS, each holding group, index and
    // value parted by GS.
    std::string rest = body.substr(1);
    if (rest.empty()) {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Settings parse failed: No data.");
        return Q_SM_ERROR;
    }
    bool write = false;
    uint64_t seen = 0;
    for (const std::string &item : split(rest, RBA_FS)) {
        std::vector<std::string> parts = split(item, RBA_GS);
        // An item without exactly three parts is passed over. It does not count as seen, so the
        // total below can still bring about a write.
        if (parts.size() != 3) {
            continue;
        }
        long long group = number(parts[0]), index = number(parts[1]);
        // A value of up to 255 bytes is accepted; a longer one ends the flow with an error instead
        // of being compared.
        if (parts[2].size() > 255) {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Failed to parse config value (%lld:%lld)",
                                  group, index);
            return Q_SM_ERROR;
        }
        for (const Row *r = settings_of(h); r->group >= 0; ++r) {
            // Answers for settings that are not in the table, or that do not apply to this
            // terminal, are ignored and not counted.
            if (r->group == group && r->index == index && applies(h, *r)) {
                ++seen;
                // The loop goes on after a mismatch, so each differing setting is logged before
                // the write. A row that is only read counts as seen without being compared.
                if (r->written && !verify_row(h, *r, parts[2])) {
                    write = true;
                }
                break;
            }
        }
    }
    // Matching values are not enough: with 25 rows requested and 24 recognized, the settings are
    // written too. After a mismatch the test is skipped, as the write is already decided.
    if (!write && seen != key_uint(h, RBA_SETTINGS_ROWS)) {
        QD_dev_log(h, QD_LOG_INFO, "%s: Not all settings seen", need_write);
        write = true;
    }
    // DONE ends the flow here without the write when nothing differs.
    return write ? Q_SM_NEXT : Q_SM_DONE;
}

int cs_write(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // Sends the full set of written rows, not just those that differed. Nothing is carried over
    // from cs_parse, which lets a full load enter here directly.
    std::string msg = "60.";
    for (const Row *r = settings_of(h); r->group >= 0; ++r) {
        if (!r->written || !applies(h, *r)) {
            continue;
        }
        // A write function computes the value at the time of sending, so the reboot time is drawn
        // anew with each write.
        std::string value = r->write != nullptr ? r->write(h) : r->value;
        msg += std::to_string(r->group) + static_cast<char>(RBA_GS) + std::to_string(r->index) +
               static_cast<char>(RBA_GS) + value + static_cast<char>(RBA_FS);
    }
    char trailer[64];
    // The first text is padded with spaces to exactly 14 characters, so the second starts at a
    // fixed column. With 8 characters in the first and 26 in the second the result is 40 long and
    // fits the buffer.
    std::snprintf(trailer, sizeof trailer, "%-14.14s%s", "VQAD.K3Z", "50 1111111 00:00 24:00 101");
    // Setting 10.11 goes last and has no separator after it. Since each row before it ends in FS,
    // no trailing separator has to be removed as in cs_request.
    msg += std::string("10") + static_cast<char>(RBA_GS) + "11" + static_cast<char>(RBA_GS) + trailer;
    send(h, msg, RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int cs_write_reply(void *d, uint64_t *) {
    return write_reply(dev(d), Q_SM_DONE, "Device settings write");
}

// ---- pole display ----

int pole_clear(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // Without a pole display the flow is done before sending, so the close and clear-screen flows
    // can include it for any terminal.
    if (!QD_dev_rba_can_pole(h)) {
        return Q_SM_DONE;
    }
    send(h, "15.8", RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int pole_line(void *d, uint64_t *) {
    QD_t *h = dev(d);
    uint64_t var = key_uint(h, RBA_POLE_VAR);
    const char *text = Q_hash_multi_u64_get_str_direct(st(h), RBA_POLE_TEXT);
    // A missing display, a variable number of 0 or an empty text means there is nothing to show,
    // which counts as done and not as an error. The null test must come before the text is read.
    if (!QD_dev_rba_can_pole(h) || var == 0 || text == nullptr || *text == '\0') {
        return Q_SM_DONE;
    }
    char num[32];
    // Variable names have six digits here, so the number is padded: 104 gives "28.90000104"
    // followed by the text.
    std::snprintf(num, sizeof num, "%06llu", static_cast<unsigned long long>(var));
    send(h, std::string("28.90") + num + text, RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

// ---- clock ----

int dt_send(QD_t *h, const char *var, const char *fmt) {
    int64_t secs = 0;
    // A missing timestamp and one of 0 are refused alike, before anything is sent.
    if (!Q_hash_multi_u64_get_int(st(h), RBA_DATETIME, &secs) || secs == 0) {
        QD_dev_rba_set_result(h, QD_RESULT_INVALIDUSE, "Timestamp is invalid");
        return Q_SM_ERROR;
    }
    Q_tm_t tm{};
    // The terminal is given local time. TIME and DATE both start from the same stored timestamp,
    // so they describe one moment even if midnight passes between the two messages.
    Q_time_tolocal(secs, &tm);
    char buf[32];
    Q_time_to_str(&tm, fmt, buf, sizeof buf);
    send(h, std::string("28.90") + var + buf, RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int dt_time(void *d, uint64_t *) {
    // Hours, minutes and seconds without separators: five past two in the afternoon and nine
    // seconds is sent as "28.90000201140509".
    return dt_send(dev(d), "000201", "%H%M%S");
}

int dt_date(void *d, uint64_t *) {
    // Month, day and two-digit year, in that order and without separators.
    return dt_send(dev(d), "000202", "%m%d%y");
}

// The states of the clear-screen machine.
#define RBA_CLEAR_SCREEN_STATES(S)                                                                           \
    S(CLEAR_POLE, 1)                                                                                         \
    S(RESET, 2)
Q_SM_STATES(rba_clear_screen, RBA_CLEAR_SCREEN_STATES)
#undef RBA_CLEAR_SCREEN_STATES

// The states of the close machine.
#define RBA_CLOSE_STATES(S)                                                                                  \
    S(CLEAR_POLE, 1)                                                                                         \
    S(REMOVE_CARD, 2)                                                                                        \
    S(RESET, 3)
Q_SM_STATES(rba_close, RBA_CLOSE_STATES)
#undef RBA_CLOSE_STATES

// The states of the set-date-and-time machine.
#define RBA_SET_DATETIME_STATES(S)                                                                           \
    S(TIME, 1)                                                                                               \
    S(TIME_ACK, 2)                                                                                           \
    S(DATE, 3)                                                                                               \
    S(DATE_ACK, 4)
Q_SM_STATES(rba_set_datetime, RBA_SET_DATETIME_STATES)
#undef RBA_SET_DATETIME_STATES

} // namespace

extern "C" {

void QD_rba_seed_random(uint64_t seed) {
    // The lock keeps draw from using the old generator while it is replaced. A seed other than 0
    // gives a repeatable sequence of reboot times, and 0 goes back to the process-wide generator.
    std::lock_guard<std::mutex> lk(rand_mutex);
    Q_rand_destroy(rand_source);
    rand_source = seed != 0 ? Q_rand_create(seed) : nullptr;
}

Q_state_machine_t *QD_dev_rba_flow_set_lang(void) {
    // The default language is settled, including its acknowledgement, before the current one is
    // asked for. Both waits for a write share ack_state.
    Q_state_machine_t *m = machine("Set language", rba_set_lang::name, FLAGS);
    add(m, rba_set_lang::CHECK_DEFAULT, "Checking default language", lang_check_default);
    add(m, rba_set_lang::PROCESS_DEFAULT, "Processing response", lang_process_default);
    add(m, rba_set_lang::SET_DEFAULT, "Setting default language", lang_set_default);
    add(m, rba_set_lang::DEFAULT_ACK, "Waiting response", ack_state);
    add(m, rba_set_lang::CHECK_CURRENT, "Checking current language", lang_check_current);
    add(m, rba_set_lang::PROCESS_CURRENT, "Processing response", lang_process_current);
    add(m, rba_set_lang::SET_CURRENT, "Setting current language", lang_set_current);
    add(m, rba_set_lang::CURRENT_ACK, "Waiting response", ack_state);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_configure_settings(void) {
    // START either falls through to REQUEST or jumps to WRITE, and PARSE ends the flow when
    // nothing has to be written.
    Q_state_machine_t *m = machine("Configure device settings", rba_settings::name, FLAGS_SETTINGS);
    add(m, rba_settings::START, "Starting device settings configuration", cs_start);
    add(m, rba_settings::REQUEST, "Requesting device settings", cs_request);
    add(m, rba_settings::PARSE, "Parsing response", cs_parse);
    // The reset is attached to WRITE and not to the machine as a whole, so a run that only reads
    // and finds everything in order does not reach it.
    Q_state_machine_t *cm = QD_dev_rba_cleanup_reset_always();
    add(m, rba_settings::WRITE, "Writing device settings", cs_write, cm);
    // The cleanup machine is still owned here after add, so it has to be released once it has been
    // attached.
    Q_state_machine_destroy(cm);
    add(m, rba_settings::WRITE_REPLY, "Parsing response", cs_write_reply);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_clear_pole(void) {
    Q_state_machine_t *m = machine("Clear pole display", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Sending request", pole_clear);
    add(m, rba_request::REPLY, "Processing response", ack_state);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_set_pole_line(void) {
    // The caller puts the variable number under RBA_POLE_VAR and the line under RBA_POLE_TEXT
    // before the flow runs. One run writes one line.
    Q_state_machine_t *m = machine("Set pole line", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Sending request", pole_line);
    add(m, rba_request::REPLY, "Processing response", ack_state);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_clear_screen(void) {
    Q_state_machine_t *m = machine("Clearing screen", rba_clear_screen::name, FLAGS);
    // The sub-machine is created for this step and handed over; nothing here keeps or destroys it.
    add_sub(m, rba_clear_screen::CLEAR_POLE, "Clearing pole display", QD_dev_rba_flow_clear_pole(), nullptr,
            nullptr);
    add_sub(m, rba_clear_screen::RESET, "Issuing reset", QD_dev_rba_flow_reset_force(), nullptr, nullptr);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_close(void) {
    Q_state_machine_t *m = machine("Closing", rba_close::name, FLAGS);
    add_sub(m, rba_close::CLEAR_POLE, "Clearing pole display", QD_dev_rba_flow_clear_pole(), nullptr,
            nullptr);
    // The wait for the card comes before the reset, which is the step that sets this flow apart
    // from the clear-screen one.
    add_sub(m, rba_close::REMOVE_CARD, "Waiting for card removal", QD_dev_rba_flow_remove_card(), nullptr,
            nullptr);
    add_sub(m, rba_close::RESET, "Issuing reset", QD_dev_rba_flow_reset_force(), nullptr, nullptr);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_set_datetime(void) {
    // Needs the timestamp under RBA_DATETIME. Time and date are two separate writes, and the date
    // is sent only after the time has been acknowledged.
    Q_state_machine_t *m = machine("Set date time", rba_set_datetime::name, FLAGS);
    add(m, rba_set_datetime::TIME, "Setting date and time", dt_time);
    add(m, rba_set_datetime::TIME_ACK, "Setting date and time", ack_state);
    add(m, rba_set_datetime::DATE, "Setting date and time", dt_date);
    add(m, rba_set_datetime::DATE_ACK, "Setting date and time", ack_state);
    return m;
}

} // extern "C"
