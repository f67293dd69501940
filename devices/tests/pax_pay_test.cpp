// The PAX driver's payment road over corlane's test pair (serial and IP),
// on the manual clock: PIN entry by type, encrypted and in the clear, with
// the answers the terminal gives and the ones it gets wrong; the completion
// of a chip payment by the host's answer.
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

// The host's answer becomes the terminal's decision: approved for "00" and
// "10", declined for any other code, unable to go online when the host was
// not reached, approved whatever the host said once the card was taken out
// early, and the partial-EMV decision for the types that need no second
// step.  The card's own decision then ends the payment.
TEST_P(PaxPay, CompleteDecisionFromTheHostAnswer) {
    const std::string OK = "000000" + FS + "OK" + FS;
    const std::string script = "71079F180400000001", auth = "910A0102030405060708090A";
    // decision, code, empty, tags 91, 71 and 72, two empty fields, "1".
    auto a42 = [](const std::string &decision, const std::string &code, const std::string &t91 = "",
                  const std::string &t71 = "") {
        return frame("A42" + FS + "1.44" + FS + decision + FS + code + FS + FS + t91 + FS + t71 + FS + FS +
                     FS + FS + "1" + FS);
    };
    struct Case {
        const char *what;
        uint64_t trantype;
        bool quick_remove;
        std::string host, request, card;
        QD_result_t code;
        std::string error = "";
    };
    const Case cases[] = {
        {"approved", 1, false, "8A023030", a42("0", "00"), "0", QD_RESULT_SUCCESS},
        {"approved with scripts", 1, false, "8A023030" + auth + script, a42("0", "00", auth, script),
         "0" + FS + "9F2701409F2608AABBCCDDEEFF0011", QD_RESULT_SUCCESS},
        {"code 10 approves", 1, false, "8A023130", a42("0", "10"), "0", QD_RESULT_SUCCESS},
        {"code 05 declines", 1, false, "8A023035", a42("1", "05"), "1", QD_RESULT_CARDDECLINE,
         "Declined by card"},
        {"host not reached", 1, false, "", a42("2", "Z3"), "2", QD_RESULT_SUCCESS},
        {"card taken out early", 1, true, "8A023035" + auth, a42("0", "Z3"), "0", QD_RESULT_SUCCESS},
        {"reload", 6, false, "8A023035", a42("3", ""), "0", QD_RESULT_SUCCESS},
        {"no decision", 1, false, "8A023030", a42("0", "00"), "x", QD_RESULT_DEVICE_ERROR,
         "Could not determine authorization result"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        drop_handle();
        connect(GetParam());
        on_loop(h, [&] {
            Q_hash_multi_u64_insert_uint(h->driver_state, PAX_TRANTYPE, k.trantype);
            Q_hash_multi_u64_insert_bool(h->driver_state, PAX_QUICK_REMOVE, k.quick_remove);
        });
        Calls c;
        ASSERT_EQ(QD_dev_payment_complete(h, k.host.c_str(), nullptr, Calls::cb, &c), QD_RESULT_SUCCESS);
        EXPECT_EQ(wait_written(k.request), k.request);
        Calls::Call r = answered(c, ACK + packet("A43", OK + k.card));
        EXPECT_EQ(r.code, k.code) << r.error;
        EXPECT_EQ(r.error, k.error);
        // The card's chip data after the decision joins the result's.
        EXPECT_EQ(value_of(r, "icc").find("9F2608AABBCCDDEEFF0011") != std::string::npos, k.card.size() > 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, PaxPay, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "ip" : "serial"; });

} // namespace
