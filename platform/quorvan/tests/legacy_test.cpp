// The older polled interface against the simulated payment server.
#include <quorvan/legacy.h>

#include <gtest/gtest.h>

#include "sim_process.hpp"

#include <string>

namespace {

// Polls as the tester does until the answer is in.
void wait_answer(Q_CONN c, unsigned long id) {
    for (int i = 0; i < 200 && Q_CheckStatus(c, id) == 1; ++i) {
        ASSERT_EQ(Q_Monitor_ex(c, 100000), 1);
    }
}

} // namespace

TEST(Legacy, PolledKeyValueAndTableAnswers) {
    TempDir dir;
    Sim sim(dir);
    ASSERT_EQ(Q_InitEngine_ex(2), 1);
    Q_CONN c = nullptr;
    ASSERT_EQ(Q_InitConn(&c), 1);
    ASSERT_EQ(Q_SetSSL(c, "localhost", sim.port), 1);
    ASSERT_EQ(Q_SetSSL_CAfile(c, sim.cert.c_str()), 1);
    ASSERT_EQ(Q_SetBlocking(c, 0), 1);
    ASSERT_EQ(Q_Connect(c), 1) << Q_ConnectionError(c);

    unsigned long sale = Q_TransNew(c);
    ASSERT_NE(sale, 0u);
    EXPECT_EQ(Q_TransKeyVal(c, sale, "action", "sale"), 1);
    EXPECT_EQ(Q_TransKeyVal(c, sale, "amount", "3.00"), 1);
    EXPECT_EQ(Q_TransKeyVal(c, sale, "comment", "first"), 1);
    EXPECT_EQ(Q_TransKeyVal(c, sale, "comment", "second"), 1); // sent twice
    EXPECT_EQ(Q_TransKeyVal(c, sale, "bad=key", "x"), 0);
    EXPECT_EQ(Q_CheckStatus(c, sale), 0);
    ASSERT_EQ(Q_TransSend(c, sale), 1);
    EXPECT_EQ(Q_CheckStatus(c, sale), 1);
    wait_answer(c, sale);
    EXPECT_EQ(Q_CheckStatus(c, sale), 2);
    EXPECT_EQ(Q_IsCommaDelimited(c, sale), 0);
    EXPECT_STREQ(Q_ResponseParam(c, sale, "code"), "AUTH");
    int n = 0;
    char **keys = Q_ResponseKeys(c, sale, &n);
    ASSERT_NE(keys, nullptr);
    EXPECT_GT(n, 5);
    EXPECT_STREQ(keys[0], "code");
    Q_FreeResponseKeys(keys, n);
    EXPECT_TRUE(sim.logged("\"comment\":\"second\""));
    EXPECT_EQ(Q_DeleteTrans(c, sale), 1);
    EXPECT_EQ(Q_DeleteTrans(c, sale), 0);

    // A table, sent blocking.
    ASSERT_EQ(Q_SetBlocking(c, 1), 1);
    unsigned long bt = Q_TransNew(c);
    Q_TransKeyVal(c, bt, "action", "admin");
    Q_TransKeyVal(c, bt, "admin", "bt");
    ASSERT_EQ(Q_TransSend(c, bt), 1);
    EXPECT_EQ(Q_CheckStatus(c, bt), 2);
    ASSERT_EQ(Q_IsCommaDelimited(c, bt), 1);
    EXPECT_EQ(std::string(Q_GetCommaDelimited(c, bt)).rfind("batchnum,", 0), 0u);
    EXPECT_EQ(Q_NumRows(c, bt), -1); // not parsed yet
    ASSERT_EQ(Q_ParseCommaDelimited(c, bt), 1);
    EXPECT_EQ(Q_NumRows(c, bt), 2);
    EXPECT_EQ(Q_NumColumns(c, bt), 5);
    EXPECT_STREQ(Q_GetHeader(c, bt, 4), "totaltransamount");
    EXPECT_STREQ(Q_GetCell(c, bt, "status", 1), "open");
    EXPECT_STREQ(Q_GetCellByNum(c, bt, 4, 1), "12.50");
    EXPECT_EQ(Q_GetCellByNum(c, bt, 0, 2), nullptr);
    Q_DestroyConn(c); // with a transaction not deleted
    Q_DestroyEngine();
}

TEST(Legacy, ConnectFailureAndFailedTransactions) {
    Q_CONN c = nullptr;
    ASSERT_EQ(Q_InitConn(&c), 1);
    EXPECT_EQ(Q_Connect(c), 0); // no host yet
    ASSERT_EQ(Q_SetSSL(c, "127.0.0.1", free_port()), 1);
    EXPECT_EQ(Q_Connect(c), 0);
    EXPECT_STRNE(Q_ConnectionError(c), "");
    unsigned long id = Q_TransNew(c);
    Q_TransKeyVal(c, id, "action", "sale");
    ASSERT_EQ(Q_TransSend(c, id), 1);
    for (int i = 0; i < 200 && Q_CheckStatus(c, id) == 1; ++i) {
        Q_Monitor_ex(c, 100000);
    }
    EXPECT_EQ(Q_CheckStatus(c, id), 2);
    EXPECT_EQ(Q_Monitor_ex(c, 0), 0); // the connection is not healthy
    EXPECT_STRNE(Q_ResponseParam(c, id, "verbiage"), "");
    Q_DestroyConn(c);
}
