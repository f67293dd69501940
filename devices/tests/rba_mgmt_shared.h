// Management tables both dialects run alike: each test program that
// includes this instantiates MgmtBoth with its device type.
#ifndef KESTRIX_RBA_MGMT_SHARED_H
#define KESTRIX_RBA_MGMT_SHARED_H

#include "rba_term_fixture.h"

namespace rbat {

class MgmtBoth : public RbaTerm, public ::testing::WithParamInterface<QD_dev_type_t> {
  public:
    MgmtBoth() { dev_type = GetParam(); }
};

// The stored serial number of a swapped terminal differs: DEVICE_SWAPPED
// with both numbers.  A reply that cannot be read makes the driver read
// the terminal again: the same number goes on with the open, another one
// is a swap.
TEST_P(MgmtBoth, SwapCheck) {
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
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
        ASSERT_EQ(close_handle().code, QD_RESULT_SUCCESS);
        term->edit([&](rba::Profile &p) {
            p.serial = c.serial;
            p.config["4.10"] = c.serial;
        });
        if (c.unreadable) {
            rba::Fault f;
            f.reply = "61.9";
            term->fault("61", f);
        }
        size_t mark = term->received().size();
        Calls::Call o = open();
        EXPECT_EQ(o.code, c.want) << o.error;
        std::vector<std::string> got = received_from(mark);
        bool reread = false, language = false;
        for (const std::string &m : got) {
            reread = reread || m.substr(0, 3) == "07.";
            language = language || m.substr(0, 3) == "29.";
        }
        EXPECT_TRUE(reread);
        if (c.want == QD_RESULT_SUCCESS) {
            EXPECT_TRUE(language) << "the open goes on after the re-read";
        } else {
            EXPECT_EQ(o.error, "Device swapped");
            EXPECT_EQ(value_of(o, "serialnum_previous"), "12345678");
            EXPECT_EQ(value_of(o, "serialnum"), c.serial);
            EXPECT_FALSE(language);
        }
    }
}

// A reset that only gets status messages ends on its op timer instead of
// waiting for ever.
TEST_P(MgmtBoth, StrayStatusDuringResetEndsInTimeout) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    term->edit([](rba::Profile &p) { p.reset_answer = ""; });
    rba::Fault f;
    f.stray = "33.02.0000" + fs() + fs() + fs() + "R";
    term->fault("00", f);
    Calls c;
    ASSERT_EQ(QD_dev_reset_state(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    Calls::Call r = settle(c, 20000);
    EXPECT_EQ(r.code, QD_RESULT_TIMEOUT);
}

} // namespace rbat

#endif
