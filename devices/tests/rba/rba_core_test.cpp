// The RBA driver's tables and builders on a real handle of the driver:
// models, firmware numbers and gates, capabilities, the checks of every
// entry point, the per-operation state they leave, kernel configurations,
// the MAC and E2E argument forms, and the "62." upload and "91." print
// messages as the messenger frames them.
#include "rba_core_fixture.h"

#include <corlane/codec.h>

#include <functional>
#include <set>

using kt::Calls;
using rbat::Block;
using rbat::parse_block;
using rbat::RbaCore;

namespace {

// The rows fix how a model text is matched: leading blanks are skipped, case is ignored and
// characters after the model name do no harm, so "ISC480xyz" still gives 0x20. The longer name
// wins over its own beginning ("iSMP4" is 0x100, "iSMP" is 0x80), two names may share a code
// ("iMP627" is also 0x100), and a text that matches nothing, such as "ipp3", gives 0.
TEST_F(RbaCore, ModelTable) {
    struct Case {
        const char *text;
        uint32_t code;
        bool pole;
        uint32_t buttons;
    } cases[] = {
        {"iSMP4", 0x100, true, 4},    {"  iPP350", 0x2, true, 4},   {"ipp3", 0, false, 0},
        {"iSMP", 0x80, false, 4},     {"ISC480xyz", 0x20, true, 5}, {"iMP627", 0x100, true, 4},
        {"iUC285", 0x1000, false, 2}, {"iWL252", 0x800, true, 4},   {"", 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t code = QD_rba_model_from_str(c.text);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(QD_rba_model_can_pole(code), c.pole);
        // Code 0, the answer for an unknown or empty text, has to be accepted by these lookups
        // too: it yields no pole and no buttons.
        EXPECT_EQ(QD_rba_model_num_buttons(code), c.buttons);
    }
    EXPECT_TRUE(QD_rba_model_has_touch_screen(QD_rba_model_from_str("iSC250")));
    EXPECT_FALSE(QD_rba_model_has_touch_screen(QD_rba_model_from_str("iPP350")));
}

// A version text is four characters: the first two count ten-thousands, the third hundreds and the
// fourth units. "1506" becomes 15*10000 + 0*100 + 6 = 150006, and in "17B0" the B is worth 11,
// which gives 171100. A dot in third place counts as zero, and a text of three characters gives 0.
TEST_F(RbaCore, FirmwareNumberAndAppver) {
    struct Case {
        const char *text;
        uint32_t fw;
    } cases[] = {{"2300", 230000}, {"1506", 150006}, {"17B0", 171100}, {"23.0", 230000}, {"230", 0}, {"", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QD_rba_fw_from_version(c.text), c.fw);
    }
    // The stored appver is the computed number written with six digits, not the text that came in.
    // The same call sets the model code and works out anew whether transactions may run.
    run([&] { QD_dev_rba_set_model_fw(h, "iSC250", "1506"); });
    EXPECT_STREQ(Q_hash_dict_get(h->info, "device_appver"), "150006");
    EXPECT_EQ(d()->model, 0x4u);
    EXPECT_EQ(d()->can_run_trans, 1u);
    // A text that cannot be read must take back the permission given by the good one before it, so
    // a handle never keeps a stale yes.
    run([&] { QD_dev_rba_set_model_fw(h, "iSC250", "230"); });
    EXPECT_STREQ(Q_hash_dict_get(h->info, "device_appver"), "000000");
    EXPECT_EQ(d()->can_run_trans, 0u);
}

// The gate is not one minimum version: single builds are refused between accepted ones. 140000 and
// 140005 pass but 140004 does not, 150101 passes but 150102 does not, and 190000 passes but 190002
// does not. A change to a plain "at least" comparison would break these pairs.
TEST_F(RbaCore, FirmwareThatMayNotRunTransactions) {
    for (uint32_t fw :
         {0u, 99999u, 100000u, 109999u, 110000u, 125500u, 139999u, 140004u, 150102u, 170002u, 190002u}) {
        EXPECT_FALSE(QD_rba_fw_can_run_trans(fw)) << fw;
    }
    for (uint32_t fw : {140000u, 140005u, 150101u, 170003u, 190000u, 230000u}) {
        EXPECT_TRUE(QD_rba_fw_can_run_trans(fw)) << fw;
    }
}

TEST_F(RbaCore, CapabilitiesFollowModelAndFirmware) {
    EXPECT_EQ(QD_dev_rba_caps(h), 0u); // no model read yet
    d()->model = RBA_MODEL_ISC250;
    // 189999 and 190000 stand on either side of a firmware limit. Crossing it adds exactly one bit
    // to the word, 0x800000, and leaves the others as they were.
    d()->fw = 189999;
    EXPECT_EQ(QD_dev_rba_caps(h), 0x16FF7CFu);
    d()->fw = 190000;
    EXPECT_EQ(QD_dev_rba_caps(h), 0x1EFF7CFu);
    // The framework's capabilities call reads the same word.
    d()->fw = 189999;
    Calls c;
    ASSERT_EQ(QD_dev_capabilities(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    ASSERT_TRUE(c.wait(1));
    // The word is printed in decimal in the result, here 24115151, and the closing semicolon in
    // the search keeps a longer number with the same beginning from matching.
    EXPECT_NE(c.at(0).dict.find("capabilities=" + std::to_string(0x16FF7CF) + ";"), std::string::npos)
        << c.at(0).dict;
}

// Every entry point: its checks in order, then its flow left on the handle.
TEST_F(RbaCore, EntryPointChecksInOrder) {
    // T: refused with VERSIONNOTSUPPORTED unless can_run_trans is set. NO: refused with CANNOTRUN
    // while RBA_IN_EMV is true. NEEDS: refused with CANNOTRUN unless it is true. FLOW: an accepted
    // call leaves a state machine in h->sm.
    enum { T = 1, NO = 2, NEEDS = 4, FLOW = 8 };
    // The lambdas below hold these lists as bare pointers, so both must live until the loop over
    // the cases has ended.
    Q_list_u64_t *amounts = Q_list_u64_create();
    Q_list_str_t *items = Q_list_str_create(0);
    Q_list_str_add(items, "one");
    struct Case {
        const char *name;
        unsigned checks;
        std::function<QD_result_t(QD_t *)> call;
    };
    // A new entry point gets one row here, and its flags must match the checks in its code.
    // Payment steps that go on with a started chip transaction carry NEEDS, while screens, uploads
    // and loads that may not interrupt one carry NO.
    const std::vector<Case> cases = {
        {"set_lang", NO | FLOW, [](QD_t *x) { return QD_dev_rba_set_lang(x); }},
        {"open", 0 | FLOW, [](QD_t *x) { return QD_dev_rba_open(x); }},
        {"open_ipclient", 0 | FLOW, [](QD_t *x) { return QD_dev_rba_open_ipclient(x); }},
        {"open_reboot", 0 | FLOW, [](QD_t *x) { return QD_dev_rba_open_reboot(x); }},
        {"heartbeat", 0 | FLOW, [](QD_t *x) { return QD_dev_rba_heartbeat(x); }},
        {"close", 0 | FLOW, [](QD_t *x) { return QD_dev_rba_close(x); }},
        {"reboot", 0 | FLOW, [](QD_t *x) { return QD_dev_rba_reboot(x); }},
        {"payment_begin", T | FLOW, [](QD_t *x) { return QD_dev_rba_payment_begin(x, 1, 100, 7); }},
        {"payment_start", T | FLOW,
         [](QD_t *x) { return QD_dev_rba_payment_start(x, 1, 100, false, 7, 1000); }},
        {"payment_start_cancel", T | NEEDS | FLOW,
         [](QD_t *x) { return QD_dev_rba_payment_start_cancel(x); }},
        {"payment_continue", T | NEEDS | FLOW,
         [](QD_t *x) { return QD_dev_rba_payment_continue(x, 100, false); }},
        {"payment_complete", T | NEEDS | FLOW,
         [](QD_t *x) { return QD_dev_rba_payment_complete(x, "8A023030", false); }},
        {"nonfinancial_swipe", T | FLOW, [](QD_t *x) { return QD_dev_rba_nonfinancial_swipe(x); }},
        {"keyed", T | NO | FLOW, [](QD_t *x) { return QD_dev_rba_keyed(x, 1, 100, 1); }},
        {"pin", T | NO | FLOW, [](QD_t *x) { return QD_dev_rba_pin(x, "4111111111111111", 1); }},
        {"signature", T | NO | FLOW, [](QD_t *x) { return QD_dev_rba_signature(x); }},
        {"input", T | NO | FLOW, [](QD_t *x) { return QD_dev_rba_input(x, 3); }},
        {"cardclass", T | NO | FLOW, [](QD_t *x) { return QD_dev_rba_cardclass(x, 3); }},
        {"select_amount", T | NO | FLOW,
         [amounts](QD_t *x) { return QD_dev_rba_select_amount(x, 1, 1, 100, amounts, true); }},
        {"select_list", T | NO | FLOW, [items](QD_t *x) { return QD_dev_rba_select_list(x, "Pick", items); }},
        {"confirm", T | NO | FLOW, [](QD_t *x) { return QD_dev_rba_confirm(x, "OK?", nullptr, 1, 100); }},
        {"e2e_load", T | NO | FLOW, [](QD_t *x) { return QD_dev_rba_e2e_load(x, "a:1", false); }},
        {"mac_generate", 0 | FLOW, [](QD_t *x) { return QD_dev_rba_mac_generate(x, "K", "data", false); }},
        {"mac_verify", 0 | FLOW, [](QD_t *x) { return QD_dev_rba_mac_verify(x, "K", "data", "MAC"); }},
        {"display_string", NO | FLOW, [](QD_t *x) { return QD_dev_rba_display_string(x, "HELLO"); }},
        {"upload_file", NO | FLOW,
         [](QD_t *x) {
             return QD_dev_rba_upload_file(x, reinterpret_cast<const uint8_t *>("ab"), 2, "F.TXT");
         }},
        {"print", T | NO | FLOW,
         [](QD_t *x) { return QD_dev_rba_print(x, reinterpret_cast<const uint8_t *>("ab"), 2); }},
        {"set_datetime", NO | FLOW, [](QD_t *x) { return QD_dev_rba_set_datetime(x, 1700000000); }},
        {"get_loadid", T | NO | FLOW, [](QD_t *x) { return QD_dev_rba_get_loadid(x); }},
        {"load", T | NO | FLOW, [](QD_t *x) { return QD_dev_rba_load(x, true); }},
        {"get_credentials", T | NO | FLOW, [](QD_t *x) { return QD_dev_rba_get_credentials(x); }},
        {"remove_card", 0 | FLOW, [](QD_t *x) { return QD_dev_rba_remove_card(x); }},
        {"reset_state", 0 | FLOW, [](QD_t *x) { return QD_dev_rba_reset_state(x); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run([&] {
            // A null handle is refused before any other check, whatever flags the row has.
            EXPECT_EQ(c.call(nullptr), QD_RESULT_INVALIDUSE);
            for (bool trans : {false, true}) {
                for (bool emv : {false, true}) {
                    // Both conditions are written again for each of the four rounds, so no round
                    // depends on what the previous call left in the state.
                    d()->can_run_trans = trans ? 1 : 0;
                    Q_hash_multi_u64_insert_bool(h->driver_state, RBA_IN_EMV, emv);
                    QD_result_t want = (c.checks & FLOW) ? QD_RESULT_SUCCESS : QD_RESULT_FUNCNOTSUPPORTED;
                    // The firmware check comes before the EMV check. payment_continue with neither
                    // condition met must therefore answer VERSIONNOTSUPPORTED, although the
                    // missing EMV state alone would give CANNOTRUN.
                    if ((c.checks & T) && !trans) {
                        want = QD_RESULT_VERSIONNOTSUPPORTED;
                    } else if (((c.checks & NO) && emv) || ((c.checks & NEEDS) && !emv)) {
                        want = QD_RESULT_CANNOTRUN;
                    }
                    EXPECT_EQ(c.call(h), want) << "trans " << trans << " emv " << emv;
                    // A refused call must not leave a flow behind. The machine is destroyed and
                    // the pointer cleared after each round, as otherwise one left by an accepted
                    // call would be taken for the work of the next, refused one.
                    EXPECT_EQ(h->sm != nullptr, want == QD_RESULT_SUCCESS);
                    Q_state_machine_destroy(h->sm);
                    h->sm = nullptr;
                }
            }
        });
    }
    Q_list_u64_destroy(amounts);
    Q_list_str_destroy(items);
}

TEST_F(RbaCore, EntryPointsStoreTheirArguments) {
    d()->can_run_trans = 1;
    run([&] {
        Q_hash_multi_u64_t *s = h->driver_state;
        uint64_t u = 0;
        bool b = false;
        // A zero in the third argument turns quick remove on, and a last argument of -1 is
        // replaced by a wait of 150000 ms. The second call, with 500 and 2500, shows both the
        // other way: quick remove is written as false and the wait is taken as given.
        QD_dev_rba_payment_start(h, 1, 0, false, 7, -1);
        EXPECT_TRUE(Q_hash_multi_u64_get_bool(s, RBA_QUICK_REMOVE, &b) && b);
        EXPECT_TRUE(Q_hash_multi_u64_get_uint(s, RBA_CARD_WAIT_MS, &u));
        EXPECT_EQ(u, 150000u);
        QD_dev_rba_payment_start(h, 1, 500, false, 7, 2500);
        EXPECT_TRUE(Q_hash_multi_u64_get_bool(s, RBA_QUICK_REMOVE, &b) && !b);
        EXPECT_TRUE(Q_hash_multi_u64_get_uint(s, RBA_CARD_WAIT_MS, &u));
        EXPECT_EQ(u, 2500u);

        // A quick-remove payment completes with the fixed answer.
        QD_dev_rba_payment_start(h, 1, 0, false, 7, -1);
        // payment_complete is refused outside EMV, so the flag is set by hand instead of running a
        // card flow.
        Q_hash_multi_u64_insert_bool(s, RBA_IN_EMV, true);
        QD_dev_rba_payment_complete(h, "8A023035", true);
        // The caller's 8A023035 is dropped for 8A025A33: tag 8A, length 2, then the ASCII
        // characters Z3 in place of 05. The offline argument is overridden as well, as true went
        // in and false is stored.
        EXPECT_STREQ(Q_hash_multi_u64_get_str_direct(s, RBA_HOST_ICC), "8A025A33");
        EXPECT_TRUE(Q_hash_multi_u64_get_bool(s, RBA_HOST_OFFLINE, &b) && !b);
        // With quick remove off, the same call stores both of its arguments unchanged.
        Q_hash_multi_u64_insert_bool(s, RBA_QUICK_REMOVE, false);
        QD_dev_rba_payment_complete(h, "8A023035", true);
        EXPECT_STREQ(Q_hash_multi_u64_get_str_direct(s, RBA_HOST_ICC), "8A023035");
        EXPECT_TRUE(Q_hash_multi_u64_get_bool(s, RBA_HOST_OFFLINE, &b) && b);
        // The display, confirm and E2E calls below are refused while EMV is on, so it has to be
        // off before they run.
        Q_hash_multi_u64_insert_bool(s, RBA_IN_EMV, false);

        // The library's texts show whole; a longer text is cut at 40 characters.
        QD_dev_rba_display_string(h, QD_msg_to_string(QD_LANG_EN, 10));
        EXPECT_STREQ(Q_hash_multi_u64_get_str_direct(s, RBA_TEXT), "TRANSACTION NOT COMPLETED");
        QD_dev_rba_display_string(h, "12345678901234567890123456789012345678901234567890");
        EXPECT_STREQ(Q_hash_multi_u64_get_str_direct(s, RBA_TEXT),
                     "1234567890123456789012345678901234567890");

        Q_hash_multi_u64_insert_uint(s, RBA_AMOUNT, 5);
        EXPECT_EQ(QD_dev_rba_confirm(h, "", nullptr, 1, 100), QD_RESULT_INVALIDUSE);
        EXPECT_FALSE(Q_hash_multi_u64_has(s, RBA_AMOUNT)); // cleared before the refusal

        // The text is split at each "|", and a piece counts only if it holds exactly one colon.
        // Neither piece has one here, so there is nothing to load and the call fails.
        EXPECT_EQ(QD_dev_rba_e2e_load(h, "nothing|here", false), QD_RESULT_GENERICFAIL);
        QD_dev_rba_e2e_load(h, "KSN:FFFF01|bad|a:b:c|KEY:00AB|", true);
        auto *fields = static_cast<Q_hash_dict_t *>(Q_hash_multi_u64_get_ptr_direct(s, RBA_E2E_FIELDS));
        ASSERT_NE(fields, nullptr);
        // Of the five pieces, "bad" has no colon, "a:b:c" has two and the one after the last bar
        // is empty. These are skipped without failing the call, which leaves KSN and KEY.
        EXPECT_EQ(Q_hash_dict_count(fields), 2u);
        EXPECT_STREQ(Q_hash_dict_get(fields, "KSN"), "FFFF01");
        EXPECT_STREQ(Q_hash_dict_get(fields, "KEY"), "00AB");
        EXPECT_TRUE(Q_hash_multi_u64_get_bool(s, RBA_FULL_LOAD, &b) && b);

        EXPECT_EQ(QD_dev_rba_mac_generate(h, "K", "", false), QD_RESULT_INVALIDUSE);
        // With the last argument true the data must be a JSON list, so an object is refused even
        // though it is valid JSON.
        EXPECT_EQ(QD_dev_rba_mac_generate(h, "K", "{\"not\": \"a list\"}", true), QD_RESULT_INVALIDUSE);
        EXPECT_EQ(QD_dev_rba_mac_verify(h, "K", "data", ""), QD_RESULT_INVALIDUSE);
        QD_dev_rba_mac_generate(h, "K1", "AB", false);
        // Plain MAC data is kept in base64, so "AB" becomes "QUI=", while the key name is stored
        // as it came.
        EXPECT_STREQ(Q_hash_multi_u64_get_str_direct(s, RBA_MAC_DATA), "QUI=");
        EXPECT_STREQ(Q_hash_multi_u64_get_str_direct(s, RBA_MAC_KEY), "K1");

        // The swipe takes nothing but the handle and fills in fixed values itself: transaction
        // type 9, interface value 1 and quick remove on.
        QD_dev_rba_nonfinancial_swipe(h);
        EXPECT_TRUE(Q_hash_multi_u64_get_uint(s, RBA_TRANTYPE, &u));
        EXPECT_EQ(u, 9u);
        EXPECT_TRUE(Q_hash_multi_u64_get_uint(s, RBA_INTERFACES, &u));
        EXPECT_EQ(u, 1u);
        EXPECT_TRUE(Q_hash_multi_u64_get_bool(s, RBA_QUICK_REMOVE, &b) && b);
    });
}

// A key added to the driver state has to be sorted into these sets on purpose: one that is missing
// from a set is expected to vanish at that kind of clearing.
TEST_F(RbaCore, ClearingKeepsWhatOutlivesAnOperation) {
    auto fill = [&] {
        for (uint64_t k = 1; k <= 51; ++k) {
            if (k != 11) {
                Q_hash_multi_u64_insert_uint(h->driver_state, k, k);
            }
        }
    };
    // The partial clear keeps everything the full one keeps and also 4, 5, 17, 18 and 19.
    const std::set<uint64_t> partial = {3, 4, 5, 6, 9, 12, 13, 17, 18, 19, 22, 32, 42, 43, 44};
    const std::set<uint64_t> full = {3, 6, 9, 12, 13, 22, 32, 42, 43, 44};
    run([&] {
        fill();
        QD_dev_rba_clear_state(h, false);
        EXPECT_EQ(keys(), partial);
        fill();
        QD_dev_rba_clear_state(h, true);
        EXPECT_EQ(keys(), full);
        // This runs on what the full clear left, without a new fill, so it shows which survivors
        // go as well: 6, 12 and 13.
        QD_dev_rba_clear_state_persist(h);
        EXPECT_EQ(keys(), (std::set<uint64_t>{3, 9, 22, 32, 42, 43, 44}));
        // After an operation: EMV keys stay when it finished, go otherwise.
        fill();
        QD_dev_rba_op_done(h, QD_OP_DONE_FINISHED);
        EXPECT_EQ(keys(), partial);
        // Each of these reasons must act like the full clear. The state is filled again every
        // time, because after one full clear a second that did nothing would pass unnoticed.
        for (int reason : {1, 2, 3}) {
            fill();
            QD_dev_rba_op_done(h, reason);
            EXPECT_EQ(keys(), full) << reason;
        }
    });
}

// The kernel version chooses the table and the model chooses how many of its rows are given: for
// 526 and 538 the iUC285 gets the first three only. The ids are compared in order, so moving a row
// changes the result.
TEST_F(RbaCore, KernelConfigurations) {
    struct Case {
        const char *kernel;
        uint32_t model;
        std::vector<std::string> ids; // first column of the rows
    } cases[] = {
        {"526", RBA_MODEL_ISC250, {"3C", "8C", "10C", "1C", "11C"}},
        {"526", RBA_MODEL_IUC285, {"3C", "8C", "10C"}},
        {"538", RBA_MODEL_IPP350, {"4C", "6C", "19C", "3C", "1C", "7C"}},
        {"538", RBA_MODEL_IUC285, {"4C", "6C", "19C"}},
        {"467", RBA_MODEL_IUC285, {"1C", "2C", "6C", "11C"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.kernel) + " " + std::to_string(c.model));
        run([&] {
            Q_hash_dict_insert(h->info, "device_kernver", c.kernel);
            d()->model = c.model;
            // The old result is dropped first, so the table read below can only come from this
            // call.
            Q_hash_dict_destroy(h->result_dict);
            h->result_dict = nullptr;
            ASSERT_EQ(QD_dev_rba_loas(h), QD_RESULT_SUCCESS);
            std::string loa = Q_hash_dict_get_def(h->result_dict, "loa", "");
            ASSERT_EQ(loa.rfind("id,termtype,termcaps,addltermcaps,pinbypass\n", 0), 0u) << loa;
            std::vector<std::string> ids;
            // Reading starts after the header line. Each row's id is the text before its first
            // comma, so "1C,22,E0F8C8,F000F0A001,yes" gives "1C".
            size_t pos = loa.find('\n') + 1;
            while (pos < loa.size()) {
                size_t nl = loa.find('\n', pos);
                ASSERT_NE(nl, std::string::npos) << "every row ends with a newline";
                ids.push_back(loa.substr(pos, loa.find(',', pos) - pos));
                pos = nl + 1;
            }
            EXPECT_EQ(ids, c.ids);
        });
    }
    run([&] {
        // The loop leaves its last result on the handle, so this looks at the 467 table for the
        // iUC285 and checks one row in all its columns.
        EXPECT_NE(std::string(Q_hash_dict_get(h->result_dict, "loa")).find("1C,22,E0F8C8,F000F0A001,yes\n"),
                  std::string::npos);
    });
    // Through the framework: an unknown kernel is refused with its text.
    Q_hash_dict_insert(h->info, "device_kernver", "999");
    Calls c;
    // The call itself succeeds because the request was taken up. The refusal arrives later,
    // through the callback, with its own code and text.
    ASSERT_EQ(QD_dev_loas(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_DEVICE_UNSUPPORTED);
    EXPECT_EQ(c.at(0).error, "Kernel version is not supported");
}

// Plain items go in as base64 with no mark. Encrypted ones are set between marks that name their
// type: ":" for account, "!" for track2, "#" for service_code and "$" for expdate. An account that
// has a masked form is written with that, so "4111" gives ":NDExMQ==:". "true", "1" and "yes"
// count as encrypted, and "false", "no" or no entry as plain. An encrypted item of another type,
// such as cvv, refuses the whole list.
TEST_F(RbaCore, EnhancedMacData) {
    struct Case {
        const char *json;
        const char *want; // null: refused
    } cases[] = {
        {R"([{"type":"x","data":"AB","encrypted":"false"},
             {"type":"account","data":"4111111111111111","masked":"4111","encrypted":"true"},
             {"type":"x","data":"CD","encrypted":"no"}])",
         "QUI=:NDExMQ==:Q0Q="},
        {R"([{"type":"track2","data":"T2","encrypted":"true"},{"type":"service_code","data":"101","encrypted":"1"},
             {"type":"expdate","data":"2512","encrypted":"yes"}])",
         "!VDI=!#MTAx#$MjUxMg==$"},
        {R"([{"type":"x","data":"plain"}])", "cGxhaW4="},
        {R"([{"type":"cvv","data":"123","encrypted":"true"}])", nullptr},
        {R"({"type":"account"})", nullptr},
        {"not json", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        char *out = nullptr;
        bool ok = QD_dev_rba_mac_data(c.json, &out);
        EXPECT_EQ(ok, c.want != nullptr);
        // The text is read only when one was expected and the call succeeded, so a wrong refusal
        // is reported by the check above instead of comparing a null pointer.
        if (c.want != nullptr && ok) {
            EXPECT_STREQ(out, c.want);
        }
        Q_free(out);
    }
}

// A byte below 0x20 is sent as 0xFF followed by the byte plus 0x20, so 0x1C becomes FF 3C, and
// 0xFF itself is doubled. This keeps control bytes such as STX, ETX and the field separator out of
// the data. The other bytes pass unchanged, and the seven bytes here grow to eleven.
TEST_F(RbaCore, EightBitEscapes) {
    const uint8_t in[] = {0x00, 0x1C, 0x1F, 0x20, 0x41, 0xFE, 0xFF};
    Q_parser_t *p = QD_dev_rba_encode_8bit(in, sizeof in);
    std::string got(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
    Q_parser_destroy(p);
    EXPECT_EQ(got, std::string("\xFF\x20\xFF\x3C\xFF\x3F\x20\x41\xFE\xFF\xFF", 11));
}

// Uploads over link kind and firmware, with the UPP column where the two
// dialects differ.
TEST_F(RbaCore, UploadBlocks) {
    // dev_type keeps its default here, so the RBA column of the table is the one that runs.
    upload_blocks();
}

// The sequence field has two digits and 00 is not used after a wrap: block 99 is followed by 01.
TEST_F(RbaCore, UploadSequenceWrapsAfter99) {
    QD_t *serial = make(QD_CONN_SERIAL, "/dev/null");
    // A serial link with firmware below 160003 gets blocks of 247 bytes, small enough to pass 99
    // blocks with a short file.
    d(serial)->fw = 150000;
    // 240 bytes fill the first block and 101 more blocks of 247 follow, 25187 bytes in all. An 'E'
    // needs no escape, so the count comes out at exactly 102 blocks.
    std::string data((247 - 7) + 247 * 101, 'E'); // "BIG.BIN" takes 7 bytes of the first block
    run(
        [&] {
            QD_dev_rba_prepare_file_upload_data(serial, reinterpret_cast<const uint8_t *>(data.data()),
                                                data.size(), "big.bin");
        },
        serial);
    std::vector<std::string> msgs = drain(serial, [&] { return QD_dev_rba_add_file_upload_message(serial); });
    ASSERT_EQ(msgs.size(), 102u);
    EXPECT_EQ(parse_block(msgs[98]).seq, "99");
    EXPECT_EQ(parse_block(msgs[99]).seq, "01");
    EXPECT_EQ(parse_block(msgs[100]).seq, "02");
    EXPECT_EQ(parse_block(msgs[101]).flag, '3');
}

TEST_F(RbaCore, PrintPieces) {
    // The helper switches can_run_trans on by itself, as printing is refused without it, and drops
    // the flow so that the pieces can be pulled straight from the builder. 2000 bytes come out as
    // '1' with 1015 bytes and '3' with 985.
    print_pieces();
}

} // namespace

namespace {

// ---- the link trace ----

std::string stars(size_t n) {
    // A masked value has as many stars as it had characters, so the trace still shows the true
    // length of each field.
    return std::string(n, '*');
}

// What the trace shows of each message: the secret bodies and the card-data
// items of a chip data set masked, separators and everything else as sent,
// however the bytes are cut into reads.
TEST_F(RbaCore, TraceMasksSecretsByMessage) {
    // Framing bytes are kept as separate strings because a hex escape takes in every hex digit
    // after it: "\x02" written directly before "23." would be read as one longer escape.
    const std::string S = "\x02", E = "\x03", F = "\x1c", G = "\x1d";
    const std::string track1 = "%B4761739001010010^CARD/TEST^25121010000000000?";
    const std::string track2 = ";4761739001010010=25121010000000000?";
    // In card, PIN, key and security code messages everything after the id is masked, including
    // the status digit, hence the 1 added to the track sizes. In a chip data set only the value of
    // certain tags is: "T5A:08:h" stays and its 16 digits become stars, while the amount in T9F02
    // stays readable. The host's answer in 33.04 is shown whole.
    const struct {
        const char *what;
        std::string sent, shown;
    } cases[] = {
        {"card read", S + "23.0" + track1 + F + track2 + F + E + "L",
         S + "23." + stars(1 + track1.size()) + F + stars(track2.size()) + F + E + "L"},
        {"On-Guard card read", S + "87.0" + track2 + E + "L", S + "87." + stars(1 + track2.size()) + E + "L"},
        {"PIN block and KSN", S + "31.01234567890ABCDEFFFFF9876543210E00001" + E + "L",
         S + "31." + stars(37) + E + "L"},
        {"PIN request names the account", S + "31.D*14" + F + "4761739001010010" + F + "PIN.K3Z" + E + "L",
         S + "31." + stars(4) + F + stars(16) + F + stars(7) + E + "L"},
        {"keyed security code", S + "21.0123" + E + "L", S + "21." + stars(4) + E + "L"},
        {"MAC key and data", S + "80.010123456789ABCDEFZGF0YQ==" + E + "L", S + "80." + stars(26) + E + "L"},
        {"chip data set",
         S + "33.02.0000" + F + "T5A:08:h4761739001010010" + F + "T9F02:06:h000000001000" + F +
             "T57:11:h4761739001010010D25122010000000000" + F + "D1003:01:aA" + F +
             "T99:08:h1234567890ABCDEF" + F + "T5F20:09:aCARD/TEST" + F +
             "DFF1F:17:a;476173******0010=2512?" + E + "L",
         S + "33.02.0000" + F + "T5A:08:h" + stars(16) + F + "T9F02:06:h000000001000" + F + "T57:11:h" +
             stars(34) + F + "D1003:01:aA" + F + "T99:08:h" + stars(16) + F + "T5F20:09:a" + stars(9) + F +
             "DFF1F:17:a" + stars(23) + E + "L"},
        {"host answer to the chip",
         S + "33.04.0000" + F + "T8A:02:h3030" + F + "T91:0A:h0102030405060708090A" + E,
         S + "33.04.0000" + F + "T8A:02:h3030" + F + "T91:0A:h0102030405060708090A" + E},
        {"other messages and bytes between frames",
         "\x06" + S + "07." + E + "L\x06" + S + "60.14" + G + "3" + G + "LOAD1" + E + "L",
         "\x06" + S + "07." + E + "L\x06" + S + "60.14" + G + "3" + G + "LOAD1" + E + "L"},
    };
    for (const auto &c : cases) {
        // Every message is fed whole, byte by byte and in fives. In fives the id "33.02." is split
        // between the first two reads, so the scanner has to remember where it stands in the
        // message.
        for (size_t piece : {c.sent.size(), size_t{1}, size_t{5}}) {
            // One zeroed scan state serves a whole run and is handed to each call. Starting it
            // anew for every piece would lose the message id and leave the rest of a secret
            // unmasked.
            QD_rba_trace_scan_t scan{};
            std::string shown = c.sent;
            for (size_t at = 0; at < shown.size(); at += piece) {
                // Masking overwrites the buffer in place and never changes its length. The minimum
                // keeps the last, shorter piece inside the string.
                QD_dev_rba_trace_mask(&scan, reinterpret_cast<uint8_t *>(shown.data()) + at,
                                      std::min(piece, shown.size() - at));
            }
            EXPECT_EQ(shown, c.shown) << c.what << " in pieces of " << piece;
        }
    }

    // On the handle: the dump shows the masked bytes, and while a key
    // package crosses the link only the sizes.
    ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
    const std::string pin = S + "31.01234567890ABCDEF" + E + "L";
    run([&] {
        QD_dev_rba_trace(h, 1, reinterpret_cast<const uint8_t *>(pin.data()), pin.size());
        // While this label is set, the trace gives only the byte count and the label itself.
        d()->hide_io = "key package";
        // The literal is split so that the "62" does not become part of the hex escape. The size
        // of 11 covers STX, the nine characters and the literal's closing zero.
        QD_dev_rba_trace(h, 2,
                         reinterpret_cast<const uint8_t *>("\x02"
                                                           "62.SECRET"),
                         11);
        // The label is cleared again so that later traffic on this handle is dumped as usual.
        d()->hide_io = nullptr;
    });
    // The returned text belongs to the caller and is freed once copied. A null becomes an empty
    // string, so the checks below fail with a message instead of a crash.
    char *text = QD_dev_logging_get_buffer(h);
    std::string lg = text != nullptr ? text : "";
    Q_free(text);
    EXPECT_NE(lg.find("READ:"), std::string::npos) << lg;
    EXPECT_NE(lg.find("WRITE: 11 bytes (key package, not shown)"), std::string::npos) << lg;
    EXPECT_FALSE(rbat::log_shows(lg, "1234567890ABCDEF")) << lg;
    EXPECT_FALSE(rbat::log_shows(lg, "SECRET")) << lg;
    // The message id stays readable in front of the stars, so a reader of the log can still tell
    // which message passed.
    EXPECT_TRUE(rbat::log_shows(lg, "31.*****")) << lg;
}

} // namespace
