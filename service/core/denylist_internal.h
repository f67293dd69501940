/* Shared inside the deny-list files: the hooks, the one log function and the
 * setting reader. */
#ifndef ORDANEL_CORE_DENYLIST_INTERNAL_H
#define ORDANEL_CORE_DENYLIST_INTERNAL_H

#include "core/denylist.h"

#include <optional>
#include <string>
#include <vector>

namespace ordanel::bl {

/* A copy of the hooks, taken under their lock. */
o_bl_env_t env();

/* Every line of these files goes through here, so that handing them to the
 * service logger is one edit. */
void log(unsigned tag, int id_type, Q_io_t *conn, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
/* The same for a finished line. */
void log_text(unsigned tag, int id_type, Q_io_t *conn, const char *line);

/* A line about one peer's refusal, ban or ignored violation (the hook
 * log_refusal, else log). */
void log_refusal(unsigned tag, int id_type, Q_io_t *conn, const char *peer, const char *reason,
                 const char *line);

/* A setting's value; nullopt when absent. */
std::optional<std::string> setting(const char *dot_name);

std::string action_name(uint64_t action);

/* The rows as CSV text under a header of the column names (cells past the
 * last column are dropped), freed with Q_free; NULL on failure. */
char *csv_of(const std::vector<std::vector<std::string>> &rows, const std::vector<const char *> &columns);

/* The one form an address is counted under: an IPv4 peer seen on an IPv6
 * socket or relayed as IPv6 (::ffff:a.b.c.d, however written) as a.b.c.d,
 * any other IPv6 address in its shortest lower-case form, a zone suffix
 * kept.  Text that is no address stays as it is. */
std::string addr_key(const char *addr);

/* For tests: how many times an address's list holds for an event type (for
 * device open failures: how many devices); 0 for an unknown address. */
size_t debug_list_size(const char *addr, int event_type);

} // namespace ordanel::bl

#endif
