// Card data on RBA terminals: the decoders of clear and encrypted card data
// by encryption scheme, the On-Guard layouts, the pole and "13." amount
// texts, the tag items <-> TLV conversion (checked by a BER-TLV reader of
// the test tree), and keyed entry against the simulated terminal over TCP.
#include "rba_card_fixture.h"

#include <cstring>
#include <map>

using namespace rbat;

namespace {

// Runs the general decoder directly on hand-made fields, one row per scheme number and layout. A
// good row yields the masked tracks, a bar and the encrypted blob in e_trackdata, and the scheme
// name, a bar and the id in e_id.
TEST_F(RbaCard, EncryptedSwipeFields) {
    serve();
    struct Case {
        const char *name;
        uint32_t enc;
        // Schemes 2 and 3 put the blob before the colon and the id after it. Scheme 3 puts a track
        // digit and an x before the id: in "BLOB:2xTA1" the 2 picks track 2 and TA1 is the id,
        // while 1 picks track 1 and 0 keeps both. Scheme 5 turns the order round, with the id
        // first and the blob last.
        std::string field, t1, t2;
        bool ok;
        // On success name_key is expected only where track 1 is left out of e_trackdata, because
        // the name would otherwise be lost with it. A failed decode can leave part of its result:
        // the "no id" row still has e_trackdata, so callers must go by the return value and not by
        // the keys.
        std::string trackdata, id, name_key, err;
    } cases[] = {
        {"ferrolatch keeps both tracks", 2, "BLOB:FL1", T1, T2, true, T1 + T2 + "|BLOB", "Ferrolatch|FL1",
         "<absent>", ""},
        {"transarmor track 2", 3, "BLOB:2xTA1", T1, T2, true, T2 + "|BLOB", "TransArmor|TA1", "CARD/TEST",
         ""},
        {"transarmor track 1", 3, "BLOB:1xTA1", T1, T2, true, T1 + "|BLOB", "TransArmor|TA1", "<absent>", ""},
        {"transarmor both", 3, "BLOB:0xTA1", T1, T2, true, T1 + T2 + "|BLOB", "TransArmor|TA1", "<absent>",
         ""},
        {"transarmor indicator not a digit", 3, "BLOB:QxTA1", T1, T2, false, "<absent>", "<absent>",
         "<absent>", "Failed to parse data: Encrypted parse failure"},
        {"tdesdukpt track 2, ferrolatch id", 5, "KSN1:x200:00:BLOB", T1, T2, true, T2 + "|BLOB",
         "Ferrolatch|KSN1", "CARD/TEST", ""},
        {"no tracks", 2, "BLOB:FL1", "", "", false, "<absent>", "<absent>", "<absent>",
         "Missing e_trackdata as part of encrypted data"},
        {"no id", 2, "BLOB:", T1, T2, false, T1 + T2 + "|BLOB", "<absent>", "<absent>",
         "Missing e_id as part of encrypted data"},
        {"none", 1, "BLOB:FL1", T1, T2, false, "<absent>", "<absent>", "<absent>",
         "Failed to parse data: Unsupported encryption type"},
        {"on-guard has its own decoder", 4, "BLOB:FL1", T1, T2, false, "<absent>", "<absent>", "<absent>",
         "Failed to parse data: Encrypted parse failure"},
        {"unknown scheme", 6, "BLOB:FL1", T1, T2, false, "<absent>", "<absent>", "<absent>",
         "Failed to parse data: Encrypted parse failure"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        bool ok = false;
        Dict d = parse_enc(c.enc, c.field, c.t1, c.t2, err, ok);
        // The return value, the text and the keys are checked separately, since a refusal has to
        // show in the first two whatever was stored before it.
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(val(d, "e_trackdata"), c.trackdata);
        EXPECT_EQ(val(d, "e_id"), c.id);
        EXPECT_EQ(val(d, "cardholdername"), c.name_key);
    }
}

// Covers the scheme 4 decoder, which takes either clear fields or a payload of fixed-width and
// counted parts. Swipes carry the payload after a first field and an FS; in the keyed rows it
// stands at the start of the field.
TEST_F(RbaCard, OnGuardLayouts) {
    serve();
    // The encrypted tail of a payload: 1B, the 24-character KSN, then the count 08, which takes
    // ENCDATA1. The closing 0000 lies outside that count and must not turn up in e_trackdata.
    const std::string ic = "1B" + KSN + "08ENCDATA10000";
    struct Case {
        const char *name;
        // Worked header: "4761730010160" holds the first six digits 476173, the last four 0010 and
        // the PAN length 16, so 16 - 10 = 6 zeros fill the middle and the PAN reads
        // 4761730000000010. Eight characters of expiry data follow, then a two-digit name count,
        // as in 09CARD/TEST. Next comes 1B for encrypted data, or 0 for clear tracks with their
        // own two-digit counts: 05ABCDE and 03123 become %BABCDE?;123?.
        std::string field;
        // Picks the layout to expect. For encrypted swipes the form of the masked track depends on
        // the expiry data: 25122010 gives a track 2 form, while eight zeros give a track 1 form,
        // with "/" standing in for an empty name.
        bool swipe;
        // Bit 1 asks for the expiry. Clear keyed data gives expdate only when asked, while
        // encrypted keyed data gives it unasked. The digits are swapped from year-month to
        // month-year, 2512 to 1225, and an expiry of zeros leaves the key out.
        uint64_t verify;
        // Also stands for the outcome: an empty text means the decode must succeed.
        std::string err;
        // Only the keys listed are compared. A value of "<absent>" demands that the key is
        // missing, which the rows with a count past the data use to show that nothing was stored
        // before the refusal.
        std::vector<std::pair<const char *, std::string>> keys;
    } cases[] = {
        {"empty", "", true, 0, "Missing OnGuard account information: Empty", {}},
        {"clear fields",
         "B4761^X^2512" + FSs + "4761=2512" + FSs,
         true,
         0,
         "",
         {{"trackdata", "%B4761^X^2512?;4761=2512?"}}},
        {"clear fields, none there", FSs + FSs, true, 0, "Could not read trackdata", {}},
        {"no payload",
         "X" + FSs,
         true,
         0,
         "OnGuard data format error: Payload data not present or invalid",
         {}},
        {"clear swipe in the payload",
         "X" + FSs + "B4761^CARD^2512",
         true,
         0,
         "",
         {{"trackdata", "%B4761^CARD^2512?"}}},
        {"short header", "X" + FSs + "12345678901234567", true, 0, "failed to read masked data", {}},
        {"pan length unreadable",
         "X" + FSs + "4761730010xx025122010" + "00" + ic,
         true,
         0,
         "failed to determine PAN length",
         {}},
        {"track 2 form",
         "X" + FSs + "4761730010160" + "25122010" + "09CARD/TEST" + ic,
         true,
         0,
         "",
         {{"e_trackdata", ";4761730000000010=25122010?|ENCDATA1"},
          {"cardholdername", "CARD/TEST"},
          {"e_id", "OnGuard|" + KSN}}},
        {"track 1 form, no name",
         "X" + FSs + "4761730010160" + "00000000" + "00" + ic,
         true,
         0,
         "",
         {{"e_trackdata", "%B4761730000000010^/^00000000?|ENCDATA1"}}},
        {"clear tracks after the header",
         "X" + FSs + "4761730010160" + "25122010" + "00" + "0" + "05ABCDE" + "03123",
         true,
         0,
         "",
         {{"trackdata", "%BABCDE?;123?"}}},
        // A byte count longer than what follows must not let the next
        // count be read out of the card data itself.
        {"track 1 count past the data",
         "X" + FSs + "4761730010160" + "25122010" + "00" + "0" + "99" +
             "4761730000000010=2512101000000000000000000000000000000000000000000000000000",
         true,
         0,
         "OnGuard data format error: Payload data not present or invalid",
         {{"trackdata", "<absent>"}}},
        {"name count past the data",
         "X" + FSs + "4761730010160" + "25122010" + "40" + "0" + "05ABCDE",
         true,
         0,
         "OnGuard data format error: Payload data not present or invalid",
         {{"trackdata", "<absent>"}, {"cardholdername", "<absent>"}}},
        {"ic data all zeros",
         "X" + FSs + "4761730010160" + "25122010" + "00" + "1B000",
         true,
         0,
         "Invalid data returned (all 0's). Possible track 1 only read",
         {}},
        {"ic data not B",
         "X" + FSs + "4761730010160" + "25122010" + "00" + "1X0012",
         true,
         0,
         "Invalid IC data format: X",
         {}},
        {"short ksn",
         "X" + FSs + "4761730010160" + "25122010" + "00" + "1BFFFF01",
         true,
         0,
         "Failed to read KSN: invalid length",
         {}},
        {"keyed clear in the payload",
         "4761739001010010=2512",
         false,
         1,
         "",
         {{"account", "4761739001010010"}, {"expdate", "1225"}}},
        {"keyed clear, no expiry asked",
         "4761739001010010=2512",
         false,
         0,
         "",
         {{"account", "4761739001010010"}, {"expdate", "<absent>"}}},
        {"keyed encrypted",
         "4761730010160" + std::string("25120000") + "1B" + KSN + "08ENCKEYED0000",
         false,
         0,
         "",
         {{"e_account", "4761730000000010|ENCKEYED"}, {"expdate", "1225"}, {"e_id", "OnGuard|" + KSN}}},
        {"keyed encrypted, no expiry",
         "4761730010160" + std::string("00000000") + "1B" + KSN + "08ENCKEYED0000",
         false,
         0,
         "",
         {{"expdate", "<absent>"}}},
        {"keyed clear fields",
         "M" + FSs + "4761739001010010=0000" + FSs,
         false,
         1,
         "",
         {{"account", "4761739001010010"}, {"expdate", "<absent>"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        bool ok = false;
        Dict d = onguard(c.field, c.swipe, c.verify, err, ok);
        EXPECT_EQ(ok, c.err.empty());
        EXPECT_EQ(err, c.err);
        // Runs for refused fields too, so a half-filled result is caught along with a wrong text.
        for (const auto &k : c.keys) {
            EXPECT_EQ(val(d, k.first), k.second) << k.first;
        }
    }
}

// Checks two texts built from the same two driver state entries, transaction type and amount: the
// "13." message for the terminal and the pole line for people to read.
TEST_F(RbaCard, AmountAndPoleTexts) {
    serve();
    struct Case {
        // Amounts are in cents and padded to three digits, so 9 becomes 009. A zero amount is sent
        // as 000 for types 3, 4 and 11, but as 123 for types 1 and 9.
        uint64_t type, amount;
        // The firmware number decides the sign of a refund: 500 of type 2 goes out as -500 at
        // 219999 and as 500 from 220000 on. The two rows sit on both sides of that limit, so keep
        // them as a pair.
        uint32_t fw;
        const char *msg;
    } cases[] = {
        {1, 0, 230000, "13.123"},   {3, 0, 230000, "13.000"},  {2, 500, 219999, "13.-500"},
        {2, 500, 220000, "13.500"}, {1, 9, 230000, "13.009"},  {1, 1234, 230000, "13.1234"},
        {4, 0, 230000, "13.000"},   {9, 0, 200000, "13.-123"}, {11, 0, 230000, "13.000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        std::string got;
        on_loop(h, [&] {
            // Set by hand on the device data, so one open handle can stand for several firmware
            // levels.
            QD_dev_rba_data(h)->fw = c.fw;
            Q_hash_multi_u64_insert_uint(h->driver_state, RBA_TRANTYPE, c.type);
            Q_hash_multi_u64_insert_uint(h->driver_state, RBA_AMOUNT, c.amount);
            Q_buf_t *b = Q_buf_create(16);
            EXPECT_TRUE(QD_dev_rba_format_amount_message(h, b));
            // Taken by length, so the comparison covers exactly what was written and needs no
            // terminator in the buffer.
            got.assign(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b));
            Q_buf_destroy(b);
        });
        EXPECT_EQ(got, c.msg);
    }
    // Goes through on_handle, unlike the loop above, because the error text lands in the result
    // dictionary, which has to start empty and be copied out.
    Dict d = on_handle(1, [&] {
        Q_hash_multi_u64_insert_uint(h->driver_state, RBA_TRANTYPE, 0);
        Q_buf_t *b = Q_buf_create(16);
        EXPECT_FALSE(QD_dev_rba_format_amount_message(h, b));
        // A refusal must leave the buffer untouched, or a bare "13." could be sent on.
        EXPECT_EQ(Q_buf_len(b), 0u);
        Q_buf_destroy(b);
        EXPECT_EQ(h->result, QD_RESULT_INVALIDUSE);
    });
    EXPECT_EQ(val(d, "error"), "Failed to determine transaction type");

    struct Pole {
        // Either part may stand alone: a refund of 0 gives just the word, and type 0 with 500
        // gives just $5.00. Type 9 gives no text even with an amount, and neither type nor amount
        // gives none either; both come back as null.
        uint64_t type, amount;
        const char *text;
    } poles[] = {{1, 1234, "PURCHASE $12.34"},
                 {2, 0, "REFUND"},
                 {0, 500, "$5.00"},
                 {9, 500, nullptr},
                 {0, 0, nullptr}};
    for (const Pole &p : poles) {
        on_loop(h, [&] {
            // Both entries are overwritten for each row, since they outlive the row and the
            // amounts from the first table are still there.
            Q_hash_multi_u64_insert_uint(h->driver_state, RBA_TRANTYPE, p.type);
            Q_hash_multi_u64_insert_uint(h->driver_state, RBA_AMOUNT, p.amount);
            char *t = QD_dev_rba_gen_type_amount_message(h);
            // Null is mapped to a marker on both sides, because a std::string must not be built
            // from a null pointer.
            EXPECT_EQ(t != nullptr ? std::string(t) : "<none>", p.text != nullptr ? p.text : "<none>");
            Q_free(t);
        });
    }
}

// An item is a letter and tag, a length in hex, and a type letter with the data, parted by colons.
// T items go into the TLV in the order given; the X item here is dropped.
TEST_F(RbaTags, ItemsBecomeTlvInOrder) {
    serve();
    TagResult r = convert({"T9F02:06:h000000001234", "T5F2A:02:h0840", "X123:02:hFFFF", "T50:04:aVISA"});
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.err;
    EXPECT_EQ(r.err, "");
    // 9F02 06 000000001234, then 5F2A 02 0840, then 50 04 56495341: data of type h is copied as
    // hex digits, and VISA of type a is turned into the hex of its characters.
    EXPECT_EQ(r.tlv, "9F02060000000012345F2A0208405004"
                     "56495341");
    bertlv::Items it = items_of(r.tlv);
    ASSERT_EQ(it.size(), 3u);
    EXPECT_EQ(it[0], (std::pair<std::string, std::string>{"9F02", "000000001234"}));
    EXPECT_EQ(it[2].second, "56495341");

    // Zeros in front of an AID are cut when an A follows them: 00A0000000031010 is eight bytes and
    // comes out as the seven from A0 on. Lower-case hex is raised. In the last row an A stands
    // further in, behind 0B; cutting there would leave just A001, so the value has to stay whole
    // at eight bytes, even though the item says 07.
    struct Aid {
        const char *len, *data, *want;
    } aids[] = {{"07", "00A0000000031010", "A0000000031010"},
                {"07", "0000A0000000031010", "A0000000031010"},
                {"07", "a0000000031010", "A0000000031010"},
                {"05", "B012345678", "B012345678"}, // a RID that does not start with A stays whole
                {"07", "0B0012345678A001", "0B0012345678A001"}};
    for (const Aid &a : aids) {
        TagResult x = convert({std::string("T9F06:") + a.len + ":h" + a.data});
        EXPECT_EQ(bertlv::value(items_of(x.tlv), "9F06"), a.want) << a.data;
    }

    // Lengths are hex and count data bytes: 07 against six bytes is too long, and 1A asks for 26
    // characters where CARDHOLDER has 10. The twenty F digits need 80 bits, so they must be
    // refused as too long and not wrap round to a small number that would pass.
    struct Bad {
        std::string item, err;
    } bad[] = {{"T9F02", "TLV parse failure: Could not read tag name"},
               {"T9F02:06", "TLV parse failure: Could not read tag prefix"},
               {"T9F02:06:h", "TLV parse failure: Could not read tag data"},
               // A length that runs past the item's data, or cannot be read.
               {"T9F02:07:h000000001234", "TLV parse failure: Tag length past the data"},
               {"T5F20:1A:aCARDHOLDER", "TLV parse failure: Tag length past the data"},
               {"D1003:FFFFFFFFFFFFFFFFFFFF:aA", "TLV parse failure: Tag length past the data"},
               {"T9F02::h000000001234", "TLV parse failure: Could not read tag length"},
               {"T9F02:0G:h000000001234", "TLV parse failure: Could not read tag length"}};
    for (const Bad &b : bad) {
        TagResult x = convert({b.item});
        EXPECT_EQ(x.code, QD_RESULT_DEVICE_ERROR) << b.item;
        EXPECT_EQ(x.err, b.err);
    }
    // No data is an error of its own and not an empty TLV.
    TagResult empty = convert({});
    EXPECT_EQ(empty.code, QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(empty.err, "TLV parse failure: No data");
    // An unknown data type and a final FS are passed over.
    TagResult skip = convert({"T9F02:06:x0001", "T82:02:h3C00", ""});
    // The passed-over 9F02 item claims six bytes and holds fewer, yet the conversion succeeds: an
    // unknown type is skipped without its length being held against it.
    EXPECT_EQ(skip.code, QD_RESULT_SUCCESS);
    EXPECT_EQ(skip.tlv, "82023C00");
}

// D items carry what the terminal has to say about the transaction. They end up as the result
// code, an error text, result keys or CVM bits, where T items become TLV.
TEST_F(RbaTags, TerminalDataItems) {
    serve();
    struct Case {
        const char *name;
        std::vector<std::string> items;
        // The tap flag turns the same CDIV reason into a contactless failure instead of a chip
        // one. The quick flag makes a decline in D1003 count as success.
        bool tap, quick;
        QD_result_t code;
        // Unknown values fail with the item and value quoted. Reasons match in either case
        // (acdiv), and h44 is the letter D, so an outcome sent in hex has to be decoded before it
        // is compared.
        std::string err;
    } cases[] = {
        {"declined by card", {"D1003:01:aD"}, false, false, QD_RESULT_CARDDECLINE, "Declined by card"},
        {"quick chip ignores the outcome", {"D1003:01:aD"}, false, true, QD_RESULT_SUCCESS, ""},
        {"approved", {"D1003:01:aA"}, false, false, QD_RESULT_SUCCESS, ""},
        {"unknown outcome", {"D1003:01:aZ"}, false, false, QD_RESULT_GENERICFAIL, "UNKNOWN: D1003 'Z'"},
        {"chip data invalid on a tap",
         {"D1010:04:aCDIV"},
         true,
         false,
         QD_RESULT_FAILURE_CLESS,
         "Card data invalid"},
        {"chip data invalid on a chip",
         {"D1010:04:acdiv"},
         false,
         false,
         QD_RESULT_FAILURE_ICC,
         "Card data invalid"},
        {"expired", {"D1010:04:aCEXP"}, false, false, QD_RESULT_EXPIRED, "Card or application expired"},
        {"unknown reason", {"D1010:03:aXYZ"}, false, false, QD_RESULT_GENERICFAIL, "UNKNOWN: D1010 'XYZ'"},
        {"hex outcome", {"D1003:01:h44"}, false, false, QD_RESULT_CARDDECLINE, "Declined by card"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TagResult r = convert(c.items, false, c.tap, c.quick);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
    }
    TagResult acct = convert({"D1000:01:a1", "D1002:01:a1", "D101D:01:a1", "D101E:01:a2", "DF11:02:h0102"});
    EXPECT_EQ(val(acct.dict, "accounttype"), "savings");
    // Each CVM item adds its bit to the mask instead of replacing it: 2 + 8 + 64 = 74.
    EXPECT_EQ(acct.cvm, 2u | 8u | 64u);
    // Item DF11 is delivered to the host under another tag, 9F5B.
    EXPECT_EQ(bertlv::value(items_of(acct.tlv), "9F5B"), "0102");
    // The quick-chip answer code goes; the language of the card is taken.
    TagResult q = convert({"T8A:02:h5A33", "T9F27:01:h40", "D100E:02:afr"}, false, false, true);
    EXPECT_EQ(bertlv::value(items_of(q.tlv), "8A"), "<absent>");
    EXPECT_EQ(val(q.dict, "language"), "fr");
    // The language is changed on the handle itself as well as reported in the result, so it
    // outlasts this conversion.
    EXPECT_EQ(QD_dev_get_current_language(h), QD_LANG_FR);
}

// With both complete and tap set, the converter fills in what a contactless card leaves out: it
// derives 9F34 from the terminal's CVM items and clears the TVR.
TEST_F(RbaTags, ContactlessCompletion) {
    serve();
    struct Case {
        const char *name;
        std::vector<std::string> items;
        // Online PIN (D101B) counts as entered only with a PIN block in item 99, giving 020300;
        // without one, or with 08 in the third TVR byte, it becomes 1F0302 and pinbypass is set. A
        // 9F34 sent by the terminal wins over a derived one. The TVR is zeroed when present, but
        // not added when missing.
        std::string cvm9f34, tvr, bypass;
    } cases[] = {
        {"online PIN bypassed by the TVR",
         {"D101B:01:a1", "T95:05:h0000080000"},
         "1F0302",
         "0000000000",
         "yes"},
        {"online PIN without a PIN block",
         {"D101B:01:a1", "T95:05:h0000000000"},
         "1F0302",
         "0000000000",
         "yes"},
        {"online PIN",
         {"D101B:01:a1", "T95:05:h0000000000", "T99:08:h1122334455667788"},
         "020300",
         "0000000000",
         "<absent>"},
        {"no CVM items", {"T95:05:h0000000000"}, "3F0000", "0000000000", "<absent>"},
        {"signature", {"D1002:01:a1"}, "1E0300", "<absent>", "<absent>"},
        {"on-device CVM", {"D101D:01:a1"}, "040300", "<absent>", "<absent>"},
        {"kept 9F34", {"T9F34:03:h410302"}, "410302", "<absent>", "<absent>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TagResult r = convert(c.items, true, true);
        // Stops the test here, since decoding the TLV of a failed conversion would only add
        // misleading errors.
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.err;
        bertlv::Items it = items_of(r.tlv);
        EXPECT_EQ(bertlv::value(it, "9F34"), c.cvm9f34);
        EXPECT_EQ(bertlv::value(it, "95"), c.tvr);
        EXPECT_EQ(val(r.dict, "pinbypass"), c.bypass);
    }
    // Mastercard gets its transaction category code; without the tap
    // nothing is completed.
    TagResult mc = convert({"T4F:07:hA0000000041010"}, true, true);
    EXPECT_EQ(bertlv::value(items_of(mc.tlv), "9F53"), "52");
    TagResult chip = convert({"T4F:07:hA0000000041010"}, true, false);
    // Comparing the whole TLV shows that neither 9F34 nor 9F53 was added.
    EXPECT_EQ(chip.tlv, "4F07A0000000041010");
}

// Reaches the swipe decoders by way of tags: FF1E and FF1F bring the masked tracks and FF21 the
// encrypted field, which is decoded by the scheme passed as the last argument.
TEST_F(RbaTags, EncryptedCardDataInTags) {
    serve();
    // The length 10 is 16 in decimal, shorter than either track, and the full track is still
    // expected: a length short of the data is accepted, unlike one past it. The data of FF21 has a
    // colon of its own, so only the first two colons may split the item.
    TagResult r = convert({"TFF1E:10:a" + T1, "TFF1F:10:a" + T2, "TFF21:0A:aBLOB:2xTA1", "T82:02:h3C00"},
                          false, false, false, 3);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.err;
    EXPECT_EQ(val(r.dict, "e_trackdata"), T2 + "|BLOB");
    EXPECT_EQ(val(r.dict, "e_id"), "TransArmor|TA1");
    TagResult bad = convert({"TFF21:04:aBLOB"}, false, false, false, 3);
    EXPECT_EQ(bad.code, QD_RESULT_DEVICE_ERROR);
    // The blob has no colon and id, so the scheme 3 decoder refuses it and its text is passed on
    // unchanged.
    EXPECT_EQ(bad.err, "Failed to parse data: Encrypted parse failure");
    // Card data whose length runs past it is not decoded at all.
    TagResult cut =
        convert({"TFF1E:10:a" + T1, "TFF1F:10:a" + T2, "TFF21:20:aBLOB:2xTA1"}, false, false, false, 3);
    // 20 is 32 in decimal, while BLOB:2xTA1 has ten characters. The missing e_id shows that the
    // length is checked before the decoder gets the data.
    EXPECT_EQ(cut.code, QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(cut.err, "TLV parse failure: Tag length past the data");
    EXPECT_EQ(val(cut.dict, "e_id"), "<absent>");
    // On-Guard data comes as encrypted card data only: clear tracks go.
    TagResult og =
        convert({"DFF1F:10:a4761730010160" + std::string("25122010") + "00" + "1B" + KSN + "08ENCDATA10000"},
                false, false, false, 4);
    EXPECT_EQ(og.code, QD_RESULT_SUCCESS) << og.err;
    // The payload has the same header and encrypted tail as in OnGuardLayouts, here carried in a
    // single item.
    EXPECT_EQ(val(og.dict, "e_id"), "OnGuard|" + KSN);
    EXPECT_EQ(val(og.dict, "trackdata"), "<absent>");
}

// The way back, from TLV to items for the terminal. It needs no handle, so it is a plain test. The
// list names the wanted tags, parted by bars, and a star marks one that must be there.
TEST(RbaTagsToHost, TlvToItems) {
    // Holds 8A with two bytes, 91 with ten and 9F27 with one. 9F27 is not on the list, so it must
    // not appear in the output.
    std::string tlv = "8A023035"
                      "910A00112233445566778899"
                      "9F2701"
                      "80";
    size_t len = 0;
    char err[128] = "";
    char *out = QD_dev_rba_tlv_to_rba_tags(tlv.c_str(), "*8A|91|71|72", &len, err, sizeof err);
    ASSERT_NE(out, nullptr) << err;
    // Lengths stay in hex (0A for ten bytes) and data goes out as type h, even for 3035, which
    // would be readable as characters. The optional 71 and 72 are left out silently.
    EXPECT_EQ(std::string(out), "T8A:02:h3035" + FSs + "T91:0A:h00112233445566778899");
    EXPECT_EQ(len, std::strlen(out));
    Q_free(out);
    EXPECT_EQ(QD_dev_rba_tlv_to_rba_tags(tlv.c_str(), "*71|8A", &len, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "required tag (71) not found");
    EXPECT_EQ(QD_dev_rba_tlv_to_rba_tags(tlv.c_str(), "", &len, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "no tags requested");
    // The TLV announces three bytes and ends there, so it is refused.
    EXPECT_EQ(QD_dev_rba_tlv_to_rba_tags("8A03", "8A", &len, err, sizeof err), nullptr);
    out = QD_dev_rba_tlv_to_rba_tags(tlv.c_str(), "71", &len, err, sizeof err);
    ASSERT_NE(out, nullptr);
    // An optional tag that is missing gives an empty string and not null. Callers have to keep the
    // two apart, and the empty string still has to be freed.
    EXPECT_STREQ(out, "");
    Q_free(out);
}

// Runs a full keyed entry for each encryption setting, checking the result keys as well as the
// messages the terminal received, in order.
TEST_F(RbaKeyed, PerEncryption) {
    struct Case {
        // enc is the terminal's own setting, numbered differently from the scheme numbers used by
        // the decoder tests: 10 leads to TransArmor here and 7 to Ferrolatch.
        const char *name, *enc;
        uint32_t verify;
        // Answers to the driver's own prompts, used in order. The first character is a status, so
        // "0123" is a good answer of 123 and "012345" a zip of 12345.
        std::vector<std::string> inputs;
        // What the terminal is told to ask besides the account: 1 for expiry and cvv, 2 for
        // expiry, 3 for cvv, 4 for neither. TransArmor with verify 3 gets 2 and not 1, because the
        // driver prompts for the cvv itself.
        char configured;
        bool own_cvv;
        // TransArmor reports the expiry even when it was not asked for, while clear entry leaves
        // it empty.
        std::vector<std::pair<const char *, std::string>> keys;
    } cases[] = {
        {"none, expiry asked",
         "0",
         1,
         {},
         '2',
         false,
         {{"account", "4761739001010010"}, {"expdate", "1225"}}},
        {"none, expiry not asked",
         "0",
         0,
         {},
         '4',
         false,
         {{"account", "4761739001010010"}, {"expdate", ""}}},
        {"transarmor asks its own cvv",
         "10",
         3,
         {"0123"},
         '2',
         true,
         {{"e_account", "476173******0010|TAKEYED01"},
          {"e_id", "TransArmor|TA7788"},
          {"expdate", "1225"},
          {"cv", "123"}}},
        {"transarmor keeps the expiry unasked", "10", 0, {}, '4', false, {{"expdate", "1225"}}},
        {"ferrolatch lets the terminal ask",
         "7",
         3,
         {},
         '1',
         false,
         {{"e_datafieldmasked", "476173******0010"},
          {"e_datafield", "ENCKEYED01"},
          {"e_id", "Ferrolatch|FL123456"},
          {"e_datafieldfmt", "account|expdate|cv"},
          {"cv", ""}}},
        {"on-guard",
         "2",
         2,
         {},
         '3',
         false,
         {{"e_account", "4761730000000010|ENCKEYED"}, {"e_id", "OnGuard|" + KSN}, {"expdate", "1225"}}},
        {"tdesdukpt",
         "11",
         5,
         {"012345"},
         '2',
         false,
         {{"e_datafieldmasked", "476173******0010"},
          {"e_datafield", "ENCTDES"},
          {"e_id", "Ferrolatch|KSN0001"},
          {"e_datafieldfmt", "ingenico_track"},
          {"expdate", "1225"},
          {"zip", "12345"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open_with(c.enc, [&](rba::Profile &p) { p.card.inputs = c.inputs; });
        // Taken after opening, so the messages sent while opening do not count in the order check.
        size_t mark = term->received().size();
        Calls::Call k = keyed(c.verify);
        EXPECT_EQ(k.code, QD_RESULT_SUCCESS) << k.error << log();
        for (const auto &kv : c.keys) {
            EXPECT_EQ(value_of(k, kv.first), kv.second) << kv.first;
        }
        std::vector<std::string> got = received_from(mark);
        std::string why;
        // On-Guard entry is requested with message 87, the other settings with 23.
        std::string req = c.enc == std::string("2") ? "87." : "23.";
        // The pole text comes first, then the prompt setting, the reset and the request. The
        // setting has to precede the request, or the terminal would ask by its old value.
        EXPECT_TRUE(in_order(got,
                             {"28.90000120PURCHASE $12.34",
                              std::string("60.0007") + gs() + "0029" + gs() + c.configured, "00.0000",
                              req + fs() + "VQCCOD.K3Z" + fs() + "1" + fs() + "H"},
                             &why))
            << why;
        // Compared both ways: the driver's cvv prompt must be sent where it is expected and must
        // not be sent elsewhere.
        EXPECT_EQ(term->count_received("21.00304155" + fs() + "%z%m3%M4") > 0, c.own_cvv);
    }
}

// Each row spoils one step of an entry without encryption and names the code and exact text the
// caller gets.
TEST_F(RbaKeyed, Failures) {
    struct Case {
        const char *name;
        // Prompt answers again start with a status: the long zip is a 0 and sixteen characters,
        // "1" is a cancel, and "0" is a good status with nothing typed, which is refused as a
        // missing cvv.
        std::function<void(rba::Profile &)> edit;
        uint32_t verify;
        QD_result_t code;
        const char *error;
    } cases[] = {
        {"status 5", [](rba::Profile &p) { p.card.keyed_status = '5'; }, 0, QD_RESULT_DECLINE, "Declined"},
        {"canceled", [](rba::Profile &p) { p.card.keyed_status = '2'; }, 0, QD_RESULT_CANCEL, "Canceled"},
        {"zip of 16 characters", [](rba::Profile &p) { p.card.inputs = {"01234567890123456"}; }, 4,
         QD_RESULT_DEVICE_ERROR, "Could not determine zipcode"},
        {"zip canceled", [](rba::Profile &p) { p.card.inputs = {"1"}; }, 4, QD_RESULT_CANCEL, "Canceled"},
        {"cvv empty", [](rba::Profile &p) { p.card.inputs = {"0"}; }, 2, QD_RESULT_DEVICE_ERROR,
         "Could not determine cv"},
        {"configuration refused", [](rba::Profile &p) { p.config_write_status = '9'; }, 0,
         QD_RESULT_DEVICE_ERROR, "Could not configure device for keyed entry"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open_with("0");
        // Edited after opening, so the refusal meets the keyed entry and not the configuration
        // done while opening.
        term->edit(c.edit);
        Calls::Call k = keyed(c.verify);
        EXPECT_EQ(k.code, c.code);
        EXPECT_EQ(k.error, c.error);
    }
}

// A late answer of the reset reaching the account wait is not the entry:
// it is dropped and the card entry still ends with the account.
TEST_F(RbaKeyed, LateMessageIsDropped) {
    open_with("0");
    rba::Fault stray;
    // Sent by the terminal when it gets the 23 request, so it arrives while the driver is waiting
    // for the account.
    stray.stray = "00.0000";
    term->fault("23", stray);
    Calls::Call k = keyed(0);
    EXPECT_EQ(k.code, QD_RESULT_SUCCESS) << k.error;
    EXPECT_EQ(value_of(k, "account"), "4761739001010010");
    // Success alone would also be seen if the stray message had never arrived; the log line proves
    // that it was received and dropped.
    EXPECT_NE(log().find("Received unexpected response type '0'"), std::string::npos);
}

} // namespace
