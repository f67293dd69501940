// Encrypted dictionaries: every value AES-256-CBC under the dictionary's own
// key, with a fresh IV per insert.
#include "core/enc_dict.h"

#include "core/util.h"

#include <corlane/rand.h>
#include <corlane/text.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr size_t kKeyLen = 32;
constexpr size_t kIvLen = 16;
constexpr size_t kBlock = 16;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A byte buffer that is wiped before its memory goes back.
class SecretBytes {
  public:
    explicit SecretBytes(size_t n) : buf_(n, 0) {}
    ~SecretBytes() { OPENSSL_cleanse(buf_.data(), buf_.size()); }
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    unsigned char *data() { return buf_.data(); }
    size_t size() const { return buf_.size(); }

  private:
    std::vector<unsigned char> buf_;
};

// The cipher fetched once: handing EVP_aes_256_cbc() to every init makes
// OpenSSL look the algorithm up again under its method store's lock.
const EVP_CIPHER *cbc_cipher() {
    static EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return c;
}

// Bumped in a forked child so that no thread of it keeps drawing from the
// stream its parent also holds.
std::atomic<uint64_t> g_fork_gen{0};

void note_fork() {
    g_fork_gen.fetch_add(1, std::memory_order_relaxed);
}

// Per-thread source of dictionary keys and IVs: an AES-256-CTR keystream
// under a key drawn from OpenSSL's generator, re-keyed from its own output
// after every draw (so a later copy of the state does not give away earlier
// keys) and from OpenSSL again every kReseedDraws draws and after a fork.
// One RAND_bytes per many transactions instead of one per key and per IV,
// each of which pays OpenSSL's fork check and its locks.  Thread-local, so
// no lock; the state is wiped when the thread ends.
class KeyStream {
  public:
    KeyStream() = default;
    KeyStream(const KeyStream &) = delete;
    KeyStream &operator=(const KeyStream &) = delete;
    ~KeyStream() {
        EVP_CIPHER_CTX_free(ctx_);
        EVP_CIPHER_free(cipher_);
        OPENSSL_cleanse(key_, sizeof key_);
    }

    bool draw(unsigned char *out, size_t n) {
        if (!ready_ || draws_ >= kReseedDraws || gen_ != g_fork_gen.load(std::memory_order_relaxed)) {
            if (!seed()) {
                OPENSSL_cleanse(out, n);
                return false;
            }
        }
        ++draws_;
        unsigned char next[kKeyLen];
        if (!produce(out, n) || !produce(next, sizeof next) || !rekey(next)) {
            OPENSSL_cleanse(next, sizeof next);
            OPENSSL_cleanse(out, n);
            ready_ = false;
            return false;
        }
        OPENSSL_cleanse(next, sizeof next);
        return true;
    }

  private:
    static constexpr uint64_t kReseedDraws = 1u << 16;

    bool seed() {
        static std::once_flag once;
        std::call_once(once, [] { pthread_atfork(nullptr, nullptr, note_fork); });
        ready_ = false;
        gen_ = g_fork_gen.load(std::memory_order_relaxed);
        unsigned char fresh[kKeyLen];
        if (RAND_priv_bytes(fresh, sizeof fresh) != 1) {
            OPENSSL_cleanse(fresh, sizeof fresh);
            return false;
        }
        bool ok = rekey(fresh);
        OPENSSL_cleanse(fresh, sizeof fresh);
        draws_ = 0;
        ready_ = ok;
        return ok;
    }

    // A new key with a zero counter block: every key is used for one
    // keystream only, so the counter never repeats under a key.
    bool rekey(const unsigned char *key) {
        if (ctx_ == nullptr) {
            ctx_ = EVP_CIPHER_CTX_new();
            cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
            if (ctx_ == nullptr || cipher_ == nullptr) {
                return false;
            }
        }
        std::memcpy(key_, key, kKeyLen);
        static const unsigned char zero_iv[kIvLen] = {};
        return EVP_EncryptInit_ex(ctx_, cipher_, nullptr, key_, zero_iv) == 1;
    }

    bool produce(unsigned char *out, size_t n) {
        static const unsigned char zeros[64] = {};
        while (n > 0) {
            int chunk = static_cast<int>(n < sizeof zeros ? n : sizeof zeros);
            int got = 0;
            if (EVP_EncryptUpdate(ctx_, out, &got, zeros, chunk) != 1 || got != chunk) {
                return false;
            }
            out += chunk;
            n -= static_cast<size_t>(chunk);
        }
        return true;
    }

    EVP_CIPHER_CTX *ctx_ = nullptr;
    EVP_CIPHER *cipher_ = nullptr;
    unsigned char key_[kKeyLen] = {};
    uint64_t draws_ = 0;
    uint64_t gen_ = 0;
    bool ready_ = false;
};

bool secret_bytes(unsigned char *out, size_t n) {
    thread_local KeyStream ks;
    return ks.draw(out, n);
}

using ordanel::util::empty_text;

char *dup_secret(const char *text, size_t len) {
    char *out = static_cast<char *>(std::malloc(len + 1));
    if (out != nullptr) {
        std::memcpy(out, text, len);
        out[len] = '\0';
    }
    return out;
}

} // namespace

struct o_enc_dict {
    Q_hash_dict_t *map = nullptr;
    unsigned char key[kKeyLen] = {};
    // Drawn with the first value: most dictionaries of a request (card data,
    // credentials of a request without any) never hold one, and a key drawn
    // for nothing was a visible share of each request's cost.
    bool has_key = false;

    ~o_enc_dict() {
        Q_hash_dict_destroy(map);
        OPENSSL_cleanse(key, sizeof key);
    }
};

struct o_enc_dict_enum {
    std::vector<std::string> names;
    size_t next = 0;
};

namespace {

// IV followed by the ciphertext of the text and its NUL.
bool encrypt_value(o_enc_dict_t *d, const char *value, std::string &stored) {
    if (!d->has_key) {
        if (!secret_bytes(d->key, sizeof d->key)) {
            return false;
        }
        d->has_key = true;
    }
    const size_t n = std::strlen(value) + 1;
    std::string out(kIvLen + (n / kBlock + 1) * kBlock, '\0');
    auto *iv = reinterpret_cast<unsigned char *>(out.data());
    if (!secret_bytes(iv, kIvLen)) {
        return false;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cbc_cipher(), nullptr, d->key, iv) != 1) {
        return false;
    }
    int len1 = 0;
    int len2 = 0;
    auto *ct = iv + kIvLen;
    if (EVP_EncryptUpdate(ctx.get(), ct, &len1, reinterpret_cast<const unsigned char *>(value),
                          static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), ct + len1, &len2) != 1) {
        return false;
    }
    out.resize(kIvLen + static_cast<size_t>(len1) + static_cast<size_t>(len2));
    stored = std::move(out);
    return true;
}

// The decrypted text as a new string (Q_free_secret), NULL when the stored
// bytes are not a value of this dictionary.
char *decrypt_value(const o_enc_dict_t *d, const char *stored, size_t len) {
    if (!d->has_key || len < kIvLen + kBlock || (len - kIvLen) % kBlock != 0) {
        return nullptr;
    }
    const auto *iv = reinterpret_cast<const unsigned char *>(stored);
    const size_t ctlen = len - kIvLen;
    SecretBytes plain(ctlen + kBlock);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cbc_cipher(), nullptr, d->key, iv) != 1) {
        return nullptr;
    }
    int len1 = 0;
    int len2 = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len1, iv + kIvLen, static_cast<int>(ctlen)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + len1, &len2) != 1) {
        return nullptr;
    }
    const size_t total = static_cast<size_t>(len1) + static_cast<size_t>(len2);
    // The text ends at the decrypted NUL; a plain text without one is not ours.
    const auto *p = plain.data();
    const void *nul = std::memchr(p, '\0', total);
    if (nul == nullptr) {
        return nullptr;
    }
    return dup_secret(reinterpret_cast<const char *>(p),
                      static_cast<size_t>(static_cast<const unsigned char *>(nul) - p));
}

} // namespace

extern "C" {

o_enc_dict_t *o_enc_dict_create(void) {
    auto d = std::make_unique<o_enc_dict>();
    d->map = Q_hash_dict_create(16, 75, Q_DICT_NOCASE | Q_DICT_SECRET);
    if (d->map == nullptr) {
        return nullptr;
    }
    return d.release();
}

void o_enc_dict_destroy(o_enc_dict_t *d) {
    delete d;
}

bool o_enc_dict_insert(o_enc_dict_t *d, const char *name, const char *value) {
    if (d == nullptr || empty_text(name) || empty_text(value)) {
        return false;
    }
    std::string stored;
    if (!encrypt_value(d, value, stored)) {
        return false;
    }
    return Q_hash_dict_insert_len(d->map, name, stored.data(), stored.size());
}

bool o_enc_dict_get(const o_enc_dict_t *d, const char *name, char **out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (d == nullptr || empty_text(name)) {
        return false;
    }
    const char *stored = Q_hash_dict_get(d->map, name);
    if (stored == nullptr) {
        return false;
    }
    if (out == nullptr) {
        return true;
    }
    *out = decrypt_value(d, stored, Q_hash_dict_get_len(d->map, name));
    return *out != nullptr;
}

char *o_enc_dict_get_direct(const o_enc_dict_t *d, const char *name) {
    char *out = nullptr;
    o_enc_dict_get(d, name, &out);
    return out;
}

void o_enc_dict_remove(o_enc_dict_t *d, const char *name) {
    if (d != nullptr && !empty_text(name)) {
        Q_hash_dict_remove(d->map, name);
    }
}

size_t o_enc_dict_num_keys(const o_enc_dict_t *d) {
    return d == nullptr ? 0 : Q_hash_dict_count(d->map);
}

size_t o_enc_dict_stored_len(const o_enc_dict_t *d, const char *name) {
    if (d == nullptr || empty_text(name) || !Q_hash_dict_has(d->map, name)) {
        return 0;
    }
    return Q_hash_dict_get_len(d->map, name);
}

o_enc_dict_t *o_enc_dict_from_unenc(const Q_hash_dict_t *plain) {
    if (plain == nullptr) {
        return nullptr;
    }
    o_enc_dict_t *d = o_enc_dict_create();
    if (d == nullptr) {
        return nullptr;
    }
    const size_t n = Q_hash_dict_count(plain);
    for (size_t i = 0; i < n; i++) {
        o_enc_dict_insert(d, Q_hash_dict_key_at(plain, i), Q_hash_dict_value_at(plain, i));
    }
    return d;
}

void o_enc_dict_merge(o_enc_dict_t **dst, o_enc_dict_t *src) {
    if (dst == nullptr || src == nullptr) {
        return;
    }
    if (*dst == nullptr || o_enc_dict_num_keys(*dst) == 0) {
        o_enc_dict_destroy(*dst);
        *dst = src;
        return;
    }
    const size_t n = Q_hash_dict_count(src->map);
    for (size_t i = 0; i < n; i++) {
        const char *name = Q_hash_dict_key_at(src->map, i);
        char *value =
            decrypt_value(src, Q_hash_dict_value_at(src->map, i), Q_hash_dict_get_len(src->map, name));
        if (value != nullptr) {
            o_enc_dict_insert(*dst, name, value);
            Q_free_secret(value, static_cast<size_t>(-1));
        }
    }
    o_enc_dict_destroy(src);
}

void o_enc_dict_merge_dict(o_enc_dict_t **dst, Q_hash_dict_t *plain) {
    if (dst == nullptr) {
        Q_hash_dict_destroy(plain);
        return;
    }
    if (*dst == nullptr) {
        *dst = o_enc_dict_create();
    }
    if (plain != nullptr) {
        const size_t n = Q_hash_dict_count(plain);
        for (size_t i = 0; i < n; i++) {
            o_enc_dict_insert(*dst, Q_hash_dict_key_at(plain, i), Q_hash_dict_value_at(plain, i));
        }
    }
    Q_hash_dict_destroy(plain);
}

size_t o_enc_dict_enumerate(const o_enc_dict_t *d, o_enc_dict_enum_t **e) {
    if (e == nullptr) {
        return 0;
    }
    *e = nullptr;
    if (d == nullptr) {
        return 0;
    }
    auto en = std::make_unique<o_enc_dict_enum>();
    const size_t n = Q_hash_dict_count(d->map);
    en->names.reserve(n);
    for (size_t i = 0; i < n; i++) {
        en->names.emplace_back(Q_hash_dict_key_at(d->map, i));
    }
    std::sort(en->names.begin(), en->names.end(), [](const std::string &a, const std::string &b) {
        return Q_str_casecmp(a.c_str(), b.c_str()) < 0;
    });
    *e = en.release();
    return n;
}

bool o_enc_dict_enumerate_next(const o_enc_dict_t *d, o_enc_dict_enum_t *e, const char **name, char **value) {
    if (value != nullptr) {
        *value = nullptr;
    }
    if (e == nullptr || e->next >= e->names.size()) {
        return false;
    }
    const std::string &n = e->names[e->next++];
    if (name != nullptr) {
        *name = n.c_str();
    }
    if (value != nullptr) {
        *value = o_enc_dict_get_direct(d, n.c_str());
    }
    return true;
}

void o_enc_dict_enumerate_free(o_enc_dict_enum_t *e) {
    delete e;
}

Q_hash_dict_t *o_enc_dict_to_unenc(const o_enc_dict_t *d) {
    if (d == nullptr) {
        return nullptr;
    }
    const size_t n = Q_hash_dict_count(d->map);
    Q_hash_dict_t *plain = Q_hash_dict_create(n * 2, 75, Q_DICT_NOCASE | Q_DICT_SECRET);
    if (plain == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < n; i++) {
        const char *name = Q_hash_dict_key_at(d->map, i);
        char *value = decrypt_value(d, Q_hash_dict_value_at(d->map, i), Q_hash_dict_get_len(d->map, name));
        if (value != nullptr) {
            Q_hash_dict_insert(plain, name, value);
            Q_free_secret(value, static_cast<size_t>(-1));
        }
    }
    return plain;
}

o_enc_dict_t *o_enc_dict_duplicate(const o_enc_dict_t *d) {
    if (d == nullptr) {
        return nullptr;
    }
    o_enc_dict_t *copy = o_enc_dict_create();
    if (copy == nullptr) {
        return nullptr;
    }
    const size_t n = Q_hash_dict_count(d->map);
    for (size_t i = 0; i < n; i++) {
        const char *name = Q_hash_dict_key_at(d->map, i);
        char *value = decrypt_value(d, Q_hash_dict_value_at(d->map, i), Q_hash_dict_get_len(d->map, name));
        if (value != nullptr) {
            o_enc_dict_insert(copy, name, value);
            Q_free_secret(value, static_cast<size_t>(-1));
        }
    }
    return copy;
}

} // extern "C"
