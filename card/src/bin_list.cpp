// Nested ranges are the normal case in BIN tables (a brand's wide range with
// narrower issuer ranges inside it), so the list cannot be searched with a
// plain binary search for "an equal entry".  It is kept sorted by card_min
// and doubles as an implicit balanced search tree (the root of a slice is its
// middle element) in which every node knows the largest card_max below it.
// A query descends only into slices that can still reach the key, which
// costs O(log n) for every entry that contains the key.
#include "bin_list.h"

#include <algorithm>
#include <cstdint>

namespace panvy {

// The exchange succeeds only while the slot is still null. A losing d is destroyed here, so the
// caller must go on with the returned pointer and not with the one it passed in.
Q_hash_dict_t *LazyDict::install(Q_hash_dict_t *d) const {
    Q_hash_dict_t *expected = nullptr;
    if (p_.compare_exchange_strong(expected, d, std::memory_order_acq_rel)) {
        return d;
    }
    Q_hash_dict_destroy(d);
    // The failed exchange has stored the winner's pointer in expected.
    return expected;
}

// The dictionary is filled completely before install() publishes it, so a concurrent reader sees
// either null or a finished one. A failed creation stores nothing, and the next call tries again.
Q_hash_dict_t *BinEntry::data() const {
    if (cells.empty() || !keys) {
        return nullptr;
    }
    if (Q_hash_dict_t *d = dict.get()) {
        return d;
    }
    Q_hash_dict_t *d = Q_hash_dict_create(cells.size() * 2 + 1, 75, 0);
    if (d == nullptr) {
        return nullptr;
    }
    for (const auto &c : cells) {
        Q_hash_dict_insert_len(d, (*keys)[c.first].c_str(), c.second.data(), c.second.size());
    }
    return dict.install(d);
}

// At equal card_min the wider range sorts first. The order uses exactly the four fields that
// entry_same() compares, so equal entries end up adjacent, which std::unique in merge() relies on;
// cardtype and pclevel play no part.
bool entry_before(const BinEntry &a, const BinEntry &b) {
    if (a.card_min != b.card_min) {
        return a.card_min < b.card_min;
    }
    if (a.card_max != b.card_max) {
        return a.card_max > b.card_max;
    }
    if (a.len_min != b.len_min) {
        return a.len_min < b.len_min;
    }
    return a.len_max < b.len_max;
}

bool entry_same(const BinEntry &a, const BinEntry &b) {
    return a.card_min == b.card_min && a.card_max == b.card_max && a.len_min == b.len_min &&
           a.len_max == b.len_max;
}

void BinList::merge(std::vector<BinEntry> &&batch) {
    // The stable sort keeps equal entries in batch order, so unique() keeps the one that came
    // first.
    std::stable_sort(batch.begin(), batch.end(), entry_before);
    batch.erase(std::unique(batch.begin(), batch.end(), entry_same), batch.end());
    if (v_.empty()) {
        v_ = std::move(batch);
    } else {
        std::vector<BinEntry> out;
        out.reserve(v_.size() + batch.size());
        size_t i = 0;
        size_t j = 0;
        while (i < v_.size() || j < batch.size()) {
            // On a tie the present entry is taken first. One skip is then enough, because the
            // batch no longer holds duplicates of its own.
            if (j == batch.size() || (i < v_.size() && !entry_before(batch[j], v_[i]))) {
                if (j < batch.size() && entry_same(v_[i], batch[j])) {
                    ++j; // the entry already present stays
                }
                out.push_back(std::move(v_[i++]));
            } else {
                out.push_back(std::move(batch[j++]));
            }
        }
        v_ = std::move(out);
    }
    // idx_ mirrors v_ position by position, so each change of v_ has to be followed by a rebuild.
    rebuild_index();
}

void BinList::clear() {
    v_.clear();
    idx_.clear();
}

namespace {

template <class Node> uint64_t build(std::vector<Node> &idx, size_t lo, size_t hi) {
    if (lo >= hi) {
        return 0;
    }
    // Query::visit() must compute the midpoint in the same way, or maxend would describe a
    // different slice.
    size_t mid = lo + (hi - lo) / 2;
    uint64_t m = idx[mid].card_max;
    m = std::max(m, build(idx, lo, mid));
    m = std::max(m, build(idx, mid + 1, hi));
    idx[mid].maxend = m;
    return m;
}

template <class Node> struct Query {
    const std::vector<Node> *idx;
    uint64_t qlo;
    uint64_t qhi;
    uint32_t length;
    bool masked;
    size_t best = SIZE_MAX;
    bool best_full = false;

    void consider(size_t i) {
        const Node &e = (*idx)[i];
        if (e.card_max < qlo || length < e.len_min || length > e.len_max) {
            return;
        }
        // An unmasked query has qlo equal to qhi, so an entry that contains the key is always
        // full.
        bool full = e.card_min <= qlo && e.card_max >= qhi;
        if (best != SIZE_MAX) {
            const Node &b = (*idx)[best];
            // For a masked account, covering all 10000 possible keys counts more than being
            // narrow. With 411111, the range 4000000000-4999999999 beats 4111110000-4111110999.
            if (masked && best_full != full) {
                if (best_full) {
                    return;
                }
            } else {
                uint64_t w = e.card_max - e.card_min;
                uint64_t bw = b.card_max - b.card_min;
                if (w > bw) {
                    return;
                }
                if (w == bw && (e.len_max - e.len_min) >= (b.len_max - b.len_min)) {
                    return; // ties keep the earlier entry
                }
            }
        }
        best = i;
        best_full = full;
    }

    // The walk is in list order: it recurses to the left and loops to the right. Once card_min
    // exceeds qhi, everything further right starts later still, so the walk can stop.
    void visit(size_t lo, size_t hi) {
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            if ((*idx)[mid].maxend < qlo) {
                return;
            }
            visit(lo, mid);
            if ((*idx)[mid].card_min > qhi) {
                return;
            }
            consider(mid);
            lo = mid + 1;
        }
    }
};

} // namespace

void BinList::rebuild_index() {
    idx_.resize(v_.size());
    for (size_t i = 0; i < v_.size(); ++i) {
        idx_[i] = Node{v_[i].card_min, v_[i].card_max, 0, v_[i].len_min, v_[i].len_max};
    }
    build(idx_, 0, idx_.size());
}

const BinEntry *BinList::match(std::string_view account, bool masked) const {
    if (v_.empty()) {
        return nullptr;
    }
    Query<Node> q;
    q.idx = &idx_;
    q.masked = masked;
    q.length = account.size() > 1000 ? 1000 : static_cast<uint32_t>(account.size());
    uint64_t key = 0;
    if (masked) {
        if (account.size() < 6) {
            return nullptr;
        }
        for (size_t i = 0; i < 6; ++i) {
            char c = account[i];
            if (c < '0' || c > '9') {
                return nullptr;
            }
            key = key * 10 + static_cast<uint64_t>(c - '0');
        }
        // Six visible digits stand for every ten-digit key they can begin: 411111 gives 4111110000
        // to 4111119999.
        q.qlo = key * 10000;
        q.qhi = q.qlo + 9999;
    } else {
        // Only the first ten digits form the key, and a shorter account is padded with zeros: 4111
        // becomes 4111000000. The length test still uses the real length.
        for (size_t i = 0; i < 10; ++i) {
            char c = i < account.size() ? account[i] : '0';
            if (c < '0' || c > '9') {
                return nullptr;
            }
            key = key * 10 + static_cast<uint64_t>(c - '0');
        }
        q.qlo = key;
        q.qhi = key;
    }
    q.visit(0, idx_.size());
    return q.best == SIZE_MAX ? nullptr : &v_[q.best];
}

} // namespace panvy
