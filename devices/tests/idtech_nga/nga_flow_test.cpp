// The Spectrum Pro's flows against a simulated reader and its PIN pad, on
// the manual clock.  Prompts: PIN entry, digit input, the confirmation and
// the menus (card class, tip and cash-back) answered by scripted keys,
// cancelled on the PIN pad or left to time out; every end gives the PIN
// pad back (passthrough off, the prompt's timer stopped).  EMV load: keys,
// terminal and AIDs with pairing, no RIDs, a bad LOA id, and a failing AID
// whose load leaves no load id on the reader for the next open.  Card
// entry and the chip transaction: the card waited for with and without
// the PIN pad, begun, continued and completed (approved and declined),
// read by its stripe as it is pulled out, fallen back to the stripe, pulled
// out too early, cancelled on the PIN pad or left to time out, and a
// reader that stops answering the polls.  Firmware: the reader's
// application by its name and size, the PIN pad's bootloader image with its
// block size.  Augusta swipe: polled through
// "not yet", taken for swipe with or without tap, timed out and disarmed.
#include "nga_sim_fixture.h"

using kt::Calls;
using namespace ngat;

namespace {

class NgaPrompt : public NgaSim {
  protected:
    void open_reader(const std::function<void(sim::Profile &)> &edit = nullptr) {
        sim::Profile p = sim::Profile::spectrum_pro();
        if (edit) {
            edit(p);
        }
        serve(p, Link::SERIAL_PAIR);
        Calls::Call c = open();
        ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error << "\n" << log();
    }

    std::string state() {
        std::string s;
        on_loop(h, [&] { s = h->sm != nullptr ? Q_state_machine_active_state_descr(h->sm) : ""; });
        return s;
    }

    // Moves the clock as answer() does until the flow waits in the named
    // state with nothing out to the reader, then by ms at once.  The
    // request to listen for a key is not timed, so its pause after the
    // request could end before the answer comes, and the jump would then
    // leave that answer to whatever the flow sends next: the clock stands
    // in that pause until the answer is in.
    void expire_in(const std::string &descr, Calls &c, uint64_t ms) {
        std::function<bool()> before = awaiting_reply;
        awaiting_reply = [&] {
            return (before && before()) ||
                   (h->sm != nullptr && std::string(Q_state_machine_active_state_descr(h->sm)) ==
                                            "Waiting for last command to be processed");
        };
        answer_until(c, [&] { return state() == descr; });
        awaiting_reply = before;
        ASSERT_EQ(state(), descr);
        on_loop(h, [&] { Q_clock_advance_ms(ms); });
    }

    bool overall_running() {
        bool r = false;
        on_loop(h, [&] { r = QD_spectrum_pro_timer_running(QD_spectrum_pro_data(h)->overall_timer); });
        return r;
    }

    // The lines the PIN pad was told to show since `from` (one request each).
    std::vector<std::string> lines_shown(size_t from = 0) {
        std::vector<std::string> out;
        std::vector<std::string> reqs = reader->received("8A4626");
        for (size_t i = from; i < reqs.size(); ++i) {
            out.push_back(bytes(reqs[i].substr(8)));
        }
        return out;
    }

    // After any prompt: the PIN pad is given back.
    void expect_given_back() {
        EXPECT_FALSE(reader->passthrough());
        EXPECT_FALSE(overall_running()) << "the prompt's timer outlives it";
        EXPECT_EQ(reader->display(), std::vector<std::string>(4, ""));
    }
};

std::string field(const Calls::Call &c, const std::string &key) {
    size_t at = c.dict.find(key + "=");
    return at == std::string::npos
               ? "<absent>"
               : c.dict.substr(at + key.size() + 1, c.dict.find(';', at) - at - key.size() - 1);
}

TEST_F(NgaPrompt, ConfirmByKeys) {
    struct Case {
        std::vector<std::string> keys;
        QD_result_t code;
        const char *error;
        const char *confirmed;
    };
    const Case cases[] = {
        {{"F1"}, QD_RESULT_SUCCESS, "", "yes"},
        {{"E"}, QD_RESULT_SUCCESS, "", "yes"},
        {{"F3"}, QD_RESULT_SUCCESS, "", "no"},
        {{"F2", "*", "F3"}, QD_RESULT_SUCCESS, "", "no"}, // ignored keys: listen again
        {{"C"}, QD_RESULT_CANCEL, "Canceled", "<absent>"},
        {{"B"}, QD_RESULT_CANCEL, "Canceled", "<absent>"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.keys.back() + " after " + std::to_string(k.keys.size() - 1));
        open_reader([&](sim::Profile &p) { p.keys = k.keys; });
        Calls c;
        ASSERT_EQ(
            QD_dev_confirm(h, "Charge the card for a surprisingly large sum?", nullptr, 0, 0, Calls::cb, &c),
            QD_RESULT_SUCCESS);
        Calls::Call a = answer(c);
        EXPECT_EQ(a.code, k.code) << a.error << "\n" << log();
        EXPECT_EQ(a.error, k.error);
        EXPECT_EQ(field(a, "confirmed"), k.confirmed);
        EXPECT_EQ(lines_shown(), (std::vector<std::string>{"Charge the card for", "a surprisingly large",
                                                           "sum?", "F1-YES         NO-F3"}));
        EXPECT_EQ(reader->count_received("75460B"), k.keys.size());
        expect_given_back();
        end_round();
    }
}

TEST_F(NgaPrompt, ConfirmRefusalsAndTimeOut) {
    open_reader([](sim::Profile &p) { p.pinpad = sim::Pinpad::ABSENT; });
    Calls no_pinpad;
    ASSERT_EQ(QD_dev_confirm(h, "OK?", nullptr, 0, 0, Calls::cb, &no_pinpad), QD_RESULT_SUCCESS);
    EXPECT_EQ(answer(no_pinpad).code, QD_RESULT_FUNCNOTSUPPORTED);
    end_round();

    open_reader();
    Calls empty;
    ASSERT_EQ(QD_dev_confirm(h, "", nullptr, 0, 0, Calls::cb, &empty), QD_RESULT_SUCCESS);
    EXPECT_EQ(answer(empty).code, QD_RESULT_INVALIDUSE);
    // The PIN pad only ever says it listens: the ten minutes run out.
    Calls c;
    ASSERT_EQ(QD_dev_confirm(h, "OK?", nullptr, 0, 0, Calls::cb, &c), QD_RESULT_SUCCESS);
    expire_in("Waiting for function key press", c, 600000);
    Calls::Call a = answer(c);
    EXPECT_EQ(a.code, QD_RESULT_TIMEOUT) << a.error;
    EXPECT_EQ(a.error, "timeout");
    expect_given_back();

    // The PIN pad refuses a line of the prompt: the prompt ends, and its
    // timer with it.
    sim::Fault refuse;
    refuse.nak = "9031";
    refuse.times = 4;
    reader->fault("8A462601", refuse);
    Calls broken;
    ASSERT_EQ(QD_dev_confirm(h, "OK?", nullptr, 0, 0, Calls::cb, &broken), QD_RESULT_SUCCESS);
    a = answer(broken);
    EXPECT_EQ(a.code, QD_RESULT_GENERICFAIL) << a.error;
    expect_given_back();
}

// The PIN pad sends something of its own just before it acknowledges the
// request to stop listening: the prompt still ends as timed out and the
// PIN pad is given back.
TEST_F(NgaPrompt, TimedOutPromptDropsWhatComesBeforeTheStopListeningAck) {
    const std::pair<const char *, const char *> strays[] = {
        {"key press", "0645"},
        {"late answer to listen", "06574650"},
        {"listening time-out", "158100"},
    };
    for (const auto &[name, hex] : strays) {
        SCOPED_TRACE(name);
        open_reader();
        sim::Fault stray;
        stray.unsolicited_hex = hex;
        reader->fault("754609", stray);
        size_t stops = reader->count_received("754609");
        Calls c;
        ASSERT_EQ(QD_dev_confirm(h, "OK?", nullptr, 0, 0, Calls::cb, &c), QD_RESULT_SUCCESS);
        expire_in("Waiting for function key press", c, 600000);
        Calls::Call a = answer(c);
        EXPECT_EQ(a.code, QD_RESULT_TIMEOUT) << a.error << "\n" << log();
        EXPECT_EQ(a.error, "timeout");
        EXPECT_EQ(reader->count_received("754609"), stops + 1) << "the stray was taken for a failed answer";
        expect_given_back();
        end_round();
    }
}

// The point of sale cancels a confirmation nobody answers, while the PIN
// pad listens or while the reader pauses after switching passthrough on:
// the prompt ends as canceled and the PIN pad is given back.
TEST_F(NgaPrompt, ConfirmCancelledByThePointOfSale) {
    const std::pair<const char *, std::function<bool()>> moments[] = {
        {"listening", [&] { return reader->count_received("75460B") > 0; }},
        {"in the passthrough pause",
         [&] {
             bool pausing = false;
             on_loop(h, [&] { pausing = h->delay_running && !h->delay_expired; });
             return pausing;
         }},
    };
    for (const auto &[name, reached] : moments) {
        SCOPED_TRACE(name);
        open_reader();
        Calls c;
        ASSERT_EQ(QD_dev_confirm(h, "OK?", nullptr, 0, 0, Calls::cb, &c), QD_RESULT_SUCCESS);
        Calls::Call none = answer_until(c, reached);
        ASSERT_EQ(none.code, QD_RESULT_NONE) << none.error;
        Calls cancel;
        ASSERT_EQ(QD_cancel(h, Calls::cb, &cancel), QD_RESULT_SUCCESS);
        Calls::Call a = answer(c);
        EXPECT_EQ(a.code, QD_RESULT_CANCEL) << a.error << "\n" << log();
        expect_given_back();
        end_round();
    }
}

// Five card classes on a paired PIN pad: F2 three times scrolls the window
// (each key redraws), Clear goes back to the top, Enter chooses.
TEST_F(NgaPrompt, CardClassMenuScrollsAndChooses) {
    open_reader([](sim::Profile &p) { p.keys = {"F1", "F2", "F2", "F2", "F2", "F2", "B", "F2", "E"}; });
    Calls c;
    ASSERT_EQ(QD_dev_cardclass(h, 0x1F, Calls::cb, &c), QD_RESULT_SUCCESS);
    Calls::Call a = answer(c);
    ASSERT_EQ(a.code, QD_RESULT_SUCCESS) << a.error << "\n" << log();
    EXPECT_EQ(field(a, "cardclass"), "2");
    std::vector<std::string> shown = lines_shown();
    ASSERT_EQ(shown.size(), 4u * 9);
    auto screen = [&](size_t n) {
        return std::vector<std::string>(shown.begin() + 4 * n, shown.begin() + 4 * n + 4);
    };
    const std::string top = "       DOWN   SELECT", both = "UP     DOWN   SELECT",
                      bottom = "UP            SELECT";
    // F1 at the first entry is ignored.
    EXPECT_EQ(screen(0), (std::vector<std::string>{"* CREDIT            ", "  DEBIT             ",
                                                   "  EBT CASH          ", top}));
    EXPECT_EQ(screen(1), screen(0));
    EXPECT_EQ(screen(4), (std::vector<std::string>{"  DEBIT             ", "  EBT CASH          ",
                                                   "* EBT FOOD          ", both}));
    EXPECT_EQ(screen(5), (std::vector<std::string>{"  EBT CASH          ", "  EBT FOOD          ",
                                                   "* GIFT              ", bottom}));
    // F2 at the last entry is ignored; Clear returns to the top.
    EXPECT_EQ(screen(6), screen(5));
    EXPECT_EQ(screen(7), screen(0));
    EXPECT_EQ(screen(8), (std::vector<std::string>{"  CREDIT            ", "* DEBIT             ",
                                                   "  EBT CASH          ", both}));
    expect_given_back();
}

TEST_F(NgaPrompt, CardClassWithoutPairedPinpadIsCreditAtOnce) {
    for (uint32_t bits : {0x3u, 0x2u}) {
        SCOPED_TRACE(bits);
        open_reader([](sim::Profile &p) { p.pinpad = sim::Pinpad::ABSENT; });
        Calls c;
        ASSERT_EQ(QD_dev_cardclass(h, bits, Calls::cb, &c), QD_RESULT_SUCCESS);
        Calls::Call a = answer(c);
        EXPECT_EQ(a.code, QD_RESULT_SUCCESS) << a.error;
        EXPECT_EQ(field(a, "cardclass"), "1");
        EXPECT_EQ(reader->count_received("8A4626"), 0u);
        end_round();
    }
}

TEST_F(NgaPrompt, MenuCancelAndTimeOut) {
    open_reader([](sim::Profile &p) { p.keys = {"F2", "C"}; });
    Calls c;
    ASSERT_EQ(QD_dev_cardclass(h, 0x3, Calls::cb, &c), QD_RESULT_SUCCESS);
    Calls::Call a = answer(c);
    EXPECT_EQ(a.code, QD_RESULT_CANCEL) << a.error;
    EXPECT_EQ(a.error, "Canceled");
    expect_given_back();
    end_round();

    // A card-class menu waits 20 seconds.
    open_reader();
    Calls t;
    ASSERT_EQ(QD_dev_cardclass(h, 0x3, Calls::cb, &t), QD_RESULT_SUCCESS);
    expire_in("Waiting for function key press", t, 20000);
    a = answer(t);
    EXPECT_EQ(a.code, QD_RESULT_TIMEOUT) << a.error;
    EXPECT_EQ(a.error, "timeout");
    expect_given_back();
}

TEST_F(NgaPrompt, TipAndCashBackMenus) {
    struct Case {
        uint64_t type;
        std::vector<uint64_t> amounts;
        const char *first_line;
        const char *key;
        const char *value;
    };
    const Case cases[] = {
        {2, {20, 40}, "* CASHBACK AMOUNT: $", "amount", "4000"},
        {1, {15, 20}, "* TIP PERCENT: 15 % ", "percent", "20"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.key);
        open_reader([](sim::Profile &p) { p.keys = {"F2", "F3"}; });
        Calls::Call a = run([&] {
            Q_list_u64_t *l = Q_list_u64_create();
            for (uint64_t v : k.amounts) {
                Q_list_u64_add(l, v);
            }
            Q_hash_multi_u64_insert_uint(h->driver_state, SP_AMOUNT_SELECT_TYPE, k.type);
            QD_spectrum_pro_set_amount_list(h, l);
            Q_list_u64_destroy(l);
            return QD_spectrum_pro_flow_select_amount();
        });
        ASSERT_EQ(a.code, QD_RESULT_SUCCESS) << a.error << "\n" << log();
        EXPECT_EQ(field(a, k.key), k.value);
        ASSERT_FALSE(lines_shown().empty());
        EXPECT_EQ(lines_shown()[0], k.first_line);
        expect_given_back();
        end_round();
    }
}

// The paired PIN pad takes the PIN: its answer carries the key serial
// number and the PIN block; its own Cancel ends the entry; a framework
// time-out tells the PIN pad to stop asking.
TEST_F(NgaPrompt, PinEntry) {
    open_reader();
    Calls c;
    ASSERT_EQ(QD_dev_pin(h, "4111111111111111", 1, Calls::cb, &c), QD_RESULT_SUCCESS);
    Calls::Call a = answer(c);
    ASSERT_EQ(a.code, QD_RESULT_SUCCESS) << a.error << "\n" << log();
    EXPECT_EQ(field(a, "ksn"), "FFFF9876543210E00001");
    EXPECT_EQ(field(a, "pin"), "8F2D3A1C5B6E7D90");
    EXPECT_EQ(reader->received("7646AE"),
              (std::vector<std::string>{"7646AE0E00010102009600020014000200454E"}));
    EXPECT_EQ(log().find("8F2D3A1C5B6E7D90"), std::string::npos);

    reader->edit([](sim::Profile &p) { p.pin_cancel = true; });
    Calls cancelled;
    ASSERT_EQ(QD_dev_pin(h, "4111111111111111", 1, Calls::cb, &cancelled), QD_RESULT_SUCCESS);
    a = answer(cancelled);
    EXPECT_EQ(a.code, QD_RESULT_CANCEL) << a.error;
    EXPECT_EQ(a.error, "Cancelled");
    EXPECT_EQ(reader->count_received("7646AE010000"), 0u);

    // The customer never finishes: after 150 s the entry is called off.
    sim::Fault never;
    never.drop = true;
    reader->fault("7646AE0E00", never);
    Calls slow;
    ASSERT_EQ(QD_dev_pin(h, "4111111111111111", 1, Calls::cb, &slow), QD_RESULT_SUCCESS);
    expire_in("Receiving pin from user", slow, 150000);
    a = answer(slow);
    EXPECT_EQ(a.code, QD_RESULT_TIMEOUT) << a.error;
    EXPECT_EQ(reader->received().back(), "7646AE010000");

    Calls other_type;
    ASSERT_EQ(QD_dev_pin(h, "4111111111111111", 2, Calls::cb, &other_type), QD_RESULT_SUCCESS);
    EXPECT_EQ(answer(other_type).code, QD_RESULT_FUNCNOTSUPPORTED);
    end_round();

    open_reader([](sim::Profile &p) {
        p.pinpad = sim::Pinpad::CONNECTED;
        p.keys.clear();
    });
    Calls unpaired;
    ASSERT_EQ(QD_dev_pin(h, "4111111111111111", 1, Calls::cb, &unpaired), QD_RESULT_SUCCESS);
    EXPECT_EQ(answer(unpaired).code, QD_RESULT_FUNCNOTSUPPORTED);
}

// The PIN pad sends something of its own just before it acknowledges the
// request to stop asking for the PIN: the entry still ends as timed out,
// and the request is not sent again.
TEST_F(NgaPrompt, TimedOutPinEntryDropsWhatComesBeforeTheCancelAck) {
    const std::pair<const char *, const char *> strays[] = {
        {"key press", "0645"},
        {"late answer to listen", "06574650"},
        {"listening time-out", "158100"},
    };
    for (const auto &[name, hex] : strays) {
        SCOPED_TRACE(name);
        open_reader();
        sim::Fault never;
        never.drop = true;
        reader->fault("7646AE0E00", never);
        sim::Fault stray;
        stray.unsolicited_hex = hex;
        reader->fault("7646AE010000", stray);
        Calls c;
        ASSERT_EQ(QD_dev_pin(h, "4111111111111111", 1, Calls::cb, &c), QD_RESULT_SUCCESS);
        expire_in("Receiving pin from user", c, 150000);
        Calls::Call a = answer(c);
        EXPECT_EQ(a.code, QD_RESULT_TIMEOUT) << a.error << "\n" << log();
        EXPECT_EQ(a.error, "timeout");
        EXPECT_EQ(reader->count_received("7646AE010000"), 1u) << "the stray was taken for a failed answer";
        end_round();
    }
}

TEST_F(NgaPrompt, UserInput) {
    open_reader();
    Calls c;
    ASSERT_EQ(QD_dev_input(h, 3, Calls::cb, &c), QD_RESULT_SUCCESS);
    Calls::Call a = answer(c);
    ASSERT_EQ(a.code, QD_RESULT_SUCCESS) << a.error << "\n" << log();
    EXPECT_EQ(field(a, "input"), "5551234");
    std::vector<std::string> asked = reader->received("75462200");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::string("754622000905") + QD_spectrum_pro_prompt_to_enchex(6, 0));
    EXPECT_FALSE(reader->passthrough());

    struct Refused {
        int type;
        const char *error;
    };
    for (const Refused &r :
         {Refused{0, "Input type set to \"NONE\""}, Refused{4, "Input type not supported."}}) {
        Calls x;
        ASSERT_EQ(QD_dev_input(h, r.type, Calls::cb, &x), QD_RESULT_SUCCESS);
        a = answer(x);
        EXPECT_EQ(a.code, QD_RESULT_INVALIDUSE);
        EXPECT_EQ(a.error, r.error);
        EXPECT_FALSE(reader->passthrough());
    }
}

// ---- EMV load ----

class NgaLoad : public NgaPrompt {
  protected:
    void SetUp() override {
        NgaPrompt::SetUp();
        load_data = QD_load_create();
        term(30, "1");
        term(31, "LOAD1");
        term(8, "22");
        term(9, "60F0C8");
        term(10, "F000F0A001");
        term(3, "978");
    }
    void TearDown() override {
        NgaPrompt::TearDown();
        QD_load_destroy(load_data);
    }
    void term(uint64_t field, const char *value) { QD_load_set_emvfield(load_data, "", field, value, false); }
    void keys_and_aids() {
        const char *hash = "3217E41C41BAD26DC9ADE7661242F3895BEC6B48";
        QD_load_add_capk(load_data, "A000000003", "99", std::string(128, 'A').c_str(), "03", hash);
        QD_load_add_capk(load_data, "A000000004", "F1", std::string(128, 'B').c_str(), "010001", hash);
        QD_load_set_emvfield(load_data, "A0000000031010", 20, "008C", false);
        QD_load_set_emvfield(load_data, "A0000000041010", 20, "0002", false);
    }
    Calls::Call load(bool full = false) {
        Calls c;
        EXPECT_EQ(QD_dev_load(h, full, Calls::cb, &c), QD_RESULT_SUCCESS);
        return answer(c);
    }
};

// The load clears and loads keys, terminal and AIDs in turn; a PIN pad
// that is connected but not paired is paired when the configuration asks.
TEST_F(NgaLoad, LoadsEverythingAndPairs) {
    keys_and_aids();
    term(30, "1C");
    open_reader([](sim::Profile &p) { p.pinpad = sim::Pinpad::CONNECTED; });
    Calls::Call a = load();
    ASSERT_EQ(a.code, QD_RESULT_SUCCESS) << a.error << "\n" << log();
    std::vector<std::string> order;
    for (const std::string &r : reader->received("7246")) {
        if (r.substr(0, 6) == "724604" || r.substr(0, 6) == "724601" || r.substr(0, 8) == "72460202" ||
            r.substr(0, 8) == "72460203" || r.substr(0, 8) == "72468803") {
            order.push_back(r.substr(0, 8));
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"72460404", "72460403", "72460403", "72460202", "72468803",
                                               "72460203", "72460104", "72460103", "72460103"}));
    EXPECT_EQ(reader->profile().term_config, "31");
    EXPECT_EQ(reader->profile().loadid, "LOAD1");
    EXPECT_EQ(reader->count_received("764638"), 1u);
    EXPECT_EQ(reader->profile().pinpad, sim::Pinpad::PAIRED);
    EXPECT_EQ(info("loadid"), "LOAD1");
    EXPECT_NE(log().find("1C config selected, attempting to pair pinpad to reader"), std::string::npos);
}

// Without keys or AIDs the walks end at once; the clears of what the
// reader does not hold are answered NAK and the header.
TEST_F(NgaLoad, NoRidsLoadsTheTerminalOnly) {
    open_reader([](sim::Profile &p) {
        p.capks = 0;
        p.aids = 0;
    });
    Calls::Call a = load();
    ASSERT_EQ(a.code, QD_RESULT_SUCCESS) << a.error << "\n" << log();
    EXPECT_EQ(reader->count_received("72460403") + reader->count_received("72460103"), 0u);
    EXPECT_EQ(reader->count_received("72460203"), 1u);
    EXPECT_EQ(reader->count_received("764638"), 0u);
    EXPECT_EQ(info("loadid"), "LOAD1");
}

TEST_F(NgaLoad, ABadLoaIdSendsNoTerminalData) {
    term(30, "9");
    open_reader();
    Calls::Call a = load();
    EXPECT_NE(a.code, QD_RESULT_SUCCESS);
    EXPECT_EQ(reader->count_received("72468803") + reader->count_received("72460203"), 0u);
    EXPECT_EQ(info("loadid"), "");
}

// An AID the reader refuses ends the load after the terminal data went
// in: they are cleared again, so the reader opened next reports no load
// id rather than that of a load it does not hold.
TEST_F(NgaLoad, AFailingAidLeavesNoLoadIdForTheNextOpen) {
    keys_and_aids();
    open_reader();
    sim::Fault refuse;
    refuse.nak = "F202";
    refuse.times = 4;
    reader->fault("72460103", refuse);
    Calls::Call a = load();
    EXPECT_NE(a.code, QD_RESULT_SUCCESS) << log();
    EXPECT_NE(a.error.find("receive EMV AID load response failed"), std::string::npos) << a.error;
    EXPECT_EQ(reader->received().back().substr(0, 8), "72460202");
    EXPECT_FALSE(reader->profile().terminal_data);
    EXPECT_EQ(info("loadid"), "");

    // The same reader, as it was left, under a new handle.
    sim::Profile left = reader->profile();
    end_round();
    serve(left, Link::SERIAL_PAIR);
    Calls::Call o = open();
    ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    EXPECT_EQ(info("loadid"), "");
}

// ---- Augusta swipe ----

class NgaAugusta : public NgaPrompt {
  protected:
    // A card-data poll goes out without resends: its reply is awaited in
    // the receiving state, and the clock stays while it is out.
    void SetUp() override {
        NgaPrompt::SetUp();
        awaiting_reply = [this] {
            return h->sm != nullptr &&
                   std::string(Q_state_machine_active_state_descr(h->sm)) == "Receive msr data";
        };
    }
    void open_augusta(int64_t polls) {
        sim::Profile p = sim::Profile::augusta();
        p.swipe_after_polls = polls;
        serve(p, Link::HID_PAIR);
        Calls::Call c = open();
        ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error << "\n" << log();
    }
};

// Swipe is taken when swipe is allowed and insert is not, whether tap is
// allowed or not; "not swiped yet" answers keep the reader polled.
TEST_F(NgaAugusta, SwipePolledUntilTheCardComes) {
    for (uint32_t interfaces : {0x1u, 0x5u}) {
        SCOPED_TRACE(interfaces);
        open_augusta(2);
        Calls c;
        ASSERT_EQ(QD_dev_payment_begin(h, 1, 1000, interfaces, nullptr, nullptr, Calls::cb, &c),
                  QD_RESULT_SUCCESS);
        Calls::Call a = answer(c);
        ASSERT_EQ(a.code, QD_RESULT_SUCCESS) << a.error << "\n" << log();
        EXPECT_EQ(reader->count_received("7353011A0132"), 1u);
        EXPECT_EQ(reader->received("7346"),
                  (std::vector<std::string>{"7346500130", "7346510130", "7346510130", "7346510130"}));
        EXPECT_NE(a.dict.find("e_id="), std::string::npos) << a.dict;
        EXPECT_EQ(log().find("4111111111111111"), std::string::npos);
        end_round();
    }
}

// A swipe that never comes ends with the card-entry time-out, and the
// armed reader is disarmed.
TEST_F(NgaAugusta, SwipeTimeOutDisarms) {
    open_augusta(1000000);
    Calls c;
    ASSERT_EQ(QD_dev_payment_start(h, 1, 1000, false, 0x1, 3000, nullptr, nullptr, Calls::cb, &c),
              QD_RESULT_SUCCESS);
    Calls::Call a = answer(c);
    EXPECT_EQ(a.code, QD_RESULT_TIMEOUT) << a.error;
    EXPECT_EQ(reader->received().back(), "7346500132");
}

// A chip sale on the Augusta: the bezel LED on, start, continue and
// complete, each acknowledged first; the completion (approved, or
// declined by the card) waits for the card with the LED blinking, then
// turns it off.  A MiniSmart II (no LED) is polled until the card sits
// before the start.
TEST_F(NgaAugusta, ChipSaleAndCardRemoval) {
    struct Case {
        const char *firmware;
        const char *outcome;
        QD_result_t completed;
    };
    const Case cases[] = {
        {"ID TECH Augusta USB-HID V1.00", "A", QD_RESULT_SUCCESS},
        {"ID TECH Augusta USB-HID V1.00", "D", QD_RESULT_CARDDECLINE},
        {"ID TECH MiniSmart II USB-HID V1.00", "A", QD_RESULT_SUCCESS},
    };
    awaiting_reply = [this] {
        if (h->sm == nullptr) {
            return false;
        }
        std::string s = Q_state_machine_active_state_descr(h->sm);
        return s.find("eceive card insert status") != std::string::npos || s.rfind("Handle ", 0) == 0;
    };
    for (const Case &k : cases) {
        bool minismart = std::string(k.firmware).find("MiniSmart") != std::string::npos;
        SCOPED_TRACE(std::string(k.firmware) + " " + k.outcome);
        sim::Profile p = sim::Profile::augusta();
        p.firmware = k.firmware;
        p.cards = {{"chip", "", k.outcome}};
        serve(p, Link::HID_PAIR);
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS) << log();
        Calls s;
        ASSERT_EQ(QD_dev_payment_start(h, 1, 1234, false, 0x7, -1, nullptr, nullptr, Calls::cb, &s),
                  QD_RESULT_SUCCESS);
        Calls::Call a = answer(s);
        ASSERT_EQ(a.code, QD_RESULT_SUCCESS) << a.error << "\n" << log();
        EXPECT_EQ(field(a, "needcontinue"), "yes");
        EXPECT_NE(field(a, "icc").find("9F0607A0000000031010"), std::string::npos) << a.dict;
        EXPECT_EQ(reader->count_received("724624"), minismart ? 3u : 0u) << "polled until the card sits";
        EXPECT_EQ(reader->count_received("72462001"), minismart ? 0u : 1u) << "bezel LED on";

        Calls c;
        ASSERT_EQ(QD_dev_payment_continue(h, 1234, false, nullptr, nullptr, Calls::cb, &c),
                  QD_RESULT_SUCCESS);
        Calls::Call b = answer(c);
        ASSERT_EQ(b.code, QD_RESULT_SUCCESS) << b.error << "\n" << log();
        EXPECT_EQ(field(b, "goonline"), "yes");

        size_t polls = reader->count_received("724624");
        Calls d;
        ASSERT_EQ(QD_dev_payment_complete(h, "8A023030", nullptr, Calls::cb, &d), QD_RESULT_SUCCESS);
        Calls::Call e = answer(d);
        EXPECT_EQ(e.code, k.completed) << e.error << "\n" << log();
        EXPECT_EQ(reader->count_received("724606"), 0u) << "nothing left to cancel";
        EXPECT_EQ(reader->count_received("724624") - polls, 2u) << "the card, then no card";
        EXPECT_EQ(reader->count_received("7246200201F4"), minismart ? 0u : 1u) << "LED blinks while it sits";
        if (!minismart) {
            EXPECT_EQ(reader->received("724620").back(), "724620000000") << "LED off at the end";
        }
        end_round();
    }
}

// A stripe-only card inserted at a chip start is read by the kernel: its
// record follows the code and an ACK in the start's answer.
TEST_F(NgaAugusta, StripeReadAtTheChipStart) {
    sim::Profile p = sim::Profile::augusta();
    p.cards = {{"swipe", "", "A"}};
    serve(p, Link::HID_PAIR);
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS) << log();
    Calls s;
    ASSERT_EQ(QD_dev_payment_start(h, 1, 1234, false, 0x7, -1, nullptr, nullptr, Calls::cb, &s),
              QD_RESULT_SUCCESS);
    Calls::Call a = answer(s);
    ASSERT_EQ(a.code, QD_RESULT_SUCCESS) << a.error << "\n" << log();
    EXPECT_EQ(field(a, "e_trackdata").substr(0, 2), "%B") << a.dict;
    EXPECT_EQ(field(a, "needcontinue"), "<absent>");
}

// The Augusta's EMV load: keys, terminal configuration and data, AIDs; the
// load id is the reader's only once the load went through.
TEST_F(NgaLoad, AugustaLoadsEverything) {
    keys_and_aids();
    term(30, "5C");
    term(9, "6028C8");
    serve(sim::Profile::augusta(), Link::HID_PAIR);
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS) << log();
    Calls::Call a = load();
    ASSERT_EQ(a.code, QD_RESULT_SUCCESS) << a.error << "\n" << log();
    std::vector<std::string> order, sent = reader->received("72");
    sent.erase(sent.begin(), std::find(sent.begin(), sent.end(), "72460404"));
    for (const std::string &r : sent) {
        if (r.rfind("724604", 0) == 0 || r.rfind("724602", 0) == 0 || r.rfind("724601", 0) == 0 ||
            r.rfind("725301", 0) == 0) {
            order.push_back(r.substr(0, 8));
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"72460404", "72460403", "72460403", "72460202", "72530128",
                                               "72460203", "72460104", "72460103", "72460103"}));
    EXPECT_EQ(reader->received("7253012801"), std::vector<std::string>{"725301280135"});
    EXPECT_EQ(reader->received("72460403")[0].substr(reader->received("72460403")[0].size() - 4), "0000");
    EXPECT_EQ(reader->profile().loadid, "LOAD1");
    EXPECT_EQ(info("loadid"), "LOAD1");
}

// ---- Spectrum Pro card entry and chip transaction ----

class NgaCard : public NgaPrompt {
  protected:
    // The status polls and the transaction requests go out without
    // resends: the clock stays while their reply is out.
    void SetUp() override {
        NgaPrompt::SetUp();
        awaiting_reply = [this] {
            if (h->sm == nullptr) {
                return false;
            }
            std::string s = Q_state_machine_active_state_descr(h->sm);
            return s == "Receiving card insert status" || s.rfind("Handle ", 0) == 0;
        };
    }

    void open_with(sim::Pinpad pinpad, std::vector<sim::Card> cards) {
        open_reader([&](sim::Profile &p) {
            p.pinpad = pinpad;
            p.cards = cards;
        });
    }

    Calls::Call start(uint32_t interfaces, int64_t timeout_ms = -1) {
        Calls c;
        EXPECT_EQ(
            QD_dev_payment_start(h, 1, 1234, false, interfaces, timeout_ms, nullptr, nullptr, Calls::cb, &c),
            QD_RESULT_SUCCESS);
        return answer(c);
    }
    Calls::Call next_step(bool complete, const char *icc = "8A023030") {
        Calls c;
        EXPECT_EQ(complete ? QD_dev_payment_complete(h, icc, nullptr, Calls::cb, &c)
                           : QD_dev_payment_continue(h, 1234, false, nullptr, nullptr, Calls::cb, &c),
                  QD_RESULT_SUCCESS);
        return answer(c);
    }
    bool in_emv() {
        bool v = false;
        on_loop(h, [&] { v = sp::flag(h, SP_IN_EMV); });
        return v;
    }
    // After a card wait that did not end in a card: the PIN pad is given
    // back and played the fail beep three times.
    void expect_failed_wait_given_back() {
        EXPECT_FALSE(reader->passthrough());
        EXPECT_EQ(reader->count_received("754601024130304636343030"), 3u);
        EXPECT_EQ(reader->received("754601010").back(), "7546010101") << "beeper left off";
    }
};

// A chip sale, started, continued and completed, with the PIN pad (the
// prompt on its display, the reader polled until the card sits) and
// without it (the reader waits for the card itself); the card's own
// decline at completion is CARDDECLINE and the card is waited out.
TEST_F(NgaCard, ChipSaleWithAndWithoutPinpad) {
    struct Case {
        sim::Pinpad pinpad;
        const char *outcome;
        QD_result_t completed;
    };
    const Case cases[] = {
        {sim::Pinpad::PAIRED, "A", QD_RESULT_SUCCESS},
        {sim::Pinpad::ABSENT, "A", QD_RESULT_SUCCESS},
        {sim::Pinpad::PAIRED, "D", QD_RESULT_CARDDECLINE},
    };
    for (const Case &k : cases) {
        bool pinpad = k.pinpad != sim::Pinpad::ABSENT;
        SCOPED_TRACE(std::string(pinpad ? "pinpad " : "no pinpad ") + k.outcome);
        open_with(k.pinpad, {{"chip", "", k.outcome}});
        size_t polls_at_open = reader->count_received("764625");
        size_t passthrough_at_open = reader->count_received("7246200100");
        Calls::Call s = start(0x7);
        ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error << "\n" << log();
        EXPECT_EQ(field(s, "needcontinue"), "yes");
        EXPECT_EQ(field(s, "e_trackdata").substr(0, 17), "411111******1111=");
        EXPECT_NE(field(s, "icc").find("9F0607A0000000031010"), std::string::npos) << s.dict;
        EXPECT_TRUE(in_emv());
        if (pinpad) {
            EXPECT_EQ(lines_shown(), (std::vector<std::string>{"PURCHASE $12.34", " ", "INSERT CARD", " "}));
            EXPECT_EQ(reader->count_received("764625") - polls_at_open, 3u) << "two empty polls, then seated";
            EXPECT_FALSE(reader->passthrough());
            EXPECT_EQ(reader->received("754601010").back(), "7546010101") << "beeper left off";
            EXPECT_EQ(reader->count_received("754601024130304636343030"), 0u) << "no fail beep";
        } else {
            EXPECT_EQ(reader->count_received("764625"), polls_at_open) << "no polls";
            EXPECT_EQ(reader->count_received("7246200100"), passthrough_at_open) << "no passthrough";
        }

        Calls::Call c = next_step(false);
        ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error << "\n" << log();
        EXPECT_EQ(field(c, "goonline"), "yes");
        EXPECT_EQ(field(c, "needcomplete"), "yes");
        EXPECT_NE(field(c, "icc").find("9F2608"), std::string::npos) << c.dict;

        Calls::Call d = next_step(true);
        EXPECT_EQ(d.code, k.completed) << d.error << "\n" << log();
        EXPECT_FALSE(in_emv());
        EXPECT_EQ(reader->count_received("724606"), 0u) << "nothing left to cancel";
        Calls out;
        ASSERT_EQ(QD_dev_remove_card(h, Calls::cb, &out), QD_RESULT_SUCCESS);
        EXPECT_EQ(answer(out).code, QD_RESULT_SUCCESS);
        EXPECT_FALSE(reader->passthrough());
        end_round();
    }
}

std::vector<int> statuses;
void status_cb(int status, void *) {
    statuses.push_back(status);
}

// "USE MAGSTRIPE" on the reader's screen during the start tells the caller
// the card is to come out (EMV status 2), and the start keeps waiting.
TEST_F(NgaCard, UseMagstripeOnTheReaderDuringTheStart) {
    open_with(sim::Pinpad::ABSENT, {});
    // A display message (mode 3) in English of the built-in text 19.
    sim::Fault shown;
    shown.unsolicited_hex = "2746B00A00030200454E030081131C";
    reader->fault("72460501", shown);
    statuses.clear();
    Calls c;
    ASSERT_EQ(QD_dev_payment_start(h, 1, 1234, false, 0x7, -1, status_cb, nullptr, Calls::cb, &c),
              QD_RESULT_SUCCESS);
    Calls::Call a = answer(c);
    ASSERT_EQ(a.code, QD_RESULT_SUCCESS) << a.error << "\n" << log();
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), 2), statuses.end());
    EXPECT_EQ(field(a, "needcontinue"), "yes");
}

// Begin runs continue at once after a chip start.
TEST_F(NgaCard, BeginStartsAndContinues) {
    open_with(sim::Pinpad::PAIRED, {});
    Calls c;
    ASSERT_EQ(QD_dev_payment_begin(h, 1, 500, 0x3, nullptr, nullptr, Calls::cb, &c), QD_RESULT_SUCCESS);
    Calls::Call a = answer(c);
    ASSERT_EQ(a.code, QD_RESULT_SUCCESS) << a.error << "\n" << log();
    EXPECT_EQ(field(a, "goonline"), "yes");
    EXPECT_EQ(field(a, "needcontinue"), "<absent>");
    EXPECT_EQ(reader->count_received("72460502"), 1u);
}

// The stripe is read as the card is pulled out: a payment that allows
// swipe and not insert (with or without tap), and the fall back after the
// kernel found no application on the chip.
TEST_F(NgaCard, DipSwipeAndFallback) {
    struct Case {
        uint32_t interfaces;
        const char *kind;
    };
    const Case cases[] = {{0x1, "swipe"}, {0x5, "swipe"}, {0x7, "fallback"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.interfaces) + " " + k.kind);
        open_with(sim::Pinpad::PAIRED, {{k.kind, "", "A"}});
        Calls::Call a = start(k.interfaces);
        ASSERT_EQ(a.code, QD_RESULT_SUCCESS) << a.error << "\n" << log();
        EXPECT_EQ(field(a, "e_trackdata").substr(0, 2), "%B") << a.dict;
        EXPECT_NE(field(a, "e_id"), "<absent>");
        EXPECT_EQ(log().find("4111111111111111"), std::string::npos);
        EXPECT_EQ(reader->count_received("764630"), 2u) << "cleared, then read";
        EXPECT_EQ(reader->count_received("72460501"), k.interfaces == 0x7 ? 1u : 0u);
        EXPECT_FALSE(in_emv());
        std::vector<std::string> shown = lines_shown();
        EXPECT_NE(std::find(shown.begin(), shown.end(), "PLEASE REMOVE CARD"), shown.end());
        EXPECT_FALSE(reader->passthrough());
        end_round();
    }
}

// A card pulled out during continue (NAK 9032) ends it, and the cancel
// clean-up ends the reader's transaction; continue and cancel are refused
// with no transaction open, and close then cancels nothing.
TEST_F(NgaCard, CardPulledOutDuringContinue) {
    open_with(sim::Pinpad::ABSENT, {});
    ASSERT_EQ(start(0x3).code, QD_RESULT_SUCCESS);
    sim::Fault pulled;
    pulled.nak = "9032";
    reader->fault("72460502", pulled);
    Calls::Call c = next_step(false);
    EXPECT_EQ(c.code, QD_RESULT_CARDREMOVED);
    EXPECT_EQ(c.error, "emv continue - card removed prematurely");
    EXPECT_EQ(reader->count_received("724606"), 1u);
    EXPECT_FALSE(in_emv());

    Calls refused;
    EXPECT_EQ(QD_dev_payment_continue(h, 1, false, nullptr, nullptr, Calls::cb, &refused), QD_RESULT_SUCCESS);
    EXPECT_EQ(answer(refused).code, QD_RESULT_CANNOTRUN);
    Calls cancel;
    EXPECT_EQ(QD_dev_payment_start_cancel(h, Calls::cb, &cancel), QD_RESULT_SUCCESS);
    EXPECT_EQ(answer(cancel).code, QD_RESULT_CANNOTRUN);
    Calls close;
    ASSERT_TRUE(QD_close(h, Calls::cb, &close));
    EXPECT_EQ(answer(close).code, QD_RESULT_SUCCESS) << log();
    EXPECT_EQ(reader->count_received("724606"), 1u);
}

// Nobody comes: the card-entry time-out ends the wait; the customer's
// Cancel on the PIN pad ends it at once.  Either way the PIN pad is given
// back and beeps three times.
TEST_F(NgaCard, CardWaitTimesOutOrIsCancelled) {
    open_with(sim::Pinpad::PAIRED, {{"none", "", "A"}});
    Calls::Call t = start(0x7, 3000);
    EXPECT_EQ(t.code, QD_RESULT_TIMEOUT) << t.error;
    EXPECT_GE(reader->count_received("764625"), 5u);
    EXPECT_EQ(reader->count_received("72460501"), 0u);
    expect_failed_wait_given_back();
    end_round();

    open_with(sim::Pinpad::PAIRED, {{"cancel", "", "A"}});
    Calls::Call c = start(0x7);
    EXPECT_EQ(c.code, QD_RESULT_CANCEL);
    EXPECT_EQ(c.error, "Canceled");
    EXPECT_EQ(reader->count_received("72460501"), 0u);
    expect_failed_wait_given_back();
}

// Three status polls in a row without a reply end the wait.
TEST_F(NgaCard, SilentReaderEndsTheWait) {
    open_with(sim::Pinpad::ABSENT, {{"none", "", "A"}});
    awaiting_reply = nullptr;
    sim::Fault silent;
    silent.silent = true;
    reader->fault("764625", silent);
    size_t polls_at_open = reader->count_received("764625");
    Calls::Call a = start(0x1);
    EXPECT_EQ(a.code, QD_RESULT_TIMEOUT);
    EXPECT_EQ(a.error, "No response from device");
    EXPECT_EQ(reader->count_received("764625") - polls_at_open, 3u);
    reader->fault("764625", sim::Fault{}); // it answers the close again
}

int arm_poll_timer(void *arg, uint64_t *) {
    Q_event_timer_start(QD_spectrum_pro_data(static_cast<QD_t *>(arg))->poll_timer, 50);
    return Q_SM_NEXT;
}

// A driver timer that fires during the pause after passthrough is switched
// (the removal wait's status poll does) does not cut the pause short.
TEST_F(NgaCard, ADriverTimerDoesNotCutThePassthroughPauseShort) {
    open_with(sim::Pinpad::PAIRED, {});
    Calls c;
    on_loop(h, [&] {
        ASSERT_EQ(QD_op_start(h, true, "flow", nullptr), QD_RESULT_SUCCESS);
        h->sm = Q_state_machine_create(1, "pause", 0);
        Q_state_machine_insert_state(h->sm, 1, "Arm the poll timer", arm_poll_timer);
        Q_state_machine_t *on = QD_spectrum_pro_flow_enable_passthrough();
        Q_state_machine_insert_sub_state_machine(h->sm, 2, "Passthrough on", on, nullptr, nullptr);
        Q_state_machine_destroy(on);
        QD_op_run(h, Calls::cb, &c);
    });
    ASSERT_TRUE(until([&] { return state() == "Delaying to allow for processing time"; }));
    on_loop(h, [&] { Q_clock_advance_ms(60); });
    ASSERT_TRUE(until([&] {
        bool fired = false;
        on_loop(h, [&] { fired = !QD_spectrum_pro_timer_running(QD_spectrum_pro_data(h)->poll_timer); });
        return fired;
    }));
    on_loop(h, [&] { EXPECT_NE(h->sm, nullptr) << "the pause ended after 60 of its 150 ms"; });
    EXPECT_EQ(c.count(), 0u);
    on_loop(h, [&] { Q_clock_advance_ms(100); });
    EXPECT_EQ(answer(c).code, QD_RESULT_SUCCESS);
}

// ---- firmware ----

class NgaFirmware : public NgaPrompt {
  protected:
    Calls::Call upload(const std::string &file, const char *name) {
        Calls c;
        EXPECT_EQ(QD_dev_upload_file_data(h, file.data(), file.size(), name, Calls::cb, &c),
                  QD_RESULT_SUCCESS);
        return answer(c);
    }
};

// A bootloader image: its prefix (the first block's address in bytes 18
// to 21), the version and device name records in the first header block,
// the second header block, the data and the footer, each part filled with
// its own byte.
std::string bootloader_image(size_t len, const std::string &device = "SmartPIN L100") {
    std::string img(64, '\0');
    img[18] = 0x00, img[19] = 0x01, img[20] = 0x20, img[21] = 0x00;
    std::string version = "Version 2.01.003";
    std::string records = "\x01" + std::string(1, static_cast<char>(version.size())) + version + "\x02" +
                          std::string(1, static_cast<char>(device.size())) + device;
    img += records + std::string(256 - records.size(), 'h') + std::string(256, 'H');
    img += std::string(len - img.size() - 256, 'd') + std::string(256, 'f');
    return img.substr(0, len);
}

// The reader's application: more than the first 256-byte block, cut into
// a first block and then 4 KiB blocks; its name upper-cased and checked.
TEST_F(NgaFirmware, ReaderApplicationBySizeAndName) {
    struct Case {
        size_t len;
        const char *name;
        QD_result_t code;
        std::vector<std::string> blocks; // index and length of each, as sent
    };
    const Case cases[] = {
        {256, "SP K21 APP V1.00.001.bin", QD_RESULT_INVALIDUSE, {}},
        {257, "sp k21 app v1.00.001.bin", QD_RESULT_SUCCESS, {"00000001", "01000100"}},
        {256 + 4096 + 1, "SP MAX APP V1.00.001.BIN", QD_RESULT_SUCCESS, {"00000001", "01000010", "02000100"}},
        {4000, "SP XYZ APP V1.00.001.bin", QD_RESULT_INVALIDUSE, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.name) + " " + std::to_string(k.len));
        open_reader();
        Calls::Call a = upload(std::string(k.len, 'x'), k.name);
        EXPECT_EQ(a.code, k.code) << a.error << "\n" << log();
        std::string cmd = std::string(k.name).rfind("SP MAX", 0) == 0 ? "7646" : "7246";
        std::vector<std::string> blocks;
        for (const std::string &b : reader->received(cmd + "81")) {
            blocks.push_back(b.substr(10, 8)); // after the command and its body length
        }
        EXPECT_EQ(blocks, k.blocks);
        if (k.code == QD_RESULT_SUCCESS) {
            std::vector<std::string> start = reader->received(cmd + "80");
            ASSERT_EQ(start.size(), 1u);
            EXPECT_NE(
                start[0].find(hex("SP " + std::string(cmd == "7646" ? "MAX" : "K21") + " APP V1.00.001")),
                std::string::npos)
                << start[0];
            EXPECT_EQ(reader->count_received(cmd + "82"), 1u);
        } else {
            EXPECT_EQ(reader->count_received("724680") + reader->count_received("764680"), 0u)
                << "nothing sent";
        }
        end_round();
    }
}

// The PIN pad's image through its bootloader: two header blocks, the data
// blocks at their addresses, the footer; an image of the wrong size, or
// whose data the bootloader's block size does not divide, is refused
// before any block.  Passthrough is off again after every end.
TEST_F(NgaFirmware, PinpadBootloaderImage) {
    struct Case {
        size_t len;
        int64_t block_size;
        QD_result_t code;
        size_t blocks;
    };
    const Case cases[] = {
        {1856, 1024, QD_RESULT_SUCCESS, 4},
        {832 + 3 * 1024, 1024, QD_RESULT_SUCCESS, 6},
        {1857, 1024, QD_RESULT_INVALIDUSE, 0},
        {832 + 3 * 1024, 2048, QD_RESULT_INVALIDUSE, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.len) + " in blocks of " + std::to_string(k.block_size));
        open_reader([&](sim::Profile &p) { p.bootloader_block_size = k.block_size; });
        Calls::Call a = upload(bootloader_image(k.len), "l100_app");
        EXPECT_EQ(a.code, k.code) << a.error << "\n" << log();
        std::vector<std::string> blocks = reader->received("42");
        ASSERT_EQ(blocks.size(), k.blocks);
        if (k.blocks > 0) {
            EXPECT_EQ(blocks[0].substr(0, 10), "4200000000");
            EXPECT_EQ(blocks[1].substr(0, 10), "4201000000");
            EXPECT_EQ(blocks[2].substr(0, 10), "4200200100")
                << "the image's address, least significant first";
            EXPECT_EQ(blocks.back(), "42FFFFFFFF" + hex(std::string(256, 'f')));
            EXPECT_EQ(blocks[2].size(), 10 + 2 * 1024u);
        }
        EXPECT_FALSE(reader->passthrough());
        end_round();
    }
    open_reader([](sim::Profile &p) { p.pinpad = sim::Pinpad::ABSENT; });
    Calls none;
    std::string img = bootloader_image(1856);
    EXPECT_EQ(QD_dev_upload_file_data(h, img.data(), img.size(), "L100_APP", Calls::cb, &none),
              QD_RESULT_SUCCESS);
    EXPECT_EQ(answer(none).code, QD_RESULT_FUNCNOTSUPPORTED);
}

// The Augusta's image through its bootloader: the reader reboots into it
// (a location of its own), its status gives the block size, the blocks
// follow, and it reboots into the new firmware at its usual location.
TEST_F(NgaFirmware, AugustaBootloaderUpload) {
    sim::Profile p = sim::Profile::augusta();
    p.reboot_ms = 500; // back before the first reconnect
    serve(p, Link::HID_PAIR);
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS) << log();
    Calls::Call a = upload(bootloader_image(832 + 2 * 1024, "Augusta"), "augusta_fw");
    ASSERT_EQ(a.code, QD_RESULT_SUCCESS) << a.error << "\n" << log();
    std::vector<std::string> blocks = reader->received("42");
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[3].substr(0, 10), "4200240100") << "the second data block one block further";
    EXPECT_EQ(reader->count_received("784601"), 1u);
    EXPECT_EQ(runner->links(), 3) << "the reader, its bootloader, the new firmware";
    EXPECT_EQ(reader->count_received("7831"), 2u) << "opened again after the update";
    std::string location = "?";
    on_loop(h, [&] { location = h->location; });
    EXPECT_EQ(location, "");
}

// A bootloader that does not come back ends the upload, and the handle has
// its usual location again.
TEST_F(NgaFirmware, AugustaBootloaderThatDoesNotComeBack) {
    sim::Profile p = sim::Profile::augusta();
    p.reboot_ms = 100000000;
    serve(p, Link::HID_PAIR);
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS) << log();
    on_loop(h, [&] { h->reconnect_attempts = 1; });
    std::string img = bootloader_image(1856, "Augusta");
    Calls c;
    ASSERT_EQ(QD_dev_upload_file_data(h, img.data(), img.size(), "augusta_fw", Calls::cb, &c),
              QD_RESULT_SUCCESS);
    // Nothing answers after the reboot: the clock moves whatever waits.
    for (int i = 0; i < 20000 && c.count() == 0; ++i) {
        on_loop(h, [&] { Q_clock_advance_ms(20); });
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(c.count(), 1u);
    EXPECT_NE(c.at(0).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(reader->count_received("42"), 0u);
    std::string location = "?";
    on_loop(h, [&] { location = h->location; });
    EXPECT_EQ(location, "") << "the bootloader's location outlived the upload";
}

} // namespace
