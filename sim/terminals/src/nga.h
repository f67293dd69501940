// Simulated ID TECH NGA readers: a Spectrum Pro (with or without its
// SmartPIN PIN pad behind command passthrough) and an Augusta.  Frames are
// STX, a little-endian length, the data, its XOR and sum, and ETX; a reply
// begins with ACK (06) or NAK (15 and a two-byte code).
#ifndef TERMSIM_NGA_H
#define TERMSIM_NGA_H

#include "termsim.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace termsim::nga {

// One frame around payload.
std::string frame(const std::string &payload);

// NGA frames in USB HID reports: byte 0 the report number, byte 1 the
// more-reports flag (bit 7) and the count of bytes that follow, zeros to
// the report size.
std::unique_ptr<Transport> hid_transport(std::unique_ptr<Transport> inner, size_t report_size);

enum class Kind { SPECTRUM_PRO, AUGUSTA };

// A card the customer brings to one card wait.  kind: "chip" (a contact
// Visa chip card), "swipe" (a stripe-only card), "fallback" (a chip the
// kernel finds no application on, then read by its stripe), "cancel" (the
// customer presses Cancel on the PIN pad instead), "none" (nobody comes).
// cvm "pin": the card asks for an online PIN; outcome "D": the card
// declines the transaction at its completion.
// pan and exp (YYMM): the account its stripe and chip carry (masked: the
// first six and last four digits show).
struct Card {
    std::string kind = "chip";
    std::string cvm;
    std::string outcome = "A";
    std::string pan = "4111111111111111";
    std::string exp = "2712";
};
enum class Pinpad { ABSENT, CONNECTED, PAIRED };

struct Profile {
    Kind kind = Kind::SPECTRUM_PRO;
    // The texts the reader reports: firmware, application and model as the
    // reader writes them, its serial number and kernel.
    std::string firmware;
    std::string app = "ID TECH Spectrum Pro Application V1.00.004";
    std::string model = "ID TECH Spectrum Pro";
    std::string serial = "SP12345678";
    std::string kernel = "EMV Common L2 V1.10.037";
    // Terminal data: none (the reader answers NAK F201), or TLVs with the
    // load id in 9F4E (loadid_hex for bytes; neither: no 9F4E at all).
    bool terminal_data = true;
    std::string loadid = "LOAD0001";
    // What an EMV load left on the reader: CA keys and AIDs, and the
    // terminal configuration id of the last "72468803".
    size_t capks = 1;
    size_t aids = 1;
    std::string term_config;
    Pinpad pinpad = Pinpad::PAIRED;
    std::string pinpad_firmware = "SmartPIN L100 Firmware V2.00.007";
    std::string pinpad_model = "L100";
    std::string pinpad_serial = "PP98765432";
    // The function keys the customer presses, one after each request to
    // listen ("F1", "C", "E", ...; none: the PIN pad only says it listens).
    std::vector<std::string> keys;
    // What the PIN pad answers to a PIN entry (the customer's Cancel when
    // pin_cancel) and to a request for digits.
    std::string pin_ksn = "FFFF9876543210E00001";
    std::string pin_block = "8F2D3A1C5B6E7D90";
    bool pin_cancel = false;
    std::string input = "5551234";
    // Augusta: the card-data polls answered "not swiped yet" (NAK 8500)
    // before the swipe comes.
    int64_t swipe_after_polls = 2;
    // The cards brought to the card waits in turn (the last one stays);
    // none: a chip card each time.  A card sits in the slot at the status
    // poll after insert_after_polls polls in a row (no other command
    // between them) found the slot empty, and is pulled out
    // remove_after_polls polls after its transaction ended.  Two empty
    // polls: the single polls of an open or of a removal wait bring no card.
    std::vector<Card> cards;
    int64_t insert_after_polls = 2;
    int64_t remove_after_polls = 1;
    // Augusta: still inside an EMV transaction an earlier host left open.
    bool orphaned = false;
    int64_t reboot_ms = 3000;
    // The PIN pad's bootloader: the block size its status reports.
    int64_t bootloader_block_size = 1024;

    static Profile spectrum_pro();
    static Profile augusta();
};

// What the reader does with the next request whose command (hex, the
// request's leading bytes) a fault names.
struct Fault {
    std::string garble;          // "xor", "sum" or "etx": the reply's check or end byte spoiled
    bool noise = false;          // bytes before the reply's STX
    size_t split = 0;            // the reply written this many bytes at a time
    bool silent = false;         // no reply, to this and every later such request
    bool drop = false;           // no reply to this one request
    std::string unsolicited_hex; // a notification frame first ("6246A3...", "4E...")
    std::string nak;             // the reply is NAK with this code ("0100")
    int64_t times = 1;           // requests it applies to (silent: all)
};

class Reader : public Handler {
  public:
    explicit Reader(Profile p = Profile::spectrum_pro());
    const char *codec() const override { return "nga"; }
    bool configure(Q_json_t *profile, ProfileReader &r) override;
    std::unique_ptr<Transport> hid_link(std::unique_ptr<Transport> inner, size_t report_size) override;
    const Faults *on_message(Session &s, const Msg &m) override;
    std::string state() override;

    void fault(const std::string &command_hex, const Fault &f);
    // Requests received (hex, upper case, no spaces), oldest first; those
    // beginning with prefix.
    std::vector<std::string> received(const std::string &prefix = "");
    size_t count_received(const std::string &prefix);
    // The PIN pad's display lines, and whether passthrough is on.
    std::vector<std::string> display();
    bool passthrough();
    Profile profile();
    void edit(const std::function<void(Profile &)> &fn);

  private:
    std::string answer(const std::string &req, bool &reboot, bool &silent);
    std::string answer_spectrum(const std::string &req, bool &reboot, bool &silent);
    std::string answer_pinpad(const std::string &req);
    std::string answer_augusta(const std::string &req, bool &reboot);
    std::string terminal_tlvs() const;
    std::string msr_record(const Card &c) const;
    std::string chip_reply(const Card &c) const;
    const Card &card() const;
    void card_done();
    std::string slot_status();
    std::string answer_card(const std::string &req, bool &silent);
    std::string answer_augusta_emv(const std::string &req);

    std::mutex m_;
    Profile p_;
    std::map<std::string, Fault> faults_;
    std::vector<std::string> received_;
    bool passthrough_ = false;
    bool listening_ = false;
    bool swipe_armed_ = false;
    int64_t swipe_polls_ = 0;
    size_t keys_pressed_ = 0;
    std::string pending_key_;
    // The card slot: the card's index in cards, whether it sits in the
    // slot, the polls that found the slot empty in a row, the polls left
    // before a card whose transaction ended is pulled out (-1: not yet
    // ended), and whether its stripe was read on the way out.
    size_t card_index_ = 0;
    bool seated_ = false;
    int64_t empty_polls_ = 0;
    int64_t pull_in_ = -1;
    bool stripe_read_ = false;
    Card pulled_;
    // Firmware: the PIN pad in its bootloader.
    bool bootloader_ = false;
    bool in_emv_ = false;
    std::vector<std::string> display_ = std::vector<std::string>(4);
};

} // namespace termsim::nga

#endif
