#include "corlane_test_util.h"

#include <corlane/fs.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using corlane_test::take;
using corlane_test::TempDir;

// Sets an environment variable for the scope of a test.
struct EnvVar {
    std::string name;
    std::string old;
    bool had;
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
    EXPECT_EQ(Q_fs_file_read_bytes("/proc/self/status", 10, &data, &len, nullptr, 0), Q_FS_TOO_LARGE);
    EXPECT_EQ(data, nullptr);
}

TEST(Fs, WriteReplacesAtomicallyAndKeepsMode) {
    TempDir dir;
    std::string p = dir.file("settings.ini");
    ASSERT_EQ(Q_fs_file_write_bytes(p.c_str(), "old contents", 12, nullptr, 0), Q_FS_OK);
    ASSERT_EQ(chmod(p.c_str(), 0640), 0);
    ASSERT_EQ(Q_fs_file_write_bytes(p.c_str(), "new", 3, nullptr, 0), Q_FS_OK);

    char *data = nullptr;
    ASSERT_EQ(Q_fs_file_read_bytes(p.c_str(), 0, &data, nullptr, nullptr, 0), Q_FS_OK);
    EXPECT_STREQ(data, "new");
    Q_free(data);
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"settings.ini"}); // no temporary file left

    // Through a symbolic link the target is replaced and the link stays.
    std::string link = dir.file("link.ini");
    ASSERT_EQ(symlink(p.c_str(), link.c_str()), 0);
    ASSERT_EQ(Q_fs_file_write_bytes(link.c_str(), "via link", 8, nullptr, 0), Q_FS_OK);
    struct stat lst {};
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
    EXPECT_EQ(Q_fs_dir_create((deep + "/").c_str(), 0, nullptr, 0), Q_FS_OK); // already there

    std::string f = dir.file("a/file");
    ASSERT_EQ(Q_fs_file_write_bytes(f.c_str(), "x", 1, nullptr, 0), Q_FS_OK);
    char err[256] = "";
    EXPECT_EQ(Q_fs_dir_create((f + "/sub").c_str(), 0, err, sizeof err), Q_FS_ERROR);
    EXPECT_NE(err[0], '\0');
    EXPECT_EQ(Q_fs_dir_create(f.c_str(), 0, nullptr, 0), Q_FS_ERROR); // a file is in the way

    EXPECT_TRUE(Q_fs_path_exists(f.c_str()));
    EXPECT_TRUE(Q_fs_perms_can_access(f.c_str(), Q_FS_PERM_READ | Q_FS_PERM_WRITE));
    EXPECT_TRUE(Q_fs_perms_can_access(f.c_str(), 0));
    EXPECT_FALSE(Q_fs_perms_can_access(dir.file("none").c_str(), 0));
    EXPECT_FALSE(Q_fs_perms_can_access(nullptr, 0));
    if (geteuid() != 0) { // root may read anything
        ASSERT_EQ(chmod(f.c_str(), 0200), 0);
        EXPECT_FALSE(Q_fs_perms_can_access(f.c_str(), Q_FS_PERM_READ));
        EXPECT_EQ(Q_fs_file_read_bytes(f.c_str(), 0, nullptr, nullptr, nullptr, 0), Q_FS_INVALID);
        char *data = nullptr;
        EXPECT_EQ(Q_fs_file_read_bytes(f.c_str(), 0, &data, nullptr, nullptr, 0), Q_FS_ERROR);
    }

    EXPECT_EQ(Q_fs_file_delete(f.c_str(), nullptr, 0), Q_FS_OK);
    EXPECT_FALSE(Q_fs_path_exists(f.c_str()));
    EXPECT_EQ(Q_fs_file_delete(f.c_str(), nullptr, 0), Q_FS_NOT_FOUND);
    EXPECT_EQ(Q_fs_file_delete(deep.c_str(), nullptr, 0), Q_FS_ERROR); // folders are not deleted
}

TEST(Fs, PathNormalisation) {
    EnvVar home("HOME", "/home/user");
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
    EXPECT_EQ(take(Q_fs_path_norm("x/./y", Q_FS_NORM_ALL)), std::string(cwd) + "/x/y");
    EXPECT_EQ(Q_fs_path_norm("", Q_FS_NORM_ALL), nullptr);
    EXPECT_EQ(Q_fs_path_norm(nullptr, Q_FS_NORM_ALL), nullptr);
}

TEST(Fs, JoinDirnameBasename) {
    EXPECT_EQ(take(Q_fs_path_join("/etc/", "/app", "", "data", "x.db", nullptr)), "/etc/app/data/x.db");
    EXPECT_EQ(take(Q_fs_path_join("", "a", nullptr)), "a");
    EXPECT_EQ(take(Q_fs_path_join("/", "a", nullptr)), "/a");
    EXPECT_EQ(Q_fs_path_join(nullptr, nullptr), nullptr);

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
        EnvVar xdg("XDG_CONFIG_HOME", "/xdg/conf");
        EnvVar home("HOME", "/home/u");
        EXPECT_EQ(take(Q_fs_path_user_confdir()), "/xdg/conf");
    }
    {
        EnvVar xdg("XDG_CONFIG_HOME", "relative/ignored");
        EnvVar home("HOME", "/home/u/");
        EXPECT_EQ(take(Q_fs_path_user_confdir()), "/home/u/.config");
    }
    {
        EnvVar xdg("XDG_CONFIG_HOME", nullptr);
        EnvVar home("HOME", nullptr);
        std::string dir = take(Q_fs_path_user_confdir()); // from the password database
        EXPECT_EQ(dir.substr(dir.size() - 8), "/.config");
        EXPECT_EQ(dir[0], '/');
    }
}

} // namespace
