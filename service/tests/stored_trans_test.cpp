// Stored transactions on a real database file: encryption read back with a
// test RSA pair, the clear list, declines, updates, tabs, the upload lock,
// responses, load ids, and standins that survive a SIGKILL.
#include "core/stored_trans.h"
#include "core/txn_money.h"

#include "core/db.h"
#include "core/txn.h"

#include "db_fixture.h"
#include "standin_crypto.h"

#include <corlane/codec.h>
#include <corlane/text.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

using dbtest::now_s;

namespace {

const char *const pan = "4111111111111111";
// The track starts with the same account number as pan, so the dump test searches for the part
// after the = by itself as well.
const char *const track2 = "4111111111111111=30121010000012300000";

/* One RSA pair for the whole program (making one takes a while). */
EVP_PKEY *test_key() {
    // Made on the first call and shared from then on. The public half goes into stored_keys and
    // the private half opens the e_id rows, so both have to come from this one pair.
    static EVP_PKEY *key = EVP_RSA_gen(2048);
    return key;
}

std::string public_pem() {
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, test_key());
    char *data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating zero and goes away
    // with BIO_free. The text is therefore copied by its length before the BIO is freed.
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

// Turns the e_id row of a standin into the AES key that opens its other e_ rows, using the private
// half of the test pair.
std::string unwrap(const std::string &e_id) {
    return standin_crypto::unwrap(test_key(), e_id);
}

using standin_crypto::aes_decrypt;
using standin_crypto::unb64;

using Op = Q_sql_error_t (*)(Q_sql_trans_t *, o_txn_t *, char *, size_t);

// Carries an operation and its transaction through the single void pointer that
// Q_sql_trans_process hands to its callback.
struct Call {
    Op op;
    o_txn_t *txn;
};

// Passes the operation's own result back unchanged, so the tests can tell
// Q_SQL_ERROR_USER_SUCCESS, Q_SQL_ERROR_USER_FAILURE and Q_SQL_ERROR_NONE apart.
Q_sql_error_t call_cb(Q_sql_trans_t *trans, void *user, char *err, size_t errlen) {
    auto *c = static_cast<Call *>(user);
    return c->op(trans, c->txn, err, errlen);
}

// Gives each test an open database, the test key as PEM text and helpers to store and read back.
// Transactions made by txn() belong to the fixture until TearDown, so a test must not destroy them
// itself.
class StoredTest : public dbtest::DbTest {
  protected:
    // The base class is set up first and the settings are in place before the database is opened.
    // If open() fails, the fatal assertion ends SetUp and the test body is not run.
    void SetUp() override {
        dbtest::DbTest::SetUp();
        o_txn_init();
        settings();
        ASSERT_TRUE(open()) << err;
        pem = public_pem();
    }
    // Runs in the reverse order of SetUp: the transactions go first, while the module that made
    // them is still initialised, and the database fixture goes last.
    void TearDown() override {
        for (o_txn_t *t : txns)
            o_txn_destroy(t);
        o_txn_deinit();
        dbtest::DbTest::TearDown();
    }
    // A null key stands for the test pair's PEM. The values are bound by position in the order
    // userid, key text, id, type, which is not the order of the parameters: type comes before id
    // here but after it in the row.
    void add_key(int32_t userid, const std::string &type = "rsa-aes", const std::string &id = "key-7",
                 const std::string *key = nullptr) {
        Q_sql_stmt_t *st = Q_sql_stmt_create("INSERT INTO \"stored_keys\" VALUES (?, ?, ?, ?, 0)");
        Q_sql_stmt_bind_int32(st, userid);
        Q_sql_stmt_bind_text(st, (key != nullptr ? *key : pem).c_str());
        Q_sql_stmt_bind_text(st, id.c_str());
        Q_sql_stmt_bind_text(st, type.c_str());
        // A fatal assertion in a helper returns from the helper only, so the calling test would go
        // on without the key. The error text is read while the statement still exists.
        ASSERT_FALSE(Q_sql_error_is_error(Q_sql_connpool_execute(db_conn, st))) << Q_sql_stmt_error(st);
        Q_sql_stmt_destroy(st);
    }
    // Builds a transaction whose request holds the given pairs. An action of 0 keeps whatever
    // o_txn_create set, and the default user 7 is the one most tests add a key for.
    o_txn_t *txn(std::initializer_list<std::pair<const char *, const char *>> pairs, uint64_t action = 0,
                 int32_t userid = 7) {
        Q_hash_dict_t *d = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
        for (const auto &p : pairs)
            Q_hash_dict_insert(d, p.first, p.second);
        o_txn_t *t = o_txn_create(nullptr, d, nullptr);
        // The local dict is destroyed here although the tests go on reading and filling
        // t->request, so they must use the transaction's request and not this dict.
        Q_hash_dict_destroy(d);
        t->userid = userid;
        if (action != 0)
            t->action = action;
        txns.push_back(t);
        return t;
    }
    // Runs one operation inside one serializable transaction and returns its result. The message
    // buffer is emptied first, so a failed check does not print the text of an earlier error.
    Q_sql_error_t run(Op op, o_txn_t *t) {
        Call c{op, t};
        err[0] = '\0';
        return Q_sql_trans_process(db_conn, Q_SQL_ISOLATION_SERIALIZABLE, call_cb, &c, err, sizeof err);
    }
    // A stored standin of a card sale; answers its id.
    int64_t store_sale(uint64_t action = 0, const char *amount = "10.00") {
        // The request says sale whatever the action is. Passing O_ACTION_TAB therefore stores a
        // tab through the same helper, as the limits test does.
        o_txn_t *t = txn({{"action", "sale"}, {"amount", amount}, {"custref", "C1"}}, action);
        o_enc_dict_insert(t->card_data, "account", pan);
        // ASSERT_ cannot be used in a function that returns a value. If the store fails and leaves
        // ttid empty, substr(1) on the next line throws, so no made-up id reaches the test.
        EXPECT_EQ(run(stored_trans_store_data, t), Q_SQL_ERROR_USER_SUCCESS) << err;
        return std::stoll(t->ttid.substr(1));
    }
    // Reads the fields of one stored transaction as key and value. The map compares keys by letter
    // case, so CustRef and custref are two entries, and a NULL value shows as <null>. Indexing a
    // missing key adds an empty entry, which is why absence is tested with count().
    std::map<std::string, std::string> rows(int64_t id) {
        std::map<std::string, std::string> out;
        std::string text =
            sql("SELECT key || '=' || ifnull(val, '<null>') FROM stored_trans WHERE o_ttid = " +
                std::to_string(id) + ";\n");
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string line = text.substr(pos, nl - pos);
            // Only the first = separates key from value. Base64 may end in = signs, so e_icc=QUI=
            // has to give the key e_icc and the value QUI= whole.
            size_t eq = line.find('=');
            out[line.substr(0, eq)] = line.substr(eq + 1);
            pos = nl + 1;
        }
        return out;
    }
    std::string result(o_txn_t *t, const char *key) {
        const char *v = o_money_answer_get(t, key);
        return v != nullptr ? v : "<none>";
    }
    // Reads what an operation left in db_out. That dict may not exist yet, and then the field
    // counts as missing.
    std::string out(o_txn_t *t, const char *key) {
        const char *v = t->db_out != nullptr ? Q_hash_dict_get(t->db_out, key) : nullptr;
        return v != nullptr ? v : "<none>";
    }

    std::string pem;
    std::vector<o_txn_t *> txns;
};

} // namespace

// Follows one sale through the store. A field on the clear list keeps its name and value, others
// are encrypted under an e_ name, and some are dropped. The card data comes from card_data and not
// from the request, yet ends up among the same rows.
TEST_F(StoredTest, StandinDecryptsFieldByFieldWithTheMerchantsKey) {
    add_key(7);
    o_txn_t *t = txn({{"action", "sale"},
                      {"amount", "10.00"},
                      {"custref", "C1"},
                      {"invoice_id", "INV-9"},
                      {"cardholder_phone", "5551234"},
                      {"o_sneaky", "caller's own"},
                      {"simulate_toreversal", "yes"},
                      {"DEVICE_Model", "ipp350"}});
    o_enc_dict_insert(t->card_data, "account", pan);
    o_enc_dict_insert(t->card_data, "track2", track2);
    ASSERT_EQ(run(stored_trans_store_data, t), Q_SQL_ERROR_USER_SUCCESS) << err;
    ASSERT_EQ(t->ttid.substr(0, 1), "O");
    // The ttid handed out is the letter O followed by the row id, so dropping the first character
    // gives the o_ttid to query.
    int64_t id = std::stoll(t->ttid.substr(1));
    EXPECT_EQ(result(t, "ttid"), t->ttid);
    EXPECT_EQ(result(t, "timestamp"), std::to_string(now_s));
    // The meta row holds the amount in cents, so 10.00 becomes 1000. A last_send_ts of 0 means not
    // sent yet, and type 1 is a standin, the value a converted tab also gets.
    EXPECT_EQ(sql("SELECT userid, stored_ts, last_send_ts, amount, type FROM stored_trans_meta;\n"),
              "7|" + std::to_string(now_s) + "|0|1000|1\n");

    std::map<std::string, std::string> r = rows(id);
    // the wrapped key
    const std::string &e_id = r["e_id"];
    // The id given to add_key is written in front of the wrapped key, which tells the reader of
    // the row which key pair it was wrapped for.
    ASSERT_EQ(e_id.rfind("FERROLATCH|key-7|", 0), 0u) << e_id;
    std::string key = unwrap(e_id);
    // 32 bytes is the key length of AES-256.
    ASSERT_EQ(key.size(), 32u);
    // clear and encrypted fields
    EXPECT_EQ(r["custref"], "C1");
    EXPECT_EQ(r["amount"], "10.00");
    EXPECT_EQ(r["action"], "sale");
    // Not in the request: the store adds this field, as it does o_last4 and o_version. The last
    // four digits come from the account, 4111111111111111 giving 1111.
    EXPECT_EQ(r["priority"], "low");
    EXPECT_EQ(r["DEVICE_Model"], "ipp350");
    EXPECT_EQ(r["o_last4"], "1111");
    EXPECT_FALSE(r["o_version"].empty());
    // Names starting with o_ pass the clear-list check, so a caller's field of that kind would
    // look like one the service wrote. The store leaves it out.
    EXPECT_EQ(r.count("o_sneaky"), 0u);
    EXPECT_EQ(r.count("simulate_toreversal") + r.count("e_simulate_toreversal"), 0u);
    EXPECT_EQ(aes_decrypt(key, r["e_account"]), pan);
    EXPECT_EQ(aes_decrypt(key, r["e_track2"]), track2);
    EXPECT_EQ(aes_decrypt(key, r["e_cardholder_phone"]), "5551234");
    // a key ending in "e_id" is no exception: only the wrap row is plain
    EXPECT_EQ(aes_decrypt(key, r["e_invoice_id"]), "INV-9");
    EXPECT_EQ(r.count("invoice_id"), 0u);
    // Goes over whatever e_ rows exist, so an encrypted field without a check of its own above
    // must still open with this transaction's key.
    for (const auto &[k, v] : r)
        if (k.rfind("e_", 0) == 0 && k != "e_id") {
            EXPECT_NE(aes_decrypt(key, v), "<bad>") << k;
        }

    // nothing of the card is readable in the file
    db_deinit();
    std::string dump = sql(".dump\n");
    EXPECT_EQ(dump.find(pan), std::string::npos);
    EXPECT_EQ(dump.find("30121010000012300000"), std::string::npos);
    // Shows that the dump does contain field rows. Without this the two searches above would also
    // pass on an empty dump.
    EXPECT_NE(dump.find("INSERT INTO stored_trans VALUES"), std::string::npos);
    // The dump lists live rows only, while an SQLite file can keep bytes of old ones in its pages,
    // so the raw file is searched too.
    std::string raw = fixture::read_file(file());
    EXPECT_EQ(raw.find(pan), std::string::npos);
}

// Two stores of the same account number must differ both in the key and in the encrypted text.
// Within one transaction the opposite holds: a field added later has to open with the key already
// in its e_id row.
TEST_F(StoredTest, SameValueEncryptsDifferentlyEachStoreAndKeepsOneKeyPerTransaction) {
    add_key(7);
    int64_t a = store_sale();
    int64_t b = store_sale();
    std::map<std::string, std::string> ra = rows(a);
    std::map<std::string, std::string> rb = rows(b);
    EXPECT_NE(ra["e_account"], rb["e_account"]);
    EXPECT_NE(unwrap(ra["e_id"]), unwrap(rb["e_id"]));
    EXPECT_EQ(aes_decrypt(unwrap(rb["e_id"]), rb["e_account"]), pan);

    // chip data after completion uses the same key, and is inserted when the
    // store had none
    o_txn_t *t = txn({{"action", "sale"}, {"amount", "5.00"}});
    o_enc_dict_insert(t->card_data, "account", pan);
    ASSERT_EQ(run(stored_trans_store_data, t), Q_SQL_ERROR_USER_SUCCESS) << err;
    int64_t id = std::stoll(t->ttid.substr(1));
    EXPECT_EQ(rows(id).count("e_icc"), 0u);
    // The chip data is added to the same transaction object, which still carries the ttid that the
    // store gave it.
    o_enc_dict_insert(t->card_data, "icc", "9F2608AABBCCDDEEFF0011");
    // Success here is Q_SQL_ERROR_NONE, not the Q_SQL_ERROR_USER_SUCCESS that the store returns.
    ASSERT_EQ(run(store_trans_data_update_icc, t), Q_SQL_ERROR_NONE) << err;
    std::map<std::string, std::string> r = rows(id);
    EXPECT_EQ(aes_decrypt(unwrap(r["e_id"]), r["e_icc"]), "9F2608AABBCCDDEEFF0011");
    // The first call inserted e_icc; this one finds it present and has to replace its value.
    o_enc_dict_insert(t->card_data, "icc", "9F2701");
    ASSERT_EQ(run(store_trans_data_update_icc, t), Q_SQL_ERROR_NONE) << err;
    r = rows(id);
    EXPECT_EQ(aes_decrypt(unwrap(r["e_id"]), r["e_icc"]), "9F2701");
}

// Names match whole and in any letter case, so custref2 is not clear. The prefixes device_ and o_
// match even with nothing after them, while device and o without the underscore do not. A name
// that is not matched, the empty one included, is encrypted, so a new field is kept secret until
// it is listed.
TEST_F(StoredTest, TheClearList) {
    const struct {
        const char *key;
        bool clear;
    } cases[] = {
        {"custref", true},
        {"CustRef", true},
        {"amount", true},
        {"expdate", true},
        {"cardholdername", true},
        {"voidorigtype", true},
        {"timestamp", true},
        {"device_anything", true},
        {"DEVICE_", true},
        {"o_last4", true},
        {"O_RCPT_HEADER", true},
        {"account", false},
        {"track1", false},
        {"track2", false},
        {"cvv2", false},
        {"icc", false},
        {"invoice_id", false},
        {"store_id", false},
        {"e_id", false},
        {"device", false},
        {"o", false},
        {"custref2", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stored_trans_is_clear_key(c.key), c.clear) << c.key;
    // Fields open to update must be clear ones too: an update looks for the row under the plain
    // name, and an encrypted field is stored under its e_ name.
    for (const char *k : {"amount", "cashbackamount", "clerkid", "comments", "custref", "examount",
                          "ordernum", "ptrannum", "stationid", "surchargeamount", "tax"}) {
        EXPECT_TRUE(stored_trans_is_update_key(k)) << k;
        EXPECT_TRUE(stored_trans_is_clear_key(k)) << k;
    }
    // A request cannot set the action as a field; completing a pre-authorisation changes it by way
    // of action_trans.
    EXPECT_FALSE(stored_trans_is_update_key("action"));
}

// The cases stop at successive points. User 8 has no key row, user 9 has one with an empty id,
// which counts as none, user 10 has an unknown type, and user 11 passes the type check in capitals
// but has a PEM that cannot be used.
TEST_F(StoredTest, StoresRefusedWithoutAUsableKeyWriteNothing) {
    const std::string bad_pem = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    const struct {
        int32_t userid;
        const char *type;
        const char *id;
        const std::string *key;
        const char *why;
    } cases[] = {
        {8, nullptr, nullptr, nullptr, "No standin encryption key on file"},
        {9, "rsa-aes", "", nullptr, "No standin encryption key on file"},
        {10, "rsa", "k", nullptr, "Unsupported standin key found"},
        {11, "RSA-AES", "k", &bad_pem, "Key encryption failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        if (c.type != nullptr)
            add_key(c.userid, c.type, c.id, c.key);
        o_txn_t *t = txn({{"action", "sale"}, {"amount", "1.00"}}, 0, c.userid);
        EXPECT_EQ(run(stored_trans_store_data, t), Q_SQL_ERROR_USER_FAILURE);
        // The refusal goes into db_out as a decline with its reason, and no ttid is given out, so
        // the caller has nothing to show as stored.
        EXPECT_EQ(out(t, "stored_decline"), "yes");
        EXPECT_EQ(out(t, "stored_decline_verbiage"), c.why);
        EXPECT_EQ(result(t, "ttid"), "<none>");
    }
    // Counted once after the four cases, so a row left behind by any of them shows up here.
    EXPECT_EQ(sql("SELECT count(*) FROM stored_trans_meta;\nSELECT count(*) FROM stored_trans;\n"), "0\n0\n");
}

// The meta row and the field rows are written in one SQL transaction, so a failure among the
// fields has to take the meta row with it.
TEST_F(StoredTest, FailedFieldInsertLeavesNoTtidAndNoMetaRow) {
    add_key(7);
    // The trigger blocks stored_trans alone. The meta table still accepts rows, so the zero count
    // at the end shows a rollback and not a second refused insert.
    sql("CREATE TRIGGER full_disk BEFORE INSERT ON stored_trans BEGIN SELECT RAISE(ABORT, 'disk full'); "
        "END;\n");
    o_txn_t *t = txn({{"action", "sale"}, {"amount", "1.00"}});
    EXPECT_EQ(run(stored_trans_store_data, t), Q_SQL_ERROR_USER_FAILURE);
    EXPECT_STREQ(err, "Failed to insert stored transaction data");
    EXPECT_EQ(t->result_code, O_ERR_DBFAILURE);
    EXPECT_EQ(result(t, "ttid"), "<none>");
    // The id is also cleared from the transaction itself; otherwise later code could report a
    // standin that is not in the file.
    EXPECT_TRUE(t->ttid.empty());
    EXPECT_EQ(sql("SELECT count(*) FROM stored_trans_meta;\n"), "0\n");
}

namespace {

// An update needs the row id besides the transaction, so Call has no room for it.
struct UpdateCall {
    o_txn_t *txn;
    int64_t id;
};
// Does for stored_trans_update_data what call_cb does for the operations without an id.
Q_sql_error_t update_cb(Q_sql_trans_t *trans, void *user, char *err, size_t errlen) {
    auto *c = static_cast<UpdateCall *>(user);
    return stored_trans_update_data(trans, c->txn, c->id, err, errlen);
}

} // namespace

// Each case stores a fresh row with amount 10.00 and examount 2.00, so cases do not build on one
// another. The o_up_ fields add to the stored value: 5.00 makes the amount 15.00 and the meta row
// 1500, while 1.25 makes examount 3.25 and leaves the meta amount at 1000. Plain fields replace
// the value instead.
TEST_F(StoredTest, UpdatesOfTabsAndStoredTransactions) {
    // standin limits that no case here comes near
    settings("[standin]\nmax_tran_amount = 1000.00\nmax_aggregate_amount = 100000.00\n");
    o_setting_source_set(o_settings_source, nullptr);
    add_key(7);
    // The largest amount used, 92233720368547758.07, is 9223372036854775807 cents, the top of a
    // signed 64-bit integer. It fits by itself, but adding the stored 1000 or 200 cents would
    // overflow, so the sum has to be refused before it is made.
    const struct {
        uint64_t stored_action; // O_ACTION_TAB or 0 (a sale)
        std::vector<std::pair<const char *, const char *>> request;
        bool ok;
        const char *message; // result verbiage on refusal
        const char *amount;  // meta amount after, cents
        const char *field;   // "key=value" of a field after, or ""
    } cases[] = {
        {O_ACTION_TAB, {{"o_up_amount", "5.00"}}, true, "", "1500", "amount=15.00"},
        {O_ACTION_TAB, {{"o_up_amount", "-10.50"}}, false, "Amount cannot be <= $0", "1000", ""},
        {O_ACTION_TAB, {{"o_up_amount", "0"}}, false, "o_up_amount cannnot be $0", "1000", ""},
        {O_ACTION_TAB, {{"o_up_examount", "1.25"}}, true, "", "1000", "examount=3.25"},
        {O_ACTION_TAB, {{"o_up_tax", "0.00"}}, false, "o_add_tax cannnot be $0", "1000", ""},
        // a tip or tax taken below zero, or a total past the 64-bit range
        {O_ACTION_TAB, {{"o_up_examount", "-2.01"}}, false, "examount cannot be < $0", "1000", ""},
        {O_ACTION_TAB, {{"o_up_examount", "-2.00"}}, true, "", "1000", "examount=0.00"},
        {O_ACTION_TAB, {{"o_up_tax", "-0.01"}}, false, "tax cannot be < $0", "1000", ""},
        {O_ACTION_TAB, {{"o_up_amount", "92233720368547758.07"}}, false, "amount is too large", "1000", ""},
        {O_ACTION_TAB,
         {{"o_up_examount", "92233720368547758.07"}},
         false,
         "examount is too large",
         "1000",
         ""},
        {O_ACTION_TAB,
         {{"o_up_amount", "1.00"}, {"tax", "1.00"}},
         false,
         "o_up_amount cannnot be used with amount/examount/tax",
         "1000",
         ""},
        {0, {{"o_up_amount", "1.00"}}, false, "o_up_amount can only be used with tabs", "1000", ""},
        {0, {{"amount", "0.00"}}, false, "Amount cannot be <= $0", "1000", ""},
        {0,
         {{"amount", "1,500.00"}},
         false,
         "Invalid parameter: amount is not in a monetary format",
         "1000",
         "amount=10.00"},
        {0, {{"amount", "12.00"}, {"clerkid", "CL"}}, true, "", "1200", "clerkid=CL"},
        {0, {{"custref", ""}}, true, "", "1000", "custref=<gone>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request[0].first + std::string("=") + c.request[0].second);
        o_txn_t *st = txn({{"action", "sale"}, {"amount", "10.00"}, {"examount", "2.00"}, {"custref", "C1"}},
                          c.stored_action);
        ASSERT_EQ(run(stored_trans_store_data, st), Q_SQL_ERROR_USER_SUCCESS) << err;
        int64_t id = std::stoll(st->ttid.substr(1));
        o_txn_t *up = txn({}, c.stored_action);
        // The case keeps its pairs in a vector, which txn() does not take, so the request is
        // filled after the transaction exists.
        for (const auto &p : c.request)
            Q_hash_dict_insert(up->request, p.first, p.second);
        UpdateCall uc{up, id};
        err[0] = '\0';
        Q_sql_error_t rc = Q_sql_trans_process(db_conn, 5, update_cb, &uc, err, sizeof err);
        // Only whether the result is an error matters here, not which of the success codes came
        // back.
        EXPECT_EQ(!Q_sql_error_is_error(rc), c.ok) << err;
        if (!c.ok) {
            EXPECT_EQ(result(up, "verbiage"), c.message);
        } else {
            EXPECT_EQ(out(up, "updated"), "true");
        }
        std::string id_text = std::to_string(id);
        // Checked after refusals as well: the meta amount must then still be the stored 1000.
        EXPECT_EQ(sql("SELECT amount FROM stored_trans_meta WHERE o_ttid = " + id_text + ";\n"),
                  std::string(c.amount) + "\n");
        std::string f = c.field;
        if (!f.empty()) {
            std::string k = f.substr(0, f.find('='));
            std::string v = f.substr(f.find('=') + 1);
            std::map<std::string, std::string> r = rows(id);
            if (v == "<gone>") {
                // An empty value in the request removes the row and does not store an empty text.
                // Reading r[k] would give an empty string in both cases, so the row is counted.
                EXPECT_EQ(r.count(k), 0u);
            } else {
                EXPECT_EQ(r[k], v);
            }
        }
    }
    // the sign of a negative total is written apart
    o_txn_t *st = txn({{"action", "tab"}, {"amount", "10.00"}}, O_ACTION_TAB);
    ASSERT_EQ(run(stored_trans_store_data, st), Q_SQL_ERROR_USER_SUCCESS) << err;
    o_txn_t *up = txn({{"o_up_amount", "-10.50"}}, O_ACTION_TAB);
    UpdateCall uc{up, std::stoll(st->ttid.substr(1))};
    Q_sql_trans_process(db_conn, 5, update_cb, &uc, err, sizeof err);
    // 1000 minus 1050 is -50 cents, and -50 / 100 is 0 in whole numbers, which has no sign to
    // print. The total is left in the request even though an amount below zero is refused, so it
    // can be read here.
    EXPECT_EQ(std::string(Q_hash_dict_get(up->request, "amount")), "-0.50");

    // a field stored in the caller's letter case is the one an update changes
    o_txn_t *mixed = txn({{"action", "sale"}, {"amount", "1.00"}, {"CustRef", "X"}});
    ASSERT_EQ(run(stored_trans_store_data, mixed), Q_SQL_ERROR_USER_SUCCESS) << err;
    int64_t mixed_id = std::stoll(mixed->ttid.substr(1));
    o_txn_t *fix = txn({{"custref", "Y"}});
    UpdateCall mc{fix, mixed_id};
    ASSERT_FALSE(Q_sql_error_is_error(Q_sql_trans_process(db_conn, 5, update_cb, &mc, err, sizeof err)));
    std::map<std::string, std::string> mr = rows(mixed_id);
    // The row keeps the spelling it was stored with and takes the new value. A second row named
    // custref would leave two values for one field.
    EXPECT_EQ(mr["CustRef"], "Y");
    EXPECT_EQ(mr.count("custref"), 0u);

    // completing a pre-authorisation turns it into a sale
    int64_t sale = store_sale();
    // The action is changed straight in the table, since the store helper makes sales only.
    sql("UPDATE stored_trans SET val = 'preauth' WHERE key = 'action' AND o_ttid = " + std::to_string(sale) +
        ";\n");
    o_txn_t *force = txn({{"action_trans", "PreAuthComplete"}});
    UpdateCall fc{force, sale};
    ASSERT_FALSE(Q_sql_error_is_error(Q_sql_trans_process(db_conn, 5, update_cb, &fc, err, sizeof err)));
    EXPECT_EQ(rows(sale)["action"], "sale");
    // The change of action does not count as an updated field, and the request held no other, so
    // updated is false although the call succeeded.
    EXPECT_EQ(out(force, "updated"), "false");
}

// A stored standin was approved within the standin limits; an update may not
// raise its amount past them.  The aggregate counts the user's other stored
// amounts with this row's new amount in place of its old one; a lower
// amount always passes, and tabs are not standin approvals.
TEST_F(StoredTest, UpdatesStayWithinTheStandinLimits) {
    settings("[standin]\nenabled = yes\nmax_tran_amount = 50.00\nmax_aggregate_amount = 100.00\n");
    o_setting_source_set(o_settings_source, nullptr);
    add_key(7);
    add_key(8);
    // The user's stored amounts are now 40.00, 30.00 and a tab of 20.00, together 90.00.
    int64_t a = store_sale(0, "40.00");
    store_sale(0, "30.00");
    int64_t tab = store_sale(O_ACTION_TAB, "20.00");
    // another user's stored amounts do not count
    o_txn_t *other = txn({{"action", "sale"}, {"amount", "50.00"}}, 0, 8);
    // If this 50.00 were counted, raising the first sale to 50.00 would reach 150.00 and be
    // refused, so that case also shows that users are kept apart.
    ASSERT_EQ(run(stored_trans_store_data, other), Q_SQL_ERROR_USER_SUCCESS) << err;
    // The cases run in order on the same rows. The first sale goes from 40.00 to 50.00 and back,
    // then the tab rises to 35.00, which makes 30.00 + 35.00 + 40.00 = 105.00. From there 40.01 is
    // a raise and refused, while 39.00 passes with the total still at 104.00.
    const struct {
        int64_t id;
        uint64_t action;
        const char *amount;
        const char *message; // "" when the update passes
    } cases[] = {
        {a, 0, "50.01", "Cannot approve standin: Exceeds max amount"},
        // 30.00 + 20.00 (the tab) + 50.00 is the limit itself
        {a, 0, "50.00", ""},
        {a, 0, "40.00", ""},
        // a tab is held to no standin limit, though its amount counts
        {tab, O_ACTION_TAB, "35.00", ""},
        {a, 0, "40.01", "Cannot approve standin: Exceeds max aggregate amount"},
        // lower is always allowed, even with the aggregate already past its limit
        {a, 0, "39.00", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " amount=" + c.amount);
        o_txn_t *up = txn({{"amount", c.amount}}, c.action);
        UpdateCall uc{up, c.id};
        err[0] = '\0';
        Q_sql_error_t rc = Q_sql_trans_process(db_conn, 5, update_cb, &uc, err, sizeof err);
        std::string amount_after =
            sql("SELECT amount FROM stored_trans_meta WHERE o_ttid = " + std::to_string(c.id) + ";\n");
        if (*c.message == '\0') {
            EXPECT_FALSE(Q_sql_error_is_error(rc)) << err;
            // Q_atofi100 turns the text into cents as the meta row holds them, so 50.00 is
            // compared as 5000.
            EXPECT_EQ(amount_after, std::to_string(Q_atofi100(c.amount)) + "\n");
        } else {
            EXPECT_TRUE(Q_sql_error_is_error(rc));
            EXPECT_EQ(up->result_code, O_ERR_INVALID_PARAM);
            EXPECT_EQ(result(up, "verbiage"), c.message);
            // After a refusal the row must not hold the amount that was asked for.
            EXPECT_NE(amount_after, std::to_string(Q_atofi100(c.amount)) + "\n");
        }
    }
}

// What the customer chose on the terminal is part of the stored sale: the
// total as its amount, the tip and cash back under their own keys, as the
// online send has them.
TEST_F(StoredTest, TipAndCashBackChosenOnTheTerminalAreStoredWithTheTotal) {
    add_key(7);
    o_txn_t *t = txn({{"action", "sale"}, {"amount", "20.00"}});
    o_enc_dict_insert(t->card_data, "account", pan);
    // Tip and cash back are members of the transaction, not request fields, so the store has to
    // merge them in.
    t->tip = "3.00";
    t->cashback = "10.00";
    ASSERT_EQ(run(stored_trans_store_data, t), Q_SQL_ERROR_USER_SUCCESS) << err;
    int64_t id = std::stoll(t->ttid.substr(1));
    std::map<std::string, std::string> r = rows(id);
    // 20.00 + 3.00 + 10.00 = 33.00. The total replaces the amount of the request, and the meta row
    // has to agree with it at 3300 cents.
    EXPECT_EQ(r["amount"], "33.00");
    EXPECT_EQ(r["examount"], "3.00");
    EXPECT_EQ(r["cashbackamount"], "10.00");
    EXPECT_EQ(sql("SELECT amount FROM stored_trans_meta WHERE o_ttid = " + std::to_string(id) + ";\n"),
              "3300\n");
}

// Follows one tab from a refused close through loading to its conversion into a standin, with a
// real standin beside it to show that the tab calls keep to tabs.
TEST_F(StoredTest, TabsLoadDeleteAndConvert) {
    add_key(7);
    o_txn_t *tab = txn({{"action", "tab"}, {"amount", "0"}, {"custref", "T"}}, O_ACTION_TAB);
    // Receipt data is stored with o_ in front of its name, so this comes back as o_rcpt_header.
    Q_hash_dict_insert(tab->rcpt_data, "rcpt_header", "H");
    ASSERT_EQ(run(stored_trans_store_data, tab), Q_SQL_ERROR_USER_SUCCESS) << err;
    int64_t id = std::stoll(tab->ttid.substr(1));
    // Written straight into the table, because a row whose name starts with rcpt_ is needed to
    // show that loading skips it.
    sql("INSERT INTO stored_trans VALUES (" + std::to_string(id) + ", 7, 'rcpt_footer', 'F');\n");
    int64_t standin = store_sale();

    // zero amount cannot close
    o_txn_t *close = txn({{"o_ttid", tab->ttid.c_str()}}, O_ACTION_TAB);
    // The tab was stored with an amount of 0 and this request brings none, so there is nothing to
    // charge.
    EXPECT_EQ(run(stored_trans_tab_load, close), Q_SQL_ERROR_USER_FAILURE);
    EXPECT_EQ(result(close, "verbiage"), "Amount not set or is $0");
    // with an amount: the fields but rcpt_ ones, and a sale
    o_txn_t *close2 = txn({{"o_ttid", tab->ttid.c_str()}, {"amount", "7.00"}}, O_ACTION_TAB);
    ASSERT_EQ(run(stored_trans_tab_load, close2), Q_SQL_ERROR_USER_SUCCESS) << err;
    // Loading gives the action as sale although the tab was stored as tab, because closing it
    // sends a sale. An amount in the request does not make the call report updated.
    EXPECT_EQ(out(close2, "action"), "sale");
    EXPECT_EQ(out(close2, "custref"), "T");
    EXPECT_EQ(out(close2, "o_rcpt_header"), "H");
    EXPECT_EQ(out(close2, "rcpt_footer"), "<none>");
    EXPECT_EQ(out(close2, "updated"), "<none>");

    // a tab action cannot reach a standin: its fields stay
    o_txn_t *wrong = txn({{"o_ttid", ("O" + std::to_string(standin)).c_str()}}, O_ACTION_TAB);
    EXPECT_EQ(run(stored_trans_tab_delete, wrong), Q_SQL_ERROR_USER_FAILURE);
    // A row of the wrong type gets the same answer as one that does not exist.
    EXPECT_EQ(result(wrong, "verbiage"), "ttid not found for user");
    EXPECT_EQ(rows(standin).count("e_account"), 1u);

    o_txn_t *conv = txn({{"o_ttid", tab->ttid.c_str()}}, O_ACTION_TAB);
    ASSERT_EQ(run(stored_trans_tab_convert, conv), Q_SQL_ERROR_USER_SUCCESS) << err;
    // Conversion changes both places that tell a tab from a sale, the type in the meta row and the
    // action field. With one of them left as it was, the two would disagree.
    EXPECT_EQ(sql("SELECT type FROM stored_trans_meta WHERE o_ttid = " + std::to_string(id) + ";\n"), "1\n");
    EXPECT_EQ(rows(id)["action"], "sale");
    // now a standin, no longer a tab
    o_txn_t *del = txn({{"o_ttid", tab->ttid.c_str()}}, O_ACTION_TAB);
    // The same id was reachable as a tab a moment ago; after the conversion the tab delete no
    // longer finds it.
    EXPECT_EQ(run(stored_trans_tab_delete, del), Q_SQL_ERROR_USER_FAILURE);

    o_txn_t *tab2 = txn({{"action", "tab"}, {"amount", "1.00"}}, O_ACTION_TAB);
    ASSERT_EQ(run(stored_trans_store_data, tab2), Q_SQL_ERROR_USER_SUCCESS) << err;
    o_txn_t *del2 = txn({{"o_ttid", tab2->ttid.c_str()}}, O_ACTION_TAB);
    ASSERT_EQ(run(stored_trans_tab_delete, del2), Q_SQL_ERROR_USER_SUCCESS) << err;
    // A deleted tab must leave no field rows behind, not just lose its meta row.
    EXPECT_TRUE(rows(std::stoll(tab2->ttid.substr(1))).empty());
}

TEST_F(StoredTest, UploadLockHoldsFor600Seconds) {
    add_key(7);
    int64_t id = store_sale();
    // The limit itself still locks: 600 seconds after a send the row is held, at 601 it is free. A
    // tab action is not locked even at 599.
    const struct {
        int64_t sent_ago; // -1: never sent
        uint64_t action;
        bool locked;
    } cases[] = {{-1, O_ACTION_STANDIN, false},
                 {599, O_ACTION_STANDIN, true},
                 {600, O_ACTION_STANDIN, true},
                 {601, O_ACTION_STANDIN, false},
                 {599, O_ACTION_TAB, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent_ago);
        // The -1 of the table becomes 0, the stored value for a row that has not been sent.
        int64_t sent = c.sent_ago < 0 ? 0 : now_s - c.sent_ago;
        // There is no WHERE because this test has stored a single row.
        sql("UPDATE stored_trans_meta SET last_send_ts = " + std::to_string(sent) + ";\n");
        o_txn_t *t = txn({}, c.action);
        char e[128] = "";
        Q_sql_error_t rc = stored_trans_verify_unlocked(nullptr, t, id, e, sizeof e);
        // Any result other than Q_SQL_ERROR_USER_FAILURE counts as unlocked.
        EXPECT_EQ(rc == Q_SQL_ERROR_USER_FAILURE, c.locked);
        if (c.locked) {
            EXPECT_EQ(t->result_code, O_ERR_INVALID_PARAM);
            EXPECT_EQ(result(t, "verbiage"), "ttid currently locked");
        }
    }
}

// A response can be named by the server's ttid, a plain number, or by the local o_ttid with its
// letter O. The rows are 77 and 78 for user 7 and 79 for user 8, so the last one is there to be
// refused.
TEST_F(StoredTest, ResponsesAreFoundByEitherIdAndDeleted) {
    sql("INSERT INTO stored_response_meta VALUES (77, 9001, 7, 1);\n"
        "INSERT INTO stored_response VALUES (77, 7, 'code', 'AUTH', 2);\n"
        "INSERT INTO stored_response_meta VALUES (78, 9002, 7, 1);\n"
        "INSERT INTO stored_response VALUES (78, 7, 'code', 'AUTH', 2);\n"
        "INSERT INTO stored_response_meta VALUES (79, 9003, 8, 1);\n");
    o_txn_t *by_server = txn({{"ttid", "9001"}});
    ASSERT_EQ(run(del_tran_resp, by_server), Q_SQL_ERROR_USER_SUCCESS) << err;
    o_txn_t *by_local = txn({{"o_ttid", "O78"}});
    ASSERT_EQ(run(del_tran_resp, by_local), Q_SQL_ERROR_USER_SUCCESS) << err;
    o_txn_t *other_user = txn({{"o_ttid", "O79"}});
    // The row exists but belongs to user 8, and the request runs as user 7. The answer is the one
    // given for an unknown id.
    EXPECT_EQ(run(del_tran_resp, other_user), Q_SQL_ERROR_USER_FAILURE);
    EXPECT_EQ(result(other_user, "verbiage"), "ttid not found for user");
    // Only the other user's meta row is left, and no fields at all, so each delete removed the
    // fields together with the meta row.
    EXPECT_EQ(sql("SELECT o_ttid FROM stored_response_meta;\nSELECT count(*) FROM stored_response;\n"),
              "79\n0\n");
}

TEST_F(StoredTest, LoadIdsAndBinData) {
    // The hex text is read as the bytes 01 02 FF, whose Base64 is AQL/, and that is put after the
    // fixed 72890. An empty text or one that is not hex adds nothing.
    EXPECT_EQ(o_gen_loadid("0102FF"), "72890AQL/");
    EXPECT_EQ(o_gen_loadid(""), "72890");
    EXPECT_EQ(o_gen_loadid("zz"), "72890");

    sql("INSERT INTO terminal VALUES ('SN1:rba', 'OLDID', 'loa-set', 7, 0, 0, 0, " + std::to_string(now_s) +
        ");\n");
    o_txn_t *t = txn({});
    // The terminal row is looked up by this value, so it has to equal the first column inserted
    // above.
    t->device_sid = "SN1:rba";
    ASSERT_EQ(run(loadid_info_pull, t), Q_SQL_ERROR_USER_SUCCESS) << err;
    EXPECT_EQ(out(t, "loaded_loadid"), "OLDID");
    EXPECT_EQ(out(t, "loas"), "loa-set");
    EXPECT_EQ(out(t, "last_userid"), "7");
    // the LOA set's SHA-256, as Python's hashlib computes it
    std::string h = out(t, "loas_hash");
    EXPECT_EQ(h, "D3D4E96466702A559DA61D6BD9D5D4E2C3B7A290535F255143DEE52A32BD40FA");
    // No loadid_info row matches the user and the hash yet, so the pull succeeds without a load
    // id.
    EXPECT_EQ(out(t, "loadid"), "<none>");
    // The hash from the first pull goes into the new row, so the second pull finds it by the same
    // user and the same set.
    sql("INSERT INTO loadid_info VALUES (7, '" + h +
        "', '0102FF', 'cfg');\n"
        "INSERT INTO ld VALUES ('0102FF', 'cardparams', 'aid,x');\n"
        "INSERT INTO command VALUES (7, 'cardparams', 'aid,gift_binrange\n"
        "A1,601100-601199\nA2,\nA3,\"627000\"\n');\n");
    // A new transaction is used so that db_out does not still hold the results of the first pull.
    o_txn_t *t2 = txn({});
    t2->device_sid = "SN1:rba";
    ASSERT_EQ(run(loadid_info_pull, t2), Q_SQL_ERROR_USER_SUCCESS) << err;
    EXPECT_EQ(out(t2, "loadid"), "0102FF");
    // This is o_gen_loadid applied to the load id just found, 0102FF.
    EXPECT_EQ(out(t2, "dev_loadid"), "72890AQL/");
    EXPECT_EQ(out(t2, "load_config"), "cfg");

    EXPECT_TRUE(load_bins(t2));
    // Taken from the gift_binrange column of the user's command text. The empty cell of A2 gives
    // no line, the quotes around 627000 are removed, and each value ends in a newline.
    EXPECT_EQ(out(t2, "gift_binrange"), "601100-601199\n627000\n");
    // This is the text stored for the load id in ld, not the command text that the ranges were
    // read from.
    EXPECT_EQ(out(t2, "cardparams"), "aid,x");
}

// A child stores standins in a loop and reports each id once its store has
// returned; killed at any moment, every reported standin is in the file.
TEST_F(StoredTest, StandinsReportedStoredSurviveSigkill) {
    add_key(7);
    // An open SQLite connection must not be carried across a fork, so it is closed here and the
    // child opens its own.
    db_deinit();
    // the merchant, or the start's clean-up forgets the key of an unknown user
    sql("INSERT INTO user VALUES (7, 0, 'm', NULL, 1, 'h', 0, strftime('%s', 'now'));\n");
    Q_clock_set_real(); // the child's ids need a moving clock
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit only, which skips the exit handlers and buffers it inherited
    // from the test program. The codes 3, 4 and 5 tell which step failed: opening, storing or
    // reporting.
    if (pid == 0) {
        close(fds[0]);
        char cerr[256];
        if (!db_init(cerr, sizeof cerr))
            _exit(3);
        for (;;) {
            Q_hash_dict_t *d = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
            Q_hash_dict_insert(d, "action", "sale");
            Q_hash_dict_insert(d, "amount", "1.00");
            o_txn_t *t = o_txn_create(nullptr, d, nullptr);
            Q_hash_dict_destroy(d);
            t->userid = 7;
            o_enc_dict_insert(t->card_data, "account", pan);
            Call c{stored_trans_store_data, t};
            cerr[0] = '\0';
            Q_sql_error_t rc = Q_sql_trans_process(db_conn, 5, call_cb, &c, cerr, sizeof cerr);
            if (rc != Q_SQL_ERROR_USER_SUCCESS) {
                fprintf(stderr, "store failed: %d %s\n", rc, cerr);
                _exit(4);
            }
            // The id is written only after Q_sql_trans_process has returned success. Reporting it
            // any earlier would promise a standin that a kill could still undo.
            std::string line = t->ttid + "\n";
            if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                _exit(5);
            o_txn_destroy(t);
        }
    }
    // The parent has to give up its copy of the write end, or read() would wait for ever instead
    // of returning 0 when the child dies early.
    close(fds[1]);
    std::vector<std::string> reported;
    std::string buf;
    while (reported.size() < 40) {
        char chunk[256];
        ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n <= 0) {
            int st = 0;
            waitpid(pid, &st, 0);
            FAIL() << "the child stopped early: " << (WIFEXITED(st) ? WEXITSTATUS(st) : -1);
        }
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        // One read may bring several lines or part of one. Whole lines are taken out and the rest
        // stays in buf for the next read.
        while ((nl = buf.find('\n')) != std::string::npos) {
            // The leading O is dropped to get the row id: in O12 the newline is at 3, so two
            // characters are taken from position 1.
            reported.push_back(buf.substr(1, nl - 1));
            buf.erase(0, nl + 1);
        }
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    // The child must have died from the signal; an exit of its own would mean that the kill did
    // not interrupt the loop.
    ASSERT_TRUE(WIFSIGNALED(status));

    // Opening the database as a normal start would do brings in SQLite's recovery after the kill.
    // It is closed again before the rows are counted.
    ASSERT_TRUE(open()) << err;
    db_deinit();
    std::string first_fields;
    for (const std::string &id : reported) {
        std::string fields = sql("SELECT count(*) FROM stored_trans WHERE o_ttid = " + id +
                                 ";\nSELECT count(*) FROM stored_trans_meta WHERE o_ttid = " + id + ";\n");
        // The child stores the same request each time, so the standins must have equally many
        // field rows. The first one sets the number, and a shorter one later would be a partial
        // store.
        if (first_fields.empty())
            first_fields = fields;
        EXPECT_EQ(fields, first_fields) << id;
        // The text is two counts on two lines, and the last one is the number of meta rows for
        // this id.
        EXPECT_EQ(fields.substr(fields.size() - 2), "1\n") << id;
    }
    // no half-written standin either
    EXPECT_EQ(sql("SELECT count(*) FROM stored_trans_meta m WHERE NOT EXISTS (SELECT 1 FROM stored_trans t "
                  "WHERE t.o_ttid = m.o_ttid AND t.key = 'e_id');\n"),
              "0\n");
}
