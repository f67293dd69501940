// Management tables both dialects run alike: each test program that
// includes this instantiates MgmtBoth with its device type.
#ifndef KESTRIX_RBA_MGMT_SHARED_H
#define KESTRIX_RBA_MGMT_SHARED_H

#include "rba_term_fixture.h"

namespace rbat {

// The device type is the test parameter. The constructor stores it in dev_type because GoogleTest
// runs the constructor before SetUp(), so the fixture already knows the dialect when it sets
// itself up.
class MgmtBoth : public RbaTerm, public ::testing::WithParamInterface<QD_dev_type_t> {
  public:
    MgmtBoth() { dev_type = GetParam(); }
};

// The stored serial number of a swapped terminal differs: DEVICE_SWAPPED
// with both numbers.  A reply that cannot be read makes the driver read
// the terminal again: the same number goes on with the open, another one
// is a swap.
TEST_P(MgmtBoth, SwapCheck) {
    // unreadable decides whether the driver's 61. read fails at the second open, and serial is the
    // number the terminal then has. 12345678 is the number it had at the first open, so the row
    // with that number is the one without a swap.
    struct Case {
        const char *name;
        bool unreadable;
        const char *serial; // the terminal's number at the next open
        QD_result_t want;
    } cases[] = {
        {"unreadable, same terminal", true, "12345678", QD_RESULT_SUCCESS},
        {"swapped", false, "55500011", QD_RESULT_DEVICE_SWAPPED},
        {"unreadable, another terminal", true, "77700022", QD_RESULT_DEVICE_SWAPPED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // The first open gives the driver the serial number it later compares with. It has to be
        // closed again before the terminal changes, since the check belongs to an open.
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
        ASSERT_EQ(close_handle().code, QD_RESULT_SUCCESS);
        // The profile holds the number in two places, and both are changed together so that the
        // terminal gives one consistent answer however it is asked.
        term->edit([&](rba::Profile &p) {
            p.serial = c.serial;
            p.config["4.10"] = c.serial;
        });
        if (c.unreadable) {
            rba::Fault f;
            // The reply carries only a status digit and no value, so there is no serial number to
            // compare.
            f.reply = "61.9";
            term->fault("61", f);
        }
        // Leaves out the first open, whose messages could otherwise satisfy the checks below.
        size_t mark = term->received().size();
        Calls::Call o = open();
        EXPECT_EQ(o.code, c.want) << o.error;
        std::vector<std::string> got = received_from(mark);
        bool reread = false, language = false;
        for (const std::string &m : got) {
            reread = reread || m.substr(0, 3) == "07.";
            language = language || m.substr(0, 3) == "29.";
        }
        // Expected on every row, the plain swap included, so a difference that was read without
        // trouble does not end the open without a 07. request either.
        EXPECT_TRUE(reread);
        if (c.want == QD_RESULT_SUCCESS) {
            EXPECT_TRUE(language) << "the open goes on after the re-read";
        } else {
            EXPECT_EQ(o.error, "Device swapped");
            EXPECT_EQ(value_of(o, "serialnum_previous"), "12345678");
            EXPECT_EQ(value_of(o, "serialnum"), c.serial);
            // A swap ends the open early: the 29. request, which the good row does send, must not
            // follow.
            EXPECT_FALSE(language);
        }
    }
}

// A reset that only gets status messages ends on its op timer instead of
// waiting for ever.
TEST_P(MgmtBoth, StrayStatusDuringResetEndsInTimeout) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    // Emptied only after the open has succeeded. From here on the terminal gives no answer to a
    // reset, and the status message below is all that arrives.
    term->edit([](rba::Profile &p) { p.reset_answer = ""; });
    rba::Fault f;
    f.stray = "33.02.0000" + fs() + fs() + fs() + "R";
    term->fault("00", f);
    Calls c;
    ASSERT_EQ(QD_dev_reset_state(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    // The limit given to settle() has to lie beyond the op timer, or the wait would end before the
    // driver reports its timeout. Were the status message taken for the answer, the code would not
    // be a timeout.
    Calls::Call r = settle(c, 20000);
    EXPECT_EQ(r.code, QD_RESULT_TIMEOUT);
}

// What the identity replies decide at the first open, with the UPP column
// where the dialects differ (version texts, their errors, encryption names).
TEST_P(MgmtBoth, IdentityReplies) {
    // encryption stays null where the open is to fail, and driver_encryption is then not looked at
    // either.
    struct Expect {
        QD_result_t code;
        const char *error;
        const char *encryption; // nullptr: not looked at
        uint32_t driver_encryption;
    };
    // edit also gets the dialect, since a model or version that one refuses needs a different text
    // for the other. Versions appear in the errors as one number, major * 10000 + minor * 100 +
    // patch: "0900" becomes 90000 and "5.3.9" becomes 50309. The value 19 for 91.1 is refused by
    // RBA but accepted by UPP.
    struct Case {
        const char *name;
        std::function<void(rba::Profile &, bool upp)> edit;
        Expect rba;
        Expect upp;
    } cases[] = {
        {"Ferrolatch",
         [](rba::Profile &p, bool) { p.config["91.1"] = "7"; },
         {QD_RESULT_SUCCESS, "", "Ferrolatch", 2},
         {QD_RESULT_SUCCESS, "", "Ferrolatch", 2}},
        {"On-Guard",
         [](rba::Profile &p, bool) { p.config["91.1"] = "2"; },
         {QD_RESULT_SUCCESS, "", "On-Guard", 4},
         {QD_RESULT_SUCCESS, "", "On-Guard FPE", 4}},
        {"On-Guard SDE",
         [](rba::Profile &p, bool) { p.config["91.1"] = "19"; },
         {QD_RESULT_DEVICE_ERROR, "Unsupported encryption type (19): Unknown", nullptr, 0},
         {QD_RESULT_SUCCESS, "", "On-Guard SDE", 6}},
        {"TDESDUKPT",
         [](rba::Profile &p, bool) { p.config["91.1"] = "11"; },
         {QD_RESULT_SUCCESS, "", "TDESDUKPT", 5},
         {QD_RESULT_SUCCESS, "", "TDESDUKPT", 5}},
        {"EPS",
         [](rba::Profile &p, bool) { p.config["91.1"] = "3"; },
         {QD_RESULT_DEVICE_ERROR, "Unsupported encryption type (3): EPS", nullptr, 0},
         {QD_RESULT_DEVICE_ERROR, "Unsupported encryption type (3): EPS", nullptr, 0}},
        {"model",
         [](rba::Profile &p, bool upp) { p.model = upp ? "iSC250" : "L5000"; },
         {QD_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model: 'L5000'", nullptr, 0},
         {QD_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model: 'iSC250'", nullptr, 0}},
        {"old version",
         [](rba::Profile &p, bool upp) { p.version = upp ? "5.3.9" : "0900"; },
         {QD_RESULT_DEVICE_UNSUPPORTED, "RBA version not supported: 90000", nullptr, 0},
         {QD_RESULT_DEVICE_UNSUPPORTED, "UPP version not supported: 50309", nullptr, 0}},
        {"unreadable version",
         [](rba::Profile &p, bool) { p.version = "x.y"; },
         {QD_RESULT_DEVICE_UNSUPPORTED, "Could not parse version: x.y", nullptr, 0},
         {QD_RESULT_DEVICE_UNSUPPORTED, "Could not parse version: x.y", nullptr, 0}},
        {"no version",
         [](rba::Profile &p, bool) { p.version = ""; },
         {QD_RESULT_DEVICE_ERROR, "Could not read rba version", nullptr, 0},
         {QD_RESULT_DEVICE_ERROR, "Could not read upp version", nullptr, 0}},
        {"reboot time unreadable",
         [](rba::Profile &p, bool) { p.config["7.46"] = "x"; },
         {QD_RESULT_DEVICE_ERROR, "Reboot time value parse failed", nullptr, 0},
         {QD_RESULT_DEVICE_ERROR, "Reboot time value parse failed", nullptr, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Expect &want = upp() ? c.upp : c.rba;
        // The edit is handed to restart() so that the changed identity is already in place at the
        // first open.
        restart([&](rba::Profile &p) { c.edit(p, upp()); });
        Calls::Call o = open();
        EXPECT_EQ(o.code, want.code) << o.error;
        EXPECT_EQ(o.error, want.error);
        if (want.code != QD_RESULT_SUCCESS) {
            // The log line starts with the name of the dialect, so an error reported under the
            // wrong one fails here even if its text is right.
            std::string line = std::string(upp() ? "UPP" : "RBA") + " error message: " + want.error;
            EXPECT_NE(log().find(line), std::string::npos) << line;
        }
        if (want.encryption != nullptr) {
            EXPECT_EQ(info("device_encryption"), want.encryption);
            // The name and the driver's own number are checked separately because they can differ:
            // "On-Guard" and "On-Guard FPE" are two names for the same number, 4. The handle is
            // read only on rows that opened.
            EXPECT_EQ(QD_dev_rba_data(h)->encryption, want.driver_encryption);
            EXPECT_NE(log().find(std::string("Encryption type: ") + want.encryption), std::string::npos);
        }
    }
}

} // namespace rbat

#endif
