// Password hashes (PBKDF2-HMAC-SHA256), SHA-256, HMAC-SHA256 and
// constant-time comparison.
#include "core/crypto.h"

#include "core/logging.h"
#include "core/shared.h"
#include "core/util.h"

#include <corlane/codec.h>
#include <corlane/dict.h>
#include <corlane/rand.h>
#include <corlane/text.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Only new records use this length. Verification takes the salt's length from the record, so
// changing it leaves stored hashes valid.
constexpr size_t kSaltLen = 16;
// Size of both the hash written to a record and the digest derived to check one. Changing it would
// make every stored hash of the old length fail verification.
constexpr size_t kHashLen = 32;

using ordanel::util::Dict;
using ordanel::util::empty_text;

// Deleter for secret buffers: unique_ptr hands it only the pointer, so the length Q_free_secret
// needs is kept here.
struct SecretFree {
    size_t len;
    void operator()(void *p) const { Q_free_secret(p, len); }
};

bool derive(const char *password, const unsigned char *salt, size_t saltlen, unsigned long long iter,
            unsigned char *out, size_t outlen) {
    // OpenSSL takes the count as an int, so a larger one would not survive the cast below.
    // Generation and verification both pass through this clamp: a record saying 3000000000 is
    // derived with 2147483647 both times and still matches.
    if (iter > O_PBKDF2_MAX_ITER) {
        iter = O_PBKDF2_MAX_ITER;
    }
    return PKCS5_PBKDF2_HMAC(password, static_cast<int>(std::strlen(password)), salt,
                             static_cast<int>(saltlen), static_cast<int>(iter), EVP_sha256(),
                             static_cast<int>(outlen), out) == 1;
}

char *hex(const unsigned char *data, size_t len) {
    return Q_bincodec_encode_alloc(Q_BINCODEC_HEX, data, len, 0);
}

} // namespace

extern "C" {

// An absent setting gives the default silently; a present but unusable one also logs a warning. No
// upper limit is applied here, since derive clamps.
unsigned long long o_pbkdf2_iterations(const char *iter_setting) {
    if (iter_setting == nullptr) {
        return O_PBKDF2_DEFAULT_ITER;
    }
    uint64_t n = 0;
    if (!Q_str_to_uint64(iter_setting, &n) || n == 0) {
        o_logging_log(O_LOG_WARN, 0, O_LOGID_SYS,
                      "ordanel/password_iterations '%s' is not a positive number: using %llu iterations",
                      iter_setting, O_PBKDF2_DEFAULT_ITER);
        return O_PBKDF2_DEFAULT_ITER;
    }
    return n;
}

char *o_pbkdf2_generate_with(const char *password, const char *iter_setting) {
    if (empty_text(password)) {
        return nullptr;
    }
    // A fresh salt for each record gives two users with the same password different hashes.
    unsigned char salt[kSaltLen];
    if (!Q_rand_bytes_secure(salt, sizeof salt)) {
        return nullptr;
    }
    const unsigned long long iter = o_pbkdf2_iterations(iter_setting);
    unsigned char hash[kHashLen];
    if (!derive(password, salt, sizeof salt, iter, hash, sizeof hash)) {
        OPENSSL_cleanse(hash, sizeof hash);
        return nullptr;
    }
    Dict rec(Q_hash_dict_create(8, 75, Q_DICT_NOCASE));
    // The hex copy must be taken before the raw digest is wiped on the next line.
    std::unique_ptr<char, SecretFree> hash_hex(hex(hash, sizeof hash), SecretFree{static_cast<size_t>(-1)});
    OPENSSL_cleanse(hash, sizeof hash);
    std::unique_ptr<char, SecretFree> salt_hex(hex(salt, sizeof salt), SecretFree{static_cast<size_t>(-1)});
    if (!rec || !hash_hex || !salt_hex) {
        return nullptr;
    }
    Q_hash_dict_insert(rec.get(), "hash", hash_hex.get());
    Q_hash_dict_insert(rec.get(), "salt", salt_hex.get());
    Q_hash_dict_insert(rec.get(), "algo", "SHA256");
    // The count is stored as configured, before derive's clamp.
    Q_hash_dict_insert_fmt(rec.get(), "num_iter", "%llu", iter);
    return o_dict_serialize(rec.get());
}

char *o_pbkdf2_generate(const char *password) {
    if (empty_text(password)) {
        return nullptr;
    }
    char *setting = o_setting_get("ordanel/password_iterations");
    char *rec = o_pbkdf2_generate_with(password, setting);
    Q_free(setting);
    return rec;
}

// Any missing, undecodable or unsupported part of the record makes the answer false, the same as a
// wrong password.
bool o_pbkdf2_verify(const char *password, const char *record) {
    if (empty_text(password) || empty_text(record)) {
        return false;
    }
    Dict rec(o_dict_deserialize(record));
    if (!rec) {
        return false;
    }
    const char *hash_text = Q_hash_dict_get(rec.get(), "hash");
    const char *salt_text = Q_hash_dict_get(rec.get(), "salt");
    const char *algo = Q_hash_dict_get(rec.get(), "algo");
    const char *iter_text = Q_hash_dict_get(rec.get(), "num_iter");
    if (empty_text(hash_text) || empty_text(salt_text) || empty_text(algo) || empty_text(iter_text)) {
        return false;
    }
    size_t hash_len = 0;
    size_t salt_len = 0;
    std::unique_ptr<void, SecretFree> hash(
        Q_bincodec_decode_alloc(Q_BINCODEC_AUTO, hash_text, std::strlen(hash_text), &hash_len),
        SecretFree{0});
    std::unique_ptr<void, SecretFree> salt(
        Q_bincodec_decode_alloc(Q_BINCODEC_AUTO, salt_text, std::strlen(salt_text), &salt_len),
        SecretFree{0});
    if (!hash || !salt || hash_len == 0 || salt_len == 0) {
        return false;
    }
    // The lengths are known only once decoding has returned, so the deleters start with 0 and get
    // the real sizes here.
    hash.get_deleter().len = hash_len;
    salt.get_deleter().len = salt_len;
    uint64_t iter = 0;
    if (!Q_str_caseeq(algo, "SHA256") || !Q_str_to_uint64(iter_text, &iter) || iter == 0) {
        return false;
    }
    // The derivation always gives a whole digest; a shorter or longer stored
    // hash is refused rather than compared by its prefix.
    unsigned char derived[kHashLen];
    // When derive fails, the && skips the comparison, so an unfilled buffer is never compared. The
    // result is held in ok so that the wipe below runs on either outcome.
    bool ok = derive(password, static_cast<const unsigned char *>(salt.get()), salt_len, iter, derived,
                     sizeof derived) &&
              o_crypto_mem_equal(derived, sizeof derived, hash.get(), hash_len);
    OPENSSL_cleanse(derived, sizeof derived);
    return ok;
}

char *o_sha256(const char *text) {
    if (empty_text(text)) {
        return nullptr;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    if (EVP_Digest(text, std::strlen(text), md, &mdlen, EVP_sha256(), nullptr) != 1) {
        return nullptr;
    }
    return hex(md, mdlen);
}

char *o_hmac_sha256(const char *key, const char *message) {
    if (empty_text(key) || empty_text(message)) {
        return nullptr;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    if (HMAC(EVP_sha256(), key, static_cast<int>(std::strlen(key)),
             reinterpret_cast<const unsigned char *>(message), std::strlen(message), md, &mdlen) == nullptr) {
        return nullptr;
    }
    char *out = hex(md, mdlen);
    OPENSSL_cleanse(md, sizeof md);
    return out;
}

// A null pointer equals only another null of the same length: (NULL, 0) against a non-null pointer
// of length 0 is false.
bool o_crypto_mem_equal(const void *a, size_t alen, const void *b, size_t blen) {
    if (alen != blen || a == nullptr || b == nullptr) {
        return alen == blen && a == b;
    }
    return CRYPTO_memcmp(a, b, alen) == 0;
}

bool o_crypto_text_equal(const char *a, const char *b, bool nocase) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    const size_t alen = std::strlen(a);
    const size_t blen = std::strlen(b);
    // Leaving early here reveals only that the lengths differ, not where the texts do.
    if (alen != blen) {
        return false;
    }
    if (!nocase) {
        return CRYPTO_memcmp(a, b, alen) == 0;
    }
    // Fold both sides without branches on the data, then compare in one pass.
    unsigned char diff = 0;
    for (size_t i = 0; i < alen; i++) {
        auto ca = static_cast<unsigned char>(a[i]);
        auto cb = static_cast<unsigned char>(b[i]);
        // The unsigned subtraction wraps, so one comparison tests the whole range A to Z: '@' (64)
        // gives 255 and '[' (91) gives 26, both outside.
        const unsigned char ua = static_cast<unsigned char>(ca - 'A');
        const unsigned char ub = static_cast<unsigned char>(cb - 'A');
        // For 'C' (67) the test is 1, shifted to 32, and 67 | 32 is 99, 'c'. Other bytes get 0 and
        // stay as they are.
        ca = static_cast<unsigned char>(ca | ((ua < 26) << 5));
        cb = static_cast<unsigned char>(cb | ((ub < 26) << 5));
        // Differences accumulate without leaving the loop, so the time does not show where the
        // first mismatch is. One differing byte keeps diff non-zero to the end.
        diff = static_cast<unsigned char>(diff | (ca ^ cb));
    }
    return diff == 0;
}

} // extern "C"
