// Vocabularies, flags, languages, transaction rules, chip-data merging,
// serialisation and TLS protocol settings of the shared routines.
#include "core/enc_dict.h"
#include "core/shared.h"
#include "core_fixture.h"

#include <corlane/clock.h>
#include <corlane/dict.h>
#include <corlane/tls.h>

#include <gtest/gtest.h>
#include <panvy/card.h>

#include <memory>
#include <string>

namespace {

using fixture::Dict;
using fixture::Enc;

std::string str(const char *s) {
    return s == nullptr ? "<none>" : s;
}

// The two lookups treat unknown codes differently. An error code without a word gives null (31, 39
// and -1), while a status outside the known ones falls back to "WORKING" (32 and -4). Code 32 is
// no gap: it shares the word "FAILURE" with code 0.
TEST(Vocabulary, ErrorAndStatusWords) {
    const struct {
        int code;
        const char *word;
    } errors[] = {{0, "FAILURE"}, {1, "SUCCESS"},  {19, "MAC_FAILURE"}, {30, "ACTION_NOT_SUPPORTED"},
                  {31, nullptr},  {32, "FAILURE"}, {33, "DBFAILURE"},   {38, "INI_INVALID_PARAM"},
                  {39, nullptr},  {-1, nullptr}};
    for (const auto &e : errors) {
        EXPECT_EQ(str(o_errcode_from_enum(e.code)), str(e.word)) << e.code;
    }
    const struct {
        int status;
        const char *word;
    } statuses[] = {{0, "WORKING"}, {1, "CARD"},     {8, "CARD_T"},  {22, "QUORVAN"},
                    {31, "CANCEL"}, {32, "WORKING"}, {-4, "WORKING"}};
    for (const auto &s : statuses) {
        EXPECT_STREQ(o_status_from_enum(s.status), s.word) << s.status;
    }
    // Interfaces (1 swipe, 2 insert, 4 tap) to the card-entry status, and the
    // status to its display message id.
    const int by_bits[] = {1, 7, 6, 4, 8, 5, 3, 2, 1};
    // The index into by_bits is the interface mask itself. Insert and tap together are 2 | 4 = 6,
    // so by_bits[6] expects status 3. Mask 8 holds none of the three interfaces and expects 1, the
    // same as mask 0.
    for (unsigned bits = 0; bits <= 8; bits++) {
        EXPECT_EQ(o_status_card_from_interfaces(bits), by_bits[bits]) << bits;
    }
    // Statuses 2 and 8 both map to the status plus 132. Statuses 1 and 9, just outside that range,
    // get the general message 128.
    EXPECT_EQ(o_status_card_status_msg_id(2), 134);
    EXPECT_EQ(o_status_card_status_msg_id(8), 140);
    EXPECT_EQ(o_status_card_status_msg_id(1), 128);
    EXPECT_EQ(o_status_card_status_msg_id(9), 128);
}

TEST(Vocabulary, CardClassesRejectReasonsInputTypesAndFlowFlags) {
    // When several bits are set, the lowest one decides: 6 holds 2 and 4 and reads "CREDIT", 48
    // holds 16 and 32 and reads "EBTFS". Bit 1 has no text and wins in the same way, so 3 gives
    // null although it contains the credit bit. Only an empty mask is "UNKNOWN".
    const struct {
        uint64_t bits;
        const char *text;
    } classes[] = {{0, "UNKNOWN"},   {1, nullptr},   {3, nullptr},  {2, "CREDIT"}, {6, "CREDIT"},
                   {4, "DEBIT"},     {8, "DEBIT"},   {16, "EBTFS"}, {32, "EBTCB"}, {64, "GIFT"},
                   {128, "INTERAC"}, {256, nullptr}, {48, "EBTFS"}};
    for (const auto &c : classes) {
        EXPECT_EQ(str(o_cardclass_to_str(c.bits)), str(c.text)) << c.bits;
    }
    // The way back ignores case but is not a full inverse: bits 4 and 8 both read "DEBIT", and the
    // word returns 4.
    EXPECT_EQ(o_cardclass_from_str("debit"), 4u);
    EXPECT_EQ(o_cardclass_from_str("Interac"), 128u);
    EXPECT_EQ(o_cardclass_from_str("UNKNOWN"), 0u);

    EXPECT_STREQ(o_cardreject_reason_to_str(1), "BAD_SWIPE");
    EXPECT_STREQ(o_cardreject_reason_to_str(8), "UNSUPPORTED_CARD");
    // 0 and 9 lie just outside the reasons checked above, and both give null rather than a
    // fallback word.
    EXPECT_EQ(o_cardreject_reason_to_str(0), nullptr);
    EXPECT_EQ(o_cardreject_reason_to_str(9), nullptr);

    EXPECT_EQ(o_inputtype_from_str("PhoneNum"), 1);
    EXPECT_EQ(o_inputtype_from_str("list"), 7);
    EXPECT_EQ(o_inputtype_from_str("pin"), 0);

    // No flags gives null, not an empty string, so a caller has to check before using the result
    // as text. Otherwise the words are joined with a bar, lowest bit first.
    EXPECT_EQ(o_flowflags_to_str(0), nullptr);
    EXPECT_STREQ(o_flowflags_to_str(1), "SIGCAPTURED");
    EXPECT_STREQ(o_flowflags_to_str(2), "REVERSED");
    EXPECT_STREQ(o_flowflags_to_str(3), "SIGCAPTURED|REVERSED");
}

TEST(Flags, ParseRequestFlagWords) {
    // Text without any word (null, empty or a lone bar) yields the default 2, so 0 is left to
    // signal an error. Empty fields between bars are skipped, blanks around a word are trimmed and
    // case is ignored. One unknown word discards the whole result: "key|bogus" gives 0, not
    // O_FLAG_KEY. Words must match in full, hence "keys" fails.
    const struct {
        const char *text;
        uint32_t flags;
        const char *err;
    } cases[] = {
        {nullptr, 2, ""},
        {"", 2, ""},
        {"|", 2, ""},
        {"key", O_FLAG_KEY, ""},
        {"KEY|avs", O_FLAG_KEY | O_FLAG_AVS, ""},
        {" nosignature | DelayResponse ", O_FLAG_NOSIGNATURE | O_FLAG_DELAYRESPONSE, ""},
        {"deviceonly||denylistqueue", O_FLAG_DEVICEONLY | O_FLAG_DENYLISTQUEUE, ""},
        {"key|bogus", 0, "unrecognized flag: bogus"},
        {"keys", 0, "unrecognized flag: keys"},
    };
    for (const auto &c : cases) {
        char err[64] = "";
        EXPECT_EQ(o_parse_flags(c.text, err, sizeof err), c.flags) << str(c.text);
        EXPECT_STREQ(err, c.err) << str(c.text);
    }
    EXPECT_EQ(o_parse_flags("bogus", nullptr, 0), 0u); // no message buffer is fine
    EXPECT_EQ(o_flag_from_str("persistdevice"), O_FLAG_PERSISTDEVICE);
    // The single-word lookup has no default: an empty word is 0 here, while o_parse_flags turns
    // empty text into 2.
    EXPECT_EQ(o_flag_from_str(""), 0u);
    EXPECT_TRUE(o_delayed_response_of(O_FLAG_DELAYRESPONSE | O_FLAG_KEY));
    EXPECT_FALSE(o_delayed_response_of(O_FLAG_KEY));
}

TEST(Flags, CodeMapsAndGenericFlags) {
    // The entry with a null name ends the table; a map passed to these functions needs one, as no
    // length goes with it.
    const o_code_map_t modes[] = {
        {"normal", 0}, {"touchscreen", 1}, {"fullscreen", 2}, {"both", 3}, {nullptr, 0}};
    EXPECT_EQ(o_parse_code("FullScreen", modes), 2u);
    // An unknown name gives 0, which is also the code of "normal", so the caller cannot tell the
    // two apart.
    EXPECT_EQ(o_parse_code("tiny", modes), 0u);
    EXPECT_EQ(o_parse_code("", modes), 0u);
    EXPECT_STREQ(o_parse_code_str(1, modes), "touchscreen");
    EXPECT_EQ(o_parse_code_str(9, modes), nullptr);

    // The codes of the named entries are combined with OR: 1 | 2 = 3, which equals the code of
    // "both". Unlike o_parse_flags, a bad name here does not void the good ones.
    EXPECT_EQ(o_parse_generic_flags("touchscreen|fullscreen", modes), 3u);
    EXPECT_EQ(o_parse_generic_flags("touchscreen|nonsense", modes), 1u); // unknown names are skipped
    EXPECT_EQ(o_parse_generic_flags("", modes), 0u);
}

TEST(Languages, MapsAndCountryRule) {
    // Only the two-letter codes count, in either case. Anything else, including null and the full
    // word "french", becomes English, so back is always a usable code and never null.
    const struct {
        const char *text;
        int lang;
        const char *back;
    } cases[] = {{"", 0, "en"},   {nullptr, 0, "en"}, {"en", 0, "en"}, {"FR", 1, "fr"},
                 {"es", 2, "es"}, {"De", 3, "de"},    {"it", 4, "it"}, {"french", 0, "en"}};
    for (const auto &c : cases) {
        EXPECT_EQ(o_language_from_str(c.text), c.lang) << str(c.text);
        EXPECT_STREQ(o_lang_to_str(c.lang), c.back);
    }
    EXPECT_STREQ(o_lang_to_str(5), "en");
    EXPECT_STREQ(o_lang_to_str(-1), "en");

    // The customer's language: card data, then the result, then the request;
    // a merchant in country 124 keeps English and French only.
    Enc card(o_enc_dict_create());
    Dict result(Q_hash_dict_create(4, 75, Q_DICT_NOCASE));
    Dict request(Q_hash_dict_create(4, 75, Q_DICT_NOCASE));
    Q_hash_dict_insert(request.get(), "o_language", "es");
    // The sources are filled from the weakest to the strongest, so each check shows the newly
    // added one overriding those before it. The request uses the key "o_language", the other two
    // use "language".
    EXPECT_EQ(o_get_customer_language_of(card.get(), result.get(), request.get(), 840), O_LANG_ES);
    Q_hash_dict_insert(result.get(), "language", "it");
    EXPECT_EQ(o_get_customer_language_of(card.get(), result.get(), request.get(), 840), O_LANG_IT);
    o_enc_dict_insert(card.get(), "language", "de");
    EXPECT_EQ(o_get_customer_language_of(card.get(), result.get(), request.get(), 840), O_LANG_DE);
    // The country rule acts on the language found: the same German card stays German under 840 and
    // becomes English under 124, while French passes below.
    EXPECT_EQ(o_get_customer_language_of(card.get(), result.get(), request.get(), 124), O_LANG_EN);
    o_enc_dict_insert(card.get(), "language", "fr");
    EXPECT_EQ(o_get_customer_language_of(card.get(), result.get(), request.get(), 124), O_LANG_FR);
    // All three sources may be null; English is the result when none names a language.
    EXPECT_EQ(o_get_customer_language_of(nullptr, nullptr, nullptr, 0), O_LANG_EN);

    // With the first argument false the given language is ignored, so "fr" still yields English.
    // When it is true, the rule for country 124 applies as it does for customers.
    EXPECT_EQ(o_get_merchant_language_of(true, "es", 840), O_LANG_ES);
    EXPECT_EQ(o_get_merchant_language_of(true, "es", 124), O_LANG_EN);
    EXPECT_EQ(o_get_merchant_language_of(false, "fr", 840), O_LANG_EN);
}

TEST(Languages, DisplayMessagesGoThroughTheInstalledLookup) {
    // This check has to come before the lookup is installed, and it relies on no earlier test
    // leaving one behind.
    EXPECT_EQ(o_status_card_status_to_str(2), nullptr); // no lookup yet
    o_display_text_set([](int lang, int id) -> const char * {
        // The text must outlive the call, since only a pointer is returned. The next call on the
        // same thread overwrites it, so a result has to be used before another message is fetched.
        static thread_local std::string text;
        text = std::to_string(lang) + ":" + std::to_string(id);
        return text.c_str();
    });
    EXPECT_STREQ(o_status_card_status_to_str(3), "0:135");
    EXPECT_STREQ(o_get_display_message_of(O_LANG_DE, 44), "3:44");
    EXPECT_STREQ(o_get_display_message_of(7, 44), "0:44"); // only 1..4 are passed on
    // The lookup outlives this test unless removed, and would then change what later tests in the
    // process see.
    o_display_text_set(nullptr);
}

TEST(Rules, Cancelable) {
    // The merchinfo column matters for some actions only: TXNREQUEST and TXNFINISH turn cancelable
    // with it, while CARDREQUEST, TAB, DEVICELOAD and OPENCASHDRAWER are cancelable without it.
    // Being canceled or finished overrules the action. The action is matched as a whole value, not
    // bit by bit, so two cancelable actions combined are refused.
    const struct {
        uint64_t action;
        bool canceled;
        bool finished;
        bool merchinfo;
        bool cancelable;
    } cases[] = {
        {O_ACTION_TXNREQUEST, false, false, true, true},
        {O_ACTION_TXNREQUEST, false, false, false, false}, // password check, merchant look-up
        {O_ACTION_TXNQUICK, false, false, false, false},
        {O_ACTION_TXNSTART, false, false, false, false},
        {O_ACTION_TXNFINISH, false, false, false, false},
        {O_ACTION_TXNFINISH, false, false, true, true},
        {O_ACTION_CARDREQUEST, false, false, false, true},
        {O_ACTION_TAB, false, false, false, true},
        {O_ACTION_DEVICELOAD, false, false, false, true},
        {O_ACTION_OPENCASHDRAWER, false, false, false, true},
        {O_ACTION_READBARCODE, false, false, true, true},
        {O_ACTION_TXNREQUEST, true, false, true, false}, // already cancelled
        {O_ACTION_DEVICEINFO, false, true, true, false}, // finished
        {O_ACTION_STANDALONE, false, false, true, false},
        {O_ACTION_DEVICEPOLEMSG, false, false, true, false},
        {0x100000, false, false, true, false}, // status
        {0, false, false, true, false},
        {O_ACTION_TXNREQUEST | O_ACTION_CARDREQUEST, false, false, true, false}, // not one action
    };
    for (const auto &c : cases) {
        EXPECT_EQ(o_is_cancelable_of(c.action, c.canceled, c.finished, c.merchinfo), c.cancelable)
            << std::hex << c.action << " canceled " << c.canceled << " finished " << c.finished
            << " merchinfo " << c.merchinfo;
    }
}

TEST(Rules, ReceiptIndustry) {
    // Each value in this array pairs with the one at the same position in out, so the two must
    // stay equally long. Single bits up to 128 map to themselves except 8, which becomes 1. A
    // combination such as 3, or a bit beyond the range such as 256, gives 0.
    const int in[] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 3, 256};
    const int out[] = {0, 1, 2, 4, 1, 16, 32, 64, 128, 0, 0};
    for (size_t i = 0; i < sizeof in / sizeof in[0]; i++) {
        EXPECT_EQ(o_industry_to_rcpt_industry_of(true, in[i]), out[i]) << in[i];
    }
    EXPECT_EQ(o_industry_to_rcpt_industry_of(false, 2), 0);
}

TEST(Rules, StandinAllowMask) {
    // The mask is built up from parts. With a chip read, emvpin adds 4 and oda adds 2, so both
    // give 6; without a chip neither counts. An allowed debit card gives 2142 with a chip or 2052
    // without. Country 840 contributes 1408 in every case, also next to the debit value, as the
    // last row shows.
    const struct {
        int emvpin, debit_ok, oda;
        bool chip, debit;
        int country;
        uint64_t mask;
    } cases[] = {
        {0, 0, 0, true, false, 124, 0},          {1, 0, 0, true, false, 124, 4},
        {1, 0, 1, true, false, 124, 6},          {0, 0, 1, true, false, 840, 2 | 1408},
        {1, 1, 1, true, true, 124, 2142}, // debit replaces what came before
        {1, 1, 0, true, false, 124, 4},   // debit allowed, card not debit
        {1, 1, 1, false, true, 124, 2052},       {1, 1, 1, false, false, 840, 1408},
        {1, 1, 1, true, true, 840, 2142 | 1408},
    };
    for (const auto &c : cases) {
        o_standin_tab_in_t in{};
        in.emvpin_allowed = c.emvpin;
        in.debit_allowed = c.debit_ok;
        in.oda_none_allowed = c.oda;
        in.chip_read = c.chip;
        in.debit = c.debit;
        in.country_code = c.country;
        EXPECT_EQ(o_standin_allow_mask(&in), c.mask) << c.emvpin << c.debit_ok << c.oda << " chip " << c.chip
                                                     << " debit " << c.debit << " " << c.country;
    }
}

TEST(Rules, StandinAndTabReasons) {
    const uint64_t all = 0xffff;
    o_standin_tab_in_t base{};
    base.emvpin_allowed = 1;
    base.chip_read = true;
    base.country_code = 840; // mask 4 | 1408
    base.card_standin = all;
    base.card_tab = 0x0f0f;
    base.standin_capable = true;
    base.cardtype_allowed = true;
    const uint64_t mask = 4 | 1408;

    struct Case {
        const char *name;
        void (*change)(o_standin_tab_in_t &);
        uint64_t standin;
        uint64_t tab;
    };
    const Case cases[] = {
        {"mask applied", [](o_standin_tab_in_t &) {}, all & ~mask, 0x0f0f & ~mask},
        {"spdh keeps the card's reasons", [](o_standin_tab_in_t &in) { in.processor = "SPDH"; }, all,
         0x0f0f & ~mask},
        {"MAC required", [](o_standin_tab_in_t &in) { in.mac_required = true; }, 1, 0x0f0f & ~mask},
        {"not storable", [](o_standin_tab_in_t &in) { in.standin_capable = false; }, 1, 0x0f0f & ~mask},
        {"card type not allowed", [](o_standin_tab_in_t &in) { in.cardtype_allowed = false; }, 1,
         0x0f0f & ~mask},
        {"expired", [](o_standin_tab_in_t &in) { in.expired = true; }, (all & ~mask) | O_STORE_EXPIRED,
         (0x0f0f & ~mask) | O_STORE_EXPIRED},
        {"expired and MAC", [](o_standin_tab_in_t &in) { in.expired = in.mac_required = true; },
         1 | O_STORE_EXPIRED, (0x0f0f & ~mask) | O_STORE_EXPIRED},
    };
    for (const Case &c : cases) {
        // Each case changes its own copy, so no change carries over into the next one.
        o_standin_tab_in_t in = base;
        c.change(in);
        // Both outputs start at a value no case expects, so one that is never written fails the
        // comparison.
        uint64_t standin = 99;
        uint64_t tab = 99;
        o_validate_standin_tab_of(&in, &standin, &tab);
        EXPECT_EQ(standin, c.standin) << c.name;
        EXPECT_EQ(tab, c.tab) << c.name;
    }
}

TEST(Icc, MergeIntoTheCardDataStore) {
    Enc card(o_enc_dict_create());
    char err[128] = "";
    // Empty chip data counts as success but must not create an "icc" entry.
    EXPECT_TRUE(o_merge_icc_into(card.get(), "", err, sizeof err));
    EXPECT_FALSE(o_enc_dict_get(card.get(), "icc", nullptr));

    // The first merge stores tag 9F27 with value 80 and tag 5F2A with 0840. The second brings 9F27
    // again with value 40, which replaces the old value in its original place, while the new tags
    // 95 and 9A go to the end. Lower-case hex is accepted and stored in upper case.
    EXPECT_TRUE(o_merge_icc_into(card.get(), "9F2701805F2A020840", err, sizeof err)) << err;
    EXPECT_TRUE(o_merge_icc_into(card.get(), "9f270140950500000080009A03240101", err, sizeof err)) << err;
    // The caller owns the returned text and has to release it with Q_free_secret, here and for the
    // second read below.
    char *icc = o_enc_dict_get_direct(card.get(), "icc");
    EXPECT_STREQ(icc, "9F2701405F2A0208409505000000800"
                      "09A03240101");
    Q_free_secret(icc, static_cast<size_t>(-1));

    // Data that is not TLV is refused and leaves the store as it was.
    EXPECT_FALSE(o_merge_icc_into(card.get(), "9F27", err, sizeof err));
    EXPECT_STRNE(err, "");
    icc = o_enc_dict_get_direct(card.get(), "icc");
    EXPECT_STREQ(icc, "9F2701405F2A020840950500000080009A03240101");
    Q_free_secret(icc, static_cast<size_t>(-1));

    Enc fresh(o_enc_dict_create());
    // These are not hex digits. On a store without chip data, a refused merge must not leave an
    // entry behind either.
    EXPECT_FALSE(o_merge_icc_into(fresh.get(), "XYZ1", err, sizeof err));
    EXPECT_FALSE(o_enc_dict_get(fresh.get(), "icc", nullptr));
}

TEST(Dicts, SerialiseRoundTrip) {
    // This dictionary is created without Q_DICT_NOCASE, yet the one read back finds "type" as
    // "TYPE": ignoring case comes from o_dict_deserialize, not from the source. The values hold
    // the characters the format itself uses (quote, semicolon, equals sign, backslash) as well as
    // a line break, so they survive only if they are escaped.
    Dict d(Q_hash_dict_create(8, 75, 0));
    Q_hash_dict_insert(d.get(), "type", "plain|json");
    Q_hash_dict_insert(d.get(), "line_break", "\r\n");
    Q_hash_dict_insert(d.get(), "quote", "say \"hi\"; a=b \\ end");
    Q_hash_dict_insert(d.get(), "empty", "");
    char *text = o_dict_serialize(d.get());
    ASSERT_NE(text, nullptr);
    Dict back(o_dict_deserialize(text));
    // The text is freed before the lookups, so the new dictionary must not point into it.
    Q_free(text);
    ASSERT_NE(back, nullptr);
    // An entry with an empty value counts too; it must not be dropped on the way.
    EXPECT_EQ(Q_hash_dict_count(back.get()), 4u);
    EXPECT_STREQ(Q_hash_dict_get(back.get(), "TYPE"), "plain|json"); // keys without regard to case
    EXPECT_STREQ(Q_hash_dict_get(back.get(), "line_break"), "\r\n");
    EXPECT_STREQ(Q_hash_dict_get(back.get(), "quote"), "say \"hi\"; a=b \\ end");
    EXPECT_STREQ(Q_hash_dict_get(back.get(), "empty"), "");

    // Simple values may also come without quotes.
    Dict rcpt(o_dict_deserialize("type=plain;line_len=40;use_merch_lang=no"));
    EXPECT_STREQ(Q_hash_dict_get(rcpt.get(), "line_len"), "40");
    // A quote that is never closed makes the whole text invalid: the result is null, not a partly
    // filled dictionary.
    EXPECT_EQ(o_dict_deserialize("a=\"open"), nullptr);
    EXPECT_EQ(o_dict_serialize(nullptr), nullptr);
}

TEST(Random, TimeWithinTheRange) {
    // The clock is set in milliseconds while o_gen_rand_time answers in seconds, so the base is
    // 1700000000. Holding it still keeps the limits exact across all 200 draws; both ends of the
    // range are allowed.
    Q_clock_set_manual(1700000000000);
    for (int i = 0; i < 200; i++) {
        const int64_t t = o_gen_rand_time(10, 20);
        EXPECT_GE(t, 1700000000 + 10);
        EXPECT_LE(t, 1700000000 + 20);
    }
    // With the bounds reversed the first one is used as it is, giving exactly 30 seconds ahead.
    EXPECT_EQ(o_gen_rand_time(30, 5), 1700000000 + 30);
    // The manual clock would otherwise stay in force for the tests that follow.
    Q_clock_set_real();
    EXPECT_NE(o_gen_rand_uint(), o_gen_rand_uint());
}

// The digits of the service's own ids never read as a card number (about
// one random 64-bit number in five would, unchecked): the logs name them
// whole.
TEST(Random, IdDigitsAreNeverACardNumber) {
    // Both generators take turns, 2500 draws each. At about one hit in five, a generator without
    // the check would practically be certain to fail here.
    for (int i = 0; i < 5000; ++i) {
        char digits[24];
        if (i % 2 == 0) {
            o_gen_id_digits(digits, sizeof digits);
        } else {
            // The limit is exclusive, so the largest id is 2^63 - 1, which still fits a signed
            // 64-bit integer.
            o_gen_id_digits_below(digits, sizeof digits, 1ull << 63);
            EXPECT_LT(std::stoull(digits), 1ull << 63) << digits;
        }
        // The masking routine works on a writable buffer, so it gets a copy. A result of 0 and a
        // copy equal to the original together show that nothing was masked.
        std::string copy = digits;
        ASSERT_FALSE(copy.empty());
        EXPECT_EQ(QC_pan_mask_text(copy.data(), copy.size(), '*'), 0u) << digits;
        EXPECT_EQ(copy, digits);
    }
}

TEST(Tls, ProtocolSettings) {
    // A null or empty value selects the default of the setting: TLS 1.2 and 1.3 for
    // O_SETTING_SSL_PROTOCOLS, 1.2 alone for the device server and for id 5. Words may be
    // separated by blanks or commas, in any case. One unknown word rejects the list, even beside a
    // good one. " , " is not empty but holds no word, so it is an error and does not select the
    // default.
    const struct {
        int id;
        const char *value;
        int set;
    } cases[] = {
        {O_SETTING_SSL_PROTOCOLS, nullptr, Q_TLS_PROTO_TLS12 | Q_TLS_PROTO_TLS13},
        {O_SETTING_SSL_PROTOCOLS, "", Q_TLS_PROTO_TLS12 | Q_TLS_PROTO_TLS13},
        {O_SETTING_DEVSERVER_SSL_PROTOCOLS, "", Q_TLS_PROTO_TLS12},
        {5, nullptr, Q_TLS_PROTO_TLS12},
        {O_SETTING_SSL_PROTOCOLS, "TLSv1.3", Q_TLS_PROTO_TLS13},
        {O_SETTING_SSL_PROTOCOLS, "tlsv1 tlsv1.1", Q_TLS_PROTO_TLS10 | Q_TLS_PROTO_TLS11},
        {O_SETTING_SSL_PROTOCOLS, "tlsv1.2,tlsv1.3", Q_TLS_PROTO_TLS12 | Q_TLS_PROTO_TLS13},
        {O_SETTING_SSL_PROTOCOLS, "sslv3", -1},
        {O_SETTING_SSL_PROTOCOLS, "tlsv1.2 tlsv9", -1},
        {O_SETTING_SSL_PROTOCOLS, " , ", -1},
    };
    for (const auto &c : cases) {
        char err[128] = "";
        EXPECT_EQ(o_ssl_protocols_from_str(c.id, c.value, err, sizeof err), c.set) << str(c.value);
        if (c.set < 0) {
            EXPECT_EQ(std::string(err), "Unknown TLS protocols configured: '" + str(c.value) + "'");
        }
    }
    fixture::Settings settings;
    // Only the device server's setting is changed, so the second check below shows that the other
    // one keeps its default.
    settings.set("device_server/ssl_protocols", "tlsv1.3");
    char err[128] = "";
    EXPECT_EQ(o_get_ssl_protocols(O_SETTING_DEVSERVER_SSL_PROTOCOLS, err, sizeof err),
              int(Q_TLS_PROTO_TLS13));
    EXPECT_EQ(o_get_ssl_protocols(O_SETTING_SSL_PROTOCOLS, err, sizeof err),
              int(Q_TLS_PROTO_TLS12 | Q_TLS_PROTO_TLS13));
    settings.set("ordanel/ssl_protocols", "tls2");
    EXPECT_EQ(o_get_ssl_protocols(O_SETTING_SSL_PROTOCOLS, err, sizeof err), -1);
    // The words are read from two settings: the message says which one.
    EXPECT_STREQ(err, "Unknown TLS protocols configured: 'tls2' (ordanel/ssl_protocols)");
    settings.set("device_server/ssl_protocols", "tls2");
    EXPECT_EQ(o_get_ssl_protocols(O_SETTING_DEVSERVER_SSL_PROTOCOLS, err, sizeof err), -1);
    EXPECT_STREQ(err, "Unknown TLS protocols configured: 'tls2' (device_server/ssl_protocols)");
}

} // namespace
