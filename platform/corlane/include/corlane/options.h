/* Command-line option parser.
 *
 * Options have a short letter, a long name, or both, and a help text.  A
 * string option takes one value; a boolean option takes none.  Accepted
 * forms (argv[0] is skipped):
 *   --name value   --name=value   -n value   -nvalue    string options
 *   --name   --name=VALUE   -n                          boolean options
 *   -abc                  a cluster of short options; a string option in it
 *                         takes the rest of the cluster, or the next argument
 *   --                    every later argument is a plain argument
 *   -  and anything not starting with '-'              plain arguments
 * The value of a string option is the next argument whatever it looks like
 * (so "-5" and "--x" can be values).  A boolean's explicit VALUE is read as
 * true for "1", "yes", "true", "on" and false for "0", "no", "false", "off"
 * (any letter case); any other text is refused.  Long names match exactly
 * (no abbreviations).  An option given twice calls its callback twice.
 *
 * Callbacks run in argument order and answer false to refuse; the parse
 * then stops and fails.  Plain arguments go to the plain-argument callback;
 * without one they are refused.
 *
 * A failed parse names the offending argument as the user wrote it
 * (Q_opt_failed_arg) and explains it (Q_opt_error):
 *   unknown option          "--bogus" / "-x"       unknown option '--bogus'
 *   missing value           "--config"             option '--config' needs a value
 *   refused value           "--user bob" (option and value as given, joined
 *                           by a blank when they were two arguments;
 *                           "--user=bob" or "-ubob" when they were one)
 *                                                  value 'bob' refused for option '--user'
 *   value on a boolean      "--silent=maybe"       value 'maybe' refused for option '--silent'
 *   boolean refused         "-s"                   option '-s' refused
 *   refused plain argument  "file.txt"             argument 'file.txt' refused
 *
 * Help text (Q_opt_help): one line per option in registration order,
 *   "  -p, --port VALUE   Port override"
 * with "    " in place of "-p, " for options without a letter, "-p VALUE"
 * for options without a long name, and the help texts aligned two blanks
 * after the widest option column.
 */
#ifndef CORLANE_OPTIONS_H
#define CORLANE_OPTIONS_H

#include <corlane/common.h>

Q_BEGIN_DECLS

typedef struct Q_opt Q_opt_t;

/* short_name is '\0' and long_name NULL for whichever the option lacks. */
typedef bool (*Q_opt_str_cb)(char short_name, const char *long_name, const char *value, void *arg);
typedef bool (*Q_opt_bool_cb)(char short_name, const char *long_name, bool value, void *arg);
typedef bool (*Q_opt_plain_cb)(const char *value, void *arg);

/* plain_cb may be NULL (plain arguments are then refused). */
Q_API Q_opt_t *Q_opt_create(Q_opt_plain_cb plain_cb, void *arg);
Q_API void Q_opt_destroy(Q_opt_t *p);

/* Registers an option.  False when both names are missing, the letter is not
 * a letter or digit, the long name is empty, starts with '-', holds '=' or a
 * blank, or either name is taken already.  A NULL callback accepts and
 * ignores the option. */
Q_API bool Q_opt_add_str(Q_opt_t *p, char short_name, const char *long_name, const char *help,
                         Q_opt_str_cb cb, void *arg);
Q_API bool Q_opt_add_bool(Q_opt_t *p, char short_name, const char *long_name, const char *help,
                          Q_opt_bool_cb cb, void *arg);

/* Parses the arguments.  On failure answers false and, when bad is not
 * NULL, writes the offending argument into it (cut to badlen). */
Q_API bool Q_opt_parse(Q_opt_t *p, int argc, const char *const *argv, char *bad, size_t badlen);

/* The offending argument and the explanation of the last failed parse ("" after
 * a successful one). */
Q_API const char *Q_opt_failed_arg(const Q_opt_t *p);
Q_API const char *Q_opt_error(const Q_opt_t *p);

/* The help text; valid until the next change to the parser. */
Q_API const char *Q_opt_help(Q_opt_t *p);

Q_END_DECLS

#endif
