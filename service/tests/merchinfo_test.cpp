// Merchant information loaders and the permission table, in process; and
// the BIN range load over a real database file: a stored table that does not
// parse leaves the one in memory as it was.
#include "comm/comm_quorvan.h"
#include "core/shared.h"
#include "flows/flows.h"

#include "db_fixture.h"

#include <panvy/binranges.h>
#include <panvy/card.h>

#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A transaction with an empty request, the transaction module set up for it.
o_txn_t *start_txn() {
    // The module has to be set up before a transaction is created; end_txn undoes the two steps in
    // reverse order.
    o_txn_init();
    Q_hash_dict_t *req = Q_hash_dict_create(4, 75, Q_DICT_NOCASE);
    o_txn_t *txn = o_txn_create(nullptr, req, nullptr);
    // The helper releases the request dictionary it made, so callers work with the returned
    // transaction and never with req.
    Q_hash_dict_destroy(req);
    return txn;
}

void end_txn(o_txn_t *txn) {
    o_txn_destroy(txn);
    o_txn_deinit();
}

// One transaction serves all the cases of a test. Each case swaps in a new merchant record through
// fresh(), while the result code and verbiage on the transaction stay until something overwrites
// them.
class Loaders : public ::testing::Test {
  protected:
    void SetUp() override { txn = start_txn(); }
    void TearDown() override { end_txn(txn); }
    // Looked up on every call because fresh() replaces the record; a pointer kept across fresh()
    // would dangle.
    o_merchinfo *mi() { return txn->merchinfo; }
    std::string verbiage() { return Q_hash_dict_get_def(txn->result, "verbiage", ""); }
    // A fresh record, as the load step makes one per request.
    void fresh() {
        o_merchinfo_destroy(txn->merchinfo);
        txn->merchinfo = o_merchinfo_create();
    }
    // The termparams text as the pull stores it.
    static std::string termparams(const Pairs &pairs) {
        Q_hash_dict_t *d = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
        for (const auto &p : pairs) {
            Q_hash_dict_insert(d, p.first.c_str(), p.second.c_str());
        }
        // The serialized text is a separate allocation, copied into the string and then released
        // with Q_free before the dictionary goes.
        char *text = o_dict_serialize(d);
        std::string s = text;
        Q_free(text);
        Q_hash_dict_destroy(d);
        return s;
    }
    o_txn_t *txn = nullptr;
};

const char kPermsHead[] = "username,obscure,trantypes,admintypes\r\n";

// Granting one transaction type can grant its whole group: "refund" alone also brings return,
// reload, credit and merchreturn, and "sale|issue" brings purchase, redemption and activate, which
// the list never names. It works from either member, as "purchase" yields sale too.
TEST_F(Loaders, UserPermissionsAndTheirGroups) {
    struct Case {
        const char *trantypes;
        std::vector<const char *> granted;
        std::vector<const char *> not_granted;
    } cases[] = {
        {"refund", {"return", "reload", "credit", "refund", "merchreturn"}, {"sale", "purchase", "activate"}},
        {"sale|issue", {"sale", "redemption", "purchase", "activate", "issue"}, {"return"}},
        // Space-separated lists read the same.
        {"\"purchase void\"", {"sale", "redemption", "void"}, {"refund"}},
        {"", {}, {"sale", "return"}},
    };
    for (const Case &c : cases) {
        fresh();
        std::string text = std::string(kPermsHead) + "u,1," + c.trantypes + ",bt|gut\r\n";
        // A failed load ends the test here, since the lookups below would say nothing about a
        // record that was not filled.
        ASSERT_TRUE(o_merchinfo_user_load(txn, text.c_str())) << c.trantypes;
        for (const char *p : c.granted) {
            EXPECT_TRUE(Q_hash_dict_has(mi()->perms, p)) << c.trantypes << ": " << p;
        }
        for (const char *p : c.not_granted) {
            EXPECT_FALSE(Q_hash_dict_has(mi()->perms, p)) << c.trantypes << ": " << p;
        }
        // "gut" is the second entry of "bt|gut", so finding it shows that the admin list is split
        // as well, into its own dictionary.
        EXPECT_TRUE(Q_hash_dict_has(mi()->admin_perms, "gut"));
    }

    // There are two kinds of refusal. A readable row whose obscure flag is empty, blank, zero or
    // false gives O_ERR_QUORVAN_ERROR; text with a heading but no row, or with an unclosed quote,
    // gives O_ERR_FAILURE2.
    struct Refusal {
        std::string text;
        int code;
        const char *verbiage;
    } refusals[] = {
        {std::string(kPermsHead) + "u,,sale,\r\n", O_ERR_QUORVAN_ERROR,
         "Only users with the obscure sensitive data flag set are allowed"},
        // A flag given as unset is no more set than an empty one.
        {std::string(kPermsHead) + "u,0,sale,\r\n", O_ERR_QUORVAN_ERROR,
         "Only users with the obscure sensitive data flag set are allowed"},
        {std::string(kPermsHead) + "u, False ,sale,\r\n", O_ERR_QUORVAN_ERROR,
         "Only users with the obscure sensitive data flag set are allowed"},
        {std::string(kPermsHead) + "u,\" \",sale,\r\n", O_ERR_QUORVAN_ERROR,
         "Only users with the obscure sensitive data flag set are allowed"},
        {kPermsHead, O_ERR_FAILURE2, "Invalid getperms data"},
        {"a,\"b\r\n", O_ERR_FAILURE2, "Invalid getperms data"},
    };
    for (const Refusal &r : refusals) {
        fresh();
        // A pull that just succeeded leaves SUCCESS behind: the refusal must
        // not read as one.
        o_txn_set_result(txn, O_ERR_SUCCESS, nullptr);
        EXPECT_FALSE(o_merchinfo_user_load(txn, r.text.c_str())) << r.text;
        EXPECT_EQ(txn->result_code, r.code) << r.text;
        EXPECT_EQ(verbiage(), r.verbiage);
    }
}

const char kCardHead[] = "cardtype,emv,mac_required,can_standin,auth_merchid,auth_proc,indcode\r\n";

// Rows add up into bit masks on one record, so the outcome can depend on their order as well as
// their content.
TEST_F(Loaders, CardParameters) {
    uint32_t visa = QC_cardtype_from_str("VISA");
    uint32_t mc = QC_cardtype_from_str("MC");
    uint32_t interac = QC_cardtype_from_str("INTERAC");
    uint32_t ebt = QC_cardtype_from_str("EBT");
    // Worked masks: INTERAC with CONTACT and dukpt gives features 0x01 | 0x20 = 0x21, and contact
    // plus contactless gives 0x01 | 0x40 = 0x41. MC with MAC followed by INTERAC gives 0x10, but
    // the same rows reversed give 0, so the INTERAC row looks at what was read before it. A row
    // without a card type adds no feature or industry and still ends as kind 0x02. The first
    // recognised industry wins: F then r stays 0x8, while zz is passed over and r gives 0x1.
    struct Case {
        const char *name;
        const char *rows;
        uint32_t kinds, features, industry;
    } cases[] = {
        {"credit only", "VISA,,false,true,,,\r\n", 0x02, 0, 0},
        {"no kind at all", ",CONTACT,true,true,123456,P,r\r\n", 0x02, 0, 0},
        {"dukpt interac", "INTERAC,CONTACT,dukpt,false,,,h\r\n", 0x80, 0x21, 0x10},
        {"mac on an earlier row", "MC,,true,,,,\r\nINTERAC,,false,,,,\r\n", 0x82, 0x10, 0},
        {"mac on a later row", "INTERAC,,false,,,,\r\nMC,,true,,,,\r\n", 0x82, 0, 0},
        {"kinds", "EBT,,,,,,\r\ngift,,,,,,\r\nOTHERDEBIT,,,,,,\r\nvisadebit,,,,,,\r\n", 0x7c, 0, 0},
        {"contactless emv, first industry kept", "VISA,contact|CONTACTLESS,,,,,F\r\nMC,CONTACT,,,,,r\r\n",
         0x02, 0x41, 0x8},
        {"unknown industry", "VISA,,,,,,zz\r\nMC,,,,,,r\r\n", 0x02, 0, 0x1},
    };
    for (const Case &c : cases) {
        fresh();
        std::string text = std::string(kCardHead) + c.rows;
        ASSERT_TRUE(o_merchinfo_cardparam_load(txn, text.c_str())) << c.name;
        EXPECT_EQ(mi()->card_kinds, c.kinds) << c.name;
        EXPECT_EQ(mi()->features, c.features) << c.name;
        EXPECT_EQ(mi()->industry, c.industry) << c.name;
    }

    fresh();
    std::string text = std::string(kCardHead) + "VISA,CONTACT,true,true,0000991234,PROC1,r\r\n"
                                                "MC,CONTACTLESS,dukpt,false,77,PROC2,\r\n"
                                                "EBT,,false,true,,,\r\n";
    ASSERT_TRUE(o_merchinfo_cardparam_load(txn, text.c_str()));
    // The per-type masks hold one bit for each card type that had the property in its own row,
    // here three rows with different mixes.
    EXPECT_EQ(mi()->card_types, visa | mc | ebt);
    EXPECT_EQ(mi()->mac_types, visa);
    // The mac_required column has three outcomes: "true" puts the type in mac_types, "dukpt" in
    // dukpt_types instead, and "false" in neither.
    EXPECT_EQ(mi()->dukpt_types, mc);
    EXPECT_EQ(mi()->standin_types, visa | ebt);
    EXPECT_EQ(mi()->emv_contact_types, visa);
    EXPECT_EQ(mi()->emv_cless_types, mc);
    // The long id 0000991234 is kept as 1234, while the two digits of 77 stay as they are.
    EXPECT_STREQ(Q_hash_dict_get(mi()->auth_merchids, "VISA"), "1234");
    EXPECT_STREQ(Q_hash_dict_get(mi()->auth_merchids, "MC"), "77");
    // The single merchant id and processor come from the first row that has them. The later MC row
    // fills its own dictionary entries without replacing these.
    EXPECT_EQ(mi()->auth_merchid, "1234");
    EXPECT_EQ(mi()->auth_proc, "PROC1");
    EXPECT_STREQ(Q_hash_dict_get(mi()->auth_procs, "MC"), "PROC2");
    EXPECT_EQ(interac & mi()->card_types, 0u);

    // A heading without rows is refused just like empty text, with the same code and message.
    for (const char *bad : {kCardHead, ""}) {
        fresh();
        EXPECT_FALSE(o_merchinfo_cardparam_load(txn, bad));
        EXPECT_EQ(txn->result_code, O_ERR_FAILURE2);
        EXPECT_EQ(verbiage(), "Invalid cardparams data");
    }
}

TEST_F(Loaders, TerminalParameters) {
    std::string text = termparams({{"merch_name", "Corner Shop"},
                                   {"merch_addr2", "Suite 4"},
                                   {"merch_phone", ""},
                                   {"merch_cashback", "1"},
                                   {"merch_tippercent", "15|20"},
                                   {"merch_flags", "a|b"},
                                   {"e2ekeys", "true"},
                                   {"countrycode", "124"},
                                   {"merch_msr_nosig_limit", "25.00|VISA:10.5|MC:1x|BOGUS:5|3,5|AMEX:"}});
    ASSERT_TRUE(o_merchinfo_termparams_load(txn, text.c_str()));
    EXPECT_STREQ(Q_hash_dict_get(mi()->merchant, "merch_name"), "Corner Shop");
    // The further address lines only with a first one; empty values go.
    EXPECT_FALSE(Q_hash_dict_has(mi()->merchant, "merch_addr2"));
    EXPECT_FALSE(Q_hash_dict_has(mi()->merchant, "merch_phone"));
    // Settings are stored without the "merch_" prefix of the incoming key, and a setting that was
    // not sent gets no entry.
    EXPECT_STREQ(Q_hash_dict_get(mi()->settings, "cashback"), "1");
    EXPECT_STREQ(Q_hash_dict_get(mi()->settings, "tippercent"), "15|20");
    EXPECT_FALSE(Q_hash_dict_has(mi()->settings, "cashbackmax"));
    EXPECT_TRUE(Q_hash_dict_has(mi()->merch_flags, "b"));
    EXPECT_TRUE(mi()->e2e);
    EXPECT_EQ(mi()->country, 124u);
    // No currency was sent, so the default of 840 applies; the language likewise falls back to
    // "en".
    EXPECT_EQ(mi()->currency, 840u);
    EXPECT_EQ(mi()->lang, "en");
    // Limits are held in hundredths: the entry without a card type, 25.00, becomes the general
    // limit 2500, and VISA:10.5 becomes 1050. The malformed 1x and 3,5, the unknown BOGUS and the
    // empty AMEX are dropped one by one without failing the load or disturbing the good entries.
    EXPECT_EQ(mi()->nosig_limit, 2500);
    std::map<uint32_t, int64_t> limits{{QC_cardtype_from_str("VISA"), 1050}};
    EXPECT_EQ(mi()->nosig_limits, limits);
    // A setting that was not sent stays absent, which differs from being stored as "0".
    EXPECT_FALSE(Q_hash_dict_has(mi()->params, "emvsuppresssig"));

    // The EMV setting that waives chip signatures, as a number.
    for (auto [given, kept] : {std::pair<const char *, const char *>{"1", "1"},
                               {"0", "0"},
                               {" 2 ", "2"},
                               {"true", "1"},
                               {"no", "0"}}) {
        fresh();
        ASSERT_TRUE(o_merchinfo_termparams_load(txn, termparams({{"emvsuppresssig", given}}).c_str()));
        // The stored value is normalised text: surrounding spaces go, words become 1 or 0, and
        // another number such as 2 is kept.
        EXPECT_STREQ(Q_hash_dict_get(mi()->params, "emvsuppresssig"), kept) << given;
    }

    fresh();
    text = termparams({{"merch_addr1", "1 Main St"},
                       {"merch_addr2", "Suite 4"},
                       {"merch_lang", "fra"},
                       {"currencycode", "0"}});
    ASSERT_TRUE(o_merchinfo_termparams_load(txn, text.c_str()));
    // With a first address line present, the second one is now kept.
    EXPECT_STREQ(Q_hash_dict_get(mi()->merchant, "merch_addr2"), "Suite 4");
    EXPECT_EQ(mi()->lang, "fra");
    // A currency code of zero counts as not given, so the default applies again.
    EXPECT_EQ(mi()->currency, 840u);
    // With no limit sent the field is -1, which keeps "no limit configured" apart from a limit of
    // zero.
    EXPECT_EQ(mi()->nosig_limit, -1);

    fresh();
    EXPECT_FALSE(o_merchinfo_termparams_load(txn, "key=\"unterminated"));
    EXPECT_EQ(txn->result_code, O_ERR_FAILURE2);
    EXPECT_EQ(verbiage(), "Invalid termparams data");
}

// What an action needs depends on the action bit, the merchant features and the device
// capabilities together. A refusal names a single permission in the caller's buffer.
TEST_F(Loaders, PermissionsAnActionNeeds) {
    const uint64_t txnrequest = 0x1, txnfinish = 0x8, deviceload = 0x200, passthrough = 0x80;
    const char *all = "termload|admin|cardtype|emvcomplete|interacmac|reversal|void";
    // EMV counts when both masks have 0x1: txnrequest then needs termload, but with device caps
    // 0x4 it does not. Feature 0x20 with device cap 0x10 asks for interacmac, and feature 0x10
    // with device cap 0x8 makes deviceload need termload. Passthrough needs nothing, even with EMV
    // on both sides.
    struct Case {
        uint64_t action;
        uint32_t features, device_caps;
        const char *perms;
        const char *missing; // NULL: allowed
    } cases[] = {
        {txnrequest, 0x1, 0x1, all, nullptr},
        {txnrequest, 0, 0, "admin|cardtype|reversal|void", nullptr},
        {txnrequest, 0, 0, "admin|reversal|void", "cardtype"},
        {txnrequest, 0x1, 0x1, "admin|cardtype|emvcomplete|reversal|void", "termload"},
        // EMV on one side only asks for nothing more.
        {txnrequest, 0x1, 0x4, "admin|cardtype|reversal|void", nullptr},
        {txnrequest, 0x20, 0x10, "termload|admin|cardtype|reversal|void", "interacmac"},
        {deviceload, 0x10, 0x8, "", "termload"},
        {deviceload, 0, 0x1, "", nullptr},
        {txnfinish, 0x1, 0x1, "reversal", "void"},
        {passthrough, 0x1, 0x1, "", nullptr},
    };
    for (const Case &c : cases) {
        fresh();
        txn->action = c.action;
        txn->device_caps = c.device_caps;
        mi()->features = c.features;
        // The record owns its permission dictionary, so the one it came with is released before
        // the exploded list takes its place.
        Q_hash_dict_destroy(mi()->perms);
        mi()->perms = o_merchinfo_explode_perms(c.perms);
        char buf[64] = "";
        bool ok = o_merchinfo_verifyperms(txn, buf, sizeof buf);
        EXPECT_EQ(ok, c.missing == nullptr) << c.action << " " << c.perms;
        if (c.missing != nullptr) {
            EXPECT_EQ(std::string(buf), std::string("Missing ") + c.missing + " permission");
        }
    }
    // The industry mask maps back to a letter, 0x4 to "m"; with no industry set the result is
    // null, so callers have to check it before use.
    mi()->industry = 0x4;
    EXPECT_STREQ(o_merchinfo_to_code(txn), "m");
    mi()->industry = 0;
    EXPECT_EQ(o_merchinfo_to_code(txn), nullptr);
}

/* ---- the BIN range load over a database file ---- */

class BinLoad : public dbtest::DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        settings();
        ASSERT_TRUE(open()) << err;
        // This id has to match the 7 that store() writes into its rows, or the load would not find
        // them.
        db_quorvanid = 7;
        txn = start_txn();
    }
    void TearDown() override {
        end_txn(txn);
        // The range table is global to the process and outlives the fixture. It is destroyed and
        // nulled under the exclusive lock so that the next test starts with none.
        std::unique_lock lock(global_binrange_lock);
        QC_binranges_destroy(global_binrange);
        global_binrange = nullptr;
        lock.unlock();
        DbTest::TearDown();
    }
    // Storing the same command again replaces its row, which lets a test change one table and
    // leave the other as it was.
    void store(const char *command, const char *data) {
        ASSERT_EQ("", sql(std::string("INSERT OR REPLACE INTO \"qcommand\" VALUES (7, '") + command + "', '" +
                          data + "', 0);"));
    }
    // Runs the load as the runner does: until it no longer waits.
    int load() {
        Q_state_machine_t *sm = o_create_state_machine_binranges_load();
        int status = Q_SM_WAIT;
        // The loop is bounded: if the machine never finishes, load() returns Q_SM_WAIT and the
        // caller's comparison fails instead of the test hanging.
        for (int i = 0; i < 20000 && status == Q_SM_WAIT; i++) {
            {
                // The in-flight flag is read and the machine stepped under the same mutex, so a
                // step never starts while a database request is pending.
                std::lock_guard<std::mutex> lk(txn->runner_mutex);
                if (!txn->db_inflight) {
                    status = Q_state_machine_run(sm, txn);
                    continue;
                }
            }
            // The sleep comes after the lock's scope has closed, leaving the mutex free for the
            // database side while this thread waits.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Q_state_machine_destroy(sm);
        return status;
    }
    uint32_t pclevel(const char *account) {
        std::shared_lock lock(global_binrange_lock);
        // 99 stands for "no table loaded", distinct from 0, which a loaded table returns for an
        // account outside the special ranges.
        return global_binrange != nullptr ? QC_binranges_pclevel(global_binrange, account, false) : 99;
    }
    o_txn_t *txn = nullptr;
};

TEST_F(BinLoad, ATableThatDoesNotParseKeepsThePreviousOne) {
    store("binranges", "4000000000-4999999999:13-19:VISA");
    store("pcbinranges", "4111110000-4111119999:16:VISA:2");
    EXPECT_EQ(load(), Q_SM_DONE);
    // The account's first ten digits, 4111111111, fall within 4111110000-4111119999, so level 2
    // applies. 4222222222 lies in the general VISA range alone and gets 0.
    EXPECT_EQ(pclevel("4111111111111111"), 2u);
    EXPECT_EQ(pclevel("4222222222222222"), 0u);
    QC_binranges_t *first = global_binrange;

    // The pcbinranges row is still the good one, so one bad table of the two is enough to keep the
    // old result. The load still ends as done, and the unchanged pointer shows that nothing was
    // rebuilt.
    store("binranges", "not,ranges");
    EXPECT_EQ(load(), Q_SM_DONE);
    EXPECT_EQ(global_binrange, first);
    EXPECT_EQ(pclevel("4111111111111111"), 2u);

    // New good tables replace the old one.
    store("binranges", "4000000000-4999999999:13-19:VISA");
    store("pcbinranges", "4222220000-4222229999:16:VISA:1");
    EXPECT_EQ(load(), Q_SM_DONE);
    // Checked against null and not against first, because the old table may be freed by now and
    // its address reused.
    EXPECT_NE(global_binrange, nullptr);
    // The load replaces the levels and does not merge them: 4111111111 loses its level 2, while
    // 4222222222 now falls within the new range and gets 1.
    EXPECT_EQ(pclevel("4111111111111111"), 0u);
    EXPECT_EQ(pclevel("4222222222222222"), 1u);
}

// Missing rows are not an error: the load completes and the global pointer stays null, which
// relies on the teardown having cleared any earlier table.
TEST_F(BinLoad, NothingStoredLoadsNothing) {
    EXPECT_EQ(load(), Q_SM_DONE);
    std::shared_lock lock(global_binrange_lock);
    EXPECT_EQ(global_binrange, nullptr);
}

} // namespace
