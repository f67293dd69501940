// The CROS message layer, its tables and containers, the capabilities, the
// terminal configurations and the version order: messages are put in the
// read buffer of a handle opened against the simulated reader, so what
// the driver sends back reaches the reader.
#include "cros_fixture.h"

#include <telvar/tlv.h>

namespace {
using crost::bytes;

using crost::Calls;
using crost::CrosTerm;
namespace sim = termsim::cros;

// Drives the driver's internal functions one call at a time on an opened handle, and checks the
// returned status against h->result, the "error" text and the bytes left unread. Work that changes
// the handle is passed to on_loop, whose lambdas write to locals of the test, so the call must
// have finished before those locals are read. The handle keeps its result, error text, driver
// state and read buffer between calls, so the table tests reset what they compare before each
// case. The later plain TESTs cover version order and the key and AID lists, which need no handle.
class CrosCore : public CrosTerm {
  protected:
    // The order matters: the base creates the reader and the link backend, serve() makes the
    // handle that open() then uses. The final log() moves the text of the opening into the
    // fixture's accumulated log, so a later log() still returns it and log_since() starts after
    // it.
    void SetUp() override {
        CrosTerm::SetUp();
        serve();
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
        log();
    }
    // Puts bytes in the read buffer as if the reader had sent them.
    void arrive(const std::string &b) {
        on_loop(h, [&] { Q_parser_append(h->read_parser, b.data(), b.size()); });
    }
    // Tells whether a call consumed just its own message or emptied the buffer.
    size_t buffered() {
        size_t n = 0;
        on_loop(h, [&] { n = Q_parser_len(h->read_parser); });
        return n;
    }
    // One QD_cros_receive: its status, the command and the data.
    int receive(uint32_t *cmd, std::string *data) {
        int r = 0;
        on_loop(h, [&] {
            Q_parser_t *p = nullptr;
            // Reset first, so that a failure code seen afterwards comes from this call and not
            // from an earlier one.
            h->result = QD_RESULT_SUCCESS;
            r = QD_cros_receive(h, nullptr, cmd, &p, false, "test message");
            // The parser handed back belongs to the caller, so its bytes are copied out before it
            // is destroyed. With no parser, *data keeps its former value.
            if (p != nullptr) {
                data->assign(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
                Q_parser_destroy(p);
            }
        });
        return r;
    }
    // Gives "" both when the handle has no result dictionary and when the dictionary has no
    // "error" entry, so tests can compare with "" for no error.
    std::string error() {
        std::string e;
        on_loop(h, [&] {
            e = h->result_dict != nullptr ? Q_hash_dict_get_def(h->result_dict, "error", "") : "";
        });
        return e;
    }
};

TEST_F(CrosCore, ReceiveTakesOneWholeMessage) {
    // A message without data is six bytes; two together come one a call.
    arrive(sim::message(0x0006, "") + sim::message(0x0001, "AB"));
    uint32_t cmd = 0;
    std::string data;
    EXPECT_EQ(receive(&cmd, &data), Q_SM_NEXT);
    EXPECT_EQ(cmd, 0x0006u);
    // 14 bytes arrived, 6 for the first message and 6 + 2 for the second; the first call took 6
    // and must leave the other 8 untouched.
    EXPECT_EQ(buffered(), 8u);
    EXPECT_EQ(receive(&cmd, &data), Q_SM_NEXT);
    EXPECT_EQ(cmd, 0x0001u);
    EXPECT_EQ(data, "AB");
    // An empty buffer is no error: the state machine is told to wait for more bytes.
    EXPECT_EQ(receive(&cmd, &data), Q_SM_WAIT);

    std::string bad_crc = sim::message(0x0001, "AB");
    // Flipping one bit of the last byte spoils the checksum while command, length and data stay
    // valid, so the message gets past the length check.
    bad_crc.back() = static_cast<char>(bad_crc.back() ^ 1);
    // The field left separates two kinds of failure. After a bad checksum the buffer is emptied,
    // even of the intact message behind it. After a well-formed message that carries an error
    // result, that message alone is consumed, and the 6 bytes of the next one stay for the
    // following call. Refused cancels are not failures: they are logged and the wait goes on.
    struct Case {
        const char *name;
        std::string wire;
        int status;
        QD_result_t code;
        const char *error; // "" when none is set
        size_t left;       // bytes left in the buffer afterwards
    } cases[] = {
        {"short", bytes("0001000001"), Q_SM_ERROR, QD_RESULT_GENERICFAIL,
         "Failed to receive test message: malformed message in read buffer", 0},
        {"length", bytes("000100000541"), Q_SM_ERROR, QD_RESULT_GENERICFAIL,
         "Failed to receive test message: message length mismatch", 0},
        {"checksum, and what follows is dropped", bad_crc + sim::message(0x0006, ""), Q_SM_ERROR,
         QD_RESULT_DEVICE_ERROR, "Failed to receive test message: checksum mismatch", 0},
        {"cancel busy", sim::message(0x0011, "", 0x0B) + sim::message(0x0006, ""), Q_SM_WAIT,
         QD_RESULT_SUCCESS, "", 6},
        {"cancel refused", sim::message(0x0011, "", 0x1A), Q_SM_WAIT, QD_RESULT_SUCCESS, "", 0},
        {"result nibble", sim::message(0x0201, "", 0x0D) + sim::message(0x0006, ""), Q_SM_ERROR,
         QD_RESULT_DEVICE_ERROR, "Failed to receive test message: unsupported command", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The "cancel busy" case leaves 6 bytes behind and the failing cases leave an error text;
        // either would spoil the next case.
        on_loop(h, [&] {
            Q_parser_clear(h->read_parser);
            if (h->result_dict != nullptr) {
                Q_hash_dict_remove(h->result_dict, "error");
            }
        });
        arrive(c.wire);
        EXPECT_EQ(receive(&cmd, &data), c.status);
        EXPECT_EQ(h->result, c.code);
        EXPECT_EQ(error(), c.error);
        EXPECT_EQ(buffered(), c.left);
    }
    // The two cancel cases end with the same status, code and error text, so the log is what tells
    // them apart. It accumulates, so one look after the loop covers both.
    std::string l = log();
    EXPECT_NE(l.find("Ignoring cancel response, device busy. Will resend on next poll interval."),
              std::string::npos);
    EXPECT_NE(l.find("Ignoring cancel response, command not allowed right now."), std::string::npos);
}

// Feeds result data straight to the processing step, without a message on the link. DF2A carries
// the result code: 00 ends the flow with Q_SM_DONE, the other values tried end it with Q_SM_ERROR
// and differ in result code and text. Codes without an entry of their own, such as 11 and 63,
// become a device error, as does an empty DF2A even when another tag follows it.
TEST_F(CrosCore, TransactionResults) {
    struct Case {
        std::string data;
        int status;
        QD_result_t code;
        const char *error;
        // With a cancel under way, code 01 still ends the flow with Q_SM_ERROR, but h->result
        // stays at success and no error text is set.
        bool in_cancel;
        bool card_in_after;
    } cases[] = {
        {sim::tlv("DF2A", bytes("00")), Q_SM_DONE, QD_RESULT_SUCCESS, "", false, true},
        {sim::tlv("DF2A", bytes("18")), Q_SM_ERROR, QD_RESULT_TIMEOUT, "Timeout!", false, false},
        {sim::tlv("DF2A", bytes("02")), Q_SM_ERROR, QD_RESULT_CARDDECLINE, "Declined", false, true},
        {sim::tlv("DF2A", bytes("14")), Q_SM_ERROR, QD_RESULT_CARDREMOVED, "ICC Removed Prematurely", false,
         false},
        {sim::tlv("DF2A", bytes("05")), Q_SM_ERROR, QD_RESULT_FAILURE_ICC, "ICC Powerup Fail", false, false},
        {sim::tlv("DF2A", bytes("11")), Q_SM_ERROR, QD_RESULT_DEVICE_ERROR, "Unknown Result Code", false,
         true},
        {sim::tlv("DF2A", bytes("63")), Q_SM_ERROR, QD_RESULT_DEVICE_ERROR, "Unknown Result Code", false,
         true},
        {sim::tlv("DF2A", bytes("01")), Q_SM_ERROR, QD_RESULT_SUCCESS, "", true, true},
        {sim::tlv("DF2A", "") + sim::tlv("9F27", bytes("00")), Q_SM_ERROR, QD_RESULT_DEVICE_ERROR,
         "Results tag (DF2A) was missing or empty", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(termsim::to_hex(c.data));
        int status = 0;
        bool card_in = false;
        on_loop(h, [&] {
            // The cancel case expects exactly this value afterwards, so a code left by the case
            // before would make it fail.
            h->result = QD_RESULT_SUCCESS;
            if (h->result_dict != nullptr) {
                Q_hash_dict_remove(h->result_dict, "error");
            }
            // Set again for each case because timeout, early removal and powerup failure clear it.
            // The check below asks whether the key is present, so for "card out" the driver has to
            // remove the key; storing false would not do.
            Q_hash_multi_u64_insert_bool(h->driver_state, CROS_CARD_IN, true);
            Q_hash_multi_u64_insert_bool(h->driver_state, CROS_IN_CANCEL, c.in_cancel);
            // The test does not destroy this parser; it is left with the handle, where the
            // processing step finds the data.
            QD_cros_set_data(h, Q_parser_create_data(c.data.data(), c.data.size()));
            // The reader above is a WPC2 (model 1): an ICC failure means
            // the card is out.
            status = QD_cros_process_transaction_result(h);
            card_in = Q_hash_multi_u64_has(h->driver_state, CROS_CARD_IN);
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(h->result, c.code);
        EXPECT_EQ(error(), c.error);
        EXPECT_EQ(card_in, c.card_in_after);
    }
}

TEST_F(CrosCore, AcknowledgementLoopAnswersTheReader) {
    // Waiting for 0x0201, a tolerated "Device Request Card" is answered
    // with 0x823F (auto-ack), a display status with 0x8009, and the
    // awaited command ends the wait.
    arrive(sim::message(0x023E, "") + sim::message(0x0008, bytes("0000000E")) + sim::message(0x0201, ""));
    int status = 0;
    uint64_t next = 0;
    uint64_t code = 0;
    on_loop(h, [&] {
        // The last argument names the one command tolerated during this wait. The later waits
        // tolerate none.
        QD_cros_expect_ack_ignore(h, 0x0201, "Host Request Start EMV ACK", 0x023E);
        status = QD_cros_receive_payment_ack(h, &next, cros_payment_start::WAIT_FOR_REMOVE, true);
        Q_hash_multi_u64_get_uint(h->driver_state, CROS_STATUS, &code);
    });
    EXPECT_EQ(status, Q_SM_NEXT);
    // Stays 0 although WAIT_FOR_REMOVE was passed in: the awaited command moves on to the next
    // state in order, and the state given is taken for a transaction result.
    EXPECT_EQ(next, 0u);
    // The status data 0000000E is 14, which the log shows as "Please Wait".
    EXPECT_EQ(code, 14u);
    // The reader counts answers on its own thread after they cross the link, so the count is
    // polled in real time. The answer code is the reader's command plus one with the top bit set:
    // 0x0008 gives 0x8009, 0x023E gives 0x823F.
    EXPECT_TRUE(rbat::until([&] { return reader->count(0x8009) == 1; }, std::chrono::seconds(10)));
    EXPECT_TRUE(rbat::until([&] { return reader->count(0x823F) == 1; }, std::chrono::seconds(10)));
    EXPECT_NE(log().find("Device says: Please Wait"), std::string::npos);
    // The transaction result instead: success goes to the state given.
    arrive(sim::message(0x0226, sim::tlv("DF2A", bytes("00"))));
    on_loop(h, [&] {
        QD_cros_expect_ack(h, 0x0201, "Host Request Start EMV ACK");
        status = QD_cros_receive_payment_ack(h, &next, cros_payment_start::WAIT_FOR_REMOVE, false);
    });
    EXPECT_EQ(status, Q_SM_NEXT);
    EXPECT_EQ(next, uint64_t{cros_payment_start::WAIT_FOR_REMOVE});
    // The last argument was false this time, yet the transaction result 0x0226 is still answered,
    // with 0x8227.
    EXPECT_TRUE(rbat::until([&] { return reader->count(0x8227) >= 1; }, std::chrono::seconds(10)));
    // Anything else is an error naming both commands.
    arrive(sim::message(0x0240, ""));
    on_loop(h, [&] {
        QD_cros_expect_ack(h, 0x0201, "Host Request Start EMV ACK");
        status = QD_cros_receive_payment_ack(h, &next, cros_payment_start::WAIT_FOR_REMOVE, false);
    });
    EXPECT_EQ(status, Q_SM_ERROR);
    EXPECT_EQ(error(),
              "Failed to receive Host Request Start EMV ACK: expected 0x0201 (Host Request Start EMV ACK), "
              "got 0x0240 (Device Request Amount)");
}

// Filling the whole key range first makes the counts independent of what the opening left in the
// state. A partial clear must keep 9 keys and a full one none, so moving a key across the
// boundary, or adding one to the kept group, changes the expected 9.
TEST_F(CrosCore, ClearStateKeepsTheFirstKeysUnlessAll) {
    size_t some = 0, all = 0;
    on_loop(h, [&] {
        for (uint64_t k = 1; k <= CROS_KEY_LAST; ++k) {
            Q_hash_multi_u64_insert_bool(h->driver_state, k, true);
        }
        QD_cros_clear_state(h, false);
        some = Q_hash_multi_u64_count(h->driver_state);
        QD_cros_clear_state(h, true);
        all = Q_hash_multi_u64_count(h->driver_state);
    });
    EXPECT_EQ(some, 9u);
    EXPECT_EQ(all, 0u);
    int r = 0;
    // "DF0" has an odd number of digits and so is not whole bytes. The call fails at once as
    // invalid use, and the error text names the command by the description passed in.
    on_loop(h, [&] { r = QD_cros_send_hex(h, nullptr, 0x8000, "DF0", 0, "Host Request Device Info"); });
    EXPECT_EQ(r, Q_SM_ERROR);
    EXPECT_EQ(h->result, QD_RESULT_INVALIDUSE);
    EXPECT_EQ(error(), "Failed to send Host Request Device Info: malformed HEX input");
}

// The three lookups treat an unknown value differently: commands give "<unknown>", result nibbles
// give a general device error text, and statuses give a null pointer that a caller has to check
// for.
TEST_F(CrosCore, Names) {
    struct Case {
        uint32_t cmd;
        const char *name;
    } cases[] = {{0x0001, "Host Request Device Info Response"},
                 {0x823F, "Device Request Card ACK"},
                 {0x8300, "OTA Command"},
                 {0x030A, "<unknown>"},
                 {0x5001, "<unknown>"}};
    for (const Case &c : cases) {
        EXPECT_STREQ(QD_cros_cmd_to_string(c.cmd), c.name) << std::hex << c.cmd;
    }
    EXPECT_STREQ(QD_cros_result_nibble_to_string(3), "unrecognized device error");
    EXPECT_STREQ(QD_cros_result_nibble_to_string(15), "CRC checksum failure in previously sent command");
    EXPECT_STREQ(QD_cros_status_to_string(57), "Bad Tap");
    EXPECT_EQ(QD_cros_status_to_string(28), nullptr);
}

// Capabilities follow from the model and the card firmware flag. The flag adds the low bits 0x7 on
// both models tried each way: 0x400000 becomes 0x400007 and 0x456100 becomes 0x456107. The
// configuration row then depends on kernel version and terminal capabilities together: 6008C8
// gives id 7C on kernel 1.2 but 4C, with PIN bypass, on 1.1.
TEST_F(CrosCore, CapsAndLoas) {
    struct Caps {
        int model;
        bool card_fw;
        uint32_t caps;
    } caps_cases[] = {{CROS_MODEL_CHB2, false, 0x400000},
                      {CROS_MODEL_CHB2, true, 0x400007},
                      {CROS_MODEL_WPC2, true, 0x456107},
                      {CROS_MODEL_WPC2, false, 0x456100},
                      {CROS_MODEL_WPS3, true, 0x400107}};
    for (const Caps &c : caps_cases) {
        on_loop(h, [&] {
            QD_dev_cros_data(h)->model = c.model;
            QD_dev_cros_data(h)->card_fw = c.card_fw;
        });
        EXPECT_EQ(caps(), c.caps) << c.model << " " << c.card_fw;
    }
    struct Loa {
        const char *kernel, *caps;
        QD_result_t code;
        const char *loa;
    } loa_cases[] = {
        {"1.2", "6008C8", QD_RESULT_SUCCESS,
         "id,termtype,termcaps,addltermcaps,pinbypass\n7C,22,6008C8,F000F0A001,no\n"},
        {"1.1", "6008c8", QD_RESULT_SUCCESS,
         "id,termtype,termcaps,addltermcaps,pinbypass\n4C,22,6008c8,F000F0A001,yes\n"},
        {"1.2", "6028C8", QD_RESULT_SUCCESS,
         "id,termtype,termcaps,addltermcaps,pinbypass\n3C,22,6028C8,F000F0A001,no\n"},
        {"1.1", "E0F8C8", QD_RESULT_SUCCESS,
         "id,termtype,termcaps,addltermcaps,pinbypass\n0C,22,E0F8C8,F000F0A001,no\n"},
        {"2.0", "6008C8", QD_RESULT_DEVICE_UNSUPPORTED, ""},
    };
    for (const Loa &c : loa_cases) {
        SCOPED_TRACE(std::string(c.kernel) + " " + c.caps);
        on_loop(h, [&] {
            Q_hash_dict_insert(h->info, "device_kernver", c.kernel);
            // Matched without regard to case but printed as given: the lower-case 6008c8 finds its
            // row and appears in lower case in the output.
            QD_dev_cros_data(h)->termcaps = c.caps;
        });
        // A new recorder for each case, since settle() returns the first call recorded.
        Calls l;
        // Success here means just that the operation was started. An unsupported kernel such as
        // 2.0 is reported later, through the callback.
        ASSERT_EQ(QD_dev_loas(h, Calls::cb, &l), QD_RESULT_SUCCESS);
        Calls::Call r = settle(l);
        EXPECT_EQ(r.code, c.code);
        if (c.code == QD_RESULT_SUCCESS) {
            EXPECT_EQ(value_of(r, "loa"), c.loa);
        } else {
            EXPECT_EQ(r.error, "Kernel version is not supported");
        }
    }
}

// The order is strict, so equal versions are not less. Parts compare as numbers (2 is below 10, so
// 1.2 comes before 1.10), a suffix puts a version before the plain one, and a missing part does
// not make 1.0 less than 1.0.0. Letter case is ignored, and "_" and "-" do not decide the order:
// 1.0_a is less than 1.0-B because a comes before b.
TEST(CrosVersion, Order) {
    struct Case {
        const char *a, *b;
        bool less;
    } cases[] = {
        {"1.0-beta", "1.0", true},
        {"1.0", "1.0-beta", false},
        {"1.00.02.29", "1.00.02.30", true},
        {"1.00.02.30", "1.00.02.30", false},
        {"1.2", "1.10", true},
        {"1.0", "1.0.0", false},
        {"1.0", "1.0.1", true},
        {"1.0_a", "1.0-B", true},
        {"1.0-RC", "1.0-rc", false},
        {"4.01.00.07", "4.01.00.08", true},
        {"", "0", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QD_cros_version_less(c.a, c.b), c.less) << c.a << " < " << c.b;
    }
}

TEST(CrosLists, Capks) {
    // Each of these three calls has one bad argument and must give null: a slot of three digits, a
    // RID of 8 digits instead of 10, an index longer than 8 digits.
    EXPECT_EQ(QD_cros_capk_create("A000000003", "92", "100"), nullptr);
    EXPECT_EQ(QD_cros_capk_create("A0000000", "92", "01"), nullptr);
    EXPECT_EQ(QD_cros_capk_create("A000000003", "123456789", "01"), nullptr);
    // 10 RID digits, 8 index digits and the terminating null make 19. The index is padded with
    // zeros on the left, so "2" becomes 00000002.
    char key[19];
    ASSERT_TRUE(QD_cros_capk_key_str(key, sizeof key, "A000000003", "2"));
    EXPECT_STREQ(key, "A00000000300000002");
    // One byte too few: the call fails and leaves an empty string, not a cut key that could pass
    // for another one.
    EXPECT_FALSE(QD_cros_capk_key_str(key, 18, "A000000003", "2"));
    EXPECT_STREQ(key, "");
    char rid[11], index[9];
    ASSERT_TRUE(QD_cros_capk_split_key_str("A00000000300000092", rid, sizeof rid, index, sizeof index));
    EXPECT_STREQ(rid, "A000000003");
    EXPECT_STREQ(index, "00000092");
    // 14 digits instead of 18. The RID from the successful split above must not survive the
    // failure.
    EXPECT_FALSE(QD_cros_capk_split_key_str("A0000000030092", rid, sizeof rid, index, sizeof index));
    EXPECT_STREQ(rid, "");

    Q_list_t *sorted = QD_cros_capk_list_create(true);
    // Added out of order to show that the list sorts by slot: 7, 2, 5 is read back as 2, 5, 7. The
    // index is given the same number as the slot, so slot 5 has the key A000000004 followed by
    // 00000005.
    for (unsigned slot : {7u, 2u, 5u}) {
        ASSERT_TRUE(QD_cros_capk_list_add(
            sorted, QD_cros_capk_create_uint("A000000004", std::to_string(slot).c_str(), slot)));
    }
    EXPECT_EQ(static_cast<QD_cros_capk_t *>(Q_list_get(sorted, 0))->slot, 2);
    EXPECT_EQ(static_cast<QD_cros_capk_t *>(Q_list_get(sorted, 2))->slot, 7);
    // The lower-case "a" must still find the key stored with "A".
    QD_cros_capk_t *five = QD_cros_capk_list_find_by_key_str(sorted, "a00000000400000005");
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(five->slot, 5);
    EXPECT_EQ(QD_cros_capk_list_find(sorted, "A000000004", "7"), QD_cros_capk_list_find_by_slot(sorted, 7));
    EXPECT_EQ(QD_cros_capk_list_find_by_key_str(sorted, ""), nullptr);
    QD_cros_capk_list_destroy(sorted);
}

TEST(CrosLists, Aids) {
    Q_list_t *list = QD_cros_aid_list_create();
    for (int i = 0; i < 3; ++i) {
        // An AID made up of F digits marks an empty slot. The stored text holds 32 digits, the 16
        // bytes an AID can have at most.
        QD_cros_aid_list_add(list, QD_cros_aid_create("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", i));
    }
    EXPECT_EQ(QD_cros_aid_list_find_not_empty(list, 0), nullptr);
    // Moves the empty entries into a new list that the caller must destroy. They keep their order
    // and slot numbers, and the source list is left without them.
    Q_list_t *empties = QD_cros_aid_list_take_all_empties(list);
    ASSERT_NE(empties, nullptr);
    EXPECT_EQ(Q_list_count(empties), 3u);
    EXPECT_EQ(Q_list_count(list), 0u);
    EXPECT_EQ(static_cast<QD_cros_aid_t *>(Q_list_get(empties, 2))->slot, 2);
    EXPECT_EQ(static_cast<QD_cros_aid_t *>(Q_list_get(empties, 0))->aid.size(), 32u);
    // With nothing to take the result is null, not an empty list.
    EXPECT_EQ(QD_cros_aid_list_take_all_empties(list), nullptr);
    QD_cros_aid_list_add(list, QD_cros_aid_create("A0000000031010", 0));
    QD_cros_aid_list_add(list, QD_cros_aid_create("FFFFFFFFFFFFFFFFFFFF", 1));
    QD_cros_aid_list_add(list, QD_cros_aid_create("A0000000041010", 2));
    // The empty entry in slot 1 is passed over, so the answer is the AID in slot 2.
    EXPECT_EQ(QD_cros_aid_list_find_not_empty(list, 1)->slot, 2);
    EXPECT_EQ(QD_cros_aid_list_find(list, "a0000000041010")->slot, 2);
    // The entries taken out belong to this list alone, so destroying both lists frees each entry
    // once.
    QD_cros_aid_list_destroy(empties);
    QD_cros_aid_list_destroy(list);
}

} // namespace
