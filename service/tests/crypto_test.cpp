// Encrypted dictionaries, password hashes, digests and the two key stores.
#include "core/crypto.h"
#include "core/enc_dict.h"
#include "core/keystore.h"
#include "core/shared.h"
#include "core_fixture.h"

#include <corlane/clock.h>
#include <corlane/codec.h>
#include <corlane/dict.h>
#include <corlane/list.h>
#include <corlane/text.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using fixture::Dict;
using fixture::Enc;
using fixture::Str;

// Takes its argument by value, so the upper-casing in place touches only the copy.
std::string upper(std::string s) {
    Q_str_upper(s.data());
    return s;
}

std::string enc_get(const o_enc_dict_t *d, const char *name) {
    char *v = o_enc_dict_get_direct(d, name);
    std::string out = v == nullptr ? "<none>" : v;
    Q_free_secret(v, static_cast<size_t>(-1));
    return out;
}

// A record in the stored form with a given salt, hash and count.
std::string record(const std::string &hash, const std::string &salt, const std::string &iter,
                   const std::string &algo = "SHA256") {
    // The count is passed as text like the other fields, which lets a test build records with
    // counts such as "one". Serializing through o_dict_serialize takes care of quoting and layout.
    Dict d(Q_hash_dict_create(8, 75, Q_DICT_NOCASE));
    Q_hash_dict_insert(d.get(), "hash", hash.c_str());
    Q_hash_dict_insert(d.get(), "salt", salt.c_str());
    Q_hash_dict_insert(d.get(), "algo", algo.c_str());
    Q_hash_dict_insert(d.get(), "num_iter", iter.c_str());
    Str text(o_dict_serialize(d.get()));
    return text.get();
}

// The length is passed along, so bytes after a zero byte are encoded too.
std::string hex_of(const std::string &bytes) {
    Str h(Q_bincodec_encode_alloc(Q_BINCODEC_HEX, bytes.data(), bytes.size(), 0));
    return h.get();
}

// Re-encodes the bytes behind the hex text, not the text itself. n carries the decoded length
// because the raw bytes may contain zeros.
std::string b64_of_hex(const std::string &hex) {
    size_t n = 0;
    Str raw(static_cast<char *>(Q_bincodec_decode_alloc(Q_BINCODEC_HEX, hex.data(), hex.size(), &n)));
    Str b64(Q_bincodec_encode_alloc(Q_BINCODEC_BASE64, raw.get(), n, 0));
    return b64.get();
}

/* ---- encrypted dictionary ---- */

TEST(EncDict, StoredSizeFollowsTheBlockPadding) {
    Enc d(o_enc_dict_create());
    // The sizes fit a value stored with its terminator, padded to the next multiple of 16 with at
    // least one byte of padding, plus 16 bytes more. For 14 characters, 15 bytes pad to 16 and
    // give 32. For 15 characters, 16 bytes are already a full block, so they pad to 32 and give
    // 48.
    const struct {
        size_t chars;
        size_t stored;
    } cases[] = {{1, 32}, {14, 32}, {15, 48}, {16, 48}, {30, 48}, {31, 64}, {100, 128}};
    for (const auto &c : cases) {
        std::string value(c.chars, 'v');
        // The same name is used each time, so every round after the first also replaces a value of
        // another length.
        ASSERT_TRUE(o_enc_dict_insert(d.get(), "k", value.c_str()));
        EXPECT_EQ(o_enc_dict_stored_len(d.get(), "k"), c.stored) << c.chars << " characters";
        EXPECT_EQ(enc_get(d.get(), "k"), value);
    }
}

TEST(EncDict, InsertGetRemoveWithCaseInsensitiveNames) {
    Enc d(o_enc_dict_create());
    EXPECT_TRUE(o_enc_dict_insert(d.get(), "Track2", ";4761739001010010=25122011143804400000?"));
    EXPECT_EQ(enc_get(d.get(), "TRACK2"), ";4761739001010010=25122011143804400000?");
    // With a null output pointer the call only tells whether the entry exists, and there is no
    // copy to free.
    EXPECT_TRUE(o_enc_dict_get(d.get(), "track2", nullptr));

    // An empty value or name changes nothing.
    EXPECT_FALSE(o_enc_dict_insert(d.get(), "track2", ""));
    EXPECT_FALSE(o_enc_dict_insert(d.get(), "", "x"));
    EXPECT_EQ(enc_get(d.get(), "track2"), ";4761739001010010=25122011143804400000?");
    EXPECT_EQ(o_enc_dict_num_keys(d.get()), 1u);

    // Replacing keeps one entry.
    EXPECT_TRUE(o_enc_dict_insert(d.get(), "TRACK2", "other"));
    EXPECT_EQ(enc_get(d.get(), "track2"), "other");
    EXPECT_EQ(o_enc_dict_num_keys(d.get()), 1u);

    o_enc_dict_remove(d.get(), "Track2");
    EXPECT_EQ(o_enc_dict_num_keys(d.get()), 0u);
    // Starts as a non-null pointer that must never be followed, so the check below proves that a
    // failed get writes null and does not merely leave the variable alone.
    char *out = reinterpret_cast<char *>(1);
    EXPECT_FALSE(o_enc_dict_get(d.get(), "track2", &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(o_enc_dict_get(d.get(), "", nullptr));
}

TEST(EncDict, NullDictionaryIsAcceptedEverywhere) {
    EXPECT_FALSE(o_enc_dict_insert(nullptr, "a", "b"));
    EXPECT_FALSE(o_enc_dict_get(nullptr, "a", nullptr));
    EXPECT_EQ(o_enc_dict_get_direct(nullptr, "a"), nullptr);
    EXPECT_EQ(o_enc_dict_num_keys(nullptr), 0u);
    EXPECT_EQ(o_enc_dict_to_unenc(nullptr), nullptr);
    EXPECT_EQ(o_enc_dict_duplicate(nullptr), nullptr);
    EXPECT_EQ(o_enc_dict_from_unenc(nullptr), nullptr);
    o_enc_dict_enum_t *e = nullptr;
    EXPECT_EQ(o_enc_dict_enumerate(nullptr, &e), 0u);
    EXPECT_EQ(e, nullptr);
    // These two return nothing, so the test is simply that they come back.
    o_enc_dict_remove(nullptr, "a");
    o_enc_dict_destroy(nullptr);
}

TEST(EncDict, PlainRoundTripDuplicateAndEnumeration) {
    // Created without Q_DICT_NOCASE. The lookups of "PASSWORD" and "username" further down
    // therefore show that ignoring case comes from the encrypted dictionary and its plain copy,
    // not from this source.
    Dict plain(Q_hash_dict_create(8, 75, 0));
    Q_hash_dict_insert(plain.get(), "password", "s3cret pass");
    Q_hash_dict_insert(plain.get(), "Username", "clerk");
    Q_hash_dict_insert(plain.get(), "empty", "");
    Q_hash_dict_insert(plain.get(), "apikey", "k");
    Enc d(o_enc_dict_from_unenc(plain.get()));
    EXPECT_EQ(o_enc_dict_num_keys(d.get()), 3u); // the empty value is not kept

    Enc copy(o_enc_dict_duplicate(d.get()));
    // Reading back through the duplicate covers both calls at once: a value damaged by either
    // would fail the comparisons below.
    Dict back(o_enc_dict_to_unenc(copy.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Q_hash_dict_count(back.get()), 3u);
    EXPECT_STREQ(Q_hash_dict_get(back.get(), "PASSWORD"), "s3cret pass");
    EXPECT_STREQ(Q_hash_dict_get(back.get(), "username"), "clerk");
    EXPECT_NE(Q_hash_dict_flags(back.get()) & Q_DICT_SECRET, 0u); // plain copies are wiped when freed

    o_enc_dict_enum_t *e = nullptr;
    ASSERT_EQ(o_enc_dict_enumerate(d.get(), &e), 3u);
    std::vector<std::string> names;
    std::vector<std::string> values;
    const char *name = nullptr;
    char *value = nullptr;
    // Each round hands out a decrypted copy in value that must be freed here. name is only
    // borrowed, so it is copied into the vector and not freed.
    while (o_enc_dict_enumerate_next(d.get(), e, &name, &value)) {
        names.emplace_back(name);
        values.emplace_back(value);
        Q_free_secret(value, static_cast<size_t>(-1));
    }
    o_enc_dict_enumerate_free(e);
    // Names come out sorted without regard to case and in the spelling they were inserted with.
    // Plain byte order would put "Username" first, and insertion order would start with
    // "password".
    EXPECT_EQ(names, (std::vector<std::string>{"apikey", "password", "Username"}));
    EXPECT_EQ(values, (std::vector<std::string>{"k", "s3cret pass", "clerk"}));
}

TEST(EncDict, MergeMovesPairsAndConsumesTheSource) {
    // Into an empty destination the source itself moves.
    o_enc_dict_t *dst = nullptr;
    // Raw pointers are used because each merge takes over its source. An Enc around src or more
    // would free it a second time.
    o_enc_dict_t *src = o_enc_dict_create();
    o_enc_dict_insert(src, "a", "1");
    o_enc_dict_merge(&dst, src);
    // It is the same object, so from here on only dst may be destroyed.
    EXPECT_EQ(dst, src);

    // Into a filled one the pairs are re-encrypted; the source's win.
    o_enc_dict_t *more = o_enc_dict_create();
    // "A" matches the "a" already in dst, so one entry plus two gives a count of 2, not 3.
    o_enc_dict_insert(more, "A", "2");
    o_enc_dict_insert(more, "b", "3");
    o_enc_dict_merge(&dst, more);
    EXPECT_EQ(o_enc_dict_num_keys(dst), 2u);
    EXPECT_EQ(enc_get(dst, "a"), "2");
    EXPECT_EQ(enc_get(dst, "b"), "3");

    // A plain dictionary is consumed, and creates the destination if needed.
    o_enc_dict_t *created = nullptr;
    Q_hash_dict_t *plain = Q_hash_dict_create(4, 75, 0);
    Q_hash_dict_insert(plain, "pin", "1234");
    o_enc_dict_merge_dict(&created, plain);
    EXPECT_EQ(enc_get(created, "pin"), "1234");
    // An empty source adds nothing and the count stays at 2. The temporary dictionary is not freed
    // here because the call consumes it.
    o_enc_dict_merge_dict(&dst, Q_hash_dict_create(4, 75, 0));
    EXPECT_EQ(o_enc_dict_num_keys(dst), 2u);
    o_enc_dict_destroy(created);
    o_enc_dict_destroy(dst);
}

TEST(EncDict, ThreadsRoundTripAcrossTheKeyStreamsReseedAndAFork) {
    // Every thread draws keys and IVs from a stream of its own that is
    // reseeded every 65,536 draws: run one past that point on several
    // threads at once, and draw again in a forked child.
    constexpr int kThreads = 4;
    // Two draws a round make 72,000 per thread. The 65,536th falls in round 32,768, which leaves
    // over 3,000 rounds after the reseed. Lowering this below 32,768 would lose what the test is
    // for.
    constexpr int kDicts = 36000; // a key and an IV each: past one reseed
    // One slot per thread: each worker writes only its own, so no lock is needed, and the slots
    // are read only after the joins.
    std::vector<int> bad(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < kDicts; ++i) {
                // Holds the thread and the round, so a value that came from another thread or an
                // earlier round would not compare equal.
                std::string value = std::to_string(t) + ":" + std::to_string(i);
                Enc d(o_enc_dict_create());
                if (d == nullptr || !o_enc_dict_insert(d.get(), "v", value.c_str()) ||
                    enc_get(d.get(), "v") != value) {
                    ++bad[t];
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(bad, std::vector<int>(kThreads, 0));

    // Encrypted before the fork, so the child must be able to read an entry made by its parent as
    // well as create its own.
    Enc before(o_enc_dict_create());
    ASSERT_TRUE(o_enc_dict_insert(before.get(), "v", "parent"));
    // The workers are joined by now. fork carries only the calling thread into the child, so none
    // of them could have gone on there.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Enc d(o_enc_dict_create());
        bool ok = d != nullptr && o_enc_dict_insert(d.get(), "v", "child") &&
                  enc_get(d.get(), "v") == "child" && enc_get(before.get(), "v") == "parent";
        // _exit skips exit handlers and the rest of the test run, which must not happen twice. The
        // child's verdict reaches the parent only through the exit status.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WIFEXITED is checked first so that a child killed by a signal counts as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* ---- digests ---- */

TEST(Digest, Sha256OfTextInUpperCaseHex) {
    Str abc(o_sha256("abc"));
    EXPECT_STREQ(abc.get(), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    // Empty text gives null just as a null pointer does, not the digest of zero bytes. Callers
    // cannot tell the two apart.
    EXPECT_EQ(o_sha256(""), nullptr);
    EXPECT_EQ(o_sha256(nullptr), nullptr);
}

TEST(Digest, HmacSha256MatchesRfc4231) {
    const struct {
        std::string key;
        std::string data;
        const char *mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18"
         "\x19",
         std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
         "to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // Keys and data go in as C strings, which works because none of these vectors contains a zero
    // byte. The 131-byte keys are longer than SHA-256's 64-byte block, so HMAC hashes them first.
    // The expected values are in lower case and the function answers in upper case, hence upper().
    for (const auto &c : cases) {
        Str mac(o_hmac_sha256(c.key.c_str(), c.data.c_str()));
        ASSERT_NE(mac, nullptr);
        EXPECT_EQ(mac.get(), upper(c.mac));
    }
    EXPECT_EQ(o_hmac_sha256("", "x"), nullptr);
    EXPECT_EQ(o_hmac_sha256("k", ""), nullptr);
}

TEST(Digest, ConstantTimeComparison) {
    // The pair "a@[" and "A`{" guards the case folding. '@' and '`', like '[' and '{', differ only
    // in the bit that separates upper from lower case letters, so folding by that bit alone would
    // call them equal. Two nulls are equal, but null never equals text.
    const struct {
        const char *a;
        const char *b;
        bool nocase;
        bool equal;
    } cases[] = {
        {"ABCDEF01", "ABCDEF01", false, true}, {"ABCDEF01", "abcdef01", false, false},
        {"ABCDEF01", "abcdef01", true, true},  {"ABCDEF01", "ABCDEF0", true, false},
        {"secret", "Secret", false, false},    {"a@[", "A`{", true, false},
        {nullptr, nullptr, false, true},       {"x", nullptr, true, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(o_crypto_text_equal(c.a, c.b, c.nocase), c.equal)
            << (c.a ? c.a : "NULL") << " vs " << (c.b ? c.b : "NULL");
    }
    // The lengths are explicit and the bytes after the zero count. A string comparison would stop
    // at the zero and take "a\0b" and "a\0c" for equal.
    EXPECT_TRUE(o_crypto_mem_equal("a\0b", 3, "a\0b", 3));
    EXPECT_FALSE(o_crypto_mem_equal("a\0b", 3, "a\0c", 3));
    EXPECT_FALSE(o_crypto_mem_equal("ab", 2, "abc", 3));
}

/* ---- password hashes ---- */

TEST(Pbkdf2, VerifiesPublishedVectors) {
    // PBKDF2-HMAC-SHA256 with a 32-byte output (RFC 7914 section 11 and the
    // commonly published "password"/"salt" vectors).
    const struct {
        // The table gives the salt as plain text and the derived key as hex. The loop turns the
        // salt into hex, the form it has in a record.
        const char *password;
        const char *salt;
        const char *iter;
        const char *dk;
    } cases[] = {
        {"password", "salt", "1", "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", "4096", "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        {"passwd", "salt", "1", "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
        {"Password", "NaCl", "80000", "4ddc1f9a8753e5b38e315758593ec76038f07aaabca1c6f932638d0b67bc52f2"},
    };
    for (const auto &c : cases) {
        const std::string rec = record(c.dk, hex_of(c.salt), c.iter);
        EXPECT_TRUE(o_pbkdf2_verify(c.password, rec.c_str())) << c.password << "/" << c.iter;
        // The same record must refuse another password, otherwise a verify that accepts everything
        // would pass.
        EXPECT_FALSE(o_pbkdf2_verify("wrong", rec.c_str()));
        // Base64 instead of hex, and the algorithm named in lower case.
        const std::string rec64 = record(b64_of_hex(c.dk), hex_of(c.salt), c.iter, "sha256");
        EXPECT_TRUE(o_pbkdf2_verify(c.password, rec64.c_str()));
    }
}

TEST(Pbkdf2, RefusesBrokenRecords) {
    // This hash verifies for "password" with a count of 1 in the test above, so a refusal below
    // comes from what was changed in the record and not from a wrong starting point.
    const std::string dk = "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af";
    const std::string salt = hex_of("salt");
    const std::string bad[] = {
        record(dk, salt, "0"),                  // a zero count is never accepted
        record(dk, salt, "one"),                // nor an unreadable one
        record(dk, salt, "1", "SHA1"),          // another algorithm
        record(dk, "", "1"),                    // no salt
        record(dk.substr(0, 62), salt, "1"),    // a shorter hash
        record(dk + "00", salt, "1"),           // a longer hash
        record("zz" + dk.substr(2), salt, "1"), // not hex nor Base64
        "hash=\"unterminated",
        "",
    };
    // Broken records must come back as a plain false, the same answer as a wrong password.
    for (const std::string &rec : bad) {
        EXPECT_FALSE(o_pbkdf2_verify("password", rec.c_str())) << rec;
    }
    // The record is intact here, so the refusal is due to the empty password alone.
    EXPECT_FALSE(o_pbkdf2_verify("", record(dk, salt, "1").c_str()));
}

TEST(Pbkdf2, GeneratedRecordsVerifyAndUseFreshSalts) {
    // A count of 2 keeps the test quick. Password and count are the same for both records, so only
    // the salt, and the hash that follows from it, can make them differ.
    Str a(o_pbkdf2_generate_with("hunter2", "2"));
    Str b(o_pbkdf2_generate_with("hunter2", "2"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STRNE(a.get(), b.get());
    EXPECT_TRUE(o_pbkdf2_verify("hunter2", a.get()));
    EXPECT_FALSE(o_pbkdf2_verify("Hunter2", a.get()));

    Dict rec(o_dict_deserialize(a.get()));
    ASSERT_NE(rec, nullptr);
    // 64 characters are the 32 bytes of a SHA-256 output in hex, where Base64 would take 44. The
    // 32 characters of the salt are likewise 16 bytes in hex.
    EXPECT_EQ(std::strlen(Q_hash_dict_get(rec.get(), "hash")), 64u);
    EXPECT_EQ(std::strlen(Q_hash_dict_get(rec.get(), "salt")), 32u);
    EXPECT_STREQ(Q_hash_dict_get(rec.get(), "algo"), "SHA256");
    EXPECT_STREQ(Q_hash_dict_get(rec.get(), "num_iter"), "2");
    // An empty password yields no record, in line with verify, which refuses one.
    EXPECT_EQ(o_pbkdf2_generate_with("", "2"), nullptr);
}

TEST(Pbkdf2, IterationSettingFallsBackToTheDefaultWithAWarning) {
    fixture::FileLog log("WARN");
    // FileLog ignores the result of its init, so this catches logging that did not start and shows
    // the reason from log.err. Without logging, the search for the warning below would fail with
    // no hint why.
    ASSERT_NE(o_logging_level(), 0u) << log.err;
    const struct {
        const char *setting;
        unsigned long long iter;
    } cases[] = {{nullptr, 10000},
                 {"0", 10000},
                 {"many", 10000},
                 {"-5", 10000},
                 {"", 10000},
                 {"3", 3},
                 {"4294967296", 4294967296ull}};
    for (const auto &c : cases) {
        EXPECT_EQ(o_pbkdf2_iterations(c.setting), c.iter) << (c.setting ? c.setting : "absent");
    }
    // text() flushes the logger before it reads the file, so the warnings raised in the loop are
    // in it.
    const std::string text = log.text();
    EXPECT_NE(text.find("WARN [SYS]: ordanel/password_iterations '0' is not a positive number: using 10000"),
              std::string::npos)
        << text;

    // Through the setting: a record made under "0" says 10000, and a record
    // stored under another count keeps verifying with its own count.
    log.settings.set("ordanel/password_iterations", "0");
    // This variant takes no count, unlike o_pbkdf2_generate_with, and gets it from the settings
    // source that log installed.
    Str rec(o_pbkdf2_generate("pw"));
    Dict parsed(o_dict_deserialize(rec.get()));
    EXPECT_STREQ(Q_hash_dict_get(parsed.get(), "num_iter"), "10000");
    log.settings.set("ordanel/password_iterations", "3");
    Str old(o_pbkdf2_generate("pw"));
    log.settings.set("ordanel/password_iterations", "7");
    EXPECT_TRUE(o_pbkdf2_verify("pw", old.get()));
    EXPECT_TRUE(o_pbkdf2_verify("pw", rec.get()));
}

/* ---- MAC key store ---- */

class MacKeystore : public ::testing::Test {
  protected:
    void SetUp() override {
        // Puts the clock under the test's control before the store starts, so time moves only when
        // a test advances it.
        Q_clock_set_manual(1700000000000);
        ms_keystore_init();
    }
    void TearDown() override {
        ms_keystore_deinit();
        // The clock is shared by the whole process. Left on manual, it would stand still for the
        // tests that follow.
        Q_clock_set_real();
    }
    // Returns the current pair with "-" for a key that is not there, and frees both copies so
    // callers have nothing to clean up.
    static std::pair<std::string, std::string> keys(const char *serial) {
        char *a = nullptr;
        char *b = nullptr;
        ms_keystore_get_keys(serial, &a, &b);
        std::pair<std::string, std::string> out{a ? a : "-", b ? b : "-"};
        Q_free_secret(a, static_cast<size_t>(-1));
        Q_free_secret(b, static_cast<size_t>(-1));
        return out;
    }
};

TEST_F(MacKeystore, SetAndRevertMoveEachKeyOnItsOwn) {
    using P = std::pair<std::string, std::string>;
    const char *dev = "SN123:1";
    // Each step: the keys given to set (nullptr: none), or a revert; then the
    // current pair.
    const struct {
        const char *first;
        const char *second;
        bool revert;
        P now;
    } steps[] = {
        {"TPK1", "TAK1", false, {"TPK1", "TAK1"}},  {"TPK2", "TAK2", false, {"TPK2", "TAK2"}},
        {nullptr, "TAK3", false, {"TPK2", "TAK3"}}, // only the second key moves
        {nullptr, nullptr, true, {"TPK1", "TAK2"}}, // both have a previous key
        {nullptr, nullptr, true, {"TPK1", "TAK2"}}, // nothing left to revert
        {"", "TAK4", false, {"TPK1", "TAK4"}},      {nullptr, nullptr, true, {"TPK1", "TAK2"}},
    };
    // Each key has its own current and previous value. After the third step the first key is TPK2
    // over TPK1 and the second is TAK3 over TAK2, so the revert gives TPK1 and TAK2. That uses up
    // both previous values, and the next revert changes nothing. Setting "" and "TAK4" then moves
    // only the second key, so the last revert brings back TAK2 and leaves TPK1.
    for (const auto &s : steps) {
        if (s.revert) {
            char *a = nullptr;
            char *b = nullptr;
            // The pair handed back by the revert must be the same as the pair read afterwards with
            // keys().
            ms_keystore_revert_keys(dev, &a, &b);
            EXPECT_EQ((P{a ? a : "-", b ? b : "-"}), s.now);
            Q_free_secret(a, static_cast<size_t>(-1));
            Q_free_secret(b, static_cast<size_t>(-1));
        } else {
            ms_keystore_set(dev, s.first, s.second);
        }
        EXPECT_EQ(keys(dev), s.now);
    }
    EXPECT_EQ(keys("sn123:1"), (P{"-", "-"})); // serial keys keep their case
}

TEST_F(MacKeystore, RefreshIsDueAfterADay) {
    const char *dev = "SN9:4";
    EXPECT_TRUE(ms_keystore_need_update(dev)); // never set, and leaves a record
    // The caller owns the returned list and has to destroy it, here and after the removal below.
    Q_list_str_t *list = ms_keystore_list();
    EXPECT_EQ(Q_list_str_count(list), 1u);
    Q_list_str_destroy(list);

    ms_keystore_set(dev, "TPK", "TAK");
    // The advances add up: the checks happen at 0, 86399, 86400 and 86401 seconds after the set.
    // At exactly one day the refresh is not due yet; it becomes due one second later.
    const struct {
        int64_t advance_s;
        bool due;
    } steps[] = {{0, false}, {86399, false}, {1, false}, {1, true}};
    for (const auto &s : steps) {
        Q_clock_advance_ms(s.advance_s * 1000);
        EXPECT_EQ(ms_keystore_need_update(dev), s.due) << s.advance_s;
    }
    // A revert keeps the set time; a new set restarts the day.
    char *a = nullptr;
    // The null last argument shows that a caller may ask for just one of the two keys.
    ms_keystore_revert_keys(dev, &a, nullptr);
    Q_free_secret(a, static_cast<size_t>(-1));
    EXPECT_TRUE(ms_keystore_need_update(dev));
    // Setting only one key is enough to restart the day for the whole record.
    ms_keystore_set(dev, nullptr, "TAK2");
    EXPECT_FALSE(ms_keystore_need_update(dev));

    // Removal takes away the record itself and not only its keys, so the serial also leaves the
    // list.
    ms_keystore_remove(dev);
    list = ms_keystore_list();
    EXPECT_EQ(Q_list_str_count(list), 0u);
    Q_list_str_destroy(list);
}

TEST_F(MacKeystore, EmptyArgumentsChangeNothing) {
    // Both start as invalid non-null pointers, so the checks show that the call stores null even
    // when the serial is empty.
    char *a = reinterpret_cast<char *>(1);
    char *b = reinterpret_cast<char *>(1);
    ms_keystore_set("", "TPK", "TAK");
    ms_keystore_get_keys("", &a, &b);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    // An unknown serial has nothing to revert and both outputs may be null. Unlike
    // ms_keystore_need_update, the call leaves no record behind, which the empty list below
    // confirms.
    EXPECT_FALSE(ms_keystore_revert_keys("SN1:1", nullptr, nullptr));
    Q_list_str_t *list = ms_keystore_list();
    EXPECT_EQ(Q_list_str_count(list), 0u);
    Q_list_str_destroy(list);
}

/* ---- password store ---- */

TEST(PwdKeystore, StoresByUserIdAndListsAscending) {
    pwd_keystore_init();
    // User ids start at 1, and an empty password is not stored. All three calls are dropped
    // without an error, so the count is the only sign.
    pwd_keystore_set(0, "nobody");
    pwd_keystore_set(-3, "negative");
    pwd_keystore_set(7, "");
    EXPECT_EQ(pwd_keystore_num_stored(), 0u);

    // The id 4 comes twice and the second set replaces the first, so four calls leave three
    // entries.
    for (int id : {30, 4, 200, 4}) {
        pwd_keystore_set(id, ("pw" + std::to_string(id)).c_str());
    }
    EXPECT_EQ(pwd_keystore_num_stored(), 3u);
    EXPECT_TRUE(pwd_keystore_has_pwd(200));
    EXPECT_FALSE(pwd_keystore_has_pwd(0));
    // The password comes back as a copy that the caller must free.
    char *pw = pwd_keystore_get_pwd(30);
    EXPECT_STREQ(pw, "pw30");
    Q_free_secret(pw, static_cast<size_t>(-1));

    Q_list_u64_t *ids = pwd_keystore_list();
    std::vector<uint64_t> got;
    for (size_t i = 0; i < Q_list_u64_count(ids); i++) {
        uint64_t v = 0;
        Q_list_u64_get(ids, i, &v);
        got.push_back(v);
    }
    Q_list_u64_destroy(ids);
    // Sorted as text, the ids would come out as 200, 30, 4.
    EXPECT_EQ(got, (std::vector<uint64_t>{4, 30, 200})); // numeric, not text, order

    pwd_keystore_remove(30);
    EXPECT_EQ(pwd_keystore_get_pwd(30), nullptr);
    EXPECT_EQ(pwd_keystore_num_stored(), 2u);
    pwd_keystore_deinit();
    // The store can still be asked after deinit and answers as if it were empty.
    EXPECT_EQ(pwd_keystore_num_stored(), 0u);
    EXPECT_FALSE(pwd_keystore_has_pwd(4));
}

TEST(PwdKeystore, CountIsReadWhileOtherThreadsWrite) {
    pwd_keystore_init();
    std::vector<std::thread> writers;
    // Each thread has its own range of ids: 1 to 50, 101 to 150, 201 to 250 and 301 to 350. They
    // never overlap, so the final count does not depend on how the threads interleave.
    for (int t = 0; t < 4; t++) {
        writers.emplace_back([t] {
            for (int i = 1; i <= 50; i++) {
                pwd_keystore_set(t * 100 + i, "pw");
                // Every fifth id is removed right after it is set, which is 10 of the 50 in each
                // thread.
                if (i % 5 == 0) {
                    pwd_keystore_remove(t * 100 + i);
                }
            }
        });
    }
    // Keeps the highest count seen. How far the writers get during the loop depends on scheduling,
    // so no exact value can be expected.
    size_t seen = 0;
    for (int i = 0; i < 1000; i++) {
        seen = std::max(seen, pwd_keystore_num_stored()); // lock-free read, no race
    }
    for (auto &w : writers) {
        w.join();
    }
    // Four threads with 50 ids each can never store more than 200, so a higher reading would mean
    // a torn or wrong count.
    EXPECT_LE(seen, 200u);
    // With the writers joined the count is exact: 4 threads times the 40 ids each one keeps.
    EXPECT_EQ(pwd_keystore_num_stored(), 160u);
    pwd_keystore_deinit();
}

} // namespace
