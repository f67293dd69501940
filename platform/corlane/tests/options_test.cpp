/*
 * Exercises the command-line option parser through its C interface: make() registers one fixed set
 * of options, run() parses an argument list against it, and the callbacks append what they receive
 * to a Seen record. The table tests compare that record, the text of the offending argument and
 * the error message with expected values, so callback order is pinned as well as content. The
 * parser holds a raw pointer to the Seen object, which therefore has to outlive each parse. The
 * remaining tests fix the help layout and the names that registration turns down.
 */
#include <corlane/options.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// What the callbacks saw, in order.
struct Seen {
    std::vector<std::string> events;
};

bool on_str(char s, const char *l, const char *v, void *arg) {
    auto *seen = static_cast<Seen *>(arg);
    // The long name wins when there is one, so "-p 9000" and "--port 9000" both record
    // "port=9000". Only an option registered without a long name, such as 'v', is recorded by its
    // letter.
    std::string name = l != nullptr ? l : std::string(1, s);
    // Refusing before the push keeps the rejected value out of events: "bob" has no colon and
    // fails the parse, "me:sub" is recorded.
    if (name == "username" && std::string(v).find(':') == std::string::npos) {
        return false; // a user and a sub-user are required
    }
    seen->events.push_back(name + "=" + v);
    return true;
}

bool on_bool(char s, const char *l, bool v, void *arg) {
    auto *seen = static_cast<Seen *>(arg);
    std::string name = l != nullptr ? l : std::string(1, s);
    // Gives the tests a flag whose callback fails without any value being involved, which yields
    // the shorter message "option '--never' refused".
    if (name == "never") {
        return false;
    }
    seen->events.push_back(name + (v ? "+" : "-"));
    return true;
}

bool on_plain(const char *v, void *arg) {
    auto *seen = static_cast<Seen *>(arg);
    if (std::string(v) == "refused") {
        return false;
    }
    seen->events.push_back(std::string("plain:") + v);
    return true;
}

struct OptDel {
    void operator()(Q_opt_t *p) const { Q_opt_destroy(p); }
};

// With plain false no callback is registered for non-option arguments, so the first one makes the
// parse fail. The order of the calls below matters, because the help test expects its lines in the
// same order.
std::unique_ptr<Q_opt_t, OptDel> make(Seen &seen, bool plain = true) {
    std::unique_ptr<Q_opt_t, OptDel> p(Q_opt_create(plain ? on_plain : nullptr, &seen));
    EXPECT_TRUE(Q_opt_add_str(p.get(), 'p', "port", "Port override", on_str, &seen));
    EXPECT_TRUE(Q_opt_add_str(p.get(), 'c', "config", "Configuration file", on_str, &seen));
    EXPECT_TRUE(Q_opt_add_bool(p.get(), 's', "silent-startup", "Stay quiet", on_bool, &seen));
    EXPECT_TRUE(Q_opt_add_str(p.get(), 'u', "username", "User and sub-user", on_str, &seen));
    // '\0' stands for "no short letter"; the next call does the reverse and passes a null long
    // name and null help text.
    EXPECT_TRUE(Q_opt_add_str(p.get(), '\0', "idlemessage", "Idle text", on_str, &seen));
    EXPECT_TRUE(Q_opt_add_bool(p.get(), 'v', nullptr, nullptr, on_bool, &seen));
    EXPECT_TRUE(Q_opt_add_bool(p.get(), '\0', "never", "Always refused", on_bool, &seen));
    return p;
}

// args is taken by value, so inserting the program name does not alter the caller's case table.
// Parsing starts after that first element.
bool run(Q_opt_t *p, std::vector<const char *> args, std::string *bad = nullptr) {
    args.insert(args.begin(), "prog");
    // The buffer starts as "x" so that an empty result after a successful parse proves the parser
    // cleared it.
    char buf[64] = "x";
    bool ok = Q_opt_parse(p, static_cast<int>(args.size()), args.data(), buf, sizeof buf);
    if (bad != nullptr) {
        *bad = buf;
    }
    return ok;
}

// In "-svc file" the flags s and v let the cluster go on, and c takes the next argument as its
// value; in "-sp9000" the rest of the cluster is the value. A value may start with a dash ("--port
// -5"), a lone "-" is a plain argument, and after "--" everything is plain.
TEST(Options, AcceptedForms) {
    struct Case {
        std::vector<const char *> args;
        std::vector<std::string> events;
    } cases[] = {
        {{"--port", "9000", "--config=/etc/a.ini"}, {"port=9000", "config=/etc/a.ini"}},
        {{"-p", "9000", "-c/etc/a.ini", "-v"}, {"port=9000", "config=/etc/a.ini", "v+"}},
        {{"-svc", "file"}, {"silent-startup+", "v+", "config=file"}},
        {{"-sp9000"}, {"silent-startup+", "port=9000"}},
        {{"--silent-startup=no", "--silent-startup=ON"}, {"silent-startup-", "silent-startup+"}},
        {{"--port", "-5", "--config", "--x"}, {"port=-5", "config=--x"}},
        {{"--config="}, {"config="}},
        {{"a", "-", "--", "--port", "-s"}, {"plain:a", "plain:-", "plain:--port", "plain:-s"}},
        {{"--idlemessage", "hello there", "-u", "me:sub"}, {"idlemessage=hello there", "username=me:sub"}},
        {{"-p", "1", "-p", "2"}, {"port=1", "port=2"}},
        {{}, {}},
    };
    for (const auto &c : cases) {
        Seen seen;
        auto p = make(seen);
        std::string bad;
        EXPECT_TRUE(run(p.get(), c.args, &bad)) << (c.args.empty() ? "" : c.args[0]) << ": " << bad;
        EXPECT_EQ(seen.events, c.events) << (c.args.empty() ? "" : c.args[0]);
        // After success the failed argument is an empty string, not null.
        EXPECT_STREQ(Q_opt_failed_arg(p.get()), "");
        EXPECT_EQ(bad, "");
    }
}

// The reported text follows how the argument was written: a separate value is joined with a space
// ("--username bob"), an attached one is kept ("-ubob"), an unknown "--bogus=1" loses its value,
// and a bad letter in a cluster is named alone, so "-sx" gives "-x". Callbacks that ran before the
// failure are not undone, and none run after it.
TEST(Options, FailuresNameTheOffendingArgument) {
    struct Case {
        std::vector<const char *> args;
        bool plain_cb;
        const char *bad;
        const char *error;
        std::vector<std::string> before; // callbacks that ran before the failure
    } cases[] = {
        {{"--bogus"}, true, "--bogus", "unknown option '--bogus'", {}},
        {{"--bogus=1"}, true, "--bogus", "unknown option '--bogus'", {}},
        {{"-s", "-x"}, true, "-x", "unknown option '-x'", {"silent-startup+"}},
        {{"-sx"}, true, "-x", "unknown option '-x'", {"silent-startup+"}},
        {{"--conf", "a"}, true, "--conf", "unknown option '--conf'", {}}, // no abbreviations
        {{"--config"}, true, "--config", "option '--config' needs a value", {}},
        {{"-sc"}, true, "-c", "option '-c' needs a value", {"silent-startup+"}},
        {{"--username", "bob"}, true, "--username bob", "value 'bob' refused for option '--username'", {}},
        {{"--username=bob"}, true, "--username=bob", "value 'bob' refused for option '--username'", {}},
        {{"-ubob"}, true, "-ubob", "value 'bob' refused for option '-u'", {}},
        {{"--silent-startup=maybe"},
         true,
         "--silent-startup=maybe",
         "value 'maybe' refused for option '--silent-startup'",
         {}},
        {{"--never"}, true, "--never", "option '--never' refused", {}},
        {{"-p", "1", "refused", "-p", "2"}, true, "refused", "argument 'refused' refused", {"port=1"}},
        {{"file.txt"}, false, "file.txt", "argument 'file.txt' refused", {}},
    };
    for (const auto &c : cases) {
        Seen seen;
        auto p = make(seen, c.plain_cb);
        std::string bad;
        EXPECT_FALSE(run(p.get(), c.args, &bad)) << c.bad;
        EXPECT_EQ(bad, c.bad);
        EXPECT_STREQ(Q_opt_failed_arg(p.get()), c.bad);
        EXPECT_STREQ(Q_opt_error(p.get()), c.error);
        EXPECT_EQ(seen.events, c.before) << c.bad;
    }
}

TEST(Options, HelpInRegistrationOrder) {
    Seen seen;
    auto p = make(seen);
    // The longest entry, "--idlemessage VALUE", sets the column: descriptions start two spaces
    // after it. An entry without a description ends right after its name, with no padding.
    EXPECT_STREQ(Q_opt_help(p.get()), "  -p, --port VALUE         Port override\n"
                                      "  -c, --config VALUE       Configuration file\n"
                                      "  -s, --silent-startup     Stay quiet\n"
                                      "  -u, --username VALUE     User and sub-user\n"
                                      "      --idlemessage VALUE  Idle text\n"
                                      "  -v\n"
                                      "      --never              Always refused\n");
}

TEST(Options, RegistrationRefusesBadOrTakenNames) {
    std::unique_ptr<Q_opt_t, OptDel> p(Q_opt_create(nullptr, nullptr));
    ASSERT_TRUE(Q_opt_add_str(p.get(), 'p', "port", "", nullptr, nullptr));
    // A clash on either name is enough to refuse: here the letter is taken and the long name is
    // free, in the next call it is the other way round. With neither name the option could not be
    // reached at all.
    EXPECT_FALSE(Q_opt_add_str(p.get(), 'p', "other", "", nullptr, nullptr));
    EXPECT_FALSE(Q_opt_add_bool(p.get(), 'q', "port", "", nullptr, nullptr));
    EXPECT_FALSE(Q_opt_add_bool(p.get(), '\0', nullptr, "", nullptr, nullptr));
    for (const char *bad : {"", "-x", "a=b", "a b"}) {
        EXPECT_FALSE(Q_opt_add_bool(p.get(), '\0', bad, "", nullptr, nullptr)) << bad;
    }
    EXPECT_FALSE(Q_opt_add_bool(p.get(), '-', nullptr, "", nullptr, nullptr));
    // Options without a callback are accepted and ignored.
    const char *argv[] = {"prog", "--port", "1"};
    EXPECT_TRUE(Q_opt_parse(p.get(), 3, argv, nullptr, 0));
}

} // namespace
