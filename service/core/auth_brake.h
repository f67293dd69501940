/* The brake on password guessing.
 *
 * Every check of a caller's credentials (the payment server's answer to a
 * request that carries them, or the local check against the stored hash)
 * is let through here first.  Checks are counted per source: a program of
 * this machine by its account, another machine (or a terminal handing over
 * its stored credentials) by its address, an IPv6 one by its /64.  Nothing
 * is counted per user name or API key: a source is held for its own
 * failures only, so that a neighbour guessing as the merchant's clerk never
 * holds the clerk.
 *
 * A check is charged when it starts, not when its answer is read: a check
 * whose answer never comes back to its caller (the caller hung up, the
 * transaction ended) stays counted as a failure.  Only an answer that the
 * credentials passed, or a check that was never made (the server could not
 * be reached, the user is not known here), takes the charge back.
 *
 * The rules:
 *   - a source that never failed is never held: it may have four checks
 *     out at once (a fifth waits for one of them to end);
 *   - after failures its next check waits 1 s after the first, doubling up
 *     to 30 s, counted from the start of the check before; while the wait
 *     runs no check of it is made at all, whatever it sends;
 *   - a check that passes lets the next one through at once but does not
 *     wipe the count (a known password of one's own buys no new guesses);
 *   - failures are forgotten 15 minutes after the last one.
 *
 * The table holds only sources with failures or checks out, at most
 * O_AUTH_BRAKE_MAX_SOURCES of them, each a record of fixed size under a
 * source text of at most O_AUTH_BRAKE_SOURCE_MAX bytes (no user name is
 * kept).  When it is full the source touched least recently gives its place
 * up: a full table never holds a source that has not failed.
 *
 * This holds for every source, allow-listed or not: the deny list's limits
 * ban peers, this only slows them.  Times are monotonic milliseconds given
 * by the caller.  Thread-safe. */
#ifndef ORDANEL_CORE_AUTH_BRAKE_H
#define ORDANEL_CORE_AUTH_BRAKE_H

#include <cstddef>
#include <cstdint>
#include <string>

/* The end of a check: the credentials passed or failed; no answer was read
 * (the charge stays); the check was never made (the charge goes back). */
enum { O_AUTH_UNDECIDED = 0, O_AUTH_PASSED = 1, O_AUTH_FAILED = 2, O_AUTH_NOT_MADE = 3 };

#define O_AUTH_BRAKE_MAX_SOURCES 16384u
#define O_AUTH_BRAKE_SOURCE_MAX 64u

/* The wait after failures failed checks (0 for none). */
int64_t o_auth_brake_delay_ms(int failures);

/* 0 when a check from source may run now: it is then charged, and its end
 * must be told with o_auth_brake_done.  Else the milliseconds until it
 * should be asked again.  An empty source (a request of the service
 * itself) is never held nor charged. */
int64_t o_auth_brake_admit(const std::string &source, int64_t now_ms);

/* The end (O_AUTH_*) of a check o_auth_brake_admit let through. */
void o_auth_brake_done(const std::string &source, int outcome, int64_t now_ms);

/* The sources the table holds now (tests, reports). */
size_t o_auth_brake_sources(void);

/* Forgets everything (start-up, tests). */
void o_auth_brake_reset(void);

#endif
