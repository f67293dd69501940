// Command-line option parser.
#include <corlane/options.h>

#include "cfg_util.h"

#include <new>
#include <string>
#include <vector>

using namespace corlane::cfg;

namespace {

// Registers command-line options and turns an argv array into callback calls. add_option() fills
// an Option and Q_opt::add() checks it before it joins the list; Q_opt::parse() then walks the
// arguments, looks options up with by_short() or by_long() and hands them to deliver(), while
// other arguments go to plain(). A callback that returns false stops the walk, and refuse() keeps
// the argument and the reason for Q_opt_failed_arg() and Q_opt_error(). Options must be added
// before the parse that is to know them.
struct Option {
    char short_name = '\0';
    std::string long_name; // "" when none
    bool has_long = false;
    std::string help;
    bool takes_value = false;
    Q_opt_str_cb str_cb = nullptr;
    Q_opt_bool_cb bool_cb = nullptr;
    void *arg = nullptr;
};

// Compares plain ASCII ranges, so the locale has no say in which short names are allowed. Since
// '=' can't be a short name, "-v=1" with a flag v delivers v and then fails at '='.
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// -1 unknown, 0 false, 1 true.
int read_bool(const std::string &v) {
    for (const char *t : {"1", "yes", "true", "on"}) {
        if (ascii_iequal(v, t)) {
            return 1;
        }
    }
    for (const char *f : {"0", "no", "false", "off"}) {
        if (ascii_iequal(v, f)) {
            return 0;
        }
    }
    // A third result keeps an unreadable word apart from false, so that deliver() can refuse it
    // instead of switching the option off.
    return -1;
}

} // namespace

struct Q_opt {
    Q_opt_plain_cb plain_cb = nullptr;
    void *plain_arg = nullptr;
    std::vector<Option> options;
    std::string help;
    std::string failed_arg;
    std::string error;

    // The result points into options and holds only until the list next grows. Options without a
    // short name store '\0' and are passed over.
    const Option *by_short(char c) const {
        for (const auto &o : options) {
            if (o.short_name != '\0' && o.short_name == c) {
                return &o;
            }
        }
        return nullptr;
    }

    const Option *by_long(const std::string &n) const {
        for (const auto &o : options) {
            if (o.has_long && o.long_name == n) {
                return &o;
            }
        }
        return nullptr;
    }

    // Every check comes before the push_back, so a refused option leaves the list as it was. Names
    // must be unique because the lookups return the first match.
    bool add(Option o) {
        if (o.short_name == '\0' && !o.has_long) {
            return false;
        }
        if (o.short_name != '\0' && (!is_alnum(o.short_name) || by_short(o.short_name) != nullptr)) {
            return false;
        }
        if (o.has_long) {
            // parse() cuts a long option at its first '=', so a name holding one could not be
            // found again. An empty name is refused here too, which makes "--=x" an unknown
            // option.
            if (o.long_name.empty() || o.long_name[0] == '-' ||
                o.long_name.find_first_of("= \t\r\n") != std::string::npos ||
                by_long(o.long_name) != nullptr) {
                return false;
            }
        }
        options.push_back(std::move(o));
        return true;
    }

    // Returns false so that a caller can record the failure and leave in one statement.
    bool refuse(std::string arg, std::string why) {
        failed_arg = std::move(arg);
        error = std::move(why);
        return false;
    }

    // Calls the option's callback; shown is how the option was written.
    bool deliver(const Option &o, const std::string &shown, const std::string *value,
                 const std::string &culprit) {
        // The callback gets a null long name when the option has none, not an empty string.
        const char *ln = o.has_long ? o.long_name.c_str() : nullptr;
        if (o.takes_value) {
            // Without a callback the value is accepted and dropped. value can be dereferenced here
            // because parse() reports a missing value before it calls deliver().
            if (o.str_cb != nullptr && !o.str_cb(o.short_name, ln, value->c_str(), o.arg)) {
                return refuse(culprit, "value '" + *value + "' refused for option '" + shown + "'");
            }
            return true;
        }
        // A flag given bare counts as true; only the long form with '=' brings a value, so
        // "--color=no" reaches the callback as false.
        bool b = true;
        if (value != nullptr) {
            int r = read_bool(*value);
            if (r < 0) {
                return refuse(culprit, "value '" + *value + "' refused for option '" + shown + "'");
            }
            b = r == 1;
        }
        if (o.bool_cb != nullptr && !o.bool_cb(o.short_name, ln, b, o.arg)) {
            return refuse(culprit, "option '" + shown + "' refused");
        }
        return true;
    }

    // With no callback set, a plain argument is an error rather than being ignored.
    bool plain(const std::string &a) {
        if (plain_cb == nullptr || !plain_cb(a.c_str(), plain_arg)) {
            return refuse(a, "argument '" + a + "' refused");
        }
        return true;
    }

    bool parse(int argc, const char *const *argv) {
        // Results of an earlier parse are dropped first, so both strings are empty after a
        // successful run.
        failed_arg.clear();
        error.clear();
        bool only_plain = false;
        // Starts at 1 because argv[0] is the program's name. Callbacks run as the arguments are
        // met, so those before a failing argument have already taken effect.
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i] == nullptr ? "" : argv[i];
            // A lone "-" is shorter than two characters and so counts as plain, as does an empty
            // argument. After "--" everything is plain, even text that starts with '-'.
            if (only_plain || a.size() < 2 || a[0] != '-') {
                if (!plain(a)) {
                    return false;
                }
                continue;
            }
            if (a == "--") {
                only_plain = true;
                continue;
            }
            if (a[1] == '-') {
                // Only the first '=' splits: in "--out=a=b" it is at index 5, so the name is the 3
                // characters "out" and the value is "a=b".
                size_t eq = a.find('=');
                std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
                std::string shown = "--" + name;
                const Option *o = by_long(name);
                if (o == nullptr) {
                    return refuse(shown, "unknown option '" + shown + "'");
                }
                if (eq != std::string::npos) {
                    std::string v = a.substr(eq + 1);
                    if (!deliver(*o, shown, &v, a)) {
                        return false;
                    }
                } else if (o->takes_value) {
                    if (i + 1 >= argc || argv[i + 1] == nullptr) {
                        return refuse(a, "option '" + shown + "' needs a value");
                    }
                    // The next argument is taken as it stands, even if it starts with '-' or is
                    // "--". Advancing i keeps the loop from reading it again as an argument of its
                    // own.
                    std::string v = argv[++i];
                    if (!deliver(*o, shown, &v, a + " " + v)) {
                        return false;
                    }
                } else if (!deliver(*o, shown, nullptr, a)) {
                    return false;
                }
                continue;
            }
            // A cluster of short options.
            for (size_t k = 1; k < a.size(); ++k) {
                std::string shown = std::string("-") + a[k];
                const Option *o = by_short(a[k]);
                if (o == nullptr) {
                    return refuse(shown, "unknown option '" + shown + "'");
                }
                // Flags let the cluster go on, while an option with a value ends it. With v a flag
                // and o taking a value, "-vofile" delivers v and then o with "file"; "-vo file"
                // gives the same result from two arguments.
                if (!o->takes_value) {
                    if (!deliver(*o, shown, nullptr, shown)) {
                        return false;
                    }
                    continue;
                }
                if (k + 1 < a.size()) {
                    std::string v = a.substr(k + 1);
                    if (!deliver(*o, shown, &v, shown + v)) {
                        return false;
                    }
                } else {
                    if (i + 1 >= argc || argv[i + 1] == nullptr) {
                        return refuse(shown, "option '" + shown + "' needs a value");
                    }
                    std::string v = argv[++i];
                    if (!deliver(*o, shown, &v, shown + " " + v)) {
                        return false;
                    }
                }
                // The rest of the cluster was the value, or the value came from the next argument,
                // so no letters are left to read as options.
                break;
            }
        }
        return true;
    }

    // Works in two passes, since the column where help texts start depends on the longest left
    // part.
    void build_help() {
        std::vector<std::string> left;
        size_t width = 0;
        for (const auto &o : options) {
            std::string l = "  ";
            if (o.short_name != '\0') {
                l += '-';
                l += o.short_name;
                if (o.has_long) {
                    l += ", ";
                }
            } else {
                // Four blanks stand in for "-x, ", so long names line up whether or not there is a
                // short one.
                l += "    ";
            }
            if (o.has_long) {
                l += "--" + o.long_name;
            }
            if (o.takes_value) {
                l += " VALUE";
            }
            width = std::max(width, l.size());
            left.push_back(std::move(l));
        }
        help.clear();
        for (size_t i = 0; i < options.size(); ++i) {
            help += left[i];
            if (!options[i].help.empty()) {
                // With a widest left part of 15 characters, one of 12 gets 5 blanks and both texts
                // start at column 17, counted from 0. Options without help get no trailing blanks.
                help.append(width + 2 - left[i].size(), ' ');
                help += options[i].help;
            }
            help += '\n';
        }
    }
};

namespace {

bool add_option(Q_opt_t *p, char s, const char *l, const char *help, bool value, Q_opt_str_cb scb,
                Q_opt_bool_cb bcb, void *arg) {
    if (p == nullptr) {
        return false;
    }
    // Copying the strings and growing the list can throw, and an exception must not pass through
    // the C interface; it becomes false instead.
    try {
        Option o;
        o.short_name = s;
        o.has_long = l != nullptr;
        // A std::string can't be built from a null pointer, so null becomes "" and has_long keeps
        // the difference. A caller passing "" sets has_long and is refused by add().
        o.long_name = l == nullptr ? "" : l;
        o.help = help == nullptr ? "" : help;
        o.takes_value = value;
        o.str_cb = scb;
        o.bool_cb = bcb;
        o.arg = arg;
        return p->add(std::move(o));
    } catch (...) {
        return false;
    }
}

} // namespace

extern "C" {

Q_API Q_opt_t *Q_opt_create(Q_opt_plain_cb plain_cb, void *arg) {
    Q_opt_t *p = new (std::nothrow) Q_opt();
    if (p != nullptr) {
        p->plain_cb = plain_cb;
        p->plain_arg = arg;
    }
    return p;
}

Q_API void Q_opt_destroy(Q_opt_t *p) {
    delete p;
}

Q_API bool Q_opt_add_str(Q_opt_t *p, char short_name, const char *long_name, const char *help,
                         Q_opt_str_cb cb, void *arg) {
    return add_option(p, short_name, long_name, help, true, cb, nullptr, arg);
}

Q_API bool Q_opt_add_bool(Q_opt_t *p, char short_name, const char *long_name, const char *help,
                          Q_opt_bool_cb cb, void *arg) {
    return add_option(p, short_name, long_name, help, false, nullptr, cb, arg);
}

Q_API bool Q_opt_parse(Q_opt_t *p, int argc, const char *const *argv, char *bad, size_t badlen) {
    clear_err(bad, badlen);
    // A null argv is accepted when argc is 0 or less, since the loop then reads nothing.
    if (p == nullptr || (argc > 0 && argv == nullptr)) {
        return false;
    }
    try {
        bool ok = p->parse(argc, argv);
        if (!ok) {
            // bad receives only the argument at fault; the sentence that explains it comes from
            // Q_opt_error().
            set_err(bad, badlen, "%s", p->failed_arg.c_str());
        }
        return ok;
    } catch (...) {
        p->failed_arg.clear();
        p->error = "out of memory";
        return false;
    }
}

Q_API const char *Q_opt_failed_arg(const Q_opt_t *p) {
    // The text belongs to the parser and is valid until the next parse or Q_opt_destroy().
    return p == nullptr ? "" : p->failed_arg.c_str();
}

Q_API const char *Q_opt_error(const Q_opt_t *p) {
    return p == nullptr ? "" : p->error.c_str();
}

Q_API const char *Q_opt_help(Q_opt_t *p) {
    if (p == nullptr) {
        return "";
    }
    try {
        // Rebuilt on each call so that options added since are included. The rebuild can
        // invalidate a pointer returned earlier.
        p->build_help();
        return p->help.c_str();
    } catch (...) {
        return "";
    }
}

} // extern "C"
