// The simulated Verifone XPI terminal: its codec (STX data ETX LRC frames
// with binary payloads, a command of three characters, or two for "Z8",
// at their head), and a terminal that answers the identification and idle
// commands from a profile, with the faults a test asks for by command.
#ifndef TERMSIM_XPI_H
#define TERMSIM_XPI_H

#include "termsim.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace termsim::xpi {

constexpr char FS = 0x1c;

// STX data ETX LRC framing (the "stx" codec's), its payloads recorded as
// hex, byte for byte.
std::unique_ptr<Codec> codec();

// The ETX that ends the frame whose STX is buf's first byte: the first
// from first_etx on whose LRC byte matches; npos when none does yet.
size_t frame_end(const std::string &buf, size_t first_etx);

// A reply code as its two digits ("07").
std::string two_digits(int code);

// The command at the head of a payload ("Z8", "S95", ...).
std::string command_of(const std::string &payload);

struct Fault {
    bool no_ack = false;         // neither acknowledged nor answered (the host sends it again)
    bool nak = false;            // answered with NAK (the host sends it again)
    bool silent = false;         // every such message from now on: neither acknowledged nor answered
    bool bad_lrc = false;        // the reply's LRC is spoiled
    bool stray = false;          // bytes that make no frame before the reply
    size_t split = 0;            // the reply written this many bytes at a time
    bool ack_with_reply = false; // the ACK and the reply in one write
    std::string reply;           // replaces the reply (another command's, say)
    bool short_info = false;     // a device-information reply of three fields
    bool eot = false;            // a lone EOT in place of the reply (the customer cancelled)
    int64_t delay_ms = 0;        // the reply held back this long (the ACK goes at once)
};

// A card the customer brings to a card request ("C30", "S20", "S16").
// The members the RBA profile's cards have, so one scenario serves both,
// and the XPI terminal's own.
struct Card {
    std::string kind = "chip"; // chip, tap, swipe, keyed, fallback, cancel, none
    std::string pan = "4761739001010010";
    std::string exp = "2912"; // YYMM
    std::string name = "CARD/TEST";
    std::string aid = "A0000000031010";
    std::string cvm = "none";  // "pin": the terminal takes an online PIN at the second pass;
                               // "signature": the card asks for the cardholder's signature
    std::string outcome = "A"; // the card's final decision: A approves, D declines
    std::string cv = "123";
    std::string language;   // the card's language code ("2", "3"); empty: none told
    int entry_code = -1;    // the card-entry reply's code ("C31", "S20", "S16"); -1: by kind
    int continue_code = 0;  // the "C33" and "C36" code
    int complete_code = 0;  // the "C34" code
    int64_t removal_ms = 0; // the customer takes the card this long after "I02" asks (its answer waits)
};

struct Profile {
    std::string model = "v400c";
    std::string version = "19.08";
    std::string kernel = "7.2.0";
    std::string serial = "123-456-789";
    std::string encryption = "NOE"; // the "E01" answer: "NOE", "TRA" or anything else
    std::string keyid = "FFFF9876543210E00001";
    int e14_code = 0;
    std::string language = "en";
    int z8_code = 0;            // the idle-prompt answer
    int confirm_code = 0;       // the "S11" answer after its "000"
    int select_code = 10;       // the "S13" answer: 10-13 the first to fourth item
    std::string input = "1234"; // typed at a "Z52" prompt
    std::vector<Card> cards;    // brought in turn; none left: the standing chip card
    // Answers by command ("S11", "S13", "Z52", "Z62"), each the reply's
    // text after its command, taken in turn before the standing answers;
    // "silent" answers nothing.
    std::map<std::string, std::vector<std::string>> prompts;
    std::string z62 = "0FFFF9876543210E00001A1B2C3D4E5F60718"; // after "71": status, KSN, PIN block
    int script_code = 0;                                       // the "C25" answer
    int signature_parts = 3; // member "signature": the parts the signature comes in (codes 4 ... 0)
    int signature_code = 0;  // an "S22" code other than 0: every answer
    int m43_code = 0;        // the "M43" answer
    std::string e07;         // replaces the "E07" reply's text after its command
    // What the terminal holds: its files by name ("flash/CAPKDATA.INI")
    // and its parameters by name ("MLOADID"), as --state writes them.
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> params;
};

// The values of a CA key file's "CAPUBLICKEYS" entries ("A000000003.00"),
// in file order.
std::vector<std::string> capk_entries(const std::string &ini);

struct Record {
    int64_t t;
    std::string dir; // "rx", "tx", "ack", "nak"
    std::string data;
};

// Reads a profile's members over p; false with "where: what" kept by r.
bool read_members(ProfileReader &r, Q_json_t *o, Profile &p, std::map<std::string, Fault> &faults);

class Terminal : public Handler {
  public:
    explicit Terminal(Profile p = {});
    const char *codec() const override { return "xpi"; }
    bool configure(Q_json_t *profile, ProfileReader &r) override;
    const Faults *on_message(Session &s, const Msg &m) override;
    std::string state() override;
    void on_timer(Session &s) override;

    // A fault for the next message of a command ("S95", "Z8"); a silent
    // one for every such message.
    void fault(const std::string &command, const Fault &f);
    void clear_faults();
    void edit(const std::function<void(Profile &)> &fn);
    Profile profile();
    std::vector<Record> records();
    // The payloads received whose command is command (all when empty).
    std::vector<std::string> received(const std::string &command = "");

    // One "D50" request's data (after the command): its reply code, 0 when
    // the piece is taken, 4 when the file's digest does not match, 2 when
    // the request is malformed or does not follow the one before.
    int upload(const std::string &data);

    // A TIFF of the signature the terminal sends in parts ("S22").
    static std::string signature_tiff();

  private:
    std::vector<std::string> answer(const std::string &command, const std::string &payload, const Fault &f);
    // The card flows' answers (xpi_cards.cpp); false when command is none of theirs.
    bool answer_card(const std::string &command, const std::string &payload, std::vector<std::string> &out);
    bool answer_prompt(const std::string &command, const std::string &payload, std::vector<std::string> &out);
    // The files and parameters (xpi_files.cpp): "D50", "M44", "M40".
    bool answer_files(const std::string &command, const std::string &payload, std::vector<std::string> &out);
    int take_piece(const std::string &data); // upload() with the lock held
    Card next_card();

    std::mutex m_;
    Profile p_;
    std::map<std::string, Fault> faults_;
    std::vector<Record> records_;
    std::string idle_prompt_;
    Card card_;              // the card of the running transaction
    bool card_read_ = false; // card_ was taken for this transaction
    // card_ stays in the reader until its removal time is up or a reset
    // ("S00") takes it back; an "I02" asked meanwhile is answered then.
    bool card_in_ = false;
    bool removal_asked_ = false;
    bool scripts_ = false; // issuer scripts were loaded since the first pass
    size_t sig_part_ = 0;
    std::vector<std::string> shown_; // texts of "S14"
    // The file being uploaded: its name, the bytes so far, the size announced.
    struct Upload {
        std::string name, data;
        uint64_t total = 0;
    } upload_;
};

// Reads the card list of a profile ("cards").
bool read_cards(ProfileReader &r, Q_json_t *o, std::vector<Card> &out);
bool read_prompts(ProfileReader &r, Q_json_t *o, std::map<std::string, std::vector<std::string>> &out);

} // namespace termsim::xpi

#endif
