// Shared set-up of the database tests: a settings file in a temporary folder
// (read the way start-up reads it), the database file below it, the sqlite3
// shell as an outside reader and writer of that file, and the manual clock.
#ifndef ORDANEL_TESTS_DB_FIXTURE_H
#define ORDANEL_TESTS_DB_FIXTURE_H

#include "core/db.h"
#include "core/settings.h"
#include "core/startup.h"

#include "core_fixture.h"

#include <corlane/clock.h>
#include <corlane/fs.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace dbtest {

// Fixed "now" of the manual clock (seconds).
constexpr int64_t now_s = 1800000000;

// Runs the sqlite3 shell on a file with a script on its input; answers what
// it printed (rows as "a|b", one per line).
inline std::string sqlite(const std::string &file, const std::string &script) {
    fixture::TempDir tmp;
    std::string in = tmp.path() + "/script.sql";
    {
        std::ofstream f(in);
        f << script;
    }
    std::string cmd = "sqlite3 -batch '" + file + "' < '" + in + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

class DbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Q_clock_set_manual(now_s * 1000);
        db_quorvanid = 0;
        db_set_log_hook([this](uint32_t tag, const std::string &line) {
            std::lock_guard lock(log_mutex);
            log.emplace_back(tag, line);
        });
    }
    void TearDown() override {
        db_deinit();
        db_set_log_hook(nullptr);
        db_set_step_hook(nullptr);
        db_set_pending_check(nullptr);
        o_settings_destroy();
        o_reset_conf_state();
        Q_clock_set_real();
    }

    // Writes ordanel.ini with extra lines and reads it as start-up does.
    void settings(const std::string &extra = "") {
        std::string path = dir.path() + "/ordanel.ini";
        std::ofstream f(path);
        f << "[payment_server]\nhost = ps.example.com\nport = 443\n[ordanel]\nport = 9\n" << extra;
        f.close();
        ASSERT_TRUE(o_read_conf(path.c_str(), "")) << o_ini_error();
    }
    std::string file() const { return dir.path() + "/data/ordanel.db"; }
    std::string sql(const std::string &script) const { return sqlite(file(), script); }
    // Makes the data folder and runs a script on a new file.
    void prepare(const std::string &script) {
        std::string data = dir.path() + "/data";
        ASSERT_EQ(0, Q_fs_dir_create(data.c_str(), 0, nullptr, 0));
        ASSERT_EQ("", sql(script));
    }
    bool open() {
        err[0] = '\0';
        return db_init(err, sizeof err);
    }
    bool logged(uint32_t tag, const std::string &line) {
        std::lock_guard lock(log_mutex);
        for (const auto &l : log)
            if (l.first == tag && l.second == line)
                return true;
        return false;
    }
    std::vector<std::string> lines_starting(const std::string &prefix) {
        std::lock_guard lock(log_mutex);
        std::vector<std::string> out;
        for (const auto &l : log)
            if (l.second.rfind(prefix, 0) == 0)
                out.push_back(l.second);
        return out;
    }

    fixture::TempDir dir;
    char err[256] = "";
    std::mutex log_mutex;
    std::vector<std::pair<uint32_t, std::string>> log;
};

} // namespace dbtest

#endif
