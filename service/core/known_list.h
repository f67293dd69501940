/* A list of hosts that earned a standing (a check of theirs passed), bounded
 * so that no one who can earn it cheaply pushes others out.
 *
 * Each entry belongs to a group (an IPv4 /24, an IPv6 /64, one local
 * account: whatever one outsider can fill with entries of his own).  A group
 * holds at most `per_group` entries.  A full group takes a newcomer only in
 * the place of its own least recently passed entry, and only once that one
 * has not passed for `stale_s` seconds: a host of the same LAN passing from
 * address after address fills the group's free places and is then refused,
 * while the lanes that keep passing keep theirs (a renumbered lane's entry
 * goes once it is stale).  The list as a whole holds at most `total`, and
 * once that is reached a newcomer of a group with no entry is not taken: an
 * entry is only ever forgotten for one of its own group.  Times are the
 * caller's seconds (wall clock: entries are kept across restarts with the
 * time they last passed).  Not thread-safe: its owner locks. */
#ifndef ORDANEL_CORE_KNOWN_LIST_H
#define ORDANEL_CORE_KNOWN_LIST_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class KnownList {
  public:
    /* A key's group; null: the caller names each key's group (note_in,
     * load_in). */
    using GroupOf = std::string (*)(const std::string &key);

    KnownList(size_t total, size_t per_group, int64_t stale_s, GroupOf group_of)
        : total_(total), per_group_(per_group), stale_s_(stale_s), group_of_(group_of) {}

    /* key passed at now_s.  True when whoever keeps the list should write
     * it down: it was not in the list before and is now, or it is and the
     * time last written for it is a day or more old (so that a lane that
     * keeps passing is not loaded back as stale).  The entries forgotten to
     * make room for it go to *forgotten. */
    bool note(const std::string &key, int64_t now_s, std::vector<std::string> *forgotten = nullptr) {
        return note_in(key, group_of_ != nullptr ? group_of_(key) : key, now_s, forgotten);
    }
    /* The same, for a list whose entries' groups are not told by their
     * keys (a terminal's is the peer it sold from): group is the key's
     * group when it is new to the list. */
    bool note_in(const std::string &key, const std::string &group, int64_t now_s,
                 std::vector<std::string> *forgotten = nullptr);
    bool contains(const std::string &key) const { return entries_.count(key) != 0; }
    size_t size() const { return entries_.size(); }
    /* Empties the list, then takes keys with the time each last passed,
     * most recently passed first, under the same bounds (what a group holds
     * past its bound is left out). */
    void load(const std::vector<std::pair<std::string, int64_t>> &keys);
    struct Stored {
        std::string key, group;
        int64_t passed_s = 0;
    };
    /* The same with each key's group given. */
    void load_in(const std::vector<Stored> &keys);
    void clear();

  private:
    using Order = std::list<std::string>;
    struct Entry {
        Order::iterator pos;
        std::string group;
        int64_t passed_s = 0;
        int64_t written_s = 0;
    };
    struct Group {
        // Most recently noted first.
        Order order;
    };

    size_t total_;
    size_t per_group_;
    int64_t stale_s_;
    GroupOf group_of_;
    std::unordered_map<std::string, Entry> entries_;
    std::unordered_map<std::string, Group> groups_;
};

#endif
