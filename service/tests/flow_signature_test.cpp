// "Signature" on the scripted terminal, the image sent to the simulated
// payment server as a real process: whether a signature is needed, when it
// is taken on the terminal, what each answer of the terminal leads to, and
// the paper-signature mark when none was stored.
#include "core/shared.h"
#include "core/txn_money.h"
#include "flows/card/flow_card.h"
#include "flows/emv/flow_emv.h"
#include "flows/mac/flow_mac.h"

#include "sim_terminal_fixture.h"

#include <functional>
#include <string>

namespace {

using fixture::json;

const char *const IMAGE = "SUkqAAgAAAAAAA==";
const char *const CAPTURED = R"({"QD_dev_signature": [{"data": {"image": "SUkqAAgAAAAAAA=="}}]})";

class SignatureFlow : public fixture::SimTerminalFlow {
  protected:
    SignatureFlow() {
        scenario = R"({"rules": [{"action": "admin", "match": {"admin": "imageadd", "image": "REFUSED"},
                       "answer": {"code": "FAIL", "msoft_code": "DATA_INVALIDIMAGE", "verbiage": "Bad image"}},
                      {"action": "admin", "match": {"admin": "imageadd", "image": "DROPPED"},
                       "behaviour": "drop"}]})";
    }
    // An approved, swiped credit sale of amount at a merchant that may add
    // images; the terminal plays script.
    void sale(const std::string &script, const char *amount,
              const std::function<void(o_txn_t *)> &more = nullptr) {
        begin(o_create_state_machine_signature(), script, [&](o_txn_t *t) {
            t->outcome = O_OUTCOME_APPROVED;
            t->ttid = "100001";
            o_money_note(t, O_MONEY_EV_SENT);
            o_money_note(t, O_MONEY_EV_APPROVED);
            t->card_class = O_CLASS_CREDIT;
            t->card_type = QC_CARDTYPE_VISA;
            Q_hash_dict_insert(t->request, "action", "sale");
            Q_hash_dict_insert(t->request, "amount", amount);
            Q_hash_dict_insert(t->merchinfo->admin_perms, "imageadd", "1");
        });
        sale_like();
        if (more) {
            more(txn);
        }
    }
    // Reversals and voids the server received.
    std::vector<json> undone() {
        std::vector<json> out;
        for (json &r : sim->requests()) {
            std::string a = r.value("action", "");
            if (a == "reversal" || a == "void") {
                out.push_back(r);
            }
        }
        return out;
    }
    std::vector<json> images() {
        std::vector<json> out;
        for (json &r : sim->requests()) {
            if (r.value("admin", "") == "imageadd") {
                out.push_back(r);
            }
        }
        return out;
    }
};

// Which approvals need a signature: the floors of swiped credit cards (per
// network, else the default; compared unsigned), the chip's CVM, and the
// cases that never sign.
TEST_F(SignatureFlow, WhoMustSign) {
    using Prep = std::function<void(o_txn_t *)>;
    auto chip = [](const char *cvm, uint32_t cls, const char *bypass) {
        return Prep([=](o_txn_t *t) {
            t->entry_flags |= O_ENTRY_CHIP_READ;
            t->card_class = cls;
            Q_hash_dict_insert(t->result, "rcpt_emv_cvm", cvm);
            if (bypass != nullptr) {
                Q_hash_dict_insert(t->result, "rcpt_emv_pinbypass", bypass);
            }
        });
    };
    auto floors = [](o_txn_t *t) {
        t->merchinfo->nosig_limits[QC_CARDTYPE_VISA] = 2500;
        t->merchinfo->nosig_limit = 1000;
    };
    struct Case {
        const char *name;
        const char *amount;
        Prep prep;
        bool signs;
    };
    const Case cases[] = {
        {"below the network's floor", "24.99", floors, false},
        {"at the network's floor", "25.00", floors, true},
        {"below the default floor", "9.99",
         [&](o_txn_t *t) {
             floors(t);
             t->card_type = QC_CARDTYPE_MC;
         },
         false},
        {"at the default floor", "10.00",
         [&](o_txn_t *t) {
             floors(t);
             t->card_type = QC_CARDTYPE_MC;
         },
         true},
        {"no floor at all", "0.01", nullptr, true},
        {"a refund is not below any floor", "-5.00", floors, true},
        {"swiped debit", "50.00", [](o_txn_t *t) { t->card_class = O_CLASS_DEBIT; }, false},
        {"card not present", "50.00",
         [](o_txn_t *t) { Q_hash_dict_insert(t->request, "cardpresent", "false"); }, false},
        {"card present", "50.00", [](o_txn_t *t) { Q_hash_dict_insert(t->request, "cardpresent", "yes"); },
         true},
        {"e-commerce merchant", "50.00", [](o_txn_t *t) { t->merchinfo->industry = O_MERCH_INDUSTRY_ECOMM; },
         false},
        {"mail order merchant", "50.00", [](o_txn_t *t) { t->merchinfo->industry = O_MERCH_INDUSTRY_MOTO; },
         false},
        {"balance inquiry", "50.00",
         [](o_txn_t *) { txn_seam().quorvan_action_type = [](o_txn_t *) { return 3; }; }, false},
        {"declined", "50.00", [](o_txn_t *t) { t->outcome = O_OUTCOME_DECLINED; }, false},
        {"chip, signature CVM", "1.00", chip("SIG", O_CLASS_CREDIT, nullptr), true},
        {"chip, PIN and signature", "1.00", chip("pinsig", O_CLASS_CREDIT, nullptr), true},
        {"chip, online PIN and signature", "1.00", chip("onlinepinsig", O_CLASS_CREDIT, nullptr), true},
        {"chip, PIN", "1.00", chip("pin", O_CLASS_CREDIT, nullptr), false},
        {"chip, no CVM, debit with PIN bypass", "1.00", chip("none", O_CLASS_DEBIT, "true"), true},
        {"chip, no CVM, debit without bypass", "1.00", chip("none", O_CLASS_DEBIT, "false"), false},
        {"chip, no CVM, credit with bypass", "1.00", chip("none", O_CLASS_CREDIT, "true"), false},
        {"chip, signature suppressed", "1.00",
         [&](o_txn_t *t) {
             chip("sig", O_CLASS_CREDIT, nullptr)(t);
             Q_hash_dict_insert(t->merchinfo->params, "emvsuppresssig", "1");
         },
         false},
        {"chip, suppression off", "1.00",
         [&](o_txn_t *t) {
             chip("sig", O_CLASS_CREDIT, nullptr)(t);
             Q_hash_dict_insert(t->merchinfo->params, "emvsuppresssig", "0");
         },
         true},
        {"no ttid", "50.00", [](o_txn_t *t) { t->ttid.clear(); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sale(CAPTURED, c.amount, c.prep);
        EXPECT_EQ(run(), Q_SM_DONE) << verbiage();
        EXPECT_EQ(calls_of("QD_dev_signature").size(), c.signs ? 1u : 0u);
        EXPECT_EQ(result("o_need_signature"), "<none>");
        EXPECT_EQ((txn->result_flags & O_RESULT_FLAG_SIGNATURE_STORED) != 0, c.signs);
    }
}

// A needed signature that cannot be taken on the terminal is a paper one,
// except at a merchant of industry 0x80 when the terminal is the reason.
TEST_F(SignatureFlow, PaperSignatureWhenTheTerminalCannotTakeIt) {
    using Prep = std::function<void(o_txn_t *)>;
    struct Case {
        const char *name;
        Prep prep;
        const char *mark;
    };
    const Case cases[] = {
        {"no signature capability", [](o_txn_t *t) { t->device_caps &= ~QD_CAP_SIGNATURE; }, "yes"},
        {"nosignature flag", [](o_txn_t *t) { t->flags |= O_FLAG_NOSIGNATURE; }, "yes"},
        {"stored for standin", [](o_txn_t *t) { t->stored_flag = true; }, "yes"},
        {"merchant may not add images", [](o_txn_t *t) { Q_hash_dict_clear(t->merchinfo->admin_perms); },
         "yes"},
        {"industry 0x80, no capability",
         [](o_txn_t *t) {
             t->device_caps &= ~QD_CAP_SIGNATURE;
             t->merchinfo->industry = 0x80;
         },
         "<none>"},
        {"industry 0x80, stored for standin",
         [](o_txn_t *t) {
             t->stored_flag = true;
             t->merchinfo->industry = 0x80;
         },
         "<none>"},
        {"industry 0x80, images not allowed",
         [](o_txn_t *t) {
             Q_hash_dict_clear(t->merchinfo->admin_perms);
             t->merchinfo->industry = 0x80;
         },
         "yes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sale(CAPTURED, "50.00", c.prep);
        EXPECT_EQ(run(), Q_SM_DONE) << verbiage();
        EXPECT_TRUE(calls_of("QD_dev_signature").empty());
        EXPECT_EQ(result("o_need_signature"), c.mark);
        EXPECT_TRUE(images().empty());
    }
}

// The image taken goes to the server under the sale's ttid; only one the
// server took counts as stored.
TEST_F(SignatureFlow, CapturedImageGoesToTheServer) {
    sale(CAPTURED, "50.00");
    ASSERT_EQ(run(), Q_SM_DONE) << verbiage();
    std::vector<json> sent = images();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["action"], "admin");
    EXPECT_EQ(sent[0]["image_type"], "signature");
    EXPECT_EQ(sent[0]["ttid"], "100001");
    EXPECT_EQ(sent[0]["image"], IMAGE);
    EXPECT_EQ(txn->result_flags & O_RESULT_FLAG_SIGNATURE_STORED, O_RESULT_FLAG_SIGNATURE_STORED);
    EXPECT_EQ(result("o_need_signature"), "<none>");
    // The image's "SUCCESS" does not turn the approval into a decline for
    // what follows (the approval shown on the terminal).
    EXPECT_EQ(txn->outcome, O_OUTCOME_APPROVED);

    // A refused image is not stored: the merchant takes one on paper.
    sale(R"({"QD_dev_signature": [{"data": {"image": "REFUSED"}}]})", "50.00");
    ASSERT_EQ(run(), Q_SM_DONE) << verbiage();
    EXPECT_EQ(images().size(), 2u);
    EXPECT_EQ(txn->result_flags & O_RESULT_FLAG_SIGNATURE_STORED, 0u);
    EXPECT_EQ(result("o_need_signature"), "yes");
    EXPECT_EQ(txn->outcome, O_OUTCOME_APPROVED);

    // An image already taken is sent without asking again.
    sale("{}", "50.00", [](o_txn_t *t) { t->signature_image = "SECONDPASS"; });
    ASSERT_EQ(run(), Q_SM_DONE) << verbiage();
    EXPECT_TRUE(calls_of("QD_dev_signature").empty());
    EXPECT_EQ(images().back()["image"], "SECONDPASS");
}

// An image whose send fails (the server drops the connection) is one not
// stored; the approved sale stays approved for the caller and the terminal.
TEST_F(SignatureFlow, ImageThatCannotGoOutLeavesTheApproval) {
    sale(R"({"QD_dev_signature": [{"data": {"image": "DROPPED"}}]})", "50.00", [](o_txn_t *t) {
        // As the record writes a server's approval.
        Q_hash_dict_t *approval = Q_hash_dict_create(4, 75, Q_DICT_NOCASE);
        Q_hash_dict_insert(approval, "code", "AUTH");
        Q_hash_dict_insert(approval, "verbiage", "APPROVED");
        o_money_put_result(t, approval);
        o_txn_set_result_dict(t, O_ERR_SUCCESS, nullptr);
    });
    ASSERT_EQ(run(), Q_SM_DONE) << verbiage();
    EXPECT_EQ(images().size(), 1u);
    EXPECT_EQ(txn->result_code, O_ERR_SUCCESS);
    EXPECT_EQ(result("code"), "AUTH");
    EXPECT_EQ(verbiage(), "APPROVED");
    EXPECT_EQ(result("o_need_signature"), "yes");
    EXPECT_EQ(txn->outcome, O_OUTCOME_APPROVED);
}

// A clerk's cancel while the image is out: the image's answer ("SUCCESS")
// must not hide the approval from the sale's clean-up, which reverses it.
TEST_F(SignatureFlow, CancelWhileTheImageIsOutReversesTheApproval) {
    sale(CAPTURED, "50.00");
    Q_state_machine_t *cm = o_create_state_machine_cleanup_reversal();
    Q_state_machine_t *parent = Q_state_machine_create(0, 0, "sale", Q_SM_FLAG_FLOW);
    Q_state_machine_insert_state(
        parent, 1, 0, "Starting", [](void *, uint64_t *) { return static_cast<int>(Q_SM_NEXT); }, cm,
        nullptr);
    Q_state_machine_destroy(cm);
    Q_state_machine_insert_sub_state_machine(parent, 2, 0, "Signature", sm, nullptr, nullptr, nullptr,
                                             nullptr);
    Q_state_machine_destroy(sm);
    sm = parent;
    for (;;) {
        int status;
        {
            std::lock_guard<std::mutex> lk(txn->runner_mutex);
            status = Q_state_machine_run(sm, txn);
            if (status == Q_SM_WAIT && txn->quorvan_trans != nullptr) {
                txn->cancel_mark = O_CANCEL_REQUEST;
                Q_state_machine_reset(sm, Q_SM_REASON_CANCEL);
                break;
            }
        }
        ASSERT_EQ(status, Q_SM_WAIT) << verbiage();
        ASSERT_TRUE(wait_for([this] {
            std::lock_guard<std::mutex> lk(txn->result_mutex);
            return txn->device_result_code != 0;
        }));
    }
    EXPECT_EQ(run(), Q_SM_ERROR);
    EXPECT_EQ(images().size(), 1u);
    std::vector<json> sent = undone();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["action"], "reversal");
    EXPECT_EQ(sent[0]["ttid"], "100001");
    EXPECT_EQ(sent[0]["reversal_reason"], "CLERKCANCEL");
}

// What each answer of the terminal leads to: a cancel or time-out reverses
// the approval (the reversal flow is reached with CUSTOMERCANCEL); other
// failures and an empty image leave a paper signature.
TEST_F(SignatureFlow, TerminalAnswers) {
    struct Case {
        const char *name;
        const char *script;
        int code;
        const char *verbiage;
        const char *reason;
        const char *mark;
    };
    const Case cases[] = {
        {"cancel", R"({"QD_dev_signature": [{"result": "CANCEL"}]})", O_ERR_CANCELED, "Canceled",
         "CUSTOMERCANCEL", "<none>"},
        {"time-out", R"({"QD_dev_signature": [{"result": "TIMEOUT"}]})", O_ERR_TIMEOUT,
         "Signature not captured", "CUSTOMERCANCEL", "<none>"},
        {"failure", R"({"QD_dev_signature": [{"result": "DEVICE_ERROR"}]})", -1, "", "", "yes"},
        {"empty image", R"({"QD_dev_signature": [{"data": {"image": ""}}]})", -1, "", "", "yes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t undone_before = undone().size();
        sale(c.script, "50.00");
        EXPECT_EQ(run(), Q_SM_DONE) << verbiage();
        if (c.code >= 0) {
            EXPECT_EQ(txn->result_code, c.code);
        }
        std::vector<json> u = undone();
        if (*c.reason != '\0') {
            // The approval is undone at the server with the customer's reason.
            ASSERT_GT(u.size(), undone_before);
            EXPECT_EQ(u[undone_before]["action"], "reversal");
            EXPECT_EQ(u[undone_before]["ttid"], "100001");
            EXPECT_EQ(u[undone_before]["reversal_reason"], c.reason);
        } else {
            EXPECT_EQ(u.size(), undone_before);
            EXPECT_EQ(verbiage(), c.verbiage);
        }
        EXPECT_EQ(result("o_need_signature"), c.mark);
        EXPECT_EQ(result("o_signature_timeout"), "<none>");
        EXPECT_TRUE(images().empty());
    }
}

class SignatureTimeoutIgnored : public SignatureFlow {
  protected:
    SignatureTimeoutIgnored() { extra_settings = "signaturetimeout = Ignore\n"; }
};

TEST_F(SignatureTimeoutIgnored, TimeOutIsHarmless) {
    sale(R"({"QD_dev_signature": [{"result": "TIMEOUT"}]})", "50.00");
    EXPECT_EQ(run(), Q_SM_DONE) << verbiage();
    EXPECT_EQ(result("o_need_signature"), "yes");
    EXPECT_EQ(result("o_signature_timeout"), "yes");
    EXPECT_TRUE(txn->reversal_reason.empty());
    EXPECT_NE(txn->result_code, O_ERR_TIMEOUT);
}

} // namespace
