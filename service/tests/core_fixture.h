// Helpers shared by the core module tests: owners of what the code hands
// back, a settings source backed by a map, a temporary folder, and a logger
// writing to a real file in it.
#ifndef ORDANEL_TESTS_CORE_FIXTURE_H
#define ORDANEL_TESTS_CORE_FIXTURE_H

#include "core/enc_dict.h"
#include "core/logging.h"
#include "core/shared.h"
#include "core/util.h"

#include <corlane/common.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace fixture {

struct Free {
    void operator()(void *p) const { Q_free(p); }
};
using Str = std::unique_ptr<char, Free>;

using Dict = ordanel::util::Dict;

// Makes Enc the owner of an encrypted dictionary. unique_ptr skips the deleter for null, so a
// failed create can be held in an Enc too.
struct EncFree {
    void operator()(o_enc_dict_t *d) const { o_enc_dict_destroy(d); }
};
using Enc = std::unique_ptr<o_enc_dict_t, EncFree>;

// Settings the code under test reads through o_setting_get.
class Settings {
  public:
    // The object's own address is registered as the lookup argument, so it must stay where it is
    // until the destructor runs. That is why copying is deleted.
    Settings() { o_setting_source_set(&Settings::lookup, this); }
    // Clears the source without putting an earlier one back, so two Settings objects must not
    // overlap in lifetime.
    ~Settings() { o_setting_source_set(nullptr, nullptr); }
    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;
    void set(const std::string &name, const std::string &value) { values_[name] = value; }

  private:
    // Hands back a heap copy, so a later set() cannot change a value already given out. An unknown
    // name gives null, while a name set to "" gives an empty string.
    static char *lookup(const char *name, void *arg) {
        auto *self = static_cast<Settings *>(arg);
        auto it = self->values_.find(name);
        return it == self->values_.end() ? nullptr : strdup(it->second.c_str());
    }
    std::map<std::string, std::string> values_;
};

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ordanel-core-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in place, so it needs the writable buffer of tmpl.
        char *p = mkdtemp(tmpl.data());
        if (p != nullptr) {
            path_ = p;
        }
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A logger writing logs/ordanel.log below a temporary settings folder.
class FileLog {
  public:
    explicit FileLog(const std::string &level = "", bool start = true) {
        settings.set("logging/system", "file");
        settings.set("logging/time_prefix", "T");
        // An empty level leaves logging/level absent, which differs from setting it to "".
        if (!level.empty()) {
            settings.set("logging/level", level);
        }
        if (start) {
            init();
        }
    }
    // Runs before the members are destroyed, so logging ends while the folder, the settings and
    // info still exist.
    ~FileLog() { o_logging_deinit(); }
    FileLog(const FileLog &) = delete;
    FileLog &operator=(const FileLog &) = delete;

    // info borrows the path string held by dir. The constructor drops the result, so a test that
    // depends on logging has to check for itself that it came up.
    bool init() {
        info.ini_directory = dir.path().c_str();
        info.version = "9.19.0 BUILD 72890 (linux x86_64)";
        info.loop_type = "pool";
        return o_logging_init(nullptr, &info, err, sizeof err);
    }
    std::string log_path() const { return dir.path() + "/logs/ordanel.log"; }
    // Everything written so far.
    std::string text() {
        // A failed flush marks the test as failed but still returns whatever has reached the file.
        EXPECT_TRUE(o_logging_flush(5000));
        return read_file(log_path());
    }

    // Declared before settings, so it is destroyed after it: the folder goes last.
    TempDir dir;
    Settings settings;
    o_logging_startinfo_t info{};
    char err[256] = "";
};

} // namespace fixture

#endif
