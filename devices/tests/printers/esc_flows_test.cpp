// The printer driver's flows against termsim's printers over corlane's test
// pair, in this process and on the manual clock: the Epson, Seiko and Star
// status tables, the cash drawer of each family, the print and its last
// status pass, time-outs, and the Star barcode reader.
#include "esc_fixture.h"

#include <string>
#include <vector>

using namespace esct;

namespace {

using Edit = std::function<void(tesc::Profile &)>;

// A status case: the answers that differ from an idle printer's, and what
// the condition operation ends with.
struct StatusRow {
    const char *name;
    std::vector<std::pair<std::string, std::string>> answers; // command, bytes
    // Null where the base profile is used as it is. An edit changes what the simulated printer is,
    // so its own answers follow from that, while the answers above replace single replies byte for
    // byte.
    Edit edit;
    QD_result_t code;
    // An empty string here or in drawer stands for a key the result lacks: check reads the
    // dictionary with operator[], which gives "" for a missing key.
    const char *printer;
    const char *drawer;
    // Compared as a whole, so "" demands that the operation left no error text.
    const char *error;
};

// Runs tables of status cases: each row gets its own printer and handle, so nothing one case
// leaves behind, such as a replaced answer or a parser's rest, reaches the next.
class EscFlows : public EscTest {
  protected:
    // Runs every row against a copy of base. A row that sets neither answers nor edit shows what
    // the untouched printer reports, which is the reference for the others.
    void check(const tesc::Profile &base, const std::vector<StatusRow> &rows) {
        for (const StatusRow &r : rows) {
            SCOPED_TRACE(r.name);
            tesc::Profile p = base;
            // Calling an empty std::function throws, so rows with a null edit must be passed over.
            if (r.edit) {
                r.edit(p);
            }
            // The edit has to come before this, since the printer is built from the profile.
            // Opening also drops the printer and handle of the row before.
            opened(p);
            // Replies are replaced only once the open is done, so the open flow gets the
            // simulator's ordinary answers and only the condition pass sees the odd bytes.
            for (const auto &[cmd, bytes] : r.answers) {
                printer->reply_to(cmd, bytes);
            }
            Calls::Call c = condition();
            std::map<std::string, std::string> d = dict_of(c);
            EXPECT_EQ(c.code, r.code) << c.error;
            EXPECT_EQ(d["printer"], r.printer);
            EXPECT_EQ(d["cashdrawer"], r.drawer);
            EXPECT_EQ(c.error, r.error);
        }
    }
};

// Epson asks in the order DLE EOT 1, 4, 2, 3. The drawer comes from the first answer, which is why
// even the rows that end in an error still report it.
TEST_F(EscFlows, EpsonStatusBytes) {
    // The count-and-character constructor keeps a zero byte: b(0x00) is a string of length one,
    // where a C string would be empty and nothing would be sent.
    auto b = [](int v) { return std::string(1, static_cast<char>(v)); };
    // The bytes build on the fixed bits 0x12. 0x72 adds 0x60 for paper out and 0x1E adds 0x0C for
    // paper low. For DLE EOT 1 a set 0x04 means a closed drawer, so 0x1E (0x12 + 0x08 + 0x04) is
    // offline and closed, but 0x32 (0x12 + 0x20) is offline and open. 0x00 lacks the fixed bits
    // and is refused as a status byte. Where offline and paper out come together, paper out is
    // reported.
    check(
        tesc::Profile::epson(),
        {
            {"idle", {}, nullptr, QD_RESULT_SUCCESS, "idle", "closed", ""},
            {"paper 0x72", {{"DLE EOT 4", b(0x72)}}, nullptr, QD_RESULT_SUCCESS, "paper_out", "closed", ""},
            {"paper 0x1E", {{"DLE EOT 4", b(0x1E)}}, nullptr, QD_RESULT_SUCCESS, "paper_low", "closed", ""},
            {"paper out from the printer's state",
             {},
             [](tesc::Profile &p) { p.paper = "out"; },
             QD_RESULT_SUCCESS,
             "paper_out",
             "closed",
             ""},
            {"drawer open",
             {},
             [](tesc::Profile &p) { p.drawer = "open"; },
             QD_RESULT_SUCCESS,
             "idle",
             "open",
             ""},
            {"offline bit 0x08",
             {{"DLE EOT 1", b(0x1E)}},
             nullptr,
             QD_RESULT_SUCCESS,
             "offline",
             "closed",
             ""},
            {"offline bit 0x20", {{"DLE EOT 1", b(0x32)}}, nullptr, QD_RESULT_SUCCESS, "offline", "open", ""},
            {"offline and paper out",
             {{"DLE EOT 1", b(0x1E)}, {"DLE EOT 4", b(0x72)}},
             nullptr,
             QD_RESULT_SUCCESS,
             "paper_out",
             "closed",
             ""},
            {"cover open",
             {},
             [](tesc::Profile &p) { p.cover = true; },
             QD_RESULT_SUCCESS,
             "cover_open",
             "closed",
             ""},
            {"general offline error",
             {{"DLE EOT 2", b(0x52)}},
             nullptr,
             QD_RESULT_DEVICE_ERROR,
             "idle",
             "closed",
             "Printer reported general offline error"},
            {"jam", {}, [](tesc::Profile &p) { p.jam = true; }, QD_RESULT_SUCCESS, "paper_jam", "closed", ""},
            {"unrecoverable with a jam",
             {{"DLE EOT 3", b(0x3A)}},
             nullptr,
             QD_RESULT_DEVICE_ERROR,
             "paper_jam",
             "closed",
             "Printer reported unrecoverable error and needs to be restarted"},
            {"recoverable",
             {},
             [](tesc::Profile &p) { p.errors = {"recoverable"}; },
             QD_RESULT_DEVICE_ERROR,
             "idle",
             "closed",
             "Printer reported recoverable error and needs to be restarted"},
            {"fixing",
             {},
             [](tesc::Profile &p) { p.errors = {"fixing"}; },
             QD_RESULT_GENERICFAIL,
             "idle",
             "closed",
             "Printer is fixing error. Please retry."},
            {"no status byte",
             {{"DLE EOT 4", b(0x00)}},
             nullptr,
             QD_RESULT_DEVICE_ERROR,
             "idle",
             "closed",
             "Failed to receive paper status"},
        });
}

// Each GS r request has its own meaning for the same low bits, so a row replaces the answer to one
// request and leaves the other five as the idle printer gives them.
TEST_F(EscFlows, SeikoStatusBytesOfEveryRequest) {
    auto b = [](int v) { return std::string(1, static_cast<char>(v)); };
    // Valid answers here have the high half 0xA. 0xAC sets 0x08 and 0x04, giving an error and a
    // jam at once; 0xA9 is the cover's 0xA8 plus 0x01 for paper, and paper wins. The drawer is
    // asked with GS r 3, after GS r 0, 1 and 2, so a failure at GS r 0 ends with no drawer state.
    // 0x12 has the wrong high half and counts as no answer about the drawer.
    check(
        tesc::Profile::seiko(),
        {
            {"idle", {}, nullptr, QD_RESULT_SUCCESS, "idle", "closed", ""},
            {"voltage",
             {{"GS r 0", b(0xA1)}},
             nullptr,
             QD_RESULT_DEVICE_ERROR,
             "idle",
             "",
             "Printer reported voltage error"},
            {"hardware",
             {{"GS r 0", b(0xA2)}},
             nullptr,
             QD_RESULT_DEVICE_ERROR,
             "idle",
             "",
             "Printer reported hardware error"},
            {"head temperature with a jam",
             {{"GS r 0", b(0xAC)}},
             nullptr,
             QD_RESULT_DEVICE_ERROR,
             "paper_jam",
             "",
             "Printer reported head temperature error"},
            {"jam", {}, [](tesc::Profile &p) { p.jam = true; }, QD_RESULT_SUCCESS, "paper_jam", "closed", ""},
            {"paper out before the cover",
             {{"GS r 1", b(0xA9)}},
             nullptr,
             QD_RESULT_SUCCESS,
             "paper_out",
             "closed",
             ""},
            {"cover", {{"GS r 1", b(0xA8)}}, nullptr, QD_RESULT_SUCCESS, "cover_open", "closed", ""},
            {"printing", {{"GS r 2", b(0xA4)}}, nullptr, QD_RESULT_SUCCESS, "printing", "closed", ""},
            {"drawer open",
             {},
             [](tesc::Profile &p) { p.drawer = "open"; },
             QD_RESULT_SUCCESS,
             "idle",
             "open",
             ""},
            {"offline: paper out",
             {{"GS r 8", b(0xA2)}},
             nullptr,
             QD_RESULT_SUCCESS,
             "paper_out",
             "closed",
             ""},
            {"offline: cover", {{"GS r 8", b(0xA1)}}, nullptr, QD_RESULT_SUCCESS, "cover_open", "closed", ""},
            {"cutter",
             {},
             [](tesc::Profile &p) { p.errors = {"cutter"}; },
             QD_RESULT_SUCCESS,
             "paper_jam",
             "closed",
             ""},
            {"cutter bit 0x02", {{"GS r 9", b(0xA2)}}, nullptr, QD_RESULT_SUCCESS, "paper_jam", "closed", ""},
            {"no status byte",
             {{"GS r 3", b(0x12)}},
             nullptr,
             QD_RESULT_DEVICE_ERROR,
             "idle",
             "",
             "Failed to receive drawer status"},
        });
}

TEST_F(EscFlows, SeikoHandheldSkipsDrawerAndCutter) {
    tesc::Profile p = tesc::Profile::seiko();
    // Only the model name differs from the base profile, so the shorter pass below must follow
    // from it: GS r 3 and GS r 9, the drawer and cutter requests, are left out.
    p.model = "SII MP-B20";
    opened(p);
    Calls::Call c = condition();
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
    // The 4 is just the number to wait for. since_open returns everything read after the open, so
    // an extra request among those read makes the comparison fail too.
    EXPECT_EQ(since_open(4), (std::vector<std::string>{"GS r 0", "GS r 1", "GS r 2", "GS r 8"}));
}

TEST_F(EscFlows, StarStatusBlocks) {
    // Builds an n-byte block of zeros with the header in byte 0 and ORs the given bits into the
    // bytes named. Header and length are passed separately and must agree: in the headers used
    // here bits 1 to 3 hold the low part of the length and bit 5 adds 8, so 0x0F goes with 7, 0x21
    // with 8, 0x23 with 9, 0x27 with 11 and 0x2F with 15.
    auto block = [](uint8_t header, size_t n, std::vector<std::pair<size_t, uint8_t>> bits = {}) {
        std::string b(n, '\0');
        b[0] = static_cast<char>(header);
        for (auto [at, v] : bits) {
            // ORing lets two entries for the same byte add up instead of the later one replacing
            // the earlier.
            b[at] = static_cast<char>(b[at] | v);
        }
        return b;
    };
    const std::string S = "ESC ACK SOH";
    // Positions count from the header as byte 0. The row with extra bytes adds 0x02 and 0x08 where
    // bytes 9 and 10 would be; read as part of the block they would give the SRAM error and an
    // open cover, so idle shows that the length was kept to. Bytes ahead of the header are
    // skipped, whereas a block with a bad byte inside is dropped whole, leaving neither printer
    // nor drawer state. Strings with zero bytes need their explicit length.
    check(tesc::Profile::star(), {
                                     {"idle", {}, nullptr, QD_RESULT_SUCCESS, "idle", "closed", ""},
                                     {"7 bytes, drawer open",
                                      {{S, block(0x0F, 7, {{2, 0x04}})}},
                                      nullptr,
                                      QD_RESULT_SUCCESS,
                                      "idle",
                                      "open",
                                      ""},
                                     {"8 bytes, offline",
                                      {{S, block(0x21, 8, {{2, 0x40}})}},
                                      nullptr,
                                      QD_RESULT_SUCCESS,
                                      "offline",
                                      "closed",
                                      ""},
                                     {"9 bytes, byte 3 bit 3",
                                      {{S, block(0x23, 9, {{3, 0x08}})}},
                                      nullptr,
                                      QD_RESULT_SUCCESS,
                                      "paper_jam",
                                      "closed",
                                      ""},
                                     {"9 bytes, cover and paper out",
                                      {{S, block(0x23, 9, {{2, 0x20}, {5, 0x08}})}},
                                      nullptr,
                                      QD_RESULT_SUCCESS,
                                      "paper_out",
                                      "closed",
                                      ""},
                                     {"11 bytes, byte 10 bit 3",
                                      {{S, block(0x27, 11, {{10, 0x08}})}},
                                      nullptr,
                                      QD_RESULT_SUCCESS,
                                      "cover_open",
                                      "closed",
                                      ""},
                                     // What follows a nine-byte block is not read as its bytes 9 and 10.
                                     {"9 bytes and more",
                                      {{S, block(0x23, 9) + std::string("\x02\x08", 2)}},
                                      nullptr,
                                      QD_RESULT_SUCCESS,
                                      "idle",
                                      "closed",
                                      ""},
                                     {"15 bytes, SRAM",
                                      {{S, block(0x2F, 15, {{9, 0x02}})}},
                                      nullptr,
                                      QD_RESULT_DEVICE_ERROR,
                                      "idle",
                                      "closed",
                                      "Printer reported SRAM access error"},
                                     {"head temperature",
                                      {},
                                      [](tesc::Profile &p) { p.errors = {"head_temperature"}; },
                                      QD_RESULT_DEVICE_ERROR,
                                      "idle",
                                      "closed",
                                      "Printer reported high printer head temperature"},
                                     {"voltage",
                                      {},
                                      [](tesc::Profile &p) { p.errors = {"voltage"}; },
                                      QD_RESULT_DEVICE_ERROR,
                                      "idle",
                                      "closed",
                                      "Printer reported voltage error"},
                                     {"bytes before the header",
                                      {{S, std::string("\x00\x80", 2) + block(0x23, 9, {{3, 0x08}})}},
                                      nullptr,
                                      QD_RESULT_SUCCESS,
                                      "paper_jam",
                                      "closed",
                                      ""},
                                     {"bad tail byte",
                                      {{S, block(0x23, 9, {{8, 0x01}})}},
                                      nullptr,
                                      QD_RESULT_DEVICE_ERROR,
                                      "",
                                      "",
                                      "Printer status request failed: error reading out status message"},
                                 });
}

// A block that arrives in parts must stay in the parser until the length its header announces is
// there.
TEST_F(EscFlows, StarBlockSplitAcrossReads) {
    opened(tesc::Profile::star());
    termsim::Faults f;
    // Two bytes bring the header 0x23 and one more, so the driver already knows that nine are due
    // and has to wait for seven.
    f.split = 2;
    f.split_pause_ms = 5;
    std::string b(9, '\0');
    b[0] = 0x23;
    // The jam bit sits in byte 3, outside the first piece, so the expected paper_jam can only come
    // from a block put together over several reads.
    b[3] = 0x08;
    printer->reply_to("ESC ACK SOH", b, f);
    Calls cs;
    start_condition(&cs);
    // The operation must still be running when the first piece is in. through_pieces checks that
    // before it moves the clock by the 5 ms that free the rest.
    Calls::Call c = through_pieces(cs, f.split, f.split_pause_ms);
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
    EXPECT_EQ(dict_of(c)["printer"], "paper_jam");
}

// With this firmware the condition operation succeeds without a question and reports "na" for both
// states, which is distinct from idle or closed.
TEST_F(EscFlows, StarHandheldHasNoStatusToAsk) {
    tesc::Profile p = tesc::Profile::star();
    p.firmware = "SM-S230i Ver1.0";
    opened(p);
    Calls::Call c = condition();
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS);
    EXPECT_EQ(dict_of(c)["printer"], "na");
    EXPECT_EQ(dict_of(c)["cashdrawer"], "na");
    // With 0 there is nothing further to wait for: the list is taken as it stands after the
    // operation ended and must hold no command.
    EXPECT_TRUE(since_open(0).empty());
}

// ---- cash drawer ----

// Each family reads its drawer bit its own way: a fixture per family and
// drawer state, so a swapped bit fails.
TEST_F(EscFlows, DrawerPolarityOfEachFamily) {
    // The same bit value means opposite things: in Epson's DLE EOT 1 answer a clear 0x04 is an
    // open drawer, in byte 2 of Star's block a set 0x04 is. Testing one state only would let a
    // driver pass that always reports it.
    for (const tesc::Profile &base :
         {tesc::Profile::epson(), tesc::Profile::star(), tesc::Profile::seiko()}) {
        for (const char *state : {"closed", "open"}) {
            SCOPED_TRACE(std::string(QD_dev_type_to_str(type_of(base.family))) + " " + state);
            tesc::Profile p = base;
            p.drawer = state;
            opened(p);
            Calls::Call c = condition();
            EXPECT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
            EXPECT_EQ(dict_of(c)["cashdrawer"], state);
        }
    }
}

// The flow asks for the drawer state, sends the pulse and asks again. The first answer only
// chooses between SUCCESS and ALREADYOPEN; the pulse goes out in either case, so both rows of a
// family list the same three commands.
TEST_F(EscFlows, DrawerOpensOrWasOpen) {
    struct Row {
        tesc::Profile base;
        const char *drawer;
        QD_result_t code;
        std::vector<std::string> commands;
    };
    const Row rows[] = {
        {tesc::Profile::epson(), "closed", QD_RESULT_SUCCESS, {"DLE EOT 1", "DLE DC4", "DLE EOT 1"}},
        {tesc::Profile::epson(), "open", QD_RESULT_ALREADYOPEN, {"DLE EOT 1", "DLE DC4", "DLE EOT 1"}},
        {tesc::Profile::star(), "closed", QD_RESULT_SUCCESS, {"ESC ACK SOH", "BEL", "ESC ACK SOH"}},
        {tesc::Profile::star(), "open", QD_RESULT_ALREADYOPEN, {"ESC ACK SOH", "BEL", "ESC ACK SOH"}},
        {tesc::Profile::seiko(), "closed", QD_RESULT_SUCCESS, {"GS r 3", "DLE DC4", "GS r 3"}},
        {tesc::Profile::seiko(), "open", QD_RESULT_ALREADYOPEN, {"GS r 3", "DLE DC4", "GS r 3"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(QD_dev_type_to_str(type_of(r.base.family))) + " " + r.drawer);
        tesc::Profile p = r.base;
        p.drawer = r.drawer;
        opened(p);
        Calls::Call c = drawer();
        EXPECT_EQ(c.code, r.code) << c.error;
        EXPECT_EQ(dict_of(c)["cashdrawer"], "open");
        // Waiting for all three matters because the operation can end before the printer thread
        // has noted its last command.
        EXPECT_EQ(since_open(r.commands.size()), r.commands);
        EXPECT_TRUE(printer->drawer_open());
        std::string l = log();
        EXPECT_EQ(l.find("Cash drawer appears to be already open") != std::string::npos,
                  r.code == QD_RESULT_ALREADYOPEN);
        // The first question after the pulse already finds the drawer open, so the timed re-checks
        // must not begin.
        EXPECT_EQ(l.find("Checking drawer status"), std::string::npos);
    }
}

// A drawer that stays closed after the pulse is asked about repeatedly until a second has passed
// on the manual clock, and then the operation ends with NOTOPEN.
TEST_F(EscFlows, StuckDrawerIsCheckedForASecond) {
    tesc::Profile p = tesc::Profile::epson();
    p.drawer = "stuck";
    opened(p);
    Calls c;
    start_drawer(&c);
    // The flow asks again and again; the clock moves a quarter second each
    // time the printer has seen two more questions.
    int moved = 0;
    // Twice the expected second: a flow that does not stop on time leaves the loop anyway and then
    // fails the check on moved.
    while (moved < 2000) {
        // Taken afresh in each round, because the number of questions between two clock moves
        // depends on how fast the threads run. One new question could have been sent before the
        // last move; the second can only follow an answer to it, so the flow has gone on at the
        // new time.
        size_t seen = printer->count("DLE EOT 1");
        // Three questions at least: the re-checks begin with the third.
        rbat::until(
            [&] { return c.count() > 0 || printer->count("DLE EOT 1") >= std::max<size_t>(seen + 2, 3); },
            std::chrono::seconds(10));
        if (c.count() > 0) {
            break;
        }
        // The rounds run at 0, 250, 500 and 750 ms, and the move to 1000 ends the operation. The
        // round at 750 is the one that leaves the "750 ms elapsed" line looked for below.
        advance(250);
        moved += 250;
    }
    Calls::Call r = first(c);
    EXPECT_EQ(r.code, QD_RESULT_NOTOPEN) << r.error;
    EXPECT_EQ(dict_of(r)["cashdrawer"], "closed");
    EXPECT_EQ(moved, 1000);
    // The re-checks only ask; the drawer gets one pulse however long it stays closed.
    EXPECT_EQ(printer->count("DLE DC4"), 1u);
    // The pre-open check, the first post-open one, and the re-checks.
    EXPECT_GE(printer->count("DLE EOT 1"), 2u + 4u);
    std::string l = log();
    EXPECT_NE(l.find("Checking drawer status for 1s"), std::string::npos);
    EXPECT_NE(l.find("Checking drawer status again (750 ms elapsed)"), std::string::npos) << l;
    // The next operation starts its own second.
    EXPECT_FALSE(esc_data(h)->drawer_check_started);
}

// These models get no drawer question before or after the pulse, so success means only that the
// pulse was sent, not that the drawer was seen open.
TEST_F(EscFlows, HandheldDrawerIsOnlyPulsed) {
    tesc::Profile seiko = tesc::Profile::seiko();
    seiko.model = "SII MP-B30";
    tesc::Profile star = tesc::Profile::star();
    star.firmware = "SM-T300i";
    for (const auto &[p, pulse] : {std::pair{seiko, "DLE DC4"}, std::pair{star, "BEL"}}) {
        SCOPED_TRACE(pulse);
        opened(p);
        Calls::Call c = drawer();
        EXPECT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
        // A status question would show up as a second entry. since_open(1) waits for the pulse
        // itself, which the printer may read only after the operation has ended.
        EXPECT_EQ(since_open(1), std::vector<std::string>{pulse});
    }
}

// ---- print ----

TEST_F(EscFlows, PrintWritesTextThenTheFamilysTrailer) {
    struct Row {
        const char *name;
        tesc::Profile profile;
        std::vector<std::string> commands; // after the open
        // The raw bytes the printer received behind the text. Commands sent ahead of the text
        // appear in commands but not here.
        std::string trailer;
        const char *printer;
    };
    tesc::Profile mpop = tesc::Profile::star();
    mpop.firmware = "POP10 Ver1.0";
    tesc::Profile star_handheld = tesc::Profile::star();
    star_handheld.firmware = "SM-S230i";
    tesc::Profile seiko_handheld = tesc::Profile::seiko();
    seiko_handheld.model = "SII MP-B20";
    // The order matters: it is compared entry by entry with what the printer read.
    const std::vector<std::string> epson_pass = {"DLE EOT 1", "DLE EOT 4", "DLE EOT 2", "DLE EOT 3"};
    // Joins the expected list of a print: a full status pass, the commands around the text, and
    // the same pass again.
    auto twice = [](std::vector<std::string> pass, std::vector<std::string> middle) {
        std::vector<std::string> all = pass;
        all.insert(all.end(), middle.begin(), middle.end());
        all.insert(all.end(), pass.begin(), pass.end());
        return all;
    };
    const std::vector<std::string> seiko_pass = {"GS r 0", "GS r 1", "GS r 2", "GS r 3", "GS r 8", "GS r 9"};
    // The trailer spells out the last commands of the middle part: 1B 64 05 is ESC d 5 and 1D 56
    // 01 is GS V 1. ESC S and the mPOP's ESC GS P 1 are missing from it because they precede the
    // text. The Star handheld has no status pass on either side and so ends with "na"; the Seiko
    // handheld keeps its four-question pass but sends neither ESC S nor GS V 1.
    const Row rows[] = {
        {"Epson", tesc::Profile::epson(), twice(epson_pass, {"ESC S", "ESC d 5", "GS V 1"}),
         "\x1B\x64\x05\x1D\x56\x01", "idle"},
        {"Star TSP650II: no mode", tesc::Profile::star(), twice({"ESC ACK SOH"}, {"ESC a 3", "ESC d 3"}),
         "\x1B\x61\x03\x1B\x64\x03", "idle"},
        {"Star mPOP", mpop, twice({"ESC ACK SOH"}, {"ESC GS P 1", "ESC a 3", "ESC d 3"}),
         "\x1B\x61\x03\x1B\x64\x03", "idle"},
        {"Star handheld", star_handheld, {"ESC J e", "ESC d 3"}, "\x1B\x4A\x65\x1B\x64\x03", "na"},
        {"Seiko", tesc::Profile::seiko(), twice(seiko_pass, {"ESC S", "ESC d 5", "GS V 1"}),
         "\x1B\x64\x05\x1D\x56\x01", "idle"},
        {"Seiko handheld", seiko_handheld, twice({"GS r 0", "GS r 1", "GS r 2", "GS r 8"}, {"ESC d 5"}),
         "\x1B\x64\x05", "idle"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        opened(r.profile);
        Calls::Call c = print("Total 12.00\n");
        EXPECT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
        EXPECT_EQ(dict_of(c)["printer"], r.printer);
        EXPECT_EQ(since_open(r.commands.size()), r.commands);
        std::vector<tesc::Print> prints = printer->prints();
        // Fatal on purpose, since prints[0] below needs an entry to exist.
        ASSERT_EQ(prints.size(), 1u);
        EXPECT_EQ(prints[0].text, "Total 12.00\n");
        // Compared as hex so that a failure prints readable text instead of control bytes.
        EXPECT_EQ(termsim::to_hex(prints[0].trailer), termsim::to_hex(r.trailer));
    }
}

// A print turns the state found after it into its result code, unlike the condition operation,
// which reports the same paper_out or paper_jam with SUCCESS.
TEST_F(EscFlows, TheLastStatusPassDecidesThePrint) {
    struct Row {
        const char *name;
        tesc::Profile profile;
        QD_result_t code;
        const char *printer;
    };
    tesc::Profile runs_out = tesc::Profile::epson();
    // The first pass still finds paper and the last one does not, so NOPAPER can only come from
    // the last.
    runs_out.paper = "out_after_print";
    tesc::Profile jammed = tesc::Profile::seiko();
    jammed.jam = true;
    tesc::Profile star_runs_out = tesc::Profile::star();
    star_runs_out.paper = "out_after_print";
    // The cover was open before the print and closed after it: the last
    // pass saw nothing, and what the first one saw is gone.
    tesc::Profile cover_closed = tesc::Profile::epson();
    cover_closed.cover = true;
    // The simulated printer runs this once the text is printed, which closes the cover between the
    // two passes.
    cover_closed.on_printed = [](tesc::Profile &p) { p.cover = false; };
    const Row rows[] = {
        {"paper out during the print", runs_out, QD_RESULT_NOPAPER, "paper_out"},
        {"Star paper out during the print", star_runs_out, QD_RESULT_NOPAPER, "paper_out"},
        {"jam", jammed, QD_RESULT_PAPERJAM, "paper_jam"},
        {"cover open, then closed", cover_closed, QD_RESULT_SUCCESS, "idle"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        opened(r.profile);
        Calls::Call c = print("receipt\n");
        EXPECT_EQ(c.code, r.code) << c.error;
        EXPECT_EQ(dict_of(c)["printer"], r.printer);
        // Holds for the jammed and open-cover rows as well: a bad first pass does not keep the
        // text from being sent.
        EXPECT_EQ(printer->prints().size(), 1u);
    }
}

TEST_F(EscFlows, SilenceTimesOutOnTheOperationTimer) {
    struct Row {
        QD_conn_t conn;
        int64_t timeout_ms;
    };
    // The expected lengths are 4 seconds over IP and 8 over Bluetooth; the link underneath is the
    // test pair both times.
    for (const Row &r : {Row{QD_CONN_IP, 4000}, Row{QD_CONN_BLUETOOTH, 8000}}) {
        SCOPED_TRACE(r.timeout_ms);
        opened(tesc::Profile::epson());
        // Silenced only now, because the open needs its answers.
        printer->edit([](tesc::Profile &p) { p.silent = true; });
        // The timer's length follows the connection kind.
        on_loop(h, [&] { h->conn = r.conn; });
        Calls c;
        start_print(&c, "receipt\n");
        // The clock may move only once the print is under way; moved earlier, the time would not
        // count against its timer.
        ASSERT_TRUE(rbat::until([&] { return printer->count("DLE EOT 1") == 1; }, std::chrono::seconds(10)));
        // One millisecond short of the limit nothing may have ended, and the next one must end it:
        // 3999 + 1 or 7999 + 1. Together the two steps pin the exact length.
        advance(r.timeout_ms - 1);
        EXPECT_EQ(c.count(), 0u);
        advance(1);
        Calls::Call t = first(c);
        EXPECT_EQ(t.code, QD_RESULT_TIMEOUT);
        // Put back on the loop thread, before the next round or the teardown destroys the handle,
        // so that it is closed as the kind it was created with.
        on_loop(h, [&] { h->conn = QD_CONN_IP; });
    }
}

// ---- Star barcode reader ----

class EscReader : public EscFlows {
  protected:
    // Opens a Star printer whose firmware names the mPOP, with a reader attached. The edit runs
    // after these defaults and can undo them, and it must not be empty, as it is called without a
    // test.
    void mpop(const Edit &edit) {
        tesc::Profile p = tesc::Profile::star();
        p.firmware = "POP10 Ver1.0";
        p.reader.connected = true;
        edit(p);
        opened(p);
    }
};

TEST_F(EscReader, NotConnected) {
    mpop([](tesc::Profile &p) { p.reader.connected = false; });
    Calls::Call c = barcode();
    EXPECT_EQ(c.code, QD_RESULT_INVALIDUSE);
    EXPECT_EQ(c.error, "Barcode reader not connected");
    // ESC GS B 2 is the command that fetches a barcode, so the flow has to stop at the connection
    // check before it.
    EXPECT_EQ(printer->count("ESC GS B 2"), 0u);
}

TEST_F(EscReader, ABarcodeCutAtItsLineEnd) {
    // The second code has a line feed inside: the result ends there, giving "AB" from "AB\nCD",
    // and the rest is not reported.
    for (const auto &row : {std::pair{"0123456789", "0123456789"}, std::pair{"AB\nCD", "AB"}}) {
        const std::string code = row.first, want = row.second;
        SCOPED_TRACE(code);
        mpop([&](tesc::Profile &p) { p.reader.barcodes = {code}; });
        Calls::Call r = barcode();
        EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        EXPECT_EQ(dict_of(r)["barcode"], want);
        // With a code ready at the first poll, ESC GS B 2 is sent once, with one ESC GS B 3 before
        // it and one after.
        EXPECT_EQ(since_open(4),
                  (std::vector<std::string>{"ESC GS B 1", "ESC GS B 3", "ESC GS B 2", "ESC GS B 3"}));
    }
}

// While no barcode comes the reader is asked again 250 ms after each empty
// answer, not at once.
TEST_F(EscReader, EmptyAnswersAreAskedAgainAfterAPause) {
    mpop([](tesc::Profile &p) {
        // The first two polls come back empty and the third brings the code, so the loop below
        // goes through two pauses.
        p.reader.empty_polls = 2;
        p.reader.barcodes = {"7501031311309"};
    });
    Calls c;
    start_barcode(&c);
    for (size_t asked = 1; asked <= 2; ++asked) {
        SCOPED_TRACE(asked);
        // Being in this state means that the empty answer was handled and the pause has begun;
        // moving the clock sooner would not count towards it.
        ASSERT_TRUE(
            rbat::until([&] { return waiting_in() == "Wait for barcode"; }, std::chrono::seconds(10)));
        EXPECT_EQ(printer->count("ESC GS B 2"), asked);
        advance(ESC_BARCODE_POLL_MS - 1);
        EXPECT_EQ(printer->count("ESC GS B 2"), asked);
        // Backs up the count: a poll sent too early might not have reached the printer yet, but
        // the flow would already have left this state.
        EXPECT_EQ(waiting_in(), "Wait for barcode");
        advance(1);
        // Seeing the next poll also proves that the old pause is over, so the following round
        // cannot mistake it for its own.
        ASSERT_TRUE(
            rbat::until([&] { return printer->count("ESC GS B 2") == asked + 1; }, std::chrono::seconds(10)));
    }
    Calls::Call r = first(c);
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(dict_of(r)["barcode"], "7501031311309");
    EXPECT_EQ(printer->count("ESC GS B 2"), 3u);
}

TEST_F(EscReader, ASplitAnswer) {
    mpop([](tesc::Profile &p) { p.reader.barcodes = {"4006381333931"}; });
    termsim::Faults f;
    // Three bytes end inside the six-byte header, before the length field, so the driver has to
    // wait without knowing yet how much will come.
    f.split = 3;
    f.split_pause_ms = 5;
    // The header's last two bytes are the length, low byte first: 0x0E 0x00 is 14, for 13 digits
    // and the carriage return. The explicit 6 keeps the closing zero byte, at which a plain C
    // string would end.
    const std::string answer = std::string("\x1B\x1D\x42\x32\x0E\x00", 6) + "4006381333931\r";
    printer->reply_to("ESC GS B 2", answer, f);
    Calls c;
    start_barcode(&c);
    Calls::Call r = through_pieces(c, f.split, f.split_pause_ms);
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    // The carriage return counts in the length but is cut from the reported code.
    EXPECT_EQ(dict_of(r)["barcode"], "4006381333931");
}

} // namespace
