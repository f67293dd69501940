// A PAX handle through the driver's own flows against the simulated PAX
// terminal over a pseudo-terminal (serial: EOT frees the line) and loopback
// TCP (the terminal closes after each answer), on the manual clock: the
// open and what it fills in, the applications and answers it refuses, a
// swapped terminal, the reset behind an empty display text, the pole
// display, the terminal's link faults, a terminal that keeps its TCP link
// open, the terminal's variable store, sales with the cards of its queue,
// and the customer's answers to its prompts.
#include "pax_sim_fixture.h"
#include <q_test_paths.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

using namespace paxt;

namespace {

// The bool parameter picks the link: true serves a pseudo-terminal, false loopback TCP. The TEST_P
// tests run once for each; the TEST_F tests name their link themselves and must not call
// GetParam(), which has no value there.
class PaxSim : public PaxSimTest {};

TEST_P(PaxSim, OpenFillsTheDeviceInformation) {
    serve(GetParam());
    Calls::Call o = open();
    ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    // Counted from the first message received, so this is all an open sends: A14 and A16, the pair
    // a reset sends, and then the identify request A00.
    EXPECT_EQ(commands_from(0), (std::vector<std::string>{"A14", "A16", "A00"}));
    Calls::Call i = info();
    EXPECT_EQ(value_of(i, "serialnum"), "53100042");
    EXPECT_EQ(value_of(i, "device_model"), "A60");
    EXPECT_EQ(value_of(i, "osver"), "8.1");
    EXPECT_EQ(value_of(i, "device_app"), "BroadPOS-P2PE");
    EXPECT_EQ(value_of(i, "device_appver"), "V1.02");
    EXPECT_EQ(value_of(i, "device_kernver"), "v652_04");
    EXPECT_EQ(value_of(i, "device_manuf"), "PAX");
    EXPECT_EQ(value_of(i, "line_len"), "30");
    // The display size must also land in the driver's own data, where the width has to agree with
    // the line_len of 30 reported above.
    QD_pax_t *d = QD_dev_pax_data(h);
    EXPECT_EQ(d->display_lines, 8u);
    EXPECT_EQ(d->display_width, 30u);
}

TEST_P(PaxSim, OpenAcceptsOnlyTheP2peApplication) {
    // One changed profile and what an open makes of it. The fields app, kernel and loas are
    // compared only when result is success, so the refused rows leave them empty or at NONE.
    struct Case {
        const char *name;
        std::function<void(tpax::Profile &)> edit;
        QD_result_t result;
        std::string error, app, kernel;
        QD_result_t loas;
    };
    // The edits go by position in the profile's pairs: index 0 holds the application's name and
    // index 1 its version. Reordering the default pairs would make these rows test something else.
    const Case cases[] = {
        {"no application pairs",
         [](tpax::Profile &p) {
             // This replaces the whole list, so neither name nor version is sent. The open still
             // succeeds and reports BroadPOS-P2PE with kernel v652_04.
             p.pairs = {{"MAC", "00:11"}};
         },
         QD_RESULT_SUCCESS, "", "BroadPOS-P2PE", "v652_04", QD_RESULT_SUCCESS},
        {"a later version", [](tpax::Profile &p) { p.pairs[1].second = "V2.01"; }, QD_RESULT_SUCCESS, "",
         "BroadPOS-P2PE", "0", QD_RESULT_DEVICE_UNSUPPORTED},
        {"spelt with a space", [](tpax::Profile &p) { p.pairs[0].second = "broadpos p2pe v2"; },
         QD_RESULT_SUCCESS, "", "broadpos p2pe v2", "v652_04", QD_RESULT_SUCCESS},
        {"another application", [](tpax::Profile &p) { p.pairs[0].second = "BroadPOS-X"; },
         QD_RESULT_DEVICE_ERROR, "Failed to open device: Unsupported application 'BroadPOS-X'", "", "",
         QD_RESULT_NONE},
        {"an error answer",
         [](tpax::Profile &p) {
             // Errors are keyed by the command they answer. Only A00 fails here, and the
             // terminal's own text becomes the end of the open's error.
             p.errors["A00"] = {"100001", "Terminal busy"};
         },
         QD_RESULT_DEVICE_ERROR, "Failed to open device: Terminal busy", "", "", QD_RESULT_NONE},
        {"no serial number", [](tpax::Profile &p) { p.serial.clear(); }, QD_RESULT_DEVICE_ERROR,
         "Failed to open device: Missing serial number", "", "", QD_RESULT_NONE},
        {"no model", [](tpax::Profile &p) { p.model.clear(); }, QD_RESULT_DEVICE_ERROR,
         "Failed to open device: Missing device model", "", "", QD_RESULT_NONE},
        {"no OS version", [](tpax::Profile &p) { p.os.clear(); }, QD_RESULT_DEVICE_ERROR,
         "Failed to open device: Missing OS version", "", "", QD_RESULT_NONE},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The rows need a fresh profile each time: the first leaves a single pair, while the
        // second writes to pairs[1], which would then lie outside the list.
        restart(k.edit);
        Calls::Call o = open();
        EXPECT_EQ(o.code, k.result) << o.error;
        EXPECT_EQ(o.error, k.error);
        if (k.result != QD_RESULT_SUCCESS) {
            continue;
        }
        Calls::Call i = info();
        EXPECT_EQ(value_of(i, "device_app"), k.app);
        EXPECT_EQ(value_of(i, "device_kernver"), k.kernel);
        Calls l;
        // The return value only says that the request was started. Whether the application is
        // supported comes through the callback, so an unsupported version still passes this line
        // and is caught at the code below.
        ASSERT_EQ(QD_dev_loas(h, Calls::cb, &l), QD_RESULT_SUCCESS);
        Calls::Call loa = settle(l);
        EXPECT_EQ(loa.code, k.loas);
        std::string table = value_of(loa, "loa");
        // The table is checked by its line ends: 13 for a supported application. For an
        // unsupported one the value must hold no line at all.
        EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), k.loas == QD_RESULT_SUCCESS ? 13 : 0);
    }
    // Pairs other than the application's keep their names.
    restart([](tpax::Profile &p) { p.pairs.push_back({"MAC", "00:11"}); });
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    EXPECT_EQ(value_of(info(), "MAC"), "00:11");
}

TEST_P(PaxSim, ANewSerialNumberIsASwap) {
    serve(GetParam());
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    Calls c;
    // The close has to finish before the serial number changes, and the same handle is opened
    // again: it still knows 53100042 from the first open, and without that there would be nothing
    // to compare the new number with.
    ASSERT_TRUE(QD_close(h, Calls::cb, &c));
    settle(c);
    term->edit([](tpax::Profile &p) { p.serial = "53100000002"; });
    Calls::Call o = open();
    EXPECT_EQ(o.code, QD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(o.error, "Device swapped!");
    EXPECT_EQ(value_of(o, "serialnum_previous"), "53100042");
    EXPECT_EQ(value_of(o, "serialnum"), "53100000002");
}

TEST_P(PaxSim, EmptyDisplayResetsAndThePoleSendsOnlyText) {
    serve(GetParam());
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    // Marks how many messages came with the open, so that commands_from(n) shows only what the
    // empty display text sends.
    size_t n = term->received().size();
    Calls::Call d = display("");
    EXPECT_EQ(d.code, QD_RESULT_SUCCESS) << d.error;
    EXPECT_EQ(commands_from(n), (std::vector<std::string>{"A14", "A16"}));

    n = term->received().size();
    Calls p;
    // An empty pole text succeeds without sending anything. The check of message n below proves
    // it, since anything sent here would take that place.
    ASSERT_EQ(QD_dev_update_pole(h, "", Calls::cb, &p), QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(p).code, QD_RESULT_SUCCESS);
    Calls q;
    ASSERT_EQ(QD_dev_update_pole(h, "Total 5.00", Calls::cb, &q), QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(q).code, QD_RESULT_SUCCESS);
    // The driver can report success before the terminal has recorded the frame, so the test waits
    // for the count to grow; at(n) would throw on a message that is not there yet.
    ASSERT_TRUE(until([&] { return term->received().size() > n; }));
    EXPECT_EQ(term->received().at(n),
              "A10" + FS + "1.44" + FS + "Total 5.00" + FS + FS + FS + "N" + FS + FS + FS + FS + FS + FS);
}

// Faults of the terminal on the identify request: each the layer gets past,
// but a terminal that never answers.
TEST_P(PaxSim, LinkFaultsOfTheTerminal) {
    struct Case {
        const char *name;
        tpax::Fault fault;
        uint64_t packets;
        QD_result_t result;
    };
    // Builds a fault with just one flag set, chosen by pointer to member, so that each row below
    // tests a single fault.
    auto f = [](bool tpax::Fault::*m) {
        tpax::Fault x;
        x.*m = true;
        return x;
    };
    // The packets column sets how many packets an answer is split into. The bad LRC and byte by
    // byte rows use two, so those faults also meet an answer that has to be put together from
    // parts.
    const Case cases[] = {
        {"three packets", {}, 3, QD_RESULT_SUCCESS},
        {"no ACK", f(&tpax::Fault::no_ack), 1, QD_RESULT_SUCCESS},
        {"NAK", f(&tpax::Fault::nak), 1, QD_RESULT_SUCCESS},
        {"bad LRC", f(&tpax::Fault::bad_lrc), 2, QD_RESULT_SUCCESS},
        {"bytes before STX", f(&tpax::Fault::noise), 1, QD_RESULT_SUCCESS},
        {"byte by byte", f(&tpax::Fault::bytewise), 2, QD_RESULT_SUCCESS},
        {"bad status", f(&tpax::Fault::bad_status), 1, QD_RESULT_SUCCESS},
        {"another command first", f(&tpax::Fault::stray), 1, QD_RESULT_SUCCESS},
        {"silence", f(&tpax::Fault::silent), 1, QD_RESULT_TIMEOUT},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        restart([&](tpax::Profile &p) { p.packets = k.packets; });
        // Tied to A00, the fault leaves the A14 and A16 before it alone, so a failing row points
        // at the identify answer and not at the reset.
        term->fault("A00", k.fault);
        Calls::Call o = open();
        EXPECT_EQ(o.code, k.result) << o.error;
        if (k.result == QD_RESULT_SUCCESS) {
            // The version is read out of the identify answer, so this shows that the answer
            // survived the fault intact, not merely that the open ended.
            EXPECT_EQ(value_of(info(), "device_appver"), "V1.02");
        }
    }
}

TEST_P(PaxSim, CancelStopsACommandTheTerminalHolds) {
    serve(GetParam());
    tpax::Fault hold;
    hold.hold = true;
    term->fault("A00", hold);
    Calls o;
    char err[128] = "";
    ASSERT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
    // Cancel only once the terminal has A00. An earlier cancel could hit the reset at the start of
    // the open, and the command held by the terminal would go untested.
    ASSERT_TRUE(until([&] { return term->received("A00").size() == 1; }));
    Calls none;
    ASSERT_EQ(QD_cancel(h, Calls::cb, &none), QD_RESULT_SUCCESS);
    // The cancelled open still reports through its own callback, so the result is awaited on o and
    // not on the Calls handed to QD_cancel.
    Calls::Call r = settle(o);
    EXPECT_EQ(r.code, QD_RESULT_CANCEL) << r.error;
    EXPECT_EQ(term->received("A14").size(), 2u); // the reset's, then the clean-up's
}

// A sale with each card the terminal's queue holds: the card read, the
// chip's online step and the completion with the host's answer, as the
// service runs them (begin, then complete when asked).
TEST_P(PaxSim, SalesWithTheCardsOfTheQueue) {
    struct Case {
        const char *what;
        tpax::Card card;
        QD_result_t code;
        std::vector<std::string> commands; // from the card read on
        std::map<std::string, std::string> want;
    };
    auto card = [](const char *kind) {
        tpax::Card c;
        c.kind = kind;
        return c;
    };
    // The PIN and declining cards are chip cards with one flag added, so their rows differ from
    // the plain chip row only by what that flag causes.
    tpax::Card pin = card("chip"), decline = card("chip"), keyed = card("keyed"), phone = card("tap");
    pin.pin = true;
    decline.decline = true;
    keyed.cvv = "ENC123";
    keyed.zip = "30301";
    phone.see_phone = true;
    // For a chip card, begin sends A16, A50 and A40, and the completion adds A42. A PIN puts A28
    // before A40. The declined card stops after A40 because no completion follows, and the phone
    // row shows the reset and card read run a second time.
    const Case cases[] = {
        {"chip",
         card("chip"),
         QD_RESULT_SUCCESS,
         {"A16", "A50", "A40", "A42"},
         {{"goonline", "yes"}, {"rfid", ""}}},
        {"tap", card("tap"), QD_RESULT_SUCCESS, {"A16", "A50"}, {{"rfid", "yes"}, {"needcomplete", ""}}},
        {"swipe",
         card("swipe"),
         QD_RESULT_SUCCESS,
         {"A16", "A50"},
         {{"e_trackdata", ";476173******0010=2912101" + std::string("0?|") +
                              "B476173******0010^CARD/TEST^2912101|" + "476173******0010=2912101"}}},
        {"keyed",
         keyed,
         QD_RESULT_SUCCESS,
         {"A16", "A50"},
         {{"e_datafield", "4761739001010010|ENC123"}, {"zip", "30301"}, {"expdate", "1229"}}},
        {"PIN",
         pin,
         QD_RESULT_SUCCESS,
         {"A16", "A50", "A28", "A40", "A42"},
         {{"pin", "0123456789ABCDEF"}, {"ksn", "FFFF9876543210E00001"}}},
        {"declined by the chip", decline, QD_RESULT_CARDDECLINE, {"A16", "A50", "A40"}, {{"goonline", ""}}},
        {"cancelled at the card prompt", card("cancel"), QD_RESULT_CANCEL, {"A16", "A50"}, {}},
        {"sent to the phone first",
         phone,
         QD_RESULT_SUCCESS,
         {"A16", "A50", "A16", "A50"},
         {{"rfid", "yes"}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // The queue holds just this row's card, so the sale cannot pick up a card meant for
        // another row.
        restart([&](tpax::Profile &p) { p.cards = {k.card}; });
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
        size_t from = term->received().size();
        Calls b;
        ASSERT_EQ(QD_dev_payment_begin(h, 1, 1234, 7, nullptr, nullptr, Calls::cb, &b), QD_RESULT_SUCCESS);
        Calls::Call r = settle(b);
        EXPECT_EQ(r.code, k.code) << r.error;
        // Complete only when the begin asks for it, as a caller must. A tap leaves needcomplete
        // empty, so its commands end with A50; a declined or cancelled sale fails the code check
        // first.
        if (r.code == QD_RESULT_SUCCESS && value_of(r, "needcomplete") == "yes") {
            Calls c;
            // The host's answer is tag 8A with length 02 and the ASCII bytes 30 30, which is
            // response code "00", an approval.
            ASSERT_EQ(QD_dev_payment_complete(h, "8A023030", nullptr, Calls::cb, &c), QD_RESULT_SUCCESS);
            Calls::Call done = settle(c);
            EXPECT_EQ(done.code, QD_RESULT_SUCCESS) << done.error;
            // Tag 9F27, length 01, value 40: in EMV this is a transaction certificate, the card's
            // own approval, so the completion must bring back the chip's final data and not just a
            // success code.
            EXPECT_NE(value_of(done, "icc").find("9F270140"), std::string::npos);
        }
        EXPECT_EQ(commands_from(from), k.commands);
        // These values are looked up in the result of the begin, not of the completion, so a row
        // can only ask for what the card read and the online step deliver.
        for (const auto &[key, value] : k.want) {
            EXPECT_TRUE(holds(r, key, value)) << key << " in " << r.dict;
        }
    }
    // The amount and the interfaces reach the terminal.
    std::vector<std::string> reads = term->received("A50");
    ASSERT_FALSE(reads.empty());
    // The 21 characters reach through the interface field: 3 for A50, 4 for 1.44, 2 and 2 for the
    // two 01 fields, 4 for the amount, 1 for the last field and 5 separators. What follows is not
    // compared.
    EXPECT_EQ(reads.back().substr(0, 21),
              "A50" + FS + "1.44" + FS + "01" + FS + "01" + FS + "1234" + FS + "1");
}

// The customer's answers from the profile: a "no" to a confirmation, the
// signature fetched in several pieces, a printer without paper; members the
// terminal does not know are refused.
TEST_P(PaxSim, PromptAnswersOfTheProfile) {
    std::string err;
    EXPECT_FALSE(termsim::apply_profile(R"({"cards": [{"kind": "chip", "colour": "red"}]})", *term, err));
    EXPECT_EQ(err, "profile.cards[0]: unknown member \"colour\"");
    // Cleared between calls so that each message compared is surely the one from the latest
    // profile.
    err.clear();
    EXPECT_FALSE(termsim::apply_profile(R"({"prompts": {"24": ["0Y"]}})", *term, err));
    EXPECT_EQ(err, "profile.prompts.24: no prompt of that id");
    err.clear();
    ASSERT_TRUE(termsim::apply_profile(
        R"({"prompts": {"A57": ["2"]}, "paper": false, "signature_chunk": 16})", *term, err))
        << err;
    serve(GetParam());
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    Calls c;
    ASSERT_EQ(QD_dev_confirm(h, "Total OK?", "", 1, 1234, Calls::cb, &c), QD_RESULT_SUCCESS);
    Calls::Call r = settle(c);
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(value_of(r, "confirmed"), "no");
    Calls s;
    ASSERT_EQ(QD_dev_signature(h, Calls::cb, &s), QD_RESULT_SUCCESS);
    r = settle(s);
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_FALSE(value_of(r, "image").empty());
    // Each piece costs one A08 request, so with signature_chunk at 16 the terminal's signature
    // takes three. A single request would mean the setting had no effect.
    EXPECT_EQ(term->received("A08").size(), 3u);
    Calls pr;
    ASSERT_EQ(QD_dev_print(h, "RECEIPT", 7, Calls::cb, &pr), QD_RESULT_SUCCESS);
    // Starting the print succeeds even without paper; the shortage shows only in the outcome given
    // to the callback.
    EXPECT_EQ(settle(pr).code, QD_RESULT_NOPAPER);
}

TEST_F(PaxSim, TcpTerminalThatKeepsItsLinkOpenTimesOutTheNextOperation) {
    serve(false);
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    // The terminal has closed the link of the last answer.
    ASSERT_TRUE(until([&] {
        int open = 0;
        for (const tpax::Record &r : term->records()) {
            // Counts open links: records of other kinds add 0, "up" adds 1 and any other link
            // record takes 1 away. Up, down, up gives 1, so the wait goes on. A "reboot" record
            // would also take 1 away, so this sum fits only a run without one.
            open += r.dir != "link" ? 0 : r.data == "up" ? 1 : -1;
        }
        return open == 0;
    }));
    // Set only after every link is down, so that the first answer to keep its link is the one to
    // the next request.
    term->edit([](tpax::Profile &p) { p.keep_open = true; });
    // Answered, but the link stays: the layer waits for a new connection
    // before it sends the next request, the reset's cancel too (on a link
    // the terminal is closing it would be lost).
    EXPECT_EQ(display("").code, QD_RESULT_SUCCESS);
    // Taken after the first display was answered. If both counts are unchanged after the second,
    // it timed out while waiting to connect, with neither its cancel nor its reset sent.
    size_t n = term->received("A16").size(), cancels = term->received("A14").size();
    EXPECT_EQ(display("").code, QD_RESULT_TIMEOUT);
    EXPECT_EQ(term->received("A16").size(), n);
    EXPECT_EQ(term->received("A14").size(), cancels);
}

TEST_F(PaxSim, VariableStoreAndProfile) {
    std::string err;
    // The member is misspelt on purpose: an unknown name must be refused, with its place in the
    // profile, and not silently ignored.
    EXPECT_FALSE(termsim::apply_profile(R"({"serail": "1"})", *term, err));
    EXPECT_EQ(err, "profile: unknown member \"serail\"");
    err.clear();
    EXPECT_FALSE(termsim::apply_profile(R"({"faults": {"A00": {"quiet": true}}})", *term, err));
    EXPECT_EQ(err, "profile.faults.A00: unknown member \"quiet\"");
    ASSERT_TRUE(termsim::apply_profile(
        R"({"serial": "S9", "pairs": {"APPNAME": "BroadPOS-P2PE"}, "variables": {"Trailer": "LD1"}, "packets": 2})",
        *term, err))
        << err;
    serve(true);
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    EXPECT_EQ(value_of(info(), "serialnum"), "S9");
    struct Step {
        std::string cmd, data, expect, reply;
    };
    // The steps share the terminal's store and must run in this order: read LD1 from the profile,
    // write LD2, then read LD2 back. The write's answer carries no value, only the status and its
    // text.
    const Step steps[] = {
        {"A02", "1" + FS + "Trailer", "A03", "000000" + FS + "OK" + FS + "LD1"},
        {"A04", "01" + FS + "Trailer" + FS + "LD2", "A05", "000000" + FS + "OK"},
        {"A02", "1" + FS + "Trailer", "A03", "000000" + FS + "OK" + FS + "LD2"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.cmd);
        // ex() is shared between the steps, so it is reset first; otherwise the previous step's
        // contents could pass for this one's.
        ex() = Exchange{};
        ex().cmd = s.cmd;
        ex().data = s.data;
        ex().expect = {s.expect};
        Calls c;
        // The handle is changed on its loop. The operation has to start before its flow is put in
        // h->sm, and the flow must be there before the run. c is declared outside because the
        // callback comes after this block has ended.
        on_loop(h, [&] {
            ASSERT_EQ(QD_op_start(h, true, "exchange", nullptr), QD_RESULT_SUCCESS);
            h->sm = exchange_flow();
            QD_op_run(h, Calls::cb, &c);
        });
        Calls::Call r = settle(c);
        EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        EXPECT_EQ(value_of(r, "reply0"), s.reply);
    }
    // The state must show the written value, so the change is in the terminal's own store and not
    // just in the reply.
    EXPECT_EQ(term->state(), R"({"variables": {"Trailer": "LD2"}})");
}

// The termsim program on a pseudo-terminal: it tells its PAX terminal the
// link is a serial line (EOT ends each answer, or the second request would
// never go out), and records the text of each frame.
TEST_F(PaxSim, TheProgramServesASerialLineAndRecordsEachFrame) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pax_sim_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, record = dir + "/record.jsonl";
    std::string bin = q_binary_dir() + "/bin/termsim";
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The program prints the path of its pseudo-terminal on standard output, so that is turned
        // into the pipe the test reads.
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        execl(bin.c_str(), bin.c_str(), "--pty", "--type", "pax", "--record", record.c_str(), nullptr);
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which a plain exit would run and flush a second time.
        _exit(127);
    }
    // With the parent's write end closed, fgets sees the end of the pipe if the program dies
    // before printing, instead of waiting forever.
    close(p[1]);
    FILE *out = fdopen(p[0], "r");
    char line[256] = "";
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    std::string path = line;
    // Cuts the line end, which is not part of the device path. For an empty line npos + 1 wraps to
    // 0 and the whole string is erased.
    path.erase(path.find_last_not_of("\r\n") + 1);
    h = QD_create(QD_CONN_SERIAL, QD_DEV_TYPE_PAX, path.c_str(), nullptr, 0);
    ASSERT_NE(h, nullptr);
    Calls::Call o = open();
    EXPECT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    stop();
    kill(pid, SIGTERM);
    int status = -1;
    waitpid(pid, &status, 0);
    std::fclose(out);
    // The program has to handle SIGTERM and leave with status 0; being killed by the signal would
    // make WIFEXITED false. The record is read only after this wait, when the program can write no
    // more.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
        // Records with a "kind" member are left out, so that the fixed positions below count
        // frames alone.
        if (l.find("\"kind\"") == std::string::npos) {
            lines.push_back(l);
        }
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[0].find(R"("dir":"rx","data":"A14\u001c1.44")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(R"("dir":"rx","data":"A16\u001c1.44")"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(R"("dir":"tx","data":"0\u001cA17\u001c1.44\u001c000000\u001cOK")"),
              std::string::npos)
        << lines[2];
    // The record goes first because rmdir removes only an empty directory.
    std::remove(record.c_str());
    rmdir(dir.c_str());
}

// A reboot: the terminal answers, drops the link and is away for its
// reboot time; the next request reaches it once it is back.
TEST_P(PaxSim, RebootTakesTheTerminalAwayForItsTime) {
    const int64_t away = 3000; // within the next request's wait
    restart([&](tpax::Profile &p) { p.reboot_ms = away; });
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    Calls r;
    ASSERT_EQ(QD_dev_reboot(h, Calls::cb, &r), QD_RESULT_SUCCESS);
    Calls::Call done = settle(r);
    ASSERT_EQ(done.code, QD_RESULT_SUCCESS) << done.error;
    EXPECT_EQ(display("").code, QD_RESULT_SUCCESS);
    // The first request after the reboot came once the time was up.
    std::vector<tpax::Record> recs = term->records();
    // The terminal notes its departure as a link record, which gives the moment its time away
    // begins.
    auto reboot = std::find_if(recs.begin(), recs.end(), [](const tpax::Record &rec) {
        return rec.dir == "link" && rec.data == "reboot";
    });
    ASSERT_NE(reboot, recs.end());
    // The search starts at the reboot record, so requests received before it, the reboot command
    // among them, are not taken for the first one afterwards.
    auto back = std::find_if(reboot, recs.end(), [](const tpax::Record &rec) { return rec.dir == "rx"; });
    ASSERT_NE(back, recs.end());
    // With 3000 ms away, a reboot noted at 1000 allows the next request no earlier than 4000.
    EXPECT_GE(back->t, reboot->t + away);
}

// Bool() gives false and true, and the namer turns them into the endings tcp and pty, so a failing
// test's name tells which link it ran on.
INSTANTIATE_TEST_SUITE_P(Links, PaxSim, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "pty" : "tcp"; });

} // namespace
