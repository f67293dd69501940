// MACed sales on the scripted terminal against the simulated payment server
// as a real process: the MAC parameters and the terminal's MAC, the session
// keys loaded (and the pair from before put back when the terminal refuses
// them), the answer's MAC verified, and the failures that reverse an
// approval.  The reversal itself is another flow: these tests see that it
// is reached, and with which reason.
#include "core/keystore.h"
#include "core/shared.h"
#include "flows/flow_util.h"
#include "flows/mac/flow_mac.h"
#include "flows/txn/flow_txn.h"

#include "sim_terminal_fixture.h"

#include <corlane/codec.h>
#include <openssl/evp.h>

#include <string>

namespace {

using fixture::json;

const char *const KEY_A_PIN = "0123456789ABCDEF";
const char *const KEY_A_MAC = "FEDCBA9876543210";
const char *const KEY_B_PIN = "1111111111111111";
const char *const KEY_B_MAC = "2222222222222222";

// Server rules keyed by amount: the failures a MAC sale can meet.
const char *const SCENARIO = R"({"rules": [
  {"action": "interacmac", "match": {"amount": "6.01"}, "answer": {"sequenceid": null}},
  {"action": "interacmac", "match": {"amount": "6.02"}, "answer": {"macdata": "!!not base64!!"}},
  {"action": "sale", "match": {"amount": "6.03"}, "answer": {"mac": null, "macdata": null}}
]})";

// The MAC the fake terminal makes with a loaded key: the first 8 bytes of
// SHA-256 over key and data, in hexadecimal.
std::string terminal_mac(const std::string &key, const std::string &data) {
    std::string in = key + data;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), md, &n, EVP_sha256(), nullptr);
    char *hex = Q_bincodec_encode_alloc(Q_BINCODEC_HEX, md, 8, 0);
    std::string out = hex;
    Q_free(hex);
    return out;
}

std::string b64decode(const std::string &text) {
    size_t n = 0;
    void *p = Q_bincodec_decode_alloc(Q_BINCODEC_BASE64, text.data(), text.size(), &n);
    std::string out = p != nullptr ? std::string(static_cast<const char *>(p), n) : "";
    Q_free(p);
    return out;
}

std::string current(const std::string &sid, bool mac_key) {
    char *pin = nullptr;
    char *mac = nullptr;
    ms_keystore_get_keys(sid.c_str(), &pin, &mac);
    std::string out = mac_key ? (mac != nullptr ? mac : "") : (pin != nullptr ? pin : "");
    Q_free_secret(pin, static_cast<size_t>(-1));
    Q_free_secret(mac, static_cast<size_t>(-1));
    return out;
}

class MacFlow : public fixture::SimTerminalFlow {
  protected:
    // An approval the MAC steps cannot stand by goes through the reversal,
    // which answers it as a decline (and, with nothing sent, keeps no
    // reason); anything else keeps the step's own failure text.
    void expect_reversed_or(const char *reason, const char *verbiage_text) {
        if (std::string(reason) == "MACFAILURE") {
            EXPECT_EQ(result("code"), "DENY");
            EXPECT_EQ(verbiage(), "DECLINE");
            EXPECT_EQ(txn->outcome, O_OUTCOME_DECLINED);
        } else {
            EXPECT_EQ(verbiage(), verbiage_text);
        }
        EXPECT_TRUE(txn->reversal_reason.empty());
    }
    MacFlow() { scenario = SCENARIO; }
    void SetUp() override {
        SimTerminalFlow::SetUp();
        ms_keystore_init();
    }
    void TearDown() override {
        ms_keystore_deinit();
        SimTerminalFlow::TearDown();
    }

    // A master/session MAC merchant's swiped sale of amount; the terminal
    // and the keystore hold pair A.
    void sale(Q_state_machine_t *m, const std::string &script, const char *amount,
              uint32_t caps = fixture::ALL_CAPS, const fixture::Prep &more = nullptr) {
        begin(m, script, [&](o_txn_t *t) {
            t->device_caps = caps;
            t->device_sid = name;
            t->mac_ms_required = true;
            t->card_type = QC_CARDTYPE_VISA;
            t->merchinfo->features = O_MERCH_FEATURE_INTERAC_MAC;
            Q_hash_dict_insert(t->request, "action", "sale");
            Q_hash_dict_insert(t->request, "amount", amount);
        });
        load_terminal_keys(KEY_A_PIN, KEY_A_MAC);
        ms_keystore_set(name.c_str(), KEY_A_PIN, KEY_A_MAC);
        if (more) {
            more(txn);
        }
    }
    // Loads a pair into the terminal directly (not a call of the flow's:
    // the record is cleared after it).  It takes the first step of the
    // script's key loads.
    void load_terminal_keys(const char *pin, const char *mac) {
        fixture::Done d;
        ASSERT_EQ(QD_dev_load_ms_keys(h, pin, mac, nullptr, fixture::Done::cb, &d), QD_RESULT_SUCCESS);
        ASSERT_EQ(d.get(), QD_RESULT_SUCCESS);
        std::ofstream(dir.path() + "/" + name + ".calls.jsonl", std::ios::trunc);
    }
    // The MAC the terminal makes now for data (a call of its own).
    std::string mac_now(const std::string &data) {
        fixture::Done d;
        EXPECT_EQ(QD_dev_macgen(h, "", data.c_str(), false, fixture::Done::cb, &d), QD_RESULT_SUCCESS);
        EXPECT_EQ(d.get(), QD_RESULT_SUCCESS);
        std::vector<json> gens = calls_of("QD_dev_mac_generate");
        return gens.empty() ? "" : gens.back()["data"]["mac"].get<std::string>();
    }
    std::vector<json> sent(const std::string &action) {
        std::vector<json> out;
        for (json &r : sim->requests()) {
            if (r.value("action", "") == action) {
                out.push_back(r);
            }
        }
        return out;
    }
};

// Which terminal MACs and how the server's MAC parameters reach it; each
// way a generation fails and what the caller is told.
TEST_F(MacFlow, GenerateAsksTheServerThenTheTerminal) {
    struct Case {
        const char *name;
        uint32_t caps;
        bool ms, dukpt;
        const char *amount;
        const char *script;
        int status;
        int code;
        const char *verbiage; // "" when the flow succeeded
        size_t asked;         // interacmac requests sent
        size_t macgens;
    };
    const uint32_t plain = fixture::ALL_CAPS & ~QD_CAP_ENHANCED_MAC;
    const Case cases[] = {
        {"no MAC needed", plain, false, false, "4.00", "{}", Q_SM_DONE, O_ERR_FAILURE, "", 0, 0},
        {"DUKPT without MACDUKPT", plain & ~QD_CAP_MACDUKPT, false, true, "4.00", "{}", Q_SM_ERROR,
         O_ERR_ACTION_NOT_SUPPORTED, "Device not capable of MAC generation", 0, 0},
        {"master/session without MAC", plain & ~QD_CAP_MAC, true, false, "4.00", "{}", Q_SM_ERROR,
         O_ERR_ACTION_NOT_SUPPORTED, "Device not capable of MAC generation", 0, 0},
        {"both kinds without MACDUKPT", plain & ~QD_CAP_MACDUKPT, true, true, "4.00", "{}", Q_SM_ERROR,
         O_ERR_ACTION_NOT_SUPPORTED, "Device not capable of MAC generation", 0, 0},
        {"no sequence id", plain, true, false, "6.01", "{}", Q_SM_ERROR, O_ERR_QUORVAN_DATA_MISMATCH,
         "Did not receive sequenceid with MAC data", 1, 0},
        {"MAC data that does not decode", plain, true, false, "6.02", "{}", Q_SM_ERROR,
         O_ERR_QUORVAN_DATA_MISMATCH, "Failed to decode MAC data", 1, 0},
        {"terminal time-out", plain, true, false, "4.00",
         R"({"QD_dev_mac_generate": [{"result": "TIMEOUT"}]})", Q_SM_ERROR, O_ERR_TIMEOUT,
         "Timeout during transaction MAC generation", 1, 1},
        {"terminal cancel", plain, true, false, "4.00", R"({"QD_dev_mac_generate": [{"result": "CANCEL"}]})",
         Q_SM_ERROR, O_ERR_CANCELED, "Canceled", 1, 1},
        {"terminal failure", plain, true, false, "4.00",
         R"({"QD_dev_mac_generate": [{"result": "DEVICE_ERROR", "error": "no key"}]})", Q_SM_ERROR,
         O_ERR_MAC_FAILURE, "Failure - MAC generation: (no key) no key", 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = sent("interacmac").size();
        sale(o_create_state_machine_macgen(), c.script, c.amount, c.caps, [&](o_txn_t *t) {
            t->mac_ms_required = c.ms;
            t->mac_dukpt_required = c.dukpt;
        });
        EXPECT_EQ(run(), c.status) << verbiage();
        if (*c.verbiage != '\0') {
            EXPECT_EQ(txn->result_code, c.code);
            EXPECT_EQ(verbiage(), c.verbiage);
        }
        EXPECT_EQ(sent("interacmac").size() - before, c.asked);
        EXPECT_EQ(calls_of("QD_dev_mac_generate").size(), c.macgens);
    }
}

TEST_F(MacFlow, GenerateHandsTheTerminalDecodedOrEnhancedData) {
    for (bool enhanced : {false, true}) {
        SCOPED_TRACE(enhanced ? "enhanced" : "plain");
        uint32_t caps = enhanced ? fixture::ALL_CAPS : fixture::ALL_CAPS & ~QD_CAP_ENHANCED_MAC;
        sale(o_create_state_machine_macgen(), "{}", "4.00", caps);
        ASSERT_EQ(run(), Q_SM_DONE) << verbiage();
        json asked = sent("interacmac").back();
        EXPECT_EQ(asked["interacmac"], "sale");
        EXPECT_EQ(asked.value("interacmac_type", "<none>"), enhanced ? "enhanced" : "<none>");
        std::vector<json> gens = calls_of("QD_dev_mac_generate");
        ASSERT_EQ(gens.size(), 1u);
        const char *data = ordanel::flow::resp(txn, enhanced ? "enhanced_macdata" : "macdata");
        ASSERT_NE(data, nullptr);
        std::string want = enhanced ? std::string(data) : b64decode(data);
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(gens[0]["args"]["data"], want);
        EXPECT_EQ(gens[0]["args"]["enhanced"], enhanced);
        // The terminal's MAC is made with the pair it holds, and goes with
        // the request in the card data.
        EXPECT_EQ(card("mac"), terminal_mac(KEY_A_MAC, want));
        EXPECT_EQ(card("mac_ksn"), "9876543210E00003");
        EXPECT_EQ(txn->mac_sequenceid, ordanel::flow::resp(txn, "sequenceid"));
    }
}

// The loopback processor takes fixed values: the terminal MACs the data as
// for any processor, and whatever it answers is dropped.  Verifying never
// asks the terminal.
TEST_F(MacFlow, LoopbackProcessorTakesFixedValues) {
    auto loopback = [](o_txn_t *t) {
        Q_hash_dict_insert(t->merchinfo->procs, "VISA", "LoopBack");
        t->outcome = O_OUTCOME_APPROVED;
    };
    for (const char *script :
         {"{}", R"({"QD_dev_mac_generate": [{"result": "DEVICE_ERROR", "error": "no key"}]})"}) {
        SCOPED_TRACE(script);
        sale(o_create_state_machine_macgen(), script, "4.00", fixture::ALL_CAPS, loopback);
        ASSERT_EQ(run(), Q_SM_DONE) << verbiage();
        EXPECT_EQ(card("mac"), "E87B142C");
        EXPECT_EQ(card("mac_ksn"), "12345678901234567890");
        EXPECT_EQ(calls_of("QD_dev_mac_generate").size(), 1u);
    }
    sale(o_create_state_machine_macverify(), "{}", "4.00", fixture::ALL_CAPS, loopback);
    EXPECT_EQ(run(), Q_SM_DONE) << verbiage();
    EXPECT_TRUE(calls().empty());
}

// A pair the terminal accepts becomes the keystore's current pair with the
// one before it as previous (a MAC failure falls back to that).
TEST_F(MacFlow, AcceptedKeysBecomeTheCurrentPair) {
    sale(o_create_state_machine_loadkeys(), "{}", "4.00", fixture::ALL_CAPS, [](o_txn_t *t) {
        t->tpk.set(KEY_B_PIN);
        t->tak.set(KEY_B_MAC);
    });
    ASSERT_EQ(run(), Q_SM_DONE) << verbiage();
    EXPECT_EQ(calls_of("QD_dev_ms_key_load").size(), 1u);
    EXPECT_EQ(current(name, true), KEY_B_MAC);
    EXPECT_EQ(mac_now("DATA"), terminal_mac(KEY_B_MAC, "DATA"));
    // Stored once only: the pair from before is still the previous one.
    EXPECT_FALSE(o_mac_keys_store(txn));
    char *pin = nullptr;
    char *mac = nullptr;
    ASSERT_TRUE(ms_keystore_revert_keys(name.c_str(), &pin, &mac));
    EXPECT_STREQ(mac, KEY_A_MAC);
    EXPECT_STREQ(pin, KEY_A_PIN);
    Q_free_secret(pin, static_cast<size_t>(-1));
    Q_free_secret(mac, static_cast<size_t>(-1));

    // Nothing to load: nothing asked of the terminal.
    sale(o_create_state_machine_loadkeys(), "{}", "4.00");
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_TRUE(calls().empty());

    // Keys came, but the merchant does not MAC: the terminal never took
    // them, so they are not stored either.
    sale(o_create_state_machine_loadkeys(), "{}", "4.00", fixture::ALL_CAPS, [](o_txn_t *t) {
        t->merchinfo->features = 0;
        t->tpk.set(KEY_B_PIN);
        t->tak.set(KEY_B_MAC);
    });
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(o_mac_keys_store(txn));
    EXPECT_EQ(current(name, true), KEY_A_MAC);
}

// The terminal refuses the new keys: the pair from before goes back into
// the keystore and the terminal, and only an approval goes on to the
// reversal (reason MACFAILURE); the flow fails either way.
TEST_F(MacFlow, RefusedKeysPutThePairFromBeforeBack) {
    struct Case {
        const char *name;
        const char *script;
        int outcome;
        const char *verbiage;
        const char *reason;
    };
    const Case cases[] = {
        {"failure, approved",
         R"({"QD_dev_ms_key_load": [{}, {"result": "DEVICE_ERROR", "error": "bad key"}]})",
         O_OUTCOME_APPROVED, "Failure - Load Keys: (bad key) bad key", "MACFAILURE"},
        {"time-out, approved", R"({"QD_dev_ms_key_load": [{}, {"result": "TIMEOUT"}]})", O_OUTCOME_APPROVED,
         "Timeout", "MACFAILURE"},
        {"failure, declined", R"({"QD_dev_ms_key_load": [{}, {"result": "DEVICE_ERROR"}]})",
         O_OUTCOME_DECLINED, "Failure - Load Keys: (DEVICE_ERROR) DEVICE_ERROR", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sale(o_create_state_machine_loadkeys(), c.script, "4.00", fixture::ALL_CAPS, [&](o_txn_t *t) {
            t->outcome = c.outcome;
            t->tpk.set(KEY_B_PIN);
            t->tak.set(KEY_B_MAC);
        });
        EXPECT_EQ(run(), Q_SM_ERROR);
        EXPECT_EQ(txn->result_code, O_ERR_DEVICE_NOT_LOADED);
        expect_reversed_or(c.reason, c.verbiage);
        EXPECT_EQ(calls_of("QD_dev_ms_key_load").size(), 2u);
        EXPECT_EQ(current(name, false), KEY_A_PIN);
        EXPECT_EQ(current(name, true), KEY_A_MAC);
        EXPECT_EQ(mac_now("DATA"), terminal_mac(KEY_A_MAC, "DATA"));
        // Nothing is left for the reversal to take back from the keystore.
        EXPECT_TRUE(txn->tpk.empty() && txn->tak.empty());
    }
}

// What the terminal is asked to verify, and every failure: an approval is
// reversed (MACFAILURE), also when the cardholder canceled or the terminal
// timed out; a decline is not verified at all.
TEST_F(MacFlow, VerifyChecksTheAnswersMac) {
    const std::string data = "30313233343536373839";
    const std::string macdata = "MzAzMTMyMzMzNDM1MzYzNzM4Mzk="; // Base64 of data
    struct Case {
        const char *name;
        int outcome;
        uint32_t caps;
        const char *mac;
        const char *macdata;
        const char *script;
        int status;
        int code;
        const char *verbiage;
        const char *reason;
        size_t verifies;
    };
    const uint32_t all = fixture::ALL_CAPS;
    const Case cases[] = {
        {"verified", O_OUTCOME_APPROVED, all, "ABCD1234", macdata.c_str(), "{}", Q_SM_DONE, O_ERR_FAILURE, "",
         "", 1},
        {"declined", O_OUTCOME_DECLINED, all, "", "", "{}", Q_SM_DONE, O_ERR_FAILURE, "", "", 0},
        {"no MAC", O_OUTCOME_APPROVED, all, "", macdata.c_str(), "{}", Q_SM_ERROR, O_ERR_MAC_FAILURE,
         "MAC missing in response", "MACFAILURE", 0},
        {"no MAC data", O_OUTCOME_APPROVED, all, "ABCD1234", "", "{}", Q_SM_ERROR, O_ERR_MAC_FAILURE,
         "MAC data missing in response", "MACFAILURE", 0},
        {"MAC data that does not decode", O_OUTCOME_APPROVED, all, "ABCD1234", "!!", "{}", Q_SM_ERROR,
         O_ERR_MAC_FAILURE, "Failed to decode MAC data from response", "MACFAILURE", 0},
        {"not capable", O_OUTCOME_APPROVED, all & ~QD_CAP_MAC, "ABCD1234", macdata.c_str(), "{}", Q_SM_ERROR,
         O_ERR_FAILURE2, "Device not capable of MAC verification", "MACFAILURE", 0},
        {"MAC does not verify", O_OUTCOME_APPROVED, all, "ABCD1234", macdata.c_str(),
         R"({"QD_dev_mac_verify": [{"result": "MACFAILURE", "error": "given MAC did not match given data"}]})",
         Q_SM_ERROR, O_ERR_MAC_FAILURE,
         "Failure Device - MAC Verify: (given MAC did not match given data) given MAC did not match given "
         "data",
         "MACFAILURE", 1},
        // Unverified: reversed too, never answered CANCELED or TIMEOUT while
        // the approval stands.
        {"terminal time-out", O_OUTCOME_APPROVED, all, "ABCD1234", macdata.c_str(),
         R"({"QD_dev_mac_verify": [{"result": "TIMEOUT"}]})", Q_SM_ERROR, O_ERR_TIMEOUT,
         "Timeout verifying transaction MAC", "MACFAILURE", 1},
        {"terminal cancel", O_OUTCOME_APPROVED, all, "ABCD1234", macdata.c_str(),
         R"({"QD_dev_mac_verify": [{"result": "CANCEL"}]})", Q_SM_ERROR, O_ERR_CANCELED, "Canceled",
         "MACFAILURE", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sale(o_create_state_machine_macverify(), c.script, "4.00", c.caps, [&](o_txn_t *t) {
            t->outcome = c.outcome;
            t->mac = c.mac;
            t->mac_data = c.macdata;
        });
        EXPECT_EQ(run(), c.status) << verbiage();
        if (*c.verbiage != '\0') {
            EXPECT_EQ(txn->result_code, c.code);
            expect_reversed_or(c.reason, c.verbiage);
        }
        std::vector<json> v = calls_of("QD_dev_mac_verify");
        ASSERT_EQ(v.size(), c.verifies);
        if (c.verifies == 1) {
            EXPECT_EQ(v[0]["args"]["data"], data);
            EXPECT_EQ(v[0]["args"]["mac"], c.mac);
        }
    }
}

// The steps of a MACed sale in their order against the server: MAC
// parameters, the terminal's MAC, the sale carrying it, the new session
// keys, the answer's MAC verified.
class MacSale : public MacFlow {
  protected:
    Q_state_machine_t *machine() {
        Q_state_machine_t *sm = Q_state_machine_create(0, 0, "MAC sale", Q_SM_FLAG_FLOW);
        auto sub = [&](uint64_t id, Q_state_machine_t *m, Q_state_machine_post_cb post) {
            Q_state_machine_insert_sub_state_machine(sm, id, 0, "step", m, nullptr, post, nullptr, nullptr);
            Q_state_machine_destroy(m);
        };
        // The send's failure is the sale's standin matter, not the MAC's.
        Q_state_machine_post_cb go_on = [](void *, int, uint64_t *) { return static_cast<int>(Q_SM_NEXT); };
        sub(1, o_create_state_machine_macgen(), nullptr);
        sub(2, o_create_state_machine_cardsend(), go_on);
        sub(3, o_create_state_machine_loadkeys(), nullptr);
        sub(4, o_create_state_machine_macverify(), nullptr);
        return sm;
    }
};

TEST_F(MacSale, ApprovedSaleLoadsAndVerifies) {
    sale(machine(), "{}", "4.00", fixture::ALL_CAPS & ~QD_CAP_ENHANCED_MAC);
    ASSERT_EQ(run(), Q_SM_DONE) << verbiage();
    EXPECT_EQ(txn->outcome, O_OUTCOME_APPROVED);
    std::vector<json> sales = sent("sale");
    ASSERT_EQ(sales.size(), 1u);
    EXPECT_EQ(sales[0]["mac"], card("mac"));
    EXPECT_EQ(sales[0]["sequenceid"], txn->mac_sequenceid);
    EXPECT_TRUE(sales[0].contains("mac_ksn"));
    // The keys of the answer are in the terminal and the keystore, and the
    // terminal verified the answer's MAC over its decoded data.
    std::vector<json> loads = calls_of("QD_dev_ms_key_load");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(current(name, true), txn->tak.value);
    EXPECT_EQ(txn->tak.value.size(), 16u);
    std::vector<json> v = calls_of("QD_dev_mac_verify");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]["args"]["mac"], txn->mac);
    EXPECT_EQ(v[0]["args"]["data"], b64decode(txn->mac_data));
    EXPECT_EQ(mac_now("DATA"), terminal_mac(txn->tak.value, "DATA"));
}

TEST_F(MacSale, DeclineAndApprovalWithoutMac) {
    sale(machine(), "{}", "5.05");
    EXPECT_EQ(run(), Q_SM_DONE) << verbiage();
    EXPECT_EQ(txn->outcome, O_OUTCOME_DECLINED);
    EXPECT_TRUE(calls_of("QD_dev_mac_verify").empty());
    EXPECT_TRUE(txn->reversal_reason.empty());

    // Approved without a MAC: the approval is reversed at the server and
    // answered as a decline.
    sale(machine(), "{}", "6.03");
    EXPECT_EQ(run(), Q_SM_ERROR);
    EXPECT_EQ(txn->result_code, O_ERR_MAC_FAILURE);
    EXPECT_EQ(verbiage(), "DECLINE");
    EXPECT_TRUE(calls_of("QD_dev_mac_verify").empty());
    std::vector<json> undone = sent("reversal");
    for (json &v : sent("void")) {
        undone.push_back(v);
    }
    ASSERT_EQ(undone.size(), 1u);
    EXPECT_EQ(undone[0]["reversal_reason"], "MACFAILURE") << undone[0].dump();
}

} // namespace
