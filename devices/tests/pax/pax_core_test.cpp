// The PAX driver's core without a terminal: every row of the response-code
// and chip-read tables, the answers that pick a message apart, the slots that
// answer at once (capabilities, level of approval, device information), the
// per-operation state and the refusals of a missing handle.
#include "pax_fixture.h"

using namespace paxt;

namespace {

// Handle and result access for the tests below. Driver calls and result checks on a live handle go
// through on_loop, and the handle sits in the base class member h, so TearDown destroys it.
class PaxCore : public PaxTest {
  protected:
    // A handle that is never opened: the slots and message functions run
    // on its loop.
    void make() {
        // Unlike connect(), this neither opens the handle nor waits for a result, so there is no
        // peer to feed. Tests put bytes into read_parser or call driver functions directly.
        h = QD_create(QD_CONN_SERIAL, QD_DEV_TYPE_PAX, "ser:1", nullptr, 0);
        ASSERT_NE(h, nullptr);
        // The buffer has to be on before the driver runs, because the tests look for driver lines
        // through log().
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
        log_.clear();
    }
    // A missing dictionary, a missing key and an empty value all read as "", so an expected ""
    // does not tell these apart.
    std::string result(const char *key) {
        const char *v = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, key) : nullptr;
        return v != nullptr ? v : "";
    }
    // Puts the handle back to a state without an outcome, so one handle can serve a whole table.
    // Without it a value left by one row could satisfy or break the next.
    void reset_result() {
        Q_hash_dict_destroy(h->result_dict);
        // The pointer must be cleared after the destroy, since result() tests it for null before
        // reading.
        h->result_dict = nullptr;
        h->result = QD_RESULT_NONE;
        // PAX_SEE_PHONE lives here and not in the result dictionary. Left in place, it would make
        // the rows after "40-" read true.
        Q_hash_multi_u64_clear(h->driver_state);
    }
};

// One answer and the outcome it must leave on the handle. Rows that stop after error take the
// defaults below: nothing expected for the interfaces and no phone prompt.
struct CodeCase {
    // Starts at the response code, as the command has already been taken off when an answer
    // reaches the generic response function.
    std::string answer; // code FS message [FS fields]
    QD_result_t result;
    std::string error;
    // Expected under the result keys "icc", "rfid" and "interface_disabled".
    std::string icc = "", rfid = "", disabled = "";
    bool see_phone = false;
};

const std::string M1 = "000000";

// Every row of the response-code table and of the chip-read table of code
// 100003 (case of the message ignored where the table ignores it).
std::vector<CodeCase> code_cases() {
    // Some codes bring their own text: 100001 with "whatever" must give "Timeout". Others pass the
    // message on, and 100023 also chooses the result by it: "user aborted" is a cancel, "aborted
    // by host" a device error. A code without a row, such as 123456, gives "Test error (123456):
    // Odd".
    std::vector<CodeCase> v = {
        {"100" + FS + "Declined", QD_RESULT_CARDDECLINE, "Declined"},
        {"100001" + FS + "whatever", QD_RESULT_TIMEOUT, "Timeout"},
        {"100002" + FS + "whatever", QD_RESULT_CANCEL, "Canceled"},
        {"100019" + FS + "Bad swipe", QD_RESULT_BADREAD, "Bad swipe"},
        {"100020" + FS + "Bad read", QD_RESULT_BADREAD, "Bad read"},
        {"100023" + FS + "user aborted", QD_RESULT_CANCEL, "user aborted"},
        {"100023" + FS + "aborted by host", QD_RESULT_DEVICE_ERROR, "aborted by host"},
        {"100030" + FS + "Unsupported", QD_RESULT_FUNCNOTSUPPORTED, "Unsupported"},
        {"100032" + FS + "No paper", QD_RESULT_NOPAPER, "No paper"},
        {"100033" + FS + "Disabled", QD_RESULT_BADREAD, "Disabled", "", "", "1"},
        {"101102" + FS + "Tap off", QD_RESULT_FAILURE_CLESS, "Tap off", "", "", "4"},
        {"101104" + FS + "Two cards", QD_RESULT_FAILURE_CLESS_2PCARD, "Two cards"},
        {"101107" + FS + "Two cards!", QD_RESULT_FAILURE_CLESS_2PCARD, "Two cards!"},
        {"123456" + FS + "Odd", QD_RESULT_DEVICE_ERROR, "Test error (123456): Odd"},
        // An empty message: what follows it, else "Failure".
        {"100" + FS + FS + "more text", QD_RESULT_CARDDECLINE, "more text"},
        {"100", QD_RESULT_CARDDECLINE, "Failure"},
        {"", QD_RESULT_DEVICE_ERROR, "Test request missing response code"},
        {"abc" + FS + "x", QD_RESULT_DEVICE_ERROR, "Test request missing response code"},
    };
    // A row for code 100003. It has no icc column because the loop below expects "yes" there for
    // every row.
    struct Chip {
        // The number has to match whole: "1-" and "10-", or "5-" and "105-", expect different
        // texts. What follows the dash does not reach the error, as "1-reset" and "8-timeout"
        // show.
        const char *msg;
        QD_result_t result;
        const char *text;
        bool rfid;
        // Use "" and not a null pointer for no value, as this initialises a std::string.
        const char *disabled;
        bool phone;
    };
    // The messages without a number need care: "PIN Pad Timeout" is a timeout, but with "!" added
    // it matches no row and becomes a device error carrying the message itself, just like
    // "99-something".
    const Chip chip[] = {
        {"1-reset", QD_RESULT_FAILURE_ICC, "IC card reset failed", false, "", false},
        {"2-", QD_RESULT_FAILURE_ICC, "Chip Read Error", false, "", false},
        {"4-", QD_RESULT_FAILURE_ICC, "Return code of IC card command is error", false, "", false},
        {"10-", QD_RESULT_FAILURE_ICC, "Transaction is not accepted", false, "", false},
        {"22-", QD_RESULT_FAILURE_ICC, "Receive Returned Status Code of 6985 in GPO response", false, "",
         false},
        {"24-", QD_RESULT_FAILURE_ICC, "EMV File error", false, "", false},
        {"3-", QD_RESULT_CARDAPPBLOCKED, "IC card blocked", false, "", false},
        {"5-", QD_RESULT_CARDAPPBLOCKED, "EMV Application is blocked", false, "", false},
        {"6-", QD_RESULT_UNSUPPORTEDCARD, "No matching EMV Application in the IC card", false, "", false},
        {"7-", QD_RESULT_CANCEL, "User canceled current operation or transaction", false, "", false},
        {"8-timeout", QD_RESULT_TIMEOUT, "User\u2019s operation timed out", false, "", false},
        {"9-", QD_RESULT_CHIPINACCESSIBLE, "IC card data error", false, "", false},
        {"11-", QD_RESULT_CARDDECLINE, "Transaction should be declined by devices", false, "", false},
        {"12-", QD_RESULT_EXPIRED, "CAPK Key Expired", false, "", false},
        {"13-", QD_RESULT_DEVICE_ERROR, "There\u2019s No PIN Pad or PIN Pad can\u2019t be used", false, "",
         false},
        {"14-", QD_RESULT_DEVICE_ERROR, "No PIN Pad or PIN Pad can\u2019t be used", false, "", false},
        {"15-", QD_RESULT_DEVICE_ERROR, "Sum of Key Verify is incorrect", false, "", false},
        {"16-", QD_RESULT_DEVICE_ERROR, "Unable to find Appointed Data Element", false, "", false},
        {"17-", QD_RESULT_DEVICE_ERROR, "There is no data in the appointed Data Element", false, "", false},
        {"18-", QD_RESULT_DEVICE_ERROR, "Memory is overflow", false, "", false},
        {"19-", QD_RESULT_DEVICE_ERROR, "No transaction log present", false, "", false},
        {"20-", QD_RESULT_DEVICE_ERROR, "Appointed log does not exist", false, "", false},
        {"21-", QD_RESULT_DEVICE_ERROR, "Appointed Label does not exist in current log record", false, "",
         false},
        {"30-", QD_RESULT_DEVICE_ERROR, "EMV Parameter error", false, "", false},
        {"23-", QD_RESULT_FAILURE_CLESS, "Prompt for card entry method other than contactless", true, "4",
         false},
        {"25-", QD_RESULT_CARDDECLINE, "Must terminate the transaction right now", true, "", false},
        {"27-", QD_RESULT_CARDDECLINE, "Transaction should be declined", true, "", false},
        {"26-", QD_RESULT_FAILURE_CLESS, "Contactless failed", true, "", false},
        {"28-", QD_RESULT_FAILURE_CLESS, "Try another card", true, "", false},
        {"31-", QD_RESULT_FAILURE_CLESS, "International transaction", true, "", false},
        {"32-", QD_RESULT_FAILURE_CLESS, "Wave2 DDA response TLV format error", true, "", false},
        {"33-", QD_RESULT_FAILURE_CLESS, "US card", true, "", false},
        {"38-", QD_RESULT_FAILURE_CLESS, "Contactless PBOC", true, "", false},
        {"41-", QD_RESULT_FAILURE_CLESS, "The last read record command error", true, "", false},
        {"42-", QD_RESULT_FAILURE_CLESS, "Wrong order API calls", true, "", false},
        {"34-", QD_RESULT_FAILURE_CLESS, "Need to use IC card for the transaction", true, "5", false},
        {"35-", QD_RESULT_FAILURE_ICC, "Need to redo the EMV Application Select", true, "", false},
        {"36-", QD_RESULT_EXPIRED, "Contactless IC card has expired", true, "", false},
        {"37-", QD_RESULT_UNSUPPORTEDCARD, "No application is supported", true, "", false},
        {"39-", QD_RESULT_CLESS_OVERLIMIT, "CVM result in decline for AE", true, "", false},
        {"40-", QD_RESULT_FAILURE_CLESS, "Command response with 6986", true, "", true},
        {"please see phone", QD_RESULT_FAILURE_CLESS, "Command response with 6986", true, "", true},
        {"PIN Pad Timeout", QD_RESULT_TIMEOUT, "PED Timeout", false, "", false},
        {"PIN Pad Timeout!", QD_RESULT_DEVICE_ERROR, "PIN Pad Timeout!", false, "", false},
        {"PIN Pad Failure", QD_RESULT_DEVICE_ERROR, "PED Failure", false, "", false},
        {"105-", QD_RESULT_CARDDECLINE, "Contactless offline declined", true, "", false},
        {"108-", QD_RESULT_FAILURE_CLESS_2PCARD, "Too many cards present", true, "", false},
        {"CLSS ERROR", QD_RESULT_FAILURE_CLESS, "General contactless error", true, "", false},
        {"99-something", QD_RESULT_DEVICE_ERROR, "99-something", false, "", false},
    };
    for (const Chip &c : chip) {
        // For example "23-" becomes the answer 100003 FS "23-", expecting QD_RESULT_FAILURE_CLESS,
        // icc "yes", rfid "yes" and interface_disabled "4". A contactless row thus sets rfid in
        // addition to icc, not instead of it.
        v.push_back(
            {"100003" + FS + c.msg, c.result, c.text, "yes", c.rfid ? "yes" : "", c.disabled, c.phone});
    }
    return v;
}

// Runs the rows through one handle, with reset_result() before each. All of them are failures, so
// the function must return false and leave the details in h->result, the dictionary and
// driver_state.
TEST_F(PaxCore, EveryResponseCodeAndChipReadMessage) {
    make();
    for (const CodeCase &k : code_cases()) {
        SCOPED_TRACE(k.answer);
        on_loop(h, [&] {
            reset_result();
            Q_parser_t *p = Q_parser_create_data(k.answer.data(), k.answer.size());
            // The name passed here becomes the start of the driver's own texts, as in "Test
            // request missing response code".
            EXPECT_FALSE(QD_dev_pax_process_generic_response(h, p, "Test"));
            // The parser stays with the caller, also when the answer was a failure.
            Q_parser_destroy(p);
            EXPECT_EQ(h->result, k.result);
            EXPECT_EQ(result("error"), k.error);
            EXPECT_EQ(result("icc"), k.icc);
            EXPECT_EQ(result("rfid"), k.rfid);
            EXPECT_EQ(result("interface_disabled"), k.disabled);
            bool phone = false;
            Q_hash_multi_u64_get_bool(h->driver_state, PAX_SEE_PHONE, &phone);
            EXPECT_EQ(phone, k.see_phone);
        });
    }
    // This line comes from the 100002 row, whose message was "whatever": the log shows the text
    // the driver settled on, not the one received.
    EXPECT_NE(log().find("PAX error message: Canceled"), std::string::npos);
}

// Covers the two steps a flow takes with an answer: picking the one for its command out of
// read_parser, then checking the code and moving on to the fields.
TEST_F(PaxCore, SuccessLeavesTheFieldsAndOtherAnswersAreDropped) {
    make();
    on_loop(h, [&] {
        std::string ok = "000000" + FS + "OK" + FS + "first" + FS + "second";
        Q_parser_t *p = Q_parser_create_data(ok.data(), ok.size());
        EXPECT_TRUE(QD_dev_pax_process_generic_response(h, p, "Test"));
        // Success consumes "000000", "OK" and the separator after each, so a flow can read its
        // first field straight away. Here 12 bytes remain.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p)),
                  "first" + FS + "second");
        Q_parser_destroy(p);

        // Answers of other commands, and one without a command, are dropped.
        for (const std::string &other : {"A99" + FS + "000000", FS + "000000"}) {
            Q_parser_append(h->read_parser, other.data(), other.size());
            // Null means no answer for this command yet; reply_state() in the fixture goes on
            // waiting on it.
            EXPECT_EQ(QD_dev_pax_get_response(h, "A01"), nullptr);
        }
        // Lower case on purpose: the command must match "A01" whatever its case.
        std::string mine = "a01" + FS + "000000";
        Q_parser_append(h->read_parser, mine.data(), mine.size());
        Q_parser_t *r = QD_dev_pax_get_response(h, "A01");
        ASSERT_NE(r, nullptr);
        // The command and its separator are gone and the six bytes of "000000" are left. Remains
        // of the two dropped answers would show up in this length.
        EXPECT_EQ(Q_parser_len(r), 6u);
        Q_parser_destroy(r);
    });
    std::string l = log();
    // The count is of the body after the command: the answer has 10 bytes, of which "A99" and the
    // separator take 4.
    EXPECT_NE(l.find("Received unexpected response command 'A99' (6 bytes)"), std::string::npos);
    EXPECT_NE(l.find("Received unexpected response command 'UNKNOWN' (6 bytes)"), std::string::npos);
}

// These slots need no exchange with a terminal: they work from h->info, which the test fills in by
// hand, and are done when they return.
TEST_F(PaxCore, SlotsThatAnswerAtOnce) {
    make();
    on_loop(h, [&] {
        struct Caps {
            const char *model;
            // The two values differ in a single bit: 16119687 - 15071111 = 1048576, which is bit
            // 20.
            uint32_t caps;
        };
        // The A80 is recognised in either case and with more text behind it. Another model, or an
        // empty one, gets the lower value.
        for (const Caps &c :
             {Caps{"A80", 16119687u}, Caps{"a80x", 16119687u}, Caps{"A60", 15071111u}, Caps{"", 15071111u}}) {
            Q_hash_dict_insert(h->info, "device_model", c.model);
            EXPECT_EQ(QD_dev_pax_caps(h), c.caps) << c.model;
        }
        struct Loa {
            const char *kernel;
            QD_result_t result;
            std::string error;
        };
        for (const Loa &c : {Loa{"v652_04", QD_RESULT_SUCCESS, ""}, Loa{"V652", QD_RESULT_SUCCESS, ""},
                             Loa{"0", QD_RESULT_DEVICE_UNSUPPORTED, "Kernel version is not supported"}}) {
            SCOPED_TRACE(c.kernel);
            // Needed because the last row expects no "loa" text, and the one from the row before
            // would still be there.
            reset_result();
            Q_hash_dict_insert(h->info, "device_kernver", c.kernel);
            // The return value says that the slot ran. An unsupported kernel is reported in
            // h->result, so callers have to look there too.
            EXPECT_EQ(QD_dev_pax_loas(h), QD_RESULT_SUCCESS);
            EXPECT_EQ(h->result, c.result);
            EXPECT_EQ(result("error"), c.error);
            std::string loa = result("loa");
            // One of the 13 line feeds ends the heading, which leaves 12 for the rows. With a
            // refused kernel the text is missing and counts 0.
            EXPECT_EQ(std::count(loa.begin(), loa.end(), '\n'), c.result == QD_RESULT_SUCCESS ? 13 : 0);
            if (c.result == QD_RESULT_SUCCESS) {
                // 44 is the length of the heading with its line feed, so the text must begin with
                // exactly these five columns.
                EXPECT_EQ(loa.substr(0, 44), "id,termtype,termcaps,addltermcaps,pinbypass\n");
                // The line feeds at both ends make this match a complete line and not part of a
                // longer one.
                EXPECT_NE(loa.find("\n12C,25,6008C8,6000F05001,no\n"), std::string::npos);
            }
        }
        Q_hash_dict_insert(h->info, "serialnum", "S1");
        EXPECT_EQ(QD_dev_pax_info(h), QD_RESULT_SUCCESS);
        EXPECT_EQ(result("serialnum"), "S1");
    });
    EXPECT_TRUE(QD_init_jni_pax_sdk());
}

// A finished operation keeps the state keys up to PAX_QUICK_REMOVE, while a failed reboot clears
// the whole range.
TEST_F(PaxCore, OperationStateKeepsTheTransactionOnlyWhenAsked) {
    make();
    on_loop(h, [&] {
        for (int reason : {QD_OP_DONE_FINISHED, QD_OP_DONE_REBOOT_FAILED}) {
            // Relies on the keys being consecutive numbers. A key added after PAX_CANCEL_SENT
            // would need this bound and the one below moved.
            for (uint64_t k = PAX_TRANTYPE; k <= PAX_CANCEL_SENT; ++k) {
                // Filled again for each reason, since op_done removes keys. The 7 has no meaning,
                // as just the presence of a key is checked.
                Q_hash_multi_u64_insert_uint(h->driver_state, k, 7);
            }
            QD_dev_pax_op_done(h, reason);
            for (uint64_t k = PAX_TRANTYPE; k <= PAX_CANCEL_SENT; ++k) {
                // After QD_OP_DONE_FINISHED, PAX_QUICK_REMOVE itself is the last key kept and the
                // one after it must be gone.
                bool kept = reason == QD_OP_DONE_FINISHED && k <= PAX_QUICK_REMOVE;
                EXPECT_EQ(Q_hash_multi_u64_has(h->driver_state, k), kept)
                    << "key " << k << " reason " << reason;
            }
        }
    });
}

// What the trace shows of each message: the data fields of the answers and
// requests that carry card data or PIN blocks masked; separators, commands,
// versions, response codes and every other message as sent, however an
// answer is cut into reads.
TEST_F(PaxCore, TraceMasksSecretsByCommand) {
    const std::string US = "\x1f", OK = "000000" + FS + "OK" + FS;
    const std::string track2 = ";4761739001010010=25122010000000000?";
    // Masking works in place, so a field keeps its length: "1225" US "201" turns into four stars,
    // US and three stars.
    auto stars = [](size_t n) { return std::string(n, '*'); };
    const struct {
        const char *what;
        // True for bytes from the terminal, false for a request. The direction matters: A29 is
        // masked as an answer but shown as a request.
        bool reads;
        // Both texts must have the same length, separators included.
        std::string sent, shown;
    } cases[] = {
        {"card read", true, "A51" + FS + OK + "4" + FS + track2 + FS + "1225" + US + "201",
         "A51" + FS + OK + "*" + FS + stars(track2.size()) + FS + stars(4) + US + stars(3)},
        {"PIN block and KSN", true, "A29" + FS + OK + "0123456789ABCDEF" + FS + "FFFF9876543210E00001",
         "A29" + FS + OK + stars(16) + FS + stars(20)},
        {"continue answer", true, "A41" + FS + OK + "2" + FS + "5A084761739001010010",
         "A41" + FS + OK + "*" + FS + stars(20)},
        {"complete answer", true, "A43" + FS + OK + "0" + FS + "9F2608AABBCCDD",
         "A43" + FS + OK + "*" + FS + stars(14)},
        {"entered code", true, "A37" + FS + OK + "123", "A37" + FS + OK + stars(3)},
        {"a failed answer keeps its code and message", true, "A29" + FS + "100002" + FS + "Canceled",
         "A29" + FS + "100002" + FS + "Canceled"},
        {"PIN request names the account", false, "A28" + FS + "1.44" + FS + "4761739001010010" + FS + "1",
         "A28" + FS + "1.44" + FS + stars(16) + FS + stars(1)},
        {"the PIN answer's command as a request is shown", false, "A29" + FS + "1.44" + FS + "x",
         "A29" + FS + "1.44" + FS + "x"},
        {"identify answer", true, "A01" + FS + OK + "SER123" + FS + "A60",
         "A01" + FS + OK + "SER123" + FS + "A60"},
        {"a request to show text", false, "A10" + FS + "1.44" + FS + "Hi" + FS + FS + "N",
         "A10" + FS + "1.44" + FS + "Hi" + FS + FS + "N"},
    };
    for (const auto &k : cases) {
        // Cut into fives, the first piece of an answer ends after the first digit of the response
        // code, so the code has to be recognised across pieces.
        for (size_t piece : {k.sent.size(), size_t{1}, size_t{5}}) {
            // Carries the place in the message from one piece to the next. It must start zeroed
            // for a message and outlive all of its pieces.
            QD_pax_trace_scan_t scan{};
            // A copy, because the mask overwrites the bytes and k.sent is needed again for the
            // next piece size.
            std::string shown = k.sent;
            for (size_t at = 0; at < shown.size(); at += piece) {
                // The last piece may be short: the "entered code" answer has 17 bytes, so fives
                // give 5, 5, 5 and 2, with the last cut inside the code itself.
                QD_dev_pax_trace_mask(&scan, k.reads, reinterpret_cast<uint8_t *>(shown.data()) + at,
                                      std::min(piece, shown.size() - at));
            }
            EXPECT_EQ(shown, k.shown) << k.what << " in pieces of " << piece;
        }
    }
}

// Runs without make(). A null handle must be answered with QD_RESULT_INVALIDUSE before anything of
// it is read.
TEST_F(PaxCore, EverySlotRefusesAMissingHandle) {
    // This slot returns a bit mask, so the error comes back as its unsigned value and has to be
    // compared through the same cast.
    EXPECT_EQ(QD_dev_pax_caps(nullptr), static_cast<uint32_t>(QD_RESULT_INVALIDUSE));
    EXPECT_EQ(QD_dev_pax_connected(nullptr, loop), QD_RESULT_INVALIDUSE);
    EXPECT_EQ(QD_dev_pax_open(nullptr), QD_RESULT_INVALIDUSE);
    EXPECT_EQ(QD_dev_pax_close(nullptr), QD_RESULT_INVALIDUSE);
    EXPECT_EQ(QD_dev_pax_reset_state(nullptr), QD_RESULT_INVALIDUSE);
    EXPECT_EQ(QD_dev_pax_info(nullptr), QD_RESULT_INVALIDUSE);
    EXPECT_EQ(QD_dev_pax_loas(nullptr), QD_RESULT_INVALIDUSE);
    EXPECT_EQ(QD_dev_pax_update_pole(nullptr, "x"), QD_RESULT_INVALIDUSE);
    EXPECT_EQ(QD_dev_pax_setup_io(nullptr, nullptr), QD_RESULT_INVALIDUSE);
    EXPECT_EQ(QD_dev_pax_display_string(nullptr, ""), QD_RESULT_INVALIDUSE);
    // This and the next call return nothing to compare; coming back without a crash is the check.
    QD_dev_pax_destroy(nullptr);
    QD_dev_pax_op_done(nullptr, 0);
}

} // namespace
