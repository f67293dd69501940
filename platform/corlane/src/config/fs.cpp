// Paths and whole-file I/O.  File writes go through a temporary file in the
// target's folder so that settings and other state files are never left
// half-written.
#include <corlane/fs.h>

#include "account_access.h"
#include "cfg_util.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

using namespace corlane::cfg;

namespace {

std::string home_dir() {
    const char *h = std::getenv("HOME");
    if (h != nullptr && h[0] != '\0') {
        return h;
    }
    long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(sz > 0 ? static_cast<size_t>(sz) : 16384);
    struct passwd pw {};
    struct passwd *res = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
        res->pw_dir != nullptr) {
        return res->pw_dir;
    }
    return {};
}

// "uid N (name)", or "uid N" when the password database has no name for it.
std::string owner_text(uid_t uid) {
    std::string text = "uid " + std::to_string(uid);
    long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(sz > 0 ? static_cast<size_t>(sz) : 16384);
    struct passwd pw {};
    struct passwd *res = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
        res->pw_name != nullptr) {
        text += std::string(" (") + res->pw_name + ")";
    }
    return text;
}

bool current_dir(std::string &out) {
    std::vector<char> buf(PATH_MAX);
    for (;;) {
        if (getcwd(buf.data(), buf.size()) != nullptr) {
            out = buf.data();
            return true;
        }
        if (errno != ERANGE || buf.size() > (1u << 20)) {
            return false;
        }
        buf.resize(buf.size() * 2);
    }
}

// Lexical clean-up of a path: the parts between slashes, with "." and ".."
// handled when dots is set.  Cleaning always merges repeated slashes; a
// trailing slash stays unless slashes is set.
std::string clean(const std::string &p, bool dots, bool slashes) {
    if (!dots && !slashes) {
        return p;
    }
    bool abs = !p.empty() && p[0] == '/';
    bool trailing = p.size() > 1 && p.back() == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) {
            j = p.size();
        }
        std::string part = p.substr(i, j - i);
        i = j + 1;
        if (part.empty() || (dots && part == ".")) {
            continue;
        }
        if (dots && part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!abs) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string r = abs ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) {
            r += '/';
        }
        r += parts[k];
    }
    if (r.empty()) {
        return ".";
    }
    if (trailing && !slashes && r.back() != '/') {
        r += '/';
    }
    return r;
}

int code_for_errno(int e) {
    return (e == ENOENT || e == ENOTDIR) ? Q_FS_NOT_FOUND : Q_FS_ERROR;
}

std::string dirname_of(const std::string &p) {
    std::string s = p;
    while (s.size() > 1 && s.back() == '/') {
        s.pop_back();
    }
    size_t k = s.rfind('/');
    if (k == std::string::npos) {
        return ".";
    }
    while (k > 0 && s[k - 1] == '/') {
        --k;
    }
    return k == 0 ? "/" : s.substr(0, k);
}

std::atomic<unsigned> tmp_counter{0};

// Sixteen hex digits from the kernel's random source (or, should it fail,
// from the clock, the process and a counter).
std::string random_suffix() {
    unsigned char b[8] = {};
    if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        uint64_t v = static_cast<uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ull ^
                     static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     (static_cast<uint64_t>(tmp_counter++) << 40);
        std::memcpy(b, &v, sizeof b);
    }
    char out[17];
    for (size_t i = 0; i < sizeof b; ++i) {
        std::snprintf(out + 2 * i, 3, "%02x", b[i]);
    }
    return std::string(out, 16);
}

} // namespace

namespace {

// The parts of a path, without empty and "." parts.
void split_parts(const std::string &p, std::vector<std::string> &out) {
    for (size_t i = 0; i < p.size();) {
        size_t j = p.find('/', i);
        j = j == std::string::npos ? p.size() : j;
        if (j > i && !(j - i == 1 && p[i] == '.')) {
            out.push_back(p.substr(i, j - i));
        }
        i = j + 1;
    }
}

std::string mode_text(mode_t mode) {
    char buf[8];
    snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

} // namespace

namespace {

// The walk of Q_fs_dir_open_trusted; with follow_last, a link at the last
// part is followed as one on the way (the folder of a file named through
// a link to its folder).
int walk_trusted(const char *path, unsigned create_mode, bool follow_last, int *fd, char *err,
                 size_t errlen) {
    if (fd != nullptr) {
        *fd = -1;
    }
    if (path == nullptr || path[0] == '\0') {
        set_err(err, errlen, "no folder given");
        return Q_FS_INVALID;
    }
    try {
        std::string p = clean(path, false, true);
        if (p[0] != '/') {
            std::string cwd;
            if (!current_dir(cwd)) {
                set_err(err, errlen, "cannot open folder '%s': the current folder is unknown", p.c_str());
                return Q_FS_ERROR;
            }
            p = cwd + "/" + p;
        }
        const auto self = static_cast<unsigned>(geteuid());
        // Walked part by part from descriptors, from the root down: every
        // folder on the way is one that only root or this user may change
        // (or a sticky one of theirs), so that no one else can move a folder
        // of the path or put another in its place, and a folder made here
        // is the one opened and checked, whatever happens to its name.
        // Links on the way are resolved here, not by the kernel, so that
        // the folders they lead through are checked as well; a link is
        // followed only when it is root's or this user's.
        std::vector<std::string> todo; // the parts still to walk, the next one last
        split_parts(p, todo);
        std::reverse(todo.begin(), todo.end());
        int d = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (d < 0) {
            set_err(err, errlen, "cannot open folder '/': %s", std::strerror(errno));
            return Q_FS_ERROR;
        }
        struct Closer {
            int &fd;
            ~Closer() {
                if (fd >= 0) {
                    ::close(fd);
                }
            }
        } closer{d};
        if (!todo.empty()) {
            struct stat rst {};
            if (::fstat(d, &rst) != 0 || !Q_fs_dir_is_passable(rst.st_uid, rst.st_mode, self)) {
                set_err(err, errlen, "the root folder is not root's, or others may write to it");
                return Q_FS_UNTRUSTED;
            }
        }
        std::vector<std::string> at; // the real path of d, part by part
        auto shown = [&](const std::string *more) {
            std::string s;
            for (const auto &part : at) {
                s += "/" + part;
            }
            if (more != nullptr) {
                s += "/" + *more;
            }
            return s.empty() ? std::string("/") : s;
        };
        int links = 0;
        while (!todo.empty()) {
            std::string part = todo.back();
            todo.pop_back();
            const bool last = todo.empty();
            if (part == "..") {
                // The parent of a folder reached from the root was checked
                // on the way down.
                if (!at.empty()) {
                    int up = ::openat(d, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
                    if (up < 0) {
                        set_err(err, errlen, "cannot open folder '%s/..': %s", shown(nullptr).c_str(),
                                std::strerror(errno));
                        return Q_FS_ERROR;
                    }
                    ::close(d);
                    d = up;
                    at.pop_back();
                }
                continue;
            }
            const std::string here = shown(&part);
            bool made =
                create_mode != 0 && ::mkdirat(d, part.c_str(), static_cast<mode_t>(create_mode & 07777)) == 0;
            if (create_mode != 0 && !made && errno != EEXIST) {
                int e = errno;
                set_err(err, errlen, "cannot create folder '%s': %s", here.c_str(), std::strerror(e));
                return code_for_errno(e);
            }
            struct stat st {};
            if (::fstatat(d, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                int e = errno;
                set_err(err, errlen, "cannot open folder '%s': %s", here.c_str(), std::strerror(e));
                return code_for_errno(e);
            }
            if (S_ISLNK(st.st_mode)) {
                // The folder itself, and a folder made here, are never
                // taken through a link.
                if ((last && !follow_last) || made) {
                    set_err(err, errlen, "'%s' is a link (owner %s), not a folder", here.c_str(),
                            owner_text(st.st_uid).c_str());
                    return Q_FS_UNTRUSTED;
                }
                if (st.st_uid != 0 && st.st_uid != self) {
                    set_err(err, errlen,
                            "'%s' on the way to '%s' is a link of %s: only links of root or this user are "
                            "followed",
                            here.c_str(), p.c_str(), owner_text(st.st_uid).c_str());
                    return Q_FS_UNTRUSTED;
                }
                if (++links > 40) {
                    set_err(err, errlen, "cannot open folder '%s': %s", p.c_str(), std::strerror(ELOOP));
                    return Q_FS_ERROR;
                }
                std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
                ssize_t n = ::readlinkat(d, part.c_str(), target.data(), target.size());
                if (n < 0 || static_cast<size_t>(n) >= target.size()) {
                    set_err(err, errlen, "cannot read the link '%s'", here.c_str());
                    return Q_FS_ERROR;
                }
                std::string to(target.data(), static_cast<size_t>(n));
                std::vector<std::string> more;
                split_parts(to, more);
                todo.insert(todo.end(), more.rbegin(), more.rend());
                if (!to.empty() && to[0] == '/') {
                    int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                    if (root < 0) {
                        set_err(err, errlen, "cannot open folder '/': %s", std::strerror(errno));
                        return Q_FS_ERROR;
                    }
                    ::close(d);
                    d = root;
                    at.clear();
                }
                continue;
            }
            if (!S_ISDIR(st.st_mode)) {
                set_err(err, errlen, "'%s' exists and is not a folder", here.c_str());
                return Q_FS_ERROR;
            }
            // The folders on the way are only passed through (O_PATH): like
            // any path, they need search permission, not read permission.
            int next =
                ::openat(d, part.c_str(), (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                int e = errno;
                if (e == ELOOP || e == ENOTDIR) {
                    set_err(err, errlen, "folder '%s' was replaced while it was opened", here.c_str());
                    return Q_FS_UNTRUSTED;
                }
                set_err(err, errlen, "cannot open folder '%s': %s", here.c_str(), std::strerror(e));
                return code_for_errno(e);
            }
            ::close(d);
            d = next;
            at.push_back(part);
            if (::fstat(d, &st) != 0) {
                int e = errno;
                set_err(err, errlen, "cannot read folder '%s': %s", here.c_str(), std::strerror(e));
                return Q_FS_ERROR;
            }
            if (made && st.st_uid != self) {
                set_err(err, errlen, "folder '%s' was replaced while it was made", here.c_str());
                return Q_FS_UNTRUSTED;
            }
            if (!last && !Q_fs_dir_is_passable(st.st_uid, st.st_mode, self)) {
                set_err(err, errlen,
                        "folder '%s' on the way to '%s' is owned by %s with mode %s: only root or this user "
                        "may own it, and no one else may write to it unless it is sticky",
                        here.c_str(), p.c_str(), owner_text(st.st_uid).c_str(),
                        mode_text(st.st_mode).c_str());
                return Q_FS_UNTRUSTED;
            }
        }
        struct stat st {};
        if (::fstat(d, &st) != 0) {
            int e = errno;
            set_err(err, errlen, "cannot read folder '%s': %s", p.c_str(), std::strerror(e));
            return Q_FS_ERROR;
        }
        if (!Q_fs_dir_is_trusted(st.st_uid, st.st_mode, self)) {
            set_err(err, errlen,
                    "folder '%s' is owned by %s with mode %s: only root or this user may own it, and no one "
                    "else may write to it",
                    shown(nullptr).c_str(), owner_text(st.st_uid).c_str(), mode_text(st.st_mode).c_str());
            return Q_FS_UNTRUSTED;
        }
        if (at.empty() || fd == nullptr) {
            // The root folder was opened as a path only; open it for use.
            if (fd != nullptr) {
                *fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (*fd < 0) {
                    set_err(err, errlen, "cannot open folder '/': %s", std::strerror(errno));
                    return Q_FS_ERROR;
                }
            }
            return Q_FS_OK;
        }
        *fd = d;
        d = -1;
        return Q_FS_OK;
    } catch (...) {
        set_err(err, errlen, "out of memory");
        return Q_FS_ERROR;
    }
}

} // namespace

extern "C" {

Q_API char *Q_fs_path_user_confdir(void) {
    try {
        const char *x = std::getenv("XDG_CONFIG_HOME");
        if (x != nullptr && x[0] == '/') {
            return dup_str(x);
        }
        std::string h = home_dir();
        if (h.empty()) {
            return nullptr;
        }
        if (h.back() != '/') {
            h += '/';
        }
        return dup_str(h + ".config");
    } catch (...) {
        return nullptr;
    }
}

Q_API char *Q_fs_path_norm(const char *path, unsigned flags) {
    if (path == nullptr || path[0] == '\0') {
        return nullptr;
    }
    try {
        std::string p = path;
        if ((flags & Q_FS_NORM_HOME) != 0 && p[0] == '~' && (p.size() == 1 || p[1] == '/')) {
            std::string h = home_dir();
            if (h.empty()) {
                return nullptr;
            }
            p = h + p.substr(1);
        }
        if ((flags & Q_FS_NORM_ABSOLUTE) != 0 && p[0] != '/') {
            std::string cwd;
            if (!current_dir(cwd)) {
                return nullptr;
            }
            p = cwd + "/" + p;
        }
        return dup_str(clean(p, (flags & Q_FS_NORM_DOTS) != 0, (flags & Q_FS_NORM_SLASHES) != 0));
    } catch (...) {
        return nullptr;
    }
}

Q_API char *Q_fs_path_join(const char *first, ...) {
    if (first == nullptr) {
        return nullptr;
    }
    try {
        std::string r = first;
        va_list ap;
        va_start(ap, first);
        for (const char *part = va_arg(ap, const char *); part != nullptr; part = va_arg(ap, const char *)) {
            std::string_view s(part);
            if (s.empty()) {
                continue;
            }
            if (r.empty()) {
                r = s;
                continue;
            }
            while (!r.empty() && r.back() == '/' && r.size() > 1) {
                r.pop_back();
            }
            while (!s.empty() && s.front() == '/') {
                s.remove_prefix(1);
            }
            if (r.back() != '/') {
                r += '/';
            }
            r += s;
        }
        va_end(ap);
        return dup_str(r);
    } catch (...) {
        return nullptr;
    }
}

Q_API char *Q_fs_path_dirname(const char *path) {
    try {
        return dup_str(dirname_of(path == nullptr ? "" : path));
    } catch (...) {
        return nullptr;
    }
}

Q_API char *Q_fs_path_basename(const char *path) {
    try {
        std::string s = path == nullptr ? "" : path;
        while (s.size() > 1 && s.back() == '/') {
            s.pop_back();
        }
        if (s == "/") {
            return dup_str(s);
        }
        size_t k = s.rfind('/');
        return dup_str(k == std::string::npos ? s : s.substr(k + 1));
    } catch (...) {
        return nullptr;
    }
}

Q_API bool Q_fs_path_exists(const char *path) {
    struct stat st {};
    return path != nullptr && path[0] != '\0' && ::stat(path, &st) == 0;
}

Q_API bool Q_fs_path_is_dir(const char *path) {
    struct stat st {};
    return path != nullptr && path[0] != '\0' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

Q_API bool Q_fs_perms_can_access(const char *path, unsigned perms) {
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    int mode = F_OK;
    if ((perms & Q_FS_PERM_READ) != 0) {
        mode |= R_OK;
    }
    if ((perms & Q_FS_PERM_WRITE) != 0) {
        mode |= W_OK;
    }
    if ((perms & Q_FS_PERM_EXEC) != 0) {
        mode |= X_OK;
    }
    return faccessat(AT_FDCWD, path, mode, AT_EACCESS) == 0;
}

Q_API bool Q_fs_fd_account_can_access(int fd, uint32_t uid, unsigned perms) {
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 && corlane::fs::account_can_access(st, uid, perms);
}

Q_API int Q_fs_dir_create(const char *path, unsigned mode, char *err, size_t errlen) {
    clear_err(err, errlen);
    if (path == nullptr || path[0] == '\0') {
        set_err(err, errlen, "no folder given");
        return Q_FS_INVALID;
    }
    try {
        mode_t m = mode == 0 ? 0755 : static_cast<mode_t>(mode & 07777);
        std::string p = clean(path, false, true);
        // Create each prefix in turn; existing folders along the way are fine.
        size_t pos = p[0] == '/' ? 1 : 0;
        for (;;) {
            size_t j = p.find('/', pos);
            std::string prefix = j == std::string::npos ? p : p.substr(0, j);
            if (::mkdir(prefix.c_str(), m) != 0 && errno != EEXIST) {
                int e = errno;
                set_err(err, errlen, "cannot create folder '%s': %s", prefix.c_str(), std::strerror(e));
                return Q_FS_ERROR;
            }
            if (j == std::string::npos) {
                break;
            }
            pos = j + 1;
        }
        if (!Q_fs_path_is_dir(p.c_str())) {
            set_err(err, errlen, "'%s' exists and is not a folder", p.c_str());
            return Q_FS_ERROR;
        }
        return Q_FS_OK;
    } catch (...) {
        set_err(err, errlen, "out of memory");
        return Q_FS_ERROR;
    }
}

Q_API bool Q_fs_dir_is_trusted(unsigned owner, unsigned mode, unsigned self) {
    if (owner != 0 && owner != self) {
        return false;
    }
    // Sticky or not: in a folder others may add files to, a file of theirs
    // (a link, a FIFO, a file they keep open) may stand where this process
    // makes its own.
    return (mode & (S_IWGRP | S_IWOTH)) == 0;
}

Q_API bool Q_fs_dir_is_passable(unsigned owner, unsigned mode, unsigned self) {
    if (owner != 0 && owner != self) {
        return false;
    }
    // The sticky bit keeps others from renaming or removing the folders of
    // root and this user in it, so the path below stays where it is.
    return (mode & (S_IWGRP | S_IWOTH)) == 0 || (mode & S_ISVTX) != 0;
}

Q_API int Q_fs_dir_open_trusted(const char *path, unsigned create_mode, int *fd, char *err, size_t errlen) {
    clear_err(err, errlen);
    return walk_trusted(path, create_mode, false, fd, err, errlen);
}

Q_API int Q_fs_file_open_trusted(const char *path, int flags, unsigned rules, int *fd, char *err,
                                 size_t errlen) {
    clear_err(err, errlen);
    if (fd != nullptr) {
        *fd = -1;
    }
    if (path == nullptr || path[0] == '\0') {
        set_err(err, errlen, "no file given");
        return Q_FS_INVALID;
    }
    char *dir_c = Q_fs_path_dirname(path);
    char *base_c = Q_fs_path_basename(path);
    std::string dir = dir_c != nullptr ? dir_c : "";
    std::string base = base_c != nullptr ? base_c : "";
    Q_free(dir_c);
    Q_free(base_c);
    if (dir.empty() || base.empty() || base == "/" || base == "." || base == "..") {
        set_err(err, errlen, "'%s' names no file", path);
        return Q_FS_INVALID;
    }
    int d = -1;
    int rc = walk_trusted(dir.c_str(), 0, true, &d, err, errlen);
    if (rc != Q_FS_OK) {
        return rc;
    }
    int f = ::openat(d, base.c_str(), (flags & ~O_CREAT) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int e = errno;
    struct stat st {};
    bool seen = f < 0 && ::fstatat(d, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    ::close(d);
    if (f < 0) {
        if (seen && S_ISLNK(st.st_mode)) {
            set_err(err, errlen, "'%s' is a link (owner %s), and it is not opened through a link", path,
                    owner_text(st.st_uid).c_str());
            return Q_FS_UNTRUSTED;
        }
        set_err(err, errlen, "cannot open '%s': %s", path, std::strerror(e));
        return code_for_errno(e);
    }
    rc = Q_fs_file_check_trusted(f, path, rules, err, errlen);
    if (rc != Q_FS_OK) {
        ::close(f);
        return rc;
    }
    int fl = fcntl(f, F_GETFL);
    if (fl >= 0 && (flags & O_NONBLOCK) == 0) {
        fcntl(f, F_SETFL, fl & ~O_NONBLOCK);
    }
    if (fd != nullptr) {
        *fd = f;
    } else {
        ::close(f);
    }
    return Q_FS_OK;
}

Q_API int Q_fs_file_check_trusted(int fd, const char *path, unsigned rules, char *err, size_t errlen) {
    clear_err(err, errlen);
    const char *name = path != nullptr ? path : "";
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        set_err(err, errlen, "cannot read '%s': %s", name, std::strerror(fd < 0 ? EBADF : errno));
        return Q_FS_ERROR;
    }
    if (!S_ISREG(st.st_mode)) {
        set_err(err, errlen, "'%s' is not a regular file", name);
        return Q_FS_UNTRUSTED;
    }
    const uid_t self = geteuid();
    const bool owner_ok = st.st_uid == self || ((rules & Q_FS_FILE_ROOT_OK) != 0 && st.st_uid == 0);
    const bool closed = (rules & Q_FS_FILE_CLOSED) == 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!owner_ok || !closed) {
        try {
            set_err(err, errlen, "'%s' is owned by %s with mode %s: only %s may own it%s", name,
                    owner_text(st.st_uid).c_str(), mode_text(st.st_mode).c_str(),
                    (rules & Q_FS_FILE_ROOT_OK) != 0 ? "root or this user" : "this user",
                    (rules & Q_FS_FILE_CLOSED) != 0 ? ", and no one else may write to it" : "");
        } catch (...) {
            set_err(err, errlen, "'%s' is not this user's file", name);
        }
        return Q_FS_UNTRUSTED;
    }
    if ((rules & Q_FS_FILE_SECRET) != 0 && (st.st_mode & S_IROTH) != 0) {
        try {
            set_err(err, errlen,
                    "'%s' is owned by %s with mode %s: every account may read it, and it holds a secret",
                    name, owner_text(st.st_uid).c_str(), mode_text(st.st_mode).c_str());
        } catch (...) {
            set_err(err, errlen, "'%s' may be read by every account", name);
        }
        return Q_FS_UNTRUSTED;
    }
    return Q_FS_OK;
}

Q_API int Q_fs_file_read_bytes(const char *path, size_t max, char **data, size_t *len, char *err,
                               size_t errlen) {
    clear_err(err, errlen);
    if (data != nullptr) {
        *data = nullptr;
    }
    if (len != nullptr) {
        *len = 0;
    }
    if (path == nullptr || path[0] == '\0' || data == nullptr) {
        set_err(err, errlen, "no file given");
        return Q_FS_INVALID;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        set_err(err, errlen, "cannot open '%s': %s", path, std::strerror(e));
        return code_for_errno(e);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        set_err(err, errlen, "'%s' is not a regular file", path);
        return Q_FS_ERROR;
    }
    size_t limit = max == 0 ? SIZE_MAX - 1 : max;
    if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > limit) {
        set_err(err, errlen, "'%s' is larger than %zu bytes", path, limit);
        return Q_FS_TOO_LARGE;
    }
    try {
        // The size from fstat is a hint only: the file may grow while it is
        // read, and special files report 0.  Read until end of file and stop
        // one byte past the limit.
        std::string buf;
        size_t want = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
        buf.reserve(want + 1);
        char chunk[65536];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                int e = errno;
                set_err(err, errlen, "cannot read '%s': %s", path, std::strerror(e));
                return Q_FS_ERROR;
            }
            if (n == 0) {
                break;
            }
            if (buf.size() + static_cast<size_t>(n) > limit) {
                set_err(err, errlen, "'%s' is larger than %zu bytes", path, limit);
                return Q_FS_TOO_LARGE;
            }
            buf.append(chunk, static_cast<size_t>(n));
        }
        char *out = dup_str(buf);
        if (out == nullptr) {
            set_err(err, errlen, "out of memory reading '%s'", path);
            return Q_FS_ERROR;
        }
        *data = out;
        if (len != nullptr) {
            *len = buf.size();
        }
        return Q_FS_OK;
    } catch (...) {
        set_err(err, errlen, "out of memory reading '%s'", path);
        return Q_FS_ERROR;
    }
}

} // extern "C"

namespace corlane::fs {

namespace {

// The groups of account uid: its primary group and those that list its
// name; none for an account this machine does not know.
std::vector<gid_t> account_groups(uint32_t uid) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd *found = nullptr;
    while (getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == ERANGE &&
           buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
    }
    if (found == nullptr) {
        return {};
    }
    std::vector<gid_t> groups(64);
    int n = static_cast<int>(groups.size());
    while (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0 && n > 0 &&
           static_cast<size_t>(n) > groups.size()) {
        groups.resize(static_cast<size_t>(n));
    }
    if (n < 0 || static_cast<size_t>(n) > groups.size()) {
        // The list could not be read whole: the primary group alone.
        return {found->pw_gid};
    }
    groups.resize(static_cast<size_t>(n));
    return groups;
}

} // namespace

bool account_can_access(const struct stat &st, uint32_t uid, unsigned perms) {
    if (uid == 0 || uid == static_cast<uint32_t>(geteuid())) {
        return true;
    }
    // The kernel's order: the owner class alone for the owner, the group
    // class alone for a member, the others' class for everyone else.
    unsigned shift = 0;
    if (st.st_uid == static_cast<uid_t>(uid)) {
        shift = 6;
    } else {
        std::vector<gid_t> groups = account_groups(uid);
        for (gid_t g : groups) {
            if (g == st.st_gid) {
                shift = 3;
                break;
            }
        }
    }
    unsigned granted = (static_cast<unsigned>(st.st_mode) >> shift) & 07u;
    return (granted & (perms & 07u)) == (perms & 07u);
}

} // namespace corlane::fs

namespace corlane {

int replace_file(const char *path, const void *data, size_t len, int mode, char *err, size_t errlen,
                 unsigned drop) {
    clear_err(err, errlen);
    if (path == nullptr || path[0] == '\0' || (data == nullptr && len > 0)) {
        set_err(err, errlen, "no file given");
        return Q_FS_INVALID;
    }
    try {
        std::string target = path;
        struct stat lst {};
        if (mode < 0 && ::lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
            char *real = ::realpath(path, nullptr);
            if (real != nullptr) {
                target = real;
                std::free(real);
            }
        }
        struct stat old {};
        bool had_old = ::stat(target.c_str(), &old) == 0;
        if (had_old && S_ISDIR(old.st_mode)) {
            set_err(err, errlen, "'%s' is a folder", path);
            return Q_FS_ERROR;
        }
        std::string tmp;
        int fd = -1;
        // A file whose mode is set below starts as its owner's alone: one
        // opened by someone else in the moment before the mode is set would
        // stay open to them, and could be read once written.  Only a new
        // file of no given mode is made as the umask says.
        // The bits in drop are never granted, not even for a moment.
        const mode_t first = (mode < 0 && !had_old ? 0666 : 0600) & ~static_cast<mode_t>(drop & 0777);
        // The temporary name is not one another account could guess and
        // make first in a folder it may write (O_EXCL would then only fail).
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            tmp = target + ".tmp." + random_suffix();
            fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, first);
            if (fd < 0 && errno != EEXIST) {
                break;
            }
        }
        if (fd < 0) {
            int e = errno;
            set_err(err, errlen, "cannot create a file beside '%s': %s", path, std::strerror(e));
            return code_for_errno(e);
        }
        bool ok = true;
        int e = 0;
        // The mode is set before the first byte is written; when it cannot
        // be set the file is not published: a file of the wrong mode would
        // be refused or read by others later.
        const mode_t keep = static_cast<mode_t>(~drop) & 07777;
        if (mode >= 0) {
            if (::fchmod(fd, static_cast<mode_t>(mode) & keep) != 0) {
                ok = false;
                e = errno;
            }
        } else if (had_old) {
            // Keep the old file's permissions; ownership only when allowed.
            // Taking the owner back may clear set-id bits, so the mode is
            // set after it.
            [[maybe_unused]] int owner_kept = ::fchown(fd, old.st_uid, old.st_gid);
            if (::fchmod(fd, old.st_mode & keep) != 0) {
                ok = false;
                e = errno;
            }
        }
        if (ok && (!write_all(fd, static_cast<const char *>(data), len) || ::fsync(fd) != 0)) {
            ok = false;
            e = errno;
        }
        if (::close(fd) != 0 && ok) {
            ok = false;
            e = errno;
        }
        if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
            ok = false;
            e = errno;
        }
        if (!ok) {
            ::unlink(tmp.c_str());
            set_err(err, errlen, "cannot write '%s': %s", path, std::strerror(e));
            return Q_FS_ERROR;
        }
        int dfd = ::open(dirname_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            (void)::fsync(dfd);
            ::close(dfd);
        }
        return Q_FS_OK;
    } catch (...) {
        set_err(err, errlen, "out of memory writing '%s'", path);
        return Q_FS_ERROR;
    }
}

} // namespace corlane

extern "C" {

Q_API int Q_fs_file_write_bytes(const char *path, const void *data, size_t len, char *err, size_t errlen) {
    return corlane::replace_file(path, data, len, -1, err, errlen);
}

Q_API int Q_fs_file_write_bytes_drop(const char *path, const void *data, size_t len, unsigned drop, char *err,
                                     size_t errlen) {
    return corlane::replace_file(path, data, len, -1, err, errlen, drop);
}

Q_API int Q_fs_file_delete(const char *path, char *err, size_t errlen) {
    clear_err(err, errlen);
    if (path == nullptr || path[0] == '\0') {
        set_err(err, errlen, "no file given");
        return Q_FS_INVALID;
    }
    if (::unlink(path) != 0) {
        int e = errno;
        set_err(err, errlen, "cannot delete '%s': %s", path, std::strerror(e));
        return code_for_errno(e);
    }
    return Q_FS_OK;
}

} // extern "C"
