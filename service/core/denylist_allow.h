/* Allow lists: address ranges that are exempt from bans or trusted with
 * health checks, unauthenticated and master commands.
 *
 * A list holds entries of 4 (IPv4) or 16 (IPv6) address bytes with a mask of
 * the same length.  An address lies in an entry when, for every byte,
 * (address XOR entry address) AND mask is zero.
 *
 * Setting text: entries separated by ",", blanks around them ignored.  An
 * entry is an address alone (exact match), an address with a prefix length
 * ("10.0.0.0/8", "fc00::/7") or an address with a mask in address form
 * ("192.168.0.0/255.255.0.0").  An entry whose address cannot be read is
 * skipped with a warning; one whose mask cannot be read is kept as an exact
 * address, also with a warning.
 *
 * Matching: IPv4 addresses never match IPv6 entries.  An IPv4 peer seen on
 * an IPv6 socket (::ffff:a.b.c.d) matches IPv4 entries as a.b.c.d, and IPv6
 * entries in its IPv6 form.  A zone suffix ("fe80::1%eth0") is ignored.
 *
 * A list is filled once and only read afterwards; reading it from several
 * threads at once is safe.
 */
#ifndef ORDANEL_CORE_DENYLIST_ALLOW_H
#define ORDANEL_CORE_DENYLIST_ALLOW_H

#include <corlane/common.h>

Q_BEGIN_DECLS

typedef struct o_whitelist o_whitelist_t;

/* The list used when a list's setting is absent: loopback and the private
 * ranges. */
#define O_WHITELIST_DEFAULT "127.0.0.0/8,192.168.0.0/16,10.0.0.0/8,172.16.0.0/12,::1/128,fc00::/7"

o_whitelist_t *o_whitelist_create(void);
void o_whitelist_destroy(o_whitelist_t *list);
size_t o_whitelist_count(const o_whitelist_t *list);

/* Adds the entries of a setting read through the settings hook of
 * o_bl_set_env (O_WHITELIST_DEFAULT when the setting is absent; an empty
 * value adds nothing).  setting_name is the dot name, used in log lines.
 * True when every entry was read without a warning. */
bool o_load_whitelist(o_whitelist_t *list, const char *setting_name);
/* The same with the value given (NULL: the setting is absent). */
bool o_load_whitelist_value(o_whitelist_t *list, const char *setting_name, const char *value);

/* True when the address lies in an entry; false for text that is no address
 * and for a NULL list. */
bool o_is_ipaddr_whitelisted(const o_whitelist_t *list, const char *addr);

Q_END_DECLS

#endif
