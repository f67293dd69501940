// The loaders that turn stored EMV load data into a terminal's load: which
// field each value lands in, what they refuse, and the EMV cash-back mark.
#include "flows/flows.h"

#include "core/shared.h"

#include "flow_fixture.h"

#include <gtest/gtest.h>
#include <kestrix/kestrix.h>

#include <memory>
#include <string>

namespace {

// unique_ptr calls this for a non-null pointer only, so a load is released by its library's
// destroy call and not by delete.
struct LoadFree {
    void operator()(QD_load_t *l) const { QD_load_destroy(l); }
};

// The tests call the loaders directly, so the transaction is made with a null machine. It lives
// from SetUp to TearDown, while the load is a member and is released later, with the fixture
// object itself.
class LoadData : public ::testing::Test, protected fixture::FlowTxn {
  protected:
    void SetUp() override { make_txn(nullptr); }
    void TearDown() override { free_txn(); }
    std::string verbiage() {
        const char *v = Q_hash_dict_get(txn->result, "verbiage");
        return v != nullptr ? v : "";
    }
    // An absent field reads as "(none)", which keeps it apart from one stored empty. An empty key
    // reads the terminal-wide table, and cl picks the contactless side.
    static std::string field(const QD_load_t *l, const char *key, uint64_t id, bool cl) {
        const char *v = QD_load_get_emvfield_exact_iface(l, key, id, cl);
        return v != nullptr ? v : "(none)";
    }
    std::unique_ptr<QD_load_t, LoadFree> load{QD_load_create()};
};

TEST_F(LoadData, TerminalParametersAndTheCashBackMark) {
    // The mark follows bit 0x10 of the first byte: 30 and F0 have it, 20 and 60 do not. A lone
    // digit is not a whole byte and gives no mark.
    struct Case {
        const char *addltermcaps;
        bool cashback;
    } cases[] = {{"30", true}, {"F000F0A001", true}, {"20", false}, {"6000F0A001", false}, {"3", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addltermcaps);
        // All cases share one transaction, so a true left by an earlier case must not leak into
        // this one.
        txn->emv_cashback = false;
        Q_hash_dict_t *d = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        Q_hash_dict_insert(d, "addltermcaps", c.addltermcaps);
        Q_hash_dict_insert(d, "countrycode", "124");
        Q_hash_dict_insert(d, "loa_id", "LOA7");
        Q_hash_dict_insert(d, "merch_name", "not a load field");
        char *text = o_dict_serialize(d);
        Q_hash_dict_destroy(d);
        EXPECT_TRUE(load_data_termparams(txn, load.get(), text));
        Q_free(text);
        EXPECT_EQ(txn->emv_cashback, c.cashback);
        EXPECT_EQ(field(load.get(), "", 10, false), c.addltermcaps);
        EXPECT_EQ(field(load.get(), "", 2, false), "124");
        EXPECT_EQ(field(load.get(), "", 30, false), "LOA7");
    }
    Q_list_u64_t *ids = QD_load_get_emvfields(load.get(), "", false);
    // Five passes over the same load overwrite fields 10, 2 and 30 instead of adding to them, and
    // merch_name adds none, so three remain.
    EXPECT_EQ(Q_list_u64_count(ids), 3u);
    Q_list_u64_destroy(ids);

    EXPECT_FALSE(load_data_termparams(txn, load.get(), "not=\"closed"));
    EXPECT_EQ(verbiage(), "Invalid termparams data");
}

TEST_F(LoadData, CardParametersPerAidAndInterface) {
    const char *csv =
        "rid_or_aid,is_contactless,description,termcaps,contact_nocvm_limit,ctls_nocvm_limit,unknown\r\n"
        "A0000000031010,false,Visa,E0F8C8,10.00,,x\r\n"
        "A0000000031010,true,Visa,E068C8,,50.00,x\r\n"
        ",false,No chip,,,,\r\n";
    txn->action = O_ACTION_DEVICELOAD;
    ASSERT_TRUE(load_data_cardparams(txn, load.get(), csv));
    EXPECT_EQ(field(load.get(), "A0000000031010", 9, false), "E0F8C8");
    EXPECT_EQ(field(load.get(), "A0000000031010", 9, true), "E068C8");
    // Both limit columns land in field 7, told apart by the row's interface: 10.00 comes from
    // contact_nocvm_limit, 50.00 from ctls_nocvm_limit.
    EXPECT_EQ(field(load.get(), "A0000000031010", 7, false), "10.00");
    EXPECT_EQ(field(load.get(), "A0000000031010", 7, true), "50.00");
    // The row without an AID leaves the terminal-wide table alone.
    EXPECT_EQ(field(load.get(), "", 1, false), "(none)");

    // A header with no rows below it counts as a failure, not as an empty load.
    EXPECT_FALSE(load_data_cardparams(txn, load.get(), "rid_or_aid,is_contactless\r\n"));
    EXPECT_EQ(verbiage(), "Invalid cardparams data");
}

TEST_F(LoadData, CaKeysAndTheirRefusals) {
    ASSERT_TRUE(load_data_capks(txn, load.get(),
                                "rid,key_index,modulus,exponent,checksum\r\nA000000003,92,ABCD,03,1234\r\n"));
    EXPECT_STREQ(QD_load_capk_modulus(load.get(), "A000000003", "92"), "ABCD");

    // The first case has no rows. The others have a row whose key is refused: one RID has 8 digits
    // where the accepted one has 10, the other row has an empty modulus.
    struct Case {
        const char *csv;
        int code;
        const char *text;
    } cases[] = {
        {"rid,key_index,modulus,exponent,checksum\r\n", O_ERR_FAILURE2, "Invalid aidlist data"},
        {"rid,key_index,modulus,exponent,checksum\r\nA0000000,92,ABCD,03,1234\r\n", O_ERR_QUORVAN_ERROR,
         "Failed to set capks"},
        {"rid,key_index,modulus,exponent,checksum\r\nA000000004,F1,,03,1234\r\n", O_ERR_QUORVAN_ERROR,
         "Failed to set capks"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.csv);
        EXPECT_FALSE(load_data_capks(txn, load.get(), c.csv));
        EXPECT_EQ(txn->result_code, c.code);
        EXPECT_EQ(verbiage(), c.text);
    }
}

} // namespace
