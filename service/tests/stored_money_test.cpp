// A stored row's record: the state of a stored response as the listings and
// totals read it, and what the upload makes of an answer.
#include "core/stored_money.h"

#include <corlane/dict.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace {

using Pairs = std::initializer_list<std::pair<const char *, const char *>>;

// The caller owns the dict and destroys it. Lookups ignore the case of keys; a pair is inserted in
// the order listed.
Q_hash_dict_t *dict(Pairs pairs) {
    Q_hash_dict_t *d = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    for (const auto &p : pairs)
        Q_hash_dict_insert(d, p.first, p.second);
    return d;
}

// Each row goes through two steps, dict to state and state to card. A ttid decides between
// outcomes of the same code: DUPL with one is approved and charged, DUPL without one is held and
// the card unknown. An undo mark outranks a held mark, as the row carrying both ends as
// O_STORED_UNKNOWN, but it does not move a declined row.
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
        // Approved naming no ttid: nothing here to settle it by.
        {{{"code", "AUTH"}}, O_STORED_HELD_NO_TTID, O_MONEY_CARD_UNKNOWN},
        // A void or update of it (or a tab close's reversal) went unanswered.
        {{{"code", "AUTH"}, {"ttid", "100015"}, {O_STORED_UNDO_KEY, "void by o_id p1, answered 2026-01-01"}},
         O_STORED_UNKNOWN,
         O_MONEY_CARD_UNKNOWN},
        {{{"code", "DUPL"}, {"ttid", "100015"}, {O_STORED_HELD_KEY, "none"}, {O_STORED_UNDO_KEY, "update"}},
         O_STORED_UNKNOWN,
         O_MONEY_CARD_UNKNOWN},
        // A mark on a declined one changes nothing: there was nothing to undo.
        {{{"code", "DENY"}, {"ttid", "100015"}, {O_STORED_UNDO_KEY, "void"}},
         O_STORED_DECLINED,
         O_MONEY_CARD_NOT_CHARGED},
    };
    for (const auto &c : cases) {
        Q_hash_dict_t *d = dict(c.pairs);
        // The card is worked out from the state actually read, not from the expected one, so a
        // wrong state can fail both checks below.
        const o_stored_state_t state = o_stored_response_state(d);
        EXPECT_EQ(state, c.state) << o_stored_state_name(state);
        EXPECT_EQ(o_stored_card(state), c.card) << o_stored_state_name(state);
        Q_hash_dict_destroy(d);
    }
    // Rows and tabs are judged by a flag alone, with no dict to read. With false a row counts as
    // charged and a tab as not charged; with true both become unknown, so neither may be reported
    // as settled.
    EXPECT_EQ(o_stored_card(o_stored_row_state(false)), O_MONEY_CARD_CHARGED);
    EXPECT_EQ(o_stored_card(o_stored_row_state(true)), O_MONEY_CARD_UNKNOWN);
    EXPECT_EQ(o_stored_card(o_stored_tab_state(false)), O_MONEY_CARD_NOT_CHARGED);
    EXPECT_EQ(o_stored_card(o_stored_tab_state(true)), O_MONEY_CARD_UNKNOWN);
}

// A refused move is told by the return value: O_STORED_STATES comes back in place of a real state.
// A declined row given O_MONEY_STORED_UNDO_SENT yields that value, not O_STORED_DECLINED, so a
// caller has to test the result before storing it.
TEST(StoredMoney, MovesAreCheckedAgainstTheTable) {
    const struct {
        o_stored_state_t from;
        o_money_stored_event_t event;
        o_stored_state_t to; /* O_STORED_STATES: refused */
    } cases[] = {
        {O_STORED_NEVER_SENT, O_MONEY_STORED_UPLOAD_SENT, O_STORED_UPLOAD_OUT},
        {O_STORED_APPROVED, O_MONEY_STORED_UNDO_SENT, O_STORED_UNDO_OUT},
        {O_STORED_HELD, O_MONEY_STORED_UNDO_SENT, O_STORED_UNDO_OUT},
        {O_STORED_UNKNOWN, O_MONEY_STORED_UNDO_SENT, O_STORED_UNDO_OUT},
        {O_STORED_UNDO_OUT, O_MONEY_STORED_UNDO_UNANSWERED, O_STORED_UNKNOWN},
        {O_STORED_UNDO_OUT, O_MONEY_STORED_VOIDED_AT_SERVER, O_STORED_VOIDED},
        {O_STORED_UNKNOWN, O_MONEY_STORED_UNKNOWN_VOIDED, O_STORED_VOIDED},
        // Nothing goes back out from a final state, nor is a row never sent
        // voided at the server.
        {O_STORED_DECLINED, O_MONEY_STORED_UNDO_SENT, O_STORED_STATES},
        {O_STORED_VOIDED, O_MONEY_STORED_UNDO_SENT, O_STORED_STATES},
        {O_STORED_HELD_NO_TTID, O_MONEY_STORED_UNDO_SENT, O_STORED_STATES},
        {O_STORED_EXPIRED, O_MONEY_STORED_UPLOAD_SENT, O_STORED_STATES},
        {O_STORED_NEVER_SENT, O_MONEY_STORED_UNDO_UNANSWERED, O_STORED_STATES},
    };
    for (const auto &c : cases) {
        o_stored_state_t to = o_stored_move_checked(0, 1, c.from, c.event);
        EXPECT_EQ(to, c.to) << o_stored_state_name(c.from) << " event " << c.event;
    }
    // This check takes the two states without an event. A tab whose close is out may become
    // unknown, while a tab still open may not go there directly.
    EXPECT_TRUE(o_stored_move_legal(O_STORED_TAB_CLOSE_OUT, O_STORED_UNKNOWN));
    EXPECT_FALSE(o_stored_move_legal(O_STORED_TAB_OPEN, O_STORED_UNKNOWN));
}

// The state and the hint are read apart. An AUTH with a ttid is held when msoft_code is missing
// (held_for is then "none") or is PROC_REVIEW (held_for repeats the code), whereas RETRY in
// phard_code leaves it approved and is only passed on as the hint. The DUPL row stays approved
// even with ACCT_LOCKED.
TEST(StoredMoney, AnApprovalIsKeptWhateverHintItCarries) {
    // A null held_for or hint means that the answer must leave that pointer null, which is not the
    // same as an empty string.
    const struct {
        Pairs pairs;
        o_stored_state_t state;
        const char *held_for;
        const char *hint;
    } cases[] = {
        {{{"code", "AUTH"}, {"ttid", "1"}, {"msoft_code", "INT_SUCCESS"}, {"phard_code", "SUCCESS"}},
         O_STORED_APPROVED,
         nullptr,
         nullptr},
        {{{"code", "AUTH"}, {"ttid", "1"}, {"msoft_code", "INT_SUCCESS"}, {"phard_code", "RETRY"}},
         O_STORED_APPROVED,
         nullptr,
         "RETRY"},
        {{{"code", "AUTH"}, {"ttid", "1"}, {"msoft_code", "INT_SUCCESS"}, {"phard_code", "NOREPLY"}},
         O_STORED_APPROVED,
         nullptr,
         "NOREPLY"},
        {{{"code", "SUCCESS"}, {"ttid", "1"}, {"msoft_code", "INT_SUCCESS"}, {"phard_code", "SYSTEM_ERROR"}},
         O_STORED_APPROVED,
         nullptr,
         "SYSTEM_ERROR"},
        {{{"code", "AUTH"}, {"ttid", "1"}, {"phard_code", "SUCCESS"}}, O_STORED_HELD, "none", nullptr},
        {{{"code", "AUTH"}, {"ttid", "1"}, {"msoft_code", "PROC_REVIEW"}},
         O_STORED_HELD,
         "PROC_REVIEW",
         nullptr},
        // A retry hint is matched whole, as the one reading matches codes.
        {{{"code", "AUTH"}, {"ttid", "1"}, {"msoft_code", "INT_SUCCESS"}, {"phard_code", "RETRYING"}},
         O_STORED_APPROVED,
         nullptr,
         nullptr},
        // Approved naming no ttid: held by no ttid, whatever else it says.
        {{{"code", "AUTH"}, {"msoft_code", "INT_SUCCESS"}}, O_STORED_HELD_NO_TTID, nullptr, nullptr},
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
        // EXPECT_STREQ takes two null pointers as equal and a null against any string as
        // different, so the nullptr rows check for absence too.
        EXPECT_STREQ(a.held_for, c.held_for);
        EXPECT_STREQ(a.hint, c.hint);
        // The answer holds bare char pointers that this test does not own, so the dict they were
        // read from is kept until both have been compared.
        Q_hash_dict_destroy(d);
    }
}

} // namespace
