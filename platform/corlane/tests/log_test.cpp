// The logger with real files, a real TCP receiver and a recording syslog
// sink: ordering across threads, line layout, routing by owner, rotation,
// buffers, bounded queues and flushing on destroy.
#include <corlane/clock.h>
#include <corlane/log.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Tags are single bits, and a module's mask selects those it takes. A tag without a name, such as
// 0x10 in the tests below, is printed in hex.
constexpr uint32_t ERR = 0x2, WARN = 0x4, INFO = 0x8, DEBUG = 0x800;

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed
// comparison in the caller.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The newline at the end of the text makes no extra blank entry, so the size of the result is the
// number of lines.
std::vector<std::string> split_lines(const std::string &s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

// Taking the text also ends the module's part in the log: Q_log_wants no longer counts its mask
// afterwards, so take each buffer once and last. A null result becomes "<null>", since a
// std::string cannot be built from a null pointer.
std::string take(Q_log_t *log, Q_log_module_t *m) {
    char *t = Q_log_module_buffer_take(log, m, -1);
    std::string s = t != nullptr ? t : "<null>";
    Q_free(t);
    return s;
}

// Returns the module so that creating and adding fit in one expression. After a successful add the
// tests leave the module to the log; only one whose add failed is destroyed by hand.
Q_log_module_t *add(Q_log_t *log, Q_log_module_t *m) {
    char err[256] = "";
    EXPECT_TRUE(Q_log_module_add(log, m, err, sizeof err)) << err;
    return m;
}

// Gives each test a fresh folder for its log files and removes it afterwards with everything in
// it.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/corlane_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // The manual clock is set for the whole process, not for one log, so it would carry over
        // into later tests.
        Q_clock_set_real();
        fs::remove_all(dir);
    }
    fs::path dir;
};

TEST_F(LogTest, LinesOfManyThreadsAllArriveInOrderPerThread) {
    Q_log_t *log = Q_log_create(0);
    add(log, Q_log_module_file_create(dir.c_str(), "many.log", INFO));
    constexpr int kThreads = 4, kLines = 2000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
        // Captured by value: t changes while the threads are starting, and each thread needs its
        // own number.
        ts.emplace_back([=] {
            for (int i = 0; i < kLines; i++) {
                Q_log_write(log, INFO, "thread %d line %d", t, i);
            }
        });
    }
    for (auto &t : ts) {
        t.join();
    }
    Q_log_destroy(log, 10000); // must write everything queued

    std::vector<int> next(kThreads, 0);
    int total = 0;
    for (const auto &l : split_lines(slurp(dir / "many.log"))) {
        int t = -1, i = -1;
        // Skips the time and tag in front of the text.
        const char *p = strstr(l.c_str(), "thread ");
        ASSERT_NE(p, nullptr) << l;
        ASSERT_EQ(sscanf(p, "thread %d line %d", &t, &i), 2) << l;
        // Lines of different threads may mix in any way, but within one thread the numbers must
        // run 0, 1, 2 without a gap. A lost, doubled or swapped line fails here.
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
        next[t]++;
        total++;
    }
    EXPECT_EQ(total, kThreads * kLines);
}

// Handed to Q_log_write_ex as the data pointer and read back by prefix_writer. The type indexes
// its table of eight names, so it must lie between 0 and 7.
struct Pfx {
    uint64_t id;
    int type;
};

// Returns what snprintf returns: the length the whole prefix needs, even when outlen was too small
// for it. That is how the logger learns that it has to call again with a larger buffer.
int prefix_writer(Q_log_t *, uint32_t, const void *owner, const void *data, char *out, size_t outlen,
                  void *) {
    if (data != nullptr) {
        auto *p = static_cast<const Pfx *>(data);
        static const char *names[] = {"NONE",   "SYS",     "DB_CONN", "CONN",
                                      "Q_CONN", "DS_CONN", "D_CONN",  "TRAN"};
        if (p->id != 0) {
            return snprintf(out, outlen, " [%s ID 0x%llX]: ", names[p->type], (unsigned long long)p->id);
        }
        return snprintf(out, outlen, " [%s]: ", names[p->type]);
    }
    // Long enough to need the second call with a bigger buffer.
    return snprintf(out, outlen, " [Dev 0x%lx %0200d]: ", (unsigned long)(uintptr_t)owner, 7);
}

TEST_F(LogTest, LinesCarryTimeTagAndWrittenPrefix) {
    Q_clock_set_manual(1700000000123); // 2023-11-14 22:13:20.123 UTC
    Q_log_t *log = Q_log_create(Q_LOG_UTC | Q_LOG_PAD_TAGS);
    Q_log_set_tag_name(log, INFO, "INFO");
    Q_log_set_tag_name(log, WARN, "WARN");
    Q_log_set_tag_name(log, DEBUG, "DEBUG");
    // A name belongs to one tag bit, so a mask of two bits is refused.
    EXPECT_FALSE(Q_log_set_tag_name(log, INFO | WARN, "TWO"));
    Q_log_set_prefix_writer(log, prefix_writer, nullptr);
    // DEBUG is not in the mask, so of the six lines written below five arrive.
    Q_log_module_t *buf = add(log, Q_log_module_buffer_create(INFO | WARN | 0x10, 0, 0));

    // An id gives "[TRAN ID 0x1F]"; with id 0 the prefix is the bare type name, "[SYS]".
    Pfx tran{0x1f, 7}, sys{0, 1};
    int dev = 0;
    Q_log_write_ex(log, INFO, nullptr, &tran, "amount=%d", 5);
    Q_log_write_ex(log, WARN, nullptr, &sys, "%s", "careful");
    // With neither owner nor data the prefix writer is not asked, and a plain ": " follows the
    // tag. The tag is padded to five characters, the length of "DEBUG".
    Q_log_write(log, 0x10, "no prefix");
    Q_log_write(log, DEBUG, "not taken");
    Q_log_write_ex(log, INFO, &dev, nullptr, "device line");
    Q_log_flush(log, 5000); // the format applies to lines not yet written
    Q_log_set_time_format(log, "%H:%M:%S.%L");
    Q_clock_advance_ms(1000);
    Q_log_write(log, INFO, "later");
    auto lines = split_lines(take(log, buf));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "2023-11-14 22:13:20.123 INFO  [TRAN ID 0x1F]: amount=5");
    EXPECT_EQ(lines[1], "2023-11-14 22:13:20.123 WARN  [SYS]: careful");
    EXPECT_EQ(lines[2], "2023-11-14 22:13:20.123 0x10 : no prefix");
    EXPECT_NE(lines[3].find(" [Dev 0x"), std::string::npos);
    EXPECT_NE(lines[3].find(std::string(199, '0') + "7]: device line"), std::string::npos) << lines[3];
    EXPECT_EQ(lines[4], "22:13:21.123 INFO : later");
    Q_log_destroy(log, 1000);
}

// The clock steps are chosen to hit the carries a reused time text could miss: 123 + 876 is 999 in
// the same second, and one more millisecond turns 20.999 into 21.000.
TEST_F(LogTest, TimeStampsFollowEveryMillisecondSecondAndFormat) {
    Q_clock_set_manual(1700000000123); // 2023-11-14 22:13:20.123 UTC
    Q_log_t *log = Q_log_create(Q_LOG_UTC);
    Q_log_set_tag_name(log, INFO, "I");
    Q_log_module_t *buf = add(log, Q_log_module_buffer_create(INFO, 0, 0));
    // Both %L become milliseconds, while %% is a literal percent sign, so "%%L" must come out as
    // "%L" and not as a number.
    Q_log_set_time_format(log, "%M:%S.%L %L%%L");
    Q_log_write(log, INFO, "a");
    Q_clock_advance_ms(876);
    Q_log_write(log, INFO, "b");
    Q_clock_advance_ms(1);
    Q_log_write(log, INFO, "c");
    Q_log_flush(log, 5000);
    Q_log_set_time_format(log, "[%L]");
    Q_log_write(log, INFO, "d");
    Q_log_flush(log, 5000);
    // A format without milliseconds. 21 seconds plus 59 is 80, so the stamp shows 20 of the next
    // minute.
    Q_log_set_time_format(log, "%S");
    Q_clock_advance_ms(59000);
    Q_log_write(log, INFO, "e");
    auto lines = split_lines(take(log, buf));
    std::vector<std::string> want = {"13:20.123 123%L I: a", "13:20.999 999%L I: b", "13:21.000 000%L I: c",
                                     "[000] I: d", "20 I: e"};
    EXPECT_EQ(lines, want);
    Q_log_destroy(log, 1000);
}

// The tag is compared as a whole, which works because each line here carries a single tag bit.
bool console_filter(uint32_t tag, const void *owner, void *arg) {
    // Console lines only for the owner named by arg, and only warnings.
    return owner == arg && tag == WARN;
}

TEST_F(LogTest, ModulesRouteByOwnerAndFilterAndComeAndGo) {
    Q_log_t *log = Q_log_create(0);
    int dev_a = 0, dev_b = 0;
    Q_log_module_t *a = Q_log_module_buffer_create(INFO | WARN, 0, 0);
    Q_log_module_set_owner(a, &dev_a);
    Q_log_module_t *b = Q_log_module_buffer_create(WARN, 0, 0);
    Q_log_module_set_owner(b, &dev_b);
    // The mask would let INFO through as well; it is the filter that keeps "b info" out of this
    // buffer.
    Q_log_module_t *con = Q_log_module_buffer_create(0xff, 0, 0);
    Q_log_module_set_filter(con, console_filter, &dev_b);
    add(log, a);
    add(log, b);
    add(log, con);
    EXPECT_FALSE(Q_log_module_set_owner(a, &dev_b)); // fixed once added
    EXPECT_TRUE(Q_log_wants(log, INFO));
    // 0x800 lies outside all three masks, the widest being 0xff. A caller can use this to skip
    // building a line that no module would take.
    EXPECT_FALSE(Q_log_wants(log, DEBUG));

    Q_log_write_ex(log, INFO, &dev_a, nullptr, "a info");
    Q_log_write_ex(log, WARN, &dev_b, nullptr, "b warn");
    Q_log_write_ex(log, INFO, &dev_b, nullptr, "b info");
    // A line without an owner reaches neither of the owned modules, and the filter turns it down
    // because a null owner is not dev_b.
    Q_log_write(log, WARN, "nobody's");

    // A module added later sees only later lines.
    Q_log_module_t *late = add(log, Q_log_module_buffer_create(WARN, 0, 0));
    Q_log_write_ex(log, WARN, &dev_a, nullptr, "a warn");

    auto texts = [](const std::string &s) {
        std::vector<std::string> out;
        for (auto &l : split_lines(s)) {
            // Cuts off time and tag. The colons inside the time are not followed by a space, so
            // the first ": " is the one after the tag.
            out.push_back(l.substr(l.find(": ") + 2));
        }
        return out;
    };
    EXPECT_EQ(texts(take(log, a)), (std::vector<std::string>{"a info", "a warn"}));
    EXPECT_EQ(texts(take(log, b)), (std::vector<std::string>{"b warn"}));
    EXPECT_EQ(texts(take(log, con)), (std::vector<std::string>{"b warn"}));
    EXPECT_EQ(texts(take(log, late)), (std::vector<std::string>{"a warn"}));
    EXPECT_FALSE(Q_log_wants(log, WARN)); // every module is gone
    // Writing and flushing must also work with no module left: nothing is queued, so the flush
    // succeeds.
    Q_log_write(log, WARN, "into the void");
    EXPECT_TRUE(Q_log_flush(log, 1000));
    Q_log_destroy(log, 1000);
}

// Runs the same writes through three setups: two old files kept, two kept and packed by gzip, and
// none kept.
TEST_F(LogTest, FileRotationKeepsConfiguredFiles) {
    struct Case {
        const char *name;
        unsigned keep;
        const char *archive;
        const char *ext;
    } cases[] = {{"plain.log", 2, nullptr, nullptr},
                 {"packed.log", 2, "gzip -n", ".gz"},
                 {"none.log", 0, nullptr, nullptr}};
    for (const auto &c : cases) {
        Q_log_t *log = Q_log_create(0);
        Q_log_module_t *f = Q_log_module_file_create(dir.c_str(), c.name, INFO);
        // Limits the file to 300 bytes; the 0 leaves rotation by age off.
        ASSERT_TRUE(Q_log_module_file_set_rotation(f, c.keep, 300, 0));
        if (c.archive != nullptr) {
            ASSERT_TRUE(Q_log_module_file_set_archive(f, c.archive, c.ext));
        }
        add(log, f);
        // Forty lines of more than 30 characters exceed 1200 bytes, while three files of 300 hold
        // at most 900. The oldest lines must therefore be lost in each plain setup.
        for (int i = 0; i < 40; i++) {
            Q_log_write(log, INFO, "line %02d ..................................", i);
        }
        Q_log_destroy(log, 10000);

        std::string base = (dir / c.name).string();
        std::string sfx = c.ext != nullptr ? c.ext : "";
        std::string all;
        // The highest number is the oldest file, so counting down and ending with the current file
        // puts the lines in the order they were written. With keep 0 the loop does not run at all.
        for (unsigned i = c.keep; i >= 1; i--) {
            std::string p = base + "." + std::to_string(i) + sfx;
            ASSERT_TRUE(fs::exists(p)) << p;
            if (c.archive != nullptr) {
                // Read back with the real tool.
                std::string cmd = "gzip -dc '" + p + "'";
                FILE *pp = popen(cmd.c_str(), "r");
                char buf[4096];
                size_t n;
                // Reads to the end before pclose, so that gzip is not cut off while writing and
                // its exit status tells whether the archive was sound.
                while ((n = fread(buf, 1, sizeof buf, pp)) > 0) {
                    all.append(buf, n);
                }
                EXPECT_EQ(pclose(pp), 0);
                EXPECT_FALSE(fs::exists(base + "." + std::to_string(i))) << "left unpacked";
            } else {
                // The size limit is checked on plain files only.
                EXPECT_LE(fs::file_size(p), 300u);
                all += slurp(p);
            }
        }
        // One number past the limit must not exist, or old files would pile up.
        EXPECT_FALSE(fs::exists(base + "." + std::to_string(c.keep + 1) + sfx)) << c.name;
        EXPECT_LE(fs::file_size(base), 300u);
        all += slurp(base);
        // What is kept is the newest lines, in order, ending with the last.
        auto lines = split_lines(all);
        ASSERT_FALSE(lines.empty());
        int first = -1;
        sscanf(strstr(lines[0].c_str(), "line "), "line %d", &first);
        for (size_t i = 0; i < lines.size(); i++) {
            int n = -1;
            sscanf(strstr(lines[i].c_str(), "line "), "line %d", &n);
            EXPECT_EQ(n, first + static_cast<int>(i)) << c.name;
        }
        EXPECT_EQ(first + static_cast<int>(lines.size()), 40) << c.name;
    }
}

TEST_F(LogTest, FileRotatesByAgeAndOnRequest) {
    Q_clock_set_manual(1700000000000);
    Q_log_t *log = Q_log_create(0);
    Q_log_module_t *f = Q_log_module_file_create(dir.c_str(), "age.log", INFO);
    // Keeps five old files, sets no size limit and rotates after 86400 seconds, one day.
    Q_log_module_file_set_rotation(f, 5, 0, 86400);
    add(log, f);
    Q_log_write(log, INFO, "day one");
    // The first line must be in the file before the clock moves; otherwise both lines might be
    // written on the second day and no rotation by age would be seen.
    Q_log_flush(log, 5000);
    Q_clock_advance_ms(86400 * 1000);
    Q_log_write(log, INFO, "day two");
    // The line for day two starts a new file by age, and the request then moves that file on as
    // well. So "day one" ends up in .2, "day two" in .1, and the current file has only what was
    // written after the request.
    ASSERT_TRUE(Q_log_module_file_rotate(f));
    Q_log_write(log, INFO, "after request");
    Q_log_destroy(log, 5000);
    EXPECT_NE(slurp(dir / "age.log.2").find("day one"), std::string::npos);
    EXPECT_NE(slurp(dir / "age.log.1").find("day two"), std::string::npos);
    EXPECT_NE(slurp(dir / "age.log").find("after request"), std::string::npos);
    EXPECT_EQ(slurp(dir / "age.log").find("day"), std::string::npos);
}

// What a sink has been called with. The log's writer fills calls while a test may be reading, so
// mu guards them until the log is destroyed. It must outlive the log, as must the gate that
// gated_sink connects to it.
struct SinkRecord {
    std::mutex mu;
    std::vector<std::tuple<std::string, int, std::string>> calls;
    std::shared_future<void> gate; // when valid, the first call waits on it
    std::promise<void> entered;
    bool first = true;
};

void record_sink(const char *ident, int priority, const char *message, void *arg) {
    auto *r = static_cast<SinkRecord *>(arg);
    bool wait = false;
    {
        std::lock_guard<std::mutex> lk(r->mu);
        r->calls.emplace_back(ident, priority, message);
        // Decided under the lock but acted on after it is released, so that a held sink does not
        // keep mu from the test. Clearing first matters too: entered can be set only once, and a
        // second set_value would throw.
        wait = r->first && r->gate.valid();
        r->first = false;
    }
    if (wait) {
        r->entered.set_value();
        r->gate.wait();
    }
}

// A syslog module whose sink records every call and holds the writer in the
// first one until gate is set.
Q_log_module_t *gated_sink(SinkRecord &rec, std::promise<void> &gate) {
    // Has to be in place before the module is added, because record_sink holds the first call only
    // if the gate is valid by then.
    rec.gate = gate.get_future().share();
    Q_log_module_t *m = Q_log_module_syslog_create("t", 8, INFO);
    Q_log_module_syslog_set_sink(m, record_sink, &rec);
    return m;
}

TEST_F(LogTest, SyslogGetsMappedPriority) {
    Q_log_t *log = Q_log_create(0);
    Q_log_set_tag_name(log, WARN, "WARN");
    SinkRecord rec;
    Q_log_module_t *s = Q_log_module_syslog_create("Ordanel", 128 /* local0 */, ERR | WARN | 0x10);
    ASSERT_TRUE(Q_log_module_syslog_set_sink(s, record_sink, &rec));
    ASSERT_TRUE(Q_log_module_set_priority(s, ERR, 3));
    ASSERT_TRUE(Q_log_module_set_priority(s, WARN, 4));
    // A priority runs from 0 to 7; 8 would spill into the facility bits it is combined with. The
    // refused call leaves WARN at 4, as the second record shows.
    EXPECT_FALSE(Q_log_module_set_priority(s, WARN, 8));
    add(log, s);
    Q_log_write(log, ERR, "broken");
    Q_log_write(log, WARN, "careful");
    Q_log_write(log, 0x10, "connection");
    Q_log_destroy(log, 5000);
    // Read without the lock: destroy has delivered the lines and the writer is finished. The
    // messages carry tag and text but no time.
    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[0], std::make_tuple(std::string("Ordanel"), 128 | 3, std::string("0x2: broken")));
    EXPECT_EQ(rec.calls[1], std::make_tuple(std::string("Ordanel"), 128 | 4, std::string("WARN: careful")));
    EXPECT_EQ(std::get<1>(rec.calls[2]), 128 | 5); // unmapped: notice
}

TEST_F(LogTest, SlowDestinationDropsAndCountsInsteadOfGrowing) {
    Q_log_t *log = Q_log_create(0);
    SinkRecord rec;
    std::promise<void> gate;
    Q_log_module_t *s = gated_sink(rec, gate);
    Q_log_module_set_queue_size(s, 100);
    add(log, s);
    Q_log_write(log, INFO, "first"); // holds the writer inside the sink
    // Goes on only once the writer is inside the sink. Otherwise some of the 50 lines might be
    // delivered straight away, and the number dropped would change from run to run.
    rec.entered.get_future().wait();
    for (int i = 0; i < 50; i++) {
        Q_log_write(log, INFO, "queued %02d .....", i); // 20 bytes each
    }
    gate.set_value();
    Q_log_flush(log, 5000);
    // The report of dropped lines must come ahead of this one, in the place where the lines are
    // missing. That makes "first", five queued lines, the report and "after": eight calls.
    Q_log_write(log, INFO, "after");
    Q_log_destroy(log, 5000);
    std::vector<std::string> msgs;
    for (auto &c : rec.calls) {
        msgs.push_back(std::get<2>(c));
    }
    // 100 bytes hold 5 queued lines; 45 were dropped and reported.
    ASSERT_EQ(msgs.size(), 8u);
    EXPECT_EQ(msgs[1], "0x8: queued 00 .....");
    EXPECT_EQ(msgs[5], "0x8: queued 04 .....");
    EXPECT_EQ(msgs[6], "LOG: 45 log lines dropped");
    EXPECT_EQ(msgs[7], "0x8: after");
}

// Eight writers fill a held writer's queue exactly to its limit: every line
// is kept, each thread's lines come out in order, and only the one line past
// the limit is dropped and reported.
TEST_F(LogTest, EightWritersLoseNothingBelowTheQueueLimit) {
    Q_log_t *log = Q_log_create(0);
    SinkRecord rec;
    std::promise<void> gate;
    Q_log_module_t *s = gated_sink(rec, gate);
    constexpr int kThreads = 8, kLines = 500;
    constexpr size_t kFirst = sizeof(": first") - 1, kLine = sizeof(": t0 line 0000") - 1;
    // 7 + 8 * 500 * 14 is 56007 bytes. "first" is counted because a line stays in the queue until
    // the sink returns, so the next line after these finds no room.
    ASSERT_TRUE(Q_log_module_set_queue_size(s, kFirst + kThreads * kLines * kLine));
    add(log, s);
    Q_log_write(log, INFO, "first"); // holds the writer inside the sink, still queued
    rec.entered.get_future().wait();
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
        ts.emplace_back([=] {
            for (int i = 0; i < kLines; i++) {
                Q_log_write(log, INFO, "t%d line %04d", t, i);
            }
        });
    }
    for (auto &t : ts) {
        t.join();
    }
    Q_log_write(log, INFO, "over the limit");
    gate.set_value();
    ASSERT_TRUE(Q_log_flush(log, 10000));
    Q_log_write(log, INFO, "after");
    Q_log_destroy(log, 10000);

    std::vector<int> next(kThreads, 0);
    int total = 0;
    // "first", the 4000 thread lines, the report of the one dropped line and "after".
    ASSERT_EQ(rec.calls.size(), 1u + kThreads * kLines + 2u);
    for (size_t k = 1; k <= kThreads * kLines; k++) {
        const std::string &m = std::get<2>(rec.calls[k]);
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(m.c_str(), "0x8: t%d line %d", &t, &i), 2) << m;
        // Checked before t is used as an index into next.
        ASSERT_TRUE(t >= 0 && t < kThreads) << m;
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
        next[t]++;
        total++;
    }
    EXPECT_EQ(total, kThreads * kLines);
    EXPECT_EQ(std::get<2>(rec.calls[kThreads * kLines + 1]), "LOG: 1 log lines dropped");
    EXPECT_EQ(std::get<2>(rec.calls[kThreads * kLines + 2]), "0x8: after");
}

// Written lines go back to the thread that made them.  Threads that end
// while their lines are still queued, long lines beside short ones, and a
// second round of threads reusing what came back: every text arrives whole
// and unchanged (no old text in a reused line), and under ASan nothing leaks
// and no line outlives the thread state it returns to.
TEST_F(LogTest, LinesOfThreadsThatEndArriveWholeAndAreFreed) {
    Q_log_t *log = Q_log_create(0);
    SinkRecord rec;
    std::promise<void> gate;
    Q_log_module_t *s = gated_sink(rec, gate);
    // Large enough that nothing is dropped: the 4800 lines of a round, each below 3100 characters,
    // stay under 15 MB.
    ASSERT_TRUE(Q_log_module_set_queue_size(s, 64 * 1024 * 1024));
    add(log, s);
    Q_log_write(log, INFO, "first"); // holds the writer inside the sink
    rec.entered.get_future().wait();
    auto text_of = [](int round, int t, int i) {
        // Every seventh line is longer than a kept buffer, the rest vary.
        size_t len = i % 7 == 0 ? 3000 : static_cast<size_t>(5 + (i * 37) % 200);
        return "r" + std::to_string(round) + " t" + std::to_string(t) + " l" + std::to_string(i) + " " +
               std::string(len, static_cast<char>('a' + (i % 26)));
    };
    constexpr int kThreads = 16, kLines = 300;
    auto round = [&](int r) {
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; t++) {
            // The round and thread numbers are copied because t changes while the threads start;
            // log and text_of outlive the threads and can be used by reference.
            ts.emplace_back([&, r, t] {
                for (int i = 0; i < kLines; i++) {
                    Q_log_write(log, INFO, "%s", text_of(r, t, i).c_str());
                }
            });
        }
        for (auto &t : ts) {
            t.join(); // ended with its lines still queued (round 0) or written
        }
    };
    // The gate is still closed, so all sixteen threads end while their lines are queued. The
    // second round runs with the writer free and after the first round's lines have been written.
    round(0);
    gate.set_value();
    ASSERT_TRUE(Q_log_flush(log, 10000));
    round(1);
    ASSERT_TRUE(Q_log_flush(log, 10000));
    Q_log_destroy(log, 10000);
    std::map<std::string, int> want;
    for (int r = 0; r < 2; r++) {
        for (int t = 0; t < kThreads; t++) {
            for (int i = 0; i < kLines; i++) {
                // Counts the lines instead of just noting them, so a line delivered twice fails as
                // well as a lost one. Order is not checked here.
                want["0x8: " + text_of(r, t, i)]++;
            }
        }
    }
    std::map<std::string, int> got;
    // Starts at 1 to pass over "first".
    for (size_t k = 1; k < rec.calls.size(); k++) {
        got[std::get<2>(rec.calls[k])]++;
    }
    // Compared first because a failure then prints two readable numbers, where the comparison of
    // the maps would only say false.
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

// A module removed while its lines are still queued (the wait for them runs
// out) and threads go on logging: the removal returns, nothing reaches the
// module afterwards, the lines it did get are in order per thread, and the
// module that stays gets every line.  Under ASan this also shows that no
// queued line touches the removed module's memory.
TEST_F(LogTest, ModuleRemovedWithLinesQueuedWhileThreadsLog) {
    Q_log_t *log = Q_log_create(0);
    SinkRecord rec;
    std::promise<void> gate;
    Q_log_module_t *gone = gated_sink(rec, gate);
    add(log, gone);
    Q_log_module_t *kept = add(log, Q_log_module_buffer_create(INFO, 0, 0));
    Q_log_write(log, INFO, "first"); // holds the writer inside the removed module's sink
    rec.entered.get_future().wait();
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
        ts.emplace_back([=] {
            for (int i = 0; i < kLines; i++) {
                Q_log_write(log, INFO, "t%d line %04d", t, i);
            }
        });
    }
    // Runs in a thread of its own because the writer is still held in this module's sink, and a
    // removal may have to wait until that call returns. Opening the gate from here lets it finish.
    std::thread remover([&] { Q_log_module_remove(log, gone, 0); });
    gate.set_value();
    remover.join();
    size_t at_removal = 0;
    {
        // Taken after the removal has returned, while the other threads may still be logging. Any
        // later call to the sink would raise the number and fail the comparison after the destroy.
        std::lock_guard<std::mutex> lk(rec.mu);
        at_removal = rec.calls.size();
    }
    for (auto &t : ts) {
        t.join();
    }
    std::string all = take(log, kept);
    Q_log_destroy(log, 10000);

    EXPECT_EQ(rec.calls.size(), at_removal);
    std::vector<int> next(kThreads, 0);
    // The removed module may have missed lines at the end, so no total is checked, but what it did
    // get must start at 0 for each thread and have no gaps.
    for (size_t k = 1; k < rec.calls.size(); k++) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(std::get<2>(rec.calls[k]).c_str(), "0x8: t%d line %d", &t, &i), 2);
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
        next[t]++;
    }
    std::vector<std::string> lines = split_lines(all);
    // The buffer that stayed has "first" and all 2400 thread lines.
    ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
    std::fill(next.begin(), next.end(), 0);
    for (size_t k = 1; k < lines.size(); k++) {
        const char *p = strstr(lines[k].c_str(), ": t");
        int t = -1, i = -1;
        ASSERT_TRUE(p != nullptr && sscanf(p, ": t%d line %d", &t, &i) == 2) << lines[k];
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
        next[t]++;
    }
}

TEST_F(LogTest, TcpSyslogLinesReachLocalListener) {
    int srv = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    // The port is left at zero, so the system picks a free one, and getsockname reads it back for
    // the log to connect to. This keeps test runs from colliding on a fixed port.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t alen = sizeof addr;
    getsockname(srv, reinterpret_cast<sockaddr *>(&addr), &alen);
    std::string port = std::to_string(ntohs(addr.sin_port));

    Q_log_t *log = Q_log_create(0);
    Q_log_set_tag_name(log, INFO, "INFO");
    Q_log_module_t *m =
        Q_log_module_tcpsyslog_create("Ordanel", 24 /* daemon */, "127.0.0.1", port.c_str(), INFO);
    Q_log_module_set_priority(m, INFO, 6);
    add(log, m);
    // Bound but maybe not listening yet when the module first connects:
    // refused connects are retried while the lines wait in the module.
    for (int i = 0; i < 10; i++) {
        Q_log_write(log, INFO, "line %d", i);
    }
    // A newline inside the text must not end the message, which holds only if the receiver goes by
    // the length in front of each frame.
    Q_log_write(log, INFO, "two\nrows");
    // Nothing can be delivered before the listen below, so the result is not checked.
    Q_log_flush(log, 5000);
    ASSERT_EQ(listen(srv, 1), 0);
    std::string got;
    // Reads in a thread of its own because destroy, in this one, waits for the lines to be
    // delivered. The loop ends when the log closes its side, which is why destroy must come before
    // the join.
    std::thread reader([&] {
        int c = accept(srv, nullptr, nullptr);
        char buf[4096];
        ssize_t n;
        while ((n = read(c, buf, sizeof buf)) > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
        close(c);
    });
    Q_log_destroy(log, 10000);
    reader.join();
    close(srv);

    // Octet-counted frames: "<len> <msg>".
    std::vector<std::string> msgs;
    size_t pos = 0;
    while (pos < got.size()) {
        size_t sp = got.find(' ', pos);
        ASSERT_NE(sp, std::string::npos);
        // For "5 hello" at position 0 the space is at 1 and the length 5, so the text starts at 2
        // and the next frame at 7.
        size_t len = std::stoul(got.substr(pos, sp - pos));
        msgs.push_back(got.substr(sp + 1, len));
        pos = sp + 1 + len;
    }
    ASSERT_EQ(msgs.size(), 11u);
    for (size_t i = 0; i < msgs.size(); i++) {
        // Facility 24 combined with priority 6 gives 30.
        EXPECT_EQ(msgs[i].rfind("<30>1 ", 0), 0u) << msgs[i]; // daemon | info
        EXPECT_NE(msgs[i].find(" Ordanel "), std::string::npos);
    }
    EXPECT_NE(msgs[3].find(" - - INFO: line 3"), std::string::npos) << msgs[3];
    EXPECT_NE(msgs[10].find("INFO: two\nrows"), std::string::npos);
}

TEST_F(LogTest, BufferKeepsWithinSizeAndAge) {
    Q_clock_set_manual(1700000000000);
    Q_log_t *log = Q_log_create(0);
    Q_log_module_t *by_size = add(log, Q_log_module_buffer_create(INFO, 100, 0));
    Q_log_module_t *by_age = add(log, Q_log_module_buffer_create(INFO, 0, 60));
    Q_log_write(log, INFO, "old");
    Q_log_flush(log, 5000);
    // 61 seconds, just past the 60 that the second buffer keeps. The first has no age limit and
    // loses "old" because the ten newer lines fill its 100 bytes.
    Q_clock_advance_ms(61000);
    for (int i = 0; i < 10; i++) {
        Q_log_write(log, INFO, "new %d", i);
    }
    std::string s = take(log, by_size);
    EXPECT_LE(s.size(), 100u);
    // When space runs out the oldest lines go and the newest stays.
    EXPECT_NE(s.find("new 9\n"), std::string::npos);
    EXPECT_EQ(s.find("old"), std::string::npos);
    std::string a = take(log, by_age);
    EXPECT_EQ(a.find("old"), std::string::npos);
    EXPECT_EQ(split_lines(a).size(), 10u);
    Q_log_destroy(log, 1000);
}

TEST_F(LogTest, EmergencyWriteBypassesQueue) {
    Q_log_t *log = Q_log_create(0);
    SinkRecord rec;
    std::promise<void> gate;
    Q_log_module_t *s = gated_sink(rec, gate);
    // Added before the file module, so the held writer has not yet come to the file when the
    // emergency line is written.
    add(log, s);
    add(log, Q_log_module_file_create(dir.c_str(), "em.log", INFO));
    Q_log_write(log, INFO, "stuck"); // the writer waits in the sink
    rec.entered.get_future().wait();
    Q_log_emergency(log, "FATAL: going down");
    // The line is in the file as soon as the call returns, without time or tag. Comparing the
    // whole content also shows that "stuck" has not been written there yet.
    EXPECT_EQ(slurp(dir / "em.log"), "FATAL: going down\n");
    gate.set_value();
    Q_log_destroy(log, 5000);
}

// A crash line written while the log's own writer is busy on the same file
// stays whole: its text and newline go out together.
TEST_F(LogTest, EmergencyLinesStayWholeBesideTheWriter) {
    Q_log_t *log = Q_log_create(0);
    add(log, Q_log_module_file_create(dir.c_str(), "em.log", INFO));
    std::atomic<bool> stop{false};
    // Keeps the log's writer busy on the same file for as long as the emergency lines are being
    // written.
    std::thread writer([&] {
        while (!stop.load()) {
            Q_log_write(log, INFO, "queued line");
        }
    });
    for (int i = 0; i < 2000; i++) {
        Q_log_emergency(log, "FATAL: going down");
    }
    stop.store(true);
    writer.join();
    Q_log_destroy(log, 5000);
    size_t whole = 0;
    for (const std::string &l : split_lines(slurp(dir / "em.log"))) {
        if (l.find("FATAL") != std::string::npos) {
            // A line that contains the word must be nothing but the text; a piece of a queued line
            // before or after it would fail here. The count at the end shows that none of the 2000
            // was lost.
            EXPECT_EQ(l, "FATAL: going down");
            whole += l == "FATAL: going down" ? 1 : 0;
        }
    }
    EXPECT_EQ(whole, 2000u);
}

// A log file is never written through a link, nor in a folder another
// user may change files in (sticky or not: one could be planted there), nor
// when what stands at its name is not a regular file of this user.
TEST_F(LogTest, FileNeverThroughALinkNorInAFolderOthersMayChange) {
    // The target of the planted links. Its content is compared after each case, so a write through
    // a link would show.
    const fs::path victim = dir / "victim.txt";
    std::ofstream(victim) << "not a log\n";
    enum Plant { NONE, LINK, FIFO, OTHERS_FILE, OPEN_FILE };
    struct Case {
        const char *name;
        unsigned mode;
        // 0 stands for the user running the test, whoever that is, not for root.
        uid_t owner;
        Plant plant;        // what stands at the log's name first
        const char *refuse; // nullptr: the line is written
    } cases[] = {
        {"own", 0755, 0, NONE, nullptr},
        {"link", 0755, 0, LINK, "it is a link"},
        {"world-writable", 0777, 0, NONE, "with mode 0777"},
        {"group-writable", 0775, 0, NONE, "with mode 0775"},
        {"sticky", 01777, 0, NONE, "with mode 1777"},
        {"sticky with a link", 01777, 0, LINK, "with mode 1777"},
        {"another user's", 0755, 54321, NONE, "is owned by uid 54321"},
        // A FIFO nobody reads would hold the open for good.
        {"fifo", 0755, 0, FIFO, "is not a regular file"},
        {"another user's file", 0755, 0, OTHERS_FILE, "is owned by uid 54321 with mode 0666"},
        // This user's own file, left open to others: closed, then written.
        {"own file open to others", 0755, 0, OPEN_FILE, nullptr},
    };
    for (const Case &c : cases) {
        if ((c.owner != 0 || c.plant == OTHERS_FILE) && geteuid() != 0) {
            continue; // giving a folder or file away needs root
        }
        fs::path folder = dir / c.name;
        fs::path file = folder / "x.log";
        fs::create_directory(folder);
        // Set by chmod because the mode given when a folder is created is reduced by the umask,
        // which would remove the very write bits under test.
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        if (c.plant == LINK) {
            fs::create_symlink(victim, file);
        } else if (c.plant == FIFO) {
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        } else if (c.plant == OTHERS_FILE || c.plant == OPEN_FILE) {
            std::ofstream(file) << "";
            ASSERT_EQ(chmod(file.c_str(), 0666), 0);
            if (c.plant == OTHERS_FILE) {
                ASSERT_EQ(chown(file.c_str(), 54321, 54321), 0);
            }
        }
        // Passing -1 as the group leaves the group unchanged.
        ASSERT_EQ(chown(folder.c_str(), c.owner == 0 ? geteuid() : c.owner, static_cast<gid_t>(-1)), 0);
        // Named as a folder and a name, and as one path (as device logs are).
        for (bool whole : {false, true}) {
            Q_log_t *log = Q_log_create(0);
            Q_log_module_t *f = whole ? Q_log_module_file_create(nullptr, file.c_str(), INFO)
                                      : Q_log_module_file_create(folder.c_str(), "x.log", INFO);
            char err[512] = "";
            // In the FIFO case the call must return at all: opening a FIFO for writing normally
            // blocks until somebody reads from it.
            bool added = Q_log_module_add(log, f, err, sizeof err);
            EXPECT_EQ(added, c.refuse == nullptr) << c.name << ": " << err;
            if (!added) {
                EXPECT_NE(strstr(err, c.refuse), nullptr) << c.name << ": " << err;
                EXPECT_NE(strstr(err, folder.c_str()), nullptr) << c.name << ": " << err;
                // A module whose add failed still belongs to the caller; the log knows nothing of
                // it and would not free it.
                Q_log_module_destroy(f);
            }
            // Also written after a refusal, to show that the line then ends up nowhere.
            Q_log_write(log, INFO, "a line");
            Q_log_destroy(log, 5000);
        }
        EXPECT_EQ(slurp(victim), "not a log\n") << c.name;
        struct stat st {};
        // lstat looks at the link itself and does not follow it. Where nothing was planted and the
        // module was refused, the file must not have been created; in the other cases something
        // has to stand there.
        ASSERT_EQ(lstat(file.c_str(), &st), c.plant == NONE && c.refuse != nullptr ? -1 : 0) << c.name;
        if (c.refuse == nullptr) {
            // One line from each of the two rounds: the second log adds to the existing file
            // instead of starting it afresh.
            EXPECT_EQ(split_lines(slurp(file)).size(), 2u) << c.name;
            // No write for the group and nothing for others: 0666 would leave 0026 here, 0640
            // leaves 0.
            EXPECT_EQ(st.st_mode & 0027, 0u) << c.name << std::oct << " " << st.st_mode;
        } else if (c.plant == OTHERS_FILE) {
            EXPECT_EQ(st.st_size, 0) << c.name;
        }
    }
}

TEST_F(LogTest, AddFailsClearlyAndDestroyBoundsItsWait) {
    Q_log_t *log = Q_log_create(0);
    char err[256] = "";
    // The folder does not exist, and add must fail with the path in its message instead of
    // creating it.
    Q_log_module_t *f = Q_log_module_file_create((dir / "missing").c_str(), "x.log", INFO);
    EXPECT_FALSE(Q_log_module_add(log, f, err, sizeof err));
    EXPECT_NE(strstr(err, "missing/x.log"), nullptr) << err;
    Q_log_module_destroy(f);
    Q_log_module_t *t = Q_log_module_tcpsyslog_create("x", 8, "", "514", INFO);
    EXPECT_FALSE(Q_log_module_add(log, t, err, sizeof err));
    Q_log_module_destroy(t);

    // A receiver that never answers: destroy gives up after its bound.
    add(log, Q_log_module_tcpsyslog_create("x", 8, "127.0.0.1", "1", INFO));
    Q_log_write(log, INFO, "nobody listens");
    auto t0 = std::chrono::steady_clock::now();
    Q_log_destroy(log, 300);
    // The bound passed to destroy is 300 ms; five seconds leave room for a slow machine and still
    // catch a wait without end.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

} // namespace
