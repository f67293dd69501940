// "Card type" over a real database file: the merchant's ranges are loaded
// by its database step, and a payment server that cannot be reached leaves
// the typing to the BIN ranges when standin may answer.
#include "comm/comm_quorvan.h"
#include "core/settings.h"
#include "core/shared.h"
#include "core/txn_money.h"
#include "flows/card/flow_card.h"
#include "flows/flows.h"

#include "db_fixture.h"
#include "flow_fixture.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

namespace {

using dbtest::DbTest;

const char *const VISA_TRACK2 = ";4111111111111111=27121010000000000000?";

class CardTypeDb : public DbTest, protected fixture::FlowTxn {
  protected:
    void start(const std::string &extra) {
        settings(extra);
        // The running service reads its settings through this source.
        o_setting_source_set(o_settings_source, nullptr);
        ASSERT_TRUE(open()) << err;
        make_txn(o_create_state_machine_cardtype());
        txn->action = O_ACTION_TXNSTART;
        Q_hash_dict_insert(txn->request, "tokenize", "yes");
        txn->merchinfo->card_kinds = 0x2;
        txn->merchinfo->card_types = QC_CARDTYPE_VISA;
        o_enc_dict_insert(txn->card_data, "trackdata", VISA_TRACK2);
        // The server is known to be down: the send ends at once.
        txn->quorvan_connfail = true;
        char e[128] = {0};
        ASSERT_EQ(QC_binranges_create(&ranges, "4:16:VISA", nullptr, nullptr, e, sizeof e), 0) << e;
        std::unique_lock lock(global_binrange_lock);
        std::swap(ranges, global_binrange);
    }
    void TearDown() override {
        {
            std::unique_lock lock(global_binrange_lock);
            std::swap(ranges, global_binrange);
        }
        QC_binranges_destroy(ranges);
        if (txn != nullptr) {
            free_txn();
        }
        o_setting_source_set(nullptr, nullptr);
        DbTest::TearDown();
    }
    // Runs the machine as the runner does, waiting out each database step.
    int run() {
        for (;;) {
            int status;
            {
                std::lock_guard<std::mutex> lk(txn->runner_mutex);
                status = Q_state_machine_run(sm, txn);
            }
            if (status != Q_SM_WAIT) {
                return status;
            }
            for (int i = 0;; i++) {
                std::lock_guard<std::mutex> lk(txn->runner_mutex);
                if (!txn->db_inflight) {
                    break;
                }
                if (i > 20000) {
                    return -1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    std::string verbiage() {
        const char *v = Q_hash_dict_get(txn->result, "verbiage");
        return v != nullptr ? v : "";
    }
    QC_binranges_t *ranges = nullptr;
};

TEST_F(CardTypeDb, ServerDownWithStandinTypesFromTheRanges) {
    start("[standin]\nenabled = yes\n");
    EXPECT_EQ(run(), Q_SM_DONE) << verbiage();
    EXPECT_EQ(txn->quorvan_status, O_QUORVAN_STATUS_CONNFAIL);
    EXPECT_EQ(txn->card_type, QC_CARDTYPE_VISA);
    EXPECT_EQ(txn->card_class, 0x2u);
}

TEST_F(CardTypeDb, ServerDownWithStandinKeepsTheConnectionFailureForACardTheRangesRefuse) {
    start("[standin]\nenabled = yes\n");
    // A VISA card at a merchant that takes MasterCard only.
    txn->merchinfo->card_types = QC_CARDTYPE_MC;
    EXPECT_EQ(run(), Q_SM_ERROR);
    EXPECT_EQ(txn->result_code, O_ERR_QUORVAN_CONNFAIL) << verbiage();
}

TEST_F(CardTypeDb, ServerDownWithoutStandinFails) {
    start("[standin]\nenabled = no\n");
    EXPECT_EQ(run(), Q_SM_ERROR);
    EXPECT_EQ(txn->result_code, O_ERR_QUORVAN_CONNFAIL);
    EXPECT_EQ(o_money_answer_get(txn, "code"), std::string("DENY"));
}

} // namespace
