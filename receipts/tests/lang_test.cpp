// Languages and the message table.
#include "rcpt_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

TEST(Lang, FromString) {
    const std::pair<const char *, Q_rcpt_lang_t> cases[] = {
        {"en", Q_RCPT_LANG_EN}, {"FR", Q_RCPT_LANG_FR},  {"es", Q_RCPT_LANG_ES},
        {"De", Q_RCPT_LANG_DE}, {"it", Q_RCPT_LANG_IT},  {"", Q_RCPT_LANG_EN},
        {"pt", Q_RCPT_LANG_EN}, {"fra", Q_RCPT_LANG_EN}, {nullptr, Q_RCPT_LANG_EN},
    };
    for (const auto &[code, lang] : cases) {
        EXPECT_EQ(Q_rcpt_lang_from_str(code), lang) << (code ? code : "NULL");
    }
}

// Every id has a text in every language, and the languages really differ:
// a row copied from English would pass a non-empty check but not this one.
TEST(Lang, TableIsCompleteInEveryLanguage) {
    // Ids whose text is the same word in all five languages.
    const std::set<uint32_t> same = {41, 50, 51, 57, 76, 77, 78, 79, 82};
    for (uint32_t id = 1; id <= Q_RCPT_MSG_MAX; ++id) {
        const char *en = Q_rcpt_msg_to_string(Q_RCPT_LANG_EN, id);
        ASSERT_NE(en, nullptr) << id;
        std::set<std::string> texts;
        for (int l = 0; l < 5; ++l) {
            const char *t = Q_rcpt_msg_to_string(static_cast<Q_rcpt_lang_t>(l), id);
            ASSERT_NE(t, nullptr) << "id " << id << " lang " << l;
            EXPECT_STRNE(t, "") << "id " << id << " lang " << l;
            texts.insert(t);
        }
        if (same.count(id)) {
            EXPECT_EQ(texts.size(), 1u) << id;
        } else {
            EXPECT_GE(texts.size(), 3u) << "id " << id << " looks untranslated";
        }
    }
    EXPECT_EQ(Q_rcpt_msg_to_string(Q_RCPT_LANG_EN, 0), nullptr);
    EXPECT_EQ(Q_rcpt_msg_to_string(Q_RCPT_LANG_EN, Q_RCPT_MSG_MAX + 1), nullptr);
    // An unknown language reads English.
    EXPECT_STREQ(Q_rcpt_msg_to_string(static_cast<Q_rcpt_lang_t>(9), 20), "Approved");
}

TEST(Lang, KnownTexts) {
    struct Case {
        Q_rcpt_lang_t lang;
        uint32_t id;
        const char *text;
    } cases[] = {
        {Q_RCPT_LANG_EN, 28, "Cardholder Will Pay Card Issuer Above Amount Pursuant To Cardholder Agreement"},
        {Q_RCPT_LANG_FR, 21, "Approuve - Merci"},
        {Q_RCPT_LANG_DE, 21, "Danke"},
        {Q_RCPT_LANG_IT, 21, "Grazie"},
        {Q_RCPT_LANG_FR, 36, "Copie Du Detaillant"},
        {Q_RCPT_LANG_ES, 36, "Copia del Comerciante"},
        {Q_RCPT_LANG_DE, 35, "Kundenkopie"},
        {Q_RCPT_LANG_IT, 35, "Copia per il cliente"},
        {Q_RCPT_LANG_FR, 17, " Verifiee par NIP"},
        {Q_RCPT_LANG_ES, 5, "Tipo de transacci\xC3\xB3n"},
        {Q_RCPT_LANG_FR, 83, "Achat"},
        {Q_RCPT_LANG_FR, 8, "Cheque"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(Q_rcpt_msg_to_string(c.lang, c.id), c.text) << c.id;
    }
    EXPECT_EQ(fx::take(Q_rcpt_msg_to_string_colon(Q_RCPT_LANG_DE, 45)), "Zeit:");
    EXPECT_EQ(fx::take(Q_rcpt_msg_to_string_colon(Q_RCPT_LANG_DE, 999)), "");
}

// First use from many threads at once, and init/deinit cycles while other
// threads read: the table is built once and lookups never see a torn one.
TEST(Lang, ConcurrentFirstUseAndRebuild) {
    Q_rcpt_deinit();
    std::atomic<bool> go{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            for (int i = 0; i < 2000; ++i) {
                const char *s = Q_rcpt_msg_to_string(static_cast<Q_rcpt_lang_t>(t % 5), 36);
                if (s == nullptr || s[0] == '\0') {
                    ++bad;
                }
            }
        });
    }
    threads.emplace_back([&] {
        while (!go.load()) {
        }
        for (int i = 0; i < 200; ++i) {
            Q_rcpt_init();
            Q_rcpt_deinit();
        }
    });
    go = true;
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(Q_rcpt_init(), 0);
    EXPECT_EQ(Q_rcpt_init(), 0);
    EXPECT_STREQ(Q_rcpt_msg_to_string(Q_RCPT_LANG_EN, 1), "Unknown");
}

} // namespace
