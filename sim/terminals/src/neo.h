// The simulated NEO reader: its frame codec (a message is the whole frame,
// "ViVOtech2" 00, command, status, length, data, CRC-16), its USB HID
// report framing (lead bytes 1-4), a Bluetooth LE link over corlane's test
// pair, and a reader that answers from a profile: the open's queries,
// ping, the reader status, the EMV cancel, display messages on demand and
// faults per command), the device load's commands (storing what they write)
// and card payments from a queue of cards.
#ifndef TERMSIM_NEO_H
#define TERMSIM_NEO_H

#include "termsim.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace termsim::neo {

// A whole frame: cmd (command high, sub-command or status low), data, and
// the CRC high byte first (as the reader sends it) or low byte first.
std::string frame(uint16_t cmd, const std::string &data, bool crc_low_first = false);
// CRC-16/CCITT (init FFFF, no reflection, no final XOR).
uint16_t crc16(const std::string &bytes);

// Upper-case hex without separators, and bytes of hex text.
inline std::string plain_hex(const std::string &bytes) {
    std::string h = to_hex(bytes);
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    return h;
}

inline std::string bytes_of(const std::string &hex) {
    std::string out;
    from_hex(hex, out);
    return out;
}

std::unique_ptr<Codec> codec();
// Frames in NEO HID reports of report_size bytes both ways.
std::unique_ptr<Transport> hid_transport(std::unique_ptr<Transport> inner, size_t report_size);
// The reader's side of a Bluetooth LE test pair: its notifications go out
// only once the host turned them on.
std::unique_ptr<Transport> ble_transport(Q_io_pair_t *peer);

// What the reader does with one command (by its 16-bit code, "1801").
struct Fault {
    bool silent = false;        // no answer
    int status = -1;            // this status and no data
    bool bad_crc = false;       // the answer's CRC spoiled
    bool crc_low_first = false; // the answer's CRC low byte first
    bool garbage = false;       // bytes before the answer
    bool long_length = false;   // a header with length 1501 before the answer
    size_t split = 0;           // the answer in pieces of this many bytes
    bool two_frames = false;    // a reply to another command and the answer in one write
    bool menu = false;          // a language menu before the answer
    int line = -1;              // a display line with this message code before the answer
};

// A card the reader reads at the next start transaction.
struct Card {
    // "chip" (contact EMV), "tap" (contactless EMV), "tap_msd", "swipe", or
    // "none": nobody comes, the start stays unanswered until it is cancelled.
    std::string kind = "chip";
    std::string aid = "A0000000031010";
    std::string pan = "4761739001010010";
    std::string exp = "2912"; // YYMM, on the stripe and in the chip data
    // "approve": online and approved; "decline": the card declines at
    // completion; "offline": approved at continue without going online.
    std::string result = "approve";
    std::string dfee02;     // a tap's error code (DFEE02, 4 bytes hex)
    bool insert = false;    // inserted during a contactless start (status A3)
    bool from_chip = false; // a chip card swiped (service code 2xx)
    bool encrypted = true;  // a swipe's encrypted tracks and KSN
    bool optional = false;  // a swipe record with the optional bytes
};

struct Profile {
    std::string product = "563300";
    std::string firmware = "VP5300 FW v1.00.064.0338";
    std::string kernel = "EMV L2 V1.10.037";
    int kernel_type = 1; // -1: the query is refused
    std::string serial = "5300000001";
    std::string key_slots = "020100";         // the key slots reply, hex
    std::map<std::string, std::string> ksns;  // by slot entry: the KSN reply, hex
    std::map<std::string, std::string> infos; // by slot entry: the key info reply, text
    int battery = 210;
    std::string load_id; // 9F4E; empty: none
    std::vector<std::string> languages = {"en", "fr"};
    int seated_polls = 0; // reader status answers that still find a card
    std::map<std::string, Fault> faults;
    std::vector<Card> cards; // read in order; none left: a contact Visa chip that goes online
    // The contactless AIDs the reader supports (Get All AIDs).
    std::vector<std::string> aids = {"A0000000031010", "A0000000041010", "A00000002501", "A0000001523010"};
    // What the load commands wrote, by command ("0402"), hex, in order.
    std::map<std::string, std::vector<std::string>> stored;
    // The VP3300 BT of the tests.
    static Profile vp3300bt();
};

class Reader : public Handler {
  public:
    explicit Reader(Profile p = Profile{}) : p_(std::move(p)) {}
    const char *codec() const override { return "neo"; }
    bool configure(Q_json_t *profile, ProfileReader &r) override;
    std::unique_ptr<Transport> hid_link(std::unique_ptr<Transport> inner, size_t report_size) override;
    const Faults *on_message(Session &s, const Msg &m) override;
    std::string state() override;

    void edit(const std::function<void(Profile &)> &fn);
    // Commands heard, in order ("1801", ...; a frame with a bad CRC as "bad").
    std::vector<std::string> received();
    // The data of the last answer to a display message (0x6101), hex.
    std::string menu_answer();

    // A swipe's card-data record (DFEE23) for card.
    static std::string swipe_record(const Card &card);

  private:
    std::string answer(uint16_t cmd, const std::string &data, uint8_t &status);
    // The load commands and the card payment (neo_cards).
    bool load_answer(uint16_t cmd, const std::string &data, uint8_t &status, std::string &out);
    bool card_answer(uint16_t cmd, const std::string &data, uint8_t &status, std::string &out);
    std::mutex m_;
    Profile p_;
    std::vector<std::string> heard_;
    std::string menu_answer_;
    int polls_ = 0;
    Card card_;             // the card of the running transaction
    bool inserted_ = false; // its insert already answered A3
    bool held_ = false;     // the command just taken gets no answer
};

} // namespace termsim::neo

#endif
