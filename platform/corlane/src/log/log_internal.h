// Inner parts of the logger shared by the core (queue, writer thread) and
// the module kinds.
#ifndef CORLANE_LOG_INTERNAL_H
#define CORLANE_LOG_INTERNAL_H

#include <corlane/log.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/util.h"

namespace corlane::log {

// One line as the writer hands it to a module.  The texts are built once per
// line, by the writer thread.
struct Out {
    uint32_t tag = 0;
    int64_t time_ms = 0;
    const std::string *text = nullptr;   // "<time> <TAG><prefix><message>\n"
    const std::string *syslog = nullptr; // "<TAG><prefix><message>"
};

// Emergency descriptors: a fixed table of atomics so a signal handler can
// read it without locks.  Slots hold -1 when free.
constexpr int kEmergencySlots = 32;

struct EmergencyTable {
    std::atomic<int> fds[kEmergencySlots];
    EmergencyTable() {
        for (auto &f : fds) {
            f.store(-1);
        }
    }
    int claim(int fd) {
        for (int i = 0; i < kEmergencySlots; i++) {
            int expected = -1;
            if (fds[i].compare_exchange_strong(expected, fd)) {
                return i;
            }
        }
        return -1;
    }
    void set(int slot, int fd) {
        if (slot >= 0) {
            fds[slot].store(fd);
        }
    }
    void release(int slot) {
        if (slot >= 0) {
            fds[slot].store(-1);
        }
    }
};

using corlane::write_all;

} // namespace corlane::log

// A destination.  Common settings are fixed before the module is added;
// after that the writer thread calls write() under mu.
struct Q_log_module {
    virtual ~Q_log_module() = default;

    // Opens the destination; called by Q_log_module_add.
    virtual bool open(Q_log_t *log, std::string &err) = 0;
    // Writes one line; called on the writer thread with mu held.
    virtual void write(const corlane::log::Out &out) = 0;
    // Asked on the writer thread (mu held) by Q_log_module_file_rotate.
    virtual void rotate() {}
    // Called on the writer thread (mu held) after a batch of lines, and
    // before a wait for queued lines is answered: a module that gathers its
    // writes hands them on here.
    virtual void flush() {}
    // Closes the destination; deadline_ms (steady clock, < 0: none) bounds
    // the wait for modules that still send (TCP).  mu held.
    virtual void close(int64_t deadline_ms) = 0;

    std::atomic<uint32_t> tags{0};
    const void *owner = nullptr;
    Q_log_filter_cb filter = nullptr;
    void *filter_arg = nullptr;
    size_t queue_limit = 1u << 20;

    std::atomic<bool> added{false};
    Q_log_t *logger = nullptr; // set while added
    std::atomic<uint64_t> dropped{0};
    // Bytes of lines queued for this module: reserved by callers (atomic
    // compare-and-swap against queue_limit), given back by the writer.
    std::atomic<size_t> queued_bytes{0};

    std::mutex mu;
    bool closed = false;
    corlane::log::EmergencyTable *emergency = nullptr;
    int emergency_slot = -1;
};

namespace corlane::log {

// Module factories (log_modules.cpp).
Q_log_module *make_syslog(const char *ident, int facility, uint32_t tags);
Q_log_module *make_tcpsyslog(const char *ident, int facility, const char *host, const char *port,
                             uint32_t tags);
Q_log_module *make_file(const char *dir, const char *name, uint32_t tags);
Q_log_module *make_stream(int fd, uint32_t tags);
Q_log_module *make_buffer(uint32_t tags, size_t max_bytes, int64_t max_seconds);

bool syslog_set_sink(Q_log_module *m, Q_log_syslog_sink_cb cb, void *arg);
bool set_priority(Q_log_module *m, uint32_t tag, int level);
bool file_set_rotation(Q_log_module *m, unsigned keep, uint64_t max_bytes, int64_t max_seconds);
bool file_set_archive(Q_log_module *m, const char *cmd, const char *ext);
bool is_file(Q_log_module *m);
bool is_buffer(Q_log_module *m);
// Takes the buffer's text (mu held by the caller).
std::string buffer_take(Q_log_module *m);

// Steady milliseconds for internal waits; these must keep moving while
// tests hold corlane's clock still.
int64_t steady_ms();

} // namespace corlane::log

#endif
