// Calendar arithmetic, formatting and parsing of times.  UTC conversion is
// plain arithmetic (proleptic Gregorian calendar); local time goes through
// the C library's zone data.  Names are English whatever the locale, since
// receipts and log lines must not change with the desktop's language.
#include <corlane/time.h>

#include "cfg_util.h"

#include <cerrno>
#include <ctime>
#include <string>

using namespace corlane::cfg;

namespace {

// Converts between seconds since 1970 and calendar fields, writes fields as text and reads them
// back. UTC goes through days_from_civil() and civil_from_days(), local time through localtime_r()
// and mktime(). Q_time_to_str() expands a format with format(); Q_time_parsefmt() collects fields
// in a Parse and checks them once the whole text is read, while Q_time_from_str() reads ISO-style
// text straight to seconds. In a Q_tm_t, month counts from 1, yday from 0 and wday from Sunday as
// 0, and gmtoff is the number of seconds to subtract to reach UTC.
const char *const kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char *const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

// These bounds keep the year within 1 to 9999, so it fits four digits and an int without trouble.
constexpr int64_t kMinTime = -62135596800LL; // 0001-01-01T00:00:00Z
constexpr int64_t kMaxTime = 253402300799LL; // 9999-12-31T23:59:59Z

// Days since 1970-01-01 of a civil date (any month value carries over).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Bring the month into 1..12 first.
    int64_t mm = m - 1;
    // Division in C++ rounds toward zero, so negative months need their own branch. Month 14 gives
    // mm 13, which is one year on and February; month 0 gives mm -1, which is one year back and
    // December.
    y += mm >= 0 ? mm / 12 : -((11 - mm) / 12);
    mm = ((mm % 12) + 12) % 12;
    m = mm + 1;
    // Years are counted from March here, which puts the leap day last and keeps it from shifting
    // the other months. January and February therefore belong to the year before.
    y -= m <= 2 ? 1 : 0;
    // The Gregorian calendar repeats every 400 years, or 146097 days. Subtracting 399 first makes
    // the division round down for negative years, so yoe stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // (153 * n + 2) / 5 gives the days before the n-th month after March: 0, 31, 61 and so on. The
    // day is just added, so one past the month's end carries over.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1970-01-01 counted from 0000-03-01. For that date y is 1969, era
    // 4, yoe 369 and doy 306, so 4 * 146097 + 135080 - 719468 gives 0.
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil(), with the same 400-year eras and years that start in March.
void civil_from_days(int64_t z, int &y, int &m, int &d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The corrections take out the leap days, which would otherwise push the last days of a cycle
    // into the next year. For the last day, 146096, a plain division by 365 gives 400; the
    // corrected 145999 / 365 gives 399.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts from March, so 0 to 9 are March to December, and 10 and 11 are January and
    // February of the following calendar year, hence the added 1 below.
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

bool is_leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be within 1 to 12, as it indexes the array unchecked; callers test the month first.
int days_in_month(int y, int m) {
    static const int dm[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : dm[m - 1];
}

// Fills wday and yday from year, month and day.
void fill_derived(Q_tm_t *tm) {
    int64_t days = days_from_civil(tm->year, tm->month, tm->day);
    // days % 7 lies within -6 to 6, and adding 11 makes it positive before the last step. Day 0
    // gives 11 % 7 = 4, and day -1 gives 10 % 7 = 3, a Wednesday.
    tm->wday = static_cast<int>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    tm->yday = static_cast<int>(days - days_from_civil(tm->year, 1, 1));
}

void utc_fields(int64_t t, Q_tm_t *out) {
    std::memset(out, 0, sizeof *out);
    // Rounds down for times before 1970 so that secs stays within 0 to 86399. For t = -1 days is
    // -1 and secs 86399, which is 23:59:59 on 1969-12-31.
    int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    int64_t secs = t - days * 86400;
    civil_from_days(days, out->year, out->month, out->day);
    out->hour = static_cast<int>(secs / 3600);
    out->min = static_cast<int>(secs / 60 % 60);
    out->sec = static_cast<int>(secs % 60);
    fill_derived(out);
    std::memcpy(out->zone, "UTC", 4);
}

// width counts digits only and the sign comes on top, so -5 with width 2 gives "-05". Longer
// numbers are not cut.
void put_num(std::string &s, long long v, int width, char pad = '0') {
    std::string d = std::to_string(v < 0 ? -v : v);
    if (v < 0) {
        s += '-';
    }
    for (int i = static_cast<int>(d.size()); i < width; ++i) {
        s += pad;
    }
    s += d;
}

int hour12(int h) {
    // Hours 0 and 12 both leave 0 and show as 12; 13 shows as 1.
    int r = h % 12;
    return r == 0 ? 12 : r;
}

// Fields may come straight from a caller, so an index outside the array yields "?" instead of a
// read past its end.
const char *name_or_q(const char *const *names, int n, int i) {
    return (i >= 0 && i < n) ? names[i] : "?";
}

void format(std::string &s, const Q_tm_t *tm, const char *fmt) {
    for (const char *p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            s += *p;
            continue;
        }
        char c = p[1];
        // A '%' at the very end has no conversion letter and is written as it stands; stepping
        // over it would pass the terminator.
        if (c == '\0') {
            s += '%';
            break;
        }
        ++p;
        switch (c) {
        case 'Y':
            put_num(s, tm->year, 4);
            break;
        case 'C':
            put_num(s, tm->year / 100, 2);
            break;
        case 'y':
            // Adding 100 keeps the result within 0 to 99 for negative years too: -1 gives 99.
            put_num(s, ((tm->year % 100) + 100) % 100, 2);
            break;
        case 'm':
            put_num(s, tm->month, 2);
            break;
        case 'd':
            put_num(s, tm->day, 2);
            break;
        case 'e':
            put_num(s, tm->day, 2, ' ');
            break;
        case 'j':
            put_num(s, tm->yday + 1, 3);
            break;
        case 'H':
            put_num(s, tm->hour, 2);
            break;
        case 'k':
            put_num(s, tm->hour, 2, ' ');
            break;
        case 'I':
            put_num(s, hour12(tm->hour), 2);
            break;
        case 'l':
            put_num(s, hour12(tm->hour), 2, ' ');
            break;
        case 'M':
            put_num(s, tm->min, 2);
            break;
        case 'S':
            put_num(s, tm->sec, 2);
            break;
        case 'p':
            s += tm->hour >= 12 ? "PM" : "AM";
            break;
        case 'P':
            s += tm->hour >= 12 ? "pm" : "am";
            break;
        case 'a':
            s += std::string(name_or_q(kWeekdays, 7, tm->wday)).substr(0, 3);
            break;
        case 'A':
            s += name_or_q(kWeekdays, 7, tm->wday);
            break;
        case 'b':
        case 'h':
            s += std::string(name_or_q(kMonths, 12, tm->month - 1)).substr(0, 3);
            break;
        case 'B':
            s += name_or_q(kMonths, 12, tm->month - 1);
            break;
        case 'u':
            put_num(s, tm->wday == 0 ? 7 : tm->wday, 1);
            break;
        case 'w':
            put_num(s, tm->wday, 1);
            break;
        case 'z': {
            // The sign is written first and then removed, so an offset of -1800 gives "-0030" even
            // though its hour part is 0. 19800 gives "+0530".
            long off = tm->gmtoff;
            s += off < 0 ? '-' : '+';
            off = off < 0 ? -off : off;
            put_num(s, off / 3600, 2);
            put_num(s, off / 60 % 60, 2);
            break;
        }
        case 'Z':
            // The length is limited to the array, so a zone that fills it without a terminator is
            // not read past its end.
            s.append(tm->zone, strnlen(tm->zone, sizeof tm->zone));
            break;
        case 's':
            // gmtoff is subtracted in the conversion, so local and UTC fields of the same moment
            // give the same number.
            s += std::to_string(Q_time_from_tm(tm));
            break;
        case 'F':
            // Composite conversions call format() again with a fixed string. These strings hold
            // only simple conversions, so the nesting goes no deeper.
            format(s, tm, "%Y-%m-%d");
            break;
        case 'T':
            format(s, tm, "%H:%M:%S");
            break;
        case 'R':
            format(s, tm, "%H:%M");
            break;
        case 'D':
            format(s, tm, "%m/%d/%y");
            break;
        case 'r':
            format(s, tm, "%I:%M:%S %p");
            break;
        case 'c':
            format(s, tm, "%a %b %e %H:%M:%S %Y");
            break;
        case 'n':
            s += '\n';
            break;
        case 't':
            s += '\t';
            break;
        case '%':
            s += '%';
            break;
        default:
            // Unknown conversions are copied with their '%', so they stay visible in the output.
            s += '%';
            s += c;
            break;
        }
    }
}

// ---- parsing ----

struct Parse {
    const char *p;
    Q_tm_t tm{};
    // These flags tell a field that was read from one that is merely zero; parse_fmt() chooses its
    // checks by them.
    bool year = false, month = false, day = false, yday = false;
    bool h12 = false;
    // -1 until %p is read, then 0 for AM and 1 for PM. It is kept apart from the hour because
    // either may come first in the text.
    int pm = -1;
};

// Takes up to maxw digits but is content with one. The limit lets "%Y%m%d" split "20240131"
// without separators.
bool read_num(const char *&p, int maxw, int &out) {
    int v = 0;
    int n = 0;
    while (n < maxw && is_digit(*p)) {
        v = v * 10 + (*p - '0');
        ++p;
        ++n;
    }
    out = v;
    return n > 0;
}

// Matches a full or 3-letter English name; returns its index or -1.
int read_name(const char *&p, const char *const *names, int n) {
    for (int i = 0; i < n; ++i) {
        size_t len = std::strlen(names[i]);
        // The full name is tried before its first three letters; otherwise "March" would match as
        // "Mar" and leave "ch" to spoil the rest. The first three letters are unique within both
        // lists.
        for (size_t want : {len, size_t{3}}) {
            bool ok = true;
            for (size_t k = 0; k < want; ++k) {
                if (p[k] == '\0' || ascii_lower(p[k]) != ascii_lower(names[i][k])) {
                    ok = false;
                    break;
                }
            }
            if (ok) {
                p += want;
                return i;
            }
        }
    }
    return -1;
}

// Replaces composite conversions with their parts, so that parse_conv() needs to know only simple
// ones.
std::string expand(const char *fmt) {
    std::string r;
    for (const char *f = fmt; *f != '\0'; ++f) {
        if (*f == '%' && f[1] != '\0') {
            const char *rep = nullptr;
            switch (f[1]) {
            case 'F':
                rep = "%Y-%m-%d";
                break;
            case 'T':
                rep = "%H:%M:%S";
                break;
            case 'R':
                rep = "%H:%M";
                break;
            case 'D':
                rep = "%m/%d/%y";
                break;
            default:
                break;
            }
            if (rep != nullptr) {
                r += rep;
            } else {
                // The '%' and its letter are copied as a pair, so in "%%F" the second '%' is not
                // taken for the start of "%F".
                r += f[0];
                r += f[1];
            }
            ++f;
        } else {
            r += *f;
        }
    }
    return r;
}

bool parse_conv(Parse &st, char c) {
    // A reference, so that reading moves the position in st itself. It may have moved on failure
    // as well, but parse_fmt() then gives up the whole attempt.
    const char *&p = st.p;
    int v = 0;
    switch (c) {
    case 'Y':
        if (!read_num(p, 4, v)) {
            return false;
        }
        st.tm.year = v;
        st.year = true;
        return true;
    case 'y':
        if (!read_num(p, 2, v)) {
            return false;
        }
        // Two-digit years split at 69: 68 becomes 2068 and 69 becomes 1969.
        st.tm.year = v < 69 ? 2000 + v : 1900 + v;
        st.year = true;
        return true;
    case 'm':
        if (!read_num(p, 2, v)) {
            return false;
        }
        st.tm.month = v;
        st.month = true;
        return true;
    case 'e':
        while (is_blank(*p)) {
            ++p;
        }
        [[fallthrough]];
    case 'd':
        if (!read_num(p, 2, v)) {
            return false;
        }
        st.tm.day = v;
        st.day = true;
        return true;
    case 'j':
        if (!read_num(p, 3, v) || v < 1 || v > 366) {
            return false;
        }
        // The text counts days from 1, the field from 0.
        st.tm.yday = v - 1;
        st.yday = true;
        return true;
    case 'k':
        while (is_blank(*p)) {
            ++p;
        }
        [[fallthrough]];
    case 'H':
        if (!read_num(p, 2, v)) {
            return false;
        }
        st.tm.hour = v;
        // A 24-hour value cancels an earlier 12-hour one, and parse_fmt() then ignores AM or PM.
        st.h12 = false;
        return true;
    case 'l':
        while (is_blank(*p)) {
            ++p;
        }
        [[fallthrough]];
    case 'I':
        if (!read_num(p, 2, v) || v < 1 || v > 12) {
            return false;
        }
        st.tm.hour = v;
        st.h12 = true;
        return true;
    case 'M':
        if (!read_num(p, 2, v)) {
            return false;
        }
        st.tm.min = v;
        return true;
    case 'S':
        if (!read_num(p, 2, v)) {
            return false;
        }
        st.tm.sec = v;
        return true;
    case 'p':
    case 'P':
        if ((ascii_lower(p[0]) == 'a' || ascii_lower(p[0]) == 'p') && ascii_lower(p[1]) == 'm') {
            st.pm = ascii_lower(p[0]) == 'p' ? 1 : 0;
            p += 2;
            return true;
        }
        return false;
    case 'b':
    case 'B':
    case 'h':
        v = read_name(p, kMonths, 12);
        if (v < 0) {
            return false;
        }
        st.tm.month = v + 1;
        st.month = true;
        return true;
    case 'a':
    case 'A':
        v = read_name(p, kWeekdays, 7);
        if (v < 0) {
            return false;
        }
        // The weekday is not compared with the date; once a full date is known, fill_derived()
        // replaces it.
        st.tm.wday = v;
        return true;
    case 'z': {
        if (*p == 'Z' || *p == 'z') {
            ++p;
            st.tm.gmtoff = 0;
            return true;
        }
        if (*p != '+' && *p != '-') {
            return false;
        }
        int sign = *p == '-' ? -1 : 1;
        ++p;
        int hh = 0;
        int mm = 0;
        const char *start = p;
        // read_num() would accept a single digit, so the distance moved is checked to insist on
        // two.
        if (!read_num(p, 2, hh) || p - start != 2) {
            return false;
        }
        if (*p == ':') {
            ++p;
            start = p;
            if (!read_num(p, 2, mm) || p - start != 2) {
                return false;
            }
        } else if (is_digit(*p)) {
            start = p;
            if (!read_num(p, 2, mm) || p - start != 2) {
                return false;
            }
        }
        if (hh > 23 || mm > 59) {
            return false;
        }
        // "-03:30" gives -(3 * 3600 + 30 * 60) = -12600; the sign applies to hours and minutes
        // alike.
        st.tm.gmtoff = sign * (hh * 3600L + mm * 60L);
        return true;
    }
    case 's': {
        bool neg = *p == '-';
        if (neg) {
            ++p;
        }
        int64_t t = 0;
        int n = 0;
        // Twelve digits are enough for kMaxTime and can't overflow t. Further digits are left for
        // the rest of the format to match.
        while (is_digit(*p) && n < 12) {
            t = t * 10 + (*p - '0');
            ++p;
            ++n;
        }
        if (n == 0) {
            return false;
        }
        t = neg ? -t : t;
        if (t < kMinTime || t > kMaxTime) {
            return false;
        }
        // Replaces all fields, those read earlier included, with the UTC fields of that time.
        utc_fields(t, &st.tm);
        st.tm.zone[0] = '\0';
        st.year = st.month = st.day = true;
        return true;
    }
    case 'n':
    case 't':
        while (is_space(*p)) {
            ++p;
        }
        return true;
    case '%':
        if (*p != '%') {
            return false;
        }
        ++p;
        return true;
    default:
        return false;
    }
}

bool parse_fmt(const char *text, const char *fmt, Q_tm_t *out) {
    Parse st{text};
    std::string f = expand(fmt);
    for (size_t i = 0; i < f.size(); ++i) {
        char c = f[i];
        if (is_space(c)) {
            // A blank in the format matches any run of white space in the text, or none at all.
            while (is_space(*st.p)) {
                ++st.p;
            }
            continue;
        }
        if (c == '%' && i + 1 < f.size()) {
            if (!parse_conv(st, f[++i])) {
                return false;
            }
            continue;
        }
        // At the end of the text *st.p is '\0', which does not match the literal, so a text that
        // is too short fails here without being read further.
        if (*st.p != c) {
            return false;
        }
        ++st.p;
    }
    while (is_space(*st.p)) {
        ++st.p;
    }
    if (*st.p != '\0') {
        return false;
    }
    Q_tm_t &tm = st.tm;
    if (st.h12) {
        // Done after the whole text is read, since %p may stand before %I. 12 AM gives 0, 12 PM
        // gives 12 and 1 PM gives 13; without %p the hour counts as AM.
        tm.hour = tm.hour % 12 + (st.pm == 1 ? 12 : 0);
    }
    // The day of the year decides the date only if neither month nor day was read. Day 60 is
    // stored as 59 and gives February 29 in 2024 but March 1 in 2023; day 366 passes only in leap
    // years.
    if (st.year && st.yday && !st.month && !st.day) {
        if (tm.yday >= (is_leap(tm.year) ? 366 : 365)) {
            return false;
        }
        civil_from_days(days_from_civil(tm.year, 1, 1) + tm.yday, tm.year, tm.month, tm.day);
        st.month = st.day = true;
    }
    // Must come before the day check, because days_in_month() indexes by month.
    if (st.month && (tm.month < 1 || tm.month > 12)) {
        return false;
    }
    if (st.day) {
        // Without a year, the leap year 2000 stands in so that February 29 is accepted; without a
        // month the limit is 31.
        int limit = st.month ? days_in_month(st.year ? tm.year : 2000, tm.month) : 31;
        if (tm.day < 1 || tm.day > limit) {
            return false;
        }
    }
    // Upper bounds suffice since the reader yields no negative numbers. Second 60 is let through
    // for leap seconds, unlike in parse_iso().
    if (tm.hour > 23 || tm.min > 59 || tm.sec > 60) {
        return false;
    }
    if (st.year && st.month && st.day) {
        fill_derived(&tm);
    }
    *out = tm;
    return true;
}

// Reads exactly n digits.
bool digits(const char *&p, int n, int &out) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (!is_digit(p[i])) {
            return false;
        }
        v = v * 10 + (p[i] - '0');
    }
    p += n;
    out = v;
    return true;
}

bool parse_iso(const char *text, int64_t *out) {
    const char *p = text;
    while (is_space(*p)) {
        ++p;
    }
    Q_tm_t tm{};
    if (!digits(p, 4, tm.year)) {
        return false;
    }
    // The first separator fixes the style of the date: "2024-01-31" and "20240131" are read, but
    // "2024-0131" is refused.
    bool ext = *p == '-';
    if (ext) {
        ++p;
    }
    if (!digits(p, 2, tm.month) || (ext && *p++ != '-') || !digits(p, 2, tm.day)) {
        return false;
    }
    if (tm.year < 1 || tm.month < 1 || tm.month > 12 || tm.day < 1 ||
        tm.day > days_in_month(tm.year, tm.month)) {
        return false;
    }
    bool has_zone = false;
    long off = 0;
    // A space starts a time only if a digit follows; otherwise it is trailing white space, skipped
    // further down.
    if (*p == 'T' || *p == 't' || (*p == ' ' && is_digit(p[1]))) {
        ++p;
        if (!digits(p, 2, tm.hour)) {
            return false;
        }
        bool text = *p == ':';
        if (text) {
            ++p;
        }
        if (!digits(p, 2, tm.min)) {
            return false;
        }
        // Seconds are optional but must keep the style of the minutes. In "12:3045" the "45" is
        // left over and makes the check for the end of the text fail.
        if ((text && *p == ':') || (!text && is_digit(*p))) {
            if (text) {
                ++p;
            }
            if (!digits(p, 2, tm.sec)) {
                return false;
            }
            // Fractions are checked for at least one digit and then dropped, not rounded: 59.9
            // counts as 59.
            if (*p == '.' || *p == ',') {
                ++p;
                if (!is_digit(*p)) {
                    return false;
                }
                while (is_digit(*p)) {
                    ++p;
                }
            }
        }
        if (tm.hour > 23 || tm.min > 59 || tm.sec > 59) {
            return false;
        }
        if (*p == 'Z' || *p == 'z') {
            ++p;
            has_zone = true;
        } else if (*p == '+' || *p == '-') {
            int sign = *p == '-' ? -1 : 1;
            ++p;
            int hh = 0;
            int mm = 0;
            if (!digits(p, 2, hh)) {
                return false;
            }
            if (*p == ':') {
                ++p;
                if (!digits(p, 2, mm)) {
                    return false;
                }
            } else if (is_digit(*p) && !digits(p, 2, mm)) {
                return false;
            }
            if (hh > 23 || mm > 59) {
                return false;
            }
            off = sign * (hh * 3600L + mm * 60L);
            has_zone = true;
        }
    }
    while (is_space(*p)) {
        ++p;
    }
    if (*p != '\0') {
        return false;
    }
    // With an offset the result is fixed: "2024-01-31T12:00+02:00" is 10:00 UTC. Without one the
    // text is local time, and a date alone means local midnight.
    if (has_zone) {
        tm.gmtoff = off;
        *out = Q_time_from_tm(&tm);
        return true;
    }
    return Q_time_from_localtm(&tm, out);
}

} // namespace

extern "C" {

Q_API bool Q_time_toutc(int64_t t, Q_tm_t *out) {
    if (out == nullptr) {
        return false;
    }
    if (t < kMinTime || t > kMaxTime) {
        // The fields are cleared on failure too, so the caller does not go on with old values.
        std::memset(out, 0, sizeof *out);
        return false;
    }
    utc_fields(t, out);
    return true;
}

Q_API bool Q_time_tolocal(int64_t t, Q_tm_t *out) {
    if (out == nullptr) {
        return false;
    }
    std::memset(out, 0, sizeof *out);
    if (t < kMinTime || t > kMaxTime) {
        return false;
    }
    // localtime_r(), unlike localtime(), need not look at the TZ setting itself, so it is loaded
    // first.
    tzset();
    time_t tt = static_cast<time_t>(t);
    struct tm lt {};
    if (localtime_r(&tt, &lt) == nullptr) {
        return false;
    }
    // struct tm counts years from 1900 and months from 0, unlike Q_tm_t.
    out->year = lt.tm_year + 1900;
    out->month = lt.tm_mon + 1;
    out->day = lt.tm_mday;
    out->hour = lt.tm_hour;
    out->min = lt.tm_min;
    out->sec = lt.tm_sec;
    out->wday = lt.tm_wday;
    out->yday = lt.tm_yday;
    out->isdst = lt.tm_isdst > 0 ? 1 : 0;
    out->gmtoff = lt.tm_gmtoff;
    if (lt.tm_zone != nullptr) {
        // Copies one byte less than the array holds; the memset above has already put the
        // terminator in the last one.
        std::strncpy(out->zone, lt.tm_zone, sizeof out->zone - 1);
    }
    return true;
}

Q_API int64_t Q_time_from_tm(const Q_tm_t *tm) {
    if (tm == nullptr) {
        return 0;
    }
    int64_t days = days_from_civil(tm->year, tm->month, tm->day);
    // No range is checked: hour 25 simply runs into the next day. The 64-bit constants keep the
    // products from overflowing an int. A null tm gives 0, which is also the value of
    // 1970-01-01T00:00:00Z.
    return days * 86400 + tm->hour * 3600LL + tm->min * 60LL + tm->sec - tm->gmtoff;
}

Q_API bool Q_time_from_localtm(const Q_tm_t *tm, int64_t *out) {
    if (tm == nullptr || out == nullptr || tm->year < 1 || tm->year > 9999) {
        return false;
    }
    tzset();
    struct tm lt {};
    lt.tm_year = tm->year - 1900;
    lt.tm_mon = tm->month - 1;
    lt.tm_mday = tm->day;
    lt.tm_hour = tm->hour;
    lt.tm_min = tm->min;
    lt.tm_sec = tm->sec;
    // -1 leaves it to mktime() to find out whether summer time applies; the isdst, gmtoff and zone
    // of tm are not read.
    lt.tm_isdst = -1;
    // -1 is also a valid result, one second before 1970 in UTC, so it counts as an error only if
    // errno was set. Clearing errno first keeps an older value from being mistaken for one.
    errno = 0;
    time_t t = mktime(&lt);
    if (t == static_cast<time_t>(-1) && errno != 0) {
        return false;
    }
    *out = static_cast<int64_t>(t);
    return true;
}

Q_API size_t Q_time_to_str(const Q_tm_t *tm, const char *fmt, char *buf, size_t size) {
    try {
        std::string s;
        if (tm != nullptr && fmt != nullptr) {
            format(s, tm, fmt);
        }
        if (buf != nullptr && size > 0) {
            // Cuts the text to fit with its terminator, but the full length is returned: 10
            // characters into a buffer of 8 store 7 and return 10. A result of size or more thus
            // means cut text, and a null buf just measures.
            size_t n = s.size() < size ? s.size() : size - 1;
            std::memcpy(buf, s.data(), n);
            buf[n] = '\0';
        }
        return s.size();
    } catch (...) {
        if (buf != nullptr && size > 0) {
            buf[0] = '\0';
        }
        return 0;
    }
}

Q_API bool Q_time_parsefmt(const char *text, const char *fmt, Q_tm_t *out) {
    if (out == nullptr) {
        return false;
    }
    // Parsing goes into a local copy, so out changes only once the outcome is known.
    Q_tm_t tm{};
    bool ok = false;
    try {
        ok = text != nullptr && fmt != nullptr && parse_fmt(text, fmt, &tm);
    } catch (...) {
        ok = false;
    }
    // Every byte is cleared on failure, so that no field keeps a stale value.
    if (ok) {
        *out = tm;
    } else {
        std::memset(out, 0, sizeof *out);
    }
    return ok;
}

Q_API bool Q_time_from_str(const char *text, int64_t *out) {
    if (text == nullptr || out == nullptr) {
        return false;
    }
    try {
        // *out is written only on success, so the caller's value survives a failed parse.
        return parse_iso(text, out);
    } catch (...) {
        return false;
    }
}

} // extern "C"
