/* A list of hosts that earned a standing (a check of theirs passed), bounded
 * so that no one who can earn it cheaply pushes others out.
 *
 * Each entry belongs to a group (an IPv4 /24, an IPv6 /64, one local
 * account: whatever one outsider can fill with entries of his own).  A group
 * holds at most `per_group` entries and makes room for a newcomer of its
 * own by forgetting its own least recently noted one; the list as a whole
 * holds at most `total`, and once that is reached a newcomer of a group
 * with no entry is not taken: an entry is only ever forgotten for one of
 * its own group.  Not thread-safe: its owner locks. */
#ifndef ORDANEL_CORE_KNOWN_LIST_H
#define ORDANEL_CORE_KNOWN_LIST_H

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

class KnownList {
  public:
    using GroupOf = std::string (*)(const std::string &key);

    KnownList(size_t total, size_t per_group, GroupOf group_of)
        : total_(total), per_group_(per_group), group_of_(group_of) {}

    /* key passed now.  True when it was not in the list before and is now;
     * the entries forgotten to make room for it go to *forgotten. */
    bool note(const std::string &key, std::vector<std::string> *forgotten = nullptr);
    bool contains(const std::string &key) const { return entries_.count(key) != 0; }
    size_t size() const { return entries_.size(); }
    /* Empties the list, then takes keys, most recently passed first, under
     * the same bounds (what a group holds past its bound is left out). */
    void load(const std::vector<std::string> &keys);
    void clear();

  private:
    using Order = std::list<std::string>;
    struct Entry {
        Order::iterator pos;
        std::string group;
    };
    struct Group {
        // Most recently noted first.
        Order order;
    };

    size_t total_;
    size_t per_group_;
    GroupOf group_of_;
    std::unordered_map<std::string, Entry> entries_;
    std::unordered_map<std::string, Group> groups_;
};

#endif
