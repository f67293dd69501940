// The XPI driver's stripe, keyed and PIN entry and the encrypted card data
// of TRA terminals, against termsim's XPI terminal over loopback TCP (and
// a pseudo-terminal) on the manual clock.
#include "xpi_fixture.h"

#include <corlane/codec.h>

using namespace xpit;

namespace {

// A stripe-only card's tracks.
const std::string STRIPE1 = "%B4761739001010010^CARD/TEST^29121010000000000000000?";
// Doubles as the masked half expected from an encrypting terminal: there e_trackdata is this text,
// a bar, then the ciphertext.
const std::string STRIPE2 = ";4761739001010010=29121010000000000?";

// Sets the kind alone and leaves the other fields at tsx::Card's defaults; tests that need an
// entry_code or a removal_ms set it on the result.
tsx::Card card(const std::string &kind) {
    tsx::Card c;
    c.kind = kind;
    return c;
}

// An "E07" answer's text after its command: code 0, kind 8, the key id,
// data kind 2, and payload as Base64.
std::string e07(const std::string &payload, const std::string &kinds = "0008") {
    // The payload goes in by pointer and size because it holds zero bytes, which would end a C
    // string early. The encoder allocates its result, so the text is copied into t before Q_free.
    char *b64 = Q_bincodec_encode_alloc(Q_BINCODEC_BASE64, payload.data(), payload.size(), 0);
    std::string t = kinds + "KEY1" + fs() + "02" + fs() + b64;
    Q_free(b64);
    return t;
}

// Wraps TLV items in the payload header: four format bytes, then the items' length in two bytes,
// high byte first. DF905203414243 is 7 bytes, so it is sent as 02 00 00 00, 00 07, then the items.
// The length field limits the items to 65535 bytes.
std::string items(const std::string &hex_items) {
    std::string b = bin(hex_items);
    return bin("02000000") +
           std::string{static_cast<char>(b.size() >> 8), static_cast<char>(b.size() & 0xff)} + b;
}

// Each helper starts one operation on h through run() and returns its Call, from which a test
// reads the result code, the error text and, with value_of, the values. The tests call open_with
// first, which sets the simulated terminal's profile.
class XpiCard : public XpiSim {
  protected:
    // The amount shows up on the wire: the default 1234 is what the Swipe test finds after the
    // separator in S20000. A test that needs another value than 1 for the fifth argument makes the
    // call itself.
    Calls::Call swipe(uint64_t amount = 1234) {
        return run([&](Calls &c) {
            return QD_dev_payment_start(h, 1, amount, false, 1, -1, nullptr, nullptr, Calls::cb, &c);
        });
    }
    // verify is a set of bits. With 2 the S16 request carries "10" instead of "00" and the result
    // has a cv; 4 adds the ZIP prompt after the card entry.
    Calls::Call keyed(uint32_t verify) {
        return run([&](Calls &c) { return QD_dev_keyed(h, 1, 1000, verify, Calls::cb, &c); });
    }
    // Types 1, 2 and 4 go out as a Z62 request, type 3 as a Z52 prompt that needs no account, and
    // type 0 is refused.
    Calls::Call pin(const char *account, int type) {
        return run([&](Calls &c) { return QD_dev_pin(h, account, type, Calls::cb, &c); });
    }
};

// A swipe with and without an amount; a tap read as a stripe says so.
TEST_F(XpiCard, Swipe) {
    // The cards are used up in order, one per entry, so the first operation meets the swipe and
    // the second the tap.
    open_with(Kind::PTY, [](tsx::Profile &p) { p.cards = {card("swipe"), card("tap")}; });
    // Marks how much the terminal has received so far, so that received_from leaves out the
    // commands sent while opening.
    size_t before = term->received().size();
    Calls::Call s = swipe();
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error << log();
    // The whole list is compared, so an extra command would fail the test as well as a wrong one.
    EXPECT_EQ(received_from(before), (std::vector<std::string>{"S20000" + fs() + "1234"}));
    EXPECT_EQ(value_of(s, "trackdata"), STRIPE1 + STRIPE2);
    EXPECT_EQ(value_of(s, "rfid"), "");
    EXPECT_EQ(log().find("4761739001010010"), std::string::npos);

    before = term->received().size();
    s = run([&](Calls &c) { return QD_dev_nonfinancial_swipe(h, Calls::cb, &c); });
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error;
    EXPECT_EQ(received_from(before), (std::vector<std::string>{"S20000"}));
    EXPECT_EQ(value_of(s, "rfid"), "yes");
}

// A card the customer leaves in the reader: the removal is answered when
// it is taken, so a card left longer than the driver waits times it out.
TEST_F(XpiCard, CardLeftInTheReader) {
    open_with(Kind::TCP, [](tsx::Profile &p) {
        p.cards = {card("chip")};
        // Ten minutes, well beyond the 150001 ms the clock is moved below, so the terminal cannot
        // answer the removal before the driver gives up.
        p.cards[0].removal_ms = 600000;
    });
    ASSERT_EQ(swipe().code, QD_RESULT_SUCCESS) << log();
    Calls c;
    // Started directly and not through run(), because the clock has to move while the operation is
    // still pending; settle then collects its result.
    ASSERT_EQ(QD_dev_remove_card(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    // The clock moves once the driver has read the terminal's ACK of I02.
    ASSERT_TRUE(answer_read("I02")) << log();
    Q_clock_advance_ms(150001);
    Calls::Call r = settle(c, 5000);
    EXPECT_EQ(r.code, QD_RESULT_TIMEOUT) << r.error << log();

    // Taken in time, the removal is answered then.
    term->edit([](tsx::Profile &p) {
        // Replaces the card list, so the next swipe gets a card that is taken after 300 ms.
        p.cards = {card("chip")};
        p.cards[0].removal_ms = 300;
    });
    ASSERT_EQ(swipe().code, QD_RESULT_SUCCESS) << log();
    Calls::Call taken = run([&](Calls &k) { return QD_dev_remove_card(h, Calls::cb, &k); });
    EXPECT_EQ(taken.code, QD_RESULT_SUCCESS) << taken.error << log();
}

TEST_F(XpiCard, SwipeCodes) {
    // Each row pairs the code the terminal reports for the entry with what the caller gets. Code 7
    // has no text of its own and takes the fallback, which prints the number.
    struct {
        int code;
        QD_result_t result;
        const char *error;
    } cases[] = {{1, QD_RESULT_BADREAD, "Bad read"},
                 {2, QD_RESULT_TIMEOUT, "Timeout"},
                 {3, QD_RESULT_CANCEL, "Canceled"},
                 {7, QD_RESULT_DEVICE_ERROR, "Unknown response code (7)"}};
    open_with(Kind::TCP);
    for (const auto &k : cases) {
        // A fresh card per row on the same open connection, so each row after the first also shows
        // that the driver still works after a failed swipe.
        term->edit([&](tsx::Profile &p) {
            tsx::Card c = card("swipe");
            c.entry_code = k.code;
            p.cards = {c};
        });
        Calls::Call s = swipe();
        EXPECT_EQ(s.code, k.result) << k.code;
        EXPECT_EQ(s.error, k.error);
    }
}

// Keyed entry with its CVV and, when asked, the ZIP code.
TEST_F(XpiCard, KeyedWithCvvAndZip) {
    open_with(Kind::TCP, [](tsx::Profile &p) {
        p.cards = {card("keyed"), card("keyed")};
        // The two literals join into one answer, 0000002134. The driver drops the first five
        // characters and reports the rest, 02134, as the ZIP.
        p.prompts["Z52"] = {"00000"
                            "02134"};
    });
    size_t before = term->received().size();
    Calls::Call k = keyed(2 | 4);
    ASSERT_EQ(k.code, QD_RESULT_SUCCESS) << k.error << log();
    std::vector<std::string> got = received_from(before);
    // Asserted, not just expected, because the lines below index the list and would read past its
    // end if a command were missing.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "S160" + fs() + "0101" + fs() + "10" + fs() + "999");
    // The prompt has the shape of a four-line display text: the first line, a single space for the
    // second, then empty lines, each closed by a separator.
    EXPECT_EQ(got[1], "S14ENTER ZIP CODE" + fs() + " " + fs() + fs() + fs() + "99999");
    EXPECT_EQ(got[2], "Z52" + fs() + "125515" + fs() + "1");
    EXPECT_EQ(value_of(k, "account"), "4761739001010010");
    EXPECT_EQ(value_of(k, "expdate"), "1229");
    EXPECT_EQ(value_of(k, "cv"), "123");
    EXPECT_EQ(value_of(k, "zip"), "02134");
    // Neither the card nor the ZIP typed reach the link trace.
    const std::string traced = log();
    // The account's start is looked for both as plain text and as the hex bytes of its characters,
    // since a trace can show either; the ZIP is looked for as hex bytes.
    for (const char *secret : {"34 37 36 31 37 33 39", "4761739", "30 32 31 33 34"}) {
        EXPECT_EQ(traced.find(secret), std::string::npos) << secret << "\n" << traced;
    }

    before = term->received().size();
    // With no verify bits there is a single command: the CVV field turns to "00" and neither S14
    // nor Z52 follows.
    k = keyed(0);
    ASSERT_EQ(k.code, QD_RESULT_SUCCESS) << k.error;
    got = received_from(before);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "S160" + fs() + "0101" + fs() + "00" + fs() + "999");
    EXPECT_EQ(value_of(k, "zip"), "");
}

// A TRA terminal's card data: the encrypted block beside its masked part,
// the clear account and tracks gone.
TEST_F(XpiCard, EncryptedCardData) {
    open_with(Kind::TCP, [](tsx::Profile &p) {
        p.encryption = "TRA";
        p.cards = {card("swipe"), card("keyed")};
    });
    Calls::Call s = swipe();
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error << log();
    EXPECT_EQ(value_of(s, "e_id"), "TransArmor|FFFF9876543210E00001");
    EXPECT_EQ(value_of(s, "e_trackdata"), STRIPE2 + "|ENCTRK20010");
    EXPECT_EQ(value_of(s, "cardholdername"), "CARD/TEST");
    EXPECT_EQ(value_of(s, "trackdata"), "");

    Calls::Call k = keyed(2);
    ASSERT_EQ(k.code, QD_RESULT_SUCCESS) << k.error << log();
    // The simulated masked part has the same digits as the clear account, so the proof that the
    // clear one is gone is the empty "account" below, not this value.
    EXPECT_EQ(value_of(k, "e_account"), "4761739001010010|ENCPAN0010");
    EXPECT_EQ(value_of(k, "account"), "");
    EXPECT_EQ(value_of(k, "expdate"), "1229");
    EXPECT_EQ(value_of(k, "cv"), "123");
}

// The E07 answers the driver refuses, and the chip's masked track 2 taken
// from tag 57.
TEST_F(XpiCard, EncryptedCardDataReplies) {
    struct {
        const char *name;
        // The text the terminal answers E07 with. In "format" the first four bytes 01000000 are
        // read as one number, 16777216. In "long length" 81 announces one length byte, 03, so the
        // value is XYY. In "track 1 then 2" the DF9052 item wins over the DF9051 before it,
        // leaving "2".
        std::string e07;
        QD_result_t result;
        std::string error;
        // Null in the rows that expect an error, which have no value to look up.
        const char *key;
        std::string value;
    } cases[] = {
        {"no data", "01", QD_RESULT_DEVICE_ERROR, "No Encrypted Track Data", nullptr, ""},
        {"crypto", "02", QD_RESULT_DEVICE_ERROR, "Crypto Error", nullptr, ""},
        {"unsupported", "99", QD_RESULT_DEVICE_ERROR, "Command currently not supported", nullptr, ""},
        {"unknown", "45", QD_RESULT_DEVICE_ERROR, "Unknown response code (45)", nullptr, ""},
        {"kind 7", e07(items("DF905203414243"), "0007"), QD_RESULT_DEVICE_ERROR,
         "Unknown or unsuppored encrypted used (7)", nullptr, ""},
        {"data kind 6", "0008KEY1" + fs() + "06" + fs() + "AAAA", QD_RESULT_DEVICE_ERROR,
         "Unknown data type returned (6)", nullptr, ""},
        {"not base64", "0008KEY1" + fs() + "02" + fs() + "!!", QD_RESULT_DEVICE_ERROR,
         "Could not decode encrypted payload", nullptr, ""},
        {"format", e07(bin("01000000000100")), QD_RESULT_DEVICE_ERROR,
         "Unsupported Encrypted TLV format (16777216)", nullptr, ""},
        {"empty", e07(bin("020000000000")), QD_RESULT_DEVICE_ERROR, "No encrypted payload", nullptr, ""},
        {"account", e07(items("DF905303454E43")), QD_RESULT_SUCCESS, "", "e_account", "4761739001010010|ENC"},
        {"long length",
         e07(items("DF9052"
                   "8103"
                   "585959")),
         QD_RESULT_SUCCESS, "", "e_trackdata", STRIPE2 + "|XYY"},
        {"track 1 then 2", e07(items("DF90510131DF90520132")), QD_RESULT_SUCCESS, "", "e_trackdata",
         STRIPE2 + "|2"},
    };
    open_with(Kind::TCP, [](tsx::Profile &p) { p.encryption = "TRA"; });
    for (const auto &c : cases) {
        term->edit([&](tsx::Profile &p) {
            p.e07 = c.e07;
            // The row's name also picks the entry: "account" needs a keyed card and a keyed
            // request, and the other rows swipe.
            p.cards = {card(std::string(c.name) == "account" ? "keyed" : "swipe")};
        });
        Calls::Call r = std::string(c.name) == "account" ? keyed(0) : swipe();
        EXPECT_EQ(r.code, c.result) << c.name << ": " << r.error;
        EXPECT_EQ(r.error, c.error) << c.name;
        if (c.key != nullptr) {
            EXPECT_EQ(value_of(r, c.key), c.value) << c.name;
        }
    }
}

TEST_F(XpiCard, EncryptedChipData) {
    contact_load = true;
    open_with(Kind::TCP, [](tsx::Profile &p) {
        p.encryption = "TRA";
        p.cards = {card("chip")};
    });
    Calls::Call s = run([&](Calls &c) {
        // Passes 7 where swipe() passes 1, so the helper cannot be used for this payment.
        return QD_dev_payment_start(h, 1, 1000, false, 7, -1, nullptr, nullptr, Calls::cb, &c);
    });
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error << log();
    // The D separator and the 2912201 after it differ from STRIPE2, so the masked part must come
    // from the chip's own data and not from a stripe read.
    EXPECT_EQ(value_of(s, "e_trackdata"), ";4761739001010010D29122010000000000?|ENCEMV0010");
    EXPECT_EQ(value_of(s, "needcontinue"), "yes");
}

// The PIN types, what the terminal answers a PIN request with, and a PIN
// typed in the clear.
TEST_F(XpiCard, Pin) {
    open_with(Kind::TCP);
    size_t before = term->received().size();
    Calls::Call p = pin("4761739001010010", 1);
    ASSERT_EQ(p.code, QD_RESULT_SUCCESS) << p.error << log();
    EXPECT_EQ(received_from(before),
              (std::vector<std::string>{"Z62.4761739001010010" + fs() + "0412NENTER PIN AND OK" + fs() +
                                        fs() + "PLEASE WAIT"}));
    EXPECT_EQ(value_of(p, "ksn"), "FFFF9876543210E00001");
    EXPECT_EQ(value_of(p, "pin"), "A1B2C3D4E5F60718");
    // The link trace shows the reply's size, not the PIN block.
    const std::string traced = log();
    EXPECT_EQ(traced.find("41 31 42 32 43 33"), std::string::npos) << traced;
    EXPECT_EQ(traced.find("A1B2C3"), std::string::npos) << traced;
    EXPECT_NE(traced.find("bytes, 710... (card data not shown)"), std::string::npos) << traced;

    // Answers starting with Z62 carry a two-digit code, so 09 is reported as 9. The others start
    // with a one-character status, and an unknown one is reported by its character code: '7' is
    // 55. "0ABC" has the success status but too little after it to be a PIN.
    struct {
        const char *answer;
        QD_result_t result;
        const char *error;
    } cases[] = {
        {"1", QD_RESULT_DEVICE_ERROR, "No PIN key loaded in device"},
        {"2", QD_RESULT_DEVICE_ERROR, "Missing or invalid account number"},
        {"3", QD_RESULT_DEVICE_ERROR, "GUI or IPP error"},
        {"9", QD_RESULT_DEVICE_ERROR, "Invalid parameter"},
        {"7", QD_RESULT_DEVICE_ERROR, "PIN failure: code (55)"},
        {"0ABC", QD_RESULT_DEVICE_ERROR, "Could not parse pin"},
        {"Z6203", QD_RESULT_CANCEL, "Canceled"},
        {"Z6206", QD_RESULT_TIMEOUT, "Timeout"},
        {"Z6209", QD_RESULT_DEVICE_ERROR, "Unknown Z62 response code: 9"},
    };
    for (const auto &c : cases) {
        term->edit([&](tsx::Profile &pr) { pr.prompts["Z62"] = {c.answer}; });
        Calls::Call r = pin("4761739001010010", 2);
        EXPECT_EQ(r.code, c.result) << c.answer;
        EXPECT_EQ(r.error, c.error) << c.answer;
    }
    // Another command's reply is not a PIN.
    term->fault("Z62", [] {
        tsx::Fault f;
        f.reply = "S2000";
        return f;
    }());
    Calls::Call r = pin("4761739001010010", 4);
    EXPECT_EQ(r.code, QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(r.error, "Unrecognized Z62 response");

    // Type 3 is typed in the clear; 0 and an account missing are refused.
    term->edit([&](tsx::Profile &pr) { pr.prompts["Z52"] = {"000001234"}; });
    before = term->received().size();
    r = pin("", 3);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(value_of(r, "pin"), "1234");
    // One request from the first PIN, one per row and one for the faulted type 4 make 11, so the
    // type 3 entry sent no Z62.
    EXPECT_EQ(term->received("Z62").size(), std::size(cases) + 2);
    // Only the last command is compared; whatever the driver shows before the prompt is left open.
    EXPECT_EQ(received_from(before).back(), "Z52" + fs() + "125515" + fs() + "1");
    r = pin("4761739001010010", 0);
    EXPECT_EQ(r.code, QD_RESULT_INVALIDUSE);
    EXPECT_EQ(r.error, "Could not determine type of pin to request");
    r = pin("", 2);
    EXPECT_EQ(r.code, QD_RESULT_INVALIDUSE);
    EXPECT_EQ(r.error, "Account required for this pin type");
}

} // namespace
