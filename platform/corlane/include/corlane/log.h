/* The tagged asynchronous logger.
 *
 * A line carries one tag (a bit of a 32-bit set), an optional owner (an
 * opaque pointer naming what the line is about, such as a device handle)
 * and optional prefix data for the prefix writer.  Q_log_write formats the
 * line on the caller's thread and queues it; one writer thread per logger
 * writes it to every module that accepts it.  Lines of one thread reach a
 * module in the order they were written.
 *
 * Modules (destinations): syslog, TCP syslog, file (with rotation), stream
 * (console) and an in-memory buffer.  A module accepts a line when
 *   - the line's tag is in the module's tag set,
 *   - the module has no owner, or the line's owner is the module's owner,
 *   - the module has no filter, or its filter answers true.
 * Modules are made detached (*_create), configured, then added with
 * Q_log_module_add; they can be added and removed while lines flow.
 *
 * Line layout in text modules (file, stream, buffer):
 *   <time> <TAG><prefix><message>\n
 * time: the time format (strftime conversions, plus %L for milliseconds;
 * default "%Y-%m-%d %H:%M:%S.%L", local time unless Q_LOG_UTC), read from the
 * clock of corlane/clock.h when the line is written by the caller.  TAG: the
 * tag's name ("0x<hex>" when unnamed), padded to the longest name with
 * Q_LOG_PAD_TAGS.  prefix: what the prefix writer produced for the line, or
 * ": " when it produced nothing.  Syslog modules get "<TAG><prefix><message>"
 * (the receiver stamps the time).
 *
 * Queue limits.  Each module has a queue size in bytes (default 1 MiB):
 * when a module's queued text would pass it, new lines for that module are
 * dropped, and the module writes "<n> log lines dropped" before its next
 * line.  Callers never block on a slow destination.
 *
 * Threads.  Every call is safe from any thread.  Callbacks (prefix writer,
 * filters, syslog sink) must not call back into the same logger.  Writing a
 * line takes no lock at all: callers read the module list through an atomic
 * pointer (adding and removing modules publish a new list), reserve queue
 * bytes atomically and push the line onto a lock-free queue.  A removed
 * module is closed at once but its memory stays with the logger until
 * Q_log_destroy, so that lines still queued for it never reach freed
 * memory.  The
 * writer is woken only when it sleeps; while busy it takes what was pushed
 * in batches (at most a millisecond apart), so lines may reach their files
 * about a millisecond after Q_log_write returns; Q_log_flush waits for them.
 * The writer frees no line a caller's thread made: it hands each written
 * line back to that thread (a lock-free stack per thread), which reuses it
 * or frees it itself, so the writer never takes another thread's heap lock
 * (a thread that has ended has its lines freed by the writer).
 */
#ifndef CORLANE_LOG_H
#define CORLANE_LOG_H

#include <corlane/common.h>

#include <stdarg.h>

Q_BEGIN_DECLS

typedef struct Q_log Q_log_t;
typedef struct Q_log_module Q_log_module_t;

/* Logger flags. */
#define Q_LOG_UTC 0x1u      /* time prefixes in UTC instead of local time */
#define Q_LOG_PAD_TAGS 0x2u /* pad tag names to the longest one */

/* Starts the writer thread.  NULL when the thread cannot be started. */
Q_API Q_log_t *Q_log_create(unsigned flags);
/* Stops taking lines, waits up to wait_ms for queued lines to be written
 * (TCP syslog included), drops what is left, closes and frees every module
 * and the logger.  wait_ms < 0 waits without limit. */
Q_API void Q_log_destroy(Q_log_t *log, int64_t wait_ms);

/* Names a tag (one bit).  False when tag is not exactly one bit. */
Q_API bool Q_log_set_tag_name(Q_log_t *log, uint32_t tag, const char *name);
/* strftime format with %L for milliseconds; NULL restores the default. */
Q_API bool Q_log_set_time_format(Q_log_t *log, const char *format);

/* The prefix writer: called on the caller's thread, inside Q_log_write, for
 * every line that has an owner or prefix data.  Works like snprintf: writes
 * at most outlen bytes (with the terminating NUL) into out and answers the
 * length the whole prefix needs; when that is outlen or more it is called
 * again with a buffer big enough.  0 or a negative answer: no prefix. */
typedef int (*Q_log_prefix_cb)(Q_log_t *log, uint32_t tag, const void *owner, const void *prefix_data,
                               char *out, size_t outlen, void *arg);
Q_API void Q_log_set_prefix_writer(Q_log_t *log, Q_log_prefix_cb cb, void *arg);

/* True when some module would take lines of this tag (a cheap check before
 * building an expensive line). */
Q_API bool Q_log_wants(Q_log_t *log, uint32_t tag);

/* Queues one line.  Nothing is formatted when no module takes the tag. */
Q_API void Q_log_write(Q_log_t *log, uint32_t tag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
Q_API void Q_log_write_ex(Q_log_t *log, uint32_t tag, const void *owner, const void *prefix_data,
                          const char *format, ...) __attribute__((format(printf, 5, 6)));
Q_API void Q_log_vwrite_ex(Q_log_t *log, uint32_t tag, const void *owner, const void *prefix_data,
                           const char *format, va_list ap);
/* Queues text as it is (no format conversions). */
Q_API void Q_log_write_text(Q_log_t *log, uint32_t tag, const void *owner, const void *prefix_data,
                            const char *text, size_t len);

/* Waits up to wait_ms (< 0: no limit) until every line queued before the
 * call has been handed to its modules.  False on time-out. */
Q_API bool Q_log_flush(Q_log_t *log, int64_t wait_ms);

/* Emergency write, for crash handlers: writes text (and a newline) at once,
 * bypassing the queue, to the open descriptors of the file and stream
 * modules, or to standard error when there is none.  Only write(2) is used:
 * no lock, no allocation, so it is safe in a signal handler.  Queued lines
 * are not flushed.  log may be NULL (standard error). */
Q_API void Q_log_emergency(Q_log_t *log, const char *text);

/* ---- Modules ----------------------------------------------------------- */

/* Syslog through syslog(3): ident, facility as the encoded value (LOG_USER
 * = 8, LOG_LOCAL0 = 128, ...).  The priority of a line is the facility ORed
 * with the level mapped from its tag (Q_log_module_set_priority), or 5
 * (notice) for a tag without a mapping. */
Q_API Q_log_module_t *Q_log_module_syslog_create(const char *ident, int facility, uint32_t tags);
/* The sink of a syslog module; the default calls openlog/syslog.  Tests and
 * embedders may take the messages instead. */
typedef void (*Q_log_syslog_sink_cb)(const char *ident, int priority, const char *message, void *arg);
Q_API bool Q_log_module_syslog_set_sink(Q_log_module_t *mod, Q_log_syslog_sink_cb cb, void *arg);

/* Syslog over TCP: each line is an RFC 5424 message framed by octet
 * counting (RFC 6587), "<len> <PRI>1 <UTC time> <host> <ident> <pid> - -
 * <text>", so lines holding newlines stay whole.  The module resolves and
 * connects on its own thread, reconnects after errors (at most once a
 * second) and keeps up to its queue size of unsent text while the receiver
 * is away. */
Q_API Q_log_module_t *Q_log_module_tcpsyslog_create(const char *ident, int facility, const char *host,
                                                    const char *port, uint32_t tags);
/* Maps a tag to a syslog level (0-7) for a syslog or TCP syslog module. */
Q_API bool Q_log_module_set_priority(Q_log_module_t *mod, uint32_t tag, int level);

/* A file: dir/name (dir may be NULL or "" when name is a path).  Appends to
 * an existing file.  Without rotation settings the file grows unbounded. */
Q_API Q_log_module_t *Q_log_module_file_create(const char *dir, const char *name, uint32_t tags);
/* Rotation: when the file reaches max_bytes (0: no size limit) or has been
 * open max_seconds (0: no age limit; counted from when this logger opened
 * or rotated it), it is renamed name.1 (older ones shift to name.2 ...) and
 * a new file is started.  keep is the number of rotated files kept besides
 * the current one; older ones are deleted (keep 0: rotation starts afresh
 * and keeps nothing). */
Q_API bool Q_log_module_file_set_rotation(Q_log_module_t *mod, unsigned keep, uint64_t max_bytes,
                                          int64_t max_seconds);
/* Archive command run on every rotated file: the command is split at
 * blanks into a program and its arguments (no shell is involved, so no
 * shell syntax is interpreted) and the rotated file's path is appended as
 * the last argument, e.g. "gzip -9".  ext is the extension the command gives
 * its result (".gz"); rotated files are then shifted and pruned under that
 * name.  The command runs in the background; the next rotation waits for it. */
Q_API bool Q_log_module_file_set_archive(Q_log_module_t *mod, const char *command, const char *ext);
/* Asks for a rotation now (after the lines queued before the call). */
Q_API bool Q_log_module_file_rotate(Q_log_module_t *mod);

/* A stream on an open descriptor (1 for the console); the descriptor is not
 * closed. */
Q_API Q_log_module_t *Q_log_module_stream_create(int fd, uint32_t tags);

/* An in-memory buffer keeping the newest lines within max_bytes (0: no size
 * limit) and not older than max_seconds (0: no age limit); older lines are
 * dropped as new ones arrive and when the text is taken. */
Q_API Q_log_module_t *Q_log_module_buffer_create(uint32_t tags, size_t max_bytes, int64_t max_seconds);
/* Waits (up to wait_ms) for the lines queued before the call, removes the
 * module from the logger, closes it (its memory is freed with the logger)
 * and returns its text (Q_free; "" when empty, NULL on bad arguments). */
Q_API char *Q_log_module_buffer_take(Q_log_t *log, Q_log_module_t *mod, int64_t wait_ms);

/* Common settings; before Q_log_module_add except set_tags, which may
 * change at any time. */
Q_API bool Q_log_module_set_tags(Q_log_module_t *mod, uint32_t tags);
Q_API bool Q_log_module_set_owner(Q_log_module_t *mod, const void *owner);
typedef bool (*Q_log_filter_cb)(uint32_t tag, const void *owner, void *arg);
Q_API bool Q_log_module_set_filter(Q_log_module_t *mod, Q_log_filter_cb cb, void *arg);
Q_API bool Q_log_module_set_queue_size(Q_log_module_t *mod, size_t bytes);

/* Opens the module's destination and attaches it.  False with a message
 * (the module stays detached and the caller's) when the file cannot be
 * opened, the host or port is empty, or the module is already added. */
Q_API bool Q_log_module_add(Q_log_t *log, Q_log_module_t *mod, char *err, size_t errlen);
/* Detaches the module, waits up to wait_ms for its queued lines and closes
 * it (its memory is freed with the logger). */
Q_API void Q_log_module_remove(Q_log_t *log, Q_log_module_t *mod, int64_t wait_ms);
/* Frees a module that was never added. */
Q_API void Q_log_module_destroy(Q_log_module_t *mod);

Q_END_DECLS

#endif
