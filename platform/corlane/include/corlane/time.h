/* Broken-down time, formatting and parsing.
 *
 * Time values are seconds since the Unix epoch as read from the one clock
 * (corlane/clock.h).  Q_tm_t holds calendar fields in natural units: the full
 * year, month 1..12, day 1..31.  Local time follows the process's time zone
 * (the TZ variable, else the system's zone).
 *
 * Formatting and parsing do not depend on the C locale: month and weekday
 * names are always English.
 */
#ifndef CORLANE_TIME_H
#define CORLANE_TIME_H

#include <corlane/clock.h>
#include <corlane/common.h>

Q_BEGIN_DECLS

typedef struct Q_tm {
    int year;      /* e.g. 2023 */
    int month;     /* 1..12 */
    int day;       /* 1..31 */
    int hour;      /* 0..23 */
    int min;       /* 0..59 */
    int sec;       /* 0..60 */
    int wday;      /* 0 Sunday .. 6 Saturday */
    int yday;      /* 0..365, days since 1 January */
    int isdst;     /* 1 daylight saving time, 0 not or unknown */
    long gmtoff;   /* seconds east of UTC of the fields' zone */
    char zone[16]; /* zone abbreviation ("UTC", "CET", ...) or "" */
} Q_tm_t;

/* The time t in UTC / in local time.  False (and *out all zero) when t is out
 * of the supported range (years 1 to 9999). */
Q_API bool Q_time_toutc(int64_t t, Q_tm_t *out);
Q_API bool Q_time_tolocal(int64_t t, Q_tm_t *out);

/* Seconds since the epoch of the fields read as a wall-clock time at the
 * offset tm->gmtoff (so a UTC Q_tm_t gives back its time).  Out-of-range
 * fields carry over (month 13 is January of the next year). */
Q_API int64_t Q_time_from_tm(const Q_tm_t *tm);
/* The same for fields read as local wall-clock time (gmtoff, wday and yday
 * are ignored; an ambiguous or skipped local time at a daylight saving change
 * is resolved as the system does).  False when it cannot be represented. */
Q_API bool Q_time_from_localtm(const Q_tm_t *tm, int64_t *out);

/* Formats tm like strftime into buf, always NUL-terminated when size > 0.
 * Returns the length of the full text (as snprintf: a result >= size means
 * the text was cut).  Conversions:
 *   %Y year, %C century, %y 2-digit year, %m month, %d day, %e day padded
 *   with a blank, %j day of year 001..366, %H hour, %k hour blank-padded,
 *   %I 12-hour, %l 12-hour blank-padded, %M minute, %S second, %p AM/PM,
 *   %P am/pm, %a %A %b %B %h English weekday and month names, %u weekday
 *   1..7 (Monday 1), %w weekday 0..6, %z +hhmm, %Z zone abbreviation,
 *   %s seconds since the epoch, %F %Y-%m-%d, %T %H:%M:%S, %R %H:%M,
 *   %D %m/%d/%y, %r %I:%M:%S %p, %c "%a %b %e %H:%M:%S %Y", %n newline,
 *   %t tab, %% percent.
 * Any other conversion is copied unchanged ("%q" stays "%q").  Fields are
 * printed as they are, so an all-zero tm prints zeros ("00/00/00"). */
Q_API size_t Q_time_to_str(const Q_tm_t *tm, const char *fmt, char *buf, size_t size);

/* Parses text with a strptime-like pattern.  Numeric conversions read at most
 * their field's width (so "%m%d%y%H%M%S" reads "020823140926"): %Y 4 digits,
 * %j 3, the others 2 (%y 00..68 is 2000..2068, 69..99 is 1969..1999).  Also
 * %e %k %l (leading blank allowed), %I with %p, %b %B %h %a %A (English
 * names, any case, full or 3-letter), %z (Z, +hh, +hhmm, +hh:mm), %s, %F %T
 * %R %D, %n %t and blanks (any run of white space, also none), %%.  Other
 * pattern characters must match exactly.  Only trailing white space may
 * follow.  Fields are checked (month 1..12, day within the month, hour
 * 0..23, minute 0..59, second 0..60); wday and yday are filled when year,
 * month and day are known; gmtoff comes from %z (else 0).  No zone
 * conversion is done.  On failure false is returned and every field of *out
 * is zero. */
Q_API bool Q_time_parsefmt(const char *text, const char *fmt, Q_tm_t *out);

/* Parses an ISO-8601 date and time into seconds since the epoch:
 *   YYYY-MM-DD or YYYYMMDD, optionally followed by 'T' (or 't' or one blank)
 *   and hh:mm, hh:mm:ss, hhmm or hhmmss, with an optional fraction (".123" or
 *   ",123", dropped), and an optional zone: Z, +hh, +hhmm or +hh:mm.
 * A time without a zone, and a date alone (midnight), are local time.
 * Surrounding white space is allowed.  False for anything else, including
 * impossible dates (2023-02-30) and hour 24. */
Q_API bool Q_time_from_str(const char *text, int64_t *out);

Q_END_DECLS

#endif
