// The simulated TCPX terminal: its codec (STX data ETX LRC frames whose
// text is a two-character id, '.', and a payload; the card-reader "F0" and
// VEGA "F1" payloads 6-bit packed; VEGA frames inside "F1"), and a terminal
// that answers the TCPX message table and runs VEGA sessions from a
// profile, with the faults a test asks for.
#ifndef TERMSIM_TCPX_H
#define TERMSIM_TCPX_H

#include "termsim.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace termsim::tcpx {

// ---- codec ----
std::unique_ptr<Codec> codec();
// 6-bit packing: three bytes to four characters 0x40 | six bits; a short
// last group stops after its last character that holds bits; a whole last
// group gets a lone '@'.
std::string pack(const std::string &bytes);
std::string unpack(const std::string &chars);

// A message: id, and its payload (unpacked for "F0"/"F1").
struct Message {
    std::string id;
    std::string body;
    static bool parse(const std::string &wire_text, Message &out);
    // As it crosses the link: id, '.', the body (packed for "F0"/"F1").
    std::string encode() const;
};

// VEGA frames (the unpacked "F1" body).
struct Vega {
    uint8_t type = 0;
    uint8_t seq = 0;
    uint8_t status = 0; // command: frame status; type-6 ack: error code
    uint8_t scode = 0, rcode = 0;
    std::string data; // command data, or what follows the names
    static bool parse(const std::string &body, Vega &out);
    // A command of the terminal ("VEGA" to "ORDANEL").
    static std::string command(uint8_t seq, uint8_t scode, uint8_t rcode, const std::string &data);
    // The closing message: frame status 4 and the tags after the names.
    static std::string closing(uint8_t seq, const std::string &tlvs);
    static std::string ack(uint8_t seq);
    static std::string ack_error(uint8_t seq, uint8_t code);
    // The answer to a session frame of a type, with the result byte.
    static std::string sync_answer(uint8_t type, uint8_t result);
};

// A card-reader reply: length, function, status, data.
std::string card_reply(uint8_t function, uint8_t status, const std::string &data = "");

// ---- the terminal ----
struct Fault {
    bool nak = false;     // the message is answered with NAK (the host sends it again)
    bool no_ack = false;  // neither acknowledged nor answered
    bool silent = false;  // every such message from now on: neither acknowledged nor answered
    bool mute = false;    // acknowledged (by the link or by VEGA) but never answered
    bool bad_lrc = false; // the reply's check value is spoiled
    size_t split = 0;     // the reply is written this many bytes at a time
    int copies = 1;       // the reply goes out this many times (3: a triple reply)
    std::string reply;    // replaces the reply (text after nothing: the whole "id.body")
    int64_t delay_ms = 0; // the reply is held back this long
    // On a VEGA command of the host:
    bool duplicate_command = false; // the terminal's answering command is sent twice
    int ack_copies = 1;             // its VEGA acknowledgement goes out this many times
    int ack_seq_offset = 0;         // the acknowledgement names another sequence id
    int ack_error = 0;              // a type-6 acknowledgement with this error code
};

// A card the customer brings when the terminal prompts for one, and what
// the chip (VEGA's side of it) does with it.
struct Card {
    std::string kind = "chip"; // chip, tap, swipe, keyed, cancel (at the prompt), none (nobody comes)
    std::string pan = "4761739001010010";
    std::string exp = "2912"; // YYMM
    std::string name = "CARD/TEST";
    std::string aid = "A0000000031010";
    std::string label = "VISA CREDIT";
    std::vector<std::string> apps; // further applications of the chip ("label\nAID"): the menu
    std::string language = "en";   // the card's language; empty: VEGA asks the host
    bool confirm = false;          // VEGA asks the customer to confirm the application
    std::string cvm = "none";      // none, pin (online), offline_pin, signature
    std::vector<int> pin_results;  // offline PIN: VEGA's results before the good one (165-168)
    char outcome = 'A';            // A approved, D declined by the chip after the host's answer
    bool offline = false;          // the chip decides offline at continue (A approves, D declines)
    bool msd = false;              // a tap read as a magnetic-stripe card
    bool see_phone = false;        // a phone: "see phone" first, then tapped again
    int start_stop = 0;            // VEGA stops the EMV start with this rcode (157: no shared AID)
    std::string start_stop_tags;   // ... and these bytes (VEGA TLVs, or not) as the stop's data
    int continue_stop = 0;         // ... or the continue
    uint8_t insert_status = '0';   // the chip reader's status on insert ('8': mute chip)
    bool chip_stripe = false;      // its stripe says it has a chip (service code 201, else 101)
    bool stays = false;            // left in the reader: it comes out as removal_ms or removal_beeps say
};

struct Profile {
    std::string model = "iPP320";
    std::string version = "0912";    // "TPX/<version>/"
    char key_mode = 'M';             // at character 27 of the "5D" answer to "0"
    std::string serial = "12345678"; // or the long form "123456 000000AB"
    bool contactless = true;
    std::string kernel = "05026"; // major (2 digits) and minor (3 digits)
    bool has_loadid = false;      // the "60" record is stored
    std::string loadid;           // its text (NUL bytes fill it to 300)
    std::set<unsigned> bitmaps;   // bitmaps the terminal holds
    std::string close_tags;       // VEGA TLV bytes dumped when a session closes (empty: no dump)
    bool card_in = false;         // a chip card sits in the reader
    int64_t removal_ms = 0;       // the card comes out this long after the removal wait starts
    int removal_beeps = 0;        // ... or after this many beeps
    int64_t reboot_ms = 2000;     // away after "ER"
    int64_t reboot_drop_ms = 100; // the link drops this long after the "ER" answer
    // The result byte of every session answer when not 0 (a terminal whose
    // session table fails); 0: the terminal's own, 7 to an open while a
    // session is open, 3 to a close while none is, else 0.
    char session_result = 0;
    std::map<std::string, std::string> keys; // loaded keys by slot
    // EMV init data: the rcode answering each chunk in turn (1 once the
    // list runs out), and the one answering a request to reload the file.
    std::vector<int> init_rcodes;
    int init_file_rcode = 1;
    // The cards in turn (then the terminal's own: a Visa chip that goes
    // online and is approved).
    std::vector<Card> cards;
    // VEGA refuses to listen for a tap with this stop rcode (164: not
    // loaded, until its init file is reloaded).
    int cless_rcode = 0;
    // The customer's answers in turn, each a whole reply ("58.0F" yes,
    // "58.0D" no, "6C.002" the second item, "68.01234" an entry, "58."
    // nobody answers); a prompt whose id the next one does not have gets
    // its usual answer.
    std::vector<std::string> buttons;
    std::vector<std::string> pins; // "69" answers in turn ("69.4": back, "69.6": bypass)
};

struct Record {
    int64_t t;
    std::string dir; // "rx", "tx", "ack", "nak", "link"
    std::string data;
};

// Reads a profile's members over p; false with "where: what" kept by r.
bool read_members(ProfileReader &r, Q_json_t *o, Profile &p, std::map<std::string, Fault> &faults);

class Terminal : public Handler {
  public:
    explicit Terminal(Profile p = {});
    const char *codec() const override { return "tcpx"; }
    bool configure(Q_json_t *profile, ProfileReader &r) override;
    void on_link(bool up) override;
    const Faults *on_message(Session &s, const Msg &m) override;
    void on_timer(Session &s) override;
    std::string state() override;

    // Faults by the prefix of the message they apply to ("60.1", "5D",
    // "F0"), by "vega" or "vega:<service code>" for the host's VEGA
    // commands, or "sync:<type>" for its session frames.
    void fault(const std::string &key, const Fault &f);
    void clear_faults();
    void edit(const std::function<void(Profile &)> &fn);
    Profile profile();
    std::vector<Record> records();
    // Received messages ("id.body", bodies of "F0"/"F1" unpacked) with the
    // prefix.
    std::vector<std::string> received(const std::string &prefix = "");
    size_t count_received(const std::string &prefix);
    // Drops what was recorded so far (a test that looks only at what
    // follows).
    void forget();
    int beeps();
    // The EMV init data the host sent, reassembled from its chunks (the
    // last complete stream), and how many chunks came in all.
    std::string init_stream();
    size_t init_chunks();

  private:
    const Fault *take_fault(const std::string &key, Fault &copy);
    void note(const std::string &dir, const std::string &data);
    void reply(Session &s, const std::string &wire, const Fault &f);
    void vega(Session &s, const Vega &v, const std::string &body);
    std::vector<std::string> answer(Session &s, const Message &m, bool &reboot);
    std::string card(Session &s, const Message &m);
    std::string mac_block(const Message &m);
    std::vector<std::string> present_card();
    void vega_send(Session &s, uint8_t scode, uint8_t rcode, const std::string &data);
    void vega_card(Session &s, const Vega &v);
    void go_online_or_decide(Session &s);
    void tap(Session &s);
    std::string take_button(const std::string &id);
    // The reply to a prompt of id: the customer's next button, else usual;
    // a button of the id alone ("58.") is never answered.
    std::vector<std::string> press(const std::string &id, const std::string &usual);

    std::mutex m_;
    Profile p_;
    std::map<std::string, Fault> faults_;
    std::vector<Record> records_;
    // VEGA
    bool session_open_ = false;
    int last_host_seq_ = -1;
    uint8_t own_seq_ = 0;
    // card removal
    bool removal_waiting_ = false;
    // the card wait: what the host asked for, and the card in use
    bool armed_swipe_ = false, armed_insert_ = false, armed_hybrid_ = false, tap_listening_ = false;
    bool have_card_ = false, card_from_queue_ = false, retap_ = false;
    bool swipe_next_ = false; // the chip shared no application: the customer swipes when asked
    Card card_;
    size_t pin_step_ = 0;
    std::string amount_;
    // EMV init data
    std::string init_partial_, init_stream_;
    size_t init_chunks_ = 0;
    int beeps_ = 0;
    // MAC run
    bool mac_verify_ = false;
    std::string mac_given_, mac_data_;
};

} // namespace termsim::tcpx

#endif
