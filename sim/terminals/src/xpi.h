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
};

struct Profile {
    std::string model = "P400";
    std::string version = "19.08";
    std::string kernel = "703";
    std::string serial = "401-234-567";
    std::string encryption = "NOE"; // the "E01" answer: "NOE", "TRA" or anything else
    std::string keyid = "FFFF9876543210E00001";
    int e14_code = 0;
    std::string language = "en";
    int z8_code = 0;      // the idle-prompt answer
    int confirm_code = 0; // the "S11" answer after its "000"
    int select_code = 10; // the "S13" answer: 10-13 the first to fourth item
};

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

    // A fault for the next message of a command ("S95", "Z8"); a silent
    // one for every such message.
    void fault(const std::string &command, const Fault &f);
    void clear_faults();
    void edit(const std::function<void(Profile &)> &fn);
    Profile profile();
    std::vector<Record> records();
    // The payloads received whose command is command (all when empty).
    std::vector<std::string> received(const std::string &command = "");

  private:
    std::vector<std::string> answer(const std::string &command, const std::string &payload, const Fault &f);

    std::mutex m_;
    Profile p_;
    std::map<std::string, Fault> faults_;
    std::vector<Record> records_;
    std::string idle_prompt_;
};

} // namespace termsim::xpi

#endif
