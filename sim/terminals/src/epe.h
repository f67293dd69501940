// The simulated Equinox EPE terminal: a web service on "/cgi-bin/" that
// keeps variables and files, answers its platform questions, and plays
// faults per path.
#ifndef TERMSIM_EPE_H
#define TERMSIM_EPE_H

#include "termsim.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace termsim::epe {

// HTTP/1.1 requests in, responses out as the module writes them.
std::unique_ptr<Codec> codec();

// What a path's next answer does instead of the plain one.
struct Fault {
    int status = 0;         // 404, 408, 500: that status
    bool close = false;     // "Connection: close" on the answer
    bool chunked = false;   // the body in chunks
    bool no_length = false; // no Content-Length
    bool split = false;     // written a few bytes at a time
    int64_t delay_ms = 0;   // held back
    bool silent = false;    // not answered
    bool bom = false;       // a UTF-8 byte-order mark before the body
    bool stray = false;     // a second answer follows the first
    // Over EPEMUX only:
    int mux_close = 0;   // a CLOSE with this reason (2, 3) instead of an answer
    bool no_ack = false; // the request's DATA messages are not acknowledged
};

// The terminal side of EPEMUX, spoken on links the terminal makes.
struct Mux {
    int64_t buffer = 8192; // the buffer length its HELLO states
    // The HELLO it sends: "ok", "none", "bad_op", "bad_version", "zero"
    // (a buffer length of 0) or "long" (a byte too many).
    std::string hello = "ok";
};

// HTTP carried in EPEMUX messages over inner: the HELLO first, each DATA
// request acknowledged (unless its path's fault says otherwise) and handed
// up as bytes, each write sent back as one DATA response.  fault_of gives
// the faults of a request's path.
std::unique_ptr<Transport> mux_transport(std::unique_ptr<Transport> inner, const Mux &m,
                                         std::function<Fault(const std::string &path)> fault_of);

// A card the cardholder brings to a payment, with the members the RBA
// terminal's cards have where they mean the same.
struct Card {
    // "chip" (inserted), "tap", "swipe", "keyed" (typed at a keyed entry;
    // swiped when the start asks no keyed entry), "cancel" (the cardholder
    // cancels at the card prompt) or "none" (nobody comes).  A "fallback"
    // card of a profile is two: a chip that cannot be read, then its swipe.
    std::string kind = "chip";
    std::string pan = "4761739001010010";
    std::string exp = "2912"; // YYMM
    std::string name = "CARD/TEST";
    std::string aid = "A0000000031010";
    std::string cvm = "none";  // "pin": the card asks an online PIN; "signature"
    std::string outcome = "A"; // "D": the chip declines offline
    bool offline = false;      // the chip approves offline
    bool unreadable = false;   // the chip cannot be read (a fallback's first half)
    bool msd = false;          // a tap read as contactless stripe data (MSD)
    std::string eq26;          // a tap's CVM as the terminal reports it ("" by cvm)
    // The card's data come encrypted (E2EEncType 4 with a KSN): the
    // stripe's tracks, a keyed account and code, a chip's track 2
    // equivalent.
    bool encrypted = false;
    std::string cvv = "123";       // typed at a keyed entry
    std::string zip = "30301";     // typed on the ZIP prompt of a keyed entry
    std::string encryption_status; // its event's E2EEncryptionStatus ("" none)
    std::string enc_type;          // its event's E2EEncType in place of encrypted's ("" none)
    std::string pinstatus;         // the PIN entry's outcome in place of a PIN block ("" none)
    std::string pin_left_out;      // "ksn" or "encryptedpin": left out of its PIN block ("" none)
    int polls = 0;                 // event polls that find nothing before it comes
    int removal_polls = 0;         // removal polls that still find it in
    std::string removal_step;      // what those polls report as the step ("" none: they answer 408)
};

struct Profile {
    std::string model = "LUXE6000";
    std::string serial = "EPE00001";
    std::string platform = "2.8.0";
    std::string build = "production";
    std::string pinpad = "1.20.0";
    std::map<std::string, Fault> faults; // by path after "/cgi-bin/"
    Mux mux;
    // Injected keys by slot id, with their descriptions; "platform/key"
    // lists them as attributes of each key, or as child elements.
    std::map<std::string, std::string> keys = {{"1", "DUKPT PIN"}};
    bool keys_as_elements = false;
    // The printer's state: "" ready, else the code it answers a print with
    // ("EPTR_REC_EMPTY" paper out, "EPTR_COVER_OPEN", "EPTR_MECHANICAL").
    std::string printer;
    // Files put in the store before the first request (an empty text
    // takes a stock file out); files_hex the same as hex text (what
    // --state wrote), variables likewise.
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> files_hex;
    std::map<std::string, std::string> variables;
    // The background picture in the store: "custom" (the merchant's),
    // "factory" (the picture the terminal ships with) or "none".
    std::string background = "custom";
    // A file the terminal refuses to take, by its "file/put" path or its
    // "package/load" name ("" none).
    std::string refuse;
    // After "platform/restart" the link drops this late and the terminal
    // stays away this long.
    int64_t reboot_drop_ms = 100;
    int64_t reboot_ms = 2000;
    // What the cardholder answers on the prompt pages (TwoButton,
    // VariableNumber, Menu), one per "page/event" while such a page is
    // shown: a button ("Yes", "No", "Cancel"), the digits of a menu entry
    // or the text typed; "code=N" answers that poll with response code N
    // instead of an event.  With none left the poll reports nothing yet.
    std::vector<std::string> answers;
    // The signature the cardholder draws: strokes of (x, y) points on the
    // signing area, sent in the terminal's compact record
    // (encode_signature); signature_hex instead sends that record as given.
    // By default a short stroke; with no strokes and no record a signature
    // is never finished.
    std::vector<std::vector<std::pair<int, int>>> signature = {{{20, 20}, {80, 40}, {140, 25}}};
    std::string signature_hex;
    // Cards presented in turn, one per "payment/start"; with none left the
    // terminal's own: a contact Visa chip that goes online and is approved
    // on completion.
    std::vector<Card> cards;
};

// The terminal's signature record of strokes: a header (width, height,
// resolution) and the points, each stroke an absolute point followed by
// 6-bit steps (a longer move takes several).  As hex text.
std::string encode_signature(const std::vector<std::vector<std::pair<int, int>>> &strokes);

// The files every simulated terminal starts with: a stock EMV_CONF.XML and
// the background picture at its place in the layout.
std::map<std::string, std::string> stock_files(const Profile &p);
// The terminal's factory background: a PNG whose CRC-32 is 0xE316B604.
std::string factory_background();
// A merchant's own background picture.
std::string custom_background();

// The cards of a profile's list (a fallback card is two); false with the
// reason kept by the reader.
bool read_cards(ProfileReader &r, Q_json_t *list, const std::string &where, std::vector<Card> &out);
// The variables of a "variable/set"-shaped XML body (<set id="...">);
// ok false when the body is no XML.
std::map<std::string, std::string> set_variables(const std::string &body, bool &ok);

class Terminal : public Handler {
  public:
    explicit Terminal(Profile p = {});
    const char *codec() const override { return "epe"; }
    bool configure(Q_json_t *profile, ProfileReader &r) override;
    // A terminal that connects in speaks EPEMUX.
    std::unique_ptr<Transport> dial_link(std::unique_ptr<Transport> inner) override;
    const Faults *on_message(Session &s, const Msg &m) override;
    std::string state() override;
    void fault(const std::string &path, const Fault &f);
    std::string variable(const std::string &name);
    Fault fault_of(const std::string &path);
    // A file of the store, "" when there is none.
    std::string file(const std::string &path);
    bool has_file(const std::string &path);
    // Puts a file into the store (an empty text takes it out).
    void put_file(const std::string &path, const std::string &bytes);
    // How many requests came to a path.
    int requests(const std::string &path);
    // The files of the last package installed, by name.
    std::map<std::string, std::string> installed();
    // The variables of the last POST to a path ("payment/start",
    // "payment/complete").
    std::map<std::string, std::string> posted(const std::string &path);

  private:
    // The store as the profile starts it.
    void seed();
    // Answers the payment paths: sets out, and status and hold where the
    // terminal has nothing to report yet.  False for other paths.
    bool payment(const std::string &path, const std::string &body, std::string &out, int &status, bool &hold);
    // Where a payment stands.
    struct Run {
        bool active = false;
        Card card;
        bool keyed = false;              // the start asked a keyed entry
        bool delivered = false;          // the card's event went out
        int polls = 0;                   // empty polls left before the card
        std::vector<std::string> events; // events to answer, in order
        std::string amount;              // 9F02 of the start
    };
    Run run_;
    size_t card_next_ = 0;
    bool card_in_ = false;  // a contact card sits in the reader
    bool removing_ = false; // the cardholder was asked to take it out
    int removal_polls_ = 0;
    std::string removal_step_; // the step those polls report ("" none: 408)
    std::string zip_;          // the ZIP a keyed entry types next
    std::map<std::string, std::map<std::string, std::string>> posted_;
    std::mutex mu_;
    Profile p_;
    std::map<std::string, std::string> vars_;
    std::map<std::string, std::string> files_;
    std::map<std::string, int> hits_;
    std::map<std::string, std::string> package_;   // files loaded, by name
    std::map<std::string, std::string> installed_; // the last package installed
    std::string shown_;                            // the page on the screen
    size_t answered_ = 0;                          // answers given so far
    bool signing_ = false;                         // a signature was asked for
    int64_t clock_offset_s_ = 0;                   // the terminal's clock, as date/set left it
    Faults none_;
};

} // namespace termsim::epe

#endif
