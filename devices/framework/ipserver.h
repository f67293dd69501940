// Device server: terminals that connect in, parked by serial number and
// lent to device handles that open them (connection kind IPCLIENT).  The
// host's calls are in kestrix.h; these are the library's own and tests'.
#pragma once

#include <kestrix/kestrix.h>

#include <corlane/event.h>
#include <corlane/io.h>

#include <cstddef>
#include <cstdint>

extern "C" {
// The heartbeat tick interval in ms for n identified clients and s slots.
uint64_t QD_ipserver_heartbeat_interval(size_t n, size_t s);

// Files an identified client without a device handle (no heartbeats).
// Takes ownership of io.  It takes a place as the operator's connections do
// (held to the limit only; an older connection of the same serial number
// gives its place up): false when every place is taken, and io is closed.
bool QD_ipserver_park(QD_dev_type_t type, const char *serial, Q_io_t *io);
// Marks a parked client busy (a heartbeat) or idle again; idle wakes the
// handles waiting for it.
bool QD_ipserver_set_in_use(QD_dev_type_t type, const char *serial, bool in_use);
// Forgets a trigger filed by QD_ipserver_get_io_wait (its handle goes).
void QD_ipserver_forget_trigger(Q_event_trigger_t *trigger);
// One heartbeat tick now (the periodic timer does the same).  Tests.
void QD_ipserver_heartbeat_tick(void);
// Heartbeats under way.  Tests.
size_t QD_ipserver_heartbeats_running(void);

// The peer text of log lines: "addr:port", IPv6 in brackets, and for a
// connection relayed by a PROXY header the relayed client followed by
// " PROXIED through " and the relay's address.  family 6 is IPv6.
void QD_ipserver_addr_text(const char *ip, int family, uint16_t port, const char *relay_ip, int relay_family,
                           char *out, size_t outlen);
}
