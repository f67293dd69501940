// The logger's destinations: syslog, TCP syslog, rotated files, streams and
// the in-memory buffer.
#include "log/log_internal.h"

#include <corlane/clock.h>
#include <corlane/fs.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <thread>
#include <vector>

// Delivers the lines built by the writer thread to five kinds of destination, each a module type
// private to this file that callers reach only through the base pointer. Factories build a module,
// and the setters at the end find the concrete type with dynamic_cast and refuse a module of
// another kind. The setters take no lock, so they belong before the module is added. After that
// the order is open(), then write(), flush() and rotate(), and last close(). Only the TCP kind has
// a thread and a queue of its own. Files and streams also enter their descriptor in the emergency
// table.
extern char **environ;

using corlane::log::Out;
using corlane::log::steady_ms;
using corlane::log::write_all;

namespace {

constexpr int kDefaultLevel = 5; // notice, for tags without a mapping

// ---- syslog -------------------------------------------------------------

void default_sink(const char *ident, int priority, const char *message, void *arg) {
    (void)arg;
    (void)ident; // given to openlog when the module opened
    // The fixed format keeps percent signs in a message from being read as conversions.
    syslog(priority, "%s", message);
}

struct Prioritised : Q_log_module {
    std::string ident;
    int facility = 0;
    std::map<uint32_t, int> levels;
    // facility is already shifted, as the LOG_ constants are, so a plain OR joins the two parts:
    // LOG_DAEMON is 24, and a tag without a level gives 24 | 5 = 29. The tag is looked up as a
    // whole value, not bit by bit.
    int priority_of(uint32_t tag) const {
        auto it = levels.find(tag);
        return facility | (it != levels.end() ? it->second : kDefaultLevel);
    }
};

// Hands each line to the sink on the writer's own thread with no queue in between, so a slow sink
// holds up the writer. The sink has to be chosen before open(), because that is where openlog() is
// called for the default one.
struct SyslogModule : Prioritised {
    Q_log_syslog_sink_cb sink = default_sink;
    void *sink_arg = nullptr;

    bool open(Q_log_t *, std::string &) override {
        if (sink == default_sink) {
            // syslog keeps the ident pointer; ours lives as long as the module.
            openlog(ident.c_str(), LOG_PID | LOG_NDELAY, facility);
        }
        return true;
    }
    void write(const Out &out) override {
        sink(ident.c_str(), priority_of(out.tag), out.syslog->c_str(), sink_arg);
    }
    void close(int64_t) override {}
};

// ---- TCP syslog ---------------------------------------------------------

struct TcpSyslogModule : Prioritised {
    std::string host, port, hostname;
    // Started by open() and joined by close(). Connecting and sending happen only on this thread,
    // so a slow server does not hold up write().
    std::thread sender;
    // Guards frames and bytes. fd needs no lock, as only the sender thread uses it.
    std::mutex qmu;
    std::condition_variable qcv;
    std::deque<std::string> frames;
    size_t bytes = 0;
    // Atomic, like the deadline, because send_frame() asks expired() while qmu is not held.
    std::atomic<bool> stopping{false};
    std::atomic<int64_t> stop_deadline{-1};
    int fd = -1;

    // Reports an error only for missing settings. The server is first contacted when a frame is
    // queued, so an unreachable host does not stop the module from being added.
    bool open(Q_log_t *, std::string &err) override {
        if (host.empty() || port.empty()) {
            err = "TCP syslog needs a host and a port";
            return false;
        }
        char hn[256] = "";
        // One byte less than the array is offered, so the zeroed last byte ends the name even if
        // it was cut. A dash is the syslog protocol's mark for an unknown value.
        if (gethostname(hn, sizeof hn - 1) != 0 || hn[0] == '\0') {
            strcpy(hn, "-");
        }
        hostname = hn;
        stopping = false;
        sender = std::thread([this] { run(); });
        return true;
    }

    // Builds an RFC 5424 message and puts its length in front: a message of 120 bytes goes out as
    // "120 " and then the message, so the receiver can split the stream even where the text holds
    // newlines.
    void write(const Out &out) override {
        time_t secs = static_cast<time_t>(out.time_ms / 1000);
        struct tm tmv {};
        gmtime_r(&secs, &tmv);
        char ts[64];
        snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tmv.tm_year + 1900, tmv.tm_mon + 1,
                 tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<int>(out.time_ms % 1000));
        // The 1 after the priority is the protocol version, and the two dashes stand for an absent
        // message id and absent structured data.
        std::string msg = "<" + std::to_string(priority_of(out.tag)) + ">1 " + ts + " " + hostname + " " +
                          ident + " " + std::to_string(getpid()) + " - - " + *out.syslog;
        std::string frame = std::to_string(msg.size()) + " " + msg;
        std::lock_guard<std::mutex> lk(qmu);
        // A full queue drops the new line and counts it instead of blocking the writer. With a
        // limit of 1000 and 950 bytes waiting, a frame of 60 is dropped. The test for an empty
        // queue lets a single frame larger than the whole limit through.
        if (bytes + frame.size() > queue_limit && bytes != 0) {
            dropped.fetch_add(1);
            return;
        }
        bytes += frame.size();
        frames.push_back(std::move(frame));
        qcv.notify_one();
    }

    // Asks the sender to finish and waits for it. Queued frames are still sent until the queue is
    // empty or the deadline passes; with a negative deadline the wait lasts until the frames are
    // gone.
    void close(int64_t deadline_ms) override {
        {
            std::lock_guard<std::mutex> lk(qmu);
            // Changed under qmu, so the sender cannot miss the notice between testing its
            // condition and going to sleep.
            stop_deadline = deadline_ms;
            stopping = true;
            qcv.notify_all();
        }
        if (sender.joinable()) {
            sender.join();
        }
    }

    // True only while stopping with a deadline that has passed, so a deadline left from an earlier
    // close() has no effect in normal running.
    bool expired() const {
        int64_t d = stop_deadline.load();
        return stopping.load() && d >= 0 && steady_ms() >= d;
    }

    // Connects with a bounded wait; -1 on failure.
    int connect_to(int64_t timeout_ms) {
        struct addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *res = nullptr;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) {
            return -1;
        }
        int s = -1;
        // Tries the resolved addresses in order until one connects; each gets its own wait of up
        // to timeout_ms.
        for (struct addrinfo *ai = res; ai != nullptr && s < 0; ai = ai->ai_next) {
            s = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
            if (s < 0) {
                continue;
            }
            int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
            // A non-blocking connect answers EINPROGRESS at first. poll() waits for the socket to
            // become writable, and SO_ERROR then tells whether it connected or failed, since
            // writable alone does not mean success.
            if (rc != 0 && errno == EINPROGRESS) {
                struct pollfd p {
                    s, POLLOUT, 0
                };
                int soerr = 0;
                socklen_t len = sizeof soerr;
                rc = -1;
                if (poll(&p, 1, static_cast<int>(timeout_ms)) == 1 &&
                    getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) {
                    rc = 0;
                }
            }
            if (rc != 0) {
                ::close(s);
                // Back to -1, or the loop condition would take the closed socket for a connected
                // one.
                s = -1;
            }
        }
        freeaddrinfo(res);
        return s;
    }

    // Sends one whole frame, going on after short writes. On false, part of the frame may already
    // be out, so the caller closes the socket and later sends the frame again from its first byte.
    bool send_frame(const std::string &f) {
        const char *p = f.data();
        size_t n = f.size();
        while (n > 0) {
            // MSG_NOSIGNAL turns a send on a closed connection into an error code instead of a
            // SIGPIPE, which would end the process.
            ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w > 0) {
                p += w;
                n -= static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                struct pollfd pf {
                    fd, POLLOUT, 0
                };
                // The socket buffer is full, so this waits up to a second for room. No room in
                // that time, or a stop deadline that passed meanwhile, counts as a failed send.
                if (poll(&pf, 1, 1000) == 1 && (pf.revents & POLLOUT) != 0 && !expired()) {
                    continue;
                }
            }
            return false;
        }
        return true;
    }

    // The sender thread: connects, sends queued frames, reconnects.
    void run() {
        int64_t next_try = 0;
        std::unique_lock<std::mutex> lk(qmu);
        for (;;) {
            qcv.wait(lk, [&] { return !frames.empty() || stopping; });
            // Frames left when the deadline has passed are given up here; without a deadline, a
            // stop leaves the loop only once the queue is empty.
            if (frames.empty() || expired()) {
                if (stopping) {
                    break;
                }
                continue;
            }
            if (fd < 0) {
                int64_t now = steady_ms();
                if (now < next_try) {
                    // A new frame or close() may wake this early; the loop then starts over and
                    // works out the remaining time again.
                    qcv.wait_for(lk, std::chrono::milliseconds(next_try - now));
                    continue;
                }
                int64_t budget = 2000;
                int64_t d = stop_deadline.load();
                if (stopping.load() && d >= 0) {
                    // While stopping, the wait for a connection is cut to the time left: 500 ms
                    // before the deadline it is 500 instead of 2000.
                    budget = std::max<int64_t>(0, std::min(budget, d - now));
                }
                lk.unlock();
                int s = connect_to(budget);
                lk.lock();
                fd = s;
                if (fd < 0) {
                    next_try = steady_ms() + 1000;
                    continue;
                }
            }
            // A copy is sent with the lock dropped, so write() can go on queueing. The original
            // stays at the front until it is out, and only this thread removes frames, so the
            // front is still the same one afterwards.
            std::string frame = frames.front();
            lk.unlock();
            bool ok = send_frame(frame);
            lk.lock();
            if (ok) {
                bytes -= std::min(bytes, frames.front().size());
                frames.pop_front();
            } else {
                ::close(fd);
                fd = -1;
                next_try = steady_ms() + 1000;
            }
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    // Destroying a joinable std::thread ends the process, so a module that was not closed is
    // stopped here. A deadline of 0 has already passed, which drops the frames still queued.
    ~TcpSyslogModule() override {
        if (sender.joinable()) {
            close(0);
        }
    }
};

// ---- files --------------------------------------------------------------

struct FileModule : Q_log_module {
    std::string path; // folder and name, for messages and the archive command
    std::string folder;
    std::string name;
    // The folder, opened and checked once: the file and its rotated copies
    // are made, renamed and removed in it by name, never through a link.
    int dirfd = -1;
    // How many numbered copies rotate() keeps; with 0 the old file is deleted instead of renamed.
    unsigned keep = 0;
    uint64_t max_bytes = 0;
    int64_t max_seconds = 0;
    std::vector<std::string> archive_argv;
    std::string archive_ext;
    int fd = -1;
    uint64_t size = 0; // written and pending bytes of the current file
    int64_t opened_at = 0;
    // The running archive command, or -1. There is at most one, since rotate() waits for it before
    // starting the next.
    pid_t archiver = -1;
    // Lines of the current batch, written with one write(2) by flush() (or
    // earlier when kPendingMax is reached).
    std::string pending;
    static constexpr size_t kPendingMax = 64 * 1024;

    // write() counts a line in size when it is gathered, so the length of a batch that cannot be
    // written is taken off again. Such a batch is dropped, not kept for another try.
    void flush() override {
        if (pending.empty()) {
            return;
        }
        if (fd < 0 || !write_all(fd, pending.data(), pending.size())) {
            size -= std::min<uint64_t>(size, pending.size());
        }
        pending.clear();
    }

    bool open_file(std::string &err) {
        // Without waiting: a FIFO at the log's place would hold the open
        // (and with it the start or the stop) until someone read it.
        fd = ::openat(dirfd, name.c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0640);
        if (fd < 0) {
            int e = errno;
            // A link may also answer EACCES (a link of another user in a
            // sticky folder): named as what it is.
            struct stat st {};
            bool seen = fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            err = "cannot open log file '" + path + "': " +
                  (seen && S_ISLNK(st.st_mode)
                       ? std::string("it is a link, and log files are not written through links")
                   : seen && !S_ISREG(st.st_mode) ? std::string("'" + path + "' is not a regular file")
                                                  : std::string(strerror(e)));
            return false;
        }
        // Only a regular file of this process's user is written: another
        // user's file (made before the folder was closed to others) stays
        // theirs to read.  One of this user that others could read or
        // write is closed to them first.
        char why[512] = "";
        if (Q_fs_file_check_trusted(fd, path.c_str(), 0, why, sizeof why) != Q_FS_OK) {
            ::close(fd);
            fd = -1;
            err = std::string("cannot open log file '") + path + "': " + why +
                  ", and log files are only written to files of their own";
            return false;
        }
        struct stat st {};
        // Takes away group write and every right of others: 0664 & 0027 is 0024, so the mode
        // becomes 0664 & 07750 = 0640. A file that already has 0640 gives 0 and is left alone.
        if (fstat(fd, &st) == 0 && (st.st_mode & 0027) != 0) {
            fchmod(fd, st.st_mode & 07750);
        }
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) {
            fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        }
        // An existing file is appended to, so its present length counts towards max_bytes. Its age
        // is counted from this open.
        size = static_cast<uint64_t>(st.st_size);
        opened_at = Q_time();
        return true;
    }

    bool open(Q_log_t *, std::string &err) override {
        if (dirfd < 0) {
            char why[512] = "";
            if (Q_fs_dir_open_trusted(folder.c_str(), 0, &dirfd, why, sizeof why) != Q_FS_OK) {
                err = "cannot open log file '" + path + "': " + why;
                return false;
            }
        }
        if (!open_file(err)) {
            return false;
        }
        emergency_slot = emergency->claim(fd);
        return true;
    }

    // Blocks until the archive command has ended, and collects its status so that no zombie
    // process is left.
    void wait_archiver() {
        if (archiver > 0) {
            int status = 0;
            while (waitpid(archiver, &status, 0) < 0 && errno == EINTR) {
            }
            archiver = -1;
        }
    }

    bool exists(const std::string &n) const {
        struct stat st {};
        return fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }

    // Runs the command directly, without a shell, with the rotated file as its last argument. If
    // it cannot be started, archiver stays -1 and the copy stays as it is.
    void start_archiver(const std::string &file) {
        std::vector<std::string> args = archive_argv;
        args.push_back(file);
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
            archiver = pid;
        }
    }

    // Moves the file aside and opens a fresh one. With keep = 3, name.3 is removed, name.2 becomes
    // name.3, name.1 becomes name.2 and the current file becomes name.1. Copies with the archive
    // suffix move along.
    void rotate() override {
        flush();
        // The previous command may still be working on name.1, which is about to be renamed or
        // removed.
        wait_archiver();
        emergency->set(emergency_slot, -1);
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        std::vector<std::string> sfx{""};
        if (!archive_ext.empty()) {
            sfx.push_back(archive_ext);
        }
        auto numbered = [&](unsigned i, const std::string &s) { return name + "." + std::to_string(i) + s; };
        if (keep == 0) {
            unlinkat(dirfd, name.c_str(), 0);
        } else {
            for (const auto &s : sfx) {
                unlinkat(dirfd, numbered(keep, s).c_str(), 0);
            }
            // Goes from high to low, so no copy is overwritten before it has moved on. With keep =
            // 1 the loop does not run.
            for (unsigned i = keep - 1; i >= 1; i--) {
                for (const auto &s : sfx) {
                    if (exists(numbered(i, s))) {
                        renameat(dirfd, numbered(i, s).c_str(), dirfd, numbered(i + 1, s).c_str());
                    }
                }
            }
            renameat(dirfd, name.c_str(), dirfd, numbered(1, "").c_str());
            if (!archive_argv.empty()) {
                start_archiver(folder + "/" + numbered(1, ""));
            }
        }
        std::string err;
        if (open_file(err)) {
            emergency->set(emergency_slot, fd);
        }
    }

    void write(const Out &out) override {
        if (fd < 0) {
            std::string err;
            if (!open_file(err)) {
                return; // the next line tries again
            }
            emergency->set(emergency_slot, fd);
        }
        size_t len = out.text->size();
        // Rotates before the line that would pass the limit: at size 950 and max_bytes 1000, a
        // line of 60 bytes goes to a new file. An empty file is not rotated for size, so a line
        // longer than the limit is still written.
        bool by_size = max_bytes != 0 && size != 0 && size + len > max_bytes;
        bool by_age = max_seconds > 0 && Q_time() - opened_at >= max_seconds;
        if (by_size || by_age) {
            rotate();
            if (fd < 0) {
                return;
            }
        }
        pending += *out.text;
        size += len;
        if (pending.size() >= kPendingMax) {
            flush();
        }
    }

    // flush() comes first because it needs fd. The emergency slot is given up before the
    // descriptor is closed, as the number may be reused right afterwards.
    void close(int64_t) override {
        flush();
        emergency->release(emergency_slot);
        emergency_slot = -1;
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        if (dirfd >= 0) {
            ::close(dirfd);
            dirfd = -1;
        }
        wait_archiver();
    }

    // Covers modules that were not closed, such as one whose open() failed after the folder had
    // been opened.
    ~FileModule() override {
        flush();
        if (fd >= 0) {
            ::close(fd);
        }
        if (dirfd >= 0) {
            ::close(dirfd);
        }
        wait_archiver();
    }
};

// ---- streams ------------------------------------------------------------

struct StreamModule : Q_log_module {
    // Belongs to the caller: close() gives up the emergency slot but leaves the descriptor open.
    int fd = -1;
    bool open(Q_log_t *, std::string &err) override {
        if (fcntl(fd, F_GETFD) < 0) {
            err = "descriptor " + std::to_string(fd) + " is not open";
            return false;
        }
        emergency_slot = emergency->claim(fd);
        return true;
    }
    void write(const Out &out) override { write_all(fd, out.text->data(), out.text->size()); }
    void close(int64_t) override {
        emergency->release(emergency_slot);
        emergency_slot = -1;
    }
};

// ---- memory buffer ------------------------------------------------------

struct BufferModule : Q_log_module {
    size_t max_bytes = 0;
    int64_t max_seconds = 0;
    std::deque<std::pair<int64_t, std::string>> lines;
    size_t total = 0;

    // Drops the oldest lines while either limit is exceeded; a limit of 0 is off. With max_seconds
    // = 60 at time 100000 ms the cutoff is 40000, so a line from 39999 goes and one from 40000
    // stays. A single line longer than max_bytes is removed too, which leaves the buffer empty.
    void prune() {
        int64_t cutoff = Q_time_ms() - max_seconds * 1000;
        while (!lines.empty() &&
               ((max_bytes != 0 && total > max_bytes) || (max_seconds > 0 && lines.front().first < cutoff))) {
            total -= lines.front().second.size();
            lines.pop_front();
        }
    }
    bool open(Q_log_t *, std::string &) override { return true; }
    void write(const Out &out) override {
        lines.emplace_back(out.time_ms, *out.text);
        total += out.text->size();
        prune();
    }
    void close(int64_t) override {}
    std::string take() {
        // Lines may have become too old since the last write.
        prune();
        std::string s;
        s.reserve(total);
        for (auto &l : lines) {
            s += l.second;
        }
        lines.clear();
        total = 0;
        return s;
    }
};

template <typename T> T *make(uint32_t tags) {
    try {
        auto *m = new T;
        m->tags.store(tags);
        return m;
    } catch (...) {
        return nullptr;
    }
}

} // namespace

namespace corlane::log {

Q_log_module *make_syslog(const char *ident, int facility, uint32_t tags) {
    auto *m = make<SyslogModule>(tags);
    if (m != nullptr) {
        m->ident = ident != nullptr ? ident : "";
        m->facility = facility;
    }
    return m;
}

Q_log_module *make_tcpsyslog(const char *ident, int facility, const char *host, const char *port,
                             uint32_t tags) {
    auto *m = make<TcpSyslogModule>(tags);
    if (m != nullptr) {
        m->ident = ident != nullptr && *ident != '\0' ? ident : "-";
        for (char &c : m->ident) {
            if (c == ' ') {
                c = '_'; // the header field has no room for blanks
            }
        }
        m->facility = facility;
        m->host = host != nullptr ? host : "";
        m->port = port != nullptr ? port : "";
    }
    return m;
}

// name may itself contain folders, so the joined path is split again at its last slash: "logs" and
// "web/app.log" give the folder "logs/web" and the name "app.log". Without a slash the folder is
// the current one.
Q_log_module *make_file(const char *dir, const char *name, uint32_t tags) {
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    auto *m = make<FileModule>(tags);
    if (m != nullptr) {
        std::string d = dir != nullptr ? dir : "";
        m->path = d.empty() ? std::string(name) : d + (d.back() == '/' ? "" : "/") + name;
        size_t slash = m->path.rfind('/');
        m->folder = slash == std::string::npos ? "." : slash == 0 ? "/" : m->path.substr(0, slash);
        m->name = slash == std::string::npos ? m->path : m->path.substr(slash + 1);
    }
    return m;
}

Q_log_module *make_stream(int fd, uint32_t tags) {
    if (fd < 0) {
        return nullptr;
    }
    auto *m = make<StreamModule>(tags);
    if (m != nullptr) {
        m->fd = fd;
    }
    return m;
}

Q_log_module *make_buffer(uint32_t tags, size_t max_bytes, int64_t max_seconds) {
    auto *m = make<BufferModule>(tags);
    if (m != nullptr) {
        m->max_bytes = max_bytes;
        m->max_seconds = max_seconds < 0 ? 0 : max_seconds;
    }
    return m;
}

bool syslog_set_sink(Q_log_module *m, Q_log_syslog_sink_cb cb, void *arg) {
    auto *s = dynamic_cast<SyslogModule *>(m);
    if (s == nullptr) {
        return false;
    }
    s->sink = cb != nullptr ? cb : default_sink;
    s->sink_arg = arg;
    return true;
}

bool set_priority(Q_log_module *m, uint32_t tag, int level) {
    auto *p = dynamic_cast<Prioritised *>(m);
    if (p == nullptr) {
        return false;
    }
    try {
        p->levels[tag] = level;
        return true;
    } catch (...) {
        return false;
    }
}

bool file_set_rotation(Q_log_module *m, unsigned keep, uint64_t max_bytes, int64_t max_seconds) {
    auto *f = dynamic_cast<FileModule *>(m);
    if (f == nullptr) {
        return false;
    }
    f->keep = keep;
    f->max_bytes = max_bytes;
    f->max_seconds = max_seconds < 0 ? 0 : max_seconds;
    return true;
}

// Splits the command at blanks and tabs. Quotes have no special meaning, so an argument cannot
// contain a blank. A null or empty cmd leaves no words, and rotate() then starts no command.
bool file_set_archive(Q_log_module *m, const char *cmd, const char *ext) {
    auto *f = dynamic_cast<FileModule *>(m);
    if (f == nullptr) {
        return false;
    }
    try {
        f->archive_argv.clear();
        std::string word;
        for (const char *p = cmd != nullptr ? cmd : "";; p++) {
            if (*p == ' ' || *p == '\t' || *p == '\0') {
                if (!word.empty()) {
                    f->archive_argv.push_back(word);
                    word.clear();
                }
                if (*p == '\0') {
                    break;
                }
            } else {
                word += *p;
            }
        }
        f->archive_ext = ext != nullptr ? ext : "";
        return true;
    } catch (...) {
        return false;
    }
}

bool is_file(Q_log_module *m) {
    return dynamic_cast<FileModule *>(m) != nullptr;
}
bool is_buffer(Q_log_module *m) {
    return dynamic_cast<BufferModule *>(m) != nullptr;
}

std::string buffer_take(Q_log_module *m) {
    auto *b = dynamic_cast<BufferModule *>(m);
    return b != nullptr ? b->take() : std::string();
}

} // namespace corlane::log
