// The EPE driver's face to the framework without a terminal: every slot's
// refusals in their order, the keys each stores and the flow it leaves,
// the slots that answer at once, and where an upload goes.
#include "epe_fixture.h"
#include "support/image_test_util.h"

#include <corlane/list.h>

#include <functional>

using namespace epet;

namespace {

using Slot = std::function<QD_result_t(QD_t *)>;

// One row per driver slot. The call takes only the handle, so slots with further arguments are
// wrapped in lambdas that fix them.
struct SlotCase {
    const char *name;
    Slot call;
    bool refused_in_trans; // CANNOTRUN while key 1 is set
    bool clears_all;       // else keys 1-13 survive
    const char *flow;
};

// The caller owns the returned list and has to destroy it.
Q_list_u64_t *amounts() {
    Q_list_u64_t *l = Q_list_u64_create();
    Q_list_u64_add(l, 500);
    return l;
}

std::vector<SlotCase> slot_cases() {
    // Static because the captureless lambdas below use it after this function has returned. They
    // pass length 7, which leaves out the literal's closing NUL.
    static const uint8_t text[] = "RECEIPT";
    // Four slots share the flow "payment/start"; what tells them apart is the keys they store,
    // which KeysEachSlotStores checks.
    return {
        {"open", QD_dev_epe_open, false, true, "open"},
        {"open_ipclient", QD_dev_epe_open_ipclient, false, true, "Open IP Client"},
        {"heartbeat", QD_dev_epe_heartbeat, false, true, "Heartbeat"},
        {"close", QD_dev_epe_close, false, false, "reset"},
        {"reset_state", QD_dev_epe_reset_state, false, false, "reset"},
        {"reboot", QD_dev_epe_reboot, false, true, "reboot"},
        {"payment_start", [](QD_t *h) { return QD_dev_epe_payment_start(h, 1, 100, false, 7, 0); }, false,
         true, "payment/start"},
        {"payment_begin", [](QD_t *h) { return QD_dev_epe_payment_begin(h, 1, 100, 7); }, false, true,
         "payment/start"},
        {"nonfinancial_swipe", QD_dev_epe_nonfinancial_swipe, false, true, "payment/start"},
        {"keyed", [](QD_t *h) { return QD_dev_epe_keyed(h, 1, 100, 0); }, false, true, "payment/start"},
        {"signature", QD_dev_epe_signature, false, true, "payment/signature"},
        {"load", [](QD_t *h) { return QD_dev_epe_load(h, true); }, false, false, "load"},
        {"pin", [](QD_t *h) { return QD_dev_epe_pin(h, "4111", 1); }, true, true, "payment/pin"},
        {"input", [](QD_t *h) { return QD_dev_epe_input(h, 1); }, true, true, "input"},
        {"cardclass", [](QD_t *h) { return QD_dev_epe_cardclass(h, 3); }, true, true, "card class selection"},
        {"select_amount",
         [](QD_t *h) {
             Q_list_u64_t *l = amounts();
             // The result is held so that the list is freed on each outcome, the null handle
             // refusal included.
             QD_result_t r = QD_dev_epe_select_amount(h, 1, 1, 100, l, false);
             Q_list_u64_destroy(l);
             return r;
         },
         true, true, "amount selection"},
        {"select_list",
         [](QD_t *h) {
             Q_list_str_t *l = Q_list_str_create(0);
             Q_list_str_add(l, "one");
             QD_result_t r = QD_dev_epe_select_list(h, "Pick", l);
             Q_list_str_destroy(l);
             return r;
         },
         true, true, "list selection"},
        {"confirm", [](QD_t *h) { return QD_dev_epe_confirm(h, "Sure?", "long", 1, 100); }, true, true,
         "request user confirmation"},
        {"display_string", [](QD_t *h) { return QD_dev_epe_display_string(h, "Hello"); }, true, false,
         "display message"},
        {"upload_file", [](QD_t *h) { return QD_dev_epe_upload_file(h, text, 7, "logo.png"); }, true, false,
         "upload file"},
        {"print", [](QD_t *h) { return QD_dev_epe_print(h, text, 7); }, true, true, "print receipt"},
        {"set_datetime", [](QD_t *h) { return QD_dev_epe_set_datetime(h, 1700000000); }, true, true,
         "set date/time"},
        {"get_credentials", QD_dev_epe_get_credentials, true, true, "get credentials"},
    };
}

class EpeCore : public EpeTest {};

// Each slot is called three times: with no handle, inside a transaction and outside one. A slot
// added to the driver needs a row in slot_cases() to be covered.
TEST_F(EpeCore, EverySlotRefusesANullHandleAndATransactionInItsOrder) {
    for (const SlotCase &c : slot_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(nullptr), QD_RESULT_INVALIDUSE);
        on_loop(h, [&] {
            reset();
            Q_hash_multi_u64_insert_bool(st(), EPE_IN_TRANSACTION, true);
            // Key 13 is the last one a partial clear keeps, and the menu index goes in either kind
            // of clear. Together they show whether the slot cleared nothing, a part or everything.
            Q_hash_multi_u64_insert_uint(st(), 13, 1);
            Q_hash_multi_u64_insert_uint(st(), EPE_MENU_INDEX, 2);
            QD_result_t r = c.call(h);
            if (c.refused_in_trans) {
                // Refused before anything is cleared.
                EXPECT_EQ(r, QD_RESULT_CANNOTRUN);
                EXPECT_TRUE(Q_hash_multi_u64_has(st(), EPE_MENU_INDEX));
                EXPECT_TRUE(Q_hash_multi_u64_has(st(), 13));
                EXPECT_EQ(flow(), "");
                // Leaves only this lambda, so a refusing slot still goes through the check outside
                // a transaction below.
                return;
            }
            EXPECT_EQ(r, QD_RESULT_SUCCESS);
            EXPECT_FALSE(Q_hash_multi_u64_has(st(), EPE_MENU_INDEX));
            // For a slot such as close, which clears in part, key 13 must still be there; for open
            // it must be gone.
            EXPECT_EQ(Q_hash_multi_u64_has(st(), 13), !c.clears_all);
            EXPECT_EQ(flow(), c.flow);
        });
        // Outside a transaction every slot starts its flow.
        on_loop(h, [&] {
            // The in-transaction key set above must be gone by now, or the refusing slots would
            // answer CANNOTRUN again.
            reset();
            EXPECT_EQ(c.call(h), QD_RESULT_SUCCESS);
            EXPECT_EQ(flow(), c.flow);
        });
    }
}

// One refused call with its result code. No row may leave a flow behind, whichever side of the
// clearing the refusal falls on.
struct BadCase {
    const char *name;
    Slot call;
    QD_result_t code;
    const char *log;    // logged text, "" for none
    bool cleared_first; // the argument keys were cleared before the refusal
};

TEST_F(EpeCore, BadArgumentsAreRefusedBeforeOrAfterClearingAsEachSlotSays) {
    // Four NUL bytes serve as print data whose text is empty before its first NUL, and as a valid
    // pointer for the upload that lacks a name.
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    const BadCase cases[] = {
        {"input 6", [](QD_t *h) { return QD_dev_epe_input(h, 6); }, QD_RESULT_INVALIDUSE,
         "Invalid input type", true},
        {"input 0", [](QD_t *h) { return QD_dev_epe_input(h, 0); }, QD_RESULT_INVALIDUSE,
         "Invalid input type", true},
        {"amount list empty, no other",
         [](QD_t *h) { return QD_dev_epe_select_amount(h, 1, 1, 100, nullptr, false); }, QD_RESULT_INVALIDUSE,
         "Merchant does not support amount entry", true},
        {"print all NUL", [](QD_t *h) { return QD_dev_epe_print(h, zeros, sizeof zeros); },
         QD_RESULT_CANNOTRUN, "No text to print", false},
        {"print length without data", [](QD_t *h) { return QD_dev_epe_print(h, nullptr, 3); },
         QD_RESULT_INVALIDUSE, "", false},
        {"confirm empty", [](QD_t *h) { return QD_dev_epe_confirm(h, "", "x", 1, 1); }, QD_RESULT_INVALIDUSE,
         "", false},
        {"upload no name", [](QD_t *h) { return QD_dev_epe_upload_file(h, zeros, 4, ""); },
         QD_RESULT_INVALIDUSE, "", false},
        {"upload length without data", [](QD_t *h) { return QD_dev_epe_upload_file(h, nullptr, 4, "a.txt"); },
         QD_RESULT_INVALIDUSE, "", false},
        {"pin master/session", [](QD_t *h) { return QD_dev_epe_pin(h, "4111", 2); },
         QD_RESULT_FUNCNOTSUPPORTED, "", false},
        {"payment complete outside a transaction",
         [](QD_t *h) { return QD_dev_epe_payment_complete(h, "", false); }, QD_RESULT_CANNOTRUN, "", false},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.name);
        on_loop(h, [&] {
            reset();
            // The log is emptied around the log() call so that the lookup below sees this case's
            // text. Both input rows expect the same message, so a leftover from the first would
            // hide a missing one in the second.
            log_.clear();
            log();
            log_.clear();
            // A marker key: it survives a refusal made before the clearing and disappears when the
            // slot clears first and checks its argument afterwards.
            Q_hash_multi_u64_insert_uint(st(), EPE_MENU_INDEX, 2);
            EXPECT_EQ(c.call(h), c.code);
            EXPECT_EQ(flow(), "");
            EXPECT_EQ(Q_hash_multi_u64_has(st(), EPE_MENU_INDEX), !c.cleared_first);
            // An empty text skips the lookup; it does not assert that the log is empty.
            if (*c.log != '\0') {
                EXPECT_NE(log().find(c.log), std::string::npos) << log();
            }
        });
    }
}

TEST_F(EpeCore, KeysEachSlotStores) {
    // A failed ASSERT in here returns from the lambda only, which skips the remaining steps; they
    // build on one another's state.
    on_loop(h, [&] {
        uint64_t v = 0;
        auto get = [&](uint64_t key) {
            // The preset value keeps a failed lookup from passing as the previous key's number, or
            // as the 0 expected for some keys.
            v = 12345678;
            Q_hash_multi_u64_get_uint(st(), key, &v);
            return v;
        };
        reset();
        ASSERT_EQ(QD_dev_epe_payment_start(h, 2, 1234, true, 6, 30000), QD_RESULT_SUCCESS);
        EXPECT_EQ(get(EPE_TRANTYPE), 2u);
        EXPECT_EQ(get(EPE_AMOUNT), 1234u);
        EXPECT_EQ(get(EPE_INTERFACES), 6u);
        EXPECT_EQ(get(EPE_TIMEOUT_MS), 30000u);
        // No timeout key for a negative timeout.
        ASSERT_EQ(QD_dev_epe_payment_start(h, 2, 1234, true, 6, -1), QD_RESULT_SUCCESS);
        // The start before this one stored 30000, so the missing key shows both that the old value
        // was cleared and that -1 was not written.
        EXPECT_FALSE(Q_hash_multi_u64_has(st(), EPE_TIMEOUT_MS));
        ASSERT_EQ(QD_dev_epe_nonfinancial_swipe(h), QD_RESULT_SUCCESS);
        // A non-financial swipe runs as an ordinary payment start with fixed values: transaction
        // type 9, amount 0, interfaces 1.
        EXPECT_EQ(get(EPE_TRANTYPE), 9u);
        EXPECT_EQ(get(EPE_AMOUNT), 0u);
        EXPECT_EQ(get(EPE_INTERFACES), 1u);
        // Preset to the opposite of the expected value, so the check fails unless the stored false
        // is really read.
        bool quick = true;
        EXPECT_TRUE(Q_hash_multi_u64_get_bool(st(), EPE_QUICK_REMOVE, &quick));
        EXPECT_FALSE(quick);
        // Keyed entry asking for the ZIP code also sets the input kind.
        ASSERT_EQ(QD_dev_epe_keyed(h, 1, 100, 4), QD_RESULT_SUCCESS);
        EXPECT_EQ(get(EPE_KEYED_VERIFY), 4u);
        EXPECT_EQ(get(EPE_INPUT_KIND), 3u);
        ASSERT_EQ(QD_dev_epe_keyed(h, 1, 100, 1), QD_RESULT_SUCCESS);
        // Verify value 1 sets no input kind, and the 3 left by the call before must have been
        // cleared.
        EXPECT_FALSE(Q_hash_multi_u64_has(st(), EPE_INPUT_KIND));
        // Input kinds 1-5 become the terminal's 1, 2, 3, 7, 6.
        const uint64_t kinds[] = {1, 2, 3, 7, 6};
        for (int t = 1; t <= 5; ++t) {
            ASSERT_EQ(QD_dev_epe_input(h, t), QD_RESULT_SUCCESS);
            EXPECT_EQ(get(EPE_INPUT_KIND), kinds[t - 1]) << t;
        }
        // Payment complete keeps the transaction keys.
        Q_hash_multi_u64_insert_bool(st(), EPE_IN_TRANSACTION, true);
        // The transaction key set above is required, since payment complete answers CANNOTRUN
        // without it. The amount stands for the data of the running payment that has to survive
        // the call.
        Q_hash_multi_u64_insert_uint(st(), EPE_AMOUNT, 555);
        ASSERT_EQ(QD_dev_epe_payment_complete(h, "9F0206000000000555", true), QD_RESULT_SUCCESS);
        EXPECT_EQ(get(EPE_AMOUNT), 555u);
        // The ICC data is kept as the hex text passed in, here tag 9F02, length 06 and the amount
        // 000000000555.
        EXPECT_STREQ(Q_hash_multi_u64_get_str_direct(st(), EPE_ICC), "9F0206000000000555");
        // A display keeps the last six lines.
        Q_hash_multi_u64_clear(st());
        // The state is emptied first because a display is refused while the transaction key is
        // set. Of the eight lines the first two drop out, and each CR LF counts as one line break.
        ASSERT_EQ(QD_dev_epe_display_string(h, "1\r\n2\r\n3\n4\n5\n6\n7\n8"), QD_RESULT_SUCCESS);
        EXPECT_STREQ(Q_hash_multi_u64_get_str_direct(st(), EPE_TEXT), "3\n4\n5\n6\n7\n8");
        // Print stores the text up to its first NUL.
        static const uint8_t p[] = {'a', 'b', 0, 'c'};
        ASSERT_EQ(QD_dev_epe_print(h, p, sizeof p), QD_RESULT_SUCCESS);
        EXPECT_STREQ(Q_hash_multi_u64_get_str_direct(st(), EPE_PRINT_TEXT), "ab");
        // The stored length is that of the text, 2, not the 4 bytes passed in.
        EXPECT_EQ(get(EPE_PRINT_LEN), 2u);
    });
}

// Fixes the boundary between the two kinds of clear that the slots depend on. A new state key gets
// its lifetime from its number: below 14 it outlives a partial clear, from 14 to 35 it does not.
TEST_F(EpeCore, ClearingAllOrPartOfTheState) {
    on_loop(h, [&] {
        for (bool all : {true, false}) {
            // The keys are filled again on each pass, since the full clear of the first pass
            // removed nearly all of them.
            for (uint64_t k = 1; k <= 36; ++k) {
                Q_hash_multi_u64_insert_uint(st(), k, k);
            }
            QD_epe_clear_state(h, all);
            for (uint64_t k = 1; k <= 36; ++k) {
                // Key 36 survives both kinds. A full clear leaves it alone in the table; a partial
                // one leaves 1-13 and 36.
                bool kept = k == 36 || (!all && k < 14);
                EXPECT_EQ(Q_hash_multi_u64_has(st(), k), kept) << k << (all ? " all" : " partial");
            }
        }
        // op_done clears partially.
        Q_hash_multi_u64_insert_uint(st(), 2, 1);
        // Key 14 is the first one a partial clear removes, so an off-by-one at the boundary shows
        // here.
        Q_hash_multi_u64_insert_uint(st(), 14, 1);
        QD_dev_epe_op_done(h, 0);
        EXPECT_TRUE(Q_hash_multi_u64_has(st(), 2));
        EXPECT_FALSE(Q_hash_multi_u64_has(st(), 14));
    });
    EXPECT_NE(log().find("Clearing epe state data: Partial"), std::string::npos);
}

// These slots put their answer into the result dictionary, or return it, during the call itself,
// so it can be read on the next line without a terminal exchange.
TEST_F(EpeCore, SlotsThatAnswerAtOnce) {
    on_loop(h, [&] {
        // Models 1 and 2 differ in the single bit 0x100000; the other models tried have no
        // capabilities at all.
        const std::pair<int, uint32_t> caps[] = {{1, 0x1FFF387u}, {2, 0x1EFF387u}, {0, 0}, {3, 0}};
        for (auto [model, want] : caps) {
            d()->model = model;
            EXPECT_EQ(QD_dev_epe_caps(h), want) << model;
        }
        reset();
        ASSERT_EQ(QD_dev_epe_loas(h), QD_RESULT_SUCCESS);
        EXPECT_EQ(result("loa"), "id,termtype,termcaps,addltermcaps,pinbypass\n"
                                 "1C,22,E0F8C8,F000F0A001,yes\n"
                                 "3C,22,E008C8,6000F0A001,yes\n"
                                 "4C,22,E028C8,F000F0A001,yes\n");
        ASSERT_EQ(QD_dev_epe_get_loadid(h), QD_RESULT_SUCCESS);
        // With no load id known the call still succeeds and the key must be present with an empty
        // value, which a comparison with "" alone might not tell from a missing key.
        EXPECT_TRUE(Q_hash_dict_has(h->result_dict, "loadid"));
        EXPECT_EQ(result("loadid"), "");
        // The answers come from the handle's info dictionary, so filling it here stands in for
        // what a terminal would have reported.
        Q_hash_dict_insert(h->info, "loadid", "L42");
        Q_hash_dict_insert(h->info, "serial", "EPE00001");
        ASSERT_EQ(QD_dev_epe_get_loadid(h), QD_RESULT_SUCCESS);
        EXPECT_EQ(result("loadid"), "L42");
        ASSERT_EQ(QD_dev_epe_info(h), QD_RESULT_SUCCESS);
        EXPECT_EQ(h->result, QD_RESULT_SUCCESS);
        EXPECT_EQ(result("serial"), "EPE00001");
        // The info call also leaves the reset flow behind, although its answer is already
        // complete.
        EXPECT_EQ(flow(), "reset");
        // Headers of the connection: host and port of the location.
        EXPECT_STREQ(Q_hash_dict_get(d()->headers, "host"), "term:1");
        EXPECT_STREQ(Q_hash_dict_get(d()->headers, "connection"), "Keep-Alive");
        EXPECT_STREQ(Q_hash_dict_get(d()->headers, "accept-encoding"), "identity");
    });
}

TEST_F(EpeCore, HostHeaderDefaults) {
    // Port 0 becomes 80 and an empty host becomes localhost; ":0" needs both defaults.
    const std::pair<const char *, const char *> cases[] = {
        {"10.1.2.3:8080", "10.1.2.3:8080"}, {"10.1.2.3:0", "10.1.2.3:80"}, {":0", "localhost:80"}};
    for (const auto &c : cases) {
        on_loop(h, [&] {
            h->location = c.first;
            // Setting up again rebuilds the headers from the new location, so the Host value of
            // the previous case must be replaced.
            ASSERT_EQ(QD_dev_epe_setup_io(h, nullptr), QD_RESULT_SUCCESS);
            EXPECT_STREQ(Q_hash_dict_get(d()->headers, "Host"), c.second) << c.first;
        });
    }
}

TEST_F(EpeCore, PoleTextKeepsTheLastSixLines) {
    on_loop(h, [&] {
        ASSERT_EQ(QD_dev_epe_update_pole(h, "1\n2\n3\n4\n5\n6\n7"), QD_RESULT_SUCCESS);
        EXPECT_STREQ(Q_hash_multi_u64_get_str_direct(st(), EPE_POLE_TEXT), "2\n3\n4\n5\n6\n7");
        // New text is appended to what the pole already shows: 2 to 7 plus 8 and 9 are eight
        // lines, and the cut to six leaves 4 to 9.
        ASSERT_EQ(QD_dev_epe_update_pole(h, "8\r\n9"), QD_RESULT_SUCCESS);
        EXPECT_STREQ(Q_hash_multi_u64_get_str_direct(st(), EPE_POLE_TEXT), "4\n5\n6\n7\n8\n9");
        bool active = false;
        EXPECT_TRUE(Q_hash_multi_u64_get_bool(st(), EPE_POLE_ACTIVE, &active));
        EXPECT_TRUE(active);
        Q_hash_multi_u64_insert_str(st(), EPE_TEXT, "x");
        // Empty text wipes the pole. It also removes the display text stored just above, and the
        // active key stays in the table as false instead of being removed.
        ASSERT_EQ(QD_dev_epe_update_pole(h, ""), QD_RESULT_SUCCESS);
        EXPECT_FALSE(Q_hash_multi_u64_has(st(), EPE_POLE_TEXT));
        EXPECT_FALSE(Q_hash_multi_u64_has(st(), EPE_TEXT));
        EXPECT_TRUE(Q_hash_multi_u64_get_bool(st(), EPE_POLE_ACTIVE, &active));
        EXPECT_FALSE(active);
        // Pole updates only change state; none of them may start a flow.
        EXPECT_EQ(flow(), "");
    });
    EXPECT_EQ(QD_dev_epe_update_pole(nullptr, "x"), QD_RESULT_INVALIDUSE);
}

// Archives as Python's tarfile writes them, one per list of member names
// (one interpreter for all of them).
std::vector<testutil::Bytes> make_tars(const testutil::TempDir &tmp,
                                       const std::vector<std::vector<std::string>> &sets) {
    // Builds the Python list literals by plain quoting, so a member name must not contain a quote
    // or a backslash. The trailing commas are valid Python.
    std::string lists;
    for (const auto &names : sets) {
        lists += "[";
        for (const std::string &n : names) {
            lists += "'" + n + "',";
        }
        lists += "],";
    }
    // Archive k is written to k.tar in the directory given as the argument. The member size has to
    // be set by hand, because TarInfo starts at 0 and addfile would then store no data.
    std::string script = "import tarfile,io,sys\n"
                         "for k,names in enumerate([" +
                         lists +
                         "]):\n"
                         "    t=tarfile.open('%s/%d.tar'%(sys.argv[1],k),'w')\n"
                         "    for n in names:\n"
                         "        d=b'<x/>'\n"
                         "        i=tarfile.TarInfo(n); i.size=len(d); t.addfile(i, io.BytesIO(d))\n"
                         "    t.close()\n";
    testutil::write_file(tmp / "mk.py", script.data(), script.size());
    std::string out;
    // EXPECT and not ASSERT, since gtest's fatal checks cannot be used in a function that returns
    // a value.
    EXPECT_EQ(testutil::run("python3 " + testutil::q(tmp / "mk.py") + " " + testutil::q(tmp.path()), &out), 0)
        << out;
    std::vector<testutil::Bytes> tars;
    // Read back by index, so that tars[k] belongs to sets[k].
    for (size_t k = 0; k < sets.size(); ++k) {
        tars.push_back(testutil::read_file(tmp / (std::to_string(k) + ".tar")));
    }
    return tars;
}

TEST_F(EpeCore, UploadsGoToTheirFlowAndPath) {
    REQUIRE_TOOL("python3");
    testutil::TempDir tmp;
    struct TarCase {
        std::vector<std::string> names;
        const char *flow;
    };
    // An archive counts as a white list when it holds nothing but the white list and, optionally,
    // its signature, in any letter case. One further member, even WhiteList.xml.bak, makes it a
    // package.
    const TarCase tars[] = {
        {{"WhiteList.xml", "WhiteList.xml.sig"}, "upload whitelist"},
        {{"whitelist.XML"}, "upload whitelist"},
        {{"WhiteList.xml", "WhiteList.xml.sig", "other.txt"}, "upload package"},
        {{"WhiteList.xml", "WhiteList.xml.sig", "WhiteList.xml.bak"}, "upload package"},
        {{"app.bin"}, "upload package"},
    };
    std::vector<std::vector<std::string>> sets;
    for (const TarCase &c : tars) {
        sets.push_back(c.names);
    }
    // One more archive, without a row in tars, is made for the damaged package test further down.
    sets.push_back({"app.bin"});
    std::vector<testutil::Bytes> made = make_tars(tmp, sets);
    ASSERT_EQ(made.size(), sets.size());
    // Stops one short of the end: the last set has no expected flow, and tars[k] would run past
    // its array.
    for (size_t k = 0; k + 1 < sets.size(); ++k) {
        const TarCase &c = tars[k];
        const testutil::Bytes &tar = made[k];
        on_loop(h, [&] {
            reset();
            // The upper-case extension must still be recognised as a tar, and the name is stored
            // as given, with no directory put in front.
            ASSERT_EQ(QD_dev_epe_upload_file(h, tar.data(), tar.size(), "pkg.TAR"), QD_RESULT_SUCCESS);
            EXPECT_EQ(flow(), c.flow) << c.names.size();
            EXPECT_STREQ(Q_hash_multi_u64_get_str_direct(st(), EPE_FILE_PATH), "pkg.TAR");
            EXPECT_NE(Q_hash_multi_u64_get_ptr_direct(st(), EPE_TAR), nullptr);
        });
    }
    // A package the tar reader cannot read is refused and nothing runs.
    testutil::Bytes bad = made.back();
    // A tar header is 512 bytes, so this also makes sure that offset 148 exists before it is
    // changed.
    ASSERT_GT(bad.size(), 512u);
    // The checksum is octal text, and XOR with 0x55 turns each octal digit into something else:
    // '0' (0x30) becomes 'e' (0x65).
    bad[148] ^= 0x55; // header checksum
    on_loop(h, [&] {
        reset();
        EXPECT_EQ(QD_dev_epe_upload_file(h, bad.data(), bad.size(), "pkg.tar"), QD_RESULT_PARAMNOTSUPPORTED);
        EXPECT_EQ(h->result, QD_RESULT_PARAMNOTSUPPORTED);
        EXPECT_EQ(result("error"), "can't load package, error reading tar file: 3");
        EXPECT_EQ(flow(), "");
        // The refusal comes before any request, so nothing may have gone out to the terminal.
        EXPECT_EQ(written(), "");
    });
    // Plain files: the application's files directory, white lists always
    // under "pinpad/files/".
    struct FileCase {
        int model;
        bool custom;
        const char *name;
        const char *path;
    };
    // The directory follows the model, Stock62 for 1 and Stock for 2, unless a custom application
    // is set, which uses pinpad. White list names also get their fixed spelling back, whatever
    // case the caller used.
    const FileCase files[] = {
        {1, false, "Welcome.png", "Stock62/files/Welcome.png"},
        {2, false, "Welcome.png", "Stock/files/Welcome.png"},
        {1, true, "logo.png", "pinpad/files/logo.png"},
        {1, false, "whitelist.xml", "pinpad/files/WhiteList.xml"},
        {2, false, "WHITELIST.XML.SIG", "pinpad/files/WhiteList.xml.sig"},
    };
    static const uint8_t body[] = "data";
    for (const FileCase &c : files) {
        on_loop(h, [&] {
            reset();
            d()->model = c.model;
            // Both fields are set on each pass, so the custom application of one row does not
            // carry over to the next.
            d()->custom_app = c.custom;
            // The array has five bytes with its closing NUL; passing 4 uploads just the text, and
            // the stored length must agree.
            ASSERT_EQ(QD_dev_epe_upload_file(h, body, 4, c.name), QD_RESULT_SUCCESS);
            EXPECT_EQ(flow(), "upload file");
            EXPECT_STREQ(Q_hash_multi_u64_get_str_direct(st(), EPE_FILE_PATH), c.path);
            uint64_t len = 0;
            EXPECT_TRUE(Q_hash_multi_u64_get_uint(st(), EPE_FILE_LEN, &len));
            EXPECT_EQ(len, 4u);
        });
    }
}

} // namespace
