// The simulated RBA terminal: the RBA message codec (two-digit id, '.',
// FS-separated fields, GS-separated items, "T"/"D" tag items), a terminal
// that answers as an RBA terminal would from a profile, the faults a test
// can ask of it per message id (a reboot drops the link; the shared runner
// serves it again once it is back).
#ifndef TERMSIM_RBA_H
#define TERMSIM_RBA_H

#include "termsim.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace termsim::rba {

constexpr char FS = 0x1c;
constexpr char GS = 0x1d;

// ---- message codec ----
struct Message {
    std::string id;                  // two digits; empty when the text has none
    std::vector<std::string> fields; // the body after "id." split at FS
    // Reads a payload; false when it does not begin with two digits.
    static bool parse(const std::string &payload, Message &out);
    std::string encode() const;
    // The GS-separated items of field i (empty when there is no such field).
    std::vector<std::string> items(size_t i) const;
    std::string body() const;
};

// A tag item: prefix ('T' EMV tag, 'D' terminal data), name, the length
// field (upper-case hex byte count), the data type ('h' hex, 'a' text) and
// the data.
struct Tag {
    char prefix = 'T';
    std::string name;
    char type = 'h';
    std::string data;
    static bool parse(const std::string &item, Tag &out);
    std::string encode() const;
};

std::vector<std::string> split(const std::string &text, char sep);
std::string join(const std::vector<std::string> &parts, char sep);
// A data set message: its head, then the items, each after an FS.
inline std::string data_set(const char *head, const std::vector<std::string> &items) {
    return std::string(head) + FS + join(items, FS);
}

// ---- the terminal ----
// A card the terminal presents when the host asks for one ("23."/"87."),
// and what the terminal's EMV kernel does with it.
struct Card {
    char entry = 0;    // entry letter of the answer ('M', 'C', 'E', 'q', 'S', 'Z', 'Q'); 0: no card comes
    char status = '0'; // status character of the answer
    // Clear tracks without sentinels; the terminal masks and encrypts them
    // by its encryption setting (91.1).
    std::string track1 = "B4761739001010010^CARD/TEST^25122010000000000000";
    std::string track2 = "4761739001010010=25122010000000000";
    char track_indicator = '2';  // which track an encrypted blob covers
    int polls = 0;               // "11." answers before the card comes
    int reprompts = 0;           // "09." with 'R' before the card (the host asks again)
    bool removal_notice = false; // a "09." without 'R' before the card
    std::string steps = "F";     // kernel steps; those the host pauses at are reported by "33.01"
    std::string caps_aid;        // asked by "33.07" before the first data set (empty: not asked)
    std::vector<std::string> set02 = {"T4F:07:hA0000000031010", "T5A:08:h4761739001010010",
                                      "T5F24:03:h251231", "T82:02:h3C00", "T95:05:h0000000000"};
    std::vector<std::string> set03 = {"T9F26:08:h1122334455667788", "T9F27:01:h80", "T95:05:h0000000000"};
    std::vector<std::string> set05 = {"T8A:02:h5A33", "D1003:01:aA"};
    bool offline = false; // the kernel ends with "33.05" (then the card is taken out)
    // Keyed entry ("23." asking for 'H').
    std::string keyed_pan = "4761739001010010";
    std::string keyed_exp = "2512"; // YYMM
    char keyed_status = '0';
    std::vector<std::string> inputs; // answers of "21." prompts in order ("0123": status '0', typed 123)
    // After its first data set the kernel pauses at these steps, the first
    // on its own a moment later, each next one when the host resumes it
    // once the payment type is set; then the authorisation request.  Empty:
    // the kernel says nothing more until the host speaks.
    std::string continue_steps;
    bool continue_offline =
        false; // the kernel decides offline at continue ("33.05", then the card comes out)
    // The final data set after the host's answer ("33.04").
    std::vector<std::string> complete_set = {"T8A:02:h3030", "T9F27:01:h40", "D1003:01:aA"};
    bool remove_step = false; // the terminal asks for the card out ('U') before its final data
    int removal_polls = 0;    // "33." card-status answers that still find the card in once it ran
    int64_t removal_ms = 0;   // the card stays in this long after its final data set (then "09.")
};

// Where a card transaction stands on the terminal.
struct CardRun {
    bool waiting = false; // the card comes after `polls` more "11." answers
    bool card_in = false; // the final data set went out; the card comes out after removal_ms
    int polls = 0;
    bool in_kernel = false;
    bool awaiting_resume = false;
    bool caps_asked = false;
    std::string pause; // the steps the host asked the kernel to pause at
    size_t step = 0;
    std::string request_id; // "23" or "87"
    // The second half of the sale: the kernel's steps left and whether the
    // payment type was set.
    bool in_continue = false;
    size_t continue_step = 0;
    bool paid = false;
};

struct Profile {
    std::string app = "RBA"; // "07." field 1: the application, "RBA" or "UPP"
    std::string model = "iSC250";
    std::string version = "2300";                 // RBA version text ("07." field 9)
    std::string serial = "12345678";              // field 3
    std::string manuf_serial = "987654";          // field 14
    std::string kernel = "526";                   // field 15
    std::string status = "00";                    // the "11." answer
    std::string encryption = "0";                 // configuration 91.1
    std::string reboot_time = "0300";             // configuration 7.46
    std::string stored_serial;                    // configuration 4.10
    int64_t reboot_ms = 2000;                     // time away after "97."
    int64_t reboot_drop_ms = 100;                 // the link drops this long after the ACK of "97."
    std::map<std::string, std::string> config;    // "group.index" -> value
    std::map<std::string, std::string> variables; // six-digit number -> value
    std::string reset_answer = "00.0000";         // the answer to "00."; empty: only acknowledged
    char config_read_status = '2';                // first digit of every "61." answer
    char config_write_status = '2';               // first digit of every "60." answer
    int card_polls = 0;                           // "33." answers that report a card in the reader
    char upload_answer = '0';                     // final "62." digit; 0: no final answer
    bool paper = true;                            // "91." answers '0', else '3' (out of paper)
    std::map<std::string, std::string> files;     // stored files: name ("/HOST/..." as "63." asks) -> bytes
    char mac_status = '0';                        // first digit of every "80."/"81." answer
    uint32_t ksn_counter = 1;                     // the DUKPT key serial number's transaction counter
    Card card;
    // Canned answers of the customer prompts by message id ("24" forms,
    // "27" alpha input, "31" PIN, "35" list, "20" signature), each the body
    // after "id." ("0A", "03", ...), taken in order; an empty answer is
    // silence (the customer never answers).  "29" holds answers to the
    // signature block reads, several replies separated by '\n'.  "21."
    // answers come from the card's inputs.
    std::map<std::string, std::vector<std::string>> prompts;
    size_t max_block = 0; // the largest "62." block (name and data) taken; 0: any
    bool video = true;    // takes approval videos (".WEBM"); else "62.2"
    // Cards presented in turn, one per card request ("23."/"87."); once the
    // queue is empty the terminal goes back to `card`.
    std::vector<Card> queue;

    // A UPP terminal: an L5000 with UPP 6.6.0, On-Guard SDE encryption,
    // video, 8000-byte upload blocks and an API key in group 14.
    static Profile upp();
    // The same with a card presented by entry letter; a chip card pauses
    // at the PIN steps on continue and leaves a signature.
    static Profile upp_card(char entry);
};

// Configuration, key and EMV configuration behaviour (rba_load.cpp).
// The store's key of a group and index as asked ("0091", "0015" is 91.15).
std::string config_key(const std::string &group, const std::string &index);
// The MAC of a "80."/"81." request and, for DUKPT requests, the key serial
// number after ':'.
std::vector<std::string> mac_answer(Profile &p, const Message &m);
// Takes a stored file: an XML file must parse, a key file sets the key
// identifier it carries on its first line.  The final "62." digit to answer
// instead of the profile's, or 0.
char file_stored(Profile &p, const std::string &name, const std::string &data);

// Answers the messages of a card transaction (card request, status polls
// while a card is awaited, the kernel's "33." messages, numeric prompts);
// false for a message that is not one of them.
bool card_answer(Profile &p, CardRun &run, const Message &m, std::vector<std::string> &out);

// Messages the terminal sends on its own, and after how many ms.
using Later = std::vector<std::pair<std::string, int64_t>>;
// Answers the second half of a chip sale (rba_emv.cpp): payment type, the
// kernel's pauses up to the authorisation request, the host's answer, the
// quick removal and the cancel; false for any other message.
bool emv_answer(Profile &p, CardRun &run, const Message &m, std::vector<std::string> &out, Later &later);

// Answers the customer prompts (rba_prompts.cpp): PIN, alpha input, button
// forms, lists and the signature; false for any other message.
bool prompt_answer(Profile &p, const Message &m, std::vector<std::string> &out);
// Stores a captured signature as the terminal keeps it: the vector bytes in
// variables 000700 on, block bytes each, and their count in 000712.
void set_signature(Profile &p, const std::string &vectors, size_t block);

// One file the terminal took through "62." blocks.
struct Upload {
    std::string name;
    bool package = false;           // the header's kind byte was '0'
    std::string data;               // unescaped
    std::vector<std::string> flags; // flag and sequence of each block ("108", "201", ...)
};

// What the terminal does to the next message of one id (silent: to every
// message of it).
struct Fault {
    bool no_ack = false;         // neither acknowledged nor answered
    bool nak = false;            // answered with NAK (the host resends)
    bool bad_lrc = false;        // the reply's check value is spoiled
    std::string noise;           // bytes before the reply's STX
    bool byte_by_byte = false;   // the reply is written one byte at a time
    bool duplicate_ack = false;  // ACK sent twice
    bool ack_with_reply = false; // ACK and reply in one write
    bool silent = false;         // never acknowledged nor answered
    std::string stray;           // a message of another id before the reply
    std::string late;            // a message sent late_ms after the reply
    int64_t late_ms = 0;
    int64_t delay_ms = 0;  // the reply held back
    std::string reply;     // replaces the reply (acknowledged as usual)
    bool no_reply = false; // acknowledged, never answered
    bool hang_up = false;  // the link drops once the reply is out
};

// ---- profiles (rba_profile.cpp) ----
// The terminal termsim runs without a profile: an iSC250 whose every card
// is a contact Visa chip without cardholder verification that goes online,
// is approved, and comes out after completion.
Profile sale_profile();
// Reads a profile file over sale_profile(): identity, configuration,
// files, variables, language, the card queue, prompt answers, signature
// vectors and faults by message id.  False with the fault in err.
bool load_profile(const std::string &path, Profile &p, std::map<std::string, Fault> &faults,
                  std::string &err);
bool parse_profile(const std::string &json, Profile &p, std::map<std::string, Fault> &faults,
                   std::string &err);
// The same over a profile object already read.
bool read_members(ProfileReader &r, Q_json_t *o, Profile &p, std::map<std::string, Fault> &faults);

struct Record {
    int64_t t;       // the clock's monotonic ms (the manual clock in tests)
    std::string dir; // "rx", "tx", "ack", "nak", "link"
    std::string data;
};

class Terminal : public Handler {
  public:
    explicit Terminal(Profile p = {});
    const char *codec() const override { return "rba"; }
    // A profile file's members over the terminal's profile, with its faults.
    bool configure(Q_json_t *profile, ProfileReader &r) override;
    void on_link(bool up) override { note("link", up ? "up" : "down"); }
    void fault(const std::string &id, const Fault &f);
    void clear_faults();
    const Faults *on_message(Session &s, const Msg &m) override;
    // The customer takes the card out (a card that stays in, removal_ms).
    void on_timer(Session &s) override;

    std::vector<Record> records();
    // Received messages (payloads) so far; those beginning with prefix.
    std::vector<std::string> received(const std::string &prefix = "");
    size_t count_received(const std::string &prefix);
    void note(const std::string &dir, const std::string &data);
    std::string config(const std::string &key);
    std::string variable(const std::string &number);
    Profile profile();
    // Changes the profile (and the stores it holds) in place.
    void edit(const std::function<void(Profile &)> &fn);
    std::vector<Upload> uploads();
    // The configuration store, the stored files (name and size, and name
    // and bytes in hex) and the names of the files pushed, as a JSON object.
    std::string state() override;

  private:
    void seed(); // the configuration the profile's own members set
    std::vector<std::string> answer(Session &s, const Message &m, bool &reboot);
    std::vector<std::string> upload_block(const Message &m);
    std::mutex m_;
    Profile p_;
    std::map<std::string, Fault> faults_;
    std::vector<Record> records_;
    std::vector<Upload> uploads_;
    bool in_upload_ = false;
    std::string escape_carry_; // a lone 0xFF that ended the last block
    CardRun card_run_;
    Later later_;
    std::unique_ptr<Card> standing_; // the profile's own card while queued ones are presented
};

// ---- links ----
// The shared runner, its link sources and the HID report framing (an RBA
// terminal's HID layer is the plain one).
using termsim::accept_links;
using termsim::connect_links;
using termsim::hid_transport;
using termsim::one_link;
using termsim::Runner;

} // namespace termsim::rba

#endif
