/* Random numbers: the one source of randomness of the system.
 *
 * Q_rand_t is a fast generator (not for secrets).  Created with seed 0 it is
 * seeded from the operating system's random source, so two runs differ; a
 * non-zero seed gives a repeatable sequence (tests).  Every call that takes
 * a Q_rand_t also accepts NULL, meaning the calling thread's own generator
 * (seeded from the system on the thread's first draw; no lock, so threads
 * never wait for each other).  A Q_rand_t of one's own is not locked.
 *
 * Draws that guard a secret (keys, salts, nonces, session ids) use
 * Q_rand_bytes_secure, which reads OpenSSL's RAND_bytes.
 */
#ifndef CORLANE_RAND_H
#define CORLANE_RAND_H

#include <corlane/common.h>

Q_BEGIN_DECLS

typedef struct Q_rand Q_rand_t;

Q_API Q_rand_t *Q_rand_create(uint64_t seed);
Q_API void Q_rand_destroy(Q_rand_t *r);

Q_API uint64_t Q_rand_u64(Q_rand_t *r);
/* Uniform in [lo, hi): from lo up to but excluding hi, without modulo bias.
 * lo when hi <= lo.  Q_rand_range(r, 0, 1ull << 63) draws 0 .. 2^63 - 1. */
Q_API uint64_t Q_rand_range(Q_rand_t *r, uint64_t lo, uint64_t hi);
/* Fills buf with len bytes from the fast generator. */
Q_API void Q_rand_bytes(Q_rand_t *r, void *buf, size_t len);
/* Fills buf with len bytes from OpenSSL's RAND_bytes; false when the
 * source fails (buf is then wiped). */
Q_API bool Q_rand_bytes_secure(void *buf, size_t len);

Q_END_DECLS

#endif
