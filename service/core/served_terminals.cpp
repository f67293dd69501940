/* Terminals that completed a sale on the device server (see the header). */
#include "core/served_terminals.h"

#include "core/auth_brake.h"
#include "core/db.h"
#include "core/known_list.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

int64_t served_wall_s(void) {
    return static_cast<int64_t>(time(nullptr));
}

struct ServedState {
    std::mutex mu;
    KnownList list{O_SERVED_TERMINALS_MAX, O_AUTH_KNOWN_PER_GROUP, O_AUTH_KNOWN_STALE_S, nullptr};
    int64_t (*clock_s)(void) = served_wall_s;
};

ServedState &served_state() {
    static ServedState s;
    return s;
}

std::string served_key(int type, const std::string &serial) {
    return std::to_string(type) + ":" + serial;
}

/* A key back into its device type and serial number. */
bool split_served_key(const std::string &key, int *type, std::string *serial) {
    const size_t colon = key.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    *type = std::atoi(key.substr(0, colon).c_str());
    *serial = key.substr(colon + 1);
    return true;
}

/* Rows written before groups were kept: their peer is not known, so they
 * are bounded together (the most recent of them are kept). */
const char *const kEarlierGroup = "sold before groups were kept";

} // namespace

std::string o_served_group(const std::string &peer) {
    if (peer.empty())
        return "this machine's operator";
    return o_auth_known_group(peer);
}

bool o_served_note(QD_dev_type_t type, const char *serial, const char *peer) {
    if (serial == nullptr || serial[0] == '\0')
        return false;
    const std::string key = served_key(static_cast<int>(type), serial);
    const std::string group = o_served_group(peer != nullptr ? peer : "");
    std::vector<std::string> forgotten;
    bool write = false, kept = false;
    {
        ServedState &s = served_state();
        std::lock_guard<std::mutex> lk(s.mu);
        write = s.list.note_in(key, group, s.clock_s(), &forgotten);
        kept = s.list.contains(key);
    }
    for (const std::string &gone : forgotten) {
        int t = 0;
        std::string sn;
        if (split_served_key(gone, &t, &sn))
            QD_ipserver_forget_served(static_cast<QD_dev_type_t>(t), sn.c_str());
    }
    if (write)
        db_served_terminal_remember(static_cast<int>(type), serial, group, forgotten);
    return kept;
}

void o_served_load(void) {
    const std::vector<db_served_row> rows = db_served_terminals();
    std::vector<KnownList::Stored> stored;
    stored.reserve(rows.size());
    for (const db_served_row &r : rows)
        stored.push_back({served_key(r.type, r.serial), r.group.empty() ? kEarlierGroup : r.group, r.sold_s});
    std::vector<std::string> kept;
    {
        ServedState &s = served_state();
        std::lock_guard<std::mutex> lk(s.mu);
        s.list.load_in(stored);
        for (const KnownList::Stored &k : stored) {
            if (s.list.contains(k.key))
                kept.push_back(k.key);
            else
                // Past its group's bound: it would count against the
                // table's own bound before the terminals the list keeps.
                db_served_terminal_forget(k.key);
        }
    }
    // Told before the callback is registered: it would only note them again.
    QD_ipserver_register_served(nullptr);
    for (const std::string &key : kept) {
        int t = 0;
        std::string sn;
        if (split_served_key(key, &t, &sn))
            QD_ipserver_note_served(static_cast<QD_dev_type_t>(t), sn.c_str());
    }
    QD_ipserver_register_served(o_served_note);
}

size_t o_served_count(void) {
    ServedState &s = served_state();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.list.size();
}

void o_served_set_clock(int64_t (*clock_s)(void)) {
    ServedState &s = served_state();
    std::lock_guard<std::mutex> lk(s.mu);
    s.clock_s = clock_s != nullptr ? clock_s : served_wall_s;
}
