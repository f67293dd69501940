/* The secrets of the command line: every form the option parser takes a
 * secret in is overwritten in the argument vector once read (and nothing
 * else is), and the environment gives a secret the command line lacks. */
#include "startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

/* The arguments after hideSecretArguments, and the options they were read as. */
std::vector<std::string> hidden(std::vector<std::string> args, TesterOptions *options = nullptr) {
    args.insert(args.begin(), "ordaneltester");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    TesterOptions parsed;
    FILE *out = std::fopen("/dev/null", "w");
    testerCommandLine(static_cast<int>(args.size()), argv.data(), parsed, out);
    std::fclose(out);
    hideSecretArguments(static_cast<int>(args.size()), argv.data());
    if (options)
        *options = parsed;
    std::vector<std::string> after;
    for (size_t i = 1; i < args.size(); i++)
        after.emplace_back(argv[i]);
    return after;
}

TEST(Startup, SecretArgumentsAreOverwrittenOnceRead) {
    struct Case {
        std::vector<std::string> args, want;
    } cases[] = {
        {{"-p", "pw1", "-s", "ss1", "--qadmin-password", "qa1"},
         {"-p", "xxx", "-s", "xxx", "--qadmin-password", "xxx"}},
        {{"--password=pw1", "--sharedsecret=ss1", "--qadmin-password=qa1"},
         {"--password=xxx", "--sharedsecret=xxx", "--qadmin-password=xxx"}},
        {{"--password", "pw1", "--sharedsecret", "ss1"}, {"--password", "xxx", "--sharedsecret", "xxx"}},
        // Attached, and at the end of a cluster behind a boolean or another
        // string option's letter (which then takes the rest as its value).
        {{"-ppw1", "-hsss1", "-fp", "x"}, {"-pxxx", "-hsxxx", "-fp", "x"}},
        // Values that look like options are values; other options keep theirs.
        {{"-l", "-p", "-p", "-s", "-u", "a:b", "--kvs", "--password=k"},
         {"-l", "-p", "-p", "xx", "-u", "a:b", "--kvs", "--password=k"}},
        // After "--" nothing is an option.
        {{"-s", "ss1", "--", "-p", "pw1"}, {"-s", "xxx", "--", "-p", "pw1"}},
        // A secret option without its value leaves the rest alone.
        {{"-u", "a:b", "--password"}, {"-u", "a:b", "--password"}},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        EXPECT_EQ(hidden(c.args), c.want) << shown;
    }
    // The values read are the real ones.
    TesterOptions options;
    hidden({"-hpp\xc3\xa9", "--sharedsecret=s=1", "--qadmin-password", "q a"}, &options);
    EXPECT_EQ(options.value(QStringLiteral("password")).toStdString(), "p\xc3\xa9");
    EXPECT_EQ(options.value(QStringLiteral("sharedsecret")).toStdString(), "s=1");
    EXPECT_EQ(options.value(QStringLiteral("qadmin-password")).toStdString(), "q a");
}

TEST(Startup, SecretsFromTheEnvironment) {
    setenv("ORDANELTESTER_PASSWORD", "env-pw", 1);
    setenv("ORDANELTESTER_SHAREDSECRET", "env-ss", 1);
    setenv("ORDANELTESTER_QADMIN_PASSWORD", "", 1);
    TesterOptions options;
    options.insert(QStringLiteral("sharedsecret"), QStringLiteral("cmd-ss"));
    secretsFromEnvironment(options);
    EXPECT_EQ(options.value(QStringLiteral("password")).toStdString(), "env-pw");
    // The command line wins; an empty variable gives nothing.
    EXPECT_EQ(options.value(QStringLiteral("sharedsecret")).toStdString(), "cmd-ss");
    EXPECT_FALSE(options.contains(QStringLiteral("qadmin-password")));
    EXPECT_EQ(options.size(), 2);
    for (const char *var :
         {"ORDANELTESTER_PASSWORD", "ORDANELTESTER_SHAREDSECRET", "ORDANELTESTER_QADMIN_PASSWORD"})
        EXPECT_EQ(std::getenv(var), nullptr) << var;
}

} // namespace
