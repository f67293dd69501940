/* The admission of password checks.
 *
 * Every check of a caller's credentials (the payment server's answer to a
 * request that carries them, or the local check against the stored hash)
 * is let through here first.  Checks are counted per source: a program of
 * this machine by its account, another machine (or a terminal handing over
 * its stored credentials) by its address, an IPv6 one by its /64 (a
 * link-local one by its /64 on its link).  Nothing is counted per user name
 * or API key: a source is held for its own failures only, so that a
 * neighbour guessing as the merchant's clerk never holds the clerk.
 *
 * Known sources.  A host whose check passed (a lane's exact address, a
 * local account, a terminal's address) is known from then on, across
 * restarts (the service keeps them in its database).  A known host is its
 * own source, by its exact address, even in a /64 shared with others: only
 * its own failures hold it, never the guesses of a neighbour in its prefix
 * nor the service-wide budget below.  Any account the payment server takes
 * passes its check, so being known is cheap: the list is bounded per group
 * (an IPv4 /24, all of loopback, an IPv6 /64, one account; core/known_list.h)
 * to O_AUTH_KNOWN_PER_GROUP hosts, and to O_AUTH_KNOWN_MAX in all, past
 * which a host of a group not in the list is not taken.  A full group takes
 * a newcomer only in the place of its own least recently passed host, and
 * only once that one has not passed for O_AUTH_KNOWN_STALE_S: nobody, not
 * even a host of the lanes' own /24, pushes out a lane that keeps passing;
 * he can only take the places his group has free.  The lanes the settings
 * name (ordanel/lanes) are known whatever passed and take no place in the
 * list: on a LAN shared with others, that is where lanes belong.
 *
 * A check is charged when it starts, not when its answer is read: a check
 * whose answer never comes back to its caller (the caller hung up, the
 * transaction ended) stays counted as a failure.  Only an answer that the
 * credentials passed, or a check that was never made (the server could not
 * be reached, the user is not known here), takes the charge back.
 *
 * The rules of a source:
 *   - a source that never failed may have four checks out at once (a fifth
 *     waits for one of them to end);
 *   - after failures its next check waits 1 s after the first, doubling up
 *     to 30 s, counted from the start of the check before; while the wait
 *     runs no check of it is made at all, whatever it sends;
 *   - a check that passes lets the next one through at once but does not
 *     wipe the count (a known password of one's own buys no new guesses);
 *   - failures are forgotten 15 minutes after the last one.
 *
 * The service-wide budget: a host may have as many addresses as it likes
 * (link-local addresses need no router, a /24 is 254 sources), so the
 * checks of sources that are not known draw on one budget together, on the
 * request port, REST and the stand-alone ports alike: a burst of
 * O_AUTH_BUDGET_BURST, then one more each O_AUTH_BUDGET_EVERY_MS.  A check
 * that passes or is never made gives its share back; a failed one keeps
 * it.  While the budget is spent, checks of sources that are not known
 * wait.
 *
 * The table holds only sources with failures or checks out, at most
 * O_AUTH_BRAKE_MAX_SOURCES of them that are not known (known ones have
 * their own bound), each a record of fixed size under a source text of at
 * most O_AUTH_BRAKE_SOURCE_MAX bytes (no user name is kept).  A place is
 * given up only by a source with nothing left to count (its failures
 * forgotten, no check out): a failed source is never dropped for a new one.
 * Sources the full table cannot hold share one overflow record, charged and
 * held as one source: its failures hold all of them.  A check is settled on
 * the record it was charged to (o_auth_admit_t.charged), whatever the
 * table holds by its end.
 *
 * This holds for every source, allow-listed or not: the deny list's limits
 * ban peers, this only slows them.  Times are monotonic milliseconds given
 * by the caller.  Thread-safe. */
#ifndef ORDANEL_CORE_AUTH_BRAKE_H
#define ORDANEL_CORE_AUTH_BRAKE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

/* The end of a check: the credentials passed or failed; no answer was read
 * (the charge stays); the check was never made (the charge goes back). */
enum { O_AUTH_UNDECIDED = 0, O_AUTH_PASSED = 1, O_AUTH_FAILED = 2, O_AUTH_NOT_MADE = 3 };

#define O_AUTH_BRAKE_MAX_SOURCES 16384u
#define O_AUTH_BRAKE_SOURCE_MAX 64u
#define O_AUTH_KNOWN_MAX 4096u
#define O_AUTH_KNOWN_PER_GROUP 32u
/* A known host gives its place in a full group only after it has not
 * passed for this long (seconds). */
#define O_AUTH_KNOWN_STALE_S (7 * 24 * 60 * 60)
#define O_AUTH_BUDGET_BURST 16
#define O_AUTH_BUDGET_EVERY_MS 20000
/* The source the sources a full table cannot hold share. */
#define O_AUTH_OVERFLOW_SOURCE "(sources beyond the table)"

/* ---- source keys ---- */

/* The source a peer's address text is counted by: "address 192.0.2.7" for
 * IPv4 (an IPv4-mapped IPv6 address is its IPv4 address),
 * "address 2001:db8:1:2::/64" for IPv6, "address fe80::/64%eth0" for a
 * link-local one (its zone kept: each link is a network of its own).
 * Brackets and a zone are read; a text that is no address is its own
 * source. */
std::string o_auth_source_key(const std::string &addr);

/* The host itself (a known source is remembered by it): as
 * o_auth_source_key, but an IPv6 address whole ("address fe80::a:13%eth0"). */
std::string o_auth_host_key(const std::string &addr);

/* The source of a program of this machine, by the account owning its
 * socket. */
std::string o_auth_account_key(uint32_t uid);

/* ---- known sources ---- */

/* Whether the host (an o_auth_host_key or o_auth_account_key text) passed a
 * check: the connection places keep room for it. */
bool o_auth_known(const std::string &host);
/* The same for a peer's address text, a local account, and a terminal that
 * connected in from addr (its stored credentials passed). */
bool o_auth_known_address(const std::string &addr);
bool o_auth_known_account(uint32_t uid);
bool o_auth_known_terminal(const std::string &addr);

/* The known hosts remembered by the database, most recently passed first
 * (start-up, after the database opened): they replace those in memory,
 * under the same bounds. */
void o_auth_known_load(const std::vector<std::string> &hosts);
/* The same with the time (seconds of the wall clock) each last passed: a
 * host's place goes stale from then (the list above is taken as passed
 * now). */
void o_auth_known_load(const std::vector<std::pair<std::string, int64_t>> &hosts);
/* The wall clock of the known list in seconds (tests); NULL for the real
 * one. */
void o_auth_known_set_clock(int64_t (*now_s)(void));
/* Called outside the unit's lock with each host that becomes known (or,
 * known, passes a day or more after it was last told) and the stale hosts
 * of its group it pushed out of the list; NULL keeps them in memory only. */
typedef void (*o_auth_known_store_fn)(const std::string &host, const std::vector<std::string> &forgotten);
void o_auth_known_set_store(o_auth_known_store_fn store);
size_t o_auth_known_count(void);
/* The group a known host (or a peer key of the same form: "address <addr>",
 * "account <uid>") is bounded in: "address 192.0.2.0/24",
 * "address 127.0.0.0/8", "address 2001:db8:1:2::/64", the account itself. */
std::string o_auth_known_group(const std::string &host);
/* The lanes the merchant names (ordanel/lanes: addresses joined by ',', ';'
 * or blanks): known from now on, whatever passed.  Replaces the last list;
 * answers the words that name no single address (left out). */
std::vector<std::string> o_auth_known_set_lanes(const std::string &value);

/* ---- checks ---- */

/* The wait after failures failed checks (0 for none). */
int64_t o_auth_brake_delay_ms(int failures);

/* What o_auth_brake_admit did: the record a check let through was charged
 * to (the source, or O_AUTH_OVERFLOW_SOURCE), to be given to
 * o_auth_brake_done; for a held one, whether only the service-wide budget
 * holds it (not its source's failures). */
struct o_auth_admit_t {
    std::string charged;
    bool budget = false;
};

/* 0 when a check from source may run now: it is then charged, and its end
 * must be told with o_auth_brake_done.  Else the milliseconds until it
 * should be asked again.  An empty source (a request of the service
 * itself) is never held nor charged.  A known source is given as its
 * o_auth_host_key, any other as its o_auth_source_key. */
int64_t o_auth_brake_admit(const std::string &source, int64_t now_ms, o_auth_admit_t *how = nullptr);

/* The end (O_AUTH_*) of a check o_auth_brake_admit let through, told with
 * the record it was charged to (o_auth_admit_t.charged).  On a pass host
 * (the source when empty) becomes known. */
void o_auth_brake_done(const std::string &source, int outcome, int64_t now_ms,
                       const std::string &host = std::string());

/* The sources the table holds now (tests, reports). */
size_t o_auth_brake_sources(void);

/* The service-wide budget (tests): burst checks, then one each every_ms;
 * o_auth_brake_reset brings the defaults back. */
void o_auth_brake_set_budget(int burst, int64_t every_ms);

/* Forgets everything but the store (start-up, tests). */
void o_auth_brake_reset(void);

#endif
