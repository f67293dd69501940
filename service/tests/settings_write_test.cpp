// How a save writes the settings file when it comes to hold a secret: the
// mode of the new file when it takes the settings file's name, and a mode
// that cannot be set.  rename and fchmod are wrapped in this program to see
// (and refuse) what the save does at those steps; they are exported so that
// the libraries' calls reach them.
#include "core/settings.h"

#include <corlane/dict.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {
std::atomic<bool> watching{false};
std::atomic<bool> refuse_modes{false};
// The mode of the last file renamed while watching (-1: none).
std::atomic<int> renamed_mode{-1};
} // namespace

extern "C" __attribute__((visibility("default"))) int rename(const char *from, const char *to) {
    using fn = int (*)(const char *, const char *);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "rename"));
    struct stat st {};
    if (watching && ::stat(from, &st) == 0) {
        renamed_mode = static_cast<int>(st.st_mode & 07777);
    }
    return real(from, to);
}

extern "C" __attribute__((visibility("default"))) int fchmod(int fd, mode_t mode) {
    using fn = int (*)(int, mode_t);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "fchmod"));
    if (refuse_modes) {
        errno = EPERM;
        return -1;
    }
    return real(fd, mode);
}

extern "C" __attribute__((visibility("default"))) int chmod(const char *path, mode_t mode) {
    using fn = int (*)(const char *, mode_t);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "chmod"));
    if (refuse_modes) {
        errno = EPERM;
        return -1;
    }
    return real(path, mode);
}

namespace {

const char *const kPlain = "[payment_server]\nhost = ps.example.com\nport = 443\n\n[ordanel]\nport = 9000\n";

class SettingsWriteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/settings_write_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/ordanel.ini";
        std::ofstream(path_, std::ios::binary) << kPlain;
        ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
        char err[256] = "";
        ASSERT_TRUE(o_settings_init(path_.c_str(), err, sizeof err)) << err;
    }
    void TearDown() override {
        watching = false;
        refuse_modes = false;
        o_settings_destroy();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Saves a new shared secret; the answer, and the error in err_.
    bool save_secret(bool *write_failed) {
        Q_hash_dict_t *d = Q_hash_dict_create(16, 75, 0);
        Q_hash_dict_insert(d, "ordanel/sharedsecret", "NewSecret");
        err_[0] = '\0';
        bool ok = o_settings_save_dict(d, write_failed, err_, sizeof err_);
        Q_hash_dict_destroy(d);
        return ok;
    }
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    int mode() const {
        struct stat st {};
        return ::stat(path_.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }

    std::string dir_, path_;
    char err_[256] = "";
};

// The file that takes the settings file's name already keeps others out:
// there is no moment in which the secret sits in a file they may read.
TEST_F(SettingsWriteTest, ASecretIsNeverInAFileOthersMayRead) {
    watching = true;
    bool write_failed = false;
    ASSERT_TRUE(save_secret(&write_failed)) << err_;
    watching = false;
    ASSERT_NE(renamed_mode.load(), -1);
    EXPECT_EQ(renamed_mode.load() & 0007, 0) << std::oct << renamed_mode.load();
    EXPECT_EQ(mode(), 0640) << std::oct << mode();
    EXPECT_NE(read().find("NewSecret"), std::string::npos);
}

// When the narrow mode cannot be set, the save fails as a write failure and
// the file is left as it was; the running values stay too.
TEST_F(SettingsWriteTest, AModeThatCannotBeSetFailsTheSave) {
    refuse_modes = true;
    bool write_failed = false;
    EXPECT_FALSE(save_secret(&write_failed));
    refuse_modes = false;
    EXPECT_TRUE(write_failed);
    EXPECT_STREQ(err_, "Could not save settings to ini");
    EXPECT_EQ(read(), kPlain);
    EXPECT_EQ(mode(), 0644);
    const char *v = o_settings_get_value(O_ORDANEL_SHAREDSECRET);
    EXPECT_TRUE(v == nullptr || *v == '\0') << v;
    for (const auto &e : fs::directory_iterator(dir_)) {
        EXPECT_EQ(e.path().filename(), "ordanel.ini") << "left behind: " << e.path();
    }
}

} // namespace
