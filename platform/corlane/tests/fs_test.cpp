/*
 * Runs the corlane file-system calls against real files, links and FIFOs and compares result
 * codes, output arguments and message text with what is expected. Most tests build their files in
 * a TempDir, then walk a table of cases in which a row holds the input and the expected outcome.
 * Rows share the files made before the loop, and some checks after a loop look at what a row
 * created, so the order within a test matters. Tests that give files to other accounts skip
 * themselves unless run as root. Path tests that depend on the environment change it through a
 * scope guard, because it is shared by the whole process.
 */
#include "corlane_test_util.h"

#include <corlane/fs.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using corlane_test::take;
using corlane_test::TempDir;

// Sets an environment variable for the scope of a test.
struct EnvVar {
    // Own copies of the name and the earlier value: the pointer getenv returns may be invalidated
    // by the setenv or unsetenv that follows, and the destructor needs both strings later.
    std::string name;
    std::string old;
    // Kept apart from the value so that a variable which did not exist before is removed again
    // instead of being left defined.
    bool had;
    // A null value removes the variable for the scope, which lets a test see the fallback used
    // when it is not set.
    EnvVar(const char *n, const char *value) : name(n) {
        const char *o = std::getenv(n);
        had = o != nullptr;
        old = had ? o : "";
        if (value == nullptr) {
            unsetenv(n);
        } else {
            setenv(n, value, 1);
        }
    }
    ~EnvVar() {
        if (had) {
            setenv(name.c_str(), old.c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
};

// The limit is inclusive: the file holds 10 bytes, so a maximum of 10 succeeds and 9 is refused. A
// refused read hands back no partial data.
TEST(Fs, ReadGivesNotFoundAndTooLarge) {
    TempDir dir;
    std::string p = dir.file("data.bin");
    ASSERT_EQ(Q_fs_file_write_bytes(p.c_str(), "0123456789", 10, nullptr, 0), Q_FS_OK);

    struct Case {
        std::string path;
        size_t max;
        int code;
    } cases[] = {
        {p, 10, Q_FS_OK},
        {p, 0, Q_FS_OK}, // no limit
        {p, 9, Q_FS_TOO_LARGE},
        {dir.file("missing"), 100, Q_FS_NOT_FOUND},
        {dir.file("missing/below"), 100, Q_FS_NOT_FOUND},
        {p + "/below", 100, Q_FS_NOT_FOUND}, // a file on the way counts as missing
        {dir.path, 100, Q_FS_ERROR},         // a folder is not a file
        {"", 100, Q_FS_INVALID},
    };
    for (const auto &c : cases) {
        // Deliberately wrong starting values. If a failing call left its outputs alone, the
        // pointer 1 and length 99 would still be there, so the checks for null and 0 below prove
        // that the call resets them.
        char *data = reinterpret_cast<char *>(1);
        size_t len = 99;
        char err[256] = "";
        EXPECT_EQ(Q_fs_file_read_bytes(c.path.c_str(), c.max, &data, &len, err, sizeof err), c.code)
            << c.path;
        if (c.code == Q_FS_OK) {
            ASSERT_EQ(len, 10u);
            EXPECT_STREQ(data, "0123456789"); // NUL-terminated
        } else {
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(len, 0u);
            EXPECT_NE(err[0], '\0') << c.path;
        }
        Q_free(data);
    }
}

TEST(Fs, ReadOfSpecialFileStopsAtTheLimit) {
    // /proc files report size 0 and must still be read to the end or refused.
    char *data = nullptr;
    size_t len = 0;
    EXPECT_EQ(Q_fs_file_read_bytes("/proc/self/status", 0, &data, &len, nullptr, 0), Q_FS_OK);
    EXPECT_GT(len, 10u);
    Q_free(data);
    // The pointer still holds the address just freed, so the call has to overwrite it even when it
    // refuses. With a reported size of 0, the limit can only be enforced on the bytes actually
    // read.
    EXPECT_EQ(Q_fs_file_read_bytes("/proc/self/status", 10, &data, &len, nullptr, 0), Q_FS_TOO_LARGE);
    EXPECT_EQ(data, nullptr);
}

TEST(Fs, WriteReplacesAtomicallyAndKeepsMode) {
    TempDir dir;
    std::string p = dir.file("settings.ini");
    ASSERT_EQ(Q_fs_file_write_bytes(p.c_str(), "old contents", 12, nullptr, 0), Q_FS_OK);
    // chmod is not filtered by the umask, so the file has exactly 0640 here. A replacement that
    // merely took the mode of a newly created file could differ, which the stat below would show.
    ASSERT_EQ(chmod(p.c_str(), 0640), 0);
    ASSERT_EQ(Q_fs_file_write_bytes(p.c_str(), "new", 3, nullptr, 0), Q_FS_OK);

    char *data = nullptr;
    // The length output may be null when the caller only wants the text; the terminator then marks
    // the end.
    ASSERT_EQ(Q_fs_file_read_bytes(p.c_str(), 0, &data, nullptr, nullptr, 0), Q_FS_OK);
    EXPECT_STREQ(data, "new");
    Q_free(data);
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The mask removes the file type bits and keeps the permission, setuid, setgid and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Has to come before the link is made, since the comparison is with the full list of names in
    // the folder.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"settings.ini"}); // no temporary file left

    // Through a symbolic link the target is replaced and the link stays.
    std::string link = dir.file("link.ini");
    ASSERT_EQ(symlink(p.c_str(), link.c_str()), 0);
    ASSERT_EQ(Q_fs_file_write_bytes(link.c_str(), "via link", 8, nullptr, 0), Q_FS_OK);
    struct stat lst {};
    // lstat looks at the link itself. stat would follow it and report a regular file even if the
    // link were still in place.
    ASSERT_EQ(lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    ASSERT_EQ(Q_fs_file_read_bytes(p.c_str(), 0, &data, nullptr, nullptr, 0), Q_FS_OK);
    EXPECT_STREQ(data, "via link");
    Q_free(data);

    char err[256] = "";
    EXPECT_EQ(Q_fs_file_write_bytes(dir.file("no/such/dir/f").c_str(), "x", 1, err, sizeof err),
              Q_FS_NOT_FOUND);
    EXPECT_NE(std::string(err).find("no/such/dir"), std::string::npos) << err;
    EXPECT_EQ(Q_fs_file_write_bytes(dir.path.c_str(), "x", 1, nullptr, 0), Q_FS_ERROR);
}

TEST(Fs, DeleteCreateFoldersAndAccess) {
    TempDir dir;
    std::string deep = dir.file("a/b/c");
    EXPECT_EQ(Q_fs_dir_create(deep.c_str(), 0, nullptr, 0), Q_FS_OK);
    EXPECT_TRUE(Q_fs_path_is_dir(deep.c_str()));
    // Creating a folder that exists is a success, and a trailing slash does not change that.
    EXPECT_EQ(Q_fs_dir_create((deep + "/").c_str(), 0, nullptr, 0), Q_FS_OK); // already there

    std::string f = dir.file("a/file");
    ASSERT_EQ(Q_fs_file_write_bytes(f.c_str(), "x", 1, nullptr, 0), Q_FS_OK);
    char err[256] = "";
    // A file in the middle of the path is an error when creating, whereas reading below a file, as
    // in the first test, reports not found.
    EXPECT_EQ(Q_fs_dir_create((f + "/sub").c_str(), 0, err, sizeof err), Q_FS_ERROR);
    EXPECT_NE(err[0], '\0');
    EXPECT_EQ(Q_fs_dir_create(f.c_str(), 0, nullptr, 0), Q_FS_ERROR); // a file is in the way

    EXPECT_TRUE(Q_fs_path_exists(f.c_str()));
    EXPECT_TRUE(Q_fs_perms_can_access(f.c_str(), Q_FS_PERM_READ | Q_FS_PERM_WRITE));
    // With no permission bits the question is only whether the path exists, hence true for this
    // file and false for the missing one and for null.
    EXPECT_TRUE(Q_fs_perms_can_access(f.c_str(), 0));
    EXPECT_FALSE(Q_fs_perms_can_access(dir.file("none").c_str(), 0));
    EXPECT_FALSE(Q_fs_perms_can_access(nullptr, 0));
    if (geteuid() != 0) { // root may read anything
        ASSERT_EQ(chmod(f.c_str(), 0200), 0);
        EXPECT_FALSE(Q_fs_perms_can_access(f.c_str(), Q_FS_PERM_READ));
        // The file is unreadable at this point, yet a missing data output is reported as invalid:
        // the argument check comes before the attempt to open. The same read with a valid output
        // gives the plain error.
        EXPECT_EQ(Q_fs_file_read_bytes(f.c_str(), 0, nullptr, nullptr, nullptr, 0), Q_FS_INVALID);
        char *data = nullptr;
        EXPECT_EQ(Q_fs_file_read_bytes(f.c_str(), 0, &data, nullptr, nullptr, 0), Q_FS_ERROR);
    }

    EXPECT_EQ(Q_fs_file_delete(f.c_str(), nullptr, 0), Q_FS_OK);
    EXPECT_FALSE(Q_fs_path_exists(f.c_str()));
    EXPECT_EQ(Q_fs_file_delete(f.c_str(), nullptr, 0), Q_FS_NOT_FOUND);
    // The folder is empty, so the refusal comes from its being a folder and not from anything
    // inside it.
    EXPECT_EQ(Q_fs_file_delete(deep.c_str(), nullptr, 0), Q_FS_ERROR); // folders are not deleted
}

// Whether another account could open a file itself: the owner class alone
// for its owner, the group class for a member, the others' class for the
// rest; root and this process's account may use any file.
TEST(Fs, AccountAccessByMode) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving files to other accounts needs root";
    }
    TempDir dir;
    std::string f = dir.file("dev");
    ASSERT_EQ(Q_fs_file_write_bytes(f.c_str(), "x", 1, nullptr, 0), Q_FS_OK);
    const uint32_t stranger = 54341; // no entry on this machine: no groups
    // An account of this machine other than root, for the group class.
    struct passwd *member = nullptr;
    // Starts at the beginning of the account database and skips entries with uid 0. The loop ends
    // at the first other account, or with null when there is none, in which case the two group
    // rows are left out.
    setpwent();
    while ((member = getpwent()) != nullptr && member->pw_uid == 0) {
    }
    endpwent();
    const uint32_t rw = Q_FS_PERM_READ | Q_FS_PERM_WRITE;
    struct Case {
        const char *name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        uint32_t uid;
        bool may;
    };
    // Both reading and writing are asked for in each row, so a class granting just one is not
    // enough: 0400 fails for its owner. Mode 0066 fails too, because the owner is judged by the
    // owner digit 0 and does not fall through to the 6 for others.
    std::vector<Case> cases = {
        {"owner with rw", stranger, 0, 0600, stranger, true},
        {"owner with read only", stranger, 0, 0400, stranger, false},
        {"owner class alone", stranger, 0, 0066, stranger, false},
        {"others with rw", 0, 0, 0606, stranger, true},
        {"group of another", 0, 0, 0660, stranger, false},
        {"root's pty mode", 0, 5, 0620, stranger, false},
        {"root takes any", stranger, 0, 0000, 0, true},
        {"unknown account: others", 0, 0, 0666, UINT32_MAX, true},
        {"unknown account: no group", 0, 0, 0660, UINT32_MAX, false},
    };
    // getpwent returns storage that later account lookups may overwrite, so the ids are copied
    // into the rows before the loop. The 0606 row has 6 for others but 0 for the group, and a
    // member must be refused on that 0.
    if (member != nullptr) {
        cases.push_back({"member of the group", 0, member->pw_gid, 0660, member->pw_uid, true});
        cases.push_back({"group class alone", 0, member->pw_gid, 0606, member->pw_uid, false});
    }
    for (const Case &c : cases) {
        ASSERT_EQ(chown(f.c_str(), c.owner, c.group), 0) << c.name;
        ASSERT_EQ(chmod(f.c_str(), c.mode), 0) << c.name;
        // The descriptor is read-only although the question includes writing: the answer must come
        // from the file's owner, group and mode, not from how this descriptor was opened.
        int fd = open(f.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(Q_fs_fd_account_can_access(fd, c.uid, rw), c.may) << c.name;
        close(fd);
    }
    // Uid 0 is granted a file of mode 0000 above, so the refusal here is due to the bad descriptor
    // alone.
    EXPECT_FALSE(Q_fs_fd_account_can_access(-1, 0, rw));
}

// Who may own a folder the caller writes files in, and who else may write
// to it.
TEST(Fs, TrustedFolderRule) {
    const unsigned me = 1000, other = 54321;
    // The modes carry the directory type bit 040000, as st_mode does. Write bits for group and
    // others are 022: 040755 has none and is trusted, 040775 has 020 and is not. 041777 has both,
    // but its sticky bit stops users from renaming or removing each other's entries, so it is
    // passable while still not trusted. The sticky bit does not help when the owner is a third
    // user.
    struct Case {
        unsigned owner, mode;
        bool trusted;
        bool passable; // as a folder on the way to one
    } cases[] = {
        {me, 040700, true, true},      {me, 040755, true, true},   {0, 040755, true, true},
        {0, 041777, false, true},      {me, 041770, false, true},  {other, 040700, false, false},
        {other, 041777, false, false}, {0, 040777, false, false},  {0, 040775, false, false},
        {me, 040757, false, false},    {me, 040770, false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Q_fs_dir_is_trusted(c.owner, c.mode, me), c.trusted)
            << c.owner << " " << std::oct << c.mode;
        EXPECT_EQ(Q_fs_dir_is_passable(c.owner, c.mode, me), c.passable)
            << c.owner << " " << std::oct << c.mode;
    }
    // Root's own folders are its own.
    EXPECT_TRUE(Q_fs_dir_is_trusted(0, 040700, 0));
    // The exception for root's folders does not work the other way round: when the caller is root,
    // a folder of uid 1000 is refused even with mode 0700.
    EXPECT_FALSE(Q_fs_dir_is_trusted(me, 040700, 0));
}

// The folder on disk: made when missing, never taken through a link at its
// place, and refused with its owner and mode when it is not trusted.
TEST(Fs, OpenTrustedFolder) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a folder to another user needs root";
    }
    TempDir dir;
    // Makes a folder with an exact owner and mode. The chmod is needed because mkdir applies the
    // umask. EXPECT is used because the ASSERT macros return without a value, which a lambda
    // returning a string does not allow.
    auto folder = [&](const char *name, uid_t owner, mode_t mode) {
        std::string p = dir.file(name);
        EXPECT_EQ(mkdir(p.c_str(), 0700), 0);
        EXPECT_EQ(chown(p.c_str(), owner, owner), 0);
        EXPECT_EQ(chmod(p.c_str(), mode), 0);
        return p;
    };
    std::string others = folder("others", 54321, 0755);
    std::string sticky = folder("sticky", 0, 01777);
    std::string others_sticky = folder("others_sticky", 54321, 01777);
    std::string open = folder("open", 0, 0777);
    // These inner folders belong to root with mode 0700 and would pass by themselves, so a refusal
    // in the table can only come from the parent.
    ASSERT_EQ(mkdir((open + "/below").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((others_sticky + "/below").c_str(), 0700), 0);
    ASSERT_EQ(symlink(folder("real", 0, 0700).c_str(), dir.file("link").c_str()), 0);
    // Links on the way: root's, to a safe folder and to one below an open
    // folder; another user's in a sticky folder, to a safe folder.
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("sticky/roots_link").c_str()), 0);
    // A relative target is resolved from the folder holding the link, so this path leads through
    // open. The walk has to check the folders the target passes through, not just those spelled in
    // the path given.
    ASSERT_EQ(symlink("open/below", dir.file("to_open").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("sticky/others_link").c_str()), 0);
    // lchown changes the link itself; chown would follow it and give away the real folder, which
    // the other rows need to stay root's.
    ASSERT_EQ(lchown(dir.file("sticky/others_link").c_str(), 54321, 54321), 0);
    ASSERT_EQ(mkdir(dir.file("real/inner").c_str(), 0700), 0);
    ASSERT_EQ(Q_fs_file_write_bytes(dir.file("file").c_str(), "x", 1, nullptr, 0), Q_FS_OK);
    // A link is judged by its place and its owner. Root's link in the middle of a path is
    // followed, as with roots_link/inner, but the last component must not be a link even when root
    // owns it and its target is fine.
    struct Case {
        std::string path;
        unsigned create;
        int code;
        std::string says; // part of the message
    } cases[] = {
        {dir.path, 0, Q_FS_OK, ""},
        // Sticky: not a place for files, but a folder on the way.
        {sticky, 0, Q_FS_UNTRUSTED, "is owned by uid 0 (root) with mode 1777"},
        {sticky + "/made/below", 0750, Q_FS_OK, ""},
        {dir.file("missing"), 0, Q_FS_NOT_FOUND, "missing"},
        {others, 0, Q_FS_UNTRUSTED, "is owned by uid 54321 with mode 0755"},
        {others, 0700, Q_FS_UNTRUSTED, "is owned by uid 54321"},
        {open, 0, Q_FS_UNTRUSTED, "is owned by uid 0 (root) with mode 0777"},
        // A safe folder below one another user may change (or rename it in).
        {open + "/below", 0, Q_FS_UNTRUSTED,
         "on the way to '" + open + "/below' is owned by uid 0 (root) with mode 0777"},
        {others_sticky + "/below", 0, Q_FS_UNTRUSTED, "'" + others_sticky + "' on the way"},
        {dir.file("sticky/roots_link/inner"), 0, Q_FS_OK, ""},
        {dir.file("to_open/x"), 0700, Q_FS_UNTRUSTED, "folder '" + open + "' on the way"},
        {dir.file("sticky/others_link/inner"), 0, Q_FS_UNTRUSTED, "is a link of uid 54321"},
        {folder("group", 0, 0775), 0, Q_FS_UNTRUSTED, "with mode 0775"},
        {dir.file("link"), 0, Q_FS_UNTRUSTED, "is a link (owner uid 0 (root)), not a folder"},
        {dir.file("file"), 0700, Q_FS_ERROR, "exists and is not a folder"},
        {"", 0, Q_FS_INVALID, "no folder given"},
    };
    for (const Case &c : cases) {
        // Starts at a non-negative number so that the later comparison with -1 shows the call
        // reset it on failure.
        int fd = 99;
        char err[512] = "";
        EXPECT_EQ(Q_fs_dir_open_trusted(c.path.c_str(), c.create, &fd, err, sizeof err), c.code)
            << c.path << err;
        EXPECT_NE(strstr(err, c.says.c_str()), nullptr) << c.path << ": " << err;
        if (c.code == Q_FS_OK) {
            struct stat st {};
            ASSERT_EQ(fstat(fd, &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            // The message names the path that was asked for, even when the folder at fault is
            // another one on the way to it.
            EXPECT_NE(strstr(err, c.path.c_str()), nullptr) << err;
        }
    }
    // A folder made here has the mode asked for, less the umask.
    struct stat st {};
    // This is the parent created on the way to made/below by a row of the table, so the loop has
    // to run first.
    ASSERT_EQ(stat((sticky + "/made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u & ~static_cast<unsigned>(umask(umask(0))));
    EXPECT_EQ(st.st_uid, 0u);
}

// Files the caller reads or writes: regular files of this user (or root's,
// where asked), and, where asked, ones nobody else may write to.
TEST(Fs, TrustedFileRule) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    TempDir dir;
    // The owner and mode are set after the write, so that they are exact whatever the write itself
    // produced.
    auto file = [&](const char *name, uid_t owner, mode_t mode) {
        std::string p = dir.file(name);
        EXPECT_EQ(Q_fs_file_write_bytes(p.c_str(), "x", 1, nullptr, 0), Q_FS_OK);
        EXPECT_EQ(chown(p.c_str(), owner, owner), 0);
        EXPECT_EQ(chmod(p.c_str(), mode), 0);
        return p;
    };
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Adds the demand that nobody else may write: own_open with mode 0666 passes with no rules and
    // is refused with both. As the test runs as root, this user and root are the same, so the root
    // rule shows only in the message wording.
    const unsigned both = Q_FS_FILE_ROOT_OK | Q_FS_FILE_CLOSED;
    struct Case {
        std::string path;
        unsigned rules;
        int code;
        const char *says;
    } cases[] = {
        {file("own", 0, 0600), 0, Q_FS_OK, ""},
        {file("own_open", 0, 0666), 0, Q_FS_OK, ""},
        {dir.file("own_open"), both, Q_FS_UNTRUSTED,
         "with mode 0666: only root or this user may own it, and no one"},
        {file("others", 54321, 0644), both, Q_FS_UNTRUSTED, "is owned by uid 54321 with mode 0644"},
        {dir.file("others"), 0, Q_FS_UNTRUSTED, "only this user may own it"},
        {fifo, 0, Q_FS_UNTRUSTED, "is not a regular file"},
    };
    for (const Case &c : cases) {
        // Without O_NONBLOCK, opening the FIFO for reading would wait for a writer and hang the
        // test.
        int fd = open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.path;
        char err[512] = "";
        EXPECT_EQ(Q_fs_file_check_trusted(fd, c.path.c_str(), c.rules, err, sizeof err), c.code) << c.path;
        EXPECT_NE(strstr(err, c.says), nullptr) << c.path << ": " << err;
        close(fd);
    }
    // Opened by path: the folder may be named through a link of root, the
    // file itself is not taken through one, and a FIFO does not hold the open.
    ASSERT_EQ(symlink(dir.path.c_str(), dir.file("via").c_str()), 0);
    // Both links belong to root, yet via/own is accepted and own_link refused: the difference is
    // whether the link is on the way or is the last component.
    ASSERT_EQ(symlink(dir.file("own").c_str(), dir.file("own_link").c_str()), 0);
    struct Open {
        std::string path;
        int code;
        const char *says;
    } opens[] = {
        {dir.file("via/own"), Q_FS_OK, ""},
        {dir.file("own_link"), Q_FS_UNTRUSTED, "is a link (owner uid 0 (root))"},
        {fifo, Q_FS_UNTRUSTED, "is not a regular file"},
        {dir.file("via/others"), Q_FS_UNTRUSTED, "is owned by uid 54321"},
        {dir.file("none"), Q_FS_NOT_FOUND, "No such file"},
    };
    for (const Open &o : opens) {
        // Neither a usable descriptor nor the usual -1. The check below asks only that the result
        // is non-negative exactly when the call succeeds.
        int fd = -2;
        char err[512] = "";
        EXPECT_EQ(Q_fs_file_open_trusted(o.path.c_str(), O_RDONLY, 0, &fd, err, sizeof err), o.code)
            << o.path;
        EXPECT_NE(strstr(err, o.says), nullptr) << o.path << ": " << err;
        EXPECT_EQ(fd >= 0, o.code == Q_FS_OK) << o.path;
        if (fd >= 0) {
            // The caller did not ask for non-blocking mode, so the descriptor must not have it,
            // even though opening a FIFO must not wait.
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            close(fd);
        }
    }
}

TEST(Fs, PathNormalisation) {
    EnvVar home("HOME", "/home/user");
    // In the first row the dot goes, b and the following two dots cancel, the double slash merges
    // and the last slash is dropped, giving /a/c/d. Above the root there is nothing to climb to,
    // but in a relative path a surplus step is kept: a/../../b becomes ../b. The dots flag alone
    // merges inner slashes and keeps the trailing one; the slashes flag drops both.
    struct Case {
        const char *in;
        unsigned flags;
        const char *out;
    } cases[] = {
        {"/a/./b/../c//d/", Q_FS_NORM_ALL, "/a/c/d"},
        {"/../..", Q_FS_NORM_ALL, "/"},
        {"/", Q_FS_NORM_ALL, "/"},
        {"~/x/../y", Q_FS_NORM_ALL, "/home/user/y"},
        {"~", Q_FS_NORM_ALL, "/home/user"},
        {"~other", Q_FS_NORM_HOME, "~other"},
        {"a/../../b", Q_FS_NORM_DOTS, "../b"},
        {"a/..", Q_FS_NORM_DOTS, "."},
        {"a//b/", Q_FS_NORM_SLASHES, "a/b"},
        {"a//b/", Q_FS_NORM_DOTS, "a/b/"},
        {"a//./b", 0, "a//./b"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(take(Q_fs_path_norm(c.in, c.flags)), c.out) << c.in << " flags " << c.flags;
    }
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // With all flags a relative path is also made absolute from the current folder, while the rows
    // using single flags stay relative.
    EXPECT_EQ(take(Q_fs_path_norm("x/./y", Q_FS_NORM_ALL)), std::string(cwd) + "/x/y");
    EXPECT_EQ(Q_fs_path_norm("", Q_FS_NORM_ALL), nullptr);
    EXPECT_EQ(Q_fs_path_norm(nullptr, Q_FS_NORM_ALL), nullptr);
}

TEST(Fs, JoinDirnameBasename) {
    // The trailing null ends the argument list and must be passed. Where a slash ends one part and
    // starts the next, only one is kept, so /etc/ and /app give /etc/app.
    EXPECT_EQ(take(Q_fs_path_join("/etc/", "/app", "", "data", "x.db", nullptr)), "/etc/app/data/x.db");
    EXPECT_EQ(take(Q_fs_path_join("", "a", nullptr)), "a");
    EXPECT_EQ(take(Q_fs_path_join("/", "a", nullptr)), "/a");
    EXPECT_EQ(Q_fs_path_join(nullptr, nullptr), nullptr);

    // Trailing slashes are ignored before splitting, so /a/b/ gives /a and b. A name without a
    // slash lies in the current folder, written as a dot, and the root is both its own folder and
    // its own name.
    struct Case {
        const char *in;
        const char *dir;
        const char *base;
    } cases[] = {
        {"/a/b/c", "/a/b", "c"}, {"/a/b/", "/a", "b"}, {"/a", "/", "a"}, {"a", ".", "a"},
        {"", ".", ""},           {"//", "/", "/"},     {"/", "/", "/"},  {"a//b", "a", "b"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(take(Q_fs_path_dirname(c.in)), c.dir) << c.in;
        EXPECT_EQ(take(Q_fs_path_basename(c.in)), c.base) << c.in;
    }
}

TEST(Fs, UserConfigFolder) {
    {
        // The braces limit how long the settings last: both variables are restored at the closing
        // brace, before the next block saves and changes them again.
        EnvVar xdg("XDG_CONFIG_HOME", "/xdg/conf");
        EnvVar home("HOME", "/home/u");
        EXPECT_EQ(take(Q_fs_path_user_confdir()), "/xdg/conf");
    }
    {
        // A relative value is passed over in favour of HOME, whose trailing slash must not lead to
        // a double one in the result.
        EnvVar xdg("XDG_CONFIG_HOME", "relative/ignored");
        EnvVar home("HOME", "/home/u/");
        EXPECT_EQ(take(Q_fs_path_user_confdir()), "/home/u/.config");
    }
    {
        EnvVar xdg("XDG_CONFIG_HOME", nullptr);
        EnvVar home("HOME", nullptr);
        std::string dir = take(Q_fs_path_user_confdir()); // from the password database
        // The home folder depends on the account running the test, so only the 8-character ending
        // and the leading slash can be checked. For a shorter result the subtraction would wrap
        // around and substr would throw, which also fails the test.
        EXPECT_EQ(dir.substr(dir.size() - 8), "/.config");
        EXPECT_EQ(dir[0], '/');
    }
}

} // namespace
