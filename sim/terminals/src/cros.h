// The simulated CROS reader: the reader's side of the CROS channel (its
// handshake per link, CRC-8 packets of 1-16 blocks, per-block ACK and
// NAK) as a codec, and a reader that answers CROS messages from a profile
// with the faults a test asks of it.
#ifndef TERMSIM_CROS_H
#define TERMSIM_CROS_H

#include "termsim.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace termsim::cros {

// CRC-8 (polynomial 0x07, initial 0) of the bytes.
uint8_t crc8(const std::string &bytes);
// A CROS message: command, status, length, data, CRC-8.
std::string message(uint16_t cmd, const std::string &data, uint8_t status = 0);
// A BER-TLV object (tag given in hex).
std::string tlv(const char *tag_hex, const std::string &value);
// One channel packet: flags, blocks, length, payload, CRC-8.
std::string packet(uint8_t flags, int count, int index, const std::string &payload);

// Bytes of a hex text (what of it is hex), and hex (upper case) of bytes.
std::string bytes_of(const std::string &hex);
std::string upper_hex(const std::string &b);
// The top-level BER-TLV objects of data, tag (hex) and value, up to where
// the data end early; the value of one of them (empty when absent).
std::vector<std::pair<std::string, std::string>> walk(const std::string &data);
std::string find_tlv(const std::string &data, const std::string &tag_hex);
// BCD bytes as a number, and a number as 6 BCD bytes.
int64_t from_bcd(const std::string &b);
std::string bcd6(int64_t v);

// The reader's side of the channel.  Whole messages come out of next()
// (each block of a message of several is acknowledged on the way through
// link_out); the host's ACK and NAK packets come out as such; a packet
// with a bad CRC or length comes out as BAD (answered by a NAK).  On a
// "bt" or "mfi" link the two handshake writes of the host come out as
// DATA first (handshake() tells them).
class Codec : public termsim::Codec {
  public:
    const char *name() const override { return "cros"; }
    void feed(const std::string &bytes) override { buf_ += bytes; }
    bool next(Msg &out) override;
    std::string encode(const std::string &payload) const override;
    bool acknowledges() const override { return false; }
    std::string ack(bool positive) const override;
    std::string garble(const std::string &wire, bool check) const override;
    bool binary() const override { return true; }

    // Set by the reader before the link is served.
    void set_link(const Link &l) {
        link_ = l;
        handshake_left_ = l.kind == Link::BT || l.kind == Link::MFI ? 2 : 0;
    }
    void set_block_size(size_t n) { block_ = n == 0 ? 1 : n; }
    // Where the codec writes link answers of its own (block ACKs, NAKs).
    std::function<void(const std::string &)> link_out;
    // The last message out of next() was a handshake write.
    bool handshake() const { return last_handshake_; }
    // A fault of the channel: the first host blocks of messages of several
    // are answered with NAK reason 4 (this many), and sent again.
    int nak_blocks = 0;

  private:
    std::string frame(const std::string &pkt) const; // HID report framing
    std::string buf_;
    std::string assembly_;
    int expected_ = 0;
    Link link_;
    size_t block_ = 1024;
    int handshake_left_ = 0;
    bool last_handshake_ = false;
};

// Tags of a slot or of the terminal: tag (hex, upper case) to value bytes.
using Tags = std::map<std::string, std::string>;
// A CA public key in a slot (values as bytes).
struct Capk {
    int slot = 0;
    std::string rid, index, exponent, modulus, checksum;
};

// An application of a chip card; the priority byte's bit 7 asks the
// cardholder to confirm it.
struct App {
    std::string aid = "A0000000031010", name = "VISA CREDIT", iin = "476173";
    int priority = 1;
};

// A card the customer brings to one payment (the profile's "cards", one per
// Start EMV; the reader's own card once they are used up).  kind: "chip"
// (inserted), "tap" (contactless EMV), "msd" (contactless magnetic
// stripe), "swipe", "keyed" (typed on the reader's keys; also what any
// card becomes when the host starts a keyed entry), "bad_swipe",
// "bad_tap" (the reader asks for the card again), "not_chip" (a card
// inserted that has no chip), "cancel" (the customer presses cancel at
// the card prompt), "none" (nobody comes).
struct Card {
    std::string kind = "chip";
    std::string pan = "4761739001010010";
    std::string exp = "2512";     // YYMM
    std::vector<App> apps{App{}}; // several: the host may choose
    // The transaction result (DF2A) that ends it; -1: the profile's
    // complete_result.
    int result = -1;
    // The completion answers the host's approval with reversal data (DF3D).
    bool reversal = false;
    // false: the chip decides offline (the transaction result follows the
    // final confirmation; no data go to the server).
    bool online = true;
    // An inserted card leaves (0x0008 "Card Removed") after this many host
    // messages that follow the transaction result; -1: it stays.
    int removal = 1;
    // With "stays", the card still leaves this many ms after the transaction
    // result (0: never), whatever the host sends meanwhile: a customer who
    // takes the card back late.
    int64_t removal_ms = 0;
};

struct Profile {
    std::string model = "WPC2";                   // D3
    std::string firmware = "0.04.11.93";          // D7
    std::string kernel = "L2 Kernel Version 1.2"; // DF8244
    std::string serial = "WP20000001";            // DF826E
    std::string hwver = "1.0";                    // DF12
    std::string ksn_pin = "FFFF9876543210E00001";
    std::string ksn_emv = "FFFF9876543210E00002";
    std::string ksn_msr = "FFFF9876543210E00003";
    std::string battery = "01";             // DA (hex)
    std::string battery_level = "100";      // DF8239
    std::string loadid;                     // 9F4E (text; empty: none)
    std::string termcaps = "6028C8";        // 9F33 (hex)
    std::string termtype = "22";            // 9F35 (hex)
    std::string addtermcaps = "F000F0A001"; // 9F40 (hex)
    size_t block_size = 1024;               // DF3A; 0 on "hid" takes the report size - 6
    // The final init reply: without DF3A, or DF3A at its very end.
    bool final_without_block_size = false;
    bool final_block_size_at_end = false;
    std::string final_block_size_raw; // DF3A's two bytes as hex, replacing the BCD of block_size
    // The Bluetooth handshake: the skipped blocks before the answer.
    bool bt_preamble = false;
    bool bt_long_block = false;
    // Cancel: the result nibble of the first answers (10 refused, 11 busy),
    // how many; silent: 0x8010 is never answered.
    int cancel_refusals = 0;
    int cancel_refusal_nibble = 11;
    bool cancel_silent = false;
    // The completion: after 0x8218 the reader answers 0x0219, then 0x0248
    // with DF3C (approved) or DF3D (declined), then 0x0226 with DF2A.
    bool complete_declines = false;
    int complete_result = 0;
    // Requests of the reader's own, sent after it answered a command (key:
    // the command as four hex digits; the value space-separated entries
    // "CMD" or "CMD:DATA" in hex, e.g. "0008:0000002E" for the display
    // status 46).
    std::map<std::string, std::string> after;
    // Prompts: DE of the display acknowledgement (0x0135) and of the input
    // or selection acknowledgement (0x0203); the customer's yes/no answer
    // (DF8524: 0 yes, 1 no, 2 time-out; a display without confirmation
    // answers 3); the entry status (DF53: 0 done, 1 cancelled, 2 time-out);
    // the amount keyed in cents; the tip picked (1-3).
    int display_result = 0;
    int input_result = 0;
    int confirm_answer = 0;
    // The customer's answers to the confirmations in turn ("buttons":
    // {"confirm": [...]}, values as confirm_answer); confirm_answer once
    // they are used up.
    std::vector<int> confirm_buttons;
    int entry_status = 0;
    int64_t input_amount = 500;
    int tip_choice = 1;
    // What the EMV load writes: the terminal tags (9F4E, 9F33, 9F35 and
    // 9F40 are the members above), the AID slots (16, empty: 9F06
    // FFFF...), the CA public keys by slot, listed this many per page.
    Tags term_tags;
    std::vector<Tags> aid_slots = std::vector<Tags>(16, Tags{{"9F06", std::string(10, '\xFF')}});
    std::vector<Capk> capks;
    size_t capk_page = 8;
    // Every CAPK list page ends with an entry cut short (its length runs
    // past the list): a reader whose answer does not parse.
    bool capk_list_cut = false;
    // Writes answered with DE 01: "aid" (an AID slot), "term" (the
    // terminal tags), "capk"; empty: none.
    std::string load_refused;
    // The cards brought, one per payment.
    std::vector<Card> cards;
    bool silent = false; // answers nothing at all
    // The first host blocks of messages of several blocks answered with
    // NAK (reason 4) instead of ACK: the host sends them again.
    int nak_blocks = 0;
};

// Reads the profile member "cards" (cros_cards).
bool read_cards(Q_json_t *profile, Profile &p, ProfileReader &r);

class Reader : public Handler {
  public:
    explicit Reader(Profile p = {}) : p_(std::move(p)) {}
    const char *codec() const override { return "cros"; }
    bool configure(Q_json_t *profile, ProfileReader &r) override;
    std::unique_ptr<Transport> hid_link(std::unique_ptr<Transport> inner, size_t) override { return inner; }
    void start(Session &s) override;
    const Faults *on_message(Session &s, const Msg &m) override;
    void on_timer(Session &s) override;

    // Commands received (in order), and the data of each.
    std::vector<uint16_t> received();
    std::vector<std::string> received_data();
    size_t count(uint16_t cmd);
    void edit(const std::function<void(Profile &)> &fn);
    // Faults of the channel for the link being served.
    void channel(const std::function<void(Codec &)> &fn);
    std::string state() override;

  private:
    void answer(Session &s, uint16_t cmd, const std::string &data);
    void handshake(Session &s, const std::string &bytes);
    void prompt(Session &s, uint16_t cmd, const std::string &data);
    void load(Session &s, uint16_t cmd, const std::string &data);
    // A payment's dialogue (cros_cards); false for a command it has no
    // part in.
    bool pay(Session &s, uint16_t cmd, const std::string &data);
    // Counts a host message toward the removal of an inserted card.
    void removal_tick(Session &s);
    size_t block_size() const;
    std::mutex m_;
    Profile p_;
    std::vector<uint16_t> received_;
    std::vector<std::string> data_;
    Session *session_ = nullptr;
    Codec *codec_ = nullptr;
    int cancel_answers_ = 0;
    bool completing_ = false; // 0x8218 came: the result follows the ACK of 0x0248
    // The payment under way: its card, how many cards were taken, the
    // amount (BCD), the application chosen, the card requests sent, and
    // the host messages left before an inserted card leaves (-1: none).
    Card card_;
    size_t cards_taken_ = 0;
    std::string amount_;
    size_t app_ = 0;
    int card_asks_ = 0;
    size_t confirms_ = 0; // confirmations answered
    int removal_left_ = -1;
    bool removal_timed_ = false; // the card leaves when the session's timer fires
};

} // namespace termsim::cros

#endif
