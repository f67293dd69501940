// The printer driver's core: what the three create functions set, the model
// table, the capabilities by model, the slots' refusals, the command and
// reply routines on a handle's read buffer, the status priority, and the
// open flow against termsim's printers over corlane's test pair.
#include "esc_fixture.h"

#include <corlane/dict.h>
#include <corlane/parser.h>

#include <cstring>
#include <vector>

using namespace esct;

namespace {

// Tests the printer driver from its single routines up to a whole open. The lower tests call
// routines directly, on a handle that is created but not open, with replies placed by hand in its
// read parser; the last fixture runs the open against a simulated printer and compares the
// commands sent, the information stored and the log. The model id ties the parts together:
// esc_find_model turns a printer's text into a table row, and esc_caps_of turns that row's id into
// capabilities. Id 0 stands for a printer not identified, which is also the state of a new handle.
struct CreateRow {
    QD_dev_type_t type;
    int family;
};

// The three types share the same link settings and slots; the family is what tells them apart
// here. The model stays 0 because nothing has been asked of a printer yet.
TEST(EscCreate, EveryTypeGetsTheDriverAndItsLinkSettings) {
    Q_event_t *loop = Q_event_create(0);
    ASSERT_TRUE(QD_init(loop, "esc test"));
    for (const CreateRow &r : {CreateRow{QD_DEV_TYPE_EPSON_ESC, ESC_FAMILY_EPSON},
                               CreateRow{QD_DEV_TYPE_STAR_LINE, ESC_FAMILY_STAR},
                               CreateRow{QD_DEV_TYPE_SEIKO, ESC_FAMILY_SEIKO}}) {
        SCOPED_TRACE(r.family);
        QD_t *h = QD_create(QD_CONN_SERIAL, r.type, "/dev/null", nullptr, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_NE(esc_data(h), nullptr);
        EXPECT_EQ(esc_data(h)->family, r.family);
        EXPECT_EQ(esc_data(h)->model, 0);
        EXPECT_EQ(h->baud, 19200u);
        EXPECT_EQ(h->flow_control, 0u);
        EXPECT_EQ(h->serial_mode, 0u);
        EXPECT_EQ(h->serial_flags, 1u);
        EXPECT_NE(h->slots.print, nullptr);
        EXPECT_NE(h->slots.condition, nullptr);
        EXPECT_NE(h->slots.cashdrawer_open, nullptr);
        EXPECT_NE(h->slots.read_barcode, nullptr);
        EXPECT_NE(h->slots.trace, nullptr);
        // Everything else stays empty: the framework answers FUNCNOTSUPPORTED.
        EXPECT_EQ(h->slots.payment_start, nullptr);
        EXPECT_EQ(h->slots.display_string, nullptr);
        EXPECT_EQ(h->slots.close, nullptr);
        EXPECT_EQ(QD_destroy(h, nullptr, nullptr), true);
        // Lets work left on the loop by the destroy run before the next handle is created and
        // before QD_deinit.
        for (int i = 0; i < 10; ++i) {
            Q_event_loop(loop, 0);
        }
    }
    QD_deinit();
    Q_event_destroy(loop);
}

// A row with id 0 has a null name, which is not compared because the loop moves on first.
struct ModelRow {
    int family;
    const char *text;
    int id; // 0: no row
    const char *name;
};

// The text is matched by prefix, and the result carries the table's own name. So "tm-t20iii"
// begins with "TM-T20II" when case is ignored and gives id 2. The prefix and the name can differ:
// "POP10 ..." is named "mPOP", and a Seiko text needs its leading "SII ", without which "RP-F10"
// matches nothing.
TEST(EscModels, FirstPrefixOfTheFamilyWinsCaseIgnored) {
    const ModelRow rows[] = {
        {ESC_FAMILY_EPSON, "TM-T20II", 2, "TM-T20II"},
        {ESC_FAMILY_EPSON, "tm-t20iii", 2, "TM-T20II"},
        {ESC_FAMILY_EPSON, "TM-m10 Sub", 1, "TM-m10"},
        {ESC_FAMILY_EPSON, "TM-T70II-DT", 3, "TM-T70II"},
        {ESC_FAMILY_EPSON, "TM-T88V", 0, nullptr},
        // The family must match: a Star text on an Epson printer is nothing.
        {ESC_FAMILY_EPSON, "TSP650II", 0, nullptr},
        {ESC_FAMILY_STAR, "POP10 (STR-001) Ver1.0", 4, "mPOP"},
        {ESC_FAMILY_STAR, "SM-S230i Ver1.0", 6, "SM-S230i"},
        {ESC_FAMILY_STAR, "SM-T300i", 7, "SM-T300i"},
        {ESC_FAMILY_STAR, "S700 Ver2", 5, "SP700"},
        {ESC_FAMILY_STAR, "tsp100iiiw Ver1.1", 8, "TSP100III"},
        {ESC_FAMILY_STAR, "TSP650II (STR_T-001)", 9, "TSP650II"},
        {ESC_FAMILY_SEIKO, "SII RP-F10-W", 12, "RP-F10"},
        {ESC_FAMILY_SEIKO, "SII MP-B20", 10, "MP-B20"},
        {ESC_FAMILY_SEIKO, "sii mp-b30", 11, "MP-B30"},
        {ESC_FAMILY_SEIKO, "RP-F10", 0, nullptr},
        {ESC_FAMILY_SEIKO, "", 0, nullptr},
    };
    for (const ModelRow &r : rows) {
        SCOPED_TRACE(r.text);
        const QD_esc_model_t *m = esc_find_model(r.family, r.text);
        if (r.id == 0) {
            EXPECT_EQ(m, nullptr);
            continue;
        }
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->id, r.id);
        EXPECT_STREQ(m->name, r.name);
    }
    // A null text is a plain miss, the same as an unknown one.
    EXPECT_EQ(esc_find_model(ESC_FAMILY_EPSON, nullptr), nullptr);
}

// The ids are those of the model table above, for example 4 for the mPOP, the one row here with a
// barcode reader. Printing and the drawer are independent: id 8 has a drawer without printing, and
// id 6 the reverse. An unidentified printer still offers the drawer.
TEST(EscModels, CapabilitiesByModel) {
    const struct {
        int model;
        uint32_t caps;
    } rows[] = {
        {0, QD_CAP_CASHDRAWER}, // not identified yet
        {1, QD_CAP_PRINT | QD_CAP_CASHDRAWER},
        {2, QD_CAP_PRINT | QD_CAP_CASHDRAWER},
        {4, QD_CAP_PRINT | QD_CAP_CASHDRAWER | QD_CAP_BARCODEREAD},
        {6, QD_CAP_PRINT}, // handheld: no drawer
        {7, QD_CAP_PRINT},
        {8, QD_CAP_CASHDRAWER},
        {9, QD_CAP_PRINT | QD_CAP_CASHDRAWER},
        {10, QD_CAP_PRINT},
        {11, QD_CAP_PRINT},
        {12, QD_CAP_PRINT | QD_CAP_CASHDRAWER},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(esc_caps_of(r.model), r.caps) << "model " << r.model;
    }
}

// A handle that is created and not open: the slots and routines are called
// directly, on the test's thread (nothing else touches the handle).
class EscHandle : public ::testing::Test {
  protected:
    Q_event_t *loop = nullptr;
    QD_t *h = nullptr;
    void SetUp() override {
        loop = Q_event_create(0);
        ASSERT_TRUE(QD_init(loop, "esc test"));
        // Tests start with an Epson handle; one that needs another family calls make() again.
        make(QD_DEV_TYPE_EPSON_ESC);
    }
    void TearDown() override {
        // The handle goes first, because drop() still needs the loop and the library that the next
        // two lines take down.
        drop();
        QD_deinit();
        Q_event_destroy(loop);
    }
    void drop() {
        // make() calls this before any handle exists, so a null handle must be accepted.
        if (h != nullptr) {
            QD_destroy(h, nullptr, nullptr);
            h = nullptr;
            for (int i = 0; i < 10; ++i) {
                Q_event_loop(loop, 0);
            }
        }
    }
    // Replaces the current handle, so results, buffered bytes and driver data of the previous
    // family do not carry over. Logging is switched on at once because log() reads from that
    // buffer.
    void make(QD_dev_type_t type) {
        drop();
        h = QD_create(QD_CONN_SERIAL, type, "/dev/null", nullptr, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
    }
    // Replaces whatever was unread rather than adding to it. The length is passed along, so NUL
    // bytes inside a reply are kept.
    void buffer(const std::string &bytes) {
        Q_parser_clear(h->read_parser);
        Q_parser_append(h->read_parser, bytes.data(), bytes.size());
    }
    // Built from pointer and length, since the replies and trailers used here contain NUL bytes
    // that would end a C string.
    std::string unread() {
        return std::string(reinterpret_cast<const char *>(Q_parser_data(h->read_parser)),
                           Q_parser_len(h->read_parser));
    }
    // A missing dictionary, a missing key and an empty value all come back as "", so a check
    // against "" cannot tell them apart.
    std::string result(const char *key) {
        const char *v = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, key) : nullptr;
        return v != nullptr ? v : "";
    }
    // Returns what was logged since the previous call: taking the buffer ends it, and it is
    // enabled again for the next stretch. A test with several checks on the same stretch must
    // therefore keep the returned string.
    std::string log() {
        char *t = QD_dev_logging_get_buffer(h);
        std::string s = t != nullptr ? t : "";
        Q_free(t);
        QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0);
        return s;
    }
};

// Two refusals are kept apart: a null pointer or zero length is INVALIDUSE, while data that is
// present but yields no text is CANNOTRUN.
TEST_F(EscHandle, SlotsRefuseWhatTheyCannotRun) {
    EXPECT_EQ(esc_print(h, nullptr, 5), QD_RESULT_INVALIDUSE);
    EXPECT_EQ(result("error"), "Missing text data");
    EXPECT_EQ(esc_print(h, reinterpret_cast<const uint8_t *>("x"), 0), QD_RESULT_INVALIDUSE);
    // The data is a text: a leading NUL leaves nothing to print.
    EXPECT_EQ(esc_print(h, reinterpret_cast<const uint8_t *>("\0abc"), 4), QD_RESULT_CANNOTRUN);
    EXPECT_TRUE(esc_data(h)->print_text.empty());
    EXPECT_NE(log().find("No text to print"), std::string::npos);
    // Five bytes are passed, but the text ends at the NUL, so "ab" with length 2 is stored.
    EXPECT_EQ(esc_print(h, reinterpret_cast<const uint8_t *>("ab\0cd"), 5), QD_RESULT_SUCCESS);
    EXPECT_EQ(esc_data(h)->print_text, "ab");
    EXPECT_EQ(esc_data(h)->print_length, 2u);
    // Only a Star printer has a reader behind it.
    EXPECT_EQ(esc_read_barcode(h), QD_RESULT_FUNCNOTSUPPORTED);

    // Without driver data the operation slots refuse.
    void *d = h->driver_data;
    h->driver_data = nullptr;
    EXPECT_EQ(esc_condition(h), QD_RESULT_INVALIDUSE);
    EXPECT_EQ(esc_cashdrawer_open(h), QD_RESULT_INVALIDUSE);
    EXPECT_EQ(esc_read_barcode(h), QD_RESULT_INVALIDUSE);
    EXPECT_EQ(esc_print(h, reinterpret_cast<const uint8_t *>("x"), 1), QD_RESULT_INVALIDUSE);
    // The capabilities slot does not refuse; without driver data it answers as for model 0.
    EXPECT_EQ(esc_caps(h), QD_CAP_CASHDRAWER);
    // Put back before TearDown, so that the handle is destroyed with its own driver data.
    h->driver_data = d;
}

// Q_SM_NEXT means a full message was taken, together with any bytes ahead of its header; bytes
// after the trailer stay for the next reader. Q_SM_WAIT must leave the buffer exactly as it was,
// because a later read may bring the missing part and the search then starts over from the same
// bytes.
TEST_F(EscHandle, ReadMsgTakesTheTextBetweenHeaderAndTrailer) {
    // The trailer ends in a NUL, so its length of 2 is given explicitly; a plain literal would
    // lose that byte.
    const std::string H = "\x1B\x23\x2A\x2C", T = std::string("\x0A\x00", 2);
    struct Row {
        const char *name;
        std::string bytes;
        // Counts the text alone, without header and trailer: "AB" is 2 bytes, so a minimum of 3
        // makes the call wait.
        size_t min_len;
        // Includes the closing NUL: a size of 5 leaves room for "ABCD". The cut-off "EFGH" is
        // consumed as well and does not stay unread.
        size_t out_size;
        int status;
        std::string text;
        std::string left; // unread after the call
    };
    const Row rows[] = {
        {"whole", H + "TSP650II" + T, 0, 64, Q_SM_NEXT, "TSP650II", ""},
        {"bytes before the header", std::string("\x23\x00\x00", 3) + H + "POP10" + T, 0, 64, Q_SM_NEXT,
         "POP10", ""},
        {"bytes after the trailer stay", H + "A" + T + "\x07", 0, 64, Q_SM_NEXT, "A", "\x07"},
        {"no trailer yet", H + "TSP6", 0, 64, Q_SM_WAIT, "", H + "TSP6"},
        {"no header yet", "TSP650II" + T, 0, 64, Q_SM_WAIT, "", "TSP650II" + T},
        {"below the minimum: rewound", H + "AB" + T, 3, 64, Q_SM_WAIT, "", H + "AB" + T},
        {"empty answer", H + T, 0, 64, Q_SM_NEXT, "", ""},
        {"cut to the buffer", H + "ABCDEFGH" + T, 0, 5, Q_SM_NEXT, "ABCD", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        buffer(r.bytes);
        // The filler makes a missing closing NUL visible, as 'z' characters behind the text. The
        // first byte is cleared so that the buffer starts out as an empty string.
        std::vector<char> out(r.out_size, 'z');
        out[0] = '\0';
        EXPECT_EQ(esc_read_msg(h, out.data(), out.size(), r.min_len, H.data(), H.size(), T.data(), T.size()),
                  r.status);
        // The output is checked when a message was taken; while waiting, what counts is that the
        // unread bytes are untouched.
        if (r.status == Q_SM_NEXT) {
            EXPECT_EQ(std::string(out.data()), r.text);
        }
        EXPECT_EQ(unread(), r.left);
    }
    // Nothing buffered: wait.
    buffer("");
    char out[8];
    // With no header or trailer given there is nothing to search for, yet an empty buffer still
    // means wait, not an empty message.
    EXPECT_EQ(esc_read_msg(h, out, sizeof out, 0, nullptr, 0, nullptr, 0), Q_SM_WAIT);
}

// The routine skips bytes that do not fit the family's mask and takes the first that does. Here
// 0x00 and 0x80 are passed over, 0x16 is taken, and the 0x12 behind it is discarded too, since the
// buffer ends up empty. Bytes without any match are an error, whereas an empty buffer means wait.
TEST_F(EscHandle, ReadStatusTakesTheFirstByteOfTheFamilysMask) {
    uint8_t b = 0;
    buffer(std::string("\x00\x80\x16\x12", 4));
    EXPECT_EQ(esc_read_status(h, &b, "paper status"), Q_SM_NEXT);
    EXPECT_EQ(b, 0x16);
    EXPECT_EQ(unread(), "");
    // 0xA0 is a Seiko status byte, not an Epson one.
    buffer("\xA0\x80");
    EXPECT_EQ(esc_read_status(h, &b, "paper status"), Q_SM_ERROR);
    EXPECT_EQ(h->result, QD_RESULT_DEVICE_ERROR);
    // The name passed by the caller ends up in the error text, so it should read well after
    // "Failed to receive".
    EXPECT_EQ(result("error"), "Failed to receive paper status");

    // The mask follows the handle's family: 0xA8 is taken here and 0x12 is skipped.
    make(QD_DEV_TYPE_SEIKO);
    buffer("\x12\xA8");
    EXPECT_EQ(esc_read_status(h, &b, "drawer status"), Q_SM_NEXT);
    EXPECT_EQ(b, 0xA8);
    buffer("");
    EXPECT_EQ(esc_read_status(h, &b, "drawer status"), Q_SM_WAIT);

    // A Star handle is refused as a wrong call, even with a byte waiting; its status comes in
    // blocks, which esc_star_block finds.
    make(QD_DEV_TYPE_STAR_LINE);
    buffer("\x12");
    EXPECT_EQ(esc_read_status(h, &b, "drawer status"), Q_SM_ERROR);
    EXPECT_EQ(h->result, QD_RESULT_INVALIDUSE);
    EXPECT_EQ(result("error"), "Invalid call to esc_read_status");
}

// Traced through: "printing" is stored, "paper_out" outranks it and replaces it, "offline" ranks
// lower and is only logged, and the second "paper_out" is logged as the same. The stored value
// therefore depends on rank and not on which report came last.
TEST_F(EscHandle, StatusKeepsTheHighestPriority) {
    esc_set_status(h, "printing");
    esc_set_status(h, "paper_out");
    esc_set_status(h, "offline");
    esc_set_status(h, "paper_out");
    EXPECT_EQ(result("printer"), "paper_out");
    // Taken once and kept, because a second log() call would no longer contain these lines.
    std::string l = log();
    EXPECT_NE(l.find("Changing printer status: Printing"), std::string::npos) << l;
    EXPECT_NE(l.find("Changing printer status: Paper out"), std::string::npos) << l;
    EXPECT_NE(l.find("Lower priority printer status: Offline"), std::string::npos) << l;
    EXPECT_NE(l.find("Same printer status: Paper out"), std::string::npos) << l;
    // An unknown value counts as the lowest: any known name replaces it.
    Q_hash_dict_insert(h->result_dict, "printer", "bogus");
    esc_set_status(h, "na");
    EXPECT_EQ(result("printer"), "na");
}

TEST_F(EscHandle, ErrorSetsTheCodeUnlessNone) {
    // A code that is neither NONE nor the one set later, so the first check can show that it was
    // left alone.
    h->result = QD_RESULT_ALREADYOPEN;
    esc_error(h, QD_RESULT_NONE, "only a text");
    EXPECT_EQ(h->result, QD_RESULT_ALREADYOPEN);
    EXPECT_EQ(result("error"), "only a text");
    // The format yields an empty text: the code changes, but the earlier message stays and is the
    // one that gets logged.
    esc_error(h, QD_RESULT_DEVICE_ERROR, "%s", "");
    EXPECT_EQ(h->result, QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(result("error"), "only a text");
    EXPECT_NE(log().find("error message: only a text"), std::string::npos);
}

// The header byte fixes the block's length: 0x21 announces 8 bytes, 0x23 announces 9, and so on up
// to 0x2F for 15, with 0x0F for 7. ESC_STAR_NONE covers input that more bytes could still
// complete, such as a block cut short, while ESC_STAR_BAD is for a header or a later byte that
// does not fit.
TEST(EscStarBlock, HeaderLengthAndTail) {
    struct Row {
        const char *name;
        std::string bytes;
        int found;
        // Compared for a found block; in the other rows the zeros are fillers.
        size_t offset, length;
    };
    // Builds a block of n bytes with the given header and zeros behind it; n must be at least 1,
    // as the first byte is overwritten.
    auto block = [](uint8_t header, size_t n) {
        std::string b(n, '\0');
        b[0] = static_cast<char>(header);
        return b;
    };
    // Reused to build the damaged rows: its first 8 bytes alone are one short of the 9 that 0x23
    // announces, and with a 0x01 as the ninth byte the tail is wrong.
    const std::string nine = block(0x23, 9);
    const Row rows[] = {
        {"7 bytes", block(0x0F, 7), ESC_STAR_BLOCK, 0, 7},
        {"8 bytes", block(0x21, 8), ESC_STAR_BLOCK, 0, 8},
        {"10 bytes", block(0x25, 10), ESC_STAR_BLOCK, 0, 10},
        {"11 bytes", block(0x27, 11), ESC_STAR_BLOCK, 0, 11},
        {"12 bytes", block(0x29, 12), ESC_STAR_BLOCK, 0, 12},
        {"13 bytes", block(0x2B, 13), ESC_STAR_BLOCK, 0, 13},
        {"14 bytes", block(0x2D, 14), ESC_STAR_BLOCK, 0, 14},
        {"15 bytes", block(0x2F, 15), ESC_STAR_BLOCK, 0, 15},
        {"bytes before the header", std::string("\x00\x80\x12", 3) + nine, ESC_STAR_BLOCK, 3, 9},
        {"one byte short", nine.substr(0, 8), ESC_STAR_NONE, 0, 0},
        {"fewer than 7", block(0x0F, 6), ESC_STAR_NONE, 0, 0},
        {"no header", std::string("\x00\x80", 2), ESC_STAR_NONE, 0, 0},
        {"unknown header", block(0x01, 9), ESC_STAR_BAD, 0, 0},
        {"bad tail byte", nine.substr(0, 8) + "\x01", ESC_STAR_BAD, 0, 0},
        {"bad third byte", std::string("\x23\x00\x10", 3) + std::string(6, '\0'), ESC_STAR_BAD, 0, 0},
        // The second byte is not checked.
        {"second byte free", std::string("\x23\x91", 2) + std::string(7, '\0'), ESC_STAR_BLOCK, 0, 9},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // No row expects 99, so a call that reports a block without setting its outputs fails the
        // comparison.
        size_t off = 99, len = 99;
        EXPECT_EQ(
            esc_star_block(reinterpret_cast<const uint8_t *>(r.bytes.data()), r.bytes.size(), &off, &len),
            r.found);
        if (r.found == ESC_STAR_BLOCK) {
            EXPECT_EQ(off, r.offset);
            EXPECT_EQ(len, r.length);
        }
    }
}

// ---- the open flow, against termsim's printers over the test pair ----

class EscOpen : public EscTest {};

// Each row serves one simulated printer, opens it and compares the exact order of commands with
// what was learned from the replies. A failed open is checked just as closely: the model must stay
// 0, which leaves the drawer as the one capability, and no line length may be stored.
TEST_F(EscOpen, EachFamilyAsksItsQuestionsAndFindsItsModel) {
    struct Row {
        const char *name;
        tesc::Profile profile;
        std::vector<std::string> commands;
        QD_result_t code;
        int model;
        // Holds the table's name once a model is found, so the lower-case firmware text gives
        // "TSP100III". Without a match it keeps the text the printer sent, as in the "RP-F10" row.
        const char *device_model;
        const char *line_len; // "" none
        uint32_t caps;
        const char *error;
    };
    tesc::Profile tsp100 = tesc::Profile::star();
    tsp100.firmware = "tsp100iii (STR_T-001) Ver1.1";
    // Without an automatic-status block there is nothing to switch off, so "ESC RS a 0" is not
    // sent and two commands remain instead of three.
    tesc::Profile quiet_star = tesc::Profile::star();
    quiet_star.auto_status = false;
    // The same printer without the "SII " prefix: the text is received and stored, but no table
    // row matches it.
    tesc::Profile rp_f10 = tesc::Profile::seiko();
    rp_f10.model = "RP-F10";
    tesc::Profile no_model = tesc::Profile::epson();
    no_model.model = "";
    // The rows that fail expect these same full lists, so an unknown or empty model does not cut
    // the questions short; the failure comes after them.
    const std::vector<std::string> epson = {"ESC @",  "GS a 0", "FS ( e", "GS j 0",
                                            "GS I D", "GS I A", "GS I B", "GS I C"};
    const std::vector<std::string> seiko = {"ESC @", "GS a 0", "GS I A", "GS I B", "GS I C"};
    const Row rows[] = {
        {"TM-T20II", tesc::Profile::epson(), epson, QD_RESULT_SUCCESS, 2, "TM-T20II", "48",
         QD_CAP_PRINT | QD_CAP_CASHDRAWER, ""},
        {"TSP100III in lower case",
         tsp100,
         {"ESC @", "ESC # *", "ESC RS a 0"},
         QD_RESULT_SUCCESS,
         8,
         "TSP100III",
         "",
         QD_CAP_CASHDRAWER,
         ""},
        {"Star without auto-status",
         quiet_star,
         {"ESC @", "ESC # *"},
         QD_RESULT_SUCCESS,
         9,
         "TSP650II",
         "48",
         QD_CAP_PRINT | QD_CAP_CASHDRAWER,
         ""},
        {"SII RP-F10", tesc::Profile::seiko(), seiko, QD_RESULT_SUCCESS, 12, "RP-F10", "48",
         QD_CAP_PRINT | QD_CAP_CASHDRAWER, ""},
        {"RP-F10 without SII", rp_f10, seiko, QD_RESULT_GENERICFAIL, 0, "RP-F10", "", QD_CAP_CASHDRAWER,
         "Could not determine printer model"},
        {"empty model", no_model, epson, QD_RESULT_GENERICFAIL, 0, "", "", QD_CAP_CASHDRAWER,
         "Could not determine printer model"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Starts a new printer for the row, so the recorded commands belong to this open alone.
        serve(r.profile);
        Calls::Call o = open();
        EXPECT_EQ(o.code, r.code) << o.error;
        EXPECT_EQ(o.error, r.error);
        // The last command may go unanswered: the open can end before the
        // printer has read it.
        EXPECT_TRUE(commands_reach(r.commands.size()));
        EXPECT_EQ(printer->commands(), r.commands);
        EXPECT_EQ(model(), r.model);
        EXPECT_EQ(info("device_model"), r.device_model);
        EXPECT_EQ(info("line_len"), r.line_len);
        // Shows what the identified model is worth to a caller: 8 gives the drawer alone, 9 adds
        // printing.
        EXPECT_EQ(esc_caps_of(model()), r.caps);
    }
}

TEST_F(EscOpen, AnswersGoToTheDeviceInformationAndTheLog) {
    tesc::Profile p = tesc::Profile::epson();
    // An empty serial number is tolerated: the open succeeds, the value stays empty and the log
    // notes it.
    p.serial = "";
    serve(p);
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    EXPECT_EQ(info("device_fwver"), "1.01 ESC/POS");
    EXPECT_EQ(info("device_manuf"), "EPSON");
    EXPECT_EQ(info("serialnum"), "");
    std::string l = log();
    EXPECT_NE(l.find("No serial number returned from device"), std::string::npos) << l;
    EXPECT_NE(l.find("Printer firmware version: 1.01 ESC/POS"), std::string::npos) << l;
    EXPECT_NE(l.find("Printer model: TM-T20II"), std::string::npos) << l;
    EXPECT_NE(l.find("Determined printer model as TM-T20II"), std::string::npos) << l;
    EXPECT_NE(l.find("Setting recommended line length to 48 characters"), std::string::npos) << l;
    // The link trace names the connection kind and the direction.
    const std::string kind = QD_conn_to_string(QD_CONN_IP);
    EXPECT_NE(l.find(kind + " WRITE"), std::string::npos) << l;
    EXPECT_NE(l.find(kind + " READ"), std::string::npos) << l;
    // Matches a two-byte command such as ESC @, the first one sent.
    EXPECT_NE(l.find("Sent 2 bytes to device"), std::string::npos) << l;

    // A Star printer: the maker is set, the model read from the firmware
    // text, and an automatic-status block ahead of the reply is noticed.
    serve(tesc::Profile::star());
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    EXPECT_EQ(info("device_manuf"), "Star Micronics");
    EXPECT_EQ(info("device_fwver"), "TSP650II (STR_T-001) Ver1.0");
    l = log();
    EXPECT_NE(l.find("Found auto-status message; requesting disable"), std::string::npos) << l;
    tesc::Profile quiet = tesc::Profile::star();
    quiet.auto_status = false;
    // A Star printer's model is read from its firmware text, so an empty one fails the open,
    // unlike the empty serial number above. The same profile also sends no automatic status, which
    // covers the other log line.
    quiet.firmware = "";
    serve(quiet);
    EXPECT_EQ(open().code, QD_RESULT_GENERICFAIL);
    l = log();
    EXPECT_NE(l.find("No auto-status message found"), std::string::npos) << l;
    EXPECT_NE(l.find("No firmware version returned from device"), std::string::npos) << l;
}

} // namespace
