// The stored-transaction database steps on a real database file: the list's
// filters, its comma-separated table read back by the CSV reader, totals,
// the id mapping's look-ups, and the local-id texts.
#include "flows/stored/flow_stored.h"

#include "core/stored_trans.h"
#include "core/txn.h"
#include "flows/flows.h"

#include "db_fixture.h"

#include <corlane/csv.h>
#include <corlane/table.h>
#include <corlane/text.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using dbtest::now_s;

namespace {

using Op = Q_sql_error_t (*)(Q_sql_trans_t *, o_txn_t *, char *, size_t);
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Carries a database step and its transaction through the single void pointer that
// Q_sql_trans_process hands back. It lives on run()'s stack, so it is valid only while that call
// is running.
struct Call {
    Op op;
    o_txn_t *txn;
};

// Adapter between the transaction callback and a store step. The step's return value goes back
// unchanged, so a refusal by the step is what run() reports to the test.
Q_sql_error_t call_cb(Q_sql_trans_t *trans, void *user, char *err, size_t errlen) {
    auto *c = static_cast<Call *>(user);
    return c->op(trans, c->txn, err, errlen);
}

// Deleter that ties a parsed table to a unique_ptr. A failed parse leaves the pointer null, and
// unique_ptr does not call the deleter then.
struct TableFree {
    void operator()(Q_table_t *t) const { Q_table_destroy(t); }
};
using Table = std::unique_ptr<Q_table_t, TableFree>;

// Fixture that gives each test a fresh seed of five rows under two users. A test builds a request
// with txn(), passes it with a step to run(), then reads the outcome from the transaction: csv()
// for list results, out() for database outputs, verbiage() for the refusal text.
class StoredFlowTest : public dbtest::DbTest {
  protected:
    // The transaction layer is set up before anything calls txn(), and the database is opened
    // before the seed script runs. The fatal asserts stop the set-up early, so no seeding is tried
    // on a database that did not open.
    void SetUp() override {
        dbtest::DbTest::SetUp();
        o_txn_init();
        settings();
        ASSERT_TRUE(open()) << err;
        // User 7: a standin sale, two passthroughs and a tab; user 8 a
        // passthrough that matches most filters.
        std::string script = "BEGIN;\n";
        // Arguments are id, user, stored time, amount in cents, and type. The later tests show the
        // types at work: 1 lists as "standin auth", 2 is a tab, 3 lists as "passthrough" and 4 is
        // the queued authorisation that the totals leave out.
        add(&script, 101, 7, now_s - 7200, 900, 1,
            {{"action", "sale"},
             {"amount", "9.00"},
             {"clerkid", "alice"},
             {"ordernum", "A-100"},
             {"o_last4", "1111"},
             {"o_cardtype", "VISA"},
             {"o_expdate", "1230"},
             {"cardholdername", "TEST/CARD"},
             {"ptrannum", "42"}});
        // The comments value holds quotes, a comma and a line break on purpose, so the list has to
        // quote the cell properly for the CSV reader to give it back. The expiry date sits under
        // expdate here but under o_expdate in 101, and one filter must find both.
        add(&script, 102, 7, now_s - 3600, 1234, 3,
            {{"action", "adjust"},
             {"amount", "12.34"},
             {"clerkid", "bob"},
             {"comments", "say \"hi\", then\ngo"},
             {"stationid", "S-1"},
             {"expdate", "1230"}});
        add(&script, 103, 7, now_s - 60, 300, 4,
            {{"action", "sale"}, {"amount", "3.00"}, {"clerkid", "alfred"}});
        add(&script, 104, 7, now_s - 30, 2000, 2,
            {{"action", "sale"}, {"amount", "20.00"}, {"clerkid", "tabby"}});
        // Shares its clerk and order number with 101, so a look-up that forgot to restrict by user
        // would show O201 among user 7's results.
        add(&script, 201, 8, now_s - 30, 900, 3,
            {{"action", "sale"}, {"clerkid", "alice"}, {"ordernum", "A-100"}});
        script += "COMMIT;\n";
        // sql() returns the text a statement prints. Inserts print nothing, so an empty string is
        // the expected answer, and anything else ends up in the failure message.
        ASSERT_EQ("", sql(script));
    }
    void TearDown() override {
        // Every transaction made by txn() is freed here, while the transaction layer is still up;
        // o_txn_deinit() has to come after the loop.
        for (o_txn_t *t : txns)
            o_txn_destroy(t);
        o_txn_deinit();
        dbtest::DbTest::TearDown();
    }
    // Appends SQL text only; the caller runs it and supplies BEGIN and COMMIT. One meta row is
    // written, then one key/value row per field. last_send_ts starts at 0, meaning no upload has
    // taken the row. The amount column is independent of any "amount" field, so callers keep the
    // two in step (900 and "9.00").
    static void add(std::string *script, int64_t id, int userid, int64_t ts, int64_t amount, int type,
                    const Pairs &fields) {
        *script +=
            "INSERT INTO stored_trans_meta (o_ttid, userid, stored_ts, last_send_ts, amount, type) VALUES (" +
            std::to_string(id) + ", " + std::to_string(userid) + ", " + std::to_string(ts) + ", 0, " +
            std::to_string(amount) + ", " + std::to_string(type) + ");\n";
        for (const auto &f : fields) {
            std::string v = f.second;
            // Doubles single quotes for the SQL literal. The search resumes two characters on,
            // past the pair just made: in "it's" the quote at 2 becomes two, and the search goes
            // on at 4. Resuming at p or p + 1 would find the same quote again and never end. Keys
            // are not escaped, so they must hold no quote.
            for (size_t p = v.find('\''); p != std::string::npos; p = v.find('\'', p + 2))
                v.insert(p, "'");
            *script += "INSERT INTO stored_trans (o_ttid, userid, key, val) VALUES (" + std::to_string(id) +
                       ", " + std::to_string(userid) + ", '" + f.first + "', '" + v + "');\n";
        }
    }
    // A stored response as the upload leaves it.
    // A stored response: the request's amount and action, the server's
    // code and, for a partial approval, its authamount.
    void response(int64_t id, int userid, int64_t server, const char *amount, const char *code,
                  const char *authamount = nullptr) {
        std::string s = "INSERT INTO stored_response_meta (o_ttid, ttid, userid, stored_ts) VALUES (" +
                        std::to_string(id) + ", " + std::to_string(server) + ", " + std::to_string(userid) +
                        ", " + std::to_string(now_s) + ");\n";
        // Type 1 rows are the copy of the request and type 2 rows the server's answer.
        // get_tran_resp puts the first kind into the request and the second into db_out, so the
        // type decides where a value turns up.
        for (const auto &kv : Pairs{{"amount", amount}, {"action", "sale"}})
            s += "INSERT INTO stored_response (o_ttid, userid, key, val, type) VALUES (" +
                 std::to_string(id) + ", " + std::to_string(userid) + ", '" + kv.first + "', '" + kv.second +
                 "', 1);\n";
        s += "INSERT INTO stored_response (o_ttid, userid, key, val, type) VALUES (" + std::to_string(id) +
             ", " + std::to_string(userid) + ", 'code', '" + code + "', 2);\n";
        if (authamount != nullptr)
            s += "INSERT INTO stored_response (o_ttid, userid, key, val, type) VALUES (" +
                 std::to_string(id) + ", " + std::to_string(userid) + ", 'authamount', '" + authamount +
                 "', 2);\n";
        // A fatal assert inside a helper leaves only the helper. The test body carries on after a
        // failed insert, with the failure recorded.
        ASSERT_EQ("", sql(s));
    }
    // Builds a request as the steps see it. The defaults stand for user 7 asking about stored
    // transactions; tests pass O_ACTION_TAB to reach tabs and another user id to check that rows
    // stay apart.
    o_txn_t *txn(const Pairs &pairs, uint64_t action = O_ACTION_STANDIN, int32_t userid = 7) {
        Q_hash_dict_t *d = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
        for (const auto &p : pairs)
            Q_hash_dict_insert(d, p.first.c_str(), p.second.c_str());
        o_txn_t *t = o_txn_create(nullptr, d, nullptr);
        // The dictionary stays this helper's to free once the transaction exists. User and action
        // are then set directly on the transaction, and the steps take their scope from those
        // fields.
        Q_hash_dict_destroy(d);
        t->userid = userid;
        t->action = action;
        // The fixture keeps ownership, so the returned pointer stays usable until TearDown and
        // tests must not destroy it.
        txns.push_back(t);
        return t;
    }
    // Runs one step inside its own serializable transaction, so a test that calls run() twice sees
    // the effects of the first call in the second.
    Q_sql_error_t run(Op op, o_txn_t *t) {
        Call c{op, t};
        // Cleared for each run, so a failure message never shows text left by an earlier step.
        err[0] = '\0';
        return Q_sql_trans_process(db_conn, Q_SQL_ISOLATION_SERIALIZABLE, call_cb, &c, err, sizeof err);
    }
    // Parses the list result with the same separator and quote the CSV is written with. A parse
    // failure is recorded but not fatal, and the caller then receives a null table.
    Table csv(o_txn_t *t) {
        char cerr[128] = "";
        Table table(
            Q_table_from_csv(t->result_csv.data(), t->result_csv.size(), ',', '"', 0, cerr, sizeof cerr));
        EXPECT_TRUE(table) << cerr << "\n" << t->result_csv;
        return table;
    }
    // Returns the local ids a filter lets through. They are collected in a set because the cases
    // care about which rows match, not about their order; the null check covers a table that csv()
    // could not parse.
    std::set<std::string> listed(const Pairs &filters, uint64_t action = O_ACTION_STANDIN) {
        o_txn_t *t = txn(filters, action);
        EXPECT_EQ(run(store_trans_list, t), Q_SQL_ERROR_USER_SUCCESS) << err;
        Table table = csv(t);
        std::set<std::string> ids;
        for (size_t r = 0; table && r < Q_table_num_rows(table.get()); ++r)
            ids.insert(Q_table_get(table.get(), r, "ttid"));
        return ids;
    }
    std::string out(o_txn_t *t, const char *key) {
        const char *v = t->db_out != nullptr ? Q_hash_dict_get(t->db_out, key) : nullptr;
        return v != nullptr ? v : "<none>";
    }
    std::string verbiage(o_txn_t *t) {
        const char *v = Q_hash_dict_get(t->result, "verbiage");
        return v != nullptr ? v : "<none>";
    }

    // Owning list of raw pointers, emptied of its objects in TearDown.
    std::vector<o_txn_t *> txns;
};

// Every case runs as user 7 with the standin action, so O201 (another user) and O104 (a tab) must
// be absent even from the unfiltered list.
TEST_F(StoredFlowTest, ListFilters) {
    using S = std::set<std::string>;
    // The rows were stored at 06:00:00Z (O101), 07:00:00Z (O102) and 07:59:00Z (O103). A bdate of
    // 07:00:00Z still lists O102, so the lower bound is inclusive. A date that cannot be read and
    // an empty value act as no filter. Text filters take SQL wildcards: "al%" finds alice and
    // alfred, "S-_" finds S-1. account, card and type search the stored keys o_last4, o_cardtype
    // and action.
    struct Case {
        Pairs filters;
        S ids;
    } cases[] = {
        {{}, {"O101", "O102", "O103"}},
        {{{"bdate", "2027-01-15T07:00:00Z"}}, {"O102", "O103"}}, // now_s is 2027-01-15T08:00:00Z
        {{{"edate", "2027-01-15T06:30:00Z"}}, {"O101"}},
        {{{"bdate", "2027-01-15T06:30:00Z"}, {"edate", "2027-01-15T07:30:00Z"}}, {"O102"}},
        {{{"bdate", "not a date"}}, {"O101", "O102", "O103"}},
        {{{"timestamp", std::to_string(now_s - 60)}}, {"O103"}},
        {{{"amount", "12.34"}}, {"O102"}},
        {{{"clerkid", "al%"}}, {"O101", "O103"}},
        {{{"stationid", "S-_"}}, {"O102"}},
        {{{"ordernum", "A-100"}}, {"O101"}},
        {{{"account", "1111"}}, {"O101"}},
        {{{"card", "VISA"}}, {"O101"}},
        {{{"type", "adjust"}}, {"O102"}},
        {{{"ptrannum", "42"}}, {"O101"}},
        {{{"expdate", "1230"}}, {"O101", "O102"}}, // o_expdate of a card, expdate of a caller
        {{{"cardholdername", "TEST/CARD"}}, {"O101"}},
        {{{"o_ttid", "O102"}}, {"O102"}},
        {{{"clerkid", "alice"}, {"ordernum", "A-100"}}, {}},
        {{{"ordernum", ""}}, {"O101", "O102", "O103"}},
    };
    for (const Case &c : cases) {
        std::string name;
        for (const auto &f : c.filters)
            name += f.first + "=" + f.second + " ";
        EXPECT_EQ(listed(c.filters), c.ids) << name;
    }
    // The action alone switches the list to tabs: the same empty filter now gives the one row the
    // standin list left out.
    EXPECT_EQ(listed({}, O_ACTION_TAB), S{"O104"});
}

TEST_F(StoredFlowTest, ListTableReadsBack) {
    o_txn_t *t = txn({{"o_ttid", "O101"}});
    ASSERT_EQ(run(store_trans_list, t), Q_SQL_ERROR_USER_SUCCESS) << err;
    Table table = csv(t);
    ASSERT_EQ(Q_table_num_columns(table.get()), 23u);
    ASSERT_EQ(Q_table_num_rows(table.get()), 1u);
    // The columns carry the names callers know, not the stored keys: o_last4 comes out as account
    // and o_cardtype as card. proc was never stored for this row, yet its cell must exist and be
    // empty, since EXPECT_STREQ tells a null pointer from an empty string.
    const Pairs want = {{"ttid", "O101"},
                        {"type", "sale"},
                        {"card", "VISA"},
                        {"account", "1111"},
                        {"amount", "9.00"},
                        {"expdate", "1230"},
                        {"ptrannum", "42"},
                        {"store_type", "standin auth"},
                        {"timestamp", std::to_string(now_s - 7200)},
                        {"proc", ""}};
    for (const auto &kv : want)
        EXPECT_STREQ(Q_table_get(table.get(), 0, kv.first.c_str()), kv.second.c_str()) << kv.first;

    t = txn({{"o_ttid", "O102"}});
    ASSERT_EQ(run(store_trans_list, t), Q_SQL_ERROR_USER_SUCCESS) << err;
    table = csv(t);
    EXPECT_STREQ(Q_table_get(table.get(), 0, "comments"), "say \"hi\", then\ngo");
    EXPECT_STREQ(Q_table_get(table.get(), 0, "store_type"), "passthrough");

    // A filter that matches nothing is still a success, and the result is a header rather than an
    // empty text. The ten characters compared are the first two column names with their commas.
    t = txn({{"clerkid", "nobody"}});
    ASSERT_EQ(run(store_trans_list, t), Q_SQL_ERROR_USER_SUCCESS) << err;
    EXPECT_EQ(t->result_csv.substr(0, 10), "ttid,proc,") << "the header stands alone";
}

TEST_F(StoredFlowTest, Totals) {
    // User 7 gets two approvals and one refusal, spelled "decline" here. The response for user 8
    // must not be counted, or the approved sum would be 1.00 too high.
    response(301, 7, 9001, "4.05", "AUTH");
    response(302, 7, 9002, "6.00", "decline");
    response(303, 8, 9003, "1.00", "AUTH");
    // A partial approval counts what the server approved.
    response(304, 7, 9004, "5.10", "AUTH", "5.00");
    o_txn_t *t = txn({});
    ASSERT_EQ(run(store_trans_totals, t), Q_SQL_ERROR_USER_SUCCESS) << err;
    // Standins and passthroughs, not the queued authorisation or the tab.
    EXPECT_EQ(out(t, "num_trans"), "2");
    // 900 + 1234 = 2134 cents, from O101 and O102.
    EXPECT_EQ(out(t, "total_amount"), "$21.34");
    // Only the length of the text is compared: 10 for the date, 8 for the time, 5 for the zone and
    // two spaces make 25.
    EXPECT_EQ(out(t, "oldest_trans").size(), std::string("01/15/2027 06:00:00 +0000").size())
        << out(t, "oldest_trans");
    // 4.05 + 5.00 = 9.05. Counting the requested 5.10 in place of the approved 5.00 would give
    // 9.15.
    EXPECT_EQ(out(t, "uploaded_amount_auth"), "$9.05");
    EXPECT_EQ(out(t, "uploaded_num_auth"), "2");
    EXPECT_EQ(out(t, "uploaded_amount_deny"), "$6.00");
    EXPECT_EQ(out(t, "uploaded_num_deny"), "1");

    t = txn({}, O_ACTION_TAB);
    ASSERT_EQ(run(store_trans_totals, t), Q_SQL_ERROR_USER_SUCCESS) << err;
    EXPECT_EQ(out(t, "num_trans"), "1");
    EXPECT_EQ(out(t, "total_amount"), "$20.00");
    // Totals for tabs carry no upload figures: the key is absent, not zero.
    EXPECT_EQ(out(t, "uploaded_num_auth"), "<none>");

    // A user without rows still gets a total, but no oldest date, as there is none to give.
    t = txn({}, O_ACTION_STANDIN, 99);
    ASSERT_EQ(run(store_trans_totals, t), Q_SQL_ERROR_USER_SUCCESS) << err;
    EXPECT_EQ(out(t, "total_amount"), "$0.00");
    EXPECT_EQ(out(t, "oldest_trans"), "<none>");
    EXPECT_EQ(store_trans_dollars(5), "$0.05");
    EXPECT_EQ(store_trans_dollars(123456), "$1234.56");
    // Below one dollar the whole part is 0 and cannot carry a sign, so this case checks that the
    // minus survives: -50 cents must not read as "$0.50".
    EXPECT_EQ(store_trans_dollars(-50), "$-0.50");
    EXPECT_EQ(store_trans_dollars(-1205), "$-12.05");
}

TEST_F(StoredFlowTest, LocalIdTexts) {
    // The leading letter is taken in either case and the digits must run to the end of the text
    // and be above zero. An empty text counts as a missing parameter. The 19-digit number would
    // still fit in int64_t, so its refusal comes from a tighter limit than overflow. A wrong first
    // letter has its own message.
    struct Case {
        const char *text;
        int code;
        int64_t id;
        const char *msg;
    } cases[] = {
        {"O17", O_ERR_SUCCESS, 17, ""},
        {"o17", O_ERR_SUCCESS, 17, ""},
        {"", O_ERR_MISSING_PARAM, 0, "Missing parameter: ttid/o_ttid"},
        {"O0", O_ERR_INVALID_PARAM, 0, "Invalid parameter: ttid/o_ttid could not be parsed"},
        {"Oabc", O_ERR_INVALID_PARAM, 0, "Invalid parameter: ttid/o_ttid could not be parsed"},
        {"O17x", O_ERR_INVALID_PARAM, 0, "Invalid parameter: ttid/o_ttid could not be parsed"},
        {"O1234567890123456789", O_ERR_INVALID_PARAM, 0,
         "Invalid parameter: ttid/o_ttid could not be parsed"},
        {"X17", O_ERR_INVALID_PARAM, 0, "Invalid parameter: ttid/o_ttid is not a Ordanel ttid"},
    };
    for (const Case &c : cases) {
        o_txn_t *t = txn({{"o_ttid", c.text}});
        // Starts at 0 and is expected to be 0 after every refusal, so a half-parsed number such as
        // the 17 of "O17x" must not leak out.
        int64_t id = 0;
        char msg[128] = "";
        EXPECT_EQ(o_txn_get_uttid(t, &id, msg, sizeof msg), c.code) << c.text;
        EXPECT_EQ(id, c.id) << c.text;
        EXPECT_STREQ(msg, c.msg) << c.text;
    }
}

TEST_F(StoredFlowTest, MappingLookUps) {
    response(301, 7, 9001, "4.05", "AUTH");
    // A response, a waiting transaction, another user's, one nobody has.
    struct Case {
        const char *id;
        int32_t userid;
        bool valid;
        const char *flipped;
    } cases[] = {
        {"O301", 7, true, "true"},   {"O102", 7, true, "false"},  {"O201", 7, false, "false"},
        {"O301", 8, false, "false"}, {"O999", 7, false, "false"},
    };
    for (const Case &c : cases) {
        o_txn_t *t = txn({{"o_ttid", c.id}}, O_ACTION_STANDIN, c.userid);
        Q_sql_error_t rc = run(validate_ttid, t);
        EXPECT_EQ(!Q_sql_error_is_error(rc), c.valid) << c.id << " " << err;
        // O_ERR_FAILURE is the code the transaction still holds when no step has written a result.
        // O102 has no response, so the look-up has to go on to the waiting rows without keeping
        // the first miss as its answer.
        if (c.valid)
            EXPECT_EQ(t->result_code, O_ERR_FAILURE)
                << "a fallback leaves no refusal behind: " << verbiage(t);
        else
            EXPECT_EQ(verbiage(t), "ttid not found for user") << c.id;
        // Called directly, outside run(). It returns true even when there is nothing to swap; the
        // "flipped" output tells the two cases apart.
        ASSERT_TRUE(flip_resp_ttid(t));
        EXPECT_EQ(out(t, "flipped"), c.flipped) << c.id;
    }
    o_txn_t *t = txn({{"o_ttid", "O301"}});
    ASSERT_TRUE(flip_resp_ttid(t));
    EXPECT_EQ(out(t, "ttid"), "9001");
}

TEST_F(StoredFlowTest, ResponsesByEitherId) {
    response(301, 7, 9001, "4.05", "AUTH");
    response(302, 7, 9002, "6.00", "DENY");
    // The server id and the local id name the same response, so both requests must give the same
    // answer.
    for (const Pairs &p : {Pairs{{"ttid", "9001"}}, Pairs{{"o_ttid", "O301"}}}) {
        o_txn_t *t = txn(p);
        ASSERT_EQ(run(get_tran_resp, t), Q_SQL_ERROR_USER_SUCCESS) << err;
        EXPECT_EQ(out(t, "code"), "AUTH");
        EXPECT_STREQ(Q_hash_dict_get(t->request, "amount"), "4.05")
            << "the request copy goes into the request";
        EXPECT_STREQ(Q_hash_dict_get(t->request, "o_action"), "txnrequest");
    }
    // The id exists, but under user 7; user 8 gets the same refusal as for an unknown id.
    o_txn_t *t = txn({{"o_ttid", "O301"}}, O_ACTION_STANDIN, 8);
    EXPECT_EQ(run(get_tran_resp, t), Q_SQL_ERROR_USER_FAILURE);
    EXPECT_EQ(verbiage(t), "ttid not found for user");

    t = txn({{"ttid", "9002"}});
    ASSERT_EQ(run(store_resp_list, t), Q_SQL_ERROR_USER_SUCCESS) << err;
    Table table = csv(t);
    ASSERT_EQ(Q_table_num_columns(table.get()), 8u);
    ASSERT_EQ(Q_table_num_rows(table.get()), 1u);
    EXPECT_STREQ(Q_table_get(table.get(), 0, "o_ttid"), "O302");
    EXPECT_STREQ(Q_table_get(table.get(), 0, "code"), "DENY");
    // The money column is worked out from the outcome: a DENY response reads "not charged".
    EXPECT_STREQ(Q_table_get(table.get(), 0, "money"), "not charged");
}

// Responses made here (the clean-up's expired standins) carry the server id
// -1: a look-up by server id never reaches them, whatever text reads as -1.
// They answer to their local id only, and a local id never maps to -1.
TEST_F(StoredFlowTest, LocallyMadeResponsesAnswerOnlyToTheirLocalId) {
    response(301, 7, 9001, "4.05", "AUTH");
    response(311, 7, -1, "2.00", "DENY");
    response(312, 7, -1, "3.00", "DENY");
    // Counts user 7's responses as printed text, so the expected value includes the line break.
    auto responses = [this] { return sql("SELECT COUNT(*) FROM stored_response_meta WHERE userid = 7;\n"); };
    // Gives the number of rows a look-up by server id lists, so the same measure can be taken for
    // an unknown id and for each spelling of -1.
    auto listed_rows = [this](const char *ttid) {
        o_txn_t *t = txn({{"ttid", ttid}});
        EXPECT_EQ(run(store_resp_list, t), Q_SQL_ERROR_USER_SUCCESS) << err;
        Table table = csv(t);
        return table ? Q_table_num_rows(table.get()) : 0;
    };
    // What a server id nobody has gets.
    o_txn_t *unknown = txn({{"ttid", "4242"}});
    // The baseline. Each spelling of -1 below must give the same code, text and row count as an id
    // that does not exist.
    ASSERT_EQ(run(get_tran_resp, unknown), Q_SQL_ERROR_USER_FAILURE);
    const size_t unknown_rows = listed_rows("4242");
    // Leading zeros and surrounding blanks are included because a check on the text "-1" alone
    // would miss them while a number parser may still read -1.
    for (const char *text : {"-1", " -1 ", "-0001"}) {
        SCOPED_TRACE(std::string("ttid [") + text + "]");
        o_txn_t *t = txn({{"ttid", text}});
        EXPECT_EQ(run(get_tran_resp, t), Q_SQL_ERROR_USER_FAILURE);
        EXPECT_EQ(t->result_code, unknown->result_code);
        EXPECT_EQ(verbiage(t), verbiage(unknown));
        EXPECT_EQ(out(t, "code"), "<none>");
        // A failed look-up must not fill in the request either, or a later step could act on the
        // local id found there.
        EXPECT_EQ(Q_hash_dict_get(t->request, "o_ttid"), nullptr);

        t = txn({{"ttid", text}});
        EXPECT_EQ(run(del_tran_resp, t), Q_SQL_ERROR_USER_FAILURE);
        // Responses 301, 311 and 312 are all still there. A delete by server id -1 would have
        // taken the last two together.
        EXPECT_EQ(responses(), "3\n");

        EXPECT_EQ(listed_rows(text), unknown_rows);
    }
    o_txn_t *t = txn({{"o_ttid", "O311"}});
    ASSERT_EQ(run(get_tran_resp, t), Q_SQL_ERROR_USER_SUCCESS) << err;
    EXPECT_EQ(out(t, "code"), "DENY");
    EXPECT_STREQ(Q_hash_dict_get(t->request, "amount"), "2.00");
    // Its local id stays local: the mapping never turns it into server id -1.
    t = txn({{"o_ttid", "O311"}});
    EXPECT_FALSE(Q_sql_error_is_error(run(validate_ttid, t))) << err;
    ASSERT_TRUE(flip_resp_ttid(t));
    EXPECT_EQ(out(t, "flipped"), "false");
    EXPECT_EQ(out(t, "ttid"), "<none>");
    // Deletes one of the two responses that share server id -1. 311 has to survive, which shows
    // that the row is picked by its local id.
    t = txn({{"o_ttid", "O312"}});
    ASSERT_EQ(run(del_tran_resp, t), Q_SQL_ERROR_USER_SUCCESS) << err;
    EXPECT_EQ(sql("SELECT o_ttid FROM stored_response_meta WHERE userid = 7 ORDER BY o_ttid;\n"),
              "301\n311\n");
}

TEST_F(StoredFlowTest, UpdateAndVoidRespectTheUploadLock) {
    // The last send is exactly 600 seconds old and the row still counts as locked; one second
    // later, at 601, it is free. The two halves of the test sit on either side of that edge.
    ASSERT_EQ("", sql("UPDATE stored_trans_meta SET last_send_ts = " + std::to_string(now_s - 600) +
                      " WHERE o_ttid = 102;\n"));
    o_txn_t *t = txn({{"o_ttid", "O102"}, {"amount", "1.00"}});
    EXPECT_EQ(run(store_trans_update, t), Q_SQL_ERROR_USER_FAILURE);
    EXPECT_EQ(verbiage(t), "ttid currently locked");
    t = txn({{"o_ttid", "O102"}});
    EXPECT_EQ(run(store_trans_void, t), Q_SQL_ERROR_USER_FAILURE);
    EXPECT_EQ(verbiage(t), "ttid currently locked");
    // The refused update must leave the amount column as seeded, in cents.
    EXPECT_EQ(sql("SELECT amount FROM stored_trans_meta WHERE o_ttid = 102;\n"), "1234\n");

    // The manual clock takes milliseconds, while now_s is in seconds.
    Q_clock_set_manual((now_s + 1) * 1000);
    t = txn({{"o_ttid", "O102"}, {"amount", "1.00"}});
    ASSERT_EQ(run(store_trans_update, t), Q_SQL_ERROR_USER_SUCCESS) << err;
    EXPECT_EQ(out(t, "updated"), "true");
    t = txn({{"o_ttid", "O102"}});
    ASSERT_EQ(run(store_trans_void, t), Q_SQL_ERROR_USER_SUCCESS) << err;
    // The void removes the field rows as well as the meta row; field rows left behind would have
    // no owner.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM stored_trans WHERE o_ttid = 102;\n"), "0\n");

    t = txn({{"o_ttid", "O201"}});
    EXPECT_EQ(run(store_trans_void, t), Q_SQL_ERROR_USER_FAILURE);
    EXPECT_EQ(verbiage(t), "ttid not found for user");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM stored_trans_meta WHERE o_ttid = 201;\n"), "1\n");
}

} // namespace

// A tab void reaches only tabs and a stored-transaction void never a tab:
// the tab road has no upload lock, so a standin sale it took would vanish
// unsent (or while an upload holds it), answered "voided".
TEST_F(StoredFlowTest, VoidTouchesOnlyItsOwnKind) {
    // Puts 101 under a fresh upload lock, so the tab void is tried on a row that must not
    // disappear at that moment.
    ASSERT_EQ("", sql("UPDATE stored_trans_meta SET last_send_ts = " + std::to_string(now_s) +
                      " WHERE o_ttid = 101;\n"));
    struct Case {
        const char *id;
        uint64_t action;
        bool voided;
    };
    // The order matters, as the cases share the database: O103 and O104 are first refused under
    // the wrong action and only afterwards voided under the right one.
    const Case cases[] = {
        {"O101", O_ACTION_TAB, false}, // a standin sale, held by an upload
        {"O102", O_ACTION_TAB, false}, // a passthrough
        {"O103", O_ACTION_TAB, false}, // a queued authorisation
        {"O104", O_ACTION_STANDIN, false}, {"O104", O_ACTION_TAB, true}, {"O103", O_ACTION_STANDIN, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.id) + (c.action == O_ACTION_TAB ? " as a tab" : " as a standin"));
        // Drops the leading letter to get the number used in the tables: "O101" becomes "101".
        const std::string row = std::string(c.id).substr(1);
        o_txn_t *t = txn({{"o_ttid", c.id}}, c.action);
        if (c.voided) {
            ASSERT_EQ(run(store_trans_void, t), Q_SQL_ERROR_USER_SUCCESS) << err;
            EXPECT_EQ(sql("SELECT COUNT(*) FROM stored_trans_meta WHERE o_ttid = " + row + ";\n"), "0\n");
            EXPECT_EQ(sql("SELECT COUNT(*) FROM stored_trans WHERE o_ttid = " + row + ";\n"), "0\n");
            continue;
        }
        EXPECT_EQ(run(store_trans_void, t), Q_SQL_ERROR_USER_FAILURE);
        EXPECT_EQ(verbiage(t), "ttid not found for user");
        EXPECT_EQ(sql("SELECT COUNT(*) FROM stored_trans_meta WHERE o_ttid = " + row + ";\n"), "1\n");
        // A refused void must leave the fields too, not only the meta row. The number of fields
        // differs from row to row, so the check is just that some remain.
        EXPECT_NE(sql("SELECT COUNT(*) FROM stored_trans WHERE o_ttid = " + row + ";\n"), "0\n");
    }
}

// Ids are drawn per store and the keys hold the user too: two users may hold
// the same id.  No list or report shows one user's fields under the other's.
TEST_F(StoredFlowTest, SameIdOfAnotherUserStaysHis) {
    std::string script = "BEGIN;\n";
    // Gives user 8 a row with user 7's id 101. custref is a field user 7's row lacks, so a leak
    // shows up as text in a cell that should be empty.
    add(&script, 101, 8, now_s - 7200, 500, 1, {{"custref", "THEIRS"}, {"o_last4", "9999"}});
    script += "COMMIT;\n";
    ASSERT_EQ("", sql(script));
    response(305, 7, 9005, "1.00", "AUTH");
    // The same clash for responses: id 305 exists for both users, with server ids 9005 and 9006.
    // It is written by hand because the helper response() cannot set an ordernum or another stored
    // time.
    ASSERT_EQ(
        "", sql("INSERT INTO stored_response_meta (o_ttid, ttid, userid, stored_ts) VALUES (305, 9006, 8, " +
                std::to_string(now_s - 99999) +
                ");\n"
                "INSERT INTO stored_response (o_ttid, userid, key, val, type) VALUES (305, 8, 'ordernum', "
                "'THEIRS', 1);\n"));

    o_txn_t *t = txn({{"o_ttid", "O101"}});
    ASSERT_EQ(run(store_trans_list, t), Q_SQL_ERROR_USER_SUCCESS) << err;
    Table table = csv(t);
    ASSERT_EQ(Q_table_num_rows(table.get()), 1u);
    EXPECT_STREQ(Q_table_get(table.get(), 0, "custref"), "");
    EXPECT_STREQ(Q_table_get(table.get(), 0, "account"), "1111");

    t = txn({});
    ASSERT_EQ(run(store_activity, t), Q_SQL_ERROR_USER_SUCCESS) << err;
    table = csv(t);
    // The activity report mixes several kinds of rows, so each row is searched for the values that
    // belong to user 8 only.
    for (size_t r = 0; table && r < Q_table_num_rows(table.get()); ++r) {
        SCOPED_TRACE(Q_table_get(table.get(), r, "o_ttid"));
        EXPECT_STRNE(Q_table_get(table.get(), r, "account"), "9999");
        EXPECT_STRNE(Q_table_get(table.get(), r, "ordernum"), "THEIRS");
        EXPECT_STRNE(Q_table_get(table.get(), r, "ttid"), "9006");
    }

    t = txn({});
    ASSERT_EQ(run(store_resp_list, t), Q_SQL_ERROR_USER_SUCCESS) << err;
    table = csv(t);
    // Exactly one row: a join on the id alone, without the user, could bring in the other user's
    // 305.
    ASSERT_EQ(Q_table_num_rows(table.get()), 1u) << t->result_csv;
    EXPECT_STREQ(Q_table_get(table.get(), 0, "o_ttid"), "O305");
}

// The reversal of a standin approval removes exactly its own stored row: not
// a tab, not another user's row under the same id, not one an upload holds
// (the server may have it already), and it leaves the sale's answer alone.
// One the upload delivered is found by its stored response, whose server
// ttid and code it reports; once that ttid is reversed the response goes.
TEST_F(StoredFlowTest, ReversedStandinRemovesOnlyItsOwnRow) {
    std::string script = "BEGIN;\n";
    add(&script, 101, 8, now_s - 7200, 500, 1, {{"custref", "THEIRS"}});
    // An upload took 102 and sent it (the pick writes its unanswered mark
    // with its lock); it took 105 and sent nothing (its user was busy): the
    // lock stays, the mark went.
    add(&script, 105, 7, now_s - 7200, 500, 1, {});
    // Only 102 gets the mark. 102 and 105 are equally locked below, so the mark alone explains why
    // the first is refused and the second removed.
    script +=
        "INSERT INTO stored_trans (o_ttid, userid, key, val) VALUES (102, 7, 'o_upload_unanswered', '1');\n";
    script += "COMMIT;\n";
    ASSERT_EQ("", sql(script));
    ASSERT_EQ("", sql("UPDATE stored_trans_meta SET last_send_ts = " + std::to_string(now_s - 600) +
                      " WHERE o_ttid = 102 OR o_ttid = 105;\n"));
    response(998, 7, 9100, "1.00", "AUTH");
    response(997, 8, 9101, "1.00", "AUTH");
    struct Case {
        int64_t id;
        const char *voided;
        const char *server_ttid;
    };
    // The cases run in order on one database. 101 comes twice: the first call removes user 7's
    // row, and the second must answer "missing" and not fall through to user 8's row under the
    // same id.
    const Case cases[] = {
        {104, "missing", ""},      // a tab
        {201, "missing", ""},      // another user's
        {102, "locked", ""},       // an upload took it 600 s ago
        {105, "yes", ""},          // locked, nothing out
        {999, "missing", ""},      // neither stored nor uploaded
        {998, "uploaded", "9100"}, // uploaded
        {997, "missing", ""},      // another user's upload
        {0, "missing", ""},        {101, "yes", ""}, {101, "missing", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        o_txn_t *t = txn({{"action", "sale"}}, O_ACTION_TXNREQUEST);
        t->stored_void_id = c.id;
        // The step succeeds for every outcome, including "locked" and "missing"; the caller has to
        // read "voided" to learn what happened.
        ASSERT_EQ(run(store_trans_void_reversed, t), Q_SQL_ERROR_USER_SUCCESS) << err;
        EXPECT_EQ(out(t, "voided"), c.voided);
        if (*c.server_ttid != '\0') {
            EXPECT_EQ(out(t, "server_ttid"), c.server_ttid);
            EXPECT_EQ(out(t, "server_code"), "AUTH");
        }
        // No refusal text and an unchanged result code: the step reports through db_out only,
        // since the transaction it runs on is the sale itself.
        EXPECT_EQ(verbiage(t), "<none>");
        EXPECT_EQ(t->result_code, O_ERR_FAILURE);
    }
    // Separate second step, used after the server ttid has been reversed. It finds the response by
    // the same stored_void_id and removes its meta row and its fields, leaving user 8's 997.
    o_txn_t *reversed = txn({{"action", "sale"}}, O_ACTION_TXNREQUEST);
    reversed->stored_void_id = 998;
    ASSERT_EQ(run(store_trans_del_voided_resp, reversed), Q_SQL_ERROR_USER_SUCCESS) << err;
    EXPECT_EQ(
        sql("SELECT o_ttid || ':' || userid FROM stored_response_meta WHERE o_ttid > 900 ORDER BY 1;\n"),
        "997:8\n");
    EXPECT_EQ(sql("SELECT DISTINCT o_ttid FROM stored_response WHERE o_ttid > 900;\n"), "997\n");
    // 101 of user 7 and 105 are gone; everything else remains. The user is part of the printed
    // text because 101 alone would not show whose row survived.
    EXPECT_EQ(sql("SELECT o_ttid || ':' || userid FROM stored_trans_meta ORDER BY 1;\n"),
              "101:8\n102:7\n103:7\n104:7\n201:8\n");
    EXPECT_EQ(sql("SELECT userid, COUNT(*) FROM stored_trans WHERE o_ttid = 101 GROUP BY userid;\n"),
              "8|1\n");

    // The lock runs out with its mark: the server may hold it, the row stays
    // for an upload to settle.
    Q_clock_set_manual((now_s + 1) * 1000);
    o_txn_t *t = txn({{"action", "sale"}}, O_ACTION_TXNREQUEST);
    t->stored_void_id = 102;
    ASSERT_EQ(run(store_trans_void_reversed, t), Q_SQL_ERROR_USER_SUCCESS) << err;
    EXPECT_EQ(out(t, "voided"), "unanswered");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM stored_trans_meta WHERE o_ttid = 102;\n"), "1\n");
}
