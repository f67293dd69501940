#include "startup.h"

#include "json_file.h"
#include "ordanel_tester.h"
#include "profile.h"

#include <corlane/options.h>
#include <quorvan/legacy.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator64>
#include <QStyleFactory>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The logs hold requests and answers: a folder another account may write to
// could hold links or files of theirs at the next log's name, and one of
// another account is theirs to read.  Empty when the folder may hold them,
// else why not.
std::string logDirRefusal(const QString &dir) {
    struct stat st {};
    if (::stat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "is not a directory";
    if (st.st_uid != ::geteuid())
        return "belongs to uid " + std::to_string(st.st_uid) +
               ", not to this user: use a directory of your own";
    if ((st.st_mode & 0022) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("may be written by other accounts (mode ") + mode +
               "): use one only you may write to";
    }
    return {};
}

} // namespace

namespace {

/* What the option callbacks fill in while the command line is read. */
struct ParsedOptions {
    TesterOptions options;
    bool listProfiles = false;
    bool help = false;
};

struct StrOption {
    char shortName;
    const char *longName;
    const char *help;
    /* The environment variable that may give a secret instead of the
     * command line, where every account of the machine can read it. */
    const char *secretVar = nullptr;
};

/* The string options, in the order of the help text. */
const StrOption kStrOptions[] = {
    {'u', "username", "Quorvan username including sub user"},
    {'p', "password", "Quorvan user's password", "ORDANELTESTER_PASSWORD"},
    {'l', "location", "Ordanel location (host:port)"},
    {'\0', "cert",
     "Ordanel's certificate (server.cert beside its settings file): requests go only to the "
     "service that holds it"},
    {'s', "sharedsecret", "Ordanel shared secret", "ORDANELTESTER_SHAREDSECRET"},
    {'f', "flags", "Pipe separated list of device flags"},
    {'o', "action", "Ordanel action that should be preformed"},
    {'c', "connectivity", "Device connectivity method"},
    {'a', "path", "Device path"},
    {'t', "type", "Device type"},
    {'\0', "idlemessage", "Default device idle message"},
    {'k', "kvs", "Key value pair parameters. Format is key=val,key=val..."},
    {'d', "logdir", "Directory where logs should be stored"},
    {'n', "testplan", "Test plan file to load"},
    {'i', "profile", "Profile that should be loaded"},
    {'\0', "qadmin-username", "Qadmin username for pulling log data from Quorvan"},
    {'\0', "qadmin-password", "Qadmin password for pulling log data from Quorvan",
     "ORDANELTESTER_QADMIN_PASSWORD"},
    {'\0', "qadmin-location", "Quorvan location (host:port) for pulling log data from Quorvan"},
    {'\0', "qadmin-loglevel", "Quorvan log level"},
    {'\0', "qadmin-cert",
     "Certificate (PEM) the Quorvan location must hold for the log user's password to be sent"},
};

/* The tester takes no plain arguments. */
bool nonopt_cb(const char *, void *) {
    return false;
}

bool arg_cb(char, const char *longName, const char *value, void *arg) {
    static_cast<ParsedOptions *>(arg)->options.insert(QString::fromLatin1(longName),
                                                      QString::fromLocal8Bit(value));
    return true;
}

/* The user names a user and its sub-user: "user:sub". */
bool username_cb(char shortName, const char *longName, const char *value, void *arg) {
    if (!std::strchr(value, ':'))
        return false;
    return arg_cb(shortName, longName, value, arg);
}

bool list_profiles_cb(char, const char *, bool, void *arg) {
    static_cast<ParsedOptions *>(arg)->listProfiles = true;
    return true;
}

bool help_cb(char, const char *, bool, void *arg) {
    static_cast<ParsedOptions *>(arg)->help = true;
    return true;
}

struct OptDestroy {
    void operator()(Q_opt_t *p) const { Q_opt_destroy(p); }
};

} // namespace

int testerCommandLine(int argc, const char *const *argv, TesterOptions &options, FILE *out) {
    ParsedOptions parsed;
    std::unique_ptr<Q_opt_t, OptDestroy> parser(Q_opt_create(nonopt_cb, &parsed));
    if (!parser)
        return 2;
    for (const StrOption &o : kStrOptions)
        Q_opt_add_str(parser.get(), o.shortName, o.longName, o.help,
                      std::strcmp(o.longName, "username") == 0 ? username_cb : arg_cb, &parsed);
    Q_opt_add_bool(parser.get(), '\0', "list-profiles", "List saved profiles and exit", list_profiles_cb,
                   &parsed);
    Q_opt_add_bool(parser.get(), 'h', "help", "Display this help and exit", help_cb, &parsed);

    int rc = -1;
    if (!Q_opt_parse(parser.get(), argc, argv, nullptr, 0)) {
        std::fprintf(out, "Unknown option or invalid option argument: %s\n", Q_opt_failed_arg(parser.get()));
        std::fputs("Use --help to get a list of valid options\n", out);
        rc = 2;
    } else if (parsed.help) {
        std::fprintf(out, "Usage: %s [OPTIONS]\n%s\n", argc > 0 && argv[0] ? argv[0] : "ordaneltester",
                     Q_opt_help(parser.get()));
        std::fputs("Environment:\n", out);
        for (const StrOption &o : kStrOptions)
            if (o.secretVar != nullptr)
                std::fprintf(out, "  %-31s--%s, when the option is not given (kept off the command line)\n",
                             o.secretVar, o.longName);
        std::fputs(
            "  XDG_CONFIG_HOME                the folder of 'Ordanel Tester' (profiles, settings.json); "
            "default ~/.config\n",
            out);
        rc = 1;
    } else if (parsed.listProfiles) {
        std::fputs("Profiles:\n", out);
        for (const QString &name : Profile::getProfileNames())
            std::fprintf(out, "\t'%s'\n", name.toUtf8().constData());
        rc = 0;
    } else if (parsed.options.contains(QStringLiteral("testplan")) &&
               !parsed.options.contains(QStringLiteral("logdir"))) {
        // Only the command line counts: a profile's log folder is not read yet.
        std::fputs("Error: Test plan requires a log directory\n", out);
        rc = 3;
    } else if (parsed.options.contains(QStringLiteral("logdir")) &&
               !QDir().mkpath(parsed.options.value(QStringLiteral("logdir")))) {
        // The log files would be lost: a folder that cannot be made is refused.
        std::fprintf(out, "Error: the log directory '%s' does not exist and cannot be created\n",
                     parsed.options.value(QStringLiteral("logdir")).toLocal8Bit().constData());
        rc = 2;
    } else if (parsed.options.contains(QStringLiteral("logdir"))) {
        const QString dir = parsed.options.value(QStringLiteral("logdir"));
        const std::string why = logDirRefusal(dir);
        if (!why.empty()) {
            std::fprintf(out, "Error: the log directory '%s' %s\n", dir.toLocal8Bit().constData(),
                         why.c_str());
            rc = 2;
        }
    }
    std::fflush(out);
    options = std::move(parsed.options);
    return rc;
}

namespace {

const StrOption *strOption(char shortName, const std::string &longName) {
    for (const StrOption &o : kStrOptions)
        if (shortName != '\0' ? o.shortName == shortName : longName == o.longName)
            return &o;
    return nullptr;
}

void hide(char *text) {
    for (; *text != '\0'; text++)
        *text = 'x';
}

} // namespace

void hideSecretArguments(int argc, char **argv) {
    // The arguments are read as the option parser reads them: the value of
    // a string option is the rest of its argument ("--password=v", "-pv",
    // also at the end of a cluster such as "-fpv") or the next argument.
    for (int i = 1; i < argc && argv[i] != nullptr; i++) {
        char *a = argv[i];
        if (a[0] != '-' || a[1] == '\0')
            continue;
        if (std::strcmp(a, "--") == 0)
            return;
        const StrOption *o = nullptr;
        char *value = nullptr;
        if (a[1] == '-') {
            char *eq = std::strchr(a + 2, '=');
            o = strOption('\0',
                          std::string(a + 2, eq ? static_cast<size_t>(eq - a - 2) : std::strlen(a + 2)));
            if (o == nullptr)
                continue;
            value = eq ? eq + 1 : nullptr;
        } else {
            for (char *k = a + 1; *k != '\0'; k++) {
                o = strOption(*k, {});
                if (o != nullptr) {
                    value = k[1] != '\0' ? k + 1 : nullptr;
                    break;
                }
            }
            if (o == nullptr)
                continue;
        }
        if (value == nullptr) {
            if (i + 1 >= argc || argv[i + 1] == nullptr)
                return;
            value = argv[++i];
        }
        if (o->secretVar != nullptr)
            hide(value);
    }
}

void secretsFromEnvironment(TesterOptions &options) {
    for (const StrOption &o : kStrOptions) {
        if (o.secretVar == nullptr)
            continue;
        const char *value = std::getenv(o.secretVar);
        const QString name = QString::fromLatin1(o.longName);
        // The command line, when it names the option too, wins.
        if (value != nullptr && *value != '\0' && !options.contains(name))
            options.insert(name, QString::fromLocal8Bit(value));
        // Programs the tester starts (the desktop's file opener) get none.
        unsetenv(o.secretVar);
    }
}

int qMain(int argc, char *argv[]) {
    TesterOptions options;
    const int rc = testerCommandLine(argc, argv, options, stdout);
    // Before anything else copies them (Qt keeps its own list of the
    // arguments): what every account can read of this process shows no
    // secret from here on.
    hideSecretArguments(argc, argv);
    if (rc >= 0)
        return rc;
    secretsFromEnvironment(options);
    // Profiles saved by earlier versions sit in a folder others may enter.
    closeFolder(Profile::getProfilesDir());

    Q_InitEngine_ex(2);
    // Qt 6 scales for high-DPI screens always; there is no attribute to set.
    auto app = std::make_unique<QApplication>(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    auto window = std::make_unique<OrdanelTester>(options);
    window->show();
    const int exitCode = QApplication::exec();
    Q_DestroyEngine();
    window.reset();
    app.reset();
    return exitCode;
}

uint32_t my_rand() {
    return static_cast<uint32_t>(QRandomGenerator64::global()->generate());
}
