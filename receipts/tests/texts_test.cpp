// Texts derived from result keys: transaction type, account type, response
// code, authorisation mode, card, PIN and result status.
#include "rcpt_fixture.h"

#include <gtest/gtest.h>

namespace {

// Makes EXPECT_EQ compare characters and not addresses, and gives null a printable name. It frees
// nothing, so it suits getters whose result is not the caller's to release; owned results go
// through fx::take.
std::string text(const char *s) {
    return s ? s : "<null>";
}

// The rows fix these rules: the action matches without regard to case, a non-empty action_trans
// wins over it ("sale" with "REFUND" gives "Refund"), an empty one is ignored, and an unknown
// action such as "layaway" comes back unchanged.
TEST(Texts, TransactionType) {
    struct Case {
        fx::KV in;
        Q_rcpt_lang_t lang;
        const char *want;
    } cases[] = {
        {{{"action", "Sale"}}, Q_RCPT_LANG_EN, "Purchase"},
        {{{"action", "Sale"}}, Q_RCPT_LANG_FR, "Achat"},
        {{{"action", "sale"}, {"action_trans", "REFUND"}}, Q_RCPT_LANG_EN, "Refund"},
        {{{"action", "preauth"}, {"action_trans", ""}}, Q_RCPT_LANG_EN, "Authorization"},
        {{{"action", "ebtfsbalance"}}, Q_RCPT_LANG_EN, "Balance Inquiry"},
        {{{"action", "verifyonly"}}, Q_RCPT_LANG_DE, "Pruefung"},
        {{{"action", "cashout"}}, Q_RCPT_LANG_EN, "Cash Out"},
        {{{"action", "layaway"}}, Q_RCPT_LANG_EN, "layaway"},
    };
    for (const auto &c : cases) {
        auto in = fx::dict(c.in);
        // The result is copied into a string while the dictionary still exists, as an echoed
        // action may point into it. The expected text is printed to tell the rows apart.
        EXPECT_EQ(text(Q_rcpt_get_tran_type(in.get(), c.lang)), c.want) << c.want;
    }
    // The Moneris wording differs from the general one: "preauth" is "Pre-authorization" here and
    // "Authorization" above. In the void and reversal rows the text is built from the corrected
    // type, so "void" with "purchase" gives "Purchase Correction", and with an empty type plain
    // "Correction".
    struct MCase {
        const char *action, *correction, *want;
    } mcases[] = {
        {"incremental", "", "Purchase"},
        {"preauth", "", "Pre-authorization"},
        {"force", "", "Pre-authorization Completion"},
        {"void", "purchase", "Purchase Correction"},
        {"reversal", "REFUND", "Refund Correction"},
        {"void", "", "Correction"},
        {"avsonly", "", "Card Verification"},
        {"activate", "", "Activate"},
    };
    for (const auto &c : mcases) {
        auto in = fx::dict({{"action", c.action}});
        EXPECT_EQ(text(Q_rcpt_get_tran_type_moneris(in.get(), c.correction, Q_RCPT_LANG_EN)), c.want);
    }
}

TEST(Texts, AccountTypeAndResponseCode) {
    // Only Interac cards get an account type; the same "chequing" on a Visa gives null. Entry mode
    // "T" turns "savings" into "Flash Default", and an unknown type is echoed.
    struct ACase {
        fx::KV in;
        Q_rcpt_lang_t lang;
        const char *want;
    } acases[] = {
        {{{"cardtype", "Interac"}, {"rcpt_acct_type", "chequing"}}, Q_RCPT_LANG_FR, "Cheque"},
        {{{"cardtype", "interac"}, {"rcpt_acct_type", "savings"}}, Q_RCPT_LANG_EN, "Savings"},
        {{{"cardtype", "interac"}, {"rcpt_acct_type", "FlashSavings"}}, Q_RCPT_LANG_EN, "Flash Default"},
        {{{"cardtype", "interac"}, {"rcpt_acct_type", "savings"}, {"rcpt_entry_mode", "T"}},
         Q_RCPT_LANG_EN,
         "Flash Default"},
        {{{"cardtype", "interac"}, {"rcpt_acct_type", "other"}}, Q_RCPT_LANG_EN, "other"},
        {{{"cardtype", "visa"}, {"rcpt_acct_type", "chequing"}}, Q_RCPT_LANG_EN, "<null>"},
    };
    for (const auto &c : acases) {
        auto in = fx::dict(c.in);
        EXPECT_EQ(text(Q_rcpt_get_acct_type(in.get(), c.lang)), c.want) << c.want;
    }
    // Two codes are joined with a slash, issuer first: "05" and "051" give "05/051". Without
    // either, a code is derived from other keys, and the context counts: the same connection error
    // gives "Z3" for a txnrequest but null for a status request.
    struct RCase {
        fx::KV in;
        const char *want;
    } rcases[] = {
        {{{"rcpt_issuer_resp_code", "05"}}, "05"},
        {{{"rcpt_resp_code", "051"}}, "051"},
        {{{"rcpt_issuer_resp_code", "05"}, {"rcpt_resp_code", "051"}}, "05/051"},
        {{{"o_action", "txnrequest"}, {"o_errorcode", "QUORVAN_CONNFAIL"}}, "Z3"},
        {{{"o_action", "status"}, {"o_errorcode", "QUORVAN_CONNFAIL"}}, "<null>"},
        {{{"code", "AUTH"}, {"o_standin", "yes"}}, "Y3"},
        {{{"code", "AUTH"}}, "<null>"},
        {{{"code", "deny"}, {"orig_code", "TIMEOUT"}}, "Z3"},
        {{{"msoft_code", "CONN_MAXSENDS"}}, "Z3"},
        {{{"offline_decline", "CardDecline"}}, "Z1"},
        {{{"code", "deny"}}, "<null>"},
    };
    for (const auto &c : rcases) {
        auto in = fx::dict(c.in);
        // This getter returns memory the caller owns, so fx::take both reads and frees it.
        EXPECT_EQ(fx::take(Q_rcpt_get_respcode(in.get())), c.want) << c.want;
    }
}

// One input, all the status texts at once: the rules share keys, so a table
// over whole inputs catches a rule firing where another should.
TEST(Texts, StatusTexts) {
    // Expected texts stand in the order card, PIN, result, mode. Several rows pit keys against
    // each other: "canceled" and "voided" win over an approving code, a PIN bypass wins over the
    // "pin" method, and "bad_pin" suppresses "Verified By Pin". A mode is not a given for an
    // approval: code "auth" with only a PIN method gives null.
    struct Case {
        fx::KV in;
        const char *card, *pin, *result, *mode;
    } cases[] = {
        {{{"code", "AUTH"}, {"phard_code", "SUCCESS"}}, "<null>", "<null>", "Approved", "Issuer"},
        {{{"code", "AUTH"}, {"o_standin", "true"}, {"authamount", "5"}},
         "<null>",
         "<null>",
         "Transaction Partially Approved",
         "Issuer Standin"},
        {{{"code", "deny"}, {"msoft_code", "INT_SUCCESS"}, {"phard_code", "deny"}},
         "<null>",
         "<null>",
         "Declined",
         "Issuer"},
        {{{"code", "deny"}, {"o_errorcode", "emv_card_deny"}},
         "Declined By Card",
         "<null>",
         "Transaction Not Completed",
         "Card"},
        {{{"o_errorcode", "emv_card_removed"}},
         "Card Removed",
         "<null>",
         "Transaction Not Completed",
         "<null>"},
        {{{"rcpt_entry_mode", "f"}, {"code", "call"}},
         "Chip Card Swiped",
         "<null>",
         "Declined - Call Issuer",
         "<null>"},
        {{{"rcpt_emv_cvm", "PIN"}, {"code", "auth"}}, "<null>", "Verified By Pin", "Approved", "<null>"},
        {{{"rcpt_emv_cvm", "pin"}, {"phard_code", "bad_pin"}, {"issuer_decline", "1"}},
         "<null>",
         "<null>",
         "Transaction Not Approved",
         "<null>"},
        {{{"rcpt_emv_pinbypass", "yes"}, {"rcpt_emv_cvm", "pin"}},
         "<null>",
         "Pin Bypassed",
         "Transaction Not Completed",
         "<null>"},
        {{{"o_errorcode", "canceled"}, {"code", "auth"}},
         "<null>",
         "<null>",
         "Transaction Canceled",
         "<null>"},
        {{{"txnstatus", "settled,voided"}, {"code", "auth"}}, "<null>", "<null>", "Voided", "<null>"},
        {{{"o_action", "status"}, {"code", "auth"}, {"phard_code", "success"}},
         "<null>",
         "<null>",
         "Approved",
         "<null>"},
        // A tab's close and a passthrough send money under their own names:
        // their approvals say how they were authorized, as a payment's do.
        {{{"o_action", "tab"}, {"code", "auth"}, {"o_card_state", "charged;1001"}},
         "<null>",
         "<null>",
         "Approved",
         "Issuer"},
        {{{"o_action", "passthrough"}, {"code", "auth"}, {"phard_code", "success"}},
         "<null>",
         "<null>",
         "Approved",
         "Issuer"},
        {{{"o_action", "passthroughmac"}, {"code", "auth"}, {"phard_code", "success"}},
         "<null>",
         "<null>",
         "Approved",
         "Issuer"},
        {{{"o_action", "tab"}, {"code", "auth"}, {"o_card_state", "unknown;1002"}},
         "<null>",
         "<null>",
         "Outcome Unknown",
         "<null>"},
    };
    for (const auto &c : cases) {
        auto in = fx::dict(c.in);
        // The label is the first pair of the row, so a row needs at least one key or in[0] would
        // read outside the list. Rows that begin with the same pair share a label.
        SCOPED_TRACE(c.in[0].first + "=" + c.in[0].second);
        // All four getters read the same dictionary, and EXPECT does not stop at a mismatch, so
        // one run shows each text a changed rule has disturbed.
        EXPECT_EQ(text(Q_rcpt_get_card_status(in.get(), Q_RCPT_LANG_EN)), c.card);
        EXPECT_EQ(text(Q_rcpt_get_pin_status(in.get(), Q_RCPT_LANG_EN)), c.pin);
        EXPECT_EQ(text(Q_rcpt_get_result(in.get(), Q_RCPT_LANG_EN)), c.result);
        EXPECT_EQ(text(Q_rcpt_get_mode(in.get(), Q_RCPT_LANG_EN)), c.mode);
    }
}

} // namespace
