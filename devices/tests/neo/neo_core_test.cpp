// The NEO driver's core without a reader: frames and their checks, the
// "NEO" I/O layer over real test pairs (byte stream and USB HID reports),
// the reader's display messages, the code tables, the TLV reader and
// builders, the result check, and the slots that answer at once.
#include "neo/neo_int.h"
#include "neo_fixture.h"
#include "support/kestrix_fixture.h"
#include "support/rba_test_util.h"

#include <corlane/codec.h>

#include <cstring>
#include <string>
#include <vector>

using kt::Calls;

namespace {

using namespace neot;

// ---- frames ----

TEST_F(NeoCore, GuideVectorsAndTheFramesChecksumInEitherOrder) {
    // 0x29B1 is the published check value of the CRC-16/CCITT variant that starts from 0xFFFF, so
    // this line pins the polynomial and start value apart from any framing code.
    EXPECT_EQ(Q_mem_calc_crc16_ccitt("123456789", 9), 0x29B1);
    // A frame with no data is the 10-byte header, the command and subcommand bytes, a two-byte
    // data length and a two-byte checksum, 16 bytes in all. Here that is 18 01, 00 00, B3 CD. The
    // tests below count frame sizes as data length plus 16.
    EXPECT_EQ(hex(host_frame(0x1801)), hex(header) + "18010000B3CD");
    EXPECT_EQ(hex(host_frame(0x0302)), hex(header) + "030200005B91");
    EXPECT_EQ(hex(reply(0x1800)), hex(header) + "18000000FA83");

    struct Case {
        const char *name;
        std::string in;
        int want;
        QD_result_t code;
        const char *error;
    };
    // Two data bytes make an 18-byte frame. The broken variants are copies of this one, so each
    // differs from an accepted frame in a single respect.
    std::string good = reply(0x1800, "ok");
    std::string bad_crc = good;
    // Flipping one bit of the last checksum byte leaves a value that matches in neither byte
    // order, which matters because the receiver accepts both orders.
    bad_crc.back() ^= 1;
    // After the 10 header bytes come the command at index 10, the status at 11 and the length at
    // 12 and 13, high byte first. Changing index 13 from 2 to 0x40 makes the frame claim far more
    // data than it carries.
    std::string lying = good;
    lying[13] = 0x40; // says 64 data bytes
    // The outcomes fall into three groups. A frame of the wrong shape is a generic failure, a
    // well-formed one with a wrong checksum is a device error, and a valid reply to some other
    // command is no error but leaves the caller waiting.
    const Case cases[] = {
        {"crc high first", good, Q_SM_NEXT, QD_RESULT_SUCCESS, ""},
        {"crc low first", reply(0x1800, "ok", true), Q_SM_NEXT, QD_RESULT_SUCCESS, ""},
        {"nothing yet", "", Q_SM_WAIT, QD_RESULT_SUCCESS, ""},
        {"bad crc", bad_crc, Q_SM_ERROR, QD_RESULT_DEVICE_ERROR, "Failed to ping: checksum mismatch"},
        {"header not at front", "x" + good, Q_SM_ERROR, QD_RESULT_GENERICFAIL,
         "Failed to ping: malformed message in read buffer"},
        {"too short", header + "\x18", Q_SM_ERROR, QD_RESULT_GENERICFAIL,
         "Failed to ping: malformed message in read buffer"},
        {"length beyond the bytes", lying, Q_SM_ERROR, QD_RESULT_GENERICFAIL,
         "Failed to ping: message length mismatch"},
        {"reply to another command", reply(0x0500), Q_SM_WAIT, QD_RESULT_SUCCESS, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        arrive(c.in);
        // The status starts at 0xFF, so the 0x00 expected below proves that neo_receive wrote it.
        uint8_t cmd = 0, status = 0xFF;
        Q_parser_t *p = nullptr;
        EXPECT_EQ(neo_receive(h, 0x18, &cmd, &status, &p, "ping"), c.want);
        EXPECT_EQ(h->result, c.code);
        // The comparison covers the expected text as a prefix, so the driver may append details
        // after it without breaking a case.
        EXPECT_EQ(result("error").compare(0, std::strlen(c.error), c.error), 0) << result("error");
        if (c.want == Q_SM_NEXT) {
            EXPECT_EQ(cmd, 0x18);
            EXPECT_EQ(status, 0x00);
            ASSERT_NE(p, nullptr);
            // The parser handed out holds the data bytes alone, with header, length and checksum
            // stripped. The test owns it and destroys it after each call.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p)), "ok");
        }
        Q_parser_destroy(p);
        if (c.want != Q_SM_NEXT) {
            EXPECT_TRUE(Q_parser_is_empty(h->read_parser)); // a broken or stray frame is not kept
        }
    }

    // Two replies in one read: one per call, the second kept.
    reset();
    // Both frames reach the read buffer together. The first call must consume exactly one frame
    // and leave the other in place, or the second pass of the loop would have nothing to return.
    arrive(reply(0x1800, "a") + reply(0x1800, "b"));
    for (const char *want : {"a", "b"}) {
        Q_parser_t *p = nullptr;
        ASSERT_EQ(neo_receive(h, 0x18, nullptr, nullptr, &p, "ping"), Q_SM_NEXT);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p)), want);
        Q_parser_destroy(p);
    }
    // A stray reply before the awaited one in the same read: passed over.
    reset();
    arrive(reply(0x0500) + reply(0x1800, "c"));
    // With the awaited frame right behind the stray one, a single call skips the first and returns
    // the second. A stray frame alone, as in the table above, gives Q_SM_WAIT instead.
    EXPECT_EQ(neo_receive(h, 0x18, nullptr, nullptr, nullptr, "ping"), Q_SM_NEXT);
    EXPECT_NE(log().find("incorrect command: expected 0x18, received 0x05"), std::string::npos);
}

TEST_F(NeoCore, StrictReceiveJudgesTheStatusAndPayloadCapsFollowTheProtocol) {
    reset();
    // In a reply the low byte is the status, so 0x120A is an answer to command 0x12 with status
    // 0x0A. The frame itself is valid, and it is the strict variant's check of the status that
    // turns it into an error.
    arrive(reply(0x120A));
    EXPECT_EQ(neo_receive_strict(h, 0x12, nullptr, "get serial number"), Q_SM_ERROR);
    EXPECT_EQ(h->result, QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(result("error"), "Failed to get serial number: Failed / NAK");

    struct Cap {
        uint32_t protocol;
        size_t len;
        bool sent;
    };
    // Each protocol is tried at its limit and one byte above. With 16 bytes of framing the limits
    // give whole frames of 1008 + 16 = 1024 bytes on AR3 and 1484 + 16 = 1500 bytes on NEO2.
    for (const Cap &c : {Cap{NEO_PROTO_AR3, 1008, true}, Cap{NEO_PROTO_AR3, 1009, false},
                         Cap{NEO_PROTO_NEO2, 1484, true}, Cap{NEO_PROTO_NEO2, 1485, false}}) {
        SCOPED_TRACE(std::to_string(c.protocol) + "/" + std::to_string(c.len));
        reset();
        set_protocol(c.protocol);
        std::vector<uint8_t> payload(c.len, 0xA5);
        EXPECT_EQ(neo_send(h, 0x0400, payload.data(), payload.size(), ""), c.sent ? Q_SM_NEXT : Q_SM_ERROR);
        // A refused payload must leave nothing written, since a partial frame would put the reader
        // out of step.
        EXPECT_EQ(written().size(), c.sent ? c.len + 16 : 0u);
        if (!c.sent) {
            EXPECT_EQ(h->result, QD_RESULT_INVALIDUSE);
            // The rejected lengths are one above the limit, so c.len - 1 is the maximum named in
            // the text, for example 1009 against 1008.
            EXPECT_EQ(result("error"), "Failed to Set Configuration: payload size (" + std::to_string(c.len) +
                                           " bytes) exceeds max (" + std::to_string(c.len - 1) + " bytes)");
        }
    }
    reset();
    // G is not a hex digit, so the text is refused while it is being converted and no frame is
    // sent.
    EXPECT_EQ(neo_send_hex(h, 0x0400, "0G", "set it"), Q_SM_ERROR);
    EXPECT_EQ(result("error"), "Failed to set it: malformed HEX input");
}

// ---- display messages ----

TEST_F(NeoCore, DisplayMessagesAreAnsweredOrEndTheOperation) {
    struct Case {
        const char *name;
        std::string msg;
        QD_lang_t current;
        int want;
        QD_result_t code;
        std::string error;
        std::string answer; // the 0x6101 data written, hex
        std::string language;
    };
    // Menu lines are separated by 0x1C, and each holds a line number, a two-letter language code
    // and a name. The literal is split after each \x1c because a hex escape takes in all hex
    // digits that follow: joined up, \x1c2f would be read as one escape.
    const std::string menu = "1en English\x1c"
                             "2fr Francais\x1c"
                             "3es Espanol";
    const Case cases[] = {
        {"menu line of the current language", display(8, menu), QD_LANG_FR, Q_SM_WAIT, QD_RESULT_SUCCESS, "",
         "08010002", ""},
        {"menu without it",
         display(8, "1de Deutsch\x1c"
                    "2it Italiano"),
         QD_LANG_FR, Q_SM_WAIT, QD_RESULT_SUCCESS, "", "08010001", "de"},
        {"menu length beyond the data",
         reply(0x6101, std::string(1, '\x08') + le16(0) + le16(2) + "en" + le16(200) + "1en"), QD_LANG_EN,
         Q_SM_ERROR, QD_RESULT_GENERICFAIL, "", "", ""},
        {"line with a result", display(3, std::string("\x80\x0A", 2)), QD_LANG_EN, Q_SM_ERROR,
         QD_RESULT_BADPIN, "Incorrect PIN", "", ""},
        {"line without a result", display(3, std::string("\x80\x27", 2)), QD_LANG_EN, Q_SM_WAIT,
         QD_RESULT_SUCCESS, "", "", ""},
        {"line of the VP5300's 0x13", display(3, std::string("\x80\x13", 2)), QD_LANG_EN, Q_SM_WAIT,
         QD_RESULT_SUCCESS, "", "", ""},
        {"unknown code", display(3, std::string("\x01xx\x1c\x80\x30", 6)), QD_LANG_EN, Q_SM_ERROR,
         QD_RESULT_GENERICFAIL, "Unknown status code received: 30", "", ""},
        {"mode 16", display(16, ""), QD_LANG_EN, Q_SM_WAIT, QD_RESULT_SUCCESS, "", "", ""},
        {"unknown mode", display(5, "x"), QD_LANG_EN, Q_SM_WAIT, QD_RESULT_SUCCESS, "", "", ""},
        {"no data", reply(0x6101), QD_LANG_EN, Q_SM_ERROR, QD_RESULT_GENERICFAIL,
         "Failed to read message: Missing message data", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // Current and default language are set alike, so the menu has one language to match and
        // the choice cannot come from a leftover default.
        QD_dev_set_current_language(h, c.current);
        QD_dev_set_default_language(h, c.current);
        arrive(c.msg);
        // The caller is waiting for a ping reply, yet display messages arrive as command 0x61.
        // neo_receive handles them on the way and returns Q_SM_WAIT when the awaited reply is
        // still to come.
        EXPECT_EQ(neo_receive(h, 0x18, nullptr, nullptr, nullptr, "ping"), c.want);
        EXPECT_EQ(h->result, c.code);
        if (!c.error.empty()) {
            EXPECT_EQ(result("error"), c.error);
        }
        EXPECT_EQ(hex(written()), c.answer.empty() ? "" : hex(host_frame(0x6101, bytes(c.answer))));
        EXPECT_EQ(result("language"), c.language);
    }
    // The log is read once after the loop, so it has to outlive the reset() that starts each case.
    // The mode 05 line, for instance, comes from the case before the last.
    std::string l = log();
    EXPECT_NE(l.find("Message to host: USE MAGSTRIPE"), std::string::npos);
    EXPECT_NE(l.find("Unable to handle display mode 05 in 61-01 message"), std::string::npos);
}

// ---- tables ----

TEST_F(NeoCore, CommandNamesStatusTextsAndResults) {
    // These counts are fixed on purpose: adding or dropping a table entry fails here until the
    // number is changed too, which catches a row lost by accident.
    EXPECT_EQ(neo_cmd_count(), 84u);
    EXPECT_EQ(neo_stat_count(), 94u);
    EXPECT_EQ(neo_display_msg_count(), 105u);
    EXPECT_EQ(neo_emv_code_count(), 82u);
    EXPECT_EQ(neo_cless_code_count(), 44u);
    // The lookup takes a command alone in the low byte (0x0018) or a command and subcommand pair
    // (0x1801). In the pair form the subcommand has to be known as well, so 0x1802 has no name.
    EXPECT_STREQ(neo_cmd_to_string(0x0018), "Ping");
    EXPECT_STREQ(neo_cmd_to_string(0x1801), "Ping");
    EXPECT_STREQ(neo_cmd_to_string(0x1802), "<unknown>");

    struct Stat {
        uint8_t cmd, status;
        QD_result_t result;
    };
    // The result depends on the command as well as the status: 0x20 is a generic failure for
    // command 0x18 but a device error for 0xD0. Several nonzero statuses, such as 0x23 and 0x31,
    // still count as success.
    for (const Stat &s :
         {Stat{0x18, 0x23, QD_RESULT_SUCCESS}, Stat{0x18, 0x31, QD_RESULT_SUCCESS},
          Stat{0x18, 0x63, QD_RESULT_SUCCESS}, Stat{0x18, 0x0A, QD_RESULT_DEVICE_ERROR},
          Stat{0x18, 0x09, QD_RESULT_GENERICFAIL}, Stat{0x18, 0x20, QD_RESULT_GENERICFAIL},
          Stat{0xD0, 0x20, QD_RESULT_DEVICE_ERROR}, Stat{0x18, 0x08, QD_RESULT_TIMEOUT},
          Stat{0x18, 0x1B, QD_RESULT_DEVICE_ERROR}, Stat{0x18, 0x80, QD_RESULT_UNSUPPORTEDCARD},
          Stat{0x18, 0x81, QD_RESULT_FAILURE_CLESS}, Stat{0x61, 0x55, QD_RESULT_SUCCESS}}) {
        EXPECT_EQ(neo_stat_to_result(s.cmd, s.status), s.result) << int(s.cmd) << "/" << int(s.status);
    }
    // The same status byte has different texts per protocol, so the protocol must be set before
    // each lookup. 0x16 means busy on AR3 and a key problem on NEO1, and 0x0F has a text on AR3
    // but none on NEO1.
    set_protocol(NEO_PROTO_AR3);
    EXPECT_STREQ(neo_stat_to_string(h, 0x18, 0x16), "Busy – device, resource or system is busy");
    EXPECT_STREQ(neo_stat_to_string(h, 0x18, 0x0F), "Decryption Error");
    set_protocol(NEO_PROTO_NEO1);
    EXPECT_STREQ(neo_stat_to_string(h, 0x18, 0x16), "Could not retreive key from the SAM (InitSecureComm)");
    EXPECT_STREQ(neo_stat_to_string(h, 0x18, 0x0F), "Unrecognized error code");
    EXPECT_STREQ(neo_stat_to_string(h, 0x61, 0x00), "Reader -> Host display control");
    EXPECT_STREQ(neo_stat_to_string(nullptr, 0x18, 0x00), "Unknown");

    EXPECT_STREQ(neo_model_to_string(12), "Unknown");
    // Model 11 still maps to a protocol. Model 12 is outside the known ones and gets the name
    // Unknown and protocol 0 rather than a failure.
    EXPECT_EQ(neo_model_to_protocol(11), static_cast<uint32_t>(NEO_PROTO_AR3));
    EXPECT_EQ(neo_model_to_protocol(12), 0u);

    struct Fw {
        const char *installed, *minimum;
        bool ok;
    };
    // The first differing part decides, so 1.00.063.9999 is too old for 1.00.064.0338 whatever its
    // last part says. Equal versions pass, extra parts at the end do no harm, a leading v is
    // skipped, and 18 is less than 184.
    for (const Fw &f :
         {Fw{"1.00.064.0338", "1.00.064.0338", true}, Fw{"1.00.063.9999", "1.00.064.0338", false},
          Fw{"1.00.064.0338.7", "1.00.064.0338", true}, Fw{"v1.01.200", "1.01.184", true},
          Fw{"1.01.18", "1.01.184", false}}) {
        EXPECT_EQ(neo_firmware_ok(f.installed, f.minimum), f.ok) << f.installed;
    }
}

TEST_F(NeoCore, FullAndPartialClears) {
    for (bool full : {true, false}) {
        // The loops run over the key values from NEO_KEY_IN_EMV to NEO_KEY_OFFLINE, so the order
        // of the constants is part of the contract. A key placed before NEO_KEY_QUICK_REMOVE
        // survives a partial clear, and one from there on is removed.
        for (uint64_t k = NEO_KEY_IN_EMV; k <= NEO_KEY_OFFLINE; ++k) {
            Q_hash_multi_u64_insert_uint(h->driver_state, k, 1);
        }
        // The loop above stored a number under each key. The EMV flag is put again as a bool
        // because neo_in_emv must read it as true after the partial clear.
        Q_hash_multi_u64_insert_bool(h->driver_state, NEO_KEY_IN_EMV, true);
        neo_clear_state(h, full);
        EXPECT_EQ(neo_in_emv(h), !full);
        for (uint64_t k = NEO_KEY_IN_EMV; k <= NEO_KEY_OFFLINE; ++k) {
            bool kept = !full && k < NEO_KEY_QUICK_REMOVE;
            EXPECT_EQ(Q_hash_multi_u64_has(h->driver_state, k), kept) << "full " << full << " key " << k;
        }
    }
}

TEST_F(NeoCore, CapsAndAllowedConfigurations) {
    // The values share the base 0x80007. NEO1 and NEO2 add 0x400000, AR3 adds 0x200000, and NGA
    // adds nothing, which is also what a null handle gets.
    EXPECT_EQ(neo_caps_for(NEO_PROTO_NEO2), 0x480007u);
    EXPECT_EQ(neo_caps_for(NEO_PROTO_NEO1), 0x480007u);
    EXPECT_EQ(neo_caps_for(NEO_PROTO_AR3), 0x280007u);
    EXPECT_EQ(neo_caps_for(NEO_PROTO_NGA), 0x80007u);
    EXPECT_EQ(neo_slot_caps(nullptr), 0x80007u);

    struct Loa {
        uint32_t model;
        QD_result_t code;
        std::string text;
    };
    // A supported model yields CSV text with a heading line and one line per configuration, each
    // ended by a newline. A model without configurations fails with its name in the error, so the
    // same text field serves both kinds of case.
    const Loa loas[] = {
        {NEO_MODEL_VP3300BT, QD_RESULT_SUCCESS,
         "id,termtype,termcaps,addltermcaps,pinbypass\n2C,21,6028C8,F000F0A001,no\n4C,25,6008C8,6000F05001,"
         "no\n"},
        {NEO_MODEL_VP8800, QD_RESULT_SUCCESS,
         "id,termtype,termcaps,addltermcaps,pinbypass\n1C,22,60F8C8,F000F0A001,yes\n2C,21,6028C8,F000F0A001,"
         "no\n"},
        {NEO_MODEL_VP6800, QD_RESULT_INVALIDUSE, "VP6800 not supported (no LOA config)"},
        {NEO_MODEL_NONE, QD_RESULT_INVALIDUSE, "Unknown not supported (no LOA config)"},
    };
    for (const Loa &l : loas) {
        reset();
        set_model(l.model);
        EXPECT_EQ(neo_slot_loas(h), l.code);
        EXPECT_EQ(result(l.code == QD_RESULT_SUCCESS ? "loa" : "error"), l.text);
    }
    // Remove card needs a protocol that has it, and no open EMV transaction.
    set_model(NEO_MODEL_VP8800);
    EXPECT_EQ(neo_slot_remove_card(h), QD_RESULT_FUNCNOTSUPPORTED);
    set_model(NEO_MODEL_VP5300);
    Q_hash_multi_u64_insert_bool(h->driver_state, NEO_KEY_IN_EMV, true);
    // The model now supports the command, so the refusal comes from the open transaction and the
    // code changes from FUNCNOTSUPPORTED to CANNOTRUN.
    EXPECT_EQ(neo_slot_remove_card(h), QD_RESULT_CANNOTRUN);
    EXPECT_EQ(neo_slot_remove_card(nullptr), QD_RESULT_INVALIDUSE);
}

// ---- TLV ----

TEST_F(NeoCore, TlvReadsSortTagsAndSetResultKeys) {
    struct Case {
        const char *name;
        uint32_t model;
        std::string tlv;
        bool ok;
        // Keys come back in lower case whatever the input used, and the order of the tags in the
        // data is checked along with the values.
        std::string std_tags, prop_tags; // "tag=value;" in order
        std::string key, value;          // a result or information key it sets
        std::string error;
    };
    // On tag 57 the length byte carries flags: A1 is 0x80 + 0x20 + 1, masked with one length byte,
    // and C1 is 0x80 + 0x40 + 1, encrypted. Masked 3B4CD1FF turns into 3B4*=1FF, with C shown as *
    // and D as =, and is joined to the encrypted part by a bar. E4 has its top bit set, so FFE401
    // is one three-byte tag on NEO2, while NEO1 stops at FFE4 and reads 01 as the length.
    const Case cases[] = {
        {"masked then encrypted track on a VP3350BT", NEO_MODEL_VP3350BT,
         "57A1043B4CD1FF"
         "57C10411223344",
         true, "", "", "e_trackdata", "3B4*=1FF|11223344", ""},
        {"encrypted track elsewhere", NEO_MODEL_VP5300, "57C10411223344", true, "", "", "e_trackdata", "",
         ""},
        {"plain track", NEO_MODEL_VP5300, "5702ABCD9F020100", true, "9f02=00;", "", "trackdata", "ABCD", ""},
        {"FFE4 ends after two bytes on NEO1", NEO_MODEL_VP3300BT, "FFE40101", true, "ffe4=01;", "", "", "",
         ""},
        {"FFE4 goes on on NEO2", NEO_MODEL_VP5300, "FFE40101", false, "", "", "", "",
         "Error reading value of tag ffe401"},
        {"proprietary and constructed", NEO_MODEL_VP5300,
         "DFEE25020010"
         "FFEE0104DF300101"
         "9F020100",
         true, "df30=01;9f02=00;", "dfee25=0010;", "", "", ""},
        {"product type", NEO_MODEL_VP5300, "DFEE6003563300", true, "", "dfee60=563300;", "", "", ""},
        {"load id", NEO_MODEL_VP5300, "9F4E034C4431", true, "", "", "info:loadid", "LD1", ""},
        {"key id", NEO_MODEL_VP5300, "DFEE1202AB01", true, "", "", "e_id", "AB01", ""},
        {"value longer than the data", NEO_MODEL_VP5300, "9F0205AABB", false, "", "", "", "",
         "Error reading value of tag 9f02"},
        {"length bytes missing", NEO_MODEL_VP5300, "9F0282", false, "", "", "", "",
         "Error reading length of tag 9f02"},
        {"tag cut", NEO_MODEL_VP5300, "9F", false, "", "", "", "", "Error reading tag name"},
        {"constructed with a broken inside", NEO_MODEL_VP5300, "FFEE0102DF05", false, "", "", "", "",
         "Error reading constructed tag ffee01: Error reading length of tag df05"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // The load id is stored in h->info rather than in the results, so it is removed here to
        // keep a value from an earlier case from passing the check.
        Q_hash_dict_remove(h->info, "loadid");
        set_model(c.model);
        Q_hash_dict_t *sd = nullptr, *pd = nullptr;
        char err[256] = "";
        // The length given is the number of hex digits, not of bytes. The two dictionaries are
        // created by the call and belong to the caller, who destroys them below.
        bool ok = neo_tlv_read_tlvs_hex(h, c.tlv.c_str(), c.tlv.size(), &sd, &pd, err, sizeof err);
        EXPECT_EQ(ok, c.ok) << err;
        EXPECT_EQ(err, c.error);
        if (ok) {
            // Walking the dictionary by index keeps the insertion order, so dump shows order as
            // well as content. In the constructed case the inner DF30 is listed but its container
            // FFEE01 is not.
            auto dump = [](Q_hash_dict_t *d) {
                std::string s;
                for (size_t i = 0; i < Q_hash_dict_count(d); ++i) {
                    s += std::string(Q_hash_dict_key_at(d, i)) + "=" + Q_hash_dict_value_at(d, i) + ";";
                }
                return s;
            };
            EXPECT_EQ(dump(sd), c.std_tags);
            EXPECT_EQ(dump(pd), c.prop_tags);
        } else {
            // A failed read hands back no dictionaries, so a caller cannot mistake a partial tag
            // list for a full one.
            EXPECT_EQ(sd, nullptr);
            EXPECT_EQ(pd, nullptr);
        }
        // The prefix info: is five characters long and marks keys to look up in h->info. Other
        // keys are looked up among the operation's results.
        if (c.key.rfind("info:", 0) == 0) {
            EXPECT_STREQ(Q_hash_dict_get_def(h->info, c.key.c_str() + 5, ""), c.value.c_str());
        } else if (!c.key.empty()) {
            EXPECT_EQ(result(c.key.c_str()), c.value);
        }
        Q_hash_dict_destroy(sd);
        Q_hash_dict_destroy(pd);
    }
    // The track never reaches the log.
    EXPECT_EQ(log().find("3B4CD1"), std::string::npos);
    char err[64] = "";
    EXPECT_FALSE(neo_tlv_read_tlvs_hex(h, "9F0", 4, nullptr, nullptr, err, sizeof err));
    EXPECT_STREQ(err, "Invalid parameters");
}

TEST_F(NeoCore, TlvBuildersAndWriters) {
    char err[128] = "";
    size_t n = 0;
    // The builders return a buffer that the caller frees and put its size in n. A null result
    // becomes a marker text that is left out of the hex conversion, so it cannot be confused with
    // built data.
    auto take = [&](uint8_t *b) {
        std::string s = b != nullptr ? std::string(reinterpret_cast<char *>(b), n) : "<none>";
        Q_free(b);
        return s == "<none>" ? s : hex(s);
    };
    // 127 is the longest value whose length fits in one byte, 7F. 200 needs the long form: 81 says
    // one length byte follows, then C8.
    std::vector<uint8_t> v200(200, 0x11), v127(127, 0x22);
    EXPECT_EQ(
        take(neo_tlv_build_tlv_bin("DF01", v200.data(), v200.size(), &n, err, sizeof err)).substr(0, 10),
        "DF0181C811");
    EXPECT_EQ(take(neo_tlv_build_tlv_bin("DF01", v127.data(), v127.size(), &n, err, sizeof err)).substr(0, 8),
              "DF017F22");
    // The width counts bytes, and each byte holds two decimal digits. 12.34 becomes 1234 cents,
    // padded on the left to the 12 digits 000000001234.
    EXPECT_EQ(take(neo_tlv_build_tlv_money("9F02", "12.34", 6, &n, err, sizeof err)), "9F0206000000001234");
    EXPECT_EQ(take(neo_tlv_build_tlv_num("9F03", 0, 6, &n, err, sizeof err)), "9F0306000000000000");
    EXPECT_EQ(take(neo_tlv_build_tlv_hex("DFEF37", "02", &n, err, sizeof err)), "DFEF370102");

    auto fail = [&](uint8_t *got) {
        std::string s = take(got);
        EXPECT_EQ(s, "<none>");
        return std::string(err);
    };
    EXPECT_EQ(fail(neo_tlv_build_tlv_money("9F02", "-1.00", 6, &n, err, sizeof err)),
              "Monetary amounts must be >= $0.00");
    // Three bytes hold six digits and 1234567 has seven, so the number is refused rather than cut
    // to its lower digits.
    EXPECT_EQ(fail(neo_tlv_build_tlv_num("9F02", 1234567, 3, &n, err, sizeof err)),
              "Number cannot be packed into width specified");
    EXPECT_EQ(fail(neo_tlv_build_tlv_hex("", "00", &n, err, sizeof err)), "Missing tag");
    EXPECT_EQ(fail(neo_tlv_build_tlv_hex("9F0", "00", &n, err, sizeof err)), "Invalid tag");
    EXPECT_EQ(fail(neo_tlv_build_tlv_hex("9F02", "0", &n, err, sizeof err)), "Invalid value");
    EXPECT_EQ(fail(neo_tlv_build_tlv_bin("9F02", v127.data(), 0, &n, err, sizeof err)), "Missing length");

    Q_hash_dict_t *d = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    Q_hash_dict_insert(d, "8A", "3030");
    Q_hash_dict_insert(d, "9F02", "000000001234");
    // 400 hex digits are 200 bytes, so this tag makes the writer use the long length form 81 C8 as
    // well.
    Q_hash_dict_insert(d, "91", std::string(400, 'A').c_str());
    char *all = neo_tlv_write_tlvs_hex(d, nullptr, err, sizeof err);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(std::string(all).substr(0, 32), "8A0230309F0206000000001234"
                                              "9181C8");
    Q_free(all);
    // The list selects tags. 71 and 72 are not in the dictionary and are passed over, 8a finds 8A
    // because the dictionary ignores case, and 9F02 is left out as it is not listed.
    char *some = neo_tlv_write_tlvs_hex(d, "71|72|8a|91", err, sizeof err);
    EXPECT_EQ(std::string(some).substr(0, 14), "8A0230309181C8");
    Q_free(some);
    // An empty entry between two bars makes the whole list invalid, unlike a tag that is merely
    // absent.
    EXPECT_EQ(neo_tlv_write_tlvs_hex(d, "71||91", err, sizeof err), nullptr);
    EXPECT_STREQ(err, "Error parsing tag list");
    Q_hash_dict_clear(d);
    EXPECT_EQ(neo_tlv_write_tlvs_hex(d, nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "Missing data");
    Q_hash_dict_destroy(d);
}

// ---- result check ----

TEST_F(NeoCore, ResultCheckOfContactAndContactlessReplies) {
    struct Case {
        const char *name;
        uint32_t iface;
        const char *tag, *value;
        bool ok;
        QD_result_t code;
        std::string error;
        uint16_t emv_code;
    };
    // For contact and MSR the code is in DFEE25, and the low two bits of its first byte are
    // dropped: FF07 becomes FC07. Contactless errors are four bytes in DFEE02 or FFEE1F. In
    // 206A8201 the error code is 20, the card status 6A82 and the RF state 01. A card status of
    // 9000 means success, so it gives no reason and the general text is used.
    const Case cases[] = {
        {"MSR fallback", QD_INTERFACE_CONTACT, "DFEE25", "0007", true, QD_RESULT_SUCCESS, "", 0x0007},
        {"masked first byte", QD_INTERFACE_CONTACT, "DFEE25", "FF07", false, QD_RESULT_GENERICFAIL,
         "Generic failure", 0xFC07},
        {"declined", QD_INTERFACE_MSR, "DFEE25", "0003", false, QD_RESULT_DECLINE, "Declined", 0x0003},
        {"no result code", QD_INTERFACE_CONTACT, "DF30", "01", false, QD_RESULT_GENERICFAIL,
         "Transaction failed: Missing EMV result code", 0},
        {"odd result code", QD_INTERFACE_CONTACT, "DFEE25", "001", false, QD_RESULT_GENERICFAIL,
         "Transaction failed: Invalid EMV result code (001)", 0},
        {"card status of RF state code", QD_INTERFACE_CONTACTLESS, "DFEE02", "206A8201", false,
         QD_RESULT_FAILURE_CLESS, "Transaction failed: File not found", 0},
        {"card status passed over", QD_INTERFACE_CONTACTLESS, "DFEE02", "20900001", false,
         QD_RESULT_FAILURE_CLESS, "Transaction failed: Tap failure", 0},
        {"two cards", QD_INTERFACE_CONTACTLESS, "FFEE1F", "21000000", false, QD_RESULT_FAILURE_CLESS_2PCARD,
         "Transaction failed: Tap failure", 0},
        {"error code 00", QD_INTERFACE_CONTACTLESS, "DFEE02", "00000000", false, QD_RESULT_FAILURE_CLESS,
         "Transaction failed: Tap failure", 0},
        {"error code 23", QD_INTERFACE_CONTACTLESS, "DFEE02", "23000000", false, QD_RESULT_FAILURE_CLESS,
         "Transaction failed: Tap failure", 0},
        {"error code 43", QD_INTERFACE_CONTACTLESS, "FFEE1F", "43000000", false, QD_RESULT_FAILURE_CLESS,
         "Transaction failed: Tap failure", 0},
        {"short error data", QD_INTERFACE_CONTACTLESS, "DFEE02", "2000", false, QD_RESULT_GENERICFAIL,
         "Transaction failed: Invalid error code data, unknown error", 0},
        {"no contactless error", QD_INTERFACE_CONTACTLESS, "DF30", "01", true, QD_RESULT_SUCCESS, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        Q_hash_dict_t *d = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        Q_hash_dict_insert(d, c.tag, c.value);
        // Starting at 0xFFFF shows that the code is written in each case, also where 0 is expected
        // because no valid EMV code was found.
        uint16_t code = 0xFFFF;
        EXPECT_EQ(neo_check_result(h, c.iface, d, &code), c.ok);
        EXPECT_EQ(h->result, c.code);
        EXPECT_EQ(result("error"), c.error);
        EXPECT_EQ(code, c.emv_code);
        Q_hash_dict_destroy(d);
    }
    reset();
    Q_hash_dict_t *d = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    // The tag is in lower case here, as the TLV reader delivers it. The lookup works because the
    // dictionary was created with Q_DICT_NOCASE.
    Q_hash_dict_insert(d, "dfee25", "0007");
    // A caller that does not need the EMV code may pass null. Code 0007 also leaves a fallback
    // reason among the results, although the check itself succeeds.
    EXPECT_TRUE(neo_check_result(h, QD_INTERFACE_CONTACT, d, nullptr));
    EXPECT_EQ(result("emv_fallback"), "chipmalfunction");
    Q_hash_dict_destroy(d);

    struct Attr {
        uint8_t byte;
        uint32_t iface;
        bool msd;
    };
    for (const Attr &a :
         {Attr{0x19, QD_INTERFACE_MSR, false}, Attr{0x11, QD_INTERFACE_CONTACTLESS, true},
          Attr{0x01, QD_INTERFACE_CONTACTLESS, false}, Attr{0x00, QD_INTERFACE_CONTACT, false}}) {
        // The flag starts as the opposite of the expected value, so a call that failed to write it
        // would be noticed.
        bool msd = !a.msd;
        EXPECT_EQ(neo_read_attribution(h, a.byte, &msd), a.iface) << int(a.byte);
        EXPECT_EQ(msd, a.msd);
        uint64_t stored = 0;
        // The interface is returned and also kept in the driver state, where later steps can find
        // it, and the two must agree.
        EXPECT_TRUE(Q_hash_multi_u64_get_uint(h->driver_state, NEO_KEY_READ_IFACE, &stored));
        EXPECT_EQ(stored, a.iface);
    }
    // The second argument is null here and the limit comes out as 9999.99. The string belongs to
    // the caller, who frees it.
    char *limit = neo_get_cless_limit(h, nullptr);
    EXPECT_STREQ(limit, "9999.99");
    Q_free(limit);
}

// ---- the layer ----

// A test pair with the NEO layer, put on the loop; reads collected on the
// loop's thread.
struct LayerLink {
    Q_io_t *io = nullptr;
    Q_io_pair_t *peer = nullptr;
    // Guards got and the two counters: cb changes them on the loop's thread while the test reads
    // them from its own.
    std::mutex m;
    std::string got;
    int read_events = 0, errors = 0;

    Q_event_t *loop;

    // The order matters. Report sizes are set before the layer is added, and the layer is in place
    // before the object joins the loop, so the callback sees whole frames and not raw bytes. The
    // callback keeps this pointer, so the link must not be moved or copied while in use.
    LayerLink(Q_event_t *el, Q_io_kind_t kind, uint32_t conn, size_t report = 0) : loop(el) {
        io = Q_io_pair_create(kind, "neo-layer", &peer);
        if (report != 0) {
            Q_io_pair_set_report_sizes(peer, report, report);
        }
        EXPECT_TRUE(neo_add_io_layer(io, conn));
        EXPECT_TRUE(Q_io_event_add(loop, io, cb, this));
    }
    // The object belongs to the loop's thread: it is freed there.
    ~LayerLink() {
        std::promise<void> done;
        // The job lives on this stack frame and the task gets its address, which holds because the
        // destructor waits on the promise before it returns. The peer is destroyed after that,
        // once the loop has let go of io.
        auto job = std::make_pair(io, &done);
        Q_event_queue_task(
            loop,
            [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
                auto *j = static_cast<std::pair<Q_io_t *, std::promise<void> *> *>(a);
                Q_io_destroy(j->first);
                j->second->set_value();
            },
            &job);
        done.get_future().wait();
        Q_io_pair_destroy(peer);
    }
    static void cb(Q_event_t *, Q_event_type_t type, Q_io_t *io, void *arg) {
        auto *l = static_cast<LayerLink *>(arg);
        std::lock_guard<std::mutex> lk(l->m);
        if (type == Q_EVENT_READ) {
            ++l->read_events;
            char buf[4096];
            size_t n = 0;
            // Reads until nothing is left, because one read event can stand for several frames.
            // The event count therefore says how often the layer signalled, not how many frames
            // came.
            while (Q_io_read(io, buf, sizeof buf, &n) == Q_IO_SUCCESS && n > 0) {
                l->got.append(buf, n);
            }
        } else if (type == Q_EVENT_ERROR) {
            ++l->errors;
        }
    }
    void feed(const std::string &b) { ASSERT_TRUE(Q_io_pair_feed(peer, b.data(), b.size(), nullptr)); }
    // Waits until want bytes came up (a guard against hanging).
    std::string take(size_t want) {
        // The predicate takes the lock for each look and releases it, so the callback can add
        // bytes in between. On a timeout the bytes so far are returned and the caller's comparison
        // fails, instead of the test hanging.
        rbat::until(
            [&] {
                std::lock_guard<std::mutex> lk(m);
                return got.size() >= want;
            },
            std::chrono::seconds(10));
        std::lock_guard<std::mutex> lk(m);
        std::string s = got;
        got.clear();
        return s;
    }
    int events() {
        std::lock_guard<std::mutex> lk(m);
        return read_events;
    }
    std::string written() {
        size_t n = 0;
        // Taking the written bytes empties the peer, so each call returns what is new since the
        // last. A caller that waits for more has to add the pieces up.
        char *w = Q_io_pair_take_written(peer, &n, nullptr);
        std::string s = w != nullptr ? std::string(w, n) : "";
        Q_free(w);
        return s;
    }
};

// The link trace: the host's commands are dumped; each frame the reader
// sends shows its command, code and size only, never the track or card
// number in it, clear or in BCD.
TEST_F(NeoCore, LinkTraceShowsTheReadersFramesByTheirCommandOnly) {
    ASSERT_NE(h->slots.trace, nullptr);
    // Three pieces in one read: a track in plain text with 43 data bytes, a BCD track in a 19-byte
    // TLV, and the first 12 bytes of a 16-byte frame, which stop before its length field.
    const std::string read = reply(0x0200, "%B4761739001010010^CARDHOLDER/TEST^2912101?") +
                             reply(0x6000, bytes("57124761739001010010D29122010000000000")) +
                             reply(0x0900).substr(0, 12);
    const std::string write = host_frame(0x2900);
    // The second argument gives the direction: 1 is logged as READ and 2 as WRITE.
    h->slots.trace(h, 1, reinterpret_cast<const uint8_t *>(read.data()), read.size());
    h->slots.trace(h, 2, reinterpret_cast<const uint8_t *>(write.data()), write.size());
    std::string lg = log();
    for (const char *shown : {"READ: (", "frame 0x02 (", "code 0x00, 43 data bytes not shown", "frame 0x60 (",
                              "code 0x00, 19 data bytes not shown", "12 bytes of no whole frame not shown",
                              "WRITE: (16 bytes)", "56 69 56 4F 74 65 63 68 32 00 29 00"}) {
        EXPECT_NE(lg.find(shown), std::string::npos) << shown << "\n" << lg;
    }
    // The track data is searched for both as text and as spaced hex, since a hex dump would reveal
    // it just as well.
    for (const char *hidden :
         {"CARDHOLDER", "4761739001010010", "47 61 73 90", "D2 91 22 01", "=2912", "^2912"}) {
        EXPECT_EQ(lg.find(hidden), std::string::npos) << hidden << "\n" << lg;
    }
}

TEST_F(NeoCore, SplitterPassesWholeFramesOnly) {
    LayerLink link(loop, Q_IO_KIND_PAIR, QD_CONN_IP);
    std::string f1 = reply(0x1800, "one"), f2 = reply(0x2900, "two");
    // 0x05DD is 1501, one above the largest length accepted. The layer must give up this header
    // and find the next one instead of waiting for 1501 bytes. The size 4 is spelled out because
    // the literal contains a zero byte, which would otherwise end the string.
    std::string false_header = header + std::string("\x18\x00\x05\xDD", 4);
    struct Case {
        const char *name;
        std::vector<std::string> feeds;
        std::string want;
        int events;
    };
    // All cases run over the same link, so bytes left behind by one would show up in the next. The
    // last case cuts a 19-byte frame inside the header and again right after the length field, and
    // the single event shows that the incomplete pieces raised none.
    const Case cases[] = {
        {"garbage before the header", {"\x01\x02zz" + f1}, f1, 1},
        {"length field over 1500", {false_header + f2}, f2, 1},
        {"two frames in one read", {f1 + f2}, f1 + f2, 1},
        {"a frame in pieces", {f1.substr(0, 5), f1.substr(5, 9), f1.substr(14)}, f1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The event counter runs on for the life of the link, so each case compares against its
        // value at the start.
        int before = link.events();
        for (const std::string &f : c.feeds) {
            link.feed(f);
        }
        EXPECT_EQ(hex(link.take(c.want.size())), hex(c.want));
        EXPECT_EQ(link.events() - before, c.events);
    }
}

TEST_F(NeoCore, HidReportsCarryFramesWithLeadBytes) {
    const size_t size = 32;
    LayerLink link(loop, Q_IO_KIND_HID, QD_CONN_HID, size);
    // Builds one report: a lead byte, then up to 31 data bytes, filled with zeros to the fixed
    // size. Lead 1 is a complete message, 2 a start, 3 a middle part and 4 the end.
    auto report = [&](uint8_t lead, const std::string &data) {
        std::string r(1, static_cast<char>(lead));
        r += data;
        r.resize(size, '\0');
        return r;
    };
    // Writes: size - 1 bytes go in one report, one more in two.
    struct Out {
        size_t frame_len;
        std::string leads;
    };
    // Each 32-byte report has room for 31 frame bytes. A frame of 31 fits in one, 32 splits into
    // 31 + 1, and 69 into 31 + 31 + 7.
    for (const Out &o : {Out{size - 1, "\x01"}, Out{size, std::string("\x02\x04", 2)},
                         Out{2 * size + 5, std::string("\x02\x03\x04", 3)}}) {
        std::string f = reply(0x0400, std::string(o.frame_len - 16, 'x'));
        ASSERT_EQ(Q_io_write(link.io, f.data(), f.size()), Q_IO_SUCCESS);
        std::string w;
        // Reports may be written one after another, and written() empties the peer each time, so
        // the pieces are collected until the expected number of whole reports is there.
        rbat::until(
            [&] {
                w += link.written();
                return w.size() >= o.leads.size() * size;
            },
            std::chrono::seconds(10));
        ASSERT_EQ(w.size(), o.leads.size() * size) << o.frame_len;
        std::string data;
        for (size_t i = 0; i < o.leads.size(); ++i) {
            EXPECT_EQ(w[i * size], o.leads[i]) << o.frame_len << " report " << i;
            // Leaving out the lead byte of each report and joining the rest must give back the
            // frame, followed by nothing but padding.
            data += w.substr(i * size + 1, size - 1);
        }
        EXPECT_EQ(data.substr(0, f.size()), f);
        EXPECT_EQ(data.find_first_not_of('\0', f.size()), std::string::npos); // zero padding
    }

    // Reads: orphan continuations dropped, a new start discards a partial.
    std::string f = reply(0x1800, std::string(40, 'r')); // 56 bytes: two reports
    // The 56 bytes split into 31 and 25, so the second report carries six bytes of padding, which
    // must not come up with the frame.
    std::string a = f.substr(0, size - 1), b = f.substr(size - 1);
    // The stray middle part has no start before it and is dropped, without spoiling the start and
    // end that follow in the same feed.
    link.feed(report(3, "stray") + report(2, a) + report(4, b));
    EXPECT_EQ(hex(link.take(f.size())), hex(f));
    // The start report never gets its end. The complete message after it must come up alone,
    // without the 31 bytes already collected.
    link.feed(report(2, a) + report(1, reply(0x1800)));
    EXPECT_EQ(hex(link.take(16)), hex(reply(0x1800)));
    // If this end part were kept or passed up, its bytes would precede the next reply and the
    // comparison below would fail.
    link.feed(report(4, b)); // an orphan after a whole message
    link.feed(report(1, reply(0x0500)));
    EXPECT_EQ(hex(link.take(16)), hex(reply(0x0500)));
}

} // namespace
