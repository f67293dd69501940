// The CROS EMV load against the simulated reader on the manual clock: what
// differs is written and nothing else, AIDs keep their slots or take the
// free slot that needs the fewest writes, unwanted slots get placeholders,
// amounts take the reader's forms, CA public keys come in pages and fill
// gaps, and the load identifier is only kept once the reader took it.
#include "cros_fixture.h"

#include <kestrix/kestrix.h>

namespace {

using kt::has;
using kt::unhex;

using crost::Calls;
using crost::CrosTerm;
namespace sim = termsim::cros;

constexpr const char *VISA = "A0000000031010";
constexpr const char *MC = "A0000000041010";
constexpr const char *AMEX = "A00000002501";

class CrosLoad : public CrosTerm {
  protected:
    QD_load_t *ld = nullptr;
    void SetUp() override {
        CrosTerm::SetUp();
        ld = QD_load_create();
        QD_load_set_emvfield(ld, "", 31, "LOAD-1", false);
    }
    void TearDown() override {
        QD_load_destroy(ld);
        ld = nullptr;
        CrosTerm::TearDown();
    }
    void open_with(const std::function<void(sim::Profile &)> &edit = nullptr) {
        restart(edit);
        Calls::Call o = open();
        ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    }
    void aid(const char *a, bool contact, bool cless, const char *floor = "10.00") {
        if (contact) {
            QD_load_set_emvfield(ld, a, 5, floor, false);
        }
        if (cless) {
            QD_load_set_emvfield(ld, a, 5, floor, true);
        }
    }
    Calls::Call load() {
        Calls s;
        EXPECT_EQ(QD_dev_set_ld(h, ld, false, Calls::cb, &s), QD_RESULT_SUCCESS);
        EXPECT_TRUE(s.wait(1));
        Calls r;
        EXPECT_EQ(QD_dev_load(h, false, Calls::cb, &r), QD_RESULT_SUCCESS);
        return settle(r);
    }
    sim::Profile profile() {
        sim::Profile out;
        reader->edit([&](sim::Profile &p) { out = p; });
        return out;
    }
    // The slot that holds the AID, or -1.
    static int slot_of(const sim::Profile &p, const char *a) {
        for (size_t i = 0; i < p.aid_slots.size(); ++i) {
            auto it = p.aid_slots[i].find("9F06");
            if (it != p.aid_slots[i].end() && to_hex(it->second) == a) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    static std::string tag(const sim::Profile &p, int slot, const char *t) {
        if (slot < 0) {
            return "(no slot)";
        }
        auto it = p.aid_slots[static_cast<size_t>(slot)].find(t);
        return it != p.aid_slots[static_cast<size_t>(slot)].end() ? to_hex(it->second) : "(none)";
    }
};

// The first load writes the AIDs, the key and the terminal tags; the second
// with the same data only reads.  Amounts take the reader's forms: the
// contact floor limit as a binary count of cents, the contactless one as
// BCD.
TEST_F(CrosLoad, SecondLoadOnlyReads) {
    open_with();
    aid(VISA, true, false);
    aid(MC, false, true);
    QD_load_add_capk(ld, "A000000003", "92", "C0FFEE", "03", "0102030405060708090A0B0C0D0E0F1011121314");
    Calls::Call first = load();
    ASSERT_EQ(first.code, QD_RESULT_SUCCESS) << first.error;
    sim::Profile p = profile();
    EXPECT_EQ(tag(p, slot_of(p, VISA), "9F1B"), "000003E8");
    EXPECT_EQ(tag(p, slot_of(p, MC), "DF23"), "000000001000");
    EXPECT_EQ(p.loadid, "LOAD-1");
    EXPECT_EQ(p.term_tags.count("DF840E"), 1u);
    ASSERT_EQ(p.capks.size(), 1u);
    EXPECT_EQ(to_hex(p.capks[0].modulus), "C0FFEE");
    EXPECT_EQ(info("loadid"), "LOAD-1");
    EXPECT_GT(reader->count(0x8272), 0u);
    EXPECT_EQ(reader->count(0x8286), 1u);

    size_t writes = reader->count(0x8272), keys = reader->count(0x8286);
    log();
    Calls::Call second = load();
    ASSERT_EQ(second.code, QD_RESULT_SUCCESS) << second.error;
    EXPECT_EQ(reader->count(0x8272), writes) << log_since();
    EXPECT_EQ(reader->count(0x8286), keys);
    EXPECT_TRUE(has(log_since(), "Term params on device are already correct, skipping term param load"));
    EXPECT_EQ(info("loadid"), "LOAD-1");
}

// The reader's load identifier matches the load data's without regard to
// case: a reader that holds it in other letters gets no terminal write.
TEST_F(CrosLoad, LoadIdComparedWithoutCase) {
    open_with();
    aid(VISA, true, false);
    ASSERT_EQ(load().code, QD_RESULT_SUCCESS);
    reader->edit([](sim::Profile &p) { p.loadid = "load-1"; });
    size_t writes = reader->count(0x8272);
    log();
    Calls::Call again = load();
    ASSERT_EQ(again.code, QD_RESULT_SUCCESS) << again.error;
    EXPECT_EQ(reader->count(0x8272), writes) << log_since();
    EXPECT_TRUE(has(log_since(), "Term params on device are already correct, skipping term param load"));
    EXPECT_EQ(profile().loadid, "load-1");
    EXPECT_EQ(info("loadid"), "LOAD-1");
}

// A currency without decimals still counts the floor limit in cents.
TEST_F(CrosLoad, ExponentZeroCountsTwoPlaces) {
    open_with();
    aid(VISA, true, false, "10");
    QD_load_set_emvfield(ld, VISA, 4, "0", false);
    ASSERT_EQ(load().code, QD_RESULT_SUCCESS);
    sim::Profile p = profile();
    EXPECT_EQ(tag(p, slot_of(p, VISA), "9F1B"), "000003E8");
}

// An AID already on the reader is written back into its own slot; a new
// one goes to the free slot that differs least; the slots no longer wanted
// are emptied.
TEST_F(CrosLoad, SlotsKeptChosenAndEmptied) {
    // A first load gives the tags a Visa slot holds.
    open_with();
    aid(VISA, true, false);
    ASSERT_EQ(load().code, QD_RESULT_SUCCESS);
    sim::Profile loaded = profile();
    sim::Tags visa = loaded.aid_slots[static_cast<size_t>(slot_of(loaded, VISA))];

    open_with([&](sim::Profile &p) {
        p.aid_slots[3]["9F06"] = unhex(MC);
        p.aid_slots[3]["9F1B"] = unhex("00000001");
        // Slot 6 holds the Visa tags under an empty AID: only 9F06 differs.
        p.aid_slots[6] = visa;
        p.aid_slots[6]["9F06"] = std::string(10, '\xFF');
        p.aid_slots[9]["9F06"] = unhex(AMEX);
    });
    aid(VISA, true, false);
    aid(MC, true, false);
    ASSERT_EQ(load().code, QD_RESULT_SUCCESS) << log();
    std::vector<std::string> writes = sent_all(0x8272);
    sim::Profile p = profile();
    EXPECT_EQ(slot_of(p, MC), 3);
    EXPECT_EQ(tag(p, 3, "9F1B"), "000003E8");
    EXPECT_EQ(slot_of(p, VISA), 6);
    EXPECT_EQ(slot_of(p, AMEX), -1);
    EXPECT_EQ(tag(p, 9, "9F06"), "FFFFFFFFFFFFFFFFFFFF");
    // Slot 6 takes the Visa AID with the few tags that differ, not the
    // tags it already holds.
    bool slot3 = false, slot6 = false;
    for (const std::string &w : writes) {
        slot3 = slot3 || has(w, "DF837C0400000004");
        if (has(w, "DF837C0400000007")) {
            slot6 = true;
            EXPECT_TRUE(has(w, "9F0607A0000000031010")) << w;
            EXPECT_FALSE(has(w, "9F1B")) << w;
        }
    }
    EXPECT_TRUE(slot3);
    EXPECT_TRUE(slot6) << ::testing::PrintToString(writes);
}

// A Mastercard AID without contactless data puts back the largest DF25 in
// BCD where the slot held another value.
TEST_F(CrosLoad, Df25FallsBackToBcd) {
    open_with([](sim::Profile &p) {
        p.aid_slots[0]["9F06"] = unhex(MC);
        p.aid_slots[0]["DF25"] = unhex("000000001000");
    });
    aid(MC, true, false);
    ASSERT_EQ(load().code, QD_RESULT_SUCCESS);
    sim::Profile p = profile();
    EXPECT_EQ(tag(p, 0, "DF25"), "000000999999");
}

// More new AIDs than free slots: the load ends before writing the one that
// has no room.
TEST_F(CrosLoad, NoFreeAidSlot) {
    open_with([](sim::Profile &p) { p.aid_slots.resize(1); });
    aid(VISA, true, false);
    aid(MC, true, false);
    Calls::Call got = load();
    EXPECT_EQ(got.code, QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(got.error,
              std::string("Can't load AID ") + MC + ", out of room. No free AID slot on this device");
    for (const std::string &w : sent_all(0x8272)) {
        EXPECT_FALSE(has(w, MC)) << w;
    }
    EXPECT_EQ(reader->count(0x8272), 1u);
}

// The load identifier names what the reader holds: a reader that refuses
// the terminal tags keeps the one it had.
TEST_F(CrosLoad, LoadIdOnlyOnceTheReaderTookIt) {
    open_with([](sim::Profile &p) {
        p.loadid = "OLD";
        p.load_refused = "term";
    });
    aid(VISA, true, false);
    Calls::Call got = load();
    EXPECT_EQ(got.code, QD_RESULT_GENERICFAIL);
    EXPECT_EQ(got.error, "load failed, bad terminal parameter");
    EXPECT_EQ(info("loadid"), "OLD");
    Calls g;
    ASSERT_EQ(QD_dev_get_loadidentifier(h, Calls::cb, &g), QD_RESULT_SUCCESS);
    EXPECT_EQ(value_of(settle(g), "loadid"), "OLD");
}

// The WPS3 has no DF840E: it is neither asked for nor written.
TEST_F(CrosLoad, Wps3WithoutDf840E) {
    open_with([](sim::Profile &p) {
        p.model = "WPS3";
        p.firmware = "4.01.00.08";
    });
    aid(VISA, true, false);
    ASSERT_EQ(load().code, QD_RESULT_SUCCESS);
    EXPECT_EQ(profile().term_tags.count("DF840E"), 0u);
    std::vector<std::string> reads = sent_all(0x8270);
    ASSERT_FALSE(reads.empty());
    EXPECT_FALSE(has(reads[1], "DF840E")) << reads[1];
}

sim::Capk capk(int slot, const char *rid, const char *index) {
    sim::Capk c;
    c.slot = slot;
    c.rid = unhex(rid);
    c.index = unhex(index);
    c.exponent = unhex("03");
    c.modulus = unhex("C0FFEE");
    c.checksum = unhex("0102030405060708090A0B0C0D0E0F1011121314");
    return c;
}

// Keys come in pages; a new key takes the first slot no longer wanted,
// the gaps get placeholders that are not written, and the other unwanted
// slot is emptied.
TEST_F(CrosLoad, CapkPagesAndGaps) {
    open_with([](sim::Profile &p) {
        p.capk_page = 2;
        p.capks = {capk(0, "A000000003", "92"), capk(1, "A000000004", "05"), capk(4, "A000000025", "0F")};
    });
    aid(VISA, true, false);
    QD_load_add_capk(ld, "A000000003", "92", "C0FFEE", "03", "0102030405060708090A0B0C0D0E0F1011121314");
    QD_load_add_capk(ld, "A000000003", "94", "BEEF", "03", "1111111111111111111111111111111111111111");
    Calls::Call got = load();
    ASSERT_EQ(got.code, QD_RESULT_SUCCESS) << got.error;
    EXPECT_EQ(reader->count(0x8280), 3u); // two pages and the empty one after
    std::vector<std::string> writes = sent_all(0x8286);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_TRUE(has(writes[0], "DF824A0101DF824B05A0000000039F220194")) << writes[0];
    EXPECT_TRUE(has(writes[1], "DF824A0104DF824B050000000000")) << writes[1];
    EXPECT_TRUE(has(writes[1], "DF824F145B664F667C21F0C72869A372D9268F3E89A54FB1DF82500200"
                               "08"))
        << writes[1];
}

// A key list that does not parse is no shorter list: the load stops before
// writing any key (a key past the break would be taken for a free slot).
TEST_F(CrosLoad, CapkListThatDoesNotParseFailsTheLoad) {
    open_with([](sim::Profile &p) {
        p.capk_list_cut = true;
        p.capks = {capk(0, "A000000003", "92"), capk(1, "A000000004", "05")};
    });
    aid(VISA, true, false);
    QD_load_add_capk(ld, "A000000003", "94", "BEEF", "03", "1111111111111111111111111111111111111111");
    Calls::Call got = load();
    EXPECT_EQ(got.code, QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(got.error.rfind("error parsing TLV tags: ", 0), 0u) << got.error;
    EXPECT_EQ(reader->count(0x8280), 1u);
    EXPECT_EQ(reader->count(0x8282), 0u);
    EXPECT_EQ(reader->count(0x8286), 0u);
}

// A reader whose every key slot up to 255 holds a wanted key has no room
// for another.
TEST_F(CrosLoad, CapkOutOfRoom) {
    open_with([&](sim::Profile &p) {
        p.capk_page = 128;
        for (int i = 0; i <= 255; ++i) {
            char idx[3];
            std::snprintf(idx, sizeof idx, "%02X", i);
            p.capks.push_back(capk(i, "A000000999", idx));
            QD_load_add_capk(ld, "A000000999", idx, "C0FFEE", "03",
                             "0102030405060708090A0B0C0D0E0F1011121314");
        }
    });
    aid(VISA, true, false);
    QD_load_add_capk(ld, "A000000998", "01", "C0FFEE", "03", "0102030405060708090A0B0C0D0E0F1011121314");
    Calls::Call got = load();
    EXPECT_EQ(got.code, QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(got.error,
              "Can't load CAPK A000000998 - 01, out of room. Only 255 CAPK's can be stored on this device");
    EXPECT_EQ(reader->count(0x8286), 0u);
}

} // namespace
