/* The states of the card sale, by name: "Transaction" (Txn) and
 * "Transaction - GUI" (TxnGui).  The sale's builders and callbacks jump by
 * these names, and its tests read the road a sale took in them. */
#ifndef ORDANEL_FLOWS_TXN_FLOW_TXN_STATES_H
#define ORDANEL_FLOWS_TXN_FLOW_TXN_STATES_H

#include <corlane/sm.h>

#include <cstdint>

namespace ordanel::flow {

// The sale on a payment terminal, in the order the states are inserted.
#define TXN_STATES(S)                                                                                        \
    S(Start, 1)                                                                                              \
    S(CheckDeviceLoad, 3)                                                                                    \
    S(AskTip, 4)                                                                                             \
    S(ResetTxn, 5)                                                                                           \
    S(AskRetry, 7)                                                                                           \
    S(ReadCard, 8)                                                                                           \
    S(TypePartialRead, 9)                                                                                    \
    S(TypeCard, 10)                                                                                          \
    S(AskCardClass, 11)                                                                                      \
    S(AskPin, 13)                                                                                            \
    S(AskSecurityCode, 14)                                                                                   \
    S(ContinueEmv, 15)                                                                                       \
    S(ShowWait, 16)                                                                                          \
    S(WaitForFinish, 17)                                                                                     \
    S(OpenTab, 18)                                                                                           \
    S(AskFinishTip, 19)                                                                                      \
    S(AskCashback, 20)                                                                                       \
    S(ConfirmAmount, 21)                                                                                     \
    S(ConfirmFood, 22)                                                                                       \
    S(AskZip, 12)                                                                                            \
    S(ShowSendWait, 23)                                                                                      \
    S(GenerateMac, 24)                                                                                       \
    S(SendTxnData, 25)                                                                                       \
    S(CheckStoreRules, 26)                                                                                   \
    S(LoadKeys, 27)                                                                                          \
    S(VerifyMac, 28)                                                                                         \
    S(CompleteEmv, 29)                                                                                       \
    S(AwaitRemoval, 30)                                                                                      \
    S(AskSignature, 31)                                                                                      \
    S(CancelEmv, 32)                                                                                         \
    S(Finish, 33)
// Two lists of name and number pairs are expanded by Q_SM_STATES into the state names of the two
// card sales, and each list macro is dropped once used. A row's place gives insertion order while
// its number is the state's identity, so the two can differ: AskZip is 12 but stands between
// ConfirmFood (22) and ShowSendWait (23). Numbers 2 and 6 are absent from Txn because TxnGui uses
// them for StartGui and VerifyEntryMethod. The static_assert stops the build if one of five shared
// states drifts apart; the remaining common ones, such as ShowWait (16), must be kept equal by
// hand.
Q_SM_STATES(Txn, TXN_STATES)
#undef TXN_STATES

// The sale with the card data taken on the operator dialog.  Its states
// keep the numbers of the terminal sale's like ones, so callbacks both
// machines share jump by Txn:: names; its send runs the card send alone.
#define TXN_GUI_STATES(S)                                                                                    \
    S(StartGui, 2)                                                                                           \
    S(ResetTxn, 5)                                                                                           \
    S(VerifyEntryMethod, 6)                                                                                  \
    S(ReadCard, 8)                                                                                           \
    S(TypeCard, 10)                                                                                          \
    S(ShowWait, 16)                                                                                          \
    S(WaitForFinish, 17)                                                                                     \
    S(OpenTab, 18)                                                                                           \
    S(ShowSendWait, 23)                                                                                      \
    S(GenerateMac, 24)                                                                                       \
    S(SendCardData, 25)                                                                                      \
    S(CheckStoreRules, 26)                                                                                   \
    S(LoadKeys, 27)                                                                                          \
    S(VerifyMac, 28)                                                                                         \
    S(Finish, 33)
Q_SM_STATES(TxnGui, TXN_GUI_STATES)
#undef TXN_GUI_STATES

static_assert(uint64_t{TxnGui::ReadCard} == Txn::ReadCard && uint64_t{TxnGui::TypeCard} == Txn::TypeCard &&
                  uint64_t{TxnGui::ResetTxn} == Txn::ResetTxn &&
                  uint64_t{TxnGui::VerifyMac} == Txn::VerifyMac && uint64_t{TxnGui::Finish} == Txn::Finish,
              "the callbacks both sales share jump by the terminal sale's names");

} // namespace ordanel::flow

#endif
