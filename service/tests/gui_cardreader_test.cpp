/* Keyboard card-reader text: one table of synthetic reader records. */
#include "gui/card_reader_text.h"
#include "gui/operator_dialog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using ordanel_gui::CardKeys;
using ordanel_gui::padLength8;
using ordanel_gui::parseKeyboardData;

namespace {

// Checks the keyboard card-reader parser against made-up records. Small helpers build the text,
// and the record builder works out its length header from the body, so a row can spoil one field
// while the header still agrees. The first test runs a table of texts through the parser and
// compares the full set of keys; hex text that does not decode is expected back whole under
// "trackdata". The last test sends some of the same texts through the dialog's static functions,
// which fill a dictionary, and copies that into the same key type to compare.
std::string hex_byte(unsigned v) {
    char b[3];
    // The mask keeps the value to two digits, which with the ending null just fill the buffer:
    // 0x1FF gives "FF".
    std::snprintf(b, sizeof b, "%02X", v & 0xffu);
    return b;
}

/* Each character as its code in hex. */
std::string hex_chars(const std::string &s) {
    std::string out;
    for (unsigned char c : s)
        out += hex_byte(c);
    return out;
}

std::string filler(char c, size_t n) {
    return std::string(n, c);
}

/* A hex record: "02", the length bytes (what follows the header, as the
 * reader counts it), the card type, then body from character 8 on. */
std::string record(const std::string &type, const std::string &body) {
    // The 8 is "02", two length bytes and the type, at two characters each.
    const size_t total = 8 + body.size();
    // A body under 4 characters would wrap this unsigned subtraction. The type 00 body has 135
    // characters, so total is 143 and len is 131.
    const size_t len = total - 12;
    // The length goes low byte first: 131 is written "8300".
    return "02" + hex_byte(len % 256) + hex_byte(len / 256) + type + body;
}

const std::string kKsn = "FFFF9876543210E00001";
const std::string kHash = filler('D', 40);
const std::string kMasked2 = ";411111******1111=?"; /* 19 characters */

std::string pipe_text(const std::string &e1, const std::string &e2) {
    // Counting the bar-separated fields from 0, the encrypted tracks are fields 2 and 3 and the
    // key serial is field 9. An empty track keeps its bars, so the later fields do not move.
    return "%B4111********1111^TEST/CARD^3012?|0600|" + e1 + "|" + e2 + "||||0000000||" + kKsn +
           "|1A2B||90A0";
}

/* Type "00": track 2 only (19 characters), one block, one hash, the key serial. */
std::string hex00_body() {
    // The 48 block characters follow from the 19 masked ones: 19 rounds up to 24 bytes, two hex
    // digits each. Changing the length of kMasked2 means changing the length byte and the block
    // too.
    return "00" + hex_byte(0) + hex_byte(19) + hex_byte(0) + kMasked2 + filler('E', 48) + kHash + kKsn;
}

/* Keyed block: F, N = 16 (32 characters), a hash, the optional fields, the id. */
std::string keyed(unsigned f, const std::string &fields, const std::string &id = kKsn) {
    // The rows below show the bits of f: 4 announces an expiry, 2 a street and 1 a zip, in that
    // order, each as a length byte and then its characters in hex. The expected expiry has its
    // halves swapped, "3012" becoming "1230".
    return record("85", "00000000" + hex_byte(f) + hex_byte(16) + filler('B', 32) + kHash + fields + id);
}

struct Case {
    const char *name;
    std::string text;
    CardKeys want;
};

} // namespace

TEST(CardReaderText, ParsesEachReaderFormat) {
    const std::string block16 = filler('B', 32);
    // The lengths of m1 and m2 are repeated by hand as length bytes in the type 80 rows. They also
    // set the block sizes there: 7 rounds up to 8 bytes (16 characters), 11 to 16 bytes (32
    // characters).
    const std::string m1 = "%B41^X?";     /* 7 characters */
    const std::string m2 = ";4111=3012?"; /* 11 characters */
    const std::string hex00 = record("00", hex00_body());
    const std::string base64 = "<E1234567%B4111********1111^TEST/CARD^3012?|QUJD|REVG|"
                               ";4111********1111=3012?|R0hJ|SktM|01|||S1NOMTIz|>";
    const std::string plain = "%B4111111111111111^TEST/CARD^30121010000000000000?;4111111111111111="
                              "30121010000000000000?";
    const std::vector<Case> cases = {
        {"pipe, both tracks",
         pipe_text("AAAA1111", "BBBB2222"),
         {{"e_trackdata", "AAAA1111|BBBB2222"}, {"e_id", "Ferrolatch|" + kKsn}}},
        {"pipe, second track only",
         pipe_text("", "BBBB2222"),
         {{"e_trackdata", "BBBB2222"}, {"e_id", "Ferrolatch|" + kKsn}}},
        {"pipe, no track", pipe_text("", ""), {{"e_trackdata", ""}, {"e_id", "Ferrolatch|" + kKsn}}},
        {"hex 00, track 2 of 19", hex00, {{"e_trackdata", filler('E', 48)}, {"e_id", "Ferrolatch|" + kKsn}}},
        {"hex 80 without encryption",
         record("80",
                "00" + hex_byte(7) + hex_byte(11) + hex_byte(0) + hex_byte(0x03) + hex_byte(0x00) + m1 + m2),
         {{"trackdata", m1 + m2}}},
        {"hex 80 with two encrypted tracks, serial and key serial",
         record("80", "00" + hex_byte(7) + hex_byte(11) + hex_byte(0) + hex_byte(0x83) + hex_byte(0x9B) + m1 +
                          m2 + filler('1', 16) + filler('2', 32) + kHash + kHash + filler('9', 20) + kKsn),
         {{"e_trackdata", filler('1', 16) + "|" + filler('2', 32)}, {"e_id", "Ferrolatch|" + kKsn}}},
        {"keyed, F = 0",
         keyed(0, ""),
         {{"e_datafield", block16}, {"e_datafieldfmt", "account=null=cv"}, {"e_id", kKsn}}},
        {"keyed, F = 7",
         keyed(7, hex_byte(4) + hex_chars("3012") + hex_byte(6) + hex_chars("1 Elm.") + hex_byte(5) +
                      hex_chars("12345")),
         {{"e_datafield", block16},
          {"e_datafieldfmt", "account=null=cv"},
          {"e_id", kKsn},
          {"expdate", "1230"},
          {"street", "1 Elm."},
          {"zip", "12345"}}},
        {"keyed, expiry of length 3 is passed over",
         keyed(5, hex_byte(3) + hex_chars("301") + hex_byte(5) + hex_chars("12345")),
         {{"e_datafield", block16}, {"e_datafieldfmt", "account=null=cv"}, {"e_id", kKsn}, {"zip", "12345"}}},
        {"keyed, flag byte not hex",
         record("85", "00000000G0" + hex_byte(16) + block16 + kHash + kKsn),
         {{"trackdata", record("85", "00000000G0" + hex_byte(16) + block16 + kHash + kKsn)}}},
        {"hex, wrong total length", hex00 + "0", {{"trackdata", hex00 + "0"}}},
        /* Records whose own lengths run past the text: the header's total
         * agrees with the text, the fields do not fit. */
        {"hex 00, key serial cut short",
         record("00", hex00_body().substr(0, hex00_body().size() - 8)),
         {{"trackdata", record("00", hex00_body().substr(0, hex00_body().size() - 8))}}},
        {"hex 80, track longer than the record",
         record("80",
                "00" + hex_byte(7) + hex_byte(200) + hex_byte(0) + hex_byte(0x03) + hex_byte(0x00) + m1 + m2),
         {{"trackdata", record("80", "00" + hex_byte(7) + hex_byte(200) + hex_byte(0) + hex_byte(0x03) +
                                         hex_byte(0x00) + m1 + m2)}}},
        {"keyed, zip longer than the record",
         keyed(1, hex_byte(40) + hex_chars("12345"), ""),
         {{"trackdata", keyed(1, hex_byte(40) + hex_chars("12345"), "")}}},
        {"keyed, key serial missing", keyed(0, "", "FFFF"), {{"trackdata", keyed(0, "", "FFFF")}}},
        {"Base64 frame", base64, {{"e_trackdata", "QUJD|R0hJ"}, {"e_id", "Voltage|S1NOMTIz"}}},
        {"plain track text", plain, {{"trackdata", plain}}},
    };
    for (const Case &c : cases) {
        // Failed expectations do not stop the loop, so the trace tells which row each one belongs
        // to.
        SCOPED_TRACE(c.name);
        // The whole set is compared, so an unexpected extra key fails as much as a missing one.
        EXPECT_EQ(parseKeyboardData(c.text), c.want);
    }
}

TEST(CardReaderText, PadLength8RoundsUpToBlocks) {
    // Zero stays zero and an exact multiple is not raised; 9 is the first length to need a second
    // block.
    const std::pair<size_t, size_t> cases[] = {{0, 0}, {1, 8}, {8, 8}, {9, 16}};
    for (auto [n, want] : cases)
        EXPECT_EQ(padLength8(n), want) << n;
}

// The dialog's parsers store into the entered-data dictionary: a format that
// does not fit stores nothing, and the swipe branch reads the type it is given.
TEST(CardReaderText, DialogParsersStoreIntoTheEnteredData) {
    auto text = [](const std::string &s) {
        return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
    };
    // Uses up the dictionary: it is destroyed once its entries are copied, so each block below
    // creates a new one and must not touch d after this call.
    auto keys = [](Q_hash_dict_t *d) {
        CardKeys out;
        for (size_t i = 0; i < Q_hash_dict_count(d); i++)
            out[Q_hash_dict_key_at(d, i)] = Q_hash_dict_value_at(d, i);
        Q_hash_dict_destroy(d);
        return out;
    };
    const std::string pipe = pipe_text("AA11", "BB22");
    const CardKeys pipe_keys = {{"e_trackdata", "AA11|BB22"}, {"e_id", "Ferrolatch|" + kKsn}};

    Q_hash_dict_t *d = Q_hash_dict_create(8, 75, 0);
    OperatorDialog::parseKeyboardData(text(pipe), d);
    EXPECT_EQ(keys(d), pipe_keys);

    d = Q_hash_dict_create(8, 75, 0);
    // One dictionary goes through both refusals and then the match, so a stray key stored by a
    // refusing parser would show up in the comparison.
    EXPECT_FALSE(OperatorDialog::parseKBDHeartland(text(pipe), d));
    EXPECT_FALSE(OperatorDialog::parseKBDIDTechHexEnc(text(pipe), d));
    EXPECT_TRUE(OperatorDialog::parseKBDIDTechPipe(text(pipe), d));
    EXPECT_EQ(keys(d), pipe_keys);

    d = Q_hash_dict_create(8, 75, 0);
    // The type is passed as a number, apart from the text, though the text still carries its full
    // header. The result must equal the hex 00 row of the table.
    EXPECT_TRUE(OperatorDialog::parseKBDIDTechHexEncSwipe(text(record("00", hex00_body())), 0x00, d));
    EXPECT_EQ(keys(d), (CardKeys{{"e_trackdata", filler('E', 48)}, {"e_id", "Ferrolatch|" + kKsn}}));
    EXPECT_EQ(OperatorDialog::padLength8(9), 16u);
}
