// BIN range tables: lookups over nested ranges, masked accounts, parent
// chains, the global CSV, RID/AID rows and the type rules that join them.
#include "card_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

// Exercises card type lookup through the library's C interface: tables are built from range text,
// CSV or files, then queried and dumped as text to compare what they hold. The lookup helper asks
// for the type alone and gives no place for row data. Handles end up in fx::Tables, so a raw
// handle from a create call needs its owner as soon as the call has succeeded. Plain ranges come
// first, then parent chains, the global CSV and RID/AID rows; the type rules then combine an AID
// with an account, and building from files comes last.
uint32_t type_of(const QC_binranges_t *t, const char *account, bool masked = false,
                 const char *aid = nullptr) {
    return QC_binranges_cardtype(t, account, masked, aid, nullptr);
}

// Both texts hold the same four entries in opposite order, so an answer that depended on the order
// of adding would differ between the two passes. The accounts step outward through the nesting:
// 411113 misses 411111-411112, 4122 also misses 4111, and 4999 also misses 41.
TEST(BinLookup, NestedRangesAnswerTheNarrowest) {
    // Added wide-first in one text and narrow-first in another: every entry
    // stays and the narrowest one whose lengths fit answers.
    for (const char *text : {"4:13-19:VISA;41:16:VISADEBIT;4111:16:MCDEBIT;411111-411112:16:DISC",
                             "411111-411112:16:DISC;4111:16:MCDEBIT;41:16:VISADEBIT;4:13-19:VISA"}) {
        fx::Tables t = fx::tables(text);
        // Nesting must not merge or replace entries, as the wider ones still have to answer for
        // accounts the narrower ones miss.
        EXPECT_EQ(QC_binranges_num_ranges(t.get()), 4u);
        EXPECT_EQ(type_of(t.get(), "4111111111111111"), QC_CARDTYPE_DISC) << text;
        // The upper bound is inclusive for everything that starts with it: 411112 followed by ten
        // more digits still falls inside 411111-411112.
        EXPECT_EQ(type_of(t.get(), "4111121111111111"), QC_CARDTYPE_DISC) << text;
        EXPECT_EQ(type_of(t.get(), "4111131111111111"), QC_CARDTYPE_MCDEBIT) << text;
        EXPECT_EQ(type_of(t.get(), "4122222222222222"), QC_CARDTYPE_VISADEBIT) << text;
        EXPECT_EQ(type_of(t.get(), "4999999999999999"), QC_CARDTYPE_VISA) << text;
        // 13 digits: only the widest range allows that length.
        EXPECT_EQ(type_of(t.get(), "4111111111111"), QC_CARDTYPE_VISA) << text;
        // No range starts with 5, and a miss is reported as type 0.
        EXPECT_EQ(type_of(t.get(), "5111111111111111"), 0u) << text;
    }
}

// The type is not part of an entry's identity: 4:16:MC repeats the bounds and length of 4:16:VISA
// and is dropped, while 4:19:DISC differs in length and stays.
TEST(BinLookup, OnlySameBoundsAndLengthsAreDuplicates) {
    fx::Tables t = fx::tables("4:16:VISA;4:16:MC;4:19:DISC");
    char err[64];
    // A duplicate is no failure: the call returns true, 4:16:AMEX leaves the stored VISA entry
    // alone, and 4:12-20:JCB goes in as a new one.
    ASSERT_TRUE(QC_binranges_add_range(t.get(), "4:16:AMEX;4:12-20:JCB", 0, err, sizeof err));
    // The dump follows the table's own order, not the order of adding: 4:12-20 was added last and
    // comes out first.
    EXPECT_EQ(fx::take(QC_binranges_dump_ranges(t.get())), "4:12-20:JCB\n4:16:VISA\n4:19:DISC\n");
    EXPECT_EQ(type_of(t.get(), "4111111111111111"), QC_CARDTYPE_VISA); // narrower lengths win
    EXPECT_EQ(type_of(t.get(), "4111111111111111111"), QC_CARDTYPE_DISC);
    // Twelve digits fit neither 16 nor 19, so the search has to pass over both entries with the
    // narrower length span to reach 12-20.
    EXPECT_EQ(type_of(t.get(), "411111111111"), QC_CARDTYPE_JCB);
}

// The answer of the index equals the narrowest match found by scanning every
// entry, for random tables full of nesting and overlaps.
TEST(BinLookup, IndexAgreesWithAFullScan) {
    // One entry as read back from the table. The bounds are compared with the first ten digits of
    // an account, so lo and hi are on a ten-digit scale however short the prefix in the text was.
    struct E {
        uint64_t lo, hi;
        uint32_t lmin, lmax, type;
    };
    // The fixed seed makes a failing table and account come up again on the next run of the same
    // build.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 30; ++round) {
        std::string text;
        for (int i = 0; i < 300; ++i) {
            // Mixing prefix lengths is what yields the nesting: a one-digit entry covers a tenth
            // of all ten-digit keys, an eight-digit one just 100 of them.
            int digits = 1 + static_cast<int>(rng() % 8);
            std::string lo;
            for (int d = 0; d < digits; ++d) {
                lo.push_back(static_cast<char>('0' + rng() % 10));
            }
            std::string hi = lo;
            // About half the entries get a span by raising the last digit alone, which keeps hi at
            // or above lo with the same digit count. A last digit of 7 gives modulus 3, so hi ends
            // in 7, 8 or 9; a last digit of 9 gives modulus 1, so hi equals lo.
            if (rng() % 2) {
                hi.back() = static_cast<char>(lo.back() + rng() % ('9' - lo.back() + 1));
            }
            const char *types[] = {"VISA", "MC", "DISC", "AMEX", "JCB", "GIFT"};
            // Lengths start at 12 to 16 and end at 19 at most. The accounts below have 12 to 19
            // digits, so both fitting and unfitting lengths occur.
            unsigned lmin = 12 + static_cast<unsigned>(rng() % 5);
            text += lo + "-" + hi + ":" + std::to_string(lmin) + "-" + std::to_string(lmin + rng() % 4) +
                    ":" + types[rng() % 6] + ";";
        }
        fx::Tables t = fx::tables(text.c_str());
        // The scan works on entries read back from the table, not on the generated text, because
        // repeated entries are dropped there and the stored type is the one that counts.
        std::vector<E> all;
        for (size_t i = 0;; ++i) {
            E e{};
            if (!QC_binranges_range_data_at(t.get(), i, &e.lo, &e.hi, &e.lmin, &e.lmax, &e.type)) {
                break;
            }
            all.push_back(e);
        }
        for (int q = 0; q < 400; ++q) {
            std::string acct;
            size_t len = 12 + rng() % 8;
            for (size_t d = 0; d < len; ++d) {
                acct.push_back(static_cast<char>('0' + rng() % 10));
            }
            bool masked = rng() % 3 == 0;
            // Ten digits are enough to decide, as no prefix here is longer than eight.
            uint64_t key = std::strtoull(acct.substr(0, 10).c_str(), nullptr, 10);
            // With a mask only six digits are known, so the query becomes the whole block behind
            // them: 4111119876 turns into 4111110000 to 4111119999.
            uint64_t qlo = masked ? key / 10000 * 10000 : key;
            uint64_t qhi = masked ? qlo + 9999 : key;
            const E *best = nullptr;
            bool best_full = false;
            for (const auto &e : all) {
                // A match is an overlap, not containment. For a plain account qlo equals qhi and
                // the two mean the same, but a masked block may be covered only in part.
                if (e.hi < qlo || e.lo > qhi || len < e.lmin || len > e.lmax) {
                    continue;
                }
                // For the block of 411111, the prefix 411111 is a full match, while 4111119 covers
                // just its last thousand keys and is a partial one.
                bool full = e.lo <= qlo && e.hi >= qhi;
                if (best != nullptr) {
                    // Full cover outranks width: a partial match does not displace a full one, and
                    // a full one replaces a partial one even when it is wider. Width decides
                    // between two of the same kind.
                    if (best_full != full) {
                        if (best_full) {
                            continue;
                        }
                    } else if (e.hi - e.lo > best->hi - best->lo ||
                               (e.hi - e.lo == best->hi - best->lo &&
                                e.lmax - e.lmin >= best->lmax - best->lmin)) {
                        // With equally wide bounds the length span decides, and >= keeps the entry
                        // met first when that is equal too. Ties therefore follow table order, and
                        // the index has to agree.
                        continue;
                    }
                }
                best = &e;
                best_full = full;
            }
            if (masked) {
                // Masking waits until the key has been taken from the plain digits. The first six
                // and last four stay, so a 12-digit account gets two X and a 16-digit one six.
                acct.replace(6, len - 10, len - 10, 'X');
            }
            ASSERT_EQ(type_of(t.get(), acct.c_str(), masked), best ? best->type : 0u) << acct;
        }
    }
}

TEST(BinLookup, MaskedAccountsMatchOnSixDigits) {
    // 4222225 covers a tenth of the block behind 422222, and the entry 422222 covers all of it.
    // The narrower MC entry therefore loses for the masked account below.
    fx::Tables t = fx::tables("4:16:VISA;411111:16:VISADEBIT;4222225:16:MC;422222:16:DISC");
    EXPECT_EQ(type_of(t.get(), "411111XXXXXX1111", true), QC_CARDTYPE_VISADEBIT);
    EXPECT_EQ(type_of(t.get(), "411112XXXXXX1111", true), QC_CARDTYPE_VISA);
    // A range that covers only part of the six-digit block is a guess; the
    // range that covers all of it is preferred.
    EXPECT_EQ(type_of(t.get(), "422222XXXXXX2222", true), QC_CARDTYPE_DISC);
    // An X among the first six digits leaves no block to look up, so there is no answer even
    // though 4:16:VISA fits the first digit and the length.
    EXPECT_EQ(type_of(t.get(), "41X111XXXXXX1111", true), 0u);
    EXPECT_EQ(type_of(t.get(), "41111", true), 0u);
    // Masked lookups skip the global rows.
    QC_binranges_t *g = nullptr;
    char err[128];
    // The length 24 is the header line (9) plus the row (15), without the terminating zero. The
    // heap copy is handed to the call and not freed here.
    ASSERT_EQ(
        QC_binranges_create_global(&g, strdup("binrange\n411111:16:AMEX\n"), 24, nullptr, err, sizeof err),
        0);
    fx::Tables global(g);
    EXPECT_EQ(type_of(g, "4111111111111111", false), QC_CARDTYPE_AMEX);
    EXPECT_EQ(type_of(g, "411111XXXXXX1111", true), 0u);
}

TEST(BinLookup, MerchantTableFallsBackToItsParent) {
    // Locals are destroyed in reverse order, so declaring the parent first lets it outlive the
    // merchant table that is attached to it.
    fx::Tables global = fx::tables("4:16:VISA;5:16:MC", "5:16:MC:2");
    fx::Tables merchant(QC_binranges_create_child(nullptr));
    char err[128];
    // These entries name no type, so both take the GIFT passed beside them.
    ASSERT_TRUE(QC_binranges_add_range(merchant.get(), "6035:16;4111:16", QC_CARDTYPE_GIFT, err, sizeof err));
    // No parent is attached yet, so a miss in the merchant's own ranges is final.
    EXPECT_EQ(type_of(merchant.get(), "4222222222222222"), 0u);
    ASSERT_TRUE(QC_binranges_attach_parent(merchant.get(), global.get()));
    EXPECT_FALSE(QC_binranges_attach_parent(global.get(), merchant.get())); // no loops
    EXPECT_FALSE(QC_binranges_attach_parent(merchant.get(), merchant.get()));

    EXPECT_EQ(type_of(merchant.get(), "4222222222222222"), QC_CARDTYPE_VISA);
    EXPECT_EQ(type_of(merchant.get(), "4111111111111111"), QC_CARDTYPE_GIFT);
    EXPECT_EQ(type_of(merchant.get(), "6035111111111111"), QC_CARDTYPE_GIFT);
    EXPECT_EQ(QC_binranges_pclevel(merchant.get(), "5555555555554444", false), 2u);
    // Counts, dumps and indexes run over the whole chain, own entries first: two of the
    // merchant's, then two of the parent's.
    EXPECT_EQ(QC_binranges_num_ranges(merchant.get()), 4u);
    EXPECT_EQ(QC_binranges_num_pclevel(merchant.get()), 1u);
    EXPECT_EQ(fx::take(QC_binranges_dump_ranges(merchant.get())),
              "4111:16:GIFT\n6035:16:GIFT\n4:16:VISA\n5:16:MC\n");
    uint32_t type = 0;
    // Outputs the caller does not want may be NULL. Indexes 0 and 1 are the merchant's, so index 3
    // is the parent's second entry, MC, and index 4 is past the end.
    EXPECT_TRUE(QC_binranges_range_data_at(merchant.get(), 3, nullptr, nullptr, nullptr, nullptr, &type));
    EXPECT_EQ(type, QC_CARDTYPE_MC);
    EXPECT_FALSE(QC_binranges_range_data_at(merchant.get(), 4, nullptr, nullptr, nullptr, nullptr, &type));

    // The flag is set on the parent after attaching and still shows through the child, so it is
    // looked up when asked for, not copied on attaching.
    QC_binranges_set_supports_ebt(global.get(), true);
    EXPECT_TRUE(QC_binranges_supports_ebt(merchant.get()));
    EXPECT_FALSE(QC_binranges_supports_debit(merchant.get()));
    QC_binranges_set_supports_debit(merchant.get(), true);
    EXPECT_TRUE(QC_binranges_supports_debit(merchant.get()));
    // Clearing drops the merchant's own entries and its debit flag but keeps the link: the two
    // ranges still counted are the parent's.
    QC_binranges_clear_range(merchant.get());
    EXPECT_FALSE(QC_binranges_supports_debit(merchant.get()));
    EXPECT_EQ(QC_binranges_num_ranges(merchant.get()), 2u);
}

// Column names become dictionary keys with card_ in front unless they already start with it:
// card_brand stays, Issuer turns into card_Issuer. A row with an empty binrange is skipped, so
// three rows give two entries.
TEST(GlobalCsv, RowsCarryTheirDataAndPcLevel) {
    const char *csv = "binrange,card_brand,Issuer,\"note, quoted\"\n"
                      "4:16:VISA,visa,,\n"
                      "411111:16:VISADEBIT:1,visa,\"Bank \"\"One\"\"\",x\n"
                      ",ignored,row,\n";
    QC_binranges_t *g = nullptr;
    char err[128] = "";
    ASSERT_EQ(QC_binranges_create_global(&g, strdup(csv), std::strlen(csv), nullptr, err, sizeof err), 0)
        << err;
    fx::Tables t(g);
    EXPECT_EQ(QC_binranges_num_global(g), 2u);
    Q_hash_dict_t *data = nullptr;
    EXPECT_EQ(QC_binranges_cardtype(g, "4111111111111111", false, nullptr, &data), QC_CARDTYPE_VISADEBIT);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(fx::str(Q_hash_dict_get(data, "card_brand")), "visa");
    EXPECT_EQ(fx::str(Q_hash_dict_get(data, "card_Issuer")), "Bank \"One\"");
    EXPECT_EQ(fx::str(Q_hash_dict_get(data, "card_note, quoted")), "x");
    EXPECT_EQ(QC_binranges_pclevel(g, "4111111111111111", false), 1u);
    // The second lookup points data at another row's values. Empty cells are not stored, so this
    // row has the single key card_brand, where the 411111 row has three.
    EXPECT_EQ(QC_binranges_cardtype(g, "4222222222222222", false, nullptr, &data), QC_CARDTYPE_VISA);
    EXPECT_EQ(Q_hash_dict_count(data), 1u);

    std::string dump = fx::take(QC_binranges_dump_global(g));
    // The dump writes the prefixed names, quotes cells that hold a comma or a quote, and leaves
    // out the skipped row.
    EXPECT_EQ(dump, "binrange,card_brand,card_Issuer,\"card_note, quoted\"\n"
                    "4:16:VISA,visa,,\n"
                    "411111:16:VISADEBIT:1,visa,\"Bank \"\"One\"\"\",x\n");
    QC_binranges_t *back = nullptr;
    // Reading the dump back must give the same text, which holds only if prefixed names are not
    // prefixed again and quoted cells survive both ways.
    ASSERT_EQ(QC_binranges_create_global(&back, strdup(dump.c_str()), dump.size(), nullptr, err, sizeof err),
              0);
    fx::Tables owner(back);
    EXPECT_EQ(fx::take(QC_binranges_dump_global(back)), dump);
}

TEST(GlobalCsv, FailuresLeaveTheTableAsItWas) {
    const struct {
        const char *csv;
        const char *message;
    } cases[] = {
        {"", "Range data is empty"},
        {"bin,card_brand\n4:16:VISA,visa\n", "no ranges specified"},
        {"binrange,brand\n,visa\n", "no ranges specified"},
        {"binrange,brand\n4:16:VISA,visa\n5:16:MX,mc\n", "unrecognized cardtype: MX (row 2)"},
        {"binrange,brand\n4:16:VISA,\"visa\n",
         "Global range data parse failed: line 3: quoted cell not closed (opened on line 2)"},
    };
    // All cases share this table, so an entry left behind by one would show in the count after it.
    // The MX case matters most: its first row is good and still must not stay.
    fx::Tables t(QC_binranges_create_child(nullptr));
    for (const auto &c : cases) {
        char err[160] = "";
        EXPECT_FALSE(QC_binranges_add_global(t.get(), strdup(c.csv), std::strlen(c.csv), 0, err, sizeof err));
        EXPECT_STREQ(err, c.message);
        EXPECT_EQ(QC_binranges_num_global(t.get()), 0u);
    }
    char err[64] = "";
    EXPECT_FALSE(QC_binranges_add_global(nullptr, strdup("binrange\n4:16:VISA\n"), 19, 0, err, sizeof err));
    EXPECT_STREQ(err, "Invalid use");
}

// A RID/AID list as a merchant's card parameters give it.
const char *kBinRaids = "id,cardtype,display_name,is_contactless,fallback_allowed,commondebit_always_debit\n"
                        "A000000003,VISA,Visa,,,\n"
                        "A0000000031010,VISA,Visa Credit,,yes,\n"
                        "A0000000031010,VISA,Visa Tap,true,,\n"
                        "A0000000032010,VISA,Visa Electron,,no,\n"
                        "A000000004,MC,Mastercard,,,\n"
                        "A0000000041010,MC,,,no,\n"
                        "A0000000042203,OTHERDEBIT,US Maestro,,,yes\n"
                        "A0000000043060,OTHERDEBIT,Maestro,,,\n"
                        "A0000000980840,OTHERDEBIT,US Debit,,,\n"
                        "A0000002771010,OTHERDEBIT,Interac,,,\n";

// The list has ten rows but nine keys, as A0000000031010 appears twice, once for chip and once for
// contactless.
TEST(RaidRows, SameKeyRowsAreGathered) {
    fx::Tables t = fx::tables(nullptr, nullptr, kBinRaids);
    EXPECT_EQ(QC_binranges_num_raids(t.get()), 9u);
    EXPECT_EQ(fx::str(QC_binranges_raid_display_name(t.get(), "A0000000031010", false)), "Visa Credit");
    // The contactless flag picks between the names gathered under one key, and the key matches in
    // either letter case.
    EXPECT_EQ(fx::str(QC_binranges_raid_display_name(t.get(), "a0000000031010", true)), "Visa Tap");
    // This AID has no row, so the name comes from the row of its first ten characters, the RID
    // A000000003.
    EXPECT_EQ(fx::str(QC_binranges_raid_display_name(t.get(), "A0000000039999", false)), "Visa");
    // Here the AID does have a row, with an empty name, and that ends the search: the RID's
    // Mastercard is not used.
    EXPECT_EQ(fx::str(QC_binranges_raid_display_name(t.get(), "A0000000041010", false)), "<null>");
    std::string dump = fx::take(QC_binranges_dump_raids(t.get()));
    // Name and contactless flag stay with each row, while the fallback answer belongs to the key:
    // the Visa Tap line shows yes although only the Visa Credit row gave it.
    EXPECT_NE(dump.find("A0000000031010,AID,VISA,,yes,Visa Credit,\n"
                        "A0000000031010,AID,VISA,yes,yes,Visa Tap,\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("A0000000042203,AID,OTHERDEBIT,,,US Maestro,yes\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("A000000003,RID,VISA,,,Visa,\n"), std::string::npos) << dump;
    // Read back, the dump gives the same rows (a "no" fallback included).
    fx::Tables back = fx::tables(nullptr, nullptr, dump.c_str());
    EXPECT_EQ(fx::take(QC_binranges_dump_raids(back.get())), dump);
    EXPECT_FALSE(QC_binranges_cardtype_fallback_allowed(back.get(), QC_CARDTYPE_MC));

    // Merging keeps what the new rows leave empty.
    char err[128];
    // The new text has no cardtype column. It must fill in the missing name on the existing row,
    // keep its MC type and leave the count at nine.
    ASSERT_TRUE(
        QC_binranges_add_raid(t.get(), "aid,display_name\nA0000000041010,MC Credit\n", err, sizeof err));
    EXPECT_EQ(QC_binranges_num_raids(t.get()), 9u);
    EXPECT_EQ(QC_binranges_cardtype_from_raid(t.get(), "A0000000041010", false), QC_CARDTYPE_MC);
    EXPECT_EQ(fx::str(QC_binranges_raid_display_name(t.get(), "A0000000041010", false)), "MC Credit");
}

TEST(RaidRows, BadKeysDiscardTheFile) {
    const struct {
        const char *csv;
        const char *message;
    } cases[] = {
        {"", "RID/AID data is empty"},
        {"id,cardtype\nA000000003,VISA\n,MC\n",
         "RID/AIDs: Failed parsing AID data, row 2 missing or invalid rid_or_aid: <EMPTY>"},
        {"rid_or_aid,cardtype\nA00000000G,VISA\n",
         "RID/AIDs: Failed parsing AID data, row 1 missing or invalid rid_or_aid: A00000000G"},
        {"id,cardtype\n\"A000000003,VISA\n", "RID/AID parse failed"},
    };
    for (const auto &c : cases) {
        // Each case gets a fresh table. In the case with an empty key the first row is valid, so a
        // count of 0 shows that the whole text was discarded.
        fx::Tables t(QC_binranges_create_child(nullptr));
        char err[160] = "";
        EXPECT_FALSE(QC_binranges_add_raid(t.get(), c.csv, err, sizeof err));
        EXPECT_STREQ(err, c.message);
        EXPECT_EQ(QC_binranges_num_raids(t.get()), 0u);
    }
}

TEST(RaidRows, TypeByRidOrAid) {
    fx::Tables t = fx::tables(nullptr, nullptr, kBinRaids);
    const QC_binranges_t *p = t.get();
    EXPECT_EQ(QC_binranges_cardtype_from_raid(p, "A000000004", false), QC_CARDTYPE_MC);
    EXPECT_EQ(QC_binranges_cardtype_from_raid(p, "A0000000043060", false), QC_CARDTYPE_OTHERDEBIT);
    // An AID longer than a listed one still finds it by prefix: dropping the final 01 gives the
    // A0000000043060 row.
    EXPECT_EQ(QC_binranges_cardtype_from_raid(p, "A000000004306001", false), QC_CARDTYPE_OTHERDEBIT);
    EXPECT_EQ(QC_binranges_cardtype_from_raid(p, "A0000000049999", false), QC_CARDTYPE_MC); // its RID
    // With the flag set, the answer joins the types found under the RID: MC from its own row and
    // A0000000041010, OTHERDEBIT from A0000000042203 and A0000000043060.
    EXPECT_EQ(QC_binranges_cardtype_from_raid(p, "A000000004", true),
              QC_CARDTYPE_MC | QC_CARDTYPE_OTHERDEBIT);
    EXPECT_EQ(QC_binranges_cardtype_from_raid(p, "A000000099", false), 0u);
}

TEST(RaidRows, FallbackAndCommonDebitRules) {
    fx::Tables t = fx::tables(nullptr, nullptr, kBinRaids);
    // One yes among the rows of a type is enough, whatever the others say.
    EXPECT_TRUE(QC_binranges_cardtype_fallback_allowed(t.get(), QC_CARDTYPE_VISA)); // one yes, one no
    EXPECT_FALSE(QC_binranges_cardtype_fallback_allowed(t.get(), QC_CARDTYPE_MC));
    EXPECT_FALSE(QC_binranges_cardtype_fallback_allowed(t.get(), QC_CARDTYPE_AMEX));
    char err[128];
    // The yes goes to an OTHERDEBIT row. A type without rows of its own, such as AMEX, may borrow
    // that answer, but only once the table supports debit, hence the same question before and
    // after the switch.
    ASSERT_TRUE(QC_binranges_add_raid(t.get(), "id,fallback_allowed\nA0000000980840,yes\n", err, sizeof err));
    EXPECT_FALSE(QC_binranges_cardtype_fallback_allowed(t.get(), QC_CARDTYPE_AMEX));
    QC_binranges_set_supports_debit(t.get(), true);
    EXPECT_TRUE(QC_binranges_cardtype_fallback_allowed(t.get(), QC_CARDTYPE_AMEX)); // answers for OTHERDEBIT

    EXPECT_EQ(QC_binranges_commondebit_always_debit(t.get(), "A0000000042203"), 1);
    EXPECT_EQ(QC_binranges_commondebit_always_debit(t.get(), "A0000000980840"), 0);
    EXPECT_EQ(QC_binranges_commondebit_always_debit(t.get(), "A0000000043060"), 0);   // not US common debit
    EXPECT_EQ(QC_binranges_commondebit_always_debit(t.get(), "A000000004220301"), 0); // RID's first row
}

// The type rules joining the AID rows and the account ranges.
TEST(CardtypeRules, AidTimesAccount) {
    fx::Tables t = fx::tables("4:16:VISA;5:16:MC;6011:16:DISC", nullptr, kBinRaids);
    const char *visa = "4111111111111111";
    const char *mc = "5555555555554444";
    const char *none = "9999999999999999";
    // An aid of nullptr means a lookup by account alone, and an account of "" one by AID alone. In
    // the OTHERDEBIT cases a known account brand comes first: A0000000043060 with the Visa account
    // gives VISADEBIT although its RID row says MC, which counts only when no range knows the
    // account.
    const struct {
        const char *aid;
        const char *account;
        uint32_t want;
    } cases[] = {
        {nullptr, visa, QC_CARDTYPE_VISA},
        {nullptr, none, 0},
        {"A0000000031010", mc, QC_CARDTYPE_VISA}, // the AID decides
        {"A0000000031010", "", QC_CARDTYPE_VISA}, // AID alone
        {"A0000000031010", none, QC_CARDTYPE_VISA},
        {"A0000000999999", visa, 0},            // no table knows the AID
        {"XYZ", visa, 0},                       // not hex
        {"A0000000042203", mc, QC_CARDTYPE_MC}, // US common debit: the account's type
        {"A0000000042203", none, QC_CARDTYPE_OTHERDEBIT},
        {"A0000000980840", visa, QC_CARDTYPE_VISA},
        {"A0000000043060", none, QC_CARDTYPE_MCDEBIT}, // its RID row says MC
        {"A0000000043060", visa, QC_CARDTYPE_VISADEBIT},
        {"A0000002771010", visa, QC_CARDTYPE_VISADEBIT}, // no RID row: the account decides
        {"A0000002771010", mc, QC_CARDTYPE_MCDEBIT},
        {"A0000002771010", "6011000990139424", QC_CARDTYPE_OTHERDEBIT},
        {"A0000002771010", none, QC_CARDTYPE_OTHERDEBIT},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(type_of(t.get(), c.account, false, c.aid), c.want) << fx::str(c.aid) << " x " << c.account;
    }
    // A missing table, or a query with neither account nor AID, gives type 0 and must not crash.
    EXPECT_EQ(type_of(nullptr, visa), 0u);
    EXPECT_EQ(type_of(t.get(), "", false, ""), 0u);

    // A merchant table that knows the AID answers for it with its own ranges
    // first and the parent's after; one that does not passes the AID on.
    fx::Tables merchant(QC_binranges_create_child(t.get()));
    // The merchant table has no AID rows yet, so the parent settles the AID, and its VISA
    // outweighs the MC account.
    EXPECT_EQ(type_of(merchant.get(), mc, false, "A0000000031010"), QC_CARDTYPE_VISA);
    char err[128];
    ASSERT_TRUE(
        QC_binranges_add_raid(merchant.get(), "aid,cardtype\nA0000000043060,OTHERDEBIT\n", err, sizeof err));
    ASSERT_TRUE(QC_binranges_add_range(merchant.get(), "5555:16:GIFT", 0, err, sizeof err));
    // The merchant now knows the AID, but its 5555 range misses 5111, so the brand comes from the
    // parent's 5:16:MC and the debit part from the AID row.
    EXPECT_EQ(type_of(merchant.get(), "5111111111111118", false, "A0000000043060"), QC_CARDTYPE_MCDEBIT);
    EXPECT_EQ(type_of(merchant.get(), "4111111111111111", false, "A0000000043060"), QC_CARDTYPE_VISADEBIT);
}

class TempDir {
  public:
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array and not a
    // pointer to a literal.
    TempDir() {
        char tmpl[] = "/tmp/panvy_test_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string &name, const std::string &content) const {
        std::string p = path_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the content is written
        // out before the caller gets the path.
        std::ofstream(p) << content;
        return p;
    }
    // Builds a path without creating anything, which is how the test gets the name of a file that
    // does not exist.
    std::string path(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

TEST(TableFiles, UnreadableFilesAreNamed) {
    TempDir dir;
    std::string ranges = dir.file("ranges.txt", "4:16:VISA\n");
    std::string raids = dir.file("raids.csv", kBinRaids);
    std::string empty = dir.file("empty.txt", "");
    std::string missing = dir.path("missing.txt");
    QC_binranges_t *t = nullptr;
    char err[256] = "";
    // The empty PC level file is accepted as a list without entries; a file that cannot be read is
    // an error.
    ASSERT_EQ(
        QC_binranges_create_from_files(&t, ranges.c_str(), empty.c_str(), raids.c_str(), err, sizeof err), 0)
        << err;
    fx::Tables owner(t);
    EXPECT_EQ(type_of(t, "4111111111111111"), QC_CARDTYPE_VISA);
    EXPECT_EQ(QC_binranges_num_raids(t), 9u);

    // Each case breaks one argument, and the code tells which one it was. /tmp stands for a path
    // that exists but is a directory, so reading it as a file has to fail too.
    const struct {
        const char *ranges;
        const char *pclevel;
        const char *raid;
        int rc;
    } cases[] = {
        {missing.c_str(), nullptr, nullptr, QC_ERR_RANGES},
        {nullptr, missing.c_str(), nullptr, QC_ERR_PCLEVEL},
        {ranges.c_str(), nullptr, missing.c_str(), QC_ERR_RAID},
        {"/tmp", nullptr, nullptr, QC_ERR_RANGES},
    };
    for (const auto &c : cases) {
        // The pointer starts with a junk value so that the check below proves the call itself sets
        // it to NULL on failure.
        QC_binranges_t *bad = reinterpret_cast<QC_binranges_t *>(1);
        // Without this reset, a message left by the previous case could satisfy the search for the
        // file name.
        err[0] = '\0';
        EXPECT_EQ(QC_binranges_create_from_files(&bad, c.ranges, c.pclevel, c.raid, err, sizeof err), c.rc);
        EXPECT_EQ(bad, nullptr);
        // These comparisons are of addresses, not text. They work because the cases store the very
        // pointer missing.c_str() returned and the string is not changed afterwards.
        std::string named =
            c.ranges == missing.c_str() || c.pclevel == missing.c_str() || c.raid == missing.c_str() ? missing
                                                                                                     : "/tmp";
        EXPECT_NE(std::string(err).find("'" + named + "'"), std::string::npos) << err;
    }
    QC_binranges_t *g = nullptr;
    EXPECT_EQ(QC_binranges_create_global_from_files(&g, missing.c_str(), nullptr, err, sizeof err),
              QC_ERR_GLOBAL);
    EXPECT_EQ(g, nullptr);
    EXPECT_NE(std::string(err).find(missing), std::string::npos) << err;
    EXPECT_FALSE(QC_binranges_add_range_file(owner.get(), missing.c_str(), 0, err, sizeof err));
    EXPECT_NE(std::string(err).find(missing), std::string::npos) << err;
    EXPECT_EQ(QC_binranges_create_from_files(nullptr, nullptr, nullptr, nullptr, err, sizeof err),
              QC_ERR_INVALID_USE);
}

} // namespace
