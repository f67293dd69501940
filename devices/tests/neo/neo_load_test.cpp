// The NEO device load: the nine TLV tables on NEO1 and NEO2, the LOA
// check, the CAPK records, and the whole load flow run on a handle's loop
// against a scripted reader that answers every command.
#include "neo_fixture.h"
#include "support/ber_tlv.h"

#include <corlane/codec.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace neot;

namespace {

const char *const VISA = "A0000000031010";
const char *const MC = "A0000000041010";
const char *const AMEX = "A00000002501";
const char *const DISC = "A0000001523010";

// Runs table builders and the load flow against one load description. The fixture owns load and
// lends it to the handle, and each access to handle state goes through on_loop, because the handle
// belongs to its loop's thread. The last argument of QD_load_set_emvfield selects the side: true
// for contactless, false for contact.
class NeoLoad : public NeoCore {
  protected:
    QD_load_t *load = nullptr;
    // The flow of the latest run_load, null until the first one. It is kept after the run and
    // destroyed at the next run or in TearDown.
    Q_state_machine_t *m = nullptr;

    void SetUp() override {
        NeoCore::SetUp();
        load = QD_load_create();
        // The empty AID holds the values of the whole terminal. The tests below change 30 as the
        // LOA id and 9 as the terminal capabilities, and find 31 again as the load id. This pair,
        // 2C with E028C8, passes the LOA check, so a test starts from a load that can succeed.
        for (auto [f, v] : std::vector<std::pair<uint64_t, const char *>>{{2, "840"},
                                                                          {3, "840"},
                                                                          {4, "2"},
                                                                          {8, "22"},
                                                                          {9, "E028C8"},
                                                                          {10, "F000F0A001"},
                                                                          {30, "2C"},
                                                                          {31, "LOAD0001"}}) {
            QD_load_set_emvfield(load, "", f, v, false);
        }
        // Only these two AIDs get contact settings, which is why a full load sends exactly two
        // contact AID tables although four AIDs are known on the contactless side.
        for (const char *aid : {VISA, MC}) {
            QD_load_set_emvfield(load, aid, 14, "10.00", false);
            QD_load_set_emvfield(load, aid, 13, "20", false);
            QD_load_set_emvfield(load, aid, 20, "0096", false);
        }
        for (const char *aid : {VISA, MC, AMEX, DISC}) {
            QD_load_set_emvfield(load, aid, 9, "E028C8", true);
            QD_load_set_emvfield(load, aid, 20, "0002", true);
        }
        // RID-wide settings on both sides: CAPKs of these RIDs are loaded.
        for (const char *rid : {"A000000003", "A000000004"}) {
            QD_load_set_emvfield(load, rid, 20, "0096", false);
            QD_load_set_emvfield(load, rid, 20, "0002", true);
        }
        on_loop(h, [&] {
            h->load = load;
            Q_hash_dict_insert(h->info, "serialnum", "5300000001");
        });
    }
    // The handle must let go of the load before the load is destroyed, and the base teardown comes
    // last because on_loop still needs the handle.
    void TearDown() override {
        on_loop(h, [&] {
            h->load = nullptr;
            Q_state_machine_destroy(m);
            m = nullptr;
        });
        QD_load_destroy(load);
        NeoCore::TearDown();
    }
    // One table's TLVs as hex ("" with the error in *err on failure).
    std::string table(int type, const char *aid = nullptr, uint8_t group = 0, std::string *err = nullptr) {
        std::string out;
        on_loop(h, [&] {
            size_t n = 0, count = 0;
            char e[256] = "";
            // The returned buffer belongs to the caller and is released with Q_free below. Its
            // length is n bytes. The TLV count is dropped here, and counted() works it out again
            // from the decoded tags.
            uint8_t *b = neo_load_table(h, aid, group, type, &n, &count, e, sizeof e);
            if (b != nullptr) {
                out = hex(std::string(reinterpret_cast<const char *>(b), n));
            }
            // The text is copied on success too, so a caller that passes err finds it empty when
            // the table was built.
            if (err != nullptr) {
                *err = e;
            }
            Q_free(b);
        });
        return out;
    }
    // Tags come out in table order with one space between them and none in front. counted()
    // depends on that: it takes the number of spaces plus one as the number of TLVs.
    static std::string tags_of(const std::string &tlvs) {
        bertlv::Items items;
        EXPECT_TRUE(bertlv::decode(tlvs, items)) << tlvs;
        std::string s;
        for (const auto &[t, v] : items) {
            s += (s.empty() ? "" : " ") + t;
        }
        return s;
    }
    // Returns the first match. A missing tag gives "(none)", which keeps it apart from a tag that
    // is present with an empty value.
    static std::string value(const std::string &tlvs, const std::string &tag) {
        bertlv::Items items;
        EXPECT_TRUE(bertlv::decode(tlvs, items)) << tlvs;
        for (const auto &[t, v] : items) {
            if (t == tag) {
                return v;
            }
        }
        return "(none)";
    }

    // ---- the whole load against a scripted reader ----

    // What the reader answers to one command: its reply frame (reply
    // command byte, status, payload).
    std::function<std::string(uint16_t, const std::string &)> answer = [this](uint16_t cmd,
                                                                              const std::string &) {
        // A reply keeps the command's high byte and carries the status in the low one. With
        // statuses[0x600A] = 0x17 the reply is 0x6000 | 0x17 = 0x6017, and a command with no entry
        // gets status 0.
        uint16_t r = static_cast<uint16_t>(cmd & 0xFF00);
        if (cmd == 0x0305) {
            std::string list;
            for (const std::string &a : reader_aids) {
                list += tlv("9F06", a);
            }
            if (list.empty()) {
                list = tlv("DFEE2D", "E0"); // the default group alone
            }
            return reply(0x0300, bytes(list));
        }
        auto it = statuses.find(cmd);
        return reply(static_cast<uint16_t>(r | (it != statuses.end() ? it->second : 0)));
    };
    // The AIDs the reader claims to hold. The answer function reads this list and the statuses
    // when a command arrives, so a test sets both before it calls run_load.
    std::vector<std::string> reader_aids{VISA, MC, AMEX, DISC};
    std::map<uint16_t, uint8_t> statuses;
    std::vector<uint16_t> record;                          // every command sent, in order
    std::map<uint16_t, std::vector<std::string>> payloads; // what each carried, hex, in order

    // Both arguments are hex text, so the length is half the number of characters: an AID of 14
    // digits gives 07. There is a single length byte, so values have to stay below 128 bytes.
    static std::string tlv(const std::string &tag, const std::string &v) {
        return tag + hex(std::string(1, static_cast<char>(v.size() / 2))) + v;
    }

    // Runs the load to its end; its final status.
    int run_load() {
        record.clear();
        payloads.clear();
        int r = 0;
        on_loop(h, [&] {
            Q_state_machine_destroy(m);
            m = neo_flow_load();
            r = Q_state_machine_run(m, h);
        });
        while (r == Q_SM_WAIT) {
            std::string w;
            // The output is copied and cleared in one visit to the loop, so no frame is answered
            // twice and none is lost in between.
            on_loop(h, [&] {
                w = written();
                Q_buf_clear(h->write_buf);
            });
            std::string replies;
            // One wait can leave several frames in the buffer. The command is at offset 10, the
            // data length at 12 and the data at 14. NEO_FRAME_FIXED is everything but the data, so
            // adding it to n lands on the next header.
            for (size_t i = 0; i + NEO_FRAME_FIXED <= w.size();) {
                // The bytes pass through uint8_t because char may be signed. Without that, the D0
                // of 0xD005 could be sign-extended and spoil the command number.
                uint16_t cmd = static_cast<uint16_t>(static_cast<uint8_t>(w[i + 10]) << 8 |
                                                     static_cast<uint8_t>(w[i + 11]));
                size_t n = static_cast<uint8_t>(w[i + 12]) << 8 | static_cast<uint8_t>(w[i + 13]);
                record.push_back(cmd);
                payloads[cmd].push_back(hex(w.substr(i + 14, n)));
                replies += answer(cmd, w.substr(i + 14, n));
                i += NEO_FRAME_FIXED + n;
            }
            // A flow that waits with nothing written would keep this loop turning forever. The
            // failure is recorded and the run returns Q_SM_WAIT, which matches neither final
            // status the tests expect.
            if (replies.empty()) {
                ADD_FAILURE() << "the load waits without asking anything";
                break;
            }
            on_loop(h, [&] {
                arrive(replies);
                r = Q_state_machine_run(m, h);
            });
        }
        return r;
    }
    // A table as Contact Set Terminal Data sends it: its TLV count, two
    // bytes low first, then the TLVs.
    std::string counted(int type, const char *aid = nullptr) {
        std::string t = table(type, aid), tags = tags_of(t);
        // The contact terminal table has 22 tags, so 21 spaces, and n = 22 = 0x16 is sent as
        // "1600". An empty table would still count as one, so this is meant for tables that are
        // known to build.
        size_t n = static_cast<size_t>(std::count(tags.begin(), tags.end(), ' ')) + 1;
        return hex(std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)}) + t;
    }
    size_t sent_count(uint16_t cmd) const {
        return static_cast<size_t>(std::count(record.begin(), record.end(), cmd));
    }
    // The log so far (reading the buffer ends it: it starts again).
    std::string logs() {
        std::string s = log();
        QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0);
        return s;
    }
    // Gives the empty string both when the id was never stored and when it was dropped.
    std::string loadid() {
        std::string s;
        on_loop(h, [&] { s = Q_hash_dict_get_def(h->info, "loadid", ""); });
        return s;
    }
};

// Compares the exact tag order of each table, then single values. As the load tests show, 1 and 2
// are the stripe tables for contact and contactless, 3 and 4 the contact terminal and AID tables,
// and 5 without an AID the contactless defaults.
TEST_F(NeoLoad, TablesRowByRowOnNeo2) {
    struct Case {
        int type;
        const char *aid;
        // Zero stands for no group. In the rows with a group number, DFEE2D comes first and
        // carries it.
        uint8_t group;
        const char *tags;
    };
    const Case cases[] = {
        {1, nullptr, 0, "5F2A 5F36 9F1A 9F1E 9F33 9F35 9F40 9F4E DF10 DFEE18 DFEE22 DFEF4B DFEF7D"},
        {2, nullptr, 0, "5F2A 5F36 9F1A 9F33 9F35 9F40 DFEE1D DFED11 DFEF4B"},
        {3, nullptr, 0,
         "5F2A 5F36 9F1A 9F1E 9F33 9F35 9F40 9F4E DF10 DF11 DF26 DF27 DFEE15 DFEE16 DFEE17 DFEE18 DFEE1B "
         "DFEE1E "
         "DFEE1F DFEE22 DFEF4B DFEF7D"},
        {4, VISA, 0, "5F2A 5F36 9F09 9F1B DF17 DF18 DFEE15"},
        // The terminal's qualifiers (9F66) come from its own data.
        {5, nullptr, 0,
         "5F2A 5F36 9F1A 9F1B 9F33 9F35 9F40 9F66 DFEE7F DFEE1D DFEE28 DFEE29 DFEE34 DFEE35 DFEE36 DFEE44 "
         "DFED11 DFEF4B"},
        {5, VISA, 0xE0,
         "DFEE2D 5F2A 5F36 9F09 9F1A 9F1B 9F33 9F35 9F40 9F66 DFEE7F DFEE1D DFEE28 DFEE29 DFEE34 DFEE35 "
         "DFEE36 "
         "DFEE44 DFEE54 DFEE59 DFED11 DFEF4B"},
        {6, MC, 0xE1,
         "DFEE2D 9F09 9F1A 9F1D 9F1E 9F33 9F35 9F40 DF8117 DF8118 DF8119 DF811B DF811C DF811D DF811E DF811F "
         "DF8124 "
         "DF8125 DF8126 DF812C DFEE0F DFEE54 DFEE59 DF8132 DF8133 DF8134 DF8135 DF8136 FF69"},
        {7, AMEX, 0xE2,
         "DFEE2D 5F2A 5F36 9F09 9F1A 9F33 9F35 9F40 9F6D 9F6E DF8126 DFEE34 DFEE36 DFEE54 DFEE59"},
        {8, DISC, 0xE3,
         "DFEE2D 5F2A 5F36 9F09 9F1A 9F33 9F35 9F40 9F66 DF8124 DF8126 DFEE34 DFEE35 DFEE36 DFEE54 DFEE59"},
        {9, MC, 0xE1, "DFEE2D 9F06 DFEE2E DFEE4B DFEE4D DFEE53"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + (c.aid != nullptr ? c.aid : "terminal"));
        std::string err;
        std::string t = table(c.type, c.aid, c.group, &err);
        ASSERT_FALSE(t.empty()) << err;
        EXPECT_EQ(tags_of(t), c.tags);
    }
    std::string t3 = table(3);
    // The load says "840" and "2". The table pads them to whole bytes, 0840 and 02.
    EXPECT_EQ(value(t3, "5F2A"), "0840");
    EXPECT_EQ(value(t3, "5F36"), "02");
    EXPECT_EQ(value(t3, "9F1E"), hex("00000001")); // the serial number's last 8 characters
    EXPECT_EQ(value(t3, "DF10"), hex("enfres"));
    EXPECT_EQ(value(t3, "DFEE1B"), hex("0005Z300"));
    EXPECT_EQ(value(t3, "DFEE1E"), "50C420D0C41E5600"); // 2C on a VP5300
    EXPECT_EQ(value(t3, "DF11"), "00");
    EXPECT_EQ(value(t3, "9F4E"), hex("LOAD0001"));
    EXPECT_EQ(value(t3, "DFEF4B"), "100000");
    // DF17 is an amount: "10.00" in four BCD bytes.
    std::string t4 = table(4, VISA);
    EXPECT_EQ(value(t4, "DF17"), "00001000");
    EXPECT_EQ(value(t4, "9F1B"), "00000000");
    std::string t5 = table(5);
    EXPECT_EQ(value(t5, "DFEE34"), "000000999999");
    std::string t6 = table(6, MC, 0xE1);
    // The value names group E1 twice, after 0200 and after 0220. The leading 02 is the brand code
    // that DFEE59 holds as well. Visa in group E0 has code 03 and gives 0300E00320E0.
    EXPECT_EQ(value(t6, "DFEE54"), "0200E10220E1");
    EXPECT_EQ(value(t6, "DFEE59"), "02");
    EXPECT_EQ(value(t6, "DF8124"), "000000999999");
    EXPECT_EQ(value(t6, "DF811B"), "B0");
    // "Rs" holds no digits, so it yields no amount, and the tag keeps the same 000000999999 it had
    // with the field unset.
    QD_load_set_emvfield(load, MC, 28, "Rs", true);
    EXPECT_EQ(value(table(6, MC, 0xE1), "DF8124"), "000000999999");
    // Brands without a code (Interac, Maestro of its own RID) have neither
    // DFEE54 nor DFEE59.
    for (const char *aid : {"A0000002771010", "A0000000050001"}) {
        std::string t = table(5, aid, 0xE4);
        EXPECT_EQ(value(t, "DFEE54"), "(none)") << aid;
        EXPECT_EQ(value(t, "DFEE59"), "(none)") << aid;
    }
    EXPECT_EQ(value(table(5, VISA, 0xE0), "DFEE54"), "0300E00320E0");
}

// NEO1 readers get the same settings under other tags. The fragments searched for contain tag,
// length and value together, so FFE401E1 is tag FFE4, length 01 and group E1, where NEO2 uses
// DFEE2D.
TEST_F(NeoLoad, Neo1TagsAndLoaRowsOfTheTerminalConfig) {
    set_model(NEO_MODEL_VP3300BT);
    ASSERT_EQ(neo_data(h)->protocol, static_cast<uint32_t>(NEO_PROTO_NEO1));
    // LOA 1C goes with capabilities that include every PIN method, so both fields change together
    // to keep a pair the LOA check accepts.
    QD_load_set_emvfield(load, "", 30, "1C", false);
    QD_load_set_emvfield(load, "", 9, "E0F8C8", false);
    std::string t3 = table(3);
    EXPECT_NE(t3.find("DFEE1E0870C43CF0C29E9600"), std::string::npos) << t3;
    EXPECT_NE(t3.find("DF110101"), std::string::npos);
    EXPECT_NE(t3.find("DFEF520100"), std::string::npos);
    EXPECT_NE(t3.find("DFEF620100"), std::string::npos);
    EXPECT_EQ(t3.find("DFEF4B"), std::string::npos);
    std::string t5 = table(5, MC, 0xE1);
    for (const char *tag :
         {"FFE401E1", "FFEE1D05", "FFF106000000999999", "FFF3029BFF", "FFE906", "FFEA0102"}) {
        EXPECT_NE(t5.find(tag), std::string::npos) << tag << " in " << t5;
    }
    EXPECT_NE(t5.find("DFEF4B03100000"), std::string::npos); // contactless keeps it
    std::string t9 = table(9, MC, 0xE1);
    // Compared whole, so nothing may be added or moved: the group, the AID with its length 07,
    // then four settings of one byte each.
    EXPECT_EQ(t9, "FFE401E1"
                  "9F0607A0000000041010"
                  "FFE50110"
                  "FFE10101"
                  "FFE30114"
                  "FFE80102");

    struct Bad {
        const char *loa;
        std::string error;
    };
    // One value that cannot be built fails the whole table. No partial bytes come back, and the
    // error begins with the tag that stopped it.
    for (const Bad &b : {Bad{"", "DF11: Missing LOA ID, cannot set Support Transaction Log (DF11)"},
                         Bad{"5C", "DF11: Invalid LOA ID: 5C"}}) {
        SCOPED_TRACE(b.loa);
        QD_load_set_emvfield(load, "", 30, b.loa, false);
        std::string err;
        EXPECT_EQ(table(3, nullptr, 0, &err), "");
        EXPECT_EQ(err, b.error);
    }
    std::string err;
    // The types end at 9. The error has no tag in front because no row was reached.
    EXPECT_EQ(table(10, nullptr, 0, &err), "");
    EXPECT_EQ(err, "Invalid/Unknown load type requested");
}

// The digit that opens the LOA id is the configuration. The second capability byte holds the
// cardholder verification bits: 0x80, 0x40 and 0x10 for PIN, 0x20 for signature. In these cases 1
// needs PIN, 2 needs signature and refuses PIN, 3 refuses signature and 4 refuses PIN. E8 lacks
// only bit 0x10 of F8, and configuration 1 already refuses it.
TEST_F(NeoLoad, LoaConfigurationMustMatchTheTerminalCapabilities) {
    struct Case {
        const char *loa, *caps;
        int config; // 0: refused
        const char *error;
    };
    const Case cases[] = {
        {"2C", "E028C8", 2, ""},
        {"2C", "E0B8C8", 0,
         "Device cannot support PIN CVM. Please disable Online/Offline PIN in merchant EMV settings"},
        {"2C", "E008C8", 0,
         "Device requires signature CVM. Please enable Signature in merchant EMV settings"},
        {"3C", "E0F8C8", 0,
         "Device cannot support signature CVM. Please disable Signature in merchant EMV settings"},
        {"3C", "E0D8C8", 3, ""},
        {"1C", "E0F8C8", 1, ""},
        {"1C", "E0E8C8", 0,
         "Device requires PIN CVM. Please enable Online/Offline PIN in merchant EMV settings"},
        {"4C", "E008C8", 4, ""},
        {"4C", "E048C8", 0,
         "Device cannot support PIN CVM. Please disable Online/Offline PIN in merchant EMV settings"},
        {"", "E028C8", 0, "Missing LOA ID - Cannot not load config"},
        {"SIMLOA01", "E028C8", 0, "Invalid terminal config (SC)"},
        {"2C", "E028", 0, "Failed to validate term caps (formatting error)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.loa) + " " + c.caps);
        reset();
        QD_load_set_emvfield(load, "", 30, c.loa, false);
        QD_load_set_emvfield(load, "", 9, c.caps, false);
        uint8_t config = 0;
        bool ok = false;
        on_loop(h, [&] { ok = neo_loa_check(h, &config); });
        EXPECT_EQ(ok, c.config != 0);
        // A refused case expects 0, so this also checks that a refusal leaves the caller's config
        // untouched.
        EXPECT_EQ(config, c.config);
        EXPECT_EQ(result("error"), c.error);
    }
}

// A record is the RID, the key index, 0101, the hash, the exponent padded to four bytes, the
// modulus length and the modulus. For 248 bytes the length is 0x00F8, written F800 for contact and
// 00F8 for contactless.
TEST_F(NeoLoad, CapkRecordsPerInterface) {
    std::string mod(496, 'A'); // 248 bytes
    std::string hash(40, '1');
    QD_load_add_capk(load, "A000000003", "92", mod.c_str(), "03", hash.c_str());
    // American Express has contactless AIDs and no settings of its RID: its
    // key goes to the contactless side only.
    QD_load_add_capk(load, "A000000025", "C8", mod.c_str(), "03", hash.c_str());
    QD_load_add_capk(load, "A000000999", "01", mod.c_str(), "03", hash.c_str()); // no AIDs of that RID
    for (bool cless : {false, true}) {
        SCOPED_TRACE(cless);
        std::vector<std::string> recs;
        on_loop(h, [&] {
            // A failed ASSERT leaves only the lambda. recs then stays empty and the comparison
            // below fails as well.
            ASSERT_TRUE(neo_gen_capks(h, cless));
            // The list is compared whole on both passes, so each call has to replace the records
            // of the one before.
            for (size_t i = 0; i < Q_list_str_count(neo_data(h)->key_slots); ++i) {
                recs.push_back(Q_list_str_get(neo_data(h)->key_slots, i));
            }
        });
        std::string len = cless ? "00F8" : "F800";
        std::vector<std::string> want = {"A000000003"
                                         "92"
                                         "0101" +
                                         hash + "00000003" + len + mod};
        if (cless) {
            want.push_back("A000000025"
                           "C8"
                           "0101" +
                           hash + "00000003" + len + mod);
        }
        EXPECT_EQ(recs, want);
    }
    // A hash takes 40 hex digits, and this one has 4. The message counts from zero, so RID 0,
    // Index 1 is the second key of the first RID. One bad key fails the whole call.
    QD_load_add_capk(load, "A000000003", "93", mod.c_str(), "03", "1234");
    reset();
    on_loop(h, [&] { EXPECT_FALSE(neo_gen_capks(h, false)); });
    EXPECT_EQ(result("error"), "Failed to build CAPK: Invalid hash length (RID 0, Index 1)");
}

// ---- the whole load ----

TEST_F(NeoLoad, FirstLoadWritesEverythingAndKeepsTheLoadId) {
    QD_load_add_capk(load, "A000000003", "92", std::string(496, 'A').c_str(), "03",
                     std::string(40, '1').c_str());
    // The reader holds one AID the load does not know, and lacks two that the load has. Both
    // mismatches have to pass without failing the load.
    reader_aids = {VISA, MC, "A0000000999999"};
    ASSERT_EQ(run_load(), Q_SM_DONE) << result("error");
    EXPECT_EQ(record.front(), 0x0101);
    // Checks only that each step was sent at least once. Their order is not checked here.
    for (uint16_t cmd :
         {0x0409, 0x6005, 0xD005, 0x6009, 0x0305, 0x6002, 0x0400, 0x6016, 0x6006, 0x600A, 0xD003, 0x6003}) {
        EXPECT_GE(sent_count(cmd), 1u) << std::hex << cmd;
    }
    EXPECT_EQ(sent_count(0x0404), 3u); // the reader's three AIDs disabled
    EXPECT_EQ(sent_count(0x0403), 2u); // Visa and Mastercard enabled, the unknown one left
    EXPECT_EQ(sent_count(0x0402), 2u);
    EXPECT_EQ(loadid(), "LOAD0001");
    // The terminal data as the tables build them; each contact AID as its
    // length and AID, then its counted table.
    EXPECT_EQ(payloads[0x0400], std::vector<std::string>{table(5)});
    EXPECT_EQ(payloads[0x6006], std::vector<std::string>{counted(3)});
    // Each record starts with the AID length in two bytes, low byte first: 7 bytes give "0700".
    EXPECT_EQ(payloads[0x6003], (std::vector<std::string>{"0700" + std::string(VISA) + counted(4, VISA),
                                                          "0700" + std::string(MC) + counted(4, MC)}));
    std::string l = logs();
    EXPECT_NE(l.find("  A0000000999999: leave disabled"), std::string::npos);
    EXPECT_NE(l.find("  " + std::string(AMEX) + ": ignore"), std::string::npos);
}

// These loads share one load description, and each case builds on the edits before it, so their
// order matters. Only record and payloads start anew with each run.
TEST_F(NeoLoad, FailuresAndWhatTheyLeave) {
    QD_load_add_capk(load, "A000000003", "92", std::string(496, 'A').c_str(), "03",
                     std::string(40, '1').c_str());
    // A load failing at the CAPKs keeps no new load id, and drops the
    // reader's contact terminal data (and with it 9F4E).
    on_loop(h, [&] { Q_hash_dict_insert(h->info, "loadid", "OLD"); });
    statuses[0x600A] = 0x17;
    EXPECT_EQ(run_load(), Q_SM_ERROR);
    EXPECT_EQ(result("error"), "Contact CAPK hash data error");
    EXPECT_EQ(loadid(), "");
    EXPECT_EQ(record.back(), 0x6005);
    // If the status stayed, each later load that reaches the contact CAPKs would fail there
    // instead of at its own point.
    statuses.clear();

    // A reader without contactless AIDs loads.
    reset();
    reader_aids.clear();
    EXPECT_EQ(run_load(), Q_SM_DONE) << result("error");
    EXPECT_EQ(sent_count(0x0404), 0u);
    std::string l = logs();
    EXPECT_NE(l.find("Disabling 0 contactless AIDs"), std::string::npos);
    EXPECT_NE(l.find("No contactless AIDs to load"), std::string::npos);

    // More AIDs than group numbers: refused before any group is sent.
    reset();
    reader_aids.clear();
    // The names run from A0000000031000 to A0000000031032, 14 digits each. The one for i = 10 is
    // Visa's own AID, which SetUp has already put in the load. The reader lists exactly these 33,
    // one more than the limit of 32.
    for (int i = 0; i < 33; ++i) {
        char aid[20];
        std::snprintf(aid, sizeof aid, "A0000000031%03d", i);
        QD_load_set_emvfield(load, aid, 9, "E028C8", true);
        reader_aids.push_back(aid);
    }
    EXPECT_EQ(run_load(), Q_SM_ERROR);
    EXPECT_EQ(result("error"), "Too many contactless AIDs (33, at most 32)");
    EXPECT_EQ(sent_count(0x0403), 0u);

    // Without an LOA id the stripe settings go, then the terminal data fails.
    reset();
    reader_aids = {VISA};
    QD_load_set_emvfield(load, "", 30, "", false);
    EXPECT_EQ(run_load(), Q_SM_ERROR);
    EXPECT_EQ(result("error"), "Missing LOA ID - Cannot not load config");
    // Stripe contactless data, then contactless defaults; the stripe contact data.
    EXPECT_EQ(payloads[0x0400], (std::vector<std::string>{table(2), table(5)}));
    EXPECT_EQ(payloads[0x6006], std::vector<std::string>{counted(1)});
    EXPECT_EQ(sent_count(0x6016), 0u);

    // A table that cannot be built fails its step, naming it.
    reset();
    // The LOA id is put back so that the two-byte capabilities are the only thing wrong. The
    // expected error comes from building the contactless table, not from the LOA check, so that
    // table is built first and nothing is sent under 0x0400.
    QD_load_set_emvfield(load, "", 30, "2C", false);
    QD_load_set_emvfield(load, "", 9, "E028", false);
    EXPECT_EQ(run_load(), Q_SM_ERROR);
    EXPECT_EQ(result("error"), "Failed to set contactless config: DFEE28: Failed to retrieve data");
    EXPECT_EQ(sent_count(0x0400), 0u);
}

// Calls the load slot directly. Both refusals come back as its return value, before any flow
// starts.
TEST_F(NeoLoad, SlotRefusals) {
    set_protocol(NEO_PROTO_AR3);
    EXPECT_EQ(h->slots.load(h, true), QD_RESULT_INVALIDUSE);
    // The protocol goes back to one that can load, so the transaction flag alone causes the second
    // refusal.
    set_protocol(NEO_PROTO_NEO2);
    Q_hash_multi_u64_insert_bool(h->driver_state, NEO_KEY_IN_EMV, true);
    EXPECT_EQ(h->slots.load(h, true), QD_RESULT_CANNOTRUN);
}

} // namespace
