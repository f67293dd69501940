// The PAX driver's payment road over corlane's test pair (serial and IP),
// on the manual clock: PIN entry by type, encrypted and in the clear, with
// the answers the terminal gives and the ones it gets wrong.
#include "pax_fixture.h"

using namespace paxt;

namespace {

class PaxPay : public PaxTest, public ::testing::WithParamInterface<bool> {
  protected:
    // Starts a PIN entry; answer (when not empty) is fed once the request
    // was written.
    Calls::Call pin(const char *account, int type, const std::string &request, const std::string &answer) {
        Calls c;
        EXPECT_EQ(QD_dev_pin(h, account, type, Calls::cb, &c), QD_RESULT_SUCCESS);
        if (!request.empty()) {
            EXPECT_EQ(wait_written(request), request);
            return answered(c, ACK + answer);
        }
        EXPECT_TRUE(c.wait(1));
        return c.count() > 0 ? c.at(0) : Calls::Call{QD_RESULT_NONE, "no answer", ""};
    }
};

TEST_P(PaxPay, PinByType) {
    const std::string account = "4761739001010010", block = "0123456789ABCDEF", ksn = "FFFF9876543210E00001";
    const std::string OK = "000000" + FS + "OK" + FS;
    const std::string enc =
        frame("A28" + FS + "1.44" + FS + account + FS + "1" + FS + "1" + std::string(9, '\x1c'));
    const std::string unenc = frame("A36" + FS + "1.44" + FS + "ENTER SECURITY CODE" + FS + "1" + FS + "1" +
                                    FS + "32" + FS + FS + FS + "1" + FS);
    struct Case {
        const char *what;
        const char *account;
        int type;
        std::string request, answer;
        QD_result_t code;
        std::string error, pin = "", ksn = "";
    };
    const Case cases[] = {
        {"no type", account.c_str(), 0, "", "", QD_RESULT_INVALIDUSE,
         "Could not determine type of pin to request"},
        {"master session", account.c_str(), 2, "", "", QD_RESULT_INVALIDUSE,
         "Pin type 'MASTER SESSION' not supported"},
        {"DUKPT without account", "", 1, "", "", QD_RESULT_INVALIDUSE, "Account required for this pin type"},
        {"DUKPT", account.c_str(), 1, enc, packet("A29", OK + block + FS + ksn), QD_RESULT_SUCCESS, "", block,
         ksn},
        {"a higher type is encrypted", account.c_str(), 5, enc, packet("A29", OK + block + FS + ksn),
         QD_RESULT_SUCCESS, "", block, ksn},
        {"security code in the clear", nullptr, 3, unenc, packet("A37", OK + "1234"), QD_RESULT_SUCCESS, "",
         "1234"},
        {"no PIN block", account.c_str(), 1, enc, packet("A29", OK), QD_RESULT_DEVICE_ERROR,
         "Could not parse pin"},
        {"no KSN", account.c_str(), 1, enc, packet("A29", OK + block), QD_RESULT_DEVICE_ERROR,
         "Could not parse ksn"},
        {"a PIN block too long", account.c_str(), 1, enc, packet("A29", OK + std::string(33, 'A') + FS + ksn),
         QD_RESULT_DEVICE_ERROR, "Could not parse pin"},
        {"no code typed", nullptr, 3, unenc, packet("A37", OK), QD_RESULT_DEVICE_ERROR,
         "Failed to read unencrypted pin"},
        {"customer cancels", account.c_str(), 1, enc, packet("A29", "100002" + FS + "USER ABORTED"),
         QD_RESULT_CANCEL, "Canceled"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        drop_handle();
        connect(GetParam());
        Calls::Call r = pin(k.account, k.type, k.request, k.answer);
        EXPECT_EQ(r.code, k.code) << r.error;
        EXPECT_EQ(r.error, k.error);
        EXPECT_EQ(value_of(r, "pin"), k.pin);
        EXPECT_EQ(value_of(r, "ksn"), k.ksn);
        if (k.request.empty()) {
            EXPECT_EQ(written(), "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Links, PaxPay, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "ip" : "serial"; });

} // namespace
