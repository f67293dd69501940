/* The tester's start-up: the command line, the two informational options
 * (help, the saved profiles), the exit codes, and the window's event loop.
 *
 * Exit codes: 0 profiles listed or a normal end, 1 help, 2 a bad command line
 * (unknown option, missing value, a plain argument, a user name without ':'),
 * 3 a test plan without a log directory; otherwise the event loop's code.
 * Everything before the window is printed on standard output. */
#ifndef ORDANELTESTER_STARTUP_H
#define ORDANELTESTER_STARTUP_H

#include <QHash>
#include <QString>

#include <cstdint>
#include <cstdio>

/* The string options given on the command line, by long name (the last of
 * an option given twice). */
using TesterOptions = QHash<QString, QString>;

/* Reads the command line into options and answers what needs no window:
 * -1 to go on and open the window, else the exit code after its text has
 * been written to out. */
int testerCommandLine(int argc, const char *const *argv, TesterOptions &options, FILE *out);

/* Overwrites in place (with 'x') the values of the secret options (the
 * password, the shared secret, the log password) in the argument vector,
 * which every account of the machine may read (ps, /proc/<pid>/cmdline),
 * once they have been read. */
void hideSecretArguments(int argc, char **argv);

/* The secret options not given on the command line, taken from the
 * environment (ORDANELTESTER_PASSWORD, ORDANELTESTER_SHAREDSECRET,
 * ORDANELTESTER_QADMIN_PASSWORD), which only this user and root can read;
 * the variables are removed from the environment either way. */
void secretsFromEnvironment(TesterOptions &options);

/* The program: the command line, then the client engine and the window. */
int qMain(int argc, char *argv[]);

/* A random unsigned 32-bit number (made-up request identifiers and order
 * numbers), from a generator seeded from the system's entropy. */
uint32_t my_rand();

#endif
