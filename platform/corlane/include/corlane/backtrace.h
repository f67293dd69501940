/* Crash backtraces.
 *
 * Q_backtrace_enable installs a handler for the fatal signals SIGSEGV,
 * SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGSYS.  When one arrives, the handler
 * writes a headline ("FATAL: signal 11 (SIGSEGV), address 0x..., pid ...,
 * thread ...") through the emergency callback, then one text per stack frame
 * (as backtrace_symbols_fd prints them: object, symbol and offset, address)
 * through the trace-data callback, then "END OF BACKTRACE" through the
 * emergency callback.  Afterwards the signal's default action runs again
 * (core dump, exit status), so the process still dies of the same signal.
 *
 * Everything the handler does is async-signal-safe: no allocation, no lock,
 * only write(2)/read(2) on a pipe made at enable time and the
 * backtrace(3) family primed at enable time.  The callbacks run inside the
 * signal handler and must be async-signal-safe too (Q_log_emergency is).
 * Texts handed to them are NUL-terminated and end without a newline; a
 * frame line longer than the handler's scratch space arrives in pieces.
 *
 * The handler runs on an alternate signal stack of the thread that called
 * Q_backtrace_enable, so a stack overflow there is reported too; other
 * threads report on their own stack.
 */
#ifndef CORLANE_BACKTRACE_H
#define CORLANE_BACKTRACE_H

#include <corlane/common.h>

Q_BEGIN_DECLS

/* Mode flags. */
#define Q_BACKTRACE_STDERR 0x1u  /* also write everything to standard error */
#define Q_BACKTRACE_DEFAULT 0x4u /* the fatal signals above */

typedef void (*Q_backtrace_text_cb)(const char *text, void *arg);

/* Installs the handler.  trace_cb receives frames, emergency_cb the
 * headline and end mark; either may be NULL.  nonfatal_cb (may be NULL) is
 * told, outside any signal handler and before this call returns, about
 * parts of the set-up that failed without stopping it (no alternate stack,
 * a signal that could not be caught).  False when no handler could be
 * installed.  A second call replaces the callbacks. */
Q_API bool Q_backtrace_enable(unsigned mode, Q_backtrace_text_cb trace_cb, Q_backtrace_text_cb emergency_cb,
                              Q_backtrace_text_cb nonfatal_cb, void *arg);
/* Restores the handlers that were in place before Q_backtrace_enable. */
Q_API void Q_backtrace_disable(void);

Q_END_DECLS

#endif
