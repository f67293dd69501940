// The per-device log: every handle writes its lines to the library's one
// logger with itself as the line's owner, and the handle's own modules (a
// file, a memory buffer, the shared console) take only its lines.
#include "qd_handle.h"

#include <corlane/log.h>
#include <telvar/tlv.h>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct QD_devlog {
    // Guards all fields below. has_output locks it as well, so QD_dev_log must not be called for
    // the same handle while it is held.
    std::mutex mutex;
    // At most one of file and waiting is set: enabling a file log removes both first, and link-up
    // turns the waiting one into the file.
    Q_log_module_t *file = nullptr;
    Q_log_module_t *buffer = nullptr;
    bool console = false;
    // The device's link is up.  A log file asked for before that is made
    // only when it comes up: until then its lines wait in memory, and a
    // device that never opened leaves no file behind.
    bool link_up = false;
    Q_log_module_t *waiting = nullptr;
    std::string waiting_path;
    uint32_t waiting_levels = 0;
};

namespace qd {
namespace {

// Library log state.
struct LibLog {
    std::mutex mutex; // guards log, console and the console map
    Q_log_t *log = nullptr;
    Q_log_module_t *console = nullptr;
    // Levels each handle wants on the console, keyed by its address; a handle without an entry
    // prints nothing there.
    std::map<const void *, uint32_t> console_masks;
};
LibLog &liblog() {
    static LibLog l;
    return l;
}

const int64_t wait_ms = 5000;

// Puts the handle's address in front of its lines, so that devices sharing one output can be told
// apart. Lines without an owner get no prefix.
int prefix_cb(Q_log_t *, uint32_t, const void *owner, const void *, char *out, size_t outlen, void *) {
    if (owner == nullptr) {
        return 0;
    }
    return std::snprintf(
        out, outlen, " [Dev 0x%llx]: ", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(owner)));
}

// Decides for each line whether the shared console shows it. It locks the library mutex, so code
// holding that mutex must not wait for the console module to finish its lines.
bool console_filter(uint32_t tag, const void *owner, void *) {
    LibLog &l = liblog();
    std::lock_guard<std::mutex> lk(l.mutex);
    auto it = l.console_masks.find(owner);
    return it != l.console_masks.end() && (it->second & tag) != 0;
}

Q_log_t *the_log() {
    LibLog &l = liblog();
    std::lock_guard<std::mutex> lk(l.mutex);
    return l.log;
}

// The handle has somewhere to write to.
bool has_output(QD_t *h) {
    if (h == nullptr || h->log == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lk(h->log->mutex);
    return h->log->file != nullptr || h->log->buffer != nullptr || h->log->waiting != nullptr ||
           h->log->console;
}

// Lines a file log holds before its device's link came up, at most.
constexpr size_t kWaitingBytes = 256 * 1024;

// QD_dev_logging_set_file_max.
std::atomic<uint64_t> file_max{0};

bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

bool luhn_ok(const uint8_t *d, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned v = d[n - 1 - i] - '0';
        // Counted from the right, every second digit is doubled and reduced to one digit: 7
        // becomes 14 and then 5, while 4 becomes 8. The input must be digits only, as nothing is
        // checked here.
        if (i % 2 == 1) {
            v = v * 2 > 9 ? v * 2 - 9 : v * 2;
        }
        sum += v;
    }
    return sum % 10 == 0;
}

} // namespace

// Card numbers among the bytes (runs of 13 to 19 digits passing the Luhn
// check, also inside a longer run of digits) keep their first six and last
// four digits; the others become '*'.
void mask_card_numbers(std::vector<uint8_t> &b) {
    // Marks are collected first and applied at the end. Overwriting at once would put '*' into
    // digits that overlapping candidates in the same run still have to be checked with.
    std::vector<bool> hide(b.size(), false);
    bool any = false;
    for (size_t i = 0; i < b.size();) {
        if (!is_digit(b[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < b.size() && is_digit(b[end])) {
            ++end;
        }
        // Tries every start and every length: a run of 20 digits has starts 0 to 7, and start 0 is
        // tested with 13 to 19 digits.
        for (size_t at = i; at + 13 <= end; ++at) {
            for (size_t n = 13; n <= 19 && at + n <= end; ++n) {
                if (luhn_ok(b.data() + at, n)) {
                    // For 16 digits at offset 0 this marks 6 to 11, leaving 0 to 5 and 12 to 15
                    // readable. The length of the data does not change, so dump offsets stay
                    // right.
                    for (size_t k = at + 6; k < at + n - 4; ++k) {
                        hide[k] = true;
                    }
                    any = true;
                }
            }
        }
        i = end;
    }
    if (any) {
        for (size_t k = 0; k < b.size(); ++k) {
            if (hide[k]) {
                b[k] = '*';
            }
        }
    }
}

namespace {

// Takes the pointer by reference and clears it, so calling it again for the same field does
// nothing.
void remove_module(Q_log_module_t *&mod) {
    if (mod != nullptr) {
        Q_log_module_remove(the_log(), mod, wait_ms);
        mod = nullptr;
    }
}

// A file module of the handle on path.  Under the record's mutex.
bool add_file_module(QD_t *h, Q_log_t *log, const char *path, uint32_t levels) {
    Q_log_module_t *m = Q_log_module_file_create(nullptr, path, levels);
    Q_log_module_set_owner(m, h);
    // A live file never passes the bound: it starts afresh instead.
    const uint64_t max = file_max.load();
    // 0 means no bound, and rotation is then not set up at all.
    if (max != 0) {
        Q_log_module_file_set_rotation(m, 0, max, 0);
    }
    Q_log_module_set_queue_size(m, 1048576);
    if (!Q_log_module_add(log, m, nullptr, 0)) {
        Q_log_module_destroy(m);
        return false;
    }
    h->log->file = m;
    return true;
}

// Appends text to a log file of this process's user (never through a link,
// never to another user's file).
void append_text(const std::string &path, const std::string &text) {
    if (text.empty()) {
        return;
    }
    // O_NONBLOCK keeps the open from hanging on a pipe without a reader; such a path gives an
    // error or is turned away by the regular-file check below.
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0640);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    // Checked on the open descriptor and not on the path, so the file examined is the very one
    // written to.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
        const char *p = text.data();
        size_t left = text.size();
        while (left > 0) {
            // A write may take only part of the text, so the loop goes on from where it stopped.
            // An interrupted call is repeated; any other failure drops the rest without a report.
            ssize_t w = ::write(fd, p, left);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                break;
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
    }
    ::close(fd);
}

// Drops a file log that still waits for its link.  Under the record's mutex.
void drop_waiting(QD_devlog *l) {
    remove_module(l->waiting);
    l->waiting_path.clear();
}

} // namespace

void devlog_link_up(QD_t *h) {
    Q_log_t *log = the_log();
    if (h == nullptr || h->log == nullptr || log == nullptr) {
        return;
    }
    // Held to the end, so enabling or cancelling a file log cannot slip in between taking the
    // waiting lines and adding the file module.
    std::lock_guard<std::mutex> lk(h->log->mutex);
    QD_devlog *l = h->log;
    l->link_up = true;
    if (l->waiting == nullptr) {
        return;
    }
    // What was logged so far goes first, then the file takes the lines.
    char *text = Q_log_module_buffer_take(log, l->waiting, wait_ms);
    l->waiting = nullptr;
    std::string path = std::move(l->waiting_path);
    l->waiting_path.clear();
    append_text(path, text != nullptr ? text : "");
    Q_free(text);
    add_file_module(h, log, path.c_str(), l->waiting_levels);
}

void devlog_link_down(QD_t *h) {
    if (h != nullptr && h->log != nullptr) {
        std::lock_guard<std::mutex> lk(h->log->mutex);
        // A file already open stays in use; only a file log enabled from now on waits for the next
        // link-up.
        h->log->link_up = false;
    }
}

QD_devlog *devlog_create() {
    // Without QD_init_logging there is no record. The other functions test h->log for null, so
    // logging on such a handle quietly does nothing.
    return the_log() != nullptr ? new QD_devlog : nullptr;
}

void devlog_destroy(QD_devlog *l) {
    if (l == nullptr) {
        return;
    }
    {
        // The inner block ends the lock before the delete; otherwise the guard would unlock a
        // mutex that no longer exists.
        std::lock_guard<std::mutex> lk(l->mutex);
        remove_module(l->file);
        remove_module(l->buffer);
        drop_waiting(l);
    }
    delete l;
}

} // namespace qd

extern "C" {

bool QD_init_logging(void) {
    qd::LibLog &l = qd::liblog();
    std::lock_guard<std::mutex> lk(l.mutex);
    // A repeated call keeps the existing log and reports success.
    if (l.log != nullptr) {
        return true;
    }
    l.log = Q_log_create(Q_LOG_PAD_TAGS);
    if (l.log == nullptr) {
        return false;
    }
    static const char *const names[] = {"ERROR", "WARN", "INFO", "PARAMS", "DETAIL", "TRACE", "IO", "DEBUG"};
    for (unsigned i = 0; i < 8; ++i) {
        // Bit i gets the i-th name, so tag 1 is ERROR and tag 64 is IO. The order of the names has
        // to match the QD_LOG_ level bits.
        Q_log_set_tag_name(l.log, 1u << i, names[i]);
    }
    Q_log_set_prefix_writer(l.log, qd::prefix_cb, nullptr);
    l.console = Q_log_module_stream_create(1, QD_LOG_ALL);
    Q_log_module_set_queue_size(l.console, 1048576);
    Q_log_module_set_filter(l.console, qd::console_filter, nullptr);
    // A console that cannot be added is given up, and logging still counts as initialised for
    // files and buffers.
    if (!Q_log_module_add(l.log, l.console, nullptr, 0)) {
        Q_log_module_destroy(l.console);
        l.console = nullptr;
    }
    return true;
}

void QD_deinit_logging(void) {
    qd::LibLog &l = qd::liblog();
    Q_log_t *log;
    Q_log_module_t *console;
    {
        // The pointers are taken out under the lock and shut down after it is released:
        // console_filter needs the same mutex for lines still being written, and holding it here
        // could stall them until the wait runs out.
        std::lock_guard<std::mutex> lk(l.mutex);
        log = l.log;
        console = l.console;
        l.log = nullptr;
        l.console = nullptr;
        l.console_masks.clear();
    }
    if (console != nullptr) {
        Q_log_module_remove(log, console, qd::wait_ms);
    }
    Q_log_destroy(log, qd::wait_ms);
}

void QD_dev_log(QD_t *h, uint32_t level, const char *format, ...) {
    if (format == nullptr || !qd::has_output(h)) {
        return;
    }
    Q_log_t *log = qd::the_log();
    if (log == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    Q_log_vwrite_ex(log, level, h, nullptr, format, ap);
    va_end(ap);
}

void QD_dev_log_hexdump(QD_t *h, uint32_t level, const void *data, size_t len) {
    if (!qd::has_output(h)) {
        return;
    }
    if (data == nullptr) {
        QD_dev_log(h, level, "\t<No Data>\n");
        return;
    }
    std::string out;
    // A trace of the link must not hand out the card numbers a terminal
    // sends in clear.
    std::vector<uint8_t> shown(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
    qd::mask_card_numbers(shown);
    const uint8_t *p = shown.data();
    char b[8];
    for (size_t off = 0; off < len; off += 16) {
        out += '\t';
        std::string ascii;
        // Always fills 16 cells so that the text column lines up: 20 bytes give two rows, the
        // second with 4 values and 12 blank cells.
        for (size_t i = 0; i < 16; ++i) {
            if (off + i < len) {
                std::snprintf(b, sizeof b, "%02X ", p[off + i]);
                out += b;
                ascii += (p[off + i] >= 0x20 && p[off + i] < 0x7f) ? static_cast<char>(p[off + i]) : '.';
            } else {
                out += "   ";
            }
        }
        out += ' ' + ascii + '\n';
    }
    // Passed through "%s" because the text column may contain percent signs from the data.
    QD_dev_log(h, level, "%s", out.c_str());
    // Both working copies are wiped before their memory is freed; OPENSSL_cleanse is used because
    // a plain memset just before that could be optimised away.
    OPENSSL_cleanse(shown.data(), shown.size());
    OPENSSL_cleanse(out.data(), out.size());
}

void QD_dev_log_tlv(QD_t *h, uint32_t level, const struct Q_hash_dict *tlv) {
    if (!qd::has_output(h) || tlv == nullptr) {
        return;
    }
    Q_buf_t *b = Q_buf_create(0);
    // The dump masks card data, so the line never carries a full account.
    if (Q_tlv_dump_tags_log(tlv, b)) {
        QD_dev_log(h, level, "%s", Q_buf_str(b));
    }
    Q_buf_destroy(b);
}

void QD_dev_log_tlv_str(QD_t *h, uint32_t level, const char *hex) {
    if (!qd::has_output(h) || hex == nullptr) {
        return;
    }
    char err[128] = "";
    // The parsed set belongs to this function and is destroyed once logged. Text that does not
    // parse leaves only the parser's message in the log, not the input.
    Q_hash_dict_t *set = Q_tlv_parse_tlv(hex, err, sizeof err, 0);
    if (set == nullptr) {
        QD_dev_log(h, level, "TLV parse failed: %s", err);
        return;
    }
    QD_dev_log_tlv(h, level, set);
    Q_hash_dict_destroy(set);
}

void QD_dev_log_op_start(QD_t *h, const char *name, const char *format, ...) {
    if (h == nullptr) {
        return;
    }
    // Logged before the operation is counted, hence the added one: the outermost operation shows
    // as 1. The parameters go out as a line of their own at the PARAMS level, so they can be
    // filtered separately.
    QD_dev_log(h, QD_LOG_INFO, "OP START (%zu): %s", h->depth.load() + 1, name ? name : "");
    if (format != nullptr && qd::has_output(h)) {
        va_list ap;
        va_start(ap, format);
        Q_log_t *log = qd::the_log();
        if (log != nullptr) {
            Q_log_vwrite_ex(log, QD_LOG_PARAMS, h, nullptr, format, ap);
        }
        va_end(ap);
    }
}

QD_result_t QD_dev_log_op_start_result(QD_t *h, QD_result_t code, bool running) {
    if (h != nullptr) {
        // With running set the depth is used as it stands, otherwise one is added: depth 1 while
        // running and depth 0 when not both print 1, matching the start line. The code is returned
        // unchanged so a caller can log and return in one statement.
        QD_dev_log(h, QD_LOG_INFO, "OP START RESULT (%zu): %s", h->depth.load() + (running ? 0 : 1),
                   QD_result_to_str(code));
    }
    return code;
}

QD_result_t QD_dev_log_op_done(QD_t *h, QD_result_t code, bool running) {
    if (h != nullptr) {
        QD_dev_log(h, QD_LOG_INFO, "OP DONE RESULT (%zu): %s", h->depth.load() + (running ? 0 : 1),
                   QD_result_to_str(code));
    }
    return code;
}

bool QD_dev_logging_enable_file(QD_t *h, const char *path, uint32_t levels) {
    Q_log_t *log = qd::the_log();
    if (h == nullptr || h->log == nullptr || log == nullptr || path == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lk(h->log->mutex);
    // The old file log goes first, so if the new one cannot be added the handle ends up with no
    // file log at all.
    qd::remove_module(h->log->file);
    qd::drop_waiting(h->log);
    if (h->log->link_up) {
        return qd::add_file_module(h, log, path, levels);
    }
    // No file until the device's link is up (devlog_link_up).
    Q_log_module_t *m = Q_log_module_buffer_create(levels, qd::kWaitingBytes, 0);
    Q_log_module_set_owner(m, h);
    if (!Q_log_module_add(log, m, nullptr, 0)) {
        Q_log_module_destroy(m);
        return false;
    }
    // True is returned although the path has not been tried yet; it is first opened in
    // devlog_link_up.
    h->log->waiting = m;
    h->log->waiting_path = path;
    h->log->waiting_levels = levels;
    return true;
}

void QD_dev_logging_set_file_max(uint64_t bytes) {
    qd::file_max.store(bytes);
}

bool QD_dev_logging_enable_buffer(QD_t *h, uint32_t levels, size_t size, int64_t seconds) {
    Q_log_t *log = qd::the_log();
    if (h == nullptr || h->log == nullptr || log == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lk(h->log->mutex);
    // Replaces an earlier buffer, and the lines it still held are dropped with it.
    qd::remove_module(h->log->buffer);
    Q_log_module_t *m = Q_log_module_buffer_create(levels, size, seconds);
    Q_log_module_set_owner(m, h);
    if (!Q_log_module_add(log, m, nullptr, 0)) {
        Q_log_module_destroy(m);
        return false;
    }
    h->log->buffer = m;
    return true;
}

char *QD_dev_logging_get_buffer(QD_t *h) {
    Q_log_t *log = qd::the_log();
    if (h == nullptr || h->log == nullptr || log == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(h->log->mutex);
    if (h->log->buffer == nullptr) {
        return nullptr;
    }
    // Taking the text ends the buffer: further calls return null until it is enabled again. The
    // caller owns the text and frees it with Q_free, as devlog_link_up does.
    char *text = Q_log_module_buffer_take(log, h->log->buffer, qd::wait_ms);
    h->log->buffer = nullptr;
    return text;
}

bool QD_dev_logging_enable_console(QD_t *h, uint32_t levels) {
    if (h == nullptr || h->log == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lk(h->log->mutex);
    h->log->console = true;
    qd::LibLog &l = qd::liblog();
    // The handle's mutex is taken before the library's, here and wherever both are needed; the
    // reverse order could deadlock.
    std::lock_guard<std::mutex> lk2(l.mutex);
    // Replaces an earlier mask rather than adding to it. With levels 0 the console still counts as
    // an output, but the filter lets nothing through.
    l.console_masks[h] = levels;
    return true;
}

void QD_dev_logging_cancel_file(QD_t *h) {
    if (h != nullptr && h->log != nullptr) {
        std::lock_guard<std::mutex> lk(h->log->mutex);
        qd::remove_module(h->log->file);
        qd::drop_waiting(h->log);
    }
}

void QD_dev_logging_cancel_buffer(QD_t *h) {
    if (h != nullptr && h->log != nullptr) {
        std::lock_guard<std::mutex> lk(h->log->mutex);
        qd::remove_module(h->log->buffer);
    }
}

void QD_dev_logging_cancel_console(QD_t *h) {
    if (h == nullptr || h->log == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lk(h->log->mutex);
    h->log->console = false;
    qd::LibLog &l = qd::liblog();
    std::lock_guard<std::mutex> lk2(l.mutex);
    l.console_masks.erase(h);
}

void QD_dev_logging_cancel(QD_t *h) {
    if (h == nullptr || h->log == nullptr) {
        return;
    }
    // Each of the three calls locks the handle's mutex itself, so it must not be held here.
    QD_dev_logging_cancel_console(h);
    QD_dev_logging_cancel_file(h);
    QD_dev_logging_cancel_buffer(h);
}

} // extern "C"
