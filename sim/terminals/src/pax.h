// The simulated PAX terminal: requests "cmd FS 1.44 [FS data]" in STX data
// ETX LRC frames (the stx codec), answers "status FS cmd FS 1.44 FS code FS
// message [FS fields]", split over packets when the profile says; an EOT
// after each answer on a serial line, and on TCP the link closed once the
// host acknowledged the answer.  It answers the identify, reset, cancel,
// variable and pole-display commands from a profile, reads the cards of its
// queue with its own EMV kernel (card read, online step, completion), takes
// an EMV package in chunks and keeps the files of its ZIP, reboots, and
// answers PIN, input, button, confirmation, signature and print requests,
// with the faults a test asks for.
#ifndef TERMSIM_PAX_H
#define TERMSIM_PAX_H

#include "termsim.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace termsim::pax {

constexpr char FS = 0x1c, US = 0x1f, EOT = 0x04;

struct Fault {
    bool no_ack = false;     // the request is neither acknowledged nor answered (once)
    bool nak = false;        // the request is answered with NAK (the host sends it again)
    bool silent = false;     // every such request from now on: no ACK, no answer
    bool hold = false;       // acknowledged, answered only when a cancel comes
    bool bad_lrc = false;    // the answer's check value is spoiled
    bool noise = false;      // bytes before the answer's STX
    bool bytewise = false;   // the answer is written one byte at a time
    bool bad_status = false; // the answer's status field is not a digit
    bool stray = false;      // a frame of another command comes before the answer
};

// An error answer: the response code and message, no fields.
struct Error {
    std::string code;
    std::string message;
};

// A card the customer brings to a card read ("A50").
struct Card {
    // chip, tap, swipe, keyed, fallback (the chip fails, the stripe is
    // read), cancel (the customer cancels), none (nobody comes).
    std::string kind = "chip";
    std::string pan = "4761739001010010";
    std::string exp = "2912"; // YYMM
    std::string name = "CARD/TEST";
    std::string aid = "A0000000031010";
    bool pin = false;       // the card asks for a PIN (cvm "pin")
    bool signature = false; // the chip verified the cardholder by signature (cvm "signature")
    bool decline = false;   // the chip declines at the online step (outcome "D")
    // Keyed entry: the security code and ZIP the customer types.
    std::string cvv, zip;
    bool see_phone = false; // the first read sends the customer to the phone
};

struct Profile {
    std::string serial = "53100042";
    std::string model = "A60";
    std::string os = "8.1";
    uint64_t lines = 8;
    uint64_t width = 30;
    // The name=value pairs of the identify answer, in order.
    std::vector<std::pair<std::string, std::string>> pairs = {{"APPNAME", "BroadPOS-P2PE"},
                                                              {"APPVERSION", "V1.02"}};
    std::map<std::string, Error> errors; // by command
    uint64_t packets = 1;                // packets per answer
    bool keep_open = false;              // TCP: the link stays open after an answer
    std::map<std::string, std::string> variables;
    // Cards in the order customers bring them; with none queued every read
    // finds a contact chip that goes online and approves.
    std::vector<Card> cards;
    // The customer's answers by answer command ("A07" a button, "A29" PIN
    // block FS KSN, "A37" typed text, "A57" 1 yes / 2 no), taken in order;
    // "!code" answers that error code.
    std::map<std::string, std::vector<std::string>> prompts;
    bool paper = true; // false: a print answers "out of paper" (100032)
    // The signature as the terminal keeps it, fetched by "A08" in pieces of
    // signature_chunk characters.
    std::string signature = "10,10^40,40^0,65535^40,10^10,40^0,65535~";
    uint64_t signature_chunk = 16;
    // The files of the last EMV package it took, by name.
    std::map<std::string, std::string> files;
    int64_t reboot_ms = 2000; // time away after a reboot ("A26")
};

struct Record {
    int64_t t;
    std::string dir; // "rx", "tx"
    std::string data;
};

// Reads a profile's members over p; false with "where: what" kept by r.
bool read_members(ProfileReader &r, Q_json_t *o, Profile &p, std::map<std::string, Fault> &faults);

class Terminal : public Handler {
  public:
    explicit Terminal(Profile p = {});
    bool configure(Q_json_t *profile, ProfileReader &r) override;
    void on_link(bool up) override;
    const Faults *on_message(Session &s, const Msg &m) override;
    void on_ack(Session &s) override;
    std::string state() override;

    // Faults by command ("A00"); all but silent apply to the next request.
    void fault(const std::string &cmd, const Fault &f);
    void clear_faults();
    void edit(const std::function<void(Profile &)> &fn);
    std::vector<Record> records();
    // The EMV package its last load sent.
    std::string package();
    // The files it keeps from the last package it opened.
    std::map<std::string, std::string> files();
    // Received requests ("A00\x1c" "1.44", ...) that begin with prefix.
    std::vector<std::string> received(const std::string &prefix = "");

  private:
    void answer(Session &s, const std::string &cmd, const std::string &rest, const Fault &f);
    std::string rest_of(const std::string &cmd, const std::vector<std::string> &data, bool &answers);
    std::string card_read(const std::string &cmd, bool &answers);
    std::string prompt_answer(const std::string &acmd, const std::string &fallback);

    std::mutex m_;
    Profile p_;
    std::map<std::string, Fault> faults_;
    std::vector<Record> records_;
    std::string in_flight_;  // a held command, answered "Canceled" on a cancel
    size_t unacked_ = 0;     // frames of the last answer the host has not acknowledged
    bool answered_ = false;  // an answer went out and its end is due
    Card card_;              // the card of the running transaction
    std::string package_;    // the EMV package sent so far ("A18")
    bool rebooting_ = false; // the link drops once the reboot's answer is acknowledged
};

// The files of a ZIP archive of stored entries, by name; false when it is
// not one (a compressed entry, a bad check value, a record cut short).
bool unzip(const std::string &zip, std::map<std::string, std::string> &files);

} // namespace termsim::pax

#endif
