/* Start-up, shutdown and the running state of the service.
 *
 * The program entry (main.cpp) calls these in a fixed order: command line,
 * settings file, operator GUI, event loop, crash handler, logging, core
 * state with the single-instance lock, ..., then runs the event loop on a
 * thread of its own and the GUI loop on the main thread.
 *
 * Settings file search (o_read_conf): the -c path; else
 * $XDG_CONFIG_HOME/Ordanel/ordanel.ini (~/.config when unset); else
 * ordanel.ini beside the program.  The data, logs and TLS files are placed
 * relative to the directory of the file chosen (o_ini_directory).
 *
 * Configuration state (o_ini_status): 0 read and valid; 1 missing, not given
 * or not absolutisable; 2 not readable; 3 not parsable; 4 a value invalid or
 * a required key missing.  States 2 to 4 do not stop the service: it starts
 * and request intake answers with the matching error word and o_ini_error().
 * The request ports are needed to start at all: with an unreadable or
 * unparsable file they come from the -p option; without one start-up fails.
 *
 * Single-instance lock: one per machine and port list.  The lock is a file
 * "<dir>/Ordanel-<port>-<port>....lock" (ports in list order, each preceded
 * by '-', so {12,345} and {123,45} differ) held with an exclusive flock; the
 * kernel drops it when the process ends, however it ends.  The default
 * directory is /tmp (shared by every user of the machine).
 *
 * Loop kinds: "pool" (0, default: a pool of event threads) or "single" (1).
 */
#ifndef ORDANEL_CORE_STARTUP_H
#define ORDANEL_CORE_STARTUP_H

#include <corlane/common.h>
#include <corlane/event.h>

#include "core/denylist_allow.h"

#include <string>
#include <vector>

#define O_APP_NAME "Ordanel"

/* Crash backtraces go to the service log's emergency writer
 * (o_logging_log_emergency). */
void o_crash_handler_init(void);
void o_crash_handler_deinit(void);

/* ---- program path, version -------------------------------------------- */

/* Keeps argv[0], its absolute form and its directory (empty without one). */
void o_setup_argv0(const char *argv0);
void o_destroy_argv0(void);
const char *o_abs_argv0_dir(void);

/* "9.19.0 BUILD 72890 (<build platform>)". */
const char *o_version(void);
/* The build time, 2023-02-08T14:09:26Z, in seconds since the epoch. */
int64_t o_build_ts(void);

/* ---- command line ----------------------------------------------------- */

/* -p/--port VALUE, -c/--config VALUE, -s/--silent-startup. */
typedef struct o_options {
    std::string config_path;
    std::string port_override;
    bool silent;
} o_options_t;

/* Parses argv into opts.  On failure writes "USAGE <argv[0]> [options]\n\n
 * OPTIONS:\n<help>\n" into usage and what was refused into why (may be
 * NULL; "unknown option '--bogus'"), and answers false (the program then
 * exits with 1). */
bool o_parse_cmdline(int argc, const char *const *argv, o_options_t *opts, std::string *usage,
                     std::string *why = nullptr);

/* ---- settings file ---------------------------------------------------- */

/* Finds, reads and checks the settings file (see the top of this file).
 * False on a fatal problem: no file found, an invalid port list, or no port
 * at all when the file could not be read or parsed; o_ini_error() says why. */
bool o_read_conf(const char *config_path, const char *port_override);
/* 0 readable (normalised path set), 1 missing/not given/not absolutisable,
 * 2 not readable.  Messages of state 1 are written only when no message is
 * kept yet; the message of state 2 always. */
int o_check_conf_location(const char *path, std::string *normalised);
int o_ini_status(void);
const char *o_ini_error(void);
const char *o_ini_directory(void);
/* The settings file that was chosen (also when it could not be read or
 * parsed); empty when none was found. */
const char *o_ini_path(void);
/* Back to the state before any o_read_conf (status 1, no message). */
void o_reset_conf_state(void);
/* The result code requests are answered with in configuration state status
 * (O_ERR_INI_CANNOT_FIND .. O_ERR_INI_INVALID_PARAM for 1 to 4); 0 for 0. */
int o_ini_errcode(int status);
/* The line standard error gets when the service starts with its settings
 * file in error (states 2 to 4): the file, the reason (which names the
 * setting), what every request is then answered, and what to do; "" when
 * the file loaded. */
std::string o_settings_error_notice(void);

/* Files and folders named in the settings that decide whom the service
 * trusts or what it proves itself with (certificates, keys, folders of
 * trusted roots) pass the walk of the settings file: every folder of the
 * path is root's or this account's and closed to others (a sticky one of
 * theirs is passed on the way), and a file is a regular file of root or
 * this account that no one else may write to.  A link at the file's place
 * is followed only when it is root's or this account's in such a folder,
 * and its target is held to the same rules.  Empty when it may be used,
 * else why not, naming the folder or file, its owner and mode. */
std::string o_trusted_file_refusal(const char *path);
/* As o_trusted_file_refusal for a private key, which besides may not be
 * read by every account (its group may: a group of key readers). */
std::string o_trusted_key_refusal(const char *path);
/* As o_trusted_file_refusal for a folder of trusted roots; also empty when
 * it is missing or cannot be opened, which its reader reports in its own
 * words.  Every entry but a sub-folder is held to o_trusted_file_refusal
 * (a link is followed only when it and its target pass). */
std::string o_trusted_dir_refusal(const char *path);

/* ---- core state -------------------------------------------------------- */

/* Takes the single-instance lock for the request ports, then creates the
 * process random source and the service state, installs the deny list's
 * hooks (settings, log lines, peer addresses) and the device records the
 * log's device-server callbacks keep, starts those records, builds request
 * intake's validator (through core/intake_seam.h; its message on failure)
 * and loads the unauthenticated and master-command allow lists (deny_list/
 * unauthenticated_allowlist and deny_list/master_command_allowlist, the
 * loopback and private ranges when absent).  A bad allow-list entry is
 * logged (WARN) and skipped, never fatal.  Messages:
 *   "Another instance of the Ordanel is already running on the configured ports"
 *   "Could not create the single-instance lock '<path>': <reason>"  */
bool o_init(char *err, size_t errlen);
void o_deinit(void);

/* The allow lists o_init loaded (NULL before o_init and after o_deinit).
 * Read-only once loaded: any thread may test addresses against them. */
const o_whitelist_t *o_unauthenticated_allowlist(void);
const o_whitelist_t *o_master_command_allowlist(void);

/* The lock for name in dir: 0 taken (the descriptor goes to *fd), 1 held by
 * another process, 2 could not be created (message in err).  dir must be a
 * real folder of this user that nobody else may write to; the lock file is
 * made there 0600 and never through a link. */
int o_instance_lock_acquire(const char *dir, const char *name, int *fd, char *err, size_t errlen);
/* Releases the lock; with its path the file is removed first (a clean stop
 * leaves no lock file behind). */
void o_instance_lock_release(int fd, const char *path = nullptr);
/* "Ordanel-9000-9001" for the ports {9000, 9001}. */
std::string o_instance_lock_name(const std::vector<uint64_t> &ports);
/* The folder o_init takes its lock in, chosen by the account alone (never
 * by XDG_RUNTIME_DIR or HOME): /run for root; for another account
 * /run/user/<uid> when that is its own, else <home>/.local/state/ordanel
 * (home from the account database, made 0700 when missing), else the
 * settings file's folder.  o_init refuses the folder, naming its owner and
 * mode, when it is not the account's alone. */
std::string o_instance_lock_dir(void);
/* Where o_init puts its lock instead (tests; NULL restores the choice above). */
void o_set_lock_dir(const char *dir);

/* The request ports (valid after a successful o_read_conf). */
const std::vector<uint64_t> &o_service_ports(void);
/* Splits a "," port list (blanks around parts dropped); every part must be
 * a whole number in 1 to 65535 and the list must not be empty.  On failure
 * err gets "Ordanel port (<text>) is invalid". */
bool o_parse_port_list(const char *text, std::vector<uint64_t> *ports, char *err, size_t errlen);

/* A random number from the process source (thread-safe). */
uint64_t o_rand_u64(void);

/* ---- event loop -------------------------------------------------------- */

/* Creates the service loop: type_text, else ordanel/event_loop, "pool" or
 * "single" (unmatched: a pool, and an empty o_loop_type). */
Q_event_t *o_create_el(const char *type_text);
Q_event_t *o_el(void);
void o_destroy_el(void);
const char *o_loop_type(void);
int64_t o_start_ts(void);

/* ---- running state ----------------------------------------------------- */

/* The service takes work (sys_up set). */
void o_start(void);
/* The dialog loop ended: stop taking work. */
void o_stop(void);
/* The shutdown action and a stop signal: logs "DEINIT: Ordanel is shutting
 * down ..." once, stops taking work and then calls the hook (below). */
void o_shutdown(void);
/* Called once by the o_shutdown that stops the service taking work, outside
 * the state's lock: the watch that ends the dialog's loop once nothing runs
 * starts there (an idle service keeps no timer for it).  NULL: none.
 * Production: main (service/main.cpp) sets its up check once that check's
 * timer exists, and NULL once the loop has ended.  Tests set none. */
void o_set_shutdown_hook(void (*hook)(void));
/* True while the service is up or, once it is told to stop, while any
 * transaction still runs. */
bool o_up(void);
/* True until the service is told to stop (sys_up). */
bool o_sys_up(void);
/* True once the service was told to stop (o_shutdown or o_stop): unlike
 * !o_sys_up(), false while it starts. */
bool o_stopping(void);

#endif
