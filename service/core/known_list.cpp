/* A bounded list of hosts that passed a check (see the header). */
#include "core/known_list.h"

bool KnownList::note(const std::string &key, std::vector<std::string> *forgotten) {
    auto found = entries_.find(key);
    if (found != entries_.end()) {
        Order &order = groups_[found->second.group].order;
        order.splice(order.begin(), order, found->second.pos);
        return false;
    }
    if (per_group_ == 0 || total_ == 0) {
        return false;
    }
    std::string group = group_of_(key);
    auto g = groups_.find(group);
    if (g == groups_.end() && entries_.size() >= total_) {
        // Room is only ever made within a group: a full list takes no new
        // group rather than forget another's entry.
        return false;
    }
    if (g == groups_.end()) {
        g = groups_.emplace(group, Group{}).first;
    }
    Order &order = g->second.order;
    while (!order.empty() && (order.size() >= per_group_ || entries_.size() >= total_)) {
        if (forgotten != nullptr) {
            forgotten->push_back(order.back());
        }
        entries_.erase(order.back());
        order.pop_back();
    }
    order.push_front(key);
    entries_[key] = Entry{order.begin(), std::move(group)};
    return true;
}

void KnownList::load(const std::vector<std::string> &keys) {
    clear();
    for (const std::string &key : keys) {
        if (key.empty() || contains(key)) {
            continue;
        }
        std::string group = group_of_(key);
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
        entries_[key] = Entry{std::prev(order.end()), std::move(group)};
    }
}

void KnownList::clear() {
    entries_.clear();
    groups_.clear();
}
