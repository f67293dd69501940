/*
 * Checks the conversions between seconds since 1970, the broken-down record Q_tm_t and text, in
 * both directions. Most tests walk a table of cases and compare either the record's fields or its
 * text as produced by fmt. Tests whose result depends on local time hold a TimeZone object for
 * their whole length; it changes the TZ variable of the entire process, so such tests cannot run
 * in parallel threads.
 */
#include <corlane/time.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Runs a test in a fixed time zone (a POSIX rule, so no zone files are
// needed): US Eastern, UTC-5, daylight saving time UTC-4 from the second
// Sunday of March to the first Sunday of November.
class TimeZone {
  public:
    // The old value is copied into a string because setenv may invalidate the pointer getenv
    // returned. tzset makes the C library take up the new rule.
    explicit TimeZone(const char *tz) {
        const char *o = std::getenv("TZ");
        // Keeps an unset TZ apart from an empty one, so the destructor can remove the variable
        // instead of leaving it empty.
        had_ = o != nullptr;
        old_ = had_ ? o : "";
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TimeZone() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    bool had_;
    std::string old_;
};
// POSIX offsets count hours west of Greenwich, so EST5 is UTC-5. M3.2.0 reads as month 3, second
// week, day 0 (Sunday).
constexpr const char *kEastern = "EST5EDT,M3.2.0,M11.1.0";

// Holds at most 255 characters of output; longer text would come back cut.
std::string fmt(const Q_tm_t &tm, const char *f) {
    char buf[256];
    Q_time_to_str(&tm, f, buf, sizeof buf);
    return buf;
}

TEST(Time, UtcBreakdownAndBack) {
    struct Case {
        int64_t t;
        const char *iso;
        // Weekdays count from Sunday as 0 and days of the year from 0: 8 February is 31 + 7 = 38,
        // and the last day of a leap year is 365.
        int wday;
        int yday;
    } cases[] = {
        {0, "1970-01-01T00:00:00", 4, 0},
        {1675865366, "2023-02-08T14:09:26", 3, 38},
        {1709164800, "2024-02-29T00:00:00", 4, 59},
        {1735689599, "2024-12-31T23:59:59", 2, 365},
        {-1, "1969-12-31T23:59:59", 3, 364},
        {-62135596800LL, "0001-01-01T00:00:00", 1, 0},
        {253402300799LL, "9999-12-31T23:59:59", 5, 364},
    };
    for (const auto &c : cases) {
        Q_tm_t tm{};
        ASSERT_TRUE(Q_time_toutc(c.t, &tm)) << c.t;
        EXPECT_EQ(fmt(tm, "%Y-%m-%dT%H:%M:%S"), c.iso);
        EXPECT_EQ(tm.wday, c.wday) << c.iso;
        EXPECT_EQ(tm.yday, c.yday) << c.iso;
        EXPECT_EQ(tm.gmtoff, 0);
        EXPECT_STREQ(tm.zone, "UTC");
        EXPECT_EQ(Q_time_from_tm(&tm), c.t) << c.iso;
    }
    Q_tm_t tm{};
    // A stale value is planted so the check below shows that a failure clears the record. The time
    // refused is one second past the end of year 9999.
    tm.year = 7;
    EXPECT_FALSE(Q_time_toutc(253402300800LL, &tm));
    EXPECT_EQ(tm.year, 0);

    // Fields out of range carry over; the offset is taken away.
    Q_tm_t over{};
    // Months count from 1, so month 13 of 2023 is January 2024 and day 32 of it is 1 February.
    // 01:00 less the offset of 3600 seconds gives 00:00 UTC.
    over.year = 2023;
    over.month = 13;
    over.day = 32;
    over.hour = 1;
    over.gmtoff = 3600;
    EXPECT_EQ(Q_time_from_tm(&over), 1706745600 /* 2024-02-01T00:00Z */);
}

TEST(Time, LocalTimeFollowsTheZone) {
    TimeZone tz(kEastern);
    Q_tm_t tm{};
    ASSERT_TRUE(Q_time_tolocal(1675865366, &tm)); // winter
    EXPECT_EQ(fmt(tm, "%F %T %z %Z"), "2023-02-08 09:09:26 -0500 EST");
    EXPECT_EQ(tm.isdst, 0);
    int64_t back = 0;
    // Goes back by the zone rules, whereas Q_time_from_tm, used further down, works from the
    // offset stored in the record.
    ASSERT_TRUE(Q_time_from_localtm(&tm, &back));
    EXPECT_EQ(back, 1675865366);

    ASSERT_TRUE(Q_time_tolocal(1689000000, &tm)); // summer: 2023-07-10T14:40:00Z
    EXPECT_EQ(fmt(tm, "%F %T %z %Z"), "2023-07-10 10:40:00 -0400 EDT");
    EXPECT_EQ(tm.isdst, 1);
    // 10:40 with an offset of -14400 seconds becomes 14:40 UTC again.
    EXPECT_EQ(Q_time_from_tm(&tm), 1689000000);
}

TEST(Time, Formatting) {
    Q_tm_t tm{};
    ASSERT_TRUE(Q_time_toutc(1675865366, &tm)); // Wednesday 2023-02-08 14:09:26
    // Covers padding with spaces (%e, %k and %l give " 8", "14" and " 2"), the twelve-hour clock,
    // and the rule that an unknown conversion such as %q, or a lone % at the end, is copied
    // through as it stands.
    struct Case {
        const char *f;
        const char *out;
    } cases[] = {
        {"%m/%d/%y %H:%M:%S", "02/08/23 14:09:26"},
        {"%a %A %b %B %h", "Wed Wednesday Feb February Feb"},
        {"%e|%k|%l|%I %p %P", " 8|14| 2|02 PM pm"},
        {"%j %u %w %C", "039 3 3 20"},
        {"%D %R %r", "02/08/23 14:09 02:09:26 PM"},
        {"%c", "Wed Feb  8 14:09:26 2023"},
        {"%s", "1675865366"},
        {"100%% %q %", "100% %q %"},
        {"%n%t", "\n\t"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(fmt(tm, c.f), c.out) << c.f;
    }
    // The zero record that a failed parse leaves prints as zeros.
    Q_tm_t zero{};
    EXPECT_EQ(fmt(zero, "%m/%d/%y %H:%M:%S"), "00/00/00 00:00:00");

    // snprintf rules: the full length comes back, the text is cut and ended.
    char small[6];
    // The whole text "2023-02-08" has 10 characters; a buffer of 6 takes five of them and the
    // terminating zero.
    EXPECT_EQ(Q_time_to_str(&tm, "%Y-%m-%d", small, sizeof small), 10u);
    EXPECT_STREQ(small, "2023-");
    // A null buffer of size 0 only measures.
    EXPECT_EQ(Q_time_to_str(&tm, "%Y", nullptr, 0), 4u);
}

TEST(Time, ParseWithPattern) {
    // The accepted cases show that names match in either case, outer spaces are skipped, 12 AM is
    // hour 0 and 2 PM is 14. Two-digit years give 23 as 2023 and 99 as 1999. A zone offset in the
    // text leaves the clock fields as written. A failure includes text left over after the
    // pattern.
    struct Case {
        const char *text;
        const char *f;
        const char *expect; // as "%F %T", or nullptr for a failure
    } cases[] = {
        {"020823140926", "%m%d%y%H%M%S", "2023-02-08 14:09:26"},
        {"123199235959", "%m%d%y%H%M%S", "1999-12-31 23:59:59"},
        {"2023:02:08 14:09:26", "%Y:%m:%d %H:%M:%S", "2023-02-08 14:09:26"},
        {"  8 feb 2023  2:09 pm ", "%e %b %Y %l:%M %p", "2023-02-08 14:09:00"},
        {"Wednesday, 8 FEBRUARY 2023 12:00 AM", "%A, %d %B %Y %I:%M %p", "2023-02-08 00:00:00"},
        {"2023-039", "%Y-%j", "2023-02-08 00:00:00"},
        {"2023-02-08T14:09:26+0130", "%FT%T%z", "2023-02-08 14:09:26"},
        {"1675865366", "%s", "2023-02-08 14:09:26"},
        {"2024-02-29", "%F", "2024-02-29 00:00:00"},
        {"023023140926", "%m%d%y%H%M%S", nullptr}, // 30 February
        {"2023-02-29", "%F", nullptr},
        {"130823140926", "%m%d%y%H%M%S", nullptr}, // month 13
        {"020823240926", "%m%d%y%H%M%S", nullptr}, // hour 24
        {"0208231409", "%m%d%y%H%M%S", nullptr},   // too short
        {"020823140926x", "%m%d%y%H%M%S", nullptr},
        {"2023-02-08", "%Y/%m/%d", nullptr},
        {"", "%Y", nullptr},
        {"13:00 PM", "%I:%M %p", nullptr},
        {"2023", "%Q", nullptr},
    };
    for (const auto &c : cases) {
        Q_tm_t tm;
        // Filling the record with a pattern exposes any field the parser fails to set; after a
        // refused text, every byte has to be zero.
        std::memset(&tm, 0x55, sizeof tm);
        bool ok = Q_time_parsefmt(c.text, c.f, &tm);
        EXPECT_EQ(ok, c.expect != nullptr) << c.text << " / " << c.f;
        if (c.expect != nullptr) {
            EXPECT_EQ(fmt(tm, "%F %T"), c.expect) << c.text;
        } else {
            Q_tm_t zero{};
            EXPECT_EQ(std::memcmp(&tm, &zero, sizeof tm), 0) << "fields left set after failing on " << c.text;
        }
    }
    Q_tm_t tm{};
    ASSERT_TRUE(Q_time_parsefmt("2023-02-08T14:09:26-05:00", "%FT%T%z", &tm));
    EXPECT_EQ(tm.gmtoff, -5 * 3600);
    // The text names no weekday, so the parser has to work it out from the date.
    EXPECT_EQ(tm.wday, 3);
    // 14:09:26 at five hours behind UTC is 19:09:26 UTC, hence the five hours added.
    EXPECT_EQ(Q_time_from_tm(&tm), 1675865366 + 5 * 3600);
}

TEST(Time, Iso8601) {
    TimeZone tz(kEastern);
    // An offset is subtracted: 15:39:26+01:30 is 14:09:26 UTC. Text without one is local, so
    // 09:09:26 in winter is that same moment, and a date alone means local midnight, 05:00 UTC.
    // Fractions are dropped and missing seconds count as 0, which is why 16:09+02 ends in 340, 26
    // seconds less than the others.
    struct Case {
        const char *text;
        bool ok;
        int64_t t;
    } cases[] = {
        {"2023-02-08T14:09:26Z", true, 1675865366},
        {"2023-02-08t14:09:26z", true, 1675865366},
        {"20230208T140926Z", true, 1675865366},
        {"2023-02-08T14:09:26.999Z", true, 1675865366},
        {"2023-02-08T15:39:26+01:30", true, 1675865366},
        {"2023-02-08T12:09:26-0200", true, 1675865366},
        {"2023-02-08T16:09+02", true, 1675865340},
        {" 2023-02-08T09:09:26 ", true, 1675865366}, // local (EST)
        {"2023-02-08 09:09:26", true, 1675865366},
        {"2023-07-10T10:40:00", true, 1689000000}, // local (EDT)
        {"2023-02-08", true, 1675832400},          // local midnight
        {"2023-02-30", false, 0},
        {"2023-13-01", false, 0},
        {"2023-02-08T24:00:00Z", false, 0},
        {"2023-02-08T14:60Z", false, 0},
        {"2023-02-08T14:09:26+25:00", false, 0},
        {"2023-02-08T14:09:26Zjunk", false, 0},
        {"2023-02-08T14", false, 0},
        {"2023-2-8", false, 0},
        {"2023-02-08T14:09:26.Z", false, 0},
        {"", false, 0},
        {"yesterday", false, 0},
    };
    for (const auto &c : cases) {
        // No accepted case expects this value, so a call that reports success without storing a
        // time is caught.
        int64_t t = -7;
        EXPECT_EQ(Q_time_from_str(c.text, &t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t, c.t) << c.text;
        }
    }
}

} // namespace
