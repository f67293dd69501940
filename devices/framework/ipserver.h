// Device server: terminals that connect in, parked by serial number and
// lent to device handles that open them (connection kind IPCLIENT).
#pragma once

#include <kestrix/kestrix.h>

#include <corlane/event.h>
#include <corlane/io.h>

#include <cstddef>
#include <cstdint>

extern "C" {
typedef void (*QD_ipserver_id_text_cb)(uint64_t id, const char *text);
typedef void (*QD_ipserver_disconnected_cb)(uint64_t id, const char *ip, uint16_t port, QD_dev_type_t type,
                                            const char *serial, const char *text);
typedef void (*QD_ipserver_conn_failure_cb)(uint64_t id, const char *ip, uint16_t port,
                                            const char *short_text, const char *text);
typedef void (*QD_ipserver_debug_cb)(const char *text);
typedef bool (*QD_ipserver_bl_event_cb)(Q_io_t *io, int event);
typedef bool (*QD_ipserver_is_bl_cb)(Q_io_t *io);
typedef void (*QD_ipserver_opened_cb)(uint64_t id, const char *ip, uint16_t port, QD_dev_type_t type,
                                      const char *serial);
typedef bool (*QD_ipserver_heartbeat_cb)(uint16_t port, QD_dev_type_t type, const char *serial);

QD_API void QD_ipserver_init(void);
QD_API void QD_ipserver_deinit(void);
QD_API void QD_ipserver_stop(QD_dev_type_t type);
QD_API void QD_ipserver_set_max_conns(uint64_t max);
QD_API void QD_ipserver_set_heartbeat_slots(unsigned slots);
QD_API size_t QD_ipserver_client_count(void);
QD_API Q_io_t *QD_ipserver_get_io(QD_dev_type_t type, const char *serial);
QD_API QD_result_t QD_ipserver_get_io_wait(QD_dev_type_t type, const char *serial, Q_event_trigger_t *trigger,
                                           Q_io_t **io);
QD_API void QD_ipserver_give_io(QD_dev_type_t type, const char *serial, Q_io_t *io, bool close);

QD_API void QD_ipserver_register_log_conn(QD_ipserver_id_text_cb listen, QD_ipserver_id_text_cb listen_stop,
                                          QD_ipserver_id_text_cb connected,
                                          QD_ipserver_disconnected_cb disconnected);
QD_API void QD_ipserver_register_log_conn_failure(QD_ipserver_conn_failure_cb cb);
QD_API void QD_ipserver_register_log_event(QD_ipserver_id_text_cb error, QD_ipserver_id_text_cb warn,
                                           QD_ipserver_id_text_cb info, QD_ipserver_debug_cb debug);
QD_API void QD_ipserver_register_ipblacklist(QD_ipserver_bl_event_cb event, QD_ipserver_is_bl_cb is_bl);
QD_API void QD_ipserver_register_device_opened(QD_ipserver_opened_cb cb);
QD_API void QD_ipserver_register_device_heartbeat(QD_ipserver_heartbeat_cb cb);

// The heartbeat tick interval in ms for n identified clients and s slots.
QD_API uint64_t QD_ipserver_heartbeat_interval(size_t n, size_t s);

// Files an identified client: the step the identification of an accepted
// connection ends with.  Takes ownership of io.  Exported for tests.
QD_API void QD_ipserver_park(QD_dev_type_t type, const char *serial, Q_io_t *io);
// Marks a parked client busy (a heartbeat) or idle again; idle wakes the
// handles waiting for it.  Exported for tests.
QD_API bool QD_ipserver_set_in_use(QD_dev_type_t type, const char *serial, bool in_use);
}
