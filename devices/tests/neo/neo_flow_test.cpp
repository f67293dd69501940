// The NEO card payment: the swipe record parser, and the start, continue,
// complete and begin flows run on a handle's loop against replies the test
// hands in, with the frames the driver wrote checked byte for byte.
#include "neo_fixture.h"
#include "support/ber_tlv.h"

#include <corlane/codec.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

using namespace neot;

namespace {

// A BER-TLV item as hex text.
std::string tlv(const std::string &tag, const std::string &value_hex) {
    // The length counts bytes, so value_hex needs an even number of digits. Up to 127 bytes fit
    // one length byte; above that a first byte of 81 or 82 says how many length bytes follow. A
    // value of 127 bytes gets 7F, one of 128 gets 8180 and one of 256 gets 820100. Two length
    // bytes are the most written here, which limits a value to 65535 bytes.
    size_t n = value_hex.size() / 2;
    std::string len;
    if (n < 0x80) {
        len = hex(std::string(1, static_cast<char>(n)));
    } else if (n < 0x100) {
        len = "81" + hex(std::string(1, static_cast<char>(n)));
    } else {
        len = "82" + hex(std::string{static_cast<char>(n >> 8), static_cast<char>(n)});
    }
    return tag + len + value_hex;
}

// A swipe's card-data record (DFEE23) as the reader frames it.
struct Swipe {
    std::string t1{}, t2{};  // masked tracks (empty: not present)
    std::string e1{}, e2{};  // encrypted tracks, raw bytes (empty: not present)
    std::string serial{};    // 10 characters, or empty
    std::string ksn{};       // raw bytes, or empty
    bool chip = false;       // swiped from a chip card
    int optional_flags = -1; // the optional bytes' flags (-1: none)
    bool hashes = false;     // hashes of tracks 1 and 2 present
    int corrupt = 0;         // 1 LRC, 2 checksum, 3 ETX, 4 STX, 5 length
};

// Builds the record in two layers: d holds the flags, lengths and track data, and r wraps d in a
// start byte, a length, two check bytes and an end byte. The result is hex text, the form
// neo_msr_read takes and tlv() can nest. The corrupt setting changes one byte of the wrapper and
// leaves d intact, so the parser's error can be tied to that byte alone.
std::string record(const Swipe &s) {
    std::string d;
    d += '\x80'; // encode type
    // Bit 0x40 announces the optional bytes written further down. A parser that missed it would
    // read their count byte as the start of track 1.
    d += static_cast<char>(s.optional_flags >= 0 ? 0x40 : 0x00);
    // A track's length is that of its clear data, which the encrypted
    // data covers when no masked text is sent.
    d += static_cast<char>(s.t1.empty() ? s.e1.size() : s.t1.size());
    d += static_cast<char>(s.t2.empty() ? s.e2.size() : s.t2.size());
    d += '\0';
    // This byte says which clear parts follow: 0x01 and 0x02 for masked tracks 1 and 2, 0x80 for
    // the serial. 0x20 adds no data; it only marks the card as having a chip. A record with just
    // track 2 from a chip card gets 0x22.
    d += static_cast<char>((s.t1.empty() ? 0 : 0x01) | (s.t2.empty() ? 0 : 0x02) | (s.chip ? 0x20 : 0) |
                           (s.serial.empty() ? 0 : 0x80));
    // The second presence byte covers the encrypted tracks, the hashes and the KSN. 0x18 sets two
    // bits at once because the hashes of both tracks are sent together.
    d += static_cast<char>((s.e1.empty() ? 0 : 0x01) | (s.e2.empty() ? 0 : 0x02) | (s.hashes ? 0x18 : 0) |
                           (s.ksn.empty() ? 0 : 0x80));
    // A hash takes 20 bytes unless bit 0x01 of the optional flags raises it to 32. The parser
    // needs the right size to step over both hashes, 40 or 64 bytes, and reach the serial and KSN
    // behind them.
    size_t hash_len = 20;
    if (s.optional_flags >= 0) {
        d += '\x02'; // count: the flags byte and one more
        d += static_cast<char>(s.optional_flags);
        d += '\0';
        if ((s.optional_flags & 0x01) != 0) {
            hash_len = 32;
        }
    }
    // The parts have no separators, so their order is fixed: masked tracks, encrypted tracks,
    // hashes, serial, KSN. An absent part adds nothing, and a reader finds each start from the
    // lengths and presence bits alone.
    d += s.t1 + s.t2 + s.e1 + s.e2;
    if (s.hashes) {
        d += std::string(2 * hash_len, '\x11');
    }
    d += s.serial + s.ksn;
    // The LRC is the XOR of the bytes of d and the checksum is their sum modulo 256. Both leave
    // out the start byte and the length, so corrupting those two keeps the check bytes right.
    uint8_t lrc = 0, sum = 0;
    for (char c : d) {
        lrc ^= static_cast<uint8_t>(c);
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    }
    std::string r(1, s.corrupt == 4 ? '\x05' : '\x02');
    // The length is that of d, low byte first. Seven bytes precede the tracks when there are no
    // optional bytes, so a 32-character track 2 alone makes 39; corrupt 5 then writes 40 with 39
    // bytes present.
    r += le16(d.size() + (s.corrupt == 5 ? 1 : 0));
    r += d;
    r += static_cast<char>(s.corrupt == 1 ? lrc ^ 1 : lrc);
    r += static_cast<char>(s.corrupt == 2 ? sum ^ 1 : sum);
    r += s.corrupt == 3 ? '\x04' : '\x03';
    return hex(r);
}

// One frame taken from the write buffer. The high byte of cmd is the command and the low byte its
// sub-command, so 0x6010 is command 60, sub-command 10; in a reply the low byte is the status
// instead.
struct Frame {
    uint16_t cmd;
    std::string payload;
};

// Plays the reader's side of a flow by hand. A test usually calls reset() and payment(), then
// start() to run the flow to its first wait, sent() to take the frames it wrote and step() to hand
// in a reply. The flow and the handle's state carry over between calls, so each case of a table
// has to set them up again.
class NeoFlow : public NeoCore {
  protected:
    void TearDown() override {
        // The flow goes first, while the handle it ran on still exists; the base class destroys
        // the handle.
        Q_state_machine_destroy(m);
        m = nullptr;
        NeoCore::TearDown();
    }
    // Starts a flow on the handle's loop: its status.
    int start(Q_state_machine_t *flow) {
        // The fixture owns the flow it is given. Dropping the previous one here lets a test start
        // a new flow for each case, even when the last one stopped halfway.
        Q_state_machine_destroy(m);
        m = flow;
        return step();
    }
    // Hands replies to the reader side and runs the flow on.
    int step(const std::string &in = "") {
        int r = 0;
        // The bytes and the run happen in one piece of loop work, so no other work on the loop
        // comes between them. r is captured by reference and read afterwards, which relies on
        // on_loop returning only once the work is done.
        on_loop(h, [&] {
            arrive(in);
            r = Q_state_machine_run(m, h);
        });
        return r;
    }
    // The frames the driver wrote since the last call.
    std::vector<Frame> sent() {
        std::vector<Frame> out;
        on_loop(h, [&] {
            std::string w = written();
            // Emptying the buffer is what makes the next call return new frames only. Tests also
            // call sent() without using its result, to drop a request they have checked elsewhere
            // before counting the next ones.
            Q_buf_clear(h->write_buf);
            size_t i = 0;
            // A frame is the 10-byte header, two command bytes, a two-byte length with the high
            // byte first, the data from offset 14, and a CRC. The CRC is skipped, not checked. An
            // incomplete fixed part at the end stops the loop.
            while (i + NEO_FRAME_FIXED <= w.size()) {
                uint16_t cmd = static_cast<uint16_t>(static_cast<uint8_t>(w[i + 10]) << 8 |
                                                     static_cast<uint8_t>(w[i + 11]));
                size_t n = static_cast<uint8_t>(w[i + 12]) << 8 | static_cast<uint8_t>(w[i + 13]);
                out.push_back({cmd, w.substr(i + 14, n)});
                i += NEO_FRAME_FIXED + n;
            }
        });
        return out;
    }
    void store(uint64_t key, uint64_t v) { Q_hash_multi_u64_insert_uint(h->driver_state, key, v); }
    void payment(uint32_t ifaces, uint64_t amount = 1000, uint64_t type = 1) {
        // reset() does not touch driver_state, so this clear is what keeps a time-out, an offline
        // flag or an open transaction of the last case out of the next one. Extra keys therefore
        // have to be stored after this call.
        Q_hash_multi_u64_clear(h->driver_state);
        store(NEO_KEY_TRANTYPE, type);
        store(NEO_KEY_AMOUNT, amount);
        store(NEO_KEY_INTERFACES, ifaces);
    }
    bool in_emv() { return neo_in_emv(h); }
    // The chip data with its tags in upper case (the driver writes them in
    // lower case, as it reads them).
    std::string icc() {
        std::string s = result("icc");
        for (char &c : s) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return s;
    }
    // A flow that failed after the reader took the transaction first has
    // its clean-up cancel it there: answers the cancel, the flow's end.
    int settle(int r) {
        // An end that needed no cancel passes through unchanged, so tables can send successes and
        // failures through the same call.
        if (r != Q_SM_WAIT) {
            return r;
        }
        auto f = sent();
        // Exactly one frame may be waiting, so the caller has to take the earlier requests with
        // sent() first. Without the cancel, 0x0501, the Q_SM_WAIT is handed back and the caller's
        // check of the end fails too.
        EXPECT_EQ(f.size(), 1u) << (f.empty() ? 0 : f[0].cmd);
        if (f.size() != 1 || f[0].cmd != 0x0501) {
            ADD_FAILURE() << "no cancel";
            return r;
        }
        return step(reply(0x0500));
    }
    // The tags of a start request's payload after its head bytes.
    bertlv::Items tags(const Frame &f) {
        // A contact start, 0x6010, has five bytes before its tags; the 0x0240 start has one, the
        // time-out. Other requests have different heads and can't be read with this.
        size_t head = f.cmd == 0x6010 ? 5 : 1;
        bertlv::Items items;
        EXPECT_TRUE(bertlv::decode(hex(f.payload.substr(head)), items)) << hex(f.payload);
        return items;
    }
    static std::string value(const bertlv::Items &items, const std::string &tag) {
        for (const auto &[t, v] : items) {
            if (t == tag) {
                return v;
            }
        }
        // This text can't be a hex value, so an absent tag differs from one that is present but
        // empty.
        return "(none)";
    }
    Q_state_machine_t *m = nullptr;
};

// ---- swipe records ----

TEST_F(NeoFlow, SwipeRecordsBecomeTrackText) {
    const std::string t1 = "%B4761********0010^CARD/TEST^2512101000000?";
    const std::string t2 = ";4761********0010=2512101000000?";
    // 208 characters, more than a signed byte can count but still within the record's one-byte
    // length. The encrypted track below tests the same at 160 bytes, which become 320 characters
    // of text.
    std::string long1 = "%*4761********0010^" + std::string(180, 'N') + "^2512101?";
    std::string long_enc(160, '\xAB'); // 320 hex characters
    struct Case {
        const char *name;
        Swipe s;
        std::string want; // empty: fails
        std::string error;
        std::string e_id;
    };
    // The expected text drops each masked track's closing question mark and puts a bar before
    // encrypted data. The chip card case has the tracks of the first case and differs only in its
    // chip bit, which turns the service code 101 after the expiry 2512 into 201.
    const Case cases[] = {
        {"masked tracks only",
         {.t1 = t1, .t2 = t2},
         t1.substr(0, t1.size() - 1) + t2.substr(0, t2.size() - 1),
         "",
         ""},
        {"chip card's swipe gets service code 2xx",
         {.t1 = t1, .t2 = t2, .chip = true},
         "%B4761********0010^CARD/TEST^2512201000000;4761********0010=2512201000000",
         "",
         ""},
        {"encrypted track 2 only, with KSN and serial",
         {.t2 = t2, .e2 = std::string(32, '\x5A'), .serial = "5300000001", .ksn = std::string(10, '\x01')},
         t2.substr(0, t2.size() - 1) + "|" + hex(std::string(32, '\x5A')),
         "",
         "01010101010101010101"},
        {"track 1 masked with %* reads %B", {.t1 = "%*4761^X^2512?"}, "%B4761^X^2512", "", ""},
        {"long masked track kept whole", {.t1 = long1}, "%B" + long1.substr(2, long1.size() - 3), "", ""},
        {"long encrypted track kept whole", {.e1 = long_enc}, "|" + hex(long_enc), "", ""},
        {"32-byte hashes skipped",
         {.t2 = t2, .optional_flags = 0x01, .hashes = true},
         t2.substr(0, t2.size() - 1),
         "",
         ""},
        {"TransArmor KSN of 11 bytes",
         {.t2 = t2, .ksn = std::string(11, '\x02'), .optional_flags = 0x02},
         t2.substr(0, t2.size() - 1),
         "",
         "0202020202020202020202"},
        {"bad LRC", {.t2 = t2, .corrupt = 1}, "", "Invalid LRC", ""},
        {"bad checksum", {.t2 = t2, .corrupt = 2}, "", "Invalid Checksum", ""},
        {"bad ETX", {.t2 = t2, .corrupt = 3}, "", "Invalid ETX (expected 0x03, received 0x04)", ""},
        {"bad STX", {.t2 = t2, .corrupt = 4}, "", "Bad STX (expected 0x02, received 0x05)", ""},
        {"bad length",
         {.t2 = t2, .corrupt = 5},
         "",
         "Bad length (expected " + std::to_string(8 + t2.size()) + ", received " +
             std::to_string(7 + t2.size()) + ")",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        char err[256] = "";
        // The parser returns text that the test frees, or null with the reason in err. The KSN
        // goes another way, into the result as e_id, and is checked for failures as well: a
        // rejected record must leave none behind.
        char *out = neo_msr_read(h, record(c.s).c_str(), err, sizeof err);
        if (c.want.empty()) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(std::string(err), c.error);
        } else {
            ASSERT_NE(out, nullptr) << err;
            EXPECT_EQ(std::string(out), c.want);
        }
        EXPECT_EQ(result("e_id"), c.e_id);
        Q_free(out);
    }
    reset();
    // Two bytes are too few to be a record, which gives an error of its own and not one about the
    // length or the check bytes.
    char err[64] = "";
    EXPECT_EQ(neo_msr_read(h, "0201", err, sizeof err), nullptr);
    EXPECT_STREQ(err, "Missing MSR data");
    // The reader must be the one the handle opened.
    Q_hash_dict_insert(rd(), "serialnum", "5300000002");
    // The record is intact, so only the stored serial can make it fail. The same serial passed in
    // the table above, where no serialnum was in the result: the comparison needs both.
    EXPECT_EQ(neo_msr_read(h, record({.t2 = t2, .serial = "5300000001"}).c_str(), err, sizeof err), nullptr);
    EXPECT_STREQ(err, "Mismatched serial numbers");
    // Track text never reaches the log.
    EXPECT_EQ(log().find("4761"), std::string::npos);
}

// ---- start ----

TEST_F(NeoFlow, StartRequestsByInterfaceAndKeptValues) {
    struct Case {
        const char *name;
        uint32_t ifaces;
        uint64_t amount;
        bool store_amount;
        bool quick;
        uint64_t type;
        int64_t timeout_ms; // 0: none stored
        uint16_t cmd;
        std::string head; // hex of the bytes before the tags
        std::string amount_tag;
    };
    // The time-out is sent in seconds. A contact start has two bytes for it, so 90000 ms becomes
    // 005A; the other start has one, so 300 s is cut to FF, 255. With none stored, 150 s is sent,
    // 0096 or 96. A missing amount and a quick remove of 0 both go out as the placeholder 123.
    const Case cases[] = {
        {"contact, 90 s", QD_INTERFACE_CONTACT, 1000, true, false, 1, 90000, 0x6010, "01005A000A",
         "000000001000"},
        {"contactless, 300 s clamped", QD_INTERFACE_CONTACTLESS, 1000, true, false, 1, 300000, 0x0240, "FF",
         "000000001000"},
        {"all, default time-out", 7, 1000, true, false, 1, 0, 0x0240, "96", "000000001000"},
        {"quick remove of 0", QD_INTERFACE_CONTACT, 0, true, true, 1, 0, 0x6010, "010096000A",
         "000000000123"},
        {"no amount stored", QD_INTERFACE_MSR, 0, false, false, 1, 0, 0x0240, "96", "000000000123"},
        {"refund goes as purchase", QD_INTERFACE_CONTACT, 500, true, false, 2, 0, 0x6010, "010096000A",
         "000000000500"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        payment(c.ifaces, c.amount, c.type);
        // payment() stores an amount in every case, so the case without one has to take it out
        // again. The time-out works the other way round: it is stored only when the case has one.
        if (!c.store_amount) {
            Q_hash_multi_u64_remove(h->driver_state, NEO_KEY_AMOUNT);
        }
        Q_hash_multi_u64_insert_bool(h->driver_state, NEO_KEY_QUICK_REMOVE, c.quick);
        if (c.timeout_ms > 0) {
            store(NEO_KEY_TIMEOUT_MS, static_cast<uint64_t>(c.timeout_ms));
        }
        // The first run only asks whether a card is seated, with 0x6014. The start request isn't
        // written until that answer is in; a zero byte means the slot is empty.
        ASSERT_EQ(start(neo_flow_emv_start()), Q_SM_WAIT);
        auto f = sent();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].cmd, 0x6014);
        EXPECT_EQ(hex(f[0].payload), "20");
        ASSERT_EQ(step(reply(0x6000, std::string(1, '\0'))), Q_SM_WAIT);
        f = sent();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].cmd, c.cmd);
        size_t head = c.cmd == 0x6010 ? 5 : 1;
        EXPECT_EQ(hex(f[0].payload.substr(0, head)), c.head);
        bertlv::Items t = tags(f[0]);
        // Checked before the indexing below, which would read past the end of a shorter list.
        ASSERT_GE(t.size(), 5u);
        EXPECT_EQ(t[0].first, "9A"); // NEO2: date and time first
        EXPECT_EQ(t[1].first, "9F21");
        EXPECT_EQ(value(t, "9C"), NEO_9C_PAYMENT);
        EXPECT_EQ(value(t, "9F02"), c.amount_tag);
        EXPECT_EQ(value(t, "9F03"), "000000000000");
        EXPECT_EQ(value(t, "DFEE1A") != "(none)", (c.ifaces & QD_INTERFACE_CONTACT) != 0);
        if ((c.ifaces & (QD_INTERFACE_MSR | QD_INTERFACE_CONTACTLESS)) != 0) {
            // The reader numbers the interfaces differently: 1 stays 1, but 4 becomes 2 and 2
            // becomes 4. A mask of 7 gives 07, a mask of 3 gives 05 and 4 alone gives 02.
            std::string want = hex(std::string(1, static_cast<char>(c.ifaces & 1 ? 1 : 0) |
                                                      static_cast<char>(c.ifaces & 4 ? 2 : 0) |
                                                      static_cast<char>(c.ifaces & 2 ? 4 : 0)));
            EXPECT_EQ(value(t, "DFEF37"), want);
            EXPECT_EQ(value(t, "DFEF3C"), "010060"); // a VP5300
        } else {
            EXPECT_EQ(value(t, "DFEF37"), "(none)");
        }
    }
    // The table above writes the placeholder as digits and compares 9C with the constant itself,
    // so the two values are pinned here.
    EXPECT_EQ(NEO_9F02_PLACEHOLDER, 123);
    EXPECT_STREQ(NEO_9C_PAYMENT, "00");

    // Refusals before anything is sent for the card.
    struct Bad {
        const char *name;
        uint32_t ifaces;
        uint64_t amount, type;
        QD_result_t code;
        const char *error;
    };
    // All three fail after the card poll, while the start request is being built. A type of 0x10
    // is present but has nothing in its low bits, so it is unsupported; a stored 0 counts as
    // missing. The over-limit amount has its own result code and no "Failed to start" prefix.
    const Bad bad[] = {
        {"over the contactless limit", QD_INTERFACE_CONTACTLESS, 1000000, 1, QD_RESULT_CLESS_OVERLIMIT,
         "Amount exceeds contactless limit"},
        {"type without low bits", QD_INTERFACE_CONTACT, 100, 0x10, QD_RESULT_GENERICFAIL,
         "Failed to start transaction: Error building tag 9C: Unsupported transaction type"},
        {"no type", QD_INTERFACE_CONTACT, 100, 0, QD_RESULT_GENERICFAIL,
         "Failed to start transaction: Error building tag 9C: Missing transaction type"},
    };
    for (const Bad &c : bad) {
        SCOPED_TRACE(c.name);
        reset();
        payment(c.ifaces, c.amount, c.type);
        ASSERT_EQ(start(neo_flow_emv_start()), Q_SM_WAIT);
        sent();
        // Only the clean-up's cancel follows.
        ASSERT_EQ(settle(step(reply(0x6000, std::string(1, '\0')))), Q_SM_ERROR);
        EXPECT_EQ(h->result, c.code);
        EXPECT_EQ(result("error"), c.error);
    }
    // The last case above failed for its type, so no interface is named. An amount over the limit
    // does name one: the run below expects 4, the contactless bit, in interface_disabled.
    EXPECT_EQ(result("interface_disabled"), "");
    reset();
    payment(QD_INTERFACE_CONTACTLESS, 1000000);
    start(neo_flow_emv_start());
    sent();
    settle(step(reply(0x6000, std::string(1, '\0'))));
    EXPECT_EQ(result("interface_disabled"), "4");

    // The terminal's own contactless limit from the load data.
    QD_load_t *load = QD_load_create();
    // The limit is written with decimals while amounts are whole cents, so 10.00 equals 1000. The
    // limit itself is still allowed: 1000 goes out as a start request and 1001 is refused.
    QD_load_set_emvfield(load, "", 6, "10.00", true);
    on_loop(h, [&] { h->load = load; });
    for (uint64_t amount : {1000u, 1001u}) {
        SCOPED_TRACE(amount);
        reset();
        payment(QD_INTERFACE_CONTACTLESS, amount);
        start(neo_flow_emv_start());
        sent();
        int r = step(reply(0x6000, std::string(1, '\0')));
        if (amount > 1000) {
            EXPECT_EQ(h->result, QD_RESULT_CLESS_OVERLIMIT);
            settle(r);
        } else {
            auto f = sent();
            ASSERT_EQ(f.size(), 1u);
            EXPECT_EQ(f[0].cmd, 0x0240);
        }
    }
    // The test owns the load data, so the handle has to let go of it before it is destroyed.
    on_loop(h, [&] { h->load = nullptr; });
    QD_load_destroy(load);
}

TEST_F(NeoFlow, SeatedCardAndInsertDuringTapRestartOnContact) {
    // A card already in the slot: contact only from the first start.
    payment(7);
    start(neo_flow_emv_start());
    sent();
    ASSERT_EQ(step(reply(0x6000, std::string(1, '\x02'))), Q_SM_WAIT);
    auto f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].cmd, 0x6010);
    // A mask of 7 without contactless is 3, which the reader's numbering turns into 05. The swipe
    // stays allowed next to the chip.
    EXPECT_EQ(value(tags(f[0]), "DFEF37"), "05");

    // An insert while the reader waits for a tap: 0xA3, then a contact start.
    reset();
    payment(QD_INTERFACE_CONTACT | QD_INTERFACE_CONTACTLESS);
    start(neo_flow_emv_start());
    sent();
    step(reply(0x6000, std::string(1, '\0')));
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].cmd, 0x0240);
    // Status A3 doesn't end the flow. It goes back and writes a contact start in the same run, so
    // no second card poll is sent and the caller still sees only a wait.
    ASSERT_EQ(step(reply(0x02A3)), Q_SM_WAIT);
    f = sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].cmd, 0x6010);
    EXPECT_NE(log().find("Restarting transaction as contact-only"), std::string::npos);

    // Replies to other commands and ACKs are waited past.
    EXPECT_EQ(step(reply(0x0300)), Q_SM_WAIT);
    // 0x6063 has the command the flow waits for, but its status 63 only acknowledges the request.
    // The result comes in a later reply to the same command.
    EXPECT_EQ(step(reply(0x6063)), Q_SM_WAIT);
    EXPECT_EQ(step(reply(0x6000, std::string(1, '\0') + bytes(tlv("DFEE25", "0002")))), Q_SM_DONE);
}

TEST_F(NeoFlow, StartRepliesFillTheResult) {
    QD_load_t *load = QD_load_create();
    // Field 3 comes back as tag 5F2A, padded to 0840, and field 8 as 9F35. Both are added to the
    // chip data from the load, as the reader's replies below don't carry them.
    QD_load_set_emvfield(load, "", 3, "840", false);
    QD_load_set_emvfield(load, "", 8, "22", false);
    on_loop(h, [&] { h->load = load; });
    // The tags sit inside an E1 template here. The flow has to open it to find 9F06, which tells
    // it that this is a Mastercard, and DF52, from which it makes 9F34.
    const std::string mc_e1 = tlv("E1", tlv("9F06", "A0000000041010") + tlv("DF52", "01"));
    struct Case {
        const char *name;
        uint32_t ifaces;
        uint16_t status; // reply command and status
        std::string payload;
        int end;
        QD_result_t code;
        std::string error;
        std::vector<std::pair<std::string, std::string>> want; // result keys
        bool in_emv;
    };
    // DFEE25 carries the outcome: 0010 asks for continue, 0004 for going online, 0003 is a
    // decline. It steers the flow and is left out of the chip data, as the first case shows. The
    // in_emv column counts only for cases that end in Q_SM_DONE.
    const Case cases[] = {
        {"contact chip that needs continue",
         QD_INTERFACE_CONTACT,
         0x6000,
         std::string(1, '\0') + bytes(tlv("9F06", "A0000000031010") + tlv("DFEE25", "0010")),
         Q_SM_DONE,
         QD_RESULT_SUCCESS,
         "",
         {{"needcontinue", "yes"}, {"icc", "9F0607A00000000310105F2A0208409F350122"}, {"rfid", ""}},
         true},
        {"Mastercard tap going online, tags in E1",
         QD_INTERFACE_CONTACTLESS,
         0x0223,
         std::string(1, '\x01') + bytes(mc_e1 + tlv("DFEE25", "0004")),
         Q_SM_DONE,
         QD_RESULT_SUCCESS,
         "",
         {{"rfid", "yes"}, {"goonline", ""}, {"needcontinue", ""}},
         false},
        {"MSD tap",
         QD_INTERFACE_CONTACTLESS,
         0x0200,
         std::string(1, '\x11') + bytes(tlv("9F06", "A0000000031010")),
         Q_SM_ERROR,
         QD_RESULT_UNSUPPORTEDCARD,
         "MSD Contactless cards not supported",
         {{"rfid", "yes"}, {"icc", ""}},
         false},
        {"swipe",
         QD_INTERFACE_MSR,
         0x0200,
         std::string(1, '\x08') +
             bytes(tlv("DFEE25", "0011") + tlv("DFEE23", record({.t2 = ";4761=2512101?", .chip = true}))),
         Q_SM_DONE,
         QD_RESULT_SUCCESS,
         "",
         {{"trackdata", ";4761=2512201"}},
         false},
        {"swipe without its record",
         QD_INTERFACE_MSR,
         0x0200,
         std::string(1, '\x08') + bytes(tlv("DFEE25", "0011")),
         Q_SM_ERROR,
         QD_RESULT_DEVICE_ERROR,
         "Missing trackdata from swipe",
         {},
         false},
        {"declined on the card",
         QD_INTERFACE_CONTACT,
         0x6000,
         std::string(1, '\0') + bytes(tlv("DFEE25", "0003")),
         Q_SM_ERROR,
         QD_RESULT_DECLINE,
         "Declined",
         {{"icc", ""}},
         true},
        {"empty reply",
         QD_INTERFACE_CONTACT,
         0x6000,
         "",
         Q_SM_ERROR,
         QD_RESULT_GENERICFAIL,
         "Failed to start transaction: No response from device",
         {},
         true},
        {"reader failure status",
         QD_INTERFACE_CONTACT,
         0x600A,
         "",
         Q_SM_ERROR,
         QD_RESULT_DEVICE_ERROR,
         "Failed to start transaction: Failed / NAK (code 0A)",
         {},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        payment(c.ifaces);
        // The handle's info keeps the chip data of an earlier start and reset() leaves it alone.
        // Without this removal, tags of one case could turn up in the next.
        on_loop(h, [&] { Q_hash_dict_remove(h->info, "icc"); });
        start(neo_flow_emv_start());
        step(reply(0x6000, std::string(1, '\0')));
        // Drops both the card poll and the start request, so that settle() finds nothing but a
        // cancel.
        sent();
        EXPECT_EQ(settle(step(reply(c.status, c.payload))), c.end);
        EXPECT_EQ(h->result, c.code);
        EXPECT_EQ(result("error"), c.error);
        for (const auto &[k, v] : c.want) {
            EXPECT_EQ(k == "icc" ? icc() : result(k.c_str()), v) << k;
        }
        // A failed start must leave no open transaction, whatever the table says, or a later
        // continue would be let through.
        EXPECT_EQ(in_emv(), c.in_emv && c.end == Q_SM_DONE);
    }
    // The tap's chip data: 9F53 added for Mastercard, 9F34 from DF52.
    reset();
    payment(QD_INTERFACE_CONTACTLESS);
    start(neo_flow_emv_start());
    step(reply(0x6000, std::string(1, '\0')));
    step(reply(0x0223, std::string(1, '\x01') + bytes(mc_e1)));
    // Decoded instead of compared as text, so the order of the added tags doesn't matter. For 9F53
    // only its presence is checked.
    bertlv::Items items;
    ASSERT_TRUE(bertlv::decode(icc(), items));
    EXPECT_EQ(value(items, "9F06"), "A0000000041010");
    EXPECT_EQ(value(items, "9F34"), "1E0300");
    EXPECT_NE(value(items, "9F53"), "(none)");
    EXPECT_EQ(value(items, "5F2A"), "0840");
    on_loop(h, [&] { h->load = nullptr; });
    QD_load_destroy(load);
}

// ---- continue, complete, begin ----

TEST_F(NeoFlow, ContinueAndCompleteCarryTheChipData) {
    const std::string start_icc = tlv("9F06", "A0000000031010");
    struct Case {
        const char *name;
        std::string code;
        int end;
        QD_result_t result;
        const char *error;
        bool online, in_emv;
    };
    const Case cases[] = {
        {"go online", "0004", Q_SM_DONE, QD_RESULT_SUCCESS, "", true, true},
        {"approved offline", "0000", Q_SM_DONE, QD_RESULT_SUCCESS, "", false, false},
        {"declined", "0003", Q_SM_ERROR, QD_RESULT_DECLINE, "Declined", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        payment(QD_INTERFACE_CONTACT);
        // Stands in for a finished start: continue picks up the chip data from the handle's info
        // and adds the tags of its own reply to it. That is why the result below is start_icc
        // followed by 9F27, even for a decline.
        on_loop(h, [&] { Q_hash_dict_insert(h->info, "icc", start_icc.c_str()); });
        ASSERT_EQ(start(neo_flow_emv_continue()), Q_SM_WAIT);
        auto f = sent();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].cmd, 0x6011);
        EXPECT_EQ(hex(f[0].payload), "007F7F");
        EXPECT_EQ(step(reply(0x6063)), Q_SM_WAIT);
        EXPECT_EQ(settle(step(reply(0x6000, std::string(1, '\0') +
                                                bytes(tlv("9F27", "80") + tlv("DFEE25", c.code))))),
                  c.end);
        EXPECT_EQ(h->result, c.result);
        EXPECT_EQ(result("error"), c.error);
        // Going online is the one outcome that leaves work to do: the caller is told to ask the
        // host and then to complete, and the transaction stays open for that. An offline approval
        // or a decline closes it.
        EXPECT_EQ(result("needcomplete"), c.online ? "yes" : "");
        EXPECT_EQ(result("goonline"), c.online ? "yes" : "");
        EXPECT_EQ(in_emv(), c.in_emv);
        EXPECT_EQ(icc(), start_icc + tlv("9F27", "80"));
    }

    // Complete online: 01 and the host's 8A/91 in the stored data's order.
    struct Done {
        const char *name;
        bool offline;
        std::string code;
        std::string payload;
        int end;
        QD_result_t result;
        const char *error;
    };
    // Only 91 and 8A are meant for the card, so 9F27 must not show up in the request. 91 stands
    // before 8A here, and the expected payload keeps that order.
    const std::string host = tlv("9F27", "40") + tlv("91", "0102030405060708") + tlv("8A", "3030");
    // The offline case has the same host data stored, yet its payload is a bare 00. A decline at
    // this stage is reported as QD_RESULT_CARDDECLINE, not as the QD_RESULT_DECLINE that start and
    // continue give.
    const Done done[] = {
        {"online approved", false, "0002", "01" + tlv("91", "0102030405060708") + tlv("8A", "3030"),
         Q_SM_DONE, QD_RESULT_SUCCESS, ""},
        {"offline", true, "0000", "00", Q_SM_DONE, QD_RESULT_SUCCESS, ""},
        {"declined by the card", false, "0003", "01" + tlv("91", "0102030405060708") + tlv("8A", "3030"),
         Q_SM_ERROR, QD_RESULT_CARDDECLINE, "Declined"},
    };
    for (const Done &c : done) {
        SCOPED_TRACE(c.name);
        reset();
        payment(QD_INTERFACE_CONTACT);
        Q_hash_multi_u64_insert_str(h->driver_state, NEO_KEY_ICC, host.c_str());
        Q_hash_multi_u64_insert_bool(h->driver_state, NEO_KEY_OFFLINE, c.offline);
        ASSERT_EQ(start(neo_flow_emv_complete()), Q_SM_WAIT);
        auto f = sent();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].cmd, 0x6012);
        EXPECT_EQ(hex(f[0].payload), c.payload);
        EXPECT_EQ(settle(step(reply(0x6000, std::string(1, '\0') +
                                                bytes(tlv("9F27", "40") + tlv("DFEE25", c.code))))),
                  c.end);
        EXPECT_EQ(h->result, c.result);
        EXPECT_EQ(result("error"), c.error);
        // The result holds what the reader answered, without the host's tags and without DFEE25.
        // The transaction is closed however the completion ended.
        EXPECT_EQ(icc(), tlv("9F27", "40"));
        EXPECT_FALSE(in_emv());
    }
    reset();
    payment(QD_INTERFACE_CONTACT);
    // With no chip data stored the flow fails in its very first run. Should a cancel be due,
    // settle() also proves that no 0x6012 was written before it.
    ASSERT_EQ(settle(start(neo_flow_emv_complete())), Q_SM_ERROR);
    EXPECT_EQ(result("error"), "Failed to complete transaction: Missing ICC data");
}

TEST_F(NeoFlow, BeginRunsContinueOnlyWhenTheChipAsks) {
    for (bool needs : {true, false}) {
        SCOPED_TRACE(needs);
        reset();
        payment(QD_INTERFACE_CONTACT);
        start(neo_flow_emv_begin());
        step(reply(0x6000, std::string(1, '\0')));
        sent();
        // One reply ends the start part and, with 0010, sets off the continue in the same run; its
        // request is already in the write buffer when step() returns. With 0002 the flow is done
        // and writes nothing more.
        int r = step(reply(0x6000, std::string(1, '\0') + bytes(tlv("9F06", "A0000000031010") +
                                                                tlv("DFEE25", needs ? "0010" : "0002"))));
        auto f = sent();
        if (needs) {
            EXPECT_EQ(r, Q_SM_WAIT);
            ASSERT_EQ(f.size(), 1u);
            EXPECT_EQ(f[0].cmd, 0x6011);
            // The start part asks for a continue through this key. Begin carries it out itself, so
            // the key must be gone or the caller would run continue a second time.
            EXPECT_EQ(result("needcontinue"), "");
            EXPECT_EQ(step(reply(0x6000, std::string(1, '\0') + bytes(tlv("DFEE25", "0004")))), Q_SM_DONE);
            EXPECT_EQ(result("goonline"), "yes");
        } else {
            EXPECT_EQ(r, Q_SM_DONE);
            EXPECT_TRUE(f.empty());
        }
    }
}

TEST_F(NeoFlow, PaymentSlotsNeedAnOpenTransaction) {
    // No transaction is open on a fresh handle, so all three are refused at once and no flow is
    // set up.
    EXPECT_EQ(h->slots.payment_continue(h, 100, false), QD_RESULT_CANNOTRUN);
    EXPECT_EQ(h->slots.payment_complete(h, "", false), QD_RESULT_CANNOTRUN);
    EXPECT_EQ(h->slots.payment_start_cancel(h), QD_RESULT_CANNOTRUN);
    // The slots put their flow in h->sm. Staying inside one piece of loop work keeps that flow
    // from running on between a call and the check of its description.
    on_loop(h, [&] {
        EXPECT_EQ(h->slots.payment_start(h, QD_TRANTYPE_PURCHASE, 100, false, QD_INTERFACE_CONTACT, 0),
                  QD_RESULT_SUCCESS);
        // A time-out of 0 is not stored as 0 but left out, which lets the start flow fall back to
        // its default of 150 s.
        EXPECT_FALSE(Q_hash_multi_u64_has(h->driver_state, NEO_KEY_TIMEOUT_MS));
        // Set by hand, because no reader has answered the start above. This flag is what the
        // refused calls were missing.
        Q_hash_multi_u64_insert_bool(h->driver_state, NEO_KEY_IN_EMV, true);
        // A return's continue drops the transaction instead.
        Q_hash_multi_u64_insert_uint(h->driver_state, NEO_KEY_TRANTYPE, 6);
        EXPECT_EQ(h->slots.payment_continue(h, 100, false), QD_RESULT_SUCCESS);
        // The slot reports success for a return as well, so the flow's description is the only
        // sign here that it cancels. The same call with type 1 sets up the real continue.
        EXPECT_STREQ(Q_state_machine_descr(h->sm), "EMV cancel");
        Q_hash_multi_u64_insert_uint(h->driver_state, NEO_KEY_TRANTYPE, 1);
        EXPECT_EQ(h->slots.payment_continue(h, 100, false), QD_RESULT_SUCCESS);
        EXPECT_STREQ(Q_state_machine_descr(h->sm), "EMV continue");
    });
}

} // namespace
