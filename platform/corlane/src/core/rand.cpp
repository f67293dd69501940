// Random numbers: a 64-bit Mersenne Twister for ordinary draws, seeded from
// the operating system, and OpenSSL's generator for secrets.
#include <corlane/rand.h>

#include "util.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>
#include <new>
#include <random>

struct Q_rand {
    std::mt19937_64 gen;
};

namespace {

uint64_t system_seed() {
    uint64_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&seed), sizeof seed) != 1) {
        std::random_device rd;
        seed = (uint64_t{rd()} << 32) ^ rd();
    }
    return seed;
}

// The generator behind NULL: one per thread, each seeded from the system
// when the thread first draws, so threads never wait for each other.
uint64_t next(Q_rand_t *r) {
    if (r != nullptr) {
        return r->gen();
    }
    thread_local std::mt19937_64 own(system_seed());
    return own();
}

} // namespace

extern "C" {

Q_API Q_rand_t *Q_rand_create(uint64_t seed) {
    return corlane::guarded<Q_rand_t *>(nullptr, [&] {
        auto *r = new Q_rand;
        r->gen.seed(seed != 0 ? seed : system_seed());
        return r;
    });
}

Q_API void Q_rand_destroy(Q_rand_t *r) {
    delete r;
}

Q_API uint64_t Q_rand_u64(Q_rand_t *r) {
    return next(r);
}

Q_API uint64_t Q_rand_range(Q_rand_t *r, uint64_t lo, uint64_t hi) {
    if (hi <= lo) {
        return lo;
    }
    uint64_t span = hi - lo;
    // Reject the top partial block of the 64-bit range so that every value
    // of the span is equally likely.
    uint64_t limit = UINT64_MAX - (UINT64_MAX % span + 1) % span;
    uint64_t v;
    do {
        v = next(r);
    } while (v > limit);
    return lo + v % span;
}

Q_API void Q_rand_bytes(Q_rand_t *r, void *buf, size_t len) {
    auto *p = static_cast<unsigned char *>(buf);
    while (p != nullptr && len > 0) {
        uint64_t v = next(r);
        size_t n = len < sizeof v ? len : sizeof v;
        std::memcpy(p, &v, n);
        p += n;
        len -= n;
    }
}

Q_API bool Q_rand_bytes_secure(void *buf, size_t len) {
    if (buf == nullptr) {
        return len == 0;
    }
    auto *p = static_cast<unsigned char *>(buf);
    size_t left = len;
    while (left > 0) {
        int n = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        if (RAND_bytes(p, n) != 1) {
            OPENSSL_cleanse(buf, len);
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

} // extern "C"
