/* The terminals that completed an approved sale on the device server,
 * remembered across restarts so that they keep their places (see
 * QD_ipserver_note_served).  The list is bounded as the known sources are
 * (core/known_list.h): per group of the peer a terminal sold from (its
 * account for a program of this machine, its IPv4 /24 or IPv6 /64 for
 * another machine, one group for the operator's), O_AUTH_KNOWN_PER_GROUP
 * terminals at most, a full group taking a newcomer only in the place of
 * its own terminal that has not sold for O_AUTH_KNOWN_STALE_S, and 4096 in
 * all.  A terminal that sells again is moved up, and written again at most
 * once a day.  Writes go to the database pool (db_served_terminal_remember).
 * Thread-safe. */
#ifndef ORDANEL_CORE_SERVED_TERMINALS_H
#define ORDANEL_CORE_SERVED_TERMINALS_H

#include <kestrix/kestrix.h>

#include <cstddef>
#include <cstdint>
#include <string>

#define O_SERVED_TERMINALS_MAX 4096u

/* The device library's served callback (QD_ipserver_register_served): the
 * terminal sold from peer (its key as the device server's peer share named
 * it; "" for the operator's); false when its group is full of terminals
 * that keep selling, so it is not remembered. */
bool o_served_note(QD_dev_type_t type, const char *serial, const char *peer);
/* Reads the stored terminals under the same bounds (rows the bounds leave
 * out are removed), hands those kept to the device library and registers
 * o_served_note.  Rows stored before groups were kept share one group. */
void o_served_load(void);
/* The group a peer key's terminals are bounded in. */
std::string o_served_group(const std::string &peer);
size_t o_served_count(void);
/* Tests: the clock (wall seconds); nullptr restores it. */
void o_served_set_clock(int64_t (*clock_s)(void));

#endif
