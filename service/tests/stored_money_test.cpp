// A stored row's record: the state of a stored response as the listings and
// totals read it, and what the upload makes of an answer.
#include "core/stored_money.h"

#include <corlane/dict.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace {

using Pairs = std::initializer_list<std::pair<const char *, const char *>>;

Q_hash_dict_t *dict(Pairs pairs) {
    Q_hash_dict_t *d = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    for (const auto &p : pairs)
        Q_hash_dict_insert(d, p.first, p.second);
    return d;
}

TEST(StoredMoney, ResponseStateAndCard) {
    const struct {
        Pairs pairs;
        o_stored_state_t state;
        o_money_card_t card;
    } cases[] = {
        {{{"code", "AUTH"}, {"ttid", "100015"}}, O_STORED_APPROVED, O_MONEY_CARD_CHARGED},
        {{{"code", "success"}, {"ttid", "100015"}}, O_STORED_APPROVED, O_MONEY_CARD_CHARGED},
        {{{"code", "DUPL"}, {"ttid", "100015"}}, O_STORED_APPROVED, O_MONEY_CARD_CHARGED},
        {{{"code", "DUPL"}}, O_STORED_HELD_NO_TTID, O_MONEY_CARD_UNKNOWN},
        {{{"code", "AUTH"}, {"ttid", "100015"}, {O_STORED_HELD_KEY, "none"}},
         O_STORED_HELD,
         O_MONEY_CARD_CHARGED},
        {{{"code", "AUTH"}, {"phard_code", "RETRY"}, {"ttid", "1"}}, O_STORED_APPROVED, O_MONEY_CARD_CHARGED},
        {{{"code", "DENY"}, {"ttid", "100015"}}, O_STORED_DECLINED, O_MONEY_CARD_NOT_CHARGED},
        {{{"code", "FAIL"}, {"msoft_code", "DATA_INVALID"}}, O_STORED_DECLINED, O_MONEY_CARD_NOT_CHARGED},
        {{{"code", "DENY"}, {"verbiage", "STANDIN EXPIRED"}, {"o_standin", "expired"}},
         O_STORED_EXPIRED,
         O_MONEY_CARD_NOT_CHARGED},
        // A response an earlier version kept without a code.
        {{{"verbiage", "?"}}, O_STORED_DECLINED, O_MONEY_CARD_NOT_CHARGED},
    };
    for (const auto &c : cases) {
        Q_hash_dict_t *d = dict(c.pairs);
        const o_stored_state_t state = o_stored_response_state(d);
        EXPECT_EQ(state, c.state) << o_stored_state_name(state);
        EXPECT_EQ(o_stored_card(state), c.card) << o_stored_state_name(state);
        Q_hash_dict_destroy(d);
    }
    EXPECT_EQ(o_stored_card(o_stored_row_state(false)), O_MONEY_CARD_CHARGED);
    EXPECT_EQ(o_stored_card(o_stored_row_state(true)), O_MONEY_CARD_UNKNOWN);
}

TEST(StoredMoney, AnApprovalIsKeptWhateverHintItCarries) {
    const struct {
        Pairs pairs;
        o_stored_state_t state;
        const char *held_for;
        const char *hint;
    } cases[] = {
        {{{"code", "AUTH"}, {"msoft_code", "INT_SUCCESS"}, {"phard_code", "SUCCESS"}},
         O_STORED_APPROVED,
         nullptr,
         nullptr},
        {{{"code", "AUTH"}, {"msoft_code", "INT_SUCCESS"}, {"phard_code", "RETRY"}},
         O_STORED_APPROVED,
         nullptr,
         "RETRY"},
        {{{"code", "AUTH"}, {"msoft_code", "INT_SUCCESS"}, {"phard_code", "NOREPLY"}},
         O_STORED_APPROVED,
         nullptr,
         "NOREPLY"},
        {{{"code", "SUCCESS"}, {"msoft_code", "INT_SUCCESS"}, {"phard_code", "SYSTEM_ERROR"}},
         O_STORED_APPROVED,
         nullptr,
         "SYSTEM_ERROR"},
        {{{"code", "AUTH"}, {"phard_code", "SUCCESS"}}, O_STORED_HELD, "none", nullptr},
        {{{"code", "AUTH"}, {"msoft_code", "PROC_REVIEW"}}, O_STORED_HELD, "PROC_REVIEW", nullptr},
        {{{"code", "DUPL"}, {"ttid", "9"}, {"msoft_code", "ACCT_LOCKED"}},
         O_STORED_APPROVED,
         nullptr,
         nullptr},
        {{{"code", "TIMEOUT"}, {"msoft_code", "CONN_MAXATTEMPTS"}}, O_STORED_DECLINED, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        Q_hash_dict_t *d = dict(c.pairs);
        const o_stored_answer_t a = o_stored_read_answer(d, nullptr);
        EXPECT_EQ(a.state, c.state) << o_stored_state_name(a.state);
        EXPECT_STREQ(a.held_for, c.held_for);
        EXPECT_STREQ(a.hint, c.hint);
        Q_hash_dict_destroy(d);
    }
}

} // namespace
