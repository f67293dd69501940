/* The brake on password guessing.
 *
 * Every check of a caller's credentials (the payment server's answer to a
 * request that carries them, or the local check against the stored hash)
 * is let through here first.  Failed checks are counted per peer (a program
 * of this machine by its account, another machine by its address) and per
 * user name (or API key id), and each failure makes the next check of that
 * peer wait longer: 1 s after the first, doubling up to 30 s.  While a
 * peer's wait runs no check of it is made at all, whatever it sends, so that
 * many connections at once gain nothing.  A peer with failures of its own is
 * held to the user name's wait too (guessing one name from many peers is
 * slowed as one), but a peer without failures never is: the merchant's own
 * clerk at another till is checked at once with the right password while a
 * neighbour guesses.  A peer without failures has at most eight checks out
 * at a time (a check a transaction's own later requests need not repeat).  Failures are forgotten 15 minutes
 * after the last one; a check that passes lets the next one through at once but does not wipe the count (a
 * known password of one's own does not buy new guesses).
 *
 * This holds for every peer, allow-listed or not: the deny list's limits
 * ban peers, this only slows them.  Times are monotonic milliseconds given
 * by the caller.  Thread-safe. */
#ifndef ORDANEL_CORE_AUTH_BRAKE_H
#define ORDANEL_CORE_AUTH_BRAKE_H

#include <cstdint>
#include <string>

enum { O_AUTH_UNDECIDED = 0, O_AUTH_PASSED = 1, O_AUTH_FAILED = 2 };

/* The wait after failures failed checks (0 for none). */
int64_t o_auth_brake_delay_ms(int failures);

/* 0 when a check of name from peer may run now (it is then counted as out
 * until o_auth_brake_done, and *name_held says whether the name's wait held
 * it too); else the milliseconds until it should be asked again.  An empty
 * peer (a request of the service itself) is never held. */
int64_t o_auth_brake_admit(const std::string &peer, const std::string &name, int64_t now_ms, bool *name_held);

/* The end of a check o_auth_brake_admit let through (name_held as it said):
 * O_AUTH_FAILED counts a failure for the peer and the name; O_AUTH_PASSED
 * and O_AUTH_UNDECIDED (no answer came) release what the check held. */
void o_auth_brake_done(const std::string &peer, const std::string &name, bool name_held, int outcome,
                       int64_t now_ms);

/* Forgets everything (start-up, tests). */
void o_auth_brake_reset(void);

#endif
