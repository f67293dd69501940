// The card data of a CROS reader's check-card result: the reader's result
// byte, the expiry, the account data of a keyed entry, and the swipe record
// with every field it can lack.
#include "cros_fixture.h"

#include <corlane/codec.h>

namespace {

using crost::Calls;
using crost::CrosTerm;

// Builds one BER-TLV element: the tag's hex digits become bytes two at a time ("DF41" gives DF
// 41), then come the length and the value.
std::string tlv(const std::string &tag, const std::string &v) {
    std::string t;
    for (size_t i = 0; i + 1 < tag.size(); i += 2) {
        t += static_cast<char>(std::stoi(tag.substr(i, 2), nullptr, 16));
    }
    // Lengths up to 127 take one byte, up to 255 a leading 0x81, above that 0x82 and two bytes. A
    // full record is 179 bytes, so its length goes out as 81 B3. The low length byte is added by
    // the return statement in each form.
    if (v.size() > 0xFF) {
        t += '\x82';
        t += static_cast<char>(v.size() >> 8);
    } else if (v.size() > 0x7F) {
        t += '\x81';
    }
    return t + static_cast<char>(v.size() & 0xFF) + v;
}

// The padding counts: the name field takes 26 bytes in the record, and the expected track 1
// repeats it with its spaces.
const std::string NAME = "TEST/CARD                 "; // 26 bytes

// A swipe record with the fields its bitmap names, cut to cut bytes
// before its CRC-8.
std::string record(unsigned bits, size_t cut = std::string::npos) {
    // Five filler bytes come before the two bitmap bytes, so the bitmap sits at offsets 5 and 6
    // and the first optional field at 7.
    std::string b(5, '\x01');
    b += static_cast<char>(bits >> 8);
    b += static_cast<char>(bits & 0xFF);
    if (bits & 0x8000) {
        b += std::string(2, '\0');
    }
    if (bits & 0x4000) {
        // 0x10 is the digit count, 16; the BCD bytes give the first six digits 476173 and the last
        // four 0010. The explicit length 6 keeps the embedded zero byte, which would otherwise end
        // the literal.
        b += std::string("\x10\x47\x61\x73\x00\x10", 6);
    }
    if (bits & 0x2000) {
        b += "\x25\x12";
    }
    if (bits & 0x1000) {
        b += NAME;
    }
    if (bits & 0x800) {
        // Service code 101 with an F nibble as padding.
        b += "\x10\x1F";
    }
    if (bits & 0x400) {
        // 0x14 counts 20 hex digits, the ten bytes that follow. They come back as the tail of
        // e_id.
        b += std::string("\x14\xFF\xFF\x98\x76\x54\x32\x10\xE0\x00\x01", 11);
    }
    if (bits & 0x200) {
        b += '\0' + std::string(80, '\xAA');
    }
    if (bits & 0x100) {
        b += '\0' + std::string(40, '\xBB');
    }
    b = b.substr(0, cut);
    // The CRC is taken after the cut, so a shortened record still passes the CRC check and fails
    // on the field it lacks.
    b += static_cast<char>(Q_mem_calc_crc8_ccitt(reinterpret_cast<const uint8_t *>(b.data()), b.size()));
    return b;
}

// Sets the eight bits that record() has a field for; the low bitmap byte stays zero.
constexpr unsigned ALL = 0xFF00;

class CrosCard : public CrosTerm {
  protected:
    struct Got {
        int status;
        QD_result_t code;
        std::string error, trackdata, id, expdate, fmt;
    };
    // Runs the card data parser directly on one buffer, without a reader exchange, and copies out
    // what it left in the handle.
    Got card(const std::string &data) {
        Got g{};
        on_loop(h, [&] {
            // The handle is shared by the cases of a test, so the old dictionary and result code
            // go first; otherwise an error or track data from the previous case could satisfy the
            // next one.
            Q_hash_dict_destroy(h->result_dict);
            h->result_dict = nullptr;
            h->result = QD_RESULT_SUCCESS;
            g.status = QD_cros_card_data(h, reinterpret_cast<const uint8_t *>(data.data()), data.size());
            g.code = h->result;
            Q_hash_dict_t *r = h->result_dict;
            g.error = Q_hash_dict_get_def(r, "error", "");
            g.trackdata = Q_hash_dict_get_def(r, "e_trackdata", "");
            g.id = Q_hash_dict_get_def(r, "e_id", "");
            g.expdate = Q_hash_dict_get_def(r, "expdate", "");
            g.fmt = Q_hash_dict_get_def(r, "e_datafieldfmt", "");
        });
        return g;
    }
};

TEST_F(CrosCard, SwipeRecordBothTracks) {
    serve();
    Got g = card(tlv("5F24", "\x25\x12\x31") + tlv("DF41", record(ALL)));
    EXPECT_EQ(g.status, Q_SM_DONE) << g.error;
    // The tag holds YYMMDD, 251231, while expdate is MMYY, hence 1225.
    EXPECT_EQ(g.expdate, "1225");
    EXPECT_EQ(g.id, "Ferrolatch|FFFF9876543210E00001");
    // Masked track 1 and track 2 come first, both ending in 2512101 (expiry 2512, service code
    // 101), then the encrypted tracks in hex: 80 bytes of AA make 160 characters, 40 bytes of BB
    // make 80.
    std::string want = "%B476173******0010^" + NAME + "^2512101?" + ";476173******0010=2512101?" + "|" +
                       std::string(160, 'A') + "|" + std::string(80, 'B');
    EXPECT_EQ(g.trackdata, want);
    // The track data stay out of the log.
    EXPECT_EQ(log().find("476173"), std::string::npos);
}

TEST_F(CrosCard, SwipeRecordFaults) {
    serve();
    // Replacing only the last byte breaks the CRC and leaves the fields whole. The cut lengths add
    // up field sizes: 9 bytes up to the PAN, then 6, 2, 26, 2 and 11, so a further 40 ends inside
    // the 81 bytes of track 1.
    std::string full = record(ALL);
    struct Case {
        std::string data;
        const char *error;
    } cases[] = {
        {tlv("5F24", "\x25\x12\x31"), "swipe data tag missing entirely"},
        {tlv("DF41", full.substr(0, full.size() - 1) + '\x00'), "swipe data fails internal CRC check"},
        {tlv("DF41", record(ALL, 6)), "swipe data missing field bitmap"},
        {tlv("DF41", record(0xFC00)), "swipe data no track1 or track2"},
        {tlv("DF41", record(ALL & ~0x4000u)), "swipe data missing masked PAN"},
        {tlv("DF41", record(ALL & ~0x2000u)), "swipe data missing expiration date"},
        {tlv("DF41", record(ALL & ~0x1000u)), "swipe data missing cardholder name"},
        {tlv("DF41", record(ALL & ~0x800u)), "swipe data missing service code"},
        {tlv("DF41", record(ALL & ~0x400u)), "swipe data missing KSN"},
        {tlv("DF41", record(ALL, 9 + 6 + 2 + 26 + 2 + 11 + 40)),
         "encrypted track 1 data missing or truncated"},
        {tlv("DF41", record(ALL, 9 + 6 + 2 + 26 + 2 + 11 + 81 + 20)),
         "encrypted track 2 data missing or truncated"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        Got g = card(c.data);
        EXPECT_EQ(g.status, Q_SM_ERROR);
        EXPECT_EQ(g.code, QD_RESULT_BADREAD);
        EXPECT_EQ(g.error, c.error);
        // A failed read must not leave partly built track data in the result.
        EXPECT_EQ(g.trackdata, "");
    }
    // Track 2 alone needs no name.
    Got t2 = card(tlv("DF41", record(0xEF00 & ~0x1200u)));
    // 0xEF00 & ~0x1200 is 0xED00: name and track 1 are both absent, and the result holds just the
    // track 2 parts.
    EXPECT_EQ(t2.status, Q_SM_DONE) << t2.error;
    EXPECT_EQ(t2.trackdata, ";476173******0010=2512101?|" + std::string(80, 'B'));
}

// The reader's result byte and its device error end the card read before
// the swipe record is looked at; a keyed entry ends it without one.
TEST_F(CrosCard, ResultBytes) {
    serve();
    // The keyed entry row has no DF41 element, so its success shows that the swipe check was not
    // reached; that check would report the missing tag.
    struct Case {
        std::string data;
        int status;
        QD_result_t code;
        const char *error, *fmt;
    } cases[] = {
        {tlv("DF50", "\x04") + tlv("C9", "\x12\x34"), Q_SM_DONE, QD_RESULT_SUCCESS, "", "account"},
        {tlv("DF50", "\xF9"), Q_SM_ERROR, QD_RESULT_GENERICFAIL, "Keyed entry error", ""},
        {tlv("DF50", "\xFE"), Q_SM_ERROR, QD_RESULT_BADREAD, "Bad swipe", ""},
        {tlv("DF50", "\xFF"), Q_SM_ERROR, QD_RESULT_FAILURE_ICC, "Not ICC card inserted", ""},
        {tlv("DF822D", "\x01") + tlv("DF41", record(ALL)), Q_SM_ERROR, QD_RESULT_DEVICE_ERROR,
         "Device error while waiting for card data", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        Got g = card(c.data);
        EXPECT_EQ(g.status, c.status);
        EXPECT_EQ(g.code, c.code);
        EXPECT_EQ(g.error, c.error);
        EXPECT_EQ(g.fmt, c.fmt);
    }
}

} // namespace
