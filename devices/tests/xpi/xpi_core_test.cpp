// The XPI driver's core on a handle that is not open: its model and
// version tables, the per-operation state, the slots that answer at once,
// the payloads of the message layer, the encoders, the reply-code tables
// and the matching of replies to the command a flow waits for.
#include "support/kestrix_fixture.h"
#include "support/rba_test_util.h"
#include "xpi/xpi_int.h"
#include "xpi_test_util.h"

#include <corlane/buf.h>

using kt::Calls;

namespace {

// The separator as a string, so that it can be joined with literals in the expected texts.
const std::string FS(1, XPI_FS);

// Takes over the buffer and destroys it, so b must not be used afterwards. The copy goes by length
// because encoded amounts and padding contain zero bytes.
std::string bytes_of(Q_buf_t *b) {
    std::string s(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b));
    Q_buf_destroy(b);
    return s;
}

// Gives each test its own handle, created but not opened, and helpers that put bytes straight into
// its read parser. The tests can so call the driver's functions one at a time, with no terminal
// and no flow running.
class XpiCore : public kt::LoopTest {
  protected:
    // Owned by the fixture: made in SetUp and destroyed in TearDown. Null only if creating it
    // failed.
    QD_t *h = nullptr;

    void SetUp() override {
        kt::LoopTest::SetUp();
        // Nothing connects to this address, since no test here opens the handle.
        h = QD_create(QD_CONN_IP, QD_DEV_TYPE_XPI, "127.0.0.1:1", nullptr, 0);
        ASSERT_NE(h, nullptr);
        // Has to come before the test body, because several tests check driver behavior by the
        // lines log() returns.
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
    }
    void TearDown() override {
        // TearDown runs even after a failed assertion in SetUp, so the handle may be missing here.
        if (h != nullptr) {
            EXPECT_TRUE(rbat::destroy_handle(h));
        }
        // Uses the loop, so it has to run before the base class tears that down.
        rbat::handles_freed(loop);
        kt::LoopTest::TearDown();
    }
    std::string log() { return xpit::take_log(h); }
    // The terminal's bytes as the io layer hands them up, and a fresh
    // result.
    void received(const std::string &bytes) {
        // Clears what an earlier step left unread, which would otherwise stand in front of the new
        // bytes and be taken for the start of the reply. The result and its error text are reset
        // too, so a row that expects success cannot see the failure of the row before.
        Q_parser_clear(h->read_parser);
        Q_parser_append(h->read_parser, bytes.data(), bytes.size());
        h->result = QD_RESULT_SUCCESS;
        if (h->result_dict != nullptr) {
            Q_hash_dict_remove(h->result_dict, "error");
        }
    }
    // A missing dictionary or key reads as an empty string, which is what rows without an error
    // expect.
    std::string error() {
        const char *e = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, "error") : nullptr;
        return e != nullptr ? e : "";
    }
    // Returns what the driver left unread in the reply and destroys the parser, so it can be
    // called only once for a reply.
    std::string rest(Q_parser_t *p) {
        std::string s(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
        Q_parser_destroy(p);
        return s;
    }
};

TEST(XpiTables, ModelsAndVersions) {
    // The order matters: a model's number is its place in this list plus one, so "M400 WIFI/BT
    // PINPAD" is 1 and "v400c" is 8.
    const char *models[] = {
        "M400 WIFI/BT PINPAD", "e285", "e280s", "v200c", "p400", "p200", "v400m", "v400c"};
    for (int32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(QD_xpi_model_from_str(models[i]), i + 1) << models[i];
    }
    // Names match whatever their case.
    EXPECT_EQ(QD_xpi_model_from_str("m400 wifi/bt pinpad"), XPI_MODEL_M400);
    EXPECT_EQ(QD_xpi_model_from_str("V400C"), XPI_MODEL_V400C);
    // The whole name has to match: a shortened, lengthened or space-led one gives 0, the number
    // for no model.
    for (const char *other : {"", "p40", "p4000", "MX915", " p400"}) {
        EXPECT_EQ(QD_xpi_model_from_str(other), 0) << other;
    }
    EXPECT_EQ(QD_xpi_model_from_str(nullptr), 0);

    // The supported range runs from 19.00 to 20.00, both included, and text that is not a plain
    // decimal number gives -1. hundredths is cut, not rounded, but the range check sees the finer
    // value: 20.001 gives 2000, like 20.00, and is still refused.
    struct Version {
        const char *text;
        bool supported;
        int32_t hundredths;
    } versions[] = {
        {"19.00", true, 1900}, {"20.00", true, 2000},  {"0019.08", true, 1908}, {"19", true, 1900},
        {"19.5", true, 1950},  {"18.99", false, 1899}, {"20.01", false, 2001},  {"20.001", false, 2000},
        {"abc", false, -1},    {"19.0.1", false, -1},  {"", false, -1},         {"-19", false, -1},
        {"1e1", false, -1},    {"19.08 ", false, -1},
    };
    for (const Version &v : versions) {
        SCOPED_TRACE(v.text);
        EXPECT_EQ(QD_dev_xpi_version_is_supported(v.text), v.supported);
        EXPECT_EQ(QD_xpi_version_from_str(v.text), v.hundredths);
    }
}

// Which keys a clear removes: a full one also what a payment carries from
// start to complete; keys 3, 4, 11 and 15 never (their slots overwrite
// them).  op_done clears partly when the operation simply ended.
TEST_F(XpiCore, StateKeys) {
    // Stores each key's own number under keys 1 to 28, so whatever is missing afterwards was
    // removed by the call under test.
    auto fill = [&] {
        for (uint64_t k = 1; k <= 28; ++k) {
            Q_hash_multi_u64_insert_uint(h->driver_state, k, k);
        }
    };
    // Lists the surviving keys in ascending order, so the result can be compared with the lists
    // below directly.
    auto left = [&] {
        std::vector<uint64_t> out;
        for (uint64_t k = 1; k <= 28; ++k) {
            uint64_t v = 0;
            if (Q_hash_multi_u64_get_uint(h->driver_state, k, &v)) {
                out.push_back(k);
            }
        }
        return out;
    };
    const std::vector<uint64_t> kept = {3, 4, 11, 15};
    // Keys 1, 2, 5 and 26 are the difference between the two clears: they survive a partial one
    // and go in a full one.
    const std::vector<uint64_t> partly = {1, 2, 3, 4, 5, 11, 15, 26};
    on_loop(h, [&] {
        // Filled again before each call, so that every check starts from all 28 keys and not from
        // what the previous clear left.
        fill();
        QD_dev_xpi_clear_state(h, true);
        EXPECT_EQ(left(), kept);
        fill();
        QD_dev_xpi_clear_state(h, false);
        EXPECT_EQ(left(), partly);
        fill();
        QD_dev_xpi_op_done(h, QD_OP_DONE_FINISHED);
        EXPECT_EQ(left(), partly);
        fill();
        // A reconnect that timed out clears as fully as QD_dev_xpi_clear_state with true, unlike
        // the finished operation above.
        QD_dev_xpi_op_done(h, QD_OP_DONE_RECONNECT_TIMEOUT);
        EXPECT_EQ(left(), kept);
    });
}

TEST_F(XpiCore, SlotsThatAnswerAtOnce) {
    // Without a handle every slot refuses.
    EXPECT_EQ(QD_dev_xpi_caps(nullptr), 0u);
    // These slots take nothing but the handle, so one loop covers them; the two with a further
    // argument follow on their own.
    for (auto slot : {QD_dev_xpi_open, QD_dev_xpi_open_reboot, QD_dev_xpi_close,
                      QD_dev_xpi_payment_start_cancel, QD_dev_xpi_info, QD_dev_xpi_loas}) {
        EXPECT_EQ(slot(nullptr), QD_RESULT_INVALIDUSE);
    }
    EXPECT_EQ(QD_dev_xpi_display_string(nullptr, ""), QD_RESULT_INVALIDUSE);
    EXPECT_EQ(QD_dev_xpi_setup_io(nullptr, nullptr), QD_RESULT_INVALIDUSE);

    on_loop(h, [&] {
        // Capabilities by model, none before the terminal is identified.
        EXPECT_EQ(QD_dev_xpi_caps(h), 0u);
        for (int32_t m = 1; m <= 8; ++m) {
            // Sets the model directly in the driver's data, in place of identifying a terminal.
            QD_dev_xpi_data(h)->model = m;
            // Models 1, 2, 3 and 8 have one capability more than the others: 0x65ff87 and 0x65ff07
            // differ in the single bit 0x80.
            bool more = m == 1 || m == 2 || m == 3 || m == 8;
            EXPECT_EQ(QD_dev_xpi_caps(h), more ? 0x65ff87u : 0x65ff07u) << m;
        }
        EXPECT_EQ(QD_dev_xpi_loas(h), QD_RESULT_SUCCESS);
        // The table is compared as one string, so the header line, the order of the rows and the
        // newline after the last row all count.
        EXPECT_STREQ(Q_hash_dict_get(h->result_dict, "loa"), "id,termtype,termcaps,addltermcaps\n"
                                                             "1C,22,E0F8C8,F000F0A001\n"
                                                             "2C,22,E0B8C8,F000F0A001\n"
                                                             "5C,25,60D8C8,6000F05001\n"
                                                             "7C,25,6098C8,6000F05001\n"
                                                             "9C,22,E008C8,F000F0A001\n"
                                                             "10C,22,E068C8,F000F0A001\n");
        // The device information, as a copy.
        if (h->info == nullptr) {
            h->info = Q_hash_dict_create(16, 75, 0);
        }
        Q_hash_dict_insert(h->info, "serialnum", "401-234-567");
        EXPECT_EQ(QD_dev_xpi_info(h), QD_RESULT_SUCCESS);
        // The result must be a dictionary of its own, so that changing or dropping it leaves the
        // handle's info as it was.
        EXPECT_NE(h->result_dict, h->info);
        EXPECT_STREQ(Q_hash_dict_get(h->result_dict, "serialnum"), "401-234-567");
        // An empty text resets under the wrapper; a text is kept, cut to
        // 127 characters, for the display flow.
        EXPECT_EQ(QD_dev_xpi_display_string(h, std::string(130, 'x').c_str()), QD_RESULT_SUCCESS);
        EXPECT_EQ(std::string(Q_hash_multi_u64_get_str_direct(h->driver_state, XPI_TEXT)),
                  std::string(127, 'x'));
        EXPECT_EQ(QD_dev_xpi_display_string(h, ""), QD_RESULT_SUCCESS);
        // The empty text has started a state machine. It is destroyed here before it can run on
        // the unopened handle, and the pointer is cleared so that destroying the handle does not
        // meet a stale one.
        ASSERT_NE(h->sm, nullptr);
        Q_state_machine_destroy(h->sm);
        h->sm = nullptr;
        // Takes a printf-style format; the finished text has to reach both the result's "error"
        // entry and the log checked below.
        QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not read model %d", 2);
        EXPECT_EQ(h->result, QD_RESULT_DEVICE_ERROR);
        EXPECT_EQ(error(), "Could not read model 2");
    });
    EXPECT_NE(log().find("XPI error message: Could not read model 2"), std::string::npos);
}

// A payload is the command, the length when asked for, then the data.
TEST_F(XpiCore, Payloads) {
    // Each case sends one message and compares everything then in the write buffer. Without a
    // command or a handle nothing at all may be written.
    struct Case {
        const char *name;
        std::function<void()> send;
        // The length, where asked for, is two bytes with the high one first and counts the data
        // alone, without the command: D50 with two data bytes is D50, 00 02, 00 ff. Such a payload
        // holds zero bytes, so its string is built with an explicit size of 7.
        std::string payload;
    } cases[] = {
        {"text", [&] { QD_dev_xpi_add_message_str(h, "S00", "200", false); }, "S00200"},
        {"no data", [&] { QD_dev_xpi_add_message_str(h, "S01", nullptr, false); }, "S01"},
        {"with length", [&] { QD_dev_xpi_add_message(h, "D50", "\x00\xff", 2, true); },
         std::string("D50\x00\x02\x00\xff", 7)},
        {"buffer",
         [&] {
             Q_buf_t *b = Q_buf_create(0);
             // 300 bytes, so that both length bytes are in use: 300 is 1 * 256 + 44, sent as 01
             // 2c.
             Q_buf_add_fill(b, 'x', 300);
             QD_dev_xpi_add_message_buf(h, "D30", b, true);
         },
         "D30\x01\x2c" + std::string(300, 'x')},
        {"no command", [&] { QD_dev_xpi_add_message_str(h, "", "200", false); }, ""},
        {"no handle", [&] { QD_dev_xpi_add_message_str(nullptr, "S00", "200", false); }, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        on_loop(h, [&] {
            // The write buffer is shared by all the cases, so it is emptied first or the previous
            // payload would still be in front.
            QD_dev_clear_write_data(h);
            c.send();
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(Q_buf_data(h->write_buf)),
                                  Q_buf_len(h->write_buf)),
                      c.payload);
        });
    }
}

TEST(XpiEncoders, DisplayAmountAndHex) {
    // Each of the lines asked for ends in a separator, even an empty one, and text that does not
    // fit is dropped: four B's end the two-line AAAA case and the C's and D's are lost. Zero lines
    // or zero width write nothing.
    struct Display {
        const char *text;
        size_t lines, width;
        // False breaks at a space, true exactly at the width. With 16 columns "PLEASE INSERT CARD"
        // is 18 characters, so the soft form ends the line after INSERT, while the hard form cuts
        // it to "PLEASE INSERT CA". A word wider than the line is cut in the soft form too, as "
        // ABCDEFGH" in 4 columns shows.
        bool hard;
        std::string out;
    } displays[] = {
        {"HELLO", 4, 16, false, "HELLO" + FS + " " + FS + FS + FS},
        {"ABCDEFGHIJKLMNOPQRST", 2, 16, false, "ABCDEFGHIJKLMNOP" + FS + "QRST" + FS},
        {"PLEASE INSERT CARD NOW", 4, 16, false, "PLEASE INSERT" + FS + "CARD NOW" + FS + FS + FS},
        {"PLEASE INSERT CARD NOW", 4, 16, true, "PLEASE INSERT CA" + FS + "RD NOW" + FS + FS + FS},
        {"AAAA   BBBB CCCC DDDD", 2, 6, false, "AAAA" + FS + "BBBB" + FS},
        {" ABCDEFGH", 2, 4, false, " ABC" + FS + "DEFG" + FS},
        {"", 2, 16, false, FS + FS},
        {"HELLO", 1, 16, false, "HELLO" + FS},
        {"HELLO", 0, 16, false, ""},
        {"HELLO", 4, 0, false, ""},
    };
    for (const Display &d : displays) {
        SCOPED_TRACE(d.text);
        Q_buf_t *b = Q_buf_create(0);
        QD_dev_xpi_append_display_message(b, d.text, d.lines, d.width, d.hard);
        EXPECT_EQ(bytes_of(b), d.out);
    }
    // An amount is a count byte followed by that many bytes, high byte first and without leading
    // zeros. 1000 is 0x03e8, so 02 03 e8; zero needs no bytes and is the count 00 alone;
    // 0x100000000 takes five.
    struct Amount {
        uint64_t amount;
        std::string out;
    } amounts[] = {
        {1000, std::string("\x02\x03\xe8", 3)},
        {0, std::string("\x00", 1)},
        {255, std::string("\x01\xff", 2)},
        {0x100000000ULL, std::string("\x05\x01\x00\x00\x00\x00", 6)},
    };
    for (const Amount &a : amounts) {
        Q_buf_t *b = Q_buf_create(0);
        QD_dev_xpi_append_amount(b, a.amount);
        EXPECT_EQ(bytes_of(b), a.out) << a.amount;
    }
    // An odd number of digits gets a leading zero, and short results are padded at the end with
    // fill up to width: "ABC" becomes 0a bc and then 00 for width 3. width is only a minimum, so
    // the three bytes of a1b2c3 stay whole at width 2.
    struct Hex {
        const char *hex;
        uint8_t fill;
        size_t width;
        std::string out;
    } hexes[] = {
        {"ABC", 0, 3, std::string("\x0a\xbc\x00", 3)},
        {"0102", 0xff, 0, std::string("\x01\x02", 2)},
        {"", 0xff, 2, std::string("\xff\xff", 2)},
        {"a1b2c3", 0, 2, std::string("\xa1\xb2\xc3", 3)},
    };
    for (const Hex &x : hexes) {
        Q_buf_t *b = Q_buf_create(0);
        QD_dev_xpi_append_hexstr_as_bin(b, x.hex, x.fill, x.width);
        EXPECT_EQ(bytes_of(b), x.out) << x.hex;
    }
}

// Every row of the four reply tables.
TEST_F(XpiCore, ReplyTables) {
    // reader picks the function called and reply is the text it has to judge. A code must be two
    // digits, so both "" and "0x" count as missing. The last emv row puts a 04 byte before the
    // code, which turns even code 00 into a cancel; its literal is split so that the zeros are not
    // read as part of the escape.
    struct Row {
        const char *reader;
        std::string reply; // after the command
        int answer;
        QD_result_t result;
        const char *error;
    } rows[] = {
        {"file", "00", XPI_REPLY_OK, QD_RESULT_SUCCESS, ""},
        {"file", "02", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Invalid data format"},
        {"file", "04", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Error opening file"},
        {"file", "05", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Error reading file"},
        {"file", "06", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Error writing to file"},
        {"file", "07", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Error closing file"},
        {"file", "08", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Error in table record"},
        {"file", "09", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Table filename duplication"},
        {"file", "", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Missing response code"},
        {"file", "0x", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Missing response code"},
        {"file", "01", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Unknown response code (1)"},
        {"upload", "00", XPI_REPLY_OK, QD_RESULT_SUCCESS, ""},
        {"upload", "01", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "File operation failed"},
        {"upload", "02", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Invalid format"},
        {"upload", "03", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "File not found"},
        {"upload", "04", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Checksum error"},
        {"upload", "", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Missing response code"},
        {"upload", "55", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Unknown response code (55)"},
        {"msr", "00", XPI_REPLY_OK, QD_RESULT_SUCCESS, ""},
        {"msr", "01", XPI_REPLY_FAILED, QD_RESULT_BADREAD, "Bad read"},
        {"msr", "02", XPI_REPLY_FAILED, QD_RESULT_TIMEOUT, "Timeout"},
        {"msr", "03", XPI_REPLY_FAILED, QD_RESULT_CANCEL, "Canceled"},
        {"msr", "", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Missing response code"},
        {"msr", "04", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Unknown response code (4)"},
        {"emv", "00", XPI_REPLY_OK, QD_RESULT_SUCCESS, ""},
        {"emv", "21", XPI_REPLY_OK, QD_RESULT_SUCCESS, ""},
        {"emv", "01", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Invalid command code"},
        {"emv", "02", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Invalid format"},
        {"emv", "03", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Response has more packets"},
        {"emv", "04", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Previous step missing"},
        {"emv", "05", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Invalid configuration"},
        {"emv", "06", XPI_REPLY_FAILED, QD_RESULT_TIMEOUT, "Timeout"},
        {"emv", "07", XPI_REPLY_FAILED, QD_RESULT_TIMEOUT, "Timeout"},
        {"emv", "08", XPI_REPLY_FAILED, QD_RESULT_CANCEL, "Canceled"},
        {"emv", "09", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Communication with device failed"},
        {"emv", "10", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Chip reader failure"},
        {"emv", "22", XPI_REPLY_FAILED, QD_RESULT_FAILURE_ICC, "ICC failure"},
        {"emv", "23", XPI_REPLY_FAILED, QD_RESULT_CARDREMOVED, "Card removed"},
        {"emv", "24", XPI_REPLY_FAILED, QD_RESULT_CARDAPPBLOCKED, "Card blocked"},
        {"emv", "25", XPI_REPLY_FAILED, QD_RESULT_UNSUPPORTEDCARD, "Unsupported card"},
        {"emv", "42", XPI_REPLY_FAILED, QD_RESULT_UNSUPPORTEDCARD, "Unsupported card"},
        {"emv", "26", XPI_REPLY_FAILED, QD_RESULT_BADREAD, "Bad read"},
        {"emv", "31", XPI_REPLY_FAILED, QD_RESULT_FAILURE_CLESS, "Contactless failure"},
        {"emv", "91", XPI_REPLY_FAILED, QD_RESULT_CARDDECLINE, "Declined by card"},
        {"emv", "", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Could not parse card entry response"},
        {"emv", "99", XPI_REPLY_FAILED, QD_RESULT_DEVICE_ERROR, "Unknown response code (99)"},
        {"emv",
         "\x04"
         "00",
         XPI_REPLY_FAILED, QD_RESULT_CANCEL, "Canceled"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.reader) + " " + r.reply);
        on_loop(h, [&] {
            // An ACK byte, the command, the row's code and a tail. With an empty code the tail's
            // "RE" stands where the digits should be, which is how the missing code arises. The
            // tail also shows where a reader stopped.
            received(std::string("\x06") + "C30" + r.reply + "REST");
            // Started by hand, as a waiting flow would have it, so that the check below can see
            // the reader stop it.
            Q_event_timer_start(h->op_timer, 5000);
            Q_parser_t *reply = nullptr;
            // Starts at a value that no row expects, so a reader that leaves it unset is noticed.
            long long code = -3;
            int answer = 0;
            const std::string reader = r.reader;
            if (reader == "file") {
                answer = QD_dev_xpi_response_file(h, "C30");
            } else if (reader == "upload") {
                answer = QD_dev_xpi_response_upload(h, "C30");
            } else if (reader == "msr") {
                // This reader and the emv one also hand out the reply parser, which then belongs
                // to the caller; rest() destroys it below.
                answer = QD_dev_xpi_response_msr_keyed(h, "C30", &reply);
            } else {
                answer = QD_dev_xpi_response_emv(h, "C30", &reply, &code);
            }
            EXPECT_EQ(answer, r.answer);
            EXPECT_EQ(h->result, r.result);
            EXPECT_EQ(error(), r.error);
            // A reply found stops the op timer.
            EXPECT_FALSE(Q_event_timer_get_status(h->op_timer));
            if (reader == "msr" || reader == "emv") {
                // The caller gets the reply after its code, only on success.
                EXPECT_EQ(reply != nullptr ? rest(reply) : "", r.answer == XPI_REPLY_OK ? "REST" : "");
            }
            if (reader == "emv" && r.answer == XPI_REPLY_OK) {
                // Both 00 and 21 are successes for the emv reader, so the code is what lets a
                // caller tell them apart.
                EXPECT_EQ(code, std::stoll(r.reply));
            }
            // Nothing received yet: the reader waits.
            EXPECT_EQ(QD_dev_xpi_response_file(h, "C30"), XPI_REPLY_WAIT);
        });
    }
}

// A reply is whatever came since the last; a reply to another command is
// logged and dropped; a reply whatever its command is read after its
// command when it names one.
TEST_F(XpiCore, MatchingReplies) {
    on_loop(h, [&] {
        received("C3100");
        EXPECT_EQ(QD_dev_xpi_get_response(h, "C30"), nullptr);
        // The unwanted reply is removed, not kept, so it cannot stand in front of the one the flow
        // is waiting for.
        EXPECT_TRUE(Q_parser_is_empty(h->read_parser));

        received("\x06"
                 "c3000");
        // The ACK in front is skipped and the command matches in either case; the log line checked
        // below still shows it as received, c30.
        Q_parser_t *p = QD_dev_xpi_get_response(h, "C30");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(QD_dev_xpi_reply_code(p), 0);
        Q_parser_destroy(p);

        // An ACK alone is not yet the reply, so a caller gets null just as when nothing has come.
        received("\x06");
        EXPECT_EQ(QD_dev_xpi_get_response(h, "C30"), nullptr);
        received("\x06");
        EXPECT_TRUE(QD_dev_xpi_get_ack(h));
        // The first call consumed the ACK, so the same one cannot be counted twice.
        EXPECT_FALSE(QD_dev_xpi_get_ack(h));
        received("C3000");
        // A reply without an ACK in front does not count as one.
        EXPECT_FALSE(QD_dev_xpi_get_ack(h));

        // Both forms of a reply whatever its command.
        for (const char *form : {"S1100002", "00002"}) {
            SCOPED_TRACE(form);
            received(form);
            Q_parser_t *any = QD_dev_xpi_get_response_any(h);
            ASSERT_NE(any, nullptr);
            EXPECT_EQ(rest(any), "00002");
        }
        // Too short for a three-character command. The caller still gets a parser, an empty one,
        // and not the null that would mean no reply.
        received("S1");
        Q_parser_t *cut = QD_dev_xpi_get_response_any(h);
        ASSERT_NE(cut, nullptr);
        EXPECT_EQ(rest(cut), "");
    });
    // Fetched once, after the steps have run on the loop, and searched for all four lines. The 5
    // bytes in the first are the whole of C3100, command included.
    std::string l = log();
    EXPECT_NE(l.find("Received unexpected response command 'C31' (5 bytes)"), std::string::npos) << l;
    EXPECT_NE(l.find("Expected pre-message ACK received"), std::string::npos);
    EXPECT_NE(l.find("Expected message c30 received"), std::string::npos);
    EXPECT_NE(l.find("Expected standalone ACK received"), std::string::npos);
}

} // namespace
