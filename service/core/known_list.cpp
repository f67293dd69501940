/* A bounded list of hosts that passed a check (see the header). */
#include "core/known_list.h"

namespace {

// How often a known entry's time is written down again while it keeps
// passing.
constexpr int64_t kRewriteS = 24 * 60 * 60;

} // namespace

bool KnownList::note_in(const std::string &key, const std::string &key_group, int64_t now_s,
                        std::vector<std::string> *forgotten) {
    auto found = entries_.find(key);
    if (found != entries_.end()) {
        Order &order = groups_[found->second.group].order;
        order.splice(order.begin(), order, found->second.pos);
        found->second.passed_s = now_s;
        if (now_s - found->second.written_s < kRewriteS) {
            return false;
        }
        found->second.written_s = now_s;
        return true;
    }
    if (per_group_ == 0 || total_ == 0) {
        return false;
    }
    std::string group = key_group;
    auto g = groups_.find(group);
    if (g == groups_.end() && entries_.size() >= total_) {
        // Room is only ever made within a group: a full list takes no new
        // group rather than forget another's entry.
        return false;
    }
    if (g != groups_.end()) {
        Order &order = g->second.order;
        if (order.size() >= per_group_ || entries_.size() >= total_) {
            // Only an entry that has not passed for a long time gives its
            // place: one that keeps passing is a lane in use.
            const std::string &oldest = order.back();
            if (now_s - entries_[oldest].passed_s < stale_s_) {
                return false;
            }
            if (forgotten != nullptr) {
                forgotten->push_back(oldest);
            }
            entries_.erase(oldest);
            order.pop_back();
        }
    } else {
        g = groups_.emplace(group, Group{}).first;
    }
    Order &order = g->second.order;
    order.push_front(key);
    entries_[key] = Entry{order.begin(), std::move(group), now_s, now_s};
    return true;
}

void KnownList::load(const std::vector<std::pair<std::string, int64_t>> &keys) {
    std::vector<Stored> stored;
    stored.reserve(keys.size());
    for (const auto &[key, passed_s] : keys) {
        stored.push_back({key, group_of_ != nullptr ? group_of_(key) : key, passed_s});
    }
    load_in(stored);
}

void KnownList::load_in(const std::vector<Stored> &keys) {
    clear();
    for (const Stored &k : keys) {
        const std::string &key = k.key;
        const int64_t passed_s = k.passed_s;
        if (key.empty() || contains(key)) {
            continue;
        }
        std::string group = k.group;
        auto g = groups_.find(group);
        if (g != groups_.end() && g->second.order.size() >= per_group_) {
            // Older than the ones its group keeps already.
            continue;
        }
        if (entries_.size() >= total_ || per_group_ == 0) {
            break;
        }
        Order &order = groups_[group].order;
        order.push_back(key);
        entries_[key] = Entry{std::prev(order.end()), std::move(group), passed_s, passed_s};
    }
}

void KnownList::clear() {
    entries_.clear();
    groups_.clear();
}
