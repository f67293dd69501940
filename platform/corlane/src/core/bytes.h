// Growable byte storage that wipes every byte it lets go of, shared by
// buffers and parsers.  It keeps a NUL after the bytes so the contents can be
// read as a C string, and lives in malloc'ed memory so that it can be handed
// to a caller who frees it with Q_free.  Nothing is ever written past the
// bytes and their NUL (truncating wipes what it cuts off), so wiping those is
// wiping all: the untouched rest of a large allocation is not brought into
// memory only to be wiped.
#ifndef CORLANE_CORE_BYTES_H
#define CORLANE_CORE_BYTES_H

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace corlane {

class Bytes {
  public:
    Bytes() = default;
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    ~Bytes() { release(); }

    const uint8_t *data() const { return p_ ? p_ : reinterpret_cast<const uint8_t *>(""); }
    uint8_t *data() { return p_; }
    std::size_t size() const { return len_; }

    // Room for n bytes in all (plus the NUL).
    bool reserve(std::size_t n) {
        if (n < cap_) {
            return true;
        }
        if (n > (SIZE_MAX / 4)) {
            return false;
        }
        std::size_t cap = cap_ < 64 ? 64 : cap_;
        while (cap <= n) {
            cap *= 2;
        }
        auto *np = static_cast<uint8_t *>(std::malloc(cap));
        if (np == nullptr) {
            return false;
        }
        if (p_ != nullptr) {
            std::memcpy(np, p_, len_);
            OPENSSL_cleanse(p_, len_ + 1);
            std::free(p_);
        }
        p_ = np;
        cap_ = cap;
        p_[len_] = 0;
        return true;
    }

    bool append(const void *d, std::size_t n) {
        if (n == 0) {
            return true;
        }
        // The source may lie inside this storage (a buffer appended to
        // itself); find it again after growing.
        auto *src = static_cast<const uint8_t *>(d);
        bool inside = p_ != nullptr && src >= p_ && src < p_ + len_;
        std::size_t off = inside ? static_cast<std::size_t>(src - p_) : 0;
        if (n > SIZE_MAX / 4 || !reserve(len_ + n)) {
            return false;
        }
        if (inside) {
            src = p_ + off;
        }
        std::memmove(p_ + len_, src, n);
        len_ += n;
        p_[len_] = 0;
        return true;
    }

    bool append_fill(uint8_t byte, std::size_t n) {
        if (n == 0) {
            return true;
        }
        if (n > SIZE_MAX / 4 || !reserve(len_ + n)) {
            return false;
        }
        std::memset(p_ + len_, byte, n);
        len_ += n;
        p_[len_] = 0;
        return true;
    }

    bool insert_front(const void *d, std::size_t n) {
        if (n == 0) {
            return true;
        }
        auto *src = static_cast<const uint8_t *>(d);
        if (p_ != nullptr && src >= p_ && src < p_ + cap_) {
            Bytes copy;
            return copy.append(src, n) && insert_front(copy.data(), n);
        }
        if (n > SIZE_MAX / 4 || !reserve(len_ + n)) {
            return false;
        }
        std::memmove(p_ + n, p_, len_);
        std::memmove(p_, d, n);
        len_ += n;
        p_[len_] = 0;
        return true;
    }

    void truncate(std::size_t n) {
        if (n >= len_) {
            return;
        }
        OPENSSL_cleanse(p_ + n, len_ - n);
        len_ = n;
        p_[len_] = 0;
    }

    void drop_front(std::size_t n) {
        if (n == 0) {
            return;
        }
        if (n >= len_) {
            clear();
            return;
        }
        std::memmove(p_, p_ + n, len_ - n);
        truncate(len_ - n);
    }

    void clear() { truncate(0); }

    // Empties and, when the storage has grown past keep bytes, gives it back
    // (a buffer that once held a large message should not stay that large).
    void clear_release(std::size_t keep) {
        if (cap_ > keep) {
            release(); // wipes as clear() would
        } else {
            clear();
        }
    }

    // Hands the storage to the caller (NUL-terminated, Q_free) and empties.
    char *detach(std::size_t *len) {
        if (!reserve(len_)) {
            return nullptr;
        }
        char *out = reinterpret_cast<char *>(p_);
        if (len != nullptr) {
            *len = len_;
        }
        p_ = nullptr;
        len_ = 0;
        cap_ = 0;
        return out;
    }

  private:
    void release() {
        if (p_ != nullptr) {
            OPENSSL_cleanse(p_, len_ + 1);
            std::free(p_);
        }
        p_ = nullptr;
        len_ = cap_ = 0;
    }

    uint8_t *p_ = nullptr;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
};

} // namespace corlane

#endif
