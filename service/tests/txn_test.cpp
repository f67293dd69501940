/*
 * Tests a transaction from the request that creates it to its receipt, mostly with tables of
 * inputs and expected values. Creation splits a request into parsed codes, plain keys and stored
 * credentials. The tests then follow the running counters, the registry that later requests are
 * matched against, the result and the receipts, the request to the payment server, and the rules
 * for amounts, ids and standins. Counters, settings and the registry are shared between
 * transactions, so the tests compare differences or a known base and destroy what they make. A
 * matched transaction comes back locked and must be unlocked first.
 */
#include "tests/txn_fixture.h"

#include "core/txn_maps.h"
#include "core/txn_module.h"
#include "core/uptxn.h"

#include <corlane/text.h>

#include <nlohmann/json.hpp>

#include <climits>
#include <thread>
#include <vector>

using namespace txntest;

/* ---- creation ------------------------------------------------------------------ */

TEST(TxnMaps, SysinfoNamesPickTheirReports) {
    // Several names may lead to one report: "banned" and "blacklist_history" both give the
    // blacklisted one, while "banned_history" has a report of its own. An unknown name gives 0.
    struct Case {
        const char *name;
        uint64_t code;
    } cases[] = {{"version", O_SYSINFO_VERSION},
                 {"stats", O_SYSINFO_STATS},
                 {"access", O_SYSINFO_ACCESS},
                 {"blacklisted", O_SYSINFO_BLACKLISTED},
                 {"banned", O_SYSINFO_BLACKLISTED},
                 {"blacklist_history", O_SYSINFO_BLACKLISTED},
                 {"banned_history", O_SYSINFO_BANNED_HISTORY},
                 {"connection_fails", O_SYSINFO_CONNECTION_FAILS},
                 {"ipclient_history", O_SYSINFO_IPCLIENT_HISTORY},
                 {"nonsense", 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(o_parse_code(c.name, o_txn_sysinfo_action_map), c.code) << c.name;
    }
}

TEST_F(TxnTest, CredentialsLeaveTheRequestAndGoToTheStore) {
    // The action is written in mixed case on purpose, and the empty API key id is there to show
    // that an empty credential is dropped and not stored.
    Q_hash_dict_t *req = request({{"o_action", "TxnRequest"},
                                  {"username", "alice"},
                                  {"password", "Secret1"},
                                  {"auth_apikey_id", ""},
                                  {"mfa_code", "123456"},
                                  {"profile_id", "p7"},
                                  {"amount", "1.00"}});
    // Works on a copy of the request: the credentials vanish from txn->request while req keeps its
    // password, and the caller still has to destroy req.
    o_txn_t *txn = o_txn_create(nullptr, req, nullptr);

    for (const char *key :
         {"username", "password", "auth_apikey_id", "auth_apikey_secret", "mfa_code", "profile_id"})
        EXPECT_FALSE(Q_hash_dict_has(txn->request, key)) << key;
    EXPECT_EQ(get(txn->request, "amount"), "1.00");
    /* the caller's own dictionary is untouched */
    EXPECT_EQ(get(req, "password"), "Secret1");

    // Four of the request's credentials are kept: username, password, mfa_code and profile_id. The
    // empty auth_apikey_id does not count, and no API key secret was sent.
    EXPECT_EQ(o_enc_dict_num_keys(txn->credentials), 4u);
    // Returns the secret as plain text in memory the caller must give back with txn_secret_free().
    char *pw = o_enc_dict_get_direct(txn->credentials, "password");
    EXPECT_STREQ(pw, "Secret1");
    txn_secret_free(pw);
    EXPECT_FALSE(o_enc_dict_get(txn->credentials, "auth_apikey_id", nullptr));
    EXPECT_FALSE(txn->apikey_auth);
    EXPECT_EQ(txn->action, O_ACTION_TXNREQUEST);

    o_txn_destroy(txn);
    Q_hash_dict_destroy(req);

    // A key id that is not empty switches the transaction to API key authentication; the empty one
    // above left the flag off.
    o_txn_t *api = make({{"o_action", "txnquick"}, {"auth_apikey_id", "K1"}, {"auth_apikey_secret", "s"}});
    EXPECT_TRUE(api->apikey_auth);
    o_txn_destroy(api);
}

TEST_F(TxnTest, CreationParsesCodesAndCommonKeys) {
    // The expected fields are the parsed forms of o_action, o_tab, o_standin, o_sysinfo and
    // o_flags, with 0 where a code was not given or not known.
    struct Case {
        std::initializer_list<std::pair<const char *, const char *>> req;
        uint64_t action;
        uint32_t tab, stored, sysinfo, flags;
    };
    // Names are matched without regard to case, and flags joined by a bar are combined. A sysinfo
    // request without a report name gets the stats. One unknown flag voids the whole list, so
    // "key|bogus" gives 0 and not the key flag, while a list of nothing but a bar gives
    // O_FLAG_NONE_GIVEN.
    const Case cases[] = {
        {{{"o_action", "tab"}, {"o_tab", "Force_Close"}, {"o_flags", "key|CVV"}},
         O_ACTION_TAB,
         O_TAB_FORCE_CLOSE,
         0,
         0,
         O_FLAG_KEY | O_FLAG_CVV},
        {{{"o_action", "standin"}, {"o_standin", "getresp"}}, O_ACTION_STANDIN, 0, O_STORED_GETRESP, 0, 0},
        {{{"o_action", "sysinfo"}}, O_ACTION_SYSINFO, 0, 0, O_SYSINFO_STATS, 0},
        {{{"o_action", "sysinfo"}, {"o_sysinfo", "banned"}},
         O_ACTION_SYSINFO,
         0,
         0,
         O_SYSINFO_BLACKLISTED,
         0},
        {{{"o_action", "ping"}, {"o_flags", "key|bogus"}}, O_ACTION_PING, 0, 0, 0, 0},
        {{{"o_action", "nosuch"}, {"o_flags", "|"}}, 0, 0, 0, 0, O_FLAG_NONE_GIVEN},
    };
    for (const Case &c : cases) {
        o_txn_t *txn = make(c.req);
        EXPECT_EQ(txn->action, c.action);
        EXPECT_EQ(txn->tab_action, c.tab);
        EXPECT_EQ(txn->stored_action, c.stored);
        EXPECT_EQ(txn->sysinfo_action, c.sysinfo);
        EXPECT_EQ(txn->flags, c.flags);
        o_txn_destroy(txn);
    }

    settings()["unused"] = "";
    o_txn_t *a = make({{"o_action", "ping"}});
    o_txn_t *b = make({{"o_action", "ping"}});
    // Two transactions made one right after the other must still get different ids.
    EXPECT_NE(a->tranid, b->tranid);
    uint64_t groupid = 0;
    // The group id has to read as a number, which is why it is parsed and not just looked up.
    EXPECT_TRUE(Q_str_to_uint64(Q_hash_dict_get(a->common_keys, "o_groupid"), &groupid));
    EXPECT_FALSE(Q_str_isempty(Q_hash_dict_get(a->common_keys, "o_version")));
    EXPECT_FALSE(Q_hash_dict_has(a->common_keys, "o_appver"));
    o_txn_destroy(a);
    o_txn_destroy(b);
}

/* ---- counters ---------------------------------------------------------------------- */

TEST_F(TxnTest, FinancialCountersCountOnlyFinancialActions) {
    // The two flags are separate because some actions, such as a tab or a card request, are
    // counted as transactions but not as financial ones; status and ping are counted as neither.
    struct Case {
        const char *action;
        bool total;
        bool financial;
    };
    const Case cases[] = {
        {"txnrequest", true, true}, {"txnquick", true, true}, {"txnfinish", true, true},
        {"txnstart", true, false},  {"tab", true, false},     {"cardrequest", true, false},
        {"status", false, false},   {"ping", false, false},   {"deviceinfo", true, false},
    };
    for (const Case &c : cases) {
        // The counters run on across tests, so the checks use the difference from the value read
        // just before the transaction is made.
        uint64_t total = o_stats_total_trans();
        uint64_t fin = o_stats_total_financial_trans();
        o_txn_t *txn = make({{"o_action", c.action}, {"username", "bob"}, {"password", "x"}});
        EXPECT_EQ(o_stats_total_trans() - total, c.total ? 1u : 0u) << c.action;
        EXPECT_EQ(o_stats_total_financial_trans() - fin, c.financial ? 1u : 0u) << c.action;
        // The user's mark follows the financial flag and lasts as long as the transaction does;
        // destroying it must take the mark away.
        EXPECT_EQ(o_txn_isfinancial_running_user("bob", false), c.financial) << c.action;
        o_txn_destroy(txn);
        EXPECT_FALSE(o_txn_isfinancial_running_user("bob", false)) << c.action;
    }
}

TEST_F(TxnTest, UserStaysMarkedUntilItsLastFinancialTransactionEnds) {
    // Two transactions of one user and a third whose API key id has the same text, so the test can
    // tell a count per user from a simple flag and the two kinds of login from each other.
    o_txn_t *a = make({{"o_action", "txnrequest"}, {"username", "carol"}});
    o_txn_t *b = make({{"o_action", "txnquick"}, {"username", "carol"}});
    o_txn_t *k = make({{"o_action", "txnrequest"}, {"auth_apikey_id", "carol"}});
    // One of the user's two transactions is still running, so the mark has to survive this.
    o_txn_destroy(a);
    EXPECT_TRUE(o_txn_isfinancial_running_user("carol", false));
    o_txn_destroy(b);
    EXPECT_FALSE(o_txn_isfinancial_running_user("carol", false));
    /* API keys are a map of their own */
    EXPECT_TRUE(o_txn_isfinancial_running_user("carol", true));
    /* marking twice counts once; the end removes the one mark */
    o_txn_update_financial_running_users(k, true);
    o_txn_destroy(k);
    EXPECT_FALSE(o_txn_isfinancial_running_user("carol", true));
}

TEST_F(TxnTest, RunningCountSignalsWhenOneIsLeft) {
    // Stands for a request that must wait until it is alone: the signal is due when the count
    // falls to one, the waiting request itself, and not when it falls to zero.
    o_txn_t *waiting = make({{"o_action", "modifyconfig"}});
    o_txn_t *other1 = make({{"o_action", "txnrequest"}});
    o_txn_t *other2 = make({{"o_action", "deviceinfo"}});
    EXPECT_EQ(o_txn_running_cnt(), base_running_ + 3);
    // The signal depends on the absolute count, so anything left over from elsewhere would spoil
    // the numbers below; the test stops at once in that case.
    ASSERT_EQ(base_running_, 0u);

    // Goes from 3 to 2, which is too early for a signal.
    o_txn_destroy(other1);
    EXPECT_EQ(zerocount_signals(), 0);
    o_txn_destroy(other2); /* 2 -> 1: only the waiting one is left */
    EXPECT_EQ(zerocount_signals(), 1);
    EXPECT_TRUE(o_txn_running_have());
    // Goes from 1 to 0 and must stay silent, so the number of signals remains 1.
    o_txn_destroy(waiting);
    EXPECT_EQ(zerocount_signals(), 1);
    EXPECT_FALSE(o_txn_running_have());

    /* the upload counts like a transaction */
    o_uptxn_t *up = o_uptxn_create(nullptr);
    // Together with the upload this makes two, so ending the upload leaves one and gives the
    // second signal.
    o_txn_t *w = make({{"o_action", "shutdown"}});
    o_uptxn_destroy(up);
    EXPECT_EQ(zerocount_signals(), 2);
    o_txn_destroy(w);
}

TEST_F(TxnTest, StandaloneTransactionsCountOnlyWhileARoundRuns) {
    // A stand-alone terminal's transaction is not counted when it is made. Otherwise it would hold
    // up a request that waits for the count to reach one even while nothing is being sold.
    o_txn_t *sa = make({{"o_action", "standalone"}});
    EXPECT_EQ(o_txn_running_cnt(), base_running_);

    /* a round's sale: into the count, once; out again, once */
    o_txn_set_counted(sa, true);
    // Repeated calls in the same direction change nothing, so a round may set or clear the mark on
    // several paths without upsetting the count.
    o_txn_set_counted(sa, true);
    EXPECT_EQ(o_txn_running_cnt(), base_running_ + 1);
    o_txn_set_counted(sa, false);
    o_txn_set_counted(sa, false);
    EXPECT_EQ(o_txn_running_cnt(), base_running_);

    /* destroyed in the middle of a round: the count is given back */
    o_txn_set_counted(sa, true);
    // The mark is still set, so destroying the transaction has to take it out of the count; the
    // idle one below was never counted and must not lower it.
    o_txn_destroy(sa);
    EXPECT_EQ(o_txn_running_cnt(), base_running_);

    o_txn_t *idle = make({{"o_action", "standalone"}});
    o_txn_destroy(idle);
    EXPECT_EQ(o_txn_running_cnt(), base_running_);
}

/* ---- registry and follow-up requests ------------------------------------------------- */

TEST_F(TxnTest, RegistryRefusesEmptyAndTakenIds) {
    // Neither transaction has an id of its own yet. The id is written to o_id only when the
    // registry accepts it, which is why b's stays empty after its attempt.
    o_txn_t *a = make({{"o_action", "txnstart"}});
    o_txn_t *b = make({{"o_action", "txnstart"}});
    // An empty id and a missing transaction are both turned down, and the failed second call
    // leaves "id1" free for a.
    EXPECT_FALSE(o_txn_uid_add("", a));
    EXPECT_FALSE(o_txn_uid_add("id1", nullptr));
    EXPECT_TRUE(o_txn_uid_add("id1", a));
    EXPECT_FALSE(o_txn_uid_add("id1", b));
    EXPECT_EQ(a->o_id, "id1");
    EXPECT_TRUE(b->o_id.empty());
    o_txn_destroy(b); /* leaves a's registration alone */

    // Looks the id up after b is gone, to prove that destroying a transaction whose registration
    // was refused does not remove the holder of the id. Neither side has credentials, so they
    // match.
    o_txn_t *status = make({{"o_action", "status"}, {"o_id", "id1"}});
    o_txn_t *found = o_txn_get_match_tran(status);
    EXPECT_EQ(found, a);
    if (found != nullptr)
        found->runner_mutex.unlock();
    o_txn_destroy(status);
    o_txn_destroy(a);
}

TEST_F(TxnTest, MatchingComparesNamesWithoutCaseAndSecretsExactly) {
    // One transaction with a user name and one with an API key, with mixed case in names and
    // secrets, so that each row below can change one part at a time.
    o_txn_t *user = make(
        {{"o_action", "txnstart"}, {"username", "Dave"}, {"password", "PassWord"}, {"profile_id", "P1"}});
    o_txn_t *key = make({{"o_action", "txnstart"}, {"auth_apikey_id", "K9"}, {"auth_apikey_secret", "AbC"}});
    ASSERT_TRUE(o_txn_uid_add("u1", user));
    ASSERT_TRUE(o_txn_uid_add("k1", key));

    // A row with a transaction to expect has no error texts; the others expect no match and give
    // the error word and text for the asking request.
    struct Case {
        std::initializer_list<std::pair<const char *, const char *>> req;
        o_txn_t *expect;
        const char *errorcode;
        const char *verbiage;
    };
    // User name, profile and key id match in any case, but a password must agree to the letter,
    // including a trailing space. Leaving out the profile is a mismatch as well. A wrong login and
    // an unknown id give different errors, and a request without an o_id is refused as wrong use.
    const Case cases[] = {
        {{{"o_id", "u1"}, {"username", "dave"}, {"password", "PassWord"}, {"profile_id", "p1"}},
         user,
         nullptr,
         nullptr},
        {{{"o_id", "u1"}, {"username", "dave"}, {"password", "password"}, {"profile_id", "P1"}},
         nullptr,
         "INVALID_PARAM",
         "AUTHENTICATION MISMATCH"},
        {{{"o_id", "u1"}, {"username", "dave"}, {"password", "PassWord "}, {"profile_id", "P1"}},
         nullptr,
         "INVALID_PARAM",
         "AUTHENTICATION MISMATCH"},
        {{{"o_id", "u1"}, {"username", "eve"}, {"password", "PassWord"}, {"profile_id", "P1"}},
         nullptr,
         "INVALID_PARAM",
         "AUTHENTICATION MISMATCH"},
        {{{"o_id", "u1"}, {"username", "dave"}, {"password", "PassWord"}},
         nullptr,
         "INVALID_PARAM",
         "AUTHENTICATION MISMATCH"},
        {{{"o_id", "k1"}, {"auth_apikey_id", "k9"}, {"auth_apikey_secret", "AbC"}}, key, nullptr, nullptr},
        {{{"o_id", "k1"}, {"auth_apikey_id", "K9"}, {"auth_apikey_secret", "abc"}},
         nullptr,
         "INVALID_PARAM",
         "AUTHENTICATION MISMATCH"},
        /* a user name and password against an API-key transaction */
        {{{"o_id", "k1"}, {"username", "K9"}, {"password", "AbC"}},
         nullptr,
         "INVALID_PARAM",
         "AUTHENTICATION MISMATCH"},
        {{{"o_id", "nobody"}, {"username", "dave"}},
         nullptr,
         "UID_NOT_FOUND",
         "No outstanding transaction found"},
        {{{"username", "dave"}}, nullptr, "INVALID_USE", "o_id missing or invalid command"},
    };
    for (const Case &c : cases) {
        o_txn_t *req = make(c.req);
        // The rows name no action, so it is set by hand to one that may look for another
        // transaction.
        req->action = O_ACTION_CANCEL;
        o_txn_t *found = o_txn_get_match_tran(req);
        EXPECT_EQ(found, c.expect) << get(req->request, "o_id");
        // The lock is tried from a second thread, because the thread that holds it cannot find out
        // that way. The match has to be unlocked here, or a later row or the destroy at the end
        // would meet a held lock.
        if (found != nullptr) {
            /* handed back locked */
            std::thread other([found] { EXPECT_FALSE(found->runner_mutex.try_lock()); });
            other.join();
            found->runner_mutex.unlock();
            EXPECT_FALSE(Q_hash_dict_has(req->result, "o_errorcode"));
        } else {
            EXPECT_EQ(get(req->result, "o_errorcode"), c.errorcode);
            EXPECT_EQ(get(req->result, "verbiage"), c.verbiage);
        }
        o_txn_destroy(req);
    }
    o_txn_destroy(user);
    o_txn_destroy(key);
}

TEST_F(TxnTest, SecretEquality) {
    // A missing secret equals an empty one, but a secret does not equal an empty one, nor one that
    // merely starts the same. The last row checks that bytes outside ASCII compare like the
    // others.
    const struct {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"s3cret", "s3cret", true},
        {"s3cret", "S3CRET", false},
        {"s3cret", "s3cret2", false},
        {"", nullptr, true},
        {"x", "", false},
        {"a\xC3\xA9", "a\xC3\xA9", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(o_txn_secret_equal(c.a, c.b), c.same) << c.a;
}

/* A runner that holds its own lock and then needs the registry must not be
 * blocked by a match that waits for that lock. */
TEST_F(TxnTest, MatchWaitingForALockedTransactionLeavesTheRegistryFree) {
    // Registered first, then locked by this thread, so that the matcher finds it in the registry
    // and has to wait for its lock.
    o_txn_t *target = make({{"o_action", "txnstart"}, {"username", "u"}, {"password", "p"}});
    ASSERT_TRUE(o_txn_uid_add("busy", target));
    o_txn_t *status = make({{"o_action", "status"}, {"o_id", "busy"}, {"username", "u"}, {"password", "p"}});

    target->runner_mutex.lock();
    o_txn_t *found = nullptr;
    // Runs the match aside, since it blocks until this thread releases the target. It unlocks the
    // result itself, as the thread that took the lock must do.
    std::thread matcher([&] {
        found = o_txn_get_match_tran(status);
        if (found != nullptr)
            found->runner_mutex.unlock();
    });
    // Waits until the matcher has found the target: a pin count of 1 shows that it is held for the
    // matcher. Without this the test could use the registry before the match had even begun and
    // prove nothing.
    for (;;) {
        // Taken anew in each pass and released at its end, so the matcher can get at the registry
        // between two looks.
        std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
        if (target->pins == 1)
            break;
    }
    /* the matcher now waits for the lock: the registry stays usable */
    o_txn_t *other = make({{"o_action", "ping"}});
    // Would hang here if the matcher kept the registry locked while it waits, which is the
    // deadlock this test stands against.
    EXPECT_TRUE(o_txn_uid_add("other", other));
    EXPECT_GE(o_txn_running_cnt(), 3u);
    target->runner_mutex.unlock();
    // The join comes before found is read, so the matcher's write to it is complete, and before
    // the destroys, so no pin is left on the target.
    matcher.join();
    EXPECT_EQ(found, target);

    o_txn_destroy(other);
    o_txn_destroy(status);
    o_txn_destroy(target);
}

/* ---- results ----------------------------------------------------------------------- */

TEST_F(TxnTest, ResultCodeWordsAndAuthBecomesDeny) {
    // in_code is what the record holds from an approval or a decline, and out_code is what the
    // answer shows once the final result is set.
    const struct {
        int code;
        const char *in_code;
        const char *out_code;
        const char *word;
    } cases[] = {
        {O_ERR_SUCCESS, "AUTH", "AUTH", "SUCCESS"},
        {O_ERR_TIMEOUT, "AUTH", "DENY", "TIMEOUT"},
        {O_ERR_EMV_CARD_DENY, "auth", "DENY", "EMV_CARD_DENY"},
        {O_ERR_FAILURE, "DECLINE", "DECLINE", "FAILURE"},
        {O_ERR_FAILURE2, "AUTH", "DENY", "FAILURE"},
        {O_ERR_INI_INVALID_PARAM, "AUTH", "DENY", "INI_INVALID_PARAM"},
    };
    // An approval code may not stay beside a failed result: AUTH, in either case, becomes DENY,
    // while DECLINE stays as it is. Two different codes may share a word, as O_ERR_FAILURE2 also
    // reads FAILURE.
    for (const auto &c : cases) {
        o_txn_t *txn = make({{"o_action", "txnrequest"}});
        // Gives the record a successful answer first, so that the second result has an earlier
        // code to act on; the new dictionary itself brings none.
        recorded_result(txn, O_ERR_SUCCESS, {{"code", c.in_code}, {"verbiage", "text"}});
        Q_hash_dict_t *d = request({{"verbiage", "text"}});
        o_txn_set_result_dict(txn, c.code, d);
        EXPECT_EQ(answer(txn, "code"), c.out_code) << c.code;
        EXPECT_EQ(get(txn->result, "o_errorcode"), c.word) << c.code;
        EXPECT_EQ(txn->result_code, c.code);
        /* an empty verbiage removes the earlier one (the code, a money
         * key, is the record's to write once it wrote one) */
        Q_hash_dict_remove(d, "code");
        Q_hash_dict_insert(d, "verbiage", "");
        o_txn_set_result_dict(txn, c.code, d);
        EXPECT_FALSE(Q_hash_dict_has(txn->result, "verbiage"));
        // The result was copied, so the dictionary could be used for both calls and still has to
        // be destroyed here.
        Q_hash_dict_destroy(d);
        o_txn_destroy(txn);
    }

    o_txn_t *txn = make({{"o_action", "txnrequest"}});
    // The text is a format string with arguments, like printf.
    o_txn_set_result(txn, O_ERR_INVALID_PARAM, "Invalid parameter: %s", "amount");
    EXPECT_EQ(get(txn->result, "verbiage"), "Invalid parameter: amount");
    EXPECT_EQ(get(txn->result, "o_errorcode"), "INVALID_PARAM");
    o_txn_destroy(txn);
}

/* ---- receipts ---------------------------------------------------------------------- */

TEST_F(TxnTest, ReceiptKeyNames) {
    // The type becomes part of the name only when several types are asked for. A null key marks a
    // name that must be refused because it is too long.
    const struct {
        bool several;
        const char *type, *block, *key;
    } cases[] = {
        {false, "plain", "cust_money", "o_rcpt_cust_money"},
        {true, "plain", "cust_money", "o_rcpt_plain_cust_money"},
        {true, "json", "merch_signature", "o_rcpt_json_merch_signature"},
        /* 31 characters is the longest name */
        {false, "plain", "abcdefghijklmnopqrstuvw", "o_rcpt_abcdefghijklmnopqrstuvw"},
        {false, "plain", "abcdefghijklmnopqrstuvwx", "o_rcpt_abcdefghijklmnopqrstuvwx"},
        {false, "plain", "abcdefghijklmnopqrstuvwxy", nullptr},
        {true, "html", "merch_disposition_xyz", nullptr},
    };
    // The buffer has 64 bytes, so the refusals come from the limit of 31 and not from lack of
    // room. "o_rcpt_" is 7 characters and a block of 24 just fits; 25 does not. With the type,
    // "o_rcpt_html_" takes 12 and the block's 21 bring it to 33.
    for (const auto &c : cases) {
        char key[64];
        bool ok = o_txn_rcpt_key(key, sizeof(key), c.several, c.type, c.block);
        EXPECT_EQ(ok, c.key != nullptr) << c.block;
        if (ok) {
            EXPECT_STREQ(key, c.key);
        }
    }
}

namespace {

// Counts result keys by prefix, so the receipt tests can compare the number of blocks without
// listing the blocks' names.
size_t count_prefixed(const Q_hash_dict_t *d, const char *prefix) {
    size_t n = 0;
    for (size_t i = 0; i < Q_hash_dict_count(d); ++i)
        n += Q_str_startswith(Q_hash_dict_key_at(d, i), prefix) ? 1 : 0;
    return n;
}

// Makes an approved sale ready for receipts; the parameter is the request's o_rcpt. The answer
// goes in through recorded_result() because the money keys belong to the record. The caller
// destroys the transaction.
o_txn_t *approved_sale(const char *o_rcpt) {
    o_txn_t *txn =
        make({{"o_action", "txnrequest"}, {"action", "sale"}, {"amount", "12.34"}, {"o_rcpt", o_rcpt}});
    txn->merchinfo->loaded = true;
    txn->merchinfo->country_code = 840;
    recorded_result(txn, O_ERR_SUCCESS,
                    {{"code", "AUTH"},
                     {"verbiage", "APPROVED"},
                     {"account", "XXXXXXXXXXXX1111"},
                     {"cardtype", "VISA"},
                     {"ttid", "42"},
                     {"authcode", "A1B2C3"}});
    return txn;
}

} // namespace

TEST_F(TxnTest, ReceiptOutputNamesBlocksByTypeOnlyWhenSeveral) {
    // With two types each block appears twice, once for each type, and no key may go without a
    // type word: the total has to equal the sum of the two counts.
    o_txn_t *two = approved_sale("type=plain|json");
    o_txn_update_rcpt_output(two);
    size_t plain = count_prefixed(two->result, "o_rcpt_plain_");
    size_t json = count_prefixed(two->result, "o_rcpt_json_");
    EXPECT_GT(plain, 0u);
    EXPECT_EQ(json, plain);
    EXPECT_EQ(count_prefixed(two->result, "o_rcpt_"), plain + json);
    /* a JSON block reads back as JSON (checked by a reader of its own) */
    for (size_t i = 0; i < Q_hash_dict_count(two->result); ++i) {
        // Plain blocks are not meant to parse, so only the JSON ones are given to the reader.
        if (!Q_str_startswith(Q_hash_dict_key_at(two->result, i), "o_rcpt_json_"))
            continue;
        EXPECT_TRUE(nlohmann::json::accept(Q_hash_dict_value_at(two->result, i)))
            << Q_hash_dict_key_at(two->result, i);
    }
    o_txn_destroy(two);

    // A single type drops the type word from the names but has to give as many blocks as the plain
    // half above. The line length is a further parameter and must not change that number.
    o_txn_t *one = approved_sale("type=plain;line_len=32");
    o_txn_update_rcpt_output(one);
    EXPECT_EQ(count_prefixed(one->result, "o_rcpt_plain_"), 0u);
    EXPECT_EQ(count_prefixed(one->result, "o_rcpt_"), plain);
    EXPECT_TRUE(Q_hash_dict_has(one->result, "o_rcpt_cust_money"));
    o_txn_destroy(one);

    /* a bare true word asks for the plain receipt */
    o_txn_t *yes = approved_sale("yes");
    o_txn_update_rcpt_output(yes);
    EXPECT_EQ(count_prefixed(yes->result, "o_rcpt_"), plain);
    EXPECT_TRUE(Q_hash_dict_has(yes->result, "o_rcpt_cust_money"));
    o_txn_destroy(yes);

    /* "no", and no o_rcpt with receipts off in the settings: nothing */
    for (const char *v : {"no", ""}) {
        // Runs while the settings have no receipts on, which is why these two values come before
        // the settings are changed.
        o_txn_t *none = approved_sale(v);
        o_txn_update_rcpt_output(none);
        EXPECT_EQ(count_prefixed(none->result, "o_rcpt_"), 0u) << v;
        o_txn_destroy(none);
    }
    /* with receipts on in the settings, "no" and no o_rcpt both take the
     * settings' receipts: "no" only declines parameters of the caller's own */
    settings()["rcpt/enable"] = "yes";
    // A type different from the callers' above. It is the only one, so its blocks again carry no
    // type word, and "o_rcpt_html_" must not appear.
    settings()["rcpt/type"] = "html";
    for (const char *v : {"", "no"}) {
        o_txn_t *conf = approved_sale(v);
        o_txn_update_rcpt_output(conf);
        EXPECT_GT(count_prefixed(conf->result, "o_rcpt_"), 0u) << v;
        EXPECT_EQ(count_prefixed(conf->result, "o_rcpt_html_"), 0u) << v;
        o_txn_destroy(conf);
    }
}

/* A receipt never shows more of an account than its last four digits, whichever
 * side brought the account: a passthrough request that carries a keyed number,
 * or a server answer that names it whole.  Masked forms pass as they came. */
TEST_F(TxnTest, ReceiptsShowOnlyTheLastFourOfAnAccount) {
    // Each row brings the account from one side, the request or the answer, and names the form
    // that a receipt may show.
    const struct {
        const char *request_account; /* on an in-process passthrough */
        const char *answer_account;  /* in the result */
        const char *shown;
    } cases[] = {
        {"4111111111111111", nullptr, "XXXXXXXXXXXX1111"},
        {"4111 1111 1111 1111", nullptr, "XXXXXXXXXXXX1111"},
        {nullptr, "5555555555554444", "XXXXXXXXXXXX4444"},
        {nullptr, "555555XXXXXX4444", "555555XXXXXX4444"},
        {nullptr, "XXXXXXXXXXXX4444", "XXXXXXXXXXXX4444"},
        {"1234", nullptr, "1234"},
    };
    for (const auto &c : cases) {
        // An account in the request is tried on a passthrough, while an account from the server is
        // tried on a normal sale.
        o_txn_t *txn = c.request_account != nullptr ? make({{"o_action", "passthrough"},
                                                            {"action", "sale"},
                                                            {"amount", "1.00"},
                                                            {"account", c.request_account},
                                                            {"o_rcpt", "type=plain|html"}})
                                                    : make({{"o_action", "txnrequest"},
                                                            {"action", "sale"},
                                                            {"amount", "1.00"},
                                                            {"o_rcpt", "type=plain|html"}});
        txn->merchinfo->loaded = true;
        txn->merchinfo->country_code = 840;
        recorded_result(txn, O_ERR_SUCCESS, {{"code", "AUTH"}, {"ttid", "7"}});
        // Written into the result after the recorded answer, as the account the server named.
        if (c.answer_account != nullptr)
            Q_hash_dict_insert(txn->result, "account", c.answer_account);
        // Two separate ways to a receipt are checked together: this call fills the o_rcpt_ keys of
        // the result, and the next one fills rcpt_merch and rcpt_cust for a stand-alone terminal.
        o_txn_update_rcpt_output(txn);
        o_txn_standalone_gen_receipt_data(txn);
        const char *given = c.request_account != nullptr ? c.request_account : c.answer_account;
        // The number without its blanks. "4111 1111 1111 1111" has to be missing both as it was
        // typed and as sixteen digits in a row.
        std::string digits;
        for (const char *p = given; *p != '\0'; ++p)
            if (*p != ' ')
                digits += *p;
        bool shown = false;
        std::vector<std::string> texts = {txn->rcpt_merch, txn->rcpt_cust};
        for (size_t i = 0; i < Q_hash_dict_count(txn->result); ++i)
            if (Q_str_startswith(Q_hash_dict_key_at(txn->result, i), "o_rcpt_"))
                texts.emplace_back(Q_hash_dict_value_at(txn->result, i));
        for (const std::string &t : texts) {
            // A form that is shown as it came, such as "1234" or a number already masked, cannot
            // be asked to be absent, so the search for the full number is left out for it.
            if (std::string(c.shown) != given) {
                EXPECT_EQ(t.find(given), std::string::npos) << given;
                EXPECT_EQ(t.find(digits), std::string::npos) << given;
            }
            // One text with the masked form is enough, as not every block has to name the account;
            // without this check a receipt with no account at all would pass.
            shown = shown || t.find(c.shown) != std::string::npos;
        }
        EXPECT_TRUE(shown) << given;
        o_txn_destroy(txn);
    }
}

TEST_F(TxnTest, ReceiptDataAddsMerchantAndCardKeys) {
    o_txn_t *txn = approved_sale("no");
    // An id for one card type and a default beside it: VISA must get its own, and MC, which has no
    // entry, must fall back to M-ANY at the end of the test.
    Q_hash_dict_insert(txn->merchinfo->merch_ids, "VISA", "M-VISA");
    txn->merchinfo->default_merch_id = "M-ANY";
    txn->merchinfo->default_proc = "spdh";
    Q_hash_dict_insert(txn->merchinfo->rcpt, "rcpt_merch_name", "Corner Shop");
    txn->card_type = QC_CARDTYPE_VISA;
    txn->card_class = 2;
    txn->tip = "1.00";
    // The server's receipt keys are copied into the result unless they are empty, so rcpt_empty
    // must not arrive. The dictionary belongs to the transaction from here on.
    txn->quorvan_response = request({{"rcpt_host_ts", "010203040506"}, {"rcpt_empty", ""}});
    // Collects from the merchant information, the server's answer and the transaction's own
    // fields, which is why all of them are filled before the call.
    o_txn_add_receipt_data(txn);
    EXPECT_EQ(get(txn->result, "merch_id"), "M-VISA");
    EXPECT_EQ(get(txn->result, "merch_proc"), "spdh");
    EXPECT_EQ(get(txn->result, "rcpt_merch_name"), "Corner Shop");
    EXPECT_EQ(get(txn->result, "rcpt_host_ts"), "010203040506");
    EXPECT_FALSE(Q_hash_dict_has(txn->result, "rcpt_empty"));
    EXPECT_EQ(get(txn->result, "o_tip"), "1.00");
    EXPECT_EQ(get(txn->result, "o_cardclass"), "CREDIT");
    EXPECT_STREQ(o_txn_get_merch_id(txn, "MC"), "M-ANY");
    o_txn_destroy(txn);
}

/* ---- payment-server request --------------------------------------------------------- */

TEST_F(TxnTest, PaymentServerRequestCopies) {
    // Mixes keys the payment server is meant to get with keys that must stay here: the service's
    // own, an error, a receipt key and a password.
    o_txn_t *txn = make({{"o_action", "txnrequest"},
                         {"action", "sale"},
                         {"amount", "5.00"},
                         {"o_flags", "key"},
                         {"error", "x"},
                         {"rcpt_x", "1"},
                         {"password", "pw"}});
    // Card data is kept apart from the request in the encrypted store. The track must go out,
    // while the o_ key and the error text beside it must be held back by the same kind of filter.
    o_enc_dict_insert(txn->card_data, "trackdata", "%B4111111111111111^X^2512?");
    o_enc_dict_insert(txn->card_data, "o_cardmeta", "m");
    o_enc_dict_insert(txn->card_data, "error_text", "e");
    txn->nochipterm = true;
    // Two steps fill one dictionary: first the request's keys, then the card's, with the fallback
    // reason that follows from nochipterm.
    o_txn_load_req_data_into_quorvan_req(txn);
    o_txn_load_card_data_into_quorvan_req(txn);
    const Q_hash_dict_t *q = txn->quorvan_request;
    EXPECT_EQ(get(q, "action"), "sale");
    EXPECT_EQ(get(q, "amount"), "5.00");
    // The request named no time-out, so one of 30 is added; the passthrough below brings 90 and
    // keeps it.
    EXPECT_EQ(get(q, "timeout"), "30");
    EXPECT_EQ(get(q, "trackdata"), "%B4111111111111111^X^2512?");
    EXPECT_EQ(get(q, "emv_fallback"), "nochipterm");
    for (const char *absent :
         {"o_action", "o_flags", "error", "rcpt_x", "password", "o_cardmeta", "error_text"})
        EXPECT_FALSE(Q_hash_dict_has(q, absent)) << absent;
    o_txn_destroy(txn);

    // A passthrough keeps its receipt key, which the normal request above has to lose.
    o_txn_t *pt = make({{"o_action", "passthrough"}, {"rcpt_x", "1"}, {"timeout", "90"}});
    o_txn_load_req_data_into_quorvan_req(pt);
    EXPECT_EQ(get(pt->quorvan_request, "rcpt_x"), "1");
    EXPECT_EQ(get(pt->quorvan_request, "timeout"), "90");
    o_txn_destroy(pt);
}

/* ---- amounts ------------------------------------------------------------------------ */

TEST_F(TxnTest, AmountsKeepTheirSign) {
    // A null amount means that the key is missing from the request, which is not the same as an
    // amount of "0".
    const struct {
        const char *amount, *tip, *cashback, *text;
    } cases[] = {
        {"12.34", "", "", "12.34"},      {"-0.50", "", "", "-0.50"},    {"0.25", "-1.00", "", "-0.75"},
        {"10", "1.5", "20.05", "31.55"}, {nullptr, "1.00", "", "0.00"}, {"-12.05", "", "", "-12.05"},
        {"0", "", "", "0.00"},
    };
    // Amount, tip and cashback are added up: 10 + 1.5 + 20.05 gives 31.55, and 0.25 with a tip of
    // -1.00 gives -0.75. Sums between -1 and 0 are the delicate ones, since their whole part is 0
    // and cannot carry the sign. Without an amount the total is 0.00 even if there is a tip.
    for (const auto &c : cases) {
        o_txn_t *txn = c.amount != nullptr ? make({{"amount", c.amount}}) : make({});
        txn->tip = c.tip;
        txn->cashback = c.cashback;
        char out[32];
        ASSERT_TRUE(o_txn_calc_amount(txn, out, sizeof(out)));
        EXPECT_STREQ(out, c.text) << (c.amount != nullptr ? c.amount : "none");
        o_txn_destroy(txn);
    }
    char out[32];
    // The smallest 64-bit value has no positive counterpart, so the formatting cannot simply turn
    // the sign around before it splits off the cents.
    EXPECT_TRUE(o_txn_format_cents(INT64_MIN, out, sizeof(out)));
    EXPECT_STREQ(out, "-92233720368547758.08");
    // "-123.45" needs eight bytes with its end mark, so five must give a failure and not a
    // shortened amount.
    char small[5];
    EXPECT_FALSE(o_txn_format_cents(-12345, small, sizeof(small)));
}

// A total past the 64-bit range is refused, never wrapped: the sum stays at
// the end of the range and the text form fails.
TEST_F(TxnTest, AmountSumThatOverflowsIsRefused) {
    // The largest total is 9223372036854775807 cents, or 92233720368547758.07. fits says whether
    // the sum is accepted, and cents is the value left behind in either case.
    const struct {
        const char *amount, *tip, *cashback;
        bool fits;
        int64_t cents;
    } cases[] = {
        {"92233720368547758.00", "0.07", "", true, INT64_MAX},
        {"92233720368547758.00", "0.08", "", false, INT64_MAX},
        {"92233720368547758.00", "0.05", "0.05", false, INT64_MAX},
        {"50000000000000000.00", "50000000000000000.00", "", false, INT64_MAX},
        {"99999999999999999999", "", "", false, INT64_MAX},
        {"-92233720368547758.08", "", "", false, INT64_MIN},
        {"-92233720368547758.00", "", "-0.09", false, INT64_MIN},
    };
    // A tip of 0.07 reaches the limit exactly and passes, and 0.08 is one cent too many. Two parts
    // of 0.05 show that the cashback step is checked too. An amount of -92233720368547758.08 is
    // refused although that number equals INT64_MIN, so a value at the lower end is not proof of a
    // good sum.
    for (const auto &c : cases) {
        o_txn_t *txn = make({{"amount", c.amount}});
        txn->tip = c.tip;
        txn->cashback = c.cashback;
        int64_t cents = 0;
        EXPECT_EQ(o_txn_calc_amount_checked(txn, &cents), c.fits) << c.amount << " " << c.tip;
        EXPECT_EQ(cents, c.cents) << c.amount << " " << c.tip;
        // This form has no way to report failure: it gives back the end of the range, so a caller
        // who needs to know has to use the checked one.
        EXPECT_EQ(o_txn_calc_amount_num(txn), c.cents) << c.amount << " " << c.tip;
        char out[32];
        EXPECT_EQ(o_txn_calc_amount(txn, out, sizeof out), c.fits) << c.amount << " " << c.tip;
        o_txn_destroy(txn);
    }
}

TEST_F(TxnTest, FoodAmountRules) {
    // The last column has two uses: the food amount left in the request when the check passes, or
    // the message when it fails.
    const struct {
        const char *amount, *food;
        bool maybe, ok;
        const char *after_or_msg;
    } cases[] = {
        {"10.00", "5", false, true, "5.00"},
        {"10.00", "10.00", false, true, "10.00"},
        {"10.00", "maybe", true, true, "maybe"},
        {"10.00", "MAYBE", false, false,
         "Invalid parameter: o_foodamount cannot be 'maybe' for this operation"},
        {nullptr, "1.00", false, false, "Invalid parameter: o_foodamount can only be specified with amount"},
        {"10.00", "1.2.3", false, false, "Invalid parameter: o_foodamount is not in a monetary format"},
        {"10.00", "-1.00", false, false, "Invalid parameter: o_foodamount is not in a monetary format"},
        {"10.00", "1.005", false, false, "Invalid parameter: o_foodamount is not in a monetary format"},
        {"10.00", "99999999999999999999", false, false,
         "Invalid parameter: o_foodamount could not be determined"},
        {"10.00", "0", false, false, "Invalid parameter: o_foodamount cannot be 0.00"},
        {"10.00", "10.01", false, false,
         "Invalid parameter: food amount ($10.01) cannot be greater than amount ($10.00)"},
    };
    // A good value is rewritten with two decimals, so "5" becomes "5.00". "maybe" passes only
    // where the caller allows it. A third decimal is refused and not rounded. Twenty nines pass as
    // a format but not as a number and so get another message. Food may equal the amount but not
    // exceed it, so 10.01 of 10.00 fails.
    for (const auto &c : cases) {
        Q_hash_dict_t *req = c.amount != nullptr ? request({{"amount", c.amount}, {"o_foodamount", c.food}})
                                                 : request({{"o_foodamount", c.food}});
        char err[128] = "";
        EXPECT_EQ(o_txn_verify_food_amount(req, c.maybe, err, sizeof(err)), c.ok) << c.food;
        if (c.ok) {
            EXPECT_EQ(get(req, "o_foodamount"), c.after_or_msg);
        } else {
            EXPECT_STREQ(err, c.after_or_msg);
        }
        Q_hash_dict_destroy(req);
    }
    // A request without a food amount has nothing to check and passes, even with no buffer for a
    // message.
    Q_hash_dict_t *none = request({{"amount", "1.00"}});
    EXPECT_TRUE(o_txn_verify_food_amount(none, false, nullptr, 0));
    Q_hash_dict_destroy(none);
}

TEST_F(TxnTest, CardPresenceAndAmountRules) {
    // cnp expects the card to count as not present; amount_allowed tells whether the action may
    // carry an amount.
    struct Case {
        std::initializer_list<std::pair<const char *, const char *>> req;
        uint32_t industry;
        bool cnp, amount_allowed;
    };
    // Any one of three signs makes the card absent: the key flag, the MOTO industry, or
    // cardpresent set to no. An amount has no place in a balance inquiry or when a tab is opened,
    // but it does when the tab is closed.
    const Case cases[] = {
        {{{"o_action", "txnrequest"}, {"action", "sale"}}, 0, false, true},
        {{{"o_action", "txnrequest"}, {"action", "sale"}, {"o_flags", "key"}}, 0, true, true},
        {{{"o_action", "txnrequest"}, {"action", "sale"}}, O_MERCH_INDUSTRY_MOTO, true, true},
        {{{"o_action", "txnrequest"}, {"action", "sale"}, {"cardpresent", "no"}}, 0, true, true},
        {{{"o_action", "txnrequest"}, {"action", "sale"}, {"cardpresent", "yes"}}, 0, false, true},
        {{{"o_action", "txnrequest"}, {"action", "BalanceInq"}}, 0, false, false},
        {{{"o_action", "tab"}, {"o_tab", "open"}}, 0, false, false},
        {{{"o_action", "tab"}, {"o_tab", "close"}}, 0, false, true},
    };
    for (const Case &c : cases) {
        o_txn_t *txn = make(c.req);
        // The industry comes from the merchant information and not from the request, so it is set
        // after creation and before the rules are asked.
        txn->merchinfo->industry = c.industry;
        EXPECT_EQ(o_txn_iscnp(txn), c.cnp) << get(txn->request, "action");
        EXPECT_EQ(o_txn_amount_allowed(txn), c.amount_allowed) << get(txn->request, "action");
        o_txn_destroy(txn);
    }
}

/* ---- stored-transaction ids ------------------------------------------------------- */

TEST_F(TxnTest, StoredIdParsing) {
    // The codes are 1 for a good id, 2 for a missing one and 3 for one that cannot be used; on
    // failure the id stays 0.
    const struct {
        const char *ttid;
        int code;
        int64_t id;
        const char *msg;
    } cases[] = {
        {"O123", 1, 123, ""},
        {"o7", 1, 7, ""},
        {"O0000000000000000042", 3, 0, "Invalid parameter: ttid/o_ttid could not be parsed"},
        {"O000000000000000042", 1, 42, ""},
        {"O999999999999999999", 1, 999999999999999999, ""},
        {"O1000000000000000000", 3, 0, "Invalid parameter: ttid/o_ttid could not be parsed"},
        {"O12x", 3, 0, "Invalid parameter: ttid/o_ttid could not be parsed"},
        {"O12 ", 3, 0, "Invalid parameter: ttid/o_ttid could not be parsed"},
        {"O-5", 3, 0, "Invalid parameter: ttid/o_ttid could not be parsed"},
        {"O+5", 3, 0, "Invalid parameter: ttid/o_ttid could not be parsed"},
        {"O0", 3, 0, "Invalid parameter: ttid/o_ttid could not be parsed"},
        {"O", 3, 0, "Invalid parameter: ttid/o_ttid could not be parsed"},
        {"123", 3, 0, "Invalid parameter: ttid/o_ttid is not a Ordanel ttid"},
        {"", 2, 0, "Missing parameter: ttid/o_ttid"},
    };
    // An id is the letter O, in either case, followed by up to 18 digits. Leading zeros count
    // towards them, so 42 passes when padded to 18 digits and fails at 19. That keeps the number
    // within 64 bits. Signs, blanks, other letters and the value 0 are refused, and a number
    // without the letter has a message of its own.
    for (const auto &c : cases) {
        o_txn_t *txn = make({{"o_ttid", c.ttid}});
        int64_t id = 0;
        char err[96] = "";
        EXPECT_EQ(o_txn_get_uttid(txn, &id, err, sizeof(err)), c.code) << c.ttid;
        EXPECT_EQ(id, c.id) << c.ttid;
        EXPECT_STREQ(err, c.msg) << c.ttid;
        int code = 0;
        // The sister function gives back the id and hands out the code through the pointer, and it
        // has to agree on each row. It is called without a message buffer here.
        EXPECT_EQ(o_txn_get_ottid(txn, &code, nullptr, 0), c.id);
        EXPECT_EQ(code, c.code);
        o_txn_destroy(txn);
    }
}

/* ---- standin ------------------------------------------------------------------------ */

TEST_F(TxnTest, StandinEligibility) {
    // Standins have to be turned on first, or every row below would be refused for that reason
    // alone.
    settings()["standin/enabled"] = "true";
    // A row combines the request, how the contact with the server ended, its answer and the
    // processor, which together decide whether the sale may be stored.
    struct Case {
        std::initializer_list<std::pair<const char *, const char *>> req;
        int qv_status;
        std::initializer_list<std::pair<const char *, const char *>> resp;
        const char *proc;
        bool eligible;
    };
    // A failed connection, a time-out or a RETRY refusal lets a sale, refund or force be stored,
    // but a real decline does not. For spdh, CONN_MAXATTEMPTS qualifies and CONN_MAXSENDS does
    // not. The nostandin flag overrules a failed connection, of the two admin requests only
    // fieldedit passes, and a cardrequest is refused even with action sale.
    const Case cases[] = {
        {{{"o_action", "txnrequest"}, {"action", "sale"}}, O_QUORVAN_STATUS_CONNFAIL, {}, "", true},
        {{{"o_action", "txnquick"}, {"action", "Refund"}}, 2, {{"code", "timeout"}}, "", true},
        {{{"o_action", "passthrough"}, {"action", "force"}},
         2,
         {{"code", "DENY"}, {"phard_code", "RETRY"}},
         "",
         true},
        {{{"o_action", "txnrequest"}, {"action", "sale"}}, 2, {{"code", "DECLINE"}}, "", false},
        {{{"o_action", "txnrequest"}, {"action", "sale"}},
         2,
         {{"code", "FAIL"}, {"msoft_code", "CONN_MAXSENDS"}},
         "spdh",
         false},
        {{{"o_action", "txnrequest"}, {"action", "sale"}},
         2,
         {{"code", "FAIL"}, {"msoft_code", "CONN_MAXATTEMPTS"}},
         "spdh",
         true},
        {{{"o_action", "txnrequest"}, {"action", "sale"}, {"o_flags", "nostandin"}},
         O_QUORVAN_STATUS_CONNFAIL,
         {},
         "",
         false},
        {{{"o_action", "txnrequest"}, {"action", "balanceinq"}}, O_QUORVAN_STATUS_CONNFAIL, {}, "", false},
        {{{"o_action", "txnrequest"}, {"action", "admin"}, {"admin", "fieldedit"}},
         O_QUORVAN_STATUS_CONNFAIL,
         {},
         "",
         true},
        {{{"o_action", "txnrequest"}, {"action", "admin"}, {"admin", "close"}},
         O_QUORVAN_STATUS_CONNFAIL,
         {},
         "",
         false},
        {{{"o_action", "cardrequest"}, {"action", "sale"}}, O_QUORVAN_STATUS_CONNFAIL, {}, "", false},
    };
    for (const Case &c : cases) {
        o_txn_t *txn = make(c.req);
        // Merchant information, standin permission and user id are filled alike for each row, so
        // that a refusal comes from what the row itself changes.
        txn->merchinfo->loaded = true;
        Q_hash_dict_insert(txn->merchinfo->standin, "emvpin_standin_allowed", "1");
        txn->merchinfo->default_proc = c.proc;
        txn->userid = 5;
        txn->quorvan_status = c.qv_status;
        txn->quorvan_response = request(c.resp);
        EXPECT_EQ(o_txn_store_eligible_txn(txn), c.eligible) << get(txn->request, "action") << " " << c.proc;
        o_txn_destroy(txn);
    }

    o_txn_t *txn = make({{"o_action", "txnrequest"}, {"action", "sale"}});
    txn->merchinfo->loaded = true;
    Q_hash_dict_insert(txn->merchinfo->standin, "emvpin_standin_allowed", "1");
    txn->userid = 5;
    txn->quorvan_status = O_QUORVAN_STATUS_CONNFAIL;
    // Shows that the transaction is eligible as it stands, so each refusal below is due to the one
    // thing changed just before it.
    ASSERT_TRUE(o_txn_store_eligible_txn(txn));
    txn->standin_declined = true;
    EXPECT_FALSE(o_txn_store_eligible_txn(txn));
    txn->standin_declined = false;
    settings()["standin/enabled"] = "no";
    EXPECT_FALSE(o_txn_store_eligible_txn(txn));
    // With standins turned off in the settings a failed start is nothing to report, and the key
    // stays out of the answer; once they are on, the same call writes "not_initialized".
    o_txn_set_standin_initalize_failure(txn);
    EXPECT_EQ(answer(txn, "o_standin"), "<none>");
    settings()["standin/enabled"] = "yes";
    o_txn_set_standin_initalize_failure(txn);
    EXPECT_EQ(answer(txn, "o_standin"), "not_initialized");
    o_txn_destroy(txn);

    // The action is looked at before the flag: a tab gives 2 even with denylistqueue, and the flag
    // turns a normal request from 1 into 4.
    const struct {
        const char *action, *flags;
        int type;
    } types[] = {{"tab", "denylistqueue", 2},
                 {"passthrough", "", 3},
                 {"txnrequest", "denylistqueue", 4},
                 {"txnrequest", "", 1}};
    for (const auto &t : types) {
        o_txn_t *x = make({{"o_action", t.action}, {"o_flags", t.flags}});
        EXPECT_EQ(o_txn_stored_tran_type(x), t.type) << t.action;
        o_txn_destroy(x);
    }
}

/* ---- restarts ----------------------------------------------------------------------- */

TEST_F(TxnTest, StandaloneRestartStartsAFreshRound) {
    // Fills the transaction with leftovers of a finished round: flags, amount, PIN, tip, status
    // and an approval.
    o_txn_t *txn = make({{"o_action", "standalone"}, {"o_flags", "key|avs|cvv|notip"}, {"amount", "3.00"}});
    o_enc_dict_insert(txn->card_data, "pin", "1234");
    txn->tip = "1.00";
    txn->card_store_result = 4;
    txn->status = 7;
    Q_hash_dict_insert(txn->result, "code", "AUTH");
    // Everything that belongs to one customer has to go, or the next sale on the terminal could
    // start with an earlier PIN, amount or approval. Of the flags notip stays, while key, avs and
    // cvv are cleared. The action also changes from stand-alone to a normal request.
    o_txn_restart_standalone(txn);
    EXPECT_EQ(txn->action, O_ACTION_TXNREQUEST);
    EXPECT_EQ(txn->flags, O_FLAG_NOTIP);
    EXPECT_EQ(o_enc_dict_num_keys(txn->card_data), 0u);
    EXPECT_EQ(Q_hash_dict_count(txn->request), 0u);
    EXPECT_EQ(Q_hash_dict_count(txn->result), 0u);
    EXPECT_TRUE(txn->tip.empty());
    EXPECT_EQ(txn->card_store_result, 0u);
    // The status number and its text are reset together, so a status request does not see the end
    // of the last round.
    EXPECT_EQ(txn->status, 0u);
    EXPECT_EQ(txn->status_text, "Working");
    o_txn_destroy(txn);
}

/* ---- shared rules fed with the transaction's own fields ------------------------------ */

TEST_F(TxnTest, SharedRulesReadTheTransaction) {
    // The functions called here take the transaction itself and read or write its own fields, so
    // the test sets those fields directly.
    o_txn_t *txn = make({{"o_action", "txnrequest"}});
    // Two chip data strings are merged tag by tag. 9F27 is in both, so its value changes from 80
    // to 40 in its old place; 9F36 stays as it was, and 95, new in the second string, is added at
    // the end.
    o_merge_icc(txn, "9F2701809F360200A1");
    o_merge_icc(txn, "9F27014095050000008000");
    char *icc = o_enc_dict_get_direct(txn->card_data, "icc");
    EXPECT_STREQ(icc, "9F2701409F360200A195050000008000");
    txn_secret_free(icc);

    /* not before its merchant information is loaded */
    EXPECT_FALSE(o_is_cancelable(txn));
    // From here one condition is changed at a time: a loaded merchant makes the request
    // cancelable, and being internal or already marked for cancel takes that away again.
    txn->merchinfo->loaded = true;
    EXPECT_TRUE(o_is_cancelable(txn));
    txn->internal = true; /* a stand-alone terminal's own round */
    EXPECT_FALSE(o_is_cancelable(txn));
    txn->internal = false;
    // A cancel that is already under way must not be accepted a second time.
    txn->cancel_mark = O_CANCEL_REQUEST;
    EXPECT_FALSE(o_is_cancelable(txn));

    // An empty text does not blank the status; a general one is shown in its place.
    o_status_update(txn, 11, "");
    EXPECT_EQ(txn->status_text, "Working...");
    o_txn_destroy(txn);

    // The merchant is loaded here as well, so the refusal comes from the stand-alone action
    // itself.
    o_txn_t *sa = make({{"o_action", "standalone"}});
    sa->merchinfo->loaded = true;
    EXPECT_FALSE(o_is_cancelable(sa));
    o_txn_destroy(sa);
}
