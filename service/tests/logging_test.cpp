// The service log: golden lines written to a real log file, request and
// response dumps, levels, rotation and the device-server callbacks.
#include "core/logging.h"
#include "core/shared.h"
#include "core_fixture.h"

#include <corlane/clock.h>
#include <corlane/dict.h>
#include <corlane/event.h>
#include <corlane/io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using fixture::Dict;
using fixture::Str;

// Builds a test dictionary whose keys compare without regard to case. Values go in with their
// length, so a value may hold control bytes. The goldens below expect the pairs dumped in the
// order they are listed here.
Dict dict(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    Dict d(Q_hash_dict_create(16, 75, Q_DICT_NOCASE));
    for (const auto &p : pairs) {
        Q_hash_dict_insert_len(d.get(), p.first.c_str(), p.second.data(), p.second.size());
    }
    return d;
}

std::string kvs(const Q_hash_dict_t *d, int kind) {
    Str t(o_logging_kvs_text(d, kind));
    return t ? t.get() : "<none>";
}

// Lines of the log without the INIT lines.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    // A newline at the end adds no empty entry, because pos then equals the size and the loop
    // stops: "a\n\nb\n" gives "a", "" and "b". A last line without a newline is still kept.
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // Start-up lines are dropped wherever the marker stands in them, so goldens need not
        // repeat the version, the PID or the settings.
        if (line.find("INIT: ") == std::string::npos) {
            out.push_back(line);
        }
        if (nl == std::string::npos) {
            break;
        }
        pos = nl + 1;
    }
    return out;
}

// Luhn check, counted from the right: the check digit (i = 0) stays as it is and every second
// digit is doubled. The text must hold digits only, since '0' is subtracted without a test.
bool luhn(const std::string &d) {
    int sum = 0;
    for (size_t i = 0; i < d.size(); i++) {
        int v = d[d.size() - 1 - i] - '0';
        if (i % 2 == 1) {
            // Taking 9 off a two-digit product equals adding its digits: 8 doubled is 16, and 16 -
            // 9 = 7 = 1 + 6.
            v = v * 2 > 9 ? v * 2 - 9 : v * 2;
        }
        sum += v;
    }
    return sum % 10 == 0;
}

// The bracketed part depends on both values. An id of 0 leaves out " ID 0x...", another id is
// written in upper-case hex without leading zeros (42 becomes 0x2A), and a type without a name (8
// or -1) is written as "-".
TEST(LogPrefix, EachIdTypeInTheLogFile) {
    fixture::FileLog log;
    ASSERT_NE(o_logging_level(), 0u) << log.err;
    const struct {
        int type;
        uint64_t id;
        const char *line;
    } cases[] = {
        {O_LOGID_NONE, 0, "T INFO [NONE]: line"},
        {O_LOGID_SYS, 0, "T INFO [SYS]: line"},
        {O_LOGID_DB_CONN, 1, "T INFO [DB_CONN ID 0x1]: line"},
        {O_LOGID_CONN, 0x7f00ab, "T INFO [CONN ID 0x7F00AB]: line"},
        {O_LOGID_Q_CONN, 42, "T INFO [Q_CONN ID 0x2A]: line"},
        {O_LOGID_DS_CONN, 0xdeadbeef, "T INFO [DS_CONN ID 0xDEADBEEF]: line"},
        {O_LOGID_D_CONN, 16, "T INFO [D_CONN ID 0x10]: line"},
        {O_LOGID_TRAN, 0x3a1b000040000001ull, "T INFO [TRAN ID 0x3A1B000040000001]: line"},
        {8, 5, "T INFO [- ID 0x5]: line"},
        {-1, 0, "T INFO [-]: line"},
    };
    std::vector<std::string> expected;
    for (const auto &c : cases) {
        o_logging_log(O_LOG_INFO, c.id, c.type, "%s", "line");
        expected.emplace_back(c.line);
    }
    EXPECT_EQ(lines_of(log.text()), expected);
}

// Compares the prefix writer with snprintf: the same text, the same cut, and the same return
// value, which is the full length even when the buffer is too small.
TEST(LogPrefix, CutToTheBufferAsSnprintfWouldCutIt) {
    const struct {
        int type;
        uint64_t id;
    } cases[] = {{O_LOGID_SYS, 0}, {O_LOGID_TRAN, 0xFFFFFFFFFFFFFFFFull}, {O_LOGID_CONN, 1}, {-1, 0x10}};
    for (const auto &c : cases) {
        const char *name = o_logging_idtype_name(c.type);
        char want[128];
        int want_n = c.id == 0 ? std::snprintf(want, sizeof want, " [%s]: ", name)
                               : std::snprintf(want, sizeof want, " [%s ID 0x%llX]: ", name,
                                               static_cast<unsigned long long>(c.id));
        // The sizes cover no buffer at all, room for the terminator only, a short buffer, one byte
        // too few (want_n leaves no place for the terminator) and ample room.
        for (size_t outlen : {size_t{0}, size_t{1}, size_t{5}, static_cast<size_t>(want_n), sizeof want}) {
            char got[128];
            // Filling the buffer with '#' makes a missing terminator visible: the text read back
            // would run on into the filler.
            std::memset(got, '#', sizeof got);
            EXPECT_EQ(o_logging_write_prefix(c.id, c.type, outlen == 0 ? nullptr : got, outlen), want_n);
            if (outlen > 0) {
                // One byte always goes to the terminator. " [SYS]: " has 8 characters, so a size
                // of 5 keeps " [SY" and a size of 8 still loses the last blank.
                size_t kept = std::min(outlen - 1, static_cast<size_t>(want_n));
                EXPECT_EQ(std::string(got), std::string(want, kept)) << name << " " << outlen;
            }
        }
    }
}

// Checks the whole start-up block line by line, and the id prefix worked out from the node id and
// the start time. The clock is set by hand so that the time is known.
TEST(LogPrefix, InitLinesAndIdPrefix) {
    fixture::TempDir tmp;
    fixture::Settings settings;
    settings.set("logging/system", "file");
    settings.set("logging/time_prefix", "T");
    // The log is read back from logs2 directly under the temporary folder, so the ".." has to be
    // resolved. Nothing in this test creates "custom".
    settings.set("logging/file_directory", tmp.path() + "/custom/../logs2");
    settings.set("payment_server/host", "pay.example");
    settings.set("payment_server/port", "443");
    settings.set("ordanel/nodeid", "19"); // only the low 4 bits count
    Q_clock_set_manual(1675865366000);    // 2023-02-08T14:09:26Z
    o_logging_startinfo_t info{};
    info.version = "9.19.0 BUILD 72890 (linux x86_64)";
    info.app_version = "POS 1.2";
    info.start_ts = 1675865366;
    info.ini_path = "/etc/ordanel.ini";
    info.loop_type = "single";
    char err[256] = "";
    ASSERT_TRUE(o_logging_init(nullptr, &info, err, sizeof err)) << err;
    // The parts of the prefix can be worked out by hand. Node 19 & 15 is 3; 8 February is day 38
    // counted from zero; 14:09:26 is 14 * 3600 + 9 * 60 + 26 = 50966 seconds into the day.
    const uint64_t prefix = o_logging_id_prefix();
    // The flush has to succeed while the logger still exists, so it comes before the deinit; the
    // file is read only after both.
    ASSERT_TRUE(o_logging_flush(5000));
    o_logging_deinit();
    Q_clock_set_real();

    // node 3, year digit 3, day of year 38 (low bits 6), second 50966
    EXPECT_EQ(prefix, (3ull << 60) | (3ull << 56) | (6ull << 47) | (50966ull << 30));
    // The seconds start at bit 30, so the 30 bits below are zero and a number placed there cannot
    // disturb the prefix.
    EXPECT_EQ(o_logging_make_id_prefix(0, 1675865366) & 0x3fffffffull, 0u);

    const std::string text = fixture::read_file(tmp.path() + "/logs2/ordanel.log");
    // The complete file is compared, not single lines, so an added, missing or reordered start-up
    // line fails here. The PID is the test process's own, as logging runs inside it.
    const std::string expected = "T INFO [SYS]: INIT: Ordanel version 9.19.0 BUILD 72890 (linux x86_64)\n"
                                 "T INFO [SYS]: INIT: POS 1.2\n"
                                 "T INFO [SYS]: INIT: Startup time 1675865366\n"
                                 "T INFO [SYS]: INIT: Using ini: '/etc/ordanel.ini'\n"
                                 "T INFO [SYS]: INIT: Startup PID " +
                                 std::to_string(getpid()) +
                                 "\n"
                                 "T INFO [SYS]: INIT: Using payment server: 'pay.example:443'\n"
                                 "T INFO [SYS]: INIT: Node ID: '19'\n"
                                 "T INFO [SYS]: INIT: Event loop: 'single'\n";
    EXPECT_EQ(text, expected);
}

TEST(LogLevel, NamesMapToTagsAndNoisyTagsAreDropped) {
    const struct {
        const char *text;
        uint32_t level;
    } cases[] = {
        {"", O_LOG_LEVEL_DEFAULT},
        {"INFO", O_LOG_INFO},
        {"debug|info", O_LOG_INFO},
        {"CRIT | WARN|EXTERNAL", O_LOG_CRIT | O_LOG_WARN | O_LOG_EXTERNAL},
        {"FLOW|SQL|TRAN_IO|QRV_IO|DEBUG|SM_RUNNER|TRAN_LIFE|CONN", O_LOG_CONN},
        {"nonsense", O_LOG_LEVEL_DEFAULT},
        {"DEBUG", O_LOG_LEVEL_DEFAULT}, // never a silent log
    };
    // Names are split at "|" and blanks around them are ignored. Noisy tags are then taken out, so
    // the long FLOW...CONN list leaves CONN alone. If nothing is left, as with "DEBUG" or an
    // unknown name, the default level applies.
    for (const auto &c : cases) {
        EXPECT_EQ(o_logging_level_from_str(c.text), c.level) << c.text;
    }
    fixture::FileLog log("DEBUG|INFO");
    ASSERT_EQ(o_logging_level(), O_LOG_INFO) << log.err;
    // Walks the tags one bit at a time up to O_LOG_EXTERNAL and logs one line under each. With
    // INFO as the whole level, only a single one of these lines may reach the file.
    for (uint32_t tag = 1; tag <= O_LOG_EXTERNAL; tag <<= 1) {
        o_logging_log(tag, 0, O_LOGID_SYS, "tag %s", o_logging_tag_name(tag));
    }
    o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, "%s", ""); // empty lines are kept
    // A null format writes no line, unlike the empty text above, which gives a line holding just
    // its prefix. The expected list therefore ends after two entries.
    o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, nullptr);
    EXPECT_EQ(lines_of(log.text()), (std::vector<std::string>{"T INFO [SYS]: tag INFO", "T INFO [SYS]: "}));
}

// An empty or unknown destination falls back to the file. Several destinations are joined with
// "|", and their names are read without regard to case, as "Console" shows.
TEST(LogSettings, DestinationsAndFacilities) {
    EXPECT_EQ(o_logging_dest_from_str(""), O_LOG_DEST_FILE);
    EXPECT_EQ(o_logging_dest_from_str("bogus"), O_LOG_DEST_FILE);
    EXPECT_EQ(o_logging_dest_from_str("syslog|Console"), O_LOG_DEST_SYSLOG | O_LOG_DEST_CONSOLE);
    EXPECT_EQ(o_logging_dest_from_str("tcpsyslog|file"), O_LOG_DEST_TCPSYSLOG | O_LOG_DEST_FILE);
    // The values are syslog facility codes already shifted left by three bits, ready to be
    // combined with a severity: user is 1 * 8 = 8 and local7 is 23 * 8 = 184. An empty name gives
    // 0, the same as "kern".
    const struct {
        const char *name;
        int facility;
    } cases[] = {{"user", 8}, {"daemon", 24}, {"local0", 128}, {"LOCAL7", 184}, {"kern", 0}, {"", 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(o_logging_facility_from_str(c.name), c.facility) << c.name;
    }
}

TEST(LogInit, FailuresAreReportedAndLeaveNothingBehind) {
    fixture::TempDir tmp;
    fixture::Settings settings;
    // The log folder path is taken by a file.
    const std::string blocker = tmp.path() + "/file";
    { std::ofstream(blocker) << "x"; }
    settings.set("logging/system", "file");
    settings.set("logging/file_directory", blocker);
    char err[256] = "";
    EXPECT_FALSE(o_logging_init(nullptr, nullptr, err, sizeof err));
    // rfind with position 0 is a starts-with test. The rest of the message is left out of the
    // comparison, so the test does not depend on its wording.
    EXPECT_EQ(std::string(err).rfind("Failed to create data directory for Ordanel log files (", 0), 0u)
        << err;
    // A level of 0 is how a caller sees that no logger is running, so a failed init must leave it
    // at 0.
    EXPECT_EQ(o_logging_level(), 0u);

    settings.set("logging/system", "tcpsyslog");
    // The buffer is emptied so that the message of the first failure cannot pass for that of the
    // second.
    err[0] = '\0';
    EXPECT_FALSE(o_logging_init(nullptr, nullptr, err, sizeof err)); // no host or port
    EXPECT_EQ(std::string(err).rfind("Failed to create tcp syslog logging system: ", 0), 0u) << err;
    o_logging_log(O_LOG_CRIT, 0, O_LOGID_SYS, "nowhere to go"); // no logger: nothing happens
}

// Covers the three reasons for starting a new file: size, age and a restart. The clock is manual,
// so a day passes only when the test says so.
TEST(LogFile, RotatesBySizeByAgeAndAtStart) {
    Q_clock_set_manual(1700000000000);
    {
        // The false holds back the init, because the rotation settings must be in place before
        // logging starts.
        fixture::FileLog log("", false);
        log.settings.set("logging/file_rotate_size", "300");
        log.settings.set("logging/file_rotate_days", "1");
        log.settings.set("logging/file_keep", "2");
        ASSERT_TRUE(log.init()) << log.err;
        const std::string logs = log.dir.path() + "/logs/ordanel.log";
        // Each line takes 78 bytes: 14 of prefix, 3 for the number and its blank, 60 x and the
        // newline. Three make 234 and a fourth would make 312, over the limit of 300. Twelve lines
        // thus need at least four files, one more than the current file and the two kept.
        for (int i = 0; i < 12; i++) {
            o_logging_log(O_LOG_WARN, 0, O_LOGID_SYS, "%02d %s", i, std::string(60, 'x').c_str());
        }
        log.text();
        EXPECT_TRUE(std::filesystem::exists(logs + ".1"));
        EXPECT_TRUE(std::filesystem::exists(logs + ".2"));
        EXPECT_FALSE(std::filesystem::exists(logs + ".3")); // two kept
        EXPECT_LE(std::filesystem::file_size(logs), 300u);
        EXPECT_NE(fixture::read_file(logs).find("11 xxx"), std::string::npos);

        // A day later the next line starts a new file whatever its size.
        o_logging_log(O_LOG_WARN, 0, O_LOGID_SYS, "before");
        log.text();
        // 86400 * 1000 ms is exactly the one day set in file_rotate_days, so reaching the age is
        // enough; it need not be exceeded.
        Q_clock_advance_ms(86400 * 1000);
        o_logging_log(O_LOG_WARN, 0, O_LOGID_SYS, "after");
        EXPECT_EQ(lines_of(log.text()), (std::vector<std::string>{"T WARN [SYS]: after"}));
        EXPECT_NE(fixture::read_file(logs + ".1").find("before"), std::string::npos);
    }
    {
        fixture::FileLog log("", false);
        // The folder and an old log have to exist before the init, since the rotation at start
        // acts on what it finds there. The old file has 8 bytes, so its size cannot be the reason
        // for moving it.
        std::filesystem::create_directories(log.dir.path() + "/logs");
        { std::ofstream(log.log_path()) << "old run\n"; }
        log.settings.set("logging/file_rotate_autostart", "true");
        ASSERT_TRUE(log.init()) << log.err;
        o_logging_log(O_LOG_WARN, 0, O_LOGID_SYS, "new run");
        EXPECT_EQ(lines_of(log.text()), (std::vector<std::string>{"T WARN [SYS]: new run"}));
        EXPECT_EQ(fixture::read_file(log.log_path() + ".1"), "old run\n");
    }
    // The clock is shared by the whole process. It goes back to real time only after both blocks
    // have ended and their loggers are gone.
    Q_clock_set_real();
}

// Pins the exact dump text. In a request, a value is shown only if its key is on the clear list;
// otherwise just its length appears. Line breaks, quoting of names, escapes and cuts are checked
// along with it.
TEST(LogDump, RequestGolden) {
    const std::string key40(40, 'k');
    Dict req = dict({{"o_action", "txnrequest"},
                     {"amount", "12.34"},
                     {"password", "hunter22"},
                     {"o_b64data", "QUJDRA=="},
                     {key40, "v"},
                     {"o_note", std::string("a\tb\x01\"[x]\xc3\xa9")},
                     {"prodlist", "hidden without the blank"},
                     {"prodlist ", "shown"},
                     {"Key With=Sign", "DEVICE_X"}});
    EXPECT_EQ(
        kvs(req.get(), O_LOG_KVS_REQ),
        "REQ: o_action=\"txnrequest\", amount=\"12.34\", password=<HIDDEN...8>, o_b64data=<HIDDEN...8>, \n"
        " \"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\"(...40)=<HIDDEN...1>,"
        " o_note=\"a\\u0009b\\u0001\\u0022\\u005bx\\u005d\\u00c3\\u00a9\", \n"
        " prodlist=<HIDDEN...24>, \"prodlist \"=\"shown\", \"Key With=Sign\"=<HIDDEN...8>");
    // The response of the same pairs hides nothing; long values are capped.
    Dict resp = dict({{"verbiage", "APPROVED"}, {"o_b64data", "QUJDRA=="}, {"rcpt", std::string(130, 'r')}});
    // The 130 characters of rcpt are cut to 128, and the real length follows the closing quote.
    EXPECT_EQ(kvs(resp.get(), O_LOG_KVS_RESP),
              "RESP: verbiage=\"APPROVED\", o_b64data=\"QUJDRA==\", \n rcpt=\"" + std::string(128, 'r') +
                  "\"(...130)");
    // The width counts the line's ", " and its "RESP: ": a first pair may
    // start a new line, and so may a pair that fits only without the ", ".
    Dict first = dict({{"k", std::string(120, 'v')}});
    // "RESP: " takes 6 characters and the pair 3 + 120 + 1 = 124, together 130. That is too wide,
    // so the break comes before the very first pair.
    EXPECT_EQ(kvs(first.get(), O_LOG_KVS_RESP), "RESP: \n k=\"" + std::string(120, 'v') + "\"");
    Dict close = dict({{"a", std::string(50, 'x')}, {"b", std::string(61, 'y')}});
    // The prefix and the two pairs take 6 + 54 + 65 = 125 characters; with the comma and blank
    // between the pairs it is 127. Those two characters decide that b moves to the next line.
    EXPECT_EQ(kvs(close.get(), O_LOG_KVS_RESP),
              "RESP: a=\"" + std::string(50, 'x') + "\", \n b=\"" + std::string(61, 'y') + "\"");
    Dict empty = dict({});
    EXPECT_EQ(kvs(empty.get(), O_LOG_KVS_REQ), "<none>");
}

// The crash handler's lines go through the same card-number mask as every
// other line, however long they are: a long line is masked in pieces that
// overlap, so a number across a piece boundary is hidden too.
TEST(LogEmergency, CrashLinesAreMasked) {
    fixture::FileLog log;
    ASSERT_NE(o_logging_level(), 0u) << log.err;
    o_logging_log_emergency("FATAL: frame at 4761739001010010 (4761 7390 0101 0010)");
    // The card number starts at different offsets, so that a piece may end before, inside or after
    // it. The 1100 y behind it make sure the line goes on well past the number.
    for (size_t at : {1000, 1020, 1030, 2040}) {
        std::string line = std::string(at, 'x') + "4761739001010010" + std::string(1100, 'y');
        o_logging_log_emergency(line.c_str());
    }
    o_logging_log_emergency(nullptr);
    const std::string text = log.text();
    EXPECT_NE(text.find("FATAL: frame at 476173******0010 (4761 73** **** 0010)\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("7390 0101"), std::string::npos) << text;
    // This is a stretch from inside the number, taking in all six hidden digits. It would also
    // catch a number that was cut at a piece boundary and left unmasked on one side.
    EXPECT_EQ(text.find("739001010"), std::string::npos) << text;
    // Every byte of a long line is still written, pieces on their own lines.
    std::string joined;
    // Joining the pieces again shows that nothing was lost. As the x, the masked number and the y
    // must follow each other exactly, a byte from the overlap must not be written twice either.
    for (char c : text) {
        if (c != '\n') {
            joined += c;
        }
    }
    EXPECT_NE(joined.find(std::string(1020, 'x') + "476173******0010" + std::string(1100, 'y')),
              std::string::npos);
}

TEST(LogDump, ClearList) {
    const struct {
        const char *key;
        bool clear;
    } cases[] = {{"o_anything", true},
                 {"O_ID", true},
                 {"device_serial", true},
                 {"Amount", true},
                 {"username", true},
                 {"ttid", true},
                 {"timestamp_ms ", true},
                 {"timestamp_ms", false},
                 {"password", false},
                 {"o_b64data", false},
                 {"account", false},
                 {"track2", false},
                 {"pin", false},
                 {"auth_apikey_secret", false},
                 {"", false},
                 {"devicex", false}};
    // The table shows the limits of the list: case does not matter, "device_" counts only with its
    // underscore ("devicex" is hidden), and "o_" makes a key clear except for some, such as
    // o_b64data. A blank at the end is part of the name, and an empty key is hidden.
    for (const auto &c : cases) {
        EXPECT_EQ(o_logging_key_is_clear(c.key), c.clear) << c.key;
    }
    // A request signature is hidden like the secrets.
    EXPECT_FALSE(o_logging_key_is_clear("O_Req_HmacSha256"));
}

// Sends one card number through the log in many disguises and then searches the complete text. Two
// layers work together: hiding by key for requests, and the card-number mask on whatever is still
// shown.
TEST(LogDump, WholeExchangeLeavesNoCardNumberInTheLog) {
    fixture::FileLog log("INFO|TRAN_DETAIL");
    ASSERT_NE(o_logging_level(), 0u) << log.err;
    const std::string pan = "4761739001010010";
    // The number has to pass the Luhn check, or the search at the end, which looks for runs that
    // pass it, would prove nothing.
    ASSERT_TRUE(luhn(pan));
    Dict req = dict({{"o_action", "txnrequest"},
                     {"amount", "25.00"},
                     {"username", "clerk1"},
                     {"password", "Secret123"},
                     {"account", pan},
                     {"expdate", "1225"},
                     {"track2", ";" + pan + "=25122011143804400000?"},
                     {"pin", "0412AC89ABCDEF12"},
                     {"ksn", "FFFF9876543210E00001"},
                     {"icc", "5A08" + pan + "5F24032512319F2701809F26083A1B2C3D4E5F6071"},
                     {"o_cardnote", "card " + pan + " swiped"}, // a clear key carrying a card number
                     {"o_id", pan},                             // ids are no shelter either
                     {"o_ttid", pan},
                     {"ttid", pan},
                     {"o_groupid", pan},
                     {pan, "as a key name"},
                     {"o_long", std::string(120, 'x') + pan}, // cut by the value cap
                     {"o_spaced", "4761 7390 0101 0010"},     // written for people
                     {"o_dashed", "card 4761-7390-0101-0010"},
                     {"o_long_spaced", std::string(110, 'x') + " 4761 7390 0101 0010"}}); // cut inside it
    // A response hides nothing by key, so for these values the mask is the only protection.
    Dict resp = dict({{"code", "AUTH"},
                      {"verbiage", "APPROVED"},
                      {"account", pan},
                      {"cardholdername", "TEST/CARD"},
                      {"o_ttid", "O1234567890123"},
                      {"rcpt_account", "XXXXXXXXXXXX0010"},
                      {"o_emv", "5A08" + pan}});
    o_logging_log_kvs(O_LOG_TRAN_DETAIL, 0x10, O_LOGID_TRAN, req.get(), O_LOG_KVS_REQ);
    o_logging_log_kvs(O_LOG_TRAN_DETAIL, 0x10, O_LOGID_TRAN, resp.get(), O_LOG_KVS_RESP);
    o_logging_log_kvs(O_LOG_DEBUG, 0x10, O_LOGID_TRAN, resp.get(), O_LOG_KVS_RESP); // not in the level
    o_logging_log(O_LOG_INFO, 0, O_LOGID_D_CONN, "device says: %s", ("track " + pan).c_str());
    o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, "clerk typed %s", "4761 7390 0101 0010");
    o_log_ipserver_info_cb(7, pan.c_str());
    const std::string text = log.text();

    EXPECT_NE(text.find("T TRAN_DETAIL [TRAN ID 0x10]: REQ: o_action=\"txnrequest\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("password=<HIDDEN...9>"), std::string::npos);
    EXPECT_NE(text.find("pin=<HIDDEN...16>"), std::string::npos);
    // This line can only come from the response: "account" is not a clear key, so the request
    // shows just its length.
    EXPECT_NE(text.find("account=\"476173******0010\""), std::string::npos) << text;
    EXPECT_NE(text.find("o_ttid=\"O1234567890123\""), std::string::npos); // not a card number: whole
    EXPECT_NE(text.find("o_id=\"476173******0010\""), std::string::npos) << text;
    // The mask covers key names too. Here the number is the name, and the hidden value "as a key
    // name" has 13 characters.
    EXPECT_NE(text.find("476173******0010=<HIDDEN...13>"), std::string::npos) << text;
    EXPECT_NE(text.find("device says: track 476173******0010"), std::string::npos) << text;
    EXPECT_NE(text.find("o_spaced=\"4761 73** **** 0010\""), std::string::npos) << text;
    EXPECT_NE(text.find("o_dashed=\"card 4761-73**-****-0010\""), std::string::npos) << text;
    // The value has 110 + 1 + 19 = 130 characters and loses its last two, "10", to the cap. The
    // stars stand where they would in the whole number, so masking comes before the cut; the other
    // way round, a shortened number would be judged.
    EXPECT_NE(text.find(std::string(110, 'x') + " 4761 73** **** 00\"(...130)"), std::string::npos) << text;
    EXPECT_NE(text.find("clerk typed 4761 73** **** 0010"), std::string::npos) << text;
    EXPECT_EQ(text.find("7390 0101"), std::string::npos) << text; // the hidden middle, in any form
    EXPECT_EQ(text.find("7390-0101"), std::string::npos) << text;
    EXPECT_EQ(text.find(pan), std::string::npos); // not even inside chip data
    EXPECT_EQ(text.find("Secret123"), std::string::npos);
    EXPECT_EQ(text.find("0412AC89ABCDEF12"), std::string::npos);
    EXPECT_EQ(text.find("T DEBUG"), std::string::npos);

    const std::regex run("[0-9]{13,19}");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), run); it != std::sregex_iterator(); ++it) {
        // Every maximal run of 13 to 19 digits must fail the Luhn check.
        const size_t at = static_cast<size_t>(it->position());
        const size_t end = at + it->str().size();
        // The pattern takes at most 19 digits, so a longer run is matched in parts: 34 digits give
        // 19 and then 15. A match with a digit right before or after it is such a part and is
        // skipped.
        if ((at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]))) ||
            (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))) {
            continue;
        }
        EXPECT_FALSE(luhn(it->str())) << "card number in the log: " << it->str();
    }
}

TEST(LogDump, LocalIdsStayWholeAndCardNumbersBesideThemAreMasked) {
    // A local id is "O" and 18 digits (time and random digits): a window
    // of them may read as a card number, yet the id is the service's own.
    const std::string digits = "794111111111111111";
    // Without its first two digits the id reads 4111111111111111, which passes the Luhn check. The
    // mask would hit it if ids were not recognised.
    ASSERT_TRUE(luhn(digits.substr(2)));
    const std::string id = "O" + digits;
    fixture::FileLog log("INFO|TRAN_DETAIL");
    o_logging_money(O_LOG_INFO, 0x7, O_LOGID_TRAN, "Stored locally as ttid %s (sale, amount 5.00)",
                    id.c_str());
    // The same id with a small "o" must stay whole as well.
    o_logging_log(O_LOG_INFO, 0x7, O_LOGID_TRAN, "Ordanel ttid o%s mapped to ttid (100017)", digits.c_str());
    Dict resp = dict({{"o_ttid", id}, {"ttid", id}, {"o_note", "(" + id + ")"}});
    o_logging_log_kvs(O_LOG_TRAN_DETAIL, 0x7, O_LOGID_TRAN, resp.get(), O_LOG_KVS_RESP);
    // Not ids: a card number under an "O", a longer run, one inside a word,
    // and a card number right after an id.
    o_logging_log(O_LOG_INFO, 0x7, O_LOGID_TRAN, "a O4111111111111111 b O%s1 c NO%s d %s 4111111111111111",
                  digits.c_str(), digits.c_str(), id.c_str());
    const std::string text = log.text();
    EXPECT_NE(text.find("Stored locally as ttid " + id + " (sale"), std::string::npos) << text;
    EXPECT_NE(text.find("Ordanel ttid o" + digits + " mapped"), std::string::npos) << text;
    EXPECT_NE(text.find("o_ttid=\"" + id + "\", ttid=\"" + id + "\", o_note=\"(" + id + ")\""),
              std::string::npos)
        << text;
    // Only the 16 digits that form a card number are masked, not the whole run. In b, "79" stays
    // in front and one extra "1" behind. In c, the "N" before the "O" makes it a word and no id,
    // so its digits are masked too.
    EXPECT_NE(text.find("a O411111******1111 b O79411111******11111 c NO79411111******1111 d " + id +
                        " 411111******1111"),
              std::string::npos)
        << text;
    // The line also goes to the money log, and the id has to stay whole there too, since the entry
    // would otherwise lose its reference.
    const std::string money = fixture::read_file(log.dir.path() + "/logs/money.log");
    EXPECT_NE(money.find("Stored locally as ttid " + id + " (sale"), std::string::npos) << money;
}

// The first argument chooses the heading: 1 is READ, 2 is WRITE, 9 gives UNKNOWN, and 3 gives no
// text at all. Each dump line shows 16 bytes with a hex offset, so the 18 bytes here need a second
// line at 0010.
TEST(LogTrace, HexDumpText) {
    const unsigned char data[] = {0x02, 'H', 'e', 'l',  'l',  'o',  0x1c, 'w', 'o',
                                  'r',  'l', 'd', 0x03, 0x7f, 0x80, 0xff, 'Z', '!'};
    Str read(o_logging_trace_text(1, data, sizeof data));
    // Bytes that are not printable ASCII appear as dots. A short last line is padded with blanks,
    // so that the text column stays in place.
    EXPECT_STREQ(read.get(), "READ\n"
                             "\t0000: 02 48 65 6C 6C 6F 1C 77 6F 72 6C 64 03 7F 80 FF  .Hello.world....\n"
                             "\t0010: 5A 21                                            Z!");
    Str write(o_logging_trace_text(2, nullptr, 0));
    EXPECT_STREQ(write.get(), "WRITE\n\t<No Data>");
    Str other(o_logging_trace_text(9, "A", 1));
    EXPECT_STREQ(other.get(), "UNKNOWN\n\t0000: 41                                               A");
    EXPECT_EQ(o_logging_trace_text(3, "A", 1), nullptr);

    // A card number split over two dump lines, in the text and in hex alike.
    const std::string frame = "\x02id\x1c"
                              "account=4111111111111111\r\n\x03";
    // The number starts at offset 12, after 4 bytes of frame start and the 8 of "account=", so 4
    // digits fall on the first dump line and 12 on the second. The frame's literal is split after
    // \x1c because the letters "acc" would otherwise be read as part of the hex escape.
    Str pan(o_logging_trace_text(1, frame.data(), frame.size()));
    const std::string dump = pan.get();
    EXPECT_EQ(dump.find("31 31 31 31 31 31 31"), std::string::npos) << dump; // seven 1s never show
    // The second line begins with the fifth digit: two digits still shown, six masked as 2A ('*'),
    // and the last four shown. Masking therefore happens on the data, before it is split into
    // lines.
    EXPECT_NE(dump.find("31 31 2A 2A 2A 2A 2A 2A 31 31 31 31"), std::string::npos) << dump;

    // I/O tags are never in the level, so traces stay out of the log.
    fixture::FileLog log("TRAN_IO|QRV_IO|INFO");
    o_logging_io_trace_tran(nullptr, 1, 7, data, sizeof data);
    o_logging_io_trace_quorvan(nullptr, 2, 7, data, sizeof data);
    EXPECT_TRUE(lines_of(log.text()).empty());
}

TEST(LogAddr, AddressTexts) {
    const struct {
        const char *addr;
        int port;
        bool v6;
        bool proxied;
        const char *text;
    } cases[] = {
        {"127.0.0.1", 9000, false, false, "127.0.0.1:9000"},
        {"::1", 443, true, false, "[::1]:443"},
        {"203.0.113.7", 51000, false, true, "203.0.113.7:51000 (PROXIED)"},
        {"2001:db8::1", 80, true, true, "[2001:db8::1]:80 (PROXIED)"},
    };
    // An IPv6 address is put in brackets so that its colons cannot be confused with the one before
    // the port.
    for (const auto &c : cases) {
        char out[64];
        EXPECT_TRUE(o_logging_format_addr(c.addr, c.port, c.v6, c.proxied, out, sizeof out));
        EXPECT_STREQ(out, c.text);
    }
    char tiny[6];
    // Six bytes hold five characters and the terminator. The address is cut, still terminated, and
    // the result false tells the caller so.
    EXPECT_FALSE(o_logging_format_addr("127.0.0.1", 1, false, false, tiny, sizeof tiny));
    EXPECT_STREQ(tiny, "127.0");
    // Without a connection the result is false and the buffer is emptied; it still held "127.0"
    // from the call before.
    EXPECT_FALSE(o_logging_gen_addr(nullptr, tiny, sizeof tiny));
    EXPECT_STREQ(tiny, "");
}

// A loopback connection; the listener side reports the accepted
// connection's address text once it is connected.
struct Loopback {
    Q_event_t *el = nullptr;
    Q_io_t *listener = nullptr;
    Q_io_t *client = nullptr;
    Q_io_t *accepted = nullptr;
    std::string header; // written by the client first (a PROXY header)
    std::string addr;
    // The client's own port, which the system picks. It is the port the listener side must see on
    // a direct connection.
    std::string client_port;

    // Runs for the accepted connection. Success stores the address and ends the loop; an error or
    // a disconnect ends it too, leaving addr empty, so the test fails on the comparison instead of
    // waiting for the time limit.
    static void on_conn(Q_event_t *, Q_event_type_t type, Q_io_t *io, void *arg) {
        auto *self = static_cast<Loopback *>(arg);
        if (type == Q_EVENT_CONNECTED) {
            char out[128];
            o_logging_gen_addr(io, out, sizeof out);
            self->addr = out;
            // Read while connected: ending the loop disconnects the client.
            self->client_port = std::to_string(Q_io_local_port(self->client));
            Q_event_done(self->el);
        } else if (type == Q_EVENT_ERROR || type == Q_EVENT_DISCONNECTED) {
            Q_event_done(self->el);
        }
    }
    // Passes the same object on to the accepted connection, so that on_conn can store its findings
    // there.
    static void on_listen(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg) {
        auto *self = static_cast<Loopback *>(arg);
        if (type == Q_EVENT_ACCEPT && Q_io_accept(io, &self->accepted) == Q_IO_SUCCESS) {
            Q_io_event_add(el, self->accepted, on_conn, self);
        }
    }
    static void on_client(Q_event_t *, Q_event_type_t type, Q_io_t *io, void *arg) {
        auto *self = static_cast<Loopback *>(arg);
        // A direct connection leaves header empty and sends nothing. With a proxy, the header has
        // to be the first thing on the wire, before any other data.
        if (type == Q_EVENT_CONNECTED && !self->header.empty()) {
            Q_io_write(io, self->header.data(), self->header.size());
        }
    }

    // Runs one connection from start to end on its own event loop and returns the address seen by
    // the listener side, or an empty string on failure. Both ends live in this one thread, driven
    // by their callbacks.
    std::string run(bool proxy) {
        char err[256] = "";
        el = Q_event_create(0);
        listener = Q_io_listener_create("127.0.0.1", 4, 0, err, sizeof err);
        if (listener == nullptr) {
            ADD_FAILURE() << err;
            Q_event_destroy(el);
            return "";
        }
        if (proxy) {
            Q_io_add_proxy(listener);
            header = "PROXY TCP4 203.0.113.7 10.0.0.1 51000 443\r\n";
        }
        Q_io_event_add(el, listener, on_listen, this);
        client = Q_io_tcp_create("127.0.0.1", Q_io_local_port(listener));
        Q_io_event_add(el, client, on_client, this);
        Q_event_loop(el, 10000);
        // The connections and the listener are registered with the loop, so they go first and the
        // loop last.
        Q_io_destroy(accepted);
        Q_io_destroy(client);
        Q_io_destroy(listener);
        Q_event_destroy(el);
        return addr;
    }
};

TEST(LogAddr, AddressOfARealConnection) {
    Loopback plain;
    const std::string addr = plain.run(false);
    // Without a proxy the address is the client's real one, so the port is compared with the one
    // the client read from its own socket.
    EXPECT_EQ(addr, "127.0.0.1:" + plain.client_port);
    Loopback relayed;
    EXPECT_EQ(relayed.run(true), "203.0.113.7:51000 (PROXIED)");
}

// The money log holds money lines and one line per start, none of the other
// start-up lines: a merchant settles by it.
TEST(LogMoney, MoneyLinesAndTheStartOutliveAFloodInTheMoneyLog) {
    fixture::FileLog log("", false);
    log.settings.set("logging/level", "ERROR|WARN|INFO");
    log.settings.set("logging/file_rotate_size", "300");
    log.settings.set("logging/file_keep", "1");
    ASSERT_TRUE(log.init()) << log.err;
    o_logging_log(O_LOG_WARN, 0, O_LOGID_SYS, "while starting");
    o_logging_log(O_LOG_CONN, 0, O_LOGID_SYS, "not in the level");
    o_logging_money(O_LOG_ERROR, 0x7, O_LOGID_TRAN, "Approval of ttid %s NOT reversed", "100001");
    // DEBUG is not in the level, yet the line is expected in the money log with its own tag: the
    // level does not filter money lines there.
    o_logging_money(O_LOG_DEBUG, 0x7, O_LOGID_TRAN, "a money line outside the level");
    // At 78 bytes a line and 300 bytes a file, the current file and the single kept one hold only
    // the last few of these 40 lines. The earlier money line is long gone from the main log.
    for (int i = 0; i < 40; i++) {
        o_logging_log(O_LOG_WARN, 0, O_LOGID_SYS, "%02d %s", i, std::string(60, 'x').c_str());
    }
    const std::string main_log = log.text();
    EXPECT_EQ(main_log.find("NOT reversed"), std::string::npos); // rotated out of the main log
    const std::string money_path = log.dir.path() + "/logs/money.log";
    const std::string money = fixture::read_file(money_path);
    // The first line must be the version line. lines_of leaves INIT lines out of the comparison
    // below, so it is checked separately.
    EXPECT_EQ(money.substr(0, money.find('\n')),
              "T INFO [SYS]: INIT: Ordanel version " + std::string(log.info.version));
    EXPECT_EQ(lines_of(money), (std::vector<std::string>{
                                   "T ERROR [TRAN ID 0x7]: Approval of ttid 100001 NOT reversed",
                                   "T DEBUG [TRAN ID 0x7]: a money line outside the level",
                               }));
    EXPECT_EQ(money.find("INIT: Startup PID"), std::string::npos) << money;
    // Writing by the group and every access by others must be off. Reading by the group is not
    // tested.
    EXPECT_EQ(std::filesystem::status(money_path).permissions() &
                  (std::filesystem::perms::group_write | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
}

TEST(LogMoney, ARestartOfLoggingMarksNoStartUpThread) {
    // A settings change restarts logging on the event loop: that thread's
    // lines (connections, requests) stay out of the money log.
    fixture::FileLog log("ERROR|WARN|INFO|CONN", false);
    ASSERT_TRUE(log.init()) << log.err;
    o_logging_deinit();
    // The flag has to be set before the second init, which is how logging learns that this is no
    // fresh start.
    log.info.restart = true;
    ASSERT_TRUE(log.init()) << log.err;
    // CONN is in the level here, so the line does reach the main log. Its absence from the money
    // log is then due to its kind and not to the level.
    o_logging_log(O_LOG_CONN, 0x3, O_LOGID_CONN, "OPEN 127.0.0.1:5000");
    o_logging_log(O_LOG_INFO, 0x7, O_LOGID_TRAN, "RESP: o_errorcode=SUCCESS");
    o_logging_money(O_LOG_ERROR, 0x7, O_LOGID_TRAN, "Approval of ttid %s NOT reversed", "100001");
    EXPECT_NE(log.text().find("OPEN 127.0.0.1:5000"), std::string::npos);
    const std::string money = fixture::read_file(log.dir.path() + "/logs/money.log");
    EXPECT_EQ(money.find("OPEN 127.0.0.1"), std::string::npos) << money;
    EXPECT_EQ(money.find("RESP:"), std::string::npos) << money;
    EXPECT_NE(money.find("T ERROR [TRAN ID 0x7]: Approval of ttid 100001 NOT reversed"), std::string::npos)
        << money;
    // The restart is no start: the first start's version line is the only one.
    EXPECT_EQ(money.find("INIT: Ordanel version"), money.rfind("INIT: Ordanel version")) << money;
}

// The first refusal of a peer for a reason is written at once; repeats are only counted, and a
// sweep after the interval writes them as one line with the latest text. The numbers after "#"
// show which text was used.
TEST(LogRefusal, RepeatsOfAPeerAndReasonAreSummedPerInterval) {
    Q_clock_set_manual(1700000000000);
    {
        fixture::FileLog log("CONN|ERROR|WARN");
        auto refuse = [](const char *peer, const char *reason, int n) {
            const std::string text = std::string("(ABORT) ") + peer + " " + reason + " #" + std::to_string(n);
            o_logging_log_refusal(O_LOG_ERROR, 0, O_LOGID_CONN, peer, reason, text.c_str());
        };
        // Number 1 is written, 2 to 5 are counted. Number 6 below joins them, which makes the "5
        // more times".
        for (int i = 1; i <= 5; i++) {
            refuse("192.0.2.1", "tls", i);
        }
        // Another reason or another peer has a count of its own, so both of these lines appear at
        // once.
        refuse("192.0.2.1", "banned", 1);
        refuse("192.0.2.2", "tls", 1);
        Q_clock_advance_ms(10000);
        o_logging_refusals_sweep(false); // the interval is not over yet
        refuse("192.0.2.1", "tls", 6);
        // The sum gives the time since the first refusal, not the bare interval: 10 s passed
        // before and 60 s are added here, hence "the last 70 s".
        Q_clock_advance_ms(O_LOG_REFUSAL_INTERVAL * 1000);
        o_logging_refusals_sweep(false);
        // The next interval: counted again, summed when the logger goes.
        refuse("192.0.2.1", "tls", 7);
        // The sum has opened a new interval, so neither 7 nor 8 is written directly. Both wait as
        // repeats.
        refuse("192.0.2.1", "tls", 8);
        // Too short for a sweep to write the sum. It does show in the text at the end, where 1.5 s
        // is given as 2 s.
        Q_clock_advance_ms(1500);
        o_logging_refusals_sweep(false);
        // A reason whose interval passed without a repeat is forgotten: its
        // next line is written again.
        refuse("192.0.2.2", "tls", 2);
        EXPECT_EQ(lines_of(log.text()),
                  (std::vector<std::string>{
                      "T ERROR [CONN]: (ABORT) 192.0.2.1 tls #1",
                      "T ERROR [CONN]: (ABORT) 192.0.2.1 banned #1",
                      "T ERROR [CONN]: (ABORT) 192.0.2.2 tls #1",
                      "T ERROR [CONN]: (ABORT) 192.0.2.1 tls #6 - 5 more times in the last 70 s",
                      "T ERROR [CONN]: (ABORT) 192.0.2.2 tls #2",
                  }));
        // Stopping the logger writes the sums still open, so counted refusals are not lost. The
        // file is read only afterwards.
        o_logging_deinit();
        const std::vector<std::string> all = lines_of(fixture::read_file(log.log_path()));
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back(), "T ERROR [CONN]: (ABORT) 192.0.2.1 tls #8 - 2 more times in the last 2 s");
    }
    {
        // Past the number of peers told apart, new peers share one sum.
        fixture::FileLog log("ERROR");
        // The last peer is number 305, so 256 peers are told apart. Number 256, the first beyond
        // them, is written as the start of the shared sum, and 257 to 305 are its 49 repeats. That
        // makes 256 + 1 + 1 lines.
        for (int i = 0; i < O_LOG_REFUSAL_PEERS + 50; i++) {
            const std::string peer = "198.51.100." + std::to_string(i);
            o_logging_log_refusal(O_LOG_ERROR, 0, O_LOGID_CONN, peer.c_str(), "tls", peer.c_str());
        }
        o_logging_deinit();
        const std::vector<std::string> all = lines_of(fixture::read_file(log.log_path()));
        EXPECT_EQ(all.size(), static_cast<size_t>(O_LOG_REFUSAL_PEERS) + 2);
        // The clock does not move in this block, yet the text says 1 s: the time given is never
        // below one second. The line carries the text of the last peer counted.
        EXPECT_EQ(all.back(), "T ERROR [CONN]: 198.51.100.305 - 49 more times in the last 1 s");
    }
    Q_clock_set_real();
}

// The callbacks below capture nothing, so they need a global place to record what they were given.
struct Recorded {
    std::vector<std::string> events;
} recorded;

TEST(LogDeviceServer, CallbacksLogAndRecord) {
    fixture::FileLog log("CONN|ERROR|WARN|INFO");
    o_logging_records_t recs{};
    recs.add_ipdevice_history = [](const char *ip, uint16_t port, int type, const char *serial, int connect) {
        recorded.events.push_back("history " + std::string(ip) + ":" + std::to_string(port) + " " +
                                  std::to_string(type) + " " + serial + " " + std::to_string(connect));
    };
    recs.is_health_check_addr = [](const char *ip) { return std::string(ip) == "10.0.0.9"; };
    recs.add_conn_fail = [](const char *ip, uint16_t port, const char *error, int devport) {
        recorded.events.push_back("fail " + std::string(ip) + ":" + std::to_string(port) + " " + error + " " +
                                  std::to_string(devport));
    };
    o_logging_set_records(&recs);
    o_log_ipserver_listen(0x20, "listening on 8001");
    o_log_ipserver_connected(0x21, "terminal connected");
    // The disconnect writes a history record with 0 as its last value, while the connect before it
    // is only logged. One history entry is therefore expected.
    o_log_ipserver_disconnected(0x21, "10.0.0.5", 40000, 3, "SN1", "terminal gone");
    o_log_ipserver_conn_failure(0x22, "10.0.0.9", 40001, "reset", "health check");
    o_log_ipserver_conn_failure(0x23, "10.0.0.6", 40002, "reset", "handshake failed: reset");
    o_log_ipserver_warn_cb(0x24, "slow");
    o_log_ipserver_debug_cb("not in the level");
    // The callbacks are taken out before recs goes out of scope, so later tests do not add to the
    // records.
    o_logging_set_records(nullptr);
    EXPECT_EQ(lines_of(log.text()), (std::vector<std::string>{
                                        "T CONN [DS_CONN ID 0x20]: listening on 8001",
                                        "T CONN [D_CONN ID 0x21]: terminal connected",
                                        "T CONN [D_CONN ID 0x21]: terminal gone",
                                        "T ERROR [D_CONN ID 0x23]: handshake failed: reset",
                                        "T WARN [D_CONN ID 0x24]: slow",
                                    }));
    EXPECT_EQ(recorded.events,
              (std::vector<std::string>{"history 10.0.0.5:40000 3 SN1 0", "fail 10.0.0.6:40002 reset 1"}));
}

} // namespace
