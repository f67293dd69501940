// The PAX driver's payment road over corlane's test pair (serial and IP),
// on the manual clock: the card read request by transaction, amount and
// interfaces; what each kind of card read answers; the restart after the
// customer was sent to the phone; the online step and the payment begin
// that runs it; a cancelled card read; PIN entry by type, encrypted and in
// the clear, with the answers the terminal gives and the ones it gets
// wrong; the completion of a chip payment by the host's answer.
#include "pax_fixture.h"

#include <functional>
#include <map>

using namespace paxt;

namespace {

// One request the terminal must get and its answer.
struct Step {
    std::string request, answer;
};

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
    // Runs the terminal's side of an operation: each request it must get
    // in turn and its answer; the last answer ends the operation.
    Calls::Call run(Calls &c, const std::vector<Step> &steps) {
        for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(wait_written(steps[i].request), steps[i].request) << "step " << i;
            if (i + 1 == steps.size()) {
                return answered(c, ACK + steps[i].answer);
            }
            answer(steps[i].answer);
        }
        EXPECT_TRUE(c.wait(1));
        return c.count() > 0 ? c.at(0) : Calls::Call{QD_RESULT_NONE, "no answer", ""};
    }
};

const std::string US(1, '\x1f');
const std::string TAGS =
    "4F508284959A9B9C5F245F2A5F2D5F349F029F039F069F099F109F129F1A9F1E9F219F269F279F339F349F"
    "359F369F379F399F409F419F539F6EFF109F7C9F709F109F33";
const std::string ACCOUNT = "476173******0010";

std::string join(const std::vector<std::string> &fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        out += (i > 0 ? FS : "") + fields[i];
    }
    return out;
}

// The tag list goes after what the request holds so far, whole.
TEST(PaxTagList, AppendedAsOneText) {
    Q_buf_t *b = Q_buf_create(0);
    ASSERT_TRUE(Q_buf_add_str(b, "1499"));
    ASSERT_TRUE(QD_pax_add_tag_list(b));
    EXPECT_EQ(std::string(Q_buf_str(b)), "1499" + TAGS);
    Q_buf_destroy(b);
    EXPECT_FALSE(QD_pax_add_tag_list(nullptr));
}

// The clear screen every card read starts with, and the quick-chip setting.
const Step CLEAR = {frame("A16" + FS + "1.44"), packet("A17", OK)};
const Step QUICK = {
    frame("A04" + FS + "1.44" + FS + "01" + FS + "quickChipMode" + FS + "Y" + std::string(9, '\x1c')),
    packet("A05", OK)};

// The card read request: type code, amount, MSR, keyed, contactless,
// contact, keyed checks.
std::string a50(const std::string &code, const std::string &amount, const std::string &ifaces,
                const std::string &verify = "") {
    return frame("A50" + FS + "1.44" + FS +
                 join({"01",
                       code,
                       amount,
                       ifaces.substr(0, 1),
                       ifaces.substr(1, 1),
                       ifaces.substr(2, 1),
                       ifaces.substr(3, 1),
                       "1",
                       "0",
                       "0",
                       "0",
                       verify,
                       "1",
                       "2",
                       "",
                       "",
                       "",
                       "",
                       "",
                       TAGS,
                       "9999",
                       "",
                       "1"}));
}

// A card read answer, field by field.
struct Read {
    std::string mode = "4", t1 = "", t2 = "", enc = "", account = ACCOUNT, eid = "E1", decision = "2",
                pin = "0", icc = "", extra = "";
};
std::string a51(const Read &r) {
    return packet("A51", OK + join({r.mode, r.t1, r.t2, "", r.enc, r.account, "", "", r.eid, "", "",
                                    r.decision, "", r.pin, r.icc, "", "", r.extra}));
}
const std::string CHIP_ICC = "9F2608AABBCCDDEEFF00119F2701805F2A020840";

// The card read request by slot, transaction, amount and interfaces: the
// quick-chip setting first when the card may leave early (no amount), and
// the refusals that send nothing.
TEST_P(PaxPay, CardReadRequest) {
    const Step swipe = {"", a51(Read{.mode = "1", .t2 = ACCOUNT + "=2512", .extra = "1225"})};
    auto read = [&](std::string request) { return Step{std::move(request), swipe.answer}; };
    struct Case {
        const char *what;
        std::function<QD_result_t(Calls *)> start;
        std::vector<Step> steps;
        QD_result_t code;
        std::string error = "";
    };
    auto start = [this](int type, uint64_t amount, uint32_t ifaces) {
        return [=, this](Calls *c) {
            return QD_dev_payment_start(h, type, amount, false, ifaces, 1000, nullptr, nullptr, Calls::cb, c);
        };
    };
    const Case cases[] = {
        {"$12.34 on every interface",
         start(1, 1234, 7),
         {CLEAR, read(a50("01", "1234", "1011"))},
         QD_RESULT_SUCCESS},
        {"keyed refund checking EXP and ZIP",
         [this](Calls *c) { return QD_dev_keyed(h, 2, 500, 1 | 4, Calls::cb, c); },
         {CLEAR, read(a50("02", "500", "0100", "1" + US + US + "1"))},
         QD_RESULT_SUCCESS},
        {"no amount: quick chip first",
         start(1, 0, 2),
         {CLEAR, QUICK, read(a50("01", "0", "0001"))},
         QD_RESULT_SUCCESS},
        {"the largest amount",
         start(1, 99999999, 1),
         {CLEAR, read(a50("01", "99999999", "1000"))},
         QD_RESULT_SUCCESS},
        {"verification", start(3, 100, 4), {CLEAR, read(a50("24", "100", "0010"))}, QD_RESULT_SUCCESS},
        {"a type without a code",
         start(11, 100, 4),
         {CLEAR, read(a50("", "100", "0010"))},
         QD_RESULT_SUCCESS},
        {"non-financial swipe",
         [this](Calls *c) { return QD_dev_nonfinancial_swipe(h, Calls::cb, c); },
         {CLEAR, QUICK, read(a50("01", "0", "1000"))},
         QD_RESULT_SUCCESS},
        {"amount too large",
         start(1, 100000000, 7),
         {CLEAR},
         QD_RESULT_PARAMNOTSUPPORTED,
         "Amount exceeds maximum"},
        {"type 0", start(0, 100, 7), {CLEAR}, QD_RESULT_INVALIDUSE, "Unsupported transaction type"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        drop_handle();
        connect(GetParam());
        Calls c;
        ASSERT_EQ(k.start(&c), QD_RESULT_SUCCESS);
        Calls::Call r = run(c, k.steps);
        EXPECT_EQ(r.code, k.code) << r.error;
        EXPECT_EQ(r.error, k.error);
        // The answer's ACK and no further request.
        EXPECT_EQ(written(), ACK);
    }
}

// What each kind of card read answers, and the PIN the terminal asks for.
TEST_P(PaxPay, CardReadAnswers) {
    // The terminal hands out its tracks masked.
    const std::string t1 = "B" + ACCOUNT + "^CARD/TEST^2512201", t2 = ACCOUNT + "=2512201";
    const std::string block = "0123456789ABCDEF", ksn = "FFFF9876543210E00001";
    const std::string a28 =
        frame("A28" + FS + "1.44" + FS + ACCOUNT + FS + "1" + FS + "1" + std::string(9, '\x1c'));
    struct Case {
        const char *what;
        Read read;
        std::map<std::string, std::string> want; // "" : absent
        QD_result_t code = QD_RESULT_SUCCESS;
        std::string error = "";
        std::vector<Step> more = {};
    };
    const Case cases[] = {
        {"chip",
         Read{.icc = CHIP_ICC},
         {{"icc", CHIP_ICC}, {"needcontinue", "yes"}, {"rfid", ""}, {"e_id", "E1"}}},
        {"tap", Read{.mode = "2"}, {{"rfid", "yes"}, {"icc", ""}, {"needcontinue", ""}}},
        {"tap with chip data", Read{.mode = "2", .icc = CHIP_ICC}, {{"rfid", "yes"}, {"icc", CHIP_ICC}}},
        {"swipe",
         Read{.mode = "1", .t1 = t1, .t2 = t2, .extra = "1225" + US + US + "201"},
         {{"e_trackdata", ";" + ACCOUNT + "=2512201" + "0?|" + t1 + "|" + t2},
          {"icc", ""},
          {"needcontinue", ""}}},
        {"swipe without expiry or service code",
         Read{.mode = "1", .t2 = t2, .extra = US + US + "20"},
         {{"e_trackdata", ";" + ACCOUNT + "=0000000" + "0?|" + t2}}},
        {"fallback", Read{.mode = "5", .t2 = t2}, {{"emv_fallback", "chipmalfunction"}}},
        {"keyed",
         Read{.mode = "0", .enc = "ENCACCT", .extra = "1225"},
         {{"e_datafield", "ENCACCT"},
          {"e_datafieldfmt", "account|"},
          {"e_datafieldmasked", ACCOUNT},
          {"expdate", "1225"},
          {"zip", ""}}},
        {"keyed with CVV and ZIP",
         Read{.mode = "0", .enc = "ENCACCT", .extra = "1225" + US + US + US + "ENCCVV" + US + "30301"},
         {{"e_datafield", "ENCACCT|ENCCVV"}, {"e_datafieldfmt", "accountcvv2split"}, {"zip", "30301"}}},
        {"declined by the card",
         Read{.decision = "1", .icc = CHIP_ICC},
         {{"needcontinue", ""}},
         QD_RESULT_CARDDECLINE,
         "Declined by card"},
        {"no account", Read{.mode = "1", .t2 = t2, .account = ""}, {}, QD_RESULT_BADREAD, "Bad read"},
        {"no entry mode", Read{.mode = "x"}, {}, QD_RESULT_DEVICE_ERROR, "Could not determine entry mode"},
        {"PIN wanted",
         Read{.pin = "1", .icc = CHIP_ICC},
         {{"pin", block}, {"ksn", ksn}, {"needcontinue", "yes"}},
         QD_RESULT_SUCCESS,
         "",
         {{a28, packet("A29", OK + block + FS + ksn)}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        drop_handle();
        connect(GetParam());
        Calls c;
        ASSERT_EQ(QD_dev_payment_start(h, 1, 1234, false, 7, 0, nullptr, nullptr, Calls::cb, &c),
                  QD_RESULT_SUCCESS);
        std::vector<Step> steps = {CLEAR, {a50("01", "1234", "1011"), a51(k.read)}};
        steps.insert(steps.end(), k.more.begin(), k.more.end());
        Calls::Call r = run(c, steps);
        EXPECT_EQ(r.code, k.code) << r.error;
        EXPECT_EQ(r.error, k.error);
        for (const auto &[key, value] : k.want) {
            EXPECT_TRUE(holds(r, key, value)) << key << " in " << r.dict;
        }
    }
}

// The terminal's type from the load joins chip data that lacks it.
TEST_P(PaxPay, CardReadAddsTheTerminalType) {
    connect(GetParam());
    QD_load_t *load = QD_load_create();
    ASSERT_TRUE(QD_load_set_emvfield(load, "", 8, "22", false));
    Calls set;
    ASSERT_EQ(QD_dev_set_ld(h, load, false, Calls::cb, &set), QD_RESULT_SUCCESS);
    ASSERT_TRUE(set.wait(1));
    QD_load_destroy(load);
    for (const std::string &icc : {CHIP_ICC, CHIP_ICC + "9F350125"}) {
        Calls c;
        ASSERT_EQ(QD_dev_payment_start(h, 1, 1234, false, 7, 0, nullptr, nullptr, Calls::cb, &c),
                  QD_RESULT_SUCCESS);
        Calls::Call r = run(c, {CLEAR, {a50("01", "1234", "1011"), a51(Read{.icc = icc})}});
        EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        EXPECT_EQ(value_of(r, "icc"), icc == CHIP_ICC ? icc + "9F350122" : icc);
        EXPECT_EQ(written(), ACK);
        if (GetParam()) {
            Q_io_pair_inject(peer(), Q_EVENT_DISCONNECTED, nullptr);
        } else {
            feed(EOT);
        }
    }
}

// "Please See Phone" reads the card again from the screen clearing, once:
// the second answer is the operation's, even when it says so again.
TEST_P(PaxPay, SeePhoneRestartsTheCardReadOnce) {
    const std::string phone = packet("A51", "100003" + FS + "Please See Phone");
    const Step read_phone = {a50("01", "1234", "1011"), phone};
    struct Case {
        const char *what;
        std::string second;
        QD_result_t code;
        std::string error;
    };
    const Case cases[] = {
        {"then a chip", a51(Read{.icc = CHIP_ICC}), QD_RESULT_SUCCESS, ""},
        {"twice", phone, QD_RESULT_FAILURE_CLESS, "Command response with 6986"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        drop_handle();
        connect(GetParam());
        Calls c;
        ASSERT_EQ(QD_dev_payment_start(h, 1, 1234, false, 7, 0, nullptr, nullptr, Calls::cb, &c),
                  QD_RESULT_SUCCESS);
        Calls::Call r = run(c, {CLEAR, read_phone, CLEAR, {a50("01", "1234", "1011"), k.second}});
        EXPECT_EQ(r.code, k.code) << r.error;
        EXPECT_EQ(r.error, k.error);
        // The first answer's contactless failure is forgotten.
        EXPECT_EQ(value_of(r, "rfid"), k.code == QD_RESULT_SUCCESS ? "" : "yes");
        EXPECT_EQ(written(), ACK);
    }
}

// The online step: the continue request with the amount and the option the
// load gives the card's AID, and the answer's decision, PIN and chip data;
// the partial-EMV types complete at once instead.
TEST_P(PaxPay, ContinueAfterTheCardRead) {
    auto a40 = [](const std::string &amount, const std::string &option) {
        return frame("A40" + FS + "1.44" + FS + amount + std::string(6, '\x1f') + FS +
                     join({"0", "1", "1", "", "", option, "", "", TAGS, "1499", "", "1"}));
    };
    const std::string icc = "4F07A00000000310109F2701805F2A020840";
    const std::string a41ok = packet("A41", OK + join({"2", "", "0", "", "", "9F2608AABBCCDDEEFF0011"}));
    struct Case {
        const char *what;
        uint64_t trantype;
        bool cless, option;
        std::vector<Step> steps;
        QD_result_t code;
        std::string error;
        std::map<std::string, std::string> want;
    };
    const Case cases[] = {
        {"chip",
         1,
         false,
         false,
         {{a40("1500", ""), a41ok}},
         QD_RESULT_SUCCESS,
         "",
         {{"goonline", "yes"}, {"needcomplete", "yes"}, {"pin", ""}}},
        {"the load's option for the AID",
         1,
         false,
         true,
         {{a40("1500", "4"), a41ok}},
         QD_RESULT_SUCCESS,
         "",
         {{"goonline", "yes"}}},
        {"tap: nothing to complete",
         1,
         true,
         false,
         {{a40("1500", ""), a41ok}},
         QD_RESULT_SUCCESS,
         "",
         {{"goonline", "yes"}, {"needcomplete", ""}}},
        {"online PIN and bypass",
         1,
         false,
         false,
         {{a40("1500", ""), packet("A41", OK + join({"2", "", "1", "PINBLOCK", "KSN1", ""}))}},
         QD_RESULT_SUCCESS,
         "",
         {{"pinbypass", "yes"}, {"pin", "PINBLOCK"}, {"ksn", "KSN1"}}},
        {"declined offline",
         1,
         false,
         false,
         {{a40("1500", ""), packet("A41", OK + "1")}},
         QD_RESULT_CARDDECLINE,
         "Declined by card",
         {{"goonline", ""}}},
        {"no decision",
         1,
         false,
         false,
         {{a40("1500", ""), packet("A41", OK)}},
         QD_RESULT_DEVICE_ERROR,
         "Could not determine authorization result",
         {}},
        {"reload completes at once",
         6,
         false,
         false,
         {{frame("A42" + FS + "1.44" + FS + "3" + FS + FS + FS + FS + FS + FS + FS + FS + "1" + FS),
           packet("A43", OK + "0")}},
         QD_RESULT_SUCCESS,
         "",
         {{"goonline", ""}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        drop_handle();
        connect(GetParam());
        QD_load_t *load = QD_load_create();
        ASSERT_TRUE(QD_load_set_emvfield(load, "A0000000031010", 29, k.option ? "true" : "false", false));
        Calls set;
        ASSERT_EQ(QD_dev_set_ld(h, load, false, Calls::cb, &set), QD_RESULT_SUCCESS);
        ASSERT_TRUE(set.wait(1));
        QD_load_destroy(load);
        on_loop(h, [&] {
            Q_hash_multi_u64_insert_uint(h->driver_state, PAX_TRANTYPE, k.trantype);
            Q_hash_multi_u64_insert_str(h->driver_state, PAX_ICC, icc.c_str());
            Q_hash_multi_u64_insert_bool(h->driver_state, PAX_CLESS, k.cless);
        });
        Calls c;
        ASSERT_EQ(QD_dev_payment_continue(h, 1500, false, nullptr, nullptr, Calls::cb, &c),
                  QD_RESULT_SUCCESS);
        Calls::Call r = run(c, k.steps);
        EXPECT_EQ(r.code, k.code) << r.error;
        EXPECT_EQ(r.error, k.error);
        // The card read's chip data is the result's, joined by the answer's.
        EXPECT_NE(value_of(r, "icc").find("4F07A0000000031010"), std::string::npos);
        for (const auto &[key, value] : k.want) {
            EXPECT_EQ(value_of(r, key), value) << key;
        }
        EXPECT_EQ(written(), ACK);
    }
}

// A payment begin reads the card and, for a chip, runs the online step in
// the same operation; a swipe ends after the read.
TEST_P(PaxPay, BeginRunsTheOnlineStepForAChip) {
    const std::string a40 = frame("A40" + FS + "1.44" + FS + "1234" + std::string(6, '\x1f') + FS +
                                  join({"0", "1", "1", "", "", "", "", "", TAGS, "1499", "", "1"}));
    struct Case {
        const char *what;
        Read read;
        bool online;
    };
    const Case cases[] = {
        {"chip", Read{.icc = CHIP_ICC}, true},
        {"swipe", Read{.mode = "1", .t2 = ACCOUNT + "=2512", .extra = "1225"}, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        drop_handle();
        connect(GetParam());
        Calls c;
        ASSERT_EQ(QD_dev_payment_begin(h, 1, 1234, 7, nullptr, nullptr, Calls::cb, &c), QD_RESULT_SUCCESS);
        std::vector<Step> steps = {CLEAR, {a50("01", "1234", "1011"), a51(k.read)}};
        if (k.online) {
            steps.push_back({a40, packet("A41", OK + "2")});
        }
        Calls::Call r = run(c, steps);
        EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        EXPECT_EQ(value_of(r, "needcontinue"), "");
        EXPECT_EQ(value_of(r, "goonline"), k.online ? "yes" : "");
        EXPECT_EQ(value_of(r, "needcomplete"), k.online ? "yes" : "");
        EXPECT_EQ(written(), ACK);
    }
}

// A card read with an amount, cancelled while the terminal waits on the
// card: the terminal is stopped with one cancel.
TEST_P(PaxPay, CancelledCardReadStopsTheTerminalOnce) {
    connect(GetParam());
    const std::string cancel = frame("A14" + FS + "1.44");
    Calls c;
    ASSERT_EQ(QD_dev_payment_start(h, 1, 1234, false, 7, 0, nullptr, nullptr, Calls::cb, &c),
              QD_RESULT_SUCCESS);
    wait_written(CLEAR.request);
    answer(CLEAR.answer);
    wait_written(a50("01", "1234", "1011"));
    feed(ACK);
    rbat::after_queued(h->loop);
    Calls none;
    ASSERT_EQ(QD_cancel(h, Calls::cb, &none), QD_RESULT_SUCCESS);
    EXPECT_EQ(wait_written(cancel), cancel);
    feed(ACK + packet("A51", "100002" + FS + "Canceled"));
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_CANCEL) << c.at(0).error;
    rbat::after_queued(h->loop);
    EXPECT_EQ(written().find(cancel), std::string::npos);
}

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
        std::string status = OK; // the answer's code and message
    };
    const std::string final_data = "9F2701009F2608AABBCCDDEEFF0011";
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
        // A completion the terminal answers with a failure code still hands
        // over the card's final data; the failure's code and text stand.
        {"declined with a failure code", 1, false, "8A023035", a42("1", "05"), "1" + FS + final_data,
         QD_RESULT_CARDDECLINE, "DECLINED", "000100" + FS + "DECLINED" + FS},
        {"failure code of its own", 1, false, "8A023030", a42("0", "00"), "0" + FS + final_data,
         QD_RESULT_DEVICE_ERROR, "Payment complete error (100010): KERNEL ERROR",
         "100010" + FS + "KERNEL ERROR" + FS},
        {"failure code without data", 1, false, "8A023030", a42("0", "00"), "", QD_RESULT_TIMEOUT, "Timeout",
         "100001" + FS + "TIMEOUT" + FS},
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
        Calls::Call r = answered(c, ACK + packet("A43", k.status + k.card));
        EXPECT_EQ(r.code, k.code) << r.error;
        EXPECT_EQ(r.error, k.error);
        // The card's chip data after the decision joins the result's.
        EXPECT_EQ(value_of(r, "icc").find("9F2608AABBCCDDEEFF0011") != std::string::npos,
                  k.card.find("9F2608AABBCCDDEEFF0011") != std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, PaxPay, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "ip" : "serial"; });

} // namespace
