// BIN entries and the sorted, indexed list that holds them.
#ifndef PANVY_BIN_LIST_H
#define PANVY_BIN_LIST_H

#include <corlane/dict.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace panvy {

// The data dictionary of a global row, built on first use so that loading a
// large table costs no dictionary per row.  Lookups may run on several
// threads at once: the first finished dictionary wins, the others are freed.
class LazyDict {
  public:
    LazyDict() = default;
    LazyDict(LazyDict &&o) noexcept : p_(o.p_.exchange(nullptr)) {}
    LazyDict &operator=(LazyDict &&o) noexcept {
        if (this != &o) {
            reset();
            p_.store(o.p_.exchange(nullptr));
        }
        return *this;
    }
    LazyDict(const LazyDict &) = delete;
    LazyDict &operator=(const LazyDict &) = delete;
    ~LazyDict() { reset(); }
    void reset() {
        if (Q_hash_dict_t *d = p_.exchange(nullptr)) {
            Q_hash_dict_destroy(d);
        }
    }
    Q_hash_dict_t *get() const { return p_.load(std::memory_order_acquire); }
    // Installs d unless another thread was first; answers the installed one.
    Q_hash_dict_t *install(Q_hash_dict_t *d) const;

  private:
    mutable std::atomic<Q_hash_dict_t *> p_{nullptr};
};

struct BinEntry {
    uint64_t card_min = 0;
    uint64_t card_max = 0;
    uint32_t len_min = 0;
    uint32_t len_max = 0;
    uint32_t cardtype = 0;
    uint32_t pclevel = 0;
    // Global rows: the data keys of their file and the non-empty cells as
    // (key index, value).
    std::shared_ptr<const std::vector<std::string>> keys;
    std::vector<std::pair<uint32_t, std::string>> cells;
    LazyDict dict;

    bool has_data() const { return !cells.empty(); }
    // The data dictionary (NULL without data); owned by the entry.
    Q_hash_dict_t *data() const;
};

// List order: card_min ascending, card_max descending, len_min, len_max.
bool entry_before(const BinEntry &a, const BinEntry &b);
bool entry_same(const BinEntry &a, const BinEntry &b);

class BinList {
  public:
    size_t size() const { return v_.size(); }
    const BinEntry &at(size_t i) const { return v_[i]; }
    const std::vector<BinEntry> &entries() const { return v_; }
    // Adds a batch; entries equal in bounds and lengths to one present (or
    // earlier in the batch) are dropped.
    void merge(std::vector<BinEntry> &&batch);
    void clear();
    // The narrowest entry matching the account (see binranges.h), or NULL.
    const BinEntry *match(std::string_view account, bool masked) const;

  private:
    // What a search reads of entry i, kept apart from the entries so that a
    // search over a large table touches as little memory as possible.
    // maxend: the largest card_max in the implicit search subtree whose root
    // is element i (the midpoint of its slice).
    struct Node {
        uint64_t card_min;
        uint64_t card_max;
        uint64_t maxend;
        uint32_t len_min;
        uint32_t len_max;
    };
    void rebuild_index();
    std::vector<BinEntry> v_;
    std::vector<Node> idx_;
};

} // namespace panvy

#endif
